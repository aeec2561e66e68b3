// The draw road on the recording device: which batches become a device draw,
// and what the texture cache holds afterwards.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/HW/GSRendererHWRegistration.h"

namespace
{
	// Bit 7 of the GS PRIM register turns on edge antialiasing. The tests that add it rely on the
	// pixel's coverage standing in for its alpha.
	constexpr u64 AA1 = u64(1) << 7;

	// The tests share one pattern: set registers through Ctx(), submit vertices and indices with
	// Draw, then compare the GSDrawConfig the device recorded and the targets or sources left in
	// g_texture_cache. Coordinates in raw vertices are GS fixed point with 4 fraction bits, so 320
	// is 20 pixels.
	class DrawRoadTest : public hwtest::HwRendererTest
	{
	protected:
		// PlainFrame must come after the base SetUp, since it sets registers on the renderer made
		// there. Tests that loop over cases call this override by hand, so each case starts from
		// the same plain frame.
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
		// Containment rather than equality, with shared edges allowed: a target may record a
		// larger valid area than the draw touched and still pass.
		static bool Covers(const GSRect& a, const GSRect& b)
		{
			return a.left <= b.left && a.top <= b.top && a.right >= b.right && a.bottom >= b.bottom;
		}
		// Walks the cache's linked list from Begin to End and counts the nodes. The type picks the
		// list, RenderTarget or DepthStencil.
		size_t Targets(int type) const
		{
			size_t n = 0;
			const auto& list = g_texture_cache->targets[type];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				n++;
			return n;
		}
	};

	TEST_F(DrawRoadTest, PlainSpriteIsOneDeviceDrawIntoOneTarget)
	{
		// The sprite's default corners are 0,0 and 64,64, as the draw area below shows. The two
		// indices name opposite corners, and the renderer makes 2 triangles, so 6 indices, out of
		// them.
		Draw(Prim(GS_SPRITE), Sprite(0x80402010), {0, 1});
		ASSERT_EQ(dev->draws.size(), 1u);
		// A reference into dev->draws, which the second draw appends to, so it is used only before
		// that draw. The target pointer t is the one carried across.
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_NE(d.rt, nullptr);
		EXPECT_EQ(d.ds, nullptr); // ZMSK and no depth test: no depth target
		EXPECT_EQ(d.colormask.wrgba, 0xF);
		EXPECT_EQ(d.drawarea, (GSRect{0, 0, 64, 64}));
		EXPECT_EQ(d.topology, GSDrawConfig::Topology::Triangle); // the sprite went out as two triangles
		EXPECT_EQ(d.nindices, 6u);
		ASSERT_EQ(Targets(GSTextureCache::RenderTarget), 1u);
		// Begin() comes from list 0 while the lookup is in the RenderTarget list, so this line
		// needs the two to be the same list. The same expression is used in later tests.
		const GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
		EXPECT_EQ(t->TEX0.TBP0, 0u);
		EXPECT_TRUE(Covers(t->valid_rect, GSRect{0, 0, 64, 64}));
		EXPECT_TRUE(t->valid_rgb);

		// A second draw to the same frame reuses the target and grows its valid area.
		Draw(Prim(GS_SPRITE), Sprite(0x80402010, 0, 64, 0, 128, 32), {0, 1});
		ASSERT_EQ(dev->draws.size(), 2u);
		EXPECT_EQ(Targets(GSTextureCache::RenderTarget), 1u);
		EXPECT_EQ(dev->draws[1].rt, t->texture);
		// The valid area is a bounding box: 0..64 by 0..64 joined with 64..128 by 0..32 gives
		// 0..128 by 0..64, although the lower right 64 by 32 pixels were never drawn.
		EXPECT_TRUE(Covers(t->valid_rect, GSRect{0, 0, 128, 64}));
	}

	TEST_F(DrawRoadTest, DepthTestedDrawGetsADepthTarget)
	{
		// ZBP counts pages of 32 blocks, so 0x100 is block 0x2000, the TBP0 expected at the end.
		// The register stores only the low 4 bits of the depth format, hence the mask. ZMSK, bit
		// 32, stays 0, so depth is written.
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		Draw(Prim(GS_SPRITE), Sprite(0x80808080, 0x1234), {0, 1});
		ASSERT_EQ(dev->draws.size(), 1u);
		EXPECT_NE(dev->draws[0].ds, nullptr);
		EXPECT_EQ(Targets(GSTextureCache::DepthStencil), 1u);
		const auto& zl = g_texture_cache->targets[GSTextureCache::DepthStencil];
		EXPECT_EQ(zl[zl.Begin()]->TEX0.TBP0, 0x100u * 32);
	}

	TEST_F(DrawRoadTest, DroppedBatchesTouchNothing)
	{
		// Each case has its own reason to be dropped before anything reaches the device. The setup
		// functions are lambdas without captures so that they convert to plain function pointers.
		struct Case
		{
			const char* what;
			void (*setup)(GSDrawingContext& c);
			u64 prim;
			std::vector<GSVertex> v;
			u64 prim_after; // the PRIM the game set after the batch; 0 keeps the batch's
		};
		GSVertex black = {};
		black.Q = 1.0f;
		const Case cases[] = {
			{"black point at the origin after PRIM moved on", [](GSDrawingContext&) {}, Prim(GS_POINTLIST), {black}, Prim(GS_TRIANGLELIST)},
			{"24-bit frame with DATE", [](GSDrawingContext& c) { c.FRAME.PSM = PSMCT24; c.TEST.DATE = 1; }, Prim(GS_SPRITE),
				Sprite(0x80808080), 0},
			{"wholly outside the scissor", [](GSDrawingContext& c) { c.SCISSOR.U64 = Scissor(100, 200, 100, 200); c.UpdateScissor(); },
				Prim(GS_SPRITE), Sprite(0x80808080), 0},
			{"colour and depth fully masked", [](GSDrawingContext& c) { c.FRAME.FBMSK = 0xFFFFFFFF; }, Prim(GS_SPRITE),
				Sprite(0x80808080), 0},
		};
		for (const Case& c : cases)
		{
			// The cases share one test body, so the fixture is torn down and built again for each.
			// Without it, a target or draw left by one case would count against the next. The
			// framework's own final TearDown pairs with the last SetUp here.
			TearDown();
			SetUp();
			c.setup(Ctx());
			// PrepareDraw and r->Draw are called apart, instead of the fixture's Draw, to leave a
			// gap in which PRIM can change. A single vertex is a point and takes one index; the
			// sprites take two.
			PrepareDraw(*r, c.prim, c.v, c.v.size() == 1 ? std::vector<u16>{0} : std::vector<u16>{0, 1});
			// The batch was collected as points, but by the time it is drawn the register already
			// says triangles. The decision to drop it has to rest on the batch's own primitive
			// type.
			if (c.prim_after)
				r->env.PRIM.U64 = c.prim_after;
			r->Draw();
			EXPECT_TRUE(dev->draws.empty()) << c.what;
			// An empty draw list is not enough: a target created and then left unused would also
			// change what later draws find, so both lists have to be empty too.
			EXPECT_EQ(Targets(GSTextureCache::RenderTarget) + Targets(GSTextureCache::DepthStencil), 0u) << c.what;
		}
	}

	TEST_F(DrawRoadTest, ZeroWidthDrawCoversOneColumn)
	{
		// Both corners have x 10, so the sprite is 0 pixels wide and 16 high. Rectangles exclude
		// their right edge, so the area 10..11 by 4..20 is one column, not none.
		Draw(Prim(GS_SPRITE), Sprite(0x80808080, 0, 10, 4, 10, 20), {0, 1});
		ASSERT_EQ(dev->draws.size(), 1u);
		EXPECT_EQ(dev->draws[0].drawarea, (GSRect{10, 4, 11, 20}));
	}

	TEST_F(DrawRoadTest, CoverageAlphaTestIsDecidedForFullCoverage)
	{
		// The pair ate/never gives the two possible outcomes: a test that always passes is
		// switched off, one that always fails becomes ATST_NEVER with ATE still set. For 128,
		// GREATER 0x80 asks 128 > 128 and fails, while GREATER 0x7F asks 128 > 127 and passes.
		struct Case
		{
			u32 atst, aref;
			bool ate, never;
		};
		// Coverage alpha of a fully covered pixel is 128.
		const Case cases[] = {
			{ATST_GREATER, 0x80, true, true},
			{ATST_GREATER, 0x7F, false, false},
			{ATST_EQUAL, 0x80, false, false},
			{ATST_LESS, 0x80, true, true},
			{ATST_LEQUAL, 0x80, false, false},
			{ATST_NOTEQUAL, 0x80, true, true},
		};
		for (const Case& c : cases)
		{
			// The vertex alphas 0, 128 and 255 lie on both sides of the reference values. A fold
			// that judged by them could not give one answer, so the result shows that coverage
			// alone was used.
			Batch(Prim(GS_TRIANGLELIST) | AA1, {Vtx(0, 0, 0), Vtx(320, 0, 128), Vtx(0, 320, 255)}, {0, 1, 2});
			// The cached registers are set after Batch, because FoldCoverageAlphaTest reads and
			// rewrites cached_ctx and not the context's own TEST.
			r->cached_ctx.TEST.U64 = 0;
			r->cached_ctx.TEST.ATE = 1;
			r->cached_ctx.TEST.ATST = c.atst;
			r->cached_ctx.TEST.AREF = c.aref;
			// With AFAIL_FB_ONLY a failing pixel still writes colour but no depth. A test that
			// always fails therefore has to stay enabled as NEVER; dropping it would lose that
			// rule.
			r->cached_ctx.TEST.AFAIL = AFAIL_FB_ONLY;
			EXPECT_TRUE(r->FoldCoverageAlphaTest());
			EXPECT_EQ(r->cached_ctx.TEST.ATE, c.ate) << c.atst << " " << c.aref;
			EXPECT_EQ(r->cached_ctx.TEST.ATST == ATST_NEVER, c.never) << c.atst << " " << c.aref;
		}
		// Without coverage alpha the test is left to the emulation.
		Batch(Prim(GS_TRIANGLELIST), {Vtx(0, 0, 0), Vtx(320, 0, 128), Vtx(0, 320, 255)}, {0, 1, 2});
		r->cached_ctx.TEST.ATE = 1;
		r->cached_ctx.TEST.ATST = ATST_GREATER;
		// A false return means nothing was decided, so the comparison must come out exactly as it
		// went in. Here alpha varies from 0 to 255 across the triangle and no single answer would
		// hold.
		EXPECT_FALSE(r->FoldCoverageAlphaTest());
		EXPECT_EQ(r->cached_ctx.TEST.ATST, ATST_GREATER);
	}

	TEST_F(DrawRoadTest, FailedTargetCreationDropsTheDraw)
	{
		// The large count keeps surface creation failing however often the draw asks again. It is
		// put back to 0 before the second draw, which needs a surface of its own.
		dev->failNextSurfaces = 1000;
		Draw(Prim(GS_SPRITE), Sprite(0x80808080), {0, 1});
		dev->failNextSurfaces = 0;
		EXPECT_TRUE(dev->draws.empty());
		EXPECT_EQ(Targets(GSTextureCache::RenderTarget), 0u);
		// A temporary source left behind by the abandoned draw would still be held when the next
		// one starts, so the failure path has to clear it as well.
		EXPECT_EQ(g_texture_cache->temporary_source, nullptr);

		// The next draw is not hurt by the failure.
		Draw(Prim(GS_SPRITE), Sprite(0x80808080), {0, 1});
		EXPECT_EQ(dev->draws.size(), 1u);
	}

	TEST_F(DrawRoadTest, UntexturedFoggedDrawRecordsVertexColourAndFog)
	{
		// FOGCOL holds red in its lowest byte: 0x3080F0 is red 0xF0, green 0x80 and blue 0x30,
		// which gives the 240, 128 and 48 expected in the constants. They are on the 0..255 scale,
		// not 0..1.
		r->env.FOGCOL.U64 = 0x3080F0;
		// Bit 5 of PRIM is the fog enable. No texture bit is set, so the draw has no source and
		// the pixel shader gets the tfx value for none.
		Draw(Prim(GS_SPRITE) | (u64(1) << 5), Sprite(0x80402010), {0, 1});
		ASSERT_EQ(dev->draws.size(), 1u);
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_EQ(d.ps.tfx, 4u); // no source: the vertex colour alone
		EXPECT_EQ(d.ps.fog, 1u);
		EXPECT_FLOAT_EQ(dev->psConstants[0].FogColor_AREF[0], 240.0f);
		EXPECT_FLOAT_EQ(dev->psConstants[0].FogColor_AREF[1], 128.0f);
		EXPECT_FLOAT_EQ(dev->psConstants[0].FogColor_AREF[2], 48.0f);
	}

	TEST_F(DrawRoadTest, CorrectedTargetAlphaIsKeptOnlyWhileTheDrawFitsIt)
	{
		// The first draw leaves alpha 128; its target is then taken as holding corrected alpha.
		Draw(Prim(GS_SPRITE), Sprite(0x80402010), {0, 1});
		GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
		EXPECT_EQ(t->alpha_max, 128);
		// The flag is set by hand on the target, so what follows tests how later draws treat a
		// corrected target, not how a target comes to be corrected.
		t->alpha_corrected = true;

		// Alpha 0x40 is 64, within the 0..128 that corrected alpha can hold, so the target stays
		// corrected and the shader is told to scale what it writes.
		Draw(Prim(GS_SPRITE), Sprite(0x40402010), {0, 1});
		ASSERT_EQ(dev->draws.size(), 2u);
		EXPECT_EQ(dev->draws[1].ps.rta_correction, 1u);
		EXPECT_TRUE(t->alpha_corrected);

		// Alpha above 128 cannot be held corrected: the target goes back to plain alpha first.
		Draw(Prim(GS_SPRITE), Sprite(0xFF402010), {0, 1});
		ASSERT_EQ(dev->draws.size(), 3u);
		EXPECT_EQ(dev->draws[2].ps.rta_correction, 0u);
		EXPECT_FALSE(t->alpha_corrected);
		// t->texture is read after the draw on purpose. Going back to plain alpha may give the
		// target another texture, and the draw has to be bound to the one it holds now.
		EXPECT_EQ(dev->draws[2].rt, t->texture);
		EXPECT_EQ(t->alpha_max, 255);
	}

	TEST_F(DrawRoadTest, ADrawSamplingItsCorrectedTargetReadsTheConvertedTexture)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		// The first draw is 256 pixels wide so that columns 100..132, which the second draw
		// samples, already lie inside the target.
		Draw(Prim(GS_SPRITE), Sprite(0x80102030, 0, 0, 0, 256, 64), {0, 1});
		GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
		t->alpha_corrected = true;
		// Kept only to compare addresses after the conversion; it is not read through, because the
		// target may have given the texture up by then.
		GSTexture* const corrected = t->texture;

		// Its own frame, an area apart from the one drawn, alpha above 128: the target is converted first.
		Ctx().TEX0.U64 = u64(0) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(8) << 26) | (u64(8) << 30) | (u64(1) << 34);
		// WMS and WMT are both 1, clamp, so the coordinates do not wrap around the 256-texel size.
		Ctx().CLAMP.U64 = 1 | (1 << 2);
		std::vector<GSVertex> v = Sprite(0xFF808080, 0, 0, 0, 32, 32);
		// U and V have 4 fraction bits, so texels 100 to 132 are stored as 1600 and 2112. The
		// sprite covers columns 0..32, so the area read and the area written do not touch.
		v[0].U = 100 * 16;
		v[1].U = 132 * 16;
		v[0].V = 0;
		v[1].V = 32 * 16;
		Draw(Prim(GS_SPRITE) | TME | FST, v, {0, 1});
		ASSERT_EQ(dev->draws.size(), 2u);
		const GSDrawConfig& d = dev->draws[1];
		EXPECT_FALSE(t->alpha_corrected);
		EXPECT_NE(t->texture, corrected);
		EXPECT_EQ(d.rt, t->texture);
		EXPECT_EQ(d.tex, d.rt) << "the draw samples the texture the target holds, not the one it gave up";
	}

	TEST_F(DrawRoadTest, TexturedDrawsBindTheirSource)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		// The texture lies either at block 0x2800, away from the frame, or at block 0, the frame
		// itself. In the GS's modulation 0x80 stands for 1.0, so a vertex colour of 0x80 in each
		// channel leaves the texel unchanged and the cheaper decal gives the same result.
		struct Case
		{
			const char* what;
			u32 tbp; // texture base block
			u32 rgba;
			u32 tfx; // expected
			bool reads_copy;
		};
		const Case cases[] = {
			{"modulated", 0x2800, 0x80402010, TFX_MODULATE, false},
			{"colour 0x80 all over is decal", 0x2800, 0x80808080, TFX_DECAL, false},
			{"its own frame is read through a copy", 0, 0x80402010, TFX_MODULATE, true},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// The frame first holds a drawn target.
			Draw(Prim(GS_SPRITE), Sprite(0x80102030), {0, 1});
			Ctx().TEX0.U64 = u64(c.tbp) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			std::vector<GSVertex> v = Sprite(c.rgba, 0, 0, 0, 32, 32);
			// 64 texels are squeezed into 32 pixels. For the case at block 0 each pixel then reads
			// another place than the one it writes, which is why that frame has to be copied
			// first.
			v[1].U = 64 * 16;
			v[1].V = 64 * 16;
			Draw(Prim(GS_SPRITE) | TME | FST, v, {0, 1});
			ASSERT_EQ(dev->draws.size(), 2u) << c.what;
			const GSDrawConfig& d = dev->draws[1];
			ASSERT_NE(d.tex, nullptr) << c.what;
			EXPECT_EQ(d.ps.tfx, c.tfx) << c.what;
			EXPECT_EQ(d.ps.tcc, 1u) << c.what;
			EXPECT_EQ(d.ps.fst, 1u) << c.what;
			EXPECT_EQ(d.tex == d.rt, false) << c.what;
			// The scale takes fixed-point coordinates to 0..1 in one step: U 1024 is texel 64 of
			// 64, and 1024 / (16 x 64) is 1.0.
			EXPECT_FLOAT_EQ(d.cb_vs.texture_scale[0], 1.0f / (16.0f * 64.0f)) << c.what;
			if (c.reads_copy)
			{
				// The copy keeps the size of the render target instead of the 64 by 64 the texture
				// register names.
				EXPECT_EQ(d.tex->GetSize(), d.rt->GetSize()) << c.what;
			}
		}
	}

	TEST_F(DrawRoadTest, ADrawLeavesNoSourceOfTheAreaItWrote)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		Ctx().TEX0.U64 = u64(0x2800) | (u64(1) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
		Ctx().CLAMP.U64 = 1 | (1 << 2);
		std::vector<GSVertex> v = Sprite(0x80402010, 0, 0, 0, 32, 32);
		v[1].U = 64 * 16;
		v[1].V = 64 * 16;
		Draw(Prim(GS_SPRITE) | TME | FST, v, {0, 1});
		ASSERT_EQ(dev->draws.size(), 1u);
		// Confirms that the first draw left a source in the cache. Otherwise the check for an
		// empty set at the end would pass without anything having been removed.
		ASSERT_EQ(g_texture_cache->source_map.all_sources.size(), 1u);

		// A draw into the texture's blocks: the texture's copy is stale.
		Ctx().FRAME.U64 = Frame(0x2800 / 32, 1, PSMCT32);
		Ctx().frameOffset = GSOffset(0x2800, 1, PSMCT32); // as the register write leaves it
		// A 32-bit page is 64 by 32 pixels, so 60 lines end 28 lines into the second page row. At
		// 64 lines the draw would be whole page rows and could be taken as a memory clear instead.
		Draw(Prim(GS_SPRITE), Sprite(0x80FFFFFF, 0, 0, 0, 64, 60), {0, 1}); // not a page-row clear: the GPU draws it
		ASSERT_EQ(dev->draws.size(), 2u);
		EXPECT_TRUE(g_texture_cache->source_map.all_sources.empty());
	}

	TEST_F(DrawRoadTest, ShaderDepthReadsCopyTheDepthWhereItCannotBeSampled)
	{
		// The same draw runs with and without depth feedback. Both choose the shader depth test,
		// and they differ in one thing: without feedback the depth is copied once so that the
		// shader can read it.
		for (const bool feedback : {false, true})
		{
			TearDown();
			SetUp();
			// The features are changed after SetUp, which builds the device again, and before the
			// draw that consults them.
			Features().depth_feedback = feedback;
			Features().coverage_alpha = true;
			Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_GEQUAL;
			// Coverage alpha on depth-writing triangles tests depth in the shader.
			Draw(Prim(GS_TRIANGLELIST) | AA1, {Vtx(0, 0, 0), Vtx(320, 0, 128), Vtx(0, 320, 255)}, {0, 1, 2});
			ASSERT_EQ(dev->draws.size(), 1u);
			EXPECT_EQ(dev->draws[0].ps.aa1, GSRendererHW::PS_AA1_TRIANGLE_SW_Z);
			EXPECT_EQ(dev->depthCopies.size(), feedback ? 0u : 1u) << feedback;
		}
	}

	TEST_F(DrawRoadTest, ATargetGrowsToADrawBeyondIt)
	{
		Draw(Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 16, 16), {0, 1});
		GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
		// The size is copied by value, because the second draw changes the target through the same
		// pointer.
		const GSIntPair before = t->unscaled_size;
		// The second sprite reaches 64 pixels past the target each way but stops at 640 by 448. A
		// target already 640 wide then grows in height alone, which is why only the height is
		// asserted to increase.
		const int right = std::min(before.x + 64, 640), bottom = std::min(before.y + 64, 448);
		ASSERT_GT(bottom, before.y);
		Draw(Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, right, bottom), {0, 1});
		ASSERT_EQ(dev->draws.size(), 2u);
		EXPECT_GE(t->unscaled_size.x, right);
		EXPECT_GE(t->unscaled_size.y, bottom);
		EXPECT_GE(t->texture->GetHeight(), bottom);
		EXPECT_EQ(dev->draws[1].rt, t->texture);
		// Growing marks the added area as needing its contents from GS memory. An empty dirty list
		// shows that this was done, and not left pending behind the new pixels.
		EXPECT_TRUE(t->dirty.empty()); // the new area was loaded before the draw
	}

	TEST_F(DrawRoadTest, AHeldWrappingColourTextureIsResolvedBeforeADrawOfAnotherFrame)
	{
		constexpr u64 TME = u64(1) << 4;
		// A held texture has to be resolved when the next draw uses another frame, or samples the
		// frame it belongs to. An untextured draw to the same frame can go on using it.
		struct Case
		{
			const char* what;
			u32 next_fbp; // the frame of the next draw
			bool textured_from_frame; // it samples the held frame
			bool target_exists;
			bool resolved;
		};
		const Case cases[] = {
			{"another frame", 0x40, false, true, true},
			{"the same frame, untextured", 0, false, true, false},
			{"the same frame, sampling it", 0, true, true, true},
			{"no target to resolve into", 0x40, false, false, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			Draw(Prim(GS_SPRITE), Sprite(0x80102030), {0, 1});
			if (!c.target_exists)
				r->draw_config.colclip_frame.U64 = Frame(0x100, 10, PSMCT32);
			else
				r->draw_config.colclip_frame.U64 = Frame(0, 10, PSMCT32);
			// The held state is built by hand: the frame it belongs to, the area still to be
			// resolved, and a texture given to the device. No real wrapping blend is drawn.
			r->draw_config.colclip_update_area = GSRect{0, 0, 32, 16};
			GSTexture* cc = g_gs_device->CreateRenderTarget(64, 64, GSTexture::Format::RGBA16);
			ASSERT_NE(cc, nullptr);
			dev->HoldColorClip(cc);
			// The first draw may have recorded stretches and messages of its own. Clearing both
			// here leaves only what the next draw causes to be counted.
			dev->stretchSelectors.clear();
			fakegs::ResetOptionsAndCapture();

			Ctx().FRAME.U64 = Frame(c.next_fbp, 10, PSMCT32);
			u64 prim = Prim(GS_SPRITE);
			if (c.textured_from_frame)
			{
				Ctx().TEX0.U64 = u64(0) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
				prim |= TME;
			}
			Draw(prim, Sprite(0x80402010, 0, 0, 0, 16, 16), {0, 1});
			EXPECT_EQ(dev->GetColorClipTexture() == nullptr, c.resolved) << c.what;
			size_t resolves = 0;
			// The whole selector is compared, second argument included, so other stretches made
			// during the draw are not counted as resolves.
			for (const ShaderConvertSelector& sel : dev->stretchSelectors)
				if (sel == ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15))
					resolves++;
			EXPECT_EQ(resolves, c.resolved ? 1u : 0u) << c.what;
			// The error belongs to one case only: a resolve was due, but no target was ever drawn
			// at page 0x100. The texture then stays held.
			EXPECT_EQ(fakegs::Logged("HW: Error resolving colclip texture for pre-draw resolve"), !c.target_exists) << c.what;
			// An unresolved texture is still held by the device, so the test lets go of it before
			// giving it back to the pool. The comma puts both steps under the one condition; in
			// the resolved cases the draw has already done this.
			if (!c.resolved)
				dev->HoldColorClip(nullptr), g_gs_device->Recycle(cc);
		}
	}

	TEST_F(DrawRoadTest, ADrawSamplingItsOwnTargetReadsItInPlaceApartOrThroughACopy)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		// The four outcomes differ in what is bound. InPlace binds no texture and reads the
		// framebuffer, Apart binds the target's own texture, Copy binds another one, and
		// Untextured binds none and uses the vertex colour.
		enum Read { InPlace, Apart, Copy, Untextured };
		struct Case
		{
			const char* what;
			bool texture_barrier;
			bool two_sprites; // overlapping
			// Texels 0..32 over 32 pixels map each pixel to itself, 100..132 lies clear of the
			// drawn area, and 0..16 is a 2x magnification in which a pixel reads its neighbours'
			// place.
			int u0, u1; // texels read across the 32 pixels drawn at x 0..32
			bool fail_copy;
			Read read;
			bool full_barrier;
		};
		const Case cases[] = {
			{"1:1, no barrier features", false, false, 0, 32, false, InPlace, false},
			{"1:1, overlapping sprites, no barrier features", false, true, 0, 32, false, Copy, false},
			{"1:1, overlapping sprites behind a texture barrier", true, true, 0, 32, false, InPlace, true},
			{"an area apart from the drawn one", false, false, 100, 132, false, Apart, false},
			{"magnified onto itself", false, false, 0, 16, false, Copy, false},
			{"magnified, no texture for the copy", false, false, 0, 16, true, Untextured, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			Features().texture_barrier = c.texture_barrier;
			Draw(Prim(GS_SPRITE), Sprite(0x80102030, 0, 0, 0, 256, 64), {0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			Ctx().TEX0.U64 = u64(0) | (u64(10) << 14) | (u64(PSMCT32) << 20) | (u64(8) << 26) | (u64(8) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 32, 32);
			v[0].U = static_cast<u16>(c.u0 * 16);
			v[1].U = static_cast<u16>(c.u1 * 16);
			v[0].V = 0;
			v[1].V = 32 * 16;
			std::vector<u16> idx = {0, 1};
			if (c.two_sprites)
			{
				std::vector<GSVertex> w = v;
				// Position and texture coordinate both move by 8, so the second sprite stays 1:1
				// while covering columns 8..40. It overlaps the first over 8..32, where it needs
				// to read what the first one wrote.
				for (GSVertex& x : w)
					x.X = static_cast<u16>(x.X + 8 * 16), x.U = static_cast<u16>(x.U + 8 * 16);
				v.insert(v.end(), w.begin(), w.end());
				idx = {0, 1, 2, 3};
			}
			fakegs::ResetOptionsAndCapture();
			if (c.fail_copy)
			{
				// A suitable texture waiting in the pool would serve the copy without creating a
				// surface, and the forced failure would not be reached. The pool is therefore
				// emptied first.
				g_gs_device->PurgePool();
				dev->failNextSurfaces = 1000;
			}
			Draw(Prim(GS_SPRITE) | TME | FST, v, idx);
			dev->failNextSurfaces = 0;
			// Two draws are expected even when the copy fails: the sprite is still drawn, only
			// without its texture.
			ASSERT_EQ(dev->draws.size(), 2u) << c.what;
			const GSDrawConfig& d = dev->draws[1];
			EXPECT_EQ(d.ps.tex_is_fb, c.read == InPlace ? 1u : 0u) << c.what;
			EXPECT_EQ(d.tex == nullptr, c.read == InPlace || c.read == Untextured) << c.what;
			EXPECT_EQ(d.tex == d.rt, c.read == Apart) << c.what;
			EXPECT_EQ(d.tex_hazard == GSDrawConfig::TextureHazard::RT, c.read == Apart) << c.what;
			if (c.read == InPlace || c.read == Apart)
			{
				EXPECT_EQ(d.require_full_barrier, c.full_barrier) << c.what;
				// Reading the bound target needs some barrier even without overlap. The full one,
				// between primitives, is required only where a later sprite reads an earlier one's
				// pixels.
				EXPECT_TRUE(d.require_one_barrier || d.require_full_barrier) << c.what;
			}
			if (c.read == Untextured)
			{
				EXPECT_EQ(d.ps.tfx, 4u) << c.what;
				EXPECT_TRUE(fakegs::Logged("HW: Failed to allocate")) << c.what;
				EXPECT_TRUE(fakegs::Logged("texture for hazard copy")) << c.what;
			}
		}
	}

	TEST_F(DrawRoadTest, OnlyProvenlySeparatePrimitivesCountAsNotOverlapping)
	{
		struct Case
		{
			const char* what;
			u64 prim;
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			bool overlap;
		};
		// The first sprite covers columns 0..16. The second one is either at 32..48, 16 columns
		// clear of it, or at 8..24, sharing 8 columns with it.
		std::vector<GSVertex> two = Sprite(0x80402010, 0, 0, 0, 16, 16), apart = Sprite(0x80402010, 0, 32, 0, 48, 16),
							  over = Sprite(0x80402010, 0, 8, 0, 24, 16);
		std::vector<GSVertex> sep = two, ovl = two;
		sep.insert(sep.end(), apart.begin(), apart.end());
		ovl.insert(ovl.end(), over.begin(), over.end());
		// True is the cautious answer: it also stands for "not shown to be separate". The two
		// triangles of the last case do share pixels, for example around 2,10.
		const Case cases[] = {
			{"one sprite", Prim(GS_SPRITE), two, {0, 1}, false},
			{"sprites side by side", Prim(GS_SPRITE), sep, {0, 1, 2, 3}, false},
			{"sprites on top of each other", Prim(GS_SPRITE), ovl, {0, 1, 2, 3}, true},
			{"a triangle fan nobody analysed", Prim(GS_TRIANGLELIST),
				{Vtx(0, 0, 128), Vtx(320, 0, 128), Vtx(0, 320, 128), Vtx(0, 0, 128), Vtx(320, 320, 128), Vtx(0, 320, 128)}, {0, 1, 2, 3, 4, 5},
				true},
		};
		for (const Case& c : cases)
		{
			Draw(c.prim | (u64(1) << 3), c.v, c.idx);
			// prims_overlap is read after the draw and is worked out anew for each batch, so these
			// cases need no fresh fixture between them.
			EXPECT_EQ(r->prims_overlap, c.overlap) << c.what;
		}
	}

	TEST_F(DrawRoadTest, FrameMaskBitsOfPartOfAChannelAreMergedInTheShader)
	{
		// Bits of wrgba are red 1, green 2, blue 4 and alpha 8. A fully masked channel is dropped
		// there: 0x00FF00FF takes out red and blue, leaving 0xA. A partly masked one stays on and
		// is merged in the shader, but only from blend accuracy level 1; at level 0 the partial
		// mask has no effect.
		struct Case
		{
			u32 psm, fbmsk;
			u8 level;
			bool abe, barrier;
			u8 wrgba;
			bool fbmask, full_barrier;
			s32 g_mask; // FbMask of green
		};
		// A 16-bit frame stores the top 5 bits of each colour and the top bit of alpha. So
		// 0x00F8F8F8 masks the colours completely, 0x00070707 masks nothing that is stored, and
		// 0x80000000 masks all of alpha.
		const Case cases[] = {
			{PSMCT32, 0x00FF00FFu, 0, false, false, 0xA, false, false, 0},
			{PSMCT32, 0x0000F000u, 1, false, false, 0xF, true, false, 0xF0},
			{PSMCT32, 0x0000F000u, 0, false, false, 0xF, false, false, 0},
			{PSMCT32, 0x0000F000u, 1, true, true, 0xF, true, true, 0xF0},
			{PSMCT16, 0x00F8F8F8u, 1, false, false, 0x8, false, false, 0},
			{PSMCT16, 0x00070707u, 1, false, false, 0xF, false, false, 0}, // bits the format does not store
			{PSMCT16, 0x80000000u, 1, false, false, 0x7, false, false, 0},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.BlendAccuracyLevel = c.level;
			Features().texture_barrier = c.barrier;
			Ctx().FRAME.U64 = Frame(0, 10, c.psm, c.fbmsk);
			Ctx().ALPHA.U64 = 0;
			// This sets the blend (Cs - Cd) x As + Cd. It reads the destination, so for
			// overlapping sprites each one depends on what the one before it wrote.
			Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 1, Ctx().ALPHA.C = 0, Ctx().ALPHA.D = 1;
			// Blended sprites on top of each other need the barrier between them.
			std::vector<GSVertex> v = Sprite(0x80402010), w = Sprite(0x80402010, 0, 8, 8, 40, 40);
			if (c.abe)
				v.insert(v.end(), w.begin(), w.end());
			Draw(Prim(GS_SPRITE, 0, false, c.abe), v, c.abe ? std::vector<u16>{0, 1, 2, 3} : std::vector<u16>{0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << c.psm << " " << std::hex << c.fbmsk;
			const GSDrawConfig& d = dev->draws[0];
			EXPECT_EQ(d.colormask.wrgba, c.wrgba) << c.psm << " " << std::hex << c.fbmsk;
			EXPECT_EQ(d.ps.fbmask, c.fbmask ? 1u : 0u) << c.psm << " " << std::hex << c.fbmsk;
			EXPECT_EQ(d.ps.dst_fmt, c.psm == PSMCT16 ? 2u : 0u);
			if (c.fbmask)
			{
				// Index 1 is green. FBMSK 0x0000F000 has 0xF0 in the green byte, and the shader
				// gets that byte as it is.
				EXPECT_EQ(dev->psConstants[0].FbMask[1], c.g_mask);
				EXPECT_EQ(d.require_full_barrier, c.full_barrier);
				EXPECT_TRUE(d.require_one_barrier || d.require_full_barrier);
			}
		}
	}

	TEST_F(DrawRoadTest, OneValueClearedIntoNeighbouringFrameAndDepthIsOneWiderColourClear)
	{
		// A page is 64 pixels wide in both formats, and both bases count pages. When colour and
		// depth fill neighbouring pages with one value, a single colour draw over both does the
		// same work and needs no depth target.
		struct Case
		{
			const char* what;
			u32 fbp, zbp;
			int x0, x1;
			u32 colour, z;
			bool merged;
			GSRect area;
		};
		// In the second case the frame starts at page 1, so columns 64..128 are page 2 of memory,
		// while the same columns of depth from page 0 are page 1. Seen from the frame, those are
		// columns 0..128. In the half-page case, 32-bit depth puts its left half where colour has
		// its right half, so the two fill the page.
		const Case cases[] = {
			{"depth one page right of the frame", 0, 1, 0, 64, 0x12345678u, 0x12345678u, true, {0, 0, 128, 32}},
			{"depth one page left of the frame", 1, 0, 64, 128, 0x12345678u, 0x12345678u, true, {0, 0, 128, 32}},
			{"one page, half a page wide", 0, 0, 0, 32, 0u, 0u, true, {0, 0, 64, 32}},
			{"colour and depth differ", 0, 1, 0, 64, 0x12345678u, 0x1234u, false, {0, 0, 64, 32}},
			{"not a page wide", 0, 1, 0, 48, 0x12345678u, 0x12345678u, false, {0, 0, 48, 32}},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			Ctx().FRAME.U64 = Frame(c.fbp, 10, PSMCT32);
			Ctx().ZBUF.U64 = c.zbp | (u64(PSMZ32 & 0xF) << 24);
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_ALWAYS;
			Draw(Prim(GS_SPRITE), Sprite(c.colour, c.z, c.x0, 0, c.x1, 32), {0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const GSDrawConfig& d = dev->draws[0];
			// The missing depth target is the sign of a merge. In the cases that stay apart the
			// depth is written as depth, in the same single draw.
			EXPECT_EQ(d.ds == nullptr, c.merged) << c.what;
			if (c.merged)
			{
				EXPECT_EQ(d.drawarea, c.area) << c.what;
			}
		}
	}

	TEST_F(DrawRoadTest, ATextureShuffleIsDrawnAsOneRectangleInTheThirtyTwoBitTarget)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		// A 32-bit target one page wide.
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
		// The triangle only has to create a 32-bit target at block 0, which the 16-bit draw then
		// finds. Bit 3 of PRIM selects Gouraud shading.
		Draw(Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(64 * 16, 0, 20), Vtx(0, 64 * 16, 30)}, {0, 1, 2});
		ASSERT_EQ(dev->draws.size(), 1u);
		const FastList<GSTextureCache::Target*>& targets = g_texture_cache->targets[GSTextureCache::RenderTarget];
		ASSERT_NE(targets.Begin(), targets.End());
		// The target object is kept, not its texture, since the shuffle may replace the texture
		// before drawing.
		const GSTextureCache::Target* const target = targets[targets.Begin()];
		ASSERT_EQ(target->texture, dev->draws[0].rt);

		// Its 16-bit view read 8 columns on and written back into it: the halves of each pixel swap
		// (moving the alpha halves, the target first takes its alpha back in the plain form).
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT16);
		// Same base block and buffer width as the frame, read as 16-bit. Source and destination
		// are thus the same memory, which a shuffle requires.
		Ctx().TEX0.U64 = u64(0) | (u64(1) << 14) | (u64(PSMCT16) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
		Ctx().CLAMP.U64 = 0;
		std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 16, 64);
		// U runs from texel 8 to 24 while x runs from 0 to 16, a constant shift of 8 columns. In
		// the 16-bit layout that is the distance between the low and high half of one 32-bit
		// pixel.
		v[0].U = 8 * 16, v[1].U = 24 * 16, v[0].V = 0, v[1].V = 64 * 16;
		Draw(Prim(GS_SPRITE) | TME | FST, v, {0, 1});
		ASSERT_EQ(dev->draws.size(), 2u);
		const GSDrawConfig& d = dev->draws[1];
		EXPECT_EQ(d.rt, target->texture);
		EXPECT_EQ(d.ps.shuffle, 1u);
		EXPECT_EQ(d.ps.dst_fmt, 0u);
		EXPECT_EQ(d.ps.shuffle_across, 1u); // 8 columns apart
		EXPECT_EQ(d.nindices, 6u); // one rectangle
		EXPECT_EQ(d.drawarea, (GSRect{0, 0, 16, 32})); // 16 x 64 in the 16-bit view is 16 x 32 in the 32-bit target
		EXPECT_NE(d.colormask.wrgba, 0u);

		// A 32-bit frame is never a shuffle.
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
		// The vertices and the 16-bit texture register are unchanged. Only the frame format
		// differs, so it alone decides against the shuffle here.
		Draw(Prim(GS_SPRITE) | TME | FST, v, {0, 1});
		ASSERT_EQ(dev->draws.size(), 3u);
		EXPECT_EQ(dev->draws[2].ps.shuffle, 0u);
	}

	TEST_F(DrawRoadTest, ATallOnePageWideDrawIsCollectedAsAClearOnlyWhenItWritesOneColour)
	{
		constexpr u64 FST = u64(1) << 8;
		// A sprite one page wide can be one strip of a larger clear, to be collected and not drawn
		// at once. That is right only if it writes a single colour: a sampled texture or a
		// destination alpha test makes the result differ between pixels.
		struct Case
		{
			const char* what;
			bool abe_zero; // a blend that makes the output zero whatever the texture: the texture is not used
			bool date;
			u32 tbp;
			bool collected;
		};
		const Case cases[] = {
			{"texture blended away", true, false, 0x2000, true},
			{"the texture is sampled", false, false, 0x2000, false},
			{"texture blended away, destination alpha tested", true, true, 0x2000, false},
			{"texture blended away, its register at the frame", true, false, 0, true},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// A copy of the texture's blocks, made by a draw elsewhere.
			Ctx().FRAME.U64 = Frame(0x180, 1, PSMCT32);
			Ctx().frameOffset = GSOffset(0x180 * 32, 1, PSMCT32);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			Ctx().TEX0.U64 = u64(c.tbp) | (u64(1) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
			std::vector<GSVertex> t = Sprite(0x80808080, 0, 0, 0, 32, 32);
			t[1].U = 32 * 16, t[1].V = 32 * 16;
			Draw(Prim(GS_SPRITE, 0, true) | FST, t, {0, 1});
			ASSERT_EQ(g_texture_cache->source_map.all_sources.size(), 1u) << c.what;
			// The draw that loaded the texture is removed from the record, so the count below is
			// for the tall sprite alone.
			dev->draws.clear();
			// The part is drawn with its own context while the next part's context, one page on, is set.
			GSDrawingContext part = Ctx();
			// At a buffer width of one page, 1024 lines of 32-bit pixels fill 1024 / 32 = 32
			// pages, numbers 0 to 31. The next context's FBP of 32 starts directly behind them,
			// which makes the two look like parts of one clear.
			part.FRAME.U64 = Frame(0, 1, PSMCT32);
			part.frameOffset = GSOffset(0, 1, PSMCT32);
			// Bit 32 is ZMSK, so the strip writes no depth. Bit 14 of TEST on the next line is the
			// destination alpha test.
			part.ZBUF.U64 = 0x100 | (u64(1) << 32);
			part.TEST.U64 = c.date ? (u64(1) << 14) : 0;
			part.SCISSOR.U64 = Scissor(0, 63, 0, 2047);
			part.XYOFFSET.U64 = 0;
			part.UpdateScissor();
			part.TEX0.U64 = u64(c.tbp) | (u64(1) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30);
			part.ALPHA.U64 = c.abe_zero ? (2u | (2u << 2) | (2u << 6)) : 0; // (0 - 0) * As + 0
			Ctx() = part;
			Ctx().FRAME.FBP = 32;
			std::vector<GSVertex> v = Sprite(0x80402010, 0, 0, 0, 64, 1024);
			v[1].U = 64 * 16, v[1].V = 64 * 16;
			PrepareDraw(*r, Prim(GS_SPRITE, 0, true, c.abe_zero) | FST, v, {0, 1});
			// currentContext normally points at the environment's context. For this one draw it
			// points at the local part, because a context change flushes the old batch after the
			// new registers are already in place.
			r->currentContext = &part;
			r->flushReason = CONTEXTCHANGE;
			r->Draw();
			// Pointed back before the local part goes out of scope; otherwise the renderer would
			// be left with a dangling pointer for the next TearDown.
			r->currentContext = &Ctx();
			EXPECT_EQ(dev->draws.size(), c.collected ? 0u : 1u) << c.what;
			EXPECT_EQ(r->split_clear_pages, c.collected ? 32u : 0u) << c.what;
			// The copy of blocks the collected clear will overwrite goes; others stay.
			if (c.collected)
			{
				// The clear covers pages 0 to 31, that is blocks 0 to 0x3FF. A source at block 0
				// lies inside it and must go, although this draw does not sample it; one at block
				// 0x2000 lies outside and stays.
				EXPECT_EQ(g_texture_cache->source_map.all_sources.size(), c.tbp == 0 ? 0u : 1u) << c.what;
			}
		}
	}

	TEST_F(DrawRoadTest, BeforeDrawHookCanDropTheDraw)
	{
		// A plain frame gives the draw a colour target, so the hook returns false, and that makes
		// the renderer drop the draw.
		r->before_draw_hook = [](GSRendererHW&, GSTexture* rt, GSTexture*, GSTextureCache::Source*) { return rt == nullptr; };
		Draw(Prim(GS_SPRITE), Sprite(0x80808080), {0, 1});
		EXPECT_TRUE(dev->draws.empty());
	}
} // namespace

namespace
{
	// Opens and closes the GS itself and so uses no fixture. The factory hands out a recording
	// device whatever API is asked for, which lets each renderer type open without a GPU.
	TEST(HwRendererOpen, GpuRendererTypesDrawThroughTheHardwareRenderer)
	{
		struct Case
		{
			GSRendererType type;
			bool hw;
		};
		const Case cases[] = {{GSRendererType::VK, true}, {GSRendererType::DX11, true}, {GSRendererType::Null, false}};
		GSRegisterRendererHW();
		for (const Case& c : cases)
		{
			fakegs::ResetOptionsAndCapture();
			GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> { return std::make_unique<hwtest::RecordingDevice>(); });
			// The registers are passed by address, so they have to live until GSclose; keeping
			// them local to the loop body gives each case a zeroed set.
			GSPrivRegSet regs = {};
			GSOptions o;
			o.Renderer = c.type;
			ASSERT_TRUE(GSopen(o, c.type, &regs, GSVSyncMode::Disabled, false));
			EXPECT_EQ(dynamic_cast<GSRendererHW*>(g_gs_renderer.get()) != nullptr, c.hw) << static_cast<int>(c.type);
			EXPECT_EQ(g_texture_cache != nullptr, c.hw);
			GSclose();
			// The cache must be gone after closing, whichever renderer was open. The global device
			// factory and options are then put back so that later cases and tests do not inherit
			// them.
			EXPECT_EQ(g_texture_cache, nullptr);
			GSSetDeviceFactory(nullptr);
			GSConfig = GSOptions();
		}
		// Undoes GSRegisterRendererHW, which changed a global that outlives this test.
		GSSetHardwareRenderer({});
	}
} // namespace

namespace
{
	// Depth sharing the frame's base is looked up once the colour target exists: the colour target
	// is never made out of a depth target just created empty.
	TEST_F(DrawRoadTest, DepthAtTheFrameBaseIsTakenFromTheColourTarget)
	{
		// Compares the shader alone and ignores the rest of the selector, so a conversion is
		// counted whatever its other settings are.
		const auto count = [&](ShaderConvert s) {
			return std::count_if(dev->stretchSelectors.begin(), dev->stretchSelectors.end(), [&](ShaderConvertSelector k) { return k.Shader() == s; });
		};
		struct Case
		{
			const char* what;
			u32 zbp;
		};
		const Case cases[] = {
			{"depth at the frame base", 0x100},
			{"depth elsewhere", 0x200},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0x100, 10, PSMCT32);
			Ctx().ZBUF.U64 = c.zbp | (u64(PSMZ32 & 0xF) << 24);
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_GEQUAL;
			Draw(Prim(GS_SPRITE), Sprite(0x80808080, 0x1234), {0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_NE(dev->draws[0].rt, nullptr) << c.what;
			EXPECT_NE(dev->draws[0].ds, nullptr) << c.what;
			// A DEPTH32_TO_RGBA8 stretch would mean that colour was filled from depth. None may
			// occur, even when both registers name page 0x100 and the depth lookup could match the
			// same memory.
			EXPECT_EQ(count(ShaderConvert::DEPTH32_TO_RGBA8), 0) << c.what;
		}
	}
} // namespace

namespace
{
	// PRIM bits 4, 6 and 8: texture mapping, alpha blending, and texture coordinates given as
	// fixed-point U and V instead of S, T and Q.
	constexpr u64 kTME = u64(1) << 4, kABE = u64(1) << 6, kFST = u64(1) << 8;

	// Upscaled sprites: the half-pixel widening and the texel rounding the two settings ask for, drawn
	// as the device gets them (two corners a sprite).
	TEST_F(DrawRoadTest, UpscaledSpritesAreCorrectedAsTheSettingsAsk)
	{
		struct Case
		{
			const char* what;
			float upscale;
			bool align_x;
			u8 round;
			bool textured, linear;
			u16 x1, u0, u1; // second corner's x, both corners' u (v the same)
			u16 want_x1, want_u0, want_u1;
		};
		// Values are in sixteenths: x 1016 is 63.5 pixels and is widened to 1024, or 64. U 1008 is
		// texel 63 and moves by the same 8 to 1016, but 1004 is 62.75 and blocks the change.
		// Rounding takes 4 and 1028 to 0 and 1024; pulling in half a texel takes 1024 to 1016.
		const Case cases[] = {
			{"right edge half a pixel short is widened", 2.0f, true, 0, false, false, 1016, 0, 0, 1024, 0, 0},
			{"at native scale nothing changes", 1.0f, true, 0, false, false, 1016, 0, 0, 1016, 0, 0},
			{"an edge on the grid stays", 2.0f, true, 0, false, false, 1024, 0, 0, 1024, 0, 0},
			{"texels starting on a texel follow the edge", 2.0f, true, 0, true, false, 1016, 0, 1008, 1024, 0, 1016},
			{"texels off a texel: only untextured-style x", 2.0f, true, 0, true, false, 1016, 0, 1004, 1016, 0, 1004},
			{"nearest sampling is rounded to whole texels", 2.0f, false, 1, true, false, 1024, 4, 1028, 1024, 0, 1024},
			{"level 2 rounds nearest sampling the same", 2.0f, false, 2, true, false, 1024, 4, 1028, 1024, 0, 1024},
			{"level 1 leaves filtered sampling", 2.0f, false, 1, true, true, 1024, 0, 1024, 1024, 0, 1024},
			{"level 2 pulls filtered sampling in half a texel", 2.0f, false, 2, true, true, 1024, 0, 1024, 1024, 0, 1016},
			{"a span far past the sprite is not pulled in", 2.0f, false, 2, true, true, 1024, 0, 2048, 1024, 0, 2048},
			{"at native scale no rounding", 1.0f, false, 2, true, false, 1024, 4, 1028, 1024, 4, 1028},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = c.upscale;
			GSConfig.UserHacks_AlignSpriteX = c.align_x;
			GSConfig.UserHacks_RoundSprite = c.round;
			// GSConfig alone is not enough: the renderer takes the new scale over in
			// UpdateSettings, so the call has to come before the draw.
			r->UpdateSettings(GSConfig);
			// With shader expansion the device gets the sprite's two corners and not four, so the
			// adjusted vertices can be compared directly by index.
			Features().vs_expand = true;
			u64 prim = Prim(GS_SPRITE);
			if (c.textured)
			{
				Ctx().TEX0.U64 = u64(0x2800) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
				Ctx().CLAMP.U64 = 1 | (1 << 2);
				Ctx().TEX1.U64 = 0;
				Ctx().TEX1.MMAG = c.linear;
				prim |= kTME | kFST;
			}
			std::vector<GSVertex> v = Sprite(0x80402010);
			v[1].X = c.x1;
			// Y gets the same short edge as x. It must come out unchanged, which shows that the
			// widening applies to one axis only.
			v[1].Y = c.x1;
			v[0].U = v[0].V = c.u0;
			v[1].U = v[1].V = c.u1;
			Draw(prim, v, {0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const GSDrawConfig& d = dev->draws[0];
			ASSERT_EQ(d.nverts, 2u) << c.what;
			EXPECT_EQ(d.verts[1].X, c.want_x1) << c.what;
			EXPECT_EQ(d.verts[1].Y, c.x1) << c.what; // only x is widened
			if (c.textured)
			{
				EXPECT_EQ(d.verts[0].U, c.want_u0) << c.what;
				EXPECT_EQ(d.verts[1].U, c.want_u1) << c.what;
				// Aligning x changes U but not V, so V is compared only in the rounding cases,
				// where both are treated alike.
				if (!c.align_x)
				{
					EXPECT_EQ(d.verts[0].V, c.want_u0) << c.what;
					EXPECT_EQ(d.verts[1].V, c.want_u1) << c.what;
				}
			}
		}
	}

	// Flat-shaded primitives take the colour of their last vertex, as the GS gives it; a device
	// taking the first vertex's gets each primitive's vertices coloured alike.
	TEST_F(DrawRoadTest, FlatPrimitivesReachTheDeviceInTheirLastVertexColour)
	{
		const u32 a = 0x80102030, b = 0x80405060, c3 = 0x80708090;
		for (const bool last : {false, true})
		{
			TearDown();
			SetUp();
			Features().provoking_vertex_last = last;
			Features().vs_expand = true;
			// The corners form a 40 by 40 pixel square. No other vertex has the colour of vertex
			// 2, so a colour taken from the wrong vertex would show.
			std::vector<GSVertex> v = {Vtx(0, 0), Vtx(640, 0), Vtx(0, 640), Vtx(640, 640)};
			v[0].RGBA_U32 = a;
			v[1].RGBA_U32 = b;
			v[2].RGBA_U32 = c3;
			v[3].RGBA_U32 = a;
			// Both triangles end on vertex 2 and share vertices 1 and 2. PRIM leaves Gouraud
			// shading off, so each triangle has one colour, c3.
			Draw(Prim(GS_TRIANGLELIST), v, {0, 1, 2, 1, 3, 2});
			ASSERT_EQ(dev->draws.size(), 1u) << last;
			const GSDrawConfig& d = dev->draws[0];
			ASSERT_EQ(d.nindices, 6u) << last;
			for (u32 t = 0; t < 2; t++)
			{
				// Colours are looked up through the recorded indices, because recolouring for a
				// first-vertex device may reorder or duplicate vertices.
				const u32 want = d.verts[d.indices[3 * t + 2]].RGBA_U32;
				EXPECT_EQ(want, c3) << last;
				for (u32 k = 0; k < 2; k++)
				{
					const u32 got = d.verts[d.indices[3 * t + k]].RGBA_U32;
					if (last)
						EXPECT_NE(got, want) << "left as sent " << t << k;
					else
						EXPECT_EQ(got, want) << t << k;
				}
			}
		}
	}

	// Points and lines the vertex shader widens reach half an upscaled pixel to each side.
	TEST_F(DrawRoadTest, ExpandedPointsAndLinesAreOnePixelWide)
	{
		struct Case
		{
			const char* what;
			u64 prim;
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			GSDrawConfig::VSExpand expand;
		};
		const Case cases[] = {
			{"point", Prim(GS_POINTLIST), {Vtx(160, 160)}, {0}, GSDrawConfig::VSExpand::Point},
			{"line", Prim(GS_LINELIST), {Vtx(0, 0), Vtx(640, 320)}, {0, 1}, GSDrawConfig::VSExpand::Line},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = 2.0f;
			r->UpdateSettings(GSConfig);
			Features().vs_expand = true;
			// Turning off the device's own point and line widening leaves the vertex shader as the
			// way to do it.
			Features().point_expand = false;
			Features().line_expand = false;
			Draw(c.prim, c.v, c.idx);
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const GSDrawConfig& d = dev->draws[0];
			ASSERT_NE(d.rt, nullptr) << c.what;
			EXPECT_EQ(d.vs.expand, static_cast<u8>(c.expand)) << c.what;
			// One GS pixel is two device pixels: 2 x 2 / size in device coordinates, whose range is 2.
			const float px = 4.0f / static_cast<float>(d.rt->GetWidth()), py = 4.0f / static_cast<float>(d.rt->GetHeight());
			// point_size is the reach to one side, so it is doubled to get the full width. On a
			// target 1280 wide a pixel is 4 / 1280 = 0.003125, and point_size is half of that.
			EXPECT_FLOAT_EQ(2.0f * d.cb_vs.point_size[0], px) << c.what;
			EXPECT_FLOAT_EQ(2.0f * d.cb_vs.point_size[1], py) << c.what;
		}
	}

	// What the texture's alpha makes of the blend is judged again once the source is known: a blend
	// by a texture alpha of 0 leaves the frame as it is, and with depth masked nothing is drawn.
	// The same holds for a blend by the frame's own alpha of 0.
	TEST_F(DrawRoadTest, ABlendLeavingTheFrameAsItIsDrawsNothing)
	{
		struct Case
		{
			const char* what;
			bool textured;
			u32 target_alpha;
			size_t draws; // after the target's own
		};
		const Case cases[] = {
			{"texture alpha 0", true, 0x00, 0},
			{"texture alpha 0x40", true, 0x40, 1},
			{"frame alpha 0", false, 0x00, 0},
			{"frame alpha 0x40", false, 0x40, 1},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// A target whose alpha is known: at the texture's blocks, or the frame itself.
			if (c.textured)
			{
				// For the textured cases the first draw goes to block 0x2800, page 0x140. The
				// second draw then samples a target whose alpha range the cache knows, not memory
				// it would have to read.
				Ctx().FRAME.U64 = Frame(0x2800 / 32, 1, PSMCT32);
				Ctx().frameOffset = GSOffset(0x2800, 1, PSMCT32);
			}
			// Not a whole page row: the GPU draws it.
			Draw(Prim(GS_SPRITE), Sprite((c.target_alpha << 24) | 0x402010, 0, 0, 0, 64, 60), {0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			PlainFrame();
			Ctx().frameOffset = GSOffset(0, 10, PSMCT32);
			// Alpha is masked, so the draw could change only red, green and blue. Once the blend
			// returns Cd for those, nothing is left to write.
			Ctx().FRAME.FBMSK = 0xFF000000u;
			u64 prim = Prim(GS_SPRITE) | kABE;
			std::vector<GSVertex> v = Sprite(0x80FFFFFF, 0, 0, 0, 32, 32);
			if (c.textured)
			{
				// Decal: the texel's alpha weighs the blend (Cs - Cd) x As + Cd.
				Ctx().TEX0.U64 = u64(0x2800) | (u64(1) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34) |
								 (u64(TFX_DECAL) << 35);
				Ctx().CLAMP.U64 = 1 | (1 << 2);
				// In decal mode As is the texel's alpha, not the vertex's 0x80. With As 0 the
				// result is exactly Cd; with 0x40 it is halfway between Cs and Cd, because 0x80
				// counts as 1.0, so that draw has to stay.
				Ctx().ALPHA.U64 = 0 | (1 << 2) | (0 << 4) | (1 << 6);
				v[1].U = v[1].V = 32 * 16;
				prim |= kTME | kFST;
			}
			else
				Ctx().ALPHA.U64 = 0 | (1 << 2) | (1 << 4) | (1 << 6); // (Cs - Cd) x Ad + Cd
			Draw(prim, v, {0, 1});
			EXPECT_EQ(dev->draws.size(), 1u + c.draws) << c.what;
		}
	}
} // namespace

namespace
{
	// Lines the device widens itself are as wide as the target's scale, textured from local memory
	// (a texture at scale 1) or not.
	TEST_F(DrawRoadTest, DeviceWidenedLinesTakeTheTargetScale)
	{
		for (const bool textured : {false, true})
		{
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = 2.0f;
			r->UpdateSettings(GSConfig);
			Features().line_expand = true;
			u64 prim = Prim(GS_LINELIST);
			if (textured)
			{
				Ctx().TEX0.U64 = u64(0x2800) | (u64(1) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
				Ctx().CLAMP.U64 = 1 | (1 << 2);
				prim |= u64(1) << 4;
			}
			// The last two values of each vertex are its texture coordinates. FST is not set, so
			// they are read as S and T and not as U and V.
			Draw(prim, {Vtx(0, 0, 128, 0, 0), Vtx(640, 320, 128, 1, 1)}, {0, 1});
			ASSERT_EQ(dev->draws.size(), 1u) << textured;
			EXPECT_TRUE(dev->draws[0].line_expand) << textured;
			EXPECT_EQ(dev->draws[0].topology, GSDrawConfig::Topology::Line) << textured;
			EXPECT_EQ(dev->draws[0].tex != nullptr, textured);
			EXPECT_FLOAT_EQ(dev->psConstants[0].ScaleFactor[2], 2.0f) << textured;
		}
	}
} // namespace

namespace
{
	// After a draw the context's addressing is its own registers' again, also when a helper moved it
	// and then put only the cached registers back.
	TEST_F(DrawRoadTest, TheContextAddressingIsItsOwnAfterTheDraw)
	{
		for (const bool registers_back : {false, true})
		{
			Batch(Prim(GS_SPRITE), Sprite(0x80808080), {0, 1});
			// Base, width and format are all changed, so each of the offset checks below would
			// notice if its part had not been put back.
			r->SetNewFRAME(0x800, 4, PSMCT16);
			r->SetNewZBUF(0x1000, PSMZ16);
			if (registers_back)
			{
				// This makes cached and own registers equal again while the offsets still point at
				// the moved buffers. Comparing registers alone would find nothing to restore.
				r->cached_ctx.FRAME = Ctx().FRAME;
				r->cached_ctx.ZBUF = Ctx().ZBUF;
			}
			r->RestoreContextAddressing(false);
			const GSOffset& f = Ctx().frameOffset;
			const GSOffset& z = Ctx().zOffset;
			EXPECT_EQ(f.bp, static_cast<int>(Ctx().FRAME.FBP * 32)) << registers_back;
			EXPECT_EQ(f.psm, static_cast<int>(Ctx().FRAME.PSM)) << registers_back;
			// bwPages depends on both width and format, so the expected value comes from a
			// GSOffset built from the same registers.
			EXPECT_EQ(f.bwPages, GSOffset(0, Ctx().FRAME.FBW, Ctx().FRAME.PSM).bwPages) << registers_back;
			EXPECT_EQ(z.bp, static_cast<int>(Ctx().ZBUF.ZBP * 32)) << registers_back;
			EXPECT_EQ(z.psm, static_cast<int>(Ctx().ZBUF.PSM)) << registers_back;
		}
	}
} // namespace

namespace
{
	// A pass that writes depth but no colour (every colour bit masked, the destination alpha test
	// keeping the frame bound) asks the shader for no colour at all.
	TEST_F(DrawRoadTest, APassWritingNoColourComputesNone)
	{
		Ctx().FRAME.FBMSK = 0xFFFFFFFFu;
		Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24);
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		// The destination alpha test has to read the frame, so the target stays bound although no
		// channel is written. Without it the colour target would not be needed.
		Ctx().TEST.DATE = 1;
		Ctx().ALPHA.U64 = 0 | (1 << 2) | (0 << 4) | (1 << 6);
		Draw(Prim(GS_SPRITE) | kABE, Sprite(0x40808080, 0x1234), {0, 1});
		ASSERT_EQ(dev->draws.size(), 1u);
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_NE(d.ds, nullptr);
		EXPECT_EQ(d.colormask.wrgba, 0u);
		EXPECT_EQ(d.ps.no_color, 1u);
		EXPECT_EQ(d.ps.no_color1, 1u);
		EXPECT_EQ(d.ps.fbmask, 0u);
		// Blending is enabled in PRIM with a formula that reads Cd, yet it can have no effect
		// here. The fields cannot be negative, so a sum of 0 means that each of the four is 0.
		EXPECT_EQ(d.ps.blend_a + d.ps.blend_b + d.ps.blend_c + d.ps.blend_d, 0u);
	}
} // namespace
