// A VIF1 chain kicked and synchronised through the worker, against the same
// chain run synchronously on the calling thread. Each row checks once that
// the chain reached its MSCAL. The runtime's memory cards go to a temporary
// folder, removed at the end.
#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/vif/Vif1Worker.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>

namespace
{
	std::atomic<int> s_starts{0};
	void countStart(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) { s_starts++; }
	void noResume(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}

	std::unique_ptr<KW2Runtime> makeRuntime(bool threaded)
	{
		envsw::set("KW2X_VIF1_THREAD", threaded ? "1" : "0");
		Vu1Backend backend;
		backend.start = countStart;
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

	// One kick ends in one MSCAL.
	bool kickReachesProgram(KW2Runtime& rt)
	{
		const int before = s_starts.load();
		kickAndSync(rt);
		return s_starts.load() == before + 1;
	}

	void run(benchmark::State& state, bool threaded)
	{
		std::unique_ptr<KW2Runtime> rt = makeRuntime(threaded);
		if (!kickReachesProgram(*rt))
			state.SkipWithError("the chain did not reach its MSCAL");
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
		if (!kickReachesProgram(*rt))
			state.SkipWithError("the chain did not reach its MSCAL");
		for (auto _ : state)
			vif1WorkerSync(kSyncSync);
		stopVif1Worker();
		rt.reset();
		setVu1Backend(Vu1Backend{});
	}
	BENCHMARK(Vif1Sync_threaded)->Name("Vif1Sync/threaded");

	// CPU seconds of this process's thread of the given name, 0 if none.
	double threadCpuSeconds(const std::string& name)
	{
		std::error_code ec;
		for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
		{
			std::ifstream comm(task.path() / "comm");
			std::string n;
			std::getline(comm, n);
			unsigned long long ns = 0;
			if (n == name && (std::ifstream(task.path() / "schedstat") >> ns))
				return static_cast<double>(ns) / 1e9;
		}
		return 0;
	}

	// Rounds of one job and an idle stretch: the worker's CPU time as a share
	// of the rounds' wall time. A worker that sleeps while idle takes only its
	// jobs' time.
	void Vif1Idle_threaded(benchmark::State& state)
	{
		std::unique_ptr<KW2Runtime> rt = makeRuntime(true);
		if (!kickReachesProgram(*rt))
			state.SkipWithError("the chain did not reach its MSCAL");
		double cpu = 0, wall = 0;
		for (auto _ : state)
		{
			const double before = threadCpuSeconds("VIF1Worker");
			const auto start = std::chrono::steady_clock::now();
			for (int i = 0; i < 20; i++)
			{
				kickAndSync(*rt);
				std::this_thread::sleep_for(std::chrono::microseconds(500));
			}
			cpu += threadCpuSeconds("VIF1Worker") - before;
			wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		}
		if (wall > 0)
			state.counters["worker_cpu_share"] = cpu / wall;
		stopVif1Worker();
		rt.reset();
		setVu1Backend(Vu1Backend{});
	}
	BENCHMARK(Vif1Idle_threaded)->Name("Vif1Idle/threaded")->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	const fs::path home = fs::current_path(ec);
	char pattern[] = "/tmp/vif1bench-XXXXXX";
	if (!::mkdtemp(pattern))
		return 1;
	const fs::path work = pattern;
	fs::current_path(work, ec);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	fs::current_path(home, ec);
	fs::remove_all(work, ec);
	return 0;
}
