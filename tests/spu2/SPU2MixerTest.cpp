/*
 * Runs the mixer in ticks of 768 cycles and checks voices, noise, capture buffers, play modes and
 * the final output stage. A typical test sets up a voice and a sample block, requests key-on, runs
 * frames, and then reads the voice's ring, sound RAM or the captured output. Key-on takes effect
 * in the following tick, so a baseline is taken only after one frame. The mixer state is global,
 * which is why loops over cases call SetUp again for each case.
 */
#include "Spu2Fixture.h"

#include <cmath>

using namespace spu2_test;

TEST_F(Spu2Test, TimeAdvanceRunsOneTickPer768Cycles)
{
	const uint32_t start = SPU2::sampleCounter;
	qvspu2Advance(767);
	EXPECT_EQ(SPU2::sampleCounter, start);
	qvspu2Advance(768);
	EXPECT_EQ(SPU2::sampleCounter, start + 1);

	// Ten seconds at once: only the last 100 ms are mixed.
	const uint64_t target = 768 + 368'640'000ull;
	qvspu2Advance(target);
	// The request covers 368640000 / 768 = 480000 ticks, of which 4800 are mixed, yet the mix time
	// still moves all the way to the target.
	EXPECT_EQ(SPU2::sampleCounter, start + 1 + 4800);
	EXPECT_EQ(SPU2::mixTime, target);
}

TEST_F(Spu2Test, PastTargetsDoNothing)
{
	qvspu2Advance(768 * 4);
	const uint32_t ticks = SPU2::sampleCounter;
	SPU2Core& c = SPU2::cores[0];
	c.dmaCountdown = 100;
	// Targets 10 and 15 cycles back still lie after this time, and the one 2000 back lies before
	// it, so both orders are tried.
	c.dmaCountdownTime = 768 * 4 - 50;
	for (uint64_t back : {10ull, 15ull, 2000ull})
	{
		SPU2::AdvanceTime(SPU2::mixTime - back);
		EXPECT_EQ(SPU2::sampleCounter, ticks) << back;
		EXPECT_EQ(c.dmaCountdown, 100) << "no DMA countdown either, " << back;
	}
	// No transfer stands behind this countdown, so it is taken out again.
	c.dmaCountdown = 0;
}

TEST_F(Spu2Test, StalledClockGapIsNotAliased)
{
	// A gap of 2^32 + 1000 cycles is a long stall: 100 ms are mixed, not one tick.
	qvspu2Advance(768);
	const uint32_t ticks = SPU2::sampleCounter;
	const uint64_t target = 768 + (1ull << 32) + 1000;
	qvspu2Advance(target);
	// Cut to 32 bits, the gap would look like 1000 cycles, which is a single tick.
	EXPECT_EQ(SPU2::sampleCounter, ticks + 4800);
	EXPECT_EQ(SPU2::mixTime, target);
}

TEST_F(Spu2Test, PitchSetsTheReadRate)
{
	struct Case
	{
		uint16_t pitch;
		uint32_t frames;
		uint32_t read;
	};
	// A pitch of 0x1000 reads one sample per frame. At 0x0800 the key-on tick has already left
	// half a sample in the counter, so 9 more frames make 10 * 0x0800 = 0x5000, five whole
	// samples.
	for (const Case c : {Case{0x1000, 10, 10}, Case{0x4000, 4, 16}, Case{0x0800, 9, 5}})
	{
		SetUp();
		setupVoice(0, 0, 0x3000, c.pitch);
		constantBlock(0x3000, 0x00, 0x03, 0x11);
		keyOn(0, 1);
		frames(1); // the key-on tick
		const uint32_t before = SPU2::cores[0].voices[0].ringRead;
		frames(c.frames);
		EXPECT_EQ(SPU2::cores[0].voices[0].ringRead - before, c.read) << std::hex << c.pitch;
	}
}

TEST_F(Spu2Test, PitchModulationByThePreviousVoice)
{
	struct Case
	{
		int32_t previous;
		uint16_t pitch;
		uint32_t counter;
	};
	// The counter expected is pitch * (0x8000 + previous) >> 15, held within 0 to 0x3FFF: 0x3000
	// with 0x7FFF gives 0x5FFF and is cut to 0x3FFF. A pitch of 0xC000 counts as negative and ends
	// at 0.
	const Case cases[] = {
		{-0x8000, 0x1000, 0}, {0x7FFF, 0x1000, 0x1FFF}, {0x7FFF, 0xC000, 0}, {0x7FFF, 0x3000, 0x3FFF}, {0, 0x1000, 0x1000}};
	for (const Case& c : cases)
	{
		SetUp();
		SPU2Core& core = SPU2::cores[0];
		core.voices[0].output = c.previous; // voice 0 stays off: its output holds
		reg(0x180, 0x0003);                   // PMON: bit 0 stored, voice 0 never modulated
		EXPECT_EQ(core.voices[0].pitchModulated, 0);
		core.voices[1].pitch = c.pitch;
		core.voices[1].pitchCounter = 0;
		const uint32_t read = core.voices[1].ringRead;
		frames(1);
		// Whole samples leave the counter and move the ring position, so both are added up: 0x1FFF
		// shows as one entry read and 0xFFF left over.
		EXPECT_EQ(core.voices[1].pitchCounter + ((core.voices[1].ringRead - read) << 12), c.counter)
			<< c.previous << " " << std::hex << c.pitch;
	}
}

TEST_F(Spu2Test, BlockFlagsEndLoopAndStop)
{
	struct Case
	{
		uint8_t flags;
		bool lsaxWritten;
		uint8_t phaseAfter; // 0 stopped
		uint32_t loopAddress;
	};
	// Flag 0x01 ends the sound, 0x02 together with it repeats from the loop address, and 0x04
	// marks a loop start.
	const Case cases[] = {{0x01, false, 0, 0x2800}, {0x03, false, 3, 0x2800}, {0x03, true, 3, 0x3100}};
	for (const Case& c : cases)
	{
		SetUp();
		setupVoice(0, 4, 0x3000);
		constantBlock(0x3000, 0x00, 0x04, 0x22); // loop start
		constantBlock(0x3008, 0x00, c.flags, 0x33);
		constantBlock(0x3100, 0x00, 0x03, 0x44);
		keyOn(0, 1u << 4);
		frames(1);
		if (c.lsaxWritten)
		{
			// A loop address written while the voice plays takes precedence over the one marked by
			// the first block's flag.
			reg(0x1C4 + 12 * 4, 0x0000);
			reg(0x1C6 + 12 * 4, 0x3100);
		}
		frames(60);
		const SPU2Voice& v = SPU2::cores[0].voices[4];
		EXPECT_NE(SPU2::cores[0].endFlags & (1u << 4), 0u);
		EXPECT_EQ(v.envelope.phase, c.phaseAfter) << int(c.flags);
		if (c.phaseAfter)
		{
			const uint32_t expectLoop = c.lsaxWritten ? 0x3100 : 0x3000;
			EXPECT_EQ(v.loopStartAddress, expectLoop);
			EXPECT_GE(v.nextAddress, expectLoop);
			// The loop at 0x3000 spans two blocks of 8 halfwords, which gives the bound of 16.
			EXPECT_LT(v.nextAddress, expectLoop + 16);
		}
	}
}

TEST_F(Spu2Test, VoicesWithTheSameHistoryShareOneDecode)
{
	setupVoice(0, 0, 0x3000);
	setupVoice(0, 1, 0x3000);
	setupVoice(0, 2, 0x3000);
	constantBlock(0x3000, 0x00, 0x07, 0x12);
	keyOn(0, 1);
	frames(1);
	SPU2BlockCacheEntry& e = SPU2::blockCache[0x3000 >> 3];
	ASSERT_EQ(e.valid, 1);
	EXPECT_EQ(e.history1, 0);
	for (int j = 0; j < 4; ++j)
		e.samples[j] = 1234; // what a second decode would overwrite
	keyOn(0, 2);
	frames(1);
	EXPECT_EQ(SPU2::cores[0].voices[1].ring[0], 1234) << "the second voice reused the entry";

	// Key-on starts a voice with history 0, so 999 cannot match. The new decode replaces both the
	// samples and the stored history.
	e.history1 = 999; // the entry now comes from another history
	keyOn(0, 4);
	frames(1);
	EXPECT_NE(SPU2::cores[0].voices[2].ring[0], 1234) << "a different history decodes again";
	EXPECT_EQ(e.history1, 0);
	EXPECT_EQ(e.valid, 1);
}

TEST_F(Spu2Test, BlocksBelowTheCachedAreaDecodeOnEveryVisit)
{
	setupVoice(0, 0, 0x2700);
	constantBlock(0x2700, 0x00, 0x07, 0x11); // loops on itself
	keyOn(0, 1);
	frames(20);
	EXPECT_EQ(SPU2::blockCache[0x2700 >> 3].valid, 0);
	const SPU2Voice& v = SPU2::cores[0].voices[0];
	// The ring has 32 entries, and the mask makes the step back from entry 0 land on 31. Data
	// nibble 1 decodes to 0x1000 here, and nibble 7 to 0x7000.
	EXPECT_EQ(v.ring[(v.ringWrite - 1) & 31], 0x1000);
	constantBlock(0x2700, 0x00, 0x07, 0x77);
	frames(60); // the visit under way keeps its samples; the next one decodes

	EXPECT_EQ(v.ring[(v.ringWrite - 1) & 31], 0x7000) << "the new data was decoded";
}

TEST_F(Spu2Test, HeaderInterruptRaisedAlsoForAnOffVoice)
{
	reg(0x19A, 0x0040);
	reg(0x19E, 0x2800); // every voice sits on the silent block at 0x2800
	frames(1);
	// Many voices reach the address in the same tick, but one interrupt is reported.
	EXPECT_EQ(captured().irqs, 1u);
	EXPECT_EQ(SPU2::cores[0].voices[0].envelope.phase, 0);
}

TEST_F(Spu2Test, NoiseGeneratorStepsAtItsClock)
{
	reg(0x19A, 0x3F00);
	frames(10);
	// Ten one bits, one for each frame at this clock setting.
	EXPECT_EQ(SPU2::cores[0].noiseValue, 0x3FFu);
	reg(0x59A, 0x0000);
	// Core 1 also ran during the ten frames above, so its state is cleared to make the count of
	// 32768 ticks exact.
	SPU2::cores[1].noiseValue = 0;
	SPU2::cores[1].noiseCounter = 0;
	for (int i = 0; i < 32767; ++i)
		frames(1);
	EXPECT_EQ(SPU2::cores[1].noiseValue, 0u);
	frames(1);
	EXPECT_EQ(SPU2::cores[1].noiseValue, 1u);
}

TEST_F(Spu2Test, CaptureBuffersFollowThePosition)
{
	setupVoice(0, 1, 0x3000);
	constantBlock(0x3000, 0x00, 0x07, 0x44);
	keyOn(0, 2);
	frames(600);
	EXPECT_EQ(SPU2::capturePosition, (600 % 512));
	const SPU2Voice& v = SPU2::cores[0].voices[1];
	// The buffer holds 512 samples and the position already points at the next one, so after 600
	// frames the newest lies at 599 % 512 = 87.
	EXPECT_EQ(static_cast<int16_t>(SPU2::soundRam[0x400 + ((600 - 1) % 512)]), v.output);
	EXPECT_NE(v.output, 0);
}

TEST_F(Spu2Test, PlayModesFourAndEight)
{
	masterVolumes();
	setupVoice(0, 0, 0x3000);
	constantBlock(0x3000, 0x00, 0x07, 0x44);
	keyOn(0, 1);
	frames(20);
	EXPECT_NE(SPU2::soundRam[0x800 + 19], 0);
	EXPECT_NE(captured().frames.size(), 0u);

	reg(0x7C0, 0x100); // play mode 4: core 0's output and its capture are silent
	ASSERT_EQ(SPU2::playMode, 4);
	frames(20);
	EXPECT_EQ(SPU2::soundRam[0x800 + 39], 0);

	// Mode 8: core 1's raw input words replace the output.
	reg(0x7C0, 0x4);
	ASSERT_EQ(SPU2::playMode, 8);
	const uint32_t p = SPU2::capturePosition;
	// This mode takes two halfwords per tick from each side, so the position is doubled and
	// wrapped at 0x200; the sample is the second of the pair.
	const uint32_t a = (2 * p) & 0x1FF;
	SPU2::soundRam[0x2400 + a + 1] = 0x1234;
	SPU2::soundRam[0x2600 + a + 1] = 0xFEDC;
	captured().frames.clear();
	frames(1);
	// One frame does not fill a block of 256, so it has to be published by hand to be captured.
	qvspu2PublishMixed();
	ASSERT_EQ(captured().frames.size(), 2u);
	EXPECT_EQ(captured().frames[0], 0x1234);
	EXPECT_EQ(captured().frames[1], static_cast<int16_t>(0xFEDC));
}

TEST(SPU2OutputStage, ClampFilterAndBlocks)
{
	freshSpu2(testConfig(24000, true));
	SPU2::OutputSample({1000, 1000});
	EXPECT_EQ(SPU2::outputBlock[0][0], 1000);
	for (int i = 1; i < 200; ++i)
		SPU2::OutputSample({1000, 1000});
	// With the filter on, a constant input fades by the factor 0.995 per sample, to about 369
	// here.
	EXPECT_NEAR(SPU2::outputBlock[199][0], 1000 * std::pow(0.995, 199), 1.0);

	qvspu2Init(testConfig(24000, false));
	SPU2::OutputSample({40000, -40000});
	EXPECT_EQ(SPU2::outputBlock[0][0], 32767);
	EXPECT_EQ(SPU2::outputBlock[0][1], -32768);
	// With the clamped sample before it, this makes 255 samples; frames are counted only when the
	// 256th fills the block.
	for (int i = 1; i < 255; ++i)
		SPU2::OutputSample({0, 0});
	EXPECT_EQ(qvspu2.framesMixed.load(), 0u);
	SPU2::OutputSample({0, 0});
	EXPECT_EQ(qvspu2.framesMixed.load(), 256u);
	EXPECT_EQ(qvspu2Available(), 256u);
}
