// Weapon steps, mouse aim and the scope fixes, keyboard text entry and the
// pad log: the hooks main installs first.

#include "src/patches/QvPatchHooks.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/input/QvInputState.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{
	// Monotonic time in nanoseconds, good for intervals only; it has no relation to the time of
	// day.
	uint64_t steadyNs()
	{
		return static_cast<uint64_t>(
			std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
				.count());
	}

	// ---- weapon steps (word 19)
	RecompiledFunction g_weaponPrev = nullptr;
	bool g_weaponLog = false;
	// -2 is no slot number, so the first slot seen is logged.
	int g_lastLoggedSlot = -2;

	struct Inventory
	{
		uint32_t player = 0, character = 0;
		bool ok = false;
	};

	// Follows controller + 24 to the player and player + 796 to the character. ok is set only if
	// both are plausible guest pointers; callers must test it before using character.
	Inventory inventoryOf(const uint8_t* ram, uint32_t controller)
	{
		Inventory inv;
		inv.player = qvGuestRead32(ram, controller + 24);
		if (!qvIsGuestPointer(inv.player))
			return inv;
		inv.character = qvGuestRead32(ram, inv.player + 796);
		inv.ok = qvIsGuestPointer(inv.character);
		return inv;
	}

	// Walks from the slot table to the definition of the item in slot 0 and tests its type word
	// for 13. Each pointer is checked before it is followed, and a broken chain answers false, so
	// slot 0 then counts as an ordinary slot.
	bool slotZeroIsSpecial(const uint8_t* ram, uint32_t character)
	{
		const uint32_t slots = qvGuestRead32(ram, character + 460);
		if (!qvIsGuestPointer(slots))
			return false;
		const uint32_t entry = qvGuestRead32(ram, slots);
		if (!qvIsGuestPointer(entry))
			return false;
		const uint32_t item = qvGuestRead32(ram, entry + 12);
		if (!qvIsGuestPointer(item) || qvGuestRead32(ram, item + 16) == 0)
			return false;
		const uint32_t pp = qvGuestRead32(ram, item + 24);
		if (!qvIsGuestPointer(pp))
			return false;
		const uint32_t def = qvGuestRead32(ram, pp);
		return qvIsGuestPointer(def) && qvGuestRead32(ram, def + 16) == 13;
	}
} // namespace

// Asks the game for the next or previous slot. True means the step is settled, even if nothing
// changed, and the caller discards it; false means the step cannot be taken now and stays pending.
bool qvStepWeaponSlot(uint8_t* rdram, uint32_t controller, int direction)
{
	const Inventory inv = inventoryOf(rdram, controller);
	if (!inv.ok || qvGuestRead8(rdram, inv.character + 116) == 0)
		return false;
	const int32_t count = static_cast<int32_t>(qvGuestRead32(rdram, inv.character + 452));
	const int32_t current = static_cast<int32_t>(qvGuestRead32(rdram, inv.character + 476));
	// With fewer than two slots there is nowhere to go, so the step is used up.
	if (count < 2)
		return true;
	// An out-of-range slot or bit 0x04 in the flag word refuses the step without using it up.
	if (current < 0 || current >= count || (qvGuestRead32(rdram, inv.character + 632) & 0x04))
		return false;
	const bool special = slotZeroIsSpecial(rdram, inv.character);
	// While the special slot 0 is current, steps are swallowed; the player is not moved out of it.
	if (special && current == 0)
		return true;
	int32_t next;
	if (direction > 0)
	{
		// With four slots, a step on from slot 3 goes to 0, or to 1 when slot 0 is special and has
		// to be skipped.
		next = current + 1;
		if (!special)
			next %= count;
		else if (next >= count)
			next = 1;
	}
	else
	{
		// Going back with four slots, slot 0 leads to 3. If slot 0 is special, slot 1 leads to 3
		// instead.
		next = current - 1;
		if (!special && next < 0)
			next = count - 1;
		else if (special && next < 1)
			next = count - 1;
	}
	// Only the requested slot on the controller is written. The current slot at character + 476 is
	// left for the game to change.
	qvGuestWrite32(rdram, controller + 88, static_cast<uint32_t>(next));
	if (g_weaponLog)
		Log::InfoPrintf("[qv-weapons] %s: slot %d -> %d (of %d)\n", direction > 0 ? "next" : "previous", current, next, count);
	return true;
}

void qvWeaponSwitchHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t controller = qvLow(ctx, GPR_A0);
	// Acts only when the function is entered at its start and the word at controller + 28 is zero;
	// otherwise the previous function runs alone.
	if (ctx->pc != qvWord(19) || qvGuestRead32(rdram, controller + 28) != 0)
		return g_weaponPrev(rdram, ctx, runtime);
	// Remembered so that a slot change the game requests during the call can be told apart, and
	// wins over the pending step.
	const uint32_t requested = qvGuestRead32(rdram, controller + 88);
	const uint32_t ra = qvLow(ctx, GPR_RA);
	g_weaponPrev(rdram, ctx, runtime);
	if (ctx->pc != ra)
		return;
	if (g_weaponLog)
	{
		const Inventory inv = inventoryOf(rdram, controller);
		if (inv.ok)
		{
			const int32_t slot = static_cast<int32_t>(qvGuestRead32(rdram, inv.character + 476));
			if (slot != g_lastLoggedSlot)
			{
				Log::InfoPrintf("[qv-weapons] current slot %d -> %d (ctrl+0x58 = %u, flags %08x)\n", g_lastLoggedSlot, slot,
					qvGuestRead32(rdram, controller + 88), qvGuestRead32(rdram, inv.character + 632));
				g_lastLoggedSlot = slot;
			}
		}
	}
	// The step is consumed only when the game left its request word alone and qvStepWeaponSlot
	// settled it. Otherwise it is not consumed here.
	const int direction = qvTakeWeaponStep();
	if (direction != 0 && qvGuestRead32(rdram, controller + 88) == requested &&
		qvStepWeaponSlot(rdram, controller, direction))
		qvConsumeWeaponStep();
}

namespace
{
	void installWeapons(uint8_t region)
	{
		// Both regional entry points come here, but only the one matching the chosen region
		// installs the hook.
		if (qvChosenRegion() != region)
			return;
		g_weaponLog = envsw::present("QV_WEAPON_LOG");
		const bool ok = qvInstallHook(nullptr, qvWord(19), qvWeaponSwitchHook, g_weaponPrev);
		Log::InfoPrintf("[qv] next/previous weapon: %s\n", ok ? "installed" : "FAILED (the weapon button still works)");
	}
} // namespace

void qvApplyWeaponOverridesUs(KW2Runtime&) { installWeapons(QvRegionUs); }
void qvApplyWeaponOverridesPal(KW2Runtime&) { installWeapons(QvRegionPal); }

// ---- mouse aim (words 19-22)
namespace
{
	RecompiledFunction g_aimPrev = nullptr, g_aimCtlPrev = nullptr, g_bypassPrev = nullptr, g_scopePrev = nullptr;
	// Recorded by qvMouseAimHook. While the player is 0, qvAimControllerHook passes its calls
	// straight through.
	uint32_t g_localPlayer = 0, g_localController = 0;
	uint64_t g_lastAimNs = 0;
	// State between calls: g_debt is the turn still owed to the mouse, g_lastRate the rate last
	// added to the controller, and g_pitchDelta the pitch waiting for qvAimControllerHook.
	float g_ctrlDt = 0, g_debt = 0, g_lastRate = 0, g_mouseTurn = 0, g_pitchDelta = 0;
	// The character whose mode was lowered from 2 to 1, or 0 when nothing has to be put back.
	uint32_t g_pendingScope = 0;
	int g_pulses = 0;
	uint64_t g_nextPulseNs = 0;
	bool g_aimLog = false, g_matrixLog = false, g_scopeLog = false, g_scopeFix = true, g_fakeScope = false,
		 g_fakeScopeBorrow = false, g_sweep = false;
	uint32_t g_aimCtlCalls = 0;

	void readAimSwitches()
	{
		static bool read = false;
		if (read)
			return;
		read = true;
		// The log variable's first character picks extra output: 2 adds the matrix lines and 3 the
		// scope lines, while its presence alone turns on the aim lines.
		g_aimLog = envsw::present("QV_AIM_LOG");
		g_matrixLog = envsw::firstCharIs("QV_AIM_LOG", '2');
		g_scopeLog = envsw::firstCharIs("QV_AIM_LOG", '3');
		g_scopeFix = envsw::onUnlessZero("QV_SCOPE_FIX");
		g_fakeScope = envsw::present("QV_FAKE_SCOPE");
		g_fakeScopeBorrow = envsw::firstCharIs("QV_FAKE_SCOPE", '2');
		g_sweep = envsw::present("QV_SWEEP_WEAPONS");
	}

	// Puts mode 2 back once. Clearing the address makes further calls harmless until the mode is
	// lowered again.
	void restorePendingScope(uint8_t* rdram)
	{
		if (g_pendingScope)
		{
			qvGuestWrite32(rdram, g_pendingScope + 1108, 2);
			g_pendingScope = 0;
		}
	}

	// The current weapon definition, or 0.
	uint32_t currentDefinition(const uint8_t* ram, uint32_t character, uint32_t* link = nullptr)
	{
		// The comparison below is unsigned, so a slot of -1 reads as a huge number and fails like
		// one past the end.
		const uint32_t count = qvGuestRead32(ram, character + 452), slot = qvGuestRead32(ram, character + 476);
		const uint32_t slots = qvGuestRead32(ram, character + 460);
		if (slot >= count || !qvIsGuestPointer(slots))
			return 0;
		const uint32_t entry = qvGuestRead32(ram, slots + 4 * slot);
		if (!qvIsGuestPointer(entry) || qvGuestRead32(ram, entry + 16) == 0)
			return 0;
		const uint32_t d = qvGuestRead32(ram, entry + 24);
		if (!qvIsGuestPointer(d))
			return 0;
		// Gives the caller the address of the pointer to the definition, so that the weapon can be
		// pointed at another definition without editing either.
		if (link)
			*link = d + 8;
		const uint32_t def = qvGuestRead32(ram, d + 8);
		return qvIsGuestPointer(def) ? def : 0;
	}
} // namespace

uint32_t qvLocalPlayerAddress() { return g_localPlayer; }

void qvFakeScopeSweep(uint8_t* rdram, uint32_t player, uint32_t character)
{
	if (!g_scopeLog && !g_fakeScope)
		return;
	uint32_t link = 0;
	const uint32_t def = qvIsGuestPointer(character) ? currentDefinition(rdram, character, &link) : 0;
	if (g_fakeScope && def)
	{
		if (g_fakeScopeBorrow)
		{
			static uint32_t found = 0, calls = 0;
			// The scan covers almost all guest memory, so until it succeeds it runs on the first
			// call and then on one call in 240.
			if (!found && calls++ % 240 == 0)
			{
				const uint32_t vt = qvGuestRead32(rdram, def);
				// A match needs the same first word as the current definition, type 21 and a float
				// above 5 at + 380. The loop bound keeps that last read inside the 32 MB.
				for (uint32_t a = 0x100000; a + 384 < 0x2000000 && !found; a += 4)
					if (qvGuestRead32(rdram, a) == vt && qvGuestRead32(rdram, a + 16) == 21 &&
						qvGuestReadFloat(rdram, a + 380) > 5.0f)
					{
						found = a;
						Log::InfoPrintf("[qv] fake scope: sniper definition 0x%x (zoom %.2f..%.2f)\n", a,
							static_cast<double>(qvGuestReadFloat(rdram, a + 376)),
							static_cast<double>(qvGuestReadFloat(rdram, a + 380)));
					}
			}
			// Writes only when the weapon's link differs, since the game may have set it again.
			if (found && qvGuestRead32(rdram, link) != found)
				qvGuestWrite32(rdram, link, found);
		}
		else
		{
			// Without borrowing, the current definition itself is overwritten: type 21, zoom from
			// 2.5 to 9. No old values are kept, so the change is not undone here.
			qvGuestWrite32(rdram, def + 16, 21);
			qvGuestWriteFloat(rdram, def + 376, 2.5f);
			qvGuestWriteFloat(rdram, def + 380, 9.0f);
			qvGuestWriteFloat(rdram, def + 384, 1.0f);
		}
	}
	if (!g_scopeLog)
		return;
	static bool swept = false;
	// The listing is made once per run, at the first usable definition.
	if (g_sweep && def && !swept)
	{
		swept = true;
		const uint32_t vt = qvGuestRead32(rdram, def);
		Log::InfoPrintf("[qv-weapdefs] vtable 0x%x, current def 0x%x\n", vt, def);
		for (uint32_t a = 0x100000; a + 388 < 0x2000000; a += 4)
		{
			// The first word identifies candidates; a type above 63 rejects memory that merely
			// happens to hold the same value.
			if (qvGuestRead32(rdram, a) != vt || qvGuestRead32(rdram, a + 16) > 63)
				continue;
			const uint32_t w8 = qvGuestRead32(rdram, a + 8);
			// The word at + 8 is used as a text address only if it falls within guest memory above
			// the first page.
			const std::string name = w8 >= 0x1001 && w8 <= 0x1FFFFFF ? qvGuestText(rdram, w8, 20) : "";
			Log::InfoPrintf("[qv-weapdefs] def 0x%x type=%u canZoom=%u zmin=%.2f zmax=%.2f ztime=%.2f w4=0x%x w8=0x%x "
						"wC=0x%x w14=0x%x name=%.20s\n",
				a, qvGuestRead32(rdram, a + 16), qvGuestRead8(rdram, a + 32),
				static_cast<double>(qvGuestReadFloat(rdram, a + 376)),
				static_cast<double>(qvGuestReadFloat(rdram, a + 380)),
				static_cast<double>(qvGuestReadFloat(rdram, a + 384)), qvGuestRead32(rdram, a + 4), w8,
				qvGuestRead32(rdram, a + 12), qvGuestRead32(rdram, a + 20), name.c_str());
		}
	}
	static uint32_t counter = 0, lastSignature = 0;
	const uint32_t mode = qvGuestRead32(rdram, character + 1108);
	// Combines definition and mode in one number, so that a change of either normally shows. Going
	// from mode 1 to 2 with the same definition adds 1000003.
	const uint32_t signature = def + mode * 1000003u;
	// Logs on a change and otherwise on every 60th call. The increment stands first in the
	// condition so that each call is counted.
	if (++counter % 60 != 0 && signature == lastSignature)
		return;
	lastSignature = signature;
	const uint32_t cam = qvGuestRead32(rdram, player + 60);
	const bool haveCam = qvIsGuestPointer(cam);
	auto f = [&](uint32_t base, bool ok, uint32_t off) {
		return ok ? static_cast<double>(qvGuestReadFloat(rdram, base + off)) : 0.0;
	};
	Log::InfoPrintf("[qv-scope] mode=%u zoom=%.3f prev=%.3f camFov=%.3f camAspect=%.4f far=%.1f off164=%.4f off168=%.4f "
				"def=0x%x type=%u canZoom=%u zmin=%.3f zmax=%.3f ztime=%.3f\n",
		mode, f(character, true, 1100), f(character, true, 1104), f(cam, haveCam, 112), f(cam, haveCam, 116),
		f(cam, haveCam, 108), f(player, true, 356), f(player, true, 360), def, def ? qvGuestRead32(rdram, def + 16) : 0,
		def ? qvGuestRead8(rdram, def + 32) : 0, f(def, def != 0, 376), f(def, def != 0, 380), f(def, def != 0, 384));
}

void qvMouseAimHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// Has to come before anything else, so that the game and the code below see mode 2 again.
	restorePendingScope(rdram);
	const uint32_t controller = qvLow(ctx, GPR_A0);
	if (ctx->pc != qvWord(19) || qvGuestRead32(rdram, controller + 28) != 0)
		return g_aimPrev(rdram, ctx, runtime);
	const uint32_t ra = qvLow(ctx, GPR_RA);
	g_aimPrev(rdram, ctx, runtime);
	if (ctx->pc != ra)
		return;
	const uint32_t player = qvGuestRead32(rdram, controller + 24);
	if (!qvIsGuestPointer(player))
		return;
	if (!g_localPlayer)
		Log::InfoPrintf("[qv] mouse aim: local player 0x%x\n", player);
	g_localPlayer = player;
	g_localController = controller;
	qvSetAimPatchActive(true);
	const uint64_t now = steadyNs();
	// The first call counts as an endless gap, so mouse motion collected before aiming began is
	// dropped.
	const double since = g_lastAimNs ? static_cast<double>(now - g_lastAimNs) / 1e9 : 1e9;
	g_lastAimNs = now;
	// Motion is taken even if it is dropped further down; otherwise it would pile up and turn the
	// view in one jump later.
	const QvMouseDelta delta = qvTakeMouseDelta();
	g_mouseTurn = 0;
	g_pitchDelta = 0;
	const uint32_t game = qvGuestRead32(rdram, qvWord(0));
	const uint32_t gameObject = qvIsGuestPointer(game) ? game : 0;
	// Step length is a count times a unit: 2 times 0.0167 gives 0.0334. Without a game object it
	// is 0, which drops the motion below.
	g_ctrlDt = gameObject ? static_cast<float>(qvGuestRead32(rdram, gameObject + 100)) *
								qvGuestReadFloat(rdram, gameObject + 80)
						  : 0.0f;
	const uint32_t character = qvGuestRead32(rdram, player + 796);
	if (g_matrixLog)
		Log::InfoPrintf("[qv-mtc] dt=%.5f heading=%.5f\n", static_cast<double>(g_ctrlDt),
			static_cast<double>(qvGuestReadFloat(rdram, character + 120)));
	qvFakeScopeSweep(rdram, player, character);
	const float zoom = qvGuestReadFloat(rdram, character + 1100);
	// Turn speed falls as zoom rises. A zoom near zero gives speed 0 instead of a huge quotient,
	// and the motion is then dropped.
	const float turnSpeed = zoom > 0.01f ? qvGuestReadFloat(rdram, character + 400) / zoom : 0.0f;
	if (qvSettings().aimHold)
	{
		const uint32_t mode = qvIsGuestPointer(character) ? qvGuestRead32(rdram, character + 1108) : 0;
		// Modes above 2 are left alone; among the rest, 0 means not aiming and 1 or 2 aiming.
		if (mode <= 2)
		{
			const bool held = qvAimHeld();
			// When key and game agree the tries are reset. Otherwise the same button is pulsed for
			// either direction, at least 0.3 s apart. Tries are counted only while the key is
			// held, and after three it stops until the two agree again.
			if (held == (mode != 0))
				g_pulses = 0;
			else if (now >= g_nextPulseNs && g_pulses < 3)
			{
				qvPulsePadButtons(0x0004, 70);
				g_nextPulseNs = now + 300'000'000ull;
				if (held)
					g_pulses += 1;
			}
		}
	}
	// Written as the negation of the good case, so a NaN in speed or step length also counts as
	// dropped. It also guarantees nonzero divisors for the rate below.
	const bool dropped = !(since < 0.25 && turnSpeed > 0.01f && g_ctrlDt > 0);
	if (g_aimLog && (delta.x != 0 || delta.y != 0))
		Log::InfoPrintf("[qv-aim] mouse dx=%.1f dy=%.1f %s since=%.3f turnSpeed=%.4f (ctl %08x +0x190=%.4f zoom=%.3f) "
					"dt=%.5f\n",
			static_cast<double>(delta.x), static_cast<double>(delta.y), dropped ? "DROPPED" : "taken", since,
			static_cast<double>(turnSpeed), character, static_cast<double>(qvGuestReadFloat(rdram, character + 400)),
			static_cast<double>(zoom), static_cast<double>(g_ctrlDt));
	if (dropped)
	{
		// Forgets the owed turn, so that nothing from before a gap is worked off after it.
		g_debt = 0;
		g_lastRate = 0;
		return;
	}
	// Turn per unit of mouse motion, reduced by the zoom: at zoom 4 it is a quarter. Zoom below 1
	// counts as 1, so it never raises the sensitivity.
	const float u = 0.0008726647f / std::max(1.0f, zoom);
	g_pitchDelta = -delta.y * u;
	// First books the second half of the last rate's effect, then adds the new motion. Each rate
	// is reckoned to act over two steps. With turnSpeed * dt = 0.1 and a motion worth 0.02, the
	// debt is -0.02, the rate -0.1 and -0.01 stays owed; the next call cancels that to 0.
	g_debt = g_debt - g_lastRate * turnSpeed * g_ctrlDt - u * delta.x;
	// An early exit is allowed only if the last rate was 0; otherwise g_lastRate would stay set
	// and be booked again on the next call.
	if (std::fabs(g_debt) < 1e-7f && g_lastRate == 0)
	{
		g_debt = 0;
		return;
	}
	// Divides by twice the step's turn because the rate will act twice. If the next step has
	// another length, the difference stays in g_debt and goes into the next rate.
	const float rate = g_debt / ((turnSpeed + turnSpeed) * g_ctrlDt);
	g_mouseTurn = rate;
	g_lastRate = rate;
	g_debt = g_debt - rate * turnSpeed * g_ctrlDt;
	// Added to the value already there, so turning from the pad still counts.
	qvGuestWriteFloat(rdram, controller + 60, qvGuestReadFloat(rdram, controller + 60) + rate);
}

void qvAimControllerHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t player = qvLow(ctx, GPR_A0);
	if (ctx->pc != qvWord(20) || !g_localPlayer || player != g_localPlayer)
		return g_aimCtlPrev(rdram, ctx, runtime);
	// Delivers the pitch computed by qvMouseAimHook and clears it at once, so that a second call
	// before the next mouse reading does not apply it again.
	ctx->f[14] += g_pitchDelta;
	const float pitchTaken = g_pitchDelta;
	g_pitchDelta = 0;
	const bool kbm = qvUsingKeyboardMouse();
	// With keyboard and mouse this byte is 0 during the call only; both ways out below put the
	// kept value back.
	const uint8_t kept = qvGuestRead8(rdram, player + 364);
	if (kbm)
		qvGuestWrite8(rdram, player + 364, 0);
	const uint32_t character = qvGuestRead32(rdram, player + 796);
	if (g_aimLog && (++g_aimCtlCalls % 3 == 0 || g_mouseTurn != 0 || pitchTaken != 0))
		Log::InfoPrintf("[qv-aim] ctrlDt=%.5f dt=%.5f mouseTurn=%.3f debt=%.5f dPitch=%.4f pitch=%.4f\n",
			static_cast<double>(g_ctrlDt), static_cast<double>(ctx->f[12]), static_cast<double>(g_mouseTurn),
			static_cast<double>(g_debt), static_cast<double>(ctx->f[14]),
			static_cast<double>(qvGuestReadFloat(rdram, player + 332)));
	if (g_matrixLog)
		Log::InfoPrintf("[qv-mtx] mode=%u zoom=%.3f dt=%.5f turn=%.4f rateA8=%.4f heading=%.5f off164=%.5f off168=%.5f "
					"pitch=%.5f\n",
			qvGuestRead32(rdram, character + 1108), static_cast<double>(qvGuestReadFloat(rdram, character + 1100)),
			static_cast<double>(ctx->f[12]), static_cast<double>(qvGuestReadFloat(rdram, g_localController + 60)),
			static_cast<double>(qvGuestReadFloat(rdram, g_localController + 168)),
			static_cast<double>(qvGuestReadFloat(rdram, character + 120)),
			static_cast<double>(qvGuestReadFloat(rdram, player + 356)),
			static_cast<double>(qvGuestReadFloat(rdram, player + 360)),
			static_cast<double>(qvGuestReadFloat(rdram, player + 332)));
	// The game's function is shown mode 1 in place of 2. The mode is not put back here but by
	// qvScopeRestoreHook or the next qvMouseAimHook, whichever runs first, so code in between also
	// sees 1.
	if (g_scopeFix && kbm && qvIsGuestPointer(character) && qvGuestRead32(rdram, character + 1108) == 2)
	{
		qvGuestWrite32(rdram, character + 1108, 1);
		g_pendingScope = character;
		g_aimCtlPrev(rdram, ctx, runtime);
		qvGuestWrite8(rdram, player + 364, kept);
		return;
	}
	g_aimCtlPrev(rdram, ctx, runtime);
	if (kbm)
		qvGuestWrite8(rdram, player + 364, kept);
}

void qvKeyboardMouseBypassHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// Skips the game's function altogether and goes back to its caller while keyboard and mouse
	// are in use.
	if (qvUsingKeyboardMouse())
		return qvReturnToCaller(ctx);
	g_bypassPrev(rdram, ctx, runtime);
}

void qvScopeRestoreHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// Restored before the call, so that this function already sees mode 2.
	restorePendingScope(rdram);
	g_scopePrev(rdram, ctx, runtime);
}

// ---- text entry (23-25) and the pad log (26)
namespace
{
	RecompiledFunction g_textPrev = nullptr, g_insert = nullptr, g_delete = nullptr, g_padLogPrev = nullptr;
	uint32_t g_padMask = 0, g_padPrinted = 0, g_padCalls = 0;

	RecompiledFunction lookupIfPresent(uint32_t word)
	{
		return hasRecompiledFunction(nullptr, word) ? lookupRecompiledFunction(nullptr, word) : nullptr;
	}
} // namespace

void qvTextEntryHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t entry = qvLow(ctx, GPR_A0);
	// Typed characters are taken only at the function's start and while the entry's state word is
	// 1. At most one is handled per call.
	if (ctx->pc == qvWord(23) && qvGuestRead32(rdram, entry + 540) == 1)
	{
		qvKeepTextEntryActive();
		uint16_t c = 0;
		if (qvTakeTypedChar(c))
		{
			if (c == 8)
			{
				// Backspace runs the game's delete function in place of this step. pc must name
				// the function about to run; A0 still holds the entry and RA the caller, so it
				// returns there directly.
				ctx->pc = qvWord(25);
				return g_delete(rdram, ctx, runtime);
			}
			// Enter and Escape only change the state word, to 2 or 4, and fall through, so the
			// game's own step sees the new state in the same call.
			if (c == 13)
				qvGuestWrite32(rdram, entry + 540, 2);
			else if (c == 27)
				qvGuestWrite32(rdram, entry + 540, 4);
			else
			{
				// Other characters go to the insert function, which gets the character in A1 and
				// the entry, unchanged, in A0.
				qvSetLow(ctx, GPR_A1, c);
				ctx->pc = qvWord(24);
				return g_insert(rdram, ctx, runtime);
			}
		}
	}
	g_textPrev(rdram, ctx, runtime);
}

void qvPadLogHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t ra = qvLow(ctx, GPR_RA);
	// Unsigned, so a negative id shifts nothing.
	const uint32_t id = qvLow(ctx, GPR_A1);
	g_padLogPrev(rdram, ctx, runtime);
	if (ctx->pc != ra)
		return;
	// Ids above 31 have no bit in the mask, and shifting by them would be undefined. A result
	// above 0.1 counts as pressed.
	if (id <= 31 && ctx->f[0] > 0.1f)
		g_padMask |= 1u << id;
	// Presses are gathered over 64 calls and printed only if the set differs from the last one
	// printed. Letting go of everything prints an empty list once.
	if (++g_padCalls < 64)
		return;
	if (g_padMask != g_padPrinted)
	{
		std::string line = "[qv-pad] pressed ids:";
		for (uint32_t i = 0; i < 32; ++i)
			if (g_padMask & (1u << i))
				line += " " + std::to_string(i);
		Log::WriteLines(LOGLEVEL_INFO, line);
		g_padPrinted = g_padMask;
	}
	g_padMask = 0;
	g_padCalls = 0;
}

void qvInstallGameplayHooks(QvRuntimeLink*)
{
	// Both functions are looked up before the hook goes in, because qvTextEntryHook calls them
	// without a null check. If either is absent the hook is not installed.
	g_insert = lookupIfPresent(qvWord(24));
	g_delete = lookupIfPresent(qvWord(25));
	const bool text = g_insert && g_delete && qvInstallHook(nullptr, qvWord(23), qvTextEntryHook, g_textPrev);
	Log::InfoPrintf("[qv] keyboard text entry: %s\n", text ? "installed" : "FAILED");
	if (envsw::present("QV_PAD_LOG"))
		qvInstallHook(nullptr, qvWord(26), qvPadLogHook, g_padLogPrev);
	// Leaves after text entry and the pad log are set up, so turning aim off does not affect them.
	if (envsw::isWord("QV_AIM", "off"))
	{
		Log::InfoPrintf("[qv] mouse aim patch: off (QV_AIM=off), mouse drives the right stick\n");
		return;
	}
	// The switches must be read before the hooks that use them can run.
	readAimSwitches();
	const bool aim = qvInstallHook(nullptr, qvWord(19), qvMouseAimHook, g_aimPrev) &&
					 qvInstallHook(nullptr, qvWord(20), qvAimControllerHook, g_aimCtlPrev) &&
					 qvInstallHook(nullptr, qvWord(21), qvKeyboardMouseBypassHook, g_bypassPrev) &&
					 qvInstallHook(nullptr, qvWord(22), qvScopeRestoreHook, g_scopePrev);
	Log::InfoPrintf("[qv] mouse aim patch: %s\n", aim ? "installed" : "FAILED (mouse drives the right stick)");
}
