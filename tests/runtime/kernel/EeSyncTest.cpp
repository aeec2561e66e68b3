/*
 * Tests semaphores and event flags by calling the scheduler directly. The usual pattern is to make
 * a thread current, let it block, return to main with makeCurrent(1) and then signal, set or
 * delete the object. A blocked thread gets its outcome in v0 of its saved context, while calls
 * that do not block return theirs directly. The last two tests cover the statistics snapshot and
 * the binding of kernel calls to the main thread.
 */
#include "KernelFixture.h"

using namespace kerneltest;

class EeSyncTest : public KernelTest
{
protected:
	// Makes `id` current and has it wait on the semaphore.
	void waitOnSema(int32_t id, int32_t sema)
	{
		makeCurrent(id);
		// A wait that returns at once would leave the test without its waiter, so this demands a
		// switch. A fatal failure here leaves only the helper, not the calling test.
		ASSERT_TRUE(transfers([&] { s->waitSema(sema); }));
	}

	void waitOnFlag(int32_t id, int32_t flag, uint32_t pattern, uint32_t mode, uint32_t result = 0)
	{
		makeCurrent(id);
		ASSERT_TRUE(transfers([&] { s->waitEventFlag(flag, pattern, mode, result); }));
	}

	// Needs a live thread id, since the lookup result is dereferenced unchecked.
	int32_t resultOf(int32_t id) { return v0(&s->findThread(id)->currentContext()); }
	EeThreadStatus statusOf(int32_t id) { return s->findThread(id)->status; }
};

TEST_F(EeSyncTest, SignalWithWaiterWakesTheFirstAndLeavesTheCount)
{
	bootBound();
	const int32_t sema = s->createSema(0, 1, 0, 0);
	ASSERT_GT(sema, 0);
	const int32_t a = thread(10);
	const int32_t b = thread(10);
	waitOnSema(a, sema);
	waitOnSema(b, sema);
	makeCurrent(1);
	EXPECT_EQ(s->signalSema(sema, false), sema);
	// The signal is handed straight to the first waiter, so the count stays 0 instead of rising to
	// 1 and falling again.
	EXPECT_EQ(s->findSema(sema)->count, 0);
	EXPECT_EQ(statusOf(a), EeThreadStatus::Ready);
	EXPECT_EQ(resultOf(a), sema);
	EXPECT_EQ(statusOf(b), EeThreadStatus::Waiting);
	EXPECT_EQ(s->findSema(sema)->waiters, (std::vector<int32_t>{b}));

	// Released by ReleaseWaitThread: -418 and out of the waiter list.
	EXPECT_EQ(s->releaseWaitThread(b, false), 0);
	EXPECT_EQ(resultOf(b), -418);
	EXPECT_TRUE(s->findSema(sema)->waiters.empty());
}

TEST_F(EeSyncTest, SemaphoreErrorsChangeNothing)
{
	R5900Context& main = bootBound();
	// The arguments start with the initial count and the maximum. Refused are a maximum of 0, a
	// negative initial count, and an initial count of 2 above a maximum of 1.
	EXPECT_EQ(s->createSema(0, 0, 0, 0), -1);
	EXPECT_EQ(s->createSema(-1, 1, 0, 0), -1);
	EXPECT_EQ(s->createSema(2, 1, 0, 0), -1);
	const int32_t sema = s->createSema(1, 1, 0, 0);
	// The count already equals the maximum, so the signal is refused and the count stays at 1. The
	// first poll then takes it and the second finds 0.
	EXPECT_EQ(s->signalSema(sema, false), -420);
	EXPECT_EQ(s->findSema(sema)->count, 1);
	EXPECT_EQ(s->pollSema(sema), sema);
	EXPECT_EQ(s->pollSema(sema), -419);
	EXPECT_EQ(s->pollSema(99), -408);
	EXPECT_EQ(s->signalSema(99, false), -408);
	EXPECT_EQ(s->deleteSema(99, false), -408);
	EXPECT_FALSE(transfers([&] { s->waitSema(99); }));
	// waitSema reports through v0 of the calling thread, even when it fails without blocking.
	EXPECT_EQ(v0(&main), -408);
	EXPECT_EQ(s->signalSema(sema, false), sema);
	EXPECT_FALSE(transfers([&] { s->waitSema(sema); })) << "a count above 0 is taken without waiting";
	EXPECT_EQ(v0(&main), sema);
}

TEST_F(EeSyncTest, DeleteWakesEveryWaiterInOrder)
{
	bootBound();
	const int32_t sema = s->createSema(0, 3, 0, 0);
	const int32_t ids[] = {thread(20), thread(20), thread(20)};
	for (int32_t id : ids)
		waitOnSema(id, sema);
	makeCurrent(1);
	EXPECT_EQ(s->deleteSema(sema, false), sema);
	EXPECT_EQ(s->findSema(sema), nullptr);
	for (int32_t id : ids)
		EXPECT_EQ(resultOf(id), -425);
	// The woken threads queue in the order in which they began to wait.
	EXPECT_EQ(queue(20), (std::vector<int32_t>{ids[0], ids[1], ids[2]}));

	const int32_t flag = s->createEventFlag(0, 2, 0);
	waitOnFlag(ids[0], flag, 1, 0);
	waitOnFlag(ids[1], flag, 1, 0);
	makeCurrent(1);
	// Success is 0 here, whereas deleteSema returns the id. The waiters receive -425 in both
	// cases.
	EXPECT_EQ(s->deleteEventFlag(flag, false), 0);
	EXPECT_EQ(resultOf(ids[0]), -425);
	EXPECT_EQ(resultOf(ids[1]), -425);
	EXPECT_EQ(s->deleteEventFlag(flag, false), -409);
}

TEST_F(EeSyncTest, EventFlagWaitersAreTestedInOrderAgainstTheBitsLeft)
{
	bootBound();
	const int32_t flag = s->createEventFlag(0, 2, 0);
	const int32_t a = thread(10);
	const int32_t b = thread(10);
	// Both wait for 0x1, clearing the pattern: only the first gets it.
	waitOnFlag(a, flag, 0x1, eventFlagMode::ClearPattern, 0x20000);
	waitOnFlag(b, flag, 0x1, eventFlagMode::ClearPattern);
	makeCurrent(1);
	// Thread a matches first and clears bit 0x1, so b is tested against 0 and keeps waiting.
	// Testing both against the original bits would release both.
	EXPECT_EQ(s->setEventFlag(flag, 0x1, false), 0);
	EXPECT_EQ(statusOf(a), EeThreadStatus::Ready);
	EXPECT_EQ(resultOf(a), 0);
	uint32_t written = 0;
	std::memcpy(&written, ram + 0x20000, 4);
	EXPECT_EQ(written, 0x1u) << "the bits before clearing";
	EXPECT_EQ(statusOf(b), EeThreadStatus::Waiting);
	EXPECT_EQ(s->findEventFlag(flag)->bits, 0u);

	// Bits that satisfy the later waiter but not the earlier one.
	const int32_t c = thread(10);
	waitOnFlag(c, flag, 0x6, eventFlagMode::Or);
	makeCurrent(1);
	ASSERT_EQ(s->clearEventFlag(flag, 0), 0);
	// Bit 0x4 satisfies c, which accepts either bit of 0x6, but not b, which needs 0x1. The scan
	// therefore has to go on past a waiter that does not match.
	EXPECT_EQ(s->setEventFlag(flag, 0x4, false), 0);
	EXPECT_EQ(statusOf(c), EeThreadStatus::Ready);
	EXPECT_EQ(statusOf(b), EeThreadStatus::Waiting);
	EXPECT_EQ(s->findEventFlag(flag)->waiters, (std::vector<int32_t>{b}));
	EXPECT_EQ(s->findEventFlag(flag)->bits, 0x4u) << "no clear mode";
}

TEST_F(EeSyncTest, EventFlagModesPollAndClear)
{
	R5900Context& main = bootBound();
	const int32_t flag = s->createEventFlag(0x0F, 0, 0);
	uint32_t bits = 0;
	// 0x0F & 0x13 is 0x03: not the whole pattern, so AND fails, but not zero either, so OR
	// succeeds below.
	EXPECT_EQ(s->pollEventFlag(flag, 0x13, 0, bits), -421) << "AND needs every bit";
	EXPECT_EQ(s->findEventFlag(flag)->bits, 0x0Fu);
	EXPECT_EQ(s->pollEventFlag(flag, 0x13, eventFlagMode::Or, bits), 0);
	EXPECT_EQ(bits, 0x0Fu);
	// Clearing just the pattern 0x3 would leave 0x0C, so the 0 read back shows that everything was
	// cleared.
	EXPECT_EQ(s->pollEventFlag(flag, 0x3, eventFlagMode::ClearPattern | eventFlagMode::ClearAll, bits), 0);
	EXPECT_EQ(s->findEventFlag(flag)->bits, 0u) << "clear-all wins over clear-pattern";
	ASSERT_EQ(s->setEventFlag(flag, 0x3, false), 0);
	// 0x3 & 0xFFFFFFFE leaves 0x2, which the waits below find already set.
	EXPECT_EQ(s->clearEventFlag(flag, 0xFFFFFFFE), 0);
	EXPECT_EQ(s->findEventFlag(flag)->bits, 0x2u) << "the argument is a mask of bits kept";
	// Fills address 0 with a marker, so a stray write of the result there would be noticed.
	std::memset(ram, 0xAA, 4);
	EXPECT_FALSE(transfers([&] { s->waitEventFlag(flag, 0x2, 0, 0); }));
	EXPECT_EQ(v0(&main), 0);
	EXPECT_EQ(ram[0], 0xAA) << "result address 0 is not written";
	// A four-byte result at 0x1FFFFFE would end at 0x2000002, two bytes beyond 32 MB of RAM.
	EXPECT_FALSE(transfers([&] { s->waitEventFlag(flag, 0x2, 0, 0x1FFFFFE); }))
		<< "a result address past RAM is skipped, the wait still succeeds";
	EXPECT_EQ(s->setEventFlag(99, 1, false), -409);
	EXPECT_EQ(s->clearEventFlag(99, 1), -409);
	EXPECT_EQ(s->pollEventFlag(99, 1, 0, bits), -409);
	EXPECT_FALSE(transfers([&] { s->waitEventFlag(99, 1, 0, 0); }));
	EXPECT_EQ(v0(&main), -409);
}

TEST_F(EeSyncTest, SnapshotRowsFollowTheTables)
{
	bootBound();
	const int32_t sema = s->createSema(0, 2, 0, 0);
	const int32_t flag = s->createEventFlag(5, 2, 0);
	const int32_t a = thread(10);
	waitOnSema(a, sema);
	makeCurrent(1);
	EeCallFrame frame;
	frame.context.reset();
	frame.context.pc = 0x160000;
	// Neither this queued call nor the host-call thread may add a thread row, and main must remain
	// the current thread in the snapshot.
	s->queueGuestCall(std::move(frame));
	EeThread& host = s->acquireHostCallThread();
	EXPECT_LT(host.id, 0);
	// Publishing comes first; statsSnapshot then fills snap from what was published.
	s->publishSnapshot();
	EeSchedulerStats snap;
	s->statsSnapshot(snap);
	ASSERT_EQ(snap.threads.size(), 2u) << "host-call threads are not listed";
	EXPECT_EQ(snap.threads[0].id, 1);
	EXPECT_EQ(snap.threads[1].id, a);
	EXPECT_EQ(snap.threads[1].status, static_cast<uint8_t>(EeThreadStatus::Waiting));
	EXPECT_EQ(snap.threads[1].waitKind, static_cast<uint8_t>(EeWaitKind::Semaphore));
	EXPECT_EQ(snap.threads[1].waitId, static_cast<uint32_t>(sema));
	ASSERT_EQ(snap.semaphores.size(), 1u);
	EXPECT_EQ(snap.semaphores[0].waiters, 1);
	ASSERT_EQ(snap.eventFlags.size(), 1u);
	EXPECT_EQ(snap.eventFlags[0].id, flag);
	EXPECT_EQ(snap.eventFlags[0].waiters, 0) << "a flag without waiters still has a row";
	EXPECT_EQ(snap.eventFlags[0].bits, 5u);
	EXPECT_EQ(snap.currentThreadId, 1);
}

// A kernel call while no thread is current is charged to the main thread
// only when it is ready to run.
TEST_F(EeSyncTest, BindingLeavesAWaitingMainThreadWaiting)
{
	bootBound();
	const int32_t sema = s->createSema(0, 1, 0, 0);
	ASSERT_TRUE(transfers([&] { s->waitSema(sema); }));
	ASSERT_EQ(s->currentThreadId(), 0);

	// Main is blocked and no thread is current. Binding must not turn main into the running thread
	// while it is still listed as a waiter of the semaphore.
	s->bindCallingThread(nullptr, ram);
	EXPECT_EQ(s->currentThreadId(), 0);
	EXPECT_EQ(statusOf(1), EeThreadStatus::Waiting);
	EXPECT_EQ(s->findSema(sema)->waiters, (std::vector<int32_t>{1}));

	EXPECT_EQ(s->signalSema(sema, false), sema);
	EXPECT_EQ(queue(0), (std::vector<int32_t>{1}));
	// After the signal main is ready, so binding takes it out of the queue and makes it current.
	s->bindCallingThread(nullptr, ram);
	EXPECT_EQ(s->currentThreadId(), 1);
	EXPECT_EQ(statusOf(1), EeThreadStatus::Running);
	EXPECT_TRUE(queue(0).empty()) << "current and queued at once";
}
