// The kernel's view of the function table and the cycle budget of
// translated code.

#include "runtime/kernel/EeRuntimeAccess.h"

#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/RecompiledCode.h"

#include <unordered_set>

namespace
{
	// Remembers which pcs installFunction has filled, so that clearFunctions empties those slots
	// and leaves the other entries of the table alone.
	std::unordered_set<uint32_t>& installed()
	{
		static std::unordered_set<uint32_t> pcs;
		return pcs;
	}
} // namespace

namespace eeRuntime
{
	void installFunction(uint32_t pc, GuestFunction fn)
	{
		// The pc is recorded only when the table accepts the change. A null fn that is accepted
		// records its pc too; clearFunctions then just writes null there a second time.
		if (replaceRecompiledFunction(nullptr, pc, fn))
			installed().insert(pc);
	}

	void clearFunctions()
	{
		for (uint32_t pc : installed())
			replaceRecompiledFunction(nullptr, pc, nullptr);
		// The set is emptied after the loop because the loop walks this same set.
		installed().clear();
	}

	bool pcInTable(uint32_t pc) { return isValidTablePc(pc); }

	bool hasFunction(KW2Runtime* runtime, uint32_t pc) { return hasRecompiledFunction(runtime, pc); }

	GuestFunction functionAt(KW2Runtime* runtime, uint32_t pc) { return lookupRecompiledFunction(runtime, pc); }

	void reportMissingTarget(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target, const char* name)
	{
		KW2Runtime::reportMissingTarget(runtime, rdram, ctx, target, 0, GuestBranchKind::IndirectJump, name);
	}

	// Hands out the counter itself, not a copy: the scheduler subtracts from it and refills it in
	// place, so its charges and those of translated code share one budget.
	int32_t& budgetCounter() { return eeCycleBudgetCounter; }
	int32_t budgetRefill() { return eeCycleBudget(); }
	bool budgetExhausted(KW2Runtime* runtime) { return eeBudgetExhausted(runtime); }
	void clearUnwindFlag() { guestUnwindFlag = 0; }
	bool unwindFlag() { return guestUnwindFlag != 0; }
	void setUnwindFlag() { guestUnwindFlag = 1; }
	void countFollowedTailJump() { ++tailJumpCounters.followed; }

	void readTailJumpCounters(uint64_t out[3])
	{
		out[0] = tailJumpCounters.followed;
		out[1] = tailJumpCounters.completed;
		out[2] = tailJumpCounters.missing;
	}

	void resetTailJumpCounters() { tailJumpCounters = TailJumpCounters{}; }
} // namespace eeRuntime
