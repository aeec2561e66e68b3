// The isa_sse4 objects of the software renderer hold no VEX-encoded
// instruction: they must run on processors without AVX.

#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

// Disassembles the built isa_sse4 objects whose names contain Rasterizer or RendererSW and fails
// on a mnemonic that starts with v, reporting the first such line of each object.
TEST(SWRendererObjects, Sse4ObjectsHoldNoVexInstructions)
{
	if (std::system("objdump --version >/dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump (binutils) is not installed");
	const std::filesystem::path dir = std::filesystem::path(BRONTAL_BINARY_DIR) / "GS/Renderers/SW/CMakeFiles/GSRendererSW_sse4.dir";
	ASSERT_TRUE(std::filesystem::exists(dir)) << dir;
	int objects = 0;
	const std::regex vex("\\t(v[a-z0-9]+) ");
	for (const auto& e : std::filesystem::directory_iterator(dir))
	{
		const std::string name = e.path().filename().string();
		if (name.find("Rasterizer") == std::string::npos && name.find("RendererSW") == std::string::npos)
			continue;
		objects++;
		const std::string cmd = "objdump -d --no-show-raw-insn '" + e.path().string() + "'";
		FILE* p = popen(cmd.c_str(), "r");
		ASSERT_NE(p, nullptr);
		char line[512];
		std::string found;
		while (std::fgets(line, sizeof(line), p))
		{
			std::smatch m;
			const std::string l = line;
			// Reading goes on after a hit, because closing the pipe early could stop objdump with
			// an error and fail the exit status check below.
			if (found.empty() && std::regex_search(l, m, vex))
				found = l;
		}
		EXPECT_EQ(pclose(p), 0);
		EXPECT_TRUE(found.empty()) << name << ": " << found;
	}
	// Without this count, a directory with no matching objects would pass.
	EXPECT_GE(objects, 4);
}
