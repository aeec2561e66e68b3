/*
 * Pins down how paths are taken apart, joined, canonicalised and resolved. All but the last test
 * work purely on strings, mostly from tables of input and expected result. The last one builds a
 * small tree with symbolic links in a temporary directory, resolves paths through it and removes
 * it again.
 */
#include "common/FileUtil.h"
#include "common/PathUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

TEST(PathUtil, Pieces)
{
	EXPECT_EQ(PathUtil::GetDirectory("/dir/sub/file.txt"), "/dir/sub");
	// A path without a slash gives a view with a null pointer, while "/file.txt" gives an empty
	// view with a real one. Comparing with "" cannot tell them apart, hence the checks on data().
	EXPECT_EQ(PathUtil::GetDirectory("file.txt").data(), nullptr);
	EXPECT_EQ(PathUtil::GetDirectory("/file.txt"), "");
	EXPECT_NE(PathUtil::GetDirectory("/file.txt").data(), nullptr);

	EXPECT_EQ(PathUtil::GetFileName("/dir/file.txt"), "file.txt");
	EXPECT_EQ(PathUtil::GetFileName("file.txt"), "file.txt");
	EXPECT_EQ(PathUtil::GetFileName("/dir/"), "");

	// Only the last extension is cut off. A leading dot counts as its start too, so ".hidden" has
	// an empty title.
	EXPECT_EQ(PathUtil::GetFileTitle("/dir/archive.tar.gz"), "archive.tar");
	EXPECT_EQ(PathUtil::GetFileTitle("/dir/.hidden"), "");
	EXPECT_EQ(PathUtil::GetFileTitle("/dir.old/file"), "file");

	EXPECT_EQ(PathUtil::GetExtension("/dir/archive.tar.gz"), "gz");
	EXPECT_EQ(PathUtil::GetExtension("/dir.old/file"), "old/file");
	EXPECT_EQ(PathUtil::GetExtension("/dir/file"), "");

	EXPECT_EQ(PathUtil::ReplaceFileName("/dir/old.png", "new.png"), "/dir/new.png");
	EXPECT_EQ(PathUtil::ReplaceFileName("old.png", "new.png"), "new.png");
	EXPECT_EQ(PathUtil::ReplaceFileName("", "new.png"), "new.png");
}

TEST(PathUtil, JoinNormalisesSeparators)
{
	struct Row
	{
		const char* first;
		const char* second;
		const char* joined;
	};
	// Runs of slashes shrink to one and trailing ones go. An empty first part still gets a
	// separator and so yields an absolute path, whereas "rel" stays relative.
	const Row rows[] = {
		{"/a/", "/b/", "/a/b"},
		{"", "x", "/x"},
		{"/a//b///", "c//d", "/a/b/c/d"},
		{"rel", "file", "rel/file"},
		{"/", "x", "/x"},
		{"/a", "", "/a"},
	};
	for (const Row& r : rows)
		EXPECT_EQ(PathUtil::Join(r.first, r.second), r.joined) << r.first << " + " << r.second;

	std::string target = "/base/";
	PathUtil::AppendNormalized(target, "//x//y");
	EXPECT_EQ(target, "/base/x/y");
}

TEST(PathUtil, Canonicalisation)
{
	struct Row
	{
		// A std::string and not a char pointer, so that a row can hold a NUL in the middle, given
		// with its explicit length of 4.
		std::string path;
		std::string canonical;
	};
	// ".." at the root stays at the root. Only a component that is exactly ".." climbs, so "..b"
	// and "c.." are ordinary names.
	const Row rows[] = {
		{"/a/b/../c", "/a/c"},
		{"/a/./b/.", "/a/b"},
		{"//a///b//", "/a/b"},
		{"/a/b/", "/a/b"},
		{"/..", "/"},
		{"/../../x", "/x"},
		{"/a/b/../../..", "/"},
		{"/", "/"},
		{"/a/..b/c..", "/a/..b/c.."},
		// Relative paths are left as they are.
		{"a/../b//", "a/../b//"},
		{"", ""},
		// An embedded NUL cannot name a file.
		{std::string("/a\0b", 4), ""},
	};
	for (const Row& r : rows)
		EXPECT_EQ(PathUtil::ToNativeCanonical(r.path), r.canonical) << r.path;
}

TEST(PathUtil, SplitComponents)
{
	using V = std::vector<std::string_view>;
	// Empty components vanish, and the leading slash leaves no trace in the result.
	EXPECT_EQ(PathUtil::SplitComponents("/a//b/c/"), (V{"a", "b", "c"}));
	EXPECT_EQ(PathUtil::SplitComponents("rel/x"), (V{"rel", "x"}));
	EXPECT_EQ(PathUtil::SplitComponents("///"), V{});
}

TEST(PathUtil, ResolveRealPathFollowsLinksAsFarAsThePathExists)
{
	char tmpl[] = "/tmp/brontal-path-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	// The temporary directory may itself be reached through a link. Resolving it first makes the
	// expected paths below comparable.
	const std::string root = PathUtil::ResolveRealPath(tmpl);
	ASSERT_TRUE(FileUtil::CreateDirectoryPath(root + "/real/inner", true, nullptr));
	ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
	// A relative link target counts from the directory that holds the link, not from the working
	// directory.
	ASSERT_EQ(symlink("real/inner", (root + "/rel").c_str()), 0);

	EXPECT_EQ(PathUtil::ResolveRealPath(root + "/link/inner"), root + "/real/inner");
	EXPECT_EQ(PathUtil::ResolveRealPath(root + "//link//inner/"), root + "/real/inner");
	EXPECT_EQ(PathUtil::ResolveRealPath(root + "/rel"), root + "/real/inner");
	// The missing rest is appended as it is.
	EXPECT_EQ(PathUtil::ResolveRealPath(root + "/link/missing/link"), root + "/real/missing/link");

	// Relative paths start at the working directory.
	const std::string cwd = FileUtil::GetWorkingDirectory();
	// The working directory belongs to the whole process, so it is put back before the tree is
	// removed.
	ASSERT_EQ(chdir(root.c_str()), 0);
	EXPECT_EQ(PathUtil::ResolveRealPath("link/inner"), root + "/real/inner");
	ASSERT_EQ(chdir(cwd.c_str()), 0);

	std::system(("rm -rf '" + root + "'").c_str());
}
