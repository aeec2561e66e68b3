// Draw-decision predicates and analysis values on small batches.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ClearKindOfAConstantSprite)
	{
		struct Case
		{
			u32 psm, fbmsk;
			u64 prim;
			// 0 is no clear, 1 a clear of the whole pixel, and 2 the weaker answer given when a
			// mask or a blend stands in the way.
			u32 kind;
		};
		// Masking the top byte weakens the answer for PSMCT32, where it is the alpha, but not for
		// PSMCT24, which stores no alpha there. Textured sprites and lines do not count as clears.
		const Case cases[] = {
			{PSMCT32, 0, Prim(GS_SPRITE), 1},
			{PSMCT32, 0xFF000000u, Prim(GS_SPRITE), 2},
			{PSMCT24, 0xFF000000u, Prim(GS_SPRITE), 1},
			{PSMCT32, 0, Prim(GS_SPRITE, 0, true), 0},
			{PSMCT32, 0, Prim(GS_LINELIST), 0},
		};
		for (const Case& c : cases)
		{
			Ctx().FRAME.U64 = Frame(0, 10, c.psm, c.fbmsk);
			Ctx().TEST.U64 = 0;
			Batch(c.prim, Sprite(0x80402010), {0, 1});
			EXPECT_EQ(r->GetClearKind(), c.kind) << c.psm << " " << std::hex << c.fbmsk << " prim " << c.prim;
		}
		// A blend that reduces to the source colour still clears; one that reads the frame does not.
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
		struct Blend
		{
			u32 a, b, c, d, fix, kind;
		};
		// The blend is (A - B) * C / 128 + D, with 0 for source and 1 for frame in A, B and D. FIX
		// 128 gives (Cs - Cd) + Cd = Cs, while FIX 64 leaves half the frame's colour. Equal A and
		// B, or FIX 0, leave D alone, here the source. The last row takes its factor from source
		// alpha and is answered 2 even though the vertex alpha is 0x80.
		const Blend blends[] = {{0, 1, 2, 1, 128, 1}, {0, 1, 2, 1, 64, 2}, {1, 1, 0, 0, 0, 1}, {0, 1, 2, 0, 0, 1}, {0, 1, 0, 1, 0, 2}};
		for (const Blend& b : blends)
		{
			Ctx().ALPHA.U64 = 0;
			Ctx().ALPHA.A = b.a, Ctx().ALPHA.B = b.b, Ctx().ALPHA.C = b.c, Ctx().ALPHA.D = b.d, Ctx().ALPHA.FIX = b.fix;
			Batch(Prim(GS_SPRITE, 0, false, true), Sprite(0x80402010), {0, 1});
			EXPECT_EQ(r->GetClearKind(), b.kind) << b.a << b.b << b.c << b.d << " fix " << b.fix;
		}
	}

	TEST_F(HwRendererTest, DepthAlwaysPassing)
	{
		struct Case
		{
			u32 zpsm, ztst, z;
			bool passes;
		};
		// GEQUAL is certain to pass only at the largest value the format holds: with PSMZ16,
		// 0xFFFE would fail against a stored 0xFFFF. GREATER cannot be certain even at the
		// maximum, since the stored depth may equal it.
		const Case cases[] = {
			{PSMZ32, ZTST_GEQUAL, 0xFFFFFFFFu, true},
			{PSMZ16, ZTST_GEQUAL, 0xFFFF, true},
			{PSMZ16, ZTST_GEQUAL, 0xFFFE, false},
			{PSMZ24, ZTST_GEQUAL, 0xFFFFFF, true},
			{PSMZ32, ZTST_GREATER, 0xFFFFFFFFu, false},
			{PSMZ32, ZTST_ALWAYS, 0, true},
			{PSMZ32, ZTST_NEVER, 0xFFFFFFFFu, false},
		};
		for (const Case& c : cases)
		{
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = c.ztst;
			Ctx().ZBUF.U64 = 0;
			Ctx().ZBUF.PSM = c.zpsm;
			Batch(Prim(GS_SPRITE), Sprite(0, c.z), {0, 1});
			EXPECT_EQ(r->IsDepthAlwaysPassing(), c.passes) << c.zpsm << " " << c.ztst << " " << c.z;
		}
	}

	TEST_F(HwRendererTest, ABlendWithEqualAAndBWritesNothingWhateverC)
	{
		// The mask shuts out alpha, which the blend does not touch, so the answer rests on the
		// blended colour alone.
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT32, 0xFF000000u);
		for (u32 c = 0; c < 3; c++)
		{
			Ctx().ALPHA.U64 = 0;
			// With A equal to B the product is 0 whatever C selects, and D = 1 returns the frame's
			// own colour.
			Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 0, Ctx().ALPHA.C = c, Ctx().ALPHA.D = 1, Ctx().ALPHA.FIX = 200;
			Batch(Prim(GS_SPRITE, 0, false, true), Sprite(0xFF808080), {0, 1});
			EXPECT_FALSE(r->IsDrawWritingFrame()) << c;
		}
		// Now (Cs - Cd) * 200 / 128 + Cd changes the frame. With FIX at 0, further down, the
		// product vanishes again and the frame keeps its colour.
		Ctx().ALPHA.B = 1;
		Ctx().ALPHA.C = 2;
		Batch(Prim(GS_SPRITE, 0, false, true), Sprite(0xFF808080), {0, 1});
		EXPECT_TRUE(r->IsDrawWritingFrame());
		Ctx().ALPHA.FIX = 0;
		Batch(Prim(GS_SPRITE, 0, false, true), Sprite(0xFF808080), {0, 1});
		EXPECT_FALSE(r->IsDrawWritingFrame());
	}

	TEST_F(HwRendererTest, WrapHarmlessForRange)
	{
		struct Case
		{
			u32 wrap, min, max;
			int start, end;
			bool harmless;
		};
		// The end is exclusive: a clamp to 8..15 leaves 8 to 16 untouched, but a start of 7 or an
		// end of 17 brings in a texel that would move. For region repeat, min is the mask of kept
		// bits: 0x7 keeps 0 to 4 as they are, while 0x5 drops bit 1 and turns texel 2 into 0.
		const Case cases[] = {
			{CLAMP_REGION_REPEAT, 0x7, 0, 0, 5, true},
			{CLAMP_REGION_REPEAT, 0x5, 0, 0, 5, false},
			{CLAMP_REGION_REPEAT, 0x2, 0, 3, 4, false},
			{CLAMP_REGION_REPEAT, 0x1, 0, 3, 4, true},
			{CLAMP_REGION_REPEAT, 0x0, 0, 3, 5, true},
			{CLAMP_REGION_CLAMP, 8, 15, 8, 16, true},
			{CLAMP_REGION_CLAMP, 8, 15, 7, 16, false},
			{CLAMP_REGION_CLAMP, 8, 15, 8, 17, false},
			{CLAMP_REPEAT, 0, 0, -100, 100, true},
		};
		for (const Case& c : cases)
			EXPECT_EQ(GSRendererHW::IsWrapHarmlessForRange(c.wrap, c.min, c.max, c.start, c.end), c.harmless)
				<< c.wrap << " " << c.min << " " << c.start << ".." << c.end;
	}

	TEST_F(HwRendererTest, ConstantColourAndDepth)
	{
		struct Case
		{
			u32 psm;
			bool fba;
			u32 colour, want;
		};
		// The result is the colour as the format stores it, widened back to 32 bits. For 16 bits
		// the channels 0x78, 0x56 and 0x34 keep their top five bits, giving 0x78, 0x50 and 0x30,
		// and alpha 0x12 has its top bit clear, giving 0. FBA sets that bit: 0x80 for 16 bits,
		// 0x12 | 0x80 = 0x92 for 32. PSMCT24 has no alpha for it to set.
		const Case cases[] = {
			{PSMCT16, false, 0x12345678, 0x00305078},
			{PSMCT16, true, 0x12345678, 0x80305078},
			{PSMCT24, true, 0x12345678, 0x00345678},
			{PSMCT32, true, 0x12345678, 0x92345678},
		};
		for (const Case& c : cases)
		{
			Ctx().FRAME.U64 = Frame(0, 10, c.psm);
			Ctx().FBA.FBA = c.fba;
			Batch(Prim(GS_SPRITE), Sprite(c.colour), {0, 1});
			EXPECT_EQ(r->GetConstantDrawColor(), c.want) << c.psm;
		}
		Ctx().FBA.FBA = 0;
		Ctx().ZBUF.U64 = 0;
		Ctx().ZBUF.PSM = PSMZ16;
		Batch(Prim(GS_SPRITE), Sprite(0, 0x123456), {0, 1});
		// A depth too large for the format is clamped to its maximum, not cut to its low bits,
		// which would give 0x3456.
		EXPECT_EQ(r->GetConstantDepthValue(), 0xFFFFu);
	}

	TEST_F(HwRendererTest, PageSpanAndUnwrittenPixels)
	{
		// Ten 64-pixel pages make a row of 640, and 50 pages make five rows of 32 lines, 160 in
		// all.
		EXPECT_EQ(GSRendererHW::GetPageSpanRect(10, PSMCT32, 50), (GSRect{0, 0, 640, 160}));
		// A buffer width of 0 must not be divided by: the three pages are stacked one to a row, 3
		// * 64 = 192 lines, and the rectangle stays 0 wide.
		EXPECT_EQ(GSRendererHW::GetPageSpanRect(0, PSMCT16, 3), (GSRect{0, 0, 0, 192}));
		Ctx().TEST.U64 = 0;
		// Destination alpha can reject pixels, so parts of the frame may keep their old contents.
		Ctx().TEST.DATE = 1;
		Batch(Prim(GS_SPRITE), Sprite(0), {0, 1});
		EXPECT_TRUE(r->MayLeaveFramePixelsUnwritten());
		Ctx().TEST.U64 = 0;
		Ctx().TEST.ATE = 1;
		// With AFAIL_FB_ONLY a pixel that fails the alpha test still writes the frame, so the test
		// leaves no gaps.
		Ctx().TEST.AFAIL = AFAIL_FB_ONLY;
		Batch(Prim(GS_SPRITE), Sprite(0), {0, 1});
		EXPECT_FALSE(r->MayLeaveFramePixelsUnwritten());
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, SmallTextureCopiesAndContiguousSpriteRuns)
	{
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.PSM = PSMCT32;
		Ctx().TEX0.TW = Ctx().TEX0.TH = 4;
		Ctx().TEST.U64 = 0;
		Ctx().ZBUF.U64 = 0;
		Ctx().ZBUF.ZMSK = 1;
		std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 16, 16);
		v[1].U = 256;
		v[1].V = 256;
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1});
		// The rectangle is set by hand, so the shift by one pixel below changes it while the
		// vertices and texels stay the same.
		r->drawRect = {0, 0, 16, 16};
		EXPECT_TRUE(r->IsSmallTextureCopy());
		r->drawRect = {1, 0, 17, 16};
		EXPECT_FALSE(r->IsSmallTextureCopy());
		// 2^5 makes the texture 32 texels wide, of which the sprite reads 16.
		Ctx().TEX0.TW = 5;
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1});
		r->drawRect = {0, 0, 16, 16};
		EXPECT_FALSE(r->IsSmallTextureCopy()) << "the copy covers half the texture";

		// Strips side by side in x, and one strip out of line.
		std::vector<GSVertex> run;
		for (int i = 0; i < 3; i++)
		{
			// Each strip is 8 pixels wide and reads the 8 texels (128 sixteenths) that follow the
			// strip before it, so position and texture advance together.
			std::vector<GSVertex> s = Sprite(0, 0, 8 * i, 0, 8 * i + 8, 32);
			s[0].U = static_cast<u16>(128 * i);
			s[1].U = static_cast<u16>(128 * i + 128);
			run.insert(run.end(), s.begin(), s.end());
		}
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), run, {0, 1, 2, 3, 4, 5});
		EXPECT_TRUE(r->IsSpriteRunContiguous());
		// Vertex 4 is the first corner of the third strip. Adding 32 moves it two pixels, from x =
		// 16 to 18, which opens a gap after the second strip while U stays as it was.
		run[4].X = static_cast<u16>(run[4].X + 32);
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), run, {0, 1, 2, 3, 4, 5});
		EXPECT_FALSE(r->IsSpriteRunContiguous());
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ChannelShuffleTestKeepsItsAnswer)
	{
		constexpr u64 TME = u64(1) << 4;
		struct Case
		{
			const char* what;
			int x; // the first strip's left edge
			bool shuffle;
		};
		// Two-line strips of an 8-bit view; the strip must start on an 8-pixel column of its page.
		const Case cases[] = {{"strip at a page edge", 0, true}, {"strip 8 pixels in", 8, true}, {"strip off the column grid", 4, false}};
		for (const Case& c : cases)
		{
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			Ctx().TEST.U64 = 0;
			// The fields are base 0x1000, width 10, format PSMT8, and 2^10 texels each way.
			Ctx().TEX0.U64 = u64(0x1000) | (u64(10) << 14) | (u64(PSMT8) << 20) | (u64(10) << 26) | (u64(10) << 30);
			Batch(Prim(GS_SPRITE) | TME, Sprite(0x80808080, 0, c.x, 0, c.x + 16, 2), {0, 1});
			// Starting from the opposite value catches an answer that is returned but not stored.
			r->channel_shuffle = !c.shuffle; // the answer replaces whatever was kept
			EXPECT_EQ(r->TestChannelShuffle(nullptr), c.shuffle) << c.what;
			EXPECT_EQ(r->channel_shuffle, c.shuffle) << c.what;
		}
		// A frame read as a texture through its own 32-bit colour target is the frame of this draw.
		Ctx().TEX0.U64 = u64(0) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30);
		Batch(Prim(GS_SPRITE) | TME, Sprite(0x80808080), {0, 1});
		EXPECT_TRUE(r->IsTBPFrameOrZ(0, true));
		EXPECT_FALSE(r->IsTBPFrameOrZ(0x1000, true));
	}
} // namespace

namespace
{
	// A textured sprite whose texture lies in a target: the CPU path reads
	// local memory, so it is taken only where local memory holds every texel
	// the draw reads as new as the target does.
	TEST_F(HwRendererTest, CpuSpritesReadATargetsTextureOnlyWhereLocalMemoryHoldsIt)
	{
		struct Case
		{
			const char* what;
			bool dirty;
			GSRect area; // newer in local memory than in the target, 32-bit pixels of the target
			bool cpu;
		};
		// The 32 x 16 texels drawn are two 8-bit blocks, which the target sees as its pixels
		// (0,0)-(16,8). An area of (0,0)-(8,8) therefore covers one block of the two, leaving the
		// newest texels split between target and local memory. The last area, 128 lines down,
		// touches neither block.
		const Case cases[] = {
			{"target newer everywhere (read back first)", false, {}, true},
			{"local memory newer for the whole texture", true, {0, 0, 256, 256}, true},
			{"local memory newer for part of it", true, {0, 0, 8, 8}, false},
			{"local memory newer elsewhere only", true, {0, 128, 8, 136}, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			GSConfig.CpuSpriteRenderSize = 4;
			GSConfig.CpuSpriteRenderLevel = 2;
			GIFRegTEX0 T = {};
			T.TBP0 = 0x1000;
			T.TBW = 4;
			T.PSM = PSMCT32;
			// The target is created through the cache, so that the renderer can find it by its
			// address.
			GSTextureCache::Target* t = g_texture_cache->CreateTarget({.TEX0 = T, .size = {256, 256}, .valid_size = {256, 256}, .scale = 1.0f,
				.type = GSTextureCache::RenderTarget});
			ASSERT_NE(t, nullptr);
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			t->has_32bit_data = true;
			t->UpdateValidity(GSRect{0, 0, 256, 256});
			// Emptied after the validity update, so the case's own area is the one pending
			// rectangle, if it has any.
			t->dirty.clear();
			if (c.dirty)
				t->dirty.push_back(GSDirtyRect(c.area, PSMCT32, 4, 0xF, false));
			// A 32 x 16 area of its 8-bit view, drawn into a frame no target holds.
			WholeFrameScissor();
			// Frame takes a page number: block 0x3000 / 32 is page 0x180, away from the target at
			// 0x1000.
			Ctx().FRAME.U64 = Frame(0x3000 / 32, 1, PSMCT32);
			Ctx().ZBUF.U64 = u64(1) << 32;
			Ctx().TEST.U64 = 0;
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0x1000, Ctx().TEX0.TBW = 4, Ctx().TEX0.PSM = PSMT8, Ctx().TEX0.TW = 8, Ctx().TEX0.TH = 8;
			Ctx().TEX0.TCC = 1, Ctx().TEX0.TFX = TFX_DECAL, Ctx().TEX0.CPSM = PSMCT32;
			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 32, 16);
			v[0].U = 0, v[0].V = 0;
			v[1].U = 32 * 16, v[1].V = 16 * 16;
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1});
			EXPECT_EQ(r->PreferCpuSpriteDraw(false, true, true), c.cpu);
		}
	}
} // namespace
