// Draws that games split over many pages, recognised and gathered.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

bool GSRendererHW::StartSplitClear()
{
	// The record keeps one colour: a draw that samples its texture, tests or masks pixels, or
	// leaves part of its rectangle alone would come out as a flat clear.
	if (draw_uses_texture || GetClearKind(false) == 0)
		return false;
	// A run is only started where the next part's registers are known; its pages are written whole and flat,
	// which primitives with gaps or a dithered 16-bit frame do not give.
	const GIFRegFRAME& F = cached_ctx.FRAME;
	if (!NextDrawRegistersLive() || gapCoverage != 3 || (currentEnv->DTHE.DTHE && GSLocalMemory::PsmTable[F.PSM & 63].formatClass == 2))
		return false;
	if (!vertexTrace.EqRGBA() || !(cached_ctx.ZBUF.ZMSK || vertexTrace.EqZ()) || F.FBW > 1 || drawRect.height() < SplitLimits.split_clear_min_height)
		return false;
	u32 pages = 0;
	if (!ContinueSplitClear(drawRect, pages))
		return false;
	split_clear_frame = F.U64;
	split_clear_zbuf = cached_ctx.ZBUF.U64;
	split_clear_pages = pages;
	split_clear_color = GetConstantDrawColor();
	split_clear_depth = GetConstantDepthValue();
	// What the targets hold there is overwritten whole.
	if (OverwritesAllFrameColour())
	{
		const u32 bp = static_cast<u32>(F.FBP) * 32;
		g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::RenderTarget, bp, static_cast<u32>(F.PSM), static_cast<u32>(F.FBMSK), false);
		g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::DepthStencil, bp, static_cast<u32>(F.PSM), static_cast<u32>(F.FBMSK), false);
	}
	return true;
}

bool GSRendererHW::SplitClearTakesDraw()
{
	if (!StartSplitClear())
		return false;
	// Sources read from the frame are stale once the clear lands; the targets keep what they hold.
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const u32 fbp = static_cast<u32>(F.FBP) * 32;
	if (static_cast<u32>(cached_ctx.TEX0.TBP0) == fbp)
		g_texture_cache->InvalidateVideoMem(GSOffset(fbp, static_cast<u32>(F.FBW), static_cast<u32>(F.PSM)), drawRect, false);
	return true;
}

bool GSRendererHW::IsTextureUploadedLastDraw(const GSRect& area)
{
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const u32 tbp = static_cast<u32>(T.TBP0), tpsm = static_cast<u32>(T.PSM), tbw = std::max<u32>(static_cast<u32>(T.TBW), 1);
	for (auto it = transfers.rbegin(); it != transfers.rend(); ++it)
	{
		const GSUploadRect& u = *it;
		if (u.drawNumber + 1 < gsDrawNumber)
			break;
		if (u.drawNumber + 1 != gsDrawNumber)
			continue;
		const u32 dpsm = static_cast<u32>(u.blit.DPSM);
		if (static_cast<u32>(u.blit.DBP) != tbp || !GSUtil::HasCompatibleBits(dpsm, tpsm))
			continue;
		GSRect r = u.rect;
		if (dpsm != tpsm)
			r = g_texture_cache->TranslateAlignedRectByPage(tbp, 0x3FFF, std::max<u32>(static_cast<u32>(u.blit.DBW), 1), dpsm, u.rect, tbp, tpsm,
				tbw, u.rect);
		if (r.left < area.right && area.left < r.right && r.top < area.bottom && area.top < r.bottom)
			return true;
	}
	return false;
}

int GSRendererHW::CanUseCpuSpriteRender()
{
	if (channel_shuffle || shuffle_info.kind != 0 || split_shuffle_pages != 0)
		return 0;
	const GIFRegTEST& t = cached_ctx.TEST;
	const GIFRegFRAME& F = cached_ctx.FRAME;
	if ((t.ZTE && t.ZTST != ZTST_ALWAYS) || t.DATE || !vertexTrace.EqZ())
		return 0;
	const u32 fbp = static_cast<u32>(F.FBP);
	for (const GSDisplayCircuit& c : displayCircuits.circuits)
		if (c.enabled && c.fbp == fbp)
			return 0;
	const u32 fpsm = static_cast<u32>(F.PSM);
	const GSPsmInfo& ff = GSLocalMemory::PsmTable[fpsm & 63];
	const bool tme = Prim().TME;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	if (tme)
	{
		const u32 tpsm = static_cast<u32>(T.PSM);
		const GSPsmInfo& tf = GSLocalMemory::PsmTable[tpsm & 63];
		const u32 tbp = static_cast<u32>(T.TBP0);
		for (const GSDisplayCircuit& c : displayCircuits.circuits)
			if (c.enabled && c.fbp * 32 == tbp && tf.paletteSize != 0 && mem.clut->GetInvalidState() != 0)
				return 0;
		if (tbp == fbp * 32 || tf.isDepth)
			return 0;
		// The palette (or the texels themselves) must be as wide as the frame's pixels.
		const u32 cpsm = tf.paletteSize != 0 ? static_cast<u32>(T.CPSM) : tpsm;
		if (GSLocalMemory::PsmTable[cpsm & 63].bitsPerPixel != ff.bitsPerPixel)
			return 0;
	}
	// Non-negative positions inside one page, the width one of the block steps.
	const GSVertexTrace& vt = vertexTrace;
	if (vt.min.p.x < 0.0f || vt.min.p.y < 0.0f)
		return 0;
	const GSIntPair page = ff.pageSize;
	const GSRect& d = drawRect;
	if (d.width() < 8 && d.height() != 1)
		return 0;
	int width = 0;
	for (const int w : {8, 16, 32, 64})
	{
		if (vt.max.p.x <= static_cast<float>(w))
		{
			width = w;
			break;
		}
	}
	if (width == 0 || width > page.x || d.right > page.x || d.bottom > page.y)
		return 0;
	if (!tme)
		return 1;
	// The texels are read from local memory: a target holding them goes there first, unless they were just uploaded.
	const GSRect area = ComputeTextureRange(T, cached_ctx.CLAMP, vt.IsLinear()).rect;
	GSTextureCache::Target* over = g_texture_cache->FindOverlappingTargetForRect(static_cast<u32>(T.TBP0),
		std::max<u32>(static_cast<u32>(T.TBW), 1), static_cast<u32>(T.PSM), area);
	if (over && !IsTextureUploadedLastDraw(area))
	{
		// Local memory is newer than the target in its pending upload areas: one holding every texel
		// read needs nothing written back. Otherwise the target's pixels outside them go back first;
		// texels that did not reach local memory are drawn from the target on the GPU.
		if (!over->dirty.empty())
		{
			const u32 tbp = static_cast<u32>(T.TBP0), tbw = static_cast<u32>(T.TBW), tpsm = static_cast<u32>(T.PSM);
			const u32 s0 = GSLocalMemory::GetStartBlockAddress(tbp, tbw, tpsm, area);
			const u32 s1 = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, tbw, tpsm, area);
			const u32 base = static_cast<u32>(over->TEX0.TBP0);
			for (const GSDirtyRect& d : over->dirty)
				if (GSLocalMemory::GetStartBlockAddress(base, d.bw, d.psm, d.rect) <= s0 &&
					s1 <= GSLocalMemory::GetUnwrappedEndBlockAddress(base, d.bw, d.psm, d.rect))
					return 2;
		}
		return g_texture_cache->ReadTarget(over, over->valid_rect) ? 2 : 0;
	}
	return over ? 2 : 1;
}

int GSRendererHW::GetScaleMode(const GSTextureCache::Source* src, bool not_full_cover_lines)
{
	const u8 level = GSConfig.NativeScalingMode;
	if (level == 0)
		return 0;
	const GSVertexTrace& vt = vertexTrace;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	// The texture as far as the draw reads it, and the area the draw covers.
	const float tw = std::min(static_cast<float>(1 << T.TW), std::ceil(vt.max.t.x));
	const float th = std::min(static_cast<float>(1 << T.TH), std::ceil(vt.max.t.y));
	const float ew = vt.max.p.x - vt.min.p.x, eh = vt.max.p.y - vt.min.p.y;
	if (tw <= 0.0f || th <= 0.0f || ew <= 0.0f || eh <= 0.0f)
		return 0;
	const int cls = PrimClass();
	const bool one_sprite = cls == GS_SPRITE_CLASS && index->count == 2;
	const bool full_copy = (std::abs(ew - tw) <= 1.0f && std::abs(eh - th) <= 1.0f) || one_sprite;
	if (full_copy && src)
	{
		const GSTextureCache::Target* st = src->from_target;
		const bool half = ew >= static_cast<float>(src->unscaled_size.x) / 2.0f || eh >= static_cast<float>(src->unscaled_size.y) / 2.0f;
		if (!st || st->texture || level > 2 || half)
			return -1;
	}
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const u32 tbp = static_cast<u32>(T.TBP0);
	const bool at_frame = tbp == static_cast<u32>(F.FBP) * 32 || Ctx().FRAME.FBP == F.FBP;
	if (!Prim().TME || !at_frame || cls <= static_cast<int>(GS_LINE_CLASS) || GSLocalMemory::PsmTable[T.PSM & 63].bitsPerPixel <= 8)
		return 0;
	// Lines that leave gaps are no reduction of a picture.
	if (not_full_cover_lines)
		return 0;
	// A draw into the buffer it reads at the same width is an effect in place, not a reduction.
	if (tbp == static_cast<u32>(F.FBP) * 32 && T.TBW == F.FBW)
		return 0;
	if (ew > SplitLimits.downscale_share * tw && eh > SplitLimits.downscale_share * th)
		return 0;
	if (cls == GS_TRIANGLE_CLASS && index->count >= 6 && index->count % 6 == 0)
	{
		// Quads of a reduction step alike over the batch.
		const GSVertex* v = vertex->buffer;
		const u16* idx = index->buffer;
		auto span = [&](u32 q, bool x) {
			int lo = INT32_MAX, hi = INT32_MIN;
			for (u32 k = 0; k < 6; k++)
			{
				const int p = x ? v[idx[q * 6 + k]].X : v[idx[q * 6 + k]].Y;
				lo = std::min(lo, p);
				hi = std::max(hi, p);
			}
			return hi - lo;
		};
		const int w0 = span(0, true), h0 = span(0, false);
		for (u32 q = 1; q < index->count / 6; q++)
			if (std::abs(span(q, true) - w0) > 16 * SplitLimits.quad_step_slack_px || std::abs(span(q, false) - h0) > 16 * SplitLimits.quad_step_slack_px)
				return 0;
	}
	const float strong = static_cast<float>(SplitLimits.strong_downscale_factor);
	return (ew * strong <= tw || eh * strong <= th) ? 2 : 1;
}

bool GSRendererHW::AcceptDraw(GSTextureCache::Target* rt, GSTextureCache::Source* src, const GSRect& r)
{
	if (r.bottom <= 1024 || !rt || !src || PrimClass() != GS_SPRITE_CLASS || index->count != 2 || !draw_uses_texture || Prim().ABE ||
		src->from_targets || cached_ctx.TEX0.TBW == 0 || GSConfig.TextureInsideTargetLevel != 0)
		return true;
	// The texture lies in the colour target's memory, below what the target holds: the target grows
	// over it and the rows come from local memory, so the draw that follows reads and writes one copy.
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const u32 tbp = static_cast<u32>(T.TBP0), rbp = static_cast<u32>(rt->TEX0.TBP0);
	const GSPsmInfo& fi = GSLocalMemory::PsmTable[rt->TEX0.PSM & 63];
	const u32 bw = std::max<u32>(static_cast<u32>(rt->TEX0.TBW), 1);
	if (tbp < rbp || ((tbp - rbp) >> 5) % bw != 0)
		return true;
	const int rows_below = static_cast<int>(((tbp - rbp) >> 5) / bw) * fi.pageSize.y;
	const int height = std::min(2048, rows_below + std::max(src->unscaled_size.y, 1 << T.TH));
	const GSIntPair old = rt->unscaled_size;
	if (height <= old.y)
		return true;
	if (!g_texture_cache->ResizeTexture(rt, old.x, height, true, false, {}, false))
		return true;
	rt->AddDirtyRectangle(GSRect{0, old.y, old.x, height}, static_cast<u32>(rt->TEX0.PSM), bw, 0xF);
	rt->Update();
	return true;
}
