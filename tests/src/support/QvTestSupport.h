#pragma once
// Helpers shared by the shell's tests: those of every test that runs outside
// tools, and disc images made by xorriso.

#include "support/TestSupport.h"

#include <filesystem>
#include <map>
#include <string>

namespace qvtest
{
	using testsupport::readFile;
	using testsupport::run;
	using testsupport::RunResult;
	using testsupport::shellQuote;
	using testsupport::TempDir;
	using testsupport::writeFile;

	// Makes an ISO9660 image of the given tree (relative path -> contents).
	inline bool makeIso(const std::filesystem::path& iso, const std::map<std::string, std::string>& files,
		const std::filesystem::path& scratch)
	{
		const std::filesystem::path tree = scratch / "iso-tree";
		std::filesystem::remove_all(tree);
		std::filesystem::create_directories(tree);
		for (const auto& [name, text] : files)
			writeFile(tree / name, text);
		const std::string cmd = "xorriso -as mkisofs -quiet -V TESTDISC -o " + shellQuote(iso.string()) + " " +
								shellQuote(tree.string()) + " 2>&1";
		return run(cmd).exitCode == 0 && std::filesystem::exists(iso);
	}
} // namespace qvtest
