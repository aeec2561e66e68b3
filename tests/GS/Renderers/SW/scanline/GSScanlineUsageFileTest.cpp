/*
 * Tests a text file that maps scanline keys to yes or no answers. Each test writes a starting file
 * in its own directory, looks keys up through GSScanlineUsageFile, and compares the answers, the
 * captured log lines and the bytes left on disk. An unknown key answers no and causes the whole
 * file to be rewritten, sorted by key. When that rewrite fails, the old file must survive.
 */
#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSScanlineUsageFile.h"
#include "common/EnvironmentSwitches.h"
#include "common/FailureSeams.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	std::vector<std::string> g_lines;
	void Capture(LogLevel, ConsoleColour, std::string_view line) { g_lines.emplace_back(line); }

	class UsageFile : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The process id and test name keep parallel runs out of each other's directory.
			dir = fs::temp_directory_path() / ("swusage-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::remove_all(dir);
			fs::create_directories(dir);
			path = (dir / "usage.txt").string();
			g_lines.clear();
			Log::SetHostCallback(LOGLEVEL_DEV, Capture);
		}
		void TearDown() override
		{
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			fs::remove_all(dir);
		}
		void Write(const std::string& text) { std::ofstream(path) << text; }
		std::string Read()
		{
			std::ifstream in(path);
			std::stringstream ss;
			ss << in.rdbuf();
			return ss.str();
		}
		// Builds the line a rewrite must produce: 16 upper-case hex digits, the answer, then the
		// key's description. Key 0x10 with N starts with 0000000000000010 N.
		static std::string Line(uint64_t key, char answer)
		{
			char buf[32];
			std::snprintf(buf, sizeof(buf), "%016llX %c ", static_cast<unsigned long long>(key), answer);
			return buf + DescribeScanlineKey(key) + "\n";
		}
		fs::path dir;
		std::string path;
	};

	TEST_F(UsageFile, UnsetVariableMeansNoFile)
	{
		// The variable belongs to whoever started the run, so the test steps aside when it is set.
		if (envsw::value("USE_C_DRAW_SCANLINE"))
			GTEST_SKIP() << "USE_C_DRAW_SCANLINE is set for this run";
		EXPECT_EQ(GetScanlineUsageFile(), nullptr);
		EXPECT_FALSE(isa_sse4::GSDrawScanline::LookupCDrawScanlineUsage(1));
	}

	TEST_F(UsageFile, MissingFileIsCreatedWithTheFirstKey)
	{
		GSScanlineUsageFile f(path);
		const uint64_t key = 0x000180003FC0404Full;
		EXPECT_FALSE(f.Lookup(key));
		EXPECT_EQ(Read(), Line(key, 'N'));
		EXPECT_TRUE(g_lines.empty());
	}

	TEST_F(UsageFile, ReadsAnswersAndRewritesInKeyOrder)
	{
		// Covers lower-case answers, a bad answer, a blank line and a duplicate key. The bad
		// answer is logged yet key 1 stays known as N; ab and AB are the same key and the later Y
		// replaces the n.
		Write("ff N whatever\n0 y\n1 x\n\nab n\nAB Y later wins\n");
		GSScanlineUsageFile f(path);
		EXPECT_TRUE(f.Lookup(0));
		EXPECT_FALSE(f.Lookup(1));
		EXPECT_TRUE(f.Lookup(0xAB));
		ASSERT_EQ(g_lines.size(), 2u);
		EXPECT_NE(g_lines[0].find("Failed to parse 1 x: Not y/n"), std::string::npos) << g_lines[0];
		EXPECT_NE(g_lines[1].find("Failed to process line "), std::string::npos) << g_lines[1];
		// Nothing new yet: the file is as it was.
		EXPECT_EQ(Read(), "ff N whatever\n0 y\n1 x\n\nab n\nAB Y later wins\n");
		EXPECT_FALSE(f.Lookup(0x10));
		// Order is numeric, so FF moves from first to last, and the free text after each answer
		// gives way to the description.
		EXPECT_EQ(Read(), Line(0, 'Y') + Line(1, 'N') + Line(0x10, 'N') + Line(0xAB, 'Y') + Line(0xFF, 'N'));
		// Later edits are not read back: the answer stays.
		Write("0 n\n");
		EXPECT_TRUE(f.Lookup(0));
	}

	TEST_F(UsageFile, FailedRewriteKeepsTheFile)
	{
		Write("5 Y\n");
		fs::create_directories(path + ".tmp"); // the rewrite cannot create its temporary
		GSScanlineUsageFile f(path);
		// The answers in memory do not depend on the write succeeding: 6 still gets its no and 5
		// keeps its yes.
		EXPECT_FALSE(f.Lookup(6));
		EXPECT_TRUE(f.Lookup(5));
		ASSERT_EQ(g_lines.size(), 1u);
		EXPECT_NE(g_lines[0].find("Failed to write C draw scanline usage config: "), std::string::npos) << g_lines[0];
		EXPECT_EQ(Read(), "5 Y\n");
	}

	// Each file step of the rewrite (open, write, flush, sync, rename) failed in
	// turn: the file is the old one or the new one whole, and nothing is beside it.
	TEST_F(UsageFile, ARewriteFailedAtAnyStepKeepsTheFileWhole)
	{
		uint32_t failing = 0;
		// Fails step n of the rewrite, starting at 1, until n lies beyond the last step and the
		// rewrite goes through.
		for (uint32_t n = 1;; ++n)
		{
			SCOPED_TRACE(testing::Message() << "step " << n);
			Write("5 Y\n");
			GSScanlineUsageFile f(path);
			uint32_t passed = 0;
			{
				// The seam covers just the lookup. The count is read while it is still in place,
				// and it ends before the directory is inspected.
				const FailureSeams::Scoped seam(FailureSeams::Kind::FileWrite, n);
				EXPECT_FALSE(f.Lookup(6));
				passed = FailureSeams::passed(FailureSeams::Kind::FileWrite);
			}
			// Fewer than n steps passed, so the failure was not reached. With five steps this
			// first holds at n = 6.
			const bool rewritten = passed < n;
			EXPECT_EQ(Read(), rewritten ? Line(5, 'Y') + Line(6, 'N') : "5 Y\n");
			// The single entry is usage.txt; a leftover temporary would make it two.
			EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
			if (rewritten)
				break;
			++failing;
		}
		// Guards against an empty test: if the seam were not hit, the loop would end at n = 1
		// without a failed rewrite.
		EXPECT_GE(failing, 4u);
	}
} // namespace
