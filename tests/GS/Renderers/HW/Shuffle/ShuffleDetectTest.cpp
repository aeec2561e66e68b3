// Texture-shuffle detection and the batch rewrites.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	// Sprites in UV form: position and texture rectangles in pixels.
	std::vector<GSVertex> Quads(const std::vector<std::array<int, 8>>& rects)
	{
		std::vector<GSVertex> v;
		for (const auto& q : rects)
		{
			GSVertex a = {}, b = {};
			a.X = static_cast<u16>(q[0] * 16), a.Y = static_cast<u16>(q[1] * 16);
			b.X = static_cast<u16>(q[2] * 16), b.Y = static_cast<u16>(q[3] * 16);
			a.U = static_cast<u16>(q[4] * 16), a.V = static_cast<u16>(q[5] * 16);
			b.U = static_cast<u16>(q[6] * 16), b.V = static_cast<u16>(q[7] * 16);
			a.Q = b.Q = 1.0f;
			v.push_back(a);
			v.push_back(b);
		}
		return v;
	}
	std::vector<u16> Iota(size_t n)
	{
		std::vector<u16> i(n);
		for (size_t k = 0; k < n; k++)
			i[k] = static_cast<u16>(k);
		return i;
	}

	class ShuffleTest : public HwRendererTest
	{
	protected:
		GIFRegCLAMP clamp = {};
		GSTextureShuffleInfo Detect(u32 fpsm, u32 tpsm, u32 fbmsk, const std::vector<std::array<int, 8>>& rects, u32 tbp0 = 0x1000)
		{
			Ctx().FRAME.U64 = Frame(0, 10, fpsm, fbmsk);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = tbp0;
			Ctx().TEX0.PSM = tpsm;
			Ctx().TEX0.TW = Ctx().TEX0.TH = 10;
			Ctx().CLAMP = clamp;
			std::vector<GSVertex> v = Quads(rects);
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, Iota(v.size()));
			return r->DetectTextureShuffleSprites();
		}
	};

	TEST_F(ShuffleTest, Kinds)
	{
		// Columns 8 over from the texture: the classic half move, kind 2 with across routes.
		GSTextureShuffleInfo s = Detect(PSMCT16, PSMCT16, 0, {{{8, 0, 16, 32, 0, 0, 8, 32}}, {{24, 0, 32, 32, 16, 0, 24, 32}}});
		EXPECT_EQ(s.kind, 2u);
		EXPECT_EQ(s.routes & 0x0F0, 0u);

		// A 32-bit frame is never a shuffle.
		EXPECT_EQ(Detect(PSMCT32, PSMCT16, 0, {{{8, 0, 16, 32, 0, 0, 8, 32}}}).kind, 0u);

		// A single 2x2 sprite over one texel, both formats 16-bit.
		EXPECT_EQ(Detect(PSMCT16, PSMCT16, 0, {{{0, 0, 2, 2, 0, 0, 1, 1}}}).kind, 8u);

		// Quads far apart with no matching form: none; with region repeat keeping every low bit but 8: kind 3.
		const std::vector<std::array<int, 8>> apart = {{{0, 0, 16, 16, 0, 0, 16, 16}}, {{64, 0, 80, 16, 64, 0, 80, 16}}};
		EXPECT_EQ(Detect(PSMCT16, PSMCT16, 0, apart).kind, 0u);
		clamp.WMS = CLAMP_REGION_REPEAT;
		clamp.MINU = 0x7;
		s = Detect(PSMCT16, PSMCT16, 0, apart);
		EXPECT_EQ(s.kind, 3u);
		EXPECT_EQ(s.routes, 0x001u | 0x004u | 0x010u | 0x020u);
		clamp = {};

		// Every bit masked: a kind, but no routes.
		s = Detect(PSMCT16, PSMCT16, 0xFFFFFFFFu, {{{8, 0, 16, 32, 0, 0, 8, 32}}});
		EXPECT_EQ(s.kind, 2u);
		EXPECT_EQ(s.routes, 0u);

		// Same base: the 0x0F0 routes never stay.
		s = Detect(PSMCT16, PSMCT16, 0, {{{0, 0, 16, 16, 16, 0, 0, 16}}}, 0);
		EXPECT_EQ(s.routes & 0x0F0, 0u);
	}

	TEST_F(ShuffleTest, TrianglePairsNeedWholeQuads)
	{
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT16);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.PSM = PSMCT16;
		std::vector<GSVertex> v = Quads({{{8, 0, 16, 32, 0, 0, 8, 32}}});
		Batch(Prim(GS_TRIANGLELIST, 0, true) | (1u << 8), v, {0, 1, 0, 1, 0, 1});
		r->index->count = 5;
		EXPECT_EQ(r->DetectTextureShuffleTriangles().kind, 0u);
	}

	TEST_F(HwRendererTest, RewritesOfTheBatch)
	{
		Ctx().XYOFFSET.U64 = 0;
		std::vector<GSVertex> v = Sprite(0x11, 5);
		Batch(Prim(GS_SPRITE), v, {0, 1});
		r->ReplaceVerticesWithSprite(GSRect{0, 0, 64, 32}, GSIntPair{1, 1});
		EXPECT_EQ(r->vertex->buffer[0].X, 0);
		EXPECT_EQ(r->vertex->buffer[1].X, 1024);
		EXPECT_EQ(r->vertex->buffer[1].Y, 512);
		EXPECT_EQ(r->index->count, 2u);
		EXPECT_EQ(r->drawRect, (GSRect{0, 0, 64, 32}));

		r->cached_ctx.FRAME.FBP = 511;
		r->cached_ctx.ZBUF.ZBP = 3;
		r->OffsetDrawBases(1, 1, 4, 0);
		EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0u);
		EXPECT_EQ(r->cached_ctx.ZBUF.ZBP, 4u);
		EXPECT_EQ(r->vertex->buffer[0].X, 64);

		// Flat triangles: uniform groups stay indexed, one odd vertex de-indexes all.
		std::vector<GSVertex> t(4);
		for (int i = 0; i < 4; i++)
		{
			t[i].X = static_cast<u16>(i * 16);
			t[i].RGBA_U32 = 0x80;
		}
		Batch(Prim(GS_TRIANGLELIST), t, {0, 1, 2, 1, 2, 3});
		r->draw_config = GSDrawConfig();
		r->ReplicateFlatColor();
		EXPECT_EQ(r->vertex->tail, 4u);
		t[0].RGBA_U32 = 0x40;
		Batch(Prim(GS_TRIANGLELIST), t, {0, 1, 2, 1, 2, 3});
		r->ReplicateFlatColor();
		EXPECT_EQ(r->vertex->tail, 6u);
		for (int i = 0; i < 6; i++)
		{
			EXPECT_EQ(r->index->buffer[i], i);
			EXPECT_EQ(r->vertex->buffer[i].RGBA_U32, 0x80u) << i;
		}
		EXPECT_EQ(r->vertex->buffer[3].X, 16);
	}
} // namespace
