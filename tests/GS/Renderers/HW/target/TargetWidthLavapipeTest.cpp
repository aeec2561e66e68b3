// A frame, a colour or a depth buffer drawn at one width and then drawn again
// at the same base with another width, through the hardware renderer on
// lavapipe: once the texture cache is read back, local memory equals the
// software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TargetWidthOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A picture w x 64 (two page rows) from seed drawn at fbw, depth masked.
	Stream PictureAtWidth(u32 fbw, u32 seed, int w)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, fbw);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, seed);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, w, 64);
		return s;
	}

	// A picture w x 64 (two page rows) drawn at one width, then a 16 x 16 piece at another width
	// at (x, y), with green masked so that the target's pixels are kept around it.
	Stream WidthChange(u32 first_fbw, u32 second_fbw, int x, int y, int w = 128)
	{
		Stream s = PictureAtWidth(first_fbw, 71, w);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, second_fbw, PSMCT32, 0x0000FF00u));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 64, 64, x, y, 16, 16);
		return s;
	}

	TEST_F(TargetWidthOnLavapipe, AFrameDrawnAtAnotherWidthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"narrower_second_row", WidthChange(4, 2, 0, 32)},
			{"narrower_first_row", WidthChange(4, 2, 64, 0)},
			// Drawn past the new width: those pages stay as drawn.
			{"narrower_drawn_past_it", WidthChange(4, 2, 0, 32, 256)},
			{"wider_second_row", WidthChange(2, 4, 0, 32)},
			{"one_page_wide", WidthChange(4, 1, 8, 8)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 128});
		}
	}
} // namespace

namespace
{
	class TargetReuseWidthOnLavapipe : public LavapipeOnlyTest
	{
	};

	// Depth written over 256 x 64 at first_fbw as a grid of 32 x 16 sprites of distinct depths
	// (colour masked), then a 16 x 16 sprite at (x, y) at second_fbw with depth written.
	Stream DepthWidthChange(u32 first_fbw, u32 second_fbw, int x, int y, bool colour_written = false)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, first_fbw);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, first_fbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, false)}});
		const int w = int(first_fbw) * 64;
		for (int gy = 0; gy < 64; gy += 16)
			for (int gx = 0; gx < w; gx += 32)
				Sprite(s, gx, gy, gx + 32, gy + 16, 0x80808080u, 0x10000u + u32(gy * 97 + gx * 13));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, second_fbw, PSMCT32, colour_written ? 0 : 0xFFFFFFFFu));
		Sprite(s, x, y, x + 16, y + 16, 0x80204060u, 0x654321);
		return s;
	}

	// A picture w x 64 drawn at first_fbw, then a 16 x 16 sprite of one colour at (x, y) at second_fbw.
	Stream ColourWidthChange(u32 first_fbw, u32 second_fbw, int x, int y)
	{
		Stream s = PictureAtWidth(first_fbw, 73, int(first_fbw) * 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, second_fbw, PSMCT32));
		Sprite(s, x, y, x + 16, y + 16, 0x80204060u);
		return s;
	}

	TEST_F(TargetReuseWidthOnLavapipe, ColourDrawnAtAnotherWidthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"wider_second_row", ColourWidthChange(2, 4, 0, 32)},
			{"wider_first_row", ColourWidthChange(2, 4, 64, 0)},
			{"narrower_second_row", ColourWidthChange(4, 2, 0, 32)},
			{"one_page_wide", ColourWidthChange(4, 1, 8, 8)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 64});
		}
	}

	TEST_F(TargetReuseWidthOnLavapipe, DepthDrawnAtAnotherWidthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"narrower_second_row", DepthWidthChange(4, 2, 0, 32)},
			{"narrower_first_row", DepthWidthChange(4, 2, 64, 0)},
			{"narrower_with_colour", DepthWidthChange(4, 2, 0, 32, true)},
			{"wider_second_row", DepthWidthChange(2, 4, 0, 32)},
			{"one_page_wide", DepthWidthChange(4, 1, 8, 8)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMZ32, 0x100, 4, 256, 64, "depth"});
		}
	}
} // namespace
