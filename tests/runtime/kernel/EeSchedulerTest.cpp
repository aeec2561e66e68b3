/*
 * Exercises thread scheduling in two ways. Some tests call the scheduler directly after bootBound,
 * placing threads with makeCurrent and checking the ready queues, states and error codes. Others
 * install host functions at guest addresses, boot and let runLoop drive them, then compare the
 * recorded notes. Those functions are written like translated code: a kernel call may unwind them,
 * and the thread later re-enters at the address in ctx->pc, so whatever must survive a switch sits
 * in guest registers, guest RAM or the globals below.
 */
#include "KernelFixture.h"
#include "support/LogSink.h"

#include <array>
#include <functional>

using namespace kerneltest;

namespace
{
	// Shared by the installed functions, which capture nothing. They outlive a test, so a test
	// that depends on a starting value resets it first.
	int32_t g_id = 0;
	int g_count = 0;
	int g_destroyed = 0;

	struct Guard
	{
		// Counts host frames as they are left, which shows whether a thread switch really ran the
		// destructors.
		~Guard() { ++g_destroyed; }
	};

	// A call through the table as translated code makes it; true when the
	// callee returned to `returnTo`.
	bool callThrough(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt, uint32_t target, uint32_t returnTo)
	{
		setReg(ctx, GPR_RA, returnTo);
		ctx->pc = target;
		eeRuntime::functionAt(rt, target)(ram, ctx, rt);
		// A different pc means control went elsewhere; the caller must then return at once and let
		// the dispatcher continue from ctx->pc.
		return ctx->pc == returnTo;
	}

	// A CreateThread parameter block in guest RAM.
	void writeThreadParams(uint8_t* ram, uint32_t at, uint32_t entry, uint32_t stack, uint32_t size, uint32_t priority)
	{
		// Word 1 is the entry, 2 the stack, 3 its size and 5 the priority; the rest stay zero.
		const uint32_t words[9] = {0, entry, stack, size, 0, priority, 0, 0, 0};
		std::memcpy(ram + at, words, sizeof words);
	}
} // namespace

class EeSchedulerTest : public KernelTest
{
};

TEST_F(EeSchedulerTest, PreemptionGoesToFrontAndSliceExpiryToBack)
{
	bootBound();
	int32_t old = 0;
	// Thread id 0 stands for the calling thread, here main with id 1. Lower numbers are more
	// urgent, so main drops from 0 to 10 to share a level with peer.
	ASSERT_EQ(s->changePriority(0, 10, false, old), 0);
	EXPECT_EQ(old, 0);
	const int32_t peer = thread(10);
	EXPECT_FALSE(s->preemptPending()) << "equal priorities never preempt on readiness";

	const int32_t high = thread(5);
	EXPECT_TRUE(s->preemptPending());
	EXPECT_TRUE(transfers([&] { s->rescheduleIfNeeded(false); }));
	EXPECT_EQ(queue(10), (std::vector<int32_t>{1, peer})) << "a preempted thread keeps its turn";
	EXPECT_EQ(s->currentThreadId(), 0);

	uint32_t stack = 0;
	// The priority 5 thread is still ready; removing it leaves the time slice as the reason to
	// yield in the next part.
	ASSERT_EQ(s->terminateThread(high, stack), 0);
	makeCurrent(1);
	EXPECT_FALSE(s->shouldYield(100));
	EXPECT_TRUE(s->shouldYield(EeScheduler::TimeSlice));
	// shouldYield has only reported the expired slice; the move to the back of the queue shows
	// after pumpEvents, so the order of the two calls matters.
	s->pumpEvents();
	EXPECT_EQ(queue(10), (std::vector<int32_t>{peer, 1})) << "slice expiry goes to the back";

	// Alone at its level the slice is simply renewed.
	makeCurrent(1);
	ASSERT_EQ(s->suspendThread(peer, false), 0);
	EXPECT_FALSE(s->shouldYield(EeScheduler::TimeSlice));
}

TEST_F(EeSchedulerTest, ThreadIdsWrapAndRunOut)
{
	bootBound();
	std::vector<int32_t> ids;
	// Main holds id 1, so 254 more threads fill 2 to 255. They are created without being started
	// because deleteThread accepts only dormant threads.
	for (int i = 0; i < 254; ++i)
		ids.push_back(thread(50, 0x150000, false));
	EXPECT_EQ(ids.front(), 2);
	EXPECT_EQ(ids.back(), 255);
	EXPECT_EQ(thread(50, 0x150000, false), -1);
	uint32_t stack = 0;
	ASSERT_EQ(s->deleteThread(7, stack), 0);
	EXPECT_EQ(thread(50, 0x150000, false), 7) << "the id after 255 is 2, never 0 or 1";
}

TEST_F(EeSchedulerTest, ThreadOperationErrorCodes)
{
	bootBound();
	const int32_t dormant = thread(20, 0x150000, false);
	const int32_t ready = thread(20);
	uint32_t stack = 0;
	int32_t old = 0;
	R5900Context caller{};
	// The lambdas run later, in the loop, against one shared scheduler, and are matched by
	// position with the expected codes. A new case needs its code at the same index.
	const std::vector<std::pair<const char*, std::function<int32_t()>>> cases = {
		{"create priority 0", [&] { EeThreadParams p; p.initialPriority = 0; return s->createThread(p); }},
		{"create priority 128", [&] { EeThreadParams p; p.initialPriority = 128; return s->createThread(p); }},
		{"start missing", [&] { return s->startThread(99, 0, caller, false); }},
		{"start started", [&] { return s->startThread(ready, 0, caller, false); }},
		{"delete main", [&] { return s->deleteThread(1, stack); }},
		{"delete missing", [&] { return s->deleteThread(99, stack); }},
		{"delete not dormant", [&] { return s->deleteThread(ready, stack); }},
		{"terminate self", [&] { return s->terminateThread(0, stack); }},
		{"terminate current", [&] { return s->terminateThread(1, stack); }},
		{"terminate dormant", [&] { return s->terminateThread(dormant, stack); }},
		{"priority 0", [&] { return s->changePriority(ready, 0, false, old); }},
		{"priority missing", [&] { return s->changePriority(99, 5, false, old); }},
		{"rotate 128", [&] { return s->rotateReadyQueue(128); }},
		{"suspend dormant", [&] { return s->suspendThread(dormant, false); }},
		{"resume 0", [&] { return s->resumeThread(0); }},
		{"resume not suspended", [&] { return s->resumeThread(ready); }},
		{"wakeup current", [&] { return s->wakeupThread(1, false); }},
		{"wakeup dormant", [&] { return s->wakeupThread(dormant, false); }},
		{"cancel wakeup missing", [&] { return s->cancelWakeup(99); }},
		{"release 0", [&] { return s->releaseWaitThread(0, false); }},
		{"release not waiting", [&] { return s->releaseWaitThread(ready, false); }},
	};
	// The codes group by cause: -403 a priority out of range, -406 an id not allowed for the
	// operation (0, the current thread or main), -407 no such thread, -413 dormant, -414 not
	// dormant, -415 not suspended, -416 not waiting.
	const std::vector<int32_t> expected = {-403, -403, -407, -414, -406, -407, -414, -406, -406, -413, -403, -407,
		-403, -413, -406, -415, -406, -413, -407, -406, -416};
	ASSERT_EQ(cases.size(), expected.size());
	for (size_t i = 0; i < cases.size(); ++i)
		EXPECT_EQ(cases[i].second(), expected[i]) << cases[i].first;
	EXPECT_EQ(s->findThread(dormant)->status, EeThreadStatus::Dormant) << "failures change nothing";
	EXPECT_EQ(queue(20), (std::vector<int32_t>{ready}));
}

TEST_F(EeSchedulerTest, SleepWakeupSuspendAndRotate)
{
	bootBound();
	const int32_t a = thread(10);
	const int32_t b = thread(10);
	// A wakeup of a thread that is not sleeping is counted; its next sleep returns at once.
	ASSERT_EQ(s->wakeupThread(a, false), 0);
	makeCurrent(a);
	// The 77 is a marker: reading 0 afterwards proves that the sleep which returned at once still
	// wrote its result.
	s->currentGuestContext()->setResult(77);
	EXPECT_FALSE(transfers([&] { s->sleepCurrentThread(); }));
	EXPECT_EQ(v0(s->currentGuestContext()), 0);
	// The one counted wakeup was used up by the sleep before, so this one blocks.
	EXPECT_TRUE(transfers([&] { s->sleepCurrentThread(); }));
	EXPECT_EQ(s->findThread(a)->status, EeThreadStatus::Waiting);
	EXPECT_EQ(s->findThread(a)->waitState.kind, EeWaitKind::Sleep);

	// Suspending the running thread switches away without a wait state;
	// resuming puts it at the back.
	makeCurrent(b);
	ASSERT_EQ(s->suspendThread(0, false), 0);
	EXPECT_EQ(s->currentThreadId(), 0);
	EXPECT_TRUE(s->preemptPending());
	EXPECT_EQ(s->findThread(b)->status, EeThreadStatus::Suspended);
	EXPECT_EQ(s->findThread(b)->waitState.kind, EeWaitKind::None);
	// The order of these two calls decides the queue: a becomes ready first, then b.
	ASSERT_EQ(s->wakeupThread(a, false), 0);
	ASSERT_EQ(s->resumeThread(b), 0);
	EXPECT_EQ(queue(10), (std::vector<int32_t>{a, b})) << "released and resumed threads go to the back";

	// A suspended sleeper woken stays suspended.
	makeCurrent(a);
	EXPECT_TRUE(transfers([&] { s->sleepCurrentThread(); }));
	ASSERT_EQ(s->suspendThread(a, false), 0);
	EXPECT_EQ(s->findThread(a)->status, EeThreadStatus::WaitingSuspended);
	ASSERT_EQ(s->wakeupThread(a, false), 0);
	// The wakeup ends the wait but not the suspension, so a stays out of the ready queue and is
	// absent from the rotation checks below.
	EXPECT_EQ(s->findThread(a)->status, EeThreadStatus::Suspended);

	// Rotation: the current thread of that priority goes to the back.
	makeCurrent(b);
	const int32_t c = thread(10);
	// Priority 0 means the level of the current thread, here 10. Thread b leaves the processor and
	// queues behind c, and the later call with an explicit 10 turns {c, b} into {b, c}.
	ASSERT_EQ(s->rotateReadyQueue(0), 0);
	EXPECT_EQ(s->currentThreadId(), 0);
	EXPECT_TRUE(s->preemptPending());
	EXPECT_EQ(queue(10), (std::vector<int32_t>{c, b}));
	ASSERT_EQ(s->rotateReadyQueue(10), 0);
	EXPECT_EQ(queue(10), (std::vector<int32_t>{b, c}));
}

TEST_F(EeSchedulerTest, PriorityChangesPreempt)
{
	bootBound();
	int32_t old = 0;
	ASSERT_EQ(s->changePriority(0, 5, false, old), 0);
	// At 7 this thread ranks below main's 5, so nothing is pending until main lowers itself to 10.
	thread(7);
	EXPECT_FALSE(s->preemptPending());
	ASSERT_EQ(s->changePriority(0, 10, false, old), 0);
	EXPECT_EQ(old, 5);
	EXPECT_TRUE(transfers([&] { s->rescheduleIfNeeded(false); })) << "lowering oneself below a ready thread yields";

	makeCurrent(1);
	const int32_t low = thread(20);
	// Nothing is pending although the priority 7 thread is still ready, so the request expected
	// after the next change comes from raising low to 3.
	EXPECT_FALSE(s->preemptPending());
	ASSERT_EQ(s->changePriority(low, 3, false, old), 0);
	EXPECT_TRUE(s->preemptPending()) << "raising a ready thread above the current one";
	EXPECT_EQ(queue(3), (std::vector<int32_t>{low}));
}

TEST_F(EeSchedulerTest, InterruptContextCallsNeverSwitchSynchronously)
{
	bootBound();
	int32_t old = 0;
	ASSERT_EQ(s->changePriority(0, 10, false, old), 0);
	// The sleeper at 5 outranks main at 10, so waking it would normally cause a switch as soon as
	// rescheduling is allowed.
	const int32_t sleeper = thread(5);
	makeCurrent(sleeper);
	ASSERT_TRUE(transfers([&] { s->sleepCurrentThread(); }));
	makeCurrent(1);
	EXPECT_FALSE(s->yieldRequested());
	// The true argument marks interrupt context: the wakeup makes the sleeper ready, but main
	// stays current until a checkpoint. A single cycle is enough there, far less than a slice.
	ASSERT_EQ(s->wakeupThread(sleeper, true), 0);
	EXPECT_FALSE(transfers([&] { s->rescheduleIfNeeded(true); }));
	EXPECT_EQ(s->currentThreadId(), 1);
	EXPECT_TRUE(s->shouldYield(1)) << "the force flag makes the next checkpoint yield";
}

TEST_F(EeSchedulerTest, ReturnToZeroMakesDormantAndRestartable)
{
	writeThreadParams(ram, 0x10000, 0x150000, 0x800000, 0x1000, 10);
	install({0x140000, 0x140010, 0x140020, 0x140030, 0x140040}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		// Each case label is the return address of the kernel call before it. If the call comes
		// back directly, control falls through; if the thread was switched out, it re-enters here
		// with pc at that label.
		switch (ctx->pc)
		{
		case 0x140000:
			// Main lowers itself to 64 so that T, at 10, runs as soon as it is started. That is
			// why T's note comes before the line main writes after the start.
			sys(ram, ctx, rt, 41, 0x140010, {0, 64});
			[[fallthrough]];
		case 0x140010:
			sys(ram, ctx, rt, 32, 0x140020, {0x10000});
			[[fallthrough]];
		case 0x140020:
			// The id goes into a global because the start call below unwinds this frame.
			g_id = v0(ctx);
			sys(ram, ctx, rt, 34, 0x140030, {static_cast<uint32_t>(g_id), 7});
			[[fallthrough]];
		case 0x140030:
			note(std::string("main: T is ") +
				(rt->scheduler()->findThread(g_id)->status == EeThreadStatus::Dormant ? "dormant" : "alive"));
			// The second start begins again at the entry with the new argument, so T notes 8 after
			// its earlier 7.
			sys(ram, ctx, rt, 34, 0x140040, {static_cast<uint32_t>(g_id), 8});
			[[fallthrough]];
		case 0x140040:
			note("main end");
			stopAll(rt);
			ctx->pc = 0;
		}
	});
	install({0x150000}, [](uint8_t*, R5900Context* ctx, KW2Runtime*) {
		note("T a0=" + std::to_string(ctx->r[GPR_A0].u32[0]));
		ret(ctx);
	});
	boot(0x140000);
	s->runLoop();
	EXPECT_EQ(events(), (std::vector<std::string>{"T a0=7", "main: T is dormant", "T a0=8", "main end"}));
	EXPECT_FALSE(s->running());
}

TEST_F(EeSchedulerTest, TransferUnwindsNestedTranslatedFrames)
{
	g_destroyed = 0;
	// f1 -> f2 -> f3, which blocks in WaitSema; a lower thread signals.
	install({0x140000, 0x140010, 0x140020}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		Guard g;
		switch (ctx->pc)
		{
		case 0x140000:
		{
			// Maximum 1 and initial count 0, so the wait in f3 has to block.
			std::memcpy(ram + 0x10000, std::array<uint32_t, 6>{0, 1, 0, 0, 0, 0}.data(), 24);
			sys(ram, ctx, rt, 64, 0x140010, {0x10000});
			g_id = v0(ctx);
			writeThreadParams(ram, 0x10100, 0x150000, 0x800000, 0x1000, 20);
			sys(ram, ctx, rt, 32, 0x140010, {0x10100});
			// Main still has priority 0 and T has 20, so this start does not switch and the
			// function runs on into f2. The default case would add a note and fail the comparison
			// if it did.
			sys(ram, ctx, rt, 34, 0x140010, {static_cast<uint32_t>(v0(ctx)), 0});
			if (!callThrough(ram, ctx, rt, 0x140100, 0x140020))
				return;
			[[fallthrough]];
		}
		case 0x140020:
			note("f1 done");
			stopAll(rt);
			ctx->pc = 0;
			return;
		default:
			note("f1 at 0x" + std::to_string(ctx->pc));
			ctx->pc = 0;
		}
	});
	install({0x140100, 0x140110}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		Guard g;
		if (ctx->pc == 0x140100)
		{
			// The nested call overwrites RA, and a host local would be lost in the unwinding. A
			// register in the guest context survives both.
			setReg(ctx, GPR_S0, 0x140020); // the caller's return address, saved
			if (!callThrough(ram, ctx, rt, 0x140200, 0x140110))
				return;
		}
		note("f2 done");
		setReg(ctx, GPR_RA, ctx->r[GPR_S0].u32[0]);
		ret(ctx);
	});
	install({0x140200, 0x140210}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		Guard g;
		if (ctx->pc == 0x140200)
		{
			setReg(ctx, GPR_S1, 0x140110);
			sys(ram, ctx, rt, 68, 0x140210, {static_cast<uint32_t>(g_id)});
		}
		// Reached by a fresh entry at 0x140210 after the wait. The three destroyed guards are the
		// first f1, f2 and f3 frames; v0=1 is the semaphore id, the result of a successful wait.
		note("f3 resumed v0=" + std::to_string(v0(ctx)) + " destroyed=" + std::to_string(g_destroyed));
		// No f2 frame is left on the host stack, so returning to 0x140110 makes the dispatcher
		// enter f2 there, and f2 reaches f1 the same way through S0.
		setReg(ctx, GPR_RA, ctx->r[GPR_S1].u32[0]);
		ret(ctx);
	});
	install({0x150000}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		note("T signals");
		// The signal readies main at priority 0, which preempts T at once. Main then stops the
		// run, so the second note is missing from the expected list.
		sys(ram, ctx, rt, 66, 0x150010, {static_cast<uint32_t>(g_id)});
		note("T after signal");
		ret(ctx);
	});
	boot(0x140000);
	s->runLoop();
	EXPECT_EQ(events(), (std::vector<std::string>{"T signals", "f3 resumed v0=1 destroyed=3", "f2 done", "f1 done"}));
}

TEST_F(EeSchedulerTest, CreatingAndDeletingAThousandThreadsReusesTheirStacks)
{
	g_count = 0;
	g_id = 0;
	// Each thread registers an exit handler, which runs on an invocation
	// stack, and ends with ExitDeleteThread; StartThread allocates its stack.
	writeThreadParams(ram, 0x10000, 0x150000, 0, 0x400, 10);
	install({0x140000, 0x140010, 0x140020, 0x140030}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		for (;;)
		{
			switch (ctx->pc)
			{
			case 0x140000:
				sys(ram, ctx, rt, 41, 0x140010, {0, 64});
				[[fallthrough]];
			case 0x140010:
				sys(ram, ctx, rt, 32, 0x140020, {0x10000});
				// Ids end at 255, so a thread that was not erased would make creation fail long
				// before round 1000.
				if (v0(ctx) < 0)
				{
					note("create failed");
					stopAll(rt);
					ctx->pc = 0;
					return;
				}
				sys(ram, ctx, rt, 34, 0x140030, {static_cast<uint32_t>(v0(ctx)), 0});
				[[fallthrough]];
			case 0x140030:
				// Here g_id counts finished rounds. It must be global because each start switches
				// to the more urgent thread and unwinds this frame.
				if (++g_id < 1000)
				{
					ctx->pc = 0x140010;
					continue;
				}
				stopAll(rt);
				ctx->pc = 0;
				return;
			}
		}
	});
	install({0x150000, 0x150010}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		setReg(ctx, GPR_A0, 0x160000);
		setReg(ctx, GPR_A1, 5);
		kw2_syscalls::RegisterExitHandler(ram, ctx, rt);
		sys(ram, ctx, rt, 36, 0x150010);
	});
	install({0x160000}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		// Checks that the handler gets its registered argument and a stack, and still runs as the
		// exiting thread rather than as main.
		if (ctx->r[GPR_A0].u32[0] == 5 && ctx->r[GPR_SP].u32[0] != 0 && rt->scheduler()->currentThreadId() > 1)
			++g_count;
		ret(ctx);
	});
	boot(0x140000);
	s->runLoop();
	EXPECT_EQ(g_count, 1000);
	EXPECT_EQ(g_id, 1000);
	EXPECT_EQ(s->threadCount(), 1u) << "every thread was erased";
	// Stacks used plus stacks kept for reuse stay at two or fewer, however many handlers ran.
	EXPECT_LE(s->invocationStacksInUse() + s->invocationStacksFree(), 2u);
	EXPECT_EQ(std::count(events().begin(), events().end(), "create failed"), 0);
}

TEST_F(EeSchedulerTest, MissingTargetEndsTheThreadOrOnlyTheFrame)
{
	install({0x150000}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		note("T runs");
		stopAll(rt);
		ctx->pc = 0;
	});
	install({0x140000}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		EeCallFrame frame;
		frame.kind = EeCallFrameKind::Callback;
		frame.context.reset();
		frame.context.pc = 0x3ffff0; // nothing there
		// Runs even though the frame's target does not exist: the frame counts as finished with pc
		// 0. The address set here decides where the thread goes on.
		frame.continuation = [](const R5900Context& finished, R5900Context& resumed) {
			note("continuation pc=" + std::to_string(finished.pc));
			resumed.pc = 0x200000; // and then the thread itself goes astray
		};
		ctx->pc = 0x140004;
		rt->scheduler()->callGuestNow(std::move(frame));
	});
	boot(0x140000);
	// T has a far lower priority than main, so its note shows that the scheduler carried on after
	// main was ended.
	thread(100);
	// Must exist before runLoop, since the trace is logged as a warning while the loop runs.
	const testsupport::LogSink logSink;
	s->runLoop();
	const std::string err = logSink.warnings();
	EXPECT_EQ(events(), (std::vector<std::string>{"continuation pc=0", "T runs"}));
	EXPECT_EQ(s->findThread(1)->status, EeThreadStatus::Dormant);
	EXPECT_NE(err.find("[sched-trace] oldest first:"), std::string::npos);
	EXPECT_NE(err.find("target=0x200000"), std::string::npos);
	EXPECT_EQ(err.find("target=0x3ffff0"), std::string::npos) << "a missing frame target only ends the frame";
}

TEST_F(EeSchedulerTest, HostCallThreadsRunTheirCallToTheEnd)
{
	bootBound();
	ASSERT_TRUE(transfers([&] { s->sleepCurrentThread(); }));
	EeThread& host = s->acquireHostCallThread();
	const int32_t hostId = host.id;
	s->makeCurrent(host);
	// Main is now ready at priority 0. Slice expiry, rotation, event pumping and rescheduling are
	// then tried in turn, and none of them displaces the host-call thread.
	ASSERT_EQ(s->wakeupThread(1, false), 0);
	EXPECT_FALSE(s->shouldYield(EeScheduler::TimeSlice)) << "the slice does not end a host call";
	EXPECT_EQ(s->rotateReadyQueue(0), 0);
	s->pumpEvents();
	EXPECT_FALSE(transfers([&] { s->rescheduleIfNeeded(false); }));
	EXPECT_EQ(s->currentThreadId(), hostId);
	EXPECT_EQ(queue(0), (std::vector<int32_t>{1})) << "host-call threads never enter a ready queue";
}
