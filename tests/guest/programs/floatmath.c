/* Single-precision arithmetic on finite values: the same results as IEEE. */
#include "guest.h"

/* Inputs as bit patterns: the two compilers round decimal constants differently
   (the console's rounds toward zero), the arithmetic is what is compared. */
static volatile union { unsigned int u; float f; } inputs[] = {{0x3f800000u}, {0xc0200000u}, {0x40490fd0u}, {0x3a83126fu}, {0x4640e6b6u}, {0xbf400000u}, {0x42c80000u}, {0x40e00000u}};

NOINLINE static float poly(float x) { return ((0.5f * x - 1.25f) * x + 2.0f) * x - 0.125f; }

void guest_main(void)
{
	const int n = sizeof(inputs) / sizeof(inputs[0]);
	float acc = 0.0f;
	for (int i = 0; i < n; ++i)
	{
		float a = inputs[i].f;
		float b = inputs[(i + 3) % n].f;
		RESULT_F(a + b);
		RESULT_F(a - b);
		RESULT_F(a * b);
		RESULT_F(a / b);
		RESULT_F(__builtin_sqrtf(a < 0 ? -a : a));
		RESULT_F(poly(a));
		RESULT(a < b);
		RESULT(a <= b);
		RESULT(a == b);
		RESULT((int)a);
		RESULT_F((float)(int)(a * 100.0f));
		acc += a * b;
	}
	RESULT_F(acc);
	float x = 1.0f;
	for (int i = 0; i < 1000; ++i)
		x = x * 1.0009765625f + 0.0001220703125f;
	RESULT_F(x);
	RESULT_F(-inputs[2].f);
	RESULT_F(inputs[1].f < 0 ? -inputs[1].f : inputs[1].f);
}
