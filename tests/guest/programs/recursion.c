/* Deep and mutual recursion. */
#include "guest.h"

/* Reports the results of double, mutual, nested and linear recursion, each of which shrinks an
   argument until a base case returns. */
NOINLINE static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
NOINLINE static int is_odd(unsigned n);
NOINLINE static int is_even(unsigned n) { return n == 0 ? 1 : is_odd(n - 1); }
NOINLINE static int is_odd(unsigned n) { return n == 0 ? 0 : is_even(n - 1); }
NOINLINE static unsigned ackermann(unsigned m, unsigned n)
{
	if (m == 0)
		return n + 1;
	if (n == 0)
		return ackermann(m - 1, 1);
	return ackermann(m - 1, ackermann(m, n - 1));
}
NOINLINE static unsigned depth(unsigned n, unsigned acc)
{
	/* The volatile array forces real stores and loads in each frame, and the addition after the
	   recursive call keeps it from being a plain tail call. */
	volatile unsigned pad[4] = {n, acc, n ^ acc, 0};
	if (n == 0)
		return acc + pad[2];
	return depth(n - 1, acc * 3 + pad[0]) + 1;
}

void guest_main(void)
{
	RESULT(fib(20));
	RESULT(is_even(3001));
	RESULT(is_odd(3001));
	RESULT(ackermann(2, 3));
	RESULT(ackermann(3, 3));
	RESULT(depth(500, 1));
}
