#include "src/QvUnavailable.h"

bool qvInstallPalFunctionTable(uint32_t, uint32_t, std::string* error)
{
	if (error)
		*error = "the European release's translated code is not available in this build";
	return false;
}
