#pragma once
// The reuse of a found target called with a request made from a query.

#include "Tex0.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

namespace texcache
{
	// A found target fitted to a request; the request's scale is the one info asks for.
	inline TC::Target* ReuseFound(TC& cache, TC::TargetSizeInfo& info, TC::Target* dst, TC::TargetQuery q)
	{
		q.scale = info.requested_scale;
		return cache.ReuseTarget(info, dst, TC::TargetRequest(q));
	}
} // namespace texcache
