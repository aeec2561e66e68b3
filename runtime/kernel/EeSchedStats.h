#pragma once
// The "[sched-stats]" counters of the scheduler (KW2X_SCHED_STATS).
// Game-thread only; with the switch off every counting site costs one test.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

struct R5900Context;

namespace eeSchedStats
{
	enum class YieldReason : int
	{
		Pending = 0,
		Deadline = 1,
		Slice = 2,
		Stress = 3,
	};

	enum class DispatchReason : int
	{
		Scheduler = 0,
		Yield = 1,
		ReturnResume = 2,
		Jump = 3,
	};

	struct PairHash
	{
		size_t operator()(const std::pair<uint32_t, uint32_t>& p) const noexcept
		{
			return (static_cast<uint64_t>(p.first) << 32 | p.second) * 0x9E3779B97F4A7C15ull >> 16;
		}
	};

	struct Record
	{
		bool enabled = false;
		bool detail = false;
		bool reportInPacing = false;
		uint64_t yields[4] = {};
		std::unordered_map<uint32_t, uint64_t> dispatchPcs;
		std::unordered_map<uint32_t, uint64_t> exitPcs;
		uint64_t reasons[4] = {};
		std::unordered_map<std::pair<uint32_t, uint32_t>, uint64_t, PairHash> reasonPairs[4];
		uint32_t lastExitPc = 0;
		int32_t lastExitThread = 0;
		bool lastExitValid = false;
		uint64_t lastExitYieldSum = 0;
		uint64_t guestWaitLoopTicks = 0;
		uint64_t guestOtherTicks = 0;
		uint64_t schedWaitLoopTicks = 0;
		uint64_t schedOtherTicks = 0;
		uint64_t lastExitTicks = 0;
		uint64_t pacingTicks = 0;
		uint64_t pacingSleeps = 0;
		uint64_t checkpoints = 0;
		uint64_t checkpointCycles = 0;
		uint64_t loopPasses = 0;
		uint64_t dispatches = 0;
		uint64_t pumps = 0;
		uint64_t events = 0;
		uint64_t deadlineEvents = 0;
		uint64_t timerIrqs = 0;
		uint64_t idleWaits = 0;
		uint64_t transfers = 0;
		uint64_t wallFloorCycles = 0;
		uint64_t estimatedCycles = 0;
		uint64_t windowStartEstimate = 0;
		int64_t windowStartNs = 0;
	};

	Record& record();
	inline bool on() { return record().enabled; }
	// Reads KW2X_SCHED_STATS once and calibrates the time-stamp counter.
	void configure(int64_t nowNs);
	// Re-reads a level as KW2X_SCHED_STATS would give it (tests).
	void configureLevel(const char* value, int64_t nowNs);

	uint64_t readTsc();
	double tscTicksPerNs();

	uint64_t yieldSum();
	void countYield(YieldReason reason);
	// Classifies a dispatch and opens its time split; `wordBefore` is the
	// guest word at pc - 8 when `hasWordBefore`.
	void beginDispatch(uint32_t pc, uint32_t ra, int32_t threadId, bool hasWordBefore, uint32_t wordBefore);
	void endDispatch(uint32_t entryPc, uint32_t exitPc, int32_t threadId, uint64_t startTicks);
	// Prints when the window has lasted 10 s; `tailCounters` are reset.
	// The report goes to out, or with null to the log.
	bool report(int64_t nowNs, uint64_t* tailCounters, FILE* out);
	void writeReport(FILE* out, const std::string& text);

	// Guest wait-loop range of the translated code.
	constexpr uint32_t WaitLoopStart = 0x14FD90;
	constexpr uint32_t WaitLoopSize = 764;
	inline bool inWaitLoop(uint32_t pc) { return pc >= WaitLoopStart && pc < WaitLoopStart + WaitLoopSize; }

	DispatchReason classify(uint32_t pc, uint32_t ra, int32_t threadId, bool hasWordBefore, uint32_t wordBefore);
} // namespace eeSchedStats
