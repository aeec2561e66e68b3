/*
 * Names the calling host thread; a null name changes nothing.
 */
#include "runtime/CoreServices.h"
#include "common/Threading.h"

void setHostThreadName(const char* name)
{
	if (name)
		Threading::SetNameOfCurrentThread(name);
}
