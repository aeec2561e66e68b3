#pragma once
// The profiler's samples and its report, apart from the sampling, so the
// aggregation can be checked on samples made by hand.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvdiag
{
	constexpr int kProfileFrames = 32;

	struct ProfileSample
	{
		uint32_t tid = 0;
		int32_t depth = 0;
		bool inWaitCall = false; // the thread sat in a blocking system call
		uint64_t frames[kProfileFrames] = {};
	};

	// Whether a sample's system call (ThreadStack::syscallNumber) is a wait.
	bool isWaitingCall(long syscallNumber);

	using SymbolNamer = std::function<std::string(uint64_t)>;

	// Writes the report; false when the file cannot be created.
	bool writeProfileReport(const std::string& path, double duration, const std::vector<ProfileSample>& samples,
		const SymbolNamer& name);
} // namespace qvdiag
