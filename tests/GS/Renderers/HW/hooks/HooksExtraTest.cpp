// Per-title skip-draw hooks that rewrite a batch for a wider display, split
// a 32-bit buffer's 16-bit halves, or carry out a channel-shuffle sequence,
// on the CPU fake with the hook forced on.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <utility>

namespace
{
	using hwtest::HwRendererTest;

	std::vector<std::pair<bool, bool>> s_sw_draws;
	bool RecordSoftwareDraw(GSRendererHW&, bool invalidate_tc, bool add_transfer)
	{
		s_sw_draws.emplace_back(invalidate_tc, add_transfer);
		return true;
	}

	class ExtraHookTest : public HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			s_sw_draws.clear();
		}
		void Select(int skip)
		{
			GSConfig.SkipDrawHookIndex = static_cast<s16>(skip);
			r->ApplyRenderSettings();
			ASSERT_NE(r->skip_draw_hook, nullptr);
		}
		// Circuit 0 shows width x height pixels.
		void Display(int width, int height)
		{
			ShowOnCircuit0(10, width, height);
			r->displayCircuits.interlaced = 1;
		}
		GSTextureCache::Target* MakeTarget(u32 bp, u32 bw, u32 psm, int w = 640, int h = 448)
		{
			return HwRendererTest::MakeTarget(bp, bw, psm, GSTextureCache::RenderTarget, w, h);
		}
	};

	// ---- Wide display strips --------------------------------------------

	// quads sprites of width w side by side from x 0, 448 lines high, each
	// mapping the 8 x 8 texture once.
	std::vector<GSVertex> Quads(int quads, int w = 32)
	{
		std::vector<GSVertex> v;
		for (int i = 0; i < quads; i++)
		{
			GSVertex a = {}, b = {};
			a.X = static_cast<u16>(i * 32 * 16);
			b.X = static_cast<u16>((i * 32 + w) * 16);
			b.Y = 448 * 16;
			b.U = b.V = 8 * 16;
			a.RGBA_U32 = b.RGBA_U32 = 0x80808080u;
			a.Q = b.Q = 1.0f;
			v.push_back(a);
			v.push_back(b);
		}
		return v;
	}
	std::vector<u16> Indices(size_t n)
	{
		std::vector<u16> i(n);
		for (size_t k = 0; k < n; k++)
			i[k] = static_cast<u16>(k);
		return i;
	}

	TEST_F(ExtraHookTest, WideDisplayStrips)
	{
		Select(11);
		r->sw_prim_render = RecordSoftwareDraw;
		struct Case
		{
			const char* what;
			int display_w;
			int quads, quad_w;
			u32 fbmsk;
			u32 ctx_fbw, ctx_psm; // the context's FRAME, where the game has set it apart from the draw's
			int skip_before;
			bool go_on, rewritten;
			std::vector<std::pair<bool, bool>> sw;
			int skip;
		};
		const Case cases[] = {
			{"640 display: strips, frame widened", 640, 16, 32, 0xFFFFFF, 8, PSMCT32, 0, true, true, {}, 0},
			{"a quad not 32 wide", 640, 16, 33, 0xFFFFFF, 8, PSMCT32, 0, false, false, {}, 0},
			{"512 display: drawn on the CPU too", 512, 16, 32, 0xFFFFFF, 8, PSMCT32, 0, true, false, {{false, false}}, 0},
			{"narrow 16-bit context: CPU draw of the rewritten batch", 640, 16, 32, 0xFFFFFF, 4, PSMCT16S, 0, true, true, {{true, false}}, 1},
			{"narrow 16-bit context, 512 display", 512, 16, 32, 0xFFFFFF, 5, PSMCT16S, 0, true, false, {{false, false}}, 1},
			{"narrow 16-bit context six pages wide", 512, 16, 32, 0xFFFFFF, 6, PSMCT16S, 0, true, false, {}, 0},
			{"colour written: not the pattern", 640, 16, 32, 0, 8, PSMCT32, 0, true, false, {}, 0},
			{"a skip under way", 640, 16, 32, 0xFFFFFF, 4, PSMCT16S, 3, true, false, {}, 3},
			{"fewer quads than the strips' place", 640, 8, 32, 0xFFFFFF, 8, PSMCT32, 0, true, false, {}, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			s_sw_draws.clear();
			Display(c.display_w, 448);
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, 8, PSMCT32, c.fbmsk);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0x2000, Ctx().TEX0.TBW = 1, Ctx().TEX0.PSM = PSMCT32, Ctx().TEX0.TW = 3, Ctx().TEX0.TH = 3;
			const std::vector<GSVertex> v = Quads(c.quads, c.quad_w);
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, Indices(v.size()));
			Ctx().FRAME.FBW = c.ctx_fbw;
			Ctx().FRAME.PSM = c.ctx_psm;
			int skip = c.skip_before;
			EXPECT_EQ(r->skip_draw_hook(*r, skip), c.go_on);
			EXPECT_EQ(skip, c.skip);
			EXPECT_EQ(s_sw_draws, c.sw);
			if (!c.rewritten)
			{
				EXPECT_EQ(r->indexQueue->count, v.size());
				EXPECT_EQ(r->cached_ctx.FRAME.FBW, 8u);
				continue;
			}
			// The game's 16 quads, then four 512-wide strips two by two from the corner.
			ASSERT_EQ(r->indexQueue->count, 40u);
			EXPECT_EQ(r->vertexQueue->tail, 40u);
			const GSVertex* w = r->vertexQueue->buffer;
			for (int i = 0; i < 32; i++)
				EXPECT_EQ(w[i].X, v[i].X) << i;
			const int want[4][4] = {{0, 0, 512, 224}, {512, 0, 1024, 224}, {0, 224, 512, 448}, {512, 224, 1024, 448}};
			for (int s = 0; s < 4; s++)
			{
				const GSVertex& a = w[32 + 2 * s];
				const GSVertex& b = w[33 + 2 * s];
				EXPECT_EQ((GSRect{a.X / 16, a.Y / 16, b.X / 16, b.Y / 16}),
					(GSRect{want[s][0], want[s][1], want[s][2], want[s][3]}))
					<< "strip " << s;
				// Eight texels every 32 pixels, as in the quads; over 448 lines vertically.
				EXPECT_EQ(a.U, want[s][0] / 4 * 16) << s;
				EXPECT_EQ(b.U, want[s][2] / 4 * 16) << s;
				EXPECT_EQ(b.V, want[s][3] * 8 * 16 / 448) << s;
			}
			EXPECT_EQ(r->drawRect, (GSRect{0, 0, 640, 448}));
			EXPECT_EQ(r->Ctx().scissorRect, (GSRect{0, 0, 640, 448}));
			EXPECT_EQ(r->vertexTrace.max.p.x, 640.0f);
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, 10u);
		}
	}

	// ---- Channel-shuffle sequences --------------------------------------

	class ChannelRunTest : public ExtraHookTest
	{
	protected:
		// 256 CLUT entries at block 0x3000 whose alpha runs from 0x10 to 0x70.
		void LoadClut()
		{
			for (u32 i = 0; i < 256; i++)
				r->mem.WritePixel32(i % 16, i / 16, ((0x10 + (i * 0x60) / 255) << 24) | i, 0x3000, 1);
			GIFRegTEX0 t = {};
			t.PSM = PSMT8, t.CBP = 0x3000, t.CPSM = PSMCT32, t.CLD = 1;
			r->mem.clut->Write(t, r->env.TEXCLUT);
		}
		// A strip two lines high through the 8-bit view of the 256-wide buffer
		// at block 0, starting at texel (u, v), into the frame at fbp.
		std::pair<bool, int> Draw(u32 fbmsk, int u = 0, int v = 0, u32 tpsm = PSMT8, u32 fbp = 0x1000 / 32)
		{
			PlainFrame();
			Ctx().FRAME.U64 = Frame(fbp, 4, PSMCT32, fbmsk);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0, Ctx().TEX0.TBW = 8, Ctx().TEX0.PSM = tpsm, Ctx().TEX0.TW = 9, Ctx().TEX0.TH = 8;
			Ctx().TEX0.TCC = 1, Ctx().TEX0.CBP = 0x3000, Ctx().TEX0.CPSM = PSMCT32;
			std::vector<GSVertex> s = Sprite(0x80808080u, 0, 0, 0, 64, 2);
			s[0].U = static_cast<u16>(u * 16), s[0].V = static_cast<u16>(v * 16);
			s[1].U = static_cast<u16>((u + 64) * 16), s[1].V = static_cast<u16>((v + 2) * 16);
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), s, {0, 1});
			int skip = 0;
			const bool go_on = r->skip_draw_hook(*r, skip);
			return {go_on, skip};
		}
		GSTextureCache::Target* At(u32 bp)
		{
			return g_texture_cache->LookupTarget({.TEX0 = Desc(bp, 4, PSMCT32), .size = {1, 1}, .scale = 1.0f, .type = GSTextureCache::RenderTarget});
		}
		void SetUp() override
		{
			ExtraHookTest::SetUp();
			Select(13);
			// A run left open by an earlier test ends at a draw that is no shuffle.
			Draw(0, 0, 0, PSMCT32);
		}
	};

	TEST_F(ChannelRunTest, AlphaOnlyRunFillsThreeBuffersWithOneChannelEach)
	{
		EXPECT_EQ(Draw(0xFFFFFF), (std::pair<bool, int>{false, 0})) << "no buffer to read";
		GSTextureCache::Target* src = MakeTarget(0, 4, PSMCT32, 256, 256);
		LoadClut();
		ASSERT_EQ(Draw(0xFFFFFF), (std::pair<bool, int>{true, 1}));
		ASSERT_EQ(dev->draws.size(), 3u);
		// Red into the frame's buffer, green and blue into the two after it (256 x 256 is 0x400 blocks).
		for (u32 k = 0; k < 3; k++)
		{
			SCOPED_TRACE(k);
			GSTextureCache::Target* t = At(0x1000 + k * 0x400);
			ASSERT_NE(t, nullptr);
			const GSDrawConfig& d = dev->draws[k];
			EXPECT_EQ(d.rt, t->texture);
			EXPECT_EQ(d.tex, src->texture);
			EXPECT_EQ(d.ps.channel, 1 + k);
			EXPECT_EQ(d.ps.pal_fmt, 1u);
			EXPECT_NE(d.pal, nullptr);
			EXPECT_EQ(d.colormask.wrgba, 8u);
			EXPECT_EQ(d.drawarea, (GSRect{0, 0, 256, 256}));
			EXPECT_EQ(t->unscaled_size, (GSIntPair{256, 256}));
			EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 256, 256}));
			EXPECT_EQ(t->alpha_min, 0x10);
			EXPECT_EQ(t->alpha_max, 0x70);
		}
		// The rest of the run is skipped without drawing; a shuffle of another mask is not the run's.
		EXPECT_EQ(Draw(0xFFFFFF, 8, 0, PSMT8, 0x1400 / 32), (std::pair<bool, int>{true, 1}));
		EXPECT_EQ(Draw(0, 8, 0), (std::pair<bool, int>{true, 0}));
		EXPECT_EQ(dev->draws.size(), 3u);
		// A draw that is no shuffle ends the run and is drawn; the next shuffle starts another.
		EXPECT_EQ(Draw(0xFFFFFF, 0, 0, PSMCT32), (std::pair<bool, int>{false, 0}));
		EXPECT_EQ(Draw(0xFFFFFF), (std::pair<bool, int>{true, 1}));
		EXPECT_EQ(dev->draws.size(), 6u);
	}

	// The run belongs to the renderer: one left open is not carried into the next renderer,
	// whose first shuffle of the same mask starts a run of its own and draws.
	TEST_F(ChannelRunTest, ARunLeftOpenIsNotTheNextRenderersRun)
	{
		MakeTarget(0, 4, PSMCT32, 256, 256);
		LoadClut();
		ASSERT_EQ(Draw(0xFFFFFF), (std::pair<bool, int>{true, 1}));
		ASSERT_EQ(dev->draws.size(), 3u);
		DropRenderer();
		NewRenderer();
		Select(13);
		MakeTarget(0, 4, PSMCT32, 256, 256);
		LoadClut();
		dev->draws.clear();
		EXPECT_EQ(Draw(0xFFFFFF), (std::pair<bool, int>{true, 1}));
		EXPECT_EQ(dev->draws.size(), 3u);
	}

	TEST_F(ChannelRunTest, PaletteRunWritesTheFrameFromTheByteItsCoordinatesSelect)
	{
		GSTextureCache::Target* src = MakeTarget(0, 4, PSMCT32, 256, 256);
		LoadClut();
		struct Case
		{
			u32 fbmsk;
			int u, v;
			bool drawn;
			u32 channel;
			u8 colormask;
		};
		const Case cases[] = {
			{0, 0, 0, true, 1, 15},
			{0, 0, 2, true, 2, 15},
			{0, 8, 0, true, 3, 15},
			{0, 8, 2, true, 4, 15},
			{0x0000FF00u, 0, 2, true, 2, 13},
			{0xFF000000u, 8, 0, true, 3, 7},
			{0x80000000u, 0, 0, false, 0, 0}, // a split channel is the road's
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << std::hex << c.fbmsk << " " << c.u << "," << c.v);
			dev->draws.clear();
			EXPECT_EQ(Draw(c.fbmsk, c.u, c.v), (std::pair<bool, int>{true, c.drawn ? 1 : 0}));
			Draw(0, 0, 0, PSMCT32); // ends the run
			if (!c.drawn)
			{
				EXPECT_TRUE(dev->draws.empty());
				continue;
			}
			ASSERT_EQ(dev->draws.size(), 1u);
			const GSDrawConfig& d = dev->draws[0];
			GSTextureCache::Target* f = At(0x1000);
			ASSERT_NE(f, nullptr);
			EXPECT_EQ(d.rt, f->texture);
			EXPECT_EQ(d.tex, src->texture);
			EXPECT_EQ(d.ps.channel, c.channel);
			EXPECT_EQ(d.colormask.wrgba, c.colormask);
			if (c.colormask & 8)
			{
				EXPECT_EQ(f->alpha_min, 0x10);
				EXPECT_EQ(f->alpha_max, 0x70);
			}
		}
	}

	// ---- 16-bit view into alpha -----------------------------------------

	TEST_F(ExtraHookTest, SixteenBitViewIntoAlpha)
	{
		Select(6);
		struct Case
		{
			const char* what;
			u32 fbp, fbmsk, tpsm;
			int uv_offset;
			bool aem;
			int skip_before;
			bool go_on;
			int skip;
			bool drawn;
		};
		const Case cases[] = {
			{"the buffer's own view", 0, 0xFFFFFF, PSMCT16, 0, false, 0, true, 69, true},
			{"colour written: not the pattern", 0, 0, PSMCT16, 0, false, 0, true, 0, false},
			{"cells across blocks", 0, 0xFFFFFF, PSMCT16, 4, false, 0, false, 0, false},
			{"black as alpha 0", 0, 0xFFFFFF, PSMCT16, 0, true, 0, false, 0, false},
			{"no target", 0x40, 0xFFFFFF, PSMCT16, 0, false, 0, false, 0, false},
			{"the skip goes on over 16-bit reads", 0, 0xFFFFFF, PSMCT16, 0, false, 12, true, 12, false},
			{"and ends at another read", 0, 0xFFFFFF, PSMCT32, 0, false, 12, true, 0, false},
		};
		GSTextureCache::Target* t = MakeTarget(0, 2, PSMCT32, 128, 64);
		ASSERT_NE(t, nullptr);
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			dev->draws.clear();
			PlainFrame();
			Ctx().FRAME.U64 = Frame(c.fbp, 2, PSMCT32, c.fbmsk);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = c.fbp * 32, Ctx().TEX0.TBW = 2, Ctx().TEX0.PSM = c.tpsm, Ctx().TEX0.TW = 7, Ctx().TEX0.TH = 6;
			Ctx().TEX0.TCC = 1, Ctx().TEX0.TFX = TFX_DECAL;
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ATE = 1, Ctx().TEST.ATST = ATST_NEVER, Ctx().TEST.AFAIL = AFAIL_FB_ONLY;
			r->env.TEXA.U64 = 0;
			r->env.TEXA.TA0 = 0x10, r->env.TEXA.TA1 = 0x70, r->env.TEXA.AEM = c.aem;
			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 128, 64);
			v[0].U = static_cast<u16>(c.uv_offset * 16), v[0].V = 0;
			v[1].U = static_cast<u16>((128 + c.uv_offset) * 16), v[1].V = 64 * 16;
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1});
			int skip = c.skip_before;
			EXPECT_EQ(r->skip_draw_hook(*r, skip), c.go_on);
			EXPECT_EQ(skip, c.skip);
			if (!c.drawn)
			{
				EXPECT_TRUE(dev->draws.empty());
				continue;
			}
			// The low halves' cells, then the high halves', from a copy of the buffer taken before either.
			ASSERT_EQ(dev->draws.size(), 2u);
			u32 cells = 0;
			for (int h = 0; h < 2; h++)
			{
				const GSDrawConfig& d = dev->draws[h];
				EXPECT_EQ(d.rt, t->texture);
				EXPECT_NE(d.tex, nullptr);
				EXPECT_NE(d.tex, t->texture);
				EXPECT_EQ(d.ps.channel, h ? 4u : 2u);
				EXPECT_NE(d.pal, nullptr);
				EXPECT_EQ(d.colormask.wrgba, 8u);
				EXPECT_EQ(d.nindices, d.nverts / 4 * 6);
				cells += d.nverts / 4;
			}
			EXPECT_EQ(dev->draws[0].tex, dev->draws[1].tex);
			EXPECT_EQ(cells, 128u * 64 / 64);
			EXPECT_EQ(t->alpha_min, 0x10);
			EXPECT_EQ(t->alpha_max, 0x70);
		}
	}
} // namespace

namespace
{
	// A target holding corrected alpha that cannot be brought back to plain
	// form (the device refuses the conversion's texture): the hooks that move
	// raw alpha bits leave the draw to the road and start nothing.
	class ExtraHookAlphaFormTest : public ChannelRunTest
	{
	protected:
		void FailNextTexture()
		{
			g_gs_device->PurgePool();
			dev->failNextSurfaces = 2; // one refusal and the retry after the pool is purged
		}
		static void Correct(GSTextureCache::Target* t)
		{
			t->alpha_corrected = true;
			t->alpha_min = 0;
			t->alpha_max = 0x40;
		}
	};

	TEST_F(ExtraHookAlphaFormTest, ChannelRunOverAnUnconvertibleAlphaSourceIsLeftToTheRoad)
	{
		GSTextureCache::Target* src = MakeTarget(0, 4, PSMCT32, 256, 256);
		ASSERT_NE(src, nullptr);
		LoadClut();
		// The run made first also makes the frame's target, so that the failure reaches the conversion.
		for (const bool fail : {false, true})
		{
			SCOPED_TRACE(fail ? "conversion fails" : "conversion made");
			dev->draws.clear();
			Correct(src);
			const GSTexture* const corrected = src->texture;
			// The palette exists before the failure is armed.
			r->mem.clut->Read32(r->cached_ctx.TEX0, r->cached_ctx.TEXA);
			if (fail)
				FailNextTexture();
			// Texel (8, 2) of the 8-bit view indexes through the alpha byte.
			const std::pair<bool, int> got = Draw(0, 8, 2);
			EXPECT_EQ(got, (std::pair<bool, int>{!fail, fail ? 0 : 1}));
			EXPECT_EQ(dev->draws.size(), fail ? 0u : 1u);
			EXPECT_EQ(src->alpha_corrected, fail);
			EXPECT_EQ(src->texture == corrected, fail);
			Draw(0, 0, 0, PSMCT32); // ends a run
		}
	}

	TEST_F(ExtraHookAlphaFormTest, SixteenBitViewIntoAnUnconvertibleTargetIsLeftToTheRoad)
	{
		Select(6);
		GSTextureCache::Target* t = MakeTarget(0, 2, PSMCT32, 128, 64);
		ASSERT_NE(t, nullptr);
		// The first call makes what the hook keeps (its palette), so that the failure reaches the conversion.
		for (const bool fail : {false, true})
		{
			SCOPED_TRACE(fail ? "conversion fails" : "conversion made");
			dev->draws.clear();
			Correct(t);
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, 2, PSMCT32, 0xFFFFFF);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBW = 2, Ctx().TEX0.PSM = PSMCT16, Ctx().TEX0.TW = 7, Ctx().TEX0.TH = 6;
			Ctx().TEX0.TCC = 1, Ctx().TEX0.TFX = TFX_DECAL;
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ATE = 1, Ctx().TEST.ATST = ATST_NEVER, Ctx().TEST.AFAIL = AFAIL_FB_ONLY;
			r->env.TEXA.U64 = 0;
			r->env.TEXA.TA0 = 0x10, r->env.TEXA.TA1 = 0x70;
			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 128, 64);
			v[0].U = 0, v[0].V = 0;
			v[1].U = 128 * 16, v[1].V = 64 * 16;
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1});
			if (fail)
				FailNextTexture();
			int skip = 0;
			EXPECT_EQ(r->skip_draw_hook(*r, skip), !fail);
			EXPECT_EQ(skip, fail ? 0 : 69);
			EXPECT_EQ(dev->draws.size(), fail ? 0u : 2u);
			EXPECT_EQ(t->alpha_corrected, fail);
		}
	}
} // namespace
