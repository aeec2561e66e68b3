#pragma once
// Visiting each page of a page walker once: overlapping rows share pages, and a
// walker that may wrap around the 512 pages keeps a visited set.

#include "GS/Memory/GSLocalMemory.h"

#include <algorithm>
#include <climits>
#include <cstdint>

// fn(page) returns false to stop; the result is false when it stopped.
template <typename Fn>
inline bool LoopPagesWithBreak(const GSOffset::PageWalker& w, Fn&& fn)
{
	uint32_t visited[16] = {};
	int32_t prevEnd = INT32_MIN;
	for (int32_t r = 0; r < w.rowCount; r++)
	{
		const bool first = r == 0, last = r == w.rowCount - 1;
		const int32_t s = first ? w.firstStart : (last ? w.lastStart : w.middleStart);
		const int32_t e = first ? w.firstEnd : (last ? w.lastEnd : w.middleEnd);
		const int32_t base = w.firstPage + r * w.pagesPerRow;
		const int32_t from = w.overflow ? base + s : std::max(base + s, prevEnd);
		for (int32_t p = from; p < base + e; p++)
		{
			const uint32_t page = static_cast<uint32_t>(p) & 511;
			if (w.overflow)
			{
				uint32_t& word = visited[page >> 5];
				const uint32_t bit = 1u << (page & 31);
				if (word & bit)
					continue;
				word |= bit;
			}
			if (!fn(page))
				return false;
		}
		prevEnd = std::max(prevEnd, base + e);
	}
	return true;
}

template <typename Fn>
inline void LoopPages(const GSOffset::PageWalker& w, Fn&& fn)
{
	LoopPagesWithBreak(w, [&](uint32_t page) {
		fn(page);
		return true;
	});
}
