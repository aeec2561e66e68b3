/*
 * Puts the port's replacement functions into the recompiled function table and runs the per-vsync
 * patch work. The region entry points go through applyFor, which lets qvInstallGameHooks run only
 * when the loaded ELF matches the region chosen at boot. Slots are found through qvWord, so one
 * table index serves whichever release's address table is active. Separately, qvInstallFrameTicks
 * registers a vsync callback that runs the timing tick and then qvPatchFrameTick on the stored
 * guest RAM pointer. The remaining helpers read guest text, save and replace a slot, and let
 * environment variables override settings.
 */
#include "src/patches/QvPatchHooks.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sif/EeAddress.h"
#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvModuleReplacements.h"
#include "runtime/gs/GSHostHooks.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/diag/QvDiagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{
	// Negative means no override, 0 forces the decoder off and a positive value forces it on.
	int g_ipuOverride = -1;

	bool ipuEnabled()
	{
		return g_ipuOverride >= 0 ? g_ipuOverride != 0 : qvIpuEnabled();
	}

	// Vtable words already reported as not the game object's.
	uint32_t g_reportedVtables[8];
	int g_reportedCount = 0;
} // namespace

void qvSetIpuEnabledForTesting(int enabled) { g_ipuOverride = enabled; }

std::string qvGuestText(const uint8_t* ram, uint32_t address, uint32_t maxLength)
{
	return kw2_stubs::readGuestString(const_cast<uint8_t*>(ram), nullptr, address, maxLength);
}

// Returns 0 while no address table is available. The index must lie within the table's words, as
// it is not checked here.
uint32_t qvWord(int index)
{
	const QvAddrs* a = qvAddrs();
	return a ? a->words[static_cast<size_t>(index)] : 0;
}

bool qvInstallHook(KW2Runtime* runtime, uint32_t word, RecompiledFunction hook, RecompiledFunction& saved)
{
	saved = nullptr;
	if (!hasRecompiledFunction(runtime, word))
		return false;
	// saved is filled before the slot is replaced, so the hook already has its previous function
	// when it is first called.
	saved = lookupRecompiledFunction(runtime, word);
	if (!saved)
		return false;
	return replaceRecompiledFunction(runtime, word, hook);
}

namespace qvswitch
{
	bool overrideSetting(const char* name, bool setting)
	{
		const auto v = envsw::value(name);
		if (!v || v->empty())
			return setting;
		// Text that does not start with a number parses as 0, so "1" turns the switch on while "0"
		// and "on" both turn it off.
		return std::strtod(v->c_str(), nullptr) != 0.0;
	}
	float overrideValue(const char* name, float setting)
	{
		const auto v = envsw::value(name);
		if (!v || v->empty())
			return setting;
		// No range is applied: "1.5" gives 1.5, and text that is not a number gives 0.
		return std::strtof(v->c_str(), nullptr);
	}
} // namespace qvswitch

namespace
{
	struct Replacement
	{
		int word;
		RecompiledFunction function;
		const char* name;
	};
	constexpr Replacement kModuleReplacements[] = {
		{46, qvHleSifSearchModuleByName, "hvkSifSearchModuleByName"},
		{47, qvHleSifUnloadModule, "hvkSifUnloadModule"},
		{50, qvHleLgkbmInit, "lgkbm init"},
		{48, qvHleSifLoadModule, "hvkSifLoadModule"},
		{49, qvHleSifStopModule, "hvkSifStopModule"},
	};

	void applyFor(uint8_t region, KW2Runtime* runtime)
	{
		if (qvChosenRegion() != region)
		{
			Log::WarningPrintf("[qv] the loaded ELF is %s but the game version chosen at boot is %s; overrides not applied\n",
				qvBootElfName(region), qvDiscSerial(qvChosenRegion()));
			return;
		}
		qvInstallGameHooks(runtime);
	}
} // namespace

void qvApplyGameOverridesUs(KW2Runtime& runtime) { applyFor(QvRegionUs, &runtime); }
void qvApplyGameOverridesPal(KW2Runtime& runtime) { applyFor(QvRegionPal, &runtime); }

void qvInstallGameHooks(KW2Runtime* runtime)
{
	qvInstallDebugHooks(runtime);
	// Gated on a filled slot, so an empty one is reported rather than wrapped.
	qvInstallTimelineHooks(runtime);
	// With the decoder off, the slot at index 36 gets qvReturnZeroHook. This must be settled
	// before the game calls that slot, as it happens only here, at install time.
	if (!ipuEnabled())
	{
		const uint32_t w = qvWord(36);
		if (!hasRecompiledFunction(runtime, w) || !replaceRecompiledFunction(runtime, w, qvReturnZeroHook))
			Log::ErrorPrintf("[qv] failed to bind movie-open skip\n");
	}
	qvSetLgkbmStateAddress(qvWord(13));
	// A failed binding is logged and the loop goes on, so one missing slot does not stop the other
	// replacements.
	for (const Replacement& r : kModuleReplacements)
	{
		const uint32_t w = qvWord(r.word);
		if (!replaceRecompiledFunction(runtime, w, r.function))
			Log::ErrorPrintf("[qv] failed to bind %s @0x%x\n", r.name, w);
	}
}

// Returns the game object's guest address, or 0 unless the pointer is in range, 4-byte aligned and
// leads to the expected vtable word. Callers may write through the result only when it is not 0.
uint32_t qvCheckGameObject(uint8_t* rdram)
{
	if (!rdram)
		return 0;
	const uint32_t p = qvGuestRead32(rdram, qvWord(0));
	if (!qvIsGuestPointer(p) || (p & 3))
		return 0;
	const uint32_t v = qvGuestRead32(rdram, p);
	if (v == qvWord(1))
		return p;
	// A wrong vtable is reported once, since this can run every frame. After eight different
	// values nothing more is logged, but the result is still 0.
	for (int i = 0; i < g_reportedCount; ++i)
		if (g_reportedVtables[i] == v)
			return 0;
	if (g_reportedCount < 8)
	{
		g_reportedVtables[g_reportedCount++] = v;
		Log::WarningPrintf("[qv] game object pointer 0x%08X names vtable 0x%08X, not the game object; skipped\n", p, v);
	}
	return 0;
}

void qvPatchFrameTick(uint8_t* rdram, const QvSettings& settings)
{
	qvDebugTick(rdram);
	// Read once, on the first tick; changing the variable later has no effect. The debug tick
	// above runs even when patches are off.
	static const bool noPatches = envsw::present("QV_NO_PATCHES");
	if (!rdram || noPatches)
		return;
	// The word at offset 52 is set again on every tick while a wide aspect is chosen; other
	// aspects leave it as it stands.
	const int aspect = settings.aspect;
	if (aspect == QvAspect16x9 || aspect == QvAspectAuto || aspect == QvAspect21x9 || aspect == QvAspect32x9)
		if (const uint32_t game = qvCheckGameObject(rdram))
			qvGuestWrite32(rdram, game + 52, 1);
}

namespace
{
	std::atomic<uint8_t*> g_tickRam{nullptr};

	void frameTicks(uint64_t, uint32_t)
	{
		uint8_t* ram = g_tickRam.load(std::memory_order_relaxed);
		qvFrameTimingTick(ram);
		qvPatchFrameTick(ram, qvSettings());
	}
} // namespace

void qvInstallFrameTicks(uint8_t* rdram)
{
	// Stored before the callback is registered, so the first tick finds the pointer. A later call
	// with other RAM still updates it, although the check below then returns early.
	g_tickRam.store(rdram);
	const GSHostHooks* current = gsHostHooks();
	if (current->vsyncCallback)
		return;
	// Starts from a copy of the current hooks so that the other callbacks stay in place.
	GSHostHooks hooks = *current;
	hooks.vsyncCallback = frameTicks;
	setGSHostHooks(hooks);
}
