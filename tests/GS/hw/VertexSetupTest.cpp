// How batches reach the device: point size, line and sprite expansion, and
// the half-pixel texture offset.

#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;
	using Topology = GSDrawConfig::Topology;

	TEST_F(HwRendererTest, PointsAtNativeScaleUseThePointSize)
	{
		// The two passes differ only in vs_expand, and the expected values are the same for both:
		// at scale 1 a point stays one hardware point with one index, so the shader expansion must
		// not be picked merely because it is available.
		for (bool vsExpand : {false, true})
		{
			Features().vs_expand = vsExpand;
			Batch(Prim(GS_POINTLIST), {Sprite(0)[0]}, {0});
			// A fresh config on each pass keeps results of the previous setup from satisfying the
			// expectations below.
			r->draw_config = GSDrawConfig();
			r->SetupVertexConstants(1.0f, 0.5f, 0.5f, false, false);
			EXPECT_EQ(r->draw_config.topology, Topology::Point);
			EXPECT_TRUE(r->draw_config.vs.point_size);
			EXPECT_EQ(r->draw_config.cb_vs.point_size[0], 1.0f);
			EXPECT_EQ(r->draw_config.nindices, 1u);
		}
		// Upscaled without hardware point size: the vertex shader makes quads.
		Batch(Prim(GS_POINTLIST), {Sprite(0)[0]}, {0});
		r->draw_config = GSDrawConfig();
		r->SetupVertexConstants(2.0f, 0.25f, 0.25f, false, false);
		EXPECT_EQ(r->draw_config.topology, Topology::Triangle);
		EXPECT_EQ(r->draw_config.vs.expand, static_cast<u8>(GSDrawConfig::VSExpand::Point));
		EXPECT_EQ(r->draw_config.nindices, 6u);
		// The size is not the target scale here: a scale of 2 with both factors at 0.25 gives 4,
		// whereas the native case above gives 1.
		EXPECT_EQ(r->draw_config.cb_vs.point_size[0], 4.0f);
	}

	TEST_F(HwRendererTest, LineIndicesExpandInPlaceToQuads)
	{
		Features().vs_expand = true;
		std::vector<GSVertex> v = Sprite(0);
		// Sprite yields two vertices, so a third is added to make index 2 valid. The second line
		// then runs backwards from it to the shared vertex 1.
		v.push_back(v[0]);
		Batch(Prim(GS_LINELIST), v, {0, 1, 2, 1});
		r->draw_config = GSDrawConfig();
		r->SetupVertexConstants(2.0f, 0.5f, 0.5f, false, false);
		ASSERT_EQ(r->draw_config.nindices, 12u);
		const std::vector<u16> got(r->draw_config.indices, r->draw_config.indices + 12);
		EXPECT_EQ(got, (std::vector<u16>{0, 1, 6, 1, 6, 7, 8, 9, 6, 9, 6, 7}));
		EXPECT_EQ(r->draw_config.topology, Topology::Triangle);
		EXPECT_EQ(r->draw_config.indices_per_prim, 6u);
	}

	TEST_F(HwRendererTest, SpritesWithoutShaderExpansionBecomeTriangles)
	{
		// Corners are passed in pixels and stored in sixteenths: 1, 2 to 9, 10 becomes X 16 to 144
		// and Y 32 to 160.
		std::vector<GSVertex> v = Sprite(0x11223344, 7, 1, 2, 9, 10);
		std::vector<GSVertex> w = Sprite(0x55667788, 9, 20, 30, 40, 50);
		v[0].U = 16, v[0].V = 32, v[1].U = 160, v[1].V = 320;
		v.insert(v.end(), w.begin(), w.end());
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1, 2, 3});
		r->draw_config = GSDrawConfig();
		r->SetupVertexConstants(1.0f, 0.5f, 0.5f, false, false);
		ASSERT_EQ(r->draw_config.nverts, 8u);
		ASSERT_EQ(r->draw_config.nindices, 12u);
		EXPECT_EQ(r->draw_config.topology, Topology::Triangle);
		const GSVertex* o = r->draw_config.verts;
		// Corners of the first sprite, all with the second vertex's colour and depth.
		const u16 xs[4] = {16, 144, 16, 144}, ys[4] = {32, 32, 160, 160}, us[4] = {16, 160, 16, 160}, vs[4] = {32, 32, 320, 320};
		for (int i = 0; i < 4; i++)
		{
			EXPECT_EQ(o[i].X, xs[i]) << i;
			EXPECT_EQ(o[i].Y, ys[i]) << i;
			EXPECT_EQ(o[i].U, us[i]) << i;
			EXPECT_EQ(o[i].V, vs[i]) << i;
			EXPECT_EQ(o[i].RGBA_U32, 0x11223344u);
			EXPECT_EQ(o[i].Z, 7u);
		}
		// Vertices 4 to 7 belong to the second sprite, from its first corner at 4 to the opposite
		// one at 7.
		EXPECT_EQ(o[4].X, 20 * 16);
		EXPECT_EQ(o[7].Y, 50 * 16);
		const std::vector<u16> got(r->draw_config.indices, r->draw_config.indices + 12);
		EXPECT_EQ(got, (std::vector<u16>{0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7}));
	}

	TEST_F(HwRendererTest, WideLinesAreDrawnAtTheTargetScale)
	{
		// An untextured line: no source set the scale factors.
		std::vector<GSVertex> v = Sprite(0);
		for (const bool hw_lines : {false, true})
		{
			Features().line_expand = hw_lines;
			Features().vs_expand = true;
			Batch(Prim(GS_LINELIST), v, {0, 1});
			r->draw_config = GSDrawConfig();
			// Cleared on each pass, so a scale found afterwards was written by this call and not
			// left by the other line mode.
			r->cb_ps = {};
			r->SetupVertexConstants(3.0f, 0.5f, 0.5f, false, false);
			EXPECT_EQ(r->draw_config.line_expand, hw_lines);
			EXPECT_EQ(r->cb_ps.ScaleFactor[2], hw_lines ? 3.0f : 0.0f);
		}
	}

	TEST_F(HwRendererTest, HalfPixelTextureOffset)
	{
		std::vector<GSVertex> v = Sprite(0);
		v[0].U = 8;
		Batch(Prim(GS_SPRITE, 0, true) | (1u << 8), v, {0, 1});
		GSConfig.HalfPixelOffsetMode = 2;
		GSConfig.UpscaleMultiplier = 1.0f;
		// An upscale multiplier of 1 gives no offset even though the scale passed in is 2.
		EXPECT_EQ(r->GetHalfPixelTextureOffset(2.0f).x, 0.0f);
		GSConfig.UpscaleMultiplier = 2.0f;
		EXPECT_EQ(r->GetHalfPixelTextureOffset(2.0f).x, 4.0f);
		GSConfig.HalfPixelOffsetMode = 3;
		EXPECT_EQ(r->GetHalfPixelTextureOffset(2.0f).y, 8.0f);
		// The multiplier is still 2 here, so in this mode a scale argument of 1 is enough to
		// remove the offset.
		EXPECT_EQ(r->GetHalfPixelTextureOffset(1.0f).y, 0.0f);
	}
} // namespace
