// Steady-clock waits of the GS thread.

#include "src/gs/QvgsPacing.h"

#include <immintrin.h>
#include <time.h>

#include <cerrno>

namespace
{
	constexpr int64_t kSpinNs = 2'000'000;

	timespec toTimespec(int64_t ns)
	{
		timespec ts;
		ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
		ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
		return ts;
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
	const int64_t sleepTo = targetNs - kSpinNs;
	if (sleepTo > qvgsSteadyNs())
	{
		const timespec ts = toTimespec(sleepTo);
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
		{
		}
	}
	while (qvgsSteadyNs() < targetNs)
		_mm_pause();
}

void qvgsSleepNs(int64_t ns)
{
	if (ns <= 0)
		return;
	timespec ts = toTimespec(ns);
	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
	{
	}
}
