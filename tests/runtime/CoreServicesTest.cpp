// The operations the execution core calls have one strong definition each in
// the runtime library: a weak stand-in beside it would win whenever a link
// pulls its object first, and a reset would silently do nothing.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

TEST(CoreServices, EachOperationIsDefinedOnceAndStrongly)
{
	const std::string library = std::string(BRONTAL_BINARY_DIR) + "/runtime/libruntime.a";
	const testsupport::RunResult nm = testsupport::run("nm -C --defined-only " + testsupport::shellQuote(library) + " 2>&1");
	ASSERT_EQ(nm.exitCode, 0) << nm.output;
	const char* names[] = {"resetSifState(", "resetMpegState(", "resetSdRemoteState(", "applyGameOverrides("};
	for (const char* name : names)
	{
		int strong = 0, weak = 0;
		std::istringstream lines(nm.output);
		for (std::string line; std::getline(lines, line);)
		{
			strong += line.find(std::string(" T ") + name) != std::string::npos;
			weak += line.find(std::string(" W ") + name) != std::string::npos;
		}
		EXPECT_EQ(strong, 1) << name;
		EXPECT_EQ(weak, 0) << name;
	}
}
