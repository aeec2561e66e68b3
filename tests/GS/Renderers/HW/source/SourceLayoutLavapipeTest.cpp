// Textures reading memory a target of another layout holds: depth memory
// read through a colour format and colour memory through a depth format
// (the two kinds place a page's blocks differently), and 8-bit indices read
// through a palette from a drawn 32-bit target. The picture drawn from the
// texture, and local memory once the texture cache is read back, equal the
// software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <string>

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class SourceLayoutOnLavapipe : public LavapipeOnlyTest
	{
	};

	constexpr u32 kPage = 0x100; // the buffer read as a texture, block 0x2000
	constexpr u32 kOut = 0x180;	 // the frame the texture is drawn into
	constexpr u32 kSpare = 0x1C0; // a depth buffer nothing tests or writes

	bool IsDepth(u32 psm) { return (psm & 0x30) == 0x30; }
	bool Is16(u32 psm) { return TransferBits(psm) == 16; }
	// The colour format of a pixel size like psm's.
	u32 ColourOf(u32 psm) { return Is16(psm) ? (psm & 0x8 ? PSMCT16S : PSMCT16) : PSMCT32; }

	// Noise over 256 x 64 of kPage (values a float depth buffer holds
	// exactly); then drawn, as a grid of 12 x 12 sprites each of its own value
	// over (16, 8)-(112, 56) so that every block holds other values, depth of
	// drawn_psm when it is a depth format, else colour; with alpha_over, alpha
	// 0x40 alone drawn over (8, 4)-(120, 60) as the colour format. Then the
	// 256 x rows texels read as tpsm, one to a pixel, into the frame at kOut
	// (through a palette for index formats).
	Stream ReadThroughOtherLayout(u32 drawn_psm, u32 tpsm, bool alpha_over, int rows)
	{
		const u32 cpsm = ColourOf(drawn_psm), zpsm = IsDepth(drawn_psm) ? drawn_psm : (Is16(drawn_psm) ? PSMZ16 : PSMZ32);
		Stream s = BaseSetup(cpsm, zpsm, 4);
		s.Upload(kPage * 32, 4, cpsm, 0, 0, 256, 64, Is16(cpsm) ? Noise(256 * 64 * 2, 81) : NoAlphaNoise(256 * 64 * 4, 81));
		if (IsDepth(drawn_psm))
		{
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, cpsm, 0xFFFFFFFFu));
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, zpsm, false));
		}
		else
		{
			s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, cpsm));
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kSpare, zpsm, true));
		}
		for (int j = 0; j < 4; j++)
			for (int i = 0; i < 8; i++)
			{
				const u32 h = (u32(i) * 0x9E3779B1u) ^ (u32(j) * 0x85EBCA77u) ^ 0x5A5A5Au;
				const u32 colour = IsDepth(drawn_psm) ? 0x80808080u : ((h & 0x00FFFFFFu) | 0x30000000u);
				Sprite(s, 16 + i * 12, 8 + j * 12, 28 + i * 12, 20 + j * 12, colour, Is16(zpsm) ? (h & 0xFFFF) : (h & 0xFFFFFF));
			}
		if (alpha_over)
		{
			s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, cpsm, 0x00FFFFFFu));
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kSpare, zpsm, true));
			Sprite(s, 8, 4, 120, 60, 0x40A05A30u);
		}
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kOut, 4, HasPalette(tpsm) ? PSMCT32 : ColourOf(tpsm)));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kSpare, zpsm, true));
		if (!HasPalette(tpsm))
		{
			Blit(s, kPage * 32, 4, tpsm, 8, rows > 64 ? 7 : 6, 0, 0, 0, 0, 256, rows);
			return s;
		}
		// Indices through a palette loaded with the texture.
		UploadClut(s);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kPage * 32, 4, tpsm, 8, rows > 64 ? 7 : 6, 1, 1, kClutBlock, PSMCT32, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(256, float(rows))}, {GIF_A_D_REG_XYZ2, Xyz(256, float(rows))}});
		return s;
	}

	struct LayoutCase
	{
		const char* name;
		u32 drawn_psm, tpsm;
		// The texture is drawn from the target on the GPU: the target keeps its
		// drawn area; else its pixels went to local memory, which the texture reads.
		bool on_gpu;
		bool alpha_over = false;
		int rows = 64;
	};

	void ExpectLikeTheSoftwareRenderer(HWOnLavapipe& t, const char* prefix, const LayoutCase& c)
	{
		SCOPED_TRACE(c.name);
		const Stream s = ReadThroughOtherLayout(c.drawn_psm, c.tpsm, c.alpha_over, c.rows);
		const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
		bool kept_drawn = false;
		const std::vector<u8> hw = t.RunHW(s, false, [&](GSRendererHW&) {
			const GSTextureCache::Target* read = g_texture_cache->FindTargetByBP(kPage * 32, c.drawn_psm);
			kept_drawn = read && !read->drawn_rect.empty();
		});
		EXPECT_EQ(kept_drawn, c.on_gpu);
		ExpectMemoryEqual(std::string(prefix) + c.name, sw, hw, {HasPalette(c.tpsm) ? PSMCT32 : ColourOf(c.tpsm), kOut * 32, 4, 256, c.rows});
	}

	TEST_F(SourceLayoutOnLavapipe, DepthReadThroughAColourFormatEqualsTheSoftwareRenderer)
	{
		const LayoutCase cases[] = {
			{"z32_as_ct32", PSMZ32, PSMCT32, true},
			{"z32_as_ct24", PSMZ32, PSMCT24, true},
			{"z24_as_ct24", PSMZ24, PSMCT24, true},
			// The alpha byte is memory's, which the depth target does not hold.
			{"z24_as_ct32", PSMZ24, PSMCT32, false},
			{"z24_under_alpha_as_ct32", PSMZ24, PSMCT32, false, true},
			{"z16_as_ct16", PSMZ16, PSMCT16, true},
			{"z16s_as_ct16s", PSMZ16S, PSMCT16S, true},
			{"z16_as_ct16s", PSMZ16, PSMCT16S, true},
			{"z16s_as_ct16", PSMZ16S, PSMCT16, true},
			// Rows below the depth target's come from local memory, and so does the rest.
			{"z32_as_ct32_past_the_target", PSMZ32, PSMCT32, false, false, 128},
			{"z16_as_ct16_past_the_target", PSMZ16, PSMCT16, false, false, 128},
			// Indices of the depth's bytes or nibbles come through local memory.
			{"z32_as_p8", PSMZ32, PSMT8, false},
			{"z16_as_p8", PSMZ16, PSMT8, false},
			{"z32_as_p4", PSMZ32, PSMT4, false},
			{"z16_as_p4", PSMZ16, PSMT4, false},
			{"z32_as_p8h", PSMZ32, PSMT8H, true},
			{"z24_as_p8h", PSMZ24, PSMT8H, true},
		};
		for (const LayoutCase& c : cases)
			ExpectLikeTheSoftwareRenderer(*this, "depth_as_colour_", c);
	}

	TEST_F(SourceLayoutOnLavapipe, ColourReadThroughADepthFormatEqualsTheSoftwareRenderer)
	{
		const LayoutCase cases[] = {
			{"ct32_as_z32", PSMCT32, PSMZ32, true},
			{"ct32_as_z24", PSMCT32, PSMZ24, true},
			{"ct16_as_z16", PSMCT16, PSMZ16, true},
			{"ct16s_as_z16s", PSMCT16S, PSMZ16S, true},
			{"ct16_as_z16s", PSMCT16, PSMZ16S, true},
			{"ct16_as_z32", PSMCT16, PSMZ32, false},
		};
		for (const LayoutCase& c : cases)
			ExpectLikeTheSoftwareRenderer(*this, "colour_as_depth_", c);
	}

	// A 128 x 64 picture drawn into the 32-bit buffer at block 0, width 4;
	// with an upload, part of it written from the EE afterwards. Then a
	// 32 x 32 sprite into the buffer at page 16 (width 2) reading the
	// picture's memory from (u, v) as 8-bit indices of width tbw through a
	// palette.
	Stream PaletteSpriteOverDrawnTarget(u32 psm, u32 tbw, int u, int v, bool upload)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 41);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 128, 64);
		if (upload)
			s.Upload(0, 4, PSMCT32, 0, 0, 64, 32, Noise(64 * 32 * 4, 7));
		UploadClut(s);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(16, 2, PSMCT32));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, tbw, psm, 8, 8, 1, 1, kClutBlock, PSMCT32, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(float(u), float(v))}, {GIF_A_D_REG_XYZ2, Xyz(0.0f, 0.0f, 0)}, {GIF_A_D_REG_UV, Uv(float(u + 32), float(v + 32))},
			{GIF_A_D_REG_XYZ2, Xyz(32.0f, 32.0f, 0)}});
		return s;
	}

	TEST_F(SourceLayoutOnLavapipe, APaletteSpriteOverADrawnTargetEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 psm, tbw;
			int u, v;
			bool upload;
		};
		const Case cases[] = {
			{"p8_at_the_origin", PSMT8, 4, 0, 0, false},
			{"p8_at_the_origin_uploaded", PSMT8, 4, 0, 0, true},
			{"p8_inside_a_page", PSMT8, 4, 48, 8, false},
			{"p8_in_the_second_page", PSMT8, 4, 136, 8, false},
			{"p8_twice_as_wide", PSMT8, 8, 0, 0, false},
			{"p8_twice_as_wide_further_on", PSMT8, 8, 200, 40, false},
			{"p8h_at_the_origin", PSMT8H, 4, 0, 0, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = PaletteSpriteOverDrawnTarget(c.psm, c.tbw, c.u, c.v, c.upload);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			ExpectMemoryEqual(std::string("palette_sprite_") + c.name, sw, RunHW(s), {PSMCT32, 0, 4, 256, 160});
			SCOPED_TRACE("at 2x");
			upscale = 2.0f;
			ExpectMemoryEqual(std::string("palette_sprite_2x_") + c.name, sw, RunHW(s), {PSMCT32, 0, 4, 256, 160});
			upscale = 1.0f;
		}
	}
} // namespace
