#pragma once
// xvfb-run -a picks the first display without a lock file, so two runs that
// start together can pick the same one and the second server fails. Tests
// that need an X server start theirs one at a time. The lock stays with flock
// itself (-o), so an X server orphaned by a killed test does not keep it, and
// a waiter gives up after four minutes rather than hang.

#include <string>

namespace testsupport
{
	// The command prefix that runs what follows under a fresh X server.
	// The server does not reset when its last client leaves: a test that
	// closes its window and opens another would otherwise race the reset.
	inline std::string xvfbRun(const std::string& screen = "-screen 0 1280x1024x24")
	{
		return "flock -o -w 240 /tmp/brontal-xvfb.lock xvfb-run -a -s '-noreset " + screen + "' ";
	}
} // namespace testsupport
