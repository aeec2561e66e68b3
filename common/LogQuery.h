#pragma once
// What the log's channels are set to, for the code that installs a channel of
// its own and must not show a line twice or drop the one it replaced.

#include "common/Log.h"

namespace Log
{
	// The installed host callback (null for none) and, when level is given, its threshold.
	HostCallbackFunction GetHostCallback(LogLevel* level);
	LogLevel GetStandardStreamsLevel();
} // namespace Log
