/*
 * Builds small disc images, then looks up and reads files in them, detects the region and checks
 * damaged copies. Lookups and reads go back to the image's path, so tests can replace or damage
 * the file between calls. The damage tests compute byte offsets from the ISO9660 layout: blocks of
 * 2048 bytes, with the volume descriptor at 0x8000 and the root directory's record 156 bytes into
 * it.
 */
#include "src/QvDiscCheck.h"
#include "src/QvIsoImage.h"
#include "src/support/QvTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>

namespace
{
	const std::string kUsCnf = "BOOT2 = cdrom0:\\TQRA_205.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";

	// The order of members matters: iso is built from dir, so dir has to be declared first.
	struct Image
	{
		qvtest::TempDir dir;
		std::filesystem::path iso = dir / "game.iso";
		QvIsoImage image;
	};

	// ASSERT macros need a function returning void, so a failure here is only recorded and the
	// image is returned all the same.
	std::unique_ptr<Image> makeImage(const std::map<std::string, std::string>& files)
	{
		auto img = std::make_unique<Image>();
		EXPECT_TRUE(qvtest::makeIso(img->iso, files, img->dir.path()));
		std::string error;
		EXPECT_TRUE(qvIsoOpen(img->image, img->iso, &error)) << error;
		return img;
	}

	uint32_t le32(const std::string& s, size_t off)
	{
		uint32_t v;
		// Copied rather than read through a pointer, since offsets need not be aligned: 0x8000 +
		// 156 + 2 is 0x809E, not a multiple of 4.
		std::memcpy(&v, s.data() + off, 4);
		return v;
	}

	// Offset in the image of the first directory record in the root that is not "." or "..".
	size_t firstRootEntry(const std::string& bytes)
	{
		const uint32_t rootBlock = le32(bytes, 0x8000 + 156 + 2);
		size_t off = static_cast<size_t>(rootBlock) * 2048;
		// The first byte of a record is its length, so adding it steps to the next record. Where
		// char is signed, a length above 127 would move backwards without the cast. With the root
		// at block 20 and two records of 34 bytes, the result is 40960 + 68 = 41028.
		off += static_cast<uint8_t>(bytes[off]); // "."
		off += static_cast<uint8_t>(bytes[off]); // ".."
		return off;
	}
} // namespace

TEST(QvIsoImage, FindsFilesByPathInAnyCaseWithEitherSlash)
{
	auto img = makeImage({{"SYSTEM.CNF", kUsCnf}, {"IOP/IOPRP300.IMG", "iop image"}, {"IOP/SIO2MAN.IRX", "x"}});
	auto a = qvIsoFindFile(img->image, "IOP/IOPRP300.IMG");
	auto b = qvIsoFindFile(img->image, "iop\\ioprp300.img");
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->block, b->block);
	EXPECT_EQ(a->size, 9u);

	// Names are stored with ";1"; the lookup is without it.
	auto cnf = qvIsoFindFile(img->image, "SYSTEM.CNF");
	ASSERT_TRUE(cnf);
	std::vector<uint8_t> bytes;
	ASSERT_TRUE(qvIsoReadFile(img->image, *cnf, bytes));
	EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kUsCnf);

	EXPECT_FALSE(qvIsoFindFile(img->image, "IOP")) << "a directory is not a file";
	EXPECT_FALSE(qvIsoFindFile(img->image, "SYSTEM.CNF/X")) << "a file is not a directory";
	EXPECT_FALSE(qvIsoFindFile(img->image, "IOP/NONE.IRX"));
	EXPECT_FALSE(qvIsoFindFile(img->image, "."));
}

TEST(QvIsoImage, OpenRefusesFilesThatAreNotImages)
{
	qvtest::TempDir dir;
	QvIsoImage image;
	std::string error;
	// The file ends exactly where the volume descriptor would start, so there is nothing to read
	// there. The 0x9000 bytes of zero.iso do reach past the descriptor, which then fails for its
	// content.
	qvtest::writeFile(dir / "small.iso", std::string(0x8000, '\0'));
	EXPECT_FALSE(qvIsoOpen(image, dir / "small.iso", &error));
	EXPECT_EQ(error, "cannot read the file");
	EXPECT_FALSE(qvIsoOpen(image, dir / "none.iso", &error));
	EXPECT_EQ(error, "cannot read the file");
	EXPECT_FALSE(qvIsoOpen(image, dir.path(), &error)) << "a folder";
	qvtest::writeFile(dir / "zero.iso", std::string(0x9000, '\0'));
	EXPECT_FALSE(qvIsoOpen(image, dir / "zero.iso", &error));
	EXPECT_EQ(error, "not an ISO9660 disc image");
}

// Reads open the path again each time: one that has since become a device, a
// pipe with no writer or a folder is refused at once instead of read or waited on.
TEST(QvIsoImage, ReadsRefuseAPathThatIsNoLongerARegularFile)
{
	const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
		{"a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
		{"a pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
		{"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
	};
	for (const auto& [what, make] : cases)
	{
		SCOPED_TRACE(what);
		auto img = makeImage({{"SYSTEM.CNF", kUsCnf}});
		const auto cnf = qvIsoFindFile(img->image, "SYSTEM.CNF");
		ASSERT_TRUE(cnf);
		std::vector<uint8_t> bytes;
		// Shows that the read works before the swap, so the later refusals are due to what took
		// the path's place.
		ASSERT_TRUE(qvIsoReadFile(img->image, *cnf, bytes));
		// The old file has to go first: none of the three makers can replace an existing file.
		std::filesystem::remove(img->iso);
		make(img->iso);
		EXPECT_FALSE(qvIsoReadFile(img->image, *cnf, bytes));
		EXPECT_FALSE(qvIsoFindFile(img->image, "SYSTEM.CNF"));
		uint8_t block[16];
		EXPECT_FALSE(qvIsoReadRange(img->iso, 0, block, sizeof(block)));
	}
}

TEST(QvIsoImage, RegionComesFromTheBootLine)
{
	struct Case
	{
		const char* text;
		bool found;
		uint8_t region;
	};
	// A BOOT2 line decides alone, in any case and at any position: names on other lines don't
	// count, even when its own is unknown. Only text without such a line is searched for a bare
	// name.
	const Case cases[] = {
		{"BOOT2 = cdrom0:\\TQRA_205.17;1\r\n", true, 0},
		{"boot2 = cdrom0:\\tqre_316.40;1\nVER = TQRA_205.17\n", true, 1},
		{"VER = TQRA_205.17\r\nBOOT2 = cdrom0:\\TQRE_316.40;1\r\n", true, 1},
		{"BOOT2 = cdrom0:\\SLUS_123.45;1\nTQRA_205.17\n", false, 0},
		{"TQRE_316.40", true, 1},
		{"", false, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		// 9 is no region, so a success that forgets to set the value is caught.
		uint8_t region = 9;
		EXPECT_EQ(qvRegionFromSystemCnf(c.text, region), c.found);
		if (c.found)
		{
			EXPECT_EQ(region, c.region);
		}
	}
}

// Hostile images: each damages one field of an image made by xorriso. The
// reader must refuse them with a reason and never read outside its buffers.
TEST(QvIsoImage, MalformedImagesAreRefusedWithAReason)
{
	auto img = makeImage({{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", "elf"}});
	const std::string good = qvtest::readFile(img->iso);
	const size_t entry = firstRootEntry(good);

	struct Case
	{
		const char* what;
		std::function<void(std::string&)> damage;
	};
	// ISO9660 stores these numbers twice, little-endian and then big-endian. Only the first copy
	// is changed, so the damage works because the reader uses that one.
	auto put32 = [](std::string& s, size_t off, uint32_t v) { std::memcpy(s.data() + off, &v, 4); };
	// In a directory record, byte 0 is the length, byte 2 starts the extent, byte 10 the size, and
	// byte 32 is the name length. The last case cuts the directory inside its first real record:
	// if that starts at byte 68, the size becomes 88, while a record takes at least 34 bytes and
	// would end at 102 or later.
	const std::vector<Case> cases = {
		{"root size huge", [&](std::string& s) { put32(s, 0x8000 + 156 + 10, 0xFFFFFFF0u); }},
		{"root extent past the end", [&](std::string& s) { put32(s, 0x8000 + 156 + 2, 0x00FFFFFFu); }},
		{"root record too short", [&](std::string& s) { s[0x8000 + 156] = 10; }},
		{"record shorter than its fixed fields", [&](std::string& s) { s[entry] = 20; }},
		{"name longer than the record", [&](std::string& s) { s[entry + 32] = static_cast<char>(200); }},
		{"empty name", [&](std::string& s) { s[entry + 32] = 0; }},
		{"record runs past the end of its directory",
			[&](std::string& s) { put32(s, 0x8000 + 156 + 10, static_cast<uint32_t>(entry % 2048) + 20); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::string bad = good;
		c.damage(bad);
		qvtest::writeFile(img->dir / "bad.iso", bad);
		const QvDiscCheck check = qvCheckDiscImage(img->dir / "bad.iso");
		EXPECT_FALSE(check.usable);
		// rfind with position 0 can match only at the start, so this tests for the prefix.
		EXPECT_EQ(check.message.rfind("Can't use this file: ", 0), 0u) << check.message;
	}

	// A file whose extent points past the end of the image cannot be read.
	std::string bad = good;
	// Only the size grows, to almost 2 GiB; the start block stays valid. Opening and lookup
	// therefore still succeed, and the read is what has to notice.
	put32(bad, entry + 10, 0x7FFFFFFFu);
	qvtest::writeFile(img->dir / "bad.iso", bad);
	QvIsoImage image;
	ASSERT_TRUE(qvIsoOpen(image, img->dir / "bad.iso"));
	auto ext = qvIsoFindFile(image, "SYSTEM.CNF");
	if (!ext)
		ext = qvIsoFindFile(image, "TQRA_205.17");
	ASSERT_TRUE(ext);
	std::vector<uint8_t> bytes;
	std::string error;
	EXPECT_FALSE(qvIsoReadFile(image, *ext, bytes, &error));
	EXPECT_EQ(error, "a file lies outside the image");
}

// Random damage to the descriptor and directory blocks: every result is an
// answer, never a crash or a read outside a buffer (run under the sanitizers).
TEST(QvIsoImage, RandomlyDamagedImagesNeverCrashTheCheckOrTheExtraction)
{
	// The literal is split because E is a hex digit and would otherwise be taken into the \x
	// escape.
	const std::string elf = "\x7f" "ELF boot";
	auto img = makeImage({{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", elf}, {"IOP/IOPRP300.IMG", "rp"}});
	const std::string good = qvtest::readFile(img->iso);
	// Registers the checksum of this boot file, so that the undamaged image passes as usable
	// before the damage starts.
	qvSetIdentityValuesForTesting(qvElfChecksum(std::vector<uint8_t>(elf.begin(), elf.end())), 0);
	ASSERT_TRUE(qvCheckDiscImage(img->iso).usable);

	const size_t rootBlock = le32(good, 0x8000 + 156 + 2);
	const size_t areas[][2] = {{0x8000, 2048}, {rootBlock * 2048, 2048}};
	uint32_t seed = 12345;
	auto next = [&] {
		// The fixed seed makes every run damage the same bytes. The low bits of such a generator
		// repeat quickly, so the result drops the lowest eight.
		seed = seed * 1664525u + 1013904223u;
		return seed >> 8;
	};
	const auto bad = img->dir / "bad.iso";
	for (int round = 0; round < 150; ++round)
	{
		std::string damaged = good;
		const auto& area = areas[round % 2];
		for (int k = 0; k < 4; ++k)
			damaged[area[0] + next() % area[1]] = static_cast<char>(next() & 0xFF);
		// Even rounds damage the descriptor and odd ones the root directory; every fifth round
		// also cuts the file inside that same block. Round 5, for example, ends it within the root
		// directory.
		if (round % 5 == 0)
			damaged.resize(area[0] + next() % area[1]);
		qvtest::writeFile(bad, damaged);
		const QvDiscCheck check = qvCheckDiscImage(bad);
		EXPECT_FALSE(check.message.empty());
		std::string error;
		// Called whatever the check answered, so extraction also meets images that the check
		// refused.
		qvExtractDiscFiles(bad, img->dir / "work", &error);
	}
	// These values are shared by the whole process, so they are cleared for the tests that follow.
	qvSetIdentityValuesForTesting(0, 0);
}
