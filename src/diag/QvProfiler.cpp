/*
 * Samples the stacks of the process's other threads for a set time and reports where they were
 * busy and where they waited. qvStartProfiler hands its settings to a detached thread running
 * profilerMain, which sleeps until the start, collects samples in rounds a millisecond's pause
 * apart and passes them to writeProfileReport. Addresses are stored raw and named only at the end,
 * so symbol lookup does not slow the sampling. A sample's first frame helps decide whether it
 * counts as busy, so captures without frames are dropped.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvListReader.h"
#include "src/diag/QvProfilerReport.h"
#include "src/diag/QvThreadStacks.h"
#include "common/Threading.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/syscall.h>

namespace
{
	using qvdiag::ProfileSample;
	// Must not exceed the length of ProfileSample::frames: captureThreadStack gets this as its
	// limit, and the result is copied there without a further check.
	constexpr int kFrames = qvdiag::kProfileFrames;
	// Room is reserved up front for this many samples a second.
	constexpr double kProfileSamplesPerSecond = 16000.0;
	constexpr double kMaxDuration = 600.0;
	constexpr double kMaxStart = 86400.0;

	// The system calls a thread blocks in while it waits.
	// A timed wait the sampling signal interrupted is resumed through
	// restart_syscall; one that the signal ended with EINTR was waiting too.
	constexpr long kWaitCalls[] = {SYS_futex, SYS_nanosleep, SYS_clock_nanosleep, SYS_poll, SYS_ppoll, SYS_select,
		SYS_pselect6, SYS_epoll_wait, SYS_epoll_pwait, SYS_wait4, SYS_rt_sigtimedwait, SYS_pause, SYS_restart_syscall,
		SYS_rt_sigsuspend, qvdiag::kInterruptedCall, qvdiag::kAsleep};

	// A sample is waiting when its top frame's name holds one of these.
	constexpr const char* kWaitingWords[] = {"Wait", "wait", "Sleep", "sleep", "Delay", "futex", "poll", "select",
		"pthread_cond", "sem_"};
	// Frames that belong to the wait itself, not to the place that waits.
	constexpr const char* kWaitFramePrefixes[] = {"__", "pthread_", "sem_", "std::", "futex", "clock_nanosleep",
		"nanosleep", "usleep", "poll", "ppoll", "epoll_", "select", "syscall"};
	constexpr const char* kWaitFrameWords[] = {"Wait", "wait", "Sleep", "sleep"};

	bool containsAny(const std::string& s, const auto& words)
	{
		for (const char* w : words)
			if (s.find(w) != std::string::npos)
				return true;
		return false;
	}

	bool isWaitFrame(const std::string& s)
	{
		for (const char* p : kWaitFramePrefixes)
			if (s.rfind(p, 0) == 0)
				return true;
		return containsAny(s, kWaitFrameWords);
	}

	// Counts for one thread. total is busy plus the sum of waits; the self counts add up to busy,
	// while inclusive counts overlap between functions.
	struct ThreadStats
	{
		uint64_t total = 0;
		uint64_t busy = 0;
		std::unordered_map<std::string, uint64_t> self;
		std::unordered_map<std::string, uint64_t> inclusive;
		std::map<std::string, std::unordered_map<std::string, uint64_t>> callers;
		std::unordered_map<std::string, uint64_t> waits;
	};

	// Highest count first; equal counts by name, descending.
	std::vector<std::pair<std::string, uint64_t>> ranked(const std::unordered_map<std::string, uint64_t>& m)
	{
		std::vector<std::pair<std::string, uint64_t>> v(m.begin(), m.end());
		// The name decides between equal counts because the map's own order is unspecified;
		// without it, equal entries could change places between runs.
		std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
			return a.second != b.second ? a.second > b.second : a.first > b.first;
		});
		return v;
	}

	std::string join(const std::vector<std::string>& names)
	{
		std::string out;
		for (size_t i = 0; i < names.size(); ++i)
			out += (i ? " <- " : "") + names[i];
		return out;
	}

} // namespace

bool qvdiag::isWaitingCall(long syscallNumber)
{
	return std::find(std::begin(kWaitCalls), std::end(kWaitCalls), syscallNumber) != std::end(kWaitCalls);
}

bool qvdiag::writeProfileReport(const std::string& path, double duration, const std::vector<ProfileSample>& samples,
	const SymbolNamer& namer)
{
	std::unordered_map<uint64_t, std::string> names;
	// Each address is named once. References into an unordered_map stay valid when it grows, so
	// top below survives later calls that add names.
	auto name = [&](uint64_t a) -> const std::string& {
		auto it = names.find(a);
		if (it == names.end())
			it = names.emplace(a, namer(a)).first;
		return it->second;
	};
	std::map<uint32_t, ThreadStats> threads;
	for (const ProfileSample& s : samples)
	{
		ThreadStats& t = threads[s.tid];
		t.total += 1;
		const std::string& top = name(s.frames[0]);
		if (!s.inWaitCall && !containsAny(top, kWaitingWords))
		{
			t.busy += 1;
			t.self[top] += 1;
			std::vector<std::string> chain;
			// Up to five callers, frames 1 to 5, form the key, so samples that differ only further
			// out are counted together.
			for (int i = 1; i < std::min(s.depth, 6); ++i)
				chain.push_back(name(s.frames[i]));
			t.callers[top][join(chain)] += 1;
			// A recursive function counts once per sample: the stack A, B, A adds one to A and one
			// to B, so no inclusive share passes 100%.
			std::set<std::string> seen;
			for (int i = 0; i < s.depth; ++i)
				if (seen.insert(name(s.frames[i])).second)
					t.inclusive[name(s.frames[i])] += 1;
		}
		else
		{
			std::vector<std::string> site;
			// Drop the wait's own frames and keep up to four others, so waits are grouped by the
			// code that asked for them.
			for (int i = 1; i < s.depth && site.size() < 4; ++i)
			{
				const std::string& n = name(s.frames[i]);
				if (!isWaitFrame(n))
					site.push_back(n);
			}
			t.waits[join(site)] += 1;
		}
	}
	FILE* f = std::fopen(path.c_str(), "w");
	if (!f)
	{
		// A run asked for this report; say why it is missing (often no "work" folder).
		Log::WarningPrintf("[qv] profile not written: %s: %s\n", path.c_str(), std::strerror(errno));
		return false;
	}
	std::fprintf(f, "profile: %.1f s, %zu samples\n", duration, samples.size());
	for (const auto& [tid, t] : threads)
	{
		// Leave out mostly idle threads: with 1000 samples a thread needs 55 busy ones to be
		// listed. The added 5 also keeps busy above zero for the divisions below.
		if (t.busy < t.total / 20 + 5)
			continue;
		const double busy = static_cast<double>(t.busy);
		std::fprintf(f, "\n=== thread %lu: busy %.1f%% (%llu of %llu samples)\n", static_cast<unsigned long>(tid),
			busy * 100.0 / static_cast<double>(t.total), static_cast<unsigned long long>(t.busy),
			static_cast<unsigned long long>(t.total));
		const auto self = ranked(t.self);
		std::fprintf(f, "  -- %s\n", "self");
		for (size_t i = 0; i < self.size() && i < 2000; ++i)
			std::fprintf(f, "  %5.1f%%  %s\n", static_cast<double>(self[i].second) * 100.0 / busy, self[i].first.c_str());
		std::fprintf(f, "  -- callers of the top self entries\n");
		for (size_t i = 0; i < self.size() && i < 12; ++i)
		{
			std::fprintf(f, "  %s\n", self[i].first.c_str());
			// at finds an entry here because a name enters self and callers together. The shares
			// are of the thread's busy samples, not of this entry's.
			const auto callers = ranked(t.callers.at(self[i].first));
			for (size_t j = 0; j < callers.size() && j < 3; ++j)
				std::fprintf(f, "      %5.1f%%  <- %s\n", static_cast<double>(callers[j].second) * 100.0 / busy,
					callers[j].first.c_str());
		}
		const auto inclusive = ranked(t.inclusive);
		std::fprintf(f, "  -- %s\n", "inclusive");
		for (size_t i = 0; i < inclusive.size() && i < 70; ++i)
			std::fprintf(f, "  %5.1f%%  %s\n", static_cast<double>(inclusive[i].second) * 100.0 / busy,
				inclusive[i].first.c_str());
		const auto waits = ranked(t.waits);
		std::fprintf(f, "  -- wait sites (share of all samples)\n");
		for (size_t i = 0; i < waits.size() && i < 8; ++i)
			std::fprintf(f, "  %5.1f%%  %s\n", static_cast<double>(waits[i].second) * 100.0 / static_cast<double>(t.total),
				waits[i].first.c_str());
	}
	std::fclose(f);
	Log::WarningPrintf("[qv] profile written: %s\n", path.c_str());
	return true;
}

namespace
{
	struct ProfilerArgs
	{
		double start;
		double duration;
		std::string path;
	};

	void profilerMain(ProfilerArgs args)
	{
		Threading::RunThreadStartHook();
		using clock = std::chrono::steady_clock;
		std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(args.start * 1000.0)));
		qvdiag::armThreadStacks();
		const pid_t self = qvdiag::currentThreadId();
		std::vector<ProfileSample> samples;
		// Reserved before sampling, so the vector need not grow and copy its samples while threads
		// are being timed. 20 seconds reserve 320,000 entries, the 600-second limit 9,600,000.
		const size_t room = static_cast<size_t>(args.duration * kProfileSamplesPerSecond);
		try
		{
			samples.reserve(room);
		}
		catch (const std::bad_alloc&)
		{
			Log::ErrorPrintf("[qv] profiler: cannot reserve room for %zu samples; not profiling\n", room);
			return;
		}
		std::vector<pid_t> threads;
		const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(args.duration * 1000.0));
		for (uint64_t n = 0; clock::now() < deadline; ++n)
		{
			// List again every 500 rounds, since a new thread is not sampled before it is listed.
			// Ended threads stay in the vector; their captures fail and are skipped.
			if (n % 500 == 0)
			{
				for (pid_t tid : qvdiag::listThreads())
					if (tid != self && std::find(threads.begin(), threads.end(), tid) == threads.end())
						threads.insert(std::upper_bound(threads.begin(), threads.end(), tid), tid);
			}
			for (pid_t tid : threads)
			{
				qvdiag::ThreadStack stack;
				if (!qvdiag::captureThreadStack(tid, kFrames, stack) || stack.depth == 0)
					continue;
				ProfileSample s;
				s.tid = static_cast<uint32_t>(tid);
				s.depth = stack.depth;
				s.inWaitCall = qvdiag::isWaitingCall(stack.syscallNumber);
				std::copy(stack.frames, stack.frames + stack.depth, s.frames);
				try
				{
					samples.push_back(s);
				}
				catch (const std::bad_alloc&)
				{
					// push_back leaves the vector unchanged when it fails, so the samples gathered
					// so far still reach the report. This ends the round, not the loop outside it.
					break;
				}
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		qvdiag::writeProfileReport(args.path, args.duration, samples, qvdiag::symbolName);
	}
} // namespace

// Takes start and duration as in 5,30; a duration left out is 20 seconds, and 5,900 is cut to 600.
// Infinity and NaN are replaced by the defaults instead of being clamped, since clamp would let
// NaN through.
void qvParseProfileSetting(const std::string& text, double* start, double* duration)
{
	double s = 0.0;
	double d = 20.0;
	qvdiag::QvListReader r(text);
	if (r.real(s) && r.separator(','))
		r.real(d);
	// Outside input: keep the window finite and the reservation bounded.
	*start = std::isfinite(s) ? std::clamp(s, 0.0, kMaxStart) : 0.0;
	*duration = std::isfinite(d) ? std::clamp(d, 0.0, kMaxDuration) : 20.0;
}

// Returns at once; the output path is copied, as the detached thread outlives this call. The
// report is written only after start and duration have passed, so a process that exits sooner
// leaves none.
void qvStartProfiler(double startSeconds, double durationSeconds, const std::string& output)
{
	std::thread(profilerMain, ProfilerArgs{std::clamp(startSeconds, 0.0, kMaxStart),
								  std::clamp(durationSeconds, 0.0, kMaxDuration), output})
		.detach();
}
