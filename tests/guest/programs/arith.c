/* 32-bit integer arithmetic, shifts, comparisons and bit operations. */
#include "guest.h"

/* Runs each ordered pair of six seeds through the integer operators and stores the outcomes in
   sequence, so moving one RESULT shifts later words. Volatile seeds keep the compiler from folding
   the answers. */
static volatile int seeds[] = {7, -13, 0x7fffffff, (int)0x80000000, -1, 0};

NOINLINE static int mix(int a, int b)
{
	int r = a * 31 + b;
	r ^= (r << 7) | ((unsigned)r >> 25);
	r += (a > b) - (a < b);
	return r;
}

void guest_main(void)
{
	const int n = sizeof(seeds) / sizeof(seeds[0]);
	for (int i = 0; i < n; ++i)
	{
		for (int j = 0; j < n; ++j)
		{
			int a = seeds[i], b = seeds[j];
			unsigned ua = (unsigned)a, ub = (unsigned)b;
			RESULT(a + b);
			RESULT(a - b);
			RESULT(a * b);
			RESULT((long long)a * b >> 32);
			RESULT((unsigned long long)ua * ub >> 32);
			/* The smallest int divided by -1 overflows, so that pair is skipped like a zero
			   divisor. */
			if (b != 0 && !(a == (int)0x80000000 && b == -1))
			{
				RESULT(a / b);
				RESULT(a % b);
			}
			if (ub != 0)
			{
				RESULT(ua / ub);
				RESULT(ua % ub);
			}
			RESULT(a < b);
			RESULT(ua < ub);
			RESULT(a & b);
			RESULT(a | b);
			RESULT(a ^ ~b);
			/* The mask keeps counts within 0 to 31: -13 shifts by 19. */
			RESULT(a >> (b & 31));
			RESULT(ua >> (b & 31));
			RESULT(ua << (b & 31));
			RESULT(mix(a, b));
		}
	}
	RESULT(seeds[3] >> 31);
	RESULT((unsigned)seeds[3] >> 31);
	RESULT((short)(seeds[2] - 5));
	RESULT((signed char)(seeds[1] * 11));
	RESULT((unsigned char)(seeds[1] * 11));
}
