// What a draw keeps of the target it finds: a target at the frame's base laid
// out at another width is given up only when the draw overwrites everything it
// covers, and then what was drawn there goes back to local memory first.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"

namespace
{
	class TargetKeepTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
	};

	TEST_F(TargetKeepTest, ATargetOfAnotherWidthIsGivenUpOnlyForAFullOverwriteAndReadBackFirst)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8, ABE = u64(1) << 6;
		constexpr u32 kMarker = 0x80402010u;
		struct Case
		{
			const char* what;
			u32 fbmsk;
			u64 test;
			u64 alpha; // blend equation, 0 for none
			bool given_up;
		};
		const Case cases[] = {
			{"every channel overwritten", 0, 0, 0, true},
			{"green masked", 0x0000FF00u, 0, 0, false},
			{"alpha masked", 0xFF000000u, 0, 0, false},
			// (Cs - Cd) * As + Cd reads the frame.
			{"blended with the frame", 0, 0, u64(0) | (u64(1) << 2) | (u64(0) << 4) | (u64(1) << 6), false},
			// Alpha test failing pixels kept as they are.
			{"alpha tested", 0, u64(1) | (u64(ATST_GREATER) << 1) | (u64(0x40) << 4), 0, false},
			{"destination alpha tested", 0, u64(1) << 14, 0, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// Drawn 256 x 64 at width 4.
			GIFRegTEX0 T = {};
			T.TBP0 = 0, T.TBW = 4, T.PSM = PSMCT32;
			GSTextureCache::Target* old = g_texture_cache->CreateTarget({.TEX0 = T, .size = {256, 64}, .valid_size = {256, 64}, .scale = 1.0f,
				.type = GSTextureCache::RenderTarget});
			ASSERT_NE(old, nullptr) << c.what;
			g_gs_device->ClearRenderTarget(old->texture, kMarker);
			old->valid_rect = old->drawn_rect = {0, 0, 256, 64};
			old->valid_rgb = old->valid_alpha_low = old->valid_alpha_high = true;
			old->RecomputeEndBlock();

			// A 16 x 64 copy of a texture from local memory, one to one, at width 2; its alpha runs
			// from 0 to 240 across it.
			const GSOffset tex(0x2800, 2, PSMCT32);
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 16; x++)
					r->mem.vm32()[tex.PixelIndex(x, y)] = (u32(x) * 16) << 24 | 0x00336699u;
			Ctx().FRAME.U64 = Frame(0, 2, PSMCT32, c.fbmsk);
			Ctx().TEST.U64 = c.test;
			Ctx().ALPHA.U64 = c.alpha;
			Ctx().TEX0.U64 = u64(0x2800) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 16, 64);
			v[1].U = 16 * 16;
			v[1].V = 64 * 16;
			PrepareDraw(*r, Prim(GS_SPRITE) | TME | FST | (c.alpha ? ABE : 0), v, {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;

			// A pixel of the old target outside the draw, in a page laid out alike at both widths: in
			// local memory once given up, else still held.
			const GSOffset off(0, 4, PSMCT32);
			const u32 outside = off.PixelIndex(20, 10);
			EXPECT_EQ(r->mem.vm32()[outside] == kMarker, c.given_up) << c.what;
			if (c.given_up)
			{
				// The target drawn in its place does not write over them.
				r->ReadbackTextureCache();
				EXPECT_EQ(r->mem.vm32()[outside], kMarker) << c.what;
			}
		}
	}

	// The same full overwrite when the read-back cannot be mapped: the old target is kept, and what
	// it drew reaches local memory once the device reads back again.
	TEST_F(TargetKeepTest, ATargetWhoseReadBackFailsIsKeptInsteadOfGivenUp)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		constexpr u32 kMarker = 0x80402010u;
		GIFRegTEX0 T = {};
		T.TBP0 = 0, T.TBW = 4, T.PSM = PSMCT32;
		GSTextureCache::Target* old = g_texture_cache->CreateTarget({.TEX0 = T, .size = {256, 64}, .valid_size = {256, 64}, .scale = 1.0f,
			.type = GSTextureCache::RenderTarget});
		ASSERT_NE(old, nullptr);
		g_gs_device->ClearRenderTarget(old->texture, kMarker);
		old->valid_rect = old->drawn_rect = {0, 0, 256, 64};
		old->valid_rgb = old->valid_alpha_low = old->valid_alpha_high = true;
		old->RecomputeEndBlock();
		dev->failDownloadMap = true;

		Ctx().FRAME.U64 = Frame(0, 2, PSMCT32);
		Ctx().TEX0.U64 = u64(0x2800) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
		Ctx().CLAMP.U64 = 1 | (1 << 2);
		std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 16, 64);
		v[1].U = 16 * 16;
		v[1].V = 64 * 16;
		PrepareDraw(*r, Prim(GS_SPRITE) | TME | FST, v, {0, 1});
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);

		const GSOffset off(0, 4, PSMCT32);
		const u32 outside = off.PixelIndex(20, 10);
		EXPECT_NE(r->mem.vm32()[outside], kMarker);
		const FastList<GSTextureCache::Target*>& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
		bool kept = false;
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			kept |= list[i] == old;
		ASSERT_TRUE(kept);
		EXPECT_EQ(old->drawn_rect, (GSRect{0, 0, 256, 64}));

		if (g_texture_cache->color_download_texture)
			static_cast<fakegs::FakeDownload*>(g_texture_cache->color_download_texture.get())->failMap = false;
		dev->failDownloadMap = false;
		r->ReadbackTextureCache();
		EXPECT_EQ(r->mem.vm32()[outside], kMarker);
	}
} // namespace
