/* Loops long enough to run the cycle budget out many times. */
#include "guest.h"

/* Runs five independent integer loops, from a wrapping sum to a prime sieve and a Collatz walk,
   and reports one number from each. */
static unsigned char sieve[20000];

void guest_main(void)
{
	unsigned int sum = 0;
	for (unsigned int i = 0; i < 300000; ++i)
		sum += i * i ^ (i >> 3);
	RESULT(sum);

	unsigned int count = 0;
	for (unsigned int i = 2; i < sizeof(sieve); ++i)
	{
		if (sieve[i])
			continue;
		++count;
		for (unsigned int j = i * 2; j < sizeof(sieve); j += i)
			sieve[j] = 1;
	}
	RESULT(count);

	unsigned int nested = 0;
	for (int a = 0; a < 60; ++a)
		for (int b = 0; b < 60; ++b)
			for (int c = 0; c < 20; ++c)
				nested += (a ^ b) + c;
	RESULT(nested);

	int collatz = 27, steps = 0;
	while (collatz != 1)
	{
		collatz = (collatz & 1) ? collatz * 3 + 1 : collatz / 2;
		++steps;
	}
	RESULT(steps);

	unsigned int down = 100000;
	/* 100000 leaves remainder 1 modulo 3, so the countdown lands exactly on 10, the first value
	   that fails the test. */
	do
		down -= 3;
	while (down > 10);
	RESULT(down);
}
