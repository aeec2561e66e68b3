// Rectangles translated between the page layouts of formats and widths.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/State/GSState.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// ---- Rectangle translation between page layouts ----

void GSTextureCache::StoreLayoutOffset(const LayoutOffsetKey& key, const LayoutOffset& value)
{
	// The cache is emptied whole when it is full, so storing can invalidate an iterator a caller
	// still holds. Look the key up again after storing.
	if (layout_offset_cache.size() >= LAYOUT_OFFSET_CACHE_SIZE)
		layout_offset_cache.clear();
	layout_offset_cache[key] = value;
}

// Maps rect, given in pixels of the (bp2, bw2, psm2) layout, to pixels of the (bp, bw, psm)
// layout. It converts units if the formats or block offsets call for it, then shifts the result by
// the distance between the bases. An all-zero rectangle means that no usable translation was
// found, so callers should test for empty.
GSRect GSTextureCache::TranslateAlignedRectByPage(u32 bp, u32 end_block, u32 bw, u32 psm, const GSRect& valid_rect, u32 bp2, u32 psm2,
	u32 bw2, const GSRect& rect, bool is_invalidation)
{

	const GSPsmInfo& dst = GSLocalMemory::PsmInfo(psm);
	const GSPsmInfo& src = GSLocalMemory::PsmInfo(psm2);
	const s32 px = dst.pageSize.x, py = dst.pageSize.y, bx = dst.blockSize.x, by = dst.blockSize.y;
	const s32 t1 = static_cast<s32>(std::max(bw, 1u)), r1 = static_cast<s32>(std::max(bw2, 1u));
	const s32 W = t1 * 64;
	const s32 tpgw = std::max(t1 * 64 / px, 1), rpgw = std::max(r1 * 64 / src.pageSize.x, 1);
	const bool same_bpp = dst.bitsPerPixel == src.bitsPerPixel;

	u32 sbp = bp2;
	// An end below the base means the target runs past the end of memory. A source in the wrapped
	// part is lifted by the whole block count to keep its distance from bp positive.
	if (end_block < bp && sbp < end_block)
		sbp += GSLocalMemory::BlockCount;
	const s32 off = static_cast<s32>(sbp) - static_cast<s32>(bp);
	// A page is 32 blocks. The shift rounds down and the mask stays within 0 to 31, so this holds
	// for negative distances too: -8 gives page -1 and remainder 24.
	const s32 page_off = off >> 5;
	const s32 rem = off & 31;

	GSRect R = rect;
	// With equal pixel sizes and a page-aligned distance the rectangle keeps its exact pixels.
	// Otherwise it first grows outwards to whole source blocks, or to whole source pages when only
	// the pixel size differs.
	if (!(same_bpp && rem == 0))
	{
		const bool by_block = rem != 0 || same_bpp;
		const s32 ax = by_block ? src.blockSize.x : src.pageSize.x, ay = by_block ? src.blockSize.y : src.pageSize.y;
		const auto down = [](s32 v, s32 a) { return (v / a) * a; };
		const auto up = [](s32 v, s32 a) { return ((v + a - 1) / a) * a; };
		R = {down(R.left, ax), down(R.top, ay), up(R.right, ax), up(R.bottom, ay)};
		const s32 spx = src.pageSize.x, spy = src.pageSize.y, sbx = src.blockSize.x, sby = src.blockSize.y;
		// Whole pages and the blocks left over are converted separately. From pages 128 wide with
		// blocks of 16 to pages 64 wide with blocks of 8, edge 144 is one page and one block,
		// which becomes 64 + 8 = 72.
		const auto convert = [](s32 edge, s32 page_src, s32 page_dst, s32 block_src, s32 block_dst, bool ceil) {
			const s32 page = edge / page_src, offset = edge % page_src;
			const s32 blocks = ceil ? (offset + block_src - 1) / block_src : offset / block_src;
			return page * page_dst + blocks * block_dst;
		};
		R = {convert(R.left, spx, px, sbx, bx, false), convert(R.top, spy, py, sby, by, false), convert(R.right, spx, px, sbx, bx, true),
			convert(R.bottom, spy, py, sby, by, true)};
		if (R.empty())
		{
			Log::DevWarningFmt("Error translating rect");
			return {0, 0, 0, 0};
		}
	}

	// A base inside a page has no plain page shift, because blocks are not laid out in linear
	// order within a page. The pixel where bp2 lies is searched for instead, and remembered
	// because the walk is slow.
	if (same_bpp && rem != 0 && (r1 == t1 || r1 == 1))
	{
		const LayoutOffsetKey key{{psm2, bp2, bw2, rect}, {psm, bp, bw, valid_rect}};
		auto it = layout_offset_cache.find(key);
		if (it == layout_offset_cache.end())
		{
			// The pixel of the (bw2, psm2) layout counted from bp at which bp2 lies.
			const GSOffset layout(bp, bw2, psm2);
			const s32 per_row = std::max(r1 * 64 / src.pageSize.x, 1);
			// The walk starts at the row of pages that holds the whole-page part of the distance
			// and stops at 2048 lines. A walk that finds nothing stores nothing, so the next call
			// searches again.
			for (s32 y = (page_off / per_row) * src.pageSize.y; y < 2048 && it == layout_offset_cache.end(); y += src.blockSize.y)
			{
				for (s32 x = 0; x < r1 * 64; x += src.blockSize.x)
				{
					if (static_cast<u32>(layout.GetBlockPointer(x, y, static_cast<s32>(bp), static_cast<s32>(bw2))) == (bp2 & 0x3FFF))
					{
						StoreLayoutOffset(key, LayoutOffset{true, GSRect{x, y, 0, 0}});
						it = layout_offset_cache.find(key);
						break;
					}
				}
			}
		}
		if (it != layout_offset_cache.end())
		{
			const GSRect& o = it->second.b2a_offset;
			// Left and top of the offset are added to both edges, so the size stays the same
			// unless an edge is clamped at zero.
			R = {std::max(R.left + o.left, 0), std::max(R.top + o.top, 0), std::max(R.right + o.left, 0), std::max(R.bottom + o.top, 0)};
		}
	}

	if (rpgw == tpgw)
	{
		// Rows of equal page count need only one shift for the whole rectangle. With 64x32 pages
		// and bw 10, a distance of 23 pages is 3 columns and 2 rows, so 192 and 64 pixels. With a
		// remainder, the offset found above already includes the whole pages.
		if (rem == 0)
		{
			const s32 dx = (page_off % t1) * px, dy = (page_off / t1) * py;
			R = {R.left + dx, R.top + dy, R.right + dx, R.bottom + dy};
		}
	}
	else
	{
		const s32 col = page_off % t1;
		const bool fits = col + rpgw <= t1 && R.height() <= py;
		const bool small = R.width() <= px && R.height() <= py;
		const s32 top = R.top / py, left = R.left / px;
		const s32 pages = std::max(((R.width() / px) % rpgw) + (R.height() / py) * rpgw, 1);
		// From here R is relative to its own first page. The page it came from lives on in top and
		// left, which are needed to number it below.
		R = {R.left - left * px, R.top - top * py, R.right - left * px, R.bottom - top * py};
		if (bw2 == 0)
		{
			// Without a source width the rows of pages cannot be told apart, so the result is cut
			// to one page at the start of the target.
			R = {R.right > px ? 0 : R.left, R.bottom > py ? 0 : R.top, R.right > px ? px : R.right, R.bottom > py ? py : R.bottom};
		}
		else
		{
			// The number of the rectangle's first page counted from bp. With 2 source pages per
			// row, row 3, column 1 and a distance of 5 pages, it is 3 * 2 + 1 + 5 = 12, which in a
			// target 10 pages wide is row 1, column 2.
			const s32 abs_page = top * rpgw + left + page_off;
			if (rpgw == 1 && pages + col <= t1)
			{
				// A one-page-wide column of pages becomes one row of pages; a
				// single page keeps its own extent instead of growing to the page.
				const s32 t = (abs_page / tpgw) * py;
				if (pages == 1 && R.bottom <= py)
					R = {px * col + R.left, t + R.top, px * col + R.right, t + R.bottom};
				else
					R = {px * col + R.left, t, px * (col + pages - 1) + R.right, t + py};
			}
			else if (fits || small)
			{
				const s32 dx = px * (abs_page % tpgw), dy = py * (abs_page / tpgw);
				R = {R.left + dx, R.top + dy, R.right + dx, R.bottom + dy};
			}
			else if (R.width() / px == rpgw)
			{
				// Full source rows do not form a rectangle in rows of another length. An
				// invalidation may cover too much and goes on, while other callers get the empty
				// result below level 2 of the setting.
				if (!is_invalidation && settings.TextureInsideTargetLevel < 2)
				{
					Log::DevWarningFmt("Uneven pages mess up sbp {:x} dbp {:x} spgw {} dpgw {} src fmt {} dst fmt {} src_rect {}, {}, {}, {} draw {}",
						bp2, bp, rpgw, tpgw, psm2, psm, R.left, R.top, R.right, R.bottom, GSState::gsDrawNumber);
					return {0, 0, 0, 0};
				}
				s32 rows = (R.height() / py) * rpgw;
				// Rounds the page count up to full target rows: 3 rows of 4 pages are 12 pages,
				// which take 2 rows of a target 10 pages wide.
				rows = ((rows + tpgw - 1) / tpgw) * tpgw;
				const s32 t = (abs_page / tpgw) * py;
				R = {0, t, px * tpgw, t + (rows / tpgw) * py};
			}
			else
			{
				const s32 l = ((page_off + 2 * (left + top * rpgw)) % tpgw) * px;
				const s32 t = (abs_page / tpgw) * py;
				R = {l, t, l + R.right, t + R.bottom};
			}
		}
	}

	if (R.right > W)
	{
		// A rectangle wholly past the right edge continues one page row lower: in a width of 640,
		// 640 to 704 becomes 0 to 64.
		if (R.left >= W)
			R = {R.left - W, R.top + py, R.right - W, R.bottom + py};
		else
		{
			// Part of it wraps onto the start of the next row: whole rows hold both parts.
			R = {0, R.top, px * tpgw, R.bottom + py};
		}
	}
	return R;
}

GSRect GSTextureCache::TranslateAlignedRectByPageForTarget(const Target* t, u32 bp2, u32 psm2, u32 bw2, const GSRect& rect, bool is_invalidation)
{
	return TranslateAlignedRectByPage(static_cast<u32>(t->TEX0.TBP0), t->end_block, static_cast<u32>(t->TEX0.TBW), static_cast<u32>(t->TEX0.PSM),
		t->valid_rect, bp2, psm2, bw2, rect, is_invalidation);
}

// Finds the rectangle in b's pixels that covers a's rectangle by matching block addresses. Only
// a's first and last blocks are compared, not those in between. The result is invalid for empty or
// negative rectangles, for ranges that do not meet, and when either block is not found.
GSTextureCache::LayoutOffset GSTextureCache::TranslateRectByPageLayout(const LayoutOffsetKey& key)
{
	const GSPsmInfo& ai = GSLocalMemory::PsmInfo(key.a.psm);
	const GSPsmInfo& bi = GSLocalMemory::PsmInfo(key.b.psm);
	const auto widen = [](const GSRect& r, const GSPsmInfo& i) {
		return GSRect{(r.left / i.blockSize.x) * i.blockSize.x, (r.top / i.blockSize.y) * i.blockSize.y,
			((r.right + i.blockSize.x - 1) / i.blockSize.x) * i.blockSize.x, ((r.bottom + i.blockSize.y - 1) / i.blockSize.y) * i.blockSize.y};
	};
	const GSRect a = widen(key.a.rect, ai), b = widen(key.b.rect, bi);
	if (a.empty() || b.empty() || a.left < 0 || a.top < 0 || b.left < 0 || b.top < 0)
		return {};

	const GSOffset aoff(key.a.bp, key.a.bw, key.a.psm), boff(key.b.bp, key.b.bw, key.b.psm);
	const u32 a_first = static_cast<u32>(aoff.GetBlockPointer(a.left, a.top, key.a.bp, key.a.bw));
	const u32 a_last = static_cast<u32>(aoff.GetBlockPointer(a.right - 1, a.bottom - 1, key.a.bp, key.a.bw));
	const u32 a_end = GSLocalMemory::GetUnwrappedEndBlockAddress(key.a.bp, key.a.bw, key.a.psm, a);
	const u32 b_end = GSLocalMemory::GetUnwrappedEndBlockAddress(key.b.bp, key.b.bw, key.b.psm, b);
	if (!BlockRangesIntersect(key.b.bp, b_end, key.a.bp, a_end))
		return {};

	if (const auto it = layout_offset_cache.find(key); it != layout_offset_cache.end())
		return it->second;

	LayoutOffset result;
	bool found_first = false;
	GSIntPair first = {0, 0};
	// When a starts at or after b's base the walk covers b from its origin, otherwise it starts at
	// the corner of b's rectangle. Later rows start at x = 0 in both cases.
	const s32 x0 = key.a.bp >= key.b.bp ? 0 : b.left, y0 = key.a.bp >= key.b.bp ? 0 : b.top;
	for (s32 y = y0; y < b.bottom && !result.is_valid; y += bi.blockSize.y)
	{
		for (s32 x = (y == y0 ? x0 : 0); x < b.right; x += bi.blockSize.x)
		{
			const u32 block = static_cast<u32>(boff.GetBlockPointer(x, y, key.b.bp, key.b.bw));
			if (!found_first && block == a_first)
			{
				found_first = true;
				first = {x, y};
			}
			// This is tested after the first block in the same step, so a rectangle of a single
			// block matches both at once.
			if (found_first && block == a_last)
			{
				result.is_valid = true;
				// The far edges include the last block: with 8x8 blocks, a first block at (64, 32)
				// and a last at (120, 56) give 64, 32, 128, 64.
				result.b2a_offset = {first.x, first.y, x + bi.blockSize.x, y + bi.blockSize.y};
				break;
			}
		}
	}
	// Failed walks are stored too, which spares repeating them for the same key.
	StoreLayoutOffset(key, result);
	return result;
}

// Gives the translated rectangle only if no pending dirty area of t shares its block range. Ranges
// run from first to last block and can include blocks outside the rectangle, so a match may be
// turned down although its own pixels are current.
GSTextureCache::LayoutOffset GSTextureCache::TranslateRectToTargetIfClean(u32 bp, u32 bw, u32 psm, const GSRect& rect, const Target* t)
{
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	LayoutOffset lo = TranslateRectByPageLayout(LayoutOffsetKey{{psm, bp, bw, rect}, {tpsm, tbp, tbw, t->valid_rect}});
	if (!lo.is_valid || t->dirty.empty())
		return lo;
	const u32 start = GSLocalMemory::GetStartBlockAddress(tbp, tbw, tpsm, lo.b2a_offset);
	const u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, tbw, tpsm, lo.b2a_offset);
	for (const GSDirtyRect& d : t->dirty)
	{
		// Each dirty rectangle is measured in its own width and format, counted from the target's
		// base, since it can differ from the target in both.
		const u32 ds = GSLocalMemory::GetStartBlockAddress(tbp, d.bw, d.psm, d.rect);
		const u32 de = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, d.bw, d.psm, d.rect);
		if (BlockRangesIntersect(start, end, ds, de) || BlockRangesIntersect(ds, de, start, end))
			return {};
	}
	return lo;
}
