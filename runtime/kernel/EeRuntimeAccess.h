#pragma once
// The few things the kernel asks of the runtime object, the function table,
// the cycle budget and the guest address space, gathered in one place.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct R5900Context;
class KW2Runtime;
class EeScheduler;

namespace eeRuntime
{
	using GuestFunction = void (*)(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

	EeScheduler* scheduler(KW2Runtime* runtime);
	uint32_t carveGuestStack(KW2Runtime* runtime, uint32_t size, uint32_t alignment);
	uint32_t guestMalloc(KW2Runtime* runtime, uint32_t size, uint32_t alignment);
	void guestFree(KW2Runtime* runtime, uint32_t address);

	bool hasFunction(KW2Runtime* runtime, uint32_t pc);
	// The table slot of a pc that hasFunction accepted.
	GuestFunction functionAt(KW2Runtime* runtime, uint32_t pc);
	bool pcInTable(uint32_t pc);
	// Puts a function in the table (null empties the slot), and empties every
	// slot filled that way.
	void installFunction(uint32_t pc, GuestFunction fn);
	void clearFunctions();
	void reportMissingTarget(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
		const char* name);

	// The runtime's own copy of the main thread's context and the published
	// registers that other threads' diagnostics read.
	void setRuntimeContext(KW2Runtime* runtime, const R5900Context& ctx);
	void publishRegisters(KW2Runtime* runtime, const R5900Context& ctx);
	bool stopRequested(KW2Runtime* runtime);
	void accountIopCycles(KW2Runtime* runtime, uint64_t cycles);

	// EE timers: advance and return the interrupt bits raised; cycles until
	// the next timer interrupt (all ones = none).
	uint32_t advanceEeTimers(KW2Runtime* runtime, uint64_t cycles);
	uint64_t cyclesUntilTimerInterrupt(KW2Runtime* runtime);
	void resetEeTimers(KW2Runtime* runtime);
	// The vblank slot after CSR and CSR's FIELD bit.
	void setVblankSlot(KW2Runtime* runtime, uint64_t count, bool updateField);
	uint8_t* scratchpad(KW2Runtime* runtime);

	// Registries of the runtime: exit handlers and SetSyscall overrides.
	std::vector<std::pair<uint32_t, uint32_t>> takeExitHandlers(KW2Runtime* runtime, int32_t threadId);
	void clearExitHandlers(KW2Runtime* runtime, int32_t threadId);
	void addExitHandler(KW2Runtime* runtime, int32_t threadId, uint32_t function, uint32_t argument);
	bool findSyscallOverride(KW2Runtime* runtime, int32_t number, uint32_t& handler);
	void setSyscallOverride(KW2Runtime* runtime, uint8_t* rdram, int32_t number, uint32_t handler);

	// Guest heap.
	uint32_t guestHeapBase(KW2Runtime* runtime);
	uint32_t guestHeapEnd(KW2Runtime* runtime);
	void setupGuestHeap(KW2Runtime* runtime, uint32_t start, uint32_t end);

	// GS privileged register by guest address, or null; TLB reset (answers
	// the number of entries).
	uint64_t* gsPrivRegister(KW2Runtime* runtime, uint32_t address);
	uint32_t clearTlb(KW2Runtime* runtime);
	void logRuntimeMessage(const std::string& text);

	// Cycle budget of translated code.
	int32_t& budgetCounter();
	int32_t budgetRefill();
	bool budgetExhausted(KW2Runtime* runtime);
	void clearUnwindFlag();
	bool unwindFlag();
	void setUnwindFlag();
	void countFollowedTailJump();
	// followed, completed, missing
	void readTailJumpCounters(uint64_t out[3]);
	void resetTailJumpCounters();
} // namespace eeRuntime
