#pragma once
// Collects the log's lines while it lives, through the log's host callback,
// so a test reads what the code reported instead of the process's streams.
// One sink at a time; the callback is removed when the sink goes, however the
// test ends.

#include "common/Log.h"

#include <mutex>
#include <string>
#include <string_view>

namespace testsupport
{
	class LogSink
	{
	public:
		LogSink()
		{
			std::lock_guard lock(state().mutex);
			state().warnings.clear();
			state().info.clear();
			Log::SetHostCallback(LOGLEVEL_DEV, &Collect);
		}
		~LogSink() { Log::SetHostCallback(LOGLEVEL_NONE, nullptr); }
		LogSink(const LogSink&) = delete;
		LogSink& operator=(const LogSink&) = delete;

		// Errors and warnings, each line with its newline: what went to standard error.
		std::string warnings() const
		{
			std::lock_guard lock(state().mutex);
			return state().warnings;
		}
		// Information: what went to standard output.
		std::string info() const
		{
			std::lock_guard lock(state().mutex);
			return state().info;
		}

	private:
		struct State
		{
			std::mutex mutex;
			std::string warnings;
			std::string info;
		};
		static State& state()
		{
			static State s;
			return s;
		}
		static void Collect(LogLevel level, ConsoleColour, std::string_view line)
		{
			std::lock_guard lock(state().mutex);
			std::string& to = level <= LOGLEVEL_WARNING ? state().warnings : state().info;
			to.append(line);
			to += '\n';
		}
	};
} // namespace testsupport
