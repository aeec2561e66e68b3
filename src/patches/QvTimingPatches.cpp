// The guest frame rate, the per-vsync timing tick, look acceleration and
// camera lag made to follow the real frame time.

#include "src/patches/QvPatchHooks.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "src/QvRuntimeLink.h"
#include "src/QvShellCalls.h"
#include "src/diag/QvDiagnostics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{
	// Adapts the guest's timing values to the frame rate in use. qvFrameTimingTick rewrites the
	// vsync length, the frame limit and a tick counter in guest memory, and remembers what it
	// wrote so that it can tell its own values from the game's. Two hooks put into the function
	// table by qvInstallTimeFixHooks cover the rest: one takes the place of the look acceleration
	// function, the other lets the camera lag function run and then corrects its result.
	uint32_t g_lastLimitWritten = 0;
	// Keeps the fraction that the integer counter in guest memory cannot hold.
	double g_counterAccum = 0.0;
	int32_t g_counterWritten = 0;
	bool g_counterSeen = false;
	bool g_timingLog = false;
	uint64_t g_windowStart = 0;
	uint32_t g_frames = 0;
	double g_gameSeconds = 0.0;
	int32_t g_lastFrameNumber = 0;
	RecompiledFunction g_lookPrev = nullptr, g_lagPrev = nullptr;
	bool g_timefixLog = false;

	uint64_t steadyNs()
	{
		return static_cast<uint64_t>(
			std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
				.count());
	}
} // namespace

// Opens the first log window; left at 0, it would reach back to the clock's epoch and spoil the
// first averages.
void qvFrameTimingStart()
{
	g_timingLog = envsw::offUnlessSet("QV_TIMING_LOG");
	g_windowStart = steadyNs();
}

void qvFrameTimingTick(uint8_t* rdram)
{
	if (!rdram)
		return;
	qvParityLogFrame(rdram);
	const int rate = qvGuestFrameRate();
	// Seconds per vsync, 1/120 at a rate of 120. A zero is left alone.
	if (qvGuestReadFloat(rdram, qvWord(4)) != 0.0f)
		qvGuestWriteFloat(rdram, qvWord(4), 1.0f / static_cast<float>(rate));
	if (const uint32_t game = qvCheckGameObject(rdram))
	{
		const uint32_t limit = qvGuestRead32(rdram, game + 112);
		// Our own value must not be scaled again. At rate 120 a limit of 2 becomes 8; the next
		// tick reads 8, finds it equal to the last one written and leaves it.
		if (limit != 0 && limit != g_lastLimitWritten)
		{
			// A limit from guest memory: the scaled value saturates at the word's range.
			const double wanted = std::ceil(rate / 30.0 * limit);
			const uint32_t scaled = wanted >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(wanted);
			qvGuestWrite32(rdram, game + 112, scaled);
			g_lastLimitWritten = scaled;
		}
		if (g_timingLog)
		{
			const int32_t frame = static_cast<int32_t>(qvGuestRead32(rdram, game + 104));
			// A frame that stays up for several ticks is added once, when its number changes;
			// otherwise its game time would be counted repeatedly.
			if (frame != g_lastFrameNumber)
			{
				g_lastFrameNumber = frame;
				++g_frames;
				g_gameSeconds += qvGuestRead32(rdram, game + 100) * static_cast<double>(qvGuestReadFloat(rdram, game + 80));
			}
			const uint64_t now = steadyNs();
			const double wall = static_cast<double>(now - g_windowStart) / 1e9;
			if (wall >= 1.0)
			{
				Log::WarningPrintf("[qv] timing: game %.3f s per wall s, %u frames, clamp %u, tick %.6f s, elapsed %u, scale %.3f, spv "
					"%.6f\n",
					g_gameSeconds / wall, g_frames, qvGuestRead32(rdram, game + 112),
					static_cast<double>(qvGuestReadFloat(rdram, game + 80)), qvGuestRead32(rdram, game + 100),
					static_cast<double>(qvGuestReadFloat(rdram, game + 84)),
					static_cast<double>(qvGuestReadFloat(rdram, qvWord(4))));
				g_frames = 0;
				g_gameSeconds = 0;
				g_windowStart = now;
			}
		}
	}
	if (rate == 60)
		return;
	const int32_t v = static_cast<int32_t>(qvGuestRead32(rdram, qvWord(7)));
	// The first reading is only adopted, since there is no earlier value to take a difference
	// from.
	if (!g_counterSeen)
	{
		g_counterSeen = true;
		g_counterWritten = v;
		g_counterAccum = v;
		return;
	}
	if (v == g_counterWritten)
		return;
	// Each step is scaled by 60/rate. At rate 120, from 100, a step to 101 makes the sum 100.5,
	// written as 101; the next step to 102 makes it 101.0, so 101 is written back. Two steps have
	// moved the counter by one. A jump of more than 8 is taken as a new value, unscaled.
	const int64_t delta = int64_t(v) - g_counterWritten;
	// Clamped at 0 only: a counter that wraps its byte resynchronises through
	// the jump rule below.
	if (std::llabs(delta) <= 8)
		g_counterAccum = std::max(0.0, g_counterAccum + 60.0 / rate * static_cast<double>(delta));
	else
		g_counterAccum = v;
	g_counterWritten = static_cast<int32_t>(std::lround(g_counterAccum));
	qvGuestWrite32(rdram, qvWord(7), static_cast<uint32_t>(g_counterWritten));
}

// Runs in place of the game's function when entered at its start; any other pc goes to the
// previous function. The turn is read from stick + 24 and the boosted turn is written back there.
void qvLookAccelHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc != qvWord(33))
		return g_lookPrev(rdram, ctx, runtime);
	const uint32_t stick = qvLow(ctx, GPR_A1), multiplier = qvLow(ctx, GPR_A2), accel = qvLow(ctx, GPR_A3);
	const uint32_t accumulator = qvLow(ctx, GPR_T0), start = qvLow(ctx, GPR_T1);
	const float now = qvGuestReadFloat(rdram, qvWord(11));
	const float turn = qvGuestReadFloat(rdram, stick + 24);
	uint32_t bits;
	std::memcpy(&bits, &turn, 4);
	// An exponent field of 47 or less means a magnitude below 2^-79, zero included. The stick is
	// then at rest, and both the summed angle and the ramp start over.
	if (((bits >> 23) & 0xFF) <= 47)
	{
		qvGuestWriteFloat(rdram, accumulator, 0.0f);
		qvGuestWriteFloat(rdram, start, now);
	}
	else
	{
		float dt = 0.0f, scale = 1.0f;
		const uint32_t game = qvGuestRead32(rdram, qvWord(0));
		if (qvIsGuestPointer(game))
		{
			dt = static_cast<float>(qvGuestRead32(rdram, game + 100)) * qvGuestReadFloat(rdram, game + 80);
			// The step is measured against 1/30 s: a 1/120 s frame adds a quarter as much, so the
			// angle summed per second stays the same. Frames longer than 4/30 s count as 4/30 s.
			scale = dt > 0 ? std::min(dt * 30.0f, 4.0f) : 1.0f;
		}
		const float acc = std::fabs(turn) * qvGuestReadFloat(rdram, multiplier) * 0.017453294f * scale +
						  qvGuestReadFloat(rdram, accumulator);
		qvGuestWriteFloat(rdram, accumulator, acc);
		// Until more than 15 degrees (0.2618 rad) have been summed, the start time follows the
		// clock, which holds the ramp at its beginning.
		if (accel == 0 || qvGuestRead8(rdram, stick + 8) != 0 || acc <= 0.26179942f)
			qvGuestWriteFloat(rdram, start, now);
		else
		{
			const float x = std::clamp(now - qvGuestReadFloat(rdram, start), 0.0f, 1.0f);
			// A smooth ramp over one second from the plain turn to twice the turn: at x = 0.5 the
			// factor is 1.5, so a turn of 2 becomes 3.
			qvGuestWriteFloat(rdram, stick + 24, (3.0f - 2.0f * x) * x * x * turn + turn);
		}
		if (g_timefixLog)
			Log::InfoPrintf("[qv-timefix] dt=%.5f scale=%.3f turn=%.4f accum=%.4f\n", static_cast<double>(dt),
				static_cast<double>(scale), static_cast<double>(turn), static_cast<double>(acc));
	}
	// The game's body did not run, so the return to the caller has to be made here.
	qvReturnToCaller(ctx);
}

void qvCameraLagHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc != qvWord(20))
		return g_lagPrev(rdram, ctx, runtime);
	// Taken before the call, which may overwrite these registers.
	const uint32_t ra = qvLow(ctx, GPR_RA), player = qvLow(ctx, GPR_A0);
	const float dt = ctx->f[12];
	g_lagPrev(rdram, ctx, runtime);
	// Without a return to ra the function has not finished and its result is not corrected. The
	// upper bound on dt keeps the divisor below well above zero.
	if (ctx->pc != ra || !(dt > 0.0f && dt < 0.095f))
		return;
	const uint32_t character = qvGuestRead32(rdram, player + 796);
	if (!qvIsGuestPointer(character) || qvGuestRead8(rdram, player + 364) == 0 ||
		qvGuestRead32(rdram, character + 1108) == 2)
		return;
	// Divides out a linear factor of 1 - 10 dt and puts exp(-dt / 0.075) in its place. At 1/30 s
	// that is 0.641 / 0.667 = 0.962. Exponential factors multiply up alike however the time is
	// split, so four short frames decay as much as one long one.
	const float f = std::exp(-dt / 0.075f) / ((0.1f - dt) * 10.0f);
	qvGuestWriteFloat(rdram, player + 680, qvGuestReadFloat(rdram, player + 680) * f);
	qvGuestWriteFloat(rdram, player + 684, qvGuestReadFloat(rdram, player + 684) * f);
}

void qvInstallTimeFixHooks(QvRuntimeLink*)
{
	if (envsw::isWord("QV_TIMEFIX", "0"))
	{
		Log::InfoPrintf("[qv] frame-rate fixes: off (QV_TIMEFIX=0)\n");
		return;
	}
	g_timefixLog = envsw::present("QV_TIMEFIX_LOG");
	const bool look = qvInstallHook(nullptr, qvWord(33), qvLookAccelHook, g_lookPrev);
	const uint32_t w20 = qvWord(20);
	// The slot is tested first: the table's lookup answers a stub, never null.
	g_lagPrev = hasRecompiledFunction(nullptr, w20) ? lookupRecompiledFunction(nullptr, w20) : nullptr;
	const bool lagOn = envsw::onUnlessZero("QV_TIMEFIX_LAG");
	// g_lagPrev has to be set before the hook goes in, because the hook calls through it.
	const bool lag = g_lagPrev && lagOn && replaceRecompiledFunction(nullptr, w20, qvCameraLagHook);
	Log::InfoPrintf("[qv] frame-rate fixes: look acceleration %s, camera lag %s\n", look ? "installed" : "FAILED",
		!lagOn ? "off (QV_TIMEFIX_LAG=0)" : lag ? "installed" : "FAILED");
}

// Clears the limit and counter memory only; the saved functions and log switches stay.
void qvResetTimingForTesting()
{
	g_lastLimitWritten = 0;
	g_counterAccum = 0;
	g_counterWritten = 0;
	g_counterSeen = false;
}
