// A plain 16-bit copy between the 16-bit views of two 32-bit targets, after a shuffle
// with the same texture left a cached texture standing for the source target's 32-bit
// texels: the copy reads the 16-bit pixels, and local memory equals the software
// renderer's.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class KindTenShuffleOnLavapipe : public LavapipeOnlyTest
	{
	};

	struct Copy
	{
		float x0, y0, x1, y1, u0, v0, u1, v1;
	};

	// Pictures drawn 32-bit at pages 0 (A) and 2 (B); strips of A's 16-bit view shuffled
	// into B's; then, under another CLAMP so the batch ends, one sprite copying A's
	// 16-bit view into B's.
	Stream CopyAfterShuffle(const Copy& c, u32 fbmsk)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63));
		UploadTexture(s, 0x2000, 1, PSMCT32, 64, 64, 53);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		for (const u32 page : {0u, 2u})
		{
			const float v0 = page ? 32.0f : 0.0f;
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(page, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, v0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_UV, Uv(64, v0 + 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		}
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(2, 1, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, 1, PSMCT16, 6, 6, 1, 1)},
			{GIF_A_D_REG_CLAMP_1, 1 | (1 << 2)}, {GIF_A_D_REG_PRIM, sprite}});
		for (float x = 0; x < 64; x += 16)
			s.AD({{GIF_A_D_REG_UV, Uv(x + 8, 0)}, {GIF_A_D_REG_XYZ2, Xyz(x, 0)}, {GIF_A_D_REG_UV, Uv(x + 16, 64)}, {GIF_A_D_REG_XYZ2, Xyz(x + 8, 64)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(2, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_CLAMP_1, 0}, {GIF_A_D_REG_UV, Uv(c.u0, c.v0)},
			{GIF_A_D_REG_XYZ2, Xyz(c.x0, c.y0)}, {GIF_A_D_REG_UV, Uv(c.u1, c.v1)}, {GIF_A_D_REG_XYZ2, Xyz(c.x1, c.y1)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(KindTenShuffleOnLavapipe, ASixteenBitCopyAfterAShuffleOfTheSameTextureEqualsTheSoftwareRenderer)
	{
		// Given the shuffle's texture, the copy would count as a shuffle between 32-bit
		// targets and read 32-bit texels at 16-bit coordinates.
		const struct
		{
			const char* name;
			Copy copy;
			u32 fbmsk = 0;
		} cases[] = {
			{"whole_page", {0, 0, 64, 64, 0, 0, 64, 64}},
			{"rect_32x40", {8, 8, 40, 48, 8, 8, 40, 48}},
			{"rect_32x40_three_texels_on", {8, 8, 40, 48, 11, 8, 43, 48}},
			{"rect_32x40_masked", {8, 8, 40, 48, 11, 8, 43, 48}, 0x3FFF},
		};
		for (const auto& c : cases)
			for (const float scale : {1.0f, 2.0f})
			{
				const std::string name = std::string(c.name) + (scale > 1.0f ? "_2x" : "");
				SCOPED_TRACE(name);
				const Stream s = CopyAfterShuffle(c.copy, c.fbmsk);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				u32 kind = 99;
				upscale = scale;
				const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) { kind = r.shuffle_info.kind; });
				EXPECT_EQ(kind, 0u);
				ExpectMemoryEqual(name, sw, hw, {PSMCT32, 64, 1, 64, 32, "copied into"});
			}
	}
} // namespace
