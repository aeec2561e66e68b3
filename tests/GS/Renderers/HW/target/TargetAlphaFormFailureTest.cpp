// A target holding corrected alpha that cannot be brought back to plain form
// (no texture for the conversion): the draw road and the hooks never go on as
// if it were plain. An ordinary draw writes corrected alpha, a shuffle is
// dropped, a hook leaves the draw to the road or the transfer to Move.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <algorithm>

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;

	GSTextureCache::Target* FirstTarget()
	{
		const FastList<GSTextureCache::Target*>& l = g_texture_cache->targets[GSTextureCache::RenderTarget];
		return l.Begin() == l.End() ? nullptr : l[l.Begin()];
	}

	class AlphaFormFailureTest : public HwRendererTest
	{
	protected:
		// The next texture the device is asked for cannot be made; the pool
		// is emptied so that the request reaches the device.
		void FailNextTexture()
		{
			g_gs_device->PurgePool();
			// One refusal, and one more for the retry after the pool is purged.
			dev->failNextSurfaces = 2;
		}
		static void Correct(GSTextureCache::Target* t, int amax = 0x40)
		{
			t->alpha_corrected = true;
			t->alpha_min = 0;
			t->alpha_max = amax;
		}
		// A new renderer whose one target, drawn by a sprite, holds corrected alpha.
		GSTextureCache::Target* FreshCorrectedTarget()
		{
			TearDown();
			SetUp();
			PlainFrame();
			Draw(Prim(GS_SPRITE), Sprite(0x40402010), {0, 1});
			GSTextureCache::Target* t = FirstTarget();
			if (t)
				Correct(t);
			return t;
		}
		GSTextureCache::Target* MakeTarget(u32 bp, u32 bw, u32 psm, int type, int w, int h)
		{
			GSTextureCache::Target* t = HwRendererTest::MakeTarget(bp, bw, psm, type, w, h);
			if (t)
				t->texture->SetState(GSTexture::State::Valid);
			return t;
		}
	};

	TEST_F(AlphaFormFailureTest, AnOrdinaryDrawWritesCorrectedAlphaWhenItsTargetCannotBeConverted)
	{
		for (const bool fail : {false, true})
		{
			SCOPED_TRACE(fail ? "conversion fails" : "conversion made");
			GSTextureCache::Target* t = FreshCorrectedTarget();
			ASSERT_NE(t, nullptr);
			GSTexture* const corrected = t->texture;
			if (fail)
				FailNextTexture();
			// Alpha above 0x80 has no corrected form.
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0xC0402010), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 2u);
			const GSDrawConfig& d = dev->draws[1];
			EXPECT_EQ(t->alpha_corrected, fail);
			EXPECT_EQ(t->texture == corrected, fail);
			EXPECT_EQ(d.rt, t->texture);
			// What the target holds is what the shader is told it holds.
			EXPECT_EQ(d.ps.rta_correction != 0, fail);
		}
	}

	// The road's choice of the alpha form for a draw: a texture shuffle moving
	// the stored alpha bits needs the plain form and is dropped without it;
	// an ordinary draw goes on in the corrected form.
	TEST_F(AlphaFormFailureTest, AShuffleMovingAlphaBitsIsDroppedWhenItsTargetCannotBeConverted)
	{
		struct Case
		{
			const char* what;
			u32 shuffle_kind;
			bool fail, drawn, corrected;
		};
		const Case cases[] = {
			{"ordinary draw, converted", 0, false, true, false},
			{"ordinary draw, conversion failed", 0, true, true, true},
			{"shuffle of blue and alpha, converted", 1, false, true, false},
			{"shuffle of blue and alpha, conversion failed", 1, true, false, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			GSTextureCache::Target* t = FreshCorrectedTarget();
			ASSERT_NE(t, nullptr);
			GSTexture* const corrected = t->texture;
			// A draw writing alpha above 0x80, its record as the road has it before the choice.
			Batch(Prim(GS_SPRITE), Sprite(0xC0402010), {0, 1});
			r->draw_config = GSDrawConfig();
			r->draw_config.cb_ps = &r->cb_ps;
			r->draw_config.rt = t->texture;
			r->draw_config.colormask.wrgba = 0xF;
			r->shuffle_info = {};
			r->shuffle_info.kind = c.shuffle_kind;
			r->draw_config.ps.process_ba = c.shuffle_kind ? 1 : 0;
			if (c.fail)
				FailNextTexture();
			EXPECT_EQ(r->BringTargetAlphaToDrawForm(t), c.drawn);
			EXPECT_EQ(t->alpha_corrected, c.corrected);
			EXPECT_EQ(t->texture == corrected, c.corrected);
			EXPECT_EQ(r->draw_config.rt, t->texture);
			EXPECT_EQ(fakegs::Logged("dropped: its target's alpha could not be brought back to plain form"), !c.drawn);
		}
	}

	// Each hook's call with the target's conversion failing or not: a failed
	// conversion never reaches a hook-issued draw.
	TEST_F(AlphaFormFailureTest, HooksLeaveTheWorkToTheRoadWhenATargetCannotBeConverted)
	{
		for (const bool fail : {false, true})
		{
			SCOPED_TRACE(fail ? "conversion fails" : "conversion made");

			// Move hook 1: depth moved into alpha through a palette.
			{
				TearDown();
				SetUp();
				Select(-1, -1, 1);
				MakeTarget(0x1000, 10, PSMZ32, GSTextureCache::DepthStencil, 640, 448);
				GSTextureCache::Target* c = MakeTarget(0x2000, 10, PSMCT32, GSTextureCache::RenderTarget, 640, 448);
				ASSERT_NE(c, nullptr);
				Correct(c);
				u32 identity[256];
				for (u32 i = 0; i < 256; i++)
					identity[i] = i << 24;
				ASSERT_NE(g_texture_cache->LookupPaletteObject(identity, 256, true), nullptr);
				r->env.BITBLTBUF.U64 = 0;
				r->env.BITBLTBUF.SBP = 0x1000, r->env.BITBLTBUF.SBW = 10, r->env.BITBLTBUF.SPSM = PSMZ32;
				r->env.BITBLTBUF.DBP = 0x2000, r->env.BITBLTBUF.DBW = 10, r->env.BITBLTBUF.DPSM = PSMCT32;
				r->env.TRXPOS.U64 = 0;
				r->env.TRXREG.U64 = 0;
				r->env.TRXREG.RRW = 640, r->env.TRXREG.RRH = 448;
				GSTexture* const corrected = c->texture;
				if (fail)
					FailNextTexture();
				EXPECT_EQ(r->move_hook(*r), !fail) << "move hook";
				EXPECT_EQ(dev->draws.size(), fail ? 0u : 1u) << "move hook";
				EXPECT_EQ(c->alpha_corrected, fail) << "move hook";
				if (fail)
				{
					EXPECT_EQ(c->texture, corrected) << "move hook";
				}
			}

			// Skip-draw hook 18: 16-bit depth through the CLUT into the frame.
			{
				TearDown();
				SetUp();
				Select(18, -1, -1);
				WholeFrameScissor();
				MakeTarget(0x1000, 10, PSMZ16S, GSTextureCache::DepthStencil, 640, 448);
				GSTextureCache::Target* f = MakeTarget(0x40 * 32, 10, PSMCT16S, GSTextureCache::RenderTarget, 640, 448);
				ASSERT_NE(f, nullptr);
				Correct(f);
				Ctx(0).FRAME.U64 = Frame(0x40, 10, PSMCT16S);
				Ctx(0).TEX0.U64 = 0;
				Ctx(0).TEX0.TBP0 = 0x1000, Ctx(0).TEX0.TBW = 10, Ctx(0).TEX0.PSM = PSMZ16S;
				Ctx(1).TEX0.U64 = 0;
				Ctx(1).TEX0.TBP0 = 0x40 * 32, Ctx(1).TEX0.TBW = 10, Ctx(1).TEX0.PSM = PSMT8H;
				Batch(Prim(GS_SPRITE, 0, true), Sprite(0, 0, 0, 0, 640, 448), {0, 1});
				r->env.PRIM.CTXT = 1;
				// The palette first, so that the failure reaches the conversion.
				r->mem.clut->Read32(Ctx(1).TEX0, r->cached_ctx.TEXA);
				ASSERT_NE(g_texture_cache->LookupPaletteObject(r->mem.clut->GetBuffer32(), 256, true), nullptr);
				if (fail)
					FailNextTexture();
				int skip = 0;
				EXPECT_EQ(r->skip_draw_hook(*r, skip), !fail) << "hook 18";
				EXPECT_EQ(skip, fail ? 0 : 10 * 448 / 32) << "hook 18";
				EXPECT_EQ(dev->draws.size(), fail ? 0u : 1u) << "hook 18";
				EXPECT_EQ(f->alpha_corrected, fail) << "hook 18";
			}

			// Before-draw hook 3: a 16-bit copy between targets, drawn by the
			// road when either cannot hold plain alpha; the frame keeps its height.
			{
				TearDown();
				SetUp();
				Select(-1, 3, -1);
				WholeFrameScissor();
				GSTextureCache::Target* f = MakeTarget(0x3000, 16, PSMCT16, GSTextureCache::RenderTarget, 1024, 512);
				GSTextureCache::Target* t = MakeTarget(0x1000, 16, PSMCT16, GSTextureCache::RenderTarget, 1024, 256);
				ASSERT_TRUE(f && t);
				Correct(t);
				Ctx().FRAME.U64 = Frame(0x3000 / 32, 16, PSMCT16);
				Ctx().ZBUF.U64 = u64(1) << 32;
				Ctx().TEX0.U64 = 0;
				Ctx().TEX0.TBP0 = 0x1000, Ctx().TEX0.TBW = 16, Ctx().TEX0.PSM = PSMCT16;
				Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080, 0, 0, 0, 1024, 256), {0, 1});
				if (fail)
					FailNextTexture();
				dev->calls.clear();
				EXPECT_EQ(r->before_draw_hook(*r, f->texture, nullptr, nullptr), fail) << "before-draw hook 3";
				if (fail)
				{
					EXPECT_EQ(std::count(dev->calls.begin(), dev->calls.end(), std::string("StretchRect")), 0) << "before-draw hook 3";
				}
				else
				{
					ASSERT_FALSE(dev->calls.empty());
					EXPECT_EQ(dev->calls.back(), "StretchRect") << "before-draw hook 3: the copy comes last";
				}
				EXPECT_EQ(f->unscaled_size.y, fail ? 512 : 256) << "before-draw hook 3";
				EXPECT_EQ(t->alpha_corrected, fail) << "before-draw hook 3";
			}
		}
	}
} // namespace
