/*
 * Builds a cache whose records tests place by hand, and checks its memory counters against what it
 * holds. SetUp readies the device before the renderer and the cache, and AddSource and
 * AddHashEntry charge their textures to the counters themselves because they write into the
 * cache's containers directly. ExpectCountersMatchHeld then walks sources, palettes, hash entries
 * and targets and totals their textures afresh. A test that changes which counter a texture
 * belongs to must move its bytes by hand, or that check fails.
 */
#pragma once
// A texture cache over the CPU fake device and a null renderer, with helpers
// that make records and count what they hold.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"
#include "Tex0.h"

#include "GS/Clut/GSClut.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace texcache
{
	class CacheTest : public fakegs::DeviceTest
	{
	protected:
		std::unique_ptr<GSTextureCache> cache;

		void SetUp() override
		{
			fakegs::DeviceTest::SetUp();
			g_gs_renderer = std::make_unique<GSRendererNull>();
			cache = std::make_unique<GSTextureCache>(GSTextureCache::Settings::FromOptions(GSConfig));
		}
		void TearDown() override
		{
			// Destroyed before the base fixture tears down, so the cache's textures are released
			// while the device is still up.
			cache.reset();
			fakegs::DeviceTest::TearDown();
		}

		GSTexture* NewTexture(int w, int h, GSTexture::Format f = GSTexture::Format::Color)
		{
			return g_gs_device->CreateTexture(w, h, 1, f);
		}

		// A local-memory source of a 2^tw x 2^th texture, linked into its pages.
		TC::Source* AddSource(u32 bp, u32 psm = PSMCT32, u32 tw = 6, u32 th = 6)
		{
			// TBW counts units of 64 pixels and must not be 0: a width of 2048 gives 32, and a
			// width of 8 is raised to 1.
			const GIFRegTEX0 TEX0 = MakeTEX0(bp, std::max(1u, (1u << tw) / 64), psm, tw, th);
			auto* s = new TC::Source(TEX0, GIFRegTEXA{});
			s->texture = NewTexture(1 << tw, 1 << th);
			s->unscaled_size = {1 << tw, 1 << th};
			cache->source_memory_usage += TC::TextureBytes(s->texture);
			cache->source_map.Add(s, GSOffset(bp, static_cast<u32>(TEX0.TBW), psm), GSRect{0, 0, 1 << tw, 1 << th});
			return s;
		}

		TC::Target* AddTarget(int type, u32 bp, int w, int h, float scale = 1.0f, u32 psm = PSMCT32)
		{
			TC::Target* t = TC::Target::Create(MakeTEX0(bp, std::max(1, w / 64), psm), w, h, scale, type, true);
			EXPECT_NE(t, nullptr);
			t->valid_rect = {0, 0, w, h};
			t->end_block = GSLocalMemory::GetEndBlockAddress(bp, std::max(1, w / 64), psm, t->valid_rect);
			return t;
		}

		TC::HashCacheEntry* AddHashEntry(u64 hash, u32 refcount, bool replacement = false)
		{
			// Just the hash tells these keys apart, so a test must not reuse one while its entry
			// is still cached; the emplace would then fail the check below.
			TC::HashCacheKey key;
			key.TEX0Hash = hash;
			GSTexture* tex = NewTexture(16, 16);
			(replacement ? cache->hash_cache_replacement_memory_usage : cache->hash_cache_memory_usage) += TC::TextureBytes(tex);
			auto [it, ok] = cache->hash_cache.emplace(key, TC::HashCacheEntry{tex, refcount, 0, 0, 255, false, replacement});
			EXPECT_TRUE(ok);
			return &it->second;
		}

		// Every texture the cache holds counted once, in the counter that should hold it.
		void ExpectCountersMatchHeld()
		{
			u64 sources = 0, hash = 0, replacements = 0, targets = 0;
			std::set<const GSTexture*> seen;
			// True the first time a texture is seen; null never counts, which covers palettes that
			// have no texture.
			auto once = [&](const GSTexture* t) { return t && seen.insert(t).second; };
			for (TC::Source* s : cache->source_map.all_sources)
			{
				// The ownership tests come before once(), so a borrowed texture is not marked as
				// seen and its owner still counts it further down.
				if (!s->shared_texture && !s->hash_cache_entry && once(s->texture))
					(s->from_target ? targets : sources) += TC::TextureBytes(s->texture);
			}
			for (const auto& map : cache->palette_maps)
				for (const auto& kv : map)
					if (once(kv.second->texture))
						sources += TC::TextureBytes(kv.second->texture);
			for (const auto& kv : cache->hash_cache)
				if (once(kv.second.texture))
					(kv.second.is_replacement ? replacements : hash) += TC::TextureBytes(kv.second.texture);
			for (auto& list : cache->targets)
				for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
					if (!list[i]->shared_texture && once(list[i]->texture))
						targets += TC::TextureBytes(list[i]->texture);
			EXPECT_EQ(cache->source_memory_usage, sources);
			EXPECT_EQ(cache->hash_cache_memory_usage, hash);
			EXPECT_EQ(cache->hash_cache_replacement_memory_usage, replacements);
			EXPECT_EQ(cache->target_memory_usage, targets);
		}

		size_t TargetCount(int type) const { return cache->targets[type].size(); }
		bool HasSource(TC::Source* s) const { return cache->source_map.all_sources.count(s) != 0; }
	};
} // namespace texcache
