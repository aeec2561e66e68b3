/*
 * Checks disc recognition and extraction on small ISO images built for the purpose. The fixture
 * registers the checksums of two made-up executables as the known US and European ones, so an
 * image counts as genuine when its SYSTEM.CNF names the right file and that file's bytes match.
 * The extraction tests then run repeatedly on one work folder and compare its content with the
 * image, covering reuse, a change of image, injected failures and links. Expected messages are
 * spelled out, so rewording one in the program means changing it here too.
 */
#include "src/QvDiscCheck.h"
#include "src/QvIsoImage.h"
#include "src/support/QvTestSupport.h"

#include "common/FailureSeams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <unistd.h>

namespace
{
	const std::string kUsCnf = "BOOT2 = cdrom0:\\TQRA_205.17;1\r\nVER = 1.00\r\n";
	const std::string kPalCnf = "BOOT2 = cdrom0:\\TQRE_316.40;1\r\nVER = 1.00\r\n";
	// Split after the escape because E would be read as a further hex digit. The two executables
	// have different contents, and so different checksums.
	const std::string kUsElf = "\x7f" "ELF us boot executable";
	const std::string kPalElf = "\x7f" "ELF pal boot executable!";

	uint32_t sumOf(const std::string& s) { return qvElfChecksum(std::vector<uint8_t>(s.begin(), s.end())); }

	class QvDiscCheckTest : public ::testing::Test
	{
	protected:
		void SetUp() override { qvSetIdentityValuesForTesting(sumOf(kUsElf), sumOf(kPalElf)); }
		// Zero stands for an unknown value, so a later test cannot match these executables by
		// accident.
		void TearDown() override { qvSetIdentityValuesForTesting(0, 0); }

		std::filesystem::path iso(const std::string& name, const std::map<std::string, std::string>& files)
		{
			const auto p = dir / name;
			// EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
			// returns a value.
			EXPECT_TRUE(qvtest::makeIso(p, files, dir.path()));
			return p;
		}
		qvtest::TempDir dir;
	};
} // namespace

TEST(QvElfChecksum, XorsLittleEndianWordsOfTheZeroPaddedBytes)
{
	EXPECT_EQ(qvElfChecksum({}), 0u);
	// The last byte is padded to the word 2, and 1 ^ 2 = 3.
	EXPECT_EQ(qvElfChecksum({1, 0, 0, 0, 2}), 3u);
	// Two equal words cancel out, so a checksum of 0 does not mean that the input was empty.
	EXPECT_EQ(qvElfChecksum({0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}), 0u);
	// 0x80000000 ^ 0x000000FF shows both the byte order and the padding with zeros at the end.
	EXPECT_EQ(qvElfChecksum({0, 0, 0, 0x80, 0xFF}), 0x800000FFu);
}

TEST_F(QvDiscCheckTest, EachConditionGivesItsMessage)
{
	std::string elfOneByteOff = kUsElf;
	// Turns the u of "us" into t. The size stays the same, so just the checksum can reveal the
	// change.
	elfOneByteOff[5] ^= 1;
	struct Case
	{
		std::filesystem::path path;
		bool usable;
		QvGameRegion region;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"", false, QvRegionUs, "No disc image selected."},
		{dir / "missing.iso", false, QvRegionUs, "Can't use this file: cannot read the file."},
		{iso("nocnf.iso", {{"README.TXT", "x"}}), false, QvRegionUs, "Not a Norvane 2 disc (no SYSTEM.CNF)."},
		{iso("other.iso", {{"SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_201.99;1\r\n"}, {"SLUS_201.99", "x"}}), false,
			QvRegionUs,
			"This is a different game or release. Brontal USA (TQRA-20517) or Europe (TQRE-31640) is required."},
		{iso("noelf.iso", {{"SYSTEM.CNF", kUsCnf}}), false, QvRegionUs,
			"The game executable could not be read from the disc image."},
		{iso("rev.iso", {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", elfOneByteOff}}), false, QvRegionUs,
			"Brontal (USA) found, but a different revision than v1.00; it is not supported."},
		{iso("palrev.iso", {{"SYSTEM.CNF", kPalCnf}, {"TQRE_316.40", kUsElf}}), false, QvRegionPal,
			"Brontal (Europe) found, but a different revision of TQRE-31640; it is not supported."},
		{iso("us.iso", {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", kUsElf}}), true, QvRegionUs,
			"Disc: Brontal (USA) v1.00 - TQRA-20517 - OK"},
		{iso("pal.iso", {{"SYSTEM.CNF", kPalCnf}, {"TQRE_316.40", kPalElf}}), true, QvRegionPal,
			"Disc: Brontal (Europe) - TQRE-31640 - OK"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.path.string());
		const QvDiscCheck check = qvCheckDiscImage(c.path);
		EXPECT_EQ(check.usable, c.usable);
		EXPECT_EQ(check.message, c.message);
		// The region means something once the disc has been recognised, even if its revision is
		// refused. In the other rows the value is a filler and is not compared.
		if (c.usable || c.message.find("revision") != std::string::npos)
		{
			EXPECT_EQ(check.region, c.region);
		}
	}
}

// An image that cannot be used names, for the log, its path and the system's
// reason; the user's message keeps its words, and says when an image is cut
// short.
TEST_F(QvDiscCheckTest, AnUnusableImageNamesItsPathAndTheReason)
{
	// The executable spans about ten 2048-byte blocks, so a cut can fall inside its data.
	const auto whole = iso("whole.iso", {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", std::string(20000, 'e')}});
	QvIsoImage image;
	ASSERT_TRUE(qvIsoOpen(image, whole));
	const auto cnf = qvIsoFindFile(image, "SYSTEM.CNF");
	const auto elf = qvIsoFindFile(image, "TQRA_205.17");
	ASSERT_TRUE(cnf && elf);
	// The last cut relies on this order: it has to remove the executable's data while leaving
	// SYSTEM.CNF complete.
	ASSERT_GT(elf->block, cnf->block) << "the executable's data after SYSTEM.CNF's";
	const std::string bytes = qvtest::readFile(whole);
	// Writes the first size bytes of the good image under a new name and returns its path.
	const auto cut = [&](const char* name, uint64_t size) {
		qvtest::writeFile(dir / name, bytes.substr(0, size));
		return dir / name;
	};
	std::filesystem::create_directory(dir / "folder.iso");
	qvtest::writeFile(dir / "empty.iso", "");
	const std::string unreadable = "Can't use this file: cannot read the file.";
	const std::string cutShort = "Can't use this file: the disc image is cut short.";
	struct Case
	{
		std::filesystem::path path;
		std::string message;
		std::string reason;
	};
	// The volume descriptor of an ISO 9660 image starts at 0x8000, so the first cut leaves 100
	// bytes of it. The other two keep a single byte of a file's data: the directory can still be
	// read, and the reason can name the file and where it should end.
	const Case cases[] = {
		{dir / "missing.iso", unreadable, "No such file or directory"},
		{dir / "empty.iso", unreadable, "the file is empty"},
		{dir / "folder.iso", unreadable, "a folder"},
		{cut("short.iso", 0x8000 + 100), unreadable, "cut short"},
		{cut("nocnf.iso", uint64_t(cnf->block) * kQvIsoBlockSize + 1), cutShort, "SYSTEM.CNF's data runs to byte"},
		{cut("noelf.iso", uint64_t(elf->block) * kQvIsoBlockSize + 1), cutShort, "TQRA_205.17's data runs to byte"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.path.string());
		const QvDiscCheck check = qvCheckDiscImage(c.path);
		EXPECT_FALSE(check.usable);
		EXPECT_EQ(check.message, c.message);
		EXPECT_NE(check.detail.find(c.path.string()), std::string::npos) << check.detail;
		EXPECT_NE(check.detail.find(c.reason), std::string::npos) << check.detail;
	}
}

TEST_F(QvDiscCheckTest, UnknownIdentityValuesNeverMatch)
{
	// Zero means unknown here and is also the checksum of an empty file, so a plain comparison
	// would accept this disc.
	qvSetIdentityValuesForTesting(0, 0);
	const auto p = iso("empty-elf.iso", {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", ""}});
	EXPECT_FALSE(qvCheckDiscImage(p).usable) << "an empty executable has checksum 0";
}

TEST_F(QvDiscCheckTest, ExtractionCopiesTheListedFilesAndKeepsAnIdenticalCache)
{
	const auto p = iso("us.iso", {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", kUsElf}, {"IOP/IOPRP300.IMG", "rp"},
									 {"IOP/SIO2MAN.IRX", "sio2"}, {"IOP/OTHER.IRX", "not listed"}});
	const auto work = dir / "disc";
	std::string error;
	// Success returns the path of the boot executable inside the work folder; an empty path means
	// failure.
	EXPECT_EQ(qvExtractDiscFiles(p, work, &error), work / "TQRA_205.17") << error;
	EXPECT_EQ(qvtest::readFile(work / "TQRA_205.17"), kUsElf);
	EXPECT_EQ(qvtest::readFile(work / "SYSTEM.CNF"), kUsCnf);
	EXPECT_EQ(qvtest::readFile(work / "IOP/SIO2MAN.IRX"), "sio2");
	EXPECT_EQ(qvtest::readFile(work / "IOP/IOPRP300.IMG"), "rp");
	EXPECT_FALSE(std::filesystem::exists(work / "IOP/OTHER.IRX"));

	// A file of the right size is left alone; one of another size is rewritten.
	qvtest::writeFile(work / "IOP/SIO2MAN.IRX", "SIO2");
	qvtest::writeFile(work / "SYSTEM.CNF", "truncated");
	EXPECT_FALSE(qvExtractDiscFiles(p, work, &error).empty());
	EXPECT_EQ(qvtest::readFile(work / "IOP/SIO2MAN.IRX"), "SIO2");
	EXPECT_EQ(qvtest::readFile(work / "SYSTEM.CNF"), kUsCnf);
}

TEST_F(QvDiscCheckTest, AFolderExtractedFromOneImageIsNotReusedForAnother)
{
	// Files of the same sizes in both images, so sizes alone cannot tell them apart.
	const std::map<std::string, std::string> a = {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", kUsElf},
		{"IOP/SIO2MAN.IRX", "sio2-a"}, {"IOP/PADMAN.IRX", "pad-a"}};
	const std::map<std::string, std::string> b = {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", kUsElf},
		{"IOP/SIO2MAN.IRX", "sio2-b"}, {"IOP/LIBSD.IRX", "sd-b"}};
	const auto isoA = iso("a.iso", a);
	const auto isoB = iso("b.iso", b);
	const auto work = dir / "disc";
	// Checks content, absence and the number of files, so a leftover that neither list names is
	// caught as well.
	auto expectFolderHolds = [&](const std::map<std::string, std::string>& files, const std::set<std::string>& absent) {
		for (const auto& [name, text] : files)
			EXPECT_EQ(qvtest::readFile(work / name), text) << name;
		for (const std::string& name : absent)
			EXPECT_FALSE(std::filesystem::exists(work / name)) << name;
		// The guest's disc shows every file of the folder: it holds the image's files only.
		size_t held = 0;
		for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
			held += entry.is_regular_file() ? 1 : 0;
		EXPECT_EQ(held, files.size());
	};
	struct Step
	{
		const char* what;
		std::filesystem::path image;
		// A reference to one of the maps above, which outlive the steps.
		const std::map<std::string, std::string>& files;
		std::set<std::string> absent;
	};
	// Going from A to B has to replace SIO2MAN.IRX despite its equal size, add LIBSD.IRX and
	// remove PADMAN.IRX. Going back to A does the reverse.
	const Step steps[] = {
		{"A", isoA, a, {"IOP/LIBSD.IRX"}},
		{"then B", isoB, b, {"IOP/PADMAN.IRX"}},
		{"then A again", isoA, a, {"IOP/LIBSD.IRX"}},
	};
	for (const Step& step : steps)
	{
		SCOPED_TRACE(step.what);
		std::string error;
		EXPECT_EQ(qvExtractDiscFiles(step.image, work, &error), work / "TQRA_205.17") << error;
		expectFolderHolds(step.files, step.absent);
	}

	// The same image once more is reused: a same-size file is left as it is.
	qvtest::writeFile(work / "IOP/SIO2MAN.IRX", "SIO2-A");
	std::string error;
	EXPECT_FALSE(qvExtractDiscFiles(isoA, work, &error).empty()) << error;
	EXPECT_EQ(qvtest::readFile(work / "IOP/SIO2MAN.IRX"), "SIO2-A");

	// Another image copied over the same path is a different image.
	std::filesystem::copy_file(isoB, isoA, std::filesystem::copy_options::overwrite_existing);
	// The path stays the same, so the image has to be told apart by other means. Moving the time
	// by a second makes it differ even where file times are coarse.
	std::filesystem::last_write_time(isoA, std::filesystem::last_write_time(isoA) + std::chrono::seconds(1));
	EXPECT_FALSE(qvExtractDiscFiles(isoA, work, &error).empty()) << error;
	expectFolderHolds(b, {"IOP/PADMAN.IRX"});
}

// Makes the first failure point fail, then the second, and so on, once for file writes and once
// for allocations, until a run gets through with no failure left to meet. After each run every
// file must hold its complete old or complete new text.
TEST_F(QvDiscCheckTest, EveryFailingWriteOrAllocationLeavesEachFileOldOrNewAndWhole)
{
	const std::map<std::string, std::string> disc = {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", kUsElf},
		{"IOP/IOPRP300.IMG", std::string(3000, 'r')}, {"IOP/SIO2MAN.IRX", "sio2"}};
	const auto p = iso("us.iso", disc);
	const auto work = dir / "disc";
	// Old copies of another size, so that every file is written again.
	auto oldText = [](const std::string& name) { return "old " + name; };
	for (uint32_t kind = 0; kind < 2; ++kind)
	{
		const auto seamKind = kind == 0 ? FailureSeams::Kind::FileWrite : FailureSeams::Kind::Allocation;
		uint32_t n = 1;
		for (;; ++n)
		{
			SCOPED_TRACE(testing::Message() << "kind " << kind << ", point " << n);
			// Each round starts from the same old files, so point n is met in the same state
			// whatever the round before it did.
			std::filesystem::remove_all(work);
			for (const auto& [name, text] : disc)
				qvtest::writeFile(work / name, oldText(name));
			std::string error;
			std::filesystem::path boot;
			uint32_t passed = 0;
			{
				// The seam lives in this inner block alone. The count is read before the block
				// ends, and the checks below then run without injected failures.
				const FailureSeams::Scoped seam(seamKind, n);
				boot = qvExtractDiscFiles(p, work, &error);
				passed = FailureSeams::passed(seamKind);
			}
			for (const auto& [name, text] : disc)
			{
				const std::string now = qvtest::readFile(work / name);
				// Old text is acceptable just when the extraction reported failure; after a
				// success each file must be the new one.
				EXPECT_TRUE(now == text || (boot.empty() && now == oldText(name))) << name;
			}
			// A .part file left behind would show that a partly written copy was not cleaned up.
			for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
				EXPECT_NE(entry.path().extension(), ".part") << entry.path();
			// Fewer points were passed than the one due to fail, so nothing was injected. This run
			// must succeed, and it ends the loop for this kind.
			if (passed < n)
			{
				EXPECT_EQ(boot, work / "TQRA_205.17") << error;
				break;
			}
			// A failed allocation too must come back as an empty path with a message; an exception
			// would fail the test.
			EXPECT_TRUE(boot.empty());
			EXPECT_FALSE(error.empty());
		}
		// The loop stops one past the last point reached, so more than 4 means at least four
		// points, one for each file on the disc.
		EXPECT_GT(n, 4u) << "every file passes the points of its kind";
	}
}

TEST_F(QvDiscCheckTest, ExtractionWorksWithoutAnIopFolderAndReportsFailures)
{
	const auto p = iso("pal.iso", {{"SYSTEM.CNF", kPalCnf}, {"TQRE_316.40", kPalElf}});
	std::string error;
	EXPECT_EQ(qvExtractDiscFiles(p, dir / "disc_pal", &error), dir / "disc_pal" / "TQRE_316.40") << error;
	EXPECT_EQ(qvtest::readFile(dir / "disc_pal" / "TQRE_316.40"), kPalElf);

	EXPECT_TRUE(qvExtractDiscFiles(dir / "missing.iso", dir / "x", &error).empty());
	EXPECT_EQ(error, "Can't use this file: cannot read the file.");

	// A work folder that cannot be written.
	qvtest::writeFile(dir / "blocker", "a file where the folder should be");
	// The folder's name is taken by a plain file, so nothing can be created beneath it.
	EXPECT_TRUE(qvExtractDiscFiles(p, dir / "blocker", &error).empty());
	// rfind with position 0 tests for a prefix; the rest of the message is left open.
	EXPECT_EQ(error.rfind("could not write ", 0), 0u) << error;
}

TEST_F(QvDiscCheckTest, ExtractionNeverWritesThroughALinkOutOfTheWorkFolder)
{
	const auto p = iso("us.iso", {{"SYSTEM.CNF", kUsCnf}, {"TQRA_205.17", kUsElf}, {"IOP/SIO2MAN.IRX", "sio2"}});
	const auto outside = dir / "outside";
	std::filesystem::create_directories(outside);
	std::filesystem::create_directories(dir / "disc");
	// Here the IOP folder is a link to an existing, writable folder, so a plain write would
	// succeed and land outside the work folder.
	std::filesystem::create_directory_symlink(outside, dir / "disc" / "IOP");
	std::string error;
	EXPECT_TRUE(qvExtractDiscFiles(p, dir / "disc", &error).empty());
	EXPECT_NE(error.find("through a link"), std::string::npos) << error;
	EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(QvDiscCheckTest, IdentifyElfByNameThenByChecksum)
{
	struct Case
	{
		std::string name;
		std::string bytes;
		bool ok;
		uint8_t region;
		std::string message;
	};
	// A known name, in upper or lower case, fixes the region, and the checksum then has to match
	// that region: European name with US bytes fails but still reports region 1. An unknown name
	// is judged by checksum alone, and if that fails too the region falls back to 0.
	const std::vector<Case> cases = {
		{"TQRA_205.17", kUsElf, true, 0, ""},
		{"tqre_316.40", kPalElf, true, 1, ""},
		{"TQRE_316.40", kUsElf, false, 1, "TQRE_316.40 has an unexpected CRC (a different revision?)"},
		{"copy.elf", kPalElf, true, 1, ""},
		{"Mine.elf", "other", false, 0, "Mine.elf is neither boot ELF (TQRA_205.17, TQRE_316.40); treated as US"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		qvtest::writeFile(dir / c.name, c.bytes);
		// Starts as 7, a value that no case expects, so a call that left the region unset would be
		// noticed, failures included.
		uint8_t region = 7;
		std::string message;
		EXPECT_EQ(qvIdentifyElf(dir / c.name, region, &message), c.ok);
		EXPECT_EQ(region, c.region);
		EXPECT_EQ(message, c.message);
	}
}
