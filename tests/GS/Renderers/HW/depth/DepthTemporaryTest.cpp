// The lined-up depth texture a draw uses when its colour and depth targets
// are offset differently from their registers: drawn through in place of the
// depth target, and kept from draw to draw.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ALinedUpDepthTextureIsKeptWhileTheOffsetsHold)
	{
		GSTexture* const depth = DrawDepthTestedTargets();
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
			dev->stretchSelectors.clear();
			DrawMovedFrame(s.fbp);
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
		GSTexture* const depth = DrawDepthTestedTargets();
		ASSERT_NE(depth, nullptr);
		for (const bool fail : {false, true})
		{
			SCOPED_TRACE(fail);
			if (fail)
			{
				g_gs_device->PurgePool();
				dev->failNextSurfaces = 1000;
			}
			// A page never used before, so the kept texture cannot serve.
			DrawMovedFrame(fail ? 12 : 21);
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

	TEST_F(HwRendererTest, ADepthTargetNotLinedUpWithTheColourTargetIsDrawnThroughALinedUpCopy)
	{
		for (const bool fail : {false, true})
		{
			TearDown();
			SetUp();
			GSTexture* const depth = DrawDepthTestedTargets();
			ASSERT_NE(depth, nullptr);
			GSTextureCache::Target* ds = g_texture_cache->targets[GSTextureCache::DepthStencil][g_texture_cache->targets[1].Begin()];

			dev->stretchSelectors.clear();
			fakegs::ResetOptionsAndCapture();
			GSConfig.TextureInsideTargetLevel = 1;
			r->UpdateSettings(GSConfig);
			if (fail)
			{
				g_gs_device->PurgePool();
				dev->failNextSurfaces = 1000;
			}
			// The frame moves 21 pages into its target, drawn by the draw before; the depth stays at its target's base.
			DrawMovedFrame(21);
			dev->failNextSurfaces = 0;
			ASSERT_EQ(dev->draws.size(), 2u) << fail;
			const GSDrawConfig& d = dev->draws[1];
			EXPECT_EQ(d.drawarea, (GSRect{64, 64, 96, 80})) << fail;
			size_t copies = 0;
			for (const ShaderConvertSelector& sel : dev->stretchSelectors)
				copies += sel.Shader() == ShaderConvert::DEPTH_COPY;
			if (!fail)
			{
				EXPECT_NE(d.ds, depth); // the lined-up copy
				EXPECT_EQ(copies, 2u); // in before the draw, back after it
			}
			else
			{
				EXPECT_EQ(d.ds, depth);
				EXPECT_TRUE(fakegs::Logged("HW: Temporary depth buffer creation failed."));
			}
			// The depth written is recorded where the depth target holds it: at its base, not 64 lines down.
			EXPECT_LE(ds->drawn_rect.top, 0) << fail;
		}
	}
} // namespace
