/*
 * Runs the game thread's main function on a real thread with a fake runtime, and feeds the event
 * pump report known samples. The fake notes what it sees in plain fields, which the tests read
 * only after joining the thread.
 */
#include "src/QvGameThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <xmmintrin.h>

namespace
{
	class FakeRuntime : public QvRuntimeLink
	{
	public:
		bool initialize(const char*) override { return true; }
		void applyPaths(const QvRuntimePaths&) override {}
		void setGuestMemoryLayout(uint32_t, uint32_t, uint32_t, uint32_t) override {}
		bool loadElf(const std::string&) override { return true; }
		void run() override
		{
			// The control register belongs to the calling thread, so it has to be read here,
			// inside the run loop.
			mxcsr = _mm_getcsr();
			if (fail)
				throw std::runtime_error("Attempted to execute a syscall inside a branch delay slot!");
		}
		bool fail = false;
		void requestStop() override {}
		const uint8_t* guestRam() const override { return nullptr; }
		std::optional<uint64_t> vblankCount() const override { return std::nullopt; }
		void setVblankRate(int) override {}
		void closeGuestFiles() override
		{
			++closed;
			// Printed only in the failing run, so that the death test can see the close and its
			// place after the error message.
			if (fail)
				std::fprintf(stderr, "guest files closed\n");
		}
		unsigned mxcsr = 0;
		int closed = 0;
	};
} // namespace

TEST(QvGameThread, RunsTheRuntimeWithDenormalsAsZeroThenSetsTheStopFlag)
{
	FakeRuntime runtime;
	std::atomic<bool> stop{false};
	std::thread t(qvGameThreadMain, new QvGameThreadStart{&runtime, &stop});
	t.join();
	EXPECT_TRUE(stop.load());
	EXPECT_EQ(runtime.closed, 0) << "the shutdown closes them, not the thread";
	// 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero; comparing with the whole mask
	// requires both bits.
	EXPECT_EQ(runtime.mxcsr & 0x8040u, 0x8040u);
	EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u) << "only the game thread changes its mode";
}

TEST(QvPumpProbe, ReportNeedsAHundredSamples)
{
	std::vector<double> samples;
	// The samples go in descending, so correct percentiles need the report to order them. 99
	// samples are kept and print nothing; the hundredth triggers the report, which empties the
	// list.
	for (int i = 99; i >= 1; --i)
		samples.push_back(i);
	testing::internal::CaptureStderr();
	qvPumpProbeReport(samples);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(samples.size(), 99u);
	samples.push_back(100);
	testing::internal::CaptureStderr();
	qvPumpProbeReport(samples);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		"[qv] event pump latency (100 events): median 50 us, p90 90 us, p99 99 us, max 100 us\n");
	EXPECT_TRUE(samples.empty());
}

TEST(QvGameThread, AnExceptionFromTheRunLoopEndsTheProgramWithExitCodeOne)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The process has to exit from within the game thread, before join returns.
	EXPECT_EXIT(
		{
			FakeRuntime runtime;
			runtime.fail = true;
			std::atomic<bool> stop{false};
			std::thread t(qvGameThreadMain, new QvGameThreadStart{&runtime, &stop});
			t.join();
		},
		::testing::ExitedWithCode(1),
		"\\[qv\\] fatal exception: Attempted to execute a syscall inside a branch delay slot!\nguest files closed\n");
}
