// What the developer tools cost while they are on: one timeline record
// against the clock read it contains, and a CPU-bound loop while the
// profiler samples every thread against the same loop alone.

#include "runtime/kernel/QvTimeline.h"
#include "src/diag/QvDiagnostics.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <thread>

namespace
{
	void TimelineRecord_baseline(benchmark::State& state)
	{
		timespec ts{};
		for (auto _ : state)
		{
			::clock_gettime(CLOCK_MONOTONIC, &ts);
			benchmark::DoNotOptimize(ts);
		}
	}

	void TimelineRecord_record(benchmark::State& state)
	{
		// The library may call this function several times while it looks for an iteration count.
		// The static arms the timeline on the first call only, outside the timed loop.
		static const bool armed = [] {
			const auto path = std::filesystem::temp_directory_path() / "brontal-bench-timeline.csv";
			return qvTimelineArmForTesting(path.string(), 0.0, 1e6, 1 << 22);
		}();
		benchmark::DoNotOptimize(armed);
		uint32_t i = 0;
		for (auto _ : state)
			qvTimelineRecord(0, ++i, 0, 0);
	}

	// Kept as a real call, so both loops run the same compiled body. Each step needs the previous
	// x, which stops the steps from being run side by side.
	__attribute__((noinline)) uint64_t work(uint64_t n)
	{
		uint64_t x = 0x9E3779B97F4A7C15ull;
		for (uint64_t i = 0; i < n; ++i)
			x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull + i;
		return x;
	}

	// Volatile forces a fresh read on every iteration, so the compiler can neither compute work()
	// ahead of time nor move it out of the loop.
	volatile uint64_t g_steps = 1 << 16;

	void ProfiledLoop_baseline(benchmark::State& state)
	{
		for (auto _ : state)
			benchmark::DoNotOptimize(work(g_steps));
	}

	void ProfiledLoop_sampled(benchmark::State& state)
	{
		static const bool started = [] {
			const auto path = std::filesystem::temp_directory_path() / "brontal-bench-profile.txt";
			qvStartProfiler(0.0, 30.0, path.string());
			// Gives the profiler time to get going before the timed loop begins.
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			return true;
		}();
		benchmark::DoNotOptimize(started);
		for (auto _ : state)
			benchmark::DoNotOptimize(work(g_steps));
	}
} // namespace

BENCHMARK(TimelineRecord_baseline)->Name("TimelineRecord/baseline");
BENCHMARK(TimelineRecord_record)->Name("TimelineRecord/record");
// Nothing here stops the profiler once started, so the plain loop is registered first and, in the
// default order, measured before sampling begins.
BENCHMARK(ProfiledLoop_baseline)->Name("ProfiledLoop/baseline");
BENCHMARK(ProfiledLoop_sampled)->Name("ProfiledLoop/sampled");
BENCHMARK_MAIN();
