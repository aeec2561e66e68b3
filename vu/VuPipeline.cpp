/*
 * Models the VU pipelines' timing: results are computed early but become visible in the register
 * file only after their latency. The stall tests push the unit's cycle counter forward until an
 * instruction's sources are ready, the retire functions copy finished results into the visible
 * flag, Q and P registers, and the add functions queue new work stamped with the current cycle.
 * FMAC and integer entries sit in four-slot rings, while FDIV and EFU hold one operation apiece.
 * XGKICK data is paid for from the same counter, at two cycles per 16 bytes.
 */
#include "vu/VuPipeline.h"

#include "shim/QvvuShim.h"

#include <cstring>

namespace
{
	// The subtraction is unsigned, so start must not lie ahead of the cycle counter: a future
	// start would wrap to a huge age and pass as complete.
	bool complete(const VuRegisterFile& r, uint64_t start, uint32_t latency) { return r.cycle - start >= latency; }

	void waitUntil(VuRegisterFile& r, uint64_t at)
	{
		if (at > r.cycle)
			r.cycle = at;
	}

	void testFmacRead(VuRegisterFile& r, uint32_t reg, uint32_t mask)
	{
		// VF0 is constant, so reading it never has to wait.
		if (reg == 0)
			return;
		const uint32_t count = r.fmacCount, pos = r.fmacReadPos;
		for (uint32_t i = 0; i < count; i++)
		{
			const VuFmacPipeEntry& e = r.fmacPipe[(pos + i) & 3];
			if (complete(r, e.start, e.latency))
				continue;
			// Registers and field masks must both match: a pending write to x does not delay a
			// read of y. With several matches the latest end wins, since waitUntil only moves
			// forward.
			if ((e.upperReg == reg && (e.upperMask & mask)) || (e.lowerReg == reg && (e.lowerMask & mask)))
				waitUntil(r, e.start + e.latency);
		}
	}

	void retireFmac(VuRegisterFile& r)
	{
		const VuFmacPipeEntry& e = r.fmacPipe[r.fmacReadPos];
		uint32_t& status = r.vi[kVuStatus].u[0];
		if (e.flagWrite & kVuUseClip)
			r.vi[kVuClip].u[0] = e.clip;
		if (e.flagWrite & kVuUseStatus)
			status = (e.status & 0xfcfu) | (status & 0x030u);
		else if (e.flagWrite & kVuUseMac)
			status = ((status | ((e.status & 0xfu) << 6)) & 0xff0u) | (e.status & 0xfu);
		else // no flags of its own: what an FSSET cleared stays clear
			status = (status & 0xff0u) | (e.status & 0xfu);
		r.vi[kVuMac].u[0] = e.mac;
		r.fmacReadPos = (r.fmacReadPos + 1) & 3;
		r.fmacCount--;
	}

	void retireFdiv(VuRegisterFile& r)
	{
		r.vi[kVuQ].u[0] = r.fdivPipe.value.u[0];
		// I and D land with Q and stick in IS and DS until an FSSET clears them.
		uint32_t& status = r.vi[kVuStatus].u[0];
		const uint32_t flags = r.fdivPipe.status & 0x030u;
		status = (status & 0xfcfu) | flags | (flags << 6);
		r.fdivPipe.enable = 0;
	}

	void retireEfu(VuRegisterFile& r)
	{
		r.vi[kVuP].u[0] = r.efuPipe.value.u[0];
		r.efuPipe.enable = 0;
	}

	void retireIalu(VuRegisterFile& r)
	{
		r.ialuReadPos = (r.ialuReadPos + 1) & 3;
		r.ialuCount--;
	}
} // namespace

void vuPipeTestUpperStalls(VuRegisterFile& r, const VuRegisterUse& use)
{
	if (use.pipe != kVuPipeFmac)
		return;
	testFmacRead(r, use.vfRead0, use.vfRead0Mask);
	testFmacRead(r, use.vfRead1, use.vfRead1Mask);
}

void vuPipeTestLowerStalls(VuRegisterFile& r, const VuRegisterUse& use)
{
	switch (use.pipe)
	{
		case kVuPipeFmac:
			testFmacRead(r, use.vfRead0, use.vfRead0Mask);
			testFmacRead(r, use.vfRead1, use.vfRead1Mask);
			break;
		case kVuPipeFdiv:
			testFmacRead(r, use.vfRead0, use.vfRead0Mask);
			testFmacRead(r, use.vfRead1, use.vfRead1Mask);
			// The divider has a single slot, so a new operation waits for the previous one. The
			// finished result still needs a retire pass before vuPipeAddLower reuses the slot, or
			// it is lost.
			if (r.fdivPipe.enable)
				waitUntil(r, r.fdivPipe.start + r.fdivPipe.latency);
			break;
		case kVuPipeEfu:
			testFmacRead(r, use.vfRead0, use.vfRead0Mask);
			testFmacRead(r, use.vfRead1, use.vfRead1Mask);
			if (r.efuPipe.enable)
			{
				// A waiting EFU operation gets going one cycle before the full latency, and the
				// shortened value also decides when the earlier result retires. Start 100 with
				// latency 29 releases the wait at 128.
				r.efuPipe.latency--;
				waitUntil(r, r.efuPipe.start + r.efuPipe.latency);
			}
			break;
		case kVuPipeBranch:
		{
			const uint32_t count = r.ialuCount, pos = r.ialuReadPos;
			for (uint32_t i = 0; i < count; i++)
			{
				const VuIaluPipeEntry& e = r.ialuPipe[(pos + i) & 3];
				if (!complete(r, e.start, e.latency) && (e.written & use.viRead))
					waitUntil(r, e.start + e.latency);
			}
			break;
		}
		default:
			break;
	}
	// Any other reader of an integer register waits for a load into it too.
	if (use.pipe != kVuPipeBranch && (use.viRead & 0xfffeu))
	{
		const uint32_t count = r.ialuCount, pos = r.ialuReadPos;
		for (uint32_t i = 0; i < count; i++)
		{
			const VuIaluPipeEntry& e = r.ialuPipe[(pos + i) & 3];
			if (!complete(r, e.start, e.latency) && (e.written & use.viRead & 0xfffeu))
				waitUntil(r, e.start + e.latency);
		}
	}
}

void vuPipeRetirePasses(VuRegisterFile& r)
{
	bool retired = true;
	while (retired)
	{
		retired = false;
		// Only the oldest entry is tested, so entries leave in order. FMAC goes before FDIV so
		// that a status write finishing on the same cycle cannot wipe the divider's new sticky
		// bits.
		while (r.fmacCount && complete(r, r.fmacPipe[r.fmacReadPos].start, r.fmacPipe[r.fmacReadPos].latency))
		{
			retireFmac(r);
			retired = true;
		}
		if (r.fdivPipe.enable && complete(r, r.fdivPipe.start, r.fdivPipe.latency))
		{
			retireFdiv(r);
			retired = true;
		}
		if (r.efuPipe.enable && complete(r, r.efuPipe.start, r.efuPipe.latency))
		{
			retireEfu(r);
			retired = true;
		}
		while (r.ialuCount && complete(r, r.ialuPipe[r.ialuReadPos].start, r.ialuPipe[r.ialuReadPos].latency))
		{
			retireIalu(r);
			retired = true;
		}
	}
}

void vuPipeRetireCompleted(VuRegisterFile& r)
{
	vuPipeRetirePasses(r);
	// Leaves lastCycle one below cycle: at cycle 110 with lastCycle 99, 10 cycles are credited and
	// lastCycle becomes 109, so a repeat at the same cycle credits 0.
	if (&r == vu1Regs && r.xgkick.active)
		vuXgkickTransfer(static_cast<int32_t>(static_cast<uint32_t>(r.cycle) -
							 static_cast<uint32_t>(r.xgkick.lastCycle) - 1u),
			false);
}

// Must run before the add functions, which share this slot for both halves of a pair. Clearing it
// matters because vuPipeAddLower ORs into flagWrite.
void vuPipeOpenFmacEntry(VuRegisterFile& r)
{
	std::memset(&r.fmacPipe[r.fmacWritePos], 0, sizeof(VuFmacPipeEntry));
	r.fmacCount++;
}

void vuPipeAddUpper(VuRegisterFile& r, const VuRegisterUse& use)
{
	if (use.pipe != kVuPipeFmac)
		return;
	VuFmacPipeEntry& e = r.fmacPipe[r.fmacWritePos];
	e.start = r.cycle;
	e.latency = 4;
	e.upperReg = use.vfWrite;
	e.upperMask = use.vfWriteMask;
	e.flagWrite = use.viWrite;
	e.mac = r.macFlag;
	e.status = r.statusFlag;
	e.clip = r.clipFlag;
}

void vuPipeAddLower(VuRegisterFile& r, const VuRegisterUse& use)
{
	switch (use.pipe)
	{
		case kVuPipeFmac:
		{
			VuFmacPipeEntry& e = r.fmacPipe[r.fmacWritePos];
			e.start = r.cycle;
			e.latency = 4;
			e.lowerReg = use.vfWrite;
			e.lowerMask = use.vfWriteMask;
			e.flagWrite |= use.viWrite;
			e.mac = r.macFlag;
			e.status = r.statusFlag;
			e.clip = r.clipFlag;
			break;
		}
		case kVuPipeFdiv:
			// An operation of this pipe that does not write Q can stall but starts nothing.
			if (use.viWrite & kVuUseQ)
			{
				r.fdivPipe.start = r.cycle;
				r.fdivPipe.value = r.q;
				r.fdivPipe.status = r.statusFlag;
				r.fdivPipe.enable = 1;
				r.fdivPipe.latency = static_cast<uint32_t>(use.cycles);
			}
			break;
		case kVuPipeEfu:
			if (use.viWrite & kVuUseP)
			{
				r.efuPipe.start = r.cycle;
				r.efuPipe.value = r.p;
				r.efuPipe.enable = 1;
				r.efuPipe.latency = static_cast<uint32_t>(use.cycles);
			}
			break;
		case kVuPipeIalu:
			if (use.cycles)
			{
				VuIaluPipeEntry& e = r.ialuPipe[r.ialuWritePos];
				e.start = r.cycle;
				e.latency = static_cast<uint32_t>(use.cycles);
				e.written = use.viWrite;
				r.ialuWritePos = (r.ialuWritePos + 1) & 3;
				r.ialuCount++;
			}
			break;
		default:
			break;
	}
}

// Drains the four pipes, advancing the clock just as far as the slowest needs. At cycle 100, a
// divide started at 98 with latency 7 moves it to 105, by which time an FMAC entry from 99 is
// already done.
void vuPipeFlushAll(VuRegisterFile& r)
{
	auto settle = [&](uint64_t start, uint32_t latency) {
		if (r.cycle - start < latency)
			r.cycle = start + latency;
	};
	if (r.fdivPipe.enable)
	{
		settle(r.fdivPipe.start, r.fdivPipe.latency);
		retireFdiv(r);
	}
	if (r.efuPipe.enable)
	{
		settle(r.efuPipe.start, r.efuPipe.latency);
		retireEfu(r);
	}
	while (r.fmacCount)
	{
		settle(r.fmacPipe[r.fmacReadPos].start, r.fmacPipe[r.fmacReadPos].latency);
		retireFmac(r);
	}
	while (r.ialuCount)
	{
		settle(r.ialuPipe[r.ialuReadPos].start, r.ialuPipe[r.ialuReadPos].latency);
		retireIalu(r);
	}
}

void vuXgkickTransfer(int32_t cycles, bool flush)
{
	VuRegisterFile& r = *vu1Regs;
	VuXgkickState& x = r.xgkick;
	if (!x.active)
		return;
	uint32_t& vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
	x.credit += static_cast<uint32_t>(cycles);
	x.lastCycle += static_cast<int64_t>(cycles);
	while (x.active)
	{
		if (!flush && x.credit < 2)
			return;
		if (x.remaining == 0)
		{
			const uint32_t size = QvvuShim::Path1PacketSize(vuGifUnit, 0, r.dataMemory, x.address, 0xffffffffu, flush);
			// Bit 31 marks the last part of the packet; the low 16 bits give its size in bytes.
			x.endOfPacket = size >> 31;
			x.remaining = size & 0xffff;
			x.room = 0x4000 - x.address;
			if (x.remaining == 0)
			{
				x.active = 0;
				break;
			}
		}
		uint32_t n = x.remaining / 16;
		if (!flush && n > x.credit / 2)
			n = x.credit / 2;
		// Stops at the end of the 16 KB data memory; the next round continues from address 0. With
		// 64 bytes left at 0x3fe0 and credit 5, n goes from 4 to 2, leaving 32 bytes, credit 1 and
		// address 0.
		if (n > x.room / 16)
			n = x.room / 16;
		QvvuShim::XgkickTransfer(vuGifUnit, 0x100, r.dataMemory + x.address, n * 16, 1);
		if ((vpuStat & 0x100) && flush)
			r.cycle += 2ull * n;
		x.credit -= 2 * n;
		x.remaining -= 16 * n;
		x.address = (x.address + 16 * n) & 0x3fff;
		x.room = 0x4000 - x.address;
		if (x.remaining == 0 && x.endOfPacket)
		{
			x.active = 0;
			vpuStat &= ~0x1000u;
			if (vifRegisterImage[1][kVifImageStat] & 0x8)
				vifRegisterImage[1][kVifImageStat] &= ~0x8u;
		}
	}
	if (!flush)
		return;
	// The flush may have advanced the clock, so more entries can be due. Calling
	// vuPipeRetireCompleted instead could lead back into this function.
	vuPipeRetirePasses(r);
}
