/*
 * Pins the texts ErrorInfo builds for its kinds of error, and the way SharedLibrary names, opens,
 * searches and closes a library. The two meet in Open, which fills an ErrorInfo on failure. The
 * library tests load the system's zlib, so it has to be installed where they run.
 */
#include "common/ErrorInfo.h"
#include "common/SharedLibrary.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrorInfo, Descriptions)
{
	ErrorInfo e;
	EXPECT_EQ(e.GetKind(), ErrorInfo::Kind::None);
	EXPECT_TRUE(e.GetDescription().empty());

	ErrorInfo::SetErrno(&e, ENOENT);
	EXPECT_EQ(e.GetKind(), ErrorInfo::Kind::Errno);
	EXPECT_EQ(e.GetDescription(), "errno 2: No such file or directory");
	// Assigning replaces the earlier description rather than adding to it; the prefix stands
	// before the errno text.
	e.AssignErrno("Opening x failed: ", EACCES);
	EXPECT_EQ(e.GetDescription(), "Opening x failed: errno 13: Permission denied");

	ErrorInfo::SetString(&e, "Path is empty.");
	EXPECT_EQ(e.GetKind(), ErrorInfo::Kind::String);
	EXPECT_EQ(e.GetDescription(), "Path is empty.");

	ErrorInfo::SetWin32(&e, "Loading x failed: ", 126);
	EXPECT_EQ(e.GetKind(), ErrorInfo::Kind::Win32);
	EXPECT_EQ(e.GetDescription(), "Loading x failed: Win32 Error 126: <Could not resolve system error ID>");

	// HRESULT codes print as eight upper-case hex digits padded with zeros, so 0x1F reads
	// 0000001F, whereas Win32 codes print in decimal.
	ErrorInfo::SetHResult(&e, "", static_cast<long>(0x8007007Au));
	EXPECT_EQ(e.GetKind(), ErrorInfo::Kind::HResult);
	EXPECT_EQ(e.GetDescription(), "HRESULT 8007007A: <Could not resolve system error ID>");
	EXPECT_EQ(ErrorInfo::FromHResult(0x1F).GetDescription(), "HRESULT 0000001F: <Could not resolve system error ID>");
	EXPECT_EQ(ErrorInfo::FromWin32(5).GetDescription(), "Win32 Error 5: <Could not resolve system error ID>");

	ErrorInfo::AddPrefix(&e, "outer: ");
	EXPECT_EQ(e.GetDescription(), "outer: HRESULT 8007007A: <Could not resolve system error ID>");
}

TEST(ErrorInfo, NullRecordsAreIgnored)
{
	// There is nothing to compare: the test passes if none of these calls touches the null record.
	ErrorInfo::SetString(nullptr, "x");
	ErrorInfo::SetErrno(nullptr, EINVAL);
	ErrorInfo::SetErrno(nullptr, "p", EINVAL);
	ErrorInfo::SetWin32(nullptr, "p", 5);
	ErrorInfo::SetHResult(nullptr, "p", 5);
	ErrorInfo::AddPrefix(nullptr, "p");
}

TEST(SharedLibrary, VersionedFilenames)
{
	EXPECT_EQ(SharedLibrary::GetVersionedFilename("avcodec", 59, -1), "libavcodec.so.59");
	EXPECT_EQ(SharedLibrary::GetVersionedFilename("shaderc_shared", -1, -1), "libshaderc_shared.so");
	EXPECT_EQ(SharedLibrary::GetVersionedFilename("vulkan", 1, 2), "libvulkan.so.1.2");
	// A negative major drops the minor too.
	EXPECT_EQ(SharedLibrary::GetVersionedFilename("x", -1, 3), "libx.so");
}

TEST(SharedLibrary, OpensFindsSymbolsAndCloses)
{
	SharedLibrary lib;
	ErrorInfo error;
	// An assertion that ends the test, since the symbol calls below need an open library.
	ASSERT_TRUE(lib.Open(SharedLibrary::GetVersionedFilename("z", 1), &error)) << error.GetDescription();
	EXPECT_TRUE(lib.IsOpen());

	using VersionFn = const char* (*)();
	VersionFn version = nullptr;
	ASSERT_TRUE(lib.GetSymbol("zlibVersion", &version));
	// Calling through the pointer shows that the symbol was really resolved; zlib 1.x reports a
	// version that begins with 1.
	EXPECT_EQ(version()[0], '1');
	EXPECT_EQ(lib.GetSymbol("brontal_no_such_symbol"), nullptr);

	SharedLibrary moved(std::move(lib));
	// The move hands over the open library, so the source must read as closed and only the new
	// owner closes it.
	EXPECT_FALSE(lib.IsOpen());
	EXPECT_TRUE(moved.IsOpen());
	moved.Close();
	EXPECT_FALSE(moved.IsOpen());
	// A second Close does nothing, and a lookup on a closed library gives null.
	moved.Close();
	EXPECT_EQ(moved.GetSymbol("zlibVersion"), nullptr);
}

TEST(SharedLibrary, MissingLibraryIsReported)
{
	SharedLibrary lib;
	ErrorInfo error;
	EXPECT_FALSE(lib.Open("libbrontal_no_such_library.so.7", &error));
	EXPECT_FALSE(lib.IsOpen());
	// The loader explains its failure in words rather than with an errno value, hence the String
	// kind.
	EXPECT_EQ(error.GetKind(), ErrorInfo::Kind::String);
	EXPECT_EQ(error.GetDescription().rfind("Loading libbrontal_no_such_library.so.7 failed: ", 0), 0u) << error.GetDescription();
	EXPECT_NE(error.GetDescription().find("cannot open shared object file"), std::string::npos) << error.GetDescription();

	// The 14 characters include the NUL and what follows it. Cut at the NUL the name would be
	// libz.so.1, which loads, so the whole name has to be refused. The null error pointer is
	// accepted as well.
	EXPECT_FALSE(lib.Open(std::string_view("libz.so.1\0evil", 14), nullptr));
}
