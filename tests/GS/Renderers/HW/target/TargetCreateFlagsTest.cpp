// Which draws make their targets loading local memory and keeping the older
// targets they cover: only a draw writing every pixel of its target, every
// channel, without reading what is there, makes one with nothing to load; the
// older target of another width it covers then goes, its drawn pixels read
// back to local memory first.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"

namespace
{
	constexpr u64 kABE = u64(1) << 6;
	constexpr u32 kMemory = 0x11223344u; // local memory under the frame
	constexpr u32 kOlder = 0x80402010u; // what the older target drew

	class TargetCreateFlagsTest : public hwtest::HwRendererTest
	{
	protected:
		// An older colour target at block 128, 64 pixels wide, drawn over 64 x 32: inside the frame's
		// target-to-be (256 wide at block 0) at another width.
		GSTextureCache::Target* OlderTarget()
		{
			GIFRegTEX0 T = {};
			T.TBP0 = 128, T.TBW = 1, T.PSM = PSMCT32;
			GSTextureCache::Target* t = g_texture_cache->CreateTarget({.TEX0 = T, .size = {64, 32}, .valid_size = {64, 32}, .scale = 1.0f,
				.type = GSTextureCache::RenderTarget});
			if (!t)
				return nullptr;
			g_gs_device->ClearRenderTarget(t->texture, kOlder);
			t->valid_rect = t->drawn_rect = {0, 0, 64, 32};
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			t->RecomputeEndBlock();
			t->age = 1;
			return t;
		}
		static GSTextureCache::Target* Find(int type, u32 bp)
		{
			const FastList<GSTextureCache::Target*>& list = g_texture_cache->targets[type];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				if (list[i]->TEX0.TBP0 == bp)
					return list[i];
			return nullptr;
		}
	};

	TEST_F(TargetCreateFlagsTest, OnlyADrawOverwritingAllOfItsTargetMakesOneWithNothingToLoad)
	{
		constexpr u64 kBlendWithFrame = u64(0) | (u64(1) << 2) | (u64(0) << 4) | (u64(1) << 6); // (Cs - Cd) * As + Cd
		constexpr u64 kDate = u64(1) << 14;
		struct Case
		{
			const char* what;
			int w, h; // the opaque sprite from (0, 0); the frame is 256 wide
			u32 fbmsk;
			u64 test, alpha;
			bool preload_setting;
			bool loads; // the new target takes local memory where the draw leaves it
			bool older_kept; // the older target of another width under it stays
		};
		const Case cases[] = {
			{"all of it, every channel", 256, 64, 0, 0, 0, false, false, false},
			{"part of it, every channel", 128, 64, 0, 0, 0, false, true, false},
			// Colour kept, alpha overwritten: loaded, the older target's pixels taken through local memory.
			{"green masked", 256, 64, 0x0000FF00u, 0, 0, false, true, false},
			{"blended with the frame", 256, 64, 0, 0, kBlendWithFrame, false, true, false},
			{"alpha masked", 256, 64, 0xFF000000u, 0, 0, false, true, true},
			{"destination alpha tested", 256, 64, 0, kDate, 0, false, true, true},
			{"frames preloaded by the setting", 256, 64, 0, 0, 0, true, true, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.PreloadFrameData = c.preload_setting;
			r->UpdateSettings(GSConfig);
			PlainFrame();
			const GSOffset frame(0, 4, PSMCT32);
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 256; x++)
					r->mem.vm32()[frame.PixelIndex(x, y)] = kMemory;
			ASSERT_NE(OlderTarget(), nullptr) << c.what;

			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32, c.fbmsk);
			Ctx().TEST.U64 = c.test;
			Ctx().ALPHA.U64 = c.alpha;
			// Alpha 0x40: a blend by it does read the frame.
			PrepareDraw(*r, Prim(GS_SPRITE) | (c.alpha ? kABE : 0), Sprite(0x40808080, 0, 0, 0, c.w, c.h), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;

			GSTextureCache::Target* rt = Find(GSTextureCache::RenderTarget, 0);
			ASSERT_NE(rt, nullptr) << c.what;
			EXPECT_EQ(rt->is_frame, c.preload_setting) << c.what;
			// The recording device draws no pixels: what the texture holds was loaded.
			auto* tex = static_cast<fakegs::FakeTexture*>(rt->texture);
			EXPECT_EQ(*tex->Pixel(200, 10) == kMemory, c.loads) << c.what;

			GSTextureCache::Target* older = Find(GSTextureCache::RenderTarget, 128);
			EXPECT_EQ(older != nullptr, c.older_kept) << c.what;
			if (!older)
			{
				// Given up, what it drew is in local memory.
				const GSOffset off(128, 1, PSMCT32);
				EXPECT_EQ(r->mem.vm32()[off.PixelIndex(10, 10)], kOlder) << c.what;
			}
		}
	}

	TEST_F(TargetCreateFlagsTest, OnlyADepthDrawPassingAndWritingEverywhereMakesADepthTargetWithNothingToLoad)
	{
		struct Case
		{
			const char* what;
			int w;
			bool zmsk;
			u32 ztst;
			bool loads;
		};
		const Case cases[] = {
			{"all of it, always passing", 256, false, ZTST_ALWAYS, false},
			{"part of it, always passing", 128, false, ZTST_ALWAYS, true},
			{"all of it, tested", 256, false, ZTST_GEQUAL, true},
			{"all of it, not written", 256, true, ZTST_GEQUAL, true},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			PlainFrame();
			const GSOffset depth(0x2000, 4, PSMZ32);
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 256; x++)
					r->mem.vm32()[depth.PixelIndex(x, y)] = kMemory & 0x00FFFFFFu;
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24) | (u64(c.zmsk) << 32);
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = c.ztst;
			// Shaded: not a clear that could go to local memory.
			std::vector<GSVertex> v;
			for (int i = 0; i < 4; i++)
			{
				GSVertex q = {};
				q.X = static_cast<u16>((i & 1) * c.w * 16), q.Y = static_cast<u16>((i >> 1) * 64 * 16);
				q.RGBA_U32 = 0x80000000u | (u32(i) * 0x30);
				q.Z = 0xFFFFFF;
				q.Q = 1.0f;
				v.push_back(q);
			}
			PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), v, {0, 1, 2, 1, 2, 3});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			GSTextureCache::Target* ds = Find(GSTextureCache::DepthStencil, 0x2000);
			ASSERT_NE(ds, nullptr) << c.what;
			EXPECT_FALSE(ds->is_frame) << c.what;
			auto* tex = static_cast<fakegs::FakeTexture*>(ds->texture);
			// The recording device draws no depth: what the texture holds was loaded.
			EXPECT_EQ(*tex->Pixel(200, 10) == (kMemory & 0x00FFFFFFu), c.loads) << c.what;
		}
	}
} // namespace
