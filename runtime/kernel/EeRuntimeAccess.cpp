/*
 * Forwards the kernel's requests to the runtime object, so that the scheduler does not need that
 * class's definition, and holds the process-wide table of optional service callbacks. Most
 * functions pass their arguments straight on and need a valid runtime; those that test for null
 * answer with null, false or zero instead. The register and vblank functions do more: they write
 * through atomics, because other threads may read the same values while the game thread runs.
 */
#include "runtime/kernel/EeRuntimeAccess.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/kernel/EeKernelServices.h"
#include "runtime/kernel/EeScheduler.h"

#include <atomic>
#include <unordered_map>

EeKernelServices& eeKernelServices()
{
	// One table for the whole process, with its entries null until an owner fills them through the
	// returned reference.
	static EeKernelServices services;
	return services;
}

namespace eeRuntime
{
	EeScheduler* scheduler(KW2Runtime* runtime) { return runtime ? runtime->scheduler() : nullptr; }

	uint32_t carveGuestStack(KW2Runtime* runtime, uint32_t size, uint32_t alignment)
	{
		return runtime->carveGuestStack(size, alignment);
	}

	uint32_t guestMalloc(KW2Runtime* runtime, uint32_t size, uint32_t alignment)
	{
		return runtime->guestMalloc(size, alignment);
	}

	void guestFree(KW2Runtime* runtime, uint32_t address) { runtime->guestFree(address); }

	void setRuntimeContext(KW2Runtime* runtime, const R5900Context& ctx) { runtime->initialContext = ctx; }

	void publishRegisters(KW2Runtime* runtime, const R5900Context& ctx)
	{
		// Each store is atomic by itself but the four are not published as a group, so a reader
		// can see the pc of one call beside the sp of another. That is enough for diagnostics, not
		// for resuming a context.
		runtime->publishedPc.store(ctx.pc, std::memory_order_relaxed);
		runtime->publishedRa.store(ctx.r[GPR_RA].u32[0], std::memory_order_relaxed);
		runtime->publishedSp.store(ctx.r[GPR_SP].u32[0], std::memory_order_relaxed);
		runtime->publishedGp.store(ctx.r[GPR_GP].u32[0], std::memory_order_relaxed);
	}

	bool stopRequested(KW2Runtime* runtime) { return runtime && runtime->stopRequested(); }

	void accountIopCycles(KW2Runtime* runtime, uint64_t cycles) { runtime->accountIopCycles(cycles); }

	uint32_t advanceEeTimers(KW2Runtime* runtime, uint64_t cycles) { return runtime->memory.verifyEeTimers(cycles); }

	uint64_t cyclesUntilTimerInterrupt(KW2Runtime* runtime) { return cyclesUntilTimerEvent(runtime->memory.eeTimers()); }

	void resetEeTimers(KW2Runtime* runtime) { runtime->memory.resetEeTimers(); }

	void setVblankSlot(KW2Runtime* runtime, uint64_t count, bool updateField)
	{
		uint64_t* csr = runtime->memory.findGsPrivRegister(kw2mem::GS_CSR);
		if (!csr)
			return;
		// The slot after CSR holds the vblank count.
		std::atomic_ref<uint64_t>(csr[1]).store(count, std::memory_order_relaxed);
		// The scheduler's start passes false here: the count is reset to 0 while the FIELD bit
		// keeps its value.
		if (!updateField)
			return;
		// FIELD follows the parity of the count: 5 sets 0x2000, 6 clears it. An atomic or/and
		// changes that one bit alone, so a concurrent atomic change to another CSR bit is not
		// lost, as it could be with a separate load and store.
		std::atomic_ref<uint64_t> ref(*csr);
		if (count & 1)
			ref.fetch_or(0x2000, std::memory_order_acq_rel);
		else
			ref.fetch_and(~uint64_t{0x2000}, std::memory_order_acq_rel);
	}

	uint8_t* scratchpad(KW2Runtime* runtime) { return runtime ? runtime->memory.scratchpad() : nullptr; }

	std::vector<std::pair<uint32_t, uint32_t>> takeExitHandlers(KW2Runtime* runtime, int32_t threadId)
	{
		return runtime->takeExitHandlers(threadId);
	}

	void clearExitHandlers(KW2Runtime* runtime, int32_t threadId) { runtime->clearExitHandlers(threadId); }

	void addExitHandler(KW2Runtime* runtime, int32_t threadId, uint32_t function, uint32_t argument)
	{
		runtime->addExitHandler(threadId, function, argument);
	}

	bool findSyscallOverride(KW2Runtime* runtime, int32_t number, uint32_t& handler)
	{
		return runtime->findSyscallOverride(number, handler);
	}

	void setSyscallOverride(KW2Runtime* runtime, uint8_t* rdram, int32_t number, uint32_t handler)
	{
		runtime->setSyscallOverride(rdram, number, handler);
	}

	uint32_t guestHeapBase(KW2Runtime* runtime) { return runtime->guestHeapBase(); }
	uint32_t guestHeapEnd(KW2Runtime* runtime) { return runtime->guestHeapEnd(); }
	void setupGuestHeap(KW2Runtime* runtime, uint32_t start, uint32_t end) { runtime->setupGuestHeap(start, end); }

	uint64_t* gsPrivRegister(KW2Runtime* runtime, uint32_t address)
	{
		return runtime ? runtime->memory.findGsPrivRegister(address) : nullptr;
	}

	uint32_t clearTlb(KW2Runtime* runtime)
	{
		if (!runtime)
			return 0;
		// Overwrites each entry with zeros and a false flag; the count answered is the table size,
		// not the number of entries that were in use.
		for (uint32_t i = 0; i < kw2mem::kTlbEntries; ++i)
			runtime->memory.setTlbEntry(i, 0, 0, 0, false);
		return kw2mem::kTlbEntries;
	}

	void logRuntimeMessage(const std::string& text) { qvLogRuntimeMessage(text); }
} // namespace eeRuntime
