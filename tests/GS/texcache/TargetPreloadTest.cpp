// New targets: what they load from local memory, and the older targets they
// take over, cut or drop.

#include "TexCacheFixture.h"

#include "GS/GSUtil.h"

using namespace texcache;

namespace
{
	class Preload : public CacheTest
	{
	protected:
		std::vector<GSUploadRect>& Transfers() { return g_gs_renderer->transfers; }
		void AddTransfer(u32 dbp, u32 dbw, u32 dpsm, const GSRect& r, s32 type, u64 draw)
		{
			GSUploadRect u;
			u.blit.DBP = dbp;
			u.blit.DBW = dbw;
			u.blit.DPSM = dpsm;
			u.rect = r;
			u.type = type;
			u.drawNumber = draw;
			Transfers().push_back(u);
		}
	};
} // namespace

TEST_F(Preload, FramesLoadEverythingAndConsumeAClear)
{
	GSState::gsDrawNumber = 50;
	AddTransfer(0, 10, PSM_C_32, GSRect{0, 0, 640, 448}, 3, 49);
	TC::Target* t = cache->CreateTarget(MakeTEX0(0, 10, PSM_C_32), {640, 448}, {640, 448}, 1.0f, TC::RenderTarget, true, 0, true, true,
		false, GSRect{0, 0, 0, 0}, nullptr);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(t->dirty.size(), 1u);
	EXPECT_EQ(t->dirty[0].rect, (GSRect{0, 0, 640, 448}));
	EXPECT_TRUE(Transfers().empty()); // the clear was consumed
	EXPECT_TRUE(t->is_frame);
	ExpectCountersMatchHeld();
}

TEST_F(Preload, DrawsCoveringTheTargetLoadNothing)
{
	GSState::gsDrawNumber = 10;
	AddTransfer(0, 10, PSM_C_32, GSRect{0, 0, 640, 448}, 0, 9);
	TC::Target* t = cache->CreateTarget(MakeTEX0(0, 10, PSM_C_32), {640, 448}, {640, 448}, 1.0f, TC::RenderTarget, true, 0, false, false,
		false, GSRect{0, 0, 640, 448}, nullptr);
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(t->dirty.empty());
	EXPECT_TRUE(t->valid_rgb);
	EXPECT_TRUE(t->valid_alpha_low && t->valid_alpha_high);

	// A draw of part of it loads what recent uploads wrote; uploads 500 draws older never count.
	GSState::gsDrawNumber = 1000;
	Transfers().clear();
	AddTransfer(0x1000, 10, PSM_C_32, GSRect{0, 0, 640, 64}, 0, 100);
	AddTransfer(0x1000, 10, PSM_C_32, GSRect{0, 64, 640, 128}, 0, 999);
	TC::Target* u = cache->CreateTarget(MakeTEX0(0x1000, 10, PSM_C_32), {640, 448}, {640, 448}, 1.0f, TC::RenderTarget, true, 0, false,
		false, false, GSRect{0, 0, 320, 200}, nullptr);
	ASSERT_NE(u, nullptr);
	ASSERT_EQ(u->dirty.size(), 1u);
	EXPECT_EQ(u->dirty[0].rect, (GSRect{0, 64, 640, 128}));
	ExpectCountersMatchHeld();

	EXPECT_EQ(cache->CreateTarget(MakeTEX0(0, 1, PSM_C_32), {0, 64}, {0, 64}, 1.0f, TC::RenderTarget, true, 0, false, false, false,
				  GSRect{0, 0, 0, 0}, nullptr),
		nullptr);
}

TEST_F(Preload, NewTargetsSwallowOlderOnes)
{
	GSState::gsDrawNumber = 5;
	// An older target of the same format and width that starts a page row inside the new one is copied and dropped.
	TC::Target* inner = AddTarget(TC::RenderTarget, 0x20 * 10, 640, 32);
	inner->TEX0.TBW = 10;
	inner->end_block = GSLocalMemory::GetEndBlockAddress(0x20 * 10, 10, PSM_C_32, inner->valid_rect);
	inner->valid_rgb = inner->valid_alpha_low = inner->valid_alpha_high = true;
	TC::Target* t = cache->CreateTarget(MakeTEX0(0, 10, PSM_C_32), {640, 448}, {640, 448}, 1.0f, TC::RenderTarget, true, 0, false, false,
		true, GSRect{0, 0, 0, 0}, nullptr);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_GE(dev->Count("CopyRect"), 1);

	// One exactly twice as tall, with the new one at its middle, keeps only its upper half.
	TC::Target* tall = AddTarget(TC::RenderTarget, 0x2000, 64, 64);
	const u32 half = 0x2000 + (tall->end_block - 0x2000 + 1) / 2;
	TC::Target* mid = cache->CreateTarget(MakeTEX0(half, 1, PSM_C_32), {64, 32}, {64, 32}, 1.0f, TC::RenderTarget, true, 0, false, false,
		false, GSRect{0, 0, 0, 0}, nullptr);
	ASSERT_NE(mid, nullptr);
	EXPECT_EQ(tall->valid_rect, (GSRect{0, 0, 64, 32}));
	ExpectCountersMatchHeld();
}
