// The lined-up depth texture a draw uses when its colour and depth targets
// are offset differently from their registers: kept from draw to draw.

#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ALinedUpDepthTextureIsKeptWhileTheOffsetsHold)
	{
		GSConfig.UserHacks_TextureInsideRt = 1;
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Ctx().TEST.U64 = 0;
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		WholeFrameScissor();
		const u64 gouraud = Prim(GS_TRIANGLELIST) | (u64(1) << 3);
		PrepareDraw(*r, gouraud, {Vtx(0, 0, 10, 0, 0, 1, 5), Vtx(640 * 16, 0, 20, 0, 0, 1, 5), Vtx(0, 448 * 16, 30, 0, 0, 1, 5)}, {0, 1, 2});
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);
		GSTexture* const depth = dev->draws[0].ds;
		ASSERT_NE(depth, nullptr);
		EXPECT_EQ(g_texture_cache->GetTemporaryZ(), nullptr);

		struct Step
		{
			const char* what;
			u32 fbp;        // the frame's page inside its 10-page-wide target
			bool lined_up;  // drawn through a lined-up texture
			int same_as;    // step whose depth texture this one uses, -1 none
			u32 rows, cols; // recorded offset from the depth target's pixels to the texture's
		};
		// Draw 0 above made the targets; the depth stays at its target's base throughout.
		const Step steps[] = {
			{"moved 21 pages", 21, true, -1, 64, 64},
			{"again", 21, true, 0, 64, 64},
			{"and again", 21, true, 0, 64, 64},
			{"moved 1 page", 1, true, -1, 0, 64},
			{"lined up again", 0, false, -1, 0, 0},
			{"moved 21 pages once more", 21, true, -1, 64, 64},
		};
		for (size_t i = 0; i < std::size(steps); i++)
		{
			const Step& s = steps[i];
			SCOPED_TRACE(s.what);
			GSState::gsDrawNumber++;
			Ctx().FRAME.U64 = Frame(s.fbp, 10, PSMCT32);
			Ctx().frameOffset = GSOffset(s.fbp * 32, 10, PSMCT32);
			dev->stretchSelectors.clear();
			PrepareDraw(*r, gouraud, {Vtx(0, 0, 10, 0, 0, 1, 9), Vtx(32 * 16, 0, 20, 0, 0, 1, 9), Vtx(0, 16 * 16, 30, 0, 0, 1, 9)}, {0, 1, 2});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), i + 2);
			const GSDrawConfig& d = dev->draws.back();
			size_t copies = 0;
			for (const ShaderConvertSelector& sel : dev->stretchSelectors)
				copies += sel.Shader() == ShaderConvert::DEPTH_COPY;
			GSTexture* const kept = g_texture_cache->GetTemporaryZ();
			if (s.lined_up)
			{
				EXPECT_NE(d.ds, depth);
				// In before the draw and back after it: the depth target never lags behind.
				EXPECT_EQ(copies, 2u);
				EXPECT_EQ(kept, d.ds);
				const GSTextureCache::TemporaryZInfo info = g_texture_cache->GetTemporaryZInfo();
				EXPECT_EQ(info.ZBP, 0x2000u);
				EXPECT_EQ(info.offset_value0, s.rows);
				EXPECT_EQ(info.offset_value1, s.cols);
				if (s.same_as >= 0)
				{
					EXPECT_EQ(d.ds, dev->draws[static_cast<size_t>(s.same_as) + 1].ds);
				}
			}
			else
			{
				EXPECT_EQ(d.ds, depth);
				EXPECT_EQ(copies, 0u);
				EXPECT_EQ(kept, nullptr);
			}
		}
	}

	TEST_F(HwRendererTest, ALinedUpDepthTextureThatCannotBeMadeLeavesNoneKept)
	{
		GSConfig.UserHacks_TextureInsideRt = 1;
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Ctx().TEST.U64 = 0;
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		WholeFrameScissor();
		const u64 gouraud = Prim(GS_TRIANGLELIST) | (u64(1) << 3);
		PrepareDraw(*r, gouraud, {Vtx(0, 0, 10, 0, 0, 1, 5), Vtx(640 * 16, 0, 20, 0, 0, 1, 5), Vtx(0, 448 * 16, 30, 0, 0, 1, 5)}, {0, 1, 2});
		r->Draw();
		GSTexture* const depth = dev->draws.at(0).ds;
		for (const bool fail : {false, true})
		{
			SCOPED_TRACE(fail);
			GSState::gsDrawNumber++;
			// A page never used before, so the kept texture cannot serve.
			const u32 fbp = fail ? 12 : 21;
			Ctx().FRAME.U64 = Frame(fbp, 10, PSMCT32);
			Ctx().frameOffset = GSOffset(fbp * 32, 10, PSMCT32);
			if (fail)
			{
				g_gs_device->PurgePool();
				dev->failNextSurfaces = 1000;
			}
			PrepareDraw(*r, gouraud, {Vtx(0, 0, 10, 0, 0, 1, 9), Vtx(32 * 16, 0, 20, 0, 0, 1, 9), Vtx(0, 16 * 16, 30, 0, 0, 1, 9)}, {0, 1, 2});
			r->Draw();
			dev->failNextSurfaces = 0;
			const GSDrawConfig& d = dev->draws.back();
			if (fail)
			{
				EXPECT_EQ(d.ds, depth);
				EXPECT_EQ(g_texture_cache->GetTemporaryZ(), nullptr);
			}
			else
			{
				EXPECT_EQ(g_texture_cache->GetTemporaryZ(), d.ds);
			}
		}
	}
} // namespace
