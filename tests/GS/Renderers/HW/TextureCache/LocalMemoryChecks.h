#pragma once
// Local-memory checks the texture cache's tests share on the CPU fake and on
// lavapipe: the target formats, the GS state's own local-to-local move, and a
// read-back compared word by word with the memory it came from.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <cstddef>
#include <vector>

namespace texcache
{
	// The formats a target holds, for the round trips through one.
	struct TargetFormat
	{
		u32 psm;
		int type;
		u32 keep; // bits of each word the target holds
	};
	inline constexpr TargetFormat kTargetFormats[] = {
		{PSMCT32, GSTextureCache::RenderTarget, 0xFFFFFFFF},
		{PSMCT24, GSTextureCache::RenderTarget, 0x00FFFFFF},
		{PSMCT16, GSTextureCache::RenderTarget, 0xFFFF},
		{PSMZ32, GSTextureCache::DepthStencil, 0xFFFFFFFF},
		{PSMZ24, GSTextureCache::DepthStencil, 0x00FFFFFF},
		{PSMZ16, GSTextureCache::DepthStencil, 0xFFFF},
	};

	// The GS state's own copy of a rectangle, as a transfer with XDIR 2 does it.
	inline void CpuMove(u32 sbp, u32 sbw, u32 spsm, int sx, int sy, u32 dbp, u32 dbw, u32 dpsm, int dx, int dy, int w, int h)
	{
		GSDrawingEnvironment& env = g_gs_renderer->env;
		env.BITBLTBUF.U64 = 0;
		env.BITBLTBUF.SBP = sbp;
		env.BITBLTBUF.SBW = sbw;
		env.BITBLTBUF.SPSM = spsm;
		env.BITBLTBUF.DBP = dbp;
		env.BITBLTBUF.DBW = dbw;
		env.BITBLTBUF.DPSM = dpsm;
		env.TRXPOS.U64 = 0;
		env.TRXPOS.SSAX = static_cast<u32>(sx);
		env.TRXPOS.SSAY = static_cast<u32>(sy);
		env.TRXPOS.DSAX = static_cast<u32>(dx);
		env.TRXPOS.DSAY = static_cast<u32>(dy);
		env.TRXREG.U64 = 0;
		env.TRXREG.RRW = static_cast<u32>(w);
		env.TRXREG.RRH = static_cast<u32>(h);
		env.TRXDIR.XDIR = 2;
		g_gs_renderer->GSState::Move();
	}

	// Pixels of r whose word in local memory differs from before: 16-bit
	// formats whole, 32-bit ones in the bits keep names, after expect (if
	// given) says what the target can hold of them.
	inline size_t ReadBackMismatches(const std::vector<u8>& before, const GSLocalMemory& mem, const GSOffset& off, const GSRect& r,
		u32 bitsPerPixel, u32 keep, u32 (*expect)(u32) = nullptr)
	{
		size_t mismatches = 0;
		for (s32 y = r.top; y < r.bottom; y++)
		{
			for (s32 x = r.left; x < r.right; x++)
			{
				const u32 i = off.PixelIndex(x, y);
				u32 want, got;
				if (bitsPerPixel == 16)
				{
					want = reinterpret_cast<const u16*>(before.data())[i];
					got = mem.vm16()[i];
				}
				else
				{
					want = reinterpret_cast<const u32*>(before.data())[i] & keep;
					if (expect)
						want = expect(want);
					got = mem.vm32()[i];
				}
				mismatches += want != got;
			}
		}
		return mismatches;
	}
} // namespace texcache
