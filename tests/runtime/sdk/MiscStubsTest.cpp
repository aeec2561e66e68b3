/*
 * Checks small handlers that mostly answer with a fixed result: exit, the interrupt mask call,
 * file status, ioctl and the SDK's printf. Values planted beforehand in v0 or memory show whether
 * a handler wrote there.
 */
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

class MiscStubs : public SdkTest
{
};

TEST_F(MiscStubs, ExitStopsTheRuntime)
{
	ctx.r[GPR_V0].u64[0] = 5;
	EXPECT_FALSE(rt->stopRequested());
	call(&kw2_stubs::exit);
	EXPECT_EQ(v0(), 0);
	EXPECT_TRUE(rt->stopRequested());
}

TEST_F(MiscStubs, SetImaskReportsEightTimes)
{
	// The count of reports lasts as long as the process, so the first eight calls must be made
	// here and not by another test.
	for (int i = 1; i <= 10; i++)
	{
		ctx.r[GPR_V0].u64[0] = 5;
		testing::internal::CaptureStdout();
		call(&kw2_stubs::builtin_set_imask);
		EXPECT_EQ(testing::internal::GetCapturedStdout(), i <= 8 ? "kw2_stub builtin_set_imask" : "") << i;
		EXPECT_EQ(v0(), 0);
	}
}

TEST_F(MiscStubs, StatAndIoctl)
{
	// More is filled than fstat clears: 128 bytes become zero, and the byte at 0x180 must survive.
	std::memset(spr + 0x100, 0xff, 0x90);
	args({0, 0x70000100});
	call(&kw2_stubs::fstat); // the handler of stat as well
	EXPECT_EQ(v0(), 0);
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(spr[0x100 + i], 0);
	EXPECT_EQ(spr[0x180], 0xff);
	kw2_stubs::fstat(nullptr, &ctx, rt.get());
	EXPECT_EQ(v0(), -1);

	putWord(0x2000, 0xffffffff);
	args({3, 2, 0x2000});
	call(&kw2_stubs::hvkIoctl);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(wordAt(0x2000), 0xffffffffu);
	args({3, 1, 0x2000});
	call(&kw2_stubs::hvkIoctl);
	EXPECT_EQ(wordAt(0x2000), 0u);
	kw2_stubs::hvkIoctl(nullptr, &ctx, rt.get());
	EXPECT_EQ(v0(), -1);
	// Request 2 never touches the word, so it succeeds even without guest memory, where request 1
	// fails.
	args({3, 2, 0x2000});
	kw2_stubs::hvkIoctl(nullptr, &ctx, rt.get());
	EXPECT_EQ(v0(), 0);
}

TEST_F(MiscStubs, SdkPrintfPrintsNothing)
{
	putString(0x1000, "value %d %s");
	putString(0x1100, "x");
	args({0x1000, 5, 0x1100});
	ctx.r[GPR_V0].u64[0] = 77;
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	call(&kw2_stubs::hvkPrintf);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(v0(), 77);
}
