// Depth tests that every pixel passes against what the depth target holds are
// drawn as no test (their draw records, pinned, say ALWAYS); tests that some
// pixel may fail stay. Either way local memory, colour and depth, equals the
// software renderer's once the texture cache is read back: byte for byte for
// sprites, within the edge tolerance for triangles.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class DepthRangeOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A 256 x 256 background at depth held, then 32-bit depth of a 16 x 16 square at (64, 64) raised to
	// upload_z when it is not 0, then a draw tested with ztst, writing depth unless zmsk.
	Stream Tested(u32 held, u32 upload_z, u32 ztst, bool zmsk, const std::function<void(Stream&)>& draw)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		Sprite(s, 0, 0, 256, 256, 0x40806040u, held);
		if (upload_z != 0)
		{
			std::vector<u8> z(16 * 16 * 4);
			for (size_t i = 0; i < z.size(); i += 4)
				std::memcpy(&z[i], &upload_z, 4);
			s.Upload(kZBlock, 4, PSMZ32, 64, 64, 16, 16, z);
		}
		s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, zmsk)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ztst)}});
		draw(s);
		return s;
	}

	void Square(Stream& s, u32 z) { Sprite(s, 32, 32, 160, 160, 0x80205080u, z); }

	// Two triangles of one colour each whose depth runs from z0 to z1.
	void Triangles(Stream& s, u32 z0, u32 z1)
	{
		s.Write(GIF_A_D_REG_PRIM, PrimReg(3));
		const auto vertex = [&](u32 rgba, float x, float y, u32 z) {
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, 0x80)}, {GIF_A_D_REG_XYZ2, Xyz(x, y, z)}});
		};
		vertex(0xF02010, 20, 24, z0), vertex(0x10F020, 230, 40, z1), vertex(0x2010F0, 40, 220, z1);
		vertex(0xA0A020, 60, 250, z0), vertex(0x20A0A0, 250, 100, z1), vertex(0xA020A0, 240, 250, z0);
	}

	TEST_F(DepthRangeOnLavapipe, TestsEveryPixelPassesDrawLikeTheSoftwareRenderer)
	{
		// Depth the host holds exactly (a float keeps 24 bits of it), wherever it is written.
		constexpr u32 kHeld = 0x12345600u;
		// 32-bit depths a float cannot tell apart: the host test alone would find them equal.
		constexpr u32 kTop = 0xFFFFFF00u;
		struct Case
		{
			const char* name;
			Stream stream;
			bool triangles = false;
		};
		const Case cases[] = {
			// Dropped to no test, the depth target left out.
			{"depth_geq_equal_masked", Tested(kHeld, 0, ZTST_GEQUAL, true, [](Stream& s) { Square(s, kHeld); })},
			{"depth_greater_above_masked", Tested(kHeld, 0, ZTST_GREATER, true, [](Stream& s) { Square(s, kHeld + 1); })},
			{"depth_greater_close_to_the_top_masked", Tested(kTop, 0, ZTST_GREATER, true, [](Stream& s) { Square(s, kTop + 0x40); })},
			{"depth_triangles_above_masked", Tested(kHeld, 0, ZTST_GEQUAL, true, [](Stream& s) { Triangles(s, kHeld + 1, kHeld + 0x100000); }),
				true},
			{"depth_geq_after_an_upload_below", Tested(kHeld, kHeld - 0x100, ZTST_GEQUAL, true, [](Stream& s) { Square(s, kHeld); })},
			// No test, depth still written.
			{"depth_geq_flat_written", Tested(kHeld, 0, ZTST_GEQUAL, false, [](Stream& s) { Square(s, kHeld + 0x100); })},
			// The test stays: some pixel fails or may fail it.
			{"depth_greater_equal_masked", Tested(kHeld, 0, ZTST_GREATER, true, [](Stream& s) { Square(s, kHeld); })},
			{"depth_geq_after_an_upload_above", Tested(kHeld, kHeld + 0x100, ZTST_GEQUAL, true, [](Stream& s) { Square(s, kHeld + 0x10); })},
			{"depth_triangles_least_at_the_held_depth_masked",
				Tested(kHeld, 0, ZTST_GEQUAL, true, [](Stream& s) { Triangles(s, kHeld, kHeld + 0x100000); }), true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			pin = c.name;
			const std::vector<u8> sw = RunSW(c.stream, Isa::sse4, 0), hw = RunHW(c.stream);
			if (!c.triangles)
				ExpectMemoryEqual(c.name, sw, hw, {PSMCT32, 0, 4, 256, 256});
			else
			{
				ExpectPicturesMatch(c.name, sw, hw, {PSMCT32, 0, 4, 256, 256});
				ExpectPicturesMatch(c.name, sw, hw, {PSMZ32, kZBlock, 4, 256, 256, "depth"}, 0, 0);
			}
		}
	}
} // namespace
