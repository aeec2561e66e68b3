// Depth-test emulation: the host test and write, and the clamp of depths the
// Z format cannot hold (in the vertex shader when depth is flat, per pixel
// otherwise).

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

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

// ---- What a depth target is known to hold ----

namespace
{
	bool Within(const GSRect& a, const GSRect& b) { return a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom; }

	// a and b together, when they make one rectangle; else a alone (what lies between is not known).
	GSRect JoinWhereRectangle(const GSRect& a, const GSRect& b)
	{
		if (b.empty() || Within(b, a))
			return a;
		if (a.empty() || Within(a, b))
			return b;
		const GSRect box{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
		const bool columns = a.left == b.left && a.right == b.right && a.top <= b.bottom && b.top <= a.bottom;
		const bool rows = a.top == b.top && a.bottom == b.bottom && a.left <= b.right && b.left <= a.right;
		return columns || rows ? box : a;
	}

	GSRect Clip(const GSRect& r, const GSIntPair& size)
	{
		const GSRect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, size.x), std::min(r.bottom, size.y)};
		return c.empty() ? GSRect{0, 0, 0, 0} : c;
	}
} // namespace

GSRect GSTextureCache::Target::DepthRangeArea() const
{
	const DepthRange& d = depth_range;
	if (!texture || d.serial != texture->GetSerial() || d.bp != static_cast<u32>(TEX0.TBP0) || d.bw != static_cast<u32>(TEX0.TBW) ||
		d.psm != static_cast<u32>(TEX0.PSM))
		return GSRect{0, 0, 0, 0};
	return d.area;
}

void GSTextureCache::Target::ForgetDepthRange()
{
	depth_range = DepthRange{};
	if (texture)
		depth_range.serial = texture->GetSerial();
	depth_range.bp = static_cast<u32>(TEX0.TBP0);
	depth_range.bw = static_cast<u32>(TEX0.TBW);
	depth_range.psm = static_cast<u32>(TEX0.PSM);
}

void GSTextureCache::Target::SetDepthRange(u32 z)
{
	ForgetDepthRange();
	depth_range.area = Clip(GSRect{0, 0, unscaled_size.x, unscaled_size.y}, unscaled_size);
	depth_range.max = z;
}

void GSTextureCache::Target::RaiseDepthRange(const GSRect& rect, u32 z, bool whole)
{
	const GSRect r = Clip(rect, unscaled_size);
	const GSRect area = DepthRangeArea();
	if (area.empty() || (whole && Within(area, r)))
	{
		// Nothing known but what was just written, or all that was known is written over.
		ForgetDepthRange();
		if (whole)
		{
			depth_range.area = r;
			depth_range.max = z;
		}
		return;
	}
	depth_range.max = std::max(depth_range.max, z);
	if (whole)
		depth_range.area = JoinWhereRectangle(area, r);
}

void GSTextureCache::Target::CopyDepthRange(const GSRect& at, const GSTextureCacheTarget* from, const GSRect& from_rect)
{
	if (type != GSTextureCache::DepthStencil)
		return;
	const GSRect r = Clip(at, unscaled_size);
	if (r.empty())
		return;
	// Depth of the same format, all of it known, comes across as it was.
	const bool known = from && from->type == GSTextureCache::DepthStencil && from->TEX0.PSM == TEX0.PSM && Within(from_rect, from->DepthRangeArea()) &&
					   !from_rect.empty();
	if (known)
	{
		RaiseDepthRange(r, from->depth_range.max, true);
		return;
	}
	const GSRect area = DepthRangeArea();
	const bool meets = area.left < r.right && r.left < area.right && area.top < r.bottom && r.top < area.bottom;
	if (!area.empty() && meets)
		ForgetDepthRange();
}

void GSTextureCache::Target::KeepDepthRange(u64 old_serial, const GSIntPair& new_size)
{
	const DepthRange& d = depth_range;
	if (!texture || d.serial != old_serial)
		return;
	depth_range.serial = texture->GetSerial();
	depth_range.area = Clip(d.area, new_size);
}

void GSRendererHW::DrawDepthBounds(u32& least, u32& most) const
{
	// Integer depth of the vertices: a float of a 32-bit depth is off by up to 128.
	least = 0xFFFFFFFFu;
	most = 0;
	const GSVertex* v = vertexQueue->buffer;
	const u16* idx = indexQueue->buffer;
	for (u32 i = 0; i < indexQueue->count; i++)
	{
		const u32 z = v[idx[i]].Z;
		least = std::min(least, z);
		most = std::max(most, z);
	}
	if (indexQueue->count == 0)
		least = 0;
	// Depth interpolated between different vertices may come out one below the least
	// (truncated); a sprite takes one vertex's depth, a point its own.
	const int cls = PrimClass();
	if (least != most && cls != GS_SPRITE_CLASS && cls != GS_POINT_CLASS && least > 0)
		least--;
}

bool GSRendererHW::DepthTestPassesEverywhere(const GSTextureCache::Target* ds, const GSRect& z_rect) const
{
	const GIFRegTEST& test = cached_ctx.TEST;
	if (!ds || !test.ZTE || (test.ZTST != ZTST_GEQUAL && test.ZTST != ZTST_GREATER))
		return false;
	if ((cached_ctx.ZBUF.PSM & 0xF) != 0 || static_cast<u32>(ds->TEX0.PSM) != PSMZ32 || indexQueue->count == 0)
		return false;
	u32 least = 0, most = 0;
	DrawDepthBounds(least, most);
	// A draw writing depth meets its own earlier pixels too: only flat depth tested GEQUAL passes them.
	const bool writes = !cached_ctx.ZBUF.ZMSK;
	if (writes && !(least == most && test.ZTST == ZTST_GEQUAL))
		return false;
	// Every pixel the draw tests must be one whose depth is known, and none newer in local memory.
	if (!ds->dirty.empty() || !Within(z_rect, ds->DepthRangeArea()))
		return false;
	const u32 held = ds->depth_range.max;
	return test.ZTST == ZTST_GEQUAL ? least >= held : least > held;
}

bool GSRendererHW::SimplifyDepthTest(GSTextureCache::Target*& ds, const GSRect& z_rect)
{
	if (!DepthTestPassesEverywhere(ds, z_rect))
		return false;
	cached_ctx.TEST.ZTST = ZTST_ALWAYS;
	// Depth neither tested nor written: the draw goes without its depth target.
	if (cached_ctx.ZBUF.ZMSK)
		ds = nullptr;
	return true;
}

GSRendererHW::DrawnDepth GSRendererHW::MeasureDrawnDepth(const GSRect& z_rect) const
{
	DrawnDepth d;
	if (cached_ctx.ZBUF.ZMSK || indexQueue->count == 0)
		return d;
	DrawDepthBounds(d.least, d.most);
	// Pixels whose depth is written for certain: one sprite's own pixels, when neither the
	// scan mask, the destination alpha test, the alpha test nor the depth test can skip one.
	const GIFRegTEST& t = cached_ctx.TEST;
	const bool every = PrimClass() == GS_SPRITE_CLASS && indexQueue->count == 2 && currentEnv->SCANMSK.MSK < 2 && !t.DATE && !Prim().AA1 &&
					   (!t.ATE || t.ATST == ATST_ALWAYS || t.AFAIL == AFAIL_ZB_ONLY) && (!t.ZTE || t.ZTST == ZTST_ALWAYS);
	if (!every)
		return d;
	const GSVertex* v = vertexQueue->buffer;
	const GSVertex& a = v[indexQueue->buffer[0]];
	const GSVertex& b = v[indexQueue->buffer[1]];
	const int ox = static_cast<int>(Ctx().XYOFFSET.OFX), oy = static_cast<int>(Ctx().XYOFFSET.OFY);
	// A pixel is drawn when its corner lies in [first, last) of the sprite, in sixteenths.
	const auto px = [](int s) { return (s + 15) >> 4; };
	const int x0 = std::min<int>(a.X, b.X) - ox, x1 = std::max<int>(a.X, b.X) - ox;
	const int y0 = std::min<int>(a.Y, b.Y) - oy, y1 = std::max<int>(a.Y, b.Y) - oy;
	const GSRect& sc = Ctx().scissorRect;
	const GSRect r{std::max(px(x0), sc.left), std::max(px(y0), sc.top), std::min(px(x1), sc.right), std::min(px(y1), sc.bottom)};
	if (!r.empty())
		d.written = GSRect{r.left + z_rect.left - drawRect.left, r.top + z_rect.top - drawRect.top, r.right + z_rect.left - drawRect.left,
			r.bottom + z_rect.top - drawRect.top};
	return d;
}

void GSRendererHW::RecordDrawnDepth(GSTextureCache::Target* ds, const GSRect& z_rect, const DrawnDepth& d, bool held_back)
{
	if (!ds || cached_ctx.ZBUF.ZMSK || indexQueue->count == 0)
		return;
	if (static_cast<u32>(ds->TEX0.PSM) != PSMZ32)
	{
		ds->ForgetDepthRange();
		return;
	}
	// A draw held back writes later: until then the pixels keep what they held.
	if (!held_back && !d.written.empty())
		ds->RaiseDepthRange(d.written, d.most, true);
	ds->RaiseDepthRange(z_rect, d.most, false);
}

void GSRendererHW::ForgetDepthRangeOf(const GSTexture* texture)
{
	if (!texture || !g_texture_cache)
		return;
	FastList<GSTextureCache::Target*>& list = g_texture_cache->targets[GSTextureCache::DepthStencil];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		if (list[i]->texture == texture)
			list[i]->ForgetDepthRange();
}

void GSRendererHW::GrowNoColourDepthTarget(GSTextureCache::Target* ds, u32 clear_kind)
{
	const GSRect area = NoColourDepthArea(ds, clear_kind);
	GrowTargetForDraw(ds, area);
	// Held from here: what the target did not hold of it is queued from local memory.
	if (ds && area != drawRect)
		ds->UpdateValidity(Clip(area, ds->unscaled_size));
}

GSRect GSRendererHW::NoColourDepthArea(const GSTextureCache::Target* ds, u32 clear_kind)
{
	// A clear or a next-page draw within one page makes the whole page held: what the draw
	// leaves of it comes from local memory. A clear one page before the depth buffer the game
	// has set takes the page row below as well.
	const GSRect& d = drawRect;
	if (!ds || d.empty() || d.right > ds->unscaled_size.x || d.bottom > ds->unscaled_size.y)
		return d;
	if (clear_kind == 0 && !ContinuesOnNextPage())
		return d;
	const GSIntPair page = GSLocalMemory::PsmTable[(cached_ctx.ZBUF.PSM | 0x30) & 63].pageSize;
	const int px = d.left / page.x, py = d.top / page.y;
	if ((d.right - 1) / page.x != px || (d.bottom - 1) / page.y != py)
		return d;
	GSRect r{px * page.x, py * page.y, (px + 1) * page.x, (py + 1) * page.y};
	if (clear_kind != 0 && cached_ctx.ZBUF.ZBP + 1 == env.CTXT[env.PRIM.CTXT].ZBUF.ZBP)
		r.bottom += page.y;
	r.bottom = std::min(r.bottom, 2048);
	return r;
}
