#pragma once
// The TEX0 register the texture cache's tests build their records and lookups from.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace texcache
{
	using TC = GSTextureCache;

	inline GIFRegTEX0 MakeTEX0(u32 bp, u32 bw, u32 psm, u32 tw = 6, u32 th = 6)
	{
		GIFRegTEX0 t = {};
		t.TBP0 = bp;
		t.TBW = bw;
		t.PSM = psm;
		t.TW = tw;
		t.TH = th;
		return t;
	}
} // namespace texcache
