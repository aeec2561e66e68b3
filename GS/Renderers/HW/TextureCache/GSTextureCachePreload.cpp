// Target preload from local memory, merge of the targets a new one covers, and target creation.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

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

// ---- Target preload, merge and creation ----

namespace
{
	constexpr s32 kBeyond = 1 << 16; // past any target's edge

	// A drawn target about to lose part of what it holds: that part may be the only copy of those
	// pixels, so it goes back to local memory. What local memory holds newer is taken in first, so
	// that the pixels sharing its pages are written back and the newer ones stay as they are.
	void SaveDrawnArea(GSTextureCache& tc, GSTextureCache::Target* t, const GSRect& area)
	{
		const GSRect d = Intersect(t->drawn_rect, area);
		if (d.empty())
			return;
		if (!t->dirty.empty())
			t->Update();
		tc.ReadTarget(t, d);
	}
} // namespace

bool GSTextureCache::PreloadTarget(const NewTarget& nt, Target* dst)
{

	const auto& [TEX0, size, valid_size, scale, type, used, fbmsk, is_frame, preload, preserve_target, draw_rect, src] = nt;
	const u32 TBP0 = static_cast<u32>(TEX0.TBP0), TBW = static_cast<u32>(TEX0.TBW), PSM = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(PSM);
	const bool eligible = (TBW != 0 || (size.x <= info.pageSize.x && size.y <= info.pageSize.y)) &&
	                      !(settings.UserHacks_DisableDepthSupport && info.isDepth);
	bool counted = false;
	const bool result = eligible && PreloadFromTransfers(nt, dst, counted);

	// The merge of older overlapping targets.
	const GSRect V = dst->valid_rect.empty() ? GSRect{0, 0, valid_size.x, valid_size.y} : dst->valid_rect;
	PreloadMerge m{TEX0, TBP0, TBW, PSM, info, draw_rect, preserve_target, preload, dst, src, counted, V,
		GSLocalMemory::GetUnwrappedEndBlockAddress(static_cast<u32>(dst->TEX0.TBP0), TBW, PSM, V), static_cast<u32>(dst->TEX0.TBP0)};
	for (int type = 0; type < 2; type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			i = next;
			if (t == dst)
				continue;
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0), t_end = t->UnwrappedEndBlock();
			MergeStep step;
			if (info.isDepth)
				step = MergeDepthTarget(m, t, tbp, t_end);
			else if (static_cast<u32>(t->TEX0.PSM) == PSM && CheckOverlap(tbp, t_end, m.dbp, TBW, PSM, V))
				step = MergeSameFormatTarget(m, t, tbp, t_end);
			else
				step = MergeOtherColourTarget(m, t, tbp, t_end);
			if (step == MergeStep::Return)
				return result;
			if (step == MergeStep::EndList)
				break;
		}
	}
	return result;
}

// The draw's source outlives an older target it was made from.
void GSTextureCache::RemoveMergedTarget(Source* src, Target* t)
{
	if (t == lookup_depth)
		return;
	DetachSourceFromTarget(src, t);
	RemoveTarget(t);
}

// What local memory holds newer under a new target, from the uploads of the last draws; true when those were moves alone.
bool GSTextureCache::PreloadFromTransfers(const NewTarget& nt, Target* dst, bool& counted)
{
	const auto& [TEX0, size, valid_size, scale, type, used, fbmsk, is_frame, preload, preserve_target, draw_rect, src] = nt;
	const u32 TBP0 = static_cast<u32>(TEX0.TBP0), TBW = static_cast<u32>(TEX0.TBW), PSM = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(PSM);
	bool result = false;
	std::vector<GSUploadRect>& transfers = g_gs_renderer->transfers;
	const GSRect newrect{0, 0, size.x, size.y};
	const u32 rect_end = GSLocalMemory::GetUnwrappedEndBlockAddress(TBP0, TBW, PSM, newrect);
	const u32 mask = GSUtil::GetChannelMask(PSM);
	dst->UpdateValidity(GSRect{0, 0, valid_size.x, valid_size.y}, true);

	if (is_frame || preload)
	{
		for (size_t i = transfers.size(); i-- > 0;)
		{
			const GSUploadRect& e = transfers[i];
			if (static_cast<s64>(e.drawNumber) < static_cast<s64>(GSState::gsDrawNumber) - 1)
				break;
			if (e.type == 3 && e.blit.DBP == TBP0 && e.blit.DBW == TBW)
			{
				transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i));
				result = true;
				break;
			}
		}
		// Memory under a new target comes in unfiltered, so that what no
		// draw touches reads back as it was at every scale.
		dst->AddDirtyRectangle(newrect, PSM, TBW, mask, false);
	}
	else if (!(!preserve_target && draw_rect == GSRect{0, 0, valid_size.x, valid_size.y}) && !transfers.empty())
	{
		GSRect U{0, 0, 0, 0};
		const s32 newest = static_cast<s32>(transfers.back().drawNumber);
		for (size_t i = transfers.size(); i-- > 0;)
		{
			const GSUploadRect& e = transfers[i];
			if (static_cast<u32>(newest - static_cast<s32>(e.drawNumber)) > 500)
				break;
			const u32 dbp = static_cast<u32>(e.blit.DBP), dbw = static_cast<u32>(e.blit.DBW), dpsm = static_cast<u32>(e.blit.DPSM);
			const u32 e_end = GSLocalMemory::GetUnwrappedEndBlockAddress(dbp, dbw, dpsm, e.rect);
			if (e_end < TBP0 || GSLocalMemory::GetStartBlockAddress(dbp, dbw, dpsm, e.rect) > rect_end || !GSUtil::HasCompatibleBits(dpsm, PSM))
				continue;
			GSRect R;
			if (CanTranslateRead(dbp, dbw, dpsm, e.rect, TBP0, PSM, TBW))
			{
				u32 bp = dbp;
				GSRect r = e.rect;
				const GSPsmInfo& di = GSLocalMemory::PsmInfo(dpsm);
				if (di.isDepth != info.isDepth)
				{
					bp &= ~31u;
					r = AlignOutward(r, di.pageSize.x, di.pageSize.y);
				}
				R = TranslateAlignedRectByPage(TBP0, dst->end_block, TBW, PSM, dst->valid_rect, bp, dpsm, dbw, r, true);
			}
			else if (dbp == TBP0)
				R = e.rect;
			else
			{
				const LayoutOffset lo = TranslateRectByPageLayout(LayoutOffsetKey{{dpsm, dbp, dbw, e.rect}, {PSM, TBP0, TBW, dst->valid_rect}});
				R = lo.is_valid ? lo.b2a_offset : GSRect{0, 0, 0, 0};
			}
			U = U.empty() ? R : (R.empty() ? U : Union(U, R));
			result = counted ? (result && e.type == 3) : (e.type == 3);
			counted = true;
			if (dbp <= TBP0 && e_end >= rect_end)
			{
				// Only what the texture holds is valid: rows past it load when it grows.
				if (dbp == TBP0 && dbw == TBW && dpsm == PSM)
					dst->UpdateValidity(Intersect(e.rect, GSRect{0, 0, dst->unscaled_size.x, dst->unscaled_size.y}), true);
				if (dbp == TBP0 && e_end == rect_end)
					transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i));
				break;
			}
			if (Intersect(U, newrect) == newrect)
				break;
		}
		U = Intersect(U, newrect);
		if (!U.empty())
			dst->AddDirtyRectangle(preserve_target ? newrect : U, PSM, TBW, mask, false);
	}
	return result;
}

// An older target of the same format overlapping the new one: cut, carried over or copied into it.
GSTextureCache::MergeStep GSTextureCache::MergeSameFormatTarget(PreloadMerge& m, Target* t, u32 tbp, u32 t_end)
{
	const GIFRegTEX0& TEX0 = m.TEX0;
	const u32 TBW = m.TBW;
	const u32 PSM = m.PSM;
	const GSPsmInfo& info = m.info;
	const GSRect& draw_rect = m.draw_rect;
	const bool preserve_target = m.preserve_target;
	const bool preload = m.preload;
	Target* const dst = m.dst;
	Source* const src = m.src;
	const bool counted = m.counted;
	const u32 dst_end = m.dst_end;
	const u32 dbp = m.dbp;
	const u32 t_bw = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1), d_bw = std::max(TBW, 1u);
	const u32 row_blocks = std::max<u32>(t_bw * 64 / static_cast<u32>(info.pageSize.x), 1) * 32;
	if (t_bw != d_bw)
	{
		if (src && src->samples_target_texture && m.MadeFrom(t))
			return MergeStep::Next;
		if (tbp < dbp && t_end <= dst_end)
		{
			const u32 off = dbp - tbp;
			if (off % row_blocks == 0)
			{
				t->valid_rect = Intersect(t->valid_rect, GSRect{0, 0, t->unscaled_size.x, static_cast<s32>(off / row_blocks) * info.pageSize.y});
				if (t->valid_rect.empty())
					RemoveMergedTarget(m.src, t);
				else
					t->RecomputeEndBlock();
			}
		}
		else if (!preserve_target && t->age >= 1)
		{
			SaveDrawnArea(*this, t, t->drawn_rect);
			RemoveMergedTarget(m.src, t);
		}
		return MergeStep::Next;
	}
	const u32 bw = d_bw;
	const u32 col = ((tbp > dbp ? tbp - dbp : dbp - tbp) / 32) % bw;
	if (col != 0 && static_cast<u32>(draw_rect.width() / info.pageSize.x) + col > bw && !t->dirty.empty())
	{
		SaveDrawnArea(*this, t, t->drawn_rect);
		RemoveMergedTarget(m.src, t);
		return MergeStep::Next;
	}
	const u32 t_blocks = t_end - tbp + 1;
	// The older target's rows from the new base on become the new target's: what it
	// drew there is carried over, and it keeps only the rows above.
	const auto hand_over = [&](s32 split, s32 bottom) {
		const GSRect lower{t->valid_rect.left, t->valid_rect.top, t->valid_rect.right, split};
		if (t->scale == dst->scale && t->type == dst->type && t->drawn_rect.bottom > lower.bottom)
		{
			const GSRect moved{lower.left, lower.top + lower.bottom, lower.right, bottom};
			GSRect area = Intersect(Intersect(moved, t->drawn_rect), GSRect{0, 0, dst->unscaled_size.x, lower.bottom + dst->unscaled_size.y});
			const GSRect back{area.left, area.top - lower.bottom, area.right, area.bottom - lower.bottom};
			const GSRect total = t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y);
			if (!t->dirty.empty() && Intersect(total, area) == area)
				dst->AddDirtyRectangle(back, PSM, TBW, GSUtil::GetChannelMask(PSM), false);
			else if (!area.empty())
			{
				t->Update();
				const GSRect& dv = dst->valid_rect;
				if (dv.left >= back.left && dv.top >= back.top && dv.right <= back.right && dv.bottom <= back.bottom)
					dst->dirty.clear();
				else
					dst->Update();
				dst->valid_rgb = t->valid_rgb;
				dst->valid_alpha_low = t->valid_alpha_low;
				dst->valid_alpha_high = t->valid_alpha_high;
				dst->alpha_min = t->alpha_min;
				dst->alpha_max = t->alpha_max;
				dst->alpha_corrected = t->alpha_corrected;
				const float sc = t->scale;
				const GSRect scaled{static_cast<s32>(area.left * sc), static_cast<s32>(area.top * sc), static_cast<s32>(area.right * sc),
					static_cast<s32>(area.bottom * sc)};
				g_gs_device->CopyRect(t->texture, dst->texture, scaled, static_cast<u32>(scaled.left),
					static_cast<u32>(static_cast<s32>(back.top * sc)));
			}
		}
		if (!AllZero(t->valid_rect))
			t->valid_rect = Intersect(t->valid_rect, lower);
		t->drawn_rect = Intersect(t->drawn_rect, lower);
		t->RecomputeEndBlock();
	};
	// Carried over whole, dst growing to hold it, even when the draw keeps nothing: the
	// older target's pixels outside the draw would be lost. False when it cannot be.
	const auto carry_over = [&](s32 split, s32 bottom) {
		const GSRect drawn = t->drawn_rect;
		const bool drawn_below = drawn.bottom > split;
		const s32 needed = drawn.bottom - split;
		if (drawn_below && (t->scale != dst->scale || t->type != dst->type ||
							   (needed > dst->unscaled_size.y && !ResizeTexture(dst, dst->unscaled_size.x, needed, true, false, {}, false))))
			return false;
		hand_over(split, bottom);
		if (drawn_below)
		{
			const GSRect moved{drawn.left, std::max(drawn.top - split, 0), drawn.right, needed};
			dst->UpdateValidity(moved, true);
			dst->UpdateDrawnArea(moved, true);
		}
		return true;
	};
	if (dbp == tbp + t_blocks / 2 && TBW == t->TEX0.TBW && TBW != 0)
	{
		// The new target starts in the middle of one twice its height, which keeps only the
		// rows above it; what it drew below goes to local memory when it cannot be copied.
		const s32 split = t->valid_rect.bottom / 2;
		if (!carry_over(split, split * 2))
		{
			SaveDrawnArea(*this, t, GSRect{t->drawn_rect.left, split, t->drawn_rect.right, t->drawn_rect.bottom});
			hand_over(split, split * 2);
		}
		return MergeStep::Return;
	}
	// The new target starts whole page rows into an older one of the same layout.
	if (tbp < dbp && dbp <= t_end && TBW == t->TEX0.TBW && TBW != 0 && (dbp - tbp) % row_blocks == 0 &&
		!(src && src->samples_target_texture && m.MadeFrom(t)))
	{
		// Only when what it drew there can be carried over whole; otherwise it keeps it.
		carry_over(static_cast<s32>((dbp - tbp) / row_blocks) * info.pageSize.y, t->valid_rect.bottom);
		return MergeStep::Next;
	}
	if (!(tbp > dbp && tbp < dst_end))
		return MergeStep::Next;
	const u32 pages = std::min(t_blocks / 32, (dst_end - tbp) / 32);
	s32 height = info.pageSize.y * static_cast<s32>((pages + bw - 1) / bw);
	if (height == 0 || pages % bw != 0)
		return MergeStep::Next;
	const s32 y = static_cast<s32>((tbp - dbp) / 32 / bw) * info.pageSize.y;
	if (t->TEX0.TBW == TEX0.TBW)
		height = t->valid_rect.bottom;
	const s32 needed = height + y;
	if (needed > dst->unscaled_size.y && !ResizeTexture(dst, dst->unscaled_size.x, needed, true, false, {}, false))
	{
		Log::DevWarningFmt("Failed to resize target on preload? Draw {}", GSState::gsDrawNumber);
		return MergeStep::Next;
	}
	const s32 x = static_cast<s32>(col) * info.pageSize.x;
	const GSRect area{t->valid_rect.left, y, t->valid_rect.right, needed};
	const bool skip = ((counted || (!preserve_target && !preload)) && !Intersect(area, draw_rect).empty()) || t->scale != dst->scale;
	// Not copied, what it drew outside the draw is kept in local memory, which dst loads.
	if (skip)
		SaveDrawnArea(*this, t, t->drawn_rect);
	else
	{
		t->Update();
		dst->Update();
		dst->valid_rgb |= t->valid_rgb;
		dst->valid_alpha_low |= t->valid_alpha_low;
		dst->valid_alpha_high |= t->valid_alpha_high;
		const s32 xs = static_cast<s32>(x * dst->scale), ys = static_cast<s32>(y * dst->scale);
		const s32 w = std::max(0, std::min(dst->texture->GetWidth(), t->texture->GetWidth()) - xs);
		const s32 h = static_cast<s32>((needed - y) * t->scale);
		if (t->valid_rgb && (t->valid_alpha_low || t->valid_alpha_high))
		{
			const GSRect from{0, 0, std::min(w, dst->texture->GetWidth() - xs), std::min(h, dst->texture->GetHeight() - ys)};
			g_gs_device->CopyRect(t->texture, dst->texture, from, static_cast<u32>(xs), static_cast<u32>(ys));
		}
		else
		{
			const float tw = static_cast<float>(t->texture->GetWidth()), th = static_cast<float>(t->texture->GetHeight());
			g_gs_device->StretchRectConvertFlags(t->texture, GSVector4{0, 0, w / tw, h / th}, dst->texture,
				GSVector4{static_cast<float>(xs), static_cast<float>(ys), static_cast<float>(xs + w), static_cast<float>(ys + h)},
				t->valid_rgb, t->valid_rgb, t->valid_rgb, t->valid_alpha_low || t->valid_alpha_high, 32, 32);
		}
		if (m.MadeFrom(t) && !(src->shared_texture && src->texture == t->texture))
		{
			// A source with its own copy keeps it; it now hangs on dst.
			src->from_target = dst;
		}
		else if (m.MadeFrom(t))
		{
			src->from_target = dst;
			src->texture = dst->texture;
			// The region's start is where the source now begins inside dst; a
			// source that had none spans what it sampled of t.
			if (src->region.HasX())
				src->region.SetX(src->region.GetMinX() + x, src->region.GetMaxX() + x);
			else if (x != 0)
				src->region.SetX(static_cast<u32>(x), static_cast<u32>(x + src->unscaled_size.x));
			if (src->region.HasY())
				src->region.SetY(src->region.GetMinY() + y, src->region.GetMaxY() + y);
			else if (y != 0)
				src->region.SetY(static_cast<u32>(y), static_cast<u32>(y + src->unscaled_size.y));
			src->made_offset.x += x;
			src->made_offset.y += y;
			if (src->made_region.HasX())
				src->made_region.SetX(src->made_region.GetMinX() + x, src->made_region.GetMaxX() + x);
			if (src->made_region.HasY())
				src->made_region.SetY(src->made_region.GetMinY() + y, src->made_region.GetMaxY() + y);
		}
	}
	RemoveMergedTarget(m.src, t);
	return MergeStep::Next;
}

// An older target of another format, or one not overlapping: dropped at the same base, or cut to what the new one leaves.
GSTextureCache::MergeStep GSTextureCache::MergeOtherColourTarget(PreloadMerge& m, Target* t, u32 tbp, u32 t_end)
{
	const u32 TBW = m.TBW;
	const u32 PSM = m.PSM;
	Source* const src = m.src;
	const GSRect& V = m.V;
	const u32 dst_end = m.dst_end;
	const u32 dbp = m.dbp;
	const GSPsmInfo& ti = GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM));
	// Another format, or no overlap.
	if (tbp == dbp && dst_end >= t->end_block)
	{
		if (!m.MadeFrom(t))
		{
			SaveDrawnArea(*this, t, t->drawn_rect);
			RemoveMergedTarget(m.src, t);
		}
	}
	else if (CheckOverlap(tbp, t_end, dbp, TBW, PSM, V))
	{
		const u32 t_bw = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1);
		const u32 row = std::max<u32>(t_bw * 64 / static_cast<u32>(ti.pageSize.x), 1) * 32;
		if (tbp < dbp)
		{
			if ((dbp - tbp) % row == 0)
			{
				const s32 cut = static_cast<s32>((dbp - tbp) / row) * ti.pageSize.y;
				SaveDrawnArea(*this, t, GSRect{0, cut, kBeyond, kBeyond});
				t->valid_rect = Intersect(t->valid_rect, GSRect{t->valid_rect.left, t->valid_rect.top, t->valid_rect.right, cut});
				if (!AllZero(t->valid_rect))
				{
					t->drawn_rect = Intersect(t->drawn_rect, t->valid_rect);
					t->RecomputeEndBlock();
				}
			}
		}
		else
		{
			const u32 off = dst_end - tbp;
			if (off % row == 0)
			{
				const s32 rows = static_cast<s32>(off / row) * ti.pageSize.y;
				SaveDrawnArea(*this, t, GSRect{0, 0, kBeyond, rows});
				t->valid_rect.bottom = std::max(t->valid_rect.top, t->valid_rect.bottom - rows);
				t->TEX0.TBP0 = (tbp + off) & 0x3FFF;
				const GSTexture::Size sz{static_cast<s32>(t->unscaled_size.x * t->scale), static_cast<s32>(t->unscaled_size.y * t->scale)};
				if (GSTexture* tex = g_gs_device->CreateLikeAtSize(t->texture, sz, false, true))
				{
					const s32 top = static_cast<s32>(rows * t->scale);
					g_gs_device->CopyRect(t->texture, tex, GSRect{0, top, sz.x, sz.y}, 0, 0);
					if (m.MadeFrom(t) && src->shared_texture && src->texture == t->texture)
					{
						// The source keeps the old texture as its own; it stays counted with the targets.
						src->samples_target_texture = false;
						src->shared_texture = false;
						target_memory_usage += TextureBytes(tex);
					}
					else
					{
						target_memory_usage = target_memory_usage - TextureBytes(t->texture) + TextureBytes(tex);
						FollowTargetTexture(t->texture, tex, t->scale);
						RecycleTexture(t->texture);
					}
					t->texture = tex;
				}
				t->RecomputeEndBlock();
			}
		}
	}
	return MergeStep::Next;
}

// An older target overlapping a new depth target.
GSTextureCache::MergeStep GSTextureCache::MergeDepthTarget(PreloadMerge& m, Target* t, u32 tbp, u32 t_end)
{
	const u32 TBW = m.TBW;
	const u32 PSM = m.PSM;
	const GSPsmInfo& info = m.info;
	Target* const dst = m.dst;
	Source* const src = m.src;
	const GSRect& V = m.V;
	const u32 dst_end = m.dst_end;
	const u32 dbp = m.dbp;
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& ti = GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM));
	// Depth merge.
	if (!CheckOverlap(tbp, t_end, dbp, TBW, PSM, V) || !GSUtil::HasSharedBits(PSM, tpsm))
		return MergeStep::Next;
	const u32 tb = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1);
	if (tbp < dbp)
	{
		if (TBW != t->TEX0.TBW)
			return MergeStep::Next;
		const u32 pages = (dbp - tbp) / 32;
		const u32 col = pages % tb;
		if (static_cast<u32>(V.right / 64) + col > TBW)
			return MergeStep::Next;
		if (settings.TextureInsideTargetLevel >= 1 && t->Inside(dbp, TBW, PSM, dst->valid_rect) && ti.bitsPerPixel == info.bitsPerPixel)
		{
			dst->TEX0.TBP0 = t->TEX0.TBP0;
			dst->valid_rect = t->valid_rect;
			dst->drawn_rect = t->drawn_rect;
			dst->end_block = t->end_block;
			dst->valid_rgb = true;
			t->valid_rgb = false;
			ResizeTexture(dst, t->unscaled_size.x, t->unscaled_size.y, true, false, {}, false);
			g_gs_device->StretchRectConvertRects(t->texture, GSVector4{0, 0, 1, 1}, dst->texture,
				GSVector4{0, 0, t->unscaled_size.x * dst->scale, t->unscaled_size.y * dst->scale}, false,
				info.transferBitsPerPixel == 16 ? 16 : 32, static_cast<int>(info.transferBitsPerPixel));
			return MergeStep::EndList;
		}
		const s32 cut = static_cast<s32>(pages / tb) * ti.pageSize.y;
		SaveDrawnArea(*this, t, GSRect{0, cut, kBeyond, kBeyond});
		t->valid_rect = Intersect(t->valid_rect, GSRect{t->valid_rect.left, t->valid_rect.top, t->valid_rect.right, cut});
		if (!AllZero(t->valid_rect))
		{
			t->drawn_rect = Intersect(t->drawn_rect, t->valid_rect);
			t->RecomputeEndBlock();
		}
	}
	else if (tbp > dbp && ((tbp - dbp) / 32) % tb == 0)
	{
		if (GSUtil::GetChannelMask(PSM) == 7 && (t->valid_alpha_low || t->valid_alpha_high))
		{
			if (ti.isDepth == info.isDepth)
				t->valid_rgb = false;
			return MergeStep::Next;
		}
		const GSRect vb{V.left, V.top, V.right, (V.bottom / info.pageSize.y) * info.pageSize.y};
		if (GSLocalMemory::GetEndBlockAddress(dbp, TBW, PSM, vb) + 1 < tbp + 16)
			return MergeStep::Next;
		const s32 rows = static_cast<s32>(((dst_end - tbp + 31) / 32) / tb) * ti.pageSize.y;
		SaveDrawnArea(*this, t, GSRect{0, 0, kBeyond, rows});
		bool drop = rows >= t->unscaled_size.y;
		if (!drop)
		{
			t->TEX0.TBP0 = GSLocalMemory::GetStartBlockAddress(tbp, static_cast<u32>(t->TEX0.TBW), tpsm,
				GSRect{0, rows, t->valid_rect.right, t->valid_rect.bottom});
			t->valid_rect.bottom = std::max(t->valid_rect.top, t->valid_rect.bottom - rows);
			t->drawn_rect = Intersect(t->drawn_rect, t->valid_rect);
			t->RecomputeEndBlock();
			drop = t->valid_rect.empty();
			if (!drop)
			{
				if (GSTexture* tex = g_gs_device->CreateLike(t->texture, false, true))
				{
					const s32 top = static_cast<s32>(rows * t->scale);
					g_gs_device->CopyRect(t->texture, tex, GSRect{0, top, t->texture->GetWidth(), t->texture->GetHeight()}, 0, 0);
					if (m.MadeFrom(t))
					{
						// The source keeps the old texture as its own; it stays counted with the targets.
						src->samples_target_texture = false;
						src->shared_texture = false;
					}
					else
					{
						target_memory_usage -= TextureBytes(t->texture);
						FollowTargetTexture(t->texture, tex, t->scale);
						RecycleTexture(t->texture);
					}
					target_memory_usage += TextureBytes(tex);
					t->texture = tex;
				}
			}
		}
		if (drop)
			RemoveMergedTarget(m.src, t);
	}
	return MergeStep::Next;
}

GSTextureCache::Target* GSTextureCache::CreateTarget(const NewTarget& nt)
{

	const auto& [TEX0, size, valid_size, scale, type, used, fbmsk, is_frame, preload, preserve_target, draw_rect, src] = nt;
	if (size.x <= 0 || size.y <= 0)
		return nullptr;
	Target* dst = Target::Create(TEX0, size.x, size.y, scale, type, true);
	if (!dst)
		return nullptr;
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	// Only local memory holds what given-up targets were read back into, never the transfer list: a
	// draw's target made without preload still loads its area, unless the draw overwrites every pixel.
	const bool loads = !draw_rect.empty() && (TEX0.TBW != 0 || (size.x <= info.pageSize.x && size.y <= info.pageSize.y)) &&
	                   !(settings.UserHacks_DisableDepthSupport && info.isDepth);
	const bool overwritten = !preserve_target && draw_rect.left <= 0 && draw_rect.top <= 0 && draw_rect.right >= valid_size.x &&
	                         draw_rect.bottom >= valid_size.y;
	if (loads && !is_frame && !preload && !overwritten)
		dst->AddDirtyRectangle(GSRect{0, 0, size.x, size.y}, psm, static_cast<u32>(TEX0.TBW), GSUtil::GetChannelMask(psm), false);
	// Older targets over the same memory may be copied into the new texture, in their own alpha form.
	bool others = false;
	const GSRect reach{0, 0, std::max(size.x, valid_size.x), std::max(size.y, valid_size.y)};
	for (const FastList<Target*>& list : targets)
	{
		for (u16 i = list.Begin(); i != list.End() && !others; i = list.Next(i))
		{
			const Target* t = list[i];
			others = t != dst && CheckOverlap(static_cast<u32>(t->TEX0.TBP0), t->UnwrappedEndBlock(), static_cast<u32>(TEX0.TBP0),
									 static_cast<u32>(TEX0.TBW), psm, reach);
		}
	}
	// The renderer's clears are written into local memory, not into the new
	// texture: the dirty area stays so that the target loads the cleared value,
	// and the flag only settles alpha validity.
	const bool cleared = PreloadTarget(nt, dst);
	// Older targets left over the memory this one is still to load may hold the only copy of what
	// they drew there: it goes to local memory first, the least recently drawn first, so that where
	// they overlap the newest wins.
	if (!dst->dirty.empty())
	{
		const GSRect load = Intersect(dst->dirty.GetTotalRect(static_cast<u32>(TEX0.U64), dst->unscaled_size.x, dst->unscaled_size.y),
			GSRect{0, 0, dst->unscaled_size.x, dst->unscaled_size.y});
		std::vector<Target*> older;
		for (const FastList<Target*>& list : targets)
		{
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			{
				Target* t = list[i];
				if (t != dst && !t->drawn_rect.empty() && !load.empty() &&
					CheckOverlap(static_cast<u32>(t->TEX0.TBP0), t->UnwrappedEndBlock(), static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW),
						psm, load))
					older.push_back(t);
			}
		}
		std::stable_sort(older.begin(), older.end(), [](const Target* a, const Target* b) { return a->last_draw < b->last_draw; });
		for (Target* t : older)
			SaveDrawnArea(*this, t, t->drawn_rect);
	}
	dst->used |= used;
	dst->is_frame = is_frame;

	if (!is_frame)
	{
		// FBMSK is in its 32-bit form for every format: a 16-bit format writes bits 3-7, 11-15, 19-23 and 31.
		const u32 colour_bits = info.channelMask & 0x00FFFFFFu;
		dst->valid_rgb |= info.isDepth || (fbmsk & colour_bits) != colour_bits || (dst->dirty.GetDirtyChannels() & 7) != 0;
		FastList<Target*>& other = targets[1 - type];
		for (u16 i = other.Begin(); i != other.End(); i = other.Next(i))
		{
			Target* o = other[i];
			if (o->TEX0.TBP0 == TEX0.TBP0 && GSLocalMemory::PsmInfo(static_cast<u32>(o->TEX0.PSM)).bitsPerPixel == info.bitsPerPixel)
			{
				if (!o->valid_rgb && dst->valid_rgb)
					o->twin_holds_rgb = true;
				break;
			}
		}
		const u32 alpha_bits = info.channelMask & 0xFF000000u;
		if ((fbmsk & alpha_bits) == alpha_bits || (psm & 0xF) == 1)
		{
			if ((dst->dirty.GetDirtyChannels() & 8) && (psm & 0xF) != 1)
			{
				if (preload && !cleared)
				{
					const std::vector<GSUploadRect>& transfers = g_gs_renderer->transfers;
					for (size_t i = transfers.size(); i-- > 0;)
					{
						const GSUploadRect& e = transfers[i];
						if (e.drawNumber + 100 < GSState::gsDrawNumber)
							break;
						const bool same_width = e.blit.DBW == TEX0.TBW;
						const bool full_width = GSLocalMemory::GetStartBlockAddress(static_cast<u32>(e.blit.DBP), static_cast<u32>(e.blit.DBW),
													static_cast<u32>(e.blit.DPSM), e.rect) >= TEX0.TBP0 &&
						                        e.rect.width() == static_cast<s32>(e.blit.DBW * 64);
						if (e.blit.DBP == TEX0.TBP0 && GSUtil::HasSameSwizzleBits(static_cast<u32>(e.blit.DPSM), psm) && (same_width || full_width))
						{
							if (e.blit.DPSM != PSMT4HL)
								dst->valid_alpha_high = true;
							if (e.blit.DPSM != PSMT4HH)
								dst->valid_alpha_low = true;
							break;
						}
					}
				}
				else
					dst->valid_alpha_low = dst->valid_alpha_high = true;
			}
		}
		else
		{
			dst->valid_alpha_high |= (fbmsk & 0xF0000000u) != 0xF0000000u;
			dst->valid_alpha_low |= (fbmsk & 0x0F000000u) != 0x0F000000u;
			if (info.transferBitsPerPixel == 16)
				dst->valid_alpha_low = dst->valid_alpha_high;
		}
	}
	dst->readbacks_since_draw = 0;
	dst->last_draw = GSState::gsDrawNumber;
	// With nothing to load and nothing copied in, the texture may hold corrected alpha from the
	// start; one still to load is stamped a draw later.
	if (dst->dirty.empty() && !info.isDepth && (GSUtil::GetChannelMask(psm) & 8))
		dst->alpha_corrected = dst->alpha_corrected || !others;
	else
		dst->last_draw++;
	CopyNewerOverlappingTargets(dst, src);
	return dst;
}
