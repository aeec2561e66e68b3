// A found target fitted to a new request: scale, bit depth, full overwrites.

#include "ReuseFound.h"
#include "TexCacheFixture.h"

using namespace texcache;

namespace
{
	TC::TargetSizeInfo Request(int w, int h, float scale)
	{
		TC::TargetSizeInfo s;
		s.requested_unscaled_size = {w, h};
		s.requested_scale = scale;
		return s;
	}
} // namespace

TEST_F(CacheTest, ReuseKeepsOrChangesScale)
{
	TC::Target* z = AddTarget(TC::DepthStencil, 0, 64, 32, 2.0f, PSMZ32);
	TC::TargetSizeInfo s = Request(64, 32, 1.0f);
	ASSERT_EQ(ReuseFound(*cache, s, z, {.TEX0 = MakeTEX0(0, 1, PSMZ32), .size = {64, 32}, .type = TC::DepthStencil, .preserve_scale = true}),
		z);
	EXPECT_EQ(z->scale, 2.0f);
	EXPECT_EQ(s.requested_scale, 2.0f);

	TC::Target* rt = AddTarget(TC::RenderTarget, 0x100, 64, 32, 1.0f);
	TC::TargetSizeInfo up = Request(64, 32, 2.0f);
	ASSERT_EQ(ReuseFound(*cache, up, rt, {.TEX0 = MakeTEX0(0x100, 1, PSMCT32), .size = {64, 32}, .type = TC::RenderTarget}),
		rt);
	EXPECT_EQ(rt->scale, 2.0f);
	EXPECT_EQ(rt->texture->GetWidth(), 128);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, ReuseReinterpretsBitDepth)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
	t->valid_rect = {0, 0, 64, 16};
	TC::TargetSizeInfo s = Request(64, 64, 1.0f);
	ASSERT_NE(ReuseFound(*cache, s, t, {.TEX0 = MakeTEX0(0, 1, PSMCT16), .size = {64, 64}, .type = TC::RenderTarget}),
		nullptr);
	EXPECT_EQ(t->TEX0.PSM, PSMCT16);
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, 32}));
	TC::TargetSizeInfo back = Request(64, 32, 1.0f);
	ASSERT_NE(ReuseFound(*cache, back, t, {.TEX0 = MakeTEX0(0, 1, PSMCT32), .size = {64, 32}, .type = TC::RenderTarget}),
		nullptr);
	EXPECT_EQ(t->TEX0.PSM, PSMCT32);
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, 16}));

	// A shuffle keeps a 32-bit target as it is.
	GSTexture* before = t->texture;
	TC::TargetSizeInfo sh = Request(64, 32, 1.0f);
	ReuseFound(*cache, sh, t, {.TEX0 = MakeTEX0(0, 1, PSMCT16), .size = {64, 32}, .type = TC::RenderTarget, .is_shuffle = true});
	EXPECT_EQ(t->TEX0.PSM, PSMCT32);
	EXPECT_EQ(t->texture, before);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, ReuseOfAFullyOverwrittenTarget)
{
	// Alpha survives a 24-bit draw: only the dirty areas carrying alpha stay.
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
	t->valid_rgb = t->valid_alpha_low = true;
	t->dirty.push_back(GSDirtyRect(GSRect{0, 0, 8, 8}, PSMCT32, 1, 7, false));
	t->dirty.push_back(GSDirtyRect(GSRect{8, 0, 16, 8}, PSMCT32, 1, 15, false));
	TC::TargetSizeInfo s = Request(64, 32, 1.0f);
	ReuseFound(*cache, s, t, {.TEX0 = MakeTEX0(0, 1, PSMCT24), .size = {64, 32}, .type = TC::RenderTarget, .preserve_rgb = false,
		.preserve_alpha = false, .draw_rect = {0, 0, 64, 32}});
	ASSERT_EQ(t->dirty.size(), 1u);
	EXPECT_EQ(t->dirty[0].rgba, 15u);

	// Upscaled and overwritten: cleared, not loaded; with half-pixel mode 4 only invalidated.
	for (const u8 mode : {u8(0), u8(4)})
	{
		cache->settings.HalfPixelOffsetMode = mode;
		TC::Target* u = AddTarget(TC::RenderTarget, 0x200, 64, 32, 2.0f);
		u->valid_rgb = true;
		u->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 1, 15, false));
		TC::TargetSizeInfo r = Request(64, 32, 2.0f);
		ReuseFound(*cache, r, u, {.TEX0 = MakeTEX0(0x200, 1, PSMCT32), .size = {64, 32}, .type = TC::RenderTarget, .preserve_rgb = false,
			.preserve_alpha = false, .draw_rect = {0, 0, 64, 32}});
		EXPECT_TRUE(u->dirty.empty());
		EXPECT_EQ(u->texture->GetState(), mode == 0 ? GSTexture::State::ClearPending : GSTexture::State::Invalidated);
		cache->RemoveTarget(u);
	}
	ExpectCountersMatchHeld();
}

namespace
{
	// A source of the cache that samples t's texture in place.
	TC::Source* SamplingSource(GSTextureCache& cache, TC::Target* t)
	{
		auto* s = new TC::Source(t->TEX0, GIFRegTEXA{});
		s->texture = t->texture;
		s->shared_texture = s->samples_target_texture = s->from_targets = true;
		s->from_target = t;
		s->scale = t->scale;
		s->unscaled_size = t->unscaled_size;
		cache.source_map.Add(s, GSOffset(static_cast<u32>(t->TEX0.TBP0), static_cast<u32>(t->TEX0.TBW), static_cast<u32>(t->TEX0.PSM)),
			GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
		return s;
	}
} // namespace

// A target kept at native scale while the renderer upscales keeps it when asked to; a rescale takes the sampling source along.
TEST_F(CacheTest, ReuseKeepsTheNativeScaleOfADownscaledTarget)
{
	for (const bool native : {true, false})
	{
		SCOPED_TRACE(native);
		TC::Target* rt = AddTarget(TC::RenderTarget, 0x100, 64, 32, 1.0f);
		rt->native_in_upscaled = native;
		rt->valid_rgb = true;
		TC::Source* src = SamplingSource(*cache, rt);
		TC::TargetSizeInfo up = Request(64, 32, 2.0f);
		ASSERT_EQ(ReuseFound(*cache, up, rt, {.TEX0 = MakeTEX0(0x100, 1, PSMCT32), .size = {64, 32}, .type = TC::RenderTarget, .preserve_scale = true,
			.src = src}),
			rt);
		EXPECT_EQ(rt->scale, native ? 1.0f : 2.0f);
		EXPECT_EQ(src->texture, rt->texture);
		EXPECT_EQ(src->scale, rt->scale);
		ExpectCountersMatchHeld();
		cache->RemoveAll(true, true, true);
	}
}

// A 32-bit depth target read as 24-bit drops its top byte through the 24-bit depth copy; the sampling source follows.
TEST_F(CacheTest, ReuseOfA32BitDepthTargetAs24Bit)
{
	TC::Target* z = AddTarget(TC::DepthStencil, 0, 64, 32, 1.0f, PSMZ32);
	z->alpha_max = 0x10;
	z->valid_rgb = true;
	TC::Source* src = SamplingSource(*cache, z);
	dev->stretchSelectors.clear();
	TC::TargetSizeInfo s = Request(64, 32, 1.0f);
	ASSERT_EQ(ReuseFound(*cache, s, z, {.TEX0 = MakeTEX0(0, 1, PSMZ24), .size = {64, 32}, .type = TC::DepthStencil, .src = src}),
		z);
	ASSERT_FALSE(dev->stretchSelectors.empty());
	EXPECT_EQ(dev->stretchSelectors.front().Shader(), ShaderConvert::DEPTH32_TO_DEPTH24);
	EXPECT_EQ(z->alpha_max, 0);
	EXPECT_EQ(src->texture, z->texture);
	ExpectCountersMatchHeld();
}

// A target whose RGB is loaded anew under a sampling source: the source keeps the old texture, which is not pooled.
TEST_F(CacheTest, ReuseReloadingRGBLeavesTheOldTextureToTheSource)
{
	TC::Target* rt = AddTarget(TC::RenderTarget, 0, 64, 32);
	rt->valid_rgb = false;
	rt->valid_alpha_low = rt->valid_alpha_high = true;
	GSTexture* old = rt->texture;
	TC::Source* src = SamplingSource(*cache, rt);
	TC::TargetSizeInfo s = Request(64, 32, 1.0f);
	ASSERT_EQ(ReuseFound(*cache, s, rt, {.TEX0 = MakeTEX0(0, 1, PSMCT32), .size = {64, 32}, .type = TC::RenderTarget, .draw_rect = {0, 0, 8, 8},
		.src = src}),
		rt);
	EXPECT_TRUE(rt->valid_rgb);
	EXPECT_NE(rt->texture, old);
	EXPECT_EQ(src->texture, old);
	EXPECT_FALSE(src->shared_texture);
	// The pool hands out a new texture, not the source's.
	GSTexture* fresh = g_gs_device->CreateRenderTarget(64, 32, GSTexture::Format::Color, false, true);
	EXPECT_NE(fresh, old);
	g_gs_device->Recycle(fresh);
	ExpectCountersMatchHeld();
}

// Every source of the cache that samples a reused target in place follows the texture that replaces its own,
// not only the draw's source.
TEST_F(CacheTest, ReuseMovesEverySamplingSourceToTheNewTexture)
{
	struct Case
	{
		u32 psm, req_psm;
		int type;
		float scale;
	};
	for (const Case c : {Case{PSMCT32, PSMCT32, TC::RenderTarget, 2.0f}, Case{PSMZ32, PSMZ24, TC::DepthStencil, 1.0f}})
	{
		SCOPED_TRACE(c.req_psm);
		TC::Target* t = AddTarget(c.type, 0x100, 64, 32, 1.0f, c.psm);
		t->valid_rgb = true;
		t->alpha_max = 0x10;
		TC::Source* other = SamplingSource(*cache, t);
		GSTexture* old = t->texture;
		TC::TargetSizeInfo s = Request(64, 32, c.scale);
		ASSERT_EQ(ReuseFound(*cache, s, t, {.TEX0 = MakeTEX0(0x100, 1, c.req_psm), .size = {64, 32}, .type = c.type}),
			t);
		ASSERT_NE(t->texture, old);
		EXPECT_EQ(other->texture, t->texture);
		EXPECT_EQ(other->scale, t->scale);
		ExpectCountersMatchHeld();
		cache->RemoveAll(true, true, true);
	}
}
