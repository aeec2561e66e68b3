/*
 * Writes x86-64 machine code straight to a per-thread cursor, which the caller must first point at
 * enough writable room. The instruction functions choose an opcode, taking a short form where the
 * operands allow one; emitOp then lays down prefix, REX, opcode and ModRM, and emitMemModRM adds
 * SIB and displacement for memory. A base address, if used, must be set before xPrologue and stay
 * the same, since xPrologue loads it into baseReg and later memory operands may be encoded
 * relative to it. Forward jumps leave a hole that xSetJumpTarget fills in.
 */
#include "common/emitter/x86Emitter.h"

#include "common/Assertions.h"

#include <cstring>
#include <initializer_list>

namespace x86Emitter
{
	namespace
	{
		thread_local uint8_t* t_cursor = nullptr;
		thread_local const void* t_base = nullptr;

		bool fitsS8(int64_t v) { return v >= -128 && v <= 127; }
		bool fitsS32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
		bool fitsU32(int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); }

		// What a ModRM operand is: a register, or memory.
		struct Rm
		{
			bool isReg;
			RegOperand reg;
			MemOperand mem;
		};
		Rm rmReg(RegOperand r) { return {true, r, {}}; }
		Rm rmMem(const MemOperand& m) { return {false, kNoReg, m}; }

		bool hasReg(const RegOperand& r) { return r.id >= 0; }

		// REX.X and REX.B of a memory operand.
		void memRexBits(const MemOperand& m, bool& x, bool& b)
		{
			x = b = false;
			const bool base = hasReg(m.base), index = hasReg(m.index);
			if (!base && !index)
				return;
			if (!base)
			{
				if (m.scale == 0)
					b = m.index.num() >= 8; // a lone register is the rm
				else
					x = m.index.num() >= 8;
				return;
			}
			b = m.base.num() >= 8;
			if (index && !(m.index.num() == 4 && m.index.size == 8 && m.base.num() == 4))
				x = m.index.num() >= 8;
		}

		void emitRex(bool w, bool r, bool x, bool b, bool force)
		{
			// REX is 0100WRXB: a 64-bit operation on r8 as rm gives 0x49. An empty 0x40 is left
			// out unless a byte register needs it.
			const uint8_t rex = uint8_t(0x40 | (w ? 8 : 0) | (r ? 4 : 0) | (x ? 2 : 0) | (b ? 1 : 0));
			if (rex != 0x40 || force)
				write8(rex);
		}

		// Without a REX prefix, byte encodings 4 to 7 mean ah, ch, dh and bh; ids from 16 up mark
		// the byte registers that need one, even an empty one.
		bool byteNeedsRex(const RegOperand& r) { return r.size == 1 && r.id >= 16; }

		void emitDisp(int kind, int64_t disp)
		{
			// kind is the mod field of ModRM: 0 no displacement, 1 one byte, 2 four bytes. Only
			// the low 32 bits are written, so a farther displacement has to go through
			// xComplexAddress first.
			if (kind == 1)
				write8(static_cast<uint8_t>(disp));
			else if (kind == 2)
				write32(static_cast<uint32_t>(disp));
		}

		int dispKind(int64_t d) { return d == 0 ? 0 : fitsS8(d) ? 1 : 2; }
	} // namespace

	// The ModRM, SIB and displacement of a memory operand; the cursor is at
	// the ModRM byte and immBytes follow the displacement.
	void emitMemModRM(int regField, const MemOperand& m, int immBytes)
	{
		const uint8_t r = static_cast<uint8_t>((regField & 7) << 3);
		const bool base = hasReg(m.base), index = hasReg(m.index);
		if (!base && !index)
		{
			const int64_t a = m.displacement;
			// An absolute address tries the base register first, since one byte of displacement is
			// the shortest form, then RIP, then the base with four bytes.
			const int64_t fromBase = t_base ? a - reinterpret_cast<int64_t>(t_base) : 0;
			if (t_base && fitsS8(fromBase))
			{
				// rm 3 is rbx, so running code must hold t_base there.
				write8(uint8_t(0x40 | r | 3));
				write8(static_cast<uint8_t>(fromBase));
				return;
			}
			// RIP counts from the end of the instruction: ModRM, four displacement bytes and the
			// immediate. With the cursor at 0x1000, one immediate byte and a target of 0x2000,
			// that is 0x2000 - 0x1006 = 0xFFA. A wrong immBytes shifts the address.
			const int64_t rip = a - (reinterpret_cast<int64_t>(t_cursor) + 5 + immBytes);
			if (fitsS32(rip))
			{
				write8(uint8_t(0x00 | r | 5));
				write32(static_cast<uint32_t>(rip));
				return;
			}
			if (t_base && fitsS32(fromBase))
			{
				write8(uint8_t(0x80 | r | 3));
				write32(static_cast<uint32_t>(fromBase));
				return;
			}
			// The disp32 is sign-extended: only the low 2 GiB are reachable.
			BRONTAL_ASSERT(fitsS32(a), "absolute memory operand beyond 2 GiB");
			// Mod 0 with rm 5 means RIP in 64-bit mode, so a plain disp32 needs a SIB byte; 0x25
			// says no base and no index.
			write8(uint8_t(0x00 | r | 4));
			write8(0x25);
			write32(static_cast<uint32_t>(a));
			return;
		}
		if (!base && m.scale == 0)
		{
			const int reg = m.index.num() & 7;
			int kind = dispKind(m.displacement);
			// rbp and r13 with mod 0 would mean RIP plus disp32, so they get an explicit zero
			// byte: [rbp] is encoded as [rbp+0].
			if (kind == 0 && reg == 5)
				kind = 1;
			write8(uint8_t(kind << 6 | r | reg));
			if (reg == 4)
				write8(0x24); // rsp and r12 as rm need a SIB byte
			emitDisp(kind, m.displacement);
			return;
		}
		if (!base)
		{
			write8(uint8_t(0x00 | r | 4));
			// SIB base 5 under mod 0 stands for no base and always takes four displacement bytes,
			// even for 0.
			write8(uint8_t(m.scale << 6 | (m.index.num() & 7) << 3 | 5));
			write32(static_cast<uint32_t>(m.displacement));
			return;
		}
		int kind = dispKind(m.displacement);
		if (kind == 0 && (m.base.num() & 7) == 5)
			kind = 1;
		write8(uint8_t(kind << 6 | r | 4));
		// Index 4 without REX.X means no index, which is how mem() writes a plain rsp.
		const int idx = index ? (m.index.num() & 7) : 4;
		write8(uint8_t(m.scale << 6 | idx << 3 | (m.base.num() & 7)));
		emitDisp(kind, m.displacement);
	}

	namespace
	{
		// prefix bytes (66 / mandatory), REX, opcode, ModRM.
		void emitOp(std::initializer_list<uint8_t> opcode, int regField, bool regFieldExt, const Rm& rm,
			uint32_t size, int immBytes, bool forceRex = false)
		{
			// 0x66 has to come before REX, which counts only right in front of the opcode.
			if (size == 2)
				write8(0x66);
			bool x = false, b = false;
			if (rm.isReg)
				b = rm.reg.num() >= 8;
			else
				memRexBits(rm.mem, x, b);
			// The upper bit of the reg field travels as regFieldExt, because regField may be an
			// opcode extension rather than a register.
			emitRex(size == 8, regFieldExt, x, b, forceRex || (rm.isReg && byteNeedsRex(rm.reg)));
			for (uint8_t o : opcode)
				write8(o);
			if (rm.isReg)
				write8(uint8_t(0xC0 | (regField & 7) << 3 | (rm.reg.num() & 7)));
			else
				emitMemModRM(regField, rm.mem, immBytes);
		}

		void emitImm(uint32_t size, int64_t imm)
		{
			// An 8-byte operation also takes four bytes, which the processor sign-extends.
			if (size == 1)
				write8(static_cast<uint8_t>(imm));
			else if (size == 2)
				write16(static_cast<uint16_t>(imm));
			else
				write32(static_cast<uint32_t>(imm));
		}
		int immBytesOf(uint32_t size) { return size == 1 ? 1 : size == 2 ? 2 : 4; }
	} // namespace

	uint8_t* getCursor() { return t_cursor; }
	void setCursor(uint8_t* p) { t_cursor = p; }
	// Skips bytes without writing them, as for a jump distance filled in later.
	void advance(int bytes) { t_cursor += bytes; }
	uint8_t* write8(uint8_t v)
	{
		uint8_t* at = t_cursor;
		*t_cursor++ = v;
		return at;
	}
	uint8_t* write16(uint16_t v)
	{
		uint8_t* at = t_cursor;
		std::memcpy(t_cursor, &v, 2);
		t_cursor += 2;
		return at;
	}
	uint8_t* write32(uint32_t v)
	{
		uint8_t* at = t_cursor;
		std::memcpy(t_cursor, &v, 4);
		t_cursor += 4;
		return at;
	}
	uint8_t* write64(uint64_t v)
	{
		uint8_t* at = t_cursor;
		std::memcpy(t_cursor, &v, 8);
		t_cursor += 8;
		return at;
	}
	const void* getBaseAddress() { return t_base; }
	void setBaseAddress(const void* p) { t_base = p; }

	MemOperand mem(const AddressExpr& a, uint32_t size)
	{
		MemOperand m;
		m.operandSize = size;
		m.base = a.base;
		m.index = a.index;
		m.displacement = a.displacement;
		m.scale = a.factor;
		// The SIB index cannot be rsp, so a lone rsp moves to the base, with index 4 standing for
		// none.
		if (hasReg(a.index) && a.index.num() == 4 && a.index.size == 8 && !hasReg(a.base))
		{
			m.base = rsp;
			m.index = rsp;
			m.scale = 0;
			return m;
		}
		if (hasReg(a.index) && a.index.num() == 4 && a.index.size == 8)
		{
			m.base = rsp;
			m.scale = 0;
			return m;
		}
		if (!hasReg(a.index))
		{
			// One register alone goes into index with scale 0, the form emitMemModRM can write
			// without a SIB byte. rsp has no such form and stays the base.
			m.index = a.base;
			m.scale = 0;
			m.base = hasReg(a.base) && a.base.num() == 4 ? a.base : kNoReg;
			if (hasReg(m.base))
				m.index = rsp;
			return m;
		}
		switch (a.factor)
		{
			case 0: case 1: m.scale = 0; break;
			case 2: m.scale = 1; break;
			// Factors 3, 5 and 9 are built from the index twice: index*3 is index + index*2, which
			// takes up the base slot.
			case 3: m.scale = 1; m.base = a.index; break;
			case 4: m.scale = 2; break;
			case 5: m.scale = 2; m.base = a.index; break;
			case 8: m.scale = 3; break;
			case 9: m.scale = 3; m.base = a.index; break;
			default: BRONTAL_FAIL("address factor cannot be encoded"); break;
		}
		if (a.factor == 1 && !hasReg(a.base))
			m.scale = 0;
		return m;
	}

	// ---- MOV
	void xMOV(RegOperand to, RegOperand from)
	{
		// Nothing is written for a move onto itself, so it cannot serve to clear the upper half of
		// a 64-bit register.
		if (to == from)
			return;
		emitOp({uint8_t(to.size == 1 ? 0x88 : 0x89)}, from.num(), from.num() >= 8, rmReg(to), to.size, 0,
			byteNeedsRex(from));
	}
	void xMOV(RegOperand to, const MemOperand& from)
	{
		emitOp({uint8_t(to.size == 1 ? 0x8A : 0x8B)}, to.num(), to.num() >= 8, rmMem(from), to.size, 0, byteNeedsRex(to));
	}
	void xMOV(const MemOperand& to, RegOperand from)
	{
		emitOp({uint8_t(from.size == 1 ? 0x88 : 0x89)}, from.num(), from.num() >= 8, rmMem(to), from.size, 0,
			byteNeedsRex(from));
	}
	void xMOV(const MemOperand& to, int32_t imm)
	{
		const uint32_t size = to.operandSize ? to.operandSize : 4;
		emitOp({uint8_t(size == 1 ? 0xC6 : 0xC7)}, 0, false, rmMem(to), size, immBytesOf(size));
		emitImm(size, imm);
	}
	void xMOV(RegOperand to, int64_t imm, bool preserveFlags)
	{
		const RegOperand r32 = to.size == 8 ? gpr32(to.id) : to;
		// xor is shorter than mov but changes the flags. Writing the 32-bit register also clears
		// the upper half, so r32 is enough for 8 bytes.
		if (imm == 0 && !preserveFlags && to.size >= 4)
			return xALU(ALU_XOR, r32, r32);
		// 0xFFFFFFFF takes this branch and is zero-extended by the 32-bit mov; -1 in an 8-byte
		// register goes on to 0xC7, which sign-extends. Values outside both ranges need xMOV64, as
		// only the low four bytes are kept.
		if (to.size < 8 || fitsU32(imm))
		{
			const RegOperand r = to.size < 8 ? to : r32;
			if (r.size == 2)
				write8(0x66);
			emitRex(false, false, false, r.num() >= 8, byteNeedsRex(r));
			write8(uint8_t((r.size == 1 ? 0xB0 : 0xB8) + (r.num() & 7)));
			emitImm(r.size, imm);
			return;
		}
		emitOp({0xC7}, 0, false, rmReg(to), 8, 4);
		write32(static_cast<uint32_t>(imm));
	}
	void xMOV64(RegOperand to, int64_t imm)
	{
		if (fitsU32(imm) || fitsS32(imm))
			return xMOV(to, imm);
		emitRex(true, false, false, to.num() >= 8, false);
		write8(uint8_t(0xB8 + (to.num() & 7)));
		write64(static_cast<uint64_t>(imm));
	}
	void xMOVZX(RegOperand to, RegOperand from16) { emitOp({0x0F, 0xB7}, to.num(), to.num() >= 8, rmReg(from16), to.size == 8 ? 8 : 4, 0); }
	void xMOVZX(RegOperand to, const MemOperand& m) { emitOp({0x0F, 0xB7}, to.num(), to.num() >= 8, rmMem(m), to.size == 8 ? 8 : 4, 0); }
	void xMOVSX(RegOperand to, RegOperand from16) { emitOp({0x0F, 0xBF}, to.num(), to.num() >= 8, rmReg(from16), to.size == 8 ? 8 : 4, 0); }
	void xMOVSX(RegOperand to, const MemOperand& m) { emitOp({0x0F, 0xBF}, to.num(), to.num() >= 8, rmMem(m), to.size == 8 ? 8 : 4, 0); }

	// ---- ALU
	void xALU(AluOp op, RegOperand to, RegOperand from)
	{
		// The op number picks a row of eight opcodes: op 6 on a 4-byte register gives 6*8+1 =
		// 0x31. With an immediate the same number goes into the reg field.
		emitOp({uint8_t(op * 8 + (to.size == 1 ? 0 : 1))}, from.num(), from.num() >= 8, rmReg(to), to.size, 0,
			byteNeedsRex(from));
	}
	void xALU(AluOp op, RegOperand to, const MemOperand& from)
	{
		emitOp({uint8_t(op * 8 + (to.size == 1 ? 2 : 3))}, to.num(), to.num() >= 8, rmMem(from), to.size, 0,
			byteNeedsRex(to));
	}
	void xALU(AluOp op, const MemOperand& to, RegOperand from)
	{
		emitOp({uint8_t(op * 8 + (from.size == 1 ? 0 : 1))}, from.num(), from.num() >= 8, rmMem(to), from.size, 0,
			byteNeedsRex(from));
	}
	void xALU(AluOp op, RegOperand to, int32_t imm)
	{
		// 0x83 sign-extends one byte to the operand size, which saves immediate bytes.
		if (to.size != 1 && fitsS8(imm))
		{
			emitOp({0x83}, op, false, rmReg(to), to.size, 1);
			write8(static_cast<uint8_t>(imm));
			return;
		}
		if (to.num() == 0)
		{
			if (to.size == 2)
				write8(0x66);
			emitRex(to.size == 8, false, false, false, false);
			write8(uint8_t(op * 8 + (to.size == 1 ? 4 : 5)));
		}
		else
			emitOp({uint8_t(to.size == 1 ? 0x80 : 0x81)}, op, false, rmReg(to), to.size, immBytesOf(to.size));
		emitImm(to.size, imm);
	}
	void xALU(AluOp op, const MemOperand& to, int32_t imm)
	{
		const uint32_t size = to.operandSize ? to.operandSize : 4;
		if (size == 1)
		{
			emitOp({0x80}, op, false, rmMem(to), 1, 1);
			write8(static_cast<uint8_t>(imm));
		}
		else if (fitsS8(imm))
		{
			emitOp({0x83}, op, false, rmMem(to), size, 1);
			write8(static_cast<uint8_t>(imm));
		}
		else
		{
			emitOp({0x81}, op, false, rmMem(to), size, immBytesOf(size));
			emitImm(size, imm);
		}
	}

	void xShift(ShiftOp op, RegOperand reg, uint8_t count)
	{
		if (count == 0)
			return;
		const bool byte = reg.size == 1;
		if (count == 1)
			return emitOp({uint8_t(byte ? 0xD0 : 0xD1)}, op, false, rmReg(reg), reg.size, 0);
		emitOp({uint8_t(byte ? 0xC0 : 0xC1)}, op, false, rmReg(reg), reg.size, 1);
		write8(count);
	}
	void xGroup3(Group3Op op, RegOperand reg) { emitOp({uint8_t(reg.size == 1 ? 0xF6 : 0xF7)}, op, false, rmReg(reg), reg.size, 0); }
	void xTEST(RegOperand reg, int32_t imm)
	{
		if (reg.num() == 0)
		{
			if (reg.size == 2)
				write8(0x66);
			emitRex(reg.size == 8, false, false, false, false);
			write8(reg.size == 1 ? 0xA8 : 0xA9);
		}
		else
			emitOp({uint8_t(reg.size == 1 ? 0xF6 : 0xF7)}, 0, false, rmReg(reg), reg.size, immBytesOf(reg.size));
		emitImm(reg.size, imm);
	}
	void xTEST(const MemOperand& m, int32_t imm)
	{
		const uint32_t size = m.operandSize ? m.operandSize : 4;
		emitOp({uint8_t(size == 1 ? 0xF6 : 0xF7)}, 0, false, rmMem(m), size, immBytesOf(size));
		emitImm(size, imm);
	}
	void xINC(RegOperand reg) { emitOp({uint8_t(reg.size == 1 ? 0xFE : 0xFF)}, 0, false, rmReg(reg), reg.size, 0); }
	void xDEC(RegOperand reg) { emitOp({uint8_t(reg.size == 1 ? 0xFE : 0xFF)}, 1, false, rmReg(reg), reg.size, 0); }

	void xLEA(RegOperand to, const MemOperand& m, bool preserveFlags)
	{
		// lea is swapped for mov, add or shl where these give the same result; with preserveFlags
		// set only the mov forms are swapped in.
		const bool base = hasReg(m.base), index = hasReg(m.index);
		const RegOperand sized = [&](RegOperand r) { return RegOperand{to.size, r.id}; }(m.index);
		if (!base && !index && fitsS32(m.displacement))
			return xMOV(to, m.displacement, true);
		if (!base && index && m.scale == 0)
		{
			if (m.displacement == 0)
				return xMOV(to, sized);
			if (!preserveFlags && fitsS32(m.displacement))
			{
				xMOV(to, sized);
				return xADD(to, static_cast<int32_t>(m.displacement));
			}
		}
		else if (!base && index && m.displacement == 0 && !preserveFlags)
		{
			xMOV(to, sized);
			return xShift(SHIFT_SHL, to, static_cast<uint8_t>(m.scale));
		}
		else if (base && index && m.scale == 0)
		{
			const RegOperand b{to.size, m.base.id};
			const bool rspIndex = m.index.num() == 4 && m.index.size == 8 && m.base.num() == 4;
			if (rspIndex && m.displacement == 0)
				return xMOV(to, b);
			if (!preserveFlags)
			{
				if (rspIndex && fitsS32(m.displacement))
				{
					xMOV(to, b);
					if (m.displacement)
						xADD(to, static_cast<int32_t>(m.displacement));
					return;
				}
				// mov would overwrite an index that is also the destination before add reads it.
				if (m.displacement == 0 && to.id != m.index.id)
				{
					xMOV(to, b);
					return xADD(to, RegOperand{to.size, m.index.id});
				}
			}
		}
		emitOp({0x8D}, to.num(), to.num() >= 8, rmMem(m), to.size, 0);
	}

	void xLoadAddress(RegOperand to, const void* p)
	{
		const int64_t a = reinterpret_cast<int64_t>(p);
		const int64_t rip = a - (reinterpret_cast<int64_t>(t_cursor) + 7);
		const RegOperand r = gpr64(to.id);
		if (fitsS32(rip))
		{
			emitRex(true, r.num() >= 8, false, false, false);
			write8(0x8D);
			write8(uint8_t((r.num() & 7) << 3 | 5));
			write32(static_cast<uint32_t>(rip));
			return;
		}
		// The base register cannot be used to load itself: xPrologue calls this before it holds
		// t_base.
		if (t_base && r.num() != baseReg.num() && fitsS32(a - reinterpret_cast<int64_t>(t_base)))
			return emitOp({0x8D}, r.num(), r.num() >= 8, rmMem(mem(addr(baseReg, a - reinterpret_cast<int64_t>(t_base)))), 8, 0);
		xMOV64(r, a);
	}

	AddressExpr xComplexAddress(RegOperand scratch, const AddressExpr& a)
	{
		if (fitsS32(a.displacement))
			return a;
		AddressExpr out = a;
		RegOperand add = scratch;
		// Rewrites the far address as baseReg plus a distance and leaves scratch alone.
		if (t_base && fitsS32(a.displacement - reinterpret_cast<int64_t>(t_base)))
		{
			add = baseReg;
			out.displacement = a.displacement - reinterpret_cast<int64_t>(t_base);
		}
		else
		{
			xLoadAddress(scratch, reinterpret_cast<const void*>(a.displacement));
			out.displacement = 0;
		}
		if (!hasReg(out.index))
			out.index = add;
		else if (!hasReg(out.base))
		{
			if (out.index.id == add.id)
				out.factor += 1;
			else
			{
				out.base = add;
				if (out.factor == 0)
					out.factor = 1;
			}
		}
		return out;
	}

	void xPUSH(RegOperand r)
	{
		emitRex(false, false, false, r.num() >= 8, false);
		write8(uint8_t(0x50 + (r.num() & 7)));
	}
	void xPOP(RegOperand r)
	{
		emitRex(false, false, false, r.num() >= 8, false);
		write8(uint8_t(0x58 + (r.num() & 7)));
	}
	void xRET() { write8(0xC3); }
	void xVZEROUPPER()
	{
		write8(0xC5);
		write8(0xF8);
		write8(0x77);
	}
	void xLDMXCSR(const MemOperand& m) { emitOp({0x0F, 0xAE}, 2, false, rmMem(m), 4, 0); }

	// ---- jumps and calls
	PendingJump xForwardJump(int cc, bool wide)
	{
		if (!wide)
		{
			write8(cc == kAlways ? 0xEB : uint8_t(0x70 + cc));
			advance(1);
		}
		else
		{
			if (cc == kAlways)
				write8(0xE9);
			else
			{
				write8(0x0F);
				write8(uint8_t(0x80 + cc));
			}
			advance(4);
		}
		// end is the address after the displacement, from where the processor counts; the hole
		// before it stays unset until xSetJumpTarget.
		return {t_cursor, wide};
	}
	void xSetJumpTarget(const PendingJump& j)
	{
		// Call this with the cursor at the target. The distance goes into the bytes just before
		// end.
		const int64_t d = t_cursor - j.end;
		if (j.wide)
		{
			const int32_t v = static_cast<int32_t>(d);
			std::memcpy(j.end - 4, &v, 4);
		}
		else
		{
			BRONTAL_ASSERT(fitsS8(d), "short jump over more than 127 bytes");
			j.end[-1] = static_cast<uint8_t>(d);
		}
	}
	void xJump(int cc, const void* target, bool slide)
	{
		const int64_t t = reinterpret_cast<int64_t>(target);
		// A short jump is two bytes: from 0x1010 back to 0x1000 the distance is 0x1000 - 0x1012 =
		// -18, written as 0xEE.
		const int64_t shortDist = t - (reinterpret_cast<int64_t>(t_cursor) + 2);
		// Code that may slide keeps a margin of the long form's extra bytes.
		const int64_t tested = slide ? shortDist - (cc == kAlways ? 3 : 4) : shortDist;
		if (fitsS8(tested))
		{
			write8(cc == kAlways ? 0xEB : uint8_t(0x70 + cc));
			write8(static_cast<uint8_t>(shortDist));
			return;
		}
		if (cc == kAlways)
		{
			write8(0xE9);
			write32(static_cast<uint32_t>(t - (reinterpret_cast<int64_t>(t_cursor) + 4)));
		}
		else
		{
			write8(0x0F);
			write8(uint8_t(0x80 + cc));
			write32(static_cast<uint32_t>(t - (reinterpret_cast<int64_t>(t_cursor) + 4)));
		}
	}
	uint8_t* xJcc32(int cc, int32_t displacement)
	{
		if (cc == kAlways)
			write8(0xE9);
		else
		{
			write8(0x0F);
			write8(uint8_t(0x80 + cc));
		}
		return write32(static_cast<uint32_t>(displacement));
	}
	// Near indirect jumps and calls are 64-bit by default; the 32-bit name only keeps REX.W out.
	void xJMP(RegOperand r) { emitOp({0xFF}, 4, false, rmReg(gpr32(r.id)), 4, 0); }
	void xJMP(const MemOperand& m) { emitOp({0xFF}, 4, false, rmMem(m), 4, 0); }
	void xCALL(RegOperand r) { emitOp({0xFF}, 2, false, rmReg(gpr32(r.id)), 4, 0); }
	void xCALL(const MemOperand& m) { emitOp({0xFF}, 2, false, rmMem(m), 4, 0); }
	void xCALL(const void* target)
	{
		const int64_t rel = reinterpret_cast<int64_t>(target) - (reinterpret_cast<int64_t>(t_cursor) + 5);
		if (fitsS32(rel))
		{
			write8(0xE8);
			write32(static_cast<uint32_t>(rel));
			return;
		}
		// Out of rel32 reach the target goes through rax, whose value is lost.
		xLEA(rax, mem(addrAbs(target)), true);
		xCALL(rax);
	}

	void xFastCall(const void* target, RegOperand a1, RegOperand a2)
	{
		const RegOperand d1 = a1.size == 4 ? arg1regd : arg1reg, d2 = a2.size == 4 ? arg2regd : arg2reg;
		if (hasReg(a1) && hasReg(a2) && a2.id == d1.id && a1.id == d2.id)
		{
			// Crossed arguments go through the stack.
			xPUSH(gpr64(a1.id));
			xMOV(d2, a2);
			xPOP(arg1reg);
		}
		else if (hasReg(a2) && a2.id == d1.id)
		{
			// a2 sits in the first argument register, so it moves out before a1 moves in.
			xMOV(d2, a2);
			if (hasReg(a1))
				xMOV(d1, a1);
		}
		else
		{
			if (hasReg(a1))
				xMOV(d1, a1);
			if (hasReg(a2))
				xMOV(d2, a2);
		}
		xCALL(target);
	}
	void xFastCall(const void* target, uint32_t imm1, RegOperand a2)
	{
		// a2 goes first, as it may sit in the register the immediate overwrites.
		xMOV(a2.size == 4 ? arg2regd : arg2reg, a2);
		xMOV(arg1regd, static_cast<int64_t>(imm1));
		xCALL(target);
	}
	void xFastCall(const void* target, const MemOperand& a1mem32)
	{
		xMOV(arg1regd, a1mem32);
		xCALL(target);
	}

	SavedRegisterFrame xPrologue(bool baseFrame, bool saveBasePointer, int32_t callerOffset)
	{
		// offset counts the stack bytes since a 16-byte boundary, starting with the caller's and
		// the return address. With callerOffset 0 and a base frame it is 8 + 8 + 40 = 56, so pad
		// is 8 and calls made from the body see an aligned stack.
		SavedRegisterFrame f{baseFrame, saveBasePointer, callerOffset + 8, 0};
		if (baseFrame)
		{
			xPUSH(rbp);
			xMOV(rbp, rsp);
			f.offset += 8;
		}
		else if (saveBasePointer)
		{
			xPUSH(rbp);
			f.offset += 8;
		}
		for (RegOperand r : {rbx, r12, r13, r14, r15})
			xPUSH(r);
		f.offset += 40;
		f.pad = (16 - f.offset % 16) % 16;
		if (f.pad)
			xSUB(rsp, f.pad);
		// Only after the pushes, because this overwrites the caller's rbx.
		if (t_base)
			xLoadAddress(baseReg, t_base);
		return f;
	}
	void xEpilogue(const SavedRegisterFrame& f)
	{
		if (f.pad)
			xADD(rsp, f.pad);
		// Reverse order of xPrologue; rsp must be back where the prologue left it, and the ret is
		// up to the caller.
		for (RegOperand r : {r15, r14, r13, r12, rbx})
			xPOP(r);
		if (f.baseFrame)
			write8(0xC9);
		else if (f.saveBasePointer)
			xPOP(rbp);
	}
} // namespace x86Emitter
