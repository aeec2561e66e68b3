// The share of host time each subsystem takes while the demonstration draws
// its frames, from the profiler's report of one run: every busy sample goes to
// the subsystem its function belongs to. A function the report cannot name
// goes where its callers lead, else to the subsystem that takes most of its
// thread, else (a thread of generated code only, such as the software
// renderer's workers) to the subsystem its thread's name says. Workers
// spinning while they wait for work count as "spin_wait". The shares are counters of the benchmark, each a part of all busy
// samples (so they add up to 1); the benchmark's time is the profiled run's.
//
// The profile is checked against the kernel's account: each reported
// thread's busy share against its CPU time over the same window, read from
// /proc while the run goes on. "busy_gap_max" is the largest difference
// between the two over the reported threads, and "iop_busy_profile" and
// "iop_busy_proc" give both for the IOP thread. The report leaves out a
// thread busy in under 5% of its samples; for the IOP thread that shows as
// "iop_in_report" 0, with its /proc share still given.

#include "e2e/DemoRun.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace
{
	namespace fs = std::filesystem;

	// Long enough that the profile's window ends inside the frame loop even at
	// the pacing's highest rate (480 Hz, see DemoRun.h): a run that ends first
	// leaves no profile.
	constexpr double kWindowStart = 1.5, kWindowSeconds = 2.0;
	constexpr uint32_t kFrames = static_cast<uint32_t>((kWindowStart + kWindowSeconds + 1.5) * 480);
	constexpr uint32_t kSceneFrames = kFrames;
	constexpr const char* kWindow = "1.5,2";
	constexpr const char* kIopThreadName = "kw2x IOP+SPU2";
	constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

	enum Subsystem
	{
		Gs,
		VuVif,
		Ee,
		Iop,
		Sound,
		Ipu,
		Wait,
		Other,
		kSubsystems
	};
	constexpr std::array<const char*, kSubsystems> kCounterNames = {"gs", "vu1_vif1", "ee", "iop", "sound", "ipu", "spin_wait", "other"};

	struct Rule
	{
		std::string_view word;
		Subsystem subsystem;
	};
	// First match wins: the GIF is the GS's way in, so it comes before the
	// EE's memory that hands packets to it.
	constexpr Rule kRules[] = {
		// Workers spinning for work (the software renderer's, mostly) count apart.
		{"SpinWorkSignal", Wait}, {"SpinPause", Wait},
		{"SPU2", Sound}, {"spu2", Sound}, {"Audio", Sound}, {"audio", Sound}, {"Sound", Sound},
		{"Ipu", Ipu}, {"ipu", Ipu}, {"IPU", Ipu}, {"Mpeg", Ipu}, {"mpeg", Ipu}, {"Movie", Ipu},
		{"GSCpu", Gs}, {"GSFront", Gs}, {"GSRender", Gs}, {"GSLocal", Gs}, {"GSState", Gs}, {"Gif", Gs}, {"Qvgs", Gs},
		{"GSRaster", Gs}, {"GSDraw", Gs}, {"GSTexture", Gs}, {"GSVertex", Gs}, {"GSClut", Gs}, {"GSBlock", Gs},
		{"qvgs", Gs},
		{"Vif", VuVif}, {"vif", VuVif}, {"Vu", VuVif}, {"vu", VuVif}, {"VU", VuVif}, {"microVU", VuVif}, {"Mellox", VuVif},
		{"Xgkick", VuVif},
		{"iop", Iop}, {"Iop", Iop}, {"IOP", Iop}, {"Sif", Iop}, {"sif", Iop},
		{"R5900", Ee}, {"KW2", Ee}, {"kw2", Ee}, {"Ee", Ee}, {"guest", Ee}, {"demo", Ee}, {"hvk", Ee},
	};

	// Threads by the name the kernel gives them.
	constexpr Rule kThreadRules[] = {
		{"GS-SW", Gs}, {"qvgs", Gs}, {"llvmpipe", Gs}, {"VIF1", VuVif}, {"IOP", Iop}, {"GameThread", Ee}, {"disk", Sound},
	};

	Subsystem classifyThread(const std::string& name)
	{
		for (const Rule& r : kThreadRules)
			if (name.find(r.word) != std::string::npos)
				return r.subsystem;
		return Other;
	}

	bool unnamed(const std::string& name) { return name.rfind("0x", 0) == 0; }

	Subsystem classify(const std::string& name)
	{
		for (const Rule& r : kRules)
			if (name.find(r.word) != std::string::npos)
				return r.subsystem;
		return Other;
	}

	struct Thread
	{
		pid_t tid = 0;
		double busy = 0;
		double busyShare = 0; // busy of all the thread's samples
		std::vector<std::pair<std::string, double>> self; // name, share of busy
		std::map<std::string, std::string> firstCaller;    // the first named caller of a self entry
	};

	std::vector<Thread> readReport(const std::string& text)
	{
		std::vector<Thread> threads;
		std::istringstream in(text);
		std::string line, section, entry;
		while (std::getline(in, line))
		{
			unsigned long long busy = 0, total = 0;
			if (line.rfind("=== thread", 0) == 0)
			{
				threads.emplace_back();
				unsigned long tid = 0;
				if (std::sscanf(line.c_str(), "=== thread %lu:", &tid) == 1)
					threads.back().tid = static_cast<pid_t>(tid);
				if (const size_t at = line.find('('); at != std::string::npos &&
					std::sscanf(line.c_str() + at, "(%llu of %llu", &busy, &total) == 2 && total > 0)
				{
					threads.back().busy = static_cast<double>(busy);
					threads.back().busyShare = static_cast<double>(busy) / static_cast<double>(total);
				}
				section.clear();
				continue;
			}
			if (threads.empty())
				continue;
			if (line.rfind("  -- ", 0) == 0)
			{
				section = line.substr(5);
				continue;
			}
			Thread& t = threads.back();
			double percent = 0;
			int used = 0;
			if (section == "self" && std::sscanf(line.c_str(), " %lf%% %n", &percent, &used) == 1 && used > 0)
				t.self.emplace_back(line.substr(static_cast<size_t>(used)), percent / 100.0);
			else if (section.rfind("callers", 0) == 0)
			{
				if (line.rfind("      ", 0) != 0)
					entry = line.substr(2);
				else if (const size_t arrow = line.find("<- "); arrow != std::string::npos && !t.firstCaller.count(entry))
				{
					// The chain is " <- "-separated, nearest caller first.
					std::string chain = line.substr(arrow + 3);
					for (size_t from = 0; from < chain.size();)
					{
						size_t to = chain.find(" <- ", from);
						const std::string caller = chain.substr(from, to == std::string::npos ? std::string::npos : to - from);
						if (!unnamed(caller))
						{
							t.firstCaller[entry] = caller;
							break;
						}
						from = to == std::string::npos ? chain.size() : to + 4;
					}
				}
			}
		}
		return threads;
	}

	// Busy samples per subsystem over all threads.
	std::array<double, kSubsystems> shares(const std::vector<Thread>& threads, const demobench::ThreadTimes& names)
	{
		std::array<double, kSubsystems> samples{};
		for (const Thread& t : threads)
		{
			std::array<double, kSubsystems> own{};
			double lost = 0;
			for (const auto& [name, share] : t.self)
			{
				if (!unnamed(name))
					own[classify(name)] += share;
				else if (auto it = t.firstCaller.find(name); it != t.firstCaller.end())
					own[classify(it->second)] += share;
				else
					lost += share;
			}
			const auto named = names.find(t.tid);
			size_t home = named == names.end() ? Other : classifyThread(named->second.name);
			double most = 0;
			for (size_t s = 0; s < Other; ++s)
				if (own[s] > most)
					most = own[s], home = s;
			own[home] += lost;
			for (size_t s = 0; s < kSubsystems; ++s)
				samples[s] += own[s] * t.busy;
		}
		return samples;
	}

	void demoShares(benchmark::State& state, const std::string& environment, const char* arguments, bool scene)
	{
		testsupport::TempDir dir;
		const fs::path iso = demobench::makeDisc(dir, scene ? kSceneFrames : kFrames, scene);
		const fs::path report = dir / "profile.txt";
		for (auto _ : state)
		{
			const demobench::RunStats run = demobench::runDemo(dir, iso,
				std::string(environment) + " QV_PROFILE=" + kWindow + " QV_PROFILE_OUT=" + testsupport::shellQuote(report.string()),
				arguments, {kWindowStart, kWindowStart + kWindowSeconds});
			const double seconds = run.seconds;
			std::error_code ec;
			if (seconds < 0 || !fs::exists(report, ec))
			{
				state.SkipWithError("the demonstration did not run, or left no profile");
				return;
			}
			state.SetIterationTime(seconds);
			const std::vector<Thread> threads = readReport(testsupport::readFile(report));
			const std::array<double, kSubsystems> samples = shares(threads, run.snapshots[1]);
			// Each reported thread against its CPU time over the window.
			const demobench::ThreadTimes& from = run.snapshots[0];
			const demobench::ThreadTimes& to = run.snapshots[1];
			double gap = 0;
			bool iopReported = false;
			for (const Thread& t : threads)
			{
				const auto a = from.find(t.tid), b = to.find(t.tid);
				if (a == from.end() || b == to.end())
					continue;
				const double proc = (b->second.cpuSeconds - a->second.cpuSeconds) / kWindowSeconds;
				gap = std::max(gap, std::abs(t.busyShare - proc));
				if (b->second.name == kIopThreadName)
				{
					iopReported = true;
					state.counters["iop_busy_profile"] = t.busyShare;
					state.counters["iop_busy_proc"] = proc;
				}
			}
			state.counters["busy_gap_max"] = gap;
			state.counters["iop_in_report"] = iopReported ? 1 : 0;
			if (!iopReported)
				for (const auto& [tid, t] : to)
					if (const auto a = from.find(tid); t.name == kIopThreadName && a != from.end())
						state.counters["iop_busy_proc"] = (t.cpuSeconds - a->second.cpuSeconds) / kWindowSeconds;
			double all = 0;
			for (double s : samples)
				all += s;
			if (all <= 0)
			{
				state.SkipWithError("the profile holds no busy thread");
				return;
			}
			for (size_t s = 0; s < kSubsystems; ++s)
				state.counters[kCounterNames[s]] = samples[s] / all;
		}
	}
} // namespace

BENCHMARK_CAPTURE(demoShares, cpu_backend, "QV_GS=cpu", "", false)
	->Name("DemoSubsystemShare/cpu_backend")
	->UseManualTime()
	->Iterations(1)
	->Unit(benchmark::kSecond);

// The second scene, on the CPU back end and on the software renderer with
// four workers (the hardware renderer draws its first frames, before the
// profile's window).
BENCHMARK_CAPTURE(demoShares, cpu_backend, "QV_GS=cpu", "", true)
	->Name("SceneSubsystemShare/cpu_backend")
	->UseManualTime()
	->Iterations(1)
	->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(demoShares, software_renderer_4_workers,
	std::string("QV_UPSCALE=1 QV_SW_WORKERS=4 VK_ICD_FILENAMES=") + kLavapipeIcd + " VK_DRIVER_FILES=" + kLavapipeIcd,
	" --software-gs", true)
	->Name("SceneSubsystemShare/software_renderer_4_workers")
	->UseManualTime()
	->Iterations(1)
	->Repetitions(3) // its busy gap swings with the machine's load: read as the median
	->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
