// A colour and a depth buffer at one base but at different widths, drawn in
// turn through the hardware renderer on lavapipe, and clears at another width
// whose depth register points at the frame: once the texture cache is read
// back, local memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TwinOnLavapipe : public LavapipeOnlyTest
	{
	};

	struct Case
	{
		const char* name;
		Stream stream;
		Area area;
	};

	void RunCases(TwinOnLavapipe& t, const Case* cases, size_t n)
	{
		for (size_t i = 0; i < n; i++)
		{
			const Case& c = cases[i];
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), t.RunHW(c.stream), c.area);
		}
	}

	// Depth at zpsm written as a grid of 32 x 16 sprites of distinct depths (colour masked) over depth_w x rows at
	// depth_fbw, on the base of a picture drawn before at colour_fbw; then colour sprites at colour_fbw with depth
	// off: the colour target lost its RGB to the depth, which holds it at the other width.
	Stream ColourAfterDepthTwin(u32 colour_fbw, u32 depth_fbw, int rows, u32 zpsm, bool textured_last)
	{
		Stream s = BaseSetup(PSMCT32, zpsm, colour_fbw);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, zpsm, true));
		UploadPicture(s, kTexBlock, PSMCT32, 73);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, int(colour_fbw) * 64, 64);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, depth_fbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0, zpsm, false)}});
		for (int gy = 0; gy < rows; gy += 16)
			for (int gx = 0; gx < int(depth_fbw) * 64; gx += 32)
				Sprite(s, gx, gy, gx + 32, gy + 16, 0x80808080u, 0x10000u + u32(gy * 97 + gx * 13));
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, colour_fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, zpsm, true)}});
		if (textured_last)
			Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 64, 8, 8, 40, 16, 16);
		else
			Sprite(s, 8, 40, 24, 56, 0x80204060u);
		return s;
	}

	// A picture at colour_fbw; a depth test at depth_fbw on its base, depth not written, colour drawn elsewhere (the
	// depth target made from the picture at the other width holds no RGB); then a sprite tested against that depth
	// and writing it, colour drawn elsewhere.
	Stream DepthAfterColourTwin(u32 colour_fbw, u32 depth_fbw, u32 zpsm)
	{
		Stream s = BaseSetup(PSMCT32, zpsm, colour_fbw);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, zpsm, true));
		UploadPicture(s, kTexBlock, PSMCT32, 73, true);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, int(colour_fbw) * 64, 64);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, depth_fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0, zpsm, true)},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2)}});
		for (int gy = 0; gy < 64; gy += 16)
			for (int gx = 0; gx < int(depth_fbw) * 64; gx += 32)
				Sprite(s, gx, gy, gx + 32, gy + 16, 0x80000000u | u32(gx * 3 + gy * 5), 0x800000u + u32(gy * 97 + gx * 13) * 16);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, depth_fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0, zpsm, false)}});
		Sprite(s, 8, 8, 72, 56, 0x80406080u, 0x808080);
		return s;
	}

	TEST_F(TwinOnLavapipe, ADepthTargetTakingItsColourTwinsWidthEqualsTheSoftwareRenderer)
	{
		const Case cases[] = {
			{"depth24_2_colour_4", DepthAfterColourTwin(4, 2, PSMZ24), {PSMCT32, 0, 4, 256, 64}},
			{"depth24_4_colour_2", DepthAfterColourTwin(2, 4, PSMZ24), {PSMCT32, 0, 4, 256, 64}},
			{"depth32_2_colour_4", DepthAfterColourTwin(4, 2, PSMZ32), {PSMCT32, 0, 4, 256, 64}},
		};
		RunCases(*this, cases, std::size(cases));
	}

	TEST_F(TwinOnLavapipe, AColourTargetTakingItsDepthTwinsWidthEqualsTheSoftwareRenderer)
	{
		const Case cases[] = {
			{"colour_4_depth24_2", ColourAfterDepthTwin(4, 2, 32, PSMZ24, false), {PSMCT32, 0, 4, 256, 64}},
			{"colour_2_depth24_4", ColourAfterDepthTwin(2, 4, 32, PSMZ24, false), {PSMCT32, 0, 4, 256, 64}},
			{"colour_4_depth24_2_textured", ColourAfterDepthTwin(4, 2, 32, PSMZ24, true), {PSMCT32, 0, 4, 256, 64}},
		};
		RunCases(*this, cases, std::size(cases));
	}

	// A picture at colour_fbw, then a one-colour clear over (0, 32)-(256, 64) at clear_fbw with ZBUF at the frame's
	// base and depth not written.
	Stream ColourClearOverSharedBase(u32 colour_fbw, u32 clear_fbw)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, colour_fbw);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 73);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, int(colour_fbw) * 64, 64);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, clear_fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0, PSMZ32, true)}});
		Sprite(s, 0, 32, int(clear_fbw) * 64, 64, 0x80204060u);
		return s;
	}

	// A picture at colour_fbw, then a clear over (inset, 32)-(w - inset, 64) at clear_fbw writing colour and depth at
	// the same base, the same value to both, so the bytes do not depend on which write lands last. Over whole pages
	// one of the writes is enough; inset, both buffers are drawn.
	Stream BothClearedOverSharedBase(u32 colour_fbw, u32 clear_fbw, int inset = 0)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, colour_fbw);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 73);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, int(colour_fbw) * 64, 64);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, clear_fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0, PSMZ32, false)}});
		Sprite(s, inset, 32, int(clear_fbw) * 64 - inset, 64, 0x00204060u, 0x00204060u);
		return s;
	}

	// With both buffers drawn, the colour lookup's target search and merge leave the depth target the draw holds in
	// the cache; the picture's first page row, which nothing draws over, reaches local memory.
	TEST_F(TwinOnLavapipe, AClearDrawingBothBuffersOverASharedBaseKeepsItsDepthTarget)
	{
		const Case cases[] = {
			{"both_drawn_wider", BothClearedOverSharedBase(2, 4, 8), {PSMCT32, 0, 2, 128, 32}},
			{"both_drawn_narrower", BothClearedOverSharedBase(4, 2, 8), {PSMCT32, 0, 2, 128, 32}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectPicturesMatch(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), c.area, 0, 0);
		}
	}

	// Depth as a grid at depth_fbw, then a depth clear at clear_fbw with the frame at the same base, colour masked.
	Stream DepthClearOverSharedBase(u32 depth_fbw, u32 clear_fbw, int y0)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, depth_fbw);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, depth_fbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0, PSMZ32, false)}});
		for (int gy = 0; gy < 64; gy += 16)
			for (int gx = 0; gx < int(depth_fbw) * 64; gx += 32)
				Sprite(s, gx, gy, gx + 32, gy + 16, 0x80808080u, 0x10000u + u32(gy * 97 + gx * 13));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, clear_fbw, PSMCT32, 0xFFFFFFFFu));
		Sprite(s, 0, y0, int(clear_fbw) * 64, 64, 0x80808080u, 0x654321);
		return s;
	}

	TEST_F(TwinOnLavapipe, AClearAtAnotherWidthOverASharedBaseEqualsTheSoftwareRenderer)
	{
		const Case cases[] = {
			{"colour_wider", ColourClearOverSharedBase(2, 4), {PSMCT32, 0, 4, 256, 64}},
			{"colour_narrower", ColourClearOverSharedBase(4, 2), {PSMCT32, 0, 4, 256, 64}},
			{"depth_wider", DepthClearOverSharedBase(2, 4, 32), {PSMZ32, 0, 4, 256, 64, "depth"}},
			{"depth_narrower", DepthClearOverSharedBase(4, 2, 32), {PSMZ32, 0, 4, 256, 64, "depth"}},
			{"both_wider", BothClearedOverSharedBase(2, 4), {PSMCT32, 0, 4, 256, 64}},
			{"both_narrower", BothClearedOverSharedBase(4, 2), {PSMCT32, 0, 4, 256, 64}},
		};
		RunCases(*this, cases, std::size(cases));
	}
	// A picture over 256 x 64 at block 0, then a one-colour sprite over (0, 0)-(256, 64) of a frame starting at its
	// second page row: the draw covers as many pixels as the target holds, but not the target's first row.
	Stream ClearInsideATarget()
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 73);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(4, 4, PSMCT32));
		Sprite(s, 0, 0, 256, 64, 0x80204060u);
		return s;
	}

	// At scale 1 the target grows for the rows the draw reaches; upscaled, a target wholly overwritten would be
	// cleared rather than loaded.
	TEST_F(TwinOnLavapipe, ADrawInsideATargetKeepsTheRowsBeforeItAndGrowsForTheRest)
	{
		for (const float scale : {1.0f, 2.0f})
		{
			SCOPED_TRACE(scale);
			GSConfig.TextureInsideTargetLevel = 1;
			upscale = scale;
			const Stream s = ClearInsideATarget();
			ExpectMemoryEqual("inside_target", RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, 0, 4, 256, 96});
			GSConfig.TextureInsideTargetLevel = 0;
		}
	}
} // namespace
