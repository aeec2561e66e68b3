// Rewrites of the batch itself before it is drawn.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <vector>

// When flat shading is on, copies the colour of each line's or triangle's last vertex to its other
// vertices, so that the result no longer depends on which vertex the device takes it from.
// Neighbouring primitives may share a vertex yet need different colours, so the batch is first
// de-indexed to one vertex per index.
void GSRendererHW::ReplicateFlatColor()
{
	const int cls = PrimClass();
	if (draw_config.vs.iip || cls == GS_POINT_CLASS || cls == GS_SPRITE_CLASS)
		return;
	// A device that already takes the flat colour from the last vertex needs no rewrite, unless
	// coverage alpha is supported.
	if (g_gs_device->Features().provoking_vertex_last && !IsCoverageAlphaSupported())
		return;
	const u32 group = cls == GS_LINE_CLASS ? 2 : 3;
	// An incomplete primitive at the end is not counted, so the loops below can read whole groups.
	const u32 count = indexQueue->count - indexQueue->count % group;
	GSVertex* v = vertexQueue->buffer;
	u16* idx = indexQueue->buffer;
	// If each primitive's vertices already agree in colour, the buffers stay as they are and the
	// de-indexing is saved.
	bool uniform = true;
	for (u32 i = 0; i < count && uniform; i += group)
		for (u32 k = 0; k + 1 < group; k++)
			uniform &= v[idx[i + k]].RGBA_U32 == v[idx[i + group - 1]].RGBA_U32;
	if (uniform)
		return;
	while (vertexCapacity < count)
		if (!GrowVertexBuffer())
			return;
	// The pointers are read again because growing may have moved the buffers.
	v = vertexQueue->buffer;
	idx = indexQueue->buffer;
	// De-indexed from the end so that no vertex is overwritten before it is read.
	std::vector<GSVertex> copy(v, v + vertexQueue->tail);
	for (u32 j = count; j-- > 0;)
	{
		// Indices 0 1 2 2 1 3 become 0 1 2 3 4 5: old vertices 1 and 2 now exist twice and can
		// carry two colours. Reading from the copy keeps the originals available whatever the
		// index order.
		v[j] = copy[idx[j]];
		idx[j] = static_cast<u16>(j);
	}
	for (u32 i = 0; i < count; i += group)
		for (u32 k = 0; k + 1 < group; k++)
			v[i + k].RGBA_U32 = v[i + group - 1].RGBA_U32;
	vertexQueue->head = vertexQueue->tail = vertexQueue->next = count;
}

// Replaces the whole batch by one sprite covering r in pixels and sampling t in texels. The
// colour, depth and fog come from vertex 1 of the old buffer, so it must hold at least two
// vertices. The size is used only to normalise ST coordinates. The trace, draw rectangle and
// scissor are rewritten too, so later steps see the new sprite.
void GSRendererHW::ReplaceVerticesWithSprite(const GSRect& r, const GSRect& t, const GSIntPair& size, const GSRect& scissor)
{
	GSVertex* v = vertexQueue->buffer;
	const u32 ofx = Ctx().XYOFFSET.OFX, ofy = Ctx().XYOFFSET.OFY;
	v[0].RGBA_U32 = v[1].RGBA_U32;
	v[0].Z = v[1].Z;
	v[0].FOG = v[1].FOG;
	// Positions are in sixteenths of a pixel with the drawing offset included: left 10 with OFX
	// 32768 gives 160 + 32768 = 32928.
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
	// Both vertices now share one colour, so the minimum and the maximum are the same.
	const GSVertexTrace::ColorRange c = {v[0].RGBA[0], v[0].RGBA[1], v[0].RGBA[2], v[0].RGBA[3]};
	vt.min.c = vt.max.c = c;
	vt.eq = 0xFFFFFFFFu;
	vt.primClass = GS_SPRITE_CLASS;
	vertexQueue->head = vertexQueue->tail = vertexQueue->next = 2;
	indexQueue->buffer[0] = 0;
	indexQueue->buffer[1] = 1;
	indexQueue->count = 2;
	drawRect = r;
	currentContext->scissorRect = scissor;
	// The batch lists describe the old primitives and no longer match a single sprite.
	batchSizes.clear();
	batchRects.clear();
	prims_overlap = false;
}

// A one-to-one form: the same rectangle serves as position, texels and scissor.
void GSRendererHW::ReplaceVerticesWithSprite(const GSRect& r, const GSIntPair& size)
{
	ReplaceVerticesWithSprite(r, r, size, r);
}

// Moves the frame and depth bases by fb and zb pages and the geometry by dx, dy pixels. Vertices,
// draw rectangle and trace must shift together, or later decisions would use the old place.
void GSRendererHW::OffsetDrawBases(u32 fb, u32 zb, int dx, int dy)
{
	// Bases wrap at 512 pages: 0x1FE + 4 gives 2. The mask also lets a caller step back by passing
	// a negative count cast to u32.
	cached_ctx.FRAME.FBP = (cached_ctx.FRAME.FBP + fb) & 0x1FF;
	cached_ctx.ZBUF.ZBP = (cached_ctx.ZBUF.ZBP + zb) & 0x1FF;
	for (u32 i = 0; i < vertexQueue->tail; i++)
	{
		vertexQueue->buffer[i].X = static_cast<u16>(vertexQueue->buffer[i].X + 16 * dx);
		vertexQueue->buffer[i].Y = static_cast<u16>(vertexQueue->buffer[i].Y + 16 * dy);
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

// Takes bp in blocks, 32 to a page, so 0x1A40 becomes page 0xD2. The offset object is rebuilt with
// the register, as both must describe the same buffer.
void GSRendererHW::SetNewFRAME(u32 bp, u32 fbw, u32 psm)
{
	cached_ctx.FRAME.FBP = bp >> 5;
	cached_ctx.FRAME.FBW = fbw;
	cached_ctx.FRAME.PSM = psm;
	currentContext->frameOffset = GSOffset(bp, fbw, psm);
}

// The depth buffer takes its width from the frame register, so when both change SetNewFRAME has to
// run first.
void GSRendererHW::SetNewZBUF(u32 bp, u32 psm)
{
	cached_ctx.ZBUF.ZBP = bp >> 5;
	cached_ctx.ZBUF.PSM = psm;
	currentContext->zOffset = GSOffset(bp, static_cast<u32>(cached_ctx.FRAME.FBW), psm);
}

// Joins sprites of exactly half a page by half a page into one, if they fill a rectangle without
// holes or repeats under a single one-to-one texture mapping. The queues are written only after
// the last check, so false leaves the batch unchanged.
bool GSRendererHW::MergeHalfPageSprites()
{
	if (PrimClass() != GS_SPRITE_CLASS || !vertexTrace.EqZ() || indexQueue->count < 4)
		return false;
	const GSIntPair page = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].pageSize;
	const bool fst = Prim().FST;
	const float tw = static_cast<float>(1 << cached_ctx.TEX0.TW), th = static_cast<float>(1 << cached_ctx.TEX0.TH);
	// Everything in sixteenths, positions and texels alike: the merged sprite keeps
	// the fractions of the pieces, so it covers and samples what they did.
	const int hw = 16 * (page.x / 2), hh = 16 * (page.y / 2);
	const GSVertex* v = vertexQueue->buffer;
	const u16* idx = indexQueue->buffer;
	// Only the top-left corner is kept, since each accepted piece has the same size, hw by hh.
	struct Piece
	{
		int x0, y0;
		float u0, v0;
	};
	std::vector<Piece> pieces;
	int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
	float u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
	const GSVertex& first = v[idx[1]];
	for (u32 i = 0; i + 1 < indexQueue->count; i += 2)
	{
		const GSVertex& a = v[idx[i]];
		const GSVertex& b = v[idx[i + 1]];
		// A sprite is drawn with its second vertex's colour and fog: one sprite can stand only for pieces sharing them.
		if (b.RGBA_U32 != first.RGBA_U32 || b.FOG != first.FOG)
			return false;
		// ST is divided by Q and scaled to sixteenths of a texel, the unit of U and V: S 0.5 with
		// Q 1 on a 256-wide texture gives 2048, which is texel 128.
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
		// A piece's distance from the corner must be the same in pixels and texels and a whole
		// number of cells; otherwise one mapping could not reproduce it.
		const int cx = p.x0 - x0, cy = p.y0 - y0;
		if (p.u0 - u0 != static_cast<float>(cx) || p.v0 - v0 != static_cast<float>(cy) || cx % hw != 0 || cy % hh != 0)
			return false;
		// Row and column are packed into one key, so a repeated cell, which would be drawn twice,
		// is found by a plain comparison.
		const long long cell = (static_cast<long long>(cy / hh) << 32) | static_cast<u32>(cx / hw);
		if (std::find(cells.begin(), cells.end(), cell) != cells.end())
			return false;
		cells.push_back(cell);
	}
	// The cells are distinct, so equal areas mean no holes. Four pieces of 512 by 256 fill a 1024
	// by 512 box, while three in an L shape fall short and are refused.
	if (static_cast<long long>(cells.size()) * hw * hh != static_cast<long long>(x1 - x0) * (y1 - y0))
		return false;
	// These are copies because first refers into the buffer that is about to be overwritten.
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
		// Reverses the conversion above; both corners carry first.Q, so the later division by Q
		// gives back the same texels.
		a.ST[0] = u0 / (16.0f * tw) * first.Q, a.ST[1] = v0 / (16.0f * th) * first.Q;
		b.ST[0] = u1 / (16.0f * tw) * first.Q, b.ST[1] = v1 / (16.0f * th) * first.Q;
	}
	vertexQueue->buffer[0] = a;
	vertexQueue->buffer[1] = b;
	vertexQueue->head = vertexQueue->tail = vertexQueue->next = 2;
	indexQueue->buffer[0] = 0;
	indexQueue->buffer[1] = 1;
	indexQueue->count = 2;
	// The pieces' union has their extremes: the trace's ranges stand; the colour is the one drawn.
	GSVertexTrace& vt = vertexTrace;
	// Slots 0 and 1 now hold copies made from first, so its colour reads the same even if it
	// refers to one of them.
	const GSVertexTrace::ColorRange c = {first.RGBA[0], first.RGBA[1], first.RGBA[2], first.RGBA[3]};
	vt.min.c = vt.max.c = c;
	vt.eq |= 0xFFFFu;
	batchSizes.clear();
	batchRects.clear();
	prims_overlap = false;
	return true;
}

// When upscaling, joins strips that sample a texture of at most 8 bits per pixel taken from render
// targets. It works along x, then along y, and returns true only if the sprite count fell.
bool GSRendererHW::MergeSprite(const GSTextureCache::Source* src)
{
	if (!GSConfig.UserHacks_MergePPSprite || !IsUpscaling() || !src || !src->from_targets || PrimClass() != GS_SPRITE_CLASS || !Prim().FST ||
		GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM & 63].bitsPerPixel > 8 || indexQueue->count < 4)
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
	const GSVertex* v = vertexQueue->buffer;
	const u16* idx = indexQueue->buffer;
	for (u32 i = 0; i + 1 < indexQueue->count; i += 2)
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
		// Decides the mode for this axis: with one common width each strip is stretched to the
		// full range, otherwise strips must touch in both position and texture.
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
			// Only the last strip kept is compared, so strips join only when they follow each
			// other in the batch. Two strips at 0 to 512 and 512 to 1024 are both stretched to 0
			// to 1024, and the second then folds into the first.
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
	// Turns the trace's pixel positions back into vertex units: 10.5 with an offset of 256 gives
	// 168 + 256 = 424.
	auto fx = [](float f, int o) { return static_cast<int>(f * 16.0f) + o; };
	// The x pass turns a row-by-row grid into full-width rows, which the y pass can then stack.
	merge(true, fx(vt.min.p.x, ox), fx(vt.max.p.x, ox), static_cast<int>(vt.min.t.x * 16.0f), static_cast<int>(vt.max.t.x * 16.0f));
	merge(false, fx(vt.min.p.y, oy), fx(vt.max.p.y, oy), static_cast<int>(vt.min.t.y * 16.0f), static_cast<int>(vt.max.t.y * 16.0f));
	// With no strip joined, the stretched copies are dropped and the queues keep the original
	// sprites.
	if (q.size() == before)
		return false;
	// The lists are rewritten in place: the shared attributes are taken first.
	const GSVertex shared = v[idx[1]];
	GSVertex* w = vertexQueue->buffer;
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
		indexQueue->buffer[2 * k] = static_cast<u16>(2 * k);
		indexQueue->buffer[2 * k + 1] = static_cast<u16>(2 * k + 1);
	}
	const u32 n = static_cast<u32>(q.size() * 2);
	vertexQueue->head = vertexQueue->tail = vertexQueue->next = n;
	indexQueue->count = n;
	return true;
}

// Lets a draw addressed at reg_bp render into a target that starts elsewhere. If the draw starts
// later, its geometry is shifted into the target; if it starts earlier, the target first grows
// upwards. False means the resize failed, and the draw has not been moved.
bool GSRendererHW::ApplyTargetOffset(GSTextureCache::Target* t, u32 reg_bp)
{
	const GSPsmInfo& info = GSLocalMemory::PsmTable[t->TEX0.PSM & 63];
	const int width = std::max(static_cast<int>(t->TEX0.TBW), 1);
	// Signed page difference on the 16384-block ring.
	int pages = static_cast<int>(((reg_bp - static_cast<u32>(t->TEX0.TBP0)) & 0x3FFF)) / 32;
	// Distances of half the ring or more count as backwards: a base 64 blocks before the target
	// gives 510 pages, which becomes -2.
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
		// The place of the old contents in the grown texture, in scaled pixels, while growPx
		// itself is unscaled.
		const GSRect moved = {0, static_cast<int>(growPx * t->scale), static_cast<int>(size.x * t->scale),
			static_cast<int>((size.y + growPx) * t->scale)};
		if (!g_texture_cache->ResizeTexture(t, size.x, size.y + growPx, true, true, moved, false))
			return false;
		// An empty rectangle stays as it is, as it marks no pixels to follow.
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
		// The base moves back by the rows added, 32 blocks a page, and wraps on the ring, so the
		// old contents keep their memory addresses.
		t->TEX0.TBP0 = (static_cast<u32>(t->TEX0.TBP0) - static_cast<u32>(growRows * width * 32)) & 0x3FFF;
		pages += growRows * width;
	}
	// The page count is no longer negative here. With 23 pages, a width of 10 and pages of 64 by
	// 32, the draw moves 64 down and 192 right.
	const int dy = (pages / width) * info.pageSize.y;
	const int dx = (pages % width) * info.pageSize.x;
	if (dx || dy)
	{
		for (u32 i = 0; i < vertexQueue->tail; i++)
		{
			vertexQueue->buffer[i].X = static_cast<u16>(vertexQueue->buffer[i].X + 16 * dx);
			vertexQueue->buffer[i].Y = static_cast<u16>(vertexQueue->buffer[i].Y + 16 * dy);
		}
		// The scissor moves with the vertices; left behind, it would cut off the shifted draw.
		GSRect& sc = currentContext->scissorRect;
		sc = {sc.left + dx, sc.top + dy, sc.right + dx, sc.bottom + dy};
		drawRect = {drawRect.left + dx, drawRect.top + dy, drawRect.right + dx, drawRect.bottom + dy};
		vertexTrace.min.p.x += static_cast<float>(dx);
		vertexTrace.max.p.x += static_cast<float>(dx);
		vertexTrace.min.p.y += static_cast<float>(dy);
		vertexTrace.max.p.y += static_cast<float>(dy);
	}
	// Records whether the target still starts at another address than the register; growing by
	// exact rows can make the two equal.
	base_offset = static_cast<u32>(t->TEX0.TBP0) != reg_bp;
	return true;
}
