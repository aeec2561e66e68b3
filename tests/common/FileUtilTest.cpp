/*
 * Exercises FileUtil on real files: creating directories, stat and delete, whole-file reads,
 * searches and the replacement of a file. The fixture gives a test its own temporary directory and
 * removes it afterwards, so the tests share no files. Expected error texts hold Linux errno
 * numbers and messages. The replacement tests use FailureSeams to make one write step after
 * another fail and look at what is left on disk.
 */
#include "common/ErrorInfo.h"
#include "common/FailureSeams.h"
#include "common/FileUtil.h"
#include "common/PathUtil.h"
#include "common/ProgressCallback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	class FileUtilTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// mkdtemp writes the final name over the X characters, so this has to be a writable
			// array and not a pointer to a literal.
			char tmpl[] = "/tmp/brontal-file-XXXXXX";
			ASSERT_NE(mkdtemp(tmpl), nullptr);
			// Links in the temporary path are resolved first, so paths built from the root can be
			// compared as plain strings.
			m_root = PathUtil::ResolveRealPath(tmpl);
		}
		void TearDown() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

		std::string P(std::string_view rel) const { return PathUtil::Join(m_root, rel); }
		// A failed assertion in here ends just this helper: the test is marked as failed but goes
		// on with its next line.
		void Write(std::string_view rel, std::string_view text) const
		{
			ASSERT_TRUE(FileUtil::WriteBinaryFile(P(rel), text.data(), text.size()));
		}

		std::string m_root;
	};

	// Keeps the order of the results, so comparing the names also checks the sorting.
	std::vector<std::string> Names(const FileUtil::FindResultsArray& results)
	{
		std::vector<std::string> names;
		for (const auto& e : results)
			names.push_back(e.FileName);
		return names;
	}

	// A progress sink that asks for a stop from the first time it is queried; the other overrides
	// exist because the interface needs them.
	class StopSink final : public ProgressCallback
	{
	public:
		void PushState() override {}
		void PopState() override {}
		bool StopRequested() const override { return true; }
		bool CanStop() const override { return true; }
		void SetCanStop(bool) override {}
		void SetTitle(const char*) override {}
		void SetStatusText(const char*) override {}
		void SetProgressRange(uint32_t) override {}
		void SetProgressValue(uint32_t) override {}
		void IncrementProgressValue() override {}
		void FinishProgress() override {}
		void ReportError(const char*) override {}
		void ReportWarning(const char*) override {}
		void ReportInfo(const char*) override {}
		void ReportDebug(const char*) override {}
		void AlertError(const char*) override {}
		bool AskYesNo(const char*) override { return false; }
		void AlertInfo(const char*) override {}
	};
} // namespace

TEST_F(FileUtilTest, CreateDirectoryPath)
{
	ErrorInfo error;
	// Without recursion a missing parent fails.
	EXPECT_FALSE(FileUtil::CreateDirectoryPath(P("a/b/c"), false, &error));
	EXPECT_EQ(error.GetKind(), ErrorInfo::Kind::Errno);
	EXPECT_EQ(error.GetDescription(), "mkdir() failed: errno 2: No such file or directory");

	EXPECT_TRUE(FileUtil::CreateDirectoryPath(P("a/b/c"), true, &error));
	EXPECT_TRUE(FileUtil::DirectoryExists(P("a/b/c")));
	// Existing directories are fine, with or without trailing separators.
	EXPECT_TRUE(FileUtil::CreateDirectoryPath(P("a/b/c/"), false, &error));
	// The path reduces to a/b/d under the root: doubled separators, "." and ".." are all accepted,
	// and only d is new.
	EXPECT_TRUE(FileUtil::CreateDirectoryPath(m_root + "//a/./b/../b/d//", true, &error));
	EXPECT_TRUE(FileUtil::DirectoryExists(P("a/b/d")));

	Write("file", "x");
	// An existing directory counts as success, but a plain file of that name must still fail with
	// EEXIST.
	EXPECT_FALSE(FileUtil::CreateDirectoryPath(P("file"), true, &error));
	EXPECT_EQ(error.GetDescription(), "mkdir() failed: errno 17: File exists");
	// Here a file stands where a parent directory is needed, so even the recursive form can't go
	// on.
	EXPECT_FALSE(FileUtil::CreateDirectoryPath(P("file/sub/deeper"), true, &error));
	EXPECT_EQ(error.GetDescription(), "mkdir() failed: errno 20: Not a directory");

	EXPECT_FALSE(FileUtil::CreateDirectoryPath("", true, &error));
	EXPECT_EQ(error.GetDescription(), "Path is empty.");

	EXPECT_TRUE(FileUtil::EnsureDirectoryExists(P("a"), false, &error));
	EXPECT_TRUE(FileUtil::EnsureDirectoryExists(P("e/f"), true, &error));
	EXPECT_TRUE(FileUtil::DirectoryExists(P("e/f")));
}

TEST_F(FileUtilTest, ExistsStatAndDelete)
{
	Write("f.bin", "12345");
	ASSERT_TRUE(FileUtil::CreateDirectoryPath(P("d"), false, nullptr));
	EXPECT_TRUE(FileUtil::FileExists(P("f.bin")));
	EXPECT_FALSE(FileUtil::FileExists(P("d")));
	EXPECT_TRUE(FileUtil::DirectoryExists(P("d")));
	EXPECT_FALSE(FileUtil::DirectoryExists(P("f.bin")));
	EXPECT_FALSE(FileUtil::FileExists(""));
	EXPECT_FALSE(FileUtil::FileExists(P("missing")));

	FileUtil::FileStat st;
	ASSERT_TRUE(FileUtil::StatFile(P("f.bin"), &st));
	EXPECT_EQ(st.Size, 5);
	EXPECT_EQ(st.Attributes & FileUtil::ATTRIBUTE_DIRECTORY, 0u);
	// The time is in seconds since 1970, so a field left at zero would fail.
	EXPECT_GT(st.ModificationTime, 1600000000);
	EXPECT_LE(st.CreationTime, st.ModificationTime + 1);
	ASSERT_TRUE(FileUtil::StatFile(P("d"), &st));
	EXPECT_NE(st.Attributes & FileUtil::ATTRIBUTE_DIRECTORY, 0u);
	EXPECT_FALSE(FileUtil::StatFile(P("missing"), &st));
	EXPECT_FALSE(FileUtil::StatFile("", &st));

	// Without any write bit in its mode the file has to show the read-only attribute.
	chmod(P("f.bin").c_str(), 0444);
	ASSERT_TRUE(FileUtil::StatFile(P("f.bin"), &st));
	EXPECT_NE(st.Attributes & FileUtil::ATTRIBUTE_READ_ONLY, 0u);

	ErrorInfo error;
	EXPECT_FALSE(FileUtil::DeleteFilePath("", &error));
	EXPECT_EQ(error.GetDescription(), "Path is empty.");
	// A directory gets the same answer as a missing path, because this call deletes files only.
	EXPECT_FALSE(FileUtil::DeleteFilePath(P("d"), &error));
	EXPECT_EQ(error.GetDescription(), "File does not exist.");
	EXPECT_FALSE(FileUtil::DeleteFilePath(P("missing"), &error));
	EXPECT_EQ(error.GetDescription(), "File does not exist.");
	// The file still has mode 0444 here: on Linux, removing a name needs write permission on the
	// directory, not on the file.
	EXPECT_TRUE(FileUtil::DeleteFilePath(P("f.bin"), &error));
	EXPECT_FALSE(FileUtil::FileExists(P("f.bin")));
}

TEST_F(FileUtilTest, ReadAndWholeFileFromAnyPosition)
{
	const std::string text = "0123456789abcdef";
	Write("t.txt", text);
	FileUtil::ManagedCFilePtr f = FileUtil::OpenManagedFile(P("t.txt"), "rb", nullptr);
	ASSERT_TRUE(f);
	// Starting at 7 shows two rules: measuring returns to 7, while reading everything starts from
	// the first byte and gives all 16.
	ASSERT_EQ(FileUtil::FSeek64(f.get(), 7, SEEK_SET), 0);
	EXPECT_EQ(FileUtil::GetOpenFileSize(f.get()), 16);
	EXPECT_EQ(FileUtil::FTell64(f.get()), 7) << "measuring keeps the position";
	const auto bytes = FileUtil::ReadAllBytes(f.get());
	ASSERT_TRUE(bytes);
	EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
	// The read above moved the position, so it is set again to check the text reader from the
	// middle too.
	ASSERT_EQ(FileUtil::FSeek64(f.get(), 3, SEEK_SET), 0);
	EXPECT_EQ(FileUtil::ReadAllText(f.get()), text);

	EXPECT_EQ(FileUtil::ReadTextFile(P("t.txt")), text);
	EXPECT_FALSE(FileUtil::ReadBinaryFile(P("missing")));

	// Null data is allowed with a length of zero and still creates the file.
	ASSERT_TRUE(FileUtil::WriteBinaryFile(P("empty"), nullptr, 0));
	const auto empty = FileUtil::ReadBinaryFile(P("empty"));
	// An empty file gives a value that holds no bytes; a missing file gives no value at all.
	ASSERT_TRUE(empty);
	EXPECT_TRUE(empty->empty());

	EXPECT_FALSE(FileUtil::WriteBinaryFile(P("no/such/dir/x"), "x", 1));
	ErrorInfo error;
	EXPECT_EQ(FileUtil::OpenFile(P("missing"), "rb", &error), nullptr);
	EXPECT_EQ(error.GetDescription(), "errno 2: No such file or directory");
	// The 7 characters are /tmp, a NUL and /x. The name must be refused as a whole, not shortened
	// to /tmp, which exists.
	EXPECT_EQ(FileUtil::OpenFile(std::string_view("/tmp\0/x", 7), "rb", &error), nullptr);
	EXPECT_EQ(error.GetKind(), ErrorInfo::Kind::Errno);

	// A stream that cannot seek cannot be measured.
	int fds[2];
	// The write end stays open during the checks, so a reader that ignored the failed seek would
	// wait forever for data.
	ASSERT_EQ(pipe(fds), 0);
	std::FILE* pipeRead = fdopen(fds[0], "rb");
	EXPECT_EQ(FileUtil::GetOpenFileSize(pipeRead), -1);
	EXPECT_FALSE(FileUtil::ReadAllBytes(pipeRead));
	std::fclose(pipeRead);
	// fclose has already closed the read end through the stream; the write end is a plain
	// descriptor and is closed by itself.
	close(fds[1]);
}

TEST_F(FileUtilTest, ProgramAndWorkingDirectory)
{
	const std::string exe = FileUtil::GetProgramPath();
	EXPECT_TRUE(PathUtil::IsAbsolute(exe));
	// Tied to the name of the test program: renaming that target means changing this string.
	EXPECT_EQ(PathUtil::GetFileName(exe), "common_tests");
	EXPECT_TRUE(FileUtil::DirectoryExists(FileUtil::GetWorkingDirectory()));
}

TEST_F(FileUtilTest, FindFilesOptions)
{
	ASSERT_TRUE(FileUtil::CreateDirectoryPath(P("sub/deep"), true, nullptr));
	ASSERT_TRUE(FileUtil::CreateDirectoryPath(P(".hiddendir"), true, nullptr));
	Write("B.png", "bb");
	Write("a.txt", "a");
	Write(".hidden.png", "h");
	Write("sub/c.PNG", "ccc");
	Write("sub/deep/d.png", "dddd");
	Write(".hiddendir/e.png", "e");

	FileUtil::FindResultsArray results;
	using namespace FileUtil::FindOption;

	// Sorting ignores case: by byte value "B.png" would come before "a.txt". The dot file and the
	// contents of sub are left out, as neither hidden entries nor recursion were asked for.
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "*", Files | SortByName | RelativePaths, &results));
	EXPECT_EQ(Names(results), (std::vector<std::string>{"a.txt", "B.png"}));

	// Recursive listing: a directory's children come first; with sorting, folders lead.
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "*", Recursive | Files | Folders | RelativePaths, &results));
	auto names = Names(results);
	// A name that isn't found gets the index names.size(), which is why the count is checked
	// before the order.
	const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
	// Four files (B.png, a.txt, sub/c.PNG, sub/deep/d.png) and the two folders sub and sub/deep;
	// hidden entries don't count.
	EXPECT_EQ(names.size(), 6u);
	EXPECT_LT(at("sub/deep/d.png"), at("sub/deep"));
	EXPECT_LT(at("sub/deep"), at("sub"));

	// With a wildcard the match ignores case, so *.png also finds c.PNG.
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "*.png", Recursive | Files | IncludeHidden | SortByName | RelativePaths, &results));
	EXPECT_EQ(Names(results),
		(std::vector<std::string>{".hidden.png", ".hiddendir/e.png", "B.png", "sub/c.PNG", "sub/deep/d.png"}));
	// Index 2 is B.png, written above with two bytes.
	EXPECT_EQ(results[2].Size, 2);

	// Full paths, and folders only.
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "*", Folders | IncludeHidden | SortByName, &results));
	EXPECT_EQ(Names(results), (std::vector<std::string>{P(".hiddendir"), P("sub")}));
	EXPECT_NE(results[0].Attributes & FileUtil::ATTRIBUTE_DIRECTORY, 0u);

	// Without wildcards the name must match exactly, case included.
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "c.PNG", Recursive | Files, &results));
	EXPECT_EQ(Names(results), std::vector<std::string>{P("sub/c.PNG")});
	// The array still holds c.PNG from the search before, so finding it empty shows that a failed
	// search clears old results.
	EXPECT_FALSE(FileUtil::FindFiles(m_root, "c.png", Recursive | Files, &results));
	EXPECT_TRUE(results.empty());

	// Keeping results: nothing new is still a failure.
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "a.txt", Files, &results));
	// The return value tells whether this call found something, not whether the array holds
	// entries.
	EXPECT_FALSE(FileUtil::FindFiles(m_root, "none*", Files | KeepResults, &results));
	EXPECT_EQ(results.size(), 1u);
	EXPECT_TRUE(FileUtil::FindFiles(m_root, "B.png", Files | KeepResults, &results));
	EXPECT_EQ(results.size(), 2u);

	EXPECT_FALSE(FileUtil::FindFiles("", "*", Files, &results));
	EXPECT_FALSE(FileUtil::FindFiles(P("missing"), "*", Files, &results));
}

TEST_F(FileUtilTest, FindFilesDoesNotLoopThroughLinks)
{
	ASSERT_TRUE(FileUtil::CreateDirectoryPath(P("a/b"), true, nullptr));
	Write("a/b/f.txt", "f");
	// One link leads from a/b back to a, the other from a up to the root. Followed, they would
	// give f.txt again under longer paths such as a/up/a/b/f.txt, without end.
	ASSERT_EQ(symlink(P("a").c_str(), P("a/b/back").c_str()), 0);
	ASSERT_EQ(symlink("..", P("a/up").c_str()), 0);

	FileUtil::FindResultsArray results;
	using namespace FileUtil::FindOption;
	ASSERT_TRUE(FileUtil::FindFiles(m_root, "*", Recursive | Files | RelativePaths, &results));
	EXPECT_EQ(Names(results), std::vector<std::string>{"a/b/f.txt"});
}

TEST_F(FileUtilTest, FindFilesStopsWhenAsked)
{
	Write("x", "x");
	// Starts with three entries, so the array can only be empty afterwards if the stopped search
	// cleared it.
	FileUtil::FindResultsArray results(3);
	StopSink stop;
	EXPECT_FALSE(FileUtil::FindFiles(m_root, "*", FileUtil::FindOption::Files, &results, &stop));
	EXPECT_TRUE(results.empty());
	// The same search without a stop request succeeds, so the failure above comes from the stop
	// and not from the directory.
	EXPECT_TRUE(FileUtil::FindFiles(m_root, "*", FileUtil::FindOption::Files, &results, &nullProgressCallbacks));
}

// Every way a file is replaced: the target ends old or new and whole, nothing
// is left beside it, and each step (open, write, flush, sync, rename) can fail
// without harm.
TEST_F(FileUtilTest, ReplacingAFileLeavesItWholeAndNoTemp)
{
	const std::string fresh(100000, 'n');
	struct Case
	{
		const char* name;
		// Returns true only if the new contents are in place under the target's name.
		std::function<bool(const std::string& target)> replace;
		// The fewest steps that must be seen to fail. Without this bound, a method whose steps no
		// longer reach the seam would pass after a single round.
		uint32_t leastSteps;
	};
	const Case cases[] = {
		{"contents", [&](const std::string& t) { return FileUtil::ReplaceFileContents(t, ".tmp", fresh.data(), fresh.size(), 4096); }, 5},
		{"writer", [&](const std::string& t) {
			 return FileUtil::ReplaceFile(t, ".part", [&](std::FILE* f) { return std::fwrite(fresh.data(), 1, fresh.size(), f) == fresh.size(); });
		 }, 4},
		{"stream",
			[&](const std::string& t) {
				// A failed open gives null, which is passed on to CommitReplacement; that call
				// must then report failure.
				std::FILE* f = FileUtil::OpenReplacement(t + ".x");
				if (f && std::fwrite(fresh.data(), 1, fresh.size(), f) != fresh.size())
					return false;
				return FileUtil::CommitReplacement(f, t + ".x", t);
			}, 4},
		{"written elsewhere",
			[&](const std::string& t) {
				return FileUtil::WriteBinaryFile(t + ".w", fresh.data(), fresh.size()) && FileUtil::CommitReplacement(t + ".w", t);
			}, 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string target = P("file.bin");
		uint32_t failing = 0;
		// Round n makes step n fail. For a method with five steps, rounds 1 to 5 must fail and
		// leave "old"; in round 6 just five steps pass, so nothing was made to fail, the
		// replacement must succeed and the loop ends.
		for (uint32_t n = 1;; ++n)
		{
			SCOPED_TRACE(testing::Message() << "step " << n);
			// Done before the seam exists, so that preparing the file can't be the step that
			// fails.
			Write("file.bin", "old");
			bool ok = false;
			uint32_t passed = 0;
			{
				const FailureSeams::Scoped seam(FailureSeams::Kind::FileWrite, n);
				ok = c.replace(target);
				// Read while the seam is still in force; the block then ends it, so the checks
				// below run without forced failures.
				passed = FailureSeams::passed(FailureSeams::Kind::FileWrite);
			}
			// A target that has vanished reads as "?", which equals neither the old nor the new
			// contents.
			EXPECT_EQ(FileUtil::ReadTextFile(target).value_or("?"), ok ? fresh : "old");
			// The target has to be the one entry in the directory, so a temporary file left under
			// any name is noticed.
			EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_root), std::filesystem::directory_iterator()), 1);
			if (passed < n)
			{
				EXPECT_TRUE(ok);
				break;
			}
			EXPECT_FALSE(ok);
			++failing;
		}
		EXPECT_GE(failing, c.leastSteps);
	}
}

TEST_F(FileUtilTest, AFailedReplacementKeepsTheTargetAndFollowsNoLink)
{
	Write("file.bin", "old");
	Write("elsewhere", "theirs");
	// A writer that gives up.
	EXPECT_FALSE(FileUtil::ReplaceFile(P("file.bin"), ".tmp", [](std::FILE* f) {
		// Some text is written before giving up, so there is a half-filled temporary file to
		// remove.
		std::fputs("half", f);
		return false;
	}));
	EXPECT_EQ(FileUtil::ReadTextFile(P("file.bin")).value_or("?"), "old");
	EXPECT_FALSE(FileUtil::FileExists(P("file.bin.tmp")));
	// A link where the temp goes is not written through.
	ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("file.bin.tmp").c_str()), 0);
	// The temporary name is taken by the link, so the replacement must fail; writing through it
	// would overwrite "elsewhere".
	EXPECT_FALSE(FileUtil::ReplaceFileContents(P("file.bin"), ".tmp", "new", 3, 4096));
	EXPECT_EQ(FileUtil::ReadTextFile(P("elsewhere")).value_or("?"), "theirs");
	EXPECT_EQ(FileUtil::ReadTextFile(P("file.bin")).value_or("?"), "old");
	// A temp in a folder that does not exist.
	EXPECT_FALSE(FileUtil::ReplaceFileContents(P("none/file.bin"), ".tmp", "new", 3, 4096));
	// errno must still hold the cause when the call returns, so clean-up after the failed open may
	// not change it.
	EXPECT_EQ(errno, ENOENT);
}
