// Linked into the suites whose code reports through the log: its lines reach
// standard output and error as they do in the program, so a test sees them
// where the user does.
#include "common/Log.h"

namespace
{
	const bool s_standardStreams = (Log::SetStandardStreamsLevel(LOGLEVEL_INFO), true);
}
