// Draws that games split over many pages, recognised and gathered.

#include "GS/Renderers/HW/GSRendererHW.h"

#include <algorithm>
#include <cstdlib>

bool GSRendererHW::ContinueSplitShuffle()
{
	const GSPsmInfo& info = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63];
	const GSRect& r = drawRect;
	const int pagesX = (r.width() + info.pageSize.x - 1) / info.pageSize.x;
	const int pagesY = (r.height() + info.pageSize.y - 1) / info.pageSize.y;
	const u32 drawPages = static_cast<u32>(std::max(pagesX, 0) * std::max(pagesY, 0));
	if (shuffle_info.kind == 0 || drawPages == 0 || drawPages > static_cast<u32>(SplitLimits.max_draw_pages))
	{
		split_shuffle_pages = 0;
		split_shuffle_pages_high = 0;
		return false;
	}
	const u32 fbp = static_cast<u32>(cached_ctx.FRAME.FBP), tbp = static_cast<u32>(cached_ctx.TEX0.TBP0);

	if (split_shuffle_pages == 0)
	{
		// Only a draw whose successor goes on at the next page starts a split.
		if (!ContinuesOnNextPage())
			return false;
		split_shuffle_start_fbp = fbp;
		split_shuffle_start_tbp = tbp;
		split_shuffle_fbw = cached_ctx.FRAME.FBW == 1 ? static_cast<u32>(cached_ctx.TEX0.TBW) : static_cast<u32>(cached_ctx.FRAME.FBW);
	}
	else
	{
		const GSRect& last = split_shuffle_last_rect;
		const bool near = std::abs(r.left - last.left) <= SplitLimits.position_slack_px &&
						  std::abs(r.top - last.top) <= SplitLimits.position_slack_px &&
						  std::abs(r.height() - last.height()) <= SplitLimits.height_slack_px;
		const bool follows = fbp == ((split_shuffle_start_fbp + split_shuffle_pages) & 0x1FF) ||
							 tbp == ((split_shuffle_start_tbp + 32 * split_shuffle_pages) & 0x3FFF);
		if (!near || !follows || !SameContextAsLastDraw())
		{
			split_shuffle_pages = 0;
			split_shuffle_pages_high = 0;
			return false;
		}
	}
	const u32 before = split_shuffle_pages;
	split_shuffle_pages += drawPages;
	const u32 fbw = std::max(split_shuffle_fbw, 1u);
	if (split_shuffle_pages / fbw != before / fbw)
		split_shuffle_pages_high += static_cast<u32>(std::max(pagesY, 1));
	split_shuffle_last_rect = r;
	return true;
}
