// The hash cache: which textures are cached at which preload level, shared
// entries, index textures and their palette-free keys.

#include "TexCacheFixture.h"

using namespace texcache;

TEST_F(CacheTest, HashCacheTakesTexturesByPreloadLevel)
{
	struct Case
	{
		u8 preload;
		u32 psm, tw, th;
		bool cached;
	};
	constexpr Case cases[] = {
		{1, PSMT8H, 10, 8, true},  // 1024 x 256
		{1, PSMT8H, 10, 9, false}, // 1024 x 512
		{1, PSMT8, 6, 6, false},   // other formats need full preloading
		{2, PSMT8, 6, 6, true},
		{2, PSMCT32, 10, 10, true},
		{2, PSMCT32, 11, 4, false},
		{0, PSMCT32, 6, 6, false},
	};
	for (const Case& c : cases)
	{
		cache->settings.TexturePreloadLevel = c.preload;
		bool paltex = false;
		const u32 clut[256] = {};
		TC::HashCacheEntry* e = cache->LookupHashCache(MakeTEX0(0, 16, c.psm, c.tw, c.th), {}, paltex,
			GSLocalMemory::PsmInfo(c.psm).paletteSize ? clut : nullptr, nullptr, {});
		EXPECT_EQ(e != nullptr, c.cached) << int(c.preload) << " psm " << c.psm << " " << c.tw << "x" << c.th;
		cache->RemoveAll(true, true, true);
	}
}

TEST_F(CacheTest, HashCacheSharesEntriesByContent)
{
	cache->settings.TexturePreloadLevel = 2;
	GSLocalMemory& mem = g_gs_renderer->mem;
	for (u32 i = 0; i < 64 * 64; i++)
		mem.vm32()[i] = i * 0x9E3779B1u | 0x80000000u;
	std::memcpy(mem.BlockPtr(0x400), mem.BlockPtr(0), 64 * 256);

	bool paltex = false;
	TC::HashCacheEntry* a = cache->LookupHashCache(MakeTEX0(0, 1, PSMCT32, 6, 6), {}, paltex, nullptr, nullptr, {});
	ASSERT_NE(a, nullptr);
	TC::HashCacheEntry* b = cache->LookupHashCache(MakeTEX0(0x400, 1, PSMCT32, 6, 6), {}, paltex, nullptr, nullptr, {});
	EXPECT_EQ(a, b); // the same data elsewhere
	EXPECT_EQ(a->refcount, 2u);
	EXPECT_TRUE(a->alpha_known);
	EXPECT_GE(a->alpha_min, 0x80);
	EXPECT_EQ(static_cast<fakegs::FakeTexture*>(a->texture)->bytes.size(), 64u * 64 * 4);
	u32 first;
	std::memcpy(&first, static_cast<fakegs::FakeTexture*>(a->texture)->bytes.data(), 4);
	EXPECT_EQ(first, mem.vm32()[0]);
	ExpectCountersMatchHeld();

	// Index textures leave the palette out of the key: another palette finds the same entry.
	u32 clut1[256], clut2[256];
	for (u32 i = 0; i < 256; i++)
	{
		clut1[i] = i;
		clut2[i] = ~i;
	}
	bool p1 = true, p2 = true;
	TC::HashCacheEntry* i1 = cache->LookupHashCache(MakeTEX0(0x800, 2, PSMT8, 7, 6), {}, p1, clut1, nullptr, {});
	TC::HashCacheEntry* i2 = cache->LookupHashCache(MakeTEX0(0x800, 2, PSMT8, 7, 6), {}, p2, clut2, nullptr, {});
	ASSERT_NE(i1, nullptr);
	EXPECT_EQ(i1, i2);
	EXPECT_TRUE(p1);
	EXPECT_TRUE(p2);
	EXPECT_EQ(i1->texture->GetFormat(), GSTexture::Format::UNorm8);
	EXPECT_FALSE(i1->alpha_known);
	EXPECT_EQ(i1->refcount, 2u);

	// Expanded through the palette, each palette is its own entry.
	bool e1 = false, e2 = false;
	TC::HashCacheEntry* x1 = cache->LookupHashCache(MakeTEX0(0x800, 2, PSMT8, 7, 6), {}, e1, clut1, nullptr, {});
	TC::HashCacheEntry* x2 = cache->LookupHashCache(MakeTEX0(0x800, 2, PSMT8, 7, 6), {}, e2, clut2, nullptr, {});
	EXPECT_NE(x1, x2);
	ExpectCountersMatchHeld();

	// A failed texture gives no entry.
	dev->failNextSurfaces = 2;
	g_gs_device->PurgePool();
	bool f = false;
	mem.vm32()[5] ^= 1;
	EXPECT_EQ(cache->LookupHashCache(MakeTEX0(0, 1, PSMCT32, 6, 6), {}, f, nullptr, nullptr, {}), nullptr);
	ExpectCountersMatchHeld();
}
