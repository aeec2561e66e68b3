/* 64-bit arithmetic on the 32-bit ABI: carries, shifts, multiply and division. */
#include "guest.h"

/* Applies the 64-bit operators to each ordered pair of seeds, storing wide results low word first,
   and folds the pairs into an order-dependent hash stored last. The divisions have no guard, so no
   seed may be zero. */
static volatile long long seeds[] = {-1, 0x123456789abcdefLL, -0x7edcba9876543210LL, 0xffffffffLL, 1000000007LL};

NOINLINE static unsigned long long rotl(unsigned long long v, unsigned n)
{
	n &= 63;
	/* A zero count would shift right by 64, which C leaves undefined. */
	return n ? (v << n) | (v >> (64 - n)) : v;
}

void guest_main(void)
{
	const int n = sizeof(seeds) / sizeof(seeds[0]);
	unsigned long long acc = 0xcbf29ce484222325ULL;
	for (int i = 0; i < n; ++i)
	{
		for (int j = 0; j < n; ++j)
		{
			long long a = seeds[i], b = seeds[j];
			RESULT64(a + b);
			RESULT64(a - b);
			RESULT64(a * b);
			RESULT64(guest_sdiv64(a, b));
			RESULT64(a % b);
			RESULT64((unsigned long long)a / (unsigned long long)b);
			RESULT64(a >> (b & 63));
			RESULT64((unsigned long long)a >> (b & 63));
			RESULT64(a << (b & 63));
			RESULT(a < b);
			RESULT((unsigned long long)a < (unsigned long long)b);
			acc = (acc ^ (unsigned long long)a) * 0x100000001b3ULL;
			acc = rotl(acc, (unsigned)b);
		}
	}
	RESULT64(acc);
}
