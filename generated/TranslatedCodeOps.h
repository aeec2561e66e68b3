/*
 * Each helper takes its operands as register numbers or values, works on the guest context in host
 * C++, and writes the result back into the context or to guest memory. Writes to general register
 * 0 and to vf[0] and vi[0] are dropped, which keeps those slots at whatever constant the context
 * holds. Families share one worker: the multiply wrappers go through mult, word arithmetic through
 * add32, vector operations through vuLanes, and the lane-wise instructions come from a macro.
 * Helpers that can fault or trap store the instruction's address in pc first, so the handler sees
 * where it happened. HI and LO live in one 128-bit register per pipeline, with HI in doubleword 0
 * and LO in doubleword 1.
 */
#pragma once
// Instruction semantics that translated guest code calls for work too bulky to
// write out at every use: multiply and divide, trapping arithmetic, unaligned
// loads and stores, the FPU and the multimedia and VU0 macro operations. Plain
// inline functions over the context; the cycle budget, tail jumps, table calls
// and memory slow paths are the runtime's own translated-code helpers.

#include "runtime/RecompiledCode.h"
#include "runtime/sdk/HandlerRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace guestops
{
	// Drops the upper 32 bits before extending, so callers may pass a wider value: 0x180000000
	// becomes 0xffffffff80000000.
	inline int64_t sext32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

	// ---- memory: the inline RDRAM path, else the runtime's helpers. pc names
	// the instruction on the slow path so that a fault reports it.
#define GUESTOPS_LOAD(BITS, TYPE)                                                                        \
	inline TYPE load##BITS(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t a, uint32_t insn) \
	{                                                                                                     \
		if (a <= 0x2000000u - sizeof(TYPE))                                                               \
		{                                                                                                 \
			TYPE v;                                                                                       \
			std::memcpy(&v, rdram + a, sizeof(TYPE));                                                     \
			return v;                                                                                     \
		}                                                                                                 \
		ctx->pc = insn;                                                                                   \
		return loadGuestU##BITS(rdram, ctx, rt, a);                                                       \
	}                                                                                                     \
	inline void store##BITS(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t a, TYPE v, uint32_t insn) \
	{                                                                                                     \
		if (a <= 0x2000000u - sizeof(TYPE))                                                               \
		{                                                                                                 \
			std::memcpy(rdram + a, &v, sizeof(TYPE));                                                     \
			return;                                                                                       \
		}                                                                                                 \
		ctx->pc = insn;                                                                                   \
		storeGuestU##BITS(rdram, ctx, rt, a, v);                                                          \
	}
	// The bound is written as a subtraction so that the last byte of the access also falls inside
	// the 32 MiB block: for a 32-bit access the highest address on the fast path is 0x1fffffc.
	// Comparing a + sizeof(TYPE) instead could wrap near 0xffffffff and let a bad address through.
	// The fast path leaves pc alone, so pc is not a record of the last instruction run. memcpy
	// keeps the host access valid at any alignment.
	GUESTOPS_LOAD(8, uint8_t)
	GUESTOPS_LOAD(16, uint16_t)
	GUESTOPS_LOAD(32, uint32_t)
	GUESTOPS_LOAD(64, uint64_t)
#undef GUESTOPS_LOAD

	inline GuestReg128 load128(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t a, uint32_t insn)
	{
		// Quadword accesses ignore the low four address bits instead of faulting, so 0x100f reads
		// the sixteen bytes from 0x1000. The masking comes before the range test, so the slow path
		// sees the aligned address too.
		a &= ~15u;
		if (a <= 0x2000000u - 16)
		{
			GuestReg128 v;
			std::memcpy(&v, rdram + a, 16);
			return v;
		}
		ctx->pc = insn;
		return loadGuestU128(rdram, ctx, rt, a);
	}
	inline void store128(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t a, const GuestReg128& v, uint32_t insn)
	{
		// Same rounding as load128, so a store and a load through the same unaligned address meet
		// the same sixteen bytes.
		a &= ~15u;
		if (a <= 0x2000000u - 16)
		{
			std::memcpy(rdram + a, &v, 16);
			return;
		}
		ctx->pc = insn;
		storeGuestU128(rdram, ctx, rt, a, v);
	}

	// Little-endian unaligned word and doubleword halves.
	inline void LWL(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		// The bytes from the start of the aligned word up to address a go to the top of the
		// register, and the rest of the low word is kept. With a & 3 equal to 1, shift is 8: the
		// mask 0x0000ffff keeps the low two bytes and word << 16 supplies the high two. With 3 the
		// mask is zero and the whole word is taken.
		const uint32_t shift = (a & 3) * 8;
		// The load runs even when reg is 0, so an access that faults still does so; only the
		// register write is skipped.
		const uint32_t word = load32(rdram, ctx, rt, a & ~3u, insn);
		const uint32_t merged = (ctx->r[reg].u32[0] & (0x00ffffffu >> shift)) | (word << (24 - shift));
		if (reg)
			ctx->r[reg].s64[0] = static_cast<int32_t>(merged);
	}
	inline void LWR(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 3) * 8;
		const uint32_t word = load32(rdram, ctx, rt, a & ~3u, insn);
		// The mask is built in 64 bits and cut to 32, so the bits shifted past the word fall away.
		// At offset 0 nothing is kept; at offset 1 the mask is 0xff000000 and word >> 8 fills the
		// low three bytes; at offset 3 only the lowest byte is replaced.
		const uint32_t merged = (ctx->r[reg].u32[0] & static_cast<uint32_t>(0xffffff00ull << (24 - shift))) | (word >> shift);
		if (!reg)
			return;
		// A partial load must not touch bits 32 to 63: in an unaligned LWL and LWR pair those bits
		// carry the sign extension that LWL produced, and LWL is the half that supplies bit 31.
		if (shift == 0)
			ctx->r[reg].s64[0] = static_cast<int32_t>(merged); // the whole word: sign-extended
		else
			ctx->r[reg].u32[0] = merged;
	}
	inline void SWL(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 3) * 8;
		const uint32_t word = load32(rdram, ctx, rt, a & ~3u, insn);
		// A partial store is a read, merge and write of the whole aligned word, so the bytes
		// outside the stored part are written back with the values just read. At offset 1 the mask
		// 0xffff0000 keeps the upper two bytes of memory, and the register's top two bytes land in
		// the lower two.
		const uint32_t v = (word & static_cast<uint32_t>(0xffffff00ull << shift)) | (ctx->r[reg].u32[0] >> (24 - shift));
		store32(rdram, ctx, rt, a & ~3u, v, insn);
	}
	inline void SWR(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 3) * 8;
		const uint32_t word = load32(rdram, ctx, rt, a & ~3u, insn);
		// Mirror of SWL: the register's low bytes go from address a to the end of the word. At
		// offset 0 the mask is zero and the full register word is stored; at offset 3 only its
		// lowest byte goes out, into the top byte of the word.
		const uint32_t v = (word & (0x00ffffffu >> (24 - shift))) | (ctx->r[reg].u32[0] << shift);
		store32(rdram, ctx, rt, a & ~3u, v, insn);
	}
	inline void LDL(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 7) * 8;
		const uint64_t dw = load64(rdram, ctx, rt, a & ~7u, insn);
		// The 64-bit form of LWL. At offset 7 the mask is zero and the whole doubleword replaces
		// the register; at offset 0 only the top byte changes, taken from the first byte in
		// memory. No sign extension is needed because all 64 bits are accounted for.
		const uint64_t v = (ctx->r[reg].u64[0] & (0x00ffffffffffffffull >> shift)) | (dw << (56 - shift));
		if (reg)
			ctx->r[reg].u64[0] = v;
	}
	inline void LDR(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 7) * 8;
		const uint64_t dw = load64(rdram, ctx, rt, a & ~7u, insn);
		// Marks the register bytes that memory does not supply. At offset 2, shift is 16 and keep
		// is 0xffff000000000000: the top two bytes stay and dw >> 16 fills the other six. At
		// offset 0 nothing is kept.
		const uint64_t keep = shift == 0 ? 0 : (0xffffffffffffff00ull << (56 - shift));
		const uint64_t v = (ctx->r[reg].u64[0] & keep) | (dw >> shift);
		if (reg)
			ctx->r[reg].u64[0] = v;
	}
	inline void SDL(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 7) * 8;
		const uint64_t dw = load64(rdram, ctx, rt, a & ~7u, insn);
		// Here keep selects bytes of memory, not of the register. At offset 1 it is
		// 0xffffffffffff0000, and the register's top two bytes fill the gap; at offset 7 the full
		// register is stored.
		const uint64_t keep = shift == 56 ? 0 : (0xffffffffffffff00ull << shift);
		store64(rdram, ctx, rt, a & ~7u, (dw & keep) | (ctx->r[reg].u64[0] >> (56 - shift)), insn);
	}
	inline void SDR(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt, uint32_t reg, uint32_t a, uint32_t insn)
	{
		const uint32_t shift = (a & 7) * 8;
		const uint64_t dw = load64(rdram, ctx, rt, a & ~7u, insn);
		// At offset 6, shift is 48 and keep covers the low six bytes of memory, while the
		// register's low two bytes go into the top two. At offset 0 the doubleword is replaced
		// whole.
		const uint64_t keep = shift == 0 ? 0 : (0x00ffffffffffffffull >> (56 - shift));
		store64(rdram, ctx, rt, a & ~7u, (dw & keep) | (ctx->r[reg].u64[0] << shift), insn);
	}

	// ---- integer multiply and divide (pipeline 0 in hilo, pipeline 1 in hilo1)
	inline void setHiLo(GuestReg128& hilo, uint64_t product)
	{
		// Both halves are sign-extended on their own, even for an unsigned product: 0x180000000
		// leaves LO as 0xffffffff80000000 and HI as 1. Readers that rebuild the 64-bit value must
		// therefore take only the low word of each half.
		hilo.s64[1] = sext32(product);
		hilo.s64[0] = sext32(product >> 32);
	}
	inline void mult(R5900Context* ctx, GuestReg128& hilo, uint32_t rd, uint32_t rs, uint32_t rt, bool isSigned, bool accumulate)
	{
		// The operands are widened before multiplying so that the product cannot overflow: -2
		// times 3 gives -6, which is stored as HI = -1 and LO = -6. Holding it unsigned lets the
		// accumulation below wrap modulo 2^64 without undefined behaviour, and one addition serves
		// both the signed and unsigned forms.
		uint64_t p = isSigned ? static_cast<uint64_t>(int64_t(ctx->r[rs].s32[0]) * int64_t(ctx->r[rt].s32[0]))
							  : uint64_t(ctx->r[rs].u32[0]) * uint64_t(ctx->r[rt].u32[0]);
		// Word 0 is the low word of HI and word 2 the low word of LO, so the sign extension from
		// setHiLo is left out. With HI = 0 and LO all ones, adding a product of 1 carries across
		// and gives HI = 1, LO = 0.
		if (accumulate)
			p += (uint64_t(hilo.u32[0]) << 32) | hilo.u32[2];
		setHiLo(hilo, p);
		// Only the LO half reaches rd, and the upper 64 bits of rd stay as they were. The sources
		// were read before this point, so rd may be the same register as rs or rt.
		if (rd)
			ctx->r[rd].s64[0] = hilo.s64[1];
	}
	inline void div(GuestReg128& hilo, int32_t n, int32_t d)
	{
		// Dividing by zero does not trap; it leaves fixed values and keeps the host away from an
		// undefined division. HI takes the dividend and LO is -1 or 1 by its sign, so -7 divided
		// by 0 gives LO = 1, HI = -7.
		if (d == 0)
		{
			hilo.s64[1] = n >= 0 ? -1 : 1;
			hilo.s64[0] = n;
		}
		else if (n == INT32_MIN && d == -1)
		{
			// The true quotient, 2^31, does not fit in 32 bits and the host division would be
			// undefined, so the wrapped result is written directly.
			hilo.s64[1] = INT32_MIN;
			hilo.s64[0] = 0;
		}
		else
		{
			// C++ division truncates toward zero and the remainder takes the dividend's sign: -7
			// divided by 2 gives LO = -3, HI = -1.
			hilo.s64[1] = n / d;
			hilo.s64[0] = n % d;
		}
	}
	inline void divu(GuestReg128& hilo, uint32_t n, uint32_t d)
	{
		if (d == 0)
		{
			// A zero divisor leaves LO all ones, whatever the dividend, and HI holds the dividend.
			hilo.s64[1] = -1;
			hilo.s64[0] = sext32(n);
		}
		else
		{
			// Unsigned results are still sign-extended as 32-bit words, so 0xffffffff divided by 1
			// sets LO to 64 one bits.
			hilo.s64[1] = sext32(n / d);
			hilo.s64[0] = sext32(n % d);
		}
	}
	inline void MULT(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { mult(c, c->hilo, rd, rs, rt, true, false); }
	inline void MULTU(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { mult(c, c->hilo, rd, rs, rt, false, false); }
	inline void DIV(R5900Context* c, uint32_t rs, uint32_t rt) { div(c->hilo, c->r[rs].s32[0], c->r[rt].s32[0]); }
	inline void DIVU(R5900Context* c, uint32_t rs, uint32_t rt) { divu(c->hilo, c->r[rs].u32[0], c->r[rt].u32[0]); }
	inline void MADD(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t) { mult(c, c->hilo, rd, rs, rt, true, true); }
	inline void MADDU(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t) { mult(c, c->hilo, rd, rs, rt, false, true); }
	// The pipeline 1 forms run the same arithmetic on hilo1 and never touch hilo, so two
	// multiplications can be in progress side by side. Unnamed parameters are accepted and
	// ignored.
	inline void MADD1(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t) { mult(c, c->hilo1, rd, rs, rt, true, true); }
	inline void MADDU1(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t) { mult(c, c->hilo1, rd, rs, rt, false, true); }
	inline void MULT1(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t) { mult(c, c->hilo1, rd, rs, rt, true, false); }
	inline void MULTU1(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t) { mult(c, c->hilo1, rd, rs, rt, false, false); }
	inline void DIV1(R5900Context* c, uint32_t, uint32_t rs, uint32_t rt, uint32_t) { div(c->hilo1, c->r[rs].s32[0], c->r[rt].s32[0]); }
	inline void DIVU1(R5900Context* c, uint32_t, uint32_t rs, uint32_t rt, uint32_t) { divu(c->hilo1, c->r[rs].u32[0], c->r[rt].u32[0]); }
	// Moves 64 bits only; the upper half of rd is preserved.
	inline void MFHI1(R5900Context* c, uint32_t rd, uint32_t, uint32_t, uint32_t) { if (rd) c->r[rd].u64[0] = c->hilo1.u64[0]; }
	inline void MFLO1(R5900Context* c, uint32_t rd, uint32_t, uint32_t, uint32_t) { if (rd) c->r[rd].u64[0] = c->hilo1.u64[1]; }
	inline void MTHI1(R5900Context* c, uint32_t, uint32_t rs, uint32_t, uint32_t) { c->hilo1.u64[0] = c->r[rs].u64[0]; }
	inline void MTLO1(R5900Context* c, uint32_t, uint32_t rs, uint32_t, uint32_t) { c->hilo1.u64[1] = c->r[rs].u64[0]; }

	// ---- trapping arithmetic: on overflow the destination keeps its value
	inline void overflow(KW2Runtime* rt, R5900Context* ctx, uint32_t insn)
	{
		// pc must be set before the exception is raised, since it is what tells the runtime which
		// instruction failed. Code 12 is the MIPS arithmetic overflow exception.
		ctx->pc = insn;
		KW2Runtime::raiseCpuException(rt, ctx, 12);
	}
	inline void add32(KW2Runtime* rt, R5900Context* ctx, uint32_t rd, int64_t sum, uint32_t insn)
	{
		// sum is the exact result in 64 bits, and it fits a word only if cutting it to 32 bits and
		// extending it again changes nothing. 0x7fffffff + 1 is 2147483648, which comes back as
		// -2147483648, so it traps. The test precedes the rd check, so an overflow traps even when
		// the result would be discarded.
		if (sum != static_cast<int32_t>(sum))
			overflow(rt, ctx, insn);
		else if (rd)
			ctx->r[rd].s64[0] = static_cast<int32_t>(sum);
	}
	inline void ADD(KW2Runtime* rt, R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rtr, uint32_t insn)
	{
		// Widening one operand makes the whole addition 64-bit; adding in 32 bits would overflow
		// before add32 could notice.
		add32(rt, c, rd, int64_t(c->r[rs].s32[0]) + c->r[rtr].s32[0], insn);
	}
	inline void SUB(KW2Runtime* rt, R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rtr, uint32_t insn)
	{
		add32(rt, c, rd, int64_t(c->r[rs].s32[0]) - c->r[rtr].s32[0], insn);
	}
	inline void ADDI(KW2Runtime* rt, R5900Context* c, uint32_t rd, uint32_t rs, int32_t imm, uint32_t insn)
	{
		add32(rt, c, rd, int64_t(c->r[rs].s32[0]) + imm, insn);
	}
	inline void add64(KW2Runtime* rt, R5900Context* ctx, uint32_t rd, int64_t a, int64_t b, bool subtract, uint32_t insn)
	{
		int64_t r;
		// There is no wider type to hold the exact result here, so the builtin reports the
		// overflow. On overflow r holds the wrapped value, which is not written to the register.
		const bool ovf = subtract ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
		if (ovf)
			overflow(rt, ctx, insn);
		else if (rd)
			ctx->r[rd].s64[0] = r;
	}
	inline void DADD(KW2Runtime* rt, R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rtr, uint32_t insn) { add64(rt, c, rd, c->r[rs].s64[0], c->r[rtr].s64[0], false, insn); }
	inline void DSUB(KW2Runtime* rt, R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rtr, uint32_t insn) { add64(rt, c, rd, c->r[rs].s64[0], c->r[rtr].s64[0], true, insn); }
	inline void DADDI(KW2Runtime* rt, R5900Context* c, uint32_t rd, uint32_t rs, int32_t imm, uint32_t insn) { add64(rt, c, rd, c->r[rs].s64[0], imm, false, insn); }

	// TGE, TGEU, TLT, TLTU, TEQ, TNE by their SPECIAL function numbers.
	inline bool trapCondition(uint32_t funct, uint64_t a, uint64_t b)
	{
		// Operands are compared over their full 64 bits. For a of all ones and b of 0, case 48
		// sees -1 >= 0 and is false, while case 49 is true. A function number outside the list
		// never traps.
		switch (funct)
		{
			case 48: return int64_t(a) >= int64_t(b);
			case 49: return a >= b;
			case 50: return int64_t(a) < int64_t(b);
			case 51: return a < b;
			case 52: return a == b;
			case 54: return a != b;
			default: return false;
		}
	}
	inline void trap(KW2Runtime* rt, R5900Context* ctx, uint32_t insn, bool condition)
	{
		if (!condition)
			return;
		// As in overflow, pc is stored first. Code 13 is the MIPS trap exception.
		ctx->pc = insn;
		KW2Runtime::raiseCpuException(rt, ctx, 13);
	}

	// ---- COP0
	inline void MTC0(R5900Context* ctx, uint32_t index, uint32_t v)
	{
		// Writing Wired also restarts Random at 47, the top TLB index, so the two registers stay
		// consistent; a plain store would leave Random where it was. The value is cut to six bits.
		// Other registers take the value unmasked, and index must lie within the cop0 array.
		if (index == COP0_Wired)
		{
			ctx->cop0[COP0_Wired] = v & 63;
			ctx->cop0[COP0_Random] = 47;
			return;
		}
		ctx->cop0[index] = v;
	}
	inline void ERET(KW2Runtime* rt, R5900Context* ctx)
	{
		// The error level, bit 2, takes precedence over the exception level, bit 1, and only the
		// bit that was acted on is cleared. With both set, the first ERET resumes at ErrorEPC and
		// leaves bit 1 standing, so the next one resumes at EPC. The reference makes the change
		// land in cop0 directly.
		uint32_t& status = ctx->cop0[COP0_Status];
		if (status & 4)
		{
			ctx->pc = ctx->cop0[COP0_ErrorEPC];
			status &= ~4u;
		}
		else
		{
			ctx->pc = ctx->cop0[COP0_EPC];
			status &= ~2u;
		}
		clearLoadLinkState(rt, ctx);
	}

	// ---- FPU: clamped single precision
	inline float clampF(float v) { return clampToFiniteFloat(v); }
	// Operands are clamped before the operation and the result after it, so a sum too large for
	// single precision is brought back to a finite value before it can spread to later arithmetic.
	inline void ADD_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = clampF(clampF(c->f[fs]) + clampF(c->f[ft])); }
	inline void SUB_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = clampF(clampF(c->f[fs]) - clampF(c->f[ft])); }
	inline void MUL_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = clampF(clampF(c->f[fs]) * clampF(c->f[ft])); }
	inline void DIV_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = divideClamped(c->f[fs], c->f[ft]); }
	inline void RSQRT_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = reciprocalSqrtClamped(c->f[fs], c->f[ft]); }
	// The root is taken of the magnitude, so -4.0 gives 2.0 instead of a NaN. The result needs no
	// second clamp, as the root of a finite value is finite.
	inline void SQRT_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t) { c->f[fd] = std::sqrt(std::fabs(clampF(c->f[fs]))); }
	// ABS_S, NEG_S and MOV_S do not clamp. The first two change only the sign bit, so any other
	// bit pattern, including integer data held in a float register, passes through intact.
	inline void ABS_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t) { c->f[fd] = floatFromBits(floatBitsOf(c->f[fs]) & 0x7fffffffu); }
	inline void NEG_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t) { c->f[fd] = floatFromBits(floatBitsOf(c->f[fs]) ^ 0x80000000u); }
	inline void MOV_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t) { c->f[fd] = c->f[fs]; }
	// The accumulator forms ignore the fd position and write fpuAcc, which the MADD and MSUB
	// families then read. The order of these instructions therefore matters.
	inline void ADDA_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { c->fpuAcc = clampF(clampF(c->f[fs]) + clampF(c->f[ft])); }
	inline void SUBA_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { c->fpuAcc = clampF(clampF(c->f[fs]) - clampF(c->f[ft])); }
	inline void MULA_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { c->fpuAcc = clampF(clampF(c->f[fs]) * clampF(c->f[ft])); }
	// The product is clamped on its own before it meets the accumulator. Fusing the two steps
	// would skip that clamp and could change the result when the product alone overflows.
	inline float product(const R5900Context* c, uint32_t fs, uint32_t ft) { return clampF(clampF(c->f[fs]) * clampF(c->f[ft])); }
	inline void MADD_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = clampF(clampF(c->fpuAcc) + product(c, fs, ft)); }
	inline void MSUB_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = clampF(clampF(c->fpuAcc) - product(c, fs, ft)); }
	inline void MADDA_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { c->fpuAcc = clampF(clampF(c->fpuAcc) + product(c, fs, ft)); }
	inline void MSUBA_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { c->fpuAcc = clampF(clampF(c->fpuAcc) - product(c, fs, ft)); }
	// The register now holds the bits of an integer, not a float: the integer 1 is stored as
	// 0x00000001. Arithmetic on it as a float is meaningless until it is converted back.
	inline void CVT_W_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t) { c->f[fd] = floatFromBits(static_cast<uint32_t>(floatToWordSaturating(c->f[fs]))); }
	// Compares and copies the raw values without clamping; when neither is greater, fs is kept.
	inline void MAX_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = c->f[ft] > c->f[fs] ? c->f[ft] : c->f[fs]; }
	inline void MIN_S(R5900Context* c, uint32_t fd, uint32_t fs, uint32_t ft) { c->f[fd] = c->f[ft] < c->f[fs] ? c->f[ft] : c->f[fs]; }
	// Changes bit 23 alone, so the other bits of fcr31 survive a comparison.
	inline void setCondition(R5900Context* c, bool v) { c->fcr31 = v ? (c->fcr31 | 0x800000u) : (c->fcr31 & ~0x800000u); }
	inline void C_F_S(R5900Context* c, uint32_t, uint32_t, uint32_t) { setCondition(c, false); }
	inline void C_EQ_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { setCondition(c, c->f[fs] == c->f[ft]); }
	inline void C_LT_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { setCondition(c, c->f[fs] < c->f[ft]); }
	inline void C_LE_S(R5900Context* c, uint32_t, uint32_t fs, uint32_t ft) { setCondition(c, c->f[fs] <= c->f[ft]); }

	// ---- COP2 macro mode (VU0)
	inline uint32_t CFC2(const R5900Context* c, uint32_t reg)
	{
		if (reg < 16)
			return c->vi[reg];
		switch (reg)
		{
			case 16: return c->vu0Status;
			case 17: return c->vu0Mac;
			case 18: return c->vu0Clip;
			case 20: return c->vuR.u32[0];
			case 21: return floatBitsOf(c->vuI);
			case 22: return floatBitsOf(c->vuQ);
			case 26: return c->tpc;
			case 27: return c->cmsar0;
			case 28: return c->fbrst;
			case 29: return c->vpuStat;
			default: return 0;
		}
	}
	inline void CTC2(R5900Context* c, uint32_t reg, uint32_t v)
	{
		if (reg < 16)
		{
			// vi[0] is never written. Integer registers are 16 bits wide, so 0x12345 is stored as
			// 0x2345.
			if (reg)
				c->vi[reg] = static_cast<uint16_t>(v);
			return;
		}
		switch (reg)
		{
			case 16: c->vu0Status = static_cast<uint16_t>(v); break;
			case 17: c->vu0Mac = v; break;
			case 18: c->vu0Clip = v; break;
			case 20: c->vuR.u32[0] = v; break;
			case 21: c->vuI = floatFromBits(v); break;
			case 22: c->vuQ = floatFromBits(v); break;
			case 27: c->cmsar0 = v & 0xffff; break;
			// Only bits 2, 3, 10 and 11 are kept, so writing 0xffff reads back through CFC2 as
			// 0x0c0c.
			case 28: c->fbrst = v & 0xc0cu; break;
			// Writes to anything else are dropped, including 26 and 29, which CFC2 can read.
			default: break;
		}
	}
	// Shared body of the vector operations: op receives the clamped fs lane and the lane number,
	// and its result is clamped again before it is stored.
	template <typename Op>
	inline void vuLanes(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, Op op)
	{
		if (fd == 0)
			return;
		// Starting from the old destination keeps the lanes that dest leaves out. The mask runs
		// from bit 3 for lane 0 to bit 0 for lane 3, so dest 0xA updates lanes 0 and 2. Results
		// gather in r and are stored once at the end, because op may still be reading lanes of a
		// source that is also fd.
		GuestReg128 r = c->vf[fd];
		for (int lane = 0; lane < 4; ++lane)
			if (dest & (8u >> lane))
				r.f[lane] = clampF(op(clampF(c->vf[fs].f[lane]), lane));
		c->vf[fd] = r;
	}
	inline void VADD(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft, uint32_t)
	{
		vuLanes(c, dest, fd, fs, [&](float a, int l) { return a + clampF(c->vf[ft].f[l]); });
	}
	inline void VSUB(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft, uint32_t)
	{
		vuLanes(c, dest, fd, fs, [&](float a, int l) { return a - clampF(c->vf[ft].f[l]); });
	}
	inline void VMUL(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft, uint32_t)
	{
		vuLanes(c, dest, fd, fs, [&](float a, int l) { return a * clampF(c->vf[ft].f[l]); });
	}
	inline void VADDbc(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft, uint32_t bc)
	{
		// One lane of ft is read up front and applied to all selected lanes; bc must be 0 to 3.
		const float b = clampF(c->vf[ft].f[bc]);
		vuLanes(c, dest, fd, fs, [&](float a, int) { return a + b; });
	}
	inline void VSUBbc(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft, uint32_t bc)
	{
		const float b = clampF(c->vf[ft].f[bc]);
		vuLanes(c, dest, fd, fs, [&](float a, int) { return a - b; });
	}
	inline void VMULbc(R5900Context* c, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft, uint32_t bc)
	{
		const float b = clampF(c->vf[ft].f[bc]);
		vuLanes(c, dest, fd, fs, [&](float a, int) { return a * b; });
	}

	// ---- multimedia: lane-wise operations on whole registers
	template <typename T>
	inline T satAdd(T a, T b)
	{
		// Signed addition overflows only when both operands have the same sign, so the sign of a
		// tells which limit to use: for int16_t, 30000 + 10000 gives 32767. Unsigned addition can
		// only pass the top, so 250 + 10 in a byte gives 255.
		T r;
		if (__builtin_add_overflow(a, b, &r))
			return (std::is_signed_v<T> && a < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
		return r;
	}
	template <typename T>
	inline T satSub(T a, T b)
	{
		// Signed subtraction overflows only when the signs differ, and the result then lies on the
		// side of a. Unsigned subtraction can only fall below zero, so it stops at 0.
		T r;
		if (__builtin_sub_overflow(a, b, &r))
			return std::is_signed_v<T> ? (a < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max()) : T(0);
		return r;
	}
	// The minimum has no positive counterpart, so it saturates: -32768 becomes 32767.
	template <typename T>
	inline T satAbs(T a) { return a == std::numeric_limits<T>::min() ? std::numeric_limits<T>::max() : (a < 0 ? T(-a) : a); }

// Here a is rs and b is rt, both copied first so that rd may name either of them. COUNT times the
// lane width must cover all 128 bits, because d starts uninitialised and is copied whole. The void
// cast is for expressions that use only b.
#define GUESTOPS_LANES(NAME, FIELD, COUNT, EXPR)                                   \
	inline void NAME(R5900Context* ctx, uint32_t rd, uint32_t rs, uint32_t rt)     \
	{                                                                              \
		const GuestReg128 a = ctx->r[rs], b = ctx->r[rt];                          \
		GuestReg128 d;                                                             \
		for (int i = 0; i < COUNT; ++i)                                            \
			d.FIELD[i] = EXPR;                                                     \
		(void)a;                                                                   \
		if (rd)                                                                    \
			ctx->r[rd] = d;                                                        \
	}
	// Narrow lanes are unsigned fields, so signed operations cast on the way in, and the outer
	// casts undo promotion to int. Comparisons yield all ones or zero per lane. In the rearranging
	// entries rt supplies the lower or even lanes: PEXTLW gives b0, a0, b1, a1 and PPACW gives b0,
	// b2, a0, a2. For the shuffles, read the source index per lane: PEXEH takes 2, 1, 0, 3 in each
	// half, PREVH 3, 2, 1, 0, PEXCH 0, 2, 1, 3, and PROT3W takes words 1, 2, 0, 3.
	GUESTOPS_LANES(PADDW, u32, 4, a.u32[i] + b.u32[i])
	GUESTOPS_LANES(PSUBW, u32, 4, a.u32[i] - b.u32[i])
	GUESTOPS_LANES(PCGTW, u32, 4, a.s32[i] > b.s32[i] ? 0xffffffffu : 0u)
	GUESTOPS_LANES(PMAXW, s32, 4, std::max(a.s32[i], b.s32[i]))
	GUESTOPS_LANES(PMINW, s32, 4, std::min(a.s32[i], b.s32[i]))
	GUESTOPS_LANES(PCEQW, u32, 4, a.u32[i] == b.u32[i] ? 0xffffffffu : 0u)
	GUESTOPS_LANES(PADDSW, s32, 4, satAdd(a.s32[i], b.s32[i]))
	GUESTOPS_LANES(PSUBSW, s32, 4, satSub(a.s32[i], b.s32[i]))
	GUESTOPS_LANES(PADDUW, u32, 4, satAdd(a.u32[i], b.u32[i]))
	GUESTOPS_LANES(PSUBUW, u32, 4, satSub(a.u32[i], b.u32[i]))
	GUESTOPS_LANES(PABSW, s32, 4, satAbs(b.s32[i]))
	GUESTOPS_LANES(PADDH, u16, 8, uint16_t(a.u16[i] + b.u16[i]))
	GUESTOPS_LANES(PSUBH, u16, 8, uint16_t(a.u16[i] - b.u16[i]))
	GUESTOPS_LANES(PCGTH, u16, 8, int16_t(a.u16[i]) > int16_t(b.u16[i]) ? 0xffff : 0)
	GUESTOPS_LANES(PCEQH, u16, 8, a.u16[i] == b.u16[i] ? 0xffff : 0)
	GUESTOPS_LANES(PMAXH, u16, 8, uint16_t(std::max(int16_t(a.u16[i]), int16_t(b.u16[i]))))
	GUESTOPS_LANES(PMINH, u16, 8, uint16_t(std::min(int16_t(a.u16[i]), int16_t(b.u16[i]))))
	GUESTOPS_LANES(PADDSH, u16, 8, uint16_t(satAdd(int16_t(a.u16[i]), int16_t(b.u16[i]))))
	GUESTOPS_LANES(PSUBSH, u16, 8, uint16_t(satSub(int16_t(a.u16[i]), int16_t(b.u16[i]))))
	GUESTOPS_LANES(PADDUH, u16, 8, satAdd(a.u16[i], b.u16[i]))
	GUESTOPS_LANES(PSUBUH, u16, 8, satSub(a.u16[i], b.u16[i]))
	GUESTOPS_LANES(PABSH, u16, 8, uint16_t(satAbs(int16_t(b.u16[i]))))
	GUESTOPS_LANES(PADDB, u8, 16, uint8_t(a.u8[i] + b.u8[i]))
	GUESTOPS_LANES(PSUBB, u8, 16, uint8_t(a.u8[i] - b.u8[i]))
	GUESTOPS_LANES(PCGTB, u8, 16, int8_t(a.u8[i]) > int8_t(b.u8[i]) ? 0xff : 0)
	GUESTOPS_LANES(PCEQB, u8, 16, a.u8[i] == b.u8[i] ? 0xff : 0)
	GUESTOPS_LANES(PADDUB, u8, 16, satAdd(a.u8[i], b.u8[i]))
	GUESTOPS_LANES(PSUBUB, u8, 16, satSub(a.u8[i], b.u8[i]))
	GUESTOPS_LANES(PAND, u64, 2, a.u64[i] & b.u64[i])
	GUESTOPS_LANES(POR, u64, 2, a.u64[i] | b.u64[i])
	GUESTOPS_LANES(PXOR, u64, 2, a.u64[i] ^ b.u64[i])
	GUESTOPS_LANES(PNOR, u64, 2, ~(a.u64[i] | b.u64[i]))
	// Interleaves and packs: lane i of the result from the lower or upper half.
	GUESTOPS_LANES(PEXTLW, u32, 4, (i & 1) ? a.u32[i >> 1] : b.u32[i >> 1])
	GUESTOPS_LANES(PEXTUW, u32, 4, (i & 1) ? a.u32[2 + (i >> 1)] : b.u32[2 + (i >> 1)])
	GUESTOPS_LANES(PEXTLH, u16, 8, (i & 1) ? a.u16[i >> 1] : b.u16[i >> 1])
	GUESTOPS_LANES(PEXTUH, u16, 8, (i & 1) ? a.u16[4 + (i >> 1)] : b.u16[4 + (i >> 1)])
	GUESTOPS_LANES(PEXTLB, u8, 16, (i & 1) ? a.u8[i >> 1] : b.u8[i >> 1])
	GUESTOPS_LANES(PEXTUB, u8, 16, (i & 1) ? a.u8[8 + (i >> 1)] : b.u8[8 + (i >> 1)])
	GUESTOPS_LANES(PPACW, u32, 4, i < 2 ? b.u32[i * 2] : a.u32[(i - 2) * 2])
	GUESTOPS_LANES(PPACH, u16, 8, i < 4 ? b.u16[i * 2] : a.u16[(i - 4) * 2])
	GUESTOPS_LANES(PPACB, u8, 16, i < 8 ? b.u8[i * 2] : a.u8[(i - 8) * 2])
	GUESTOPS_LANES(PINTH, u16, 8, (i & 1) ? a.u16[4 + (i >> 1)] : b.u16[i >> 1])
	GUESTOPS_LANES(PINTEH, u16, 8, (i & 1) ? a.u16[i - 1] : b.u16[i])
	GUESTOPS_LANES(PCPYLD, u64, 2, i == 0 ? b.u64[0] : a.u64[0])
	GUESTOPS_LANES(PCPYUD, u64, 2, i == 0 ? a.u64[1] : b.u64[1])
	GUESTOPS_LANES(PCPYH, u16, 8, b.u16[i < 4 ? 0 : 4])
	GUESTOPS_LANES(PEXEH, u16, 8, b.u16[(i & 4) | (((i & 3) == 1 || (i & 3) == 3) ? (i & 3) : ((i & 3) ^ 2))])
	GUESTOPS_LANES(PREVH, u16, 8, b.u16[(i & 4) | (3 - (i & 3))])
	GUESTOPS_LANES(PEXCH, u16, 8, b.u16[(i & 4) | ((i & 3) == 1 ? 2 : (i & 3) == 2 ? 1 : (i & 3))])
	GUESTOPS_LANES(PEXEW, u32, 4, b.u32[(i == 1 || i == 3) ? i : (i ^ 2)])
	GUESTOPS_LANES(PEXCW, u32, 4, b.u32[i == 1 ? 2 : i == 2 ? 1 : i])
	GUESTOPS_LANES(PROT3W, u32, 4, b.u32[i == 0 ? 1 : i == 1 ? 2 : i == 2 ? 0 : 3])
#undef GUESTOPS_LANES

	inline void QFSRV(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt)
	{
		// The shift amount comes from the context's sa field, not from an operand, so the result
		// depends on whichever instruction set sa last.
		const GuestReg128 d = funnelShift128(c->r[rs], c->r[rt], c->sa);
		if (rd)
			c->r[rd] = d;
	}
	// Variable word shifts on lanes 0 and 2, results sign-extended to 64 bits.
	template <typename Shift>
	inline void shiftVariableWords(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, Shift shift)
	{
		if (!rd)
			return;
		// The values come from rt and the counts from rs; both are copied because rd may be either
		// one, and the first write would otherwise spoil lane 2. Counts use five bits, so 33
		// shifts by 1. Even the logical right shift is sign-extended afterwards: 0x80000000
		// shifted by 0 gives 0xffffffff80000000.
		const GuestReg128 a = c->r[rs], b = c->r[rt];
		c->r[rd].s64[0] = int32_t(shift(b.u32[0], a.u32[0] & 31));
		c->r[rd].s64[1] = int32_t(shift(b.u32[2], a.u32[2] & 31));
	}
	inline void PSLLVW(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { shiftVariableWords(c, rd, rs, rt, [](uint32_t v, uint32_t n) { return v << n; }); }
	inline void PSRLVW(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { shiftVariableWords(c, rd, rs, rt, [](uint32_t v, uint32_t n) { return v >> n; }); }
	inline void PSRAVW(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { shiftVariableWords(c, rd, rs, rt, [](uint32_t v, uint32_t n) { return uint32_t(int32_t(v) >> n); }); }
	// Pipeline 0 fills the lower doubleword and pipeline 1 the upper; PMTHI and PMTLO split a
	// register back the same way.
	inline void PMFHI(R5900Context* c, uint32_t rd, uint32_t, uint32_t) { if (rd) { c->r[rd].u64[0] = c->hilo.u64[0]; c->r[rd].u64[1] = c->hilo1.u64[0]; } }
	inline void PMFLO(R5900Context* c, uint32_t rd, uint32_t, uint32_t) { if (rd) { c->r[rd].u64[0] = c->hilo.u64[1]; c->r[rd].u64[1] = c->hilo1.u64[1]; } }
	inline void PMTHI(R5900Context* c, uint32_t, uint32_t rs, uint32_t) { c->hilo.u64[0] = c->r[rs].u64[0]; c->hilo1.u64[0] = c->r[rs].u64[1]; }
	inline void PMTLO(R5900Context* c, uint32_t, uint32_t rs, uint32_t) { c->hilo.u64[1] = c->r[rs].u64[0]; c->hilo1.u64[1] = c->r[rs].u64[1]; }
	inline void pmultw(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt, bool isSigned)
	{
		// Multiplies words 0 and 2 and ignores words 1 and 3.
		const GuestReg128 a = c->r[rs], b = c->r[rt];
		uint64_t p[2];
		for (int k = 0; k < 2; ++k)
			p[k] = isSigned ? uint64_t(int64_t(a.s32[2 * k]) * b.s32[2 * k]) : uint64_t(a.u32[2 * k]) * b.u32[2 * k];
		setHiLo(c->hilo, p[0]);
		setHiLo(c->hilo1, p[1]);
		if (rd)
		{
			// Unlike mult, which hands back only LO, rd receives the full products. For 0x10000
			// times 0x10000, HI is 1 and LO is 0, while this half of rd is 0x100000000.
			c->r[rd].u64[0] = p[0];
			c->r[rd].u64[1] = p[1];
		}
	}
	inline void PMULTW(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { pmultw(c, rd, rs, rt, true); }
	inline void PMULTUW(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t rt) { pmultw(c, rd, rs, rt, false); }

	// Shifts by sa on halfwords and words of rt.
	inline void PSLLH(R5900Context* c, uint32_t rd, uint32_t, uint32_t rt, uint32_t sa) { if (rd) { GuestReg128 d = c->r[rt]; for (auto& h : d.u16) h = uint16_t(h << (sa & 15)); c->r[rd] = d; } }
	// Halfword shifts use four bits of sa, so 17 shifts by 1.
	inline void PSRLH(R5900Context* c, uint32_t rd, uint32_t, uint32_t rt, uint32_t sa) { if (rd) { GuestReg128 d = c->r[rt]; for (auto& h : d.u16) h = uint16_t(h >> (sa & 15)); c->r[rd] = d; } }
	// The signed cast makes the shift copy the sign bit: 0x8000 shifted by 4 gives 0xf800.
	inline void PSRAH(R5900Context* c, uint32_t rd, uint32_t, uint32_t rt, uint32_t sa) { if (rd) { GuestReg128 d = c->r[rt]; for (auto& h : d.u16) h = uint16_t(int16_t(h) >> (sa & 15)); c->r[rd] = d; } }
	// The word forms use sa unmasked, so it must be 0 to 31; a larger count is undefined in C++.
	inline void PSLLW(R5900Context* c, uint32_t rd, uint32_t, uint32_t rt, uint32_t sa) { if (rd) { GuestReg128 d = c->r[rt]; for (auto& w : d.u32) w <<= sa; c->r[rd] = d; } }
	inline void PSRLW(R5900Context* c, uint32_t rd, uint32_t, uint32_t rt, uint32_t sa) { if (rd) { GuestReg128 d = c->r[rt]; for (auto& w : d.u32) w >>= sa; c->r[rd] = d; } }
	inline void PSRAW(R5900Context* c, uint32_t rd, uint32_t, uint32_t rt, uint32_t sa) { if (rd) { GuestReg128 d = c->r[rt]; for (auto& w : d.s32) w >>= sa; c->r[rd] = d; } }
	// Leading bits equal to the sign bit, less one, for the two low words.
	inline void PLZCW(R5900Context* c, uint32_t rd, uint32_t rs, uint32_t, uint32_t)
	{
		if (!rd)
			return;
		const GuestReg128 a = c->r[rs];
		// For example, 0 and -1 both give 31, 1 gives 30 and 0x0000ffff gives 15. Only the low two
		// words of rd are written; the upper 64 bits keep their value.
		for (int k = 0; k < 2; ++k)
			c->r[rd].u32[k] = uint32_t(__builtin_clrsb(a.s32[k]));
	}

	// The host handler bound to a guest function's name, or null.
	inline RecompiledFunction handlerFor(const char* name)
	{
		// An unresolved name is an ordinary outcome, so callers must check for null before calling
		// through the result.
		const ResolvedHandler h = resolveHandlerByName(name);
		return h ? *h : nullptr;
	}
} // namespace guestops
