// The run loop, guest calls, the clock and event delivery.

#include "IopMachine.h"

#include <gtest/gtest.h>

using namespace kw2x::iop::detail;
using namespace kw2x::iop::detail::r3000;
using namespace iop_test;
using namespace iop_test::asm_;

namespace
{
	// lui/ori/jr back to the host: ends a guest call whose ra was clobbered.
	void putReturn(IopMemory& mem, uint32_t at)
	{
		put(mem, at, {lui(t0, 0x1fff), ori(t0, t0, 0xff04), jr(t0), nop()});
	}
} // namespace

TEST(IopMachine, EeCyclesAdvanceTheIopAtOneEighth)
{
	Machine x;
	// The remainder carries over between calls: seven EE cycles make no IOP cycle, and the eighth
	// completes one.
	x.emu.advance(7);
	EXPECT_EQ(x.emu.cycle(), 0u);
	x.emu.advance(1);
	EXPECT_EQ(x.emu.cycle(), 1u);
	x.emu.advance(8 * 1000);
	EXPECT_EQ(x.emu.cycle(), 1001u);
	// With nothing scheduled the machine is idle without limit, and time still advances as before:
	// 40 EE cycles add 5. New host work resets the mark so that events are looked at again.
	EXPECT_EQ(x.m.idleUntil, ~uint64_t{0});
	x.emu.advance(8 * 5);
	EXPECT_EQ(x.emu.cycle(), 1006u);
	x.emu.notifyHostWork();
	EXPECT_EQ(x.m.idleUntil, 0u);
}

TEST(IopMachine, GuestCallReturnsBudgetsAndLeavingRam)
{
	Machine x;
	// The target is the return address itself, so the call ends at once with 0.
	EXPECT_EQ(x.m.call(kIopCallReturn, 1, 2, 3, 4, 0), 0u);

	// An endless loop that sets v0 to 9. The budget stops it after exactly 1000 instructions, v0
	// is returned as it stands, and the call depth is unwound.
	put(x.mem, 0x1000, {addiu(v0, zero, 9), j(0x1000), nop()});
	const uint64_t before = x.emu.instructionCount();
	EXPECT_EQ(x.m.callWithBudget(0x1000, 0, 0, 0, 0, 0, 1000), 9u);
	EXPECT_EQ(x.emu.instructionCount() - before, 1000u);
	EXPECT_EQ(x.m.callDepth, 0);

	// 0x200000 is the first address past the 2 MiB of RAM.
	put(x.mem, 0x1100, {j(0x00200000), nop()});
	x.m.call(0x1100, 0, 0, 0, 0, 0);
	EXPECT_TRUE(x.host.logged(3, "[IOP] execution outside RAM pc=0x200000"));
}

TEST(IopMachine, NestedCallsUseStackSlotsAndStopBeforeTheHeap)
{
	Machine x;
	// Stores sp where a0 points, then returns.
	put(x.mem, 0x1000, {sw(sp, 0, a0), jr(ra), nop()});
	x.m.call(0x1000, 0x3000, 0, 0, 0, 0);
	EXPECT_EQ(x.mem.read32(0x3000), 0x1ffee0u);
	// Each nested call gets a stack 0x2000 bytes lower; at depth 6 it starts at 0x1F3EE0. One
	// level deeper it would start at 0x1F1EE0 and reach down past 0x1F0000, where the heap ends by
	// default, so that call is refused.
	x.m.callDepth = 6;
	x.m.call(0x1000, 0x3000, 0, 0, 0, 0);
	EXPECT_EQ(x.mem.read32(0x3000), 0x1ffee0u - 6 * 0x2000);
	x.m.callDepth = 7;
	x.mem.write32(0x3000, 0);
	EXPECT_EQ(x.m.call(0x1000, 0x3000, 0, 0, 0, 0), 0u);
	EXPECT_EQ(x.mem.read32(0x3000), 0u);
	EXPECT_TRUE(x.host.logged(3, "nested 8 deep"));
	// The refused call leaves the depth as it found it.
	EXPECT_EQ(x.m.callDepth, 7);
}

TEST(IopMachine, ImportSeesArgumentLoadedInTheCallsDelaySlot)
{
	Machine x;
	const uint32_t stub = importTable(x.mem, 0x2000, "sysclib", {27}); // strlen
	const char text[] = "twelve chars";
	x.mem.writeBlock(0x5000, text, sizeof text);
	x.mem.write32(0x5100, 0x5000);
	// The load in the delay slot runs after the jal but before its target, and strlen has to see
	// the loaded pointer in a0.
	put(x.mem, 0x1000, {jal(stub), lw(a0, 0, a1)});
	putReturn(x.mem, 0x1008);
	EXPECT_EQ(x.m.call(0x1000, 0, 0x5100, 0, 0, 0), 12u);
}

TEST(IopMachine, InterruptInDelaySlotKeepsTheBranch)
{
	Machine x;
	// The branch is taken unconditionally, and the addiu after it sits in its delay slot.
	put(x.mem, 0x1000, {beq(zero, zero, 3), addiu(9, zero, 1)});
	put(x.mem, 0x80, {nop()});
	x.mem.write32(kIopIMask, 1u << 3);
	IopCpuState s;
	s.pc = 0x1000;
	s.cop0[SR] = 1;
	// One instruction runs: the branch. The next one is its delay slot, which is where the
	// interrupt strikes.
	x.m.runUntilReturn(s, 1);
	ASSERT_TRUE(s.nextIsDelaySlot);
	x.mem.raiseInterruptStatus(1u << 3);
	x.m.runUntilReturn(s, 1);
	EXPECT_EQ((s.cop0[Cause] >> 2) & 31, Interrupt);
	EXPECT_NE(s.cop0[Cause] & (1u << 10), 0u);
	// Bit 31 marks an exception taken in a delay slot. EPC then names the branch at 0x1000, not
	// the slot at 0x1004, so returning repeats the branch instead of losing it.
	EXPECT_NE(s.cop0[Cause] & 0x80000000u, 0u);
	EXPECT_EQ(s.cop0[EPC], 0x1000u);
	// The vector is 0x80000080, and the one step allowed has run the nop there. The delay slot did
	// not run, so register 9 is still 0.
	EXPECT_EQ(s.pc, 0x80000084u);
	EXPECT_EQ(s.gpr[9], 0u);
}

TEST(IopMachine, DmaCompletionIsDeliveredWhenDue)
{
	Machine x;
	// Handler for line 36: stores 1 at 0x3000.
	put(x.mem, 0x1000, {addiu(t0, zero, 1), sw(t0, 0x3000, zero), jr(ra), nop()});
	auto s = Machine::args(36, 0, 0x1000, 0);
	x.m.interrupts.intrmanImport(4, s, x.m);
	s = Machine::args(36, 0, 0, 0);
	x.m.interrupts.intrmanImport(6, s, x.m);
	x.m.cycle = 1000;
	x.mem.write32(0x1F8010C4, 0x00010032); // 50 words: delay 100
	x.mem.write32(0x1F8010C8, 0x01000000);
	x.m.pollDeviceEvents();
	EXPECT_EQ(x.m.pendingInterrupts.at(36), 1100u);
	// Cycle 1099 is one short of the due cycle 1100, and two more pass it.
	x.m.advance(99);
	EXPECT_EQ(x.mem.read32(0x3000), 0u);
	x.m.advance(2);
	EXPECT_EQ(x.mem.read32(0x3000), 1u);
	EXPECT_TRUE(x.m.pendingInterrupts.empty());
}

TEST(IopMachine, Spu2InterruptRequestedTwiceIsDeliveredOnce)
{
	Machine x;
	put(x.mem, 0x1000, {lw(t0, 0x3000, zero), nop(), addiu(t0, t0, 1), sw(t0, 0x3000, zero), jr(ra), nop()});
	auto s = Machine::args(9, 0, 0x1000, 0);
	x.m.interrupts.intrmanImport(4, s, x.m);
	s = Machine::args(9, 0, 0, 0);
	x.m.interrupts.intrmanImport(6, s, x.m);
	// A request is a flag rather than a count, so two of them before the next delivery run the
	// handler once.
	kw2x::iop::signalSpu2Irq();
	kw2x::iop::signalSpu2Irq();
	x.emu.notifyHostWork();
	x.m.advance(10);
	EXPECT_EQ(x.mem.read32(0x3000), 1u);
}

TEST(IopMachine, CallbackRunsWhenItsCycleComes)
{
	Machine x;
	put(x.mem, 0x1000, {sw(a0, 0x3000, zero), jr(ra), nop()});
	// The last value reaches the function as a0. At 100 cycles the callback is not due; by 200 it
	// has run.
	x.m.queueCallback(x.m.cycle + 128, {0x1000, 0, 0x77});
	x.m.advance(100);
	EXPECT_EQ(x.mem.read32(0x3000), 0u);
	x.m.advance(100);
	EXPECT_EQ(x.mem.read32(0x3000), 0x77u);
}

TEST(IopMachine, WaitsOutsideThreadsGiveUp)
{
	Machine x;
	const int32_t flag = x.m.threads.createEventFlag(0, 0, 0);
	EXPECT_FALSE(x.m.waitEventFlagOutsideThread(flag, 1, 0));
	EXPECT_EQ(x.m.cycle, 0u);

	// A semaphore that does not exist ends the wait at once with true, and no time passes.
	EXPECT_TRUE(x.m.waitSemaOutsideThread(99)); // no such semaphore
	x.mem.write32(0x3000, 0);
	x.mem.write32(0x3008, 0);
	x.mem.write32(0x300C, 1);
	const int32_t sema = static_cast<int32_t>(x.thsemap(4, 0x3000));
	// A wait made while the machine is already advancing cannot advance it again, so it gives up
	// without spending a cycle.
	x.m.inAdvance = true;
	EXPECT_FALSE(x.m.waitSemaOutsideThread(sema));
	EXPECT_EQ(x.m.cycle, 0u);
	x.m.inAdvance = false;
	EXPECT_FALSE(x.m.waitSemaOutsideThread(sema)); // nobody signals: one second
	EXPECT_EQ(x.m.cycle, 36'864'000u);
}

TEST(IopMachine, ResetKeepsTimeMonotonic)
{
	Machine x;
	x.m.advance(500);
	x.emu.reset();
	EXPECT_EQ(x.emu.cycle(), 0u);
	// The visible cycle restarts at 0 while the epoch takes over the 500 elapsed ones, so the
	// memory's clock does not run backwards.
	EXPECT_EQ(x.m.cycleEpoch, 500u);
	EXPECT_EQ(x.mem.now(), 500u);
}
