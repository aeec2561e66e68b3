// Draws recognised and treated apart: native-scale verdicts, sprite grids and
// strips merged, copies that grow their target, and the hazard and
// ordered-access helpers around the device draw.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	// Bit 8 of PRIM: texture coordinates come from UV, in sixteenths of a texel, instead of ST and
	// Q.
	constexpr u64 FST = u64(1) << 8;

	// Sets the pixels drawn against the texels read. 64 pixels for 256 texels is a ratio of 4 and
	// gives mode 2, 160 gives 1.6 and mode 1, and 250 gives about 1.02 and mode 0. A single sprite
	// copying the whole source one to one gives -1.
	TEST_F(HwRendererTest, ScaleModeOfDrawsReadingTextures)
	{
		GIFRegTEX0 T = {};
		T.TBP0 = 0x2000;
		T.TBW = 4;
		T.PSM = PSMCT32;
		T.TW = T.TH = 8;
		GSTextureCache::Source src(T, GIFRegTEXA{});
		src.unscaled_size = GSIntPair{256, 256};
		struct Case
		{
			const char* what;
			u8 setting;
			// Size of the drawn rectangle in pixels, anchored at the origin.
			int w, h;
			int tw, th; // texels read
			bool one_sprite;
			bool with_source;
			int mode;
		};
		const Case cases[] = {
			{"the setting off", 0, 64, 64, 256, 256, false, true, 0},
			{"a whole texture copied", 1, 256, 256, 256, 256, true, true, -1},
			{"a quarter-size reduction", 1, 64, 64, 256, 256, false, false, 2},
			{"a slight reduction", 1, 160, 160, 256, 256, false, false, 1},
			{"no reduction", 1, 250, 250, 256, 256, false, false, 0},
		};
		for (const Case& c : cases)
		{
			GSConfig.NativeScalingMode = c.setting;
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Ctx().TEX0 = T;
			Ctx().XYOFFSET.U64 = 0;
			// Several sprites unless one is wanted: the draw is no single copy.
			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, c.w, c.h);
			// UV holds sixteenths of a texel, so 256 texels are stored as 4096, well inside 16
			// bits.
			v[1].U = static_cast<u16>(c.tw * 16);
			v[1].V = static_cast<u16>(c.th * 16);
			std::vector<u16> idx{0, 1};
			if (!c.one_sprite)
			{
				// The second sprite repeats the first one's corners, so the covered area and the
				// texel range stay the same and only the sprite count changes.
				v.push_back(v[0]);
				v.push_back(v[1]);
				idx = {0, 1, 2, 3};
			}
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, idx);
			EXPECT_EQ(r->GetScaleMode(c.with_source ? &src : nullptr, false), c.mode) << c.what;
		}
		GSConfig.NativeScalingMode = 1;
		EXPECT_EQ(r->GetScaleMode(nullptr, true), 0) << "lines that leave gaps";
	}

	// Samples a texture that is bound as a target in the same draw and checks three results:
	// whether the draw can go on, which hazard is recorded, and which barrier is asked for.
	TEST_F(HwRendererTest, TextureHazardsOfTheBoundTargets)
	{
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> rt(dev->CreateRenderTarget(64, 64, GSTexture::Format::Color));
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> ds(dev->CreateDepthStencil(64, 64));
		using TH = GSDrawConfig::TextureHazard;
		struct Case
		{
			const char* what;
			bool rt_bound; // else the depth target is sampled
			// Overlap and no_full are inputs of the decision, barrier and sample_depth are device
			// features, and writes_depth ends up in the ZBUF mask.
			bool overlap, no_full, barrier, sample_depth, writes_depth;
			bool ok;
			// None has two meanings, told apart by ok: with true the texture can be read while
			// bound, with false the hazard could not be resolved.
			TH hazard;
			bool one, full;
		};
		const Case cases[] = {
			{"frame, overlapping, barriers", true, true, false, true, false, false, true, TH::RT, false, true},
			{"frame, the caller wants no full barrier", true, true, true, true, false, false, true, TH::RT, true, false},
			{"frame, no barrier features", true, true, false, false, false, false, true, TH::RT, true, false},
			{"depth readable while bound, not written", false, true, false, true, true, false, true, TH::None, false, false},
			{"depth written", false, true, false, true, true, true, false, TH::None, false, false},
			{"depth without barrier features", false, false, false, false, false, false, false, TH::None, false, false},
			{"depth, no overlap", false, false, false, true, false, false, true, TH::Depth, true, false},
			{"depth, overlapping", false, true, false, true, false, false, true, TH::Depth, false, true},
		};
		for (const Case& c : cases)
		{
			Features().texture_barrier = c.barrier;
			Features().multidraw_fb_copy = false;
			Features().test_and_sample_depth = c.sample_depth;
			Ctx().TEST.U64 = 0;
			// The depth test is on but passes every pixel, so whether the draw changes depth rests
			// on the ZBUF mask alone.
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_ALWAYS;
			// Bit 32 is ZMSK, which stops depth writes when set; hence the negation of
			// writes_depth.
			Ctx().ZBUF.U64 = 0x100 | (u64(!c.writes_depth) << 32);
			Batch(Prim(GS_SPRITE), Sprite(0x80808080u), {0, 1});
			// The call writes its verdict into this struct, so a fresh one keeps the hazard and
			// barrier flags of one case out of the next.
			r->draw_config = GSDrawConfig();
			r->draw_config.rt = rt.get();
			r->draw_config.ds = ds.get();
			// Sampling the very texture that is bound as frame or depth is what makes the hazard.
			r->draw_config.tex = c.rt_bound ? rt.get() : ds.get();
			// Set by hand, since the batch is a single sprite and has nothing to overlap with.
			r->prims_overlap = c.overlap;
			r->channel_shuffle = false;
			EXPECT_EQ(r->TestTextureHazard(c.rt_bound, !c.rt_bound, c.no_full), c.ok) << c.what;
			EXPECT_EQ(r->draw_config.tex_hazard, c.hazard) << c.what;
			EXPECT_EQ(r->draw_config.require_one_barrier, c.one) << c.what;
			EXPECT_EQ(r->draw_config.require_full_barrier, c.full) << c.what;
		}
	}

	// The swap must carry over either real pixels or a clear not yet carried out. The second pass
	// starts from the texture the first one put into the target.
	TEST_F(HwRendererTest, OrderedAccessSwapsATargetsTextureAndKeepsItsContents)
	{
		GIFRegTEX0 T = {};
		T.TBW = 1;
		T.PSM = PSMCT32;
		GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 64, 32, 1.0f, GSTextureCache::RenderTarget, false);
		ASSERT_NE(t, nullptr);
		for (const bool pending : {false, true})
		{
			GSTexture* old = t->texture;
			if (pending)
				dev->ClearRenderTarget(old, 0x11223344u);
			else
			{
				// Marks the texture as holding real contents, so that the swap has pixels to copy
				// and no clear to pass on.
				old->SetState(GSTexture::State::Valid);
				const std::vector<u32> px(64 * 32, 0xAABBCCDDu);
				old->Update(old->GetRect(), px.data(), 64 * 4);
			}
			r->draw_config = GSDrawConfig();
			// The draw already points at the old texture; the swap has to redirect this pointer as
			// well as the target's, or the draw would go to the texture just replaced.
			r->draw_config.rt = old;
			ASSERT_TRUE(r->SwapTargetTextureForOrderedAccess(t, true)) << pending;
			GSTexture* fresh = t->texture;
			EXPECT_NE(fresh, old);
			EXPECT_TRUE(fresh->IsStorageState());
			EXPECT_EQ(fresh->GetSize(), old->GetSize());
			EXPECT_EQ(r->draw_config.rt, fresh);
			if (pending)
			{
				// A pending clear stays pending with its colour; nothing needs to be copied for
				// it.
				EXPECT_EQ(fresh->GetState(), GSTexture::State::ClearPending);
				EXPECT_EQ(fresh->GetClearColor(), 0x11223344u);
			}
			else
			{
				// The uploaded pixels all have one value, so any position shows whether the copy
				// happened.
				EXPECT_EQ(*static_cast<fakegs::FakeTexture*>(fresh)->Pixel(7, 5), 0xAABBCCDDu);
			}
		}
	}

	// Sprites of w x h pixels at (x, y), sampling texels (u, v) onwards one to one.
	void AddPixelSprite(std::vector<GSVertex>& v, std::vector<u16>& idx, int x, int y, int w, int h, int u, int t)
	{
		// Positions and texel coordinates both have four fraction bits: 32 pixels become 512. The
		// texel row is called t because v is the vertex list.
		hwtest::AddSprite(v, idx, x * 16, y * 16, w * 16, h * 16, u * 16, t * 16);
	}

	TEST_F(HwRendererTest, AGridOfHalfPageSpritesBecomesOne)
	{
		HalfPageGridContext();
		// Half a PSMCT32 page is 32 x 16; the cells of a 2 x 2 grid, by column and row.
		struct Case
		{
			const char* what;
			std::vector<std::pair<int, int>> cells;
			int short_cell; // this cell is 8 lines high instead of 16 (-1: none)
			bool merged;
		};
		// The last row has the right number of pieces but still leaves cell (1, 1) empty, so
		// counting sprites is not enough to allow the merge.
		const Case cases[] = {
			{"the whole grid", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, -1, true},
			{"one piece shorter", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 3, false},
			// One sprite over the bounding box would fill the hole.
			{"a piece missing", {{0, 0}, {1, 0}, {0, 1}}, -1, false},
			{"a piece twice", {{0, 0}, {1, 0}, {0, 1}, {0, 1}}, -1, false},
		};
		for (const Case& c : cases)
		{
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			for (size_t k = 0; k < c.cells.size(); k++)
			{
				const auto [x, y] = c.cells[k];
				// Texels follow positions: cell (1, 1) lies at pixel (32, 16) and reads from texel
				// (32, 16). One sprite can therefore replace the grid without changing what any
				// pixel samples.
				AddPixelSprite(v, idx, x * 32, y * 16, 32, static_cast<int>(k) == c.short_cell ? 8 : 16, x * 32, y * 16);
			}
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, idx);
			EXPECT_EQ(r->MergeHalfPageSprites(), c.merged) << c.what;
			// A merge leaves the two corners of one sprite; a refusal must leave the index list as
			// it was, 8 or 6 long.
			EXPECT_EQ(r->index->count, c.merged ? 2u : static_cast<u32>(idx.size())) << c.what;
			if (c.merged)
			{
				const GSVertex& a = r->vertex->buffer[0];
				const GSVertex& b = r->vertex->buffer[1];
				EXPECT_EQ(a.X, 0);
				EXPECT_EQ(b.X, 64 * 16);
				EXPECT_EQ(b.Y, 32 * 16);
				EXPECT_EQ(b.U, 64 * 16);
				EXPECT_EQ(b.V, 32 * 16);
			}
		}
	}

	// The same 2 x 2 grid through the whole draw, where only the clamp mode decides whether it is
	// merged.
	TEST_F(HwRendererTest, TheRoadDrawsAGridOfHalfPagesReadFromASourceRegionAsOneSprite)
	{
		struct Case
		{
			const char* what;
			bool region;
			// A sprite reaches the device as two triangles, 6 indices, so four unmerged sprites
			// make 24.
			u32 nindices;
		};
		const Case cases[] = {{"a source region", true, 6}, {"no region", false, 24}};
		for (const Case& c : cases)
		{
			// A new fixture for each case, so that the list of draws starts empty and no cached
			// texture or target is left over.
			TearDown();
			SetUp();
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, 2, PSMCT32);
			Ctx().TEX0.U64 = u64(0x2000) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30);
			Ctx().CLAMP.U64 = 0;
			if (c.region)
			{
				// The region ends at texel (63, 31), with minimums of 0 from the cleared register:
				// exactly the 64 x 32 texels the grid reads.
				Ctx().CLAMP.WMS = Ctx().CLAMP.WMT = CLAMP_REGION_CLAMP;
				Ctx().CLAMP.MAXU = 63;
				Ctx().CLAMP.MAXV = 31;
			}
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			for (int k = 0; k < 4; k++)
				AddPixelSprite(v, idx, (k & 1) * 32, (k >> 1) * 16, 32, 16, (k & 1) * 32, (k >> 1) * 16);
			PrepareDraw(*r, Prim(GS_SPRITE, 0, true) | FST, v, idx);
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_EQ(dev->draws[0].nindices, c.nindices) << c.what;
		}
	}

	// Each row after the first two changes one condition of the merge: the setting, the upscale or
	// the origin of the source.
	TEST_F(HwRendererTest, PostProcessingStripsMergeOnlyWithTheSettingAndATargetSource)
	{
		GIFRegTEX0 T = {};
		T.PSM = PSMT8;
		T.TW = T.TH = 8;
		GSTextureCache::Source src(T, GIFRegTEXA{});
		src.from_targets = true;
		Ctx().TEX0 = T;
		Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
		Ctx().XYOFFSET.U64 = 0;
		struct Case
		{
			const char* what;
			bool setting;
			float upscale;
			bool from_targets;
			// Both sets of widths add up to 64. Uneven strips start at 0, 16, 24 and 40, each
			// where the one before ends, in pixels and in texels alike.
			int widths[4];
			u32 sprites; // after the merge
		};
		const Case cases[] = {
			{"strips of one width", true, 2.0f, true, {16, 16, 16, 16}, 1},
			{"strips of two widths join where they meet", true, 2.0f, true, {16, 8, 16, 24}, 1},
			{"the setting off", false, 2.0f, true, {16, 16, 16, 16}, 4},
			{"native scale", true, 1.0f, true, {16, 16, 16, 16}, 4},
			{"a source from local memory", true, 2.0f, false, {16, 16, 16, 16}, 4},
		};
		for (const Case& c : cases)
		{
			GSConfig.UserHacks_MergePPSprite = c.setting;
			GSConfig.UpscaleMultiplier = c.upscale;
			src.from_targets = c.from_targets;
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			int x = 0;
			for (const int w : c.widths)
			{
				AddPixelSprite(v, idx, x, 0, w, 32, x, 0);
				x += w;
			}
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, idx);
			EXPECT_EQ(r->MergeSprite(&src), c.sprites != 4) << c.what;
			// Stops the test on a wrong count, as the next line indexes with count - 1.
			ASSERT_EQ(r->index->count, 2 * c.sprites) << c.what;
			// Looked up through the index list, since that is what the draw uses. The last corner
			// must be at 64 * 16 = 1024 whether or not the strips were merged.
			const GSVertex& last = r->vertex->buffer[r->index->buffer[r->index->count - 1]];
			EXPECT_EQ(last.X, x * 16) << c.what;
			EXPECT_EQ(last.U, x * 16) << c.what;
			EXPECT_EQ(r->vertex->buffer[r->index->buffer[0]].X, 0) << c.what;
		}
	}

	// The calls take block addresses while the registers hold pages of 32 blocks: block 0x800 is
	// page 0x40. The offsets keep the block address.
	TEST_F(HwRendererTest, NewFrameAndDepthBuffersTakeTheirAddressing)
	{
		Batch(Prim(GS_SPRITE), Sprite(0), {0, 1});
		r->SetNewFRAME(0x40 * 32, 4, PSMCT16);
		EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0x40u);
		EXPECT_EQ(r->cached_ctx.FRAME.FBW, 4u);
		EXPECT_EQ(r->cached_ctx.FRAME.PSM, u32(PSMCT16));
		EXPECT_EQ(r->currentContext->frameOffset.bp, 0x40 * 32);
		EXPECT_EQ(r->currentContext->frameOffset.psm, PSMCT16);
		// No width is passed: depth uses the one in FRAME, so the frame has to be set first.
		r->SetNewZBUF(0x80 * 32, PSMZ24);
		EXPECT_EQ(r->cached_ctx.ZBUF.ZBP, 0x80u);
		EXPECT_EQ(r->currentContext->zOffset.bp, 0x80 * 32);
		EXPECT_EQ(r->currentContext->zOffset.bwPages, 4) << "depth takes the frame's width";
	}

	TEST_F(HwRendererTest, ACopyBelowLine1024FromTheTargetsOwnMemoryGrowsTheTargetAndIsDrawn)
	{
		struct Case
		{
			const char* what;
			bool abe;
			bool from_targets;
			int bottom;
			int height; // of the target afterwards
		};
		// The texture starts 40 page rows into the target, 32 rows high.
		const Case cases[] = {
			{"a plain copy", false, false, 1100, 40 * 32 + 32},
			{"blended", true, false, 1100, 512},
			{"from a target already", false, true, 1100, 512},
			{"above line 1024", false, false, 1000, 512},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GIFRegTEX0 F = {};
			F.TBW = 1;
			F.PSM = PSMCT32;
			GSTextureCache::Target* rt = GSTextureCache::Target::Create(F, 64, 512, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(rt, nullptr);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 40 * 32;
			Ctx().TEX0.TBW = 1;
			Ctx().TEX0.PSM = PSMCT32;
			Ctx().TEX0.TW = 6;
			Ctx().TEX0.TH = 5;
			GSTextureCache::Source src(Ctx().TEX0, GIFRegTEXA{});
			src.from_targets = c.from_targets;
			src.unscaled_size = GSIntPair{64, 32};
			Batch(Prim(GS_SPRITE, 0, true, c.abe), Sprite(0x80808080u, 0, 0, c.bottom - 32, 64, c.bottom), {0, 1});
			// AcceptDraw is called directly here, so the test supplies this flag itself.
			r->draw_uses_texture = true;
			// The draw is accepted in every case; only the target's height tells whether it grew.
			EXPECT_TRUE(r->AcceptDraw(rt, &src, GSRect{0, c.bottom - 32, 64, c.bottom})) << c.what;
			EXPECT_EQ(rt->unscaled_size.y, c.height) << c.what;
		}
	}

	TEST_F(HwRendererTest, OrderedAccessReplacesBarriersOnTheDrawRoad)
	{
		// A destination-alpha test over overlapping triangles that barriers alone would draw one by one:
		// the frame's alpha starts clear and the first triangle sets it, so the later ones fail where it lands.
		Features().texture_barrier = true;
		// With the other ways of handling the alpha test switched off, the choice is between
		// barriers and ordered access.
		Features().multidraw_fb_copy = false;
		Features().stencil_buffer = false;
		Features().primitive_id = false;
		Features().framebuffer_fetch = false;
		Features().rov = true;
		GSConfig.UseRasterizerOrderedViews = true;
		PlainFrame();
		// DATE with DATM 0 lets a pixel through only while the frame's alpha has its top bit
		// clear.
		Ctx().TEST.DATE = 1;
		Ctx().TEST.DATM = 0;
		std::vector<GSVertex> v;
		std::vector<u16> idx;
		// Twelve copies of one triangle, so each overlaps all the others.
		for (int k = 0; k < 12; k++)
		{
			v.push_back(Vtx(0, 0, 0x80));
			v.push_back(Vtx(64 * 16, 0, 0x80));
			v.push_back(Vtx(0, 64 * 16, 0x80));
			for (int j = 0; j < 3; j++)
				idx.push_back(static_cast<u16>(3 * k + j));
		}
		PrepareDraw(*r, Prim(GS_TRIANGLELIST), v, idx);
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_TRUE(d.ps.rov_color);
		EXPECT_FALSE(d.require_full_barrier || d.require_one_barrier);
		ASSERT_NE(d.rt, nullptr);
		EXPECT_TRUE(d.rt->IsStorageState()) << "the target's texture was swapped for one with storage usage";
		const auto& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
		// The cached target must own the swapped texture too, or later draws would go on using the
		// old one.
		EXPECT_EQ(list[list.Begin()]->texture, d.rt);
	}
} // namespace
