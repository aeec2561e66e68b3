// The kernel snapshot other threads read, the trace ring printed when a
// thread dies on a missing branch target, and the "[sched-stats]" report.

#include "runtime/kernel/EeScheduler.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeSchedStats.h"
#include "common/Log.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <x86intrin.h>

namespace
{
	// Collects figures about the scheduler and hands them out in three forms. beginDispatch and
	// endDispatch feed one shared Record with counts and tick totals, which report prints as
	// per-second rates once ten seconds have passed before it opens a new window. recordSchedTrace
	// fills a ring with the latest 256 entries, which printSchedTrace writes out in order.
	// publishSnapshot gathers the kernel's objects into a spare record and swaps it in under
	// m_snapshotMutex, the lock that statsSnapshot takes to copy it; the Record and the ring have
	// no lock.
	std::array<EeSchedTraceEntry, 256> g_trace{};
	// Runs on without a reset. Its low 8 bits name the next slot to write, which in a full ring is
	// also the oldest, and wrapping at 32 bits keeps the sequence intact because 256 divides 2^32.
	uint32_t g_traceCounter = 0;

	int64_t steadyNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}

	// Spins for 2 ms and divides the two clocks: 6,000,000 ticks over 2,000,000 ns give 3.0 per
	// ns. The result is never zero, because callers divide by it and zero marks a missing
	// calibration.
	double calibrateTsc()
	{
		const int64_t t0 = steadyNs();
		const uint64_t c0 = __rdtsc();
		int64_t t1 = t0;
		while (t1 - t0 < 2000000)
			t1 = steadyNs();
		const uint64_t c1 = __rdtsc();
		const double perNs = static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
		return perNs > 0.0 ? perNs : 1.0;
	}

	// 0.0 means not measured yet.
	double g_ticksPerNs = 0.0;

	// Largest counts first. Equal counts are ordered by key, so the printed order does not depend
	// on how the map stores its entries.
	template <typename Map>
	std::vector<std::pair<typename Map::key_type, uint64_t>> topEntries(const Map& map, size_t limit)
	{
		std::vector<std::pair<typename Map::key_type, uint64_t>> v(map.begin(), map.end());
		std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
			if (a.second != b.second)
				return a.second > b.second;
			return a.first < b.first;
		});
		if (v.size() > limit)
			v.resize(limit);
		return v;
	}
} // namespace

namespace eeSchedStats
{
	// Without a file the text goes to the log. A given file is flushed, so the text is out even if
	// the process ends soon after.
	void writeReport(FILE* out, const std::string& text)
	{
		if (!out)
		{
			Log::WriteLines(LOGLEVEL_WARNING, text);
			return;
		}
		std::fputs(text.c_str(), out);
		std::fflush(out);
	}

	Record& record()
	{
		static Record r;
		return r;
	}

	// Clears all figures and sets the level. Null, an empty string or a leading '0' turns it off;
	// "2" adds the detail maps, "3" allows reports during pacing sleeps, and other values such as
	// "1" turn on the plain counters.
	void configureLevel(const char* value, int64_t nowNs)
	{
		Record& r = record();
		r = Record{};
		const bool on = value && *value && *value != '0';
		r.enabled = on;
		// Testing on first matters: a std::string must not be built from a null pointer.
		r.detail = on && std::string(value) == "2";
		r.reportInPacing = on && std::string(value) == "3";
		r.windowStartNs = nowNs;
		if (on && g_ticksPerNs == 0.0)
			g_ticksPerNs = calibrateTsc();
	}

	void configure(int64_t nowNs)
	{
		// The environment is read on the first call only; later calls leave the level and the
		// window alone.
		static const bool once = [nowNs] {
			const auto value = envsw::value("KW2X_SCHED_STATS");
			configureLevel(value ? value->c_str() : nullptr, nowNs);
			return true;
		}();
		(void)once;
	}

	uint64_t readTsc() { return __rdtsc(); }

	double tscTicksPerNs()
	{
		// Covers a report requested before any level was switched on.
		if (g_ticksPerNs == 0.0)
			g_ticksPerNs = calibrateTsc();
		return g_ticksPerNs;
	}

	uint64_t yieldSum()
	{
		const Record& r = record();
		return r.yields[0] + r.yields[1] + r.yields[2] + r.yields[3];
	}

	void countYield(YieldReason reason) { ++record().yields[static_cast<int>(reason)]; }

	// Says why guest code is being entered again. Unless the same thread continues at the pc where
	// it last left, the scheduler chose it. Otherwise a yield counted since then explains it, and
	// failing that the word before tells a return from a call apart from a plain jump.
	DispatchReason classify(uint32_t pc, uint32_t ra, int32_t threadId, bool hasWordBefore, uint32_t wordBefore)
	{
		const Record& r = record();
		if (!r.lastExitValid || r.lastExitThread != threadId || r.lastExitPc != pc)
			return DispatchReason::Scheduler;
		if (yieldSum() != r.lastExitYieldSum)
			return DispatchReason::Yield;
		if (!hasWordBefore)
			return DispatchReason::Jump;
		const uint32_t opcode = wordBefore >> 26;
		// Opcode 3 is jal, and opcode 0 with function 9 is jalr. 0x0C040000 shifted right by 26 is
		// 3, a jal; 0x0040F809 has opcode 0 and low bits 9, a jalr.
		const bool isCall = opcode == 3 || (opcode == 0 && (wordBefore & 0x3f) == 9);
		return isCall && pc == ra ? DispatchReason::ReturnResume : DispatchReason::Jump;
	}

	void beginDispatch(uint32_t pc, uint32_t ra, int32_t threadId, bool hasWordBefore, uint32_t wordBefore)
	{
		Record& r = record();
		++r.dispatches;
		if (r.detail)
			++r.dispatchPcs[pc];
		// Must come before the last-exit fields are reset below, as the classification reads them.
		const DispatchReason reason = classify(pc, ra, threadId, hasWordBefore, wordBefore);
		const int ri = static_cast<int>(reason);
		++r.reasons[ri];
		// When the scheduler made the choice, the last exit is unrelated, so the pair is stored
		// with 0 as its source.
		if (r.detail)
			++r.reasonPairs[ri][{reason == DispatchReason::Scheduler ? 0u : r.lastExitPc, pc}];
		r.lastExitValid = false;
		// Sampled at entry, so yields counted during this dispatch show up as a difference at the
		// next one.
		r.lastExitYieldSum = yieldSum();
		// Zero means there was no earlier exit, or an idle sleep came between, and the gap is not
		// scheduler work.
		if (r.lastExitTicks != 0)
		{
			const uint64_t now = readTsc();
			(inWaitLoop(pc) ? r.schedWaitLoopTicks : r.schedOtherTicks) += now - r.lastExitTicks;
		}
	}

	// Charges the elapsed ticks according to where the dispatch entered, not where it left, and
	// records the exit for the next beginDispatch.
	void endDispatch(uint32_t entryPc, uint32_t exitPc, int32_t threadId, uint64_t startTicks)
	{
		Record& r = record();
		const uint64_t now = readTsc();
		(inWaitLoop(entryPc) ? r.guestWaitLoopTicks : r.guestOtherTicks) += now - startTicks;
		r.lastExitPc = exitPc;
		r.lastExitThread = threadId;
		r.lastExitValid = true;
		if (r.detail)
			++r.exitPcs[exitPc];
		r.lastExitTicks = now;
	}

	bool report(int64_t nowNs, uint64_t* tailCounters, FILE* out)
	{
		Record& r = record();
		const int64_t elapsedNs = nowNs - r.windowStartNs;
		// Before ten seconds are up nothing is printed or reset, so the window keeps growing.
		if (elapsedNs < 10'000'000'000LL)
			return false;
		const double s = static_cast<double>(elapsedNs) / 1e9;
		auto per = [s](double v) { return v / s; };
		std::string text;
		text += TextUtil::FormatToString(
			"[sched-stats] %.1fs per second: checkpoints=%.0f (avg %.1f cycles) yields: pending=%.0f deadline=%.0f "
			"slice=%.0f stress=%.0f | loop=%.0f dispatch=%.0f pendingCalls=%.0f events=%.0f deadlineEvents=%.0f "
			"timerIrq=%.0f idleWaits=%.0f\n",
			s, per(static_cast<double>(r.checkpoints)),
			r.checkpoints ? static_cast<double>(r.checkpointCycles) / static_cast<double>(r.checkpoints) : 0.0,
			per(static_cast<double>(r.yields[0])), per(static_cast<double>(r.yields[1])),
			per(static_cast<double>(r.yields[2])), per(static_cast<double>(r.yields[3])),
			per(static_cast<double>(r.loopPasses)), per(static_cast<double>(r.dispatches)),
			per(static_cast<double>(r.pumps)), per(static_cast<double>(r.events)),
			per(static_cast<double>(r.deadlineEvents)), per(static_cast<double>(r.timerIrqs)),
			per(static_cast<double>(r.idleWaits)));
		uint64_t followed = 0, completed = 0, missing = 0;
		if (tailCounters)
		{
			followed = tailCounters[0];
			completed = tailCounters[1];
			missing = tailCounters[2];
		}
		text += TextUtil::FormatToString(
			"[sched-stats]   guest control flow kept off the scheduler per second (kw2_cg_dsp.h): tail jumps "
			"followed=%.0f recursive returns local=%.0f calls returned after a followed tail=%.0f missing tail "
			"targets=%.0f\n",
			per(static_cast<double>(followed)), 0.0, per(static_cast<double>(completed)),
			per(static_cast<double>(missing)));
		if (tailCounters)
			tailCounters[0] = tailCounters[1] = tailCounters[2] = 0;
		text += TextUtil::FormatToString(
			"[sched-stats]   dispatch reasons per second: scheduler=%.0f yield=%.0f return-resume=%.0f jump=%.0f\n",
			per(static_cast<double>(r.reasons[0])), per(static_cast<double>(r.reasons[1])),
			per(static_cast<double>(r.reasons[2])), per(static_cast<double>(r.reasons[3])));
		if (r.detail)
		{
			static constexpr const char* names[] = {"scheduler", "yield", "return-resume", "jump"};
			for (int reason = 1; reason < 4; ++reason)
			{
				text += TextUtil::FormatToString("[sched-stats]   %s (prev entry->pc):", names[reason]);
				for (const auto& [pair, count] : topEntries(r.reasonPairs[reason], 14))
					text += TextUtil::FormatToString(" %06x->%06x:%.0f", pair.first, pair.second, per(static_cast<double>(count)));
				text += TextUtil::FormatToString("\n");
			}
		}
		// The exit map, like the dispatch map, is filled at the detail level only, so at other
		// levels just the title is printed.
		auto histogram = [&](const char* title, const std::unordered_map<uint32_t, uint64_t>& map) {
			text += TextUtil::FormatToString("[sched-stats]   %s:", title);
			for (const auto& [pc, count] : topEntries(map, 12))
				text += TextUtil::FormatToString(" %06x:%.0f", pc, per(static_cast<double>(count)));
			text += TextUtil::FormatToString("\n");
		};
		histogram("dispatch pcs", r.dispatchPcs);
		histogram("exit pcs (ctx->pc after return)", r.exitPcs);
		text += TextUtil::FormatToString("[sched-stats]   transfers(exceptions)=%.0f/s\n", per(static_cast<double>(r.transfers)));
		const double ticksPerNs = tscTicksPerNs();
		// estimatedCycles is a running total, so the value at the window's start is subtracted;
		// the min keeps the unsigned difference from wrapping. Pacing ticks become milliseconds:
		// at 3 ticks per ns, 30,000,000 ticks are 10 ms.
		text += TextUtil::FormatToString(
			"[sched-stats]   guest clock per second: estimated %.1f Mcycles, added by the wall-clock floor %.1f "
			"Mcycles (EE clock 294.9 M/s); slept for vblank pacing %.1f ms in %.0f waits\n",
			per(static_cast<double>(r.estimatedCycles - std::min(r.estimatedCycles, r.windowStartEstimate))) / 1e6,
			per(static_cast<double>(r.wallFloorCycles)) / 1e6,
			per(static_cast<double>(r.pacingTicks) / (ticksPerNs * 1e6)), per(static_cast<double>(r.pacingSleeps)));
		const double total = static_cast<double>(
			r.guestWaitLoopTicks + r.guestOtherTicks + r.schedWaitLoopTicks + r.schedOtherTicks);
		// An empty window has a total of zero and shows 0 percent instead of dividing by it.
		auto pct = [total](uint64_t v) { return total > 0 ? 100.0 * static_cast<double>(v) / total : 0.0; };
		text += TextUtil::FormatToString(
			"[sched-stats]   time in run(): guest wait-loop %.1f%%, guest other %.1f%%, scheduler around wait-loop "
			"dispatches %.1f%%, scheduler around other dispatches %.1f%% (rdtsc, run() only; %.0f Mtsc/s)\n",
			pct(r.guestWaitLoopTicks), pct(r.guestOtherTicks), pct(r.schedWaitLoopTicks), pct(r.schedOtherTicks),
			per(total) / 1e6);
		writeReport(out, text);

		// Switches carry over, and the cycle estimate becomes the next window's starting point.
		// Everything else goes back to its default, including the last exit, so the time spent
		// printing is not charged to the scheduler.
		const Record fresh = [&] {
			Record n;
			n.enabled = r.enabled;
			n.detail = r.detail;
			n.reportInPacing = r.reportInPacing;
			n.windowStartNs = nowNs;
			n.windowStartEstimate = r.estimatedCycles;
			n.estimatedCycles = r.estimatedCycles;
			return n;
		}();
		r = fresh;
		return true;
	}
} // namespace eeSchedStats

void EeScheduler::reportStats()
{
	if (!eeSchedStats::on())
		return;
	uint64_t tail[3];
	eeRuntime::readTailJumpCounters(tail);
	// The runtime's counters are reset only after a report was printed; until then they go on
	// adding up for the whole window.
	if (eeSchedStats::report(nowNs(), tail, nullptr))
		eeRuntime::resetTailJumpCounters();
}

// ---------------------------------------------------------------------------
// Trace ring

void EeScheduler::recordSchedTrace(char kind, int32_t threadId, uint32_t depth, const R5900Context& ctx)
{
	EeSchedTraceEntry& e = g_trace[g_traceCounter & 0xFF];
	e.kind = kind;
	e.threadId = threadId;
	e.depth = depth;
	e.pc = ctx.pc;
	e.ra = ctx.r[GPR_RA].u32[0];
	e.sp = ctx.r[GPR_SP].u32[0];
	++g_traceCounter;
}

void EeScheduler::printSchedTrace(FILE* out)
{
	std::string text;
	text += TextUtil::FormatToString("[sched-trace] oldest first:\n");
	for (uint32_t i = 0; i < 256; ++i)
	{
		// Starts at the oldest slot: after 300 entries the counter's low bits are 44, so the walk
		// goes from slot 44 round to 43, the newest.
		const EeSchedTraceEntry& e = g_trace[(g_traceCounter + i) & 0xFF];
		// A kind of 0 marks a slot that has not been written yet.
		if (e.kind == 0)
			continue;
		text += TextUtil::FormatToString("  %c th=%d d=%u pc=0x%x ra=0x%x sp=0x%x\n", e.kind, e.threadId, e.depth, e.pc, e.ra, e.sp);
	}
	eeSchedStats::writeReport(out, text);
}

// ---------------------------------------------------------------------------
// Snapshot

void EeScheduler::publishSnapshot()
{
	// Built in the spare record, whose vectors keep their room from the
	// snapshot it last replaced, so that a publish allocates nothing.
	EeSchedulerStats& s = m_snapshotSpare;
	s.threads.clear();
	s.semaphores.clear();
	s.eventFlags.clear();
	s.cycle = m_cycle;
	s.sliceEnd = m_sliceEnd;
	s.nextDueCycle = m_nextDueCycle.load(std::memory_order_relaxed);
	s.currentThreadId = m_currentId;
	s.threads.reserve(m_threads.size());
	for (const auto& [id, t] : m_threads)
	{
		// Threads with negative ids are left out of the snapshot.
		if (id < 0)
			continue;
		const R5900Context& ctx = t.currentContext();
		EeThreadRow row{};
		row.id = id;
		row.pc = ctx.pc;
		row.ra = ctx.r[GPR_RA].u32[0];
		row.sp = ctx.r[GPR_SP].u32[0];
		row.gp = ctx.r[GPR_GP].u32[0];
		row.entry = t.entry;
		row.stack = t.stack;
		row.stackSize = t.stackSize;
		row.createGp = t.gp;
		row.initialPriority = t.initialPriority;
		row.currentPriority = t.currentPriority;
		row.status = static_cast<uint8_t>(t.status);
		row.waitKind = static_cast<uint8_t>(t.waitState.kind);
		// The target is a variant, and std::get throws on the wrong alternative, so the wait kind
		// is tested first. For other kinds waitId stays at the value row{} gave it.
		if (t.waitState.kind == EeWaitKind::Semaphore)
			row.waitId = std::get<EeSemaphoreWaitTarget>(t.waitState.target).id;
		else if (t.waitState.kind == EeWaitKind::EventFlag)
			row.waitId = std::get<EeEventFlagWaitTarget>(t.waitState.target).id;
		row.suspendCount = t.suspendCount;
		row.wakeupCount = t.wakeupCount;
		row.frameCount = static_cast<uint32_t>(t.callFrames.size());
		s.threads.push_back(row);
	}
	for (const auto& [id, sema] : m_semaphores)
		s.semaphores.push_back({id, sema.count, sema.maxCount, static_cast<int32_t>(sema.waiters.size())});
	for (const auto& [id, flag] : m_eventFlags)
		s.eventFlags.push_back(
			{id, flag.bits, flag.initialBits, flag.attribute, static_cast<int32_t>(flag.waiters.size())});
	// Sorted by id so that readers get a steady order whatever order the maps have.
	auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
	std::sort(s.threads.begin(), s.threads.end(), byId);
	std::sort(s.semaphores.begin(), s.semaphores.end(), byId);
	std::sort(s.eventFlags.begin(), s.eventFlags.end(), byId);

	// Only the numbering and the swap need the lock. Readers are not held up while the record is
	// built, and the replaced snapshot becomes the next spare.
	std::lock_guard<std::mutex> lock(m_snapshotMutex);
	s.sequence = ++m_snapshotSequence;
	std::swap(m_snapshot, s);
}

void EeScheduler::statsSnapshot(EeSchedulerStats& out) const
{
	// Copying under the lock gives the reader one whole publish, not a mix of two.
	std::lock_guard<std::mutex> lock(m_snapshotMutex);
	out = m_snapshot;
}
