// How a texture shuffle is drawn: the frame mask and routes of its halves, the
// filter and wrap it keeps, whether it is taken at all, and its passes.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <vector>

void GSRendererHW::SetupShuffleAndFrameMask(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// A 16-bit copy moves no half between 32-bit pixels: its texels and pixels
	// lie at the draw's own coordinates on both sides, so it is drawn as the
	// copy it is, whole channels and frame mask as any 16-bit draw.
	shuffle_passes.clear();
	shuffle_own_copy = false;
	if (rt && shuffle_info.kind != 0 && shuffle_info.kind != 10)
	{
		SetupTextureShuffle(rt, src);
		return;
	}
	GSDrawConfig& cfg = draw_config;
	const GSPsmInfo& info = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63];
	cfg.ps.dst_fmt = info.formatClass;
	// The host masks whole channels; a channel the mask covers only in part is merged in the shader.
	const u32 fmask = info.channelMask;
	const u32 m = static_cast<u32>(cached_ctx.FRAME.FBMSK) & fmask;
	bool partial[4] = {};
	bool any_partial = false;
	u8 wrgba = 0;
	for (int i = 0; i < 4; i++)
	{
		const u32 mb = (m >> (8 * i)) & 0xFF, fb = (fmask >> (8 * i)) & 0xFF;
		const bool full = mb == fb;
		partial[i] = mb != 0 && !full;
		any_partial |= partial[i];
		if (!full)
			wrgba |= static_cast<u8>(1u << i);
	}
	cfg.colormask.wrgba = wrgba;
	if (GSConfig.BlendAccuracyLevel != 0 && any_partial)
	{
		cfg.ps.fbmask = 1;
		for (int i = 0; i < 4; i++)
			cb_ps.FbMask[i] = static_cast<s32>((m >> (8 * i)) & 0xFF);
		const GSDevice::FeatureSupport& f = g_gs_device->Features();
		if (Prim().ABE && (partial[0] || partial[1] || partial[2]) && (f.texture_barrier || f.multidraw_fb_copy))
			cfg.require_full_barrier = true;
		else
			cfg.require_one_barrier = true;
	}
	else
		cfg.ps.fbmask = 0;
}

u32 GSRendererHW::GetPackedFrameMask16() const
{
	const u32 m = static_cast<u32>(cached_ctx.FRAME.FBMSK);
	const u32 p = ((m >> 3) & 0x1F) | (((m >> 11) & 0x1F) << 5) | (((m >> 19) & 0x1F) << 10) | (((m >> 31) & 1) << 15);
	return p | (p << 16);
}

void GSRendererHW::ApplyShuffleRoutes(GSTextureCache::Target* rt, u32 key)
{
	GSDrawConfig& cfg = draw_config;
	const u32 routes = key & 0x1FF;
	auto has = [routes](u32 m) { return (routes & m) != 0; };
	cfg.ps.dst_fmt = 0;
	cfg.ps.shuffle = 1;
	cfg.ps.write_rg = has(0x03A) && cached_ctx.TEST.DATE ? 1 : 0;
	cfg.ps.real16src = shuffle_info.real16src ? 1 : 0;
	cfg.ps.shuffle_same = has(0x100) ? 1 : 0;
	cfg.ps.process_rg = (has(0x035) ? 1u : 0u) + (has(0x03A) ? 2u : 0u);
	cfg.ps.process_ba = (has(0x1CA) ? 1u : 0u) + (has(0x1C5) ? 2u : 0u);
	const u32 packed = GetPackedFrameMask16();
	const u32 lo = packed & 0xFF, hi = (packed >> 8) & 0xFF;
	const u32 m[4] = {has(0x012) ? lo : 255u, has(0x028) ? hi : 255u, has(0x041) ? lo : 255u, has(0x184) ? hi : 255u};
	u8 wrgba = 0;
	bool partial = false;
	for (int i = 0; i < 4; i++)
	{
		if (m[i] != 255)
			wrgba |= static_cast<u8>(1u << i);
		partial |= m[i] != 0 && m[i] != 255;
	}
	cfg.colormask.wrgba = wrgba;
	cfg.ps.fbmask = 0;
	// A mask cutting into a byte is merged at every level: dropped, it writes bits the guest keeps.
	// Where the device has barriers and no fetch, that costs one barrier even at level 0.
	if (partial)
	{
		cfg.ps.fbmask = 1;
		for (int i = 0; i < 4; i++)
			cb_ps.FbMask[i] = static_cast<s32>(m[i]);
		cfg.require_one_barrier = true;
	}
	cfg.ps.shuffle_across = has(0x10F) ? 1 : 0;
	if (key & kReadHalf)
	{
		// One half read, the other (or the same) written, as 16-bit colours.
		const bool src_high = (key & kReadHigh) != 0, dst_high = has(0x0C0);
		cfg.ps.process_rg = (src_high ? 0u : 1u) + (dst_high ? 0u : 2u);
		cfg.ps.process_ba = (src_high ? 1u : 0u) + (dst_high ? 2u : 0u);
		cfg.ps.real16src = (key & kReadWhole) ? 1 : 0;
	}
	if (m[3] != 255)
		rt->valid_alpha_low = rt->valid_alpha_high = true;
}

void GSRendererHW::SetupTextureShuffle(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// Points and lines keep their vertices; only the selector bits change.
	const int cls = PrimClass();
	auto frac16 = [](float t, float p) { return static_cast<u32>(static_cast<int>(std::floor((t - p) * 16.0f)) & 15); };
	shuffle_filter_frac = frac16(vertexTrace.min.t.x, vertexTrace.min.p.x) | (frac16(vertexTrace.min.t.y, vertexTrace.min.p.y) << 4);
	shuffle_filter_area = drawRect;
	shuffle_filter_shifted = ShuffleReadsShiftedTexels(src && src->from_target == rt) ? 1 : 0;
	shuffle_filter_shift = {static_cast<int>(std::floor(vertexTrace.min.t.x - vertexTrace.min.p.x)), static_cast<int>(std::floor(vertexTrace.min.t.y - vertexTrace.min.p.y))};
	ReduceShuffleDraw(rt, src);
	ApplyShuffleRoutes(rt, shuffle_passes.empty() ? shuffle_info.routes : shuffle_passes.front().routes);
	if (shuffle_own_copy)
	{
		// The pieces read pixels other than their own: the target stands for the copy taken just before drawing.
		draw_config.ps.tex_is_fb = 0;
		draw_config.tex = rt->texture;
	}
	split_shuffle_pages = 0;
	split_shuffle_start_fbp = 0;
	GIFRegCLAMP& C = cached_ctx.CLAMP;
	auto plain = [](u32 wm) { return wm == CLAMP_REGION_CLAMP ? static_cast<u32>(CLAMP_CLAMP) : wm == CLAMP_REGION_REPEAT ? static_cast<u32>(CLAMP_REPEAT) : wm; };
	C.WMS = plain(C.WMS);
	C.WMT = plain(C.WMT);
	const GSRect& v = rt->valid_rect;
	// Pieces apart leave gaps between them.
	const bool apart = (cls == GS_SPRITE_CLASS && indexQueue->count > 2) || (cls == GS_TRIANGLE_CLASS && indexQueue->count > 6);
	gapCoverage = !apart && v.left >= drawRect.left && v.top >= drawRect.top && v.right <= drawRect.right && v.bottom <= drawRect.bottom ? 3 : 1;
}

// The shuffle kinds whose halves each stand for one 16-bit texel of the view, so a region
// mode can be applied texel by texel: the copies, the column group, the mirrored and
// block-step pieces and the single texel. Kinds 3 and 4 are shaped by region repeat: kind 3's
// routes read the half the fixed bits pick, and the repeat gives both halves the same texel
// there; kind 4's pieces read the fixed group, which the repeat leaves in place. Kind 7 reads
// its 32-bit texels whole, so the mode applies to them as they are.
static bool KeepsShuffleRegion(u32 kind)
{
	return kind >= 1 && kind <= 9;
}

void GSRendererHW::KeepShuffleRegionClamp(const GSTextureCache::Source* src)
{
	GSDrawConfig& cfg = draw_config;
	const GIFRegCLAMP& C = Ctx().CLAMP;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSTextureCache::Target* from = src ? src->from_target : nullptr;
	const bool ws = C.WMS == CLAMP_REGION_CLAMP || C.WMS == CLAMP_REGION_REPEAT, wt = C.WMT == CLAMP_REGION_CLAMP || C.WMT == CLAMP_REGION_REPEAT;
	const bool whole = shuffle_info.kind == 7;
	if ((!ws && !wt) || !KeepsShuffleRegion(shuffle_info.kind) || (shuffle_info.real16src && !whole) || !from ||
		(whole ? GSLocalMemory::PsmTable[T.PSM & 63].bitsPerPixel != 32 : T.PSM != PSMCT16 && T.PSM != PSMCT16S) ||
		GSLocalMemory::PsmTable[from->TEX0.PSM & 63].bitsPerPixel != 32 || (from->TEX0.PSM & 0x30) != 0 || T.TBP0 < from->TEX0.TBP0 ||
		((T.TBP0 - from->TEX0.TBP0) & 31) != 0 || cfg.ps.ltf || cfg.ps.tex_is_fb || cfg.ps.region_rect || cfg.ps.channel || cfg.ps.depth_fmt)
		return;
	cfg.ps.wms = ws ? static_cast<u32>(C.WMS) : static_cast<u32>(CLAMP_CLAMP);
	cfg.ps.wmt = wt ? static_cast<u32>(C.WMT) : static_cast<u32>(CLAMP_CLAMP);
	// An axis without a region mode keeps every texel.
	cb_ps.MinMax[0] = ws ? static_cast<float>(C.MINU) : 0.0f;
	cb_ps.MinMax[2] = ws ? static_cast<float>(C.MAXU) : 65535.0f;
	cb_ps.MinMax[1] = wt ? static_cast<float>(C.MINV) : 0.0f;
	cb_ps.MinMax[3] = wt ? static_cast<float>(C.MAXV) : 65535.0f;
	cb_ps.ChannelShuffle[0] = static_cast<s32>(T.TBW);
	cb_ps.ChannelShuffle[1] = static_cast<s32>(from->TEX0.TBW);
	cb_ps.ChannelShuffle[2] = static_cast<s32>((T.TBP0 - from->TEX0.TBP0) / 32);
	cb_ps.ChannelShuffle[3] = whole ? 1 : T.PSM == PSMCT16S ? 2 : 0;
}

bool GSRendererHW::ShuffleFilterable(const GSTextureCache::Source* src, const GSTextureCache::Target* rt) const
{
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSTextureCache::Target* from = src ? src->from_target : nullptr;
	const u32 kind = shuffle_info.kind;
	return draw_config.sampler.biln && (kind == 1 || kind == 2 || ((kind == 3 || kind == 4) && (shuffle_filter_shifted >= 0 ? shuffle_filter_shifted != 0 : ShuffleReadsShiftedTexels(rt && from == rt)))) && !shuffle_info.real16src && from && T.PSM == PSMCT16 &&
		   GSLocalMemory::PsmTable[from->TEX0.PSM & 63].bitsPerPixel == 32 && (from->TEX0.PSM & 0x30) == 0 && T.TBP0 >= from->TEX0.TBP0 &&
		   ((T.TBP0 - from->TEX0.TBP0) & 31) == 0;
}

void GSRendererHW::KeepShuffleFilter(const GSTextureCache::Source* src)
{
	GSDrawConfig& cfg = draw_config;
	const GIFRegCLAMP& C = Ctx().CLAMP;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSTextureCache::Target* from = src ? src->from_target : nullptr;
	if (!ShuffleFilterable(src) || cfg.ps.tex_is_fb || cfg.ps.region_rect || cfg.ps.channel || cfg.ps.depth_fmt)
		return;
	// In a shuffle the filter flag means the shader's filter of 16-bit texels; it wraps each tap in
	// the view by the draw's own modes, a region clamp among them.
	cfg.ps.ltf = 1;
	if (cfg.ps.wms == CLAMP_REGION_CLAMP)
		cfg.ps.wms = CLAMP_CLAMP;
	if (cfg.ps.wmt == CLAMP_REGION_CLAMP)
		cfg.ps.wmt = CLAMP_CLAMP;
	if (cfg.ps.wms == CLAMP_REGION_REPEAT)
		cfg.ps.wms = CLAMP_REPEAT;
	if (cfg.ps.wmt == CLAMP_REGION_REPEAT)
		cfg.ps.wmt = CLAMP_REPEAT;
	cb_ps.MinMax[0] = static_cast<float>(C.MINU);
	cb_ps.MinMax[1] = static_cast<float>(C.MINV);
	cb_ps.MinMax[2] = static_cast<float>(C.MAXU);
	cb_ps.MinMax[3] = static_cast<float>(C.MAXV);
	cb_ps.ChannelShuffle[0] = static_cast<s32>(T.TBW);
	cb_ps.ChannelShuffle[1] = static_cast<s32>(from->TEX0.TBW);
	cb_ps.ChannelShuffle[2] = static_cast<s32>((T.TBP0 - from->TEX0.TBP0) / 32);
	cb_ps.ChannelShuffle[3] = static_cast<s32>(1u | (static_cast<u32>(C.WMS) << 1) | (static_cast<u32>(C.WMT) << 3) | ((shuffle_filter_frac & 0xFF) << 5) |
											   (static_cast<u32>(T.TW) << 13) | (static_cast<u32>(T.TH) << 17));
}

// Every piece reads the texels its pixels cover, moved by the same amount: the draw's extent in
// texels is its extent in pixels.
bool GSRendererHW::ShuffleReadsShiftedTexels(bool own) const
{
	const int cls = PrimClass();
	auto same = [](float a, float b) { return std::fabs(a - b) < 1.0f / 64.0f; };
	if ((cls != GS_SPRITE_CLASS && cls != GS_TRIANGLE_CLASS) || !same(vertexTrace.max.t.x - vertexTrace.min.t.x, vertexTrace.max.p.x - vertexTrace.min.p.x) ||
		!same(vertexTrace.max.t.y - vertexTrace.min.t.y, vertexTrace.max.p.y - vertexTrace.min.p.y))
		return false;
	// Not yet filtered: a column group other than one UV sprite from another buffer (drawn as more
	// than its own blocks).
	if (shuffle_info.kind == 4)
		return cls == GS_SPRITE_CLASS && Prim().FST && indexQueue->count == 2 && !own;
	return true;
}

void GSRendererHW::KeepShuffleFilterFromFrame(GSTextureCache::Target* rt)
{
	GSDrawConfig& cfg = draw_config;
	const u32 kind = shuffle_info.kind;
	shuffle_filter_shifted = -1;
	if (!rt || !cfg.ps.ltf || (kind != 3 && kind != 4))
		return;
	// The rewrite's texel stands for the region-wrapped one; the taps wrap on their own, so the
	// shader starts from the 16-bit frame pixel under each half and the whole-texel shift.
	// Whole column groups over their own pixels: the high halves read themselves, which the
	// routes leave out unfiltered; filtered they change too.
	const GSRect& area = shuffle_filter_area;
	if (kind == 3 && shuffle_info.routes == 0x00A && (area.left & 15) == 0 && (area.right & 15) == 0)
		ApplyShuffleRoutes(rt, 0x0CA);
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const u32 fbp = static_cast<u32>(F.FBP) * 32, tbp = static_cast<u32>(rt->TEX0.TBP0);
	const u32 fpage = fbp > tbp ? (fbp - tbp) / 32 : 0;
	// Both halves written as 16-bit colours: each takes its own, passed on as its bytes where the
	// texture function leaves them so.
	const GSVertexTrace::ColorRange &lo = vertexTrace.min.c, &hi = vertexTrace.max.c;
	const bool grey = lo.r == 128 && lo.g == 128 && lo.b == 128 && lo.a == 128 && hi.r == 128 && hi.g == 128 && hi.b == 128 && hi.a == 128;
	const bool both = !cfg.ps.shuffle_same && !cfg.ps.shuffle_across && (cfg.ps.process_rg & 2) && (cfg.ps.process_ba & 2) && cfg.ps.tcc &&
					  (cfg.ps.tfx == 1 || (cfg.ps.tfx == 0 && grey));
	cb_ps.ChannelShuffle[3] |= static_cast<s32>((1u << 21) | ((static_cast<u32>(F.FBW) & 63) << 22) | (both ? 1u << 28 : 0u));
	// The 16-bit pixels the draw covers: the rewrite may draw whole blocks about them.
	cb_ps.STRange[0] = static_cast<float>(shuffle_filter_area.left);
	cb_ps.STRange[1] = static_cast<float>(shuffle_filter_area.top);
	cb_ps.STRange[2] = static_cast<float>(shuffle_filter_area.right);
	cb_ps.STRange[3] = static_cast<float>(shuffle_filter_area.bottom);
	cb_ps.ChannelShuffleOffset[0] = static_cast<float>(shuffle_filter_shift.x);
	cb_ps.ChannelShuffleOffset[1] = static_cast<float>(shuffle_filter_shift.y);
	cb_ps.ScaleFactor[3] = static_cast<float>(fpage + 1024 * static_cast<u32>(rt->TEX0.TBW));
}

void GSRendererHW::UpdateFrameValidChannels(GSTextureCache::Target* rt, u32 fbmsk) const
{
	const u32 kind = shuffle_info.kind;
	if (kind == 0 || kind == 10 || GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel != 32)
	{
		rt->UpdateValidChannels(static_cast<u32>(cached_ctx.FRAME.PSM), fbmsk);
		return;
	}
	// The 16-bit halves reach only the bytes their routes write, under the
	// 16-bit mask; those include a 24-bit target's alpha.
	const u32 routes = shuffle_info.routes;
	const u32 packed = GetPackedFrameMask16();
	const u32 lo = packed & 0xFF, hi = (packed >> 8) & 0xFF;
	const u32 m = ((routes & 0x012) ? lo : 0xFFu) | (((routes & 0x028) ? hi : 0xFFu) << 8) | (((routes & 0x041) ? lo : 0xFFu) << 16) |
				  (((routes & 0x184) ? hi : 0xFFu) << 24);
	rt->UpdateValidChannels(PSMCT32, m);
}

void GSRendererHW::HoldUnhalvedRead(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	// A target made for a shuffle reading its own frame is as large as the halved read; drawn
	// as a copy, the draw reads the texels as sent, so the target must hold all of them.
	if (!src->samples_target_texture || src->from_target != rt || static_cast<u32>(cached_ctx.TEX0.TBP0) != static_cast<u32>(rt->TEX0.TBP0))
		return;
	const GSRect tr = ComputeTextureRange(cached_ctx.TEX0, cached_ctx.CLAMP, vertexTrace.IsLinear()).rect;
	if (tr.empty() || (tr.right <= rt->unscaled_size.x && tr.bottom <= rt->unscaled_size.y))
		return;
	GrowTargetForDraw(rt, tr);
	if (!rt->dirty.empty())
		rt->Update();
}

bool GSRendererHW::Real16ShuffleRefused()
{
	const u32 fbmsk = static_cast<u32>(cached_ctx.FRAME.FBMSK);
	const bool const_tc = ((vertexTrace.eq >> 20) & 3) != 0;
	return static_cast<u32>(cached_ctx.TEX0.TBP0) == static_cast<u32>(cached_ctx.FRAME.FBP) * 32 || !IsBlendOpaque() || const_tc || fbmsk == 0 ||
	       ((fbmsk + 1) & fbmsk) != 0;
}

bool GSRendererHW::DropShuffleBeforeTargets(const GSTextureCache::Source* src)
{
	// A texture only local memory holds, refused whatever the target holds: the draw is a plain
	// 16-bit one, so its target is looked up as 16-bit pixels, not kept in the 32-bit layout a
	// shuffle would draw into.
	if (shuffle_info.kind == 0 || !draw_uses_texture || !src || src->from_target ||
		GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].bitsPerPixel != 16 || !Real16ShuffleRefused())
		return false;
	shuffle_info = {};
	return true;
}

void GSRendererHW::AcceptTextureShuffle(GSTextureCache::Target* rt, const GSTextureCache::Source* src)
{
	GSTextureShuffleInfo& si = shuffle_info;
	if (!draw_uses_texture || !rt || !src || GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63].bitsPerPixel != 16)
	{
		si = {};
		return;
	}
	const bool src32 = src->from_target && src->from_target->has_32bit_data;
	if (si.kind != 0)
	{
		// Halves of a 32-bit texture: the shuffle stands as detected.
		if (src32)
			return;
		// A genuine 16-bit texture only into 32-bit data, opaquely, with a mask
		// that keeps whole low bits.
		if (!rt->has_32bit_data || Real16ShuffleRefused())
		{
			si = {};
			HoldUnhalvedRead(rt, src);
		}
		else
			si.real16src = true;
		return;
	}
	// A 16-bit copy between two targets that hold 32-bit data, in no shuffle's shape.
	const int cls = PrimClass();
	const bool rects = cls == GS_SPRITE_CLASS || (cls == GS_TRIANGLE_CLASS && indexQueue->count % 6 == 0 && TrianglesFormRects(0));
	if (Prim().TME && rects && GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM & 63].bitsPerPixel == 16 && rt->has_32bit_data && src32)
		si = {10, 0, false};
}

GSTextureCache::Source* GSRendererHW::SourceForDroppedShuffle(GSTextureCache::Source* src, u32 detected_kind, const TextureLevels& levels,
	const GSRect& range)
{
	// Looked up for a shuffle, a 16-bit texture no target holds is read as the 32-bit texels its
	// halves would be; drawn as the 16-bit copy it turned out to be, it must be its 16-bit texels.
	if (detected_kind == 0 || shuffle_info.kind != 0 || !src || src->from_target || !g_texture_cache ||
		GSLocalMemory::PsmTable[src->TEX0.PSM & 63].bitsPerPixel != 32 || GSLocalMemory::PsmTable[levels.TEX0.PSM & 63].bitsPerPixel != 16)
		return src;
	bool req_colour = false, req_alpha = false;
	NeededTextureChannels(req_colour, req_alpha);
	const bool hw_mip = IsMipMapActive() && (GSConfig.HardwareMipmapping || GSConfig.TrilinearMode == 2);
	GSTextureCache::Source* plain = g_texture_cache->LookupSource(true, {.TEX0 = levels.TEX0, .TEXA = cached_ctx.TEXA, .CLAMP = levels.CLAMP,
		.r = range, .lod = hw_mip ? &levels.levels : nullptr, .linear = vertexTrace.IsLinear(), .frame = cached_ctx.FRAME, .req_color = req_colour,
		.req_alpha = req_alpha});
	return plain ? plain : src;
}

bool GSRendererHW::DecorrectForShuffle(GSTextureCache::Target* rt, bool& plain)
{
	if (shuffle_info.kind == 0)
		return false;
	GSDrawConfig& cfg = draw_config;
	if (!rt || !rt->alpha_corrected)
		return true;
	GSTexture* const old = rt->texture;
	// Moving the blue-alpha half moves the stored alpha bits as they are.
	const bool decorrect = (cfg.ps.process_ba & 1) != 0;
	if (!decorrect)
	{
		if (!(cfg.colormask.wrgba & 8))
			return true;
		// Alpha written whole over everything the target holds leaves no
		// corrected alpha behind: the mark alone goes. Anywhere else the old
		// alpha stays and must be the plain form.
		const bool whole_alpha = !cfg.ps.fbmask || cb_ps.FbMask[3] == 0;
		const GSRect& v = rt->valid_rect;
		const bool covers = v.left >= drawRect.left && v.top >= drawRect.top && v.right <= drawRect.right && v.bottom <= drawRect.bottom;
		if (static_cast<u32>(cached_ctx.FRAME.FBMSK) < 0x40000u && whole_alpha && covers)
		{
			rt->alpha_corrected = false;
			return true;
		}
	}
	plain = rt->RTADecorrect();
	cfg.rt = rt->texture;
	if (cfg.tex == old)
		cfg.tex = rt->texture;
	return true;
}

void GSRendererHW::RenderShufflePasses(GSTextureCache::Target* rt)
{
	GSDrawConfig& cfg = draw_config;
	u32 prims = 0;
	for (const ShufflePass& p : shuffle_passes)
		prims += p.count;
	const bool vs_sprites = cfg.vs.expand == static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
	if (shuffle_passes.size() < 2 || !cfg.ps.shuffle || !rt || prims == 0 || cfg.nindices % prims != 0 || (vs_sprites && cfg.nverts != 2 * prims))
	{
		g_gs_device->RenderHW(cfg);
		return;
	}
	const GSVertex* verts = cfg.verts;
	const u16* indices = cfg.indices;
	const u32 nverts = cfg.nverts, nindices = cfg.nindices, per = nindices / prims;
	for (size_t i = 0; i < shuffle_passes.size(); i++)
	{
		const ShufflePass& p = shuffle_passes[i];
		if (i != 0)
			ApplyShuffleRoutes(rt, p.routes);
		// Sprites the vertex shader expands are read as vertex pairs; other forms through their indices.
		if (vs_sprites)
		{
			cfg.verts = verts + 2 * p.first;
			cfg.nverts = 2 * p.count;
		}
		else
			cfg.indices = indices + p.first * per;
		cfg.nindices = p.count * per;
		g_gs_device->RenderHW(cfg);
	}
	cfg.verts = verts;
	cfg.indices = indices;
	cfg.nverts = nverts;
	cfg.nindices = nindices;
}

void GSRendererHW::SampleShuffleOwnCopy(GSTextureCache::Target* rt, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy)
{
	// Taken last, after anything that changed the target's texture.
	GSDrawConfig& cfg = draw_config;
	if (!shuffle_own_copy || !rt || !cfg.tex || cfg.tex != rt->texture)
		return;
	const GSTexture::Size size = rt->texture->GetSize();
	if (!MakeHazardCopy(rt->texture, size, copy))
		return;
	g_gs_device->CopyRect(rt->texture, copy.get(), GSRect{0, 0, size.x, size.y}, 0, 0);
	cfg.tex = copy.get();
}
