// Clears drawn in fewer passes: frame and depth cleared one after the other
// as one draw, and flat clears over whole targets as device clears.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <cstring>

namespace
{
	using hwtest::HwRendererTest;

	// Buffers must run before Merge: it sets the registers and the page offsets belonging to them,
	// and Merge then builds the sprite and calls the merge step directly, without going through a
	// whole Draw.
	class ClearPairTest : public HwRendererTest
	{
	protected:
		// Frame at page 0 and depth at page `zbp`, both of width fbw, depth written and always passing.
		void Buffers(u32 fbw, u32 zbp, u32 fpsm = PSMCT32, u32 zpsm = PSMZ32)
		{
			Ctx().FRAME.U64 = Frame(0, fbw, fpsm);
			// The register field takes only the low four bits of the depth format, while zOffset
			// below is built from the full value.
			Ctx().ZBUF.U64 = zbp | (u64(zpsm & 0xF) << 24);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_ALWAYS;
			Ctx().ALPHA.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 1023, 0, 1023);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().frameOffset = GSOffset(0, fbw, fpsm);
			// GSOffset takes its base in blocks, 32 to a page, so depth at page 4 starts at block
			// 128.
			Ctx().zOffset = GSOffset(zbp * 32, fbw, zpsm);
		}
		bool Merge(const std::vector<GSVertex>& v, bool& no_colour, bool& no_depth)
		{
			Batch(Prim(GS_SPRITE), v, {0, 1});
			r->drawRect = r->ComputeDrawRect();
			// Both flags start false, so a refused merge can be told from one that dropped a
			// write.
			no_colour = no_depth = false;
			return r->MergeDoubleHalfClear(no_colour, no_depth);
		}
	};

	TEST_F(ClearPairTest, FrameAndDepthOneAfterTheOtherMergeOnlyOverWholePagesOfOneLayout)
	{
		struct Case
		{
			const char* what;
			u32 fbw, zbp, fpsm, zpsm, colour, z;
			int w, h;
			u32 fbmsk;
			bool merged;
		};
		// A 32-bit page is 64x32 pixels and a 16-bit one 64x64. In the first case 256x32 fills
		// four pages, 0 to 3, so depth at page 4 follows the colour directly. In the 192-wide case
		// the sprite fills three pages and depth sits at page 3, but that page still belongs to
		// the frame's first row, which is four pages wide.
		const Case cases[] = {
			{"one page row of each, 32-bit", 4, 4, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 256, 32, 0, true},
			{"two page rows of each", 2, 4, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 128, 64, 0, true},
			{"zero into 16-bit colour and 16-bit depth", 4, 4, PSMCT16, PSMZ16, 0, 0, 256, 64, 0, true},
			// A clear narrower than a page leaves the page's other columns unwritten.
			{"48 wide", 1, 1, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 48, 32, 0, false},
			{"narrower than the frame", 4, 3, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 192, 32, 0, false},
			{"the depth lies past the frame's end", 4, 8, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 256, 32, 0, false},
			{"colour and depth differ", 4, 4, PSMCT32, PSMZ32, 0x11223344u, 0x11223345u, 256, 32, 0, false},
			// A 16-bit colour packs its channels where the depth keeps its low bits.
			{"non-zero 16-bit", 4, 4, PSMCT16, PSMZ16, 0x00001234u, 0x00001234u, 256, 64, 0, false},
			{"pixels of different widths", 4, 4, PSMCT32, PSMZ16, 0, 0, 256, 32, 0, false},
			{"masked frame", 4, 4, PSMCT32, PSMZ32, 0x00223344u, 0x00223344u, 256, 32, 0xFF000000u, false},
		};
		for (const Case& c : cases)
		{
			Buffers(c.fbw, c.zbp, c.fpsm, c.zpsm);
			// Set after Buffers, which rewrites the whole FRAME register and would reset the mask.
			Ctx().FRAME.FBMSK = c.fbmsk;
			bool nc = false, nd = false;
			EXPECT_EQ(Merge(Sprite(c.colour, c.z, 0, 0, c.w, c.h), nc, nd), c.merged) << c.what;
			if (!c.merged)
			{
				// A refusal has to leave the rectangle and both writes as they were, since the
				// draw then goes on as an ordinary one.
				EXPECT_EQ(r->drawRect, (GSRect{0, 0, c.w, c.h})) << c.what;
				EXPECT_FALSE(nc || nd) << c.what;
				continue;
			}
			// One buffer now writes both halves from the lower base.
			EXPECT_TRUE(nc != nd) << c.what;
			// Only the area is checked here, as the doubling may go down or across: 256x32 becomes
			// 256x64 or 512x32.
			EXPECT_EQ(r->drawRect.width() * r->drawRect.height(), 2 * c.w * c.h) << c.what;
			EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0u) << c.what;
		}
	}

	// Both shapes cover the same eight pages. At width 4 they are two rows, 0 to 3 and 4 to 7; at
	// width 8 they are a single row. The width of the next frame decides which one is used.
	TEST_F(ClearPairTest, TheMergeRunsAcrossWhenTheNextFrameIsTwiceAsWide)
	{
		for (const u32 next_fbw : {8u, 4u})
		{
			Buffers(4, 4);
			// This draw has its own context; the game has set the next one already.
			GSDrawingContext part = Ctx();
			// Changed only after the copy, so part keeps width 4 and depth at page 4 while the
			// context set for the next draw moves on.
			Ctx().FRAME.FBW = next_fbw;
			Ctx().TEST.ZTST = ZTST_GEQUAL; // the next draw tests depth on its own buffers
			Ctx().ZBUF.ZBP = 0x100;
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x11223344u, 0x11223344u, 0, 0, 256, 32), {0, 1});
			r->currentContext = &part;
			TakeContext();
			r->drawRect = r->ComputeDrawRect();
			bool nc = false, nd = false;
			ASSERT_TRUE(r->MergeDoubleHalfClear(nc, nd)) << next_fbw;
			const bool across = next_fbw == 8;
			EXPECT_EQ(r->drawRect, across ? (GSRect{0, 0, 512, 32}) : (GSRect{0, 0, 256, 64})) << next_fbw;
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, across ? 8u : 4u) << next_fbw;
			// The offset has to follow the new FBW, or pages would still be addressed with the old
			// row length.
			EXPECT_EQ(r->currentContext->frameOffset.bwPages, across ? 8 : 4) << next_fbw;
			// part lives only for this iteration, so the pointer goes back to the lasting context.
			r->currentContext = &Ctx();
		}
	}

	// One buffer can stand in for the other because a single value fills whole pages: however a
	// format orders pixels inside a page, each reads back the same.
	TEST_F(ClearPairTest, AMergedClearNoTargetHoldsLandsInBothBuffersInLocalMemory)
	{
		Buffers(4, 4);
		// The fill makes any pixel the clear didn't reach read back as 0x55555555.
		std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x11223344u, 0x11223344u, 0, 0, 256, 32), {0, 1});
		r->Draw();
		EXPECT_TRUE(dev->draws.empty());
		const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
		const GSPsmInfo& z32 = GSLocalMemory::PsmTable[PSMZ32];
		for (int y : {0, 31})
			for (int x : {0, 255})
			{
				EXPECT_EQ((r->mem.*c32.readPixel)(x, y, 0, 4), 0x11223344u) << x << "," << y;
				EXPECT_EQ((r->mem.*z32.readPixel)(x, y, 4 * 32, 4), 0x11223344u) << x << "," << y;
			}
		// Nothing past the two buffers.
		EXPECT_EQ((r->mem.*c32.readPixel)(0, 0, 8 * 32, 4), 0x55555555u);
	}

	// Same buffers, colour and rectangle as the first accepted case of the table above; the depth
	// target at page 4 is the only thing that makes the merge fail.
	TEST_F(ClearPairTest, AMergeIsRefusedWhereATargetHoldsEitherHalf)
	{
		Buffers(4, 4);
		GIFRegTEX0 Z = {};
		Z.TBP0 = 4 * 32;
		Z.TBW = 4;
		Z.PSM = PSMZ32;
		GSTextureCache::Target* t = GSTextureCache::Target::Create(Z, 256, 32, 1.0f, GSTextureCache::DepthStencil, true);
		ASSERT_NE(t, nullptr);
		t->valid_rect = GSRect{0, 0, 256, 32};
		t->RecomputeEndBlock();
		bool nc = false, nd = false;
		EXPECT_FALSE(Merge(Sprite(0x11223344u, 0x11223344u, 0, 0, 256, 32), nc, nd));
	}

	// Coverage is measured against valid_rect, not the texture size: the textures are 64x64, yet a
	// 64x32 draw is enough when only 64x32 is valid.
	TEST_F(HwRendererTest, FlatClearsOverWholeTargetsBecomeDeviceClears)
	{
		struct Case
		{
			const char* what;
			u32 psm;
			u32 colour;
			bool corrected;
			GSRect valid;
			bool keep;
			bool done;
			u32 cleared; // the device clear colour
		};
		const Case cases[] = {
			{"32-bit", PSMCT32, 0x40302010u, false, {0, 0, 64, 32}, false, true, 0x40302010u},
			{"24-bit holds no alpha", PSMCT24, 0x40302010u, false, {0, 0, 64, 32}, false, true, 0x00302010u},
			// The clear replaces all the target holds: its alpha is plain from here, above 128 too.
			{"alpha above 128 on a corrected target", PSMCT32, 0x90302010u, true, {0, 0, 64, 32}, false, true, 0x90302010u},
			{"alpha within 128 on a corrected target", PSMCT32, 0x40302010u, true, {0, 0, 64, 32}, false, true, 0x40302010u},
			{"the target holds more than the draw", PSMCT32, 0x40302010u, false, {0, 0, 64, 64}, false, false, 0},
			{"the colour is kept", PSMCT32, 0x40302010u, false, {0, 0, 64, 32}, true, false, 0},
		};
		for (const Case& c : cases)
		{
			GIFRegTEX0 T = {};
			T.TBW = 1;
			T.PSM = c.psm;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 64, 64, 1.0f, GSTextureCache::RenderTarget, false);
			ASSERT_NE(t, nullptr);
			// Starting from Valid means a ClearPending state seen later can only come from the
			// call under test.
			t->texture->SetState(GSTexture::State::Valid);
			t->valid_rect = c.valid;
			t->alpha_corrected = c.corrected;
			Ctx().FRAME.U64 = Frame(0, 1, c.psm);
			Batch(Prim(GS_SPRITE), Sprite(c.colour, 0, 0, 0, 64, 32), {0, 1});
			r->drawRect = GSRect{0, 0, 64, 32};
			EXPECT_EQ(r->ClearTargetsOnDevice(t, nullptr, c.keep, false), c.done) << c.what;
			// A refused clear must not leave one pending, or contents meant to survive would be
			// lost.
			EXPECT_EQ(t->texture->GetState() == GSTexture::State::ClearPending, c.done) << c.what;
			if (c.done)
			{
				EXPECT_EQ(t->texture->GetClearColor(), c.cleared) << c.what;
				EXPECT_FALSE(t->alpha_corrected) << c.what;
			}
		}
		// Depth: Z / 2^32, held to what the format stores.
		GIFRegTEX0 Z = {};
		Z.TBW = 1;
		Z.PSM = PSMZ16;
		GSTextureCache::Target* ds = GSTextureCache::Target::Create(Z, 64, 32, 1.0f, GSTextureCache::DepthStencil, false);
		ASSERT_NE(ds, nullptr);
		ds->valid_rect = GSRect{0, 0, 64, 32};
		// 0x123456 doesn't fit in 16 bits. It is clamped to 0xFFFF rather than cut to its low half
		// 0x3456, so the expected clear depth is 65535 / 2^32, about 0.0000153.
		Batch(Prim(GS_SPRITE), Sprite(0, 0x123456, 0, 0, 64, 32), {0, 1});
		r->drawRect = GSRect{0, 0, 64, 32};
		EXPECT_TRUE(r->ClearTargetsOnDevice(nullptr, ds, false, false));
		EXPECT_FLOAT_EQ(ds->texture->GetClearDepth(), static_cast<float>(0xFFFF / 4294967296.0));
	}
} // namespace
