#pragma once
// xvfb-run -a picks the first display without a lock file, so two runs that
// start together can pick the same one and the second server fails. Tests
// that need an X server start theirs one at a time.

#include <string>

namespace testsupport
{
	// The command prefix that runs what follows under a fresh X server.
	inline std::string xvfbRun(const std::string& serverArgs = "")
	{
		std::string cmd = "flock /tmp/brontal-xvfb.lock xvfb-run -a";
		if (!serverArgs.empty())
			cmd += " -s '" + serverArgs + "'";
		return cmd + " ";
	}
} // namespace testsupport
