// One mixed frame with 48 looping voices and both reverbs, per vector-ISA
// level, with the block cache warm and cold. The baseline is the real-time
// budget of a frame at 48 kHz, so each ratio is the share of it the mixer uses.
#include "spu2/Qvspu2.h"
#include "spu2/SPU2.h"

#include "common/VectorIsa.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

namespace
{
	struct Level
	{
		const char* name;
		int32_t level;
		bool (*supported)();
	};
	bool always() { return true; }
	bool hasAvx() { return DetectVectorIsaLevel() >= 1; }
	bool hasAvx2() { return DetectVectorIsaLevel() >= 2; }
	constexpr Level kLevels[] = {{"sse4", 0, &always}, {"avx", 1, &hasAvx}, {"avx2", 2, &hasAvx2}};

	void setUp(int32_t level)
	{
		SPU2::isaLevel = level;
		Qvspu2Config config{};
		config.ringFrames = 24000;
		config.dcFilter = true;
		qvspu2Init(config);
		// Eight different looped samples of 32 blocks.
		for (uint32_t s = 0; s < 8; ++s)
			for (uint32_t b = 0; b < 32; ++b)
			{
				const uint32_t a = 0x4000 + s * 0x400 + b * 8;
				const uint8_t flags = b == 0 ? 0x04 : (b == 31 ? 0x03 : 0x00);
				SPU2::soundRam[a] = static_cast<uint16_t>(((s % 5) << 4) | (s + 2) | (flags << 8));
				for (uint32_t i = 1; i < 8; ++i)
					SPU2::soundRam[a + i] = static_cast<uint16_t>((a * 2654435761u) >> (i + 8));
			}
		for (uint32_t c = 0; c < 2; ++c)
		{
			const uint32_t base = c * 0x400;
			SPU2::WriteRegister(base + 0x19A, 0x00C0);
			SPU2::WriteRegister(base + 0x2E0, 0x0006);
			SPU2::WriteRegister(base + 0x2E2, 0x0000);
			SPU2::WriteRegister(base + 0x33C, 0x0007);
			for (uint32_t v = 0; v < 24; ++v)
			{
				const uint32_t vb = base + 16 * v;
				SPU2::WriteRegister(vb + 0x0, 0x2000);
				SPU2::WriteRegister(vb + 0x2, 0x2000);
				SPU2::WriteRegister(vb + 0x4, static_cast<uint16_t>(0x0800 + v * 0x180));
				SPU2::WriteRegister(vb + 0x6, 0x00FF);
				SPU2::WriteRegister(vb + 0x8, 0x0000);
				SPU2::WriteRegister(base + 0x1C2 + 12 * v, static_cast<uint16_t>(0x4000 + (v % 8) * 0x400));
			}
			SPU2::WriteRegister(base + 0x1A0, 0xFFFF);
			SPU2::WriteRegister(base + 0x1A2, 0x00FF);
		}
		for (uint32_t a : {0x760u, 0x762u, 0x788u, 0x78Au, 0x764u, 0x766u, 0x78Cu, 0x78Eu})
			SPU2::WriteRegister(a, 0x3FFF);
		SPU2::AdvanceTime(SPU2::mixTime + 768 * 64);
	}

	// One frame's worth of real time, waited out on the steady clock.
	void Baseline(benchmark::State& state)
	{
		const auto frame = std::chrono::nanoseconds(20833);
		auto next = std::chrono::steady_clock::now();
		for (auto _ : state)
		{
			next += frame;
			while (std::chrono::steady_clock::now() < next)
				;
		}
	}

	void Mix(benchmark::State& state, Level level, bool warm)
	{
		__builtin_cpu_init();
		if (!level.supported())
		{
			state.SkipWithError("the processor lacks this level");
			return;
		}
		setUp(level.level);
		for (auto _ : state)
		{
			// Cold: the block each voice arrives at next is decoded again.
			if (!warm)
				for (const SPU2Core& c : SPU2::cores)
					for (const SPU2Voice& v : c.voices)
						SPU2::blockCache[((v.nextAddress >> 3) + 1) & 0x1FFFF].valid = 0;
			SPU2::mixFunction();
			// Keep the ring from filling: nobody plays it here.
			qvspu2SkipFrames(1024);
		}
	}

	int registerAll()
	{
		benchmark::RegisterBenchmark("SPU2Mix/baseline", Baseline);
		for (const Level& l : kLevels)
		{
			benchmark::RegisterBenchmark((std::string("SPU2Mix/") + l.name + "_warm").c_str(), Mix, l, true);
			benchmark::RegisterBenchmark((std::string("SPU2Mix/") + l.name + "_cold").c_str(), Mix, l, false);
		}
		return 0;
	}
	const int registered = registerAll();
} // namespace

BENCHMARK_MAIN();
