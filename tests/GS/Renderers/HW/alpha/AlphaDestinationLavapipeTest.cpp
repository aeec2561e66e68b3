// The destination alpha test through the hardware renderer on lavapipe
// against the software renderer, DATM 0 and 1, on each route the device
// offers: framebuffer fetch, texture barriers (with primitive IDs and the
// stencil), and neither (stencil and primitive IDs).

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include <set>

using namespace hwlava;
using namespace hwstreams;

namespace
{
	using Mode = GSDrawConfig::DestinationAlphaMode;

	class DateOnLavapipe : public LavapipeOnlyTest
	{
	};

	struct DateCase
	{
		const char* name;
		DateDraw draw;
		u32 fpsm;
		int afail = -1;
		// Without barriers, overlapping primitives that the alpha test lets
		// write where it fails get a stencil made before the draw, which
		// cannot see what the earlier primitives wrote.
		bool needs_barriers = false;
	};
	constexpr DateCase kCases[] = {
		{"sprites", DateDraw::sprites, PSMCT32},
		{"triangles", DateDraw::triangles, PSMCT32},
		{"triangles_ct16", DateDraw::triangles, PSMCT16},
		{"failing_writes", DateDraw::failing_writes, PSMCT32},
		{"alpha_masked", DateDraw::alpha_masked, PSMCT32},
		// Pixels failing the alpha test that keep the target's alpha do not
		// change what later primitives see.
		{"triangles_rgb_only", DateDraw::triangles, PSMCT32, AFAIL_RGB_ONLY},
		{"triangles_fb_only", DateDraw::triangles, PSMCT32, AFAIL_FB_ONLY, true},
		{"sprites_zb_only", DateDraw::sprites, PSMCT32, AFAIL_ZB_ONLY},
		{"after_alpha_test", DateDraw::after_alpha_test, PSMCT32},
	};

	struct Device
	{
		const char* name;
		int barriers;
		bool fetch;
		// The methods the draws of the cases must have used between them.
		std::set<Mode> methods;
		// The cases (name and DATM) whose draw records are pinned on this route.
		std::set<std::string> pinned;
	};

	TEST_F(DateOnLavapipe, BothModesMatchTheSoftwareRendererOnEveryRoute)
	{
		const Device devices[] = {
			{"framebuffer fetch", 1, true, {Mode::Full}, {}},
			{"texture barriers", 1, false, {Mode::Full, Mode::PrimIDTracking, Mode::StencilOne},
				{"sprites_datm0", "sprites_datm1", "triangles_datm1"}},
			{"no barriers", 0, false, {Mode::Stencil, Mode::StencilOne, Mode::PrimIDTracking},
				{"triangles_datm0", "after_alpha_test_datm1"}},
		};
		std::vector<std::vector<u8>> sw;
		for (const DateCase& c : kCases)
			for (u32 datm = 0; datm < 2; datm++)
				sw.push_back(RunSW(DestinationAlphaTest(c.draw, datm, c.fpsm, c.afail), Isa::sse4, 0));
		for (const Device& d : devices)
		{
			SCOPED_TRACE(d.name);
			Reopen([&](GSOptions& o) {
				o.OverrideTextureBarriers = static_cast<s8>(d.barriers);
				o.DisableFramebufferFetch = !d.fetch;
			});
			ASSERT_EQ(dev->Features().framebuffer_fetch, d.fetch);
			ASSERT_TRUE(dev->Features().primitive_id) << "lavapipe offers geometry shaders";
			std::set<Mode> used;
			size_t i = 0;
			for (const DateCase& c : kCases)
				for (u32 datm = 0; datm < 2; datm++, i++)
				{
					if (c.needs_barriers && d.barriers == 0)
						continue;
					const std::string short_name = std::string(c.name) + "_datm" + char('0' + datm);
					const std::string name = "date_" + short_name;
					SCOPED_TRACE(name);
					if (d.pinned.count(short_name))
						pin = name + (d.barriers ? "_barriers" : "_no_barriers");
					const std::vector<u8> hw = RunHW(DestinationAlphaTest(c.draw, datm, c.fpsm, c.afail), false,
						[&](GSRendererHW& r) {
							// The device draws the one-primitive stencil as a plain stencil whose test clears it.
							const GSDrawConfig& cfg = r.draw_config;
							used.insert(cfg.depth.date_one && cfg.destination_alpha == Mode::Stencil ? Mode::StencilOne : cfg.destination_alpha);
						});
					ExpectPicturesMatch(name, sw[i], hw, {c.fpsm, 0, 4, 256, 256, "frame"});
				}
			EXPECT_EQ(used, d.methods);
		}
	}
} // namespace
