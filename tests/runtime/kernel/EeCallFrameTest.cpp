/*
 * Checks how the scheduler stacks calls into guest code on a thread: interrupt handlers, callbacks
 * with continuations, and sequences of calls. Host lambdas stand in for translated code at fixed
 * guest addresses and pick their step by ctx->pc, so a thread that leaves can come back at a
 * second address. They record what happened through note and g_sps, and the tests compare order,
 * nesting depth and stack pointers after runLoop ends.
 */
#include "KernelFixture.h"

using namespace kerneltest;

namespace
{
	// The installed lambdas capture nothing, so the frame kind under test reaches them through
	// this global.
	EeCallFrameKind g_kind = EeCallFrameKind::Callback;
	// The stack pointer each run of handler saw, in order of running.
	std::vector<uint32_t> g_sps;

	// Counts the running call's own frame too, so a handler called straight from the thread's main
	// code sees 1. It needs a current thread.
	uint32_t depth(KW2Runtime* rt) { return static_cast<uint32_t>(rt->scheduler()->currentThread()->callFrames.size()); }

	// Leaves translated code at a checkpoint, continuing at `resume` later.
	void yieldAt(R5900Context* ctx, uint32_t resume)
	{
		// Setting the flag does not leave by itself: the caller has to return right after, and the
		// thread goes on at resume.
		ctx->pc = resume;
		eeRuntime::setUnwindFlag();
	}

	EeCallFrame frameAt(uint32_t pc, EeCallFrameKind kind = EeCallFrameKind::Callback, uint32_t sp = 0)
	{
		// An sp of 0 asks the scheduler for an invocation stack; any other value is used as given.
		EeCallFrame f;
		f.kind = kind;
		f.context.reset();
		f.context.pc = pc;
		setReg(&f.context, GPR_SP, sp);
		return f;
	}

	// Interrupt handler: notes its argument and depth.
	void handler(uint8_t*, R5900Context* ctx, KW2Runtime* rt)
	{
		// A0 carries the cause and A1 the argument given to addHandler, which tells apart several
		// registrations of this one function.
		note("h" + std::to_string(ctx->r[GPR_A1].u32[0]) + " cause=" + std::to_string(ctx->r[GPR_A0].u32[0]) +
			" depth=" + std::to_string(depth(rt)));
		g_sps.push_back(ctx->r[GPR_SP].u32[0]);
		ret(ctx);
	}
} // namespace

class EeCallFrameTest : public KernelTest
{
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		g_sps.clear();
		install({0x160000}, handler);
	}
};

TEST_F(EeCallFrameTest, HandlersOfOneCauseRunOneAfterTheOther)
{
	install({0x140000, 0x140010}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		EeScheduler* s = rt->scheduler();
		if (ctx->pc == 0x140000)
		{
			// The bool chooses the end of the list (true) or its front (false), so the third
			// registration is the first to run: 3, 1, 2.
			s->addHandler(EeHandlerKind::Intc, 7, 0x160000, true, 1, 0, 0);
			s->addHandler(EeHandlerKind::Intc, 7, 0x160000, true, 2, 0, 0);
			s->addHandler(EeHandlerKind::Intc, 7, 0x160000, false, 3, 0, 0);
			s->raiseInterrupt(EeHandlerKind::Intc, 7);
			return yieldAt(ctx, 0x140010);
		}
		note("main resumed");
		stopAll(rt);
		ctx->pc = 0;
	});
	boot(0x140000);
	s->runLoop();
	// Depth 1 in all three shows that each handler's frame is gone before the next one starts.
	EXPECT_EQ(events(), (std::vector<std::string>{"h3 cause=7 depth=1", "h1 cause=7 depth=1", "h2 cause=7 depth=1",
							 "main resumed"}));
	ASSERT_EQ(g_sps.size(), 3u);
	EXPECT_NE(g_sps[0], 0u);
	EXPECT_EQ(g_sps[0], g_sps[1]) << "the same stack at the same depth";
	EXPECT_EQ(g_sps[1], g_sps[2]);
}

TEST_F(EeCallFrameTest, PendingCallsNestOnlyOnHostCallFrames)
{
	auto scenario = [this](EeCallFrameKind kind) {
		// Both scenarios run in one test and share the event list, so the second has to start with
		// it empty.
		events().clear();
		g_kind = kind;
		install({0x140000, 0x140010}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
			if (ctx->pc == 0x140000)
			{
				rt->scheduler()->addHandler(EeHandlerKind::Intc, 7, 0x160000, true, 1, 0, 0);
				EeCallFrame f = frameAt(0x160100, g_kind);
				// Runs when the callee has finished. Copying V0 into the resumed context is what
				// hands 42 back to the main code.
				f.continuation = [](const R5900Context& finished, R5900Context& resumed) {
					note("continuation v0=" + std::to_string(finished.r[GPR_V0].s32[0]));
					resumed.r[GPR_V0] = finished.r[GPR_V0];
				};
				// The resume address has to be set first, because callGuestNow does not come back
				// to this line.
				ctx->pc = 0x140010;
				rt->scheduler()->callGuestNow(std::move(f));
			}
			note("main v0=" + std::to_string(v0(ctx)));
			stopAll(rt);
			ctx->pc = 0;
		});
		install({0x160100, 0x160110}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
			if (ctx->pc == 0x160100)
			{
				note("callback");
				rt->scheduler()->raiseInterrupt(EeHandlerKind::Intc, 7);
				return yieldAt(ctx, 0x160110);
			}
			note("callback end");
			ctx->setResult(42);
			ret(ctx);
		});
		boot(0x140000);
		s->runLoop();
		return events();
	};
	// On a Callback frame the interrupt waits until the callback and its continuation are done; on
	// a HostCall frame the handler runs on top of it, at depth 2.
	EXPECT_EQ(scenario(EeCallFrameKind::Callback),
		(std::vector<std::string>{"callback", "callback end", "continuation v0=42", "h1 cause=7 depth=1", "main v0=42"}));
	EXPECT_EQ(scenario(EeCallFrameKind::HostCall),
		(std::vector<std::string>{"callback", "h1 cause=7 depth=2", "callback end", "continuation v0=42", "main v0=42"}));
}

TEST_F(EeCallFrameTest, CallsFromHandlersKeepTheirStackAndReuseTheDepthsStack)
{
	install({0x140000, 0x140010, 0x140020, 0x140030}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		EeScheduler* s = rt->scheduler();
		switch (ctx->pc)
		{
		case 0x140000:
			// No break is needed in these cases: callGuestNow leaves the function, and the thread
			// re-enters at the pc just set.
			ctx->pc = 0x140010;
			s->callGuestNow(frameAt(0x160000));
		case 0x140010:
			ctx->pc = 0x140020;
			s->callGuestNow(frameAt(0x160000));
		case 0x140020:
			ctx->pc = 0x140030;
			s->callGuestNow(frameAt(0x160000, EeCallFrameKind::Callback, 0x123450));
		default:
			stopAll(rt);
			ctx->pc = 0;
		}
	});
	boot(0x140000);
	s->runLoop();
	// Two calls without a stack share the one the scheduler made, and the third keeps its own.
	// That is why a single free stack remains at the end.
	ASSERT_EQ(g_sps.size(), 3u);
	EXPECT_EQ(g_sps[0], g_sps[1]);
	EXPECT_EQ(g_sps[2], 0x123450u);
	EXPECT_EQ(s->invocationStacksInUse(), 0u) << "a finished frame gives its stack back";
	EXPECT_EQ(s->invocationStacksFree(), 1u);
}

namespace
{
	bool g_synchronous = false;
	int g_parked = 0;
	// Twice the number of stacks that fit, so a stack held by each sleeping thread would run the
	// area dry.
	constexpr int LiveThreads = 40;
} // namespace

// Each live thread takes one call into the guest and then sleeps; the
// carving area holds 20 stacks, as the shell's does.
TEST_F(EeCallFrameTest, LiveThreadsThatWereCalledIntoHoldNoStacks)
{
	setGuestMemoryLayout(0x80000, 0xB0000, 0xB0000, 0x100000);
	for (bool synchronous : {false, true})
	{
		SCOPED_TRACE(synchronous ? "callGuestNow" : "interrupt");
		g_synchronous = synchronous;
		g_parked = 0;
		g_sps.clear();
		install({0x140000}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
			EeScheduler* s = rt->scheduler();
			s->addHandler(EeHandlerKind::Intc, 7, 0x160000, true, 1, 0, 0);
			for (int i = 0; i < LiveThreads; ++i)
			{
				EeThreadParams p;
				p.entry = 0x150000;
				p.stack = 0x800000 + 0x1000 * static_cast<uint32_t>(i);
				p.stackSize = 0x1000;
				p.initialPriority = 10;
				const int32_t id = s->createThread(p);
				ASSERT_GT(id, 0);
				s->startThread(id, 0, *ctx, false);
			}
			s->sleepCurrentThread();
		});
		install({0x150000, 0x150010}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
			EeScheduler* s = rt->scheduler();
			if (ctx->pc == 0x150000)
			{
				// Set before either path, since both leave this function and must resume in the
				// second half.
				ctx->pc = 0x150010;
				if (g_synchronous)
					s->callGuestNow(frameAt(0x160000));
				// Reached in the interrupt round alone, because callGuestNow does not return.
				s->raiseInterrupt(EeHandlerKind::Intc, 7);
				return eeRuntime::setUnwindFlag();
			}
			// Threads that finish their call stay alive asleep; the last of them ends the loop.
			if (++g_parked == LiveThreads)
				return stopAll(rt);
			s->sleepCurrentThread();
		});
		boot(0x140000);
		ASSERT_NO_THROW(s->runLoop());
		EXPECT_EQ(g_parked, LiveThreads);
		EXPECT_EQ(g_sps.size(), static_cast<size_t>(LiveThreads));
		EXPECT_EQ(s->invocationStacksInUse(), 0u);
	}
	setGuestMemoryLayout(0, 0, 0, 0);
}

TEST_F(EeCallFrameTest, SequenceRunsFirstFrameFirstAndLastContinuationLast)
{
	install({0x160100, 0x160200, 0x160300}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		// The letter comes from the address: 0x160300 is 2 steps of 0x100 past the first, so 'C'.
		note(std::string(1, static_cast<char>('A' + (ctx->pc - 0x160100) / 0x100)) + " depth=" +
			std::to_string(depth(rt)));
		ret(ctx);
	});
	install({0x140000, 0x140010}, [](uint8_t*, R5900Context* ctx, KW2Runtime* rt) {
		if (ctx->pc == 0x140000)
		{
			std::vector<EeCallFrame> frames;
			for (char name : {'A', 'B', 'C'})
			{
				EeCallFrame f = frameAt(0x160100 + 0x100 * static_cast<uint32_t>(name - 'A'));
				f.continuation = [name](const R5900Context&, R5900Context&) {
					note(std::string("after ") + name);
				};
				frames.push_back(std::move(f));
			}
			ctx->pc = 0x140010;
			rt->scheduler()->callGuestNowSequence(std::move(frames));
		}
		note("main");
		stopAll(rt);
		ctx->pc = 0;
	});
	boot(0x140000);
	s->runLoop();
	// All three frames are pushed at once, so A starts at depth 3 and C at depth 1. Each
	// continuation runs as its own frame ends, before the next frame starts.
	EXPECT_EQ(events(), (std::vector<std::string>{"A depth=3", "after A", "B depth=2", "after B", "C depth=1",
							 "after C", "main"}));
	const auto& frames = s->findThread(1)->callFrames;
	EXPECT_TRUE(frames.empty());
}

TEST_F(EeCallFrameTest, InvocationStackNeedsACurrentThread)
{
	// boot without runLoop leaves no thread current, so there is nothing to own a stack or a call
	// frame.
	boot(0x140000);
	EXPECT_THROW(s->acquireInvocationStack(), std::logic_error);
	EXPECT_THROW(s->callGuestNow(frameAt(0x160000)), std::logic_error);
}
