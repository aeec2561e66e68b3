// The texture-shuffle forms games draw, each through the hardware renderer on
// lavapipe at the target's own base: once the texture cache is read back,
// local memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ShuffleKindsOnLavapipe : public HWOnLavapipe
	{
	protected:
		void SetUp() override
		{
			if (SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}
	};

	// A sprite of the shuffle, in pixels and texels.
	struct Piece
	{
		float x0, y0, x1, y1, u0, v0, u1, v1;
	};

	u64 RegionRepeat(u32 minu, u32 maxu) { return 3 | (u64(1) << 2) | (u64(minu) << 4) | (u64(maxu) << 14); }

	// Sprites 8 wide at every 16th column of the frame, each reading the 8 columns du after it.
	std::vector<Piece> Strips(float du)
	{
		std::vector<Piece> v;
		for (float x = 0; x < 64; x += 16)
			v.push_back({x, 0, x + 8, 64, x + du, 0, x + du + 8, 64});
		return v;
	}

	// A 64 x 32 picture drawn 32-bit at page 0 (the frame's target), a 64 x 32 one at page 2,
	// then the frame at page 0 seen as 16-bit drawn with fbmsk from the 16-bit (or 32-bit) view
	// of the page-0 picture, its own target.
	Stream KindShuffle(u32 fbmsk, u64 clamp, u32 tpsm, const std::vector<Piece>& pieces)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63));
		UploadTexture(s, 0x2000, 1, PSMCT32, 64, 64, 53);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, 1, tpsm, 6, 6, 1, 1)},
			{GIF_A_D_REG_CLAMP_1, clamp}, {GIF_A_D_REG_PRIM, sprite}});
		for (const Piece& q : pieces)
			s.AD({{GIF_A_D_REG_UV, Uv(q.u0, q.v0)}, {GIF_A_D_REG_XYZ2, Xyz(q.x0, q.y0)}, {GIF_A_D_REG_UV, Uv(q.u1, q.v1)},
				{GIF_A_D_REG_XYZ2, Xyz(q.x1, q.y1)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, EachShuffleFormOfAFramesOwnTargetEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 kind;
			u32 fbmsk;
			u64 clamp;
			u32 tpsm;
			std::vector<Piece> pieces;
		};
		const u64 plain = 1 | (1 << 2);
		const Case cases[] = {
			{"kind2_strips", 2, 0, plain, PSMCT16, Strips(8)},
			{"kind3_high_halves", 3, 0, RegionRepeat(0x37, 8), PSMCT16, {{0, 0, 64, 64, 0, 0, 64, 64}}},
			{"kind3_strips", 3, 0x3FFF, RegionRepeat(0x37, 8), PSMCT16, Strips(0)},
			{"kind4_column", 4, 0, RegionRepeat(15, 16), PSMCT16, {{16, 0, 32, 64, 16, 0, 32, 64}}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = KindShuffle(c.fbmsk, c.clamp, c.tpsm, c.pieces);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			u32 kind = 0;
			const std::vector<u8> hw = RunHW(s, false, [&kind](GSRendererHW& r) { kind = r.shuffle_info.kind; });
			EXPECT_EQ(kind, c.kind);
			ExpectMemoryEqual(c.name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
		}
	}
} // namespace
