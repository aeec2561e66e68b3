#pragma once
// The leveled log writer of the graphics, VU, IPU and SPU2 code. One message is
// cut into lines; each line goes to up to four channels (console, debugger
// output, log file, host callback). Only the host callback is switched on in
// normal runs: the GS bridge installs it when it opens.

#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// A lower number is more severe; a channel passes a message whose level is at
// most its threshold, so a threshold of 0 passes nothing.
enum LogLevel : int32_t
{
	LOGLEVEL_NONE = 0,
	LOGLEVEL_ERROR = 1,
	LOGLEVEL_WARNING = 2,
	LOGLEVEL_INFO = 3,
	LOGLEVEL_DEV = 4,
};

enum ConsoleColour : int32_t
{
	Color_Default = 0,
	Color_Black = 1,
	Color_Green = 2,
	Color_Red = 3,
	Color_Blue = 4,
	Color_Magenta = 5,
	Color_Orange = 6,
	Color_Gray = 7,
	Color_Cyan = 8,
	Color_Yellow = 9,
	Color_White = 10,
	Color_StrongBlack = 11,
	Color_StrongRed = 12,
	Color_StrongGreen = 13,
	Color_StrongBlue = 14,
	Color_StrongMagenta = 15,
	Color_StrongOrange = 16,
	Color_StrongGray = 17,
	Color_StrongCyan = 18,
	Color_StrongYellow = 19,
	Color_StrongWhite = 20,
	ConsoleColour_Count = 21,
};

namespace Log
{
	using HostCallbackFunction = void (*)(LogLevel level, ConsoleColour colour, std::string_view line);

	// The ANSI sequence the console channel writes in front of a line.
	std::string_view GetColourSequence(ConsoleColour colour);

	// The highest threshold of the four channels. Test it before building a message.
	LogLevel GetMaxLevel();

	// Installs (or with null removes) the host callback; its threshold becomes
	// level, or 0 without a callback.
	void SetHostCallback(LogLevel level, HostCallbackFunction callback);

	// The other channels are silent unless a program turns them on.
	void SetConsoleOutputLevel(LogLevel level);
	void SetDebugOutputLevel(LogLevel level);
	// Opens (appending) or, with an empty path or level 0, closes the log file.
	bool SetFileOutputLevel(LogLevel level, std::string_view path);
	void SetTimestampsEnabled(bool enabled);

	void Write(LogLevel level, ConsoleColour colour, std::string_view text);
	void WriteMessage(LogLevel level, ConsoleColour colour, std::string_view text);
	void PrintfWrite(LogLevel level, ConsoleColour colour, const char* format, va_list ap);
	void Printf(LogLevel level, ConsoleColour colour, const char* format, ...) __attribute__((format(printf, 3, 4)));
	void FormatWriteArgs(LogLevel level, ConsoleColour colour, fmt::string_view format, fmt::format_args args);

	template <typename... T>
	inline void FormatWrite(LogLevel level, ConsoleColour colour, fmt::format_string<T...> format, T&&... args)
	{
		if (level > GetMaxLevel())
			return;
		FormatWriteArgs(level, colour, format, fmt::make_format_args(args...));
	}

	template <typename... T>
	inline void ErrorFmt(fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_INFO, Color_StrongRed, format, std::forward<T>(args)...);
	}
	template <typename... T>
	inline void WarningFmt(fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_INFO, Color_StrongOrange, format, std::forward<T>(args)...);
	}
	template <typename... T>
	inline void InfoFmt(fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_INFO, Color_Default, format, std::forward<T>(args)...);
	}
	template <typename... T>
	inline void InfoColourFmt(ConsoleColour colour, fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_INFO, colour, format, std::forward<T>(args)...);
	}
	template <typename... T>
	inline void DevInfoFmt(fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_DEV, Color_Default, format, std::forward<T>(args)...);
	}
	template <typename... T>
	inline void DevWarningFmt(fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_DEV, Color_StrongOrange, format, std::forward<T>(args)...);
	}
	template <typename... T>
	inline void DevErrorFmt(fmt::format_string<T...> format, T&&... args)
	{
		FormatWrite(LOGLEVEL_DEV, Color_StrongRed, format, std::forward<T>(args)...);
	}
} // namespace Log
