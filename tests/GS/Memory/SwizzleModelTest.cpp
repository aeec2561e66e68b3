// The swizzle layouts against a model written from the bit formulas of the
// GS memory organisation, independent of the tables in the code.

#include "MemTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace
{
	// Recomputes pixel places from single coordinate bits and holds the layout tables,
	// GSOffset::PixelIndex and GetBlockPointer against the result. ModelOf picks the page and
	// block shape of a format; Index then finds the page, the block in it and the place in the
	// block, and wraps the block number at the end of memory. The first two tests compare the code
	// with this model, over whole pages and at random positions. The last two use written-out
	// numbers, so an error shared by the model and the tables would still show.
	struct Model
	{
		// In pixels. A page is 32 blocks in each format, laid out as 8 by 4 or 4 by 8.
		int pageW, pageH, blockW, blockH;
		// Selects the block order of the 16-bit S formats; pixels inside a block are placed as in
		// the other 16-bit formats.
		bool sixteenS;
		int kind; // 32, 16, 8, 4

		static int Bit(int v, int n) { return (v >> n) & 1; }

		// Interleaves the bits of the block column and row. For 32 bits, column 5 of row 2 gives 1
		// + 8 + 16 = 25.
		int BlockInPage(int bx, int by) const
		{
			// Both kinds have pages of 8 by 4 blocks and share one order; 16-bit and 4-bit pages
			// have 4 by 8.
			if (kind == 32 || kind == 8)
				return Bit(bx, 0) | Bit(by, 0) << 1 | Bit(bx, 1) << 2 | Bit(by, 1) << 3 | Bit(bx, 2) << 4;
			// Differs from the plain order in the upper three bits: column 2 of row 0 is block 16
			// here and block 8 there.
			if (sixteenS)
				return Bit(by, 0) | Bit(bx, 0) << 1 | Bit(by, 2) << 2 | Bit(by, 1) << 3 | Bit(bx, 1) << 4;
			return Bit(by, 0) | Bit(bx, 0) << 1 | Bit(by, 1) << 2 | Bit(bx, 1) << 3 | Bit(by, 2) << 4;
		}

		// Lists the bits of the place from the lowest up, then packs them.
		int InBlock(int x, int y) const
		{
			std::vector<int> bits;
			// Used by the 8-bit and 4-bit kinds, where the halves of a column swap with the row.
			// For 8 bits, (0,2) gives 1 + 32 = 33, while (4,2) gives 1.
			const int x2y = Bit(x, 2) ^ Bit(y, 1) ^ Bit(y, 2);
			switch (kind)
			{
				case 32: bits = {Bit(x, 0), Bit(y, 0), Bit(x, 1), Bit(x, 2), Bit(y, 1), Bit(y, 2)}; break;
				case 16: bits = {Bit(x, 3), Bit(x, 0), Bit(y, 0), Bit(x, 1), Bit(x, 2), Bit(y, 1), Bit(y, 2)}; break;
				case 8: bits = {Bit(y, 1), Bit(x, 3), Bit(x, 0), Bit(y, 0), Bit(x, 1), x2y, Bit(y, 2), Bit(y, 3)}; break;
				default: bits = {Bit(y, 1), Bit(x, 3), Bit(x, 4), Bit(x, 0), Bit(y, 0), Bit(x, 1), x2y, Bit(y, 2), Bit(y, 3)}; break;
			}
			int i = 0;
			for (size_t k = 0; k < bits.size(); k++)
				i |= bits[k] << k;
			return i;
		}

		// 64, 128, 256 or 512 for 32, 16, 8 or 4 bits; a block is 256 bytes in each case.
		int PixelsPerBlock() const { return blockW * blockH; }

		// Place inside a page.
		int InPage(int x, int y) const
		{
			return BlockInPage((x % pageW) / blockW, (y % pageH) / blockH) * PixelsPerBlock() + InBlock(x % blockW, y % blockH);
		}

		// Pixel index in the 4 MiB, in pixels of the format.
		uint32_t Index(int x, int y, uint32_t bp, uint32_t bw, bool depth) const
		{
			// Pages of these kinds are 128 pixels wide, two units of bw. The division drops an odd
			// unit, so bw 1 gives 0 and each row of pages falls on the first.
			const uint32_t bwPages = kind == 8 || kind == 4 ? bw / 2 : bw;
			uint32_t block = bp + 32 * (bwPages * uint32_t(y / pageH) + uint32_t(x / pageW)) + BlockInPage((x % pageW) / blockW, (y % pageH) / blockH);
			// Depth formats flip two bits of the block number after bp is added. With bp 0, the
			// first pixel of PSMZ16 moves to block 24, unit 24 * 128 = 3072.
			if (depth)
				block ^= 24;
			// Block numbers wrap at 16384, the end of the 4 MiB.
			block &= 0x3FFF;
			return block * PixelsPerBlock() + InBlock(x % blockW, y % blockH);
		}
	};

	Model ModelOf(uint32_t psm)
	{
		// PSGPU24 is placed as 16-bit units. The default takes the 24-bit formats and those that
		// occupy part of a 32-bit word.
		switch (psm)
		{
			case PSMCT16: case PSMZ16: case PSGPU24: return {64, 64, 16, 8, false, 16};
			case PSMCT16S: case PSMZ16S: return {64, 64, 16, 8, true, 16};
			case PSMT8: return {128, 64, 16, 16, false, 8};
			case PSMT4: return {128, 128, 32, 16, false, 4};
			default: return {64, 32, 8, 8, false, 32};
		}
	}

	// The 4 MiB expressed in units of the format.
	uint32_t UnitsInMemory(const Model& m) { return m.kind == 32 ? 0x100000 : m.kind == 16 ? 0x200000 : m.kind == 8 ? 0x400000 : 0x800000; }

	bool IsDepth(uint32_t psm) { return psm == PSMZ32 || psm == PSMZ24 || psm == PSMZ16 || psm == PSMZ16S; }

	class SwizzleModel : public ::testing::Test
	{
	protected:
		GSLocalMemory mem;
	};
} // namespace

TEST_F(SwizzleModel, TablesEqualFormulasAndEachPageIsABijection)
{
	// Colour layouts only: the block flip of the depth formats is not part of InPage.
	for (uint32_t psm : {PSMCT32, PSMCT16, PSMCT16S, PSMT8, PSMT4})
	{
		const GSPsmInfo& s = GSLocalMemory::PsmTable[psm];
		const Model m = ModelOf(psm);
		std::vector<bool> seen(32 * m.PixelsPerBlock(), false);
		for (int y = 0; y < m.pageH; y++)
			for (int x = 0; x < m.pageW; x++)
			{
				// The low bits of y select one of several column tables, because the order of
				// pixels within a row can depend on the row. The row's own start comes from
				// rowOffsets.
				const int f = s.rowOffsets[y] + s.columnTables[y & s.columnSelectMask][x];
				ASSERT_EQ(f, m.InPage(x, y)) << "psm " << psm << " at " << x << "," << y;
				// The equality above stops the test before a wrong f could index outside seen. No
				// place seen twice, and all seen at the end, make the page a bijection.
				ASSERT_FALSE(seen[f]);
				seen[f] = true;
			}
		EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
		// Whole pages to the right, repeating every 2048 columns.
		for (int x = 0; x < 4096; x++)
			ASSERT_EQ(s.columnTables[0][x], (x % 2048) / m.pageW * 32 * m.PixelsPerBlock() + m.InPage(x % m.pageW, 0) - m.InPage(0, 0));
	}
}

TEST_F(SwizzleModel, PixelIndexAndBlockPointerMatchTheModelEverywhere)
{
	std::mt19937 rng(1234);
	for (uint32_t psm : memtest::kFormats)
	{
		const Model m = ModelOf(psm);
		for (int trial = 0; trial < 40; trial++)
		{
			// The first four trials use the last four blocks, to exercise the wrap.
			const uint32_t bp = trial < 4 ? 16383 - trial : rng() % 16384;
			// Includes 0, with which rows of pages fall on top of each other.
			const uint32_t bw = rng() % 64;
			const GSOffset off(bp, bw, psm);
			const bool depth = IsDepth(psm);
			for (int k = 0; k < 64; k++)
			{
				const int x = static_cast<int>(rng() % 4096), y = static_cast<int>(rng() % 2048);
				const uint32_t expect = m.Index(x % 2048, y, bp, bw, depth);
				// PixelIndex may go past the end of memory, so its result is reduced first.
				// Columns from 2048 on repeat the earlier ones.
				ASSERT_EQ(off.PixelIndex(x, y) % UnitsInMemory(m), expect) << psm << " " << x << "," << y << " bp " << bp << " bw " << bw;
				// The block lookup is checked just for columns below 2048.
				if (x < 2048)
				{
					ASSERT_EQ(static_cast<uint32_t>(off.GetBlockPointer(x, y, bp, bw)), expect / m.PixelsPerBlock());
				}
			}
		}
	}
}

TEST_F(SwizzleModel, TablePrefixesAndFormatEntries)
{
	// Copies the first n entries, so that a failure prints the values.
	auto rows = [](uint32_t psm, int n) { const int32_t* r = GSLocalMemory::PsmTable[psm].rowOffsets; return std::vector<int32_t>(r, r + n); };
	auto cols = [](uint32_t psm, int c, int n) { const int32_t* r = GSLocalMemory::PsmTable[psm].columnTables[c]; return std::vector<int32_t>(r, r + n); };
	EXPECT_EQ(rows(PSMCT32, 9), (std::vector<int32_t>{0, 2, 16, 18, 32, 34, 48, 50, 128}));
	EXPECT_EQ(rows(PSMCT16, 9), (std::vector<int32_t>{0, 4, 32, 36, 64, 68, 96, 100, 128}));
	EXPECT_EQ(rows(PSMT8, 9), (std::vector<int32_t>{0, 8, 33, 41, 96, 104, 65, 73, 128}));
	EXPECT_EQ(rows(PSMT4, 9), (std::vector<int32_t>{0, 16, 65, 81, 192, 208, 129, 145, 256}));
	EXPECT_EQ(cols(PSMCT32, 0, 9), (std::vector<int32_t>{0, 1, 4, 5, 8, 9, 12, 13, 64}));
	EXPECT_EQ(cols(PSMCT16, 0, 10), (std::vector<int32_t>{0, 2, 8, 10, 16, 18, 24, 26, 1, 3}));
	EXPECT_EQ(cols(PSMT8, 0, 9), (std::vector<int32_t>{0, 4, 16, 20, 32, 36, 48, 52, 2}));
	// Entries may be negative since they are relative to the row's offset: pixel (4,2) is 33 - 32
	// = 1.
	EXPECT_EQ(cols(PSMT8, 2, 9), (std::vector<int32_t>{0, 4, 16, 20, -32, -28, -16, -12, 2}));

	const GSPsmInfo* t = GSLocalMemory::PsmTable;
	// Codes without an entry of their own behave as C_32 with class 3.
	for (uint32_t psm : {0x03u, 0x3Fu, 0x15u})
	{
		EXPECT_EQ(t[psm].bitsPerPixel, 32);
		EXPECT_EQ(t[psm].formatClass, 3);
		EXPECT_EQ(t[psm].uploadImage, t[PSMCT32].uploadImage);
		EXPECT_EQ(t[psm].readTexture, t[PSMCT32].readTexture);
		EXPECT_EQ(t[psm].pageSize, (GSIntPair{64, 32}));
	}
	EXPECT_EQ(t[PSGPU24].bitsPerPixel, 16);
	EXPECT_EQ(t[PSGPU24].pageSize, (GSIntPair{64, 64}));
	// PSGPU24 shares the pixel and block readers of PSMCT32 but has a texture reader of its own.
	EXPECT_EQ(t[PSGPU24].readPixel, t[PSMCT32].readPixel);
	EXPECT_EQ(t[PSGPU24].readTextureBlock, t[PSMCT32].readTextureBlock);
	EXPECT_NE(t[PSGPU24].readTexture, t[PSMCT32].readTexture);
	EXPECT_EQ(t[PSMCT16S].columnSize, (GSIntPair{8, 2}));
	EXPECT_EQ(t[PSMZ16S].columnSize, (GSIntPair{8, 2}));
	EXPECT_EQ(t[PSMCT16].columnSize, (GSIntPair{16, 2}));
	// The block flip in pixels: 24 * 128 = 0xC00 for 16-bit units, and 24 * 64 = 0x600 for words
	// below.
	EXPECT_EQ(t[PSMZ16].pixelXor, 0xC00);
	EXPECT_EQ(t[PSMZ24].pixelXor, 0x600);
	EXPECT_EQ(t[PSMZ24].channelMask, 0x00FFFFFFu);
	EXPECT_EQ(t[PSMT4HL].nibbleMask, 0x40);
	EXPECT_EQ(t[PSMT8].paletteSize, 256);
	EXPECT_EQ(t[PSMT4].blockSize, (GSIntPair{32, 16}));
}

TEST_F(SwizzleModel, DocumentedPlacesOfPixels)
{
	struct Place
	{
		uint32_t psm, bp, bw;
		int x, y;
		uint32_t unit; // pixel index: bytes for P_8, nibbles for P_4, 16-bit units, words
	};
	// Nibble n of P_4 is byte n / 2, high nibble when n is odd.
	const Place places[] = {
		{PSMCT16, 0, 1, 8, 0, 1}, {PSMCT16, 0, 1, 1, 0, 2}, {PSMCT16, 0, 1, 0, 1, 4}, {PSMCT16, 0, 1, 0, 2, 32},
		{PSMCT16, 0, 1, 0, 8, 128}, {PSMCT16, 0, 1, 16, 0, 256}, {PSMCT16, 0, 1, 32, 0, 1024}, {PSMCT16, 0, 1, 0, 16, 512},
		{PSMCT16, 0, 1, 63, 63, 4095}, {PSMCT16S, 0, 1, 32, 0, 2048}, {PSMCT16S, 0, 1, 0, 16, 1024}, {PSMCT16S, 0, 1, 63, 63, 4095},
		{PSMZ16, 0, 1, 0, 0, 3072}, {PSMZ16, 0, 1, 32, 0, 2048}, {PSMZ16S, 0, 1, 32, 0, 1024}, {PSMZ16, 0, 1, 63, 63, 1023},
		{PSMCT16, 0, 2, 64, 0, 4096}, {PSMCT16, 0, 2, 0, 64, 8192},
		{PSMT8, 0, 4, 1, 0, 4}, {PSMT8, 0, 4, 8, 0, 2}, {PSMT8, 0, 4, 0, 2, 33}, {PSMT8, 0, 4, 4, 2, 1}, {PSMT8, 0, 4, 5, 3, 13},
		{PSMT8, 0, 4, 4, 4, 64}, {PSMT8, 0, 4, 0, 6, 65}, {PSMT8, 0, 4, 15, 15, 255}, {PSMT8, 0, 4, 16, 0, 256},
		{PSMT8, 0, 4, 0, 16, 512}, {PSMT8, 0, 4, 127, 63, 8191}, {PSMT8, 0, 4, 128, 0, 8192}, {PSMT8, 0, 4, 0, 64, 16384},
		{PSMT8, 16383, 4, 0, 0, 4194048}, {PSMT8, 16383, 4, 16, 0, 0}, {PSMT8, 0, 1, 0, 64, 0},
		{PSMT4, 0, 4, 4, 2, 1}, {PSMT4, 0, 4, 1, 0, 8}, {PSMT4, 0, 4, 8, 0, 2}, {PSMT4, 0, 4, 0, 1, 16}, {PSMT4, 0, 4, 0, 2, 65},
		{PSMT4, 0, 4, 0, 4, 192}, {PSMT4, 0, 4, 0, 6, 129}, {PSMT4, 0, 4, 31, 15, 511}, {PSMT4, 0, 4, 32, 0, 1024},
		{PSMT4, 0, 4, 0, 16, 512}, {PSMT4, 0, 4, 127, 127, 16383}, {PSMT4, 0, 4, 128, 0, 16384}, {PSMT4, 0, 4, 0, 128, 32768},
	};
	for (const Place& p : places)
	{
		// The last block shows the wrap: with bp 16383, PSMT8 pixel (0,0) is at 16383 * 256 =
		// 4194048, and (16,0), one block on, is at 0.
		const GSOffset off(p.bp, p.bw, p.psm);
		// The remaining formats in the list are 16-bit; a 32-bit entry would need 0x100000 here.
		const uint32_t units = p.psm == PSMT4 ? 0x800000 : p.psm == PSMT8 ? 0x400000 : 0x200000;
		EXPECT_EQ(off.PixelIndex(p.x, p.y) % units, p.unit) << "psm " << p.psm << " (" << p.x << "," << p.y << ")";
	}
}
