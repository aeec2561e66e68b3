/* Calls an SDK function the runtime knows by name but does not implement. */
#include "guest.h"

HOST_BOUND int hvkDmaPause(int channel) { return channel + 1000; }

void guest_main(void)
{
	for (int i = 0; i < 10; ++i)
		RESULT(hvkDmaPause(i));
	RESULT(0x600d);
}
