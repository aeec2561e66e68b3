// Register accesses through the hardware window against a flat array, and
// DMA chain collection against memcpy of the same bytes.
#include "runtime/KW2Memory.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
	// The instance is shared by both subject rows and is never deleted, so no destructor runs at
	// exit.
	KW2Memory& memory()
	{
		static KW2Memory* m = [] {
			auto* mem = new KW2Memory;
			mem->initialize(0x2000000);
			// The empty sink discards the packets it is given, which keeps their processing out of
			// the chain's time.
			mem->gifPacketSink = [](const uint8_t*, uint32_t) {};
			return mem;
		}();
		return *m;
	}

	constexpr uint32_t kRegs[] = {0x10003010, 0x10003000, 0x1000F010, 0x10003C80, 0x1000E030, 0x10000020};

	void Registers_subject(benchmark::State& state)
	{
		KW2Memory& m = memory();
		uint32_t v = 0;
		for (auto _ : state)
		{
			for (uint32_t a : kRegs)
			{
				m.writeIoRegister(a, v);
				// Each value read feeds the next write, so the accesses depend on one another.
				v += m.readIoRegister(a);
			}
			benchmark::DoNotOptimize(v);
		}
	}
	BENCHMARK(Registers_subject)->Name("Registers/subject");

	void Registers_baseline(benchmark::State& state)
	{
		static uint32_t flat[0x4000];
		uint32_t v = 0;
		for (auto _ : state)
		{
			for (uint32_t a : kRegs)
			{
				flat[(a >> 4) & 0x3FFF] = v;
				// The barrier forces a real store and a real load; otherwise the compiler could
				// add v directly. The index drops the low four address bits, so 0x10003010 uses
				// slot 0x301.
				benchmark::ClobberMemory();
				v += flat[(a >> 4) & 0x3FFF];
			}
			benchmark::DoNotOptimize(v);
		}
	}
	BENCHMARK(Registers_baseline)->Name("Registers/baseline");

	// 64 ref tags of 64 quadwords each: 64 KiB collected per kick.
	constexpr uint32_t kTags = 64;
	constexpr uint32_t kQwPerTag = 64;
	constexpr uint64_t kChainBytes = uint64_t(kTags) * kQwPerTag * 16;

	void DmaChain_subject(benchmark::State& state)
	{
		KW2Memory& m = memory();
		for (uint32_t i = 0; i < kTags; i++)
		{
			// The data address sits in the upper half, the tag id at bit 28 and the quadword count
			// at the bottom. For i = 1 this is 0x0010040030000040. The last tag has id 0 instead
			// of 3, which ends the chain after its data.
			const uint64_t tag = (static_cast<uint64_t>(0x100000 + i * kQwPerTag * 16) << 32) | ((i + 1 == kTags ? 0u : 3u) << 28) | kQwPerTag;
			std::memcpy(m.rdram() + 0x10000 + i * 16, &tag, 8);
		}
		for (auto _ : state)
		{
			// The tag address is set again before every kick, since the start write below must
			// find it at the first tag.
			m.writeIoRegister(0x1000A030, 0x10000);
			m.writeIoRegister(0x1000A000, 0x104);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChainBytes));
	}
	BENCHMARK(DmaChain_subject)->Name("DmaChain/subject");

	void DmaChain_baseline(benchmark::State& state)
	{
		// Buffers made once, as the chain's pooled buffer is: only the copy is timed.
		std::vector<uint8_t> src(kChainBytes, 1);
		std::vector<uint8_t> dst(kChainBytes);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), src.data(), kChainBytes);
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChainBytes));
	}
	BENCHMARK(DmaChain_baseline)->Name("DmaChain/baseline");
} // namespace

BENCHMARK_MAIN();
