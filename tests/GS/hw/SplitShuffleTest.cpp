// Shuffles that games split page by page: the steps of a split are
// recognised, an isolated draw and a draw off the pattern are not; a run of
// them reaches the device as one draw.

#include "HwTestSupport.h"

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
			r->currentEnv = &r->env;
			r->currentPrim = &r->env.PRIM;
			r->UpdateContext();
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
			r->currentPrim = &r->drawEnv.PRIM;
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
			r->currentPrim = &r->drawEnv.PRIM;
			PrepareDraw(*r, prim, v, idx);
			r->Draw();
			r->currentEnv = &r->env;
			r->currentPrim = &r->env.PRIM;
			r->UpdateContext();
		}
		void Draw(u64 prim, const std::vector<GSVertex>& v, const std::vector<u16>& idx)
		{
			PrepareDraw(*r, prim, v, idx);
			r->Draw();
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
		GSConfig.HWDumpDirectory = dir.string();
		GSConfig.DumpGSData = GSConfig.SaveRT = true;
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
			r->index->count = 0;
			r->vertex->head = r->vertex->tail = r->vertex->next = 0;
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
		GSConfig.UserHacks_TextureInsideRt = 1;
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
