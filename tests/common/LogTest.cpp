/*
 * Runs the logger and compares what reaches each channel: host callback, file and console. The
 * fixture installs Capture, which appends each delivered line to g_lines, and the tests write
 * something and then compare that list. Logger settings outlive a single test, so a test that
 * turns on the file or console channel turns it off again, and TearDown removes the callback.
 */
#include "common/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
	struct Captured
	{
		LogLevel level;
		ConsoleColour colour;
		std::string line;
	};
	// Shared by Capture and the test bodies without a lock. The fixture empties it once per test,
	// so a test that checks several writes separately has to clear it in between.
	std::vector<Captured> g_lines;

	void Capture(LogLevel level, ConsoleColour colour, std::string_view line)
	{
		// Makes an owning copy of the text, because the view need not stay valid after the
		// callback returns.
		g_lines.push_back({level, colour, std::string(line)});
	}

	std::vector<std::string> Lines()
	{
		std::vector<std::string> out;
		for (const Captured& c : g_lines)
			out.push_back(c.line);
		return out;
	}

	class LogTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Emptied before the callback goes in, so a test starts from zero lines whatever the
			// one before it left.
			g_lines.clear();
			Log::SetHostCallback(LOGLEVEL_INFO, Capture);
		}
		void TearDown() override { Log::SetHostCallback(LOGLEVEL_INFO, nullptr); }
	};

	// Counts how often it is formatted, to show that dropped messages are not.
	struct Counted
	{
		// A pointer, because the formatter gets a const reference: the count has to live outside
		// the argument and survive copies of it.
		int* count;
	};
} // namespace

// Deriving from the int formatter supplies parse(), so only format() is written here.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int>
{
	auto format(const Counted& c, fmt::format_context& ctx) const
	{
		// Incremented before it is printed, so the first formatting yields "1" and not "0".
		++*c.count;
		return fmt::formatter<int>::format(*c.count, ctx);
	}
};

TEST_F(LogTest, SplitsAtEveryLineFeed)
{
	struct Row
	{
		std::string_view text;
		std::vector<std::string> lines;
	};
	// A line feed separates and does not terminate: "abc\n" gives "abc" and an empty second line,
	// and an empty text still gives one empty line.
	const Row rows[] = {
		{"abc\n", {"abc", ""}},
		{"a\n\nb", {"a", "", "b"}},
		{"", {""}},
		{"\nx", {"", "x"}},
		{"one line", {"one line"}},
	};
	for (const Row& row : rows)
	{
		g_lines.clear();
		Log::Write(LOGLEVEL_INFO, Color_StrongRed, row.text);
		EXPECT_EQ(Lines(), row.lines) << "text: " << row.text;
		// Each piece of a split text must carry the level and colour of the whole call, not just
		// the first one.
		for (const Captured& c : g_lines)
		{
			EXPECT_EQ(c.level, LOGLEVEL_INFO);
			EXPECT_EQ(c.colour, Color_StrongRed);
		}
	}
}

TEST_F(LogTest, ThresholdDropsDeveloperMessagesBeforeFormatting)
{
	EXPECT_EQ(Log::GetMaxLevel(), LOGLEVEL_INFO);
	int formatted = 0;
	// The argument counts its own formatting, so a count that stays 0 shows the level is checked
	// before any text is built.
	Log::DevInfoFmt("{}", Counted{&formatted});
	Log::Write(LOGLEVEL_DEV, Color_Default, "dropped");
	Log::Printf(LOGLEVEL_DEV, Color_Default, "%s", "dropped");
	EXPECT_EQ(formatted, 0);
	EXPECT_TRUE(g_lines.empty());

	Log::ErrorFmt("{}", Counted{&formatted});
	EXPECT_EQ(formatted, 1);
	ASSERT_EQ(g_lines.size(), 1u);
	EXPECT_EQ(g_lines[0].colour, Color_StrongRed);
	// ErrorFmt delivers at LOGLEVEL_INFO. What marks the line as an error is its colour, not its
	// level.
	EXPECT_EQ(g_lines[0].level, LOGLEVEL_INFO);

	// Errors and warnings are also passed at a lower threshold.
	Log::SetHostCallback(LOGLEVEL_WARNING, Capture);
	// The line from ErrorFmt is still in the list and would spoil the comparison below.
	g_lines.clear();
	Log::Write(LOGLEVEL_INFO, Color_Default, "info");
	Log::Write(LOGLEVEL_ERROR, Color_Default, "error");
	EXPECT_EQ(Lines(), std::vector<std::string>{"error"});
}

TEST_F(LogTest, RemovingTheCallbackSilencesEverything)
{
	Log::SetHostCallback(LOGLEVEL_INFO, nullptr);
	// Without a callback the level passed along with it does not count. The result is NONE only
	// while the file and console channels are off too.
	EXPECT_EQ(Log::GetMaxLevel(), LOGLEVEL_NONE);
	Log::Write(LOGLEVEL_ERROR, Color_Default, "nobody hears this");
	EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, ConvenienceWritersUseTheirLevelAndColour)
{
	// At the fixture's INFO threshold the four Dev lines would be dropped and only four of the
	// eight would arrive.
	Log::SetHostCallback(LOGLEVEL_DEV, Capture);
	Log::ErrorFmt("e{}", 1);
	Log::WarningFmt("w{}", 2);
	Log::InfoFmt("i{}", 3);
	Log::InfoColourFmt(Color_StrongCyan, "c{}", 4);
	Log::DevInfoFmt("di");
	Log::DevWarningFmt("dw");
	Log::DevErrorFmt("de");
	Log::DevColourFmt(Color_Green, "dc%d", 5);
	const std::vector<std::tuple<LogLevel, ConsoleColour, std::string>> expected = {
		{LOGLEVEL_INFO, Color_StrongRed, "e1"},
		{LOGLEVEL_INFO, Color_StrongOrange, "w2"},
		{LOGLEVEL_INFO, Color_Default, "i3"},
		{LOGLEVEL_INFO, Color_StrongCyan, "c4"},
		{LOGLEVEL_DEV, Color_Default, "di"},
		{LOGLEVEL_DEV, Color_StrongOrange, "dw"},
		{LOGLEVEL_DEV, Color_StrongRed, "de"},
		{LOGLEVEL_DEV, Color_Green, "dc5"},
	};
	// Fatal on a mismatch, since the loop below indexes g_lines by the size of the expected list.
	ASSERT_EQ(g_lines.size(), expected.size());
	for (size_t i = 0; i < expected.size(); i++)
	{
		EXPECT_EQ(g_lines[i].level, std::get<0>(expected[i]));
		EXPECT_EQ(g_lines[i].colour, std::get<1>(expected[i]));
		EXPECT_EQ(g_lines[i].line, std::get<2>(expected[i]));
	}
}

TEST_F(LogTest, PrintfTextsAroundTheStackBufferArriveWhole)
{
	// With its terminating NUL, a text of 511 characters just fills 512 bytes and one of 512 does
	// not fit. 5000 is far beyond, and 1 is the plain case.
	for (size_t len : {size_t{1}, size_t{511}, size_t{512}, size_t{5000}})
	{
		g_lines.clear();
		const std::string text(len, 'x');
		Log::Printf(LOGLEVEL_INFO, Color_Default, "%s", text.c_str());
		ASSERT_EQ(g_lines.size(), 1u);
		EXPECT_EQ(g_lines[0].line, text);
	}
	// An empty result writes nothing, and percent signs in arguments stay.
	g_lines.clear();
	// Differs from Log::Write, where an empty text still arrives as one empty line.
	Log::Printf(LOGLEVEL_INFO, Color_Default, "%s", "");
	EXPECT_TRUE(g_lines.empty());
	// The "%s" inside the argument must come out literally, which fails if the finished text is
	// used as a format a second time.
	Log::Printf(LOGLEVEL_INFO, Color_Default, "%d%% %s", 5, "100%s");
	EXPECT_EQ(Lines(), std::vector<std::string>{"5% 100%s"});
}

TEST_F(LogTest, FormatTextsBeyondTheInlineBuffer)
{
	// The brackets on both sides show that neither end of the 2002 characters is lost.
	const std::string big(2000, 'q');
	Log::InfoFmt("[{}]", big);
	ASSERT_EQ(g_lines.size(), 1u);
	EXPECT_EQ(g_lines[0].line, "[" + big + "]");
}

TEST_F(LogTest, FileChannelWritesLinesWithAndWithoutTimestamps)
{
	// A writable array, because mkstemp replaces the X characters in place.
	char path[] = "/tmp/brontal-log-XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// Only the unique name is needed, as the logger is given the path and not the descriptor.
	close(fd);

	// Without timestamps the first part of the file can be compared literally.
	Log::SetTimestampsEnabled(false);
	ASSERT_TRUE(Log::SetFileOutputLevel(LOGLEVEL_WARNING, path));
	Log::Write(LOGLEVEL_WARNING, Color_Default, "first\n\nlast");
	// INFO lies below the file's WARNING threshold but passes the callback's, so it must not show
	// up in the file.
	Log::Write(LOGLEVEL_INFO, Color_Default, "only the callback");
	Log::SetTimestampsEnabled(true);
	Log::Write(LOGLEVEL_ERROR, Color_Default, "stamped");
	Log::Write(LOGLEVEL_ERROR, Color_Default, "");
	// Switched off before the file is read back. The highest level in use then falls back to the
	// callback's INFO.
	Log::SetFileOutputLevel(LOGLEVEL_NONE, "");
	EXPECT_EQ(Log::GetMaxLevel(), LOGLEVEL_INFO);

	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string content = ss.str();
	// Removed ahead of the assertions, so that a fatal one does not leave the file behind.
	std::remove(path);

	const std::string plain = "first\n\nlast\n";
	// Guards the substr calls below, which throw when the start lies past the end.
	ASSERT_GE(content.size(), plain.size());
	EXPECT_EQ(content.substr(0, plain.size()), plain);
	std::istringstream rest(content.substr(plain.size()));
	std::string l1, l2, extra;
	ASSERT_TRUE(std::getline(rest, l1));
	ASSERT_TRUE(std::getline(rest, l2));
	EXPECT_FALSE(std::getline(rest, extra));
	// "[%10.4f] " is 13 characters.
	ASSERT_EQ(l1.size(), 13u + 7u);
	// The stamp is '[' at 0, ten characters for the number, ']' at 11 and a space at 12. "stamped"
	// adds 7, which makes 20.
	EXPECT_EQ(l1[0], '[');
	EXPECT_EQ(l1.substr(11), "] stamped");
	// An empty line is still stamped, so it consists of the 13 characters alone.
	EXPECT_EQ(l2.size(), 13u);
	EXPECT_EQ(l2.substr(11), "] ");
}

TEST(LogColours, SequenceTable)
{
	EXPECT_EQ(Log::GetColourSequence(Color_Default), "\033[0m");
	// A strong colour is the plain colour's sequence followed by the one for bold.
	EXPECT_EQ(Log::GetColourSequence(Color_StrongRed), "\033[31m\033[1m");
	EXPECT_EQ(Log::GetColourSequence(Color_StrongOrange), "\033[35m\033[1m");
	EXPECT_EQ(Log::GetColourSequence(Color_Cyan), "\033[36m");
	// Pairs that share a sequence.
	const std::pair<ConsoleColour, ConsoleColour> same[] = {{Color_Magenta, Color_Orange}, {Color_Gray, Color_White},
		{Color_Black, Color_StrongBlack}, {Color_StrongMagenta, Color_StrongOrange}, {Color_StrongGray, Color_StrongWhite}};
	for (const auto& [a, b] : same)
		EXPECT_EQ(Log::GetColourSequence(a), Log::GetColourSequence(b));
}

TEST_F(LogTest, ConsoleChannelColoursAndStreams)
{
	Log::SetTimestampsEnabled(false);
	Log::SetConsoleOutputLevel(LOGLEVEL_INFO);
	// Capturing has to start before the first write, and both streams are captured to show which
	// one a line went to.
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	Log::Write(LOGLEVEL_INFO, Color_StrongCyan, "info\nsecond");
	Log::Write(LOGLEVEL_WARNING, Color_StrongOrange, "warn");
	Log::Write(LOGLEVEL_DEV, Color_Default, "dropped");
	const std::string out = testing::internal::GetCapturedStdout();
	const std::string err = testing::internal::GetCapturedStderr();
	Log::SetTimestampsEnabled(true);
	testing::internal::CaptureStdout();
	Log::Write(LOGLEVEL_INFO, Color_Default, "t");
	const std::string stamped = testing::internal::GetCapturedStdout();
	Log::SetConsoleOutputLevel(LOGLEVEL_NONE);

	// The colour is set and reset for each line separately, with the line feed after the reset, so
	// no colour runs on into the next line.
	EXPECT_EQ(out, "\033[36m\033[1minfo\033[0m\n\033[36m\033[1msecond\033[0m\n");
	EXPECT_EQ(err, "\033[35m\033[1mwarn\033[0m\n");
	// "[{:10.4f}] " between the colour and the text.
	ASSERT_EQ(stamped.size(), 4u + 13u + 1u + 4u + 1u);
	// The colour sequence takes 4 characters, so the stamp starts at 4 and its ']' is at 4 + 11 =
	// 15.
	EXPECT_EQ(stamped.substr(0, 5), "\033[0m[");
	EXPECT_EQ(stamped.substr(15), "] t\033[0m\n");
	// The host callback saw every line too.
	EXPECT_EQ(Lines(), (std::vector<std::string>{"info", "second", "warn", "t"}));
}
