// The movie hooks, the IPU call tracing and the IPU bridge's pieces on a
// fake release whose functions are host stand-ins in the function table.

#include "src/movie/QvMovieHooks.h"

#include "common/EnvironmentSwitches.h"
#include "support/CardFolderScope.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/mpeg/MpegService.h"
#include "runtime/sdk/SdkHandlers.h"
#include "src/QvGameIdentity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
	// Guest functions sit 0x100 apart, so word 38 is 0x202600. The pacing hook's address, fn(38) -
	// 0x780 = 0x201E80, falls between two of these and cannot collide with another word.
	constexpr uint32_t fn(int word) { return 0x200000u + 0x100u * static_cast<uint32_t>(word); }
	constexpr uint32_t kCurrentStreamVar = 0x300000;
	constexpr uint32_t kReaderTag = 0x1234;

	// What the stand-in of the stream-read function answers, and whether it
	// comes back to its caller.
	int32_t g_readResult = 0;
	bool g_readYields = false;
	int g_calls = 0;
	uint32_t g_seenA2 = 0;

	// A call counts as back when pc equals RA. With g_readYields set, pc is left at 0x12345
	// instead, which is how the tests act out a guest call that was interrupted.
	void streamRead(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_calls;
		ctx->setGprWord(GPR_V0, g_readResult);
		ctx->pc = g_readYields ? 0x12345 : ctx->gprWord(GPR_RA);
	}
	// Keeps A2 as it was on entry, so a test can tell what a hook handed to the wrapped function
	// rather than what is in the register afterwards.
	void returns(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_calls;
		g_seenA2 = ctx->gprWord(GPR_A2);
		ctx->pc = ctx->gprWord(GPR_RA);
	}

	struct MovieHooks : ::testing::Test
	{
		// The trailing () zeroes all 32 MiB. The tests lean on that: a reader whose word at +32
		// was never written counts as not busy.
		std::unique_ptr<uint8_t[]> block{new uint8_t[0x2000000]()};
		uint8_t* ram = block.get();
		R5900Context ctx{};
		std::vector<uint32_t> placed;
		QvAddrs addrs{};

		void SetUp() override
		{
			// Every word gets a function address first. Words 8 and 18 are then overwritten,
			// because one holds the address of a variable and the other a tag value, so this order
			// must stay.
			for (int i = 0; i <= 68; ++i)
				addrs.words[static_cast<size_t>(i)] = fn(i);
			addrs.words[8] = kCurrentStreamVar;
			addrs.words[18] = kReaderTag;
			qvSetAddrRecordsForTesting(addrs, addrs);
			qvResetRegionChoiceForTesting();
			ASSERT_TRUE(qvChooseGameRegion(0));
			qvMovieResetForTesting();
			qvIpuTraceResetForTesting();
			qvIpuSetEnabledForTesting(false);
			envsw::unset("QV_MOVIE_PACE");
			envsw::unset("QV_IPU_TRACE");
			g_calls = 0;
			g_readResult = 0;
			g_readYields = false;
		}
		void TearDown() override
		{
			// The function table outlives the test, so each slot filled by place() is emptied
			// here. A slot left filled would change what the next test's install finds.
			for (uint32_t a : placed)
				replaceRecompiledFunction(nullptr, a, nullptr);
			qvIpuSetEnabledForTesting(false);
			qvIpuSetRuntime(nullptr);
			envsw::unset("QV_MOVIE_PACE");
			envsw::unset("QV_IPU_TRACE");
			qvResetRegionChoiceForTesting();
			resetMpegState();
		}
		void place(uint32_t address, RecompiledFunction f)
		{
			// A failed ASSERT leaves only this helper, not the calling test, and the address is
			// then not noted for clean-up.
			ASSERT_TRUE(replaceRecompiledFunction(nullptr, address, f));
			placed.push_back(address);
		}
		void call(uint32_t address)
		{
			ctx.setGprWord(GPR_RA, 0x150000);
			ctx.pc = address;
			lookupRecompiledFunction(nullptr, address)(ram, &ctx, nullptr);
		}
		void put32(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }
		uint32_t get32(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		void installAll()
		{
			place(fn(37), streamRead);
			place(fn(38), returns);
			place(fn(38) - 0x780, returns);
			qvIpuSetEnabledForTesting(true);
			testing::internal::CaptureStdout();
			qvMovieHooksInstallFor(nullptr);
			testing::internal::GetCapturedStdout();
		}
	};
} // namespace

TEST_F(MovieHooks, TheSecondEmptyReadOfAStreamEndsItsInput)
{
	installAll();
	constexpr uint32_t kStream = 0x310000, kReader = 0x320000, kOther = 0x330000;
	put32(kCurrentStreamVar, kStream);
	put32(kReader + 4, kReaderTag);
	// Hands back the whole 128-bit V0, so that both the sign extension and the upper half can be
	// checked.
	auto read = [&](int32_t result) {
		g_readResult = result;
		ctx.setGprWord(GPR_A2, static_cast<int32_t>(kReader));
		call(fn(37));
		return ctx.r[GPR_V0];
	};
	auto inputEnd = [&] {
		put32(kStream + 352, 1);
		call(fn(38));
		return get32(kStream + 352);
	};

	GuestReg128 v = read(0);
	EXPECT_EQ(v.u64[0], ~0ull);
	EXPECT_EQ(v.u64[1], 0u);
	EXPECT_EQ(qvMovieStallCount(), 1);
	EXPECT_EQ(qvMovieLastStalledStream(), kStream);
	EXPECT_EQ(inputEnd(), 0u); // forgiven once
	EXPECT_EQ(read(0).s64[0], -1);
	EXPECT_EQ(qvMovieStallCount(), 2);
	EXPECT_EQ(inputEnd(), 1u); // the second ends the input

	// Data resets the count; a later stall starts again at 1.
	EXPECT_EQ(read(0x800).s64[0], 0x800);
	EXPECT_EQ(qvMovieStallCount(), 0);
	read(0);
	EXPECT_EQ(qvMovieStallCount(), 1);
	// Another stream object starts its own count.
	put32(kCurrentStreamVar, kOther);
	// The old stream's count already stood at 1, so a count shared between streams would reach 2
	// here.
	read(0);
	EXPECT_EQ(qvMovieLastStalledStream(), kOther);
	EXPECT_EQ(qvMovieStallCount(), 1);

	// Other readers and busy readers are not counted.
	put32(kReader + 32, 5);
	// An uncounted read keeps its plain 0 instead of becoming -1, and the count stays at the 1
	// left by kOther.
	EXPECT_EQ(read(0).s64[0], 0);
	put32(kReader + 32, 0);
	put32(kReader + 4, kReaderTag + 1);
	EXPECT_EQ(read(0).s64[0], 0);
	EXPECT_EQ(qvMovieStallCount(), 1);
	// A call that did not come back changes nothing.
	put32(kReader + 4, kReaderTag);
	g_readYields = true;
	EXPECT_EQ(read(0).s64[0], 0);
	EXPECT_EQ(qvMovieStallCount(), 1);
}

TEST_F(MovieHooks, PacingSetsA2FromTheMovieClock)
{
	installAll();
	constexpr uint32_t kPlayer = 0x340000;
	// Junk in the upper half shows that the hook sets the whole register and not only its low
	// word.
	ctx.r[GPR_A2].u64[1] = 0xFFFF;
	ctx.setGprWord(GPR_A0, static_cast<int32_t>(kPlayer));
	call(fn(38) - 0x780);
	EXPECT_EQ(g_seenA2, 0u); // a handle never seen is due
	EXPECT_EQ(ctx.r[GPR_A2].u64[1], 0u);
	{
		// The handle states are shared under this mutex. The block ends before the next call, so
		// the lock is not held while the hook runs.
		std::lock_guard<std::mutex> lock(mpegMutex);
		// The hook finds the clock's handle 40 bytes into the object in A0, here 0x340028.
		MpegHandleState& s = lookupHandleState(kPlayer + 40);
		s.picturesDelivered = 1;
		// One picture is out and the next is due later than now, so A2 becomes 1, where the
		// unknown handle gave 0.
		s.nextDue = 5 * kMpegClockOne;
	}
	ctx.setGprWord(GPR_A0, static_cast<int32_t>(kPlayer));
	call(fn(38) - 0x780);
	EXPECT_EQ(g_seenA2, 1u);
	EXPECT_EQ(ctx.r[GPR_A2].u64[0], 1u);
}

TEST_F(MovieHooks, InstallRulesForPacingAndTheBridgeOff)
{
	place(fn(37), streamRead);
	place(fn(38), returns);
	place(fn(38) - 0x780, returns);
	// There is no object at this address. It is only compared with what qvIpuRuntime() returns, so
	// nothing on this path may dereference it.
	KW2Runtime* fake = reinterpret_cast<KW2Runtime*>(0x1000);
	// The release's fixed MPEG library words reach the handlers.
	QvMpegLibraryWords words;
	// ipuTables is not set here and is still expected at 0x1721E0, the address where the IpuInit
	// test below lays out its table.
	words.currentHandle = 0x181000;
	words.records[8] = 0x181234;
	qvSetMpegLibraryWordsForTesting(words);
	// Bridge off: nothing hooked, the runtime still stored, tracing still on.
	envsw::set("QV_IPU_TRACE", "1");
	testing::internal::CaptureStderr();
	qvMovieHooksInstallFor(fake);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(qvIpuRuntime(), fake);
	EXPECT_EQ(mpegLibraryWords().currentHandle, 0x181000u);
	EXPECT_EQ(mpegLibraryWords().records[8], 0x181234u);
	EXPECT_EQ(mpegLibraryWords().ipuTables, 0x1721E0u);
	// Both copies are process-wide, the release's words and the handlers' own, so both go back to
	// their defaults.
	qvSetMpegLibraryWordsForTesting(QvMpegLibraryWords{});
	mpegLibraryWords() = MpegLibraryWords{};
	// Of the nine functions that tracing looks for by itself, only word 38 has a filled slot here.
	// The "1" in the switch just turns tracing on and names no address.
	EXPECT_NE(err.find("[ipu-trace] tracing 1 functions"), std::string::npos) << err;
	qvIpuTraceResetForTesting();
	envsw::unset("QV_IPU_TRACE");
	qvIpuSetRuntime(nullptr);

	// "0x10" also counts as 0: the switch is not read as hexadecimal.
	for (const char* value : {"0", "0x10"})
	{
		replaceRecompiledFunction(nullptr, fn(38) - 0x780, returns);
		envsw::set("QV_MOVIE_PACE", value);
		qvIpuSetEnabledForTesting(true);
		testing::internal::CaptureStdout();
		qvMovieHooksInstallFor(nullptr);
		EXPECT_NE(testing::internal::GetCapturedStdout().find("movie pacing: the game's own (QV_MOVIE_PACE=0)"),
			std::string::npos);
		EXPECT_EQ(lookupRecompiledFunction(nullptr, fn(38) - 0x780), &returns) << value;
	}
	envsw::set("QV_MOVIE_PACE", "1");
	// With the slot empty there is nothing to wrap, which is what makes the install report a
	// failure.
	replaceRecompiledFunction(nullptr, fn(38) - 0x780, nullptr);
	testing::internal::CaptureStderr();
	qvMovieHooksInstallFor(nullptr);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("[qv] movie pacing hook FAILED"), std::string::npos);
}

TEST_F(MovieHooks, TracingWrapsTheListedFunctions)
{
	// These nine words are traced without being listed. With the two addresses from the switch,
	// one written without 0x and one with it, that makes the 11 reported below.
	for (int word : {36, 42, 43, 44, 45, 39, 38, 40, 41})
		place(fn(word), word == 43 ? streamRead : returns);
	place(0x2e0ac0, returns);
	place(0x14d790, returns);
	envsw::set("QV_IPU_TRACE", "2e0ac0,0x14d790");
	testing::internal::CaptureStderr();
	qvIpuTraceInstall(nullptr);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("[ipu-trace] tracing 11 functions"), std::string::npos);

	// Lines for every call up to 40, then at powers of two.
	testing::internal::CaptureStderr();
	for (int i = 1; i <= 65; ++i)
		call(0x2e0ac0);
	const std::string lines = testing::internal::GetCapturedStderr();
	EXPECT_NE(lines.find("0x2e0ac0#40(a0="), std::string::npos);
	EXPECT_EQ(lines.find("0x2e0ac0#41("), std::string::npos);
	EXPECT_EQ(lines.find("0x2e0ac0#63("), std::string::npos);
	EXPECT_NE(lines.find("0x2e0ac0#64("), std::string::npos);
	EXPECT_EQ(lines.find("0x2e0ac0#65("), std::string::npos);
	EXPECT_NE(lines.find(") -> v0=0x"), std::string::npos);

	// stRead's totals: 0x800, 0x800, 0, 0, 0x100, 0, then a failure.
	testing::internal::CaptureStderr();
	ctx.setGprWord(GPR_A0, 0x310000);
	// The two reads of 0x800 add up to 0x1000, which the first 0 reports. The second 0 in a row
	// prints nothing. Another 0x100 makes 0x1100, reported by the next 0, and the -5 is not added.
	for (int32_t r : {0x800, 0x800, 0, 0, 0x100, 0, -5})
	{
		g_readResult = r;
		call(fn(43));
	}
	// Seven calls came before, so this one is #8. It does not come back to RA and is logged as a
	// yield with the V0 it left.
	g_readYields = true;
	g_readResult = 7;
	call(fn(43));
	const std::string stream = testing::internal::GetCapturedStderr();
	EXPECT_NE(stream.find("stream 0x310000 returned 0 after 0x1000 bytes"), std::string::npos);
	EXPECT_NE(stream.find("stream 0x310000 returned 0 after 0x1100 bytes"), std::string::npos);
	EXPECT_EQ(stream.find("returned 0 after 0x1000 bytes", stream.find("0x1000 bytes") + 1), std::string::npos);
	EXPECT_NE(stream.find("stRead#8(a0=0x310000 a1=0x0 a2=0x0 a3=0x0) (yield) v0=0x7 ra=0x150000"), std::string::npos)
		<< stream;
}

TEST_F(MovieHooks, TracingKeepsAtMost32Records)
{
	// A leading "1" takes up no record, as the sums below show: 9 fixed functions and 23 listed
	// ones fill all 32.
	std::string list = "1";
	for (int i = 0; i < 40; ++i)
	{
		const uint32_t a = 0x400000 + 0x10 * static_cast<uint32_t>(i);
		place(a, returns);
		char buf[16];
		std::snprintf(buf, sizeof(buf), ",%x", a);
		list += buf;
	}
	// These are placed last but still get their records ahead of the listed addresses, which
	// leaves 32 - 9 = 23 for the list.
	for (int word : {36, 42, 43, 44, 45, 39, 38, 40, 41})
		place(fn(word), returns);
	envsw::set("QV_IPU_TRACE", list.c_str());
	testing::internal::CaptureStderr();
	qvIpuTraceInstall(nullptr);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("tracing 32 functions"), std::string::npos);
	EXPECT_EQ(qvIpuTraceRecordCount(), 32u);
	// The 23rd listed address is wrapped, the 24th is not.
	EXPECT_NE(lookupRecompiledFunction(nullptr, 0x400000 + 0x10 * 22), &returns);
	EXPECT_EQ(lookupRecompiledFunction(nullptr, 0x400000 + 0x10 * 23), &returns);
}

TEST(IpuBridge, OffOnlyForTheExactWord)
{
	const struct
	{
		// Null stands for an unset variable, which is a different case from one set to an empty
		// string.
		const char* value;
		bool off;
	} rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"OFF", false}, {"off ", false}, {"off", true}};
	for (const auto& r : rows)
	{
		if (r.value)
			envsw::set("QV_IPU", r.value);
		else
			envsw::unset("QV_IPU");
		EXPECT_EQ(qvIpuOffRequested(), r.off) << (r.value ? r.value : "(unset)");
	}
	envsw::unset("QV_IPU");
}

TEST(IpuBridge, TranslationFoldsMirrorsAndKeepsTheScratchpadInBounds)
{
	EXPECT_EQ(qvIpuTranslateAddress(nullptr, 0x100000, 16, false), nullptr);
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	qvIpuSetRuntime(&rt);
	uint8_t* ram = rt.memory.rdram();
	uint8_t* spr = rt.memory.scratchpad();
	// Each region is tried up to its last byte: 0x3FF0 + 16 ends exactly at the 16 KiB
	// scratchpad's end and 0x1FFFFF0 + 16 at the end of RAM, while 32 bytes from either give null.
	// 0x20100008 loses its mirror bits and is rounded down to a quadword, giving 0x100000.
	const struct
	{
		uint32_t address;
		uint32_t bytes;
		uint8_t* expected;
	} rows[] = {
		{0x80003FF0, 16, spr + 0x3FF0},
		{0x80003FF0, 32, nullptr},
		{0xA0000010, 16, spr + 0x10},
		{0x20100008, 16, ram + 0x100000},
		{0x01FFFFF0, 16, ram + 0x1FFFFF0},
		{0x01FFFFF0, 32, nullptr},
	};
	for (const auto& r : rows)
		EXPECT_EQ(qvIpuTranslateAddress(nullptr, r.address, r.bytes, true), r.expected) << std::hex << r.address;
	// The bridge keeps a bare pointer to rt, a local, so it must be cleared before the test ends.
	qvIpuSetRuntime(nullptr);

	// Level 2 messages are dropped.
	testing::internal::CaptureStderr();
	qvIpuOnLog(nullptr, 2, "bus error");
	qvIpuOnLog(nullptr, 1, "warned");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qvipu] warned\n");
	// Without a runtime the callbacks do nothing.
	qvIpuOnInterrupt(nullptr);
	qvIpuOnDmaDone(nullptr, 15);
}

namespace
{
	struct Recorded
	{
		char kind; // 'w' register write, 'f' FIFO store
		uint32_t address;
		uint32_t value;
		std::array<uint8_t, 16> quad{};
	};
	// The hooks are free functions with no object to carry, so they share this log. The test
	// clears it before the run.
	std::vector<Recorded> g_log;
	// Claims the page 0x10002000 to 0x10002FFF and the 32 bytes from 0x10007000 to 0x1000701F.
	bool recClaim(uint32_t a) { return (a & 0xFFFFF000u) == 0x10002000u || (a & 0xFFFFFFE0u) == 0x10007000u; }
	void recWrite32(uint32_t a, uint32_t v) { g_log.push_back({'w', a, v, {}}); }
	// Every register reads as 0, so code that waits for a bit to clear goes on at once.
	uint32_t recRead32(uint32_t) { return 0; }
	void recFifo(const uint8_t* q)
	{
		Recorded r{'f', 0x10007010, 0, {}};
		std::memcpy(r.quad.data(), q, 16);
		g_log.push_back(r);
	}
} // namespace

TEST(IpuBridge, IpuInitRunsTheSetUpThroughTheRegisters)
{
	KW2Runtime rt;
	const testsupport::CardFolderScope cards(rt);
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	uint8_t* ram = rt.memory.rdram();
	// The table is seven quadwords of counting bytes, so quadword n starts with 16 * n and each
	// FIFO store below shows which one it came from.
	for (uint32_t i = 0; i < 0x70; ++i)
		ram[0x1721E0 + i] = static_cast<uint8_t>(i);
	IoRegisterHooks hooks;
	hooks.claim = recClaim;
	hooks.read32 = recRead32;
	hooks.write32 = recWrite32;
	hooks.write128 = recFifo;
	setIoRegisterHooks(hooks);
	g_log.clear();
	R5900Context ctx{};
	kw2_stubs::hvkIpuInit(ram, &ctx, &rt);
	// The hooks come off before the checks, because a failing ASSERT returns early and would leave
	// them in place for later tests.
	setIoRegisterHooks(IoRegisterHooks{});
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0u);

	std::string kinds;
	for (const Recorded& r : g_log)
		kinds += r.kind;
	// The string gives the log's indices: writes at 0-1, FIFO stores at 2-9, writes at 10-11,
	// stores at 12-13 and writes at 14-17.
	EXPECT_EQ(kinds, "wwffffffffwwffwwww");
	ASSERT_EQ(g_log.size(), 18u);
	EXPECT_EQ(g_log[0].address, 0x10002010u);
	EXPECT_EQ(g_log[0].value, 0x40000000u);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(g_log[2 + i].quad[0], 16 * i);
	// The first eight stores are table quadwords 0 to 4 and then quadword 4 three more times.
	// Quadwords 5 and 6 follow at indices 12 and 13.
	for (int i = 5; i < 8; ++i)
		EXPECT_EQ(g_log[2 + i].quad, g_log[6].quad);
	EXPECT_EQ(g_log[10].value, 0x50000000u);
	EXPECT_EQ(g_log[11].value, 0x58000000u);
	EXPECT_EQ(g_log[12].quad[0], 0x50);
	EXPECT_EQ(g_log[13].quad[0], 0x60);
	EXPECT_EQ(g_log[14].value, 0x60000000u);
	EXPECT_EQ(g_log[15].value, 0x90000000u);
	EXPECT_EQ(g_log[16].address, 0x10002010u);
	EXPECT_EQ(g_log[17].value, 0u);
}

// Last in the file: the bridge stays on for the rest of the process.
TEST(IpuBridge, TheRealIpuAnswersThroughGuestMemory)
{
	envsw::unset("QV_IPU");
	testing::internal::CaptureStdout();
	ASSERT_TRUE(qvIpuBridgeInit());
	EXPECT_NE(testing::internal::GetCapturedStdout().find("[qv] IPU: Mellox IPU (qvipu), videos enabled"),
		std::string::npos);
	EXPECT_TRUE(qvIpuEnabled());
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	qvIpuSetRuntime(&rt);
	EXPECT_EQ(rt.memory.read32(0x10007000), 0u);
	uint8_t out[16];
	// Filled with 0xAA so that the zeros checked below must have been written by the read.
	std::memset(out, 0xAA, sizeof(out));
	rt.memory.read128(out, 0x10007000);
	EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(16, 0));

	// With no command running the input FIFO keeps 8 quadwords; the ninth is
	// offered again after the IPU has run, then reported.
	testing::internal::CaptureStderr();
	const uint8_t quad[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	for (int i = 0; i < 9; ++i)
		rt.memory.write128(0x10007010, quad);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("[qv] IPU input FIFO full"), std::string::npos) << err;
	// Searching on from the first match shows that the full FIFO was reported once only.
	EXPECT_EQ(err.find("[qv] IPU input FIFO full", err.find("FIFO full") + 1), std::string::npos);
	qvIpuSetRuntime(nullptr);
}
