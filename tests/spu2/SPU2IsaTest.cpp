#include "Spu2Fixture.h"

#include "common/VectorIsa.h"

#include <cstdlib>
#include <random>

// The three builds of the mixer and reverb filters give the same output for
// the same register and DMA sequence.

using namespace spu2_test;

namespace
{
	uint64_t fnv(uint64_t h, const void* data, size_t n)
	{
		const uint8_t* p = static_cast<const uint8_t*>(data);
		for (size_t i = 0; i < n; ++i)
			h = (h ^ p[i]) * 0x100000001B3ull;
		return h;
	}

	// A song of sorts: looped ADPCM blocks on many voices, noise, pitch
	// modulation, reverb on both cores, an auto-DMA input stream.
	uint64_t runScript(int32_t level)
	{
		SPU2::isaLevel = level;
		freshSpu2();
		uint64_t t = 0;
		auto w = [&](uint32_t a, uint16_t v) { qvspu2WriteRegister(0x1F900000 + a, v, t); };
		std::mt19937 rng(1234);
		std::vector<uint16_t> samples(0x2000);
		for (uint32_t i = 0; i < samples.size(); ++i)
			samples[i] = static_cast<uint16_t>(rng());
		for (uint32_t b = 0; b < samples.size(); b += 8)
			samples[b] = static_cast<uint16_t>((b % 0x800 == 0x7F8 ? 0x0300 : (b % 0x800 == 0 ? 0x0400 : 0)) | (rng() & 0x4C));
		w(0x1A8, 0x0000);
		w(0x1AA, 0x4000);
		qvspu2DmaWrite(0, samples.data(), static_cast<uint32_t>(samples.size()), 0x10000, t);
		t += 0x2000 * 24 + 768;
		qvspu2Advance(t);
		for (uint32_t c = 0; c < 2; ++c)
		{
			const uint32_t base = c * 0x400;
			w(base + 0x19A, 0xC0 | (c ? 0x1F00 : 0x0300));
			w(base + 0x2E0, 0x0006);
			w(base + 0x2E2, 0x0000);
			w(base + 0x33C, 0x0007);
			for (uint32_t r = 0x2E4; r < 0x33C; r += 4)
			{
				w(base + r, 0);
				w(base + r + 2, static_cast<uint16_t>(rng() & 0x3FFF));
			}
			w(base + 0x184, 0x0010);
			w(base + 0x180, 0x0A0A);
		}
		for (uint32_t a = 0x760; a < 0x7B0; a += 2)
			w(a, static_cast<uint16_t>(rng() & 0x3FFF));
		w(0x760, 0x3FFF);
		w(0x762, 0x3FFF);
		w(0x788, 0x3FFF);
		w(0x78A, 0x3FFF);
		for (uint32_t c = 0; c < 2; ++c)
			for (uint32_t v = 0; v < 24; ++v)
			{
				const uint32_t base = c * 0x400 + 16 * v;
				w(base + 0x0, static_cast<uint16_t>(0x1000 + v * 100));
				w(base + 0x2, static_cast<uint16_t>(0x3000 - v * 100));
				w(base + 0x4, static_cast<uint16_t>(0x0800 + (rng() & 0x1FFF)));
				w(base + 0x6, static_cast<uint16_t>(0x00FF ^ (rng() & 0x8FF0)));
				w(base + 0x8, static_cast<uint16_t>(rng() & 0xDFDF));
				const uint32_t start = 0x4000 + 0x800 * (v & 3);
				w(c * 0x400 + 0x1C0 + 12 * v, 0);
				w(c * 0x400 + 0x1C2 + 12 * v, static_cast<uint16_t>(start));
			}
		w(0x1A0, 0xFFFF);
		w(0x1A2, 0x00FF);
		w(0x5A0, 0xFFFF);
		w(0x5A2, 0x00FF);
		w(0x1B0, 0x0001);
		std::vector<uint16_t> stream(0x800);
		for (auto& s : stream)
			s = static_cast<uint16_t>(rng());
		qvspu2DmaWrite(0, stream.data(), static_cast<uint32_t>(stream.size()), 0x20000, t);
		for (int f = 0; f < 3000; ++f)
		{
			t += 768;
			if (f == 1500)
				w(0x1A4, 0x0F0F);
			qvspu2Advance(t);
		}
		uint64_t h = fnv(0xCBF29CE484222325ull, captured().frames.data(), captured().frames.size() * 2);
		return fnv(h, SPU2::soundRam, sizeof(SPU2::soundRam));
	}
} // namespace

TEST(SPU2Builds, AllLevelsMixTheSameFrames)
{
	const int32_t saved = SPU2::isaLevel;
	const int host = DetectVectorIsaLevel();
	const uint64_t sse4 = runScript(0);
	EXPECT_GT(captured().frames.size(), 5000u);
	int nonZero = 0;
	for (int16_t s : captured().frames)
		nonZero += s != 0;
	EXPECT_GT(nonZero, 1000) << "the script makes sound";
	Qvspu2Stats stats;
	qvspu2GetStats(&stats, false);
	EXPECT_GT(stats.irqCount + stats.dmaCount[0], 0u);
	if (host >= 1)
	{
		EXPECT_EQ(runScript(1), sse4);
	}
	if (host >= 2)
	{
		EXPECT_EQ(runScript(2), sse4);
	}
	SPU2::isaLevel = saved;
	qvspu2Init(testConfig());
}

TEST(SPU2Builds, TheLevelIsTheProgramsOne)
{
	// The same detector as the IPU, the GS and the shell: BMI1 and BMI2 tested,
	// and OVERRIDE_VECTOR_ISA never above what the processor runs.
	EXPECT_EQ(SPU2::isaLevel, DetectVectorIsaLevel());
	// The runs under qemu's processor models say which level the model has.
	if (const char* expected = std::getenv("BRONTAL_EXPECTED_VECTOR_ISA"))
	{
		EXPECT_EQ(SPU2::isaLevel, std::atoi(expected));
	}
	qvspu2Init(testConfig());
	const SPU2MixFunction mixers[3] = {&isa_sse4::SPU2Mix, &isa_avx::SPU2Mix, &isa_avx2::SPU2Mix};
	EXPECT_EQ(SPU2::mixFunction, mixers[DetectVectorIsaLevel()]);
}
