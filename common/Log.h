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

// Each colour beside the ANSI sequence the console channel writes in front of a line.
#define BRONTAL_CONSOLE_COLOURS(X) \
	X(Color_Default, "\033[0m") \
	X(Color_Black, "\033[30m\033[1m") \
	X(Color_Green, "\033[32m") \
	X(Color_Red, "\033[31m") \
	X(Color_Blue, "\033[34m") \
	X(Color_Magenta, "\033[35m") \
	X(Color_Orange, "\033[35m") \
	X(Color_Gray, "\033[37m") \
	X(Color_Cyan, "\033[36m") \
	X(Color_Yellow, "\033[33m") \
	X(Color_White, "\033[37m") \
	X(Color_StrongBlack, "\033[30m\033[1m") \
	X(Color_StrongRed, "\033[31m\033[1m") \
	X(Color_StrongGreen, "\033[32m\033[1m") \
	X(Color_StrongBlue, "\033[34m\033[1m") \
	X(Color_StrongMagenta, "\033[35m\033[1m") \
	X(Color_StrongOrange, "\033[35m\033[1m") \
	X(Color_StrongGray, "\033[37m\033[1m") \
	X(Color_StrongCyan, "\033[36m\033[1m") \
	X(Color_StrongYellow, "\033[33m\033[1m") \
	X(Color_StrongWhite, "\033[37m\033[1m")

enum ConsoleColour : int32_t
{
#define BRONTAL_COLOUR_NAME(name, sequence) name,
	BRONTAL_CONSOLE_COLOURS(BRONTAL_COLOUR_NAME)
#undef BRONTAL_COLOUR_NAME
	ConsoleColour_Count,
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
