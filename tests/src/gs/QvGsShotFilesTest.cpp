// Screenshot and burst files when the disk cannot take them: a child process
// whose file-size limit stands in for a full disk (the limit holds for root
// too). A file either appears whole under its name or not at all, and the
// first failure is logged once.

#include "src/gs/QvGsShotFiles.h"
#include "src/patches/QvPrompts.h"

#include "tests/support/LogSink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

	// Each check that fails in the child sets one bit of its exit status.
	int childWrites(const std::filesystem::path& dir)
	{
		rlimit limit{8192, 8192};
		if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
			return 64;
		std::signal(SIGXFSZ, SIG_IGN);
		qvResetShotFailureReportForTesting();
		testsupport::LogSink log;
		int bad = 0;
		const std::vector<uint8_t> big = noise(256, 256), small = noise(4, 4);
		if (qvWriteShotPng((dir / "big.png").string(), big.data(), 256, 256))
			bad |= 1;
		if (!qvWriteShotPng((dir / "small.png").string(), small.data(), 4, 4))
			bad |= 2;
		QvShotStream csv;
		if (!csv.open((dir / "rows.csv").string()))
			bad |= 4;
		for (int i = 0; i < 1000; ++i)
			csv.write("0123456789012345678901234567890123456789\n");
		if (csv.finish())
			bad |= 4;
		if (!qvWriteShotText((dir / "t.txt").string(), "hello\n"))
			bad |= 8;
		if (qvWriteShotPng((dir / "big2.png").string(), big.data(), 256, 256))
			bad |= 16;
		const std::string w = log.warnings();
		size_t lines = 0;
		for (size_t at = 0; (at = w.find("[qv] cannot write ", at)) != std::string::npos; ++at)
			++lines;
		if (lines != 1 || w.find("big.png") == std::string::npos)
			bad |= 32;
		return bad;
	}
} // namespace

TEST(QvGsShotFiles, AFullDiskLeavesNoCutFilesAndIsLoggedOnce)
{
	testsupport::TempDir dir;
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0)
		::_exit(childWrites(dir.path()));
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of the checks that failed";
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
