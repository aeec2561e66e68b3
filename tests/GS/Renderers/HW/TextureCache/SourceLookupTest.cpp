// Which source stands for the texture a draw reads: reuse, targets, depth, merges.

#include "LookupFixture.h"

#include "GS/Util/GSConfig.h"

namespace texcache
{
	namespace
	{
		class SourceLookup : public LookupTest
		{
		};
	} // namespace

	TEST_F(SourceLookup, WideTexturesNeedARegion)
	{
		struct Case
		{
			u32 tw, th;
			bool region;
			bool found;
		};
		for (const Case c : {Case{11, 6, false, false}, Case{6, 11, false, false}, Case{11, 6, true, true}, Case{10, 10, false, true}})
		{
			SCOPED_TRACE(testing::Message() << c.tw << "x" << c.th << " region " << c.region);
			GIFRegCLAMP clamp = Clamp();
			if (c.region)
			{
				clamp.WMS = clamp.WMT = 2;
				clamp.MINU = clamp.MINV = 0;
				clamp.MAXU = clamp.MAXV = 63;
			}
			TC::Source* s = tc().LookupSource(true, {.TEX0 = Tex0(0x800, 16, PSMCT32, c.tw, c.th), .CLAMP = clamp, .r = {0, 0, 64, 64},
				.frame = r->cached_ctx.FRAME});
			EXPECT_EQ(s != nullptr, c.found);
		}
	}

	// TEXA only changes what 16- and 24-bit texels read as.
	TEST_F(SourceLookup, CachedSourceWithAnotherTexa)
	{
		struct Case
		{
			u32 psm;
			bool shared;
		};
		for (const Case c : {Case{PSMCT32, true}, Case{PSMCT24, false}, Case{PSMCT16, false}, Case{PSMT8, true}})
		{
			SCOPED_TRACE(c.psm);
			tc().RemoveAll(true, true, true);
			GIFRegTEXA a = {}, b = {};
			a.TA0 = 0x10;
			b.TA0 = 0x70;
			const GIFRegTEX0 TEX0 = Tex0(0x400, 1, c.psm);
			TC::Source* first = Lookup(TEX0, GSRect{0, 0, 64, 64}, a);
			ASSERT_NE(first, nullptr);
			TC::Source* second = Lookup(TEX0, GSRect{0, 0, 64, 64}, b);
			ASSERT_NE(second, nullptr);
			EXPECT_EQ(first == second, c.shared);
		}
	}

	// A 4-bit texture never samples a target; with the CPU conversion the target reaches local memory first.
	TEST_F(SourceLookup, FourBitOverATargetReadsLocalMemory)
	{
		for (const bool cpu : {false, true})
		{
			SCOPED_TRACE(cpu);
			tc().RemoveAll(true, true, true);
			std::fill_n(r->mem.memory, 4 * 1024 * 1024, u8(0));
			GSConfig.UserHacks_CPUFBConversion = cpu;
			r->UpdateSettings(GSConfig);
			TC::Target* t = AddTarget(TC::RenderTarget, 0x0, 1, PSMCT32, 64, 64);
			Fill(t->texture, 0x77777777u);
			t->drawn_rect = {0, 0, 64, 64};
			TC::Source* s = Lookup(Tex0(0x0, 1, PSMT4, 6, 6), GSRect{0, 0, 64, 64});
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->from_target, nullptr);
			EXPECT_EQ(t->drawn_rect.empty(), cpu);
			EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(0, 0, 0, 1), cpu ? 0x77777777u : 0u);
		}
	}

	// A 16-bit view that a 32-bit target cannot stand for is read from local memory, so the target's
	// drawn pixels must reach local memory first: a view of the same width is refused, one twice as
	// wide is read back through it (its texels are not at the target's pixel coordinates).
	TEST_F(SourceLookup, RefusedTargetReachesLocalMemoryFirst)
	{
		struct Case
		{
			const char* name;
			u32 bw;
			bool from_target;
		};
		for (const Case c : {Case{"same width, refused", 1, false}, Case{"twice the width, read back", 2, false}})
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			std::fill_n(r->mem.memory, 4 * 1024 * 1024, u8(0));
			const auto colour = [](int x, int y) { return 0x80000000u | static_cast<u32>(y << 16 | x << 8 | (x ^ y)) | 0x00010101u; };
			TC::Target* t = AddTarget(TC::RenderTarget, 0x0, 1, PSMCT32, 64, 32);
			fakegs::FakeTexture* f = Fake(t->texture);
			f->Commit();
			for (int y = 0; y < 32; y++)
				for (int x = 0; x < 64; x++)
					*f->Pixel(x, y) = colour(x, y);
			t->drawn_rect = {0, 0, 64, 32};
			TC::Source* s = Lookup(Tex0(0x0, c.bw, PSMCT16, c.bw == 1 ? 6 : 7, c.bw == 1 ? 6 : 5), c.bw == 1 ? GSRect{0, 0, 64, 64} : GSRect{0, 0, 128, 32});
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->from_target == t, c.from_target);
			EXPECT_EQ(t->drawn_rect.empty(), !c.from_target);
			for (int y = 0; y < 32; y += 3)
				for (int x = 0; x < 64; x += 5)
					EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(x, y, 0, 1), c.from_target ? 0u : colour(x, y)) << x << "," << y;
			if (!c.from_target)
			{
				// The source holds the target's halves, not the zeros local memory held before
				// (the view twice as wide has them in its first page, its top half).
				fakegs::FakeTexture* sf = Fake(s->texture);
				const int rows = c.bw == 1 ? 64 : 32;
				int nonzero = 0;
				for (int y = 0; y < rows; y++)
					for (int x = 0; x < 64; x++)
						nonzero += *sf->Pixel(x, y) != 0;
				EXPECT_EQ(nonzero, 64 * rows);
			}
		}
	}

	// Which targets a texture may be sampled from: equal layouts, full-channel 32-bit data for
	// 8-bit indices, page offsets inside a target; a 16-bit view of 32-bit pixels only as a shuffle.
	TEST_F(SourceLookup, TargetAcceptance)
	{
		struct Case
		{
			const char* name;
			u32 tbw, tpsm;
			bool full_channels;
			u32 bp, bw, psm, tw, th;
			u8 inside_level;
			bool taken;
			int region_top; // -1: no vertical region
		};
		const Case cases[] = {
			{"32 over 32", 1, PSMCT32, true, 0x0, 1, PSMCT32, 6, 6, 0, true, -1},
			{"32 over 32, other width", 2, PSMCT32, true, 0x0, 4, PSMCT32, 8, 6, 0, false, -1},
			{"24 over 32", 1, PSMCT32, true, 0x0, 1, PSMCT24, 6, 6, 0, true, -1},
			{"8 over 32, full channels", 1, PSMCT32, true, 0x0, 1, PSMT8, 6, 6, 0, true, -1},
			{"8 over 32, no alpha", 1, PSMCT32, false, 0x0, 1, PSMT8, 6, 6, 0, false, -1},
			{"16 over 32, twice the width", 1, PSMCT32, true, 0x0, 2, PSMCT16, 7, 6, 0, false, -1},
			{"16 over 32, same width", 1, PSMCT32, true, 0x0, 1, PSMCT16, 6, 6, 0, false, -1},
			{"16S over 16", 1, PSMCT16, true, 0x0, 1, PSMCT16S, 6, 6, 0, false, -1},
			{"8H over 32", 1, PSMCT32, true, 0x0, 1, PSMT8H, 6, 6, 0, true, -1},
			{"8H over 16", 1, PSMCT16, true, 0x0, 1, PSMT8H, 6, 6, 0, false, -1},
			{"page offset, inside level 1", 1, PSMCT32, true, 0x20, 1, PSMCT32, 6, 5, 1, true, 32},
			{"page offset, inside level 0", 1, PSMCT32, true, 0x20, 1, PSMCT32, 6, 5, 0, false, -1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			GSConfig.TextureInsideTargetLevel = c.inside_level;
			r->UpdateSettings(GSConfig);
			TC::Target* t = AddTarget(TC::RenderTarget, 0x0, c.tbw, c.tpsm, static_cast<int>(c.tbw) * 64, 64);
			if (!c.full_channels)
				t->valid_alpha_low = t->valid_alpha_high = false;
			const int w = 1 << c.tw, h = 1 << c.th;
			TC::Source* s = Lookup(Tex0(c.bp, c.bw, c.psm, c.tw, c.th), GSRect{0, 0, w, h});
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->from_target == t, c.taken);
			if (c.taken && c.region_top >= 0)
			{
				ASSERT_TRUE(s->region.HasY());
				EXPECT_EQ(static_cast<int>(s->region.GetMinY()), c.region_top);
			}
		}
	}

	// A clamp region of a texture at a page offset inside a target is placed in the target's pixels.
	TEST_F(SourceLookup, ClampRegionMovesIntoTheTarget)
	{
		GSConfig.TextureInsideTargetLevel = 1;
		r->UpdateSettings(GSConfig);
		TC::Target* t = AddTarget(TC::RenderTarget, 0x0, 1, PSMCT32, 64, 64);
		GIFRegCLAMP clamp = Clamp(2, 2);
		clamp.MINU = 0;
		clamp.MAXU = 31;
		clamp.MINV = 0;
		clamp.MAXV = 15;
		TC::Source* s = tc().LookupSource(true, {.TEX0 = Tex0(0x20, 1, PSMCT32, 6, 5), .CLAMP = clamp, .r = {0, 0, 32, 16},
			.frame = r->cached_ctx.FRAME});
		ASSERT_NE(s, nullptr);
		ASSERT_EQ(s->from_target, t);
		EXPECT_EQ(s->region.GetMinX(), 0u);
		EXPECT_EQ(s->region.GetMaxX(), 32u);
		EXPECT_EQ(s->region.GetMinY(), 32u);
		EXPECT_EQ(s->region.GetMaxY(), 48u);
	}

	// At level 2 a source from a target that ends before the texture is dropped; the pages come from several targets.
	TEST_F(SourceLookup, ShortTargetSourceIsDroppedAndMerged)
	{
		GSConfig.TextureInsideTargetLevel = 2;
		r->UpdateSettings(GSConfig);
		TC::Target* top = AddTarget(TC::RenderTarget, 0x0, 1, PSMCT32, 64, 32);
		Fill(top->texture, 0xFF0000AAu);
		const GIFRegTEX0 TEX0 = Tex0(0x0, 1, PSMCT32, 6, 6);
		TC::Source* first = Lookup(TEX0, GSRect{0, 0, 64, 32});
		ASSERT_NE(first, nullptr);
		ASSERT_EQ(first->from_target, top);
		EXPECT_TRUE(InPageList(first, 0));

		TC::Target* bottom = AddTarget(TC::RenderTarget, 0x20, 1, PSMCT32, 64, 32);
		Fill(bottom->texture, 0xFF0000BBu);
		bottom->last_draw = top->last_draw;
		TC::Source* merged = Lookup(TEX0, GSRect{0, 0, 64, 64});
		ASSERT_NE(merged, nullptr);
		EXPECT_EQ(tc().source_map.all_sources.size(), 1u);
		EXPECT_TRUE(merged->from_targets);
		EXPECT_EQ(merged->from_target, nullptr);
		fakegs::FakeTexture* m = Fake(merged->texture);
		m->Commit();
		EXPECT_EQ(*m->Pixel(5, 5), 0xFF0000AAu);
		EXPECT_EQ(*m->Pixel(5, 40), 0xFF0000BBu);
	}

	TEST_F(SourceLookup, LocalSourceIsReusedAndMatchesLocalMemory)
	{
		for (int y = 0; y < 64; y++)
			for (int x = 0; x < 64; x++)
				r->mem.WritePixel32(x, y, static_cast<u32>(x * 0x01010101u + y * 0x00030507u), 0x900, 1);
		GSConfig.TexturePreloadLevel = 0;
		r->UpdateSettings(GSConfig);
		const GIFRegTEX0 TEX0 = Tex0(0x900, 1, PSMCT32);
		TC::Source* s = Lookup(TEX0, GSRect{0, 0, 64, 64});
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->from_target, nullptr);
		fakegs::FakeTexture* f = Fake(s->texture);
		for (int y = 0; y < 64; y += 7)
			for (int x = 0; x < 64; x += 5)
				EXPECT_EQ(*f->Pixel(x, y), r->mem.ReadPixelT<PSMCT32>(x, y, 0x900, 1)) << x << "," << y;
		const size_t uploads = f->updates.size();
		EXPECT_EQ(Lookup(TEX0, GSRect{0, 0, 64, 64}), s);
		EXPECT_EQ(f->updates.size(), uploads);
	}

	TEST_F(SourceLookup, ForcedTemporarySourceStaysOutOfThePageLists)
	{
		TC::Source* s = tc().CreateSource({.TEX0 = Tex0(0x400, 1, PSMCT32), .CLAMP = Clamp(), .force_temporary = true});
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(tc().temporary_source, s);
		EXPECT_FALSE(InPageList(s, 0x400 >> 5));
		EXPECT_FALSE(InCache(s));
		// Its hash-cache entry is released with it, so ageing may evict the entry.
		TC::HashCacheEntry* e = s->hash_cache_entry;
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->refcount, 1u);
		tc().InvalidateTemporarySource();
		EXPECT_EQ(e->refcount, 0u);
	}

	TEST_F(SourceLookup, TwentyFourBitFromATargetTakesItsAlphaFromTexa)
	{
		for (const bool aem : {false, true})
		{
			SCOPED_TRACE(aem);
			tc().RemoveAll(true, true, true);
			TC::Target* t = AddTarget(TC::RenderTarget, 0x0, 1, PSMCT32, 64, 64);
			t->alpha_min = 3;
			t->alpha_max = 200;
			GIFRegTEXA TEXA = {};
			TEXA.TA0 = 0x55;
			TEXA.TA1 = 0x99;
			TEXA.AEM = aem;
			TC::Source* s = tc().CreateSource({.TEX0 = Tex0(0x0, 1, PSMCT24), .TEXA = TEXA, .CLAMP = Clamp(), .dst = t});
			ASSERT_NE(s, nullptr);
			EXPECT_TRUE(s->alpha_known);
			EXPECT_EQ(s->alpha_min, aem ? 0 : 0x55);
			EXPECT_EQ(s->alpha_max, 0x55);
		}
	}

	// 8-bit indices read from a target at another base cover twice its width, and twice its height when it is 32-bit.
	TEST_F(SourceLookup, IndexedViewOfATargetAtAnotherBase)
	{
		struct Case
		{
			u32 tpsm;
			GSTexture::Size size;
		};
		for (const Case c : {Case{PSMCT32, {128, 128}}, Case{PSMCT16, {128, 64}}})
		{
			SCOPED_TRACE(c.tpsm);
			tc().RemoveAll(true, true, true);
			TC::Target* t = AddTarget(TC::RenderTarget, 0x0, 1, c.tpsm, 64, 64);
			TC::Source* s = tc().CreateSource({.TEX0 = Tex0(0x20, 1, PSMT8), .CLAMP = Clamp(), .dst = t});
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->texture->GetSize(), c.size);
			EXPECT_FALSE(s->shared_texture);
		}
	}

	// Depth memory read through a colour or index format and colour memory through a depth
	// format: the formats place a page's blocks differently, so the source gets its own texture
	// with each block where the texture's format reads it, or, where that cannot be, the
	// target's drawn pixels go to local memory and the source loads from there.
	TEST_F(SourceLookup, AnotherKindOfTargetIsReadWhereItsBlocksLie)
	{
		struct Case
		{
			const char* name;
			int type;
			u32 tpsm, psm, bw;
			int valid_h;
			bool from_target;
		};
		const Case cases[] = {
			{"z32 as ct32", TC::DepthStencil, PSMZ32, PSMCT32, 1, 64, true},
			{"z24 as ct24", TC::DepthStencil, PSMZ24, PSMCT24, 1, 64, true},
			{"z16s as ct16", TC::DepthStencil, PSMZ16S, PSMCT16, 1, 64, true},
			// The alpha byte is memory's; the depth target holds none.
			{"z24 as ct32", TC::DepthStencil, PSMZ24, PSMCT32, 1, 64, false},
			{"z32 as ct32, twice the width", TC::DepthStencil, PSMZ32, PSMCT32, 2, 64, false},
			// Blocks the texture reads whose addresses lie in rows below the valid ones.
			{"z32 as ct32, valid rows not whole pages", TC::DepthStencil, PSMZ32, PSMCT32, 1, 48, false},
			// Nothing turns depth into 8-bit indices on the GPU.
			{"z32 as p8", TC::DepthStencil, PSMZ32, PSMT8, 2, 64, false},
			{"ct32 as z32", TC::RenderTarget, PSMCT32, PSMZ32, 1, 64, true},
			{"ct16 as z16s", TC::RenderTarget, PSMCT16, PSMZ16S, 1, 64, true},
			{"ct32 as z32, valid rows not whole blocks", TC::RenderTarget, PSMCT32, PSMZ32, 1, 60, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			TC::Target* t = AddTarget(c.type, 0x1000, 1, c.tpsm, 64, c.valid_h);
			t->drawn_rect = t->valid_rect;
			const int h = c.bw == 1 ? c.valid_h : 32;
			const GIFRegTEX0 TEX0 = Tex0(0x1000, c.bw, c.psm, 6, c.bw == 1 ? 6 : 5);
			TC::Source* s = GSLocalMemory::PsmInfo(c.psm).isDepth ?
			                    tc().LookupDepthSource(true, {.TEX0 = TEX0, .CLAMP = Clamp(), .r = {0, 0, 64, h}, .frame = r->cached_ctx.FRAME}) :
			                    Lookup(TEX0, GSRect{0, 0, 64, h});
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->from_target == t, c.from_target);
			EXPECT_EQ(s->TEX0.PSM, c.psm);
			EXPECT_EQ(t->drawn_rect.empty(), !c.from_target);
			if (c.from_target)
			{
				EXPECT_FALSE(s->shared_texture);
				EXPECT_NE(s->texture, t->texture);
			}
		}
	}

	TEST_F(SourceLookup, MergedSourceNeedsAtLeastOneJob)
	{
		// Nothing covers the pages and preloading is off.
		EXPECT_EQ(tc().CreateMergedSource(Tex0(0x1000, 2, PSMCT32, 7, 6), GIFRegTEXA{}, TC::SourceRegion{}, 1.0f), nullptr);
		AddTarget(TC::RenderTarget, 0x1000, 2, PSMCT32, 64, 32);
		TC::Source* s = tc().CreateMergedSource(Tex0(0x1000, 2, PSMCT32, 7, 6), GIFRegTEXA{}, TC::SourceRegion{}, 1.0f);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->unscaled_size, (GSIntPair{128, 64}));
	}
} // namespace texcache
