/*
 * Builds byte streams of GIF packets that RunSW and RunCpu can play. A builder starts from
 * BaseSetup, in most cases paints Background, uploads texels and palette before the TEX0 write
 * that refers to them, and then writes vertices, each XYZ2 or XYZF2 kicking one with the colour, Q
 * and coordinates latched before it. No state is kept between calls and the noise seeds are fixed,
 * so equal arguments give equal bytes. The builders share one memory layout: frame from page 0,
 * depth from page 256, textures from kTexBlock, palette at kClutBlock. AllStreams gathers the
 * named streams for a test to loop over.
 */
#pragma once
// The fixture GIF streams: every primitive class, antialiasing, every texture
// format, mipmaps, region repeat, fog, blending, dither and scan masks.

#include "SWHarness.h"

#include <random>
#include <string>
#include <vector>

namespace swr
{
	// BaseSetup's 256 x 256 depth buffer of 32 bits takes 32 pages from page 256 and so ends at
	// page 287, below this base. A larger frame can grow its depth into the textures.
	constexpr u32 kTexBlock = 0x2800; // textures start at page 320
	constexpr u32 kClutBlock = 0x3F00;

	// The standard fixes the output sequence of mt19937, so a seed gives the same texels with any
	// library; a distribution object would not promise that.
	inline std::vector<u8> Noise(size_t n, u32 seed)
	{
		std::mt19937 rng(seed);
		std::vector<u8> v(n);
		for (u8& b : v)
			b = static_cast<u8>(rng());
		return v;
	}

	// Bits per transferred pixel; streams are built before any local memory
	// fills the format table.
	inline u32 TransferBits(u32 psm)
	{
		switch (psm)
		{
			case PSMCT32: case PSMZ32: return 32;
			// 24-bit pixels travel packed in three bytes, though they occupy 32-bit words in local
			// memory: 64 x 64 of them are 12288 bytes of image data.
			case PSMCT24: case PSMZ24: return 24;
			case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return 16;
			case PSMT8: case PSMT8H: return 8;
			// Takes PSMT4, PSMT4HL and PSMT4HH, but also any format without a case above, so a new
			// format needs its own case.
			default: return 4;
		}
	}
	inline bool HasPalette(u32 psm) { return psm == PSMT8 || psm == PSMT4 || psm == PSMT8H || psm == PSMT4HL || psm == PSMT4HH; }

	// A w x h texture of psm with noise texels at block bp, width tbw.
	inline void UploadTexture(Stream& s, u32 bp, u32 tbw, u32 psm, int w, int h, u32 seed)
	{
		const u32 bits = TransferBits(psm);
		// Multiplying before dividing keeps the 4-bit formats right: 64 * 64 * 4 / 8 is 2048
		// bytes, whereas 4 / 8 alone would be 0.
		s.Upload(bp, tbw, psm, 0, 0, w, h, Noise(size_t(w) * size_t(h) * bits / 8, seed));
	}

	// Must run before the TEX0 write that loads the palette, since that write copies the entries
	// out of local memory.
	inline void UploadClut(Stream& s)
	{
		std::vector<u8> c = Noise(256 * 4, 99);
		// Byte 3 of each entry is its alpha; clearing the top bit keeps it in 0..127, below the
		// 128 that counts as 1.0.
		for (size_t i = 3; i < c.size(); i += 4)
			c[i] &= 0x7F;
		s.Upload(kClutBlock, 1, PSMCT32, 0, 0, 16, 16, c);
	}

	// Takes the stream by value and returns it with a full-frame sprite added. The sprite also
	// sets depth to 1 wherever it draws, the value that later GEQUAL tests compare against. It
	// obeys whatever state is already in the stream, a scan mask included.
	inline Stream Background(Stream s)
	{
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 128)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0, 1)},
			{GIF_A_D_REG_XYZ2, Xyz(256, 256, 1)}});
		return s;
	}

	// Levels of 64, 32 and 16 texels square (noise from seed, seed + 1 and
	// seed + 2) read through tex1 and clamp by one perspective triangle whose Q
	// falls from 1 to 1/4, so log2(1/Q) runs from 0 to 2.
	inline Stream ThreeLevelTriangle(u64 tex1, u64 clamp, u32 seed)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, seed);
		// 64 x 64 texels of 32 bits fill two pages, 0x40 blocks, so level 1 starts right behind
		// level 0. Level 2 starts one page (0x20 blocks) later, and no level overwrites another.
		UploadTexture(s, kTexBlock + 0x40, 1, PSMCT32, 32, 32, seed + 1);
		UploadTexture(s, kTexBlock + 0x60, 1, PSMCT32, 16, 16, seed + 2);
		// Base and width of level 1 sit at bits 0 and 14, those of level 2 at bits 20 and 34; both
		// widths are 1, or 64 texels.
		const u64 miptbp1 = u64(kTexBlock + 0x40) | (u64(1) << 14) | (u64(kTexBlock + 0x60) << 20) | (u64(1) << 34);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6)}, {GIF_A_D_REG_TEX1_1, tex1},
			{GIF_A_D_REG_MIPTBP1_1, miptbp1}, {GIF_A_D_REG_CLAMP_1, clamp}});
		// The coordinates used are S/Q and T/Q: the second vertex lands at s = 1 / 0.25 = 4 and
		// the third at t = 1 / 0.5 = 2, so the clamp argument decides what is read beyond the
		// first repeat.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 1.0f)},
			{GIF_A_D_REG_ST, St(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(10, 10)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 0.25f)},
			{GIF_A_D_REG_ST, St(1, 0)}, {GIF_A_D_REG_XYZ2, Xyz(250, 20)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 0.5f)},
			{GIF_A_D_REG_ST, St(0, 1)}, {GIF_A_D_REG_XYZ2, Xyz(30, 250)}});
		return s;
	}

	// Draws one batch of each PRIM type, 0 to 6. Batches after the first leave z at 0 and still
	// show over earlier depths, because BaseSetup's depth test always passes.
	inline Stream Primitives()
	{
		Stream s = Background(BaseSetup());
		// 60.0625 is 961 sixteenths, one step of the 12.4 vertex format past a whole pixel, so
		// edge set-up has to honour the lowest position bit.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10.5f, 7.25f, 100)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 64)}, {GIF_A_D_REG_XYZ2, Xyz(200, 30.75f, 5000)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 255, 255)}, {GIF_A_D_REG_XYZ2, Xyz(60.0625f, 180, 90000)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(5)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 200, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(128, 128)},
			{GIF_A_D_REG_XYZ2, Xyz(250, 140)}, {GIF_A_D_REG_XYZ2, Xyz(240, 200)}, {GIF_A_D_REG_XYZ2, Xyz(180, 250)},
			{GIF_A_D_REG_XYZ2, Xyz(120, 240.5f)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(4, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 255, 255, 128)}, {GIF_A_D_REG_XYZ2, Xyz(5, 250)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 128, 255, 128)}, {GIF_A_D_REG_XYZ2, Xyz(100, 200.5f)}, {GIF_A_D_REG_XYZ2, Xyz(103, 5)},
			{GIF_A_D_REG_XYZ2, Xyz(3, 60)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(1, 2, 3, 4)}, {GIF_A_D_REG_XYZ2, Xyz(3.5f, 2.25f)},
			{GIF_A_D_REG_XYZ2, Xyz(77, 99)}, {GIF_A_D_REG_XYZ2, Xyz(250.75f, 17)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(1, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 90, 90, 128)}, {GIF_A_D_REG_XYZ2, Xyz(20, 100)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(20, 250, 90, 128)}, {GIF_A_D_REG_XYZ2, Xyz(90, 120)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(2, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 90, 90, 128)}, {GIF_A_D_REG_XYZ2, Xyz(40, 230)},
			{GIF_A_D_REG_XYZ2, Xyz(30, 110)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 10, 90, 128)}, {GIF_A_D_REG_XYZ2, Xyz(35, 90)},
			{GIF_A_D_REG_XYZ2, Xyz(250, 3)}});
		// The second corner lies left of the first, so the sprite's x range has to be put in order
		// before it is filled.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(5, 250, 5, 128)}, {GIF_A_D_REG_XYZ2, Xyz(200.5f, 20.25f)},
			{GIF_A_D_REG_XYZ2, Xyz(150, 60)}});
		return s;
	}

	// A Gouraud fan with depth, its edges at fractional positions: set-up and
	// walk steps that round differently show in colour and in depth.
	inline Stream GouraudFan()
	{
		Stream s = Background(BaseSetup());
		// ZTST 2 passes where the new depth is greater or equal. The smallest vertex depth is 9,
		// so the fan still beats the background's 1, while a depth error can now change which
		// pixels are drawn.
		s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2));
		// Every position is a whole number of sixteenths, so Xyz truncates nothing. The last
		// vertex repeats the second one's position and depth, which closes the fan after six
		// triangles.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(5, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(250, 10, 30, 128)}, {GIF_A_D_REG_XYZ2, Xyz(128.3125f, 127.6875f, 70000)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(3, 240, 77, 128)}, {GIF_A_D_REG_XYZ2, Xyz(251.5625f, 96.1875f, 9)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(91, 13, 222, 128)}, {GIF_A_D_REG_XYZ2, Xyz(230.0625f, 241.9375f, 16777000)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(201, 199, 4, 128)}, {GIF_A_D_REG_XYZ2, Xyz(97.4375f, 250.8125f, 123456)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(17, 128, 255, 128)}, {GIF_A_D_REG_XYZ2, Xyz(4.8125f, 170.3125f, 3000000)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(255, 255, 1, 128)}, {GIF_A_D_REG_XYZ2, Xyz(20.6875f, 9.0625f, 40)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(60, 2, 180, 128)}, {GIF_A_D_REG_XYZ2, Xyz(180.1875f, 3.4375f, 7777777)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(250, 10, 30, 128)}, {GIF_A_D_REG_XYZ2, Xyz(251.5625f, 96.1875f, 9)}});
		return s;
	}

	// Large triangles and sprites only: the CPU back end samples pixel centres
	// at +0.5 and draws lines and points by other rules.
	// On a 512 x 448 frame.
	inline Stream Areas()
	{
		// A width of 8 gives 512 pixels. At 448 rows frame and depth take 112 pages each, so depth
		// covers pages 256 to 367 and runs over kTexBlock: this stream has no room for a texture
		// there.
		Stream s = BaseSetup(PSMCT32, 0x30, 8);
		// The scissor must be widened before the first sprite, or BaseSetup's 256 x 256 limit
		// would cut it.
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 447)}, {GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 128)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0, 1)}, {GIF_A_D_REG_XYZ2, Xyz(512, 448, 1)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10.5f, 7.25f, 100)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 64)}, {GIF_A_D_REG_XYZ2, Xyz(500, 30.75f, 5000)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 255, 255)}, {GIF_A_D_REG_XYZ2, Xyz(60.0625f, 440, 90000)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(5, 250, 5, 128)}, {GIF_A_D_REG_XYZ2, Xyz(300, 220)},
			{GIF_A_D_REG_XYZ2, Xyz(500, 440)}});
		return s;
	}

	inline Stream Antialiased()
	{
		Stream s = Background(BaseSetup());
		// ALPHA 0x44 selects (Cs - Cd) * As + Cd, so partly covered edge pixels mix with the
		// background instead of replacing it.
		s.AD({{GIF_A_D_REG_ALPHA_1, 0x44}, {GIF_A_D_REG_PRIM, PrimReg(3, true, false, false, true, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10.5f, 7.25f)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 64)}, {GIF_A_D_REG_XYZ2, Xyz(200, 30.75f)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 255, 255)}, {GIF_A_D_REG_XYZ2, Xyz(60.0625f, 180)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(2, false, false, false, true, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 255, 255, 128)},
			{GIF_A_D_REG_XYZ2, Xyz(5, 250)}, {GIF_A_D_REG_XYZ2, Xyz(100, 200.5f)}, {GIF_A_D_REG_XYZ2, Xyz(103, 5)},
			{GIF_A_D_REG_XYZ2, Xyz(250, 60.25f)}, {GIF_A_D_REG_XYZ2, Xyz(7.75f, 7.5f)}});
		return s;
	}

	struct TextureCase
	{
		u32 psm;
		const char* name;
	};
	// The names become the suffixes of the texture stream names in AllStreams.
	inline constexpr TextureCase kTexturePsms[] = {{PSMCT32, "C_32"}, {PSMCT24, "C_24"}, {PSMCT16, "C_16"}, {PSMCT16S, "C_16S"},
		{PSMT8, "P_8"}, {PSMT4, "P_4"}, {PSMT8H, "P_8H"}, {PSMT4HL, "P_4HL"}, {PSMT4HH, "P_4HH"}, {PSMZ32, "Z_32"}, {PSMZ16, "Z_16"}};

	// A 64 x 64 texture of psm on a magnified sprite, and on a rotated triangle pair.
	inline Stream Textured(u32 psm, bool linear = false, u32 tcc = 1, u32 tfx = 0, bool triangle = true)
	{
		Stream s = Background(BaseSetup());
		UploadClut(s);
		UploadTexture(s, kTexBlock, 1, psm, 64, 64, psm + 1);
		const bool pal = HasPalette(psm);
		// TEXFLUSH comes after the uploads so that no stale texels are used. For palette formats
		// CLD 1 makes this very write load the palette; for the others both palette address and
		// load stay 0.
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, psm, 6, 6, tcc, tfx, pal ? kClutBlock : 0, 0, pal ? 1 : 0)},
			{GIF_A_D_REG_TEX1_1, linear ? (1u << 5) | (1u << 6) : 0}, {GIF_A_D_REG_TEXA, 0x40 | (0xC0ull << 32)}});
		// 64 texels over 128 pixels magnify twofold. With tfx 0 (modulate) a vertex colour of 128
		// counts as 1.0 and leaves the texel colour as it is.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(8, 8)}, {GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(136, 136)}});
		if (!triangle)
			return s;
		// Dividing by Q gives the corners (0, 0), (1, 0) and (0, 1): S = 2 with Q = 2 is 1, and T
		// = 0.5 with Q = 0.5 is 1. The triangle thus spans the texture once, with perspective.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 100, 50, 128, 1.0f)},
			{GIF_A_D_REG_ST, St(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(140, 10)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 100, 50, 128, 2.0f)},
			{GIF_A_D_REG_ST, St(2, 0)}, {GIF_A_D_REG_XYZ2, Xyz(250, 60)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 100, 50, 128, 0.5f)},
			{GIF_A_D_REG_ST, St(0, 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(150, 240)}});
		return s;
	}

	// Gives the same stream as ThreeLevelTriangle(tex1, 0, 1). With lcm false the level runs from
	// 0 - 0.5 to 2 - 0.5, crossing from magnification into the mip levels; with lcm true it is K
	// alone, -0.5 everywhere, so level 0 is magnified.
	inline Stream Mipmapped(u32 mmin, bool lcm)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 1);
		UploadTexture(s, kTexBlock + 0x40, 1, PSMCT32, 32, 32, 2);
		UploadTexture(s, kTexBlock + 0x60, 1, PSMCT32, 16, 16, 3);
		const u64 miptbp1 = u64(kTexBlock + 0x40) | (u64(1) << 14) | (u64(kTexBlock + 0x60) << 20) | (u64(1) << 34);
		// MXL 2, MMAG linear, MMIN, K = -0.5 levels.
		const u64 tex1 = u64(lcm) | (2u << 2) | (1u << 5) | (u64(mmin) << 6) | (u64(0xFF8 & 0xFFF) << 32);
		// CLAMP 0 selects repeat on both axes, replacing BaseSetup's clamp; the coordinates reach
		// 4 in s and 2 in t.
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6)}, {GIF_A_D_REG_TEX1_1, tex1},
			{GIF_A_D_REG_MIPTBP1_1, miptbp1}, {GIF_A_D_REG_CLAMP_1, 0}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 1.0f)},
			{GIF_A_D_REG_ST, St(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(10, 10)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 0.25f)},
			{GIF_A_D_REG_ST, St(1, 0)}, {GIF_A_D_REG_XYZ2, Xyz(250, 20)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 0.5f)},
			{GIF_A_D_REG_ST, St(0, 1)}, {GIF_A_D_REG_XYZ2, Xyz(30, 250)}});
		return s;
	}

	// A textured sprite whose T step is no short binary fraction and whose rows
	// start and end inside bands: each band's T comes from the rows above it.
	inline Stream StretchedSprite(u32 msk)
	{
		Stream s = BaseSetup();
		// Has to follow BaseSetup, which writes SCANMSK 0, and precedes Background, so the
		// background skips the masked rows too.
		s.Write(GIF_A_D_REG_SCANMSK, msk);
		s = Background(s);
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 9);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6)}, {GIF_A_D_REG_TEX1_1, (1u << 5) | (1u << 6)}});
		// T advances 61 texels over 247 rows, about 0.247 a row, so a rounding error in the step
		// adds up down the sprite.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(5, 3)}, {GIF_A_D_REG_UV, Uv(63, 61)}, {GIF_A_D_REG_XYZ2, Xyz(250, 250)}});
		return s;
	}

	inline Stream RegionRepeat()
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 5);
		// u: MSK 0x0F, FIX 0x3F1 (beyond the texture); v: region clamp 4..40.
		const u64 clamp = 3 | (2u << 2) | (u64(0x0F) << 4) | (u64(0x3F1) << 14) | (u64(4) << 24) | (u64(40) << 34);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6)}, {GIF_A_D_REG_CLAMP_1, clamp}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(250, 250)}, {GIF_A_D_REG_XYZ2, Xyz(250, 250)}});
		return s;
	}

	inline Stream FogAndBlend()
	{
		Stream s = Background(BaseSetup());
		// ALPHA 0x48 adds Cs * As to Cd. PABE blends just the pixels whose source alpha has its
		// top bit set, and the vertex alphas 200, 0x80 and 0x20 put both kinds in one triangle.
		// XYZF2 carries its own fog value, 0 being all fog colour and 255 none. BaseSetup does not
		// reset PABE, so a stream appended behind this one inherits it.
		s.AD({{GIF_A_D_REG_FOGCOL, 0x3080F0}, {GIF_A_D_REG_ALPHA_1, 0x48 | (0x40ull << 32)}, {GIF_A_D_REG_PABE, 1},
			{GIF_A_D_REG_PRIM, PrimReg(3, true, false, true, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 200)},
			{GIF_A_D_REG_FOG, u64(10) << 56}, {GIF_A_D_REG_XYZF2, Xyz(10, 10) | (u64(200) << 56)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 0x80)}, {GIF_A_D_REG_XYZF2, Xyz(240, 30) | (u64(0) << 56)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 255, 0x20)}, {GIF_A_D_REG_XYZF2, Xyz(60, 240) | (u64(255) << 56)}});
		// PABE is still on and alpha 0x60 has its top bit clear, so this sprite takes the
		// unblended path.
		s.AD({{GIF_A_D_REG_ALPHA_1, 0x46 | (0x80ull << 32)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(250, 250, 0, 0x60)}, {GIF_A_D_REG_XYZ2, Xyz(100, 100)}, {GIF_A_D_REG_XYZ2, Xyz(200, 200)}});
		return s;
	}

	// A 16-bit frame, dithered, with depth testing.
	inline Stream DitherAndDepth()
	{
		Stream s = Background(BaseSetup(PSMCT16, PSMZ16));
		// The mask keeps three bits in each of the 16 matrix fields, since the fourth bit is not
		// part of an entry.
		s.AD({{GIF_A_D_REG_DIMX, 0x1357246813572468ull & 0x7777777777777777ull}, {GIF_A_D_REG_DTHE, 1},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10, 10, 100)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(240, 30, 40000)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 255, 128)}, {GIF_A_D_REG_XYZ2, Xyz(60, 240, 20)}});
		// At pixel (200, 50) the triangle's depth is about 32150, so it stays in front of the
		// sprite's 30000; further from its deep vertex the sprite wins. The vertex depths all fit
		// in 16 bits.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(77, 150, 200, 128)}, {GIF_A_D_REG_XYZ2, Xyz(50, 50, 30000)},
			{GIF_A_D_REG_XYZ2, Xyz(200, 200, 30000)}});
		return s;
	}

	// SCANMSK 2 forbids even rows and 3 forbids odd ones.
	inline Stream ScanMask(u32 msk)
	{
		Stream s = BaseSetup();
		s.Write(GIF_A_D_REG_SCANMSK, msk);
		s = Background(s);
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10, 10)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(240, 30)}, {GIF_A_D_REG_XYZ2, Xyz(60, 240)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(1)}, {GIF_A_D_REG_XYZ2, Xyz(3, 3)}, {GIF_A_D_REG_XYZ2, Xyz(200, 250)}});
		// One point lies on an odd row and one on an even row, so either mask removes exactly one
		// of them.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(0)}, {GIF_A_D_REG_XYZ2, Xyz(100, 3)}, {GIF_A_D_REG_XYZ2, Xyz(100, 4)}});
		return s;
	}

	struct NamedStream
	{
		std::string name;
		Stream stream;
		// The format the frame must be read back in; an entry that leaves it out gets PSMCT32.
		u32 fpsm = PSMCT32;
	};

	inline std::vector<NamedStream> AllStreams()
	{
		std::vector<NamedStream> v;
		v.push_back({"primitives", Primitives()});
		v.push_back({"aa1", Antialiased()});
		v.push_back({"gouraud_fan", GouraudFan()});
		// Bilinear filtering is used for C_32 alone; the other formats are sampled nearest.
		for (const TextureCase& t : kTexturePsms)
			v.push_back({std::string("texture_") + t.name, Textured(t.psm, t.psm == PSMCT32)});
		// TCC 0 takes alpha from the vertex instead of the texel, and tfx 1 (decal) takes the
		// colour from the texel alone.
		v.push_back({"texture_C_16_tcc0_decal", Textured(PSMCT16, false, 0, 1)});
		v.push_back({"mipmap_nearest", Mipmapped(4, false)});
		v.push_back({"mipmap_trilinear", Mipmapped(5, false)});
		v.push_back({"mipmap_constant", Mipmapped(5, true)});
		v.push_back({"region_repeat", RegionRepeat()});
		v.push_back({"sprite_stretched", StretchedSprite(0)});
		v.push_back({"sprite_stretched_scanmask3", StretchedSprite(3)});
		v.push_back({"fog_blend", FogAndBlend()});
		v.push_back({"dither_depth", DitherAndDepth(), PSMCT16});
		v.push_back({"scanmask2", ScanMask(2)});
		v.push_back({"scanmask3", ScanMask(3)});
		return v;
	}
} // namespace swr
