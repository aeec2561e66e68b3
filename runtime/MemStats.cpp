/*
 * Tallies guest memory accesses in a hash map whose key packs direction, size and address, and
 * prints the tally as a summary per address class followed by the busiest keys. Recording,
 * reporting and lookup share one state object under one mutex. A report ends the current window:
 * it clears the counts and restarts the clock. Recording does not consult the enable switch, so
 * callers test memStatsEnabled themselves.
 */
#include "runtime/MemStats.h"
#include "runtime/sdk/GuestMemoryAccess.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace
{
	int64_t steadyNanos()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	struct MemStats
	{
		std::mutex mutex;
		std::unordered_map<uint64_t, uint64_t> counts;
		uint64_t total = 0;
		int64_t windowStart = steadyNanos();
	};
	MemStats g_memStats;
	const bool g_memStatsOn = envsw::offUnlessSet("QV_MEMSTATS");

	// Bit 40 is the direction, bits 32 to 39 the size in bytes, the low 32 bits the address. A
	// 4-byte store at 0x10003000 gives 0x10410003000, which the report prints as ST32 @10003000.
	uint64_t keyOf(uint32_t address, bool store, uint32_t size)
	{
		return (static_cast<uint64_t>(store ? 1 : 0) << 40) | (static_cast<uint64_t>(size & 0xff) << 32) | address;
	}

	struct ClassRange
	{
		uint32_t low;
		uint32_t high;
		const char* name;
	};
	// Physical, half-open ranges that cover 0x10000000 to 0x10010000 without a gap; the first
	// match wins.
	constexpr ClassRange kIoClasses[] = {
		{0x10000000, 0x10002000, "io:timers"}, {0x10002000, 0x10003000, "io:other"},
		{0x10003000, 0x10003800, "io:gif"}, {0x10003800, 0x10004000, "io:vif"},
		{0x10004000, 0x10008000, "io:other"}, {0x10008000, 0x1000e000, "io:dmac-channels"},
		{0x1000e000, 0x1000f000, "io:dmac-ctrl"}, {0x1000f000, 0x1000f600, "io:intc/sio"},
		{0x1000f600, 0x10010000, "io:other"},
	};

	// The caller must hold the mutex, which is not recursive, so this must not lock it again.
	void reportLocked()
	{
		MemStats& s = g_memStats;
		std::vector<std::pair<uint64_t, uint64_t>> pairs(s.counts.begin(), s.counts.end());
		std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
		std::vector<std::pair<const char*, uint64_t>> classes;
		for (const auto& [key, count] : pairs)
		{
			// The cast drops direction and size, leaving the address. As the pairs are sorted by
			// count, classes print in the order of their busiest single key, not of their own
			// totals.
			const char* c = classifyGuestAddress(static_cast<uint32_t>(key));
			auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& e) { return e.first == c; });
			if (it == classes.end())
				classes.emplace_back(c, count);
			else
				it->second += count;
		}
		const double window = static_cast<double>(steadyNanos() - s.windowStart) / 1e9;
		const double rate = static_cast<double>(s.total) / (window > 0 ? window : 1.0);
		Log::WarningPrintf("[memstats] window %.1fs total=%llu (%.0f/s)\n", window, static_cast<unsigned long long>(s.total), rate);
		for (const auto& [name, count] : classes)
			Log::WarningPrintf("[memstats]   class %-18s %llu\n", name, static_cast<unsigned long long>(count));
		for (size_t i = 0; i < pairs.size() && i < 40; i++)
		{
			const uint64_t key = pairs[i].first;
			const uint32_t address = static_cast<uint32_t>(key);
			Log::WarningPrintf("[memstats]   %s%u @%08x %-18s %llu\n", (key >> 40) & 1 ? "ST" : "LD",
				static_cast<unsigned>(((key >> 32) & 0xff) * 8), address, classifyGuestAddress(address),
				static_cast<unsigned long long>(pairs[i].second));
		}
		std::fflush(stderr);
		s.counts.clear();
		s.total = 0;
		s.windowStart = steadyNanos();
	}
} // namespace

bool memStatsEnabled() { return g_memStatsOn; }

const char* classifyGuestAddress(uint32_t a)
{
	const kw2_stubs::GuestPlace place = kw2_stubs::mapGuestAddress(a);
	if (place.region == kw2_stubs::GuestRegion::Scratchpad)
		return "scratchpad";
	if (a >= 0xC0000000u)
		return "kseg2/3";
	if (place.region == kw2_stubs::GuestRegion::Rdram)
		return place.mirrored ? "other" : "ram-alias";
	// A device window (or the empty segment, physical 0).
	const uint32_t p = place.physical;
	if (p >= 0x12000000u && p < 0x12002000u)
		return "gs-priv";
	if (p >= 0x11004000u && p < 0x1100c000u)
		return "vu-mem";
	for (const ClassRange& r : kIoClasses)
		if (p >= r.low && p < r.high)
			return r.name;
	return "other";
}

void recordGuestMemAccess(uint32_t address, bool store, uint32_t size)
{
	MemStats& s = g_memStats;
	std::lock_guard<std::mutex> lock(s.mutex);
	s.counts[keyOf(address, store, size)]++;
	s.total++;
	// The clock is read once per 65536 accesses to keep the common path cheap, so a slow stream
	// reports late: at 1000 accesses a second the check comes about every 65 seconds.
	if (s.total % 65536 == 0 && steadyNanos() - s.windowStart > 10'000'000'000LL)
		reportLocked();
}

void reportMemStats()
{
	std::lock_guard<std::mutex> lock(g_memStats.mutex);
	reportLocked();
}

uint64_t memStatsCount(uint32_t address, bool store, uint32_t size)
{
	std::lock_guard<std::mutex> lock(g_memStats.mutex);
	// find, unlike the index operator, adds no zero entry for a key that was not recorded. Only
	// the current window is visible here.
	auto it = g_memStats.counts.find(keyOf(address, store, size));
	return it == g_memStats.counts.end() ? 0 : it->second;
}
