#pragma once
// The demonstration's disc and one headless run of the shell built around it,
// for the benchmarks that time it and profile it. While a run goes on, the
// CPU time of each of its threads is read from /proc, so that a figure can
// stand apart from the vblank pacing that holds the wall time to a rate.

#include "support/TestSupport.h"
#include "tests/e2e/DemoDisc.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace demobench
{
	namespace fs = std::filesystem;

	using demodisc::le32;

	// A disc whose DEMO.CFG asks for the given number of frames; with scene,
	// its SCENE.CFG has them draw the second scene, animated, while its
	// sound plays.
	inline fs::path makeDisc(const testsupport::TempDir& dir, uint32_t frames, bool scene = false)
	{
		const std::string name = (scene ? "scene" : "demo") + std::to_string(frames);
		const fs::path tree = dir / ("disc-" + name);
		demodisc::writeBootFiles(tree);
		testsupport::writeFile(tree / "TEXTURE.RAW", std::string(64 * 64 * 4, '\x40'));
		testsupport::writeFile(tree / "DEMO.CFG", le32(frames));
		if (scene)
		{
			testsupport::writeFile(tree / "SCENE.CFG", le32(0) + le32(0));
			testsupport::writeFile(tree / "DEMO.VAG", demodisc::sceneVag());
		}
		const fs::path iso = dir / (name + ".iso");
		testsupport::run(demodisc::isoCommand(tree, iso) + " >/dev/null 2>&1");
		return iso;
	}

	struct ThreadTime
	{
		std::string name;
		double cpuSeconds = 0;
	};
	using ThreadTimes = std::map<pid_t, ThreadTime>;

	// The CPU time of each thread of a process: the scheduler's nanoseconds
	// when the kernel keeps them, else the tick counts of stat.
	inline ThreadTimes readThreadTimes(pid_t pid)
	{
		ThreadTimes out;
		const std::string task = "/proc/" + std::to_string(pid) + "/task";
		DIR* d = ::opendir(task.c_str());
		if (!d)
			return out;
		static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
		while (dirent* e = ::readdir(d))
		{
			char* end = nullptr;
			const long tid = std::strtol(e->d_name, &end, 10);
			if (end == e->d_name || *end != 0)
				continue;
			const std::string base = task + "/" + e->d_name;
			ThreadTime t;
			if (std::ifstream comm(base + "/comm"); comm)
				std::getline(comm, t.name);
			unsigned long long ns = 0;
			if (std::ifstream s(base + "/schedstat"); s >> ns)
				t.cpuSeconds = static_cast<double>(ns) / 1e9;
			else if (std::ifstream st(base + "/stat"); st)
			{
				std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
				const size_t close = text.rfind(')');
				unsigned long long utime = 0, stime = 0;
				if (close != std::string::npos &&
					std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
						&stime) == 2)
					t.cpuSeconds = static_cast<double>(utime + stime) * tick;
			}
			out[static_cast<pid_t>(tid)] = t;
		}
		::closedir(d);
		return out;
	}

	struct RunStats
	{
		double seconds = -1; // wall time of the whole run; negative when it failed
		// Frames drawn and frames of those that reached a screen, from the
		// present log the GS thread or the CPU back end's window writes;
		// negative when none was written.
		int64_t drawn = -1, presented = -1;
		ThreadTimes threads; // each thread's CPU time as last read before it ended
		// Readings taken at the requested seconds after the start.
		std::vector<ThreadTimes> snapshots;

		// CPU seconds per thread name (threads of one name added up).
		std::map<std::string, double> byName() const
		{
			std::map<std::string, double> out;
			for (const auto& [tid, t] : threads)
				out[t.name] += t.cpuSeconds;
			return out;
		}
	};

	// One whole run. The guest's vblank runs at the shell's highest rate, so the
	// frame loop is held as little as it can be; the threads' CPU times do not
	// depend on that rate. The GS thread (or the CPU back end's window) writes
	// a line for each frame it presented into the run's folder as it closes.
	// With a display (":N") the program opens its own window there, as a user
	// starts it; else it runs headless, or with cpuWindow in a window on
	// SDL's dummy driver.
	inline RunStats runDemo(const testsupport::TempDir& dir, const fs::path& iso, const std::string& environment,
		const std::string& arguments = "", const std::vector<double>& snapshotAt = {}, const std::string& display = "",
		bool cpuWindow = false)
	{
		using testsupport::shellQuote;
		const fs::path run = dir / "run";
		fs::remove_all(run);
		fs::create_directories(run);
		// cpuWindow: without a display, a window on SDL's dummy driver (which
		// draws into memory), where the CPU back end shows its frames.
		cpuWindow = cpuWindow && display.empty();
		const std::string screen = cpuWindow		 ? "SDL_VIDEODRIVER=dummy"
								   : display.empty() ? "SDL_VIDEODRIVER=dummy KW2X_HEADLESS=1 KW2X_HEADLESS_SECONDS=120"
													 : "SDL_VIDEODRIVER=x11 DISPLAY=" + display;
		// exec: the process polled is the program itself.
		const std::string command = "cd " + shellQuote(run.string()) + " && exec env " + screen +
									" SDL_AUDIODRIVER=dummy QV_FPS=480 QV_MC_ROOT=" + shellQuote((dir / "cards").string()) +
									" QVGS_PRESENT_LOG=" + shellQuote((run / "presents.csv").string()) +
									" " + environment + " " + shellQuote(DEMO_SHELL) + arguments +
									(display.empty() && !cpuWindow ? "" : " --no-launcher") + " --iso " + shellQuote(iso.string()) +
									" >/dev/null 2>&1";
		RunStats stats;
		const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
		const auto start = std::chrono::steady_clock::now();
		pid_t pid = 0;
		if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
			return stats;
		int status = 0;
		size_t next = 0;
		for (;;)
		{
			const pid_t done = ::waitpid(pid, &status, WNOHANG);
			if (done == pid)
				break;
			const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			ThreadTimes now = readThreadTimes(pid);
			for (auto& [tid, t] : now)
				stats.threads[tid] = t;
			while (next < snapshotAt.size() && at >= snapshotAt[next])
			{
				stats.snapshots.push_back(now);
				++next;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && stats.snapshots.size() == snapshotAt.size())
			stats.seconds = took.count();
		// One line a frame drawn under a header, its last column 1 when the
		// frame was presented.
		if (std::ifstream log(run / "presents.csv"); log)
		{
			std::string line;
			std::getline(log, line);
			stats.drawn = stats.presented = 0;
			while (std::getline(log, line))
			{
				++stats.drawn;
				stats.presented += line.size() > 2 && line.compare(line.size() - 2, 2, ",1") == 0 ? 1 : 0;
			}
		}
		return stats;
	}

	// The CPU seconds that the longer run's extra frames cost the busiest
	// thread: the stage that bounds the frame rate once the pacing no longer
	// holds it. Threads are matched by name, as their ids differ between runs;
	// work that both runs do (start-up, shader compiles) cancels out.
	inline double busiestThreadDifference(const RunStats& shorter, const RunStats& longer)
	{
		const std::map<std::string, double> a = shorter.byName(), b = longer.byName();
		double most = 0;
		for (const auto& [name, seconds] : b)
		{
			const auto it = a.find(name);
			most = std::max(most, seconds - (it == a.end() ? 0.0 : it->second));
		}
		return most;
	}

	// The CPU seconds of the program's own threads: the driver's thread pool
	// (llvmpipe-N) left out. A driver's other threads take the name of the
	// thread that starts them, so of several threads of one name only the
	// first started (the lowest id) is the program's.
	inline double ownThreadSeconds(const RunStats& stats)
	{
		std::map<std::string, std::pair<pid_t, double>> first;
		for (const auto& [tid, t] : stats.threads)
		{
			if (t.name.rfind("llvmpipe", 0) == 0)
				continue;
			auto it = first.find(t.name);
			if (it == first.end() || tid < it->second.first)
				first[t.name] = {tid, t.cpuSeconds};
		}
		double sum = 0;
		for (const auto& [name, entry] : first)
			sum += entry.second;
		return sum;
	}

	// A private X server of the given screen size for windowed runs; stopped
	// and waited for when it goes.
	class XServer
	{
	public:
		XServer(int width, int height)
		{
			int fds[2];
			if (::pipe(fds) != 0)
				return;
			const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
			const std::string fd = std::to_string(fds[1]);
			const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
			posix_spawn_file_actions_t actions;
			posix_spawn_file_actions_init(&actions);
			posix_spawn_file_actions_addclose(&actions, fds[0]);
			posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
			const bool spawned =
				::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
			posix_spawn_file_actions_destroy(&actions);
			::close(fds[1]);
			if (!spawned)
			{
				m_pid = 0;
				::close(fds[0]);
				return;
			}
			// The server writes its display number once it accepts clients.
			std::string number;
			char c;
			while (::read(fds[0], &c, 1) == 1 && c != '\n')
				number += c;
			::close(fds[0]);
			if (!number.empty())
				m_display = ":" + number;
		}
		~XServer()
		{
			if (m_pid > 0)
			{
				::kill(m_pid, SIGTERM);
				int status = 0;
				::waitpid(m_pid, &status, 0);
			}
		}
		XServer(const XServer&) = delete;
		XServer& operator=(const XServer&) = delete;
		// Empty when the server did not start.
		const std::string& display() const { return m_display; }

	private:
		pid_t m_pid = 0;
		std::string m_display;
	};

	inline double runSeconds(const testsupport::TempDir& dir, const fs::path& iso, const std::string& environment,
		const std::string& arguments = "")
	{
		return runDemo(dir, iso, environment, arguments).seconds;
	}
} // namespace demobench
