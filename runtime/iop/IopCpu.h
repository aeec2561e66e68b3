#pragma once
// The R3000 of the IOP: register state and the one-instruction interpreter.

#include <cstdint>
#include <optional>

namespace kw2x::iop::detail
{
	class IopMemory;

	struct IopCpuState
	{
		uint32_t gpr[32] = {};
		uint32_t hi = 0;
		uint32_t lo = 0;
		uint32_t pc = 0;
		uint32_t cop0[32] = {};
		uint32_t pendingLoadRegister = 0;
		uint32_t pendingLoadValue = 0;
		bool loadPending = false;
		bool nextIsDelaySlot = false;
		uint32_t branchTarget = 0;
		bool halted = false;
		bool yield = false;
		bool exceptionTaken = false;
	};

	namespace r3000
	{
		enum Reg : uint32_t
		{
			zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7,
			t0 = 8, gp = 28, sp = 29, fp = 30, ra = 31,
		};
		enum Cop0 : uint32_t
		{
			BadVAddr = 8, SR = 12, Cause = 13, EPC = 14,
		};
		enum Exception : uint32_t
		{
			Interrupt = 0, AddressLoad = 4, AddressStore = 5, Syscall = 8, Breakpoint = 9,
			ReservedInstruction = 10, Overflow = 12,
		};
	} // namespace r3000

	// Executes the instruction at pc; true unless the state is halted afterwards.
	bool stepR3000(IopMemory& memory, IopCpuState& state);

	// Runs up to maxSteps plain instructions in RAM with exactly stepR3000's
	// results, through blocks decoded once (R3000CodeCache.h), and stops before
	// anything else: an access outside RAM or unaligned, an instruction that
	// raises an exception or touches COP0, a branch in a delay slot, a "jr ra"
	// that may be an import stub, or a store into decoded code (after it).
	// Returns how many instructions ran (0: step this one with stepR3000).
	uint32_t runR3000Fast(IopMemory& memory, IopCpuState& state, uint32_t maxSteps);

	void raiseException(IopCpuState& state, uint32_t code, uint32_t pc, bool inDelaySlot,
		std::optional<uint32_t> badAddress = std::nullopt);

	// ADD/ADDI: false (and exception 12 entered) on signed overflow.
	bool addWithOverflow(IopCpuState& state, uint32_t a, uint32_t b, uint32_t destination);

	// Lands a delayed load now (before a host import reads the registers).
	void landPendingLoad(IopCpuState& state);
} // namespace kw2x::iop::detail
