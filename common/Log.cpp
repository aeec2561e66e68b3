/*
 * Cuts messages into single lines and hands each line to the channels whose thresholds let it
 * through. The formatting functions first test the cached highest threshold, so an unwanted
 * message costs one atomic load, then build the text and pass it to WriteMessage, which splits it
 * at newlines and calls WriteLine per line. The level setters store a channel's threshold and then
 * recompute the cached maximum. Writers read thresholds and handles as atomics without a lock; the
 * log file alone has a mutex, because its handle can be closed while other threads write.
 */
#include "common/Log.h"
#include "common/LogQuery.h"

#include "common/HostTimer.h"
#include "common/SmallString.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
	// Built from the same macro list as the ConsoleColour enum, so a colour's value is its index
	// here. Entry 0 is the reset sequence.
	constexpr std::array<std::string_view, ConsoleColour_Count> kColourSequences = {{
#define BRONTAL_COLOUR_SEQUENCE(name, sequence) sequence,
		BRONTAL_CONSOLE_COLOURS(BRONTAL_COLOUR_SEQUENCE)
#undef BRONTAL_COLOUR_SEQUENCE
	}};

	// Written once when a channel is switched, read by every logging thread.
	std::atomic<LogLevel> s_consoleLevel{LOGLEVEL_NONE};
	std::atomic<LogLevel> s_debugLevel{LOGLEVEL_NONE};
	std::atomic<LogLevel> s_fileLevel{LOGLEVEL_NONE};
	std::atomic<LogLevel> s_hostLevel{LOGLEVEL_NONE};
	std::atomic<LogLevel> s_standardLevel{LOGLEVEL_NONE};
	// Highest of the five thresholds above, kept so that a message can be refused with one load.
	// It goes stale unless UpdateMaxLevel follows a change to any of them.
	std::atomic<LogLevel> s_maxLevel{LOGLEVEL_NONE};
	std::atomic<Log::HostCallbackFunction> s_hostCallback{nullptr};
	std::atomic<bool> s_timestamps{true};

	// Console handles: file descriptors, -1 while the console channel is off.
	std::atomic<int> s_consoleOut{-1};
	std::atomic<int> s_consoleErr{-1};

	const HostTimer::Value s_startTick = HostTimer::GetCurrentValue();

	// The mutex guards file and path together: path names the open file and is empty while file is
	// null.
	struct LogFile
	{
		std::mutex mutex;
		std::FILE* file = nullptr;
		std::string path;
		~LogFile()
		{
			if (file)
				std::fclose(file);
		}
	};
	LogFile s_logFile;

	void UpdateMaxLevel()
	{
		// With the host at 3, the file at 2 and the rest at 0, the result is 3; WriteLine then
		// still keeps level 3 lines out of the file.
		s_maxLevel.store(std::max(
			{s_consoleLevel.load(), s_debugLevel.load(), s_fileLevel.load(), s_hostLevel.load(), s_standardLevel.load()}));
	}

	float SecondsSinceStart()
	{
		return static_cast<float>(HostTimer::ConvertTicksToSeconds(HostTimer::GetCurrentValue() - s_startTick));
	}

	void WriteAll(int fd, const char* data, size_t len)
	{
		// write may take fewer bytes than asked, so the loop goes on from where it stopped. On an
		// error or a zero result the rest of the line is dropped.
		while (len > 0)
		{
			const ssize_t n = ::write(fd, data, len);
			if (n <= 0)
				return;
			data += n;
			len -= static_cast<size_t>(n);
		}
	}

	void WriteConsoleLine(LogLevel level, ConsoleColour colour, std::string_view line)
	{
		const int fd = (level <= LOGLEVEL_WARNING) ? s_consoleErr.load() : s_consoleOut.load();
		if (fd < 0)
			return;
		SmallStackString<512> text;
		// Room for the decoration: at most 9 bytes of colour, 13 of timestamp, 4 of reset and 1
		// newline, 27 in all. A longer elapsed time widens the stamp and the string grows.
		text.reserve(static_cast<uint32_t>(line.size()) + 32);
		text.append(Log::GetColourSequence(colour));
		if (s_timestamps.load())
			text.append_format("[{:10.4f}] ", SecondsSinceStart());
		text.append(line);
		// Resets the colour before the newline, so that it does not run on into whatever the
		// terminal shows next.
		text.append(kColourSequences[0]);
		text.append('\n');
		WriteAll(fd, text.data(), text.length());
	}

	// No debugger output stream on this platform: a debugger shows standard error.
	void WriteDebugLine(std::string_view line)
	{
		SmallStackString<512> text;
		text.append(line);
		text.append('\n');
		WriteAll(STDERR_FILENO, text.data(), text.length());
	}

	void WriteFileLine(std::string_view line)
	{
		// Held from the null test to the flush, so SetFileOutputLevel cannot close the handle in
		// between.
		std::lock_guard lock(s_logFile.mutex);
		if (!s_logFile.file)
			return;
		const bool timestamps = s_timestamps.load();
		if (!line.empty())
		{
			// The view need not end in a null character, so its length goes along as the
			// precision.
			if (timestamps)
				std::fprintf(s_logFile.file, "[%10.4f] %.*s\n", static_cast<double>(SecondsSinceStart()), static_cast<int>(line.size()), line.data());
			else
				std::fprintf(s_logFile.file, "%.*s\n", static_cast<int>(line.size()), line.data());
		}
		else
		{
			if (timestamps)
				std::fprintf(s_logFile.file, "[%10.4f] \n", static_cast<double>(SecondsSinceStart()));
			else
				std::fputc('\n', s_logFile.file);
		}
		// Flushed per line, so lines already written survive if the process dies without closing
		// the file.
		std::fflush(s_logFile.file);
	}

	// One call per line, so lines of different threads do not mix.
	void WriteStandardLine(LogLevel level, std::string_view line)
	{
		std::FILE* stream = level <= LOGLEVEL_WARNING ? stderr : stdout;
		std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
	}

	void WriteLine(LogLevel level, ConsoleColour colour, std::string_view line)
	{
		// The callers' test against the maximum only shows that some channel wants the line, so
		// each threshold is tested again here.
		if (level <= s_standardLevel.load())
			WriteStandardLine(level, line);
		if (level <= s_consoleLevel.load())
			WriteConsoleLine(level, colour, line);
		if (level <= s_debugLevel.load())
			WriteDebugLine(line);
		if (level <= s_fileLevel.load())
			WriteFileLine(line);
		if (level <= s_hostLevel.load())
		{
			// Loaded once into a local, so the pointer tested is the pointer called even if
			// SetHostCallback swaps it meanwhile.
			if (const Log::HostCallbackFunction cb = s_hostCallback.load())
				cb(level, colour, line);
		}
	}
} // namespace

std::string_view Log::GetColourSequence(ConsoleColour colour)
{
	const auto index = static_cast<uint32_t>(colour);
	// The unsigned cast turns a negative colour into a huge index, so one comparison sends values
	// outside the table on either side to the default sequence.
	return index < kColourSequences.size() ? kColourSequences[index] : kColourSequences[0];
}

LogLevel Log::GetMaxLevel()
{
	return s_maxLevel.load(std::memory_order_relaxed);
}

void Log::SetHostCallback(LogLevel level, HostCallbackFunction callback)
{
	// The callback is stored before its level, so a thread that sees the new threshold also finds
	// the callback. On removal the null test in WriteLine covers the moment between the two
	// stores.
	s_hostCallback.store(callback);
	s_hostLevel.store(callback ? level : LOGLEVEL_NONE);
	UpdateMaxLevel();
}

Log::HostCallbackFunction Log::GetHostCallback(LogLevel* level)
{
	if (level)
		*level = s_hostLevel.load();
	return s_hostCallback.load();
}

void Log::SetConsoleOutputLevel(LogLevel level)
{
	// Handles are set before the level, so a line let through by the new level finds an open one.
	// While switching off, a late line meets -1 and is dropped.
	s_consoleOut.store(level > LOGLEVEL_NONE ? STDOUT_FILENO : -1);
	s_consoleErr.store(level > LOGLEVEL_NONE ? STDERR_FILENO : -1);
	s_consoleLevel.store(level);
	UpdateMaxLevel();
}

void Log::SetDebugOutputLevel(LogLevel level)
{
	s_debugLevel.store(level);
	UpdateMaxLevel();
}

bool Log::SetFileOutputLevel(LogLevel level, std::string_view path)
{
	bool ok = true;
	{
		std::lock_guard lock(s_logFile.mutex);
		const bool wanted = level > LOGLEVEL_NONE && !path.empty();
		// The same path with another non-zero level keeps the file open and changes just the
		// threshold.
		if (s_logFile.file && (!wanted || s_logFile.path != path))
		{
			std::fclose(s_logFile.file);
			s_logFile.file = nullptr;
			s_logFile.path.clear();
		}
		if (wanted && !s_logFile.file)
		{
			const std::string p(path);
			s_logFile.file = std::fopen(p.c_str(), "a");
			if (s_logFile.file)
				s_logFile.path = p;
			else
				ok = false;
		}
		// If the open failed, the channel is switched off and false is returned; closing the file
		// on request counts as success.
		s_fileLevel.store(s_logFile.file ? level : LOGLEVEL_NONE);
	}
	UpdateMaxLevel();
	return ok;
}

void Log::SetTimestampsEnabled(bool enabled)
{
	s_timestamps.store(enabled);
}

void Log::SetStandardStreamsLevel(LogLevel level)
{
	s_standardLevel.store(level);
	UpdateMaxLevel();
}

LogLevel Log::GetStandardStreamsLevel()
{
	return s_standardLevel.load();
}

void Log::WriteLines(LogLevel level, std::string_view text)
{
	if (level > GetMaxLevel())
		return;
	// Removes one newline only: "a\n" is the line "a", while "a\n\n" is "a" and an empty line.
	if (!text.empty() && text.back() == '\n')
		text.remove_suffix(1);
	WriteMessage(level, Color_Default, text);
}

namespace
{
	void PrintfLines(LogLevel level, const char* format, va_list ap)
	{
		if (level > Log::GetMaxLevel())
			return;
		va_list measure;
		// Measuring uses up a va_list, so it works on a copy and ap stays fresh for the second
		// pass.
		va_copy(measure, ap);
		const int len = std::vsnprintf(nullptr, 0, format, measure);
		va_end(measure);
		if (len < 0)
			return;
		std::string text(static_cast<size_t>(len), '\0');
		// The size includes the terminator, which lands on the string's own closing null. An empty
		// result still goes on and writes one blank line.
		std::vsnprintf(text.data(), text.size() + 1, format, ap);
		Log::WriteLines(level, text);
	}
} // namespace

void Log::ErrorPrintf(const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	PrintfLines(LOGLEVEL_ERROR, format, ap);
	va_end(ap);
}

void Log::WarningPrintf(const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	PrintfLines(LOGLEVEL_WARNING, format, ap);
	va_end(ap);
}

void Log::InfoPrintf(const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	PrintfLines(LOGLEVEL_INFO, format, ap);
	va_end(ap);
}

void Log::Write(LogLevel level, ConsoleColour colour, std::string_view text)
{
	if (level > GetMaxLevel())
		return;
	WriteMessage(level, colour, text);
}

void Log::WriteMessage(LogLevel level, ConsoleColour colour, std::string_view text)
{
	// Empty text counts as one blank line.
	if (text.empty() || text.find('\n') == std::string_view::npos)
	{
		WriteLine(level, colour, text);
		return;
	}
	size_t start = 0;
	for (;;)
	{
		// "a\nb" gives "a" and "b"; "a\n" gives "a" and an empty line, because the text after the
		// last newline is always written.
		const size_t nl = text.find('\n', start);
		if (nl == std::string_view::npos)
		{
			WriteLine(level, colour, text.substr(start));
			return;
		}
		WriteLine(level, colour, text.substr(start, nl - start));
		start = nl + 1;
	}
}

void Log::PrintfWrite(LogLevel level, ConsoleColour colour, const char* format, va_list ap)
{
	if (level > GetMaxLevel())
		return;
	va_list measure;
	va_copy(measure, ap);
	const int len = std::vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	// Unlike PrintfLines, an empty result writes nothing here.
	if (len <= 0)
		return;
	char stackBuf[512];
	// Up to 511 characters fit beside the terminator; from 512 on the text goes to the heap.
	if (len < static_cast<int>(sizeof(stackBuf)))
	{
		va_list ap2;
		va_copy(ap2, ap);
		std::vsnprintf(stackBuf, sizeof(stackBuf), format, ap2);
		va_end(ap2);
		WriteMessage(level, colour, std::string_view(stackBuf, static_cast<size_t>(len)));
		return;
	}
	std::unique_ptr<char, decltype(&std::free)> heapBuf(static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1)), &std::free);
	if (!heapBuf)
		return;
	va_list ap2;
	va_copy(ap2, ap);
	std::vsnprintf(heapBuf.get(), static_cast<size_t>(len) + 1, format, ap2);
	va_end(ap2);
	WriteMessage(level, colour, std::string_view(heapBuf.get(), static_cast<size_t>(len)));
}

void Log::Printf(LogLevel level, ConsoleColour colour, const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	PrintfWrite(level, colour, format, ap);
	va_end(ap);
}

void Log::DevColourFmt(ConsoleColour colour, const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	PrintfWrite(LOGLEVEL_DEV, colour, format, ap);
	va_end(ap);
}

void Log::FormatWriteArgs(LogLevel level, ConsoleColour colour, fmt::string_view format, fmt::format_args args)
{
	if (level > GetMaxLevel())
		return;
	// The first 500 characters stay on the stack; longer text moves the buffer to the heap.
	fmt::basic_memory_buffer<char, 500> buf;
	fmt::vformat_to(std::back_inserter(buf), format, args);
	WriteMessage(level, colour, std::string_view(buf.data(), buf.size()));
}
