// The operations the execution core calls have one strong definition each in
// the runtime library: a weak stand-in beside it would win whenever a link
// pulls its object first, and a reset would silently do nothing.

#include "support/LinkedDefinitions.h"

#include <gtest/gtest.h>

#include <string>

TEST(CoreServices, EachOperationIsDefinedOnceAndStrongly)
{
	const std::string library = std::string(BRONTAL_BINARY_DIR) + "/runtime/libruntime.a";
	testsupport::ExpectOneStrongDefinitionEach(
		testsupport::shellQuote(library), {"resetSifState(", "resetMpegState(", "resetSdRemoteState(", "applyGameOverrides("});
}
