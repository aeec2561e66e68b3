// The alpha test through the hardware renderer on lavapipe against the
// software renderer: every ATST at references 0, 0x80 and 0xFF under every
// AFAIL, on 32- and 16-bit frames, on a 32-bit frame whose alpha and depth
// are masked and with blending; frame and depth buffer both compared.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class AlphaTestOnLavapipe : public LavapipeOnlyTest
	{
	protected:

		// With pinned set, the 32-bit frame's records of the fail modes that
		// take two passes are pinned.
		void CompareAll(bool pinned = false)
		{
			static constexpr const char* kAfail[] = {"keep", "fb_only", "zb_only", "rgb_only"};
			static constexpr struct
			{
				AlphaFrame f;
				const char* name;
			} kFrames[] = {{AlphaFrame::ct32, "ct32"}, {AlphaFrame::ct16, "ct16"}, {AlphaFrame::ct32_masked, "ct32_masked"},
				{AlphaFrame::ct32_blended, "ct32_blended"}};
			for (const auto& f : kFrames)
				for (u32 afail = 0; afail < 4; afail++)
				{
					const std::string name = std::string("alpha_test_") + f.name + "_" + kAfail[afail];
					SCOPED_TRACE(name);
					const Stream s = AlphaTest(f.f, afail);
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					if (pinned && f.f == AlphaFrame::ct32 && (afail == AFAIL_FB_ONLY || afail == AFAIL_RGB_ONLY))
						pin = name;
					const std::vector<u8> hw = RunHW(s);
					const bool ct16 = f.f == AlphaFrame::ct16;
					ExpectPicturesMatch(name, sw, hw, {ct16 ? PSMCT16 : PSMCT32, 0, 4, 256, 256, "frame"});
					ExpectPicturesMatch(name, sw, hw, {ct16 ? PSMZ16 : PSMZ32, kZBlock, 4, 256, 256, "depth"});
				}
		}
	};

	TEST_F(AlphaTestOnLavapipe, EveryTestAndFailModeMatchesTheSoftwareRenderer)
	{
		CompareAll(true);
	}

	// Failing pixels written from the shader, between barriers or through
	// framebuffer fetch, instead of in a second pass.
	TEST_F(AlphaTestOnLavapipe, InTheShaderEveryTestAndFailModeMatches)
	{
		for (const bool fetch : {true, false})
		{
			SCOPED_TRACE(fetch ? "framebuffer fetch" : "texture barriers");
			Reopen([&](GSOptions& o) {
				o.OverrideTextureBarriers = 1;
				o.DisableFramebufferFetch = !fetch;
				o.ForceAlphaTestInShader = true;
			});
			CompareAll();
		}
	}
} // namespace
