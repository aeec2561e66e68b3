// Draws moved into a target that starts below their register's base.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, RegisterAboveATargetGrowsItByWholeRows)
	{
		struct Case
		{
			const char* what;
			int pagesBelow; // register base minus target base, in pages
			u32 wantBase;
			int wantHeight, wantDx, wantDy, wantValidTop;
		};
		// A 2-page-wide PSMCT32 target at 0x100, 64 lines high, valid from line 0.
		const Case cases[] = {
			{"one whole row above", -2, 0x100 - 64, 96, 0, 0, 32},
			{"half a row above", -1, 0x100 - 64, 96, 64, 0, 32},
			{"three pages above", -3, 0x100 - 128, 128, 64, 0, 64},
			{"inside, second row", 2, 0x100, 64, 0, 32, 0},
			{"inside, second column", 1, 0x100, 64, 64, 0, 0},
		};
		for (const Case& c : cases)
		{
			GIFRegTEX0 TEX0 = {};
			TEX0.TBP0 = 0x100;
			TEX0.TBW = 2;
			TEX0.PSM = PSMCT32;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(TEX0, 128, 64, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(t, nullptr);
			t->valid_rect = {0, 0, 128, 64};
			Batch(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 16, 16), {0, 1});
			r->drawRect = {0, 0, 16, 16};
			const u32 reg = static_cast<u32>(0x100 + 32 * c.pagesBelow) & 0x3FFF;
			ASSERT_TRUE(r->ApplyTargetOffset(t, reg)) << c.what;
			EXPECT_EQ(t->TEX0.TBP0, c.wantBase) << c.what;
			EXPECT_EQ(t->texture->GetHeight(), c.wantHeight) << c.what;
			EXPECT_EQ(t->valid_rect.top, c.wantValidTop) << c.what;
			EXPECT_EQ(r->drawRect.left, c.wantDx) << c.what;
			EXPECT_EQ(r->drawRect.top, c.wantDy) << c.what;
			EXPECT_GE(r->drawRect.left, 0) << c.what;
			EXPECT_EQ(r->vertexQueue->buffer[0].X, 16 * c.wantDx) << c.what;
			// The register's base is reached by the offset the draw moved by.
			EXPECT_EQ(t->TEX0.TBP0 + 32 * (c.wantDy / 32 * 2 + c.wantDx / 64), reg) << c.what;
			g_texture_cache->RemoveTarget(t);
		}
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ADrawIntoTheMiddleOfATargetIsMovedIntoIt)
	{
		GSConfig.TextureInsideTargetLevel = 1;
		r->UpdateSettings(GSConfig);
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
		Ctx().ZBUF.U64 = u64(1) << 32; // ZMSK
		Ctx().TEST.U64 = 0;
		WholeFrameScissor();
		// Gouraud triangles: no clear, so the GPU draws the target.
		PrepareDraw(*r, Prim(GS_TRIANGLELIST, 0) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(640 * 16, 0, 20), Vtx(0, 448 * 16, 30)}, {0, 1, 2});
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);
		GSTexture* const big = dev->draws[0].rt;

		// Twenty-one pages on, at ten pages a row: two page rows down and one page across.
		Ctx().FRAME.U64 = Frame(21, 10, PSMCT32);
		Ctx().frameOffset = GSOffset(21 * 32, 10, PSMCT32);
		PrepareDraw(*r, Prim(GS_TRIANGLELIST, 0) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(32 * 16, 0, 20), Vtx(0, 16 * 16, 30)}, {0, 1, 2});
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 2u);
		EXPECT_EQ(dev->draws[1].rt, big);
		EXPECT_EQ(dev->draws[1].drawarea, (GSRect{64, 64, 96, 80}));
		EXPECT_TRUE(r->base_offset);
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	// With its depth at a depth target's own base, a colour draw into a tall
	// target is taken as a buffer of its own below the target's middle, and
	// above it only when the target was drawn just before.
	TEST_F(HwRendererTest, ADepthTargetAtItsBaseKeepsAColourDrawOutOfATallTarget)
	{
		struct Case
		{
			const char* what;
			u32 fbp;         // pages into the 10-page-wide target
			u64 drawsBefore; // how long ago the tall target was drawn
			bool intoTall;
			int wantTop;     // the draw area's top in the texture drawn
		};
		const Case cases[] = {
			{"below the middle: a new lower part", 170, 1, false, 0},
			{"above the middle, drawn long ago", 21, 5, false, 0},
			{"above the middle, drawn the draw before", 21, 1, true, 64},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.TextureInsideTargetLevel = 1;
			r->UpdateSettings(GSConfig);
			GSState::gsDrawNumber = 100;
			GIFRegTEX0 TEX0 = {};
			TEX0.TBW = 10;
			TEX0.PSM = PSMCT32;
			GSTextureCache::Target* tall = GSTextureCache::Target::Create(TEX0, 640, 1024, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(tall, nullptr);
			tall->valid_rect = {0, 0, 640, 1024};
			tall->drawn_rect = tall->valid_rect;
			tall->RecomputeEndBlock();
			tall->last_draw = GSState::gsDrawNumber - c.drawsBefore;

			Ctx().FRAME.U64 = Frame(c.fbp, 10, PSMCT32);
			Ctx().frameOffset = GSOffset(c.fbp * 32, 10, PSMCT32);
			DepthTestedFrame(400);
			DrawDepthTriangle(32, 16, 5);
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_EQ(dev->draws[0].rt == tall->texture, c.intoTall) << c.what;
			EXPECT_EQ(dev->draws[0].drawarea.top, c.wantTop) << c.what;
		}
	}
} // namespace
