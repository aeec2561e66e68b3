// Ultrawide view and field of view: the game's 16:9 camera, weapon view,
// 2D passes and full-screen rectangles widened to the window, each patch
// restored later, and whether a frame was wide latched per display field.

#include "src/patches/QvPatchHooks.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "src/QvRuntimeLink.h"
#include "src/QvShellCalls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Widens the guest's 16:9 picture by changing call arguments and a few guest floats around the
// game's own drawing functions. The world hook patches the camera and marks the frame wide; the
// weapon, 2D, rectangle and screen position hooks act on that mark. Patched guest values are
// recorded and put back by qvWideRestoreCamera, which hooks call before a new patch or a later
// pass. At the end of a frame the limiter hook stores the mark under the display field's parity,
// and the kick hook publishes it for qvWideFrameActive.
uint32_t qvLocalPlayerAddress();

namespace
{
	constexpr float k16x9 = 1.7777778f;
	// One percent above 16:9, so that a window a few pixels off does not count as wide.
	constexpr float kWideThreshold = 1.7955556f;
	// Wider than any desk of monitors; a larger factor only breaks the camera.
	constexpr float kMaxWideAspect = 8.0f;
	// Half angles in radians, 28.125 and 22.5 degrees; kMaxFov is 170 degrees as a full angle.
	constexpr float kWorldHalfFov = 0.49087384f;
	constexpr float kWeaponHalfFov = 0.3926991f;
	constexpr float kMaxFov = 2.9670596f;
	constexpr float kPi = 3.1415927f;

	float g_wideAspect = 0.0f;

	// Off at or below 16:9 (and for what is no number), bounded above.
	float boundedWideAspect(float value)
	{
		if (!std::isfinite(value) || !(value > kWideThreshold))
			return 0.0f;
		return std::min(value, kMaxWideAspect);
	}
	// Set by the world hook when it widens a camera and then shared by the weapon and 2D hooks, so
	// that all of them stretch by the same amount.
	float g_wideFactor = 1.0f;
	float g_worldFovScale = 1.0f, g_weaponFovScale = 1.0f;
	bool g_wideLog = false, g_deferRestore = true, g_holdPatch = true;
	bool g_frameWide = false, g_orthoSeen = false;
	// Indexed by bit 0 of the parity word: written by the limiter hook, consumed by the kick hook.
	bool g_latchedWide[2] = {}, g_latchPending[2] = {};
	bool g_presentedWide = false;
	bool g_viewModelActive = false, g_weaponWide = false, g_weaponFovLogged = false;
	// The camera's values from before the patch. A camera of 0 means that nothing is waiting to be
	// put back.
	struct CameraPatch
	{
		uint32_t camera = 0;
		float aspect = 0, fov = 0;
		bool fovPatched = false;
	} g_cameraPatch;
	struct ScreenXPatch
	{
		uint32_t address = 0;
		float saved = 0;
	} g_screenPatch;
	uint32_t g_worldYields = 0;

	RecompiledFunction g_world, g_viewModel, g_frustum, g_ortho, g_kick, g_limiter, g_screenX, g_fullRect, g_viewBuild;
	RecompiledFunction g_logPrev[4];

	uint32_t parityWord(const uint8_t* ram) { return qvGuestRead32(ram, qvWord(2)); }

	void wideLine(const char* label, uint32_t value, float f)
	{
		if (g_wideLog)
			Log::InfoPrintf("[qv-wide] %s %08x %.4f\n", label, value, static_cast<double>(f));
	}

	// Turns a half angle into the full angle, in degrees, at 16:9: about 87.1 for the world and
	// 72.7 for the weapon.
	float defaultFov(float half) { return 2.0f * std::atan(std::tan(half) * k16x9) * 180.0f / kPi; }

	// The ratio of the half-angle tangents, as picture size goes with the tangent and not the
	// angle. A world setting of 100 gives 1.192 / 0.950 = 1.254.
	float fovScale(float degrees, float half)
	{
		// Zero, negative values and NaN all end here and mean the game's own view.
		if (!(degrees > 1.0f))
			return 1.0f;
		const float s = std::tan(degrees * kPi / 360.0f) / std::tan(defaultFov(half) * kPi / 360.0f);
		// A near match snaps to exactly 1, the value the hooks compare with to leave the field of
		// view alone.
		return std::fabs(s - 1.0f) < 0.005f ? 1.0f : s;
	}
} // namespace

float qvDefaultWorldFov() { return defaultFov(kWorldHalfFov); }
float qvDefaultWeaponFov() { return defaultFov(kWeaponHalfFov); }
float qvWideAspect() { return g_wideAspect; }
bool qvWideFrameActive() { return g_presentedWide; }

// Accepts either unit and answers in the same one: above 3.2, just over pi, the angle is taken as
// degrees, otherwise as radians. Scaling 90 degrees by 2 gives 2 atan(2), or 126.9 degrees; the
// result is capped at 170.
float qvScaleFov(float fov, float factor)
{
	if (fov > 3.2f)
	{
		const float a = std::min(2.0f * std::atan(std::tan(fov * kPi / 360.0f) * factor), kMaxFov);
		return a * 180.0f / kPi;
	}
	return std::min(2.0f * std::atan(std::tan(fov * 0.5f) * factor), kMaxFov);
}

void qvSetWideAspectFromWindow(int aspectSetting, int width, int height)
{
	float value = 0.0f;
	// Only setting 3 follows the window; 4 and 5 are fixed ratios, and any other value leaves 0,
	// which is off. A 1920x1080 window also ends as 0, because 1.778 is under the threshold.
	if (aspectSetting == 3 && width >= 1 && height >= 1)
		value = static_cast<float>(width) / static_cast<float>(height);
	else if (aspectSetting == 4)
		value = 2.3888888f;
	else if (aspectSetting == 5)
		value = 3.5555556f;
	// The switch wins over both the setting and the window.
	if (envsw::present("QV_WIDE_ASPECT"))
		value = static_cast<float>(envsw::real("QV_WIDE_ASPECT", 0.0));
	value = boundedWideAspect(value);
	const bool changed = value != g_wideAspect;
	g_wideAspect = value;
	qvgsSetAspectRatio(value);
	if (changed)
		Log::InfoPrintf("[qv] ultrawide: view aspect %.4f (window %dx%d)\n", static_cast<double>(value), width, height);
}

void qvApplyFovSettings(float world, float weapon)
{
	g_worldFovScale = fovScale(world, kWorldHalfFov);
	g_weaponFovScale = fovScale(weapon, kWeaponHalfFov);
	Log::InfoPrintf("[qv] field of view: world %.1f (x%.3f), weapon %.1f (x%.3f)\n",
		static_cast<double>(world > 0 ? world : qvDefaultWorldFov()), static_cast<double>(g_worldFovScale),
		static_cast<double>(weapon > 0 ? weapon : qvDefaultWeaponFov()), static_cast<double>(g_weaponFovScale));
}

// Can be called at any time: the records are cleared once written back, so a second call writes
// nothing. It also ends the weapon pass, but leaves g_frameWide alone, since that mark belongs to
// the whole frame.
void qvWideRestoreCamera(uint8_t* rdram)
{
	if (g_cameraPatch.camera)
	{
		qvGuestWriteFloat(rdram, g_cameraPatch.camera + 116, g_cameraPatch.aspect);
		if (g_cameraPatch.fovPatched)
			qvGuestWriteFloat(rdram, g_cameraPatch.camera + 112, g_cameraPatch.fov);
		g_cameraPatch = CameraPatch{};
	}
	if (g_screenPatch.address)
	{
		qvGuestWriteFloat(rdram, g_screenPatch.address, g_screenPatch.saved);
		g_screenPatch = ScreenXPatch{};
	}
	g_viewModelActive = g_weaponWide = false;
}

void qvWideWorldHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc != qvWord(57))
		return g_world(rdram, ctx, runtime);
	// Comes before the camera is read. With an old patch still in place, the widened aspect would
	// be saved as the game's own.
	qvWideRestoreCamera(rdram);
	const uint32_t cam = qvLow(ctx, GPR_A2);
	wideLine("world", parityWord(rdram), 0.0f);
	const bool valid = qvIsGuestPointer(cam);
	if (g_wideLog && valid)
		Log::InfoPrintf("[qv-wide] worldcall cam=%08x aspect=%.4f fov=%.2f ra=%08x a3=%08x\n", cam,
			static_cast<double>(qvGuestReadFloat(rdram, cam + 116)), static_cast<double>(qvGuestReadFloat(rdram, cam + 112)),
			qvLow(ctx, GPR_RA), qvLow(ctx, GPR_A3));
	CameraPatch patch{cam, qvGuestReadFloat(rdram, cam + 116), qvGuestReadFloat(rdram, cam + 112), false};
	bool widened = false;
	if (g_wideAspect > kWideThreshold && valid)
	{
		const float factor = g_wideAspect / k16x9;
		// Only a camera that is close to 16:9 is widened; one with another shape keeps it. For an
		// aspect of 2.3889 the factor is 1.34375.
		if (factor > 1.0f && std::fabs(patch.aspect - k16x9) < 0.02f)
		{
			g_wideFactor = factor;
			g_frameWide = true;
			qvGuestWriteFloat(rdram, cam + 116, factor * patch.aspect);
			widened = true;
		}
	}
	const uint32_t player = qvLocalPlayerAddress();
	// The field of view setting applies only to the camera that the local player holds, so other
	// cameras keep the game's angle.
	if (g_worldFovScale != 1.0f && valid && qvIsGuestPointer(player) && qvGuestRead32(rdram, player + 60) == cam &&
		patch.fov > 1.0f && patch.fov < 170.0f)
	{
		qvGuestWriteFloat(rdram, cam + 112, qvScaleFov(patch.fov, g_worldFovScale));
		patch.fovPatched = true;
	}
	const uint32_t ra = qvLow(ctx, GPR_RA);
	g_world(rdram, ctx, runtime);
	if (!widened && !patch.fovPatched)
		return;
	// Recorded only after the call, so a restore made by another hook during it does not find this
	// patch.
	g_cameraPatch = patch;
	// By default the patch outlives the call, and the next hook that restores takes it out.
	// QV_WIDE_HOLD=0 restores here once the function has returned; QV_WIDE_DEFER=0 restores here
	// in every case.
	if ((ctx->pc == ra && !g_holdPatch) || !g_deferRestore)
		qvWideRestoreCamera(rdram);
	else
	{
		++g_worldYields;
		wideLine("world-yield", ctx->pc, 1.0f);
	}
}

void qvWideViewModelHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const bool atWord = ctx->pc == qvWord(58);
	if (atWord)
	{
		// The weapon has its own view, so the world camera goes back first. This also clears the
		// weapon flags, which is why they are set afterwards.
		qvWideRestoreCamera(rdram);
		wideLine("viewmodel", 0, 0.0f);
		g_weaponWide = g_frameWide;
		g_viewModelActive = g_frameWide || g_weaponFovScale != 1.0f;
	}
	const uint32_t ra = qvLow(ctx, GPR_RA);
	g_viewModel(rdram, ctx, runtime);
	// If the function has not yet returned, the flags stay set so that frustum calls made after it
	// resumes are still changed.
	if (atWord && (ctx->pc == ra || !g_deferRestore))
		g_viewModelActive = g_weaponWide = false;
}

// f12 is the field of view and f13 the aspect. They are changed only during the weapon pass, so
// frustums built for other passes go through untouched.
void qvWeaponFrustumHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc == qvWord(59))
	{
		wideLine("frustum", 0, ctx->f[13]);
		if (g_viewModelActive)
		{
			if (g_weaponWide)
				ctx->f[13] = g_wideFactor * ctx->f[13];
			if (g_weaponFovScale != 1.0f && ctx->f[12] > 0.0f && ctx->f[12] < 170.0f)
			{
				const float old = ctx->f[12];
				ctx->f[12] = qvScaleFov(old, g_weaponFovScale);
				if (!g_weaponFovLogged)
				{
					g_weaponFovLogged = true;
					Log::InfoPrintf("[qv] weapon field of view: %.3f -> %.3f\n", static_cast<double>(old),
						static_cast<double>(ctx->f[12]));
				}
			}
		}
	}
	g_frustum(rdram, ctx, runtime);
}

void qvWideOrthoHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc == qvWord(60))
	{
		qvWideRestoreCamera(rdram);
		// Tells the limiter hook that this frame reached its 2D pass.
		g_orthoSeen = true;
		if (g_wideLog)
			Log::InfoPrintf("[qv-wide] ortho f12=%.2f f13=%.2f wide=%d\n", static_cast<double>(ctx->f[12]),
				static_cast<double>(ctx->f[13]), g_frameWide ? 1 : 0);
		// Only a pass spanning exactly 0 to 512 is widened, by the same amount on both sides. With
		// a factor of 1.34375, c is 88 and the span becomes -88 to 600.
		if (g_frameWide && std::fabs(ctx->f[12]) < 0.5f && std::fabs(ctx->f[13] - 512.0f) < 0.5f)
		{
			const float c = (g_wideFactor - 1.0f) * 512.0f * 0.5f;
			ctx->f[12] = -c;
			ctx->f[13] = 512.0f + c;
		}
	}
	g_ortho(rdram, ctx, runtime);
}

void qvWideFullRectHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc == qvWord(62) && g_frameWide && std::fabs(ctx->f[12]) < 0.5f && std::fabs(ctx->f[14] - 512.0f) < 0.5f)
	{
		wideLine("fullrect", qvLow(ctx, GPR_A0), ctx->f[15]);
		const float x = (g_wideFactor - 1.0f) * 512.0f * 0.5f;
		ctx->f[12] = -x;
		// f14 is a width here, not a right edge, so it grows by both margins: from 512 to 688 when
		// x is 88.
		ctx->f[14] = 2.0f * x + 512.0f;
	}
	g_fullRect(rdram, ctx, runtime);
}

void qvWideScreenXHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc != qvWord(61))
		return g_screenX(rdram, ctx, runtime);
	// A scale still divided from an earlier call has to go back first, or it would be saved and
	// divided a second time.
	if (g_screenPatch.address)
		qvWideRestoreCamera(rdram);
	const uint32_t a0 = qvLow(ctx, GPR_A0);
	if (!g_frameWide || !qvIsGuestPointer(a0))
		return g_screenX(rdram, ctx, runtime);
	const float saved = qvGuestReadFloat(rdram, a0);
	// Pulls x towards the centre at 256 to match the wider 2D span: with a factor of 1.34375, x =
	// 0 becomes about 65.5. The float at a0 shrinks by the same factor for the length of the call.
	ctx->f[12] = (ctx->f[12] - 256.0f) / g_wideFactor + 256.0f;
	qvGuestWriteFloat(rdram, a0, saved / g_wideFactor);
	const uint32_t ra = qvLow(ctx, GPR_RA);
	g_screenX(rdram, ctx, runtime);
	// When the function has not returned it may still need the divided value, so putting it back
	// is left to qvWideRestoreCamera.
	if (ctx->pc != ra && g_deferRestore)
		g_screenPatch = ScreenXPatch{a0, saved};
	else
		qvGuestWriteFloat(rdram, a0, saved);
}

void qvWideLimiterHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc == qvWord(27))
	{
		qvWideRestoreCamera(rdram);
		const uint32_t p = parityWord(rdram) & 1;
		wideLine("limiter", p | (g_frameWide ? 0x100 : 0) | (g_orthoSeen ? 0x10 : 0), 0.0f);
		// Without a 2D pass since the last latch, no frame is closed and the wide mark carries
		// over. Otherwise it is stored for this parity and cleared, so the next frame counts as
		// 16:9 until its world camera is widened.
		if (g_orthoSeen)
		{
			g_orthoSeen = false;
			g_latchedWide[p] = g_frameWide;
			g_latchPending[p] = true;
			g_frameWide = false;
		}
	}
	g_limiter(rdram, ctx, runtime);
}

void qvWideKickHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (ctx->pc == qvWord(28))
	{
		const uint32_t p = parityWord(rdram) & 1;
		// With nothing pending for this parity, the last published answer stands.
		if (g_latchPending[p])
		{
			g_presentedWide = g_latchedWide[p];
			g_latchPending[p] = false;
		}
		wideLine("kick", p, g_presentedWide ? 1.0f : 0.0f);
	}
	g_kick(rdram, ctx, runtime);
}

// Changes nothing and only logs. The aspect is the horizontal extent over the vertical one, and 0
// if the vertical extent is 0.
void qvWideViewBuildHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t a1 = qvLow(ctx, GPR_A1);
	if (g_wideLog && ctx->pc == qvWord(63) && qvLow(ctx, GPR_RA) == qvWord(64) && qvIsGuestPointer(a1))
	{
		const float d = qvGuestReadFloat(rdram, a1 + 56) - qvGuestReadFloat(rdram, a1 + 60);
		const float aspect = d != 0.0f ? (qvGuestReadFloat(rdram, a1 + 52) - qvGuestReadFloat(rdram, a1 + 48)) / d : 0.0f;
		Log::InfoPrintf("[qv-wide] viewbuild wide=%d aspect=%.4f\n", g_frameWide ? 1 : 0, static_cast<double>(aspect));
	}
	g_viewBuild(rdram, ctx, runtime);
}

namespace
{
	struct LogHook
	{
		const char* label;
		int word;
	};
	constexpr LogHook kLogHooks[4] = {{"renderframe", 65}, {"hud", 66}, {"postfx", 54}, {"c3040", 67}};

	// One instance per slot: a hook's arguments do not say which slot it serves, so the template
	// index picks the label and the function to pass on to.
	template <int I>
	void logHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (g_wideLog && ctx->pc == qvWord(kLogHooks[I].word))
			wideLine(kLogHooks[I].label, parityWord(rdram), 0.0f);
		g_logPrev[I](rdram, ctx, runtime);
	}
	constexpr RecompiledFunction kLogWrappers[4] = {logHook<0>, logHook<1>, logHook<2>, logHook<3>};
} // namespace

void qvInstallWideHooks(QvRuntimeLink*)
{
	g_wideLog = envsw::present("QV_WIDE_LOG");
	g_deferRestore = envsw::onUnlessZero("QV_WIDE_DEFER");
	g_holdPatch = envsw::onUnlessZero("QV_WIDE_HOLD");
	// Read here as well, so that a forced aspect holds before the first call with a window size.
	if (envsw::present("QV_WIDE_ASPECT"))
	{
		g_wideAspect = boundedWideAspect(static_cast<float>(envsw::real("QV_WIDE_ASPECT", 0.0)));
		qvgsSetAspectRatio(g_wideAspect);
	}
	const struct
	{
		int word;
		RecompiledFunction hook;
		RecompiledFunction* saved;
	} hooks[] = {{57, qvWideWorldHook, &g_world}, {58, qvWideViewModelHook, &g_viewModel},
		{59, qvWeaponFrustumHook, &g_frustum}, {60, qvWideOrthoHook, &g_ortho}, {28, qvWideKickHook, &g_kick},
		{27, qvWideLimiterHook, &g_limiter}, {61, qvWideScreenXHook, &g_screenX}, {62, qvWideFullRectHook, &g_fullRect}};
	bool ok = true;
	// The first failure ends the loop; hooks already in place stay, and the later ones are not
	// tried.
	for (const auto& h : hooks)
		if (!(ok = qvInstallHook(nullptr, qvWord(h.word), h.hook, *h.saved)))
			break;
	if (g_wideLog)
	{
		// Logging hooks go in only when the log is on, and their results do not count towards the
		// line below.
		qvInstallHook(nullptr, qvWord(63), qvWideViewBuildHook, g_viewBuild);
		for (int i = 0; i < 4; ++i)
			qvInstallHook(nullptr, qvWord(kLogHooks[i].word), kLogWrappers[i], g_logPrev[i]);
	}
	Log::InfoPrintf("[qv] ultrawide/fov hooks: %s\n", ok ? "installed" : "FAILED");
}
