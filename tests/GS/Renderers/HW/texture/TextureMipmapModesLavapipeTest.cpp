// Every minification mode of TEX1 with the levels sampled by the device: a
// perspective triangle over a texture of three levels, each level its own
// noise so that reading the wrong one shows, drawn by the hardware renderer
// on lavapipe against the software renderer. Magnification is nearest, so
// the point modes are sampled through the device's own taps and the linear
// ones through the shader's.

#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;

namespace
{
	u64 RegionClamp(u32 minu, u32 maxu, u32 minv, u32 maxv)
	{
		return 2 | (2u << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	// The three-level triangle, MXL 2, MMAG nearest, K in sixteenths of a level.
	Stream MipmappedTriangle(u32 mmin, u32 k, u64 clamp)
	{
		return ThreeLevelTriangle((2u << 2) | (u64(mmin) << 6) | (u64(k & 0xFFF) << 32), clamp, 91);
	}

	TEST_F(LavapipeOnlyTest, EveryMinificationModeReadsTheLevelsTheSoftwareRendererReads)
	{
		struct Lod
		{
			const char* name;
			u32 k; // sixteenths of a level, 12-bit signed
			u64 clamp;
		};
		const Lod lods[] = {
			{"minified", 0, 0},
			// A quarter level up: the nearest level rounds within the triangle.
			{"quarter_up", 4, 0},
			// Half a level down: the nearer corner is magnified.
			{"half_down", 0xFF8, 0},
			// Through a region, which the texture cache holds as the region alone.
			{"region", 0, RegionClamp(5, 50, 3, 57)},
		};
		for (const Lod& l : lods)
			for (u32 mmin = 0; mmin <= 5; mmin++)
			{
				const std::string name = std::string("mmin") + std::to_string(mmin) + "_" + l.name;
				SCOPED_TRACE(name);
				const Stream s = MipmappedTriangle(mmin, l.k, l.clamp);
				// Level boundaries are where the two may round apart (0.2%).
				ExpectPicturesMatch(name, RunSW(s, Isa::sse4, 0), RunHW(s, true), {PSMCT32, 0, 4, 256, 256}, 2);
			}
	}
} // namespace
