#pragma once
// Bounded log of the last runtime messages, each with a sequence number.
// It neither prints nor filters: callers print their own lines.

#include <cstdint>
#include <string>
#include <vector>

struct QvRuntimeMessage
{
	uint64_t sequence;
	std::string text; // exactly as passed, line end included
};

void qvLogRuntimeMessage(const std::string& text);
// Prints one line to the log at the info level and keeps it here.
void qvLogRuntimeLine(const std::string& text);

namespace QvRuntimeMessageLog
{
	constexpr size_t kCapacity = 4096;
	void setEnabled(bool enabled);
	std::vector<QvRuntimeMessage> snapshot();
	void clear();
} // namespace QvRuntimeMessageLog
