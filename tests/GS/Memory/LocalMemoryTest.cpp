// The local memory object, its per-pixel functions, address helpers, caches
// and the edge cases of image transfers.

#include "GS/Memory/GSWrappedMemory.h"
#include "common/Assertions.h"
#include "common/Log.h"
#include "MemTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using memtest::Transfer;

namespace
{
	// GoogleTest builds a new fixture for each test and destroys it before the next, so there is
	// one memory at a time, as the process-wide mapping demands.
	class LocalMemory : public ::testing::Test
	{
	protected:
		GSLocalMemory mem;

		// The cursors tx and ty are updated in place, so calling again with the same variables
		// continues the transfer. psm indexes the table unmasked and must be below 64.
		void Upload(const Transfer& t, uint32_t psm, int& tx, int& ty, const std::vector<uint8_t>& src)
		{
			GSLocalMemory::PsmTable[psm].uploadImage(mem, tx, ty, src.data(), static_cast<int>(src.size()), t.B(), t.P(), t.R());
		}
	};

	// The log's lines, each with its newline, while a sink is installed.
	std::string g_logged;
	// Installs the callback for the lifetime of the object. It does not empty g_logged, so a test
	// clears the string before the call it wants to observe.
	struct LogSink
	{
		LogSink()
		{
			Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour, std::string_view line) {
				g_logged.append(line);
				g_logged += '\n';
			});
		}
		~LogSink() { Log::SetHostCallback(LOGLEVEL_NONE, nullptr); }
	};

	// Gives the bits of a written value that a read returns. Formats that are not listed, among
	// them PSGPU24 and the codes 0x03 and 0x3F, are expected to return all 32.
	uint32_t ValueMask(uint32_t psm)
	{
		switch (psm)
		{
			case PSMCT24: case PSMZ24: return 0x00FFFFFF;
			case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return 0xFFFF;
			case PSMT8: case PSMT8H: return 0xFF;
			case PSMT4: case PSMT4HL: case PSMT4HH: return 0xF;
			default: return 0xFFFFFFFF;
		}
	}
} // namespace

TEST_F(LocalMemory, StartsZeroedAndIsMirroredFourTimes)
{
	// The odd step samples the whole memory at changing alignments without testing every byte.
	for (uint32_t i = 0; i < GSLocalMemory::Size; i += 4093)
		ASSERT_EQ(mem.memory[i], 0);
	// Each write goes through a different mirror and must show up in the first copy, and in the
	// other mirrors too.
	mem.memory[GSLocalMemory::Size + 123] = 0x5A;
	mem.memory[2 * GSLocalMemory::Size + 124] = 0x6B;
	mem.memory[3 * GSLocalMemory::Size + 125] = 0x7C;
	EXPECT_EQ(mem.memory[123], 0x5A);
	EXPECT_EQ(mem.memory[124], 0x6B);
	EXPECT_EQ(mem.memory[125], 0x7C);
	EXPECT_EQ(mem.memory[GSLocalMemory::Size + 125], 0x7C);

	// The mapping is process-wide: a second block cannot be made, and a
	// second memory fails construction instead of running without storage.
	static int reports;
	// The counter is static so that the captureless lambda can reach it, and is reset here in case
	// the test is repeated in one process.
	reports = 0;
	{
		// Answering Ignore lets execution go on after a report, so the null return and the
		// exception can be checked.
		const ScopedAssertionPrompt prompt([](const char*) { reports++; return AssertionChoice::Ignore; });
		EXPECT_EQ(GSAllocateWrappedMemory(GSLocalMemory::Size, 4), nullptr);
		EXPECT_THROW(GSLocalMemory second, std::runtime_error);
	}
	EXPECT_EQ(reports, 3);
	// The failed attempts must leave the first mapping intact: a write at 0 still appears one Size
	// further on.
	mem.memory[0] = 1;
	EXPECT_EQ(mem.memory[GSLocalMemory::Size], 1);
}

TEST(LocalMemoryFormats, FormatNumberBeyondTheTableIsReportedAndStaysInside)
{
	static int reports;
	reports = 0;
	const ScopedAssertionPrompt prompt([](const char*) { reports++; return AssertionChoice::Ignore; });
	EXPECT_EQ(&GSLocalMemory::PsmInfo(PSMCT16), &GSLocalMemory::PsmTable[PSMCT16]);
	EXPECT_EQ(reports, 0);
	// Number 64 + PSMCT16 loses its bit 6 and lands on the entry of PSMCT16, with exactly one
	// report; the valid number above gives none.
	EXPECT_EQ(&GSLocalMemory::PsmInfo(64 + PSMCT16), &GSLocalMemory::PsmTable[PSMCT16]);
	EXPECT_EQ(reports, 1);
}

TEST_F(LocalMemory, PixelFunctionsRoundTripEveryFormatAndColumn)
{
	// The fixed seed makes a failure repeatable.
	std::mt19937 rng(3);
	for (uint32_t psm : memtest::kFormats)
	{
		const GSPsmInfo& s = GSLocalMemory::PsmTable[psm];
		// The columns run far past the 320 pixels of a buffer of width 5, and past 2048, where x
		// wraps.
		for (int y : {0, 37, 1000})
			for (int x = 0; x < 4096; x++)
			{
				// Each pixel is read back before the next is written, because a later column may
				// land on the same storage.
				const uint32_t c = rng();
				(mem.*s.writePixel)(x, y, c, 300, 5);
				ASSERT_EQ((mem.*s.readPixel)(x, y, 300, 5), c & ValueMask(psm)) << "psm " << psm << " x " << x;
			}
	}
}

TEST_F(LocalMemory, WholeBlockWriterPlacesEveryPixelAsThePixelWriter)
{
	// The formats that have a whole-block writer; for the others in kFormats, writeBlock must be
	// null and the loop skips them.
	const std::set<uint32_t> plain{PSMCT32, PSMZ32, PSMCT16, PSMCT16S, PSMZ16, PSMZ16S, PSMT8, PSMT4};
	std::mt19937 rng(11);
	for (const memtest::IsaLevel& level : memtest::SupportedLevels())
	{
		SCOPED_TRACE(level.name);
		// Selects this level's functions before the table entry is used below.
		level.populate();
		for (uint32_t psm : memtest::kFormats)
		{
			SCOPED_TRACE(psm);
			const GSPsmInfo& s = GSLocalMemory::PsmTable[psm];
			ASSERT_EQ(s.writeBlock != nullptr, plain.count(psm) != 0);
			if (!s.writeBlock)
				continue;
			const int bpp = s.bitsPerPixel, w = s.blockSize.x, h = s.blockSize.y;
			// Rows with a gap after them, so that a writer reading past a row shows.
			const int pitch = w * bpp / 8 + 24;
			std::vector<uint8_t> src(static_cast<size_t>(pitch) * h);
			for (uint8_t& b : src)
				b = static_cast<uint8_t>(rng());
			// Random contents in all of memory, with a copy kept, let the comparison catch a stray
			// write outside the block as well as a wrong pixel inside it.
			for (uint32_t i = 0; i < GSLocalMemory::Size / 4; i++)
				mem.vm32()[i] = rng();
			const std::vector<uint8_t> before(mem.memory, mem.memory + GSLocalMemory::Size);
			// A block away from the buffer's start: the row and column of the block table matter.
			const uint32_t bp = 0x1C0, bw = 4;
			// Block column 3 and block row 5: for 8 x 8 blocks this is pixel (24, 40), already in
			// the second row of pages.
			const int x0 = 3 * w, y0 = 5 * h;
			for (int y = 0; y < h; y++)
				for (int x = 0; x < w; x++)
				{
					const uint8_t* row = src.data() + static_cast<size_t>(y) * pitch;
					// Takes the pixel from the source in transfer order: bytes little-endian, and
					// the low nibble first. In a 4-bit row, x = 5 is the high nibble of byte 2.
					uint32_t v;
					if (bpp == 32)
						std::memcpy(&v, row + x * 4, 4);
					else if (bpp == 16)
						v = static_cast<uint32_t>(row[x * 2] | row[x * 2 + 1] << 8);
					else if (bpp == 8)
						v = row[x];
					else
						v = (row[x / 2] >> ((x & 1) * 4)) & 0xF;
					(mem.*s.writePixel)(x0 + x, y0 + y, v, bp, bw);
				}
			// The pixel writer's result is the reference. Memory then goes back to the earlier
			// contents, so that both writers start from the same state.
			const std::vector<uint8_t> want(mem.memory, mem.memory + GSLocalMemory::Size);
			std::memcpy(mem.memory, before.data(), before.size());
			const GSOffset off(bp, bw, psm);
			s.writeBlock(mem.BlockPtr(static_cast<uint32_t>(off.GetBlockPointer(x0, y0, bp, bw))), src.data(), pitch);
			ASSERT_TRUE(std::memcmp(mem.memory, want.data(), want.size()) == 0);
			// Without this, two writers that both did nothing would pass.
			ASSERT_NE(want, before);
		}
	}
	const std::vector<memtest::IsaLevel> levels = memtest::SupportedLevels();
	// Puts back the level chosen for this process, since later tests share the table. The index is
	// clamped to the last supported level.
	levels[std::min<size_t>(static_cast<size_t>(GSLocalMemory::isaLevel), levels.size() - 1)].populate();
}

TEST_F(LocalMemory, PartialFormatsKeepTheOtherBitsOfTheirWords)
{
	const GSPsmInfo* t = GSLocalMemory::PsmTable;
	(mem.*t[PSMCT32].writePixel)(5, 6, 0xAABBCCDD, 0, 1);
	(mem.*t[PSMCT24].writePixel)(5, 6, 0x11223344, 0, 1);
	// The 24-bit write drops its own top byte 0x11 and keeps the 0xAA already stored.
	EXPECT_EQ((mem.*t[PSMCT32].readPixel)(5, 6, 0, 1), 0xAA223344u);
	EXPECT_EQ((mem.*t[PSMCT24].readPixel)(5, 6, 0, 1), 0x223344u);
	(mem.*t[PSMT4HL].writePixel)(5, 6, 0x7, 0, 1);
	(mem.*t[PSMT4HH].writePixel)(5, 6, 0xC, 0, 1);
	// PSMT4HL fills bits 24 to 27 and PSMT4HH bits 28 to 31, so 7 and 0xC make the top byte 0xC7
	// above the unchanged colour.
	EXPECT_EQ((mem.*t[PSMCT32].readPixel)(5, 6, 0, 1), 0xC7223344u);
	EXPECT_EQ((mem.*t[PSMT8H].readPixel)(5, 6, 0, 1), 0xC7u);
	EXPECT_EQ((mem.*t[PSMT4HL].readPixel)(5, 6, 0, 1), 0x7u);
	EXPECT_EQ((mem.*t[PSMT4HH].readPixel)(5, 6, 0, 1), 0xCu);
	(mem.*t[PSMZ24].writePixel)(5, 6, 0xFFFFFFFF, 0, 1);
	// The depth layout puts (5, 6) in a different word from the colour layout, one that was still
	// zero, and the 24-bit write leaves its top byte so.
	EXPECT_EQ((mem.*t[PSMZ32].readPixel)(5, 6, 0, 1) >> 24, 0u);
	// 32-to-16 conversion of the frame writer keeps the top bits of each channel.
	(mem.*t[PSMCT16].writeFrameAt)(10, 0x80FF0800);
	// Alpha 0x80 gives bit 15, blue 0xFF gives 0x1F, green 0x08 gives 1 and red gives 0, together
	// 0xFC20. The address 10 counts 16-bit units.
	EXPECT_EQ(mem.vm16()[10], 0x8000 | (0x08 >> 3) << 5 | 0x1F << 10);
}

TEST_F(LocalMemory, ReadTextureOfRaggedRectanglesAndUnalignedDestinations)
{
	const LogSink sink;
	std::mt19937 rng(8);
	for (uint32_t i = 0; i < 65536; i++)
		mem.vm32()[i] = rng();
	const memtest::Texa texa(memtest::TexaBits(0x80, false, 0x20));
	for (uint32_t psm : {PSMCT32, PSMCT16, PSMT8, PSMCT24})
	{
		const GSPsmInfo& s = GSLocalMemory::PsmTable[psm];
		const GSOffset off(64, 2, psm);
		// The same base, width and format as off, so that readTexel looks at the same pixels as
		// ReadTexture.
		const memtest::Tex0 tex0(uint64_t(64) | uint64_t(2) << 14 | uint64_t(psm) << 20);
		for (const GSRect r : {GSRect{3, 5, 70, 41}, GSRect{0, 0, 64, 32}, GSRect{1, 1, 5, 3}})
			for (const int shift : {0, 4, 1})
			{
				// The 64 spare bytes cover the move to a 16-byte boundary, at most 15, plus the
				// shift.
				std::vector<uint8_t> buf(static_cast<size_t>(r.width()) * 4 * r.height() + 64);
				// Rounds up to a 16-byte boundary and then adds the shift, so the alignment does
				// not depend on what the allocator returned.
				uint8_t* d = buf.data() + ((16 - reinterpret_cast<uintptr_t>(buf.data()) % 16) % 16) + shift;
				g_logged.clear();
				mem.ReadTexture(off, r, d, r.width() * 4, *texa);
				const std::string out = g_logged;
				// The first block edge at or right of r.left decides the alignment. With left 1
				// and blocks 8 wide it is x = 8, 28 bytes into the row, so shift 4 is the aligned
				// case there: 28 + 4 = 32.
				const GSRect inner{(r.left + s.blockSize.x - 1) / s.blockSize.x * s.blockSize.x, 0, 0, 0};
				const bool aligned = ((reinterpret_cast<uintptr_t>(d) + (inner.left - r.left) * 4) & 15) == 0;
				const bool blockAligned = r.left % s.blockSize.x == 0 && r.top % s.blockSize.y == 0 && r.right % s.blockSize.x == 0 &&
					r.bottom % s.blockSize.y == 0;
				// A rectangle of whole blocks gives no message at any shift.
				EXPECT_EQ(out, aligned || blockAligned ? "" : "unaligned memory pointer passed to ReadTexture\n");
				for (int y = r.top; y < r.bottom; y++)
					for (int x = r.left; x < r.right; x++)
					{
						uint32_t got;
						std::memcpy(&got, d + (y - r.top) * r.width() * 4 + (x - r.left) * 4, 4);
						// The pixels must be right in the cases that log the message too.
						ASSERT_EQ(got, (mem.*s.readTexel)(x, y, *tex0, *texa)) << psm << " at " << x << "," << y;
					}
			}
	}
}

TEST_F(LocalMemory, BlockAddressHelpers)
{
	EXPECT_EQ(GSLocalMemory::GetStartBlockAddress(0, 1, PSMCT32, {0, 0, 64, 32}), 0u);
	// The end address is inclusive: a 64 x 32 page of 8 x 8 blocks holds 32 blocks, 0 to 31.
	EXPECT_EQ(GSLocalMemory::GetEndBlockAddress(0, 1, PSMCT32, {0, 0, 64, 32}), 31u);
	EXPECT_EQ(GSLocalMemory::GetStartBlockAddress(5, 1, PSMCT32, {8, 0, 16, 8}), 6u);
	// An area past the last block wraps, and overlaps the start of memory.
	const GSRect big{0, 0, 64, 64};
	// Two pages from block 16352 reach block 16415, which wraps to 31 in a memory of 16384 blocks.
	EXPECT_GE(GSLocalMemory::GetUnwrappedEndBlockAddress(16352, 1, PSMCT32, big), 16384u);
	EXPECT_LT(GSLocalMemory::GetEndBlockAddress(16352, 1, PSMCT32, big), 16384u);
	EXPECT_TRUE(GSLocalMemory::BlockRangesOverlap(16352, 1, PSMCT32, big, 0, 1, PSMCT32, {0, 0, 64, 32}));
	EXPECT_TRUE(GSLocalMemory::BlockRangesOverlap(0, 1, PSMCT32, {0, 0, 64, 32}, 16352, 1, PSMCT32, big));
	EXPECT_FALSE(GSLocalMemory::BlockRangesOverlap(0, 1, PSMCT32, {0, 0, 64, 32}, 64, 1, PSMCT32, {0, 0, 64, 32}));
	// Block 96 is page 3, at 32 blocks a page. Width 0 counts as one page a row and gives y = 96;
	// width 2 puts the page in column 1 of row 1.
	EXPECT_EQ(GSLocalMemory::GetRectForPageOffset(0, 96, 0, PSMCT32), (GSRect{0, 96, 64, 128}));
	EXPECT_EQ(GSLocalMemory::GetRectForPageOffset(0, 96, 2, PSMCT16), (GSRect{64, 64, 128, 128}));
	EXPECT_EQ(GSLocalMemory::GetPageAlignedMask(PSMCT32, {0, 0, 64, 32}), 0xFFFF);
	// Moving the right and bottom edges off the page grid clears the high byte, while the low byte
	// stays set for the aligned left and top.
	EXPECT_EQ(GSLocalMemory::GetPageAlignedMask(PSMCT32, {0, 0, 63, 31}), 0x00FF);
	EXPECT_TRUE(GSLocalMemory::IsPageAligned(PSMT8, {128, 64, 256, 128}));
	// A PSMT8 page is 128 pixels wide, so a left edge of 64 lies in the middle of one.
	EXPECT_FALSE(GSLocalMemory::IsPageAligned(PSMT8, {64, 64, 256, 128}));
}

TEST_F(LocalMemory, PageWalkerNamesEveryPageABlockOfTheRectangleLiesIn)
{
	struct Case
	{
		uint32_t bp, bw, psm;
		GSRect r;
	};
	const Case cases[] = {
		{0, 4, PSMCT32, {0, 0, 200, 70}}, {1, 1, PSMCT32, {0, 0, 64, 32}}, {7, 2, PSMCT16, {16, 8, 120, 100}},
		{31, 3, PSMT8, {0, 16, 250, 130}}, {17, 4, PSMT4, {32, 0, 96, 48}}, {12, 1, PSMCT32, {8, 8, 16, 16}},
		{30, 6, PSMZ32, {56, 24, 72, 40}},
	};
	for (const Case& c : cases)
	{
		const GSOffset off(c.bp, c.bw, c.psm);
		const GSOffset::PageWalker w = off.GetPageWalker(c.r);
		// A set compares which pages are named, whatever their order or repetition.
		std::set<uint32_t> walked;
		w.forEach([&](uint32_t p) { walked.insert(p); });
		std::set<uint32_t> touched;
		const GSPsmInfo& s = GSLocalMemory::PsmTable[c.psm];
		// The reference walks each block that the rectangle overlaps, starting from the edges
		// rounded down to a block. Undoing blockXor and dividing by 32 gives the page, which wraps
		// at 512.
		for (int y = c.r.top & ~s.blockMask.y; y < c.r.bottom; y += s.blockSize.y)
			for (int x = c.r.left & ~s.blockMask.x; x < c.r.right; x += s.blockSize.x)
				touched.insert(((static_cast<uint32_t>(off.GetBlockPointer(x, y, c.bp, c.bw)) ^ s.blockXor) >> 5) & 511);
		EXPECT_EQ(walked, touched) << "bp " << c.bp << " psm " << c.psm;
		// Pages line up with the rectangle's columns just when the base is on a page boundary, so
		// the column check is limited to that case.
		if (c.bp % 32 == 0)
		{
			EXPECT_EQ(w.firstStart, c.r.left >> s.pageShiftX);
		}
	}
	// From base 1 the page's blocks run from 1 to 32 and so reach into a second page, hence the
	// column range 0 to 2 in all three parts.
	const GSOffset::PageWalker w = GSOffset(1, 1, PSMCT32).GetPageWalker({0, 0, 64, 32});
	EXPECT_EQ((std::vector<int>{w.firstStart, w.firstEnd, w.middleStart, w.middleEnd, w.lastStart, w.lastEnd}),
		(std::vector<int>{0, 2, 0, 2, 0, 2}));
}

TEST_F(LocalMemory, PixelOffsetCacheKeysEveryFieldAndIsShared)
{
	// Packs a frame register image: the base in pages from bit 0, the width from bit 16 and the
	// format from bit 24.
	auto frame = [](uint64_t fbp, uint64_t fbw, uint64_t psm) { return fbp | fbw << 16 | psm << 24; };
	auto zbuf = [](uint64_t zbp, uint64_t psm) { return zbp | psm << 24; };
	const GSPixelOffsetFZ* a = mem.GetPixelOffset(frame(10, 4, PSMCT32), zbuf(100, PSMZ24));
	// The upper 32 bits are not part of the key, so setting some there must give the same record.
	EXPECT_EQ(a, mem.GetPixelOffset(frame(10, 4, PSMCT32) | uint64_t(0xFFFF) << 32, zbuf(100, PSMZ24) | uint64_t(1) << 32));
	// Formats that a 4-bit code would confuse get records of their own.
	EXPECT_NE(mem.GetPixelOffset(frame(0, 1, PSGPU24), zbuf(0, PSMZ32)), mem.GetPixelOffset(frame(0, 1, PSMZ16S), zbuf(0, PSMZ32)));
	EXPECT_NE(mem.GetPixelOffset(frame(0, 1, PSMCT32), zbuf(0, PSMT4HL)), mem.GetPixelOffset(frame(0, 1, PSMCT32), zbuf(0, PSMZ32)));
	EXPECT_NE(mem.GetPixelOffset(frame(0, 1, PSMCT32), zbuf(0, PSMZ16S)), mem.GetPixelOffset(frame(0, 1, PSMCT32), zbuf(0, 0x1A)));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32, 0u);
	// Offsets count 16-bit units.
	const GSOffset f(10 * 32, 4, PSMCT32), z(100 * 32, 4, PSMZ24);
	// Halving turns 16-bit units into 32-bit word indices. Both sides are reduced modulo 0x100000,
	// the number of words in memory, because rows may wrap differently.
	for (int y : {0, 1, 33, 2047})
	{
		EXPECT_EQ(static_cast<uint32_t>(a->rows[y].frame) / 2 % 0x100000, f.PixelIndex(0, y) % 0x100000);
		EXPECT_EQ(static_cast<uint32_t>(a->rows[y].z) / 2 % 0x100000, z.PixelIndex(0, y) % 0x100000);
	}
	// Column entry 3 belongs to pixel 12, one entry for four pixels, and holds a distance from
	// pixel 0 rather than an address.
	EXPECT_EQ(a->columns[3].frame, 2 * (static_cast<int32_t>(f.PixelIndex(12, 0)) - static_cast<int32_t>(f.PixelIndex(0, 0))));

	// Many threads at once get one record per key.
	std::vector<std::thread> threads;
	// Sized before the threads start, so each can write its own slot without the vector moving.
	std::vector<const GSPixelOffsetFZ*> got(8);
	for (int i = 0; i < 8; i++)
		threads.emplace_back([&, i] { got[i] = mem.GetPixelOffset(frame(77, 2, PSMCT16), zbuf(5, PSMZ16)); });
	// All threads must finish before their results are read.
	for (auto& t : threads)
		t.join();
	for (auto* p : got)
		EXPECT_EQ(p, got[0]);
	mem.ResetCaches();
	EXPECT_EQ(mem.CachedRecordCount(), 0u);
}

TEST_F(LocalMemory, PageBlockMapStaysInsideTheValidityArray)
{
	// tw and th are base-2 logarithms: 6 and 5 mean 64 x 32.
	auto tex0 = [](uint64_t tbp, uint64_t tbw, uint64_t psm, uint64_t tw, uint64_t th) {
		return tbp | tbw << 14 | psm << 20 | tw << 26 | th << 30;
	};
	for (const uint64_t t : {tex0(0, 16, PSMCT32, 15, 15), tex0(100, 2, PSMT4, 10, 14), tex0(64, 4, PSMCT16, 8, 6)})
	{
		const GSPageBlockMap* map = mem.GetPageBlockMap(t);
		std::set<uint32_t> blocks;
		// One list for each page, of pairs holding a word index and a mask, where a cleared bit
		// marks a block in use. Indices must rise strictly, so no word is listed twice.
		for (const auto& list : *map)
			for (size_t i = 0; i < list.size(); i++)
			{
				ASSERT_GE(list[i].first, 0);
				// 128 x 128 blocks at 32 to a word make 512 words, which bounds even the oversized
				// 2^15 textures.
				ASSERT_LT(list[i].first, 128 * 128 / 32);
				if (i > 0)
				{
					ASSERT_LT(list[i - 1].first, list[i].first);
				}
				for (int k = 0; k < 32; k++)
					if (!(list[i].second & (1u << k)))
						blocks.insert(static_cast<uint32_t>(list[i].first * 32 + k));
			}
		EXPECT_FALSE(blocks.empty());
	}
	// A depth format maps pages exactly as its colour twin.
	EXPECT_EQ(*mem.GetPageBlockMap(tex0(32, 4, PSMZ32, 8, 8)), *mem.GetPageBlockMap(tex0(32, 4, PSMCT32, 8, 8)));
	// A 64 x 32 texture of the 32-bit layout is one page holding blocks 0 to 7 of rows 0 to 3.
	const GSPageBlockMap* m = mem.GetPageBlockMap(tex0(64, 1, PSMCT32, 6, 5));
	// Base 64 is page 2. A row of 128 blocks takes four words, so the second row starts at word 4,
	// and its blocks 0 to 7 clear the low eight bits.
	ASSERT_EQ((*m)[2].size(), 4u);
	EXPECT_EQ((*m)[2][1], (std::pair<int32_t, uint32_t>{4, ~0xFFu}));
	// A repeated request returns the cached map itself, not an equal copy.
	EXPECT_EQ(mem.GetPageBlockMap(tex0(64, 1, PSMCT32, 6, 5)), m);
}

TEST_F(LocalMemory, TransferEdgeCases)
{
	const GSPsmInfo* t = GSLocalMemory::PsmTable;
	// RRW 0 writes nothing and leaves the cursors.
	for (uint32_t psm : memtest::kFormats)
	{
		const Transfer z = Transfer::Upload(0, 1, psm, 4, 4, 0, 4);
		int tx = 4, ty = 4;
		std::vector<uint8_t> src(64, 0xFF);
		Upload(z, psm, tx, ty, src);
		// The pixel-by-pixel path must treat an empty width in the same way.
		isa_sse4::uploadPixelwise(mem, tx, ty, src.data(), 64, z.B(), z.P(), z.R());
		EXPECT_EQ(tx, 4);
		EXPECT_EQ(ty, 4);
	}
	for (uint32_t i = 0; i < 1024; i++)
		ASSERT_EQ(mem.vm32()[i], 0u);

	// Ten bytes of C_32 store two pixels; the last two bytes wait for more.
	Transfer c32 = Transfer::Upload(0, 1, PSMCT32, 0, 0, 4, 2);
	int tx = 0, ty = 0;
	// The two spare bytes 9, 9 are kept and joined with the first two of the next call, giving
	// pixel 2 the value 0x09090909. The four bytes after them fill pixel 3 and end the row.
	Upload(c32, PSMCT32, tx, ty, {1, 0, 0, 0, 2, 0, 0, 0, 9, 9});
	EXPECT_EQ(tx, 2);
	EXPECT_EQ((mem.*t[PSMCT32].readPixel)(2, 0, 0, 1), 0u);
	Upload(c32, PSMCT32, tx, ty, {9, 9, 3, 0, 0, 0});
	EXPECT_EQ((mem.*t[PSMCT32].readPixel)(2, 0, 0, 1), 0x09090909u);
	EXPECT_EQ(tx, 0);
	EXPECT_EQ(ty, 1);
	EXPECT_EQ((mem.*t[PSMCT32].readPixel)(3, 0, 0, 1), 3u);
	// A start at the row's end moves to the next row first.
	tx = 4;
	ty = 0;
	// With tx at 4, the end of a row 4 wide, the pixel is stored at (0, 1).
	Upload(c32, PSMCT32, tx, ty, {7, 0, 0, 0});
	EXPECT_EQ((mem.*t[PSMCT32].readPixel)(0, 1, 0, 1), 7u);

	// P_4: the low nibble goes to the first pixel.
	tx = ty = 0;
	Upload(Transfer::Upload(0, 2, PSMT4, 0, 0, 2, 1), PSMT4, tx, ty, {0x21});
	EXPECT_EQ((mem.*t[PSMT4].readPixel)(0, 0, 0, 2), 1u);
	EXPECT_EQ((mem.*t[PSMT4].readPixel)(1, 0, 0, 2), 2u);
	// An odd width runs in transfer order and stops at the rectangle's end.
	const Transfer odd = Transfer::Upload(64, 2, PSMT4, 0, 0, 3, 3);
	tx = ty = 0;
	// Nine pixels need four and a half bytes. The nibbles 3 and 4 of 0x43 fall on different rows,
	// and the 0xF of the last byte is dropped.
	Upload(odd, PSMT4, tx, ty, {0x21, 0x43, 0x65, 0x87, 0xF9});
	EXPECT_EQ(tx, 0);
	EXPECT_EQ(ty, 3);
	const uint32_t expect[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
	for (int y = 0; y < 3; y++)
		for (int x = 0; x < 3; x++)
			EXPECT_EQ((mem.*t[PSMT4].readPixel)(x, y, 64, 2), expect[y][x]);
	// The neighbours right of and below the rectangle stay untouched.
	EXPECT_EQ((mem.*t[PSMT4].readPixel)(3, 0, 64, 2), 0u);
	EXPECT_EQ((mem.*t[PSMT4].readPixel)(0, 3, 64, 2), 0u);

	// Codes without an entry move exactly like C_32, and PS24, sized at 16 bits
	// a pixel, like C_16, edges included.
	struct Like
	{
		uint32_t psm, as;
		int bytes;
	};
	for (const Like& k : {Like{0x03, PSMCT32, 4}, Like{PSGPU24, PSMCT16, 2}})
	{
		// Columns 3 to 28 begin and end inside a block, so both ragged edges and whole blocks are
		// covered.
		const Transfer p = Transfer::Upload(512, 1, k.psm, 3, 0, 26, 8);
		std::vector<uint8_t> src(26 * 8 * k.bytes);
		for (size_t i = 0; i < src.size(); i++)
			src[i] = static_cast<uint8_t>(i * 7 + k.psm);
		tx = 3;
		ty = 0;
		Upload(p, k.psm, tx, ty, src);
		EXPECT_EQ(ty, 8);
		for (int y = 0; y < 8; y++)
			for (int x = 3; x < 29; x++)
			{
				// Starts at zero because two-byte pixels fill just the low half.
				uint32_t v = 0;
				std::memcpy(&v, &src[(y * 26 + x - 3) * k.bytes], k.bytes);
				ASSERT_EQ((mem.*t[k.as].readPixel)(x, y, 512, 1), v) << k.psm << " at " << x << "," << y;
			}
	}
}

TEST_F(LocalMemory, ColumnsFrom2048OnWrapToTheStartOfThePageRowOnEveryPath)
{
	// The block path and the pixel path both take x modulo 2048, so a
	// rectangle across x = 2048 lands the same however it is split.
	const Transfer c = Transfer::Upload(0, 40, PSMCT32, 2040, 0, 30, 8);
	std::vector<uint8_t> src(30 * 8 * 4);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = static_cast<uint8_t>(i + 1);
	// A width of 40 makes the buffer 2560 pixels wide, so the wrap at 2048 comes from the
	// coordinate and not from the buffer's edge. The last 22 columns land at x = 0 to 21.
	int tx = 2040, ty = 0;
	Upload(c, PSMCT32, tx, ty, src);
	const GSPsmInfo& s = GSLocalMemory::PsmTable[PSMCT32];
	for (int y = 0; y < 8; y++)
		for (int x = 2040; x < 2070; x++)
		{
			uint32_t v;
			std::memcpy(&v, &src[(y * 30 + x - 2040) * 4], 4);
			ASSERT_EQ((mem.*s.readPixel)(x % 2048, y, 0, 40), v) << x;
		}
}

TEST_F(LocalMemory, HighBitUploadTouchesOnlyItsBits)
{
	for (uint32_t i = 0; i < 16384; i++)
		mem.vm32()[i] = 0x00ABCDEF;
	std::vector<uint8_t> src(64 * 8);
	// Setting bit 0 keeps each byte nonzero, so a nonzero top byte below means that the word was
	// written.
	for (size_t i = 0; i < src.size(); i++)
		src[i] = static_cast<uint8_t>(i | 1);
	int tx = 0, ty = 0;
	Upload(Transfer::Upload(0, 1, PSMT8H, 0, 0, 64, 8), PSMT8H, tx, ty, src);
	EXPECT_EQ(ty, 8);
	// The eight 8 x 8 blocks of the page's top row, in storage order; each takes 64 words, hence
	// the division by 64.
	const std::set<uint32_t> written{0, 1, 4, 5, 16, 17, 20, 21};
	for (uint32_t i = 0; i < 16384; i++)
	{
		ASSERT_EQ(mem.vm32()[i] & 0x00FFFFFF, 0x00ABCDEFu);
		ASSERT_EQ((mem.vm32()[i] >> 24) != 0, written.count(i / 64) == 1) << "word " << i;
	}
}
