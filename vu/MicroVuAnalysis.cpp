/*
 * Works out at compile time how a run of instruction pairs moves through the VU pipelines.
 * copyPLState turns the register file into a compact state with start cycles relative to now, and
 * planBlock takes such a state, walks the pairs, and records stalls, retirements and flag slots
 * for each one. For each pair the order is fixed: wait for operands and units, retire what is due,
 * then enter the pair's own results with foldInstrTemp. exitState rebases what is left so that it
 * can be compared byte for byte with the entry state of another block.
 */
#include "vu/MicroVuAnalysis.h"

#include "vu/VuOperations.h"
#include "vu/VuPairStep.h"

#include <algorithm>
#include <cstring>

namespace
{
	constexpr uint32_t kFmacLatency = 4;
	// Latencies beyond this are not from any operation: such a state is not keyed.
	constexpr uint64_t kLongestLatency = 0xffff;

	// Start cycles may be negative, for work begun before the block, so the difference is taken
	// signed and in 64 bits. An operation started at -2 with latency 4 is complete from cycle 2
	// on.
	bool complete(const PipelineShadow& s, int32_t start, uint32_t latency)
	{
		return static_cast<int64_t>(s.cur) - start >= static_cast<int64_t>(latency);
	}

	// The clock only moves forward, so several waits in a row end at the latest of them, whatever
	// their order.
	void waitUntil(PipelineShadow& s, int64_t at)
	{
		if (at > s.cur)
			s.cur = static_cast<int32_t>(at);
	}

	void testFmacRead(PipelineShadow& s, uint32_t reg, uint32_t mask)
	{
		// VF0 is constant, so reading it never waits; 0 also serves as "no register" in the use
		// records.
		if (reg == 0)
			return;
		for (uint32_t i = 0; i < s.p.fmacCount; i++)
		{
			const PipelineState::Fmac& e = s.p.fmac[(s.p.fmacRead + i) & 3];
			if (complete(s, e.start, kFmacLatency))
				continue;
			// Only overlapping fields stall: a write to x does not hold up a read of y. A result
			// started at cycle 5 and read at cycle 6 moves the clock to 9.
			if ((e.upperReg == reg && (e.upperMask & mask)) || (e.lowerReg == reg && (e.lowerMask & mask)))
				waitUntil(s, static_cast<int64_t>(e.start) + kFmacLatency);
		}
	}

	// The FDIV or EFU unit, once its result is due, retires and goes idle.
	bool retireUnit(const PipelineShadow& s, PairInfo& pp, RetireKind kind, uint8_t& enable, int32_t& start, uint32_t& latency)
	{
		if (!enable || !complete(s, start, latency))
			return false;
		// The retirement is recorded in the pair, and the idle unit is zeroed because states are
		// compared as raw bytes: a leftover start or latency would make equal states differ.
		pp.retires[pp.retireCount++] = {kind, 0, 0};
		enable = 0;
		start = 0;
		latency = 0;
		return true;
	}

	// Retires everything due at the current cycle and logs FMAC, FDIV and EFU results in the pair
	// in that order. The rings give up entries only from their oldest end, so a finished IALU
	// entry behind an unfinished one stays. IALU entries leave no record in the pair; they matter
	// only for stalls.
	void retire(PipelineShadow& s, PairInfo& pp)
	{
		PipelineState& p = s.p;
		bool retired = true;
		while (retired)
		{
			retired = false;
			while (p.fmacCount && complete(s, p.fmac[p.fmacRead].start, kFmacLatency))
			{
				// Slot number and flag mask have to be saved before the next line clears the
				// entry.
				pp.retires[pp.retireCount++] = {kRetireFmac, p.fmacRead, p.fmac[p.fmacRead].flagWrite};
				p.fmac[p.fmacRead] = {};
				p.fmacRead = (p.fmacRead + 1) & 3;
				p.fmacCount--;
				retired = true;
			}
			if (retireUnit(s, pp, kRetireFdiv, p.fdivEnable, p.fdivStart, p.fdivLatency))
				retired = true;
			if (retireUnit(s, pp, kRetireEfu, p.efuEnable, p.efuStart, p.efuLatency))
				retired = true;
			while (p.ialuCount && complete(s, p.ialu[p.ialuRead].start, p.ialu[p.ialuRead].latency))
			{
				p.ialu[p.ialuRead] = {};
				p.ialuRead = (p.ialuRead + 1) & 3;
				p.ialuCount--;
				retired = true;
			}
		}
	}

	// Turns an age into a start relative to cycle 0, no older than the latency. With latency 4,
	// age 2 gives -2 and age 10 gives -4, so states that differ only in how long ago a result
	// became due share a block.
	int32_t clampedStart(uint64_t age, uint64_t latency) { return -static_cast<int32_t>(std::min(age, latency)); }

	// The VI register whose old value the lower operation backs up, or -1 for none. Writes to VI0
	// give -1, except in the LQI to SQD group, which returns its address register even when that
	// is 0.
	int backedUpVi(uint32_t lower)
	{
		const uint32_t op = lower >> 25, it = (lower >> 16) & 15, is = (lower >> 11) & 15, id = (lower >> 6) & 15;
		if (op == 0x08 || op == 0x09) // IADDIU, ISUBIU
			return it ? static_cast<int>(it) : -1;
		if (op != 0x40)
			return -1;
		const uint32_t low = lower & 63;
		switch (low)
		{
			case 0x30: // IADD
			case 0x31: // ISUB
			case 0x34: // IAND
			case 0x35: // IOR
				return id ? static_cast<int>(id) : -1;
			case 0x32: // IADDI
				return it ? static_cast<int>(it) : -1;
			default: break;
		}
		if (low < 0x3c)
			return -1;
		const uint32_t row = (lower >> 6) & 31, x = low & 3;
		if (row == 13) // LQI, SQI, LQD, SQD, whatever the register
			return static_cast<int>((x & 1) ? it : is);
		if (row == 15 && x == 0) // MTIR
			return it ? static_cast<int>(it) : -1;
		return -1;
	}

	bool isBranch(uint32_t lower, uint32_t upper)
	{
		const uint32_t op = lower >> 25;
		// With the top bit of the upper word set, the lower word is an immediate, so its bits must
		// not be taken for a branch opcode.
		return !(upper & 0x80000000u) && op >= 0x20 && op <= 0x2f;
	}
} // namespace

int vuBackedUpVi(uint32_t lower) { return backedUpVi(lower); }

namespace
{
	// Latency nibbles for the fields of a mask (x = 8 .. w = 1): x, y in the
	// first byte, z, w in the second, low nibble first.
	uint16_t fieldStalls(uint32_t mask, uint32_t latency)
	{
		// Mask 10 (x and z) with latency 4 gives 0x0404; fieldMask turns that back into 10.
		uint16_t out = 0;
		for (uint32_t f = 0; f < 4; f++)
			if (mask & (8u >> f))
				out = static_cast<uint16_t>(out | (latency & 15u) << (4 * f));
		return out;
	}

	uint8_t fieldMask(uint16_t stalls)
	{
		uint8_t mask = 0;
		for (uint32_t f = 0; f < 4; f++)
			if ((stalls >> (4 * f)) & 15u)
				mask = static_cast<uint8_t>(mask | (8u >> f));
		return mask;
	}
} // namespace

// Sums up what a pair puts into the pipelines, before any cycle is known. Upper and lower FMAC
// operations share one ring entry, so their flag writes are merged while their registers and
// fields stay apart.
InstrTemp pairInstrTemp(const VuRegisterUse& up, const VuRegisterUse& lo)
{
	InstrTemp t;
	if (up.pipe == kVuPipeFmac)
	{
		t.fmac = true;
		t.upperVfReg = up.vfWrite;
		t.upperVfStall = fieldStalls(up.vfWriteMask, kFmacLatency);
		t.flagWrite = up.viWrite;
	}
	switch (lo.pipe)
	{
		case kVuPipeFmac:
			t.fmac = true;
			t.lowerVfReg = lo.vfWrite;
			t.lowerVfStall = fieldStalls(lo.vfWriteMask, kFmacLatency);
			t.flagWrite |= lo.viWrite;
			break;
		case kVuPipeFdiv:
			// Only an operation that writes Q occupies the divider; one in this pipe that does not
			// gets no delay and starts nothing.
			if (lo.viWrite & kVuUseQ)
				t.qDelay = static_cast<uint8_t>(lo.cycles);
			break;
		case kVuPipeEfu:
			if (lo.viWrite & kVuUseP)
				t.pDelay = static_cast<uint8_t>(lo.cycles);
			break;
		case kVuPipeIalu:
			if (lo.cycles)
			{
				t.viStall = static_cast<uint8_t>(lo.cycles);
				for (uint32_t r = 0; r < 16; r++)
					if (lo.viWrite & (1u << r))
						t.viReg = static_cast<uint8_t>(r);
			}
			break;
		default: break;
	}
	return t;
}

// Enters the pair's results at the current cycle. Call it after the waits and retire, so that
// finished entries have left their slots. The ring check comes before any change, so on false the
// shadow is as it was.
bool foldInstrTemp(PipelineShadow& s, const InstrTemp& t, PairInfo& pp)
{
	if ((t.fmac && s.p.fmacCount >= 4) || (t.viStall && s.p.ialuCount >= 4))
		return false;
	if (t.fmac)
	{
		const uint8_t slot = s.p.fmacWrite;
		pp.fmacSlot = static_cast<int8_t>(slot);
		pp.writesFlags = true;
		pp.statusWriteInst = slot;
		// The instance before the one written, around the ring: slot 0 reads instance 3.
		pp.statusReadInst = static_cast<uint8_t>((slot + 3u) & 3u);
		PipelineState::Fmac e{};
		e.start = s.cur;
		e.upperReg = t.upperVfReg;
		e.upperMask = fieldMask(t.upperVfStall);
		e.lowerReg = t.lowerVfReg;
		e.lowerMask = fieldMask(t.lowerVfStall);
		e.flagWrite = t.flagWrite;
		s.p.fmac[slot] = e;
		// The Mem copies and touched marks outlive the entry: retire clears only the state in s.p.
		s.fmacMem[slot] = e;
		s.fmacTouched[slot] = 1;
		s.p.fmacCount++;
		s.p.fmacWrite = (slot + 1) & 3;
		pp.fmacAdvance = true;
	}
	if (t.qDelay)
	{
		// Overwriting is possible because planBlock has already waited for the previous division
		// and retired it.
		s.p.fdivStart = s.cur;
		s.p.fdivEnable = 1;
		s.p.fdivLatency = t.qDelay;
		s.fdivMemStart = s.cur;
		s.fdivMemLatency = s.p.fdivLatency;
		s.fdivTouched = true;
		pp.fdivAdd = true;
	}
	if (t.pDelay)
	{
		s.p.efuStart = s.cur;
		s.p.efuEnable = 1;
		s.p.efuLatency = t.pDelay;
		s.efuMemStart = s.cur;
		s.efuMemLatency = s.p.efuLatency;
		s.efuTouched = s.efuLatencyTouched = true;
		pp.efuAdd = true;
	}
	if (t.viStall)
	{
		s.p.ialu[s.p.ialuWrite] = {1u << t.viReg, s.cur, t.viStall, 0};
		s.ialuMem[s.p.ialuWrite] = s.p.ialu[s.p.ialuWrite];
		s.ialuTouched[s.p.ialuWrite] = 1;
		s.p.ialuWrite = (s.p.ialuWrite + 1) & 3;
		s.p.ialuCount++;
	}
	return true;
}

// Builds the state a block is looked up by. False means the registers are in a condition that no
// block is keyed for; the output may then be partly filled and must not be used.
bool copyPLState(const VuRegisterFile& r, bool vu0, PipelineState& s)
{
	// Clears padding and unused slots too, since compareState looks at every byte.
	std::memset(&s, 0, sizeof(s));
	if (r.branchCountdown > 1 || r.takeDelayedBranch || r.endCountdown || (vu0 && (r.runFlags & 2)))
		return false;
	s.delaySlotEntry = r.branchCountdown == 1;
	if (r.fmacCount > 4 || r.fmacReadPos > 3 || r.fmacWritePos > 3 || r.ialuCount > 4 || r.ialuReadPos > 3 ||
		r.ialuWritePos > 3)
		return false;
	// VU0's setting goes in bit 0 and VU1's in bit 1, so a changed clamp setting leads to a
	// different key.
	s.clamps = static_cast<uint8_t>((vu0OverflowClamp & 1) | (vu1OverflowClamp & 1) << 1);
	s.kickMayRun = !vu0 && r.xgkick.active;
	if (r.viBackupCycles)
	{
		if (r.viBackupRegister > 15)
			return false;
		s.backupCycles = r.viBackupCycles;
		s.backupReg = static_cast<uint8_t>(r.viBackupRegister);
	}
	s.fmacRead = static_cast<uint8_t>(r.fmacReadPos);
	s.fmacWrite = static_cast<uint8_t>(r.fmacWritePos);
	s.fmacCount = static_cast<uint8_t>(r.fmacCount);
	for (uint32_t i = 0; i < r.fmacCount; i++)
	{
		// Live entries keep their ring slot instead of being packed from 0, because the slot also
		// selects the status flag instance.
		const uint32_t slot = (r.fmacReadPos + i) & 3;
		const VuFmacPipeEntry& e = r.fmacPipe[slot];
		// Rejecting a start later than the current cycle also keeps the unsigned subtraction below
		// from wrapping.
		if (e.latency != kFmacLatency || e.start > r.cycle || e.upperReg > 31 || e.lowerReg > 31 || e.upperMask > 15 ||
			e.lowerMask > 15)
			return false;
		s.fmac[slot] = {static_cast<uint8_t>(e.upperReg), static_cast<uint8_t>(e.upperMask),
			static_cast<uint8_t>(e.lowerReg), static_cast<uint8_t>(e.lowerMask), e.flagWrite,
			clampedStart(r.cycle - e.start, kFmacLatency), 0};
	}
	if (r.fdivPipe.enable)
	{
		if (r.fdivPipe.latency > kLongestLatency || r.fdivPipe.start > r.cycle)
			return false;
		s.fdivEnable = 1;
		s.fdivLatency = r.fdivPipe.latency;
		s.fdivStart = clampedStart(r.cycle - r.fdivPipe.start, r.fdivPipe.latency);
	}
	if (r.efuPipe.enable)
	{
		if (r.efuPipe.latency > kLongestLatency || r.efuPipe.start > r.cycle)
			return false;
		s.efuEnable = 1;
		s.efuLatency = r.efuPipe.latency;
		s.efuStart = clampedStart(r.cycle - r.efuPipe.start, r.efuPipe.latency);
	}
	s.ialuRead = static_cast<uint8_t>(r.ialuReadPos);
	s.ialuWrite = static_cast<uint8_t>(r.ialuWritePos);
	s.ialuCount = static_cast<uint8_t>(r.ialuCount);
	for (uint32_t i = 0; i < r.ialuCount; i++)
	{
		const uint32_t slot = (r.ialuReadPos + i) & 3;
		const VuIaluPipeEntry& e = r.ialuPipe[slot];
		if (e.latency > kLongestLatency || e.start > r.cycle)
			return false;
		s.ialu[slot] = {e.written, clampedStart(r.cycle - e.start, e.latency), e.latency, 0};
	}
	return true;
}

bool compareState(const PipelineState& a, const PipelineState& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Makes the end of the block cycle 0: an FMAC result started at 7 becomes -2 when the clock is at
// 9. The clamping is that of copyPLState, so a state worked out here and one read from the
// registers can match.
PipelineState exitState(const PipelineShadow& s)
{
	PipelineState out = s.p;
	const int64_t now = s.cur;
	auto rebase = [&](int32_t start, uint32_t latency) {
		return clampedStart(static_cast<uint64_t>(now - start), latency);
	};
	for (uint32_t i = 0; i < out.fmacCount; i++)
	{
		PipelineState::Fmac& e = out.fmac[(out.fmacRead + i) & 3];
		e.start = rebase(e.start, kFmacLatency);
	}
	if (out.fdivEnable)
		out.fdivStart = rebase(out.fdivStart, out.fdivLatency);
	if (out.efuEnable)
		out.efuStart = rebase(out.efuStart, out.efuLatency);
	for (uint32_t i = 0; i < out.ialuCount; i++)
	{
		PipelineState::Ialu& e = out.ialu[(out.ialuRead + i) & 3];
		e.start = rebase(e.start, e.latency);
	}
	return out;
}

// Plans pairs from pc until a branch with its delay slot, a program end, the pair limit or the end
// of micro memory. An empty plan means that the first pair could not be taken; exit and nextPc are
// then not set.
void planBlock(int unit, const uint8_t* micro, uint32_t microBytes, uint32_t pc, const PipelineState& entry,
	uint32_t maxPairs, BlockPlan& out)
{
	out = BlockPlan{};
	out.pairs.reserve(maxPairs);
	PipelineShadow s;
	s.p = entry;
	// The delay slot mark applies to the first pair only and lives on in branchPending; left set,
	// it would reach the exit state.
	s.p.delaySlotEntry = 0;
	// A block entered in a delay slot ends after it like a jump: the target is in the register file.
	bool branchPending = entry.delaySlotEntry != 0, jumpPending = branchPending;
	uint32_t branchTarget = 0;
	uint32_t at = pc;
	while (true)
	{
		uint32_t lower = 0, upper = 0;
		if (micro)
		{
			std::memcpy(&lower, micro + at, 4);
			std::memcpy(&upper, micro + at + 4, 4);
		}
		const bool branch = isBranch(lower, upper);
		// Left to the interpreter's step: a branch in an end sequence. A branch
		// in a delay slot starts the next block.
		const bool debugBits = (upper & (3u << 27)) != 0;
		// A branch in the delay slot a block starts in is that block's only pair.
		const bool nested = branch && branchPending && out.pairs.empty() && entry.delaySlotEntry;
		if (branch && (s.endCountdown || (branchPending && !nested)))
			break;
		VuCompiledPair d;
		vuDecodePair(unit, lower, upper, d);
		PairInfo pp;
		pp.pc = at;
		pp.lower = lower;
		pp.upper = upper;
		pp.upperUse = d.upperUse;
		pp.lowerUse = d.lowerUse;
		// Taken before the clock moves, so a pair that does not fit can be undone completely.
		pp.before = s;
		pp.branch = branch;
		pp.delaySlot = branchPending;
		pp.iBit = (upper & 0x80000000u) != 0;
		pp.debugStop = debugBits;
		pp.nested = nested;
		pp.kick = unit == 1 && !pp.iBit && d.lowerUse.pipe == kVuPipeXgkick;

		s.cur++;
		const int32_t pairStart = s.cur;
		// The count drops at the end of this pair and of the next, so the program ends after the
		// pair following the E bit.
		if (upper & (1u << 30))
			s.endCountdown = 2;
		pp.mBit = unit == 0 && (upper & (1u << 29));
		const VuRegisterUse& up = d.upperUse;
		const VuRegisterUse& lo = d.lowerUse;
		if (up.pipe == kVuPipeFmac)
		{
			testFmacRead(s, up.vfRead0, up.vfRead0Mask);
			testFmacRead(s, up.vfRead1, up.vfRead1Mask);
		}
		if (!pp.iBit)
		{
			switch (lo.pipe)
			{
				case kVuPipeFmac:
					testFmacRead(s, lo.vfRead0, lo.vfRead0Mask);
					testFmacRead(s, lo.vfRead1, lo.vfRead1Mask);
					break;
				case kVuPipeFdiv:
					testFmacRead(s, lo.vfRead0, lo.vfRead0Mask);
					testFmacRead(s, lo.vfRead1, lo.vfRead1Mask);
					if (s.p.fdivEnable)
						waitUntil(s, static_cast<int64_t>(s.p.fdivStart) + s.p.fdivLatency);
					break;
				case kVuPipeEfu:
					testFmacRead(s, lo.vfRead0, lo.vfRead0Mask);
					testFmacRead(s, lo.vfRead1, lo.vfRead1Mask);
					if (s.p.efuEnable)
					{
						// An operation behind a busy EFU waits one cycle less than the full
						// latency: started at 10 with latency 54, it is released at 63. The
						// shortened latency is stored, so retire sees the earlier result as due in
						// that same cycle.
						s.p.efuLatency--;
						s.efuMemLatency = s.p.efuLatency;
						s.efuLatencyTouched = true;
						waitUntil(s, static_cast<int64_t>(s.p.efuStart) + s.p.efuLatency);
					}
					break;
				case kVuPipeBranch:
					for (uint32_t i = 0; i < s.p.ialuCount; i++)
					{
						const PipelineState::Ialu& e = s.p.ialu[(s.p.ialuRead + i) & 3];
						if (!complete(s, e.start, e.latency) && (e.written & lo.viRead))
							waitUntil(s, static_cast<int64_t>(e.start) + e.latency);
					}
					break;
				default: break;
			}
			// Bits 1 to 15 are the VI registers that can stall; VI0 and the special registers
			// above them are masked off.
			if (lo.pipe != kVuPipeBranch && (lo.viRead & 0xfffeu))
				for (uint32_t i = 0; i < s.p.ialuCount; i++)
				{
					const PipelineState::Ialu& e = s.p.ialu[(s.p.ialuRead + i) & 3];
					if (!complete(s, e.start, e.latency) && (e.written & lo.viRead & 0xfffeu))
						waitUntil(s, static_cast<int64_t>(e.start) + e.latency);
				}
		}
		pp.retireCycle = s.cur;
		pp.stallCycles = static_cast<uint8_t>(std::min<int64_t>(255, static_cast<int64_t>(s.cur) - pairStart));
		// Read before this pair's own kick is counted, so a kick affects pacing only from the next
		// pair on.
		pp.paceKick = unit == 1 && s.p.kickMayRun;
		retire(s, pp);
		pp.statusLastInst = statusInstanceInForce(s.p);
		pp.spent = static_cast<uint8_t>(std::min<int64_t>(255, 1 + static_cast<int64_t>(s.cur) - pairStart));
		pp.backupAtHead = s.p.backupCycles;
		// Stalls use up the backup as well. A backup made with 2 cycles stands at 1 in the next
		// pair if that does not stall, and is gone if it stalls once.
		s.p.backupCycles = pp.spent >= s.p.backupCycles ? 0 : static_cast<uint8_t>(s.p.backupCycles - pp.spent);
		pp.backupCounted = s.p.backupCycles;
		pp.backupReg = s.p.backupCycles ? s.p.backupReg : 0;
		if (!pp.iBit)
		{
			// When both halves write the same register the upper one wins and the lower is
			// dropped. When the lower only reads it, the register is noted, since both halves read
			// values from before the pair.
			if (up.vfWrite && lo.vfWrite == up.vfWrite)
				pp.discard = true;
			else if (up.vfWrite && (lo.vfRead0 == up.vfWrite || lo.vfRead1 == up.vfWrite))
				pp.sharedVf = up.vfWrite;
			if (up.viWrite & kVuUseClip)
			{
				if (lo.viWrite & kVuUseClip)
					pp.discard = true;
				else if (lo.viRead & kVuUseClip)
					pp.sharedClip = true;
			}
		}

		if (!pp.iBit && !pp.discard)
			if (const int v = backedUpVi(lower); v >= 0)
			{
				if (!(s.p.backupCycles && s.p.backupReg == v))
					s.p.backupReg = static_cast<uint8_t>(v);
				s.p.backupCycles = 2;
			}
		// Without a live backup the register number is cleared, so that it cannot make otherwise
		// equal states differ.
		if (!s.p.backupCycles)
			s.p.backupReg = 0;
		pp.backupAfter = s.p.backupCycles;

		InstrTemp temp = pairInstrTemp(up, lo);
		if (up.pipe == kVuPipeFmac && vuUpperWritesFlags(upper))
			temp.flagWrite |= kVuUseMac;
		if (!foldInstrTemp(s, temp, pp))
		{
			s = pp.before;
			break;
		}

		if (pp.kick)
			s.p.kickMayRun = 1;
		if (s.endCountdown > 0 && --s.endCountdown == 0)
			pp.endsProgram = true;
		out.pairs.push_back(pp);
		out.lastHead = pp.before.cur;
		at += 8;

		if (pp.endsProgram || pp.mBit)
		{
			out.end = kEndDispatch;
			break;
		}
		if (pp.nested)
		{
			// Where it continues depends on both branches.
			out.end = kEndDispatch;
			break;
		}
		if (pp.delaySlot)
		{
			// In a jump through a register the target is known only at run time, so branchPc has
			// no meaning with kEndJump.
			out.end = jumpPending ? kEndJump : kEndBranch;
			out.branchPc = branchTarget;
			break;
		}
		if (branch)
		{
			branchPending = true;
			const uint32_t op = lower >> 25;
			jumpPending = op == 0x24 || op == 0x25;
			// Sign-extends the 11-bit offset, counted in pairs from the delay slot, as at has
			// already advanced. A branch at 0x10 with offset -1 targets 0x18 - 8 = 0x10, itself.
			// The mask wraps the target and needs microBytes to be a power of two.
			const int32_t imm11 = static_cast<int32_t>(lower << 21) >> 21;
			branchTarget = (at + static_cast<uint32_t>(imm11 * 8)) & (microBytes - 1);
		}
		if (at >= microBytes || out.pairs.size() >= maxPairs)
		{
			out.end = kEndFallThrough;
			break;
		}
	}
	if (out.pairs.empty())
		return;
	out.exit = s;
	// Not wrapped: a block that runs to the end of micro memory leaves microBytes here.
	out.nextPc = at;
	// A branch still in flight, or an end sequence still counting, leaves
	// the next pair to the interpreter's step.
	if (out.end == kEndFallThrough && (branchPending || s.endCountdown))
		out.end = kEndDispatch;
	// Covers an E bit in a delay slot: the branch is complete but one more pair has to run before
	// the program ends, so the block cannot link straight to its target.
	if (out.end != kEndDispatch && s.endCountdown)
		out.end = kEndDispatch;
}
