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

	struct ThreadStack
	{
		int depth = 0;
		// The number of the system call the thread sat in, or -1.
		long syscallNumber = -1;
		uint64_t frames[kMaxStackFrames] = {};
	};

	// Installs the signal handler once; false when that fails.
	bool armThreadStacks();

	// The ids of this process's threads.
	std::vector<pid_t> listThreads();
	pid_t currentThreadId();

	// Up to `limit` frames of thread `tid`; false when the thread did not
	// answer within the timeout (it may have exited).
	bool captureThreadStack(pid_t tid, int limit, ThreadStack& out);

	// "name+0xdisp" or "0x..." for an address.
	std::string symbolWithOffset(uint64_t address);
	// The bare name, or "0x..." without a symbol.
	std::string symbolName(uint64_t address);
} // namespace qvdiag
