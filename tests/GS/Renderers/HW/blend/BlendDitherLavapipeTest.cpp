// Dither on blends whose last term, Cd, the device's blend unit adds: the GS
// dithers the blended sum, so a negative step lowers what Cd brings too.
// Under the options the program builds from its default settings at each
// scale, the 16-bit frame matches the software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using hwstreams::AlphaBlend;

namespace
{
	// The dither matrix the GS library loads by default.
	constexpr u64 kDefaultDimx = 0x4 | (0x2 << 4) | (0x5 << 8) | (0x3 << 12) | (0x0ull << 16) | (0x6ull << 20) | (0x1ull << 24) |
								 (0x7ull << 28) | (0x5ull << 32) | (0x3ull << 36) | (0x4ull << 40) | (0x2ull << 44) | (0x1ull << 48) |
								 (0x7ull << 52) | (0x0ull << 56) | (0x6ull << 60);

	// A 32 x 16 sprite of colour rgba blended by alpha over the background
	// of a dithered 16-bit frame with COLCLAMP 1.
	Stream DitheredBlend(u64 alpha, u32 r, u32 g, u32 b, u32 a)
	{
		Stream s = Background(BaseSetup(PSMCT16, PSMZ16));
		s.AD({{GIF_A_D_REG_DIMX, kDefaultDimx}, {GIF_A_D_REG_DTHE, 1}, {GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_ALPHA_1, alpha}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(r, g, b, a)}, {GIF_A_D_REG_XYZ2, Xyz(8, 8)},
			{GIF_A_D_REG_XYZ2, Xyz(40, 24)}});
		return s;
	}

	TEST_F(ScalesLavapipe, DitherOnABlendTheDeviceFinishesKeepsItsNegativeSteps)
	{
		const struct
		{
			const char* name;
			Stream stream;
		} cases[] = {
			{"cs_fix_128_plus_cd", DitheredBlend(AlphaBlend(0, 2, 2, 1, 0x80), 0, 140, 16, 0x80)},
			{"cs_fix_64_plus_cd", DitheredBlend(AlphaBlend(0, 2, 2, 1, 0x40), 2, 90, 200, 0x80)},
			{"cs_as_plus_cd", DitheredBlend(AlphaBlend(0, 2, 0, 1), 1, 60, 250, 0x30)},
			{"cd_minus_cs_fix", DitheredBlend(AlphaBlend(2, 0, 2, 1, 0x80), 3, 4, 5, 0x80)},
		};
		for (const ProgramSettings& p : kProgramSettings)
			for (int scale = 1; scale <= 5; scale++)
			{
				OpenWithProgramOptions(p, scale);
				for (const auto& c : cases)
				{
					SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale) + "x under " + p.name);
					const std::vector<u8> sw = RunSW(c.stream, Isa::sse4, 0);
					const std::vector<u8> hw = RunHW(c.stream);
					ExpectMemoryEqual(std::string(c.name) + "_" + std::to_string(scale) + "x", sw, hw, {PSMCT16, 0, 4, 48, 32});
				}
			}
	}
} // namespace
