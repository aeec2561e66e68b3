#include "runtime/QvRuntimeMessageLog.h"

#include <deque>
#include <mutex>

namespace
{
	struct Log
	{
		std::mutex mutex;
		std::deque<std::pair<uint64_t, std::string>> entries;
		uint64_t next = 1;
		bool enabled = true;
	};
	Log& log()
	{
		static Log l;
		return l;
	}
} // namespace

void qvLogRuntimeMessage(const std::string& text)
{
	if (text.empty())
		return;
	Log& l = log();
	std::lock_guard<std::mutex> lock(l.mutex);
	if (!l.enabled)
		return;
	l.entries.emplace_back(l.next++, text);
	while (l.entries.size() > QvRuntimeMessageLog::kCapacity)
		l.entries.pop_front();
}

namespace QvRuntimeMessageLog
{
	void setEnabled(bool enabled)
	{
		Log& l = log();
		std::lock_guard<std::mutex> lock(l.mutex);
		l.enabled = enabled;
	}

	std::vector<std::pair<uint64_t, std::string>> snapshot()
	{
		Log& l = log();
		std::lock_guard<std::mutex> lock(l.mutex);
		return {l.entries.begin(), l.entries.end()};
	}

	void clear()
	{
		Log& l = log();
		std::lock_guard<std::mutex> lock(l.mutex);
		l.entries.clear();
	}
} // namespace QvRuntimeMessageLog
