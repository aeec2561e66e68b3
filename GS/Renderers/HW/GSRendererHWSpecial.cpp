// Draws that games split over many pages, recognised and gathered.

#include "GS/Renderers/HW/GSRendererHW.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace
{
	int BlendChannel(u32 a, u32 b, u32 c, u32 d, int cs, int cd, int as, int ad, int fix, bool clamp)
	{
		auto pick = [&](u32 sel) { return sel == 0 ? cs : sel == 1 ? cd : 0; };
		const int cv = c == 0 ? as : c == 1 ? ad : fix;
		const int v = (((pick(a) - pick(b)) * cv) >> 7) + pick(d);
		return clamp ? std::clamp(v, 0, 255) : (v & 0xFF);
	}
} // namespace

void GSRendererHW::CpuSpriteRender()
{
	const GSDrawingContext& ctx = Ctx();
	const GIFRegPRIM& p = Prim();
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GIFRegALPHA& A = ctx.ALPHA;
	const bool clamp = currentEnv->COLCLAMP.CLAMP;
	const u32 fbp = static_cast<u32>(F.FBP) * 32, fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);
	const u32 fbmsk = static_cast<u32>(F.FBMSK);
	const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
	const GSPsmInfo& tex = GSLocalMemory::PsmTable[T.PSM & 63];
	const bool blend = p.ABE && (fbmsk & 0x00FFFFFFu) != 0x00FFFFFFu;
	GSRect written = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
	for (u32 i = 0; i + 1 < index->count; i += 2)
	{
		const GSVertex& a = vertex->buffer[index->buffer[i]];
		const GSVertex& b = vertex->buffer[index->buffer[i + 1]];
		// Pixel centres covered: the top-left rule on 12.4 positions.
		const int x0 = (std::min(a.X, b.X) - ox + 15) >> 4, x1 = (std::max(a.X, b.X) - ox + 15) >> 4;
		const int y0 = (std::min(a.Y, b.Y) - oy + 15) >> 4, y1 = (std::max(a.Y, b.Y) - oy + 15) >> 4;
		if (x1 <= x0 || y1 <= y0)
			continue;
		const float du = (static_cast<float>(b.U) - static_cast<float>(a.U)) / static_cast<float>(b.X - a.X);
		const float dv = (static_cast<float>(b.V) - static_cast<float>(a.V)) / static_cast<float>(b.Y - a.Y);
		const u32 vc = b.RGBA_U32;
		for (int y = y0; y < y1; y++)
		{
			for (int x = x0; x < x1; x++)
			{
				const int vr = static_cast<int>(vc & 0xFF), vg = static_cast<int>((vc >> 8) & 0xFF), vb = static_cast<int>((vc >> 16) & 0xFF),
						  va = static_cast<int>(vc >> 24);
				int c[4] = {vr, vg, vb, va};
				if (p.TME)
				{
					const float pu = static_cast<float>(a.U) + (static_cast<float>(x * 16 + ox) - static_cast<float>(a.X)) * du;
					const float pv = static_cast<float>(a.V) + (static_cast<float>(y * 16 + oy) - static_cast<float>(a.Y)) * dv;
					const u32 t = (mem.*tex.readTexel)(static_cast<int>(pu) >> 4, static_cast<int>(pv) >> 4, T, cached_ctx.TEXA);
					const int tc[4] = {static_cast<int>(t & 0xFF), static_cast<int>((t >> 8) & 0xFF), static_cast<int>((t >> 16) & 0xFF),
						static_cast<int>(t >> 24)};
					if (T.TFX == TFX_MODULATE)
					{
						for (int k = 0; k < 3; k++)
							c[k] = std::min((tc[k] * c[k]) >> 7, 255);
						if (T.TCC)
							c[3] = std::min((tc[3] * va) >> 7, 255);
					}
					else
					{
						for (int k = 0; k < 3; k++)
							c[k] = tc[k];
						if (T.TCC)
							c[3] = tc[3];
					}
				}
				const u32 old = (mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(x, y, fbp, fbw);
				if (blend)
				{
					const int ad = static_cast<int>(old >> 24);
					for (int k = 0; k < 3; k++)
						c[k] = BlendChannel(A.A, A.B, A.C, A.D, c[k], static_cast<int>((old >> (8 * k)) & 0xFF), c[3], ad, A.FIX, clamp);
				}
				u32 out = static_cast<u32>(c[0]) | (static_cast<u32>(c[1]) << 8) | (static_cast<u32>(c[2]) << 16) | (static_cast<u32>(c[3]) << 24);
				if (ctx.FBA.FBA)
					out |= 0x80000000u;
				mem.WritePixel32(x, y, (out & ~fbmsk) | (old & fbmsk), fbp, fbw);
			}
		}
		written = {std::min(written.left, x0), std::min(written.top, y0), std::max(written.right, x1), std::max(written.bottom, y1)};
	}
	if (!written.empty())
		g_texture_cache->InvalidateVideoMem(GSOffset(fbp, fbw, PSMCT32), written, true);
}
