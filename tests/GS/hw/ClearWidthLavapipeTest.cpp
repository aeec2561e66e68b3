// Clears at another width than the target found at their base, through the
// hardware renderer on lavapipe: once the texture cache is read back, local
// memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ClearWidthOnLavapipe : public LavapipeOnlyTest
	{
	protected:
		void TearDown() override
		{
			GSConfig.PreloadFrameData = false;
			HWOnLavapipe::TearDown();
		}
	};

	// A 256 x 64 picture drawn at width 4 into the target at page 0, then a flat sprite over
	// (inset, 0)-(w - inset, h) at width fbw, writing depth at zbp too: the same value to both, so
	// that at one base the bytes do not depend on which write lands last.
	Stream ClearAtWidth(u32 fbw, int w, int h, u32 zbp, int inset = 0)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadPicture(s, kTexBlock, PSMCT32, 77);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 64);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(zbp, PSMZ32, false)},
			{GIF_A_D_REG_TEST_1, TestReg(false, 0, 0, 0, false, false, true, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0x60, 0x40, 0x20, 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(inset), 0, 0x204060u)},
			{GIF_A_D_REG_XYZ2, Xyz(float(w - inset), float(h), 0x204060u)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}});
		return s;
	}

	TEST_F(ClearWidthOnLavapipe, AClearAtAnotherWidthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			// Colour and depth written at one base: the same words take both.
			{"colour_and_depth_same_width", ClearAtWidth(4, 256, 32, 0)},
			{"colour_and_depth_narrower", ClearAtWidth(2, 128, 64, 0)},
			{"colour_and_depth_wider", ClearAtWidth(8, 512, 32, 0)},
			{"colour_and_depth_one_page_wide", ClearAtWidth(1, 64, 64, 0)},
			// Short of whole pages: both buffers are drawn, depth into words of its own swizzle
			// that colour does not cover.
			{"colour_and_depth_same_width_inset", ClearAtWidth(4, 256, 32, 0, 8)},
			{"colour_and_depth_narrower_inset", ClearAtWidth(2, 128, 64, 0, 8)},
			{"colour_and_depth_wider_inset", ClearAtWidth(8, 512, 32, 0, 8)},
			// Depth elsewhere.
			{"colour_narrower", ClearAtWidth(2, 128, 64, 0x80)},
			{"colour_wider", ClearAtWidth(8, 512, 32, 0x80)},
		};
		for (const bool preload : {false, true})
			for (const Case& c : cases)
			{
				const std::string name = std::string(c.name) + (preload ? "_preloaded" : "");
				SCOPED_TRACE(name);
				GSConfig.PreloadFrameData = preload;
				const std::vector<u8> hw = RunHW(c.stream);
				GSConfig.PreloadFrameData = false;
				// All of local memory; the picture is of the frame.
				ExpectMemoryEqual(name, RunSW(c.stream, Isa::sse4, 0), hw, {PSMCT32, 0, 4, 256, 256});
			}
	}
} // namespace
