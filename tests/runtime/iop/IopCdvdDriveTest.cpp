/*
 * Runs the emulated CD/DVD drive against real folders and disc images. A test points host.discRoot
 * at a folder, from which the drive lays out a virtual disc, or also points host.baseRoot at an
 * image file, which then takes precedence. Reads travel from the drive into guest RAM and are
 * copied back out for comparison, while searches and other calls enter by import number as a guest
 * module's would. The roots are set before the first disc access of each test.
 */
#include "CrossTools.h"
#include "IopMachine.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace iop_test;
using kw2x::iop::detail::IopCdvdDrive;
namespace fs = std::filesystem;

namespace
{
	// Byte i is seed + i * 7 modulo 256, so seed 1 gives 1, 8, 15 and so on, and files with
	// different seeds differ from their first byte. Size 0 still creates the file, empty.
	void writeBytes(const fs::path& p, size_t size, uint8_t seed)
	{
		fs::create_directories(p.parent_path());
		std::ofstream f(p, std::ios::binary);
		for (size_t i = 0; i < size; ++i)
			f.put(static_cast<char>(static_cast<uint8_t>(seed + i * 7)));
	}

	struct Drive : Machine
	{
		IopCdvdDrive& cd = m.cdvd;
		static constexpr uint32_t kBuffer = 0x100000;

		// The data passes through guest RAM at kBuffer, so a request has to fit between there and
		// the end of RAM. A chunk of 256 sectors takes 0x80000 bytes and ends at 0x180000.
		std::vector<uint8_t> sectors(uint32_t lbn, uint32_t count)
		{
			EXPECT_TRUE(cd.readSectors(lbn, count, kBuffer));
			std::vector<uint8_t> out(size_t{count} * 2048);
			mem.readBlock(kBuffer, out.data(), out.size());
			return out;
		}
		// Searches through the export as a module would: a0 record, a1 name.
		bool search(const std::string& name, std::vector<uint8_t>& record)
		{
			// The extra byte copies the terminating zero, so a shorter name does not run on into
			// the tail of the previous one.
			mem.writeBlock(0x1000, name.c_str(), name.size() + 1);
			auto s = args(0x2000, 0x1000, 0, 0);
			EXPECT_TRUE(cd.cdvdmanImport(10, s));
			// The record holds the start sector at offset 0, the size in bytes at 4, the name in
			// 16 bytes at 8, and a further byte at 24. It is copied out on a miss too, and then
			// shows whatever guest RAM held.
			record.resize(32);
			mem.readBlock(0x2000, record.data(), 32);
			return s.gpr[2] == 1;
		}
	};
} // namespace

TEST(IopCdvdDrive, VirtualDiscLayout)
{
	TempDir dir;
	writeBytes(dir / "disc/b.bin", 5000, 1);
	writeBytes(dir / "disc/A", 2048, 2);
	fs::create_directories(dir / "disc/c");
	Drive d;
	d.host.discRoot = (dir / "disc").string();
	ASSERT_TRUE(d.cd.buildVirtualDisc());
	const auto& e = d.cd.entries();
	// The root directory plus its three children. The children are indices into this same list,
	// sorted by ISO name rather than by creation order.
	ASSERT_EQ(e.size(), 4u);
	ASSERT_EQ(e[0].children.size(), 3u);
	EXPECT_EQ(e[e[0].children[0]].isoName, "A;1");
	EXPECT_EQ(e[e[0].children[1]].isoName, "B.BIN;1");
	EXPECT_EQ(e[e[0].children[2]].isoName, "C");
	EXPECT_EQ(e[0].lbn, 20u);
	// Directories are placed before files: the root at 20, C at 21, then A at 22.
	EXPECT_EQ(e[e[0].children[2]].lbn, 21u);
	EXPECT_EQ(e[e[0].children[0]].lbn, 22u);
	EXPECT_EQ(e[e[0].children[0]].sectors, 1u); // exactly 2048 bytes
	// A fills exactly one sector, so B.BIN follows directly. Its 5000 bytes need three sectors, 23
	// to 25, and the disc's total of 32 lies beyond that.
	EXPECT_EQ(e[e[0].children[1]].lbn, 23u);
	EXPECT_EQ(d.cd.totalSectors(), 32u);

	// Uncovered sectors below the end read as zeros; at the end the read fails.
	const auto zeros = d.sectors(18, 2);
	EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b == 0; }));
	// Sectors are numbered from 0, so 32 is the first one past a disc of 32.
	EXPECT_FALSE(d.cd.readSectors(32, 1, Drive::kBuffer));
	EXPECT_EQ(d.cd.lastError(), 0x30);
	// The count itself is refused here, although the start is valid: 1025 * 2048 bytes is more
	// than the whole 2 MiB of RAM.
	EXPECT_FALSE(d.cd.readSectors(0, 1025, Drive::kBuffer));
	// An empty read succeeds and leaves the last error at 0, where the read past the end had
	// recorded 0x30.
	EXPECT_TRUE(d.cd.readSectors(0, 0, Drive::kBuffer));
	EXPECT_EQ(d.cd.lastError(), 0);
}

TEST(IopCdvdDrive, NamesAreUpperCasedCutAndVersioned)
{
	// The cut to 200 characters comes before the version is appended, so the result is 202
	// characters long.
	EXPECT_EQ(IopCdvdDrive::isoNameForHostEntry(std::string(201, 'x'), false), std::string(200, 'X') + ";1");
	// Replacement works on bytes, not characters: the accented letter is two bytes in UTF-8 and
	// becomes two underscores.
	EXPECT_EQ(IopCdvdDrive::isoNameForHostEntry("caf\xc3\xa9.txt", false), "CAF__.TXT;1");
	EXPECT_EQ(IopCdvdDrive::isoNameForHostEntry("dir", true), "DIR");
	EXPECT_EQ(IopCdvdDrive::normaliseIsoName("file.bin;3"), "FILE.BIN");
	// A suffix counts as a version when it is numeric, so ";a" stays part of the name.
	EXPECT_EQ(IopCdvdDrive::normaliseIsoName("x;a"), "X;A");
}

// The virtual disc written out is a volume that isoinfo lists and extracts.
TEST(IopCdvdDrive, VirtualDiscReadsBackWithIsoinfo)
{
	if (!haveTool("isoinfo"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("isoinfo missing");
	TempDir dir;
	writeBytes(dir / "disc/DATA/FILE.BIN", 10000, 3);
	writeBytes(dir / "disc/SYSTEM.CNF", 60, 4);
	writeBytes(dir / "disc/EMPTY.DAT", 0, 0);
	Drive d;
	d.host.discRoot = (dir / "disc").string();
	ASSERT_TRUE(d.cd.buildVirtualDisc());
	const uint32_t total = d.cd.totalSectors();
	std::ofstream image(dir / "virtual.iso", std::ios::binary);
	for (uint32_t lbn = 0; lbn < total; lbn += 256)
	{
		// The last chunk may be shorter than 256 sectors. Reading past the total would fail the
		// whole chunk.
		const uint32_t n = std::min<uint32_t>(256, total - lbn);
		const auto bytes = d.sectors(lbn, n);
		image.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}
	// Closing flushes the stream, so isoinfo sees the complete image.
	image.close();
	ASSERT_TRUE(run("(isoinfo -l -i " + (dir / "virtual.iso").string() + " > " + (dir / "list.txt").string() + ")", dir / "err.txt"))
		<< readFile(dir / "err.txt");
	const std::string list = readFile(dir / "list.txt");
	for (const char* name : {"DATA", "FILE.BIN;1", "SYSTEM.CNF;1", "EMPTY.DAT;1"})
		EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
	ASSERT_TRUE(run("(isoinfo -i " + (dir / "virtual.iso").string() + " -x '/DATA/FILE.BIN;1' > " + (dir / "out.bin").string() + ")",
		dir / "err.txt"));
	EXPECT_EQ(readBytes(dir / "out.bin"), readBytes(dir / "disc/DATA/FILE.BIN"));

	std::vector<uint8_t> record;
	// Three spellings of one file: backslashes with a version, a device prefix with lower case and
	// slashes, and a bare relative path whose version 3 does not match the disc's 1.
	for (const char* name : {"\\DATA\\FILE.BIN;1", "cdrom0:/data/file.bin", "data/file.bin;3"})
	{
		ASSERT_TRUE(d.search(name, record)) << name;
		EXPECT_EQ(le32(record, 4), 10000u) << name;
		EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[8])), "FILE.BIN") << name;
		EXPECT_EQ(record[24], 0);
	}
	// A parent step is not resolved, and a device other than the disc is refused.
	EXPECT_FALSE(d.search("cdrom0:/DATA/../SYSTEM.CNF", record));
	EXPECT_FALSE(d.search("host0:SYSTEM.CNF", record));
	// Both misses left the guest record alone, so it still describes FILE.BIN. One sector is
	// compared with the first 2048 of the file's 10000 bytes.
	const auto file = d.sectors(le32(record, 0) ? le32(record, 0) : 0, 1); // the last hit: FILE.BIN
	EXPECT_TRUE(std::equal(file.begin(), file.end(), readBytes(dir / "disc/DATA/FILE.BIN").begin()));
}

// A disc image made by xorriso is read through the image path, and a short
// image read is an error rather than a read of the virtual disc.
TEST(IopCdvdDrive, ImagePathReadsAnXorrisoImage)
{
	if (!haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso missing");
	TempDir dir;
	writeBytes(dir / "src/MODULES/PADMAN.IRX", 7000, 5);
	writeBytes(dir / "src/A_VERY_LONG_NAME_X.DAT", 100, 6);
	ASSERT_TRUE(run("xorriso -as mkisofs -quiet -l -o " + (dir / "game.iso").string() + " " + (dir / "src").string(),
		dir / "x.log"))
		<< readFile(dir / "x.log");
	Drive d;
	// Both roots are set, so the reads below also show that the image wins over the folder.
	d.host.discRoot = (dir / "src").string();
	d.host.baseRoot = (dir / "game.iso").string();
	std::vector<uint8_t> record;
	ASSERT_TRUE(d.search("cdrom0:\\MODULES\\PADMAN.IRX;1", record));
	const uint32_t lbn = le32(record, 0);
	EXPECT_EQ(le32(record, 4), 7000u);
	// 7000 bytes occupy four sectors, or 8192 bytes. The comparison covers the file's own 7000 and
	// ignores the padding.
	const auto bytes = d.sectors(lbn, 4);
	const auto want = readBytes(dir / "src/MODULES/PADMAN.IRX");
	EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()));
	ASSERT_TRUE(d.search("A_VERY_LONG_NAME_X.DAT", record));
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[8]), 16), "A_VERY_LONG_NAME"); // 16 bytes, no terminator
	EXPECT_EQ(record[24], 0);

	const uint64_t imageSectors = fs::file_size(dir / "game.iso") / 2048;
	// The first sector asked for is the image's last and the second lies past it, so the read
	// fails as a whole.
	EXPECT_FALSE(d.cd.readSectors(static_cast<uint32_t>(imageSectors) - 1, 2, Drive::kBuffer));
	EXPECT_EQ(d.cd.lastError(), 0x30);

	Drive missing;
	missing.host.discRoot = (dir / "src").string();
	missing.host.baseRoot = (dir / "no-such.iso").string();
	// An image that cannot be opened is an error too; the drive does not fall back to the folder,
	// which does exist.
	EXPECT_FALSE(missing.cd.readSectors(16, 1, Drive::kBuffer));
	EXPECT_EQ(missing.cd.lastError(), 0x30);
}

TEST(IopCdvdDrive, ExportsWithFixedAnswersAndTheCallback)
{
	Drive d;
	struct Case
	{
		uint16_t index;
		uint32_t a0, v0;
	};
	for (const Case& c : {Case{5, 0, 1}, Case{11, 0, 0}, Case{12, 0, 0x14}, Case{13, 0, 2}, Case{28, 0, 0x0A}, Case{75, 0, 1}})
	{
		auto s = d.args(c.a0, 0, 0, 0);
		ASSERT_TRUE(d.cd.cdvdmanImport(c.index, s)) << c.index;
		EXPECT_EQ(s.gpr[2], c.v0) << c.index;
	}
	auto unknown = d.args(0, 0, 0, 0);
	EXPECT_FALSE(d.cd.cdvdmanImport(9, unknown));

	auto cb = d.args(0x4000, 0, 0, 0);
	// The global pointer is captured when the callback is registered. The seek below sets none,
	// yet the pending callback carries 0x8000.
	cb.gpr[28] = 0x8000;
	ASSERT_TRUE(d.cd.cdvdmanImport(37, cb));
	auto seek = d.args(100, 0, 0, 0);
	ASSERT_TRUE(d.cd.cdvdmanImport(7, seek));
	// The seek does not run the callback itself but leaves it to be collected, and collecting it
	// empties the slot.
	const auto pending = d.cd.takePendingCallback();
	EXPECT_TRUE(pending.pending);
	EXPECT_EQ(pending.function, 0x4000u);
	EXPECT_EQ(pending.gp, 0x8000u);
	EXPECT_EQ(pending.code, 4u);
	EXPECT_FALSE(d.cd.takePendingCallback().pending);

	auto flag = d.args(static_cast<uint32_t>(-11), 0, 0, 0);
	ASSERT_TRUE(d.cd.cdvdmanImport(50, flag));
	// args() preloads v0 with 0xdeadbeef, negative as a signed value, so a positive result shows
	// that the handler wrote it. Asking again yields the same id.
	EXPECT_GT(static_cast<int32_t>(flag.gpr[2]), 0);
	auto again = d.args(static_cast<uint32_t>(-11), 0, 0, 0);
	d.cd.cdvdmanImport(50, again);
	EXPECT_EQ(again.gpr[2], flag.gpr[2]);
}
