/* A computed goto through a jump table that the code builds on the stack: its
   entries are formed with lui and addiu, never stored in the program's data. */
#include "guest.h"

static NOINLINE int step(int n, volatile int* sink)
{
	void* volatile table[4] = {&&zero, &&one, &&two, &&three};
	goto *table[n & 3];
zero:
	*sink += 1;
	return 10;
one:
	*sink += 2;
	return 21;
two:
	*sink += 4;
	return 32;
three:
	*sink += 8;
	return 43;
}

void guest_main(void)
{
	volatile int sink = 0;
	for (int i = 0; i < 9; ++i)
		RESULT(step(i, &sink));
	RESULT(sink);
}
