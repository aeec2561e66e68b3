/*
 * Checks timer, monitor refresh-rate and heap-array helpers by relations between results instead
 * of fixed timings. The timer test takes readings in a known order and compares neighbours. The
 * refresh-rate tests first pass window descriptions that must give no rate, then compare a real
 * window's rate with what SDL reports. The array test swaps in an assertion prompt that stores its
 * text, so a failed allocation can be examined after the call returns.
 */
#include "common/Assertions.h"
#include "common/HeapArray.h"
#include "common/HostTimer.h"
#include "common/WindowInfo.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(HostTimer, Conversions)
{
	EXPECT_DOUBLE_EQ(HostTimer::ConvertTicksToSeconds(HostTimer::GetTicksPerSecond()), 1.0);
	EXPECT_EQ(HostTimer::ConvertNanosecondsToTicks(1e9), HostTimer::GetTicksPerSecond());
	EXPECT_DOUBLE_EQ(HostTimer::ConvertTicksToSeconds(HostTimer::ConvertNanosecondsToTicks(2.5e9)), 2.5);
}

TEST(HostTimer, MeasuresForward)
{
	HostTimer timer;
	const HostTimer::Value start = HostTimer::GetCurrentValue();
	// Taken between two GetCurrentValue calls, so the checks hold only if both functions read the
	// same clock in the same unit.
	const HostTimer::Value raw = HostTimer::GetRawTicks();
	EXPECT_GE(raw, start);
	EXPECT_GE(HostTimer::GetCurrentValue(), raw);
	EXPECT_GE(timer.GetTimeSeconds(), 0.0);
	// The result is dropped: this call only restarts the timer, so the next one measures just the
	// gap between the two.
	timer.GetTimeSecondsAndReset();
	const double second = timer.GetTimeSecondsAndReset();
	EXPECT_GE(second, 0.0);
	EXPECT_LT(second, 60.0);
	EXPECT_GE(HostTimer::GetTimeNanosecondsSince(start), 0.0);
	timer.Reset();
	EXPECT_GE(timer.GetStartValue(), start);
}

TEST(MonitorRefreshRate, NeedsARenderWindow)
{
	WindowInfo none;
	EXPECT_FALSE(GetMonitorRefreshRate(none));
	WindowInfo noHandle;
	noHandle.type = WindowInfo::Type::Win32;
	EXPECT_FALSE(GetMonitorRefreshRate(noHandle));
	// Its address is merely a non-null handle, so the refusal has to come from the window type.
	int dummy = 0;
	WindowInfo surfaceless;
	surfaceless.window_handle = &dummy;
	EXPECT_FALSE(GetMonitorRefreshRate(surfaceless));
}

TEST(MonitorRefreshRate, FromTheDisplayModeOfTheWindow)
{
	ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
	SDL_Window* window = SDL_CreateWindow("t", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
	ASSERT_NE(window, nullptr) << SDL_GetError();
	WindowInfo wi;
	wi.type = WindowInfo::Type::Win32;
	wi.window_handle = window;
	const std::optional<float> rate = GetMonitorRefreshRate(wi);

	// Zeroed first, so a query that fills nothing in leaves a rate of 0 and the checks fall
	// through.
	SDL_DisplayMode mode = {};
	SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window), &mode);
	SDL_DisplayMode desktop = {};
	SDL_GetDesktopDisplayMode(SDL_GetWindowDisplayIndex(window), &desktop);
	if (mode.refresh_rate > 1)
		EXPECT_EQ(rate, static_cast<float>(mode.refresh_rate));
	else if (desktop.refresh_rate > 1)
		EXPECT_EQ(rate, static_cast<float>(desktop.refresh_rate));
	else
		EXPECT_FALSE(rate) << "a rate of 0 or 1 is no rate";
	SDL_DestroyWindow(window);
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

namespace
{
	std::string g_report;
	AssertionChoice Record(const char* text)
	{
		g_report = text;
		return AssertionChoice::Ignore;
	}
} // namespace

TEST(DynamicHeapArray, ResizeKeepsContentsAndReportsFailure)
{
	DynamicHeapArray<uint32_t> a(4);
	for (uint32_t i = 0; i < 4; i++)
		a[i] = i * 10;
	a.resize(1000);
	EXPECT_EQ(a.size(), 1000u);
	EXPECT_EQ(a[3], 30u);

	const AssertionPromptFunction previous = SetAssertionPrompt(Record);
	// With a 64-bit size_t, 4 * (2^63 - 1) bytes wraps to 2^64 - 4, still too much to allocate.
	a.resize(SIZE_MAX / 2);
	SetAssertionPrompt(previous);
	EXPECT_NE(g_report.find("Memory allocation failed."), std::string::npos);
	EXPECT_NE(g_report.find("DynamicHeapArray"), std::string::npos);
	EXPECT_NE(g_report.find("common/HeapArray"), std::string::npos);
	EXPECT_EQ(a.size(), 1000u) << "a failed growth keeps the old array";
	EXPECT_EQ(a[3], 30u);
	a.resize(0);
	EXPECT_TRUE(a.empty());
	EXPECT_EQ(a.data(), nullptr);
}
