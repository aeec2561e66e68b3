// A VIF1 chain kicked and synchronised through the worker, against the same
// chain run synchronously on the calling thread.
#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/vif/Vif1Worker.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
	void noStart(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}
	void noResume(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}

	std::unique_ptr<KW2Runtime> makeRuntime(bool threaded)
	{
		envsw::set("KW2X_VIF1_THREAD", threaded ? "1" : "0");
		Vu1Backend backend;
		backend.start = noStart;
		backend.resume = noResume;
		setVu1Backend(backend);
		auto rt = std::make_unique<KW2Runtime>();
		rt->memory.initialize(0x2000000);
		rt->syncCoreSubsystems();
		// One end tag with 64 quadwords of V4-32 UNPACKs and an MSCAL.
		uint8_t* ram = rt->memory.rdram();
		const uint32_t tag[4] = {7u << 28 | 66, 0, 0, 0};
		std::memcpy(ram + 0x10000, tag, 16);
		uint32_t words[66 * 4] = {};
		words[0] = 0x01000101;
		words[1] = 0x6C400000; // UNPACK V4-32, 64 vectors
		words[66 * 4 - 1] = 0x14000000;
		std::memcpy(ram + 0x10010, words, sizeof(words));
		return rt;
	}

	void kickAndSync(KW2Runtime& rt)
	{
		rt.memory.write32(0x10009030, 0x10000);
		rt.memory.write32(0x10009000, 0x105);
		vif1WorkerSync(kSyncSync);
	}

	void run(benchmark::State& state, bool threaded)
	{
		std::unique_ptr<KW2Runtime> rt = makeRuntime(threaded);
		for (auto _ : state)
			kickAndSync(*rt);
		stopVif1Worker();
		rt.reset();
		setVu1Backend(Vu1Backend{});
	}

	void Vif1Job_baseline(benchmark::State& state) { run(state, false); }
	BENCHMARK(Vif1Job_baseline)->Name("Vif1Job/baseline");
	void Vif1Job_roundtrip(benchmark::State& state) { run(state, true); }
	BENCHMARK(Vif1Job_roundtrip)->Name("Vif1Job/roundtrip");

	// A sync with nothing queued, against the same idle sync while synchronous.
	void Vif1Sync_baseline(benchmark::State& state)
	{
		std::unique_ptr<KW2Runtime> rt = makeRuntime(false);
		for (auto _ : state)
			vif1WorkerSync(kSyncSync);
		rt.reset();
		setVu1Backend(Vu1Backend{});
	}
	BENCHMARK(Vif1Sync_baseline)->Name("Vif1Sync/baseline");
	void Vif1Sync_threaded(benchmark::State& state)
	{
		std::unique_ptr<KW2Runtime> rt = makeRuntime(true);
		kickAndSync(*rt);
		for (auto _ : state)
			vif1WorkerSync(kSyncSync);
		stopVif1Worker();
		rt.reset();
		setVu1Backend(Vu1Backend{});
	}
	BENCHMARK(Vif1Sync_threaded)->Name("Vif1Sync/threaded");
} // namespace

BENCHMARK_MAIN();
