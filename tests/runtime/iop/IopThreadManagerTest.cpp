/*
 * Tests the IOP threads, semaphores and event flags by running small R3000 programs under the
 * scheduler. A test writes a program into IOP memory, creates and starts threads on it through the
 * import helpers, and lets time pass with advance. Programs reach the kernel through import stubs
 * built by importTable and leave their results in memory words that the test reads afterwards.
 * Starting a thread only makes it ready, so a program does nothing until advance is called.
 */
#include "IopMachine.h"

#include <gtest/gtest.h>

using namespace kw2x::iop::detail;
using namespace kw2x::iop::detail::r3000;
using namespace iop_test;
using namespace iop_test::asm_;

namespace
{
	// A thread body that counts in the word at a0 forever.
	void putCounter(IopMemory& mem, uint32_t at)
	{
		// The R3000 has a load delay slot and a branch delay slot. The first nop keeps addiu from
		// using t0 before lw has delivered it, the last one fills the slot after the jump.
		put(mem, at, {lw(t0, 0, a0), nop(), addiu(t0, t0, 1), sw(t0, 0, a0), j(at), nop()});
	}
} // namespace

TEST(IopThreads, CreateClampsPriorityAndStack)
{
	Machine x;
	struct Row
	{
		uint32_t priority;
		int32_t expected;
	};
	// The priority is compared as an unsigned number, so -5 is a huge value and becomes 126, not
	// 1.
	for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{126, 126}, Row{200, 126}, Row{static_cast<uint32_t>(-5), 126}})
	{
		const int32_t id = x.createThread(0x3000, 0x1000, row.priority, 16);
		ASSERT_GT(id, 0);
		const IopThread* t = x.m.threads.findThread(id);
		EXPECT_EQ(t->currentPriority, row.expected) << row.priority;
		EXPECT_EQ(t->stackSize, 256u);
		// The request for 16 bytes was raised to 256, and the heap block holds 64 bytes more than
		// the stack size.
		EXPECT_EQ(x.mem.heap().findBlock(t->stackBase)->size, 320u);
	}
	// A stack that cannot be had uses up the id and answers -400.
	const int32_t last = static_cast<int32_t>(x.m.threads.threads().back()->id);
	EXPECT_EQ(x.createThread(0x3000, 0x1000, 10, 0xFFFFFFF0u), kIopErrStack);
	EXPECT_EQ(x.createThread(0x3000, 0x1000, 10), last + 2);
}

TEST(IopThreads, EqualPrioritiesTakeTurns)
{
	Machine x;
	putCounter(x.mem, 0x1000);
	const int32_t a = x.createThread(0x3000, 0x1000, 20);
	const int32_t b = x.createThread(0x3000, 0x1000, 20);
	const int32_t low = x.createThread(0x3000, 0x1000, 30);
	x.thbase(6, a, 0x4000);
	x.thbase(6, b, 0x4004);
	x.thbase(6, low, 0x4008);
	// An even split gives each counter about 2000 cycles, or some 333 rounds of six instructions.
	// The bound of 100 leaves room for switching but fails if one thread starves the other.
	x.m.advance(4000);
	EXPECT_GT(x.mem.read32(0x4000), 100u);
	EXPECT_GT(x.mem.read32(0x4004), 100u);
	EXPECT_EQ(x.mem.read32(0x4008), 0u); // a lower priority never runs while they are ready
}

TEST(IopThreads, ExitReturnAndExitDelete)
{
	Machine x;
	// importTable returns the address of the first stub. A stub is two instructions long, so the
	// second one is at stub + 8.
	const uint32_t stub = importTable(x.mem, 0x2000, "thbase", {8, 9});
	put(x.mem, 0x1000, {j(stub), nop()});         // ExitThread
	put(x.mem, 0x1100, {j(stub + 8), nop()});     // ExitDeleteThread
	put(x.mem, 0x1200, {jr(ra), nop()});          // returns from its entry
	const int32_t exit = x.createThread(0x3000, 0x1000, 10);
	const int32_t del = x.createThread(0x3000, 0x1100, 10);
	const int32_t ret = x.createThread(0x3000, 0x1200, 10);
	for (int32_t id : {exit, del, ret})
		x.thbase(6, id, 0);
	// Read before advance, because the thread record is gone once the thread has deleted itself.
	const uint32_t delStack = x.m.threads.findThread(del)->stackBase;
	x.m.advance(1000);
	ASSERT_TRUE(x.m.threads.findThread(exit));
	EXPECT_EQ(x.m.threads.findThread(exit)->status, IopThreadStatus::Dormant);
	EXPECT_EQ(x.m.threads.findThread(ret)->status, IopThreadStatus::Dormant);
	EXPECT_FALSE(x.m.threads.findThread(del));
	EXPECT_FALSE(x.mem.heap().findBlock(delStack));
	// A dormant thread can start again.
	EXPECT_EQ(x.thbase(6, exit, 0), 0u);
	EXPECT_EQ(x.m.threads.findThread(exit)->status, IopThreadStatus::Ready);
}

TEST(IopThreads, DeletingTheRunningThreadWaitsForTheSliceEnd)
{
	Machine x;
	const uint32_t stub = importTable(x.mem, 0x2000, "thbase", {20, 5}); // GetThreadId, DeleteThread
	// id = GetThreadId(); DeleteThread(id); then keeps writing its stack.
	put(x.mem, 0x1000,
		{jal(stub), nop(), addu(a0, v0, zero), jal(stub + 8), nop(), sw(t0, 0, sp), j(0x1014), nop()});
	const int32_t id = x.createThread(0x3000, 0x1000, 10);
	x.thbase(6, id, 0);
	const uint32_t stack = x.m.threads.findThread(id)->stackBase;
	// After DeleteThread the program loops at 0x1014 and keeps storing through sp. Its stack must
	// stay allocated while the slice runs, and both record and stack are released when it ends.
	x.m.advance(1000);
	EXPECT_FALSE(x.m.threads.findThread(id));
	EXPECT_FALSE(x.mem.heap().findBlock(stack));
	EXPECT_EQ(x.m.threads.threads().size(), 0u);
}

TEST(IopThreads, TerminateSelfDoesNotYield)
{
	Machine x;
	const uint32_t stub = importTable(x.mem, 0x2000, "thbase", {20, 10});
	put(x.mem, 0x1000,
		{jal(stub), nop(), addu(a0, v0, zero), jal(stub + 8), nop(), addiu(t0, zero, 5), sw(t0, 0x4000, zero), j(0x101c), nop()});
	const int32_t id = x.createThread(0x3000, 0x1000, 10);
	x.thbase(6, id, 0);
	x.m.advance(300);
	// The store comes after the TerminateThread call, so a 5 here proves that the thread ran on
	// even though its status is already Dormant.
	EXPECT_EQ(x.mem.read32(0x4000), 5u);
	EXPECT_EQ(x.m.threads.findThread(id)->status, IopThreadStatus::Dormant);
}

TEST(IopThreads, DelayThreadCycles)
{
	// The clock runs at 36.864 MHz. One microsecond is 36.864 cycles and rounds up to 37, and a
	// delay of 0 still costs one cycle.
	for (const auto& [us, cycles] : {std::pair<uint32_t, uint64_t>{0, 1}, {1, 37}, {1000, 36864}})
	{
		Machine y;
		const uint32_t stub = importTable(y.mem, 0x2000, "thbase", {33});
		put(y.mem, 0x1000, {addiu(a0, zero, static_cast<int32_t>(us)), jal(stub), nop(), j(0x100c), nop()});
		const int32_t id = y.createThread(0x3000, 0x1000, 10);
		y.thbase(6, id, 0);
		// Just enough cycles to reach the call. With a delay of 0 the thread is due again at cycle
		// 4, so a longer run could miss the Delay status.
		y.m.advance(4);
		const IopThread* t = y.m.threads.findThread(id);
		ASSERT_EQ(t->status, IopThreadStatus::Delay);
		EXPECT_EQ(t->wakeTime, 3 + cycles) << us; // three steps before the call
	}
}

TEST(IopThreads, SemaphoresCountsAndDeletion)
{
	Machine x;
	put(x.mem, 0x3000, {0, 0, 0, 0});
	EXPECT_EQ(x.m.threads.findSemaphore(static_cast<int32_t>(x.thsemap(4, 0x3000)))->max, 1);
	// The four words end with the initial count and the maximum. Both are 2 here, so two polls
	// succeed and the third finds zero; a maximum of 0 was raised to 1 above.
	put(x.mem, 0x3000, {0, 0, 2, 2});
	const int32_t sema = static_cast<int32_t>(x.thsemap(4, 0x3000));
	EXPECT_EQ(x.thsemap(6, sema), 0u); // at max: stays 2
	EXPECT_EQ(x.m.threads.semaphoreCount(sema), 2);
	EXPECT_EQ(x.thsemap(9, sema), 0u);
	EXPECT_EQ(x.thsemap(9, sema), 0u);
	EXPECT_EQ(static_cast<int32_t>(x.thsemap(9, sema)), kIopErrSemaZero);
	EXPECT_EQ(static_cast<int32_t>(x.thsemap(6, 77)), -1);

	EXPECT_EQ(static_cast<int32_t>(x.thbase(27, 0)), -1); // CancelWakeupThread(0)
}

TEST(IopThreads, DeletedSemaphoreWakesItsWaiters)
{
	Machine x;
	put(x.mem, 0x3000, {0, 0, 0, 1});
	const int32_t sema = static_cast<int32_t>(x.thsemap(4, 0x3000));
	// Calling the stub with jal overwrites ra, so the body keeps its return address in register 17
	// and the result address in register 16.
	const uint32_t stub = importTable(x.mem, 0x2000, "thsemap", {8});
	// *a0 = WaitSema(a1), then returns from the entry.
	put(x.mem, 0x1000,
		{addu(17, ra, zero), addu(16, a0, zero), addu(a0, a1, zero), jal(stub), nop(), sw(v0, 0, 16), jr(17), nop()});
	const int32_t t1 = x.createThread(0x3100, 0x1000, 10);
	const int32_t t2 = x.createThread(0x3100, 0x1000, 11);
	x.thbase(7, t1, 0x4000, sema);
	x.thbase(7, t2, 0x4004, sema);
	// A marker of 1 differs from both results expected later, so a 0 in this word can only come
	// from a WaitSema that has returned.
	x.mem.write32(0x4000, 1);
	x.mem.write32(0x4004, 1);
	x.m.advance(100);
	EXPECT_EQ(x.m.threads.findThread(t1)->status, IopThreadStatus::Sema);
	EXPECT_EQ(x.m.threads.findThread(t2)->status, IopThreadStatus::Sema);

	// A signal wakes the better waiter only.
	x.thsemap(6, sema);
	x.m.advance(100);
	EXPECT_EQ(x.mem.read32(0x4000), 0u);
	EXPECT_EQ(x.m.threads.findThread(t2)->status, IopThreadStatus::Sema);

	// Deletion also has to release the waiter that no signal reached. Its WaitSema returns an
	// error instead of 0, so the program can tell the two apart.
	EXPECT_EQ(x.thsemap(5, sema), 0u);
	x.m.advance(100);
	EXPECT_EQ(static_cast<int32_t>(x.mem.read32(0x4004)), kIopErrWaitDeleted);
	EXPECT_EQ(static_cast<int32_t>(x.thsemap(5, sema)), -1);
}

TEST(IopThreads, EventFlags)
{
	Machine x;
	put(x.mem, 0x3000, {0, 0, 0x5});
	const int32_t flag = static_cast<int32_t>(x.thevent(4, 0x3000));
	EXPECT_EQ(static_cast<int32_t>(x.thevent(11, flag, 0, 1, 0)), kIopErrEventPoll); // pattern 0 never holds
	EXPECT_EQ(x.thevent(11, flag, 0x4, 0, 0x3100), 0u);                             // AND
	EXPECT_EQ(x.mem.read32(0x3100), 0x5u);
	// The bits are 0x5. Pattern 0x6 as AND needs bits 1 and 2 and fails on bit 1, while the OR
	// below is content with bit 2.
	EXPECT_EQ(static_cast<int32_t>(x.thevent(11, flag, 0x6, 0, 0)), kIopErrEventPoll);
	EXPECT_EQ(x.thevent(11, flag, 0x6, 0x11, 0), 0u); // OR, then clear all
	EXPECT_FALSE(x.m.threads.eventFlagConditionHolds(flag, 0x1, 1));

	// A waiting thread is released by a set, and by a deletion with -1.
	const uint32_t stub = importTable(x.mem, 0x2000, "thevent", {10});
	put(x.mem, 0x1000,
		{addu(16, a0, zero), addu(a0, a1, zero), addiu(a1, zero, 2), addiu(a2, zero, 0), addiu(a3, zero, 0), jal(stub), nop(),
			sw(v0, 0, 16), j(0x1020), nop()});
	const int32_t t = x.createThread(0x3200, 0x1000, 10);
	const int32_t u = x.createThread(0x3200, 0x1000, 10);
	x.thbase(7, t, 0x4000, flag);
	x.mem.write32(0x4000, 7);
	x.m.advance(100);
	EXPECT_EQ(x.m.threads.findThread(t)->status, IopThreadStatus::Event);
	x.thevent(6, flag, 2);
	x.m.advance(100);
	EXPECT_EQ(x.mem.read32(0x4000), 0u);

	// The wait of t did not clear the flag, so bit 1 is still set. Without this clear, u would
	// find its pattern 2 fulfilled and never block.
	x.thevent(8, flag, 0);
	x.thbase(7, u, 0x4004, flag);
	x.m.advance(100);
	EXPECT_EQ(x.m.threads.findThread(u)->status, IopThreadStatus::Event);
	EXPECT_EQ(x.thevent(5, flag), 0u);
	x.m.advance(100);
	EXPECT_EQ(static_cast<int32_t>(x.mem.read32(0x4004)), -1);
}

TEST(IopThreads, UnloadingTheModuleOfTheRunningThreadDefersItsRelease)
{
	Machine x;
	IopModuleRecord rec;
	rec.id = 1;
	rec.base = 0x1000;
	rec.size = 0x100;
	x.m.modules[1] = rec;
	// The entry 0x1040 lies within the module's range of 0x1000 to 0x10FF, so stopping module 1
	// takes this thread with it.
	const int32_t id = x.createThread(0x3000, 0x1040, 10);
	x.thbase(6, id, 0);
	// Picking the thread opens its slice without executing anything, so stopModule meets a thread
	// that is still running.
	IopThread* t = x.m.threads.pickNextThread(0);
	ASSERT_EQ(t, x.m.threads.findThread(id));
	const uint32_t stack = t->stackBase;
	EXPECT_TRUE(x.emu.stopModule(1));
	ASSERT_EQ(x.m.threads.findThread(id), t); // still holds the running context
	EXPECT_EQ(t->status, IopThreadStatus::Dead);
	EXPECT_TRUE(t->context.halted);
	EXPECT_TRUE(x.mem.heap().findBlock(stack));
	// Only the end of the slice frees the record and the stack. Until then t has to stay valid,
	// because the CPU still works on its context.
	x.m.threads.endThreadSlice(t, kIopThreadReturn);
	EXPECT_FALSE(x.m.threads.findThread(id));
	EXPECT_FALSE(x.mem.heap().findBlock(stack));
}
