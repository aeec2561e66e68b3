/*
 * Drives the guest's stdio handlers and the fio file calls against real folders, checking results,
 * report texts and what ends up on disk. A fixture builds a temporary tree with a host, a disc and
 * a card folder and hands it to the runtime. Each test then places strings and numbers in guest
 * memory and registers, calls a handler as guest code would, and reads v0. Stream handles, the
 * handle counter and the limits on repeated reports outlive a single test, so some tests reset or
 * empty them before they count anything.
 */
#include "runtime/sdk/GuestStdio.h"

#include "SdkTestSupport.h"
#include "support/TestSupport.h"
#include "common/FailureSeams.h"
#include "runtime/FioFileTable.h"
#include "runtime/KW2Runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kw2_stubs;

class GuestStdio : public SdkTest
{
protected:
	void SetUp() override
	{
		SdkTest::SetUp();
		// Reports are rate limited by state that outlives a test. Without the reset, a text
		// already reported by an earlier test could be held back here.
		resetGuestStdioReportsForTesting();
		// Process id and test name together keep test processes running side by side out of each
		// other's folders.
		root = fs::temp_directory_path() / ("brontal_stdio_" + std::to_string(::getpid()) + "_"
			+ ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(root);
		fs::create_directories(root / "host" / "Data");
		fs::create_directories(root / "disc" / "DATA");
		fs::create_directories(root / "mc");
		// The same three folders are kept twice: in roots for direct calls to the path
		// translation, and in the runtime's paths for the handlers.
		roots = {root / "host", root / "disc", root / "mc"};
		RuntimePaths paths;
		paths.elfDirectory = root;
		paths.hostRoot = roots.hostFolder;
		paths.cdRoot = roots.discFolder;
		paths.memoryCardRoot = roots.memoryCardFolder;
		rt->applyPaths(paths);
		std::ofstream(root / "disc" / "DATA" / "X.BIN") << "0123456789";
		// Sits beside the three folders, not in them, so a single step up from any of them would
		// reach it.
		std::ofstream(root / "secret.txt") << "outside";
	}
	void TearDown() override { fs::remove_all(root); }

	// Calls fopen the way a guest does and returns the handle, 0 on failure. Path and mode go to
	// fixed addresses, so each call overwrites the strings of the one before, and the path must
	// stay under 0x400 bytes. Both output streams are captured here; googletest allows one capture
	// per stream at a time, so do not call this inside another capture.
	uint32_t open(const std::string& path, const std::string& mode)
	{
		putString(0x10000, path);
		putString(0x10400, mode);
		args({0x10000, 0x10400});
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		call(&kw2_stubs::fopen);
		lastOut = testing::internal::GetCapturedStdout();
		lastErr = testing::internal::GetCapturedStderr();
		return static_cast<uint32_t>(v0());
	}

	// Returns the whole signed 64-bit v0, so a failure compares equal to -1. Only stderr is
	// captured, and lastErr holds just the latest call's text. Registers beyond the listed values
	// keep what earlier calls left in them.
	int64_t run(RecompiledFunction f, std::initializer_list<uint32_t> values)
	{
		args(values);
		testing::internal::CaptureStderr();
		call(f);
		lastErr = testing::internal::GetCapturedStderr();
		return v0();
	}

	fs::path root;
	GuestDeviceRoots roots;
	std::string lastOut;
	std::string lastErr;
};

TEST_F(GuestStdio, GuestPathsStayInsideTheirFolders)
{
	struct Case
	{
		const char* guest;
		const char* expected; // relative to root, or null when refused
	};
	// The device prefix ignores case, both slashes separate, and repeated slashes collapse. A path
	// without a device goes to the disc, so "/etc/passwd" lands in disc/etc. A version suffix is
	// dropped only when digits follow the semicolon: ";1" and ";12" go, ";A" stays. ".." is fine
	// while the result remains in the folder, as in "a/../b". Drive letters, other devices and the
	// empty path are refused.
	const Case cases[] = {
		{"HOST0:Data\\Save.bin", "host/Data/Save.bin"},
		{"host:a/../b", "host/b"},
		{"host0:", "host"},
		{"host0://x//y", "host/x/y"},
		{"cdrom0:\\SYSTEM.CNF;1", "disc/SYSTEM.CNF"},
		{"cdrom:\\A\\B.DAT;12", "disc/A/B.DAT"},
		{"\\DATA\\X.BIN", "disc/DATA/X.BIN"},
		{"cdrom0:X;A", "disc/X;A"},
		{"mc0:/SAVE/icon.sys", "mc/SAVE/icon.sys"},
		{"host0:../secret.txt", nullptr},
		{"host0:a/../../secret.txt", nullptr},
		{"..\\secret.txt", nullptr},
		{"C:\\Windows\\x.elf", nullptr},
		{"C:x", nullptr},
		{"/etc/passwd", "disc/etc/passwd"},
		{"rom0:ROMVER", nullptr},
		{"mc1:/SAVE", nullptr},
		{"", nullptr},
	};
	for (const Case& c : cases)
	{
		fs::path out;
		const bool ok = translateGuestStdioPath(c.guest, roots, out);
		EXPECT_EQ(ok, c.expected != nullptr) << c.guest;
		if (c.expected)
			EXPECT_EQ(out, (root / c.expected).lexically_normal()) << c.guest;
		else
			EXPECT_TRUE(out.empty());
	}

	// A link inside the folder must not lead out of it.
	fs::create_directory_symlink(root, root / "host" / "up");
	fs::path out;
	// As text this path stays within the host folder; only following the link shows that it ends
	// at secret.txt.
	EXPECT_FALSE(translateGuestStdioPath("host0:up/secret.txt", roots, out));
	// A device without a configured folder refuses its paths.
	EXPECT_FALSE(translateGuestStdioPath("host0:x", {"", "", ""}, out));

	// Accepted modes are r, w or a, then at most one b and one + in either order. C library
	// extensions such as "e" and ",ccs=" are refused, so they never reach the host's fopen.
	for (const char* mode : {"r", "rb", "w+", "ab+", "r+b"})
		EXPECT_TRUE(isPlainFileMode(mode)) << mode;
	for (const char* mode : {"", "x", "rr", "r,ccs=UTF-8", "rbb", "we"})
		EXPECT_FALSE(isPlainFileMode(mode)) << mode;
}

// A guest looping on a failing call (fwrite with a null handle, fflush with a
// bad one, a failing fopen, ...): the first report is written, its copies are
// counted and go out at most once a second.
TEST_F(GuestStdio, AFailingTransferRepeatedIsReportedOnceASecond)
{
	constexpr int kCalls = 5000;
	// A valid handle is needed for the bad whence case, which must get past the handle check.
	const uint32_t f = open("cdrom0:DATA/X.BIN", "r");
	ASSERT_NE(f, 0u);
	// These must come after the open above, which left its own strings at the same two addresses.
	putString(0x10000, "cdrom0:missing.bin");
	putString(0x10400, "r");
	struct Case
	{
		RecompiledFunction fn;
		std::vector<uint32_t> regs;
		std::string first;
	};
	// The two fseek entries fail with different texts, and so do the two fopen entries; each text
	// must be reported in its own right although the handler was already failing a moment earlier.
	const Case cases[] = {
		{&kw2_stubs::fwrite, {0x20000, 1, 1, 0},
			"fwrite error: Invalid arguments. Ptr: 0x20000 (host ptr valid: 1), Handle: 0x0 (file valid: 0), Size: 1, Count: 1\n"},
		{&kw2_stubs::fflush, {0x7777}, "fflush error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::fclose, {0x7777}, "kw2_stub fclose error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::fseek, {0x7777, 0, 0}, "fseek error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::fseek, {f, 0, 3}, "fseek error: Invalid whence value: 3\n"},
		{&kw2_stubs::ftell, {0x7777}, "ftell error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::fopen, {0x10000, 0x10400},
			"kw2_stub fopen error: Failed to open 'cdrom0:missing.bin' with mode 'r'. Error: No such file or directory\n"},
		{&kw2_stubs::fopen, {0x40000000, 0x10400},
			"fopen error: Invalid address provided for path or mode. Path: 0x40000000 (host ptr valid: 0), Mode: 0x10400 "
			"(host ptr valid: 1)\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.first);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		for (int i = 0; i < kCalls; ++i)
		{
			// Registers are filled by hand because args() takes an initializer list and cannot be
			// given a vector.
			uint32_t reg = GPR_A0;
			for (uint32_t v : c.regs)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
			call(c.fn);
		}
		const std::string err = testing::internal::GetCapturedStderr();
		testing::internal::GetCapturedStdout();
		// Searched for, not compared whole, since lines about the counted copies may follow the
		// first report.
		EXPECT_NE(err.find(c.first), std::string::npos) << err.substr(0, 400);
		const auto lines = std::count(err.begin(), err.end(), '\n');
		// One a second: a handful, whatever the machine's pace.
		EXPECT_LE(lines, 4) << err.substr(0, 400);
	}
	run(&kw2_stubs::fclose, {f});
}

// The card folder takes only names a card's directory entry holds, by
// either road; the longest that fits is made.
TEST_F(GuestStdio, NeitherRoadMakesANameNoCardHolds)
{
	// 31 characters is the limit: this name fits, and the same name with "X" added, 32 long, does
	// not.
	const std::string longest(31, 'L');
	struct Case
	{
		std::string name;
		bool fits;
	};
	const Case cases[] = {{"\x02", false}, {"SAVE\x1b.BIN", false}, {longest + "X", false}, {longest, true}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const uint32_t h = open("mc0:" + c.name, "wb");
		EXPECT_EQ(h != 0, c.fits);
		if (h)
			run(&kw2_stubs::fclose, {h});
		// The added "F" gives fioOpen a file of its own instead of the one fopen just made. It
		// also lengthens the name, so the 31-letter name that fopen accepted becomes 32 and is
		// refused here.
		putString(0x10000, "mc0:" + c.name + "F");
		const int64_t fd = run(&kw2_syscalls::fioOpen, {0x10000, 0x602});
		EXPECT_EQ(fd >= 3, c.fits && c.name.size() < 31) << fd;
		if (fd >= 3)
			run(&kw2_syscalls::fioClose, {static_cast<uint32_t>(fd)});
		// The error_code overload makes a name the host file system rejects count as absent
		// instead of throwing.
		std::error_code ec;
		EXPECT_EQ(fs::exists(root / "mc" / c.name, ec), c.fits);
		EXPECT_FALSE(fs::exists(root / "mc" / (c.name + "F"), ec) && !(c.fits && c.name.size() < 31));
	}
}

// A link in the card folder that leads nowhere: neither fopen nor fioOpen
// creates what it names, out of the folder or in it.
TEST_F(GuestStdio, NeitherRoadCreatesAFileThroughALinkThatLeadsNowhere)
{
	// The folder must exist: otherwise creating planted.txt would fail for want of a parent, and
	// the test would pass without the link being checked.
	fs::create_directories(root / "outside");
	// A relative target is resolved from the link's own folder, so this one names
	// root/outside/planted.txt.
	fs::create_symlink("../outside/planted.txt", root / "mc" / "dangling");
	fs::create_symlink("inside.bin", root / "mc" / "inner");
	for (const char* guest : {"mc0:dangling", "mc0:inner"})
	{
		SCOPED_TRACE(guest);
		// Both modes are tried because "w" and "a" each create a missing file.
		EXPECT_EQ(open(guest, "wb"), 0u);
		EXPECT_EQ(open(guest, "a"), 0u);
		putString(0x11000, guest);
		args({0x11000, 0x602});
		call(&kw2_syscalls::fioOpen);
		EXPECT_EQ(v0(), -1);
	}
	EXPECT_FALSE(fs::exists(root / "outside" / "planted.txt"));
	EXPECT_FALSE(fs::exists(root / "mc" / "inside.bin"));
}

TEST_F(GuestStdio, OpenReadSeekTellClose)
{
	const uint32_t first = open("cdrom0:\\DATA\\X.BIN;1", "rb");
	ASSERT_NE(first, 0u) << lastErr;
	// The whole text is compared, so the handle is formatted here in hexadecimal just as the
	// handler prints it.
	EXPECT_EQ(lastOut, "kw2_stub fopen: path='cdrom0:\\DATA\\X.BIN;1', mode='rb'\n  -> handle=0x" + [&] {
		char hex[16];
		std::snprintf(hex, sizeof(hex), "%x", first);
		return std::string(hex);
	}() + "\n");
	const uint32_t second = open("host0:Data/new.txt", "w");
	// Handles are handed out in sequence, one higher for each successful open.
	ASSERT_EQ(second, first + 1);

	EXPECT_EQ(run(&kw2_stubs::fread, {0x20000, 1, 4, first}), 4);
	EXPECT_EQ(std::string(reinterpret_cast<char*>(ram + 0x20000), 4), "0123");
	EXPECT_EQ(run(&kw2_stubs::ftell, {first}), 4);
	// Whence 2 counts from the end: 10 - 2 puts the position at 8. The read below asks for five
	// elements of 2 bytes, finds only "89", and returns 1, the number of whole elements.
	EXPECT_EQ(run(&kw2_stubs::fseek, {first, static_cast<uint32_t>(-2), 2}), 0);
	EXPECT_EQ(run(&kw2_stubs::fread, {0x20000, 2, 5, first}), 1);
	EXPECT_EQ(std::string(reinterpret_cast<char*>(ram + 0x20000), 2), "89");

	// fread never runs past the end of the buffer's region: only whole
	// elements that fit are read.
	EXPECT_EQ(run(&kw2_stubs::fseek, {first, 0, 0}), 0);
	// The scratchpad ends at 0x70004000, so 3 bytes remain from 0x70003ffd. One element of 2 bytes
	// fits and a second would not, hence 1 although 4 were asked for.
	EXPECT_EQ(run(&kw2_stubs::fread, {0x70003ffd, 2, 4, first}), 1);
	EXPECT_EQ(spr[0x3ffd], '0');
	EXPECT_EQ(spr[0x3ffe], '1');

	putString(0x30000, "hello");
	EXPECT_EQ(run(&kw2_stubs::fwrite, {0x30000, 5, 1, second}), 1);
	EXPECT_EQ(run(&kw2_stubs::fflush, {second}), 0);
	EXPECT_EQ(run(&kw2_stubs::fclose, {second}), 0);
	std::ifstream written(root / "host" / "Data" / "new.txt");
	std::string content;
	std::getline(written, content);
	EXPECT_EQ(content, "hello");

	// Handles are not reused: the next open gets a new one.
	const uint32_t third = open("cdrom0:DATA/X.BIN", "r");
	EXPECT_EQ(third, second + 1);
	EXPECT_EQ(run(&kw2_stubs::fclose, {third}), 0);
	// Closing handle 0 succeeds silently, unlike any other unknown handle, which gives -1 and a
	// report.
	EXPECT_EQ(run(&kw2_stubs::fclose, {0}), 0);
	EXPECT_EQ(lastErr, "");
}

TEST_F(GuestStdio, FormattedWritesReachTheFile)
{
	const uint32_t f = open("host0:log.txt", "w");
	ASSERT_NE(f, 0u) << lastErr;
	putString(0x50000, "%d-%s|");
	putString(0x50100, "abc");
	// The values follow the format in the registers. The result is the number of characters
	// written: "42-abc|" is 7.
	EXPECT_EQ(run(&kw2_stubs::fprintf, {f, 0x50000, 42, 0x50100}), 7);
	putWord(0x50200, 7);
	putWord(0x50204, 0x50100);
	// Here the values come from a list in guest memory, one 4-byte word each: 7, then the address
	// of "abc". "7-abc|" is 6 characters.
	EXPECT_EQ(run(&kw2_stubs::vfprintf, {f, 0x50000, 0x50200}), 6);
	EXPECT_EQ(run(&kw2_stubs::fclose, {f}), 0);
	std::ifstream in(root / "host" / "log.txt");
	std::string content;
	std::getline(in, content);
	EXPECT_EQ(content, "42-abc|7-abc|");
}

TEST_F(GuestStdio, HandleCounterWraps)
{
	setNextGuestFileHandle(0xffffffff);
	const uint32_t top = open("cdrom0:DATA/X.BIN", "r");
	EXPECT_EQ(top, 0xffffffffu);
	// The 32-bit handle is sign-extended into v0, so the highest one fills all 64 bits.
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], ~0ull);
	const uint32_t low = open("cdrom0:DATA/X.BIN", "r");
	// The counter must skip 0 when it wraps, because 0 is how fopen reports failure. Only a range
	// is checked, as low handles may still be in use by other open files.
	EXPECT_GE(low, 1u);
	EXPECT_LT(low, 0xffffffffu);
	run(&kw2_stubs::fclose, {top});
	run(&kw2_stubs::fclose, {low});
}

TEST_F(GuestStdio, ErrorsAndTheirTexts)
{
	EXPECT_EQ(open("host0:../secret.txt", "r"), 0u);
	EXPECT_EQ(lastOut, "kw2_stub fopen: path='host0:../secret.txt', mode='r'\n");
	// Only the start is compared; the reason given for a path that leaves its folder is left open.
	EXPECT_NE(lastErr.find("kw2_stub fopen error: Failed to open 'host0:../secret.txt' with mode 'r'. Error: "),
		std::string::npos);
	EXPECT_EQ(open("cdrom0:missing.bin", "r"), 0u);
	EXPECT_EQ(lastErr, "kw2_stub fopen error: Failed to open 'cdrom0:missing.bin' with mode 'r'. Error: No such file or directory\n");
	EXPECT_EQ(open("cdrom0:DATA/X.BIN", "r,ccs=UTF-8"), 0u);
	// "r+" creates nothing but allows writing, so it is refused on the disc as well.
	EXPECT_EQ(open("cdrom0:DATA/X.BIN", "r+"), 0u);
	EXPECT_EQ(lastErr, "kw2_stub fopen error: Failed to open 'cdrom0:DATA/X.BIN' with mode 'r+'. Error: the disc is read-only\n");
	EXPECT_EQ(open("\\DATA\\NEW.BIN", "w"), 0u);
	EXPECT_FALSE(fs::exists(root / "disc" / "DATA" / "NEW.BIN"));

	const uint32_t f = open("cdrom0:DATA/X.BIN", "r");
	ASSERT_NE(f, 0u);
	struct Case
	{
		RecompiledFunction fn;
		std::vector<uint32_t> regs;
		int64_t result;
		std::string message;
	};
	// Order matters: the first fclose ends f, and the second shows that a closed handle is
	// unknown. Cases that need f open must come before them. Each text occurs once, so none is
	// held back as a repeat.
	const Case cases[] = {
		{&kw2_stubs::fread, {0x20000, 0, 4, f}, 0,
			"fread error: Invalid arguments. Ptr: 0x20000 (host ptr valid: 1), Handle: 0x" + std::to_string(f)
				+ " (file valid: 1), Size: 0, Count: 4\n"},
		{&kw2_stubs::fwrite, {0x20000, 1, 1, 0x7777}, 0,
			"fwrite error: Invalid arguments. Ptr: 0x20000 (host ptr valid: 1), Handle: 0x7777 (file valid: 0), Size: 1, Count: 1\n"},
		{&kw2_stubs::fseek, {f, 0, 3}, -1, "fseek error: Invalid whence value: 3\n"},
		{&kw2_stubs::fseek, {0x7777, 0, 0}, -1, "fseek error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::ftell, {0x7777}, -1, "ftell error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::fflush, {0x7777}, -1, "fflush error: Invalid file handle 0x7777\n"},
		{&kw2_stubs::fclose, {f}, 0, ""},
		{&kw2_stubs::fclose, {f}, -1, "kw2_stub fclose error: Invalid file handle 0x" + std::to_string(f) + "\n"},
	};
	ASSERT_LT(f, 10u); // handles print in hexadecimal
	for (const Case& c : cases)
	{
		uint32_t reg = GPR_A0;
		for (uint32_t v : c.regs)
			ctx.setGprWord(reg++, static_cast<int32_t>(v));
		testing::internal::CaptureStderr();
		call(c.fn);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
		EXPECT_EQ(v0(), c.result);
	}
}

namespace
{
// An open file that appends what is written to a string of the test's. The string is not owned and
// must outlive every write.
struct CollectingFile : IKW2OpenFile
{
	std::string* sink;
	explicit CollectingFile(std::string* s) : sink(s) {}
	int64_t write(const void* bytes, uint64_t count) override
	{
		sink->append(static_cast<const char*>(bytes), count);
		// The full count is reported taken, so a shorter result from fioWrite can only come from
		// the handler.
		return static_cast<int64_t>(count);
	}
};
} // namespace

TEST_F(GuestStdio, FioWriteGoesToTheDescriptorTable)
{
	std::string sink;
	const int32_t fd = rt->fioFiles.add(std::make_unique<CollectingFile>(&sink));
	putString(0x40000, "abc");
	args({static_cast<uint32_t>(fd), 0x40000, 3});
	call(&kw2_syscalls::fioWrite);
	EXPECT_EQ(v0(), 3);
	EXPECT_EQ(sink, "abc");
	args({static_cast<uint32_t>(fd), 0x40000, 0});
	call(&kw2_syscalls::fioWrite);
	EXPECT_EQ(v0(), 0);
	// The count is cut at the end of the buffer's region.
	args({static_cast<uint32_t>(fd), 0x70003fff, 100});
	// 0x70003fff is the last scratchpad byte, so 1 of the 100 bytes is left to write.
	call(&kw2_syscalls::fioWrite);
	EXPECT_EQ(v0(), 1);
	args({99, 0x40000, 3});
	call(&kw2_syscalls::fioWrite);
	EXPECT_EQ(v0(), -1);
	kw2_syscalls::fioWrite(nullptr, &ctx, rt.get());
	EXPECT_EQ(v0(), -1);
}

// Both file calls take a guest buffer by the same checked map: where fioRead
// finds no memory, fioWrite writes nothing either.
TEST_F(GuestStdio, FioWriteAndFioReadAgreeOnEveryBuffer)
{
	std::string sink;
	const int32_t out = rt->fioFiles.add(std::make_unique<CollectingFile>(&sink));
	std::ofstream(root / "host" / "in.bin") << "abcdefgh";
	const int32_t in = rt->fioFiles.open("host0:in.bin", FioOpenFlags::Read,
		{roots.hostFolder, roots.discFolder, roots.memoryCardFolder}, rt->rom0);
	ASSERT_GE(in, 3);
	std::memcpy(ram, "RDRAM-0!", 8);
	std::memcpy(spr + 0x10, "SPR-0x10", 8);
	const struct
	{
		uint32_t buffer;
		const char* bytes; // what a write of 8 takes, or null when nothing maps there
	} cases[] = {
		{0x00000000, "RDRAM-0!"},
		{0x80000000, "RDRAM-0!"},
		{0xA0000000, "RDRAM-0!"},
		{0x20000000, "RDRAM-0!"},
		{0x70000010, "SPR-0x10"},
		{0x40000000, nullptr},
		{0x5ffffff8, nullptr},
		{0x6fff0000, nullptr},
		{0xC0000000, nullptr},
		{0xE0000000, nullptr},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << std::hex << c.buffer);
		sink.clear();
		// The write goes first, while memory still holds the known text; the read then replaces it
		// with "abcdefgh".
		args({static_cast<uint32_t>(out), c.buffer, 8});
		call(&kw2_syscalls::fioWrite);
		const int64_t wrote = v0();
		// The input is only 8 bytes long, so without rewinding, a second successful read would
		// find the end of the file.
		ASSERT_EQ(rt->fioFiles.seek(in, 0, 0), 0);
		args({static_cast<uint32_t>(in), c.buffer, 8});
		testing::internal::CaptureStderr();
		call(&kw2_syscalls::fioRead);
		testing::internal::GetCapturedStderr();
		const int64_t read = v0();
		EXPECT_EQ(wrote, c.bytes ? 8 : -1);
		EXPECT_EQ(read, c.bytes ? 8 : -1);
		EXPECT_EQ(sink, c.bytes ? c.bytes : "");
		// Put back what the read brought in.
		std::memcpy(ram, "RDRAM-0!", 8);
		std::memcpy(spr + 0x10, "SPR-0x10", 8);
	}
}

TEST_F(GuestStdio, ClosingEveryGuestFileWritesOutWhatTheGuestLeftOpen)
{
	// Handles belong to the process, not the fixture, so files left open by other tests would
	// otherwise be counted in the 2 below.
	closeAllGuestFiles();
	const uint32_t save = open("mc0:SAVE.BIN", "wb");
	const uint32_t log = open("host0:log.txt", "a");
	ASSERT_NE(save, 0u);
	ASSERT_NE(log, 0u);
	putString(0x40000, "slot 1");
	for (uint32_t handle : {save, log})
		EXPECT_EQ(run(&kw2_stubs::fwrite, {0x40000, 1, 6, handle}), 6);

	EXPECT_EQ(closeAllGuestFiles(), 2u);
	EXPECT_EQ(testsupport::readFile(root / "mc" / "SAVE.BIN"), "slot 1");
	EXPECT_EQ(testsupport::readFile(root / "host" / "log.txt"), "slot 1");
	EXPECT_EQ(lookupGuestFile(save), nullptr);
	EXPECT_EQ(run(&kw2_stubs::fclose, {save}), -1);
	EXPECT_EQ(closeAllGuestFiles(), 0u);
}

// Files the guest left open with bytes still buffered, closed at exit while
// the n-th file write fails for every n: each is its old self or its new
// self, and nothing is left beside it.
TEST_F(GuestStdio, FilesClosedAtExitAreOldOrNewWholeWhicheverWriteFails)
{
	// "r+b" overwrites in place, so "AB" replaces "01"; the descriptor opened for appending puts
	// "CD" after the last digit.
	const std::string before = "0123456789", stdioAfter = "AB23456789", fioAfter = "0123456789CD";
	const fs::path a = root / "host" / "a.bin", b = root / "host" / "b.bin";
	uint32_t n = 1;
	for (;; ++n)
	{
		SCOPED_TRACE(testing::Message() << "point " << n);
		testsupport::writeFile(a, before);
		testsupport::writeFile(b, before);
		const uint32_t stream = open("host0:a.bin", "r+b");
		ASSERT_NE(stream, 0u);
		putString(0x40000, "AB");
		// Not through run(): capturing a stream flushes every stream.
		args({0x40000, 1, 2, stream});
		call(&kw2_stubs::fwrite);
		EXPECT_EQ(v0(), 2);
		const int32_t fd = rt->fioFiles.open("host0:b.bin", FioOpenFlags::Write | FioOpenFlags::Append,
			{roots.hostFolder, roots.discFolder, roots.memoryCardFolder}, rt->rom0);
		ASSERT_GE(fd, 3);
		EXPECT_EQ(rt->fioFiles.write(fd, "CD", 2), 2);
		// If the bytes were already on disk, the closes below would have nothing to write and no
		// failure to survive.
		ASSERT_EQ(testsupport::readFile(a), before) << "the bytes are still buffered";
		uint32_t passed = 0;
		{
			const FailureSeams::Scoped seam(FailureSeams::Kind::FileWrite, n);
			closeAllGuestFiles();
			rt->fioFiles.clear();
			// Read inside the block, while the seam is still in force.
			passed = FailureSeams::passed(FailureSeams::Kind::FileWrite);
		}
		const std::string gotA = testsupport::readFile(a), gotB = testsupport::readFile(b);
		EXPECT_TRUE(gotA == before || gotA == stdioAfter) << gotA;
		EXPECT_TRUE(gotB == before || gotB == fioAfter) << gotB;
		EXPECT_EQ(std::distance(fs::directory_iterator(root / "host"), fs::directory_iterator()), 3)
			<< "a.bin, b.bin and Data, nothing beside them";
		// Fewer than n writes took place, so none failed in this round: both files must be new,
		// and higher values of n would add nothing. With nine writes, for example, rounds 1 to 9
		// each fail one and round 10 ends the loop.
		if (passed < n)
		{
			EXPECT_EQ(gotA, stdioAfter);
			EXPECT_EQ(gotB, fioAfter);
			break;
		}
	}
	EXPECT_GT(n, 8u) << "both closes pass their points";
}
