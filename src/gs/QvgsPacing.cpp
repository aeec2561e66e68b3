// Steady-clock waits of the GS thread.

#include "src/gs/QvgsPacing.h"

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace
{
	// Puts the calling thread to sleep on a condition variable and spins out the last stretch, so
	// that one flag can end sleeps and spins alike. The flag stays set until qvgsAllowWaits clears
	// it, and waits begun in between return at once.
	constexpr int64_t kSpinNs = 2'000'000;

	// Rates below these would hold a vsync for seconds; the sleeps are test
	// settings, a second at most.
	constexpr double kMinRateHz = 10.0;
	constexpr double kMaxRateHz = 1000.0;
	constexpr int64_t kMaxSleepUs = 1'000'000;
	constexpr long kMaxStallMs = 1000;

	std::mutex s_waitLock;
	std::condition_variable s_waitWake;
	std::atomic<bool> s_interrupted{false};

	// Sleeps until the steady clock reaches targetNs or the waits are interrupted.
	void sleepUntil(int64_t targetNs)
	{
		using clock = std::chrono::steady_clock;
		const auto now = clock::now();
		// The remaining time is measured on this clock and added to the condition variable's own,
		// so the two need no common epoch.
		const int64_t nowNs = qvgsSteadyNs();
		if (targetNs <= nowNs)
			return;
		const auto deadline = now + std::chrono::nanoseconds(targetNs - nowNs);
		std::unique_lock lock(s_waitLock);
		s_waitWake.wait_until(lock, deadline, [] { return s_interrupted.load(); });
	}

	double boundRate(double hz)
	{
		// Written as a negated test so that NaN also counts as off. A rate of 5 becomes 10, and
		// 5000 becomes 1000.
		if (!(hz > 0.0))
			return 0.0;
		return std::clamp(hz, kMinRateHz, kMaxRateHz);
	}
} // namespace

int64_t qvgsSteadyNs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void qvgsWaitUntil(int64_t targetNs)
{
	if (s_interrupted.load())
		return;
	sleepUntil(targetNs - kSpinNs);
	while (!s_interrupted.load(std::memory_order_relaxed) && qvgsSteadyNs() < targetNs)
		_mm_pause();
}

void qvgsSleepNs(int64_t ns)
{
	if (ns <= 0 || s_interrupted.load())
		return;
	sleepUntil(qvgsSteadyNs() + ns);
}

void qvgsInterruptWaits()
{
	{
		// Without the lock, the store and the wake could fall between a sleeper's test of the flag
		// and its sleep, and it would miss both.
		std::lock_guard lock(s_waitLock);
		s_interrupted.store(true);
	}
	s_waitWake.notify_all();
}

void qvgsAllowWaits()
{
	std::lock_guard lock(s_waitLock);
	s_interrupted.store(false);
}

QvgsPacingSwitches qvgsBoundPacingSwitches(double fakeFifoHz, double presentFps, int64_t presentSleepUs,
	long stallEvery, long stallMs)
{
	QvgsPacingSwitches s;
	s.fakeFifoHz = boundRate(fakeFifoHz);
	s.presentFps = boundRate(presentFps);
	s.presentSleepUs = std::clamp<int64_t>(presentSleepUs, 0, kMaxSleepUs);
	// A stall needs both numbers, otherwise both stay 0.
	if (stallEvery >= 1 && stallMs > 0)
	{
		s.stallEvery = stallEvery;
		s.stallMs = std::min(stallMs, kMaxStallMs);
	}
	return s;
}
