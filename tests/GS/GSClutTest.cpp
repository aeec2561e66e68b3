// The CLUT: load decisions, expansion and invalidation.

#include "GS/GSClut.h"
#include "GS/GSLocalMemory.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
	// Fields that are not passed stay zero, so equal arguments give equal register images.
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
			// writePixel is a pointer to a member function, so it needs an object to be called on;
			// the mask keeps the index within 0 to 63.
			const auto write = GSLocalMemory::PsmTable[psm & 63].writePixel;
			GSLocalMemory& m = *mem;
			(m.*write)(x, y, c, bp, bw);
		}
	};
} // namespace

TEST_F(GSClutTest, Cld4LoadsOnlyForANewBase)
{
	GIFRegTEXCLUT texclut = {};
	// WriteTest remembers what it accepted, so the order of these calls matters: base 0x100 loads
	// once, is refused when repeated, and 0x200 loads again.
	EXPECT_TRUE(clut.WriteTest(Tex0(PSMT8, 0x100, PSMCT32, 4), true));
	EXPECT_FALSE(clut.WriteTest(Tex0(PSMT8, 0x100, PSMCT32, 4), true));
	EXPECT_TRUE(clut.WriteTest(Tex0(PSMT8, 0x200, PSMCT32, 4), false));
	// Not indexed, or CLD 0: never.
	EXPECT_FALSE(clut.WriteTest(Tex0(PSMCT32, 0x300, PSMCT32, 1), true));
	EXPECT_FALSE(clut.CheckCLUTReload(Tex0(PSMT8, 0x300, PSMCT32, 0), texclut));
	// Reload when the palette source changed, or while invalid.
	EXPECT_TRUE(clut.CheckCLUTReload(Tex0(PSMT8, 0x300, PSMCT32, 1), texclut));
	// Write makes this palette the current one and clears the invalid state, which is why the same
	// register needs no reload afterwards.
	clut.Write(Tex0(PSMT8, 0x300, PSMCT32, 1), texclut);
	EXPECT_EQ(clut.GetInvalidState(), 0);
	EXPECT_FALSE(clut.CheckCLUTReload(Tex0(PSMT8, 0x300, PSMCT32, 1), texclut));
	EXPECT_TRUE(clut.CheckCLUTReload(Tex0(PSMT4, 0x300, PSMCT32, 1), texclut)); // other palette size
}

TEST_F(GSClutTest, Expansion16BitWithTexa)
{
	// One entry for each case of the alpha expansion: alpha bit set, all zero, and colour without
	// the alpha bit.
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
	// Entry 0 takes TA1, entry 1 stays 0 because AEM is set, and entry 2 takes TA0 with each 5-bit
	// channel shifted up by 3 (0x1F becomes 0xF8). The 64-bit buffer is filled as well: byte 0x20
	// pairs entry 0, its low nibble, with entry 2, its high one.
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
		// Index 9 is stored at s = 17, pixel (1, 1), and index 17 at s = 9, pixel (9, 0); reading
		// both back shows a missing swap.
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
	// COU 2 starts the row at x = 32, where the loop above put its first pixel.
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

TEST_F(GSClutTest, InvalidateRangeCoversFourBlocks)
{
	GIFRegTEXCLUT texclut = {};
	// 256 entries of 4 bytes fill blocks 0x100 to 0x103, so a range starting at 0x104 just misses
	// them.
	clut.Write(Tex0(PSMT8, 0x100, PSMCT32, 1), texclut);
	clut.SetNextTEX0(Tex0(PSMT8, 0x100, PSMCT32, 1).U64);
	EXPECT_FALSE(clut.InvalidateRange(0x104, 0x120, false));
	EXPECT_EQ(clut.GetInvalidState(), 0);
	EXPECT_TRUE(clut.InvalidateRange(0x103, 0x120, false));
	EXPECT_EQ(clut.GetInvalidState(), 1);
	// A range wrapping past the end of memory still covers the palette.
	clut.Write(Tex0(PSMT8, 0x10, PSMCT32, 1), texclut);
	clut.SetNextTEX0(Tex0(PSMT8, 0x10, PSMCT32, 1).U64);
	// With the last argument true the state becomes 2 instead of 1. ClearDrawInvalidity then
	// lowers it to 1, so the palette stays invalid.
	EXPECT_TRUE(clut.InvalidateRange(0x3FE0, 0x20, true));
	EXPECT_EQ(clut.GetInvalidState(), 2);
	clut.ClearDrawInvalidity();
	EXPECT_EQ(clut.GetInvalidState(), 1);
}
