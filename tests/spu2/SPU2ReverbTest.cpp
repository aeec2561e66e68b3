/*
 * Checks the reverb at two levels: the resampling filters of each vector build, called through
 * function pointers on prepared rings, and the core's Reverb call, which works on an area of sound
 * RAM. Each Reverb call handles one side, chosen by the low bit of the global sample counter, so
 * tests set that counter before calling. The filters read a window of 40 entries that ends at the
 * reverb position.
 */
#include "Spu2Fixture.h"

#include "common/VectorIsa.h"

using namespace spu2_test;

namespace
{
	struct IsaFilters
	{
		const char* name;
		SPU2DownsampleFunction down;
		SPU2UpsampleFunction up;
	};
	const IsaFilters kBuilds[] = {
		{"sse4", &isa_sse4::SPU2ReverbDownsample, &isa_sse4::SPU2ReverbUpsample},
		{"avx", &isa_avx::SPU2ReverbDownsample, &isa_avx::SPU2ReverbUpsample},
		{"avx2", &isa_avx2::SPU2ReverbDownsample, &isa_avx2::SPU2ReverbUpsample},
	};

	// Calling a build whose instructions the processor lacks would end the program, so the tests
	// skip it. Level 2 is needed for avx2 and level 1 for avx.
	bool buildRuns(const char* name)
	{
		const int host = DetectVectorIsaLevel();
		if (std::string(name) == "avx2")
			return host >= 2;
		if (std::string(name) == "avx")
			return host >= 1;
		return true;
	}

	// With all entries equal, a filter's result depends only on the sum of its coefficients and
	// not on the position.
	void fillRings(SPU2Core& c, int16_t v)
	{
		for (int ch = 0; ch < 2; ++ch)
			for (int i = 0; i < 128; ++i)
				c.reverbInput[ch][i] = c.reverbOutput[ch][i] = v;
	}
} // namespace

TEST(SPU2ReverbFilters, ConstantRingsGiveTheTapSums)
{
	struct Case
	{
		int16_t value;
		int32_t down, up;
	};
	// Downsampling keeps the level and upsampling about doubles it: 16000 gives 31996, while 32767
	// is held at the 16-bit limit.
	const Case cases[] = {
		{1000, 1002, 1996}, {100, 100, 200}, {16000, 16000, 31996}, {32767, 32766, 32767}, {-32768, -32766, -32768}};
	static SPU2Core core;
	for (const IsaFilters& b : kBuilds)
	{
		if (!buildRuns(b.name))
			continue;
		for (const Case& c : cases)
		{
			fillRings(core, c.value);
			core.reverbPosition = 17;
			EXPECT_EQ(b.down(core, 0), c.down) << b.name << " " << c.value;
			SPU2StereoPair out{};
			b.up(out, core);
			EXPECT_EQ(out.left, c.up) << b.name << " " << c.value;
			EXPECT_EQ(out.right, c.up) << b.name << " " << c.value;
		}
	}
}

TEST(SPU2ReverbFilters, WindowFollowsThePosition)
{
	// Position 63: the 40 taps are entries 24..63; the centre tap is entry 43.
	static SPU2Core core;
	for (const IsaFilters& b : kBuilds)
	{
		if (!buildRuns(b.name))
			continue;
		fillRings(core, 0);
		core.reverbPosition = 63;
		core.reverbInput[1][43] = 20000;
		// The centre coefficient is one half, and the other channel must not see this sample.
		EXPECT_EQ(b.down(core, 1), 10000) << b.name;
		EXPECT_EQ(b.down(core, 0), 0) << b.name;
		core.reverbInput[1][43] = 0;
		core.reverbInput[1][23] = 20000; // just outside the window
		core.reverbInput[1][64] = 20000; // past its end
		EXPECT_EQ(b.down(core, 1), 0) << b.name;
		// Entry 24 carries the first coefficient, -1.
		core.reverbInput[1][24] = 32767;
		// The exact result, -32767 / 32768, comes out as -1 and not 0.
		EXPECT_EQ(b.down(core, 1), -1) << b.name;
	}
}

TEST_F(Spu2Test, ReverbAreaBoundsAndTaps)
{
	SPU2Core& c = SPU2::cores[0];
	c.reverbStart = c.reverbEnd = 0x30000;
	c.reverbPosition = 5;
	EXPECT_EQ(c.Reverb({1000, 1000}).left, 0);
	EXPECT_EQ(c.reverbPosition, 5u) << "an empty area changes nothing";

	// An area whose size wraps to 0 is silent and writes nothing.
	c.reverbStart = 0x10000;
	c.reverbEnd = 0x400000;
	c.reverbEnable = 1;
	const SPU2StereoPair silent = c.Reverb({1000, 1000});
	EXPECT_EQ(silent.left | silent.right, 0);
	EXPECT_EQ(c.reverbPosition, 5u);

	// Start 0x20000, end 0x3FFFF: 0x20000 halfwords; tap 0x1FFFF with n = 1 wraps to the base.
	c.reverbStart = 0x20000;
	c.reverbEnd = 0x3FFFF;
	c.reverbSameDest[1] = 0x1FFFF;
	c.reverbSameSource[1] = 0x100;
	// The other destinations are kept away from the base, so a value found there comes from the
	// same-side write.
	c.reverbDiffDest[1] = 0x200;
	c.reverbApf1Dest[1] = 0x300;
	c.reverbApf2Dest[1] = 0x400;
	c.reverbWallVolume = 0x4000;
	c.reverbIirVolume = 0x7FFF;
	// A counter of 3 means n = 1, which moves the source tap from 0x100 to 0x101.
	SPU2::soundRam[0x20000 + 0x101] = 8000;
	SPU2::blockCache[0x20000 >> 3].valid = 1;
	SPU2::sampleCounter = 3; // right side, n = 1
	c.Reverb({0, 0});
	EXPECT_NE(SPU2::soundRam[0x20000], 0) << "the same-side reflection lands at the base";
	EXPECT_EQ(SPU2::blockCache[0x20000 >> 3].valid, 0) << "reverb writes invalidate cached blocks";
}

TEST_F(Spu2Test, ReverbOutputAlternatesSides)
{
	SPU2Core& c = SPU2::cores[1];
	c.reverbStart = 0x40000;
	c.reverbEnd = 0x4FFFF;
	c.reverbComb1[0] = c.reverbComb1[1] = 0x10;
	c.reverbComb1Volume = 0x7FFF;
	for (uint32_t a = 0x40000; a < 0x40100; ++a)
		SPU2::soundRam[a] = 3000;
	for (uint32_t tick = 0; tick < 4; ++tick)
	{
		SPU2::sampleCounter = tick;
		// Reverb advances the position, so the entry it is about to write has to be noted first.
		const uint32_t p = c.reverbPosition;
		c.Reverb({0, 0});
		const int t = tick & 1;
		EXPECT_NE(c.reverbOutput[t][p], 0) << tick;
		EXPECT_EQ(c.reverbOutput[1 - t][p], 0) << tick;
		// Entries are stored twice, 64 apart, so a filter window can run on past entry 63 without
		// wrapping.
		EXPECT_EQ(c.reverbOutput[t][p + 64], c.reverbOutput[t][p]);
	}
}

TEST_F(Spu2Test, CombTapInterruptOnlyWhileReverbIsOn)
{
	SPU2Core& c = SPU2::cores[0];
	c.reverbStart = 0x40000;
	c.reverbEnd = 0x4FFFF;
	c.reverbComb2[0] = 0x20;
	reg(0x19A, 0x0040); // irq on, reverb off
	// The interrupt address is 0x40020, the area's start plus the comb tap at 0x20.
	reg(0x19C, 0x0004);
	reg(0x19E, 0x0020);
	SPU2::sampleCounter = 0;
	c.Reverb({0, 0});
	EXPECT_EQ(captured().irqs, 0u);
	// Bit 0x80 turns the reverb on; with the counter still 0, the second call meets the same tap.
	reg(0x19A, 0x00C0);
	c.Reverb({0, 0});
	EXPECT_EQ(captured().irqs, 1u);
}
