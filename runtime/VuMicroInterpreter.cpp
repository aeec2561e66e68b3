/*
 * Runs VU micro programs pair by pair while modelling when each result becomes visible. Constant
 * tables turn the instruction words into an operation and a register usage, and the usage decides
 * how long a pair must stall. The run loop executes both halves on the live registers, moves their
 * register results into queues and puts the old values back; each cycle step lands the entries
 * that are due. Tokens let the newest write of a register win, and m_ready tells readers how long
 * to wait. runMicroProgram starts with an empty pipeline, continueMicroProgram picks up the one
 * left behind.
 */
#include "runtime/VuMicroInterpreter.h"
#include "vu/VuEfuSeries.h"
#include "runtime/GifTag.h"

#include "runtime/GSFrontEnd.h"
#include "runtime/KW2Memory.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "common/Log.h"

#include <bit>
#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

	// Operands never carry denormals, infinities or NaNs into arithmetic.
	uint32_t clampBits(uint32_t b)
	{
		// Exponent 0 keeps only the sign, so 0x80000001 becomes -0. Exponent 255 becomes the
		// largest finite value of that sign, so +infinity, 0x7f800000, becomes 0x7f7fffff.
		const uint32_t e = (b >> 23) & 0xff;
		if (e == 0)
			return b & 0x80000000u;
		if (e == 255)
			return (b & 0x80000000u) | 0x7f7fffffu;
		return b;
	}
	float clampF(float f) { return std::bit_cast<float>(clampBits(std::bit_cast<uint32_t>(f))); }
	// Q and P results: zeros as computed, the rest by the operand rule.
	uint32_t resultBits(float f) { return f == 0.0f ? std::bit_cast<uint32_t>(f) : clampBits(std::bit_cast<uint32_t>(f)); }

	constexpr double kFltMinNormal = 1.17549435082228750797e-38;

	// Lane flag nibble: bit 0 Z, 1 S, 2 U, 3 O.
	uint32_t classify(double e, float v, uint32_t& out)
	{
		// e is the result in double, v the same result in single. Rounding toward zero turns a
		// single overflow into the largest finite value, so v alone cannot show that the range was
		// left, but e can: 2^100 x 2^100 gives e = 2^200, out = 0x7f7fffff and nibble 8.
		const uint32_t sign = std::signbit(e) ? 0x80000000u : 0;
		const uint32_t s = sign ? 2u : 0u;
		const double m = std::fabs(e);
		// An exact zero is taken out first, or the test against the smallest normal further down
		// would report it as an underflow.
		if (e == 0.0)
		{
			out = sign;
			return 1u | s;
		}
		// Toward zero everything below 2^128 rounds to the largest finite or
		// less: only from there on is a result out of range.
		if (m >= 0x1p128)
		{
			out = sign | 0x7f7fffffu;
			return 8u | s;
		}
		// Too small for a normal single: the lane becomes a signed zero and sets both U and Z.
		if (m < kFltMinNormal)
		{
			out = sign;
			return 4u | 1u | s;
		}
		out = std::bit_cast<uint32_t>(v);
		return s;
	}

	// Reserved comes first, so a table entry that nobody filled in means an opcode without an
	// operation.
	enum class UpperKind : uint8_t { Reserved, Add, Sub, Madd, Msub, Mul, Max, Mini, Opmsub, Opmula, Itof, Ftoi, Abs, Clip, Nop };
	enum class Form : uint8_t { Full, Bc, I, Q };
	struct UpperOp
	{
		UpperKind kind = UpperKind::Reserved;
		Form form = Form::Full;
		// The result goes to ACC and fd is not written.
		bool toAcc = false;
		// Index into kItofScale or kFtoiScale; the other kinds leave it at 0.
		uint8_t scale = 0;
	};

	constexpr std::array<UpperOp, 64> makeUpperTable()
	{
		// Indexed by bits 0-5. The first 28 entries are seven broadcast groups of four, one entry
		// per lane of ft: opcode 9 is group 2, lane 1, a MADD by ft's y. Entries not set here,
		// such as 48-59, stay Reserved.
		std::array<UpperOp, 64> t{};
		const UpperKind bcKinds[7] = {UpperKind::Add, UpperKind::Sub, UpperKind::Madd, UpperKind::Msub, UpperKind::Max,
			UpperKind::Mini, UpperKind::Mul};
		for (int k = 0; k < 7; k++)
			for (int b = 0; b < 4; b++)
				t[k * 4 + b] = {bcKinds[k], Form::Bc, false, 0};
		t[28] = {UpperKind::Mul, Form::Q};
		t[29] = {UpperKind::Max, Form::I};
		t[30] = {UpperKind::Mul, Form::I};
		t[31] = {UpperKind::Mini, Form::I};
		t[32] = {UpperKind::Add, Form::Q};
		t[33] = {UpperKind::Madd, Form::Q};
		t[34] = {UpperKind::Add, Form::I};
		t[35] = {UpperKind::Madd, Form::I};
		t[36] = {UpperKind::Sub, Form::Q};
		t[37] = {UpperKind::Msub, Form::Q};
		t[38] = {UpperKind::Sub, Form::I};
		t[39] = {UpperKind::Msub, Form::I};
		t[40] = {UpperKind::Add};
		t[41] = {UpperKind::Madd};
		t[42] = {UpperKind::Mul};
		t[43] = {UpperKind::Max};
		t[44] = {UpperKind::Sub};
		t[45] = {UpperKind::Msub};
		t[46] = {UpperKind::Opmsub};
		t[47] = {UpperKind::Mini};
		return t;
	}

	// Opcodes 60-63, indexed by fd x 4 + bc.
	constexpr std::array<UpperOp, 128> makeUpperSpecialTable()
	{
		// Example: the word 0x2ff has 0x3f in bits 0-5, fd = 11 and bc = 3, which makes index 47,
		// a NOP. Index 43 and those above 48 stay Reserved.
		std::array<UpperOp, 128> t{};
		const UpperKind bcKinds[4] = {UpperKind::Add, UpperKind::Sub, UpperKind::Madd, UpperKind::Msub};
		for (int k = 0; k < 4; k++)
			for (int b = 0; b < 4; b++)
				t[k * 4 + b] = {bcKinds[k], Form::Bc, true, 0};
		for (int b = 0; b < 4; b++)
		{
			t[16 + b] = {UpperKind::Itof, Form::Full, false, static_cast<uint8_t>(b)};
			t[20 + b] = {UpperKind::Ftoi, Form::Full, false, static_cast<uint8_t>(b)};
			t[24 + b] = {UpperKind::Mul, Form::Bc, true, 0};
		}
		t[28] = {UpperKind::Mul, Form::Q, true};
		t[29] = {UpperKind::Abs};
		t[30] = {UpperKind::Mul, Form::I, true};
		t[31] = {UpperKind::Clip};
		t[32] = {UpperKind::Add, Form::Q, true};
		t[33] = {UpperKind::Madd, Form::Q, true};
		t[34] = {UpperKind::Add, Form::I, true};
		t[35] = {UpperKind::Madd, Form::I, true};
		t[36] = {UpperKind::Sub, Form::Q, true};
		t[37] = {UpperKind::Msub, Form::Q, true};
		t[38] = {UpperKind::Sub, Form::I, true};
		t[39] = {UpperKind::Msub, Form::I, true};
		t[40] = {UpperKind::Add, Form::Full, true};
		t[41] = {UpperKind::Madd, Form::Full, true};
		t[42] = {UpperKind::Mul, Form::Full, true};
		t[44] = {UpperKind::Sub, Form::Full, true};
		t[45] = {UpperKind::Msub, Form::Full, true};
		t[46] = {UpperKind::Opmula, Form::Full, true};
		t[47] = {UpperKind::Nop};
		t[48] = {UpperKind::Nop};
		return t;
	}

	constexpr auto kUpperTable = makeUpperTable();
	constexpr auto kUpperSpecial = makeUpperSpecialTable();

	UpperOp upperOpOf(uint32_t upper)
	{
		const uint32_t op = upper & 63;
		if (op >= 60)
			return kUpperSpecial[((upper >> 6) & 31) * 4 + (upper & 3)];
		return kUpperTable[op];
	}

	enum class LowerOp : uint8_t
	{
		Reserved, Nop, Lq, Sq, Ilw, Isw, Iaddiu, Isubiu, Fceq, Fcset, Fcand, Fcor, Fseq, Fsset, Fsand, Fsor, Fmeq,
		Fmand, Fmor, Fcget, B, Bal, Jr, Jalr, Ibeq, Ibne, Ibltz, Ibgtz, Iblez, Ibgez, Iadd, Isub, Iaddi, Iand, Ior,
		Move, Mr32, Lqi, Sqi, Lqd, Sqd, Div, Sqrt, Rsqrt, Waitq, Mtir, Mfir, Ilwr, Iswr, Rnext, Rget, Rinit, Rxor,
		Mfp, Xtop, Xitop, Xgkick, Esadd, Ersadd, Eleng, Erleng, Eatanxy, Eatanxz, Esum, Esqrt, Ersqrt, Ercpr, Waitp,
		Esin, Eatan, Eexp
	};

	constexpr std::array<LowerOp, 128> makeLowerTable()
	{
		// Indexed by bits 25-31. Entry 0x40 stays Reserved here because lowerOpOf decodes that
		// group by its low bits instead.
		std::array<LowerOp, 128> t{};
		struct E { uint8_t op; LowerOp v; };
		const E entries[] = {{0x00, LowerOp::Lq}, {0x01, LowerOp::Sq}, {0x04, LowerOp::Ilw}, {0x05, LowerOp::Isw},
			{0x08, LowerOp::Iaddiu}, {0x09, LowerOp::Isubiu}, {0x10, LowerOp::Fceq}, {0x11, LowerOp::Fcset},
			{0x12, LowerOp::Fcand}, {0x13, LowerOp::Fcor}, {0x14, LowerOp::Fseq}, {0x15, LowerOp::Fsset},
			{0x16, LowerOp::Fsand}, {0x17, LowerOp::Fsor}, {0x18, LowerOp::Fmeq}, {0x1a, LowerOp::Fmand},
			{0x1b, LowerOp::Fmor}, {0x1c, LowerOp::Fcget}, {0x20, LowerOp::B}, {0x21, LowerOp::Bal},
			{0x24, LowerOp::Jr}, {0x25, LowerOp::Jalr}, {0x28, LowerOp::Ibeq}, {0x29, LowerOp::Ibne},
			{0x2c, LowerOp::Ibltz}, {0x2d, LowerOp::Ibgtz}, {0x2e, LowerOp::Iblez}, {0x2f, LowerOp::Ibgez}};
		for (const E& e : entries)
			t[e.op] = e.v;
		return t;
	}

	// Bits 0-5 in 0x3c-0x3f: indexed by (bits 6-10) x 4 + bits 0-1.
	constexpr std::array<LowerOp, 128> makeLowerSpecialTable()
	{
		std::array<LowerOp, 128> t{};
		struct E { uint8_t index; LowerOp v; };
		const E entries[] = {{48, LowerOp::Move}, {49, LowerOp::Mr32}, {52, LowerOp::Lqi}, {53, LowerOp::Sqi},
			{54, LowerOp::Lqd}, {55, LowerOp::Sqd}, {56, LowerOp::Div}, {57, LowerOp::Sqrt}, {58, LowerOp::Rsqrt},
			{59, LowerOp::Waitq}, {60, LowerOp::Mtir}, {61, LowerOp::Mfir}, {62, LowerOp::Ilwr}, {63, LowerOp::Iswr},
			{64, LowerOp::Rnext}, {65, LowerOp::Rget}, {66, LowerOp::Rinit}, {67, LowerOp::Rxor}, {100, LowerOp::Mfp},
			{104, LowerOp::Xtop}, {105, LowerOp::Xitop}, {108, LowerOp::Xgkick}, {112, LowerOp::Esadd},
			{113, LowerOp::Ersadd}, {114, LowerOp::Eleng}, {115, LowerOp::Erleng}, {116, LowerOp::Eatanxy},
			{117, LowerOp::Eatanxz}, {118, LowerOp::Esum}, {120, LowerOp::Esqrt}, {121, LowerOp::Ersqrt},
			{122, LowerOp::Ercpr}, {123, LowerOp::Waitp}, {124, LowerOp::Esin}, {125, LowerOp::Eatan},
			{126, LowerOp::Eexp}};
		for (const E& e : entries)
			t[e.index] = e.v;
		return t;
	}

	constexpr auto kLowerTable = makeLowerTable();
	constexpr auto kLowerSpecial = makeLowerSpecialTable();

	// The EFU operations and their P latencies.
	struct EfuInfo
	{
		LowerOp op;
		uint8_t latency;
	};
	constexpr EfuInfo kEfuLatency[] = {{LowerOp::Esadd, 11}, {LowerOp::Ersadd, 18}, {LowerOp::Eleng, 18},
		{LowerOp::Erleng, 24}, {LowerOp::Eatanxy, 54}, {LowerOp::Eatanxz, 54}, {LowerOp::Esum, 12},
		{LowerOp::Esqrt, 12}, {LowerOp::Ersqrt, 18}, {LowerOp::Ercpr, 12}, {LowerOp::Esin, 29}, {LowerOp::Eatan, 54},
		{LowerOp::Eexp, 44}};

	// 0 stands for "not an EFU operation" and isEfu relies on it: an EFU operation left out of
	// kEfuLatency would no longer be reserved on VU0.
	uint8_t efuLatency(LowerOp op)
	{
		for (const EfuInfo& e : kEfuLatency)
			if (e.op == op)
				return e.latency;
		return 0;
	}
	bool isEfu(LowerOp op) { return efuLatency(op) != 0; }

	LowerOp lowerOpOf(int unit, uint32_t lower)
	{
		// Two words count as doing nothing. Zero would otherwise decode as an LQ, since its top
		// seven bits are 0. 0x8000033c is index 12 x 4 + 0 = 48 of the special table, a MOVE with
		// an empty lane mask.
		if (lower == 0 || lower == 0x8000033cu)
			return LowerOp::Nop;
		const uint32_t op7 = lower >> 25;
		LowerOp op = LowerOp::Reserved;
		if (op7 == 0x40)
		{
			switch (lower & 63)
			{
				case 0x30: op = LowerOp::Iadd; break;
				case 0x31: op = LowerOp::Isub; break;
				case 0x32: op = LowerOp::Iaddi; break;
				case 0x34: op = LowerOp::Iand; break;
				case 0x35: op = LowerOp::Ior; break;
				case 0x3c: case 0x3d: case 0x3e: case 0x3f:
					// The index is at most 31 x 4 + 3 = 127, so it cannot leave the table.
					op = kLowerSpecial[((lower >> 6) & 31) * 4 + (lower & 3)];
					break;
				default: break;
			}
		}
		else
			op = kLowerTable[op7];
		// VU0 has no EFU, P register or XGKICK, so these words stop its run as reserved ones do.
		if (unit == 0 && (op == LowerOp::Mfp || op == LowerOp::Xgkick || op == LowerOp::Waitp || isEfu(op)))
			return LowerOp::Reserved;
		return op;
	}

	// Moves bit 10 up to the sign bit and back down: 0x7ff gives -1, 0x400 gives -1024.
	int32_t imm11(uint32_t w) { return static_cast<int32_t>(w << 21) >> 21; }
	// Bit 11 of the value comes from word bit 21, the rest from bits 0-10.
	uint32_t imm12(uint32_t w) { return ((w >> 10) & 0x800u) | (w & 0x7ffu); }
	// The top four bits come from word bits 21-24, the place where other operations keep their
	// lane mask.
	uint32_t imm15(uint32_t w) { return ((w >> 10) & 0x7800u) | (w & 0x7ffu); }
	uint32_t imm24(uint32_t w) { return w & 0xffffffu; }

	// Adds lanes of one VF register to the read set. Masks run from bit 3 for lane 0 (x) down to
	// bit 0 for lane 3 (w). Two reads of the same register share a slot, and two slots are enough
	// because an operation names at most fs and ft.
	void addVfRead(VuRegisterUsage& u, uint32_t reg, uint8_t mask)
	{
		if (!mask)
			return;
		for (int i = 0; i < u.vfReadCount; i++)
			if (u.vfReadReg[i] == reg)
			{
				u.vfReadMask[i] |= mask;
				return;
			}
		if (u.vfReadCount < 2)
		{
			u.vfReadReg[u.vfReadCount] = static_cast<uint8_t>(reg);
			u.vfReadMask[u.vfReadCount] = mask;
			u.vfReadCount++;
		}
	}
	// VI0 is constant and so never waited for. Bit 4 of the field is dropped, as there are 16
	// registers.
	void addViRead(VuRegisterUsage& u, uint32_t reg)
	{
		if (reg & 15)
			u.viReadMask |= static_cast<uint16_t>(1u << (reg & 15));
	}
	void addViWrite(VuRegisterUsage& u, uint32_t reg)
	{
		if (reg & 15)
			u.viWriteMask |= static_cast<uint16_t>(1u << (reg & 15));
	}
	// A write to VF0 counts as no write: with a zero mask nothing is queued for it, and advancePc
	// restores the constant.
	void setVfWrite(VuRegisterUsage& u, uint32_t reg, uint8_t mask)
	{
		u.vfWriteReg = static_cast<uint8_t>(reg);
		u.vfWriteMask = reg ? mask : 0;
	}

	VuRegisterUsage upperUsage(uint32_t w)
	{
		VuRegisterUsage u{};
		const UpperOp op = upperOpOf(w);
		const uint8_t dest = (w >> 21) & 15;
		const uint32_t ft = (w >> 16) & 31, fs = (w >> 11) & 31, fd = (w >> 6) & 31;
		// bc 0 (x) gives mask 8, bc 3 (w) gives mask 1.
		const uint8_t bcMask = static_cast<uint8_t>(8u >> (w & 3));
		u.unitClass = kVuClassFmac;
		u.latency = 4;
		switch (op.kind)
		{
			case UpperKind::Reserved:
				u.reserved = true;
				u.unitClass = kVuClassNone;
				u.latency = 0;
				return u;
			case UpperKind::Nop:
				u.unitClass = kVuClassNone;
				u.latency = 0;
				return u;
			case UpperKind::Itof:
			case UpperKind::Ftoi:
			case UpperKind::Abs:
				addVfRead(u, fs, dest);
				setVfWrite(u, ft, dest);
				return u;
			case UpperKind::Clip:
				// CLIP tests x, y and z of fs against w of ft, and has no register result.
				addVfRead(u, fs, 0xe);
				addVfRead(u, ft, 0x1);
				return u;
			case UpperKind::Opmsub:
			case UpperKind::Opmula:
				addVfRead(u, fs, dest);
				addVfRead(u, ft, 0xe);
				break;
			default:
				addVfRead(u, fs, dest);
				if (op.form == Form::Full)
					addVfRead(u, ft, dest);
				else if (op.form == Form::Bc)
					addVfRead(u, ft, bcMask);
				break;
		}
		// These kinds combine the product with the old ACC, so they must wait for its lanes as
		// well.
		if (op.kind == UpperKind::Madd || op.kind == UpperKind::Msub || op.kind == UpperKind::Opmsub)
			u.accReadMask = dest;
		if (op.toAcc)
			u.accWriteMask = dest;
		else
			setVfWrite(u, fd, dest);
		return u;
	}

	// The lower half's counterpart of upperUsage. issueCycle uses the unit class to find a busy
	// divider, EFU or XGKICK; a reserved word gets no class, as it stops the run before anything
	// executes.
	VuRegisterUsage lowerUsage(int unit, uint32_t w)
	{
		VuRegisterUsage u{};
		const LowerOp op = lowerOpOf(unit, w);
		const uint8_t dest = (w >> 21) & 15;
		const uint32_t ft = (w >> 16) & 31, fs = (w >> 11) & 31, fd = (w >> 6) & 31;
		// fsf and ftf pick one lane each. They lie over the bits of dest, so an operation uses one
		// reading of those bits or the other.
		const uint8_t fsfMask = static_cast<uint8_t>(8u >> ((w >> 21) & 3));
		const uint8_t ftfMask = static_cast<uint8_t>(8u >> ((w >> 23) & 3));
		auto cls = [&](uint8_t c, uint8_t latency) {
			u.unitClass = c;
			u.latency = latency;
		};
		switch (op)
		{
			case LowerOp::Reserved: u.reserved = true; break;
			case LowerOp::Nop: break;
			case LowerOp::Lq: cls(kVuClassLsu, 4); addViRead(u, fs); setVfWrite(u, ft, dest); break;
			// A store takes its address from ft and its data from fs; a load takes its address
			// from fs and writes ft.
			case LowerOp::Sq: cls(kVuClassLsu, 1); addViRead(u, ft); addVfRead(u, fs, dest); break;
			case LowerOp::Ilw:
			case LowerOp::Ilwr: cls(kVuClassLsu, 4); addViRead(u, fs); addViWrite(u, ft); break;
			case LowerOp::Isw:
			case LowerOp::Iswr: cls(kVuClassLsu, 1); addViRead(u, fs); addViRead(u, ft); break;
			case LowerOp::Lqi:
			case LowerOp::Lqd:
				cls(kVuClassLsu, 4);
				// The loaded lanes take four cycles, but the stepped address register is ready
				// after one.
				u.viLatency = 1;
				u.branchBackup = true;
				addViRead(u, fs);
				setVfWrite(u, ft, dest);
				addViWrite(u, fs);
				break;
			case LowerOp::Sqi:
			case LowerOp::Sqd:
				cls(kVuClassLsu, 1);
				u.branchBackup = true;
				addViRead(u, ft);
				addVfRead(u, fs, dest);
				addViWrite(u, ft);
				break;
			case LowerOp::Iadd: case LowerOp::Isub: case LowerOp::Iand: case LowerOp::Ior:
				cls(kVuClassIalu, 1);
				// A branch in the very next pair still reads the value from before this write,
				// through the backup that queueResults keeps.
				u.branchBackup = true;
				addViRead(u, fs);
				addViRead(u, ft);
				addViWrite(u, fd);
				break;
			case LowerOp::Iaddi: case LowerOp::Iaddiu: case LowerOp::Isubiu:
				cls(kVuClassIalu, 1);
				u.branchBackup = true;
				addViRead(u, fs);
				addViWrite(u, ft);
				break;
			case LowerOp::Mtir:
				cls(kVuClassIalu, 1);
				u.branchBackup = true;
				addVfRead(u, fs, fsfMask);
				addViWrite(u, ft);
				break;
			case LowerOp::Mfir: cls(kVuClassFmac, 4); addViRead(u, fs); setVfWrite(u, ft, dest); break;
			case LowerOp::Move: cls(kVuClassFmac, 4); addVfRead(u, fs, dest); setVfWrite(u, ft, dest); break;
			case LowerOp::Mr32: // reads, and waits for, only the lanes it moves
				cls(kVuClassFmac, 4);
				// Each destination lane takes the next lane of fs: dest x (8) reads y (4), and
				// dest w (1) wraps round to x (8).
				addVfRead(u, fs, static_cast<uint8_t>(((dest >> 1) | (dest << 3)) & 0xf));
				setVfWrite(u, ft, dest);
				break;
			case LowerOp::Fceq: case LowerOp::Fcand: case LowerOp::Fcor:
				cls(kVuClassIalu, 1);
				// These tests write VI1 whatever the register fields say. They set no
				// branchBackup, so a branch directly behind them reads the new value.
				addViWrite(u, 1);
				break;
			case LowerOp::Fcget: case LowerOp::Fseq: case LowerOp::Fsand: case LowerOp::Fsor:
				cls(kVuClassIalu, 1);
				addViWrite(u, ft);
				break;
			case LowerOp::Fmeq: case LowerOp::Fmand: case LowerOp::Fmor:
				cls(kVuClassIalu, 1);
				addViRead(u, fs);
				addViWrite(u, ft);
				break;
			case LowerOp::Fcset: case LowerOp::Fsset: cls(kVuClassFmac, 4); break;
			case LowerOp::B: cls(kVuClassBru, 0); break;
			case LowerOp::Bal: cls(kVuClassBru, 1); addViWrite(u, ft); break;
			case LowerOp::Jr: case LowerOp::Ibltz: case LowerOp::Ibgtz: case LowerOp::Iblez: case LowerOp::Ibgez:
				cls(kVuClassBru, 0);
				addViRead(u, fs);
				break;
			case LowerOp::Jalr: cls(kVuClassBru, 1); addViRead(u, fs); addViWrite(u, ft); break;
			case LowerOp::Ibeq: case LowerOp::Ibne: cls(kVuClassBru, 0); addViRead(u, fs); addViRead(u, ft); break;
			case LowerOp::Div: case LowerOp::Rsqrt:
				cls(kVuClassFdiv, op == LowerOp::Div ? 7 : 13);
				addVfRead(u, fs, fsfMask);
				addVfRead(u, ft, ftfMask);
				break;
			case LowerOp::Sqrt: cls(kVuClassFdiv, 7); addVfRead(u, ft, ftfMask); break;
			// No result and no latency: the stall in issueCycle is the whole effect.
			case LowerOp::Waitq: cls(kVuClassFdiv, 0); u.waitsQ = true; break;
			case LowerOp::Rnext: case LowerOp::Rget: cls(kVuClassFmac, 4); setVfWrite(u, ft, dest); break;
			case LowerOp::Rinit: case LowerOp::Rxor: cls(kVuClassIalu, 1); addVfRead(u, fs, fsfMask); break;
			case LowerOp::Xtop: case LowerOp::Xitop: cls(kVuClassIalu, 1); addViWrite(u, ft); break;
			case LowerOp::Mfp: cls(kVuClassFmac, 4); setVfWrite(u, ft, dest); break;
			case LowerOp::Xgkick: cls(kVuClassXgkick, 2); addViRead(u, fs); break;
			case LowerOp::Esadd: case LowerOp::Ersadd: case LowerOp::Eleng: case LowerOp::Erleng:
				cls(kVuClassEfu, efuLatency(op));
				addVfRead(u, fs, 0xe);
				break;
			case LowerOp::Eatanxy: cls(kVuClassEfu, 54); addVfRead(u, fs, 0xc); break;
			case LowerOp::Eatanxz: cls(kVuClassEfu, 54); addVfRead(u, fs, 0xa); break;
			case LowerOp::Esum: cls(kVuClassEfu, 12); addVfRead(u, fs, 0xf); break;
			case LowerOp::Esqrt: case LowerOp::Ersqrt: case LowerOp::Ercpr: case LowerOp::Esin: case LowerOp::Eatan:
			case LowerOp::Eexp:
				cls(kVuClassEfu, efuLatency(op));
				addVfRead(u, fs, fsfMask);
				break;
			case LowerOp::Waitp: cls(kVuClassEfu, 0); u.waitsP = true; break;
		}
		return u;
	}

	// 1 / e^t; the power is conditioned, the reciprocal is not.
	uint32_t vuExpReciprocal(float t)
	{
		const float r = vuefu::expFourthPower(t);
		return std::bit_cast<uint32_t>(1.0f / std::bit_cast<float>(clampBits(std::bit_cast<uint32_t>(r))));
	}

	// Fixed point with 0, 4, 12 and 15 fraction bits: the integer 24 at scale 1 becomes 24 x
	// 0.0625 = 1.5, and the table below turns 1.5 back into 24.
	const float kItofScale[4] = {1.0f, 0.0625f, 0.000244140625f, 3.0517578125e-05f};
	const double kFtoiScale[4] = {1.0, 16.0, 4096.0, 32768.0};
} // namespace

// The pc mask spans 4 KiB of micro memory on unit 0 and 16 KiB on unit 1. VF0 has to be (0, 0, 0,
// 1) before any pair reads it.
VuMicroInterpreter::VuMicroInterpreter(int unit)
	: m_unit(unit)
	, m_pcMask(unit == 0 ? 0xfffu : 0x3fffu)
{
	std::memset(&state, 0, sizeof(state));
	state.vf[0][3] = 1.0f;
	state.q = 1.0f;
	state.r = 0x3f800000u;
	resetPipeline();
}

// Puts registers, control state and the cycle counter back to their start values. The D and T
// enables are cleared too, so a caller has to set them after this call.
void VuMicroInterpreter::reset()
{
	std::memset(&state, 0, sizeof(state));
	m_endPending = false;
	m_stopDeferred = false;
	dBitEnable = tBitEnable = dBitStop = tBitStop = false;
	m_branchPending = false;
	m_branchTarget = 0;
	m_branchDelay = 0;
	m_nextBranchPending = false;
	m_nextBranchTarget = 0;
	state.vf[0][3] = 1.0f;
	state.q = 1.0f;
	state.r = 0x3f800000u;
	m_cycle = 0;
	resetPipeline();
}

// Empties the queues, so results still in flight are lost, and clears m_errorStop, without which
// no later run would start. Tokens and their counter go back to zero together; otherwise an old
// token could match a new write.
void VuMicroInterpreter::resetPipeline()
{
	m_flagQueue = {};
	m_qEntry = {};
	m_pQueue = {};
	m_storeQueue = {};
	m_vfQueue = {};
	m_viQueue = {};
	m_accQueue = {};
	std::memset(m_ready, 0, sizeof(m_ready));
	std::memset(m_vfToken, 0, sizeof(m_vfToken));
	std::memset(m_viToken, 0, sizeof(m_viToken));
	std::memset(m_accToken, 0, sizeof(m_accToken));
	m_tokenCounter = 0;
	m_efuBusyUntil = 0;
	m_backupValid = false;
	m_backupReg = 0;
	m_backupValue = 0;
	m_errorStop = false;
	m_savedD = m_savedT = false;
	m_xg = {};
	clearStaging();
	// The shadow starts from the flag as it stands in state.clip, so that value must be in place
	// before this call. Otherwise the next CLIP would shift its result into the wrong history.
	m_clipShadow = state.clip;
}

// Starts a program at startAddress. The registers in `state` stay as the caller filled them, while
// pipeline, pending branches and pending stops are dropped. m_cycle is not reset, which is fine
// because the budget counts from its current value.
void VuMicroInterpreter::runMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
	GSFrontEnd* gs, KW2Memory* memory, uint32_t startAddress, uint32_t top, uint32_t itop, uint32_t budget)
{
	resetPipeline();
	m_endPending = false;
	m_stopDeferred = false;
	dBitStop = tBitStop = false;
	state.pc = startAddress & m_pcMask;
	state.top = top;
	state.itop = itop;
	m_branchPending = false;
	m_branchTarget = 0;
	m_branchDelay = 0;
	m_nextBranchPending = false;
	m_nextBranchTarget = 0;
	state.vf[0][0] = state.vf[0][1] = state.vf[0][2] = 0.0f;
	state.vf[0][3] = 1.0f;
	runCycles(micro, microSize, data, dataSize, gs, memory, budget);
}

// Goes on where the last run left off: pc, queues, a pending branch and a pending E bit are all
// kept. After an error stop it runs nothing until the pipeline has been reset.
void VuMicroInterpreter::continueMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
	GSFrontEnd* gs, KW2Memory* memory, uint32_t top, uint32_t itop, uint32_t budget)
{
	state.top = top;
	state.itop = itop;
	dBitStop = tBitStop = false;
	runCycles(micro, microSize, data, dataSize, gs, memory, budget);
}

// Logs the problem and sets m_errorStop, which ends the run loop at its next test. When a queue
// has no free slot or a transfer overruns its buffer, callers pass a small negative number in
// place of an instruction; -1 prints as 0xffffffff.
void VuMicroInterpreter::reportInvalidInstruction(bool upper, uint32_t value)
{
	char line[160];
	std::snprintf(line, sizeof(line), "[VU%c reserved %s] cycle=%llu pc=0x%x instruction=0x%x", m_unit == 1 ? '1' : '0',
		upper ? "upper" : "lower", static_cast<unsigned long long>(m_cycle), state.pc, value);
	Log::WarningPrintf("%s\n", line);
	qvLogRuntimeMessage(line);
	m_errorStop = true;
}

VuDecodedPair VuMicroInterpreter::decodePair(int unit, uint32_t lower, uint32_t upper)
{
	VuDecodedPair p{};
	p.lower = lower;
	p.upper = upper;
	p.iBit = (upper >> 31) & 1;
	p.eBit = (upper >> 30) & 1;
	p.mBit = (upper >> 29) & 1;
	p.dBit = (upper >> 28) & 1;
	p.tBit = (upper >> 27) & 1;
	p.upperUse = upperUsage(upper);
	if (!p.iBit)
		p.lowerUse = lowerUsage(unit, lower);
	// Looks for a clash on the upper's VF destination. If both halves write it, sameDest is set
	// and the lower is dropped, even when their lanes differ. If the lower only reads it,
	// sharedReg alone is set and the lower must see the old value: an upper writing VF5 beside an
	// SQ of VF5 gives sharedReg 5 and sameDest 0.
	const uint8_t w = p.upperUse.vfWriteMask ? p.upperUse.vfWriteReg : 0;
	if (w)
	{
		bool shared = p.lowerUse.vfWriteMask && p.lowerUse.vfWriteReg == w;
		if (shared)
			p.sameDest = w;
		for (int i = 0; i < p.lowerUse.vfReadCount; i++)
			if (p.lowerUse.vfReadReg[i] == w && p.lowerUse.vfReadMask[i])
				shared = true;
		if (shared)
			p.sharedReg = w;
	}
	return p;
}

// Fetches the decoded pair at pc; the caller has checked that its 8 bytes fit. The result refers
// to the cache or to `scratch`, so `scratch` must live as long as the result is used.
const VuDecodedPair& VuMicroInterpreter::pairAt(uint8_t* micro, uint32_t microSize, VuDecodedPair& scratch)
{
	const uint32_t pc = state.pc;
	uint8_t* unitMicro = m_memory ? (m_unit == 0 ? m_memory->vu0MicroMemory() : m_memory->vu1MicroMemory()) : nullptr;
	// Only the unit's own micro memory has a generation counter to compare, so any other buffer is
	// decoded afresh on each fetch.
	if ((pc & 7) == 0 && m_memory && micro == unitMicro && pc < 16384)
	{
		const uint64_t generation =
			(m_unit == 0 ? m_memory->vu0CodeGeneration : m_memory->vu1CodeGeneration).load(std::memory_order_acquire);
		if (!m_cacheValid || m_cacheMicro != micro || m_cacheMemory != m_memory || m_cacheMicroSize != microSize ||
			m_cacheGeneration != generation)
		{
			// When one of the keys differs the whole memory is decoded again, up to 2048 pairs or
			// 16 KiB, and not just the pair at pc.
			const uint32_t pairs = std::min<uint32_t>(microSize / 8, 2048);
			for (uint32_t i = 0; i < pairs; i++)
			{
				uint32_t lo, up;
				std::memcpy(&lo, micro + i * 8, 4);
				std::memcpy(&up, micro + i * 8 + 4, 4);
				m_cache[i] = decodePair(m_unit, lo, up);
			}
			m_cacheMicro = micro;
			m_cacheMemory = m_memory;
			m_cacheMicroSize = microSize;
			m_cacheGeneration = generation;
			m_cacheValid = true;
		}
		if (pc / 8 < std::min<uint32_t>(microSize / 8, 2048))
			return m_cache[pc / 8];
	}
	uint32_t lo, up;
	std::memcpy(&lo, micro + pc, 4);
	std::memcpy(&up, micro + pc + 4, 4);
	scratch = decodePair(m_unit, lo, up);
	return scratch;
}

// Gives the earliest cycle at which the pair can issue, as far as is known now. m_ready holds per
// lane when a result lands: rows 0-31 are VF, rows 32-35 hold the VI registers four to a row, row
// 36 is ACC. VI5 is m_ready[33][1]. Nothing is changed here, so waitForIssue can ask again.
uint64_t VuMicroInterpreter::issueCycle(const VuDecodedPair& p) const
{
	uint64_t issue = m_cycle;
	auto atLeast = [&](uint64_t c) {
		if (c > issue)
			issue = c;
	};
	for (const VuRegisterUsage* u : {&p.upperUse, &p.lowerUse})
		for (int i = 0; i < u->vfReadCount; i++)
			for (int lane = 0; lane < 4; lane++)
				if (u->vfReadMask[i] & (8 >> lane))
					atLeast(m_ready[u->vfReadReg[i]][lane]);
	for (uint32_t r = 1; r < 16; r++)
		if (p.lowerUse.viReadMask & (1u << r))
			atLeast(m_ready[32 + r / 4][r % 4]);
	for (int lane = 0; lane < 4; lane++)
		if (p.upperUse.accReadMask & (8 >> lane))
			atLeast(m_ready[36][lane]);
	// There is one Q slot. A second division waits until the first has landed, so queueQ does not
	// overwrite a live entry.
	if ((p.lowerUse.unitClass == kVuClassFdiv || p.lowerUse.waitsQ) && m_qEntry.valid)
		atLeast(m_qEntry.ready);
	// A new EFU operation waits for the unit alone, which is free one cycle before its P lands;
	// WAITP waits for P itself.
	if (p.lowerUse.unitClass == kVuClassEfu && !p.lowerUse.waitsP)
		atLeast(m_efuBusyUntil);
	if (p.lowerUse.waitsP)
		for (const PEntry& e : m_pQueue)
			if (e.valid)
				atLeast(e.ready);
	// The end of a running transfer is not known in advance, so the answer moves on one cycle at a
	// time until the transfer is over.
	if (p.lowerUse.unitClass == kVuClassXgkick && m_xg.active)
		atLeast(m_cycle + 1);
	return issue;
}

// Lands the queue entries whose time has come and frees their slots. It depends on m_cycle alone,
// so a second call in the same cycle finds nothing more to do.
void VuMicroInterpreter::retirePending()
{
	const uint64_t now = m_cycle;
	for (FlagUpdate& f : m_flagQueue)
	{
		if (!f.valid || f.ready > now)
			continue;
		if (f.writesMac)
			state.mac = f.mac;
		// The current Z, S, U and O bits are replaced, while their sticky copies six bits higher
		// only gain: a nibble of 2 (S) sets 0x082. Bits 4 and 5 belong to the divider and are
		// kept.
		if (f.writesStatus)
			state.status = (state.status & 0xff0u) | (f.status & 0xfu) |
				(f.stickyDropped ? 0u : (((f.status & 0xfu) | f.productFlags) << 6));
		// An FSSET entry replaces the sticky bits 6-11 and keeps the current bits 0-5.
		if (f.writesStatusBySet)
			state.status = (f.status & 0xfc0u) | (state.status & 0x3fu);
		if (f.writesClip)
			state.clip = f.clip;
		f.valid = false;
	}
	if (m_qEntry.valid && m_qEntry.ready <= now)
	{
		state.q = std::bit_cast<float>(m_qEntry.value);
		state.status = (state.status & 0xfcfu) | m_qEntry.flags | (m_qEntry.flags << 6);
		m_qEntry.valid = false;
	}
	for (PEntry& e : m_pQueue)
		if (e.valid && e.ready <= now)
		{
			state.p = std::bit_cast<float>(e.value);
			e.valid = false;
		}
	for (StoreEntry& s : m_storeQueue)
	{
		if (!s.valid || s.ready > now)
			continue;
		// For a window entry `offset` is a register number, for the others a byte offset into data
		// memory.
		if (s.window)
			writeWindow(s.offset, s.value, s.mask);
		else if (m_data && static_cast<uint64_t>(s.offset) + 16 <= m_dataSize)
			for (int lane = 0; lane < 4; lane++)
				if (s.mask & (8 >> lane))
					std::memcpy(m_data + s.offset + lane * 4, &s.value[lane], 4);
		s.valid = false;
	}
	for (VecWrite& w : m_vfQueue)
	{
		if (!w.valid || w.ready > now)
			continue;
		// A lane lands only if no later write of the same lane was queued, as the token table
		// names the newest writer.
		for (int lane = 0; lane < 4; lane++)
			if ((w.mask & (8 >> lane)) && m_vfToken[w.reg][lane] == w.token)
				state.vf[w.reg][lane] = std::bit_cast<float>(w.value[lane]);
		w.valid = false;
	}
	for (ViWrite& w : m_viQueue)
	{
		if (!w.valid || w.ready > now)
			continue;
		// Example: an ILW issued at cycle 10 is due at 14, and an IADDIU of the same register
		// issued at 11 lands at 12. At 14 the load's token is out of date, so its value does not
		// reach the register.
		if (m_viToken[w.reg] == w.token)
			state.vi[w.reg] = static_cast<int16_t>(w.value);
		else if (m_backupValid && m_backupReg == w.reg)
			m_backupValue = static_cast<int16_t>(w.value); // a load landing under the write the backup stands before
		w.valid = false;
	}
	for (VecWrite& w : m_accQueue)
	{
		if (!w.valid || w.ready > now)
			continue;
		for (int lane = 0; lane < 4; lane++)
			if ((w.mask & (8 >> lane)) && m_accToken[lane] == w.token)
				state.acc[lane] = std::bit_cast<float>(w.value[lane]);
		w.valid = false;
	}
}

// Stores due in this cycle must land before the running transfer reads data memory, so the order
// of these calls matters.
void VuMicroInterpreter::advanceCycle()
{
	m_cycle++;
	retirePending();
	stepXgkick();
}

// Tells finishStop whether a result, a store or a transfer still has to complete.
bool VuMicroInterpreter::anythingPending() const
{
	if (m_qEntry.valid || m_xg.active)
		return true;
	for (const PEntry& e : m_pQueue)
		if (e.valid)
			return true;
	for (const FlagUpdate& f : m_flagQueue)
		if (f.valid)
			return true;
	for (const StoreEntry& s : m_storeQueue)
		if (s.valid)
			return true;
	for (const VecWrite& w : m_vfQueue)
		if (w.valid)
			return true;
	for (const ViWrite& w : m_viQueue)
		if (w.valid)
			return true;
	for (const VecWrite& w : m_accQueue)
		if (w.valid)
			return true;
	return false;
}

// The steps of the run loop, each made once in line with it.

// Stalls until the pair can issue; false when the budget ends first.
inline bool VuMicroInterpreter::waitForIssue(const VuDecodedPair& p, uint64_t end)
{
	// The first answer may be too early, as with an XGKICK that waits for another, so it is asked
	// for again after each wait until it holds.
	uint64_t issue = issueCycle(p);
	const uint64_t stallFrom = m_cycle;
	bool outOfBudget = false;
	while (m_cycle < issue)
	{
		// The pair cannot issue in this run. The remaining cycles still pass so that results land,
		// and pc stays on the pair for a later continue.
		if (issue >= end)
		{
			while (m_cycle < end)
				advanceCycle();
			outOfBudget = true;
			break;
		}
		while (m_cycle < issue)
			advanceCycle();
		issue = issueCycle(p);
	}
	// A pair that stalled finds the integer result that the pair before
	// it wrote already in place: its branch reads that, not the backup.
	if (m_cycle > stallFrom)
		m_backupValid = false;
	return !outOfBudget && m_cycle < end;
}

// Old values of the destinations: results become pending writes.
inline VuMicroInterpreter::PairDestinations VuMicroInterpreter::saveDestinations(const VuDecodedPair& p) const
{
	// Register 0 stands for "no destination", so the copies below need no special case for it.
	const VuRegisterUsage& up = p.upperUse;
	const VuRegisterUsage& lo = p.lowerUse;
	PairDestinations d;
	d.upperDest = up.vfWriteMask ? up.vfWriteReg : 0;
	// A lower that loses its register to the upper gets no destination; queueResults only marks
	// its lanes as busy.
	d.lowerDest = (lo.vfWriteMask && lo.vfWriteReg != 0 && lo.vfWriteReg != p.sameDest && lo.vfWriteReg != d.upperDest)
		? lo.vfWriteReg
		: 0;
	std::memcpy(d.oldUpper, state.vf[d.upperDest], 16);
	std::memcpy(d.oldLower, state.vf[d.lowerDest], 16);
	std::memcpy(d.oldAcc, state.acc, 16);
	d.firstVi = 0;
	// No lower operation writes more than one VI register, so the first bit found is the only one.
	for (uint32_t r = 1; r < 16; r++)
		if (lo.viWriteMask & (1u << r))
		{
			d.firstVi = r;
			break;
		}
	d.oldVi = state.vi[d.firstVi];
	return d;
}

inline void VuMicroInterpreter::executePair(const VuDecodedPair& p, uint8_t* data)
{
	if (p.iBit)
	{
		executeUpper(p.upper);
		state.i = std::bit_cast<float>(p.lower);
	}
	else if (p.sameDest)
		executeUpper(p.upper); // the upper's result stands; the lower is dropped whole
	else if (p.sharedReg)
	{
		// The upper's result is set aside so that the lower reads the register as it was before
		// the pair, and is put back for queueResults to pick up.
		float saved[4], upperResult[4];
		std::memcpy(saved, state.vf[p.sharedReg], 16);
		executeUpper(p.upper);
		std::memcpy(upperResult, state.vf[p.sharedReg], 16);
		std::memcpy(state.vf[p.sharedReg], saved, 16);
		executeLower(p.lower, data, m_dataSize);
		std::memcpy(state.vf[p.sharedReg], upperResult, 16);
	}
	else
	{
		// The upper must go first: FCSET and FSSET search the flag queue for an entry that the
		// upper made in this same cycle.
		executeUpper(p.upper);
		executeLower(p.lower, data, m_dataSize);
	}
}

// Moves the result in `live` into the VF (or ACC) queue and puts the old value back.
inline void VuMicroInterpreter::queueVectorWrite(
	bool acc, uint8_t reg, uint8_t mask, uint64_t ready, float* live, const float* old, bool upperSide)
{
	VecWrite entry{};
	entry.ready = ready;
	entry.token = ++m_tokenCounter;
	std::memcpy(entry.value, live, 16);
	entry.reg = reg;
	entry.mask = mask;
	entry.valid = true;
	// Until the entry lands, the live register shows the old value again. The copy covers all four
	// lanes; those outside the mask had not changed.
	std::memcpy(live, old, 16);
	VecWrite* slot = nullptr;
	if (!acc)
	{
		for (VecWrite& w : m_vfQueue)
			if (!w.valid)
			{
				slot = &w;
				break;
			}
	}
	else
	{
		for (VecWrite& w : m_accQueue)
			if (!w.valid)
			{
				slot = &w;
				break;
			}
	}
	// The register is already back at its old value, so the result is lost, and the report ends
	// the run.
	if (!slot)
	{
		if (!acc)
			reportInvalidInstruction(false, static_cast<uint32_t>(-9));
		else
			reportInvalidInstruction(upperSide, static_cast<uint32_t>(-11));
		return;
	}
	*slot = entry;
	// From here on, older writes of these lanes that are still queued will not land.
	for (int lane = 0; lane < 4; lane++)
		if (mask & (8 >> lane))
		{
			if (!acc)
				m_vfToken[reg][lane] = entry.token;
			else
				m_accToken[lane] = entry.token;
		}
}

// The pair's results leave the registers for the queues, to land after their latencies.
inline void VuMicroInterpreter::queueResults(const VuDecodedPair& p, const PairDestinations& d)
{
	const VuRegisterUsage& up = p.upperUse;
	const VuRegisterUsage& lo = p.lowerUse;
	if (d.upperDest)
	{
		queueVectorWrite(false, d.upperDest, up.vfWriteMask, m_cycle + up.latency, state.vf[d.upperDest], d.oldUpper, true);
		// Plain assignment is enough: the VF writers all have latency 4, so a later write is never
		// due before an earlier one.
		for (int lane = 0; lane < 4; lane++)
			if (up.vfWriteMask & (8 >> lane))
				m_ready[d.upperDest][lane] = m_cycle + up.latency;
	}
	if (d.lowerDest)
	{
		queueVectorWrite(false, d.lowerDest, lo.vfWriteMask, m_cycle + lo.latency, state.vf[d.lowerDest], d.oldLower, false);
		for (int lane = 0; lane < 4; lane++)
			if (lo.vfWriteMask & (8 >> lane))
				m_ready[d.lowerDest][lane] = m_cycle + lo.latency;
	}
	// A dropped lower writes nothing, but its lanes are in flight as long as
	// its result would be: readers of them wait all the same.
	if (p.sameDest)
		for (int lane = 0; lane < 4; lane++)
			if (lo.vfWriteMask & (8 >> lane))
				m_ready[p.sameDest][lane] = std::max(m_ready[p.sameDest][lane], m_cycle + lo.latency);
	if (up.accWriteMask)
	{
		// ACC is ready after one cycle and not four, so a MADDA can follow another without a
		// stall. The flags of the same operation still take four.
		queueVectorWrite(true, 0, up.accWriteMask, m_cycle + 1, state.acc, d.oldAcc, true);
		for (int lane = 0; lane < 4; lane++)
			if (up.accWriteMask & (8 >> lane))
				m_ready[36][lane] = m_cycle + 1;
	}
	// viLatency is set only for LQI and LQD, whose address register is ready before the loaded
	// lanes.
	const uint32_t viLatency = lo.viLatency ? lo.viLatency : lo.latency;
	if (d.firstVi)
	{
		ViWrite entry{};
		entry.ready = m_cycle + viLatency;
		entry.token = ++m_tokenCounter;
		entry.value = state.vi[d.firstVi];
		entry.reg = static_cast<uint8_t>(d.firstVi);
		entry.valid = true;
		// As with the vectors, the register shows its old value until the entry lands.
		state.vi[d.firstVi] = d.oldVi;
		ViWrite* slot = nullptr;
		for (ViWrite& w : m_viQueue)
			if (!w.valid)
			{
				slot = &w;
				break;
			}
		if (slot)
		{
			*slot = entry;
			m_viToken[d.firstVi] = entry.token;
		}
		else
			reportInvalidInstruction(false, static_cast<uint32_t>(-10));
	}
	// The backup serves only the next pair. It is dropped here and set again only if this pair has
	// branchBackup and wrote a VI register.
	m_backupValid = false;
	if (lo.branchBackup && d.firstVi)
	{
		m_backupValue = d.oldVi;
		m_backupReg = static_cast<uint8_t>(d.firstVi);
		m_backupValid = true;
	}
	// A load still on its way into the register holds its readers even when
	// a quicker write lands first.
	for (uint32_t r = 1; r < 16; r++)
		if (lo.viWriteMask & (1u << r))
			m_ready[32 + r / 4][r % 4] = std::max(m_ready[32 + r / 4][r % 4], m_cycle + viLatency);
}

// The constant registers, then the next pair: in order, or a branch's target once its delay slot has run.
inline void VuMicroInterpreter::advancePc(uint32_t microSize)
{
	// A result aimed at VF0 was written in place and not queued; this restores the constants
	// before the next pair.
	state.vf[0][0] = state.vf[0][1] = state.vf[0][2] = 0.0f;
	state.vf[0][3] = 1.0f;
	state.vi[0] = 0;
	// Behind the last pair of micro memory the program goes on at address 0.
	state.pc = (state.pc + 8 < microSize) ? state.pc + 8 : 0;
	if (!m_branchPending)
		return;
	// The branch pair itself gets here with delay 1 and its delay slot with 0; only then does pc
	// take the target.
	if (m_branchDelay != 0)
	{
		m_branchDelay--;
		return;
	}
	m_branchPending = false;
	state.pc = m_branchTarget & m_pcMask;
	// Example: the pair at 0x100 branches to 0x200 and its delay slot at 0x108 branches to 0x300.
	// The pairs then run in the order 0x100, 0x108, 0x200, 0x300.
	if (m_nextBranchPending)
	{
		// The first target was already fetched: it runs as the second's slot.
		m_branchPending = true;
		m_branchTarget = m_nextBranchTarget;
		m_nextBranchPending = false;
	}
}

// Whether the run stops after this pair: an E bit's delay slot, or a D or T
// bit whose enable is set (after the delay slot when it sits on a branch).
inline bool VuMicroInterpreter::stopsAfter(const VuDecodedPair& p)
{
	// advancePc has already run, so when this returns true pc is the place to resume at.
	const bool d = p.dBit && dBitEnable;
	const bool t = p.tBit && tBitEnable;
	if (m_stopDeferred)
	{
		dBitStop = m_savedD;
		tBitStop = m_savedT;
		return true;
	}
	if (m_endPending)
		return true;
	if ((d || t) && p.lowerUse.unitClass != kVuClassBru)
	{
		dBitStop = d;
		tBitStop = t;
		return true;
	}
	// The pair with the E bit does not stop the run. The pair after it finds m_endPending set and
	// is the last one.
	if (p.eBit)
		m_endPending = true;
	else if (d || t)
	{
		// On a branch the stop waits for the delay slot, after which pc holds the branch's target.
		// The saved flags remember which bit asked for it.
		m_stopDeferred = true;
		m_savedD = d;
		m_savedT = t;
	}
	return false;
}

// A branch in the end's delay slot still lands: the next start resumes at
// its target. The pipeline drains.
inline void VuMicroInterpreter::finishStop()
{
	if (m_endPending && m_branchPending)
	{
		state.pc = m_branchTarget & m_pcMask;
		m_branchPending = m_nextBranchPending = false;
	}
	// The drain is not held to the budget: m_cycle may pass the end of the run until the last
	// result and a running XGKICK are through.
	while (anythingPending())
		advanceCycle();
	m_endPending = false;
	m_stopDeferred = false;
	m_savedD = m_savedT = false;
}

void VuMicroInterpreter::runCycles(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
	GSFrontEnd* gs, KW2Memory* memory, uint32_t budget)
{
	// The loop behind both entry points. Each turn takes one pair through fetch, stall, saving the
	// old destinations, execution, queueing and the move of pc, and then lets its cycle pass. If
	// the budget ends the loop, results stay queued for a continue.
	m_runs++;
	m_data = data;
	// Without a data buffer the size becomes 0, which the load, store and transfer code tests for.
	m_dataSize = data ? dataSize : 0;
	m_gs = gs;
	m_memory = memory;
	const int savedRounding = std::fegetround();
	// The arithmetic here, and the range test in classify, count on rounding toward zero. The
	// thread's own mode is put back after the loop, so each way out of the loop must pass that
	// point.
	const bool roundingSet = std::fesetround(FE_TOWARDZERO) == 0;
	const uint64_t end = m_cycle + budget;

	while (m_cycle < end && !m_errorStop)
	{
		retirePending();
		// Missing micro memory, or a pc whose pair does not fit, ends the run without an error.
		if (!micro || static_cast<uint64_t>(state.pc) + 8 > microSize)
			break;
		VuDecodedPair scratch;
		const VuDecodedPair& p = pairAt(micro, microSize, scratch);
		if (p.upperUse.reserved || p.lowerUse.reserved)
		{
			if (p.upperUse.reserved)
				reportInvalidInstruction(true, p.upper);
			else
				reportInvalidInstruction(false, p.lower);
			// m_errorStop is set by now, so this leaves the loop with pc still on the reserved
			// pair.
			continue;
		}
		if (!waitForIssue(p, end))
			break;
		const PairDestinations destinations = saveDestinations(p);
		executePair(p, data);
		queueResults(p, destinations);
		advancePc(microSize);
		// Taken before the cycle passes but acted on after it, so the last pair's own cycle is
		// counted like any other.
		const bool stop = stopsAfter(p);
		advanceCycle();
		if (stop)
		{
			finishStop();
			break;
		}
	}

	if (roundingSet && savedRounding >= 0)
		std::fesetround(savedRounding);
}

// Queues the MAC and status flags of one FMAC operation, due four cycles after issue. A flag test
// in one of the next three pairs does not stall and still reads the older flags.
void VuMicroInterpreter::queueFlags(uint32_t mac, uint32_t status, uint32_t productFlags)
{
	for (FlagUpdate& f : m_flagQueue)
		if (!f.valid)
		{
			f = {};
			f.ready = m_cycle + 4;
			// Lets FCSET and FSSET recognise an entry made by the upper half of their own pair.
			f.issue = m_cycle;
			f.mac = mac;
			f.status = status;
			f.productFlags = productFlags;
			f.valid = f.writesMac = f.writesStatus = true;
			return;
		}
	reportInvalidInstruction(true, static_cast<uint32_t>(-1));
}

// The value is the complete 24-bit history, not just the newest result, so landing can simply
// replace the flag.
void VuMicroInterpreter::queueClip(uint32_t value, bool fromUpper)
{
	for (FlagUpdate& f : m_flagQueue)
		if (!f.valid)
		{
			f = {};
			f.ready = m_cycle + 4;
			f.issue = m_cycle;
			f.clip = value;
			f.valid = f.writesClip = true;
			return;
		}
	reportInvalidInstruction(fromUpper, static_cast<uint32_t>(fromUpper ? -3 : -6));
}

// A store lands one cycle after issue, which is before the next pair executes, so a load there
// already finds it.
void VuMicroInterpreter::queueStore(uint32_t offset, const uint32_t value[4], uint8_t mask, bool window)
{
	for (StoreEntry& s : m_storeQueue)
		if (!s.valid)
		{
			s.ready = m_cycle + 1;
			s.offset = offset;
			std::memcpy(s.value, value, 16);
			s.mask = mask;
			s.valid = true;
			s.window = window;
			return;
		}
	reportInvalidInstruction(false, static_cast<uint32_t>(-4));
}

void VuMicroInterpreter::queueP(uint32_t value, uint32_t latency)
{
	// The unit is free one cycle before P lands: latency 11 issued at cycle 100 gives busy until
	// 110 and P at 111. A second entry can therefore be queued while the first is still pending.
	m_efuBusyUntil = m_cycle + latency - 1;
	for (PEntry& e : m_pQueue)
		if (!e.valid)
		{
			e.ready = m_cycle + latency;
			e.value = value;
			e.valid = true;
			return;
		}
	reportInvalidInstruction(false, static_cast<uint32_t>(-7));
}

void VuMicroInterpreter::queueQ(uint32_t value, uint32_t flags, uint32_t latency)
{
	m_qEntry.ready = m_cycle + latency;
	m_qEntry.value = value;
	m_qEntry.flags = flags;
	m_qEntry.valid = true;
}

// The branch pair's own advancePc uses up the delay of 1, so its delay slot runs with 0. A call
// that finds a pending branch with delay 0 therefore comes from that slot, and its target is kept
// apart until the first one has been taken.
void VuMicroInterpreter::setBranch(uint32_t target)
{
	if (m_branchPending && m_branchDelay == 0)
	{
		m_nextBranchTarget = target & m_pcMask;
		m_nextBranchPending = true;
		return;
	}
	m_branchTarget = target & m_pcMask;
	m_branchPending = true;
	m_branchDelay = 1;
}

// In a branch's delay slot the pair fetched next is that branch's target.
uint32_t VuMicroInterpreter::linkAddress() const
{
	// Outside a delay slot the link is the pair after the branch's own slot: a BAL at 0x100 links
	// to 0x110.
	return (m_branchPending && m_branchDelay == 0) ? m_branchTarget + 8 : state.pc + 16;
}

// What a branch sees of a VI register: if the pair just before it changed the register, the value
// from before that change. When an IADDIU takes VI1 from 3 to 4, an IBNE in the next pair still
// compares 3.
int32_t VuMicroInterpreter::readBranchVi(uint32_t reg) const
{
	reg &= 15;
	if (reg == 0)
		return 0;
	if (m_backupValid && m_backupReg == reg)
		return m_backupValue;
	return state.vi[reg];
}

// Results are cut to 16 bits and held sign-extended: 0xffff + 1 becomes 0, and 0x8000 becomes
// -32768. VI0 is left alone.
void VuMicroInterpreter::writeVi(uint32_t reg, int32_t value)
{
	reg &= 15;
	if (reg)
		state.vi[reg] = static_cast<int16_t>(value);
}

// Wraps a quad address into data memory; the mask needs a size that is a power of two. With 4 KiB,
// address 0x105 is byte 0x1050 and wraps to 0x50, and address -1 wraps to the last quad at 0xff0.
uint32_t VuMicroInterpreter::dataOffset(uint32_t wordAddress) const
{
	return m_dataSize ? (wordAddress * 16u) & (m_dataSize - 1) : 0;
}

// VU1's registers as VU0 sees them: VF0-VF31 at 0x000, then VI0-VI31 with
// the value in the first word.
void VuMicroInterpreter::readWindow(uint32_t wordAddress, uint32_t out[4]) const
{
	std::memset(out, 0, 16);
	if (!m_window)
		return;
	const VuState& v = m_window->state;
	const uint32_t reg = wordAddress & 63;
	if (reg < 32)
	{
		std::memcpy(out, v.vf[reg], 16);
		return;
	}
	// The numbers from 16 up are flags and control registers, with pc given as a pair index.
	// Numbers without a case, such as 19, read as zero because `out` was cleared first.
	const uint32_t n = reg - 32;
	if (n < 16)
		out[0] = static_cast<uint32_t>(v.vi[n]) & 0xffffu;
	else if (n == 16)
		out[0] = v.status & 0xfffu;
	else if (n == 17)
		out[0] = v.mac & 0xffffu;
	else if (n == 18)
		out[0] = v.clip & 0xffffffu;
	else if (n == 20)
		out[0] = v.r;
	else if (n == 21)
		out[0] = std::bit_cast<uint32_t>(v.i);
	else if (n == 22)
		out[0] = std::bit_cast<uint32_t>(v.q);
	else if (n == 23)
		out[0] = std::bit_cast<uint32_t>(v.p);
	else if (n == 26)
		out[0] = v.pc / 8;
}

// The store side of the window. VF0 and VI0 keep their constants, VI1-VI15 take the low half of
// the first word and need lane 0 in the mask, and writes to the flag and control numbers are
// ignored.
void VuMicroInterpreter::writeWindow(uint32_t wordAddress, const uint32_t value[4], uint8_t mask)
{
	if (!m_window)
		return;
	VuState& v = m_window->state;
	const uint32_t reg = wordAddress & 63;
	if (reg < 32)
	{
		if (reg == 0)
			return;
		for (int lane = 0; lane < 4; lane++)
			if (mask & (8 >> lane))
				v.vf[reg][lane] = std::bit_cast<float>(value[lane]);
		return;
	}
	if (!(mask & 8))
		return;
	const uint32_t n = reg - 32;
	if (n >= 1 && n < 16)
		v.vi[n] = static_cast<int16_t>(value[0] & 0xffff);
}

// On false `out` has not been filled, so a caller must not use it and leaves its destination as it
// was.
bool VuMicroInterpreter::loadQuad(uint32_t wordAddress, uint32_t out[4]) const
{
	if (inWindow(m_unit, wordAddress))
	{
		readWindow(wordAddress, out);
		return true;
	}
	if (!m_data || m_dataSize < 16)
		return false;
	const uint32_t offset = dataOffset(wordAddress);
	if (static_cast<uint64_t>(offset) + 16 > m_dataSize)
		return false;
	std::memcpy(out, m_data + offset, 16);
	return true;
}

// Runs one FMAC operation on the lanes in dest and queues its flags; the result itself stays in
// the live register for queueResults. UpperKind and Form are local to this file, so they arrive as
// int.
void VuMicroInterpreter::arithmetic(uint32_t w, int family, int operandForm, bool toAcc)
{
	const uint8_t dest = (w >> 21) & 15;
	// An empty lane mask leaves the flags alone too: nothing is queued for them.
	if (!dest)
		return;
	const UpperKind kind = static_cast<UpperKind>(family);
	const Form form = static_cast<Form>(operandForm);
	const uint32_t ft = (w >> 16) & 31, fs = (w >> 11) & 31, fd = (w >> 6) & 31, bc = w & 3;
	float a[4], b[4], c[4];
	for (int lane = 0; lane < 4; lane++)
	{
		// The operands are copied before a lane is written, since fd may be the same register as
		// fs or ft.
		a[lane] = clampF(state.vf[fs][lane]);
		c[lane] = clampF(state.acc[lane]);
		switch (form)
		{
			case Form::Full: b[lane] = clampF(state.vf[ft][lane]); break;
			case Form::Bc: b[lane] = clampF(state.vf[ft][bc]); break;
			case Form::I: b[lane] = clampF(state.i); break;
			case Form::Q: b[lane] = clampF(state.q); break;
		}
	}
	if (kind == UpperKind::Opmsub || kind == UpperKind::Opmula)
	{
		// Half of a cross product: x = fs.y * ft.z, y = fs.z * ft.x, z = fs.x * ft.y. OPMULA puts
		// it into ACC, and OPMSUB with the operands swapped subtracts the other half.
		const float fsv[4] = {a[0], a[1], a[2], a[3]};
		const float ftv[4] = {clampF(state.vf[ft][0]), clampF(state.vf[ft][1]), clampF(state.vf[ft][2]), 0.0f};
		a[0] = fsv[1]; b[0] = ftv[2];
		a[1] = fsv[2]; b[1] = ftv[0];
		a[2] = fsv[0]; b[2] = ftv[1];
	}
	float* out = toAcc ? state.acc : state.vf[fd];
	uint32_t mac = 0, status = 0, product = 0;
	for (int lane = 0; lane < 4; lane++)
	{
		if (!(dest & (8 >> lane)))
			continue;
		uint32_t nibble, bits;
		if ((kind == UpperKind::Opmsub || kind == UpperKind::Opmula) && lane == 3)
		{
			// w takes no part in the cross product: it becomes zero and sets its Z flag.
			bits = 0;
			nibble = 1;
			if (kind == UpperKind::Opmsub)
				product |= 1;
		}
		else
		{
			float v;
			double e;
			// Two 24-bit mantissas fit into a double, so this product is exact.
			const double pd = static_cast<double>(a[lane]) * static_cast<double>(b[lane]);
			switch (kind)
			{
				case UpperKind::Add: v = a[lane] + b[lane]; e = static_cast<double>(a[lane]) + b[lane]; break;
				case UpperKind::Sub: v = a[lane] - b[lane]; e = static_cast<double>(a[lane]) - b[lane]; break;
				case UpperKind::Mul:
				case UpperKind::Opmula: v = a[lane] * b[lane]; e = pd; break;
				// The unit rounds the product before it adds: an overflowing
				// product is the largest finite, one below the normal range a
				// zero, and only the sum is judged.
				case UpperKind::Madd:
				{
					const float prod = clampF(a[lane] * b[lane]);
					v = c[lane] + prod;
					e = static_cast<double>(c[lane]) + static_cast<double>(prod);
					break;
				}
				default: // MSUB, OPMSUB
				{
					const float prod = clampF(a[lane] * b[lane]);
					v = c[lane] - prod;
					e = static_cast<double>(c[lane]) - static_cast<double>(prod);
					break;
				}
			}
			nibble = classify(e, v, bits);
		}
		out[lane] = std::bit_cast<float>(bits);
		// MAC has four bits per flag with lane 0 highest: Z in bits 0-3, S in 4-7, U in 8-11 and O
		// in 12-15. A negative x has nibble 2 and bit 3, which sets 0x80.
		const uint32_t bit = 3 - lane;
		mac |= ((nibble & 1) << bit) | (((nibble >> 1) & 1) << (4 + bit)) | (((nibble >> 2) & 1) << (8 + bit)) |
			(((nibble >> 3) & 1) << (12 + bit));
		// Status does not tell lanes apart: one lane with a flag is enough to set it.
		status |= nibble;
	}
	queueFlags(mac, status, product);
}

// Runs the upper word on the live registers. The arithmetic kinds and CLIP queue flags; MAX, MINI,
// ABS and the conversions leave them as they are.
void VuMicroInterpreter::executeUpper(uint32_t w)
{
	const UpperOp op = upperOpOf(w);
	const uint8_t dest = (w >> 21) & 15;
	const uint32_t ft = (w >> 16) & 31, fs = (w >> 11) & 31, fd = (w >> 6) & 31, bc = w & 3;
	switch (op.kind)
	{
		case UpperKind::Add: case UpperKind::Sub: case UpperKind::Madd: case UpperKind::Msub: case UpperKind::Mul:
		case UpperKind::Opmsub: case UpperKind::Opmula:
			arithmetic(w, static_cast<int>(op.kind), static_cast<int>(op.form), op.toAcc);
			return;
		case UpperKind::Max:
		case UpperKind::Mini:
		{
			// The unit orders the raw words by sign and magnitude: patterns with
			// the largest exponent are ordinary large values to it, not clamped.
			uint32_t a[4], b[4];
			for (int lane = 0; lane < 4; lane++)
			{
				a[lane] = std::bit_cast<uint32_t>(state.vf[fs][lane]);
				b[lane] = std::bit_cast<uint32_t>(op.form == Form::Full ? state.vf[ft][lane]
						: op.form == Form::Bc                        ? state.vf[ft][bc]
																	 : state.i);
			}
			for (int lane = 0; lane < 4; lane++)
				if (dest & (8 >> lane))
				{
					const int32_t x = static_cast<int32_t>(a[lane]), y = static_cast<int32_t>(b[lane]);
					// Compared as signed integers, two negative floats come out in reverse, so
					// that case is turned round: -1.0 is 0xbf800000, the smaller integer but the
					// larger value beside -2.0, 0xc0000000.
					const bool aLarger = (x < 0 && y < 0) ? x < y : x > y;
					const bool takeA = aLarger == (op.kind == UpperKind::Max);
					state.vf[fd][lane] = std::bit_cast<float>(takeA ? a[lane] : b[lane]);
				}
			return;
		}
		case UpperKind::Itof:
			for (int lane = 0; lane < 4; lane++)
				if (dest & (8 >> lane))
				{
					const int32_t v = static_cast<int32_t>(std::bit_cast<uint32_t>(state.vf[fs][lane]));
					state.vf[ft][lane] = static_cast<float>(v) * kItofScale[op.scale];
				}
			return;
		case UpperKind::Ftoi:
			for (int lane = 0; lane < 4; lane++)
				if (dest & (8 >> lane))
				{
					// Scaling by a power of two is exact in double. The limits are tested before
					// the cast because casting a value outside the int32 range is undefined: 3e9
					// gives 0x7fffffff. Within range the fraction is cut off, so 1.75 gives 1 at
					// scale 0.
					const double d = static_cast<double>(clampF(state.vf[fs][lane])) * kFtoiScale[op.scale];
					uint32_t r;
					if (d >= 2147483647.0)
						r = 0x7fffffffu;
					else if (d <= -2147483648.0)
						r = 0x80000000u;
					else
						r = static_cast<uint32_t>(static_cast<int32_t>(d));
					state.vf[ft][lane] = std::bit_cast<float>(r);
				}
			return;
		case UpperKind::Abs:
			for (int lane = 0; lane < 4; lane++)
				if (dest & (8 >> lane))
					state.vf[ft][lane] = std::bit_cast<float>(std::bit_cast<uint32_t>(state.vf[fs][lane]) & 0x7fffffffu);
			return;
		case UpperKind::Clip:
		{
			const uint32_t wb = std::bit_cast<uint32_t>(state.vf[ft][3]);
			// The magnitude of w as an integer, which sorts like the float. A zero or denormal w
			// becomes 0x7fffff, the largest denormal pattern, so that denormal coordinates do not
			// count as outside.
			const int32_t limit = static_cast<int32_t>(((wb >> 23) & 0xff) ? (wb & 0x7fffffffu) : 0x7fffffu);
			uint32_t judgement = 0;
			for (int lane = 0; lane < 3; lane++)
			{
				const uint32_t v = std::bit_cast<uint32_t>(state.vf[fs][lane]);
				// Each lane has two bits, the lower for above +|w| and the higher for below -|w|.
				// With w = 1.0, x = 2.0 sets bit 0 (0x40000000 > 0x3f800000) and y = -3.0 sets bit
				// 3, together 0x9.
				if (static_cast<int32_t>(v) > limit)
					judgement |= 1u << (lane * 2);
				if (static_cast<int32_t>(v ^ 0x80000000u) > limit)
					judgement |= 2u << (lane * 2);
			}
			// The shadow already includes CLIPs that have not landed yet, so back-to-back CLIPs
			// build on each other. 24 bits hold the last four results.
			m_clipShadow = ((m_clipShadow << 6) | judgement) & 0xffffffu;
			queueClip(m_clipShadow, true);
			return;
		}
		case UpperKind::Nop:
		case UpperKind::Reserved:
			return;
	}
}

// The lower operations, one handler each, found by a table indexed by the operation.
struct VuMicroInterpreter::LowerOps
{
	using Vu = VuMicroInterpreter;

	// The fields of one lower word.
	struct Word
	{
		// Cuts out the fields of every format at once, and each handler uses those that apply to
		// it. ft, fs and fd are five-bit VF numbers; it, is and id are their low four bits, for
		// VI.
		Word(uint32_t w, LowerOp op)
			: w(w), op(op), dest(static_cast<uint8_t>((w >> 21) & 15)), ft((w >> 16) & 31), fs((w >> 11) & 31),
			  fd((w >> 6) & 31), it(ft & 15), is(fs & 15), id(fd & 15), fsf((w >> 21) & 3), ftf((w >> 23) & 3)
		{
		}
		uint32_t w;
		LowerOp op;
		uint8_t dest;
		uint32_t ft, fs, fd;
		uint32_t it, is, id;
		uint32_t fsf, ftf;
	};
	using Handler = void (*)(Vu&, const Word&);

	// Zero-extended, so a VI register of -1 gives 0xffff and not 0xffffffff.
	static uint32_t vi16(const Vu& vu, uint32_t r) { return static_cast<uint32_t>(vu.state.vi[r & 15]) & 0xffffu; }
	static uint32_t viPlusImm11(const Vu& vu, uint32_t r, const Word& f)
	{
		// A negative sum wraps in 32 bits; dataOffset then cuts it to the size of data memory.
		return static_cast<uint32_t>(vu.state.vi[r]) + static_cast<uint32_t>(imm11(f.w));
	}
	static uint32_t fsLane(const Vu& vu, const Word& f, uint32_t lane)
	{
		return std::bit_cast<uint32_t>(vu.state.vf[f.fs][lane]);
	}
	static float fsClamped(const Vu& vu, const Word& f, uint32_t lane) { return clampF(vu.state.vf[f.fs][lane]); }

	// Writes the lanes in dest to the live register, from where queueResults moves them into the
	// queue.
	static void setLanes(Vu& vu, const Word& f, uint32_t reg, const uint32_t v[4])
	{
		for (int lane = 0; lane < 4; lane++)
			if (f.dest & (8 >> lane))
				vu.state.vf[reg][lane] = std::bit_cast<float>(v[lane]);
	}
	static void splat(Vu& vu, const Word& f, uint32_t v)
	{
		const uint32_t q[4] = {v, v, v, v};
		setLanes(vu, f, f.ft, q);
	}
	static void quadOf(const Vu& vu, uint32_t reg, uint32_t out[4])
	{
		for (int lane = 0; lane < 4; lane++)
			out[lane] = std::bit_cast<uint32_t>(vu.state.vf[reg][lane]);
	}
	static void storeAt(Vu& vu, const Word& f, uint32_t wordAddress, const uint32_t v[4])
	{
		// A window address keeps six bits, the register number. Other addresses wrap inside data
		// memory, and without such memory the store is dropped.
		if (inWindow(vu.m_unit, wordAddress))
		{
			vu.queueStore(wordAddress & 63, v, f.dest, true);
			return;
		}
		if (!vu.m_data || vu.m_dataSize < 16)
			return;
		const uint32_t offset = vu.dataOffset(wordAddress);
		if (static_cast<uint64_t>(offset) + 16 <= vu.m_dataSize)
			vu.queueStore(offset, v, f.dest);
	}
	static void storeFs(Vu& vu, const Word& f, uint32_t wordAddress)
	{
		uint32_t q[4];
		quadOf(vu, f.fs, q);
		storeAt(vu, f, wordAddress, q);
	}
	static void loadFt(Vu& vu, const Word& f, uint32_t wordAddress)
	{
		uint32_t q[4];
		// On a failed load ft keeps its value, yet the write is queued and waited for as usual.
		if (vu.loadQuad(wordAddress, q))
			setLanes(vu, f, f.ft, q);
	}
	// The first lane the mask names goes to VI[it].
	static void loadVi(Vu& vu, const Word& f, uint32_t wordAddress)
	{
		uint32_t q[4];
		if (!vu.loadQuad(wordAddress, q))
			return;
		for (int lane = 0; lane < 4; lane++)
			if (f.dest & (8 >> lane))
			{
				vu.writeVi(f.it, static_cast<int16_t>(q[lane] & 0xffff));
				return;
			}
	}
	static void storeVi(Vu& vu, const Word& f, uint32_t wordAddress)
	{
		// The value goes into all four lanes so that dest alone picks the words to write; the
		// upper half of each is zero.
		const uint32_t v = vi16(vu, f.it);
		const uint32_t q[4] = {v, v, v, v};
		storeAt(vu, f, wordAddress, q);
	}
	static void branchIf(Vu& vu, const Word& f, bool taken)
	{
		// pc is still that of the branch pair, so the offset counts from its delay slot: at 0x100
		// an offset of -2 gives 0x100 + 8 - 16 = 0xf8.
		if (taken)
			vu.setBranch(vu.state.pc + 8 + static_cast<uint32_t>(imm11(f.w) * 8));
	}
	// The common end of the EFU handlers, except EEXP, which queues its reciprocal without
	// clamping it.
	static void queueResultP(Vu& vu, const Word& f, float v) { vu.queueP(resultBits(v), efuLatency(f.op)); }
	static float squares(const Vu& vu, const Word& f)
	{
		const float x = fsClamped(vu, f, 0), y = fsClamped(vu, f, 1), z = fsClamped(vu, f, 2);
		return x * x + y * y + z * z;
	}

	static void nothing(Vu&, const Word&) {}
	static void lq(Vu& vu, const Word& f) { loadFt(vu, f, viPlusImm11(vu, f.is, f)); }
	static void sq(Vu& vu, const Word& f) { storeFs(vu, f, viPlusImm11(vu, f.it, f)); }
	static void ilw(Vu& vu, const Word& f) { loadVi(vu, f, viPlusImm11(vu, f.is, f)); }
	static void ilwr(Vu& vu, const Word& f) { loadVi(vu, f, static_cast<uint32_t>(vu.state.vi[f.is])); }
	static void isw(Vu& vu, const Word& f) { storeVi(vu, f, viPlusImm11(vu, f.is, f)); }
	static void iswr(Vu& vu, const Word& f) { storeVi(vu, f, static_cast<uint32_t>(vu.state.vi[f.is])); }
	static void lqi(Vu& vu, const Word& f)
	{
		// LQI loads from the old address and then steps it; LQD steps first. With VI3 = 5, LQI
		// loads quad 5 and LQD quad 4.
		loadFt(vu, f, static_cast<uint32_t>(vu.state.vi[f.is]));
		vu.writeVi(f.is, vu.state.vi[f.is] + 1);
	}
	static void lqd(Vu& vu, const Word& f)
	{
		vu.writeVi(f.is, vu.state.vi[f.is] - 1);
		loadFt(vu, f, static_cast<uint32_t>(vu.state.vi[f.is]));
	}
	// The stored quad is read before the address register moves.
	static void sqi(Vu& vu, const Word& f)
	{
		uint32_t q[4];
		quadOf(vu, f.fs, q);
		storeAt(vu, f, static_cast<uint32_t>(vu.state.vi[f.it]), q);
		vu.writeVi(f.it, vu.state.vi[f.it] + 1);
	}
	static void sqd(Vu& vu, const Word& f)
	{
		uint32_t q[4];
		quadOf(vu, f.fs, q);
		// The step comes before the store, so the quad goes to the new address.
		vu.writeVi(f.it, vu.state.vi[f.it] - 1);
		storeAt(vu, f, static_cast<uint32_t>(vu.state.vi[f.it]), q);
	}

	static void iaddiu(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vi16(vu, f.is) + imm15(f.w))); }
	static void isubiu(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vi16(vu, f.is) - imm15(f.w))); }
	static void iadd(Vu& vu, const Word& f) { vu.writeVi(f.id, static_cast<int32_t>(vi16(vu, f.is) + vi16(vu, f.it))); }
	static void isub(Vu& vu, const Word& f) { vu.writeVi(f.id, static_cast<int32_t>(vi16(vu, f.is) - vi16(vu, f.it))); }
	static void iand(Vu& vu, const Word& f) { vu.writeVi(f.id, static_cast<int32_t>(vi16(vu, f.is) & vi16(vu, f.it))); }
	static void ior(Vu& vu, const Word& f) { vu.writeVi(f.id, static_cast<int32_t>(vi16(vu, f.is) | vi16(vu, f.it))); }
	static void iaddi(Vu& vu, const Word& f)
	{
		// Bits 6-10 are a signed five-bit number: 0x1f gives -1.
		const auto imm5 = static_cast<uint32_t>(static_cast<int32_t>(f.w << 21) >> 27);
		vu.writeVi(f.it, static_cast<int32_t>(vi16(vu, f.is) + imm5));
	}

	// The clip tests read the flag as it has landed, not the shadow, so they see a CLIP four
	// cycles after its issue.
	static void fceq(Vu& vu, const Word& f) { vu.writeVi(1, (vu.state.clip & 0xffffffu) == imm24(f.w) ? 1 : 0); }
	static void fcand(Vu& vu, const Word& f) { vu.writeVi(1, (vu.state.clip & imm24(f.w)) != 0 ? 1 : 0); }
	static void fcor(Vu& vu, const Word& f)
	{
		// True when the flag has a 1 in each place where the immediate has a 0.
		vu.writeVi(1, ((vu.state.clip | imm24(f.w)) & 0xffffffu) == 0xffffffu ? 1 : 0);
	}
	// Beside a CLIP the upper's write of the clip flag stands, as it does for
	// a VF register both halves write.
	static void fcset(Vu& vu, const Word& f)
	{
		for (const FlagUpdate& u : vu.m_flagQueue)
			if (u.valid && u.issue == vu.m_cycle && u.writesClip)
				return;
		vu.m_clipShadow = imm24(f.w);
		vu.queueClip(imm24(f.w), false);
	}
	// Twelve bits are the results of the last two CLIPs that have landed.
	static void fcget(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vu.state.clip & 0xfffu)); }
	static void fseq(Vu& vu, const Word& f) { vu.writeVi(f.it, (vu.state.status & 0xfffu) == imm12(f.w) ? 1 : 0); }
	static void fsand(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vu.state.status & imm12(f.w))); }
	static void fsor(Vu& vu, const Word& f)
	{
		vu.writeVi(f.it, static_cast<int32_t>((vu.state.status | imm12(f.w)) & 0xfffu));
	}
	// FSSET writes the sticky bits only: an upper's Z, S, U and O of the same
	// pair still land.
	static void fsset(Vu& vu, const Word& f)
	{
		// The upper half has queued its flags by now, so its entry can be found by its issue
		// cycle. Dropping its sticky part makes it irrelevant which of the two entries lands
		// first.
		for (FlagUpdate& u : vu.m_flagQueue)
			if (u.valid && u.issue == vu.m_cycle)
				u.stickyDropped = true;
		for (FlagUpdate& u : vu.m_flagQueue)
			if (!u.valid)
			{
				u = {};
				u.ready = vu.m_cycle + 4;
				u.issue = vu.m_cycle;
				u.status = imm12(f.w) & 0xfc0u;
				u.valid = u.writesStatusBySet = true;
				return;
			}
		vu.reportInvalidInstruction(false, static_cast<uint32_t>(-2));
	}
	static void fmeq(Vu& vu, const Word& f) { vu.writeVi(f.it, (vu.state.mac & 0xffffu) == vi16(vu, f.is) ? 1 : 0); }
	static void fmand(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vi16(vu, f.is) & vu.state.mac)); }
	static void fmor(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vi16(vu, f.is) | vu.state.mac)); }

	static void b(Vu& vu, const Word& f) { branchIf(vu, f, true); }
	static void bal(Vu& vu, const Word& f)
	{
		// VI registers hold pair numbers, not byte addresses: a link to 0x110 is kept as 0x22, and
		// JR multiplies it by 8 again.
		vu.writeVi(f.it, static_cast<int32_t>(vu.linkAddress() / 8));
		branchIf(vu, f, true);
	}
	static void jr(Vu& vu, const Word& f) { vu.setBranch(static_cast<uint32_t>(vu.readBranchVi(f.is)) * 8); }
	static void jalr(Vu& vu, const Word& f)
	{
		// The target is read before the link is written, since both may name the same register.
		const uint32_t target = static_cast<uint32_t>(vu.readBranchVi(f.is)) * 8;
		vu.writeVi(f.it, static_cast<int32_t>(vu.linkAddress() / 8));
		vu.setBranch(target);
	}
	static void ibeq(Vu& vu, const Word& f)
	{
		// Only the low 16 bits are compared, so sign extension plays no part.
		branchIf(vu, f, (vu.readBranchVi(f.is) & 0xffff) == (vu.readBranchVi(f.it) & 0xffff));
	}
	static void ibne(Vu& vu, const Word& f)
	{
		branchIf(vu, f, (vu.readBranchVi(f.is) & 0xffff) != (vu.readBranchVi(f.it) & 0xffff));
	}
	static void ibltz(Vu& vu, const Word& f) { branchIf(vu, f, static_cast<int16_t>(vu.readBranchVi(f.is)) < 0); }
	static void ibgtz(Vu& vu, const Word& f) { branchIf(vu, f, static_cast<int16_t>(vu.readBranchVi(f.is)) > 0); }
	static void iblez(Vu& vu, const Word& f) { branchIf(vu, f, static_cast<int16_t>(vu.readBranchVi(f.is)) <= 0); }
	static void ibgez(Vu& vu, const Word& f) { branchIf(vu, f, static_cast<int16_t>(vu.readBranchVi(f.is)) >= 0); }

	static void move(Vu& vu, const Word& f)
	{
		uint32_t q[4];
		quadOf(vu, f.fs, q);
		setLanes(vu, f, f.ft, q);
	}
	static void mr32(Vu& vu, const Word& f)
	{
		// All four lanes are read before one is written, so ft may be the same register as fs.
		const uint32_t q[4] = {fsLane(vu, f, 1), fsLane(vu, f, 2), fsLane(vu, f, 3), fsLane(vu, f, 0)};
		setLanes(vu, f, f.ft, q);
	}
	static void mtir(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int16_t>(fsLane(vu, f, f.fsf) & 0xffff)); }
	static void mfir(Vu& vu, const Word& f)
	{
		// The integer goes in as raw bits, sign-extended to 32: -1 gives 0xffffffff in each lane
		// of dest. ITOF can then turn it into a float.
		splat(vu, f, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(vu.state.vi[f.is]))));
	}
	static void mfp(Vu& vu, const Word& f) { splat(vu, f, std::bit_cast<uint32_t>(vu.state.p)); }
	static void xtop(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vu.state.top & 0x3ffu)); }
	static void xitop(Vu& vu, const Word& f) { vu.writeVi(f.it, static_cast<int32_t>(vu.state.itop & 0x3ffu)); }
	static void xgkick(Vu& vu, const Word& f) { vu.startXgkick(static_cast<uint32_t>(vu.state.vi[f.is])); }

	static void rnext(Vu& vu, const Word& f)
	{
		const uint32_t r = vu.state.r;
		// A 23-bit shift register whose new low bit is bit 22 xor bit 4, under the fixed exponent:
		// 0x3f800010 becomes 0x3f800021. R changes at once; only the copy in ft goes through the
		// queue.
		vu.state.r = 0x3f800000u | ((r << 1) & 0x7fffffu) | (((r >> 22) ^ (r >> 4)) & 1u);
		splat(vu, f, vu.state.r);
	}
	static void rget(Vu& vu, const Word& f) { splat(vu, f, vu.state.r); }
	static void rinit(Vu& vu, const Word& f) { vu.state.r = (fsLane(vu, f, f.fsf) & 0x7fffffu) | 0x3f800000u; }
	static void rxor(Vu& vu, const Word& f)
	{
		vu.state.r = ((fsLane(vu, f, f.fsf) ^ vu.state.r) & 0x7fffffu) | 0x3f800000u;
	}

	// DIV, SQRT and RSQRT: the result and the I (0x10) and D (0x20) flags go through Q.
	static void fdiv(Vu& vu, const Word& f)
	{
		// Because of the clamp a denormal divisor counts as zero and an infinite one as the
		// largest finite value.
		const float a = clampF(vu.state.vf[f.fs][f.fsf]);
		const float b = clampF(vu.state.vf[f.ft][f.ftf]);
		uint32_t flags = 0, result;
		if (f.op == LowerOp::Sqrt)
		{
			// The root is taken of the magnitude, and a negative operand only raises I. -0 is not
			// below zero and raises nothing.
			if (b < 0.0f)
				flags = 0x10;
			result = resultBits(std::sqrt(std::fabs(b)));
		}
		else
		{
			const float divisor = f.op == LowerOp::Div ? b : std::sqrt(std::fabs(b));
			if (divisor == 0.0f)
			{
				// Zero over zero raises I, anything else over zero raises D. The result is the
				// largest finite value with a sign: 1 / -0 gives 0xff7fffff with flag 0x20. In
				// RSQRT the root has no sign to give, so that of a counts alone.
				flags = a == 0.0f ? 0x10u : 0x20u;
				const uint32_t sign = f.op == LowerOp::Div
					? ((std::bit_cast<uint32_t>(a) ^ std::bit_cast<uint32_t>(b)) & 0x80000000u)
					: (std::bit_cast<uint32_t>(a) & 0x80000000u);
				result = sign | 0x7f7fffffu;
			}
			else
			{
				result = resultBits(a / divisor);
				if (f.op == LowerOp::Rsqrt && b < 0.0f)
					flags = 0x10;
			}
		}
		vu.queueQ(result, flags, f.op == LowerOp::Rsqrt ? 13 : 7);
	}

	static void esadd(Vu& vu, const Word& f) { queueResultP(vu, f, squares(vu, f)); }
	static void ersadd(Vu& vu, const Word& f)
	{
		const float s = squares(vu, f);
		// A zero sum gives P = 0, so no division by zero takes place.
		queueResultP(vu, f, s == 0.0f ? 0.0f : 1.0f / s);
	}
	static void eleng(Vu& vu, const Word& f) { queueResultP(vu, f, std::sqrt(squares(vu, f))); }
	static void erleng(Vu& vu, const Word& f)
	{
		const float r = std::sqrt(squares(vu, f));
		queueResultP(vu, f, r == 0.0f ? 0.0f : 1.0f / r);
	}
	static void eatanxy(Vu& vu, const Word& f)
	{
		const float x = fsClamped(vu, f, 0), y = fsClamped(vu, f, 1);
		// With x = 0 the quotient is not formed and P becomes 0.
		queueResultP(vu, f, x == 0.0f ? 0.0f : vuefu::atanSeries(y / x));
	}
	static void eatanxz(Vu& vu, const Word& f)
	{
		const float x = fsClamped(vu, f, 0), z = fsClamped(vu, f, 2);
		queueResultP(vu, f, x == 0.0f ? 0.0f : vuefu::atanSeries(z / x));
	}
	// Added in lane order, each sum rounded.
	static void esum(Vu& vu, const Word& f)
	{
		float s = 0.0f;
		for (uint32_t lane = 0; lane < 4; lane++)
			s = s + fsClamped(vu, f, lane);
		queueResultP(vu, f, s);
	}
	static void esqrt(Vu& vu, const Word& f)
	{
		const float sv = fsClamped(vu, f, f.fsf);
		// A negative operand comes back unchanged as P.
		queueResultP(vu, f, sv >= 0.0f ? std::sqrt(sv) : sv);
	}
	static void ersqrt(Vu& vu, const Word& f)
	{
		const float sv = fsClamped(vu, f, f.fsf);
		if (sv < 0.0f)
		{
			queueResultP(vu, f, sv);
			return;
		}
		// The square root of -0 is -0, which stays the result.
		const float r = std::sqrt(sv);
		queueResultP(vu, f, r == 0.0f ? r : 1.0f / r);
	}
	static void ercpr(Vu& vu, const Word& f)
	{
		const float sv = fsClamped(vu, f, f.fsf);
		queueResultP(vu, f, sv == 0.0f ? sv : 1.0f / sv);
	}
	static void esin(Vu& vu, const Word& f) { queueResultP(vu, f, vuefu::sinSeries(fsClamped(vu, f, f.fsf))); }
	static void eatan(Vu& vu, const Word& f) { queueResultP(vu, f, vuefu::atanSeries(fsClamped(vu, f, f.fsf))); }
	static void eexp(Vu& vu, const Word& f) { vu.queueP(vuExpReciprocal(fsClamped(vu, f, f.fsf)), 44); }

	// Eexp must stay the last enumerator of LowerOp, since the table size is derived from it.
	static constexpr size_t kCount = static_cast<size_t>(LowerOp::Eexp) + 1;

	// The handlers by operation, and which operations have one (function
	// addresses do not compare in constant expressions under every build).
	struct Table
	{
		std::array<Handler, kCount> handlers{};
		std::array<bool, kCount> handled{};
	};
	static constexpr Table makeTable()
	{
		struct E
		{
			LowerOp op;
			Handler handler;
		};
		const E entries[] = {{LowerOp::Reserved, nothing}, {LowerOp::Nop, nothing}, {LowerOp::Waitq, nothing},
			{LowerOp::Waitp, nothing}, {LowerOp::Lq, lq}, {LowerOp::Sq, sq}, {LowerOp::Ilw, ilw},
			{LowerOp::Ilwr, ilwr}, {LowerOp::Isw, isw}, {LowerOp::Iswr, iswr}, {LowerOp::Lqi, lqi},
			{LowerOp::Lqd, lqd}, {LowerOp::Sqi, sqi}, {LowerOp::Sqd, sqd}, {LowerOp::Iaddiu, iaddiu},
			{LowerOp::Isubiu, isubiu}, {LowerOp::Iadd, iadd}, {LowerOp::Isub, isub}, {LowerOp::Iand, iand},
			{LowerOp::Ior, ior}, {LowerOp::Iaddi, iaddi}, {LowerOp::Fceq, fceq}, {LowerOp::Fcand, fcand},
			{LowerOp::Fcor, fcor}, {LowerOp::Fcset, fcset}, {LowerOp::Fcget, fcget}, {LowerOp::Fseq, fseq},
			{LowerOp::Fsand, fsand}, {LowerOp::Fsor, fsor}, {LowerOp::Fsset, fsset}, {LowerOp::Fmeq, fmeq},
			{LowerOp::Fmand, fmand}, {LowerOp::Fmor, fmor}, {LowerOp::B, b}, {LowerOp::Bal, bal}, {LowerOp::Jr, jr},
			{LowerOp::Jalr, jalr}, {LowerOp::Ibeq, ibeq}, {LowerOp::Ibne, ibne}, {LowerOp::Ibltz, ibltz},
			{LowerOp::Ibgtz, ibgtz}, {LowerOp::Iblez, iblez}, {LowerOp::Ibgez, ibgez}, {LowerOp::Move, move},
			{LowerOp::Mr32, mr32}, {LowerOp::Mtir, mtir}, {LowerOp::Mfir, mfir}, {LowerOp::Mfp, mfp},
			{LowerOp::Xtop, xtop}, {LowerOp::Xitop, xitop}, {LowerOp::Xgkick, xgkick}, {LowerOp::Rnext, rnext},
			{LowerOp::Rget, rget}, {LowerOp::Rinit, rinit}, {LowerOp::Rxor, rxor}, {LowerOp::Div, fdiv},
			{LowerOp::Sqrt, fdiv}, {LowerOp::Rsqrt, fdiv}, {LowerOp::Esadd, esadd}, {LowerOp::Ersadd, ersadd},
			{LowerOp::Eleng, eleng}, {LowerOp::Erleng, erleng}, {LowerOp::Eatanxy, eatanxy},
			{LowerOp::Eatanxz, eatanxz}, {LowerOp::Esum, esum}, {LowerOp::Esqrt, esqrt}, {LowerOp::Ersqrt, ersqrt},
			{LowerOp::Ercpr, ercpr}, {LowerOp::Esin, esin}, {LowerOp::Eatan, eatan}, {LowerOp::Eexp, eexp}};
		// An operation missing from the list keeps handled = false, which the static_assert in
		// executeLower turns into a build error.
		Table t;
		for (const E& e : entries)
		{
			t.handlers[static_cast<size_t>(e.op)] = e.handler;
			t.handled[static_cast<size_t>(e.op)] = true;
		}
		return t;
	}
};

// Decodes the word and calls its handler. The two unnamed parameters are not needed, as the
// handlers reach data memory through m_data and m_dataSize, which runCycles has set.
void VuMicroInterpreter::executeLower(uint32_t w, uint8_t*, uint32_t)
{
	static constexpr LowerOps::Table kTable = LowerOps::makeTable();
	static_assert(std::find(kTable.handled.begin(), kTable.handled.end(), false) == kTable.handled.end(),
		"a lower operation without a handler");
	const LowerOp op = lowerOpOf(m_unit, w);
	kTable.handlers[static_cast<size_t>(op)](*this, LowerOps::Word(w, op));
}

void VuMicroInterpreter::startXgkick(uint32_t wordAddress)
{
	// A transfer needs unit 1 and at least one quad of data memory. issueCycle has already waited
	// for an earlier transfer to end, so clearing the staging buffer here cuts nothing off.
	if (m_unit != 1 || !m_data || m_dataSize < 16)
		return;
	clearStaging();
	m_xg = {};
	m_xg.source = (wordAddress * 16u) % m_dataSize;
	// Starting from 1, the cycle step at the end of this same pair makes it 2, so the first quad
	// moves there and each later one takes two cycles.
	m_xg.credit = 1;
	m_xg.startCycle = m_cycle;
	m_xg.active = true;
}

// Only the part a transfer wrote can be non-zero: every VU0 call resets the
// pipeline, and clearing all 64 KiB each time would cost more than the call.
void VuMicroInterpreter::clearStaging()
{
	std::memset(m_staging.data(), 0, m_stagingDirty);
	m_stagingDirty = 0;
}

// Moves one quad per two credits from data memory into staging and follows the GIF tags to find
// the end of the packet. Data is read as the transfer goes, so a store made after the XGKICK can
// still change quads that have not moved yet.
void VuMicroInterpreter::stepXgkick()
{
	if (!m_xg.active || !m_data || m_dataSize < 16)
		return;
	m_xg.credit++;
	while (m_xg.credit >= 2)
	{
		m_xg.credit -= 2;
		// Staging holds 65536 bytes; past 65520 another quad would not fit.
		if (m_xg.staged > 65520)
		{
			m_xg.active = false;
			reportInvalidInstruction(false, static_cast<uint32_t>(-5));
			return;
		}
		// The source wraps at the end of data memory, while staging stays in one piece.
		for (uint32_t i = 0; i < 16; i++)
			m_staging[m_xg.staged + i] = m_data[(m_xg.source + m_xg.staged + i) % m_dataSize];
		m_xg.staged += 16;
		m_stagingDirty = std::max(m_stagingDirty, m_xg.staged);
		// tagEnd 0 means that the quad just moved is a tag. A tag at offset 0 with 32 payload
		// bytes gives tagEnd = 0 + 16 + 32 = 48, so the third quad completes it.
		if (m_xg.tagEnd == 0)
		{
			const uint32_t tagOffset = m_xg.staged - 16;
			const GifTag tag = GifTag::at(&m_staging[tagOffset]);
			const bool eop = tag.eop();
			const uint64_t bytes = tag.payloadBytes();
			// Tested as soon as the tag is known: the tag and its payload must fit into the rest
			// of staging.
			if (65536 - tagOffset < bytes + 16)
			{
				m_xg.active = false;
				reportInvalidInstruction(false, static_cast<uint32_t>(-5));
				return;
			}
			m_xg.tagEnd = tagOffset + 16 + static_cast<uint32_t>(bytes);
			m_xg.endSeen = eop;
			if (eop)
				m_xg.packetLength = m_xg.tagEnd;
		}
		if (m_xg.staged >= m_xg.tagEnd)
		{
			if (m_xg.endSeen)
			{
				m_xg.active = false;
				// The packet is handed over in one piece, once its last tag is complete. Without a
				// KW2Memory it goes straight to the front end, and with neither it is dropped.
				if (m_memory)
					m_memory->submitGifPacket(1, m_staging.data(), m_xg.packetLength, true, 0);
				else if (m_gs)
					m_gs->processGifPacket(m_staging.data(), m_xg.packetLength);
				return;
			}
			// This was not the last tag, so the next quad is read as a new one. A tag without
			// payload gets here right after it has moved.
			m_xg.tagEnd = 0;
		}
	}
}
