#pragma once
// The contract between translated guest functions and the runtime: the one
// function signature, the cycle budget, the unwind flag, tail-jump following,
// the indirect-call entry, guest loads and stores with their inline fast
// path, and the floating-point helpers. Generated code includes this header.

#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/RecompiledFunction.h"

#include <cstdint>
#include <cstring>

// Cycle budget: translated code subtracts 8 per call and 32 per loop back
// edge and calls eeBudgetExhausted when the counter goes negative.
extern int32_t eeCycleBudgetCounter;
int32_t eeCycleBudget();
bool eeBudgetExhausted(KW2Runtime* runtime);

// Set when every active translated function must return to the scheduler.
extern uint8_t guestUnwindFlag;

struct TailJumpCounters
{
	uint64_t followed;
	uint64_t completed;
	uint64_t missing;
};
extern TailJumpCounters tailJumpCounters;

// After a call through a slot whose callee left pc elsewhere than the return
// address: follows pending tail jumps. True = continue after the call.
bool followTailJumps(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t calleeEntry, uint32_t expectedReturn);
// The general walk, from the function entered last (previous); followed tells
// whether a tail jump was taken already.
bool followTailJumpsFrom(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t previous, uint32_t expectedReturn,
	bool followed);

// followTailJumps with its common case at the call site, where the entry and
// return address are constants: one tail jump to a filled slot whose function
// returns. Everything else goes to the general walk from where this stopped.
__attribute__((always_inline)) inline bool followTailJumpsInline(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime,
	uint32_t calleeEntry, uint32_t expectedReturn)
{
	const uint32_t pc = ctx->pc;
	// Slot of pc - 1 when pc is a word address plus one, the pending mark;
	// the rotation puts any other low bits and the wrap below the table
	// past the slot count.
	const uint32_t d = pc - (kFunctionTableBounds.base + 1);
	const uint32_t index = (d >> 2) | (d << 30);
	const uint32_t target = pc - 1;
	// A return address of 0 or an odd one is the general walk's to judge.
	if (index < kFunctionTableBounds.slots && !guestUnwindFlag && target != expectedReturn && eeCycleBudgetCounter >= 8 &&
		expectedReturn != 0 && !(expectedReturn & 1) && !(runtime && runtime->stopRequested())) [[likely]]
	{
		if (const RecompiledFunction f = recompiledFunctionTable[index]) [[likely]]
		{
			ctx->pc = target;
			eeCycleBudgetCounter -= 8;
			tailJumpCounters.followed++;
			f(rdram, ctx, runtime);
			if (ctx->pc != expectedReturn || guestUnwindFlag || (runtime && runtime->stopRequested())) [[unlikely]]
				return followTailJumpsFrom(rdram, ctx, runtime, target, expectedReturn, true);
			tailJumpCounters.completed++;
			return true;
		}
	}
	return followTailJumpsFrom(rdram, ctx, runtime, calleeEntry, expectedReturn, false);
}
// Calls whose slot is empty and register calls. True = continue after the call.
bool dispatchCallHelper(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t target, uint32_t callAddress,
	uint32_t returnAddress, bool registerCall);

// Guest loads and stores. RDRAM below the 32 MB end is accessed directly;
// mirrors are reduced, the 32 MB end wraps byte by byte, and special regions
// go to the runtime's slow paths.
namespace kw2code
{
	// The device windows, and the segment from 0x40000000 to 0x7FFFFFFF:
	// the scratchpad lives there and nothing else does, so its other
	// addresses must not fall into RDRAM (the slow path reads 0 and drops
	// stores there, as the host readers find nothing).
	inline bool isSlowRegion(uint32_t p)
	{
		return (p >= 0x1fc00000u && p < 0x20000000u) || (p >= 0x40000000u && p < 0x80000000u)
			|| (p >= 0x10000000u && p < 0x10010000u) || (p >= 0x12000000u && p < 0x12002000u)
			|| (p >= 0x11000000u && p < 0x11010000u); // all four VU memories
	}

	// 0 = direct RDRAM offset in r, 1 = wrap byte by byte, 2 = slow path.
	template <uint32_t N>
	inline int classify(uint32_t a, uint32_t& r)
	{
		if (a >= 0xC0000000u)
			return 2;
		const uint32_t p = a >= 0x80000000u ? (a & 0x1fffffffu) : a;
		if (isSlowRegion(p))
			return 2;
		r = a & 0x1ffffffu;
		return r <= 0x2000000u - N ? 0 : 1;
	}

	template <typename T>
	inline T loadWrapped(const uint8_t* rdram, uint32_t r)
	{
		uint8_t bytes[sizeof(T)];
		for (uint32_t i = 0; i < sizeof(T); i++)
			bytes[i] = rdram[(r + i) & 0x1ffffffu];
		T v;
		std::memcpy(&v, bytes, sizeof(T));
		return v;
	}

	template <typename T>
	inline void storeWrapped(uint8_t* rdram, uint32_t r, T v)
	{
		uint8_t bytes[sizeof(T)];
		std::memcpy(bytes, &v, sizeof(T));
		for (uint32_t i = 0; i < sizeof(T); i++)
			rdram[(r + i) & 0x1ffffffu] = bytes[i];
	}

	template <typename T>
	inline T load(uint8_t* rdram, uint32_t a)
	{
		T v;
		std::memcpy(&v, rdram + a, sizeof(T));
		return v;
	}

	template <typename T>
	inline void store(uint8_t* rdram, uint32_t a, T v)
	{
		std::memcpy(rdram + a, &v, sizeof(T));
	}
} // namespace kw2code

#define KW2_GUEST_LOAD(NAME, T, N, SLOW)                                                                   \
	inline T NAME(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t a)                      \
	{                                                                                                      \
		if (a <= 0x2000000u - N)                                                                           \
			return kw2code::load<T>(rdram, a);                                                             \
		uint32_t r;                                                                                        \
		switch (kw2code::classify<N>(a, r))                                                                \
		{                                                                                                  \
			case 0: return kw2code::load<T>(rdram, r);                                                     \
			case 1: return kw2code::loadWrapped<T>(rdram, r);                                              \
			default: return KW2Runtime::SLOW(runtime, rdram, ctx, a);                                      \
		}                                                                                                  \
	}
#define KW2_GUEST_STORE(NAME, T, N, SLOW)                                                                  \
	inline void NAME(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t a, T v)             \
	{                                                                                                      \
		if (a <= 0x2000000u - N)                                                                           \
			return kw2code::store<T>(rdram, a, v);                                                         \
		uint32_t r;                                                                                        \
		switch (kw2code::classify<N>(a, r))                                                                \
		{                                                                                                  \
			case 0: return kw2code::store<T>(rdram, r, v);                                                 \
			case 1: return kw2code::storeWrapped<T>(rdram, r, v);                                          \
			default: return KW2Runtime::SLOW(runtime, rdram, ctx, a, v);                                   \
		}                                                                                                  \
	}

KW2_GUEST_LOAD(loadGuestU8, uint8_t, 1, guestRead8)
KW2_GUEST_LOAD(loadGuestU16, uint16_t, 2, guestRead16)
KW2_GUEST_LOAD(loadGuestU32, uint32_t, 4, guestRead32)
KW2_GUEST_LOAD(loadGuestU64, uint64_t, 8, guestRead64)
KW2_GUEST_STORE(storeGuestU8, uint8_t, 1, guestWrite8)
KW2_GUEST_STORE(storeGuestU16, uint16_t, 2, guestWrite16)
KW2_GUEST_STORE(storeGuestU32, uint32_t, 4, guestWrite32)
KW2_GUEST_STORE(storeGuestU64, uint64_t, 8, guestWrite64)
#undef KW2_GUEST_LOAD
#undef KW2_GUEST_STORE

// Quadword accesses ignore the low four address bits.
inline GuestReg128 loadGuestU128(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t a)
{
	a &= ~15u;
	if (a <= 0x2000000u - 16)
		return kw2code::load<GuestReg128>(rdram, a);
	uint32_t r;
	switch (kw2code::classify<16>(a, r))
	{
		case 0: return kw2code::load<GuestReg128>(rdram, r);
		case 1: return kw2code::loadWrapped<GuestReg128>(rdram, r);
		default: return KW2Runtime::guestRead128(runtime, rdram, ctx, a);
	}
}

inline void storeGuestU128(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t a, const GuestReg128& v)
{
	a &= ~15u;
	if (a <= 0x2000000u - 16)
		return kw2code::store<GuestReg128>(rdram, a, v);
	uint32_t r;
	switch (kw2code::classify<16>(a, r))
	{
		case 0: return kw2code::store<GuestReg128>(rdram, r, v);
		case 1: return kw2code::storeWrapped<GuestReg128>(rdram, r, v);
		default: return KW2Runtime::guestWrite128(runtime, rdram, ctx, a, v);
	}
}

// Floating point. "Clamped": an exponent of 0xff becomes the largest finite
// magnitude with the same sign; everything else passes unchanged.
inline uint32_t floatBitsOf(float f)
{
	uint32_t u;
	std::memcpy(&u, &f, 4);
	return u;
}

inline float floatFromBits(uint32_t u)
{
	float f;
	std::memcpy(&f, &u, 4);
	return f;
}

inline float clampToFiniteFloat(float f)
{
	const uint32_t u = floatBitsOf(f);
	return ((u & 0x7f800000u) == 0x7f800000u) ? floatFromBits((u & 0x80000000u) | 0x7f7fffffu) : f;
}

// CVT.W.S: truncation below 2^31, saturation (by sign) above, NaN included.
int32_t floatToWordSaturating(float f);
// DIV.S: a zero divisor gives the largest magnitude with the XOR of the signs.
float divideClamped(float a, float b);
// RSQRT.S: a / sqrt(|b|), same zero rule as DIV.S.
float reciprocalSqrtClamped(float a, float b);
// Four lanes clamped to +-3.4028235e38; a NaN lane becomes +3.4028235e38.
GuestReg128 clampVectorToFinite(const GuestReg128& v);
// QFSRV: the low 128 bits of hi:lo shifted right by n bits.
GuestReg128 funnelShift128(const GuestReg128& hi, const GuestReg128& lo, uint32_t n);
