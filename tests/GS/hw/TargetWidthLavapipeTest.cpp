// A frame drawn again at the same base with another width, through the
// hardware renderer on lavapipe: once the texture cache is read back, local
// memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TargetWidthOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A picture w x 64 (two page rows) drawn at one width, then a 16 x 16 piece at another width
	// at (x, y), with green masked so that the target's pixels are kept around it.
	Stream WidthChange(u32 first_fbw, u32 second_fbw, int x, int y, int w = 128)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, first_fbw);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 71);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, w, 64);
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
