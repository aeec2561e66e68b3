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
		bool PageDraw(u32 k, u32 next, int x = 0, int y = 0, u32 tbw = 4)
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
			r->env.PRIM.U64 = Prim(GS_SPRITE, 0, true);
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
		void ChannelPage(u32 k, u32 fbw, u32 fbmsk = 0, u64 clamp = 0, int u = 0, int v = 0)
		{
			Ctx().FRAME.U64 = Frame(k, fbw, PSMCT32, fbmsk);
			Ctx().TEX0.U64 = Tex0(32 * k, 2 * fbw, PSMT8, 10, 10);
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
		GSTexture* const target = MakeTarget(1, 64, 128);
		ASSERT_NE(target, nullptr);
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
		EXPECT_EQ(d.rt, target);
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
		r->PurgeTextureCache(true, true, false);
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
} // namespace
