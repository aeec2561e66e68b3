/*
 * Collects timestamped events into one preallocated array while a time window is open, then dumps
 * them as CSV. Arming fixes the window and prepares the array before recording is enabled. A
 * recording thread claims an index from g_count, fills that slot and publishes it by storing the
 * kind last. The first record that arrives after the window's end starts the writer, so no file
 * appears until some call comes in past that point.
 */
#include "runtime/kernel/QvTimeline.h"

#include "runtime/TimelineConfig.h"

#include "common/EnvironmentSwitches.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/Threading.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace
{
	constexpr uint64_t kDefaultCapacity = 8388608;
	// A slot whose kind still reads this has been claimed but not filled.
	constexpr uint16_t kUnpublished = 0xFFFF;

	std::atomic<bool> g_enabled{false};
	std::atomic<bool> g_armed{false};
	std::atomic<bool> g_written{false};
	// Counts claims rather than stored events, so it can run past g_capacity; readers must clamp
	// it.
	std::atomic<uint64_t> g_count{0};
	QvTimelineEvent* g_events = nullptr;
	uint64_t g_capacity = 0;
	uint64_t g_baseNs = 0;
	uint64_t g_startNs = 0;
	uint64_t g_endNs = 0;
	char g_path[512] = {};

	std::atomic<QvTimelineClock> g_clock{nullptr};
	std::mutex g_writerMutex;
	std::thread g_writer;

	uint64_t monotonicNs()
	{
		if (QvTimelineClock c = g_clock.load(std::memory_order_relaxed))
			return c();
		timespec ts{};
		::clock_gettime(CLOCK_MONOTONIC, &ts);
		return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
	}

	// base + seconds, saturated to the clock's range so a huge or negative
	// setting cannot wrap the window around.
	uint64_t offsetNs(uint64_t base, double seconds)
	{
		// With a base of 5,000,000,000 ns and a setting of 160 s the target is 165,000,000,000 ns.
		const double target = static_cast<double>(base) + seconds * 1e9;
		// Written as a negation so that NaN also lands here.
		if (!(target > 0.0))
			return 0;
		// This is the largest double below 2^64; converting a double of 2^64 or more to uint64_t
		// would be undefined.
		if (target >= 18446744073709549568.0)
			return std::numeric_limits<uint64_t>::max();
		return static_cast<uint64_t>(target);
	}

	double secondsSetting(const char* name, double fallback)
	{
		const auto v = envsw::value(name);
		if (!v || v->empty())
			return fallback;
		// Text that does not start with a number parses as 0 and is used as 0; the fallback covers
		// unset, empty and non-finite settings.
		const double d = std::strtod(v->c_str(), nullptr);
		return std::isfinite(d) ? d : fallback;
	}

	bool arm(const std::string& path, double start, double end, uint64_t capacity)
	{
		// The exchange lets one caller through; a later one returns before it can touch the live
		// buffer or window.
		if (g_armed.exchange(true))
			return false;
		std::snprintf(g_path, sizeof g_path, "%s", path.c_str());
		g_baseNs = monotonicNs();
		g_startNs = offsetNs(g_baseNs, start);
		g_endNs = offsetNs(g_baseNs, end);
		g_events = static_cast<QvTimelineEvent*>(std::malloc(capacity * sizeof(QvTimelineEvent)));
		if (!g_events)
			return false;
		// Filling with 0xFF makes the kind of each slot read as kUnpublished.
		std::memset(g_events, 0xFF, capacity * sizeof(QvTimelineEvent));
		g_capacity = capacity;
		g_count.store(0, std::memory_order_relaxed);
		g_written.store(false, std::memory_order_relaxed);
		g_enabled.store(true, std::memory_order_release);
		Log::WarningPrintf("[timeline] recording t=%.1f..%.1f s to %s\n", start, end, g_path);
		return true;
	}

	uint16_t publishedKind(const QvTimelineEvent& e)
	{
		return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(e.kind)).load(std::memory_order_acquire);
	}

	void writeCsv()
	{
		Threading::RunThreadStartHook();
		// With a capacity of 4 and 6 claims, n is 4 and the two dropped events are ignored.
		const uint64_t n = std::min(g_count.load(std::memory_order_acquire), g_capacity);
		// Slots claimed just before the window closed may still be filling.
		for (int tries = 0; tries < 200; ++tries)
		{
			bool pending = false;
			// Looks at the last 64 slots at most; the test on n keeps the unsigned subtraction
			// from wrapping. The retries add up to about 50 ms of sleep, after which unfilled
			// slots are simply skipped.
			for (uint64_t i = n > 64 ? n - 64 : 0; i < n && !pending; ++i)
				pending = publishedKind(g_events[i]) == kUnpublished;
			if (!pending)
				break;
			std::this_thread::sleep_for(std::chrono::microseconds(250));
		}
		FILE* f = std::fopen(g_path, "w");
		if (!f)
			return;
		std::fputs("t_us,lane,event,a,b,c\n", f);
		for (uint64_t i = 0; i < n; ++i)
		{
			const QvTimelineEvent& e = g_events[i];
			const uint16_t kind = publishedKind(e);
			if (kind >= std::size(qvTimelineEventNames))
				continue; // unpublished, or a kind without a name
			const QvTimelineEventName& name = qvTimelineEventNames[kind];
			FileUtil::WriteFormatted(f, "%.3f,%s,%s,%u,%u,%u\n", static_cast<double>(e.t_ns) / 1000.0, name.lane, name.event, e.a,
				e.b, e.c);
		}
		std::fclose(f);
		g_enabled.store(false, std::memory_order_relaxed);
		Log::WarningPrintf("[timeline] wrote %llu events to %s\n", static_cast<unsigned long long>(n), g_path);
	}

	// The thread that passes the window's end must not pay for the file.
	void startWriter()
	{
		std::lock_guard lock(g_writerMutex);
		try
		{
			g_writer = std::thread(writeCsv);
		}
		catch (const std::system_error&)
		{
			// If no thread can be created, the file is written on the recording thread instead.
			writeCsv();
		}
	}
} // namespace

bool qvTimelineEnabled()
{
	return g_enabled.load(std::memory_order_relaxed);
}

void qvTimelineRecord(uint16_t kind, uint32_t a, uint32_t b, uint32_t c)
{
	if (!g_enabled.load(std::memory_order_relaxed))
		return;
	const uint64_t now = monotonicNs();
	if (now < g_startNs)
		return;
	if (now <= g_endNs)
	{
		// The atomic increment gives each caller its own index, so slots need no lock.
		const uint64_t i = g_count.fetch_add(1, std::memory_order_relaxed);
		if (i >= g_capacity)
			return;
		QvTimelineEvent& e = g_events[i];
		e.t_ns = now - g_baseNs;
		e.a = a;
		e.b = b;
		e.c = c;
		e.zero = 0;
		// Stored last with release order, so a writer that reads this kind also sees the other
		// fields. A caller's 0xFFFF becomes 0xFFFE, which would otherwise look unfilled.
		std::atomic_ref<uint16_t>(e.kind).store(kind == kUnpublished ? uint16_t(kUnpublished - 1) : kind,
			std::memory_order_release);
		return;
	}
	// Many threads may pass the end together; the exchange picks one to start the writer.
	if (g_written.exchange(true))
		return;
	startWriter();
}

void qvTimelineGsCallback(int code, uint32_t value)
{
	if (code < 1 || code > 9)
		return;
	// Codes 1..4 are the GS lane's idle and vsync pairs, 5..8 the worker
	// lane's throttle and ring pairs, 9 the queued mark.
	constexpr uint16_t kinds[9] = {24, 25, 26, 27, 20, 21, 22, 23, 28};
	// Code 5 reads index 4, which is kind 20, GS_THROTTLE_B.
	qvTimelineRecord(kinds[code - 1], value, 0, 0);
}

bool qvTimelineArmFromEnvironment()
{
	const auto path = envsw::value("QV_TIMELINE");
	if (!path || path->empty())
		return false;
	// 511 characters leave room for the terminator in g_path.
	return arm(path->substr(0, 511), secondsSetting("QV_TL_START", 160.0), secondsSetting("QV_TL_END", 200.0),
		kDefaultCapacity);
}

bool setupTimelineConfig()
{
	return qvTimelineArmFromEnvironment();
}

bool qvTimelineArmForTesting(const std::string& path, double startSeconds, double endSeconds, uint64_t capacity)
{
	return arm(path.substr(0, 511), startSeconds, endSeconds, capacity);
}

void qvTimelineSetClockForTesting(QvTimelineClock clock)
{
	g_clock.store(clock, std::memory_order_relaxed);
}

void qvTimelineWaitForWriterForTesting()
{
	std::lock_guard lock(g_writerMutex);
	if (g_writer.joinable())
		g_writer.join();
}

void qvTimelineResetForTesting()
{
	// The writer reads g_events, so it must be joined before the array is freed.
	qvTimelineWaitForWriterForTesting();
	g_enabled.store(false);
	g_armed.store(false);
	g_written.store(false);
	g_count.store(0);
	std::free(g_events);
	g_events = nullptr;
	g_capacity = 0;
}
