/*
 * Schedules the guest's threads on one host thread and runs their translated code. runLoop handles
 * pending events, picks a thread from the ready queues, and lets dispatch call the function at its
 * pc. Kernel calls made from guest code change thread states and queues; when the caller must
 * block or give way they throw EeDispatcherTransfer, which runLoop catches before choosing again.
 * Each thread carries a stack of call frames on top of its base context, so interrupts and host
 * calls run on a thread without disturbing the registers below. The current thread is not in a
 * ready queue, and a thread in a queue has status Ready; the transfers rely on this.
 */
#include "runtime/kernel/EeScheduler.h"

#include "common/Assertions.h"
#include "common/EnvironmentSwitches.h"
#include "runtime/kernel/EeKernelServices.h"
#include "runtime/kernel/QvTimeline.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeSchedStats.h"
#include "runtime/sdk/GuestMemoryAccess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace
{
	struct LoopSwitches
	{
		bool dispatchBudget;
		bool pumpAlways;
		uint32_t stressYield;
	};

	const LoopSwitches& loopSwitches()
	{
		// The environment is read once, at first use; later changes to these variables have no
		// effect on a running process.
		static const LoopSwitches switches = [] {
			LoopSwitches s{};
			s.dispatchBudget = envsw::onUnlessZero("KW2X_DISPATCH_BUDGET");
			s.pumpAlways = envsw::offUnlessSet("KW2X_EVENT_PUMP_ALWAYS");
			s.stressYield = static_cast<uint32_t>(envsw::unsignedInteger("KW2X_STRESS_YIELD", 0));
			return s;
		}();
		return switches;
	}

	std::atomic<uint64_t> g_threadSerial{0};
	// Adding one makes the first serial 1, so 0 stays the value of a thread that was not given
	// one. The counter is shared by all schedulers of the process.
	uint64_t nextThreadSerial() { return g_threadSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

	// Keeps a priority usable as an index into m_ready. Lower numbers are more urgent, and 0 is
	// the top level.
	int32_t clampPriority(int32_t p) { return std::clamp(p, 0, EeScheduler::PriorityLevels - 1); }

	void eraseFirst(std::deque<int32_t>& queue, int32_t id)
	{
		auto it = std::find(queue.begin(), queue.end(), id);
		if (it != queue.end())
			queue.erase(it);
	}

	bool isWaiting(const EeThread& t)
	{
		return t.status == EeThreadStatus::Waiting || t.status == EeThreadStatus::WaitingSuspended;
	}
} // namespace

EeScheduler::EeScheduler(KW2Runtime* runtime)
	: m_runtime(runtime)
{
	eeSchedStats::configure(nowNs());
}

EeScheduler::~EeScheduler()
{
	m_stopRequested = true;
	m_yieldRequested = true;
	{
		// The flags are set first and the mutex is then taken and dropped before the notification.
		// A waiter that tests the flags under this mutex has either seen them or is already asleep
		// when the notification comes, so it cannot miss it.
		std::lock_guard<std::mutex> lock(m_eventMutex);
	}
	m_eventCv.notify_all();
}

void EeScheduler::setClockSource(EeClockSource clock)
{
	m_clock = std::move(clock);
	// Readings of the old and new clock have unrelated origins, so the stored wall origin is
	// discarded and has to be taken again.
	m_wallOriginSet = false;
	m_wallCountdown = 0;
}

int64_t EeScheduler::nowNs() const
{
	if (m_clock.now)
		return m_clock.now();
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// ---------------------------------------------------------------------------
// Lifecycle and binding

void EeScheduler::clearTables()
{
	for (auto& q : m_ready)
		q.clear();
	m_threads.clear();
	// The cached pointer refers into m_threads and must go when the table is emptied.
	m_cacheId = 0;
	m_cacheThread = nullptr;
	m_semaphores.clear();
	m_eventFlags.clear();
	m_alarms.clear();
	for (auto& set : m_handlers)
		set = HandlerSet{};
	m_invocationStacks.clear();
	m_freeInvocationStacks.clear();
}

// Resets the kernel to its boot state and creates thread 1 from the given context. The thread is
// left Ready, not Running; bindCallingThread or runLoop makes it current. The calling host thread
// is recorded as the game thread.
void EeScheduler::start(uint8_t* rdram, const R5900Context& initial)
{
	m_gameThread = std::this_thread::get_id();
	m_rdram = rdram;
	clearTables();
	// Id 1 belongs to the main thread, so created threads start at 2. Host-call threads count down
	// from -1, which lets the sign of an id tell the two sorts apart.
	m_nextThreadId = 2;
	m_nextHostThreadId = -1;
	m_nextSemaId = 1;
	m_nextEventFlagId = 1;
	m_nextAlarmId = 1;
	m_currentId = 0;
	m_preemptPending = false;
	m_requeueAtBack = false;
	m_inInterruptHandler = false;
	// A stop the runtime asked for before the kernel started still holds.
	m_stopRequested = eeRuntime::stopRequested(m_runtime);
	// An early stop also raises the yield flag, so the first checkpoint gives up control at once.
	m_yieldRequested = m_stopRequested.load();
	m_cycle = 0;
	m_dispatchCountdown = 4095;
	m_callSequence = 0;
	renewSlice();
	{
		// The event queue is shared with other host threads, so it is emptied under its mutex.
		std::lock_guard<std::mutex> lock(m_eventMutex);
		m_eventQueue.clear();
		m_crossThreadEvents = 0;
		m_timedEvents.clear();
		m_nextDueCycle = 0;
		m_timedSequence = 0;
		m_pendingCalls.clear();
	}
	m_vblankCount = 0;
	m_vsyncFlagAddress = 0;
	m_vsyncCountAddress = 0;
	m_vsyncHandler = 0;
	m_vsyncGp = 0;
	m_vsyncSp = 0;
	m_timerInterruptBits = 0;
	eeRuntime::setVblankSlot(m_runtime, 0, false);
	eeRuntime::resetEeTimers(m_runtime);

	EeThread main;
	main.id = 1;
	main.serial = nextThreadSerial();
	main.baseContext = initial;
	main.entry = initial.pc;
	main.gp = initial.r[GPR_GP].u32[0];
	// Priority 0 is above the 1 to 127 that createThread accepts, so the main thread outranks
	// created threads until its priority is changed.
	main.initialPriority = 0;
	main.currentPriority = 0;
	main.status = EeThreadStatus::Ready;
	m_threads.emplace(1, std::move(main));
	m_ready[0].push_back(1);
	m_started = true;

	const uint32_t period = guestVblankPeriod();
	// Converts the period from microseconds to cycles, rounding up: a remainder adds one whole
	// cycle, so the first vblank is not due a fraction early. The product is formed in 64 bits
	// because it can exceed 32.
	const uint64_t periodCycles = (static_cast<uint64_t>(period) * EeClockHz + 999999) / 1000000;
	EeEvent vblank;
	vblank.kind = EeEventKind::VblankStart;
	// The event carries both a guest-cycle deadline and a wall-clock deadline; the factor 1000
	// turns microseconds into nanoseconds.
	addTimedEvent(m_cycle + periodCycles, nowNs() + static_cast<int64_t>(period) * 1000, vblank);
	publishSnapshot();
}

// Gives the thread the CPU with a fresh time slice and primes the lookup cache. The caller must
// already have taken it out of its ready queue, or it would be running and queued together.
void EeScheduler::makeCurrent(EeThread& thread)
{
	thread.status = EeThreadStatus::Running;
	m_currentId = thread.id;
	m_cacheId = thread.id;
	m_cacheThread = &thread;
	renewSlice();
	m_requeueAtBack = false;
}

void EeScheduler::renewSlice() { m_sliceEnd = m_cycle + TimeSlice; }

// Leaves the old thread's status as it is, so callers set the new status or queue the thread
// themselves before the next consistency check.
void EeScheduler::clearCurrent() { m_currentId = 0; }

// Makes sure a kernel call has a current thread to act on. The first call starts the kernel from
// ctx, or from a blank context when ctx is null, and takes the main thread off its queue. Later
// calls do nothing to a thread that is already current.
void EeScheduler::bindCallingThread(R5900Context* ctx, uint8_t* rdram)
{
	if (!m_started)
	{
		start(rdram, ctx ? *ctx : R5900Context{});
		if (EeThread* main = highestReadyThread())
			makeCurrent(*main);
		return;
	}
	if (rdram)
		m_rdram = rdram;
	if (m_currentId != 0)
		return;
	// A main thread that waits, sleeps or is suspended stays where it is:
	// making it current would leave it running and queued at once.
	EeThread* main = findThread(1);
	if (main && main->status == EeThreadStatus::Ready)
	{
		removeFromReadyQueue(*main);
		makeCurrent(*main);
	}
}

EeThread* EeScheduler::lookupCurrent()
{
	if (m_currentId == 0)
		return nullptr;
	// The cache is matched by id, since clearCurrent leaves the pointer behind. Code that removes
	// a thread must reset it, as eraseThread does, because a reused id would otherwise match a
	// dangling pointer.
	if (m_cacheThread && m_cacheId == m_currentId)
		return m_cacheThread;
	EeThread* t = findThread(m_currentId);
	m_cacheId = m_currentId;
	m_cacheThread = t;
	return t;
}

EeThread* EeScheduler::currentThread() { return lookupCurrent(); }

// Tests the invariants a transfer depends on: the current thread is Running, and each queued id
// names a Ready thread, is not the current one, and sits in the queue of its clamped priority. A
// Ready thread that was never queued would not be scheduled again.
bool EeScheduler::schedulerConsistent()
{
	if (m_currentId != 0)
	{
		const EeThread* cur = lookupCurrent();
		if (!cur || cur->status != EeThreadStatus::Running)
			return false;
	}
	size_t queued = 0;
	for (int32_t p = 0; p < PriorityLevels; ++p)
	{
		for (const int32_t id : m_ready[p])
		{
			const EeThread* t = findThread(id);
			if (!t || id == m_currentId || t->status != EeThreadStatus::Ready || clampPriority(t->currentPriority) != p)
				return false;
			++queued;
		}
	}
	// As many entries as Ready threads: one left out or queued twice shows here.
	const size_t ready = static_cast<size_t>(std::count_if(m_threads.begin(), m_threads.end(),
		[](const auto& entry) { return entry.second.status == EeThreadStatus::Ready; }));
	return queued == ready;
}

void EeScheduler::assertConsistentBeforeTransfer()
{
	BRONTAL_ASSERT(schedulerConsistent(), "EE scheduler: the current thread or a ready queue is inconsistent");
}

// Points at the top call frame's context, or the base context when there are no frames. Pushing a
// frame may move the frame storage, so the pointer must not be kept across a guest call.
R5900Context* EeScheduler::currentGuestContext()
{
	EeThread* t = lookupCurrent();
	return t ? &t->currentContext() : nullptr;
}

EeThread* EeScheduler::findThread(int32_t id)
{
	auto it = m_threads.find(id);
	return it == m_threads.end() ? nullptr : &it->second;
}

void EeScheduler::eraseThread(int32_t id)
{
	m_threads.erase(id);
	// The cache is dropped whichever thread is removed, which costs one extra lookup and cannot
	// leave a stale pointer.
	m_cacheId = 0;
	m_cacheThread = nullptr;
}

// Does more than end an idle wait: it also requests a stop, so runLoop leaves at its next test.
void EeScheduler::wake()
{
	m_stopRequested = true;
	m_yieldRequested = true;
	{
		std::lock_guard<std::mutex> lock(m_eventMutex);
	}
	m_eventCv.notify_all();
}

// Copies the main thread's base context, not that of a frame running on it, so the runtime sees
// where the main program stands and not an interrupt handler.
void EeScheduler::syncRuntimeContext()
{
	if (EeThread* main = findThread(1))
	{
		eeRuntime::setRuntimeContext(m_runtime, main->baseContext);
		eeRuntime::publishRegisters(m_runtime, main->baseContext);
	}
}

void EeScheduler::mirrorRegisters(const R5900Context& ctx) { eeRuntime::publishRegisters(m_runtime, ctx); }

// ---------------------------------------------------------------------------
// Ready queues and preemption

void EeScheduler::makeReady(EeThread& thread, bool atFront)
{
	thread.status = EeThreadStatus::Ready;
	auto& q = m_ready[clampPriority(thread.currentPriority)];
	if (atFront)
		q.push_front(thread.id);
	else
		q.push_back(thread.id);
}

// Removes the thread it returns from its queue, so the caller has to make it current or queue it
// again. Ids whose thread no longer exists are discarded on the way.
EeThread* EeScheduler::highestReadyThread()
{
	for (auto& q : m_ready)
	{
		while (!q.empty())
		{
			const int32_t id = q.front();
			q.pop_front();
			if (EeThread* t = findThread(id))
				return t;
		}
	}
	return nullptr;
}

// Looks in the queue of the current priority, so it must run before the status or the priority is
// changed; otherwise the entry stays behind.
void EeScheduler::removeFromReadyQueue(EeThread& thread)
{
	if (thread.status == EeThreadStatus::Ready)
		eraseFirst(m_ready[clampPriority(thread.currentPriority)], thread.id);
}

// Notes that a more urgent thread has become ready. With the current thread at 40, one at 39
// counts and another at 40 does not. The yield flag is raised only on force or inside an interrupt
// handler; otherwise the pending mark waits for rescheduleIfNeeded or the next pump.
void EeScheduler::markPreemption(EeThread& thread, bool force)
{
	EeThread* cur = lookupCurrent();
	if (!cur || thread.currentPriority >= cur->currentPriority)
		return;
	m_preemptPending = true;
	if (force || m_inInterruptHandler)
		m_yieldRequested = true;
}

// Ends a kernel call by switching threads if one is pending. When it switches it throws, so code
// after the call is skipped: results for the guest must already be in its context. In interrupt
// context the mark is left standing for later.
void EeScheduler::rescheduleIfNeeded(bool interruptContext)
{
	if (interruptContext || m_inInterruptHandler || !m_preemptPending)
		return;
	// A host-call thread runs its call to the end; the switch happens when
	// it is done.
	if (m_currentId < 0)
		return;
	if (EeThread* cur = lookupCurrent())
	{
		// The thread was interrupted, not finished with its turn, so it goes to the front of its
		// queue.
		makeReady(*cur, true);
		clearCurrent();
	}
	m_preemptPending = false;
	m_requeueAtBack = false;
	publishSnapshot();
	assertConsistentBeforeTransfer();
	throw EeDispatcherTransfer{};
}

// The non-throwing counterpart of rescheduleIfNeeded, used by dispatch once the guest function has
// returned and there is nothing to unwind. A thread whose slice ran out goes to the back of its
// queue, one that was merely preempted to the front.
void EeScheduler::applyPendingPreemption()
{
	if (!m_preemptPending)
		return;
	if (m_currentId < 0)
	{
		// Host-call threads never enter a ready queue.
		m_preemptPending = false;
		m_requeueAtBack = false;
		return;
	}
	if (EeThread* cur = lookupCurrent())
	{
		makeReady(*cur, !m_requeueAtBack);
		clearCurrent();
	}
	m_preemptPending = false;
	m_requeueAtBack = false;
}

// The checkpoint of running code: charges the cycles and answers whether to return to the
// scheduler. True comes from the stress switch, a pending yield or stop, a due event, or a used-up
// slice with a rival ready. It does not switch threads itself; it leaves flags for the loop.
bool EeScheduler::shouldYield(uint64_t cycles)
{
	const uint32_t scale = eeClockScale();
	// The scale is 16.16 fixed point, with 0x10000 meaning one. At 0x8000, 8 cycles become (8 *
	// 32768) >> 16 = 4.
	if (scale != 0x10000)
		cycles = (cycles * scale) >> 16;
	// Charged before the tests below, so that deadlines and the slice are compared with the
	// advanced clock.
	accountCycles(cycles);
	const bool stats = eeSchedStats::on();
	if (stats)
	{
		auto& r = eeSchedStats::record();
		++r.checkpoints;
		r.checkpointCycles += cycles;
	}

	const uint32_t stress = loopSwitches().stressYield;
	if (stress > 0 && ++m_stressCount >= stress)
	{
		m_stressCount = 0;
		if (stats)
			eeSchedStats::countYield(eeSchedStats::YieldReason::Stress);
		return true;
	}
	if (m_yieldRequested || m_stopRequested)
	{
		if (stats)
			eeSchedStats::countYield(eeSchedStats::YieldReason::Pending);
		return true;
	}
	if (timedEventDueByCycle())
	{
		// Records the reason in a flag, so shouldPump also answers yes when the loop gets control
		// back.
		m_yieldRequested = true;
		if (stats)
			eeSchedStats::countYield(eeSchedStats::YieldReason::Deadline);
		return true;
	}
	if (m_sliceEnd <= m_cycle)
	{
		// Host-call threads have negative ids and are not time-sliced, as they must not enter a
		// ready queue.
		EeThread* cur = m_currentId > 0 ? lookupCurrent() : nullptr;
		if (cur)
		{
			const int32_t p = clampPriority(cur->currentPriority);
			// Equal priority is included, unlike in markPreemption: this is what makes equals take
			// turns. A thread at 40 yields here to a ready one at 0 to 40, but not to one at 41.
			for (int32_t i = 0; i <= p; ++i)
			{
				if (!m_ready[i].empty())
				{
					m_preemptPending = true;
					m_requeueAtBack = true;
					if (stats)
						eeSchedStats::countYield(eeSchedStats::YieldReason::Slice);
					return true;
				}
			}
		}
		// With no rival ready the thread simply gets another slice.
		renewSlice();
		m_requeueAtBack = false;
	}
	return false;
}

// Blocks the current thread and unwinds to runLoop, so it does not return. The thread is put in no
// ready queue; it runs again after releaseWait. A suspend count that is still held turns the state
// into WaitingSuspended, so both the wait and the suspension must end first.
[[noreturn]] void EeScheduler::transfer(EeWaitState wait)
{
	if (EeThread* cur = lookupCurrent())
	{
		cur->waitState = std::move(wait);
		cur->status = cur->suspendCount != 0 ? EeThreadStatus::WaitingSuspended : EeThreadStatus::Waiting;
	}
	clearCurrent();
	publishSnapshot();
	assertConsistentBeforeTransfer();
	throw EeDispatcherTransfer{};
}

static_assert(std::is_trivially_destructible_v<EeWaitTarget>, "a wait target must leave its caller nothing to destroy");

// Same as above for waits without a continuation, filling the wait state in place so that no
// object with a destructor is held by the caller while the exception passes.
[[noreturn]] void EeScheduler::transfer(EeWaitKind kind, const EeWaitTarget& target)
{
	if (EeThread* cur = lookupCurrent())
	{
		cur->waitState.kind = kind;
		cur->waitState.target = target;
		cur->waitState.continuation = nullptr;
		cur->status = cur->suspendCount != 0 ? EeThreadStatus::WaitingSuspended : EeThreadStatus::Waiting;
	}
	clearCurrent();
	publishSnapshot();
	throw EeDispatcherTransfer{};
}

// Ends a wait and hands its result to the guest in v0. The caller must already have taken the
// thread off the object's waiter list; this function does not touch it.
void EeScheduler::releaseWait(EeThread& thread, int32_t result, bool force)
{
	// Moved out before the wait state is reset, which would destroy it. runLoop calls it later,
	// when the thread is next current and before its guest code continues.
	EeContinuation continuation = std::move(thread.waitState.continuation);
	thread.waitState = EeWaitState{};
	R5900Context& ctx = thread.currentContext();
	// The 32-bit result is sign-extended, so -418 becomes 0xFFFFFFFFFFFFFE5E, and the upper half
	// of the 128-bit register is cleared.
	ctx.r[GPR_V0].s64[0] = result;
	ctx.r[GPR_V0].u64[1] = 0;
	thread.resumeContinuation = std::move(continuation);
	if (thread.suspendCount == 0)
	{
		makeReady(thread, false);
		markPreemption(thread, force);
	}
	else
	{
		// The wait is over but the suspension is not: resumeThread queues the thread when its
		// count reaches zero.
		thread.status = EeThreadStatus::Suspended;
	}
}

// Withdraws a wait without a result. For semaphores and event flags the id must leave the waiter
// list, or a later signal could go to a thread that no longer waits. The kind and the variant
// alternative must agree, because std::get throws on a mismatch.
void EeScheduler::cancelWait(EeThread& thread)
{
	const EeWaitKind kind = thread.waitState.kind;
	if (kind == EeWaitKind::Semaphore)
	{
		const auto& target = std::get<EeSemaphoreWaitTarget>(thread.waitState.target);
		if (EeSemaphore* s = findSema(static_cast<int32_t>(target.id)))
		{
			auto it = std::find(s->waiters.begin(), s->waiters.end(), thread.id);
			if (it != s->waiters.end())
				s->waiters.erase(it);
		}
	}
	else if (kind == EeWaitKind::EventFlag)
	{
		const auto& target = std::get<EeEventFlagWaitTarget>(thread.waitState.target);
		if (EeEventFlag* f = findEventFlag(static_cast<int32_t>(target.id)))
		{
			auto it = std::find(f->waiters.begin(), f->waiters.end(), thread.id);
			if (it != f->waiters.end())
				f->waiters.erase(it);
		}
	}
	thread.waitState = EeWaitState{};
}

// ---------------------------------------------------------------------------
// Thread operations

int32_t EeScheduler::createThread(const EeThreadParams& params)
{
	if (params.initialPriority < 1 || params.initialPriority > 127)
		return kernelError::IllegalPriority;
	int32_t id = -1;
	// Ids 2 to 255 give 254 candidates, so this many probes try each one once. The search
	// continues from the last id given and wraps from 255 to 2, which delays the reuse of a
	// deleted thread's id.
	for (int probe = 0; probe < 254; ++probe)
	{
		const int32_t candidate = m_nextThreadId;
		m_nextThreadId = m_nextThreadId >= 255 ? 2 : m_nextThreadId + 1;
		if (candidate >= 2 && candidate <= 255 && !m_threads.count(candidate))
		{
			id = candidate;
			break;
		}
	}
	if (id < 0)
		return kernelError::Failure;
	EeThread t;
	t.id = id;
	t.serial = nextThreadSerial();
	t.baseContext.reset();
	t.entry = params.entry;
	t.stack = params.stack;
	t.stackSize = params.stackSize;
	t.gp = params.gp;
	t.attribute = params.attribute;
	t.option = params.option;
	t.initialPriority = params.initialPriority;
	t.currentPriority = params.initialPriority;
	// The new thread stays Dormant and unqueued until startThread prepares its registers.
	t.status = EeThreadStatus::Dormant;
	m_threads.emplace(id, std::move(t));
	publishSnapshot();
	return id;
}

int32_t EeScheduler::startThread(int32_t id, uint32_t argument, const R5900Context& caller, bool force)
{
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (t->status != EeThreadStatus::Dormant)
		return kernelError::ThreadNotDormant;
	R5900Context& ctx = t->baseContext;
	// The context is rebuilt on each start, so nothing from an earlier run of the thread survives.
	ctx.reset();
	ctx.pc = t->entry;
	t->waitState = EeWaitState{};
	t->startArgument = argument;
	t->suspendCount = 0;
	t->wakeupCount = 0;
	// Register values are stored sign-extended, as 32-bit results are on this CPU: 0x80000000
	// becomes 0xFFFFFFFF80000000.
	ctx.r[GPR_A0].s64[0] = static_cast<int32_t>(argument);
	// A zero gp or stack in the thread's record means that the caller's own register is taken
	// over.
	const uint32_t gp = t->gp != 0 ? t->gp : caller.r[GPR_GP].u32[0];
	ctx.r[GPR_GP].s64[0] = static_cast<int32_t>(gp);
	uint32_t sp = caller.r[GPR_SP].u32[0];
	// The stack grows down, so sp starts at its end, rounded down to 16 bytes: stack 0x100000 with
	// size 0x1008 gives 0x101000.
	if (t->stack != 0)
		sp = static_cast<uint32_t>((static_cast<uint64_t>(t->stack) + t->stackSize) & ~uint64_t{15});
	ctx.r[GPR_SP].s64[0] = static_cast<int32_t>(sp);
	// With a return address of 0, a thread that returns from its entry function reaches pc 0,
	// which runLoop takes as its end.
	ctx.r[GPR_RA].s64[0] = 0;
	makeReady(*t, false);
	markPreemption(*t, force);
	publishSnapshot();
	return 0;
}

[[noreturn]] void EeScheduler::exitCurrentThread(bool deleteThread)
{
	if (EeThread* cur = lookupCurrent())
	{
		const int32_t id = cur->id;
		makeDormant(*cur);
		clearCurrent();
		// The main thread is made dormant but not erased, even when deletion was asked for.
		if (deleteThread && id != 1)
		{
			// Read before eraseThread, which destroys the record cur points to.
			const uint32_t stack = cur->ownsStack ? cur->stack : 0;
			eraseThread(id);
			if (stack)
				eeRuntime::guestFree(m_runtime, stack);
		}
	}
	clearCurrent();
	publishSnapshot();
	assertConsistentBeforeTransfer();
	throw EeDispatcherTransfer{};
}

// Removes a Dormant thread. Guest memory is not freed here: a stack that the thread owned is
// passed back in stackToFree for the caller, and 0 means there is none.
int32_t EeScheduler::deleteThread(int32_t id, uint32_t& stackToFree)
{
	stackToFree = 0;
	if (id < 2)
		return kernelError::IllegalThreadId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (t->status != EeThreadStatus::Dormant)
		return kernelError::ThreadNotDormant;
	if (t->ownsStack)
		stackToFree = t->stack;
	releaseInvocationStacks(id);
	eraseThread(id);
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::terminateThread(int32_t id, uint32_t& stackToFree)
{
	stackToFree = 0;
	// A thread cannot terminate itself this way, as this function returns to its caller;
	// exitCurrentThread is the path that unwinds.
	if (id == 0 || id == m_currentId)
		return kernelError::IllegalThreadId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (t->status == EeThreadStatus::Dormant)
		return kernelError::ThreadDormant;
	if (t->ownsStack)
	{
		stackToFree = t->stack;
		t->ownsStack = 0;
		// The stack goes back to the heap, so a restart must not run on it:
		// StartThread allocates a new one of the same size.
		t->stack = 0;
	}
	makeDormant(*t);
	publishSnapshot();
	return 0;
}

// Strips a thread of everything that belongs to its run: queue entry, wait, continuation, counts,
// frames and invocation stacks. The queue entry and the wait go first because finding them needs
// the old status and wait state. It does not clear the current thread; callers do that.
void EeScheduler::makeDormant(EeThread& thread)
{
	removeFromReadyQueue(thread);
	cancelWait(thread);
	thread.status = EeThreadStatus::Dormant;
	thread.waitState = EeWaitState{};
	thread.resumeContinuation = nullptr;
	thread.suspendCount = 0;
	thread.wakeupCount = 0;
	thread.callFrames.clear();
	releaseInvocationStacks(thread.id);
}

int32_t EeScheduler::changePriority(int32_t id, int32_t priority, bool force, int32_t& oldPriority)
{
	if (priority < 1 || priority > 127)
		return kernelError::IllegalPriority;
	if (id == 0)
		id = m_currentId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	oldPriority = t->currentPriority;
	if (t->status == EeThreadStatus::Ready)
	{
		// Taken out under the old priority and put back under the new one; changing the number
		// first would make the search look in the wrong queue.
		removeFromReadyQueue(*t);
		t->currentPriority = priority;
		makeReady(*t, false);
		markPreemption(*t, force);
	}
	else
	{
		t->currentPriority = priority;
		if (t->id == m_currentId && t->status == EeThreadStatus::Running)
		{
			// Only strictly more urgent queues matter: a running thread set to 40 gives way to
			// levels 0 to 39, not to an equal. The switch itself waits for the pending mark to be
			// acted on.
			for (int32_t i = 0; i < priority; ++i)
			{
				if (!m_ready[i].empty())
				{
					m_preemptPending = true;
					break;
				}
			}
		}
	}
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::rotateReadyQueue(int32_t priority)
{
	if (priority > 127)
		return kernelError::IllegalPriority;
	EeThread* cur = m_currentId > 0 ? lookupCurrent() : nullptr;
	// Priority 0 stands for the caller's own level.
	if (priority == 0)
		priority = cur ? cur->currentPriority : 0;
	if (priority < 0)
		return kernelError::IllegalPriority;
	if (cur && cur->currentPriority == priority)
	{
		// The running thread is not in the queue, so rotating its level means queueing it last.
		// With thread 3 running and 7 and 9 waiting, the queue becomes 7, 9, 3 and 7 runs next.
		// The pending mark lets rescheduleIfNeeded transfer although no thread is current.
		makeReady(*cur, false);
		clearCurrent();
		m_preemptPending = true;
	}
	else
	{
		auto& q = m_ready[priority];
		// Fewer than two entries would come back in the same order.
		if (q.size() >= 2)
		{
			const int32_t first = q.front();
			q.pop_front();
			q.push_back(first);
		}
	}
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::suspendThread(int32_t id, bool force)
{
	if (id == 0)
		id = m_currentId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (t->status == EeThreadStatus::Dormant)
		return kernelError::ThreadDormant;
	// Suspensions nest: two calls need two resumes, whatever state the thread is in.
	++t->suspendCount;
	switch (t->status)
	{
	case EeThreadStatus::Running:
		t->status = EeThreadStatus::Suspended;
		// The thread loses the CPU without being queued, and the pending mark makes the scheduler
		// choose another.
		clearCurrent();
		m_preemptPending = true;
		break;
	case EeThreadStatus::Ready:
		removeFromReadyQueue(*t);
		t->status = EeThreadStatus::Suspended;
		break;
	case EeThreadStatus::Waiting:
		t->status = EeThreadStatus::WaitingSuspended;
		break;
	default:
		break;
	}
	if (force && m_inInterruptHandler)
		m_preemptPending = true;
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::resumeThread(int32_t id)
{
	if (id == 0)
		return kernelError::IllegalThreadId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (t->suspendCount == 0)
		return kernelError::ThreadNotSuspended;
	if (--t->suspendCount == 0)
	{
		// The thread goes back to plain waiting, as its wait has not ended. The Suspended branch
		// covers a thread with nothing left to wait for, which can be queued.
		if (t->status == EeThreadStatus::WaitingSuspended)
			t->status = EeThreadStatus::Waiting;
		else if (t->status == EeThreadStatus::Suspended)
		{
			makeReady(*t, false);
			markPreemption(*t, false);
		}
	}
	publishSnapshot();
	return 0;
}

void EeScheduler::sleepCurrentThread()
{
	EeThread* cur = lookupCurrent();
	if (!cur)
		return;
	// A wakeup that came before the sleep was counted by wakeupThread; one is used up here and the
	// call returns with result 0 instead of blocking.
	if (cur->wakeupCount > 0)
	{
		--cur->wakeupCount;
		R5900Context& ctx = cur->currentContext();
		ctx.r[GPR_V0].u64[0] = 0;
		ctx.r[GPR_V0].u64[1] = 0;
		publishSnapshot();
		return;
	}
	transfer(EeWaitKind::Sleep, EeWaitTarget{});
}

int32_t EeScheduler::wakeupThread(int32_t id, bool force)
{
	if (id == 0 || id == m_currentId)
		return kernelError::IllegalThreadId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (t->status == EeThreadStatus::Dormant)
		return kernelError::ThreadDormant;
	// Only a sleeping thread is released. For a thread that waits on something else, or does not
	// wait, the wakeup is saved for its next sleep.
	if (isWaiting(*t) && t->waitState.kind == EeWaitKind::Sleep)
		releaseWait(*t, 0, force);
	else
		++t->wakeupCount;
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::cancelWakeup(int32_t id)
{
	if (id == 0)
		id = m_currentId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	const uint32_t old = t->wakeupCount;
	t->wakeupCount = 0;
	publishSnapshot();
	// Answers how many saved wakeups were discarded.
	return static_cast<int32_t>(old);
}

int32_t EeScheduler::releaseWaitThread(int32_t id, bool force)
{
	if (id == 0)
		return kernelError::IllegalThreadId;
	EeThread* t = findThread(id);
	if (!t)
		return kernelError::NoSuchThread;
	if (!isWaiting(*t))
		return kernelError::ThreadNotWaiting;
	// Must come first: it needs the wait target to find the waiter list. It also drops the
	// continuation, so the thread resumes with the WaitReleased result alone.
	cancelWait(*t);
	releaseWait(*t, kernelError::WaitReleased, force);
	publishSnapshot();
	return 0;
}

void EeScheduler::setupCurrentThread(uint32_t stack, uint32_t stackSize, uint32_t gp)
{
	if (EeThread* cur = lookupCurrent())
	{
		cur->stack = stack;
		cur->stackSize = stackSize;
		cur->gp = gp;
		publishSnapshot();
	}
}

// ---------------------------------------------------------------------------
// The loop

bool EeScheduler::shouldPump() const
{
	return loopSwitches().pumpAlways || m_yieldRequested || m_preemptPending || m_timerInterruptBits != 0 ||
		m_crossThreadEvents.load(std::memory_order_relaxed) != 0 || timedEventDueByCycle();
}

// Called when the base context has reached pc 0 with no frames left. The record stays in the table
// as Dormant, so the thread can be started again or, for a host-call thread, reused.
void EeScheduler::threadEnded(EeThread& thread)
{
	makeDormant(thread);
	clearCurrent();
	syncRuntimeContext();
	publishSnapshot();
}

// Runs until a stop is requested. Each pass pumps events if needed, makes sure a thread is
// current, and then takes one step with it: a continuation, the end of a frame, a nested call or a
// dispatch. A transfer thrown in any of these lands in the catch below and begins a new pass;
// other exceptions leave the loop after the state has been published.
void EeScheduler::runLoop()
{
	m_running = true;
	const bool stats = eeSchedStats::on();
	while (!m_stopRequested)
	{
		if (stats && !eeSchedStats::record().reportInPacing)
		{
			++eeSchedStats::record().loopPasses;
			reportStats();
		}
		EeThread* th = nullptr;
		try
		{
			if (shouldPump())
			{
				pumpEvents();
				if (m_stopRequested)
					break;
			}
			if (m_currentId == 0)
			{
				// Guest threads are tried before queued calls. A queued call gets a thread of its
				// own only when no guest thread can run; otherwise it is nested on the running one
				// further down.
				if (EeThread* next = highestReadyThread())
				{
					makeCurrent(*next);
				}
				else if (m_pendingCalls.empty())
				{
					syncRuntimeContext();
					publishSnapshot();
					if (stats)
						++eeSchedStats::record().idleWaits;
					idleWait();
					continue;
				}
				else
				{
					EeThread& host = acquireHostCallThread();
					EeCallFrame frame = std::move(m_pendingCalls.front());
					m_pendingCalls.pop_front();
					makeCurrent(host);
					pushFrame(host, std::move(frame));
				}
			}

			th = lookupCurrent();
			if (!th)
				continue;
			if (th->resumeContinuation)
			{
				// Moved out and cleared before the call, so it runs once even if it throws or sets
				// up a new wait.
				EeContinuation continuation = std::move(th->resumeContinuation);
				th->resumeContinuation = nullptr;
				eeRuntime::clearUnwindFlag();
				continuation(th->currentContext());
				// The continuation may have ended or suspended this thread, so the current thread
				// is looked up again.
				th = lookupCurrent();
				if (!th)
					continue;
			}

			// Registers are mirrored on every eighth pass, which keeps the diagnostics fresh
			// without four stores each time.
			if ((++m_passCount & 7) == 0)
				mirrorRegisters(th->currentContext());

			R5900Context& ctx = th->currentContext();
			// A pc of 0 means that the function on top has returned: it ends the thread if no
			// frame is left, and otherwise just that frame.
			if (ctx.pc == 0)
			{
				if (th->callFrames.empty())
					threadEnded(*th);
				else
					finishFrame(*th);
				continue;
			}
			// Calls are nested on the base context or on another host call. Frames of other kinds,
			// such as interrupts, finish first.
			if (!m_pendingCalls.empty() &&
				(th->callFrames.empty() || th->callFrames.back().kind == EeCallFrameKind::HostCall))
			{
				nestPendingCall(*th);
				continue;
			}
			dispatch(*th);
		}
		catch (const EeDispatcherTransfer&)
		{
			if (EeThread* cur = lookupCurrent())
				recordSchedTrace('T', cur->id, static_cast<uint32_t>(cur->callFrames.size()), cur->currentContext());
			else
				recordSchedTrace('T', 0, 0, R5900Context{});
			if (stats)
				++eeSchedStats::record().transfers;
			// The throw skipped the lines of dispatch that reset these flags. A leftover handler
			// flag would keep rescheduleIfNeeded from switching.
			m_inGuestDispatch = false;
			m_inInterruptHandler = false;
		}
		catch (...)
		{
			m_inGuestDispatch = false;
			m_running = false;
			publishSnapshot();
			throw;
		}
	}
	m_inGuestDispatch = false;
	m_running = false;
	syncRuntimeContext();
	publishSnapshot();
}

// Runs one translated function of the thread, with the tail jumps that follow from it, after
// checking the budget. It may return without running anything when the pc has no function or a
// yield is due.
void EeScheduler::dispatch(EeThread& thread)
{
	R5900Context& ctx = thread.currentContext();
	const uint32_t pc = ctx.pc;
	if (!eeRuntime::hasFunction(m_runtime, pc))
	{
		if (thread.callFrames.empty())
		{
			printSchedTrace();
			eeRuntime::reportMissingTarget(m_runtime, m_rdram, &ctx, pc, "EE scheduler");
			makeDormant(thread);
			clearCurrent();
			publishSnapshot();
		}
		else
		{
			// A frame whose target has no function is ended as if it had returned, so the thread
			// beneath it continues.
			ctx.pc = 0;
		}
		return;
	}

	// After a yield the next dispatch skips the check. Without this a stress setting of 1 would
	// yield each time and no guest code would ever run.
	if (m_dispatchYielded)
	{
		m_dispatchYielded = false;
	}
	else if (loopSwitches().dispatchBudget)
	{
		int32_t& counter = eeRuntime::budgetCounter();
		// Charges a flat 8 for each dispatch, so a chain of very short functions also reaches a
		// checkpoint.
		counter -= 8;
		if (counter < 0)
		{
			const int32_t refill = eeRuntime::budgetRefill();
			// What was used since the last refill, including the overdraft: with a refill of 1000
			// and a counter that went from 3 to -5, 1000 + 5 = 1005 cycles are charged. The
			// minimum of 1 keeps the clock moving.
			const int64_t consumed = std::max<int64_t>(1, static_cast<int64_t>(refill) - counter);
			counter = refill;
			if (shouldYield(static_cast<uint64_t>(consumed)))
			{
				m_dispatchYielded = true;
				return;
			}
		}
	}
	else if (shouldYield(8))
	{
		m_dispatchYielded = true;
		return;
	}

	// A context that runs without idling or switching would seldom be published, so this does it
	// on every 4095th dispatch that gets here.
	if (--m_dispatchCountdown == 0)
	{
		m_dispatchCountdown = 4095;
		syncRuntimeContext();
		publishSnapshot();
	}

	const bool stats = eeSchedStats::on();
	uint64_t startTicks = 0;
	if (stats)
	{
		uint32_t word = 0;
		// The word at pc - 8, from RDRAM only.
		const uint8_t* before = pc >= 8 && pc <= 0x1FFFFFF ? kw2_stubs::guestBlockPtr(m_rdram, nullptr, pc - 8, 4, 0) : nullptr;
		const bool hasWord = before != nullptr;
		if (hasWord)
			std::memcpy(&word, before, 4);
		eeSchedStats::beginDispatch(pc, ctx.r[GPR_RA].u32[0], thread.id, hasWord, word);
		startTicks = eeSchedStats::readTsc();
	}

	// Tells kernel calls made by this function whether they are in interrupt context, where a
	// switch is put off.
	m_inInterruptHandler = !thread.callFrames.empty() && thread.callFrames.back().kind == EeCallFrameKind::Interrupt;
	m_inGuestDispatch = true;
	recordSchedTrace('E', thread.id, static_cast<uint32_t>(thread.callFrames.size()), ctx);
	eeRuntime::clearUnwindFlag();
	eeRuntime::GuestFunction fn = eeRuntime::functionAt(m_runtime, pc);
	fn(m_rdram, &ctx, m_runtime);
	runPendingTailJumps(m_rdram, &ctx, m_runtime);
	ctx.pc &= ~1u;
	recordSchedTrace('X', thread.id, static_cast<uint32_t>(thread.callFrames.size()), ctx);
	if (stats)
		eeSchedStats::endDispatch(pc, ctx.pc, thread.id, startTicks);

	// Cleared before the pump, since a handler flag left set would change how markPreemption and
	// rescheduleIfNeeded act.
	m_inGuestDispatch = false;
	m_inInterruptHandler = false;
	if (shouldPump())
		pumpEvents();
	if (m_preemptPending && m_currentId != 0)
		applyPendingPreemption();
}

// ---------------------------------------------------------------------------
// Host-to-guest calls

uint32_t EeScheduler::invocationStackFor(int32_t threadId, uint32_t depth)
{
	// The thread id fills the upper half and the depth the lower: thread 3 at depth 2 gives
	// 0x0000000300000002.
	const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(threadId)) << 32) | depth;
	auto it = m_invocationStacks.find(key);
	if (it != m_invocationStacks.end())
		return it->second;
	uint32_t sp = 0;
	if (!m_freeInvocationStacks.empty())
	{
		sp = m_freeInvocationStacks.back();
		m_freeInvocationStacks.pop_back();
	}
	else
	{
		sp = eeRuntime::carveGuestStack(m_runtime, InvocationStackSize, 16);
		if (sp == 0)
			throw std::runtime_error("EE invocation stack space exhausted");
	}
	m_invocationStacks.emplace(key, sp);
	return sp;
}

void EeScheduler::releaseInvocationStacks(int32_t threadId)
{
	const uint32_t id = static_cast<uint32_t>(threadId);
	for (auto it = m_invocationStacks.begin(); it != m_invocationStacks.end();)
	{
		if (static_cast<uint32_t>(it->first >> 32) == id)
		{
			m_freeInvocationStacks.push_back(it->second);
			it = m_invocationStacks.erase(it);
		}
		else
		{
			++it;
		}
	}
}

void EeScheduler::releaseInvocationStack(int32_t threadId, uint32_t depth)
{
	const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(threadId)) << 32) | depth;
	auto it = m_invocationStacks.find(key);
	if (it == m_invocationStacks.end())
		return;
	// The space goes to the free list, not to the heap, ready for any thread and depth.
	m_freeInvocationStacks.push_back(it->second);
	m_invocationStacks.erase(it);
}

uint32_t EeScheduler::acquireInvocationStack()
{
	EeThread* cur = lookupCurrent();
	if (!cur)
		throw std::logic_error("EE invocation stack requested without a current guest context");
	return invocationStackFor(cur->id, static_cast<uint32_t>(cur->callFrames.size()));
}

// Reuses an idle host-call thread if there is one, and otherwise creates one with the next
// negative id. It is returned Dormant; runLoop makes it current and then pushes the call.
EeThread& EeScheduler::acquireHostCallThread()
{
	for (auto& [id, t] : m_threads)
	{
		if (id < 0 && t.status == EeThreadStatus::Dormant && t.callFrames.empty())
			return t;
	}
	EeThread t;
	t.id = m_nextHostThreadId--;
	t.serial = nextThreadSerial();
	t.baseContext.reset();
	t.currentPriority = 0;
	t.initialPriority = 0;
	t.status = EeThreadStatus::Dormant;
	const int32_t id = t.id;
	auto [it, inserted] = m_threads.emplace(id, std::move(t));
	(void)inserted;
	return it->second;
}

void EeScheduler::pushFrame(EeThread& thread, EeCallFrame frame)
{
	// A frame with sp 0 asks for a pooled stack; one that brings its own sp keeps it. The depth is
	// the frame count before the push, which finishFrame relies on to find the stack again.
	if (frame.context.r[GPR_SP].u64[0] == 0)
	{
		const uint32_t sp = invocationStackFor(thread.id, static_cast<uint32_t>(thread.callFrames.size()));
		frame.context.r[GPR_SP].s64[0] = static_cast<int32_t>(sp);
	}
	eeTimeline(QvTimelineEventKind::INV_B, frame.context.pc, static_cast<uint32_t>(frame.kind),
		static_cast<uint32_t>(m_cycle));
	thread.callFrames.push_back(std::move(frame));
}

void EeScheduler::nestPendingCall(EeThread& thread)
{
	// Copied, not referenced, because the push can move the frames; the trace shows the context
	// that was interrupted.
	const R5900Context before = thread.currentContext();
	const uint32_t depth = static_cast<uint32_t>(thread.callFrames.size());
	EeCallFrame frame = std::move(m_pendingCalls.front());
	m_pendingCalls.pop_front();
	pushFrame(thread, std::move(frame));
	recordSchedTrace('I', thread.id, depth, before);
}

void EeScheduler::finishFrame(EeThread& thread)
{
	EeCallFrame& top = thread.callFrames.back();
	const EeCallFrameKind kind = top.kind;
	// Context and continuation are taken out before the pop destroys the frame. The continuation
	// runs last, when the frame below is on top again, so it may change the resumed registers or
	// push a new call.
	const R5900Context finished = top.context;
	EeFrameContinuation continuation = std::move(top.continuation);
	top.continuation = nullptr;
	thread.callFrames.pop_back();
	// The frame's stack is free once it returns; keeping it for the thread's
	// life would let enough live threads exhaust the area.
	releaseInvocationStack(thread.id, static_cast<uint32_t>(thread.callFrames.size()));
	R5900Context& resumed = thread.currentContext();
	eeTimeline(QvTimelineEventKind::INV_E, finished.pc, static_cast<uint32_t>(kind), static_cast<uint32_t>(m_cycle));
	recordSchedTrace('D', thread.id, static_cast<uint32_t>(thread.callFrames.size()), resumed);
	if (continuation)
		continuation(finished, resumed);
}

// Only queues the call: runLoop starts queued calls in order, and the yield flag brings the
// running code back to it soon. Use callGuestNow when the current thread itself has to wait for
// the function.
void EeScheduler::queueGuestCall(EeCallFrame frame)
{
	frame.sequence = ++m_callSequence;
	m_pendingCalls.push_back(std::move(frame));
	m_yieldRequested = true;
}

// Puts the frame on top of the current thread and unwinds to runLoop, which then runs it. The
// thread stays Running and current. Control does not come back to the caller; work to be done
// afterwards belongs in the frame's continuation.
[[noreturn]] void EeScheduler::callGuestNow(EeCallFrame frame)
{
	EeThread* cur = lookupCurrent();
	if (!cur)
		throw std::logic_error("EE invocation stack requested without a current guest context");
	if (frame.context.r[GPR_SP].u64[0] == 0)
		frame.context.r[GPR_SP].s64[0] = static_cast<int32_t>(acquireInvocationStack());
	frame.sequence = ++m_callSequence;
	cur->callFrames.push_back(std::move(frame));
	publishSnapshot();
	assertConsistentBeforeTransfer();
	throw EeDispatcherTransfer{};
}

[[noreturn]] void EeScheduler::callGuestNowSequence(std::vector<EeCallFrame> frames)
{
	EeThread* cur = lookupCurrent();
	if (!cur)
		throw std::logic_error("EE invocation stack requested without a current guest context");
	// Pushed in reverse because the last frame pushed runs first: for A, B, C the stack ends with
	// A on top, and B follows when A returns. The stack depth grows with each push, so each frame
	// gets its own stack.
	for (auto it = frames.rbegin(); it != frames.rend(); ++it)
	{
		if (it->context.r[GPR_SP].u64[0] == 0)
			it->context.r[GPR_SP].s64[0] = static_cast<int32_t>(acquireInvocationStack());
		it->sequence = ++m_callSequence;
		cur->callFrames.push_back(std::move(*it));
	}
	publishSnapshot();
	assertConsistentBeforeTransfer();
	throw EeDispatcherTransfer{};
}

// Searches all frames of the current thread, not just the top one, so a call can tell that it is
// already in progress further down.
bool EeScheduler::hasCallFrame(EeCallFrameKind kind, uint64_t tag)
{
	EeThread* cur = lookupCurrent();
	if (!cur)
		return false;
	return std::any_of(cur->callFrames.begin(), cur->callFrames.end(),
		[&](const EeCallFrame& f) { return f.kind == kind && f.tag == tag; });
}

// Blocks the current thread under a key and token. The continuation runs on the thread's context
// after the release, in place of the code that this throw cuts off.
[[noreturn]] void EeScheduler::blockWithContinuation(
	EeWaitKind kind, uint32_t key, uint64_t token, EeContinuation continuation)
{
	EeWaitState wait;
	wait.kind = kind;
	wait.target = EeHostWaitTarget{key, token};
	wait.continuation = std::move(continuation);
	transfer(std::move(wait));
}

// Follows jumps that translated code left for its caller: bit 0 of pc marks one, so 0x100009 means
// go on at 0x100008. Looping here keeps the host stack flat however long the chain is.
void EeScheduler::runPendingTailJumps(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	while (ctx->pc & 1u)
	{
		// The mark is removed before any exit, so an early return leaves a plain address that
		// runLoop can dispatch later.
		ctx->pc &= ~1u;
		const uint32_t pc = ctx->pc;
		// An unwind in progress, a pc of 0 or a stop all belong to the loop, so nothing more is
		// run here.
		if (eeRuntime::unwindFlag() || pc < 2 || eeRuntime::stopRequested(runtime))
			return;
		int32_t& counter = eeRuntime::budgetCounter();
		// Charged like a dispatch, so an endless chain of tail jumps still runs out of budget and
		// returns to the scheduler.
		counter -= 8;
		if (counter < 0 && eeRuntime::budgetExhausted(runtime))
			return;
		// The range and alignment tests come before the lookup. A target that fails is left in pc,
		// and dispatch deals with it.
		if (!eeRuntime::pcInTable(pc) || (pc & 2u) || !eeRuntime::hasFunction(runtime, pc))
			return;
		eeRuntime::countFollowedTailJump();
		eeRuntime::functionAt(runtime, pc)(rdram, ctx, runtime);
	}
}
