// The GS thread's pacing waits: the switches are bounded, and closing ends
// any wait at once.

#include "src/gs/QvgsPacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace
{
	TEST(QvgsPacing, SwitchesAreBounded)
	{
		constexpr double inf = std::numeric_limits<double>::infinity();
		constexpr double nan = std::numeric_limits<double>::quiet_NaN();
		const struct Case
		{
			double fifoHz, fps;
			int64_t sleepUs;
			long stallEvery, stallMs;
			QvgsPacingSwitches want;
		} cases[] = {
			{0, 0, 0, 0, 0, {0, 0, 0, 0, 0}},
			{59.94, 480, 500, 10, 20, {59.94, 480, 500, 10, 20}},
			{0.01, 0.5, 100'000'000, 1, 100'000, {10, 10, 1'000'000, 1, 1000}},
			{1e9, inf, -5, 0, 50, {1000, 1000, 0, 0, 0}},
			{-3, -inf, 0, 3, 0, {0, 0, 0, 0, 0}},
			{nan, 60, 0, -1, 5, {0, 60, 0, 0, 0}},
		};
		for (const Case& c : cases)
		{
			const QvgsPacingSwitches s = qvgsBoundPacingSwitches(c.fifoHz, c.fps, c.sleepUs, c.stallEvery, c.stallMs);
			EXPECT_EQ(s.fakeFifoHz, c.want.fakeFifoHz) << c.fifoHz;
			EXPECT_EQ(s.presentFps, c.want.presentFps) << c.fps;
			EXPECT_EQ(s.presentSleepUs, c.want.presentSleepUs) << c.sleepUs;
			EXPECT_EQ(s.stallEvery, c.want.stallEvery) << c.stallEvery;
			EXPECT_EQ(s.stallMs, c.want.stallMs) << c.stallMs;
		}
	}

	// Waits of an hour end as soon as the waits are interrupted; until
	// allowed again, new waits return at once.
	TEST(QvgsPacing, InterruptingEndsTheWaits)
	{
		constexpr int64_t kHour = 3600'000'000'000;
		std::atomic<int> started{0};
		std::thread sleeper([&] {
			started++;
			qvgsSleepNs(kHour);
		});
		std::thread waiter([&] {
			started++;
			qvgsWaitUntil(qvgsSteadyNs() + kHour);
		});
		while (started.load() < 2)
			std::this_thread::yield();
		qvgsInterruptWaits();
		sleeper.join();
		waiter.join();
		qvgsSleepNs(kHour);
		qvgsWaitUntil(qvgsSteadyNs() + kHour);
		qvgsAllowWaits();
		// A short wait waits again.
		const int64_t target = qvgsSteadyNs() + 1'000'000;
		qvgsWaitUntil(target);
		EXPECT_GE(qvgsSteadyNs(), target);
	}
} // namespace
