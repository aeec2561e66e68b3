// A local-to-local move into part of an uploaded texture, then draws from
// and into that texture, under the options the program builds from its
// default settings at each scale: the frame matches the software renderer's
// byte for byte, and the validation layer reports nothing.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using hwstreams::Move;

namespace
{
	constexpr u32 kTexFbp = kTexBlock / 32;

	// The 16 x 16 texture at kTexBlock drawn texel for texel at (x, 40).
	void DrawTexture(Stream& s, float x)
	{
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 4, 4, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(x, 40)}, {GIF_A_D_REG_UV, Uv(16, 16)}, {GIF_A_D_REG_XYZ2, Xyz(x + 16, 56)}});
	}

	// A 16 x 16 texture at kTexBlock, a flat 16 x 4 sprite at the frame's
	// corner moved into its rows 0-3, the texture drawn; into_rows_8_12 then
	// draws a sprite of another colour into the texture's rows 8-12 and the
	// texture once more.
	Stream MoveIntoTexture(bool into_rows_8_12)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 16, 16, 41);
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 40, 90, 128)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(16, 4)}});
		Move(s, 0, 4, PSMCT32, 0, 0, kTexBlock, 1, PSMCT32, 0, 0, 16, 4);
		DrawTexture(s, 40);
		if (into_rows_8_12)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(kTexFbp, 1, PSMCT32)}, {GIF_A_D_REG_PRIM, PrimReg(6)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(30, 220, 60, 128)}, {GIF_A_D_REG_XYZ2, Xyz(0, 8)}, {GIF_A_D_REG_XYZ2, Xyz(16, 12)}});
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
			DrawTexture(s, 60);
		}
		return s;
	}

	TEST_F(ScalesLavapipe, MoveIntoPartOfAnUploadedTextureKeepsTheRestAtEveryScale)
	{
		const struct
		{
			const char* name;
			bool into_rows_8_12;
		} cases[] = {{"move_then_draw_from", false}, {"move_draw_from_draw_into_draw_from", true}};
		for (const ProgramSettings& p : kProgramSettings)
			for (int scale = 1; scale <= 5; scale++)
		{
			OpenWithProgramOptions(p, scale);
			for (const auto& c : cases)
			{
				SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale) + "x under " + p.name);
				const Stream s = MoveIntoTexture(c.into_rows_8_12);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				const std::vector<u8> hw = RunHW(s);
				ExpectMemoryEqual(std::string(c.name) + "_" + std::to_string(scale) + "x", sw, hw, {PSMCT32, 0, 4, 80, 64});
			}
		}
	}
} // namespace
