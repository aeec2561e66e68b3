/*
 * Declares the thread, semaphore and flag records and the scheduler over them. A run loop takes a
 * thread from pickNextThread, executes its context and hands it to endThreadSlice, while the
 * import methods act on the same records. The manager owns the threads, so a pointer is good only
 * until its record is erased; look it up again by id after anything that releases threads.
 */
#pragma once
// IOP threads, semaphores and event flags, kept as host records and answered
// for the thbase, thsemap and thevent imports. Threads are cooperative.

#include "runtime/iop/IopCpu.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kw2x::iop::detail
{
	class IopMemory;
	struct ThbaseCalls;

	enum class IopThreadStatus : uint8_t
	{
		Dormant = 0, Ready, Running, Sleep, Delay, Sema, Event, Suspended, Dead,
	};

	struct IopThread
	{
		int32_t id = 0;
		IopThreadStatus status = IopThreadStatus::Dormant;
		// Holds the registers between slices; a waker puts a call's result into its v0.
		IopCpuState context;
		uint32_t entry = 0, stackBase = 0, stackSize = 0;
		int32_t currentPriority = 0, initialPriority = 0;
		uint32_t option = 0, attr = 0;
		uint64_t wakeTime = 0;
		// Names a semaphore or an event flag, depending on status.
		int32_t waitId = 0;
		uint32_t waitPattern = 0, waitMode = 0, waitResultAddress = 0;
		// Wakeups that came while the thread was not asleep.
		int32_t wakeupCount = 0;
	};

	struct IopSemaphore
	{
		int32_t id = 0;
		uint32_t attr = 0, option = 0;
		int32_t count = 0, max = 1;
	};

	struct IopEventFlag
	{
		int32_t id = 0;
		uint32_t bits = 0, attr = 0, option = 0;
	};

	constexpr int32_t kIopErrStack = -400;
	constexpr int32_t kIopErrEventPoll = -418;
	constexpr int32_t kIopErrSemaZero = -419;
	// Given to threads whose semaphore was deleted under them.
	constexpr int32_t kIopErrWaitDeleted = -425;
	// Put into ra by startThread, so a thread function that returns ends up here.
	constexpr uint32_t kIopThreadReturn = 0x1fffff00;

	class IopThreadManager
	{
	public:
		explicit IopThreadManager(IopMemory& memory);

		bool thbaseImport(uint16_t index, IopCpuState& state, uint64_t now);
		bool thsemapImport(uint16_t index, IopCpuState& state);
		bool theventImport(uint16_t index, IopCpuState& state);

		IopThread* pickNextThread(uint64_t now);
		void endThreadSlice(IopThread* thread, uint32_t returnAddress);
		uint64_t earliestWakeTime(uint64_t limit) const;
		void reapDeadThreads();
		void killThreadsInRange(uint32_t address, uint32_t length);
		void delayCurrentThreadUntil(uint64_t cycle, IopCpuState& state);
		void sleepCurrentThread(IopCpuState& state);
		int32_t createEventFlag(uint32_t attr, uint32_t option, uint32_t bits);
		bool setEventFlag(int32_t id, uint32_t bits);
		bool eventFlagConditionHolds(int32_t id, uint32_t pattern, uint32_t mode) const;
		int32_t semaphoreCount(int32_t id) const;
		std::string describeState() const;
		void reset();

		IopThread* currentThread() const { return m_current; }
		IopThread* findThread(int32_t id);
		const IopSemaphore* findSemaphore(int32_t id) const;
		int32_t outsideWaitSemaphore() const { return m_outsideWaitSemaphore; }
		void setOutsideWaitSemaphore(int32_t id) { m_outsideWaitSemaphore = id; }
		const std::vector<IopThread*>& threads() const { return m_list; }

	private:
		friend struct ThbaseCalls;

		void rebuildList();
		// Compares addresses: a copy of the context does not count as the current one.
		bool isCurrentContext(const IopCpuState& state) const { return m_current && &m_current->context == &state; }
		void releaseThread(int32_t id);

		IopMemory& m_memory;
		// Owns the threads; m_list points into it.
		std::map<int32_t, IopThread> m_threads;
		std::vector<IopThread*> m_list;
		std::map<int32_t, IopSemaphore> m_semaphores;
		std::map<int32_t, IopEventFlag> m_flags;
		int32_t m_nextThreadId = 1, m_nextSemaId = 1, m_nextFlagId = 1;
		IopThread* m_current = nullptr;
		// Outlives the slice, so that turns among equal priorities continue by id.
		int32_t m_lastRunId = 0;
		// 0 means none, as semaphore ids start at 1.
		int32_t m_outsideWaitSemaphore = 0;
	};
} // namespace kw2x::iop::detail
