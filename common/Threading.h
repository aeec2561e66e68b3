#pragma once
// Threading primitives of the graphics code: a joinable thread, a handle to
// the calling thread, naming and pinning, a counting semaphore, and a work
// signal between one producer and one worker that spins briefly before it
// sleeps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <semaphore.h>

namespace Threading
{
	class ThreadHandle
	{
	public:
		ThreadHandle() = default;
		explicit ThreadHandle(pthread_t thread)
			: m_thread(thread)
			, m_valid(true)
		{
		}
		ThreadHandle(const ThreadHandle&) = delete;
		ThreadHandle& operator=(const ThreadHandle&) = delete;
		ThreadHandle(ThreadHandle&& other) noexcept;
		ThreadHandle& operator=(ThreadHandle&& other) noexcept;

		explicit operator bool() const { return m_valid; }
		pthread_t GetNativeHandle() const { return m_thread; }

	private:
		pthread_t m_thread{};
		bool m_valid = false;
	};

	// A thread that must be joined before it is destroyed.
	class Thread
	{
	public:
		using EntryPoint = std::function<void()>;

		Thread() = default;
		Thread(const Thread&) = delete;
		Thread& operator=(const Thread&) = delete;
		~Thread();

		// 0 means the system's default.
		void SetStackSize(uint32_t size) { m_stack_size = size; }
		uint32_t GetStackSize() const { return m_stack_size; }
		bool IsStarted() const { return m_has_thread; }

		bool Start(EntryPoint entry);
		void Join();

	private:
		pthread_t m_thread{};
		bool m_has_thread = false;
		uint32_t m_stack_size = 0;
	};

	ThreadHandle GetCurrentThreadHandle();
	// A mask of 0 means every processor the program was started on.
	void SetCurrentThreadAffinity(uint64_t mask);
	// Names the calling thread for debuggers; names longer than the system
	// allows are cut.
	void SetNameOfCurrentThread(const char* name);
	// What every thread the program starts runs before its own code (the
	// crash report's signal stack); null for nothing. Each thread entry calls
	// RunThreadStartHook first, threads that others start (a library's
	// callback thread) on their first call.
	void SetThreadStartHook(void (*hook)());
	void RunThreadStartHook();

	class OsSemaphore
	{
	public:
		OsSemaphore();
		OsSemaphore(const OsSemaphore&) = delete;
		OsSemaphore& operator=(const OsSemaphore&) = delete;
		~OsSemaphore();

		void Post();
		void Wait();

	private:
		sem_t m_sem;
	};

	// One producer, one worker. The state counts notifications not yet taken
	// in steps of 2 while the worker runs; -2 is idle and spinning, -1 idle and
	// sleeping; bit 30 marks a producer waiting for the worker to go idle.
	class SpinWorkSignal
	{
	public:
		void NotifyOfWork();
		// Worker: waits for the next notification and takes all pending ones.
		void WaitForWork();
		// Producer: waits until the worker is idle.
		void WaitForEmpty();

		int32_t State() const { return m_state.load(); }

	private:
		OsSemaphore m_work_sema;
		OsSemaphore m_empty_sema;
		std::atomic<int32_t> m_state{0};
	};

	// Spins about 500 ns; returns the nanoseconds it accounted for.
	uint32_t SpinPause();
	// Measures the cost of eight pause instructions once.
	void MeasureMultiPause();
	uint32_t GetPauseCost();
	// The spin budget in nanoseconds (WAIT_SPIN_MICROSECONDS, 50 by default).
	int32_t GetSpinBudget();
} // namespace Threading
