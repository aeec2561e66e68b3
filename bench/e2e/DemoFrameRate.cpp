// Frames per second of the demonstration, booted from its disc through the
// shell, against the console's 60: the baseline is the console's frame time,
// and the demonstration's frame time comes from two runs of different
// lengths, so that the boot and the shutdown cancel out. One benchmark per
// renderer.
//
// The guest's vblank is paced to wall time at no more than 480 Hz, which the
// faster renderers reach: the wall time would measure the pacing. A frame's
// time is therefore the CPU time the busiest thread spends on it, the stage
// that bounds the rate once nothing holds it; the wall-clock rate is kept as
// a counter. An untimed run first warms the driver's shader cache, so that
// device and renderer start-up cost the same in both timed runs and the
// renderer switch of the software row stays out of the difference.
//
// The Scene rows run the demonstration's second scene, a game's load, for
// 600 frames against a shorter run; its software rows take the renderer
// with no worker threads and with four.

#include "e2e/DemoRun.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace
{
	using demobench::makeDisc;
	using demobench::runDemo;
	namespace fs = std::filesystem;

	constexpr uint32_t kShortRun = 60;
	constexpr uint32_t kLongRun = 300;

	constexpr uint32_t kSceneShortRun = 60;
	constexpr uint32_t kSceneLongRun = 600;

	struct Runs
	{
		uint32_t shorter, longer;
		bool scene;
		uint32_t measured() const { return longer - shorter; }
	};
	constexpr Runs kDemo = {kShortRun, kLongRun, false};
	constexpr Runs kScene = {kSceneShortRun, kSceneLongRun, true};

	// The console shows a frame each sixtieth of a second.
	void consoleFrames(benchmark::State& state, Runs runs)
	{
		for (auto _ : state)
		{
			const auto start = std::chrono::steady_clock::now();
			for (uint32_t f = 0; f < runs.measured(); ++f)
				std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (f + 1));
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * runs.measured());
	}

	// The hardware renderer on lavapipe, without the validation layer.
	constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
	const std::string kLavapipe = std::string("QV_UPSCALE=1 VK_ICD_FILENAMES=") + kLavapipeIcd + " VK_DRIVER_FILES=" + kLavapipeIcd;

	// The software renderer takes over from the hardware one a few frames
	// in, in the short run as in the long one, so the switch cancels out.
	void demoFrames(benchmark::State& state, Runs runs, const std::string& environment, const char* arguments)
	{
		const uint32_t measuredFrames = runs.measured();
		if (environment.find(kLavapipeIcd) != std::string::npos && !fs::exists(kLavapipeIcd))
		{
			state.SkipWithError("lavapipe (mesa-vulkan-drivers) is needed");
			return;
		}
		testsupport::TempDir dir;
		const fs::path shortIso = makeDisc(dir, runs.shorter, runs.scene), longIso = makeDisc(dir, runs.longer, runs.scene);
		if (runDemo(dir, shortIso, environment, arguments).seconds < 0)
		{
			state.SkipWithError("the demonstration did not run");
			return;
		}
		double wall = 0;
		for (auto _ : state)
		{
			const demobench::RunStats shortRun = runDemo(dir, shortIso, environment, arguments);
			const demobench::RunStats longRun = runDemo(dir, longIso, environment, arguments);
			const double busy = demobench::busiestThreadDifference(shortRun, longRun);
			if (shortRun.seconds < 0 || longRun.seconds < 0 || busy <= 0)
			{
				state.SkipWithError("the demonstration did not run");
				return;
			}
			state.SetIterationTime(busy);
			wall += longRun.seconds - shortRun.seconds;
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * measuredFrames);
		if (wall > 0)
			state.counters["paced_wall_fps"] =
				static_cast<double>(state.iterations()) * static_cast<double>(measuredFrames) / wall;
	}
} // namespace

BENCHMARK_CAPTURE(consoleFrames, demo, kDemo)->Name("Demo/baseline")->UseRealTime();
BENCHMARK_CAPTURE(demoFrames, cpu_backend, kDemo, "QV_GS=cpu", "")->Name("Demo/cpu_backend")->UseManualTime();
BENCHMARK_CAPTURE(demoFrames, vulkan_hardware, kDemo, kLavapipe, "")->Name("Demo/vulkan_hardware")->UseManualTime();
BENCHMARK_CAPTURE(demoFrames, software_renderer, kDemo, kLavapipe, " --software-gs")
	->Name("Demo/software_renderer")
	->UseManualTime();

BENCHMARK_CAPTURE(consoleFrames, scene, kScene)->Name("Scene/baseline")->UseRealTime();
BENCHMARK_CAPTURE(demoFrames, cpu_backend, kScene, "QV_GS=cpu", "")->Name("Scene/cpu_backend")->UseManualTime();
BENCHMARK_CAPTURE(demoFrames, software_renderer_0_workers, kScene, kLavapipe + " QV_SW_WORKERS=0", " --software-gs")
	->Name("Scene/software_renderer_0_workers")
	->UseManualTime();
BENCHMARK_CAPTURE(demoFrames, software_renderer_4_workers, kScene, kLavapipe + " QV_SW_WORKERS=4", " --software-gs")
	->Name("Scene/software_renderer_4_workers")
	->UseManualTime();
BENCHMARK_CAPTURE(demoFrames, vulkan_hardware, kScene, kLavapipe, "")->Name("Scene/vulkan_hardware")->UseManualTime();

BENCHMARK_MAIN();
