/*
 * Puts the cache into a known state before each test: SetUp sets the frame, depth and draw
 * counter, and AddTarget then makes targets dated one draw before that counter. Lookup sends a
 * source request through the cache with the renderer's current frame register. The other helpers
 * fill a texture or ask what the source map holds.
 */
#pragma once
// The texture cache of a hardware renderer on the recording CPU fake, for the
// lookups that read the renderer's draw state.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"
#include "Tex0.h"

#include "GS/State/GSState.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace texcache
{
	inline GIFRegTEX0 Tex0(u32 bp, u32 bw, u32 psm, u32 tw = 6, u32 th = 6) { return MakeTEX0(bp, bw, psm, tw, th); }

	class LookupTest : public hwtest::HwRendererTest
	{
	protected:
		TC& tc() { return *g_texture_cache; }

		void SetUp() override
		{
			hwtest::HwRendererTest::SetUp();
			// Frame and depth far from the areas the tests use.
			r->cached_ctx.FRAME.FBP = 0x1C0;
			r->cached_ctx.ZBUF.ZBP = 0x1E0;
			r->cached_ctx.ZBUF.PSM = PSMZ32;
			GSState::gsDrawNumber = 100;
		}

		TC::Target* AddTarget(int type, u32 bp, u32 bw, u32 psm, int w, int h, int age = 0, float scale = 1.0f)
		{
			// w and h are unscaled pixels: 64 by 64 at scale 2 gives a 128 by 128 texture.
			TC::Target* t = TC::Target::Create(Tex0(bp, bw, psm), w, h, scale, type, true);
			EXPECT_NE(t, nullptr);
			t->valid_rect = {0, 0, w, h};
			// Nothing counts as drawn yet, so a test that needs drawn contents sets this itself.
			t->drawn_rect = {0, 0, 0, 0};
			t->RecomputeEndBlock();
			t->used = true;
			t->age = age;
			t->last_draw = GSState::gsDrawNumber - 1;
			t->valid_rgb = true;
			// Both alpha halves follow bit 3 of the format's channel mask, so a format without
			// alpha starts with only its colour valid.
			t->valid_alpha_low = t->valid_alpha_high = (GSUtil::GetChannelMask(psm) & 8) != 0;
			t->has_32bit_data = GSLocalMemory::PsmInfo(psm).bitsPerPixel == 32;
			return t;
		}

		fakegs::FakeTexture* Fake(GSTexture* t) { return static_cast<fakegs::FakeTexture*>(t); }

		// Every pixel of a colour texture set to c.
		void Fill(GSTexture* t, u32 c)
		{
			fakegs::FakeTexture* f = Fake(t);
			f->Commit();
			for (int y = 0; y < t->GetHeight(); y++)
				for (int x = 0; x < t->GetWidth(); x++)
					*f->Pixel(x, y) = c;
		}

		bool InCache(const TC::Source* s) { return tc().source_map.all_sources.count(const_cast<TC::Source*>(s)) != 0; }

		bool InPageList(const TC::Source* s, u32 page)
		{
			// The page's sources form a list linked by 16-bit indices, walked until End.
			const auto& list = tc().source_map.pages[page];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				if (list[i] == s)
					return true;
			return false;
		}

		static GIFRegCLAMP Clamp(u32 wms = 1, u32 wmt = 1)
		{
			GIFRegCLAMP c = {};
			c.WMS = wms;
			c.WMT = wmt;
			return c;
		}

		TC::Source* Lookup(const GIFRegTEX0& TEX0, const GSRect& rect, const GIFRegTEXA& TEXA = {}, bool possible_shuffle = false)
		{
			return tc().LookupSource(true, {.TEX0 = TEX0, .TEXA = TEXA, .CLAMP = Clamp(), .r = rect, .possible_shuffle = possible_shuffle,
				.frame = r->cached_ctx.FRAME});
		}
	};
} // namespace texcache
