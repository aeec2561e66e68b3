// Antialiased lines and triangles drawn without ABE through the hardware
// renderer on lavapipe against the software renderer. Without the
// vertex-shader index buffer the device offers no coverage alpha, so the
// renderer takes every pixel as fully covered: alpha 0x80 for the blend, the
// alpha test and what is written. Only the fringe of edge pixels, where the
// software renderer takes the partial coverage, differs.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class CoverageOnLavapipe : public LavapipeOnlyTest
	{
	};

	struct CoverageCase
	{
		const char* name;
		int atst;
		u32 aref;
	};

	TEST_F(CoverageOnLavapipe, FullyCoveredPixelsMatchTheSoftwareRenderer)
	{
		static constexpr const char* kAfail[] = {"keep", "fb_only", "zb_only", "rgb_only"};
		// Coverage 0x80 fails the first and passes the others.
		static constexpr CoverageCase kCases[] = {
			{"greater_80", ATST_GREATER, 0x80},
			{"greater_7f", ATST_GREATER, 0x7F},
			{"equal_80", ATST_EQUAL, 0x80},
			{"less_81", ATST_LESS, 0x81},
		};
		const Area frame{PSMCT32, 0, 4, 256, 256, "frame"}, depth{PSMZ32, kZBlock, 4, 256, 256, "depth"};
		// The draw records of the plain stream and of each fail mode's
		// GREATER 0x80 are pinned.
		auto run = [&](const Stream& s, const std::string& name) {
			if (name == "aa1_no_test" || name.find("greater_80") != std::string::npos)
				pin = name;
			return RunHW(s, false, [&](GSRendererHW& r) {
				// A draw whose test fails everywhere with KEEP never reaches the device.
				if (r.draw_config.ps.aa1 == 0 && r.draw_config.rt)
				{
					EXPECT_TRUE(r.draw_config.ps.fixed_one_a);
				}
			});
		};
		// Without a test, alpha is the coverage: where the pictures differ
		// is the fringe, which every case may draw differently.
		const Stream plain = CoverageWithoutBlending();
		const std::vector<u8> sw_plain = RunSW(plain, Isa::sse4, 0), hw_plain = run(plain, "aa1_no_test");
		const std::vector<bool> fringe = DifferingArea(sw_plain, hw_plain, frame);
		EXPECT_LE(std::count(fringe.begin(), fringe.end(), true), 256 * 256 / 10);
		ExpectPicturesMatchOutside("aa1_no_test", sw_plain, hw_plain, depth, fringe);
		for (const CoverageCase& c : kCases)
			for (u32 afail = 0; afail < 4; afail++)
			{
				const std::string name = std::string("aa1_") + c.name + "_" + kAfail[afail];
				SCOPED_TRACE(name);
				const Stream s = CoverageWithoutBlending(c.atst, c.aref, afail);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0), hw = run(s, name);
				ExpectPicturesMatchOutside(name, sw, hw, frame, fringe);
				ExpectPicturesMatchOutside(name, sw, hw, depth, fringe);
			}
	}
} // namespace
