// A texture shuffle drawn as one rectangle of the 32-bit target, and the
// frame mask of other draws split between the colour mask and the shader.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <memory>

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;

	class ShuffleRewriteTest : public HwRendererTest
	{
	protected:
		GSTextureCache::Target* rt = nullptr;
		std::unique_ptr<GSTextureCache::Source> src;

		void SetUp() override
		{
			HwRendererTest::SetUp();
			WholeFrameScissor();
			// A 32-bit target one page wide and two pages tall at block 0, all valid.
			GIFRegTEX0 T = {};
			T.TBW = 1;
			T.PSM = PSMCT32;
			rt = GSTextureCache::Target::Create(T, 64, 64, 1.0f, GSTextureCache::RenderTarget, false);
			ASSERT_NE(rt, nullptr);
			rt->valid_rect = {0, 0, 64, 64};
			// Its 16-bit view, at the same base.
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT16);
			Ctx().TEX0.U64 = u64(0) | (u64(1) << 14) | (u64(PSMCT16) << 20) | (u64(6) << 26) | (u64(7) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 0;
			Ctx().TEST.U64 = 0;
			src = std::make_unique<GSTextureCache::Source>(Ctx().TEX0, GIFRegTEXA{});
			src->unscaled_size = {64, 128};
		}
		void TearDown() override
		{
			src.reset();
			HwRendererTest::TearDown();
		}
		// A sprite from (x0, y0) to (x1, y1) reading texels from (u0, v0) to (u1, v1).
		void ShuffleSprite(u64 prim, int x0, int y0, int x1, int y1, int u0, int v0, int u1, int v1)
		{
			std::vector<GSVertex> v = Sprite(0x80808080, 0, x0, y0, x1, y1);
			v[0].U = static_cast<u16>(u0 * 16), v[0].V = static_cast<u16>(v0 * 16);
			v[1].U = static_cast<u16>(u1 * 16), v[1].V = static_cast<u16>(v1 * 16);
			v[0].ST[0] = u0 / 64.0f, v[0].ST[1] = v0 / 128.0f;
			v[1].ST[0] = u1 / 64.0f, v[1].ST[1] = v1 / 128.0f;
			Batch(prim, v, {0, 1});
		}
		GSRect TexRect() const
		{
			const GSVertexTrace& t = r->vertexTrace;
			return {static_cast<int>(t.min.t.x), static_cast<int>(t.min.t.y), static_cast<int>(t.max.t.x), static_cast<int>(t.max.t.y)};
		}
	};

	TEST_F(ShuffleRewriteTest, TheShuffleBecomesOneRectangleHalvedUnlessTheDrawSaysOtherwise)
	{
		struct Case
		{
			const char* what;
			u32 kind;
			bool real16;
			u32 split_pages;
			int x1, y1, u1, v1; // from (0, 0) to these, reading from (0, 0) to these
			GSRect draw, tex;
			bool from_target = false; // the texture is the target's own 32-bit pixels
		};
		const Case cases[] = {
			// 16 x 64 of the 16-bit view is 16 x 32 of the 32-bit target.
			{"halved in height", 2, false, 0, 16, 64, 16, 64, {0, 0, 16, 32}, {0, 0, 16, 32}},
			{"a genuine 16-bit texture keeps its texels", 2, true, 0, 16, 64, 16, 64, {0, 0, 16, 32}, {0, 0, 16, 64}},
			{"a split's rectangle is already the target's", 2, false, 3, 16, 64, 16, 64, {0, 0, 16, 64}, {0, 0, 16, 64}},
			// The top block rows of a 16-bit page are the left columns of the 32-bit page.
			{"the top half of a page", 2, false, 0, 64, 32, 64, 32, {0, 0, 32, 32}, {0, 0, 32, 32}, true},
			{"the top quarter of a page", 2, false, 0, 64, 16, 64, 16, {0, 0, 16, 32}, {0, 0, 16, 32}, true},
			{"one 2 x 2 pixel from one texel", 8, false, 0, 2, 2, 1, 1, {0, 0, 3, 3}, {0, 0, 2, 2}},
		};
		for (const Case& c : cases)
		{
			WholeFrameScissor(); // the rewrite leaves the last row's scissor behind
			src->from_target = c.from_target ? rt : nullptr;
			src->from_target_TEX0 = rt->TEX0;
			ShuffleSprite(Prim(GS_SPRITE, 0, true) | FST, 0, 0, c.x1, c.y1, 0, 0, c.u1, c.v1);
			r->shuffle_info = {c.kind, 0x030, c.real16};
			r->split_shuffle_pages = c.split_pages;
			r->SetupTextureShuffle(rt, src.get());
			EXPECT_EQ(r->drawRect, c.draw) << c.what;
			EXPECT_EQ(TexRect(), c.tex) << c.what;
			EXPECT_EQ(r->index->count, 2u) << c.what;
			EXPECT_EQ(r->vertex->tail, 2u) << c.what;
			const GSVertex& b = r->vertex->buffer[1];
			EXPECT_EQ(b.X, c.draw.right * 16) << c.what;
			EXPECT_EQ(b.U, c.tex.right * 16) << c.what;
			EXPECT_EQ(r->split_shuffle_pages, 0u) << c.what;
			EXPECT_EQ(r->draw_config.ps.shuffle, 1u) << c.what;
			src->from_target = nullptr;
		}
	}

	TEST_F(ShuffleRewriteTest, EachPrimitiveFormWritesItsOwnRectangle)
	{
		// ST coordinates: the texels, nudged 1/1024 on as UV is, over the texture size, with Q one.
		ShuffleSprite(Prim(GS_SPRITE, 0, true), 0, 0, 16, 64, 0, 0, 16, 64);
		r->vertex->buffer[1].Q = 2.0f;
		r->shuffle_info = {2, 0x030, false};
		r->SetupTextureShuffle(rt, src.get());
		ASSERT_EQ(r->vertex->tail, 2u);
		EXPECT_FLOAT_EQ(r->vertex->buffer[1].ST[0], (16.0f + 1.0f / 1024.0f) / 64.0f);
		EXPECT_FLOAT_EQ(r->vertex->buffer[1].ST[1], (32.0f + 1.0f / 1024.0f) / 128.0f);
		EXPECT_FLOAT_EQ(r->vertex->buffer[1].Q, 1.0f);

		// Two triangles become the four corners of one quad.
		std::vector<GSVertex> q = {Vtx(0, 0), Vtx(16 * 16, 0), Vtx(0, 64 * 16), Vtx(16 * 16, 64 * 16)};
		for (GSVertex& v : q)
			v.U = v.X, v.V = v.Y;
		q[2].RGBA_U32 = 0x11223344; // the template of the corners
		Batch(Prim(GS_TRIANGLELIST, 0, true) | FST, q, {0, 1, 2, 1, 2, 3});
		r->shuffle_info = {2, 0x030, false};
		r->SetupTextureShuffle(rt, src.get());
		ASSERT_EQ(r->index->count, 6u);
		ASSERT_EQ(r->vertex->tail, 4u);
		const u16 want[6] = {0, 1, 2, 1, 2, 3};
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(r->index->buffer[i], want[i]);
		const GSVertex* v = r->vertex->buffer;
		EXPECT_EQ(v[1].X, 16 * 16);
		EXPECT_EQ(v[1].Y, 0);
		EXPECT_EQ(v[2].X, 0);
		EXPECT_EQ(v[2].Y, 32 * 16);
		EXPECT_EQ(v[3].V, 32 * 16);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(v[i].RGBA_U32, 0x11223344u);

		// A line marked as a shuffle keeps its vertices; only the selector changes.
		Batch(Prim(GS_LINELIST, 0, true) | FST, {Vtx(0, 0), Vtx(40 * 16, 8 * 16)}, {0, 1});
		r->shuffle_info = {2, 0x030, false};
		r->SetupTextureShuffle(rt, src.get());
		EXPECT_EQ(r->vertex->buffer[1].X, 40 * 16);
		EXPECT_EQ(r->vertex->buffer[1].Y, 8 * 16);
		EXPECT_EQ(r->draw_config.ps.shuffle, 1u);
	}

	TEST_F(ShuffleRewriteTest, RoutesAndTheFrameMaskChooseTheChannelsWritten)
	{
		struct Case
		{
			const char* what;
			u32 routes;
			u32 fbmsk;
			u8 level;
			u8 wrgba;
			bool fbmask;
			s32 fb[4];
			// How the device reads the frame: barriers, fetch, or (neither) a copy it takes.
			bool barriers = true, fetch = false;
		};
		// FBMSK 0x78 keeps the low four bits of the 16-bit red field: partly masked low halves.
		const Case cases[] = {
			{"fully written halves: the routes alone", 0x030, 0, 1, 0x3, false, {}},
			{"across routes", 0x00F, 0, 1, 0xF, false, {}},
			{"both halves masked", 0x0F0, 0xFFFFFFFFu, 1, 0x0, false, {}},
			{"part of the low half masked", 0x012, 0x78, 1, 0x1, true, {0x0F, 255, 255, 255}},
			// Without accuracy still merged: with one barrier, the frame fetched, or read from a copy.
			{"the same without blend accuracy", 0x012, 0x78, 0, 0x1, true, {0x0F, 255, 255, 255}},
			{"no accuracy, the frame fetched", 0x012, 0x78, 0, 0x1, true, {0x0F, 255, 255, 255}, true, true},
			{"no accuracy, the frame read from a copy", 0x012, 0x78, 0, 0x1, true, {0x0F, 255, 255, 255}, false, false},
		};
		for (const Case& c : cases)
		{
			GSConfig.BlendAccuracyLevel = c.level;
			Features().texture_barrier = c.barriers;
			Features().framebuffer_fetch = c.fetch;
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT16, c.fbmsk);
			ShuffleSprite(Prim(GS_SPRITE, 0, true) | FST, 0, 0, 16, 64, 0, 0, 16, 64);
			r->draw_config = GSDrawConfig();
			r->cb_ps = {};
			r->shuffle_info = {2, c.routes, false};
			r->SetupTextureShuffle(rt, src.get());
			const GSDrawConfig& d = r->draw_config;
			EXPECT_EQ(d.colormask.wrgba, c.wrgba) << c.what;
			EXPECT_EQ(d.ps.fbmask, c.fbmask ? 1u : 0u) << c.what;
			EXPECT_EQ(d.require_one_barrier, c.fbmask) << c.what;
			for (int i = 0; c.fbmask && i < 4; i++)
				EXPECT_EQ(r->cb_ps.FbMask[i], c.fb[i]) << c.what << " " << i;
		}
	}

	TEST_F(ShuffleRewriteTest, AFrameMaskOverPartOfAChannelIsMergedInTheShaderOnlyWithBlendAccuracy)
	{
		struct Case
		{
			u32 fbmsk;
			u8 level;
			u8 wrgba;
			bool fbmask;
		};
		const Case cases[] = {
			{0x00FF00FFu, 0, 0xA, false}, // whole red and blue bytes: the colour mask alone
			{0x00F000F0u, 0, 0xF, false}, // parts of red and blue, no accuracy: written unmasked
			{0x00F000F0u, 1, 0xF, true},
		};
		for (const Case& c : cases)
		{
			GSConfig.BlendAccuracyLevel = c.level;
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32, c.fbmsk);
			Batch(Prim(GS_SPRITE), Sprite(0x80808080), {0, 1});
			r->draw_config = GSDrawConfig();
			r->SetupShuffleAndFrameMask();
			const GSDrawConfig& d = r->draw_config;
			EXPECT_EQ(d.colormask.wrgba, c.wrgba) << std::hex << c.fbmsk;
			EXPECT_EQ(d.ps.fbmask, c.fbmask ? 1u : 0u) << std::hex << c.fbmsk;
			EXPECT_EQ(d.ps.dst_fmt, 0u);
		}
	}
} // namespace
