// Cases of the R3000 that generated blocks cannot reach under qemu: load
// delay slots, exceptions, COP0 and branches in delay slots.

#include "TestAsm.h"

#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopMemory.h"

#include <gtest/gtest.h>

using namespace kw2x::iop::detail;
using namespace iop_test::asm_;
using namespace kw2x::iop::detail::r3000;

namespace
{
	constexpr uint32_t kCode = 0x1000;

	struct Cpu
	{
		IopMemory mem;
		IopCpuState s;
		Cpu(std::initializer_list<uint32_t> code)
		{
			put(mem, kCode, code);
			s.pc = kCode;
		}
		void step(int n = 1)
		{
			for (int i = 0; i < n; ++i)
				stepR3000(mem, s);
		}
		uint32_t cause() const { return (s.cop0[Cause] >> 2) & 31; }
	};
} // namespace

TEST(R3000, LoadDelaySlot)
{
	{
		Cpu c{lw(t0, 0, a0), addu(9, t0, zero), nop()};
		c.mem.write32(0x2000, 0xCAFEF00D);
		c.s.gpr[a0] = 0x2000;
		c.s.gpr[t0] = 7;
		c.step(2);
		EXPECT_EQ(c.s.gpr[9], 7u);
		EXPECT_EQ(c.s.gpr[t0], 0xCAFEF00Du);
	}
	{
		Cpu c{lw(t0, 0, a0), addiu(t0, zero, 5), nop()};
		c.mem.write32(0x2000, 0xCAFEF00D);
		c.s.gpr[a0] = 0x2000;
		c.step(3);
		EXPECT_EQ(c.s.gpr[t0], 5u);
	}
	{
		Cpu c{mfc0(t0, SR), addu(9, t0, zero), addu(10, t0, zero)};
		c.s.cop0[SR] = 0x401;
		c.s.gpr[t0] = 3;
		c.step(3);
		EXPECT_EQ(c.s.gpr[9], 3u);
		EXPECT_EQ(c.s.gpr[10], 0x401u);
	}
}

TEST(R3000, AddressErrorInDelaySlotRecordsBranch)
{
	Cpu c{beq(zero, zero, 4), lh(t0, 1, a0)};
	c.s.gpr[a0] = 0x2000;
	c.s.cop0[SR] = 0x5; // IEc and IEp
	c.step(2);
	EXPECT_TRUE(c.s.exceptionTaken);
	EXPECT_EQ(c.cause(), AddressLoad);
	EXPECT_EQ(c.s.cop0[BadVAddr], 0x2001u);
	EXPECT_EQ(c.s.cop0[EPC], kCode);
	EXPECT_NE(c.s.cop0[Cause] & 0x80000000u, 0u);
	EXPECT_EQ(c.s.cop0[SR] & 0x3f, 0x14u);
	EXPECT_EQ(c.s.pc, 0x80000080u);
}

namespace
{
	struct ExceptionRow
	{
		const char* name;
		uint32_t instr;
		uint32_t code;
	};
	const ExceptionRow kExceptionRows[] = {
		{"syscall", syscall(), Syscall},
		{"break", 0x0d, Breakpoint},
		{"special funct 0x01", R(0, 0, 0, 0, 0x01), ReservedInstruction},
		{"regimm rt 0x02", I(0x01, 0, 0x02, 0), ReservedInstruction},
		{"cop2", 0x12u << 26, ReservedInstruction},
		{"sw unaligned", sw(t0, 2, a0), AddressStore},
		{"lw unaligned", lw(t0, 1, a0), AddressLoad},
		{"addi overflow", addi(t0, a1, 1), Overflow},
		{"cop0 bad rs", (0x10u << 26) | (2u << 21), ReservedInstruction},
	};
} // namespace

TEST(R3000, ExceptionTable)
{
	const auto& rows = kExceptionRows;
	for (const auto& row : rows)
	{
		Cpu c{row.instr};
		c.s.gpr[a0] = 0x2000;
		c.s.gpr[a1] = 0x7fffffff;
		c.s.gpr[t0] = 0x55;
		c.s.cop0[SR] = 1u << 22; // BEV
		c.step();
		EXPECT_TRUE(c.s.exceptionTaken) << row.name;
		EXPECT_EQ(c.cause(), row.code) << row.name;
		EXPECT_EQ(c.s.cop0[EPC], kCode) << row.name;
		EXPECT_EQ(c.s.pc, 0xbfc00180u) << row.name;
		EXPECT_EQ(c.s.gpr[t0], 0x55u) << row.name;
	}
}

// A jump to an address that is not a word's: the fetch there raises an
// address error with BadVAddr and EPC at the target, not in a delay slot.
// Stepped alone and through the block runner.
TEST(R3000, AJumpToAMisalignedAddressIsAnAddressError)
{
	for (const bool blocks : {false, true})
		for (const uint32_t low : {1u, 2u, 3u})
			for (const bool link : {false, true})
			{
				SCOPED_TRACE(testing::Message() << (link ? "jalr" : "jr") << " to +" << low << (blocks ? " (blocks)" : ""));
				Cpu c{link ? jalr(ra, a0) : jr(a0), nop()};
				const uint32_t target = 0x2000 + low;
				c.s.gpr[a0] = target;
				c.s.cop0[SR] = 1u << 22; // BEV
				for (int n = 0; n < 4 && !c.s.exceptionTaken; ++n)
					if (!blocks || !runR3000Fast(c.mem, c.s, 64))
						c.step();
				ASSERT_TRUE(c.s.exceptionTaken);
				EXPECT_EQ(c.cause(), AddressLoad);
				EXPECT_EQ(c.s.cop0[BadVAddr], target);
				EXPECT_EQ(c.s.cop0[EPC], target);
				EXPECT_EQ(c.s.cop0[Cause] & 0x80000000u, 0u);
				EXPECT_EQ(c.s.pc, 0xbfc00180u);
				EXPECT_EQ(c.s.gpr[ra], link ? kCode + 8 : 0u);
			}
}

// The load before a faulting instruction completes: the handler sees its
// value. Stepped alone and through the block runner, which leaves the
// faulting instruction to the stepper.
TEST(R3000, LoadBeforeAnExceptionCompletes)
{
	for (const bool blocks : {false, true})
	{
		for (const auto& row : kExceptionRows)
		{
			SCOPED_TRACE(testing::Message() << row.name << (blocks ? " (blocks)" : " (stepped)"));
			Cpu c{addiu(10, zero, 1), lw(9, 0, a2), row.instr};
			c.mem.write32(0x3000, 0xCAFEF00D);
			c.s.gpr[a0] = 0x2000;
			c.s.gpr[a1] = 0x7fffffff;
			c.s.gpr[a2] = 0x3000;
			c.s.gpr[9] = 0x55;
			for (int n = 0; n < 8 && !c.s.exceptionTaken; ++n)
				if (!blocks || !runR3000Fast(c.mem, c.s, 64))
					c.step();
			ASSERT_TRUE(c.s.exceptionTaken);
			EXPECT_EQ(c.cause(), row.code);
			EXPECT_EQ(c.s.cop0[EPC], kCode + 8);
			EXPECT_EQ(c.s.gpr[9], 0xCAFEF00Du);
			EXPECT_FALSE(c.s.loadPending);
		}
	}
}

TEST(R3000, ArithmeticEdges)
{
	{
		Cpu c{addiu(t0, a1, 1), addi(9, a1, 1)};
		c.s.gpr[a1] = 0x7fffffff;
		c.step();
		EXPECT_EQ(c.s.gpr[t0], 0x80000000u);
	}
	struct Row
	{
		uint32_t instr, rs, rt, lo, hi;
	};
	const Row rows[] = {
		{div(a0, a1), static_cast<uint32_t>(-7), 0, 1, static_cast<uint32_t>(-7)},
		{div(a0, a1), 7, 0, 0xffffffff, 7},
		{divu(a0, a1), 1234, 0, 0xffffffff, 1234},
		{div(a0, a1), 0x80000000, 0xffffffff, 0x80000000, 0},
		{div(a0, a1), static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-3), static_cast<uint32_t>(-1)},
	};
	for (const auto& row : rows)
	{
		Cpu c{row.instr};
		c.s.gpr[a0] = row.rs;
		c.s.gpr[a1] = row.rt;
		c.step();
		EXPECT_FALSE(c.s.exceptionTaken);
		EXPECT_EQ(c.s.lo, row.lo);
		EXPECT_EQ(c.s.hi, row.hi);
	}
}

TEST(R3000, LinksAndBranchesInDelaySlots)
{
	{
		// rd = 0 discards the link; the assembler's one-operand form names $ra.
		for (const uint32_t rd : {0u, static_cast<uint32_t>(ra), 9u})
		{
			Cpu c{jalr(rd, a0), nop()};
			c.s.gpr[a0] = 0x3000;
			c.s.gpr[ra] = 0x77;
			c.s.gpr[9] = 0x99;
			c.step(2);
			EXPECT_EQ(c.s.gpr[ra], rd == ra ? kCode + 8 : 0x77u) << "rd " << rd;
			EXPECT_EQ(c.s.gpr[9], rd == 9 ? kCode + 8 : 0x99u) << "rd " << rd;
			EXPECT_EQ(c.s.gpr[0], 0u);
			EXPECT_EQ(c.s.pc, 0x3000u);
		}
	}
	{
		Cpu c{bltzal(zero, 8), nop()};
		c.step(2);
		EXPECT_EQ(c.s.gpr[ra], kCode + 8);
		EXPECT_EQ(c.s.pc, kCode + 8);
	}
	{
		// A J in the delay slot of a taken BEQ: the BEQ's target wins; a JAL
		// there still links.
		Cpu c{beq(zero, zero, 3), jal(0x5000), nop(), nop(), nop()};
		c.step(2);
		EXPECT_EQ(c.s.pc, kCode + 16);
		EXPECT_EQ(c.s.gpr[ra], kCode + 12);
		c.step();
		EXPECT_EQ(c.s.pc, kCode + 20);
	}
}

TEST(R3000, RfePopsTheModeStack)
{
	Cpu c{rfe(), mtc0(a0, EPC)};
	c.s.cop0[SR] = 0x3c; // previous and old pairs set, current clear
	c.s.gpr[a0] = 0x1234;
	c.step(2);
	EXPECT_EQ(c.s.cop0[SR], 0x3fu);
	EXPECT_EQ(c.s.cop0[EPC], 0x1234u);
}
