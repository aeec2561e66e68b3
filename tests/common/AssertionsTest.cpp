#include "common/Assertions.h"

#include "support/TestSupport.h"
#include "support/ToolSkip.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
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
		testing::ExitedWithCode(0xDE), "the assertion box cannot be shown \\(no display: .*\\); ending as on Abort\n$");
}

// Run by the test below on an X server: SDL's own box, answered there, in a
// child under a tracer of our own, so that Retry finds a debugger and breaks.
TEST(AssertionsOnAnXServer, DISABLED_TheBoxAsksWhatToDo)
{
	std::fflush(stdout);
	const pid_t child = fork();
	if (child == 0)
	{
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		SetAssertionPrompt(nullptr);
		ReportAssertionFailure("f", 4, "fn", "on the screen");
		std::printf("[box] went on\n");
		std::fflush(stdout);
		_exit(0);
	}
	for (;;)
	{
		int status = 0;
		if (waitpid(child, &status, 0) != child)
			_exit(3);
		if (WIFEXITED(status))
			_exit(WEXITSTATUS(status));
		if (WIFSIGNALED(status))
			_exit(128 + WTERMSIG(status));
		int sig = WSTOPSIG(status);
		if (sig == SIGTRAP)
		{
			std::printf("[box] breakpoint\n");
			std::fflush(stdout);
		}
		if (sig == SIGTRAP || sig == SIGSTOP)
			sig = 0;
		ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
	}
}

// The real box on an X server set up as scripts/setup sets one up, its
// buttons clicked with xdotool (right-aligned: Abort, Retry, Ignore); and with
// no program SDL's box can show itself with, SDL's reason in the output.
TEST(AssertionsOnAnXServer, TheBoxShowsAndItsAnswerIsTaken)
{
	for (const char* tool : {"Xvfb", "xdotool", "zenity"})
		if (!testsupport::haveTool(tool))
			TESTSUPPORT_SKIP_WITHOUT_TOOL(std::string(tool) + " is needed (scripts/setup installs it)");
	struct Case
	{
		const char* button;
		const char* clickX; // in the box, from its width W
		int exitCode;
		const char* says;
		const char* never;
		const char* path = nullptr;    // the box's program search path
		const char* display = nullptr; // in place of the server's
	};
	const Case cases[] = {
		{"Ignore", "$((WIDTH - 50))", 0, "[box] went on", "[box] breakpoint"},
		{"Retry (a debugger: it breaks)", "$((WIDTH - 140))", 0, "[box] breakpoint\n[box] went on", "ending as on Abort"},
		{"Abort", "$((WIDTH - 228))", 0xDE, "assertion failed in function fn: on the screen", "[box]"},
		{"none: no box", nullptr, 0xDE, "the assertion box could not be shown (zenity", "[box]", "/nonexistent"},
		{"none: no display", nullptr, 0xDE, "the assertion box gave no answer (", "[box]", nullptr, ":4095"},
	};
	std::error_code ec;
	const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
	ASSERT_FALSE(ec);
	for (const Case& c : cases)
	{
		testsupport::TempDir dir;
		const std::filesystem::path script = dir / "answer.sh", out = dir / "out.txt";
		std::string text = "#!/bin/sh\n" + std::string(c.path ? "env PATH=" + std::string(c.path) + " " : "") +
			std::string(c.display ? "env DISPLAY=" + std::string(c.display) + " " : "") +
			testsupport::shellQuote(self) +
			" --gtest_also_run_disabled_tests --gtest_filter=AssertionsOnAnXServer.DISABLED_TheBoxAsksWhatToDo >" +
			testsupport::shellQuote(out.string()) + " 2>&1 &\nchild=$!\n";
		// The box settles its size after it maps: clicked until the answer ends
		// the child's wait.
		if (c.clickX)
			text += "box=$(timeout 120 xdotool search --sync --onlyvisible --name '^Error$' | head -1)\n"
					"for try in $(seq 240); do\n"
					"  kill -0 $child 2>/dev/null || break\n"
					"  eval $(xdotool getwindowgeometry --shell $box 2>/dev/null)\n"
					"  xdotool mousemove --window $box " + std::string(c.clickX) + " $((HEIGHT - 25)) click 1 2>/dev/null\n"
					"  sleep 0.5\n"
					"done\n";
		text += "wait $child\necho \"exit $?\" >>" + testsupport::shellQuote(out.string()) + "\n";
		testsupport::writeFile(script, text);
		// The X client libraries keep allocations until exit and are not built
		// for the race detector.
		const auto r = testsupport::run("env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 "
										"TSAN_OPTIONS=report_bugs=0:detect_deadlocks=0 " + testsupport::xvfbRun() + "sh " +
			testsupport::shellQuote(script.string()) + " 2>&1");
		EXPECT_EQ(r.exitCode, 0) << c.button << "\n" << r.output;
		const std::string got = testsupport::readFile(out);
		EXPECT_NE(got.find(c.says), std::string::npos) << c.button << "\n" << got;
		EXPECT_EQ(got.find(c.never), std::string::npos) << c.button << "\n" << got;
		EXPECT_NE(got.find("exit " + std::to_string(c.exitCode) + "\n"), std::string::npos) << c.button << "\n" << got;
	}
}
