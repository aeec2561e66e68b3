/* Shared by the guest test programs: the result buffer the harness reads. */
#pragma once

extern unsigned int g_results[1024];
extern unsigned int g_result_count;

#define NOINLINE __attribute__((noinline))
#define REG32(a) (*(volatile unsigned int*)(a))
/* Bodies the runtime replaces by name: the compiler must call them, not fold them. */
#define HOST_BOUND __attribute__((noipa))
#define RESULT(v) (g_results[g_result_count++ & 1023] = (unsigned int)(v))
#define RESULT64(v) do { unsigned long long r64_ = (unsigned long long)(v); RESULT(r64_); RESULT(r64_ >> 32); } while (0)

static inline unsigned int float_bits(float f)
{
	union { float f; unsigned int u; } c;
	c.f = f;
	return c.u;
}
#define RESULT_F(f) RESULT(float_bits(f))

void guest_main(void);

/* Freestanding helpers both builds share. */
void* memcpy(void* d, const void* s, unsigned int n);
void* memset(void* d, int c, unsigned int n);
long long guest_sdiv64(long long n, long long d);
