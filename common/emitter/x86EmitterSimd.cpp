// SSE and AVX forms from one descriptor word: VEX with three operands, or
// legacy SSE with the first source copied into the destination first.

#include "common/emitter/x86Emitter.h"

#include "common/Assertions.h"

#include <utility>

namespace x86Emitter
{
	void emitMemModRM(int regField, const MemOperand& m, int immBytes);

	uint8_t useVex = 0;

	const SimdMoveForms kMoveAps{simdOp(0x28, 0, 1), simdOp(0x29, 0, 1), simdOp(0x28, 0, 1), simdOp(0x29, 0, 1)};
	const SimdMoveForms kMoveApsUps{simdOp(0x28, 0, 1), simdOp(0x29, 0, 1), simdOp(0x10, 0, 1), simdOp(0x11, 0, 1)};

	namespace
	{
		int opcodeOf(SimdOpWord w) { return w & 0xFF; }
		int prefixOf(SimdOpWord w) { return (w >> 8) & 3; }
		int mapOf(SimdOpWord w) { return (w >> 10) & 0x1F; }
		int copyKindOf(SimdOpWord w) { return (w >> 15) & 3; }
		int digitOf(SimdOpWord w) { return (w >> 17) & 7; }
		bool commutative(SimdOpWord w) { return (w >> 20) & 1; }
		bool noFirstSource(SimdOpWord w) { return (w >> 21) & 1; }

		bool hasReg(const RegOperand& r) { return r.id >= 0; }

		struct Rm
		{
			bool isReg;
			RegOperand reg;
			MemOperand mem;
		};

		void memRexBits(const MemOperand& m, bool& x, bool& b)
		{
			x = b = false;
			const bool base = hasReg(m.base), index = hasReg(m.index);
			if (!base && !index)
				return;
			if (!base)
			{
				(m.scale == 0 ? b : x) = m.index.num() >= 8;
				return;
			}
			b = m.base.num() >= 8;
			if (index && !(m.index.num() == 4 && m.base.num() == 4))
				x = m.index.num() >= 8;
		}

		bool wBit(SimdOpWord w, const RegOperand& first, const RegOperand* second)
		{
			return ((w >> 24) & 1) || (((w >> 22) & 1) && first.size == 8) ||
				   (((w >> 23) & 1) && second && second->size == 8);
		}

		constexpr uint8_t kPrefixBytes[4] = {0, 0x66, 0xF3, 0xF2};

		// regField: the ModRM reg register number; vvvv: the first source
		// (VEX only); rm: the second source.
		void emit(SimdOpWord w, int regField, int vvvv, bool wide, const Rm& rm, bool wBitSet, int immBytes)
		{
			bool x = false, b = false;
			if (rm.isReg)
				b = rm.reg.num() >= 8;
			else
				memRexBits(rm.mem, x, b);
			const bool r = regField >= 8;
			const int map = mapOf(w);
			if (useVex)
			{
				const int pp = prefixOf(w);
				const uint8_t vBits = uint8_t((~vvvv & 0xF) << 3 | (wide ? 4 : 0) | pp);
				if (!wBitSet && map == 1 && !x && !b)
				{
					write8(0xC5);
					write8(uint8_t((r ? 0 : 0x80) | vBits));
				}
				else
				{
					write8(0xC4);
					write8(uint8_t((r ? 0 : 0x80) | (x ? 0 : 0x40) | (b ? 0 : 0x20) | map));
					write8(uint8_t((wBitSet ? 0x80 : 0) | vBits));
				}
				write8(uint8_t(opcodeOf(w)));
			}
			else
			{
				if (const uint8_t p = kPrefixBytes[prefixOf(w)])
					write8(p);
				const uint8_t rex = uint8_t(0x40 | (wBitSet ? 8 : 0) | (r ? 4 : 0) | (x ? 2 : 0) | (b ? 1 : 0));
				if (rex != 0x40)
					write8(rex);
				write8(0x0F);
				if (map == 2)
					write8(0x38);
				else if (map == 3)
					write8(0x3A);
				write8(uint8_t(opcodeOf(w)));
			}
			if (rm.isReg)
				write8(uint8_t(0xC0 | (regField & 7) << 3 | (rm.reg.num() & 7)));
			else
				emitMemModRM(regField, rm.mem, immBytes);
		}

		constexpr SimdOpWord kCopies[3] = {simdOp(0x28, 0, 1), simdOp(0x6F, 1, 1), simdOp(0x28, 1, 1)};

		void simd(SimdOpWord w, RegOperand dst, RegOperand src1, const Rm& src2, int immBytes, const uint8_t* imm)
		{
			const bool wide = dst.size == 32 || src1.size == 32 || (src2.isReg && src2.reg.size == 32);
			const RegOperand* second = src2.isReg ? &src2.reg : nullptr;
			if (useVex)
			{
				Rm s2 = src2;
				RegOperand s1 = src1;
				if (commutative(w) && mapOf(w) == 1 && s2.isReg && s2.reg.num() >= 8 && s1.num() < 8)
				{
					std::swap(s1, s2.reg);
				}
				emit(w, dst.num(), noFirstSource(w) ? 0 : s1.num(), wide, s2, wBit(w, dst, second), immBytes);
			}
			else
			{
				Rm s2 = src2;
				RegOperand s1 = src1;
				if (!noFirstSource(w) && !(dst == s1))
				{
					if (s2.isReg && s2.reg == dst)
					{
						if (commutative(w))
							std::swap(s1, s2.reg);
						else
						{
							BRONTAL_FAIL("SSE4 auto mov would destroy the second source!");
							return;
						}
					}
					if (!(dst == s1))
						emit(kCopies[copyKindOf(w)], dst.num(), 0, false, Rm{true, s1, {}}, false, 0);
				}
				emit(w, dst.num(), 0, false, s2, wBit(w, dst, second), immBytes);
			}
			if (imm)
				write8(*imm);
		}
	} // namespace

	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, RegOperand src2) { simd(op, dst, src1, Rm{true, src2, {}}, 0, nullptr); }
	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, const MemOperand& src2)
	{
		simd(op, dst, src1, Rm{false, kNoReg, src2}, 0, nullptr);
	}
	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, RegOperand src2, uint8_t imm)
	{
		simd(op, dst, src1, Rm{true, src2, {}}, 1, &imm);
	}
	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, const MemOperand& src2, uint8_t imm)
	{
		simd(op, dst, src1, Rm{false, kNoReg, src2}, 1, &imm);
	}

	void xSIMDShiftImm(SimdOpWord op, RegOperand dst, RegOperand src, uint8_t imm)
	{
		// The register shifted is the rm; the digit is the reg field; VEX puts
		// the destination in vvvv.
		if (useVex)
			emit(op, digitOf(op), dst.num(), dst.size == 32, Rm{true, src, {}}, false, 1);
		else
		{
			if (!(dst == src))
				emit(kCopies[copyKindOf(op)], dst.num(), 0, false, Rm{true, src, {}}, false, 0);
			emit(op, digitOf(op), 0, false, Rm{true, dst, {}}, false, 1);
		}
		write8(imm);
	}

	void xMOVAPS(RegOperand to, RegOperand from, const SimdMoveForms& forms)
	{
		if (to == from)
			return;
		const bool wide = to.size == 32;
		if (useVex && from.num() >= 8 && to.num() < 8)
			emit(forms.alignedStore, from.num(), 0, wide, Rm{true, to, {}}, false, 0);
		else
			emit(forms.alignedLoad, to.num(), 0, wide, Rm{true, from, {}}, false, 0);
	}

	namespace
	{
		bool aligned(const MemOperand& m, const RegOperand& r)
		{
			const bool noRegs = !hasReg(m.base) && !hasReg(m.index);
			return noRegs && m.displacement % static_cast<int64_t>(r.size == 32 ? 32 : 16) == 0;
		}
		const SimdMoveForms& legacyForms(const SimdMoveForms& f)
		{
			return f.alignedLoad == f.unalignedLoad ? kMoveAps : kMoveApsUps;
		}
	} // namespace

	void xMOVAPS(RegOperand to, const MemOperand& from, const SimdMoveForms& forms)
	{
		const SimdMoveForms& f = useVex ? forms : legacyForms(forms);
		emit(aligned(from, to) ? f.alignedLoad : f.unalignedLoad, to.num(), 0, to.size == 32, Rm{false, kNoReg, from}, false, 0);
	}
	void xMOVAPS(const MemOperand& to, RegOperand from, const SimdMoveForms& forms)
	{
		const SimdMoveForms& f = useVex ? forms : legacyForms(forms);
		emit(aligned(to, from) ? f.alignedStore : f.unalignedStore, from.num(), 0, from.size == 32, Rm{false, kNoReg, to},
			false, 0);
	}

	void xMOVSS(RegOperand to, const MemOperand& from)
	{
		emit(simdOp(0x10, 2, 1), to.num(), 0, false, Rm{false, kNoReg, from}, false, 0);
	}
	void xMOVSS(const MemOperand& to, RegOperand from)
	{
		emit(simdOp(0x11, 2, 1), from.num(), 0, false, Rm{false, kNoReg, to}, false, 0);
	}
	void xMOVSS(RegOperand dst, RegOperand src1, RegOperand src2)
	{
		if (src1 == src2)
			return xMOVAPS(dst, src1);
		if (useVex)
		{
			if (src2.num() >= 8 && dst.num() < 8)
				emit(simdOp(0x11, 2, 1), src2.num(), src1.num(), false, Rm{true, dst, {}}, false, 0);
			else
				emit(simdOp(0x10, 2, 1), dst.num(), src1.num(), false, Rm{true, src2, {}}, false, 0);
			return;
		}
		if (!(dst == src1))
			xMOVAPS(dst, src1);
		emit(simdOp(0x10, 2, 1), dst.num(), 0, false, Rm{true, src2, {}}, false, 0);
	}

	void xMOVD(RegOperand to, RegOperand from)
	{
		if (to.size >= 16)
			emit(op::MOVD_TO_XMM, to.num(), 0, false, Rm{true, from, {}}, from.size == 8, 0);
		else
			emit(op::MOVD_FROM_XMM, from.num(), 0, false, Rm{true, to, {}}, to.size == 8, 0);
	}
	void xMOVD(RegOperand xmmTo, const MemOperand& from)
	{
		emit(op::MOVD_TO_XMM, xmmTo.num(), 0, false, Rm{false, kNoReg, from}, from.operandSize == 8, 0);
	}
	void xMOVD(const MemOperand& to, RegOperand xmmFrom)
	{
		emit(op::MOVD_FROM_XMM, xmmFrom.num(), 0, false, Rm{false, kNoReg, to}, to.operandSize == 8, 0);
	}
} // namespace x86Emitter
