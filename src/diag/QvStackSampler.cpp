/*
 * Appends the stacks of the process's other threads to a text file after each pause of the set
 * interval, until the process ends. qvStartStackSampler starts a detached thread for samplerLoop,
 * which captures, names and prints one thread at a time.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvThreadStacks.h"
#include "common/Threading.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

namespace
{
	struct SamplerArgs
	{
		int interval;
		std::string path;
		int limit;
	};

	void samplerLoop(SamplerArgs args)
	{
		Threading::RunThreadStartHook();
		using clock = std::chrono::steady_clock;
		qvdiag::armThreadStacks();
		const pid_t self = qvdiag::currentThreadId();
		for (int sample = 1;; ++sample)
		{
			const auto now = clock::now();
			const auto room = clock::time_point::max() - now;
			const auto step = std::chrono::seconds(args.interval);
			// Adding a step beyond the clock's range would overflow, so such an interval sleeps
			// until the latest time instead.
			std::this_thread::sleep_until(step < room ? now + step : clock::time_point::max());
			FILE* f = std::fopen(args.path.c_str(), "a");
			if (!f)
				continue;
			// The time is sample number times interval, not measured: sample 3 at 10 seconds
			// prints t=30s, however long the captures took.
			std::fprintf(f, "=== sample %d (t=%llds)\n", sample,
				static_cast<long long>(sample) * static_cast<long long>(args.interval));
			for (pid_t tid : qvdiag::listThreads())
			{
				if (tid == self)
					continue;
				qvdiag::ThreadStack stack;
				if (!qvdiag::captureThreadStack(tid, args.limit, stack))
					continue;
				// Symbols are looked up only now that the thread runs again.
				std::fprintf(f, "  thread %lu:\n", static_cast<unsigned long>(tid));
				for (int i = 0; i < stack.depth; ++i)
					std::fprintf(f, "    #%02d %s\n", i, qvdiag::symbolWithOffset(stack.frames[i]).c_str());
			}
			std::fclose(f);
		}
	}
} // namespace

void qvStartStackSampler(int intervalSeconds, int depth, const std::string& output)
{
	if (intervalSeconds <= 0)
		return;
	std::thread(samplerLoop, SamplerArgs{intervalSeconds, output, depth}).detach();
}
