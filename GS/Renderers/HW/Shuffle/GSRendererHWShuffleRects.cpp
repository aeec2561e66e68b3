// A texture shuffle's quads reduced to the few rectangles the GPU draws them as.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <vector>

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
	for (u32 i = 0; i + 1 < indexQueue->count; i += 2)
	{
		const GSVertex& a = vertexQueue->buffer[indexQueue->buffer[i]];
		const GSVertex& b = vertexQueue->buffer[indexQueue->buffer[i + 1]];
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
	if ((!sprites && (PrimClass() != GS_TRIANGLE_CLASS || indexQueue->count != 6)) || (sprites && indexQueue->count != 2) || split_shuffle_pages != 0 ||
		shuffle_info.real16src || !ts || ts == rt || tbp == static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || tbp < base || (tbp - base) % 32 != 0 ||
		static_cast<u32>(rt->TEX0.TBP0) != static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32 ||
		GSLocalMemory::PsmTable[ts->TEX0.PSM & 63].bitsPerPixel != 32 || CutFromTarget(src) || (vertexTrace.IsLinear() && !ShuffleFilterable(src)))
		return false;
	// ST given with Q 1 as whole texels is read as UV.
	GSVertex q[6];
	for (u32 k = 0; k < indexQueue->count; k++)
	{
		q[k] = vertexQueue->buffer[indexQueue->buffer[k]];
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
	if (!DetectQuadCorners(vertexQueue->buffer, indexQueue->buffer + i, a, b))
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
	if ((!sprites && (PrimClass() != GS_TRIANGLE_CLASS || indexQueue->count % 6 != 0)) || (!Prim().FST && ((vertexTrace.eq >> 22) & 1) == 0) ||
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
	for (u32 i = 0; i + step <= indexQueue->count; i += step)
	{
		int x0 = 0, y0 = 0, u0 = 0, v0 = 0;
		if (sprites && Prim().FST)
		{
			const GSVertex& a = vertexQueue->buffer[indexQueue->buffer[i]];
			const GSVertex& b = vertexQueue->buffer[indexQueue->buffer[i + 1]];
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
	if ((!sprites && (PrimClass() != GS_TRIANGLE_CLASS || indexQueue->count % 6 != 0)) || split_shuffle_pages != 0 || !rt || !src ||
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
	for (u32 i = 0; i + step <= indexQueue->count; i += step)
	{
		// ST given with Q 1 as whole texels is read as UV.
		GSVertex q[6];
		for (u32 k = 0; k < step; k++)
		{
			q[k] = vertexQueue->buffer[indexQueue->buffer[i + k]];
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
	const GSVertex tmpl = vertexQueue->buffer[indexQueue->buffer[quad ? 2 : 1]];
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
	GSVertex* out = vertexQueue->buffer;
	u16* idx = indexQueue->buffer;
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
		if (!GrowVertexBuffer())
		{
			indexQueue->count = 0; // the draw is dropped
			return;
		}
	out = vertexQueue->buffer;
	idx = indexQueue->buffer;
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
	vertexQueue->head = vertexQueue->tail = vertexQueue->next = nv;
	indexQueue->count = ni;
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

void GSRendererHW::ReduceShuffleDraw(const GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	const bool fst = Prim().FST;
	if (PrimClass() == GS_SPRITE_CLASS)
		fst ? ReduceShuffleDrawSpriteUV(rt, src) : ReduceShuffleDrawSpriteST(rt, src);
	else if (PrimClass() == GS_TRIANGLE_CLASS)
		fst ? ReduceShuffleDrawQuadUV(rt, src) : ReduceShuffleDrawQuadST(rt, src);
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
