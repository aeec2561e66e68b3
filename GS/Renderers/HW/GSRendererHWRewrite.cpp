// Rewrites of the batch itself before it is drawn.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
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

void GSRendererHW::SetNewFRAME(u32 bp, u32 fbw, u32 psm)
{
	cached_ctx.FRAME.FBP = bp >> 5;
	cached_ctx.FRAME.FBW = fbw;
	cached_ctx.FRAME.PSM = psm;
	currentContext->frameOffset = GSOffset(bp, fbw, psm);
}

void GSRendererHW::SetNewZBUF(u32 bp, u32 psm)
{
	cached_ctx.ZBUF.ZBP = bp >> 5;
	cached_ctx.ZBUF.PSM = psm;
	currentContext->zOffset = GSOffset(bp, static_cast<u32>(cached_ctx.FRAME.FBW), psm);
}

bool GSRendererHW::MergeHalfPageSprites()
{
	if (PrimClass() != GS_SPRITE_CLASS || !vertexTrace.EqZ() || index->count < 4)
		return false;
	const GSIntPair page = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].pageSize;
	const bool fst = Prim().FST;
	const float tw = static_cast<float>(1 << cached_ctx.TEX0.TW), th = static_cast<float>(1 << cached_ctx.TEX0.TH);
	// Everything in sixteenths, positions and texels alike: the merged sprite keeps
	// the fractions of the pieces, so it covers and samples what they did.
	const int hw = 16 * (page.x / 2), hh = 16 * (page.y / 2);
	const GSVertex* v = vertex->buffer;
	const u16* idx = index->buffer;
	struct Piece
	{
		int x0, y0;
		float u0, v0;
	};
	std::vector<Piece> pieces;
	int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
	float u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
	const GSVertex& first = v[idx[1]];
	for (u32 i = 0; i + 1 < index->count; i += 2)
	{
		const GSVertex& a = v[idx[i]];
		const GSVertex& b = v[idx[i + 1]];
		// A sprite is drawn with its second vertex's colour and fog: one sprite can stand only for pieces sharing them.
		if (b.RGBA_U32 != first.RGBA_U32 || b.FOG != first.FOG)
			return false;
		const float ua = fst ? a.U : a.ST[0] / a.Q * tw * 16.0f, ub = fst ? b.U : b.ST[0] / b.Q * tw * 16.0f;
		const float va = fst ? a.V : a.ST[1] / a.Q * th * 16.0f, vb = fst ? b.V : b.ST[1] / b.Q * th * 16.0f;
		const Piece p{std::min<int>(a.X, b.X), std::min<int>(a.Y, b.Y), std::min(ua, ub), std::min(va, vb)};
		if (std::abs(b.X - a.X) != hw || std::abs(b.Y - a.Y) != hh || std::abs(ub - ua) != static_cast<float>(hw) ||
			std::abs(vb - va) != static_cast<float>(hh))
			return false;
		// A mirrored piece would come out the other way round.
		if ((b.X > a.X) != (ub > ua) || (b.Y > a.Y) != (vb > va))
			return false;
		pieces.push_back(p);
		x0 = std::min(x0, p.x0), y0 = std::min(y0, p.y0), x1 = std::max(x1, p.x0 + hw), y1 = std::max(y1, p.y0 + hh);
		u0 = std::min(u0, p.u0), v0 = std::min(v0, p.v0), u1 = std::max(u1, p.u0 + hw), v1 = std::max(v1, p.v0 + hh);
	}
	// One sprite draws the same only when the pieces tile the whole rectangle, each where the one mapping puts it.
	std::vector<long long> cells;
	for (const Piece& p : pieces)
	{
		const int cx = p.x0 - x0, cy = p.y0 - y0;
		if (p.u0 - u0 != static_cast<float>(cx) || p.v0 - v0 != static_cast<float>(cy) || cx % hw != 0 || cy % hh != 0)
			return false;
		const long long cell = (static_cast<long long>(cy / hh) << 32) | static_cast<u32>(cx / hw);
		if (std::find(cells.begin(), cells.end(), cell) != cells.end())
			return false;
		cells.push_back(cell);
	}
	if (static_cast<long long>(cells.size()) * hw * hh != static_cast<long long>(x1 - x0) * (y1 - y0))
		return false;
	GSVertex a = first, b = first;
	a.X = static_cast<u16>(x0), a.Y = static_cast<u16>(y0);
	b.X = static_cast<u16>(x1), b.Y = static_cast<u16>(y1);
	if (fst)
	{
		a.U = static_cast<u16>(u0), a.V = static_cast<u16>(v0);
		b.U = static_cast<u16>(u1), b.V = static_cast<u16>(v1);
	}
	else
	{
		a.ST[0] = u0 / (16.0f * tw) * first.Q, a.ST[1] = v0 / (16.0f * th) * first.Q;
		b.ST[0] = u1 / (16.0f * tw) * first.Q, b.ST[1] = v1 / (16.0f * th) * first.Q;
	}
	vertex->buffer[0] = a;
	vertex->buffer[1] = b;
	vertex->head = vertex->tail = vertex->next = 2;
	index->buffer[0] = 0;
	index->buffer[1] = 1;
	index->count = 2;
	// The pieces' union has their extremes: the trace's ranges stand; the colour is the one drawn.
	GSVertexTrace& vt = vertexTrace;
	const GSVertexTrace::ColorRange c = {first.RGBA[0], first.RGBA[1], first.RGBA[2], first.RGBA[3]};
	vt.min.c = vt.max.c = c;
	vt.eq |= 0xFFFFu;
	batchSizes.clear();
	batchRects.clear();
	prims_overlap = false;
	return true;
}

bool GSRendererHW::MergeSprite(const GSTextureCache::Source* src)
{
	if (!GSConfig.UserHacks_MergePPSprite || !IsUpscaling() || !src || !src->from_targets || PrimClass() != GS_SPRITE_CLASS || !Prim().FST ||
		GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM & 63].bitsPerPixel > 8 || index->count < 4)
		return false;
	// Everything but position and texture is one value over the batch.
	const GSVertexTrace& vt = vertexTrace;
	if (!vt.EqRGBA() || !vt.EqZ() || !vt.EqFog())
		return false;
	struct Quad
	{
		int x0, y0, x1, y1, u0, v0, u1, v1;
	};
	std::vector<Quad> q;
	const GSVertex* v = vertex->buffer;
	const u16* idx = index->buffer;
	for (u32 i = 0; i + 1 < index->count; i += 2)
	{
		const GSVertex& a = v[idx[i]];
		const GSVertex& b = v[idx[i + 1]];
		q.push_back({a.X, a.Y, b.X, b.Y, a.U, a.V, b.U, b.V});
	}
	const size_t before = q.size();
	// One axis at a time: strips of one width span the whole range; others join where one ends and the next begins.
	auto merge = [&q](bool along_x, int lo, int hi, int tlo, int thi) {
		auto p0 = [along_x](Quad& s) -> int& { return along_x ? s.x0 : s.y0; };
		auto p1 = [along_x](Quad& s) -> int& { return along_x ? s.x1 : s.y1; };
		auto t0 = [along_x](Quad& s) -> int& { return along_x ? s.u0 : s.v0; };
		auto t1 = [along_x](Quad& s) -> int& { return along_x ? s.u1 : s.v1; };
		// The other axis must match for two strips to become one.
		auto same_other = [along_x](const Quad& a, const Quad& b) {
			return along_x ? (a.y0 == b.y0 && a.y1 == b.y1 && a.v0 == b.v0 && a.v1 == b.v1)
						   : (a.x0 == b.x0 && a.x1 == b.x1 && a.u0 == b.u0 && a.u1 == b.u1);
		};
		const int w = p1(q[0]) - p0(q[0]);
		const bool equal = std::all_of(q.begin(), q.end(), [&](Quad& s) { return p1(s) - p0(s) == w; });
		std::vector<Quad> out;
		for (Quad s : q)
		{
			if (equal)
			{
				p0(s) = lo;
				p1(s) = hi;
				t0(s) = tlo;
				t1(s) = thi;
			}
			if (!out.empty() && same_other(out.back(), s) &&
				((equal && p0(out.back()) == p0(s)) || (p1(out.back()) == p0(s) && t1(out.back()) == t0(s))))
			{
				p1(out.back()) = p1(s);
				t1(out.back()) = t1(s);
				continue;
			}
			out.push_back(s);
		}
		q.swap(out);
	};
	const int ox = static_cast<int>(Ctx().XYOFFSET.OFX), oy = static_cast<int>(Ctx().XYOFFSET.OFY);
	auto fx = [](float f, int o) { return static_cast<int>(f * 16.0f) + o; };
	merge(true, fx(vt.min.p.x, ox), fx(vt.max.p.x, ox), static_cast<int>(vt.min.t.x * 16.0f), static_cast<int>(vt.max.t.x * 16.0f));
	merge(false, fx(vt.min.p.y, oy), fx(vt.max.p.y, oy), static_cast<int>(vt.min.t.y * 16.0f), static_cast<int>(vt.max.t.y * 16.0f));
	if (q.size() == before)
		return false;
	// The lists are rewritten in place: the shared attributes are taken first.
	const GSVertex shared = v[idx[1]];
	GSVertex* w = vertex->buffer;
	for (size_t k = 0; k < q.size(); k++)
	{
		GSVertex a = shared, b = shared;
		a.X = static_cast<u16>(q[k].x0);
		a.Y = static_cast<u16>(q[k].y0);
		a.U = static_cast<u16>(q[k].u0);
		a.V = static_cast<u16>(q[k].v0);
		b.X = static_cast<u16>(q[k].x1);
		b.Y = static_cast<u16>(q[k].y1);
		b.U = static_cast<u16>(q[k].u1);
		b.V = static_cast<u16>(q[k].v1);
		w[2 * k] = a;
		w[2 * k + 1] = b;
		index->buffer[2 * k] = static_cast<u16>(2 * k);
		index->buffer[2 * k + 1] = static_cast<u16>(2 * k + 1);
	}
	const u32 n = static_cast<u32>(q.size() * 2);
	vertex->head = vertex->tail = vertex->next = n;
	index->count = n;
	return true;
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

void GSRendererHW::SetupShuffleAndFrameMask(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// A 16-bit copy moves no half between 32-bit pixels: its texels and pixels
	// lie at the draw's own coordinates on both sides, so it is drawn as the
	// copy it is, whole channels and frame mask as any 16-bit draw.
	shuffle_passes.clear();
	shuffle_own_copy = false;
	if (rt && shuffle_info.kind != 0 && shuffle_info.kind != 10)
	{
		SetupTextureShuffle(rt, src);
		return;
	}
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

namespace
{
	struct FRect
	{
		float x0, y0, x1, y1;
	};

	// Coordinates of a shuffle snap to the 8-pixel column groups the 16-bit halves move in.
	FRect RoundShuffleRect(FRect r, bool single)
	{
		if (single && r.x1 - r.x0 < 8.0f)
			return {std::floor(r.x0), std::floor(r.y0), std::floor(r.x1) + 1.0f, std::floor(r.y1) + 1.0f};
		auto x8 = [](float v) { return std::nearbyint(v / 8.0f) * 8.0f; };
		auto y8 = [](float v) {
			const float m = std::nearbyint(v / 8.0f) * 8.0f;
			return m + std::trunc(v - m);
		};
		r = {x8(r.x0), y8(r.y0), x8(r.x1), y8(r.y1)};
		const int x0 = static_cast<int>(r.x0), x1 = static_cast<int>(r.x1);
		const int w = x1 - x0;
		if (w >= 8 && (w & 8))
		{
			r.x0 = static_cast<float>(x0 & ~15);
			r.x1 = static_cast<float>((x1 + 15) & ~15);
		}
		else if (x0 & 8)
		{
			r.x0 -= 8.0f;
			r.x1 -= 8.0f;
		}
		else if (x1 & 8)
		{
			r.x0 += 8.0f;
			r.x1 += 8.0f;
		}
		return r;
	}

	// The 32-bit pixels holding the bytes of whole 16-bit block rows across
	// whole pages of one page row, short of the page's full height (whole
	// page rows are what halving the height gives), one rectangle per page.
	// Within a page a 16-bit block at (bx, by) is the 32-bit block at (by, bx).
	bool PageRowPieces32(const GSRect& r, u32 bw16, u32 bw32, std::vector<GSRect>& out)
	{
		out.clear();
		if (r.left < 0 || r.top < 0 || (r.left & 63) || (r.right & 63) || r.width() <= 0 || (r.top & 7) || (r.bottom & 7) || r.height() <= 0)
			return false;
		const int pr = r.top / 64;
		if ((r.bottom - 1) / 64 != pr || r.height() == 64)
			return false;
		const u32 w16 = std::max(1u, bw16), w32 = std::max(1u, bw32);
		const int ly = r.top - 64 * pr;
		for (int pc = r.left / 64; pc < r.right / 64; pc++)
		{
			const u32 page = static_cast<u32>(pc) + w16 * static_cast<u32>(pr);
			const int x0 = 64 * static_cast<int>(page % w32), y0 = 32 * static_cast<int>(page / w32);
			out.push_back(GSRect{x0 + ly, y0, x0 + ly + r.height(), y0 + 32});
		}
		return true;
	}

	GSRect Bounds(const std::vector<GSRect>& v)
	{
		GSRect b = v.front();
		for (const GSRect& r : v)
			b = GSRect{std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right), std::max(b.bottom, r.bottom)};
		return b;
	}
} // namespace

u32 GSRendererHW::GetPackedFrameMask16() const
{
	const u32 m = static_cast<u32>(cached_ctx.FRAME.FBMSK);
	const u32 p = ((m >> 3) & 0x1F) | (((m >> 11) & 0x1F) << 5) | (((m >> 19) & 0x1F) << 10) | (((m >> 31) & 1) << 15);
	return p | (p << 16);
}

bool GSRendererHW::HalveShuffleWidths(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, const GSRect& d)
{
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const u32 kind = shuffle_info.kind;
	const GSPsmInfo& fi = GSLocalMemory::PsmTable[F.PSM & 63];
	const GSRect& v = rt->valid_rect;
	if (kind == 6 || kind == 7)
		return F.FBW == 2 * rt->TEX0.TBW;
	if (static_cast<u32>(F.FBP) * 32 == static_cast<u32>(T.TBP0))
		return d.width() / fi.pageSize.x != 1 && v.bottom >= d.bottom &&
			   (static_cast<int>(F.FBW) * 64 < d.right || rt->TEX0.TBW < F.FBW);
	// Frame and texture apart.
	const GSTextureCache::Target* ts = src->from_target;
	const bool narrow = ts && static_cast<int>(src->from_target_TEX0.TBW) * 64 < ts->valid_rect.width() / 2;
	const bool mismatch = ((v.bottom < d.bottom) != (v.right < d.right)) ||
						  (d.width() <= fi.pageSize.x && d.height() <= fi.pageSize.y && d.bottom - d.top > 32);
	// A 32-bit target has no pixels past its width: a rectangle reaching there is halved.
	const bool fits = d.right <= static_cast<int>(std::max(1u, static_cast<u32>(rt->TEX0.TBW))) * 64;
	if (!narrow && (rt->TEX0.TBW % std::max(1, d.right / 64)) != 0 && !mismatch && fits)
		return false; // nothing is halved: the caller checks this case first
	int limit = std::min(1 << T.TW, d.right);
	const GIFRegCLAMP& C = cached_ctx.CLAMP;
	if (C.WMS == CLAMP_REGION_CLAMP)
		limit = std::min(static_cast<int>(C.MAXU), limit);
	else if (C.WMS == CLAMP_REGION_REPEAT && static_cast<int>(C.MINU | C.MAXU) < limit)
		limit = static_cast<int>(C.MINU | C.MAXU);
	const GSDrawingContext& next = env.CTXT[env.PRIM.CTXT];
	const int step = static_cast<int>(next.TEX0.TBW) - static_cast<int>((F.FBW + 1) / 2);
	const bool next_reads = env.PRIM.TME && static_cast<u32>(next.TEX0.TBP0) == static_cast<u32>(F.FBP) * 32 &&
							GSLocalMemory::PsmTable[next.TEX0.PSM & 63].bitsPerPixel == 32 && step >= 0;
	if (next_reads)
		return (step == 0 && F.FBW != 1 && limit >= static_cast<int>(F.FBW) * 64) || (mismatch && d.right >= 2 * v.width());
	int w;
	GIFRegTEX0 U;
	if (narrow)
		w = ts->valid_rect.width(), U = src->from_target_TEX0;
	else if (ts)
		U = src->from_target_TEX0, w = static_cast<int>(U.TBW) * 64;
	else
		w = limit, U = src->TEX0;
	return static_cast<int>(T.TBW) * 64 >= 2 * w && U.TBW != T.TBW;
}

namespace
{
	// The 32-bit pixel holding 16-bit pixel (x, y) of a buffer bw pages wide, in a 32-bit buffer
	// w32 pages wide at the same base. Within a page the 16-bit block at (bx, by) is the 32-bit
	// block at (by, bx); within a block columns 8 apart share a pixel.
	GSIntPair Pixel32Of16(int x, int y, u32 bw, u32 w32)
	{
		const u32 page = static_cast<u32>(x / 64) + std::max(1u, bw) * static_cast<u32>(y / 64);
		const u32 w = std::max(1u, w32);
		const int px = x % 64, py = y % 64;
		return {64 * static_cast<int>(page % w) + 8 * (py / 8) + px % 8, 32 * static_cast<int>(page / w) + 8 * (px / 16) + py % 8};
	}
} // namespace

bool GSRendererHW::SinglePixelShuffleRects(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, GSRect& d, GSRect& t) const
{
	// A 2 x 2 spot inside one block, read from one texel of a target's 16-bit view.
	const GSVertexTrace& vt = vertexTrace;
	const int x = static_cast<int>(std::floor(vt.min.p.x)), y = static_cast<int>(std::floor(vt.min.p.y));
	const int u = static_cast<int>(std::floor(vt.min.t.x)), v = static_cast<int>(std::floor(vt.min.t.y));
	if (!rt || !src || !src->from_target || x < 0 || y < 0 || u < 0 || v < 0 || x % 8 > 6 || y % 8 > 6 ||
		GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32 || GSLocalMemory::PsmTable[src->from_target_TEX0.PSM & 63].bitsPerPixel != 32)
		return false;
	const GSIntPair a = Pixel32Of16(x, y, static_cast<u32>(cached_ctx.FRAME.FBW), static_cast<u32>(rt->TEX0.TBW));
	const GSIntPair b = Pixel32Of16(u, v, static_cast<u32>(cached_ctx.TEX0.TBW), static_cast<u32>(src->from_target_TEX0.TBW));
	d = GSRect{a.x, a.y, a.x + 2, a.y + 2};
	t = GSRect{b.x, b.y, b.x + 1, b.y + 1};
	return true;
}

namespace
{
	// Where texel (0, 0) of a texture made from part of a target lies in that target's pixels. A
	// region given by CLAMP is kept in texels, moved by the same amount, so it is taken back off.
	GSIntPair TextureOriginInTarget(const GSTextureCache::Source* src, const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP)
	{
		if (!src || !src->from_target || !src->samples_target_texture || !src->region.HasEither())
			return {0, 0};
		const GSTextureCache::SourceRegion clamp = GSTextureCache::GetTextureRegionFromClamp(TEX0, CLAMP);
		const GSTextureCache::SourceRegion& r = src->region;
		const int x = r.HasX() ? static_cast<int>(r.GetMinX()) - (clamp.HasX() ? static_cast<int>(clamp.GetMinX()) : 0) : 0;
		const int y = r.HasY() ? static_cast<int>(r.GetMinY()) - (clamp.HasY() ? static_cast<int>(clamp.GetMinY()) : 0) : 0;
		return {std::max(x, 0), std::max(y, 0)};
	}

	GSRect Moved(const GSRect& r, const GSIntPair& by) { return GSRect{r.left + by.x, r.top + by.y, r.right + by.x, r.bottom + by.y}; }
} // namespace

namespace
{
	// Where a 16-bit pixel's bytes lie among the 32-bit pixels of the same page: the blocks of a
	// page lie transposed, columns 8 apart in a block are the two halves of one 32-bit pixel.
	GSIntPair Pixel32Of16(int x, int y)
	{
		const int xi = x % 64, yi = y % 64;
		return {(x / 64) * 64 + 8 * (yi / 8) + xi % 8, (y / 64) * 32 + 8 * (xi / 16) + yi % 8};
	}
} // namespace

namespace
{
	// A texture holding only a part of its target: the pieces' target coordinates miss it. One
	// sampling the target's own texture only records the part its region clamp reaches.
	bool CutFromTarget(const GSTextureCache::Source* src) { return src->region.HasEither() && !src->samples_target_texture; }
} // namespace

bool GSRendererHW::MirroredStripPieces(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, ShuffleRects& out) const
{
	// Strips 16 wide read right to left from another target: each 8-row block of a strip is 8
	// 32-bit pixels, read mirrored from the texture's block, the shader swapping the halves.
	const GSDrawingContext& ctx = Ctx();
	const GSTextureCache::Target* ts = src ? src->from_target : nullptr;
	// Its own target is read at the frame's base.
	const bool own = ts && ts == rt;
	if (PrimClass() != GS_SPRITE_CLASS || !Prim().FST || split_shuffle_pages != 0 || shuffle_info.real16src || !ts ||
		(static_cast<u32>(cached_ctx.TEX0.TBP0) == static_cast<u32>(cached_ctx.FRAME.FBP) * 32) != own ||
		static_cast<u32>(ts->TEX0.TBP0) != static_cast<u32>(cached_ctx.TEX0.TBP0) ||
		static_cast<u32>(rt->TEX0.TBP0) != static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32 ||
		GSLocalMemory::PsmTable[ts->TEX0.PSM & 63].bitsPerPixel != 32 || CutFromTarget(src))
		return false;
	const int fw = static_cast<int>(std::max(1u, static_cast<u32>(cached_ctx.FRAME.FBW))) * 64;
	const int tw = static_cast<int>(std::max(1u, static_cast<u32>(cached_ctx.TEX0.TBW))) * 64;
	const GSRect& sc = ctx.scissorRect;
	const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
	std::vector<std::pair<GSRect, GSRect>> pieces;
	std::vector<GSRect> dp, tp;
	for (u32 i = 0; i + 1 < index->count; i += 2)
	{
		const GSVertex& a = vertex->buffer[index->buffer[i]];
		const GSVertex& b = vertex->buffer[index->buffer[i + 1]];
		const int ax = static_cast<int>(a.X) - ox, bx = static_cast<int>(b.X) - ox, ay = static_cast<int>(a.Y) - oy, by = static_cast<int>(b.Y) - oy;
		if (((ax | bx | ay | by) & 15) != 0)
			return false;
		const int x0 = std::min(ax, bx) / 16, x1 = std::max(ax, bx) / 16, y0 = std::min(ay, by) / 16, y1 = std::max(ay, by) / 16;
		const int u0 = std::min(a.U, b.U) / 16, u1 = (std::max(a.U, b.U) + 15) / 16;
		const int v0 = std::min(a.V, b.V) / 16, v1 = (std::max(a.V, b.V) + 15) / 16;
		// One strip of whole block columns, read 1:1 down and mirrored across.
		if (x1 - x0 != 16 || u1 - u0 != 16 || x0 % 16 != 0 || u0 % 16 != 0 || v1 - v0 != y1 - y0 || (v0 - y0) % 8 != 0 ||
			((a.U < b.U) == (ax < bx)) || x1 > fw || u1 > tw || u1 > (1 << cached_ctx.TEX0.TW) || v1 > (1 << cached_ctx.TEX0.TH) || x0 < sc.left || y0 < sc.top || x1 > sc.right || y1 > sc.bottom)
			return false;
		for (int y = y0; y < y1;)
		{
			const int h = std::min(y1, (y / 8 + 1) * 8) - y;
			const GSIntPair p = Pixel32Of16(x0, y), q = Pixel32Of16(u0, v0 + (y - y0));
			dp.push_back({p.x, p.y, p.x + 8, p.y + h});
			tp.push_back({q.x, q.y, q.x + 8, q.y + h});
			pieces.emplace_back(dp.back(), GSRect{q.x + 8, q.y, q.x, q.y + h});
			y += h;
		}
	}
	if (pieces.empty())
		return false;
	out.draw = out.scissor = Bounds(dp);
	out.tex = Bounds(tp);
	out.pieces = std::move(pieces);
	out.nudge_u = -1.0f / 16.0f;
	out.own_copy = own;
	return true;
}

namespace
{
	bool TriangleQuadCorners(const GSVertex* v, GSVertex& a, GSVertex& b);
	bool STAsTexels(GSVertex& v, const GIFRegTEX0& T);
} // namespace

bool GSRendererHW::ColumnGroupPieces(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, ShuffleRects& out) const
{
	// One 16-column group copied from another target's view, its columns fixed by region repeat:
	// each 8-row band of the group is (part of) one 32-bit block, both halves, where its 16-bit block lies.
	const GSDrawingContext& ctx = Ctx();
	const GSTextureCache::Target* ts = src ? src->from_target : nullptr;
	const bool sprites = PrimClass() == GS_SPRITE_CLASS;
	const u32 tbp = static_cast<u32>(cached_ctx.TEX0.TBP0), base = ts ? static_cast<u32>(ts->TEX0.TBP0) : 0;
	// The view may start on any page of its target.
	if ((!sprites && (PrimClass() != GS_TRIANGLE_CLASS || index->count != 6)) || (sprites && index->count != 2) || split_shuffle_pages != 0 ||
		shuffle_info.real16src || !ts || ts == rt || tbp == static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || tbp < base || (tbp - base) % 32 != 0 ||
		static_cast<u32>(rt->TEX0.TBP0) != static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32 ||
		GSLocalMemory::PsmTable[ts->TEX0.PSM & 63].bitsPerPixel != 32 || CutFromTarget(src) || (vertexTrace.IsLinear() && !ShuffleFilterable(src)))
		return false;
	// ST given with Q 1 as whole texels is read as UV.
	GSVertex q[6];
	for (u32 k = 0; k < index->count; k++)
	{
		q[k] = vertex->buffer[index->buffer[k]];
		if (!Prim().FST && !STAsTexels(q[k], cached_ctx.TEX0))
			return false;
	}
	GSVertex a = q[0], b = q[1];
	if (!sprites && !TriangleQuadCorners(q, a, b))
		return false;
	const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
	const int ax = static_cast<int>(a.X) - ox, bx = static_cast<int>(b.X) - ox, ay = static_cast<int>(a.Y) - oy, by = static_cast<int>(b.Y) - oy;
	if (((ax | bx | ay | by | a.U | b.U | a.V | b.V) & 15) != 0 || bx <= ax || by <= ay || b.U <= a.U || b.V <= a.V)
		return false;
	const int x0 = ax / 16, x1 = bx / 16, y0 = ay / 16, y1 = by / 16, u0 = a.U / 16, u1 = b.U / 16, v0 = a.V / 16, v1 = b.V / 16;
	// The texels read are the fixed group's, whatever columns the draw names.
	const int fix = static_cast<int>(ctx.CLAMP.MAXU);
	const GSRect& sc = ctx.scissorRect;
	if (x1 - x0 != 16 || u1 - u0 != 16 || u0 % 16 != 0 || v1 - v0 != y1 - y0 || x0 < sc.left || y0 < sc.top ||
		x1 > sc.right || y1 > sc.bottom || fix + 16 > (1 << cached_ctx.TEX0.TW) || v1 > (1 << cached_ctx.TEX0.TH))
		return false;
	// Each half is its own pass: a pass reading one half writes it to every half it writes.
	const u32 packed = GetPackedFrameMask16();
	const bool lo = (packed & 0xFF) != 0xFF, hi = ((packed >> 8) & 0xFF) != 0xFF;
	const u32 halves[2] = {0x010u * lo | 0x020u * hi, 0x040u * lo | 0x080u * hi};
	const u32 tw = std::max(1u, static_cast<u32>(ts->TEX0.TBW)), first = (tbp - base) / 32;
	std::vector<GSRect> dp, tp;
	// A band never crosses a block row of the frame or of the texels.
	for (int y = y0; y < y1;)
	{
		const int v = v0 + (y - y0), h = std::min({y1, (y / 8 + 1) * 8, y + 8 - v % 8}) - y;
		const GSIntPair p = Pixel32Of16(x0, y, static_cast<u32>(cached_ctx.FRAME.FBW), static_cast<u32>(rt->TEX0.TBW));
		const GSIntPair in = Pixel32Of16(fix % 64, v % 64, 1, 1);
		const u32 page = first + static_cast<u32>(fix / 64) + std::max(1u, static_cast<u32>(cached_ctx.TEX0.TBW)) * static_cast<u32>(v / 64);
		const GSIntPair t = {64 * static_cast<int>(page % tw) + in.x, 32 * static_cast<int>(page / tw) + in.y};
		dp.push_back({p.x, p.y, p.x + 8, p.y + h});
		tp.push_back({t.x, t.y, t.x + 8, t.y + h});
		for (int k = 0; k < 2; k++)
			if (halves[k] != 0)
			{
				out.pieces.emplace_back(dp.back(), tp.back());
				out.piece_routes.push_back(halves[k] | kReadHalf | (k ? kReadHigh : 0));
			}
		y += h;
	}
	if (out.pieces.empty())
		return false;
	out.draw = out.scissor = Bounds(dp);
	out.tex = Bounds(tp);
	// A view's page past the target's own is not in its texture.
	return out.tex.right <= ts->unscaled_size.x && out.tex.bottom <= ts->unscaled_size.y;
}

bool GSRendererHW::BlockStepQuad(u32 i, int& x0, int& y0, int& u0, int& v0)
{
	GSVertex a, b;
	if (!DetectQuadCorners(vertex->buffer, index->buffer + i, a, b))
		return false;
	GSRectF p, t;
	GetVertexPairRects(a, b, p, t, true);
	for (const float f : {p.left, p.top, p.right, p.bottom, t.left, t.top, t.right, t.bottom})
		if (!(std::floor(f) == f && std::fabs(f) <= 4096.0f))
			return false;
	if ((PrimClass() == GS_SPRITE_CLASS && (b.X <= a.X || b.Y <= a.Y)) || p.right - p.left != 8.0f || p.bottom - p.top != 8.0f ||
		t.right - t.left != 8.0f || t.bottom - t.top != 8.0f)
		return false;
	x0 = static_cast<int>(p.left), y0 = static_cast<int>(p.top), u0 = static_cast<int>(t.left), v0 = static_cast<int>(t.top);
	return true;
}

bool GSRendererHW::BlockStepPieces(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, ShuffleRects& out)
{
	// 8 x 8 blocks read from blocks stepped across: a pixel's two halves come from two texels 8
	// apart, so each block lands as one 32-bit block with the routes of its own pair of halves.
	const GSDrawingContext& ctx = Ctx();
	const GSTextureCache::Target* ts = src ? src->from_target : nullptr;
	// A 32-bit texture is read as the colours it holds, each packed into the 16-bit pixel.
	const bool colours = shuffle_info.kind == 7;
	// Its own target is read at the frame's base.
	const bool own = ts && ts == rt && !colours;
	const bool sprites = PrimClass() == GS_SPRITE_CLASS;
	const u32 step = sprites ? 2 : 6;
	if ((!sprites && (PrimClass() != GS_TRIANGLE_CLASS || index->count % 6 != 0)) || (!Prim().FST && ((vertexTrace.eq >> 22) & 1) == 0) ||
		split_shuffle_pages != 0 || shuffle_info.real16src || !ts || (ts == rt && !own) ||
		GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM & 63].bitsPerPixel != (colours ? 32 : 16) ||
		(colours && cached_ctx.TEX0.TBW != ts->TEX0.TBW) ||
		(static_cast<u32>(cached_ctx.TEX0.TBP0) == static_cast<u32>(cached_ctx.FRAME.FBP) * 32) != own ||
		static_cast<u32>(ts->TEX0.TBP0) != static_cast<u32>(cached_ctx.TEX0.TBP0) ||
		static_cast<u32>(rt->TEX0.TBP0) != static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32 ||
		GSLocalMemory::PsmTable[ts->TEX0.PSM & 63].bitsPerPixel != 32 || CutFromTarget(src) || vertexTrace.IsLinear())
		return false;
	const GSRect& sc = ctx.scissorRect;
	const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
	const u32 packed = GetPackedFrameMask16();
	const bool lo = (packed & 0xFF) != 0xFF, hi = ((packed >> 8) & 0xFF) != 0xFF;
	// The channels of the pixel's half, each 16-bit pixel drawn as the colour it is; the texel's
	// half is picked by the pass (kReadHalf, kReadHigh).
	const u32 written[2] = {0x010u * lo | 0x020u * hi, 0x040u * lo | 0x080u * hi};
	std::vector<GSRect> dp, tp;
	for (u32 i = 0; i + step <= index->count; i += step)
	{
		int x0 = 0, y0 = 0, u0 = 0, v0 = 0;
		if (sprites && Prim().FST)
		{
			const GSVertex& a = vertex->buffer[index->buffer[i]];
			const GSVertex& b = vertex->buffer[index->buffer[i + 1]];
			const int ax = static_cast<int>(a.X) - ox, bx = static_cast<int>(b.X) - ox, ay = static_cast<int>(a.Y) - oy, by = static_cast<int>(b.Y) - oy;
			if (((ax | bx | ay | by | a.U | b.U | a.V | b.V) & 15) != 0 || bx <= ax || by <= ay || b.U <= a.U || b.V <= a.V)
				return false;
			x0 = ax / 16, y0 = ay / 16, u0 = a.U / 16, v0 = a.V / 16;
			if (bx / 16 - x0 != 8 || by / 16 - y0 != 8 || b.U / 16 - u0 != 8 || b.V / 16 - v0 != 8)
				return false;
		}
		else if (!BlockStepQuad(i, x0, y0, u0, v0))
			return false;
		if (((x0 | y0 | u0 | v0) & 7) != 0 || x0 < 0 || y0 < 0 || u0 < 0 || v0 < 0 ||
			x0 < sc.left || y0 < sc.top || x0 + 8 > sc.right || y0 + 8 > sc.bottom || u0 + 8 > (1 << cached_ctx.TEX0.TW) ||
			v0 + 8 > (1 << cached_ctx.TEX0.TH))
			return false;
		const GSIntPair p = Pixel32Of16(x0, y0, static_cast<u32>(cached_ctx.FRAME.FBW), static_cast<u32>(rt->TEX0.TBW));
		const GSIntPair q = colours ? GSIntPair{u0, v0} : Pixel32Of16(u0, v0, static_cast<u32>(cached_ctx.TEX0.TBW), static_cast<u32>(ts->TEX0.TBW));
		const u32 r = written[(x0 / 8) & 1] == 0 ? 0
					  : written[(x0 / 8) & 1] | kReadHalf | (colours ? kReadWhole : ((u0 / 8) & 1) ? kReadHigh : 0);
		dp.push_back({p.x, p.y, p.x + 8, p.y + 8});
		tp.push_back({q.x, q.y, q.x + 8, q.y + 8});
		// A block whose mask keeps both bytes writes nothing.
		if (r == 0)
			continue;
		out.pieces.emplace_back(dp.back(), tp.back());
		out.piece_routes.push_back(r);
	}
	if (out.pieces.empty())
		return false;
	out.draw = out.scissor = Bounds(dp);
	out.tex = Bounds(tp);
	out.own_copy = own;
	return true;
}

namespace
{
	// The top-left and bottom-right corners of two triangles that make one axis-aligned quad, its
	// texture running the same way; false for any other pair.
	bool TriangleQuadCorners(const GSVertex* v, GSVertex& a, GSVertex& b)
	{
		int x0 = v[0].X, x1 = x0, y0 = v[0].Y, y1 = y0;
		for (int k = 1; k < 6; k++)
		{
			x0 = std::min<int>(x0, v[k].X), x1 = std::max<int>(x1, v[k].X);
			y0 = std::min<int>(y0, v[k].Y), y1 = std::max<int>(y1, v[k].Y);
		}
		int corner[6];
		const GSVertex* at[4] = {};
		for (int k = 0; k < 6; k++)
		{
			const GSVertex& p = v[k];
			if ((p.X != x0 && p.X != x1) || (p.Y != y0 && p.Y != y1))
				return false;
			corner[k] = (p.X == x1 ? 1 : 0) | (p.Y == y1 ? 2 : 0);
			if (!at[corner[k]])
				at[corner[k]] = &p;
		}
		// Each triangle three corners, sharing one diagonal.
		const auto set = [&corner](int first) { return (1u << corner[first]) | (1u << corner[first + 1]) | (1u << corner[first + 2]); };
		const u32 s0 = set(0), s1 = set(3);
		if (std::popcount(s0) != 3 || std::popcount(s1) != 3 || (s0 | s1) != 15 || ((s0 & s1) != 9 && (s0 & s1) != 6))
			return false;
		for (int c = 0; c < 4; c++)
			if (at[c]->U != ((c & 1) ? at[3]->U : at[0]->U) || at[c]->V != ((c & 2) ? at[3]->V : at[0]->V))
				return false;
		a = *at[0];
		b = *at[3];
		return true;
	}

	// A vertex's ST with Q 1 as UV, when it names a whole texel inside the texture.
	bool STAsTexels(GSVertex& v, const GIFRegTEX0& T)
	{
		const float u = v.ST[0] * static_cast<float>(1 << T.TW) * 16.0f, w = v.ST[1] * static_cast<float>(1 << T.TH) * 16.0f;
		if (v.Q != 1.0f || !(u >= 0.0f && w >= 0.0f && u <= 16384.0f && w <= 16384.0f) || u != std::floor(u) || w != std::floor(w))
			return false;
		v.U = static_cast<u16>(u);
		v.V = static_cast<u16>(w);
		return true;
	}
} // namespace

bool GSRendererHW::Real16Pieces(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, ShuffleRects& out) const
{
	// The texture was looked up as the 32-bit texels over its 16-bit ones; a piece never crosses
	// an 8 x 8 cell of the frame or of the texels, so it is one half of one 32-bit block on each side.
	const GSDrawingContext& ctx = Ctx();
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const bool sprites = PrimClass() == GS_SPRITE_CLASS;
	const u32 step = sprites ? 2 : 6;
	if ((!sprites && (PrimClass() != GS_TRIANGLE_CLASS || index->count % 6 != 0)) || split_shuffle_pages != 0 || !rt || !src ||
		src->from_target || src->TEX0.PSM != PSMCT32 || src->TEX0.TBP0 != T.TBP0 || src->TEX0.TBW != T.TBW || src->region.HasEither() || vertexTrace.IsLinear() ||
		static_cast<u32>(rt->TEX0.TBP0) != static_cast<u32>(cached_ctx.FRAME.FBP) * 32 ||
		GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32 || GSLocalMemory::PsmTable[T.PSM & 63].bitsPerPixel != 16)
		return false;
	const GSRect& sc = ctx.scissorRect;
	const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
	const u32 fbw = static_cast<u32>(cached_ctx.FRAME.FBW), tbw = static_cast<u32>(T.TBW), rbw = static_cast<u32>(rt->TEX0.TBW);
	const u32 packed = GetPackedFrameMask16();
	const bool lo = (packed & 0xFF) != 0xFF, hi = ((packed >> 8) & 0xFF) != 0xFF;
	const u32 written[2] = {0x010u * lo | 0x020u * hi, 0x040u * lo | 0x080u * hi};
	std::vector<GSRect> dp, tp;
	for (u32 i = 0; i + step <= index->count; i += step)
	{
		// ST given with Q 1 as whole texels is read as UV.
		GSVertex q[6];
		for (u32 k = 0; k < step; k++)
		{
			q[k] = vertex->buffer[index->buffer[i + k]];
			if (!Prim().FST && !STAsTexels(q[k], T))
				return false;
		}
		GSVertex a = q[0], b = q[1];
		if (!sprites && !TriangleQuadCorners(q, a, b))
			return false;
		const int ax = static_cast<int>(a.X) - ox, bx = static_cast<int>(b.X) - ox, ay = static_cast<int>(a.Y) - oy, by = static_cast<int>(b.Y) - oy;
		if (((ax | bx | ay | by | a.U | b.U | a.V | b.V) & 15) != 0 || bx <= ax || by <= ay || b.U <= a.U || b.V <= a.V)
			return false;
		int x0 = ax / 16, y0 = ay / 16, x1 = bx / 16, y1 = by / 16;
		int u0 = a.U / 16, v0 = a.V / 16;
		const int u1 = b.U / 16, v1 = b.V / 16;
		// Texels 1:1, or a sprite spot inside one cell of each reading one texel.
		const bool spot = sprites && u1 - u0 == 1 && v1 - v0 == 1 && x0 / 8 == (x1 - 1) / 8 && y0 / 8 == (y1 - 1) / 8;
		if ((!spot && (u1 - u0 != x1 - x0 || v1 - v0 != y1 - y0)) || u1 > (1 << T.TW) || v1 > (1 << T.TH))
			return false;
		if (x0 < sc.left)
			u0 += spot ? 0 : sc.left - x0, x0 = sc.left;
		if (y0 < sc.top)
			v0 += spot ? 0 : sc.top - y0, y0 = sc.top;
		x1 = std::min(x1, static_cast<int>(sc.right));
		y1 = std::min(y1, static_cast<int>(sc.bottom));
		for (int y = y0; y < y1;)
		{
			const int v = v0 + (spot ? 0 : y - y0);
			const int h = spot ? y1 - y : std::min({y1, (y / 8 + 1) * 8, y + 8 - v % 8}) - y;
			for (int x = x0; x < x1;)
			{
				const int u = u0 + (spot ? 0 : x - x0);
				const int w = spot ? x1 - x : std::min({x1, (x / 8 + 1) * 8, x + 8 - u % 8}) - x;
				const GSIntPair p = Pixel32Of16(x, y, fbw, rbw), q = Pixel32Of16(u, v, tbw, tbw);
				const u32 r = written[(x / 8) & 1];
				dp.push_back({p.x, p.y, p.x + w, p.y + h});
				tp.push_back({q.x, q.y, q.x + (spot ? 1 : w), q.y + (spot ? 1 : h)});
				if (r != 0)
				{
					out.pieces.emplace_back(dp.back(), tp.back());
					out.piece_routes.push_back(r | kReadHalf | (((u / 8) & 1) ? kReadHigh : 0));
				}
				x += w;
			}
			y += h;
		}
	}
	if (out.pieces.empty())
		return false;
	out.draw = out.scissor = Bounds(dp);
	out.tex = Bounds(tp);
	if (out.draw.right > rt->unscaled_size.x || out.draw.bottom > rt->unscaled_size.y || out.tex.right > (1 << T.TW) || out.tex.bottom > (1 << T.TH))
		return false;
	return true;
}

GSRendererHW::ShuffleRects GSRendererHW::ReduceShuffleRects(const GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// The rectangles are made in the texture's own texels; the texture may start inside its target.
	const GSIntPair origin = TextureOriginInTarget(src, cached_ctx.TEX0, cached_ctx.CLAMP);
	const auto at_origin = [&origin](ShuffleRects r) {
		r.tex = Moved(r.tex, origin);
		for (auto& piece : r.pieces)
			piece.second = Moved(piece.second, origin);
		return r;
	};
	const u32 kind = shuffle_info.kind;
	const GSVertexTrace& vt = vertexTrace;
	const GSRect& sc = Ctx().scissorRect;
	const bool single = kind == 8;
	FRect P = RoundShuffleRect({vt.min.p.x, vt.min.p.y, vt.max.p.x, vt.max.p.y}, single);
	FRect T = RoundShuffleRect({vt.min.t.x, vt.min.t.y, vt.max.t.x, vt.max.t.y}, single);
	FRect S = RoundShuffleRect({static_cast<float>(sc.left), static_cast<float>(sc.top), static_cast<float>(sc.right), static_cast<float>(sc.bottom)},
		single);
	auto ir = [](const FRect& f) { return GSRect{static_cast<int>(f.x0), static_cast<int>(f.y0), static_cast<int>(f.x1), static_cast<int>(f.y1)}; };
	GSRect d = ir(P), t = ir(T), s = ir(S);
	const bool real16 = shuffle_info.real16src;
	if (single && split_shuffle_pages == 0 && !real16)
	{
		GSRect d32, t32;
		if (SinglePixelShuffleRects(rt, src, d32, t32))
			return at_origin({d32, t32, d32, {}});
	}
	if (ShuffleRects m; kind == 5 && MirroredStripPieces(rt, src, m))
		return m;
	if (ShuffleRects m; (kind == 6 || kind == 7 || kind == 9) && BlockStepPieces(rt, src, m))
		return m;
	if (ShuffleRects m; kind == 4 && ColumnGroupPieces(rt, src, m))
		return m;
	if (ShuffleRects m; real16 && Real16Pieces(rt, src, m))
		return m;
	if (split_shuffle_pages == 0 && kind != 8 && kind != 10)
	{
		if (kind == 9)
		{
			d = GSRect{0, 0, rt->unscaled_size.x, rt->unscaled_size.y};
			t = GSRect{0, 0, src->unscaled_size.x - origin.x, src->unscaled_size.y - origin.y};
			s = GSRect{0, 0, d.right, d.bottom};
		}
		else
		{
			bool keep = false;
			if (kind >= 1 && kind <= 5 && static_cast<u32>(cached_ctx.FRAME.FBP) * 32 != static_cast<u32>(cached_ctx.TEX0.TBP0))
			{
				const GSTextureCache::Target* ts = src->from_target;
				const bool narrow = ts && static_cast<int>(src->from_target_TEX0.TBW) * 64 < ts->valid_rect.width() / 2;
				const GSIntPair pg = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].pageSize;
				const GSRect& v = rt->valid_rect;
				const bool mismatch = ((v.bottom < d.bottom) != (v.right < d.right)) || (d.width() <= pg.x && d.height() <= pg.y && d.bottom - d.top > 32);
				const bool fits = d.right <= static_cast<int>(std::max(1u, static_cast<u32>(rt->TEX0.TBW))) * 64;
				keep = !narrow && (rt->TEX0.TBW % std::max(1, d.right / 64)) != 0 && !mismatch && fits;
			}
			std::vector<GSRect> dp, tp;
			std::vector<std::pair<GSRect, GSRect>> pieces;
			if (!keep && !real16 && src->from_target && GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel == 32 &&
				s.left <= d.left && s.top <= d.top && s.right >= d.right && s.bottom >= d.bottom &&
				PageRowPieces32(d, static_cast<u32>(cached_ctx.FRAME.FBW), static_cast<u32>(rt->TEX0.TBW), dp) &&
				PageRowPieces32(t, static_cast<u32>(cached_ctx.TEX0.TBW), static_cast<u32>(src->from_target_TEX0.TBW), tp) && dp.size() == tp.size())
			{
				// Part of a page row: its bytes are not where halving puts them.
				d = s = Bounds(dp);
				t = Bounds(tp);
				for (size_t i = 0; i < dp.size(); i++)
					pieces.emplace_back(dp[i], tp[i]);
				return at_origin({d, t, s, std::move(pieces)});
			}
			else if (!keep)
			{
				if (HalveShuffleWidths(rt, src, d))
				{
					d.left /= 2, d.right /= 2, s.left /= 2, s.right /= 2;
					if (!real16)
						t.left /= 2, t.right /= 2;
				}
				else
				{
					const GSRect t0 = t;
					d.top /= 2, d.bottom /= 2, s.top /= 2, s.bottom /= 2;
					if (!real16)
					{
						t.top /= 2, t.bottom /= 2;
						const GSTextureCache::Target* ts = src->from_target;
						const GIFRegTEX0& TX = cached_ctx.TEX0;
						if (ts && TX.TBW == cached_ctx.FRAME.FBW && ts->TEX0.TBW == 2 * TX.TBW && static_cast<int>(TX.TBW) * 64 == d.right &&
							ts->valid_rect.bottom < d.bottom)
						{
							d.left *= 2, d.right *= 2, t.left *= 2, t.right *= 2, s.left *= 2, s.right *= 2;
							d.top /= 2, d.bottom /= 2, s.top /= 2, s.bottom /= 2;
							t.top = t0.top / 4, t.bottom = t0.bottom / 4;
						}
					}
				}
			}
		}
	}
	return at_origin({d, t, s, {}});
}

void GSRendererHW::WriteShuffleRects(const GSTextureCache::Target* rt, const ShuffleRects& r, bool quad, bool st)
{
	// The whole draw becomes one rectangle in the 32-bit target's coordinates.
	const GSRect& d = r.draw;
	const GSRect& t = r.tex;
	const GSDrawingContext& ctx = Ctx();
	const GSVertex tmpl = vertex->buffer[index->buffer[quad ? 2 : 1]];
	const float off = vertexTrace.IsLinear() ? 0.5f / rt->scale : 0.0f;
	const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
	const float tw = static_cast<float>(1 << cached_ctx.TEX0.TW), th = static_cast<float>(1 << cached_ctx.TEX0.TH);
	int left = 0;
	auto corner = [&](int px, int py, int tx, int ty) {
		GSVertex v = tmpl;
		v.X = static_cast<u16>(ox + 16 * px);
		v.Y = static_cast<u16>(oy + 16 * py);
		// ST gets the 1/1024 texel the vertex stage adds to UV: upscaled, interpolation would reach the texel before.
		const float nudge = st ? 1.0f / 1024.0f : 0.0f;
		const float u = static_cast<float>(tx) + off + (px == left ? r.nudge_u : 0.0f) + nudge, w = static_cast<float>(ty) + off + nudge;
		if (st)
		{
			v.ST[0] = u / tw;
			v.ST[1] = w / th;
			v.Q = 1.0f;
		}
		else
		{
			v.U = static_cast<u16>(16.0f * u);
			v.V = static_cast<u16>(16.0f * w);
		}
		return v;
	};
	GSVertex* out = vertex->buffer;
	u16* idx = index->buffer;
	std::vector<std::pair<GSRect, GSRect>> parts;
	shuffle_passes.clear();
	shuffle_own_copy = r.own_copy;
	if (r.piece_routes.size() == r.pieces.size() && !r.pieces.empty())
	{
		// Pieces of one route mask next to each other, one pass each.
		for (size_t i = 0; i < r.pieces.size(); i++)
		{
			const u32 routes = r.piece_routes[i];
			auto it = std::find_if(shuffle_passes.begin(), shuffle_passes.end(), [routes](const ShufflePass& p) { return p.routes == routes; });
			if (it == shuffle_passes.end())
				shuffle_passes.push_back({routes, 0, 0});
		}
		for (ShufflePass& pass : shuffle_passes)
		{
			pass.first = static_cast<u32>(parts.size());
			for (size_t i = 0; i < r.pieces.size(); i++)
				if (r.piece_routes[i] == pass.routes)
					parts.push_back(r.pieces[i]);
			pass.count = static_cast<u32>(parts.size()) - pass.first;
		}
	}
	else
		parts = r.pieces;
	if (parts.empty())
		parts.emplace_back(d, t);
	while (vertexCapacity < 4 * parts.size())
		GrowVertexBuffer();
	out = vertex->buffer;
	idx = index->buffer;
	u32 nv = 0, ni = 0;
	for (const auto& [pd, pt] : parts)
	{
		const u16 b = static_cast<u16>(nv);
		left = pd.left;
		if (quad)
		{
			out[nv++] = corner(pd.left, pd.top, pt.left, pt.top);
			out[nv++] = corner(pd.right, pd.top, pt.right, pt.top);
			out[nv++] = corner(pd.left, pd.bottom, pt.left, pt.bottom);
			out[nv++] = corner(pd.right, pd.bottom, pt.right, pt.bottom);
			const u16 q[6] = {0, 1, 2, 1, 2, 3};
			for (u16 k : q)
				idx[ni++] = static_cast<u16>(b + k);
		}
		else
		{
			out[nv++] = corner(pd.left, pd.top, pt.left, pt.top);
			out[nv++] = corner(pd.right, pd.bottom, pt.right, pt.bottom);
			idx[ni++] = b;
			idx[ni++] = static_cast<u16>(b + 1);
		}
	}
	vertex->head = vertex->tail = vertex->next = nv;
	index->count = ni;
	GSVertexTrace& w = vertexTrace;
	w.min.p.x = static_cast<float>(d.left), w.min.p.y = static_cast<float>(d.top);
	w.max.p.x = static_cast<float>(d.right), w.max.p.y = static_cast<float>(d.bottom);
	w.min.t.x = static_cast<float>(t.left), w.min.t.y = static_cast<float>(t.top);
	w.max.t.x = static_cast<float>(t.right), w.max.t.y = static_cast<float>(t.bottom);
	drawRect = d;
	currentContext->scissorRect = r.scissor;
	batchSizes.clear();
	batchRects.clear();
}

void GSRendererHW::ReduceShuffleDrawSpriteUV(const GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	WriteShuffleRects(rt, ReduceShuffleRects(rt, src), false, false);
}

void GSRendererHW::ReduceShuffleDrawSpriteST(const GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	WriteShuffleRects(rt, ReduceShuffleRects(rt, src), false, true);
}

void GSRendererHW::ReduceShuffleDrawQuadUV(const GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	WriteShuffleRects(rt, ReduceShuffleRects(rt, src), true, false);
}

void GSRendererHW::ReduceShuffleDrawQuadST(const GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	WriteShuffleRects(rt, ReduceShuffleRects(rt, src), true, true);
}

void GSRendererHW::ApplyShuffleRoutes(GSTextureCache::Target* rt, u32 key)
{
	GSDrawConfig& cfg = draw_config;
	const u32 routes = key & 0x1FF;
	auto has = [routes](u32 m) { return (routes & m) != 0; };
	cfg.ps.dst_fmt = 0;
	cfg.ps.shuffle = 1;
	cfg.ps.write_rg = has(0x03A) && cached_ctx.TEST.DATE ? 1 : 0;
	cfg.ps.real16src = shuffle_info.real16src ? 1 : 0;
	cfg.ps.shuffle_same = has(0x100) ? 1 : 0;
	cfg.ps.process_rg = (has(0x035) ? 1u : 0u) + (has(0x03A) ? 2u : 0u);
	cfg.ps.process_ba = (has(0x1CA) ? 1u : 0u) + (has(0x1C5) ? 2u : 0u);
	const u32 packed = GetPackedFrameMask16();
	const u32 lo = packed & 0xFF, hi = (packed >> 8) & 0xFF;
	const u32 m[4] = {has(0x012) ? lo : 255u, has(0x028) ? hi : 255u, has(0x041) ? lo : 255u, has(0x184) ? hi : 255u};
	u8 wrgba = 0;
	bool partial = false;
	for (int i = 0; i < 4; i++)
	{
		if (m[i] != 255)
			wrgba |= static_cast<u8>(1u << i);
		partial |= m[i] != 0 && m[i] != 255;
	}
	cfg.colormask.wrgba = wrgba;
	cfg.ps.fbmask = 0;
	// A mask cutting into a byte is merged at every level: dropped, it writes bits the guest keeps.
	// Where the device has barriers and no fetch, that costs one barrier even at level 0.
	if (partial)
	{
		cfg.ps.fbmask = 1;
		for (int i = 0; i < 4; i++)
			cb_ps.FbMask[i] = static_cast<s32>(m[i]);
		cfg.require_one_barrier = true;
	}
	cfg.ps.shuffle_across = has(0x10F) ? 1 : 0;
	if (key & kReadHalf)
	{
		// One half read, the other (or the same) written, as 16-bit colours.
		const bool src_high = (key & kReadHigh) != 0, dst_high = has(0x0C0);
		cfg.ps.process_rg = (src_high ? 0u : 1u) + (dst_high ? 0u : 2u);
		cfg.ps.process_ba = (src_high ? 1u : 0u) + (dst_high ? 2u : 0u);
		cfg.ps.real16src = (key & kReadWhole) ? 1 : 0;
	}
	if (m[3] != 255)
		rt->valid_alpha_low = rt->valid_alpha_high = true;
}

void GSRendererHW::SetupTextureShuffle(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// Points and lines keep their vertices; only the selector bits change.
	const int cls = PrimClass();
	const bool fst = Prim().FST;
	auto frac16 = [](float t, float p) { return static_cast<u32>(static_cast<int>(std::floor((t - p) * 16.0f)) & 15); };
	shuffle_filter_frac = frac16(vertexTrace.min.t.x, vertexTrace.min.p.x) | (frac16(vertexTrace.min.t.y, vertexTrace.min.p.y) << 4);
	shuffle_filter_area = drawRect;
	shuffle_filter_shifted = ShuffleReadsShiftedTexels(src && src->from_target == rt) ? 1 : 0;
	shuffle_filter_shift = {static_cast<int>(std::floor(vertexTrace.min.t.x - vertexTrace.min.p.x)), static_cast<int>(std::floor(vertexTrace.min.t.y - vertexTrace.min.p.y))};
	if (cls == GS_SPRITE_CLASS)
		fst ? ReduceShuffleDrawSpriteUV(rt, src) : ReduceShuffleDrawSpriteST(rt, src);
	else if (cls == GS_TRIANGLE_CLASS)
		fst ? ReduceShuffleDrawQuadUV(rt, src) : ReduceShuffleDrawQuadST(rt, src);
	ApplyShuffleRoutes(rt, shuffle_passes.empty() ? shuffle_info.routes : shuffle_passes.front().routes);
	if (shuffle_own_copy)
	{
		// The pieces read pixels other than their own: the target stands for the copy taken just before drawing.
		draw_config.ps.tex_is_fb = 0;
		draw_config.tex = rt->texture;
	}
	split_shuffle_pages = 0;
	split_shuffle_start_fbp = 0;
	GIFRegCLAMP& C = cached_ctx.CLAMP;
	auto plain = [](u32 wm) { return wm == CLAMP_REGION_CLAMP ? static_cast<u32>(CLAMP_CLAMP) : wm == CLAMP_REGION_REPEAT ? static_cast<u32>(CLAMP_REPEAT) : wm; };
	C.WMS = plain(C.WMS);
	C.WMT = plain(C.WMT);
	const GSRect& v = rt->valid_rect;
	// Pieces apart leave gaps between them.
	const bool apart = (cls == GS_SPRITE_CLASS && index->count > 2) || (cls == GS_TRIANGLE_CLASS && index->count > 6);
	gapCoverage = !apart && v.left >= drawRect.left && v.top >= drawRect.top && v.right <= drawRect.right && v.bottom <= drawRect.bottom ? 3 : 1;
}

// The shuffle kinds whose halves each stand for one 16-bit texel of the view, so a region
// mode can be applied texel by texel: the copies, the column group, the mirrored and
// block-step pieces and the single texel. Kinds 3 and 4 are shaped by region repeat: kind 3's
// routes read the half the fixed bits pick, and the repeat gives both halves the same texel
// there; kind 4's pieces read the fixed group, which the repeat leaves in place. Kind 7 reads
// its 32-bit texels whole, so the mode applies to them as they are.
static bool KeepsShuffleRegion(u32 kind)
{
	return kind >= 1 && kind <= 9;
}

void GSRendererHW::KeepShuffleRegionClamp(const GSTextureCache::Source* src)
{
	GSDrawConfig& cfg = draw_config;
	const GIFRegCLAMP& C = Ctx().CLAMP;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSTextureCache::Target* from = src ? src->from_target : nullptr;
	const bool ws = C.WMS == CLAMP_REGION_CLAMP || C.WMS == CLAMP_REGION_REPEAT, wt = C.WMT == CLAMP_REGION_CLAMP || C.WMT == CLAMP_REGION_REPEAT;
	const bool whole = shuffle_info.kind == 7;
	if ((!ws && !wt) || !KeepsShuffleRegion(shuffle_info.kind) || (shuffle_info.real16src && !whole) || !from ||
		(whole ? GSLocalMemory::PsmTable[T.PSM & 63].bitsPerPixel != 32 : T.PSM != PSMCT16 && T.PSM != PSMCT16S) ||
		GSLocalMemory::PsmTable[from->TEX0.PSM & 63].bitsPerPixel != 32 || (from->TEX0.PSM & 0x30) != 0 || T.TBP0 < from->TEX0.TBP0 ||
		((T.TBP0 - from->TEX0.TBP0) & 31) != 0 || cfg.ps.ltf || cfg.ps.tex_is_fb || cfg.ps.region_rect || cfg.ps.channel || cfg.ps.depth_fmt)
		return;
	cfg.ps.wms = ws ? static_cast<u32>(C.WMS) : static_cast<u32>(CLAMP_CLAMP);
	cfg.ps.wmt = wt ? static_cast<u32>(C.WMT) : static_cast<u32>(CLAMP_CLAMP);
	// An axis without a region mode keeps every texel.
	cb_ps.MinMax[0] = ws ? static_cast<float>(C.MINU) : 0.0f;
	cb_ps.MinMax[2] = ws ? static_cast<float>(C.MAXU) : 65535.0f;
	cb_ps.MinMax[1] = wt ? static_cast<float>(C.MINV) : 0.0f;
	cb_ps.MinMax[3] = wt ? static_cast<float>(C.MAXV) : 65535.0f;
	cb_ps.ChannelShuffle[0] = static_cast<s32>(T.TBW);
	cb_ps.ChannelShuffle[1] = static_cast<s32>(from->TEX0.TBW);
	cb_ps.ChannelShuffle[2] = static_cast<s32>((T.TBP0 - from->TEX0.TBP0) / 32);
	cb_ps.ChannelShuffle[3] = whole ? 1 : T.PSM == PSMCT16S ? 2 : 0;
}

bool GSRendererHW::ShuffleFilterable(const GSTextureCache::Source* src, const GSTextureCache::Target* rt) const
{
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSTextureCache::Target* from = src ? src->from_target : nullptr;
	const u32 kind = shuffle_info.kind;
	return draw_config.sampler.biln && (kind == 1 || kind == 2 || ((kind == 3 || kind == 4) && (shuffle_filter_shifted >= 0 ? shuffle_filter_shifted != 0 : ShuffleReadsShiftedTexels(rt && from == rt)))) && !shuffle_info.real16src && from && T.PSM == PSMCT16 &&
		   GSLocalMemory::PsmTable[from->TEX0.PSM & 63].bitsPerPixel == 32 && (from->TEX0.PSM & 0x30) == 0 && T.TBP0 >= from->TEX0.TBP0 &&
		   ((T.TBP0 - from->TEX0.TBP0) & 31) == 0;
}

void GSRendererHW::KeepShuffleFilter(const GSTextureCache::Source* src)
{
	GSDrawConfig& cfg = draw_config;
	const GIFRegCLAMP& C = Ctx().CLAMP;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSTextureCache::Target* from = src ? src->from_target : nullptr;
	if (!ShuffleFilterable(src) || cfg.ps.tex_is_fb || cfg.ps.region_rect || cfg.ps.channel || cfg.ps.depth_fmt)
		return;
	// In a shuffle the filter flag means the shader's filter of 16-bit texels; it wraps each tap in
	// the view by the draw's own modes, a region clamp among them.
	cfg.ps.ltf = 1;
	if (cfg.ps.wms == CLAMP_REGION_CLAMP)
		cfg.ps.wms = CLAMP_CLAMP;
	if (cfg.ps.wmt == CLAMP_REGION_CLAMP)
		cfg.ps.wmt = CLAMP_CLAMP;
	if (cfg.ps.wms == CLAMP_REGION_REPEAT)
		cfg.ps.wms = CLAMP_REPEAT;
	if (cfg.ps.wmt == CLAMP_REGION_REPEAT)
		cfg.ps.wmt = CLAMP_REPEAT;
	cb_ps.MinMax[0] = static_cast<float>(C.MINU);
	cb_ps.MinMax[1] = static_cast<float>(C.MINV);
	cb_ps.MinMax[2] = static_cast<float>(C.MAXU);
	cb_ps.MinMax[3] = static_cast<float>(C.MAXV);
	cb_ps.ChannelShuffle[0] = static_cast<s32>(T.TBW);
	cb_ps.ChannelShuffle[1] = static_cast<s32>(from->TEX0.TBW);
	cb_ps.ChannelShuffle[2] = static_cast<s32>((T.TBP0 - from->TEX0.TBP0) / 32);
	cb_ps.ChannelShuffle[3] = static_cast<s32>(1u | (static_cast<u32>(C.WMS) << 1) | (static_cast<u32>(C.WMT) << 3) | ((shuffle_filter_frac & 0xFF) << 5) |
											   (static_cast<u32>(T.TW) << 13) | (static_cast<u32>(T.TH) << 17));
}

// Every piece reads the texels its pixels cover, moved by the same amount: the draw's extent in
// texels is its extent in pixels.
bool GSRendererHW::ShuffleReadsShiftedTexels(bool own) const
{
	const int cls = PrimClass();
	auto same = [](float a, float b) { return std::fabs(a - b) < 1.0f / 64.0f; };
	if ((cls != GS_SPRITE_CLASS && cls != GS_TRIANGLE_CLASS) || !same(vertexTrace.max.t.x - vertexTrace.min.t.x, vertexTrace.max.p.x - vertexTrace.min.p.x) ||
		!same(vertexTrace.max.t.y - vertexTrace.min.t.y, vertexTrace.max.p.y - vertexTrace.min.p.y))
		return false;
	// Not yet filtered: a column group other than one UV sprite from another buffer (drawn as more
	// than its own blocks).
	if (shuffle_info.kind == 4)
		return cls == GS_SPRITE_CLASS && Prim().FST && index->count == 2 && !own;
	return true;
}

void GSRendererHW::KeepShuffleFilterFromFrame(GSTextureCache::Target* rt)
{
	GSDrawConfig& cfg = draw_config;
	const u32 kind = shuffle_info.kind;
	shuffle_filter_shifted = -1;
	if (!rt || !cfg.ps.ltf || (kind != 3 && kind != 4))
		return;
	// The rewrite's texel stands for the region-wrapped one; the taps wrap on their own, so the
	// shader starts from the 16-bit frame pixel under each half and the whole-texel shift.
	// Whole column groups over their own pixels: the high halves read themselves, which the
	// routes leave out unfiltered; filtered they change too.
	const GSRect& area = shuffle_filter_area;
	if (kind == 3 && shuffle_info.routes == 0x00A && (area.left & 15) == 0 && (area.right & 15) == 0)
		ApplyShuffleRoutes(rt, 0x0CA);
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const u32 fbp = static_cast<u32>(F.FBP) * 32, tbp = static_cast<u32>(rt->TEX0.TBP0);
	const u32 fpage = fbp > tbp ? (fbp - tbp) / 32 : 0;
	// Both halves written as 16-bit colours: each takes its own, passed on as its bytes where the
	// texture function leaves them so.
	const GSVertexTrace::ColorRange &lo = vertexTrace.min.c, &hi = vertexTrace.max.c;
	const bool grey = lo.r == 128 && lo.g == 128 && lo.b == 128 && lo.a == 128 && hi.r == 128 && hi.g == 128 && hi.b == 128 && hi.a == 128;
	const bool both = !cfg.ps.shuffle_same && !cfg.ps.shuffle_across && (cfg.ps.process_rg & 2) && (cfg.ps.process_ba & 2) && cfg.ps.tcc &&
					  (cfg.ps.tfx == 1 || (cfg.ps.tfx == 0 && grey));
	cb_ps.ChannelShuffle[3] |= static_cast<s32>((1u << 21) | ((static_cast<u32>(F.FBW) & 63) << 22) | (both ? 1u << 28 : 0u));
	// The 16-bit pixels the draw covers: the rewrite may draw whole blocks about them.
	cb_ps.STRange[0] = static_cast<float>(shuffle_filter_area.left);
	cb_ps.STRange[1] = static_cast<float>(shuffle_filter_area.top);
	cb_ps.STRange[2] = static_cast<float>(shuffle_filter_area.right);
	cb_ps.STRange[3] = static_cast<float>(shuffle_filter_area.bottom);
	cb_ps.ChannelShuffleOffset[0] = static_cast<float>(shuffle_filter_shift.x);
	cb_ps.ChannelShuffleOffset[1] = static_cast<float>(shuffle_filter_shift.y);
	cb_ps.ScaleFactor[3] = static_cast<float>(fpage + 1024 * static_cast<u32>(rt->TEX0.TBW));
}

void GSRendererHW::UpdateFrameValidChannels(GSTextureCache::Target* rt, u32 fbmsk) const
{
	const u32 kind = shuffle_info.kind;
	if (kind == 0 || kind == 10 || GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32)
	{
		rt->UpdateValidChannels(static_cast<u32>(cached_ctx.FRAME.PSM), fbmsk);
		return;
	}
	// The 16-bit halves reach only the bytes their routes write, under the
	// 16-bit mask; those include a 24-bit target's alpha.
	const u32 routes = shuffle_info.routes;
	const u32 packed = GetPackedFrameMask16();
	const u32 lo = packed & 0xFF, hi = (packed >> 8) & 0xFF;
	const u32 m = ((routes & 0x012) ? lo : 0xFFu) | (((routes & 0x028) ? hi : 0xFFu) << 8) | (((routes & 0x041) ? lo : 0xFFu) << 16) |
				  (((routes & 0x184) ? hi : 0xFFu) << 24);
	rt->UpdateValidChannels(PSM_C_32, m);
}

void GSRendererHW::HoldUnhalvedRead(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// A target made for a shuffle reading its own frame is as large as the halved read; drawn
	// as a copy, the draw reads the texels as sent, so the target must hold all of them.
	if (!src->samples_target_texture || src->from_target != rt || static_cast<u32>(cached_ctx.TEX0.TBP0) != static_cast<u32>(rt->TEX0.TBP0))
		return;
	const GSRect tr = ComputeTextureRange(cached_ctx.TEX0, cached_ctx.CLAMP, vertexTrace.IsLinear()).rect;
	if (tr.empty() || (tr.right <= rt->unscaled_size.x && tr.bottom <= rt->unscaled_size.y))
		return;
	GrowTargetForDraw(rt, tr);
	if (!rt->dirty.empty())
		rt->Update();
}

bool GSRendererHW::Real16ShuffleRefused()
{
	const u32 fbmsk = static_cast<u32>(cached_ctx.FRAME.FBMSK);
	const bool const_tc = ((vertexTrace.eq >> 20) & 3) != 0;
	return static_cast<u32>(cached_ctx.TEX0.TBP0) == static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || !IsBlendOpaque() || const_tc || fbmsk == 0 ||
	       ((fbmsk + 1) & fbmsk) != 0;
}

bool GSRendererHW::DropShuffleBeforeTargets(const GSTextureCache::Source* src)
{
	// A texture only local memory holds, refused whatever the target holds: the draw is a plain
	// 16-bit one, so its target is looked up as 16-bit pixels, not kept in the 32-bit layout a
	// shuffle would draw into.
	if (shuffle_info.kind == 0 || !draw_uses_texture || !src || src->from_target ||
		GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].bitsPerPixel != 16 || !Real16ShuffleRefused())
		return false;
	shuffle_info = {};
	return true;
}

void GSRendererHW::AcceptTextureShuffle(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	GSTextureShuffleInfo& si = shuffle_info;
	if (!draw_uses_texture || !rt || !src || GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].bitsPerPixel != 16)
	{
		si = {};
		return;
	}
	const bool src32 = src->from_target && src->from_target->has_32bit_data;
	if (si.kind != 0)
	{
		// Halves of a 32-bit texture: the shuffle stands as detected.
		if (src32)
			return;
		// A genuine 16-bit texture only into 32-bit data, opaquely, with a mask
		// that keeps whole low bits.
		if (!rt->has_32bit_data || Real16ShuffleRefused())
		{
			si = {};
			HoldUnhalvedRead(rt, src);
		}
		else
			si.real16src = true;
		return;
	}
	// A 16-bit copy between two targets that hold 32-bit data, in no shuffle's shape.
	const int cls = PrimClass();
	const bool rects = cls == GS_SPRITE_CLASS || (cls == GS_TRIANGLE_CLASS && index->count % 6 == 0 && TrianglesFormRects(0));
	if (Prim().TME && rects && GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM & 63].bitsPerPixel == 16 && rt->has_32bit_data && src32)
		si = {10, 0, false};
}

GSTextureCache::Source* GSRendererHW::SourceForDroppedShuffle(GSTextureCache::Source* src, u32 detected_kind, const TextureLevels& levels,
	const GSRect& range)
{
	// Looked up for a shuffle, a 16-bit texture no target holds is read as the 32-bit texels its
	// halves would be; drawn as the 16-bit copy it turned out to be, it must be its 16-bit texels.
	if (detected_kind == 0 || shuffle_info.kind != 0 || !src || src->from_target || !g_texture_cache ||
		GSLocalMemory::PsmTable[src->TEX0.PSM & 63].bitsPerPixel != 32 || GSLocalMemory::PsmTable[levels.TEX0.PSM & 63].bitsPerPixel != 16)
		return src;
	bool req_colour = false, req_alpha = false;
	NeededTextureChannels(req_colour, req_alpha);
	const bool hw_mip = IsMipMapActive() && (GSConfig.HWMipmap || GSConfig.TriFilter == 2);
	GSTextureCache::Source* plain = g_texture_cache->LookupSource(true, levels.TEX0, cached_ctx.TEXA, levels.CLAMP, range,
		hw_mip ? &levels.levels : nullptr, false, vertexTrace.IsLinear(), cached_ctx.FRAME, req_colour, req_alpha);
	return plain ? plain : src;
}

bool GSRendererHW::DecorrectForShuffle(GSTextureCache::Target* rt, bool& plain)
{
	if (shuffle_info.kind == 0)
		return false;
	GSDrawConfig& cfg = draw_config;
	if (!rt || !rt->alpha_corrected)
		return true;
	GSTexture* const old = rt->texture;
	// Moving the blue-alpha half moves the stored alpha bits as they are.
	const bool decorrect = (cfg.ps.process_ba & 1) != 0;
	if (!decorrect)
	{
		if (!(cfg.colormask.wrgba & 8))
			return true;
		// Alpha written whole over everything the target holds leaves no
		// corrected alpha behind: the mark alone goes. Anywhere else the old
		// alpha stays and must be the plain form.
		const bool whole_alpha = !cfg.ps.fbmask || cb_ps.FbMask[3] == 0;
		const GSRect& v = rt->valid_rect;
		const bool covers = v.left >= drawRect.left && v.top >= drawRect.top && v.right <= drawRect.right && v.bottom <= drawRect.bottom;
		if (static_cast<u32>(cached_ctx.FRAME.FBMSK) < 0x40000u && whole_alpha && covers)
		{
			rt->alpha_corrected = false;
			return true;
		}
	}
	plain = rt->RTADecorrect();
	cfg.rt = rt->texture;
	if (cfg.tex == old)
		cfg.tex = rt->texture;
	return true;
}

void GSRendererHW::RenderShufflePasses(GSTextureCache::Target* rt)
{
	GSDrawConfig& cfg = draw_config;
	u32 prims = 0;
	for (const ShufflePass& p : shuffle_passes)
		prims += p.count;
	const bool vs_sprites = cfg.vs.expand == static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
	if (shuffle_passes.size() < 2 || !cfg.ps.shuffle || !rt || prims == 0 || cfg.nindices % prims != 0 || (vs_sprites && cfg.nverts != 2 * prims))
	{
		g_gs_device->RenderHW(cfg);
		return;
	}
	const GSVertex* verts = cfg.verts;
	const u16* indices = cfg.indices;
	const u32 nverts = cfg.nverts, nindices = cfg.nindices, per = nindices / prims;
	for (size_t i = 0; i < shuffle_passes.size(); i++)
	{
		const ShufflePass& p = shuffle_passes[i];
		if (i != 0)
			ApplyShuffleRoutes(rt, p.routes);
		// Sprites the vertex shader expands are read as vertex pairs; other forms through their indices.
		if (vs_sprites)
		{
			cfg.verts = verts + 2 * p.first;
			cfg.nverts = 2 * p.count;
		}
		else
			cfg.indices = indices + p.first * per;
		cfg.nindices = p.count * per;
		g_gs_device->RenderHW(cfg);
	}
	cfg.verts = verts;
	cfg.indices = indices;
	cfg.nverts = nverts;
	cfg.nindices = nindices;
}

void GSRendererHW::SampleShuffleOwnCopy(GSTextureCache::Target* rt, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy)
{
	// Taken last, after anything that changed the target's texture.
	GSDrawConfig& cfg = draw_config;
	if (!shuffle_own_copy || !rt || !cfg.tex || cfg.tex != rt->texture)
		return;
	const GSTexture::Size size = rt->texture->GetSize();
	copy.reset(g_gs_device->CreateLikeAtSize(rt->texture, size, false));
	if (!copy)
	{
		Log::ErrorFmt("HW: Failed to allocate {}x{} texture for hazard copy", size.x, size.y);
		cfg.tex = nullptr;
		cfg.ps.tfx = 4;
		return;
	}
	g_gs_device->CopyRect(rt->texture, copy.get(), GSRect{0, 0, size.x, size.y}, 0, 0);
	cfg.tex = copy.get();
}
