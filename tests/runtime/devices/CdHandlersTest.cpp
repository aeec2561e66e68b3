#include "CdTestSupport.h"

#include "support/ToolSkip.h"
#include "support/LogSink.h"

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

namespace
{
	using testsupport::run;
	using testsupport::shellQuote;

	// LBA and size of every file in an image, as xorriso reports them.
	std::map<std::string, std::pair<uint32_t, uint64_t>> reportLba(const std::string& image)
	{
		std::map<std::string, std::pair<uint32_t, uint64_t>> out;
		const auto r = run("xorriso -indev " + shellQuote(image) + " -find / -type f -exec report_lba 2>/dev/null");
		std::istringstream in(r.output);
		for (std::string line; std::getline(in, line);)
		{
			// File data lba:  0 ,     34 ,       2 ,       4000 , '/A/B.BIN'
			if (line.rfind("File data lba:", 0) != 0)
				continue;
			unsigned extent, lba, blocks;
			unsigned long long size;
			char name[256];
			if (std::sscanf(line.c_str(), "File data lba: %u , %u , %u , %llu , '%255[^']'", &extent, &lba, &blocks,
					&size, name) == 5)
				out[name] = {lba, size};
		}
		return out;
	}
} // namespace

TEST_F(CdTest, ReadsAtEachFilesLbaEqualIsoinfo)
{
	if (!testsupport::haveTool("xorriso") || !testsupport::haveTool("isoinfo"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso and isoinfo are needed");
	const auto tree = dir / "tree";
	testsupport::writeFile(tree / "MOVIE" / "INTRO.PSS", pattern(5 * 2048 + 77, 11));
	testsupport::writeFile(tree / "DATA.BIN", pattern(3000, 4));
	const std::string image = (dir / "disc.iso").string();
	ASSERT_EQ(run("xorriso -as mkisofs -quiet -o " + shellQuote(image) + " " + shellQuote(tree.string()) + " 2>&1").exitCode, 0);
	usePaths(dir / "no-loose-files", image);
	const auto files = reportLba(image);
	ASSERT_EQ(files.size(), 2u);
	for (const auto& [name, where] : files)
	{
		const auto [lba, size] = where;
		const uint32_t sectors = static_cast<uint32_t>((size + 2047) / 2048);
		args({lba, sectors, 0x100000, 0});
		ASSERT_EQ(call(kw2_stubs::hvkCdRead), 1) << name;
		EXPECT_EQ(cdReadLbn, lba + sectors);
		const auto ref = run("isoinfo -i " + shellQuote(image) + " -x " + shellQuote(name + ";1"));
		ASSERT_EQ(ref.output.size(), size) << name;
		EXPECT_EQ(std::memcmp(ram + 0x100000, ref.output.data(), size), 0) << name;
	}
}

// Registers in every order and of every kind, over RDRAM full of canaries:
// nothing changes outside the destination of the order that was taken, and a
// guessed order is taken only when its buffer lies in RDRAM above the
// kernel's 512 KiB with room for all its sectors.
TEST_F(CdTest, ReadGuessesTouchOnlyTheAcceptedDestination)
{
	file("a.bin", pattern(6 * 2048, 2));
	LooseCdFile a;
	ASSERT_TRUE(lookupLooseCdFile("a.bin", a));
	std::mt19937 rng(7);
	const uint32_t pool[] = {a.firstLbn, a.firstLbn + 5, a.firstLbn + 6, 0, 1, 2, 6, 0x4000, 0x4001, 0x1000000,
		0x1fff800, 0x1ffffff, 0x81000000, 0xa0000800, 0x70000000, 0xffffffff, 0x2000000};
	// The orders the log names, as (LBN, count, buffer) register indices.
	const struct
	{
		const char* label;
		int lbn, count, buffer;
	} orders[] = {{"a2/a1/a0", 2, 1, 0}, {"a0/a2/a1", 0, 2, 1}, {"a1/a0/a2", 1, 0, 2}, {"a1/a2/a0", 1, 2, 0}, {"a2/a0/a1", 2, 0, 1}};
	constexpr uint32_t kCanaries[] = {0x1000000u, 0x1fff800u, 0x0u, 0x800u, 0x7f000u};
	std::string fault;
	int guesses = 0;
	for (int round = 0; round < 400 && fault.empty(); ++round)
	{
		const uint32_t r[3] = {pool[rng() % std::size(pool)], pool[rng() % std::size(pool)], pool[rng() % std::size(pool)]};
		for (uint32_t at : kCanaries)
			std::memset(ram + at, 0xcd, std::min<uint32_t>(0x3000, 0x2000000 - at));
		kw2_stubs::resetCdHandlersForTesting(); // every recovery is logged
		const testsupport::LogSink logSink;
		args({r[0], r[1], r[2], 0});
		const bool served = call(kw2_stubs::hvkCdRead) == 1;
		const std::string log = logSink.info();
		// The destination the call took: the request's own, or the guessed order's.
		uint32_t buffer = r[2];
		uint64_t count = r[1];
		for (const auto& o : orders)
			if (log.find(std::string("recovered with alternate args ") + o.label) != std::string::npos)
			{
				++guesses;
				buffer = r[o.buffer];
				count = r[o.count];
				const uint32_t physical = buffer & 0x1fffffffu, segment = buffer & 0xe0000000u;
				const bool plain = segment == 0 || segment == 0x80000000u || segment == 0xa0000000u;
				if (!plain || physical < 0x80000 || physical + count * 2048 > 0x2000000)
					fault = std::string("guessed order ") + o.label + " reads into an implausible buffer";
			}
		auto covered = [&](uint32_t g) {
			const uint32_t off = buffer & 0x1ffffff;
			return served && g >= off && uint64_t(g) < uint64_t(off) + count * 2048;
		};
		for (uint32_t at : kCanaries)
		{
			const uint32_t span = std::min<uint32_t>(0x3000, 0x2000000 - at);
			for (uint32_t i = 0; i < span && fault.empty(); ++i)
				if (ram[at + i] != 0xcd && !covered(at + i))
				{
					std::ostringstream o;
					o << std::hex << "changed byte " << at + i;
					fault = o.str();
				}
		}
		if (!fault.empty())
			fault += " for a0..a2 " + testing::PrintToString(std::vector<uint32_t>{r[0], r[1], r[2]});
	}
	EXPECT_EQ(fault, "");
	EXPECT_GT(guesses, 0) << "no round took a guessed order";
}

TEST_F(CdTest, ARecoveredOrderReadsIntoItsOwnBuffer)
{
	file("a.bin", pattern(4 * 2048, 8));
	LooseCdFile a;
	ASSERT_TRUE(lookupLooseCdFile("a.bin", a));
	std::memset(ram + 0x200000, 0xcd, 8192);
	args({0x200000, 2, a.firstLbn + 1, 0}); // buffer and LBN swapped
	const testsupport::LogSink logSink3;
	EXPECT_EQ(call(kw2_stubs::hvkCdRead), 1);
	const std::string out = logSink3.info();
	EXPECT_NE(out.find("[hvkCdRead] recovered with alternate args a2/a1/a0"), std::string::npos) << out;
	EXPECT_EQ(cdReadLbn, a.firstLbn + 3);
	EXPECT_EQ(std::memcmp(ram + 0x200000, pattern(4 * 2048, 8).data() + 2048, 4096), 0);
	// Reading past the file is not a guess the loader takes.
	args({0x200000, 4, a.firstLbn + 1, 0});
	const testsupport::LogSink logSink4;
	EXPECT_EQ(call(kw2_stubs::hvkCdRead), 0);
	logSink4.warnings();
}

// Reads that cannot be served, on an image of 100 sectors with a loose file
// numbered beside it: each fails and leaves every byte of guest RAM alone,
// however its registers might be read as other orders.
TEST_F(CdTest, AReadThatCannotBeServedFailsAndWritesNothing)
{
	testsupport::writeFile(dir / "disc.iso", pattern(100 * 2048, 6));
	usePaths(root, dir / "disc.iso");
	file("A.BIN", pattern(200 * 2048, 7));
	LooseCdFile a;
	ASSERT_TRUE(lookupLooseCdFile("A.BIN", a));
	ASSERT_EQ(a.firstLbn, 0x100000u);
	const struct
	{
		uint32_t lbn, count, buffer;
	} cases[] = {
		{100, 1, 0x100000},        // one past the disc's end; the buffer is A.BIN's first LBN
		{99, 2, 0x100000},         // runs past the end
		{100, 0xffffffff, 0x100000},
		{0xffffffff, 0xffffffff, 0x80100000},
		{a.firstLbn + 200, 1, 0x200000}, // the spare sector after A.BIN is no file's
		{5000, 1, a.firstLbn},
	};
	std::vector<uint8_t> before(ram, ram + 0x2000000);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << std::hex << c.lbn << " " << c.count << " " << c.buffer);
		std::memcpy(ram, before.data(), before.size());
		cdReadLbn = 77;
		args({c.lbn, c.count, c.buffer, 0});
		const testsupport::LogSink logSink;
		EXPECT_EQ(call(kw2_stubs::hvkCdRead), 0);
		logSink.warnings();
		logSink.info();
		EXPECT_EQ(cdReadLbn, 77u);
		EXPECT_EQ(cdLastError, -1);
		EXPECT_TRUE(std::equal(before.begin(), before.end(), ram)) << "guest RAM changed";
	}
}

// A read lands in RDRAM at its buffer address modulo 32 MB, a scratchpad
// address included, and stops at the end of RDRAM.
TEST_F(CdTest, ReadsLandWhereTheirBufferAddressPointsInRdram)
{
	const std::string bytes = pattern(2 * 2048, 5);
	file("b.bin", bytes);
	LooseCdFile b;
	ASSERT_TRUE(lookupLooseCdFile("b.bin", b));
	const struct
	{
		uint32_t buffer;
		uint32_t lands;
		uint32_t landed;
	} cases[] = {
		{0x80100000, 0x100000, 4096},
		{0x02100000, 0x100000, 4096},
		{0x70000800, 0x800, 4096},
		{0x01fff000, 0x1fff000, 4096},
		{0x01fff800, 0x1fff800, 2048},
	};
	uint8_t* spr = rt->memory.scratchpad();
	for (const auto& c : cases)
	{
		std::memset(ram + 0x800, 0xcd, 0x2000);
		std::memset(ram + 0x100000, 0xcd, 0x2000);
		std::memset(ram + 0x1ffe000, 0xcd, 0x2000);
		std::memset(spr, 0xcd, 0x4000);
		args({b.firstLbn, 2, c.buffer, 0});
		EXPECT_EQ(call(kw2_stubs::hvkCdRead), 1) << std::hex << c.buffer;
		EXPECT_EQ(std::memcmp(ram + c.lands, bytes.data(), c.landed), 0) << std::hex << c.buffer;
		if (c.lands + c.landed < 0x2000000)
		{
			EXPECT_EQ(ram[c.lands + c.landed], 0xcd) << std::hex << c.buffer;
		}
		EXPECT_EQ(spr[0x800], 0xcd) << std::hex << c.buffer;
	}
}

TEST_F(CdTest, SmallHandlersAndTheirRecords)
{
	EXPECT_EQ(call(kw2_stubs::hvkCdStatus), 0);
	EXPECT_EQ(call(kw2_stubs::hvkCdInit), 1);
	EXPECT_EQ(call(kw2_stubs::hvkCdStatus), 6);
	args({0, 0x1000});
	EXPECT_EQ(call(kw2_stubs::hvkCdIntToPos), 1);
	EXPECT_EQ(word(0x1000), 0x00000200u);
	args({99 * 4500 + 59 * 75 + 74 - 150 + 1, 0x1000});
	call(kw2_stubs::hvkCdIntToPos);
	EXPECT_EQ(word(0x1000), 0u) << "minutes wrap at 100";
	const uint8_t pos[4] = {0x00, 0x02, 0x00, 0};
	std::memcpy(ram + 0x1010, pos, 4);
	args({0x1010});
	EXPECT_EQ(call(kw2_stubs::hvkCdPosToInt), 0);
	// The table of contents stops at the end of the scratchpad.
	uint8_t* spr = rt->memory.scratchpad();
	std::memset(spr, 0xcd, 0x4000);
	args({0x70003F00});
	EXPECT_EQ(call(kw2_stubs::hvkCdGetToc), 1);
	EXPECT_EQ(spr[0x3F00], 0);
	EXPECT_EQ(spr[0x3FFF], 0);
	EXPECT_EQ(spr[0x3EFF], 0xcd);
	args({7, 0, 0x2000});
	EXPECT_EQ(call(kw2_stubs::hvkCdRead), 1) << "zero sectors read nothing";
	EXPECT_EQ(cdReadLbn, 7u);
}

TEST_F(CdTest, SearchFileFillsTheRecordAndReportsRepeatsSparingly)
{
	file("A/B.BIN", pattern(5000, 1));
	putString(0x3000, "cdrom0:\\A\\B.BIN;1");
	args({0x2000, 0x3000});
	const testsupport::LogSink logSink5;
	ASSERT_EQ(call(kw2_stubs::hvkCdSearchFile), 1);
	const uint32_t lsn = word(0x2000);
	args({0x2000, 0x3000});
	ASSERT_EQ(call(kw2_stubs::hvkCdSearchFile), 1);
	logSink5.info();
	EXPECT_EQ(word(0x2000), lsn);
	EXPECT_EQ(word(0x2004), 5000u);
	EXPECT_STREQ(reinterpret_cast<const char*>(ram + 0x2008), "B.BIN");
	EXPECT_EQ(cdReadLbn, lsn);
	EXPECT_EQ(cdEndLbn, lsn + 3);

	putString(0x3100, "cdrom0:\\NOPE.BIN;1");
	const testsupport::LogSink logSink6;
	const testsupport::LogSink logSink7;
	for (int i = 0; i < 20; ++i)
	{
		args({0x2000, 0x3100});
		EXPECT_EQ(call(kw2_stubs::hvkCdSearchFile), 0);
	}
	putString(0x3200, "cdrom0:");
	args({0x2000, 0x3200});
	EXPECT_EQ(call(kw2_stubs::hvkCdSearchFile), 0);
	logSink7.info();
	const std::string err = logSink7.warnings();
	EXPECT_NE(err.find("repeat=16)"), std::string::npos);
	EXPECT_EQ(err.find("repeat=17)"), std::string::npos);
	EXPECT_NE(err.find("(normalized path is empty, root: "), std::string::npos);
}
