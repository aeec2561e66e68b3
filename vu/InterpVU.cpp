/*
 * Runs VU microprograms by decoding a pair of words into handlers and register uses, then
 * executing it against the unit's register file. Run and StepOne count one cycle and fetch the
 * pair at TPC, while vuExecutePair0 and vuExecutePair1 take a pair already decoded; both ways end
 * in the same pair routine. Branches and program ends are countdowns in the register file, so
 * their delay slots carry over from one pair to the next. VU0's file also holds the control
 * registers of both units.
 */
#include "vu/InterpVU.h"

#include "common/Log.h"
#include "vu/VuOperations.h"
#include "vu/VuPairStep.h"
#include "vu/VuPipeline.h"
#include "vu/VuRegisterFile.h"

#include <cstring>
#include <xmmintrin.h>

InterpVU0 interpVU0;
InterpVU1 interpVU1;

namespace
{
	template <int Unit>
	VuRegisterFile& regs()
	{
		return Unit == 0 ? *vu0Regs : *vu1Regs;
	}

	// `Deferred`: a D or T stop leaves its interrupt as a request in runFlags
	// for the recompiler's Run to raise after the run; the interpreter's own
	// steps raise it at once.
	template <int Unit, bool Deferred>
	void executePair(const VuCompiledPair& d)
	{
		VuRegisterFile& r = regs<Unit>();
		VuRegisterFile& control = *vu0Regs; // FBRST and VPU-STAT
		uint32_t& tpc = r.vi[kVuTpc].u[0];
		const uint32_t lower = d.lower, upper = d.upper;
		// TPC moves on before the handlers run, so they see the next pair's address; a branch that
		// comes due below overwrites it.
		tpc += 8;
		const uint64_t pairStart = r.cycle;

		// The count drops at the end of this pair too, so 2 lets one more pair run. The D and T
		// stops set 1 and end the program with this pair, even if it also has the E bit.
		if (upper & (1u << 30))
			r.endCountdown = 2;
		if (Unit == 0 && (upper & (1u << 29)))
			r.runFlags |= 2;
		const uint32_t fbrst = control.vi[kVuFbrst].u[0];
		uint32_t& vpuStat = control.vi[kVuVpuStat].u[0];
		const auto interrupt = [&] {
			if (Deferred)
				r.runFlags |= 4;
			else
				QvvuShim::RaiseInterrupt(Unit == 0 ? 6 : 7);
		};
		if ((upper & (1u << 28)) && (fbrst & (Unit == 0 ? 0x4u : 0x400u)))
		{
			vpuStat |= Unit == 0 ? 0x2u : 0x200u;
			interrupt();
			r.endCountdown = 1;
		}
		if ((upper & (1u << 27)) && (fbrst & (Unit == 0 ? 0x8u : 0x800u)))
		{
			vpuStat |= Unit == 0 ? 0x4u : 0x400u;
			interrupt();
			r.endCountdown = 1;
		}

		const VuRegisterUse& upperUse = d.upperUse;
		const VuRegisterUse& lowerUse = d.lowerUse;
		r.code = upper;
		vuPipeTestUpperStalls(r, upperUse);

		auto lowerBackupCountdown = [&] {
			// The caller has already counted this pair's own cycle, hence the 1; the difference is
			// what the stall tests added. With 2 left and one stall cycle, spent is 2 and the
			// count ends at 0 instead of wrapping.
			const uint64_t spent = 1 + (r.cycle - pairStart);
			r.viBackupCycles = spent >= r.viBackupCycles ? 0 : static_cast<uint8_t>(r.viBackupCycles - spent);
		};

		if (upper & (1u << 31))
		{
			vuPipeRetireCompleted(r);
			lowerBackupCountdown();
			r.code = upper;
			d.upperOp();
			// Stored after the upper operation, which therefore still reads the previous I.
			r.vi[kVuI].u[0] = lower;
		}
		else
		{
			r.code = lower;
			vuPipeTestLowerStalls(r, lowerUse);
			vuPipeRetireCompleted(r);
			lowerBackupCountdown();

			bool discard = false;
			uint32_t sharedVf = 0;
			bool sharedClip = false;
			// Both halves must see the registers as they were before the pair. If both write the
			// same register, the upper result wins and the lower operation is skipped. If the
			// lower only reads it, say VF5, the old VF5 is put back for the lower operation and
			// the upper result returns afterwards. Zero means no shared register.
			if (upperUse.vfWrite && lowerUse.vfWrite == upperUse.vfWrite)
				discard = true;
			else if (upperUse.vfWrite &&
				(lowerUse.vfRead0 == upperUse.vfWrite || lowerUse.vfRead1 == upperUse.vfWrite))
				sharedVf = upperUse.vfWrite;
			if (upperUse.viWrite & kVuUseClip)
			{
				if (lowerUse.viWrite & kVuUseClip)
					discard = true;
				else if (lowerUse.viRead & kVuUseClip)
					sharedClip = true;
			}
			const VuVector savedVf = r.vf[sharedVf];
			const uint32_t savedClip = r.vi[kVuClip].u[0];
			r.code = upper;
			d.upperOp();
			if (!discard)
			{
				const VuVector upperVf = r.vf[sharedVf];
				const uint32_t upperClip = r.vi[kVuClip].u[0];
				if (sharedVf)
					r.vf[sharedVf] = savedVf;
				if (sharedClip)
					r.vi[kVuClip].u[0] = savedClip;
				r.code = lower;
				d.lowerOp();
				if (sharedVf)
					r.vf[sharedVf] = upperVf;
				if (sharedClip)
					r.vi[kVuClip].u[0] = upperClip;
			}
		}

		const bool fmac = upperUse.pipe == kVuPipeFmac || lowerUse.pipe == kVuPipeFmac;
		if (fmac)
			vuPipeOpenFmacEntry(r);
		vuPipeAddUpper(r, upperUse);
		if (upperUse.pipe == kVuPipeFmac && vuUpperWritesFlags(upper))
			r.fmacPipe[r.fmacWritePos].flagWrite |= kVuUseMac;
		vuPipeAddLower(r, lowerUse);

		if (r.branchCountdown > 0)
		{
			if (--r.branchCountdown == 0)
			{
				tpc = r.branchTarget;
				// A branch taken in the delay slot of another: one pair runs at the first target,
				// then the count of 1 expires and TPC goes to the second.
				if (r.takeDelayedBranch)
				{
					if (Unit == 0)
						Log::DevWarningFmt("VU0 - Branch/Jump in Delay Slot");
					r.branchCountdown = 1;
					r.branchTarget = r.delayedBranchTarget;
					r.takeDelayedBranch = 0;
				}
			}
		}

		if (r.endCountdown > 0 && --r.endCountdown == 0)
		{
			r.viBackupCycles = 0;
			vuPipeFlushAll(r);
			// Clearing the busy bit is what makes Run leave its loop at the next head.
			vpuStat &= Unit == 0 ? ~0x1u : ~0x100u;
			vifRegisterImage[Unit][kVifImageStat] &= ~0x4u;
			if (Unit == 1)
			{
				if (r.xgkick.active)
					vuXgkickTransfer(0, true);
				if (vuConfig.instantVu1)
					r.xgkick.lastCycle = vuHostCpuCycle;
			}
		}

		// Advanced last, because the flag mark and the flush above work with the position still on
		// this pair's slot; the ring has four.
		if (fmac)
			r.fmacWritePos = (r.fmacWritePos + 1) & 3;
	}

	template <int Unit>
	void executeStep()
	{
		VuRegisterFile& r = regs<Unit>();
		const uint32_t tpc = r.vi[kVuTpc].u[0];
		uint32_t lower = 0, upper = 0;
		// Without micro memory both words stay 0 and are decoded as such. The offset is not
		// checked here, so callers mask TPC first.
		if (r.microMemory)
		{
			std::memcpy(&lower, r.microMemory + tpc, 4);
			std::memcpy(&upper, r.microMemory + tpc + 4, 4);
		}
		VuCompiledPair d;
		vuDecodePair(Unit, lower, upper, d);
		executePair<Unit, false>(d);
	}

	template <int Unit>
	void resetPipes()
	{
		VuRegisterFile& r = regs<Unit>();
		r.fmacReadPos = r.fmacWritePos = r.fmacCount = 0;
		r.ialuReadPos = r.ialuWritePos = r.ialuCount = 0;
	}
} // namespace

void vuDecodePair(int unit, uint32_t lower, uint32_t upper, VuCompiledPair& d)
{
	const VuOperationTables& tables = vuOperationTables(unit);
	VuRegisterFile& r = unit == 0 ? *vu0Regs : *vu1Regs;
	// Decoding borrows the code field, so the old word is put back at the end.
	const uint32_t savedCode = r.code;
	d.lower = lower;
	d.upper = upper;
	d.upperUse = {};
	d.lowerUse = {};
	// The use handlers read the word being decoded from the register file.
	r.code = upper;
	(*tables.upperUse)[upper & 63](d.upperUse);
	d.upperOp = (*tables.upper)[upper & 63];
	d.lowerOp = (*tables.lower)[lower >> 25];
	if (!(upper & (1u << 31)))
	{
		r.code = lower;
		(*tables.lowerUse)[lower >> 25](d.lowerUse);
	}
	r.code = savedCode;
}

void vuExecutePair0(const VuCompiledPair& d) { executePair<0, true>(d); }
void vuExecutePair1(const VuCompiledPair& d) { executePair<1, true>(d); }

uint64_t vuScaleCycles(int8_t rate, uint64_t cycles)
{
	// The rate is compared with the cycle count itself, as the VU layer does.
	const int64_t k = std::min<int64_t>(rate, static_cast<int64_t>(cycles));
	float d = static_cast<float>(cycles);
	switch (k)
	{
		case -3: d = d * 2.0f; break;
		case -2: d = d * 1.6666667f; break;
		case -1: d = d * 1.3333333f; break;
		case 1: d = d / 1.3f; break;
		case 2: d = d / 1.8f; break;
		case 3: d = d / 3.0f; break;
		default: break;
	}
	return static_cast<uint64_t>(d);
}

void InterpVU0::Reset()
{
	Log::DevWarningFmt("VU0 Int Reset");
	resetPipes<0>();
}

void InterpVU1::Reset()
{
	Log::DevWarningFmt("VU1 Int Reset");
	resetPipes<1>();
}

void InterpVU0::SetStartAddress(uint32_t address) { vu0Regs->startPc = address; }
void InterpVU1::SetStartAddress(uint32_t address) { vu1Regs->startPc = address; }

void InterpVU0::Run(uint32_t cycles)
{
	VuRegisterFile& r = *vu0Regs;
	const uint32_t savedCsr = _mm_getcsr();
	_mm_setcsr(vuConfig.vu0Mxcsr);
	uint32_t& tpc = r.vi[kVuTpc].u[0];
	// Between runs TPC counts pairs; inside the loop it is a byte address.
	tpc *= 8;
	// An M bit stop left over from the last run would otherwise end this one before its first
	// pair.
	r.runFlags &= ~2u;
	const uint64_t start = r.cycle;
	while (r.cycle - start < cycles)
	{
		if (!(r.vi[kVuVpuStat].u[0] & 0x1u))
		{
			// A stop can fall between a branch and its delay slot; the target is moved into TPC so
			// that the next run starts there.
			if (r.branchCountdown != 0)
			{
				tpc = r.branchTarget;
				r.branchCountdown = 0;
			}
			break;
		}
		if (r.runFlags & 2)
			break;
		tpc &= 0xfff;
		r.cycle++;
		executeStep<0>();
	}
	tpc /= 8;
	// Scaled only after the loop, so the budget is measured in unscaled cycles. With vuSyncFix on,
	// only negative rates apply.
	if (vuConfig.eeCycleRate != 0 && (!vuConfig.vuSyncFix || vuConfig.eeCycleRate < 0))
		r.cycle = start + vuScaleCycles(vuConfig.eeCycleRate, r.cycle - start);
	r.nextBlockCycles = static_cast<int64_t>(r.cycle - vuHostCpuCycle + 1);
	_mm_setcsr(savedCsr);
}

void InterpVU1::Run(uint32_t cycles)
{
	VuRegisterFile& r = *vu1Regs;
	const uint32_t savedCsr = _mm_getcsr();
	_mm_setcsr(vuConfig.vu1Mxcsr);
	uint32_t& tpc = r.vi[kVuTpc].u[0];
	tpc *= 8;
	const uint64_t start = r.cycle;
	while (r.cycle - start < cycles)
	{
		if (!(vu0Regs->vi[kVuVpuStat].u[0] & 0x100u))
		{
			// Unlike VU0, which accepts any pending count, only a count of exactly 1 moves TPC
			// here.
			if (r.branchCountdown == 1)
			{
				tpc = r.branchTarget;
				r.branchCountdown = 0;
			}
			break;
		}
		// Wraps at the end of the 16 KB micro memory: 0x4000 becomes 0.
		tpc &= 0x3fff;
		r.cycle++;
		executeStep<1>();
	}
	tpc /= 8;
	r.nextBlockCycles = static_cast<int64_t>(r.cycle - vuHostCpuCycle + 1);
	_mm_setcsr(savedCsr);
}

void InterpVU0::StepOne()
{
	VuRegisterFile& r = *vu0Regs;
	// TPC is taken as a byte address, without Run's conversion, and neither the busy bit nor a
	// budget is checked.
	r.vi[kVuTpc].u[0] &= 0xfff;
	r.cycle++;
	executeStep<0>();
}

void InterpVU1::StepOne()
{
	VuRegisterFile& r = *vu1Regs;
	r.vi[kVuTpc].u[0] &= 0x3fff;
	r.cycle++;
	executeStep<1>();
}
