#pragma once
// Helpers private to the texture cache's source files.

#include "GS/Renderers/Common/GSDevice.h"

namespace GSTextureCacheInternal
{
	// Back to the device's pool, or freed when no device is up (tests).
	inline void RecycleTexture(GSTexture* t)
	{
		if (!t)
			return;
		if (g_gs_device)
			g_gs_device->Recycle(t);
		else
			delete t;
	}

	// A converting stretch whose conversion follows the bit depths of both sides, as the
	// cache's conversion table gives it; the device's own converting stretches choose
	// from the two texture formats alone, which reads a 16- or 24-bit surface as 32-bit.
	void StretchRectConvertMasked(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, bool linear, int sbits,
		int dbits, u8 mask = 15);
} // namespace GSTextureCacheInternal
