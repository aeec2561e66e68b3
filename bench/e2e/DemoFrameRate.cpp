// Frames per second of the demonstration, booted from its disc through the
// shell, against the console's 60: the baseline is the console's frame time.
// A row's frames are counted in the GS thread's present log over the wall
// time that a longer run takes over a shorter one, so that the boot and the
// shutdown cancel out. Every vblank is handed to the present, new packets or
// not (QV_GS_PRESENT_ALL). The window rows present to a real surface and
// count the frames that reached it: a present that finds the GS thread
// frames behind is skipped and is not counted. Headless, nothing is shown:
// the Drawn rows count the frames the GS thread drew. The CPU back end has
// no GS thread: its rows run it in a window on SDL's dummy driver and count
// the frames that window showed, each guest vblank with vsync off (as by
// default). The guest's vblank runs at the shell's highest rate, 480 Hz
// (8 x 60), which bounds every row.
//
// Beside it each row gives "counted_frames" and "demo_frames" (the
// longer run's extra frames), "own_cpu_ms" (the CPU time per demonstration
// frame of the program's own threads, the driver's left out) and
// "busiest_thread_ms" (that of the busiest single thread, the stage that
// bounds the rate once nothing else holds it). An untimed run first warms
// the driver's shader cache, so that device and renderer start-up cost the
// same in both timed runs and the renderer switch of the software row stays
// out of the difference.
//
// The Scene rows run the demonstration's second scene, a game's load, for
// 600 frames against a shorter run; its software rows take the renderer
// with no worker threads and with four. The Window rows run the program in
// its own window (borderless at the desktop's size, as by default) on an X
// server of each size, with Vulkan on lavapipe and the program's own
// settings, presents dropped while the GS thread is behind (the game waits
// only once frames of work queue up), as a user's run does. The 1080-line
// screen's row is read against the least a program can do there: a
// console-sized picture blitted to the swap chain and presented
// (blit_present), on the same X server and device in the same run.

#include "e2e/DemoRun.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace
{
	using demobench::makeDisc;
	using demobench::runDemo;
	namespace fs = std::filesystem;

	struct Runs
	{
		uint32_t shorter, longer;
		bool scene;
		uint32_t measured() const { return longer - shorter; }
	};
	constexpr Runs kDemo = {60, 300, false};
	// The drawn rows run near the 480 Hz ceiling, where 240 frames are half a
	// second, no longer than the start-up's swing: they measure 1200, as the
	// window rows do.
	constexpr Runs kDrawn = {60, 1260, false};
	constexpr Runs kScene = {60, 600, true};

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

	// The hardware renderer on lavapipe, without the validation layer; the
	// headless rows at the console's resolution.
	constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
	const std::string kLavapipeDriver = std::string("VK_ICD_FILENAMES=") + kLavapipeIcd + " VK_DRIVER_FILES=" + kLavapipeIcd;
	const std::string kLavapipe = "QV_UPSCALE=1 " + kLavapipeDriver;
	const std::string& kWindowSettings = kLavapipeDriver;
	const std::string kEveryFrame = " QV_GS_PRESENT_ALL=1";

	// The software renderer takes over from the hardware one a few frames
	// in, in the short run as in the long one, so the switch cancels out.
	enum class Count
	{
		presented, // frames that reached a screen
		drawn,	   // frames the GS thread drew
	};

	void demoFrames(benchmark::State& state, Runs runs, const std::string& environment, const char* arguments,
		int windowWidth, int windowHeight, Count count = Count::presented)
	{
		const uint32_t measuredFrames = runs.measured();
		if (environment.find(kLavapipeIcd) != std::string::npos && !fs::exists(kLavapipeIcd))
		{
			state.SkipWithError("lavapipe (mesa-vulkan-drivers) is needed");
			return;
		}
		std::unique_ptr<demobench::XServer> x;
		if (windowWidth > 0)
		{
			x = std::make_unique<demobench::XServer>(windowWidth, windowHeight);
			if (x->display().empty())
			{
				state.SkipWithError("Xvfb (xvfb) did not start");
				return;
			}
		}
		const std::string display = x ? x->display() : "";
		const bool cpuWindow = environment.find("QV_GS=cpu") != std::string::npos;
		const std::string env = environment + kEveryFrame;
		testsupport::TempDir dir;
		const fs::path shortIso = makeDisc(dir, runs.shorter, runs.scene), longIso = makeDisc(dir, runs.longer, runs.scene);
		if (runDemo(dir, shortIso, env, arguments, {}, display, cpuWindow).seconds < 0)
		{
			state.SkipWithError("the demonstration failed (no run, or a nonzero exit)");
			return;
		}
		double own = 0, busiest = 0, wallSum = 0;
		int64_t counted = 0;
		for (auto _ : state)
		{
			const demobench::RunStats shortRun = runDemo(dir, shortIso, env, arguments, {}, display, cpuWindow);
			const demobench::RunStats longRun = runDemo(dir, longIso, env, arguments, {}, display, cpuWindow);
			if (shortRun.seconds < 0 || longRun.seconds < 0)
			{
				state.SkipWithError("the demonstration failed (no run, or a nonzero exit)");
				return;
			}
			const double wall = longRun.seconds - shortRun.seconds;
			if (wall <= 0)
			{
				state.SkipWithError("the measurement failed: the longer run took no longer than the shorter, the "
									"measured frames lost in the start-up's swing");
				return;
			}
			const int64_t shortCount = count == Count::drawn ? shortRun.drawn : shortRun.presented;
			const int64_t longCount = count == Count::drawn ? longRun.drawn : longRun.presented;
			if (shortCount < 0 || longCount < 0)
			{
				state.SkipWithError("the measurement failed: a run wrote no present log");
				return;
			}
			state.SetIterationTime(wall);
			wallSum += wall;
			own += demobench::ownThreadSeconds(longRun) - demobench::ownThreadSeconds(shortRun);
			counted += longCount - shortCount;
			busiest += demobench::busiestThreadDifference(shortRun, longRun);
		}
		const double frames = static_cast<double>(state.iterations()) * measuredFrames;
		state.SetItemsProcessed(std::max<int64_t>(counted, 0));
		state.counters["counted_frames"] = static_cast<double>(counted);
		state.counters["counted_per_second"] = wallSum > 0 ? static_cast<double>(counted) / wallSum : 0;
		state.counters["demo_frames"] = frames;
		state.counters["own_cpu_ms"] = 1000.0 * own / frames;
		state.counters["busiest_thread_ms"] = 1000.0 * busiest / frames;
	}

	// The CPU back end's window on SDL's dummy driver: frames it showed.
	void cpuWindow(benchmark::State& state, Runs runs, const std::string& environment, const char* arguments)
	{
		demoFrames(state, runs, environment, arguments, 0, 0);
	}

	void headless(benchmark::State& state, Runs runs, const std::string& environment, const char* arguments)
	{
		demoFrames(state, runs, environment, arguments, 0, 0, Count::drawn);
	}

	// blit_present on an X server of the given size: the frames it presented
	// over the time they took, its start-up left out.
	void blitFrames(benchmark::State& state, int width, int height)
	{
		constexpr uint32_t kFrames = 600;
		if (!fs::exists(kLavapipeIcd))
		{
			state.SkipWithError("lavapipe (mesa-vulkan-drivers) is needed");
			return;
		}
		demobench::XServer x(width, height);
		if (x.display().empty())
		{
			state.SkipWithError("Xvfb (xvfb) did not start");
			return;
		}
		const std::string command = "exec env SDL_VIDEODRIVER=x11 DISPLAY=" + x.display() + " " + kLavapipeDriver + " " +
									testsupport::shellQuote(BLIT_PRESENT) + " " + std::to_string(kFrames) + " 2>/dev/null";
		for (auto _ : state)
		{
			const testsupport::RunResult r = testsupport::run(command);
			const double seconds = r.exitCode == 0 ? std::atof(r.output.c_str()) : 0;
			if (seconds <= 0)
			{
				state.SkipWithError("blit_present failed");
				return;
			}
			state.SetIterationTime(seconds);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
		state.counters["counted_per_second"] = benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate);
	}

	void windowed(benchmark::State& state, int width, int height)
	{
		demoFrames(state, kDrawn, kWindowSettings, "", width, height);
	}
} // namespace

BENCHMARK_CAPTURE(consoleFrames, demo, kDemo)->Name("Demo/baseline")->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(cpuWindow, cpu_backend, kDemo, "QV_GS=cpu", "")->Name("Demo/cpu_backend")->UseManualTime()->Iterations(2);

BENCHMARK_CAPTURE(consoleFrames, drawn, kDrawn)->Name("DemoDrawn/baseline")->UseRealTime()->Iterations(1);
// The rows whose goals lie nearest what they measure run three times, read as
// the median: one run swings with what else the machine does.
BENCHMARK_CAPTURE(headless, vulkan_hardware, kDrawn, kLavapipe, "")
	->Name("DemoDrawn/vulkan_hardware")
	->UseManualTime()
	->Iterations(1)
	->Repetitions(3);
BENCHMARK_CAPTURE(headless, software_renderer, kDrawn, kLavapipe, " --software-gs")
	->Name("DemoDrawn/software_renderer")
	->UseManualTime()
	->Iterations(1)
	->Repetitions(3);

BENCHMARK_CAPTURE(consoleFrames, scene, kScene)->Name("Scene/baseline")->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(cpuWindow, cpu_backend, kScene, "QV_GS=cpu", "")
	->Name("Scene/cpu_backend")
	->UseManualTime()
	->Iterations(1)
	->Repetitions(3);
BENCHMARK_CAPTURE(consoleFrames, scene, kScene)->Name("SceneDrawn/baseline")->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(headless, software_renderer_0_workers, kScene, kLavapipe + " QV_SW_WORKERS=0", " --software-gs")
	->Name("SceneDrawn/software_renderer_0_workers")
	->UseManualTime()
	->Iterations(1);
BENCHMARK_CAPTURE(headless, software_renderer_4_workers, kScene, kLavapipe + " QV_SW_WORKERS=4", " --software-gs")
	->Name("SceneDrawn/software_renderer_4_workers")
	->UseManualTime()
	->Iterations(1);
BENCHMARK_CAPTURE(headless, vulkan_hardware, kScene, kLavapipe, "")->Name("SceneDrawn/vulkan_hardware")->UseManualTime()->Iterations(1);

BENCHMARK_CAPTURE(consoleFrames, window, kDemo)->Name("Window/baseline")->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(windowed, 640x480, 640, 480)->Name("Window/640x480")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(windowed, 1280x960, 1280, 960)->Name("Window/1280x960")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(windowed, 2560x1440, 2560, 1440)->Name("Window/2560x1440")->UseManualTime()->Iterations(1);

BENCHMARK_CAPTURE(blitFrames, 1920x1080, 1920, 1080)->Name("Window1080/baseline")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(windowed, 1920x1080, 1920, 1080)->Name("Window1080/demo")->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
