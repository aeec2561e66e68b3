// Targets: their validity, drawn area and channels, the search among them, and targets inside targets.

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

// ---- Validity, drawn area, channels, alpha correction ----

bool GSTextureCache::CheckOverlap(u32 start, u32 end, u32 bp, u32 bw, u32 psm, const GSRect& rect)
{
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	// bw counts units of 64 pixels, so a page 128 pixels wide halves it: bw 10 gives 5 pages a row
	// there and 10 with 64-pixel pages.
	const s32 bw_pages = static_cast<s32>(bw >> (info.pageShiftX - 6));
	// Block numbers before any wrap to 16384. The corners bound the blocks of
	// the rectangle only in the plain layout: the depth formats' block swap
	// reorders blocks inside a page, so there the bounds widen to whole pages.
	const bool swapped = info.blockXor != 0;
	// A page is 32 blocks, hence the shift by 5. With 64x32 pages, bw 10 and bp 0, pixel (64, 32)
	// lies in page 1 + 10 = 11, so its block is 352 plus the table entry. The sum is signed 64-bit
	// so that it can pass 16384 or drop below zero without wrapping.
	const auto block = [&](s32 x, s32 y) -> s64 {
		return (s64((x >> info.pageShiftX)) << 5) + (s64((y >> info.pageShiftY)) << 5) * bw_pages + bp +
			   info.blockTable[(y >> info.blockShiftY) & 7][(x >> info.blockShiftX) & 7];
	};
	s64 s = block(rect.left, rect.top);
	s64 e = block(rect.right - 1, rect.bottom - 1);
	if (swapped)
	{
		s &= ~s64(31);
		e |= 31;
	}
	// When both far edges fall on page boundaries, the end goes to the last block of its page: 40
	// becomes 63, and 31 stays 31. Otherwise the block table may number the far corner lower than
	// the near one inside a page, and the two are swapped.
	if ((rect.right & info.pageMask.x) == 0 && (rect.bottom & info.pageMask.y) == 0)
		e = ((e + 31) & ~s64(31)) - 1;
	else if (e < s && s - e < 32)
		std::swap(s, e);
	// An end above BlockCount means the first range wraps, so a rectangle lying wholly below start
	// is lifted by one memory size into the same numbering. With start 16000 and end 16500, blocks
	// 50 to 100 become 16434 to 16484 and overlap.
	if (end > GSLocalMemory::BlockCount && e < s64(start))
	{
		s += GSLocalMemory::BlockCount;
		e += GSLocalMemory::BlockCount;
	}
	else if (e >= GSLocalMemory::BlockCount && s64(end) < s)
	{
		// The rectangle itself runs past block 16383 onto the start of memory.
		s -= GSLocalMemory::BlockCount;
		e -= GSLocalMemory::BlockCount;
	}
	// Both ends are inclusive, and a range whose end still precedes its start overlaps nothing.
	return start <= end && s <= e && s64(start) <= e && s64(end) >= s;
}

bool GSTextureCache::Target::Overlaps(u32 bp, u32 bw, u32 psm, const GSRect& rect) const
{
	// The unwrapped end is needed here: a wrapped one would fall below TBP0 and CheckOverlap would
	// reject the range.
	return GSTextureCache::CheckOverlap(static_cast<u32>(TEX0.TBP0), UnwrappedEndBlock(), bp, bw, psm, rect);
}

// end_block is derived from valid_rect, so code that changes valid_rect has to call this
// afterwards or later range tests work from a stale end.
void GSTextureCache::Target::RecomputeEndBlock()
{
	end_block = GSLocalMemory::GetEndBlockAddress(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), static_cast<u32>(TEX0.PSM),
		valid_rect);
}

namespace
{
	// Clamps each edge instead of intersecting, so a rectangle wholly outside collapses onto the
	// border: {100, 0, 200, 50} into {0, 0, 64, 64} gives {64, 0, 64, 50}, which is empty but not
	// all zero. The target rectangle must not be inverted, as std::clamp needs ordered bounds.
	GSRect ClipInto(const GSRect& r, const GSRect& into)
	{
		return {std::clamp(r.left, into.left, into.right), std::clamp(r.top, into.top, into.bottom), std::clamp(r.right, into.left, into.right),
			std::clamp(r.bottom, into.top, into.bottom)};
	}
} // namespace

void GSTextureCache::Target::UpdateValidity(const GSRect& rect, bool can_resize)
{
	// An all-zero valid_rect means nothing is valid yet, so the first rectangle is taken even when
	// can_resize is false. After that, only can_resize lets the area grow.
	if (AllZero(valid_rect))
		valid_rect = rect;
	else if (can_resize)
		valid_rect = Union(valid_rect, rect);
	else
		return;
	RecomputeEndBlock();
}

// Grows the valid area to take in rect and queues what is new as dirty, so that it is filled from
// local memory while the pixels already valid are left alone.
void GSTextureCache::Target::TakeInLocalMemory(const GSRect& rect)
{
	const GSRect& v = valid_rect;
	// The growth is limited to the size the texture already has; this method never enlarges the
	// texture.
	const GSRect mv = Intersect(rect, GSRect{0, 0, unscaled_size.x, unscaled_size.y});
	if (AllZero(v) || mv.empty() || Intersect(v, mv) == mv)
		return;
	const GSRect u = Union(v, mv);
	const u32 psm = static_cast<u32>(TEX0.PSM), bw = static_cast<u32>(TEX0.TBW);
	const u32 mask = GSUtil::GetChannelMask(psm);
	// Four strips that don't overlap cover the union minus the old area. For v {64, 32, 128, 64}
	// and u {0, 0, 192, 64} they are {0, 0, 192, 32} on top, an empty one below, {0, 32, 64, 64}
	// and {128, 32, 192, 64}. Corners of the union that lie in neither rectangle are included,
	// since they become valid as well.
	for (const GSRect& r : {GSRect{u.left, u.top, u.right, v.top}, GSRect{u.left, v.bottom, u.right, u.bottom}, GSRect{u.left, v.top, v.left, v.bottom},
			 GSRect{v.right, v.top, u.right, v.bottom}})
		if (!r.empty())
			dirty.push_back(GSDirtyRect(r, psm, bw, mask, false));
	UpdateValidity(u, true);
	Update();
}

void GSTextureCache::Target::ResizeValidity(const GSRect& rect)
{
	// An unset area must stay all zero. Clamped into a rectangle that starts at 64 it would gain
	// non-zero edges, and UpdateValidity would no longer see it as unset.
	if (AllZero(valid_rect))
		return;
	valid_rect = ClipInto(valid_rect, rect);
	drawn_rect = ClipInto(drawn_rect, rect);
	RecomputeEndBlock();
}

void GSTextureCache::Target::UpdateDrawnArea(const GSRect& rect, bool can_resize)
{
	// The first drawn area is clipped to valid_rect, so UpdateValidity has to run before this;
	// with nothing valid the drawn area stays empty. Later unions are not clipped.
	if (drawn_rect.empty())
		drawn_rect = ClipInto(rect, valid_rect);
	else if (can_resize)
		drawn_rect = Union(drawn_rect, rect);
}

void GSTextureCache::Target::ResizeDrawnArea(const GSRect& rect)
{
	drawn_rect = ClipInto(drawn_rect, rect);
}

// Only ever sets flags; clearing them is left to the invalidation code. One unmasked bit is enough
// to set a flag: a 32-bit write with fbmsk 0x0F000000 sets valid_alpha_high and valid_rgb but not
// valid_alpha_low. A 16-bit write sets all three whatever the mask.
void GSTextureCache::Target::UpdateValidChannels(u32 psm, u32 fbmsk)
{
	const u32 b = GSLocalMemory::PsmInfo(psm).transferBitsPerPixel;
	if ((b == 32 && (fbmsk & 0x0F000000u) != 0x0F000000u) || b == 16)
		valid_alpha_low = true;
	if ((b == 32 && (fbmsk & 0xF0000000u) != 0xF0000000u) || b == 16)
		valid_alpha_high = true;
	if ((b >= 24 && (fbmsk & 0x00FFFFFFu) != 0x00FFFFFFu) || b == 16)
		valid_rgb = true;
}

// Redraws the texture through shader into a new one, as a draw can't sample the texture it writes
// to. True also covers the cases with nothing to convert, so the callers may flip their mark;
// false leaves the old texture in place.
bool GSTextureCache::Target::ConvertAlpha(ShaderConvert shader)
{
	// Alpha 0 reads the same in both forms.
	if (alpha_max <= 0 || !texture || !g_gs_device)
		return true;
	// The whole texture: past the valid area it may hold what was loaded from local memory, which a
	// read or a growth there takes as it is; the mark covers all of it.
	const GSRect whole = texture->GetRect();
	GSTexture* tex = g_gs_device->CreateLikeAtSize(texture, texture->GetSize(), false, true);
	if (!tex)
	{
		Log::ErrorFmt("TC: Failed to allocate {}x{} texture for alpha conversion", whole.width(), whole.height());
		return false;
	}
	// The source rectangle is in normalised coordinates and the destination in pixels. Mask 15
	// writes all four channels, so colour is carried over along with the converted alpha.
	g_gs_device->StretchRectDirect(texture, GSVector4{0.0f, 0.0f, 1.0f, 1.0f}, tex, GSVector4FromRect(whole), ShaderConvertSelector(shader, 15),
		false);
	// This has to come before RecycleTexture, while the old pointer still identifies the users
	// that must move to the new texture.
	if (g_texture_cache)
		g_texture_cache->FollowTargetTexture(texture, tex, scale);
	RecycleTexture(texture);
	texture = tex;
	return true;
}

// The mark follows the texture: when the conversion cannot be made, the alpha stays as it was and says so.
bool GSTextureCache::Target::RTACorrect()
{
	// The result tells whether the texture now holds corrected alpha, which for a depth target is
	// never the case. RTADecorrect answers the opposite question and so returns true for one.
	if (type != GSTextureCache::RenderTarget)
		return false;
	if (!alpha_corrected && ConvertAlpha(ShaderConvert::RTA_CORRECTION))
		alpha_corrected = true;
	return alpha_corrected;
}

bool GSTextureCache::Target::RTADecorrect()
{
	if (type != GSTextureCache::RenderTarget)
		return true;
	if (alpha_corrected && ConvertAlpha(ShaderConvert::RTA_DECORRECTION))
		alpha_corrected = false;
	return !alpha_corrected;
}

// ---- Target search ----

bool GSTextureCache::BlockRangesIntersect(u32 a_start, u32 a_end, u32 b_start, u32 b_end)
{
	// Only a's wrap is handled, so the range that may run past the end of memory goes in a. With a
	// 16300 to 16500, b 10 to 50 is compared as 16394 to 16434 and meets it.
	if (a_end > GSLocalMemory::BlockCount && b_end < a_start)
	{
		b_start += GSLocalMemory::BlockCount;
		b_end += GSLocalMemory::BlockCount;
	}
	return a_start <= b_end && b_start <= a_end;
}

GSTextureCache::Target* GSTextureCache::FindOverlappingTarget(u32 start, u32 end) const
{
	// Returns the first hit in list order, not the closest or largest overlap.
	for (const FastList<Target*>& list : targets)
	{
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			Target* t = list[i];
			const u32 base = static_cast<u32>(t->TEX0.TBP0);
			const u32 t_end = t->UnwrappedEndBlock();
			u32 s = start, e = end;
			// Each target needs its own shift, so the caller's range is copied to s and e afresh
			// for every one instead of being changed in place.
			if (t_end > GSLocalMemory::BlockCount && e < base)
			{
				s += GSLocalMemory::BlockCount;
				e += GSLocalMemory::BlockCount;
			}
			if (s <= t_end && base <= e)
				return t;
		}
	}
	return nullptr;
}

GSTextureCache::Target* GSTextureCache::FindOverlappingTargetForRect(u32 bp, u32 bw, u32 psm, const GSRect& rect) const
{
	return FindOverlappingTarget(bp, GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, rect));
}

namespace
{
	// Formats whose bits per pixel and swizzle agree read each other's data.
	bool BitCompatible(u32 a, u32 b)
	{
		// Comparing the blockTable pointers is the swizzle test: formats count as alike only when
		// they share the very same table.
		const GSPsmInfo& x = GSLocalMemory::PsmInfo(a);
		const GSPsmInfo& y = GSLocalMemory::PsmInfo(b);
		return x.bitsPerPixel == y.bitsPerPixel && x.blockTable == y.blockTable;
	}
} // namespace

namespace
{
	bool LiesInside(const GSTextureCache::Target* o, const GSTextureCache::Target* t, u32 end, u32 psm)
	{
		// The widths must be equal for the page rows of both targets to line up. The caller
		// supplies end, so the search may use a different limit from t's present end.
		return o != t && o->TEX0.TBW == t->TEX0.TBW && o->TEX0.TBP0 >= t->TEX0.TBP0 && o->UnwrappedEndBlock() <= end &&
			   BitCompatible(static_cast<u32>(o->TEX0.PSM), psm);
	}
} // namespace

GSTextureCache::Target* GSTextureCache::FindTargetInsideTarget(const Target* t, int type, u32 psm) const
{
	const FastList<Target*>& list = targets[type];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		if (LiesInside(list[i], t, t->UnwrappedEndBlock(), psm))
			return list[i];
	}
	return nullptr;
}

std::vector<GSTextureCache::Target*> GSTextureCache::FindTargetsInsideTarget(const Target* t, int type, u32 psm, u32 end) const
{
	std::vector<Target*> found;
	const FastList<Target*>& list = targets[type];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		if (LiesInside(list[i], t, end, psm))
			found.push_back(list[i]);
	}
	return found;
}

// Translates r from m's pixel coordinates into t's, using the page distance between their bases.
// An all-zero result means it can't be placed: m starts earlier, is not on a page boundary
// relative to t, or has another width.
GSRect GSTextureCache::PlaceInsideTarget(const Target* t, const Target* m, const GSRect& r)
{
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), mbp = static_cast<u32>(m->TEX0.TBP0);
	if (r.empty() || mbp < tbp || ((mbp - tbp) & 31) != 0 || m->TEX0.TBW != t->TEX0.TBW)
		return {0, 0, 0, 0};
	const GSIntPair pg = GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).pageSize;
	const u32 per_row = std::max<u32>(std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1) * 64 / static_cast<u32>(pg.x), 1);
	// With TBW 10, 64x32 pages and a distance of 352 blocks, the page is 11 and per_row 10, so the
	// offset is (64, 32). A rectangle {0, 0, 100, 50} then lands at {64, 32, 164, 82}.
	const u32 page = (mbp - tbp) / 32;
	const s32 ox = static_cast<s32>(page % per_row) * pg.x, oy = static_cast<s32>(page / per_row) * pg.y;
	// Past the end of a page row the pages carry on in the next one.
	if (r.left < 0 || r.top < 0 || r.right + ox > static_cast<s32>(per_row) * pg.x)
		return {0, 0, 0, 0};
	return {r.left + ox, r.top + oy, r.right + ox, r.bottom + oy};
}

GSTextureCache::Target* GSTextureCache::FindTargetByBPAndWidth(u32 bp, u32 bw, int type, u32 min_end)
{

	FastList<Target*>& list = targets[type];
	// A width of 0 is treated as 1 on both sides, which also keeps the modulo below from dividing
	// by zero.
	const u32 want_bw = std::max(bw, 1u);
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* t = list[i];
		const u32 t_bw = std::max(static_cast<u32>(t->TEX0.TBW), 1u);
		const u32 base = static_cast<u32>(t->TEX0.TBP0);
		bool match = t_bw == want_bw && base == bp;
		// A base inside the target is accepted only at the start of one of its page rows. With
		// base 0 and t_bw 10, bp 640 is page 20 and matches, while bp 352 is page 11 and does not.
		if (!match && settings.TextureInsideTargetLevel != 0 && (bp & 31) == 0 && base < bp)
			match = (((bp - base) >> 5) % t_bw) == 0;
		// Nothing above checks that bp lies before the target's end; min_end is what turns down a
		// target that stops too early.
		if (!match || t->UnwrappedEndBlock() < min_end)
			continue;
		// A hit moves to the front, so searches depend on recent use. The loop index is stale
		// after Erase, which is harmless because the method returns at once.
		list.Erase(i);
		list.InsertFront(t);
		return t;
	}
	return nullptr;
}

GSTextureCache::Target* GSTextureCache::FindTargetByBP(u32 bp, u32 psm) const
{
	const FastList<Target*>& list = targets[GSLocalMemory::PsmInfo(psm).isDepth ? DepthStencil : RenderTarget];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* t = list[i];
		u32 t_psm = static_cast<u32>(t->TEX0.PSM);
		// Clearing the low bit turns a 24-bit format into its 32-bit partner, PSMCT24 (1) into
		// PSMCT32 (0) and PSMZ24 (0x31) into PSMZ32 (0x30). A target that has gained alpha is thus
		// compared with its alpha bits included.
		if (t->valid_alpha_low || t->valid_alpha_high)
			t_psm &= ~1u;
		if (!GSUtil::HasSharedBits(t_psm, psm))
			continue;
		const u32 base = static_cast<u32>(t->TEX0.TBP0);
		if (base == bp || (settings.TextureInsideTargetLevel != 0 && base < bp && bp < t->UnwrappedEndBlock()))
			return t;
	}
	return nullptr;
}

bool GSTextureCache::HasTargetInFrontAt(u32 bp)
{
	for (FastList<Target*>& list : targets)
	{
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			Target* t = list[i];
			// Besides answering, a match is moved to the front of its list, so the call changes
			// the order that later searches see.
			if (t->TEX0.TBP0 == bp && t->has_32bit_data)
			{
				list.Erase(i);
				list.InsertFront(t);
				return true;
			}
		}
	}
	return false;
}

GSIntPair GSTextureCache::GetTargetSize(u32 bp, u32 bw, u32 psm, int width, int height, bool grow)
{
	// The key packs bp into bits 0 to 13, bw into 14 to 19 and psm from 20 up; a larger bp or bw
	// would spill into the next field and mix up entries.
	const u32 bits = bp | (bw << 14) | (psm << 20);
	for (u16 i = target_heights.Begin(); i != target_heights.End(); i = target_heights.Next(i))
	{
		// This is a copy, since the element is erased and inserted again at the front; changes
		// made to it count only through that InsertFront.
		TargetHeightElem e = target_heights[i];
		if (e.bits != bits)
			continue;
		if (grow)
		{
			e.width = std::max(e.width, width);
			e.height = std::max(e.height, height);
		}
		e.age = 0;
		target_heights.Erase(i);
		target_heights.InsertFront(e);
		// The remembered size wins over the requested one: without grow the result may be smaller
		// than asked for, and with grow it is at least as large in both directions.
		return {e.width, e.height};
	}
	target_heights.InsertFront(TargetHeightElem{bits, width, height, 0});
	return {width, height};
}

// Only computes sizes and leaves t alone. For a 640x224 target, a request of 512x448 at scale 2
// gives narrower false, lower true, a new size of 640x448, 1280x896 scaled, and an old rectangle
// of 1280x448. Fractions round up, so 225 lines at 1.5 take 338.
GSTextureCache::TargetGrowth GSTextureCache::ComputeTargetGrowth(int width, int height, float scale, const Target* t)
{
	TargetGrowth g;
	g.narrower = t->unscaled_size.x < width;
	g.lower = t->unscaled_size.y < height;
	g.new_unscaled_size = {std::max(t->unscaled_size.x, width), std::max(t->unscaled_size.y, height)};
	g.new_scaled_size = {static_cast<int>(std::ceil(g.new_unscaled_size.x * scale)), static_cast<int>(std::ceil(g.new_unscaled_size.y * scale))};
	g.old_scaled_rect = {0, 0, static_cast<int>(std::ceil(t->unscaled_size.x * scale)), static_cast<int>(std::ceil(t->unscaled_size.y * scale))};
	return g;
}

// ---- Targets inside targets; software-drawn writes ----

void GSTextureCache::CopyTargetIntoTarget(Target* t, Target* m, const GSRect& from, const GSRect& at)
{
	if (from.empty() || at.empty() || !t->texture || !m->texture)
		return;
	// The source is normalised by m's texture and scaled by m's scale, while the destination uses
	// t's scale in pixels, so the two targets may differ in scale. At scale 2 in a 1280 pixel wide
	// texture, a right edge of 320 becomes 0.5.
	const float mw = static_cast<float>(m->texture->GetWidth()), mh = static_cast<float>(m->texture->GetHeight());
	const GSVector4 sr{from.left * m->scale / mw, from.top * m->scale / mh, from.right * m->scale / mw, from.bottom * m->scale / mh};
	const GSVector4 dr{at.left * t->scale, at.top * t->scale, at.right * t->scale, at.bottom * t->scale};
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM), mpsm = static_cast<u32>(m->TEX0.PSM);
	bool alpha = false;
	if (t->type == DepthStencil)
		g_gs_device->StretchRectConvertRects(m->texture, sr, t->texture, dr, false, 32, 32);
	else
	{
		// Only the channels m holds go across, in the alpha form t keeps.
		alpha = (m->valid_alpha_low || m->valid_alpha_high) && (GSUtil::GetChannelMask(tpsm) & 8) && (GSUtil::GetChannelMask(mpsm) & 8);
		// Rgb alone gives 7, rgb with alpha 15. With 0 there is nothing to draw, but the areas and
		// last_draw below are still updated.
		const u8 mask = static_cast<u8>((m->valid_rgb ? 7 : 0) | (alpha ? 8 : 0));
		ShaderConvert shader = ShaderConvert::COPY;
		if (alpha && m->alpha_corrected != t->alpha_corrected)
			shader = t->alpha_corrected ? ShaderConvert::RTA_CORRECTION : ShaderConvert::RTA_DECORRECTION;
		if (mask != 0)
			g_gs_device->StretchRectDirect(m->texture, sr, t->texture, dr, ShaderConvertSelector(shader, mask), false);
	}
	t->CopyDepthRange(at, m, from);
	t->valid_rgb |= m->valid_rgb;
	if (alpha || t->type == DepthStencil)
	{
		t->valid_alpha_low |= m->valid_alpha_low;
		t->valid_alpha_high |= m->valid_alpha_high;
	}
	if (alpha)
	{
		// t now holds alpha from both targets, so its range widens to cover both; 0 to 64 joined
		// with 32 to 128 becomes 0 to 128.
		t->alpha_min = std::min(t->alpha_min, m->alpha_min);
		t->alpha_max = std::max(t->alpha_max, m->alpha_max);
		t->alpha_varies |= m->alpha_varies || t->alpha_min != t->alpha_max;
	}
	// Validity goes first because a first drawn area is clipped to it.
	t->UpdateValidity(at, true);
	t->UpdateDrawnArea(at, true);
	// t must count as no older than what it took in, or later comparisons by last_draw would treat
	// its new content as stale.
	t->last_draw = std::max(t->last_draw, m->last_draw);
}

void GSTextureCache::NoteCopiedIntoGrownTarget(Target* m)
{
	// TEX0 is kept beside the pointer so that the later drop can tell whether the target is still
	// the one noted here.
	copied_into_grown.push_back({m, m->TEX0.U64});
}

void GSTextureCache::DropTargetsCopiedIntoGrownTargets()
{
	for (const auto& [m, tex0] : copied_into_grown)
	{
		// Only a target still listed as it was: something on the way may have dropped it already.
		for (int type = 0; type < 2; type++)
		{
			FastList<Target*>& list = targets[type];
			u16 at = list.End();
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			{
				// Only the pointer is compared until it is found in a list; m may already have
				// been destroyed and must not be dereferenced before that.
				if (list[i] == m)
				{
					at = i;
					break;
				}
			}
			if (at == list.End())
				continue;
			// A different TEX0 means the target was reused, or a new one was allocated at the same
			// address; it is then left alone.
			if (m->TEX0.U64 == tex0)
			{
				const u32 bp = static_cast<u32>(m->TEX0.TBP0), bpp = GSLocalMemory::PsmInfo(static_cast<u32>(m->TEX0.PSM)).bitsPerPixel;
				FastList<Target*>& other = targets[1 - type];
				for (u16 j = other.Begin(); j != other.End(); j = other.Next(j))
				{
					if (other[j]->TEX0.TBP0 == bp && GSLocalMemory::PsmInfo(static_cast<u32>(other[j]->TEX0.PSM)).bitsPerPixel == bpp)
					{
						// The twin in the other list can no longer rely on m for its rgb once m is
						// gone.
						other[j]->twin_holds_rgb = false;
						break;
					}
				}
				list.Erase(at);
				DestroyTarget(m);
			}
			break;
		}
	}
	copied_into_grown.clear();
}

// Folds the targets of t's type that lie within its blocks into t. Each one that passes the checks
// is dropped, whether or not its pixels were copied first.
void GSTextureCache::CopyNewerOverlappingTargets(Target* t, Source* src)
{

	if (settings.TextureInsideTargetLevel == 0)
		return;
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1);
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
	FastList<Target*>& list = targets[t->type];
	for (u16 i = list.Begin(); i != list.End();)
	{
		// The successor is read before the body runs, as the entry may be erased below.
		const u16 next = list.Next(i);
		const u16 index = i;
		Target* m = list[i];
		i = next;
		if (m == t)
			continue;
		const u32 mbp = static_cast<u32>(m->TEX0.TBP0);
		const u32 mbw = std::max<u32>(static_cast<u32>(m->TEX0.TBW), 1);
		if (mbp < tbp || m->UnwrappedEndBlock() > t->UnwrappedEndBlock() || (mbw != tbw && mbw != 1) ||
			GSLocalMemory::PsmInfo(static_cast<u32>(m->TEX0.PSM)).bitsPerPixel != ti.bitsPerPixel)
			continue;
		const u32 page = (mbp - tbp) / 32;
		const u32 col = page % tbw, row = page / tbw;
		const u32 m_pages_wide = std::max<u32>(static_cast<u32>(m->unscaled_size.x) / static_cast<u32>(ti.pageSize.x), 1);
		// A target that would run past the end of t's page row has no single rectangle there. With
		// tbw 10, one starting in column 1 may be at most 9 pages wide.
		if (col + m_pages_wide > tbw)
			continue;

		const bool meets = !Intersect(m->valid_rect, t->valid_rect).empty();
		// CopyTargetIntoTarget raises t->last_draw, so later entries in this loop are measured
		// against the newest content copied so far.
		if ((m->last_draw > t->last_draw || !meets) && !m->drawn_rect.empty())
		{
			// Pending dirty areas have to reach m's texture before it is read.
			m->Update();
			const s32 ox = static_cast<s32>(col) * ti.pageSize.x, oy = static_cast<s32>(row) * ti.pageSize.y;
			const GSRect d = m->drawn_rect;
			CopyTargetIntoTarget(t, m, d, GSRect{d.left + ox, d.top + oy, d.right + ox, d.bottom + oy});
		}
		if (src && src->from_target == m)
		{
			// The source keeps the dropped target's texture as its own, or the copy it already owns.
			if (src->shared_texture && src->texture == m->texture)
			{
				src->shared_texture = false;
				src->samples_target_texture = false;
				m->texture = nullptr;
			}
			// The source must be pointed at t before m is destroyed, or it would keep a dangling
			// from_target.
			src->from_target = t;
		}
		list.Erase(index);
		DestroyTarget(m);
	}
}

void GSTextureCache::InvalidateTargetsForBlockRange(u32 start, u32 end, u32 psm, u32 bw, u32 fbmsk, bool colour_only)
{

	const GSPsmInfo& wi = GSLocalMemory::PsmInfo(psm);
	// A 24-bit write leaves the top byte alone, and a single masked alpha bit is enough to treat
	// the old alpha as still in use.
	const bool keep_alpha = wi.transferBitsPerPixel == 24 || (fbmsk & 0xFF000000u) != 0;
	for (int type = 0; type < (colour_only ? 1 : 2); type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			const u16 index = i;
			Target* t = list[i];
			i = next;
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
			const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
			if (colour_only && tbp == start)
				continue;
			if (!BlockRangesIntersect(tbp, t->UnwrappedEndBlock(), start, end))
				continue;
			const bool same_depth = ti.transferBitsPerPixel == wi.transferBitsPerPixel;
			const bool depth_match = t->type == DepthStencil && GSUtil::HasCompatibleBits(psm, tpsm) && t->TEX0.TBW == bw;
			// True when the write begins at the target's base, however short it is, or when it
			// covers the target entirely.
			const bool starts_or_covers = start == tbp || (start <= tbp && end >= t->UnwrappedEndBlock());
			if (!depth_match && !starts_or_covers)
			{
				if (std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1) == std::max(bw, 1u) && same_depth)
				{
					// The written page rows of the valid area become dirty.
					const u32 row_blocks = std::max<u32>(std::max(bw, 1u) * 64 / static_cast<u32>(ti.pageSize.x), 1) * 32;
					// With bw 10 and 64x32 pages a page row is 320 blocks. For tbp 0, a write of
					// blocks 700 to 900 gives first 64 and last 96, so one page row is reloaded.
					// Taking the larger of start and tbp keeps the unsigned subtraction from
					// wrapping when the write begins earlier.
					const s32 first = static_cast<s32>((std::max(start, tbp) - tbp) / row_blocks) * ti.pageSize.y;
					const s32 last = static_cast<s32>((end - tbp) / row_blocks + 1) * ti.pageSize.y;
					const GSRect rows = Intersect(t->valid_rect, GSRect{t->valid_rect.left, first, t->valid_rect.right, last});
					t->AddDirtyRectangle(rows, tpsm, static_cast<u32>(t->TEX0.TBW), GSUtil::GetFrameChannelMask(psm, fbmsk));
				}
				// A colour target hit only in part survives with its sources and flags untouched;
				// a depth target goes on to be trimmed or dropped.
				if (t->type == RenderTarget)
					continue;
			}
			if (t->type == DepthStencil && tbp < start && start < t->end_block)
			{
				// Keep the rows wholly before the write.
				s32 bottom = t->valid_rect.bottom & ~1;
				// The end block has no simple inverse for a rectangle, so the bottom edge is moved
				// up two lines at a time until the end no longer passes start. The valid area may
				// end up empty, but the target stays listed.
				while (bottom > t->valid_rect.top &&
					   GSLocalMemory::GetEndBlockAddress(tbp, static_cast<u32>(t->TEX0.TBW), tpsm,
						   GSRect{t->valid_rect.left, t->valid_rect.top, t->valid_rect.right & ~1, bottom}) > start)
					bottom -= 2;
				t->valid_rect.bottom = bottom;
				t->drawn_rect = Intersect(t->drawn_rect, t->valid_rect);
				t->RecomputeEndBlock();
				continue;
			}
			// The sources are gathered first because RemoveAt changes all_sources, which can't be
			// done while iterating over it. They have to go before the target they point to is
			// destroyed.
			std::vector<Source*> dependents;
			for (Source* s : source_map.all_sources)
				if (s->from_target == t)
					dependents.push_back(s);
			for (Source* s : dependents)
				source_map.RemoveAt(s);
			if (t->type == DepthStencil || starts_or_covers)
			{
				// A channel survives only a write of the same bit depth that masks at least part
				// of it. A 32-bit write with fbmsk 0x00FFFFFF over a 32-bit target keeps rgb and
				// clears both alpha flags.
				t->valid_alpha_low = t->valid_alpha_low && keep_alpha && same_depth;
				t->valid_alpha_high = t->valid_alpha_high && keep_alpha && same_depth;
				t->valid_rgb = t->valid_rgb && (fbmsk & 0xFFFFFFu) != 0 && same_depth;
				t->twin_holds_rgb = false;
			}
			if (t->type == DepthStencil || !(t->valid_rgb || t->valid_alpha_low || t->valid_alpha_high))
			{
				FastList<Target*>& other = targets[1 - type];
				for (u16 j = other.Begin(); j != other.End(); j = other.Next(j))
				{
					Target* o = other[j];
					// The twin goes too only if it is older than t and has the same base, depth
					// and channels; a twin drawn later holds newer data and is kept.
					if (o->TEX0.TBP0 == t->TEX0.TBP0 && GSLocalMemory::PsmInfo(static_cast<u32>(o->TEX0.PSM)).transferBitsPerPixel == ti.transferBitsPerPixel &&
						o->last_draw < t->last_draw && GSUtil::GetChannelMask(static_cast<u32>(o->TEX0.PSM)) == GSUtil::GetChannelMask(tpsm))
					{
						o->twin_holds_rgb = false;
						// A 24-bit depth target says nothing about the top byte, so its colour
						// twin loses only rgb and may keep its alpha.
						if (t->type == DepthStencil && ti.transferBitsPerPixel == 24)
							o->valid_rgb = false;
						else
						{
							// Erasing here leaves the outer loop's next index intact, because it
							// belongs to the other list.
							other.Erase(j);
							DestroyTarget(o);
						}
						break;
					}
				}
				list.Erase(index);
				DestroyTarget(t);
				continue;
			}
			if (colour_only && GSUtil::HasCompatibleBits(psm, tpsm))
			{
				// The written channels come back from local memory.
				const u32 mask = GSUtil::GetFrameChannelMask(psm, fbmsk);
				t->AddDirtyRectangle(t->valid_rect, tpsm, static_cast<u32>(t->TEX0.TBW), mask);
				// The flags cleared above are set again for the channels now queued for loading; a
				// mask of 8 restores just the two alpha halves.
				if (mask & 7)
					t->valid_rgb = true;
				if (mask & 8)
					t->valid_alpha_low = t->valid_alpha_high = true;
			}
		}
	}
}
