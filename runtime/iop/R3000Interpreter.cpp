/*
 * Runs R3000 code in two ways that must leave the same state. stepR3000 executes one instruction
 * with full handling of exceptions, load delays and branch delay slots: R3000Step decodes and
 * executes, then retire updates the pipeline. runR3000Fast runs decoded blocks from the code cache
 * on a local copy of the registers. It stops before whatever it cannot do, such as an access
 * outside RAM or an overflow, with the state set up so that stepR3000 can go on there. With a
 * nonzero limit, a result of 0 from it means the next instruction has to be stepped.
 */
#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/R3000CodeCache.h"

#include <cstddef>
#include <iterator>

namespace kw2x::iop::detail
{
	// Records the cause and return address, pushes the mode bits and moves the pc to the vector.
	// It has to be the last thing an instruction does, because it settles the pc and the pending
	// load itself and retire is not run afterwards.
	void raiseException(IopCpuState& s, uint32_t code, uint32_t pc, bool inDelaySlot, std::optional<uint32_t> badAddress)
	{
		// Clears bit 31 and the code field in bits 2 to 6, then puts the new code there; the other
		// bits survive.
		uint32_t cause = (s.cop0[r3000::Cause] & 0x7fffff83u) | (code << 2);
		if (inDelaySlot)
			cause |= 0x80000000u;
		s.cop0[r3000::Cause] = cause;
		// After a fault in a delay slot the return address is the branch before it, so that
		// resuming runs the branch again. Bit 31 of Cause tells the handler about it.
		s.cop0[r3000::EPC] = inDelaySlot ? pc - 4 : pc;
		if ((code == r3000::AddressLoad || code == r3000::AddressStore) && badAddress)
			s.cop0[r3000::BadVAddr] = *badAddress;
		// The pairs of mode bits in SR bits 0 to 5 move up by one pair and the lowest becomes 0,
		// which means kernel mode with interrupts off. Low bits 000011 become 001100.
		const uint32_t sr = s.cop0[r3000::SR];
		s.cop0[r3000::SR] = (sr & ~0x3fu) | ((sr & 0xfu) << 2);
		// Bit 22 selects the boot ROM vector over the one in RAM.
		s.pc = (s.cop0[r3000::SR] & (1u << 22)) ? 0xbfc00180u : 0x80000080u;
		// The load before the faulting instruction has completed by now; the
		// handler sees its value.
		landPendingLoad(s);
		s.nextIsDelaySlot = false;
		s.branchTarget = 0;
		s.exceptionTaken = true;
	}

	// A signed sum overflows when its sign differs from that of both operands. 0x7fffffff + 1
	// gives 0x80000000 and returns false, with the destination unwritten so that the exception
	// handler sees its old value.
	bool addWithOverflow(IopCpuState& s, uint32_t a, uint32_t b, uint32_t destination)
	{
		const uint32_t sum = a + b;
		if (((a ^ sum) & (b ^ sum)) >> 31)
			return false;
		if (destination)
			s.gpr[destination] = sum;
		return true;
	}

	// Ends the load delay by hand. Register 0 is skipped, as it must stay 0.
	void landPendingLoad(IopCpuState& s)
	{
		if (s.loadPending && s.pendingLoadRegister)
			s.gpr[s.pendingLoadRegister] = s.pendingLoadValue;
		s.loadPending = false;
	}

	namespace
	{
		// Tables for the merging loads, indexed by the low two address bits: the mask picks the
		// register bits to keep and the shift places the memory word. For register 0x11223344,
		// word 0xAABBCCDD and offset 1, the left form gives 0xCCDD3344 and the right form
		// 0x11AABBCC.
		constexpr uint32_t kMaskL[4] = {0x00ffffff, 0x0000ffff, 0x000000ff, 0};
		constexpr uint32_t kShiftL[4] = {24, 16, 8, 0};
		constexpr uint32_t kMaskR[4] = {0, 0xff000000, 0xffff0000, 0xffffff00};
		constexpr uint32_t kShiftR[4] = {0, 8, 16, 24};

		// One instruction as it executes: its fields and operands, and what it
		// leaves for the pipeline (a register written at once, a delayed load,
		// a branch). Each phase returns false once it has raised an exception.
		struct R3000Step
		{
			R3000Step(IopMemory& memory, IopCpuState& state, uint32_t address, bool delaySlot)
				: mem(memory), s(state), pc(address), instr(memory.read32(address)), inDelay(delaySlot)
			{
			}

			IopMemory& mem;
			IopCpuState& s;
			const uint32_t pc;
			const uint32_t instr;
			const bool inDelay;
			// Members are initialised in declaration order, so instr has to stay above these
			// fields, and r, rs and rt above vs and vt.
			const uint32_t op = instr >> 26;
			const uint32_t rs = (instr >> 21) & 31;
			const uint32_t rt = (instr >> 16) & 31;
			const uint32_t rd = (instr >> 11) & 31;
			const uint32_t shamt = (instr >> 6) & 31;
			const uint32_t funct = instr & 63;
			const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(instr & 0xffff)));
			const uint32_t zimm = instr & 0xffff;
			uint32_t* const r = s.gpr;
			// Operands are read before execution, while a load in flight has not landed, so the
			// instruction after a load sees the register's old value.
			const uint32_t vs = r[rs];
			const uint32_t vt = r[rt];

			uint32_t written = 0; // register written at once (0: none)
			bool load = false;
			uint32_t loadReg = 0, loadValue = 0;
			bool branch = false;
			uint32_t target = 0;

			bool except(uint32_t code, std::optional<uint32_t> bad = std::nullopt)
			{
				raiseException(s, code, pc, inDelay, bad);
				return false;
			}
			// Noting the register in written keeps a load in flight from overwriting this newer
			// value in retire.
			void setReg(uint32_t reg, uint32_t value)
			{
				if (reg)
				{
					r[reg] = value;
					written = reg;
				}
			}
			void branchIf(bool cond)
			{
				if (cond)
				{
					branch = true;
					// Offsets count words from the delay slot: at pc 0x1000 an offset of -1 gives
					// 0x1004 - 4, the branch itself.
					target = pc + 4 + (simm << 2);
				}
			}
			// Only notes the load; retire puts it in flight, and it reaches the register one
			// instruction later.
			void delayedLoad(uint32_t reg, uint32_t value)
			{
				load = true;
				loadReg = reg;
				loadValue = value;
			}
			// The value a merging load sees: a load of the same register still in
			// flight is forwarded, as the hardware does for LWL/LWR pairs.
			uint32_t mergeBase() const { return (s.loadPending && s.pendingLoadRegister == rt) ? s.pendingLoadValue : vt; }

			// Opcodes from 0x11 upwards go to loadOrStore, whose default raises the reserved
			// instruction exception for those it does not know.
			bool execute()
			{
				switch (op)
				{
				case 0x00: return special();
				case 0x01: return regimm();
				case 0x10: return cop0();
				default: return op < 0x10 ? jumpOrImmediate() : loadOrStore();
				}
			}

			// The SPECIAL opcodes, by function field.
			bool special()
			{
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
					// rd = 0 discards the link, as any write to $zero.
					setReg(rd, pc + 8);
					branch = true;
					// Read after the link is written, so with rs equal to rd the jump goes to the
					// link address. The block handler for this instruction keeps the same order.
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
					// The signed product is formed in 64 bits: -1 times 2 leaves 0xfffffffe in lo
					// and 0xffffffff in hi.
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
						// A zero divisor raises no exception on this CPU. lo becomes 1 for a
						// negative dividend and all ones otherwise, and hi keeps the dividend.
						s.lo = n < 0 ? 1u : 0xffffffffu;
						s.hi = vs;
					}
					else if (vs == 0x80000000u && d == -1)
					{
						// The true quotient does not fit an int32_t and the C++ division would be
						// undefined, so the wrapped result is given directly.
						s.lo = 0x80000000u;
						s.hi = 0;
					}
					else
					{
						// Division truncates toward zero: -7 by 2 leaves -3 in lo and -1 in hi.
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
					// addWithOverflow has stored the sum itself, so written is set here as setReg
					// would do.
					written = rd;
					break;
				case 0x21: setReg(rd, vs + vt); break;
				case 0x22:
				{
					const uint32_t d = vs - vt;
					// A difference overflows when the operands differ in sign and the result's
					// sign differs from the first operand's, as in 0x80000000 - 1.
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
				return true;
			}

			// The REGIMM branches, by rt.
			bool regimm()
			{
				switch (rt)
				{
				case 0x00: branchIf(static_cast<int32_t>(vs) < 0); break;
				case 0x01: branchIf(static_cast<int32_t>(vs) >= 0); break;
				case 0x10:
					// The link is written even if the branch is not taken, and before rs is
					// tested, so a test of register 31 sees the link.
					setReg(31, pc + 8);
					branchIf(static_cast<int32_t>(r[rs]) < 0);
					break;
				case 0x11:
					setReg(31, pc + 8);
					branchIf(static_cast<int32_t>(r[rs]) >= 0);
					break;
				default: return except(r3000::ReservedInstruction);
				}
				return true;
			}

			bool jumpOrImmediate()
			{
				switch (op)
				{
				case 0x02:
				case 0x03:
					if (op == 0x03)
						setReg(31, pc + 8);
					branch = true;
					// The 26-bit field covers 256 MB; the top four bits come from the delay slot's
					// address.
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
				// The immediate is sign-extended and then compared as unsigned, so -1 stands for
				// 0xffffffff.
				case 0x0b: setReg(rt, vs < simm ? 1 : 0); break;
				// The logical forms take the immediate zero-extended, unlike the arithmetic ones.
				case 0x0c: setReg(rt, vs & zimm); break;
				case 0x0d: setReg(rt, vs | zimm); break;
				case 0x0e: setReg(rt, vs ^ zimm); break;
				case 0x0f: setReg(rt, zimm << 16); break;
				}
				return true;
			}

			bool cop0()
			{
				// A value read from COP0 arrives with the same delay as a load, while a write
				// takes effect at once.
				if (rs == 0)
					delayedLoad(rt, s.cop0[rd]);
				else if (rs == 4)
					s.cop0[rd] = vt;
				else if (rs == 16 && funct == 0x10)
				{
					// Pops the mode bits that raiseException pushed: 001100 becomes 000011, while
					// bits 4 and 5 stay as they are.
					const uint32_t sr = s.cop0[r3000::SR];
					s.cop0[r3000::SR] = (sr & ~0xfu) | ((sr >> 2) & 0xfu);
				}
				else
					return except(r3000::ReservedInstruction);
				return true;
			}

			bool loadOrStore()
			{
				// The sum wraps, so a sign-extended offset can point below the base. Alignment is
				// checked before memory is touched, so a misaligned store changes nothing in
				// memory.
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
					// Merges the low bytes of the aligned word into the top of the register, from
					// one byte at offset 0 to the whole word at offset 3.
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
					// The register's top bytes replace the low end of the aligned word. At offset
					// 1, 0x11223344 over 0xAABBCCDD gives 0xAABB1122.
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
					// The register's low bytes replace the upper end of the aligned word. At
					// offset 1, 0x11223344 over 0xAABBCCDD gives 0x223344DD.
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
				return true;
			}
		};

		// The end of a step: a load in flight lands (unless this instruction
		// wrote its register), this one's load goes in flight, and the pc moves
		// on, to the branch target after a delay slot.
		void retire(IopCpuState& s, const R3000Step& x, uint32_t savedTarget)
		{
			uint32_t* const r = s.gpr;
			r[0] = 0;
			if (s.loadPending)
			{
				// This instruction has read its operands by now, which makes the one-instruction
				// delay. If it wrote the same register, its value is the newer one and wins.
				if (s.pendingLoadRegister && s.pendingLoadRegister != x.written)
					r[s.pendingLoadRegister] = s.pendingLoadValue;
				s.loadPending = false;
			}
			// Has to follow the landing above, since both loads use the same pending fields.
			if (x.load && x.loadReg)
			{
				s.loadPending = true;
				s.pendingLoadRegister = x.loadReg;
				s.pendingLoadValue = x.loadValue;
			}
			r[0] = 0;
			// A branch inside a delay slot has no effect on the pc: the first branch's target is
			// used and x.branch is not looked at.
			if (x.inDelay)
				s.pc = savedTarget;
			else
			{
				if (x.branch)
				{
					// Set for taken branches only. The instruction after an untaken branch counts
					// as an ordinary one, and a fault in it returns to its own address.
					s.branchTarget = x.target;
					s.nextIsDelaySlot = true;
				}
				s.pc = x.pc + 4;
			}
		}
	} // namespace

	bool stepR3000(IopMemory& mem, IopCpuState& s)
	{
		// The marks left by the previous step are taken out and cleared first, because this step
		// may set them anew for the next one.
		const bool inDelay = s.nextIsDelaySlot;
		const uint32_t savedTarget = s.branchTarget;
		s.nextIsDelaySlot = false;
		s.yield = false;
		s.exceptionTaken = false;
		// A fetch from an address that is not a word's (a jump there) is an
		// address error at that address.
		if (s.pc & 3)
		{
			raiseException(s, r3000::AddressLoad, s.pc, inDelay, s.pc);
			return !s.halted;
		}
		R3000Step x(mem, s, s.pc, inDelay);
		// After an exception retire is skipped, because raiseException has already set the pc and
		// landed the load.
		if (x.execute())
			retire(s, x, savedTarget);
		return !s.halted;
	}
} // namespace kw2x::iop::detail


// ---- decoded blocks ----

namespace kw2x::iop::detail
{
	R3000CodeCache::R3000CodeCache() = default;
	R3000CodeCache::~R3000CodeCache() = default;

	// Drops all blocks at once, so pointers from find or insert are invalid afterwards.
	void R3000CodeCache::clear()
	{
		for (auto& page : m_pages)
			page.reset();
		// One chunk stays for the blocks decoded next.
		if (m_chunks.size() > 1)
			m_chunks.resize(1);
		// With no chunk at all, a full m_used makes the next insert allocate one.
		m_used = m_chunks.empty() ? kChunkBytes : 0;
	}

	// Copies a decoded block into the current chunk and enters it in the page table. pc must lie
	// in RAM, as m_pages covers just that range, and ops must hold count + 1 entries with the
	// closing op last.
	R3000Block* R3000CodeCache::insert(uint32_t pc, const R3000Op* ops, uint32_t count, uint32_t firstReads)
	{
		// Sizes are rounded up to 16 to keep blocks aligned. With 8-byte pointers an op takes 16
		// bytes, so three instructions and the closing op need 16 + 64 = 80.
		const size_t bytes = (offsetof(R3000Block, ops) + (count + 1) * sizeof(R3000Op) + 15) & ~size_t{15};
		if (m_used + bytes > kChunkBytes)
		{
			if (m_chunks.size() >= kMaxChunks)
				clear(); // keeps one chunk, empty
			else
			{
				m_chunks.push_back(std::make_unique<uint8_t[]>(kChunkBytes));
				m_used = 0;
			}
		}
		auto* b = reinterpret_cast<R3000Block*>(m_chunks.back().get() + m_used);
		m_used += bytes;
		b->pc = pc;
		b->count = count;
		b->firstReads = firstReads;
		b->pad = 0;
		__builtin_memcpy(b->ops, ops, (count + 1) * sizeof(R3000Op));
		const uint32_t p = pc & 0x1fffffff;
		auto& page = m_pages[p >> kPageShift];
		if (!page)
			page = std::make_unique<R3000Block*[]>(kPageWords);
		// Addresses that differ only in their top three bits share a slot. The newer block
		// replaces the older, and find compares the full pc so that one is not taken for the
		// other.
		page[(p >> 2) & (kPageWords - 1)] = b;
		return b;
	}

	namespace
	{
		// Handler kinds; the runner's label table follows this order.
		enum Kind : uint8_t
		{
			kNop, kSll, kSrl, kSra, kSllv, kSrlv, kSrav, kMfhi, kMflo, kMthi, kMtlo, kMult, kMultu, kDiv, kDivu,
			kAdd, kAddu, kSub, kSubu, kAnd, kOr, kXor, kNor, kSlt, kSltu,
			kAddi, kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLi,
			// Loads land at once: a load whose next instruction reads its register
			// ends its block, and then lands by the "pending" form after it.
			kLb, kLbu, kLh, kLhu, kLw, kLwl, kLwr,
			kLbP, kLbuP, kLhP, kLhuP, kLwP, kLwlP, kLwrP,
			kSb, kSh, kSw, kSwl, kSwr,
			kBeq, kBne, kBlez, kBgtz, kBltz, kBgez, kBltzal, kBgezal, kJ, kJal, kJr, kJalr,
			kEnd, kEndBranch, kStop,
			kKindCount
		};
		constexpr uint8_t kSink = 32;
		// Turns a landed load into its pending form: kLw + kPendingOffset is kLwP. Both groups
		// must list the loads in the same order for this.
		constexpr uint8_t kPendingOffset = kLbP - kLb;

		// These range tests rely on the enum order, so a new kind must not be placed inside a
		// range it does not belong to.
		constexpr bool isBranch(uint8_t k) { return k >= kBeq && k <= kJalr; }
		constexpr bool isLandedLoad(uint8_t k) { return k >= kLb && k <= kLwr; }

		// How buildBlock treats an instruction; an Unsupported one is left to stepR3000.
		enum class Class
		{
			Unsupported,
			Plain,
			Load,
			Store,
			Branch,
		};

		struct Decoded
		{
			R3000Op op{};
			uint32_t reads = 0;
			Class cls = Class::Unsupported;
		};

		// Turns one instruction into a block op. Immediates and branch targets are worked out here
		// once, so the handlers need not repeat it, and the registers read are collected as a mask
		// for the load delay checks.
		Decoded decode(uint32_t instr, uint32_t pc)
		{
			const uint32_t op = instr >> 26;
			const uint8_t rs = (instr >> 21) & 31, rt = (instr >> 16) & 31, rd = (instr >> 11) & 31;
			const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(instr & 0xffff)));
			const uint32_t zimm = instr & 0xffff;
			const uint32_t branchTarget = pc + 4 + (simm << 2);
			const uint32_t bs = 1u << rs, bt = 1u << rt;
			Decoded d;
			auto set = [&](Class cls, uint8_t kind, uint8_t dest, uint32_t imm, uint32_t reads) {
				d.cls = cls;
				d.op.kind = kind;
				d.op.d = dest;
				d.op.s = rs;
				d.op.t = rt;
				d.op.imm = imm;
				// Bit 0 is dropped, since $zero cannot be waiting for a load.
				d.reads = reads & ~1u;
			};
			// Writes to $zero with nothing else to them are no operations.
			auto alu = [&](uint8_t kind, uint8_t dest, uint32_t imm, uint32_t reads) {
				if (dest == 0)
					set(Class::Plain, kNop, kSink, 0, 0);
				else
					set(Class::Plain, kind, dest, imm, reads);
			};
			// For instructions that have to run even with $zero as destination, because they may
			// trap or access memory; their result goes to the spare register 32.
			const uint8_t rdSink = rd ? rd : kSink, rtSink = rt ? rt : kSink;
			switch (op)
			{
			case 0x00:
				switch (instr & 63)
				{
				case 0x00: alu(kSll, rd, (instr >> 6) & 31, bt); break;
				case 0x02: alu(kSrl, rd, (instr >> 6) & 31, bt); break;
				case 0x03: alu(kSra, rd, (instr >> 6) & 31, bt); break;
				case 0x04: alu(kSllv, rd, 0, bs | bt); break;
				case 0x06: alu(kSrlv, rd, 0, bs | bt); break;
				case 0x07: alu(kSrav, rd, 0, bs | bt); break;
				case 0x08: set(Class::Branch, kJr, kSink, 0, bs); break;
				case 0x09: set(Class::Branch, kJalr, rdSink, 0, bs); break;
				case 0x10: alu(kMfhi, rd, 0, 0); break;
				case 0x11: set(Class::Plain, kMthi, kSink, 0, bs); break;
				case 0x12: alu(kMflo, rd, 0, 0); break;
				case 0x13: set(Class::Plain, kMtlo, kSink, 0, bs); break;
				case 0x18: set(Class::Plain, kMult, kSink, 0, bs | bt); break;
				case 0x19: set(Class::Plain, kMultu, kSink, 0, bs | bt); break;
				case 0x1a: set(Class::Plain, kDiv, kSink, 0, bs | bt); break;
				case 0x1b: set(Class::Plain, kDivu, kSink, 0, bs | bt); break;
				case 0x20: set(Class::Plain, kAdd, rdSink, 0, bs | bt); break; // may trap even into $zero
				case 0x21: alu(kAddu, rd, 0, bs | bt); break;
				case 0x22: set(Class::Plain, kSub, rdSink, 0, bs | bt); break;
				case 0x23: alu(kSubu, rd, 0, bs | bt); break;
				case 0x24: alu(kAnd, rd, 0, bs | bt); break;
				case 0x25: alu(kOr, rd, 0, bs | bt); break;
				case 0x26: alu(kXor, rd, 0, bs | bt); break;
				case 0x27: alu(kNor, rd, 0, bs | bt); break;
				case 0x2a: alu(kSlt, rd, 0, bs | bt); break;
				case 0x2b: alu(kSltu, rd, 0, bs | bt); break;
				default: break; // system calls, breakpoints, reserved
				}
				break;
			case 0x01:
				switch (rt)
				{
				case 0x00: set(Class::Branch, kBltz, kSink, branchTarget, bs); break;
				case 0x01: set(Class::Branch, kBgez, kSink, branchTarget, bs); break;
				case 0x10: set(Class::Branch, kBltzal, 31, branchTarget, bs); break;
				case 0x11: set(Class::Branch, kBgezal, 31, branchTarget, bs); break;
				default: break;
				}
				break;
			case 0x02:
			case 0x03:
				set(Class::Branch, op == 0x02 ? kJ : kJal, op == 0x02 ? kSink : 31,
					((instr & 0x3ffffff) << 2) | ((pc + 4) & 0xf0000000u), 0);
				break;
			case 0x04: set(Class::Branch, kBeq, kSink, branchTarget, bs | bt); break;
			case 0x05: set(Class::Branch, kBne, kSink, branchTarget, bs | bt); break;
			case 0x06: set(Class::Branch, kBlez, kSink, branchTarget, bs); break;
			case 0x07: set(Class::Branch, kBgtz, kSink, branchTarget, bs); break;
			case 0x08: set(Class::Plain, kAddi, rtSink, simm, bs); break;
			// Adding to $zero gives a constant, so the op reads no register and cannot conflict
			// with a load in flight.
			case 0x09: rs ? alu(kAddiu, rt, simm, bs) : alu(kLi, rt, simm, 0); break;
			case 0x0a: alu(kSlti, rt, simm, bs); break;
			case 0x0b: alu(kSltiu, rt, simm, bs); break;
			case 0x0c: alu(kAndi, rt, zimm, bs); break;
			case 0x0d: rs ? alu(kOri, rt, zimm, bs) : alu(kLi, rt, zimm, 0); break;
			case 0x0e: alu(kXori, rt, zimm, bs); break;
			case 0x0f: alu(kLi, rt, zimm << 16, 0); break;
			case 0x20: set(Class::Load, kLb, rtSink, simm, bs); break;
			case 0x21: set(Class::Load, kLh, rtSink, simm, bs); break;
			// The merging loads read their target through forwarding, not as an operand.
			case 0x22: set(Class::Load, kLwl, rtSink, simm, bs); break;
			case 0x23: set(Class::Load, kLw, rtSink, simm, bs); break;
			case 0x24: set(Class::Load, kLbu, rtSink, simm, bs); break;
			case 0x25: set(Class::Load, kLhu, rtSink, simm, bs); break;
			case 0x26: set(Class::Load, kLwr, rtSink, simm, bs); break;
			case 0x28: set(Class::Store, kSb, kSink, simm, bs | bt); break;
			case 0x29: set(Class::Store, kSh, kSink, simm, bs | bt); break;
			case 0x2a: set(Class::Store, kSwl, kSink, simm, bs | bt); break;
			case 0x2b: set(Class::Store, kSw, kSink, simm, bs | bt); break;
			case 0x2e: set(Class::Store, kSwr, kSink, simm, bs | bt); break;
			default: break; // COP0 and reserved
			}
			return d;
		}

		// Returns false where a block must not go on: at an unaligned pc, outside RAM or at a
		// possible import stub.
		bool fetch(const uint8_t* ram, uint32_t pc, uint32_t& instr)
		{
			const uint32_t p = pc & 0x1fffffff;
			if ((pc & 3) || p > kIopRamSize - 4)
				return false;
			__builtin_memcpy(&instr, ram + p, 4);
			if (instr != 0x03E00008)
				return true;
			// "jr ra" with "addiu $zero, $zero, index" after it may be an import
			// stub, which the run loop dispatches; any other return is plain.
			uint32_t slot;
			if (p + 4 > kIopRamSize - 4)
				return false;
			__builtin_memcpy(&slot, ram + p + 4, 4);
			return (slot >> 16) != 0x2400;
		}

		// Decodes the block at pc; a block of no instructions means "step this one".
		R3000Block* buildBlock(IopMemory& mem, R3000CodeCache& cache, uint32_t pc, const void* const* handlers)
		{
			const uint8_t* ram = mem.ram();
			R3000Op ops[R3000CodeCache::kMaxInstructions + 1];
			uint32_t n = 0, firstReads = 0;
			uint32_t at = pc;
			bool branchEnd = false;
			auto append = [&](const Decoded& d) {
				if (n == 0)
					firstReads = d.reads;
				ops[n++] = d.op;
			};
			uint32_t instr;
			while (n < R3000CodeCache::kMaxInstructions && fetch(ram, at, instr))
			{
				const Decoded d = decode(instr, at);
				if (d.cls == Class::Unsupported)
					break;
				if (d.cls == Class::Branch)
				{
					uint32_t slotWord;
					// A branch and its delay slot go into one block or not at all. With 63
					// instructions already decoded, n + 2 is 65, so the block ends before the
					// branch and the next block starts with it.
					if (n + 2 > R3000CodeCache::kMaxInstructions || !fetch(ram, at + 4, slotWord))
						break;
					const Decoded slot = decode(slotWord, at + 4);
					if (slot.cls == Class::Unsupported || slot.cls == Class::Branch)
						break; // the stepper keeps a branch in a delay slot to the first target
					append(d);
					append(slot);
					at += 8;
					branchEnd = true;
					break;
				}
				append(d);
				at += 4;
				if (d.cls == Class::Load)
				{
					uint32_t nextWord;
					// For a load of t0 followed by addu t1, t0, t2 the block ends at the load. Its
					// pending form carries the value to the next block, whose firstReads names t0,
					// and the runner leaves that instruction to the stepper.
					if (d.op.d != kSink && fetch(ram, at, nextWord) && (decode(nextWord, at).reads >> d.op.d & 1))
						break; // the next instruction must see the old value
				}
			}
			// A load at the end lands after the next block's first instruction.
			if (n && isLandedLoad(ops[n - 1].kind) && ops[n - 1].d != kSink)
				ops[n - 1].kind = static_cast<uint8_t>(ops[n - 1].kind + kPendingOffset);
			// The closing op carries the address after the block. After a branch that address is
			// not used, as the runner holds the chosen one in next.
			ops[n] = R3000Op{nullptr, at, static_cast<uint8_t>(branchEnd ? kEndBranch : kEnd), kSink, 0, 0};
			// Done once the kinds are final, so that a load just changed to its pending form gets
			// the right handler.
			for (uint32_t i = 0; i <= n; ++i)
				ops[i].handler = handlers[ops[i].kind];
			// Marks the decoded words, so that a store reaching them is recognised as a change of
			// code.
			if (n)
				mem.markCode(pc & 0x1fffffff, n * 4);
			// An empty block is cached too, so the next visit to this pc need not decode it again
			// to find that it has to be stepped.
			return cache.insert(pc, ops, n, firstReads);
		}

	} // namespace

	// Runs up to maxSteps instructions and returns how many were run. It may stop early at
	// anything left to stepR3000; the state then stands right before that instruction.
	uint32_t runR3000Fast(IopMemory& mem, IopCpuState& s, uint32_t maxSteps)
	{
		// The labels are local to this function, so the table has to live here and is handed to
		// buildBlock. The assertion below checks the number of entries, not that their order
		// matches Kind.
		static const void* const kHandlers[] = {
			&&h_nop, &&h_sll, &&h_srl, &&h_sra, &&h_sllv, &&h_srlv, &&h_srav, &&h_mfhi, &&h_mflo, &&h_mthi, &&h_mtlo,
			&&h_mult, &&h_multu, &&h_div, &&h_divu,
			&&h_add, &&h_addu, &&h_sub, &&h_subu, &&h_and, &&h_or, &&h_xor, &&h_nor, &&h_slt, &&h_sltu,
			&&h_addi, &&h_addiu, &&h_slti, &&h_sltiu, &&h_andi, &&h_ori, &&h_xori, &&h_li,
			&&h_lb, &&h_lbu, &&h_lh, &&h_lhu, &&h_lw, &&h_lwl, &&h_lwr,
			&&h_lbP, &&h_lbuP, &&h_lhP, &&h_lhuP, &&h_lwP, &&h_lwlP, &&h_lwrP,
			&&h_sb, &&h_sh, &&h_sw, &&h_swl, &&h_swr,
			&&h_beq, &&h_bne, &&h_blez, &&h_bgtz, &&h_bltz, &&h_bgez, &&h_bltzal, &&h_bgezal, &&h_j, &&h_jal, &&h_jr,
			&&h_jalr,
			&&h_end, &&h_endBranch, &&h_stop,
		};
		static_assert(std::size(kHandlers) == kKindCount);

		// A delay slot or an operand still in flight is the stepper's to run.
		if (s.nextIsDelaySlot)
			return 0;

		R3000CodeCache& cache = mem.codeCache();
		// A changed generation means that decoded words have been written, so the blocks go before
		// one is looked up.
		if (cache.generation != mem.codeGeneration())
		{
			cache.clear();
			cache.generation = mem.codeGeneration();
		}
		uint8_t* const ram = mem.ram();
		uint8_t* const written = mem.writtenMap();
		const uint8_t* const code = mem.codeWords();

		// The registers in a local copy (RAM stores through a byte pointer could
		// otherwise alias the state); index 32 takes writes to $zero.
		uint32_t r[33];
		// Nothing is written back to s before leave, so all the work in between happens on these
		// copies.
		__builtin_memcpy(r, s.gpr, sizeof(s.gpr));
		r[0] = 0;
		r[32] = 0;
		uint32_t hi = s.hi, lo = s.lo;
		uint32_t pc = s.pc;
		// A load at a block's end, landing after the next instruction; 0: none.
		uint32_t pendingReg = s.loadPending ? s.pendingLoadRegister : 0, pendingValue = s.pendingLoadValue;
		// What the last load overwrote, and the register a block's entry landed:
		// an exit right after either puts the load back in flight.
		uint32_t landedOld = 0, entryReg = 0;
		bool delay = false, taken = false;
		uint32_t next = 0, blockPc = 0, blockEnd = 0, runCount = 0;
		uint32_t steps = 0;
		const R3000Block* blk = nullptr;
		const R3000Op* base = nullptr;
		const R3000Op* op = nullptr;
		R3000Op prefix[R3000CodeCache::kMaxInstructions + 1];

// Each handler jumps straight to the handler of the next op. There is no loop or bounds check, so
// the op array has to end in a closing or stop op.
#define NEXT() goto* (++op)->handler
#define RS r[op->s]
#define RT r[op->t]
#define RD r[op->d]
#define EA (RS + op->imm)

	enter:
		// A normal end between blocks: the batch is used up, or the pc is not an aligned address
		// in RAM.
		if (steps >= maxSteps || (pc & 3) || (pc & 0x1fffffff) > kIopRamSize - 4)
			goto leave;
		blk = cache.find(pc);
		if (!blk)
			blk = buildBlock(mem, cache, pc, kHandlers);
		if (!blk->count)
			goto leave;
		entryReg = 0;
		if (pendingReg)
		{
			// The first instruction must see the old value, so the load stays in flight for the
			// stepper. Otherwise it can land one instruction early, since that instruction does
			// not read it; exitHere undoes this if the block stops at once.
			if ((blk->firstReads >> pendingReg) & 1)
				goto leave;
			landedOld = r[pendingReg];
			r[pendingReg] = pendingValue;
			entryReg = pendingReg;
			pendingReg = 0;
		}
		blockPc = pc;
		blockEnd = pc + blk->count * 4;
		base = blk->ops;
		runCount = blk->count;
		// With 90 of 100 steps used and a block of 16, ten ops are copied and a stop op follows
		// them. The cached block is left alone, as later runs use it again.
		if (steps + runCount > maxSteps)
		{
			// The batch ends inside this block: run a copy of its head.
			runCount = maxSteps - steps;
			__builtin_memcpy(prefix, blk->ops, runCount * sizeof(R3000Op));
			prefix[runCount] = R3000Op{kHandlers[kStop], 0, kStop, kSink, 0, 0};
			base = prefix;
		}
		// The whole run is counted in advance, and exitHere takes back what was not run.
		steps += runCount;
		op = base;
		goto* op->handler;

	h_nop: NEXT();
	h_sll: RD = RT << op->imm; NEXT();
	h_srl: RD = RT >> op->imm; NEXT();
	h_sra: RD = static_cast<uint32_t>(static_cast<int32_t>(RT) >> op->imm); NEXT();
	h_sllv: RD = RT << (RS & 31); NEXT();
	h_srlv: RD = RT >> (RS & 31); NEXT();
	h_srav: RD = static_cast<uint32_t>(static_cast<int32_t>(RT) >> (RS & 31)); NEXT();
	h_mfhi: RD = hi; NEXT();
	h_mflo: RD = lo; NEXT();
	h_mthi: hi = RS; NEXT();
	h_mtlo: lo = RS; NEXT();
	h_mult:
	{
		const int64_t p = static_cast<int64_t>(static_cast<int32_t>(RS)) * static_cast<int32_t>(RT);
		lo = static_cast<uint32_t>(p);
		hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
		NEXT();
	}
	h_multu:
	{
		const uint64_t p = static_cast<uint64_t>(RS) * RT;
		lo = static_cast<uint32_t>(p);
		hi = static_cast<uint32_t>(p >> 32);
		NEXT();
	}
	// The zero divisor and the overflowing quotient are treated as in R3000Step::special; the two
	// versions have to give equal results.
	h_div:
	{
		const uint32_t vs = RS;
		const int32_t n = static_cast<int32_t>(vs), dv = static_cast<int32_t>(RT);
		if (dv == 0)
		{
			lo = n < 0 ? 1u : 0xffffffffu;
			hi = vs;
		}
		else if (vs == 0x80000000u && dv == -1)
		{
			lo = 0x80000000u;
			hi = 0;
		}
		else
		{
			lo = static_cast<uint32_t>(n / dv);
			hi = static_cast<uint32_t>(n % dv);
		}
		NEXT();
	}
	h_divu:
	{
		const uint32_t vs = RS, vt = RT;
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
		NEXT();
	}
	// The check comes before the write, so the stepper finds the registers unchanged and can
	// repeat the addition.
	h_add:
	{
		const uint32_t a = RS, b = RT, sum = a + b;
		if (((a ^ sum) & (b ^ sum)) >> 31)
			goto exitHere; // the stepper raises the overflow
		RD = sum;
		NEXT();
	}
	h_addu: RD = RS + RT; NEXT();
	h_sub:
	{
		const uint32_t a = RS, b = RT, dif = a - b;
		if (((a ^ b) & (a ^ dif)) >> 31)
			goto exitHere;
		RD = dif;
		NEXT();
	}
	h_subu: RD = RS - RT; NEXT();
	h_and: RD = RS & RT; NEXT();
	h_or: RD = RS | RT; NEXT();
	h_xor: RD = RS ^ RT; NEXT();
	h_nor: RD = ~(RS | RT); NEXT();
	h_slt: RD = static_cast<int32_t>(RS) < static_cast<int32_t>(RT) ? 1 : 0; NEXT();
	h_sltu: RD = RS < RT ? 1 : 0; NEXT();
	h_addi:
	{
		const uint32_t a = RS, b = op->imm, sum = a + b;
		if (((a ^ sum) & (b ^ sum)) >> 31)
			goto exitHere;
		RD = sum;
		NEXT();
	}
	h_addiu: RD = RS + op->imm; NEXT();
	h_slti: RD = static_cast<int32_t>(RS) < static_cast<int32_t>(op->imm) ? 1 : 0; NEXT();
	h_sltiu: RD = RS < op->imm ? 1 : 0; NEXT();
	h_andi: RD = RS & op->imm; NEXT();
	h_ori: RD = RS | op->imm; NEXT();
	h_xori: RD = RS ^ op->imm; NEXT();
	h_li: RD = op->imm; NEXT();

		// Loads: the value, then either landed (old value kept for an exit) or left in flight.
#define LOAD_VALUE_8(value, cast)                                                                                      \
	const uint32_t ea = EA;                                                                                            \
	if ((ea & 0x1fffffff) >= kIopRamSize)                                                                              \
		goto exitHere;                                                                                                 \
	const uint32_t value = cast(ram[ea & 0x1fffffff]);
// A misaligned or non-RAM address leaves the block before anything has changed; the stepper then
// raises the exception or makes the access through IopMemory. Masking the top three bits lets the
// mirrored segments reach the same RAM.
#define LOAD_VALUE_16(value, cast)                                                                                     \
	const uint32_t ea = EA;                                                                                            \
	if ((ea & 1) || (ea & 0x1fffffff) > kIopRamSize - 2)                                                               \
		goto exitHere;                                                                                                 \
	uint16_t h16;                                                                                                      \
	__builtin_memcpy(&h16, ram + (ea & 0x1fffffff), 2);                                                                \
	const uint32_t value = cast(h16);
#define LOAD_VALUE_32(value)                                                                                           \
	const uint32_t ea = EA;                                                                                            \
	if ((ea & 3) || (ea & 0x1fffffff) > kIopRamSize - 4)                                                               \
		goto exitHere;                                                                                                 \
	uint32_t value;                                                                                                    \
	__builtin_memcpy(&value, ram + (ea & 0x1fffffff), 4);
// RT already holds a preceding load of the same register, because loads land at once. This gives
// the forwarding that mergeBase provides in the stepper.
#define LOAD_MERGE(value, mask, shift, dir)                                                                            \
	const uint32_t ea = EA;                                                                                            \
	if ((ea & 0x1ffffffc) > kIopRamSize - 4)                                                                           \
		goto exitHere;                                                                                                 \
	uint32_t word;                                                                                                     \
	__builtin_memcpy(&word, ram + (ea & 0x1ffffffc), 4);                                                               \
	const uint32_t value = (RT & mask[ea & 3]) | (word dir shift[ea & 3]);
// The old value is saved before the write; exitHere needs it if the run stops right after this
// load.
#define LANDED(value)                                                                                                  \
	landedOld = RD;                                                                                                    \
	RD = value;                                                                                                        \
	NEXT();
// The register keeps its old value. The load lands when the next block is entered, or returns to
// the state at leave.
#define PENDING(value)                                                                                                 \
	pendingReg = op->d;                                                                                                \
	pendingValue = value;                                                                                              \
	NEXT();
#define SEXT8(b) static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)))
#define ZEXT(b) static_cast<uint32_t>(b)
#define SEXT16(h) static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)))

	h_lb: { LOAD_VALUE_8(v, SEXT8) LANDED(v) }
	h_lbu: { LOAD_VALUE_8(v, ZEXT) LANDED(v) }
	h_lh: { LOAD_VALUE_16(v, SEXT16) LANDED(v) }
	h_lhu: { LOAD_VALUE_16(v, ZEXT) LANDED(v) }
	h_lw: { LOAD_VALUE_32(v) LANDED(v) }
	h_lwl: { LOAD_MERGE(v, kMaskL, kShiftL, <<) LANDED(v) }
	h_lwr: { LOAD_MERGE(v, kMaskR, kShiftR, >>) LANDED(v) }
	h_lbP: { LOAD_VALUE_8(v, SEXT8) PENDING(v) }
	h_lbuP: { LOAD_VALUE_8(v, ZEXT) PENDING(v) }
	h_lhP: { LOAD_VALUE_16(v, SEXT16) PENDING(v) }
	h_lhuP: { LOAD_VALUE_16(v, ZEXT) PENDING(v) }
	h_lwP: { LOAD_VALUE_32(v) PENDING(v) }
	h_lwlP: { LOAD_MERGE(v, kMaskL, kShiftL, <<) PENDING(v) }
	h_lwrP: { LOAD_MERGE(v, kMaskR, kShiftR, >>) PENDING(v) }

		// Stores mark the written map; one reaching decoded code ends the run
		// after it, and the blocks go before the next run.
#define STORE_DONE(p)                                                                                                  \
	if (code[(p) >> 2]) [[unlikely]]                                                                                   \
	{                                                                                                                  \
		mem.codeWritten();                                                                                             \
		++op;                                                                                                          \
		goto exitHere;                                                                                                 \
	}                                                                                                                  \
	NEXT();

	// The store is complete when STORE_DONE tests the word, so op moves past it before leaving;
	// otherwise the stepper would repeat it. The current block stays readable meanwhile, as a
	// changed generation is acted on at the start of the next run.
	h_sb:
	{
		const uint32_t ea = EA, p = ea & 0x1fffffff;
		if (p >= kIopRamSize)
			goto exitHere;
		ram[p] = static_cast<uint8_t>(RT);
		written[p] = 1;
		STORE_DONE(p)
	}
	h_sh:
	{
		const uint32_t ea = EA, p = ea & 0x1fffffff;
		if ((ea & 1) || p > kIopRamSize - 2)
			goto exitHere;
		const uint16_t h = static_cast<uint16_t>(RT);
		__builtin_memcpy(ram + p, &h, 2);
		__builtin_memset(written + p, 1, 2);
		STORE_DONE(p)
	}
	h_sw:
	{
		const uint32_t ea = EA, p = ea & 0x1fffffff;
		if ((ea & 3) || p > kIopRamSize - 4)
			goto exitHere;
		const uint32_t v = RT;
		__builtin_memcpy(ram + p, &v, 4);
		__builtin_memset(written + p, 1, 4);
		STORE_DONE(p)
	}
	h_swl:
	{
		const uint32_t ea = EA, p = ea & 0x1ffffffc;
		if (p > kIopRamSize - 4)
			goto exitHere;
		const uint32_t vt = RT;
		uint32_t m;
		__builtin_memcpy(&m, ram + p, 4);
		switch (ea & 3)
		{
		case 0: m = (m & 0xffffff00u) | (vt >> 24); break;
		case 1: m = (m & 0xffff0000u) | (vt >> 16); break;
		case 2: m = (m & 0xff000000u) | (vt >> 8); break;
		default: m = vt; break;
		}
		__builtin_memcpy(ram + p, &m, 4);
		// The whole word is written back, so all four bytes are marked, the unchanged ones
		// included.
		__builtin_memset(written + p, 1, 4);
		STORE_DONE(p)
	}
	h_swr:
	{
		const uint32_t ea = EA, p = ea & 0x1ffffffc;
		if (p > kIopRamSize - 4)
			goto exitHere;
		const uint32_t vt = RT;
		uint32_t m;
		__builtin_memcpy(&m, ram + p, 4);
		switch (ea & 3)
		{
		case 0: m = vt; break;
		case 1: m = (m & 0xffu) | (vt << 8); break;
		case 2: m = (m & 0xffffu) | (vt << 16); break;
		default: m = (m & 0xffffffu) | (vt << 24); break;
		}
		__builtin_memcpy(ram + p, &m, 4);
		__builtin_memset(written + p, 1, 4);
		STORE_DONE(p)
	}

		// Branches choose the pc after their delay slot; links are written
		// before the source register is read, as the stepper does. Only a taken
		// branch puts the next instruction in a delay slot.
#define BRANCH_IF(cond)                                                                                                \
	taken = (cond);                                                                                                    \
	next = taken ? op->imm : blockEnd;                                                                                 \
	NEXT();
	// A branch only sets next. The op after it is the delay slot, and h_endBranch then moves the
	// pc. An untaken branch goes on at blockEnd, the address after the slot.
	h_beq: BRANCH_IF(RS == RT)
	h_bne: BRANCH_IF(RS != RT)
	h_blez: BRANCH_IF(static_cast<int32_t>(RS) <= 0)
	h_bgtz: BRANCH_IF(static_cast<int32_t>(RS) > 0)
	h_bltz: BRANCH_IF(static_cast<int32_t>(RS) < 0)
	h_bgez: BRANCH_IF(static_cast<int32_t>(RS) >= 0)
	h_bltzal:
		// The branch and its slot are the last two instructions of the block, so blockEnd is the
		// branch's address plus 8, the link value.
		r[31] = blockEnd;
		BRANCH_IF(static_cast<int32_t>(RS) < 0)
	h_bgezal:
		r[31] = blockEnd;
		BRANCH_IF(static_cast<int32_t>(RS) >= 0)
	h_j:
		taken = true;
		next = op->imm;
		NEXT();
	h_jal:
		r[31] = blockEnd;
		taken = true;
		next = op->imm;
		NEXT();
	h_jr:
		taken = true;
		// Read before the delay slot runs, so the slot may change the register without moving the
		// target.
		next = RS;
		NEXT();
	h_jalr:
		RD = blockEnd;
		taken = true;
		next = RS;
		NEXT();

	h_end:
		// Goes on to the next block with the registers still in the local copy.
		pc = op->imm;
		goto enter;
	h_endBranch:
		pc = next;
		goto enter;
	h_stop:
		goto exitHere;

	exitHere:
	{
		// Leaves before *op with the stepper's state at that instruction.
		const uint32_t i = static_cast<uint32_t>(op - base);
		// For a run of 10 stopped at op 4, six steps are taken back and the pc becomes blockPc +
		// 16.
		steps -= runCount - i;
		// Reached when a store in the delay slot wrote to decoded code. The branch is finished by
		// then, so execution resumes at the address it chose.
		if (op->kind == kEndBranch)
			pc = next;
		else
		{
			pc = blockPc + i * 4;
			// taken keeps its value from an earlier branch, so it counts only when the previous op
			// is one.
			delay = i > 0 && isBranch(op[-1].kind) && taken;
			// In the stepper's terms a load run just before this point is still in flight, so it
			// is taken back: if it replaced 3 with 5, the register holds 3 again and 5 is pending.
			// At the block's first op this applies to the load that landed on entry.
			const uint32_t reg = i > 0 ? (isLandedLoad(op[-1].kind) ? op[-1].d : 0u) : entryReg;
			if (reg && reg != kSink)
			{
				pendingValue = r[reg];
				r[reg] = landedOld;
				pendingReg = reg;
			}
		}
	}

#undef NEXT
#undef RS
#undef RT
#undef RD
#undef EA
#undef LOAD_VALUE_8
#undef LOAD_VALUE_16
#undef LOAD_VALUE_32
#undef LOAD_MERGE
#undef LANDED
#undef PENDING
#undef SEXT8
#undef ZEXT
#undef SEXT16
#undef STORE_DONE
#undef BRANCH_IF

	leave:
		// With no steps run, s still describes the same instruction, pending load included, so it
		// is left alone. A load landed only in the local copy is dropped with it.
		if (steps)
		{
			__builtin_memcpy(s.gpr, r, sizeof(s.gpr));
			s.hi = hi;
			s.lo = lo;
			s.pc = pc;
			s.nextIsDelaySlot = delay;
			if (delay)
				s.branchTarget = next;
			s.loadPending = pendingReg != 0;
			s.pendingLoadRegister = pendingReg;
			s.pendingLoadValue = pendingValue;
			s.yield = false;
			s.exceptionTaken = false;
		}
		return steps;
	}
} // namespace kw2x::iop::detail
