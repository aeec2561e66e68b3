/* Run-time support shared by the console build and the reference build. */
#include "guest.h"

unsigned int g_results[1024] __attribute__((aligned(16)));
unsigned int g_result_count;

void* memcpy(void* d, const void* s, unsigned int n)
{
	unsigned char* dp = d;
	const unsigned char* sp = s;
	while (n--)
		*dp++ = *sp++;
	return d;
}

void* memset(void* d, int c, unsigned int n)
{
	unsigned char* dp = d;
	while (n--)
		*dp++ = (unsigned char)c;
	return d;
}

/* 64-bit division, which the processor lacks; shift and subtract. */
static unsigned long long udivmod64(unsigned long long n, unsigned long long d, unsigned long long* rem)
{
	unsigned long long q = 0, r = 0;
	for (int i = 63; i >= 0; --i)
	{
		r = (r << 1) | ((n >> i) & 1);
		if (r >= d)
		{
			r -= d;
			q |= 1ull << i;
		}
	}
	if (rem)
		*rem = r;
	return q;
}

unsigned long long __udivdi3(unsigned long long n, unsigned long long d) { return udivmod64(n, d, 0); }
unsigned long long __umoddi3(unsigned long long n, unsigned long long d)
{
	unsigned long long r;
	udivmod64(n, d, &r);
	return r;
}
/* Signed 64-bit division under its own name: the runtime binds "__divdi3" to
   a host handler that follows the game's 64-bit register convention, not the
   register pairs of this 32-bit ABI, so the programs call this one. */
long long guest_sdiv64(long long n, long long d)
{
	int neg = (n < 0) != (d < 0);
	unsigned long long q = udivmod64(n < 0 ? -(unsigned long long)n : (unsigned long long)n,
		d < 0 ? -(unsigned long long)d : (unsigned long long)d, 0);
	return neg ? -(long long)q : (long long)q;
}
long long __divdi3(long long n, long long d) { return guest_sdiv64(n, d); }
long long __moddi3(long long n, long long d)
{
	unsigned long long r;
	udivmod64(n < 0 ? -(unsigned long long)n : (unsigned long long)n, d < 0 ? -(unsigned long long)d : (unsigned long long)d, &r);
	return n < 0 ? -(long long)r : (long long)r;
}
