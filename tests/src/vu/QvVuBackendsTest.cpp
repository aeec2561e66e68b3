// What QV_VU and QV_VU0 choose, the callbacks the runtime reaches, and the
// VU0 call paths: direct, verified, snapshot and instrumented with dumps.

#include "src/QvVuBackends.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/KW2Memory.h"
#include "runtime/R5900Context.h"
#include "src/support/ScopedEnv.h"
#include "support/LogSink.h"
#include "tests/vu/VuEncoder.h"
#include "vu/Qvvu.h"
#include "vu/VuRegisterFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace
{
	using Env = qvtest::ScopedEnv;

	// Puts empty records in place of both hooks and touches nothing else. Some tests call it after
	// the selection as well: qvvu stays initialised, so they can use its memories and call the
	// paths directly.
	void uninstall()
	{
		setVu1Backend(Vu1Backend{});
		setVu0ProgramHook(Vu0ProgramHook{});
	}

	// Clears the whole memory first, so no word of an earlier, longer program is left behind the
	// new one. Words go in pairs, the lower instruction before the upper, so each pair takes 8
	// bytes. The words must fit in the given size.
	void putProgram(uint8_t* micro, uint32_t bytes, std::initializer_list<uint32_t> words)
	{
		std::memset(micro, 0, bytes);
		uint32_t i = 0;
		for (uint32_t w : words)
			std::memcpy(micro + 4 * i++, &w, 4);
	}

	std::unique_ptr<R5900Context> freshContext()
	{
		auto ctx = std::make_unique<R5900Context>();
		ctx->reset();
		// VF0 is the constant (0, 0, 0, 1) on the VU, so its w lane must hold one.
		ctx->vf[0].f[3] = 1.0f;
		return ctx;
	}

	float floatBits(uint32_t u)
	{
		float f;
		std::memcpy(&f, &u, 4);
		return f;
	}
} // namespace

TEST(QvVuBackends, DecisionTable)
{
	struct Case
	{
		const char* vu;
		const char* vu0;
		// The two Rec columns count only where the matching hook is expected: in the interp/interp
		// row vu0Rec is true but is not compared.
		bool initialised, vu1Hooked, vu0Hooked, vu1Rec, vu0Rec;
	};
	// Only the exact word "builtin" leaves VU1 unhooked and only the exact "interp" leaves VU0
	// unhooked; near misses such as "Builtin" or "interpreter" fall to the recompiler. qvvu stays
	// uninitialised only when neither unit is hooked.
	const Case cases[] = {
		{"builtin", "interp", false, false, false, false, false},
		{"builtin", nullptr, true, false, true, true, true},
		{"builtin", "melloxinterp", true, false, true, true, false},
		{"interp", "interp", true, true, false, false, true},
		{"interp", "other", true, true, true, false, true},
		{"interp", "melloxinterp", true, true, true, false, false},
		{nullptr, "interp", true, true, false, true, true},
		{"builtinx", "interpreter", true, true, true, true, true},
		{"Builtin", nullptr, true, true, true, true, true},
		{nullptr, nullptr, true, true, true, true, true},
	};
	for (const Case& c : cases)
	{
		// Without this, a hook installed by the row before could still be there in a row that
		// expects none.
		uninstall();
		Env vu("QV_VU", c.vu), vu0("QV_VU0", c.vu0);
		testsupport::LogSink log;
		std::string error;
		ASSERT_TRUE(qvSelectVuBackends(&error)) << error;
		const QvVuChoice choice = qvVuChoice();
		const std::string where = std::string(c.vu ? c.vu : "-") + "/" + (c.vu0 ? c.vu0 : "-");
		EXPECT_EQ(choice.qvvuInitialised, c.initialised) << where;
		EXPECT_EQ(choice.vu1Hooked, c.vu1Hooked) << where;
		EXPECT_EQ(vu1Backend().start != nullptr, c.vu1Hooked) << where;
		EXPECT_EQ(choice.vu0Hooked, c.vu0Hooked) << where;
		EXPECT_EQ(vu0ProgramHook().run != nullptr, c.vu0Hooked) << where;
		if (c.vu1Hooked)
		{
			EXPECT_EQ(choice.vu1Recompiler, c.vu1Rec) << where;
			// Compares the pointers, not the contents: the hook has to name the very memory that
			// qvvu runs programs from.
			EXPECT_EQ(vu1Backend().microMemory, qvvuVu1MicroMemory());
			EXPECT_NE(log.info().find(c.vu1Rec ? "[qv] VU1: microVU recompiler" : "[qv] VU1: Mellox interpreter"),
				std::string::npos)
				<< where;
		}
		if (c.vu0Hooked)
		{
			EXPECT_EQ(choice.vu0Recompiler, c.vu0Rec) << where;
			EXPECT_EQ(vu0ProgramHook().dataMemory, qvvuVu0DataMemory());
		}
		if (c.vu && std::string(c.vu) == "builtin")
		{
			EXPECT_NE(log.info().find("[qv] VU1: KW2Recomp interpreter (QV_VU=builtin)"), std::string::npos);
		}
	}
	uninstall();
}

TEST(QvVuBackends, ClampAndIBitOptions)
{
	struct Case
	{
		const char* clamp;
		const char* ibit;
		// The log line and the stored setting can differ: 9 is printed as 9 but kept as 3, and -1
		// is printed as 0 but kept as -1. With the variable unset both are 3.
		const char* printed;
		int kept;
		uint8_t iBitHack;
	};
	const Case cases[] = {
		{"-1", "", "clamp mode 0", -1, 1},
		{"9", "0", "clamp mode 9", 3, 0},
		{nullptr, "x", "clamp mode 3", 3, 1},
	};
	for (const Case& c : cases)
	{
		uninstall();
		Env vu("QV_VU", nullptr), vu0("QV_VU0", nullptr), clamp("QV_VU0_CLAMP", c.clamp),
			ibit("QV_VU_IBITHACK", c.ibit);
		testsupport::LogSink log;
		std::string error;
		ASSERT_TRUE(qvSelectVuBackends(&error));
		EXPECT_NE(log.info().find(std::string("[qv] VU0: microVU recompiler, ") + c.printed), std::string::npos)
			<< log.info();
		EXPECT_EQ(qvvuCurrentConfig().vu0ClampMode, c.kept);
		EXPECT_EQ(qvvuCurrentConfig().iBitHack, c.iBitHack);
	}
	uninstall();
	// The scoped variables go back by themselves, but these globals do not, so they are set for
	// the tests that follow.
	vu0OverflowClamp = vu1OverflowClamp = 1;
}

// MSCAL runs the program; a D bit with its enable reports the stop in the
// caller's status word; a new generation makes changed micro memory count.
TEST(QvVuBackends, Vu1Callbacks)
{
	// Immediates built into the code: the I-bit option would read the new one from micro memory.
	Env vu("QV_VU", nullptr), vu0("QV_VU0", nullptr), ibit("QV_VU_IBITHACK", "0");
	std::string error;
	ASSERT_TRUE(qvSelectVuBackends(&error));
	// The selection above is needed for qvvu itself; the callbacks are then called directly, not
	// through the hooks.
	uninstall();
	uint8_t* micro = qvvuVu1MicroMemory();
	// VI1 = VI0 + 5, which is 5 because VI0 is zero. The E bit ends the program after one more
	// pair, hence the pair of NOPs.
	putProgram(micro, 0x4000,
		{vuLowerImm15(VU_IADDIU, 1, 0, 5), VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP, VU_UPPER_NOP});
	uint32_t status = 0x1;
	qvRunVu1Program(0, 0x12, 0x34, 0, 1, &status);
	EXPECT_EQ(qvvuReadVu1Vi(1), 5u);
	EXPECT_EQ(status, 0x1u);
	// The D bit is in the first pair and the E bit in the second, so a stop at D leaves work for
	// the continue call below.
	putProgram(micro, 0x4000,
		{vuLowerImm15(VU_IADDIU, 1, 0, 6), VU_UPPER_NOP | VU_D_BIT, VU_LOWER_NOP, VU_UPPER_NOP | VU_E_BIT,
			VU_LOWER_NOP, VU_UPPER_NOP});
	// The same generation: the cached program runs.
	qvRunVu1Program(0, 0, 0, 0x400, 1, &status);
	EXPECT_EQ(qvvuReadVu1Vi(1), 5u);
	qvRunVu1Program(0, 0, 0, 0x400, 2, &status);
	EXPECT_EQ(qvvuReadVu1Vi(1), 6u);
	// The D stop adds 0x200 to the 0x1 that was already there; the fourth argument, 0x400, is what
	// enables it.
	EXPECT_EQ(status, 0x201u);
	EXPECT_EQ(qvVuMpgGenerations() >= 2, true);
	// MSCNT goes on after the stop, at TPC, and clears the stop bits.
	qvContinueVu1Program(0, 0, 0x400, 2, &status);
	EXPECT_EQ(status & 0x600, 0u);
	// VI26 is TPC, counted here in instruction pairs: the program has three, the last being the
	// one after the E bit.
	EXPECT_EQ(qvvuReadVu1Vi(26), 3u);
}

// The direct path, the snapshot path and the verified path leave the same
// context; the verification finds no difference.
TEST(QvVuBackends, Vu0PathsAgree)
{
	Env vu("QV_VU", nullptr), vu0("QV_VU0", nullptr);
	std::string error;
	ASSERT_TRUE(qvSelectVuBackends(&error));
	uninstall();
	// ADD.xyzw VF3 = VF1 + VF2; IADDIU VI4 = VI2 + 3; SQ VF3 to quadword 2; E.
	putProgram(qvvuVu0MicroMemory(), 0x1000,
		{vuLowerImm15(VU_IADDIU, 4, 2, 3), vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), VU_LOWER_NOP, VU_UPPER_NOP,
			VU_LOWER_NOP, VU_UPPER_NOP, VU_LOWER_NOP, VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 0, 3, 2),
			VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP, VU_UPPER_NOP});
	auto start = freshContext();
	// VF1 becomes 1.5, 2.5, 3.5, 4.5 and VF2 becomes 0, 0.25, 0.5, 0.75, all exact in binary, so
	// the sums can be compared for equality.
	for (int l = 0; l < 4; l++)
	{
		start->vf[1].f[l] = 1.5f + l;
		start->vf[2].f[l] = 0.25f * l;
	}
	start->vi[2] = 10;
	start->vu0Clip = 0x123;
	start->pc = 0x200100;
	using Path = void (*)(R5900Context*, uint32_t);
	const Path paths[] = {&qvVu0DirectCall, &qvVu0SnapshotCall, &qvVu0VerifiedCall};
	std::vector<std::unique_ptr<R5900Context>> results;
	std::vector<std::vector<uint8_t>> data;
	// The count is taken beforehand and compared for no change, so mismatches from earlier calls
	// do not matter.
	const uint64_t mismatches = qvVu0VerifyMismatches();
	for (Path path : paths)
	{
		// The program stores into this memory; clearing it keeps one path's result from hiding a
		// store that the next path failed to make.
		std::memset(qvvuVu0DataMemory(), 0, 4096);
		auto ctx = std::make_unique<R5900Context>(*start);
		path(ctx.get(), 0);
		// For the snapshot path the test itself fills in the end address and the status. Only the
		// low byte of vpuStat is replaced, since that is VU0's part and the bits above belong to
		// VU1.
		if (path == &qvVu0SnapshotCall)
		{
			ctx->tpc = ctx->vcallmsrStart = qvvuVu0Tpc();
			ctx->vpuStat = (ctx->vpuStat & ~0xffu) | qvvuVu0StatusByte();
		}
		// Copied at once, because the next path clears and reuses the same memory.
		data.emplace_back(qvvuVu0DataMemory(), qvvuVu0DataMemory() + 4096);
		results.push_back(std::move(ctx));
	}
	EXPECT_EQ(qvVu0VerifyMismatches(), mismatches);
	for (size_t k = 0; k < results.size(); k++)
	{
		const R5900Context& c = *results[k];
		EXPECT_EQ(c.vi[4], 13u) << k;
		EXPECT_EQ(c.vf[3].f[2], 3.5f + 0.5f) << k;
		// Six pairs of 8 bytes: the E bit is in the fifth and the sixth still runs. Unlike VI26,
		// this field counts bytes.
		EXPECT_EQ(c.tpc, 48u) << k;
		EXPECT_EQ(c.vcallmsrStart, 48u) << k;
		EXPECT_EQ(c.vu0Clip2, 0x123u) << k;
		EXPECT_EQ(c.vpuStat & 1, 0u) << k;
		EXPECT_EQ(std::memcmp(&c.vf, &results[0]->vf, sizeof(c.vf)), 0) << k;
		EXPECT_EQ(data[k], data[0]) << k;
		float stored;
		// Quadword 2 starts at byte 32 and its y lane 4 bytes later, so the value is 2.5 + 0.25 =
		// 2.75.
		std::memcpy(&stored, &data[k][32 + 4], 4);
		EXPECT_EQ(stored, 2.5f + 0.25f) << k;
	}
}

// QV_VU_STATS_DIFF = 3: only the first three new VU1 programs are described,
// the later ones with the first word that differs from the one before.
TEST(QvVuBackends, Vu1StatisticsDescribeNewPrograms)
{
	// Immediates in the hashed contents: the I-bit option leaves them out.
	Env vu("QV_VU", nullptr), vu0("QV_VU0", "interp"), ibit("QV_VU_IBITHACK", "0");
	std::string error;
	ASSERT_TRUE(qvSelectVuBackends(&error));
	uninstall();
	// The setting is also the countdown: each described program takes one off, so programs 4 and 5
	// print nothing and it ends at 0.
	qvVuStatsDiff() = 3;
	testing::internal::CaptureStderr();
	for (uint32_t k = 1; k <= 5; k++)
	{
		putProgram(qvvuVu1MicroMemory(), 0x4000,
			{vuLowerImm15(VU_IADDIU, 1, 0, k), VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP, VU_UPPER_NOP});
		// putProgram writes with plain memcpy, so qvvu has to be told of the change before the
		// run, and the run comes before the tracking.
		qvvuVu1MicroWritten(0, 0x4000);
		qvvuRunVu1(0, 1000);
		qvVu1TrackProgram(0);
	}
	const std::string err = testing::internal::GetCapturedStderr();
	size_t lines = 0;
	for (size_t at = err.find("[qv] VU1 new microProgram"); at != std::string::npos;
		 at = err.find("[qv] VU1 new microProgram", at + 1))
		lines++;
	EXPECT_EQ(lines, 3u) << err;
	// Word 0 is the IADDIU with its immediate in the low bits, so programs 1 and 2 differ there
	// first, in the last digit.
	EXPECT_NE(err.find("first difference at word 0x0000 10010001 -> 10010002"), std::string::npos) << err;
	EXPECT_EQ(qvVuStatsDiff(), 0);
}

// Dumps: one file per call of 14848 bytes with the header and the
// registers before and after; QV_VU0_STATS counts NaN made from finite input.
TEST(QvVuBackends, Vu0DumpsAndStatistics)
{
	namespace fs = std::filesystem;
	// The process id keeps test processes running side by side apart; the removal clears leftovers
	// that would upset the file count.
	const fs::path dir = fs::temp_directory_path() / ("qv-vu0-dumps-" + std::to_string(::getpid()));
	fs::remove_all(dir);
	Env vu("QV_VU", nullptr), vu0("QV_VU0", nullptr), dump("QV_VU0_DUMP", dir.string().c_str()),
		stats("QV_VU0_STATS", "1"), per("QV_VU0_DUMP_PER", "1");
	std::string error;
	ASSERT_TRUE(qvSelectVuBackends(&error));
	uninstall();
	ASSERT_TRUE(qvVu0InstrumentedCallsOn());
	// MFIR.x VF5 = VI3 sign-extended (0xffff: all ones, not a number), then E.
	putProgram(qvvuVu0MicroMemory(), 0x1000,
		{vuLowerExt(VU_X_MFIR, VU_DEST_X, 5, 3), VU_UPPER_NOP, VU_LOWER_NOP, VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP,
			VU_UPPER_NOP});
	testing::internal::CaptureStderr();
	for (int call = 0; call < 2; call++)
	{
		auto ctx = freshContext();
		// The first call has only finite input, so the NaN counts as made by the program; the
		// second starts with infinity in VF1, which gives the input message instead.
		ctx->vf[1].f[0] = call == 0 ? 1.0f : floatBits(0x7f800000u);
		ctx->vi[3] = 0xffff;
		ctx->pc = 0x123456;
		qvVu0MicroCall(ctx.get(), 0, 7);
		EXPECT_EQ(ctx->tpc, 24u);
		EXPECT_EQ(ctx->vf[5].u32[0], 0xffffffffu);
	}
	const std::string err = testing::internal::GetCapturedStderr();
	std::vector<fs::path> files;
	for (const auto& e : fs::directory_iterator(dir))
		files.push_back(e.path());
	// Two calls of the same program leave one file, as QV_VU0_DUMP_PER is 1.
	ASSERT_EQ(files.size(), 1u);
	// The name carries the start address 0 and the caller's pc, 0x123456, set above.
	EXPECT_EQ(files[0].filename().string(), "vu0_000_pc000_ee123456.bin");
	EXPECT_EQ(fs::file_size(files[0]), 14848u);
	std::vector<uint8_t> bytes(14848);
	FILE* f = std::fopen(files[0].string().c_str(), "rb");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
	std::fclose(f);
	EXPECT_EQ(std::memcmp(bytes.data(), "QVV0", 4), 0);
	uint32_t tpc;
	std::memcpy(&tpc, &bytes[0x1c], 4);
	EXPECT_EQ(tpc, 24u);
	// The copy of micro memory fills 0xa00 to 0x19ff of the file; the live memory still holds the
	// same program, so it serves as the reference.
	EXPECT_EQ(std::memcmp(&bytes[0xa00], qvvuVu0MicroMemory(), 4096), 0);
	EXPECT_NE(err.find("[qv] VU0 made NaN/Inf in vf5 from finite input"), std::string::npos) << err;
	EXPECT_NE(err.find("[qv] VU0 NaN/Inf in input vf1"), std::string::npos) << err;
	fs::remove_all(dir);
}
