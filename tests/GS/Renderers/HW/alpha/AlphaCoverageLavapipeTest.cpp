// Antialiased triangles and lines on a Vulkan device that reads the draw's
// indices in the vertex shader: the renderer takes the coverage of edge
// pixels for alpha as the GS does, and the fringe the software renderer
// draws comes out of the hardware renderer too.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class CoverageAlphaOnLavapipe : public LavapipeOnlyTest
	{
	protected:
		// The device again, with the vertex-shader index buffer allowed.
		void OpenWithIndexBuffer()
		{
			Close();
			GSConfig.DeviceOptionBit = true;
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
		}
	};

	// Over a background of alpha 0x40, antialiased triangles blending by
	// (Cs - Cd) * As + Cd with the coverage for As, ABE set or not, wound both
	// ways, one of them thin, at depth test GEQUAL; with lines, an antialiased
	// strip over them. Without ABE the alpha written is the coverage, with it
	// the vertices' 0x30.
	Stream EdgeStream(bool lines, bool abe = false)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		Sprite(s, 0, 0, 256, 256, 0x40806040, 1);
		s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 0, 1)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_GEQUAL)},
			{GIF_A_D_REG_PRIM, PrimReg(3, true, false, false, abe, true)}});
		auto vertex = [&](u32 r, u32 g, u32 b, float x, float y, u32 z) {
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(r, g, b, 0x30)}, {GIF_A_D_REG_XYZ2, Xyz(x, y, z)}});
		};
		vertex(250, 30, 20, 8.25f, 6.5f, 100), vertex(20, 240, 60, 120.75f, 20.125f, 100), vertex(40, 60, 230, 30.5f, 110.0f, 100);
		vertex(200, 200, 40, 140.0f, 30.5f, 150), vertex(220, 90, 160, 240.5f, 120.25f, 150), vertex(30, 180, 220, 250.0f, 20.0f, 150);
		vertex(255, 255, 255, 10.0f, 250.0f, 200), vertex(0, 128, 255, 200.5f, 140.75f, 200), vertex(255, 0, 90, 40.25f, 130.0f, 200);
		vertex(90, 250, 30, 60.0f, 200.0f, 120), vertex(200, 60, 30, 250.0f, 180.0f, 120), vertex(30, 60, 250, 250.0f, 183.5f, 120);
		if (lines)
		{
			s.Write(GIF_A_D_REG_PRIM, PrimReg(2, true, false, false, abe, true));
			vertex(255, 255, 255, 5.0f, 240.0f, 250), vertex(0, 128, 255, 100.5f, 210.25f, 250), vertex(255, 0, 90, 120.0f, 5.0f, 250);
		}
		return s;
	}

	// The renderer expands both in the vertex shader; but for a few pixels at
	// the corners, every edge pixel outside a triangle or beside a line takes
	// the coverage the software renderer gives it, and only covered pixels
	// write depth.
	TEST_F(CoverageAlphaOnLavapipe, EdgePixelsTakeTheirCoverage)
	{
		OpenWithIndexBuffer();
		ASSERT_TRUE(dev->Features().coverage_alpha);
		const Area frame{PSMCT32, 0, 4, 256, 256, "frame"}, depth{PSMZ32, kZBlock, 4, 256, 256, "depth"};
		for (const bool abe : {false, true})
			for (const float scale : {1.0f, 2.0f})
				for (const bool lines : {false, true})
				{
					const std::string name =
						std::string(lines ? "aa1_lines_" : "aa1_triangles_") + std::to_string(int(scale)) + "x" + (abe ? "_abe" : "");
					SCOPED_TRACE(name);
					const Stream s = EdgeStream(lines, abe);
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					upscale = scale;
					const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
						EXPECT_EQ(r.draw_config.vs.expand,
							static_cast<u8>(lines ? GSDrawConfig::VSExpand::LineAA1 : GSDrawConfig::VSExpand::TriangleAA1));
					});
					ExpectPicturesMatch(name, sw, hw, frame, 1);
					ExpectPicturesMatch(name, sw, hw, depth, 0, 0);
				}
	}
} // namespace
