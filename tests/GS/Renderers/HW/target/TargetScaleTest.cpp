// The scale a draw's targets are drawn at: a depth target kept at its own
// scale takes the colour target with it, so that both are bound at one scale.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"

namespace
{
	class TargetScaleTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
	};

	// A copy of a texture from local memory (no target behind it) with native scaling on is
	// drawn at native scale, with a depth test against a depth target kept upscaled.
	TEST_F(TargetScaleTest, ColourFollowsADepthTargetKeptAtItsScale)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		struct Case
		{
			const char* what;
			u8 native;
			float ds_scale;
			bool colour_exists;
			float colour_scale;
		};
		const Case cases[] = {
			{"new colour target, depth upscaled", 1, 2.0f, false, 0.0f},
			{"new colour target, depth native", 1, 1.0f, false, 0.0f},
			{"native colour target, depth upscaled", 1, 2.0f, true, 1.0f},
			{"upscaled colour target, depth native", 1, 1.0f, true, 2.0f},
			{"no native scaling", 0, 2.0f, true, 1.0f},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = 2.0f;
			GSConfig.NativeScalingMode = c.native;
			r->UpdateSettings(GSConfig);
			GSTextureCache::Target* ds = WholeTarget(0x2000, PSMZ32, GSTextureCache::DepthStencil, c.ds_scale);
			ASSERT_NE(ds, nullptr) << c.what;
			if (c.colour_exists)
			{
				ASSERT_NE(WholeTarget(0, PSMCT32, GSTextureCache::RenderTarget, c.colour_scale), nullptr) << c.what;
			}
			Ctx().ZBUF.U64 = 0x100; // depth written, 32-bit
			Ctx().TEST.U64 = (u64(1) << 16) | (u64(ZTST_GEQUAL) << 17);
			Ctx().TEX0.U64 = u64(0x2800) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			// 128 x 128 texels onto 64 x 64 pixels: not one to one.
			std::vector<GSVertex> v = Sprite(0x80808080, 5, 0, 0, 64, 64);
			v[1].U = 128 * 16;
			v[1].V = 128 * 16;
			PrepareDraw(*r, Prim(GS_SPRITE) | TME | FST, v, {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const auto& rts = g_texture_cache->targets[GSTextureCache::RenderTarget];
			const auto& dss = g_texture_cache->targets[GSTextureCache::DepthStencil];
			ASSERT_NE(rts.Begin(), rts.End()) << c.what;
			ASSERT_NE(dss.Begin(), dss.End()) << c.what;
			const GSTextureCache::Target* rt = rts[rts.Begin()];
			const GSTextureCache::Target* z = dss[dss.Begin()];
			EXPECT_FLOAT_EQ(rt->scale, z->scale) << c.what;
			if (c.native != 0)
			{
				EXPECT_FLOAT_EQ(z->scale, c.ds_scale) << c.what << ": the depth target keeps its scale";
			}
		}
	}
} // namespace
