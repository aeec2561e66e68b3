// Clears drawn at another width than they were sent at: one page wide at the
// width of their buffer, or narrower at the width of the frame set now.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, AClearOnePageWideTakesTheWidthOfItsBuffer)
	{
		struct Case
		{
			const char* what;
			void (*setup)(GSRendererHW& r);
			u32 fbw;
			bool found;
		};
		const Case cases[] = {
			{"the last context draws the same buffer", [](GSRendererHW& r) { r.env.CTXT[1].FRAME.U64 = Frame(0x20, 10, PSMCT32); }, 10, true},
			{"the last context's depth is the buffer",
				[](GSRendererHW& r) {
					r.env.CTXT[1].FRAME.U64 = Frame(0x100, 8, PSMCT32);
					r.env.CTXT[1].ZBUF.U64 = 0x20;
				},
				8, true},
			{"the display shows it",
				[](GSRendererHW& r) {
					r.displayCircuits.circuits[0].enabled = true;
					r.displayCircuits.circuits[0].fbw = 6;
					r.displayCircuits.circuits[0].psm = PSMCT32;
				},
				6, true},
			{"a 16-bit display of a 32-bit buffer",
				[](GSRendererHW& r) {
					r.displayCircuits.circuits[0].enabled = true;
					r.displayCircuits.circuits[0].fbw = 5;
					r.displayCircuits.circuits[0].psm = PSMCT16;
				},
				10, true},
			{"nothing wider is known", [](GSRendererHW&) {}, 1, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			r->env.CTXT[1].FRAME.U64 = Frame(0x1F0, 1, PSMCT32);
			r->drawContextIndex = 1;
			c.setup(*r);
			Ctx().FRAME.U64 = Frame(0x20, 1, PSMCT32);
			Batch(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 64, 64), {0, 1});
			r->drawRect = GSRect{0, 0, 64, 64};
			GIFRegFRAME F = r->cached_ctx.FRAME;
			EXPECT_EQ(r->FixClearFrameWidth(F, true), c.found) << c.what;
			EXPECT_EQ(F.FBW, 1u) << c.what << ": only checked";
			EXPECT_EQ(r->FixClearFrameWidth(F, false), c.found) << c.what;
			EXPECT_EQ(F.FBW, c.fbw) << c.what;
		}
	}

	TEST_F(HwRendererTest, ATallOnePageWideClearIsClearedAtItsBuffersWidth)
	{
		struct Case
		{
			int height; // of the one-page-wide clear
			GSRect drawn;
		};
		// 40 pages are 4 rows of a 10-page-wide buffer; 41 are not whole rows and stay one page wide.
		const Case cases[] = {{40 * 32, {0, 0, 640, 128}}, {41 * 32, {0, 0, 64, 41 * 32}}};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			r->displayCircuits.circuits[0].enabled = true;
			r->displayCircuits.circuits[0].fbw = 10;
			r->displayCircuits.circuits[0].psm = PSMCT32;
			r->env.CTXT[1].FRAME.U64 = Frame(0x1F0, 1, PSMCT32);
			r->env.CTXT[1].ZBUF.U64 = 0x1E0;
			r->drawContextIndex = 1;
			// A target holds the memory, so the clear is drawn, in the shape it was given.
			GIFRegTEX0 T = {};
			T.TBW = 10;
			T.PSM = PSMCT32;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 640, 128, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(t, nullptr);
			t->valid_rect = GSRect{0, 0, 640, 128};
			t->RecomputeEndBlock();
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 2047);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().frameOffset = GSOffset(0, 1, PSMCT32);
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010u, 0, 0, 0, 64, c.height), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.height;
			EXPECT_EQ(dev->draws[0].drawarea, c.drawn) << c.height;
		}
	}

	TEST_F(HwRendererTest, AClearNarrowerThanTheFrameSetNowIsDrawnAtItsWidthOverTheSamePages)
	{
		struct Case
		{
			const char* what;
			u64 frame_now; // the frame the game has set now
			int height; // of the clear, 256 wide at FBW 4
			GSRect drawn;
		};
		// 8 pages are one row at FBW 8; 12 are not whole rows there and stay as drawn.
		const Case cases[] = {
			{"raised to the frame set now", Frame(0, 8, PSMCT32), 64, {0, 0, 512, 32}},
			{"its pages are no whole rows there", Frame(0, 8, PSMCT32), 96, {0, 0, 256, 96}},
			{"the frame set now is another buffer", Frame(0x40, 8, PSMCT32), 64, {0, 0, 256, 64}},
			{"the frame set now has another format", Frame(0, 8, PSMCT16), 64, {0, 0, 256, 64}},
			{"the frame set now is not wider", Frame(0, 4, PSMCT32), 64, {0, 0, 256, 64}},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			r->env.CTXT[1].FRAME.U64 = c.frame_now;
			r->drawContextIndex = 1;
			// A target holds the memory, so the clear is drawn, in the shape the road gave it.
			GIFRegTEX0 T = {};
			T.TBW = 8;
			T.PSM = PSMCT32;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 512, 128, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(t, nullptr);
			t->valid_rect = GSRect{0, 0, 512, 128};
			t->RecomputeEndBlock();
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 639, 0, 447);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().frameOffset = GSOffset(0, 4, PSMCT32);
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010u, 0, 0, 0, 256, c.height), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_EQ(dev->draws[0].drawarea, c.drawn) << c.what;
		}
	}
} // namespace
