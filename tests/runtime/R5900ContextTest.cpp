/*
 * Checks the register values a context holds after reset and after a runtime is constructed, and
 * how a handler's result lands in a 128-bit register.
 */
#include "runtime/KW2Runtime.h"

#include <gtest/gtest.h>

TEST(R5900Context, ResetGivesPowerOnValues)
{
	R5900Context ctx;
	// Fills the object with 0xAB so that a checked field which reset skips shows up as garbage,
	// not as a lucky zero.
	std::memset(static_cast<void*>(&ctx), 0xAB, sizeof(ctx));
	ctx.reset();
	EXPECT_EQ(ctx.vuQ, 1.0f);
	EXPECT_EQ(ctx.cop0[COP0_Random], 47u);
	EXPECT_EQ(ctx.cop0[COP0_Status], 0x10001u);
	EXPECT_EQ(ctx.cop0[COP0_PRId], 0x2e20u);
	EXPECT_EQ(ctx.inDelaySlot, 0);
	EXPECT_EQ(ctx.branchPc, 0u);
	EXPECT_EQ(ctx.pc, 0u);
	EXPECT_EQ(ctx.r[31].u64[0], 0u);
	EXPECT_EQ(ctx.vf[0].f[3], 0.0f);
}

TEST(R5900Context, HandlerResultIsSignExtendedWithUpperHalfCleared)
{
	R5900Context ctx;
	ctx.reset();
	ctx.r[GPR_V0].u64[1] = 0x1234;
	ctx.setResult(-1);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0xFFFFFFFFFFFFFFFFull);
	EXPECT_EQ(ctx.r[GPR_V0].u64[1], 0u);
	ctx.setResult(0x7fffffff);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0x7fffffffull);
	EXPECT_EQ(ctx.gprWord(0), 0u);
	EXPECT_EQ(ctx.gprWord(32), 0u);
}

TEST(R5900Context, RuntimeInitialContext)
{
	KW2Runtime rt;
	const R5900Context& c = rt.initialContext;
	EXPECT_EQ(c.vf[0].f[0], 0.0f);
	// Reset alone leaves this lane at 0; the runtime's own context has 1.
	EXPECT_EQ(c.vf[0].f[3], 1.0f);
	EXPECT_EQ(c.vuQ, 1.0f);
	for (float lane : c.vuR.f)
		EXPECT_EQ(lane, 1.0f);
	EXPECT_EQ(c.cop0[COP0_Status], 0x10001u);
}
