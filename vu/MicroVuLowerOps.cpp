#include "vu/MicroVuLowerOps.h"

#include "common/Assertions.h"
#include "common/emitter/x86Emitter.h"
#include "runtime/CoreServices.h"
#include "shim/QvvuShim.h"
#include "vu/MicroVU.h"
#include "vu/MicroVuConstants.h"
#include "vu/MicroVuQpLanes.h"
#include "vu/MicroVuRegAlloc.h"
#include "vu/VuRegisterFile.h"

#include <cstddef>
#include <cstring>
#include <vector>

using namespace x86Emitter;

namespace
{
	enum IntOp : uint8_t
	{
		kIadd,
		kIsub,
		kIand,
		kIor,
		kIaddi,
		kIaddiu,
		kIsubiu
	};

	constexpr RegOperand kRegs = rax;

	MemOperand at(size_t offset, uint32_t size) { return mem(addr(kRegs, static_cast<int64_t>(offset)), size); }
	size_t viOffset(uint32_t r) { return offsetof(VuRegisterFile, vi) + 16 * (r & 15); }
	size_t vfOffset(uint32_t r) { return offsetof(VuRegisterFile, vf) + 16 * r; }

	uint8_t blendOf(uint32_t dest)
	{
		return static_cast<uint8_t>(((dest >> 3) & 1) | ((dest >> 2) & 1) << 1 | ((dest >> 1) & 1) << 2 | (dest & 1) << 3);
	}

	// The operand rule on a scalar in `x` (`scratch` is clobbered): exponent 0
	// keeps only the sign; with the clamp, exponent 255 becomes the largest
	// finite of its sign.
	void conditionScalar(RegOperand x, RegOperand scratch, bool clamp)
	{
		xMOV(scratch, x);
		xALU(ALU_AND, scratch, 0x7f800000);
		const PendingJump normal = xForwardJump(CC_NE, false);
		xALU(ALU_AND, x, static_cast<int32_t>(0x80000000u));
		const PendingJump done = xForwardJump(kAlways, false);
		xSetJumpTarget(normal);
		if (clamp)
		{
			xALU(ALU_CMP, scratch, 0x7f800000);
			const PendingJump finite = xForwardJump(CC_NE, false);
			xALU(ALU_AND, x, static_cast<int32_t>(0x80000000u));
			xALU(ALU_OR, x, 0x7f7fffff);
			xSetJumpTarget(finite);
		}
		xSetJumpTarget(done);
	}

	// ISW and ILW with the quad's host address at rdx + rcx: a store writes every field dest
	// names, a load reads the last of them.
	void storeQuadFields(uint32_t dest, RegOperand v)
	{
		for (uint32_t c = 0; c < 4; c++)
			if (dest & (8u >> c))
				xMOV(mem(addr(rdx, rcx, 1, 4 * c), 4), v);
	}
	MemOperand lastQuadField(uint32_t dest)
	{
		uint32_t last = 0;
		for (uint32_t c = 0; c < 4; c++)
			if (dest & (8u >> c))
				last = c;
		return mem(addr(rdx, rcx, 1, 4 * last), 2);
	}

	// The backup byte is written inside its 32-bit word, the other bytes kept.
	void setBackupCycles(uint8_t cycles)
	{
		xMOV(edx, at(offsetof(VuRegisterFile, viBackupCycles), 4));
		xALU(ALU_AND, edx, static_cast<int32_t>(0xffffff00u));
		xALU(ALU_OR, edx, cycles);
		xMOV(at(offsetof(VuRegisterFile, viBackupCycles), 4), edx);
	}

	// What the operation being made finds in the VI backup when known at
	// compile time: 1 it holds the same register, 0 another or none, -1 unknown.
	thread_local int t_backupKnown = -1;

	// The byte address in micro memory of the word being made when its
	// immediate is read as the code runs, else -1.
	thread_local int32_t t_immAt = -1;

	struct ImmediateAt
	{
		explicit ImmediateAt(int32_t at) { t_immAt = at; }
		~ImmediateAt() { t_immAt = -1; }
	};

	enum ImmKind : uint8_t
	{
		kImm5,
		kImm11,
		kImm15
	};

	// The immediate of the word at t_immAt, from the micro memory of the
	// register file `file` points to, into gpr `to`; imm15 also takes `spare`.
	void runTimeImmediate(RegOperand file, int to, int spare, ImmKind kind)
	{
		xMOV(gpr64(to), mem(addr(file, static_cast<int64_t>(offsetof(VuRegisterFile, microMemory))), 8));
		xMOV(gpr32(to), mem(addr(gpr64(to), t_immAt), 4));
		switch (kind)
		{
			case kImm5:
				xShift(SHIFT_SHL, gpr32(to), 21);
				xShift(SHIFT_SAR, gpr32(to), 27);
				break;
			case kImm11:
				xShift(SHIFT_SHL, gpr32(to), 21);
				xShift(SHIFT_SAR, gpr32(to), 21);
				break;
			case kImm15:
				xMOV(gpr32(spare), gpr32(to));
				xShift(SHIFT_SHR, gpr32(spare), 10);
				xALU(ALU_AND, gpr32(spare), 0x7800);
				xALU(ALU_AND, gpr32(to), 0x7ff);
				xALU(ALU_OR, gpr32(to), gpr32(spare));
				break;
		}
	}

	// A VI about to be written keeps its old value for two cycles, for a
	// branch that reads it; a second write of the same register only renews them.
	void backupVi(uint32_t d)
	{
		if (t_backupKnown >= 0)
		{
			if (!t_backupKnown)
			{
				xMOV(at(offsetof(VuRegisterFile, viBackupRegister), 4), static_cast<int32_t>(d));
				xMOV(edx, at(viOffset(d), 4));
				xALU(ALU_AND, edx, 0xffff);
				xMOV(at(offsetof(VuRegisterFile, viBackupValue), 4), edx);
			}
			setBackupCycles(2);
			return;
		}
		xMOV(edx, at(offsetof(VuRegisterFile, viBackupCycles), 4));
		xALU(ALU_AND, edx, 0xff);
		const PendingJump none = xForwardJump(CC_E, false);
		xALU(ALU_CMP, at(offsetof(VuRegisterFile, viBackupRegister), 4), static_cast<int32_t>(d));
		const PendingJump other = xForwardJump(CC_NE, false);
		setBackupCycles(2);
		const PendingJump done = xForwardJump(kAlways, true);
		xSetJumpTarget(none);
		xSetJumpTarget(other);
		xMOV(at(offsetof(VuRegisterFile, viBackupRegister), 4), static_cast<int32_t>(d));
		setBackupCycles(2);
		xMOV(edx, at(viOffset(d), 4));
		xALU(ALU_AND, edx, 0xffff);
		xMOV(at(offsetof(VuRegisterFile, viBackupValue), 4), edx);
		xSetJumpTarget(done);
	}

	VuExecHandler emitInt(IntOp op, uint32_t lower)
	{
		const uint32_t it = (lower >> 16) & 15, is = (lower >> 11) & 15, id = (lower >> 6) & 15;
		const uint32_t d = op <= kIor ? id : it;
		if (!d)
			return nullptr;
		uint8_t* const entry = getCursor();
		xMOV(kRegs, kVuFileReg);
		backupVi(d);
		xMOVZX(ecx, at(viOffset(is), 2));
		const uint32_t imm15 = ((lower >> 10) & 0x7800u) | (lower & 0x7ffu);
		const int32_t imm5 = static_cast<int32_t>(lower << 21) >> 27;
		switch (op)
		{
			case kIadd:
			case kIsub:
			case kIand:
			case kIor:
			{
				static constexpr AluOp kAlu[4] = {ALU_ADD, ALU_SUB, ALU_AND, ALU_OR};
				xMOVZX(edx, at(viOffset(it), 2));
				xALU(kAlu[op], ecx, edx);
				break;
			}
			case kIaddi:
			case kIaddiu:
			case kIsubiu:
				if (t_immAt >= 0)
				{
					runTimeImmediate(kRegs, 2, 8, op == kIaddi ? kImm5 : kImm15);
					xALU(op == kIsubiu ? ALU_SUB : ALU_ADD, ecx, edx);
				}
				else if (op == kIaddi)
					xADD(ecx, imm5);
				else if (op == kIaddiu)
					xADD(ecx, static_cast<int32_t>(imm15));
				else
					xSUB(ecx, static_cast<int32_t>(imm15));
				break;
		}
		xALU(ALU_AND, ecx, 0xffff);
		xMOV(edx, at(viOffset(d), 4));
		xALU(ALU_AND, edx, static_cast<int32_t>(0xffff0000u));
		xALU(ALU_OR, edx, ecx);
		xMOV(at(viOffset(d), 4), edx);
		xRET();
		return reinterpret_cast<VuExecHandler>(entry);
	}



	void setVi(uint32_t r, RegOperand value32)
	{
		xALU(ALU_AND, value32, 0xffff);
		xMOV(edx, at(viOffset(r), 4));
		xALU(ALU_AND, edx, static_cast<int32_t>(0xffff0000u));
		xALU(ALU_OR, edx, value32);
		xMOV(at(viOffset(r), 4), edx);
	}

	void addVi(uint32_t r, int32_t delta)
	{
		xMOVZX(ecx, at(viOffset(r), 2));
		xADD(ecx, delta);
		setVi(r, ecx);
	}

	enum MemOp : uint8_t
	{
		kLq,
		kSq,
		kLqi,
		kSqi,
		kLqd,
		kSqd
	};

	// The unit whose operation is being made: VU0's data memory wraps at
	// 4 KiB, and its bit-14 window onto VU1's registers is the handler's.
	thread_local int t_unit = 1;

	// The VIF1 worker's sync as VU0's generated code calls it: nothing may
	// throw through that code, so a failure ends the run at the next block
	// head, where the run rethrows it.
	void windowSync()
	{
		try
		{
			vif1WorkerSync(0);
		}
		catch (...)
		{
			MicroVuState& m = microVuState(0);
			if (!m.pendingException)
				m.pendingException = std::current_exception();
			m.run.fastLimit = 0;
		}
	}

	// The quadword at VI `base` + offset in the unit's data memory into
	// rdx + rcx; nothing is moved while the memory is missing. Bit 14 of a
	// VU0 byte address reaches VU1's VF and VI registers instead, once the
	// VIF1 worker is done with them (the code is called with nothing held).
	// An offset read at run time when `runTime` and the word's immediate is.
	void quadAddress(uint32_t base, int32_t offset, std::vector<PendingJump>& missing, bool runTime = false)
	{
		xMOVZX(ecx, at(viOffset(base), 2));
		if (runTime && t_immAt >= 0)
		{
			runTimeImmediate(kRegs, 2, -1, kImm11);
			xALU(ALU_ADD, ecx, edx);
		}
		else if (offset)
			xADD(ecx, offset);
		xShift(SHIFT_SHL, ecx, 4);
		PendingJump window{};
		if (t_unit == 0)
		{
			xTEST(ecx, 0x4000);
			window = xForwardJump(CC_NE, true);
		}
		xALU(ALU_AND, ecx, t_unit == 0 ? 0xff0 : 0x3ff0);
		xMOV(rdx, mem(addr(kRegs, static_cast<int64_t>(offsetof(VuRegisterFile, dataMemory))), 8));
		xCMP(rdx, 0);
		missing.push_back(xForwardJump(CC_E, true));
		if (t_unit != 0)
			return;
		const PendingJump done = xForwardJump(kAlways, true);
		xSetJumpTarget(window);
		xALU(ALU_AND, ecx, 0x3f0);
		// Three pushes on the return address leave the stack aligned for the call.
		xPUSH(rax);
		xPUSH(rcx);
		xPUSH(rdx);
		xCALL(reinterpret_cast<const void*>(&windowSync));
		xPOP(rdx);
		xPOP(rcx);
		xPOP(rax);
		xMOV64(rdx, reinterpret_cast<int64_t>(vu1Regs->vf));
		xSetJumpTarget(done);
	}

	// In line in a block: the VF register and a scratch come from the
	// block's allocator, taken before the code branches.
	thread_local VuRegAllocator* t_alloc = nullptr;
	thread_local RegOperand t_vf, t_scratch;

	void loadQuad(uint32_t ft, uint32_t dest)
	{
		if (t_alloc)
		{
			xMOVAPS(t_scratch, mem(addr(rdx, rcx, 1, 0), 16), kMoveApsUps);
			if (dest == 15)
				xMOVAPS(t_vf, t_scratch);
			else
				xSIMD(op::BLENDPS, t_vf, t_vf, t_scratch, blendOf(dest));
			return;
		}
		xMOVAPS(xmm(0), mem(addr(rdx, rcx, 1, 0), 16), kMoveApsUps);
		xMOVAPS(xmm(1), at(vfOffset(ft), 16));
		xSIMD(op::BLENDPS, xmm(1), xmm(1), xmm(0), blendOf(dest));
		xMOVAPS(at(vfOffset(ft), 16), xmm(1));
	}

	void storeQuad(uint32_t fs, uint32_t dest)
	{
		if (t_alloc)
		{
			xMOVAPS(t_scratch, mem(addr(rdx, rcx, 1, 0), 16), kMoveApsUps);
			xSIMD(op::BLENDPS, t_scratch, t_scratch, t_vf, blendOf(dest));
			xMOVAPS(mem(addr(rdx, rcx, 1, 0), 16), t_scratch, kMoveApsUps);
			return;
		}
		xMOVAPS(xmm(0), at(vfOffset(fs), 16));
		xMOVAPS(xmm(1), mem(addr(rdx, rcx, 1, 0), 16), kMoveApsUps);
		xSIMD(op::BLENDPS, xmm(1), xmm(1), xmm(0), blendOf(dest));
		xMOVAPS(mem(addr(rdx, rcx, 1, 0), 16), xmm(1), kMoveApsUps);
	}

	// The handler of the same word, for what the generated code leaves to it.
	void handlerPath(uint32_t lower, VuExecHandler handler, const std::vector<PendingJump>& toHandler)
	{
		if (toHandler.empty())
			return;
		// Only the elementary functions come here, and their handlers do not throw.
		BRONTAL_ASSERT(!vuHandlerMayThrow(handler), "a lower handler that can throw");
		for (const PendingJump& j : toHandler)
			xSetJumpTarget(j);
		xMOV(at(offsetof(VuRegisterFile, code), 4), static_cast<int32_t>(lower));
		xMOV64(rax, reinterpret_cast<int64_t>(handler));
		xJMP(rax);
	}

	thread_local VuExecHandler t_handler = nullptr;

	VuExecHandler emitMemory(MemOp op, uint32_t lower)
	{
		const uint32_t dest = (lower >> 21) & 15, ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
		const uint32_t it = ft & 15, is = fs & 15;
		const int32_t imm11 = static_cast<int32_t>(lower << 21) >> 21;
		if (op == kLq && !ft)
			return nullptr;
		uint8_t* const entry = getCursor();
		std::vector<PendingJump> missing;
		xMOV(kRegs, kVuFileReg);
		switch (op)
		{
			case kLq:
				quadAddress(is, imm11, missing, true);
				loadQuad(ft, dest);
				break;
			case kSq:
				quadAddress(it, imm11, missing, true);
				storeQuad(fs, dest);
				break;
			case kLqi:
			case kLqd:
			{
				backupVi(is);
				if (op == kLqd && is)
					addVi(is, -1);
				if (ft)
				{
					std::vector<PendingJump> skip;
					quadAddress(is, 0, skip);
					loadQuad(ft, dest);
					for (const PendingJump& j : skip)
						xSetJumpTarget(j);
				}
				if (op == kLqi && is)
					addVi(is, 1);
				break;
			}
			case kSqi:
			case kSqd:
			{
				backupVi(it);
				if (op == kSqd && it)
					addVi(it, -1);
				std::vector<PendingJump> skip;
				quadAddress(it, 0, skip);
				storeQuad(fs, dest);
				for (const PendingJump& j : skip)
					xSetJumpTarget(j);
				if (op == kSqi && it)
					addVi(it, 1);
				break;
			}
		}
		for (const PendingJump& j : missing)
			xSetJumpTarget(j);
		if (t_alloc)
			return reinterpret_cast<VuExecHandler>(entry);
		xRET();
		return reinterpret_cast<VuExecHandler>(entry);
	}

	// ILW, ILWR: the last field of the destination lands in VI it; ISW,
	// ISWR: VI is, zero-extended, into every field of the destination.
	VuExecHandler emitIntMemory(bool store, bool withOffset, uint32_t lower)
	{
		const uint32_t dest = (lower >> 21) & 15, it = (lower >> 16) & 15, is = (lower >> 11) & 15;
		const int32_t offset = withOffset ? static_cast<int32_t>(lower << 21) >> 21 : 0;
		uint8_t* const entry = getCursor();
		if ((!store && !it) || !dest)
		{
			xRET();
			return reinterpret_cast<VuExecHandler>(entry);
		}
		std::vector<PendingJump> missing;
		xMOV(kRegs, kVuFileReg);
		quadAddress(is, offset, missing, withOffset);
		if (store)
		{
			const RegOperand v = gpr32(8);
			xMOVZX(v, at(viOffset(it), 2));
			storeQuadFields(dest, v);
		}
		else
		{
			xMOVZX(ecx, lastQuadField(dest));
			setVi(it, ecx);
		}
		for (const PendingJump& j : missing)
			xSetJumpTarget(j);
		xRET();
		return reinterpret_cast<VuExecHandler>(entry);
	}

	// MTIR: the low half of one field of fs into VI it, the old value kept for a branch.
	VuExecHandler emitMtir(uint32_t lower)
	{
		const uint32_t it = (lower >> 16) & 15, fs = (lower >> 11) & 31, fsf = (lower >> 21) & 3;
		uint8_t* const entry = getCursor();
		if (it)
		{
			xMOV(kRegs, kVuFileReg);
			backupVi(it);
			xMOVZX(ecx, at(vfOffset(fs) + 4 * fsf, 2));
			setVi(it, ecx);
		}
		xRET();
		return reinterpret_cast<VuExecHandler>(entry);
	}

	// The elementary functions whose results are single-precision steps:
	// sums of squares, lengths, reciprocals and roots. The operands follow
	// the operand rule (the clamp as compiled); a NaN operand goes to the
	// handler, whose choice of NaN the native operand order need not match.
	thread_local int t_clamp = 1;

	constexpr int32_t kExp = offsetof(MicroVuConstants, exponentMask), kAbs = offsetof(MicroVuConstants, absMask),
					  kMax = offsetof(MicroVuConstants, maxFloat), kOne = offsetof(MicroVuConstants, one);
	constexpr SimdOpWord kCvtss2sd = simdOp(0x5A, 2, 1), kCvtsd2ss = simdOp(0x5A, 3, 1);

	enum EfuOp : uint8_t
	{
		kEsadd,
		kErsadd,
		kEleng,
		kErleng,
		kEsum,
		kErcpr,
		kEsqrt,
		kErsqrt,
		kEsin,
		kEatan,
		kEatanxy,
		kEatanxz
	};

	// The power series of ESIN and the EATAN forms as the interpreter sums
	// them: odd powers in double, each times its coefficient, added in order
	// to the linear term, the sum narrowed to single once. The interpreter
	// takes the powers from the C library's pow. Tried on every
	// single-precision input under the VU's rounding, products of powers give
	// the same narrowed sums for the arctangent everywhere and for the sine
	// below 4 in magnitude (at 4, 8 and near the series' root at 5.08 the
	// library's powers, a unit low where exact, show through), so larger sine
	// arguments take the handler. EEXP's fourth power differs in the same way
	// far more often and keeps its handler.
	struct SeriesConstants
	{
		double atan[7]; // t^3 .. t^15
		double sin[4];  // t^3 .. t^9
		float atanLinear, quarterPi;
	};
	alignas(16) const SeriesConstants kSeries = {
		{-0.33329856395721436, 0.19946536421775818, -0.1390853375196457, 0.0964200422167778, -0.055909886956214905,
			0.021861229091882706, -0.004054057877510786},
		{-0.16666656732559204, 0.008333025500178337, -0.00019807413627859205, 2.601886990305502e-06},
		0.9999993443489075f, 0.7853981852531433f};

	// Where an elementary function's code finds its registers: out of line
	// fixed ones, in a block the allocator's.
	struct EfuFrame
	{
		RegOperand file;   // the register file
		RegOperand source; // VF fs in a register, or empty to read it from the file
		RegOperand x[7];   // seven vector temporaries
		RegOperand bits, exponent; // general ones besides eax, ecx and edx
	};

	// The operation's code at the cursor, P stored last; `toHandler` takes
	// the jumps for what the handler must do (NaN and infinite operands
	// without the clamp, large sine arguments). ecx and edx are scratch.
	// SIN, ATAN, ATANXY and ATANXZ by their series, on the conditioned operand in x[0].
	void emitEfuSeries(EfuOp op, const EfuFrame& f, bool clamp, std::vector<PendingJump>& toHandler)
	{
		const RegOperand v = f.x[0], t0 = f.x[1], t1 = f.x[2], zero = f.x[3], a = f.x[4], b = f.x[5], c = f.x[6];
		const MemOperand pReg = mem(addr(f.file, static_cast<int64_t>(offsetof(VuRegisterFile, p))), 4);
		// Past the operand's conditioning and the quotient, the temporaries are free again.
		const RegOperand u = t1, u2 = b, power = c, sum = v, term = t0;
		const RegOperand table = rcx; // the constants are read: their pointer is free too
		const auto coefficient = [&](const void* field) {
			return mem(addr(table, reinterpret_cast<const uint8_t*>(field) - reinterpret_cast<const uint8_t*>(&kSeries)),
				8);
		};
		xMOV64(table, reinterpret_cast<int64_t>(&kSeries));
		std::vector<PendingJump> zeroX;
		xMOVAPS(a, v);
		if (op == kEatanxy || op == kEatanxz)
		{
			// t = y / x, or z / x; P is +0 when x is 0.
			xMOVAPS(t0, zero);
			xSIMD(op::CMPSS, t0, t0, v, 4); // 0 != x
			xSIMD(op::MOVMSKPS, edx, edx, t0);
			xTEST(edx, 1);
			zeroX.push_back(xForwardJump(CC_E, true));
			xSIMD(op::PSHUFD, a, v, v, op == kEatanxy ? 0x55 : 0xAA);
			xSIMD(op::DIVSS, a, a, v);
		}
		const bool atan = op != kEsin;
		if (!atan)
		{
			xMOVD(edx, a);
			xALU(ALU_AND, edx, 0x7fffffff);
			xALU(ALU_CMP, edx, 0x40800000); // 4.0
			toHandler.push_back(xForwardJump(CC_AE, true));
		}
		xSIMD(kCvtss2sd, u, u, a);
		xMOVAPS(u2, u);
		xSIMD(op::MULSD, u2, u2, u);
		xMOVAPS(power, u2);
		xSIMD(op::MULSD, power, power, u);
		xMOVAPS(sum, power);
		xSIMD(op::MULSD, sum, sum, coefficient(atan ? &kSeries.atan[0] : &kSeries.sin[0]));
		if (atan)
		{
			xMOVAPS(term, a);
			xSIMD(op::MULSS, term, term, coefficient(&kSeries.atanLinear));
			xSIMD(kCvtss2sd, term, term, term);
			xSIMD(op::ADDSD, sum, sum, term);
		}
		else
			xSIMD(op::ADDSD, sum, sum, u); // t times 1.0 is t
		for (int k = 1; k < (atan ? 7 : 4); k++)
		{
			xSIMD(op::MULSD, power, power, u2);
			xMOVAPS(term, power);
			xSIMD(op::MULSD, term, term, coefficient(atan ? &kSeries.atan[k] : &kSeries.sin[k]));
			xSIMD(op::ADDSD, sum, sum, term);
		}
		xSIMD(kCvtsd2ss, a, a, sum);
		if (atan)
			xSIMD(op::ADDSS, a, a, coefficient(&kSeries.quarterPi));
		// The result by the operand rule.
		const RegOperand bits = f.bits, exponent = f.exponent;
		xMOVD(bits, a);
		conditionScalar(bits, exponent, clamp);
		xMOV(pReg, bits);
		if (!zeroX.empty())
		{
			const PendingJump done = xForwardJump(kAlways, false);
			for (const PendingJump& j : zeroX)
				xSetJumpTarget(j);
			xMOV(pReg, 0);
			xSetJumpTarget(done);
		}
	}

	void emitEfuBody(EfuOp op, uint32_t lower, const EfuFrame& f, bool clamp, std::vector<PendingJump>& toHandler)
	{
		const uint32_t fs = (lower >> 11) & 31, fsf = (lower >> 21) & 3;
		const bool scalar = op >= kErcpr && op <= kEatan;
		const bool series = op >= kEsin;
		const RegOperand v = f.x[0], t0 = f.x[1], t1 = f.x[2], zero = f.x[3], a = f.x[4], b = f.x[5], c = f.x[6];
		const RegOperand k = rcx;
		auto constant = [&](int32_t offset) { return mem(addr(k, offset), 16); };
		xMOV64(k, reinterpret_cast<int64_t>(&kMicroVuConstants));
		if (f.source.isEmpty())
			xMOVAPS(v, mem(addr(f.file, static_cast<int64_t>(vfOffset(fs))), 16));
		else
			xMOVAPS(v, f.source);
		if (scalar)
			xSIMD(op::PSHUFD, v, v, v, static_cast<uint8_t>(0x55 * fsf));
		// Zero exponents keep only the sign; with the clamp, the largest becomes the largest finite.
		xSIMD(op::PXOR, zero, zero, zero);
		xSIMD(op::PAND, t0, v, constant(kExp));
		xMOVAPS(t1, t0);
		xSIMD(op::PCMPEQD, t0, t0, zero);
		if (clamp)
		{
			xSIMD(op::PCMPEQD, t1, t1, constant(kExp));
			xSIMD(op::POR, t0, t0, t1);
		}
		xSIMD(op::PAND, t0, t0, constant(kAbs));
		xSIMD(op::PANDN, t0, t0, v);
		if (clamp)
		{
			xSIMD(op::PAND, t1, t1, constant(kMax));
			xSIMD(op::POR, v, t0, t1);
		}
		else
			xMOVAPS(v, t0);
		if (!clamp)
		{
			// The series take infinities to the handler too: its pow and
			// the products need not agree on which NaN comes out.
			const int lanes = scalar ? 1 : op == kEsum ? 15 : op == kEatanxy ? 3 : op == kEatanxz ? 5 : 7;
			if (series)
			{
				xSIMD(op::PAND, t0, v, constant(kExp));
				xSIMD(op::PCMPEQD, t0, t0, constant(kExp));
			}
			else
				xSIMD(op::CMPPS, t0, v, v, 3); // unordered
			xSIMD(op::MOVMSKPS, edx, edx, t0);
			xTEST(edx, lanes);
			toHandler.push_back(xForwardJump(CC_NE, true));
		}
		const MemOperand pReg = mem(addr(f.file, static_cast<int64_t>(offsetof(VuRegisterFile, p))), 4);
		// `x` != 0 (or >= 0 with `notNegative`) as the comparison sees it; jumps when not.
		auto unless = [&](RegOperand x, bool notNegative) {
			xMOVAPS(t0, zero);
			xSIMD(op::CMPSS, t0, t0, x, notNegative ? 2 : 4); // 0 <= x, or 0 != x
			xSIMD(op::MOVMSKPS, edx, edx, t0);
			xTEST(edx, 1);
			return xForwardJump(CC_E, false);
		};
		auto reciprocal = [&](RegOperand x) {
			xMOVSS(t1, constant(kOne));
			xSIMD(op::DIVSS, t1, t1, x);
			xMOVSS(x, x, t1);
		};
		if (series)
		{
			emitEfuSeries(op, f, clamp, toHandler);
			return;
		}
		if (!scalar)
		{
			if (op == kEsum)
			{
				xSIMD(op::PSHUFD, a, v, v, 0x55);
				xSIMD(op::ADDSS, a, a, v);
				xSIMD(op::PSHUFD, b, v, v, 0xAA);
				xSIMD(op::ADDSS, a, a, b);
				xSIMD(op::PSHUFD, b, v, v, 0xFF);
				xSIMD(op::ADDSS, a, a, b);
			}
			else
			{
				xSIMD(op::PSHUFD, a, v, v, 0x55);
				xSIMD(op::MULSS, a, a, a);
				xMOVAPS(b, v);
				xSIMD(op::MULSS, b, b, b);
				xSIMD(op::PSHUFD, c, v, v, 0xAA);
				xSIMD(op::MULSS, c, c, c);
				xSIMD(op::ADDSS, a, a, b);
				xSIMD(op::ADDSS, a, a, c);
				if (op == kErsadd)
				{
					const PendingJump zeroSum = unless(a, false);
					reciprocal(a);
					xSetJumpTarget(zeroSum);
				}
				else if (op == kEleng || op == kErleng)
				{
					const PendingJump negative = unless(a, true);
					xSIMD(op::SQRTSS, a, a, a);
					if (op == kErleng)
					{
						const PendingJump zeroRoot = unless(a, false);
						reciprocal(a);
						xSetJumpTarget(zeroRoot);
					}
					xSetJumpTarget(negative);
				}
			}
		}
		else
		{
			xMOVAPS(a, v);
			if (op == kErcpr)
			{
				// In double, then rounded once to single.
				const PendingJump zeroDivisor = unless(a, false);
				xMOVSS(b, constant(kOne));
				xSIMD(kCvtss2sd, b, b, b);
				xSIMD(kCvtss2sd, c, c, a);
				xSIMD(op::DIVSD, b, b, c);
				xSIMD(kCvtsd2ss, a, a, b);
				xSetJumpTarget(zeroDivisor);
			}
			else
			{
				const PendingJump negative = unless(a, true);
				xSIMD(op::SQRTSS, a, a, a);
				if (op == kErsqrt)
				{
					const PendingJump zeroRoot = unless(a, false);
					reciprocal(a);
					xSetJumpTarget(zeroRoot);
				}
				xSetJumpTarget(negative);
			}
		}
		xMOVSS(pReg, a);
	}

	VuExecHandler emitEfu(EfuOp op, uint32_t lower)
	{
		uint8_t* const entry = getCursor();
		std::vector<PendingJump> toHandler;
		xMOV(kRegs, kVuFileReg);
		const EfuFrame f{kRegs, kNoReg, {xmm(0), xmm(1), xmm(2), xmm(3), xmm(4), xmm(5), xmm(6)}, gpr32(9), gpr32(10)};
		emitEfuBody(op, lower, f, t_clamp, toHandler);
		xRET();
		handlerPath(lower, t_handler, toHandler);
		return reinterpret_cast<VuExecHandler>(entry);
	}

	enum MoveOp : uint8_t
	{
		kMove,
		kMr32,
		kMfir,
		kMtir
	};

	// MOVE, MR32 and MFIR (MTIR has its own).
	VuExecHandler emitMove(MoveOp op, uint32_t lower)
	{
		const uint32_t dest = (lower >> 21) & 15, ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
		if (!ft || op == kMtir)
			return nullptr;
		uint8_t* const entry = getCursor();
		const RegOperand v = xmm(0), t = xmm(1);
		xMOV(kRegs, kVuFileReg);
		switch (op)
		{
			case kMove: xMOVAPS(v, at(vfOffset(fs), 16)); break;
			case kMr32:
				xMOVAPS(v, at(vfOffset(fs), 16));
				xSIMD(op::PSHUFD, v, v, v, 0x39);
				break;
			case kMfir:
				xMOVSX(edx, at(viOffset(fs), 2));
				xMOVD(v, edx);
				xSIMD(op::PSHUFD, v, v, v, 0);
				break;
			case kMtir: break;
		}
		xMOVAPS(t, at(vfOffset(ft), 16));
		xSIMD(op::BLENDPS, t, t, v, blendOf(dest));
		xMOVAPS(at(vfOffset(ft), 16), t);
		xRET();
		return reinterpret_cast<VuExecHandler>(entry);
	}
} // namespace

namespace
{
	// The lower operations with generated code, by the op tables' indices:
	// the opcode, the function under opcode 0x40, and below functions 0x3C
	// to 0x3F the sub-function table entry (sub-function x 4 + table).
	enum Family : uint8_t
	{
		kNoFamily,
		kIntFamily,    // IntOp
		kMemFamily,    // MemOp
		kIntMemFamily, // kIntMemStore, kIntMemOffset
		kMoveFamily,   // MoveOp
		kEfuFamily     // EfuOp
	};
	constexpr uint8_t kIntMemStore = 1, kIntMemOffset = 2;
	struct LowerDecode
	{
		Family family = kNoFamily;
		uint8_t op = 0;
	};
	struct LowerTables
	{
		LowerDecode opcode[128], function[64], sub[128];
	};
	constexpr LowerTables kLowerTables = [] {
		LowerTables t{};
		t.opcode[0x00] = {kMemFamily, kLq};
		t.opcode[0x01] = {kMemFamily, kSq};
		t.opcode[0x04] = {kIntMemFamily, kIntMemOffset};
		t.opcode[0x05] = {kIntMemFamily, kIntMemStore | kIntMemOffset};
		t.opcode[0x08] = {kIntFamily, kIaddiu};
		t.opcode[0x09] = {kIntFamily, kIsubiu};
		t.function[0x30] = {kIntFamily, kIadd};
		t.function[0x31] = {kIntFamily, kIsub};
		t.function[0x32] = {kIntFamily, kIaddi};
		t.function[0x34] = {kIntFamily, kIand};
		t.function[0x35] = {kIntFamily, kIor};
		t.sub[48] = {kMoveFamily, kMove};
		t.sub[49] = {kMoveFamily, kMr32};
		t.sub[52] = {kMemFamily, kLqi};
		t.sub[53] = {kMemFamily, kSqi};
		t.sub[54] = {kMemFamily, kLqd};
		t.sub[55] = {kMemFamily, kSqd};
		t.sub[60] = {kMoveFamily, kMtir};
		t.sub[61] = {kMoveFamily, kMfir};
		t.sub[62] = {kIntMemFamily, 0};
		t.sub[63] = {kIntMemFamily, kIntMemStore};
		constexpr EfuOp kEfu[] = {kEsadd, kErsadd, kEleng, kErleng, kEatanxy, kEatanxz, kEsum};
		for (int i = 0; i < 7; i++)
			t.sub[112 + i] = {kEfuFamily, kEfu[i]};
		t.sub[120] = {kEfuFamily, kEsqrt};
		t.sub[121] = {kEfuFamily, kErsqrt};
		t.sub[122] = {kEfuFamily, kErcpr};
		t.sub[124] = {kEfuFamily, kEsin};
		t.sub[125] = {kEfuFamily, kEatan};
		return t;
	}();

	LowerDecode decodeLower(uint32_t lower)
	{
		const uint32_t opcode = lower >> 25, function = lower & 63;
		if (opcode != 0x40)
			return kLowerTables.opcode[opcode];
		if (function < 0x3c)
			return kLowerTables.function[function];
		return kLowerTables.sub[((lower >> 6) & 31) * 4 + (lower & 3)];
	}
} // namespace

bool microVuImmediateAtRunTime(uint32_t lower)
{
	const uint32_t major = lower >> 25;
	return major == 0x00 || major == 0x01 || major == 0x04 || major == 0x05 || major == 0x08 || major == 0x09 ||
		(major == 0x40 && (lower & 63) == 0x32);
}

uint32_t microVuRunTimeImmediateMask(uint32_t lower)
{
	if (!microVuImmediateAtRunTime(lower))
		return 0;
	const uint32_t major = lower >> 25;
	return major == 0x40 ? 0x7c0u : major == 0x08 || major == 0x09 ? 0x01e007ffu : 0x7ffu;
}

VuExecHandler microVuEmitLower(
	int unit, uint32_t lower, VuExecHandler handler, int backupKnown, int clamp, int32_t immediateAt)
{
	const ImmediateAt immAt(immediateAt);
	struct Known
	{
		Known(int k, int u, VuExecHandler h, int c)
		{
			t_backupKnown = k;
			t_unit = u;
			t_handler = h;
			t_clamp = c;
		}
		~Known()
		{
			t_backupKnown = -1;
			t_unit = 1;
			t_handler = nullptr;
			t_clamp = 1;
		}
	} known(backupKnown, unit, handler, clamp);
	const LowerDecode d = decodeLower(lower);
	switch (d.family)
	{
		case kIntFamily: return emitInt(static_cast<IntOp>(d.op), lower);
		case kMemFamily: return emitMemory(static_cast<MemOp>(d.op), lower);
		case kIntMemFamily: return emitIntMemory(d.op & kIntMemStore, d.op & kIntMemOffset, lower);
		case kMoveFamily:
			return d.op == kMtir ? emitMtir(lower) : emitMove(static_cast<MoveOp>(d.op), lower);
		case kEfuFamily: return emitEfu(static_cast<EfuOp>(d.op), lower);
		default: return nullptr;
	}
}

namespace
{
	// The in-line forms address the register file through a kept base register.
	struct Inline
	{
		RegOperand base;
		int backupReg; // the VI whose old value a branch reads, or -1
		VuRegAllocator* alloc; // holds VI for the branches that read them, or null
		VuRegAllocator* vfAlloc; // holds VF for the random-register ops and MFP, or null
		MemOperand at(size_t offset, uint32_t size) const
		{
			return mem(addr(base, static_cast<int64_t>(offset)), size);
		}
		// Any slot, the control registers included.
		MemOperand vi(uint32_t r) const { return at(offsetof(VuRegisterFile, vi) + 16 * r, 4); }

		// VI r's low half := the low half of eax (ecx is taken), into the
		// register the allocator holds it in when there is one.
		void setVi(uint32_t r) const
		{
			if (alloc)
			{
				const RegOperand held = alloc->takeGpr(-1, static_cast<int32_t>(r));
				xMOV(held, eax);
				alloc->releaseGpr(held);
				return;
			}
			xALU(ALU_AND, eax, 0xffff);
			xMOV(ecx, vi(r));
			xALU(ALU_AND, ecx, static_cast<int32_t>(0xffff0000u));
			xALU(ALU_OR, eax, ecx);
			xMOV(vi(r), eax);
		}
		void setViTo(uint32_t r, uint32_t value) const
		{
			xMOV(eax, static_cast<int64_t>(value & 0xffffu));
			setVi(r);
		}
		// eax := 1 when the condition holds after a compare, else 0; the
		// compare is emitted by `test` after eax is cleared.
		template <typename F>
		void flagTo(int cc, F test) const
		{
			xMOV(eax, static_cast<int64_t>(0));
			test();
			const PendingJump no = xForwardJump(invertCond(cc), false);
			xMOV(eax, static_cast<int64_t>(1), true);
			xSetJumpTarget(no);
		}
		// VI r zero-extended into `to`, VI0 as 0.
		void readVi(RegOperand to, uint32_t r) const
		{
			if (!r)
			{
				xXOR(to, to);
				return;
			}
			if (alloc)
			{
				const RegOperand held = alloc->takeGpr(static_cast<int32_t>(r), -1, false, true);
				xMOV(to, held);
				alloc->releaseGpr(held);
				return;
			}
			xMOVZX(to, at(offsetof(VuRegisterFile, vi) + 16 * r, 2));
		}
		// The value a branch reads: a VI written in the last two cycles still
		// shows its old value.
		void branchVi(RegOperand to, uint32_t r) const
		{
			if (alloc && backupReg != static_cast<int>(r))
			{
				const RegOperand held = alloc->takeGpr(static_cast<int32_t>(r), -1, false, true);
				xMOV(to, held);
				alloc->releaseGpr(held);
				return;
			}
			xMOV(to, backupReg == static_cast<int>(r) ? at(offsetof(VuRegisterFile, viBackupValue), 4) : vi(r));
			xALU(ALU_AND, to, 0xffff);
		}
		void takeBranch(uint32_t target) const
		{
			xMOV(at(offsetof(VuRegisterFile, branchCountdown), 4), 2);
			xMOV(at(offsetof(VuRegisterFile, branchTarget), 4), static_cast<int32_t>(target));
		}
		void condition(RegOperand x, bool clamp) const { conditionScalar(x, edx, clamp); }
		// ecx < 0 as a float: sign set, not zero, not a NaN.
		void orIfNegative(const MemOperand& flags, RegOperand x, int32_t bit) const
		{
			xTEST(x, static_cast<int32_t>(0x80000000u));
			const PendingJump positive = xForwardJump(CC_E, false);
			xMOV(edx, x);
			xALU(ALU_AND, edx, 0x7fffffff);
			const PendingJump zero = xForwardJump(CC_E, false);
			xALU(ALU_CMP, edx, 0x7f800000);
			const PendingJump nan = xForwardJump(CC_A, false);
			xALU(ALU_OR, flags, bit);
			xSetJumpTarget(positive);
			xSetJumpTarget(zero);
			xSetJumpTarget(nan);
		}
		// Field f of VF r into the general register `to`, from the held copy with the allocator.
		void fieldInto(RegOperand to, uint32_t r, uint32_t f) const
		{
			if (!vfAlloc)
			{
				xMOV(to, at(vfOffset(r) + 4 * f, 4));
				return;
			}
			const RegOperand v = vfAlloc->takeXmm(static_cast<int32_t>(r));
			if (f)
				xSIMD(op::EXTRACTPS, v, v, to, static_cast<uint8_t>(f));
			else
				xMOVD(to, v);
			vfAlloc->clearNeeded(v);
		}
		// DIV, SQRT and RSQRT into Q's pending value and the D and I bits.
		void divide(uint32_t x, uint32_t lower, bool clamp) const
		{
			const uint32_t ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
			const uint32_t fsf = (lower >> 21) & 3, ftf = (lower >> 23) & 3;
			const MemOperand flags = at(offsetof(VuRegisterFile, statusFlag), 4);
			const MemOperand q = at(offsetof(VuRegisterFile, q), 4);
			const RegOperand sign = gpr32(8);
			// With the allocator, its held operands and scratch registers of its own.
			const RegOperand x0 = vfAlloc ? vfAlloc->takeXmm(-1) : xmm(0);
			const RegOperand x1 = vfAlloc ? vfAlloc->takeXmm(-1) : xmm(1);
			struct Release
			{
				VuRegAllocator* a;
				RegOperand r0, r1;
				~Release()
				{
					if (a)
					{
						a->clearNeeded(r1);
						a->clearNeeded(r0);
					}
				}
			} release{vfAlloc, x0, x1};
			// In a block the result goes into the Q instance the pair writes.
			VuQpLanes* const lanes = microVuQpLanes();
			struct Into
			{
				VuQpLanes* lanes;
				~Into()
				{
					if (!lanes)
						return;
					lanes->emitInsert(lanes->qWrite(), offsetof(VuRegisterFile, q));
					lanes->wroteQ();
				}
			} into{lanes};
			xALU(ALU_AND, flags, static_cast<int32_t>(~0x30u));
			fieldInto(ecx, ft, ftf);
			if (x == 1)
			{
				condition(ecx, clamp);
				orIfNegative(flags, ecx, 0x10);
				xALU(ALU_AND, ecx, 0x7fffffff);
				xMOVD(x0, ecx);
				xSIMD(op::SQRTSS, x0, x0, x0);
				xMOVD(eax, x0);
				condition(eax, clamp);
				xMOV(q, eax);
				return;
			}
			fieldInto(eax, fs, fsf);
			xMOV(sign, eax);
			xALU(ALU_XOR, sign, ecx);
			xALU(ALU_AND, sign, static_cast<int32_t>(0x80000000u));
			condition(eax, clamp);
			condition(ecx, clamp);
			xTEST(ecx, 0x7fffffff);
			const PendingJump byZero = xForwardJump(CC_E, true);
			xMOVD(x0, eax);
			if (x == 2)
			{
				orIfNegative(flags, ecx, 0x10);
				xALU(ALU_AND, ecx, 0x7fffffff);
				xMOVD(x1, ecx);
				xSIMD(op::SQRTSS, x1, x1, x1);
			}
			else
				xMOVD(x1, ecx);
			xSIMD(op::DIVSS, x0, x0, x1);
			xMOVD(eax, x0);
			condition(eax, clamp);
			xMOV(q, eax);
			const PendingJump done = xForwardJump(kAlways, true);
			xSetJumpTarget(byZero);
			if (x == 0)
			{
				xTEST(eax, 0x7fffffff);
				xMOV(edx, static_cast<int64_t>(0x10));
				const PendingJump zero = xForwardJump(CC_E, false);
				xMOV(edx, static_cast<int64_t>(0x20), true);
				xSetJumpTarget(zero);
				xALU(ALU_OR, flags, edx);
				xALU(ALU_OR, sign, 0x7f7fffff);
			}
			else
			{
				xALU(ALU_OR, flags, 0x20);
				xTEST(eax, 0x7fffffff);
				const PendingJump zero = xForwardJump(CC_E, false);
				xALU(ALU_OR, sign, 0x7f7fffff);
				const PendingJump stored = xForwardJump(kAlways, false);
				xSetJumpTarget(zero);
				xALU(ALU_OR, flags, 0x10);
				xSetJumpTarget(stored);
			}
			xMOV(q, sign);
			xSetJumpTarget(done);
		}

		// With the block's allocator, VF ft's fields of dest := the 32-bit
		// `value` in a register it holds, the fields written back as it merges them.
		void splatHeld(uint32_t ft, uint32_t dest, RegOperand value) const
		{
			const RegOperand t = vfAlloc->takeXmm(-1, static_cast<int32_t>(ft), static_cast<int32_t>(dest));
			xMOVD(t, value);
			if (dest != 1 && dest != 2 && dest != 4 && dest != 8)
				xSIMD(op::SHUFPS, t, t, t, 0);
			vfAlloc->clearNeeded(t);
		}
		void splat(uint32_t ft, uint32_t dest, RegOperand value) const
		{
			if (vfAlloc)
			{
				splatHeld(ft, dest, value);
				return;
			}
			for (uint32_t c = 0; c < 4; c++)
				if (dest & (8u >> c))
					xMOV(at(vfOffset(ft) + 4 * c, 4), value);
		}
	};
} // namespace

// DIV, SQRT, RSQRT, RNEXT, RGET, RINIT, RXOR, MFP and the elementary
// functions with generated code: their VF operands may be held registers
// (an elementary function that cannot be made so takes its function after
// all is stored); XTOP and XITOP touch none and leave them held too.
bool microVuLowerUsesHeldVf(uint32_t lower)
{
	if ((lower >> 25) != 0x40 || (lower & 63) < 0x3c)
		return false;
	const uint32_t row = (lower >> 6) & 31, x = lower & 3;
	return row == 16 || (row == 25 && x == 0) || (row == 14 && x <= 2) || (row == 26 && x <= 1) ||
		decodeLower(lower).family == kEfuFamily;
}

// The branches and jumps, the flag operations, XTOP and XITOP: they call
// nothing and keep no VI value of their own in memory.
bool microVuLowerReadsHeldVi(uint32_t lower)
{
	const uint32_t major = lower >> 25;
	if (major == 0x40)
		return (lower & 0x7fe) == 0x6bc; // XTOP, XITOP
	return (major >= 0x10 && major <= 0x1c && major != 0x19) || major == 0x20 || major == 0x21 || major == 0x24 ||
		major == 0x25 || major == 0x28 || major == 0x29 || (major >= 0x2c && major <= 0x2f);
}

namespace
{
	// The host register that holds the status while a block's flag readers are made, if any.
	thread_local RegOperand t_statusInstance = kNoReg;
} // namespace

void microVuSetStatusInstance(RegOperand reg) { t_statusInstance = reg; }

namespace
{
	// The operations of the special table made in line: FDIV, the random
	// register, MFP, the elementary functions on held registers, XTOP and XITOP.
	bool emitSpecialInline(int unit, uint32_t lower, RegOperand base, int clamps, const Inline& g)
	{
		const uint32_t dest = (lower >> 21) & 15, ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
		const uint32_t it = ft & 15, fsf = (lower >> 21) & 3;
		const MemOperand rReg = g.vi(kVuR);
		const uint32_t low = lower & 63;
		if (low < 0x3c)
			return false;
		const uint32_t row = (lower >> 6) & 31, x = low & 3;
		if (row == 14 && x <= 2)
		{
			g.divide(x, lower, clamps & 1);
			return true;
		}
		if (row == 16)
		{
			switch (x)
			{
				case 0: // RNEXT
					if (!ft)
						return true;
					xMOV(eax, rReg);
					xMOV(ecx, eax);
					xShift(SHIFT_SHR, ecx, 4);
					xMOV(edx, eax);
					xShift(SHIFT_SHR, edx, 22);
					xALU(ALU_XOR, ecx, edx);
					xALU(ALU_AND, ecx, 1);
					xShift(SHIFT_SHL, eax, 1);
					xALU(ALU_XOR, eax, ecx);
					xALU(ALU_AND, eax, 0x7fffff);
					xALU(ALU_OR, eax, 0x3f800000);
					xMOV(rReg, eax);
					g.splat(ft, dest, eax);
					return true;
				case 1: // RGET
					if (!ft)
						return true;
					xMOV(eax, rReg);
					g.splat(ft, dest, eax);
					return true;
				case 2: // RINIT
				case 3: // RXOR
					g.fieldInto(eax, fs, fsf);
					if (x == 3)
						xALU(ALU_XOR, eax, rReg);
					xALU(ALU_AND, eax, 0x7fffff);
					xALU(ALU_OR, eax, 0x3f800000);
					xMOV(rReg, eax);
					return true;
			}
		}
		if (row == 25 && x == 0) // MFP
		{
			if (!ft)
				return true;
			if (const VuQpLanes* lanes = microVuQpLanes())
				lanes->emitExtract(eax, lanes->pRead());
			else
				xMOV(eax, g.vi(kVuP));
			g.splat(ft, dest, eax);
			return true;
		}
		const LowerDecode efu = decodeLower(lower);
		// The elementary functions in line need no handler: the clamp
		// makes every operand finite, and large sine arguments go out.
		if (efu.family == kEfuFamily && g.vfAlloc && (clamps & 1) && efu.op != kEsin)
		{
			VuRegAllocator& held = *g.vfAlloc;
			EfuFrame f{base, held.takeXmm(static_cast<int32_t>(fs)), {}, eax, edx};
			for (RegOperand& t : f.x)
				t = held.takeXmm(-1);
			std::vector<PendingJump> toHandler;
			emitEfuBody(static_cast<EfuOp>(efu.op), lower, f, true, toHandler);
			// Into the P instance the pair writes.
			if (VuQpLanes* lanes = microVuQpLanes())
			{
				lanes->emitInsert(lanes->pWrite(), offsetof(VuRegisterFile, p));
				lanes->wroteP();
			}
			for (const RegOperand& t : f.x)
				held.clearNeeded(t);
			held.clearNeeded(f.source);
			BRONTAL_ASSERT(toHandler.empty(), "an elementary function in line wants its handler");
			return true;
		}
		if (row == 26 && x <= 1) // XTOP, XITOP
		{
			if (!it || (x == 0 && unit != 1))
				return true;
			xMOV64(rax, reinterpret_cast<int64_t>(&vifRegisterImage[unit][x == 0 ? kVifImageTop : kVifImageItop]));
			xMOV(eax, mem(addr(rax), 4));
			g.setVi(it);
			return true;
		}
		return false;
	}
} // namespace

bool microVuEmitLowerInline(int unit, uint32_t lower, uint32_t tpc, uint32_t microBytes, RegOperand base,
	int clamps, int backupReg, VuRegAllocator* alloc)
{
	const Inline g{base, backupReg, microVuLowerReadsHeldVi(lower) ? alloc : nullptr,
		microVuLowerUsesHeldVf(lower) ? alloc : nullptr};
	const uint32_t op = lower >> 25;
	const uint32_t it = (lower >> 16) & 15, is = (lower >> 11) & 15;
	const uint32_t imm12 = ((lower >> 10) & 0x800u) | (lower & 0x7ffu), imm24 = lower & 0xffffffu;
	const int32_t imm11 = static_cast<int32_t>(lower << 21) >> 21;
	const uint32_t relative = (tpc + static_cast<uint32_t>(imm11 * 8)) & (microBytes - 1);
	const MemOperand status = g.vi(kVuStatus), macReg = g.vi(kVuMac), clip = g.vi(kVuClip);
	switch (op)
	{
		case 0x10: // FCEQ
			g.flagTo(CC_E, [&] {
				xMOV(ecx, clip);
				xALU(ALU_AND, ecx, 0xffffff);
				xALU(ALU_CMP, ecx, static_cast<int32_t>(imm24));
			});
			g.setVi(1);
			return true;
		case 0x11: // FCSET
			xMOV(g.at(offsetof(VuRegisterFile, clipFlag), 4), static_cast<int32_t>(imm24));
			return true;
		case 0x12: // FCAND
			g.flagTo(CC_NE, [&] { xTEST(clip, static_cast<int32_t>(imm24)); });
			g.setVi(1);
			return true;
		case 0x13: // FCOR
			g.flagTo(CC_E, [&] {
				xMOV(ecx, clip);
				xALU(ALU_OR, ecx, static_cast<int32_t>(imm24));
				xALU(ALU_AND, ecx, 0xffffff);
				xALU(ALU_CMP, ecx, 0xffffff);
			});
			g.setVi(1);
			return true;
		case 0x14: // FSEQ
			if (!it)
				return true;
			g.flagTo(CC_E, [&] {
				if (t_statusInstance.isEmpty())
					xMOV(ecx, status);
				else
					xMOV(ecx, t_statusInstance);
				xALU(ALU_AND, ecx, 0xfff);
				xALU(ALU_CMP, ecx, static_cast<int32_t>(imm12));
			});
			g.setVi(it);
			return true;
		case 0x15: // FSSET
		{
			const MemOperand flag = g.at(offsetof(VuRegisterFile, statusFlag), 4);
			xMOV(eax, flag);
			xALU(ALU_AND, eax, 0x3f);
			xALU(ALU_OR, eax, static_cast<int32_t>(imm12 & 0xfc0u));
			xMOV(flag, eax);
			return true;
		}
		case 0x16: // FSAND
		case 0x17: // FSOR
			if (!it)
				return true;
			if (t_statusInstance.isEmpty())
				xMOV(eax, status);
			else
				xMOV(eax, t_statusInstance);
			xALU(op == 0x16 ? ALU_AND : ALU_OR, eax, static_cast<int32_t>(imm12));
			xALU(ALU_AND, eax, 0xfff);
			g.setVi(it);
			return true;
		case 0x18: // FMEQ
			if (!it)
				return true;
			g.flagTo(CC_E, [&] {
				xMOV(ecx, macReg);
				xALU(ALU_AND, ecx, 0xffff);
				g.readVi(edx, is);
				xALU(ALU_CMP, ecx, edx);
			});
			g.setVi(it);
			return true;
		case 0x1a: // FMAND
		case 0x1b: // FMOR
			if (!it)
				return true;
			g.readVi(eax, is);
			xALU(op == 0x1a ? ALU_AND : ALU_OR, eax, macReg);
			g.setVi(it);
			return true;
		case 0x1c: // FCGET
			if (!it)
				return true;
			xMOV(eax, clip);
			xALU(ALU_AND, eax, 0xfff);
			g.setVi(it);
			return true;
		case 0x20: // B
			g.takeBranch(relative);
			return true;
		case 0x21: // BAL
			if (it)
				g.setViTo(it, (tpc + 8) / 8);
			g.takeBranch(relative);
			return true;
		case 0x24: // JR
		case 0x25: // JALR
			if (g.alloc)
			{
				const RegOperand held = g.alloc->takeGpr(static_cast<int32_t>(is), -1, false, true);
				xMOV(edx, held);
				g.alloc->releaseGpr(held);
			}
			else
			{
				xMOV(edx, g.vi(is));
				xALU(ALU_AND, edx, 0xffff);
			}
			xShift(SHIFT_SHL, edx, 3);
			if (op == 0x25 && it)
				g.setViTo(it, (tpc + 8) / 8);
			xMOV(g.at(offsetof(VuRegisterFile, branchCountdown), 4), 2);
			xMOV(g.at(offsetof(VuRegisterFile, branchTarget), 4), edx);
			return true;
		case 0x28: // IBEQ
		case 0x29: // IBNE
		case 0x2c: // IBLTZ
		case 0x2d: // IBGTZ
		case 0x2e: // IBLEZ
		case 0x2f: // IBGEZ
		{
			g.branchVi(eax, is);
			int notTaken;
			if (op == 0x28 || op == 0x29)
			{
				g.branchVi(edx, it);
				xALU(ALU_CMP, eax, edx);
				notTaken = op == 0x28 ? CC_NE : CC_E;
			}
			else
			{
				xMOVSX(eax, ax);
				xALU(ALU_CMP, eax, 0);
				static constexpr int kNot[4] = {CC_GE, CC_LE, CC_G, CC_L};
				notTaken = kNot[op - 0x2c];
			}
			const PendingJump skip = xForwardJump(notTaken, false);
			g.takeBranch(relative);
			xSetJumpTarget(skip);
			return true;
		}
		case 0x40: return emitSpecialInline(unit, lower, base, clamps, g);
		default: return false;
	}
}

namespace
{
	// The old value of VI d is kept for two cycles, as the out-of-line form
	// does, read from where the block's allocator holds it.
	void backupHeldVi(uint32_t d, int backupKnown, RegOperand base, VuRegAllocator& alloc)
	{
		const auto field = [&](size_t offset) { return mem(addr(base, static_cast<int64_t>(offset)), 4); };
		const MemOperand backupReg = field(offsetof(VuRegisterFile, viBackupRegister));
		const MemOperand backupValue = field(offsetof(VuRegisterFile, viBackupValue));
		const MemOperand backupCycles = field(offsetof(VuRegisterFile, viBackupCycles));
		// The backup byte is written inside its 32-bit word; eax and ecx are the scratch registers.
		const auto setCycles = [&] {
			xMOV(eax, backupCycles);
			xALU(ALU_AND, eax, static_cast<int32_t>(0xffffff00u));
			xALU(ALU_OR, eax, 2);
			xMOV(backupCycles, eax);
		};
		if (backupKnown == 1)
			setCycles();
		else
		{
			// Taken before any branch so that both paths leave the allocator alike.
			const RegOperand old = alloc.takeGpr(static_cast<int32_t>(d));
			xMOVZX(ecx, gpr16(old.num()));
			alloc.releaseGpr(old);
			if (backupKnown == 0)
			{
				xMOV(backupReg, static_cast<int32_t>(d));
				xMOV(backupValue, ecx);
				setCycles();
			}
			else
			{
				xMOV(eax, backupCycles);
				xALU(ALU_AND, eax, 0xff);
				const PendingJump none = xForwardJump(CC_E, false);
				xALU(ALU_CMP, backupReg, static_cast<int32_t>(d));
				const PendingJump other = xForwardJump(CC_NE, false);
				setCycles();
				const PendingJump done = xForwardJump(kAlways, true);
				xSetJumpTarget(none);
				xSetJumpTarget(other);
				xMOV(backupReg, static_cast<int32_t>(d));
				setCycles();
				xMOV(backupValue, ecx);
				xSetJumpTarget(done);
			}
		}
	}

	// windowSync for the middle of a block, every register a call may
	// destroy kept on the stack, so that the held registers stay held. It is
	// made once per code cache (where the first window access is made) and
	// called from the others, which keeps their cold paths to a few bytes.
	thread_local uint8_t* t_syncThunk = nullptr;
	thread_local uint8_t t_syncThunkBytes[512];
	thread_local size_t t_syncThunkSize = 0;

	void emitSyncThunk()
	{
		static constexpr int kGprs[] = {1, 2, 6, 7, 8, 9, 10, 11}; // rcx, rdx, rsi, rdi, r8..r11
		// With the return address, a multiple of 16 again.
		constexpr int32_t kXmmBytes = 16 * 16, kFrame = kXmmBytes + 8 * 8 + 8;
		uint8_t* const start = getCursor();
		xSUB(rsp, kFrame);
		for (int i = 0; i < 16; i++)
			xMOVAPS(mem(addr(rsp, 16 * i), 16), xmm(i), kMoveApsUps);
		for (int i = 0; i < 8; i++)
			xMOV(mem(addr(rsp, kXmmBytes + 8 * i), 8), gpr64(kGprs[i]));
		xCALL(reinterpret_cast<const void*>(&windowSync));
		for (int i = 0; i < 8; i++)
			xMOV(gpr64(kGprs[i]), mem(addr(rsp, kXmmBytes + 8 * i), 8));
		for (int i = 0; i < 16; i++)
			xMOVAPS(xmm(i), mem(addr(rsp, 16 * i), 16), kMoveApsUps);
		xADD(rsp, kFrame);
		xRET();
		t_syncThunk = start;
		t_syncThunkSize = static_cast<size_t>(getCursor() - start);
		BRONTAL_ASSERT(t_syncThunkSize <= sizeof(t_syncThunkBytes), "the window sync thunk outgrew its copy");
		std::memcpy(t_syncThunkBytes, start, t_syncThunkSize);
	}

	// The thunk while it lies, intact, in the part of VU0's cache in use;
	// null once a reset let later code take its place.
	const uint8_t* liveSyncThunk()
	{
		const uint8_t* const start = microVuState(0).codeCacheStart;
		if (!t_syncThunk || !start || t_syncThunk < start || t_syncThunk + t_syncThunkSize > getCursor())
			return nullptr;
		return std::memcmp(t_syncThunk, t_syncThunkBytes, t_syncThunkSize) == 0 ? t_syncThunk : nullptr;
	}

	// The quadword at VI `base` + offset into rdx + rcx, the VI held in `vi`;
	// a missing memory jumps to `missing`. VU1 wraps at 16 KiB; VU0 wraps
	// at 4 KiB, and bit 14 of its byte address reaches VU1's VF and VI
	// registers instead, once the VIF1 worker is done with them.
	void heldQuadAddress(
		RegOperand file, RegOperand vi, int32_t offset, std::vector<PendingJump>& missing, bool runTime = false)
	{
		xMOV(ecx, vi);
		if (runTime && t_immAt >= 0)
		{
			runTimeImmediate(file, 2, -1, kImm11);
			xALU(ALU_ADD, ecx, edx);
		}
		else if (offset)
			xADD(ecx, offset);
		xShift(SHIFT_SHL, ecx, 4);
		PendingJump window{}, done{};
		if (t_unit == 0)
		{
			xTEST(ecx, 0x4000);
			window = xForwardJump(CC_NE, true);
		}
		xALU(ALU_AND, ecx, t_unit == 0 ? 0xff0 : 0x3ff0);
		xMOV(rdx, mem(addr(file, static_cast<int64_t>(offsetof(VuRegisterFile, dataMemory))), 8));
		xCMP(rdx, 0);
		missing.push_back(xForwardJump(CC_E, true));
		if (t_unit != 0)
			return;
		done = xForwardJump(kAlways, true);
		// Nothing falls through to here: the place for the thunk if there is none.
		const uint8_t* thunk = liveSyncThunk();
		if (!thunk)
		{
			emitSyncThunk();
			thunk = t_syncThunk;
		}
		xSetJumpTarget(window);
		xALU(ALU_AND, ecx, 0x3f0);
		xCALL(thunk);
		xMOV64(rdx, reinterpret_cast<int64_t>(vu1Regs->vf));
		xSetJumpTarget(done);
	}

	// ILW, ILWR, ISW and ISWR on held VI registers.
	void emitIntMemoryHeld(bool store, bool withOffset, uint32_t lower, VuRegAllocator& alloc)
	{
		const uint32_t dest = (lower >> 21) & 15, it = (lower >> 16) & 15, is = (lower >> 11) & 15;
		const int32_t offset = withOffset ? static_cast<int32_t>(lower << 21) >> 21 : 0;
		if ((!store && !it) || !dest)
			return;
		std::vector<PendingJump> missing;
		const RegOperand b = alloc.takeGpr(static_cast<int32_t>(is));
		// Both taken before the branch on missing memory; a load that finds none leaves VI it as it was.
		const RegOperand v = store ? alloc.takeGpr(static_cast<int32_t>(it), -1, false, true)
								   : alloc.takeGpr(static_cast<int32_t>(it), static_cast<int32_t>(it));
		heldQuadAddress(kVuFileReg, b, offset, missing, withOffset);
		if (store)
			storeQuadFields(dest, v);
		else
			xMOVZX(v, lastQuadField(dest));
		for (const PendingJump& j : missing)
			xSetJumpTarget(j);
		alloc.releaseGpr(b);
		alloc.releaseGpr(v);
	}

	// VU1's quadword loads and stores with the VI they address by and step
	// held by the block's allocator, the VF register in t_vf.
	void emitMemoryHeld(MemOp op, uint32_t lower, VuRegAllocator& alloc)
	{
		const uint32_t dest = (lower >> 21) & 15, ft = (lower >> 16) & 31;
		const uint32_t it = ft & 15, is = (lower >> 11) & 15;
		const int32_t imm11 = static_cast<int32_t>(lower << 21) >> 21;
		std::vector<PendingJump> missing;
		if (op == kLq || op == kSq)
		{
			const RegOperand b = alloc.takeGpr(static_cast<int32_t>(op == kLq ? is : it));
			heldQuadAddress(kVuFileReg, b, imm11, missing, true);
			alloc.releaseGpr(b);
			if (op == kLq)
				loadQuad(ft, dest);
			else
				storeQuad(0, dest);
		}
		else
		{
			const bool load = op == kLqi || op == kLqd;
			const uint32_t v = load ? is : it;
			backupHeldVi(v, t_backupKnown, kVuFileReg, alloc);
			// VI0 is read as 0 and never stepped.
			const RegOperand b = v ? alloc.takeGpr(static_cast<int32_t>(v), static_cast<int32_t>(v))
								   : alloc.takeGpr(0);
			if ((op == kLqd || op == kSqd) && v)
				xSUB(b, 1);
			if (!load || ft)
			{
				heldQuadAddress(kVuFileReg, b, 0, missing);
				if (load)
					loadQuad(ft, dest);
				else
					storeQuad(0, dest);
			}
			for (const PendingJump& j : missing)
				xSetJumpTarget(j);
			missing.clear();
			if ((op == kLqi || op == kSqi) && v)
				xADD(b, 1);
			alloc.releaseGpr(b);
		}
		for (const PendingJump& j : missing)
			xSetJumpTarget(j);
	}
} // namespace


namespace
{
	// The unit whose block is being made: each unit's code lies in its own
	// part of the code area, VU0's below VU1's.
	int emittingUnit()
	{
		const uint8_t* at = getCursor();
		const uint8_t* vu0 = microVuState(0).dispatcherBase;
		return vu0 && at >= vu0 && at < microVuState(1).dispatcherBase ? 0 : 1;
	}

	bool emitMemoryAllocated(int unit, uint32_t lower, int backupKnown, VuRegAllocator& alloc);
} // namespace

bool microVuEmitLowerAllocated(uint32_t lower, int backupKnown, VuRegAllocator& alloc, int32_t immediateAt)
{
	const ImmediateAt immAt(immediateAt);
	return emitMemoryAllocated(1, lower, backupKnown, alloc);
}

namespace
{
bool emitMemoryAllocated(int unit, uint32_t lower, int backupKnown, VuRegAllocator& alloc)
{
	const uint32_t ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
	const LowerDecode d = decodeLower(lower);
	if (d.family != kIntMemFamily && d.family != kMemFamily)
		return false;
	struct Unit
	{
		explicit Unit(int u) { t_unit = u; }
		~Unit() { t_unit = 1; }
	} forUnit(unit);
	if (d.family == kIntMemFamily)
	{
		emitIntMemoryHeld(d.op & kIntMemStore, d.op & kIntMemOffset, lower, alloc);
		return true;
	}
	const MemOp op = static_cast<MemOp>(d.op);
	const bool load = op == kLq || op == kLqi || op == kLqd;
	if (op == kLq && !ft)
		return true; // nothing to load into
	struct Scope
	{
		Scope(int known, VuRegAllocator* a)
		{
			t_backupKnown = known;
			t_alloc = a;
		}
		~Scope()
		{
			t_alloc = nullptr;
			t_backupKnown = -1;
		}
	} scope(backupKnown, &alloc);
	// A load into VF0 only moves the VI; a store reads fs whatever it is.
	const bool withVf = !load || ft;
	if (withVf)
	{
		t_vf = load ? alloc.takeXmm(static_cast<int32_t>(ft), static_cast<int32_t>(ft), 15)
					: alloc.takeXmm(static_cast<int32_t>(fs));
		t_scratch = alloc.takeXmm(-1);
	}
	emitMemoryHeld(op, lower, alloc);
	if (withVf)
	{
		alloc.clearNeeded(t_vf);
		alloc.clearNeeded(t_scratch);
	}
	return true;
}
} // namespace

bool microVuEmitIntAllocated(
	uint32_t lower, int backupKnown, RegOperand base, VuRegAllocator& alloc, int32_t immediateAt)
{
	const ImmediateAt immAt(immediateAt);
	// VU0's blocks have no other way in for their loads and stores.
	if (emittingUnit() == 0 && emitMemoryAllocated(0, lower, backupKnown, alloc))
		return true;
	const LowerDecode decoded = decodeLower(lower);
	if (decoded.family != kIntFamily)
		return false;
	const IntOp op = static_cast<IntOp>(decoded.op);
	const uint32_t it = (lower >> 16) & 15, is = (lower >> 11) & 15, id = (lower >> 6) & 15;
	const uint32_t d = op <= kIor ? id : it;
	if (!d)
		return false;
	backupHeldVi(d, backupKnown, base, alloc);
	const uint32_t imm15 = ((lower >> 10) & 0x7800u) | (lower & 0x7ffu);
	const int32_t imm5 = static_cast<int32_t>(lower << 21) >> 27;
	if (op <= kIor)
	{
		static constexpr AluOp kAlu[4] = {ALU_ADD, ALU_SUB, ALU_AND, ALU_OR};
		const RegOperand s = alloc.takeGpr(static_cast<int32_t>(is));
		const RegOperand t = alloc.takeGpr(static_cast<int32_t>(it));
		xMOV(ecx, s);
		xALU(kAlu[op], ecx, t);
		alloc.releaseGpr(s);
		alloc.releaseGpr(t);
		const RegOperand r = alloc.takeGpr(-1, static_cast<int32_t>(d));
		xMOV(r, ecx);
		alloc.releaseGpr(r);
		return true;
	}
	// The upper 16 bits of a held VI are left as they fall: stores take the low half.
	const RegOperand r = alloc.takeGpr(static_cast<int32_t>(is), static_cast<int32_t>(d));
	if (t_immAt >= 0)
	{
		runTimeImmediate(base, 0, 1, op == kIaddi ? kImm5 : kImm15);
		xALU(op == kIsubiu ? ALU_SUB : ALU_ADD, r, eax);
		alloc.releaseGpr(r);
		return true;
	}
	switch (op)
	{
		case kIaddi:
			if (imm5)
				xADD(r, imm5);
			break;
		case kIaddiu:
			if (imm15)
				xADD(r, static_cast<int32_t>(imm15));
			break;
		default:
			if (imm15)
				xSUB(r, static_cast<int32_t>(imm15));
			break;
	}
	alloc.releaseGpr(r);
	return true;
}

bool microVuEmitMoveAllocated(uint32_t lower, int backupKnown, RegOperand base, VuRegAllocator& alloc)
{
	const LowerDecode decoded = decodeLower(lower);
	if (decoded.family != kMoveFamily)
		return false;
	const uint32_t dest = (lower >> 21) & 15, ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
	// Element of a single written field, or -1 for several.
	const int single = dest == 8 ? 0 : dest == 4 ? 1 : dest == 2 ? 2 : dest == 1 ? 3 : -1;
	switch (decoded.op)
	{
		case kMove:
		case kMr32:
		{
			if (!ft || !dest)
				return true;
			const RegOperand src = alloc.takeXmm(static_cast<int32_t>(fs));
			const RegOperand t = alloc.takeXmm(-1, static_cast<int32_t>(ft), static_cast<int32_t>(dest));
			// A single field goes to element 0; MR32 takes each field from the next one up.
			const int from = single < 0 ? -1 : decoded.op == kMr32 ? (single + 1) & 3 : single;
			if (from > 0)
				xSIMD(op::PSHUFD, t, src, src, static_cast<uint8_t>(0x55 * from));
			else if (from < 0 && decoded.op == kMr32)
				xSIMD(op::PSHUFD, t, src, src, 0x39);
			else
				xMOVAPS(t, src);
			// The target first: with ft = fs it merges into the source's copy,
			// which released first would drop it as stale.
			alloc.clearNeeded(t);
			alloc.clearNeeded(src);
			return true;
		}
		case kMfir:
		{
			if (!ft || !dest)
				return true;
			const RegOperand v = alloc.takeGpr(static_cast<int32_t>(fs & 15));
			xMOVSX(ecx, gpr16(v.num()));
			alloc.releaseGpr(v);
			const RegOperand t = alloc.takeXmm(-1, static_cast<int32_t>(ft), static_cast<int32_t>(dest));
			xMOVD(t, ecx);
			if (single < 0)
				xSIMD(op::PSHUFD, t, t, t, 0);
			alloc.clearNeeded(t);
			return true;
		}
		case kMtir:
		{
			const uint32_t it = ft & 15, fsf = (lower >> 21) & 3;
			if (!it)
				return true;
			backupHeldVi(it, backupKnown, base, alloc);
			const RegOperand src = alloc.takeXmm(static_cast<int32_t>(fs));
			if (fsf)
				xSIMD(op::EXTRACTPS, src, src, ecx, static_cast<uint8_t>(fsf));
			else
				xMOVD(ecx, src);
			alloc.clearNeeded(src);
			const RegOperand r = alloc.takeGpr(-1, static_cast<int32_t>(it));
			xMOV(r, ecx); // the low half is what is stored
			alloc.releaseGpr(r);
			return true;
		}
		default: return false;
	}
}
