// Local-to-local moves, between targets and page by page.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/Util/GSConfig.h"
#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// ---- Local-to-local moves ----

bool GSTextureCache::Move(u32 SBP, u32 SBW, u32 SPSM, int sx, int sy, u32 DBP, u32 DBW, u32 DPSM, int dx, int dy, int w, int h)
{
	const GSPsmInfo& spi = GSLocalMemory::PsmInfo(SPSM);
	const GSPsmInfo& dpi = GSLocalMemory::PsmInfo(DPSM);
	if (SPSM == DPSM)
	{
		if (SBP == DBP && !spi.isDepth && MoveAsShuffle(SBP, SBW, SPSM, sx, sy, dx, dy, w, h))
			return true;
		if (SBW == 1 && DBW == 1 && MovePages(SBP, DBP, 1, SPSM, sx, sy, dx, dy, w, h))
			return true;
	}
	const bool both_8h = SPSM == PSM_P_8H && DPSM == PSM_P_8H;
	if (spi.bitsPerPixel != dpi.bitsPerPixel || ((spi.paletteSize != 0 || dpi.paletteSize != 0) && !both_8h))
		return false;

	const u32 caller_sbp = SBP, caller_dbp = DBP;
	bool resized = false;
	if (expected_src_bp == static_cast<int>(SBP) && expected_dst_bp == static_cast<int>(DBP))
	{
		const u32 tbp = static_cast<u32>(remembered_src_bp);
		const GSRect moved = TranslateAlignedRectByPage(tbp, 0x3FFF, SBW, SPSM, GSRect{0, 0, static_cast<s32>(SBW * 64), dy + h}, SBP, SPSM, SBW,
			GSRect{sx, sy, sx + w, sy + h}, true);
		if (!moved.empty())
		{
			dx += moved.left - sx;
			dy += moved.top - sy;
			sx = moved.left;
			sy = moved.top;
			SBP = tbp;
			DBP = static_cast<u32>(remembered_dst_bp);
			resized = true;
		}
	}
	expected_src_bp = remembered_src_bp = expected_dst_bp = remembered_dst_bp = -1;

	const int stype = spi.isDepth ? DepthStencil : RenderTarget;
	const int dtype = dpi.isDepth ? DepthStencil : RenderTarget;
	Target* src = FindTargetByBPAndWidth(SBP, SBW, stype, 0);
	Target* dst = FindTargetByBPAndWidth(DBP, DBW, dtype, 0);
	if (both_8h && (!dst || GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM)).bitsPerPixel != 32))
		return false;
	if (dst && DBP == SBP && dst->unscaled_size.y < dy)
	{
		DBP += static_cast<u32>(dy / GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM)).pageSize.y) * DBW * 32;
		dst = FindTargetByBPAndWidth(DBP, DBW, dtype, 0);
		dy = 0;
	}
	if (!src)
		return false;
	// The copy works in the targets' pixels: a target holding another pixel size
	// (a 16-bit move inside a 32-bit target) is left to local memory.
	const auto other_size = [&](const Target* t, const GSPsmInfo& move) {
		return t && !both_8h && GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).bitsPerPixel != move.bitsPerPixel;
	};
	if (other_size(src, spi) || other_size(dst, dpi))
		return false;

	if (!dst)
	{
		if (((dx != 0 || dy != 0) && (dx != sx || dy != sy || DBW != src->TEX0.TBW)) || DBW < static_cast<u32>((w + 63) / 64))
		{
			const u32 bits = DBP | (DBW << 14) | (DPSM << 20);
			bool recent = false;
			for (u16 i = target_heights.Begin(); i != target_heights.End(); i = target_heights.Next(i))
			{
				if (target_heights[i].bits == bits && target_heights[i].age <= 10)
				{
					const TargetHeightElem e = target_heights[i];
					target_heights.Erase(i);
					target_heights.InsertFront(e);
					recent = true;
					break;
				}
			}
			if (!recent)
				return false;
		}
		GSIntPair size{src->valid_rect.right, src->valid_rect.bottom};
		if (dx == 0 && dy == 0)
			size = GetTargetSize(DBP, DBW, DPSM, ((w + 63) / 64) * 64, h, true);
		GIFRegTEX0 TEX0 = {};
		TEX0.TBP0 = DBP;
		TEX0.TBW = DBW;
		TEX0.PSM = DPSM;
		dst = LookupTarget(TEX0, size, src->scale, src->type, true, 0, false, GSConfig.PreloadFrameWithGSData, true, true, GSRect{0, 0, 0, 0});
		if (dst)
		{
			resized = true;
			if (dst->twin_holds_rgb || static_cast<int>(dst->TEX0.TBW) < ((w + 63) / 64 * 64) / dpi.pageSize.x)
				dst->TEX0 = TEX0;
		}
		else
			dst = Target::Create(TEX0, size.x, size.y, src->scale, dtype, true);
		if (!dst)
			return false;
		dst->UpdateValidity(GSRect{dx, dy, dx + w, dy + h}, true);
		dst->conversion_offset = src->conversion_offset;
	}
	if (src->scale != dst->scale)
		return false;

	if (src->TEX0.TBP0 != SBP)
	{
		const GSRect o = TranslateAlignedRectByPageForTarget(src, SBP, SPSM, SBW, GSRect{0, 0, 1, 1}, true);
		sx += o.left;
		sy += o.top;
	}
	if (dst->TEX0.TBP0 != DBP)
	{
		const GSRect o = TranslateAlignedRectByPageForTarget(dst, DBP, DPSM, DBW, GSRect{0, 0, 1, 1}, true);
		dx += o.left;
		dy += o.top;
		resized = true;
	}

	const float scale = src->scale;
	const GSRect srect{static_cast<s32>(sx * scale), static_cast<s32>(sy * scale), static_cast<s32>(sx * scale) + static_cast<s32>(w * scale),
		static_cast<s32>(sy * scale) + static_cast<s32>(h * scale)};
	if (srect.left < 0 || srect.top < 0 || srect.right > src->texture->GetWidth() || srect.bottom > src->texture->GetHeight())
		return false;
	const GSIntPair dorigin{static_cast<s32>(dx * scale), static_cast<s32>(dy * scale)};

	if (resized)
	{
		const GSIntPair need = GetTargetSize(DBP, DBW, DPSM, ((dx + w + 63) / 64) * 64, dy + h, true);
		ResizeTexture(dst, std::max(dst->unscaled_size.x, need.x), std::max(dst->unscaled_size.y, need.y), true, false, {}, false);
	}

	src->age = 0;
	if (!src->dirty.empty())
	{
		const GSRect d = src->dirty.GetTotalRect(static_cast<u32>(src->TEX0.U64), src->unscaled_size.x, src->unscaled_size.y);
		if (!Intersect(d, GSRect{sx, sy, sx + w, sy + h}).empty())
			src->Update();
	}
	dst->Update();
	InvalidateTargetsOfTypeAtBP(1 - dst->type, static_cast<u32>(dst->TEX0.TBP0), DPSM, 0, false);

	GSRect drect{dorigin.x, dorigin.y, dorigin.x + srect.width(), dorigin.y + srect.height()};
	if (drect.right <= dst->texture->GetWidth() && drect.bottom > dst->texture->GetHeight())
	{
		if (dy + h > 1280)
			return false;
		const s32 bh = dpi.blockSize.y;
		const GSIntPair need = GetTargetSize(static_cast<u32>(dst->TEX0.TBP0), DBW, DPSM, dst->unscaled_size.x, ((dy + h + bh - 1) / bh) * bh, true);
		if (!ResizeTexture(dst, dst->unscaled_size.x, need.y, true, false, {}, false))
			return false;
	}
	if (drect.right > dst->texture->GetWidth() || drect.bottom > dst->texture->GetHeight())
		return false;

	// Both ends' valid areas grow to hold the moved rectangles: what else they
	// take in comes from local memory first (a texture may just have grown).
	const auto take_in = [](Target* t, const GSRect& rect) {
		const GSRect& v = t->valid_rect;
		const GSRect mv = Intersect(rect, GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
		if (AllZero(v) || mv.empty() || Intersect(v, mv) == mv)
			return;
		const GSRect u = Union(v, mv);
		const u32 psm = static_cast<u32>(t->TEX0.PSM), bw = static_cast<u32>(t->TEX0.TBW);
		const u32 mask = GSUtil::GetChannelMask(psm);
		for (const GSRect& r : {GSRect{u.left, u.top, u.right, v.top}, GSRect{u.left, v.bottom, u.right, u.bottom}, GSRect{u.left, v.top, v.left, v.bottom},
				 GSRect{v.right, v.top, u.right, v.bottom}})
			if (!r.empty())
				t->dirty.push_back(GSDirtyRect(r, psm, bw, mask, false));
		t->UpdateValidity(u, true);
		t->Update();
	};
	take_in(src, GSRect{sx, sy, sx + w, sy + h});
	take_in(dst, GSRect{dx, dy, dx + w, dy + h});
	bool take_correction = false;
	if (dst->type == RenderTarget)
	{
		const GSRect& v = dst->valid_rect;
		if (dx <= v.left && dy <= v.top && dx + w >= v.right && dy + h >= v.bottom)
			take_correction = true;
		else
		{
			if (src->type == RenderTarget)
				src->RTADecorrect();
			dst->RTADecorrect();
			// A conversion that could not be made leaves the ends in two forms: local memory does the move.
			if ((src->type == RenderTarget && src->alpha_corrected) != dst->alpha_corrected)
				return false;
		}
	}

	// A 24-bit move leaves the top bytes it lands on (8H and 4H data) alone.
	const bool rgb_only = !both_8h && src->type == RenderTarget && dst->type == RenderTarget && (GSUtil::GetChannelMask(DPSM) & 8) == 0;
	const auto copy = [&](GSTexture* from, Target* from_t, const GSRect& from_rect, GSTexture* to, GSIntPair at, bool same_type) {
		const GSVector4 sr{from_rect.left / static_cast<float>(from->GetWidth()), from_rect.top / static_cast<float>(from->GetHeight()),
			from_rect.right / static_cast<float>(from->GetWidth()), from_rect.bottom / static_cast<float>(from->GetHeight())};
		const GSVector4 dr{static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.x + from_rect.width()),
			static_cast<float>(at.y + from_rect.height())};
		(void)from_t;
		if (both_8h)
			g_gs_device->StretchRectConvertFlags(from, sr, to, dr, false, false, false, true, 32, 32);
		else if (rgb_only && to == dst->texture)
			g_gs_device->StretchRectConvertFlags(from, sr, to, dr, true, true, true, false, 32, 32);
		else if (same_type && !from->IsDepthStencil() && from->GetFormat() != GSTexture::Format::Float32)
			g_gs_device->CopyRect(from, to, from_rect, static_cast<u32>(at.x), static_cast<u32>(at.y));
		else
			g_gs_device->StretchRectConvertRects(from, sr, to, dr, false, same_type ? 32 : (dpi.transferBitsPerPixel == 16 ? 16 : 32),
				same_type ? 32 : static_cast<int>(dpi.transferBitsPerPixel));
	};
	const bool same_type = src->type == dst->type;
	const bool overlap = !Intersect(srect, drect).empty();
	if (SBP == DBP && src == dst && (overlap || g_gs_device->Features().no_copy_within_texture))
	{
		GSTexture* tmp = g_gs_device->CreateLike(src->texture, false, true);
		if (!tmp)
		{
			Log::ErrorFmt("(HW Move) Failed to allocate temporary {}x{} texture on HW move", w, h);
			return false;
		}
		copy(src->texture, src, srect, tmp, GSIntPair{srect.left, srect.top}, true);
		copy(tmp, src, srect, dst->texture, dorigin, true);
		g_gs_device->Recycle(tmp);
	}
	else
		copy(src->texture, src, srect, dst->texture, dorigin, same_type);

	const u32 dmask = GSUtil::GetChannelMask(DPSM);
	if (dmask & 7)
		dst->valid_rgb |= src->valid_rgb;
	if (dmask & 8)
	{
		if (DPSM != PSM_P_4HH)
			dst->valid_alpha_low |= src->valid_alpha_low;
		if (DPSM != PSM_P_4HL)
			dst->valid_alpha_high |= src->valid_alpha_high;
		dst->alpha_max = src->alpha_max;
		dst->alpha_min = src->alpha_min;
		dst->alpha_varies |= src->alpha_varies;
	}

	// A copy split into page-sized pieces keeps addressing these two targets.
	const u16 aligned = GSLocalMemory::GetPageAlignedMask(SPSM, GSRect{sx, sy, sx + w, sy + h});
	const bool one_wide = w == spi.pageSize.x, one_high = h == spi.pageSize.y;
	if (((aligned & 0x0F0F) == 0x0F0F || (aligned & 0xF0F0) == 0xF0F0) && (one_wide || one_high))
	{
		u32 next_s, next_d;
		const u32 stbp = static_cast<u32>(src->TEX0.TBP0), dtbp = static_cast<u32>(dst->TEX0.TBP0);
		if (one_wide && one_high)
		{
			next_s = caller_sbp + 32;
			next_d = caller_dbp + 32;
		}
		else if (one_wide)
		{
			next_s = GSLocalMemory::GetStartBlockAddress(stbp, static_cast<u32>(src->TEX0.TBW), SPSM, GSRect{sx + w, 0, sx + 2 * w, h});
			next_d = GSLocalMemory::GetStartBlockAddress(dtbp, static_cast<u32>(dst->TEX0.TBW), DPSM, GSRect{dx + w, 0, dx + 2 * w, h});
		}
		else
		{
			next_s = GSLocalMemory::GetStartBlockAddress(stbp, static_cast<u32>(src->TEX0.TBW), SPSM, GSRect{0, sy + h, w, sy + 2 * h});
			next_d = GSLocalMemory::GetStartBlockAddress(dtbp, static_cast<u32>(dst->TEX0.TBW), DPSM, GSRect{0, dy + h, w, dy + 2 * h});
		}
		if (next_s >= stbp && next_s < src->UnwrappedEndBlock())
		{
			expected_src_bp = static_cast<int>(next_s);
			remembered_src_bp = static_cast<int>(stbp);
			expected_dst_bp = static_cast<int>(next_d);
			remembered_dst_bp = static_cast<int>(dtbp);
		}
	}

	const GSRect moved{dx, dy, dx + w, dy + h};
	dst->CopyDepthRange(moved, src, GSRect{sx, sy, sx + w, sy + h});
	dst->UpdateValidity(moved, true);
	dst->drawn_rect = dst->drawn_rect.empty() ? Intersect(moved, dst->valid_rect) : Union(dst->drawn_rect, moved);
	if (take_correction)
		dst->alpha_corrected = src->alpha_corrected;

	InvalidateVideoMem(GSOffset(DBP, DBW, DPSM), moved, false);
	CopyNewerOverlappingTargets(dst, nullptr);
	return true;
}

// ---- Page moves ----

void GSTextureCache::CopyPagesMulti(Surface* src, u32 src_pages_per_row, u32 src_first_page, Target* dst, u32 dst_pages_per_row,
	u32 dst_first_page, u32 count, ShaderConvert shader)
{
	const GSPsmInfo& si = GSLocalMemory::PsmInfo(static_cast<u32>(src->TEX0.PSM));
	const GSPsmInfo& di = GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM));
	src_pages_per_row = std::max(src_pages_per_row, 1u);
	dst_pages_per_row = std::max(dst_pages_per_row, 1u);
	std::vector<MultiStretchRect> jobs(count);
	const float sw = static_cast<float>(src->unscaled_size.x), sh = static_cast<float>(src->unscaled_size.y);
	for (u32 i = 0; i < count; i++)
	{
		const u32 sp = src_first_page + i, dp = dst_first_page + i;
		const float sx = static_cast<float>((sp % src_pages_per_row) * si.pageSize.x), sy = static_cast<float>((sp / src_pages_per_row) * si.pageSize.y);
		const float dx = static_cast<float>((dp % dst_pages_per_row) * di.pageSize.x), dy = static_cast<float>((dp / dst_pages_per_row) * di.pageSize.y);
		MultiStretchRect& j = jobs[i];
		j.src = src->texture;
		j.src_rect = {sx / sw, sy / sh, (sx + si.pageSize.x) / sw, (sy + si.pageSize.y) / sh};
		j.dst_rect = {dx * dst->scale, dy * dst->scale, (dx + di.pageSize.x) * dst->scale, (dy + di.pageSize.y) * dst->scale};
		j.linear = 0;
		j.wmask = shader == ShaderConvert::DEPTH32_TO_RGB8 ? 7 : 15;
	}
	g_gs_device->DrawMultiStretchRects(jobs.data(), count, dst->texture, shader);
	if (dst->type == DepthStencil)
		dst->ForgetDepthRange();
}

bool GSTextureCache::MovePages(u32 SBP, u32 DBP, u32 BW, u32 PSM, int sx, int sy, int dx, int dy, int w, int h)
{
	const GSRect S{sx, sy, sx + w, sy + h}, D{dx, dy, dx + w, dy + h};
	if (!GSLocalMemory::IsPageAligned(PSM, S) || !GSLocalMemory::IsPageAligned(PSM, D))
		return false;
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(PSM);
	const u32 pgx = static_cast<u32>(info.pageSize.x), pgy = static_cast<u32>(info.pageSize.y);
	const u32 src_page = (static_cast<u32>(sy) / pgy) * BW + static_cast<u32>(sx) / pgx;
	const u32 dst_page = (static_cast<u32>(dy) / pgy) * BW + static_cast<u32>(dx) / pgx;
	const u32 pages = (static_cast<u32>(h) / pgy) * BW;
	const u32 src_end = SBP + (src_page + pages) * 32 - 1;
	const u32 dst_end = DBP + (dst_page + pages) * 32 - 1;

	Target* src = nullptr;
	Target* dst = nullptr;
	for (int type = 0; type < 2 && !(src && dst); type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End() && !(src && dst); i = list.Next(i))
		{
			Target* t = list[i];
			if (t->TEX0.PSM != PSM)
				continue;
			if (t->TEX0.TBP0 <= SBP && t->UnwrappedEndBlock() >= src_end)
				src = t;
			if (t->TEX0.TBP0 <= DBP && t->UnwrappedEndBlock() >= dst_end)
				dst = t;
		}
	}
	if (!src || !dst || ((SBP - src->TEX0.TBP0) % 32) != 0 || ((DBP - dst->TEX0.TBP0) % 32) != 0)
		return false;

	const GSRect T = TranslateAlignedRectByPageForTarget(src, SBP, PSM, BW, S, true);
	src->age = 0;
	for (size_t i = 0; i < src->dirty.size(); i++)
	{
		if (!Intersect(src->dirty[i].GetDirtyRect(static_cast<u32>(src->TEX0.U64), false), T).empty())
		{
			src->Update();
			break;
		}
	}
	dst->Update();
	CopyPagesMulti(src, static_cast<u32>(src->TEX0.TBW), src_page + (SBP - static_cast<u32>(src->TEX0.TBP0)) / 32, dst,
		static_cast<u32>(dst->TEX0.TBW), dst_page + (DBP - static_cast<u32>(dst->TEX0.TBP0)) / 32, pages, ShaderConvert::COPY);
	return true;
}
