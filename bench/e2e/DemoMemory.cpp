// The program's resident memory over a long run of the demonstration in a
// 640x480 window with the Vulkan renderer on lavapipe: read once the GS
// command ring (32 MiB) and the device's stream buffers (128 MiB) have
// wrapped, and again 20,000 presented frames later. Its figure is the
// growth between the two, in MB ("growth_mb"); the baseline is the same
// reading of a run of the CPU back end, which has neither ring. The command
// ring has wrapped once the GS thread has read 32 MiB of it (the present
// log says how far it has read), after about 50,000 frames of the
// demonstration's 620 bytes; by then the stream buffers, which start again at
// their start once the GPU has moved an eighth of them on, have each done so. The frames are counted in the present log as the program writes it.

#include "e2e/DemoRun.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{
	namespace fs = std::filesystem;
	using testsupport::shellQuote;

	constexpr uint64_t kCommandRingBytes = 32ull << 20;
	constexpr uint32_t kMeasuredFrames = 20000;
	// The most frames the demonstration draws; at 300 Hz the GS thread is
	// seldom behind, so that most frames after the wrap are presented.
	constexpr uint32_t kDiscFrames = 99999;
	constexpr int kVblankHz = 300;
	constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

	double residentMb(pid_t pid)
	{
		std::ifstream in("/proc/" + std::to_string(pid) + "/status");
		std::string line;
		while (std::getline(in, line))
			if (line.rfind("VmRSS:", 0) == 0)
				return std::atof(line.c_str() + 6) / 1024.0;
		return -1;
	}

	struct Reading
	{
		double atWrap = -1, after = -1;
		bool ok = false;
	};

	// Runs the demonstration until the command ring has wrapped and
	// kMeasuredFrames frames were presented after it (the CPU back end, without
	// the ring: after kMeasuredFrames frames), reading the memory at both points.
	Reading run(const testsupport::TempDir& dir, const fs::path& iso, const std::string& environment, const std::string& display,
		bool ring)
	{
		const fs::path runDir = dir / "run", log = runDir / "presents.csv";
		fs::remove_all(runDir);
		fs::create_directories(runDir);
		const std::string command = "cd " + shellQuote(runDir.string()) + " && exec env SDL_VIDEODRIVER=" +
									(display.empty() ? std::string("dummy") : "x11 DISPLAY=" + display) +
									" SDL_AUDIODRIVER=dummy QV_FPS=" + std::to_string(kVblankHz) + " QV_GS_PRESENT_ALL=1 QV_MC_ROOT=" +
									shellQuote((dir / "cards").string()) + " QVGS_PRESENT_LOG=" + shellQuote(log.string()) + " " +
									environment + " " + shellQuote(DEMO_SHELL) + " --no-launcher --iso " + shellQuote(iso.string()) +
									" >/dev/null 2>&1";
		const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
		pid_t pid = 0;
		Reading r;
		if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
			return r;
		std::ifstream in;
		std::string pending;
		uint64_t presented = 0, presentedAtWrap = 0;
		bool wrapped = false;
		int status = 0;
		// Until it ends: of its own accord when it fails, else when stopped.
		for (;;)
		{
			if (::waitpid(pid, &status, WNOHANG) == pid)
				break;
			if (!in.is_open())
				in.open(log);
			if (in.is_open())
			{
				// Whole lines as the program flushes them; the last column is 1 for a present.
				std::ostringstream chunk;
				chunk << in.rdbuf();
				in.clear();
				pending += chunk.str();
				size_t start = 0, end;
				while ((end = pending.find('\n', start)) != std::string::npos)
				{
					// ...,ring_bytes,presented
					const std::string line = pending.substr(start, end - start);
					const size_t last = line.rfind(','), before = last == std::string::npos ? last : line.rfind(',', last - 1);
					if (last != std::string::npos && line.compare(last, 2, ",1") == 0)
						presented++;
					// Without the ring, the first reading comes after as many frames as the span measured.
					if (!wrapped && (ring ? before != std::string::npos &&
												std::strtoull(line.c_str() + before + 1, nullptr, 10) >= kCommandRingBytes
										  : presented >= kMeasuredFrames))
					{
						wrapped = true;
						presentedAtWrap = presented;
						r.atWrap = residentMb(pid);
					}
					start = end + 1;
				}
				pending.erase(0, start);
			}
			if (r.after < 0 && r.atWrap > 0 && presented >= presentedAtWrap + kMeasuredFrames)
			{
				r.after = residentMb(pid);
				// Both readings are in: the rest of the disc's frames are not needed.
				::kill(pid, SIGTERM);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		r.ok = r.atWrap > 0 && r.after > 0;
		return r;
	}

	void memoryGrowth(benchmark::State& state, const std::string& environment)
	{
		if (!fs::exists(kLavapipeIcd))
		{
			state.SkipWithError("lavapipe (mesa-vulkan-drivers) is needed");
			return;
		}
		const bool cpu = environment.find("QV_GS=cpu") != std::string::npos;
		std::unique_ptr<demobench::XServer> x;
		if (!cpu)
		{
			x = std::make_unique<demobench::XServer>(640, 480);
			if (x->display().empty())
			{
				state.SkipWithError("Xvfb (xvfb) did not start");
				return;
			}
		}
		testsupport::TempDir dir;
		// The run is stopped once both readings are in.
		const fs::path iso = demobench::makeDisc(dir, kDiscFrames);
		Reading r;
		for (auto _ : state)
		{
			r = run(dir, iso, environment, x ? x->display() : "", !cpu);
			if (!r.ok)
			{
				state.SkipWithError(r.atWrap < 0 ? "the run failed, or ended before the command ring wrapped"
												 : "the run ended before 20,000 frames were presented after the ring wrapped");
				return;
			}
			state.SetIterationTime(std::max(r.after - r.atWrap, 0.0) + 1.0);
		}
		state.counters["growth_mb"] = r.after - r.atWrap;
		state.counters["resident_mb"] = r.atWrap;
	}
} // namespace

// The baseline's time and the row's are 1 s plus their growth in MB, so that
// the ratio the script prints reads the two growths; the goal is on growth_mb.
BENCHMARK_CAPTURE(memoryGrowth, cpu_backend, std::string("QV_GS=cpu"))->Name("DemoMemory/baseline")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(memoryGrowth, vulkan_window,
	std::string("VK_ICD_FILENAMES=") + kLavapipeIcd + " VK_DRIVER_FILES=" + kLavapipeIcd)
	->Name("DemoMemory/vulkan_window")
	->UseManualTime()
	->Iterations(1);

BENCHMARK_MAIN();
