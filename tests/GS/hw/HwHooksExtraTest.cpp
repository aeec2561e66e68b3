// Per-title skip-draw hooks that rewrite a batch for a wider display, split
// a 32-bit buffer's 16-bit halves, or carry out a channel-shuffle sequence,
// on the CPU fake with the hook forced on.

#include "HwTestSupport.h"

#include <utility>

namespace
{
	using hwtest::HwRendererTest;

	// Kept at namespace scope because the plain function below has no object to store into. It
	// outlives a test, so SetUp empties it.
	std::vector<std::pair<bool, bool>> s_sw_draws;
	// Takes the place of the CPU draw routine. It draws nothing, notes the two flags in call order
	// and returns true, which is what the real routine answers for a batch it has drawn.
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
		// The setting only holds an index; ApplyRenderSettings turns it into the hook pointer that
		// the tests call directly.
		void Select(int skip)
		{
			GSConfig.SkipDrawHookIndex = static_cast<s16>(skip);
			r->ApplyRenderSettings();
			ASSERT_NE(r->skip_draw_hook, nullptr);
		}
		// Circuit 0 shows width x height pixels.
		void Display(int width, int height)
		{
			GSDisplayCircuit& c = r->displayCircuits.circuits[0];
			r->displayCircuits.videoMode = 1;
			r->displayCircuits.interlaced = 1;
			c.enabled = true;
			// Ten units of 64 pixels, 640 in all. It stays 10 when a case shows only 512 pixels,
			// so the rectangles alone tell the two displays apart.
			c.fbw = 10;
			c.psm = PSMCT32;
			c.displayRect = {0, 0, width, height};
			c.framebufferRect = {0, 0, width, height};
			c.magnification[0] = c.magnification[1] = 1;
		}
		static GIFRegTEX0 Desc(u32 bp, u32 bw, u32 psm)
		{
			GIFRegTEX0 t = {};
			t.TBP0 = bp;
			t.TBW = bw;
			t.PSM = psm;
			return t;
		}
		GSTextureCache::Target* MakeTarget(u32 bp, u32 bw, u32 psm, int w = 640, int h = 448)
		{
			GSTextureCache::Target* t = g_texture_cache->CreateTarget(Desc(bp, bw, psm), GSIntPair{w, h}, GSIntPair{w, h}, 1.0f,
				GSTextureCache::RenderTarget, true, 0, false, false, true, GSRect{}, nullptr);
			EXPECT_NE(t, nullptr);
			return t;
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
			// The step between quads is 32 whatever w is, in sixteenths of a pixel. Quad 15 runs
			// from 480 * 16 = 7680 to 512 * 16 = 8192, and a w of 33 makes each quad overlap the
			// next by one pixel.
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
		// With CPU draws only recorded, the checks below look at the flags passed and at the
		// vertices the hook left, not at pixels.
		r->sw_prim_render = RecordSoftwareDraw;
		struct Case
		{
			const char* what;
			int display_w;
			int quads, quad_w;
			u32 fbmsk;
			u32 ctx_fbw, ctx_psm; // the context's FRAME, where the game has set it apart from the draw's
			int skip_before;
			// go_on is the hook's return value; rewritten says whether the strips are added to the
			// batch.
			bool go_on, rewritten;
			std::vector<std::pair<bool, bool>> sw;
			int skip;
		};
		// Widths 5 and 6 stand on either side of a limit: at a 512 display, 5 gives a CPU draw and
		// a skip of 1, while 6 gives neither.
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
			// Calls left from the previous case would otherwise count against this one.
			s_sw_draws.clear();
			Display(c.display_w, 448);
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, 8, PSMCT32, c.fbmsk);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0x2000, Ctx().TEX0.TBW = 1, Ctx().TEX0.PSM = PSMCT32, Ctx().TEX0.TW = 3, Ctx().TEX0.TH = 3;
			const std::vector<GSVertex> v = Quads(c.quads, c.quad_w);
			// Bit 8 of PRIM selects UV texel coordinates, which are the ones Quads fills in.
			Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, Indices(v.size()));
			// This has to follow Batch. The draw's cached context was taken with width 8 and keeps
			// it, as the check on unrewritten batches shows, while the live context now holds the
			// case's values.
			Ctx().FRAME.FBW = c.ctx_fbw;
			Ctx().FRAME.PSM = c.ctx_psm;
			int skip = c.skip_before;
			EXPECT_EQ(r->skip_draw_hook(*r, skip), c.go_on);
			EXPECT_EQ(skip, c.skip);
			EXPECT_EQ(s_sw_draws, c.sw);
			if (!c.rewritten)
			{
				EXPECT_EQ(r->index->count, v.size());
				EXPECT_EQ(r->cached_ctx.FRAME.FBW, 8u);
				continue;
			}
			// The game's 16 quads, then four 512-wide strips two by two from the corner.
			ASSERT_EQ(r->index->count, 40u);
			EXPECT_EQ(r->vertex->tail, 40u);
			const GSVertex* w = r->vertex->buffer;
			for (int i = 0; i < 32; i++)
				EXPECT_EQ(w[i].X, v[i].X) << i;
			const int want[4][4] = {{0, 0, 512, 224}, {512, 0, 1024, 224}, {0, 224, 512, 448}, {512, 224, 1024, 448}};
			for (int s = 0; s < 4; s++)
			{
				// Strip s follows the 32 quad vertices as a pair of corners; strip 3 is vertices
				// 38 and 39.
				const GSVertex& a = w[32 + 2 * s];
				const GSVertex& b = w[33 + 2 * s];
				EXPECT_EQ((GSRect{a.X / 16, a.Y / 16, b.X / 16, b.Y / 16}),
					(GSRect{want[s][0], want[s][1], want[s][2], want[s][3]}))
					<< "strip " << s;
				// Eight texels every 32 pixels, as in the quads; over 448 lines vertically.
				EXPECT_EQ(a.U, want[s][0] / 4 * 16) << s;
				// For x 512 this is 512 / 4 * 16 = 2048, or texel 128, so the right strips carry
				// on where the left ones end. For y 224 the V below is 224 * 128 / 448 = 64, or
				// texel 4.
				EXPECT_EQ(b.U, want[s][2] / 4 * 16) << s;
				EXPECT_EQ(b.V, want[s][3] * 8 * 16 / 448) << s;
			}
			// The right strips reach x 1024, but the draw's bounds must stop at the 640 pixels of
			// the widened frame, ten units of 64.
			EXPECT_EQ(r->drawRect, (GSRect{0, 0, 640, 448}));
			EXPECT_EQ(r->Ctx().scissorRect, (GSRect{0, 0, 640, 448}));
			EXPECT_EQ(r->vertexTrace.max.p.x, 640.0f);
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, 10u);
		}
	}
} // namespace
