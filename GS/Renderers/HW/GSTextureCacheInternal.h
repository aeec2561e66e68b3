#pragma once
// Helpers private to the texture cache's source files.

#include "GS/Renderers/Common/GSDevice.h"

#include <algorithm>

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

	// A pending depth clear as the colour of the same 32 bits. A float depth of 1.0
	// (what the deepest 32-bit values round to) stays the largest colour.
	inline u32 DepthClearToColour(float depth)
	{
		return static_cast<u32>(std::clamp(static_cast<double>(depth) * 0x1p32, 0.0, 4294967295.0));
	}
} // namespace GSTextureCacheInternal
