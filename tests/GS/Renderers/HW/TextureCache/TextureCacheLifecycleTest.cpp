// Ageing of sources, targets, height records and the hash cache; palettes;
// replacements injected into the hash cache.

#include "TexCacheFixture.h"

#include <random>

using namespace texcache;

// A lifetime of n means that the source is still there after n calls to IncAge and gone after the
// next. The 30-frame cases have preloading on, a texture of their own and a modest size; changing
// one of these drops them to 3.
TEST_F(CacheTest, SourcesLiveThreeOrThirtyFrames)
{
	struct Case
	{
		const char* what;
		u8 preload;
		u32 tw, th;
		bool hashed;
		int lifetime;
	};
	constexpr Case cases[] = {
		{"small, preloading", 2, 6, 6, false, 30},
		{"small, no preloading", 0, 6, 6, false, 3},
		{"hash-cache texture", 2, 6, 6, true, 3},
		{"2048 wide", 2, 11, 3, false, 3},
		{"1024 x 512", 2, 10, 9, false, 3},
		{"1024 x 256", 2, 10, 8, false, 30},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		cache->settings.TexturePreloadLevel = c.preload;
		TC::Source* s = AddSource(0, PSMCT32, c.tw, c.th);
		if (c.hashed)
		{
			// The source now uses a texture owned by the hash cache, so its bytes count there and
			// no longer under sources. The counter check below covers that move.
			TC::HashCacheEntry* e = AddHashEntry(1, 0);
			cache->ReplaceSourceTexture(s, e->texture, 1.0f, s->unscaled_size, e, false);
		}
		for (int f = 0; f < c.lifetime; f++)
			cache->IncAge();
		EXPECT_TRUE(HasSource(s));
		cache->IncAge();
		EXPECT_FALSE(HasSource(s));
		ExpectCountersMatchHeld();
		cache->RemoveAll(true, true, true);
	}
}

TEST_F(CacheTest, OldTargetsStayOnlyWhileTheyHoldSomethingLocalMemoryLacks)
{
	TC::Target* kept = AddTarget(TC::RenderTarget, 0, 64, 32);
	TC::Target* stale = AddTarget(TC::RenderTarget, 0x800, 64, 32);
	// The dirty rectangle covers the whole target, so local memory has newer data for all of it
	// and nothing is lost by dropping it.
	stale->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 1, 0xF, false));
	TC::Target* young = AddTarget(TC::DepthStencil, 0x1000, 64, 32);
	TC::Source* from_stale = AddSource(0x2000);
	from_stale->from_target = stale;
	// AddSource charged the texture to the sources, but one made from a target is counted with the
	// targets, so the bytes are moved by hand.
	cache->source_memory_usage -= TC::TextureBytes(from_stale->texture);
	cache->target_memory_usage += TC::TextureBytes(from_stale->texture);

	// An age of 60 is still allowed; the step to 61 is the one that makes a target a candidate for
	// removal.
	for (int f = 0; f < 60; f++)
	{
		young->age = 0; // a lookup each frame
		cache->IncAge();
	}
	EXPECT_EQ(TargetCount(TC::RenderTarget), 2u);
	young->age = 0;
	cache->IncAge();
	// Frame 61: the fully dirty one goes with its sources, the other waits again.
	ASSERT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_EQ(cache->targets[0][cache->targets[0].Begin()], kept);
	// Being kept sets the age back to 10 and not to 0, so it passes 60 again after 51 more frames.
	EXPECT_EQ(kept->age, 10);
	EXPECT_FALSE(HasSource(from_stale));
	ExpectCountersMatchHeld();

	// An old target that another overlaps goes however much it holds.
	AddTarget(TC::DepthStencil, 0x10, 64, 32);
	// The new depth target starts at block 16, inside the blocks 0 to 31 that this one covers.
	// Setting the age by hand saves the wait: one more frame takes it past the limit.
	kept->age = 60;
	cache->IncAge();
	EXPECT_EQ(TargetCount(TC::RenderTarget), 0u);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, TargetHeightRecordsDieAfter120Frames)
{
	cache->target_heights.InsertFront(TC::TargetHeightElem{1, 64, 64, 0});
	// Age 120 is the last one at which the record is kept; the 121st call removes it.
	for (int f = 0; f < 120; f++)
		cache->IncAge();
	ASSERT_EQ(cache->target_heights.size(), 1u);
	EXPECT_EQ(cache->target_heights[cache->target_heights.Begin()].age, 120u);
	cache->IncAge();
	EXPECT_EQ(cache->target_heights.size(), 0u);
}

TEST_F(CacheTest, HashCacheAgesUnreferencedEntriesAndTrimsTo800)
{
	struct Case
	{
		u32 entries;
		size_t after_one_frame;
	};
	// One unreferenced entry among many referenced ones.
	for (const Case c : {Case{801, 800}, Case{800, 800}})
	{
		SCOPED_TRACE(c.entries);
		for (u32 i = 0; i < c.entries; i++)
			AddHashEntry(i + 1, i == 0 ? 0 : 1);
		// At 801 entries the unreferenced one goes on its first frame, long before its normal age
		// limit. At 800 nothing needs trimming and it stays.
		cache->IncAge();
		EXPECT_EQ(cache->hash_cache.size(), c.after_one_frame);
		ExpectCountersMatchHeld();
		// The next case uses the same hashes again, so the entries must be gone first.
		cache->RemoveAll(false, false, true);
	}

	TC::HashCacheEntry* held = AddHashEntry(1, 1);
	AddHashEntry(2, 0);
	// The unreferenced entry outlives 30 frames and goes on the 31st.
	for (int f = 0; f < 30; f++)
		cache->IncAge();
	EXPECT_EQ(cache->hash_cache.size(), 2u);
	cache->IncAge();
	ASSERT_EQ(cache->hash_cache.size(), 1u);
	EXPECT_EQ(&cache->hash_cache.begin()->second, held);
	for (int f = 0; f < 100; f++)
		cache->IncAge();
	EXPECT_EQ(cache->hash_cache.size(), 1u);
	// A referenced entry does not age at all: its age is still 0 after 131 frames.
	EXPECT_EQ(held->age, 0);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, InjectedReplacementsTakeOverEntriesAndTheirSources)
{
	TC::HashCacheKey fresh;
	fresh.TEX0Hash = 99;
	GSTexture* r1 = NewTexture(32, 32);
	cache->InjectReplacementTexture(fresh, r1, {0x10, 0x80});
	const TC::HashCacheEntry& e = cache->hash_cache.at(fresh);
	EXPECT_EQ(e.refcount, 1u);
	EXPECT_TRUE(e.is_replacement);
	EXPECT_TRUE(e.alpha_known);
	EXPECT_EQ(e.alpha_max, 0x80);
	// No source uses this entry, and 40 frames is past the limit for unreferenced ones. The
	// reference it was injected with is what keeps it.
	for (int f = 0; f < 40; f++)
		cache->IncAge();
	EXPECT_EQ(cache->hash_cache.count(fresh), 1u);

	// A key already decoded from local memory: its users switch to the replacement.
	TC::HashCacheEntry* decoded = AddHashEntry(5, 0);
	TC::Source* user = AddSource(0);
	cache->ReplaceSourceTexture(user, decoded->texture, 1.0f, user->unscaled_size, decoded, false);
	// Saved now because the injection overwrites the pointer in the entry.
	GSTexture* old = decoded->texture;
	GSTexture* r2 = NewTexture(16, 16);
	TC::HashCacheKey key;
	key.TEX0Hash = 5;
	// Read after r2 is created, so the only change left to see is the old texture going back to
	// the pool. Growth by exactly its size shows that it was recycled once, although both the
	// source and the entry pointed to it.
	const u64 pool = g_gs_device->GetPoolMemoryUsage();
	cache->InjectReplacementTexture(key, r2, {0, 0x80});
	EXPECT_EQ(user->texture, r2);
	EXPECT_EQ(decoded->texture, r2);
	EXPECT_TRUE(decoded->is_replacement);
	EXPECT_EQ(g_gs_device->GetPoolMemoryUsage(), pool + old->GetMemUsage());
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, PalettesAreSharedByContentAndPurgedWhenUnheld)
{
	u32 clut[256];
	for (u32 i = 0; i < 256; i++)
		clut[i] = (i << 24) | i;
	// The last argument asks for a texture. The first lookup makes the palette without one, and
	// the second finds the same palette and adds it.
	auto a = cache->LookupPalette(clut, 16, false);
	auto b = cache->LookupPalette(clut, 16, true);
	EXPECT_EQ(a, b);
	ASSERT_NE(b->GetPaletteTexture(), nullptr);
	EXPECT_EQ(b->alpha_min, 0);
	EXPECT_EQ(b->alpha_max, 15);
	// The first 16 colours are the same, but the palette size is part of the key.
	EXPECT_NE(cache->LookupPalette(clut, 256, false), a);
	ExpectCountersMatchHeld();

	// A failed texture leaves a palette without one, and says so (the pool retries once).
	dev->failNextSurfaces = 2;
	// New contents force a miss; the earlier palette already has its texture and would not need to
	// allocate.
	clut[0] = 0x12345678;
	auto c = cache->LookupPalette(clut, 16, true);
	EXPECT_EQ(c->GetPaletteTexture(), nullptr);
	EXPECT_TRUE(fakegs::Logged("Failed to allocate 16x1 texture for palette"));

	// Past 4096 palettes, the next miss drops those nobody holds.
	for (u32 i = 0; i < 4100; i++)
	{
		// A different colour gives each pass a new key, and the returned pointer is dropped at
		// once, so these palettes have no holder.
		clut[1] = i + 1000;
		cache->LookupPalette(clut, 16, false);
	}
	EXPECT_LT(cache->palette_maps[0].size(), 4096u);
	// Looked up through the palette's own colours, because the local array has changed since.
	EXPECT_EQ(cache->LookupPalette(a->clut, 16, false), a); // still held here
	a.reset();
	b.reset();
	c.reset();
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, AttachedPalettesComeFromTheRendererClut)
{
	// Written in place so that AttachPaletteToSource finds known colours. Alpha stops at 200,
	// which tells a range taken from the palette apart from the default maximum of 255.
	u32* clut = const_cast<u32*>(g_gs_renderer->mem.clut->GetBuffer32());
	for (u32 i = 0; i < 256; i++)
		clut[i] = (std::min(i, 200u) << 24) | i;
	TC::Source* s = AddSource(0, PSMT8);
	cache->AttachPaletteToSource(s, 256, true, true);
	ASSERT_TRUE(s->palette_obj);
	EXPECT_EQ(s->palette_texture, s->palette_obj->GetPaletteTexture());
	EXPECT_TRUE(s->alpha_known);
	EXPECT_EQ(s->alpha_max, 200);

	// An 8H texture made from a target reads only the indices its alpha can hold.
	TC::Target* t = AddTarget(TC::RenderTarget, 0x1000, 64, 64);
	// The 8H index lies in the alpha byte, so a target alpha of 10 to 20 limits the indices to 10
	// to 20. Entry i has alpha i there, hence the range expected below; the whole palette would
	// give 0 to 200.
	t->valid_alpha_high = true;
	t->alpha_min = 10;
	t->alpha_max = 20;
	TC::Source* h = AddSource(0x2000, PSMT8H);
	h->from_target = t;
	cache->source_memory_usage -= TC::TextureBytes(h->texture);
	cache->target_memory_usage += TC::TextureBytes(h->texture);
	cache->AttachPaletteToSource(h, 256, false, true);
	EXPECT_EQ(h->palette_texture, nullptr);
	EXPECT_EQ(h->alpha_min, 10);
	EXPECT_EQ(h->alpha_max, 20);

	GSTexture* gpu = NewTexture(256, 1);
	// Attaching a bare texture drops the shared palette and its known alpha range. The texture
	// still belongs to the test, which recycles it below, and none of the cache's counters include
	// it.
	cache->AttachPaletteToSource(s, gpu);
	EXPECT_FALSE(s->palette_obj);
	EXPECT_EQ(s->palette_texture, gpu);
	EXPECT_FALSE(s->alpha_known);
	EXPECT_EQ(s->alpha_max, 255);
	g_gs_device->Recycle(gpu);
	ExpectCountersMatchHeld();
}
