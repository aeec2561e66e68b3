// Screenshot and burst files when the disk cannot take them: a child process
// whose file-size limit stands in for a full disk. A file either appears
// whole under its name or not at all, and the first failure is logged once.

#include "src/gs/QvGsShotFiles.h"
#include "src/patches/QvPrompts.h"

#include "common/FailureSeams.h"
#include "tests/support/LogSink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

namespace
{
	std::vector<uint8_t> noise(uint32_t w, uint32_t h)
	{
		std::mt19937 rng(7);
		std::vector<uint8_t> px(size_t(w) * h * 4);
		for (uint8_t& b : px)
			b = static_cast<uint8_t>(rng());
		return px;
	}
} // namespace

// Run only by the next test, under a file-size limit of 8 KiB.
TEST(QvGsShotFiles, DISABLED_WritesUnderASizeLimitChild)
{
	const char* folder = std::getenv("QV_SHOT_FILES_TEST_DIR");
	ASSERT_NE(folder, nullptr);
	const std::filesystem::path dir = folder;
	std::signal(SIGXFSZ, SIG_IGN);
	qvResetShotFailureReportForTesting();
	testsupport::LogSink log;
	const std::vector<uint8_t> big = noise(256, 256), small = noise(4, 4);
	EXPECT_FALSE(qvWriteShotPng((dir / "big.png").string(), big.data(), 256, 256));
	EXPECT_TRUE(qvWriteShotPng((dir / "small.png").string(), small.data(), 4, 4));
	QvShotStream csv;
	ASSERT_TRUE(csv.open((dir / "rows.csv").string()));
	for (int i = 0; i < 1000; ++i)
		csv.write("0123456789012345678901234567890123456789\n");
	EXPECT_FALSE(csv.finish());
	EXPECT_TRUE(qvWriteShotText((dir / "t.txt").string(), "hello\n"));
	EXPECT_FALSE(qvWriteShotPng((dir / "big2.png").string(), big.data(), 256, 256));
	const std::string w = log.warnings();
	size_t lines = 0;
	for (size_t at = 0; (at = w.find("[qv] cannot write ", at)) != std::string::npos; ++at)
		++lines;
	EXPECT_EQ(lines, 1u) << w;
	EXPECT_NE(w.find("big.png"), std::string::npos) << w;
}

// A file-size limit stands in for a full disk: it holds for root too.
TEST(QvGsShotFiles, AFullDiskLeavesNoCutFilesAndIsLoggedOnce)
{
	testsupport::TempDir dir;
	const testsupport::RunResult child = testsupport::runSelf(
		"ulimit -f 16; QV_SHOT_FILES_TEST_DIR=" + testsupport::shellQuote(dir.path().string()),
		"QvGsShotFiles.DISABLED_WritesUnderASizeLimitChild");
	EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
	std::vector<std::string> names;
	for (const auto& e : std::filesystem::directory_iterator(dir.path()))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"small.png", "t.txt"}));
	QvRgbaImage image;
	ASSERT_TRUE(qvReadPngRgba((dir / "small.png").string(), image));
	EXPECT_EQ(image.width, 4);
	EXPECT_EQ(testsupport::readFile(dir / "t.txt"), "hello\n");
}

TEST(QvGsShotFiles, AnUnwritableFolderWritesNothing)
{
	testsupport::TempDir dir;
	// A file where the folder should be: fails for root too.
	testsupport::writeFile(dir / "folder", "x");
	qvResetShotFailureReportForTesting();
	testsupport::LogSink log;
	const std::vector<uint8_t> px = noise(4, 4);
	EXPECT_FALSE(qvWriteShotPng((dir / "folder" / "a.png").string(), px.data(), 4, 4));
	EXPECT_FALSE(qvWriteShotText((dir / "folder" / "a.txt").string(), "x"));
	EXPECT_NE(log.warnings().find("[qv] cannot write "), std::string::npos);
	EXPECT_EQ(log.warnings().find("[qv] cannot write ", log.warnings().find("[qv] cannot write ") + 1), std::string::npos)
		<< log.warnings();
}

// Each way a shot file is written, failed at each of its file steps in turn
// (open, write, flush, sync, rename): the folder then holds the old file or
// the new one whole, and nothing beside it.
TEST(QvGsShotFiles, AFailureAtAnyStepKeepsTheOldFileWhole)
{
	const std::vector<uint8_t> px = noise(8, 8);
	struct Case
	{
		const char* name;
		std::function<bool(const std::string&)> write;
	};
	const Case cases[] = {
		{"shot.png", [&](const std::string& p) { return qvWriteShotPng(p, px.data(), 8, 8); }},
		{"shot.txt", [](const std::string& p) { return qvWriteShotText(p, "line one\nline two\n"); }},
		{"burst.csv",
			[](const std::string& p) {
				QvShotStream s;
				if (!s.open(p))
					return false;
				for (int i = 0; i < 64; ++i)
					s.write("12,34,56\n");
				return s.finish();
			}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		testsupport::TempDir dir;
		const std::string target = (dir / c.name).string();
		ASSERT_TRUE(c.write(target));
		const std::string whole = testsupport::readFile(dir / c.name);
		const std::string old = "the previous file";
		uint32_t failingSteps = 0;
		for (uint32_t n = 1;; ++n)
		{
			SCOPED_TRACE(testing::Message() << "step " << n);
			testsupport::writeFile(dir / c.name, old);
			qvResetShotFailureReportForTesting();
			testsupport::LogSink log;
			bool written = false;
			uint32_t passed = 0;
			{
				const FailureSeams::Scoped seam(FailureSeams::Kind::FileWrite, n);
				written = c.write(target);
				passed = FailureSeams::passed(FailureSeams::Kind::FileWrite);
			}
			EXPECT_EQ(testsupport::readFile(dir / c.name), written ? whole : old);
			EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
				<< "nothing is left beside it";
			if (passed < n)
			{
				EXPECT_TRUE(written);
				break;
			}
			EXPECT_FALSE(written);
			EXPECT_NE(log.warnings().find("[qv] cannot write "), std::string::npos);
			++failingSteps;
		}
		// Open, flush, sync and rename at least: a write that is never synced passes fewer.
		EXPECT_GE(failingSteps, 4u);
	}
}
