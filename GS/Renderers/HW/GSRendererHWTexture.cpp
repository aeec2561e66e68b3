// The texture side of a draw that comes before the source lookup: the mip
// levels it samples and the region it reaches.

#include "GS/Renderers/HW/GSRendererHW.h"

#include <cmath>

GSRendererHW::TextureLevels GSRendererHW::ComputeTextureLevels()
{
	TextureLevels out;
	out.TEX0 = cached_ctx.TEX0;
	out.CLAMP = cached_ctx.CLAMP;
	lod[0] = lod[1] = 0;

	const GIFRegTEX1& TEX1 = Ctx().TEX1;
	if (IsMipMapActive())
	{
		const int mxl = std::min<int>(static_cast<int>(TEX1.MXL), 6);
		const int k = (static_cast<int>(TEX1.K) + 8) >> 4;
		const float lmin = vertexTrace.lod[0], lmax = vertexTrace.lod[1];
		const bool below = lmin < static_cast<float>(mxl);
		const int fixed_level = below ? k : mxl;
		const bool fixed = below ? TEX1.LCM != 0 : true;
		if (Prim().FST || fixed)
			lod[0] = lod[1] = std::max(fixed_level, 0);
		else
		{
			if (TEX1.MMIN & 1)
				lod[0] = static_cast<int>(std::floor(lmin));
			else
				lod[0] = static_cast<int>(std::round(lmin + 0.0625f + (std::ceil(lmin) < lmax ? 0.01f : 0.0f)));
			lod[1] = static_cast<int>(std::ceil(lmax));
			lod[0] = std::max(lod[0], 0);
			lod[1] = std::max(lod[1], 0);
		}
		lod[0] = std::min(lod[0], mxl);
		lod[1] = std::min(lod[1], mxl);
		if (lod[0] > 0)
		{
			out.TEX0 = GetTex0ForMipLevel(lod[0]);
			out.CLAMP.MINU = static_cast<u32>(out.CLAMP.MINU) >> lod[0];
			out.CLAMP.MAXU = static_cast<u32>(out.CLAMP.MAXU) >> lod[0];
			out.CLAMP.MINV = static_cast<u32>(out.CLAMP.MINV) >> lod[0];
			out.CLAMP.MAXV = static_cast<u32>(out.CLAMP.MAXV) >> lod[0];
			const float f = 1.0f / static_cast<float>(1 << lod[0]);
			vertexTrace.min.t.x *= f;
			vertexTrace.min.t.y *= f;
			vertexTrace.max.t.x *= f;
			vertexTrace.max.t.y *= f;
		}
		out.levels = GSIntPair{lod[0], GSConfig.HWMipmap ? mxl : lod[0]};
	}

	// Large textures sampled only near their origin: clamp to what is reached.
	const GIFRegCLAMP& C = out.CLAMP;
	const bool clamps = Prim().FST || (C.WMS == 1 && C.WMT == 1);
	if (GSConfig.UserHacks_EstimateTextureRegion && clamps && C.WMS < 2 && C.WMT < 2 && cached_ctx.TEX0.TW >= 9 && cached_ctx.TEX0.TH >= 9 &&
		vertexTrace.max.t.x < 512.0f && vertexTrace.max.t.y < 512.0f)
	{
		const float half = vertexTrace.IsLinear() ? 0.5f : 0.0f;
		out.CLAMP.WMS = out.CLAMP.WMT = 2;
		out.CLAMP.MINU = out.CLAMP.MINV = 0;
		out.CLAMP.MAXU = static_cast<u32>(static_cast<int>(vertexTrace.max.t.x + half) >> lod[0]);
		out.CLAMP.MAXV = static_cast<u32>(static_cast<int>(vertexTrace.max.t.y + half) >> lod[0]);
	}
	return out;
}
