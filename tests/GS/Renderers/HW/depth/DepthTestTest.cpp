// Depth-test emulation: the host test and write, and where depths beyond
// the Z format are clamped.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	// The first vertex takes z0 and the other two take z1, so different arguments give a depth
	// that varies across the triangle. X and Y count sixteenths of a pixel: 256 is 16 pixels.
	std::vector<GSVertex> Triangles(u32 z0, u32 z1)
	{
		std::vector<GSVertex> v(3);
		v[0].X = 0, v[0].Y = 0, v[0].Z = z0;
		v[1].X = 256, v[1].Y = 0, v[1].Z = z1;
		v[2].X = 0, v[2].Y = 256, v[2].Z = z1;
		for (GSVertex& x : v)
			x.Q = 1.0f;
		return v;
	}

	TEST_F(HwRendererTest, DepthClampAndWrites)
	{
		struct Case
		{
			const char* what;
			u64 prim;
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			u32 zpsm;
			bool hasDepth;
			bool zmsk;
			// 0xFFFFFFFF means the vertex depths are left unclamped.
			u32 wantMaxDepth;
			bool wantZclamp;
			float wantMaxDepthF;
			bool wantZwe;
			u32 wantZtst;
		};
		// A sprite has one depth, so 0x12345 can be cut to 0xFFFF at the vertices through
		// max_depth. Triangles running from 0x100 to 0x12345 are clamped per pixel instead,
		// because cutting their vertices would change the slope between them. The limit is then
		// 65535 * 2^-32, about 0.0000153.
		const std::vector<Case> cases = {
			{"16-bit sprites beyond the format", Prim(GS_SPRITE), Sprite(0, 0x12345), {0, 1}, PSMZ16, true, false, 0xFFFF, false, 0.0f, true, ZTST_GEQUAL},
			{"16-bit triangles of varying Z", Prim(GS_TRIANGLELIST), Triangles(0x100, 0x12345), {0, 1, 2}, PSMZ16, true, false, 0xFFFFFFFF, true,
				65535.0f * 0x1p-32f, true, ZTST_GEQUAL},
			{"24-bit in range", Prim(GS_TRIANGLELIST), Triangles(0x100, 0xFFFFFF), {0, 1, 2}, PSMZ24, true, false, 0xFFFFFFFF, false, 0.0f, true,
				ZTST_GEQUAL},
			{"32-bit never clamps", Prim(GS_TRIANGLELIST), Triangles(0, 0xFFFFFFFF), {0, 1, 2}, PSMZ32, true, false, 0xFFFFFFFF, false, 0.0f, true,
				ZTST_GEQUAL},
			{"masked depth does not clamp", Prim(GS_SPRITE), Sprite(0, 0x12345), {0, 1}, PSMZ16, true, true, 0xFFFFFFFF, false, 0.0f, false,
				ZTST_GEQUAL},
			{"no depth target: test always, clamp still by TEST and ZBUF", Prim(GS_SPRITE), Sprite(0, 0x12345), {0, 1}, PSMZ16, false, false, 0xFFFF,
				false, 0.0f, false, ZTST_ALWAYS},
		};
		for (const Case& c : cases)
		{
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_GEQUAL;
			Ctx().ZBUF.U64 = 0;
			Ctx().ZBUF.PSM = c.zpsm;
			Ctx().ZBUF.ZMSK = c.zmsk;
			Batch(c.prim, c.v, c.idx);
			r->draw_config = GSDrawConfig();
			r->SetupDepthTest(c.hasDepth);
			EXPECT_EQ(r->draw_config.cb_vs.max_depth, c.wantMaxDepth) << c.what;
			EXPECT_EQ(r->draw_config.ps.zclamp, c.wantZclamp) << c.what;
			// The loop renews draw_config but not cb_ps. The 24-bit case follows the triangles and
			// wants 0 here, so a limit from an earlier draw must not linger.
			EXPECT_EQ(r->cb_ps.TA_MaxDepth_Af[2], c.wantMaxDepthF) << c.what;
			EXPECT_EQ(r->draw_config.depth.zwe, c.wantZwe) << c.what;
			EXPECT_EQ(r->draw_config.depth.ztst, c.wantZtst) << c.what;
		}
	}

	TEST_F(HwRendererTest, AnAntialiasedLineDrawsWithoutDepthWrites)
	{
		Ctx().TEST.U64 = 0;
		Ctx().TEST.ZTE = 1;
		Ctx().TEST.ZTST = ZTST_ALWAYS;
		Ctx().ZBUF.U64 = 0;
		std::vector<GSVertex> v = Sprite(0, 5);
		// Bit 7 of PRIM turns antialiasing on.
		Batch(Prim(GS_LINELIST) | (1u << 7), v, {0, 1});
		r->draw_config = GSDrawConfig();
		r->SetupDepthTest(true);
		EXPECT_FALSE(r->draw_config.depth.zwe);
		// ZBUF was written as 0, so this mask was put into the cached copy while the draw was
		// being set up.
		EXPECT_EQ(r->cached_ctx.ZBUF.ZMSK, 1u);
	}
} // namespace
