/*
 * Arms the timeline recorder on a CSV file in a temporary directory, feeds it events under a
 * hand-set clock and checks the rows and stderr lines that come out. Time moves when a test stores
 * a new value in g_tlNow. A record made after the window's end hands the file to a writer thread,
 * so each test makes one before rows() waits for that thread and reads the file. The last test
 * records through function hooks instead of direct calls.
 */
#include "QvDiagTestSupport.h"

#include "runtime/FunctionTable.h"
#include "runtime/kernel/QvTimeline.h"
#include "support/TestSupport.h"

#include <atomic>
#include <sstream>
#include <thread>

using namespace diagtest;

namespace
{
	// Nanoseconds. Atomic because the recording threads read it through tlClock while the test
	// thread moves it.
	std::atomic<uint64_t> g_tlNow{1000000000ull};
	uint64_t tlClock() { return g_tlNow.load(); }

	struct Timeline : Fixture
	{
		testsupport::TempDir dir;
		// Built from dir, so it has to stay declared after it: members are initialised in
		// declaration order.
		std::string path = (dir / "tl.csv").string();

		void SetUp() override
		{
			Fixture::SetUp();
			qvTimelineResetForTesting();
			g_tlNow = 1000000000ull;
			qvTimelineSetClockForTesting(tlClock);
		}
		void TearDown() override
		{
			qvTimelineResetForTesting();
			qvTimelineSetClockForTesting(nullptr);
			Fixture::TearDown();
		}
		std::vector<std::string> rows()
		{
			// Without this wait the file could be read before the writer has finished it. Tests
			// also call rows() before err.finish(), so that the "wrote" line is already in the
			// captured text.
			qvTimelineWaitForWriterForTesting();
			std::istringstream in(testsupport::readFile(path));
			std::vector<std::string> out;
			for (std::string l; std::getline(in, l);)
				out.push_back(l);
			return out;
		}
	};

	TEST_F(Timeline, TheWindowsEdgesAreKeptAndUnnamedKindsCounted)
	{
		StderrCapture err;
		// Window times are seconds counted from the clock's value at arming, here 1000000000: the
		// window runs from 3000000000 to 4000000000, both ends included.
		ASSERT_TRUE(qvTimelineArmForTesting(path, 2.0, 3.0, 64));
		g_tlNow = 2999999999ull; // just before the start
		qvTimelineRecord(0, 1, 1, 1);
		g_tlNow = 3000000000ull; // exactly at the start
		qvTimelineRecord(0, 2, 0, 0);
		// Kind 31 has no name. It gets no row but is in the writer's total, hence 3 events written
		// against two rows and a header.
		qvTimelineRecord(31, 9, 9, 9);
		g_tlNow = 4000000000ull; // exactly at the end
		qvTimelineRecord(27, 3, 4, 5);
		g_tlNow = 4000000001ull;
		qvTimelineRecord(0, 6, 0, 0); // hands the file to the writer
		qvTimelineRecord(0, 7, 0, 0);
		const auto r = rows();
		ASSERT_EQ(r.size(), 3u);
		EXPECT_EQ(r[0], "t_us,lane,event,a,b,c");
		EXPECT_EQ(r[1], "2000000.000,EE,VBLANK,2,0,0");
		EXPECT_EQ(r[2], "3000000.000,GS,GS_VSYNC_E,3,4,5");
		EXPECT_FALSE(qvTimelineEnabled());
		const std::string text = err.finish();
		EXPECT_NE(text.find("[timeline] recording t=2.0..3.0 s to " + path), std::string::npos);
		EXPECT_NE(text.find("[timeline] wrote 3 events to " + path), std::string::npos) << text;
	}

	TEST_F(Timeline, OneWriterAmongRacingThreadsAndNoHalfRows)
	{
		StderrCapture err;
		ASSERT_TRUE(qvTimelineArmForTesting(path, 0.0, 1.0, 1 << 16));
		std::atomic<bool> go{false};
		std::vector<std::thread> threads;
		for (uint32_t t = 0; t < 4; ++t)
			threads.emplace_back([&, t] {
				while (!go.load())
				{
				}
				for (uint32_t i = 0; i < 5000; ++i)
					qvTimelineRecord(static_cast<uint16_t>(15 + t), t, i, t ^ i);
			});
		go = true;
		g_tlNow = 1500000000ull;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		g_tlNow = 3000000000ull; // the window closes while they record
		for (auto& t : threads)
			t.join();
		// The threads may all have finished before the clock passed the end. This record, made at
		// 3000000000, closes the window in that case; if it is closed already, no second "wrote"
		// line may appear.
		qvTimelineRecord(0, 0, 0, 0);
		const auto r = rows();
		EXPECT_EQ(countOf(err.finish(), "[timeline] wrote"), 1);
		for (size_t i = 1; i < r.size(); ++i)
		{
			unsigned t, a, b, c;
			char lane[16], event[16];
			double us;
			// Six conversions mean a whole row. The width 15 leaves room for the terminator in the
			// 16-byte arrays.
			ASSERT_EQ(std::sscanf(r[i].c_str(), "%lf,%15[^,],%15[^,],%u,%u,%u", &us, lane, event, &a, &b, &c), 6) << r[i];
			EXPECT_EQ(c, a ^ b) << r[i];
			t = a;
			EXPECT_EQ(std::string(event), qvTimelineEventNames[15 + t].event);
		}
	}

	int g_inner = 0;
	void innerReturns(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_inner;
		// Leaves pc at the caller's return address, which the hook takes as a return and records
		// as G_EXIT.
		ctx->pc = ctx->r[GPR_RA].u32[0];
	}
	void innerSwitches(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_inner;
		// Differs from the return address 0x150000 that the test sets, so the hook sees no return
		// and records no exit.
		ctx->pc = 0x160000;
	}

	TEST_F(Timeline, HooksForwardAndRecordNoExitWhenTheCalleeLeavesElsewhere)
	{
		addrs.words[31] = 0x1b0000;
		// No function is put at this address, so installing its hook fails and gives the message
		// checked at the end.
		addrs.words[32] = 0x1b0100;
		ASSERT_TRUE(replaceRecompiledFunction(nullptr, addrs.words[27], innerReturns));
		ASSERT_TRUE(replaceRecompiledFunction(nullptr, addrs.words[31], innerSwitches));
		put32(addrs.words[3], 77);
		envsw::set("QV_TIMELINE", path.c_str());
		StderrCapture err;
		qvInstallTimelineHooks(nullptr);
		R5900Context ctx{};
		auto call = [&](uint32_t address) {
			ctx.r[GPR_RA].u64[0] = 0x150000;
			ctx.pc = address;
			lookupRecompiledFunction(nullptr, address)(ram, &ctx, nullptr);
		};
		call(addrs.words[27]); // recorder off: forwards only
		EXPECT_EQ(g_inner, 1);
		ASSERT_TRUE(qvTimelineArmForTesting(path, 0.0, 1.0, 64));
		call(addrs.words[27]);
		call(addrs.words[31]);
		EXPECT_EQ(g_inner, 3);
		g_tlNow = 3000000000ull;
		qvTimelineRecord(0, 0, 0, 0);
		const auto r = rows();
		// Done ahead of the assertion below, which would leave the test at once on failure and
		// skip this cleanup.
		for (uint32_t a : {addrs.words[27], addrs.words[31]})
			replaceRecompiledFunction(nullptr, a, nullptr);
		ASSERT_EQ(r.size(), 4u);
		EXPECT_EQ(r[1], "0.000,EE,G_ENTER,2097152,77,0");
		EXPECT_EQ(r[2], "0.000,EE,G_EXIT,2097152,77,0");
		EXPECT_EQ(r[3], "0.000,EE,G_ENTER,1769472,1376256,0") << "the value of other functions is ra";
		EXPECT_NE(err.finish().find("[qv] timeline hook failed @0x1b0100\n"), std::string::npos);
	}
} // namespace
