/*
 * Wraps six guest functions so that calls leave enter and exit events in the timeline. The
 * installer does nothing unless QV_TIMELINE is set and not empty; otherwise it pairs each address
 * with its own wrapper and slot, and the wrapper passes every call on through the slot's saved
 * function, timeline enabled or not.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvDiagGuest.h"
#include "common/Log.h"

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/QvTimeline.h"

#include "common/EnvironmentSwitches.h"

#include <cstdio>

namespace
{
	qvdiag::HookSlot g_slots[6];

	uint32_t hookValue(const uint8_t* rdram, uint32_t address, uint32_t ra)
	{
		using namespace qvdiag;
		if (address == word(27) || address == word(30))
			return read32(rdram, word(3));
		if (address == word(29))
		{
			// The byte read at word(5) is the one x does not select: x = 1 sets bit 16 and reads
			// offset 0, x = 0 reads offset 1.
			const uint32_t x = read32(rdram, word(2));
			return ((x & 1) << 16) | (static_cast<uint32_t>(read8(rdram, word(5) + (1 - (x & 1)))) << 8) |
			       read8(rdram, word(6));
		}
		return ra;
	}

	uint32_t cycleLow(KW2Runtime* runtime)
	{
		EeScheduler* s = runtime ? runtime->scheduler() : nullptr;
		return s ? static_cast<uint32_t>(s->cycleCounter()) : 0;
	}

	template <int Slot>
	void timelineHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const qvdiag::HookSlot& slot = g_slots[Slot];
		// Taken before the call, since the callee may overwrite the register and the exit check
		// needs the caller's value.
		const uint32_t ra = ctx->r[GPR_RA].u32[0];
		if (!qvTimelineEnabled())
		{
			slot.saved(rdram, ctx, runtime);
			return;
		}
		qvTimelineRecord(static_cast<uint16_t>(QvTimelineEventKind::G_ENTER), slot.address,
			hookValue(rdram, slot.address, ra), cycleLow(runtime));
		slot.saved(rdram, ctx, runtime);
		// A call that leaves with another pc has not returned to its caller, so it records an
		// enter without an exit.
		if (ctx->pc == ra)
			qvTimelineRecord(static_cast<uint16_t>(QvTimelineEventKind::G_EXIT), slot.address,
				hookValue(rdram, slot.address, ra), cycleLow(runtime));
	}

	constexpr RecompiledFunction kWrappers[6] = {timelineHook<0>, timelineHook<1>, timelineHook<2>, timelineHook<3>,
		timelineHook<4>, timelineHook<5>};
	constexpr int kWords[6] = {27, 31, 32, 28, 29, 30};
} // namespace

void qvInstallTimelineHooks(KW2Runtime* runtime)
{
	const auto path = envsw::value("QV_TIMELINE");
	if (!path || path->empty())
		return;
	for (int i = 0; i < 6; ++i)
	{
		const uint32_t address = qvdiag::word(kWords[i]);
		if (!qvdiag::installHook(runtime, g_slots[i], address, kWrappers[i]))
			Log::ErrorPrintf("[qv] timeline hook failed @0x%x\n", address);
	}
}
