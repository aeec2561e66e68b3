// Clears written straight into GS local memory.

#include "GS/Renderers/HW/GSRendererHW.h"

#include <algorithm>

namespace
{
	u32 Pack16(u32 c)
	{
		return ((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00) | ((c >> 16) & 0x8000);
	}
} // namespace

void GSRendererHW::ClearLocalMemoryRect(const GSOffset& off, const GSRect& r, u32 colour)
{
	u32 psm = static_cast<u32>(off.psm);
	u32 mask = cached_ctx.FRAME.FBMSK;
	if (psm == PSMCT32 && mask == 0xFF000000u)
		psm = PSMCT24;
	const GSPsmInfo& info = GSLocalMemory::PsmTable[psm & 63];
	const u32 fclass = info.formatClass;
	if (psm == PSMCT24 || psm == PSMZ24)
		mask |= 0xFF000000u; // 24-bit writes keep the stored alpha
	const u32 bw = static_cast<u32>(std::max(off.bwPages, 1));
	const GSIntPair page = info.pageSize;

	int slowTop = r.top;
	// Whole pages: every pixel of a page takes the same value, so the swizzle does not matter.
	if (r.left == 0 && r.top == 0 && r.right % page.x == 0 && r.right / page.x <= static_cast<int>(bw))
	{
		const int pagesX = r.right / page.x;
		const int rows = r.bottom / page.y;
		const u32 basePage = static_cast<u32>(off.bp) >> 5;
		for (int row = 0; row < rows; row++)
		{
			for (int px = 0; px < pagesX; px++)
			{
				const u32 pageNo = (basePage + static_cast<u32>(row) * bw + static_cast<u32>(px)) & 511;
				u8* p = mem.memory + static_cast<size_t>(pageNo) * 8192;
				if (fclass == 2)
				{
					u16* w = reinterpret_cast<u16*>(p);
					const u16 c16 = static_cast<u16>(Pack16(colour)), m16 = static_cast<u16>(Pack16(mask));
					for (int i = 0; i < 4096; i++)
						w[i] = static_cast<u16>((c16 & ~m16) | (w[i] & m16));
				}
				else
				{
					u32* w = reinterpret_cast<u32*>(p);
					if (mask == 0)
						std::fill(w, w + 2048, colour);
					else
						for (int i = 0; i < 2048; i++)
							w[i] = (colour & ~mask) | (w[i] & mask);
				}
			}
		}
		slowTop = rows * page.y;
	}

	GSLocalMemory& m = mem;
	const auto read = info.readPixel;
	const auto write = info.writePixel;
	const u32 bp = static_cast<u32>(off.bp);
	const u32 value = fclass == 2 ? Pack16(colour) : colour;
	const u32 keep = fclass == 2 ? Pack16(mask) : mask;
	for (int y = slowTop; y < r.bottom; y++)
	{
		for (int x = r.left; x < r.right; x++)
		{
			const u32 old = (m.*read)(x, y, bp, bw);
			(m.*write)(x, y, (value & ~keep) | (old & keep), bp, bw);
		}
	}
}
