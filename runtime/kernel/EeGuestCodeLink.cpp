// The kernel's view of the function table and the cycle budget of
// translated code.
// TODO(kernel): forwards to the table and budget of the execution core once
// they are in; until then a sparse table that tests fill.

#include "runtime/kernel/EeRuntimeAccess.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeScheduler.h"

#include <cstdio>
#include <unordered_map>

namespace
{
	constexpr uint32_t TableBase = 0x140000;
	constexpr uint32_t TableEnd = 0x514000;

	std::unordered_map<uint32_t, eeRuntime::GuestFunction>& table()
	{
		static std::unordered_map<uint32_t, eeRuntime::GuestFunction> t;
		return t;
	}

	int32_t g_budget = 256;
	bool g_unwind = false;
	uint64_t g_tailCounters[3] = {};
} // namespace

namespace eeRuntime
{
	void installFunction(uint32_t pc, GuestFunction fn)
	{
		if (fn)
			table()[pc] = fn;
		else
			table().erase(pc);
	}

	void clearFunctions() { table().clear(); }

	bool pcInTable(uint32_t pc) { return pc % 4 == 0 && pc >= TableBase && pc < TableEnd; }

	bool hasFunction(KW2Runtime*, uint32_t pc) { return pcInTable(pc) && table().count(pc) != 0; }

	GuestFunction functionAt(KW2Runtime*, uint32_t pc)
	{
		auto it = table().find(pc);
		return it == table().end() ? nullptr : it->second;
	}

	void reportMissingTarget(KW2Runtime*, uint8_t*, R5900Context* ctx, uint32_t target, const char* name)
	{
		std::fprintf(stderr, "[guest-branch:missing-target] kind=IndirectJump op=%s source=0x0 target=0x%x pc=0x%x\n",
			name, target, ctx->pc);
		ctx->pc = target;
	}

	int32_t& budgetCounter() { return g_budget; }

	int32_t budgetRefill()
	{
		static const int32_t refill = [] {
			if (envsw::unsignedInteger("KW2X_STRESS_YIELD", 0) != 0)
				return int32_t{1};
			const int64_t v = envsw::integer("KW2X_EE_BUDGET", 0);
			return v > 0 && v <= INT32_MAX ? static_cast<int32_t>(v) : int32_t{256};
		}();
		return refill;
	}

	bool budgetExhausted(KW2Runtime* runtime)
	{
		const int32_t refill = budgetRefill();
		const int64_t consumed = std::max<int64_t>(1, static_cast<int64_t>(refill) - g_budget);
		g_budget = refill;
		EeScheduler* s = scheduler(runtime);
		if (s && s->shouldYield(static_cast<uint64_t>(consumed)))
		{
			g_unwind = true;
			return true;
		}
		return false;
	}

	void clearUnwindFlag() { g_unwind = false; }
	bool unwindFlag() { return g_unwind; }
	void setUnwindFlag() { g_unwind = true; }
	void countFollowedTailJump() { ++g_tailCounters[0]; }
	uint64_t* tailJumpCounters() { return g_tailCounters; }
} // namespace eeRuntime
