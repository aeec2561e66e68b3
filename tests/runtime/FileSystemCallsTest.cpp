// The guest's file calls over the descriptor table, the ROM0 device and the
// guest paths, through the handlers the registry binds.

#include "runtime/FileSystemCalls.h"
#include "runtime/FioFileTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/Rom0Device.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace
{
	// Gives each test 32 MB of guest RAM and a temporary folder tree with host and disc roots.
	// Handlers are called as translated code would call them, with arguments in registers and the
	// result in v0.
	struct Fio : ::testing::Test
	{
		void SetUp() override
		{
			rt = std::make_unique<KW2Runtime>();
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
			ctx.reset();
			fs::create_directories(dir / "host");
			fs::create_directories(dir / "disc/DATA");
			RuntimePaths p;
			p.elfDirectory = dir.path();
			p.hostRoot = dir / "host";
			p.cdRoot = dir / "disc";
			p.memoryCardRoot = dir / "mc0";
			rt->applyPaths(p);
		}
		// Puts the values in successive registers from a0 on, runs the handler, and returns the
		// low 64 bits of v0 as signed, so a failure compares equal to -1.
		int64_t call(RecompiledFunction f, std::initializer_list<uint32_t> values)
		{
			uint32_t reg = GPR_A0;
			for (uint32_t v : values)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
			f(ram, &ctx, rt.get());
			// The upper half of the 128-bit v0 must be zero even for -1: the sign extends to 64
			// bits and no further.
			EXPECT_EQ(ctx.r[GPR_V0].u64[1], 0u);
			return ctx.r[GPR_V0].s64[0];
		}
		// Copies the string with its terminator to one fixed guest address. Each call overwrites
		// the last path, so a test can hold only one at a time.
		uint32_t path(const std::string& p)
		{
			std::memcpy(ram + kPath, p.c_str(), p.size() + 1);
			return kPath;
		}
		int64_t open(const std::string& p, uint32_t flags) { return call(&kw2_syscalls::fioOpen, {path(p), flags}); }

		// The path area ends where the buffer starts, so a path has 0x1000 bytes including its
		// terminator.
		static constexpr uint32_t kPath = 0x1000, kBuffer = 0x2000;
		TempDir dir;
		std::unique_ptr<KW2Runtime> rt;
		uint8_t* ram = nullptr;
		R5900Context ctx;
	};
} // namespace

TEST_F(Fio, OpenReadSeekAndCloseHostAndRomFiles)
{
	writeFile(dir / "disc/DATA/X.BIN", "hello world");
	// The device prefix, the backslashes and the ";1" suffix all have to be resolved to reach
	// disc/DATA/X.BIN. The first descriptor handed out is 3.
	const int64_t fd = open("cdrom0:\\DATA\\X.BIN;1", 1);
	EXPECT_EQ(fd, 3);
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {3, kBuffer, 5}), 5);
	EXPECT_EQ(std::string(reinterpret_cast<char*>(ram + kBuffer), 5), "hello");
	// Whence 2 counts from the end: the file has 11 bytes, so offset 0 gives position 11.
	EXPECT_EQ(call(&kw2_syscalls::fioLseek, {3, 0, 2}), 11);
	// Whence 1 counts from the current position: 11 - 100 is negative, so the seek fails.
	EXPECT_EQ(call(&kw2_syscalls::fioLseek, {3, static_cast<uint32_t>(-100), 1}), -1);
	EXPECT_EQ(call(&kw2_syscalls::fioLseek, {3, 0, 1}), 11); // a failed seek leaves the position
	const testsupport::LogSink logSink;
	EXPECT_EQ(call(&kw2_syscalls::fioLseek, {3, 0, 3}), -1);
	EXPECT_NE(logSink.warnings().find("fioLseek error: Invalid whence value 3 for fd 3"), std::string::npos);
	EXPECT_EQ(call(&kw2_syscalls::fioClose, {3}), 0);
	EXPECT_EQ(call(&kw2_syscalls::fioClose, {3}), -1);
	// A zero-length read returns 0 even on the closed descriptor; asking for one byte is what
	// makes it fail, and that failure logs nothing.
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {3, kBuffer, 0}), 0);
	const testsupport::LogSink logSink2;
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {3, kBuffer, 1}), -1);
	EXPECT_EQ(logSink2.warnings(), "");

	// Descriptor 3 is closed by now, yet the next open gets 4: numbers are not handed out again.
	EXPECT_EQ(open("rom0:ROMVER", 1), 4);
	// 64 bytes are asked for but the ROM file holds 14, so the read stops at its end.
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {4, kBuffer, 64}), 14);
	EXPECT_EQ(std::string(reinterpret_cast<char*>(ram + kBuffer), 14), "0200AC20040614");
	EXPECT_EQ(call(&kw2_syscalls::fioWrite, {4, kBuffer, 4}), -1);
	// ROM files open for reading only; asking for write access or for Create makes the open itself
	// fail.
	EXPECT_EQ(open("rom0:ROMVER", 3), -1);
	EXPECT_EQ(open("rom0:ROMVER", 1 | 0x200), -1);
	EXPECT_EQ(open("rom0:NOPE", 1), -1);
}

TEST_F(Fio, PathsThatLeaveTheirRootAreRefused)
{
	// The file sits beside the host root, one level above anything host0: may reach.
	writeFile(dir / "secret", "s");
	// The link sits inside the host root but points at its parent, so "host0:up/secret" escapes
	// without any ".." in it. Checking the text of the path would not catch that; the link has to
	// be resolved.
	fs::create_directory_symlink(dir.path(), dir / "host/up");
	// The last entry enters a folder first: "a/.." cancels out and the second ".." leaves the
	// root.
	for (const char* p : {"host0:../secret", "host0:up/secret", "C:\\secret", "mc1:/x", "host0:a/../../secret"})
	{
		EXPECT_EQ(open(p, 1), -1) << p;
		// Stat and remove take paths of their own, so each must refuse them just as open does.
		EXPECT_EQ(call(&kw2_syscalls::fioGetstat, {path(p), kBuffer}), -1) << p;
		EXPECT_EQ(call(&kw2_syscalls::fioRemove, {path(p)}), -1) << p;
	}
	EXPECT_TRUE(fs::exists(dir / "secret"));
}

TEST_F(Fio, OpenFlagsChooseTheStreamMode)
{
	writeFile(dir / "host/f.txt", "abcdef");
	EXPECT_EQ(open("host0:f.txt", 1 | 0x200 | 0x800), -1); // exists, Create and Exclusive
	EXPECT_EQ(open("host0:new.txt", 3), -1);               // read-write without Create on a missing file
	const int64_t created = open("host0:new.txt", 3 | 0x200);
	EXPECT_GT(created, 0);
	// A save appears whole when it is closed.
	EXPECT_EQ(call(&kw2_syscalls::fioClose, {static_cast<uint32_t>(created)}), 0);
	EXPECT_TRUE(fs::exists(dir / "host/new.txt"));
	std::memcpy(ram + kBuffer, "XY", 2);
	const int64_t over = open("host0:f.txt", 2); // write only: over the start, not shortened
	EXPECT_EQ(call(&kw2_syscalls::fioWrite, {static_cast<uint32_t>(over), kBuffer, 2}), 2);
	// The close has to come before the host file is read, since the written bytes reach it only
	// then.
	call(&kw2_syscalls::fioClose, {static_cast<uint32_t>(over)});
	EXPECT_EQ(readFile(dir / "host/f.txt"), "XYcdef");
	EXPECT_EQ(open("host0:", 1), -1); // a directory

	// Create alone keeps an existing file's bytes; only Truncate empties it.
	struct Row
	{
		uint32_t flags;
		// Contents expected once "XY" has been written at the start of "abcdef": "XYcdef" if the
		// old bytes were kept, "XY" if the file was emptied first.
		const char* after;
	};
	for (const Row& r : {Row{2 | 0x200, "XYcdef"}, Row{3 | 0x200, "XYcdef"}, Row{2 | 0x200 | 0x400, "XY"}, Row{3 | 0x400, "XY"}})
	{
		SCOPED_TRACE(r.flags);
		// Written anew for each row, so that no row sees what the one before it left.
		writeFile(dir / "host/g.txt", "abcdef");
		const int64_t fd = open("host0:g.txt", r.flags);
		ASSERT_GT(fd, 0);
		EXPECT_EQ(call(&kw2_syscalls::fioWrite, {static_cast<uint32_t>(fd), kBuffer, 2}), 2);
		EXPECT_EQ(call(&kw2_syscalls::fioClose, {static_cast<uint32_t>(fd)}), 0);
		EXPECT_EQ(readFile(dir / "host/g.txt"), r.after);
	}
}

// Bytes written through the file calls reach the file whole at close, on
// every device they may write: more than a stream buffer written over an old
// file leaves it untouched until the close, and nothing stays beside it.
TEST_F(Fio, WrittenFilesTakeTheirNewBytesWholeAtClose)
{
	const struct
	{
		const char* guestPath;
		// Path of the same file below the temporary folder.
		const char* hostFile;
	} cases[] = {
		{"host0:save.bin", "host/save.bin"},
		{"cdrom0:\\DATA\\SAVE.BIN;1", "disc/DATA/SAVE.BIN"},
	};
	constexpr size_t kSize = 70000;
	const std::string before(kSize, 'a'), after(kSize, 'b');
	// The 70000 bytes run from 0x2000 up to 0x13170, clear of the path string at 0x1000.
	std::memset(ram + kBuffer, 'b', kSize);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.guestPath);
		const fs::path file = dir / c.hostFile;
		writeFile(file, before);
		// Write only, without Truncate. Old and new contents have the same length, so the write
		// replaces every old byte.
		const int64_t fd = open(c.guestPath, 2);
		ASSERT_GE(fd, 3);
		EXPECT_EQ(call(&kw2_syscalls::fioWrite, {static_cast<uint32_t>(fd), kBuffer, kSize}), static_cast<int64_t>(kSize));
		// Comparing inside EXPECT_TRUE makes a failure print the short message instead of two
		// 70000-character strings.
		EXPECT_TRUE(readFile(file) == before) << "written in place before the close";
		EXPECT_EQ(call(&kw2_syscalls::fioClose, {static_cast<uint32_t>(fd)}), 0);
		EXPECT_TRUE(readFile(file) == after) << "not the new bytes after the close";
		// Collects the name of anything else in the folder, so a temporary file left behind shows
		// up in the failure message.
		std::string beside;
		for (const fs::directory_entry& e : fs::directory_iterator(file.parent_path()))
			if (e.path() != file)
				beside += e.path().filename().string() + " ";
		EXPECT_EQ(beside, "");
	}
}

TEST_F(Fio, GetstatAndFolders)
{
	writeFile(dir / "host/f.txt", "abcdef");
	// Fills 48 bytes although the record takes 40, so a write past its end changes a marker byte.
	std::memset(ram + kBuffer, 0xee, 48);
	EXPECT_EQ(call(&kw2_syscalls::fioGetstat, {path("host0:f.txt"), kBuffer}), 0);
	uint32_t mode, size, high;
	std::memcpy(&mode, ram + kBuffer, 4);
	std::memcpy(&size, ram + kBuffer + 8, 4);
	// The upper word of the size lies apart from the lower one, at offset 36 instead of 8, and is
	// the last word of the record.
	std::memcpy(&high, ram + kBuffer + 36, 4);
	EXPECT_EQ(mode, 0x17u);
	EXPECT_EQ(size, 6u);
	EXPECT_EQ(high, 0u);
	// The modify time starts at offset 12 and its month is byte 5, so the byte read is 17.
	EXPECT_GE(ram[kBuffer + 12 + 5], 1); // month of the modify time
	EXPECT_EQ(ram[kBuffer + 40], 0xee);   // past the record: untouched

	EXPECT_EQ(call(&kw2_syscalls::fioGetstat, {path("rom0:ROMVER"), kBuffer}), 0);
	std::memcpy(&mode, ram + kBuffer, 4);
	// Differs from the host file's 0x17 only in bit 0x02, which a ROM file does not get.
	EXPECT_EQ(mode, 0x15u);
	// New marker bytes, to show that a failed call leaves the record's first byte as it was.
	std::memset(ram + kBuffer, 0xaa, 40);
	EXPECT_EQ(call(&kw2_syscalls::fioGetstat, {path("host0:missing"), kBuffer}), -1);
	EXPECT_EQ(ram[kBuffer], 0xaa);
	// A status record that would run past the end of RDRAM is refused.
	EXPECT_EQ(call(&kw2_syscalls::fioGetstat, {path("host0:f.txt"), 0x1ffffe0}), -1);

	// The record refused above would end at 0x1ffffe0 + 40 = 0x2000008, 8 bytes past RDRAM. Next,
	// changing to a path that names a file fails.
	EXPECT_EQ(call(&kw2_syscalls::fioChdir, {path("host0:f.txt")}), -1);
	EXPECT_EQ(call(&kw2_syscalls::fioMkdir, {path("host0:sub")}), 0);
	// Making a folder that already exists counts as success.
	EXPECT_EQ(call(&kw2_syscalls::fioMkdir, {path("host0:sub")}), 0);
	EXPECT_EQ(call(&kw2_syscalls::fioChdir, {path("host0:sub")}), 0);
	// The current folder is now "sub", yet "host0:sub" still finds it: a path with a device prefix
	// starts at the device's root.
	EXPECT_EQ(call(&kw2_syscalls::fioGetstat, {path("host0:sub"), kBuffer}), 0);
	std::memcpy(&mode, ram + kBuffer, 4);
	EXPECT_EQ(mode, 0x27u);
	const testsupport::LogSink logSink3;
	// Only the last part of a path is created; a missing parent is an error.
	EXPECT_EQ(call(&kw2_syscalls::fioMkdir, {path("host0:no/parent")}), -1);
	EXPECT_NE(logSink3.warnings().find("fioMkdir error: create_directory failed"), std::string::npos);
	writeFile(dir / "host/sub/x", "x");
	// A folder that still holds a file is not removed; it goes once the file is gone.
	EXPECT_EQ(call(&kw2_syscalls::fioRmdir, {path("host0:sub")}), -1);
	EXPECT_EQ(call(&kw2_syscalls::fioRemove, {path("host0:sub/x")}), 0);
	EXPECT_EQ(call(&kw2_syscalls::fioRmdir, {path("host0:sub")}), 0);
	const testsupport::LogSink logSink4;
	EXPECT_EQ(call(&kw2_syscalls::fioRemove, {path("host0:sub/x")}), -1);
	EXPECT_NE(logSink4.warnings().find("fioRemove error: remove failed for '"), std::string::npos);
}

TEST_F(Fio, ReadsAreClampedToTheEndOfGuestMemory)
{
	// 64 bytes outlast both clamped reads below, so their results of 16 and 8 come from the end of
	// memory and not from the end of the file.
	std::string big(64, 'z');
	writeFile(dir / "host/big", big);
	const int64_t fd = open("host0:big", 1);
	// 16 bytes before the end of RDRAM, 64 asked: only 16 land, nothing beyond.
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {static_cast<uint32_t>(fd), 0x1fffff0, 64}), 16);
	EXPECT_EQ(ram[0x1ffffff], 'z');
	// In the scratchpad as well.
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {static_cast<uint32_t>(fd), 0x70003ff8, 64}), 8);
	const testsupport::LogSink logSink5;
	EXPECT_EQ(call(&kw2_syscalls::fioRead, {static_cast<uint32_t>(fd), 0x40000000, 4}), -1);
	EXPECT_NE(logSink5.warnings().find("fioRead error: Invalid buffer address for fd 3"), std::string::npos);
	// A path string that runs to the end of RDRAM is cut there.
	std::memset(ram + 0x1fffff0, 'a', 16);
	// The 16 bytes hold no terminator, so reading the path must stop at the end of RDRAM by
	// itself. The name that results matches no file.
	EXPECT_EQ(call(&kw2_syscalls::fioOpen, {0x1fffff0, 1}), -1);
}

TEST(FioFileTable, DescriptorsCountUpAndMemoryFilesSeek)
{
	FioFileTable table;
	Rom0Device rom0;
	// Empty roots are enough here, because rom0 files come from the device object and not from a
	// host folder.
	const kw2x::iop::GuestDeviceRoots roots;
	EXPECT_EQ(table.open("rom0:ROMVER", 1, roots, rom0), 3);
	EXPECT_EQ(table.open("rom0:ROMVER", 1, roots, rom0), 4);
	EXPECT_EQ(table.close(3), 0);
	// Closing 3 does not free its number: the count goes on from 4 to 5.
	EXPECT_EQ(table.open("rom0:ROMVER", 1, roots, rom0), 5);
	// Position 14 is the end of the file and still valid; a read there returns 0 bytes, not an
	// error.
	EXPECT_EQ(table.seek(5, 14, 0), 14);
	char b[4];
	EXPECT_EQ(table.read(5, b, 4), 0);
	// One past the end, 15, is refused for a memory file, as is a negative position.
	EXPECT_EQ(table.seek(5, 1, 1), -1);
	EXPECT_EQ(table.seek(5, -1, 0), -1);
	// 14 - 4 = 10, so the next read returns the last four characters of "0200AC20040614".
	EXPECT_EQ(table.seek(5, -4, 2), 10);
	EXPECT_EQ(table.read(5, b, 4), 4);
	EXPECT_EQ(std::string(b, 4), "0614");
	EXPECT_EQ(table.read(99, b, 1), -1);
	EXPECT_EQ(table.open("", 1, roots, rom0), -1);

	TempDir dir;
	writeFile(dir / "f", "0123");
	const int32_t fd = table.open("host0:f", 1, {dir.path(), {}, {}}, rom0);
	ASSERT_GT(fd, 0);
	// 2^31 is one more than a signed 32-bit result can hold, so the seek is refused and the
	// position stays at 0.
	EXPECT_EQ(table.seek(fd, 2147483648ll, 0), -1);
	EXPECT_EQ(table.seek(fd, 0, 1), 0);
}

TEST(Rom0Device, BuiltInFileAndProfiles)
{
	// Registered profiles outlive the device object, so the test clears them before it starts and
	// again when it ends.
	clearRomProfiles();
	Rom0Device d;
	// The device prefix, a leading slash of either kind and the letter case make no difference to
	// the lookup.
	for (const char* name : {"ROMVER", "rom0:ROMVER", "/romver", "\\ROMVER"})
	{
		uint64_t size = 0;
		EXPECT_TRUE(d.fileSize(name, size)) << name;
		EXPECT_EQ(size, 14u);
	}
	// Starts at 9 to show that a failed lookup sets the size to 0; the vector below starts
	// non-empty for the same reason.
	uint64_t size = 9;
	EXPECT_FALSE(d.fileSize("rom0:", size));
	EXPECT_EQ(size, 0u);
	std::vector<uint8_t> bytes{1};
	EXPECT_FALSE(d.readFile("other", bytes));
	EXPECT_TRUE(bytes.empty());

	std::string error;
	// With no profile registered the selection still succeeds: no profile becomes active and the
	// built-in file is the only one.
	EXPECT_TRUE(d.selectProfile({"GAME_000.01", 0x100000, 0x1234}, error));
	EXPECT_TRUE(d.activeProfileName().empty());
	EXPECT_EQ(d.fileCount(), 1u);

	// Both profiles leave the game fields empty or 0, so they match any game equally well. Such a
	// tie is an error, not a win for the first.
	registerRomProfile({"any1", "g", "", 0, 0, {}});
	registerRomProfile({"any2", "g", "", 0, 0, {}});
	EXPECT_FALSE(d.selectProfile({"GAME_000.01", 0x100000, 0x1234}, error));
	EXPECT_EQ(error, "ambiguous ROM profiles 'g:any1' and 'g:any2'");
	clearRomProfiles();

	// Three candidates for one game: the first gives just a name, the second adds a matching entry
	// address and wins as the closer match. The third gives as much and a last number besides, but
	// 0x999 differs from the game's 0x1234, which rules it out.
	registerRomProfile({"name", "g", "game_000.01", 0, 0, {{"EXTRA", {7}}}});
	registerRomProfile({"name+entry", "g", "GAME_000.01", 0x100000, 0, {{"rom0:ROMVER", {'x'}}}});
	registerRomProfile({"badcrc", "g", "GAME_000.01", 0x100000, 0x999, {}});
	EXPECT_TRUE(d.selectProfile({"GAME_000.01", 0x100000, 0x1234}, error));
	EXPECT_EQ(d.activeProfileName(), "name+entry");
	// The profile's one-byte ROMVER hides the built-in 14-byte file of the same name.
	ASSERT_TRUE(d.readFile("ROMVER", bytes));
	EXPECT_EQ(bytes, std::vector<uint8_t>{'x'});
	EXPECT_FALSE(d.fileSize("extra", size)); // the other profile's file did not come along
	clearRomProfiles();
}
