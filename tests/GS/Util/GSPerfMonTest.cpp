// Performance counters: frame averages and dumps.

#include "GS/Util/GSPerfMon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

// EndFrame(true) adds to frameCount but not to the divisor: 64 draws over 32 frames average 2.0,
// while frameCount reads 33. Update also clears the counters, so a second call with no frame
// between has nothing to divide by and must keep the old average.
TEST(GSPerfMon, UpdateAveragesOverDrawnFrames)
{
	GSPerfMon p;
	for (int i = 0; i < 32; i++)
		p.EndFrame(false);
	p.EndFrame(true);
	p.Put(GSPerfMon::Draw, 64);
	p.Update();
	EXPECT_EQ(p.Get(GSPerfMon::Draw), 2.0);
	EXPECT_EQ(p.counters[GSPerfMon::Draw], 0.0);
	EXPECT_EQ(p.frameCount, 33u);
	// Without a drawn frame the counters go but the stats stay.
	p.Put(GSPerfMon::Draw, 10);
	p.Update();
	EXPECT_EQ(p.Get(GSPerfMon::Draw), 2.0);
	EXPECT_EQ(p.counters[GSPerfMon::Draw], 0.0);
}

TEST(GSPerfMon, DumpWritesOneLinePerCounter)
{
	// The process id keeps test runs going on at the same time out of each other's directory.
	const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gs_perfmon_test_" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	GSPerfMon a, b;
	a.Put(GSPerfMon::Prim, 7);
	a.Put(GSPerfMon::Fillrate, 3);
	b.Put(GSPerfMon::Prim, 2);
	const GSPerfMon d = GSPerfMon::Subtract(a, b);
	EXPECT_EQ(d.counters[GSPerfMon::Prim], 5.0);
	for (bool hw : {false, true})
	{
		const std::string path = (dir / (hw ? "hw.txt" : "sw.txt")).string();
		GSPerfMon::Dump(d, path, hw);
		std::ifstream in(path);
		std::string line, all;
		int lines = 0;
		while (std::getline(in, line))
		{
			lines++;
			all += line + "\n";
		}
		EXPECT_EQ(lines, hw ? 13 : 8);
		EXPECT_NE(all.find("Prim: 5\n"), std::string::npos);
		// The value put under Fillrate appears as TextureCopies in the hardware dump, since both
		// names share one counter slot.
		EXPECT_NE(all.find(hw ? "TextureCopies: 3\n" : "Fillrate: 3\n"), std::string::npos);
		if (hw)
		{
			// A slot without a name still gets its line.
			EXPECT_NE(all.find("(null): 0\n"), std::string::npos);
		}
	}
	std::filesystem::remove_all(dir);
}
