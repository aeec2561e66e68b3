// Depth-test emulation: the host test and write, and the clamp of depths the
// Z format cannot hold (in the vertex shader when depth is flat, per pixel
// otherwise).

#include "GS/Renderers/HW/GSRendererHW.h"

#include <algorithm>

void GSRendererHW::SetupDepthTest(bool has_depth_target)
{
	GSDrawConfig& cfg = draw_config;
	const GIFRegTEST& test = cached_ctx.TEST;
	const int cls = PrimClass();
	if (has_depth_target && test.ZTE)
	{
		cfg.depth.ztst = test.ZTST;
		if (cached_ctx.ZBUF.ZMSK || (Prim().AA1 && cls == GS_LINE_CLASS))
		{
			cached_ctx.ZBUF.ZMSK = 1;
			cfg.depth.zwe = 0;
		}
		else
		{
			cfg.depth.zwe = 1;
		}
	}
	else
	{
		cfg.depth.ztst = ZTST_ALWAYS;
	}

	cb_ps.TA_MaxDepth_Af[2] = 0.0f;
	cfg.cb_vs.max_depth = 0xFFFFFFFFu;
	cfg.ps.zclamp = 0;

	const bool flat = vertexTrace.EqZ() || cls == GS_POINT_CLASS || cls == GS_SPRITE_CLASS;
	const bool writes = DrawWritesDepth();
	cfg.ps.zfloor = !flat && (writes || (test.ZTE && test.ZTST == ZTST_GREATER));

	const u32 maxZ = 0xFFFFFFFFu >> (8 * (GSLocalMemory::PsmTable[cached_ctx.ZBUF.PSM].formatClass & 3));
	if (writes && vertexTrace.max.p.z > static_cast<float>(maxZ))
	{
		if (flat)
		{
			cfg.cb_vs.max_depth = maxZ;
		}
		else
		{
			cfg.ps.zclamp = 1;
			cb_ps.TA_MaxDepth_Af[2] = static_cast<float>(maxZ) * 0x1p-32f;
		}
	}
}

void GSRendererHW::MatchTargetSizes(GSTextureCache::Target* rt, GSTextureCache::Target* ds)
{
	// Both are attachments of one pass: a colour target that changed its
	// pixel size (a 32-bit target seen as 16-bit is twice as tall) takes the
	// depth target along, and the reverse.
	if (!rt || !ds)
		return;
	const int w = std::min(2048, std::max(rt->unscaled_size.x, ds->unscaled_size.x));
	const int h = std::min(2048, std::max(rt->unscaled_size.y, ds->unscaled_size.y));
	// What the larger texture holds beyond the other's lies outside its valid area.
	for (GSTextureCache::Target* t : {rt, ds})
		if (t->unscaled_size.x != w || t->unscaled_size.y != h)
			g_texture_cache->ResizeTexture(t, w, h, true, false, {}, false);
}
