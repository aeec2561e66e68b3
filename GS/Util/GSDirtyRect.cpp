// Dirty rectangles of render targets.

#include "GS/Util/GSDirtyRect.h"
#include "GS/Util/GSUtil.h"

#include <algorithm>

namespace
{
	// Keeps rectangles in the format they were written in and rescales them by the ratio of page
	// sizes when a target is read in another format. The list queries build on the
	// single-rectangle conversion and clamp last, after alignment may have pushed edges outward.
	inline u32 PsmOf(u32 word) { return (word >> 20) & 0x3F; }

	GSRect Convert(const GSRect& r, u32 from, u32 to)
	{
		if (from == to)
			return r;
		const GSIntPair a = GSLocalMemory::PsmInfo(from).pageSize;
		const GSIntPair b = GSLocalMemory::PsmInfo(to).pageSize;
		// Multiplying before dividing keeps precision: from a page width of 64 to one of 128, left
		// 32 becomes 32 * 128 / 64 = 64.
		return {r.left * b.x / a.x, r.top * b.y / a.y, r.right * b.x / a.x, r.bottom * b.y / a.y};
	}

	GSRect Align(const GSRect& r, u32 psm)
	{
		const GSIntPair p = GSLocalMemory::PsmInfo(psm).pageSize;
		// Rounds towards negative infinity, which plain division would not: with m = 64, -5 gives
		// -64 and 70 gives 64. The negated form rounds up, so 70 gives 128.
		auto down = [](int v, int m) { return v >= 0 ? v / m * m : -((-v + m - 1) / m * m); };
		auto up = [&](int v, int m) { return -down(-v, m); };
		return {down(r.left, p.x), down(r.top, p.y), up(r.right, p.x), up(r.bottom, p.y)};
	}
} // namespace

GSDirtyRect::GSDirtyRect(const GSRect& r, u32 psm_, u32 bw_, u32 rgba_, bool requiresLinear_)
	: rect(r), psm(psm_), bw(bw_), rgba(rgba_), requiresLinear(requiresLinear_ ? 1 : 0)
{
}

GSRect GSDirtyRect::GetDirtyRect(u32 psmWord, bool align) const
{
	// Aligning in the source format first puts the edges on whole pages, so the conversion divides
	// without remainder.
	GSRect r = align ? Align(rect, psm) : rect;
	return Convert(r, psm, PsmOf(psmWord));
}

GSRect GSDirtyRectList::GetDirtyRect(size_t i, u32 psmWord, const GSRect& clip, bool align) const
{
	// The index is not checked; it must be below size().
	const GSDirtyRect& d = (*this)[i];
	const u32 to = PsmOf(psmWord);
	GSRect r = d.GetDirtyRect(psmWord, align);
	if (align)
		r = Align(r, to);
	return GSUtil::RectClamp(r, clip);
}

GSRect GSDirtyRectList::GetTotalRect(u32 psmWord, int width, int height) const
{
	if (empty())
		return {0, 0, 0, 0};
	const u32 to = PsmOf(psmWord);
	// The first rectangle seeds the union, because starting from a zero rectangle could stretch
	// the result to the origin.
	GSRect total = (*this)[0].GetDirtyRect(psmWord, true);
	for (size_t i = 1; i < size(); i++)
		total = GSUtil::RectUnion(total, (*this)[i].GetDirtyRect(psmWord, true));
	return GSUtil::RectClamp(Align(total, to), GSRect{0, 0, width, height});
}

u32 GSDirtyRectList::GetDirtyChannels() const
{
	u32 c = 0;
	for (const GSDirtyRect& d : *this)
		c |= d.rgba;
	return c;
}
