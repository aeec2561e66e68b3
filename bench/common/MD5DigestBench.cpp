// MD5 over 64 MiB against a memcpy of the same buffer.
#include "common/MD5Digest.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
	// 67108864 bytes, which fits the uint32_t length that Update is given.
	constexpr size_t kSize = 64u << 20;

	std::vector<unsigned char>& Source()
	{
		// Filled once on first use, before either timed loop starts.
		static std::vector<unsigned char> buf = [] {
			std::vector<unsigned char> b(kSize);
			// Each byte is bits 13 to 20 of the product: i = 0 gives 0, and i = 1 gives 2654435761
			// >> 13 = 324027, whose low byte is 187.
			for (size_t i = 0; i < b.size(); i++)
				b[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
			return b;
		}();
		return buf;
	}

	void Digest(benchmark::State& state)
	{
		const auto& src = Source();
		for (auto _ : state)
		{
			// A new object for each pass, because Final ends a digest.
			MD5Digest md5;
			md5.Update(src.data(), static_cast<uint32_t>(src.size()));
			unsigned char out[16];
			md5.Final(out);
			benchmark::DoNotOptimize(out);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
	}

	void Baseline(benchmark::State& state)
	{
		const auto& src = Source();
		// The vector zeroes its memory here, so the first touch of its pages is not timed.
		std::vector<unsigned char> dst(kSize);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), src.data(), src.size());
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
	}
} // namespace

BENCHMARK(Digest)->Name("Md5/digest")->Unit(benchmark::kMillisecond);
BENCHMARK(Baseline)->Name("Md5/baseline")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
