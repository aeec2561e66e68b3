// Texture coordinates through the hardware renderer on lavapipe against the
// software renderer: a texture at a target's own base whose TEX0 size is a
// corner of the wider, taller target, and shuffles through a 16-bit view of a
// wider 32-bit target, where normalised coordinates and region bounds are
// fractions of TEX0's size, not of the texture's; and upscaled triangles and
// sprites, read back at the GS's resolution, reading the texels the GS reads.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"
#include "SourceReadStreams.h"
#include "ViewShuffleStreams.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TexCoordScaleOnLavapipe : public LavapipeOnlyTest
	{
	};

	// Read through normalised coordinates unless a case says otherwise.
	struct CornerRead : SpriteRead
	{
		CornerRead(u64 clamp, bool st = true, u64 tex1 = 0, float u0 = 0, float v0 = 0, float u1 = 128, float v1 = 64)
			: SpriteRead{clamp, st, tex1, u0, v0, u1, v1}
		{
		}
	};

	// A 512 x 64 noise picture drawn at width 8 into the target at page 0, then the 64 x 32
	// texture at the same base (the target's top-left corner) read over a 128 x 64 sprite of a
	// frame two pages wide at page 32.
	Stream CornerOfATarget(const CornerRead& r)
	{
		Stream s = NoiseInTarget(6, 71);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(32, 2, PSMCT32));
		ReadSprite(s, r, 0, 8, 6, 5, 128, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT32));
		return s;
	}

	const Area kFrame{PSMCT32, 32 * 32, 2, 128, 64, "read"};

	TEST_F(TexCoordScaleOnLavapipe, CoordinatesAndBoundsAreFractionsOfTheTexturesOwnSize)
	{
		struct Case
		{
			const char* name;
			CornerRead read;
			bool upscaled_too;
		};
		const Case cases[] = {
			// Texels past 63 and 31 take the texture's last column and row, not the target's next ones.
			{"st_clamp", {Clamp(1, 1)}, true},
			{"st_inside", {Clamp(1, 1), true, 0, 8, 4, 56, 28}, true},
			{"st_repeat", {Clamp(0, 0), true, 0, 16, 8, 144, 72}, true},
			{"st_region_clamp", {Clamp(2, 2, 8, 40, 4, 20)}, true},
			// u: (u & 15) | 16, v: (v & 7) | 8.
			{"st_region_repeat", {Clamp(3, 3, 15, 16, 7, 8)}, true},
			{"uv_region_clamp", {Clamp(2, 2, 8, 40, 4, 20), false}, true},
			{"uv_region_clamp_u_clamp_v", {Clamp(2, 1, 8, 40), false}, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = CornerOfATarget(c.read);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			ExpectMemoryEqual(c.name, sw, RunHW(s), kFrame);
			if (c.upscaled_too)
				ExpectMemoryEqual(std::string(c.name) + "_x2", sw, RunHWAt(s, 2.0f), kFrame);
		}
	}

	TEST_F(TexCoordScaleOnLavapipe, LinearFilteringOfACornerOfATarget)
	{
		struct Case
		{
			const char* name;
			CornerRead read;
		};
		// 64 x 32 texels magnified onto 128 x 64 pixels: the last pixels' taps reach past the edge.
		const Case cases[] = {
			{"st_clamp", {Clamp(1, 1), true, kLinear, 0, 0, 64, 32}},
			{"st_region_clamp", {Clamp(2, 2, 8, 40, 4, 20), true, kLinear, 0, 0, 64, 32}},
			{"uv_region_clamp", {Clamp(2, 2, 8, 40, 4, 20), false, kLinear, 0, 0, 64, 32}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = CornerOfATarget(c.read);
			ExpectPicturesMatch(std::string("corner_linear_") + c.name, RunSW(s, Isa::sse4, 0), RunHW(s), kFrame);
		}
	}
	// A 64 x 64 noise texture in local memory on a triangle pair over (0, 0)-(128, 128) of the
	// frame, its corners at texels (u0, v0) and (u1, v1), in UV or ST coordinates.
	Stream TexturedTriangles(bool st, float u0, float v0, float u1, float v1, bool linear)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 73);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, linear ? kLinear : 0}, {GIF_A_D_REG_CLAMP_1, Clamp(1, 1)}, {GIF_A_D_REG_PRIM, PrimReg(4, false, true, false, false, false, !st)}});
		const float xs[4] = {0, 128, 0, 128}, ys[4] = {0, 0, 128, 128};
		const float us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
		for (int i = 0; i < 4; i++)
		{
			if (st)
				s.AD({{GIF_A_D_REG_ST, St(us[i] / 64, vs[i] / 64)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			else
				s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(us[i], vs[i])}});
			s.AD({{GIF_A_D_REG_XYZ2, Xyz(xs[i], ys[i])}});
		}
		return s;
	}

	TEST_F(TexCoordScaleOnLavapipe, UpscaledTexturedTrianglesReadTheTexelsOfTheirPixels)
	{
		struct Case
		{
			const char* name;
			bool st;
			float u0, v0, u1, v1;
			bool linear;
			bool upscaled_too;
		};
		const Case cases[] = {
			{"uv_magnified", false, 0, 0, 64, 64, false, true},
			{"st_magnified", true, 0, 0, 64, 64, false, true},
			{"uv_one_to_one", false, 0, 0, 128, 128, false, true},
			{"uv_linear", false, 0, 0, 64, 64, true, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = TexturedTriangles(c.st, c.u0, c.v0, c.u1, c.v1, c.linear);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			ExpectPicturesMatch(std::string("triangles_") + c.name, sw, RunHW(s), {PSMCT32, 0, 4, 128, 128});
			if (c.upscaled_too)
				ExpectPicturesMatch(std::string("triangles_") + c.name + "_x2", sw, RunHWAt(s, 2.0f), {PSMCT32, 0, 4, 128, 128});
		}
	}

	// A 128 x 64 picture drawn 32-bit at page 2 (two pages wide, two page rows), a 64 x 32 one at
	// page 0, then the frame at page 0 seen as 16-bit drawn with fbmsk from a 16-bit 64 x 64 view
	// based tpage pages into the wide picture, in ST coordinates.
	Stream StViewShuffle(u32 tpage, u32 fbmsk, const std::vector<Piece>& pieces)
	{
		Stream s = PicturesUnderAView();
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0((2 + tpage) * 32, 1, PSMCT16, 6, 6, 1, 1)}, {GIF_A_D_REG_CLAMP_1, Clamp(1, 1)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true)}});
		DrawPieces(s, pieces, false, true);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(TexCoordScaleOnLavapipe, ShufflesThroughAViewOfAWiderTargetReadWhereTheGSReads)
	{
		struct Case
		{
			const char* name;
			u32 fbmsk;
			float du;
		};
		// The view's texture is the whole 32-bit target: twice as wide in 16-bit texels as TEX0's 64.
		const Case cases[] = {
			{"kind2_strips", 0, 8},
			{"kind1_strips", 0xFF, 0},
		};
		for (const Case& c : cases)
			for (u32 tpage : {0u, 1u, 2u})
			{
				const std::string name = std::string(c.name) + "_page" + std::to_string(tpage);
				SCOPED_TRACE(name);
				const Stream s = StViewShuffle(tpage, c.fbmsk, Strips(c.du));
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				GSConfig.TextureInsideTargetLevel = 1;
				const std::vector<u8> hw = RunHW(s);
				GSConfig.TextureInsideTargetLevel = 0;
				ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
			}
	}
} // namespace
