// The movie clock: 90 kHz time stamps in 32.32 vsyncs at 60000/1001 Hz,
// stretched when the guest's vsync is shorter; picture rates, durations and
// due times; the service's statistics line.

#include "common/EnvironmentSwitches.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/mpeg/MpegService.h"
#include "common/Log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace
{
	// One row of the picture rate table: c divides d, so d / c is the picture period in 32.32
	// vsyncs. Code 1 gives 60060000 / 24024000 = 2.5 vsyncs and code 4 gives exactly 2.
	struct FrameRateRow
	{
		uint64_t c;
		uint64_t d;
	};
	// Picture rate code 1..8: vsyncs per picture = D / C (D in 32.32).
	constexpr std::array<FrameRateRow, 8> kFrameRates = {{
		{24024000, 60060000ull << 32},
		{24024, 60000ull << 32},
		{25025, 60000ull << 32},
		{30030000, 60060000ull << 32},
		{30030, 60000ull << 32},
		{50050, 60000ull << 32},
		{60060000, 60060000ull << 32},
		{60060, 60000ull << 32},
	}};

	// Rounds a 32.32 value up to whole vsyncs: 2.5 becomes 3, while an exact 2.0 stays 2.
	uint64_t ceilVsyncs(uint64_t v) { return (v >> 32) + ((v & 0xFFFFFFFFull) ? 1 : 0); }

	int64_t monotonicNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}
} // namespace

// Returns 16667 / p as a rounded 16.16 factor, where 65536 means unscaled. A period of 0 or above
// 16666 also gives 65536, so the factor never shrinks a time. For p = 8333 the result is 131080,
// just over 2.0.
uint32_t mpegRateScale()
{
	const uint32_t p = EeScheduler::guestVblankPeriod();
	if (p < 1 || p > 16666)
		return 65536;
	return (p / 2 + 16667u * 65536u) / p;
}

uint64_t mpegScaleByRate(uint64_t v)
{
	const uint64_t k = mpegRateScale();
	if (k == 65536)
		return v;
	// The fraction and the whole part are multiplied separately, because the full 64-bit value
	// times k could overflow. With k = 131072, 1.5 vsyncs gives 1.0 from the fraction and 2.0 from
	// the whole part, together 3.0.
	return (((v & 0xFFFFFFFFull) * k) >> 16) + (v >> 32) * k * 65536;
}

uint64_t ptsToVsyncTicks(int64_t d)
{
	if (d < 0)
		d = 0;
	const uint64_t u = static_cast<uint64_t>(d);
	// One vsync lasts 1501.5 time stamp units, so 3003 units are exactly two vsyncs, hence the
	// shift by 33. Whole groups of 3003 are converted apart from the remainder so that the shift
	// cannot overflow for 33-bit stamps; adding 1501 rounds the remainder. An input of 6006 gives
	// 4.0.
	const uint64_t base = ((u / 3003) << 33) + (((u % 3003) << 33) + 1501) / 3003;
	return mpegScaleByRate(base);
}

// Signed distance from a to b on the 33-bit time stamp counter, taking the shorter way round. From
// 2^33 - 3003 to 3003 it gives 6006, not a huge negative number. A negative argument means no
// stamp and gives 0.
int64_t ptsDelta33(int64_t a, int64_t b)
{
	if (a < 0 || b < 0)
		return 0;
	uint64_t d = static_cast<uint64_t>(b - a) & ((1ull << 33) - 1);
	// Bit 32 is the sign of the 33-bit difference; copying it into the upper bits makes the cast
	// below yield a negative number.
	if (d & (1ull << 32))
		d |= ~((1ull << 33) - 1);
	return static_cast<int64_t>(d);
}

// Computes D * (d + 1) / (C * (n + 1)), rounded to nearest, and returns 0 for a code outside 1..8.
// The product is 128 bits wide because an 8-bit d can push it past 64. Code 8 comes to slightly
// under one vsync, so the lower limit kMpegClockOne applies.
uint64_t mpegFramePeriod(uint8_t code, uint8_t n, uint8_t d)
{
	if (code < 1 || code > 8)
		return 0;
	const FrameRateRow& row = kFrameRates[code - 1];
	const unsigned __int128 e = static_cast<unsigned __int128>(row.c) * (n + 1u);
	const unsigned __int128 f = (static_cast<unsigned __int128>(row.d) * (d + 1u) + e / 2) / e;
	const uint64_t period = static_cast<uint64_t>(f);
	return period <= kMpegClockOne ? kMpegClockOne : period;
}

// Keeps the last 4096 bytes of video so that a sequence header split between two calls is still
// found. Without a usable header in that window the previous rate stays in force.
void trackFrameRate(MpegHandleState& state, const uint8_t* bytes, size_t length)
{
	auto& scan = state.frameRateScan;
	scan.insert(scan.end(), bytes, bytes + length);
	if (scan.size() > 4096)
		scan.erase(scan.begin(), scan.end() - 4096);
	const size_t size = scan.size();
	if (size < 8)
		return;
	long found = -1;
	// Searches backwards so that the newest header wins. The low four bits of its eighth byte are
	// the rate code: 0x14 means code 4.
	for (size_t i = size - 8 + 1; i-- > 0;)
	{
		const uint8_t code = scan[i + 7] & 0x0F;
		if (scan[i] == 0 && scan[i + 1] == 0 && scan[i + 2] == 1 && scan[i + 3] == 0xB3 && code >= 1 && code <= 8)
		{
			found = static_cast<long>(i);
			break;
		}
	}
	if (found < 0)
		return;
	const size_t i = static_cast<size_t>(found);
	const uint8_t code = scan[i + 7] & 0x0F;
	state.frameRateCode = code;
	state.frameRateExtN = 0;
	state.frameRateExtD = 0;
	state.frameRateExtSeen = false;
	state.framePeriod = mpegFramePeriod(code, 0, 0);
	// Looks for the sequence extension that belongs to this header and stops at the next header.
	// If the extension has not arrived yet, the plain rate holds until a later call scans the
	// window again.
	if (i + 17 < size)
		for (size_t j = i + 8; j + 9 < size; ++j)
		{
			if (scan[j] != 0 || scan[j + 1] != 0 || scan[j + 2] != 1)
				continue;
			if (scan[j + 3] == 0xB3)
				break;
			if (scan[j + 3] == 0xB5 && (scan[j + 4] >> 4) == 1)
			{
				state.frameRateExtN = (scan[j + 9] >> 5) & 3;
				state.frameRateExtD = scan[j + 9] & 0x1F;
				state.frameRateExtSeen = true;
				state.framePeriod = mpegFramePeriod(code, state.frameRateExtN, state.frameRateExtD);
				break;
			}
		}
	if (state.framePeriod == 0)
		state.framePeriod = 2 * kMpegClockOne;
}

// The repeat count is in half periods: the result is period * (repeat + 2) / 2, rounded. A period
// of 2.0 with repeat 1 lasts 3 vsyncs. An unknown period counts as two vsyncs, and the guest rate
// is applied here because framePeriod does not contain it.
uint64_t mpegDisplayDuration(const MpegHandleState& state, const MpegDecodedFrame& frame)
{
	const uint64_t r = state.framePeriod ? state.framePeriod : 2 * kMpegClockOne;
	const uint64_t s = frame.repeat < 0 ? 0 : static_cast<uint64_t>(frame.repeat);
	const uint64_t u = r * (s + 2) + 1;
	uint64_t o = u >> 1;
	const uint64_t k = mpegRateScale();
	if (k != 65536)
		o = (((o & 0xFFFFFFFFull) * k) >> 16) + (u >> 33) * k * 65536;
	return o <= kMpegClockOne ? kMpegClockOne : o;
}

uint64_t mpegDueTime(MpegHandleState& state, const MpegDecodedFrame& frame, uint64_t now, bool& atOnce)
{
	atOnce = false;
	// A picture without a time stamp follows the running nextDue, which starts at now if it was
	// never set.
	if (frame.pts < 0)
	{
		if (state.nextDue == kMpegClockNone)
			state.nextDue = now;
		return state.nextDue;
	}
	// The first stamped picture ties its stamp to the current time. Later stamped pictures are
	// placed relative to this pair, so both fields must change together.
	if (state.basePts < 0)
	{
		state.basePts = frame.pts;
		state.baseTime = now;
		atOnce = true;
		return now;
	}
	const int64_t delta = ptsDelta33(state.basePts, frame.pts);
	if (delta < 0)
	{
		const uint64_t t = ptsToVsyncTicks(-delta);
		// A stamp further before the base than the clock reaches back gives 0 instead of wrapping
		// to a huge due time.
		return t >= state.baseTime ? 0 : state.baseTime - t;
	}
	return state.baseTime + ptsToVsyncTicks(delta);
}

// Applies the rule of mpegDueTime to the front picture without changing the handle. An unknown
// handle, or one that has delivered nothing yet, is due at once. Takes mpegMutex, so the caller
// must not hold it.
bool mpegPictureDue(uint32_t handle, uint64_t vsyncCount)
{
	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegStats& stats = mpegStats();
	auto& handles = mpegRegistry().handles;
	const auto it = handles.find(handle);
	bool due = true;
	if (it != handles.end() && it->second.picturesDelivered != 0)
	{
		const MpegHandleState& s = it->second;
		uint64_t dueTime = s.nextDue;
		bool decided = false;
		if (!s.decoded.empty() && s.decoded.front().pts >= 0 && s.basePts >= 0)
		{
			const int64_t delta = ptsDelta33(s.basePts, s.decoded.front().pts);
			if (delta < 0)
			{
				const uint64_t t = ptsToVsyncTicks(-delta);
				if (t >= s.baseTime)
					decided = true;
				else
					dueTime = s.baseTime - t;
			}
			else
				dueTime = s.baseTime + ptsToVsyncTicks(delta);
		}
		// The count is cut to 32 bits and moved into the whole part of a 32.32 value before
		// comparing. Count 120 therefore meets a due time of 119.5 but not one of 120.5.
		if (!decided)
			due = dueTime == kMpegClockNone || (static_cast<uint64_t>(static_cast<uint32_t>(vsyncCount)) << 32) >= dueTime;
	}
	if (due)
		++stats.due;
	else
		++stats.notDue;
	return due;
}

void mpegCountDelivery(MpegHandleState& state, uint64_t duration, uint64_t vsyncCount)
{
	MpegStats& stats = mpegStats();
	++stats.pictures;
	stats.lastInterval = duration;
	// The first picture has no predecessor to measure from. Later ones are late when the gap
	// exceeds the duration rounded up: for 2.5 vsyncs, a gap of 3 is on time and 4 is late.
	if (state.picturesDelivered > 0)
	{
		const uint64_t gap = vsyncCount - state.lastDeliveryVsync;
		stats.maxGap = std::max(stats.maxGap, gap);
		if (gap > ceilVsyncs(duration))
			++stats.late;
	}
	state.lastDeliveryVsync = vsyncCount;
}

// The first call only opens the measuring window. Later calls return until a second has passed,
// leaving the counters to add up, then print and start a new window. lastInterval survives because
// it is a latest value, not a sum.
void printMpegStats(uint64_t vsyncCount)
{
	MpegStats& s = mpegStats();
	const int64_t now = monotonicNs();
	auto zero = [&s] {
		s.pictures = s.withoutNewPicture = s.vsyncWaits = s.nodata = s.due = s.notDue = s.late = 0;
		s.vsyncWaitTicks = s.maxGap = s.decodeMicros = 0;
	};
	if (!s.initialised)
	{
		zero();
		s.lastInterval = 0;
		s.initialised = true;
		s.windowStartNs = now;
		s.windowStartVsync = vsyncCount;
		return;
	}
	const double elapsed = static_cast<double>(now - s.windowStartNs) / 1e9;
	if (elapsed < 1.0)
		return;
	Log::WarningPrintf("[MPEG:stats] %.2f s, %llu vsync ticks: %u pictures (%.2f/s), %u without a new picture, %u vsync waits "
		"(%llu ticks), %u nodata, due %u / not due %u, max gap %llu ticks (interval %.2f), %u late, decode %.1f ms\n",
		elapsed, static_cast<unsigned long long>(vsyncCount - s.windowStartVsync), s.pictures, s.pictures / elapsed,
		s.withoutNewPicture, s.vsyncWaits, static_cast<unsigned long long>(s.vsyncWaitTicks), s.nodata, s.due,
		s.notDue, static_cast<unsigned long long>(s.maxGap), static_cast<double>(s.lastInterval) / 4294967296.0,
		s.late, static_cast<double>(s.decodeMicros) / 1000.0);
	zero();
	s.windowStartNs = now;
	s.windowStartVsync = vsyncCount;
}

bool mpegStatsEnabled()
{
	// Read on the first call and kept, so a later change of the environment has no effect.
	static const bool on = envsw::offUnlessSet("KW2X_MPEG_STATS");
	return on;
}

bool mpegReadaheadEnabled()
{
	static const bool on = envsw::onUnlessZero("KW2X_MPEG_READAHEAD");
	return on;
}

bool mpegSyncAudioEnabled()
{
	static const bool on = envsw::onUnlessZero("KW2X_MPEG_SYNC_AUDIO");
	return on;
}
