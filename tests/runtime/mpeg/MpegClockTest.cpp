// The movie clock's units, picture rates, durations, due times and the
// pacing answer.

#include "MpegTestSupport.h"

#include "runtime/kernel/EeScheduler.h"

using namespace mpeg_test;

namespace
{
	constexpr uint64_t kOne = kMpegClockOne;

	// Restores the guest vsync period a test changes.
	struct VblankPeriod
	{
		uint32_t saved = EeScheduler::guestVblankPeriod();
		explicit VblankPeriod(uint32_t us) { EeScheduler::setGuestVblankPeriod(us); }
		~VblankPeriod() { EeScheduler::setGuestVblankPeriod(saved); }
	};

	uint64_t vsyncs(double v) { return static_cast<uint64_t>(v * 4294967296.0 + 0.5); }
} // namespace

TEST(MpegClock, TimeStampsBecomeVsyncs)
{
	VblankPeriod period(16683);
	EXPECT_EQ(mpegRateScale(), 65536u);
	EXPECT_EQ(ptsToVsyncTicks(3003), 2 * kOne);
	EXPECT_EQ(ptsToVsyncTicks(0), 0u);
	EXPECT_EQ(ptsToVsyncTicks(1501), ((1501ull << 33) + 1501) / 3003);
	EXPECT_NEAR(static_cast<double>(ptsToVsyncTicks(1501)) / kOne, 0.99967, 1e-5);
	EXPECT_EQ(ptsToVsyncTicks(90000 * 1001), 60000 * kOne);

	// 33-bit time stamps wrap.
	EXPECT_EQ(ptsDelta33((1ll << 33) - 256, 256), 512);
	EXPECT_EQ(ptsDelta33(256, (1ll << 33) - 256), -512);
	EXPECT_EQ(ptsDelta33(-1, 5), 0);
	EXPECT_EQ(ptsDelta33(5, -1), 0);
}

TEST(MpegClock, FramePeriodsPerRateCode)
{
	VblankPeriod period(16683);
	const struct
	{
		uint8_t code;
		double vsyncs;
	} rows[] = {{1, 2.5}, {2, 2.4975}, {3, 2.3976}, {4, 2.0}, {5, 1.998}, {6, 1.1988}, {7, 1.0}, {8, 1.0}};
	for (const auto& r : rows)
		EXPECT_NEAR(static_cast<double>(mpegFramePeriod(r.code, 0, 0)) / kOne, r.vsyncs, 1e-4) << int(r.code);
	EXPECT_EQ(mpegFramePeriod(1, 0, 0), vsyncs(2.5));
	EXPECT_EQ(mpegFramePeriod(4, 0, 0), 2 * kOne);
	EXPECT_EQ(mpegFramePeriod(8, 0, 0), kOne);
	EXPECT_EQ(mpegFramePeriod(0, 0, 0), 0u);
	EXPECT_EQ(mpegFramePeriod(9, 0, 0), 0u);
	// The extension's n and d scale the rate by (n + 1) / (d + 1).
	EXPECT_EQ(mpegFramePeriod(4, 0, 1), 4 * kOne);
	EXPECT_EQ(mpegFramePeriod(1, 1, 0), vsyncs(1.25));
}

TEST(MpegClock, DisplayDurations)
{
	MpegHandleState state;
	MpegDecodedFrame frame;
	{
		VblankPeriod period(16683);
		state.framePeriod = mpegFramePeriod(3, 0, 0);
		EXPECT_NEAR(static_cast<double>(mpegDisplayDuration(state, frame)) / kOne, 2.3976, 1e-4);
		frame.repeat = 1;
		EXPECT_NEAR(static_cast<double>(mpegDisplayDuration(state, frame)) / kOne, 3.5964, 1e-4);
		state.framePeriod = mpegFramePeriod(8, 0, 0);
		frame.repeat = 0;
		EXPECT_EQ(mpegDisplayDuration(state, frame), kOne);
		state.framePeriod = 0;
		EXPECT_EQ(mpegDisplayDuration(state, frame), 2 * kOne);
	}
	{
		// A 120 Hz guest vsync stretches durations by 16667 / 8333.
		VblankPeriod period(8333);
		EXPECT_EQ(mpegRateScale(), 131080u);
		state.framePeriod = mpegFramePeriod(4, 0, 0);
		EXPECT_EQ(mpegDisplayDuration(state, frame), 4 * kOne + (2 * kOne * 8 / 65536));
		EXPECT_NEAR(static_cast<double>(mpegDisplayDuration(state, frame)) / kOne, 4.000244, 1e-6);
	}
}

TEST(MpegClock, DueTimesStartSlipAndWrap)
{
	VblankPeriod period(16683);
	MpegHandleState state;
	MpegDecodedFrame frame;
	bool atOnce = false;
	// Without a time stamp the picture is due at the running next-due time.
	EXPECT_EQ(mpegDueTime(state, frame, 10 * kOne, atOnce), 10 * kOne);
	EXPECT_FALSE(atOnce);
	EXPECT_EQ(state.nextDue, 10 * kOne);

	// The first stamped picture starts the clock.
	frame.pts = (1ll << 33) - 256;
	EXPECT_EQ(mpegDueTime(state, frame, 20 * kOne, atOnce), 20 * kOne);
	EXPECT_TRUE(atOnce);
	EXPECT_EQ(state.basePts, frame.pts);
	EXPECT_EQ(state.baseTime, 20 * kOne);
	// 512 ticks later across the wrap.
	frame.pts = 256;
	EXPECT_EQ(mpegDueTime(state, frame, 20 * kOne, atOnce), 20 * kOne + ptsToVsyncTicks(512));
	// An earlier stamp before the clock's start clamps at 0.
	frame.pts = (1ll << 33) - 256 - 90000 * 100;
	EXPECT_EQ(mpegDueTime(state, frame, 20 * kOne, atOnce), 0u);
}

TEST_F(MpegTest, PictureDueAnswers)
{
	VblankPeriod period(16683);
	// A handle never seen is due and is not created.
	EXPECT_TRUE(mpegPictureDue(0x1000, 0));
	EXPECT_EQ(mpegRegistry().handles.count(0x1000), 0u);
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState& s = lookupHandleState(0x2000);
		s.picturesDelivered = 1;
		s.nextDue = 5 * kOne;
	}
	EXPECT_FALSE(mpegPictureDue(0x2000, 4));
	EXPECT_TRUE(mpegPictureDue(0x2000, 5));
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState& s = lookupHandleState(0x2000);
		s.basePts = 0;
		s.baseTime = 10 * kOne;
		MpegDecodedFrame f;
		f.pts = 3003;
		s.decoded.push_back(f);
	}
	// The front picture's stamp wins over next-due: 10 + 2 vsyncs.
	EXPECT_FALSE(mpegPictureDue(0x2000, 11));
	EXPECT_TRUE(mpegPictureDue(0x2000, 12));
}
