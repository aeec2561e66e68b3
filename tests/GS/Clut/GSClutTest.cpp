// The CLUT: load decisions, expansion and invalidation.

#include "GS/Clut/GSClut.h"
#include "GS/Memory/GSLocalMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{
	GIFRegTEX0 Tex0(u32 psm, u32 cbp, u32 cpsm, u32 cld, u32 csa = 0, u32 csm = 0)
	{
		GIFRegTEX0 t = {};
		t.PSM = psm;
		t.CBP = cbp;
		t.CPSM = cpsm;
		t.CLD = cld;
		t.CSA = csa;
		t.CSM = csm;
		return t;
	}

	class GSClutTest : public ::testing::Test
	{
	protected:
		std::unique_ptr<GSLocalMemory> mem = std::make_unique<GSLocalMemory>();
		GSClut clut{*mem};
		void Pixel(u32 psm, int x, int y, u32 c, u32 bp, u32 bw)
		{
			const auto write = GSLocalMemory::PsmTable[psm & 63].writePixel;
			GSLocalMemory& m = *mem;
			(m.*write)(x, y, c, bp, bw);
		}
	};
} // namespace

TEST_F(GSClutTest, Cld4LoadsOnlyForANewBase)
{
	GIFRegTEXCLUT texclut = {};
	EXPECT_TRUE(clut.WriteTest(Tex0(PSMT8, 0x100, PSMCT32, 4), true));
	EXPECT_FALSE(clut.WriteTest(Tex0(PSMT8, 0x100, PSMCT32, 4), true));
	EXPECT_TRUE(clut.WriteTest(Tex0(PSMT8, 0x200, PSMCT32, 4), false));
	// Not indexed, or CLD 0: never.
	EXPECT_FALSE(clut.WriteTest(Tex0(PSMCT32, 0x300, PSMCT32, 1), true));
	EXPECT_FALSE(clut.CheckCLUTReload(Tex0(PSMT8, 0x300, PSMCT32, 0), texclut));
	// Reload when the palette source changed, or while invalid.
	EXPECT_TRUE(clut.CheckCLUTReload(Tex0(PSMT8, 0x300, PSMCT32, 1), texclut));
	clut.Write(Tex0(PSMT8, 0x300, PSMCT32, 1), texclut);
	EXPECT_EQ(clut.GetInvalidState(), 0);
	EXPECT_FALSE(clut.CheckCLUTReload(Tex0(PSMT8, 0x300, PSMCT32, 1), texclut));
	EXPECT_TRUE(clut.CheckCLUTReload(Tex0(PSMT4, 0x300, PSMCT32, 1), texclut)); // other palette size
}

TEST_F(GSClutTest, Expansion16BitWithTexa)
{
	Pixel(PSMCT16, 0, 0, 0x8000, 0x40, 1);
	Pixel(PSMCT16, 1, 0, 0x0000, 0x40, 1);
	Pixel(PSMCT16, 2, 0, 0x7FFF, 0x40, 1);
	GIFRegTEXCLUT texclut = {};
	const GIFRegTEX0 t = Tex0(PSMT4, 0x40, PSMCT16, 1);
	clut.Write(t, texclut);
	GIFRegTEXA texa = {};
	texa.TA0 = 0x33;
	texa.TA1 = 0x80;
	texa.AEM = 1;
	clut.Read32(t, texa);
	EXPECT_EQ(clut.GetBuffer32()[0], 0x80000000u);
	EXPECT_EQ(clut.GetBuffer32()[1], 0u);
	EXPECT_EQ(clut.GetBuffer32()[2], 0x33F8F8F8u);
	// Two texels per index byte for 4-bit textures.
	EXPECT_EQ(clut.GetBuffer64()[0x20], u64(0x80000000u) | (u64(0x33F8F8F8u) << 32));
	int amin, amax;
	clut.GetAlphaMinMax32(amin, amax);
	EXPECT_EQ(amin, 0);
	EXPECT_EQ(amax, 0x80);
}

TEST_F(GSClutTest, Expansion32BitAndRowMode)
{
	for (int i = 0; i < 256; i++)
	{
		// 8-bit palettes are 16 x 16 pixels with index bits 3 and 4 swapped.
		const int s = (i & 0xE7) | ((i & 8) << 1) | ((i & 16) >> 1);
		Pixel(PSMCT32, s & 15, s >> 4, 0x01000000u * u32(i) + u32(i), 0x80, 1);
	}
	GIFRegTEXCLUT texclut = {};
	const GIFRegTEX0 t = Tex0(PSMT8, 0x80, PSMCT32, 1);
	clut.Write(t, texclut);
	clut.Read32(t, GIFRegTEXA{});
	for (u32 i : {0u, 9u, 17u, 200u, 255u})
		EXPECT_EQ(clut.GetBuffer32()[i], 0x01000000u * i + i) << i;

	// CSM 1: one row of pixels at (COU x 16, COV) of a CBW x 64 buffer.
	for (int i = 0; i < 16; i++)
		Pixel(PSMCT32, 32 + i, 5, 0xAB000000u + u32(i), 0x400, 2);
	texclut.CBW = 2;
	texclut.COU = 2;
	texclut.COV = 5;
	const GIFRegTEX0 r = Tex0(PSMT4, 0x400, PSMCT32, 1, 0, 1);
	ASSERT_TRUE(clut.CheckCLUTReload(r, texclut));
	clut.Write(r, texclut);
	clut.Read32(r, GIFRegTEXA{});
	EXPECT_EQ(clut.GetBuffer32()[3], 0xAB000003u);
	EXPECT_EQ(clut.GetBuffer32()[15], 0xAB00000Fu);
}

// Stored palettes (CSM 0) loaded with an entry offset. 256 32-bit entries fill
// the table, so the offset loads rows CSA..15 from the same rows of the stored
// palette and the rows below keep the last load's; 16-bit and 4-bit palettes
// land at the offset and are read from it, so texel k shows stored entry k.
TEST_F(GSClutTest, StoredPalettesWithAnEntryOffset)
{
	// Entry i of a stored palette sits at pixel s(i) of its 16 x 16 (8 x 2 for 16 entries) area.
	const auto store = [&](u32 psm, u32 bp, u32 n, u32 salt) {
		for (u32 i = 0; i < n; i++)
		{
			const u32 s = n == 256 ? (i & 0xE7) | ((i & 8) << 1) | ((i & 16) >> 1) : i;
			const int x = static_cast<int>(n == 256 ? s & 15 : s & 7), y = static_cast<int>(n == 256 ? s >> 4 : s >> 3);
			Pixel(psm, x, y, psm == PSMCT32 ? (salt << 24) | (i << 8) | i : ((salt & 1) << 15) | i, bp, 1);
		}
	};
	const auto colour32 = [](u32 salt, u32 i) { return (salt << 24) | (i << 8) | i; };
	const auto colour16 = [](u32 salt, u32 i) {
		// TA0 0, TA1 0x80, no AEM.
		return ((i & 0x1F) << 3) | (((i >> 5) & 0x1F) << 11) | ((salt & 1) ? 0x80000000u : 0u);
	};
	GIFRegTEXCLUT texclut = {};
	GIFRegTEXA texa = {};
	texa.TA1 = 0x80;

	// 32-bit, 256 entries: an earlier whole load, then one from row 2.
	store(PSMCT32, 0x80, 256, 0x11);
	store(PSMCT32, 0xC0, 256, 0x22);
	clut.Write(Tex0(PSMT8, 0x80, PSMCT32, 1), texclut);
	const GIFRegTEX0 offset = Tex0(PSMT8, 0xC0, PSMCT32, 1, 2);
	clut.Write(offset, texclut);
	clut.Read32(offset, texa);
	for (u32 k : {0u, 15u, 16u, 100u, 207u, 208u, 223u, 224u, 240u, 255u})
		EXPECT_EQ(clut.GetBuffer32()[k], colour32(0x22, std::min(32 + (k & ~15u), 240u) + (k & 15))) << "offset read " << k;
	const GIFRegTEX0 plain = Tex0(PSMT8, 0xC0, PSMCT32, 1);
	clut.Read32(plain, texa);
	for (u32 k : {0u, 31u, 32u, 255u})
		EXPECT_EQ(clut.GetBuffer32()[k], colour32(k < 32 ? 0x11 : 0x22, k)) << "plain read " << k;

	struct Case
	{
		u32 psm, cpsm, csa;
	};
	for (const Case c : {Case{PSMT8, PSMCT16, 3}, Case{PSMT8, PSMCT16, 31}, Case{PSMT4, PSMCT16, 20}, Case{PSMT4, PSMCT32, 5}, Case{PSMT4, PSMCT32, 15}})
	{
		SCOPED_TRACE(testing::Message() << "psm " << c.psm << " cpsm " << c.cpsm << " csa " << c.csa);
		const u32 n = c.psm == PSMT8 ? 256 : 16;
		store(c.cpsm, 0x100, n, 0x33);
		const GIFRegTEX0 t = Tex0(c.psm, 0x100, c.cpsm, 1, c.csa);
		clut.Write(t, texclut);
		clut.Read32(t, texa);
		for (u32 k = 0; k < n; k++)
			ASSERT_EQ(clut.GetBuffer32()[k], c.cpsm == PSMCT32 ? colour32(0x33, k) : colour16(0x33, k)) << k;
	}
}

TEST_F(GSClutTest, InvalidateRangeCoversFourBlocks)
{
	GIFRegTEXCLUT texclut = {};
	clut.Write(Tex0(PSMT8, 0x100, PSMCT32, 1), texclut);
	clut.SetNextTEX0(Tex0(PSMT8, 0x100, PSMCT32, 1).U64, texclut);
	EXPECT_FALSE(clut.InvalidateRange(0x104, 0x120, false));
	EXPECT_EQ(clut.GetInvalidState(), 0);
	EXPECT_TRUE(clut.InvalidateRange(0x103, 0x120, false));
	EXPECT_EQ(clut.GetInvalidState(), 1);
	// A range wrapping past the end of memory still covers the palette.
	clut.Write(Tex0(PSMT8, 0x10, PSMCT32, 1), texclut);
	clut.SetNextTEX0(Tex0(PSMT8, 0x10, PSMCT32, 1).U64, texclut);
	EXPECT_TRUE(clut.InvalidateRange(0x3FE0, 0x20, true));
	EXPECT_EQ(clut.GetInvalidState(), 2);
	clut.ClearDrawInvalidity();
	EXPECT_EQ(clut.GetInvalidState(), 1);
}

// A CSM2 palette is a row anywhere in its buffer: a write to any block of the
// row, and only to those, makes the next CLD 1 load again.
TEST_F(GSClutTest, InvalidateRangeCoversTheBlocksOfACsm2Row)
{
	struct Case
	{
		const char* name;
		u32 psm, cpsm, cbp, cbw, cou, cov;
		u32 first, last;
		bool hit;
	};
	const Case cases[] = {
		// x 32..47 of row 40, 16-bit: block column 2 of block row 5, block 25.
		{"ct16_block25", PSMT4, PSMCT16, 0x400, 2, 2, 40, 0x419, 0x419, true},
		{"ct16_past_the_row", PSMT4, PSMCT16, 0x400, 2, 2, 40, 0x41A, 0x43F, false},
		{"ct16_base_blocks", PSMT4, PSMCT16, 0x400, 2, 2, 40, 0x400, 0x403, false},
		// 256 pixels of row 33 at width 4: block row 0 of pages 4..7.
		{"ct32_last_page", PSMT8, PSMCT32, 0x400, 4, 0, 33, 0x4F5, 0x4F5, true},
		{"ct32_first_block", PSMT8, PSMCT32, 0x400, 4, 0, 33, 0x400 + 4 * 32 + 1, 0x400 + 4 * 32 + 1, true},
		{"ct32_other_block_rows", PSMT8, PSMCT32, 0x400, 4, 0, 33, 0x400 + 4 * 32 + 2, 0x400 + 4 * 32 + 3, false},
		// x 64.. at width 1 is the next page row, past the end of memory.
		{"wrapped_row", PSMT4, PSMCT32, 0x3FE0, 1, 4, 0, 0x0, 0x1, true},
		{"wrapped_row_missed", PSMT4, PSMCT32, 0x3FE0, 1, 4, 0, 0x2, 0x1F, false},
		{"range_wrapping_over_it", PSMT4, PSMCT32, 0x3FE0, 1, 4, 0, 0x3FE8, 0x20, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GIFRegTEXCLUT texclut = {};
		texclut.CBW = c.cbw;
		texclut.COU = c.cou;
		texclut.COV = c.cov;
		const GIFRegTEX0 t = Tex0(c.psm, c.cbp, c.cpsm, 1, 0, 1);
		clut.SetNextTEX0(t.U64, texclut);
		clut.Write(t, texclut);
		ASSERT_FALSE(clut.CheckCLUTReload(t, texclut));
		EXPECT_EQ(clut.InvalidateRange(c.first, c.last, false), c.hit);
		EXPECT_EQ(clut.CheckCLUTReload(t, texclut), c.hit);
	}
}
