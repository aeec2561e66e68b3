// The widths of a draw's targets: a target found at the frame's base but laid
// out at another width takes the frame's width, within what it can hold.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "tests/GS/Renderers/SW/SWStreams.h"

#include "GS/Renderers/Common/GS.h"

namespace
{
	class TargetWidthTest : public hwtest::HwRendererTest
	{
	protected:
		GSTextureCache::Target* Make(u32 tbp, u32 tbw, u32 psm, int type, const GSRect& valid)
		{
			GIFRegTEX0 T = {};
			T.TBP0 = tbp, T.TBW = tbw, T.PSM = psm;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 512, 64, 1.0f, type, true);
			if (t)
			{
				t->valid_rect = valid;
				t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
				t->RecomputeEndBlock();
			}
			return t;
		}
	};

	TEST_F(TargetWidthTest, ADrawsTargetsTakeTheFrameWidthWithinWhatTheyHold)
	{
		constexpr GSRect row{0, 0, 256, 32}; // four pages of one page row
		constexpr GSRect narrow_row{0, 0, 64, 32}; // one page
		constexpr GSRect rows{0, 0, 256, 64}; // two page rows
		struct Case
		{
			const char* what;
			u32 fbw, fpsm, fbmsk;
			bool zmsk;
			u32 clear_kind;
			bool blend_reads_frame, split, texture_shuffle, base_offset, reads_target;
			GSRect valid, draw;
			u32 rt_tbw, ds_tbw;
			bool alpha_low, alpha_high;
		};
		const Case cases[] = {
			{"a narrower frame", 4, PSMCT32, 0, false, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 4, 4, true, true},
			{"a wider frame", 12, PSMCT32, 0, false, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 12, 12, true, true},
			// Four pages held: at two, the last two are no longer held (what was drawn there is written back first).
			{"narrower than the pixels held", 2, PSMCT32, 0, false, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 2, 2, true, true},
			{"one page of a frame one page wide", 1, PSMCT32, 0, false, 0, false, false, false, false, false, narrow_row, {0, 0, 32, 32}, 8, 8,
				true, true},
			{"more than a page of a frame one page wide", 1, PSMCT32, 0, false, 0, false, false, false, false, false, narrow_row, {0, 0, 64, 64},
				1, 1, true, true},
			{"a split", 4, PSMCT32, 0, false, 0, false, true, false, false, false, row, {0, 0, 64, 64}, 8, 8, true, true},
			{"a texture shuffle", 4, PSMCT32, 0, false, 0, false, false, true, false, false, row, {0, 0, 64, 64}, 8, 8, true, true},
			{"a draw moved into a target below its base", 4, PSMCT32, 0, false, 0, false, false, false, true, false, row, {0, 0, 64, 64}, 8, 8,
				true, true},
			{"a clear", 4, PSMCT32, 0, false, 1, false, false, false, false, false, row, {0, 0, 64, 64}, 8, 8, true, true},
			{"a clear blended with the frame", 4, PSMCT32, 0, false, 2, true, false, false, false, false, row, {0, 0, 64, 64}, 4, 4, true, true},
			{"a clear in another format", 4, PSMCT24, 0, false, 1, false, false, false, false, false, row, {0, 0, 64, 64}, 4, 4, true, true},
			// Depth written with the frame's alpha masked: the alpha held is not the draw's to keep.
			{"alpha masked", 4, PSMCT32, 0xFF000000u, false, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 4, 4, false, false},
			{"low alpha bits masked", 4, PSMCT32, 0x0F000000u, false, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 4, 4, false,
				true},
			{"alpha masked, depth masked", 4, PSMCT32, 0xFF000000u, true, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 4, 4, true,
				true},
			{"alpha masked, no width change", 8, PSMCT32, 0xFF000000u, false, 0, false, false, false, false, false, row, {0, 0, 64, 64}, 8, 8,
				true, true},
			// The draw samples the colour target as laid out now.
			// Both targets keep their width: the draw's pixels lie at the same places in the two.
			{"a target read by the draw over two page rows", 4, PSMCT32, 0, false, 0, false, false, false, false, true, rows, {0, 0, 64, 64},
				8, 8, true, true},
			{"a target read by the draw in one page row", 4, PSMCT32, 0, false, 0, false, false, false, false, true, narrow_row, {0, 0, 64, 64},
				4, 4, true, true},
			{"a target read by the draw, cut to the width", 2, PSMCT32, 0, false, 0, false, false, false, false, true, row, {0, 0, 64, 64}, 8,
				8, true, true},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSTextureCache::Target* rt = Make(0, 8, PSMCT32, GSTextureCache::RenderTarget, c.valid);
			GSTextureCache::Target* ds = Make(0x2000, 8, PSMZ32, GSTextureCache::DepthStencil, c.valid);
			ASSERT_TRUE(rt && ds) << c.what;
			Ctx().ALPHA.U64 = c.blend_reads_frame ? (0 | (1 << 2) | (2 << 4) | (1 << 6) | (u64(64) << 32)) : 0;
			Batch(Prim(GS_SPRITE, 0, false, c.blend_reads_frame), Sprite(0x80402010, 0, c.draw.left, c.draw.top, c.draw.right, c.draw.bottom),
				{0, 1});
			r->cached_ctx.FRAME.U64 = Frame(0, c.fbw, c.fpsm, c.fbmsk);
			r->cached_ctx.ZBUF.U64 = 0x100 | (u64(c.zmsk) << 32);
			r->drawRect = c.draw;
			r->split_shuffle.active = c.split;
			r->shuffle_info.kind = c.texture_shuffle ? 2 : 0;
			r->base_offset = c.base_offset;
			GIFRegTEX0 T = {};
			GSTextureCache::Source src(T, GIFRegTEXA{});
			src.from_target = c.reads_target ? rt : nullptr;
			r->SetDrawTargetWidths(rt, ds, &src, c.clear_kind);
			EXPECT_EQ(rt->TEX0.TBW, c.rt_tbw) << c.what;
			EXPECT_EQ(ds->TEX0.TBW, c.ds_tbw) << c.what;
			EXPECT_EQ(rt->valid_alpha_low, c.alpha_low) << c.what;
			EXPECT_EQ(rt->valid_alpha_high, c.alpha_high) << c.what;
			EXPECT_TRUE(rt->valid_rgb) << c.what;
			// The blocks each covers follow its width.
			EXPECT_EQ(rt->end_block, GSLocalMemory::GetEndBlockAddress(0, c.rt_tbw, PSMCT32, rt->valid_rect)) << c.what;
			EXPECT_EQ(ds->end_block, GSLocalMemory::GetEndBlockAddress(0x2000, c.ds_tbw, PSMZ32, ds->valid_rect)) << c.what;
			GSRect held = c.valid;
			held.right = std::min(held.right, static_cast<int>(c.rt_tbw) * 64);
			EXPECT_EQ(rt->valid_rect, held) << c.what;
			r->split_shuffle.active = false;
			r->shuffle_info.kind = 0;
			r->base_offset = false;
		}
	}

	// A target relaid at a new width below its first page row reloads those rows from local memory
	// at the new layout, after what it drew there was written back at the old one.
	TEST_F(TargetWidthTest, RowsBelowTheFirstPageRowAreWrittenBackAndReloaded)
	{
		GSTextureCache::Target* rt = Make(0, 4, PSMCT32, GSTextureCache::RenderTarget, {0, 0, 128, 64});
		ASSERT_TRUE(rt);
		rt->drawn_rect = {0, 0, 128, 64};
		Batch(Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 16, 16), {0, 1});
		r->cached_ctx.FRAME.U64 = Frame(0, 2, PSMCT32);
		r->drawRect = {0, 0, 16, 16};
		GIFRegTEX0 T = {};
		GSTextureCache::Source src(T, GIFRegTEXA{});
		r->SetDrawTargetWidths(rt, nullptr, &src, 0);
		EXPECT_EQ(rt->TEX0.TBW, 2u);
		EXPECT_TRUE(rt->dirty.empty()); // reloaded before the draw
		EXPECT_EQ(rt->valid_rect, (GSRect{0, 0, 128, 64}));
	}

	// The write-back before a width change cannot be made (no read-back mapping, no temporary target
	// for the alpha conversion): the target keeps its width and drawn area, and what it drew reaches
	// local memory, laid out as it was, at the next read-back.
	TEST_F(TargetWidthTest, AWidthChangeWhoseWriteBackFailsKeepsTheTargetAsItWas)
	{
		enum class Fault
		{
			none,
			map,
			temporary,
		};
		struct Case
		{
			const char* what;
			Fault fault;
			bool corrected;
		};
		const Case cases[] = {
			{"the write-back made", Fault::none, false},
			{"the read-back not mapped", Fault::map, false},
			{"no temporary target for corrected alpha", Fault::temporary, true},
		};
		const auto texel = [](int x, int y) { return 0x40000000u | (static_cast<u32>(y) << 8) | static_cast<u32>(x); };
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSTextureCache::Target* rt = Make(0, 4, PSMCT32, GSTextureCache::RenderTarget, {0, 0, 128, 64});
			ASSERT_TRUE(rt) << c.what;
			rt->drawn_rect = {0, 0, 128, 64};
			rt->alpha_corrected = c.corrected;
			rt->alpha_max = 0x40;
			auto* tex = static_cast<fakegs::FakeTexture*>(rt->texture);
			tex->Commit();
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 128; x++)
					*tex->Pixel(x, y) = texel(x, y);
			dev->failDownloadMap = c.fault == Fault::map;
			dev->failNextSurfaces = c.fault == Fault::temporary ? 2 : 0; // the pool purges and retries once
			Batch(Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 16, 16), {0, 1});
			r->cached_ctx.FRAME.U64 = Frame(0, 2, PSMCT32);
			r->drawRect = {0, 0, 16, 16};
			GIFRegTEX0 T = {};
			GSTextureCache::Source src(T, GIFRegTEXA{});
			r->SetDrawTargetWidths(rt, nullptr, &src, 0);
			const bool failed = c.fault != Fault::none;
			EXPECT_EQ(rt->TEX0.TBW, failed ? 4u : 2u) << c.what;
			EXPECT_EQ(rt->drawn_rect, (GSRect{0, 0, 128, 64})) << c.what;
			EXPECT_EQ(rt->end_block, GSLocalMemory::GetEndBlockAddress(0, rt->TEX0.TBW, PSMCT32, rt->valid_rect)) << c.what;
			const GSOffset old_layout(0, 4, PSMCT32);
			EXPECT_EQ(r->mem.vm32()[old_layout.PixelIndex(100, 40)], failed ? 0u : texel(100, 40)) << c.what;
			if (!failed)
				continue;
			// The device recovers: the next read-back writes the rows where the target holds them.
			dev->failDownloadMap = false;
			dev->failNextSurfaces = 0;
			if (g_texture_cache->color_download_texture)
				static_cast<fakegs::FakeDownload*>(g_texture_cache->color_download_texture.get())->failMap = false;
			rt->alpha_corrected = false;
			r->ReadbackTextureCache();
			EXPECT_EQ(r->mem.vm32()[old_layout.PixelIndex(100, 40)], texel(100, 40)) << c.what;
			EXPECT_EQ(r->mem.vm32()[old_layout.PixelIndex(3, 5)], texel(3, 5)) << c.what;
		}
	}

	// A shuffle of the frame's own pixels through a 16-bit view narrower than three pages looks its
	// colour target up as wide as the target the pixels are read from.
	TEST_F(TargetWidthTest, ANarrowShuffleOfTheFrameLooksItsTargetUpAtTheTargetsWidth)
	{
		struct Case
		{
			const char* what;
			u32 fbw, tbp, tpsm;
			bool shuffle, from_target;
			u32 width;
		};
		const Case cases[] = {
			{"one page wide", 1, 0x1000, PSMCT16, true, true, 8},
			{"two pages wide", 2, 0x1000, PSMCT16, true, true, 8},
			{"three pages wide", 3, 0x1000, PSMCT16, true, true, 3},
			{"not a shuffle", 1, 0x1000, PSMCT16, false, true, 1},
			{"another frame's pixels", 1, 0x2000, PSMCT16, true, true, 1},
			{"a 32-bit texture", 1, 0x1000, PSMCT32, true, true, 1},
			{"a texture from memory", 1, 0x1000, PSMCT16, true, false, 1},
		};
		GSTextureCache::Target* rt = Make(0x1000, 8, PSMCT32, GSTextureCache::RenderTarget, {0, 0, 512, 64});
		ASSERT_TRUE(rt);
		for (const Case& c : cases)
		{
			r->cached_ctx.FRAME.U64 = Frame(0x1000 / 32, c.fbw, PSMCT16);
			r->cached_ctx.TEX0.U64 = u64(c.tbp) | (u64(c.fbw) << 14) | (u64(c.tpsm) << 20);
			r->shuffle_info.kind = c.shuffle ? 2 : 0;
			GSTextureCache::Source src(r->cached_ctx.TEX0, GIFRegTEXA{});
			src.from_target = c.from_target ? rt : nullptr;
			EXPECT_EQ(r->ColourLookupWidth(&src), c.width) << c.what;
		}
		r->shuffle_info.kind = 0;
	}

	// Down the road: a 16-bit picture 512 x 64 drawn at width 8, then a texture shuffle of its own
	// pixels at page 4 with FBW 2, 8-wide strips reading the 8 columns after them, the texture read
	// at the picture's width. The shuffle draws into the wide target where those pages lie in it,
	// which keeps its width and the picture around them; at FBW 1 alike, not at 3, where the frame
	// is looked up at its own width.
	TEST_F(TargetWidthTest, ANarrowShuffleInsideAWiderTargetDrawsIntoIt)
	{
		struct Case
		{
			const char* what;
			u32 fbw;
			bool into_wide;
		};
		const Case cases[] = {
			{"two pages wide", 2, true},
			{"one page wide", 1, true},
			{"three pages wide", 3, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// The texture is found inside the wide target, the frame too.
			GSConfig.TextureInsideTargetLevel = 1;
			r->UpdateSettings(GSConfig);
			swr::Stream s = swr::BaseSetup(PSMCT16, 0x30, 8);
			s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
			s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
			swr::UploadTexture(s, 0x2000, 8, PSMCT32, 512, 64, 21);
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, swr::Tex0(0x2000, 8, PSMCT32, 9, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
				{GIF_A_D_REG_PRIM, swr::PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, swr::Rgbaq(128, 128, 128, 128)},
				{GIF_A_D_REG_UV, swr::Uv(0, 0)}, {GIF_A_D_REG_XYZ2, swr::Xyz(0, 0)}, {GIF_A_D_REG_UV, swr::Uv(512, 64)},
				{GIF_A_D_REG_XYZ2, swr::Xyz(512, 64)}});
			const int w16 = 64 * static_cast<int>(c.fbw);
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(4, c.fbw, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, swr::Tex0(4 * 32, 8, PSMCT16, 7, 6, 1, 1)}, {GIF_A_D_REG_PRIM, swr::PrimReg(6, false, true, false, false, false, true)}});
			for (int x = 0; x < w16; x += 16)
				s.AD({{GIF_A_D_REG_UV, swr::Uv(float(x + 8), 0)}, {GIF_A_D_REG_XYZ2, swr::Xyz(float(x), 0)},
					{GIF_A_D_REG_UV, swr::Uv(float(x + 16), 64)}, {GIF_A_D_REG_XYZ2, swr::Xyz(float(x + 8), 64)}});
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT16));
			// The leftmost texel the last draw reads as sent, and where the shader places the
			// texture's first texel in the texture it samples.
			int min_u = -1;
			float start_u = -1.0f;
			dev->onRender = [&](const GSDrawConfig& cfg) {
				min_u = -1;
				for (u32 i = 0; cfg.verts && i < cfg.nverts; i++)
					min_u = min_u < 0 ? cfg.verts[i].U : std::min<int>(min_u, cfg.verts[i].U);
				start_u = cfg.ps.adjs && cfg.tex && cfg.cb_ps ? cfg.cb_ps->STRange[0] * static_cast<float>(cfg.tex->GetWidth()) : 0.0f;
			};
			r->Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
			r->Flush(GSTRANSFER);
			dev->onRender = nullptr;

			GSTextureCache::Target* wide = g_texture_cache->FindTargetByBP(0, PSMCT16);
			ASSERT_NE(wide, nullptr) << c.what;
			ASSERT_GE(dev->draws.size(), 2u) << c.what;
			const GSDrawConfig& shuffle = dev->draws.back();
			EXPECT_EQ(shuffle.rt == wide->texture, c.into_wide) << c.what;
			EXPECT_EQ(wide->TEX0.TBW, 8u) << c.what;
			EXPECT_EQ(wide->valid_rect, (GSRect{0, 0, 512, 64})) << c.what;
			// Drawn from page 4 on, in the first page row of the wide target.
			if (c.into_wide)
			{
				EXPECT_EQ(shuffle.drawarea, (GSRect{256, 0, 256 + w16 - 8, 64})) << c.what;
				// The strips read the wide target's texture where the texture lies in it: the
				// coordinates go as sent, moved once, by the shader.
				EXPECT_EQ(min_u, 16 * 8) << c.what;
				EXPECT_FLOAT_EQ(start_u, 256.0f) << c.what;
			}
			else
				EXPECT_NE(g_texture_cache->FindTargetByBP(4 * 32, PSMCT16), nullptr) << c.what;
		}
	}

	class NewColourTargetTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
	};

	// An effect drawn a page at a time out of a wide target, each draw stepping one page on in both
	// the texture and the frame, is drawn into a target as wide as the one it reads.
	TEST_F(NewColourTargetTest, APageByPageEffectGetsATargetAsWideAsItsSource)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		constexpr u32 kFramePage = 0x100;
		struct Case
		{
			const char* what;
			bool next_page; // the next draw steps one page on in texture and frame
			u32 fbw;
			u32 tbw; // expected
		};
		const Case cases[] = {
			{"a page-by-page effect", true, 1, 10},
			{"a lone page", false, 1, 1},
			{"a frame half as wide as the source", true, 5, 5},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// The source: a target 640 wide drawn at block 0.
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80102030, 0, 0, 0, 512, 64), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const u64 tex0 = u64(0) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(10) << 26) | (u64(6) << 30) | (u64(1) << 34);
			Ctx().TEX0.U64 = tex0;
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			Ctx().FRAME.U64 = Frame(kFramePage, c.fbw, PSMCT32);
			// The next draw's context: one page on.
			Ctx(1) = Ctx();
			Ctx(1).TEX0.TBP0 = c.next_page ? 32 : 0;
			Ctx(1).FRAME.FBP = c.next_page ? kFramePage + 1 : kFramePage;
			r->drawContextIndex = 1;
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 64, 32);
			v[1].U = 64 * 16;
			v[1].V = 32 * 16;
			PrepareDraw(*r, Prim(GS_SPRITE) | TME | FST, v, {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 2u) << c.what;
			const GSTextureCache::Target* made = nullptr;
			const auto& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				if (list[i]->TEX0.TBP0 == kFramePage * 32)
					made = list[i];
			ASSERT_NE(made, nullptr) << c.what;
			EXPECT_EQ(made->TEX0.TBW, c.tbw) << c.what;
			EXPECT_EQ(dev->draws[1].rt, made->texture) << c.what;
			r->drawContextIndex = -1;
		}
	}

	class FullScreenSpritesTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
			ShowOnCircuit0();
			r->displayCircuits.circuits[1].magnification[0] = r->displayCircuits.circuits[1].magnification[1] = 1;
			r->displayCircuits.GetFramebufferOffset(-1, screen);
		}
		int screen[2] = {};
	};

	// Strips of a run of sprites covering the displayed frame become one sprite from the run's
	// first vertex to its last; anything one sprite would draw otherwise stays as it is.
	TEST_F(FullScreenSpritesTest, ARunCoveringTheScreenIsOneSprite)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		struct Case
		{
			const char* what;
			int strips, width; // strips of width pixels, as high as the screen
			bool textured;
			int texel_step; // texels per strip (strip width for 1:1)
			bool two_colours, reversed;
			bool collapsed;
		};
		const Case cases[] = {
			{"ten strips", 10, 64, false, 0, false, false, true},
			{"textured one to one", 10, 64, true, 64, false, false, true},
			{"narrower than the screen", 9, 64, false, 0, false, false, false},
			{"two colours", 10, 64, false, 0, true, false, false},
			// The first vertex is not the run's corner: a sprite between them would leave pixels out.
			{"drawn right to left", 10, 64, false, 0, false, true, false},
			{"textured, one strip stretched", 10, 64, true, 32, false, false, false},
			{"one sprite", 1, 640, false, 0, false, false, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			ASSERT_GT(screen[1], 0);
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			int u = 0;
			for (int i = 0; i < c.strips; i++)
			{
				const int k = c.reversed ? c.strips - 1 - i : i;
				std::vector<GSVertex> s = Sprite(c.two_colours && i == 3 ? 0x80000000u : 0x80402010u, 7, k * c.width, 0, (k + 1) * c.width, screen[1]);
				// One strip reads twice as many texels as the others.
				const int step = c.texel_step == 32 && i == 4 ? 128 : c.texel_step ? 64 : 0;
				s[0].U = static_cast<u16>(u * 16);
				s[1].U = static_cast<u16>((u + step) * 16);
				s[1].V = static_cast<u16>(screen[1] * 16);
				u += step;
				for (GSVertex& x : s)
				{
					idx.push_back(static_cast<u16>(v.size()));
					v.push_back(x);
				}
			}
			Ctx().TEX0.U64 = u64(0x2800) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(10) << 26) | (u64(9) << 30);
			Batch(Prim(GS_SPRITE) | (c.textured ? TME | FST : 0), v, idx);
			r->drawRect = r->ComputeDrawRect();
			// Strips as high as the screen, side by side.
			r->expectedStripHeight = screen[1];
			r->ComputeGapCoverage();
			const GSVertex last = v.back();
			r->CollapseFullScreenSprites();
			if (!c.collapsed)
			{
				EXPECT_EQ(r->indexQueue->count, idx.size()) << c.what;
				continue;
			}
			ASSERT_EQ(r->indexQueue->count, 2u) << c.what;
			EXPECT_EQ(r->vertexQueue->tail, 2u) << c.what;
			const GSVertex& a = r->vertexQueue->buffer[0];
			const GSVertex& b = r->vertexQueue->buffer[1];
			EXPECT_EQ(a.X, v[0].X) << c.what;
			EXPECT_EQ(a.Y, v[0].Y) << c.what;
			EXPECT_EQ(b.X, last.X) << c.what;
			EXPECT_EQ(b.Y, last.Y) << c.what;
			EXPECT_EQ(b.U, last.U) << c.what;
			EXPECT_EQ(b.V, last.V) << c.what;
			EXPECT_EQ(b.Z, 7u) << c.what;
			EXPECT_TRUE(r->vertexTrace.EqRGBA() && r->vertexTrace.EqZ() && r->vertexTrace.EqFog()) << c.what;
		}
	}

	// With native scaling, a one-sprite copy of a texture from local memory (no target behind
	// it) is drawn into a new target at native scale; the scale mode only decides that with
	// native scaling on.
	TEST_F(NewColourTargetTest, ACopyKeptNativeMakesItsTargetAtItsSourcesScale)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		struct Case
		{
			const char* what;
			u8 native;
			float scale;
		};
		const Case cases[] = {{"native scaling", 1, 1.0f}, {"no native scaling", 0, 2.0f}};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = 2.0f;
			GSConfig.NativeScalingMode = c.native;
			r->UpdateSettings(GSConfig);
			Ctx().TEX0.U64 = u64(0x2800) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			// 128 x 128 texels onto 64 x 64 pixels: not one to one.
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 64, 64);
			v[1].U = 128 * 16;
			v[1].V = 128 * 16;
			PrepareDraw(*r, Prim(GS_SPRITE) | TME | FST, v, {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const auto& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
			ASSERT_NE(list.Begin(), list.End()) << c.what;
			EXPECT_FLOAT_EQ(list[list.Begin()]->scale, c.scale) << c.what;
		}
	}
} // namespace
