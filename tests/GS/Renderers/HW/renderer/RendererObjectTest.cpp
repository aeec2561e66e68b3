// The renderer object: settings it keeps, and the level-specific routines.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, TextureOffsetsBecomeNegativeTexelsAndTheFlag)
	{
		struct Case
		{
			s32 x, y;
			float ox, oy;
			bool enabled;
		};
		// An offset is divided by -1000, so 500 gives -0.5, and negative settings count as 0. The
		// flag follows the clamped values: -7 and -1 leave it off, while one positive axis is
		// enough to set it.
		const Case cases[] = {{500, -3, -0.5f, 0.0f, true}, {0, 0, 0.0f, 0.0f, false}, {-7, -1, 0.0f, 0.0f, false}, {0, 1000, 0.0f, -1.0f, true}};
		for (const Case& c : cases)
		{
			const GSOptions old = GSConfig;
			GSConfig.TextureOffsetX = c.x;
			GSConfig.TextureOffsetY = c.y;
			r->UpdateSettings(old);
			EXPECT_EQ(r->tc_offset_x, c.ox) << c.x;
			EXPECT_EQ(r->tc_offset_y, c.oy) << c.y;
			EXPECT_EQ(r->tc_offset_enabled, c.enabled) << c.x << "," << c.y;
		}
	}

	TEST_F(HwRendererTest, UpscalingFollowsTheMultiplier)
	{
		EXPECT_FALSE(r->IsUpscaling());
		EXPECT_EQ(r->GetTextureScaleFactor(), 1.0f);
		GSConfig.UpscaleMultiplier = 2.0f;
		EXPECT_TRUE(r->IsUpscaling());
		EXPECT_EQ(r->GetTextureScaleFactor(), 2.0f);
		// NaN compares unequal to 1 but is not greater than 1, so this pins the test for upscaling
		// to an inequality.
		GSConfig.UpscaleMultiplier = std::numeric_limits<float>::quiet_NaN();
		EXPECT_TRUE(r->IsUpscaling());
	}

	TEST_F(HwRendererTest, HardwareMipmappingDecidesTheStateFlag)
	{
		// The flag is first taken when a renderer is built, so the option has to be set between
		// dropping the old one and making the new one; the later change goes through
		// UpdateSettings.
		DropRenderer();
		GSConfig.HardwareMipmapping = true;
		NewRenderer();
		EXPECT_TRUE(r->mipmap);
		const GSOptions old = GSConfig;
		GSConfig.HardwareMipmapping = false;
		r->UpdateSettings(old);
		EXPECT_FALSE(r->mipmap);
	}

	TEST_F(HwRendererTest, TheTextureCacheTakesTheOptionsAtItsStartAndOnEveryChange)
	{
		DropRenderer();
		GSConfig.TextureInsideTargetLevel = 2;
		GSConfig.UpscaleMultiplier = 3.0f;
		NewRenderer();
		ASSERT_NE(g_texture_cache, nullptr);
		EXPECT_EQ(g_texture_cache->settings, GSTextureCache::Settings::FromOptions(GSConfig));
		// Single fields are checked beside the whole-struct comparison because a field that
		// FromOptions failed to carry over would be equally wrong on both sides of it.
		EXPECT_EQ(g_texture_cache->settings.TextureInsideTargetLevel, 2);
		EXPECT_EQ(g_texture_cache->settings.UpscaleMultiplier, 3.0f);

		const GSOptions old = GSConfig;
		GSConfig.TextureInsideTargetLevel = 0;
		GSConfig.UserHacks_DisableDepthSupport = true;
		r->UpdateSettings(old);
		EXPECT_EQ(g_texture_cache->settings.TextureInsideTargetLevel, 0);
		EXPECT_TRUE(g_texture_cache->settings.UserHacks_DisableDepthSupport);
		EXPECT_EQ(g_texture_cache->settings, GSTextureCache::Settings::FromOptions(GSConfig));
	}

	TEST_F(HwRendererTest, AnUnknownVectorLevelTakesTheSse4Routines)
	{
		// These two traces serve as reference tables, each filled directly by one instruction
		// set's routines, to compare with what the renderer selects.
		GSVertexTrace sse4(r), avx2(r);
		isa_sse4::PopulateVertexTraceFindMinMax(sse4);
		isa_avx2::PopulateVertexTraceFindMinMax(avx2);
		isa_avx2::PopulateSwPrimRender(*r);
		const GSSwPrimRenderFn avx2Sw = r->sw_prim_render;
		isa_sse4::PopulateSwPrimRender(*r);
		const GSSwPrimRenderFn sse4Sw = r->sw_prim_render;
		// Were the two routines the same, the comparisons below could not tell which one had been
		// chosen.
		EXPECT_NE(avx2Sw, sse4Sw);
		for (int level : {0, 5, -1})
		{
			// Starting from the AVX2 routines makes sure the next call really overwrites them,
			// rather than leaving earlier SSE4 entries to match by luck.
			r->PopulateForIsaLevel(2);
			r->PopulateForIsaLevel(level);
			EXPECT_EQ(r->sw_prim_render, sse4Sw) << level;
			for (int i = 0; i < 64; i++)
				EXPECT_EQ(r->vertexTrace.findMinMax[i], sse4.findMinMax[i]) << level << " entry " << i;
		}
		GSProcessorFeatures& f = GetGSProcessorFeatures();
		const GSProcessorFeatures saved = f;
		// The features object is shared and held by reference, so it is restored at the end. The
		// primitive routine needs AVX2 both here and in the level passed in, whereas the min/max
		// table follows the level alone.
		f.vectorIsa = 2;
		r->PopulateForIsaLevel(2);
		EXPECT_EQ(r->sw_prim_render, avx2Sw);
		EXPECT_EQ(r->vertexTrace.findMinMax[7], avx2.findMinMax[7]);
		// The software pipeline set up for sse4 keeps the routine there.
		f.vectorIsa = 0;
		r->PopulateForIsaLevel(2);
		EXPECT_EQ(r->sw_prim_render, sse4Sw);
		EXPECT_EQ(r->vertexTrace.findMinMax[7], avx2.findMinMax[7]);
		f = saved;
	}

	TEST_F(HwRendererTest, EqualSelectorsCompareEqualBitForBit)
	{
		// The same fields are set in opposite orders, and memcmp covers unused bits too, so a
		// selector must start fully zeroed for equal settings to give equal bytes.
		GSDrawConfig a, b;
		a.ps.atst = 2;
		a.ps.blend_a = 1;
		b.ps.blend_a = 1;
		b.ps.atst = 2;
		EXPECT_EQ(0, std::memcmp(&a.ps, &b.ps, sizeof(a.ps)));
		EXPECT_EQ(a.depth.key, b.depth.key);
		EXPECT_EQ(GSDrawConfig::PSSelector().key[3], 0u);
	}
} // namespace
