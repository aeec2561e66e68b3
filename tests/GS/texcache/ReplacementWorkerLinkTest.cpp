// The replacement worker's stop and reconfigure calls that the renderer-common
// code makes have one strong definition, in the texture cache: a weak stand-in
// in another library would win whenever a link pulls its object first, and the
// worker would silently go on running.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

TEST(ReplacementWorkerLink, EachCallIsDefinedOnceAndStrongly)
{
	const std::string dir = std::string(BRONTAL_BINARY_DIR) + "/GS/Renderers/";
	const std::string libraries =
		testsupport::shellQuote(dir + "Common/libGSRendererCommon.a") + " " + testsupport::shellQuote(dir + "HW/libGSRendererHW.a");
	const testsupport::RunResult nm = testsupport::run("nm -C --defined-only " + libraries + " 2>&1");
	ASSERT_EQ(nm.exitCode, 0) << nm.output;
	for (const char* name : {"GSTextureReplacements::Shutdown(", "GSTextureReplacements::UpdateConfig("})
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
