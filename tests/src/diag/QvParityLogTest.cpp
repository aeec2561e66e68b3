/*
 * Calls the parity logger once per simulated frame and checks the CSV rows and RAM dumps it leaves
 * in a temporary folder. The log path and other settings are set before the first frame, which is
 * when they are read. Guest records planted in RAM supply the columns, while g_now decides when
 * dumps and rows are due.
 */
#include "QvDiagTestSupport.h"

#include "support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

using namespace diagtest;

namespace
{
	// The row from its n-th comma-separated field on.
	std::string fields(const std::string& row, int n)
	{
		// Each step moves p just past the next comma, so n = 5 drops the five clock columns and
		// starts at player. The row must have at least n commas, or the search wraps round to its
		// start.
		size_t p = 0;
		for (int i = 0; i < n; ++i)
			p = row.find(',', p) + 1;
		return row.substr(p);
	}

	struct ParityLog : Fixture
	{
		// Declared before path, which is built from it.
		testsupport::TempDir dir;
		std::string path = (dir / "parity.csv").string();

		std::vector<std::string> lines()
		{
			// Flushes every open output stream, so rows still buffered by the logger are in the
			// file before it is read.
			std::fflush(nullptr);
			std::istringstream in(testsupport::readFile(path));
			std::vector<std::string> out;
			for (std::string l; std::getline(in, l);)
				out.push_back(l);
			return out;
		}
	};

	TEST_F(ParityLog, RowsClockPlayerAndWordChains)
	{
		// The clock record at 0x320000, reached through word 0; vsync counter 42.
		put32(addrs.words[0], 0x320000);
		putFloat(0x320000 + 0x50, 0.5f);
		put32(0x320000 + 0x64, 11);
		put32(0x320000 + 0x68, 12);
		// Target of the chain g:0>8: the word at offset 0 of the clock record leads to 0x380000,
		// and the word 8 bytes on is 0xc10c.
		put32(0x320000, 0x380000);
		put32(0x380000 + 0x8, 0xc10c);
		put32(addrs.words[3], 42);
		plantPlayer(0x400000, 0x410000);
		put32(0x400010, 0xabc);
		putFloat(0x410050, 1.0f);
		envsw::set("QV_PARITY_LOG", path.c_str());
		// The malformed item x0 gets no column, as the header row shows.
		envsw::set("QV_PARITY_WORDS", "p:0x10,g:0>8,x0");
		// A full pass over guest RAM takes 62 frames before the player is adopted.
		for (int frame = 0; frame < 63; ++frame)
			qvParityLogFrame(ram);
		const auto rows = lines();
		ASSERT_EQ(rows.size(), 64u);
		EXPECT_EQ(rows[0], "wall_s,vsync,now,elapsed,sec_per_tick,player,ctl,x,y,z,heading,p:0x10,g:0>8");
		EXPECT_EQ(rows[1], "0.00000,42,12,11,0.5000000,0,0,0.0000,0.0000,0.0000,0.00000,0,c10c");
		EXPECT_EQ(fields(rows[61], 5), "0,0,0.0000,0.0000,0.0000,0.00000,0,c10c");
		EXPECT_EQ(fields(rows[62], 5), "400000,0,0.0000,0.0000,0.0000,0.00000,abc,c10c")
			<< "the player is adopted when the pass completes";
		// The position record shows up one row after the player: ctl and x are still zero in row
		// 62, though p:0x10 already reads abc there.
		EXPECT_EQ(fields(rows[63], 5), "400000,410000,1.0000,0.0000,0.0000,0.00000,abc,c10c");
	}

	TEST_F(ParityLog, DumpsInListOrderAndRowsFromTheStart)
	{
		envsw::set("QV_PARITY_LOG", path.c_str());
		// Only the front of the list is checked against the clock. At 9 s the 5 is overdue but 10
		// is not due, and at 10 s one frame writes both. The file name drops the fraction, so 12.9
		// becomes 12.
		envsw::set("QV_PARITY_DUMP", "10,5,12.9");
		envsw::set("QV_PARITY_START", "30");
		ram[0x1234] = 0x5a;
		qvParityLogFrame(ram);
		g_now = 9.0;
		qvParityLogFrame(ram);
		EXPECT_FALSE(std::filesystem::exists(path + ".5.ram")) << "5 waits behind 10";
		g_now = 10.0;
		qvParityLogFrame(ram);
		EXPECT_TRUE(std::filesystem::exists(path + ".10.ram"));
		EXPECT_TRUE(std::filesystem::exists(path + ".5.ram"));
		g_now = 13.0;
		qvParityLogFrame(ram);
		ASSERT_TRUE(std::filesystem::exists(path + ".12.ram"));
		EXPECT_EQ(std::filesystem::file_size(path + ".12.ram"), 0x2000000u);
		EXPECT_EQ(testsupport::readBytes(path + ".12.ram")[0x1234], 0x5a);
		// The single line is the header, written even though rows are held back; dumps do not wait
		// for the start time.
		EXPECT_EQ(lines().size(), 1u) << "no row before QV_PARITY_START";
		g_now = 30.0;
		qvParityLogFrame(ram);
		EXPECT_EQ(lines().size(), 2u);
	}

	TEST_F(ParityLog, DumpTimesOutsideARunAreIgnored)
	{
		envsw::set("QV_PARITY_LOG", path.c_str());
		// Five of the six times are refused, each with a message, and the refused ones ahead of 2
		// must not block it.
		envsw::set("QV_PARITY_DUMP", "-1e30,nan,inf,1e300,-1,2");
		StderrCapture err;
		qvParityLogFrame(ram);
		g_now = 3.0;
		qvParityLogFrame(ram);
		const std::string text = err.finish();
		std::vector<std::string> files;
		for (const auto& e : std::filesystem::directory_iterator(dir.path()))
			files.push_back(e.path().filename().string());
		// Directory iteration has no fixed order.
		std::sort(files.begin(), files.end());
		EXPECT_EQ(files, (std::vector<std::string>{"parity.csv", "parity.csv.2.ram"}));
		EXPECT_EQ(countOf(text, "[qv] QV_PARITY_DUMP: ignoring time"), 5) << text;
	}

	TEST_F(ParityLog, OffWithoutAPathOrARamBase)
	{
		// This frame finds no path and leaves the log off, so the path set next has no effect
		// without a reset.
		qvParityLogFrame(ram);
		envsw::set("QV_PARITY_LOG", path.c_str());
		qvParityLogFrame(ram); // settings are read once
		EXPECT_FALSE(std::filesystem::exists(path));
	}
} // namespace
