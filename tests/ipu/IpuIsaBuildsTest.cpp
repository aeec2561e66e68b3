// The per-level objects hold only their level's instructions: nothing
// VEX-encoded at level 0, and nothing the detector does not test at level 2.
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

namespace
{
	// Returns an empty string when the pipe cannot be opened, and also when objdump cannot read
	// the object, since its error text is discarded. The test must therefore check for empty text
	// before it trusts a search that finds nothing.
	std::string Disassemble(const std::string& object)
	{
		std::string out;
		FILE* p = popen(("objdump -d --no-show-raw-insn '" + object + "' 2>/dev/null").c_str(), "r");
		if (!p)
			return out;
		char buf[4096];
		while (fgets(buf, sizeof(buf), p))
			out += buf;
		pclose(p);
		return out;
	}

	std::string Object(const char* level)
	{
		// Follows the layout CMake gives object files, so renaming a target or the source file
		// means changing this path.
		return std::string(BRONTAL_BINARY_DIR) + "/ipu/CMakeFiles/ipu_" + level + ".dir/IpuWorker.isa.cpp.o";
	}

	// Mnemonics of the disassembly that match a pattern.
	std::vector<std::string> Matches(const std::string& text, const std::regex& mnemonic)
	{
		std::vector<std::string> found;
		// Captures the word after the address, so "  1a: vaddps ..." gives vaddps. Symbol headings
		// start without a space and do not match.
		static const std::regex line(R"(^\s+[0-9a-f]+:\s+([a-z0-9]+))");
		std::istringstream in(text);
		std::string l;
		while (std::getline(in, l))
		{
			std::smatch m;
			if (std::regex_search(l, m, line) && std::regex_match(m[1].str(), mnemonic))
				found.push_back(l);
		}
		return found;
	}
} // namespace

TEST(IpuIsaBuilds, ObjectsUseOnlyTheirLevelsInstructions)
{
	if (std::system("objdump --version >/dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("objdump is not installed");
	const std::string sse4 = Disassemble(Object("sse4"));
	const std::string avx = Disassemble(Object("avx"));
	const std::string avx2 = Disassemble(Object("avx2"));
	ASSERT_FALSE(sse4.empty() || avx.empty() || avx2.empty()) << Object("sse4");
	const auto vex = Matches(sse4, std::regex("v[a-z0-9]+"));
	EXPECT_TRUE(vex.empty()) << vex.size() << " VEX instructions, first: " << (vex.empty() ? "" : vex[0]);
	// Finding VEX mnemonics here proves that the pattern and the parsing work, so the empty result
	// for sse4 means something.
	EXPECT_FALSE(Matches(avx, std::regex("v[a-z0-9]+")).empty());
	for (const std::string* text : {&avx, &avx2})
	{
		const auto beyond = Matches(*text, std::regex("(vfn?m(add|sub)[a-z0-9]*|lzcnt|v[a-z0-9]*zmm.*)"));
		EXPECT_TRUE(beyond.empty()) << beyond[0];
	}
}
