/*
 * Calls the guest math, random, allocation and multibyte handlers through the emulated register
 * context and checks what they leave behind. Each test loads arguments into ctx, invokes a handler
 * with call, then reads v0, f0 or guest memory. Registers keep their values from one call to the
 * next, so several checks depend on what an earlier step in the same test left there.
 */
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

class GuestMath : public SdkTest
{
protected:
	// Exposes the sign of zero, which a float comparison hides because -0.0f == 0.0f.
	static uint32_t bits(float f)
	{
		uint32_t b;
		std::memcpy(&b, &f, 4);
		return b;
	}
};

TEST_F(GuestMath, DivDi3)
{
	struct Case
	{
		int64_t a, b;
		uint64_t v0, v1;
	};
	// v0 expects the whole 64-bit quotient, v1 its upper 32 bits zero-extended. 7 / -2 truncates
	// to -3, so v1 is 0xffffffff. The minimum divided by -1 wraps to itself, and division by zero
	// gives 0.
	const Case cases[] = {
		{7, -2, static_cast<uint64_t>(-3), 0xffffffffull},
		{-7, 2, static_cast<uint64_t>(-3), 0xffffffffull},
		{0x123456789ll, 3, 0x61172283ull, 0},
		{std::numeric_limits<int64_t>::min(), -1, 0x8000000000000000ull, 0x80000000ull},
		{42, 0, 0, 0},
	};
	for (const Case& c : cases)
	{
		ctx.r[GPR_A0].s64[0] = c.a;
		ctx.r[GPR_A1].s64[0] = c.b;
		// Junk in the upper halves proves that the handler clears them.
		ctx.r[GPR_V0].u64[1] = ctx.r[GPR_V1].u64[1] = 0x77;
		ctx.r[GPR_V1].u64[0] = 0x99;
		call(&kw2_stubs::__divdi3);
		EXPECT_EQ(ctx.r[GPR_V0].u64[0], c.v0) << c.a << "/" << c.b;
		EXPECT_EQ(ctx.r[GPR_V1].u64[0], c.v1);
		EXPECT_EQ(ctx.r[GPR_V0].u64[1], 0u);
		EXPECT_EQ(ctx.r[GPR_V1].u64[1], 0u);
	}
}

TEST_F(GuestMath, FloatFunctionsUseTheirRegisters)
{
	ctx.f[12] = 2.0f;
	ctx.f[13] = 100.0f;
	ctx.f[14] = 10.0f;
	ctx.r[GPR_A0].u64[0] = 0;
	call(&kw2_stubs::sqrt);
	EXPECT_EQ(ctx.f[0], std::sqrt(2.0f));
	// 1024 is 2 to the 10th: the second operand comes from f14, not f13.
	call(&kw2_stubs::pow);
	EXPECT_EQ(ctx.f[0], 1024.0f);
	call(&kw2_stubs::atan2);
	EXPECT_EQ(ctx.f[0], std::atan2(2.0f, 10.0f));
	call(&kw2_stubs::__kernel_sinf); // a0 = 0: f13 is not added
	EXPECT_EQ(ctx.f[0], std::sin(2.0f));
	// Unlike the sine, the cosine adds f13 even with a0 = 0: 2 + 100 = 102.
	call(&kw2_stubs::__kernel_cosf);
	EXPECT_EQ(ctx.f[0], std::cos(102.0f));
	ctx.f[12] = -0.0f;
	call(&kw2_stubs::fabs);
	EXPECT_EQ(bits(ctx.f[0]), 0u);
	EXPECT_EQ(v0(), 0) << "float handlers leave v0 alone";

	// atan with f12 = 0 reads its argument from a0's bits.
	ctx.f[12] = 0.0f;
	args({bits(1.0f)});
	call(&kw2_stubs::atan);
	EXPECT_FLOAT_EQ(ctx.f[0], 0.7853982f);
	// atan also returns the result's bit pattern in v0.
	EXPECT_EQ(v0(), 0x3f490fdb);

	ctx.f[12] = 3.0f;
	args({0x1000});
	// 3 / (pi/2) is about 1.91, which rounds to quadrant 2; the remainder goes to 0x1000 and a
	// zero second word follows it.
	call(&kw2_stubs::__ieee754_rem_pio2f);
	EXPECT_EQ(v0(), 2);
	EXPECT_EQ(floatAt(0x1000), 3.0f - 2.0f * 1.5707964f);
	EXPECT_EQ(wordAt(0x1004), 0u);

	// +2^31 does not fit in an int, so the result saturates.
	args({0x80000000u});
	call(&kw2_stubs::abs);
	EXPECT_EQ(v0(), 2147483647);
	args({static_cast<uint32_t>(-5)});
	call(&kw2_stubs::abs);
	EXPECT_EQ(v0(), 5);
}

TEST_F(GuestMath, RandFollowsTheGuestLibrarysGenerator)
{
	// The values of the generator the game's C library uses, seeded with 1.
	args({1});
	call(&kw2_stubs::srand);
	const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
	for (int e : expected)
	{
		call(&kw2_stubs::rand);
		EXPECT_EQ(v0(), e);
	}
	// Reseeding must restart the sequence, and srand must overwrite the last rand value in v0 with
	// 0.
	args({1});
	call(&kw2_stubs::srand);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0u);
	call(&kw2_stubs::rand);
	EXPECT_EQ(v0(), 41);
}

TEST_F(GuestMath, AllocationGoesToTheGuestHeap)
{
	args({64, 100});
	call(&kw2_stubs::memalign);
	const auto aligned = static_cast<uint32_t>(v0());
	EXPECT_NE(aligned, 0u);
	EXPECT_EQ(aligned % 64, 0u);

	args({0x5eed, 3, 8}); // calloc_r: a0 is the reentrancy record
	std::memset(ram + 0x100000, 0xff, 0x100000);
	call(&kw2_stubs::calloc_r);
	const auto zeroed = static_cast<uint32_t>(v0());
	ASSERT_NE(zeroed, 0u);
	EXPECT_EQ(zeroed % 16, 0u);
	// 3 * 8 = 24 bytes, so offsets 0 and 20 are the first and last words.
	EXPECT_EQ(wordAt(zeroed) | wordAt(zeroed + 20), 0u);

	args({zeroed, 200});
	call(&kw2_stubs::realloc);
	EXPECT_NE(v0(), 0);
	args({static_cast<uint32_t>(v0())});
	// Set only after args has taken the pointer from v0.
	ctx.r[GPR_V0].u64[0] = 1234;
	call(&kw2_stubs::free);
	EXPECT_EQ(v0(), 1234) << "free writes no result";
	args({0});
	call(&kw2_stubs::free);

	args({32});
	// Called directly in order to pass a null runtime, which makes the allocation fail with 0.
	kw2_stubs::malloc(ram, &ctx, nullptr);
	EXPECT_EQ(v0(), 0);
}

TEST_F(GuestMath, MbtowcR)
{
	ram[0x2000] = 'A';
	ram[0x2001] = 0;
	putWord(0x3000, 0xdeadbeef);
	// With a length of 0 nothing is converted and the output word stays untouched.
	args({0, 0x3000, 0x2000, 0});
	call(&kw2_stubs::mbtowc_r);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(wordAt(0x3000), 0xdeadbeefu);
	args({0, 0x3000, 0x2000, 1});
	call(&kw2_stubs::mbtowc_r);
	EXPECT_EQ(v0(), 1);
	EXPECT_EQ(wordAt(0x3000), 65u);
	args({0, 0x3000, 0x2001, 1});
	call(&kw2_stubs::mbtowc_r);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(wordAt(0x3000), 0u);
	kw2_stubs::mbtowc_r(nullptr, &ctx, rt.get());
	EXPECT_EQ(v0(), -1);
}
