#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopMemory.h"

namespace kw2x::iop::detail
{
	void raiseException(IopCpuState& s, uint32_t code, uint32_t pc, bool inDelaySlot, std::optional<uint32_t> badAddress)
	{
		uint32_t cause = (s.cop0[r3000::Cause] & 0x7fffff83u) | (code << 2);
		if (inDelaySlot)
			cause |= 0x80000000u;
		s.cop0[r3000::Cause] = cause;
		s.cop0[r3000::EPC] = inDelaySlot ? pc - 4 : pc;
		if ((code == r3000::AddressLoad || code == r3000::AddressStore) && badAddress)
			s.cop0[r3000::BadVAddr] = *badAddress;
		const uint32_t sr = s.cop0[r3000::SR];
		s.cop0[r3000::SR] = (sr & ~0x3fu) | ((sr & 0xfu) << 2);
		s.pc = (s.cop0[r3000::SR] & (1u << 22)) ? 0xbfc00180u : 0x80000080u;
		s.loadPending = false;
		s.nextIsDelaySlot = false;
		s.branchTarget = 0;
		s.exceptionTaken = true;
	}

	bool addWithOverflow(IopCpuState& s, uint32_t a, uint32_t b, uint32_t destination)
	{
		const uint32_t sum = a + b;
		if (((a ^ sum) & (b ^ sum)) >> 31)
			return false;
		if (destination)
			s.gpr[destination] = sum;
		return true;
	}

	void landPendingLoad(IopCpuState& s)
	{
		if (s.loadPending && s.pendingLoadRegister)
			s.gpr[s.pendingLoadRegister] = s.pendingLoadValue;
		s.loadPending = false;
	}

	namespace
	{
		constexpr uint32_t kMaskL[4] = {0x00ffffff, 0x0000ffff, 0x000000ff, 0};
		constexpr uint32_t kShiftL[4] = {24, 16, 8, 0};
		constexpr uint32_t kMaskR[4] = {0, 0xff000000, 0xffff0000, 0xffffff00};
		constexpr uint32_t kShiftR[4] = {0, 8, 16, 24};
	} // namespace

	bool stepR3000(IopMemory& mem, IopCpuState& s)
	{
		const uint32_t pc = s.pc;
		const uint32_t instr = mem.read32(pc);
		const bool inDelay = s.nextIsDelaySlot;
		const uint32_t savedTarget = s.branchTarget;
		s.nextIsDelaySlot = false;
		s.yield = false;
		s.exceptionTaken = false;

		const uint32_t op = instr >> 26;
		const uint32_t rs = (instr >> 21) & 31;
		const uint32_t rt = (instr >> 16) & 31;
		const uint32_t rd = (instr >> 11) & 31;
		const uint32_t shamt = (instr >> 6) & 31;
		const uint32_t funct = instr & 63;
		const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(instr & 0xffff)));
		const uint32_t zimm = instr & 0xffff;
		uint32_t* const r = s.gpr;
		const uint32_t vs = r[rs];
		const uint32_t vt = r[rt];

		uint32_t written = 0; // register written at once (0: none)
		bool load = false;
		uint32_t loadReg = 0, loadValue = 0;
		bool branch = false;
		uint32_t target = 0;

		auto except = [&](uint32_t code, std::optional<uint32_t> bad = std::nullopt) {
			raiseException(s, code, pc, inDelay, bad);
			return !s.halted;
		};
		auto setReg = [&](uint32_t reg, uint32_t value) {
			if (reg)
			{
				r[reg] = value;
				written = reg;
			}
		};
		auto branchIf = [&](bool cond) {
			if (cond)
			{
				branch = true;
				target = pc + 4 + (simm << 2);
			}
		};
		auto delayedLoad = [&](uint32_t reg, uint32_t value) {
			load = true;
			loadReg = reg;
			loadValue = value;
		};
		// The value a merging load sees: a load of the same register still in
		// flight is forwarded, as the hardware does for LWL/LWR pairs.
		auto mergeBase = [&]() { return (s.loadPending && s.pendingLoadRegister == rt) ? s.pendingLoadValue : vt; };

		switch (op)
		{
		case 0x00:
			switch (funct)
			{
			case 0x00: setReg(rd, vt << shamt); break;
			case 0x02: setReg(rd, vt >> shamt); break;
			case 0x03: setReg(rd, static_cast<uint32_t>(static_cast<int32_t>(vt) >> shamt)); break;
			case 0x04: setReg(rd, vt << (vs & 31)); break;
			case 0x06: setReg(rd, vt >> (vs & 31)); break;
			case 0x07: setReg(rd, static_cast<uint32_t>(static_cast<int32_t>(vt) >> (vs & 31))); break;
			case 0x08:
				branch = true;
				target = vs;
				break;
			case 0x09:
				setReg(rd ? rd : 31, pc + 8);
				branch = true;
				target = r[rs];
				break;
			case 0x0c: return except(r3000::Syscall);
			case 0x0d: return except(r3000::Breakpoint);
			case 0x10: setReg(rd, s.hi); break;
			case 0x11: s.hi = vs; break;
			case 0x12: setReg(rd, s.lo); break;
			case 0x13: s.lo = vs; break;
			case 0x18:
			{
				const int64_t p = static_cast<int64_t>(static_cast<int32_t>(vs)) * static_cast<int32_t>(vt);
				s.lo = static_cast<uint32_t>(p);
				s.hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
				break;
			}
			case 0x19:
			{
				const uint64_t p = static_cast<uint64_t>(vs) * vt;
				s.lo = static_cast<uint32_t>(p);
				s.hi = static_cast<uint32_t>(p >> 32);
				break;
			}
			case 0x1a:
			{
				const int32_t n = static_cast<int32_t>(vs), d = static_cast<int32_t>(vt);
				if (d == 0)
				{
					s.lo = n < 0 ? 1u : 0xffffffffu;
					s.hi = vs;
				}
				else if (vs == 0x80000000u && d == -1)
				{
					s.lo = 0x80000000u;
					s.hi = 0;
				}
				else
				{
					s.lo = static_cast<uint32_t>(n / d);
					s.hi = static_cast<uint32_t>(n % d);
				}
				break;
			}
			case 0x1b:
				if (vt == 0)
				{
					s.lo = 0xffffffffu;
					s.hi = vs;
				}
				else
				{
					s.lo = vs / vt;
					s.hi = vs % vt;
				}
				break;
			case 0x20:
				if (!addWithOverflow(s, vs, vt, rd))
					return except(r3000::Overflow);
				written = rd;
				break;
			case 0x21: setReg(rd, vs + vt); break;
			case 0x22:
			{
				const uint32_t d = vs - vt;
				if (((vs ^ vt) & (vs ^ d)) >> 31)
					return except(r3000::Overflow);
				setReg(rd, d);
				break;
			}
			case 0x23: setReg(rd, vs - vt); break;
			case 0x24: setReg(rd, vs & vt); break;
			case 0x25: setReg(rd, vs | vt); break;
			case 0x26: setReg(rd, vs ^ vt); break;
			case 0x27: setReg(rd, ~(vs | vt)); break;
			case 0x2a: setReg(rd, static_cast<int32_t>(vs) < static_cast<int32_t>(vt) ? 1 : 0); break;
			case 0x2b: setReg(rd, vs < vt ? 1 : 0); break;
			default: return except(r3000::ReservedInstruction);
			}
			break;
		case 0x01:
			switch (rt)
			{
			case 0x00: branchIf(static_cast<int32_t>(vs) < 0); break;
			case 0x01: branchIf(static_cast<int32_t>(vs) >= 0); break;
			case 0x10:
				setReg(31, pc + 8);
				branchIf(static_cast<int32_t>(r[rs]) < 0);
				break;
			case 0x11:
				setReg(31, pc + 8);
				branchIf(static_cast<int32_t>(r[rs]) >= 0);
				break;
			default: return except(r3000::ReservedInstruction);
			}
			break;
		case 0x02:
		case 0x03:
			if (op == 0x03)
				setReg(31, pc + 8);
			branch = true;
			target = ((instr & 0x3ffffff) << 2) | ((pc + 4) & 0xf0000000u);
			break;
		case 0x04: branchIf(vs == vt); break;
		case 0x05: branchIf(vs != vt); break;
		case 0x06: branchIf(static_cast<int32_t>(vs) <= 0); break;
		case 0x07: branchIf(static_cast<int32_t>(vs) > 0); break;
		case 0x08:
			if (!addWithOverflow(s, vs, simm, rt))
				return except(r3000::Overflow);
			written = rt;
			break;
		case 0x09: setReg(rt, vs + simm); break;
		case 0x0a: setReg(rt, static_cast<int32_t>(vs) < static_cast<int32_t>(simm) ? 1 : 0); break;
		case 0x0b: setReg(rt, vs < simm ? 1 : 0); break;
		case 0x0c: setReg(rt, vs & zimm); break;
		case 0x0d: setReg(rt, vs | zimm); break;
		case 0x0e: setReg(rt, vs ^ zimm); break;
		case 0x0f: setReg(rt, zimm << 16); break;
		case 0x10:
			if (rs == 0)
				delayedLoad(rt, s.cop0[rd]);
			else if (rs == 4)
				s.cop0[rd] = vt;
			else if (rs == 16 && funct == 0x10)
			{
				const uint32_t sr = s.cop0[r3000::SR];
				s.cop0[r3000::SR] = (sr & ~0xfu) | ((sr >> 2) & 0xfu);
			}
			else
				return except(r3000::ReservedInstruction);
			break;
		default:
		{
			const uint32_t ea = vs + simm;
			switch (op)
			{
			case 0x20: delayedLoad(rt, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mem.read8(ea))))); break;
			case 0x21:
				if (ea & 1)
					return except(r3000::AddressLoad, ea);
				delayedLoad(rt, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(mem.read16(ea)))));
				break;
			case 0x22:
			{
				const uint32_t k = ea & 3;
				const uint32_t word = mem.read32(ea & ~3u);
				delayedLoad(rt, (mergeBase() & kMaskL[k]) | (word << kShiftL[k]));
				break;
			}
			case 0x23:
				if (ea & 3)
					return except(r3000::AddressLoad, ea);
				delayedLoad(rt, mem.read32(ea));
				break;
			case 0x24: delayedLoad(rt, mem.read8(ea)); break;
			case 0x25:
				if (ea & 1)
					return except(r3000::AddressLoad, ea);
				delayedLoad(rt, mem.read16(ea));
				break;
			case 0x26:
			{
				const uint32_t k = ea & 3;
				const uint32_t word = mem.read32(ea & ~3u);
				delayedLoad(rt, (mergeBase() & kMaskR[k]) | (word >> kShiftR[k]));
				break;
			}
			case 0x28: mem.write8(ea, static_cast<uint8_t>(vt)); break;
			case 0x29:
				if (ea & 1)
					return except(r3000::AddressStore, ea);
				mem.write16(ea, static_cast<uint16_t>(vt));
				break;
			case 0x2a:
			{
				const uint32_t k = ea & 3;
				const uint32_t m = mem.read32(ea & ~3u);
				uint32_t v;
				switch (k)
				{
				case 0: v = (m & 0xffffff00u) | (vt >> 24); break;
				case 1: v = (m & 0xffff0000u) | (vt >> 16); break;
				case 2: v = (m & 0xff000000u) | (vt >> 8); break;
				default: v = vt; break;
				}
				mem.write32(ea & ~3u, v);
				break;
			}
			case 0x2b:
				if (ea & 3)
					return except(r3000::AddressStore, ea);
				mem.write32(ea, vt);
				break;
			case 0x2e:
			{
				const uint32_t k = ea & 3;
				const uint32_t m = mem.read32(ea & ~3u);
				uint32_t v;
				switch (k)
				{
				case 0: v = vt; break;
				case 1: v = (m & 0xffu) | (vt << 8); break;
				case 2: v = (m & 0xffffu) | (vt << 16); break;
				default: v = (m & 0xffffffu) | (vt << 24); break;
				}
				mem.write32(ea & ~3u, v);
				break;
			}
			default: return except(r3000::ReservedInstruction);
			}
			break;
		}
		}

		r[0] = 0;
		if (s.loadPending)
		{
			if (s.pendingLoadRegister && s.pendingLoadRegister != written)
				r[s.pendingLoadRegister] = s.pendingLoadValue;
			s.loadPending = false;
		}
		if (load && loadReg)
		{
			s.loadPending = true;
			s.pendingLoadRegister = loadReg;
			s.pendingLoadValue = loadValue;
		}
		r[0] = 0;
		if (inDelay)
			s.pc = savedTarget;
		else
		{
			if (branch)
			{
				s.branchTarget = target;
				s.nextIsDelaySlot = true;
			}
			s.pc = pc + 4;
		}
		return !s.halted;
	}
} // namespace kw2x::iop::detail

namespace kw2x::iop::detail
{
	uint32_t runR3000Fast(IopMemory& mem, IopCpuState& s, uint32_t maxSteps)
	{
		uint8_t* const ram = mem.ram();
		uint8_t* const written = mem.writtenMap();
		// The registers in a local copy: RAM stores through a byte pointer could
		// otherwise alias the state and force a reload after every store.
		uint32_t r[32];
		__builtin_memcpy(r, s.gpr, sizeof(r));
		uint32_t hi = s.hi, lo = s.lo;
		// pc and the pc after it; a taken branch changes the one after the delay slot.
		uint32_t pc = s.pc;
		bool delay = s.nextIsDelaySlot;
		uint32_t npc = delay ? s.branchTarget : pc + 4;
		// The load in flight; register 0 means none.
		uint32_t pendingReg = s.loadPending ? s.pendingLoadRegister : 0, pendingValue = s.pendingLoadValue;
		uint32_t steps = 0;

		// A RAM word (or smaller) the fast path may touch: aligned and in RAM.
		auto inRam = [](uint32_t ea, uint32_t size) {
			const uint32_t p = ea & 0x1fffffff;
			return (ea & (size - 1)) == 0 && p <= kIopRamSize - size;
		};

		while (steps < maxSteps)
		{
			const uint32_t pcp = pc & 0x1fffffff;
			if ((pc & 3) || pcp > kIopRamSize - 4)
				break;
			uint32_t instr;
			__builtin_memcpy(&instr, ram + pcp, 4);
			if (instr == 0x03E00008)
				break;

			const uint32_t op = instr >> 26;
			const uint32_t rs = (instr >> 21) & 31;
			const uint32_t rt = (instr >> 16) & 31;
			const uint32_t rd = (instr >> 11) & 31;
			const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(instr & 0xffff)));
			const uint32_t vs = r[rs];
			const uint32_t vt = r[rt];

			uint32_t dest = 0, value = 0; // register written at once
			uint32_t loadReg = 0, loadValue = 0;
			bool branch = false;
			uint32_t target = 0;

			switch (op)
			{
			case 0x00:
			{
				const uint32_t shamt = (instr >> 6) & 31;
				dest = rd;
				switch (instr & 63)
				{
				case 0x00: value = vt << shamt; break;
				case 0x02: value = vt >> shamt; break;
				case 0x03: value = static_cast<uint32_t>(static_cast<int32_t>(vt) >> shamt); break;
				case 0x04: value = vt << (vs & 31); break;
				case 0x06: value = vt >> (vs & 31); break;
				case 0x07: value = static_cast<uint32_t>(static_cast<int32_t>(vt) >> (vs & 31)); break;
				case 0x08:
					dest = 0;
					branch = true;
					target = vs;
					break;
				case 0x09:
					dest = rd ? rd : 31;
					value = pc + 8;
					branch = true;
					target = rs == dest ? value : vs; // the link is written before rs is read
					break;
				case 0x10: value = hi; break;
				case 0x11:
					dest = 0;
					hi = vs;
					break;
				case 0x12: value = lo; break;
				case 0x13:
					dest = 0;
					lo = vs;
					break;
				case 0x18:
				{
					dest = 0;
					const int64_t p = static_cast<int64_t>(static_cast<int32_t>(vs)) * static_cast<int32_t>(vt);
					lo = static_cast<uint32_t>(p);
					hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
					break;
				}
				case 0x19:
				{
					dest = 0;
					const uint64_t p = static_cast<uint64_t>(vs) * vt;
					lo = static_cast<uint32_t>(p);
					hi = static_cast<uint32_t>(p >> 32);
					break;
				}
				case 0x1b:
					dest = 0;
					if (vt == 0)
					{
						lo = 0xffffffffu;
						hi = vs;
					}
					else
					{
						lo = vs / vt;
						hi = vs % vt;
					}
					break;
				case 0x21: value = vs + vt; break;
				case 0x23: value = vs - vt; break;
				case 0x24: value = vs & vt; break;
				case 0x25: value = vs | vt; break;
				case 0x26: value = vs ^ vt; break;
				case 0x27: value = ~(vs | vt); break;
				case 0x2a: value = static_cast<int32_t>(vs) < static_cast<int32_t>(vt) ? 1 : 0; break;
				case 0x2b: value = vs < vt ? 1 : 0; break;
				default: goto leave; // traps, signed divide and the trapping add and subtract
				}
				break;
			}
			case 0x01:
				switch (rt)
				{
				case 0x00: branch = static_cast<int32_t>(vs) < 0; break;
				case 0x01: branch = static_cast<int32_t>(vs) >= 0; break;
				case 0x10:
				case 0x11:
					dest = 31;
					value = pc + 8;
					branch = (rt == 0x10) == (static_cast<int32_t>(rs == 31 ? value : vs) < 0);
					break;
				default: goto leave;
				}
				target = pc + 4 + (simm << 2);
				break;
			case 0x02:
			case 0x03:
				if (op == 0x03)
				{
					dest = 31;
					value = pc + 8;
				}
				branch = true;
				target = ((instr & 0x3ffffff) << 2) | ((pc + 4) & 0xf0000000u);
				break;
			case 0x04: branch = vs == vt; target = pc + 4 + (simm << 2); break;
			case 0x05: branch = vs != vt; target = pc + 4 + (simm << 2); break;
			case 0x06: branch = static_cast<int32_t>(vs) <= 0; target = pc + 4 + (simm << 2); break;
			case 0x07: branch = static_cast<int32_t>(vs) > 0; target = pc + 4 + (simm << 2); break;
			case 0x09: dest = rt; value = vs + simm; break;
			case 0x0a: dest = rt; value = static_cast<int32_t>(vs) < static_cast<int32_t>(simm) ? 1 : 0; break;
			case 0x0b: dest = rt; value = vs < simm ? 1 : 0; break;
			case 0x0c: dest = rt; value = vs & (instr & 0xffff); break;
			case 0x0d: dest = rt; value = vs | (instr & 0xffff); break;
			case 0x0e: dest = rt; value = vs ^ (instr & 0xffff); break;
			case 0x0f: dest = rt; value = instr << 16; break;
			case 0x20:
			case 0x24:
			{
				const uint32_t ea = vs + simm;
				if (!inRam(ea, 1))
					goto leave;
				const uint8_t b = ram[ea & 0x1fffffff];
				loadReg = rt;
				loadValue = op == 0x20 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))) : b;
				break;
			}
			case 0x21:
			case 0x25:
			{
				const uint32_t ea = vs + simm;
				if (!inRam(ea, 2))
					goto leave;
				uint16_t h;
				__builtin_memcpy(&h, ram + (ea & 0x1fffffff), 2);
				loadReg = rt;
				loadValue = op == 0x21 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h))) : h;
				break;
			}
			case 0x23:
			{
				const uint32_t ea = vs + simm;
				if (!inRam(ea, 4))
					goto leave;
				__builtin_memcpy(&loadValue, ram + (ea & 0x1fffffff), 4);
				loadReg = rt;
				break;
			}
			case 0x28:
			{
				const uint32_t ea = vs + simm;
				if (!inRam(ea, 1))
					goto leave;
				ram[ea & 0x1fffffff] = static_cast<uint8_t>(vt);
				written[ea & 0x1fffffff] = 1;
				break;
			}
			case 0x29:
			{
				const uint32_t ea = vs + simm;
				if (!inRam(ea, 2))
					goto leave;
				const uint16_t h = static_cast<uint16_t>(vt);
				__builtin_memcpy(ram + (ea & 0x1fffffff), &h, 2);
				__builtin_memset(written + (ea & 0x1fffffff), 1, 2);
				break;
			}
			case 0x2b:
			{
				const uint32_t ea = vs + simm;
				if (!inRam(ea, 4))
					goto leave;
				__builtin_memcpy(ram + (ea & 0x1fffffff), &vt, 4);
				__builtin_memset(written + (ea & 0x1fffffff), 1, 4);
				break;
			}
			default: goto leave; // trapping adds, COP0, partial-word accesses, reserved
			}

			// A branch in a delay slot keeps to the first branch's target: leave it to the stepper.
			if (branch && delay)
				goto leave;
			r[dest] = value;
			if (pendingReg != dest)
				r[pendingReg] = pendingValue;
			r[0] = 0;
			pendingReg = loadReg;
			pendingValue = loadValue;
			pc = npc;
			npc = branch ? target : npc + 4;
			delay = branch;
			++steps;
		}
	leave:
		if (steps)
		{
			__builtin_memcpy(s.gpr, r, sizeof(r));
			s.hi = hi;
			s.lo = lo;
			s.pc = pc;
			s.nextIsDelaySlot = delay;
			if (delay)
				s.branchTarget = npc;
			s.loadPending = pendingReg != 0;
			s.pendingLoadRegister = pendingReg;
			s.pendingLoadValue = pendingValue;
			s.yield = false;
			s.exceptionTaken = false;
		}
		return steps;
	}
} // namespace kw2x::iop::detail
