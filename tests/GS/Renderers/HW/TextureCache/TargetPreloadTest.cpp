// New targets: what they load from local memory, and the older targets they
// take over, cut or drop.

#include "TexCacheFixture.h"

#include "GS/Util/GSUtil.h"
#include "LocalMemoryChecks.h"

#include <cstring>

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
	AddTransfer(0, 10, PSMCT32, GSRect{0, 0, 640, 448}, 3, 49);
	TC::Target* t = cache->CreateTarget({.TEX0 = MakeTEX0(0, 10, PSMCT32), .size = {640, 448}, .valid_size = {640, 448}, .scale = 1.0f,
		.type = TC::RenderTarget, .is_frame = true, .preload = true, .preserve_target = false});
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
	AddTransfer(0, 10, PSMCT32, GSRect{0, 0, 640, 448}, 0, 9);
	TC::Target* t = cache->CreateTarget({.TEX0 = MakeTEX0(0, 10, PSMCT32), .size = {640, 448}, .valid_size = {640, 448}, .scale = 1.0f,
		.type = TC::RenderTarget, .preserve_target = false, .draw_rect = {0, 0, 640, 448}});
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(t->dirty.empty());
	EXPECT_TRUE(t->valid_rgb);
	EXPECT_TRUE(t->valid_alpha_low && t->valid_alpha_high);

	// Made for no draw, it loads what recent uploads wrote; uploads 500 draws older never count.
	// (A draw's target loads everything its draw leaves: see TargetCreateTest.)
	GSState::gsDrawNumber = 1000;
	Transfers().clear();
	AddTransfer(0x1000, 10, PSMCT32, GSRect{0, 0, 640, 64}, 0, 100);
	AddTransfer(0x1000, 10, PSMCT32, GSRect{0, 64, 640, 128}, 0, 999);
	TC::Target* u = cache->CreateTarget({.TEX0 = MakeTEX0(0x1000, 10, PSMCT32), .size = {640, 448}, .valid_size = {640, 448}, .scale = 1.0f,
		.type = TC::RenderTarget, .preserve_target = false});
	ASSERT_NE(u, nullptr);
	ASSERT_EQ(u->dirty.size(), 1u);
	EXPECT_EQ(u->dirty[0].rect, (GSRect{0, 64, 640, 128}));
	ExpectCountersMatchHeld();

	EXPECT_EQ(cache->CreateTarget({.TEX0 = MakeTEX0(0, 1, PSMCT32), .size = {0, 64}, .valid_size = {0, 64}, .scale = 1.0f, .type = TC::RenderTarget,
		.preserve_target = false}),
		nullptr);
}

TEST_F(Preload, NewTargetsSwallowOlderOnes)
{
	GSState::gsDrawNumber = 5;
	// An older target of the same format and width that starts a page row inside the new one is copied and dropped.
	TC::Target* inner = AddTarget(TC::RenderTarget, 0x20 * 10, 640, 32);
	inner->TEX0.TBW = 10;
	inner->end_block = GSLocalMemory::GetEndBlockAddress(0x20 * 10, 10, PSMCT32, inner->valid_rect);
	inner->valid_rgb = inner->valid_alpha_low = inner->valid_alpha_high = true;
	TC::Target* t = cache->CreateTarget({.TEX0 = MakeTEX0(0, 10, PSMCT32), .size = {640, 448}, .valid_size = {640, 448}, .scale = 1.0f,
		.type = TC::RenderTarget});
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_GE(dev->Count("CopyRect"), 1);

	// One exactly twice as tall, with the new one at its middle, keeps only its upper half.
	TC::Target* tall = AddTarget(TC::RenderTarget, 0x2000, 64, 64);
	const u32 half = 0x2000 + (tall->end_block - 0x2000 + 1) / 2;
	TC::Target* mid = cache->CreateTarget({.TEX0 = MakeTEX0(half, 1, PSMCT32), .size = {64, 32}, .valid_size = {64, 32}, .scale = 1.0f,
		.type = TC::RenderTarget, .preserve_target = false});
	ASSERT_NE(mid, nullptr);
	EXPECT_EQ(tall->valid_rect, (GSRect{0, 0, 64, 32}));
	ExpectCountersMatchHeld();
}

// A target made for a draw right after a clear the renderer did in local
// memory holds the cleared value, whether it loads everything or only what
// recent transfers wrote.
TEST_F(Preload, TargetsMadeAfterALocalClearHoldTheClearedValue)
{
	struct Case
	{
		u32 psm;
		int type;
		u32 value;
		bool preload;
	};
	constexpr Case cases[] = {
		{PSMZ32, TC::DepthStencil, 0x00ABCDEFu, true},
		{PSMZ24, TC::DepthStencil, 0x00123456u, false},
		{PSMZ16, TC::DepthStencil, 0x00007531u, true},
		{PSMCT32, TC::RenderTarget, 0x80402010u, false},
	};
	dev->convertStretches = true;
	GSLocalMemory& mem = g_gs_renderer->mem;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "psm " << c.psm << (c.preload ? " preload" : ""));
		const u32 bp = 0x800, bw = 2;
		const GSRect r{0, 0, 128, 64};
		const auto write = GSLocalMemory::PsmTable[c.psm].writePixel;
		for (int y = r.top; y < r.bottom; y++)
			for (int x = r.left; x < r.right; x++)
				(mem.*write)(x, y, c.value, bp, bw);
		GSState::gsDrawNumber = 20;
		Transfers().clear();
		AddTransfer(bp, bw, c.psm, r, 3, 20);

		TC::Target* t = cache->CreateTarget({.TEX0 = MakeTEX0(bp, bw, c.psm), .size = {128, 64}, .valid_size = {128, 64}, .scale = 1.0f,
			.type = c.type, .preload = c.preload, .preserve_target = false, .draw_rect = {0, 0, 32, 32}});
		ASSERT_NE(t, nullptr);
		t->Update();
		const std::vector<u8> before(mem.memory, mem.memory + GSLocalMemory::Size);
		std::memset(mem.memory, 0, GSLocalMemory::Size);
		cache->ReadTarget(t, r);
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(c.psm);
		const u32 keep = info.bitsPerPixel == 16 ? 0xFFFF : c.psm == PSMZ24 ? 0x00FFFFFF : 0xFFFFFFFF;
		EXPECT_EQ(ReadBackMismatches(before, mem, GSOffset(bp, bw, c.psm), r, info.bitsPerPixel, keep), 0u);
		cache->RemoveAll(true, true, true);
		ExpectCountersMatchHeld();
	}
}

// A new colour target with nothing to load holds corrected alpha from the start; one still to load, a
// format without alpha or a depth target does not, and is stamped a draw later.
TEST_F(Preload, NewTargetsStartCorrectedOnlyWithNothingToLoad)
{
	struct Case
	{
		u32 psm;
		int type;
		bool preload;
		bool corrected;
	};
	constexpr Case cases[] = {
		{PSMCT32, TC::RenderTarget, false, true},
		{PSMCT16, TC::RenderTarget, false, true},
		{PSMCT32, TC::RenderTarget, true, false},
		{PSMCT24, TC::RenderTarget, false, false},
		{PSMZ32, TC::DepthStencil, false, false},
	};
	GSState::gsDrawNumber = 40;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "psm " << c.psm << (c.preload ? " preload" : ""));
		Transfers().clear();
		TC::Target* t = cache->CreateTarget({.TEX0 = MakeTEX0(0x1000, 1, c.psm), .size = {64, 32}, .valid_size = {64, 32}, .scale = 1.0f,
			.type = c.type, .preload = c.preload, .preserve_target = false, .draw_rect = {0, 0, 64, 32}});
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->dirty.empty(), !c.preload);
		EXPECT_EQ(t->alpha_corrected, c.corrected);
		EXPECT_EQ(t->last_draw, c.corrected ? 40u : 41u);
		cache->RemoveTarget(t);
	}
}

// The channels a new target holds follow FBMSK in its 32-bit form, for 16-bit formats too.
TEST_F(Preload, NewTargetChannelsFollowTheFrameMask)
{
	struct Case
	{
		u32 psm;
		u32 fbmsk;
		bool rgb, alpha;
	};
	constexpr Case cases[] = {
		{PSMCT32, 0, true, true},
		{PSMCT32, 0xFF000000u, true, false},
		{PSMCT32, 0x00FFFFFFu, false, true},
		{PSMCT16, 0, true, true},
		{PSMCT16, 0x80000000u, true, false},
		{PSMCT16, 0x00F8F8F8u, false, true},
		{PSMCT16, 0x00070707u, true, true}, // bits a 16-bit pixel does not have
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "psm " << c.psm << " fbmsk " << std::hex << c.fbmsk);
		Transfers().clear();
		TC::Target* t = cache->CreateTarget({.TEX0 = MakeTEX0(0x1000, 1, c.psm), .size = {64, 32}, .valid_size = {64, 32}, .scale = 1.0f,
			.type = TC::RenderTarget, .fbmsk = c.fbmsk, .preserve_target = false, .draw_rect = {0, 0, 64, 32}});
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->valid_rgb, c.rgb);
		EXPECT_EQ(t->valid_alpha_low, c.alpha);
		EXPECT_EQ(t->valid_alpha_high, c.alpha);
		cache->RemoveTarget(t);
	}
}
