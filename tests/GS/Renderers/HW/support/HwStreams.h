#pragma once
// Fixture GIF streams for the GS states the hardware renderer emulates: the
// alpha test, the destination alpha test, clears and local-to-local moves.
// Everything they draw lands on whole pixels or copies texels one to one, so
// the two renderers can only differ where a state is emulated wrongly (and,
// for triangles, on their edges).

#include "tests/GS/Renderers/SW/SWStreams.h"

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
		// A 32-bit frame, the draws blended half and half with the frame.
		ct32_blended,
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
		const bool blended = f == AlphaFrame::ct32_blended;
		if (blended)
			s.Write(GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 2, 1, 0x40));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 4, PSMCT32, 8, 3, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}});
		int band = 0;
		for (u32 atst = 0; atst < 8; atst++)
			for (const u32 aref : kArefs)
			{
				const int y = band * 8;
				s.AD({{GIF_A_D_REG_TEST_1, TestReg(true, atst, aref, afail, false, false, true, ZTST_GEQUAL)},
					{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, blended, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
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
			{GIF_A_D_REG_PRIM, PrimReg(3, false, true, false, blended, false, true)}});
		vertex(0, 194, 200), vertex(256, 200, 200), vertex(40, 256, 200);
		vertex(16, 256, 150), vertex(250, 192, 150), vertex(256, 256, 150);
		return s;
	}

	// ---- Antialiased primitives without blending ------------------------

	// Over a background of alpha 0x40 at depth 1, two large antialiased
	// triangles and an antialiased line strip with ABE clear, vertex alpha
	// 0x30, depth test GEQUAL: the GS takes the coverage for alpha, 0x80
	// wherever a pixel is covered, and blends by ALPHA (Cs - Cd) * As + Cd
	// with it. With atst set, also the alpha test of that ATST, AREF and
	// AFAIL, which sees the coverage too.
	inline Stream CoverageWithoutBlending(int atst = -1, u32 aref = 0, u32 afail = 0)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		Sprite(s, 0, 0, 256, 256, 0x40806040, 1);
		s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 0, 1)},
			{GIF_A_D_REG_TEST_1, TestReg(atst >= 0, atst >= 0 ? u32(atst) : 1, aref, afail, false, false, true, ZTST_GEQUAL)},
			{GIF_A_D_REG_PRIM, PrimReg(3, true, false, false, false, true)}});
		auto vertex = [&](u32 r, u32 g, u32 b, float x, float y, u32 z) {
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(r, g, b, 0x30)}, {GIF_A_D_REG_XYZ2, Xyz(x, y, z)}});
		};
		vertex(250, 30, 20, 8, 6, 100), vertex(20, 240, 60, 248, 20, 100), vertex(40, 60, 230, 30, 200, 100);
		vertex(200, 200, 40, 60, 250, 150), vertex(30, 180, 220, 250, 120, 150), vertex(220, 90, 160, 240, 250, 150);
		s.Write(GIF_A_D_REG_PRIM, PrimReg(2, true, false, false, false, true));
		vertex(255, 255, 255, 5, 250, 200), vertex(0, 128, 255, 100, 210, 200), vertex(255, 0, 90, 120, 5, 200);
		vertex(90, 250, 30, 250, 70, 200);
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
		// Over alpha 0xA0, sprites of alpha 0x90 and 0x10 with the alpha test
		// GEQUAL 0x80 writing the frame where it fails; then one sprite over
		// everything: the target's alpha must hold both.
		after_alpha_test,
	};

	// Over a checkerboard of 32 x 32 squares of alpha 0x20 and 0xA0, a draw
	// with the destination alpha test of mode datm; with an afail, also the
	// alpha test GEQUAL 0x80, which half the primitives fail.
	inline Stream DestinationAlphaTest(DateDraw d, u32 datm, u32 fpsm = PSMCT32, int afail = -1)
	{
		Stream s = BaseSetup(fpsm, fpsm == PSMCT16 ? PSMZ16 : PSMZ32);
		if (d == DateDraw::after_alpha_test)
		{
			Sprite(s, 0, 0, 256, 256, 0xA0304050);
			s.Write(GIF_A_D_REG_TEST_1, TestReg(true, ATST_GEQUAL, 0x80, AFAIL_FB_ONLY, false, false, true, ZTST_ALWAYS));
			s.Write(GIF_A_D_REG_PRIM, PrimReg(6));
			for (int i = 0; i < 4; i++)
				s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(90, 40u * i, 10, (i & 1) ? 0x10 : 0x90)}, {GIF_A_D_REG_XYZ2, Xyz(float(i * 64), 0)},
					{GIF_A_D_REG_XYZ2, Xyz(float(i * 64 + 64), 256)}});
			s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, true, datm != 0, true, ZTST_ALWAYS));
			Sprite(s, 16, 16, 240, 240, 0xC000C0C0);
			return s;
		}
		Sprite(s, 0, 0, 256, 256, 0x20304050);
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(60, 70, 80, 0xA0)}});
		for (int y = 0; y < 8; y++)
			for (int x = (y & 1); x < 8; x += 2)
				s.AD({{GIF_A_D_REG_XYZ2, Xyz(float(x * 32), float(y * 32))}, {GIF_A_D_REG_XYZ2, Xyz(float(x * 32 + 32), float(y * 32 + 32))}});
		s.Write(GIF_A_D_REG_TEST_1, TestReg(afail >= 0, ATST_GEQUAL, 0x80, afail >= 0 ? u32(afail) : 0, true, datm != 0, true, ZTST_ALWAYS));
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
			case DateDraw::after_alpha_test: break;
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
	// ---- Blending -------------------------------------------------------

	// Noise with alpha bytes spread over lo..hi.
	inline std::vector<u8> NoiseWithAlpha(size_t pixels, u32 seed, u32 lo, u32 hi)
	{
		std::vector<u8> t = Noise(pixels * 4, seed);
		for (size_t i = 0; i < pixels; i++)
			t[i * 4 + 3] = static_cast<u8>(lo + t[i * 4 + 3] % (hi - lo + 1));
		return t;
	}

	struct BlendDraw
	{
		u64 alpha;
		// Source alpha (the texture's, drawn as DECAL) and the frame's.
		u32 as_lo = 0, as_hi = 255;
		u32 ad_lo = 0, ad_hi = 255;
		// The source colour channels kept below this.
		u32 cs_hi = 255;
		// Overlapping triangles instead of sprites side by side.
		bool triangles = false;
		bool colclamp = true;
		bool pabe = false;
		// Blended draws one after the other into the frame.
		int draws = 1;
		// Dithering on (DTHE), which the GS applies to 16-bit frames.
		bool dither = false;
		u32 fpsm = PSMCT32;
	};

	// Over a frame of noise, texels of noise drawn one to a pixel as DECAL
	// (Cs and As are the texel's) with the blend of d, each draw from its own
	// texture.
	inline Stream Blending(const BlendDraw& d)
	{
		Stream s = BaseSetup(d.fpsm, PSMZ32);
		if (d.fpsm == PSMCT16)
			s.Upload(0, 4, PSMCT16, 0, 0, 256, 256, Noise(256 * 256 * 2, 81));
		else
			s.Upload(0, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 81, d.ad_lo, d.ad_hi));
		for (int n = 0; n < d.draws; n++)
		{
			std::vector<u8> t = NoiseWithAlpha(256 * 256, 82 + n, d.as_lo, d.as_hi);
			for (size_t i = 0; i < t.size(); i++)
				if (i % 4 != 3)
					t[i] = static_cast<u8>(t[i] % (d.cs_hi + 1));
			s.Upload(kTexBlock + n * 0x400, 4, PSMCT32, 0, 0, 256, 256, t);
		}
		s.AD({{GIF_A_D_REG_ALPHA_1, d.alpha}, {GIF_A_D_REG_COLCLAMP, d.colclamp ? 1u : 0u}, {GIF_A_D_REG_PABE, d.pabe ? 1u : 0u},
			{GIF_A_D_REG_DTHE, d.dither ? 1u : 0u}, {GIF_A_D_REG_DIMX, 0x1357246813572468ull & 0x7777777777777777ull},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)}});
		// Texture coordinates half a texel past the position pick the texel
		// under each pixel, away from texel edges.
		auto vertex = [&](float x, float y) { s.AD({{GIF_A_D_REG_UV, Uv(x + 0.5f, y + 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}}); };
		for (int n = 0; n < d.draws; n++)
		{
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock + n * 0x400, 4, PSMCT32, 8, 8, 1, 1)}});
			if (!d.triangles)
			{
				s.Write(GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, true, false, true));
				// Side by side from left to right, which the overlap test can
				// tell apart.
				for (int i = 0; i < 4; i++)
				{
					const float x = float(i * 64 + 3 + n * 2), y = float(6 + n * 4);
					vertex(x, y), vertex(x + 56, y + 240);
				}
			}
			else
			{
				s.Write(GIF_A_D_REG_PRIM, PrimReg(3, false, true, false, true, false, true));
				for (int i = 0; i < 6; i++)
				{
					const float x = float(i * 19 + n * 5), y = float((i * 41) % 70);
					vertex(x + 3, y + 5), vertex(x + 130, y + 60), vertex(x + 40, y + 180);
				}
			}
		}
		return s;
	}

	// ---- Clears ---------------------------------------------------------

	// Noise texels with their alpha byte cleared: as 32-bit values they stay
	// below 2^24, which a float depth buffer holds exactly.
	inline std::vector<u8> NoAlphaNoise(size_t n, u32 seed)
	{
		std::vector<u8> t = Noise(n, seed);
		for (size_t i = 3; i < t.size(); i += 4)
			t[i] = 0;
		return t;
	}

	// A 256 x 256 picture of psm at tbp, width 4, for blits.
	inline void UploadPicture(Stream& s, u32 tbp, u32 psm, u32 seed, bool no_alpha = false)
	{
		const size_t bytes = size_t(256) * 256 * TransferBits(psm) / 8;
		s.Upload(tbp, 4, psm, 0, 0, 256, 256, no_alpha ? NoAlphaNoise(bytes, seed) : Noise(bytes, seed));
	}

	// Context 2 set like context 1 (which BaseSetup set), as a game
	// alternating the two for one job sets them.
	inline void MirrorContext(Stream& s, u32 fpsm, u32 zpsm)
	{
		s.AD({{GIF_A_D_REG_FRAME_2, Frame(0, 4, fpsm)}, {GIF_A_D_REG_ZBUF_2, Zbuf(0x100, zpsm)}, {GIF_A_D_REG_SCISSOR_2, Scissor(0, 255, 0, 255)},
			{GIF_A_D_REG_XYOFFSET_2, 0}, {GIF_A_D_REG_TEST_2, TestReg(false, 1, 0, 0, false, false, true, 1)}, {GIF_A_D_REG_ALPHA_2, 0},
			{GIF_A_D_REG_FBA_2, 0}, {GIF_A_D_REG_CLAMP_2, 1 | (1 << 2)}});
	}

	enum class SplitClear
	{
		// Over memory no target holds: the whole clear goes to local memory.
		fresh,
		// Over a frame drawn before: the whole clear is drawn on its target.
		over_target,
		// An upload arrives half way: what was collected goes to local memory
		// and the rest starts again.
		interrupted,
	};

	// A clear of the frame and its depth buffer drawn page row by page row,
	// the two contexts taking turns, each part at the next row's base.
	inline Stream PageRowClear(u32 fpsm, SplitClear kind)
	{
		const bool ct16 = fpsm == PSMCT16;
		const u32 zpsm = ct16 ? PSMZ16 : PSMZ32;
		Stream s = BaseSetup(fpsm, zpsm);
		MirrorContext(s, fpsm, zpsm);
		if (kind == SplitClear::over_target)
		{
			UploadPicture(s, kTexBlock, PSMCT32, 41);
			Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256);
			// The texture registers alike in both contexts too.
			s.AD({{GIF_A_D_REG_TEX0_2, Tex0(kTexBlock, 4, PSMCT32, 8, 8, 1, 1)}, {GIF_A_D_REG_TEX1_2, 0}});
		}
		const int ph = ct16 ? 64 : 32;
		const u32 rows = 256 / ph;
		for (u32 i = 0; i < rows; i++)
		{
			const u32 ctxt = i & 1;
			if (kind == SplitClear::interrupted && i == rows / 2)
				UploadTexture(s, kTexBlock + 0x400, 1, PSMCT32, 64, 32, 43);
			s.AD({{ctxt ? GIF_A_D_REG_FRAME_2 : GIF_A_D_REG_FRAME_1, Frame(i * 4, 4, fpsm)},
				{ctxt ? GIF_A_D_REG_ZBUF_2 : GIF_A_D_REG_ZBUF_1, Zbuf(0x100 + i * 4, zpsm)},
				{GIF_A_D_REG_PRIM, PrimReg(6) | (u64(ctxt) << 9)}, {GIF_A_D_REG_RGBAQ, Rgbaq(0x11, 0x22, 0x33, 0x44)},
				{GIF_A_D_REG_XYZ2, Xyz(0, 0, 0x5566)}, {GIF_A_D_REG_XYZ2, Xyz(256, float(ph), 0x5566)}});
		}
		// Something else after it, in context 1 at the frame's own base.
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, fpsm)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, zpsm)}});
		Sprite(s, 40, 50, 90, 70, 0x80FF8040, 7);
		return s;
	}

	enum class WholeClear
	{
		// A 32-bit frame cleared twice, a drawing between.
		twice,
		// The alpha byte masked, over noise: the stored alpha stays.
		rgb_only,
		// A 24-bit frame over noise.
		ct24,
		// A 16-bit frame with its alpha bit masked, over noise.
		ct16_masked,
		// One sprite over a frame and the depth buffer after it, writing the
		// same value to both.
		frame_and_depth,
		// Depth alone, 24 and 16 bits, over noise.
		z24,
		z16,
	};

	inline Stream Clear(WholeClear kind)
	{
		const u32 fpsm = kind == WholeClear::ct24 ? PSMCT24 : kind == WholeClear::ct16_masked ? PSMCT16 : PSMCT32;
		const u32 zpsm = kind == WholeClear::z24 ? PSMZ24 : kind == WholeClear::z16 ? PSMZ16 : PSMZ32;
		Stream s = BaseSetup(fpsm, zpsm);
		switch (kind)
		{
			case WholeClear::twice:
				Sprite(s, 0, 0, 256, 256, 0x12345678, 9);
				UploadPicture(s, kTexBlock, PSMCT32, 51);
				Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 10, 20, 30, 40, 120, 100, 9);
				Sprite(s, 0, 0, 256, 256, 0x9ABCDEF0, 11);
				Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 64, 64, 64, 64, 11);
				break;
			case WholeClear::rgb_only:
			case WholeClear::ct24:
			case WholeClear::ct16_masked:
				UploadPicture(s, 0, fpsm == PSMCT16 ? PSMCT16 : PSMCT32, 53);
				if (kind == WholeClear::rgb_only)
					s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFF000000u));
				if (kind == WholeClear::ct16_masked)
					s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT16, 0x80000000u));
				Sprite(s, 0, 0, 256, 256, 0xC0A08060, 13);
				break;
			case WholeClear::frame_and_depth:
				// The frame takes pages 0-31, its depth buffer 32-63.
				s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(32, PSMZ32)}, {GIF_A_D_REG_SCISSOR_1, Scissor(0, 255, 0, 511)}});
				UploadPicture(s, 0, PSMCT32, 55);
				Sprite(s, 0, 0, 256, 512, 0, 0);
				break;
			case WholeClear::z24:
			case WholeClear::z16:
				UploadPicture(s, kZBlock, PSMCT32, 57);
				s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
				Sprite(s, 0, 0, 256, 256, 0, 0xFE123456);
				break;
		}
		return s;
	}

	// ---- Local-to-local moves -------------------------------------------

	enum class MoveKind
	{
		// Inside one target, apart and overlapping.
		inside,
		// From one target into another.
		between,
		// From a target into memory no target holds.
		to_plain_memory,
		// Whole pages between two targets one page wide, and inside one.
		pages,
		// Inside a 32-bit target seen as 16-bit pixels, 8 pixels sideways:
		// one half of each pixel into the other.
		halves,
		// The same in blocks away from a page's first, over several blocks
		// down, and across the two halves of a block (not a swap of halves).
		halves_elsewhere,
		// From a colour target into a depth target.
		colour_to_depth,
		// Inside a 16-bit target.
		ct16,
		// Inside a depth target, apart and overlapping.
		depth_inside,
		// Between two 24-bit frames whose top bytes hold other data.
		ct24_between,
	};

	inline Stream Moves(MoveKind kind)
	{
		const u32 fpsm = kind == MoveKind::ct16 ? PSMCT16 : PSMCT32;
		Stream s = BaseSetup(fpsm, PSMZ32);
		const u32 pic = kTexBlock;
		switch (kind)
		{
			case MoveKind::inside:
			case MoveKind::between:
			case MoveKind::to_plain_memory:
			case MoveKind::ct16:
				UploadPicture(s, pic, fpsm, 61);
				Blit(s, pic, 4, fpsm, 8, 8, 0, 0, 0, 0, 256, 256);
				if (kind == MoveKind::between)
				{
					// A second frame at page 64.
					UploadPicture(s, pic + 0x800, PSMCT32, 62);
					s.Write(GIF_A_D_REG_FRAME_1, Frame(64, 4, PSMCT32));
					Blit(s, pic + 0x800, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256);
					Move(s, 0, 4, PSMCT32, 16, 16, 64 * 32, 4, PSMCT32, 50, 60, 100, 80);
					Move(s, 0, 4, PSMCT32, 0, 0, 64 * 32, 4, PSMCT32, 128, 160, 64, 64);
				}
				else if (kind == MoveKind::to_plain_memory)
				{
					Move(s, 0, 4, PSMCT32, 0, 0, 128 * 32, 4, PSMCT32, 0, 0, 256, 64);
				}
				else
				{
					Move(s, 0, 4, fpsm, 0, 0, 0, 4, fpsm, 128, 128, 64, 64);
					Move(s, 0, 4, fpsm, 32, 32, 0, 4, fpsm, 40, 48, 64, 64);
				}
				break;
			case MoveKind::pages:
				// Two frames one page wide, 64 x 256 each, at pages 0 and 64.
				UploadPicture(s, pic, PSMCT32, 63);
				s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}});
				Blit(s, pic, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 64, 256);
				s.Write(GIF_A_D_REG_FRAME_1, Frame(64, 1, PSMCT32));
				Blit(s, pic, 4, PSMCT32, 8, 8, 64, 0, 0, 0, 64, 256);
				Move(s, 0, 1, PSMCT32, 0, 32, 64 * 32, 1, PSMCT32, 0, 128, 64, 64);
				Move(s, 64 * 32, 1, PSMCT32, 0, 0, 0, 1, PSMCT32, 0, 192, 64, 32);
				// One target both ends.
				Move(s, 0, 1, PSMCT32, 0, 64, 0, 1, PSMCT32, 0, 224, 64, 32);
				break;
			case MoveKind::halves_elsewhere:
				UploadPicture(s, pic, PSMCT32, 66);
				Blit(s, pic, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256);
				Move(s, 0, 4, PSMCT16, 16, 8, 0, 4, PSMCT16, 24, 8, 8, 8);
				Move(s, 0, 4, PSMCT16, 40, 0, 0, 4, PSMCT16, 32, 0, 4, 24);
				Move(s, 0, 4, PSMCT16, 66, 70, 0, 4, PSMCT16, 74, 70, 6, 20);
				Move(s, 0, 4, PSMCT16, 132, 40, 0, 4, PSMCT16, 140, 40, 8, 8);
				break;
			case MoveKind::halves:
				UploadPicture(s, pic, PSMCT32, 64);
				Blit(s, pic, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256);
				// The first block of a page, where the 16-bit and the 32-bit
				// pixel positions agree: red and green into blue and alpha,
				// then back on the next page.
				Move(s, 0, 4, PSMCT16, 0, 0, 0, 4, PSMCT16, 8, 0, 8, 8);
				Move(s, 0, 4, PSMCT16, 72, 0, 0, 4, PSMCT16, 64, 0, 8, 8);
				break;
			case MoveKind::colour_to_depth:
				UploadPicture(s, pic, PSMCT32, 65, true);
				Blit(s, pic, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256, 0x777);
				// Depth at page 256 drawn as a depth target only.
				s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
				Sprite(s, 0, 0, 256, 256, 0, 0x345678);
				Sprite(s, 30, 30, 200, 90, 0, 0xABCDEF);
				Move(s, 0, 4, PSMCT32, 20, 40, kZBlock, 4, PSMZ32, 64, 128, 128, 64);
				break;
			case MoveKind::ct24_between:
				// A drawn 32-bit source; a destination whose top bytes hold
				// other data (uploaded, kept by the frame mask).
				UploadPicture(s, pic, PSMCT32, 67);
				Blit(s, pic, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256);
				UploadPicture(s, 64 * 32, PSMCT32, 68);
				UploadPicture(s, pic + 0x800, PSMCT32, 69);
				s.Write(GIF_A_D_REG_FRAME_1, Frame(64, 4, PSMCT32, 0xFF000000u));
				Blit(s, pic + 0x800, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 256);
				Move(s, 0, 4, PSMCT24, 16, 16, 64 * 32, 4, PSMCT24, 40, 30, 100, 160);
				break;
			case MoveKind::depth_inside:
				s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
				Sprite(s, 0, 0, 256, 256, 0, 0x111111);
				Sprite(s, 10, 20, 120, 100, 0, 0x222222);
				Sprite(s, 60, 70, 250, 200, 0, 0xABCDEF);
				Move(s, kZBlock, 4, PSMZ32, 0, 0, kZBlock, 4, PSMZ32, 128, 0, 96, 96);
				Move(s, kZBlock, 4, PSMZ32, 40, 40, kZBlock, 4, PSMZ32, 56, 48, 64, 64);
				break;
		}
		return s;
	}

	// ---- A draw growing its target over another target ------------------

	enum class GrowKind
	{
		// A blended draw over the rows a second target of the frame's layout drew.
		blended,
		// The second target 24-bit over noise, the draw keeping the frame's
		// alpha: the colour comes from that target, the alpha from memory.
		ct24_inside,
		// Depth tested against the rows a second depth target drew.
		depth,
		// The second target 16-bit, a layout the frame's cannot hold as rows.
		ct16_inside,
	};

	// The frame drawn in its first page row, then a target of the same width
	// whose base is two page rows on (the frame's rows 64 to 128), then a draw
	// on the frame reaching past it.
	inline Stream GrowOverTarget(GrowKind kind)
	{
		const bool depth = kind == GrowKind::depth;
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		UploadPicture(s, kTexBlock, PSMCT32, 81);
		if (kind == GrowKind::ct24_inside)
			UploadPicture(s, 0, PSMCT32, 82);
		if (!depth)
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 32, 0x1000);
		const u32 inner_psm = kind == GrowKind::ct24_inside ? PSMCT24 : kind == GrowKind::ct16_inside ? PSMCT16 : PSMCT32;
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(8, 4, inner_psm)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x108, PSMZ32, !depth)}});
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 100, 0, 0, 256, 64, 0x5000);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, kind == GrowKind::ct24_inside ? 0xFF000000u : 0)},
			{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, !depth)}});
		if (depth)
		{
			s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_GEQUAL));
			Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 60, 0, 0, 256, 160, 0x3000);
			return s;
		}
		// Half the sprite's colour, half what the frame holds.
		s.Write(GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 2, 1, 0x40));
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(0xF0, 0x20, 0x90, 0x66)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(256, 160)}});
		return s;
	}

	// ---- Read-back of targets -------------------------------------------

	enum class ReadKind
	{
		// 16-bit frames of both forms.
		ct16,
		ct16s,
		// A 24-bit frame over 32-bit noise: the alpha bytes stay.
		ct24,
		// Depth buffers of 24 and 16 bits, drawn alone, over noise.
		z24,
		z16,
	};

	inline Stream ReadBack(ReadKind kind)
	{
		const u32 fpsm = kind == ReadKind::ct16 ? PSMCT16 : kind == ReadKind::ct16s ? PSMCT16S : kind == ReadKind::ct24 ? PSMCT24 : PSMCT32;
		const u32 zpsm = kind == ReadKind::z24 ? PSMZ24 : kind == ReadKind::z16 ? PSMZ16 : PSMZ32;
		Stream s = BaseSetup(fpsm, zpsm);
		const bool depth_only = kind == ReadKind::z24 || kind == ReadKind::z16;
		if (depth_only)
		{
			UploadPicture(s, kZBlock, PSMCT32, 71);
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
			Sprite(s, 0, 0, 256, 256, 0, 0x1234);
			Sprite(s, 17, 33, 201, 140, 0, 0xFEDC);
			s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_GEQUAL));
			Sprite(s, 100, 100, 250, 250, 0, 0x8000);
			return s;
		}
		UploadPicture(s, 0, PSMCT32, 72);
		const u32 tpsm = fpsm == PSMCT24 ? PSMCT32 : fpsm;
		UploadPicture(s, kTexBlock, tpsm, 73);
		Sprite(s, 0, 0, 256, 256, 0x80402010, 1);
		Blit(s, kTexBlock, 4, tpsm, 8, 8, 5, 7, 20, 30, 180, 150, 1);
		Sprite(s, 150, 10, 240, 250, 0x00F0E0D0, 1);
		return s;
	}

	// A 64 x 32 picture from seed uploaded and copied one to one into the one-page frame at fbp.
	inline Stream CopyInto(Stream s, u32 fbp, u32 seed)
	{
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 32, seed);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(fbp, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 5, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		return s;
	}
} // namespace hwstreams
