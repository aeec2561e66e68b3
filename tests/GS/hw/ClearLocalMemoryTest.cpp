// Clears written into local memory: whole-page fills against pixel-by-pixel
// writes through the format's own pixel functions.

#include "HwTestSupport.h"

#include <random>

namespace
{
	using hwtest::HwRendererTest;

	// Packs 8-bit channels into 5-5-5-1 by dropping low bits: 0x80A0C0E0 becomes 0xD31C.
	u32 Pack16(u32 c) { return ((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00) | ((c >> 16) & 0x8000); }

	// Runs the clear and the pixel loop from the same random bytes, then compares all of local
	// memory, so a write outside the rectangle fails as surely as a wrong pixel inside it.
	TEST_F(HwRendererTest, ClearLocalMemoryRectMatchesPixelWrites)
	{
		struct Case
		{
			// Bits set in fbmsk keep their old value in memory.
			u32 psm, fbmsk;
			GSRect rect;
		};
		// A PSMCT32 page is 64 x 32, so some rectangles end inside a page (40 rows are one page
		// and 8 rows), and the last two start off a page corner.
		const Case cases[] = {
			{PSMCT32, 0, {0, 0, 128, 96}},
			{PSMCT32, 0xFF000000u, {0, 0, 128, 40}},
			{PSMCT32, 0x00FF00F0u, {0, 0, 64, 32}},
			{PSMCT24, 0, {0, 0, 192, 64}},
			{PSMCT16, 0x80000000u, {0, 0, 128, 70}},
			{PSMCT32, 0, {1, 0, 64, 32}},
			{PSMZ32, 0, {0, 3, 64, 40}},
		};
		std::mt19937 rng(5);
		GSLocalMemory& m = r->mem;
		std::vector<u8> initial(GSLocalMemory::Size), fast(GSLocalMemory::Size);
		for (const Case& c : cases)
		{
			for (u8& b : initial)
				b = static_cast<u8>(rng());
			const u32 colour = 0x80A0C0E0u, bp = 0x40, bw = 3;
			// The mask is not an argument of the clear, so it has to be in the cached context
			// before the call.
			r->cached_ctx.FRAME.FBMSK = c.fbmsk;
			std::memcpy(m.memory, initial.data(), initial.size());
			r->ClearLocalMemoryRect(GSOffset(bp, bw, c.psm), c.rect, colour);
			std::memcpy(fast.data(), m.memory, fast.size());

			// Both paths must start from the same bytes, since masked bits and untouched pixels
			// keep what was there.
			std::memcpy(m.memory, initial.data(), initial.size());
			// With the whole top byte masked, a PSMCT32 write changes the same bits as a PSMCT24
			// one, so the model can use the 24-bit pixel functions.
			u32 psm = c.psm, mask = c.fbmsk;
			if (psm == PSMCT32 && mask == 0xFF000000u)
				psm = PSMCT24;
			const GSPsmInfo& info = GSLocalMemory::PsmTable[psm];
			for (int y = c.rect.top; y < c.rect.bottom; y++)
				for (int x = c.rect.left; x < c.rect.right; x++)
				{
					const u32 old = (m.*info.readPixel)(x, y, bp, bw);
					u32 v;
					// Colour and mask are both packed before they are combined. Mask 0x80000000
					// packs to 0x8000, so colour 0xD31C contributes 0x531C and bit 15 comes from
					// the old pixel.
					if (info.formatClass == 2)
						v = (Pack16(colour) & ~Pack16(mask)) | (old & Pack16(mask));
					else
						v = (colour & ~mask) | (old & mask);
					(m.*info.writePixel)(x, y, v, bp, bw);
				}
			EXPECT_EQ(0, std::memcmp(fast.data(), m.memory, fast.size())) << "psm " << c.psm << " mask " << std::hex << c.fbmsk;
		}
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, SharedFrameAndDepthKeepOneWrite)
	{
		struct Case
		{
			u32 fpsm, zpsm, colour, z;
			GSRect rect;
			bool result, noColour, noDepth;
			u32 written = 0; // 0: every channel of the frame format
		};
		const Case cases[] = {
			// Zero colour and depth of different sizes: only the colour is drawn.
			{PSMCT32, PSMZ16, 0, 0, {0, 0, 64, 32}, true, false, true},
			// Colour bits above what a 16-bit Z holds: the colour is drawn.
			{PSMCT32, PSMZ16, 0x80808080u, 5, {0, 0, 64, 32}, true, false, true},
			// Colour written below bit 16 reaches fewer bits than a 24-bit Z stores: only depth.
			{PSMCT32, PSMZ24, 0x8000, 5, {0, 0, 64, 32}, true, true, false, 0x0000FFFFu},
			// Not page-aligned in x.
			{PSMCT32, PSMZ32, 0x80808080u, 5, {8, 0, 64, 32}, false, false, false},
		};
		for (const Case& c : cases)
		{
			Ctx().FRAME.U64 = Frame(4, 1, c.fpsm);
			// Depth starts at page 4 like the frame, so both writes land on the same memory.
			Ctx().ZBUF.U64 = 4 | (u64(c.zpsm) << 24);
			Batch(Prim(GS_SPRITE), Sprite(c.colour, c.z), {0, 1});
			// The rectangle under test is set directly, not derived from the sprite.
			r->drawRect = c.rect;
			// Both flags start false for each case, so a true one was set by this call.
			bool noColour = false, noDepth = false;
			const u32 written = c.written ? c.written : GSLocalMemory::PsmTable[c.fpsm].channelMask;
			EXPECT_EQ(r->KeepOneOfSharedWrites(noColour, noDepth, written), c.result) << c.fpsm << " " << c.zpsm;
			EXPECT_EQ(noColour, c.noColour) << c.fpsm << " " << c.zpsm;
			EXPECT_EQ(noDepth, c.noDepth) << c.fpsm << " " << c.zpsm;
		}
	}

	TEST_F(HwRendererTest, ASplitClearPastTheLastBlockCountsAcrossTheWrap)
	{
		// Two pages from the last page of local memory: 511 and then 0.
		Ctx().FRAME.U64 = Frame(511, 1, PSMCT32);
		Ctx().ZBUF.U64 = 0;
		Batch(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 64, 64), {0, 1});
		u32 pages = 0;
		r->ContinueSplitClear({0, 0, 64, 64}, pages);
		EXPECT_EQ(pages, 2u);
		// pages still holds 2 here; a result of 1 shows that the call replaces the count and does
		// not add to it.
		r->ContinueSplitClear({0, 0, 64, 32}, pages);
		EXPECT_EQ(pages, 1u);
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, ASmallBlendedSpriteIsWrittenIntoLocalMemory)
	{
		GSLocalMemory& m = r->mem;
		const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
		// Alpha is x * 8, from 0 to 120, so the blend factor stays below one, which is 128.
		auto texel = [](int x, int y) { return static_cast<u32>((x * 16) | ((y * 16) << 8) | (((x + y) * 7) << 16) | (u32(x * 8) << 24)); };
		auto frame = [](int x, int y) { return static_cast<u32>(((x * y) & 0xFF) | (0x40u << 8) | (u32(255 - x * 4) << 16) | (0x80u << 24)); };
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
			{
				(m.*c32.writePixel)(x, y, texel(x, y), 0x1000, 1);
				(m.*c32.writePixel)(x, y, frame(x, y), 0, 1);
			}
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.TBP0 = 0x1000;
		Ctx().TEX0.TBW = 1;
		Ctx().TEX0.PSM = PSMCT32;
		Ctx().TEX0.TW = Ctx().TEX0.TH = 4;
		Ctx().TEX0.TCC = 1;
		Ctx().ALPHA.U64 = 0;
		// Selects (source - frame) * source alpha + frame, the usual alpha blend.
		Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 1, Ctx().ALPHA.C = 0, Ctx().ALPHA.D = 1;
		Ctx().XYOFFSET.U64 = 0;
		r->env.COLCLAMP.CLAMP = 1;
		// A vertex colour of 0x80 is a factor of one under modulate, so texels reach the blend
		// unchanged.
		std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 16, 16);
		// 256 sixteenths are 16 texels across 16 pixels, one texel for each pixel.
		v[1].U = v[1].V = 256;
		Batch(Prim(GS_SPRITE, 0, true, true) | (1u << 8), v, {0, 1});
		r->CpuSpriteRender();
		// The device saw no draw, so the pixels read below were written on the CPU.
		EXPECT_TRUE(dev->draws.empty());
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
			{
				const u32 t = texel(x, y), f = frame(x, y);
				const int as = static_cast<int>(t >> 24);
				// Alpha is stored from the texel and is not blended.
				u32 want = t & 0xFF000000u;
				for (int k = 0; k < 3; k++)
				{
					const int cs = static_cast<int>((t >> (8 * k)) & 0xFF), cd = static_cast<int>((f >> (8 * k)) & 0xFF);
					// The shift rounds down, also for negative products. At x 4, y 8 blue is 84
					// over 239 with alpha 32: -4960 >> 7 is -39, giving 200, where a truncating
					// division would give 201.
					want |= static_cast<u32>(std::clamp((((cs - cd) * as) >> 7) + cd, 0, 255)) << (8 * k);
				}
				ASSERT_EQ((m.*c32.readPixel)(x, y, 0, 1), want) << x << "," << y;
			}
	}
} // namespace
