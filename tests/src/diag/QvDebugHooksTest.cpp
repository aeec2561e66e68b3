#include "QvDiagTestSupport.h"

#include "runtime/FunctionTable.h"

using namespace diagtest;

namespace
{
	constexpr uint32_t kRa = 0x150000;
	int g_calls = 0;

	// Leaves v0 alone, so the v0 handed to Hooks::call is also the result a hook sees.
	void returnsValue(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_calls;
		ctx->pc = ctx->r[GPR_RA].u32[0];
	}
	// Leaves elsewhere, as a thread switch would.
	void goesElsewhere(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_calls;
		ctx->pc = 0x160000;
	}

	struct Hooks : Fixture
	{
		R5900Context ctx{};
		std::vector<uint32_t> used;

		void place(uint32_t address, RecompiledFunction f)
		{
			// A refused address ends place() here, before it is recorded for TearDown, but the
			// calling test goes on.
			ASSERT_TRUE(replaceRecompiledFunction(nullptr, address, f));
			used.push_back(address);
		}
		void call(uint32_t address, uint32_t v0 = 0, uint32_t a0 = 0)
		{
			ctx.r[GPR_RA].u64[0] = kRa;
			ctx.r[GPR_A0].u64[0] = a0;
			ctx.pc = address;
			ctx.r[GPR_V0].u64[0] = v0;
			// Looks the address up at every call, so a hook installed after place() is the one
			// that runs.
			lookupRecompiledFunction(nullptr, address)(ram, &ctx, nullptr);
		}
		void TearDown() override
		{
			for (uint32_t a : used)
				replaceRecompiledFunction(nullptr, a, nullptr);
			Fixture::TearDown();
		}
	};

	TEST_F(Hooks, CallLogStopsAtItsLimitAndTakesEightAddresses)
	{
		const uint32_t base = 0x180000;
		for (uint32_t i = 0; i < 9; ++i)
			place(base + i * 0x100, i == 1 ? goesElsewhere : returnsValue);
		std::string list;
		for (uint32_t i = 0; i < 9; ++i)
		{
			char b[16];
			std::snprintf(b, sizeof b, "%s%x", i ? "," : "", base + i * 0x100);
			list += b;
		}
		// The list holds nine addresses in hex without a prefix, "180000,180100,...", one more
		// than the hook takes.
		envsw::set("QV_HOOKLOG", list.c_str());
		envsw::set("QV_HOOKLOG_MAX", "10");
		qvInstallDebugHooks(nullptr);
		EXPECT_EQ(lookupRecompiledFunction(nullptr, base + 8 * 0x100), returnsValue) << "the ninth is ignored";
		g_calls = 0;
		StderrCapture err;
		call(base + 0x100);
		for (int i = 0; i < 10; ++i)
			call(base);
		const std::string text = err.finish();
		EXPECT_EQ(countOf(text, "[hook] t=0.00 180100(a0=0 a1=0 a2=0 a3=0) ra=150000\n"), 1);
		EXPECT_EQ(countOf(text, "180100 ret"), 0) << "no return line when it does not come back to ra";
		// The limit of 10 counts calls, not return lines: one went to the call of 180100, so nine
		// of the ten calls here are logged, each with its return. The tenth still runs, which
		// makes 11 with the first.
		EXPECT_EQ(countOf(text, "[hook] t=0.00 180000("), 9);
		EXPECT_EQ(countOf(text, "[hook] t=0.00 180000 ret v0=0\n"), 9);
		EXPECT_EQ(g_calls, 11) << "every call reaches the saved function";
	}

	TEST_F(Hooks, NullReturnReportsOnlyZeroResultsThatComeBack)
	{
		place(0x190000, returnsValue);
		place(0x190100, goesElsewhere);
		envsw::set("QV_NULLRET", "190000");
		qvInstallDebugHooks(nullptr);
		StderrCapture err;
		// A result of 5 is not reported; the next call returns 0 and is.
		call(0x190000, 5);
		call(0x190000, 0, 0x77);
		const std::string text = err.finish();
		EXPECT_EQ(countOf(text, "[nullret]"), 1) << text;
		EXPECT_NE(text.find("[nullret] t=0.00 a0=77 a1=0 a2=0 a3=0 ra=150000\n"), std::string::npos);
	}

	TEST_F(Hooks, EmptySlotsAndRefusedAddressesFailWithTheirMessages)
	{
		envsw::set("QV_NULLRET", "1a0000"); // nothing there
		envsw::set("QV_CPDEBUG", "1");      // word 68 is empty too
		// Entries are read as hex, so "10" is address 0x10.
		envsw::set("QV_HOOKLOG", "10,1a0100");
		StderrCapture err;
		qvInstallDebugHooks(nullptr);
		const std::string text = err.finish();
		EXPECT_NE(text.find("[qv] nullret hook failed\n"), std::string::npos);
		EXPECT_NE(text.find("[qv] cpdebug hook failed\n"), std::string::npos);
		EXPECT_NE(text.find("[qv] hooklog failed @0x10\n"), std::string::npos);
		EXPECT_NE(text.find("[qv] hooklog failed @0x1a0100\n"), std::string::npos);
		EXPECT_FALSE(hasRecompiledFunction(nullptr, 0x1a0000)) << "the stub is never wrapped";
	}

	TEST_F(Hooks, KillAllSyncNeedsBothSwitchesOrTheListWatch)
	{
		place(addrs.words[27], returnsValue);
		envsw::set("QV_KILLALL_SYNC", "1");
		// With QV_KILLALL_SYNC alone the slot must keep the plain function; the second install,
		// with QV_KILLALL set too, must replace it.
		qvInstallDebugHooks(nullptr);
		EXPECT_EQ(lookupRecompiledFunction(nullptr, addrs.words[27]), returnsValue);
		envsw::set("QV_KILLALL", "0,1");
		qvInstallDebugHooks(nullptr);
		EXPECT_NE(lookupRecompiledFunction(nullptr, addrs.words[27]), returnsValue);
		plantPlayer(0x400000, 0x410000);
		put32(0x600008, 0x500100);
		put32(0x600008 + 0x31c, 0x410000);
		putFloat(0x600008 + 0x30c, 9.0f);
		put32(0x600004, 0x401);
		ram[0x600008 + 0x400 - 4] = 1;
		StderrCapture err;
		call(addrs.words[27]);
		// The float went in as 9, so a zero shows that the hook changed the planted object and did
		// not merely count it.
		EXPECT_EQ(getFloat(0x600008 + 0x30c), 0.0f);
		EXPECT_NE(err.finish().find("[killall] t=0.0 killed 1"), std::string::npos);
	}

	TEST_F(Hooks, QueryListerListsAndForcesAtMostThreeTimes)
	{
		place(addrs.words[68], returnsValue);
		envsw::set("QV_CPDEBUG", "1");
		envsw::set("QV_CPFORCE", "5");
		qvInstallDebugHooks(nullptr);
		// Output record at 0x220000: one element at 0x230000.
		put32(0x220000, 1);
		// The list is reached in two steps: the record's word at 8 points to an array, and the
		// array's entry points to the element.
		put32(0x220008, 0x224000);
		put32(0x224000, 0x230000);
		put32(0x230000, 0x540000);
		auto query = [&] {
			// call() sets a0, v0, ra and pc but not a1 and a2, so these stay in place for the
			// hook.
			ctx.r[GPR_A1].u64[0] = addrs.words[12];
			ctx.r[GPR_A2].u64[0] = 0x220000;
			call(addrs.words[68]);
		};
		StderrCapture err;
		query(); // before the force time
		EXPECT_EQ(ram[0x2300b0], 0);
		for (double t : {5.0, 6.0, 26.0, 46.0, 90.0})
		{
			g_now = t;
			ram[0x2300b0] = 0;
			query();
		}
		const std::string text = err.finish();
		EXPECT_EQ(countOf(text, "[cpforce]"), 3) << text;
		// One query before the force time and five after it: all six are listed, though just three
		// are forced.
		EXPECT_EQ(countOf(text, "[cplist] t="), 6);
		EXPECT_NE(text.find(" [230000 vt=540000 b0="), std::string::npos);
	}

	TEST_F(Hooks, ReturnZeroChangesOnlyPcAndV0)
	{
		// Gives each register its own value in both halves, so a swapped or half-written register
		// shows up in the comparison.
		for (int i = 0; i < 32; ++i)
			ctx.r[i].u64[0] = ctx.r[i].u64[1] = 0x1111111111111111ull * static_cast<uint64_t>(i);
		ctx.r[GPR_RA].u64[0] = kRa;
		ctx.hilo.u64[0] = 5;
		const R5900Context before = ctx;
		qvReturnZeroHook(ram, &ctx, nullptr);
		EXPECT_EQ(ctx.pc, kRa);
		EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0u);
		// The upper 64 bits of v0 have to be cleared as well, as the registers are 128 bits wide.
		EXPECT_EQ(ctx.r[GPR_V0].u64[1], 0u);
		for (int i = 0; i < 32; ++i)
		{
			if (i == GPR_V0)
				continue;
			EXPECT_EQ(std::memcmp(&before.r[i], &ctx.r[i], 16), 0) << i;
		}
		EXPECT_EQ(ctx.hilo.u64[0], 5u);
	}
} // namespace
