/*
 * Keeps one process-wide set of DMA, VIF1 and VU1 counters and prints how much each has grown
 * since the last report. Other code adds to the record through dmaStats(), normally after asking
 * dmaStatsEnabled(). The report treats the record as a flat array of atomics, takes a snapshot,
 * subtracts the previous snapshot and then stores the new one in its place.
 */
#include "runtime/DmaStats.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <cstdio>
#include <string>

namespace
{
	DmaStats g_stats{};

	// The previous report's values, in the record's order.
	constexpr size_t kCounterCount = sizeof(DmaStats) / sizeof(std::atomic<uint64_t>);
	// Starts out as zeros, so the first report shows the totals since the program began.
	std::atomic<uint64_t> g_previous[kCounterCount];

	// Valid only while each member of DmaStats is an atomic 64-bit counter or an array of them; a
	// field of another type would be read as a counter.
	const std::atomic<uint64_t>* counters(const DmaStats& s) { return reinterpret_cast<const std::atomic<uint64_t>*>(&s); }

	constexpr const char* kUnpackNames[16] = {"S32", "S16", "S8", "S?", "V2_32", "V2_16", "V2_8", "V2?", "V3_32", "V3_16",
		"V3_8", "V3?", "V4_32", "V4_16", "V4_8", "V4_5"};
} // namespace

DmaStats& dmaStats() { return g_stats; }

bool dmaStatsEnabled()
{
	static const bool on = envsw::offUnlessSet("KW2X_DMA_STATS");
	return on;
}

void reportDmaStats()
{
	// Catches a record whose size is no multiple of a counter, but not a foreign field of the same
	// size.
	static_assert(sizeof(DmaStats) % sizeof(std::atomic<uint64_t>) == 0);
	const std::atomic<uint64_t>* now = counters(g_stats);
	uint64_t cur[kCounterCount];
	uint64_t diff[kCounterCount];
	for (size_t i = 0; i < kCounterCount; i++)
	{
		// Each counter is read once, and that value serves both the difference and the next
		// baseline. Increments made during printing therefore show up in the next report.
		cur[i] = now[i].load(std::memory_order_relaxed);
		diff[i] = cur[i] - g_previous[i].load(std::memory_order_relaxed);
	}
	// A field's distance from the start of the record is its index in the difference array, so the
	// print code can go by field and not by position.
	auto index = [](const std::atomic<uint64_t>& field) {
		return static_cast<size_t>(&field - counters(g_stats));
	};
	auto d = [&](const std::atomic<uint64_t>& field) { return static_cast<unsigned long long>(diff[index(field)]); };

	std::string starts;
	char buf[96];
	for (int c = 0; c < 10; c++)
		for (int m = 0; m < 4; m++)
		{
			const unsigned long long s = d(g_stats.starts[c][m]);
			const unsigned long long dr = d(g_stats.drops[c][m]);
			if (!s && !dr)
				continue;
			std::snprintf(buf, sizeof(buf), " ch%d.m%d=%llu", c, m, s);
			starts += buf;
			if (dr)
			{
				std::snprintf(buf, sizeof(buf), "(dropped %llu)", dr);
				starts += buf;
			}
		}
	std::string unpack;
	for (int f = 0; f < 16; f++)
		if (const unsigned long long v = d(g_stats.unpackFormats[f]))
		{
			std::snprintf(buf, sizeof(buf), " %s:%llu", kUnpackNames[f], v);
			unpack += buf;
		}
	std::string prims;
	for (int k = 0; k < 8; k++)
		if (const unsigned long long v = d(g_stats.prims[k]))
		{
			std::snprintf(buf, sizeof(buf), " p%d:%llu", k, v);
			prims += buf;
		}
	Log::WarningPrintf("[dma] starts:%s | sprtags=%llu | vif1 chains=%llu tags=%llu bytes=%llu taglimit=%llu sprtagaddr=%llu | unpack%s masked=%llu dropped=%llu qw=%llu stmod=%llu/%llu/%llu/%llu mpg=%llu mscal=%llu mscnt=%llu direct=%llu/%lluqw unknown=%llu | vu1 xgkick=%llu bytes=%llu cycles=%llu prims%s\n",
		starts.c_str(), d(g_stats.sprTags), d(g_stats.vif1Chains), d(g_stats.vif1Tags), d(g_stats.vif1Bytes),
		d(g_stats.vif1TagLimit), d(g_stats.vif1SprTagAddr), unpack.c_str(), d(g_stats.unpackMasked),
		d(g_stats.unpackDropped), d(g_stats.unpackQw), d(g_stats.stmod[0]), d(g_stats.stmod[1]), d(g_stats.stmod[2]),
		d(g_stats.stmod[3]), d(g_stats.mpg), d(g_stats.mscal), d(g_stats.mscnt), d(g_stats.direct), d(g_stats.directQw),
		d(g_stats.unknownVif), d(g_stats.xgkick), d(g_stats.xgkickBytes), d(g_stats.xgkickCycles), prims.c_str());
	for (size_t i = 0; i < kCounterCount; i++)
		g_previous[i].store(cur[i], std::memory_order_release);
}
