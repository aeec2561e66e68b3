#include "runtime/CoreServices.h"
#include "common/Threading.h"


#define BRONTAL_WEAK __attribute__((weak))

BRONTAL_WEAK void resetSifState() {}
BRONTAL_WEAK void resetMpegState() {}
BRONTAL_WEAK void resetSdRemoteState() {}

BRONTAL_WEAK void applyGameOverrides(KW2Runtime&, const std::string&, uint32_t, uint32_t, bool) {}

void setHostThreadName(const char* name)
{
	if (name)
		Threading::SetNameOfCurrentThread(name);
}
