// Removal, texture replacement and resizing keep the four counters exact.

#include "TexCacheFixture.h"

#include <random>

using namespace texcache;

// Fills a texture cache through the fixture's helpers, then removes, rebinds or resizes what it
// holds and checks who survives. Sources, targets, hash entries and palettes depend on each other
// here: a source can borrow a hash entry's texture, so dropping one side has to settle the other.
// ExpectCountersMatchHeld closes most steps by comparing the byte counters with what the cache
// still holds. The last test mixes these operations at random and asks for that match after each
// step.
TEST_F(CacheTest, RemoveAllWithTargetsStillDropsSourcesAndPalettes)
{
	AddSource(0);
	AddTarget(TC::RenderTarget, 0x100, 64, 64);
	AddHashEntry(1, 0);
	u32 clut[16] = {1, 2, 3};
	cache->LookupPalette(clut, 16, true);
	cache->SetTemporaryZ(g_gs_device->CreateDepthStencil(64, 64));

	// Only the second flag, for targets, is set, yet sources, palettes and the temporary Z go too.
	// The hash entry stays because the third flag is false.
	cache->RemoveAll(false, true, false);
	EXPECT_TRUE(cache->source_map.all_sources.empty());
	EXPECT_TRUE(cache->palette_maps[0].empty());
	EXPECT_EQ(TargetCount(TC::RenderTarget), 0u);
	EXPECT_EQ(cache->GetTemporaryZ(), nullptr);
	EXPECT_EQ(cache->source_memory_usage, 0u);
	EXPECT_EQ(cache->target_memory_usage, 0u);
	EXPECT_EQ(cache->hash_cache.size(), 1u);
	ExpectCountersMatchHeld();
}

// Two sources share one entry's texture, so the entry counts its users. Its age restarts only when
// that count reaches 0: at 1 user it is still 20, at 0 users it is 0.
TEST_F(CacheTest, LastSourceOfAnEntryRestartsItsAge)
{
	TC::HashCacheEntry* e = AddHashEntry(3, 0);
	e->age = 20;
	TC::Source* a = AddSource(0);
	TC::Source* b = AddSource(0x40);
	cache->ReplaceSourceTexture(a, e->texture, 1.0f, a->unscaled_size, e, false);
	cache->ReplaceSourceTexture(b, e->texture, 1.0f, b->unscaled_size, e, false);
	EXPECT_EQ(e->refcount, 2u);
	ExpectCountersMatchHeld();

	// A new texture for a source releases the entry's reference, not its texture.
	GSTexture* own = NewTexture(64, 64);
	cache->ReplaceSourceTexture(a, own, 1.0f, {64, 64}, nullptr, false);
	EXPECT_EQ(e->refcount, 1u);
	EXPECT_EQ(e->age, 20);
	ExpectCountersMatchHeld();
	cache->source_map.RemoveAt(b);
	EXPECT_EQ(e->refcount, 0u);
	EXPECT_EQ(e->age, 0);
	EXPECT_NE(e->texture, nullptr);
	ExpectCountersMatchHeld();
}

// A source that borrows an entry's texture would point at something the cache no longer holds once
// the entry is cleared, so it has to go as well. A source without an entry is not affected.
TEST_F(CacheTest, ClearingTheHashCacheAloneDropsItsUsers)
{
	TC::HashCacheEntry* e = AddHashEntry(3, 0);
	TC::Source* user = AddSource(0);
	TC::Source* other = AddSource(0x40);
	cache->ReplaceSourceTexture(user, e->texture, 1.0f, user->unscaled_size, e, false);
	cache->RemoveAll(false, false, true);
	EXPECT_FALSE(HasSource(user));
	EXPECT_TRUE(HasSource(other));
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, RemovedSourcesLeaveEveryPageList)
{
	// 256 x 256 C32 covers 4 pages across and 8 down; 64 x 64 covers 2.
	TC::Source* s = AddSource(0, PSMCT32, 8, 8);
	TC::Source* t = AddSource(0, PSMCT32, 6, 6);
	size_t listed = 0;
	for (auto& page : cache->source_map.pages)
		listed += page.size();
	// A C32 page is 64 x 32 texels and the sizes above are log2 values. 8, 8 gives 256/64 x 256/32
	// = 32 list entries, and 6, 6 gives 1 x 2 = 2.
	EXPECT_EQ(listed, 32u + 2u);
	cache->source_map.RemoveAt(s);
	listed = 0;
	for (auto& page : cache->source_map.pages)
		listed += page.size();
	EXPECT_EQ(listed, 2u);
	// Both sources start at block 0 and so shared page 0. The one left in its list must be t, not
	// a stale link to s.
	EXPECT_EQ(cache->source_map.pages[0][cache->source_map.pages[0].Begin()], t);
}

TEST_F(CacheTest, ResizeKeepsContentsClearsAndCounters)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 8, 8);
	auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
	// The row goes into the top byte and the column into the low bits, so a shifted or mixed-up
	// copy shows: pixel (7, 7) is 0x07000007.
	for (int y = 0; y < 8; y++)
		for (int x = 0; x < 8; x++)
			*tex->Pixel(x, y) = 0x01000000u * y + x;
	// The pixels were written directly, so the state is set by hand. With a clear still pending, a
	// resize would carry the clear over and copy nothing.
	tex->SetState(GSTexture::State::Valid);

	const size_t surfaces = dev->surfacesCreated;
	EXPECT_TRUE(cache->ResizeTexture(t, 8, 8, true, false, {}, false));
	EXPECT_EQ(t->texture, tex); // same size, no offset: nothing happens
	EXPECT_EQ(static_cast<size_t>(dev->surfacesCreated), surfaces);

	ASSERT_TRUE(cache->ResizeTexture(t, 16, 12, true, false, {}, false));
	auto* grown = static_cast<fakegs::FakeTexture*>(t->texture);
	ASSERT_NE(grown, tex);
	EXPECT_EQ(grown->GetWidth(), 16);
	EXPECT_EQ(t->unscaled_size, (GSIntPair{16, 12}));
	EXPECT_EQ(*grown->Pixel(7, 7), 0x07000007u);
	ExpectCountersMatchHeld();

	// With an offset the old picture goes into the given area.
	ASSERT_TRUE(cache->ResizeTexture(t, 16, 12, true, true, GSRect{0, 0, 16, 12}, false));
	// The size is still 16 x 12, but the offset flag forces a new texture. The early return needs
	// an equal size and no offset.
	EXPECT_NE(t->texture, grown);
	EXPECT_EQ(dev->Count("StretchRect"), 1);

	// A pending clear carries over without a copy.
	g_gs_device->ClearRenderTarget(t->texture, 0xAABBCCDD);
	const int copies = dev->Count("CopyRect");
	ASSERT_TRUE(cache->ResizeTexture(t, 32, 32, true, false, {}, false));
	EXPECT_EQ(t->texture->GetState(), GSTexture::State::ClearPending);
	EXPECT_EQ(t->texture->GetClearColor(), 0xAABBCCDDu);
	EXPECT_EQ(dev->Count("CopyRect"), copies);
	ExpectCountersMatchHeld();

	// A failed allocation says so and leaves the target alone.
	GSTexture* before = t->texture;
	dev->failNextSurfaces = 2; // the pool retries once
	// An empty pool makes the resize ask for a new surface. A pooled 64 x 64 texture could satisfy
	// it without meeting the failure set up above.
	g_gs_device->PurgePool();
	EXPECT_FALSE(cache->ResizeTexture(t, 64, 64, true, false, {}, false));
	EXPECT_TRUE(fakegs::Logged("(ResizeTexture) Failed to allocate 64x64 texture from 32x32 texture"));
	EXPECT_EQ(t->texture, before);
	EXPECT_EQ(t->unscaled_size, (GSIntPair{32, 32}));
	ExpectCountersMatchHeld();

	// keep_old leaves the old texture to its owner and counts both.
	ASSERT_TRUE(cache->ResizeTexture(t, 64, 64, false, false, {}, true));
	EXPECT_EQ(cache->target_memory_usage, TC::TextureBytes(t->texture) + TC::TextureBytes(before));
	// With keep_old the caller takes over the old texture, its counted bytes included: it
	// subtracts them and recycles the texture, or the counter stays too high.
	cache->target_memory_usage -= TC::TextureBytes(before);
	g_gs_device->Recycle(before);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, TemporaryRecords)
{
	cache->SetTemporaryZInfo(0x1234, 5, 6);
	TC::TemporaryZInfo saved = cache->GetTemporaryZInfo();
	EXPECT_EQ(saved.ZBP, 0x1234u);
	cache->SetTemporaryZInfo(1, 2, 3);
	cache->RestoreTemporaryZInfo(saved);
	// offset_value1 holds the third argument: 6 from the saved record, not the 3 written in
	// between.
	EXPECT_EQ(cache->GetTemporaryZInfo().offset_value1, 6u);

	GSTexture* z = g_gs_device->CreateDepthStencil(32, 32);
	cache->SetTemporaryZ(z);
	const u64 pool = g_gs_device->GetPoolMemoryUsage();
	cache->InvalidateTemporaryZ();
	EXPECT_EQ(cache->GetTemporaryZ(), nullptr);
	// The texture moves to the device's pool rather than being freed, so the pool grows by its
	// size and z can still be asked for it.
	EXPECT_EQ(g_gs_device->GetPoolMemoryUsage(), pool + z->GetMemUsage());

	cache->temporary_source = new TC::Source(MakeTEX0(0, 1, PSMCT32), {});
	cache->InvalidateTemporarySource();
	EXPECT_EQ(cache->temporary_source, nullptr);
}

TEST_F(CacheTest, SeededOperationRunsKeepCountersExact)
{
	// The fixed seed replays the same run for a given build. Several calls of rng in one argument
	// list may be evaluated in another order by another compiler.
	std::mt19937 rng(20261231);
	std::vector<TC::HashCacheEntry*> entries;
	u32 clut[256] = {};
	for (int step = 0; step < 600; step++)
	{
		switch (rng() % 9)
		{
			// Bases are whole pages of 32 blocks across all 512 pages, and log2 sizes of 4 to 8
			// give sides of 16 to 256 texels.
			case 0: AddSource((rng() % 512) * 32, PSMCT32, 4 + rng() % 5, 4 + rng() % 5); break;
			case 1: AddTarget(rng() % 2, (rng() % 512) * 32, 64, 32 * (1 + rng() % 4), 1.0f + (rng() % 2)); break;
			case 2: entries.push_back(AddHashEntry(rng(), rng() % 2)); break;
			case 3:
				clut[rng() % 16] = rng();
				cache->LookupPalette(clut, 16, rng() % 2);
				break;
			case 4: cache->IncAge(); break;
			case 5:
				if (!cache->source_map.all_sources.empty() && !cache->hash_cache.empty())
				{
					TC::Source* s = *cache->source_map.all_sources.begin();
					TC::HashCacheEntry* e = &cache->hash_cache.begin()->second;
					cache->ReplaceSourceTexture(s, e->texture, 1.0f, s->unscaled_size, e, false);
				}
				break;
			case 6:
				if (cache->targets[0].size())
				{
					TC::Target* t = cache->targets[0][cache->targets[0].Begin()];
					cache->ResizeTexture(t, t->unscaled_size.x * 2, t->unscaled_size.y, true, false, {}, false);
				}
				break;
			case 7:
			{
				TC::HashCacheKey k;
				// With just 64 hashes a key can come up again, so a replacement can be injected
				// over an earlier one.
				k.TEX0Hash = rng() % 64;
				cache->InjectReplacementTexture(k, NewTexture(8, 8), {0, 128});
				break;
			}
			case 8:
				if (cache->targets[1].size())
					cache->RemoveTarget(cache->targets[1][cache->targets[1].Begin()]);
				break;
		}
		ExpectCountersMatchHeld();
		// A failed EXPECT inside the helper does not stop the loop. This ends the run at the first
		// bad step and reports its number.
		if (HasFailure())
			FAIL() << "step " << step;
	}
	cache->RemoveAll(true, true, true);
	EXPECT_EQ(cache->source_memory_usage + cache->hash_cache_memory_usage + cache->hash_cache_replacement_memory_usage +
			cache->target_memory_usage,
		0u);
	// The bytes have left the cache's counters but not the device, whose pools keep recycled
	// textures for reuse.
	EXPECT_GT(g_gs_device->GetPoolSize(false) + g_gs_device->GetPoolSize(true), 0u);
}
