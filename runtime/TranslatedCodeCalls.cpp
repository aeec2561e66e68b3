// Slow paths of translated code's loads and stores, guest exceptions, the
// system-call entry and the yield check behind the cycle budget.
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/MemStats.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/RecompiledCode.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace
{
	const bool g_sprFast = envsw::onUnlessZero("KW2X_SPR_FAST");
	const bool g_dmacDrainFast = envsw::onUnlessZero("KW2X_DMAC_DRAIN_FAST");

	// Cause codes for an address error on a load or instruction fetch, and on a store.
	constexpr uint32_t kAdEL = 4;
	constexpr uint32_t kAdES = 5;

	constexpr uint32_t kAccessFailureReports = 16;
	std::atomic<uint32_t> g_accessFailures{0};

	// An access fails either on its own address, which the guest sees as an
	// address error, or somewhere behind it (a device raised an error while
	// taking the value), which is not the guest's addressing fault: that one
	// is reported as it happened and the guest goes on.
	void handleAccessFailure(KW2Runtime* rt, R5900Context* ctx, const std::exception& e, uint32_t a,
		uint32_t width, bool write)
	{
		const auto* fault = dynamic_cast<const GuestAddressFault*>(&e);
		// The unsigned difference covers both ends of the range: for 4 bytes at 0x1000, faults at
		// 0x1000 to 0x1003 belong to the access, while one at 0x0FFF wraps to a huge value and
		// does not.
		if (fault && fault->address - a < width)
		{
			KW2Runtime::raiseCpuException(rt, ctx, write ? kAdES : kAdEL);
			return;
		}
		// The atomic counter gives each failure its own number, so at most the first 16 are
		// reported and the sixteenth carries the closing note.
		const uint32_t n = g_accessFailures.fetch_add(1, std::memory_order_relaxed);
		if (n >= kAccessFailureReports)
			return;
		char text[160];
		std::snprintf(text, sizeof text, "EE %s of %u bytes at 0x%x (pc 0x%x) failed: ", write ? "store" : "load",
			width, a, ctx->pc);
		std::string message = std::string(text) + e.what();
		if (n + 1 == kAccessFailureReports)
			message += " (further failures are not reported)";
		Log::WarningPrintf("%s\n", message.c_str());
		qvLogRuntimeMessage(message);
	}

	// Returns null when the access has to take the general path. An aligned access of up to 16
	// bytes that starts inside the 16 KB window also ends inside it, so no end check is needed.
	uint8_t* fastScratchpad(uint32_t a, uint32_t n)
	{
		if (!g_sprFast || a < 0x70000000u || a >= 0x70004000u || (a % n) != 0 || !kw2ScratchpadBase)
			return nullptr;
		return kw2ScratchpadBase + (a & 0x3fff);
	}

	// Tries the direct scratchpad path, then the general access in op. A failed load yields a zero
	// value, and a guest address error has by then already redirected ctx->pc to the handler.
	template <typename T, typename Op>
	T slowLoad(KW2Runtime* rt, R5900Context* ctx, uint32_t a, Op op)
	{
		if (memStatsEnabled())
			recordGuestMemAccess(a, false, sizeof(T));
		if (uint8_t* p = fastScratchpad(a, sizeof(T)))
		{
			T v;
			std::memcpy(&v, p, sizeof(T));
			return v;
		}
		try
		{
			return op();
		}
		catch (const std::exception& e)
		{
			handleAccessFailure(rt, ctx, e, a, sizeof(T), false);
			return T{};
		}
	}

	template <typename T, typename Op>
	void slowStore(KW2Runtime* rt, R5900Context* ctx, uint32_t a, T v, Op op)
	{
		// Counted before the path is chosen, so scratchpad hits and failing stores are included.
		if (memStatsEnabled())
			recordGuestMemAccess(a, true, sizeof(T));
		if (uint8_t* p = fastScratchpad(a, sizeof(T)))
		{
			std::memcpy(p, &v, sizeof(T));
			return;
		}
		try
		{
			op();
		}
		catch (const std::exception& e)
		{
			handleAccessFailure(rt, ctx, e, a, sizeof(T), true);
		}
	}
} // namespace

uint8_t KW2Runtime::guestRead8(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a)
{
	return slowLoad<uint8_t>(rt, ctx, a, [&] { return rt->memory.read8(a); });
}

uint16_t KW2Runtime::guestRead16(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a)
{
	return slowLoad<uint16_t>(rt, ctx, a, [&] { return rt->memory.read16(a); });
}

uint32_t KW2Runtime::guestRead32(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a)
{
	return slowLoad<uint32_t>(rt, ctx, a, [&] { return rt->memory.read32(a); });
}

uint64_t KW2Runtime::guestRead64(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a)
{
	return slowLoad<uint64_t>(rt, ctx, a, [&] { return rt->memory.read64(a); });
}

GuestReg128 KW2Runtime::guestRead128(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a)
{
	return slowLoad<GuestReg128>(rt, ctx, a, [&] {
		// Filled through a byte pointer; if the read throws, this local is dropped and slowLoad
		// returns zeros.
		GuestReg128 v;
		rt->memory.read128(v.u8, a);
		return v;
	});
}

void KW2Runtime::guestWrite8(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a, uint8_t v)
{
	slowStore(rt, ctx, a, v, [&] { rt->memory.write8(a, v); });
}

void KW2Runtime::guestWrite16(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a, uint16_t v)
{
	slowStore(rt, ctx, a, v, [&] { rt->memory.write16(a, v); });
}

// Unlike the other widths, a 32-bit store also delivers pending DMAC interrupts before it returns,
// so it does not go through slowStore. The try block covers that delivery too: an exception from
// it is treated like a failure of the store itself.
void KW2Runtime::guestWrite32(KW2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a, uint32_t v)
{
	if (memStatsEnabled())
		recordGuestMemAccess(a, true, 4);
	try
	{
		if (uint8_t* p = fastScratchpad(a, 4))
		{
			std::memcpy(p, &v, 4);
			// With the switch on, delivery is entered only when something is pending; with it off,
			// each scratchpad store goes through it.
			if (!g_dmacDrainFast || rt->memory.hasPendingDmacInterrupts())
				rt->deliverPendingDmacInterrupts(rdram);
			return;
		}
		rt->memory.write32(a, v);
		// The store may have started a transfer that completes at once, so its interrupt is raised
		// before the guest's next instruction.
		for (uint32_t channel : rt->memory.takePendingDmacInterrupts())
			raiseDmacInterrupt(*rt, rdram, channel);
	}
	catch (const std::exception& e)
	{
		handleAccessFailure(rt, ctx, e, a, 4, true);
	}
}

void KW2Runtime::guestWrite64(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a, uint64_t v)
{
	slowStore(rt, ctx, a, v, [&] { rt->memory.write64(a, v); });
}

void KW2Runtime::guestWrite128(KW2Runtime* rt, uint8_t*, R5900Context* ctx, uint32_t a, const GuestReg128& v)
{
	slowStore(rt, ctx, a, v, [&] { rt->memory.write128(a, v.u8); });
}

// Puts the CPU into the exception state and points pc at the vector; the caller's code must then
// leave its normal flow for the handler to run. A load address error, code 4, puts 0x10 into the
// cause field.
void KW2Runtime::raiseCpuException(KW2Runtime*, R5900Context* ctx, uint32_t code)
{
	uint32_t& cause = ctx->cop0[COP0_Cause];
	// Clears the old code (bits 2 to 6) and the delay-slot bit, leaving pending interrupt bits as
	// they are.
	cause &= ~(0x7Cu | 0x80000000u);
	cause |= (code & 0x1f) << 2;
	if (ctx->inDelaySlot)
		cause |= 0x80000000u;
	// In a delay slot the branch itself is the return point, since resuming at the slot would lose
	// the jump.
	ctx->cop0[COP0_EPC] = ctx->inDelaySlot ? ctx->branchPc : ctx->pc;
	uint32_t& status = ctx->cop0[COP0_Status];
	// Sets EXL, the exception level bit.
	status |= 0x2u;
	// Bit 22 (BEV) selects the boot ROM vectors in place of those in RAM.
	if (status & (1u << 22))
		ctx->pc = 0xbfc00200u;
	else
		ctx->pc = code == 2 ? 0x80000000u : 0x80000080u;
	// Cleared last, because the cause bit and EPC above depend on it.
	ctx->inDelaySlot = 0;
}

void KW2Runtime::raiseBreakException(KW2Runtime* rt, uint8_t*, R5900Context* ctx)
{
	raiseCpuException(rt, ctx, 9);
}

void KW2Runtime::syscall(KW2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t code)
{
	if (ctx->inDelaySlot)
		throw std::runtime_error("Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic "
								 "block model and is structurally unsupported by the emulator.");
	// A nonzero code from the instruction wins; otherwise the number comes from register v1.
	const uint32_t number = code != 0 ? code : ctx->r[GPR_V1].u32[0];
	if (!kw2_syscalls::dispatchSyscall(number, rdram, ctx, rt))
		kw2_syscalls::reportUnimplementedSyscall(rdram, ctx, rt, code);
}

bool KW2Runtime::yieldCheck(KW2Runtime* rt, uint32_t cycles)
{
	const bool yield = rt && rt->schedulerWantsYield(cycles);
	// Raised only when a yield is due and never cleared here, so an unwind already requested stays
	// in force.
	if (yield)
		guestUnwindFlag = 1;
	return yield;
}

void clearLoadLinkState(KW2Runtime*, R5900Context* ctx)
{
	ctx->loadLink = 0;
}
