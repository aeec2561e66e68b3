// A palette drawn into a target on the GPU and then loaded for an 8-bit
// texture, through the hardware renderer on lavapipe against the software
// renderer. With PaletteTargetOffsetMode 1 the palette is read from the
// target, for point-sampled and bilinear reads alike.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class DrawnPaletteOnLavapipe : public LavapipeOnlyTest
	{
	};

	constexpr u32 kColoursBlock = 330 * 32;
	constexpr u32 kPalettePage = 340;

	// 8-bit indices magnified twice onto the frame through a 16 x 16 palette
	// that a draw wrote: the palette's memory holds other colours.
	Stream DrawnPalette(bool bilinear)
	{
		Stream s = Background(BaseSetup(PSMCT32, PSMZ32, 4));
		UploadTexture(s, kTexBlock, 2, PSMT8, 64, 64, 5);
		s.Upload(kColoursBlock, 1, PSMCT32, 0, 0, 16, 16, Noise(16 * 16 * 4, 9));
		s.Upload(kPalettePage * 32, 1, PSMCT32, 0, 0, 16, 16, Noise(16 * 16 * 4, 10));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kPalettePage, 1, PSMCT32));
		Blit(s, kColoursBlock, 1, PSMCT32, 4, 4, 0, 0, 0, 0, 16, 16);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 2, PSMT8, 6, 6, 1, 1, kPalettePage * 32, PSMCT32, 1)},
			{GIF_A_D_REG_TEX1_1, bilinear ? (1u << 5) | (1u << 6) : 0u}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(128, 128)}});
		return s;
	}

	TEST_F(DrawnPaletteOnLavapipe, APaletteADrawWroteIsReadFromItsTarget)
	{
		GSConfig.PaletteTargetOffsetMode = 1;
		for (const bool bilinear : {false, true})
		{
			SCOPED_TRACE(bilinear ? "bilinear" : "point");
			const Stream s = DrawnPalette(bilinear);
			ExpectPicturesMatch(bilinear ? "drawn_palette_bilinear" : "drawn_palette_point", RunSW(s, Isa::sse4, 0), RunHW(s),
				{PSMCT32, 0, 4, 128, 128});
		}
	}
} // namespace
