// Target creation, the target finders and the target-height records.

#include "TexCacheFixture.h"

using namespace texcache;

TEST_F(CacheTest, CreatedTargetsArePooledCountedAndListed)
{
	TC::Target* t = TC::Target::Create(MakeTEX0(0x100, 2, PSMCT24), 100, 50, 1.5f, TC::RenderTarget, true);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->texture->GetWidth(), 150);
	EXPECT_EQ(t->texture->GetHeight(), 75);
	EXPECT_TRUE(t->texture->IsRenderTarget());
	EXPECT_EQ(t->end_block, 0x100u);
	EXPECT_EQ(t->alpha_max, 128);
	EXPECT_EQ(cache->targets[0][cache->targets[0].Begin()], t);
	TC::Target* z = TC::Target::Create(MakeTEX0(0x200, 1, PSMZ24), 64, 64, 1.0f, TC::DepthStencil, false);
	ASSERT_NE(z, nullptr);
	EXPECT_TRUE(z->texture->IsDepthStencil());
	EXPECT_EQ(z->texture->GetState(), GSTexture::State::Invalidated);
	ExpectCountersMatchHeld();

	dev->failNextSurfaces = 2;
	g_gs_device->PurgePool();
	EXPECT_EQ(TC::Target::Create(MakeTEX0(0, 1, PSMCT32), 64, 64, 1.0f, TC::RenderTarget, true), nullptr);
	EXPECT_EQ(TargetCount(TC::RenderTarget), 1u);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, FindersPreferTheMostRecentTarget)
{
	TC::Target* old_rt = AddTarget(TC::RenderTarget, 0, 64, 64);
	TC::Target* new_rt = AddTarget(TC::RenderTarget, 0, 64, 64);
	TC::Target* z = AddTarget(TC::DepthStencil, 0x1000, 64, 64, 1.0f, PSMZ32);
	EXPECT_EQ(cache->FindOverlappingTarget(10, 20), new_rt);
	EXPECT_EQ(cache->FindOverlappingTarget(0x1000, 0x1001), z);
	EXPECT_EQ(cache->FindOverlappingTarget(0x2000, 0x2100), nullptr);
	EXPECT_EQ(cache->FindOverlappingTargetForRect(0x1000, 1, PSMCT32, GSRect{0, 0, 8, 8}), z);

	// Found by base and width, and moved to the front.
	EXPECT_EQ(cache->FindTargetByBPAndWidth(0, 1, TC::RenderTarget, 0), new_rt);
	old_rt->TEX0.TBW = 2;
	EXPECT_EQ(cache->FindTargetByBPAndWidth(0, 2, TC::RenderTarget, 0), old_rt);
	EXPECT_EQ(cache->targets[0][cache->targets[0].Begin()], old_rt);
	EXPECT_EQ(cache->FindTargetByBPAndWidth(0, 2, TC::RenderTarget, 1000), nullptr); // does not reach the asked end

	// A base a whole number of rows of pages further on counts with the inside-target level.
	EXPECT_EQ(cache->FindTargetByBPAndWidth(64, 1, TC::RenderTarget, 0), nullptr);
	cache->settings.TextureInsideTargetLevel = 1;
	EXPECT_EQ(cache->FindTargetByBPAndWidth(32, 1, TC::RenderTarget, 0), new_rt);

	EXPECT_EQ(cache->FindTargetByBP(0x1000, PSMZ32), z);
	EXPECT_EQ(cache->FindTargetByBP(0x1000, PSMCT32), nullptr);
	EXPECT_TRUE(cache->HasTargetInFrontAt(0x1000));
	EXPECT_FALSE(cache->HasTargetInFrontAt(0x40));

	TC::Target* inner = AddTarget(TC::DepthStencil, 0x1020, 64, 32, 1.0f, PSMZ32);
	EXPECT_EQ(cache->FindTargetInsideTarget(z, TC::DepthStencil, PSMCT32), inner);
	EXPECT_EQ(cache->FindTargetInsideTarget(z, TC::DepthStencil, PSMCT16), nullptr);
}

TEST_F(CacheTest, TargetHeightsRememberTheLargestSize)
{
	EXPECT_EQ(cache->GetTargetSize(0, 10, 0, 640, 448, false), (GSIntPair{640, 448}));
	EXPECT_EQ(cache->GetTargetSize(0, 10, 0, 640, 512, true), (GSIntPair{640, 512}));
	// Without grow the stored, larger size comes back.
	EXPECT_EQ(cache->GetTargetSize(0, 10, 0, 320, 224, false), (GSIntPair{640, 512}));
	EXPECT_EQ(cache->GetTargetSize(0, 10, 2, 320, 224, false), (GSIntPair{320, 224}));
	EXPECT_EQ(cache->target_heights.size(), 2u);

	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32, 2.0f);
	const TC::TargetGrowth g = TC::ComputeTargetGrowth(128, 16, 2.0f, t);
	EXPECT_TRUE(g.narrower);
	EXPECT_FALSE(g.lower);
	EXPECT_EQ(g.new_unscaled_size, (GSIntPair{128, 32}));
	EXPECT_EQ(g.new_scaled_size, (GSIntPair{256, 64}));
	EXPECT_EQ(g.old_scaled_rect, (GSRect{0, 0, 128, 64}));
}

TEST(TargetSearch, BlockRangesIntersectAcrossTheWrap)
{
	struct Case
	{
		u32 a0, a1, b0, b1;
		bool meet;
	};
	constexpr Case cases[] = {{0, 10, 10, 20, true}, {0, 10, 11, 20, false}, {16380, 16390, 0, 3, true}, {16380, 16390, 7, 9, false},
		{100, 200, 16380, 16383, false}};
	for (const Case& c : cases)
		EXPECT_EQ(TC::BlockRangesIntersect(c.a0, c.a1, c.b0, c.b1), c.meet) << c.a0 << ".." << c.a1 << " " << c.b0 << ".." << c.b1;
}

// A target found by its base for a format it shares channels with; a 24-bit target with valid alpha counts as 32-bit.
TEST_F(CacheTest, FindTargetByBPMatchesFormatsSharingChannels)
{
	struct Case
	{
		u32 target_psm;
		bool alpha;
		u32 psm;
		bool found;
	};
	constexpr Case cases[] = {
		{PSMCT32, true, PSMCT32, true},
		{PSMCT32, true, PSMCT16, true},
		{PSMCT16, true, PSMT8, true},
		{PSMCT32, true, PSMT8H, true},
		{PSMCT24, false, PSMT8H, false},
		{PSMCT24, true, PSMT8H, true},
		{PSMT4HL, true, PSMT4HH, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "target " << c.target_psm << " asked " << c.psm);
		TC::Target* t = AddTarget(TC::RenderTarget, 0x800, 64, 64, 1.0f, c.target_psm);
		t->valid_alpha_low = t->valid_alpha_high = c.alpha;
		EXPECT_EQ(cache->FindTargetByBP(0x800, c.psm), c.found ? t : nullptr);
		cache->RemoveTarget(t);
	}
}

// A depth target's colour bits copied into a colour target: a pending depth clear becomes the colour of
// the same 32 bits; drawn depth goes through the 24-bit depth-to-colour conversion, colour channels only,
// block by block.
TEST_F(CacheTest, CopyRGBFromDepthToColor)
{
	for (const bool cleared : {true, false})
	{
		SCOPED_TRACE(cleared);
		TC::Target* t = AddTarget(TC::RenderTarget, 0x800, 64, 32);
		TC::Target* z = AddTarget(TC::DepthStencil, 0x800, 64, 32, 1.0f, PSMZ32);
		if (cleared)
			g_gs_device->ClearDepth(z->texture, 0.5f);
		else
			static_cast<fakegs::FakeTexture*>(z->texture)->Commit();
		dev->stretchSelectors.clear();
		ASSERT_TRUE(cache->CopyRGBFromDepthToColor(t, z));
		EXPECT_TRUE(t->valid_rgb);
		if (cleared)
		{
			ASSERT_EQ(t->texture->GetState(), GSTexture::State::ClearPending);
			EXPECT_EQ(t->texture->GetClearColor(), 0x80000000u);
		}
		else
		{
			// One stretch per run of blocks that lie side by side in both layouts.
			ASSERT_FALSE(dev->stretchSelectors.empty());
			for (const ShaderConvertSelector& sel : dev->stretchSelectors)
			{
				EXPECT_EQ(sel.Shader(), ShaderConvert::DEPTH32_TO_RGB8);
				EXPECT_EQ(sel.Mask(), 7);
			}
		}
		cache->RemoveAll(true, true, true);
	}
}
