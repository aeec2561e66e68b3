/*
 * Reads the monotonic clock as a count of nanoseconds and converts such counts through a cached
 * ticks-per-nanosecond factor, which works out as 1.0.
 */
#include "common/HostTimer.h"

#include <atomic>
#include <ctime>

namespace
{
	// Ticks per nanosecond; set on first use, always the same value.
	std::atomic<double> s_ticksPerNanosecond{0.0};
	// Set after the factor with release order, so a thread that sees true with acquire also sees
	// the factor. Threads racing on first use store the same value.
	std::atomic<bool> s_factorSet{false};

	uint64_t ReadClock()
	{
		timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		// 2 s and 5 ns give 2000000005.
		return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
	}

	double Factor()
	{
		if (!s_factorSet.load(std::memory_order_acquire))
		{
			s_ticksPerNanosecond.store(static_cast<double>(HostTimer::GetTicksPerSecond()) / 1e9, std::memory_order_relaxed);
			s_factorSet.store(true, std::memory_order_release);
		}
		return s_ticksPerNanosecond.load(std::memory_order_relaxed);
	}

	// Makes the factor ready before main.
	const HostTimer s_startupTimer;
} // namespace

HostTimer::HostTimer()
	: m_start(GetCurrentValue())
{
}

HostTimer::Value HostTimer::GetRawTicks()
{
	return ReadClock();
}

HostTimer::Value HostTimer::GetTicksPerSecond()
{
	return 1000000000ull;
}

HostTimer::Value HostTimer::GetCurrentValue()
{
	Factor();
	return ReadClock();
}

HostTimer::Value HostTimer::ConvertNanosecondsToTicks(double ns)
{
	return static_cast<Value>(Factor() * ns);
}

double HostTimer::ConvertTicksToSeconds(Value ticks)
{
	// Ticks over the factor are nanoseconds, and 1e9 turns them into seconds: 1500000000 gives
	// 1.5.
	return static_cast<double>(ticks) / Factor() / 1e9;
}

double HostTimer::ConvertTicksToNanoseconds(Value ticks)
{
	return static_cast<double>(ticks) / Factor();
}

void HostTimer::Reset()
{
	m_start = GetCurrentValue();
}

double HostTimer::GetTimeSeconds() const
{
	return static_cast<double>(GetCurrentValue() - m_start) / Factor() / 1e9;
}

double HostTimer::GetTimeSecondsAndReset()
{
	// One reading ends this interval and starts the next, so no time is lost between them.
	const Value now = GetCurrentValue();
	const double seconds = static_cast<double>(now - m_start) / Factor() / 1e9;
	m_start = now;
	return seconds;
}

double HostTimer::GetTimeNanosecondsSince(Value start)
{
	return static_cast<double>(GetCurrentValue() - start) / Factor();
}
