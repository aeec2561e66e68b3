#pragma once
// Streams shuffling a 16-bit view of a wider 32-bit picture into a frame,
// and strips shuffling a wide 16-bit picture in place, shared by the
// shuffle-region, narrow-frame and texture-coordinate lavapipe tests.

#include "HwStreams.h"

#include <vector>

namespace hwstreams
{
	// A sprite or quad of the shuffle, in pixels and texels.
	struct Piece
	{
		float x0, y0, x1, y1, u0, v0, u1, v1;
	};

	// Each piece as a sprite, or with quads as two triangles of a list; with st its texels are given
	// as ST (Q 1) of a 64 x 64 texture instead of UV.
	inline void DrawPieces(Stream& s, const std::vector<Piece>& pieces, bool quads = false, bool st = false)
	{
		const auto corner = [&](float x, float y, float u, float v) {
			s.AD({{st ? GIF_A_D_REG_ST : GIF_A_D_REG_UV, st ? St(u / 64.0f, v / 64.0f) : Uv(u, v)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}});
		};
		for (const Piece& q : pieces)
			if (quads)
			{
				const float c[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}};
				for (const auto& k : c)
					corner(k[0] != 0 ? q.x1 : q.x0, k[1] != 0 ? q.y1 : q.y0, k[0] != 0 ? q.u1 : q.u0, k[1] != 0 ? q.v1 : q.v0);
			}
			else
			{
				corner(q.x0, q.y0, q.u0, q.v0);
				corner(q.x1, q.y1, q.u1, q.v1);
			}
	}

	// Strips 8 wide at every 16th column of the frame, each reading the 8 columns du after it.
	inline std::vector<Piece> Strips(float du)
	{
		std::vector<Piece> v;
		for (float x = 0; x < 64; x += 16)
			v.push_back({x, 0, x + 8, 64, x + du, 0, x + du + 8, 64});
		return v;
	}

	// A 128 x 64 picture drawn 32-bit at page 2 (two pages wide, two page rows) and a 64 x 32
	// one at page 0; the caller then draws the frame at page 0 from a 16-bit view.
	inline Stream PicturesUnderAView()
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 127, 0, 63));
		UploadTexture(s, 0x2000, 2, PSMCT32, 128, 64, 47);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(2, 2, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 2, PSMCT32, 7, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(128, 64)}, {GIF_A_D_REG_XYZ2, Xyz(128, 64)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(128, 64)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		return s;
	}

	// A 512 x 64 picture drawn 16-bit at width 8, then the strips at page 4 with FBW fbw, the
	// texture read at the picture's width (as wide as the strips read), over rows rows.
	inline Stream StripShuffle(u32 fbw, int rows = 64)
	{
		Stream s = BaseSetup(PSMCT16, 0x30, 8);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadTexture(s, 0x2000, 8, PSMCT32, 512, 64, 21);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 8, PSMCT32, 9, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(512, 64)}, {GIF_A_D_REG_XYZ2, Xyz(512, 64)}});
		const int w16 = 64 * static_cast<int>(fbw);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(4, fbw, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(4 * 32, 8, PSMCT16, fbw > 2 ? 8 : 7, 6, 1, 1)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		for (int x = 0; x < w16; x += 16)
			s.AD({{GIF_A_D_REG_UV, Uv(float(x + 8), 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(x), 0)}, {GIF_A_D_REG_UV, Uv(float(x + 16), float(rows))},
				{GIF_A_D_REG_XYZ2, Xyz(float(x + 8), float(rows))}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT16));
		return s;
	}
}
