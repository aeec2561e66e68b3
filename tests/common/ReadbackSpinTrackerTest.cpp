#include "common/ReadbackSpinTracker.h"

#include <gtest/gtest.h>

namespace
{
	using Entry = ReadbackSpinTracker::Entry;

	// Submits one frame of command buffers of the given sizes (-1 for a readback)
	// and records times for each buffer: it runs for `busy` and the next starts
	// `gap` later.
	void Frame(ReadbackSpinTracker& t, std::initializer_list<int64_t> sizes, uint32_t& clock, uint32_t busy, uint32_t gap)
	{
		for (int64_t s : sizes)
		{
			if (s < 0)
			{
				t.MarkReadback();
				continue;
			}
			const auto sub = t.StartCommandBuffer(s);
			t.RecordWaitTimes(sub.id, clock, clock + busy);
			clock += busy + gap;
		}
	}
} // namespace

TEST(ReadbackSpinTracker, UnmeasuredRatioGivesTheFixedSpin)
{
	ReadbackSpinTracker t;
	for (int frame = 0; frame < 3; frame++)
	{
		for (int i = 0; i < 3; i++)
		{
			const auto sub = t.StartCommandBuffer(100);
			EXPECT_EQ(sub.spin, 128u);
			EXPECT_EQ(sub.id, (t.GetCurrentFrame() << 28) | static_cast<uint32_t>(i));
		}
		t.NextFrame();
	}
}

TEST(ReadbackSpinTracker, NoPredictionBeforeTheFirstFrameEnds)
{
	ReadbackSpinTracker t;
	t.UpdateSpinEstimate(1000, 0, 1000);
	EXPECT_DOUBLE_EQ(t.GetRatio(), 1.0);
	uint32_t clock = 0;
	for (int i = 0; i < 4; i++)
	{
		const auto sub = t.StartCommandBuffer(100);
		EXPECT_EQ(sub.spin, 0u);
		t.RecordWaitTimes(sub.id, clock, clock + 100);
		clock += 1000;
	}
	EXPECT_EQ(t.GetMatchedFrame(), t.GetCurrentFrame());
	EXPECT_EQ(t.GetCursor(), 0u);
}

TEST(ReadbackSpinTracker, PredictsTheGapOfTheMatchingBuffer)
{
	ReadbackSpinTracker t;
	t.UpdateSpinEstimate(2000, 0, 1000); // ratio 2
	uint32_t clock = 1000;
	Frame(t, {100, 100, -1, 100}, clock, 800, 400);
	t.NextFrame();
	EXPECT_EQ(t.GetMatchedFrame(), 0u);

	// gap = next.begin - duration/8 - end = 400 - 100 = 300, times the ratio.
	auto sub = t.StartCommandBuffer(100);
	EXPECT_EQ(sub.spin, 600u);
	EXPECT_EQ(t.GetCursor(), 1u);
	// The second buffer is followed by a readback marker and then the third.
	sub = t.StartCommandBuffer(180);
	EXPECT_EQ(sub.spin, 600u);
	t.MarkReadback();
	EXPECT_EQ(t.GetCursor(), 3u);
	// A size more than twice the model's predicts nothing; the cursor still moves.
	sub = t.StartCommandBuffer(201);
	EXPECT_EQ(sub.spin, 0u);
	EXPECT_EQ(t.GetCursor(), 4u);
	// Past the end of the model.
	sub = t.StartCommandBuffer(100);
	EXPECT_EQ(sub.spin, 0u);
	EXPECT_EQ(t.GetCursor(), 4u);
}

TEST(ReadbackSpinTracker, SmallGapsGiveNoSpin)
{
	ReadbackSpinTracker t;
	t.UpdateSpinEstimate(1000, 0, 1000);
	uint32_t clock = 1000;
	// An eighth of 800 is 100; a gap of 100 or less spins nothing.
	Frame(t, {100, 100, 100}, clock, 800, 100);
	t.NextFrame();
	EXPECT_EQ(t.StartCommandBuffer(100).spin, 0u);
}

TEST(ReadbackSpinTracker, MatchesRepeatedAndAlternatingFrames)
{
	ReadbackSpinTracker t;
	uint32_t clock = 0;
	// Two identical frames: the coming one is modelled on the last.
	Frame(t, {10, -1, 20}, clock, 10, 10);
	t.NextFrame();
	Frame(t, {10, -1, 20}, clock, 10, 10);
	t.NextFrame();
	EXPECT_EQ(t.GetMatchedFrame(), 1u);
	EXPECT_EQ(t.GetCurrentFrame(), 2u);

	// Alternating patterns A B A: the coming frame looks like B, the one before the last.
	ReadbackSpinTracker alt;
	Frame(alt, {10, -1, 20}, clock, 10, 10);
	alt.NextFrame();
	Frame(alt, {500, 500, 500, -1, -1}, clock, 10, 10);
	alt.NextFrame();
	Frame(alt, {10, -1, 20}, clock, 10, 10);
	alt.NextFrame();
	EXPECT_EQ(alt.GetMatchedFrame(), 1u);
	EXPECT_EQ(alt.GetCurrentFrame(), 0u);
	EXPECT_TRUE(alt.GetFrame(0).empty()) << "the reused frame is cleared";
}

TEST(ReadbackSpinTracker, SimilarityScores)
{
	const std::vector<Entry> a = {{10, 0, 0}, {-1, 0, 0}, {20, 0, 0}};
	// Same length, same markers, equal sizes, both end together.
	EXPECT_EQ(ReadbackSpinTracker::Similarity(a, a), 16 + 0x10000 + 0x100 + 0x1000 + 0x100 + 0x1000);
	// Sizes within a factor of two score less than equal ones.
	const std::vector<Entry> near = {{15, 0, 0}, {-1, 0, 0}, {20, 0, 0}};
	EXPECT_EQ(ReadbackSpinTracker::Similarity(a, near), 16 + 0x10000 + 0x10 + 0x1000 + 0x100 + 0x1000);
	// B runs out first: no end bonus.
	const std::vector<Entry> shorter = {{10, 0, 0}};
	EXPECT_EQ(ReadbackSpinTracker::Similarity(a, shorter), 16 - 2 + 0x100);
	EXPECT_EQ(ReadbackSpinTracker::Similarity({}, {}), 16 + 0x10000 + 0x1000);
}

TEST(ReadbackSpinTracker, RecordWaitTimesIgnoresBadIds)
{
	ReadbackSpinTracker t;
	const auto sub = t.StartCommandBuffer(5);
	t.RecordWaitTimes(3u << 28, 1, 2);
	t.RecordWaitTimes(sub.id + 1, 1, 2);
	EXPECT_EQ(t.GetFrame(0)[0].begin, 0u);
	EXPECT_EQ(t.GetFrame(0)[0].end, 0u);
	t.RecordWaitTimes(sub.id, 7, 9);
	EXPECT_EQ(t.GetFrame(0)[0].begin, 7u);
	EXPECT_EQ(t.GetFrame(0)[0].end, 9u);
}

TEST(ReadbackSpinTracker, SpinEstimateDecays)
{
	ReadbackSpinTracker t;
	t.UpdateSpinEstimate(0, 5, 5);
	EXPECT_EQ(t.GetRatio(), 0.0) << "no duration yet";
	t.UpdateSpinEstimate(300, 0, 100);
	EXPECT_DOUBLE_EQ(t.GetRatio(), 3.0);
	t.UpdateSpinEstimate(100, 0, 100);
	EXPECT_DOUBLE_EQ(t.GetRatio(), (300 * 0.9375 + 100) / (100 * 0.9375 + 100));
	// Times wrap in 32 bits.
	ReadbackSpinTracker w;
	w.UpdateSpinEstimate(10, 0xFFFFFFF0u, 0x10u);
	EXPECT_DOUBLE_EQ(w.GetRatio(), 10.0 / 32.0);
}
