// A draw that overwrites what it covers gets a target of another width at a
// base where one was drawn: the old target's pixels outside the draw are not
// lost. Once the texture cache is read back, local memory equals the
// software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TargetKeepOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A picture 128 x 64 drawn at width 4, then an opaque w x h piece at (x, y) at another width,
	// every channel written: nothing of the old target is kept for the second draw.
	// With upload, part of the first picture is written over from the EE before the second draw.
	Stream Overwrite(u32 second_fbw, int x, int y, int w, int h, bool upload = false)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 73);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 128, 64, 0x1234);
		if (upload)
			s.Upload(0, 4, PSMCT32, 64, 16, 32, 32, Noise(32 * 32 * 4, 5));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, second_fbw, PSMCT32));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 64, 64, x, y, w, h, 0x2345);
		return s;
	}

	// Depth alone written over 128 x 64 at width 4, then colour drawn opaque over a w x h piece of
	// the same memory at another width: the depth target found there is not the colour's to keep.
	Stream ColourOverDepth(u32 second_fbw, int x, int y, int w, int h)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, false));
		Sprite(s, 0, 0, 128, 64, 0x80808080u, 0x123456);
		Sprite(s, 32, 16, 96, 48, 0x80808080u, 0xABCDEF);
		UploadPicture(s, kTexBlock, PSMCT32, 79);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0x100, second_fbw, PSMCT32));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x180, PSMZ32, true));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, x, y, w, h);
		return s;
	}

	TEST_F(TargetKeepOnLavapipe, AnOverwrittenTargetOfAnotherWidthKeepsItsPixelsOutsideTheDraw)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"narrower_tall", Overwrite(2, 0, 0, 16, 64)},
			{"narrower_offset", Overwrite(2, 32, 8, 32, 48)},
			{"one_page_wide_tall", Overwrite(1, 0, 0, 64, 64)},
			{"narrower_after_an_upload", Overwrite(2, 0, 0, 16, 64, true)},
			{"colour_over_depth_narrower", ColourOverDepth(2, 0, 0, 16, 64)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 128});
		}
	}
} // namespace
