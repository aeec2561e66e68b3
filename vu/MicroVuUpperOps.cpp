#include "vu/MicroVuUpperOps.h"

#include "common/Assertions.h"
#include "common/emitter/x86Emitter.h"
#include "vu/MicroVuConstants.h"
#include "vu/MicroVuQpLanes.h"
#include "vu/MicroVuRegAlloc.h"
#include "vu/VuRegisterFile.h"

#include <array>
#include <cstddef>
#include <vector>

using namespace x86Emitter;

namespace
{
	enum Family : uint8_t
	{
		kNone,
		kAdd,
		kSub,
		kMul,
		kMadd,
		kMsub
	};
	enum Operand : uint8_t
	{
		kFull,
		kBc,
		kI,
		kQ
	};

	struct ArithForm
	{
		Family family = kNone;
		Operand operand = kFull;
		bool toAcc = false;
	};

	// The main upper table by opcode.
	constexpr std::array<ArithForm, 48> makeMain()
	{
		std::array<ArithForm, 48> t{};
		const Family bcRows[7] = {kAdd, kSub, kMadd, kMsub, kNone, kNone, kMul};
		for (int row = 0; row < 7; row++)
			for (int bc = 0; bc < 4; bc++)
				t[row * 4 + bc] = {bcRows[row], kBc, false};
		t[28] = {kMul, kQ, false};
		t[30] = {kMul, kI, false};
		t[32] = {kAdd, kQ, false};
		t[33] = {kMadd, kQ, false};
		t[34] = {kAdd, kI, false};
		t[35] = {kMadd, kI, false};
		t[36] = {kSub, kQ, false};
		t[37] = {kMsub, kQ, false};
		t[38] = {kSub, kI, false};
		t[39] = {kMsub, kI, false};
		t[40] = {kAdd, kFull, false};
		t[41] = {kMadd, kFull, false};
		t[42] = {kMul, kFull, false};
		t[44] = {kSub, kFull, false};
		t[45] = {kMsub, kFull, false};
		return t;
	}
	constexpr std::array<ArithForm, 48> kMain = makeMain();

	// The accumulator forms of opcodes 60-63: row (the fd field) and column (opcode & 3).
	constexpr std::array<std::array<ArithForm, 4>, 12> makeSpecial()
	{
		std::array<std::array<ArithForm, 4>, 12> t{};
		const Family bcRows[7] = {kAdd, kSub, kMadd, kMsub, kNone, kNone, kMul};
		for (int row = 0; row < 7; row++)
			for (int bc = 0; bc < 4; bc++)
				t[row][bc] = {bcRows[row], kBc, true};
		t[7] = {{{kMul, kQ, true}, {}, {kMul, kI, true}, {}}};
		t[8] = {{{kAdd, kQ, true}, {kMadd, kQ, true}, {kAdd, kI, true}, {kMadd, kI, true}}};
		t[9] = {{{kSub, kQ, true}, {kMsub, kQ, true}, {kSub, kI, true}, {kMsub, kI, true}}};
		t[10] = {{{kAdd, kFull, true}, {kMadd, kFull, true}, {kMul, kFull, true}, {}}};
		t[11] = {{{kSub, kFull, true}, {kMsub, kFull, true}, {}, {}}};
		return t;
	}
	constexpr std::array<std::array<ArithForm, 4>, 12> kSpecial = makeSpecial();

	constexpr int32_t kSign = offsetof(MicroVuConstants, signMask), kExp = offsetof(MicroVuConstants, exponentMask),
					  kMax = offsetof(MicroVuConstants, maxFloat), kAbs = offsetof(MicroVuConstants, absMask),
					  kLaneReverse = offsetof(MicroVuConstants, laneReverse), kHalf = offsetof(MicroVuConstants, half),
					  kBelow2p127 = offsetof(MicroVuConstants, below2p127),
					  kInt32MaxAsFloat = offsetof(MicroVuConstants, int32MaxAsFloat), kFtoi = offsetof(MicroVuConstants, ftoi),
					  kItof = offsetof(MicroVuConstants, itof);

	// Per destination mask, its lanes' bytes in each of four words.
	constexpr std::array<std::array<uint8_t, 16>, 16> makeDestBytes()
	{
		std::array<std::array<uint8_t, 16>, 16> t{};
		for (uint32_t d = 0; d < 16; d++)
			for (uint32_t g = 0; g < 4; g++)
				for (uint32_t c = 0; c < 4; c++)
					t[d][g * 4 + c] = (d & (8u >> c)) ? 0xff : 0;
		return t;
	}
	alignas(16) constexpr std::array<std::array<uint8_t, 16>, 16> kDestBytes = makeDestBytes();

	constexpr RegOperand kRegs = rax, kConst = rcx;
	constexpr RegOperand r8d = gpr32(8), r9d = gpr32(9), r10d = gpr32(10), r11d = gpr32(11);

	// Made in line with the block's allocator: the operands come from and the
	// result goes to host registers it holds; null for memory.
	thread_local VuRegAllocator* t_alloc = nullptr;

	// Host registers for one operation: handed out by the allocator, or fixed.
	struct OpRegisters
	{
		RegOperand regs[9];
		int count = 0;
		explicit OpRegisters(int n) : count(n)
		{
			for (int i = 0; i < n; i++)
				regs[i] = t_alloc ? t_alloc->takeXmm(-1) : xmm(i);
		}
		RegOperand operator[](int i) const { return regs[i]; }
		void release() const
		{
			if (t_alloc)
				for (int i = 0; i < count; i++)
					t_alloc->clearNeeded(regs[i]);
		}
	};

	uint8_t blendOf(uint32_t dest)
	{
		return static_cast<uint8_t>(((dest >> 3) & 1) | ((dest >> 2) & 1) << 1 | ((dest >> 1) & 1) << 2 | (dest & 1) << 3);
	}

	size_t vuRegOffset(int32_t vuReg)
	{
		return vuReg == VuRegAllocator::kAcc ? offsetof(VuRegisterFile, acc)
											 : offsetof(VuRegisterFile, vf) + 16 * static_cast<size_t>(vuReg);
	}

	// x := a VU register: its cached host register, or memory.
	void takeOperand(RegOperand x, int32_t vuReg)
	{
		if (!t_alloc)
		{
			xMOVAPS(x, mem(addr(rax, static_cast<int64_t>(vuRegOffset(vuReg))), 16));
			return;
		}
		const RegOperand held = t_alloc->takeXmm(vuReg);
		xMOVAPS(x, held);
		t_alloc->clearNeeded(held);
	}

	// The fields of `dest` of r into a VU register (t is scratch).
	void putResult(RegOperand r, int32_t vuReg, uint32_t dest, RegOperand t)
	{
		const uint8_t blend = blendOf(dest);
		if (!t_alloc)
		{
			const MemOperand at = mem(addr(rax, static_cast<int64_t>(vuRegOffset(vuReg))), 16);
			xMOVAPS(t, at);
			xSIMD(op::BLENDPS, t, t, r, blend);
			xMOVAPS(at, t);
			return;
		}
		const RegOperand d = t_alloc->takeXmm(dest == 15 ? -1 : vuReg, vuReg, 15);
		if (dest == 15)
			xMOVAPS(d, r);
		else
			xSIMD(op::BLENDPS, d, d, r, blend);
		t_alloc->clearNeeded(d);
	}

	// Code made in line in a block leaves through jumps the block places; a function returns.
	thread_local std::vector<PendingJump>* t_exits = nullptr;
	void finish()
	{
		if (t_exits)
			t_exits->push_back(xForwardJump(kAlways, true));
		else
			xRET();
	}

	MemOperand constant(int32_t offset) { return mem(addr(kConst, offset), 16); }
	size_t vfOffset(uint32_t r) { return offsetof(VuRegisterFile, vf) + 16 * r; }

	// x := the operand rule: zero exponents keep only the sign, and with the
	// clamp (mask in `clamp`) the largest exponent becomes the largest finite.
	// A clamp known when the code is made (`known` 0 or 1) leaves out the mask.
	void condition(RegOperand x, RegOperand clamp, RegOperand zero, RegOperand t0, RegOperand t1, int known)
	{
		xSIMD(op::PAND, t0, x, constant(kExp));
		if (known == 0)
		{
			xSIMD(op::PCMPEQD, t0, t0, zero); // exponent 0
			xSIMD(op::PAND, t0, t0, constant(kAbs));
			xSIMD(op::PANDN, t0, t0, x);
			xMOVAPS(x, t0);
			return;
		}
		xMOVAPS(t1, t0);
		xSIMD(op::PCMPEQD, t0, t0, zero);               // exponent 0
		xSIMD(op::PCMPEQD, t1, t1, constant(kExp));     // exponent 255
		if (known < 0)
			xSIMD(op::PAND, t1, t1, clamp);             // ... clamped
		xSIMD(op::POR, t0, t0, t1);                     // lanes that keep only their sign
		xSIMD(op::PAND, t0, t0, constant(kAbs));
		xSIMD(op::PANDN, t0, t0, x);
		xSIMD(op::PAND, t1, t1, constant(kMax));
		xSIMD(op::POR, x, t0, t1);
	}

	// eax-free: any NaN lane of x jumps to the pending list.
	void nanCheck(RegOperand x, RegOperand t, std::vector<PendingJump>& toFallback)
	{
		xSIMD(op::CMPPS, t, x, x, 3); // unordered
		xSIMD(op::MOVMSKPS, edx, edx, t);
		xTEST(edx, 0xf);
		toFallback.push_back(xForwardJump(CC_NE, true));
	}

	// All lanes set when the clamp is on: known when compiled, or read from
	// the switch when the code runs (`known` < 0).
	void clampMask(RegOperand to, int known, const uint8_t* sw)
	{
		if (known >= 0)
		{
			xSIMD(known ? op::PCMPEQD : op::PXOR, to, to, to);
			return;
		}
		xMOV64(rdx, reinterpret_cast<int64_t>(sw));
		xMOV(edx, mem(addr(rdx), 4));
		xALU(ALU_AND, edx, 1);
		xGroup3(G3_NEG, edx);
		xMOVD(to, edx);
		xSIMD(op::PSHUFD, to, to, to, 0);
	}

} // namespace

namespace
{
	// ITOF (toFloat) and FTOI with their fixed-point scales: integers round
	// as the control word says, floats truncate and saturate from 2^31 up.
	// The register file: VU1's, or the one a block keeps in rbp.
	void loadFile(bool fileHeld)
	{
		if (fileHeld)
			xMOV(kRegs, kVuFileReg);
		else
			xMOV64(kRegs, reinterpret_cast<int64_t>(vu1Regs));
	}

	VuExecHandler emitConvert(bool toFloat, uint32_t scale, uint32_t dest, uint32_t ft, uint32_t fs, bool fileHeld)
	{
		uint8_t* const entry = getCursor();
		const OpRegisters regs(3);
		const RegOperand x = regs[0], t0 = regs[1], t1 = regs[2];
		loadFile(fileHeld);
		takeOperand(x, static_cast<int32_t>(fs));
		if (toFloat)
		{
			xSIMD(op::CVTDQ2PS, x, x, x);
			if (scale)
			{
				xMOV64(kConst, reinterpret_cast<int64_t>(&kMicroVuConstants));
				xSIMD(op::MULPS, x, x, constant(kItof + 16 * static_cast<int32_t>(scale - 1)));
			}
		}
		else
		{
			xMOV64(kConst, reinterpret_cast<int64_t>(&kMicroVuConstants));
			if (scale)
			{
				xSIMD(op::MULPS, x, x, constant(kFtoi + 16 * static_cast<int32_t>(scale - 1)));
			}
			xSIMD(op::PAND, t0, x, constant(kExp));
			xSIMD(op::PCMPGTD, t0, t0, constant(kInt32MaxAsFloat)); // from 2^31 up, infinities and NaNs
			xSIMDShiftImm(op::PSRADi, t1, x, 31);
			xSIMD(op::PXOR, t1, t1, constant(kAbs)); // the saturated value of the sign
			xSIMD(op::CVTTPS2DQ, x, x, x);
			xSIMD(op::PAND, t1, t1, t0);
			xSIMD(op::PANDN, t0, t0, x);
			xSIMD(op::POR, x, t0, t1);
		}
		putResult(x, static_cast<int32_t>(ft), dest, t0);
		regs.release();
		finish();
		return reinterpret_cast<VuExecHandler>(entry);
	}
} // namespace

namespace
{
	// MAX and MINI order the words as signed integers, reversed where both
	// are negative, so that every float orders by its value and sign.
	VuExecHandler emitMaxMini(
		bool max, Operand operand, uint32_t bc, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd, bool fileHeld)
	{
		uint8_t* const entry = getCursor();
		const OpRegisters regs(6);
		const RegOperand a = regs[0], b = regs[1], gt = regs[2], lt = regs[3], both = regs[4], t = regs[5];
		loadFile(fileHeld);
		takeOperand(a, static_cast<int32_t>(fs));
		if (operand == kI)
		{
			xMOVD(b, mem(addr(kRegs, static_cast<int64_t>(offsetof(VuRegisterFile, vi) + 16 * kVuI)), 4));
			xSIMD(op::PSHUFD, b, b, b, 0);
		}
		else
		{
			takeOperand(b, static_cast<int32_t>(ft));
			if (operand == kBc)
				xSIMD(op::PSHUFD, b, b, b, static_cast<uint8_t>(bc * 0x55));
		}
		xSIMD(op::PCMPGTD, gt, a, b);
		xSIMD(op::PCMPGTD, lt, b, a);
		xSIMD(op::PAND, both, a, b);
		xSIMDShiftImm(op::PSRADi, both, both, 31);
		xSIMD(op::PAND, lt, lt, both);
		xSIMD(op::PANDN, both, both, gt);
		xSIMD(op::POR, gt, both, lt); // a is the larger
		if (!max)
		{
			xSIMD(op::PCMPEQD, t, t, t);
			xSIMD(op::PXOR, gt, gt, t);
		}
		xSIMD(op::PAND, a, a, gt);
		xSIMD(op::PANDN, gt, gt, b);
		xSIMD(op::POR, a, a, gt);
		putResult(a, static_cast<int32_t>(fd), dest, t);
		regs.release();
		finish();
		return reinterpret_cast<VuExecHandler>(entry);
	}

	struct MaxMiniForm
	{
		bool valid = false;
		bool max = false;
		Operand operand = kFull;
	};
	constexpr std::array<MaxMiniForm, 48> makeMaxMini()
	{
		std::array<MaxMiniForm, 48> t{};
		for (int bc = 0; bc < 4; bc++)
		{
			t[16 + bc] = {true, true, kBc};
			t[20 + bc] = {true, false, kBc};
		}
		t[29] = {true, true, kI};
		t[31] = {true, false, kI};
		t[43] = {true, true, kFull};
		t[47] = {true, false, kFull};
		return t;
	}
	constexpr std::array<MaxMiniForm, 48> kMaxMini = makeMaxMini();
} // namespace

namespace
{
	// status := zero, sign, underflow, overflow: each set when any lane's MAC bit is (r9d, r10d are taken).
	void statusOfMac(RegOperand mac, RegOperand status)
	{
		xMOV(r9d, mac);
		xALU(ALU_AND, r9d, 0xffff);
		xMOV(r10d, r9d);
		xShift(SHIFT_SHR, r10d, 1);
		xALU(ALU_OR, r9d, r10d);
		xMOV(r10d, r9d);
		xShift(SHIFT_SHR, r10d, 2);
		xALU(ALU_OR, r9d, r10d);
		xALU(ALU_AND, r9d, 0x1111); // bit 4k: nibble k is not zero
		xMOV(status, r9d);
		xALU(ALU_AND, status, 1);
		for (int k = 1; k < 4; k++)
		{
			xMOV(r10d, r9d);
			xShift(SHIFT_SHR, r10d, static_cast<uint8_t>(3 * k));
			xALU(ALU_AND, r10d, 1 << k);
			xALU(ALU_OR, status, r10d);
		}
	}

	VuExecHandler emitAbs(uint32_t dest, uint32_t ft, uint32_t fs, bool fileHeld)
	{
		uint8_t* const entry = getCursor();
		const OpRegisters regs(2);
		const RegOperand x = regs[0], t = regs[1];
		loadFile(fileHeld);
		xMOV64(kConst, reinterpret_cast<int64_t>(&kMicroVuConstants));
		takeOperand(x, static_cast<int32_t>(fs));
		xSIMD(op::PAND, x, x, constant(kAbs));
		putResult(x, static_cast<int32_t>(ft), dest, t);
		regs.release();
		finish();
		return reinterpret_cast<VuExecHandler>(entry);
	}

	// The clip flag shifts up six bits and takes, per x, y and z, whether
	// the field is above +|w| and below -|w| (a zero-exponent w judges by
	// the largest denormal), compared as sign-magnitude words.
	VuExecHandler emitClip(uint32_t ft, uint32_t fs, bool fileHeld)
	{
		uint8_t* const entry = getCursor();
		const RegOperand limit = ecx, flag = edi, v = r8d;
		loadFile(fileHeld);
		const MemOperand clip = mem(addr(kRegs, static_cast<int64_t>(offsetof(VuRegisterFile, clipFlag))), 4);
		xMOV(edx, mem(addr(kRegs, static_cast<int64_t>(vfOffset(ft) + 12)), 4));
		xMOV(limit, edx);
		xALU(ALU_AND, limit, 0x7fffffff);
		xTEST(edx, 0x7f800000);
		const PendingJump normal = xForwardJump(CC_NE, false);
		xMOV(limit, static_cast<int64_t>(0x007fffff));
		xSetJumpTarget(normal);
		xMOV(flag, clip);
		xShift(SHIFT_SHL, flag, 6);
		for (int c = 0; c < 3; c++)
		{
			xMOV(v, mem(addr(kRegs, static_cast<int64_t>(vfOffset(fs) + 4 * c)), 4));
			xALU(ALU_CMP, v, limit);
			const PendingJump notAbove = xForwardJump(CC_LE, false);
			xALU(ALU_OR, flag, 1 << (c * 2));
			xSetJumpTarget(notAbove);
			xALU(ALU_XOR, v, static_cast<int32_t>(0x80000000u));
			xALU(ALU_CMP, v, limit);
			const PendingJump notBelow = xForwardJump(CC_LE, false);
			xALU(ALU_OR, flag, 2 << (c * 2));
			xSetJumpTarget(notBelow);
		}
		xALU(ALU_AND, flag, 0xffffff);
		xMOV(clip, flag);
		finish();
		return reinterpret_cast<VuExecHandler>(entry);
	}
} // namespace

namespace
{
	// The multiply and add form of `upper` with generated code, or none.
	ArithForm arithmeticForm(uint32_t upper)
	{
		const uint32_t opcode = upper & 63, fd = (upper >> 6) & 31;
		if (opcode < 48 && kMaxMini[opcode].valid)
			return {};
		if (opcode >= 60 && (fd == 4 || fd == 5))
			return {};
		ArithForm form;
		if (opcode < 48)
			form = kMain[opcode];
		else if (opcode >= 60 && fd < 12)
			form = kSpecial[fd][opcode & 3];
		// VF0 as the destination goes to a per-thread scratch the handler knows.
		if (!form.toAcc && fd == 0)
			return {};
		return form;
	}
} // namespace

bool microVuUpperHasGeneratedCode(uint32_t upper, VuExecHandler fallback)
{
	const uint32_t opcode = upper & 63, ft = (upper >> 16) & 31, fd = (upper >> 6) & 31;
	const uint32_t special = opcode >= 60 ? fd * 4 + (opcode & 3) : 0;
	if (opcode < 48 && kMaxMini[opcode].valid)
		return fd != 0;
	if (opcode >= 60 && (fd == 4 || fd == 5 || special == 29))
		return ft != 0; // ITOF, FTOI, ABS
	if (opcode >= 60 && special == 31)
		return true; // CLIP
	if ((opcode >= 60 && special == 46) || (opcode == 46 && fd != 0))
		return fallback != nullptr; // OPMULA, OPMSUB
	return arithmeticForm(upper).family != kNone && fallback;
}

bool microVuUpperArithmeticTarget(uint32_t upper, uint32_t& reg, uint32_t& lanes)
{
	const ArithForm form = arithmeticForm(upper);
	if (form.family == kNone)
		return false;
	reg = form.toAcc ? 32 : (upper >> 6) & 31;
	lanes = (upper >> 21) & 15;
	return true;
}

uint32_t microVuUpperCleanOperands(uint32_t upper, const uint8_t* clean)
{
	const ArithForm form = arithmeticForm(upper);
	if (form.family == kNone)
		return 0;
	const uint32_t ft = (upper >> 16) & 31, fs = (upper >> 11) & 31;
	uint32_t bits = clean[fs] == 15 ? 1 : 0;
	if ((form.operand == kFull && clean[ft] == 15) || (form.operand == kBc && (clean[ft] & (8u >> (upper & 3)))))
		bits |= 2;
	if ((form.family == kMadd || form.family == kMsub) && clean[32] == 15)
		bits |= 4;
	return bits;
}

namespace
{
	// The registers of one arithmetic operation's code.
	struct ArithRegs
	{
		RegOperand a, b, c, r, zero, clampIn, t0, t1, t2;
	};

	// Toward zero an overflow stays at the largest finite and a flushed
	// underflow is a plain zero, so the last step (x + y, x - y or x * y)
	// tells them: halved operands give a result of 2^127 or more exactly
	// when the step reached 2^128, and a zero result underflowed when the
	// exact one is not zero.
	void emitRangeMasks(const ArithForm& form, const ArithRegs& regs)
	{
		const RegOperand a = regs.a, b = regs.b, c = regs.c, r = regs.r, zero = regs.zero, clampIn = regs.clampIn,
						 t0 = regs.t0, t1 = regs.t1, t2 = regs.t2;
		const bool addition = form.family == kAdd || form.family == kMadd;
		const bool multiply = form.family == kMul;
		const RegOperand x = (form.family == kMadd || form.family == kMsub) ? c : (form.family == kAdd ? b : a);
		const RegOperand y = (form.family == kMadd || form.family == kMsub) ? t2 : (form.family == kAdd ? a : b);
		xSIMD(op::MULPS, t0, x, constant(kHalf));
		if (multiply)
			xSIMD(op::MULPS, t0, t0, y);
		else
		{
			xSIMD(op::MULPS, t1, y, constant(kHalf));
			xSIMD(addition ? op::ADDPS : op::SUBPS, t0, t0, t1);
		}
		xSIMD(op::PAND, t0, t0, constant(kAbs));
		xSIMD(op::PCMPGTD, t0, t0, constant(kBelow2p127)); // overflowed lanes
		if (multiply)
		{
			xSIMD(op::CMPPS, t1, x, zero, 4);
			xSIMD(op::CMPPS, clampIn, y, zero, 4);
			xSIMD(op::PAND, t1, t1, clampIn);
		}
		else if (addition)
		{
			xSIMD(op::PXOR, t1, y, constant(kSign));
			xSIMD(op::CMPPS, t1, t1, x, 4);
		}
		else
			xSIMD(op::CMPPS, t1, x, y, 4);
		xSIMD(op::CMPPS, clampIn, r, zero, 0);
		xSIMD(op::PAND, b, t1, clampIn); // underflowed lanes
		xMOVAPS(clampIn, t0);
	}

	// Flags of the raw result into MAC and status, with the range masks in clampIn and b.
	void emitResultFlags(const ArithRegs& regs, uint32_t dest, bool outer)
	{
		const RegOperand a = regs.a, b = regs.b, c = regs.c, r = regs.r, zero = regs.zero, clampIn = regs.clampIn,
						 t0 = regs.t0, t1 = regs.t1, t2 = regs.t2;
		// Flags of the raw result: sign, zero (exponent 0: zero or flushed),
		// underflow (exponent 0 but not zero, or flushed), overflow (exponent
		// 255, or held at the largest finite).
		xSIMD(op::PAND, t0, r, constant(kExp));
		xMOVAPS(t1, t0);
		xSIMD(op::PCMPEQD, t0, t0, zero);           // exponent 0
		xSIMD(op::PCMPEQD, t1, t1, constant(kExp)); // exponent 255
		xSIMD(op::POR, t1, t1, clampIn);
		xSIMD(op::PAND, t2, r, constant(kAbs));
		xSIMD(op::PCMPEQD, t2, t2, zero);           // zero
		xSIMD(op::PANDN, t2, t2, t0);               // underflow: exponent 0, not zero
		xSIMD(op::POR, t2, t2, b);
		xSIMDShiftImm(op::PSRADi, a, r, 31); // sign
		// The four masks as bytes, zero, sign, underflow, overflow, x first in
		// each; the lanes outside the destination cleared.
		xSIMD(op::PACKSSDW, c, t0, a);
		xSIMD(op::PACKSSDW, t0, t2, t1);
		xSIMD(op::PACKSSWB, c, c, t0);
		xMOV64(rdx, reinterpret_cast<int64_t>(kDestBytes[dest].data()));
		xSIMD(op::PAND, c, c, mem(addr(rdx), 16));
		// Status: a kind is set when any of its lanes is.
		xSIMD(op::PCMPEQD, t0, c, zero);
		xSIMD(op::MOVMSKPS, edi, edi, t0);
		xALU(ALU_XOR, edi, 0xf);
		// MAC: zero | sign << 4 | underflow << 8 | overflow << 12, x in bit 3 of each.
		xSIMD(op::PSHUFB, c, c, constant(kLaneReverse));
		xSIMD(op::PMOVMSKB, r8d, r8d, c);
		const size_t macAt = offsetof(VuRegisterFile, macFlag), statusAt = offsetof(VuRegisterFile, statusFlag);
		xMOV(edx, mem(addr(kRegs, static_cast<int64_t>(macAt)), 4));
		// The outer product leaves w's MAC bits, and the status follows the whole flag.
		xALU(ALU_AND, edx, static_cast<int32_t>(outer ? 0xffff1111u : 0xffff0000u));
		xALU(ALU_OR, edx, r8d);
		xMOV(mem(addr(kRegs, static_cast<int64_t>(macAt)), 4), edx);
		if (outer)
			statusOfMac(edx, edi);
		xMOV(mem(addr(kRegs, static_cast<int64_t>(statusAt)), 4), edi);
	}
} // namespace

VuExecHandler microVuEmitUpperArithmetic(
	uint32_t upper, VuExecHandler fallback, int clamps, uint32_t cleanOperands, bool fileHeld)
{
	const uint32_t opcode = upper & 63;
	uint32_t dest = (upper >> 21) & 15;
	const uint32_t ft = (upper >> 16) & 31, fs = (upper >> 11) & 31, fd = (upper >> 6) & 31;
	if (opcode < 48 && kMaxMini[opcode].valid)
		return fd == 0 ? nullptr
					   : emitMaxMini(kMaxMini[opcode].max, kMaxMini[opcode].operand, opcode & 3, dest, ft, fs, fd, fileHeld);
	if (opcode >= 60 && (fd == 4 || fd == 5))
		return ft == 0 ? nullptr : emitConvert(fd == 4, opcode & 3, dest, ft, fs, fileHeld);
	const uint32_t special = opcode >= 60 ? fd * 4 + (opcode & 3) : 0;
	if (opcode >= 60 && special == 29) // ABS
		return ft == 0 ? nullptr : emitAbs(dest, ft, fs, fileHeld);
	if (opcode >= 60 && special == 31) // CLIP
		return emitClip(ft, fs, fileHeld);
	// OPMULA and OPMSUB: the outer product's x, y and z, whatever the destination field says.
	const int outer = opcode >= 60 && special == 46 ? 1 : (opcode == 46 && fd != 0 ? 2 : 0);
	ArithForm form = arithmeticForm(upper);
	if (outer)
		form = {outer == 1 ? kMul : kMsub, kFull, outer == 1};
	const uint32_t bc = opcode & 3;
	if (form.family == kNone || !fallback)
		return nullptr;
	if (outer)
	{
		dest = 14;
		cleanOperands = 0;
	}

	uint8_t* const entry = getCursor();
	std::vector<PendingJump> toFallback;
	// Q and P of the block, for code made in one.
	VuQpLanes* const qpLanes = fileHeld && t_exits ? microVuQpLanes() : nullptr;
	const OpRegisters regs(9);
	const RegOperand a = regs[0], b = regs[1], c = regs[2], r = regs[3], zero = regs[4], clampIn = regs[5],
					 t0 = regs[6], t1 = regs[7], t2 = regs[8];
	const auto loadVf = takeOperand;

	loadFile(fileHeld);
	xMOV64(kConst, reinterpret_cast<int64_t>(&kMicroVuConstants));
	xSIMD(op::PXOR, zero, zero, zero);
	// The operand clamp follows VU0's switch in both units.
	const int operandClamp = clamps < 0 ? -1 : (clamps & 1);
	if (operandClamp < 0)
		clampMask(clampIn, -1, &vu0OverflowClamp);
	// Clamped operands hold no NaN.
	auto conditioned = [&](RegOperand x) {
		condition(x, clampIn, zero, t0, t1, operandClamp);
		if (operandClamp != 1)
			nanCheck(x, t0, toFallback);
	};

	// An operand another such operation left, with VU1's clamp, has nothing to condition.
	loadVf(a, static_cast<int32_t>(fs));
	if (outer)
		xSIMD(op::PSHUFD, a, a, a, 0xC9); // y z x
	if (!(cleanOperands & 1))
	{
		conditioned(a);
	}
	switch (form.operand)
	{
		case kFull:
			loadVf(b, static_cast<int32_t>(ft));
			if (outer)
				xSIMD(op::PSHUFD, b, b, b, 0xD2); // z x y
			break;
		case kBc:
			loadVf(b, static_cast<int32_t>(ft));
			xSIMD(op::PSHUFD, b, b, b, static_cast<uint8_t>(bc * 0x55));
			break;
		case kI:
		case kQ:
			// In a block Q is the instance the pair reads in xmm15.
			if (form.operand == kQ && qpLanes)
			{
				qpLanes->emitBroadcast(b, qpLanes->qRead());
				break;
			}
			xMOVD(b, mem(addr(kRegs, static_cast<int64_t>(offsetof(VuRegisterFile, vi) + 16 * (form.operand == kI ? kVuI : kVuQ))), 4));
			xSIMD(op::PSHUFD, b, b, b, 0);
			break;
	}
	if (!(cleanOperands & 2))
	{
		conditioned(b);
	}
	if (form.family == kMadd || form.family == kMsub)
	{
		loadVf(c, VuRegAllocator::kAcc);
		if (!(cleanOperands & 4))
		{
			conditioned(c);
		}
	}
	switch (form.family)
	{
		case kAdd: xSIMD(op::ADDPS, r, b, a); break;
		case kSub: xSIMD(op::SUBPS, r, a, b); break;
		case kMul: xSIMD(op::MULPS, r, a, b); break;
		case kMadd:
			xSIMD(op::MULPS, t2, a, b);
			xSIMD(op::ADDPS, r, c, t2);
			break;
		case kMsub:
			xSIMD(op::MULPS, t2, a, b);
			xSIMD(op::SUBPS, r, c, t2);
			break;
		default: break;
	}

	const ArithRegs arith{a, b, c, r, zero, clampIn, t0, t1, t2};
	emitRangeMasks(form, arith);
	emitResultFlags(arith, dest, outer != 0);

	// The result: underflowed lanes keep their sign; with VU1's clamp,
	// overflowed lanes become the largest finite of their sign.
	clampMask(b, clamps < 0 ? -1 : ((clamps >> 1) & 1), &vu1OverflowClamp);
	xSIMD(op::PAND, t1, t1, b);                 // clamped lanes
	xSIMD(op::POR, t2, t2, t1);                 // lanes that keep only the sign
	xSIMD(op::PAND, t2, t2, constant(kAbs));
	xSIMD(op::PANDN, t2, t2, r);
	xSIMD(op::PAND, t1, t1, constant(kMax));
	xSIMD(op::POR, r, t2, t1);

	putResult(r, form.toAcc ? VuRegAllocator::kAcc : static_cast<int32_t>(fd), dest, t0);
	regs.release();
	finish();

	for (const PendingJump& j : toFallback)
		xSetJumpTarget(j);
	// Blocks leave the word for the handler to this path.
	if (fileHeld)
		xMOV(mem(addr(kRegs, static_cast<int64_t>(offsetof(VuRegisterFile, code))), 4), static_cast<int32_t>(upper));
	BRONTAL_ASSERT(!vuHandlerMayThrow(fallback), "an upper handler that can throw");
	if (t_exits)
	{
		if (qpLanes)
		{
			qpLanes->emitKeep();
			if (form.operand == kQ)
				qpLanes->emitExtractTo(offsetof(VuRegisterFile, vi) + 16 * kVuQ, qpLanes->qRead());
		}
		xCALL(reinterpret_cast<const void*>(fallback));
		if (qpLanes)
			qpLanes->emitRestore();
		// The handler worked on memory: the registers the allocator holds after the operation load from it.
		if (t_alloc)
			t_alloc->reloadCached();
		t_exits->push_back(xForwardJump(kAlways, true));
	}
	else
	{
		xMOV64(rax, reinterpret_cast<int64_t>(fallback));
		xJMP(rax);
	}
	return reinterpret_cast<VuExecHandler>(entry);
}

bool microVuEmitUpperInline(
	uint32_t upper, VuExecHandler fallback, int clamps, uint32_t cleanOperands, VuRegAllocator* alloc)
{
	std::vector<PendingJump> exits;
	// Cleared however the emission ends.
	struct Scope
	{
		explicit Scope(std::vector<PendingJump>* e) { t_exits = e; }
		~Scope()
		{
			t_alloc = nullptr;
			t_exits = nullptr;
		}
	} scope(&exits);
	// The multiply and add family and the conversions take their registers from the allocator.
	uint32_t reg = 0, lanes = 0;
	const uint32_t opcode = upper & 63, fd = (upper >> 6) & 31;
	const uint32_t special = opcode >= 60 ? fd * 4 + (opcode & 3) : 0;
	const bool outer = special == 46 || (opcode == 46 && fd != 0);
	if (alloc && ((opcode >= 60 && (fd == 4 || fd == 5 || special == 29)) || (opcode < 48 && kMaxMini[opcode].valid)))
		t_alloc = alloc; // ITOF, FTOI, ABS, MAX and MINI: no handler path
	else if (alloc && special == 31)
		alloc->storeAllRegs(false); // CLIP reads memory and writes no vector register
	else if (alloc && (outer || microVuUpperArithmeticTarget(upper, reg, lanes)))
	{
		// Without the operand clamp a NaN operand takes the handler, which
		// needs memory as the operation finds it.
		if ((clamps & 1) == 0)
			alloc->storeAllRegs(true);
		t_alloc = alloc;
	}
	else if (alloc)
		alloc->storeAllRegs(true);
	const VuExecHandler made = microVuEmitUpperArithmetic(upper, fallback, clamps, cleanOperands, true);
	for (const PendingJump& j : exits)
		xSetJumpTarget(j);
	return made != nullptr;
}
