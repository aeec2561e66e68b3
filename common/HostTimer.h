#pragma once
// High-resolution clock of the graphics code. Ticks are nanoseconds of the
// monotonic clock.

#include <cstdint>

class HostTimer
{
public:
	using Value = uint64_t;

	HostTimer();

	static Value GetRawTicks();
	static Value GetTicksPerSecond();
	static Value GetCurrentValue();
	static Value ConvertNanosecondsToTicks(double ns);
	static double ConvertTicksToSeconds(Value ticks);
	static double ConvertTicksToNanoseconds(Value ticks);

	void Reset();
	double GetTimeSeconds() const;
	double GetTimeSecondsAndReset();
	static double GetTimeNanosecondsSince(Value start);

	Value GetStartValue() const { return m_start; }

private:
	Value m_start;
};
