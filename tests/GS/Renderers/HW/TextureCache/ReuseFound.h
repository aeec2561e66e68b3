#pragma once
// The reuse of a found target called with the request spelled out field by field.

#include "Tex0.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

namespace texcache
{
	// A found target fitted to a request, the request spelled out field by field.
	inline TC::Target* ReuseFound(TC& cache, TC::TargetSizeInfo& info, TC::Target* dst, const GIFRegTEX0& TEX0, const GSIntPair& size, int type,
		bool used, u32 fbmask, bool is_frame, bool preload, bool preserve_rgb, bool preserve_alpha, const GSRect& draw_rect, bool is_shuffle,
		bool possible_clear, bool preserve_scale, TC::Source* src)
	{
		TC::TargetRequest rq(TEX0, size, info.requested_scale, type);
		rq.used = used;
		rq.fbmask = fbmask;
		rq.is_frame = is_frame;
		rq.preload = preload;
		rq.preserve_rgb = preserve_rgb;
		rq.preserve_alpha = preserve_alpha;
		rq.caller_rect = rq.draw_rect = draw_rect;
		rq.is_shuffle = is_shuffle;
		rq.possible_clear = possible_clear;
		rq.preserve_scale = preserve_scale;
		rq.src = src;
		return cache.ReuseTarget(info, dst, rq);
	}
} // namespace texcache
