// Per-title hooks: selection, the automatic skip rule and countdown, and
// hook bodies on synthetic draws with the hook forced on.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <algorithm>
#include <cstring>

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, HookSelection)
	{
		struct Case
		{
			s16 skip, before, move;
			bool disable;
			bool wantSkip;
		};
		const Case cases[] = {
			{-1, -1, -1, false, false},
			{20, 6, 2, false, false},
			{1, 0, 0, false, true},
			{1, 0, 0, true, false},
		};
		for (const Case& c : cases)
		{
			GSConfig.SkipDrawHookIndex = c.skip;
			GSConfig.BeforeDrawHookIndex = c.before;
			GSConfig.MoveHookIndex = c.move;
			GSConfig.UserHacks_DisableRenderFixes = c.disable;
			r->ApplyRenderSettings();
			EXPECT_EQ(r->skip_draw_hook != nullptr, c.wantSkip) << c.skip << " " << c.disable;
			if (c.wantSkip)
			{
				EXPECT_EQ(r->skip_draw_hook, GSRendererHW::SkipDrawHooks[c.skip].hook);
			}
			if (c.disable || c.before < 0 || c.before >= 6)
			{
				EXPECT_EQ(r->before_draw_hook, nullptr);
			}
			if (c.disable || c.move < 0 || c.move >= 2)
			{
				EXPECT_EQ(r->move_hook, nullptr);
			}
		}
		GSConfig.UpscaleMultiplier = 2.0f;
		r->ApplyRenderSettings();
		EXPECT_FALSE(r->nativeScaling);
	}

	class SkipTest : public HwRendererTest
	{
	protected:
		// A draw that samples its own frame: the automatic rule's trigger.
		void FrameReadingDraw()
		{
			Ctx().FRAME.U64 = Frame(0x10, 10, PSMCT32);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0x10 * 32;
			Batch(Prim(GS_SPRITE, 0, true), Sprite(0), {0, 1});
		}
		void PlainDraw()
		{
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0x3000;
			Batch(Prim(GS_SPRITE, 0, true), Sprite(0), {0, 1});
		}
	};

	TEST_F(SkipTest, AutomaticSkipWindow)
	{
		GSConfig.SkipDrawFrom = 3;
		GSConfig.SkipDrawUntil = 5;
		std::vector<bool> skipped;
		FrameReadingDraw();
		skipped.push_back(r->IsBadFrame());
		for (int i = 0; i < 6; i++)
		{
			PlainDraw();
			skipped.push_back(r->IsBadFrame());
		}
		EXPECT_EQ(skipped, (std::vector<bool>{false, false, true, true, true, false, false}));

		// Ended by the vsync part-way.
		FrameReadingDraw();
		EXPECT_FALSE(r->IsBadFrame());
		r->VSync(0, false, true);
		PlainDraw();
		EXPECT_FALSE(r->IsBadFrame());

		// Skipping from the trigger itself.
		GSConfig.SkipDrawFrom = 0;
		FrameReadingDraw();
		EXPECT_TRUE(r->IsBadFrame());

		// No upper bound: no automatic rule.
		r->VSync(0, false, true);
		GSConfig.SkipDrawUntil = 0;
		FrameReadingDraw();
		EXPECT_FALSE(r->IsBadFrame());
	}

	TEST_F(SkipTest, AHookThatAnswersFalseBypassesTheRuleAndTheCountdown)
	{
		GSConfig.SkipDrawFrom = 0;
		GSConfig.SkipDrawUntil = 5;
		GSConfig.SkipDrawHookIndex = 12;
		r->ApplyRenderSettings();
		// The depth-read draw starts 79 skips but is drawn itself.
		Ctx().FRAME.U64 = Frame(0, 10, PSMCT16S, 0x1);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.TBP0 = 0x2800;
		Ctx().TEX0.TBW = 1;
		Ctx().TEX0.PSM = PSMZ16S;
		Batch(Prim(GS_SPRITE, 0, true), Sprite(0), {0, 1});
		EXPECT_FALSE(r->IsBadFrame());
		EXPECT_EQ(r->skip_count, 79);
		PlainDraw();
		EXPECT_TRUE(r->IsBadFrame());
		EXPECT_EQ(r->skip_count, 78);
	}

	TEST_F(HwRendererTest, SkipHookBodiesOnSyntheticDraws)
	{
		struct Case
		{
			int hook;
			u32 fbp, fbw, fpsm, fbmsk, tbp0, tbw, tpsm;
			bool tme;
			int wantSkip;
		};
		const Case cases[] = {
			{1, 0x1E1, 10, PSMCT32, 0, 0x1400, 1, PSMT8, true, 640},
			{1, 0x1E0, 10, PSMCT32, 0, 0x1400, 1, PSMT8, true, 0},
			{2, 0x1D00 / 32 + 1, 10, PSMCT32, 0, 0, 1, PSMT8H, true, 1},
			{2, 0x1D00 / 32, 10, PSMCT32, 0, 0, 1, PSMT8H, true, 0},
			{3, 0x2680 / 32, 2, PSMCT32, 0, 0xE00, 1, PSMCT32, true, 1},
			{3, 0x2680 / 32, 3, PSMCT32, 0, 0xE00, 1, PSMCT32, true, 0},
			{7, 0x1FC, 10, PSMCT32, 0, 0x100, 1, PSMT8, true, 3},
			{7, 0x1C0, 10, PSMCT32, 0, 0x100, 1, PSMZ32, true, 2},
			{7, 0x150, 10, PSMCT32, 0xFFFFFF, 0x1C00, 1, PSMCT32, false, 1},
			{8, 0x10, 10, PSMCT32, 0xFF000000u, 0x200, 1, PSMCT32, true, 1},
			{8, 0x10, 10, PSMCT32, 0, 0x200, 1, PSMCT32, true, 0},
		};
		for (const Case& c : cases)
		{
			GSConfig.SkipDrawHookIndex = static_cast<s16>(c.hook);
			r->ApplyRenderSettings();
			ASSERT_NE(r->skip_draw_hook, nullptr);
			Ctx().FRAME.U64 = Frame(c.fbp, c.fbw, c.fpsm, c.fbmsk);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = c.tbp0;
			Ctx().TEX0.TBW = c.tbw;
			Ctx().TEX0.PSM = c.tpsm;
			Batch(Prim(GS_SPRITE, 0, c.tme), Sprite(0), {0, 1});
			r->skip_count = 0;
			r->skip_offset = 0;
			int skip = 0;
			EXPECT_TRUE(r->skip_draw_hook(*r, skip)) << c.hook;
			EXPECT_EQ(skip, c.wantSkip) << "hook " << c.hook << " fbp " << std::hex << c.fbp;
		}
	}

	TEST_F(HwRendererTest, ColumnMergeAndRegionClampHooks)
	{
		GSConfig.SkipDrawHookIndex = 5;
		r->ApplyRenderSettings();
		Ctx().FRAME.U64 = Frame(0x28, 10, PSMCT16);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.TBP0 = 0xF00;
		Ctx().TEX0.PSM = PSMCT16;
		std::vector<GSVertex> v = Sprite(0, 0, 0, 0, 8, 1);
		std::vector<GSVertex> w = Sprite(0, 0, 0, 1, 8, 2);
		w[1].V = 0x123;
		v.insert(v.end(), w.begin(), w.end());
		Batch(Prim(GS_SPRITE, 0, true), v, {0, 1, 2, 3});
		int skip = 0;
		EXPECT_TRUE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(r->indexQueue->count, 2u);
		EXPECT_EQ(r->vertexQueue->buffer[1].Y, 16 + 32);
		EXPECT_EQ(r->vertexQueue->buffer[1].V, 0x123);

		GSConfig.SkipDrawHookIndex = 9;
		r->ApplyRenderSettings();
		Ctx().FRAME.U64 = Frame(0, 5, PSMCT32);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.TBP0 = 0x1000;
		Ctx().TEX0.TBW = 10;
		Ctx().TEX0.PSM = PSMCT32;
		Ctx().CLAMP.U64 = 0;
		Ctx().CLAMP.WMS = Ctx().CLAMP.WMT = CLAMP_REGION_CLAMP;
		Ctx().CLAMP.MAXU = 64;
		std::vector<GSVertex> s = Sprite(0);
		s[1].U = 64 * 16;
		s[1].V = 448 * 16;
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), s, {0, 1});
		EXPECT_TRUE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(r->cached_ctx.CLAMP.MAXU, 63u);
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, DepthClearAtTheFrameHook)
	{
		GSConfig.SkipDrawHookIndex = 15;
		r->ApplyRenderSettings();
		ASSERT_NE(r->skip_draw_hook, nullptr);
		struct Case
		{
			u32 fbp, zbp;
			int want_skip;
		};
		const Case cases[] = {{0x2000 / 32, (0x2000 + 0x700) / 32, 7}, {0x2000 / 32, (0x2000 + 0x720) / 32, 0}, {0x1000 / 32, 0x1700 / 32, 0}};
		for (const Case& c : cases)
		{
			g_texture_cache->RemoveAll(true, true, true);
			Ctx().FRAME.U64 = Frame(c.fbp, 8, PSMCT32);
			Ctx().ZBUF.U64 = c.zbp;
			std::vector<GSVertex> v = Sprite(0, 0x40000000u);
			Batch(Prim(GS_SPRITE), v, {0, 1});
			int skip = 0;
			EXPECT_TRUE(r->skip_draw_hook(*r, skip));
			EXPECT_EQ(skip, c.want_skip) << std::hex << c.zbp;
			GSTextureCache::Target* t = g_texture_cache->FindTargetByBPAndWidth(c.fbp * 32, 8, GSTextureCache::DepthStencil, c.fbp * 32);
			EXPECT_EQ(t != nullptr, c.want_skip != 0) << std::hex << c.zbp;
			if (t)
			{
				EXPECT_EQ(t->texture->GetState(), GSTexture::State::ClearPending);
				EXPECT_FLOAT_EQ(t->texture->GetClearDepth(), 0.25f);
			}
		}
	}

	TEST_F(HwRendererTest, StripFrameWidenedToTheContextsWidth)
	{
		GSConfig.SkipDrawHookIndex = 16;
		r->ApplyRenderSettings();
		ASSERT_NE(r->skip_draw_hook, nullptr);
		struct Case
		{
			const char* what;
			u32 last_fbw, fbmsk;
			int max_y;
			bool rewritten;
			int want_height;
		};
		// 100 lines at 8 pages a row are 4 page rows, 32 pages; at 10 a row that is 4 rows again.
		const Case cases[] = {
			{"eight-wide strip into a ten-wide frame", 10, 0xFFFFFF, 100, true, 4 * 32},
			{"224 lines: 56 pages, 6 rows of ten", 10, 0xFFFFFF, 224, true, 6 * 32},
			{"the game's frame is eight wide too", 8, 0xFFFFFF, 100, false, 0},
			{"colour written", 10, 0, 100, false, 0},
		};
		for (const Case& c : cases)
		{
			Ctx(0).FRAME.U64 = Frame(0, 8, PSMCT32, c.fbmsk);
			Ctx(1).FRAME.U64 = Frame(0, c.last_fbw, PSMCT32);
			Ctx(0).TEST.U64 = 0;
			Ctx(0).TEST.ATE = 1;
			Ctx(0).TEST.ATST = ATST_GEQUAL;
			r->drawContextIndex = 1;
			const u32 y = static_cast<u32>(c.max_y) * 16;
			Batch(Prim(GS_TRIANGLESTRIP), {Vtx(0, 0), Vtx(512 * 16, 0), Vtx(0, y), Vtx(512 * 16, y), Vtx(0, y), Vtx(512 * 16, y)},
				{0, 1, 2, 3, 4, 5});
			int skip = 0;
			EXPECT_TRUE(r->skip_draw_hook(*r, skip)) << c.what;
			EXPECT_EQ(skip, 0) << c.what;
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, c.rewritten ? 10u : 8u) << c.what;
			if (c.rewritten)
			{
				ASSERT_EQ(r->indexQueue->count, 2u) << c.what;
				const GSVertex& b = r->vertexQueue->buffer[r->indexQueue->buffer[1]];
				EXPECT_EQ(b.X, 640 * 16) << c.what;
				EXPECT_EQ(b.Y, c.want_height * 16) << c.what;
			}
			r->drawContextIndex = -1;
		}
	}

	TEST_F(HwRendererTest, PendingCopyHook)
	{
		GSConfig.SkipDrawHookIndex = 0;
		r->ApplyRenderSettings();
		ASSERT_NE(r->skip_draw_hook, nullptr);
		WholeFrameScissor();
		Ctx().TEST.U64 = 0;
		Ctx().ZBUF.U64 = u64(1) << 32;
		auto tex0 = [](u32 tbp, u32 psm) { return u64(tbp) | (u64(1) << 14) | (u64(psm) << 20) | (u64(6) << 26) | (u64(6) << 30); };

		// An 8-bit read while the selected context reads 32 blocks on into the same frame: this and the next draw are skipped.
		r->env.SCANMSK.MSK = 2;
		Ctx().FRAME.U64 = Frame(0x40, 1, PSMCT32);
		Ctx().TEX0.U64 = tex0(0x1000, PSMT8);
		Ctx(1).FRAME.U64 = Frame(0x40, 1, PSMCT32);
		Ctx(1).TEX0.U64 = tex0(0x1020, PSMT8);
		Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080), {0, 1});
		r->env.PRIM.CTXT = 1;
		int skip = 0;
		EXPECT_FALSE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(skip, 2);
		EXPECT_EQ(r->env.SCANMSK.MSK, 0u); // scan masks the title leaves on are cleared

		// 16-bit halves of a 64 x 64 copy become one 32-bit sprite of half the height.
		Ctx().FRAME.U64 = Frame(0x40, 1, PSMCT16S);
		Ctx().TEX0.U64 = tex0(0x1000, PSMCT16S);
		std::vector<GSVertex> v;
		std::vector<u16> idx;
		for (int i = 0; i < 64; i++)
		{
			std::vector<GSVertex> q = Sprite(0x80808080, 0, i, 0, i + 1, 64);
			q[0].U = static_cast<u16>(i * 16), q[1].U = static_cast<u16>((i + 1) * 16), q[1].V = 64 * 16;
			v.insert(v.end(), q.begin(), q.end());
			idx.push_back(static_cast<u16>(2 * i));
			idx.push_back(static_cast<u16>(2 * i + 1));
		}
		Batch(Prim(GS_SPRITE, 0, true) | (u64(1) << 8), v, idx);
		r->env.PRIM.CTXT = 0;
		skip = 0;
		EXPECT_TRUE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(r->cached_ctx.FRAME.PSM, PSMCT32);
		EXPECT_EQ(r->cached_ctx.TEX0.PSM, PSMCT32);
		ASSERT_EQ(r->indexQueue->count, 2u);
		EXPECT_EQ(r->vertexQueue->buffer[1].Y, 32 * 16);

		// A sprite two lines too low over the frame one block row past its texture: moved up and copied at once, and again a draw later.
		Ctx().FRAME.U64 = Frame(1, 1, PSMCT32);
		Ctx().TEX0.U64 = tex0(0, PSMCT32);
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80102030, 0, 0, 0, 64, 40), {0, 1});
		r->Draw(); // the frame's target
		const size_t before = dev->draws.size();
		ASSERT_GE(before, 1u);
		Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080, 0, 0, 2, 64, 34), {0, 1});
		skip = 0;
		EXPECT_TRUE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(r->vertexQueue->buffer[0].Y, 0);
		EXPECT_EQ(dev->draws.size(), before + 1);
		// Into the frame's target (whose texture a de-correction of its alpha may have replaced).
		const GSTextureCache::Target* frame_target = g_texture_cache->FindTargetByBP(32, PSMCT32);
		ASSERT_NE(frame_target, nullptr);
		EXPECT_EQ(dev->draws.back().rt, frame_target->texture);
		EXPECT_FALSE(frame_target->alpha_corrected);
		EXPECT_NE(dev->draws.back().tex, nullptr);
		skip = 1;
		EXPECT_TRUE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(dev->draws.size(), before + 2);
		// Nothing pending any more: the countdown runs without copies.
		skip = 1;
		EXPECT_TRUE(r->skip_draw_hook(*r, skip));
		EXPECT_EQ(skip, 0);
		EXPECT_EQ(dev->draws.size(), before + 2);
	}

	TEST_F(HwRendererTest, FiveStepTargetResizeHook)
	{
		GSConfig.SkipDrawHookIndex = 19;
		r->ApplyRenderSettings();
		ASSERT_NE(r->skip_draw_hook, nullptr);
		WholeFrameScissor();
		Ctx().TEST.U64 = 0;
		// The target the last context reads: 128 x 64 at block 0x1000.
		Ctx().FRAME.U64 = Frame(0x1000 / 32, 2, PSMCT32);
		Ctx().ZBUF.U64 = u64(1) << 32;
		PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(128 * 16, 0, 20), Vtx(0, 64 * 16, 30)}, {0, 1, 2});
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);
		Ctx(1).TEX0.U64 = u64(0x1000) | (u64(2) << 14) | (u64(PSMCT32) << 20);
		r->drawContextIndex = 1;

		// Step 0: a 2-page frame sharing its base with the depth buffer.
		Ctx().FRAME.U64 = Frame(0x100, 2, PSMCT32);
		Ctx().ZBUF.U64 = 0x100;
		int skip = 0;
		auto step = [&](u64 prim, const std::vector<GSVertex>& v) {
			Batch(prim, v, {0, 1});
			return r->skip_draw_hook(*r, skip);
		};
		EXPECT_TRUE(step(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 8, 8)));
		EXPECT_EQ(r->cached_ctx.ZBUF.ZMSK, 1u);
		EXPECT_EQ(r->drawRect, (GSRect{0, 0, 128, 64})); // the whole target
		EXPECT_TRUE(step(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 8, 8)));
		EXPECT_EQ(r->drawRect, (GSRect{0, 0, 128, 64}));
		EXPECT_TRUE(step(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 8, 8)));
		EXPECT_EQ(r->drawRect, (GSRect{0, 0, 64, 32})); // half the size
		// Step 3 drops the colour targets at the remembered frame base.
		Ctx().FRAME.U64 = Frame(0x100, 2, PSMCT32);
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80808080, 0, 0, 0, 16, 16), {0, 1});
		const GSRendererHW::SkipDrawHook hook = r->skip_draw_hook;
		r->skip_draw_hook = nullptr; // a target drawn there meanwhile, outside the sequence
		r->Draw();
		r->skip_draw_hook = hook;
		ASSERT_NE(g_texture_cache->FindTargetByBP(0x100 * 32, PSMCT32), nullptr);
		EXPECT_TRUE(step(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 8, 8)));
		EXPECT_EQ(g_texture_cache->FindTargetByBP(0x100 * 32, PSMCT32), nullptr);
		// Step 4 skips until the remembered base is read, then starts over.
		EXPECT_TRUE(step(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 8, 8)));
		EXPECT_EQ(skip, 1);
		skip = 0;
		Ctx().TEX0.U64 = u64(0x100 * 32) | (u64(2) << 14) | (u64(PSMCT32) << 20);
		EXPECT_TRUE(step(Prim(GS_SPRITE, 0, true), Sprite(0, 0, 0, 0, 8, 8)));
		EXPECT_EQ(skip, 0);
		r->drawContextIndex = -1;
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	class BeforeDrawHookTest : public HwRendererTest
	{
	protected:
		GSRendererHW::BeforeDrawHook Select(int i)
		{
			GSConfig.BeforeDrawHookIndex = static_cast<s16>(i);
			r->ApplyRenderSettings();
			return r->before_draw_hook;
		}
		void Frame32()
		{
			Ctx().FRAME.U64 = Frame(0x10, 1, PSMCT32);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().TEST.U64 = 0;
			Ctx().ALPHA.U64 = 0;
			Ctx().TEX0.U64 = 0;
		}
		static GSVertex Point(int x, int y, u32 rgba)
		{
			GSVertex v = Vtx(static_cast<u32>(x * 16), static_cast<u32>(y * 16));
			v.RGBA_U32 = rgba;
			return v;
		}
	};

	TEST_F(BeforeDrawHookTest, PointsGoStraightIntoLocalMemory)
	{
		for (const int hook : {0, 5})
		{
			SCOPED_TRACE(hook);
			const GSRendererHW::BeforeDrawHook h = Select(hook);
			ASSERT_NE(h, nullptr);
			Frame32();
			std::memset(r->mem.memory, 0, 0x20000);
			Batch(Prim(GS_POINTLIST), {Point(1, 2, 0x80112233), Point(5, 0, 0x7F445566), Point(3, 7, 0x01020304)}, {0, 1, 2});
			r->drawRect = GSRect{0, 0, 8, 8}; // as the road leaves it
			EXPECT_FALSE(h(*r, nullptr, nullptr, nullptr));
			EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(1, 2, 0x10 * 32, 1), 0x80112233u);
			EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(5, 0, 0x10 * 32, 1), 0x7F445566u);
			EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(3, 7, 0x10 * 32, 1), 0x01020304u);
			EXPECT_TRUE(dev->draws.empty());

			// Left to the road: points all in one place, a textured or masked or blended draw.
			Batch(Prim(GS_POINTLIST), {Point(1, 2, 1), Point(1, 2, 2)}, {0, 1});
			EXPECT_TRUE(h(*r, nullptr, nullptr, nullptr));
			Ctx().FRAME.FBMSK = 0xFF;
			Batch(Prim(GS_POINTLIST), {Point(1, 2, 1), Point(4, 2, 2)}, {0, 1});
			EXPECT_TRUE(h(*r, nullptr, nullptr, nullptr));
			Frame32();
			Ctx().ALPHA.U64 = 0x44; // Cs - Cd
			Batch(Prim(GS_POINTLIST) | (1u << 6), {Point(1, 2, 1), Point(4, 2, 2)}, {0, 1});
			EXPECT_TRUE(h(*r, nullptr, nullptr, nullptr));
			Frame32();
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_GEQUAL;
			Batch(Prim(GS_POINTLIST), {Point(1, 2, 1), Point(4, 2, 2)}, {0, 1});
			EXPECT_TRUE(h(*r, nullptr, nullptr, nullptr));
		}
	}

	TEST_F(BeforeDrawHookTest, DepthClearToZero)
	{
		const GSRendererHW::BeforeDrawHook h = Select(4);
		ASSERT_NE(h, nullptr);
		struct Case
		{
			const char* what;
			u32 fbw, z, ztst;
			bool clears;
		};
		const Case cases[] = {
			{"ten-page frame, Z 0, always", 10, 0, ZTST_ALWAYS, true},
			{"eight-page frame", 8, 0, ZTST_ALWAYS, false},
			{"Z not 0", 10, 5, ZTST_ALWAYS, false},
			{"depth tested", 10, 0, ZTST_GEQUAL, false},
		};
		for (const Case& c : cases)
		{
			std::unique_ptr<GSTexture> ds(g_gs_device->CreateDepthStencil(64, 64, false));
			ds->SetState(GSTexture::State::Valid);
			Ctx().FRAME.U64 = Frame(0, c.fbw, PSMCT32);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = c.ztst;
			Batch(Prim(GS_SPRITE), Sprite(0, c.z), {0, 1});
			EXPECT_TRUE(h(*r, nullptr, ds.get(), nullptr)) << c.what;
			EXPECT_EQ(ds->GetState() == GSTexture::State::ClearPending, c.clears) << c.what;
			if (c.clears)
			{
				EXPECT_EQ(ds->GetClearDepth(), 0.0f) << c.what;
			}
		}
	}

	// In a renderer made after another too (a renderer switch, a reopen), whose
	// draw numbers start again.
	TEST_F(HwRendererTest, SmallMoveBetweenTargetsOnTheGpu)
	{
		for (int round = 0; round < 2; round++)
		{
			SCOPED_TRACE(round);
			if (round)
			{
				DropRenderer();
				NewRenderer();
			}
			GSConfig.MoveHookIndex = 0;
			r->ApplyRenderSettings();
			ASSERT_NE(r->move_hook, nullptr);
			WholeFrameScissor();
			Ctx().TEST.U64 = 0;
			Ctx().ZBUF.U64 = u64(1) << 32;
			auto target = [&](u32 fbp, u32 fbw) {
				Ctx().FRAME.U64 = Frame(fbp, fbw, PSMCT32);
				// Shaded, so no clear of local memory.
				GSVertex a = Vtx(0, 0), b = Vtx(64 * 16, 0), c = Vtx(0, 32 * 16), e = Vtx(64 * 16, 32 * 16);
				a.RGBA_U32 = 0x80102030, b.RGBA_U32 = 0x80203040, c.RGBA_U32 = 0x80304050, e.RGBA_U32 = 0x80405060;
				PrepareDraw(*r, Prim(GS_TRIANGLESTRIP) | (u64(1) << 3), {a, b, c, e}, {0, 1, 2, 1, 2, 3});
				r->Draw();
			};
			target(0x20, 2);
			target(0x40, 1);
			auto move = [&](u32 sbp, u32 spsm, u32 w, u32 h) {
				r->env.BITBLTBUF.U64 = 0;
				r->env.BITBLTBUF.SBP = sbp, r->env.BITBLTBUF.SBW = 2, r->env.BITBLTBUF.SPSM = spsm;
				r->env.BITBLTBUF.DBP = 0x40 * 32, r->env.BITBLTBUF.DBW = 1, r->env.BITBLTBUF.DPSM = PSMCT32;
				r->env.TRXPOS.U64 = 0;
				r->env.TRXPOS.SSAX = 8, r->env.TRXPOS.DSAX = 16, r->env.TRXPOS.DSAY = 4;
				r->env.TRXREG.U64 = 0;
				r->env.TRXREG.RRW = w, r->env.TRXREG.RRH = h;
				dev->calls.clear();
				return r->move_hook(*r);
			};
			EXPECT_FALSE(move(0x20 * 32, PSMCT32, 32, 8)) << "another size";
			EXPECT_FALSE(move(0x20 * 32, PSMCT16, 32, 16)) << "another format";
			EXPECT_FALSE(move(0x60 * 32, PSMCT32, 32, 16)) << "no source target";
			ASSERT_TRUE(move(0x20 * 32, PSMCT32, 32, 16));
			EXPECT_EQ(std::count(dev->calls.begin(), dev->calls.end(), std::string("StretchRect")), 1);
			GSTextureCache::Target* d = g_texture_cache->FindTargetByBP(0x40 * 32, PSMCT32);
			ASSERT_NE(d, nullptr);
			EXPECT_EQ(d->TEX0.TBW, 2u); // the source's width
			// Once per draw: a second move before the next draw is left to the cache.
			EXPECT_FALSE(move(0x20 * 32, PSMCT32, 32, 16));
		}
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, SmallCopyAtTheOriginDrawnOnTheCpu)
	{
		GSConfig.BeforeDrawHookIndex = 1;
		r->ApplyRenderSettings();
		ASSERT_NE(r->before_draw_hook, nullptr);
		Ctx().FRAME.U64 = Frame(0x10, 1, PSMCT32);
		Ctx().ZBUF.U64 = u64(1) << 32;
		Ctx().TEST.U64 = 0;
		Ctx().ALPHA.U64 = 0;
		WholeFrameScissor();
		Ctx().TEX0.U64 = u64(0x1000) | (u64(1) << 14) | (u64(PSMCT32) << 20) | (u64(4) << 26) | (u64(4) << 30) | (u64(1) << 34);
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
				r->mem.WritePixel32(x, y, 0x40000000u | static_cast<u32>(y << 8 | x), 0x1000, 1);
		for (const int size : {16, 24})
		{
			SCOPED_TRACE(size);
			std::memset(r->mem.memory + 0x10 * 32 * 256, 0, 0x2000);
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, size, size);
			v[1].U = static_cast<u16>(size * 16), v[1].V = static_cast<u16>(size * 16);
			Batch(Prim(GS_SPRITE, 0, true) | (u64(1) << 8), v, {0, 1});
			r->drawRect = GSRect{0, 0, size, size};
			const bool drawn_by_hook = size == 16;
			EXPECT_EQ(r->before_draw_hook(*r, nullptr, nullptr, nullptr), !drawn_by_hook);
			EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(5, 9, 0x10 * 32, 1), drawn_by_hook ? 0x40000905u : 0u);
		}
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	// Targets made straight in the cache, as earlier draws would have left them.
	class ConversionHookTest : public HwRendererTest
	{
	protected:
	};

	TEST_F(ConversionHookTest, DepthMovedIntoAlphaThroughAPalette)
	{
		Select(-1, -1, 1);
		ASSERT_NE(r->move_hook, nullptr);
		GSTextureCache::Target* z = MakeTarget(0x1000, 10, PSMZ32, GSTextureCache::DepthStencil);
		GSTextureCache::Target* c = MakeTarget(0x2000, 10, PSMCT32, GSTextureCache::RenderTarget, 640, 224);
		ASSERT_TRUE(z && c);
		auto move = [&](u32 sbp, u32 spsm, u32 dpsm, u32 w, u32 h) {
			r->env.BITBLTBUF.U64 = 0;
			r->env.BITBLTBUF.SBP = sbp, r->env.BITBLTBUF.SBW = 10, r->env.BITBLTBUF.SPSM = spsm;
			r->env.BITBLTBUF.DBP = 0x2000, r->env.BITBLTBUF.DBW = 10, r->env.BITBLTBUF.DPSM = dpsm;
			r->env.TRXPOS.U64 = 0;
			r->env.TRXREG.U64 = 0;
			r->env.TRXREG.RRW = w, r->env.TRXREG.RRH = h;
			return r->move_hook(*r);
		};
		EXPECT_FALSE(move(0x1000, PSMZ32, PSMCT32, 640, 447)) << "too short";
		EXPECT_FALSE(move(0x1000, PSMCT32, PSMCT32, 640, 448)) << "not a depth source";
		EXPECT_FALSE(move(0x3000, PSMZ32, PSMCT32, 640, 448)) << "no source target";
		EXPECT_FALSE(move(0x1000, PSMT4, PSMT4, 64, 64)) << "4-bit moves before any depth move";
		EXPECT_TRUE(dev->draws.empty());

		ASSERT_TRUE(move(0x1000, PSMZ32, PSMCT32, 640, 448));
		ASSERT_EQ(dev->draws.size(), 1u);
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_EQ(d.rt, c->texture);
		EXPECT_EQ(d.tex, z->texture);
		EXPECT_EQ(d.ps.depth_fmt, 1u); // the depth's top byte indexes the palette
		EXPECT_NE(d.ps.pal_fmt, 0u);
		EXPECT_EQ(d.colormask.wrgba, 8u); // alpha only
		EXPECT_EQ(d.ps.tcc, 1u);
		// The palette maps index i to alpha i.
		u32 identity[256];
		for (u32 i = 0; i < 256; i++)
			identity[i] = i << 24;
		EXPECT_EQ(d.pal, g_texture_cache->LookupPaletteObject(identity, 256, true)->GetPaletteTexture());
		// The destination grew to the transfer, which it holds now.
		EXPECT_EQ(c->unscaled_size, (GSIntPair{640, 448}));
		EXPECT_EQ(c->valid_rect, (GSRect{0, 0, 640, 448}));
		EXPECT_EQ(c->alpha_min, 0);
		EXPECT_EQ(c->alpha_max, 255);

		// The 4-bit moves of the same draw are done with it; after the next draw they are not.
		EXPECT_TRUE(move(0x2000, PSMT4, PSMT4, 64, 64));
		EXPECT_EQ(dev->draws.size(), 1u);
		GSState::gsDrawNumber++;
		EXPECT_FALSE(move(0x2000, PSMT4, PSMT4, 64, 64));
	}

	TEST_F(ConversionHookTest, SixteenBitDepthThroughTheClutIntoTheFrame)
	{
		Select(18, -1, -1);
		ASSERT_NE(r->skip_draw_hook, nullptr);
		WholeFrameScissor();
		auto draw = [&](u32 next_tbp, u32 next_psm, u32 fbmsk = 0) {
			Ctx(0).FRAME.U64 = Frame(0x40, 10, PSMCT16S, fbmsk);
			Ctx(0).TEX0.U64 = 0;
			Ctx(0).TEX0.TBP0 = 0x1000, Ctx(0).TEX0.TBW = 10, Ctx(0).TEX0.PSM = PSMZ16S;
			Ctx(1).TEX0.U64 = 0;
			Ctx(1).TEX0.TBP0 = next_tbp, Ctx(1).TEX0.TBW = 10, Ctx(1).TEX0.PSM = next_psm;
			Batch(Prim(GS_SPRITE, 0, true), Sprite(0, 0, 0, 0, 640, 448), {0, 1});
			r->env.PRIM.CTXT = 1; // the registers already hold the next draw's texture
			int skip = 0;
			const bool go_on = r->skip_draw_hook(*r, skip);
			return std::pair<bool, int>{go_on, skip};
		};
		// No targets yet: the draw is left alone.
		EXPECT_EQ(draw(0x40 * 32, PSMT8H), (std::pair<bool, int>{false, 0}));
		GSTextureCache::Target* z = MakeTarget(0x1000, 10, PSMZ16S, GSTextureCache::DepthStencil);
		GSTextureCache::Target* f = MakeTarget(0x40 * 32, 10, PSMCT16S, GSTextureCache::RenderTarget);
		ASSERT_TRUE(z && f);
		EXPECT_EQ(draw(0x40 * 32, PSMT8), (std::pair<bool, int>{true, 0})) << "next draw reads no high indices";
		EXPECT_EQ(draw(0x2000, PSMT8H), (std::pair<bool, int>{true, 0})) << "next draw reads another buffer";
		EXPECT_TRUE(dev->draws.empty());

		EXPECT_EQ(draw(0x40 * 32, PSMT8H), (std::pair<bool, int>{true, 10 * 448 / 32}));
		ASSERT_EQ(dev->draws.size(), 1u);
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_EQ(d.rt, f->texture);
		EXPECT_EQ(d.tex, z->texture);
		EXPECT_NE(d.pal, nullptr);
		EXPECT_EQ(d.ps.depth_palette_low, 1u);
		EXPECT_EQ(d.ps.depth_palette_high, 0u);
		EXPECT_EQ(d.ps.dst_fmt, 2u); // the frame keeps 16 bits
		EXPECT_EQ(d.drawarea, (GSRect{0, 0, 640, 448}));
		EXPECT_EQ(f->valid_rect, (GSRect{0, 0, 640, 448}));
		// With the frame's green bits masked the other conversion, as the road's 16-bit depth shuffle picks it.
		EXPECT_EQ(draw(0x40 * 32, PSMT8H, 0xFF0000u), (std::pair<bool, int>{true, 10 * 448 / 32}));
		ASSERT_EQ(dev->draws.size(), 2u);
		EXPECT_EQ(dev->draws[1].ps.depth_palette_low, 0u);
		EXPECT_EQ(dev->draws[1].ps.depth_palette_high, 1u);
	}

	TEST_F(ConversionHookTest, DepthClearsOfTwoKnownFrames)
	{
		Select(-1, 2, -1);
		const GSRendererHW::BeforeDrawHook h = r->before_draw_hook;
		ASSERT_NE(h, nullptr);
		struct Case
		{
			const char* what;
			u32 fb, zb, zpsm;
			bool tme, target, dropped;
		};
		const Case cases[] = {
			{"first frame", 0x8C0, 0x1A40, PSMZ24, false, true, true},
			{"second frame, a target in the frame's format at the depth base", 0, 0x1180, PSMCT32, false, true, true},
			{"textured", 0x8C0, 0x1A40, PSMZ24, true, true, false},
			{"another depth base", 0x8C0, 0x1180, PSMZ24, false, true, false},
			{"no target: the draw clears local memory itself", 0x8C0, 0x1A40, PSMZ24, false, false, false},
		};
		for (const Case& c : cases)
		{
			g_texture_cache->RemoveAll(true, true, true);
			GSTextureCache::Target* t = c.target ? MakeTarget(c.zb, 10, c.zpsm, GSTextureCache::DepthStencil) : nullptr;
			if (t)
			{
				t->texture->SetState(GSTexture::State::Valid);
				t->alpha_min = 10, t->alpha_max = 200;
			}
			Ctx().FRAME.U64 = Frame(c.fb / 32, 10, PSMCT32);
			Ctx().ZBUF.U64 = (c.zb / 32) | (u64(PSMZ24) << 24);
			Batch(Prim(GS_SPRITE, 0, c.tme), Sprite(0, 0x1234), {0, 1});
			EXPECT_EQ(h(*r, nullptr, nullptr, nullptr), !c.dropped) << c.what;
			if (t)
			{
				EXPECT_EQ(t->texture->GetState() == GSTexture::State::ClearPending, c.dropped) << c.what;
				if (c.dropped)
				{
					EXPECT_EQ(t->texture->GetClearDepth(), 0.0f) << c.what;
				}
			}
		}
		// The first frame's clear also marks the target drawn and its alpha known.
		g_texture_cache->RemoveAll(true, true, true);
		GSTextureCache::Target* t = MakeTarget(0x1A40, 10, PSMZ24, GSTextureCache::DepthStencil);
		ASSERT_NE(t, nullptr);
		t->alpha_min = 10, t->alpha_max = 200;
		Ctx().FRAME.U64 = Frame(0x8C0 / 32, 10, PSMCT32);
		Ctx().ZBUF.U64 = (0x1A40 / 32) | (u64(PSMZ24) << 24);
		Batch(Prim(GS_SPRITE), Sprite(0), {0, 1});
		EXPECT_FALSE(h(*r, nullptr, nullptr, nullptr));
		EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 640, 448}));
		EXPECT_EQ(t->alpha_min, 0);
		EXPECT_EQ(t->alpha_max, 0);
	}

	TEST_F(ConversionHookTest, SixteenBitCopyBetweenTargets)
	{
		Select(-1, 3, -1);
		const GSRendererHW::BeforeDrawHook h = r->before_draw_hook;
		ASSERT_NE(h, nullptr);
		WholeFrameScissor();
		struct Case
		{
			const char* what;
			u32 fpsm, tpsm, target_psm, fbw, tbp;
			bool texture_target, copied;
			int frame_height_after;
		};
		const Case cases[] = {
			{"16-bit frame target: halved, then copied", PSMCT16, PSMCT16, PSMCT16, 16, 0x1000, true, true, 256},
			{"a 32-bit target seen as 16 bits: copied as it is", PSMCT16S, PSMCT16, PSMCT32, 16, 0x1000, true, true, 512},
			{"narrower buffers", PSMCT16, PSMCT16, PSMCT16, 10, 0x1000, true, false, 512},
			{"32-bit frame", PSMCT32, PSMCT16, PSMCT32, 16, 0x1000, true, false, 512},
			{"the frame read as its own texture", PSMCT16, PSMCT16, PSMCT16, 16, 0x3000, true, false, 512},
			{"no texture target: the road draws", PSMCT16, PSMCT16, PSMCT16, 16, 0x1000, false, false, 512},
		};
		for (const Case& c : cases)
		{
			g_texture_cache->RemoveAll(true, true, true);
			GSTextureCache::Target* f = MakeTarget(0x3000, c.fbw, c.target_psm, GSTextureCache::RenderTarget, 1024, 512);
			GSTextureCache::Target* t =
				c.texture_target ? MakeTarget(0x1000, 16, PSMCT16, GSTextureCache::RenderTarget, 1024, 256) : nullptr;
			ASSERT_NE(f, nullptr);
			f->texture->SetState(GSTexture::State::Valid);
			if (t)
				t->texture->SetState(GSTexture::State::Valid);
			Ctx().FRAME.U64 = Frame(0x3000 / 32, c.fbw, c.fpsm);
			Ctx().ZBUF.U64 = u64(1) << 32;
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = c.tbp, Ctx().TEX0.TBW = c.fbw, Ctx().TEX0.PSM = c.tpsm;
			Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080, 0, 0, 0, 1024, 256), {0, 1});
			dev->calls.clear();
			EXPECT_EQ(h(*r, f->texture, nullptr, nullptr), !c.copied) << c.what;
			// The lookups may convert on their own; the copy comes last.
			if (c.copied)
			{
				ASSERT_FALSE(dev->calls.empty()) << c.what;
				EXPECT_EQ(dev->calls.back(), "StretchRect") << c.what;
			}
			else
			{
				EXPECT_EQ(std::count(dev->calls.begin(), dev->calls.end(), std::string("StretchRect")), 0) << c.what;
			}
			EXPECT_EQ(f->unscaled_size.y, c.frame_height_after) << c.what;
			if (c.copied)
			{
				EXPECT_EQ(f->valid_rect, (GSRect{0, 0, 1024, c.frame_height_after})) << c.what;
			}
		}
		// The rows a halved target gives up reach local memory first.
		g_texture_cache->RemoveAll(true, true, true);
		GSTextureCache::Target* f = MakeTarget(0x3000, 16, PSMCT16, GSTextureCache::RenderTarget, 1024, 512);
		ASSERT_TRUE(f && MakeTarget(0x1000, 16, PSMCT16, GSTextureCache::RenderTarget, 1024, 256));
		std::vector<u32> red(1024 * 512, 0x800000F8u);
		ASSERT_TRUE(f->texture->Update(GSRect{0, 0, 1024, 512}, red.data(), 1024 * 4, 0));
		f->texture->SetState(GSTexture::State::Valid);
		Ctx().FRAME.U64 = Frame(0x3000 / 32, 16, PSMCT16);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.TBP0 = 0x1000, Ctx().TEX0.TBW = 16, Ctx().TEX0.PSM = PSMCT16;
		Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080, 0, 0, 0, 1024, 256), {0, 1});
		EXPECT_FALSE(h(*r, f->texture, nullptr, nullptr));
		// (The fake device does not run the 16-bit conversion of a read-back: only arrival is checked.)
		EXPECT_NE(r->mem.ReadPixelT<PSMCT16>(5, 300, 0x3000, 16), 0u);
		EXPECT_EQ(r->mem.ReadPixelT<PSMCT16>(5, 100, 0x3000, 16), 0u); // kept rows stay in the target

		// Nothing but a colour target is copied into.
		Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080, 0, 0, 0, 1024, 256), {0, 1});
		EXPECT_TRUE(h(*r, nullptr, nullptr, nullptr));
	}
} // namespace
