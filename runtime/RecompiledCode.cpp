/*
 * Supports translated guest code at run time: it accounts for the cycle budget, follows chains of
 * tail jumps after a call, and supplies arithmetic with clamped results. Budget counter and unwind
 * flag are plain globals shared with the translated code. Exhausting the budget asks the runtime
 * whether to yield, and a false result from the tail-jump walk tells the caller to return instead
 * of continuing after its call.
 */
#include "runtime/RecompiledCode.h"

#include "common/EnvironmentSwitches.h"

#include <cmath>
#include <limits>

int32_t eeCycleBudgetCounter = 256;
uint8_t guestUnwindFlag = 0;
TailJumpCounters tailJumpCounters = {0, 0, 0};

namespace
{
	int32_t readBudget()
	{
		// Stress mode overrides the configured budget: with a refill of 1, a single charge of 8
		// already takes the counter below zero. A budget of zero or less falls back to 256.
		const auto stress = envsw::value("KW2X_STRESS_YIELD");
		if (stress && envsw::unsignedInteger("KW2X_STRESS_YIELD", 0) != 0)
			return 1;
		const int64_t budget = envsw::integer("KW2X_EE_BUDGET", 0);
		if (budget > 0)
			return budget > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(budget);
		return 256;
	}
} // namespace

int32_t eeCycleBudget()
{
	static const int32_t refill = readBudget();
	return refill;
}

bool eeBudgetExhausted(KW2Runtime* runtime)
{
	const int32_t refill = eeCycleBudget();
	// With a refill of 256 and the counter at -8, 264 cycles were used. The subtraction is 64-bit
	// because a large refill minus a negative counter can overflow 32 bits.
	int64_t consumed = static_cast<int64_t>(refill) - eeCycleBudgetCounter;
	if (consumed < 1)
		consumed = 1;
	eeCycleBudgetCounter = refill;
	return KW2Runtime::yieldCheck(runtime, static_cast<uint32_t>(consumed > 0xffffffff ? 0xffffffff : consumed));
}

// The general walk: any number of tail jumps, every stop condition.
bool followTailJumpsFrom(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t previous, uint32_t expectedReturn,
	bool followed)
{
	for (;;)
	{
		if (runtime && runtime->stopRequested())
			return false;
		const uint32_t pc = ctx->pc;
		if (pc == 0 || guestUnwindFlag)
			return false;
		if (pc & 1)
		{
			const uint32_t target = pc & ~1u;
			ctx->pc = target;
			if (target == expectedReturn)
				break;
			// Each jump is charged, so functions that tail-jump to each other forever still reach
			// a yield. pc already holds the unmarked target, the place to resume.
			if ((eeCycleBudgetCounter -= 8) < 0 && eeBudgetExhausted(runtime))
				return false;
			const uint32_t index = (target - kFunctionTableBounds.base) >> 2;
			// The subtraction wraps for targets below the table, hence the separate base test; bit
			// 1 rejects addresses that are not word-aligned. base + 0x10 is slot 4.
			if (target >= kFunctionTableBounds.base && index < kFunctionTableBounds.slots && !(target & 2))
			{
				if (RecompiledFunction f = recompiledFunctionTable[index])
				{
					tailJumpCounters.followed++;
					followed = true;
					previous = target;
					f(rdram, ctx, runtime);
					continue;
				}
			}
			tailJumpCounters.missing++;
			guestUnwindFlag = 1;
			return false;
		}
		// A function that left pc at its own entry counts as having returned, so pc is moved on
		// for it.
		if (pc == previous)
		{
			ctx->pc = expectedReturn;
			break;
		}
		if (pc == expectedReturn)
			break;
		guestUnwindFlag = 1;
		return false;
	}
	if (followed)
		tailJumpCounters.completed++;
	return true;
}

bool followTailJumps(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t calleeEntry, uint32_t expectedReturn)
{
	return followTailJumpsInline(rdram, ctx, runtime, calleeEntry, expectedReturn);
}

bool dispatchCallHelper(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t target, uint32_t callAddress,
	uint32_t returnAddress, bool registerCall)
{
	return KW2Runtime::dispatchGuestBranch(runtime, rdram, ctx, target, callAddress, returnAddress,
		registerCall ? GuestBranchKind::IndirectCall : GuestBranchKind::DirectCall, registerCall ? "JALR" : "JAL");
}

int32_t floatToWordSaturating(float f)
{
	const uint32_t u = floatBitsOf(f);
	// An exponent field up to 157 means a magnitude below 2^31, where the cast is defined. -2^31
	// itself has 158 and still gets its exact value from the saturating branch.
	if (((u >> 23) & 0xff) <= 157)
		return static_cast<int32_t>(f);
	return (u & 0x80000000u) ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
}

float divideClamped(float a, float b)
{
	// Clamping the inputs first turns infinity / infinity into 1 instead of NaN.
	a = clampToFiniteFloat(a);
	b = clampToFiniteFloat(b);
	if ((floatBitsOf(b) & 0x7fffffffu) == 0)
		return floatFromBits(((floatBitsOf(a) ^ floatBitsOf(b)) & 0x80000000u) | 0x7f7fffffu);
	return clampToFiniteFloat(a / b);
}

float reciprocalSqrtClamped(float a, float b)
{
	a = clampToFiniteFloat(a);
	b = clampToFiniteFloat(b);
	if ((floatBitsOf(b) & 0x7fffffffu) == 0)
		return floatFromBits(((floatBitsOf(a) ^ floatBitsOf(b)) & 0x80000000u) | 0x7f7fffffu);
	return clampToFiniteFloat(a / std::sqrt(std::fabs(b)));
}

GuestReg128 clampVectorToFinite(const GuestReg128& v)
{
	constexpr float kMax = 3.4028235e38f;
	GuestReg128 r;
	for (int i = 0; i < 4; i++)
	{
		const float f = v.f[i];
		// NaN is tested first because it fails both comparisons and would otherwise pass through.
		r.f[i] = std::isnan(f) ? kMax : (f > kMax ? kMax : (f < -kMax ? -kMax : f));
	}
	return r;
}

GuestReg128 funnelShift128(const GuestReg128& hi, const GuestReg128& lo, uint32_t n)
{
	GuestReg128 r{};
	if (n >= 256)
		return r;
	// Byte move plus a bit shift across the 256-bit value hi:lo.
	uint8_t all[32];
	std::memcpy(all, lo.u8, 16);
	std::memcpy(all + 16, hi.u8, 16);
	// For n = 12, result byte 0 joins the high nibble of byte 1 with the low nibble of byte 2.
	// Bytes past 31 read as zero, and n = 128 returns hi.
	const uint32_t byteShift = n / 8;
	const uint32_t bitShift = n % 8;
	for (uint32_t i = 0; i < 16; i++)
	{
		const uint32_t s = i + byteShift;
		const uint32_t low = s < 32 ? all[s] : 0;
		const uint32_t high = s + 1 < 32 ? all[s + 1] : 0;
		r.u8[i] = static_cast<uint8_t>(((low | (high << 8)) >> bitShift) & 0xff);
	}
	return r;
}
