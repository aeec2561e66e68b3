#pragma once
// Stacks of other threads of this process, taken by a real-time signal that
// the target runs on its own stack; symbols are looked up only afterwards.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvdiag
{
	constexpr int kMaxStackFrames = 64;
	constexpr long kInterruptedCall = 0x7fffffff;
	// A thread the kernel had asleep when it was signalled.
	constexpr long kAsleep = 0x7ffffffe;

	struct ThreadStack
	{
		int depth = 0;
		// The number of the system call the thread sat in (a timed wait the
		// signal interrupted shows as restart_syscall), kInterruptedCall for
		// one the signal made fail with EINTR or a timed wait that had just
		// run out, kAsleep for one the kernel had asleep in another call, or -1.
		long syscallNumber = -1;
		uint64_t frames[kMaxStackFrames] = {};
	};

	// Installs the signal handler once; false when that fails.
	bool armThreadStacks();

	// The ids of this process's threads, sorted. Also decides which of them
	// block the sampling signal and are left out of captures.
	std::vector<pid_t> listThreads();
	pid_t currentThreadId();

	// Up to `limit` frames of thread `tid`; false when the thread did not
	// answer within the timeout (it may have exited or block the signal), and
	// at once for a thread that did not answer before.
	bool captureThreadStack(pid_t tid, int limit, ThreadStack& out);

	// Gives the calling thread an alternate signal stack when it has none;
	// it is freed when the thread exits. The sampling handler gives one to
	// every thread it samples that has none.
	bool installSignalStack();

	// Signals sent to sampled threads, how many of them went unanswered, and
	// how many threads were left out for blocking the signal (found so by
	// listThreads, or after a timeout): such a thread is not signalled until
	// listThreads finds it unblocked again.
	struct CaptureCounts
	{
		uint64_t signalsSent = 0;
		uint64_t timeouts = 0;
		uint64_t silenced = 0;
	};
	CaptureCounts captureCounts();

	// "name+0xdisp" or "0x..." for an address.
	std::string symbolWithOffset(uint64_t address);
	// The bare name, or "0x..." without a symbol.
	std::string symbolName(uint64_t address);
} // namespace qvdiag
