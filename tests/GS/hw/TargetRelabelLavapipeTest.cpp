// A buffer drawn in one bit depth and then drawn at the same base in the
// other (16 and 32 bits per pixel, colour and depth), or taken over by a
// target of the other kind at another width or as 24-bit colour, through
// the hardware renderer on lavapipe: once the texture cache is read back,
// local memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class RelabelOnLavapipe : public LavapipeOnlyTest
	{
	};

	struct SpriteAt
	{
		u32 psm;
		u32 fbw;
		int x, y;
	};

	// A picture drawn over two page rows in first_psm at width 4, then one-colour
	// 16 x 16 sprites, each in its own format and width, at the same base.
	Stream ColourRelabel(u32 first_psm, std::initializer_list<SpriteAt> sprites)
	{
		Stream s = BaseSetup(first_psm, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, first_psm, 41);
		Blit(s, kTexBlock, 4, first_psm, 8, 8, 0, 0, 0, 0, 256, GSLocalMemory::PsmInfo(first_psm).pageSize.y * 2);
		u32 rgba = 0x80204060u;
		for (const SpriteAt& p : sprites)
		{
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, p.fbw, p.psm));
			Sprite(s, p.x, p.y, p.x + 16, p.y + 16, rgba);
			rgba += 0x00302010u;
		}
		return s;
	}

	// Depth drawn over two page rows in first_zpsm at width 4 as a grid of 32 x 16
	// sprites of distinct depths (colour masked), then 16 x 16 sprites writing depth
	// in their own formats and widths at the same base.
	Stream DepthRelabel(u32 first_zpsm, std::initializer_list<SpriteAt> sprites)
	{
		Stream s = BaseSetup(PSMCT32, first_zpsm, 4);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, first_zpsm, false)}});
		const bool z16 = GSLocalMemory::PsmInfo(first_zpsm).bitsPerPixel == 16;
		const int h = GSLocalMemory::PsmInfo(first_zpsm).pageSize.y * 2;
		for (int gy = 0; gy < h; gy += 16)
			for (int gx = 0; gx < 256; gx += 32)
				Sprite(s, gx, gy, gx + 32, gy + 16, 0x80808080u, (z16 ? 0x1000u : 0x10000u) + u32(gy * 97 + gx * 13));
		u32 z = 0x4321;
		for (const SpriteAt& p : sprites)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, p.fbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, p.psm, false)}});
			Sprite(s, p.x, p.y, p.x + 16, p.y + 16, 0x80204060u, z);
			z += 0x1111;
		}
		return s;
	}

	TEST_F(RelabelOnLavapipe, ColourDrawnInTheOtherBitDepthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"thirty_two_then_sixteen", ColourRelabel(PSMCT32, {{PSMCT16, 4, 8, 8}})},
			{"thirty_two_then_sixteen_lower_page_row", ColourRelabel(PSMCT32, {{PSMCT16, 4, 72, 100}})},
			{"sixteen_then_thirty_two", ColourRelabel(PSMCT16, {{PSMCT32, 4, 8, 40}})},
			{"there_and_back", ColourRelabel(PSMCT32, {{PSMCT16, 4, 8, 8}, {PSMCT32, 4, 100, 40}})},
			{"sixteen_there_and_back", ColourRelabel(PSMCT16, {{PSMCT32, 4, 8, 40}, {PSMCT16, 4, 130, 70}})},
			{"sixteen_narrower", ColourRelabel(PSMCT32, {{PSMCT16, 2, 8, 8}})},
			{"thirty_two_narrower", ColourRelabel(PSMCT16, {{PSMCT32, 2, 8, 8}})},
			{"sixteen_as_twenty_four", ColourRelabel(PSMCT16, {{PSMCT24, 4, 8, 40}})},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(std::string("relabel_") + c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 64});
		}
	}

	TEST_F(RelabelOnLavapipe, DepthDrawnInTheOtherBitDepthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"thirty_two_then_sixteen", DepthRelabel(PSMZ32, {{PSMZ16, 4, 8, 8}})},
			{"thirty_two_then_sixteen_lower_page_row", DepthRelabel(PSMZ32, {{PSMZ16, 4, 72, 100}})},
			{"sixteen_then_thirty_two", DepthRelabel(PSMZ16, {{PSMZ32, 4, 8, 40}})},
			{"there_and_back", DepthRelabel(PSMZ32, {{PSMZ16, 4, 8, 8}, {PSMZ32, 4, 100, 40}})},
			{"twenty_four_then_sixteen", DepthRelabel(PSMZ24, {{PSMZ16S, 4, 8, 8}})},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(std::string("relabel_depth_") + c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream),
				{PSMZ32, kZBlock, 4, 256, 64, "depth"});
		}
	}

	// Depth over two page rows at block 0x2000, width zbw, a grid of 32 x 16 sprites whose
	// depths differ in their top byte (values a float holds exactly), colour masked; the
	// last column and row trim pixels short of the page edge.
	Stream DepthGrid(u32 zbw, int trim = 0)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, zbw);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, zbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, false)}});
		const int w = int(zbw) * 64;
		for (int gy = 0; gy < 64; gy += 16)
			for (int gx = 0; gx < w; gx += 32)
				Sprite(s, gx, gy, std::min(gx + 32, w - trim), std::min(gy + 16, 64 - trim), 0x80808080u, u32(1 + gx / 32 + gy / 16 * 8) << 24);
		return s;
	}

	// Then a one-colour 16 x 16 sprite at (x, y) drawn as colour of fpsm at the depth buffer's
	// base, width fbw, with depth moved elsewhere and not written.
	Stream ColourOverDepth(Stream s, u32 fpsm, u32 fbw, int x, int y)
	{
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, fbw, fpsm)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x180, PSMZ32, true)}});
		Sprite(s, x, y, x + 16, y + 16, 0x80204060u);
		return s;
	}

	// A picture drawn over two page rows at block 0x2000, width fbw, then a 16 x 16
	// sprite at (x, y) writing depth of zpsm there at width zbw, colour elsewhere and masked.
	Stream DepthOverColour(u32 fbw, u32 zpsm, u32 zbw, int x, int y)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, fbw);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, fbw, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x180, PSMZ32, true)}});
		UploadPicture(s, kTexBlock, PSMCT32, 43, true);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, int(fbw) * 64, 64);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x180, zbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, zpsm, false)}});
		Sprite(s, x, y, x + 16, y + 16, 0x80204060u, 0x123456);
		return s;
	}

	TEST_F(RelabelOnLavapipe, DepthTakingOverColourEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"same_width", DepthOverColour(4, PSMZ32, 4, 8, 40)},
			{"wider_lower_row", DepthOverColour(2, PSMZ32, 4, 8, 40)},
			{"wider_lower_row_twenty_four_bit", DepthOverColour(2, PSMZ24, 4, 8, 40)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(std::string("depth_over_colour_") + c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream),
				{PSMCT32, kZBlock, 4, 256, 64, "buffer"});
		}
	}

	TEST_F(RelabelOnLavapipe, ColourTakingOverDepthEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"twenty_four_bit", ColourOverDepth(DepthGrid(4), PSMCT24, 4, 8, 8)},
			{"wider_lower_row", ColourOverDepth(DepthGrid(2), PSMCT32, 4, 8, 40)},
			{"wider_lower_row_twenty_four_bit", ColourOverDepth(DepthGrid(2), PSMCT24, 4, 8, 40)},
			{"twenty_four_bit_not_whole_blocks", ColourOverDepth(DepthGrid(4, 3), PSMCT24, 4, 8, 8)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(std::string("colour_over_depth_") + c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream),
				{PSMCT32, kZBlock, 4, 256, 64, "buffer"});
		}
	}

	// The picture of ColourRelabel at width 4, then a draw at block 0x80 (its second page
	// row) at width fbw of the 32 x 32 texture there at that width, stretched over 32 x h
	// pixels at x = 32: the source is made from the target the draw lies in.
	Stream InsideAtAnotherWidth(u32 fbw, int h)
	{
		Stream s = ColourRelabel(PSMCT32, {});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(4, fbw, PSMCT32));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x80, fbw, PSMCT32, 5, 5, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(0x80, 0x80, 0x80, 0x80)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(32, 0, 0)}, {GIF_A_D_REG_UV, Uv(32, 32)},
			{GIF_A_D_REG_XYZ2, Xyz(64, float(h), 0)}});
		return s;
	}

	TEST_F(RelabelOnLavapipe, DrawsInsideATargetAtAnotherWidthEqualTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 fbw;
			int h;
		};
		const Case cases[] = {
			{"one_page_wide_one_page", 1, 32},
			{"one_page_wide_two_pages", 1, 64},
			{"two_pages_wide_one_row", 2, 32},
			{"two_pages_wide_two_rows", 2, 64},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			GSConfig.TextureInsideTargetLevel = 1;
			const Stream s = InsideAtAnotherWidth(c.fbw, c.h);
			ExpectMemoryEqual(std::string("inside_at_another_width_") + c.name, RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, 0, 4, 256, 64});
			GSConfig.TextureInsideTargetLevel = 0;
		}
	}
} // namespace
