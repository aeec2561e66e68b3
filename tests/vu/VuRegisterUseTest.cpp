// Every entry of the sixteen register-use tables of both copies against a
// golden written from the operation list: pipe, latency, VF and VI use.

#include "VuTestRig.h"

#include "vu/VuOperations.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{
	// Each value names one pattern of register use, and expected() holds one switch case for it.
	// Operations that read and write the same registers share a value and differ only in toAcc or
	// cycles, as Div and Rsqrt do with 7 and 13.
	enum class Use
	{
		None, Arith, ArithBc, ArithQ, ArithI, Outer, Convert, Clip, Move, Mr32, Lq, Lqid, Sq, Sqid, Ilw, Isw, IntRR,
		IntRI, Mfir, Mtir, Rinit, Rxor, Rget, Rnext, Mfp, Div, Sqrt, Rsqrt, Waitq, EfuVector, EfuScalar, Waitp,
		FsRead, Fsset, FmRead, FcRead, Fcset, Fcget, B, Bal, Jr, Jalr, Branch2, Xtop, Xgkick
	};
	// With toAcc set, expected() reports VF write register 0 for the arithmetic patterns instead
	// of the fd field, while the write mask stays dest. The cycles value is copied unchanged into
	// the result.
	struct Golden
	{
		Use use;
		bool toAcc;
		int cycles;
	};

	// The operation an upper word names.
	Golden upperGolden(uint32_t w)
	{
		const uint32_t op = w & 63;
		// These 28 opcodes come in groups of four whose low two bits choose the lane of ft that is
		// broadcast. Opcode 5 has low bits 1, so expected() computes the lane mask 8 >> 1 = 4,
		// which is y.
		if (op < 28)
			return {Use::ArithBc, false, 0};
		if (op < 40)
		{
			// Of the twelve opcodes 28 to 39, these five take Q as the second operand and the
			// other seven take I.
			static const uint32_t q[] = {28, 32, 33, 36, 37};
			for (uint32_t x : q)
				if (x == op)
					return {Use::ArithQ, false, 0};
			return {Use::ArithI, false, 0};
		}
		// Opcode 46 lies inside the arithmetic range below, so it has to be tested first. It reads
		// and writes xyz only, whatever dest says.
		if (op == 46)
			return {Use::Outer, false, 0};
		if (op < 48)
			return {Use::Arith, false, 0};
		if (op < 60)
			return {Use::None, false, 0};
		// Opcodes 60 to 63 are extended by bits 6 to 10, the bits that hold fd in other words.
		// That leaves no fd to write, so these operations report ACC, ft or no VF register as
		// their target. Opcode 62 with i = 7 gives e = 2, which is ArithI into ACC.
		const uint32_t e = op - 60, i = (w >> 6) & 31;
		switch (i)
		{
			case 0: case 1: case 2: case 3: case 6: return {Use::ArithBc, true, 0};
			case 4: case 5: return {Use::Convert, false, 0};
			// The toAcc flag is set for the whole row, but expected() ignores it for Convert,
			// which writes ft, and for Clip, which writes no VF register.
			case 7: return {e == 0 ? Use::ArithQ : e == 1 ? Use::Convert : e == 2 ? Use::ArithI : Use::Clip, true, 0};
			case 8: case 9: return {e < 2 ? Use::ArithQ : Use::ArithI, true, 0};
			case 10: return {e < 3 ? Use::Arith : Use::None, true, 0};
			case 11: return {e < 2 ? Use::Arith : e == 2 ? Use::Outer : Use::None, true, 0};
			default: return {Use::None, false, 0};
		}
	}

	Golden lowerGolden(uint32_t w)
	{
		const uint32_t op = w >> 25;
		struct Row
		{
			uint32_t op;
			Use use;
			int cycles;
		};
		static const Row main[] = {{0x00, Use::Lq, 0}, {0x01, Use::Sq, 0}, {0x04, Use::Ilw, 4}, {0x05, Use::Isw, 0},
			{0x08, Use::IntRI, 0}, {0x09, Use::IntRI, 0}, {0x10, Use::FcRead, 0}, {0x11, Use::Fcset, 0},
			{0x12, Use::FcRead, 0}, {0x13, Use::FcRead, 0}, {0x14, Use::FsRead, 0}, {0x15, Use::Fsset, 0},
			{0x16, Use::FsRead, 0}, {0x17, Use::FsRead, 0}, {0x18, Use::FmRead, 0}, {0x1a, Use::FmRead, 0},
			{0x1b, Use::FmRead, 0}, {0x1c, Use::Fcget, 0}, {0x20, Use::B, 0}, {0x21, Use::Bal, 0}, {0x24, Use::Jr, 0},
			{0x25, Use::Jalr, 0}, {0x28, Use::Branch2, 0}, {0x29, Use::Branch2, 0}, {0x2c, Use::Jr, 0},
			{0x2d, Use::Jr, 0}, {0x2e, Use::Jr, 0}, {0x2f, Use::Jr, 0}};
		// Only primary opcode 0x40 is split further by its low bits. Any other opcode without a
		// row in the table is expected to use nothing.
		if (op != 0x40)
		{
			for (const Row& r : main)
				if (r.op == op)
					return {r.use, false, r.cycles};
			return {Use::None, false, 0};
		}
		const uint32_t s = w & 63;
		if (s == 0x30 || s == 0x31 || s == 0x34 || s == 0x35)
			return {Use::IntRR, false, 0};
		if (s == 0x32)
			return {Use::IntRI, false, 0};
		if (s < 0x3c)
			return {Use::None, false, 0};
		// Here op is not an opcode but the combined index computed below: bits 6 to 10 times four,
		// plus the low two bits. Rsqrt is 58 because its field is 14 and its low bits are 2, and
		// 14 * 4 + 2 = 58.
		static const Row ext[] = {{48, Use::Move, 0}, {49, Use::Mr32, 0}, {52, Use::Lqid, 0}, {53, Use::Sqid, 0},
			{54, Use::Lqid, 0}, {55, Use::Sqid, 0}, {56, Use::Div, 7}, {57, Use::Sqrt, 7}, {58, Use::Rsqrt, 13},
			{59, Use::Waitq, 0}, {60, Use::Mtir, 0}, {61, Use::Mfir, 0}, {62, Use::Ilw, 4}, {63, Use::Isw, 0},
			{64, Use::Rnext, 0}, {65, Use::Rget, 0}, {66, Use::Rinit, 0}, {67, Use::Rxor, 0}, {100, Use::Mfp, 0},
			{104, Use::Xtop, 0}, {105, Use::Xtop, 0}, {108, Use::Xgkick, 0}, {112, Use::EfuVector, 11},
			{113, Use::EfuVector, 18}, {114, Use::EfuVector, 18}, {115, Use::EfuVector, 24}, {116, Use::EfuVector, 54},
			{117, Use::EfuVector, 54}, {118, Use::EfuVector, 12}, {120, Use::EfuScalar, 12}, {121, Use::EfuScalar, 18},
			{122, Use::EfuScalar, 12}, {123, Use::Waitp, 0}, {124, Use::EfuScalar, 29}, {125, Use::EfuScalar, 54},
			{126, Use::EfuScalar, 44}};
		const uint32_t index = ((w >> 6) & 31) * 4 + (s & 3);
		for (const Row& r : ext)
			if (r.op == index)
				return {r.use, false, r.cycles};
		return {Use::None, false, 0};
	}

	VuRegisterUse expected(const Golden& g, uint32_t w)
	{
		// Zero initialisation is the whole answer for Use::None, and it supplies the fields that
		// Waitq, Waitp and B leave alone.
		VuRegisterUse u{};
		const uint8_t dest = (w >> 21) & 15, ft = (w >> 16) & 31, fs = (w >> 11) & 31, fd = (w >> 6) & 31;
		// VI use is a bit mask with one bit per register. The fields are five bits wide but there
		// are sixteen integer registers, so the top bit is dropped: a field of 17 marks VI1. The
		// kVuUse flags for Q, P, I, R and the flag registers go into the same two masks.
		const uint32_t it = 1u << ((w >> 16) & 15), is = 1u << ((w >> 11) & 15), id = 1u << ((w >> 6) & 15);
		const uint8_t bc = static_cast<uint8_t>(8 >> (w & 3));
		// The lane selectors fsf and ftf overlap the dest field, being bits 21 to 22 and 23 to 24.
		// Selector 0 gives mask 8 for x, and selector 3 gives 8 >> 3 = 1 for w.
		const uint8_t fsf = static_cast<uint8_t>(8 >> ((w >> 21) & 3)), ftf = static_cast<uint8_t>(8 >> ((w >> 23) & 3));
		auto set = [&](uint8_t pipe, uint8_t vw, uint8_t vwm, uint8_t r0, uint8_t m0, uint8_t r1, uint8_t m1,
					   uint32_t viw, uint32_t vir) {
			u.pipe = pipe;
			u.vfWrite = vw;
			u.vfWriteMask = vwm;
			u.vfRead0 = r0;
			u.vfRead0Mask = m0;
			u.vfRead1 = r1;
			u.vfRead1Mask = m1;
			u.viWrite = viw;
			u.viRead = vir;
		};
		const uint8_t write = g.toAcc ? 0 : fd;
		switch (g.use)
		{
			case Use::None: break;
			case Use::Arith: set(kVuPipeFmac, write, dest, fs, dest, ft, dest, 0, 0); break;
			case Use::ArithBc: set(kVuPipeFmac, write, dest, fs, dest, ft, bc, 0, 0); break;
			case Use::ArithQ: set(kVuPipeFmac, write, dest, fs, dest, 0, 0, 0, kVuUseQ); break;
			case Use::ArithI: set(kVuPipeFmac, write, dest, fs, dest, 0, 0, 0, kVuUseI); break;
			case Use::Outer: set(kVuPipeFmac, write, 0xe, fs, 0xe, ft, 0xe, 0, 0); break;
			// The second read is register 0 with mask 0xff, wider than the four lanes. The
			// comparison is exact, so a mask of 0 here would not match the tables.
			case Use::Convert: set(kVuPipeFmac, ft, dest, fs, dest, 0, 0xff, 0, 0); break;
			// Clip tests xyz of fs against w of ft, hence masks 0xe and 1. The clip flag is both
			// read and written because the new result is shifted into the old ones.
			case Use::Clip: set(kVuPipeFmac, 0, 0, fs, 0xe, ft, 1, kVuUseClip, kVuUseClip); break;
			case Use::Move:
				// A move to VF0 is expected to use nothing at all, not even a pipe. The other
				// operations that write ft have no such exception.
				if (ft)
					set(kVuPipeFmac, ft, dest, fs, dest, 0, 0, 0, 0);
				break;
			// Each written lane takes its value from the next one, with w taking x, so the read
			// mask is dest rotated right within four bits. Writing x, mask 8, reads y, mask 4;
			// writing w, mask 1, reads x, mask 8.
			case Use::Mr32: set(kVuPipeFmac, ft, dest, fs, static_cast<uint8_t>(((dest >> 1) | (dest << 3)) & 15), 0, 0xff, 0, 0); break;
			case Use::Lq: set(kVuPipeFmac, ft, dest, 0, 0, 0, 0, 0, is); break;
			// The address register is stepped as well as used, so it appears as both read and
			// written. Loads take it from the fs field, and the stores below from the ft field.
			case Use::Lqid: set(kVuPipeFmac, ft, dest, 0, 0, 0, 0, is, is); break;
			case Use::Sq: set(kVuPipeFmac, 0, 0, fs, dest, 0, 0, 0, it); break;
			case Use::Sqid: set(kVuPipeFmac, 0, 0, fs, dest, 0, 0, it, it); break;
			case Use::Ilw: set(kVuPipeIalu, 0, 0, 0, 0, 0, 0, it, is); break;
			case Use::Isw: set(kVuPipeIalu, 0, 0, 0, 0, 0, 0, 0, it | is); break;
			case Use::IntRR: set(kVuPipeIalu, 0, 0, 0, 0, 0, 0, id, it | is); break;
			case Use::IntRI: set(kVuPipeIalu, 0, 0, 0, 0, 0, 0, it, is); break;
			case Use::Mfir: set(kVuPipeFmac, ft, dest, 0, 0, 0, 0, 0, is); break;
			case Use::Mtir: set(kVuPipeFmac, 0, 0, fs, fsf, 0, 0, it, 0); break;
			case Use::Rinit: set(kVuPipeFmac, 0, 0, fs, fsf, 0, 0, kVuUseR, 0); break;
			case Use::Rxor: set(kVuPipeFmac, 0, 0, fs, fsf, 0, 0, kVuUseR, kVuUseR); break;
			case Use::Rget: set(kVuPipeFmac, ft, dest, 0, 0, 0, 0, 0, kVuUseR); break;
			case Use::Rnext: set(kVuPipeFmac, ft, dest, 0, 0, 0, 0, kVuUseR, kVuUseR); break;
			case Use::Mfp: set(kVuPipeFmac, ft, dest, 0, 0, 0, 0, 0, kVuUseP); break;
			case Use::Div: set(kVuPipeFdiv, 0, 0, fs, fsf, ft, ftf, kVuUseQ, 0); break;
			case Use::Sqrt: set(kVuPipeFdiv, 0, 0, 0, 0, ft, ftf, kVuUseQ, 0); break;
			case Use::Rsqrt: set(kVuPipeFdiv, 0, 0, fs, fsf, ft, ftf, kVuUseQ, 0); break;
			case Use::Waitq: u.pipe = kVuPipeFdiv; break;
			case Use::EfuVector: set(kVuPipeEfu, 0, 0, fs, dest, 0, 0, kVuUseP, 0); break;
			case Use::EfuScalar: set(kVuPipeEfu, 0, 0, fs, fsf, 0, 0, kVuUseP, 0); break;
			case Use::Waitp: u.pipe = kVuPipeEfu; break;
			case Use::FsRead: set(kVuPipeFmac, 0, 0, 0, 0, 0, 0, it, kVuUseStatus); break;
			case Use::Fsset: set(kVuPipeFmac, 0, 0, 0, 0, 0, 0, kVuUseStatus, 0); break;
			case Use::FmRead: set(kVuPipeFmac, 0, 0, 0, 0, 0, 0, it, kVuUseMac | is); break;
			// The result of these clip tests goes to VI1 whatever the word's fields hold, unlike
			// Fcget, which writes the register named by ft.
			case Use::FcRead: set(kVuPipeFmac, 0, 0, 0, 0, 0, 0, 1u << 1, kVuUseClip); break;
			case Use::Fcset: set(kVuPipeFmac, 0, 0, 0, 0, 0, 0, kVuUseClip, 0); break;
			case Use::Fcget: set(kVuPipeFmac, 0, 0, 0, 0, 0, 0, it, kVuUseClip); break;
			case Use::B: u.pipe = kVuPipeBranch; break;
			case Use::Bal: set(kVuPipeBranch, 0, 0, 0, 0, 0, 0, it, 0); break;
			case Use::Jr: set(kVuPipeBranch, 0, 0, 0, 0, 0, 0, 0, is); break;
			case Use::Jalr: set(kVuPipeBranch, 0, 0, 0, 0, 0, 0, it, is); break;
			case Use::Branch2: set(kVuPipeBranch, 0, 0, 0, 0, 0, 0, 0, it | is); break;
			case Use::Xtop: set(kVuPipeIalu, 0, 0, 0, 0, 0, 0, it, 0); break;
			case Use::Xgkick: set(kVuPipeXgkick, 0, 0, 0, 0, 0, 0, 0, is); break;
		}
		// Set after the switch so that it also covers the cases that assign only the pipe.
		u.cycles = g.cycles;
		return u;
	}

	std::string describe(const VuRegisterUse& u)
	{
		// Comparing this text instead of the structs keeps padding bytes out of the result and
		// makes a failure print all fields of both sides.
		char s[160];
		std::snprintf(s, sizeof(s), "pipe %u write %u/%x read0 %u/%x read1 %u/%x viW %x viR %x cycles %d", u.pipe,
			u.vfWrite, u.vfWriteMask, u.vfRead0, u.vfRead0Mask, u.vfRead1, u.vfRead1Mask, u.viWrite, u.viRead, u.cycles);
		return s;
	}
} // namespace

// Each unit gets eight samples of 512 words: 64 upper, 128 upper extended, 128 lower, 64 lower
// special and 128 lower extended. The generator has a fixed seed, so a failing word turns up again
// on the next run.
TEST(VuRegisterUse, AllSixteenTablesOfBothCopiesMatchTheGolden)
{
	std::mt19937 rng(16);
	for (int unit = 0; unit < 2; unit++)
	{
		const VuOperationTables& t = vuOperationTables(unit);
		VuRegisterFile& regs = unit == 0 ? *vu0Regs : *vu1Regs;
		// Each table entry is checked where its own index selects it, through
		// the table itself and through the top-level dispatch.
		auto check = [&](uint32_t word, bool upper, VuUseHandler direct, const char* table, uint32_t index) {
			const Golden g = upper ? upperGolden(word) : lowerGolden(word);
			const VuRegisterUse want = expected(g, word);
			VuRegisterUse viaTable{}, viaTop{};
			// A handler receives only the struct to fill and takes the instruction from its unit's
			// register file, so the word must be stored before either call.
			regs.code = word;
			direct(viaTable);
			(upper ? (*t.upperUse)[word & 63] : (*t.lowerUse)[word >> 25])(viaTop);
			// A failed ASSERT returns from the lambda only, so the loops go on and later words are
			// still checked.
			for (const VuRegisterUse* got : {&viaTable, &viaTop})
				ASSERT_EQ(describe(*got), describe(want))
					<< "unit " << unit << " table " << table << " index " << index << " word " << std::hex << word;
		};
		for (int sample = 0; sample < 8; sample++)
		{
			const uint32_t fields = rng() & 0x01fff800u; // dest, ft, fs
			// For i from 60 to 63 the random bits 6 to 10 pick the extended operation, so the last
			// four entries are tested as dispatchers.
			for (uint32_t i = 0; i < 64; i++)
				check(fields | ((rng() & 31) << 6) | i, true, (*t.upperUse)[i], "upper", i);
			for (uint32_t e = 0; e < 4; e++)
				for (uint32_t i = 0; i < 32; i++)
					check(fields | (i << 6) | (60 + e), true, (*t.upperExtUse[e])[i], "upper ext", e * 32 + i);
			const uint32_t lowFields = rng() & 0x01ffffffu;
			for (uint32_t i = 0; i < 128; i++)
				check((i << 25) | lowFields, false, (*t.lowerUse)[i], "lower", i);
			// Bits 6 to 10 stay random here, so entries 0x3c to 0x3f forward to varying extended
			// operations.
			for (uint32_t i = 0; i < 64; i++)
				check((0x40u << 25) | (lowFields & ~63u) | i, false, (*t.lowerSpecialUse)[i], "lower special", i);
			// Only ft, fs and the dest bits survive from the sample, since bits 0 to 10 are the
			// index under test. With e = 2 and i = 14 the word ends in (14 << 6) | 0x3e, which
			// lowerGolden() resolves to 58.
			for (uint32_t e = 0; e < 4; e++)
				for (uint32_t i = 0; i < 32; i++)
					check((0x40u << 25) | (lowFields & 0x01ff0000u) | (lowFields & 0xf800u) | (i << 6) | (0x3c + e), false,
						(*t.lowerExtUse[e])[i], "lower ext", e * 32 + i);
		}
	}
}
