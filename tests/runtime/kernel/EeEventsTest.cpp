/*
 * Checks the scheduler's timed and posted events: alarms, vblanks, DMA interrupts, host waits,
 * pacing, stop requests and the clock scale. Most tests drive the scheduler by hand: they advance
 * guest time with accountCycles, let pumpEvents or handleEvent act, and then inspect the pending
 * guest calls without running them, so that queue grows over a test. The fixture's clockNs and
 * sleepTargets take the place of real time and real sleeping. The last test instead runs the whole
 * loop on the real clock with a second host thread.
 */
#include "KernelFixture.h"

#include "runtime/KW2Memory.h"
#include "support/LogSink.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace kerneltest;

namespace
{
	// Cycles of one default vblank period (16667 us).
	constexpr uint64_t VblankCycles = (16667ull * EeScheduler::EeClockHz + 999999) / 1000000;

	// Keeps queue order, so comparing the result also checks which call would run first.
	std::vector<uint32_t> pcsOf(const std::deque<EeCallFrame>& frames)
	{
		std::vector<uint32_t> pcs;
		for (const auto& f : frames)
			pcs.push_back(f.context.pc);
		return pcs;
	}
} // namespace

class EeEventsTest : public KernelTest
{
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		// Handler addresses need code behind them, as setAlarm refuses an address without any.
		// These do nothing but return.
		install({0x160000, 0x160100, 0x160200}, [](uint8_t*, R5900Context* ctx, KW2Runtime*) { ret(ctx); });
	}

	uint64_t csr() { return *rt.memory.findGsPrivRegister(kw2mem::GS_CSR); }
};

TEST_F(EeEventsTest, AlarmsFireAfterTheirTicksAndOnlyOnce)
{
	bootBound();
	// The three alarms differ in ticks, handler and argument, so the queue shows which of them
	// fired.
	const int32_t zero = s->setAlarm(0, 0x160000, 7, 0x1234, 0x5678);
	const int32_t one = s->setAlarm(1, 0x160100, 8, 0, 0);
	const int32_t two = s->setAlarm(2, 0x160200, 9, 0, 0);
	EXPECT_EQ(s->setAlarm(1, 0, 0, 0, 0), -1);
	EXPECT_EQ(s->setAlarm(1, 0x3ffff0, 0, 0, 0), -1) << "a handler without translated code";
	ASSERT_GT(zero, 0);

	// One cycle short of a tick must fire nothing; the single cycle added next completes it.
	s->accountCycles(EeScheduler::AlarmTickCycles - 1);
	s->pumpEvents();
	EXPECT_TRUE(s->pendingGuestCalls().empty());
	s->accountCycles(1);
	s->pumpEvents();
	EXPECT_EQ(pcsOf(s->pendingGuestCalls()), (std::vector<uint32_t>{0x160000, 0x160100}))
		<< "ticks 0 fires like ticks 1";
	const R5900Context& c = s->pendingGuestCalls().front().context;
	EXPECT_EQ(s->pendingGuestCalls().front().kind, EeCallFrameKind::Alarm);
	// The alarm's id arrives in A0 and its argument in A2, while the fourth parameter of setAlarm
	// becomes GP.
	EXPECT_EQ(c.r[GPR_A0].s32[0], zero);
	EXPECT_EQ(c.r[GPR_A1].u32[0], 0u);
	EXPECT_EQ(c.r[GPR_A2].u32[0], 7u);
	EXPECT_EQ(c.r[GPR_GP].u32[0], 0x1234u);
	EXPECT_EQ(c.r[GPR_SP].u32[0], 0u) << "gets an invocation stack when it runs";
	EXPECT_EQ(c.r[GPR_RA].u32[0], 0u);
	EXPECT_FALSE(sleepTargets.empty()) << "the guest ran ahead of the wall clock and waited";

	EXPECT_EQ(s->cancelAlarm(zero), -1) << "already fired";
	EXPECT_EQ(s->cancelAlarm(two), 0);
	EXPECT_EQ(s->cancelAlarm(two), -1);
	// Goes past the cancelled alarm's due time of 2 ticks. The two calls still queued are the
	// earlier ones, which nothing has run.
	s->accountCycles(2 * EeScheduler::AlarmTickCycles);
	s->pumpEvents();
	EXPECT_EQ(s->pendingGuestCalls().size(), 2u) << "a cancelled alarm never fires";
	(void)one;
}

TEST_F(EeEventsTest, VblankRaisesHandlersInOrderAndServesVSyncFlagOnce)
{
	bootBound();
	const int32_t end1 = s->addHandler(EeHandlerKind::Intc, intcCause::VblankStart, 0x160000, true, 11, 0, 0);
	const int32_t end2 = s->addHandler(EeHandlerKind::Intc, intcCause::VblankStart, 0x160100, true, 12, 0, 0);
	// Passing false puts this handler ahead of the two already there, so it is expected first
	// below.
	const int32_t front = s->addHandler(EeHandlerKind::Intc, intcCause::VblankStart, 0x160200, false, 13, 0, 0);
	s->addHandler(EeHandlerKind::Intc, intcCause::VblankEnd, 0x160000, true, 0, 0, 0);
	ASSERT_GT(end1, 0);
	// Fills both targets with ones, so that the clearing done by setVsyncFlagAddresses can be
	// seen.
	std::memset(ram + 0x20000, 0xFF, 16);
	// The second address is a kernel-segment alias: the count is read back from ram + 0x20008.
	s->setVsyncFlagAddresses(0x20000, 0x80020008);
	EXPECT_EQ(ram[0x20000], 0) << "the flag and count words are cleared";
	EXPECT_EQ(ram[0x2000F], 0);

	EeEvent vblank;
	vblank.kind = EeEventKind::VblankStart;
	// The first vblank makes the count 1, and an odd count sets bit 0x2000 of CSR; the second
	// vblank clears it again.
	s->handleEvent(vblank);
	EXPECT_EQ(pcsOf(s->pendingGuestCalls()), (std::vector<uint32_t>{0x160200, 0x160000, 0x160100}));
	EXPECT_EQ(s->pendingGuestCalls().front().context.r[GPR_A0].u32[0], intcCause::VblankStart);
	EXPECT_EQ(s->pendingGuestCalls().front().context.r[GPR_A1].u32[0], 13u);
	uint32_t flag = 0;
	uint64_t count = 0;
	std::memcpy(&flag, ram + 0x20000, 4);
	std::memcpy(&count, ram + 0x20008, 8);
	EXPECT_EQ(flag, 1u);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(csr() & 0x2000, 0x2000u) << "odd field";
	EXPECT_EQ(rt.memory.findGsPrivRegister(kw2mem::GS_CSR)[1], 1u) << "the vblank slot after CSR";

	// Reset by hand, so a second write by the scheduler would show as 1.
	std::memset(ram + 0x20000, 0, 4);
	s->setHandlerActive(EeHandlerKind::Intc, end1, false);
	// Three calls are queued by now. The next vblank adds two, as end1 is inactive, and the one
	// after the cause is disabled adds none.
	const size_t before = s->pendingGuestCalls().size();
	s->handleEvent(vblank);
	std::memcpy(&flag, ram + 0x20000, 4);
	EXPECT_EQ(flag, 0u) << "one SetVSyncFlag serves one vblank";
	EXPECT_EQ(csr() & 0x2000, 0u);
	EXPECT_EQ(s->pendingGuestCalls().size() - before, 2u) << "a handler with its own enable cleared is skipped";

	s->setHandlerEnabled(EeHandlerKind::Intc, intcCause::VblankStart, false);
	s->handleEvent(vblank);
	EXPECT_EQ(s->pendingGuestCalls().size() - before, 2u) << "a disabled cause raises nothing";
	EXPECT_EQ(s->vblankCount(), 3u);
	// The id alone is not enough: end2 belongs to VblankStart, so removal under VblankEnd returns
	// 0 and all four handlers remain.
	EXPECT_EQ(s->removeHandler(EeHandlerKind::Intc, intcCause::VblankEnd, end2), 0) << "wrong cause: kept";
	EXPECT_EQ(s->handlers(EeHandlerKind::Intc).size(), 4u);
	(void)front;
}

TEST_F(EeEventsTest, DmacInterruptsQueueTheChannelsHandlers)
{
	bootBound();
	s->addHandler(EeHandlerKind::Dmac, 5, 0x160000, true, 3, 0, 0);
	s->addHandler(EeHandlerKind::Dmac, 2, 0x160100, true, 4, 0, 0);
	// Handlers are matched by channel, so the one registered for channel 2 must stay out of the
	// queue.
	raiseDmacInterrupt(rt, ram, 5);
	ASSERT_EQ(pcsOf(s->pendingGuestCalls()), (std::vector<uint32_t>{0x160000}));
	EXPECT_EQ(s->pendingGuestCalls().front().kind, EeCallFrameKind::Interrupt);
	EXPECT_TRUE(s->yieldRequested());
	s->setHandlerEnabled(EeHandlerKind::Dmac, 2, false);
	raiseDmacInterrupt(rt, ram, 2);
	EXPECT_EQ(s->pendingGuestCalls().size(), 1u);
}

TEST_F(EeEventsTest, VblankBeforeAlarmDueAtTheSameCycle)
{
	bootBound();
	s->addHandler(EeHandlerKind::Intc, intcCause::VblankStart, 0x160200, true, 0, 0, 0);
	// Stops one tick before the vblank, so an alarm of 1 tick set here falls due at exactly
	// VblankCycles.
	s->accountCycles(VblankCycles - EeScheduler::AlarmTickCycles);
	ASSERT_GT(s->setAlarm(1, 0x160000, 0, 0, 0), 0);
	// 20 ms is more than the period of 16.667 ms, so pacing holds back neither event and only
	// their order is tested.
	clockNs += 20'000'000; // both are due by the wall clock as well
	s->accountCycles(EeScheduler::AlarmTickCycles);
	ASSERT_EQ(s->cycleCounter(), VblankCycles);
	s->pumpEvents();
	EXPECT_EQ(pcsOf(s->pendingGuestCalls()), (std::vector<uint32_t>{0x160200, 0x160000}));
	EXPECT_EQ(s->vblankCount(), 1u);
}

TEST_F(EeEventsTest, PacingWaitsForRealTimeAndPostedEventsEndTheWait)
{
	bootBound();
	const int64_t start = clockNs;
	// Makes the vblank due in guest cycles while clockNs has not moved, so it would have to wait
	// for real time.
	s->accountCycles(VblankCycles);
	EeEvent work;
	work.kind = EeEventKind::HostWork;
	s->postEvent(work);
	s->processTimedEvents();
	EXPECT_TRUE(sleepTargets.empty()) << "a queued event ends the pacing wait at once";
	EXPECT_EQ(s->vblankCount(), 0u);
	s->pumpEvents();
	EXPECT_EQ(s->vblankCount(), 0u) << "the pump takes the queue first";
	// The queue is empty now, so this pump performs the wait that the queued event had cut short.
	s->pumpEvents();
	EXPECT_EQ(s->vblankCount(), 1u) << "then the vblank waits for its wall time";
	ASSERT_EQ(sleepTargets.size(), 1u);
	// 16667 us after the start, in nanoseconds.
	EXPECT_EQ(sleepTargets[0], start + 16667 * 1000);
	// The next vblank start and the end are paced from this one.
	EXPECT_EQ(s->nextDueCycle(), VblankCycles + EeScheduler::VblankEndCycles);
}

TEST_F(EeEventsTest, VblankAndHostWaitsRelease)
{
	bootBound();
	const int32_t a = thread(10);
	const int32_t b = thread(10);
	const int32_t c = thread(10);
	makeCurrent(a);
	// With -1 the wait returns the field parity; the 5 given by the next thread is returned to it
	// as is.
	ASSERT_TRUE(transfers([&] { s->waitForVblank(s->vblankCount(), -1, {}); }));
	makeCurrent(b);
	ASSERT_TRUE(transfers([&] { s->waitForVblank(s->vblankCount(), 5, {}); }));
	makeCurrent(c);
	ASSERT_TRUE(transfers([&] {
		s->blockWithContinuation(EeWaitKind::HostWaitAlt, 0x42, 7, [](R5900Context& ctx) { ctx.setResult(99); });
	}));
	makeCurrent(1);
	// Both threads wait for the count to pass 0, so waking with 0 releases neither and waking with
	// 1 releases both, in the order they began to wait.
	s->wakeVblankWaiters(0);
	EXPECT_EQ(s->findThread(a)->status, EeThreadStatus::Waiting) << "only a count above the target";
	s->wakeVblankWaiters(1);
	EXPECT_EQ(v0(&s->findThread(a)->currentContext()), 0) << "field parity of an odd count";
	EXPECT_EQ(v0(&s->findThread(b)->currentContext()), 5);
	EXPECT_EQ(queue(10), (std::vector<int32_t>{a, b}));

	EeEvent done;
	done.kind = EeEventKind::HostWaitDone;
	// Field a is the wait's key and b its token. Both must match, so token 8 leaves the thread
	// waiting and token 7 releases it.
	done.a = 0x42;
	done.b = 8;
	s->postEvent(done);
	s->pumpEvents();
	EXPECT_EQ(s->findThread(c)->status, EeThreadStatus::Waiting) << "another token";
	done.b = 7;
	s->postEvent(done);
	s->pumpEvents();
	EXPECT_EQ(s->findThread(c)->status, EeThreadStatus::Ready);
	ASSERT_TRUE(s->findThread(c)->resumeContinuation) << "the wait continuation runs when the thread resumes";
	// No loop runs here, so the test calls the continuation itself to see its result reach V0.
	s->findThread(c)->resumeContinuation(s->findThread(c)->currentContext());
	EXPECT_EQ(v0(&s->findThread(c)->currentContext()), 99);
}

TEST_F(EeEventsTest, IdleWaitJumpsTheClockToTheNextEvent)
{
	boot(0x140000);
	// With nothing to run, guest time jumps from 0 straight to the first vblank, and the host
	// sleeps until the matching wall time, counted from a clock that starts at 1 s.
	s->idleWait();
	EXPECT_EQ(s->cycleCounter(), VblankCycles);
	EXPECT_TRUE(s->yieldRequested());
	ASSERT_EQ(sleepTargets.size(), 1u);
	EXPECT_EQ(sleepTargets[0], 1'000'000'000 + 16667 * 1000);
}

TEST_F(EeEventsTest, StopEventsAndWakeEndTheLoop)
{
	boot(0x140000);
	EeEvent stop;
	stop.kind = EeEventKind::Stop;
	// The stop takes effect on posting, before the loop has pumped anything, so runLoop ends
	// without dispatching the main thread.
	s->postEvent(stop);
	EXPECT_TRUE(s->stopRequested());
	s->runLoop();
	EXPECT_FALSE(s->running());
	EXPECT_EQ(s->findThread(1)->status, EeThreadStatus::Ready) << "nothing ran";

	// This request goes to the runtime, and the scheduler started by the next boot has to pick it
	// up.
	rt.requestStop();
	boot(0x140000);
	EXPECT_TRUE(s->stopRequested()) << "a stop requested before the kernel started";
	s->runLoop();
	EXPECT_EQ(s->findThread(1)->status, EeThreadStatus::Ready);
}

TEST(EeClockScale, VblankPeriodSetsTheAutomaticScale)
{
	struct Case
	{
		uint32_t periodUs;
		uint32_t expectPeriod;
		double expectScale;
	};
	// The scale is the period divided by 16667, held between 0.125 and 1: 8333 gives 0.5, while
	// 33333 would give 2 and is capped. A period of 500 is first raised to 1000, whose 0.06 is
	// then lifted to 0.125. The last case leaves the shared setting at 16667.
	const Case cases[] = {{8333, 8333, 0.5}, {33333, 33333, 1.0}, {500, 1000, 0.125}, {16667, 16667, 1.0}};
	const testsupport::LogSink logSink;
	for (const Case& c : cases)
	{
		EeScheduler::setGuestVblankPeriod(c.periodUs);
		EXPECT_EQ(EeScheduler::guestVblankPeriod(), c.expectPeriod);
		// The scale is 16.16 fixed point, so 65536 stands for 1.0.
		EXPECT_NEAR(EeScheduler::eeClockScale() / 65536.0, c.expectScale, 0.001) << c.periodUs;
	}
	const std::string err = logSink.warnings();
	EXPECT_NE(err.find("[sched] EE cycle clock scale 0.500 (auto: 60 Hz / vblank rate"), std::string::npos);
}

TEST(EeClockScale, ScaleSetting)
{
	struct Case
	{
		std::optional<std::string> value;
		uint32_t scale;
		bool automatic;
	};
	// Unset and "auto" both give 1.0 and report automatic. Explicit numbers are limited to 0
	// through 16, so "-2" becomes 0 and "100" becomes 16; text that is no number also gives 0.
	const Case cases[] = {
		{std::nullopt, 0x10000, true},
		{"auto", 0x10000, true},
		{"1", 0x10000, false},
		{"0.5", 0x8000, false},
		{"0", 0, false},
		{"-2", 0, false},
		{"100", 16u << 16, false},
		{"junk", 0, false},
	};
	for (const Case& c : cases)
	{
		bool automatic = false;
		EXPECT_EQ(parseEeCycleScale(c.value, automatic), c.scale) << c.value.value_or("(unset)");
		EXPECT_EQ(automatic, c.automatic) << c.value.value_or("(unset)");
	}
}

TEST(EeSchedulerThreads, EventsPostedFromAnotherThreadWakeTheIdleLoop)
{
	// The real clock: the main thread waits on a host key, another host
	// thread completes it, and the guest stops.
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	install({0x140000, 0x140010}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		if (ctx->pc == 0x140000)
		{
			// Set before blocking, since the thread resumes at this address once the wait is
			// completed.
			ctx->pc = 0x140010;
			rt->scheduler()->bindCallingThread(ctx, nullptr);
			rt->scheduler()->blockWithContinuation(EeWaitKind::HostWait, 0x51, 3, {});
		}
		note("woken v0=" + std::to_string(v0(ctx)));
		stopAll(rt);
		ctx->pc = 0;
	});
	R5900Context c = rt.initialContext;
	c.pc = 0x140000;
	rt.scheduler()->start(rt.memory.rdram(), c);
	events().clear();
	// A completion that comes before the wait finds no waiter, so it is sent
	// until the loop has ended.
	std::atomic<bool> finished{false};
	// Key and token equal those of the wait. Completions sent before or after it match no waiter,
	// so repeating them is harmless and "woken" is noted once.
	std::thread poster([&rt, &finished] {
		while (!finished.load())
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			EeEvent done;
			done.kind = EeEventKind::HostWaitDone;
			done.a = 0x51;
			done.b = 3;
			rt.postSchedulerEvent(done);
		}
	});
	rt.scheduler()->runLoop();
	// Must come before join, as the poster loops until it sees this; joining here also ends its
	// use of rt before rt is destroyed.
	finished = true;
	poster.join();
	EXPECT_EQ(events(), (std::vector<std::string>{"woken v0=0"}));
	// This test has no fixture, so it removes the functions it installed itself.
	eeRuntime::clearFunctions();
}
