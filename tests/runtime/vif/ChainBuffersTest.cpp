/*
 * Tests the pool of byte vectors that DMA chains are gathered into, and the verifier that finds
 * guest data changed after a kick. A buffer is acquired for a channel, filled, optionally recorded
 * with the guest pieces it came from, and released; the release compares those pieces with the
 * copy and may put the buffer back in the pool. Switches, pool and counts outlive a single test,
 * so the fixture resets them before and after each one.
 */
#include "runtime/CoreServices.h"
#include "runtime/KW2Memory.h"
#include "runtime/vif/ChainBuffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
	constexpr uint32_t kVif1 = 0x10009000, kGif = 0x1000A000;

	class ChainBuffers : public ::testing::Test
	{
	protected:
		void SetUp() override { reset({true, false}); }
		void TearDown() override { reset({true, false}); }
		void reset(chainbuf::Switches s)
		{
			chainbuf::overrideSwitches(s);
			chainbuf::clearPool();
			chainbuf::resetVerify();
		}
	};
} // namespace

TEST_F(ChainBuffers, PoolKeepsAtMostEightAndTakesTheLargest)
{
	std::vector<std::vector<uint8_t>> held;
	for (int i = 0; i < 9; i++)
	{
		held.push_back(acquireChainBuffer(kGif));
		held.back().reserve(8192 + i * 4096);
	}
	const size_t largest = held.back().capacity();
	// The requested capacities rise from 8192, so the first eight fill the pool and the ninth, of
	// at least 40960, finds it full.
	for (auto& b : held)
		releaseChainBuffer(std::move(b));
	EXPECT_EQ(chainbuf::pooledBuffers(), 8u);
	std::vector<uint8_t> again = acquireChainBuffer(kGif);
	EXPECT_TRUE(again.empty());
	EXPECT_LT(again.capacity(), largest); // the ninth, largest one was not kept
	EXPECT_EQ(chainbuf::pooledBuffers(), 7u);
	// Buffers below 4 KiB are not kept.
	std::vector<uint8_t> small;
	small.reserve(100);
	releaseChainBuffer(std::move(small));
	EXPECT_EQ(chainbuf::pooledBuffers(), 7u);
}

TEST_F(ChainBuffers, SizeHintGrowsTheNextBuffer)
{
	setDmaChainSource(kVif1, 100000);
	// The temporary is destroyed, not released, so the pool stays empty and the GIF buffer below
	// shows that the hint belongs to one channel.
	EXPECT_GE(acquireChainBuffer(kVif1).capacity(), 116596u);
	EXPECT_LT(acquireChainBuffer(kGif).capacity(), 100000u);
}

TEST_F(ChainBuffers, PoolOffGivesNewBuffersAndKeepsNone)
{
	reset({false, false});
	setDmaChainSource(kVif1, 100000);
	std::vector<uint8_t> b = acquireChainBuffer(kVif1);
	EXPECT_EQ(b.capacity(), 0u);
	// Above the 4 KiB floor, so it is the switch and not the size that keeps it out of the pool.
	b.resize(8192);
	releaseChainBuffer(std::move(b));
	EXPECT_EQ(chainbuf::pooledBuffers(), 0u);
}

TEST_F(ChainBuffers, VerifierCountsChangedSourcesByTag)
{
	reset({true, true});
	std::vector<uint8_t> guest(64, 1);
	std::vector<uint8_t> buffer(guest);
	const uint8_t* data = buffer.data();
	recordChainForVerify(buffer, {ChainSegment{guest.data(), 32, 0, 1}, ChainSegment{guest.data() + 32, 32, 32, 3}});
	guest[40] = 9; // the game rewrites the ref tag's data after the kick
	releaseChainBuffer(std::move(buffer));
	chainbuf::VerifyStats s = chainbuf::verifyStats();
	EXPECT_EQ(s.jobs, 1u);
	EXPECT_EQ(s.jobsWithChange, 1u);
	EXPECT_EQ(s.segments[1], 1u);
	EXPECT_EQ(s.changedSegments[1], 0u);
	EXPECT_EQ(s.changedSegments[3], 1u);
	// One byte differs, but the whole 32-byte piece is counted.
	EXPECT_EQ(s.changedBytes[3], 32u);
	// A buffer that was never recorded changes nothing.
	verifyChainBuffer(data);
	std::vector<uint8_t> other(16, 0);
	releaseChainBuffer(std::move(other));
	EXPECT_EQ(chainbuf::verifyStats().jobs, 1u);
}

// The walker records each piece under the ID of the tag that produced it.
TEST_F(ChainBuffers, WalkerRecordsTagIds)
{
	reset({true, true});
	KW2Memory mem;
	ASSERT_TRUE(mem.initialize(0x2000000));
	auto put = [&](uint32_t at, uint64_t tag) {
		std::memcpy(mem.rdram() + at, &tag, 8);
		std::memset(mem.rdram() + at + 8, 0, 8);
	};
	put(0x1000, 1ull << 28 | 1);                        // cnt, 1 qword
	put(0x1020, uint64_t{0x2000} << 32 | 3ull << 28 | 2); // ref to 0x2000, 2 qwords
	put(0x1030, 7ull << 28);                            // end
	// TADR goes first because the CHCR store starts the transfer at once.
	mem.write32(kVif1 + 0x30, 0x1000);
	mem.write32(kVif1, 0x105);
	chainbuf::VerifyStats s = chainbuf::verifyStats();
	EXPECT_EQ(s.jobs, 1u);
	EXPECT_EQ(s.segments[1], 1u);
	EXPECT_EQ(s.bytes[3], 32u);
	EXPECT_EQ(s.jobsWithChange, 0u);
}
