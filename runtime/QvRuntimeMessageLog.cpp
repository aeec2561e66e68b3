/*
 * Keeps recent runtime messages in a mutex-guarded queue that drops its oldest entries beyond the
 * capacity; snapshot returns a copy.
 */
#include "runtime/QvRuntimeMessageLog.h"
#include "common/Log.h"

#include <cstdio>

#include <deque>
#include <mutex>

namespace
{
	struct MessageLog
	{
		std::mutex mutex;
		std::deque<QvRuntimeMessage> entries;
		uint64_t next = 1;
		bool enabled = true;
	};
	MessageLog& log()
	{
		// Built on first use, so logging also works from another file's static initialiser.
		static MessageLog l;
		return l;
	}
} // namespace

void qvLogRuntimeMessage(const std::string& text)
{
	if (text.empty())
		return;
	MessageLog& l = log();
	std::lock_guard<std::mutex> lock(l.mutex);
	if (!l.enabled)
		return;
	// Numbers are spent only on messages that are kept. clear does not reset the counter, so later
	// messages never reuse a number.
	l.entries.push_back({l.next++, text});
	while (l.entries.size() > QvRuntimeMessageLog::kCapacity)
		l.entries.pop_front();
}

namespace QvRuntimeMessageLog
{
	void setEnabled(bool enabled)
	{
		MessageLog& l = log();
		std::lock_guard<std::mutex> lock(l.mutex);
		l.enabled = enabled;
	}

	std::vector<QvRuntimeMessage> snapshot()
	{
		MessageLog& l = log();
		std::lock_guard<std::mutex> lock(l.mutex);
		return {l.entries.begin(), l.entries.end()};
	}

	void clear()
	{
		MessageLog& l = log();
		std::lock_guard<std::mutex> lock(l.mutex);
		l.entries.clear();
	}
} // namespace QvRuntimeMessageLog

void qvLogRuntimeLine(const std::string& text)
{
	Log::WriteLines(LOGLEVEL_INFO, text);
	qvLogRuntimeMessage(text);
	std::fflush(stdout);
}
