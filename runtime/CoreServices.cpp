#include "runtime/CoreServices.h"

#include <pthread.h>

#define BRONTAL_WEAK __attribute__((weak))

BRONTAL_WEAK void resetSifState() {}
BRONTAL_WEAK void resetMpegState() {}
BRONTAL_WEAK void resetSdRemoteState() {}

BRONTAL_WEAK void applyGameOverrides(KW2Runtime&, const std::string&, uint32_t, uint32_t, bool) {}

void setHostThreadName(const char* name)
{
	if (!name)
		return;
	char shortName[16] = {};
	for (int i = 0; i < 15 && name[i]; i++)
		shortName[i] = name[i];
	pthread_setname_np(pthread_self(), shortName);
}
