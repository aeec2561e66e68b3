// Texture shuffles that games split page by page: every part but the last is
// dropped and the last one draws all the pages.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Util/GSUtil.h"

#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace
{
	const GSPsmInfo& Psm(u32 psm) { return GSLocalMemory::PsmTable[psm & 63]; }

	u32 CeilLog2(u32 v)
	{
		u32 n = 0;
		while (n < 31 && (1u << n) < v)
			n++;
		return n;
	}

	bool IsLiveTarget(const GSTextureCache::Target* t, int type)
	{
		if (!t || !g_texture_cache)
			return false;
		const auto& list = g_texture_cache->targets[type];
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			if (list[i] == t)
				return true;
		return false;
	}

	// A split may read a depth target as well as a colour one; a freed one is found in neither list.
	bool IsLiveTargetOfAnyType(const GSTextureCache::Target* t)
	{
		return IsLiveTarget(t, GSTextureCache::RenderTarget) || IsLiveTarget(t, GSTextureCache::DepthStencil);
	}

	bool IsDepthTargetTexture(const GSTexture* tex)
	{
		if (!g_texture_cache)
			return false;
		const auto& list = g_texture_cache->targets[GSTextureCache::DepthStencil];
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			if (list[i]->texture == tex)
				return true;
		return false;
	}
} // namespace

bool GSRendererHW::ContinueSplitShuffle()
{
	const GSPsmInfo& info = Psm(cached_ctx.FRAME.PSM);
	const GSRect& r = drawRect;
	const int pagesX = (r.width() + info.pageSize.x - 1) / info.pageSize.x;
	const int pagesY = (r.height() + info.pageSize.y - 1) / info.pageSize.y;
	const u32 drawPages = static_cast<u32>(std::max(pagesX, 0) * std::max(pagesY, 0));
	auto abandon = [this] {
		split_shuffle_pages = 0;
		split_shuffle_pages_high = 0;
		return false;
	};
	if (shuffle_info.kind == 0 || drawPages == 0 || drawPages > static_cast<u32>(SplitLimits.max_draw_pages))
		return abandon();
	const u32 fbp = static_cast<u32>(cached_ctx.FRAME.FBP), tbp = static_cast<u32>(cached_ctx.TEX0.TBP0);
	// The next draw goes on at the next page, kicking its vertices as this one did.
	const bool next_follows = ContinuesOnNextPage() && (env.PRIM.U64 & 0x7FF) == (Prim().U64 & 0x7FF);

	if (split_shuffle_pages == 0)
	{
		// Only a draw whose successor goes on at the next page starts a split.
		if (!next_follows)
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
		if (!near || !follows)
			return abandon();
		// The last part: the pages so far stay for it to draw.
		if (!next_follows)
			return false;
	}
	const u32 before = split_shuffle_pages;
	split_shuffle_pages += drawPages;
	const u32 fbw = std::max(split_shuffle_fbw, 1u);
	if (split_shuffle_pages / fbw != before / fbw)
		split_shuffle_pages_high += static_cast<u32>(std::max(pagesY, 1));
	split_shuffle_last_rect = r;
	return true;
}

void GSRendererHW::ApplySplitShuffle()
{
	if (split_shuffle_pages == 0)
		return;
	GIFRegFRAME& F = cached_ctx.FRAME;
	GIFRegTEX0& T = cached_ctx.TEX0;
	// Nothing is halved for a split: the rectangle is made in the 32-bit target's
	// pages, one for each 16-bit page of the frame.
	const int rows16 = Psm(F.PSM).pageSize.y;
	const GSIntPair pg = Psm(PSMCT32).pageSize;
	const int pw = pg.x, ph = pg.y;
	GSVertexTrace& vt = vertexTrace;
	GSDrawingContext& ctx = *currentContext;
	const GSRect& sc = ctx.scissorRect;
	GSRect r{std::max(static_cast<int>(vt.min.p.x), sc.left), std::max(static_cast<int>(vt.min.p.y), sc.top),
		std::min(static_cast<int>(vt.max.p.x + 0.5f), sc.right), std::min(static_cast<int>(vt.max.p.y + 0.5f), sc.bottom)};
	const int rows = (std::max(r.height(), 0) + rows16 - 1) / rows16;
	r.top = r.top / rows16 * ph;
	if (static_cast<u32>(F.FBP) != split_shuffle_start_fbp)
		r.bottom = r.top + (static_cast<int>(split_shuffle_pages_high) + rows) * ph;
	else
		r.bottom = (r.bottom + rows16 - 1) / rows16 * ph;
	r.right = (r.right + pw - 1) / pw * pw;
	r.bottom = (r.bottom + ph - 1) / ph * ph;
	T.TBP0 = split_shuffle_start_tbp;
	F.FBP = split_shuffle_start_fbp;

	if (split_shuffle_pages >= 2 && !SameContextAsLastDraw() && split_shuffle_fbw != F.FBW && T.TBW == 1)
	{
		// Parts one page wide of a wider buffer: the last one draws the buffer at its width,
		// down to the row its own pages reach; the rows finished before it alone would leave
		// that row, or a split of one row, undrawn.
		const u32 fbw = std::max(split_shuffle_fbw, 1u);
		const GSIntPair fp = Psm(F.PSM).pageSize;
		const GSRect& part = drawRect;
		const u32 own = static_cast<u32>(std::max((part.width() + fp.x - 1) / fp.x, 1) * std::max((part.height() + fp.y - 1) / fp.y, 1));
		const u32 rows = std::max(1u, (split_shuffle_pages + own + fbw - 1) / fbw);
		if (F.FBW == 1)
		{
			r = GSRect{0, 0, static_cast<int>(fbw) * pw, std::min(static_cast<int>(rows) * ph, 1024)};
			F.FBW = fbw;
		}
		T.TBW = fbw;
		T.TW = CeilLog2(fbw * static_cast<u32>(pw));
		T.TH = CeilLog2(rows * static_cast<u32>(ph));
	}
	// The draw and its scissor must agree, or the parts outside the scissor are lost.
	drawRect = r;
	ctx.scissorRect = r;
	ctx.frameOffset = GSOffset(static_cast<u32>(F.FBP) * 32, static_cast<u32>(F.FBW), static_cast<u32>(F.PSM));
	vt.min.p.x = vt.min.t.x = static_cast<float>(r.left);
	vt.min.p.y = vt.min.t.y = static_cast<float>(r.top);
	vt.max.p.x = vt.max.t.x = static_cast<float>(r.right);
	vt.max.p.y = vt.max.t.y = static_cast<float>(r.bottom);
}

bool GSRendererHW::SplitTextureShuffle()
{
	if (shuffle_info.kind == 0 || !draw_uses_texture)
	{
		split_shuffle_pages = 0;
		split_shuffle_pages_high = 0;
		return false;
	}
	if (ContinueSplitShuffle())
		return true;
	ApplySplitShuffle();
	return false;
}

// Channel shuffles split over a run of page draws, held back as one device draw.

bool GSRendererHW::ContinueOrEndSplitShuffle()
{
	SplitShuffleRecord& s = split_shuffle;
	if (!s.active)
		return false;
	const GSDrawingContext& ctx = Ctx();
	drawRect = ComputeDrawRect();
	const u32 P = (s.pages != 0 && !s.final_step) ? s.pages : std::max<u32>(static_cast<u32>(ctx.FRAME.FBW), 1);
	const GSDrawConfig::PSSelector& prev = s.deferred_target ? s.deferred_config.ps : draw_config.ps;
	const bool hle = prev.urban_chaos_hle || prev.tales_of_abyss_hle;
	const u32 fbp = static_cast<u32>(ctx.FRAME.FBP) * 32, tbp = static_cast<u32>(ctx.TEX0.TBP0);
	// Only a draw held back covers the parts that are dropped.
	bool cont = s.deferred_target && !s.final_step && IsPossibleChannelShuffle() && static_cast<u32>(ctx.FRAME.FBMSK) == s.saved_fbmsk &&
				fbp >= s.start_frame_block && fbp < s.end_block && tbp >= s.start_texture_block;
	if (cont && !hle)
		cont = fbp <= s.start_frame_block + P * 32 && tbp <= s.start_texture_block + P * 32;
	if (cont)
	{
		if (!ContinuesOnNextPage() && SameContextAsLastDraw())
			s.area_kept = true;
		if (s.deferred_target)
			s.covered = GSUtil::RectUnion(s.covered, SplitShuffleDrawInTarget(s.deferred_target, static_cast<u32>(ctx.FRAME.FBP)));
		if (!hle)
		{
			s.start_frame_block = fbp;
			s.start_texture_block = tbp;
		}
		s.draws++;
		return true;
	}

	EndSplitShuffle(true);
	return false;
}

void GSRendererHW::EndSplitShuffle(bool in_draw)
{
	SplitShuffleRecord& s = split_shuffle;
	if (!s.active)
		return;
	s.active = false;
	if (s.pages != 0 && s.deferred_target)
	{
		GSTextureCache::Target* t = s.deferred_target;
		GSDrawConfig& kept = s.deferred_config;
		// Uploads, moves and ageing between the draws may have dropped the textures the record names.
		const bool live = g_gs_device && IsLiveTarget(t, GSTextureCache::RenderTarget) && t->texture == kept.rt &&
						  (!kept.tex || kept.tex == t->texture || kept.tex == s.hazard_copy.get() ||
							  (IsLiveTargetOfAnyType(s.source_target) && kept.tex == s.source_target->texture)) &&
						  (!kept.ds || IsDepthTargetTexture(kept.ds));
		if (live)
		{
			const int T = std::max<int>(static_cast<int>(t->TEX0.TBW), 1);
			const int c = static_cast<int>(s.draws);
			const int W = std::min(T * 64, (c + 1) * 64);
			const int H = ((std::max(1, T - 1) + c) * 64 + 64) / (T * 64) * 32;
			GSRect area{0, 0, W, H};
			const int n = (static_cast<int>(s.start_frame_block) - static_cast<int>(t->TEX0.TBP0) + 32) / 32 - c - 1;
			if (n != 0)
			{
				const int dy = (n / static_cast<int>(std::max(s.pages, 1u))) * 32;
				area.top += dy;
				area.bottom += dy;
			}
			if (!s.area_kept)
			{
				kept.scissor.bottom = static_cast<int>(t->scale * static_cast<float>(H)) + kept.scissor.top;
				kept.scissor.right = static_cast<int>(t->scale * static_cast<float>(W)) + kept.scissor.left;
				kept.drawarea = kept.scissor;
			}
			HoldSplitShuffleToDraws(t, kept);
			t->UpdateValidity(area);
			kept.cb_ps = &s.deferred_cb;
			g_gs_device->RenderHW(kept);
			DumpSplitShuffleEnd(t, s.start_frame_block, s.held_draw);
		}
		else
			Log::DevWarningFmt("HW: Split shuffle target went away before its draw");
		if (g_texture_cache)
			g_texture_cache->InvalidateTemporarySource();
		if (in_draw)
			RestoreContextAddressing(false);
	}
	s.start_frame_block = s.start_texture_block = s.end_block = 0xFFFF;
	s.draws = 0;
	s.frame_moved_pages = 0;
	s.deferred_target = nullptr;
	s.source_target = nullptr;
	s.palette.reset();
	s.hazard_copy.reset();
	s.pages = 0;
	s.area_kept = false;
	s.final_step = false;
	s.saved_rect = {};
	s.covered = s.valid_before = s.drawn_before = {};
}

bool GSRendererHW::SplitShuffleTouches(u32 bp, u32 bw, u32 psm, const GSRect& r) const
{
	const SplitShuffleRecord& s = split_shuffle;
	if (!s.active || !s.deferred_target || r.empty())
		return false;
	// A target that went away can no longer be drawn; ending the split says so.
	const GSTextureCache::Target* src = s.source_target;
	if (!IsLiveTarget(s.deferred_target, GSTextureCache::RenderTarget) || (src && !IsLiveTargetOfAnyType(src)))
		return true;
	const u32 start = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, r);
	const u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, r);
	return s.deferred_target->OverlapsBlocks(start, end) || (src && src->OverlapsBlocks(start, end));
}

void GSRendererHW::BeginSplitShuffleAtFrame()
{
	SplitShuffleRecord& s = split_shuffle;
	const u32 fbp = static_cast<u32>(cached_ctx.FRAME.FBP) * 32, tbp = static_cast<u32>(cached_ctx.TEX0.TBP0);
	if (!s.active && (tbp & 0x3FFF) == (fbp & 0x3FFF) && IsPossibleChannelShuffle())
	{
		s.active = true;
		s.saved_fbmsk = static_cast<u32>(Ctx().FRAME.FBMSK);
	}
}

void GSRendererHW::AdjustSplitShuffleLookup(GIFRegTEX0& lookup, bool depth, const GSTextureCache::Source* src) const
{
	const SplitShuffleRecord& s = split_shuffle;
	if (!s.active)
		return;
	// The depth of a split lies as wide as the target shuffled.
	if (depth)
	{
		if (src && src->from_target)
			lookup.TBW = src->from_target->TEX0.TBW;
		return;
	}
	// A frame just past the split's end belongs to the target the split began in.
	if (static_cast<u32>(lookup.TBP0) == s.end_block + 1)
		lookup.TBP0 = s.start_frame_block;
}

void GSRendererHW::StartSplitShuffle(GSTextureCache::Target* rt, GSTextureCache::Source* src)
{
	SplitShuffleRecord& s = split_shuffle;
	s.recorded = false;
	// A texture shuffle split whose last part is not drawn as one leaves nothing to extend.
	if (shuffle_info.kind == 0 || !rt)
	{
		split_shuffle_pages = 0;
		split_shuffle_pages_high = 0;
	}
	const u32 fbp = static_cast<u32>(cached_ctx.FRAME.FBP) * 32, tbp = static_cast<u32>(cached_ctx.TEX0.TBP0);
	const bool same_base = (tbp & 0x3FFF) == (fbp & 0x3FFF);
	const bool possible = IsPossibleChannelShuffle();
	if (!s.active && same_base && possible)
	{
		s.active = true;
		s.saved_fbmsk = static_cast<u32>(Ctx().FRAME.FBMSK);
	}
	if (!draw_uses_texture || !rt || !src)
		return;
	if (!possible)
	{
		s.active = false;
		return;
	}
	if (!src->from_target && !same_base)
		return;
	if (!src->from_target)
	{
		// The draw reads its own frame: the source becomes the colour target.
		g_texture_cache->ReplaceSourceTexture(src, rt->texture, rt->scale, rt->unscaled_size, nullptr, true);
		src->from_target = rt;
		src->from_target_TEX0 = rt->TEX0;
		src->valid_rect = rt->valid_rect;
		src->alpha_min = static_cast<u8>(std::clamp(rt->alpha_min, 0, 255));
		src->alpha_max = static_cast<u8>(std::clamp(rt->alpha_max, 0, 255));
		src->alpha_known = true;
		// Decoded from local memory it took its palette as colours; the target's texture holds indices.
		if (const u16 entries = Psm(src->TEX0.PSM).paletteSize; entries != 0 && !src->palette_texture)
			g_texture_cache->AttachPaletteToSource(src, entries, true, false);
	}
	s.active = true;
	s.saved_fbmsk = static_cast<u32>(Ctx().FRAME.FBMSK);
	s.start_texture_block = static_cast<u32>(src->TEX0.TBP0);
	const GSTextureCache::Target* ts = src->from_target;
	const u32 rt_base = static_cast<u32>(rt->TEX0.TBP0);
	const u32 rt_end = rt->UnwrappedEndBlock();
	u32 end;
	if (!ts || Psm(ts->TEX0.PSM).bitsPerPixel != Psm(rt->TEX0.PSM).bitsPerPixel)
		end = rt_end;
	else
		end = ts->UnwrappedEndBlock() + rt_base - static_cast<u32>(ts->TEX0.TBP0);
	if (end < rt_base)
		end += 0x4000;
	if (end < rt_end)
		end = rt_end;
	s.end_block = end;
}

void GSRendererHW::SetupSplitShuffleDraw(GSTextureCache::Target* rt, GSTextureCache::Source* src)
{
	SplitShuffleRecord& s = split_shuffle;
	s.frame_moved_pages = 0;
	if (!s.active || !rt || !src || !src->from_target)
		return;
	GSDrawConfig& cfg = draw_config;
	GSTextureCache::Target* ts = src->from_target;
	const GIFRegCLAMP& C = cached_ctx.CLAMP;
	const GSVertex& v0 = vertex->buffer[0];
	const bool v13 = (v0.V >> 13) & 1;
	const u32 fbmsk = static_cast<u32>(cached_ctx.FRAME.FBMSK);
	enum : u32 { FetchRed = 1, FetchGreen = 2, FetchBlue = 3, FetchAlpha = 4, FetchGXBY = 6 };
	const bool depth_data = ts->texture && (ts->texture->IsDepthStencil() || ts->texture->GetFormat() == GSTexture::Format::Float32);
	if (depth_data && !ts->has_32bit_data)
	{
		if ((fbmsk & 0x00FF0000u) == 0x00FF0000u)
			cfg.ps.tales_of_abyss_hle = 1;
		else
			cfg.ps.urban_chaos_hle = 1;
	}
	else if (C.WMS == CLAMP_REGION_REPEAT && (C.MAXU & 8))
	{
		const bool alpha = C.WMT == CLAMP_REGION_REPEAT ? (C.MAXV & 2) != 0 : v13;
		cfg.ps.channel = alpha ? FetchAlpha : FetchBlue;
	}
	else if (C.WMS != CLAMP_REGION_REPEAT || (C.MINU & 8))
	{
		const GSIntPair pg = Psm(cached_ctx.TEX0.PSM).pageSize;
		const int u = (static_cast<int>(vertexTrace.min.t.x) % pg.x) & 8;
		const int w = (static_cast<int>(vertexTrace.min.t.y) % pg.y) & 2;
		static constexpr u32 by_offset[2][2] = {{FetchRed, FetchGreen}, {FetchBlue, FetchAlpha}};
		cfg.ps.channel = by_offset[u / 8][w / 2];
	}
	else if ((C.WMT == CLAMP_REGION_REPEAT && (C.MAXV & 2)) || (Prim().FST && v13))
	{
		// Green and blue come from one fetch; the mask's leading ones say how the bits split.
		const u32 top = fbmsk >> 24;
		u32 channel = FetchGreen;
		if ((fbmsk & 0xFFFFFFu) == 0xFFFFFFu && top != 0xFF && top >= 0x80)
		{
			const u32 k = static_cast<u32>(std::countl_one(static_cast<u8>(top)));
			if (top == ((0xFF00u >> k) & 0xFFu))
			{
				cb_ps.ChannelShuffle[0] = static_cast<s32>(top);
				cb_ps.ChannelShuffle[1] = static_cast<s32>(8 - k);
				cb_ps.ChannelShuffle[2] = static_cast<s32>(~top & 0xFFu);
				cb_ps.ChannelShuffle[3] = static_cast<s32>(k);
				cached_ctx.FRAME.FBMSK = 0x00FFFFFFu;
				channel = FetchGXBY;
			}
		}
		cfg.ps.channel = channel;
	}
	else
		cfg.ps.channel = FetchRed;

	cfg.tex = ts->texture;
	// The 8-bit view reads the bytes of the depth values: the shader takes them apart first.
	if (depth_data && ts->has_32bit_data)
		cfg.ps.depth_fmt = Psm(ts->TEX0.PSM).formatClass == 2 ? 2 : 1;
	const GSIntPair fp = Psm(cached_ctx.FRAME.PSM).pageSize;
	const int level = GSConfig.TextureInsideTargetLevel;
	s.area_kept = drawRect.width() > fp.x || drawRect.height() > fp.y || level == 0;
	s.saved_rect = ts->valid_rect;
	s.source_target = ts;
	s.palette = src->palette_obj;
	const bool hle = cfg.ps.urban_chaos_hle || cfg.ps.tales_of_abyss_hle;
	if (level > 0)
	{
		// Drawn page by page as the game does.
		SetupSplitShufflePageDraw(rt, ts);
		s.final_step = true;
	}
	else
	{
		// One pass over the whole target does every page of the run.
		const GSIntPair size{1 << cached_ctx.TEX0.TW, 1 << cached_ctx.TEX0.TH};
		const GSRect all{0, 0, 1024, 1024};
		s.covered = SplitShuffleDrawInTarget(rt, static_cast<u32>(cached_ctx.FRAME.FBP));
		ReplaceVerticesWithSprite(all, all, size, all);
		// The draw cannot reach beyond the target; the target's validity must not either.
		drawRect = GSRect{0, 0, std::min(1024, rt->unscaled_size.x), std::min(1024, rt->unscaled_size.y)};
		if (!s.area_kept && !hle && rt->last_draw == gsDrawNumber)
			rt->valid_rect = {};
		s.pages = static_cast<u32>(src->TEX0.TBW);
		s.final_step = false;
	}
	gapCoverage = 3;
	cb_ps.ChannelShuffleOffset[0] = cb_ps.ChannelShuffleOffset[1] = 0.0f;
	s.recorded = true;
}

void GSRendererHW::SetupSplitShufflePageDraw(GSTextureCache::Target* rt, const GSTextureCache::Target* ts)
{
	SplitShuffleRecord& s = split_shuffle;
	const GSDrawConfig::PSSelector& ps = draw_config.ps;
	const bool same_ctx = SameContextAsLastDraw();
	// A draw that goes on as the one before, in a target laid out as the one it reads, is drawn as given.
	if (ps.urban_chaos_hle || ps.tales_of_abyss_hle || (rt->TEX0.TBW == ts->TEX0.TBW && !base_offset && same_ctx))
	{
		// Another target's texture is read where the frame's pixels are, not at the 8-bit view's texels.
		if (ts != rt && !ps.urban_chaos_hle && !ps.tales_of_abyss_hle)
			ReplaceVerticesWithSprite(drawRect, drawRect, GSIntPair{1 << cached_ctx.TEX0.TW, 1 << cached_ctx.TEX0.TH}, currentContext->scissorRect);
		return;
	}
	// Asked before FRAME moves: the game's next draw steps on from the page it gave.
	const bool next_page = ContinuesOnNextPage();
	GIFRegFRAME& F = cached_ctx.FRAME;
	const GIFRegCLAMP& C = cached_ctx.CLAMP;
	const GSIntPair pg = Psm(F.PSM).pageSize;
	const int fbw = std::max<int>(static_cast<int>(F.FBW), 1);
	const GSIntPair us = rt->unscaled_size;
	GSRect& r = drawRect;
	r.left = std::max(r.left, 0) / pg.x * pg.x;
	r.top = std::max(r.top, 0) / pg.y * pg.y;
	// Whole pages, but never past the target's texture.
	r.right = std::min((r.right + pg.x - 1) / pg.x * pg.x, std::max(us.x, r.left + 1));
	r.bottom = std::min((r.bottom + pg.y - 1) / pg.y * pg.y, std::max(us.y, r.top + 1));
	// FRAME names the page the draw starts in. The rectangle stays where its pixels are in the
	// target; the base-offset flag says the draw is in the target's space, not FRAME's.
	const bool region = C.WMS == CLAMP_REGION_CLAMP || C.WMS == CLAMP_REGION_REPEAT || C.WMT == CLAMP_REGION_CLAMP ||
						C.WMT == CLAMP_REGION_REPEAT;
	if (static_cast<u32>(rt->TEX0.TBP0) == static_cast<u32>(F.FBP) * 32 && !region)
	{
		const u32 index = static_cast<u32>(r.left / pg.x + fbw * (r.top / pg.y));
		F.FBP = (F.FBP + index) & 0x1FF;
		s.frame_moved_pages = index;
		if (index != 0)
			base_offset = true;
	}
	if (vertex->tail >= 65 || same_ctx || C.WMT != CLAMP_REGION_REPEAT)
	{
		const GSIntPair size{1 << cached_ctx.TEX0.TW, 1 << cached_ctx.TEX0.TH};
		ReplaceVerticesWithSprite(r, r, size, currentContext->scissorRect);
	}
	// The pages are shuffled in order: every page row down to this draw's is done, and the
	// next one too when the next draw steps on into it.
	const int height = r.bottom + (next_page ? pg.y : 0);
	const GSRect done{0, 0, std::min(fbw * pg.x, us.x), std::min(height, us.y)};
	if (done.empty())
		return;
	// What the target did not hold there comes from local memory before it counts as valid.
	const GSRect drawn = r;
	r = done;
	GrowTargetForDraw(rt);
	r = drawn;
	GSTexture* const before = rt->texture;
	if (!rt->dirty.empty())
		rt->Update();
	// Alpha loaded above 128 takes the target out of its corrected form, into a new texture.
	if (rt->texture != before)
	{
		GSDrawConfig& cfg = draw_config;
		cfg.rt = rt->texture;
		if (cfg.tex == before)
			cfg.tex = rt->texture;
	}
	rt->UpdateValidity(done, true);
}

void GSRendererHW::SetSplitShuffleTargetWidths(GSTextureCache::Target* rt, GSTextureCache::Target* ds, const GSTextureCache::Source* src)
{
	if (!split_shuffle.active || shuffle_info.kind != 0)
		return;
	const GSTextureCache::Target* ts = src ? src->from_target : nullptr;
	const auto settle = [ts](GSTextureCache::Target* t, u32 width, u32 psm) {
		if (!t)
			return;
		// The width of a target holding the 32-bit data read, else the wider of the two.
		u32 w = ts && ts->has_32bit_data ? static_cast<u32>(ts->TEX0.TBW) : std::max(static_cast<u32>(t->TEX0.TBW), width);
		const u32 own = static_cast<u32>(t->TEX0.PSM);
		// Never narrower than the pixels the target holds: those past the new width would be
		// written back over other pages.
		const int pw = Psm(own).pageSize.x;
		const u32 across = static_cast<u32>((std::max(t->valid_rect.right, 0) + pw - 1) / pw);
		if (w == 0 || w < across)
			w = static_cast<u32>(t->TEX0.TBW);
		// Only a format of the same size per pixel: the texture holds that many bits.
		const bool same_size = Psm(own).bitsPerPixel == Psm(psm).bitsPerPixel && Psm(own).isDepth == Psm(psm).isDepth;
		if (w == static_cast<u32>(t->TEX0.TBW) && (!same_size || own == psm))
			return;
		t->TEX0.TBW = w;
		if (same_size)
			t->TEX0.PSM = psm;
		t->RecomputeEndBlock();
	};
	// The depth of a split is looked up as wide as the target the split reads, as it was then.
	const u32 depth_width = ts ? static_cast<u32>(ts->TEX0.TBW) : static_cast<u32>(cached_ctx.FRAME.FBW);
	settle(rt, static_cast<u32>(cached_ctx.FRAME.FBW), static_cast<u32>(cached_ctx.FRAME.PSM));
	settle(ds, depth_width, static_cast<u32>(cached_ctx.ZBUF.PSM) | 0x30);
}

bool GSRendererHW::SampleSplitShuffleDepth(const GSTextureCache::Target* rt, const GSTextureCache::Target* ds, const GSTextureCache::Source* src,
	std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy)
{
	const GSDrawConfig& cfg = draw_config;
	if (!split_shuffle.active || !rt || !ds || !cfg.tex || cfg.tex != ds->texture || cfg.tex != cfg.ds)
		return false;
	// Depth read where the frame is drawn: the hazard test decides as without a split.
	if (SplitShuffleOffsetsMatch(rt, src, ds))
		return false;
	CopySplitShuffleSource(rt, src, hazard_copy, ds);
	return true;
}

bool GSRendererHW::DeferSplitShuffleDraw(GSTextureCache::Target* rt, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy)
{
	SplitShuffleRecord& s = split_shuffle;
	if (!s.active || !rt)
		return false;
	s.start_frame_block = static_cast<u32>(rt->TEX0.TBP0);
	GSDrawConfig& cfg = draw_config;
	if (s.recorded)
	{
		const GSTexture::Size ts = rt->texture->GetSize();
		cfg.scissor = GSRect{std::clamp(cfg.scissor.left, 0, ts.x), std::clamp(cfg.scissor.top, 0, ts.y), std::clamp(cfg.scissor.right, 0, ts.x),
			std::clamp(cfg.scissor.bottom, 0, ts.y)};
		cfg.drawarea = cfg.scissor;
	}
	if (s.pages == 0)
		return false;
	// Only textures that outlive this draw may be named by a record drawn later.
	const bool copy = cfg.tex && cfg.tex == hazard_copy.get();
	const bool keeps = (!cfg.tex || copy || cfg.tex == rt->texture || (s.source_target && cfg.tex == s.source_target->texture)) &&
					   (!cfg.ds || IsDepthTargetTexture(cfg.ds)) && (!cfg.pal || (s.palette && s.palette->GetPaletteTexture() == cfg.pal));
	if (!keeps)
	{
		s.pages = 0;
		return false;
	}
	s.deferred_config = cfg;
	s.deferred_cb = cb_ps;
	s.deferred_config.cb_ps = &s.deferred_cb;
	s.deferred_config.drawlist = nullptr;
	s.deferred_config.drawlist_bbox = nullptr;
	s.deferred_target = rt;
	s.held_draw = gsDrawNumber;
	s.valid_before = rt->valid_rect;
	s.drawn_before = rt->drawn_rect;
	// The copy the draw samples stays until the draw is issued.
	if (copy)
		s.hazard_copy = std::move(hazard_copy);
	return true;
}

GSRect GSRendererHW::SplitShuffleDrawInTarget(const GSTextureCache::Target* t, u32 fbp) const
{
	// A channel shuffle works a page at a time: whole pages, moved by the pages FRAME lies into the
	// target (the draw's pixels are FRAME's).
	const GSIntPair pg = Psm(t->TEX0.PSM).pageSize;
	const s32 w = std::max<s32>(static_cast<s32>(t->TEX0.TBW), 1);
	const s32 d = static_cast<s32>((fbp * 32 - static_cast<u32>(t->TEX0.TBP0)) & 0x3FFF) / 32;
	const s32 dx = (d % w) * pg.x, dy = (d / w) * pg.y;
	const GSRect& r = drawRect;
	return GSRect{std::max(r.left, 0) / pg.x * pg.x + dx, std::max(r.top, 0) / pg.y * pg.y + dy, (std::max(r.right, 0) + pg.x - 1) / pg.x * pg.x + dx,
		(std::max(r.bottom, 0) + pg.y - 1) / pg.y * pg.y + dy};
}

void GSRendererHW::HoldSplitShuffleToDraws(GSTextureCache::Target* t, GSDrawConfig& kept) const
{
	const SplitShuffleRecord& s = split_shuffle;
	if (!GSUtil::RectNonEmpty(s.covered))
		return;
	// The record is one pass over the whole target: pixels past the pages the game drew keep what
	// they hold, and neither count as valid nor go back to local memory for it.
	const float sc = t->scale;
	const GSRect scaled{static_cast<int>(static_cast<float>(s.covered.left) * sc), static_cast<int>(static_cast<float>(s.covered.top) * sc),
		static_cast<int>(std::ceil(static_cast<float>(s.covered.right) * sc)), static_cast<int>(std::ceil(static_cast<float>(s.covered.bottom) * sc))};
	if (!GSUtil::RectNonEmpty(GSUtil::RectIntersect(kept.scissor, scaled)))
		return;
	kept.scissor = GSUtil::RectIntersect(kept.scissor, scaled);
	kept.drawarea = GSUtil::RectIntersect(kept.drawarea, scaled);
	const auto hold = [&s](const GSRect& r, const GSRect& before) {
		const GSRect reach = GSUtil::RectNonEmpty(before) ? GSUtil::RectUnion(before, s.covered) : s.covered;
		const GSRect held = GSUtil::RectIntersect(r, reach);
		return GSUtil::RectNonEmpty(held) ? held : GSRect{};
	};
	t->valid_rect = hold(t->valid_rect, s.valid_before);
	t->drawn_rect = hold(t->drawn_rect, s.drawn_before);
	t->RecomputeEndBlock();
}

namespace
{
	const GSTextureCache::Target* TextureTarget(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, const GSTextureCache::Target* from)
	{
		return from ? from : src && src->from_target ? src->from_target : rt;
	}
} // namespace

bool GSRendererHW::SplitShuffleOffsetsMatch(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, const GSTextureCache::Target* from) const
{
	const GSTextureCache::Target* ts = TextureTarget(rt, src, from);
	// A FRAME moved on to the page a draw starts in still draws where the target's base is.
	const u32 fbp = (static_cast<u32>(cached_ctx.FRAME.FBP) - split_shuffle.frame_moved_pages) & 0x1FF;
	const u32 tex_off = (static_cast<u32>(cached_ctx.TEX0.TBP0) - static_cast<u32>(ts->TEX0.TBP0)) & 0x3FFF;
	const u32 frame_off = (fbp * 32 - static_cast<u32>(rt->TEX0.TBP0)) & 0x3FFF;
	return tex_off == frame_off;
}

GSRect GSRendererHW::SplitShuffleCopyArea(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, const GSTextureCache::Target* from) const
{
	// The draw's area moved by the pages the texture lies away from the frame in the target.
	const GSTextureCache::Target* ts = TextureTarget(rt, src, from);
	const u32 fbp = (static_cast<u32>(cached_ctx.FRAME.FBP) - split_shuffle.frame_moved_pages) & 0x1FF;
	const s32 tex_pages = static_cast<s32>((static_cast<u32>(cached_ctx.TEX0.TBP0) - static_cast<u32>(ts->TEX0.TBP0)) & 0x3FFF) / 32;
	const s32 frame_pages = static_cast<s32>((fbp * 32 - static_cast<u32>(rt->TEX0.TBP0)) & 0x3FFF) / 32;
	const s32 w = std::max<s32>(static_cast<s32>(rt->TEX0.TBW), 1);
	const GSIntPair pg = Psm(rt->TEX0.PSM).pageSize;
	const s32 d = tex_pages - frame_pages;
	const s32 rows = d >= 0 ? d / w : -((-d + w - 1) / w);
	const s32 dx = (d - rows * w) * pg.x, dy = rows * pg.y;
	return GSRect{drawRect.left + dx, drawRect.top + dy, drawRect.right + dx, drawRect.bottom + dy};
}

void GSRendererHW::CopySplitShuffleSource(const GSTextureCache::Target* rt, const GSTextureCache::Source* src,
	std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy, const GSTextureCache::Target* texture_target)
{
	const GSTextureCache::Target* from = TextureTarget(rt, src, texture_target);
	// What the texture holds at the pages it is read from goes where the frame is drawn.
	const GSRect read = SplitShuffleCopyArea(rt, src, from);
	const int dx = read.left - drawRect.left, dy = read.top - drawRect.top;
	const GSIntPair us = from->unscaled_size;
	GSRect sa{std::max(read.left, 0), std::max(read.top, 0), std::min(read.right, us.x), std::min(read.bottom, us.y)};
	// The part that lands inside the copy.
	sa.left = std::max(sa.left, dx);
	sa.top = std::max(sa.top, dy);
	sa.right = std::min(sa.right, us.x + dx);
	sa.bottom = std::min(sa.bottom, us.y + dy);
	SampleCopyOfArea(from, sa, dx, dy, hazard_copy);
}

void GSRendererHW::SampleSplitShuffleSource(const GSTextureCache::Target* rt, const GSTextureCache::Source* src,
	std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy)
{
	GSDrawConfig& cfg = draw_config;
	// The bound target and the bound depth have their own rules.
	if (!split_shuffle.active || !rt || !src || !src->from_target || !cfg.tex || cfg.tex == rt->texture || cfg.tex == cfg.ds)
		return;
	// Read straight from the other target when it lies where the frame does, page for page.
	const GSIntPair fp = Psm(cached_ctx.FRAME.PSM).pageSize, tp = Psm(cached_ctx.TEX0.PSM).pageSize;
	const int fbw = std::max<int>(static_cast<int>(cached_ctx.FRAME.FBW), 1), tbw = std::max<int>(static_cast<int>(cached_ctx.TEX0.TBW), 1);
	const int draw_page = drawRect.left / fp.x + fbw * (drawRect.top / fp.y);
	const int tex_page = static_cast<int>(vertexTrace.min.t.x) / tp.x + tbw * (static_cast<int>(vertexTrace.min.t.y) / tp.y);
	if (SplitShuffleOffsetsMatch(rt, src) && draw_page == tex_page)
		return;
	CopySplitShuffleSource(rt, src, hazard_copy);
}

void GSRendererHW::PlainSplitShuffleWrap()
{
	if (!split_shuffle.active || !split_shuffle.recorded)
		return;
	// The split fetches each pixel's own channel; region wrap modes were for the 8-bit view.
	// The two titles' depth reads keep the game's coordinates, and their modes.
	GSDrawConfig& cfg = draw_config;
	if (cfg.ps.urban_chaos_hle || cfg.ps.tales_of_abyss_hle)
		return;
	const auto plain = [](u32 wm) { return wm == CLAMP_REGION_CLAMP ? static_cast<u32>(CLAMP_CLAMP) : wm == CLAMP_REGION_REPEAT ? static_cast<u32>(CLAMP_REPEAT) : wm; };
	cfg.ps.wms = plain(cfg.ps.wms);
	cfg.ps.wmt = plain(cfg.ps.wmt);
}

bool GSRendererHW::DecorrectForSplitShuffle(GSTextureCache::Target* rt, bool& plain)
{
	const SplitShuffleRecord& s = split_shuffle;
	if (!s.active || shuffle_info.kind != 0)
		return false;
	GSDrawConfig& cfg = draw_config;
	if (!rt || !rt->alpha_corrected || !s.source_target)
		return true;
	enum : u32 { FetchAlpha = 4 };
	const s32 fbmask_alpha = cb_ps.FbMask[3];
	const bool partial = cfg.ps.fbmask && fbmask_alpha != 0 && fbmask_alpha != 255;
	s32 amax = GetDrawAlphaRange().max;
	if (currentContext->FBA.FBA)
		amax |= 0x80;
	// The shuffle reads the target's alpha as it is stored, whatever it writes.
	const bool reads_alpha = s.source_target == rt && cfg.ps.channel == FetchAlpha;
	if (!cfg.ps.tales_of_abyss_hle && !reads_alpha && !partial && amax <= 128)
		return true;
	GSTexture* const old = rt->texture;
	plain = rt->RTADecorrect();
	cfg.rt = rt->texture;
	if (cfg.tex == old)
		cfg.tex = rt->texture;
	return true;
}

void GSRendererHW::SetupSplitShuffleAreas(const GSTextureCache::Target* t, bool textured)
{
	if (!split_shuffle.active || !t || !t->texture)
		return;
	// The split's draw may reach anywhere in the target it shuffles.
	const GSTexture::Size size = t->texture->GetSize();
	const int side = static_cast<int>(1024.0f * t->scale);
	const GSRect sc{0, 0, std::clamp(side, 0, size.x), std::clamp(side, 0, size.y)};
	GSDrawConfig& cfg = draw_config;
	cfg.scissor = sc;
	cfg.drawarea = sc;
	cfg.samplearea = textured ? sc : GSRect{};
}
