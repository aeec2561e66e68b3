#include "common/Log.h"
#include "common/ProgressCallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
	std::vector<std::pair<ConsoleColour, std::string>> g_lines;
	std::vector<LogLevel> g_levels;

	void Capture(LogLevel level, ConsoleColour colour, std::string_view line)
	{
		g_levels.push_back(level);
		g_lines.emplace_back(colour, std::string(line));
	}
} // namespace

TEST(NullProgressCallbacks, MessagesBecomeLogLinesVerbatim)
{
	Log::SetHostCallback(LOGLEVEL_DEV, Capture);
	ProgressCallback& p = nullProgressCallbacks;
	p.ReportError("100% %s %d");
	p.ReportWarning("w");
	p.ReportInfo("i");
	p.ReportDebug("d");
	p.AlertError("ae");
	EXPECT_FALSE(p.AskYesNo("ask"));
	p.AlertInfo("ai");
	EXPECT_FALSE(p.StopRequested());
	EXPECT_FALSE(p.CanStop());
	p.SetProgressRange(10);
	p.IncrementProgressValue();
	Log::SetHostCallback(LOGLEVEL_DEV, nullptr);

	const std::vector<std::pair<ConsoleColour, std::string>> expected = {
		{Color_StrongRed, "100% %s %d"},
		{Color_StrongOrange, "w"},
		{Color_Default, "i"},
		{Color_Default, "d"},
		{Color_StrongRed, "ae"},
		{Color_Default, "ask"},
		{Color_Default, "ai"},
	};
	EXPECT_EQ(g_lines, expected);
	EXPECT_EQ(g_levels, (std::vector<LogLevel>{LOGLEVEL_INFO, LOGLEVEL_INFO, LOGLEVEL_INFO, LOGLEVEL_DEV, LOGLEVEL_INFO,
							LOGLEVEL_INFO, LOGLEVEL_INFO}));
}
