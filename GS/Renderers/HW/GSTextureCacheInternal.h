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
} // namespace GSTextureCacheInternal
