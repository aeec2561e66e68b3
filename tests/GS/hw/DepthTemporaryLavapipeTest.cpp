// Draws whose frame sits pages into its colour target while the depth stays
// at its own target's base, drawn through the lined-up depth texture kept
// from draw to draw: colour and depth in local memory equal the software
// renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TemporaryDepthOnLavapipe : public LavapipeOnlyTest
	{
	};

	enum class Between
	{
		nothing,
		depth_upload, // new depth reaches the depth target between two offset draws
		lined_up_draw, // a draw at the targets' own bases between two offset draws
	};

	// A 256 x 256 frame and depth filled in 64 x 64 tiles of different depth;
	// then the frame moves 9 pages on (64, 64 into its target) and overlapping
	// sprites are depth tested against the depth at the depth target's base.
	Stream OffsetFrameOverDepth(Between between)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		for (int ty = 0; ty < 4; ty++)
			for (int tx = 0; tx < 4; tx++)
				Sprite(s, tx * 64, ty * 64, tx * 64 + 64, ty * 64 + 64, 0x80102030u + static_cast<u32>(ty * 4 + tx) * 0x0B0D07u,
					1000 + static_cast<u32>((ty * 4 + tx) * 37 % 16) * 100);
		const auto offset_draw = [&](u32 ztst, int x0, int y0, int x1, int y1, u32 rgba, u32 z) {
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(9, 4, PSMCT32)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ztst)}});
			Sprite(s, x0, y0, x1, y1, rgba, z);
		};
		offset_draw(2, 0, 0, 128, 128, 0x800000FFu, 1500);
		offset_draw(3, 32, 16, 160, 112, 0x8000FF00u, 1600);
		if (between == Between::depth_upload)
		{
			// Depths around the sprites' own, within the 24 bits the host's depth holds exactly.
			std::vector<u8> z = Noise(64 * 64 * 4, 5);
			for (size_t i = 0; i < z.size(); i += 4)
			{
				const u32 v = 1000 + (z[i] | (z[i + 1] << 8)) % 1000;
				z[i] = static_cast<u8>(v), z[i + 1] = static_cast<u8>(v >> 8), z[i + 2] = 0, z[i + 3] = 0;
			}
			s.Upload(kZBlock, 4, PSMZ32, 0, 0, 64, 64, z);
		}
		if (between == Between::lined_up_draw)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}});
			Sprite(s, 16, 40, 96, 80, 0x80FFFFFFu, 2000);
		}
		offset_draw(2, 8, 48, 192, 120, 0x80FF0000u, 1700);
		offset_draw(3, 0, 0, 64, 192, 0x8000FFFFu, 1250);
		return s;
	}

	TEST_F(TemporaryDepthOnLavapipe, OffsetFramesOverDepthEqualTheSoftwareRenderer)
	{
		GSConfig.TextureInsideTargetLevel = 1;
		const struct
		{
			const char* name;
			Between between;
		} cases[] = {
			{"offset_draws_in_a_row", Between::nothing},
			{"depth_uploaded_between", Between::depth_upload},
			{"lined_up_draw_between", Between::lined_up_draw},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = OffsetFrameOverDepth(c.between);
			bool kept = false;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW&) { kept = g_texture_cache->GetTemporaryZ() != nullptr; });
			// The offset draws went through the kept texture.
			EXPECT_TRUE(kept);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			// Every byte: the frame and the depth (the depth's picture shown on a failure).
			ExpectMemoryEqual(c.name, sw, hw, {PSMZ32, kZBlock, 4, 256, 256, "depth"});
		}
	}
} // namespace
