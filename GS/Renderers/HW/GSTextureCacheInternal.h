#pragma once
// Helpers private to the texture cache's source files.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/HW/GSTextureCache.h"

#include <algorithm>
#include <bitset>
#include <vector>

namespace GSTextureCacheInternal
{
	inline bool AllZero(const GSRect& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }
	inline GSRect Union(const GSRect& a, const GSRect& b)
	{
		return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
	}
	inline GSRect Intersect(const GSRect& a, const GSRect& b)
	{
		return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
	}
	inline GSRect AlignOutward(const GSRect& r, s32 bx, s32 by)
	{
		return {(r.left / bx) * bx, (r.top / by) * by, ((r.right + bx - 1) / bx) * bx, ((r.bottom + by - 1) / by) * by};
	}

	// Each page of the walk once, in walk order.
	template <typename Fn>
	void ForEachPage(const GSOffset::PageWalker& w, Fn&& fn)
	{
		std::bitset<512> seen;
		w.forEach([&](u32 page) {
			if (!seen.test(page))
			{
				seen.set(page);
				fn(page);
			}
		});
	}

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

	// A pending depth clear as the colour of the same 32 bits. A float depth of 1.0
	// (what the deepest 32-bit values round to) stays the largest colour.
	inline u32 DepthClearToColour(float depth)
	{
		return static_cast<u32>(std::clamp(static_cast<double>(depth) * 0x1p32, 0.0, 4294967295.0));
	}

	// The copy of m's pixels from into the area to of a surface laid out by
	// to_TEX0, where the two formats place the blocks of a page differently
	// but hold pixels of one size: every block of to is drawn from the block
	// of m that sits at the same address. Empty when a block of to has none
	// wholly inside from (or the areas are not whole blocks), which only
	// local memory can then fill.
	std::vector<MultiStretchRect> BlocksAtTheirAddresses(const GSTextureCache::Target& m, const GSRect& from, const GIFRegTEX0& to_TEX0,
		const GSRect& to, float scale);
	// The same into dst's valid area from m's.
	std::vector<MultiStretchRect> BlocksAtTheirAddresses(const GSTextureCache::Target& m, const GSTextureCache::Target& dst, float scale);
} // namespace GSTextureCacheInternal
