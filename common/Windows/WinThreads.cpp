// Threads, semaphores and the spin work signal, on POSIX threads.
#include "common/Threading.h"

#include "common/Assertions.h"
#include "common/EnvironmentSwitches.h"
#include "common/HostTimer.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <sched.h>
#include <unistd.h>
#include <utility>

namespace
{
	constexpr int32_t kProducerWaiting = 0x40000000;
	constexpr int32_t kCountMask = 0x3FFFFFFF;
	constexpr int32_t kIdleSpinning = -2;
	constexpr int32_t kIdleSleeping = -1;

	int32_t ReadSpinBudget()
	{
		// A negative setting would turn into an endless spin in the unsigned
		// comparisons; a huge one is clamped before it is turned into nanoseconds.
		const int64_t us = std::clamp<int64_t>(envsw::integer("WAIT_SPIN_MICROSECONDS", 50), 0, INT32_MAX / 1000 + 1);
		return static_cast<int32_t>(std::min<int64_t>(us * 1000, INT32_MAX));
	}

	const int32_t s_spinBudget = ReadSpinBudget();
	std::atomic<uint32_t> s_pauseCost{0};

	inline void MultiPause()
	{
		_mm_pause();
		_mm_pause();
		_mm_pause();
		_mm_pause();
		_mm_pause();
		_mm_pause();
		_mm_pause();
		_mm_pause();
	}

	std::atomic<void (*)()> s_threadStartHook{nullptr};

	void* ThreadEntryTrampoline(void* param)
	{
		Threading::RunThreadStartHook();
		// The thread owns the entry from here and frees it when the entry returns.
		std::unique_ptr<Threading::Thread::EntryPoint> entry(static_cast<Threading::Thread::EntryPoint*>(param));
		(*entry)();
		return nullptr;
	}
} // namespace

Threading::ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
	: m_thread(other.m_thread)
	, m_valid(std::exchange(other.m_valid, false))
{
}

Threading::ThreadHandle& Threading::ThreadHandle::operator=(ThreadHandle&& other) noexcept
{
	m_thread = other.m_thread;
	m_valid = std::exchange(other.m_valid, false);
	return *this;
}

Threading::Thread::~Thread()
{
	if (m_has_thread)
	{
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::WinThreads, __LINE__, "Threading::Thread::~Thread", "Thread should be detached or joined at destruction");
		pthread_detach(m_thread);
		m_has_thread = false;
	}
}

bool Threading::Thread::Start(EntryPoint entry)
{
	if (m_has_thread)
	{
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::WinThreads, __LINE__, "Threading::Thread::Start", "Can't start an already-started thread");
		// Going on would lose the running thread.
		return false;
	}
	// On the heap, because the new thread reads it after this call may have returned.
	auto copy = std::make_unique<EntryPoint>(std::move(entry));
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	if (m_stack_size != 0)
	{
		const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		size_t size = std::max<size_t>(m_stack_size, static_cast<size_t>(PTHREAD_STACK_MIN));
		// Rounds up to whole pages: 20000 bytes with pages of 4096 become 20480.
		size = (size + page - 1) / page * page;
		pthread_attr_setstacksize(&attr, size);
	}
	const int rc = pthread_create(&m_thread, &attr, ThreadEntryTrampoline, copy.get());
	pthread_attr_destroy(&attr);
	if (rc != 0)
		return false;
	// Only a started thread takes the entry over; after a failure the unique_ptr still frees it.
	// The thread may already have deleted it here, so the pointer must not be used any more.
	copy.release();
	m_has_thread = true;
	return true;
}

void Threading::Thread::Join()
{
	if (!m_has_thread)
	{
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::WinThreads, __LINE__, "Threading::Thread::Join", "Can't join without a thread");
		return;
	}
	if (pthread_join(m_thread, nullptr) != 0)
	{
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::WinThreads, __LINE__, "Threading::Thread::Join", "pthread_join() for thread join failed");
		pthread_detach(m_thread);
	}
	// Cleared after a failed join too, so the object can start another thread.
	m_has_thread = false;
}

Threading::ThreadHandle Threading::GetCurrentThreadHandle()
{
	return ThreadHandle(pthread_self());
}

namespace
{
	// The processors the program was started on (taskset, a cgroup): a thread
	// let go of its own mask goes back to these, never wider.
	const cpu_set_t g_startAffinity = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof(set), &set) != 0)
		{
			// Without a known set every bit is set, and the kernel leaves out processors it does
			// not have.
			for (int i = 0; i < CPU_SETSIZE; i++)
				CPU_SET(i, &set);
		}
		return set;
	}();
} // namespace

void Threading::SetCurrentThreadAffinity(uint64_t mask)
{
	cpu_set_t set = g_startAffinity;
	if (mask != 0)
	{
		CPU_ZERO(&set);
		for (int i = 0; i < 64; i++)
		{
			if (mask & (uint64_t{1} << i))
				CPU_SET(i, &set);
		}
	}
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void Threading::SetThreadStartHook(void (*hook)())
{
	// Pairs with the acquire load in RunThreadStartHook, so a thread that sees the hook also sees
	// what was written before it was set.
	s_threadStartHook.store(hook, std::memory_order_release);
}

void Threading::RunThreadStartHook()
{
	if (void (*hook)() = s_threadStartHook.load(std::memory_order_acquire))
		hook();
}

void Threading::SetNameOfCurrentThread(const char* name)
{
	// The kernel keeps 15 characters.
	char cut[16];
	std::strncpy(cut, name ? name : "", sizeof(cut) - 1);
	// strncpy leaves no terminator when the name has 15 characters or more.
	cut[sizeof(cut) - 1] = '\0';
	pthread_setname_np(pthread_self(), cut);
}

Threading::OsSemaphore::OsSemaphore()
{
	sem_init(&m_sem, 0, 0);
}

Threading::OsSemaphore::~OsSemaphore()
{
	sem_destroy(&m_sem);
}

void Threading::OsSemaphore::Post()
{
	sem_post(&m_sem);
}

void Threading::OsSemaphore::Wait()
{
	// Signals (the assertion handler's freeze among them) interrupt the wait.
	while (sem_wait(&m_sem) != 0 && errno == EINTR)
	{
	}
}

void Threading::SpinWorkSignal::NotifyOfWork()
{
	// Adding 2 takes idle to running: -2 becomes 0 and -1 becomes 1. Two calls while the worker
	// sleeps go -1, 1, 3, and only the first posts, so m_work_sema gets one post for each sleep.
	if (m_state.fetch_add(2) == kIdleSleeping)
		m_work_sema.Post();
}

void Threading::SpinWorkSignal::WaitForWork()
{
	int32_t state = m_state.load();
	// No count left means the work taken last is done. A failed exchange reloads state, so a
	// notification that slips in ends the loop with a count instead of going idle.
	while ((state & kCountMask) == 0)
	{
		if (m_state.compare_exchange_weak(state, kIdleSpinning))
		{
			if (state & kProducerWaiting)
				m_empty_sema.Post();
			state = kIdleSpinning;
			break;
		}
	}
	if (state >= 0)
	{
		// Drops the count but keeps a waiting producer's bit, which must last until the worker
		// next goes idle and posts m_empty_sema.
		m_state.fetch_and(kProducerWaiting);
		return;
	}

	const uint32_t budget = static_cast<uint32_t>(s_spinBudget);
	uint32_t waited = 0;
	// At least one pause runs even with a budget of 0.
	while (waited <= budget)
	{
		waited += SpinPause();
		state = m_state.load();
		if (state >= 0)
		{
			m_state.fetch_and(kProducerWaiting);
			return;
		}
	}

	for (;;)
	{
		// Here state was last -2. A notification in between makes the exchange fail and state
		// non-negative, so the worker does not sleep on work already counted; a spurious failure
		// just tries again.
		if (m_state.compare_exchange_weak(state, kIdleSleeping))
		{
			m_work_sema.Wait();
			m_state.fetch_and(kProducerWaiting);
			return;
		}
		if (state >= 0)
		{
			m_state.fetch_and(kProducerWaiting);
			return;
		}
	}
}

void Threading::SpinWorkSignal::WaitForEmpty()
{
	int32_t state = m_state.load();
	if (state < 0)
		return;

	const uint32_t budget = static_cast<uint32_t>(s_spinBudget);
	uint32_t waited = 0;
	while (waited <= budget)
	{
		waited += SpinPause();
		state = m_state.load();
		if (state < 0)
			return;
	}
	for (;;)
	{
		// Only a state seen as busy gets the bit; if the worker goes idle first, the exchange
		// fails and the reload below finds it. A producer sleeping on an idle worker would have no
		// post to wake it.
		if (m_state.compare_exchange_weak(state, state | kProducerWaiting))
		{
			m_empty_sema.Wait();
			return;
		}
		SpinPause();
		state = m_state.load();
		if (state < 0)
			return;
	}
}

uint32_t Threading::SpinPause()
{
	uint32_t cost = s_pauseCost.load(std::memory_order_relaxed);
	if (cost == 0)
	{
		MeasureMultiPause();
		cost = s_pauseCost.load(std::memory_order_relaxed);
	}
	uint32_t sum = 0;
	// With a cost of 180 this makes three rounds and returns 540.
	do
	{
		MultiPause();
		sum += cost;
	} while (sum < 500);
	return sum;
}

void Threading::MeasureMultiPause()
{
	const uint64_t perSecond = HostTimer::GetTicksPerSecond();
	const uint64_t warmupEnd = HostTimer::GetCurrentValue() + perSecond / 100;
	while (HostTimer::GetCurrentValue() < warmupEnd)
		_mm_pause();

	uint64_t best = UINT64_MAX;
	for (int attempt = 0; attempt < 5; attempt++)
	{
		uint64_t groups = 64;
		uint64_t elapsed;
		for (;;)
		{
			const uint64_t start = HostTimer::GetCurrentValue();
			for (uint64_t i = 0; i < groups; i++)
				MultiPause();
			elapsed = HostTimer::GetCurrentValue() - start;
			if (elapsed > 100)
				break;
			groups *= 2;
		}
		// 6400 ticks of a 1 GHz timer for 64 groups give 101. The added 1 keeps the cost above 0,
		// which SpinPause reads as unmeasured and could not add up to 500.
		const uint64_t cost = elapsed * 1000000000ull / perSecond / groups + 1;
		// The lowest of the attempts is the one least disturbed by other threads.
		best = std::min(best, cost);
	}
	const uint32_t cost = static_cast<uint32_t>(std::min<uint64_t>(best, UINT32_MAX));
	s_pauseCost.store(cost, std::memory_order_relaxed);
	Log::Printf(LOGLEVEL_DEV, Color_Default, "MultiPause time: %uns", cost);
}

uint32_t Threading::GetPauseCost()
{
	return s_pauseCost.load(std::memory_order_relaxed);
}

int32_t Threading::GetSpinBudget()
{
	return s_spinBudget;
}
