// Shuffles whose texture lies inside a target away from its base, through the
// hardware renderer on lavapipe: once the texture cache is read back, local
// memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ShuffleRegionOnLavapipe : public HWOnLavapipe
	{
	protected:
		void SetUp() override
		{
			if (SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}
	};

	// A 512 x 64 picture drawn 16-bit at width 8, then 8-wide strips at page 4 with FBW 2, each
	// taking the 8 columns after it, the texture read at the picture's width.
	Stream StripShuffle()
	{
		Stream s = BaseSetup(PSMCT16, 0x30, 8);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadTexture(s, 0x2000, 8, PSMCT32, 512, 64, 21);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 8, PSMCT32, 9, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(512, 64)}, {GIF_A_D_REG_XYZ2, Xyz(512, 64)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(4, 2, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(4 * 32, 8, PSMCT16, 7, 6, 1, 1)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		for (int x = 0; x < 128; x += 16)
			s.AD({{GIF_A_D_REG_UV, Uv(float(x + 8), 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(x), 0)}, {GIF_A_D_REG_UV, Uv(float(x + 16), 64)},
				{GIF_A_D_REG_XYZ2, Xyz(float(x + 8), 64)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT16));
		return s;
	}

	TEST_F(ShuffleRegionOnLavapipe, StripsOfAWideTargetReadFromMemoryEqualTheSoftwareRenderer)
	{
		const Stream s = StripShuffle();
		const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
		GSConfig.UserHacks_TextureInsideRt = 0;
		const std::vector<u8> hw = RunHW(s);
		ExpectMemoryEqual("strips_inside_rt_0", sw, hw, {PSMCT16, 0, 8, 512, 64});
	}
} // namespace
