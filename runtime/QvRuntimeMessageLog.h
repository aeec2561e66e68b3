#pragma once
// Bounded log of the last runtime messages, each with a sequence number.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

void qvLogRuntimeMessage(const std::string& text);

namespace QvRuntimeMessageLog
{
	constexpr size_t kCapacity = 4096;
	void setEnabled(bool enabled);
	std::vector<std::pair<uint64_t, std::string>> snapshot();
	void clear();
} // namespace QvRuntimeMessageLog
