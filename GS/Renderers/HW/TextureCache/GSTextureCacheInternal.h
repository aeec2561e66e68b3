#pragma once
// Helpers private to the texture cache's source files.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

class GSRendererHW;

struct GSTextureCache::TargetSizeInfo
{
	GSIntPair requested_unscaled_size = {0, 0};
	float requested_scale = 1.0f;
	GSIntPair new_unscaled_size = {0, 0};
	GSIntPair new_scaled_size = {0, 0};
	GSVector4 scaled_dst_rect = {};
	bool grow = false;

	void FillFrom(const Target* t);
};

// The steps of PreloadTarget. What the merge of older targets into a new one knows of it.
struct GSTextureCache::PreloadMerge
{
	const GIFRegTEX0& TEX0;
	u32 TBP0, TBW, PSM;
	const GSPsmInfo& info;
	const GSRect& draw_rect;
	bool preserve_target, preload;
	Target* dst;
	Source* src;
	bool counted; // uploads under the new target were found
	GSRect V;     // the new target's valid area
	u32 dst_end, dbp;

	bool MadeFrom(const Target* t) const { return src && src->from_targets && src->from_target == t; }
};

// What the merge does next after one older target: the next one, the next list, or it ends the preload.
enum class GSTextureCache::MergeStep
{
	Next,
	EndList,
	Return,
};

// The steps of LookupSource. What the searches among targets found for a texture no cached source stands for.
struct GSTextureCache::SourceTargetSearch
{
	Target* dst = nullptr;
	int x_offset = 0, y_offset = 0;
	bool merge = false;
	float merge_scale = 1.0f;
	bool depth_partly = false;
	bool read_back = false;
	// A target that overlaps the read but cannot stand for it, with pixels only the GPU holds.
	bool refused_drawn = false;
	GSRect read_rect;
};

// What a draw asks of the target lookup; the steps that fit a found target read it too.
// Its draw_rect has right and bottom not before left and top; caller_rect is the rectangle as given.
struct GSTextureCache::TargetRequest : GSTextureCache::TargetQuery
{
	explicit TargetRequest(const TargetQuery& q);

	u32 bp, bw, psm;
	const GSPsmInfo& req;
	GSRect caller_rect;

	bool MadeFrom(const Target* t) const { return src && src->from_target == t; }
};

// What the lookup does after looking at one target: the next one, take it and stop or go on, or stop with what it has.
enum class GSTextureCache::CandidateStep
{
	Next,
	Take,
	TakeAndGoOn,
	Stop,
};

// What CreateSource was asked for, and what it worked out before choosing how to fill the source.
// force_temporary may be set on the way, when the source must not be linked into the page lists.
struct GSTextureCache::NewSource : GSTextureCache::SourceOrigin
{
	explicit NewSource(const SourceOrigin& o)
		: SourceOrigin(o)
	{
	}

	u32 psm = 0;
	GSRendererHW* hw = nullptr;
	int tw = 0, th = 0;
	int levels = 1;
	bool shuffle = false;
};

// A local-to-local move as it is placed into its targets.
struct GSTextureCache::MoveRequest : GSTextureCache::LocalMove
{
	explicit MoveRequest(const LocalMove& move)
		: LocalMove(move)
	{
	}

	bool both_8h = false;
	// The bases the caller gave, before a split move's pieces were followed.
	u32 caller_sbp = SBP, caller_dbp = DBP;
	bool resized = false;
	GSRect srect = {0, 0, 0, 0};
	GSIntPair dorigin = {0, 0};
	bool take_correction = false;
};

namespace GSTextureCacheInternal
{
	inline bool AllZero(const GSRect& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }
	inline GSRect Union(const GSRect& a, const GSRect& b)
	{
		return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
	}
	inline GSRect Intersect(const GSRect& a, const GSRect& b)
	{
		return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
	}
	inline GSRect AlignOutward(const GSRect& r, s32 bx, s32 by)
	{
		return {(r.left / bx) * bx, (r.top / by) * by, ((r.right + bx - 1) / bx) * bx, ((r.bottom + by - 1) / by) * by};
	}

	// Each page of the walk once, in walk order.
	template <typename Fn>
	void ForEachPage(const GSOffset::PageWalker& w, Fn&& fn)
	{
		std::bitset<512> seen;
		w.forEach([&](u32 page) {
			if (!seen.test(page))
			{
				seen.set(page);
				fn(page);
			}
		});
	}

	// Back to the device's pool, or freed when no device is up (tests).
	inline void RecycleTexture(GSTexture* t)
	{
		if (!t)
			return;
		if (g_gs_device)
			g_gs_device->Recycle(t);
		else
			delete t;
	}

	// A pending depth clear as the colour of the same 32 bits. A float depth of 1.0
	// (what the deepest 32-bit values round to) stays the largest colour.
	inline u32 DepthClearToColour(float depth)
	{
		return static_cast<u32>(std::clamp(static_cast<double>(depth) * 0x1p32, 0.0, 4294967295.0));
	}

	// The copy of m's pixels from into the area to of a surface laid out by
	// to_TEX0, where the two formats place the blocks of a page differently
	// but hold pixels of one size: every block of to is drawn from the block
	// of m that sits at the same address. Empty when a block of to has none
	// wholly inside from (or the areas are not whole blocks), which only
	// local memory can then fill.
	std::vector<MultiStretchRect> BlocksAtTheirAddresses(const GSTextureCache::Target& m, const GSRect& from, const GIFRegTEX0& to_TEX0,
		const GSRect& to, float scale);
	// The same into dst's valid area from m's.
	std::vector<MultiStretchRect> BlocksAtTheirAddresses(const GSTextureCache::Target& m, const GSTextureCache::Target& dst, float scale);
	// Shared by the lookups of targets and sources.
	inline const GSPsmInfo& Psm(u32 psm) { return GSLocalMemory::PsmInfo(psm & 63); }
	inline u32 PsmWord(u32 psm) { return (psm & 63) << 20; }
	inline u32 Bw(u32 bw) { return std::max(bw, 1u); }

	GSRendererHW* HW();

	// The settings of the cache the surfaces belong to; the defaults while no cache is up.
	inline const GSTextureCache::Settings& CacheSettings()
	{
		static const GSTextureCache::Settings none;
		return g_texture_cache ? g_texture_cache->settings : none;
	}

	inline GSRect Clip(const GSRect& r, const GSRect& into)
	{
		return {std::clamp(r.left, into.left, into.right), std::clamp(r.top, into.top, into.bottom), std::clamp(r.right, into.left, into.right),
			std::clamp(r.bottom, into.top, into.bottom)};
	}
	inline bool Meets(const GSRect& a, const GSRect& b)
	{
		return !a.empty() && !b.empty() && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
	}

	// The draw rectangle widened to whole blocks: left and top down, right and bottom to the nearest edge but past left and top.
	inline GSRect BlockAligned(const GSRect& r, const GSIntPair& bs)
	{
		GSRect o;
		o.left = r.left & ~(bs.x - 1);
		o.top = r.top & ~(bs.y - 1);
		o.right = std::max((r.right + bs.x / 2) & ~(bs.x - 1), o.left + 1);
		o.bottom = std::max((r.bottom + bs.y / 2) & ~(bs.y - 1), o.top + 1);
		return o;
	}

	inline bool SameClut(const GSTextureCache::Source* s, const u32* clut, u16 entries)
	{
		return s->palette_obj && s->palette_obj->entries == entries && std::memcmp(s->palette_obj->clut, clut, entries * sizeof(u32)) == 0;
	}

	// The TEX0 bits that fix where and how a texture lies in local memory.
	constexpr u64 TEX0_LAYOUT_BITS = (u64(1) << 34) - 1;

	inline void MoveToFrontOfPage(GSTextureCache::SourceMap& map, GSTextureCache::Source* s, u32 page)
	{
		FastList<GSTextureCache::Source*>& list = map.pages[page];
		const u16 slot = s->page_slots[page];
		if (slot == 0 || list.Begin() == slot)
			return;
		list.Erase(slot);
		s->page_slots[page] = list.InsertFront(s) ? list.Begin() : 0;
	}
} // namespace GSTextureCacheInternal
