// The alpha range a colour target holds after a draw, and the depth
// target's top byte.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	class TargetAlphaTest : public HwRendererTest
	{
	protected:
		// Setup overwrites this pointer without releasing it, so the test removes the old target
		// from the cache before each further Setup.
		GSTextureCache::Target* rt = nullptr;

		void Setup(u32 fbmsk, u32 lo, u32 hi, int storedMin, int storedMax, bool has32 = true)
		{
			GIFRegTEX0 TEX0 = {};
			TEX0.TBW = 1;
			rt = GSTextureCache::Target::Create(TEX0, 64, 64, 1.0f, GSTextureCache::RenderTarget, true);
			// The 64 x 64 draw rectangle set below contains this whole area.
			rt->valid_rect = {0, 0, 32, 32};
			rt->alpha_min = storedMin;
			rt->alpha_max = storedMax;
			rt->has_32bit_data = has32;
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT32, fbmsk);
			Ctx().TEST.U64 = 0;
			std::vector<GSVertex> v(3);
			for (int i = 0; i < 3; i++)
			{
				// Positions have four fraction bits, so 1024 is 64 pixels: the corners are (0, 0),
				// (64, 0) and (0, 64).
				v[i].X = static_cast<u16>((i & 1) * 1024);
				v[i].Y = static_cast<u16>((i >> 1) * 1024);
				v[i].RGBA_U32 = (i == 0 ? lo : hi) << 24;
			}
			// Bit 3 turns on Gouraud shading; flat shading would take the last vertex's colour
			// alone and lose lo.
			Batch(Prim(GS_TRIANGLELIST) | (1u << 3), v, {0, 1, 2});
			r->drawRect = {0, 0, 64, 64};
			r->draw_config = GSDrawConfig();
			// Derived from FRAME, so it must follow the write of fbmsk above.
			r->draw_config.colormask.wrgba = r->FrameColourMask();
			r->prims_overlap = false;
		}
	};

	TEST_F(TargetAlphaTest, ReplacedWidenedMaskedAndNarrowed)
	{
		Setup(0, 0x20, 0x60, 0x80, 0x80);
		GSRendererHW::AlphaRanges a = r->UpdateTargetAlphaRange(rt, nullptr, false, true);
		EXPECT_EQ(a.after_min, 0x20);
		EXPECT_EQ(a.after_max, 0x60);
		EXPECT_EQ(a.before_min, 0x80);
		EXPECT_TRUE(rt->alpha_varies);

		// Not covering the target without gaps: the old range widens.
		a = r->UpdateTargetAlphaRange(rt, nullptr, false, false);
		// With no new Setup, the drawn 0x20 to 0x60 joins the stored 0x80, giving 0x20 to 0x80.
		EXPECT_EQ(a.after_min, 0x20);
		EXPECT_EQ(a.after_max, 0x80);

		// Alpha fully masked: unchanged.
		g_texture_cache->RemoveTarget(rt);
		Setup(0xFF000000u, 0x20, 0x60, 0x10, 0x30);
		a = r->UpdateTargetAlphaRange(rt, nullptr, false, true);
		EXPECT_EQ(a.after_min, 0x10);
		EXPECT_EQ(a.after_max, 0x30);

		// A target without 32-bit data keeps bit 7 only.
		g_texture_cache->RemoveTarget(rt);
		Setup(0, 0x90, 0xF0, 0, 0, false);
		a = r->UpdateTargetAlphaRange(rt, nullptr, false, true);
		// 0x90 and 0xF0 both reduce to 0x80, so the two ends meet and alpha no longer varies.
		EXPECT_EQ(a.after_min, 0x80);
		EXPECT_EQ(a.after_max, 0x80);
		EXPECT_FALSE(rt->alpha_varies);

		// DATE keeps the old range in view.
		g_texture_cache->RemoveTarget(rt);
		Setup(0, 0x20, 0x60, 0x80, 0x80);
		a = r->UpdateTargetAlphaRange(rt, nullptr, true, true);
		EXPECT_EQ(a.after_max, 0x80);
		g_texture_cache->RemoveTarget(rt);
	}

	TEST_F(TargetAlphaTest, DepthTargetTakesTheTopByteOfZ)
	{
		GIFRegTEX0 Z = {};
		Z.PSM = PSMZ32;
		GSTextureCache::Target* ds = GSTextureCache::Target::Create(Z, 64, 64, 1.0f, GSTextureCache::DepthStencil, true);
		// An inverted, empty range: neither end can pass the checks below unless the draw sets it.
		ds->alpha_min = 255;
		ds->alpha_max = 0;
		Ctx().ZBUF.U64 = 0;
		Ctx().ZBUF.PSM = PSMZ32;
		Batch(Prim(GS_SPRITE), Sprite(0, 0x12345678), {0, 1});
		r->UpdateTargetAlphaRange(nullptr, ds, false, true);
		// 0x12345678 >> 24 is 0x12, and the sprite has one depth, so both ends agree.
		EXPECT_EQ(ds->alpha_max, 0x12);
		EXPECT_EQ(ds->alpha_min, 0x12);
		g_texture_cache->RemoveTarget(ds);
	}
} // namespace
