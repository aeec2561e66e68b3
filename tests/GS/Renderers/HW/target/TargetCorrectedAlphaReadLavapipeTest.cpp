// Draws that read the frame's alpha in the shader (a shader blend by Ad, the
// destination alpha test through barriers) over a target holding its alpha
// in the corrected form (128 stored as 255), on lavapipe against the
// software renderer.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	using Mode = GSDrawConfig::DestinationAlphaMode;

	class CorrectedAlphaReadOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A frame of noise of alpha 0..128 (a third of it at 64 and above but
	// below 128), made a target by a sprite drawn over one corner.
	Stream MakeTarget()
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		s.Upload(0, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 91, 0, 128));
		s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 2, 1, 0x80)}, {GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_PABE, 0},
			{GIF_A_D_REG_DTHE, 0}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)}});
		Sprite(s, 240, 240, 256, 256, 0x40203040);
		return s;
	}

	// Sprites side by side that do not overlap, each blended or tested
	// against the frame's alpha.
	Stream ReadingDraw(bool date, u32 datm)
	{
		Stream s;
		if (date)
			s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 2, 1, 0x80)},
				{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, true, datm != 0, true, ZTST_ALWAYS)}});
		else
			s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 1, 1)}});
		s.Write(GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true));
		for (int i = 0; i < 4; i++)
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(200, 40u * i + 30, 100, date ? 0x20 : 0x50)}, {GIF_A_D_REG_XYZ2, Xyz(float(i * 60), 0)},
				{GIF_A_D_REG_XYZ2, Xyz(float(i * 60 + 60), 230)}});
		return s;
	}

	TEST_F(CorrectedAlphaReadOnLavapipe, ShaderReadsOfCorrectedFrameAlphaMatchTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			bool date;
			u32 datm;
		};
		const Case cases[] = {{"blend_by_ad", false, 0}, {"date_datm0", true, 0}, {"date_datm1", true, 1}};
		Reopen([&](GSOptions& o) {
			o.OverrideTextureBarriers = 1;
			o.DisableFramebufferFetch = true;
			o.BlendAccuracyLevel = 5;
		});
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream first = MakeTarget(), second = ReadingDraw(c.date, c.datm);
			Stream whole = first;
			whole.bytes.insert(whole.bytes.end(), second.bytes.begin(), second.bytes.end());
			const std::vector<u8> sw = RunSW(whole, Isa::sse4, 0);
			GSDrawConfig seen;
			const std::vector<u8> hw = RunHWWithCorrectedTarget(first, second, seen);
			ExpectPicturesMatch(std::string("corrected_read_") + c.name, sw, hw, {PSMCT32, 0, 4, 256, 256, "frame"});
			// The shader reads the frame, knowing its alpha is corrected.
			EXPECT_TRUE(seen.require_one_barrier || seen.require_full_barrier);
			EXPECT_EQ(seen.ps.rta_correction, 1u);
			if (c.date)
				EXPECT_EQ(seen.destination_alpha, Mode::Full);
			else
				EXPECT_EQ(seen.ps.blend_c, 1u);
		}
	}
} // namespace
