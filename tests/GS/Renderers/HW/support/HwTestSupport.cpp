// The fixture's helpers that reach into the texture cache, kept here so that
// the header does not make every suite depend on the cache's declarations.

#include "HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace hwtest
{
	GSTextureCacheTarget* HwRendererTest::MakeTarget(u32 bp, u32 bw, u32 psm, int type, int w, int h)
	{
		GSTextureCache::Target* t = g_texture_cache->CreateTarget({.TEX0 = Desc(bp, bw, psm), .size = {w, h}, .valid_size = {w, h}, .scale = 1.0f,
			.type = type});
		EXPECT_NE(t, nullptr);
		return t;
	}

	GSTextureCacheTarget* HwRendererTest::WholeTarget(u32 bp, u32 psm, int type, float scale)
	{
		GIFRegTEX0 T = {};
		T.TBP0 = bp, T.TBW = 10, T.PSM = psm;
		GSTextureCache::Target* t =
			g_texture_cache->CreateTarget({.TEX0 = T, .size = {640, 448}, .valid_size = {640, 448}, .scale = scale, .type = type});
		EXPECT_NE(t, nullptr);
		if (t)
		{
			t->valid_rect = {0, 0, 640, 448};
			t->drawn_rect = {0, 0, 640, 448};
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			t->RecomputeEndBlock();
		}
		return t;
	}
} // namespace hwtest
