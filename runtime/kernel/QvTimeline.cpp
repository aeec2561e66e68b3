#include "runtime/kernel/QvTimeline.h"

#include "runtime/TimelineConfig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
	struct TimelineRecord
	{
		int64_t timeNs;
		uint32_t event;
		uint32_t a;
		uint32_t b;
		uint32_t c;
	};
	static_assert(sizeof(TimelineRecord) == TimelineConfig::kRecordBytes);

	std::atomic<uint64_t> g_next{0};
	std::atomic<bool> g_written{false};

	int64_t steadyNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}

	void writeCsv(TimelineConfig& c)
	{
		// Writers that reserved a slot just before recording stopped finish first.
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		const uint64_t count = std::min<uint64_t>(g_next.load(), TimelineConfig::kCapacity);
		FILE* f = std::fopen(c.path.c_str(), "w");
		if (!f)
		{
			std::fprintf(stderr, "[timeline] cannot write %s\n", c.path.c_str());
			return;
		}
		std::fputs("t_us,lane,event,a,b,c\n", f);
		const auto* records = reinterpret_cast<const TimelineRecord*>(c.records.get());
		for (uint64_t i = 0; i < count; ++i)
		{
			const TimelineRecord& r = records[i];
			if (r.event >= std::size(qvTimelineEventNames))
				continue;
			const QvTimelineEventName& n = qvTimelineEventNames[r.event];
			std::fprintf(f, "%.3f,%s,%s,%u,%u,%u\n", static_cast<double>(r.timeNs) / 1000.0, n.lane, n.event, r.a, r.b, r.c);
		}
		std::fclose(f);
		std::fprintf(stderr, "[timeline] wrote %llu events to %s\n", static_cast<unsigned long long>(count), c.path.c_str());
	}
} // namespace

void qvTimelineRecord(uint32_t event, uint32_t a, uint32_t b, uint32_t c)
{
	TimelineConfig& config = timelineConfig();
	if (!config.recording.load(std::memory_order_acquire))
		return;
	const int64_t now = steadyNs();
	if (now < config.startNs)
		return;
	if (now >= config.endNs)
	{
		if (config.recording.exchange(false) && !g_written.exchange(true))
			writeCsv(config);
		return;
	}
	const uint64_t index = g_next.fetch_add(1, std::memory_order_relaxed);
	if (index >= TimelineConfig::kCapacity)
		return;
	TimelineRecord r{now - config.startNs, event, a, b, c};
	std::memcpy(config.records.get() + index * TimelineConfig::kRecordBytes, &r, sizeof r);
}
