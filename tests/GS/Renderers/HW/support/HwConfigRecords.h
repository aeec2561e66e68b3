#pragma once
// The "hwconfig" draw-record dumps of a run, gathered and held against the
// files pinned in tests/GS/Renderers/HW/support/golden (HW_GOLDEN_UPDATE=1 rewrites them).

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hwrecords
{
	// The hwconfig dumps in the folder, in draw order, one after the other.
	inline std::string Records(const std::filesystem::path& dir)
	{
		std::vector<std::filesystem::path> files;
		for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir))
			if (e.path().filename().string().find("_hwconfig.txt") != std::string::npos)
				files.push_back(e.path());
		std::sort(files.begin(), files.end());
		std::string out;
		for (size_t i = 0; i < files.size(); i++)
		{
			std::ifstream f(files[i]);
			std::stringstream ss;
			ss << f.rdbuf();
			out += "== draw " + std::to_string(i) + "\n" + ss.str();
		}
		return out;
	}

	inline void ExpectGolden(const std::string& name, const std::string& got)
	{
		const std::filesystem::path golden = std::filesystem::path(BRONTAL_SOURCE_DIR) / "tests/GS/Renderers/HW/support/golden" / (name + ".txt");
		if (envsw::offUnlessSet("HW_GOLDEN_UPDATE"))
		{
			std::ofstream(golden) << got;
			return;
		}
		std::ifstream f(golden);
		ASSERT_TRUE(f.good()) << golden << " is missing (HW_GOLDEN_UPDATE=1 writes it)";
		std::stringstream want;
		want << f.rdbuf();
		EXPECT_EQ(got, want.str()) << name << ": the draw records changed";
	}
} // namespace hwrecords
