// The render target a display circuit shows.

#include "TexCacheFixture.h"

using namespace texcache;

TEST_F(CacheTest, DisplayTargetsAtTheBaseOrInside)
{
	TC::Target* frame = AddTarget(TC::RenderTarget, 0, 640, 448);
	frame->TEX0.TBW = 10;
	// The end follows from base, width and rectangle, so it is worked out again once the width is
	// set. 640 x 448 is 10 x 14 pages of 32 blocks, 4480 blocks in all.
	frame->end_block = GSLocalMemory::GetEndBlockAddress(0, 10, PSMCT32, frame->valid_rect);
	frame->valid_rgb = true;
	EXPECT_EQ(cache->LookupDisplayTarget(MakeTEX0(0, 10, PSMCT32), {640, 448}, 1.0f, false), frame);

	// A display one field lower (224 rows = 7 page rows of 10 pages) lies inside the frame.
	const u32 lower = 7 * 10 * 32;
	cache->settings.TextureInsideTargetLevel = 1;
	// Block 2240 is half way through the frame's 4480, so only containment can match here, not an
	// equal base.
	EXPECT_EQ(cache->LookupDisplayTarget(MakeTEX0(lower, 10, PSMCT32), {640, 224}, 1.0f, true), frame);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, DisplayTargetOfAnotherWidthWithDirtyAreasIsDeleted)
{
	TC::Target* old = AddTarget(TC::RenderTarget, 0, 512, 448);
	old->TEX0.TBW = 8;
	old->age = 1;
	old->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 64}, PSMCT32, 8, 15, false));
	old->dirty.push_back(GSDirtyRect(GSRect{64, 64, 128, 128}, PSMCT32, 8, 15, false));
	// The feedback read makes a new frame target in its place.
	TC::Target* got = cache->LookupDisplayTarget(MakeTEX0(0, 10, PSMCT32), {640, 448}, 1.0f, true);
	// The log prints widths in hexadecimal: the wanted 10 appears as a. The old target is gone
	// from here on, so its pointer is not used again.
	EXPECT_TRUE(fakegs::Logged("Wanted 0 psm 0 bw a, got 0 psm 0 bw 8, deleting"));
	ASSERT_NE(got, nullptr);
	// A count of one shows the new target replaced the old one instead of joining it.
	EXPECT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_EQ(got->TEX0.TBW, 10u);
	EXPECT_TRUE(got->is_frame);
}

TEST_F(CacheTest, DisplayTargetsFromRecentUploads)
{
	std::vector<GSUploadRect>& transfers = g_gs_renderer->transfers;
	EXPECT_EQ(cache->LookupDisplayTarget(MakeTEX0(0, 10, PSMCT32), {640, 448}, 1.0f, false), nullptr); // nothing uploaded

	GSUploadRect old;
	old.blit.DBP = 0;
	old.blit.DBW = 10;
	old.blit.DPSM = PSMCT32;
	old.rect = {0, 0, 640, 448};
	old.drawNumber = 10;
	transfers.push_back(old);
	GSUploadRect recent = old;
	// Block 0x3000 is 12288, past the 4480 blocks of the display, so the newest upload can't stand
	// for it and merely makes the matching one old.
	recent.blit.DBP = 0x3000;
	recent.drawNumber = 600;
	transfers.push_back(recent);
	EXPECT_EQ(cache->LookupDisplayTarget(MakeTEX0(0, 10, PSMCT32), {640, 448}, 1.0f, false), nullptr); // 590 draws older

	// The newest upload now starts at the display's own base, with the same width, format and
	// size, so a target is made from it.
	transfers.back().blit.DBP = 0;
	TC::Target* t = cache->LookupDisplayTarget(MakeTEX0(0, 10, PSMCT32), {640, 448}, 1.0f, false);
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(t->is_frame);
	EXPECT_TRUE(t->valid_rgb);
	EXPECT_TRUE(t->valid_alpha_high);
	ASSERT_EQ(t->dirty.size(), 1u); // preloaded from local memory
	EXPECT_EQ(t->dirty[0].rect, (GSRect{0, 0, 640, 448}));
	ExpectCountersMatchHeld();
}
