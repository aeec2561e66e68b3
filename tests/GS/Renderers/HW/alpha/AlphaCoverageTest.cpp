// Antialiased lines and triangles on a device that draws coverage alpha
// (the fake device's flag): the pixel shader and the vertex shader take the
// coverage, lines stop writing depth, depth-writing triangles test depth in
// the shader; without the flag every pixel counts as covered.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	constexpr u64 AA1 = u64(1) << 7;
	using Expand = GSDrawConfig::VSExpand;

	class CoverageAlphaBranchTest : public hwtest::HwRendererTest
	{
	};

	TEST_F(CoverageAlphaBranchTest, AntialiasedDrawsTakeTheDevicesCoverageOrTheFullCoverageFallback)
	{
		struct Case
		{
			const char* what;
			bool device, line, zwrite;
			u32 aa1, expand;
			bool zwe, fixed_one_a;
		};
		const Case cases[] = {
			{"line, coverage on the device", true, true, true, GSRendererHW::PS_AA1_LINE, static_cast<u32>(Expand::LineAA1), false, false},
			{"triangles writing depth", true, false, true, GSRendererHW::PS_AA1_TRIANGLE_SW_Z, static_cast<u32>(Expand::TriangleAA1), true, false},
			{"triangles, depth masked", true, false, false, GSRendererHW::PS_AA1_TRIANGLE, static_cast<u32>(Expand::TriangleAA1), false, false},
			{"line, no device coverage", false, true, true, 0, 0, false, true},
			{"triangles, no device coverage", false, false, true, 0, 0, true, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			Features().coverage_alpha = c.device;
			Features().texture_barrier = true;
			Features().vs_expand = true;
			PlainFrame();
			Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24) | (u64(c.zwrite ? 0 : 1) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_GEQUAL;
			// Depth varying over the triangles: some pixel may fail the test.
			const std::vector<GSVertex> v = {Vtx(0, 0, 0x80), Vtx(320, 16, 0x80), Vtx(16, 320, 0x80, 0, 0, 1, 5)};
			if (c.line)
				PrepareDraw(*r, Prim(GS_LINESTRIP) | AA1, {v[0], v[1]}, {0, 1});
			else
				PrepareDraw(*r, Prim(GS_TRIANGLELIST) | AA1, v, {0, 1, 2});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u);
			const GSDrawConfig& d = dev->draws[0];
			EXPECT_EQ(r->IsCoverageAlphaSupported(), c.device);
			EXPECT_EQ(d.ps.aa1, c.aa1);
			EXPECT_EQ(d.vs.expand, c.expand);
			EXPECT_EQ(d.depth.zwe != 0, c.zwe);
			EXPECT_EQ(d.ps.fixed_one_a != 0, c.fixed_one_a);
			if (c.device && c.line)
			{
				EXPECT_EQ(r->cached_ctx.ZBUF.ZMSK, 1u) << "an antialiased line writes no depth";
			}
			if (c.aa1 == GSRendererHW::PS_AA1_TRIANGLE_SW_Z)
			{
				// The depth test moves into the shader, which needs the frame between barriers.
				EXPECT_EQ(d.depth.ztst, static_cast<u32>(ZTST_ALWAYS));
				EXPECT_EQ(d.ps.ztst, static_cast<u32>(ZTST_GEQUAL));
				EXPECT_TRUE(d.require_one_barrier || d.require_full_barrier);
			}
		}
	}
} // namespace
