#pragma once
// Streams reading a texture over a sprite through CLAMP and TEX1, and the
// noise picture drawn into a target that they read part of, shared by the
// source-region and texture-coordinate lavapipe tests.

#include "HwStreams.h"

namespace hwstreams
{
	inline u64 Clamp(u32 wms, u32 wmt, u32 minu = 0, u32 maxu = 0, u32 minv = 0, u32 maxv = 0)
	{
		return wms | (u64(wmt) << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	constexpr u64 kLinear = (1u << 5) | (1u << 6); // TEX1: MMAG and MMIN linear

	struct SpriteRead
	{
		u64 clamp;
		bool st = false;
		u64 tex1 = 0;
		// Texel coordinates at the sprite's corners.
		float u0 = 0, v0 = 0, u1 = 128, v1 = 64;
	};

	// One textured sprite over (0, 0)-(w, h) of the frame, read as r says.
	inline void ReadSprite(Stream& s, const SpriteRead& r, u32 tbp, u32 tbw, u32 tw, u32 th, int w, int h)
	{
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, tbw, PSMCT32, tw, th, 1, 1)}, {GIF_A_D_REG_TEX1_1, r.tex1},
			{GIF_A_D_REG_CLAMP_1, r.clamp}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, !r.st)}});
		const float sw = static_cast<float>(1u << tw), sh = static_cast<float>(1u << th);
		if (r.st)
			s.AD({{GIF_A_D_REG_ST, St(r.u0 / sw, r.v0 / sh)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_ST, St(r.u1 / sw, r.v1 / sh)}, {GIF_A_D_REG_XYZ2, Xyz(float(w), float(h))}});
		else
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(r.u0, r.v0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_UV, Uv(r.u1, r.v1)}, {GIF_A_D_REG_XYZ2, Xyz(float(w), float(h))}});
	}

	// A 512 x (1 << th) noise picture from `seed` drawn at width 8 into the target at page 0.
	inline Stream NoiseInTarget(u32 th, u32 seed)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 8);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadTexture(s, 0x2000, 8, PSMCT32, 512, 1 << th, seed);
		Blit(s, 0x2000, 8, PSMCT32, 9, th, 0, 0, 0, 0, 512, 1 << th);
		return s;
	}
} // namespace hwstreams
