/* The console FPU's clamping: infinities and NaNs become the largest finite
   value, division by zero and saturating conversions; the test states the results. */
#include "guest.h"

static volatile unsigned int bits[] = {0x3f800000u /* 1 */, 0x00000000u /* +0 */, 0x80000000u /* -0 */,
	0x7f7fffffu /* max */, 0x7f800000u /* +inf */, 0x7fc00000u /* NaN */, 0x4f32d05eu /* 3e9 */,
	0xcf32d05eu /* -3e9 */, 0xc0800000u /* -4 */, 0xffc00000u /* -NaN */};

static inline float f(int i)
{
	union { unsigned int u; float f; } c;
	c.u = bits[i];
	return c.f;
}

void guest_main(void)
{
	RESULT_F(f(0) / f(1));
	RESULT_F(f(0) / f(2));
	RESULT_F(f(3) * 2.0f);
	RESULT_F(-f(3) * 2.0f);
	RESULT_F(f(4) + f(0));
	RESULT_F(f(5) + f(1));
	RESULT((int)f(6));
	RESULT((int)f(7));
	RESULT((int)f(9));
	RESULT_F(__builtin_sqrtf(f(8)));
	RESULT_F(f(2) / f(1));
}
