// A found target taken in the other bit depth: what it drew goes to local
// memory while it still has its old format, and a failed read-back leaves
// the target as it was. On the CPU fake device.

#include "ReuseFound.h"
#include "TexCacheFixture.h"

using namespace texcache;

TEST_F(CacheTest, ReuseInTheOtherBitDepthSendsTheDrawnPixelsToLocalMemoryFirst)
{
	constexpr u32 kMarker = 0x80402010u;
	struct Case
	{
		const char* name;
		u32 from, to;
		int type;
		bool fail_read_back;
	};
	const Case cases[] = {
		{"colour_32_as_16", PSMCT32, PSMCT16, TC::RenderTarget, false},
		{"colour_16_as_32", PSMCT16, PSMCT32, TC::RenderTarget, false},
		{"colour_32_as_16_read_back_fails", PSMCT32, PSMCT16, TC::RenderTarget, true},
		{"depth_32_as_16_read_back_fails", PSMZ32, PSMZ16, TC::DepthStencil, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const bool from16 = GSLocalMemory::PsmInfo(c.from).bitsPerPixel == 16;
		const int h = from16 ? 64 : 32;
		TC::Target* t = AddTarget(c.type, 0, 64, h, 1.0f, c.from);
		t->drawn_rect = t->valid_rect;
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		if (c.type == TC::RenderTarget)
			g_gs_device->ClearRenderTarget(t->texture, kMarker);
		GSTexture* const before = t->texture;
		std::memset(g_gs_renderer->mem.memory, 0, GSLocalMemory::Size);
		dev->failDownloadMap = c.fail_read_back;
		if (cache->color_download_texture)
			static_cast<fakegs::FakeDownload*>(cache->color_download_texture.get())->failMap = c.fail_read_back;
		if (cache->uint16_download_texture)
			static_cast<fakegs::FakeDownload*>(cache->uint16_download_texture.get())->failMap = c.fail_read_back;
		if (cache->uint32_download_texture)
			static_cast<fakegs::FakeDownload*>(cache->uint32_download_texture.get())->failMap = c.fail_read_back;

		TC::TargetSizeInfo s;
		s.requested_unscaled_size = {64, 64};
		s.requested_scale = 1.0f;
		TC::Target* got = ReuseFound(*cache, s, t, {.TEX0 = MakeTEX0(0, 1, c.to), .size = {64, 64}, .type = c.type});
		const GSOffset off(0, 1, c.from);
		if (c.fail_read_back)
		{
			EXPECT_EQ(got, nullptr);
			EXPECT_EQ(t->TEX0.PSM, c.from);
			EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, h}));
			EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 64, h}));
			EXPECT_EQ(t->texture, before);
		}
		else
		{
			ASSERT_EQ(got, t);
			EXPECT_EQ(t->TEX0.PSM, c.to);
			EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, from16 ? 32 : 64}));
			EXPECT_TRUE(t->drawn_rect.empty());
			// Loaded from local memory in the new format at once.
			EXPECT_TRUE(t->dirty.empty());
			// The fake device downloads 16-bit targets without converting: only that the pixel arrived is checked.
			if (from16)
			{
				EXPECT_NE(g_gs_renderer->mem.vm16()[off.PixelIndex(63, 63)], 0);
			}
			else
			{
				EXPECT_EQ(g_gs_renderer->mem.vm32()[off.PixelIndex(63, 31)], kMarker);
			}
		}
		dev->failDownloadMap = false;
		for (auto* d : {cache->color_download_texture.get(), cache->uint16_download_texture.get(), cache->uint32_download_texture.get()})
			if (d)
				static_cast<fakegs::FakeDownload*>(d)->failMap = false;
		cache->RemoveTarget(t);
	}
	ExpectCountersMatchHeld();
}

// The draw's source made from the target keeps sampling the old texels; another
// source sharing the texture is dropped, to be made again from the new format.
TEST_F(CacheTest, ReuseInTheOtherBitDepthLeavesTheOldTexelsToTheDrawsSource)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
	t->valid_rgb = true;
	const auto share = [&]() {
		auto* s = new TC::Source(MakeTEX0(0, 1, PSMCT32, 6, 5), GIFRegTEXA{});
		s->texture = t->texture;
		s->shared_texture = true;
		s->from_target = t;
		s->from_targets = true;
		s->samples_target_texture = true;
		s->unscaled_size = {64, 32};
		cache->source_map.Add(s, GSOffset(0, 1, PSMCT32), GSRect{0, 0, 64, 32});
		return s;
	};
	TC::Source* draws = share();
	TC::Source* other = share();
	GSTexture* const old = t->texture;
	TC::TargetSizeInfo s;
	s.requested_unscaled_size = {64, 64};
	s.requested_scale = 1.0f;
	ASSERT_EQ(ReuseFound(*cache, s, t, {.TEX0 = MakeTEX0(0, 1, PSMCT16), .size = {64, 64}, .type = TC::RenderTarget, .src = draws}),
		t);
	EXPECT_NE(t->texture, old);
	EXPECT_EQ(draws->texture, old);
	EXPECT_FALSE(draws->shared_texture);
	EXPECT_FALSE(draws->samples_target_texture);
	EXPECT_TRUE(HasSource(draws));
	EXPECT_FALSE(HasSource(other));
	ExpectCountersMatchHeld();
}
