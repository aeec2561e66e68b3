// A host blend reading the frame's alpha (Ad) from a target holding plain
// alpha, with overlapping triangles, on lavapipe against the software
// renderer: the host reads Ad in 255ths, so the target must take its alpha in
// the corrected form (128 stored as 255) before the draw reads it.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TargetAlphaCorrectionOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A frame of noise of alpha 0..128 with part of it drawn over opaquely
	// (the draw that makes its target).
	Stream MakeTarget()
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		s.Upload(0, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 81, 0, 128));
		s.Upload(kTexBlock, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 82, 0, 128));
		s.Upload(kTexBlock + 0x400, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 83, 0, 128));
		s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 1, 1)}, {GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_PABE, 0}, {GIF_A_D_REG_DTHE, 0},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)},
			{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock + 0x400, 4, PSMCT32, 8, 8, 1, 1)}});
		s.Write(GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true));
		s.AD({{GIF_A_D_REG_UV, Uv(200.5f, 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(200, 0)}, {GIF_A_D_REG_UV, Uv(256.5f, 256.5f)},
			{GIF_A_D_REG_XYZ2, Xyz(256, 256)}});
		return s;
	}

	// Overlapping triangles of texels of alpha 0..128 drawn as DECAL with
	// (Cs - Cd) * Ad + Cd.
	Stream LerpByFrameAlpha()
	{
		Stream s;
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 4, PSMCT32, 8, 8, 1, 1)}});
		s.Write(GIF_A_D_REG_PRIM, PrimReg(3, false, true, false, true, false, true));
		auto vertex = [&](float x, float y) { s.AD({{GIF_A_D_REG_UV, Uv(x + 0.5f, y + 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}}); };
		for (int i = 0; i < 6; i++)
		{
			const float x = float(i * 19), y = float((i * 41) % 70);
			vertex(x + 3, y + 5), vertex(x + 130, y + 60), vertex(x + 40, y + 180);
		}
		return s;
	}

	// The hardware renderer over both streams, the target's alpha put in its
	// plain form in between; the blended draw's record and the target's mark.
	std::vector<u8> RunHWWithPlainTarget(const Stream& first, const Stream& second, GSDrawConfig& seen, bool& corrected)
	{
		return HWOnLavapipe::RunHWAroundTarget(first, second, seen, [](GSTextureCache::Target& t) {
			EXPECT_TRUE(t.RTADecorrect());
			EXPECT_LE(t.alpha_max, 128);
		}, &corrected);
	}

	TEST_F(TargetAlphaCorrectionOnLavapipe, AHostBlendReadingPlainFrameAlphaMatchesTheSoftwareRenderer)
	{
		const Stream first = MakeTarget(), second = LerpByFrameAlpha();
		Stream whole = first;
		whole.bytes.insert(whole.bytes.end(), second.bytes.begin(), second.bytes.end());
		const std::vector<u8> sw = RunSW(whole, Isa::sse4, 0);
		for (const bool barriers : {true, false})
			for (u8 level = 1; level <= 2; level++)
			{
				const std::string name = std::string("rta_lerp_ad_") + (barriers ? "barriers" : "no_barriers") + "_level" + std::to_string(level);
				SCOPED_TRACE(name);
				Reopen([&](GSOptions& o) {
					o.OverrideTextureBarriers = barriers ? 1 : 0;
					o.DisableFramebufferFetch = true;
					o.BlendAccuracyLevel = level;
				});
				GSDrawConfig seen;
				bool corrected = false;
				const std::vector<u8> hw = RunHWWithPlainTarget(first, second, seen, corrected);
				// Up to six triangles over a pixel, each rounded by the host
				// where the GS floors: within 3 (with Ad in 255ths, a quarter
				// of the triangles' pixels lie far beyond).
				ExpectPicturesMatch(name, sw, hw, {PSMCT32, 0, 4, 256, 256, "frame"}, 5, 3);
				// The host blend unit alone, reading the corrected alpha.
				EXPECT_TRUE(seen.blend.enable);
				EXPECT_EQ(seen.ps.blend_a | seen.ps.blend_b | seen.ps.blend_d, 0u);
				EXPECT_FALSE(seen.blend_multi_pass.enable);
				EXPECT_EQ(seen.ps.rta_correction, 1u);
				EXPECT_TRUE(corrected);
			}
	}
} // namespace
