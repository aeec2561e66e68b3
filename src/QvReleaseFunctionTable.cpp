#include "src/QvShellCalls.h"

#include "src/QvGameIdentity.h"

void qvRegisterUsFunctionTable()
{
	// No translated code of the releases in this build: the table stays empty.
}
