// The renderer's texture cache across renderers, and the per-frame upkeep.

#include "HwTestSupport.h"

#include "GS/Renderers/HW/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ALaterRendererOwnsTheOneCacheAndTheEarlierLeavesIt)
	{
		ASSERT_NE(g_texture_cache, nullptr);
		// A second owner, as a renderer made while this one lives.
		int second = 0;
		GSRendererHW::AdoptTextureCache(&second);
		GSTextureCache* const newer = g_texture_cache;
		ASSERT_NE(newer, nullptr);
		// The earlier renderer goes first: the newer cache must survive it.
		r.reset();
		EXPECT_EQ(g_texture_cache, newer);
		EXPECT_EQ(g_texture_cache->target_memory_usage, 0u);
		GSRendererHW::ReleaseTextureCache(&second);
		EXPECT_EQ(g_texture_cache, nullptr);
		r = std::make_unique<GSRendererHW>();
		EXPECT_NE(g_texture_cache, nullptr);
	}

	TEST_F(HwRendererTest, HashCacheOverflowLowersPreloadingUntilTheUserChangesIt)
	{
		GSConfig.TexturePreloading = 2;
		g_texture_cache->hash_cache_memory_usage = GSRendererHW::HashCacheBudget;
		r->VSync(0, false, false);
		EXPECT_FALSE(fakegs::Logged("HashCacheOverflow"));
		EXPECT_EQ(r->GetTexturePreloadLevel(), 2);

		g_texture_cache->hash_cache_memory_usage = GSRendererHW::HashCacheBudget + 1;
		r->VSync(0, false, false);
		EXPECT_TRUE(fakegs::Logged("OSD [HashCacheOverflow]: Hash cache has used 1024.00 MB of VRAM, disabling."));
		EXPECT_EQ(r->GetTexturePreloadLevel(), 1);
		// The live settings keep the user's choice, so a settings update does not undo the override.
		EXPECT_EQ(GSConfig.TexturePreloading, 2);
		g_texture_cache->hash_cache_memory_usage = 0;
		const GSOptions old = GSConfig;
		r->UpdateSettings(old);
		r->VSync(0, false, false);
		EXPECT_EQ(r->GetTexturePreloadLevel(), 1);

		GSConfig.TexturePreloading = 0;
		r->VSync(0, false, false);
		EXPECT_EQ(r->GetTexturePreloadLevel(), 0);
		GSConfig.TexturePreloading = 2;
		EXPECT_EQ(r->GetTexturePreloadLevel(), 2);
	}

	TEST_F(HwRendererTest, VSyncPrunesTransfersAndClearsSkipCounters)
	{
		GSState::gsDrawNumber = 1000;
		GSState::gsLastTransferDraw = 998;
		r->transfers.clear();
		for (u64 d : {900ull, 940ull, 949ull, 960ull, 999ull})
		{
			GSUploadRect u;
			u.drawNumber = d;
			r->transfers.push_back(u);
		}
		r->skip_count = 3;
		r->skip_offset = 2;
		// An idle frame keeps the list but clears the counters.
		r->VSync(0, false, true);
		EXPECT_EQ(r->transfers.size(), 5u);
		EXPECT_EQ(r->skip_count, 0);
		EXPECT_EQ(r->skip_offset, 0);
		// The newest record more than 50 draws back stays with the newer ones.
		r->VSync(0, false, false);
		ASSERT_EQ(r->transfers.size(), 3u);
		EXPECT_EQ(r->transfers[0].drawNumber, 949u);
		// Five draws without transfers empty it.
		GSState::gsLastTransferDraw = 995;
		r->VSync(0, false, false);
		EXPECT_TRUE(r->transfers.empty());
	}
} // namespace
