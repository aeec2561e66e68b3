// Writes to local memory: what they make stale, and the read-backs before the guest reads it.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/Clut/GSClut.h"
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

// ---- Local-memory invalidation ----

void GSTextureCache::Target::AddDirtyRectangle(const GSRect& rect, u32 psm, u32 bw, u32 rgba, bool requires_linear)
{
	if (rect.empty())
		return;
	GSRect r = rect;
	bool merged = false;
	// The list is walked from the back because merging erases entries. Only entries of the same
	// format, width and channels are candidates; r grows with each merge, and the result goes to
	// the end of the list.
	for (size_t i = dirty.size(); i-- > 0;)
	{
		const GSDirtyRect& d = dirty[i];
		if (d.psm != psm || d.bw != bw || d.rgba != rgba)
			continue;
		if (!merged && r.left >= d.rect.left && r.top >= d.rect.top && r.right <= d.rect.right && r.bottom <= d.rect.bottom)
			return;
		const GSRect a = Intersect(d.rect, valid_rect), b = Intersect(r, valid_rect);
		const bool columns = a.left == b.left && a.right == b.right && a.top <= b.bottom && b.top <= a.bottom;
		const bool rows = a.top == b.top && a.bottom == b.bottom && a.left <= b.right && b.left <= a.right;
		const auto contains = [](const GSRect& x, const GSRect& y) {
			return x.left <= y.left && x.top <= y.top && x.right >= y.right && x.bottom >= y.bottom;
		};
		if (columns || rows || contains(a, b) || contains(b, a))
		{
			r = Union(r, d.rect);
			dirty.erase(dirty.begin() + static_cast<std::ptrdiff_t>(i));
			merged = true;
		}
	}
	dirty.push_back(GSDirtyRect(r, psm, bw, rgba, requires_linear));

	// Drawn pixels that one write replaces whole are no longer only here. The
	// rectangle is the write's own, not widened to blocks: pixels beside it
	// in the same blocks keep what the draw left.
	const u32 all = GSUtil::GetChannelMask(static_cast<u32>(TEX0.PSM));
	const GSRect& d = drawn_rect;
	for (const GSDirtyRect& e : dirty)
	{
		if (d.empty())
			break;
		// One entry must cover the drawn area in all the channels of the target's format; two
		// halves do not count. Since d refers to drawn_rect, clearing it ends the loop at the next
		// test.
		const GSRect w = e.GetDirtyRect(static_cast<u32>(TEX0.U64), false);
		if ((e.rgba & all) == all && w.left <= d.left && w.top <= d.top && w.right >= d.right && w.bottom >= d.bottom)
			drawn_rect = {0, 0, 0, 0};
	}
}

// True means that pending writes replace the asked channels over the whole valid area, so callers
// can drop the target or skip work on it. Exactly one pending rectangle is required: two halves
// that cover the target together give false.
bool GSTextureCache::Target::IsFullyDirty(u32 mask)
{
	if (dirty.size() != 1)
		return false;
	const GSDirtyRect& d = dirty[0];
	const GSRect r = d.GetDirtyRect(static_cast<u32>(TEX0.U64), false);
	const auto covers = [&r](const GSRect& v) { return r.left <= v.left && r.top <= v.top && r.right >= v.right && r.bottom >= v.bottom; };
	if ((d.rgba & mask) == mask && covers(valid_rect))
	{
		// Alpha alone over a full-colour target: the colour stays, the alpha is gone.
		if (mask == 8 && TEX0.PSM == PSMCT32)
		{
			valid_alpha_low = valid_alpha_high = false;
			return false;
		}
		return true;
	}
	// When the twin holds the RGB, it is enough that the write covers the drawn area, whatever
	// channels it has.
	return twin_holds_rgb && covers(drawn_rect);
}

// This is more than a query, since it can turn a 24-bit target into a 32-bit one. The formats that
// live in the alpha byte look just at the alpha halves, and PSMT4 wants everything, whatever the
// two flags ask.
bool GSTextureCache::Target::HasValidBitsForFormat(u32 psm, bool needs_colour, bool needs_alpha)
{
	switch (psm)
	{
		case PSMT4: return valid_rgb && valid_alpha_low && valid_alpha_high;
		case PSMT8H: return valid_alpha_low || valid_alpha_high;
		case PSMT4HL: return valid_alpha_low;
		case PSMT4HH: return valid_alpha_high;
		default: break;
	}
	bool alpha = valid_alpha_low || valid_alpha_high;
	if (needs_alpha && !alpha && valid_rgb && TEX0.PSM == PSMCT24 && GSLocalMemory::PsmInfo(psm).bitsPerPixel == 32)
	{
		// Read as 32-bit: the alpha comes from local memory.
		TEX0.PSM = PSMCT32;
		if (!(dirty.GetDirtyChannels() & 8))
			AddDirtyRectangle(valid_rect, PSMCT32, static_cast<u32>(TEX0.TBW), 8);
		alpha = true;
	}
	return !(needs_colour && !valid_rgb) && !(needs_alpha && !alpha);
}

// Restates a write made in one layout as dirty rectangles in the target's own layout, so that the
// target can be refilled in its own format. Blocks are matched by memory address, not by their
// position in the picture.
void GSTextureCache::AddDirtyRectForWrite(u32 bp, u32 psm, u32 bw, Target* t, const GSRect& r)
{
	if (r.empty())
		return;
	const u32 write_mask = GSUtil::GetChannelMask(psm);
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM), tbw = static_cast<u32>(t->TEX0.TBW), tbp = static_cast<u32>(t->TEX0.TBP0);
	const u32 start = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, r);
	u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, r);
	u32 s = start;
	// The target wraps round the end of memory, so both ends of the write move up by the whole
	// memory size: for a target at 0x3F00, a write at 0x40 becomes 0x4040 and compares correctly
	// with the unwrapped end.
	if (s < tbp && t->UnwrappedEndBlock() >= GSLocalMemory::BlockCount)
	{
		s += GSLocalMemory::BlockCount;
		end += GSLocalMemory::BlockCount;
	}
	if (s <= tbp && end >= t->UnwrappedEndBlock())
	{
		t->AddDirtyRectangle(t->valid_rect, tpsm, tbw, write_mask);
		return;
	}

	// Where each block of the target's layout lies, then the target blocks the write touches, page by page.
	const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
	const GSPsmInfo& wi = GSLocalMemory::PsmInfo(psm);
	const s32 w = std::max(t->unscaled_size.x, t->valid_rect.right), h = std::max(t->unscaled_size.y, t->valid_rect.bottom);
	std::vector<u32> where(GSLocalMemory::BlockCount, 0);
	const GSOffset toff(tbp, tbw, tpsm);
	for (s32 y = 0; y < h; y += ti.blockSize.y)
		for (s32 x = 0; x < w; x += ti.blockSize.x)
		{
			// Zero means that no target block lies at the address, hence the 1 added: column 3,
			// row 2 is stored as 0x20004 and taken apart below after subtracting 1. The first
			// block to claim an address keeps it.
			u32& slot = where[static_cast<u32>(toff.GetBlockPointer(x, y, static_cast<s32>(tbp), static_cast<s32>(tbw)))];
			if (slot == 0)
				slot = 1 + static_cast<u32>(x / ti.blockSize.x) + (static_cast<u32>(y / ti.blockSize.y) << 16);
		}
	std::unordered_map<u32, GSRect> pieces;
	const s32 bpx = ti.pageSize.x / ti.blockSize.x, bpy = ti.pageSize.y / ti.blockSize.y;
	const GSOffset woff(bp, bw, psm);
	// Steps go to the next block edge, so an unaligned start still visits each block once: with
	// blocks 8 wide, left 5 gives 5, 8, 16.
	for (s32 y = r.top; y < r.bottom; y = (y / wi.blockSize.y + 1) * wi.blockSize.y)
		for (s32 x = r.left; x < r.right; x = (x / wi.blockSize.x + 1) * wi.blockSize.x)
		{
			const u32 slot = where[static_cast<u32>(woff.GetBlockPointer(x, y, static_cast<s32>(bp), static_cast<s32>(bw)))];
			if (slot == 0)
				continue;
			const s32 bx = static_cast<s32>((slot - 1) & 0xFFFF), by = static_cast<s32>((slot - 1) >> 16);
			const GSRect block{bx * ti.blockSize.x, by * ti.blockSize.y, (bx + 1) * ti.blockSize.x, (by + 1) * ti.blockSize.y};
			const u32 page = static_cast<u32>(bx / bpx) | (static_cast<u32>(by / bpy) << 16);
			auto [it, fresh] = pieces.emplace(page, block);
			if (!fresh)
				it->second = Union(it->second, block);
		}
	// The map has no fixed order, so the pages are sorted by row and then column before they reach
	// AddDirtyRectangle, where the order affects what merges.
	std::vector<std::pair<u32, GSRect>> ordered(pieces.begin(), pieces.end());
	std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
		return (a.first >> 16) != (b.first >> 16) ? (a.first >> 16) < (b.first >> 16) : (a.first & 0xFFFF) < (b.first & 0xFFFF);
	});
	for (const auto& [page, rect] : ordered)
		t->AddDirtyRectangle(Intersect(rect, t->valid_rect), tpsm, tbw, write_mask);
}

// Tells whether a rectangle in one layout can be carried over to the other. p and tp are pages per
// row: 640 pixels are 5 pages of 128 or 10 of 64, and with unequal counts a read over several page
// rows would land in scattered places.
bool GSTextureCache::CanTranslateRead(u32 bp, u32 bw, u32 psm, const GSRect& r, u32 tbp, u32 tpsm, u32 tbw)
{
	const GSPsmInfo& a = GSLocalMemory::PsmInfo(psm);
	const GSPsmInfo& b = GSLocalMemory::PsmInfo(tpsm);
	bw = std::max(bw, 1u);
	tbw = std::max(tbw, 1u);
	const u32 p = std::max(bw * 64 / static_cast<u32>(a.pageSize.x), 1u);
	const u32 tp = std::max(tbw * 64 / static_cast<u32>(b.pageSize.x), 1u);
	const bool same_bpp = a.bitsPerPixel == b.bitsPerPixel;
	// A base with any of its low five bits set lies inside a page and shifts the blocks within
	// pages. That is accepted only at the target's own base, or with equal pixel size and width.
	if ((bp & 31) != 0 && bp != tbp && (!same_bpp || bw != tbw))
		return false;
	const bool page_aligned = (r.left % a.pageSize.x) == 0 && (r.top % a.pageSize.y) == 0 && (r.right % a.pageSize.x) == 0 &&
	                          (r.bottom % a.pageSize.y) == 0;
	const bool one_page = r.width() <= a.pageSize.x && r.height() <= a.pageSize.y;
	const auto three = [&]() {
		return p == tp || (tp >= p && r.width() <= static_cast<s32>(bw * 64) && r.height() <= a.pageSize.y) || (page_aligned && one_page);
	};
	if (same_bpp)
		return three();
	if ((r.left % a.pageSize.x) != 0 || (r.top % a.pageSize.y) != 0)
		return false;
	if (three())
		return true;
	return page_aligned && r.left == 0 && r.width() == static_cast<s32>(bw * 64);
}

namespace
{
	void DoomSource(std::vector<GSTextureCache::Source*>& doomed, GSTextureCache::Source* s)
	{
		// A source can sit on the lists of several pages and so be met more than once; listing it
		// once keeps it from being removed twice.
		if (std::find(doomed.begin(), doomed.end(), s) == doomed.end())
			doomed.push_back(s);
	}
} // namespace

// Collects the sources to remove instead of removing them, since removal would change the page
// lists being walked. Sources filled from local memory can survive with this page marked stale;
// those sampling a target go when the write starts at either base or overlaps them.
void GSTextureCache::InvalidatePageSources(u32 page, u32 bp, u32 bw, u32 psm, const GSRect& r, std::vector<Source*>& doomed)
{
	const FastList<Source*>& list = source_map.pages[page];
	for (u16 j = list.Begin(); j != list.End(); j = list.Next(j))
	{
		Source* s = list[j];
		if (!GSUtil::HasSharedBits(psm, static_cast<u32>(s->TEX0.PSM)))
			continue;
		if (!s->from_targets)
		{
			if (!s->hash_cache_entry && (!settings.UserHacks_DisablePartialInvalidation || !s->repeating))
			{
				if (s->valid_bits && (settings.TexturePreloadLevel == 0 || IsLargeTexture(s->TEX0)))
				{
					if (s->repeating && s->page_blocks)
					{
						for (const auto& [index, keep] : (*s->page_blocks)[page])
							s->valid_bits[index & 511] &= keep;
					}
					else
						s->valid_bits[page] = 0;
				}
				s->complete = 0;
			}
			else
				DoomSource(doomed, s);
		}
		else if (bp == s->TEX0.TBP0 || bp == s->from_target_TEX0.TBP0 ||
				 CheckOverlap(static_cast<u32>(s->TEX0.TBP0), s->UnwrappedEndBlock(), bp, bw, psm, r))
			DoomSource(doomed, s);
	}
}

// off and r describe the area written. With target false only cached sources are dropped; with
// true, colour and depth targets also get the area marked dirty, and those whose contents are
// wholly replaced are removed.
void GSTextureCache::InvalidateVideoMem(const GSOffset& off, const GSRect& r, bool target)
{

	const u32 bp = static_cast<u32>(off.bp), psm = static_cast<u32>(off.psm);
	const u32 bw = static_cast<u32>(off.bwPages) << (off.pageShiftX - 6);
	const u32 start = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, r);
	const u32 end = r.empty() ? start : GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, r);

	std::vector<Source*> doomed;
	const auto doom = [&doomed](Source* s) { DoomSource(doomed, s); };
	if (!target)
	{
		// The extra 31 pays for a start in mid-page: blocks 31 to 33 give (2 + 62) / 32 = 2 pages,
		// 0 and 1. The page number wraps at 512.
		const u32 count = (end - start + 31 + 31) / 32;
		for (u32 i = 0; i < count && i < 512; i++)
		{
			const FastList<Source*>& list = source_map.pages[((start >> 5) + i) & 511];
			for (u16 j = list.Begin(); j != list.End(); j = list.Next(j))
			{
				Source* s = list[j];
				const u32 sbp = static_cast<u32>(s->TEX0.TBP0), spsm = static_cast<u32>(s->TEX0.PSM);
				if (!s->from_targets ? (GSUtil::HasSharedBits(psm, spsm) && sbp < end && start < s->UnwrappedEndBlock()) :
				                       GSUtil::HasSharedBitsAt(bp, psm, static_cast<u32>(s->from_target_TEX0.TBP0), spsm))
					doom(s);
			}
		}
		if (bw > 15 && bp + 16 * bw < GSLocalMemory::BlockCount)
		{
			const u32 far = bp + 16 * bw;
			const FastList<Source*>& list = source_map.pages[(far >> 5) & 511];
			for (u16 j = list.Begin(); j != list.End(); j = list.Next(j))
				if (GSUtil::HasSharedBitsAt(static_cast<u32>(list[j]->TEX0.TBP0), static_cast<u32>(list[j]->TEX0.PSM), far, psm))
					doom(list[j]);
		}
	}

	ForEachPage(off.GetPageWalker(r), [&](u32 page) { InvalidatePageSources(page, bp, bw, psm, r, doomed); });
	for (Source* s : doomed)
		source_map.RemoveAt(s);

	if (!target)
		return;
	const u32 l = GSUtil::GetChannelMask(psm);
	for (int type = 0; type < 2; type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			i = next;
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
			if ((tbp > bp && tbp > end) || t->UnwrappedEndBlock() < bp)
				continue;
			bool drop = false;
			// With the same base and width and a compatible format, the written rectangle can
			// usually be used as it stands. In the next case, where just some bits are shared,
			// AddDirtyRectForWrite has to find the touched blocks by address.
			if (GSUtil::HasSharedBits(psm, tpsm) && tbp == bp && GSUtil::HasCompatibleBits(psm, tpsm) &&
				std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1) == std::max(bw, 1u))
			{
				if (type == DepthStencil && temporary_z && temporary_z_info.ZBP == tbp)
					InvalidateTemporaryZ();
				const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
				// Whole blocks only where the write's layout differs: a write in
				// the target's own format replaces its own pixels and no others.
				if (info.isDepth && psm != tpsm && r.width() <= info.pageSize.x / 2 && r.height() <= info.pageSize.y / 2)
					AddDirtyRectForWrite(bp, psm, bw, t, r);
				else
					t->AddDirtyRectangle(r, psm, bw, l);
				drop = t->IsFullyDirty(GSUtil::GetChannelMask(tpsm));
			}
			else if (GSUtil::HasSharedBits(psm, tpsm))
			{
				if (t->Overlaps(bp, bw, psm, r))
				{
					AddDirtyRectForWrite(bp, psm, bw, t, r);
					drop = t->IsFullyDirty(l);
				}
			}
			else if (l == 8 && (tpsm & 0xF) == 1 && t->Overlaps(bp, bw, psm, r))
			{
				// The target is in a 24-bit format, whose pixels do not include the written byte.
				// Nothing has to be reloaded, but the alpha halves that were overwritten can no
				// longer be taken from the target.
				if (psm == PSMT8H)
					t->valid_alpha_low = t->valid_alpha_high = false;
				else if (psm == PSMT4HH)
					t->valid_alpha_high = false;
				else if (psm == PSMT4HL)
					t->valid_alpha_low = false;
			}
			if (drop)
				RemoveTarget(t);
		}
	}
}

void GSTextureCache::InvalidateTargetsOfTypeAtBP(int type, u32 bp, u32 psm, u32 fbmsk, bool only_with_dirty)
{
	FastList<Target*>& list = targets[type];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* t = list[i];
		if (t->TEX0.TBP0 != bp || (only_with_dirty && t->dirty.empty()))
			continue;
		const u32 bits = GSLocalMemory::PsmInfo(psm).transferBitsPerPixel;
		// A set bit in fbmsk protects that bit. With a 32-bit format, 0xFF000000 keeps both alpha
		// halves and drops RGB, and 0x00FFFFFF keeps RGB alone; a 24-bit format leaves alpha
		// untouched whatever the mask.
		const bool low = t->valid_alpha_low && (bits == 24 || (bits == 32 && (fbmsk & 0x0F000000u) == 0x0F000000u));
		const bool high = t->valid_alpha_high && (bits == 24 || (bits == 32 && fbmsk > 0xEFFFFFFFu));
		const bool rgb = t->valid_rgb && bits >= 24 && (fbmsk & 0x00FFFFFFu) == 0x00FFFFFFu;
		if ((type == RenderTarget && (low || high || rgb)) || (type == DepthStencil && (t->TEX0.PSM & 0xF) == 1 && rgb))
		{
			t->valid_alpha_low = low;
			t->valid_alpha_high = high;
			t->valid_rgb = rgb;
			return;
		}
		// Nothing is left to keep, so the target goes. A target of the other type at the same base
		// and pixel size must first stop counting on it for RGB, since IsFullyDirty reads that
		// flag.
		const u32 tbpp = GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).bitsPerPixel;
		FastList<Target*>& other = targets[1 - type];
		for (u16 j = other.Begin(); j != other.End(); j = other.Next(j))
		{
			if (other[j]->TEX0.TBP0 == bp && GSLocalMemory::PsmInfo(static_cast<u32>(other[j]->TEX0.PSM)).bitsPerPixel == tbpp)
			{
				other[j]->twin_holds_rgb = false;
				break;
			}
		}
		list.Erase(i);
		DestroyTarget(t);
		return;
	}
}

// Removes colour targets that lie strictly inside t at the same width. One whose end block is
// below its base wraps round the end of memory and is kept, as the plain comparison does not hold
// for it.
void GSTextureCache::InvalidateContainedTargets(Target* t)
{
	FastList<Target*>& list = targets[RenderTarget];
	for (u16 i = list.Begin(); i != list.End();)
	{
		const u16 next = list.Next(i);
		Target* c = list[i];
		if (c != t && c->TEX0.TBP0 > t->TEX0.TBP0 && c->end_block < t->end_block && c->TEX0.TBW == t->TEX0.TBW &&
			c->end_block >= c->TEX0.TBP0)
		{
			list.Erase(i);
			DestroyTarget(c);
		}
		i = next;
	}
}

// ---- Read-backs before the guest reads local memory ----

void GSTextureCache::InvalidateLocalMem(const GSOffset& off, const GSRect& r, bool clut)
{

	// The drawn area marks pixels that local memory does not have yet; this brings those the read
	// needs into it. Reads of 16 bits and up go through the depth targets first, and what they
	// leave unsettled goes on to the colour targets.
	const u32 bp = static_cast<u32>(off.bp), psm = static_cast<u32>(off.psm);
	const u32 bw = static_cast<u32>(off.bwPages) << (off.pageShiftX - 6);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const u32 start = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, r);
	const u32 end = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, r) & 0x3FFF;
	const auto page_up = [](u32 b) { return (b + 31) & ~31u; };
	const auto covers = [](const GSRect& a, const GSRect& b) {
		return a.left <= b.left && a.top <= b.top && a.right >= b.right && a.bottom >= b.bottom;
	};

	// The area of a target that a read of r touches.
	const auto read_area = [&](Target* t) -> GSRect {
		const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM), tbw = static_cast<u32>(t->TEX0.TBW);
		const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
		// The first read-back since a draw fetches just the translated area; later ones take the
		// whole drawn area, as CLUT reads do. The callers raise readbacks_since_draw before they
		// come here, which is why 1 means the first.
		if (!clut && settings.ReadbackMode != 1 && t->readbacks_since_draw == 1 && CanTranslateRead(bp, bw, psm, r, tbp, tpsm, tbw))
		{
			GSRect area;
			if (ti.isDepth == info.isDepth)
				area = TranslateAlignedRectByPageForTarget(t, bp, psm, bw, r, true);
			else
			{
				area = TranslateAlignedRectByPageForTarget(t, bp, psm, bw, AlignOutward(r, ti.pageSize.x, ti.pageSize.y), true);
				if (area.empty())
					area = TranslateRectByPageLayout(LayoutOffsetKey{{psm, bp, bw, r}, {tpsm, tbp, tbw, t->valid_rect}}).b2a_offset;
			}
			return Intersect(area, t->drawn_rect);
		}
		return t->drawn_rect;
	};

	if (info.bitsPerPixel >= 16)
	{
		if (settings.ReadbackMode >= 2)
		{
			Log::DevErrorFmt("TC: Skipping depth readback of {}x{} @ {},{}", r.width(), r.height(), r.left, r.top);
			return;
		}
		if (!settings.UserHacks_DisableDepthSupport)
		{
			bool last_contained = false;
			FastList<Target*>& list = targets[DepthStencil];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			{
				Target* t = list[i];
				// A 16-bit depth target that holds 32-bit data is retyped ahead of the pixel size
				// test, so that 32-bit reads can match it.
				if ((t->TEX0.PSM == PSMZ16 || t->TEX0.PSM == PSMZ16S) && t->has_32bit_data)
					t->TEX0.PSM = PSMZ32;
				const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
				const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
				if (ti.bitsPerPixel != info.bitsPerPixel || !GSUtil::HasSharedBits(psm, tpsm))
					continue;
				if (!((tbp >> 5) == (start >> 5) || (tbp <= bp && page_up(t->end_block) >= page_up(end))))
					continue;
				t->readbacks_since_draw++;
				const GSRect area = read_area(t);
				const bool contained = start >= tbp && end <= t->end_block && ti.isDepth == info.isDepth;
				last_contained = contained;
				if (t->drawn_rect.empty())
				{
					if (contained && covers(t->valid_rect, area))
						return;
					continue;
				}
				if (area.empty())
					continue;
				// Pending uploads are in local memory but not yet in the texture. Without Update
				// first, the read-back would write the texture's older pixels over them.
				if (tbp == bp && !t->dirty.empty() &&
					!Intersect(t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y), area).empty())
					t->Update();
				// A read-back that failed leaves the drawn area for the next one.
				if (ReadTarget(t, area) && covers(area, t->drawn_rect))
					t->drawn_rect = {0, 0, 0, 0};
			}
			if (last_contained)
				return;
		}
	}

	FastList<Target*>& list = targets[RenderTarget];
	// Pass 0 takes targets that start on the read's first page or share its layout; pass 1 takes
	// whatever overlaps and shares bits. A good match in pass 0 returns, so pass 1 is left with
	// the reads that were not settled.
	for (int pass = 0; pass < 2; pass++)
	{
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			i = next;
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
			const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
			bool take;
			if (pass == 0)
				take = ((tbp >> 5) == (start >> 5) && t->end_block >= page_up(end)) ||
				       (ti.bitsPerPixel == info.bitsPerPixel && GSUtil::HasSharedBits(psm, tpsm) && t->TEX0.TBW == bw &&
						   ((tbp >> 5) == (start >> 5) || (tbp <= bp && page_up(t->end_block) >= page_up(end))));
			else
				take = t->Overlaps(bp, bw, psm, r) && GSUtil::HasSharedBits(psm, tpsm);
			if (!take)
				continue;

			const bool at_bp = tbp == bp;
			t->readbacks_since_draw++;
			GSRect area = (at_bp && GSUtil::HasSameSwizzleBits(psm, tpsm) && t->TEX0.TBW == bw) ? r : read_area(t);
			if (t->drawn_rect.empty())
			{
				if (covers(t->valid_rect, area) && at_bp)
					return;
				continue;
			}
			const GSRect dirty_total = t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y);
			area = Intersect(area, t->drawn_rect);
			if (area.empty())
				continue;
			if (settings.ReadbackMode >= 2)
			{
				Log::DevErrorFmt("TC: Skipping depth readback of {}x{} @ {},{}", area.width(), area.height(), area.left, area.top);
				continue;
			}
			if (at_bp && !t->dirty.empty() && !Intersect(dirty_total, area).empty())
				t->Update();
			// A read-back that failed leaves the drawn area for the next one.
			if (ReadTarget(t, area))
			{
				GSRect& d = t->drawn_rect;
				if (covers(area, d))
					d = {0, 0, 0, 0};
				else if (area.left <= d.left && area.right >= d.right)
				{
					// Full width: the read rows leave the drawn area.
					if (area.top <= d.top)
						d.top = std::max(d.top, area.bottom);
					else if (area.bottom >= d.bottom)
						d.bottom = std::min(d.bottom, area.top);
				}
				else if (area.top <= d.top && area.bottom >= d.bottom)
				{
					if (area.left <= d.left)
						d.left = std::max(d.left, area.right);
					else if (area.right >= d.right)
						d.right = std::min(d.right, area.left);
				}
			}
			// A target at the read's own base that reaches the read's end answers it, so the
			// search stops.
			if (at_bp && t->end_block >= end)
				return;
		}
	}
}
