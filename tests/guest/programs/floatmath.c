/* Single-precision arithmetic on finite values: the same results as IEEE. */
#include "guest.h"

static volatile float inputs[] = {1.0f, -2.5f, 3.14159f, 1e-3f, 12345.678f, -0.75f, 100.0f, 7.0f};

NOINLINE static float poly(float x) { return ((0.5f * x - 1.25f) * x + 2.0f) * x - 0.125f; }

void guest_main(void)
{
	const int n = sizeof(inputs) / sizeof(inputs[0]);
	float acc = 0.0f;
	for (int i = 0; i < n; ++i)
	{
		float a = inputs[i];
		float b = inputs[(i + 3) % n];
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
		x = x * 1.001f + 0.0001f;
	RESULT_F(x);
	RESULT_F(-inputs[2]);
	RESULT_F(inputs[1] < 0 ? -inputs[1] : inputs[1]);
}
