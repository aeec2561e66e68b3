/*
 * Feeds ELF images to the runtime's loader and checks memory, entry point, CRC, heap start and
 * warning text afterwards. The images come from two sources: a small program cross-compiled by the
 * fixture, whose bytes tests copy and edit at fixed header offsets, and executables assembled in
 * memory without a toolchain. Either kind is written to a temporary file, because loadELF takes a
 * path. Failures are recognised by the logged message as well as the false result, so the tests
 * depend on the exact wording.
 */
#include "runtime/KW2Runtime.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include "support/ToolSkip.h"
#include "support/CardFolderScope.h"
#include "support/LogSink.h"

namespace fs = std::filesystem;

namespace
{
	// A file that cannot be opened gives an empty vector, not an error.
	std::vector<uint8_t> readFile(const fs::path& p)
	{
		std::ifstream in(p, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes)
	{
		std::ofstream out(p, std::ios::binary);
		out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}

	uint32_t get32(const std::vector<uint8_t>& b, size_t at)
	{
		// memcpy allows any alignment. The value is taken in host byte order, which matches the
		// little-endian file only on a little-endian host, and the caller must keep at + 4 within
		// the buffer.
		uint32_t v;
		std::memcpy(&v, b.data() + at, 4);
		return v;
	}

	void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
	void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

	// table has initial values and so occupies file space, while zeros goes to .bss and makes a
	// segment's memsz larger than its filesz. __start never returns because -nostdlib leaves
	// nothing to return to.
	constexpr const char* kProgram = R"(
int table[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
int zeros[1000];
int entry(int a) { return table[a & 3] + zeros[a]; }
void __start(void) { entry(3); for (;;) {} }
)";

	struct ElfFixture : ::testing::Test
	{
		void SetUp() override
		{
			// The process id and test name keep test processes running side by side out of each
			// other's folders.
			dir = fs::temp_directory_path() / ("brontal_elf_" + std::to_string(::getpid()) + "_"
				+ ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(dir);
			const fs::path src = dir / "prog.c";
			// The temporary stream closes at the end of this statement, so the source is fully on
			// disk before the compiler reads it.
			std::ofstream(src) << kProgram;
			elf = dir / "prog.elf";
			// -Ttext fixes .text at 0x200000, the address the objcopy comparison and the
			// code-region check rely on.
			const std::string cc = "mipsel-linux-gnu-gcc -march=r5900 -mabi=32 -msingle-float -O1 -G0 -static -nostdlib "
								   "-fno-pic -mno-abicalls -Wl,-Ttext=0x200000 -o '" + elf.string() + "' '" + src.string() + "' 2>&1";
			if (std::system(cc.c_str()) != 0)
				TESTSUPPORT_SKIP_WITHOUT_TOOL("mipsel-linux-gnu-gcc not usable");
			bytes = readFile(elf);
		}
		void TearDown() override
		{
			// With an error_code, remove_all reports a failed cleanup there instead of throwing
			// out of TearDown.
			std::error_code ec;
			fs::remove_all(dir, ec);
		}

		// Offsets of program header i's fields.
		size_t ph(size_t i) const { return get32(bytes, 28) + i * (bytes[42] | (bytes[43] << 8)); }
		// Like ph and codeSegment, this reads the unedited bytes, so offsets stay right while a
		// test damages the same header fields in a copy.
		size_t phnum() const { return bytes[44] | (bytes[45] << 8); }
		// First program header of type PT_LOAD with the execute flag.
		size_t codeSegment() const
		{
			for (size_t i = 0; i < phnum(); i++)
				if (get32(bytes, ph(i)) == 1 && (get32(bytes, ph(i) + 24) & 1))
					return i;
			return 0;
		}

		std::string loadError(const std::vector<uint8_t>& image)
		{
			const fs::path p = dir / "bad.elf";
			writeFile(p, image);
			KW2Runtime rt;
			// EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning
			// void.
			EXPECT_TRUE(rt.memory.initialize(0x2000000));
			const testsupport::LogSink logSink;
			const testsupport::LogSink logSink2;
			const bool ok = rt.loadELF(p.string());
			logSink2.info();
			const std::string err = logSink2.warnings();
			EXPECT_FALSE(ok);
			return err;
		}

		fs::path dir;
		fs::path elf;
		std::vector<uint8_t> bytes;
	};
} // namespace

// objcopy serves as an independent reference: it flattens the sections into one raw image starting
// at the lowest address, which must equal RDRAM from 0x200000 on.
TEST_F(ElfFixture, LoadsWhatObjcopyExtracts)
{
	const fs::path bin = dir / "prog.bin";
	const std::string objcopy = "mipsel-linux-gnu-objcopy -O binary -j .text -j .data -j .rodata '" + elf.string() + "' '"
		+ bin.string() + "'";
	ASSERT_EQ(std::system(objcopy.c_str()), 0);
	const std::vector<uint8_t> flat = readFile(bin);
	ASSERT_FALSE(flat.empty());

	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	const testsupport::LogSink logSink3;
	ASSERT_TRUE(rt.loadELF(elf.string()));
	const std::string out = logSink3.info();
	EXPECT_NE(out.find("ELF file loaded successfully. Entry point: 0x"), std::string::npos);
	EXPECT_EQ(rt.initialContext.pc, get32(bytes, 24));
	EXPECT_EQ(rt.publishedPc.load(), get32(bytes, 24));
	EXPECT_EQ(std::memcmp(rt.memory.rdram() + 0x200000, flat.data(), flat.size()), 0);
	EXPECT_TRUE(rt.memory.isInCodeRegion(0x200000));

	// zlib computes the reference value over the same bytes; the call with Z_NULL returns the
	// starting value.
	uLong z = crc32(0L, Z_NULL, 0);
	z = crc32(z, bytes.data(), static_cast<uInt>(bytes.size()));
	uint32_t crc = 0;
	ASSERT_TRUE(elfFileCrc32(elf.string(), crc));
	EXPECT_EQ(crc, static_cast<uint32_t>(z));
	EXPECT_EQ(rt.rom0.lastRequest().crc32, crc);
	EXPECT_EQ(rt.rom0.lastRequest().fileName, "prog.elf");
	EXPECT_EQ(runtimePaths().elfDirectory, fs::absolute(dir).lexically_normal());

	// The heap starts a page above the loaded image's end.
	uint64_t end = 0x100000;
	// Header offset 8 is the virtual address, masked to its physical part, and offset 20 is memsz,
	// so the zero-filled tail counts towards the end.
	for (size_t i = 0; i < phnum(); i++)
		if (get32(bytes, ph(i)) == 1 && get32(bytes, ph(i) + 20) != 0)
			end = std::max<uint64_t>(end, (get32(bytes, ph(i) + 8) & 0x1fffffff) + uint64_t(get32(bytes, ph(i) + 20)));
	// One page is added, then the sum is rounded up to 16: an end of 0x202004 gives 0x203004, and
	// the heap starts at 0x203010.
	EXPECT_EQ(rt.guestMalloc(16, 16), ((end + 4096 + 15) & ~uint64_t(15)));
}

TEST_F(ElfFixture, MalformedFilesGiveTheirMessages)
{
	const size_t code = codeSegment();
	struct Case
	{
		const char* name;
		std::function<void(std::vector<uint8_t>&)> edit;
		std::string message;
	};
	// Offsets follow the ELF32 header: byte 4 is the class, 5 the byte order, 16 the type, 18 the
	// machine, 28 the table offset and 42 the entry size. A size of 51 is one byte short of a
	// header. The table offset 0xFFFFFFF0 catches 32-bit wrapping: adding one 32-byte entry would
	// give 0x10, which looks in range.
	const Case cases[] = {
		{"truncated header", [](auto& b) { b.resize(51); }, "ELF file is too small: "},
		{"bad magic", [](auto& b) { b[1] = 'X'; }, "Invalid ELF magic number"},
		{"64-bit class", [](auto& b) { b[4] = 2; }, "Unsupported ELF format (expected 32-bit little-endian)."},
		{"big-endian", [](auto& b) { b[5] = 2; }, "Unsupported ELF format (expected 32-bit little-endian)."},
		{"not MIPS", [](auto& b) { put16(b, 18, 3); }, "Not a MIPS executable ELF file"},
		{"not executable", [](auto& b) { put16(b, 16, 1); }, "Not a MIPS executable ELF file"},
		{"entry size", [](auto& b) { put16(b, 42, 20); }, "Unsupported ELF program-header entry size: 20"},
		{"table out of range", [](auto& b) { put32(b, 28, 0xFFFFFFF0u); }, "ELF program-header table is out of range."},
		{"filesz > memsz", [&](auto& b) { put32(b, ph(code) + 20, get32(b, ph(code) + 16) - 4); },
			"ELF segment " + std::to_string(code) + " has filesz > memsz."},
		{"segment past the file", [&](auto& b) { put32(b, ph(code) + 4, 0xFFFFFF00u); },
			"ELF segment " + std::to_string(code) + " exceeds file bounds."},
		{"scratchpad overflow", [&](auto& b) {
			 // The scratchpad holds 0x4000 bytes, so a memsz of 0x4001 is one too many. The small
			 // filesz keeps the filesz > memsz check from rejecting the segment instead.
			 put32(b, ph(code) + 8, 0x70000000);
			 put32(b, ph(code) + 16, 0x10);
			 put32(b, ph(code) + 20, 0x4001);
		 },
			"ELF segment " + std::to_string(code) + " exceeds scratchpad bounds (vaddr=0x70000000 memsz=0x4001)."},
		{"kseg2 address", [&](auto& b) { put32(b, ph(code) + 8, 0xC0000000u); },
			"Failed to translate ELF segment " + std::to_string(code) + " virtual address 0xc0000000: TLB miss for address: 0xc0000000"},
		{"overlapping segments", [&](auto& b) {
			 // This needs a second PT_LOAD header; without one the image stays valid and the case
			 // fails. The expected text omits the indices because they depend on the linker's
			 // layout.
			 for (size_t i = 0; i < phnum(); i++)
				 if (i != code && get32(b, ph(i)) == 1)
				 {
					 put32(b, ph(i) + 8, get32(b, ph(code) + 8) + 0x10);
					 return;
				 }
		 },
			"overlaps segment"},
	};
	for (const Case& c : cases)
	{
		// A fresh copy per case keeps one edit from hiding the next.
		std::vector<uint8_t> image = bytes;
		c.edit(image);
		EXPECT_NE(loadError(image).find(c.message), std::string::npos) << c.name;
	}
}

TEST_F(ElfFixture, HeaderOnlyAndSkippedSegments)
{
	// A valid 52-byte header without program headers loads nothing.
	std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 52);
	put16(header, 44, 0);
	// With no entries, an entry size of 0 must not bring up the entry-size message.
	put16(header, 42, 0);
	EXPECT_NE(loadError(header).find("ELF contains no loadable PT_LOAD segments."), std::string::npos);

	// memsz 0 skips a segment even when filesz is larger.
	std::vector<uint8_t> image = bytes;
	// filesz is left alone, so these headers would trip the filesz > memsz check if the loader did
	// not skip them first.
	for (size_t i = 0; i < phnum(); i++)
		if (get32(image, ph(i)) == 1)
			put32(image, ph(i) + 20, 0);
	EXPECT_NE(loadError(image).find("ELF contains no loadable PT_LOAD segments."), std::string::npos);

	// A kseg0 segment loads into RDRAM at its physical offset.
	image = bytes;
	const size_t code = codeSegment();
	const uint32_t vaddr = get32(image, ph(code) + 8);
	// For example, 0x00200000 becomes 0x80200000, yet the bytes must still land at RDRAM offset
	// 0x200000.
	put32(image, ph(code) + 8, 0x80000000u | vaddr);
	const fs::path p = dir / "kseg0.elf";
	writeFile(p, image);
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	const testsupport::LogSink logSink4;
	ASSERT_TRUE(rt.loadELF(p.string()));
	logSink4.info();
	const uint32_t off = get32(image, ph(code) + 4);
	EXPECT_EQ(std::memcmp(rt.memory.rdram() + vaddr, image.data() + off, 64), 0);
}

TEST(ElfLoader, CrcOfKnownText)
{
	const testsupport::TempDir dir;
	const fs::path p = dir / "crc";
	writeFile(p, {'a', 'b', 'c'});
	uint32_t crc = 0;
	ASSERT_TRUE(elfFileCrc32(p.string(), crc));
	EXPECT_EQ(crc, 0x352441c2u);
	// The path now names a missing file, so both the CRC and the load below must fail at opening
	// it.
	fs::remove(p);
	EXPECT_FALSE(elfFileCrc32(p.string(), crc));
	KW2Runtime rt;
	const testsupport::CardFolderScope cards(rt); // the paths come back after
	ASSERT_TRUE(rt.memory.initialize(0x10000));
	const testsupport::LogSink logSink5;
	EXPECT_FALSE(rt.loadELF(p.string()));
	EXPECT_NE(logSink5.warnings().find("Failed to open ELF file: "), std::string::npos);
}

namespace
{
	struct SegmentSpec
	{
		uint32_t vaddr;
		std::vector<uint8_t> bytes;
	};

	// A MIPS executable with one loadable, non-executable program header per
	// segment, the payloads after the table.
	std::vector<uint8_t> handMadeElf(const std::vector<SegmentSpec>& segments)
	{
		std::vector<uint8_t> b(52 + 32 * segments.size(), 0);
		const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
		std::memcpy(b.data(), ident, sizeof ident);
		put16(b, 16, 2);
		put16(b, 18, 8);
		put32(b, 20, 1);
		put32(b, 24, 0x100000);
		put32(b, 28, 52);
		put16(b, 40, 52);
		put16(b, 42, 32);
		// The count field has 16 bits, so 65,535 segments is the most this builder can describe.
		put16(b, 44, static_cast<uint16_t>(segments.size()));
		for (size_t i = 0; i < segments.size(); i++)
		{
			const size_t ph = 52 + 32 * i;
			put32(b, ph, 1);
			// The payload goes to the current end of the buffer, so its offset must be taken
			// before the insert below. With two segments the table ends at 52 + 64 = 116; a 4-byte
			// first payload sits at 116 and the second at 120.
			put32(b, ph + 4, static_cast<uint32_t>(b.size()));
			put32(b, ph + 8, segments[i].vaddr);
			put32(b, ph + 16, static_cast<uint32_t>(segments[i].bytes.size()));
			put32(b, ph + 20, static_cast<uint32_t>(segments[i].bytes.size()));
			put32(b, ph + 24, 4);
			b.insert(b.end(), segments[i].bytes.begin(), segments[i].bytes.end());
		}
		return b;
	}

	struct HandMadeLoad
	{
		bool ok;
		std::string err;
	};

	// The runtime belongs to the caller, who can inspect its memory after the temporary file is
	// gone. cards is declared after dir, so it is destroyed first, while the folder still exists.
	HandMadeLoad loadHandMade(KW2Runtime& rt, const std::vector<uint8_t>& image)
	{
		// The loader points the runtime's paths (cards included) at the file's folder.
		const testsupport::TempDir dir;
		const testsupport::CardFolderScope cards(rt);
		const fs::path p = dir / "handmade.elf";
		writeFile(p, image);
		const testsupport::LogSink logSink6;
		const testsupport::LogSink logSink7;
		const bool ok = rt.loadELF(p.string());
		logSink7.info();
		return HandMadeLoad{ok, logSink7.warnings()};
	}
} // namespace

TEST(ElfLoader, SegmentsAtTheScratchpadAliasLoadIntoTheScratchpad)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	// The fill covers offset 0x100, so a payload written to RDRAM by mistake would replace the
	// 0xEE checked below.
	std::memset(rt.memory.rdram(), 0xEE, 0x200);
	const std::vector<uint8_t> payload(16, 0x3C);
	const HandMadeLoad r = loadHandMade(rt, handMadeElf({{0x100000, {1, 2, 3, 4}}, {0xF0000100, payload}}));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(std::memcmp(rt.memory.scratchpad() + 0x100, payload.data(), payload.size()), 0);
	EXPECT_EQ(rt.memory.rdram()[0x100], 0xEE) << "RDRAM 0 is not the scratchpad";
}

TEST(ElfLoader, ManySegmentsLoadAndAnyOverlapIsFound)
{
	// 65,535 one-byte segments, in falling address order.
	std::vector<SegmentSpec> segments;
	// Steps of two leave a free byte between neighbours: segment 0 is at 0x1000000, segment 1 at
	// 0xFFFFFE and segment 65534 at 0xFE0004.
	for (uint32_t i = 0; i < 65535; i++)
		segments.push_back({0x1000000 - 2 * i, {static_cast<uint8_t>(i)}});
	{
		KW2Runtime rt;
		ASSERT_TRUE(rt.memory.initialize(0x2000000));
		const HandMadeLoad r = loadHandMade(rt, handMadeElf(segments));
		ASSERT_TRUE(r.ok) << r.err;
		// Payloads are the index cut to 8 bits, so segment 300 holds 44 and segment 65534 holds
		// 254.
		for (uint32_t i : {0u, 1u, 300u, 65534u})
			EXPECT_EQ(rt.memory.rdram()[0x1000000 - 2 * i], static_cast<uint8_t>(i)) << i;
	}

	// The last header overlaps the first; their neighbours in the table do not.
	segments.back().vaddr = 0x1000000;
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	const HandMadeLoad r = loadHandMade(rt, handMadeElf(segments));
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.err.find("ELF segment 65534 overlaps segment 0."), std::string::npos) << r.err;
	// A segment inside a longer one that starts before it is found as well.
	const HandMadeLoad nested =
		loadHandMade(rt, handMadeElf({{0x200000, std::vector<uint8_t>(64, 1)}, {0x200100, {2}}, {0x200020, {3}}}));
	// Segment 0 covers 0x200000 to 0x20003F, and segment 2 at 0x200020 falls inside it. Segment 1,
	// between them in the table, lies clear at 0x200100, so comparing only table neighbours would
	// miss the overlap.
	EXPECT_FALSE(nested.ok);
	EXPECT_NE(nested.err.find("ELF segment 2 overlaps segment 0."), std::string::npos) << nested.err;
}
