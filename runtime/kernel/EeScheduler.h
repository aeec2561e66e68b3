#pragma once
// The guest kernel: runs every guest thread cooperatively on the game
// thread. Translated code never blocks the host thread; a kernel operation
// that must wait or switch records the new state and throws
// EeDispatcherTransfer, which unwinds back into runLoop.

#include "runtime/kernel/EeKernelTypes.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class KW2Runtime;

// 32-bit FNV-1a over the four bytes of an id: the key hash of every
// id-keyed table of the kernel.
struct EeIdHash
{
	size_t operator()(int32_t id) const noexcept
	{
		uint32_t h = 2166136261u;
		const uint32_t v = static_cast<uint32_t>(id);
		for (int i = 0; i < 4; ++i)
		{
			h ^= (v >> (8 * i)) & 0xff;
			h *= 16777619u;
		}
		return h;
	}
};

template <typename T>
using EeIdTable = std::unordered_map<int32_t, T, EeIdHash>;

// The steady clock the kernel paces against. Tests install a fake one:
// `now` answers the time and `sleepUntil` moves it forward instead of
// sleeping.
struct EeClockSource
{
	std::function<int64_t()> now;
	std::function<void(int64_t)> sleepUntil;
};

class EeScheduler
{
public:
	static constexpr uint64_t TimeSlice = 0x10000;
	static constexpr uint32_t InvocationStackSize = 0x4000;
	static constexpr uint64_t EeClockHz = 294912000;
	static constexpr uint64_t AlarmTickCycles = 18875;
	static constexpr int64_t AlarmTickNs = 64000;
	static constexpr uint64_t VblankEndCycles = 0x24000;
	static constexpr int64_t VblankEndNs = 500000;
	static constexpr int PriorityLevels = 128;

	explicit EeScheduler(KW2Runtime* runtime);
	~EeScheduler();
	EeScheduler(const EeScheduler&) = delete;
	EeScheduler& operator=(const EeScheduler&) = delete;

	// Binding and the loop.
	void start(uint8_t* rdram, const R5900Context& initial);
	void bindCallingThread(R5900Context* ctx, uint8_t* rdram);
	void runLoop();
	void rescheduleIfNeeded(bool interruptContext);
	[[noreturn]] void transfer(EeWaitState wait);
	// A wait without a continuation. Its caller holds nothing to destroy, so
	// the unwinding passes the caller's frame without stopping in it.
	[[noreturn]] void transfer(EeWaitKind kind, const EeWaitTarget& target);
	bool shouldYield(uint64_t cycles);
	void wake();

	EeThread* currentThread();
	int32_t currentThreadId() const { return m_currentId; }
	R5900Context* currentGuestContext();
	EeThread* findThread(int32_t id);
	bool inGuestDispatch() const { return m_inGuestDispatch.load(std::memory_order_relaxed); }
	bool running() const { return m_running.load(std::memory_order_relaxed); }
	bool started() const { return m_started; }
	uint8_t* rdram() const { return m_rdram; }
	KW2Runtime* runtime() const { return m_runtime; }

	// Thread operations.
	int32_t createThread(const EeThreadParams& params);
	int32_t startThread(int32_t id, uint32_t argument, const R5900Context& caller, bool force);
	[[noreturn]] void exitCurrentThread(bool deleteThread);
	int32_t deleteThread(int32_t id, uint32_t& stackToFree);
	int32_t terminateThread(int32_t id, uint32_t& stackToFree);
	int32_t changePriority(int32_t id, int32_t priority, bool force, int32_t& oldPriority);
	int32_t rotateReadyQueue(int32_t priority);
	int32_t suspendThread(int32_t id, bool force);
	int32_t resumeThread(int32_t id);
	void sleepCurrentThread();
	int32_t wakeupThread(int32_t id, bool force);
	int32_t cancelWakeup(int32_t id);
	int32_t releaseWaitThread(int32_t id, bool force);
	void setupCurrentThread(uint32_t stack, uint32_t stackSize, uint32_t gp);
	void makeDormant(EeThread& thread);
	void releaseWait(EeThread& thread, int32_t result, bool force);
	// Threads that waited on a semaphore or event flag that is deleted.
	void releaseDeletedWaiters(const std::vector<int32_t>& waiters, bool force);
	void cancelWait(EeThread& thread);

	// Ready queues. makeCurrent marks a thread Running and current with a
	// fresh time slice.
	void makeCurrent(EeThread& thread);
	void makeReady(EeThread& thread, bool atFront);
	EeThread* highestReadyThread();
	void removeFromReadyQueue(EeThread& thread);
	void markPreemption(EeThread& thread, bool force);
	const std::deque<int32_t>& readyQueue(int priority) const { return m_ready[priority]; }
	bool preemptPending() const { return m_preemptPending; }
	bool yieldRequested() const { return m_yieldRequested; }
	bool stopRequested() const { return m_stopRequested.load(std::memory_order_relaxed); }
	size_t threadCount() const { return m_threads.size(); }

	// Host-to-guest calls.
	void queueGuestCall(EeCallFrame frame);
	[[noreturn]] void callGuestNow(EeCallFrame frame);
	[[noreturn]] void callGuestNowSequence(std::vector<EeCallFrame> frames);
	uint32_t acquireInvocationStack();
	bool hasCallFrame(EeCallFrameKind kind, uint64_t tag);
	[[noreturn]] void blockWithContinuation(EeWaitKind kind, uint32_t key, uint64_t token, EeContinuation continuation);
	static void runPendingTailJumps(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
	EeThread& acquireHostCallThread();
	const std::deque<EeCallFrame>& pendingGuestCalls() const { return m_pendingCalls; }
	// Stacks held by live frames and stacks given back, waiting for reuse.
	size_t invocationStacksInUse() const { return m_invocationStacks.size(); }
	size_t invocationStacksFree() const { return m_freeInvocationStacks.size(); }

	// Semaphores and event flags.
	int32_t createSema(int32_t initialCount, int32_t maxCount, uint32_t attribute, uint32_t option);
	int32_t deleteSema(int32_t id, bool force);
	int32_t pollSema(int32_t id);
	int32_t signalSema(int32_t id, bool force);
	void waitSema(int32_t id);
	int32_t createEventFlag(uint32_t initialBits, uint32_t attribute, uint32_t option);
	int32_t deleteEventFlag(int32_t id, bool force);
	int32_t setEventFlag(int32_t id, uint32_t bits, bool force);
	int32_t clearEventFlag(int32_t id, uint32_t mask);
	int32_t pollEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t& bitsOut);
	void waitEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t resultAddress);
	EeSemaphore* findSema(int32_t id);
	EeEventFlag* findEventFlag(int32_t id);

	// Events, alarms, interrupts and vblank.
	void postEvent(const EeEvent& event);
	void pumpEvents();
	void handleEvent(const EeEvent& event);
	void processTimedEvents();
	void addTimedEvent(uint64_t dueCycle, int64_t dueWallNs, const EeEvent& event);
	int32_t setAlarm(uint16_t ticks, uint32_t handler, uint32_t argument, uint32_t gp, uint32_t sp);
	int32_t cancelAlarm(int32_t id);
	int32_t addHandler(EeHandlerKind kind, uint32_t cause, uint32_t handler, bool atEnd, uint32_t argument,
		uint32_t gp, uint32_t sp);
	int32_t removeHandler(EeHandlerKind kind, uint32_t cause, int32_t id);
	int32_t setHandlerEnabled(EeHandlerKind kind, uint32_t cause, bool enable);
	int32_t setHandlerActive(EeHandlerKind kind, int32_t id, bool active);
	void raiseInterrupt(EeHandlerKind kind, uint32_t cause);
	void raiseDmacInterrupt(uint32_t channel) { raiseInterrupt(EeHandlerKind::Dmac, channel); }
	void setVsyncFlagAddresses(uint32_t flagAddress, uint32_t countAddress);
	uint32_t setVsyncCallback(uint32_t handler, uint32_t gp);
	[[noreturn]] void waitForVblank(uint64_t targetCount, int32_t resultValue, EeContinuation continuation);
	// Read by the heartbeat on the main thread while the game thread counts.
	uint64_t vblankCount() const { return m_vblankCount.load(std::memory_order_relaxed); }
	static uint32_t guestVblankPeriod();
	static void setGuestVblankPeriod(uint32_t microseconds);
	static uint32_t eeClockScale();
	void accountCycles(uint64_t cycles);
	void idleWait();
	void wakeHostWaiters(uint32_t key, uint64_t token, int32_t result);
	void wakeVblankWaiters(uint64_t count);
	uint64_t cycleCounter() const { return m_cycle; }
	uint64_t nextDueCycle() const { return m_nextDueCycle.load(std::memory_order_relaxed); }
	size_t timedEventCount();
	const EeIdTable<EeInterruptHandler>& handlers(EeHandlerKind kind) const
	{
		return m_handlers[static_cast<int>(kind)].table;
	}

	// Snapshot, trace and statistics.
	void publishSnapshot();
	void statsSnapshot(EeSchedulerStats& out) const;
	static void recordSchedTrace(char kind, int32_t threadId, uint32_t depth, const R5900Context& ctx);
	// Null writes the trace to the log.
	static void printSchedTrace(FILE* out = nullptr);
	void reportStats();

	// Time source; the real steady clock unless a test installs another.
	void setClockSource(EeClockSource clock);
	int64_t nowNs() const;

private:
	struct HandlerSet
	{
		EeIdTable<EeInterruptHandler> table;
		int32_t nextId = 1;
		int32_t lowestOrder = 0;
		int32_t highestOrder = 1000;
		uint32_t enableMask = 0xffffffffu;
	};

	void renewSlice();
	void clearCurrent();
	void syncRuntimeContext();
	void mirrorRegisters(const R5900Context& ctx);
	bool shouldPump() const;
	void applyPendingPreemption();
	void finishFrame(EeThread& thread);
	void nestPendingCall(EeThread& thread);
	void pushFrame(EeThread& thread, EeCallFrame frame);
	void dispatch(EeThread& thread);
	void threadEnded(EeThread& thread);
	void releaseInvocationStacks(int32_t threadId);
	void releaseInvocationStack(int32_t threadId, uint32_t depth);
	uint32_t invocationStackFor(int32_t threadId, uint32_t depth);
	void eraseThread(int32_t id);
	EeThread* lookupCurrent();
	// Whether the current thread runs and is queued nowhere, and every queued
	// thread is a known Ready thread in its priority's queue, once.
	bool schedulerConsistent();
	// Checked before every EeDispatcherTransfer is thrown.
	void assertConsistentBeforeTransfer();

	void addTimedEventLocked(uint64_t dueCycle, int64_t dueWallNs, const EeEvent& event);
	void recomputeNextDueLocked();
	bool timedEventDueByCycle() const;
	// Waits on the condition variable until the wall time, an event or a
	// stop; true when an event or a stop ended the wait.
	bool waitUntilWallTime(std::unique_lock<std::mutex>& lock, int64_t wallNs);
	void writeGuestWord32(uint32_t address, uint32_t value);
	void writeGuestWord64(uint32_t address, uint64_t value);
	void releaseEventFlagWaiters(EeEventFlag& flag, bool force);
	void clearTables();

	KW2Runtime* m_runtime;
	uint8_t* m_rdram = nullptr;
	std::array<std::deque<int32_t>, PriorityLevels> m_ready;
	EeIdTable<EeThread> m_threads;
	int32_t m_nextThreadId = 2;
	int32_t m_nextHostThreadId = -1;
	int32_t m_currentId = 0;
	bool m_preemptPending = false;
	bool m_requeueAtBack = false;
	bool m_inInterruptHandler = false;
	std::atomic<bool> m_yieldRequested{false};
	std::atomic<bool> m_stopRequested{false};
	std::atomic<bool> m_inGuestDispatch{false};
	std::atomic<bool> m_running{false};
	bool m_started = false;
	uint64_t m_cycle = 0;
	uint64_t m_sliceEnd = TimeSlice;
	std::thread::id m_gameThread{};
	uint32_t m_dispatchCountdown = 4095;
	// Set when the dispatch checkpoint yielded without running anything; the
	// next dispatch then runs without one, so a checkpoint that always answers
	// yes (stress mode) cannot starve the guest.
	bool m_dispatchYielded = false;
	uint32_t m_passCount = 0;
	uint32_t m_stressCount = 0;
	int32_t m_cacheId = 0;
	EeThread* m_cacheThread = nullptr;

	// Host-to-guest calls.
	std::deque<EeCallFrame> m_pendingCalls;
	uint64_t m_callSequence = 0;
	std::unordered_map<uint64_t, uint32_t> m_invocationStacks;
	std::vector<uint32_t> m_freeInvocationStacks;

	// Semaphores and event flags.
	EeIdTable<EeSemaphore> m_semaphores;
	EeIdTable<EeEventFlag> m_eventFlags;
	int32_t m_nextSemaId = 1;
	int32_t m_nextEventFlagId = 1;

	// Events and time.
	mutable std::mutex m_eventMutex;
	std::condition_variable m_eventCv;
	std::deque<EeEvent> m_eventQueue;
	std::atomic<uint32_t> m_crossThreadEvents{0};
	std::vector<EeTimedEvent> m_timedEvents;
	std::atomic<uint64_t> m_nextDueCycle{0};
	uint64_t m_timedSequence = 0;
	EeIdTable<EeAlarm> m_alarms;
	int32_t m_nextAlarmId = 1;
	std::array<HandlerSet, 2> m_handlers;
	uint32_t m_timerInterruptBits = 0;
	std::atomic<uint64_t> m_vblankCount{0};
	uint32_t m_vsyncFlagAddress = 0;
	uint32_t m_vsyncCountAddress = 0;
	uint32_t m_vsyncHandler = 0;
	uint32_t m_vsyncGp = 0;
	uint32_t m_vsyncSp = 0;
	uint32_t m_wallCountdown = 0;
	uint64_t m_wallEstimate = 0;
	bool m_wallOriginSet = false;
	int64_t m_wallOrigin = 0;
	EeClockSource m_clock;

	// Snapshot.
	mutable std::mutex m_snapshotMutex;
	EeSchedulerStats m_snapshot;
	// Only the scheduler's thread touches it, outside the mutex.
	EeSchedulerStats m_snapshotSpare;
	uint64_t m_snapshotSequence = 0;
};

// KW2X_EE_CYCLE_SCALE: unset or "auto" keeps the automatic scale; a number
// <= 0 gives 0, a positive one is clamped to 16 and made 16.16.
uint32_t parseEeCycleScale(const std::optional<std::string>& value, bool& automatic);

// Wrapper kept for the DMA controller and the kernel calls that name it.
void raiseDmacInterrupt(KW2Runtime& runtime, uint8_t* rdram, uint32_t channel);
