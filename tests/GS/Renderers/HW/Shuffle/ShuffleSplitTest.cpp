// Shuffles that games split page by page: the steps of a split are
// recognised, an isolated draw and a draw off the pattern are not; a run of
// them reaches the device as one draw.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;

	u64 Tex0(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th)
	{
		return u64(tbp) | (u64(tbw) << 14) | (u64(psm) << 20) | (u64(tw) << 26) | (u64(th) << 30) | (u64(1) << 34);
	}
	u64 Clamp(u32 wms, u32 wmt, u32 minu, u32 maxu, u32 minv, u32 maxv)
	{
		return u64(wms) | (u64(wmt) << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	class SplitShuffleTest : public HwRendererTest
	{
	protected:
		void TearDown() override
		{
			BackToOwnEnvironment();
			HwRendererTest::TearDown();
		}
		// Page k of the split is drawn while the live registers already hold page `next`.
		bool PageDraw(u32 k, u32 next, int x = 0, int y = 0, u32 tbw = 4, u32 next_prim = GS_SPRITE)
		{
			auto set = [tbw](GSDrawingContext& c, u32 page) {
				c.FRAME.U64 = Frame(page, 1, PSMCT16);
				c.TEX0.U64 = 0;
				c.TEX0.TBP0 = 0x1000 + 32 * page;
				c.TEX0.PSM = PSMCT16;
				c.TEX0.TBW = tbw;
			};
			set(r->drawEnv.CTXT[0], k);
			r->drawEnv.PRIM.U64 = Prim(GS_SPRITE, 0, true);
			set(r->env.CTXT[0], next);
			r->env.PRIM.U64 = Prim(next_prim, 0, true);
			r->currentEnv = &r->drawEnv;
			r->activePrim = &r->drawEnv.PRIM;
			r->UpdateContext();
			TakeContext();
			r->drawRect = {x, y, x + 64, y + 64};
			r->shuffle_info.kind = 2;
			return r->ContinueSplitShuffle();
		}

		// A whole draw of the road whose registers are those `batch` makes of the
		// live ones, while the live ones are what `next` makes them: the game has
		// already set up the draw after it.
		void DrawBeforeNext(u64 prim, const std::vector<GSVertex>& v, const std::vector<u16>& idx, const std::function<void(GSDrawingContext&)>& batch,
			const std::function<void(GSDrawingContext&)>& next)
		{
			r->drawEnv = r->env;
			batch(r->drawEnv.CTXT[0]);
			r->drawEnv.CTXT[0].UpdateScissor();
			next(r->env.CTXT[0]);
			r->drawEnv.PRIM.U64 = prim;
			r->currentEnv = &r->drawEnv;
			r->activePrim = &r->drawEnv.PRIM;
			PrepareDraw(*r, prim, v, idx);
			r->Draw();
			BackToOwnEnvironment();
		}
		// A 32-bit target at block 0: w x h pixels, fbw pages wide.
		GSTexture* MakeTarget(u32 fbw, int w, int h)
		{
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, fbw, PSMCT32);
			// Shaded, so not a clear that could go straight into local memory.
			const u32 x = static_cast<u32>(w) * 16, y = static_cast<u32>(h) * 16;
			Draw(Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(x, 0, 20), Vtx(0, y, 30), Vtx(x, y, 40)}, {0, 1, 2, 1, 2, 3});
			return dev->draws.empty() ? nullptr : dev->draws.back().rt;
		}
		// A channel shuffle of page k of the target into itself through its 8-bit
		// view, two lines high, the first texel at (u, v).
		void ChannelPage(u32 k, u32 fbw, u32 fbmsk = 0, u64 clamp = 0, int u = 0, int v = 0, u32 tex_page = ~0u)
		{
			Ctx().FRAME.U64 = Frame(k, fbw, PSMCT32, fbmsk);
			Ctx().TEX0.U64 = Tex0(32 * (tex_page == ~0u ? k : tex_page), 2 * fbw, PSMT8, 10, 10);
			Ctx().CLAMP.U64 = clamp;
			std::vector<GSVertex> s = Sprite(0x80808080, 0, 0, 0, 64, 2);
			s[0].U = static_cast<u16>(u * 16), s[0].V = static_cast<u16>(v * 16);
			s[1].U = static_cast<u16>((u + 64) * 16), s[1].V = static_cast<u16>((v + 2) * 16);
			Draw(Prim(GS_SPRITE) | TME | FST, s, {0, 1});
		}
		void PlainDraw()
		{
			Ctx().FRAME.U64 = Frame(0x100, 10, PSMCT32);
			Ctx().CLAMP.U64 = 0;
			Draw(Prim(GS_SPRITE), Sprite(0x80000000), {0, 1});
		}
	};

	TEST_F(SplitShuffleTest, PageStepsAreRecognised)
	{
		for (u32 k = 0; k < 8; k++)
			EXPECT_TRUE(PageDraw(k, k + 1)) << "page " << k;
		EXPECT_EQ(r->split_shuffle_pages, 8u);
		EXPECT_EQ(r->split_shuffle_start_fbp, 0u);
		EXPECT_EQ(r->split_shuffle_start_tbp, 0x1000u);
		EXPECT_EQ(r->split_shuffle_fbw, 4u);
		EXPECT_EQ(r->split_shuffle_pages_high, 2u);
	}

	TEST_F(SplitShuffleTest, IsolatedAndStrayDrawsAreNot)
	{
		// Nothing follows on the next page: no split begins.
		EXPECT_FALSE(PageDraw(0, 5));
		EXPECT_EQ(r->split_shuffle_pages, 0u);

		// A continuing page drawn further off than the slack ends the split.
		EXPECT_TRUE(PageDraw(0, 1));
		EXPECT_TRUE(PageDraw(1, 2, GSRendererHW::SplitLimits.position_slack_px));
		EXPECT_FALSE(PageDraw(2, 3, 2 * GSRendererHW::SplitLimits.position_slack_px + 1));
		EXPECT_EQ(r->split_shuffle_pages, 0u);

		// A page out of order does not continue.
		EXPECT_TRUE(PageDraw(0, 1));
		EXPECT_FALSE(PageDraw(3, 4));
		EXPECT_EQ(r->split_shuffle_pages, 0u);

		// The next page is drawn with other primitives: no split begins, and in a
		// split the draw is the last part, keeping the pages.
		EXPECT_FALSE(PageDraw(0, 1, 0, 0, 4, GS_TRIANGLESTRIP));
		EXPECT_EQ(r->split_shuffle_pages, 0u);
		EXPECT_TRUE(PageDraw(0, 1));
		EXPECT_FALSE(PageDraw(1, 2, 0, 0, 4, GS_TRIANGLESTRIP));
		EXPECT_EQ(r->split_shuffle_pages, 1u);
	}

	TEST_F(SplitShuffleTest, TheLastPartKeepsThePagesAndDrawsThemAll)
	{
		// A buffer one page wide.
		EXPECT_TRUE(PageDraw(0, 1, 0, 0, 1));
		EXPECT_TRUE(PageDraw(1, 2, 0, 0, 1));
		EXPECT_TRUE(PageDraw(2, 3, 0, 0, 1));
		// The game moves on after page 3: it is the last part.
		EXPECT_FALSE(PageDraw(3, 9, 0, 0, 1));
		EXPECT_EQ(r->split_shuffle_pages, 3u);

		// One 16-bit page of the frame is one page of the 32-bit target, 64 x 32.
		r->vertexTrace.min.p = {0.0f, 0.0f, 0.0f, 0.0f};
		r->vertexTrace.max.p = {16.0f, 64.0f, 0.0f, 0.0f};
		r->currentContext->scissorRect = {0, 0, 640, 448};
		r->ApplySplitShuffle();
		EXPECT_EQ(r->drawRect, (GSRect{0, 0, 64, 128}));
		EXPECT_EQ(r->currentContext->scissorRect, r->drawRect);
		EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0u);
		EXPECT_EQ(r->cached_ctx.TEX0.TBP0, 0x1000u);
		EXPECT_EQ(r->vertexTrace.max.p.y, 128.0f);
		EXPECT_EQ(r->vertexTrace.max.t.x, 64.0f);
	}

	TEST_F(SplitShuffleTest, PartsOnePageWideOfAWiderBufferAreDrawnAtItsWidth)
	{
		struct Case
		{
			const char* what;
			u32 parts; // continuing parts before the last
			bool next_alike; // the game goes on with this context apart from the bases
			GSRect draw;
			u32 fbw, tbw, tw, th;
		};
		const Case cases[] = {
			{"one row of four pages", 3, false, {0, 0, 256, 32}, 4, 4, 8, 5},
			{"two rows", 7, false, {0, 0, 256, 64}, 4, 4, 8, 6},
			// The last row is only half done, but it is drawn.
			{"a row and a half", 5, false, {0, 0, 256, 64}, 4, 4, 8, 6},
			{"the game going on alike", 3, true, {}, 1, 1, 0, 0},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// Parts one page wide, reading a texture four pages wide; the last reads it one page wide.
			for (u32 k = 0; k < c.parts; k++)
				ASSERT_TRUE(PageDraw(k, k + 1, 0, 0, 4)) << c.what;
			ASSERT_FALSE(PageDraw(c.parts, 0x40, 0, 0, 1)) << c.what;
			if (!c.next_alike)
				r->env.CTXT[0].FRAME.FBW = 10;
			else
				r->env.CTXT[0].TEX0.TBW = 1;
			r->vertexTrace.min.p = {0.0f, 0.0f, 0.0f, 0.0f};
			r->vertexTrace.max.p = {16.0f, 64.0f, 0.0f, 0.0f};
			r->currentContext->scissorRect = {0, 0, 640, 448};
			r->ApplySplitShuffle();
			EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0u) << c.what;
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, c.fbw) << c.what;
			EXPECT_EQ(r->cached_ctx.TEX0.TBW, c.tbw) << c.what;
			if (c.tw == 0)
				continue;
			EXPECT_EQ(r->drawRect, c.draw) << c.what;
			EXPECT_EQ(r->currentContext->scissorRect, c.draw) << c.what;
			EXPECT_EQ(r->cached_ctx.TEX0.TW, c.tw) << c.what;
			EXPECT_EQ(r->cached_ctx.TEX0.TH, c.th) << c.what;
			EXPECT_EQ(r->vertexTrace.max.p.x, static_cast<float>(c.draw.right)) << c.what;
			EXPECT_EQ(r->vertexTrace.max.p.y, static_cast<float>(c.draw.bottom)) << c.what;
		}
	}

	TEST_F(SplitShuffleTest, ATextureShuffleDrawnPageByPageIsOneDeviceDrawOverEveryPage)
	{
		// A 32-bit target one page wide and four pages tall; its 16-bit view, one page per draw.
		ASSERT_NE(MakeTarget(1, 64, 128), nullptr);
		const FastList<GSTextureCache::Target*>& targets = g_texture_cache->targets[GSTextureCache::RenderTarget];
		// Moving the alpha halves, the target first takes its alpha back in the plain form: a new texture.
		const GSTextureCache::Target* const target = targets[targets.Begin()];
		auto page = [](u32 k) {
			return [k](GSDrawingContext& c) {
				c.FRAME.U64 = Frame(k, 1, PSMCT16);
				c.TEX0.U64 = Tex0(32 * k, 1, PSMCT16, 6, 6);
				c.CLAMP.U64 = 0;
			};
		};
		auto elsewhere = [](GSDrawingContext& c) { c.FRAME.U64 = Frame(0x100, 10, PSMCT32); };
		// 16 x 64 read 8 columns on: the halves of each pixel swap.
		std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 16, 64);
		v[0].U = 8 * 16, v[1].U = 24 * 16, v[0].V = 0, v[1].V = 64 * 16;
		for (u32 k = 0; k < 3; k++)
		{
			DrawBeforeNext(Prim(GS_SPRITE) | TME | FST, v, {0, 1}, page(k), page(k + 1));
			EXPECT_EQ(dev->draws.size(), 1u) << "part " << k << " is left to the last one";
		}
		DrawBeforeNext(Prim(GS_SPRITE) | TME | FST, v, {0, 1}, page(3), elsewhere);
		ASSERT_EQ(dev->draws.size(), 2u);
		const GSDrawConfig& d = dev->draws[1];
		EXPECT_EQ(d.rt, target->texture);
		EXPECT_EQ(d.ps.shuffle, 1u);
		EXPECT_EQ(d.drawarea, (GSRect{0, 0, 64, 128}));
		EXPECT_EQ(r->split_shuffle_pages, 0u);

		// A lone part is drawn at once.
		DrawBeforeNext(Prim(GS_SPRITE) | TME | FST, v, {0, 1}, page(0), elsewhere);
		ASSERT_EQ(dev->draws.size(), 3u);
		EXPECT_EQ(dev->draws[2].drawarea, (GSRect{0, 0, 16, 32}));
	}

	TEST_F(SplitShuffleTest, PartsOnePageWideOfAWiderBufferReachTheDeviceAsOneDrawAtItsWidth)
	{
		// A 32-bit target four pages wide and one page row tall, shuffled one page at a time
		// through a one-page-wide 16-bit frame.
		ASSERT_NE(MakeTarget(4, 256, 32), nullptr);
		const FastList<GSTextureCache::Target*>& targets = g_texture_cache->targets[GSTextureCache::RenderTarget];
		// Moving the alpha halves, the target first takes its alpha back in the plain form: a new texture.
		const GSTextureCache::Target* const target = targets[targets.Begin()];
		auto page = [](u32 k, u32 tbw) {
			return [k, tbw](GSDrawingContext& c) {
				c.FRAME.U64 = Frame(k, 1, PSMCT16);
				c.TEX0.U64 = Tex0(32 * k, tbw, PSMCT16, 6, 6);
				c.CLAMP.U64 = 0;
			};
		};
		auto elsewhere = [](GSDrawingContext& c) { c.FRAME.U64 = Frame(0x100, 10, PSMCT32); };
		std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 16, 64);
		v[0].U = 8 * 16, v[1].U = 24 * 16, v[0].V = 0, v[1].V = 64 * 16;
		for (u32 k = 0; k < 3; k++)
			DrawBeforeNext(Prim(GS_SPRITE) | TME | FST, v, {0, 1}, page(k, 4), page(k + 1, 4));
		ASSERT_EQ(dev->draws.size(), 1u) << "the parts are left to the last one";
		// The last part reads its page one page wide.
		DrawBeforeNext(Prim(GS_SPRITE) | TME | FST, v, {0, 1}, page(3, 1), elsewhere);
		ASSERT_EQ(dev->draws.size(), 2u);
		const GSDrawConfig& d = dev->draws[1];
		EXPECT_EQ(d.rt, target->texture);
		EXPECT_EQ(d.ps.shuffle, 1u);
		EXPECT_EQ(d.drawarea, (GSRect{0, 0, 256, 32}));
	}

	TEST_F(SplitShuffleTest, EightPageChannelShufflesAreOneDeviceDrawIssuedByTheNinth)
	{
		// Eight pages side by side.
		GSTexture* const target = MakeTarget(8, 512, 32);
		ASSERT_NE(target, nullptr);
		for (u32 k = 0; k < 8; k++)
		{
			ChannelPage(k, 8);
			EXPECT_EQ(dev->draws.size(), 1u) << "page " << k << " is held back";
		}
		PlainDraw();
		ASSERT_EQ(dev->draws.size(), 3u);
		const GSDrawConfig& d = dev->draws[1];
		EXPECT_EQ(d.rt, target);
		EXPECT_EQ(d.ps.channel, 1u); // red, from the first texel's place in its page
		EXPECT_EQ(d.drawarea, (GSRect{0, 0, 512, 32}));
		EXPECT_EQ(d.nindices == 0, false);
		EXPECT_FALSE(r->split_shuffle.active);

		// The ninth draw is drawn as itself.
		EXPECT_EQ(dev->draws[2].ps.channel, 0u);
	}

	TEST_F(SplitShuffleTest, TheChannelComesFromTheTexelOffsetOrTheFrameMask)
	{
		struct Case
		{
			const char* what;
			u32 fbmsk;
			u64 clamp;
			int u, v;
			u32 channel;
			s32 shuffle[4];
		};
		// Region repeat without bit 3 of MINU or MAXU, V masked with 2: the mask decides.
		const u64 mask_rule = Clamp(3, 3, 0, 0, 0, 2);
		const Case cases[] = {
			{"first texel at (0, 0)", 0, 0, 0, 0, 1, {}},
			{"at (0, 2)", 0, 0, 0, 2, 2, {}},
			{"at (8, 0)", 0, 0, 8, 0, 3, {}},
			{"at (8, 2)", 0, 0, 8, 2, 4, {}},
			{"region repeat with bit 3 of MAXU, MAXV bit 1", 0, Clamp(3, 3, 0, 8, 0, 2), 0, 0, 4, {}},
			{"region repeat with bit 3 of MAXU", 0, Clamp(3, 3, 0, 8, 0, 0), 0, 0, 3, {}},
			{"mask with the alpha top bit clear", 0x7FFFFFFFu, mask_rule, 0, 0, 2, {}},
			{"mask of two leading alpha bits", 0xC0FFFFFFu, mask_rule, 0, 0, 6, {0xC0, 6, 0x3F, 2}},
			{"mask whose ones do not lead", 0xA0FFFFFFu, mask_rule, 0, 0, 2, {}},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			ASSERT_NE(MakeTarget(8, 512, 32), nullptr) << c.what;
			ChannelPage(0, 8, c.fbmsk, c.clamp, c.u, c.v);
			PlainDraw();
			ASSERT_EQ(dev->draws.size(), 3u) << c.what;
			EXPECT_EQ(dev->draws[1].ps.channel, c.channel) << c.what;
			for (int i = 0; i < 4; i++)
				EXPECT_EQ(dev->psConstants[1].ChannelShuffle[i], c.shuffle[i]) << c.what << " " << i;
			if (c.channel == 6)
			{
				EXPECT_EQ(dev->draws[1].colormask.wrgba, 8u) << c.what; // the green and blue mask bits went into the fetch
			}
		}
	}

	TEST_F(SplitShuffleTest, AHeldBackDrawWhoseTargetWentAwayIsDropped)
	{
		ASSERT_NE(MakeTarget(8, 512, 32), nullptr);
		ChannelPage(0, 8);
		ASSERT_EQ(dev->draws.size(), 1u);
		// The cache drops it behind the renderer's back.
		g_texture_cache->RemoveAll(true, true, false);
		fakegs::ResetOptionsAndCapture();
		PlainDraw();
		ASSERT_EQ(dev->draws.size(), 2u); // the plain draw alone
		EXPECT_EQ(dev->draws[1].ps.channel, 0u);
		EXPECT_TRUE(fakegs::Logged("Split shuffle target went away"));
	}

	TEST_F(SplitShuffleTest, NothingHeldBackMeansNothingIsDropped)
	{
		// A split that holds nothing back (the texture has no buffer width) drops no later draw.
		ASSERT_NE(MakeTarget(8, 512, 32), nullptr);
		Ctx().FRAME.U64 = Frame(0, 8, PSMCT32);
		Ctx().TEX0.U64 = Tex0(0, 0, PSMT8, 10, 10);
		std::vector<GSVertex> s = Sprite(0x80808080, 0, 0, 0, 64, 2);
		s[1].U = 64 * 16, s[1].V = 2 * 16;
		Draw(Prim(GS_SPRITE) | TME | FST, s, {0, 1});
		const size_t after_first = dev->draws.size();
		EXPECT_EQ(after_first, 2u);
		Ctx().FRAME.U64 = Frame(1, 8, PSMCT32);
		Ctx().TEX0.U64 = Tex0(32, 0, PSMT8, 10, 10);
		Draw(Prim(GS_SPRITE) | TME | FST, s, {0, 1});
		EXPECT_EQ(dev->draws.size(), after_first + 1);
	}

	TEST_F(SplitShuffleTest, TheHeldBackDrawsTargetIsDumpedWhenItIsDrawn)
	{
		namespace fs = std::filesystem;
		const fs::path dir = fs::temp_directory_path() / ("hwsplit_" + std::to_string(::getpid()));
		fs::remove_all(dir);
		fs::create_directories(dir);
		GSConfig.DrawDumpDirectoryHw = dir.string();
		GSConfig.DumpEnable = GSConfig.SaveRT = true;
		auto dumped = [&dir](const std::string& prefix) {
			for (const auto& e : fs::directory_iterator(dir))
			{
				const std::string n = e.path().filename().string();
				if (n.rfind(prefix, 0) == 0 && n.find("_rt1_") != std::string::npos)
					return true;
			}
			return false;
		};
		GSState::gsDrawNumber = 0;
		ASSERT_NE(MakeTarget(8, 512, 32), nullptr);
		GSState::AdvanceDrawNumber();
		ChannelPage(0, 8);
		EXPECT_FALSE(dumped("00001_")) << "held back: nothing drawn yet";
		GSState::AdvanceDrawNumber();
		PlainDraw();
		EXPECT_TRUE(dumped("00001_")) << "the held-back draw, under its own number";
		EXPECT_TRUE(dumped("00002_"));
		fs::remove_all(dir);
	}
	// What the held-back draw writes, painted over its area, so a read-back shows whether it came first.
	constexpr u32 kShuffled = 0x5A6B7C8Du;

	TEST_F(SplitShuffleTest, EveryEventThatMustSeeTheHeldBackDrawIssuesItOnceFirst)
	{
		struct Event
		{
			const char* what;
			std::function<void()> run;
			bool reads_back; // local memory afterwards holds what the target holds
			bool renderer_lives; // a draw can follow
		};
		auto blit = [](u32 sbp, u32 dbp) {
			GIFRegBITBLTBUF b = {};
			b.SBP = sbp, b.SBW = 8, b.SPSM = PSMCT32, b.DBP = dbp, b.DBW = 8, b.DPSM = PSMCT32;
			return b;
		};
		auto move = [this, blit](u32 sbp, u32 dbp) {
			r->env.BITBLTBUF = blit(sbp, dbp);
			r->env.TRXPOS.U64 = 0;
			r->env.TRXREG.U64 = 0;
			r->env.TRXREG.RRW = 64, r->env.TRXREG.RRH = 32;
			r->env.TRXDIR.XDIR = 2;
			r->Move();
		};
		const Event events[] = {
			{"vsync", [this] { r->VSync(0, false, false); }, false, true},
			{"idle vsync", [this] { r->VSync(0, false, true); }, false, true},
			{"read-back of every target", [this] { r->ReadbackTextureCache(); }, true, true},
			{"local-to-host transfer of the target", [this, blit] { r->InvalidateLocalMem(blit(0, 0), GSRect{0, 0, 512, 32}, false); },
				true, true},
			{"upload over the target", [this, blit] { r->InvalidateVideoMem(blit(0x3000, 0), GSRect{64, 0, 128, 32}); }, false,
				true},
			{"move out of the target", [move] { move(0, 0x3000); }, false, true},
			{"move into the target", [move] { move(0x3000, 0); }, false, true},
			{"soft reset", [this] { r->Reset(false); }, true, true},
			{"hard reset", [this] { r->Reset(true); }, false, true},
			{"cache purge", [this] { r->PurgeTextureCache(true, true, false); }, false, true},
			{"renderer destroyed", [this] { r->Destroy(); }, false, false},
			{"renderer deleted", [this] { DropRenderer(); }, false, false},
		};
		for (const Event& e : events)
		{
			TearDown();
			SetUp();
			dev->onRender = [](const GSDrawConfig& c) {
				if (c.ps.channel == 0 || !c.rt)
					return;
				auto* t = static_cast<fakegs::FakeTexture*>(c.rt);
				for (int y = c.drawarea.top; y < std::min(c.drawarea.bottom, t->GetHeight()); y++)
					for (int x = c.drawarea.left; x < std::min(c.drawarea.right, t->GetWidth()); x++)
						*t->Pixel(x, y) = kShuffled;
			};
			ASSERT_NE(MakeTarget(8, 512, 32), nullptr) << e.what;
			for (u32 k = 0; k < 8; k++)
				ChannelPage(k, 8);
			ASSERT_EQ(dev->draws.size(), 1u) << e.what << ": the run is held back";
			// The state machine has nothing pending after a draw.
			r->indexQueue->count = 0;
			r->vertexQueue->head = r->vertexQueue->tail = r->vertexQueue->next = 0;
			fakegs::ResetOptionsAndCapture();
			e.run();
			ASSERT_EQ(dev->draws.size(), 2u) << e.what << ": the held-back draw comes with the event";
			EXPECT_EQ(dev->draws[1].ps.channel, 1u) << e.what;
			EXPECT_EQ(dev->draws[1].drawarea, (GSRect{0, 0, 512, 32})) << e.what;
			EXPECT_FALSE(fakegs::Logged("went away")) << e.what;
			if (e.reads_back)
			{
				EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(0, 0, 0, 8), kShuffled) << e.what;
				EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(511, 31, 0, 8), kShuffled) << e.what;
			}
			if (e.renderer_lives)
			{
				EXPECT_FALSE(r->split_shuffle.active) << e.what;
				PlainDraw();
				ASSERT_EQ(dev->draws.size(), 3u) << e.what << ": issued once";
				EXPECT_EQ(dev->draws[2].ps.channel, 0u) << e.what;
			}
			if (!r)
				NewRenderer();
		}
	}

	TEST_F(SplitShuffleTest, TrafficElsewhereLeavesTheRunGoing)
	{
		ASSERT_NE(MakeTarget(8, 512, 32), nullptr);
		GIFRegBITBLTBUF b = {};
		b.SBP = b.DBP = 0x3000, b.SBW = b.DBW = 4, b.SPSM = b.DPSM = PSMCT32;
		for (u32 k = 0; k < 8; k++)
		{
			ChannelPage(k, 8);
			r->InvalidateVideoMem(b, GSRect{0, 0, 64, 32});
			r->InvalidateLocalMem(b, GSRect{0, 0, 64, 32}, false);
		}
		ASSERT_EQ(dev->draws.size(), 1u);
		PlainDraw();
		ASSERT_EQ(dev->draws.size(), 3u);
		EXPECT_EQ(dev->draws[1].drawarea, (GSRect{0, 0, 512, 32}));
	}
	TEST_F(SplitShuffleTest, ASplitDrawReachesTheWholeTarget)
	{
		// Drawn page by page as the game does, so each draw goes to the device at once.
		GSConfig.TextureInsideTargetLevel = 1;
		r->UpdateSettings(GSConfig);
		ASSERT_NE(MakeTarget(8, 512, 32), nullptr);
		// The game's scissor is one page; the split's draw is not held to it.
		Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 31);
		Ctx().UpdateScissor();
		ChannelPage(0, 8);
		ASSERT_EQ(dev->draws.size(), 2u);
		const GSDrawConfig& d = dev->draws[1];
		const GSTexture::Size size = d.rt->GetSize();
		const GSRect whole{0, 0, std::min(size.x, 1024), std::min(size.y, 1024)};
		EXPECT_EQ(d.scissor, whole);
		EXPECT_EQ(d.drawarea, whole);
		EXPECT_EQ(d.samplearea, whole);
	}

	TEST_F(SplitShuffleTest, ASplitReadsItsTargetInPlaceWhereTextureAndFrameLieAlike)
	{
		GSTexture* const target = MakeTarget(8, 512, 32);
		ASSERT_NE(target, nullptr);
		for (u32 k = 0; k < 4; k++)
			ChannelPage(k, 8);
		PlainDraw();
		ASSERT_EQ(dev->draws.size(), 3u);
		EXPECT_EQ(dev->draws[1].rt, target);
		EXPECT_EQ(dev->draws[1].ps.tex_is_fb, 1u);
		EXPECT_EQ(dev->draws[1].tex, nullptr);
	}

	TEST_F(SplitShuffleTest, ASplitCopiesTheAreaItReadsWhereTextureAndFrameLieApart)
	{
		ASSERT_NE(MakeTarget(8, 512, 64), nullptr);
		const auto& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
		const GSTextureCache::Target* t = list[list.Begin()];
		ASSERT_EQ(t->TEX0.TBW, 8u);
		struct Case
		{
			const char* what;
			u32 frame_page, tex_page;
			bool match;
			GSRect area; // of the draw (0, 0, 64, 32) at the frame page
		};
		const Case cases[] = {
			{"the same page", 3, 3, true, {0, 0, 64, 32}},
			{"a page on", 3, 4, false, {64, 0, 128, 32}},
			{"a page row on", 0, 8, false, {0, 32, 64, 64}},
			{"a page back, across a row", 8, 7, false, {448, -32, 512, 0}},
		};
		for (const Case& c : cases)
		{
			r->cached_ctx.FRAME.U64 = Frame(c.frame_page, 8, PSMCT32);
			r->cached_ctx.TEX0.U64 = Tex0(32 * c.tex_page, 16, PSMT8, 10, 10);
			r->drawRect = {0, 0, 64, 32};
			EXPECT_EQ(r->SplitShuffleOffsetsMatch(t, nullptr), c.match) << c.what;
			EXPECT_EQ(r->SplitShuffleCopyArea(t, nullptr), c.area) << c.what;
		}

		// The copy holds, where the frame's page is drawn, what the texture's page holds.
		auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
		for (int y = 0; y < 64; y++)
			for (int x = 0; x < 512; x++)
				*tex->Pixel(x, y) = static_cast<u32>((y / 32) * 8 + x / 64) | 0xAB000000u;
		r->cached_ctx.FRAME.U64 = Frame(0, 8, PSMCT32);
		r->cached_ctx.TEX0.U64 = Tex0(32 * 9, 16, PSMT8, 10, 10);
		r->drawRect = {0, 0, 128, 32};
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> copy;
		r->CopySplitShuffleSource(t, nullptr, copy);
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(r->draw_config.tex, copy.get());
		auto* c = static_cast<fakegs::FakeTexture*>(copy.get());
		EXPECT_EQ(*c->Pixel(5, 7), 0xAB000009u); // page 9 lands at page 0
		EXPECT_EQ(*c->Pixel(70, 31), 0xAB00000Au); // and page 10 at page 1
	}

	TEST_F(SplitShuffleTest, ASplitReadingCorrectedAlphaDecorrectsItsTargetFirst)
	{
		struct Case
		{
			const char* what;
			int u, v; // the first texel: (8, 2) fetches alpha
			bool decorrected;
		};
		const Case cases[] = {
			{"alpha read, colour written", 8, 2, true},
			{"red read, colour written", 0, 0, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSTexture* const first = MakeTarget(8, 512, 32);
			ASSERT_NE(first, nullptr) << c.what;
			GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[GSTextureCache::RenderTarget].Begin()];
			t->alpha_corrected = true;
			t->alpha_max = 64;
			ChannelPage(0, 8, 0xFF000000u, 0, c.u, c.v);
			PlainDraw();
			ASSERT_EQ(dev->draws.size(), 3u) << c.what;
			EXPECT_EQ(t->alpha_corrected, !c.decorrected) << c.what;
			// The draw goes to the texture the target holds now.
			EXPECT_EQ(dev->draws[1].rt, t->texture) << c.what;
			EXPECT_EQ(dev->draws[1].rt != first, c.decorrected) << c.what;
		}
	}
	TEST_F(SplitShuffleTest, TheDepthOfASplitIsLookedUpAsWideAsTheTargetShuffled)
	{
		ASSERT_NE(MakeTarget(8, 512, 32), nullptr);
		// Depth tested and written at block 0x2000, under a frame the game gives as half as wide.
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Ctx().TEST.U64 = 0;
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_ALWAYS;
		ChannelPage(0, 4);
		const auto& list = g_texture_cache->targets[GSTextureCache::DepthStencil];
		ASSERT_NE(list.Begin(), list.End());
		const GSTextureCache::Target* z = list[list.Begin()];
		EXPECT_EQ(z->TEX0.TBP0, 0x2000u);
		EXPECT_EQ(z->TEX0.TBW, 8u);
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 kTME = u64(1) << 4, kFST = u64(1) << 8;

	u64 Tex0At(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th)
	{
		return u64(tbp) | (u64(tbw) << 14) | (u64(psm) << 20) | (u64(tw) << 26) | (u64(th) << 30) | (u64(1) << 34);
	}

	GSTextureCache::Target* FirstTarget(int type)
	{
		const auto& list = g_texture_cache->targets[type];
		return list.Begin() == list.End() ? nullptr : list[list.Begin()];
	}

	class SplitShufflePagesTest : public HwRendererTest
	{
	protected:
		void TearDown() override
		{
			BackToOwnEnvironment();
			HwRendererTest::TearDown();
		}
		// A 32-bit target at block 0, eight pages wide, drawn over w x h.
		GSTextureCache::Target* MakeTarget(int w, int h)
		{
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, 8, PSMCT32);
			const u32 x = static_cast<u32>(w) * 16, y = static_cast<u32>(h) * 16;
			PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(x, 0, 20), Vtx(0, y, 30), Vtx(x, y, 40)}, {0, 1, 2, 1, 2, 3});
			r->Draw();
			return FirstTarget(GSTextureCache::RenderTarget);
		}
		// A draw of the road made of the live registers as `batch` changes them, while the live
		// ones are what `next` makes them.
		void DrawBeforeNext(const std::vector<GSVertex>& v, const std::function<void(GSDrawingContext&)>& batch,
			const std::function<void(GSDrawingContext&)>& next)
		{
			const u64 prim = Prim(GS_SPRITE) | kTME | kFST;
			r->drawEnv = r->env;
			batch(r->drawEnv.CTXT[0]);
			r->drawEnv.CTXT[0].UpdateScissor();
			next(r->env.CTXT[0]);
			r->drawEnv.PRIM.U64 = prim;
			r->env.PRIM.U64 = prim;
			r->currentEnv = &r->drawEnv;
			r->activePrim = &r->drawEnv.PRIM;
			PrepareDraw(*r, prim, v, {0, 1});
			r->Draw();
			BackToOwnEnvironment();
		}
		// A channel-shuffle sprite 64 x 2 at (x, y), reading the 8-bit view at the same place.
		static std::vector<GSVertex> ShuffleSprite(int x, int y)
		{
			std::vector<GSVertex> s = Sprite(0x80808080, 0, x, y, x + 64, y + 2);
			s[0].U = static_cast<u16>(x * 16), s[0].V = static_cast<u16>(y * 16);
			s[1].U = static_cast<u16>((x + 64) * 16), s[1].V = static_cast<u16>((y + 2) * 16);
			return s;
		}
	};

	// A split drawn page by page (the texture-inside-target setting on): the draw covers whole
	// pages of the target where its pixels are, FRAME names the page it starts in, and the
	// target is valid down to the pages done, what it did not hold coming from local memory.
	TEST_F(SplitShufflePagesTest, APageByPageSplitDrawsWholePagesWhereItsPixelsAre)
	{
		struct Case
		{
			const char* what;
			u32 fbp, tbp; // the game's FRAME and TEX0 bases
			int x, y; // the sprite, relative to FRAME
			u64 clamp;
			bool next_alike; // the next draw is this one's context; the next page when next_page
			bool next_page;
			GSRect draw; // in the target
			u32 fbp_after;
			bool base_offset;
			bool sprite; // the vertices are one sprite over the draw
			int valid_before, valid_bottom; // rows held before, and after
			bool corrected = false; // the target holds corrected alpha; local memory's is above 128
		};
		const u64 region_clamp = u64(2); // WMS region clamp, MINU..MAXU 0
		const Case cases[] = {
			{"at the target's base, a page row down, the game moving on", 0, 0, 64, 32, 0, false, false, {64, 32, 128, 64}, 9, true, true, 32, 64},
			{"the game going on alike in a target laid out alike", 0, 0, 64, 32, 0, true, false, {64, 32, 128, 34}, 0, false, false, 32, 34},
			{"with a region clamp FRAME stays", 0, 0, 64, 32, region_clamp, false, false, {64, 32, 128, 64}, 0, false, true, 32, 64},
			// Found inside the target, the draw is moved into it; the next draw's page row counts too.
			{"inside the target, the next draw on the next page", 9, 9 * 32, 0, 0, 0, true, true, {64, 32, 128, 64}, 9, true, true, 64, 96},
			{"loading alpha a corrected target cannot hold", 0, 0, 64, 32, 0, false, false, {64, 32, 128, 64}, 9, true, true, 32, 64, true},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.TextureInsideTargetLevel = 1;
			r->UpdateSettings(GSConfig);
			GSTextureCache::Target* t = MakeTarget(512, 128);
			ASSERT_NE(t, nullptr) << c.what;
			ASSERT_GE(t->unscaled_size.y, 128) << c.what;
			// Only the first rows are held; local memory below them holds what the game put there.
			t->valid_rect = {0, 0, 512, c.valid_before};
			t->drawn_rect = t->valid_rect;
			t->RecomputeEndBlock();
			const u32 kMemory = c.corrected ? 0xF0223344u : 0x11223344u;
			if (c.corrected)
			{
				t->alpha_corrected = true;
				t->alpha_max = 64;
			}
			for (int y = c.valid_before; y < 128; y++)
				for (int x = 0; x < 512; x++)
					r->mem.WritePixel32(x, y, y < 40 ? 0x11223344u : kMemory, 0, 8); // the draw's own rows stay low
			const size_t before = dev->draws.size();
			auto batch = [&c](GSDrawingContext& ctx) {
				ctx.FRAME.U64 = Frame(c.fbp, 8, PSMCT32);
				ctx.TEX0.U64 = Tex0At(c.tbp, 16, PSMT8, 10, 10);
				ctx.CLAMP.U64 = c.clamp;
			};
			auto next = [&c, &batch](GSDrawingContext& ctx) {
				batch(ctx);
				if (c.next_page)
				{
					ctx.FRAME.FBP = c.fbp + 1;
					ctx.TEX0.TBP0 = c.tbp + 32;
				}
				else if (!c.next_alike)
					ctx.FRAME.U64 = Frame(0x100, 10, PSMCT32);
			};
			DrawBeforeNext(ShuffleSprite(c.x, c.y), batch, next);
			ASSERT_EQ(dev->draws.size(), before + 1) << c.what << ": drawn at once";
			const GSDrawConfig& d = dev->draws.back();
			EXPECT_EQ(d.rt, t->texture) << c.what;
			EXPECT_EQ(d.ps.channel, 1u) << c.what;
			EXPECT_EQ(r->drawRect, c.draw) << c.what;
			EXPECT_EQ(r->cached_ctx.FRAME.FBP, c.fbp_after) << c.what;
			EXPECT_EQ(r->base_offset, c.base_offset) << c.what;
			// Read where it is drawn: in place, not a copy of pages elsewhere.
			EXPECT_EQ(d.ps.tex_is_fb, 1u) << c.what;
			EXPECT_EQ(d.tex, nullptr) << c.what;
			// What the device draws: the box of its vertices, in pixels.
			GSRect pos{1 << 20, 1 << 20, -1, -1}, uv = pos;
			for (u32 i = 0; i < d.nverts; i++)
			{
				const GSVertex& v = d.verts[i];
				pos = {std::min(pos.left, v.X / 16), std::min(pos.top, v.Y / 16), std::max(pos.right, v.X / 16), std::max(pos.bottom, v.Y / 16)};
				uv = {std::min(uv.left, v.U / 16), std::min(uv.top, v.V / 16), std::max(uv.right, v.U / 16), std::max(uv.bottom, v.V / 16)};
			}
			const GSRect given{c.x + (c.draw.left - c.x) % 64, c.draw.top + c.y % 32, c.draw.left + 64, c.draw.top + c.y % 32 + 2};
			EXPECT_EQ(pos, c.sprite ? c.draw : given) << c.what;
			if (c.sprite)
			{
				EXPECT_EQ(uv, c.draw) << c.what;
			}
			EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 512, c.valid_bottom})) << c.what;
			// Rows made valid, away from the draw, hold local memory's pixels.
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			EXPECT_EQ(*tex->Pixel(300, c.valid_bottom - 1), kMemory) << c.what;
			if (c.corrected)
			{
				EXPECT_FALSE(t->alpha_corrected) << c.what;
			}
			// The next draw ends the split; nothing was held back.
			EXPECT_TRUE(r->split_shuffle.final_step) << c.what;
			EXPECT_EQ(r->split_shuffle.pages, 0u) << c.what;
		}
	}
} // namespace

namespace
{
	class SplitShuffleTargetsTest : public SplitShufflePagesTest
	{
	protected:
		GSTextureCache::Target* MakeOther(u32 tbp, u32 tbw, u32 psm, int type)
		{
			GIFRegTEX0 T = {};
			T.TBP0 = tbp, T.TBW = tbw, T.PSM = psm;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 512, 64, 1.0f, type, true);
			if (t)
			{
				t->valid_rect = {0, 0, 512, 64};
				t->RecomputeEndBlock();
			}
			return t;
		}
	};

	// During a split the targets keep the width and the format the split looks them up with.
	TEST_F(SplitShuffleTargetsTest, ASplitsTargetsKeepTheWidthAndFormatOfTheirLookup)
	{
		struct Case
		{
			const char* what;
			bool split;
			u32 kind; // a texture shuffle
			u32 fbw; // the game's FRAME width
			u32 rt_psm, zbuf_psm, ds_psm;
			u32 other_tbw; // the source is another target holding 32-bit data this wide; 0 when it is the target
			u32 rt_tbw, rt_psm_after, ds_tbw, ds_psm_after;
		};
		const Case cases[] = {
			{"no split", false, 0, 12, PSMCT32, PSMZ32, PSMZ32, 0, 8, PSMCT32, 8, PSMZ32},
			{"a narrower frame", true, 0, 4, PSMCT32, PSMZ32, PSMZ32, 0, 8, PSMCT32, 8, PSMZ32},
			{"a wider frame", true, 0, 12, PSMCT32, PSMZ32, PSMZ32, 0, 12, PSMCT32, 8, PSMZ32},
			{"a source holding 32-bit data", true, 0, 4, PSMCT32, PSMZ32, PSMZ32, 10, 10, PSMCT32, 10, PSMZ32},
			// 512 pixels held are 8 pages: 6 would write the last two over the next row's pages.
			{"a source narrower than the pixels held", true, 0, 12, PSMCT32, PSMZ32, PSMZ32, 6, 8, PSMCT32, 8, PSMZ32},
			{"a texture shuffle", true, 2, 12, PSMCT32, PSMZ32, PSMZ32, 0, 8, PSMCT32, 8, PSMZ32},
			{"the lookup's formats", true, 0, 8, PSMCT24, PSMZ32 & 0xF, PSMZ24, 0, 8, PSMCT32, 8, PSMZ32},
			{"never a format of another size", true, 0, 8, PSMCT16, PSMZ16 & 0xF, PSMZ32, 0, 8, PSMCT16, 8, PSMZ32},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSTextureCache::Target* rt = MakeOther(0, 8, c.rt_psm, GSTextureCache::RenderTarget);
			GSTextureCache::Target* ds = MakeOther(0x2000, 8, c.ds_psm, GSTextureCache::DepthStencil);
			GSTextureCache::Target* other = MakeOther(0x1000, c.other_tbw, PSMCT32, GSTextureCache::RenderTarget);
			ASSERT_TRUE(rt && ds && other) << c.what;
			rt->has_32bit_data = false;
			other->has_32bit_data = true;
			GIFRegTEX0 T = {};
			GSTextureCache::Source src(T, GIFRegTEXA{});
			src.from_target = c.other_tbw != 0 ? other : rt;
			r->split_shuffle.active = c.split;
			r->shuffle_info.kind = c.kind;
			r->cached_ctx.FRAME.U64 = Frame(0, c.fbw, PSMCT32);
			r->cached_ctx.ZBUF.U64 = 0x100 | (u64(c.zbuf_psm) << 24);
			const u32 rt_end = rt->end_block;
			r->SetSplitShuffleTargetWidths(rt, ds, &src);
			EXPECT_EQ(rt->TEX0.TBW, c.rt_tbw) << c.what;
			EXPECT_EQ(rt->TEX0.PSM, c.rt_psm_after) << c.what;
			EXPECT_EQ(ds->TEX0.TBW, c.ds_tbw) << c.what;
			EXPECT_EQ(ds->TEX0.PSM, c.ds_psm_after) << c.what;
			// The blocks the target covers follow its width.
			const u32 want = GSLocalMemory::GetEndBlockAddress(0, c.rt_tbw, c.rt_psm_after, rt->valid_rect);
			EXPECT_EQ(rt->end_block, want) << c.what;
			if (c.rt_tbw == 8 && c.rt_psm_after == c.rt_psm)
			{
				EXPECT_EQ(rt->end_block, rt_end) << c.what;
			}
			r->split_shuffle.active = false;
			r->shuffle_info.kind = 0;
		}
	}
} // namespace

namespace
{
	// A split reading depth: where the depth pages read lie as the frame's pages drawn it reads
	// them in place (the bound depth as the hazard test says), elsewhere a copy lining them up.
	TEST_F(SplitShuffleTargetsTest, ASplitReadingDepthReadsItLinedUpWithTheFrame)
	{
		struct Case
		{
			const char* what;
			bool split;
			bool bound; // the depth is the draw's depth target too
			u32 frame_page, tex_page;
			bool copied;
		};
		const Case cases[] = {
			{"bound, the same page", true, true, 3, 3, false},
			{"bound, a page on", true, true, 3, 4, true},
			{"bound, no split", false, true, 3, 4, false},
			{"read only, the same page", true, false, 3, 3, false},
			{"read only, a page on", true, false, 3, 4, true},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSTextureCache::Target* rt = MakeOther(0, 8, PSMCT32, GSTextureCache::RenderTarget);
			GSTextureCache::Target* ds = MakeOther(0x2000, 8, PSMZ32, GSTextureCache::DepthStencil);
			ASSERT_TRUE(rt && ds) << c.what;
			// Each page of the depth holds its number.
			auto* z = static_cast<fakegs::FakeTexture*>(ds->texture);
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 512; x++)
					*z->Pixel(x, y) = static_cast<u32>((y / 32) * 8 + x / 64) | 0x5A000000u;
		// Written past the texture cache: what the target held is no longer known.
		ds->ForgetDepthRange();
			z->SetState(GSTexture::State::Valid);
			GIFRegTEX0 T = {};
			T.TBP0 = 0x2000 + 32 * c.tex_page, T.TBW = 8, T.PSM = PSMZ32;
			GSTextureCache::Source src(T, GIFRegTEXA{});
			src.from_target = ds;
			src.texture = ds->texture;
			src.shared_texture = true;
			r->split_shuffle.active = c.split;
			r->cached_ctx.FRAME.U64 = Frame(c.frame_page, 8, PSMCT32);
			r->cached_ctx.TEX0 = T;
			// The frame page's place in the target, read at the texture page's place in the depth.
			const GSIntPair at{64 * static_cast<int>(c.frame_page % 8), 32 * static_cast<int>(c.frame_page / 8)};
			r->drawRect = {at.x, at.y, at.x + 64, at.y + 32};
			r->vertexTrace.min.t = {static_cast<float>(64 * (c.tex_page % 8)), static_cast<float>(32 * (c.tex_page / 8)), 0.0f, 0.0f};
			GSDrawConfig& cfg = r->draw_config;
			cfg = GSDrawConfig();
			cfg.rt = rt->texture;
			cfg.tex = ds->texture;
			cfg.ds = c.bound ? ds->texture : nullptr;
			std::unique_ptr<GSTexture, GSTextureRecycleDeleter> copy;
			if (c.bound)
				EXPECT_EQ(r->SampleSplitShuffleDepth(rt, ds, &src, copy), c.copied) << c.what;
			else
				r->SampleSplitShuffleSource(rt, &src, copy);
			if (!c.copied)
			{
				EXPECT_EQ(cfg.tex, ds->texture) << c.what;
				EXPECT_EQ(copy, nullptr) << c.what;
				continue;
			}
			ASSERT_NE(copy, nullptr) << c.what;
			EXPECT_EQ(cfg.tex, copy.get()) << c.what;
			EXPECT_TRUE(copy->IsDepthStencil()) << c.what;
			// Where the frame's page is drawn, the copy holds the depth page the draw reads.
			auto* cp = static_cast<fakegs::FakeTexture*>(copy.get());
			EXPECT_EQ(*cp->Pixel(at.x + 5, at.y + 7), (c.tex_page | 0x5A000000u)) << c.what;
		}
	}

	// A held-back split reading a depth target is drawn when the split ends, and traffic
	// elsewhere leaves it going.
	TEST_F(SplitShuffleTargetsTest, AHeldBackSplitReadingDepthIsDrawnAtItsEnd)
	{
		GSTextureCache::Target* rt = MakeOther(0, 8, PSMCT32, GSTextureCache::RenderTarget);
		GSTextureCache::Target* ds = MakeOther(0x2000, 8, PSMZ32, GSTextureCache::DepthStencil);
		ASSERT_TRUE(rt && ds);
		GSRendererHW::SplitShuffleRecord& s = r->split_shuffle;
		s.active = true;
		s.pages = 8;
		s.deferred_target = rt;
		s.source_target = ds;
		s.start_frame_block = 0;
		s.deferred_config = GSDrawConfig();
		s.deferred_config.rt = rt->texture;
		s.deferred_config.tex = ds->texture;
		s.deferred_config.ps.depth_palette_low = 1;
		EXPECT_FALSE(r->SplitShuffleTouches(0x3000, 4, PSMCT32, GSRect{0, 0, 64, 32}));
		EXPECT_TRUE(r->SplitShuffleTouches(0x2000, 8, PSMZ32, GSRect{0, 0, 64, 32}));
		fakegs::ResetOptionsAndCapture();
		r->EndSplitShuffle(false);
		ASSERT_EQ(dev->draws.size(), 1u);
		EXPECT_EQ(dev->draws[0].tex, ds->texture);
		EXPECT_EQ(dev->draws[0].ps.depth_palette_low, 1u);
		EXPECT_FALSE(fakegs::Logged("went away"));
		EXPECT_FALSE(s.active);
	}
} // namespace

namespace
{
	// On the road: a split shuffle reading the depth it tests, a page away from the frame's page,
	// draws from a copy that lines the pages up, and the held draw keeps it.
	TEST_F(SplitShufflePagesTest, ARunReadingTheBoundDepthAPageAwayDrawsFromACopy)
	{
		GSTextureCache::Target* rt = MakeTarget(512, 32);
		ASSERT_NE(rt, nullptr);
		// Depth at block 0x2000, written by a draw of its own.
		Ctx().FRAME.U64 = Frame(0, 8, PSMCT32, 0xFFFFFFFFu);
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Ctx().TEST.U64 = 0;
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_ALWAYS;
		PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(512 * 16, 0, 20), Vtx(0, 64 * 16, 30), Vtx(512 * 16, 64 * 16, 40)},
			{0, 1, 2, 1, 2, 3});
		r->Draw();
		GSTextureCache::Target* ds = FirstTarget(GSTextureCache::DepthStencil);
		ASSERT_NE(ds, nullptr);
		// Each page of the depth holds its number.
		auto* z = static_cast<fakegs::FakeTexture*>(ds->texture);
		for (int y = 0; y < 64; y++)
			for (int x = 0; x < 512; x++)
				*z->Pixel(x, y) = static_cast<u32>((y / 32) * 8 + x / 64) | 0x5A000000u;
		// Written past the texture cache: what the target held is no longer known.
		ds->ForgetDepthRange();
		// The device could sample the depth it tests: only the pages' places call for a copy.
		Features().test_and_sample_depth = true;
		u32 read_at_page0 = 0;
		dev->onRender = [&read_at_page0](const GSDrawConfig& c) {
			if (c.ps.channel != 0 && c.tex)
				read_at_page0 = *static_cast<fakegs::FakeTexture*>(c.tex)->Pixel(5, 7);
		};
		// The run: page k of the frame reads page k + 1 of the depth through its 8-bit view,
		// testing that depth without writing it.
		Ctx().ZBUF.ZMSK = 1;
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		const size_t before = dev->draws.size();
		for (u32 k = 0; k < 2; k++)
		{
			Ctx().FRAME.U64 = Frame(k, 8, PSMCT32);
			Ctx().TEX0.U64 = Tex0At(0x2000 + 32 * (k + 1), 16, PSMT8, 10, 10);
			Ctx().CLAMP.U64 = 0;
			std::vector<GSVertex> s = ShuffleSprite(0, 0);
			for (GSVertex& v : s)
				v.Z = 0x100u; // not always passing: the depth stays bound
			PrepareDraw(*r, Prim(GS_SPRITE) | kTME | kFST, s, {0, 1});
			r->Draw();
		}
		ASSERT_TRUE(r->split_shuffle.active);
		ASSERT_EQ(dev->draws.size(), before) << "held back";
		Ctx().FRAME.U64 = Frame(0x180, 10, PSMCT32);
		Ctx().TEST.U64 = 0;
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80000000), {0, 1});
		r->Draw();
		ASSERT_GE(dev->draws.size(), before + 1);
		const GSDrawConfig& d = dev->draws[before];
		EXPECT_EQ(d.ds, ds->texture);
		EXPECT_NE(d.tex, nullptr);
		EXPECT_NE(d.tex, ds->texture) << "a copy, lined up with the frame's pages";
		// The held draw is the run's first: frame page 0 reading depth page 1.
		EXPECT_EQ(read_at_page0, 0x5A000000u | 1u);
	}
} // namespace
