// Targets inside targets, and writes done by the software path.

#include "TexCacheFixture.h"

using namespace texcache;

TEST_F(CacheTest, NewerTargetsInsideAreCopiedIn)
{
	dev->convertStretches = true;
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 128, 64);
	t->TEX0.TBW = 2;
	t->end_block = GSLocalMemory::GetEndBlockAddress(0, 2, PSMCT32, t->valid_rect);
	t->last_draw = 1;
	TC::Target* m = AddTarget(TC::RenderTarget, 32, 64, 32); // page 1: column 1 of row 0
	m->TEX0.TBW = 1;
	m->last_draw = 2;
	m->valid_rgb = m->valid_alpha_low = m->valid_alpha_high = true;
	m->drawn_rect = m->valid_rect;
	auto* mt = static_cast<fakegs::FakeTexture*>(m->texture);
	mt->Commit();
	std::fill(reinterpret_cast<u32*>(mt->bytes.data()), reinterpret_cast<u32*>(mt->bytes.data() + mt->bytes.size()), 0x12345678u);

	cache->CopyNewerOverlappingTargets(t, nullptr); // off unless textures may lie inside targets
	EXPECT_EQ(TargetCount(TC::RenderTarget), 2u);
	cache->settings.TextureInsideTargetLevel = 1;
	cache->CopyNewerOverlappingTargets(t, nullptr);
	EXPECT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_EQ(*static_cast<fakegs::FakeTexture*>(t->texture)->Pixel(70, 5), 0x12345678u);
	EXPECT_EQ(*static_cast<fakegs::FakeTexture*>(t->texture)->Pixel(5, 5), 0u);
	EXPECT_TRUE(t->valid_rgb);
	ExpectCountersMatchHeld();
}

// What comes across takes the alpha form of the target it joins.
TEST_F(CacheTest, ATargetCopiedInComesInTheAlphaFormOfTheOneItJoins)
{
	dev->convertStretches = true;
	cache->settings.TextureInsideTargetLevel = 1;
	for (const bool outer_corrected : {false, true})
	{
		SCOPED_TRACE(outer_corrected);
		cache->RemoveAll(true, true, true);
		TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64);
		t->last_draw = 1;
		t->alpha_corrected = outer_corrected;
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		TC::Target* m = AddTarget(TC::RenderTarget, 32, 64, 32); // the second page row
		m->last_draw = 2;
		m->alpha_corrected = !outer_corrected;
		m->alpha_min = 0x20;
		m->alpha_max = 0x40;
		m->valid_rgb = m->valid_alpha_low = m->valid_alpha_high = true;
		m->drawn_rect = m->valid_rect;
		auto* mt = static_cast<fakegs::FakeTexture*>(m->texture);
		mt->Commit();
		std::fill(reinterpret_cast<u32*>(mt->bytes.data()), reinterpret_cast<u32*>(mt->bytes.data() + mt->bytes.size()), 0x40345678u);
		cache->CopyNewerOverlappingTargets(t, nullptr);
		ASSERT_EQ(TargetCount(TC::RenderTarget), 1u);
		// Doubled alpha in a corrected target, as stored in a plain one.
		EXPECT_EQ(*static_cast<fakegs::FakeTexture*>(t->texture)->Pixel(3, 40), outer_corrected ? 0x80345678u : 0x20345678u);
		EXPECT_EQ(t->alpha_corrected, outer_corrected);
		EXPECT_EQ(t->alpha_max, 0x40);
	}
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, SoftwareWritesDropOrDirtyTargets)
{
	// A write from the target's base with every channel: nothing valid is left, the target goes.
	TC::Target* a = AddTarget(TC::RenderTarget, 0, 64, 64);
	a->valid_rgb = a->valid_alpha_low = a->valid_alpha_high = true;
	cache->InvalidateTargetsForBlockRange(0, 63, PSMCT32, 1, 0, false);
	EXPECT_EQ(TargetCount(TC::RenderTarget), 0u);

	// Alpha masked: the target keeps its alpha.
	TC::Target* b = AddTarget(TC::RenderTarget, 0x100, 64, 64);
	b->valid_rgb = b->valid_alpha_low = b->valid_alpha_high = true;
	cache->InvalidateTargetsForBlockRange(0x100, 0x13F, PSMCT32, 1, 0xFF000000, false);
	ASSERT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_FALSE(b->valid_rgb);
	EXPECT_TRUE(b->valid_alpha_high);

	// A write into the middle of another target of the same width dirties the written page rows.
	TC::Target* c = AddTarget(TC::RenderTarget, 0x200, 64, 128);
	cache->InvalidateTargetsForBlockRange(0x220, 0x23F, PSMCT32, 1, 0, false);
	ASSERT_EQ(c->dirty.size(), 1u);
	EXPECT_EQ(c->dirty[0].rect, (GSRect{0, 32, 64, 64}));

	// Depth targets in the range go.
	AddTarget(TC::DepthStencil, 0x400, 64, 32, 1.0f, PSMZ32);
	cache->InvalidateTargetsForBlockRange(0x400, 0x41F, PSMZ32, 1, 0, false);
	EXPECT_EQ(TargetCount(TC::DepthStencil), 0u);
	ExpectCountersMatchHeld();
}
