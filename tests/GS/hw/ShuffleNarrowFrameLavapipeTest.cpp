// Textures read from inside a wider target, through the hardware renderer on
// lavapipe: a 16-bit picture shuffled in place by a narrow frame in 8-wide
// strips each taking the 8 columns after them, and a piece copied out of a
// 32-bit picture. Once the texture cache is read back, local memory equals
// the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"
#include "ViewShuffleStreams.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class NarrowShuffleOnLavapipe : public LavapipeOnlyTest
	{
	};

	TEST_F(NarrowShuffleOnLavapipe, StripsOfTheTargetsOwnPixelsEqualTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 fbw;
			int rows;
		};
		// FBW below 3 looks the frame up at the wide target's width, 3 at its own.
		const Case cases[] = {
			{"two_pages_wide", 2, 64},
			{"one_page_wide", 1, 64},
			{"three_pages_wide", 3, 64},
			{"two_pages_wide_half_a_page", 2, 32},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = StripShuffle(c.fbw, c.rows);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			// The texture is found inside the wide target, the frame too.
			GSConfig.TextureInsideTargetLevel = 1;
			const std::vector<u8> hw = RunHW(s);
			GSConfig.TextureInsideTargetLevel = 0;
			ExpectMemoryEqual(c.name, sw, hw, {PSMCT16, 0, 8, 512, 64});
		}
	}

	// A 512 x 64 picture drawn 32-bit at width 8, then a 64 x 32 piece of it, read through a texture
	// based at page tpage, copied into a one-page frame elsewhere.
	Stream PieceCopy(u32 tpage)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 8);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadTexture(s, 0x2000, 8, PSMCT32, 512, 64, 33);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 8, PSMCT32, 9, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(512, 64)}, {GIF_A_D_REG_XYZ2, Xyz(512, 64)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(32, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tpage * 32, 8, PSMCT32, 6, 5, 1, 1)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT32));
		return s;
	}

	TEST_F(NarrowShuffleOnLavapipe, APieceReadFromInsideATargetEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 tpage;
		};
		const Case cases[] = {
			{"page_4", 4},
			{"second_page_row", 10},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = PieceCopy(c.tpage);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			GSConfig.TextureInsideTargetLevel = 1;
			const std::vector<u8> hw = RunHW(s);
			GSConfig.TextureInsideTargetLevel = 0;
			ExpectMemoryEqual(c.name, sw, hw, {PSMCT32, 32 * 32, 1, 64, 32, "copy"});
		}
	}
} // namespace
