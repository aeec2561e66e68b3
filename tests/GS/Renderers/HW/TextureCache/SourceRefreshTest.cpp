// Sources read from local memory: texels equal the local-memory readers for
// every format, blocks are uploaded once, small textures are hashed.

#include "TexCacheFixture.h"

#include <random>

using namespace texcache;

namespace
{
	class SourceRefresh : public CacheTest
	{
	protected:
		GSLocalMemory& Mem() { return g_gs_renderer->mem; }

		void Randomize(u32 seed)
		{
			std::mt19937 rng(seed);
			u32* words = Mem().vm32();
			for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
				words[i] = rng();
		}

		TC::Source* Make(u32 bp, u32 psm, u32 tw, u32 th, bool paltex = false, bool palette_texture_fails = false)
		{
			const GIFRegTEX0 TEX0 = MakeTEX0(bp, std::max(1u, (1u << tw) / 64), psm, tw, th);
			GIFRegTEXA TEXA = {};
			TEXA.TA0 = 0x20;
			TEXA.TA1 = 0x90;
			auto* s = new TC::Source(TEX0, TEXA);
			s->texture = g_gs_device->CreateTexture(1 << tw, 1 << th, 1, paltex ? GSTexture::Format::UNorm8 : GSTexture::Format::Color);
			s->unscaled_size = {1 << tw, 1 << th};
			cache->source_memory_usage += TC::TextureBytes(s->texture);
			// As source creation does: a palette format always holds its palette,
			// with a texture only when the indices are kept.
			if (GSLocalMemory::PsmInfo(psm).paletteSize != 0)
			{
				// The pool tries twice.
				dev->failNextSurfaces = palette_texture_fails ? 2 : 0;
				cache->AttachPaletteToSource(s, static_cast<u16>(GSLocalMemory::PsmInfo(psm).paletteSize), paltex, false);
				dev->failNextSurfaces = 0;
			}
			s->SetPages();
			cache->source_map.all_sources.insert(s);
			return s;
		}

		// What the format's own reader gives for the whole texture.
		std::vector<u8> Expected(const TC::Source* s, bool paltex)
		{
			const GSPsmInfo& info = GSLocalMemory::PsmInfo(static_cast<u32>(s->TEX0.PSM));
			const GSRect r{0, 0, s->unscaled_size.x, s->unscaled_size.y};
			const int bpt = paltex ? 1 : 4;
			std::vector<u8> out(size_t(r.right) * r.bottom * bpt);
			const GSOffset off(static_cast<u32>(s->TEX0.TBP0), static_cast<u32>(s->TEX0.TBW), static_cast<u32>(s->TEX0.PSM));
			(paltex ? info.readTextureIndexed : info.readTexture)(Mem(), off, r, out.data(), r.right * bpt, s->TEXA);
			return out;
		}
	};

	constexpr u32 kAllFormats[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMT8H, PSMT4HL, PSMT4HH,
		PSMZ32, PSMZ24, PSMZ16, PSMZ16S};
} // namespace

TEST_F(SourceRefresh, TexelsEqualTheLocalMemoryReaders)
{
	Randomize(5);
	for (const u32 psm : kAllFormats)
	{
		// Block by block (too large to preload) and preloaded whole.
		for (const auto& [tw, th] : {std::pair<u32, u32>{10, 9}, std::pair<u32, u32>{6, 5}})
		{
			for (const bool paltex : {false, true})
			{
				if (paltex && GSLocalMemory::PsmInfo(psm).paletteSize == 0)
					continue;
				SCOPED_TRACE(testing::Message() << "psm " << psm << " " << (1 << tw) << "x" << (1 << th) << (paltex ? " indices" : ""));
				TC::Source* s = Make(0x400, psm, tw, th, paltex);
				s->Update(GSRect{0, 0, 1 << tw, 1 << th});
				auto* tex = static_cast<fakegs::FakeTexture*>(s->texture);
				EXPECT_TRUE(tex->bytes == Expected(s, paltex));
				EXPECT_TRUE(s->complete & 1);

				// A second update uploads nothing.
				const size_t uploads = tex->updates.size();
				s->complete = 0;
				s->Update(GSRect{0, 0, 1 << tw, 1 << th});
				EXPECT_EQ(tex->updates.size(), uploads);
				cache->source_map.RemoveAt(s);
			}
		}
	}
	ExpectCountersMatchHeld();
}

// An index texture whose palette got no texture of its own still takes
// indices, block by block and preloaded whole.
TEST_F(SourceRefresh, IndexTextureTakesIndicesWhenItsPaletteHasNoTexture)
{
	Randomize(8);
	for (const auto& [tw, th] : {std::pair<u32, u32>{10, 9}, std::pair<u32, u32>{6, 5}})
	{
		SCOPED_TRACE(testing::Message() << (1 << tw) << "x" << (1 << th));
		TC::Source* s = Make(0x400, PSMT8, tw, th, true, true);
		ASSERT_EQ(s->palette_texture, nullptr);
		s->Update(GSRect{0, 0, 1 << tw, 1 << th});
		EXPECT_TRUE(static_cast<fakegs::FakeTexture*>(s->texture)->bytes == Expected(s, true));
		cache->RemoveAll(true, true, true);
	}
}

TEST_F(SourceRefresh, OnlyInvalidatedBlocksAreReadAgain)
{
	Randomize(6);
	TC::Source* s = Make(0, PSMCT32, 10, 9);
	auto* tex = static_cast<fakegs::FakeTexture*>(s->texture);
	s->Update(GSRect{0, 0, 64, 64}); // part of the texture: not complete
	EXPECT_FALSE(s->complete & 1);
	const size_t uploads = tex->updates.size();
	EXPECT_LE(uploads, 3u); // adjacent blocks merge before upload

	// Clearing one block's bit, as an invalidation does, reads just that block.
	const GSOffset off(0, 16, PSMCT32);
	const u32 block = static_cast<u32>(off.GetBlockPointer(8, 8, 0, 16));
	s->valid_bits[block >> 5] &= ~(1u << (block & 31));
	Mem().vm32()[off.PixelIndex(8, 8)] = 0x12345678;
	s->Update(GSRect{0, 0, 64, 64});
	ASSERT_EQ(tex->updates.size(), uploads + 1);
	EXPECT_EQ(tex->updates.back(), (GSRect{8, 8, 16, 16}));
	EXPECT_EQ(*tex->Pixel(8, 8), 0x12345678u);

	// Mip levels past 6 are never updated.
	s->Update(GSRect{0, 0, 8, 8}, 7);
	EXPECT_EQ(tex->updates.size(), uploads + 1);
}

TEST_F(SourceRefresh, PreloadedLayersUploadOnlyWhenTheirHashChanges)
{
	Randomize(7);
	EXPECT_TRUE(TC::IsPreloadable(MakeTEX0(0, 1, 0, 9, 9)));
	EXPECT_TRUE(TC::IsPreloadable(MakeTEX0(0, 1, 0, 10, 8)));
	EXPECT_FALSE(TC::IsPreloadable(MakeTEX0(0, 1, 0, 10, 9)));

	TC::Source* s = Make(0x100, PSMCT32, 6, 6);
	auto* tex = static_cast<fakegs::FakeTexture*>(s->texture);
	s->Update(GSRect{0, 0, 8, 8});
	ASSERT_EQ(tex->updates.size(), 1u);
	EXPECT_EQ(tex->updates[0], (GSRect{0, 0, 64, 64})); // the whole layer
	s->complete = 0;
	s->Update(GSRect{0, 0, 8, 8});
	EXPECT_EQ(tex->updates.size(), 1u); // same data, same hash
	Mem().vm32()[GSOffset(0x100, 1, PSMCT32).PixelIndex(3, 3)] ^= 1;
	s->complete = 0;
	s->Update(GSRect{0, 0, 8, 8});
	EXPECT_EQ(tex->updates.size(), 2u);
}

TEST_F(SourceRefresh, PagesAndRepetition)
{
	struct Case
	{
		u32 psm, tw, th, tbw;
		bool repeating;
	};
	constexpr Case cases[] = {
		{PSMT8, 7, 6, 1, false}, {PSMT8, 8, 6, 1, true}, {PSMT4, 7, 7, 1, false}, {PSMCT32, 8, 8, 4, false}, {PSMCT32, 8, 8, 2, true},
	};
	for (const Case& c : cases)
	{
		auto* s = new TC::Source(MakeTEX0(0, c.tbw, c.psm, c.tw, c.th), {});
		s->SetPages();
		EXPECT_EQ(s->repeating, c.repeating) << c.psm << " " << c.tw << "x" << c.th << " tbw " << c.tbw;
		delete s;
	}
}

TEST_F(SourceRefresh, HashKeysFollowContentNotPlace)
{
	Randomize(8);
	const GIFRegTEX0 a = MakeTEX0(0, 1, PSMCT32, 6, 5), b = MakeTEX0(0x100, 1, PSMCT32, 6, 5);
	std::memcpy(Mem().BlockPtr(0x100), Mem().BlockPtr(0), 32 * 256);
	const TC::HashCacheKey ka = TC::CreateHashCacheKey(a, {}, nullptr, nullptr, {});
	EXPECT_EQ(ka, TC::CreateHashCacheKey(b, {}, nullptr, nullptr, {}));
	// The row path (a region) agrees for the same data too, and tells changed data apart.
	TC::SourceRegion region;
	region.SetX(8, 40);
	const TC::HashCacheKey ra = TC::CreateHashCacheKey(a, {}, nullptr, nullptr, region);
	EXPECT_EQ(ra, TC::CreateHashCacheKey(b, {}, nullptr, nullptr, region));
	EXPECT_EQ(ra.region_width, 32u);
	Mem().vm32()[GSOffset(0x100, 1, PSMCT32).PixelIndex(10, 0)] ^= 1;
	EXPECT_NE(ra, TC::CreateHashCacheKey(b, {}, nullptr, nullptr, region));

	// A CLUT hash only with colours; TEXA only where it expands alpha.
	u32 clut[256] = {1};
	GIFRegTEXA texa = {};
	texa.TA0 = 5;
	EXPECT_NE(TC::CreateHashCacheKey(MakeTEX0(0, 1, PSMT8, 6, 5), texa, clut, nullptr, {}).CLUTHash, 0u);
	EXPECT_EQ(TC::CreateHashCacheKey(MakeTEX0(0, 1, PSMT8, 6, 5), texa, clut, nullptr, {}).TEXA, 0u);
	EXPECT_EQ(TC::CreateHashCacheKey(MakeTEX0(0, 1, PSMCT24, 6, 5), texa, nullptr, nullptr, {}).TEXA, 5u);
}

TEST(SourceRegions, FromClamp)
{
	struct Case
	{
		u32 wms, minu, maxu;
		bool set;
		u32 lo, hi;
	};
	constexpr Case cases[] = {
		{2, 8, 23, true, 8, 24},   // region clamp inside the texture
		{2, 0, 63, false, 0, 0},   // the whole 64-texel texture
		{2, 0, 100, true, 0, 101}, // reaching past it
		{3, 15, 16, true, 16, 32}, // region repeat: mask 15, fix 16
		{3, 0, 16, false, 0, 0},
		{0, 8, 23, false, 0, 0},
	};
	for (const Case& c : cases)
	{
		GIFRegCLAMP clamp = {};
		clamp.WMS = c.wms;
		clamp.MINU = c.minu;
		clamp.MAXU = c.maxu;
		const TC::SourceRegion r = TC::GetTextureRegionFromClamp(MakeTEX0(0, 1, PSMCT32, 6, 6), clamp);
		EXPECT_EQ(r.HasX(), c.set) << c.wms << " " << c.minu << " " << c.maxu;
		if (c.set)
		{
			EXPECT_EQ(r.GetMinX(), c.lo);
			EXPECT_EQ(r.GetMaxX(), c.hi);
		}
		EXPECT_FALSE(r.HasY());
	}
}
