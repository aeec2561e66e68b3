// Every minification mode of TEX1 with the levels sampled by the device: a
// perspective triangle over a texture of three levels, each level its own
// noise so that reading the wrong one shows, drawn by the hardware renderer
// on lavapipe against the software renderer. Magnification is nearest, so
// the point modes are sampled through the device's own taps and the linear
// ones through the shader's.

#include "LavapipeStreamSupport.h"

using namespace hwlava;

namespace
{
	u64 RegionClamp(u32 minu, u32 maxu, u32 minv, u32 maxv)
	{
		return 2 | (2u << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	// Levels of 64, 32 and 16 texels square; Q falls from 1 to 1/4 across the
	// triangle, so log2(1/Q) runs from 0 to 2 and K moves the range.
	Stream MipmappedTriangle(u32 mmin, u32 k, u64 clamp)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 91);
		UploadTexture(s, kTexBlock + 0x40, 1, PSMCT32, 32, 32, 92);
		UploadTexture(s, kTexBlock + 0x60, 1, PSMCT32, 16, 16, 93);
		const u64 miptbp1 = u64(kTexBlock + 0x40) | (u64(1) << 14) | (u64(kTexBlock + 0x60) << 20) | (u64(1) << 34);
		// MXL 2, MMAG nearest.
		const u64 tex1 = (2u << 2) | (u64(mmin) << 6) | (u64(k & 0xFFF) << 32);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6)}, {GIF_A_D_REG_TEX1_1, tex1},
			{GIF_A_D_REG_MIPTBP1_1, miptbp1}, {GIF_A_D_REG_CLAMP_1, clamp}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 1.0f)},
			{GIF_A_D_REG_ST, St(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(10, 10)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 0.25f)},
			{GIF_A_D_REG_ST, St(1, 0)}, {GIF_A_D_REG_XYZ2, Xyz(250, 20)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 0.5f)},
			{GIF_A_D_REG_ST, St(0, 1)}, {GIF_A_D_REG_XYZ2, Xyz(30, 250)}});
		return s;
	}

	TEST_F(LavapipeOnlyTest, EveryMinificationModeReadsTheLevelsTheSoftwareRendererReads)
	{
		struct Lod
		{
			const char* name;
			u32 k; // sixteenths of a level, 12-bit signed
			u64 clamp;
		};
		const Lod lods[] = {
			{"minified", 0, 0},
			// A quarter level up: the nearest level rounds within the triangle.
			{"quarter_up", 4, 0},
			// Half a level down: the nearer corner is magnified.
			{"half_down", 0xFF8, 0},
			// Through a region, which the texture cache holds as the region alone.
			{"region", 0, RegionClamp(5, 50, 3, 57)},
		};
		for (const Lod& l : lods)
			for (u32 mmin = 0; mmin <= 5; mmin++)
			{
				const std::string name = std::string("mmin") + std::to_string(mmin) + "_" + l.name;
				SCOPED_TRACE(name);
				const Stream s = MipmappedTriangle(mmin, l.k, l.clamp);
				// Level boundaries are where the two may round apart (0.2%).
				ExpectPicturesMatch(name, RunSW(s, Isa::sse4, 0), RunHW(s, true), {PSMCT32, 0, 4, 256, 256}, 2);
			}
	}
} // namespace
