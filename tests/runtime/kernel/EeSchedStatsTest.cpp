/*
 * Checks the scheduler trace and the dispatch statistics, mostly through the text they print to a
 * temporary file. The statistics are global state: configureLevel with a level string starts them
 * and with nullptr stops them, so both statistics tests finish with the nullptr call and leave
 * counting off for whatever runs next.
 */
#include "runtime/kernel/EeSchedStats.h"
#include "runtime/kernel/EeScheduler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace
{
	std::string readAll(FILE* f)
	{
		std::string text;
		// C streams need a repositioning between writing and reading, and starting from the top
		// makes a second call return the whole text again.
		std::rewind(f);
		char buf[4096];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
			text.append(buf, n);
		return text;
	}

	std::vector<std::string> lines(const std::string& text)
	{
		std::vector<std::string> out;
		std::istringstream in(text);
		// getline yields no empty entry after a final newline, so the vector's size is the number
		// of printed lines.
		for (std::string line; std::getline(in, line);)
			out.push_back(line);
		return out;
	}

	// MIPS keeps the opcode in the top six bits: 3 is jal and 9 is addiu. jalr has opcode 0 and a
	// 9 in the low function field.
	constexpr uint32_t Jal = 3u << 26;
	constexpr uint32_t Jalr = 9;
	constexpr uint32_t Addiu = 9u << 26;
} // namespace

TEST(EeSchedTrace, PrintsTheLast256OldestFirst)
{
	R5900Context ctx{};
	// With 256 entries kept out of 300, 1 to 44 are lost: the oldest is 45 (0x2d, odd, so E) and
	// the newest 300 (0x12c, even, so X).
	for (uint32_t i = 1; i <= 300; ++i)
	{
		ctx.pc = i;
		EeScheduler::recordSchedTrace(i % 2 ? 'E' : 'X', 3, 1, ctx);
	}
	FILE* f = std::tmpfile();
	ASSERT_NE(f, nullptr);
	EeScheduler::printSchedTrace(f);
	const auto out = lines(readAll(f));
	std::fclose(f);
	ASSERT_EQ(out.size(), 257u);
	EXPECT_EQ(out[0], "[sched-trace] oldest first:");
	EXPECT_EQ(out[1], "  E th=3 d=1 pc=0x2d ra=0x0 sp=0x0");
	EXPECT_EQ(out[256], "  X th=3 d=1 pc=0x12c ra=0x0 sp=0x0");
}

TEST(EeSchedStats, DispatchReasons)
{
	eeSchedStats::configureLevel("2", 0);
	using R = eeSchedStats::DispatchReason;
	EXPECT_EQ(eeSchedStats::classify(0x150000, 0, 2, true, Jal), R::Scheduler) << "no exit yet";
	// Records thread 2 leaving at 0x150010, the exit that the calls below are matched against.
	eeSchedStats::endDispatch(0x150000, 0x150010, 2, eeSchedStats::readTsc());
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150010, 2, true, Jal), R::ReturnResume);
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150010, 2, true, Jalr), R::ReturnResume);
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150018, 2, true, Jal), R::Jump) << "ra elsewhere";
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150010, 2, true, Addiu), R::Jump) << "not after a call";
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150010, 2, false, 0), R::Jump);
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150010, 3, true, Jal), R::Scheduler) << "another thread";
	EXPECT_EQ(eeSchedStats::classify(0x150014, 0x150014, 2, true, Jal), R::Scheduler) << "another pc";
	// The same arguments gave ReturnResume above; a counted yield takes precedence.
	eeSchedStats::countYield(eeSchedStats::YieldReason::Slice);
	EXPECT_EQ(eeSchedStats::classify(0x150010, 0x150010, 2, true, Jal), R::Yield);
	eeSchedStats::configureLevel(nullptr, 0);
	EXPECT_FALSE(eeSchedStats::on());
}

TEST(EeSchedStats, ReportsOncePerTenSecondWindowInRatesPerSecond)
{
	const int64_t start = 5'000'000'000;
	eeSchedStats::configureLevel("1", start);
	auto& r = eeSchedStats::record();
	r.dispatches = 400;
	r.transfers = 60;
	r.yields[0] = 20;
	r.checkpoints = 40;
	r.checkpointCycles = 400;
	uint64_t tail[3] = {40, 20, 8};
	FILE* f = std::tmpfile();
	ASSERT_NE(f, nullptr);
	EXPECT_FALSE(eeSchedStats::report(start + 9'999'000'000, tail, f));
	EXPECT_TRUE(readAll(f).empty());
	// Rates divide by the 20 s really elapsed, not by the 10 s window: 400 dispatches print as 20
	// and 60 transfers as 3. The cycle average is per checkpoint, 400 / 40 = 10.0.
	EXPECT_TRUE(eeSchedStats::report(start + 20'000'000'000, tail, f));
	const std::string text = readAll(f);
	std::fclose(f);
	EXPECT_NE(text.find("[sched-stats] 20.0s per second: checkpoints=2 (avg 10.0 cycles) yields: pending=1 "), std::string::npos)
		<< text;
	EXPECT_NE(text.find(" dispatch=20 "), std::string::npos);
	EXPECT_NE(text.find("tail jumps followed=2 recursive returns local=0 calls returned after a followed tail=1 "
						"missing tail targets=0\n"),
		std::string::npos);
	EXPECT_NE(text.find("[sched-stats]   transfers(exceptions)=3/s\n"), std::string::npos);
	EXPECT_NE(text.find("[sched-stats]   dispatch pcs:\n"), std::string::npos) << "an empty histogram prints its title";
	EXPECT_EQ(tail[0], 0u) << "the control-flow counters restart";
	EXPECT_EQ(eeSchedStats::record().dispatches, 0u) << "and so does the window";
	EXPECT_TRUE(eeSchedStats::on());
	eeSchedStats::configureLevel(nullptr, 0);
}
