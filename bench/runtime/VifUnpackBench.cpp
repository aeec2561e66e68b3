// UNPACK paths against memcpy of the same bytes: the unmasked and masked
// fast paths and the general path, for four common formats; the unmasked path
// also against a memcpy of the quadwords it writes.
#include "runtime/KW2Memory.h"
#include "runtime/vif/VifUnpack.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

namespace
{
	struct Setup
	{
		// 0x4000 bytes are 1024 quadwords. The 256 vectors written from quadword 0 fill the first
		// 4096 bytes, so no write wraps.
		std::vector<uint8_t> vu = std::vector<uint8_t>(0x4000);
		VifRegisters regs{};
		std::vector<uint8_t> data;
		uint32_t code = 0;
		uint32_t size = 0;
	};

	Setup setup(uint32_t format, bool masked)
	{
		Setup s;
		// Both cycle lengths are 1, so vectors go to consecutive quadwords, with none skipped or
		// filled in.
		s.regs[VIF_CYCLE] = 0x0101;
		// From the low end, each 0xE4 byte holds the two-bit selectors 0, 1, 2 and 3, so every
		// masked vector uses all four kinds. The mask has an effect only when the code carries the
		// 0x10 bit.
		s.regs[VIF_MASK] = 0xE4E4E4E4u;
		// For V4_32 the top byte is 0x60 | 0xC = 0x6C unmasked and 0x7C masked.
		s.code = (0x60u | (masked ? 0x10u : 0) | format) << 24; // NUM 0 = 256 vectors at quadword 0
		// The size depends on both the code and the cycle register, so both must be set by now.
		// V4_32 takes 256 * 16 = 4096 bytes.
		s.size = vifunpack::dataSize(s.code, s.regs[VIF_CYCLE]);
		s.data.resize(s.size);
		for (size_t i = 0; i < s.data.size(); i++)
			s.data[i] = static_cast<uint8_t>(i * 7);
		return s;
	}

	void run(benchmark::State& state, uint32_t format, bool masked, bool fast)
	{
		Setup s = setup(format, masked);
		for (auto _ : state)
		{
			vif1Unpack(s.vu.data(), 0x4000, s.regs.data(), s.code, s.data.data(), s.size, fast);
			benchmark::ClobberMemory();
		}
		// The rate counts packed input bytes, not the quadwords written.
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
	}

	void baseline(benchmark::State& state, uint32_t format)
	{
		Setup s = setup(format, false);
		for (auto _ : state)
		{
			std::memcpy(s.vu.data(), s.data.data(), s.size);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
	}

	// A memcpy of the bytes the UNPACK writes: 256 quadwords.
	void outputBaseline(benchmark::State& state, uint32_t format)
	{
		Setup s = setup(format, false);
		std::vector<uint8_t> src(256 * 16, 0x5A);
		for (auto _ : state)
		{
			std::memcpy(s.vu.data(), src.data(), src.size());
			benchmark::ClobberMemory();
		}
		// This counts the packed input size, although 4096 bytes are copied, so the rate is in the
		// same unit as the one from run().
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
	}

	struct Format
	{
		const char* name;
		uint32_t index;
	};
	constexpr Format kFormats[] = {{"V4_32", 0xC}, {"V3_16", 0x9}, {"V4_8", 0xE}, {"V4_5", 0xF}};

	// The initialiser registers everything before main starts. The lambdas outlive this loop, so
	// they capture the index by value.
	const bool g_registered = [] {
		for (const Format& f : kFormats)
		{
			const std::string group = std::string("Unpack") + f.name;
			const uint32_t i = f.index;
			benchmark::RegisterBenchmark((group + "/baseline").c_str(), [i](benchmark::State& s) { baseline(s, i); });
			benchmark::RegisterBenchmark((group + "/unmasked").c_str(), [i](benchmark::State& s) { run(s, i, false, true); });
			benchmark::RegisterBenchmark((group + "/masked").c_str(), [i](benchmark::State& s) { run(s, i, true, true); });
			benchmark::RegisterBenchmark((group + "/general").c_str(), [i](benchmark::State& s) { run(s, i, false, false); });
			const std::string out = group + "Output";
			benchmark::RegisterBenchmark((out + "/baseline").c_str(), [i](benchmark::State& s) { outputBaseline(s, i); });
			benchmark::RegisterBenchmark((out + "/unmasked").c_str(), [i](benchmark::State& s) { run(s, i, false, true); });
		}
		return true;
	}();
} // namespace

BENCHMARK_MAIN();
