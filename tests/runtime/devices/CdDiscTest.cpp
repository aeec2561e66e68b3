/*
 * Checks how disc paths are turned into loose files on the host and how sector reads are served. A
 * lookup normalises the path, finds a file under the root and gives it a range of sector numbers;
 * reads then go by number, to that file or to a configured disc image. Numbers are handed out in
 * lookup order, so the order of the lookups in these tests matters.
 */
#include "CdTestSupport.h"
#include "support/LogSink.h"

#include <filesystem>

namespace fs = std::filesystem;

TEST(CdPaths, NormalisingAndKeys)
{
	struct Case
	{
		const char* in;
		// The device prefix, outer spaces and a version such as ;12 are dropped, and backslashes
		// become slashes. A bare semicolon or ;1a is not a version and stays.
		const char* normalised;
	} cases[] = {{"cdrom0:\\DATA\\LEVEL01.BIN;1", "DATA/LEVEL01.BIN"}, {"CDROM:/dir/file.dat", "dir/file.dat"},
		{"  dir/file.dat  ", "dir/file.dat"}, {"a.bin;", "a.bin;"}, {"a.bin;1a", "a.bin;1a"}, {"a.bin;12", "a.bin"},
		{"cdrom0:", ""}, {"///", ""}, {" /etc/x", "/etc/x"}};
	for (const Case& c : cases)
		EXPECT_EQ(normalizeCdPath(c.in), c.normalised) << c.in;
	// The loose key is lower case, and each run of digits loses its leading zeros but not its
	// trailing ones: 007 becomes 7, 0070 becomes 70.
	EXPECT_EQ(looseNameKey("TRACK007.DAT"), "track7.dat");
	EXPECT_EQ(looseNameKey("TRACK007.DAT;1"), "track7.dat");
	EXPECT_EQ(looseNameKey("TRACK70.DAT"), "track70.dat");
	EXPECT_EQ(looseNameKey("A000B0070"), "a0b70");
	EXPECT_EQ(cdLoosePathKeyFromRelative("DATA/LEVEL01.BIN"), "data/level1.bin");
	EXPECT_THROW(cdLoosePathKeyFromRelative("cdrom0:"), std::runtime_error);
}

TEST_F(CdTest, OneEntryPerKeyAndLbnsInLookupOrder)
{
	file("DIR/FILE.DAT", pattern(3 * 2048, 1));
	file("dir2/other.bin", "x");
	file("empty.bin", "");
	LooseCdFile a, b, c, d;
	ASSERT_TRUE(lookupLooseCdFile("cdrom0:\\DIR\\FILE.DAT;1", a));
	ASSERT_TRUE(lookupLooseCdFile("CDROM:/dir/file.dat", b));
	ASSERT_TRUE(lookupLooseCdFile("  dir/file.dat ", c));
	EXPECT_EQ(a.firstLbn, 0x100000u);
	EXPECT_EQ(b.firstLbn, a.firstLbn);
	EXPECT_EQ(c.firstLbn, a.firstLbn);
	EXPECT_EQ(a.sectorCount, 3u);
	ASSERT_TRUE(lookupLooseCdFile("OTHER.BIN", d)) << "found by name anywhere under the root";
	// The first file takes three sectors from 0x100000 and one spare follows, so the second starts
	// at 0x100000 + 3 + 1.
	EXPECT_EQ(d.firstLbn, 0x100004u);
	LooseCdFile e;
	ASSERT_TRUE(lookupLooseCdFile("empty.bin", e));
	// An empty file still gets one sector, which reads as zeros; the 0xee fill proves that they
	// were written.
	EXPECT_EQ(e.sectorCount, 1u);
	std::vector<uint8_t> buf(2048, 0xee);
	EXPECT_TRUE(readCdSectors(e.firstLbn, 1, buf.data(), buf.size()));
	EXPECT_EQ(buf, std::vector<uint8_t>(2048, 0));
	EXPECT_EQ(looseCdFileForLbn(0x100003), nullptr) << "the spare sector between two files";
}

TEST_F(CdTest, ReadsPastAFilesEndReadZerosAndNeverTheNextFile)
{
	const std::string bytes = pattern(2048 + 100, 3);
	file("a.bin", bytes);
	file("b.bin", pattern(4096, 9));
	LooseCdFile a, b;
	ASSERT_TRUE(lookupLooseCdFile("a.bin", a));
	ASSERT_TRUE(lookupLooseCdFile("b.bin", b));
	std::vector<uint8_t> buf(4096, 0xee);
	// The file has 2148 bytes, so its second sector holds the last 100. The other sector asked for
	// is the spare one before b.bin, and it reads as zeros too.
	ASSERT_TRUE(readCdSectors(a.firstLbn + 1, 2, buf.data(), buf.size()));
	EXPECT_EQ(std::string(buf.begin(), buf.begin() + 100), bytes.substr(2048));
	EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 100, buf.end()), std::vector<uint8_t>(4096 - 100, 0));
	EXPECT_EQ(cdLastError, 0);
}

TEST_F(CdTest, PathsThatLeaveTheRootAreNotFound)
{
	testsupport::writeFile(dir / "secret.txt", "s");
	file("inside.bin", "i");
	// The link itself is inside the root, but its target is not.
	fs::create_symlink(dir / "secret.txt", root / "link.bin");
	fs::create_directories(root / "loop");
	// This link leads back to its own parent, and self.bin below points to itself; a lookup
	// through either has to end with an error.
	fs::create_directory_symlink(root / "loop", root / "loop" / "again");
	fs::create_symlink(root / "self.bin", root / "self.bin");
	LooseCdFile f;
	for (const char* p : {" /etc/passwd", "../secret.txt", "../../secret.txt", "cdrom0:/../secret.txt", "link.bin",
			 "loop/again/again/nothing.bin", "self.bin", "nothing/at/all.bin"})
	{
		EXPECT_FALSE(lookupLooseCdFile(p, f)) << p;
		EXPECT_EQ(cdLastError, -1) << p;
	}
	EXPECT_TRUE(lookupLooseCdFile("INSIDE.BIN", f)) << "the case-insensitive walk";
}

TEST_F(CdTest, TheImageServesOtherSectorsInsideItsSize)
{
	const std::string image = pattern(100 * 2048, 5);
	testsupport::writeFile(dir / "disc.iso", image);
	std::vector<uint8_t> buf(4096, 0xee);
	const testsupport::LogSink logSink;
	EXPECT_FALSE(readCdSectors(10, 1, buf.data(), 2048));
	const std::string err = logSink.warnings();
	EXPECT_NE(err.find("hvkCdRead unresolved LBN 0xa sectors=1 (no mapped file and no configured CD image)"),
		std::string::npos);
	usePaths(root, dir / "disc.iso");
	// The image has sectors 0 to 99. Sector 99 exists but the second one asked for does not, so
	// the whole read is refused.
	EXPECT_FALSE(readCdSectors(99, 2, buf.data(), 4096));
	EXPECT_EQ(buf[0], 0xee) << "a refused read leaves the destination alone";
	ASSERT_TRUE(readCdSectors(99, 1, buf.data(), 2048));
	EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2048), image.substr(99 * 2048, 2048));
	EXPECT_TRUE(isCdLbnReadable(99));
	EXPECT_FALSE(isCdLbnReadable(100));
}
