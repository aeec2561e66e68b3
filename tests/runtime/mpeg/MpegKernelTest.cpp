// The MPEG handlers on the landed kernel: guest threads that block in
// GetPicture, no-data callbacks called into the guest, synchronous audio
// callbacks that stop the demultiplexing.

#include "runtime/kernel/KernelFixture.h"
#include "runtime/mpeg/MpegService.h"
#include "runtime/sdk/SdkHandlers.h"

using namespace kerneltest;

namespace
{
	constexpr uint32_t kHandle = 0x200000;
	constexpr uint32_t kPes = 0x280000;
	constexpr uint32_t kBuffer = 0x300000;
	// The installed guest functions capture nothing and share state with the tests through
	// globals, which SetUp puts back to 0.
	int g_callbackCalls = 0;
	int32_t g_audioAnswer = 0;

	uint32_t word(uint8_t* ram, uint32_t a)
	{
		uint32_t v;
		std::memcpy(&v, ram + a, 4);
		return v;
	}

	// Fills consecutive registers from a0 on; a fifth value lands in t0.
	void args(R5900Context* ctx, std::initializer_list<uint32_t> values)
	{
		uint32_t reg = GPR_A0;
		for (uint32_t v : values)
			setReg(ctx, reg++, v);
	}

	// All bytes are 0x40, so a delivered pixel shows 64.
	MpegDecodedFrame picture()
	{
		MpegDecodedFrame f;
		f.width = 48;
		f.height = 32;
		f.rgba.assign(48 * 32 * 4, 0x40);
		return f;
	}

	class MpegKernelTest : public KernelTest
	{
	protected:
		void SetUp() override
		{
			KernelTest::SetUp();
			resetMpegState();
			g_callbackCalls = 0;
			g_audioAnswer = 0;
		}
		void TearDown() override
		{
			resetMpegState();
			KernelTest::TearDown();
		}
	};
} // namespace

TEST_F(MpegKernelTest, SynchronousAudioThatAnswersZeroGivesTheBytesBack)
{
	// One audio packet of 7 payload bytes.
	const uint8_t pes[16] = {0, 0, 1, 0xC0, 0, 10, 0x80, 0, 0, 1, 2, 3, 4, 5, 6, 7};
	std::memcpy(ram + kPes, pes, sizeof(pes));
	// The function has three entry addresses. ctx->pc is set before a handler that may leave the
	// thread waiting, so the thread comes back in at the next case; a handler that simply returns
	// gets to the same code by falling through.
	install({0x140000, 0x140010, 0x140020}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		switch (ctx->pc)
		{
		case 0x140000:
			args(ctx, {kHandle, 5, 0, 0x160000, 9});
			kw2_stubs::hvkMpegAddStrCallback(ram, ctx, rt);
			args(ctx, {kHandle, kPes, 16});
			ctx->pc = 0x140010;
			kw2_stubs::hvkMpegDemuxNvs(ram, ctx, rt);
			[[fallthrough]];
		case 0x140010:
			// The callback answered 0, so v0 reports no bytes taken and the same packet is offered
			// again, this time with the answer 1.
			note("first v0=" + std::to_string(v0(ctx)));
			g_audioAnswer = 1;
			args(ctx, {kHandle, kPes, 16});
			ctx->pc = 0x140020;
			kw2_stubs::hvkMpegDemuxNvs(ram, ctx, rt);
			[[fallthrough]];
		case 0x140020:
			note("second v0=" + std::to_string(v0(ctx)));
			stopAll(rt);
			ret(ctx);
		}
	});
	install({0x160000}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime*) {
		// a1 points to the record, with the data address at +8 and the length at +12; a2 is the
		// user data given at registration.
		const uint32_t record = ctx->gprWord(GPR_A1);
		const uint32_t data = word(ram, record + 8);
		note("audio len=" + std::to_string(word(ram, record + 12)) + " a2=" + std::to_string(ctx->gprWord(GPR_A2)) +
			" first=" + std::to_string(ram[data]));
		setReg(ctx, GPR_V0, static_cast<uint32_t>(g_audioAnswer));
		ret(ctx);
	});
	boot(0x140000);
	s->runLoop();
	EXPECT_EQ(events(), (std::vector<std::string>{"audio len=7 a2=9 first=1", "first v0=0", "audio len=7 a2=9 first=1",
							"second v0=16"}));
}

TEST_F(MpegKernelTest, NoDataCallbackFeedsAndThenRepeatsTheLastPicture)
{
	install({0x140000, 0x140010, 0x140020}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		switch (ctx->pc)
		{
		case 0x140000:
			args(ctx, {kHandle, 1, 0x160000, 5});
			kw2_stubs::hvkMpegAddCallback(ram, ctx, rt);
			args(ctx, {kHandle, kBuffer, 0});
			ctx->pc = 0x140010;
			kw2_stubs::hvkMpegGetPicture(ram, ctx, rt);
			[[fallthrough]];
		case 0x140010:
			note("picture v0=" + std::to_string(v0(ctx)) + " w=" + std::to_string(word(ram, kHandle)));
			args(ctx, {kHandle, kBuffer, 0});
			ctx->pc = 0x140020;
			kw2_stubs::hvkMpegGetPicture(ram, ctx, rt);
			[[fallthrough]];
		case 0x140020:
			note("again index=" + std::to_string(word(ram, kHandle + 8)) + " pixel=" + std::to_string(ram[kBuffer]));
			stopAll(rt);
			ret(ctx);
		}
	});
	install({0x160000}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime*) {
		// The record's first word is the 1 that was passed to hvkMpegAddCallback.
		note("nodata record=" + std::to_string(word(ram, ctx->gprWord(GPR_A1))) +
			" a2=" + std::to_string(ctx->gprWord(GPR_A2)));
		// The first call alone supplies a picture; later calls bring nothing, which leads to the
		// repeat.
		if (g_callbackCalls++ == 0)
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			lookupHandleState(kHandle).decoded.push_back(picture());
			// The picture skips the demultiplexer, so the count of buffered bytes is raised by
			// hand.
			mpegRegistry().bytesBuffered += 16;
		}
		ret(ctx);
	});
	boot(0x140000);
	s->runLoop();
	// The picture's arrival starts a read-ahead call, which brings nothing;
	// the later call then repeats the picture at once, leaving the object's
	// fields as they were.
	EXPECT_EQ(events(), (std::vector<std::string>{"nodata record=1 a2=5", "nodata record=1 a2=5", "picture v0=0 w=48",
							"nodata record=1 a2=5", "again index=0 pixel=64"}));
}

TEST_F(MpegKernelTest, AThreadBlockedForDataResumesOnFlushOrDelete)
{
	install({0x140000, 0x140010, 0x140020}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		EeScheduler* sched = rt->scheduler();
		switch (ctx->pc)
		{
		case 0x140000:
		{
			EeThreadParams p;
			p.entry = 0x150000;
			p.stack = 0x800000;
			p.stackSize = 0x1000;
			p.initialPriority = 120;
			// The feeder gets to run once the main thread blocks in GetPicture, since its note is
			// the first one expected.
			sched->startThread(sched->createThread(p), 0, *ctx, false);
			args(ctx, {kHandle, kBuffer, 0});
			ctx->pc = 0x140010;
			kw2_stubs::hvkMpegGetPicture(ram, ctx, rt);
		}
			[[fallthrough]];
		case 0x140010:
			note("got v0=" + std::to_string(v0(ctx)) + " w=" + std::to_string(word(ram, kHandle)));
			args(ctx, {kHandle, kBuffer, 0});
			ctx->pc = 0x140020;
			kw2_stubs::hvkMpegGetPicture(ram, ctx, rt);
			[[fallthrough]];
		case 0x140020:
			note("deleted v0=" + std::to_string(v0(ctx)));
			stopAll(rt);
			ret(ctx);
		}
	});
	install({0x150000, 0x150010}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		switch (ctx->pc)
		{
		case 0x150000:
			note("feeder");
			{
				std::lock_guard<std::mutex> lock(mpegMutex);
				lookupHandleState(kHandle).decoded.push_back(picture());
				lookupHandleState(kHandle).hasData = true;
			}
			// A flush wakes the waiter when the handle's stream is over.
			{
				std::lock_guard<std::mutex> lock(mpegMutex);
				lookupHandleState(kHandle).ended = true;
			}
			args(ctx, {kHandle});
			kw2_stubs::hvkMpegFlush(ram, ctx, rt);
			{
				std::lock_guard<std::mutex> lock(mpegMutex);
				// Back to false, or the second GetPicture would see a stream that is over and not
				// block for data.
				lookupHandleState(kHandle).ended = false;
			}
			// Let the woken thread take its picture and block again.
			ctx->pc = 0x150010;
			// The feeder sleeps until a vblank and comes back in at 0x150010, after the main
			// thread has had its turn.
			rt->scheduler()->waitForVblank(rt->scheduler()->vblankCount(), 0, [](R5900Context&) {});
		case 0x150010:
			note("delete");
			args(ctx, {kHandle});
			// Wakes the main thread out of its second GetPicture, whose answer is then -425.
			kw2_stubs::hvkMpegDelete(ram, ctx, rt);
			ret(ctx);
		}
	});
	boot(0x140000);
	s->runLoop();
	ASSERT_GE(events().size(), 3u);
	EXPECT_EQ(events()[0], "feeder");
	EXPECT_EQ(events()[1], "got v0=0 w=48");
	EXPECT_EQ(events().back(), "deleted v0=-425");
}

namespace
{
	uint64_t g_vsyncBefore = 0;
	uint64_t g_vsyncAfter = 0;
} // namespace

TEST_F(MpegKernelTest, APictureDueLaterWaitsForTheFirstWholeVsyncAfterIt)
{
	// The period is a static setting of the scheduler and outlives this test, so it is kept and
	// put back after the run.
	const uint32_t savedPeriod = EeScheduler::guestVblankPeriod();
	EeScheduler::setGuestVblankPeriod(16683);
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState& st = lookupHandleState(kHandle);
		MpegDecodedFrame first = picture();
		first.pts = 90000;
		MpegDecodedFrame second = picture();
		// 3753 ticks of the 90 kHz stamp clock are 41700 microseconds, and 41700 / 16683 = 2.4995.
		second.pts = 90000 + 3753; // 2.4995 vsyncs later
		st.decoded.push_back(first);
		st.decoded.push_back(second);
		// Both pictures are queued already, and with the stream over GetPicture has no reason to
		// wait for data.
		st.ended = true;
	}
	install({0x140000, 0x140010, 0x140020}, [](uint8_t* ram, R5900Context* ctx, KW2Runtime* rt) {
		switch (ctx->pc)
		{
		case 0x140000:
			args(ctx, {kHandle, kBuffer, 0});
			ctx->pc = 0x140010;
			kw2_stubs::hvkMpegGetPicture(ram, ctx, rt);
			[[fallthrough]];
		case 0x140010:
			// Taken as soon as the first picture is out, whose delivery starts the clock for the
			// second.
			g_vsyncBefore = rt->scheduler()->vblankCount();
			args(ctx, {kHandle, kBuffer, 0});
			ctx->pc = 0x140020;
			kw2_stubs::hvkMpegGetPicture(ram, ctx, rt);
			[[fallthrough]];
		case 0x140020:
			g_vsyncAfter = rt->scheduler()->vblankCount();
			note("index=" + std::to_string(word(ram, kHandle + 8)));
			stopAll(rt);
			ret(ctx);
		}
	});
	boot(0x140000);
	s->runLoop();
	EeScheduler::setGuestVblankPeriod(savedPeriod);
	EXPECT_EQ(events(), (std::vector<std::string>{"index=1"}));
	// Due 2.4995 vsyncs on, the picture is too early at 2 and comes at 3.
	EXPECT_EQ(g_vsyncAfter, g_vsyncBefore + 3);
	std::lock_guard<std::mutex> lock(mpegMutex);
	const MpegHandleState& st = lookupHandleState(kHandle);
	// Shown at its due time, not at the vsync it was handed over.
	EXPECT_EQ(st.nextDue, st.baseTime + ptsToVsyncTicks(3753) + mpegFramePeriod(4, 0, 0));
}
