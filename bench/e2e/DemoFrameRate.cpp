// Frames per second of the demonstration, booted from its disc through the
// shell, against the console's 60: the baseline is the console's frame time,
// and the demonstration's frame time comes from two runs of different
// lengths, so that the boot and the shutdown cancel out. The guest's vblank
// runs at the shell's highest rate, so the frame loop is not held to 60 Hz.
// One benchmark per renderer.

#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace
{
	namespace fs = std::filesystem;
	using testsupport::shellQuote;

	constexpr uint32_t kShortRun = 60;
	constexpr uint32_t kLongRun = 300;

	fs::path makeDisc(const testsupport::TempDir& dir, uint32_t frames)
	{
		const fs::path tree = dir / ("disc" + std::to_string(frames));
		testsupport::writeFile(tree / "SYSTEM.CNF", "BOOT2 = cdrom0:\\TQRA_205.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n");
		testsupport::writeFile(tree / "TQRA_205.17", testsupport::readFile(DEMO_ELF));
		testsupport::writeFile(tree / "DEMO.IRX", testsupport::readFile(DEMO_IRX));
		testsupport::writeFile(tree / "TEXTURE.RAW", std::string(64 * 64 * 4, '\x40'));
		std::string count(4, '\0');
		for (int k = 0; k < 4; ++k)
			count[k] = static_cast<char>(frames >> (8 * k));
		testsupport::writeFile(tree / "DEMO.CFG", count);
		const fs::path iso = dir / ("demo" + std::to_string(frames) + ".iso");
		testsupport::run("xorriso -as mkisofs -quiet -o " + shellQuote(iso.string()) + " " + shellQuote(tree.string()) +
						 " >/dev/null 2>&1");
		return iso;
	}

	// Seconds of one whole run, or a negative value when it failed.
	double runSeconds(const testsupport::TempDir& dir, const fs::path& iso, const char* environment)
	{
		const fs::path run = dir / "run";
		fs::remove_all(run);
		fs::create_directories(run);
		const std::string command = "cd " + shellQuote(run.string()) +
									" && env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KW2X_HEADLESS=1"
									" KW2X_HEADLESS_SECONDS=120 QV_FPS=480 QV_MC_ROOT=" +
									shellQuote((dir / "cards").string()) + " " + environment + " " + shellQuote(DEMO_SHELL) +
									" --iso " + shellQuote(iso.string()) + " >/dev/null 2>&1";
		const auto start = std::chrono::steady_clock::now();
		const int status = std::system(command.c_str());
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		return status == 0 ? took.count() : -1.0;
	}

	constexpr uint32_t kMeasuredFrames = kLongRun - kShortRun;

	// The console shows a frame each sixtieth of a second.
	void consoleFrames(benchmark::State& state)
	{
		for (auto _ : state)
		{
			const auto start = std::chrono::steady_clock::now();
			for (uint32_t f = 0; f < kMeasuredFrames; ++f)
				std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (f + 1));
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMeasuredFrames);
	}

	void demoFrames(benchmark::State& state, const char* environment)
	{
		testsupport::TempDir dir;
		const fs::path shortIso = makeDisc(dir, kShortRun), longIso = makeDisc(dir, kLongRun);
		for (auto _ : state)
		{
			const double shortRun = runSeconds(dir, shortIso, environment);
			const double longRun = runSeconds(dir, longIso, environment);
			if (shortRun < 0 || longRun < 0 || longRun <= shortRun)
			{
				state.SkipWithError("the demonstration did not run");
				return;
			}
			state.SetIterationTime(longRun - shortRun);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMeasuredFrames);
	}
} // namespace

BENCHMARK(consoleFrames)->Name("Demo/baseline")->UseRealTime();
BENCHMARK_CAPTURE(demoFrames, cpu_backend, "QV_GS=cpu")->Name("Demo/cpu_backend")->UseManualTime();

BENCHMARK_MAIN();
