// Channel shuffles a game draws page by page over one target, through the
// hardware renderer on lavapipe: held back and drawn once over the whole
// target, or drawn page by page, the two leave local memory alike.

#include "LavapipeStreamSupport.h"

using namespace hwlava;

namespace
{
	class SplitShuffleStreamOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A shaded frame fbw pages wide and one page high at block 0; then each page
	// drawn into itself through its 8-bit view with a palette, row pair by row pair.
	Stream PageShuffles(u32 fbw, u32 fbmsk)
	{
		const float w = float(64 * fbw);
		Stream s = BaseSetup(PSMCT32, 0x30, fbw);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 64 * fbw - 1, 0, 31)}, {GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(4, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 0x40)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 20, 130, 0x10)}, {GIF_A_D_REG_XYZ2, Xyz(w, 0)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(10, 220, 30, 0x70)}, {GIF_A_D_REG_XYZ2, Xyz(0, 32)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 20, 230, 0x20)},
			{GIF_A_D_REG_XYZ2, Xyz(w, 32)}});
		UploadClut(s);
		for (u32 k = 0; k < fbw; k++)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, fbw, PSMCT32, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(32 * k, 2 * fbw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)},
				{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			for (float y = 0; y < 32; y += 2)
				s.AD({{GIF_A_D_REG_UV, Uv(0, y)}, {GIF_A_D_REG_XYZ2, Xyz(0, y)}, {GIF_A_D_REG_UV, Uv(64, y + 2)}, {GIF_A_D_REG_XYZ2, Xyz(64, y + 2)}});
		}
		return s;
	}

	// Every page after the first reads a source first decoded from local memory and then
	// turned into the target: it still looks its indices up in the palette.
	TEST_F(SplitShuffleStreamOnLavapipe, PageByPageEqualsOneDrawOverTheTarget)
	{
		for (const u32 fbmsk : {0u, 0xFF00FFFFu})
		{
			SCOPED_TRACE(fbmsk);
			const Stream s = PageShuffles(8, fbmsk);
			std::vector<u8> mem[2];
			for (const int inside : {0, 1})
			{
				GSConfig.UserHacks_TextureInsideRt = inside;
				bool active = false;
				u32 absorbed = 0;
				mem[inside] = RunHW(s, false, [&](GSRendererHW& r) {
					active = r.split_shuffle.active;
					absorbed = r.split_shuffle.draws;
				});
				GSConfig.UserHacks_TextureInsideRt = 0;
				EXPECT_TRUE(active) << inside;
				// Held back, the seven later pages go into the first page's draw; page by page none do.
				EXPECT_EQ(absorbed, inside ? 0u : 7u);
			}
			const Stream plain = PageShuffles(8, 0xFFFFFFFFu);
			ASSERT_NE(Pixels(mem[0], PSMCT32, 0, 8, 512, 32), Pixels(RunHW(plain), PSMCT32, 0, 8, 512, 32)) << "the shuffle changes the frame";
			ExpectMemoryEqual("split_pages_" + std::to_string(fbmsk != 0), mem[0], mem[1], {PSMCT32, 0, 8, 512, 32, "shuffled"});
		}
	}
} // namespace
