/*
 * Schedules cooperative guest threads and answers their kernel calls from host records.
 * pickNextThread makes one thread current, its context is executed, and import handlers change
 * statuses and set yield to end the slice; endThreadSlice then settles the status and releases
 * dead threads. A blocking import parks the caller with its return value already in v0, and a
 * waker turns the status back to Ready. m_list mirrors m_threads in id order and has to be rebuilt
 * whenever a record is added or erased, or it would hold stale pointers.
 */
#include "runtime/iop/IopThreadManager.h"
#include "runtime/iop/IopMemory.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		constexpr uint64_t kIopHz = 36'864'000;

		// Indexed by the numeric value of IopThreadStatus, so the order has to match the enum.
		constexpr const char* kStatusWords[] = {"dormant", "ready", "running", "sleep", "delay", "sema", "event", "suspended", "dead"};

		// Keeps priorities in 1 to 126, where a lower number runs first: 0 becomes 1 and 200
		// becomes 126. The argument is unsigned, so a negative guest value also ends at 126.
		int32_t clampPriority(uint32_t p)
		{
			if (p == 0)
				return 1;
			return p <= 126 ? static_cast<int32_t>(p) : 126;
		}

		// The number a guest reads back through referThreadStatus. All four waiting states share
		// 4, and waitType tells them apart; dormant and dead threads both give 16.
		uint32_t statusCode(IopThreadStatus s)
		{
			switch (s)
			{
			case IopThreadStatus::Running: return 1;
			case IopThreadStatus::Ready: return 2;
			case IopThreadStatus::Sleep:
			case IopThreadStatus::Delay:
			case IopThreadStatus::Sema:
			case IopThreadStatus::Event: return 4;
			case IopThreadStatus::Suspended: return 8;
			default: return 16;
			}
		}

		uint32_t waitType(IopThreadStatus s)
		{
			switch (s)
			{
			case IopThreadStatus::Sleep: return 1;
			case IopThreadStatus::Delay: return 2;
			case IopThreadStatus::Sema: return 3;
			case IopThreadStatus::Event: return 4;
			default: return 0;
			}
		}

		// Bit 0 of mode asks for any of the pattern's bits instead of all of them. With bits 2 and
		// pattern 6, mode 1 holds because 6 & 2 is not zero, while mode 0 fails because 6 & 2 is
		// not 6.
		bool flagCondition(uint32_t bits, uint32_t pattern, uint32_t mode)
		{
			// Without this, a zero pattern would pass the all-bits test on every flag.
			if (!pattern)
				return false;
			return (mode & 1) ? (pattern & bits) != 0 : (pattern & bits) == pattern;
		}
	} // namespace

	IopThreadManager::IopThreadManager(IopMemory& memory) : m_memory(memory) {}

	// Records, pointers into them and id counters go together: m_list and m_current would
	// otherwise point at erased threads. Ids start again from 1, which keeps 0 free to mean no
	// thread or the caller.
	void IopThreadManager::reset()
	{
		m_threads.clear();
		m_list.clear();
		m_semaphores.clear();
		m_flags.clear();
		m_nextThreadId = m_nextSemaId = m_nextFlagId = 1;
		m_current = nullptr;
		m_lastRunId = 0;
		m_outsideWaitSemaphore = 0;
	}

	// Map iteration gives ascending ids, which the turn-taking in pickNextThread and the wake
	// order of event waiters depend on. A std::map keeps its nodes in place, so pointers to
	// surviving threads stay valid across an insert or erase.
	void IopThreadManager::rebuildList()
	{
		m_list.clear();
		for (auto& [id, t] : m_threads)
			m_list.push_back(&t);
	}

	IopThread* IopThreadManager::findThread(int32_t id)
	{
		auto it = m_threads.find(id);
		return it == m_threads.end() ? nullptr : &it->second;
	}

	const IopSemaphore* IopThreadManager::findSemaphore(int32_t id) const
	{
		auto it = m_semaphores.find(id);
		return it == m_semaphores.end() ? nullptr : &it->second;
	}

	// Pointers to this thread dangle afterwards, so the running thread must not be released this
	// way; deleteThread marks it dead instead.
	void IopThreadManager::releaseThread(int32_t id)
	{
		auto it = m_threads.find(id);
		if (it == m_threads.end())
			return;
		if (it->second.stackBase)
			m_memory.heap().free(it->second.stackBase);
		m_threads.erase(it);
		rebuildList();
	}

	// The thbase calls, one handler a call; each returns the call's v0.
	struct ThbaseCalls
	{
		// The operands of one import call, bundled so that all handlers share one signature and
		// fit the table. s is the caller's CPU state: arguments are read from it, and setting its
		// yield flag asks for the slice to end.
		struct Call
		{
			IopThreadManager& m;
			IopCpuState& s;
			uint16_t index;
			uint64_t now;

			uint32_t arg(uint32_t reg) const { return s.gpr[reg]; }
			IopThread* thread(uint32_t reg) const { return m.findThread(static_cast<int32_t>(s.gpr[reg])); }
			// Id 0 names the calling thread.
			IopThread* threadOrSelf(uint32_t reg) const { return s.gpr[reg] == 0 ? m.m_current : thread(reg); }
		};
		using Handler = int32_t (*)(Call&);

		// Reads a five-word record at a0 (attr, option, entry, stack size, priority) and adds a
		// dormant thread, which does not run until startThread. The id is taken before the stack
		// is allocated, so a failed call leaves a gap in the ids.
		static int32_t createThread(Call& c)
		{
			IopMemory& memory = c.m.m_memory;
			const uint32_t rec = c.arg(a0);
			const uint32_t attr = memory.read32(rec), option = memory.read32(rec + 4);
			const uint32_t entry = memory.read32(rec + 8);
			const uint32_t stackSize = std::max<uint32_t>(memory.read32(rec + 12), 256);
			const int32_t prio = clampPriority(memory.read32(rec + 16));
			const int32_t id = c.m.m_nextThreadId++;
			// Summed in 64 bits because a guest size near the top of the range would wrap:
			// 0xFFFFFFF0 + 64 is 0x100000030, which is refused, where 32 bits would ask for just
			// 0x30 bytes.
			const uint64_t want = uint64_t{stackSize} + 64;
			const uint32_t stack = want > 0xFFFFFFFFull ? 0 : memory.heap().allocate(static_cast<uint32_t>(want), 16);
			if (!stack)
				return kIopErrStack;
			IopThread t;
			t.id = id;
			t.entry = entry;
			t.stackBase = stack;
			t.stackSize = stackSize;
			t.currentPriority = t.initialPriority = prio;
			t.option = option;
			t.attr = attr;
			c.m.m_threads[id] = t;
			c.m.rebuildList();
			return id;
		}

		static int32_t deleteThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			if (t == c.m.m_current)
			{
				// Its context is being executed: release it once the slice ends.
				t->status = IopThreadStatus::Dead;
				t->context.halted = t->context.yield = true;
				c.s.yield = true;
			}
			else
				c.m.releaseThread(t->id);
			return 0;
		}

		// StartThread and StartThreadArgs.
		static int32_t startThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			// A fresh context drops the registers of an earlier run, so an exited thread can be
			// started again from its entry.
			t->context = IopCpuState{};
			t->context.pc = t->entry;
			t->context.gpr[a0] = c.arg(a1);
			// Import 7 passes the caller's a1 and a2 on as the two thread arguments; import 6
			// passes a1 alone.
			t->context.gpr[a1] = c.index == 7 ? c.arg(a2) : 0;
			t->context.gpr[gp] = c.arg(gp);
			// The stack pointer starts 16-byte aligned, 16 bytes below the rounded-up end. A stack
			// at 0x1000 of 0x100 bytes gives 0x10F0; the 64 spare bytes from createThread cover
			// the rounding.
			t->context.gpr[sp] = static_cast<uint32_t>(((uint64_t{t->stackBase} + t->stackSize + 15) & ~uint64_t{15}) - 16);
			t->context.gpr[ra] = kIopThreadReturn;
			t->status = IopThreadStatus::Ready;
			return 0;
		}

		// ExitThread leaves the thread dormant, ExitDeleteThread dead.
		static int32_t exitThread(Call& c)
		{
			// Outside a thread there is nothing to exit. Otherwise endThreadSlice keeps a Dead
			// status and frees the record, while a dormant thread stays and can be started again.
			if (c.m.m_current)
			{
				c.m.m_current->status = c.index == 8 ? IopThreadStatus::Dormant : IopThreadStatus::Dead;
				c.s.halted = c.s.yield = true;
			}
			return 0;
		}

		static int32_t terminateThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			t->status = IopThreadStatus::Dormant;
			return 0;
		}

		// The new priority counts from the next pickNextThread; nothing is preempted here, and
		// initialPriority keeps the value from creation.
		static int32_t changeThreadPriority(Call& c)
		{
			IopThread* t = c.threadOrSelf(a0);
			if (!t)
				return -1;
			t->currentPriority = clampPriority(c.arg(a1));
			return 0;
		}

		// The rotation itself happens in pickNextThread, which goes on after m_lastRunId among
		// equal priorities, so giving up the slice is enough.
		static int32_t rotateThreadReadyQueue(Call& c)
		{
			c.s.yield = true;
			return 0;
		}

		static int32_t releaseWaitThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			// Only the four waiting states become ready. A dormant or suspended thread is left as
			// it is, and the call still answers 0.
			switch (t->status)
			{
			case IopThreadStatus::Sleep:
			case IopThreadStatus::Delay:
			case IopThreadStatus::Sema:
			case IopThreadStatus::Event: t->status = IopThreadStatus::Ready; break;
			default: break;
			}
			return 0;
		}

		static int32_t getThreadId(Call& c) { return c.m.m_current ? c.m.m_current->id : 0; }
		static int32_t checkThreadStack(Call&) { return 4096; }

		// Writes twelve words, 48 bytes, to a1 in the order of the array. An unknown id or a null
		// destination gives -1 and writes nothing.
		static int32_t referThreadStatus(Call& c)
		{
			IopThread* t = c.threadOrSelf(a0);
			const uint32_t out = c.arg(a1);
			if (!t || !out)
				return -1;
			const uint32_t words[12] = {t->attr, t->option, statusCode(t->status), t->entry, t->stackBase, t->stackSize,
				t->context.gpr[gp], static_cast<uint32_t>(t->initialPriority), static_cast<uint32_t>(t->currentPriority),
				waitType(t->status), static_cast<uint32_t>(t->waitId), static_cast<uint32_t>(t->wakeupCount)};
			for (uint32_t i = 0; i < 12; ++i)
				c.m.m_memory.write32(out + i * 4, words[i]);
			return 0;
		}

		// A wakeup that came before the sleep is used up instead of blocking, so it is not lost.
		// After two early wakeups the next two sleeps return at once and the third parks the
		// thread.
		static int32_t sleepThread(Call& c)
		{
			IopThread* self = c.m.m_current;
			if (!self)
				return 0;
			if (self->wakeupCount > 0)
				--self->wakeupCount;
			else
			{
				self->status = IopThreadStatus::Sleep;
				c.s.yield = true;
			}
			return 0;
		}

		// For a thread that is not asleep the wakeup is banked for sleepThread. One blocked in a
		// delay or on a semaphore therefore stays blocked.
		static int32_t wakeupThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			if (t->status == IopThreadStatus::Sleep)
				t->status = IopThreadStatus::Ready;
			else
				++t->wakeupCount;
			return 0;
		}

		static int32_t cancelWakeupThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			const int32_t pending = t->wakeupCount;
			t->wakeupCount = 0;
			return pending;
		}

		static int32_t suspendThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			t->status = IopThreadStatus::Suspended;
			// Without the yield a caller that suspends itself would run on until something else
			// ended its slice.
			if (t == c.m.m_current)
				c.s.yield = true;
			return 0;
		}

		static int32_t resumeThread(Call& c)
		{
			IopThread* t = c.thread(a0);
			if (!t)
				return -1;
			if (t->status == IopThreadStatus::Suspended)
				t->status = IopThreadStatus::Ready;
			return 0;
		}

		static int32_t delayThread(Call& c)
		{
			if (IopThread* self = c.m.m_current)
			{
				// Rounded up so that a delay is not cut short: 100 microseconds are 3686.4 cycles
				// and become 3687. The lower bound of 1 puts the wake time of a zero delay after
				// the present cycle.
				const uint64_t cycles = (uint64_t{c.arg(a0)} * kIopHz + 999'999) / 1'000'000;
				self->wakeTime = c.now + std::max<uint64_t>(1, cycles);
				self->status = IopThreadStatus::Delay;
				c.s.yield = true;
			}
			return 0;
		}

		static int32_t getSystemTime(Call& c)
		{
			c.m.m_memory.write32(c.arg(a0), static_cast<uint32_t>(c.now));
			c.m.m_memory.write32(c.arg(a0) + 4, static_cast<uint32_t>(c.now >> 32));
			return 0;
		}

		static int32_t usecToSysClock(Call& c)
		{
			// Rounds down, unlike delayThread: 1 microsecond gives 36 ticks. The 64-bit product
			// has ample room for any 32-bit argument.
			const uint64_t clock = uint64_t{c.arg(a0)} * kIopHz / 1'000'000;
			c.m.m_memory.write32(c.arg(a1), static_cast<uint32_t>(clock));
			c.m.m_memory.write32(c.arg(a1) + 4, static_cast<uint32_t>(clock >> 32));
			return 0;
		}

		static int32_t sysClockToUsec(Call& c)
		{
			IopMemory& memory = c.m.m_memory;
			const uint64_t clock = memory.read32(c.arg(a0)) | (uint64_t{memory.read32(c.arg(a0) + 4)} << 32);
			// Split into whole seconds for a1 and leftover microseconds for a2, either of which
			// may be null. 55,296,000 ticks are 1,500,000 microseconds, so 1 and 500,000 are
			// written.
			const uint64_t usec = clock * 1'000'000 / kIopHz;
			if (c.arg(a1))
				memory.write32(c.arg(a1), static_cast<uint32_t>(usec / 1'000'000));
			if (c.arg(a2))
				memory.write32(c.arg(a2), static_cast<uint32_t>(usec % 1'000'000));
			return 0;
		}

		// Calls with nothing to do here answer 0.
		static int32_t answerZero(Call&) { return 0; }

		static constexpr uint16_t kFirst = 4;
		// An entry's position is its import number less kFirst, so none may be dropped or moved.
		// The 38 entries cover 4 to 41; with one missing, the array would end in a null pointer.
		static constexpr std::array<Handler, 38> kHandlers = {
			createThread,           // 4 CreateThread
			deleteThread,           // 5 DeleteThread
			startThread,            // 6 StartThread
			startThread,            // 7 StartThreadArgs
			exitThread,             // 8 ExitThread
			exitThread,             // 9 ExitDeleteThread
			terminateThread,        // 10 TerminateThread
			terminateThread,        // 11 iTerminateThread
			answerZero,             // 12 DisableDispatchThread
			answerZero,             // 13 EnableDispatchThread
			changeThreadPriority,   // 14 ChangeThreadPriority
			changeThreadPriority,   // 15 iChangeThreadPriority
			rotateThreadReadyQueue, // 16 RotateThreadReadyQueue
			rotateThreadReadyQueue, // 17 iRotateThreadReadyQueue
			releaseWaitThread,      // 18 ReleaseWaitThread
			releaseWaitThread,      // 19 iReleaseWaitThread
			getThreadId,            // 20 GetThreadId
			checkThreadStack,       // 21 CheckThreadStack
			referThreadStatus,      // 22 ReferThreadStatus
			referThreadStatus,      // 23 iReferThreadStatus
			sleepThread,            // 24 SleepThread
			wakeupThread,           // 25 WakeupThread
			wakeupThread,           // 26 iWakeupThread
			cancelWakeupThread,     // 27 CancelWakeupThread
			cancelWakeupThread,     // 28 iCancelWakeupThread
			suspendThread,          // 29 SuspendThread
			suspendThread,          // 30 iSuspendThread
			resumeThread,           // 31 ResumeThread
			resumeThread,           // 32 iResumeThread
			delayThread,            // 33 DelayThread
			getSystemTime,          // 34 GetSystemTime
			answerZero,             // 35 SetAlarm
			answerZero,             // 36 iSetAlarm
			answerZero,             // 37 CancelAlarm
			answerZero,             // 38 iCancelAlarm
			usecToSysClock,         // 39 USec2SysClock
			sysClockToUsec,         // 40 SysClock2USec
			answerZero,             // 41 GetSystemStatusFlag
		};
	};

	// Numbers outside the table return false and leave v0 untouched. Import 20, for example, uses
	// entry 16, getThreadId.
	bool IopThreadManager::thbaseImport(uint16_t index, IopCpuState& s, uint64_t now)
	{
		if (index < ThbaseCalls::kFirst || index >= ThbaseCalls::kFirst + ThbaseCalls::kHandlers.size())
			return false;
		ThbaseCalls::Call call{*this, s, index, now};
		// v0 is written even when the handler blocked the caller, so a parked thread resumes with
		// this value unless its waker replaces it.
		s.gpr[v0] = static_cast<uint32_t>(ThbaseCalls::kHandlers[index - ThbaseCalls::kFirst](call));
		return true;
	}

	// Import 4 creates, 5 deletes, 6 and 7 signal, 8 waits, 9 polls, and 11 and 12 report. An
	// unknown semaphore answers -1 in v0, while an unknown import returns false.
	bool IopThreadManager::thsemapImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		auto ret = [&](int32_t v) { r[v0] = static_cast<uint32_t>(v); };
		auto find = [&](uint32_t id) -> IopSemaphore* {
			auto it = m_semaphores.find(static_cast<int32_t>(id));
			return it == m_semaphores.end() ? nullptr : &it->second;
		};
		switch (index)
		{
		case 4:
		{
			IopSemaphore sem;
			sem.id = m_nextSemaId++;
			sem.attr = m_memory.read32(r[a0]);
			sem.option = m_memory.read32(r[a0] + 4);
			sem.count = static_cast<int32_t>(m_memory.read32(r[a0] + 8));
			const int32_t max = static_cast<int32_t>(m_memory.read32(r[a0] + 12));
			// A limit below 2, including zero and negative words, becomes 1.
			sem.max = max >= 2 ? max : 1;
			m_semaphores[sem.id] = sem;
			ret(sem.id);
			return true;
		}
		case 5:
		{
			const int32_t id = static_cast<int32_t>(r[a0]);
			if (!m_semaphores.erase(id))
				return ret(-1), true;
			// Waiters would otherwise wait forever on a record that is gone.
			for (IopThread* t : m_list)
			{
				if (t->status == IopThreadStatus::Sema && t->waitId == id)
				{
					t->status = IopThreadStatus::Ready;
					t->waitId = 0;
					// Replaces the 0 that the wait call left in v0, so the woken thread can tell
					// that it did not get the semaphore.
					t->context.gpr[v0] = static_cast<uint32_t>(kIopErrWaitDeleted);
				}
			}
			ret(0);
			return true;
		}
		case 6:
		case 7:
		{
			IopSemaphore* sem = find(r[a0]);
			if (!sem)
				return ret(-1), true;
			// A signal on a full semaphore is dropped and still answers 0.
			if (sem->count < sem->max)
				++sem->count;
			// For the semaphore chosen by setOutsideWaitSemaphore the count stays raised instead
			// of going to a waiting thread, and the signalling thread gives up its slice, which
			// lets code outside the guest see the count.
			if (sem->id == m_outsideWaitSemaphore)
			{
				if (isCurrentContext(s))
					s.yield = true;
			}
			else
			{
				// Finds the waiter with the lowest priority number; the strict comparison leaves
				// ties to the lowest id.
				IopThread* best = nullptr;
				for (IopThread* t : m_list)
					if (t->status == IopThreadStatus::Sema && t->waitId == sem->id &&
						(!best || t->currentPriority < best->currentPriority))
						best = t;
				if (best && sem->count > 0)
				{
					// The unit is taken on the waiter's behalf, so it resumes as the owner without
					// trying again: the count goes from 0 to 1 and back to 0.
					--sem->count;
					best->status = IopThreadStatus::Ready;
					best->waitId = 0;
				}
			}
			ret(0);
			return true;
		}
		case 8:
		case 9:
		{
			IopSemaphore* sem = find(r[a0]);
			if (!sem)
				return ret(-1), true;
			// A free unit is taken at once. With none left, import 9 answers kIopErrSemaZero and
			// import 8 parks the current thread; the 0 in v0 is what it sees once a signal hands
			// it a unit.
			if (sem->count > 0)
			{
				--sem->count;
				ret(0);
			}
			else if (index == 9)
				ret(kIopErrSemaZero);
			else if (m_current)
			{
				m_current->status = IopThreadStatus::Sema;
				m_current->waitId = sem->id;
				s.yield = true;
				ret(0);
			}
			return true;
		}
		case 11:
		case 12:
		{
			IopSemaphore* sem = find(r[a0]);
			if (!sem)
				return ret(-1), true;
			if (const uint32_t out = r[a1])
			{
				uint32_t waiting = 0;
				for (IopThread* t : m_list)
					waiting += t->status == IopThreadStatus::Sema && t->waitId == sem->id;
				const uint32_t words[6] = {sem->attr, sem->option, 0, static_cast<uint32_t>(sem->max),
					static_cast<uint32_t>(sem->count), waiting};
				for (uint32_t i = 0; i < 6; ++i)
					m_memory.write32(out + i * 4, words[i]);
			}
			ret(0);
			return true;
		}
		default: return false;
		}
	}

	int32_t IopThreadManager::createEventFlag(uint32_t attr, uint32_t option, uint32_t bits)
	{
		IopEventFlag f;
		f.id = m_nextFlagId++;
		f.attr = attr;
		f.option = option;
		f.bits = bits;
		m_flags[f.id] = f;
		return f.id;
	}

	// Adds the bits, then wakes matching waiters in id order. Returns false for an unknown id.
	bool IopThreadManager::setEventFlag(int32_t id, uint32_t bits)
	{
		auto it = m_flags.find(id);
		if (it == m_flags.end())
			return false;
		IopEventFlag& f = it->second;
		f.bits |= bits;
		for (IopThread* t : m_list)
		{
			// A waiter that clears the flag ends the search, since no pattern matches zero bits.
			// With bits 3, a waiter for 1 in mode 0x10 reads 3 and clears the flag, and a later
			// waiter for 2 keeps waiting.
			if (!f.bits)
				break;
			if (t->status != IopThreadStatus::Event || t->waitId != id || !flagCondition(f.bits, t->waitPattern, t->waitMode))
				continue;
			if (t->waitResultAddress)
				m_memory.write32(t->waitResultAddress, f.bits);
			t->context.gpr[v0] = 0;
			if (t->waitMode & 0x10)
				f.bits = 0;
			t->status = IopThreadStatus::Ready;
			t->waitId = 0;
			t->waitPattern = t->waitMode = t->waitResultAddress = 0;
		}
		return true;
	}

	// Tests without consuming: bits that a wait in mode 0x10 would clear stay set.
	bool IopThreadManager::eventFlagConditionHolds(int32_t id, uint32_t pattern, uint32_t mode) const
	{
		auto it = m_flags.find(id);
		return it != m_flags.end() && flagCondition(it->second.bits, pattern, mode);
	}

	int32_t IopThreadManager::semaphoreCount(int32_t id) const
	{
		const IopSemaphore* s = findSemaphore(id);
		return s ? s->count : -1;
	}

	bool IopThreadManager::theventImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		auto ret = [&](int32_t v) { r[v0] = static_cast<uint32_t>(v); };
		// For import 4, a0 is the address of a creation record and not an id, so id and it have no
		// meaning there and are not used.
		const int32_t id = static_cast<int32_t>(r[a0]);
		auto it = m_flags.find(id);
		switch (index)
		{
		case 4:
			ret(createEventFlag(m_memory.read32(r[a0]), m_memory.read32(r[a0] + 4), m_memory.read32(r[a0] + 8)));
			return true;
		case 5:
			if (it == m_flags.end())
				return ret(-1), true;
			for (IopThread* t : m_list)
			{
				if (t->status == IopThreadStatus::Event && t->waitId == id)
				{
					t->status = IopThreadStatus::Ready;
					t->waitId = 0;
					t->context.gpr[v0] = static_cast<uint32_t>(-1);
				}
			}
			m_flags.erase(it);
			ret(0);
			return true;
		case 6:
		case 7: ret(setEventFlag(id, r[a1]) ? 0 : -1); return true;
		case 8:
		case 9:
			if (it == m_flags.end())
				return ret(-1), true;
			// a1 holds the bits to keep, not those to drop: 7 with a1 = 5 leaves 5. No waiter
			// needs checking, as losing bits cannot satisfy one.
			it->second.bits &= r[a1];
			ret(0);
			return true;
		case 10:
		case 11:
		{
			if (it == m_flags.end())
				return ret(-1), true;
			IopEventFlag& f = it->second;
			const uint32_t pattern = r[a1], mode = r[a2], out = r[a3];
			// Mode bit 0x10 clears the whole flag, not just the pattern's bits, and only after the
			// old bits have been stored.
			if (flagCondition(f.bits, pattern, mode))
			{
				if (out)
					m_memory.write32(out, f.bits);
				if (mode & 0x10)
					f.bits = 0;
				ret(0);
			}
			else if (index == 10 && m_current)
			{
				// The condition stays in the thread record for setEventFlag to test. Import 11, or
				// a call with no current thread, answers kIopErrEventPoll instead of waiting.
				m_current->waitId = id;
				m_current->waitPattern = pattern;
				m_current->waitMode = mode;
				m_current->waitResultAddress = out;
				m_current->status = IopThreadStatus::Event;
				s.yield = true;
				ret(0);
			}
			else
				ret(kIopErrEventPoll);
			return true;
		}
		case 13:
		case 14:
		{
			if (it == m_flags.end())
				return ret(-1), true;
			if (const uint32_t out = r[a1])
			{
				uint32_t waiting = 0;
				for (IopThread* t : m_list)
					waiting += t->status == IopThreadStatus::Event && t->waitId == id;
				const uint32_t words[5] = {it->second.attr, it->second.option, it->second.bits, it->second.bits, waiting};
				for (uint32_t i = 0; i < 5; ++i)
					m_memory.write32(out + i * 4, words[i]);
			}
			ret(0);
			return true;
		}
		default: return false;
		}
	}

	// Chooses the thread for the next slice, or returns null when none is ready. Expired delays
	// become ready first, so they compete in this same round.
	IopThread* IopThreadManager::pickNextThread(uint64_t now)
	{
		for (IopThread* t : m_list)
			if (t->status == IopThreadStatus::Delay && t->wakeTime <= now)
				t->status = IopThreadStatus::Ready;
		// Equal priorities take turns: the first ready thread after the one
		// that ran last, wrapping to the lowest id.
		IopThread* first = nullptr;
		IopThread* after = nullptr;
		for (IopThread* t : m_list)
		{
			if (t->status != IopThreadStatus::Ready)
				continue;
			// A better priority restarts the search, because an earlier after belongs to a worse
			// level. With threads 1, 2 and 3 equal and 2 run last, first is 1 and after is 3, so 3
			// runs; next time nothing follows 3 and 1 is picked.
			if (!first || static_cast<uint32_t>(t->currentPriority) < static_cast<uint32_t>(first->currentPriority))
			{
				first = t;
				after = t->id > m_lastRunId ? t : nullptr;
			}
			else if (t->currentPriority == first->currentPriority && !after && t->id > m_lastRunId)
				after = t;
		}
		IopThread* pick = after ? after : first;
		if (pick)
		{
			m_current = pick;
			m_lastRunId = pick->id;
			pick->status = IopThreadStatus::Running;
			pick->context.halted = false;
			pick->context.yield = false;
		}
		return pick;
	}

	// A wait state set by an import during the slice is kept. A thread still marked running goes
	// back to ready, and one that halted or reached the return address becomes dormant.
	void IopThreadManager::endThreadSlice(IopThread* t, uint32_t returnAddress)
	{
		if (t && t->status != IopThreadStatus::Dead)
		{
			if (t->context.pc == returnAddress || t->context.halted)
				t->status = IopThreadStatus::Dormant;
			else if (t->status == IopThreadStatus::Running)
				t->status = IopThreadStatus::Ready;
		}
		// Must come before the reaping, which skips m_current. A thread that deleted itself is
		// released there, and t then dangles.
		m_current = nullptr;
		reapDeadThreads();
	}

	// Returns limit when no delayed thread is due earlier, so the result never lies beyond it.
	uint64_t IopThreadManager::earliestWakeTime(uint64_t limit) const
	{
		uint64_t best = limit;
		for (const IopThread* t : m_list)
			if (t->status == IopThreadStatus::Delay)
				best = std::min(best, t->wakeTime);
		return best;
	}

	void IopThreadManager::reapDeadThreads()
	{
		bool any = false;
		for (auto it = m_threads.begin(); it != m_threads.end();)
		{
			// The running thread's record holds the context being executed; it
			// goes when its slice ends.
			if (it->second.status == IopThreadStatus::Dead && &it->second != m_current)
			{
				if (it->second.stackBase)
					m_memory.heap().free(it->second.stackBase);
				it = m_threads.erase(it);
				any = true;
			}
			else
				++it;
		}
		if (any)
			rebuildList();
	}

	// The pc is reduced to its physical address, so address must be physical too. Threads are only
	// marked here, which keeps m_list valid during the loop; reapDeadThreads releases them later.
	void IopThreadManager::killThreadsInRange(uint32_t address, uint32_t length)
	{
		for (IopThread* t : m_list)
		{
			const uint32_t pc = t->context.pc & 0x1fffffff;
			// The end is computed in 64 bits so that a range reaching the top of the address space
			// does not wrap.
			if (pc >= address && uint64_t{pc} < uint64_t{address} + length)
			{
				t->status = IopThreadStatus::Dead;
				if (t == m_current)
					t->context.halted = t->context.yield = true;
			}
		}
	}

	// Takes an absolute cycle, where the guest's delayThread takes microseconds from now.
	void IopThreadManager::delayCurrentThreadUntil(uint64_t cycle, IopCpuState& s)
	{
		if (!m_current)
			return;
		m_current->wakeTime = cycle;
		m_current->status = IopThreadStatus::Delay;
		s.yield = true;
	}

	void IopThreadManager::sleepCurrentThread(IopCpuState& s)
	{
		if (!m_current)
			return;
		m_current->status = IopThreadStatus::Sleep;
		s.yield = true;
	}

	std::string IopThreadManager::describeState() const
	{
		std::string out;
		char buf[160];
		for (const IopThread* t : m_list)
		{
			const auto st = static_cast<unsigned>(t->status);
			// The bound keeps a status beyond the nine words from indexing past kStatusWords.
			std::snprintf(buf, sizeof buf, " [t%d %s pc=0x%x ra=0x%x wait=%d prio=%u wake=%d]", t->id,
				st <= 8 ? kStatusWords[st] : "?", t->context.pc, t->context.gpr[ra], t->waitId,
				static_cast<unsigned>(t->currentPriority), t->wakeupCount);
			out += buf;
		}
		for (const auto& [id, s] : m_semaphores)
		{
			std::snprintf(buf, sizeof buf, " [s%d %d/%d]", id, s.count, s.max);
			out += buf;
		}
		return out;
	}
} // namespace kw2x::iop::detail
