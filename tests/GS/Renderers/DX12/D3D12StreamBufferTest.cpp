// The ring's reservation rules around its end, the GPU position and the
// fence still being recorded, and the GPU-local copy's upload on submission.

#include "GS/Renderers/DX12/D3D12StreamBuffer.h"

#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/LogSink.h"

#include <algorithm>
#include <random>
#include <vector>

namespace
{
	using d3d12test::Assertions;
	using d3d12test::DeviceTest;

	constexpr u32 kSize = 4096;

	void Fill(D3D12StreamBuffer& sb, u32 n, u32 align = 1)
	{
		ASSERT_TRUE(sb.ReserveMemory(n, align));
		std::memset(sb.GetCurrentHostPointer(), 0x5a, n);
		sb.CommitMemory(n);
	}

	TEST_F(DeviceTest, StreamBufferWholeSizeAtZeroAndOverflow)
	{
		Open();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, false));
		// The whole buffer fits at offset 0 without its alignment slack.
		ASSERT_TRUE(sb.ReserveMemory(kSize, 256));
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		EXPECT_EQ(sb.GetCurrentSpace(), kSize);

		testsupport::LogSink log;
		EXPECT_FALSE(sb.ReserveMemory(kSize + 1, 1));
		EXPECT_NE((log.warnings() + log.info()).find("Attempting to allocate 4097 bytes from a 4096 byte stream buffer"), std::string::npos);
		ASSERT_EQ(Assertions().size(), 1u);
		EXPECT_NE(Assertions()[0].find("Stream buffer overflow"), std::string::npos);
	}

	TEST_F(DeviceTest, StreamBufferAlignsWithinTheSpaceAndAnyAlignment)
	{
		Open();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, false));
		Fill(sb, 10);
		ASSERT_TRUE(sb.ReserveMemory(100, 24));
		EXPECT_EQ(sb.GetCurrentOffset(), 24u);
		EXPECT_EQ(sb.GetCurrentSpace(), kSize - 24);
		EXPECT_EQ(sb.GetCurrentGPUPointer(), sb.GetGPUPointer() + 24);
	}

	TEST_F(DeviceTest, StreamBufferWaitsForTheFenceThatFreesSpace)
	{
		Open();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, false));
		// Two writes in the first list leave an entry for its fence at 2500.
		Fill(sb, 2500);
		Fill(sb, 500);
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		Fill(sb, 1000);
		const u64 recording = m_dev->GetCurrentFenceValue();
		// No room at the end: waiting on the first fence frees [0, 2500).
		ASSERT_TRUE(sb.ReserveMemory(2000, 1));
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		EXPECT_EQ(sb.GetCurrentSpace(), 2500u);
		EXPECT_EQ(sb.GetGPUPosition(), 2500u);
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), recording);
		Fill(sb, 2000);
	}

	TEST_F(DeviceTest, StreamBufferRefusesSpaceOfTheListStillRecording)
	{
		Open();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, false));
		Fill(sb, 3000);
		// Only this list's own data stands in the way: no wait, a false result.
		EXPECT_FALSE(sb.ReserveMemory(2000, 1));
		EXPECT_TRUE(Assertions().empty());
		// The caller submits and retries; then the space is there.
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		EXPECT_TRUE(sb.ReserveMemory(2000, 1));
	}

	TEST_F(DeviceTest, StreamBufferEqualPositionsMeanAllConsumed)
	{
		Open();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, false));
		Fill(sb, 4000);
		// A last reservation that writes nothing leaves the entry at the write offset.
		ASSERT_TRUE(sb.ReserveMemory(16, 1));
		sb.CommitMemory(0);
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		// The write offset equals that entry's offset: its fence frees everything.
		ASSERT_TRUE(sb.ReserveMemory(200, 1));
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		EXPECT_EQ(sb.GetCurrentSpace(), kSize);
		EXPECT_EQ(sb.TrackedFences(), 0u);
	}

	TEST_F(DeviceTest, StreamBufferBehindTheGpuNeverReachesIt)
	{
		Open();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, false));
		Fill(sb, 2000);
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		Fill(sb, 2000);
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		// Wrapped to 0 behind a GPU position of 2000 once both fences retired.
		ASSERT_TRUE(sb.ReserveMemory(500, 1));
		ASSERT_EQ(sb.GetGPUPosition(), 2000u);
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		Fill(sb, 500);
		// required = GPU position - offset: not taken directly; the wait for the
		// recorded list cannot help, so the reservation fails.
		EXPECT_FALSE(sb.ReserveMemory(1499, 1));
		EXPECT_TRUE(sb.ReserveMemory(1498, 1));
	}

	TEST_F(DeviceTest, StreamBufferGpuCopyUploadsWrittenRangesOnSubmission)
	{
		D3D12StandIn::Config c;
		c.unified_memory = false;
		Open(c);
		Settle();
		D3D12StreamBuffer sb;
		ASSERT_TRUE(sb.Create(kSize, true));
		EXPECT_NE(sb.GetGPUPointer(), sb.GetBuffer()->GetGPUVirtualAddress());
		// Nothing reserved yet: the space equals the size and nothing is copied.
		ASSERT_TRUE(sb.ReserveMemory(64, 1));
		sb.UpdateGPUCopy();
		D3D12StandIn::TakeExecuted();
		Fill(sb, 64);
		sb.UpdateGPUCopy();
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		auto executed = D3D12StandIn::TakeExecuted();
		EXPECT_EQ(std::count(executed.begin(), executed.end(), "CopyBufferRegion"), 1);
		// Nothing written since: the next submission copies nothing.
		sb.UpdateGPUCopy();
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		executed = D3D12StandIn::TakeExecuted();
		EXPECT_EQ(std::count(executed.begin(), executed.end(), "CopyBufferRegion"), 0);
	}

	// The fast reserve and commit against the plain forms they stand for: the
	// same random script of reservations, commits and submissions run once on
	// each, every position, space, list length and fence compared step by step.
	TEST_F(DeviceTest, StreamBufferFastPathsMatchThePlainForms)
	{
		struct State
		{
			bool granted;
			u32 offset, space, gpu;
			size_t fences;
			u64 recording;
			bool operator==(const State&) const = default;
		};
		const auto run = [this](bool fast) {
			std::vector<State> states;
			Open();
			D3D12StreamBuffer sb;
			EXPECT_TRUE(sb.Create(kSize, false));
			std::mt19937 rng(48);
			for (int step = 0; step < 6000; step++)
			{
				bool granted = false;
				if (rng() % 12 == 0)
				{
					EXPECT_TRUE(m_dev->ExecuteCommandList(rng() % 4 == 0));
				}
				else
				{
					static const u32 kAlign[] = {0, 1, 4, 16, 64, 256, 3, 48};
					const u32 align = kAlign[rng() % 8];
					const u32 bytes = rng() % 4 == 0 ? rng() % (kSize - 256) : rng() % 300;
					granted = fast ? sb.ReserveMemory(bytes, align) : sb.ReserveMemoryPlain(bytes, align);
					if (granted)
					{
						const u32 used = std::min(bytes, sb.GetCurrentSpace());
						if (fast)
							sb.CommitMemory(used);
						else
							sb.CommitMemoryPlain(used);
					}
				}
				states.push_back({granted, sb.GetCurrentOffset(), sb.GetCurrentSpace(), sb.GetGPUPosition(), sb.TrackedFences(),
					m_dev->GetCurrentFenceValue()});
			}
			sb.Destroy(false);
			return states;
		};
		const std::vector<State> fast = run(true), plain = run(false);
		ASSERT_EQ(fast.size(), plain.size());
		int granted = 0, refused = 0;
		for (size_t i = 0; i < fast.size(); i++)
		{
			ASSERT_TRUE(fast[i] == plain[i]) << "step " << i << ": offset " << fast[i].offset << " / " << plain[i].offset << ", space "
											 << fast[i].space << " / " << plain[i].space;
			(fast[i].granted ? granted : refused)++;
		}
		EXPECT_GT(granted, 1000);
		EXPECT_GT(refused, 10);
		EXPECT_TRUE(Assertions().empty());
	}
} // namespace
