// What a depth target is known to hold, and the depth tests it settles: a
// GEQUAL or GREATER test that every pixel of the draw passes against the
// largest depth the target holds is drawn as no test, and a draw that then
// neither tests nor writes depth goes without its depth target. Everything
// that brings depth into the target raises what it may hold.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	constexpr u32 kZbp = 0x100; // pages; block 0x2000
	constexpr u32 kHeld = 0x40000000u;

	class DepthRangeTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			WholeFrameScissor();
		}

		// A 60 x 60 sprite at depth z through a 640-wide 32-bit frame, depth of zpsm at kZbp.
		void Draw(u32 ztst, bool zmsk, const std::vector<GSVertex>& v, const std::vector<u16>& idx, u64 prim, u32 zpsm = PSMZ32,
			u32 fbmsk = 0)
		{
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32, fbmsk);
			Ctx().ZBUF.U64 = kZbp | (u64(zpsm & 0xF) << 24) | (u64(zmsk) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ztst;
			PrepareDraw(*r, prim, v, idx);
			r->Draw();
		}
		// Depth z written over 60 x 60, colour masked; the target holds local memory's zeros elsewhere.
		void Fill(u32 zpsm = PSMZ32, u32 z = kHeld)
		{
			Draw(ZTST_ALWAYS, false, Sprite(0x80808080, z, 0, 0, 60, 60), {0, 1}, Prim(GS_SPRITE), zpsm, 0xFFFFFFFFu);
		}
		// A sprite over all the target is known to hold.
		std::vector<GSVertex> OverKnownArea(u32 z)
		{
			const GSRect a = DepthTarget()->DepthRangeArea();
			return Sprite(0x80808080, z, a.left, a.top, a.right, a.bottom);
		}

		GSTextureCache::Target* DepthTarget() const
		{
			auto& list = g_texture_cache->targets[GSTextureCache::DepthStencil];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				if (list[i]->TEX0.TBP0 == kZbp * 32)
					return list[i];
			return nullptr;
		}

		static std::vector<GSVertex> Triangles(u32 z0, u32 z1)
		{
			std::vector<GSVertex> v(3);
			v[0].X = 0, v[0].Y = 0, v[0].Z = z0;
			v[1].X = 50 * 16, v[1].Y = 0, v[1].Z = z1;
			v[2].X = 0, v[2].Y = 50 * 16, v[2].Z = z1;
			for (GSVertex& x : v)
				x.Q = 1.0f, x.RGBA_U32 = 0x80808080;
			return v;
		}
	};

	TEST_F(DepthRangeTest, TestsEveryPixelPassesAreDrawnAsNoTest)
	{
		const std::vector<u16> two = {0, 1}, three = {0, 1, 2};
		struct Case
		{
			const char* what;
			u32 ztst;
			bool zmsk;
			std::vector<GSVertex> v;
			const std::vector<u16>* idx;
			u64 prim;
			u32 zpsm;
			bool always;
			bool depth_bound;
			u32 fill = kHeld;
			bool partial = false;
		};
		const Case cases[] = {
			{"not written, GEQUAL at the held depth", ZTST_GEQUAL, true, Sprite(0x80808080, kHeld, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32,
				true, false},
			{"not written, GEQUAL just below", ZTST_GEQUAL, true, Sprite(0x80808080, kHeld - 1, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32,
				false, true},
			{"not written, GREATER at the held depth", ZTST_GREATER, true, Sprite(0x80808080, kHeld, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32,
				false, true},
			{"not written, GREATER just above", ZTST_GREATER, true, Sprite(0x80808080, kHeld + 1, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32,
				true, false},
			{"flat depth written, GEQUAL", ZTST_GEQUAL, false, Sprite(0x80808080, kHeld, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32, true, true},
			// A later pixel of the draw at the same depth fails GREATER against the first.
			{"flat depth written, GREATER", ZTST_GREATER, false, Sprite(0x80808080, kHeld + 9, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32,
				false, true},
			{"varying depth written, GEQUAL", ZTST_GEQUAL, false, Triangles(kHeld + 9, kHeld + 900), &three, Prim(GS_TRIANGLELIST), PSMZ32, false,
				true},
			// Interpolated depth may come out one below its least vertex.
			{"varying depth not written, least at the held depth", ZTST_GEQUAL, true, Triangles(kHeld, kHeld + 900), &three, Prim(GS_TRIANGLELIST),
				PSMZ32, false, true},
			{"varying depth not written, least above", ZTST_GEQUAL, true, Triangles(kHeld + 1, kHeld + 900), &three, Prim(GS_TRIANGLELIST), PSMZ32,
				true, false},
			{"inside the known area", ZTST_GEQUAL, true, Sprite(0x80808080, kHeld, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ32, true, false,
				kHeld, true},
			{"past the known area", ZTST_GEQUAL, true, Sprite(0x80808080, kHeld, 0, 0, 33, 32), &two, Prim(GS_SPRITE), PSMZ32, false, true,
				kHeld, true},
			{"24-bit depth", ZTST_GEQUAL, true, Sprite(0x80808080, 0x200, 0, 0, 32, 32), &two, Prim(GS_SPRITE), PSMZ24, false, true, 0x100},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			Fill(c.zpsm, c.fill);
			ASSERT_NE(DepthTarget(), nullptr);
			if (c.partial)
			{
				// Only the top-left 32 x 32 is known, as after a write into the rest that was not followed.
				DepthTarget()->ForgetDepthRange();
				DepthTarget()->RaiseDepthRange(GSRect{0, 0, 32, 32}, kHeld, true);
			}
			dev->draws.clear();
			Draw(c.ztst, c.zmsk, c.v, *c.idx, c.prim, c.zpsm);
			ASSERT_EQ(dev->draws.size(), 1u);
			const GSDrawConfig& d = dev->draws.back();
			EXPECT_EQ(d.depth.ztst == ZTST_ALWAYS, c.always);
			EXPECT_EQ(d.ds != nullptr, c.depth_bound);
			EXPECT_EQ(d.depth.zwe != 0, !c.zmsk && c.depth_bound);
		}
	}

	TEST_F(DepthRangeTest, WhatComesIntoTheTargetRaisesWhatItHolds)
	{
		// Depth one below a 32-bit value that floats round up: 0xFFFFFF80 as a float is 2^32.
		constexpr u32 kHigh = 0xFFFFFF80u;
		struct Case
		{
			const char* what;
			std::function<void()> between;
			u32 ztst;
			u32 z; // the tested draw's depth, not written
			bool always;
		};
		const auto upload = [this](u32 z) {
			GSLocalMemory& m = r->mem;
			(m.*GSLocalMemory::PsmTable[PSMZ32].writePixel)(40, 20, z, kZbp * 32, 10);
			GIFRegBITBLTBUF b = {};
			b.DBP = kZbp * 32, b.DBW = 10, b.DPSM = PSMZ32;
			r->InvalidateVideoMem(b, GSRect{40, 20, 41, 21});
		};
		const Case cases[] = {
			{"nothing", [] {}, ZTST_GEQUAL, kHeld + 0x100, true},
			{"an upload below the draw's depth", [&] { upload(kHeld + 0x80); }, ZTST_GEQUAL, kHeld + 0x100, true},
			{"an upload above it", [&] { upload(kHeld + 0x101); }, ZTST_GEQUAL, kHeld + 0x100, false},
			{"an upload one above a depth floats cannot tell from it", [&] { upload(kHigh + 1); }, ZTST_GEQUAL, kHigh,
				false},
			{"an upload at that depth, GEQUAL", [&] { upload(kHigh); }, ZTST_GEQUAL, kHigh, true},
			{"a smaller draw writing above", [this] {
				 Draw(ZTST_ALWAYS, false, Sprite(0x80808080, kHeld + 0x200, 10, 10, 20, 20), {0, 1}, Prim(GS_SPRITE));
			 },
				ZTST_GEQUAL, kHeld + 0x100, false},
			{"a draw over all of it writing lower", [this] {
				 Draw(ZTST_ALWAYS, false, OverKnownArea(0x10), {0, 1}, Prim(GS_SPRITE));
			 },
				ZTST_GREATER, 0x11, true},
			// Failing pixels keep their depth.
			{"a draw over all of it failing its alpha test", [this] {
				 std::vector<GSVertex> v = OverKnownArea(0x10);
				 Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
				 Ctx().ZBUF.U64 = kZbp;
				 Ctx().TEST.U64 = 0;
				 Ctx().TEST.ATE = 1, Ctx().TEST.ATST = ATST_GEQUAL, Ctx().TEST.AREF = 0x40, Ctx().TEST.AFAIL = AFAIL_FB_ONLY;
				 Ctx().TEST.ZTE = 1, Ctx().TEST.ZTST = ZTST_ALWAYS;
				 v[0].RGBA[3] = v[1].RGBA[3] = 0x20;
				 PrepareDraw(*r, Prim(GS_SPRITE), v, {0, 1});
				 r->Draw();
			 },
				ZTST_GREATER, 0x11, false},
			{"a move from another depth target", [this] {
				 // Depth kHeld + 0x400 drawn at 0x3000, moved over the known area.
				 Ctx().FRAME.U64 = Frame(0x180, 10, PSMCT32, 0xFFFFFFFFu);
				 Ctx().ZBUF.U64 = 0x180;
				 Ctx().TEST.U64 = 0;
				 Ctx().TEST.ZTE = 1, Ctx().TEST.ZTST = ZTST_ALWAYS;
				 PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80808080, kHeld + 0x400, 0, 0, 60, 60), {0, 1});
				 r->Draw();
				 GIFRegBITBLTBUF b = {};
				 b.SBP = 0x180 * 32, b.SBW = 10, b.SPSM = PSMZ32, b.DBP = kZbp * 32, b.DBW = 10, b.DPSM = PSMZ32;
				 r->env.BITBLTBUF = b;
				 r->env.TRXPOS.U64 = 0;
				 r->env.TRXREG.U64 = 0;
				 r->env.TRXREG.RRW = 16, r->env.TRXREG.RRH = 16;
				 r->env.TRXDIR.XDIR = 2;
				 r->Move();
			 },
				ZTST_GEQUAL, kHeld + 0x100, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			Fill();
			c.between();
			dev->draws.clear();
			Draw(c.ztst, true, Sprite(0x80808080, c.z, 0, 0, 60, 60), {0, 1}, Prim(GS_SPRITE));
			ASSERT_EQ(dev->draws.size(), 1u);
			EXPECT_EQ(dev->draws.back().depth.ztst == ZTST_ALWAYS, c.always);
		}
	}
} // namespace

namespace
{
	// A draw of depth alone within one page, into a depth target holding only the rows above it.
	class DepthPageTest : public hwtest::HwRendererTest
	{
	};

	TEST_F(DepthPageTest, AClearOfDepthAloneHoldsItsPageFromLocalMemory)
	{
		constexpr u32 kZbp = 0x100, kMemory = 0x0BADF00Du;
		struct Case
		{
			const char* what;
			u32 ztst;
			bool game_moved_on; // the game's depth buffer already one page on
			GSRect valid;       // what the target holds after the draw
		};
		const Case cases[] = {
			{"a clear", ZTST_ALWAYS, false, {0, 0, 640, 64}},
			{"a clear a page before the game's depth buffer", ZTST_ALWAYS, true, {0, 0, 640, 96}},
			{"a tested draw", ZTST_GEQUAL, false, {0, 0, 640, 56}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			WholeFrameScissor();
			Ctx(1) = Ctx(0);
			Ctx(1).UpdateScissor();
			// Local memory holds kMemory for depth everywhere the target is to load.
			GSLocalMemory& m = r->mem;
			for (int y = 0; y < 128; y++)
				for (int x = 0; x < 640; x++)
					(m.*GSLocalMemory::PsmTable[PSMZ32].writePixel)(x, y, kMemory, kZbp * 32, 10);
			GIFRegTEX0 Z = {};
			Z.TBP0 = kZbp * 32, Z.TBW = 10, Z.PSM = PSMZ32;
			GSTextureCache::Target* ds = g_texture_cache->CreateTarget({.TEX0 = Z, .size = {640, 128}, .valid_size = {640, 32}, .scale = 1.0f,
				.type = GSTextureCache::DepthStencil});
			ASSERT_NE(ds, nullptr);
			ds->valid_rect = {0, 0, 640, 32};
			ds->dirty.clear();
			// Depth 0x100 at (8, 40)-(40, 56), in the page (0, 32)-(64, 64); colour masked.
			GSDrawingContext& d = Ctx(1);
			d.FRAME.U64 = Frame(0, 10, PSMCT32, 0xFFFFFFFFu);
			d.ZBUF.U64 = kZbp;
			d.TEST.U64 = 0;
			d.TEST.ZTE = 1;
			d.TEST.ZTST = c.ztst;
			Ctx(0).ZBUF.U64 = kZbp + (c.game_moved_on ? 1 : 0);
			PrepareDraw(*r, Prim(GS_SPRITE) | (u64(1) << 9), Sprite(0x80808080, 0x100, 8, 40, 40, 56), {0, 1});
			r->env.PRIM.CTXT = 0; // what the game draws next
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u);
			EXPECT_EQ(ds->valid_rect, c.valid);
			// Held pixels outside the draw are local memory's.
			auto* t = static_cast<fakegs::FakeTexture*>(ds->texture);
			EXPECT_EQ(*t->Pixel(50, 60), c.valid.bottom >= 64 ? kMemory : 0u);
		}
	}
} // namespace
