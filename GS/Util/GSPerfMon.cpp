// GS performance counters.

#include "GS/Util/GSPerfMon.h"
#include "GS/Util/GSUtil.h"
#include "common/FileUtil.h"

#include <cstdio>

// Counters accumulate while frames are drawn, EndFrame counts the frames, and Update turns the
// sums into per-frame averages and starts a new period. Subtract and Dump work on the raw
// counters, not the averages.
GSPerfMon g_perfmon;

void GSPerfMon::Reset()
{
	*this = GSPerfMon();
}

void GSPerfMon::EndFrame(bool skipped)
{
	frameCount++;
	if (!skipped)
		framesSinceUpdate++;
}

void GSPerfMon::Update()
{
	// A counter of 600 over 3 frames gives 200. If all frames were skipped, the old averages stay
	// and division by zero is avoided, but the counters are still cleared.
	if (framesSinceUpdate > 0)
	{
		for (int i = 0; i < CounterLast; i++)
			stats[i] = counters[i] / framesSinceUpdate;
		framesSinceUpdate = 0;
	}
	for (double& c : counters)
		c = 0;
}

GSPerfMon GSPerfMon::Subtract(const GSPerfMon& a, const GSPerfMon& b)
{
	GSPerfMon r;
	for (int i = 0; i < CounterLast; i++)
		r.counters[i] = a.counters[i] - b.counters[i];
	return r;
}

void GSPerfMon::Dump(const GSPerfMon& values, const std::string& path, bool hardware)
{
	FILE* f = std::fopen(path.c_str(), "w");
	if (!f)
		return;
	// The software renderer uses only the first 8 counters, and their names depend on the same
	// flag.
	const int n = hardware ? CounterLast : 8;
	for (int i = 0; i < n; i++)
	{
		const char* name = GSUtil::GetPerfCounterName(static_cast<u32>(i), hardware);
		// Counters are doubles; the conversion below drops any fraction.
		const double v = values.counters[i];
		// Values from 2^63 up go through the unsigned range.
		const unsigned long long u = v >= 9223372036854775808.0 ? static_cast<unsigned long long>(v - 9223372036854775808.0) + 9223372036854775808ull
															   : static_cast<unsigned long long>(static_cast<long long>(v));
		FileUtil::WriteFormatted(f, "%s: %llu\n", *name ? name : "(null)", u);
	}
	std::fclose(f);
}
