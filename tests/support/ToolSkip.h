#pragma once
// A test that needs an outside tool skips on a developer's machine without it;
// under CI (CI=true) it fails instead, so a broken set-up never reads as green.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport
{
	inline bool underCi()
	{
		const char* v = std::getenv("CI");
		return v && std::strcmp(v, "true") == 0;
	}
} // namespace testsupport

#define TESTSUPPORT_SKIP_WITHOUT_TOOL(why)                          \
	do                                                              \
	{                                                               \
		if (::testsupport::underCi())                               \
			GTEST_FAIL() << "needed under CI: " << why;             \
		else                                                        \
			GTEST_SKIP() << why;                                    \
	} while (0)
