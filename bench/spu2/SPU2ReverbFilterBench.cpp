// The reverb's down and up filters per vector-ISA level, against a scalar loop
// computing the same 39-tap sums.
#include "spu2/SPU2.h"

#include "common/VectorIsa.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace
{
	// Fixed-point weights with 15 fraction bits: the centre 16384, at index 19, is one half. The
	// table is symmetric around it, and the 40th entry is a zero that pads the 39 taps.
	constexpr int16_t kDown[40] = {-1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246,
		16384, 10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1, 0};

	SPU2Core& core()
	{
		// Built once and shared by the benchmarks here, so reverbPosition carries over from one to
		// the next.
		static SPU2Core c = [] {
			SPU2Core k{};
			// Both channels and both buffers get the same samples, between -10000 and 9999: i = 0
			// gives -10000 and i = 1 gives -2081.
			for (int ch = 0; ch < 2; ++ch)
				for (int i = 0; i < 128; ++i)
					k.reverbInput[ch][i] = k.reverbOutput[ch][i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
			return k;
		}();
		return c;
	}

	int32_t scalarFilter(const int16_t* row, uint32_t position)
	{
		// The window start wraps at 64 but the reads after it do not. Position 40 starts at (40 +
		// 25) & 63 = 1, and the latest start, 63, reads up to index 102, within the 128 filled
		// entries.
		const int16_t* x = row + ((position + 25) & 63);
		int32_t sum = 0;
		// Each product is rounded before it is added, so rounding once at the end could give
		// another sum. A sample of 10000 at the centre adds 5000.
		for (int k = 0; k < 40; ++k)
			sum += (x[k] * kDown[k] + 0x4000) >> 15;
		return std::clamp(sum, -32768, 32767);
	}

	void Baseline(benchmark::State& state)
	{
		SPU2Core& c = core();
		uint32_t p = 0;
		for (auto _ : state)
		{
			benchmark::DoNotOptimize(scalarFilter(c.reverbInput[0], p));
			p = (p + 1) & 63;
		}
	}

	struct Level
	{
		const char* name;
		bool (*supported)();
		SPU2DownsampleFunction down;
		SPU2UpsampleFunction up;
	};
	bool always() { return true; }
	bool hasAvx() { return DetectVectorIsaLevel() >= 1; }
	bool hasAvx2() { return DetectVectorIsaLevel() >= 2; }
	// Defined ahead of the registration below, which walks this table during static
	// initialisation.
	const Level kLevels[] = {
		{"sse4", &always, &isa_sse4::SPU2ReverbDownsample, &isa_sse4::SPU2ReverbUpsample},
		{"avx", &hasAvx, &isa_avx::SPU2ReverbDownsample, &isa_avx::SPU2ReverbUpsample},
		{"avx2", &hasAvx2, &isa_avx2::SPU2ReverbDownsample, &isa_avx2::SPU2ReverbUpsample},
	};

	void Down(benchmark::State& state, const Level* l)
	{
		__builtin_cpu_init();
		// This check must come before the call through the pointer, because a processor without
		// the level would fault on its instructions.
		if (!l->supported())
		{
			state.SkipWithError("the processor lacks this level");
			return;
		}
		SPU2Core& c = core();
		for (auto _ : state)
		{
			benchmark::DoNotOptimize(l->down(c, 0));
			// Steps through all 64 positions as the scalar loop does, so the cost covers every
			// alignment of the window.
			c.reverbPosition = (c.reverbPosition + 1) & 63;
		}
	}

	// Both channels: compared with two scalar sums.
	void Up(benchmark::State& state, const Level* l)
	{
		__builtin_cpu_init();
		if (!l->supported())
		{
			state.SkipWithError("the processor lacks this level");
			return;
		}
		SPU2Core& c = core();
		for (auto _ : state)
		{
			SPU2StereoPair out;
			l->up(out, c);
			benchmark::DoNotOptimize(out);
			c.reverbPosition = (c.reverbPosition + 1) & 63;
		}
	}

	int registerAll()
	{
		benchmark::RegisterBenchmark("ReverbDown/baseline", Baseline);
		benchmark::RegisterBenchmark("ReverbUp/baseline", [](benchmark::State& state) {
			SPU2Core& c = core();
			uint32_t p = 0;
			for (auto _ : state)
			{
				benchmark::DoNotOptimize(scalarFilter(c.reverbOutput[0], p));
				benchmark::DoNotOptimize(scalarFilter(c.reverbOutput[1], p));
				p = (p + 1) & 63;
			}
		});
		for (const Level& l : kLevels)
		{
			// The pointer stays valid when the benchmark runs later because l refers to an element
			// of the static table. A loop over copies would leave it dangling.
			benchmark::RegisterBenchmark((std::string("ReverbDown/") + l.name).c_str(), Down, &l);
			benchmark::RegisterBenchmark((std::string("ReverbUp/") + l.name).c_str(), Up, &l);
		}
		return 0;
	}
	const int registered = registerAll();
} // namespace

BENCHMARK_MAIN();
