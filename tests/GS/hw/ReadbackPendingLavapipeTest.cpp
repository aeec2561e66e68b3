// A drawn target is written over in part from the EE, then read back or read
// by a small sprite drawn on the CPU: the drawn pixels outside the upload
// reach local memory and the uploaded ones are not overwritten. Once the
// texture cache is read back, local memory equals the software renderer's
// byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ReadbackPendingOnLavapipe : public LavapipeOnlyTest
	{
	};

	struct Piece
	{
		int x, y, w, h;
	};

	// A 128 x 64 picture drawn at width 4, then w x h of it written from the EE.
	Stream DrawnThenUploaded(const Piece& up)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 41);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 128, 64);
		s.Upload(0, 4, PSMCT32, up.x, up.y, up.w, up.h, Noise(size_t(up.w) * up.h * 4, 7));
		return s;
	}

	// Then a 32 x 32 sprite into another buffer reading the picture from (u, v).
	Stream ThenSprite(const Piece& up, int u, int v)
	{
		Stream s = DrawnThenUploaded(up);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(16, 2, PSMCT32));
		Blit(s, 0, 4, PSMCT32, 8, 8, u, v, 0, 0, 32, 32);
		return s;
	}

	// Then a 32 x 32 sprite reading the picture's memory from (u, v) as 8-bit indices through a palette.
	Stream ThenPaletteSprite(const Piece& up, u32 psm, int u, int v)
	{
		Stream s = DrawnThenUploaded(up);
		UploadClut(s);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(16, 2, PSMCT32));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, 4, psm, 8, 8, 1, 1, kClutBlock, PSMCT32, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(float(u), float(v))}, {GIF_A_D_REG_XYZ2, Xyz(0.0f, 0.0f, 0)}, {GIF_A_D_REG_UV, Uv(float(u + 32), float(v + 32))},
			{GIF_A_D_REG_XYZ2, Xyz(32.0f, 32.0f, 0)}});
		return s;
	}

	constexpr Piece kInsidePage{64, 16, 32, 32};
	constexpr Piece kWholePage{0, 0, 64, 32};

	TEST_F(ReadbackPendingOnLavapipe, DrawnPixelsOutsideAnUploadReachLocalMemory)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"part_of_two_pages", DrawnThenUploaded(kInsidePage)},
			{"a_whole_page", DrawnThenUploaded(kWholePage)},
			{"one_row", DrawnThenUploaded(Piece{8, 40, 100, 1})},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 160});
		}
	}

	TEST_F(ReadbackPendingOnLavapipe, ASpriteDrawnOnTheCpuReadsTheNewestPixels)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"texels_all_uploaded", ThenSprite(kInsidePage, 64, 16)},
			{"texels_partly_uploaded", ThenSprite(kInsidePage, 48, 8)},
			{"texels_none_uploaded", ThenSprite(kInsidePage, 0, 0)},
			{"palette_texels_in_an_uploaded_page", ThenPaletteSprite(kWholePage, PSMT8, 0, 0)},
			{"alpha_palette_texels_beside_an_upload", ThenPaletteSprite(kInsidePage, PSMT8H, 0, 0)},
			{"alpha_palette_texels_partly_uploaded", ThenPaletteSprite(kInsidePage, PSMT8H, 48, 8)},
			{"alpha_palette_texels_all_uploaded", ThenPaletteSprite(kInsidePage, PSMT8H, 64, 16)},
		};
		Reopen([](GSOptions& o) {
			o.CpuSpriteRenderSize = 2;
			o.CpuSpriteRenderLevel = 2;
			o.UserHacks_CPUCLUTRender = 1;
		});
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 160});
		}
	}
} // namespace
