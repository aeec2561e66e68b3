#include "vu/MicroVU.h"

#include "common/Assertions.h"
#include "common/Log.h"
#include "common/emitter/x86Emitter.h"
#include "vu/InterpVU.h"
#include "vu/MicroVuLowerOps.h"
#include "vu/MicroVuQpLanes.h"
#include "vu/MicroVuRegAlloc.h"
#include "vu/MicroVuUpperOps.h"
#include "vu/VuPipeline.h"
#include "vu/VuRegisterFile.h"
#include "vu/VuStateMemo.h"

#include <algorithm>
#include <cstring>
#include <xmmintrin.h>

using namespace x86Emitter;

void nullHook(const void*, const void*, size_t, const char*) {}

namespace
{
	// Blocks end after a branch's or an E bit's delay slot, at the end of
	// micro memory, or at this length.
	constexpr uint32_t kMaxBlockPairs = 32;
	// A compile past the limit would not fit before the guard page beyond it.
	constexpr uint32_t kCacheMargin = 0x300000;

	MicroVuState g_states[2];
	// The processor record the emitter's base register points into.
	alignas(16) uint8_t g_vuHostCpuState[1440];

	template <int Unit>
	VuRegisterFile& regs()
	{
		return Unit == 0 ? *vu0Regs : *vu1Regs;
	}

	const uint8_t* microMemory(const MicroVuState& m)
	{
		const VuRegisterFile& r = m.unitIndex == 0 ? *vu0Regs : *vu1Regs;
		return r.microMemory;
	}

	// The interpreter's loop head: out of cycles, or the unit no longer busy
	// (a pending branch still moves TPC), or VU0's M bit.
	template <int Unit>
	uint8_t* mustStop(MicroVuState& m, VuRegisterFile& r)
	{
		if (r.cycle - m.runStartCycle >= m.cycleBudget)
			return m.exitFunc;
		const uint32_t vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
		if (!(vpuStat & (Unit == 0 ? 0x1u : 0x100u)))
		{
			if (Unit == 0 ? r.branchCountdown != 0 : r.branchCountdown == 1)
			{
				r.vi[kVuTpc].u[0] = r.branchTarget;
				r.branchCountdown = 0;
			}
			return m.exitFunc;
		}
		if (Unit == 0 && (r.runFlags & 2))
			return m.exitFunc;
		return nullptr;
	}

	bool rangesMatch(const MicroVuState& m, const MicroProgram& p)
	{
		const uint8_t* micro = microMemory(m);
		return micro && microProgramMatches(p, micro);
	}

	// The handlers the second-level tables would pick at run time, picked once.
	template <int Unit>
	void resolveDispatch(VuCompiledPair& pair)
	{
		const VuOperationTables& t = vuOperationTables(Unit);
		if ((pair.upper & 63) >= 60)
			pair.upperOp = (*t.upperExt[pair.upper & 3])[(pair.upper >> 6) & 31];
		if (pair.upper & 0x80000000u)
			return; // the lower word is the I immediate
		if ((pair.lower >> 25) == 0x40)
		{
			const uint32_t low = pair.lower & 63;
			pair.lowerOp = low >= 0x3c ? (*t.lowerExt[low & 3])[(pair.lower >> 6) & 31] : (*t.lowerSpecial)[low];
		}
	}

	template <int Unit>
	uint8_t* dispatch();

	// Generated code addresses the unit's register file through rbp (VU0's
	// file is the running thread's, so its address is only known at run
	// time) and the run record by its address, which the emitter reaches
	// RIP-relative or from its base in rbx. r12d..r15d are left to the status
	// flag instances.
	constexpr RegOperand kRegsReg = rbp;
	MemOperand reg(size_t offset, uint32_t size) { return mem(addr(kRegsReg, static_cast<int64_t>(offset)), size); }
	MemOperand runField(int unit, size_t offset, uint32_t size)
	{
		return mem(reinterpret_cast<const uint8_t*>(&g_states[unit].run) + offset, size);
	}
	size_t viAt(uint32_t r) { return offsetof(VuRegisterFile, vi) + 16 * r; }
	size_t vfAt(uint32_t r) { return offsetof(VuRegisterFile, vf) + 16 * r; }
	size_t fmacAt(uint32_t slot) { return offsetof(VuRegisterFile, fmacPipe) + sizeof(VuFmacPipeEntry) * slot; }
	size_t ialuAt(uint32_t slot) { return offsetof(VuRegisterFile, ialuPipe) + sizeof(VuIaluPipeEntry) * slot; }

	// Q and P in file order, kept across calls in xmm15's save slot.
	template <int Unit>
	VuQpLanes fileOrderLanes()
	{
		VuQpLanes lanes;
		lanes.file = kRegsReg;
		lanes.slot = mem(&g_states[Unit].xmmSaveArea[VuQpLanes::kQpReg][0], 16);
		return lanes;
	}

	template <int Unit>
	void failRun(MicroVuState& m)
	{
		m.pendingException = std::current_exception();
		m.run.fastLimit = 0;
	}

	// An interpreter handler that can throw, as generated code calls it.
	template <int Unit>
	void guardedHandler(VuExecHandler handler)
	{
		try
		{
			handler();
		}
		catch (...)
		{
			failRun<Unit>(g_states[Unit]);
		}
	}

	// The pacing of an XGKICK in flight at a retirement, `at` cycles past the block head.
	template <int Unit>
	void paceKick(int32_t at)
	{
		VuRegisterFile& r = regs<Unit>();
		const uint64_t now = r.cycle + static_cast<int64_t>(at);
		try
		{
			vuXgkickTransfer(static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(r.xgkick.lastCycle) - 1u),
				false);
		}
		catch (...)
		{
			failRun<Unit>(g_states[Unit]);
		}
	}

	// The end of the program, on the register file's record as the block left it.
	template <int Unit>
	void endProgram()
	{
		MicroVuState& m = g_states[Unit];
		VuRegisterFile& r = regs<Unit>();
		r.viBackupCycles = 0;
		vuPipeFlushAll(r);
		m.run.control->vi[kVuVpuStat].u[0] &= Unit == 0 ? ~0x1u : ~0x100u;
		vifRegisterImage[Unit][kVifImageStat] &= ~0x4u;
		if (Unit == 1)
		{
			try
			{
				if (r.xgkick.active)
					vuXgkickTransfer(0, true);
			}
			catch (...)
			{
				failRun<Unit>(m);
			}
			if (vuConfig.instantVu1)
				r.xgkick.lastCycle = vuHostCpuCycle;
		}
		if (Unit == 0)
			clearLastStateVu0();
		else
			clearLastStateVu1();
	}

	// The enables in FBRST of the D and T bits a pair carries.
	template <int Unit>
	uint32_t debugEnables(uint32_t upper)
	{
		return ((upper >> 28) & 1 ? (Unit == 0 ? 0x4u : 0x400u) : 0u) |
			((upper >> 27) & 1 ? (Unit == 0 ? 0x8u : 0x800u) : 0u);
	}

	// A D or T stop: per bit with its enable set, its stop bit in VPU-STAT
	// and the interrupt request that Run raises once the run is over.
	template <int Unit>
	void emitDebugStopBits(uint32_t upper)
	{
		static constexpr struct
		{
			uint32_t bit, enable, stop;
		} kStops[] = {{1u << 28, Unit == 0 ? 0x4u : 0x400u, Unit == 0 ? 0x2u : 0x200u},
			{1u << 27, Unit == 0 ? 0x8u : 0x800u, Unit == 0 ? 0x4u : 0x400u}};
		xMOV(rax, runField(Unit, offsetof(MicroVuRunRecord, control), 8));
		for (const auto& s : kStops)
		{
			if (!(upper & s.bit))
				continue;
			xTEST(mem(addr(rax, static_cast<int64_t>(viAt(kVuFbrst))), 4), static_cast<int32_t>(s.enable));
			const PendingJump off = xForwardJump(CC_E, false);
			xALU(ALU_OR, mem(addr(rax, static_cast<int64_t>(viAt(kVuVpuStat))), 4), static_cast<int32_t>(s.stop));
			xALU(ALU_OR, reg(offsetof(VuRegisterFile, runFlags), 4), 4);
			xSetJumpTarget(off);
		}
	}

	const char* branchName(uint32_t lower)
	{
		static constexpr const char* kNames[16] = {"B", "BAL", "N/A", "N/A", "JR", "JALR", "N/A", "N/A", "IBEQ",
			"IBNE", "N/A", "N/A", "IBLTZ", "IBGTZ", "IBLEZ", "IBGEZ"};
		const uint32_t op = lower >> 25;
		return op >= 0x20 && op < 0x30 ? kNames[op - 0x20] : "None";
	}

	void logNestedBranch(int unit, uint32_t lower, uint32_t pc)
	{
		const uint32_t op = lower >> 25;
		if (op == 0x21 || op == 0x25)
			Log::ErrorFmt("microVU{}: {} in branch, branch delay slot requires link [{:04x}] - If game broken report "
						  "to Mellox Team",
				unit, branchName(lower), pc);
		else
			Log::DevWarningFmt("microVU{}: {} in branch, branch delay slot! [{:04x}] - If game broken report to "
							   "Mellox Team",
				unit, branchName(lower), pc);
	}

	bool branchOpcode(uint32_t lower);

	// T, M and E bits on a branch pair, which the block ends take as they come.
	void logBranchBits(int unit, const PairInfo& pp, const uint8_t* view, uint32_t microBytes)
	{
		const uint32_t op = pp.lower >> 25;
		const bool jump = op == 0x24 || op == 0x25, unconditional = op == 0x20 || op == 0x21;
		if ((pp.upper & (1u << 27)) && !jump && !unconditional)
			Log::DevWarningFmt("T-Bit on branch, please report if broken");
		if (unit == 0 && (pp.upper & (1u << 29)))
		{
			if (jump)
				Log::DevWarningFmt("M-Bit on Jump! Please report if broken");
			else if (unconditional)
				Log::DevWarningFmt("M-Bit on normal branch, report if broken");
		}
		uint32_t slot[2];
		std::memcpy(slot, view + ((pp.pc + 8) & (microBytes - 1)), 8);
		if ((pp.upper & (1u << 30)) && !jump && branchOpcode(slot[0]) && !(slot[1] & 0x80000000u))
			Log::DevWarningFmt("End on evil {}branch! - Not implemented! - If game broken report to Mellox Team",
				unconditional ? "Unconditional " : "");
	}

	// The opcodes of the lower branch rows that branch.
	bool branchOpcode(uint32_t lower)
	{
		const uint32_t op = lower >> 25;
		return op == 0x20 || op == 0x21 || op == 0x24 || op == 0x25 || op == 0x28 || op == 0x29 ||
			(op >= 0x2c && op <= 0x2f);
	}

	void store32(size_t offset, uint32_t v);
	void copyWord(int unit, size_t to, bool toRun, size_t from, bool fromRun);

	// A branch in the delay slot of a taken one, alone in its block (the
	// count is 1 at its head): the first branch's target comes next and,
	// when this one is taken too, plays its delay slot before its own target.
	template <int Unit>
	void emitNestedBranch(const PairInfo& pp, uint32_t microBytes, uint8_t clamps)
	{
		const size_t countdown = offsetof(VuRegisterFile, branchCountdown);
		const size_t target = offsetof(VuRegisterFile, branchTarget);
		copyWord(Unit, viAt(kVuTpc), false, target, false);
		// From 0 the branch's own code leaves the count above 0 exactly when it is taken.
		store32(countdown, 0);
		const bool made = microVuEmitLowerInline(Unit, pp.lower, pp.pc + 8, microBytes, kRegsReg, clamps,
			pp.backupCounted ? pp.backupReg : -1, nullptr);
		BRONTAL_ASSERT(made, "a branch without generated code");
		const uint32_t op = pp.lower >> 25, it = (pp.lower >> 16) & 15;
		if ((op == 0x21 || op == 0x25) && it)
		{
			// The link is the pair after the first branch's target.
			xMOV(eax, reg(viAt(kVuTpc), 4));
			xALU(ALU_ADD, eax, 8);
			xShift(SHIFT_SHR, eax, 3);
			xALU(ALU_AND, eax, 0xffff);
			xMOV(ecx, reg(viAt(it), 4));
			xALU(ALU_AND, ecx, static_cast<int32_t>(0xffff0000u));
			xALU(ALU_OR, eax, ecx);
			xMOV(reg(viAt(it), 4), eax);
		}
		xALU(ALU_CMP, reg(countdown, 4), 0);
		const PendingJump notTaken = xForwardJump(CC_E, false);
		store32(countdown, 1);
		copyWord(Unit, offsetof(VuRegisterFile, delayedBranchTarget), false, target, false);
		xSetJumpTarget(notTaken);
	}

	// After a branch in a delay slot: the first branch's target now, the
	// second one's after the next pair.
	template <int Unit>
	void endNestedSlot()
	{
		VuRegisterFile& r = regs<Unit>();
		if (r.branchCountdown == 0 || --r.branchCountdown != 0)
			return;
		r.vi[kVuTpc].u[0] = r.branchTarget;
		if (!r.takeDelayedBranch)
			return;
		if (Unit == 0)
		{
			try
			{
				Log::DevWarningFmt("VU0 - Branch/Jump in Delay Slot");
			}
			catch (...)
			{
				// A lost line of the log ends no run.
			}
		}
		r.branchCountdown = 1;
		r.branchTarget = r.delayedBranchTarget;
		r.takeDelayedBranch = 0;
	}

	void store32(size_t offset, uint32_t v) { xMOV(reg(offset, 4), static_cast<int32_t>(v)); }

	// The pipeline record as the interpreter would have left it at this
	// point, and the cycle count.
	// The status flag instances: instance k holds the status as it became
	// visible when the FMAC entry of ring slot k retired, so the instance
	// of the slot retired last is the status register. A retirement starts
	// from that one and writes its own slot's; the ring positions are part
	// of every block's entry state, so a block knows which one it finds.
	RegOperand statusInstance(uint32_t k) { return kVuStatusInstance[k & 3]; }

	// Host code outside the blocks finds the status in the register file.
	void storeStatus(uint32_t inst) { xMOV(reg(viAt(kVuStatus), 4), statusInstance(inst)); }
	// After code that may have changed it: the status into every instance.
	void loadStatusInstances()
	{
		xMOV(r12d, reg(viAt(kVuStatus), 4));
		for (uint32_t k = 1; k < 4; k++)
			xMOV(statusInstance(k), r12d);
	}

	void emitWriteBack(const PipelineShadow& s)
	{
		storeStatus(statusInstanceInForce(s.p));
		if (s.cur)
			xALU(ALU_ADD, reg(offsetof(VuRegisterFile, cycle), 8), s.cur);
		xMOV(rax, reg(offsetof(VuRegisterFile, cycle), 8));
		auto storeStart = [&](size_t offset, int32_t start) {
			xLEA(rcx, mem(addr(rax, static_cast<int64_t>(start) - s.cur)));
			xMOV(reg(offset, 8), rcx);
		};
		for (uint32_t k = 0; k < 4; k++)
		{
			if (!s.fmacTouched[k])
				continue;
			const PipelineState::Fmac& e = s.fmacMem[k];
			const size_t at = fmacAt(k);
			store32(at + offsetof(VuFmacPipeEntry, upperReg), e.upperReg);
			store32(at + offsetof(VuFmacPipeEntry, lowerReg), e.lowerReg);
			store32(at + offsetof(VuFmacPipeEntry, flagWrite), e.flagWrite);
			store32(at + offsetof(VuFmacPipeEntry, upperMask), e.upperMask);
			store32(at + offsetof(VuFmacPipeEntry, lowerMask), e.lowerMask);
			storeStart(at + offsetof(VuFmacPipeEntry, start), e.start);
			store32(at + offsetof(VuFmacPipeEntry, latency), 4);
		}
		store32(offsetof(VuRegisterFile, fmacReadPos), s.p.fmacRead);
		store32(offsetof(VuRegisterFile, fmacWritePos), s.p.fmacWrite);
		store32(offsetof(VuRegisterFile, fmacCount), s.p.fmacCount);
		store32(offsetof(VuRegisterFile, fdivPipe) + offsetof(VuFdivPipe, enable), s.p.fdivEnable);
		if (s.fdivTouched)
		{
			storeStart(offsetof(VuRegisterFile, fdivPipe) + offsetof(VuFdivPipe, start), s.fdivMemStart);
			store32(offsetof(VuRegisterFile, fdivPipe) + offsetof(VuFdivPipe, latency), s.fdivMemLatency);
		}
		store32(offsetof(VuRegisterFile, efuPipe) + offsetof(VuEfuPipe, enable), s.p.efuEnable);
		if (s.efuTouched)
			storeStart(offsetof(VuRegisterFile, efuPipe) + offsetof(VuEfuPipe, start), s.efuMemStart);
		if (s.efuLatencyTouched)
			store32(offsetof(VuRegisterFile, efuPipe) + offsetof(VuEfuPipe, latency), s.efuMemLatency);
		for (uint32_t k = 0; k < 4; k++)
		{
			if (!s.ialuTouched[k])
				continue;
			const PipelineState::Ialu& e = s.ialuMem[k];
			store32(ialuAt(k) + offsetof(VuIaluPipeEntry, written), e.written);
			storeStart(ialuAt(k) + offsetof(VuIaluPipeEntry, start), e.start);
			store32(ialuAt(k) + offsetof(VuIaluPipeEntry, latency), e.latency);
		}
		store32(offsetof(VuRegisterFile, ialuReadPos), s.p.ialuRead);
		store32(offsetof(VuRegisterFile, ialuWritePos), s.p.ialuWrite);
		store32(offsetof(VuRegisterFile, ialuCount), s.p.ialuCount);
		store32(offsetof(VuRegisterFile, endCountdown), s.endCountdown);
	}

	// `inst` is the status instance in force, and after a retirement of the FMAC ring the one it wrote.
	void emitRetire(const RetireStep& step, uint32_t& inst, VuQpLanes& lanes)
	{
		switch (step.kind)
		{
			case kRetireFmac:
			{
				const size_t at = fmacAt(step.slot);
				if (step.flagWrite & kVuUseClip)
				{
					xMOV(eax, reg(at + offsetof(VuFmacPipeEntry, clip), 4));
					xMOV(reg(viAt(kVuClip), 4), eax);
				}
				const RegOperand from = statusInstance(inst), to = statusInstance(step.slot);
				xMOV(eax, reg(at + offsetof(VuFmacPipeEntry, status), 4));
				xMOV(to, from);
				if (step.flagWrite & kVuUseStatus)
				{
					xALU(ALU_AND, eax, 0xfcf);
					xALU(ALU_AND, to, 0x030);
					xALU(ALU_OR, to, eax);
				}
				else
				{
					// The sticky bits gather the new ones of an operation that writes flags.
					if (step.flagWrite & kVuUseMac)
					{
						xMOV(edx, eax);
						xALU(ALU_AND, edx, 0xf);
						xShift(SHIFT_SHL, edx, 6);
						xALU(ALU_OR, to, edx);
					}
					xALU(ALU_AND, to, 0xff0);
					xALU(ALU_AND, eax, 0xf);
					xALU(ALU_OR, to, eax);
				}
				inst = step.slot;
				xMOV(eax, reg(at + offsetof(VuFmacPipeEntry, mac), 4));
				xMOV(reg(viAt(kVuMac), 4), eax);
				break;
			}
			case kRetireFdiv:
			{
				// The instance written when the divide issued is the one read from
				// now on; the D and I bits join the status in force.
				lanes.retireQ();
				const size_t at = offsetof(VuRegisterFile, fdivPipe);
				const RegOperand status = statusInstance(inst);
				xMOV(eax, reg(at + offsetof(VuFdivPipe, status), 4));
				xALU(ALU_AND, eax, 0x030);
				xALU(ALU_AND, status, 0xfcf);
				xALU(ALU_OR, status, eax);
				xShift(SHIFT_SHL, eax, 6);
				xALU(ALU_OR, status, eax);
				break;
			}
			case kRetireEfu: lanes.retireP(); break;
		}
	}

	// The VI backup's cycles, known when compiled; its byte shares a word with padding.
	void emitBackupCountdown(uint8_t from, uint8_t to)
	{
		if (from == to)
			return;
		const size_t at = offsetof(VuRegisterFile, viBackupCycles);
		xMOV(edx, reg(at, 4));
		xALU(ALU_AND, edx, static_cast<int32_t>(0xffffff00u));
		if (to)
			xALU(ALU_OR, edx, to);
		xMOV(reg(at, 4), edx);
	}

	void copyWord(int unit, size_t to, bool toRun, size_t from, bool fromRun)
	{
		xMOV(eax, fromRun ? runField(unit, from, 4) : reg(from, 4));
		xMOV(toRun ? runField(unit, to, 4) : reg(to, 4), eax);
	}
	// Word by word: the handlers write vectors by their words, and a wide
	// load of narrow stores waits for them to retire.
	void copyVector(int unit, size_t to, bool toRun, size_t from, bool fromRun)
	{
		for (size_t w = 0; w < 16; w += 4)
			copyWord(unit, to + w, toRun, from + w, fromRun);
	}

	template <int Unit>
	void emitHandlerCall(VuExecHandler op)
	{
		if (!vuHandlerMayThrow(op))
		{
			xCALL(reinterpret_cast<const void*>(op));
			return;
		}
		xMOV64(rdi, reinterpret_cast<int64_t>(op));
		xCALL(reinterpret_cast<const void*>(&guardedHandler<Unit>));
	}

	bool usesQp(const VuRegisterUse& u)
	{
		return ((u.viRead | u.viWrite) & (kVuUseQ | kVuUseP)) || u.pipe == kVuPipeFdiv || u.pipe == kVuPipeEfu;
	}

	// A call from a block: xmm15 kept across it or, for C++ that reads or
	// writes Q or P, the register file's words made current before and the
	// lanes read back after.
	template <class Emit>
	void aroundCall(VuQpLanes& lanes, bool qp, Emit&& call)
	{
		if (qp)
			lanes.emitSpill();
		else
			lanes.emitKeep();
		call();
		if (qp)
			lanes.emitReload();
		else
			lanes.emitRestore();
	}

	template <int Unit>
	void emitCall(VuExecHandler op, uint32_t code, VuQpLanes& lanes, bool qp)
	{
		store32(offsetof(VuRegisterFile, code), code);
		aroundCall(lanes, qp, [&] { emitHandlerCall<Unit>(op); });
	}

	// FSEQ, FSAND and FSOR read the status register.
	bool lowerReadsStatus(uint32_t lower)
	{
		const uint32_t major = lower >> 25;
		return major == 0x14 || major == 0x16 || major == 0x17;
	}

	// MOVE and MR32 into VF0 (the usual lower NOP), WAITQ and WAITP: nothing to emit.
	bool lowerDoesNothing(uint32_t lower)
	{
		if ((lower >> 25) != 0x40)
			return false;
		const uint32_t low11 = lower & 0x7ff;
		return ((low11 == 0x33c || low11 == 0x33d) && ((lower >> 16) & 31) == 0) || low11 == 0x3bf || low11 == 0x7bf;
	}

	// Lower operations whose code neither touches VF registers nor any
	// XMM register: the flag operations and branches made in line, and the
	// generated integer arithmetic (`generated`: its code is ours, not the handler).
	bool lowerLeavesVectors(uint32_t lower, bool generated)
	{
		const uint32_t major = lower >> 25;
		if ((major >= 0x10 && major <= 0x1c && major != 0x19) || major == 0x20 || major == 0x21 || major == 0x24 ||
			major == 0x25 || major == 0x28 || major == 0x29 || (major >= 0x2c && major <= 0x2f))
			return true;
		const uint32_t low = lower & 63;
		const bool integer = major == 0x08 || major == 0x09 ||
			(major == 0x40 && (low == 0x30 || low == 0x31 || low == 0x32 || low == 0x34 || low == 0x35));
		return integer && generated;
	}

	// XGKICK on VU1: the transfer starts at VI is, paced from the pair's
	// cycle. One still in flight is finished by the handler first.
	void emitKick(uint32_t lower, VuExecHandler handler, int32_t retireCycle, VuQpLanes& lanes)
	{
		const size_t kick = offsetof(VuRegisterFile, xgkick);
		auto field = [&](size_t at) { return reg(kick + at, 4); };
		xALU(ALU_CMP, field(offsetof(VuXgkickState, active)), 0);
		const PendingJump inFlight = xForwardJump(CC_NE, true);
		xALU(ALU_CMP, reg(offsetof(VuRegisterFile, dataMemory), 8), 0);
		const PendingJump noMemory = xForwardJump(CC_E, true);
		xMOVZX(ecx, reg(viAt((lower >> 11) & 15), 2));
		xALU(ALU_AND, ecx, 0x3ff);
		xShift(SHIFT_SHL, ecx, 4);
		xMOV(field(offsetof(VuXgkickState, address)), ecx);
		xMOV(edx, static_cast<int64_t>(0x4000));
		xALU(ALU_SUB, edx, ecx);
		xMOV(field(offsetof(VuXgkickState, room)), edx);
		xMOV(field(offsetof(VuXgkickState, active)), 1);
		xMOV(field(offsetof(VuXgkickState, endOfPacket)), 0);
		xMOV(field(offsetof(VuXgkickState, remaining)), 0);
		xMOV(field(offsetof(VuXgkickState, credit)), 1);
		xMOV(rax, reg(offsetof(VuRegisterFile, cycle), 8));
		if (retireCycle)
			xADD(rax, retireCycle);
		xMOV(reg(kick + offsetof(VuXgkickState, lastCycle), 8), rax);
		xMOV(rax, runField(1, offsetof(MicroVuRunRecord, control), 8));
		xALU(ALU_OR, mem(addr(rax, static_cast<int64_t>(viAt(kVuVpuStat))), 4), 0x1000);
		const PendingJump done = xForwardJump(kAlways, true);
		xSetJumpTarget(inFlight);
		xALU(ALU_ADD, reg(offsetof(VuRegisterFile, cycle), 8), retireCycle);
		store32(offsetof(VuRegisterFile, code), lower);
		aroundCall(lanes, false, [&] { emitHandlerCall<1>(handler); });
		xALU(ALU_SUB, reg(offsetof(VuRegisterFile, cycle), 8), retireCycle);
		xSetJumpTarget(done);
		xSetJumpTarget(noMemory);
	}

	// The upper handlers read Q but write neither Q nor P.
	void emitUpper(VuExecHandler op, uint32_t code, VuQpLanes& lanes, bool readsQ)
	{
		BRONTAL_ASSERT(!vuHandlerMayThrow(op), "an upper handler that can throw");
		store32(offsetof(VuRegisterFile, code), code);
		lanes.emitKeep();
		if (readsQ)
			lanes.emitExtractTo(viAt(kVuQ), lanes.qRead());
		xCALL(reinterpret_cast<const void*>(op));
		lanes.emitRestore();
	}

	// Jumps to a stub that finds the target; the stub patches the jump.
	template <int Unit>
	uint8_t* resolveLink(MicroBlockExit* exit);

	template <int Unit>
	void emitLink(MicroBlock& b, MicroProgram& program, uint32_t target, const PipelineState& state,
		std::vector<MicroBlockExit*>& pending)
	{
		MicroBlockExit& e = b.exits.emplace_back();
		e.program = &program;
		e.targetPc = target;
		e.state = state;
		write8(0xE9);
		e.patchAt = getCursor();
		write32(0);
		pending.push_back(&e);
	}

	template <int Unit>
	uint8_t* jumpThroughTpc(MicroBlockExit* exit);

	// Leaves the run at a pair head, which the next run starts with `state`.
	// At a head the register file holds everything but the status instances,
	// which the next entry loads from it.
	void emitStopAtHead(const MicroVuState& m, const PipelineState* state)
	{
		xMOV64(rax, reinterpret_cast<int64_t>(state));
		xCALL(m.copyPLStateFunc);
		xJump(kAlways, m.exitFunc);
	}

	// Continues at the pair TPC holds, entered with `state`; Q and P are in file order.
	template <int Unit>
	void emitJumpThroughTpc(MicroBlock& b, MicroProgram& program, const PipelineState& state)
	{
		VuQpLanes lanes = fileOrderLanes<Unit>();
		MicroBlockExit& e = b.exits.emplace_back();
		e.program = &program;
		e.state = state;
		e.from = &b;
		xMOV64(rdi, reinterpret_cast<int64_t>(&e));
		aroundCall(lanes, true, [] { xCALL(reinterpret_cast<const void*>(&jumpThroughTpc<Unit>)); });
		loadStatusInstances();
		xJMP(rax);
	}

	template <int Unit>
	MicroBlock* findOrCompile(
		MicroVuState& m, MicroProgram& program, uint32_t pc, const PipelineState& key, bool mayCompile = true);

	bool pipelineEmpty(const PipelineState& s)
	{
		return s.fmacCount == 0 && s.ialuCount == 0 && !s.fdivEnable && !s.efuEnable && !s.kickMayRun &&
			   s.backupCycles == 0 && !s.delaySlotEntry;
	}

	// Whether the lower word of the pair at `pc` holds an immediate that the
	// code reads from micro memory when it runs (the I-bit option).
	bool immediateAtRunTime(const MicroVuState& m, const MicroProgram& program, uint32_t pc)
	{
		return vuConfig.iBitHack && microMemory(m) && !(program.image[pc / 4 + 1] & 0x80000000u) &&
			microVuImmediateAtRunTime(program.image[pc / 4]);
	}

	// Takes the pair at `pc` into the program: its words into the image and
	// its place into the ranges the program is recognised by. With the I-bit
	// option an I immediate is read from micro memory when it runs, so the
	// lower word of an I-bit pair stays out of the ranges, and so do the
	// first two bytes of a lower word whose immediate is read the same way;
	// the register and function bits among those two bytes are checked apart.
	void coverPair(MicroVuState& m, MicroProgram& program, uint32_t pc)
	{
		const uint32_t i = pc / 8;
		if (program.covered[i])
			return;
		program.covered[i] = true;
		m.pairsCovered++;
		const uint8_t* micro = microMemory(m);
		if (micro)
			std::memcpy(reinterpret_cast<uint8_t*>(program.image) + pc, micro + pc, 8);
		const bool iBit = (program.image[pc / 4 + 1] & 0x80000000u) != 0;
		const int32_t skip = iBit && vuConfig.iBitHack ? 4 : immediateAtRunTime(m, program, pc) ? 2 : 0;
		if (skip == 2)
		{
			const uint32_t word = program.image[pc / 4];
			const auto mask = static_cast<uint16_t>(~microVuRunTimeImmediateMask(word) & 0xffffu);
			program.halfChecks.push_back({static_cast<int32_t>(pc), mask, static_cast<uint16_t>(word & mask)});
		}
		const int32_t at = static_cast<int32_t>(pc) + skip;
		if (!program.ranges.empty() && program.ranges.back().second == at)
			program.ranges.back().second = static_cast<int32_t>(pc) + 8;
		else
			program.ranges.emplace_back(at, static_cast<int32_t>(pc) + 8);
	}

	// The lower word of a pair as the program runs it.
	uint32_t programLower(const MicroVuState& m, const MicroProgram& program, uint32_t pc)
	{
		const uint8_t* micro = microMemory(m);
		if (micro && vuConfig.iBitHack && (program.image[pc / 4 + 1] & 0x80000000u))
		{
			uint32_t lower;
			std::memcpy(&lower, micro + pc, 4);
			return lower;
		}
		if (micro && immediateAtRunTime(m, program, pc))
		{
			// The immediate as it is now; the registers and the operation as compiled.
			uint32_t now;
			std::memcpy(&now, micro + pc, 4);
			const uint32_t word = program.image[pc / 4], mask = microVuRunTimeImmediateMask(word);
			return (word & ~mask) | (now & mask);
		}
		return program.image[pc / 4];
	}

	// Micro memory as the program sees it: its image where it holds the pair.
	void programView(const MicroVuState& m, const MicroProgram& program, std::vector<uint8_t>& out)
	{
		out.assign(m.microMemBytes, 0);
		if (const uint8_t* micro = microMemory(m))
			std::memcpy(out.data(), micro, m.microMemBytes);
		const uint8_t* image = reinterpret_cast<const uint8_t*>(program.image);
		for (uint32_t i = 0; i < m.microMemBytes / 8; i++)
			if (program.covered[i])
				std::memcpy(out.data() + i * 8, image + i * 8, 8);
	}

	bool looseKey(const PipelineState& s) { return pipelineEmpty(s); }

	MicroBlock* addBlock(MicroBlockList& list, MicroBlock* b)
	{
		MicroBlock*& head = looseKey(b->entryState) ? list.looseHead : list.exactHead;
		MicroBlock*& tail = looseKey(b->entryState) ? list.looseTail : list.exactTail;
		(looseKey(b->entryState) ? list.looseCount : list.exactCount)++;
		b->next = nullptr;
		if (tail)
			tail->next = b;
		else
			head = b;
		tail = b;
		list.quickKeys.push_back({b, microBlockQuickKey(b->entryState)});
		return b;
	}

	// Takes the planned pairs into the program, and says what they hold that
	// the recompiler reports but does not act on.
	template <int Unit>
	void coverPlannedPairs(MicroVuState& m, MicroProgram& program, const BlockPlan& plan, const std::vector<uint8_t>& view)
	{
		for (const PairInfo& pp : plan.pairs)
		{
			coverPair(m, program, pp.pc);
			if (Unit == 0 && (pp.upper & (1u << 29)))
				Log::DevColourFmt(Color_Green, "microVU%d: M-bit set! PC = %x", Unit, pp.pc);
			if (pp.upper & (1u << 28))
				Log::DevColourFmt(Color_Green, "microVU%d: D-bit set! PC = %x", Unit, pp.pc);
			if (pp.upper & (1u << 27))
				Log::DevColourFmt(Color_Green, "microVU%d: T-bit set! PC = %x", Unit, pp.pc);
			if (pp.nested)
				logNestedBranch(Unit, pp.lower, pp.pc);
			else if (pp.branch)
				logBranchBits(Unit, pp, view.data(), m.microMemBytes);
		}
		if (const PairInfo& end = plan.pairs.back(); end.branch && !end.nested && plan.end == kEndDispatch)
		{
			const uint32_t next = plan.nextPc & (m.microMemBytes - 1);
			uint32_t lower;
			std::memcpy(&lower, view.data() + next, 4);
			if (branchOpcode(lower) && !(program.image[next / 4 + 1] & 0x80000000u))
				Log::DevWarningFmt("microVU{}: {} in {} delay slot! [{:04x}]  - If game broken report to Mellox Team",
					Unit, branchName(lower), branchName(end.lower), next);
		}
	}

	// Each pair's address where its code reads the immediate from micro memory, else -1.
	std::vector<int32_t> runTimeImmediates(const MicroVuState& m, const MicroProgram& program, const BlockPlan& plan)
	{
		std::vector<int32_t> immediateAt(plan.pairs.size(), -1);
		for (size_t i = 0; i < plan.pairs.size(); i++)
			if (immediateAtRunTime(m, program, plan.pairs[i].pc))
				immediateAt[i] = static_cast<int32_t>(plan.pairs[i].pc);
		return immediateAt;
	}

	// Bit 0 the operand clamp, bit 1 the unit's result clamp.
	template <int Unit>
	int unitClampsOf(const PipelineState& entry)
	{
		return Unit == 1 ? entry.clamps : (entry.clamps & 1) * 3;
	}

	// Whether the lower operation's backed-up VI is the one the analysis counts down.
	int backupKnown(const PairInfo& pp)
	{
		const int backedUp = vuBackedUpVi(pp.lower);
		return backedUp >= 0 && pp.backupCounted && pp.backupReg == backedUp ? 1 : 0;
	}

	// What each upper operation is made in line from: its handler and clean operands.
	struct UpperInline
	{
		std::vector<uint8_t> native;
		std::vector<VuExecHandler> handler;
		std::vector<uint32_t> clean;
	};

	// Decodes the pairs into the block, with native code for the lower
	// operations that have it, and picks the upper operations made in line.
	template <int Unit>
	UpperInline decodePairs(MicroVuState& m, MicroBlock& b, const BlockPlan& plan, const std::vector<int32_t>& immediateAt)
	{
		const size_t count = plan.pairs.size();
		b.pairs.resize(count);
		b.upperCode.assign(count, nullptr);
		UpperInline upper{std::vector<uint8_t>(count), std::vector<VuExecHandler>(count), std::vector<uint32_t>(count)};
		// Lanes of VF0..VF31 and ACC that hold results of the generated
		// arithmetic under VU1's clamp, which need no conditioning as operands.
		std::array<uint8_t, 33> clean{};
		const int unitClamps = unitClampsOf<Unit>(b.entryState);
		for (size_t i = 0; i < count; i++)
		{
			VuCompiledPair& pair = b.pairs[i];
			const PairInfo& pp = plan.pairs[i];
			vuDecodePair(Unit, pp.lower, pp.upper, pair);
			resolveDispatch<Unit>(pair);
			clean[0] = 15;
			const uint32_t cleanOperands = microVuUpperCleanOperands(pair.upper, clean.data());
			// Operations with generated code are made in line in the block.
			const bool generated = microVuUpperHasGeneratedCode(pair.upper, pair.upperOp);
			if (generated)
			{
				upper.handler[i] = pair.upperOp;
				upper.clean[i] = cleanOperands;
				upper.native[i] = 1;
			}
			uint32_t target = 0, lanes = 0;
			if (generated && microVuUpperArithmeticTarget(pair.upper, target, lanes))
			{
				if (unitClamps & 2)
					clean[target] |= static_cast<uint8_t>(lanes);
				else
					clean[target] &= static_cast<uint8_t>(~lanes);
			}
			else
			{
				if (pp.upperUse.vfWrite < clean.size())
					clean[pp.upperUse.vfWrite] = 0;
				clean[32] = 0;
			}
			if (!pp.iBit && !pp.discard && pp.lowerUse.vfWrite < clean.size())
				clean[pp.lowerUse.vfWrite] = 0;
			if (!(pair.upper & 0x80000000u) && !pp.nested)
			{
				const int known = backupKnown(pp);
				const int operandClamp = b.entryState.clamps & 1;
				// Code that reads its immediate from micro memory is made for its own address.
				const int32_t immAt = immediateAt[i];
				const uint64_t lowerKey = pair.lower | static_cast<uint64_t>(known) << 32 |
					static_cast<uint64_t>(operandClamp) << 33 | static_cast<uint64_t>(immAt + 1) << 34;
				auto low = m.lowerNatives.find(lowerKey);
				if (low == m.lowerNatives.end())
					low = m.lowerNatives
							  .emplace(lowerKey,
								  microVuEmitLower(Unit, pair.lower, pair.lowerOp, known, operandClamp, immAt))
							  .first;
				if (low->second)
					pair.lowerOp = low->second;
			}
		}
		return upper;
	}

	// The interpreter's loop head: budget left for every pair, the unit
	// busy, and no XGKICK in flight when the first pair starts one. Returns
	// the jump taken when the budget is short.
	template <int Unit>
	PendingJump emitBlockHead(const MicroVuState& m, const MicroBlock& b)
	{
		xMOV(rax, reg(offsetof(VuRegisterFile, cycle), 8));
		if (b.lastHead)
			xADD(rax, static_cast<int32_t>(b.lastHead));
		xALU(ALU_CMP, rax, runField(Unit, offsetof(MicroVuRunRecord, fastLimit), 8));
		const PendingJump late = xForwardJump(CC_AE, true);
		xMOV(rax, runField(Unit, offsetof(MicroVuRunRecord, control), 8));
		xTEST(mem(addr(rax, static_cast<int64_t>(viAt(kVuVpuStat))), 4), Unit == 0 ? 0x1 : 0x100);
		xJump(CC_E, m.dispatchFunc);
		// Blocks for an idle XGKICK leave its pacing out.
		if (b.firstKick || (Unit == 1 && !b.entryState.kickMayRun))
		{
			xALU(ALU_CMP, reg(offsetof(VuRegisterFile, xgkick) + offsetof(VuXgkickState, active), 4), 0);
			xJump(CC_NE, m.dispatchFunc);
		}
		return late;
	}

	// Where the block leaves out of line, and the Q/P lanes there.
	struct Tail
	{
		PendingJump jump;
		size_t index;
		VuQpLanes lanes;
	};

	// The ends the pairs leave to be emitted after the block's own.
	struct BlockTails
	{
		std::vector<Tail> sideExits, debugStops;
		std::vector<MicroBlockExit*> pendingLinks;
	};

	// Emits the pairs of one block. VF and ACC results of the multiply and
	// add family stay in host registers from one pair to the next;
	// everything else finds memory up to date.
	template <int Unit>
	class PairEmitter
	{
	public:
		PairEmitter(const MicroVuState& m, MicroBlock& b, const BlockPlan& plan, const UpperInline& upper,
			const std::vector<int32_t>& immediateAt, VuQpLanes& lanes, VuRegAllocator& alloc, BlockTails& tails)
			: m(m), b(b), plan(plan), upper(upper), immediateAt(immediateAt), lanes(lanes), alloc(alloc), tails(tails),
			  unitClamps(unitClampsOf<Unit>(b.entryState)), statusInst(statusInstanceInForce(b.entryState))
		{
		}

		void emitPair(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			emitPairHead(i);
			if (pp.iBit)
				emitImmediatePair(i);
			else if (emitLowerFirst(i))
				emitUpperOp(i);
			else
				emitUpperThenLower(i);
			emitPipelineWrites(pp);
			emitPairEnd(i);
		}

	private:
		static constexpr size_t kickActive = offsetof(VuRegisterFile, xgkick) + offsetof(VuXgkickState, active);
		static constexpr size_t scratch0 = offsetof(MicroVuRunRecord, scratch), scratch1 = scratch0 + 16;
		static constexpr size_t clip0 = offsetof(MicroVuRunRecord, scratchClip), clip1 = clip0 + 4;
		static constexpr size_t countdown = offsetof(VuRegisterFile, branchCountdown);

		void flush() { alloc.storeAllRegs(true); }
		static VuExecHandler none() { return (*vuOperationTables(Unit).lower)[2]; }

		// The XGKICK wait, the M bit, the retiring pipelines and the kick's pacing.
		void emitPairHead(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			// An XGKICK while one is in flight waits for it: the interpreter's step takes it.
			if (pp.kick && i > 0)
			{
				flush();
				xALU(ALU_CMP, reg(kickActive, 4), 0);
				tails.sideExits.push_back({xForwardJump(CC_NE, true), i, lanes});
			}
			if (pp.mBit)
				xALU(ALU_OR, reg(offsetof(VuRegisterFile, runFlags), 4), 2);
			for (uint32_t k = 0; k < pp.retireCount; k++)
				emitRetire(pp.retires[k], statusInst, lanes);
			BRONTAL_ASSERT(statusInst == pp.statusLastInst, "status instance out of step with the analysis");
			if (pp.paceKick)
			{
				flush();
				xALU(ALU_CMP, reg(kickActive, 4), 0);
				const PendingJump idle = xForwardJump(CC_E, false);
				xMOV(edi, static_cast<int64_t>(pp.retireCycle));
				aroundCall(lanes, false, [] { xCALL(reinterpret_cast<const void*>(&paceKick<Unit>)); });
				xSetJumpTarget(idle);
			}
			emitBackupCountdown(pp.backupAtHead, pp.backupCounted);
		}

		// The status flag readers made in line read the instance in force.
		bool emitLowerInline(const PairInfo& pp, bool onHeld)
		{
			microVuSetStatusInstance(statusInstance(pp.statusLastInst));
			const bool made = microVuEmitLowerInline(Unit, pp.lower, pp.pc + 8, m.microMemBytes, kRegsReg,
				b.entryState.clamps, pp.backupCounted ? pp.backupReg : -1, onHeld ? &alloc : nullptr);
			microVuSetStatusInstance(kNoReg);
			return made;
		}

		void emitUpperOp(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			const VuCompiledPair& pair = b.pairs[i];
			uint8_t* const at = getCursor();
			if (upper.native[i] && microVuEmitUpperInline(pair.upper, upper.handler[i], unitClamps, upper.clean[i], &alloc))
			{
				b.upperCode[i] = at;
				return;
			}
			// An upper operation that does nothing leaves the held registers held.
			if (pair.upperOp != none())
			{
				flush();
				emitUpper(pair.upperOp, pp.upper, lanes, (pp.upperUse.viRead & kVuUseQ) != 0);
			}
		}

		// The lower word is the I immediate.
		void emitImmediatePair(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			emitUpperOp(i);
			if (vuConfig.iBitHack && microMemory(m))
			{
				xMOV(rax, reg(offsetof(VuRegisterFile, microMemory), 8));
				xMOV(eax, mem(addr(rax, static_cast<int64_t>(pp.pc)), 4));
				xMOV(reg(viAt(kVuI), 4), eax);
			}
			else
				store32(viAt(kVuI), pp.lower);
		}

		// A lower operation that reads the upper one's destination and writes
		// nothing the upper one reads runs first, on the held registers.
		bool emitLowerFirst(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			const VuRegisterUse& up = pp.upperUse;
			const VuRegisterUse& lo = pp.lowerUse;
			if (!pp.sharedVf || pp.sharedClip || pp.branch || pp.kick || lowerDoesNothing(pp.lower) ||
				!(lo.vfWrite == 0 || (lo.vfWrite != up.vfRead0 && lo.vfWrite != up.vfRead1)))
				return false;
			const int known = backupKnown(pp);
			// VU0's stores are among its integer operations.
			return microVuEmitMoveAllocated(pp.lower, known, kRegsReg, alloc) ||
				(Unit == 1 ? microVuEmitLowerAllocated(pp.lower, known, alloc, immediateAt[i])
						   : microVuEmitIntAllocated(pp.lower, known, kRegsReg, alloc, immediateAt[i]));
		}

		// The upper operation, then the lower one on the registers as they
		// were before it: a register both use is kept aside for the lower.
		void emitUpperThenLower(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			if (pp.sharedVf || pp.sharedClip)
				flush();
			if (pp.sharedVf)
				copyVector(Unit, scratch0, true, vfAt(pp.sharedVf), false);
			if (pp.sharedClip)
				copyWord(Unit, clip0, true, viAt(kVuClip), false);
			emitUpperOp(i);
			if (pp.discard || lowerDoesNothing(pp.lower))
				return;
			const bool done = emitLowerAllocated(i);
			const bool onHeld = !done && makeMemoryCurrent(i);
			swapShared(pp, true);
			if (!done)
				emitLowerOp(i, onHeld);
			swapShared(pp, false);
		}

		// VU1's quadword loads and stores work on the held registers.
		bool emitLowerAllocated(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			const int known = backupKnown(pp);
			bool done = !pp.sharedVf && !pp.sharedClip &&
				(microVuEmitIntAllocated(pp.lower, known, kRegsReg, alloc, immediateAt[i]) ||
					microVuEmitMoveAllocated(pp.lower, known, kRegsReg, alloc));
			if (!done && Unit == 1 && !pp.sharedVf)
				done = microVuEmitLowerAllocated(pp.lower, known, alloc, immediateAt[i]);
			return done;
		}

		// Everything else but the branches finds the VI registers in memory,
		// and the vectors unless it works on the held ones. Returns whether
		// the lower operation may be made on the held registers.
		bool makeMemoryCurrent(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			const bool branchOnHeld = !pp.nested && microVuLowerReadsHeldVi(pp.lower) && !(Unit == 1 && pp.kick);
			if (!branchOnHeld)
				alloc.storeViRegs(true);
			const bool vfOnHeld = !pp.sharedVf && microVuLowerUsesHeldVf(pp.lower);
			const auto inCache = [&](VuExecHandler h) {
				const auto at = reinterpret_cast<const uint8_t*>(h);
				return at >= m.codeCacheStart && at < getCursor();
			};
			if (!vfOnHeld && (pp.sharedVf || !lowerLeavesVectors(pp.lower, inCache(b.pairs[i].lowerOp))))
				flush();
			return branchOnHeld || vfOnHeld;
		}

		// Around the lower operation the shared register holds its value from
		// before the upper one, and gets the upper one's result back after.
		void swapShared(const PairInfo& pp, bool before)
		{
			const size_t shared = vfAt(pp.sharedVf);
			if (before)
			{
				if (pp.sharedVf)
				{
					copyVector(Unit, scratch1, true, shared, false);
					copyVector(Unit, shared, false, scratch0, true);
				}
				if (pp.sharedClip)
				{
					copyWord(Unit, clip1, true, viAt(kVuClip), false);
					copyWord(Unit, viAt(kVuClip), false, clip0, true);
				}
				return;
			}
			if (pp.sharedVf)
				copyVector(Unit, shared, false, scratch1, true);
			if (pp.sharedClip)
				copyWord(Unit, viAt(kVuClip), false, clip1, true);
		}

		// A lower operation not made on the held registers: XGKICK, a branch
		// in a delay slot, code made in line, or a call of its handler.
		void emitLowerOp(size_t i, bool onHeld)
		{
			const PairInfo& pp = plan.pairs[i];
			const VuCompiledPair& pair = b.pairs[i];
			if (Unit == 1 && pp.kick)
				emitKick(pp.lower, pair.lowerOp, pp.retireCycle, lanes);
			else if (pp.nested && branchOpcode(pp.lower))
			{
				flush();
				emitNestedBranch<Unit>(pp, m.microMemBytes, b.entryState.clamps);
			}
			else if ((pp.nested || !emitLowerInline(pp, onHeld)) && pair.lowerOp != none())
			{
				flush();
				if (lowerReadsStatus(pp.lower))
					storeStatus(pp.statusLastInst);
				// The handlers read TPC for a branch and the cycle count for XGKICK.
				if (pp.branch)
					store32(viAt(kVuTpc), pp.pc + 8);
				if (pp.kick)
					xALU(ALU_ADD, reg(offsetof(VuRegisterFile, cycle), 8), pp.retireCycle);
				emitCall<Unit>(pair.lowerOp, pp.lower, lanes, usesQp(pp.lowerUse));
				if (pp.kick)
					xALU(ALU_SUB, reg(offsetof(VuRegisterFile, cycle), 8), pp.retireCycle);
			}
		}

		// The flags of an FMAC result and the values the FDIV and EFU
		// pipelines take. The pipelines carry the written word; the rest of
		// its vector is as the file holds it.
		void emitPipelineWrites(const PairInfo& pp)
		{
			if (pp.fmacSlot >= 0)
			{
				const size_t at = fmacAt(static_cast<uint32_t>(pp.fmacSlot));
				copyWord(Unit, at + offsetof(VuFmacPipeEntry, mac), false, offsetof(VuRegisterFile, macFlag), false);
				copyWord(Unit, at + offsetof(VuFmacPipeEntry, status), false, offsetof(VuRegisterFile, statusFlag), false);
				copyWord(Unit, at + offsetof(VuFmacPipeEntry, clip), false, offsetof(VuRegisterFile, clipFlag), false);
			}
			if (pp.fdivAdd)
			{
				const size_t value = offsetof(VuRegisterFile, fdivPipe) + offsetof(VuFdivPipe, value);
				lanes.emitExtractTo(value, lanes.qWord());
				for (size_t w = 4; w < 16; w += 4)
					copyWord(Unit, value + w, false, offsetof(VuRegisterFile, q) + w, false);
				copyWord(Unit, offsetof(VuRegisterFile, fdivPipe) + offsetof(VuFdivPipe, status), false,
					offsetof(VuRegisterFile, statusFlag), false);
			}
			if (pp.efuAdd)
			{
				const size_t value = offsetof(VuRegisterFile, efuPipe) + offsetof(VuEfuPipe, value);
				lanes.emitExtractTo(value, lanes.pWord());
				for (size_t w = 4; w < 16; w += 4)
					copyWord(Unit, value + w, false, offsetof(VuRegisterFile, p) + w, false);
			}
		}

		// Branches and their delay slots, the D and T stops and the E bit.
		void emitPairEnd(size_t i)
		{
			const PairInfo& pp = plan.pairs[i];
			const bool nestedInLine = pp.nested && branchOpcode(pp.lower);
			if (pp.nested && !nestedInLine)
			{
				flush();
				store32(viAt(kVuTpc), plan.nextPc);
				aroundCall(lanes, false, [] { xCALL(reinterpret_cast<const void*>(&endNestedSlot<Unit>)); });
			}
			else if (pp.branch && !pp.nested)
			{
				// A taken branch counts down its delay slot.
				xALU(ALU_CMP, reg(countdown, 4), 0);
				const PendingJump notTaken = xForwardJump(CC_E, false);
				store32(countdown, 1);
				xSetJumpTarget(notTaken);
			}
			const bool last = i + 1 == plan.pairs.size();
			if (last && !pp.nested)
				store32(viAt(kVuTpc), plan.nextPc);
			if (pp.delaySlot && !pp.nested)
			{
				xALU(ALU_CMP, reg(countdown, 4), 0);
				const PendingJump notTaken = xForwardJump(CC_E, false);
				store32(countdown, 0);
				copyWord(Unit, viAt(kVuTpc), false, offsetof(VuRegisterFile, branchTarget), false);
				xSetJumpTarget(notTaken);
			}
			// After the branches have moved TPC: a stop on the last pair leaves
			// it where they put it, a branch still to come to the dispatcher.
			if (pp.debugStop)
			{
				flush();
				xMOV(rax, runField(Unit, offsetof(MicroVuRunRecord, control), 8));
				xTEST(mem(addr(rax, static_cast<int64_t>(viAt(kVuFbrst))), 4),
					static_cast<int32_t>(debugEnables<Unit>(pp.upper)));
				tails.debugStops.push_back({xForwardJump(CC_NE, true), i, lanes});
			}
			if (pp.endsProgram)
			{
				flush();
				PipelineShadow before = plan.exit;
				if (pp.fmacAdvance)
					before.p.fmacWrite = (before.p.fmacWrite - 1) & 3;
				emitWriteBack(before);
				aroundCall(lanes, true, [] { xCALL(reinterpret_cast<const void*>(&endProgram<Unit>)); });
				if (pp.fmacAdvance)
					store32(offsetof(VuRegisterFile, fmacWritePos), plan.exit.p.fmacWrite);
			}
		}

		const MicroVuState& m;
		MicroBlock& b;
		const BlockPlan& plan;
		const UpperInline& upper;
		const std::vector<int32_t>& immediateAt;
		VuQpLanes& lanes;
		VuRegAllocator& alloc;
		BlockTails& tails;
		const int unitClamps;
		uint32_t statusInst;
	};

	// Leaves the block after its last pair: linked to the next block, through
	// TPC, or to the dispatcher.
	template <int Unit>
	void emitBlockEnd(const MicroVuState& m, MicroProgram& program, MicroBlock& b, const BlockPlan& plan,
		VuQpLanes& lanes, std::vector<MicroBlockExit*>& pendingLinks)
	{
		PipelineState exit = exitState(plan.exit);
		// The VI15 constant lives for one block.
		exit.vi15ConstValid = 0;
		exit.vi15Const = 0;
		const PairInfo& lastPair = plan.pairs.back();
		if (!lastPair.endsProgram)
			emitWriteBack(plan.exit);
		lanes.emitNormalize();
		const uint32_t mask = m.microMemBytes - 1;
		// After a branch the next head is in its delay slot exactly when it was taken.
		const auto byDelaySlot = [&](auto&& leave) {
			xALU(ALU_CMP, reg(offsetof(VuRegisterFile, branchCountdown), 4), 0);
			const PendingJump notTaken = xForwardJump(CC_E, true);
			PipelineState inSlot = exit;
			inSlot.delaySlotEntry = 1;
			leave(inSlot);
			xSetJumpTarget(notTaken);
			leave(exit);
		};
		const auto leaveOrByDelaySlot = [&](auto&& leave) {
			if (lastPair.branch)
				byDelaySlot(leave);
			else
				leave(exit);
		};
		const bool live = plan.end == kEndDispatch && !lastPair.endsProgram && plan.exit.endCountdown == 0;
		if (Unit == 0 && live && lastPair.mBit)
		{
			// VU0's M bit: the run stops before the next pair, which starts the next run with this state.
			leaveOrByDelaySlot([&](const PipelineState& next) {
				MicroBlockExit& e = b.exits.emplace_back();
				e.state = next;
				emitStopAtHead(m, &e.state);
			});
		}
		else if (live && lastPair.nested)
		{
			// After a branch in a delay slot: the first branch's target, in the
			// second one's delay slot when that was taken.
			byDelaySlot([&](const PipelineState& next) { emitJumpThroughTpc<Unit>(b, program, next); });
		}
		else if (live && lastPair.branch)
		{
			// Cut after a branch, before its delay slot.
			byDelaySlot([&](const PipelineState& next) {
				emitLink<Unit>(b, program, plan.nextPc & mask, next, pendingLinks);
			});
		}
		else
			switch (plan.end)
		{
			case kEndFallThrough: emitLink<Unit>(b, program, plan.nextPc & mask, exit, pendingLinks); break;
			case kEndBranch:
			{
				const uint32_t next = plan.nextPc & mask;
				if (plan.branchPc == next)
				{
					emitLink<Unit>(b, program, next, exit, pendingLinks);
					break;
				}
				xALU(ALU_CMP, reg(viAt(kVuTpc), 4), static_cast<int32_t>(plan.branchPc));
				const PendingJump taken = xForwardJump(CC_E, false);
				emitLink<Unit>(b, program, next, exit, pendingLinks);
				xSetJumpTarget(taken);
				emitLink<Unit>(b, program, plan.branchPc, exit, pendingLinks);
				break;
			}
			case kEndJump: emitJumpThroughTpc<Unit>(b, program, exit); break;
			case kEndDispatch: xJump(kAlways, m.dispatchFunc); break;
		}
	}

	// The ends a D or T bit takes when its enable is set: the pipeline drained
	// as it stands after that pair; the block goes on with it undrained.
	template <int Unit>
	void emitDebugStops(const MicroVuState& m, const BlockPlan& plan, std::vector<Tail>& debugStops)
	{
		for (Tail& t : debugStops)
		{
			const size_t index = t.index;
			xSetJumpTarget(t.jump);
			const PairInfo& pp = plan.pairs[index];
			const bool last = index + 1 == plan.pairs.size();
			PipelineShadow after = last ? plan.exit : plan.pairs[index + 1].before;
			const uint32_t fmacWrite = after.p.fmacWrite;
			if (pp.fmacAdvance)
				after.p.fmacWrite = (after.p.fmacWrite - 1) & 3;
			// The stop ends the program after this pair, also when an E bit would later.
			after.endCountdown = 0;
			emitDebugStopBits<Unit>(pp.upper);
			emitWriteBack(after);
			aroundCall(t.lanes, true, [] { xCALL(reinterpret_cast<const void*>(&endProgram<Unit>)); });
			if (pp.fmacAdvance)
				store32(offsetof(VuRegisterFile, fmacWritePos), fmacWrite);
			if (!last)
				store32(viAt(kVuTpc), pp.pc + 8);
			xJump(kAlways, m.dispatchFunc);
		}
	}

	// Short of budget at the head: with none left at all the run stops here
	// and the next one starts this block with its entry state; with some,
	// the dispatcher steps the pairs that fit.
	template <int Unit>
	void emitShortOfBudget(const MicroVuState& m, const MicroBlock& b, const PendingJump& late)
	{
		xSetJumpTarget(late);
		const size_t fastLimit = offsetof(MicroVuRunRecord, fastLimit);
		if (b.lastHead)
		{
			xMOV(rax, reg(offsetof(VuRegisterFile, cycle), 8));
			xALU(ALU_CMP, rax, runField(Unit, fastLimit, 8));
			xJump(CC_B, m.dispatchFunc);
		}
		// A limit of 0 ends the run for the dispatcher to account.
		xALU(ALU_CMP, runField(Unit, fastLimit, 8), 0);
		xJump(CC_E, m.dispatchFunc);
		xMOV(rax, runField(Unit, offsetof(MicroVuRunRecord, control), 8));
		xTEST(mem(addr(rax, static_cast<int64_t>(viAt(kVuVpuStat))), 4), Unit == 0 ? 0x1 : 0x100);
		xJump(CC_E, m.dispatchFunc);
		emitStopAtHead(m, &b.entryState);
	}

	// A pair that leaves before its head goes back to the dispatcher at its own address.
	void emitSideExits(const MicroVuState& m, const BlockPlan& plan, std::vector<Tail>& sideExits)
	{
		for (Tail& t : sideExits)
		{
			xSetJumpTarget(t.jump);
			t.lanes.emitNormalize();
			emitWriteBack(plan.pairs[t.index].before);
			store32(viAt(kVuTpc), plan.pairs[t.index].pc);
			xJump(kAlways, m.dispatchFunc);
		}
	}

	// The stubs the block's links jump to until they are patched to their target.
	template <int Unit>
	void emitLinkStubs(const std::vector<MicroBlockExit*>& pendingLinks)
	{
		for (MicroBlockExit* e : pendingLinks)
		{
			uint8_t* const stub = getCursor();
			xMOV64(rdi, reinterpret_cast<int64_t>(e));
			VuQpLanes linkLanes = fileOrderLanes<Unit>();
			aroundCall(linkLanes, true, [] { xCALL(reinterpret_cast<const void*>(&resolveLink<Unit>)); });
			loadStatusInstances();
			xJMP(rax);
			const int64_t rel = reinterpret_cast<int64_t>(stub) - reinterpret_cast<int64_t>(e->patchAt + 4);
			const int32_t rel32 = static_cast<int32_t>(rel);
			std::memcpy(e->patchAt, &rel32, 4);
		}
	}

	template <int Unit>
	void compileInto(MicroVuState& m, MicroProgram& program, MicroBlock& b)
	{
		std::vector<uint8_t> view;
		programView(m, program, view);
		BlockPlan plan;
		planBlock(Unit, view.data(), m.microMemBytes, b.pc, b.entryState, kMaxBlockPairs, plan);
		if (plan.pairs.empty())
			return;
		coverPlannedPairs<Unit>(m, program, plan, view);
		// No generator reads the VI constants; VI15's comes with the entry state.
		m.viConstants.fill({});
		m.viConstants[15] = {b.entryState.vi15ConstValid,
			b.entryState.vi15ConstValid ? static_cast<uint32_t>(b.entryState.vi15Const) : 0u};
		b.lastHead = static_cast<uint32_t>(plan.lastHead);
		b.firstKick = plan.pairs.front().kick;

		uint8_t* const savedCursor = getCursor();
		const void* const savedBase = getBaseAddress();
		setCursor(m.codeCursor);
		setBaseAddress(g_vuHostCpuState + 0x90);
		const std::vector<int32_t> immediateAt = runTimeImmediates(m, program, plan);
		const UpperInline upper = decodePairs<Unit>(m, b, plan, immediateAt);

		// Blocks are entered with Q and P in file order.
		VuQpLanes lanes = fileOrderLanes<Unit>();
		struct LanesScope
		{
			explicit LanesScope(VuQpLanes* l) { microVuSetQpLanes(l); }
			~LanesScope() { microVuSetQpLanes(nullptr); }
		} lanesScope(&lanes);
		b.entry = getCursor();
		const PendingJump late = emitBlockHead<Unit>(m, b);

		VuRegAllocator alloc(Unit, kRegsReg, reg(offsetof(VuRegisterFile, viBackupValue), 4));
		// VI values live where no other code of the block reaches: esi and r11d.
		alloc.limitGprs(1u << 6 | 1u << 11);
		BlockTails tails;
		PairEmitter<Unit> pairs(m, b, plan, upper, immediateAt, lanes, alloc, tails);
		for (size_t i = 0; i < plan.pairs.size(); i++)
			pairs.emitPair(i);
		alloc.storeAllRegs(true);

		emitBlockEnd<Unit>(m, program, b, plan, lanes, tails.pendingLinks);
		emitDebugStops<Unit>(m, plan, tails.debugStops);
		emitShortOfBudget<Unit>(m, b, late);
		emitSideExits(m, plan, tails.sideExits);
		emitLinkStubs<Unit>(tails.pendingLinks);
		m.codeCursor = getCursor();
		nullHook(nullptr, b.entry, static_cast<size_t>(m.codeCursor - b.entry), nullptr);
		setCursor(savedCursor);
		setBaseAddress(savedBase);
		m.blocksCompiled++;
	}

	// Below this budget a block would hardly run before the slice ends.
	constexpr uint64_t kLeastBudgetToCompile = 32;

	template <int Unit>
	MicroBlock* findOrCompile(
		MicroVuState& m, MicroProgram& program, uint32_t pc, const PipelineState& key, bool mayCompile)
	{
		std::unique_ptr<MicroBlockList>& slot = program.blocksByPc[pc / 8];
		if (!slot)
			slot = std::make_unique<MicroBlockList>();
		if (MicroBlock* found = findBlock(*slot, m, key))
			return found;
		if (!mayCompile)
			return nullptr;
		// Past the limit the run stops at this block head; the unit is reset
		// and the run continues on fresh code. A fresh cache always compiles.
		if (m.codeCursor >= m.codeCacheEnd && m.codeCursor != m.codeCacheStart)
		{
			m.resetPending = true;
			m.run.fastLimit = 0;
			return nullptr;
		}
		// Listed only once compiled: a compile that throws leaves nothing behind.
		auto block = std::make_unique<MicroBlock>();
		block->pc = pc;
		block->entryState = key;
		compileInto<Unit>(m, program, *block);
		return addBlock(*slot, block.release());
	}

	template <int Unit>
	uint8_t* resolveLink(MicroBlockExit* e)
	{
		MicroVuState& m = g_states[Unit];
		try
		{
			MicroBlock* b = findOrCompile<Unit>(m, *e->program, e->targetPc, e->state);
			if (m.resetPending)
				return m.exitFunc;
			if (!b || !b->entry)
				return dispatch<Unit>();
			const int32_t rel = static_cast<int32_t>(reinterpret_cast<int64_t>(b->entry) -
													 reinterpret_cast<int64_t>(e->patchAt + 4));
			std::memcpy(e->patchAt, &rel, 4);
			return b->entry;
		}
		catch (...)
		{
			failRun<Unit>(m);
			return m.exitFunc;
		}
	}

	template <int Unit>
	uint8_t* jumpThroughTpc(MicroBlockExit* e)
	{
		MicroVuState& m = g_states[Unit];
		const uint32_t pc = regs<Unit>().vi[kVuTpc].u[0] & (m.microMemBytes - 1);
		if (pc != e->lastPc || !e->lastBlock)
		{
			try
			{
				MicroBlock& from = *e->from;
				if (!from.jumpCache)
					from.jumpCache = std::make_unique<MicroBlock*[]>(m.microMemBytes / 8);
				MicroBlock*& cached = from.jumpCache[pc / 8];
				// A block leaving by two states shares its cache between them.
				if (!cached || !compareState(cached->entryState, e->state))
				{
					MicroBlock* b = findOrCompile<Unit>(m, *e->program, pc, e->state);
					if (m.resetPending)
						return m.exitFunc;
					if (!b)
						return dispatch<Unit>();
					cached = b;
				}
				e->lastPc = pc;
				e->lastBlock = cached;
			}
			catch (...)
			{
				failRun<Unit>(m);
				return m.exitFunc;
			}
		}
		return e->lastBlock->entry ? e->lastBlock->entry : dispatch<Unit>();
	}

	// Finds the program for a start PC by the contents it was compiled from.
	template <int Unit>
	void findProgram(MicroVuState& m, uint32_t pc)
	{
		pc &= m.microMemBytes - 8;
		const uint32_t i = pc / 8;
		MicroVuState::QuickEntry& quick = m.quickLookup[i];
		if (quick.program)
		{
			m.currentProgram = quick.program;
			m.programIsNew = -1;
			return;
		}
		auto& list = m.programLists[i];
		for (auto it = list.begin(); it != list.end(); ++it)
		{
			if (!rangesMatch(m, **it))
				continue;
			std::unique_ptr<MicroProgram> chosen = std::move(*it);
			list.erase(it);
			list.push_front(std::move(chosen));
			MicroProgram& p = *list.front();
			m.clearPending = 0;
			m.currentProgram = &p;
			m.programIsNew = -1;
			if (!p.blocksByPc[i])
				p.blocksByPc[i] = std::make_unique<MicroBlockList>();
			quick = {p.blocksByPc[i].get(), &p};
			return;
		}
		auto fresh = std::make_unique<MicroProgram>();
		m.programIsNew = 1;
		m.clearPending = 0;
		fresh->programIndex = m.programCount++;
		fresh->startPc = i;
		const double used = static_cast<double>(m.codeCursor - m.codeCacheStart);
		const double size = static_cast<double>(m.codeCacheEnd - m.codeCacheStart);
		Log::Printf(LOGLEVEL_DEV, Unit == 0 ? Color_Magenta : Color_Orange,
			"microVU%d: Cached Prog = [%03d] [PC=%04x] [List=%02d] (Cache=%3.3f%%) [%3.1fmb]", Unit,
			fresh->programIndex, i * 8, static_cast<int>(list.size() + 1), size > 0 ? used / size * 100.0 : 0.0,
			used / (1024.0 * 1024.0));
		MicroProgram& p = *fresh;
		p.blocksByPc[i] = std::make_unique<MicroBlockList>();
		m.currentProgram = &p;
		list.push_front(std::move(fresh));
		quick = {p.blocksByPc[i].get(), &p};
	}

	// A run left at a pair head: the state the next one starts with, or none once the program ended.
	template <int Unit>
	void noteStop(MicroVuState& m, const VuRegisterFile& r)
	{
		if (!(vu0Regs->vi[kVuVpuStat].u[0] & (Unit == 0 ? 0x1u : 0x100u)))
		{
			if (Unit == 0)
				clearLastStateVu0();
			else
				clearLastStateVu1();
		}
		else if (!copyPLState(r, Unit == 0, m.lastPipelineState))
			m.lastPipelineState = {};
	}

	// The block head of the run: the interpreter's loop-head checks, then a
	// block compiled for the unit's pipeline state, or one pair through the
	// interpreter's step where no block can take it.
	template <int Unit>
	uint8_t* dispatch()
	{
		MicroVuState& m = g_states[Unit];
		VuRegisterFile& r = regs<Unit>();
		for (;;)
		{
			if (m.pendingException || m.resetPending)
				return m.exitFunc;
			if (uint8_t* stop = mustStop<Unit>(m, r))
			{
				noteStop<Unit>(m, r);
				return stop;
			}
			uint32_t& tpc = r.vi[kVuTpc].u[0];
			const uint32_t pc = tpc & (m.microMemBytes - 1);
			PipelineState key;
			if (m.currentProgram && copyPLState(r, Unit == 0, key))
			{
				MicroBlock* b = nullptr;
				try
				{
					b = findOrCompile<Unit>(m, *m.currentProgram, pc, key, r.cycle + kLeastBudgetToCompile < m.run.fastLimit);
				}
				catch (...)
				{
					failRun<Unit>(m);
					return m.exitFunc;
				}
				if (m.resetPending)
					return m.exitFunc;
				if (b && b->entry && r.cycle + b->lastHead < m.run.fastLimit && !(b->firstKick && r.xgkick.active))
					return b->entry;
			}
			tpc = pc;
			r.cycle++;
			m.pairsStepped++;
			try
			{
				VuCompiledPair pair;
				uint32_t lower = 0, upper = 0;
				if (m.currentProgram)
				{
					coverPair(m, *m.currentProgram, pc);
					lower = programLower(m, *m.currentProgram, pc);
					upper = m.currentProgram->image[pc / 4 + 1];
				}
				else if (r.microMemory)
				{
					std::memcpy(&lower, r.microMemory + pc, 4);
					std::memcpy(&upper, r.microMemory + pc + 4, 4);
				}
				vuDecodePair(Unit, lower, upper, pair);
				if (Unit == 0)
					vuExecutePair0(pair);
				else
					vuExecutePair1(pair);
			}
			catch (...)
			{
				failRun<Unit>(m);
				return m.exitFunc;
			}
		}
	}

	template <int Unit>
	uint8_t* searchProgram(uint32_t startPc, uint32_t cycles)
	{
		MicroVuState& m = g_states[Unit];
		if (startPc > m.microMemBytes - 1)
			Log::DevWarningFmt("microVU{:x} Warning: startPC = 0x{:x}, cycles = 0x{:x}", Unit, startPc, cycles);
		try
		{
			findProgram<Unit>(m, startPc);
		}
		catch (...)
		{
			failRun<Unit>(m);
			return m.exitFunc;
		}
		return dispatch<Unit>();
	}

	// 16-byte pieces of a pipeline state; the last one overlaps its predecessor.
	constexpr std::array<int32_t, (sizeof(PipelineState) + 15) / 16> statePieces()
	{
		std::array<int32_t, (sizeof(PipelineState) + 15) / 16> at{};
		for (size_t i = 0; i < at.size(); i++)
			at[i] = static_cast<int32_t>(i + 1 < at.size() ? i * 16 : sizeof(PipelineState) - 16);
		return at;
	}
	static_assert(sizeof(PipelineState) >= 32);

	template <int Unit>
	void generateDispatchers(MicroVuState& m)
	{
		uint8_t* const savedCursor = getCursor();
		const void* const savedBase = getBaseAddress();
		setBaseAddress(g_vuHostCpuState + 0x90);
		setCursor(m.dispatcherBase);
		uint8_t* start = getCursor();
		m.startFunc = reinterpret_cast<void (*)(uint32_t, uint32_t)>(start);
		const SavedRegisterFrame frame = xPrologue(false, true);
		xMOV(kRegsReg, runField(Unit, offsetof(MicroVuRunRecord, regs), 8));
		// The search takes the two incoming arguments as they are. Compiled
		// code keeps Q and P in xmm15 and leaves them in the file at every call.
		VuQpLanes lanes = fileOrderLanes<Unit>();
		xCALL(reinterpret_cast<const void*>(&searchProgram<Unit>));
		lanes.emitLoad();
		loadStatusInstances();
		xJMP(rax);
		m.exitFunc = getCursor();
		lanes.emitStore();
		xEpilogue(frame);
		xRET();
		// The blocks leave the status in the register file; the interpreter's step may change it.
		m.dispatchFunc = getCursor();
		lanes.emitStore();
		xCALL(reinterpret_cast<const void*>(&dispatch<Unit>));
		lanes.emitLoad();
		loadStatusInstances();
		xJMP(rax);
		nullHook(nullptr, start, static_cast<size_t>(getCursor() - start), Unit == 0 ? "VU0StartFunc" : "VU1StartFunc");

		// The second entry: the same frame and base registers, xmm15 from its
		// save slot, then the resume address; with none it leaves at once.
		start = getCursor();
		m.startFuncXG = reinterpret_cast<void (*)()>(start);
		const SavedRegisterFrame frameXG = xPrologue(false, true);
		xMOV(kRegsReg, runField(Unit, offsetof(MicroVuRunRecord, regs), 8));
		loadStatusInstances();
		xMOV64(rax, reinterpret_cast<int64_t>(&m.xmmSaveArea[15]));
		xMOVAPS(xmm(15), mem(addr(rax), 16));
		xMOV64(rax, reinterpret_cast<int64_t>(&m.xgResumeAddress));
		xMOV(rax, mem(addr(rax), 8));
		xALU(ALU_CMP, rax, 0);
		const PendingJump noResume = xForwardJump(CC_E, false);
		xJMP(rax);
		m.exitFuncXG = getCursor();
		xSetJumpTarget(noResume);
		xMOV64(rdx, reinterpret_cast<int64_t>(&m.xmmSaveArea[15]));
		xMOVAPS(mem(addr(rdx), 16), xmm(15));
		xEpilogue(frameXG);
		xRET();
		nullHook(nullptr, start, static_cast<size_t>(getCursor() - start), Unit == 0 ? "VU0StartFuncXG" : "VU1StartFuncXG");

		// The wait: every register a call may destroy kept around the wait step.
		start = getCursor();
		m.waitMtvuFunc = reinterpret_cast<void (*)()>(start);
		static constexpr RegOperand kWaitSaved[] = {rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11};
		for (RegOperand g : kWaitSaved)
			xPUSH(g);
		// Nine pushes after the return address leave the stack 16-byte aligned.
		xSUB(rsp, 16 * 16);
		for (int i = 0; i < 16; i++)
			xMOVAPS(mem(addr(rsp, 16 * i), 16), xmm(i));
		for (RegOperand a : {edi, esi, edx, ecx})
			xALU(ALU_XOR, a, a);
		xCALL(reinterpret_cast<const void*>(&nullHook));
		for (int i = 0; i < 16; i++)
			xMOVAPS(xmm(i), mem(addr(rsp, 16 * i), 16));
		xADD(rsp, 16 * 16);
		for (size_t i = std::size(kWaitSaved); i-- > 0;)
			xPOP(kWaitSaved[i]);
		xRET();
		nullHook(nullptr, start, static_cast<size_t>(getCursor() - start), Unit == 0 ? "VU0WaitMTVU" : "VU1WaitMTVU");

		// rax = a pipeline state (a block, whose entry state comes first); clobbers rdx and xmm0..xmm5.
		start = getCursor();
		m.copyPLStateFunc = start;
		xMOV64(rdx, reinterpret_cast<int64_t>(&m.lastPipelineState));
		if (useVex)
		{
			constexpr int32_t size = static_cast<int32_t>(sizeof(PipelineState));
			for (int32_t at = 0, k = 0; at < size; at += 32, k++)
			{
				const int32_t from = at + 32 <= size ? at : size - 32;
				xMOVAPS(ymm(k % 3), mem(addr(rax, from), 32), kMoveApsUps);
				xMOVAPS(mem(addr(rdx, from), 32), ymm(k % 3), kMoveApsUps);
			}
			xVZEROUPPER();
		}
		else
		{
			int k = 0;
			for (int32_t at : statePieces())
			{
				xMOVAPS(xmm(k % 6), mem(addr(rax, at), 16), kMoveApsUps);
				xMOVAPS(mem(addr(rdx, at), 16), xmm(k % 6), kMoveApsUps);
				k++;
			}
		}
		xRET();
		nullHook(nullptr, start, static_cast<size_t>(getCursor() - start), Unit == 0 ? "VU0CopyPLState" : "VU1CopyPLState");

		// rdi, rsi = the two states; eax = 0 exactly when they are equal. The
		// first 32 bytes decide most misses.
		start = getCursor();
		m.compareStateFunc = reinterpret_cast<int (*)(const PipelineState*, const PipelineState*)>(start);
		{
			constexpr auto pieces = statePieces();
			const auto piece = [&](size_t i, int into) {
				xMOVAPS(xmm(into), mem(addr(rdi, pieces[i]), 16), kMoveApsUps);
				xMOVAPS(xmm(into + 1), mem(addr(rsi, pieces[i]), 16), kMoveApsUps);
				xSIMD(op::PCMPEQD, xmm(into), xmm(into), xmm(into + 1));
			};
			piece(0, 0);
			piece(1, 2);
			xSIMD(op::PAND, xmm(0), xmm(0), xmm(2));
			xSIMD(op::MOVMSKPS, eax, eax, xmm(0));
			xALU(ALU_XOR, eax, 0xf);
			const PendingJump differs = xForwardJump(CC_NE, true);
			for (size_t i = 2; i < pieces.size(); i++)
			{
				piece(i, 2);
				xSIMD(op::PAND, xmm(0), xmm(0), xmm(2));
			}
			xSIMD(op::MOVMSKPS, eax, eax, xmm(0));
			xALU(ALU_XOR, eax, 0xf);
			xSetJumpTarget(differs);
			xRET();
		}
		nullHook(nullptr, start, static_cast<size_t>(getCursor() - start), Unit == 0 ? "VU0CompareState" : "VU1CompareState");

		uintptr_t next = reinterpret_cast<uintptr_t>(getCursor());
		next = (next + 63) & ~uintptr_t(63);
		m.codeCacheStart = m.codeCursor = reinterpret_cast<uint8_t*>(next);
		setCursor(savedCursor);
		setBaseAddress(savedBase);
	}

	template <int Unit>
	void runUnit(uint32_t cycles)
	{
		MicroVuState& m = g_states[Unit];
		VuRegisterFile& r = regs<Unit>();
		if (!m.startFunc)
			return;
		const uint32_t savedCsr = _mm_getcsr();
		_mm_setcsr(Unit == 0 ? vuConfig.vu0Mxcsr : vuConfig.vu1Mxcsr);
		uint32_t& tpc = r.vi[kVuTpc].u[0];
		tpc *= 8;
		if (Unit == 0)
			r.runFlags &= ~2u;
		const uint64_t start = r.cycle;
		m.runStartCycle = start;
		m.cycleBudget = cycles;
		m.resetPending = false;
		m.run.regs = &r;
		m.run.control = vu0Regs;
		// The first check runs here so that a run with nothing to do compiles nothing.
		for (bool run = !mustStop<Unit>(m, r); run;)
		{
			m.run.fastLimit = start + cycles;
			m.startFunc(tpc, cycles);
			if (!m.resetPending)
				break;
			m.resetPending = false;
			m.cacheResets++;
			Log::InfoColourFmt(Unit == 0 ? Color_Magenta : Color_Orange, "microVU{}: Program cache limit reached.", Unit);
			resetUnitCode(Unit);
			if (m.pendingException)
				break;
		}
		tpc /= 8;
		// A D or T stop's interrupt, once the run is over.
		if (r.runFlags & 4)
		{
			r.runFlags &= ~4u;
			QvvuShim::RaiseInterrupt(Unit == 0 ? 6 : 7);
		}
		if (Unit == 0 && vuConfig.eeCycleRate != 0 && (!vuConfig.vuSyncFix || vuConfig.eeCycleRate < 0))
			r.cycle = start + vuScaleCycles(vuConfig.eeCycleRate, r.cycle - start);
		r.nextBlockCycles = static_cast<int64_t>(r.cycle - vuHostCpuCycle + 1);
		_mm_setcsr(savedCsr);
		if (m.pendingException)
		{
			std::exception_ptr e = m.pendingException;
			m.pendingException = nullptr;
			std::rethrow_exception(e);
		}
	}

	void invalidateUnit(MicroVuState& m)
	{
		if (m.clearPending)
			return;
		m.clearPending = 1;
		m.lastPipelineState = {};
		for (uint32_t i = 0; i < m.progWords / 2; i++)
			m.quickLookup[i] = {};
	}

} // namespace

MicroBlockList::~MicroBlockList()
{
	for (MicroBlock* chain : {looseHead, exactHead})
		while (chain)
			delete std::exchange(chain, chain->next);
}

uint64_t microBlockQuickKey(const PipelineState& s)
{
	uint64_t key;
	std::memcpy(&key, &s.fmacRead, sizeof(key));
	return key;
}
static_assert(offsetof(PipelineState, efuEnable) - offsetof(PipelineState, fmacRead) == 7);

namespace
{
	bool sameState(const MicroVuState& m, const PipelineState& a, const PipelineState& b)
	{
		return m.compareStateFunc ? m.compareStateFunc(&a, &b) == 0 : compareState(a, b);
	}
} // namespace

MicroBlock* findBlock(MicroBlockList& list, const MicroVuState& m, const PipelineState& key)
{
	if (!looseKey(key))
	{
		for (MicroBlock *b = list.exactHead, *before = nullptr; b; before = b, b = b->next)
		{
			if (!sameState(m, b->entryState, key))
				continue;
			if (before)
			{
				before->next = b->next;
				if (list.exactTail == b)
					list.exactTail = before;
				b->next = list.exactHead;
				list.exactHead = b;
			}
			return b;
		}
		return nullptr;
	}
	// The key holds the ring positions; the rest of an empty state is the clamps.
	const uint64_t quick = microBlockQuickKey(key);
	for (const MicroBlockList::QuickKey& q : list.quickKeys)
		if (q.key == quick && sameState(m, q.block->entryState, key))
			return q.block;
	return nullptr;
}

MicroBlock* findOrAddBlock(MicroBlockList& list, const MicroVuState& m, const PipelineState& key, uint8_t* codeStart)
{
	if (MicroBlock* b = findBlock(list, m, key))
		return b;
	auto* b = new MicroBlock;
	b->entryState = key;
	b->entry = codeStart;
	return addBlock(list, b);
}

void clearLastStateVu0()
{
	if (!g_states[0].clearPending)
		g_states[0].lastPipelineState = {};
}
void clearLastStateVu1()
{
	if (!g_states[1].clearPending)
		g_states[1].lastPipelineState = {};
}

void releaseProgramCache(MicroVuState& m)
{
	for (auto& list : m.programLists)
		list.clear();
	m.quickLookup.fill({});
	m.lowerNatives.clear();
	m.currentProgram = nullptr;
}

// After the records, so the units release their caches before the records go.
recMicroVU0 microVU0;
recMicroVU1 microVU1;

MicroVuState& microVuState(int unit) { return g_states[unit & 1]; }

void microVuSetUp(int unit)
{
	MicroVuState& m = g_states[unit & 1];
	releaseProgramCache(m);
	m.unitIndex = static_cast<uint32_t>(unit & 1);
	m.macroMode = 0;
	m.dataMemBytes = m.microMemBytes = unit == 0 ? 0x1000 : 0x4000;
	m.progWords = m.microMemBytes / 4;
	m.progWordMask = m.progWords - 1;
	m.programLists.clear();
	m.programLists.resize(m.progWords / 2);
	m.dispatcherBase = QvvuSysMemory::GetCodePtr(unit == 0 ? 0x7000000 : 0xb000000);
	const uint32_t areaEnd = unit == 0 ? 0xb000000 : 0xf000000;
	m.codeCacheEnd = QvvuSysMemory::GetCodePtr(areaEnd) - kCacheMargin;
}

void microVuSetCacheEnd(int unit, uint8_t* end) { g_states[unit & 1].codeCacheEnd = end; }

void resetUnitCode(int unit)
{
	MicroVuState& m = g_states[unit & 1];
	if (!m.dispatcherBase)
		return;
	if (unit == 0)
		generateDispatchers<0>(m);
	else
		generateDispatchers<1>(m);
	m.lastPipelineState = {};
	m.xgResumeAddress = nullptr;
	m.clearPending = 1;
	m.programIsNew = -1;
	m.currentProgram = nullptr;
	m.programCount = 0;
	m.pairsCovered = 0;
	for (auto& list : m.programLists)
		list.clear();
	m.quickLookup.fill({});
	m.lowerNatives.clear();
}

uint64_t microVuCacheUsed(int unit)
{
	const MicroVuState& m = g_states[unit & 1];
	return static_cast<uint64_t>(m.codeCursor - m.codeCacheStart);
}

uint32_t microVuProgramCount(int unit) { return g_states[unit & 1].programCount; }

void vuCacheUsage(bool vu1, uint64_t& usedBytes, uint32_t& programCount)
{
	const MicroVuState& m = g_states[vu1 ? 1 : 0];
	usedBytes = static_cast<uint64_t>(m.codeCursor - m.codeCacheStart);
	programCount = m.programCount;
}

void vu1CacheUsage(uint64_t& usedBytes, uint32_t& programCount) { vuCacheUsage(true, usedBytes, programCount); }

void stateMemoStatistics(VuCacheStatistics& out)
{
	const MicroVuState& m = g_states[1];
	VuCacheStatistics s;
	s.usedBytes = static_cast<uint64_t>(m.codeCursor - m.codeCacheStart);
	s.capacityBytes = static_cast<uint64_t>(m.codeCacheEnd - m.codeCacheStart);
	s.programCount = m.programCount;
	for (uint32_t i = 0; i < m.progWords / 2 && i < m.programLists.size(); i++)
		s.listedPrograms += static_cast<uint32_t>(m.programLists[i].size());
	const VuStateMemoCounters c = vuStateMemo().counters();
	s.codeChanges = c.codeChanges;
	s.tableRestored = c.tableRestored;
	s.stale = c.stale;
	s.newState = c.newState;
	s.entriesRestored = c.entriesRestored;
	s.verifyBad = c.verifyBad;
	s.memoEntries = c.entries;
	s.costTicks = c.costTicks;
	out = s;
}

bool checkVu1Program(uint32_t startPc, uint32_t n, ProgramCheck& out)
{
	const MicroVuState& m = g_states[1];
	const uint32_t i = startPc / 8;
	if (i >= m.progWords / 2 || i >= m.programLists.size())
		return false;
	const auto& list = m.programLists[i];
	if (n >= list.size())
		return false;
	const MicroProgram& p = *list[n];
	ProgramCheck c;
	c.listLength = static_cast<uint32_t>(list.size());
	c.rangeCount = static_cast<uint32_t>(p.ranges.size());
	const uint8_t* micro = microMemory(m);
	for (const auto& [start, end] : p.ranges)
	{
		if (!micro || c.firstDiffWord != 0xffffffffu)
			break;
		// Byte by byte: a range may start inside a word (an immediate left out).
		const uint8_t* image = reinterpret_cast<const uint8_t*>(p.image);
		for (int32_t at = start; at < end; at++)
			if (image[at] != micro[at])
			{
				const uint32_t word = static_cast<uint32_t>(at) / 4;
				c.firstDiffWord = word;
				c.programWord = p.image[word];
				std::memcpy(&c.memoryWord, micro + 4 * word, 4);
				break;
			}
	}
	if (micro)
		for (const MicroProgram::HalfCheck& h : p.halfChecks)
		{
			uint16_t now;
			std::memcpy(&now, micro + h.at, 2);
			const uint32_t word = static_cast<uint32_t>(h.at) / 4;
			if ((now & h.mask) != h.value && (c.firstDiffWord == 0xffffffffu || word < c.firstDiffWord))
			{
				c.firstDiffWord = word;
				c.programWord = p.image[word];
				std::memcpy(&c.memoryWord, micro + 4 * word, 4);
			}
		}
	out = c;
	return true;
}

template <int Unit>
recMicroVU<Unit>::~recMicroVU()
{
	ReleaseCache();
}
template <int Unit>
void recMicroVU<Unit>::ReleaseCache()
{
	releaseProgramCache(g_states[Unit]);
}
template <int Unit>
void recMicroVU<Unit>::Reset()
{
	resetUnitCode(Unit);
}
template <int Unit>
void recMicroVU<Unit>::SetStartAddress(uint32_t address)
{
	(Unit == 0 ? vu0Regs : vu1Regs)->startPc = address;
}
template <int Unit>
void recMicroVU<Unit>::Invalidate(uint32_t, uint32_t)
{
	invalidateUnit(g_states[Unit]);
}
template <int Unit>
void recMicroVU<Unit>::Run(uint32_t cycles)
{
	runUnit<Unit>(cycles);
}
template <int Unit>
void recMicroVU<Unit>::StatusHook()
{
	MicroVuState& m = g_states[Unit];
	if (Unit == 0 || !m.startFuncXG || !(vu0Regs->vi[kVuVpuStat].u[0] & 0x100u))
		return;
	const uint32_t savedCsr = _mm_getcsr();
	_mm_setcsr(vuConfig.vu1Mxcsr);
	m.startFuncXG();
	_mm_setcsr(savedCsr);
}

template class recMicroVU<0>;
template class recMicroVU<1>;
