// The replacement worker's stop and reconfigure calls that the renderer-common
// code makes have one strong definition, in the texture cache: a weak stand-in
// in another library would win whenever a link pulls its object first, and the
// worker would silently go on running.

#include "support/LinkedDefinitions.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReplacementWorkerLink, EachCallIsDefinedOnceAndStrongly)
{
	const std::string dir = std::string(BRONTAL_BINARY_DIR) + "/GS/Renderers/";
	const std::string libraries =
		testsupport::shellQuote(dir + "Common/libGSRendererCommon.a") + " " + testsupport::shellQuote(dir + "HW/libGSRendererHW.a");
	testsupport::ExpectOneStrongDefinitionEach(libraries, {"GSTextureReplacements::Shutdown(", "GSTextureReplacements::UpdateConfig("});
}
