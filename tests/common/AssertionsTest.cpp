#include "common/Assertions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
	std::string g_boxText;
	std::atomic<bool> g_stop{false};
	std::atomic<uint64_t> g_progress{0};
	uint64_t g_progressDuringBox = 0;
	uint64_t g_progressLaterInBox = 0;

	void Busy()
	{
		while (!g_stop.load())
			g_progress.fetch_add(1);
	}

	AssertionChoice IgnoreAndWatch(const char* text)
	{
		g_boxText = text;
		// The worker is frozen while the box is up: its counter stands still.
		g_progressDuringBox = g_progress.load();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		g_progressLaterInBox = g_progress.load();
		return AssertionChoice::Ignore;
	}

	AssertionChoice Abort(const char*)
	{
		return AssertionChoice::Abort;
	}
} // namespace

TEST(Assertions, IgnoreFreezesOtherThreadsAndResumesThem)
{
	g_stop = false;
	std::thread worker(Busy);
	while (g_progress.load() == 0)
		std::this_thread::yield();

	const AssertionPromptFunction previous = SetAssertionPrompt(IgnoreAndWatch);
	testing::internal::CaptureStderr();
	ReportAssertionFailure("GS/GSClut", 42, "GSClut::GSClut", "Failed to allocate CLUT storage.");
	const std::string err = testing::internal::GetCapturedStderr();
	SetAssertionPrompt(previous);

	EXPECT_EQ(g_progressDuringBox, g_progressLaterInBox);
	// Back to running after the report.
	const uint64_t after = g_progress.load();
	while (g_progress.load() == after)
		std::this_thread::yield();
	g_stop = true;
	worker.join();

	EXPECT_EQ(err, "GS/GSClut:42: assertion failed in function GSClut::GSClut: Failed to allocate CLUT storage.\n");
	EXPECT_EQ(g_boxText,
		"Assertion failed in function GSClut::GSClut (GS/GSClut:42):\n\nFailed to allocate CLUT storage.\n\n"
		"Press Abort to exit, Retry to break to debugger, or Ignore to attempt to continue.");
}

TEST(Assertions, LongTextsAreCut)
{
	const AssertionPromptFunction previous = SetAssertionPrompt(IgnoreAndWatch);
	const std::string longMessage(2000, 'm');
	testing::internal::CaptureStderr();
	ReportAssertionFailure("f", 1, "fn", longMessage.c_str());
	const std::string err = testing::internal::GetCapturedStderr();
	SetAssertionPrompt(previous);
	EXPECT_EQ(err.size(), 511u);
	EXPECT_EQ(g_boxText.size(), 511u);
}

TEST(AssertionsDeathTest, AbortEndsTheProcessWithItsExitCode)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Exit statuses keep the low eight bits of 0xBAADC0DE.
	EXPECT_EXIT(
		{
			SetAssertionPrompt(Abort);
			ReportAssertionFailure("f", 1, "fn", "boom");
			std::fprintf(stderr, "after the box\n");
		},
		testing::ExitedWithCode(0xDE), "^f:1: assertion failed in function fn: boom\n$");
}

TEST(AssertionsDeathTest, RetryWithoutADebuggerGoesOnAsIgnore)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			SetAssertionPrompt([](const char*) { return AssertionChoice::Retry; });
			ReportAssertionFailure("f", 3, "fn", "retry");
			std::fprintf(stderr, "after the box\n");
			std::fflush(stderr);
			std::_Exit(7);
		},
		testing::ExitedWithCode(7), "retry\nafter the box\n$");
}

TEST(AssertionsDeathTest, WithoutADisplayTheBoxFailsAndTheProcessEnds)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The tests run with SDL's dummy video driver, so no box can be shown.
	EXPECT_EXIT(
		{
			SetAssertionPrompt(nullptr);
			ReportAssertionFailure("f", 2, "fn", "no display");
		},
		testing::ExitedWithCode(0xDE), "no display");
}
