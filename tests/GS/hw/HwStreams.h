#pragma once
// Fixture GIF streams for the GS states the hardware renderer emulates: the
// alpha test, the destination alpha test, clears and local-to-local moves.
// Everything they draw lands on whole pixels or copies texels one to one, so
// the two renderers can only differ where a state is emulated wrongly (and,
// for triangles, on their edges).

#include "../swrenderer/SWStreams.h"

namespace hwstreams
{
	using namespace swr;

	constexpr u32 kZBlock = 0x2000; // BaseSetup's depth buffer

	inline u64 AlphaBlend(u32 a, u32 b, u32 c, u32 d, u32 fix = 0) { return a | (b << 2) | (c << 4) | (d << 6) | (u64(fix) << 32); }
	inline u64 Bitbltbuf(u32 sbp, u32 sbw, u32 spsm, u32 dbp, u32 dbw, u32 dpsm)
	{
		return sbp | (u64(sbw) << 16) | (u64(spsm) << 24) | (u64(dbp) << 32) | (u64(dbw) << 48) | (u64(dpsm) << 56);
	}
	inline u64 Trxpos(u32 sx, u32 sy, u32 dx, u32 dy) { return sx | (u64(sy) << 16) | (u64(dx) << 32) | (u64(dy) << 48); }
	inline u64 Zbuf(u32 zbp, u32 zpsm, bool zmsk = false) { return zbp | (u64(zpsm & 0xF) << 24) | (u64(zmsk) << 32); }

	// A local-to-local move of w x h pixels.
	inline void Move(Stream& s, u32 sbp, u32 sbw, u32 spsm, u32 sx, u32 sy, u32 dbp, u32 dbw, u32 dpsm, u32 dx, u32 dy, u32 w, u32 h)
	{
		s.AD({{GIF_A_D_REG_BITBLTBUF, Bitbltbuf(sbp, sbw, spsm, dbp, dbw, dpsm)}, {GIF_A_D_REG_TRXPOS, Trxpos(sx, sy, dx, dy)},
			{GIF_A_D_REG_TRXREG, u64(w) | (u64(h) << 32)}, {GIF_A_D_REG_TRXDIR, 2}});
	}

	inline void Sprite(Stream& s, int x0, int y0, int x1, int y1, u32 rgba, u32 z = 0)
	{
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24)},
			{GIF_A_D_REG_XYZ2, Xyz(float(x0), float(y0), z)}, {GIF_A_D_REG_XYZ2, Xyz(float(x1), float(y1), z)}});
	}

	// A texture at tbp drawn one texel to a pixel at (x, y), sampled nearest.
	inline void Blit(Stream& s, u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th, int u0, int v0, int x, int y, int w, int h, u32 z = 0)
	{
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, tbw, psm, tw, th, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(float(u0), float(v0))}, {GIF_A_D_REG_XYZ2, Xyz(float(x), float(y), z)},
			{GIF_A_D_REG_UV, Uv(float(u0 + w), float(v0 + h))}, {GIF_A_D_REG_XYZ2, Xyz(float(x + w), float(y + h), z)}});
	}

	// ---- Alpha test -----------------------------------------------------

	// 256 x 8 texels whose alpha is their column and whose colour is noise.
	inline void UploadAlphaRamp(Stream& s)
	{
		std::vector<u8> t = Noise(256 * 8 * 4, 31);
		for (size_t i = 0; i < 256 * 8; i++)
			t[i * 4 + 3] = static_cast<u8>(i % 256);
		s.Upload(kTexBlock, 4, PSMCT32, 0, 0, 256, 8, t);
	}

	enum class AlphaFrame
	{
		ct32,
		ct16,
		// A 32-bit frame whose alpha and depth are never written.
		ct32_masked,
	};

	inline constexpr u32 kArefs[] = {0x00, 0x80, 0xFF};

	// Over a background of alpha 0x40 at depth 1: 24 bands 8 rows high, one
	// draw each, for every ATST at the three references, drawing the alpha
	// ramp with depth test GEQUAL at a depth above the background. Below
	// them, two overlapping triangles at depths 200 and then 150 with the test
	// GEQUAL 0x80: whether the second one passes the depth test depends on
	// what the first one's failing pixels wrote.
	inline Stream AlphaTest(AlphaFrame f, u32 afail)
	{
		const bool ct16 = f == AlphaFrame::ct16, masked = f == AlphaFrame::ct32_masked;
		const u32 fpsm = ct16 ? PSMCT16 : PSMCT32;
		Stream s = BaseSetup(fpsm, ct16 ? PSMZ16 : PSMZ32);
		Sprite(s, 0, 0, 256, 256, 0x40806040, 1);
		UploadAlphaRamp(s);
		if (masked)
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFF000000u)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}});
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 4, PSMCT32, 8, 3, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}});
		int band = 0;
		for (u32 atst = 0; atst < 8; atst++)
			for (const u32 aref : kArefs)
			{
				const int y = band * 8;
				s.AD({{GIF_A_D_REG_TEST_1, TestReg(true, atst, aref, afail, false, false, true, ZTST_GEQUAL)},
					{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
					{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, float(y), 100 + band)}, {GIF_A_D_REG_UV, Uv(256, 8)},
					{GIF_A_D_REG_XYZ2, Xyz(256, float(y + 8), 100 + band)}});
				band++;
			}
		// Texture coordinates half a texel past the position pick the texel
		// under each pixel, away from texel edges where interpolation could
		// round either way; the rows below the texture clamp to its last one.
		auto vertex = [&](float x, float y, u32 z) {
			s.AD({{GIF_A_D_REG_UV, Uv(x + 0.5f, y + 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(x, y, z)}});
		};
		s.AD({{GIF_A_D_REG_TEST_1, TestReg(true, ATST_GEQUAL, 0x80, afail, false, false, true, ZTST_GEQUAL)},
			{GIF_A_D_REG_PRIM, PrimReg(3, false, true, false, false, false, true)}});
		vertex(0, 194, 200), vertex(256, 200, 200), vertex(40, 256, 200);
		vertex(16, 256, 150), vertex(250, 192, 150), vertex(256, 256, 150);
		return s;
	}

	// ---- Destination alpha test ----------------------------------------

	enum class DateDraw
	{
		// Four sprites side by side writing alpha of both kinds.
		sprites,
		// Twelve overlapping triangles writing alpha of both kinds in turn:
		// later ones see what earlier ones wrote.
		triangles,
		// Six overlapping triangles all writing alpha that fails the test:
		// each pixel is drawn at most once.
		failing_writes,
		// Overlapping triangles that do not write alpha.
		alpha_masked,
	};

	// Over a checkerboard of 32 x 32 squares of alpha 0x20 and 0xA0, a draw
	// with the destination alpha test of mode datm.
	inline Stream DestinationAlphaTest(DateDraw d, u32 datm, u32 fpsm = PSMCT32)
	{
		Stream s = BaseSetup(fpsm, fpsm == PSMCT16 ? PSMZ16 : PSMZ32);
		Sprite(s, 0, 0, 256, 256, 0x20304050);
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(60, 70, 80, 0xA0)}});
		for (int y = 0; y < 8; y++)
			for (int x = (y & 1); x < 8; x += 2)
				s.AD({{GIF_A_D_REG_XYZ2, Xyz(float(x * 32), float(y * 32))}, {GIF_A_D_REG_XYZ2, Xyz(float(x * 32 + 32), float(y * 32 + 32))}});
		s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, true, datm != 0, true, ZTST_ALWAYS));
		if (d == DateDraw::alpha_masked)
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, fpsm, 0xFF000000u));
		const u32 fail_alpha = datm ? 0x30 : 0xB0;
		switch (d)
		{
			case DateDraw::sprites:
				s.Write(GIF_A_D_REG_PRIM, PrimReg(6));
				for (int i = 0; i < 4; i++)
				{
					const u32 a = (i & 1) ? 0x10 : 0x90;
					s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(200, 40u * i, 100, a)}, {GIF_A_D_REG_XYZ2, Xyz(float(i * 60 + 8), 20.0f + i * 10)},
						{GIF_A_D_REG_XYZ2, Xyz(float(i * 60 + 60), 230.0f - i * 7)}});
				}
				break;
			case DateDraw::triangles:
			case DateDraw::failing_writes:
			case DateDraw::alpha_masked:
			{
				const int n = d == DateDraw::triangles ? 12 : 6;
				s.Write(GIF_A_D_REG_PRIM, PrimReg(3));
				for (int i = 0; i < n; i++)
				{
					const u32 a = d == DateDraw::failing_writes ? fail_alpha : (i & 1) ? 0x10 : 0xB0;
					const float x = float(i * 17), y = float((i * 37) % 90);
					s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(30u + i * 18, 250u - i * 15, (i * 91) & 0xFF, a)}, {GIF_A_D_REG_XYZ2, Xyz(x + 3, y + 5)},
						{GIF_A_D_REG_XYZ2, Xyz(x + 120, y + 40)}, {GIF_A_D_REG_XYZ2, Xyz(x + 30, y + 150)}});
				}
				break;
			}
		}
		return s;
	}
} // namespace hwstreams
