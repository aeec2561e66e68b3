// The decoded-block runner against the one-instruction stepper it stands in
// for: random programs with what qemu cannot judge (load delay slots read
// early, exceptions, accesses outside RAM, stores into code that already ran)
// must leave the same state at every cut, whatever the batch size.

#include "TestAsm.h"

#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

using namespace kw2x::iop::detail;
using namespace iop_test::asm_;

namespace
{
	constexpr uint32_t kCode = 0x1000;
	constexpr uint32_t kData = 0x8000;
	constexpr uint32_t kDataBytes = 256;
	constexpr uint32_t kScratch = 0x1F800000;
	// Registers the programs keep: 24 code base, 26 the handler's, 27 the pass
	// counter, 28 data base, 29 scratchpad base.
	constexpr uint32_t kFree[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 30, 31};

	constexpr uint32_t J(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x3ffffff); }

	class ProgramGenerator
	{
	public:
		explicit ProgramGenerator(uint32_t seed) : m_rng(seed) {}

		// The words of the program at kCode; it runs its body three times and
		// ends at end().
		std::vector<uint32_t> program()
		{
			m_code.clear();
			m_alu.clear();
			std::vector<std::pair<size_t, size_t>> forward; // branch word, unit it jumps to
			std::vector<size_t> unitStart;
			std::vector<size_t> patches;
			emit(I(0x09, 0, 27, 3)); // addiu $27, $0, 3
			const size_t top = m_code.size();
			constexpr int kUnits = 160;
			for (int u = 0; u < kUnits; ++u)
			{
				unitStart.push_back(m_code.size());
				switch (pick(14))
				{
				case 0: case 1: case 2:
					m_alu.push_back(m_code.size());
					emit(alu());
					break;
				case 3:
					emit(R(reg(), reg(), 0, 0, 0x18 + pick(4))); // mult, multu, div, divu
					break;
				case 4:
					emit(R(0, 0, free(), 0, pick(2) ? 0x10 : 0x12)); // mfhi, mflo
					break;
				case 5: case 6:
				{
					const uint32_t d = free();
					emit(load(d));
					// Most of the time the next instruction reads the register in flight.
					if (pick(3))
						emit(R(d, reg(), free(), 0, 0x21));
					break;
				}
				case 7:
					emit(store());
					break;
				case 8:
				{
					// Rewrites a plain instruction, sometimes one just ahead.
					const uint32_t x = free();
					const uint32_t word = alu();
					emit(I(0x0f, 0, x, word >> 16));
					emit(I(0x0d, x, x, word & 0xffff));
					patches.push_back(m_code.size());
					emit(I(0x2b, 24, x, 0));
					break;
				}
				case 9: case 10:
				{
					static const uint32_t kBranches[][2] = {{0x04, 0}, {0x05, 0}, {0x06, 0}, {0x07, 0}, {0x01, 0}, {0x01, 1}, {0x01, 0x10}, {0x01, 0x11}};
					const auto& b = kBranches[pick(8)];
					forward.push_back({m_code.size(), static_cast<size_t>(u + 1 + pick(6))});
					emit(I(b[0], reg(), b[0] == 0x01 ? b[1] : reg(), 0));
					emit(slot());
					break;
				}
				case 11:
					forward.push_back({m_code.size(), static_cast<size_t>(u + 1 + pick(6))});
					emit(J(pick(2) ? 0x02 : 0x03, 0));
					emit(slot());
					break;
				case 12:
				{
					// jr / jalr through a register loaded with the target just before.
					const uint32_t x = free();
					forward.push_back({m_code.size(), static_cast<size_t>(u + 1 + pick(6))});
					emit(I(0x0f, 0, x, 0));
					emit(I(0x0d, x, x, 0));
					emit(pick(2) ? R(x, 0, 0, 0, 0x08) : R(x, 0, free(), 0, 0x09));
					emit(slot());
					break;
				}
				default:
					emit(load(free()));
					emit(slot());
					break;
				}
			}
			unitStart.push_back(m_code.size());
			emit(I(0x09, 27, 27, 0xffff)); // addiu $27, $27, -1
			emit(I(0x05, 27, 0, static_cast<uint32_t>(static_cast<int32_t>(top) - static_cast<int32_t>(m_code.size()) - 1)));
			emit(0);
			m_end = kCode + static_cast<uint32_t>(m_code.size()) * 4;
			emit(0);
			for (const auto& [at, unit] : forward)
			{
				const size_t target = unitStart[std::min(unit, unitStart.size() - 1)];
				const uint32_t address = kCode + static_cast<uint32_t>(target) * 4;
				uint32_t& w = m_code[at];
				switch (w >> 26)
				{
				case 0x02: case 0x03: w |= (address >> 2) & 0x3ffffff; break;
				case 0x0f:
					w |= address >> 16;
					m_code[at + 1] |= address & 0xffff;
					break;
				default: w |= static_cast<uint32_t>(static_cast<int32_t>(target) - static_cast<int32_t>(at) - 1) & 0xffff; break;
				}
			}
			for (size_t at : patches)
				if (!m_alu.empty())
					m_code[at] |= static_cast<uint32_t>(m_alu[pick(static_cast<uint32_t>(m_alu.size()))] * 4);
			return m_code;
		}

		uint32_t end() const { return m_end; }
		uint32_t word()
		{
			switch (pick(5))
			{
			case 0: return 0x7fffffffu - pick(4);
			case 1: return 0x80000000u + pick(4);
			case 2: return pick(300);
			default: return static_cast<uint32_t>(m_rng());
			}
		}
		uint32_t pick(uint32_t n) { return static_cast<uint32_t>(m_rng() % n); }

	private:
		void emit(uint32_t w) { m_code.push_back(w); }
		uint32_t free() { return kFree[pick(std::size(kFree))]; }
		uint32_t reg() { return pick(8) ? free() : pick(2) ? 0u : 28u; }

		uint32_t alu()
		{
			static const uint32_t kRR[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2a, 0x2b, 0x04, 0x06, 0x07};
			static const uint32_t kImm[] = {0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
			switch (pick(3))
			{
			case 0: return R(reg(), reg(), pick(16) ? free() : 0, 0, kRR[pick(std::size(kRR))]);
			case 1: return R(0, reg(), free(), pick(32), pick(3) == 0 ? 0 : 2 + pick(2));
			default: return I(kImm[pick(std::size(kImm))], reg(), pick(16) ? free() : 0, pick(65536));
			}
		}

		// Data loads and stores; some are misaligned and some reach the scratchpad.
		uint32_t offset(uint32_t align)
		{
			const uint32_t off = pick(kDataBytes / 4) * 4 + (pick(8) == 0 ? pick(4) : pick(4 / align) * align);
			return std::min(off, kDataBytes - 4);
		}
		uint32_t base() { return pick(6) ? 28u : 29u; }
		uint32_t load(uint32_t d)
		{
			static const uint32_t kOps[] = {0x20, 0x24, 0x21, 0x25, 0x23, 0x22, 0x26};
			static const uint32_t kAlign[] = {1, 1, 2, 2, 4, 1, 1};
			const uint32_t k = pick(7);
			return I(kOps[k], base(), pick(12) ? d : 0, offset(kAlign[k]));
		}
		uint32_t store()
		{
			static const uint32_t kOps[] = {0x28, 0x29, 0x2b, 0x2a, 0x2e};
			static const uint32_t kAlign[] = {1, 2, 4, 1, 1};
			const uint32_t k = pick(5);
			return I(kOps[k], base(), reg(), offset(kAlign[k]));
		}
		uint32_t slot()
		{
			switch (pick(4))
			{
			case 0: return load(free());
			case 1: return store();
			default: return alu();
			}
		}

		std::mt19937 m_rng;
		std::vector<uint32_t> m_code;
		std::vector<size_t> m_alu;
		uint32_t m_end = 0;
	};

	struct Machine
	{
		IopMemory mem;
		IopCpuState s;

		Machine(const std::vector<uint32_t>& code, ProgramGenerator& gen, uint32_t seed)
		{
			// The exception handler steps over the instruction at EPC.
			put(mem, 0x80,
				{mfc0(26, kw2x::iop::detail::r3000::EPC), nop(), addiu(26, 26, 4), jr(26), rfe()});
			for (size_t i = 0; i < code.size(); ++i)
				mem.write32(kCode + static_cast<uint32_t>(i) * 4, code[i]);
			std::mt19937 rng(seed);
			for (uint32_t i = 0; i < kDataBytes; i += 4)
			{
				mem.write32(kData + i, static_cast<uint32_t>(rng()));
				mem.write32(kScratch + i, static_cast<uint32_t>(rng()));
			}
			for (uint32_t r : kFree)
				s.gpr[r] = gen.word();
			s.gpr[24] = kCode;
			s.gpr[28] = kData;
			s.gpr[29] = kScratch;
			s.cop0[kw2x::iop::detail::r3000::SR] = 0;
			s.pc = kCode;
		}
	};

	std::string differences(Machine& a, Machine& b, uint32_t codeBytes)
	{
		std::ostringstream o;
		o << std::hex;
		for (int i = 0; i < 32; ++i)
			if (a.s.gpr[i] != b.s.gpr[i])
				o << " r" << std::dec << i << std::hex << " 0x" << a.s.gpr[i] << "/0x" << b.s.gpr[i];
		auto field = [&](const char* name, uint32_t x, uint32_t y) {
			if (x != y)
				o << " " << name << " 0x" << x << "/0x" << y;
		};
		field("hi", a.s.hi, b.s.hi);
		field("lo", a.s.lo, b.s.lo);
		field("pc", a.s.pc, b.s.pc);

		for (uint32_t c : {8u, 12u, 13u, 14u})
			field("cop0", a.s.cop0[c], b.s.cop0[c]);
		field("delay", a.s.nextIsDelaySlot, b.s.nextIsDelaySlot);
		if (a.s.nextIsDelaySlot)
			field("target", a.s.branchTarget, b.s.branchTarget);
		field("pending", a.s.loadPending, b.s.loadPending);
		if (a.s.loadPending)
		{
			field("pendingReg", a.s.pendingLoadRegister, b.s.pendingLoadRegister);
			field("pendingValue", a.s.pendingLoadValue, b.s.pendingLoadValue);
		}
		for (uint32_t at : {kCode, kData, kScratch})
		{
			const uint32_t n = at == kCode ? codeBytes : kDataBytes;
			for (uint32_t i = 0; i < n; i += 4)
				field("word", a.mem.read32(at + i), b.mem.read32(at + i));
		}
		if (std::memcmp(a.mem.writtenMap(), b.mem.writtenMap(), kIopRamSize) != 0)
			o << " written map";
		if (!o.str().empty())
			o << " (pc 0x" << a.s.pc << " holds 0x" << a.mem.read32(a.s.pc) << ", the word before 0x" << a.mem.read32(a.s.pc - 4) << ")";
		return o.str();
	}
} // namespace

TEST(R3000FastPath, DecodedBlocksLeaveTheSteppersStateAtEveryCut)
{
	// Batch sizes that cut blocks at every place, and one that never does.
	for (const uint32_t batch : {1u, 2u, 3u, 5u, 17u, 4096u})
	{
		for (uint32_t seed = 1; seed <= 12; ++seed)
		{
			SCOPED_TRACE(testing::Message() << "batch " << batch << " seed " << seed);
			ProgramGenerator gen(seed * 7919);
			const auto code = gen.program();
			ProgramGenerator regsA(seed), regsB(seed);
			Machine plain(code, regsA, seed), fast(code, regsB, seed);
			uint64_t steps = 0, ranFast = 0;
			constexpr uint64_t kCheck = 97, kLimit = 60'000;
			while (steps < kLimit && plain.s.pc != gen.end())
			{
				const uint64_t target = steps + kCheck;
				while (steps < target && plain.s.pc != gen.end())
				{
					stepR3000(plain.mem, plain.s);
					++steps;
				}
				uint64_t done = steps - (target - kCheck);
				while (done)
				{
					const uint32_t ran = runR3000Fast(fast.mem, fast.s, static_cast<uint32_t>(std::min<uint64_t>(batch, done)));
					ranFast += ran;
					if (!ran)
						stepR3000(fast.mem, fast.s);
					done -= ran ? ran : 1;
				}
				const std::string diff = differences(plain, fast, static_cast<uint32_t>(code.size() * 4));
				ASSERT_TRUE(diff.empty()) << "after " << steps << " instructions (plain/fast):" << diff;
			}
			EXPECT_EQ(plain.s.pc, gen.end()) << "the program should run to its end";
			// Most of the work must have gone through the blocks, or the test proves little.
			EXPECT_GT(ranFast * 2, steps);
		}
	}
}

TEST(R3000FastPath, CodeRewrittenAfterItRanIsDecodedAgain)
{
	constexpr uint32_t kFunc = 0x3000;
	struct Case
	{
		const char* name;
		// Rewrites the word at kFunc after the first call.
		void (*rewrite)(IopMemory& mem, IopCpuState& s, uint32_t word);
	};
	const Case cases[] = {
		{"write32", [](IopMemory& mem, IopCpuState&, uint32_t w) { mem.write32(kFunc, w); }},
		{"writeBlock", [](IopMemory& mem, IopCpuState&, uint32_t w) { ASSERT_TRUE(mem.writeBlock(kFunc, &w, 4)); }},
		{"write8", [](IopMemory& mem, IopCpuState&, uint32_t w) {
			 for (uint32_t i = 0; i < 4; ++i)
				 mem.write8(0x80000000u | (kFunc + i), static_cast<uint8_t>(w >> (i * 8)));
		 }},
		{"zeroBlock then write16", [](IopMemory& mem, IopCpuState&, uint32_t w) {
			 ASSERT_TRUE(mem.zeroBlock(kFunc, 4));
			 mem.write16(kFunc + 2, static_cast<uint16_t>(w >> 16));
			 mem.write16(kFunc, static_cast<uint16_t>(w));
		 }},
		{"guest sw", [](IopMemory& mem, IopCpuState& s, uint32_t w) {
			 // sw $9, 0($8) run by the block runner itself.
			 put(mem, 0x5000, {sw(9, 0, 8), j(0x5100), nop()});
			 put(mem, 0x5100, {nop(), nop()});
			 s.gpr[8] = kFunc;
			 s.gpr[9] = w;
			 s.pc = 0x5000;
			 ASSERT_GT(runR3000Fast(mem, s, 3), 0u);
		 }},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		IopMemory mem;
		// v0 = 1 + 2, then the same call with the first instruction rewritten to v0 = 40 + 2.
		put(mem, kFunc, {addiu(2, 0, 1), addiu(2, 2, 2), j(0x4000), nop()});
		put(mem, 0x4000, {nop(), nop(), nop()});
		IopCpuState s;
		s.pc = kFunc;
		ASSERT_EQ(runR3000Fast(mem, s, 4), 4u);
		EXPECT_EQ(s.gpr[2], 3u);
		c.rewrite(mem, s, addiu(2, 0, 40));
		s.pc = kFunc;
		ASSERT_EQ(runR3000Fast(mem, s, 4), 4u);
		EXPECT_EQ(s.gpr[2], 42u);
	}
}

TEST(R3000FastPath, StoreIntoTheRunningBlockTakesEffectBeforeTheRewrittenInstruction)
{
	// The third instruction is rewritten by the second, then runs in its new form;
	// the run stops right after the store and the rest is decoded afresh.
	IopMemory mem;
	const uint32_t rewritten = addiu(3, 0, 9);
	put(mem, kCode, {addiu(8, 0, static_cast<int32_t>(kCode + 8)), sw(9, 0, 8), addiu(3, 0, 5), addiu(4, 3, 1), j(0x2000), nop()});
	put(mem, 0x2000, {nop(), nop()});
	IopCpuState s;
	s.pc = kCode;
	s.gpr[9] = rewritten;
	// Twice: the first run decodes and rewrites; the second finds the new word.
	uint32_t total = 0;
	while (total < 6)
	{
		const uint32_t ran = runR3000Fast(mem, s, 6 - total);
		if (!ran)
			stepR3000(mem, s);
		total += ran ? ran : 1;
	}
	EXPECT_EQ(s.gpr[3], 9u);
	EXPECT_EQ(s.gpr[4], 10u);
	EXPECT_EQ(s.pc, 0x2000u);
}

TEST(R3000FastPath, StopsOnlyBeforeReturnsThatMayBeImportStubs)
{
	// An import stub is "jr ra" over "addiu $zero, $zero, index": the run loop
	// must see it. Any other return runs in the block.
	struct Case
	{
		uint32_t slot;
		uint32_t ran;
	};
	for (const Case c : {Case{stubIndex(5), 1u}, Case{nop(), 3u}, Case{addiu(2, 2, 1), 3u}, Case{stubIndex(0xffff), 1u}})
	{
		SCOPED_TRACE(testing::Message() << std::hex << "slot 0x" << c.slot);
		IopMemory mem;
		put(mem, kCode, {addiu(3, 0, 1), stubJr(), c.slot});
		put(mem, 0x2000, {syscall()});
		IopCpuState s;
		s.pc = kCode;
		s.gpr[31] = 0x2000;
		EXPECT_EQ(runR3000Fast(mem, s, 16), c.ran);
		EXPECT_EQ(s.pc, c.ran == 1 ? kCode + 4 : 0x2000u);
	}
}

TEST(R3000FastPath, ManyOverlappingBlocksStayBounded)
{
	// Entering straight-line code at every word decodes a block per word; past
	// the cache's bound the blocks go and decoding starts again, mid-run too.
	IopMemory mem;
	constexpr uint32_t kWords = 40'000;
	for (uint32_t i = 0; i < kWords; ++i)
		mem.write32(0x10000 + i * 4, addiu(2, 2, 1));
	IopCpuState s;
	for (uint32_t i = 0; i < kWords - 64; ++i)
	{
		s.pc = 0x10000 + i * 4;
		ASSERT_EQ(runR3000Fast(mem, s, 2), 2u) << "entry " << i;
	}
	EXPECT_EQ(s.gpr[2], 2 * (kWords - 64));
	s.pc = 0x10000;
	EXPECT_EQ(runR3000Fast(mem, s, 4096), 4096u);
	EXPECT_EQ(s.pc, 0x10000u + 4096 * 4);
}
