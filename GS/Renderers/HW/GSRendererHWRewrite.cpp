// Rewrites of the batch itself before it is drawn.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/Common/GSDevice.h"

#include <algorithm>
#include <vector>

void GSRendererHW::ReplicateFlatColor()
{
	const int cls = PrimClass();
	if (draw_config.vs.iip || cls == GS_POINT_CLASS || cls == GS_SPRITE_CLASS)
		return;
	if (g_gs_device->Features().provoking_vertex_last && !IsCoverageAlphaSupported())
		return;
	const u32 group = cls == GS_LINE_CLASS ? 2 : 3;
	const u32 count = index->count - index->count % group;
	GSVertex* v = vertex->buffer;
	u16* idx = index->buffer;
	bool uniform = true;
	for (u32 i = 0; i < count && uniform; i += group)
		for (u32 k = 0; k + 1 < group; k++)
			uniform &= v[idx[i + k]].RGBA_U32 == v[idx[i + group - 1]].RGBA_U32;
	if (uniform)
		return;
	while (vertexCapacity < count)
		GrowVertexBuffer();
	v = vertex->buffer;
	idx = index->buffer;
	// De-indexed from the end so that no vertex is overwritten before it is read.
	std::vector<GSVertex> copy(v, v + vertex->tail);
	for (u32 j = count; j-- > 0;)
	{
		v[j] = copy[idx[j]];
		idx[j] = static_cast<u16>(j);
	}
	for (u32 i = 0; i < count; i += group)
		for (u32 k = 0; k + 1 < group; k++)
			v[i + k].RGBA_U32 = v[i + group - 1].RGBA_U32;
	vertex->head = vertex->tail = vertex->next = count;
}

void GSRendererHW::ReplaceVerticesWithSprite(const GSRect& r, const GSRect& t, const GSIntPair& size, const GSRect& scissor)
{
	GSVertex* v = vertex->buffer;
	const u32 ofx = Ctx().XYOFFSET.OFX, ofy = Ctx().XYOFFSET.OFY;
	v[0].RGBA_U32 = v[1].RGBA_U32;
	v[0].Z = v[1].Z;
	v[0].FOG = v[1].FOG;
	v[0].X = static_cast<u16>(r.left * 16 + static_cast<int>(ofx));
	v[0].Y = static_cast<u16>(r.top * 16 + static_cast<int>(ofy));
	v[1].X = static_cast<u16>(r.right * 16 + static_cast<int>(ofx));
	v[1].Y = static_cast<u16>(r.bottom * 16 + static_cast<int>(ofy));
	if (Prim().FST)
	{
		v[0].U = static_cast<u16>(t.left * 16);
		v[0].V = static_cast<u16>(t.top * 16);
		v[1].U = static_cast<u16>(t.right * 16);
		v[1].V = static_cast<u16>(t.bottom * 16);
	}
	else
	{
		v[0].ST[0] = static_cast<float>(t.left) / static_cast<float>(size.x);
		v[0].ST[1] = static_cast<float>(t.top) / static_cast<float>(size.y);
		v[1].ST[0] = static_cast<float>(t.right) / static_cast<float>(size.x);
		v[1].ST[1] = static_cast<float>(t.bottom) / static_cast<float>(size.y);
	}
	GSVertexTrace& vt = vertexTrace;
	vt.min.p.x = static_cast<float>(r.left);
	vt.min.p.y = static_cast<float>(r.top);
	vt.max.p.x = static_cast<float>(r.right);
	vt.max.p.y = static_cast<float>(r.bottom);
	vt.min.t.x = static_cast<float>(t.left);
	vt.min.t.y = static_cast<float>(t.top);
	vt.max.t.x = static_cast<float>(t.right);
	vt.max.t.y = static_cast<float>(t.bottom);
	const GSVertexTrace::ColorRange c = {v[0].RGBA[0], v[0].RGBA[1], v[0].RGBA[2], v[0].RGBA[3]};
	vt.min.c = vt.max.c = c;
	vt.eq = 0xFFFFFFFFu;
	vt.primClass = GS_SPRITE_CLASS;
	vertex->head = vertex->tail = vertex->next = 2;
	index->buffer[0] = 0;
	index->buffer[1] = 1;
	index->count = 2;
	drawRect = r;
	currentContext->scissorRect = scissor;
	batchSizes.clear();
	batchRects.clear();
	prims_overlap = false;
}

void GSRendererHW::ReplaceVerticesWithSprite(const GSRect& r, const GSIntPair& size)
{
	ReplaceVerticesWithSprite(r, r, size, r);
}

void GSRendererHW::OffsetDrawBases(u32 fb, u32 zb, int dx, int dy)
{
	cached_ctx.FRAME.FBP = (cached_ctx.FRAME.FBP + fb) & 0x1FF;
	cached_ctx.ZBUF.ZBP = (cached_ctx.ZBUF.ZBP + zb) & 0x1FF;
	for (u32 i = 0; i < vertex->tail; i++)
	{
		vertex->buffer[i].X = static_cast<u16>(vertex->buffer[i].X + 16 * dx);
		vertex->buffer[i].Y = static_cast<u16>(vertex->buffer[i].Y + 16 * dy);
	}
	drawRect.left += dx;
	drawRect.right += dx;
	drawRect.top += dy;
	drawRect.bottom += dy;
	vertexTrace.min.p.x += static_cast<float>(dx);
	vertexTrace.max.p.x += static_cast<float>(dx);
	vertexTrace.min.p.y += static_cast<float>(dy);
	vertexTrace.max.p.y += static_cast<float>(dy);
}

bool GSRendererHW::ApplyTargetOffset(GSTextureCache::Target* t, u32 reg_bp)
{
	const GSPsmInfo& info = GSLocalMemory::PsmTable[t->TEX0.PSM & 63];
	const int width = std::max(static_cast<int>(t->TEX0.TBW), 1);
	// Signed page difference on the 16384-block ring.
	int pages = static_cast<int>(((reg_bp - static_cast<u32>(t->TEX0.TBP0)) & 0x3FFF)) / 32;
	if (pages >= 256)
		pages -= 512;
	if (pages == 0)
		return true;
	if (pages < 0)
	{
		// Whole rows only: a part-row base would leave a negative column offset.
		const int growRows = (-pages + width - 1) / width;
		const int growPx = growRows * info.pageSize.y;
		const GSIntPair size = t->unscaled_size;
		const GSRect moved = {0, static_cast<int>(growPx * t->scale), static_cast<int>(size.x * t->scale),
			static_cast<int>((size.y + growPx) * t->scale)};
		if (!g_texture_cache->ResizeTexture(t, size.x, size.y + growPx, true, true, moved, false))
			return false;
		auto down = [growPx](GSRect& r) {
			if (!r.empty())
			{
				r.top += growPx;
				r.bottom += growPx;
			}
		};
		down(t->valid_rect);
		down(t->drawn_rect);
		for (GSDirtyRect& d : t->dirty)
			down(d.rect);
		t->TEX0.TBP0 = (static_cast<u32>(t->TEX0.TBP0) - static_cast<u32>(growRows * width * 32)) & 0x3FFF;
		pages += growRows * width;
	}
	const int dy = (pages / width) * info.pageSize.y;
	const int dx = (pages % width) * info.pageSize.x;
	if (dx || dy)
	{
		for (u32 i = 0; i < vertex->tail; i++)
		{
			vertex->buffer[i].X = static_cast<u16>(vertex->buffer[i].X + 16 * dx);
			vertex->buffer[i].Y = static_cast<u16>(vertex->buffer[i].Y + 16 * dy);
		}
		GSRect& sc = currentContext->scissorRect;
		sc = {sc.left + dx, sc.top + dy, sc.right + dx, sc.bottom + dy};
		drawRect = {drawRect.left + dx, drawRect.top + dy, drawRect.right + dx, drawRect.bottom + dy};
		vertexTrace.min.p.x += static_cast<float>(dx);
		vertexTrace.max.p.x += static_cast<float>(dx);
		vertexTrace.min.p.y += static_cast<float>(dy);
		vertexTrace.max.p.y += static_cast<float>(dy);
	}
	base_offset = static_cast<u32>(t->TEX0.TBP0) != reg_bp;
	return true;
}

void GSRendererHW::SetupShuffleAndFrameMask()
{
	GSDrawConfig& cfg = draw_config;
	const GSPsmInfo& info = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63];
	cfg.ps.dst_fmt = info.formatClass;
	// The host masks whole channels; a channel the mask covers only in part is merged in the shader.
	const u32 fmask = info.channelMask;
	const u32 m = static_cast<u32>(cached_ctx.FRAME.FBMSK) & fmask;
	bool partial[4] = {};
	bool any_partial = false;
	u8 wrgba = 0;
	for (int i = 0; i < 4; i++)
	{
		const u32 mb = (m >> (8 * i)) & 0xFF, fb = (fmask >> (8 * i)) & 0xFF;
		const bool full = mb == fb;
		partial[i] = mb != 0 && !full;
		any_partial |= partial[i];
		if (!full)
			wrgba |= static_cast<u8>(1u << i);
	}
	cfg.colormask.wrgba = wrgba;
	if (GSConfig.BlendAccuracyLevel != 0 && any_partial)
	{
		cfg.ps.fbmask = 1;
		for (int i = 0; i < 4; i++)
			cb_ps.FbMask[i] = static_cast<s32>((m >> (8 * i)) & 0xFF);
		const GSDevice::FeatureSupport& f = g_gs_device->Features();
		if (Prim().ABE && (partial[0] || partial[1] || partial[2]) && (f.texture_barrier || f.multidraw_fb_copy))
			cfg.require_full_barrier = true;
		else
			cfg.require_one_barrier = true;
	}
	else
		cfg.ps.fbmask = 0;
}
