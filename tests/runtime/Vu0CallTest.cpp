/*
 * Checks how a VU0 program call moves state between the CPU context and the vector unit, and how
 * guest memory accesses are classified and counted. A call copies the context in, runs either the
 * interpreter or an installed backend, and leaves results and flags in the context. The run count
 * tells whether the interpreter was used. The backend hook is shared by all runtimes, so the test
 * that sets it also clears it.
 */
#include "runtime/KW2Runtime.h"
#include "runtime/MemStats.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

TEST(Vu0Calls, InterpretedCallCopiesStateInAndOut)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x10000));
	R5900Context ctx;
	ctx.reset();
	// The context keeps the 16-bit pattern and the unit a signed value, so 0xFFFE goes in as -2
	// and has to come back as 0xFFFE.
	ctx.vi[3] = 0xFFFE; // -2 in the unit
	// The unit keeps the low 23 bits under the exponent of 1.0: 0x12345678 becomes 0x3fb45678.
	// After the call that value fills all four lanes.
	ctx.vuR.u32[0] = 0x12345678;
	ctx.fbrst = 0x4;
	ctx.vpuStat = 0xFFFF;
	ctx.vu0CallScratch = 9;
	ctx.vu0Clip = 0x3F;
	// Register 0 is the constant (0, 0, 0, 1), so this 5 has to be lost on the way in.
	ctx.vf[0].f[0] = 5.0f;
	ctx.vf[7].f[2] = 2.5f;
	ctx.cmsar0 = 0x1ff;

	copyContextToVu0(ctx, rt.vu0);
	EXPECT_EQ(rt.vu0.state.vi[3], -2);
	EXPECT_EQ(rt.vu0.state.r, (0x12345678u & 0x7fffffu) | 0x3f800000u);
	EXPECT_TRUE(rt.vu0.dBitEnable);
	EXPECT_FALSE(rt.vu0.tBitEnable);
	EXPECT_EQ(rt.vu0.state.vf[0][0], 0.0f);
	EXPECT_EQ(rt.vu0.state.vf[0][3], 1.0f);

	KW2Runtime::callVu0MicroprogramRegister(&rt, rt.memory.rdram(), &ctx);
	// The start register counts 8-byte instructions: 0x1ff * 8 = 0xff8, the last one in 4 KB.
	EXPECT_EQ(ctx.tpc, 0xff8u); // CMSAR0 0x1ff starts at 0xff8
	EXPECT_EQ(ctx.vcallmsrStart, 0xff8u);
	EXPECT_EQ(rt.vu0.runCount(), 1u);
	EXPECT_EQ(ctx.vf[7].f[2], 2.5f);
	EXPECT_EQ(ctx.vf[0].f[0], 0.0f);
	EXPECT_EQ(ctx.vf[0].f[3], 1.0f);
	EXPECT_EQ(ctx.vi[3], 0xFFFE);
	for (uint32_t lane : ctx.vuR.u32)
		EXPECT_EQ(lane, (0x12345678u & 0x7fffffu) | 0x3f800000u);
	EXPECT_EQ(ctx.vpuStat, 0xFF00u); // bits 8..15 survive, the rest from the stop flags
	EXPECT_EQ(ctx.vu0CallScratch, 0u);
	EXPECT_EQ(ctx.vu0Clip2, ctx.vu0Clip);
}

TEST(Vu0Calls, StartWithoutRoomRunsNothing)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x10000));
	R5900Context ctx;
	ctx.reset();
	ctx.vu0Clip = ctx.vu0Clip2 = 7;
	ctx.vu0Mac = 3;
	ctx.vpuStat = 0x100;
	ctx.vuQ = 4.0f;
	// 0x1000 is the first address past the 4 KB of micro memory. Nothing runs, but the flags are
	// still cleared and Q and R go to 1.
	KW2Runtime::callVu0Microprogram(&rt, rt.memory.rdram(), &ctx, 0x1000);
	EXPECT_EQ(rt.vu0.runCount(), 0u);
	EXPECT_EQ(ctx.vu0Clip, 0u);
	EXPECT_EQ(ctx.vu0Clip2, 0u);
	EXPECT_EQ(ctx.vu0Mac, 0u);
	EXPECT_EQ(ctx.vpuStat, 0u);
	EXPECT_EQ(ctx.vuQ, 1.0f);
	EXPECT_EQ(ctx.vuR.f[2], 1.0f);
}

TEST(Vu0Calls, InstalledBackendRunsWithTheCodeGeneration)
{
	// A lambda without captures can write only to static storage, hence these variables.
	static uint8_t micro[0x1000];
	static uint8_t data[0x1000];
	static uint32_t seenStart = 0;
	static uint64_t seenGeneration = 0;
	Vu0ProgramHook hook;
	hook.microMemory = micro;
	hook.dataMemory = data;
	hook.run = [](R5900Context*, uint32_t start, uint64_t generation) {
		seenStart = start;
		seenGeneration = generation;
	};
	setVu0ProgramHook(hook);
	{
		KW2Runtime rt;
		ASSERT_TRUE(rt.memory.initialize(0x10000));
		rt.memory.write32(0x11000010, 1); // a store into micro memory
		R5900Context ctx;
		ctx.reset();
		KW2Runtime::callVu0Microprogram(&rt, rt.memory.rdram(), &ctx, 0x2C);
		// The start is rounded down to a whole 8-byte instruction: 0x2C becomes 0x28.
		EXPECT_EQ(seenStart, 0x28u);
		EXPECT_EQ(seenGeneration, rt.memory.vu0CodeGeneration.load());
		EXPECT_EQ(rt.vu0.runCount(), 0u);
	}
	setVu0ProgramHook(Vu0ProgramHook{});
}

TEST(MemStats, AddressClasses)
{
	struct Case
	{
		uint32_t address;
		const char* cls;
	};
	// Several rows differ only in their segment bits: 0x9000A000 falls in the same class as
	// 0x1000A000. 0x02100000 lies past the 32 MB of RAM and is no alias.
	const Case cases[] = {
		{0x1000a000, "io:dmac-channels"}, {0x80100000, "ram-alias"}, {0x70000010, "scratchpad"},
		{0xF0003FF0, "scratchpad"}, {0xC0000000, "kseg2/3"}, {0xB2001000, "gs-priv"},
		{0x11004000, "vu-mem"}, {0x11000000, "other"}, {0x10000800, "io:timers"},
		{0x10003020, "io:gif"}, {0x10003C00, "io:vif"}, {0x1000E010, "io:dmac-ctrl"},
		{0x1000F010, "io:intc/sio"}, {0x1000F600, "io:other"}, {0x10002000, "io:other"},
		{0x10005000, "io:other"}, {0x1FC00000, "other"}, {0x20100000, "ram-alias"}, {0x02100000, "other"},
		{0x40000010, "other"}, {0x9000A000, "io:dmac-channels"},
	};
	for (const Case& c : cases)
		EXPECT_STREQ(classifyGuestAddress(c.address), c.cls) << std::hex << c.address;
	recordGuestMemAccess(0x1000a000, true, 4);
	EXPECT_EQ(memStatsCount(0x1000a000, true, 4), 1u);
	const testsupport::LogSink logSink;
	reportMemStats();
	const std::string err = logSink.warnings();
	EXPECT_NE(err.find("[memstats]   ST32 @1000a000 io:dmac-channels"), std::string::npos) << err;
	// Reporting also resets the counts.
	EXPECT_EQ(memStatsCount(0x1000a000, true, 4), 0u);
}
