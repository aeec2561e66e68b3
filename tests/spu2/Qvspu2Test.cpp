/*
 * Tests the sound output interface: mixed stereo frames gather in a block, are published to a ring
 * and are then read or skipped by the consumer. Other tests cover the statistics, the time of the
 * next DMA end and the routing of register addresses. All of it works on global state, so the
 * tests lean on the fixture for a known start and a few clean up by hand.
 */
#include "Spu2Fixture.h"

using namespace spu2_test;

namespace
{
	// Appends after any frames already waiting in the block, then publishes them together. The
	// block index has to return to 0 on publishing, or later calls would write further and further
	// along.
	void publish(std::initializer_list<std::pair<int16_t, int16_t>> frames)
	{
		for (auto [l, r] : frames)
		{
			SPU2::outputBlock[qvspu2.blockFrames][0] = l;
			SPU2::outputBlock[qvspu2.blockFrames][1] = r;
			++qvspu2.blockFrames;
		}
		qvspu2PublishMixed();
	}

	void publishSilence(uint32_t n)
	{
		while (n)
		{
			// Long runs are split into blocks of at most 256 frames; 24000 frames become 93 full
			// blocks and one of 192. Writing starts at index 0, so frames still pending in the
			// block are overwritten.
			const uint32_t k = std::min<uint32_t>(n, 256);
			for (uint32_t i = 0; i < k; ++i)
				SPU2::outputBlock[i][0] = SPU2::outputBlock[i][1] = 0;
			qvspu2.blockFrames = k;
			qvspu2PublishMixed();
			n -= k;
		}
	}
} // namespace

TEST_F(Spu2Test, InterfaceStartsEmpty)
{
	int16_t buf[2048];
	EXPECT_EQ(qvspu2Available(), 0u);
	EXPECT_EQ(qvspu2ReadFrames(buf, 1024), 0u);
	EXPECT_EQ(qvspu2NextEventTime(), ~0ull);
	Qvspu2VoiceInfo info;
	// The non-zero phase proves that a query outside cores 0 to 1 or voices 0 to 23 clears the
	// result rather than leaving it alone.
	info.phase = 7;
	for (auto [core, voice] : {std::pair{0, 24}, std::pair{2, 0}, std::pair{-1, 0}})
	{
		qvspu2QueryVoice(&info, core, voice);
		EXPECT_EQ(info.phase | info.startAddress | info.currentAddress | info.pitch, 0u);
	}
	qvspu2QueryVoice(&info, 1, 23);
	EXPECT_EQ(info.pitch, 0x3FFF);
	EXPECT_EQ(info.currentAddress, 0x2801u);
}

TEST_F(Spu2Test, AnEarlierTimeMixesNothingButPublishes)
{
	qvspu2Advance(768 * 3);
	EXPECT_EQ(qvspu2.framesMixed.load(), 3u);
	SPU2::OutputSample({5, 6});
	// One frame takes 768 time units, so the clock stands at 2304. Going back to 100 leaves it
	// there, yet the frame queued by hand is still published, making four.
	qvspu2Advance(100);
	EXPECT_EQ(qvspu2.spu2Time.load(), 768u * 3);
	EXPECT_EQ(qvspu2.framesMixed.load(), 4u);
	EXPECT_EQ(qvspu2Available(), 4u);
}

TEST_F(Spu2Test, FullRingDropsTheNewestFrames)
{
	publishSilence(24000);
	EXPECT_EQ(qvspu2Available(), 24000u);
	publish({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}});
	EXPECT_EQ(qvspu2.framesDropped.load(), 10u);
	EXPECT_EQ(qvspu2Available(), 24000u);
	// One frame is left after the skip. It is silence, so the ring kept its old contents; had new
	// frames replaced the oldest, the last one would be 10.
	EXPECT_EQ(qvspu2SkipFrames(23999), 23999u);
	int16_t f[4];
	EXPECT_EQ(qvspu2ReadFrames(f, 2), 1u);
	EXPECT_EQ(f[0], 0);
}

TEST_F(Spu2Test, RingKeepsOrderAcrossItsEnd)
{
	qvspu2Init(testConfig(300));
	std::vector<int16_t> out;
	int16_t next = 0, expect = 0;
	for (int round = 0; round < 10; ++round)
	{
		for (int i = 0; i < 200; ++i, ++next)
		{
			SPU2::outputBlock[qvspu2.blockFrames][0] = next;
			// The right channel is the negated left, so swapped or shifted channels would show up.
			// Each round drains all 200 frames it published, so the ring never holds more than
			// that.
			SPU2::outputBlock[qvspu2.blockFrames][1] = static_cast<int16_t>(-next);
			++qvspu2.blockFrames;
		}
		qvspu2PublishMixed();
		int16_t buf[2 * 256];
		const uint32_t n = qvspu2ReadFrames(buf, 256);
		ASSERT_EQ(n, 200u);
		for (uint32_t i = 0; i < n; ++i, ++expect)
		{
			ASSERT_EQ(buf[2 * i], expect);
			ASSERT_EQ(buf[2 * i + 1], -expect);
		}
	}
	EXPECT_EQ(qvspu2.framesDropped.load(), 0u);
}

TEST_F(Spu2Test, PeakMeterCapsAndSurvivesInit)
{
	Qvspu2Stats s;
	// The peak outlives initialisation, so whatever earlier tests left has to be cleared first. A
	// resetting call still reports the old peak and clears it afterwards.
	qvspu2GetStats(&s, true);
	// The magnitude of -32768 is 32768, one more than a signed 16-bit value can hold, hence the
	// cap at 32767.
	publish({{-32768, 100}});
	qvspu2GetStats(&s, false);
	EXPECT_EQ(s.peak[0], 32767);
	EXPECT_EQ(s.peak[1], 100);
	qvspu2Init(testConfig());
	qvspu2GetStats(&s, true);
	EXPECT_EQ(s.peak[0], 32767) << "only a reset through the statistics clears it";
	qvspu2GetStats(&s, false);
	EXPECT_EQ(s.peak[0], 0);
}

TEST_F(Spu2Test, StatisticsReportVoicesAndControl)
{
	setupVoice(1, 7, 0x3000);
	keyOn(1, 1u << 7);
	reg(0x59A, 0xC040);
	frames(2);
	Qvspu2Stats s;
	qvspu2GetStats(&s, false);
	EXPECT_EQ(s.activeVoices[0], 0u);
	EXPECT_EQ(s.activeVoices[1], 1u);
	EXPECT_EQ(s.control[1], 0xC040u);
	EXPECT_EQ(s.framesMixed, 2u);
	EXPECT_EQ(s.time, 768u * 2);
}

TEST_F(Spu2Test, NextEventIsTheEarliestDmaEnd)
{
	SPU2Core& c = SPU2::cores[1];
	c.dmaCountdown = 100;
	c.dmaCountdownTime = 5000;
	EXPECT_EQ(qvspu2NextEventTime(), 5100u);
	// An end time is the countdown plus the time it was set: 5100 for core 1 and 6010 for core 0.
	// The shorter countdown therefore does not win.
	SPU2::cores[0].dmaCountdown = 10;
	SPU2::cores[0].dmaCountdownTime = 6000;
	EXPECT_EQ(qvspu2NextEventTime(), 5100u);
	// The cores are global, so the made-up transfers are cancelled before the test ends.
	c.dmaCountdown = 0;
	SPU2::cores[0].dmaCountdown = 0;
}

TEST_F(Spu2Test, RegisterAddressesRouteToTheirWindows)
{
	SPU2::cores[0].voices[0].volumeLeft.reg = 0x1357;
	EXPECT_EQ(qvspu2ReadRegister(0x1F801C00, 0), 0x1357) << "the IOP-mapped window";
	SPU2::cores[1].voices[0].volumeLeft.reg = 0x2468;
	// Byte offset 0x400 divided by two gives index 0x200, where core 1 begins.
	EXPECT_EQ(qvspu2ReadRegister(0x1F900400, 0), 0x2468) << "the pointer table at index 0x200";
	SPU2::registerMemory[0x800 / 2] = 0x4321;
	EXPECT_EQ(qvspu2ReadRegister(0x1F900800, 0), 0x4321) << "the register memory";
	qvspu2WriteRegister(0x1F801C04, 0x0ABC, 0);
	EXPECT_EQ(SPU2::cores[0].voices[0].pitch, 0x0ABC);
	// The top address bits are ignored: 0xBF900404 reaches the same register as 0x1F900404.
	qvspu2WriteRegister(0xBF900404, 0x0DEF, 0);
	EXPECT_EQ(SPU2::cores[1].voices[0].pitch, 0x0DEF);
}
