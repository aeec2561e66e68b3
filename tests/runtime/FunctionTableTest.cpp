/*
 * Checks how guest calls reach translated functions through a table with one slot per guest
 * instruction address, and what happens when a slot is empty. A caller loads its slot and calls
 * the function, which reports where to go next through pc: the return address means done, a marked
 * address is a tail jump to follow, and anything else unwinds to the scheduler. The function
 * table, the unwind flag and the tail-jump counters are global, so tests clear the slots and the
 * flag they touched and compare counters with earlier values. Later tests read the reports for
 * missing targets from the log and check the order in which graphics packets are flushed.
 */
#include "runtime/RecompiledCode.h"

#include "common/EnvironmentSwitches.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
	constexpr uint32_t kCaller = 0x150100;
	constexpr uint32_t kCallee = 0x150000;
	// The return address is the call's address plus 8: the JAL and its delay slot are both
	// skipped.
	constexpr uint32_t kReturn = 0x150108;
	constexpr uint32_t kTail = 0x160000;
	constexpr uint32_t kEmpty = 0x170000;

	// Turns a guest address into a table index, one slot per 4-byte instruction: (0x150000 -
	// 0x140000) >> 2 = 0x4000. The address must not lie below the table's base.
	uint32_t slot(uint32_t pc) { return (pc - kFunctionTableBounds.base) >> 2; }

	// A caller in the translated form: JAL kCallee from kCaller, then marks v1.
	void caller(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt)
	{
		ctx->r[GPR_RA].u64[0] = kReturn;
		// Set before the budget check, so that an early return leaves pc at the function still to
		// be called.
		ctx->pc = kCallee;
		// Each call costs 8 cycles. When the budget runs out and the check says stop, the caller
		// returns without calling and without its mark.
		if ((eeCycleBudgetCounter -= 8) < 0 && eeBudgetExhausted(rt))
			return;
		if (RecompiledFunction callee = recompiledFunctionTable[slot(kCallee)])
		{
			callee(rdram, ctx, rt);
			// The quick path needs no unwinding and pc at the return address. Everything else goes
			// to followTailJumps, whose true result means that the call did complete in the end.
			if ((guestUnwindFlag || ctx->pc != kReturn) && !followTailJumps(rdram, ctx, rt, kCallee, kReturn))
				return;
		}
		else if (!dispatchCallHelper(rdram, ctx, rt, kCallee, kCaller, kReturn, false))
			return;
		// Reached only if the call came back, which is how run() tells a completed call from an
		// unwound one.
		ctx->r[GPR_V1].u64[0] = 0xD0E;
	}

	void returnsToRa(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		// Counts its runs in v0, so a test can tell whether it was called.
		ctx->r[GPR_V0].u64[0]++;
		ctx->pc = ctx->r[GPR_RA].u32[0];
	}
	// Instruction addresses are multiples of 4, which leaves bit 0 free to mark a pending tail
	// jump.
	void tailJumps(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = kTail | 1; }
	void tailToReturn(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = ctx->r[GPR_RA].u32[0] | 1; }
	void tailToEmpty(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = kEmpty | 1; }
	void hostHandler(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(42); }
	// Bit 0 is clear and the address is not the return address, so this is neither a tail jump nor
	// a return.
	void strayPc(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = 0x180000; }

	struct TableFixture : ::testing::Test
	{
		void SetUp() override
		{
			ctx.reset();
			guestUnwindFlag = 0;
		}
		void TearDown() override
		{
			// The table outlives the fixture; a slot left filled would be found by the next test.
			for (uint32_t pc : {kCallee, kTail, kEmpty, kCaller})
				replaceRecompiledFunction(&rt, pc, nullptr);
			guestUnwindFlag = 0;
		}
		// Puts the function in the callee's slot, with nullptr emptying it, and runs the caller.
		// True means the caller got to its end. The RAM pointer can be null because the functions
		// used here do not read it.
		bool run(RecompiledFunction callee)
		{
			replaceRecompiledFunction(&rt, kCallee, callee);
			ctx.r[GPR_V1].u64[0] = 0;
			ctx.pc = kCaller;
			caller(nullptr, &ctx, &rt);
			return ctx.r[GPR_V1].u64[0] == 0xD0E;
		}
		KW2Runtime rt;
		R5900Context ctx;
	};
} // namespace

TEST_F(TableFixture, ValidityAndReplacement)
{
	// The last slot of the table: the end address 0x514000 is itself outside, as the check further
	// down shows.
	EXPECT_FALSE(hasRecompiledFunction(&rt, 0x513ffc));
	EXPECT_TRUE(replaceRecompiledFunction(&rt, 0x513ffc, returnsToRa));
	EXPECT_TRUE(hasRecompiledFunction(&rt, 0x513ffc));
	// TearDown does not clear this address, so the test has to.
	EXPECT_TRUE(replaceRecompiledFunction(&rt, 0x513ffc, nullptr));
	EXPECT_FALSE(hasRecompiledFunction(&rt, 0x514000));
	// Inside the range but not a multiple of 4, so it names no slot.
	EXPECT_FALSE(hasRecompiledFunction(&rt, 0x140002));
	const testsupport::LogSink logSink;
	EXPECT_FALSE(replaceRecompiledFunction(&rt, 0x13fffc, returnsToRa));
	EXPECT_FALSE(replaceRecompiledFunction(&rt, 0x140002, returnsToRa));
	const std::string err = logSink.warnings();
	EXPECT_NE(err.find("[function-table] cannot replace guest PC 0x13fffc: outside generated dense table [0x140000, 0x514000)"),
		std::string::npos);
}

TEST_F(TableFixture, LookupOfEmptySlotReportsItsTrace)
{
	std::string err;
	// The lookup runs on a thread of its own, and the expected trace holds this one address only.
	// The join makes the text complete before it is read.
	std::thread([&] {
		const testsupport::LogSink logSink2;
		// An empty slot gives the stub, not null, so the result can be called either way.
		EXPECT_EQ(lookupRecompiledFunction(&rt, kEmpty), &missingFunctionStub);
		err = logSink2.warnings();
	}).join();
	EXPECT_NE(err.find("Error: No exact recompiled function for guest PC 0x170000 tableBase=0x140000 tableEnd=0x514000 codeRegion=no trace=0x170000\n"),
		std::string::npos)
		<< err;
}

TEST_F(TableFixture, CallsThroughSlots)
{
	// The counters keep counting across tests, so only differences from here on mean anything.
	const TailJumpCounters before = tailJumpCounters;
	// A normal return.
	EXPECT_TRUE(run(returnsToRa));
	EXPECT_EQ(ctx.pc, kReturn);
	// A pending tail jump to a function that returns: followed and completed.
	replaceRecompiledFunction(&rt, kTail, returnsToRa);
	EXPECT_TRUE(run(tailJumps));
	EXPECT_EQ(tailJumpCounters.followed, before.followed + 1);
	EXPECT_EQ(tailJumpCounters.completed, before.completed + 1);
	// A tail jump to the return address itself completes without a follow.
	EXPECT_TRUE(run(tailToReturn));
	EXPECT_EQ(tailJumpCounters.followed, before.followed + 1);
	EXPECT_EQ(tailJumpCounters.completed, before.completed + 1);
	// A host handler that leaves pc untouched counts as a normal return.
	EXPECT_TRUE(run(hostHandler));
	EXPECT_EQ(ctx.r[GPR_V0].s64[0], 42);
	EXPECT_EQ(ctx.pc, kReturn);
	// A pending jump to an empty slot unwinds and counts as missing.
	EXPECT_FALSE(run(tailToEmpty));
	EXPECT_TRUE(guestUnwindFlag);
	// The mark in bit 0 is gone: the scheduler gets a plain address.
	EXPECT_EQ(ctx.pc, kEmpty);
	EXPECT_EQ(tailJumpCounters.missing, before.missing + 1);
	// A flag left set would make the next caller take the slow path even after a normal return.
	guestUnwindFlag = 0;
	// Any other pc unwinds to the scheduler.
	EXPECT_FALSE(run(strayPc));
	EXPECT_TRUE(guestUnwindFlag);
	guestUnwindFlag = 0;
	// A replaced slot takes effect on the next call.
	EXPECT_TRUE(run(returnsToRa));
	// v0 is 43 here: 42 from the host handler plus one. The new handler sets 42 again, while the
	// old function would have made it 44.
	const uint64_t v0 = ctx.r[GPR_V0].u64[0];
	replaceRecompiledFunction(&rt, kCallee, hostHandler);
	EXPECT_TRUE(run(hostHandler));
	EXPECT_NE(ctx.r[GPR_V0].u64[0], v0 + 1);
}

TEST_F(TableFixture, DispatcherCallsAndJumps)
{
	// An empty slot makes the caller go through the dispatcher: a host
	// handler reached there continues after the call with pc = ra.
	replaceRecompiledFunction(&rt, kTail, hostHandler);
	ctx.pc = kCaller;
	// Called directly, without the caller function, so the true result itself says that execution
	// goes on after the call.
	EXPECT_TRUE(KW2Runtime::dispatchGuestBranch(&rt, nullptr, &ctx, kTail, kCaller, kReturn, GuestBranchKind::DirectCall, "JAL"));
	EXPECT_EQ(ctx.pc, kReturn);
	EXPECT_EQ(ctx.r[GPR_V0].s64[0], 42);

	// A JR to a function unwinds with pc at the target and no report.
	const testsupport::LogSink logSink3;
	// A jump has no return address to come back to, hence the 0, and the false result tells the
	// caller to leave.
	EXPECT_FALSE(KW2Runtime::dispatchGuestBranch(&rt, nullptr, &ctx, kTail, kCaller, 0, GuestBranchKind::IndirectJump, "JR"));
	EXPECT_EQ(logSink3.warnings(), "");
	EXPECT_TRUE(guestUnwindFlag);
	EXPECT_EQ(ctx.pc, kTail);
	guestUnwindFlag = 0;

	// A call to a missing target reports once per address and unwinds.
	const testsupport::LogSink logSink4;
	EXPECT_FALSE(run(nullptr));
	EXPECT_EQ(ctx.pc, kCallee);
	guestUnwindFlag = 0;
	EXPECT_FALSE(run(nullptr));
	const std::string err = logSink4.warnings();
	const std::string line = "[guest-branch:missing-target] kind=DirectCall op=JAL source=0x150100 target=0x150000";
	ASSERT_NE(err.find(line), std::string::npos) << err;
	// Searches again from just behind the first hit; the second run above must not have added
	// another line.
	EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "reported twice";
	EXPECT_NE(err.find("policy=1"), std::string::npos);
}

TEST_F(TableFixture, HistoryKeepsTheLast128Branches)
{
	replaceRecompiledFunction(&rt, kTail, returnsToRa);
	// With 130 branches and room for 128, the first two, from 0x200000 and 0x200004, drop out and
	// 0x200008 becomes the oldest.
	for (uint32_t i = 0; i < 130; i++)
	{
		EXPECT_FALSE(KW2Runtime::dispatchGuestBranch(&rt, nullptr, &ctx, kTail, 0x200000 + i * 4, 0, GuestBranchKind::Return, "JR"));
		guestUnwindFlag = 0;
	}
	// A context of its own, so the last check can show that reporting leaves pc alone.
	R5900Context probe;
	probe.reset();
	probe.pc = 0x1a0000;
	const testsupport::LogSink logSink5;
	KW2Runtime::reportMissingTarget(&rt, nullptr, &probe, 0x1a0000, 0, GuestBranchKind::IndirectJump, nullptr);
	const std::string err = logSink5.warnings();
	const size_t head = err.find("[guest-branch:history] last guest branches (oldest first):\n  Return 0x200008 -> 0x160000");
	EXPECT_NE(head, std::string::npos) << err.substr(0, 300);
	EXPECT_EQ(err.find("0x200004 -> "), std::string::npos);
	EXPECT_NE(err.find("op=<unknown>"), std::string::npos);
	EXPECT_EQ(probe.pc, 0x1a0000u);
}

TEST(FunctionTable, FillersAndTheEuropeanRegistration)
{
	static RecompiledFunction table[0x100];
	// Two of the five fit a table of 0x100 slots at 0x140000. 0x13fffc lies below the base,
	// 0x140402 is not a multiple of 4, and 0x140400 would be slot 0x100, one past the last.
	const FunctionTableEntry entries[] = {
		{0x140000, missingFunctionStub}, {0x140004, missingFunctionStub}, {0x13fffc, missingFunctionStub}, {0x140402, missingFunctionStub}, {0x140400, missingFunctionStub}};
	EXPECT_EQ(storeFunctionTableEntries(table, 0x140000, 0x100, entries, 5), 2u);
	EXPECT_EQ(table[1], &missingFunctionStub);
	EXPECT_DEATH(qvPalRegisterFunctionTable(nullptr, 0x140000, 4), "qvPalRegisterFunctionTable: null function table");
	// 256 slots cover only 0x140000 to 0x1403fc, far less than the set's range, so registration
	// stops the program instead of storing a part.
	EXPECT_DEATH(qvPalRegisterFunctionTable(table, 0x140000, 0x100),
		"set range 0x140000-0x513fd4 does not fit a table at base 0x140000 with 256 slots");
	qvPalRegisterFunctionTable(recompiledFunctionTable, 0x140000, 0xF5000); // clears; this build has no release code
	EXPECT_FALSE(hasRecompiledFunction(nullptr, 0x140000));
}

namespace
{
	// Runs in a child process and returns its exit code. Each failed check has its own code from
	// 10 to 15, so the code names the part of the dump that was wrong; 3 means that all of it
	// matched.
	int missingDumpChild()
	{
		envsw::set("KW2X_MISSING_DUMP", "");
		KW2Runtime rt;
		if (!rt.memory.initialize(0x2000000))
			return 10;
		uint8_t* ram = rt.memory.rdram();
		// Words 0x1000 to 0x101f, each different, so a wrong offset shows. The dump prints eight
		// to a row in hex, so the second row starts at +20 with 1008.
		for (uint32_t i = 0; i < 32; i++)
		{
			const uint32_t w = 0x1000 + i;
			std::memcpy(ram + 0x40000 + i * 4, &w, 4);
		}
		// An address inside the code range, placed 8 bytes above sp, where the stack scan must
		// find it and print its offset.
		const uint32_t code = 0x150010;
		std::memcpy(ram + 0x1ff000 + 8, &code, 4);
		R5900Context ctx;
		ctx.reset();
		ctx.r[GPR_A0].u64[0] = 0x40000;
		ctx.r[GPR_SP].u64[0] = 0x1ff000;
		const testsupport::LogSink logSink6;
		KW2Runtime::reportMissingTarget(&rt, ram, &ctx, 0x1b0000, 0x150000, GuestBranchKind::IndirectCall, "JALR");
		const std::string err = logSink6.warnings();
		if (err.find("[missing-dump] target=0x1b0000 source=0x150000 pc=0x0 ra=0x0 sp=0x1ff000") == std::string::npos)
			return 11;
		if (err.find("\n  a0=0x40000 :\n      +0: 1000 1001 1002 1003 1004 1005 1006 1007\n      +20: 1008") == std::string::npos)
			return 12;
		if (err.find("\n  sp=0x1ff000\n") == std::string::npos)
			return 13;
		if (err.find("stack (words that point into guest code, offset from sp): +8=0x150010") == std::string::npos)
			return 14;
		if (err.find("a0Readable=yes a0[0]=0x1000 a0[4]=0x1001 a0[8]=0x1002 a0[c]=0x1003") == std::string::npos)
			return 15;
		return 3;
	}
} // namespace

TEST(FunctionTable, MissingTargetDump)
{
	// This style starts the test program afresh for the child instead of only forking, so the
	// child does not inherit what earlier tests left in memory.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(std::exit(missingDumpChild()), ::testing::ExitedWithCode(3), "");
}

TEST(GifArbiter, DirectPathsAndStableFlushOrder)
{
	GifArbiter arbiter;
	std::vector<uint8_t> order;
	// Keeps the first byte of each packet, which is different for each of the four and so
	// identifies it.
	arbiter.setSink([&](const uint8_t* b, uint32_t) { order.push_back(b[0]); });
	uint8_t p1[16] = {1};
	uint8_t p2[16] = {2};
	uint8_t p3a[16] = {3};
	uint8_t p3b[16] = {4};
	arbiter.submit(2, p2, 16, 0); // nothing queued: forwarded at once
	EXPECT_EQ(order, std::vector<uint8_t>{2});
	// Path 3 is queued even with nothing ahead of it, and what comes after must then wait as well.
	arbiter.submit(3, p3a, 16, 0);
	arbiter.submit(1, p1, 16, 0); // queued behind path 3
	arbiter.submit(3, p3b, 16, 0);
	arbiter.submit(2, p2, 8, 0); // too short
	EXPECT_EQ(arbiter.queuedCount(), 3u);
	arbiter.flush();
	// The flush goes by path number, so 1 overtakes the earlier path 3 packet, while the two path
	// 3 packets keep their order, 3 before 4.
	EXPECT_EQ(order, (std::vector<uint8_t>{2, 1, 3, 4}));
	EXPECT_EQ(arbiter.queuedCount(), 0u);
}
