// Tall clears drawn one page wide in parts, through the hardware renderer on
// lavapipe: the parts it holds back and writes later leave local memory as
// the software renderer's, byte for byte, whatever blend and depth each part
// writes with.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	struct Part
	{
		u64 alpha = 0; // ALPHA register; blending is on when not 0
		u32 rgba = 0x40402010u;
		u32 z = 0x1234;
	};

	// Four parts of 64 x 1024 (32 pages of colour and of depth each), the next
	// part's frame and depth one part on, then a small sprite elsewhere.
	Stream TallClear(const std::vector<Part>& parts, bool pabe = false, bool fba = false)
	{
		Stream s;
		s.AD({{GIF_A_D_REG_PRMODECONT, 1}, {GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 2047)}, {GIF_A_D_REG_XYOFFSET_1, 0},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)}, {GIF_A_D_REG_FBA_1, fba},
			{GIF_A_D_REG_SCANMSK, 0}, {GIF_A_D_REG_DTHE, 0}, {GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_PABE, pabe}});
		for (size_t p = 0; p < parts.size(); p++)
		{
			const Part& t = parts[p];
			const u32 page = static_cast<u32>(p) * 32;
			const u32 c = t.rgba;
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(page, 1, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100 + page, PSMZ32)},
				{GIF_A_D_REG_ALPHA_1, t.alpha}, {GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, t.alpha != 0)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0, t.z)},
				{GIF_A_D_REG_XYZ2, Xyz(64, 1024, t.z)}});
		}
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x180, 1, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x1C0, PSMZ32, true)}, {GIF_A_D_REG_ALPHA_1, 0}});
		Sprite(s, 0, 0, 8, 8, 0x11223344u);
		return s;
	}

	class SplitClearOnLavapipe : public LavapipeOnlyTest
	{
	};

	TEST_F(SplitClearOnLavapipe, PartsHeldBackEqualTheSoftwareRenderer)
	{
		const u64 halved = AlphaBlend(0, 2, 2, 2, 64); // (Cs - 0) * FIX + 0, FIX one half
		const u64 byAlpha = AlphaBlend(0, 2, 0, 2);    // (Cs - 0) * As + 0
		const Part plain{}, half{halved}, deeper{0, 0x40402010u, 0x5678};
		struct Case
		{
			std::string name;
			Stream stream;
		};
		const Case cases[] = {
			{"plain", TallClear({plain, plain, plain, plain})},
			{"blended_middle", TallClear({plain, half, half, plain})},
			{"blended_first", TallClear({half, plain, plain, plain})},
			{"pabe_low_alpha", TallClear({half, half, half, half}, true)},
			{"by_alpha_with_fba", TallClear({{byAlpha}, {byAlpha}, {byAlpha}, {byAlpha}}, false, true)},
			{"deeper_middle", TallClear({plain, deeper, plain, plain})},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), Area{PSMCT32, 0, 1, 64, 2048});
		}
	}
} // namespace
