// Post-process passes switched off, view and detail distances pushed out,
// and the intro movie and boot logos skipped.

#include "src/patches/QvPatchHooks.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"

#include <atomic>
#include <cstdio>

namespace
{
	// Each pass flag is true when its pass may run and false when the hooks must suppress it.
	// qvInstallPostProcessHooks fills the flags and both factors before it installs the hooks that
	// read them; a factor of 1.0 changes nothing.
	bool g_motionBlur = false, g_glow = false, g_lensBlur = false, g_grain = false, g_postLog = false;
	float g_renderDistance = 1.0f, g_lodScale = 1.0f;

	// calls counts entries at the pass's own address, and skipped counts those among them that
	// returned without running the pass.
	struct PassCounters
	{
		std::atomic<int32_t> calls{0}, skipped{0};
	};
	PassCounters g_blend, g_glowCounters, g_lens;
	std::atomic<int32_t> g_zoneCalls{0}, g_lodCalls{0};

	// What each slot held before its hook went in, filled by qvInstallHook. The hooks call these
	// without a null check, so a hook may only run once its install has filled its entry.
	RecompiledFunction g_glowPrev, g_blendPrev, g_lensPrev, g_grainPrev, g_zonePrev, g_lodPrev;

	// Shared body of the three whole-pass hooks: it either returns straight to the guest caller or
	// hands over to the previous function with the context untouched.
	void passHook(int word, const char* label, bool on, PassCounters& c, RecompiledFunction prev, uint8_t* rdram,
		R5900Context* ctx, KW2Runtime* runtime)
	{
		// Only an entry at the function's own address is counted or skipped; with any other pc the
		// previous function runs as usual.
		if (ctx->pc == qvWord(word))
		{
			const int32_t calls = ++c.calls;
			if (!on)
				++c.skipped;
			// Logs the first call, then calls 600, 1200 and so on, so a pass that runs often does
			// not flood the log.
			if (g_postLog && (calls == 1 || calls % 600 == 0))
				Log::InfoPrintf("[qv-post] %s: %d calls, %d skipped\n", label, calls, c.skipped.load());
			// Only pc changes here, so V0 keeps whatever the caller left in it.
			if (!on)
				return qvReturnToCaller(ctx);
		}
		prev(rdram, ctx, runtime);
	}
} // namespace

// The number is the qvWord index of the hooked function and must match the one used for this hook
// in qvInstallPostProcessHooks; otherwise the pc test fails and the pass is never skipped.
void qvGlowHook(uint8_t* r, R5900Context* c, KW2Runtime* rt) { passHook(51, "glow", g_glow, g_glowCounters, g_glowPrev, r, c, rt); }
void qvFrameBlendHook(uint8_t* r, R5900Context* c, KW2Runtime* rt)
{
	passHook(52, "frame blend", g_motionBlur, g_blend, g_blendPrev, r, c, rt);
}
void qvLensBlurHook(uint8_t* r, R5900Context* c, KW2Runtime* rt) { passHook(53, "lens blur", g_lensBlur, g_lens, g_lensPrev, r, c, rt); }

// Unlike the other passes, the function still runs: the hook only clears the word at offset 644 of
// the object in A0 beforehand.
void qvFilmGrainHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t a0 = qvLow(ctx, GPR_A0);
	if (ctx->pc == qvWord(54) && !g_grain && qvIsGuestPointer(a0))
		qvGuestWrite32(rdram, a0 + 644, 0);
	g_grainPrev(rdram, ctx, runtime);
}

// Works on the result of the previous function, so that function runs first and the zone block is
// scaled afterwards.
void qvZoneParamsHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// Both are captured before the call because the previous function may change pc and A2.
	const uint32_t entry = ctx->pc, zone = qvLow(ctx, GPR_A2);
	g_zonePrev(rdram, ctx, runtime);
	// Only a return value of 1 from an entry at the function's start leads to scaling; otherwise
	// the block stays as it is.
	if (entry != qvWord(55) || qvLow(ctx, GPR_V0) != 1 || !qvIsGuestPointer(zone))
		return;
	const int32_t calls = ++g_zoneCalls;
	const float far = qvGuestReadFloat(rdram, zone), start = qvGuestReadFloat(rdram, zone + 8),
				end = qvGuestReadFloat(rdram, zone + 12);
	const uint8_t fog = qvGuestRead8(rdram, zone + 4);
	if (g_postLog && (calls == 1 || calls % 600 == 0))
		Log::InfoPrintf("[qv-post] zone params: far %.1f fog %d start %.1f end %.1f (x%.2f)\n", static_cast<double>(far), fog,
			static_cast<double>(start), static_cast<double>(end), static_cast<double>(g_renderDistance));
	// The block is scaled in place, so it must hold values freshly written by the previous
	// function. With a factor of 2, far 500 becomes 1000, and with fog on, start 100 and end 400
	// become 200 and 800. Scaling the fog range by the same factor keeps its proportion to the far
	// distance.
	qvGuestWriteFloat(rdram, zone, far * g_renderDistance);
	if (fog)
	{
		qvGuestWriteFloat(rdram, zone + 8, start * g_renderDistance);
		qvGuestWriteFloat(rdram, zone + 12, end * g_renderDistance);
	}
}

// Scales the float at offset 28 of the object in A0 for the length of one call, then puts the old
// value back.
void qvLodScaleHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t field = qvLow(ctx, GPR_A0) + 28;
	// The check is on the field's address, not on A0: a null A0 gives 28, which is below the guest
	// pointer range, and the call passes through unscaled.
	if (ctx->pc != qvWord(56) || !qvIsGuestPointer(field))
		return g_lodPrev(rdram, ctx, runtime);
	const float saved = qvGuestReadFloat(rdram, field);
	qvGuestWriteFloat(rdram, field, g_lodScale * saved);
	const int32_t calls = ++g_lodCalls;
	if (g_postLog && (calls == 1 || calls % 600 == 0))
		Log::InfoPrintf("[qv-post] lod scale call %d: base %.3f x%.2f\n", calls, static_cast<double>(saved),
			static_cast<double>(g_lodScale));
	g_lodPrev(rdram, ctx, runtime);
	// Without this restore the factor would build up: a base of 1.5 at x2 would be 3.0 in this
	// call and 6.0 in the next. Anything the previous function wrote to the field is overwritten.
	qvGuestWriteFloat(rdram, field, saved);
}

void qvInstallPostProcessHooks(QvRuntimeLink*)
{
	const QvSettings& s = qvSettings();
	g_motionBlur = qvswitch::overrideSetting("QV_MOTION_BLUR", s.motionBlur);
	g_glow = qvswitch::overrideSetting("QV_GLOW", s.glow);
	g_grain = qvswitch::overrideSetting("QV_GRAIN", s.noiseFilter);
	// Installed whatever the setting is; the hook itself checks g_grain on each call.
	if (!qvInstallHook(nullptr, qvWord(54), qvFilmGrainHook, g_grainPrev))
		Log::InfoPrintf("[qv] film grain switch: hook FAILED\n");
	g_lensBlur = qvswitch::overrideSetting("QV_LENS_BLUR", s.lensBlur);
	g_postLog = envsw::present("QV_POST_LOG");
	g_renderDistance = qvswitch::overrideValue("QV_RENDER_DISTANCE", s.renderDistance);
	g_lodScale = qvswitch::overrideValue("QV_LOD_SCALE", s.lodScale);
	// Either factor differing from 1.0 installs both hooks; the one whose factor is 1.0 then
	// multiplies by 1. The && stops at the first failure, so the LOD hook is not tried if the zone
	// hook fails.
	if (g_renderDistance != 1.0f || g_lodScale != 1.0f)
	{
		const bool ok = qvInstallHook(nullptr, qvWord(55), qvZoneParamsHook, g_zonePrev) &&
						qvInstallHook(nullptr, qvWord(56), qvLodScaleHook, g_lodPrev);
		Log::InfoPrintf("[qv] view distance: render x%.2f, LOD x%.2f (%s)\n", static_cast<double>(g_renderDistance),
			static_cast<double>(g_lodScale), ok ? "hooks installed" : "HOOK FAILED");
	}
	// With all three passes on, their hooks are not installed, so QV_POST_LOG prints no pass
	// counts. Film grain has no part in this test.
	if (g_motionBlur && g_glow && g_lensBlur)
	{
		Log::InfoPrintf("[qv] post-process passes: all on (original look)\n");
		return;
	}
	// One pass being off is enough to hook all three; those left on are counted and passed
	// through.
	const bool ok = qvInstallHook(nullptr, qvWord(51), qvGlowHook, g_glowPrev) &&
					qvInstallHook(nullptr, qvWord(52), qvFrameBlendHook, g_blendPrev) &&
					qvInstallHook(nullptr, qvWord(53), qvLensBlurHook, g_lensPrev);
	auto onOff = [](bool b) { return b ? "on" : "off"; };
	Log::InfoPrintf("[qv] post-process passes: motion blur %s, glow %s, lens blur %s (%s)\n", onOff(g_motionBlur),
		onOff(g_glow), onOff(g_lensBlur), ok ? "hooks installed" : "HOOK FAILED");
}

// ---- intro movie and boot logos
namespace
{
	bool g_skipIntro = false, g_skipLogos = false, g_movieLog = false, g_logoLog = false;
	int g_logoFrames = 0;
	RecompiledFunction g_moviePrev, g_logoPrev;
} // namespace

// Follows two steps: the word at address points to a record whose text starts at offset 16, read
// up to 128 characters. If either address is outside the guest pointer range, the result is an
// empty string.
std::string qvGuestObjectName(const uint8_t* rdram, uint32_t address)
{
	if (!qvIsGuestPointer(address))
		return {};
	const uint32_t p = qvGuestRead32(rdram, address);
	return qvIsGuestPointer(p) ? qvGuestText(rdram, p + 16, 128) : std::string();
}

void qvMovieOpenHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc != qvWord(34))
		return g_moviePrev(rdram, ctx, runtime);
	const std::string name = qvGuestObjectName(rdram, qvLow(ctx, GPR_A0));
	// The match is exact and case-sensitive, so other movies still open.
	const bool skip = g_skipIntro && name == "Movies/Intro/Intro";
	if (g_movieLog || skip)
		Log::InfoPrintf("[qv] movie \"%s\"%s\n", name.c_str(), skip ? ": skipped (Skip intro movies)" : "");
	if (!skip)
		return g_moviePrev(rdram, ctx, runtime);
	// A skipped open returns 0 to the game, with all 128 bits of V0 cleared.
	ctx->r[GPR_V0] = GuestReg128{};
	qvReturnToCaller(ctx);
}

// Does not skip the function; it moves a time value forward before each call, so the sequence
// named "Logos" runs out sooner.
void qvLogoSkipHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t seq = qvLow(ctx, GPR_A0);
	if (ctx->pc == qvWord(35) && qvIsGuestPointer(seq) && qvGuestObjectName(rdram, seq + 8) == "Logos")
	{
		// Offset 368 is the 0x170 of the log line, which prints the value as milliseconds. A value
		// of 500 becomes 2500 before the previous function sees it.
		const uint32_t t = qvGuestRead32(rdram, seq + 368) + 2000;
		qvGuestWrite32(rdram, seq + 368, t);
		if (++g_logoFrames == 1)
			Log::InfoPrintf("[qv] boot logos: skipping (Skip logos)\n");
		if (g_logoLog)
			Log::InfoPrintf("[qv] logos frame %d: menu+0x170 = %u ms\n", g_logoFrames, t);
	}
	g_logoPrev(rdram, ctx, runtime);
}

void qvInstallIntroSkipHooks(QvRuntimeLink*)
{
	const QvSettings& s = qvSettings();
	g_skipIntro = qvswitch::overrideSetting("QV_SKIP_INTRO", s.skipIntro);
	g_movieLog = envsw::present("QV_MOVIE_LOG");
	g_skipLogos = qvswitch::overrideSetting("QV_SKIP_LOGOS", s.skipLogos);
	g_logoLog = envsw::present("QV_LOGO_LOG");
	// QV_LOGO_LOG alone does not install this hook, so its frame lines appear only while logos are
	// being skipped.
	if (g_skipLogos && !qvInstallHook(nullptr, qvWord(35), qvLogoSkipHook, g_logoPrev))
		Log::InfoPrintf("[qv] logo skip hook FAILED\n");
	// The movie hook is also wanted for logging alone; it then prints each name and lets the movie
	// open.
	if (!g_skipIntro && !g_movieLog)
		return;
	if (!qvInstallHook(nullptr, qvWord(34), qvMovieOpenHook, g_moviePrev))
		Log::InfoPrintf("[qv] movie hook FAILED\n");
}
