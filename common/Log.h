#pragma once
// The leveled log writer of the graphics, VU, IPU and SPU2 code, and of the
// runtime's reports. One message is cut into lines; each line goes to up to
// five channels (console, debugger output, log file, host callback, standard
// streams). In normal runs the GS bridge installs the host callback when it
// opens, and the shell switches the standard streams on, so that the
// runtime's and the GS code's reports reach the terminal and the log file as
// they always did.

#include <atomic>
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
	// Plain lines on the process's standard output and error, written through
	// stdio so they keep their order with the program's own output: errors
	// and warnings go to standard error, the rest to standard output. Off
	// unless a program turns it on.
	void SetStandardStreamsLevel(LogLevel level);

	// printf-style reports of one line each (a trailing newline is the line's
	// end, not an empty line after it). The runtime's reports that went to
	// standard error are warnings, or errors where something failed; the ones
	// that went to standard output are information.
	void ErrorPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
	void WarningPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
	void InfoPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
	// The same for a text already made.
	void WriteLines(LogLevel level, std::string_view text);

	void Write(LogLevel level, ConsoleColour colour, std::string_view text);
	void WriteMessage(LogLevel level, ConsoleColour colour, std::string_view text);
	void PrintfWrite(LogLevel level, ConsoleColour colour, const char* format, va_list ap);
	void Printf(LogLevel level, ConsoleColour colour, const char* format, ...) __attribute__((format(printf, 3, 4)));
	// A developer-level line in the given colour (the VU recompiler's notes).
	void DevColourFmt(ConsoleColour colour, const char* format, ...) __attribute__((format(printf, 2, 3)));
	void FormatWriteArgs(LogLevel level, ConsoleColour colour, fmt::string_view format, fmt::format_args args);

	// Lets a report that sits on a hot path through its first `burst` times,
	// then once in every `every`, so a fault repeated each frame cannot flood
	// the log or slow the frame down.
	class RateLimit
	{
	public:
		constexpr RateLimit(uint64_t burst, uint64_t every)
			: m_burst(burst)
			, m_every(every)
		{
		}
		bool Take()
		{
			const uint64_t n = m_count.fetch_add(1, std::memory_order_relaxed);
			return n < m_burst || (n - m_burst) % m_every == 0;
		}

	private:
		std::atomic<uint64_t> m_count{0};
		uint64_t m_burst;
		uint64_t m_every;
	};

	template <typename... T>
	inline void FormatWrite(LogLevel level, ConsoleColour colour, fmt::format_string<T...> format, T&&... args)
	{
		if (level > GetMaxLevel())
			return;
		FormatWriteArgs(level, colour, format, fmt::make_format_args(args...));
	}

	// ErrorFmt and WarningFmt write at LOGLEVEL_INFO, with only their colour
	// telling them apart: the GS code's errors and warnings are messages for
	// the user, shown wherever information is shown, not a lower threshold's
	// business. Code that must reach standard error uses ErrorPrintf and
	// WarningPrintf, which write at LOGLEVEL_ERROR and LOGLEVEL_WARNING.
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
