// A draw that grows its target over rows another target holds: a target of
// the same layout lying there is copied into the grown one on the device and
// goes after the draw; anything else drawn in those rows is read back to
// local memory first, which the grown target then loads.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"

#include <cstring>

namespace
{
	using TC = GSTextureCache;

	class GrownTargetTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			Ctx().SCISSOR.U64 = Scissor(0, 255, 0, 255);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().TEST.U64 = 0;
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32); // ZMSK
			// Blended with the frame: no draw here is a clear, which would go to local memory.
			Ctx().ALPHA.U64 = 0 | (1 << 2) | (0 << 4) | (1 << 6);
		}
		void Draw(u64 prim, const std::vector<GSVertex>& v)
		{
			PrepareDraw(*r, prim | (u64(1) << 6), v, {0, 1});
			r->Draw();
		}
		TC::Target* At(int type, u32 bp) const
		{
			const auto& list = g_texture_cache->targets[type];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				if (list[i]->TEX0.TBP0 == bp)
					return list[i];
			return nullptr;
		}
		static u32 Pattern(int x, int y) { return 0xA0000000u | (u32(y) << 12) | u32(x + 1); }
		// What the device would have drawn: the target's drawn area holds the pattern.
		static void Paint(TC::Target* t)
		{
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			tex->Commit();
			const GSRect d = t->drawn_rect;
			for (int y = d.top; y < d.bottom; y++)
				for (int x = d.left; x < d.right; x++)
					*tex->Pixel(x, y) = Pattern(x, y);
		}
		static u32 Texel(TC::Target* t, int x, int y) { return *static_cast<fakegs::FakeTexture*>(t->texture)->Pixel(x, y); }
		bool MemoryUntouched(u32 bp, u32 blocks) const
		{
			const u8* m = r->mem.memory + size_t(bp) * 256;
			return std::all_of(m, m + size_t(blocks) * 256, [](u8 b) { return b == 0; });
		}
	};

	TEST_F(GrownTargetTest, TargetsOfTheSameLayoutInsideAreCopiedOthersAreReadBack)
	{
		struct Case
		{
			const char* name;
			u32 fbp;  // the inner target's base page
			u32 psm;  // its format
			int width; // of what it drew, from its left edge
			bool sampled; // the growing draw samples it
			bool copied;
			int x, y; // where its first pixel lies in the grown target
		};
		const Case cases[] = {
			{"one page row down", 4, PSMCT32, 256, false, true, 0, 32},
			{"24-bit, colour only", 4, PSMCT24, 256, false, true, 0, 32},
			{"at a page column, inside the row", 6, PSMCT32, 128, false, true, 128, 32},
			{"at a page column, past the row's end", 6, PSMCT32, 256, false, false, 0, 0},
			{"16-bit, another layout", 4, PSMCT16, 256, false, false, 0, 0},
			{"sampled by the growing draw", 4, PSMCT32, 256, true, false, 0, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			TearDown();
			SetUp();
			dev->convertStretches = true;
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Draw(Prim(GS_SPRITE), Sprite(0x80102030, 0, 0, 0, 256, 32));
			TC::Target* outer = At(TC::RenderTarget, 0);
			ASSERT_NE(outer, nullptr);
			Ctx().FRAME.U64 = Frame(c.fbp, 4, c.psm);
			Draw(Prim(GS_SPRITE), Sprite(0x80405060, 0, 0, 0, c.width, 32));
			TC::Target* inner = At(TC::RenderTarget, c.fbp * 32);
			ASSERT_NE(inner, nullptr);
			ASSERT_EQ(At(TC::RenderTarget, 0), outer);
			Paint(inner);

			// The first frame again, now eight rows into the inner target's.
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			if (c.sampled)
			{
				constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
				Ctx().TEX0.U64 = u64(c.fbp * 32) | (u64(4) << 14) | (u64(PSMCT32) << 20) | (u64(8) << 26) | (u64(5) << 30) | (u64(1) << 34);
				Ctx().CLAMP.U64 = 1 | (1 << 2);
				std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 256, 40);
				v[0].U = v[0].V = 0;
				v[1].U = 256 * 16;
				v[1].V = 8 * 16;
				Draw(Prim(GS_SPRITE) | TME | FST, v);
			}
			else
				Draw(Prim(GS_SPRITE), Sprite(0x80708090, 0, 0, 0, 256, 40));
			ASSERT_EQ(dev->draws.size(), 3u);
			EXPECT_TRUE(outer->dirty.empty());
			if (c.copied)
			{
				EXPECT_EQ(At(TC::RenderTarget, c.fbp * 32), nullptr) << "the copied target goes with the draw";
				EXPECT_TRUE(MemoryUntouched(c.fbp * 32, 128)) << "nothing was read back";
				const GSRect at{c.x, c.y, c.x + c.width, c.y + 32};
				EXPECT_LE(outer->valid_rect.bottom, 256);
				EXPECT_TRUE(outer->valid_rect.left <= at.left && outer->valid_rect.right >= at.right && outer->valid_rect.bottom >= at.bottom);
				// Rows below the draw hold what the inner target drew; a 24-bit one brings no alpha.
				const u32 want = c.psm == PSMCT24 ? (Pattern(5, 20) & 0xFFFFFF) : Pattern(5, 20);
				EXPECT_EQ(Texel(outer, c.x + 5, c.y + 20), want);
				EXPECT_EQ(Texel(outer, c.x + c.width - 1, c.y + 31), c.psm == PSMCT24 ? (Pattern(c.width - 1, 31) & 0xFFFFFF) : Pattern(c.width - 1, 31));
			}
			else
			{
				EXPECT_NE(At(TC::RenderTarget, c.fbp * 32), nullptr);
				EXPECT_FALSE(MemoryUntouched(c.fbp * 32, 128)) << "the inner target was read back before the load";
			}
		}
	}

	TEST_F(GrownTargetTest, ADepthTargetOfTheSameFormatIsCopiedIntoAGrownDepthTarget)
	{
		Ctx().FRAME.U64 = Frame(0, 4, PSMCT32, 0xFFFFFFFFu);
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Draw(Prim(GS_SPRITE), Sprite(0, 0x1234, 0, 0, 256, 32));
		TC::Target* outer = At(TC::DepthStencil, 0x2000);
		ASSERT_NE(outer, nullptr);
		Ctx().ZBUF.U64 = 0x104 | (u64(PSMZ32 & 0xF) << 24);
		Draw(Prim(GS_SPRITE), Sprite(0, 0x5678, 0, 0, 256, 32));
		TC::Target* inner = At(TC::DepthStencil, 0x2080);
		ASSERT_NE(inner, nullptr);
		Paint(inner);
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Draw(Prim(GS_SPRITE), Sprite(0, 0x9999, 0, 0, 256, 40));
		ASSERT_EQ(dev->draws.size(), 3u);
		EXPECT_EQ(At(TC::DepthStencil, 0x2080), nullptr);
		EXPECT_TRUE(MemoryUntouched(0x2080, 128));
		EXPECT_EQ(Texel(outer, 7, 32 + 30), Pattern(7, 30));
		EXPECT_GE(outer->valid_rect.bottom, 64);
	}
} // namespace
