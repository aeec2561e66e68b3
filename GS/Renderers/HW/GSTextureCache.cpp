// Texture cache records, their lifecycle, ageing and removal.

#include "GS/Renderers/HW/GSTextureCache.h"
#include "GS/Renderers/HW/GSTextureCacheInternal.h"

#include "GS/GSClut.h"
#include "GS/GSConfig.h"
#include "GS/GSPerfMon.h"
#include "GS/GSState.h"
#include "GS/GSUtil.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/GSTextureReplacements.h"

#include "common/Assertions.h"
#include "common/Log.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>

// Keeps GPU textures that stand for areas of GS local memory, targets that are drawn into and
// sources that are sampled, and moves pixels between them and local memory. Writes to local memory
// become dirty rectangles on the targets they touch and are uploaded when Target::Update runs; in
// the other direction drawn_rect tracks what a target drew, and ReadTarget writes it back before
// memory is read or a target is cut. Sources are listed under the pages they cover, so that a
// write finds them. A source's texture is its own, a target's, or one of the reference-counted
// hash cache, and that decides who frees it and which memory counter it is charged to. Code that
// swaps a target's texture must therefore redirect the sources sharing it before the old one is
// recycled.
GSTextureCache* g_texture_cache = nullptr;
// Scratch space for reads out of local memory, shared by hashing, texture loads, Source::Flush and
// Target::Update. Each of them writes from its start, so the content is good only until the next
// such read: consume it before calling anything else here that reads local memory. The constructor
// allocates it and the destructor frees it.
u8* GSTextureCache::s_unswizzle_buffer = nullptr;

namespace
{
	// Hash-cache entries that may be evicted this frame, reused between frames.
	std::vector<std::pair<GSTextureCache::HashCacheMap::iterator, u16>> s_hash_cache_purge_list;

	using GSTextureCacheInternal::RecycleTexture;

	// Runs the eight bytes of v, lowest first, through the 64-bit FNV-1a step: xor the byte in,
	// then multiply by the prime. Swapping those two steps would give plain FNV-1 and other hash
	// values.
	u64 FNV1a(u64 v)
	{
		u64 h = 0xcbf29ce484222325ull;
		for (int i = 0; i < 8; i++)
		{
			h ^= (v >> (i * 8)) & 0xFF;
			h *= 0x100000001b3ull;
		}
		return h;
	}

	// Folds one more field into h. The old h enters the sum multiplied by 64 and divided by 4, so
	// the same fields in another order give another result, and the added constant makes a zero
	// field change h as well.
	void HashCombine(u64& h, u64 field) { h ^= h * 64 + h / 4 + FNV1a(field) + 0x9e3779b9u; }

	// Each page of the walk once, in walk order.
	template <typename Fn>
	void ForEachPage(const GSOffset::PageWalker& w, Fn&& fn)
	{
		// One bit for each of the 512 pages of 32 blocks that make up the 16384 blocks of local
		// memory. A layout that wraps can meet a page twice, and a second visit would insert a
		// source into that page's list again and overwrite the slot number of its first entry,
		// which could then not be unlinked.
		std::bitset<512> seen;
		w.forEach([&](u32 page) {
			if (!seen.test(page))
			{
				seen.set(page);
				fn(page);
			}
		});
	}

	// Gives back the source's hold on its hash-cache entry, if it has one. At zero the entry stays
	// cached and its age restarts, so AgeHashCache counts from the last use. The source's pointer
	// is left set: the caller must delete the source or overwrite the pointer straight away, or a
	// second call would take away somebody else's reference.
	void DropHashCacheReference(GSTextureCache::Source* s)
	{
		if (GSTextureCache::HashCacheEntry* e = s->hash_cache_entry)
		{
			if (e->refcount > 0 && --e->refcount == 0)
				e->age = 0;
		}
	}
} // namespace

// The size charged to the memory counters: one byte a texel for index textures, four for any other
// format, mip levels not counted. A 256x256 index texture counts 65536, a colour one 262144.
// Adding and subtracting both go through here so that the counters balance, which also means a
// texture has to be subtracted while its pointer is still good.
u64 GSTextureCache::TextureBytes(const GSTexture* t)
{
	if (!t)
		return 0;
	const u64 texels = u64(t->GetWidth()) * u64(t->GetHeight());
	return t->GetFormat() == GSTexture::Format::UNorm8 ? texels : texels * 4;
}

// ---- Palettes ----

GSTextureCache::Palette::Palette(const u32* colours, u16 entries_, bool make_texture)
	: entries(entries_)
{
	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 64
	// bytes: 16 entries take exactly 64 bytes, 256 take 1024, and an odd count such as 17 would
	// take 128.
	clut = static_cast<u32*>(std::aligned_alloc(64, (size_t(entries) * 4 + 63) & ~size_t(63)));
	if (!clut)
		throw std::bad_alloc();
	std::memcpy(clut, colours, size_t(entries) * 4);
	if (make_texture)
		InitializeTexture();
	// The range covers the whole palette, whichever entries a texture really uses.
	// AttachPaletteToSource copies it to the source and narrows it where the indices come from a
	// target's alpha.
	const GSMinMax32 mm = GSFindMinMax32(clut, entries, 1, entries * 4);
	alpha_min = mm.min;
	alpha_max = mm.max;
}

// The palette's texture was charged to the sources' counter, so it is taken off there, and before
// recycling, since its size is read from it. The colour array belongs to this object alone and is
// freed with it.
GSTextureCache::Palette::~Palette()
{
	if (texture)
	{
		if (g_texture_cache)
			g_texture_cache->source_memory_usage -= TextureBytes(texture);
		RecycleTexture(texture);
	}
	std::free(clut);
}

// Makes the entries x 1 texture on first need and returns at once when there is one. When creation
// fails the palette stays usable through its CPU colours with a null texture, so users must accept
// null; the next LookupPalette that wants a texture tries again.
void GSTextureCache::Palette::InitializeTexture()
{
	if (texture)
		return;
	texture = g_gs_device ? g_gs_device->CreateTexture(entries, 1, 1, GSTexture::Format::Color, false) : nullptr;
	if (!texture)
	{
		Log::ErrorFmt("Failed to allocate {}x1 texture for palette", entries);
		return;
	}
	texture->Update(GSRect{0, 0, entries, 1}, clut, entries * 4);
	if (g_texture_cache)
		g_texture_cache->source_memory_usage += TextureBytes(texture);
}

// Hash and comparison look at the colours, not at the pointer. A lookup may therefore pass a key
// that points at the live CLUT buffer and still find an entry whose key points at the palette's
// own copy.
size_t GSTextureCache::PaletteKeyHash::operator()(const PaletteKey& key) const
{
	return static_cast<size_t>(XXH3_64bits(key.clut, size_t(key.entries) * 4));
}

// The entry counts are compared first, which keeps memcmp from reading 1024 bytes of a palette
// that holds only 64.
bool GSTextureCache::PaletteKeyEqual::operator()(const PaletteKey& a, const PaletteKey& b) const
{
	return a.entries == b.entries && std::memcmp(a.clut, b.clut, size_t(a.entries) * 4) == 0;
}

// ---- Small records ----

GSRect GSTextureCache::SourceRegion::GetRect(int tw, int th) const
{
	// A half that is not set falls back to the full texture: with only X set to 16..48 on a
	// 256x128 texture the result is 16,0,48,128. GetSize follows the same rule and would give
	// 32x128.
	return GSRect{HasX() ? int(GetMinX()) : 0, HasY() ? int(GetMinY()) : 0, HasX() ? int(GetMaxX()) : tw, HasY() ? int(GetMaxY()) : th};
}

GSIntPair GSTextureCache::SourceRegion::GetSize(int tw, int th) const
{
	return GSIntPair{HasX() ? int(GetMaxX() - GetMinX()) : tw, HasY() ? int(GetMaxY() - GetMinY()) : th};
}

// The key under which index textures are filed. Their palette is applied on the GPU, so the
// colours must not take part, or the same indices would be stored once for each palette.
GSTextureCache::HashCacheKey GSTextureCache::HashCacheKey::WithoutClutHash() const
{
	HashCacheKey k = *this;
	k.CLUTHash = 0;
	return k;
}

size_t GSTextureCache::HashCacheKeyHash::operator()(const HashCacheKey& key) const
{
	u64 h = 0;
	HashCombine(h, key.TEX0Hash);
	HashCombine(h, key.CLUTHash);
	HashCombine(h, key.TEX0);
	HashCombine(h, key.TEXA);
	// Width and height of the region share one field, the height shifted up by 16 bits, so that
	// 64x32 and 32x64 hash differently.
	HashCombine(h, u64(key.region_width) | (u64(key.region_height) << 16));
	return static_cast<size_t>(h);
}

size_t GSTextureCache::LayoutOffsetKeyHash::operator()(const LayoutOffsetKey& key) const
{
	u64 h = 0;
	for (const LayoutOffsetKey::Element* e : {&key.a, &key.b})
	{
		HashCombine(h, e->psm);
		HashCombine(h, e->bp);
		HashCombine(h, e->bw);
		// Each coordinate goes through u32 before it is widened: a negative left would otherwise
		// extend its sign over the upper half and wipe out the top edge.
		HashCombine(h, u64(u32(e->rect.left)) | (u64(u32(e->rect.top)) << 32));
		HashCombine(h, u64(u32(e->rect.right)) | (u64(u32(e->rect.bottom)) << 32));
	}
	return static_cast<size_t>(h);
}

// end_block is kept within the 16384 blocks of memory, so a surface that runs off the end has an
// end below its base. This puts it back in line: base 16320 with end block 31 gives 16415. Range
// tests need this form, as the raw number would make such a surface look empty.
u32 GSTextureCache::Surface::UnwrappedEndBlock() const
{
	const u32 bp = static_cast<u32>(TEX0.TBP0);
	return end_block < bp ? end_block + GSLocalMemory::BlockCount : end_block;
}

// Both ranges include their last block. The other range is tried as it is and shifted by a whole
// memory either way: a surface from 16320 to 16415 does not meet 0..31 directly, but it does meet
// 16384..16415, the same blocks counted past the end.
bool GSTextureCache::Surface::OverlapsBlocks(u32 bp, u32 end) const
{
	if (end < bp)
		end += GSLocalMemory::BlockCount;
	const s64 a0 = static_cast<s64>(TEX0.TBP0), a1 = static_cast<s64>(UnwrappedEndBlock());
	// A range past the end of memory also meets the blocks at its start.
	for (const s64 shift : {s64(0), s64(GSLocalMemory::BlockCount), -s64(GSLocalMemory::BlockCount)})
	{
		const s64 b0 = s64(bp) + shift, b1 = s64(end) + shift;
		if (a0 <= b1 && b0 <= a1)
			return true;
	}
	return false;
}

// ---- Targets and sources ----

GSTextureCache::Target* GSTextureCache::Target::Create(const GIFRegTEX0& TEX0, int width, int height, float scale, int type, bool clear)
{
	if (!g_gs_device)
		return nullptr;
	// Sizes are in GS pixels; the texture's are rounded up so that a fractional scale keeps the
	// last row. At 1.5, 448 rows become 672, and 225 rows, 337.5 in theory, become 338.
	// ResizeTexture rounds the same way, which its test for an unchanged size relies on.
	const int w = static_cast<int>(std::ceil(width * scale)), h = static_cast<int>(std::ceil(height * scale));
	GSTexture* texture = type == DepthStencil ?
	                         g_gs_device->AcquirePooledTexture(g_gs_device->GetDepthStencilType(), w, h, 1, GSTexture::Format::DepthStencil,
								 clear, true) :
	                         g_gs_device->AcquirePooledTexture(GSTexture::Type::RenderTarget | GSTexture::Type::Feedback, w, h, 1,
								 GSTexture::Format::Color, clear, true);
	if (!texture)
		return nullptr;

	Target* t = new Target();
	t->TEX0 = TEX0;
	t->texture = texture;
	t->unscaled_size = {width, height};
	t->scale = scale;
	t->type = type;
	t->used = type == RenderTarget;
	// Nothing is valid yet, so the target covers just its first block. UpdateValidity sets the
	// valid area and recomputes this; until then range searches see almost nothing of the target.
	t->end_block = static_cast<u32>(TEX0.TBP0);
	t->has_32bit_data = GSLocalMemory::PsmInfo(static_cast<u32>(TEX0.PSM)).transferBitsPerPixel != 16;
	// The 24-bit formats, colour and depth, have 1 as the low digit of their number. They store no
	// alpha, so the tracked range starts pinned at 128.
	if ((TEX0.PSM & 0xF) == 1)
		t->alpha_max = t->alpha_min = 128;
	// Marks a target kept at native size while the renderer upscales. ReuseTarget reads this when
	// a draw asks for another scale, and ResizeTexture when it decides whether depth is filtered.
	t->native_in_upscaled = scale == 1.0f && g_gs_renderer && g_gs_renderer->GetUpscaleMultiplier() > 1.0f;
	t->last_draw = GSState::gsDrawNumber;
	if (g_texture_cache)
	{
		// The target is charged and listed at once, at the front, before the caller has filled it.
		// Searches made meanwhile already find it, which is why the merging loops compare each
		// entry with the new target and skip it.
		g_texture_cache->target_memory_usage += TextureBytes(texture);
		g_texture_cache->targets[type].InsertFront(t);
	}
	return t;
}

// True when the whole rectangle, laid out by bp, bw and psm, falls in this target's block range.
// Blocks that wrapped below the base are lifted by the memory size: for a target from 16320 to
// 16415, blocks 0 and 31 become 16384 and 16415 and lie inside. Only the range is compared, not
// width or format, and the rectangle must not be empty because its last pixel is taken at right -
// 1.
bool GSTextureCache::Target::Inside(u32 bp, u32 bw, u32 psm, const GSRect& rect) const
{
	const GSOffset off(bp, bw, psm);
	u32 start = static_cast<u32>(off.GetBlockPointer(rect.left, rect.top, static_cast<int32_t>(bp), static_cast<int32_t>(bw)));
	u32 end = static_cast<u32>(off.GetBlockPointer(rect.right - 1, rect.bottom - 1, static_cast<int32_t>(bp), static_cast<int32_t>(bw)));
	const u32 base = static_cast<u32>(TEX0.TBP0);
	if (start < base)
		start += GSLocalMemory::BlockCount;
	if (end < start)
		end += GSLocalMemory::BlockCount;
	return start >= base && UnwrappedEndBlock() >= end;
}

// shared_texture marks a texture that is not the target's to free. Where a source takes over the
// texture, the code first sets the pointer here to null, so that neither the counter nor the
// texture is touched twice.
GSTextureCache::Target::~Target()
{
	if (texture && !shared_texture)
	{
		if (g_texture_cache)
			g_texture_cache->target_memory_usage -= TextureBytes(texture);
		RecycleTexture(texture);
	}
}

GSTextureCache::Source::Source(const GIFRegTEX0& TEX0_, const GIFRegTEXA& TEXA_)
{
	TEX0 = TEX0_;
	TEXA = TEXA_;
	// Until its real end is known the source counts as reaching the last block of memory, so range
	// tests during invalidation lean towards hitting it.
	end_block = 0x3FFF;
}

// Only a texture the source owns is freed: a shared one belongs to a target, one with a hash-cache
// entry to the cache. An owned copy made from a target was charged to the targets' counter, so
// from_target picks the counter here. Code that clears from_target must move the charge as well,
// as DetachSourceFromTarget does.
GSTextureCache::Source::~Source()
{
	if (texture && !shared_texture && !hash_cache_entry)
	{
		if (g_texture_cache)
			(from_target ? g_texture_cache->target_memory_usage : g_texture_cache->source_memory_usage) -= TextureBytes(texture);
		RecycleTexture(texture);
	}
}

// ---- Source map ----

void GSTextureCache::SourceMap::Add(Source* s, const GSOffset& off, const GSRect& r)
{
	// The walked pages are stored with the source because RemoveFromPages walks the same ones.
	// Giving a listed source other pages would leave entries behind in the old lists, pointing at
	// it after it is deleted.
	s->pages = off.GetPageWalker(r);
	all_sources.insert(s);
	ForEachPage(s->pages, [&](u32 page) {
		// A full list keeps slot 0, which removal skips.
		s->page_slots[page] = pages[page].InsertFront(s) ? pages[page].Begin() : 0;
	});
}

// For a source whose pages were already set, by SetPages for instance; it is listed under exactly
// those.
void GSTextureCache::SourceMap::Add(Source* s)
{
	all_sources.insert(s);
	ForEachPage(s->pages, [&](u32 page) { s->page_slots[page] = pages[page].InsertFront(s) ? pages[page].Begin() : 0; });
}

// Unlinks the source from its page lists through the slot numbers noted when it was added, so no
// list has to be searched. The slots are then zeroed, which makes a second call do nothing.
void GSTextureCache::SourceMap::RemoveFromPages(Source* s)
{
	ForEachPage(s->pages, [&](u32 page) {
		if (s->page_slots[page] != 0)
			pages[page].Erase(s->page_slots[page]);
		s->page_slots[page] = 0;
	});
}

// The full end of one source. The pages have to be unlinked while the source still exists, and the
// hash-cache reference has to be dropped here because the destructor does not do it. Since this
// erases from all_sources and from page lists, code walking either of them collects its victims
// first and removes them afterwards.
void GSTextureCache::SourceMap::RemoveAt(Source* s)
{
	all_sources.erase(s);
	RemoveFromPages(s);
	DropHashCacheReference(s);
	delete s;
}

void GSTextureCache::SourceMap::RemoveAll()
{
	// The sources are deleted without being unlinked one by one: the set and the page lists are
	// emptied as a whole right after, before anything can follow their pointers.
	for (Source* s : all_sources)
	{
		DropHashCacheReference(s);
		delete s;
	}
	all_sources.clear();
	for (FastList<Source*>& list : pages)
		list.Reset();
}

// ---- The cache ----

GSTextureCache::GSTextureCache()
{
	for (PaletteMap& map : palette_maps)
		map.reserve(PALETTE_MAP_RESERVE);
	layout_offset_cache.reserve(LAYOUT_OFFSET_CACHE_SIZE);
	if (!s_unswizzle_buffer)
	{
		s_unswizzle_buffer = static_cast<u8*>(std::aligned_alloc(32, UNSWIZZLE_BUFFER_SIZE));
		if (!s_unswizzle_buffer)
			ReportAssertionFailure("GS/Renderers/HW/GSTextureCache", __LINE__, "GSTextureCache::GSTextureCache",
				"Failed to allocate unswizzle buffer");
	}
	// Targets, palettes and sources find their memory counters and lists through this global, so
	// it has to point here before the first of them is made.
	g_texture_cache = this;
}

GSTextureCache::~GSTextureCache()
{
	// Everything that owns textures goes first, while the global still points here and the scratch
	// buffer still exists. The purge list holds iterators into the hash cache and is emptied along
	// with it.
	RemoveAll(true, true, true);
	s_hash_cache_purge_list.clear();
	std::free(s_unswizzle_buffer);
	s_unswizzle_buffer = nullptr;
	uint32_download_texture.reset();
	uint16_download_texture.reset();
	color_download_texture.reset();
	if (g_texture_cache == this)
		g_texture_cache = nullptr;
}

// TW and TH are base-2 logarithms. True from a side of 2048 on, and for 1024 when the other side
// is at least 512; 1024x256 is not large. It is the exact opposite of the size test in
// IsPreloadable, so these are the textures loaded block by block rather than whole.
bool GSTextureCache::IsLargeTexture(const GIFRegTEX0& TEX0)
{
	const u32 big = std::max<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const u32 small = std::min<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	return big >= 11 || (big == 10 && small >= 9);
}

// One ageing step for sources, hash-cache entries, targets and remembered sizes. Being used sets
// an age back to zero elsewhere, so the limits here count steps without use.
void GSTextureCache::IncAge()
{
	// Works on a copy because RemoveAt erases from the set being walked.
	std::vector<Source*> sources(source_map.all_sources.begin(), source_map.all_sources.end());
	for (Source* s : sources)
	{
		// A source backed by the hash cache goes on the fourth unused step: the entry keeps the
		// texture, so making the source again costs little. Large textures and those not loaded
		// whole go as early; the rest stay for 30 steps.
		const int max_age = (s->hash_cache_entry || GSConfig.TexturePreloading == 0 || IsLargeTexture(s->TEX0)) ? 3 : 30;
		if (++s->age > max_age)
			source_map.RemoveAt(s);
	}

	AgeHashCache();

	for (int type = 0; type < 2; type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			// At 61 unused steps a target is dropped if another target covers some of its memory,
			// or if pending uploads cover its whole valid area. Otherwise it may hold the only
			// copy of its pixels: it stays, with its age set back to 10, and is looked at again 51
			// steps later.
			if (++t->age >= 61)
			{
				bool overlapped = false;
				for (int other = 0; other < 2 && !overlapped; other++)
				{
					for (u16 j = targets[other].Begin(); j != targets[other].End(); j = targets[other].Next(j))
					{
						Target* o = targets[other][j];
						if (o != t && o->OverlapsBlocks(static_cast<u32>(t->TEX0.TBP0), t->end_block))
						{
							overlapped = true;
							break;
						}
					}
				}
				bool remove = overlapped;
				if (!remove)
				{
					const GSRect total = t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y);
					const GSRect& v = t->valid_rect;
					const bool covered = total.left <= v.left && total.top <= v.top && total.right >= v.right && total.bottom >= v.bottom;
					// Everything it holds is newer in local memory: nothing is lost.
					if (covered)
						remove = true;
					else
						t->age = 10;
				}
				if (remove)
				{
					list.Erase(i);
					DestroyTarget(t);
				}
			}
			i = next;
		}
	}

	for (u16 i = target_heights.Begin(); i != target_heights.End();)
	{
		const u16 next = target_heights.Next(i);
		// Remembered sizes outlive the targets they came from, so that a target made again soon
		// after starts at the size it had grown to.
		if (target_heights[i].age >= 120)
			target_heights.Erase(i);
		else
			target_heights[i].age++;
		i = next;
	}
}

// Two limits for entries no source refers to: they go after 30 unused steps, and, when the cache
// holds more than MAX_HASH_CACHE_ENTRIES, the oldest go earlier. Entries in use are skipped by
// both, so the cache can stay above the limit while they are many.
void GSTextureCache::AgeHashCache()
{
	s_hash_cache_purge_list.clear();
	for (auto it = hash_cache.begin(); it != hash_cache.end();)
	{
		HashCacheEntry& e = it->second;
		if (e.refcount != 0)
		{
			++it;
			continue;
		}
		if (++e.age > 30)
		{
			it = RemoveFromHashCache(it);
			continue;
		}
		// The cache only shrinks during this walk, so if it is still too big afterwards it was too
		// big all along and each unreferenced survivor is in the list. The list holds iterators:
		// nothing may be inserted into the cache before it is cleared.
		if (hash_cache.size() > MAX_HASH_CACHE_ENTRIES)
			s_hash_cache_purge_list.emplace_back(it, e.age);
		++it;
	}

	if (hash_cache.size() > MAX_HASH_CACHE_ENTRIES)
	{
		std::stable_sort(s_hash_cache_purge_list.begin(), s_hash_cache_purge_list.end(),
			[](const auto& a, const auto& b) { return a.second > b.second; });
		// Removes no more than the excess and no more than there are candidates: 10 entries over
		// the limit with 4 candidates removes 4. The sort above put the oldest first, so those are
		// the ones to go.
		const size_t count = std::min(s_hash_cache_purge_list.size(), hash_cache.size() - MAX_HASH_CACHE_ENTRIES);
		for (size_t i = 0; i < count; i++)
			RemoveFromHashCache(s_hash_cache_purge_list[i].first);
	}
	s_hash_cache_purge_list.clear();
}

// Shares one Palette among all sources with the same colours. Palettes of 16 entries have a map of
// their own, the rest share the other. Once a map has outgrown its reserve, palettes that only the
// map itself holds, with a use count of 1, are thrown out; those attached to a source count higher
// and stay.
std::shared_ptr<GSTextureCache::Palette> GSTextureCache::LookupPalette(const u32* clut, u16 entries, bool need_texture)
{
	PaletteMap& map = palette_maps[entries == 16 ? 0 : 1];
	const auto it = map.find(PaletteKey{clut, entries});
	if (it != map.end())
	{
		// A palette first made for CPU use has no texture; it gets one now that a user asks for
		// it, and the others sharing the object can use it from then on.
		if (need_texture && !it->second->texture)
			it->second->InitializeTexture();
		return it->second;
	}

	if (map.size() > PALETTE_MAP_RESERVE)
	{
		const size_t before = map.size();
		std::erase_if(map, [](const auto& kv) { return kv.second.use_count() == 1; });
		if (map.size() != before)
			map.rehash(PALETTE_MAP_RESERVE);
	}
	auto palette = std::make_shared<Palette>(clut, entries, need_texture);
	// The key must point at the palette's own copy of the colours. The pointer passed in is the
	// caller's buffer, whose content may change later and would then change the key inside the
	// map.
	map.emplace(PaletteKey{palette->clut, entries}, palette);
	return palette;
}

// Attaches the palette that matches the CLUT as it is now. The texture can still be null if it
// could not be made. With update_alpha_minmax the source also takes the palette's alpha range,
// which is then known without looking at a single texel.
void GSTextureCache::AttachPaletteToSource(Source* s, u16 entries, bool need_texture, bool update_alpha_minmax)
{
	s->palette_obj = LookupPalette(g_gs_renderer->mem.clut->GetBuffer32(), entries, need_texture);
	s->palette_texture = need_texture ? s->palette_obj->texture : nullptr;
	if (!update_alpha_minmax)
		return;
	s->alpha_known = true;
	s->alpha_min = s->palette_obj->alpha_min;
	s->alpha_max = s->palette_obj->alpha_max;
	const Target* t = s->from_target;
	if (s->TEX0.PSM == PSM_P_8H && t && (t->valid_alpha_low || t->valid_alpha_high))
	{
		// Only the indices the target's alpha can hold matter.
		const int first = std::clamp(t->alpha_min, 0, int(entries) - 1);
		const int last = std::clamp(t->alpha_max, first, int(entries) - 1);
		const GSMinMax32 mm = GSFindMinMax32(s->palette_obj->clut + first, last - first + 1, 1, (last - first + 1) * 4);
		s->alpha_min = mm.min;
		s->alpha_max = mm.max;
	}
}

// The colours exist only on the GPU here, so their alpha cannot be measured: the range is opened
// to the full 0 to 255 and marked as unknown.
void GSTextureCache::AttachPaletteToSource(Source* s, GSTexture* gpu_clut)
{
	s->palette_obj.reset();
	s->palette_texture = gpu_clut;
	s->alpha_known = false;
	s->alpha_min = 0;
	s->alpha_max = 255;
}

// Files a replacement texture under its key. An existing entry is changed in place rather than
// exchanged, because sources hold pointers to it; each source showing the old texture is switched
// before that texture is recycled.
void GSTextureCache::InjectReplacementTexture(const HashCacheKey& key, GSTexture* tex, const std::pair<u8, u8>& alpha_minmax)
{
	hash_cache_replacement_memory_usage += TextureBytes(tex);
	const auto it = hash_cache.find(key);
	if (it == hash_cache.end())
	{
		hash_cache.emplace(key, HashCacheEntry{tex, 1, 0, alpha_minmax.first, alpha_minmax.second, true, true});
		return;
	}

	HashCacheEntry& e = it->second;
	e.age = 0;
	e.alpha_min = alpha_minmax.first;
	e.alpha_max = alpha_minmax.second;
	e.alpha_known = true;
	GSTexture* old = e.texture;
	(e.is_replacement ? hash_cache_replacement_memory_usage : hash_cache_memory_usage) -= TextureBytes(old);
	// Set only after the old texture was taken off the counter this flag selects. The other way
	// round an ordinary texture would be subtracted from the total of the replacements.
	e.is_replacement = true;
	for (Source* s : source_map.all_sources)
	{
		if (s->texture == old)
			s->texture = tex;
	}
	RecycleTexture(old);
	e.texture = tex;
}

// Deletes a target together with all sources made from it, the temporary one included. They go
// first, because a source sharing the target's texture would be left with a dangling pointer. The
// target is not unlinked here: the caller has to have erased it from its list already.
void GSTextureCache::DestroyTarget(Target* t)
{
	std::vector<Source*> dependents;
	for (Source* s : source_map.all_sources)
	{
		if (s->from_target == t)
			dependents.push_back(s);
	}
	for (Source* s : dependents)
		source_map.RemoveAt(s);
	if (temporary_source && temporary_source->from_target == t)
		InvalidateTemporarySource();
	delete t;
}

// Lets a source outlive the target it was made from. If it samples the target's own texture,
// ownership passes over: the target's pointer becomes null, so its destructor leaves the texture
// alone, and the bytes move from the targets' counter to the sources', the one ~Source uses once
// from_target is null. Does nothing for a null source or one of another target.
void GSTextureCache::DetachSourceFromTarget(Source* src, Target* t)
{
	if (!src || src->from_target != t)
		return;
	src->from_target = nullptr;
	src->samples_target_texture = false;
	if (src->shared_texture)
	{
		if (src->texture != t->texture)
			return;
		t->texture = nullptr;
		src->shared_texture = false;
	}
	// Without a target behind it, the texture counts as a source's own.
	if (src->texture && !src->hash_cache_entry)
	{
		target_memory_usage -= TextureBytes(src->texture);
		source_memory_usage += TextureBytes(src->texture);
	}
}

// Points the sources sharing the old texture at the new one and gives them its scale. This has to
// run before the old texture goes back to the pool. Sources with a copy of their own are left
// alone, and a source that is neither listed nor the temporary one is not reached: ReuseTarget
// updates the draw's source itself for that reason.
void GSTextureCache::FollowTargetTexture(const GSTexture* old, GSTexture* tex, float scale)
{
	const auto follow = [&](Source* s) {
		if (s && s->shared_texture && s->texture == old)
		{
			s->texture = tex;
			s->scale = scale;
		}
	};
	for (Source* s : source_map.all_sources)
		follow(s);
	follow(temporary_source);
}

// Unlinks the target from the list of its type and destroys it with its sources. Loops over that
// list take the next index before calling this, since the current one is gone afterwards.
void GSTextureCache::RemoveTarget(Target* t)
{
	FastList<Target*>& list = targets[t->type];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		if (list[i] == t)
		{
			list.Erase(i);
			break;
		}
	}
	DestroyTarget(t);
}

// Empties the parts asked for. Dropping targets drops the sources too, since they may share the
// targets' textures. Dropping the hash cache alone removes just the sources that hold one of its
// entries.
void GSTextureCache::RemoveAll(bool sources, bool targets_too, bool hash_cache_too)
{
	InvalidateTemporaryZ();

	if (sources || targets_too)
	{
		// The temporary source is not in the source map, so RemoveAll on the map would miss it.
		InvalidateTemporarySource();
		source_map.RemoveAll();
		for (PaletteMap& map : palette_maps)
		{
			map.clear();
			map.reserve(PALETTE_MAP_RESERVE);
		}
		// Reset after the palettes are cleared, as their textures are charged to this counter too
		// and their destructors still subtract from it.
		source_memory_usage = 0;
	}
	else if (hash_cache_too)
	{
		// Sources must not outlive the entries whose textures they sample.
		std::vector<Source*> users;
		for (Source* s : source_map.all_sources)
		{
			if (s->hash_cache_entry)
				users.push_back(s);
		}
		for (Source* s : users)
			source_map.RemoveAt(s);
	}

	if (targets_too)
	{
		for (FastList<Target*>& list : targets)
		{
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				delete list[i];
			list.Reset();
		}
		target_heights.Reset();
		layout_offset_cache.clear();
		copied_into_grown.clear();
		target_memory_usage = 0;
	}

	if (hash_cache_too)
	{
		for (auto& kv : hash_cache)
			RecycleTexture(kv.second.texture);
		hash_cache.clear();
		hash_cache_memory_usage = 0;
		hash_cache_replacement_memory_usage = 0;
	}
}

// Takes one entry and its texture out and returns the iterator to go on with. No source may still
// refer to the entry, since its pointer would dangle; AgeHashCache passes only entries with a
// reference count of zero.
GSTextureCache::HashCacheMap::iterator GSTextureCache::RemoveFromHashCache(HashCacheMap::iterator it)
{
	HashCacheEntry& e = it->second;
	(e.is_replacement ? hash_cache_replacement_memory_usage : hash_cache_memory_usage) -= TextureBytes(e.texture);
	RecycleTexture(e.texture);
	return hash_cache.erase(it);
}

// Exchanges a source's texture and its ownership with it. The old one is let go by what it was: a
// hash-cache entry loses a reference, an owned texture is discounted and recycled, a shared one is
// left to its target. The new one mirrors that: an entry gains a reference, an owned texture is
// charged, a shared one is neither.
void GSTextureCache::ReplaceSourceTexture(Source* s, GSTexture* t, float scale, const GSIntPair& unscaled_size, HashCacheEntry* hc_entry,
	bool shared)
{
	if (s->hash_cache_entry)
		DropHashCacheReference(s);
	else if (!s->shared_texture && s->texture)
	{
		source_memory_usage -= TextureBytes(s->texture);
		RecycleTexture(s->texture);
	}

	s->texture = t;
	s->shared_texture = shared;
	s->hash_cache_entry = hc_entry;
	s->unscaled_size = unscaled_size;
	s->scale = scale;
	if (hc_entry)
		hc_entry->refcount++;
	else if (!shared)
		source_memory_usage += TextureBytes(t);
}

// Gives the target a texture of another size and carries over what both hold; on failure it
// returns false with the target unchanged. With keep_old the old texture stays alive, counted and
// still sampled by its sources, for the caller to deal with. Otherwise the sources follow to the
// new one and the old is recycled or deleted, as recycle_old says.
bool GSTextureCache::ResizeTexture(Target* t, int new_unscaled_width, int new_unscaled_height, bool recycle_old, bool require_offset,
	const GSRect& offset, bool keep_old)
{
	GSTexture* old = t->texture;
	// Serial and state are read now because the old texture may be gone by the end, where they
	// decide whether the known depth range still holds for the new one.
	const u64 old_serial = old->GetSerial();
	const bool keeps_pixels = !require_offset && old->GetState() != GSTexture::State::Invalidated;
	const GSTexture::Size new_size{static_cast<int>(std::ceil(new_unscaled_width * t->scale)),
		static_cast<int>(std::ceil(new_unscaled_height * t->scale))};
	const GSTexture::Size old_size = old->GetSize();
	if (new_size == old_size && !require_offset)
		return true;

	const bool grows = new_size.x > old_size.x || new_size.y > old_size.y;
	GSTexture* tex = g_gs_device->CreateLikeAtSize(old, new_size, grows, true);
	if (!tex)
	{
		Log::ErrorFmt("(ResizeTexture) Failed to allocate {}x{} texture from {}x{} texture", new_size.x, new_size.y, old_size.x, old_size.y);
		return false;
	}

	const bool depth_like = old->IsDepthStencil() || (old->IsRenderTarget() && old->GetFormat() == GSTexture::Format::Float32);
	// A clear that is still pending is passed on as a clear, and an invalidated texture stays
	// invalidated, so neither costs a copy. Only real content is copied, limited to the area both
	// sizes have: from 640x448 to 512x512 that is 512x448.
	switch (old->GetState())
	{
		case GSTexture::State::ClearPending:
			if (depth_like)
				g_gs_device->ClearDepth(tex, old->GetClearDepth());
			else
				g_gs_device->ClearRenderTarget(tex, old->GetClearColor());
			break;
		case GSTexture::State::Invalidated:
			g_gs_device->InvalidateRenderTarget(tex);
			break;
		case GSTexture::State::Valid:
		{
			const GSRect area = require_offset ? offset :
			                                     GSRect{0, 0, std::min(new_size.x, old_size.x), std::min(new_size.y, old_size.y)};
			if (depth_like)
			{
				const bool linear = t->native_in_upscaled && g_gs_renderer && g_gs_renderer->GetUpscaleMultiplier() > t->scale;
				g_gs_device->StretchRectConvert(old, tex, GSVector4FromRect(area), linear, 32, 32);
			}
			else if (require_offset)
				g_gs_device->StretchRectConvert(old, tex, GSVector4FromRect(area), false, 32, 32);
			else
				g_gs_device->CopyRect(old, tex, area, 0, 0);
			break;
		}
	}

	if (keep_old)
		target_memory_usage += TextureBytes(tex);
	else
	{
		target_memory_usage = target_memory_usage - TextureBytes(old) + TextureBytes(tex);
		// A sharing source that spanned the whole target keeps spanning it. The test compares with
		// the old texture and the old size, so it has to run before FollowTargetTexture swaps the
		// textures and before the target's size is changed below.
		const auto grow = [&](Source* s) {
			if (s && s->shared_texture && s->texture == old && s->unscaled_size == t->unscaled_size)
				s->unscaled_size = {new_unscaled_width, new_unscaled_height};
		};
		for (Source* s : source_map.all_sources)
			grow(s);
		grow(temporary_source);
		FollowTargetTexture(old, tex, t->scale);
		if (recycle_old)
			RecycleTexture(old);
		else
			delete old;
	}
	t->texture = tex;
	t->unscaled_size = {new_unscaled_width, new_unscaled_height};
	if (keeps_pixels)
		t->KeepDepthRange(old_serial, t->unscaled_size);
	return true;
}

void GSTextureCache::InvalidateTemporarySource()
{
	// Not being in the source map, this source never passes through RemoveAt, so its hash-cache
	// reference has to be dropped here.
	if (temporary_source)
		DropHashCacheReference(temporary_source);
	delete temporary_source;
	temporary_source = nullptr;
}

void GSTextureCache::InvalidateTemporaryZ()
{
	RecycleTexture(temporary_z);
	temporary_z = nullptr;
}

// Records which depth target the temporary depth copy belongs to and how it is shifted. Both
// values are signed numbers kept in unsigned fields: Target::Update reads the first as the
// vertical offset and the second as the horizontal one.
void GSTextureCache::SetTemporaryZInfo(u32 ZBP, u32 value0, u32 value1)
{
	temporary_z_info.ZBP = ZBP;
	temporary_z_info.offset_value0 = value0;
	temporary_z_info.offset_value1 = value1;
	temporary_z_info.offset_area = {0, 0, 0, 0};
}

// ---- Validity, drawn area, channels, alpha correction ----

bool GSTextureCache::CheckOverlap(u32 start, u32 end, u32 bp, u32 bw, u32 psm, const GSRect& rect)
{
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	// bw counts units of 64 pixels. Where pages are 128 pixels wide a row holds half as many of
	// them: a bw of 10 is 5 pages.
	const s32 bw_pages = static_cast<s32>(bw >> (info.pageShiftX - 6));
	// Block numbers before any wrap to 16384. The corners bound the blocks of
	// the rectangle only in the plain layout: the depth formats' block swap
	// reorders blocks inside a page, so there the bounds widen to whole pages.
	const bool swapped = info.blockXor != 0;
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
	// A rectangle ending on a page corner takes its last page whole, so the end is moved to that
	// page's last block: 37 becomes 63. Otherwise, inside a single page, the block of the last
	// pixel can be numbered before that of the first, and the two are swapped.
	if ((rect.right & info.pageMask.x) == 0 && (rect.bottom & info.pageMask.y) == 0)
		e = ((e + 31) & ~s64(31)) - 1;
	else if (e < s && s - e < 32)
		std::swap(s, e);
	// Brings both ranges onto one side of the memory's end. For a target from 16320 to 16415 and a
	// rectangle at blocks 0 to 31, the rectangle becomes 16384 to 16415 and is found to overlap.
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
	// Both ends are inclusive, and a range that still runs backwards on either side counts as no
	// overlap.
	return start <= end && s <= e && s64(start) <= e && s64(end) >= s;
}

// Compares memory only, not the bits in use. A 24-bit write and indices kept in the top byte
// overlap here although they share no bit, so callers for whom that matters ask HasSharedBits as
// well.
bool GSTextureCache::Target::Overlaps(u32 bp, u32 bw, u32 psm, const GSRect& rect) const
{
	return CheckOverlap(static_cast<u32>(TEX0.TBP0), UnwrappedEndBlock(), bp, bw, psm, rect);
}

// Has to follow a change of the valid area, the base, the width or the format: the range tests use
// end_block and would otherwise go by the old extent.
void GSTextureCache::Target::RecomputeEndBlock()
{
	end_block = GSLocalMemory::GetEndBlockAddress(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), static_cast<u32>(TEX0.PSM),
		valid_rect);
}

namespace
{
	// Exactly zero stands for a target with nothing valid so far. That is narrower than empty():
	// 0,64,640,64 has no area either, but it is not this state.
	bool AllZero(const GSRect& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }
	GSRect Union(const GSRect& a, const GSRect& b)
	{
		return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
	}
	// Clamps each edge by itself, so the result stays within the outer rectangle even when the two
	// do not meet: 700..800 clipped into 0..640 becomes 640..640, where an intersection would give
	// the reversed 700..640. The outer rectangle must not be reversed, as std::clamp needs ordered
	// bounds.
	GSRect ClipInto(const GSRect& r, const GSRect& into)
	{
		return {std::clamp(r.left, into.left, into.right), std::clamp(r.top, into.top, into.bottom), std::clamp(r.right, into.left, into.right),
			std::clamp(r.bottom, into.top, into.bottom)};
	}
} // namespace

// The first area is taken as it is; later ones enlarge it to the box around both, and only with
// can_resize. The box can take in pixels neither area held, so callers that care mark that rest
// dirty.
void GSTextureCache::Target::UpdateValidity(const GSRect& rect, bool can_resize)
{
	if (AllZero(valid_rect))
		valid_rect = rect;
	else if (can_resize)
		valid_rect = Union(valid_rect, rect);
	else
		return;
	RecomputeEndBlock();
}

// Shrinks only. The drawn area is cut the same way because it must stay inside the valid one, or a
// read-back would fetch pixels the target does not vouch for.
void GSTextureCache::Target::ResizeValidity(const GSRect& rect)
{
	if (AllZero(valid_rect))
		return;
	valid_rect = ClipInto(valid_rect, rect);
	drawn_rect = ClipInto(drawn_rect, rect);
	RecomputeEndBlock();
}

void GSTextureCache::Target::UpdateDrawnArea(const GSRect& rect, bool can_resize)
{
	// The first drawn area is clipped to the valid one, so validity has to be updated before this
	// call: on a new target it would clip to nothing. Later areas are joined without clipping.
	if (drawn_rect.empty())
		drawn_rect = ClipInto(rect, valid_rect);
	else if (can_resize)
		drawn_rect = Union(drawn_rect, rect);
}

void GSTextureCache::Target::ResizeDrawnArea(const GSRect& rect)
{
	drawn_rect = ClipInto(drawn_rect, rect);
}

void GSTextureCache::Target::UpdateValidChannels(u32 psm, u32 fbmsk)
{
	// Flags are only ever added here. A 32-bit write counts for a part as soon as one of its bits
	// is unmasked: a mask of 0x0F000000 sets the colour and the high alpha nibble but not the low
	// one. A 24-bit write sets colour alone, and a 16-bit one sets all three whatever its mask.
	const u32 b = GSLocalMemory::PsmInfo(psm).transferBitsPerPixel;
	if ((b == 32 && (fbmsk & 0x0F000000u) != 0x0F000000u) || b == 16)
		valid_alpha_low = true;
	if ((b == 32 && (fbmsk & 0xF0000000u) != 0xF0000000u) || b == 16)
		valid_alpha_high = true;
	if ((b >= 24 && (fbmsk & 0x00FFFFFFu) != 0x00FFFFFFu) || b == 16)
		valid_rgb = true;
}

// Redraws the texture through the given shader into a new one of the same size, sends the sharing
// sources there and recycles the old. True also covers the cases with nothing to convert, so the
// caller may then flip its mark; false leaves texture and mark as they were.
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
	g_gs_device->StretchRectDirect(texture, GSVector4{0.0f, 0.0f, 1.0f, 1.0f}, tex, GSVector4FromRect(whole), ShaderConvertSelector(shader, 15),
		false);
	if (g_texture_cache)
		g_texture_cache->FollowTargetTexture(texture, tex, scale);
	RecycleTexture(texture);
	texture = tex;
	return true;
}

// The mark follows the texture: when the conversion cannot be made, the alpha stays as it was and says so.
bool GSTextureCache::Target::RTACorrect()
{
	// The answer is the form the alpha is in afterwards, not whether work was done. A depth target
	// has no corrected form, so this says false for it and RTADecorrect says true.
	if (type != RenderTarget)
		return false;
	if (!alpha_corrected && ConvertAlpha(ShaderConvert::RTA_CORRECTION))
		alpha_corrected = true;
	return alpha_corrected;
}

bool GSTextureCache::Target::RTADecorrect()
{
	if (type != RenderTarget)
		return true;
	if (alpha_corrected && ConvertAlpha(ShaderConvert::RTA_DECORRECTION))
		alpha_corrected = false;
	return !alpha_corrected;
}

// ---- Target search ----

bool GSTextureCache::BlockRangesIntersect(u32 a_start, u32 a_end, u32 b_start, u32 b_end)
{
	// Only the first range is taken to run past the end of memory; the second is lifted to meet
	// it. 16320..16415 against 0..31 is true, but the same two in the other order give false. A
	// caller whose ranges may both wrap asks in both orders, as TranslateRectToTargetIfClean does.
	if (a_end > GSLocalMemory::BlockCount && b_end < a_start)
	{
		b_start += GSLocalMemory::BlockCount;
		b_end += GSLocalMemory::BlockCount;
	}
	return a_start <= b_end && b_start <= a_end;
}

// Returns the first hit, list by list from the front, going by block range alone: format and width
// are not compared. Null when nothing overlaps.
GSTextureCache::Target* GSTextureCache::FindOverlappingTarget(u32 start, u32 end) const
{
	for (const FastList<Target*>& list : targets)
	{
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			Target* t = list[i];
			const u32 base = static_cast<u32>(t->TEX0.TBP0);
			const u32 t_end = t->UnwrappedEndBlock();
			u32 s = start, e = end;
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
		const GSPsmInfo& x = GSLocalMemory::PsmInfo(a);
		const GSPsmInfo& y = GSLocalMemory::PsmInfo(b);
		// The block tables are compared by pointer, so two formats agree only when they share one
		// table.
		return x.bitsPerPixel == y.bitsPerPixel && x.blockTable == y.blockTable;
	}
} // namespace

namespace
{
	bool LiesInside(const GSTextureCache::Target* o, const GSTextureCache::Target* t, u32 end, u32 psm)
	{
		// The end is passed in rather than taken from t, so that a caller can also ask about a
		// range the target does not have yet.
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

// Where the rectangle r of target m lies in the pixels of t, if m begins on one of t's pages at
// the same width. With t 10 pages wide and m starting 736 blocks further on, that is page 23:
// column 3, row 2, so r moves by 192,64 for pages of 64x32. An empty result means the place cannot
// be given as one rectangle.
GSRect GSTextureCache::PlaceInsideTarget(const Target* t, const Target* m, const GSRect& r)
{
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), mbp = static_cast<u32>(m->TEX0.TBP0);
	if (r.empty() || mbp < tbp || ((mbp - tbp) & 31) != 0 || m->TEX0.TBW != t->TEX0.TBW)
		return {0, 0, 0, 0};
	const GSIntPair pg = GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).pageSize;
	const u32 per_row = std::max<u32>(std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1) * 64 / static_cast<u32>(pg.x), 1);
	const u32 page = (mbp - tbp) / 32;
	const s32 ox = static_cast<s32>(page % per_row) * pg.x, oy = static_cast<s32>(page / per_row) * pg.y;
	// Past the end of a page row the pages carry on in the next one.
	if (r.left < 0 || r.top < 0 || r.right + ox > static_cast<s32>(per_row) * pg.x)
		return {0, 0, 0, 0};
	return {r.left + ox, r.top + oy, r.right + ox, r.bottom + oy};
}

// Accepts a target with exactly this base and width or, with targets inside targets allowed, one
// in which bp begins a row of pages: base 0 at width 10 and bp 640 is page 20, the start of the
// third row. In that second case the result's base differs from bp and the caller has to add the
// offset. The hit moves to the list's front; a min_end of 0 asks for no minimum.
GSTextureCache::Target* GSTextureCache::FindTargetByBPAndWidth(u32 bp, u32 bw, int type, u32 min_end)
{
	FastList<Target*>& list = targets[type];
	const u32 want_bw = std::max(bw, 1u);
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* t = list[i];
		const u32 t_bw = std::max(static_cast<u32>(t->TEX0.TBW), 1u);
		const u32 base = static_cast<u32>(t->TEX0.TBP0);
		bool match = t_bw == want_bw && base == bp;
		if (!match && GSConfig.UserHacks_TextureInsideRt != 0 && (bp & 31) == 0 && base < bp)
			match = (((bp - base) >> 5) % t_bw) == 0;
		if (!match || t->UnwrappedEndBlock() < min_end)
			continue;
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
		// A 24-bit target that holds valid alpha is treated as its 32-bit counterpart, whose
		// number is one lower, so a request for the alpha bits can match it.
		if (t->valid_alpha_low || t->valid_alpha_high)
			t_psm &= ~1u;
		if (!GSUtil::HasSharedBits(t_psm, psm))
			continue;
		const u32 base = static_cast<u32>(t->TEX0.TBP0);
		if (base == bp || (GSConfig.UserHacks_TextureInsideRt != 0 && base < bp && bp < t->UnwrappedEndBlock()))
			return t;
	}
	return nullptr;
}

// Not a plain question: the target found is moved to the front of its list, which later searches
// walk from there.
bool GSTextureCache::HasTargetInFrontAt(u32 bp)
{
	for (FastList<Target*>& list : targets)
	{
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			Target* t = list[i];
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

// Remembers a size for each base, width and format, packed into one key, so that a target made
// again starts at the size it needed before. With grow each side takes its own maximum: 640x224
// and then 512x448 gives 640x448. Without it the remembered size comes back unchanged. A use
// resets the entry's age and moves it to the front.
GSIntPair GSTextureCache::GetTargetSize(u32 bp, u32 bw, u32 psm, int width, int height, bool grow)
{
	const u32 bits = bp | (bw << 14) | (psm << 20);
	for (u16 i = target_heights.Begin(); i != target_heights.End(); i = target_heights.Next(i))
	{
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
		return {e.width, e.height};
	}
	target_heights.InsertFront(TargetHeightElem{bits, width, height, 0});
	return {width, height};
}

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

// ---- Rectangle translation between page layouts ----

void GSTextureCache::StoreLayoutOffset(const LayoutOffsetKey& key, const LayoutOffset& value)
{
	// At the limit the whole cache is emptied, so iterators into it do not survive a store.
	// TranslateAlignedRectByPage looks its entry up again after storing for this reason.
	if (layout_offset_cache.size() >= LAYOUT_OFFSET_CACHE_SIZE)
		layout_offset_cache.clear();
	layout_offset_cache[key] = value;
}

// Finds where a rectangle of one layout (bp2, bw2, psm2) lies in the pixels of another (bp, bw,
// psm). It works in three steps: convert between the pixel sizes, add the distance between the
// bases, and re-arrange the pages where the two have different numbers of pages per row. The
// result may be larger than the exact area; an empty one means it could not be expressed.
GSRect GSTextureCache::TranslateAlignedRectByPage(u32 bp, u32 end_block, u32 bw, u32 psm, const GSRect& valid_rect, u32 bp2, u32 psm2,
	u32 bw2, const GSRect& rect, bool is_invalidation)
{
	const GSPsmInfo& dst = GSLocalMemory::PsmInfo(psm);
	const GSPsmInfo& src = GSLocalMemory::PsmInfo(psm2);
	const s32 px = dst.pageSize.x, py = dst.pageSize.y, bx = dst.blockSize.x, by = dst.blockSize.y;
	const s32 t1 = static_cast<s32>(std::max(bw, 1u)), r1 = static_cast<s32>(std::max(bw2, 1u));
	const s32 W = t1 * 64;
	const s32 tpgw = std::max(t1 * 64 / px, 1), rpgw = std::max(r1 * 64 / src.pageSize.x, 1);
	const bool same_bpp = dst.bitsPerPixel == src.bitsPerPixel;

	u32 sbp = bp2;
	// An end below the base means the target runs over the end of memory; a second base in the
	// wrapped part is counted past that end so that the distance comes out positive.
	if (end_block < bp && sbp < end_block)
		sbp += GSLocalMemory::BlockCount;
	const s32 off = static_cast<s32>(sbp) - static_cast<s32>(bp);
	// The distance splits into whole pages and a rest. Shift and mask round downwards for negative
	// distances too: -16 blocks is page -1 and rest 16.
	const s32 page_off = off >> 5;
	const s32 rem = off & 31;

	GSRect R = rect;
	// With equal pixel sizes and a page-aligned distance the rectangle is used exactly. Otherwise
	// its edges are moved out to blocks or whole pages and then counted over, pages as pages and
	// blocks as blocks. Rows 72 to 100 of a 16-bit layout with 64-row pages widen to 64 to 128 and
	// become rows 32 to 64 of a 32-bit one.
	if (!(same_bpp && rem == 0))
	{
		const bool by_block = rem != 0 || same_bpp;
		const s32 ax = by_block ? src.blockSize.x : src.pageSize.x, ay = by_block ? src.blockSize.y : src.pageSize.y;
		const auto down = [](s32 v, s32 a) { return (v / a) * a; };
		const auto up = [](s32 v, s32 a) { return ((v + a - 1) / a) * a; };
		R = {down(R.left, ax), down(R.top, ay), up(R.right, ax), up(R.bottom, ay)};
		const s32 spx = src.pageSize.x, spy = src.pageSize.y, sbx = src.blockSize.x, sby = src.blockSize.y;
		const auto convert = [](s32 edge, s32 page_src, s32 page_dst, s32 block_src, s32 block_dst, bool ceil) {
			const s32 page = edge / page_src, offset = edge % page_src;
			const s32 blocks = ceil ? (offset + block_src - 1) / block_src : offset / block_src;
			return page * page_dst + blocks * block_dst;
		};
		R = {convert(R.left, spx, px, sbx, bx, false), convert(R.top, spy, py, sby, by, false), convert(R.right, spx, px, sbx, bx, true),
			convert(R.bottom, spy, py, sby, by, true)};
		if (R.empty())
		{
			Log::DevWarningFmt("Error translating rect");
			return {0, 0, 0, 0};
		}
	}

	// The second base lies inside a page, so page arithmetic cannot place it. The layout is
	// searched block by block, from the page row it must be in, for the position that has this
	// address, and the rectangle is shifted by that position. The search costs a lot, so its
	// result is cached.
	if (same_bpp && rem != 0 && (r1 == t1 || r1 == 1))
	{
		const LayoutOffsetKey key{{psm2, bp2, bw2, rect}, {psm, bp, bw, valid_rect}};
		auto it = layout_offset_cache.find(key);
		if (it == layout_offset_cache.end())
		{
			// The pixel of the (bw2, psm2) layout counted from bp at which bp2 lies.
			const GSOffset layout(bp, bw2, psm2);
			const s32 per_row = std::max(r1 * 64 / src.pageSize.x, 1);
			for (s32 y = (page_off / per_row) * src.pageSize.y; y < 2048 && it == layout_offset_cache.end(); y += src.blockSize.y)
			{
				for (s32 x = 0; x < r1 * 64; x += src.blockSize.x)
				{
					if (static_cast<u32>(layout.GetBlockPointer(x, y, static_cast<s32>(bp), static_cast<s32>(bw2))) == (bp2 & 0x3FFF))
					{
						StoreLayoutOffset(key, LayoutOffset{true, GSRect{x, y, 0, 0}});
						it = layout_offset_cache.find(key);
						break;
					}
				}
			}
		}
		if (it != layout_offset_cache.end())
		{
			const GSRect& o = it->second.b2a_offset;
			R = {std::max(R.left + o.left, 0), std::max(R.top + o.top, 0), std::max(R.right + o.left, 0), std::max(R.bottom + o.top, 0)};
		}
	}

	if (rpgw == tpgw)
	{
		if (rem == 0)
		{
			// Both have the same number of pages per row, so the page distance is a plain shift:
			// 23 pages at a width of 10 is 3 pages right and 2 down, 192,64 for pages of 64x32.
			const s32 dx = (page_off % t1) * px, dy = (page_off / t1) * py;
			R = {R.left + dx, R.top + dy, R.right + dx, R.bottom + dy};
		}
	}
	else
	{
		const s32 col = page_off % t1;
		const bool fits = col + rpgw <= t1 && R.height() <= py;
		const bool small = R.width() <= px && R.height() <= py;
		const s32 top = R.top / py, left = R.left / px;
		const s32 pages = std::max(((R.width() / px) % rpgw) + (R.height() / py) * rpgw, 1);
		// Takes the rectangle back to its first page; the cases below add the place of that page
		// in the target again.
		R = {R.left - left * px, R.top - top * py, R.right - left * px, R.bottom - top * py};
		if (bw2 == 0)
		{
			R = {R.right > px ? 0 : R.left, R.bottom > py ? 0 : R.top, R.right > px ? px : R.right, R.bottom > py ? py : R.bottom};
		}
		else
		{
			const s32 abs_page = top * rpgw + left + page_off;
			if (rpgw == 1 && pages + col <= t1)
			{
				// A one-page-wide column of pages becomes one row of pages; a
				// single page keeps its own extent instead of growing to the page.
				const s32 t = (abs_page / tpgw) * py;
				if (pages == 1 && R.bottom <= py)
					R = {px * col + R.left, t + R.top, px * col + R.right, t + R.bottom};
				else
					R = {px * col + R.left, t, px * (col + pages - 1) + R.right, t + py};
			}
			else if (fits || small)
			{
				const s32 dx = px * (abs_page % tpgw), dy = py * (abs_page / tpgw);
				R = {R.left + dx, R.top + dy, R.right + dx, R.bottom + dy};
			}
			else if (R.width() / px == rpgw)
			{
				// Full source rows of pages flow into target rows of another length, so the result
				// is whole target rows: 3 rows of 4 pages are 12 pages, rounded up to 20 and thus
				// 2 rows in a target 10 pages wide. That covers more than was asked, which suits
				// an invalidation; a read gets an empty result unless the setting allows it.
				if (!is_invalidation && GSConfig.UserHacks_TextureInsideRt < 2)
				{
					Log::DevWarningFmt("Uneven pages mess up sbp {:x} dbp {:x} spgw {} dpgw {} src fmt {} dst fmt {} src_rect {}, {}, {}, {} draw {}",
						bp2, bp, rpgw, tpgw, psm2, psm, R.left, R.top, R.right, R.bottom, GSState::gsDrawNumber);
					return {0, 0, 0, 0};
				}
				s32 rows = (R.height() / py) * rpgw;
				rows = ((rows + tpgw - 1) / tpgw) * tpgw;
				const s32 t = (abs_page / tpgw) * py;
				R = {0, t, px * tpgw, t + (rows / tpgw) * py};
			}
			else
			{
				const s32 l = ((page_off + 2 * (left + top * rpgw)) % tpgw) * px;
				const s32 t = (abs_page / tpgw) * py;
				R = {l, t, l + R.right, t + R.bottom};
			}
		}
	}

	// Past the right edge the pages carry on one page row lower: in a target 640 wide, 640..704
	// becomes 0..64 on the next row.
	if (R.right > W)
	{
		if (R.left >= W)
			R = {R.left - W, R.top + py, R.right - W, R.bottom + py};
		else
		{
			// Part of it wraps onto the start of the next row: whole rows hold both parts.
			R = {0, R.top, px * tpgw, R.bottom + py};
		}
	}
	return R;
}

GSRect GSTextureCache::TranslateAlignedRectByPageForTarget(const Target* t, u32 bp2, u32 psm2, u32 bw2, const GSRect& rect, bool is_invalidation)
{
	return TranslateAlignedRectByPage(static_cast<u32>(t->TEX0.TBP0), t->end_block, static_cast<u32>(t->TEX0.TBW), static_cast<u32>(t->TEX0.PSM),
		t->valid_rect, bp2, psm2, bw2, rect, is_invalidation);
}

// Looks through the second layout for the blocks that hold the first and the last block of the
// first rectangle, and returns the area between them. Only these two corners are matched, not the
// blocks in between. Failed searches are cached as well, so a repeated miss costs one lookup.
GSTextureCache::LayoutOffset GSTextureCache::TranslateRectByPageLayout(const LayoutOffsetKey& key)
{
	const GSPsmInfo& ai = GSLocalMemory::PsmInfo(key.a.psm);
	const GSPsmInfo& bi = GSLocalMemory::PsmInfo(key.b.psm);
	const auto widen = [](const GSRect& r, const GSPsmInfo& i) {
		return GSRect{(r.left / i.blockSize.x) * i.blockSize.x, (r.top / i.blockSize.y) * i.blockSize.y,
			((r.right + i.blockSize.x - 1) / i.blockSize.x) * i.blockSize.x, ((r.bottom + i.blockSize.y - 1) / i.blockSize.y) * i.blockSize.y};
	};
	const GSRect a = widen(key.a.rect, ai), b = widen(key.b.rect, bi);
	if (a.empty() || b.empty() || a.left < 0 || a.top < 0 || b.left < 0 || b.top < 0)
		return {};

	const GSOffset aoff(key.a.bp, key.a.bw, key.a.psm), boff(key.b.bp, key.b.bw, key.b.psm);
	const u32 a_first = static_cast<u32>(aoff.GetBlockPointer(a.left, a.top, key.a.bp, key.a.bw));
	const u32 a_last = static_cast<u32>(aoff.GetBlockPointer(a.right - 1, a.bottom - 1, key.a.bp, key.a.bw));
	const u32 a_end = GSLocalMemory::GetUnwrappedEndBlockAddress(key.a.bp, key.a.bw, key.a.psm, a);
	const u32 b_end = GSLocalMemory::GetUnwrappedEndBlockAddress(key.b.bp, key.b.bw, key.b.psm, b);
	// A cheap way out before the search: rectangles whose block ranges do not meet cannot share a
	// block. Nothing is cached for it.
	if (!BlockRangesIntersect(key.b.bp, b_end, key.a.bp, a_end))
		return {};

	if (const auto it = layout_offset_cache.find(key); it != layout_offset_cache.end())
		return it->second;

	LayoutOffset result;
	bool found_first = false;
	GSIntPair first = {0, 0};
	const s32 x0 = key.a.bp >= key.b.bp ? 0 : b.left, y0 = key.a.bp >= key.b.bp ? 0 : b.top;
	for (s32 y = y0; y < b.bottom && !result.is_valid; y += bi.blockSize.y)
	{
		for (s32 x = (y == y0 ? x0 : 0); x < b.right; x += bi.blockSize.x)
		{
			const u32 block = static_cast<u32>(boff.GetBlockPointer(x, y, key.b.bp, key.b.bw));
			if (!found_first && block == a_first)
			{
				found_first = true;
				first = {x, y};
			}
			// The last block counts only once the first has been met, so the area never runs
			// backwards. With blocks of 8x8, a first at 64,32 and a last at 120,56 give 64,32 to
			// 128,64.
			if (found_first && block == a_last)
			{
				result.is_valid = true;
				result.b2a_offset = {first.x, first.y, x + bi.blockSize.x, y + bi.blockSize.y};
				break;
			}
		}
	}
	StoreLayoutOffset(key, result);
	return result;
}

// As TranslateRectByPageLayout, but invalid when a pending upload touches the area found: there
// local memory is newer than the target's texture, and sampling it would show old pixels. The
// ranges are compared in both orders because either may wrap.
GSTextureCache::LayoutOffset GSTextureCache::TranslateRectToTargetIfClean(u32 bp, u32 bw, u32 psm, const GSRect& rect, const Target* t)
{
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	LayoutOffset lo = TranslateRectByPageLayout(LayoutOffsetKey{{psm, bp, bw, rect}, {tpsm, tbp, tbw, t->valid_rect}});
	if (!lo.is_valid || t->dirty.empty())
		return lo;
	const u32 start = GSLocalMemory::GetStartBlockAddress(tbp, tbw, tpsm, lo.b2a_offset);
	const u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, tbw, tpsm, lo.b2a_offset);
	for (const GSDirtyRect& d : t->dirty)
	{
		const u32 ds = GSLocalMemory::GetStartBlockAddress(tbp, d.bw, d.psm, d.rect);
		const u32 de = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, d.bw, d.psm, d.rect);
		if (BlockRangesIntersect(start, end, ds, de) || BlockRangesIntersect(ds, de, start, end))
			return {};
	}
	return lo;
}

// ---- Conversions, target refresh and read-back ----

ShaderConvertSelector GSTextureCache::SelectConvertShader(GSTexture::Format s, GSTexture::Format d, u32 b, u32 k, u8 m, bool flag)
{
	return SelectConvertSelector(s, d, b, k, m, flag);
}

namespace
{
	// Integer division cuts towards zero, so this widens only for coordinates that are not
	// negative.
	GSRect AlignOutward(const GSRect& r, s32 bx, s32 by)
	{
		return {(r.left / bx) * bx, (r.top / by) * by, ((r.right + bx - 1) / bx) * bx, ((r.bottom + by - 1) / by) * by};
	}
	// Rectangles that do not meet give a reversed result, with right below left, so callers check
	// empty() before they use one.
	GSRect Intersect(const GSRect& a, const GSRect& b)
	{
		return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
	}
	bool Is24Bit(u32 psm) { return psm == PSM_C_24 || psm == PSM_Z_24; }
} // namespace

// Loads the pending areas from local memory. They are read into one upload texture as large as the
// box around them, and each is then drawn into the target at its scale with its own channel mask.
// The list is cleared at the end; if the upload texture cannot be made it stays, and the next call
// tries again. cannot_scale keeps the alpha from being marked as corrected here.
void GSTextureCache::Target::Update(bool cannot_scale)
{
	age = 0;
	if (dirty.empty())
		return;
	if (type == DepthStencil && GSConfig.UserHacks_DisableDepthSupport)
	{
		dirty.clear();
		ForgetDepthRange();
		return;
	}

	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect bounds{0, 0, unscaled_size.x, unscaled_size.y};
	const GSRect total = Intersect(AlignOutward(dirty.GetTotalRect(static_cast<u32>(TEX0.U64), unscaled_size.x, unscaled_size.y),
									   info.blockSize.x, info.blockSize.y),
		bounds);
	if (total.empty())
	{
		dirty.clear();
		return;
	}

	GSTexture* upload = g_gs_device->CreateTexture(total.width(), total.height(), 1, GSTexture::Format::Color);
	if (!upload)
	{
		Log::ErrorFmt("Failed to allocate {}x{} for update source", total.width(), total.height());
		return;
	}
	GSTexture::GSMap map;
	const bool mapped = upload->Map(map);

	// Depth is never filtered: a filtered depth value is one nobody wrote.
	const bool upscaled = scale != 1.0f;
	const bool linear = upscaled && type != DepthStencil && GSConfig.DirtyUploadFilter != 2;
	const bool force = upscaled && GSConfig.DirtyUploadFilter == 1;
	// Read as 32-bit, a 24-bit target gets the top byte that memory holds instead of a constant
	// from TEXA. For 16-bit formats the TA1 below turns a set alpha bit into 0x80, and a clear one
	// becomes 0.
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm == PSM_C_24 ? PSM_C_32 : psm);
	GIFRegTEXA TEXA = {};
	TEXA.TA1 = 0x80;
	GSLocalMemory& mem = g_gs_renderer->mem;
	u8* const buffer = s_unswizzle_buffer;

	bool alpha_uploaded = false;
	// Whether one uploaded area holds the whole valid alpha: only then can the
	// target's alpha as a whole take the corrected form. The bounding box of
	// the areas is not enough (a target grown right and down gets two bands).
	bool replaces_all = false;
	u32 amin = 255, amax = 0;
	std::vector<MultiStretchRect> jobs;
	jobs.reserve(dirty.size());
	// Depth areas that take local memory's pixels, with the largest depth among them.
	struct Loaded
	{
		GSRect rect;
		u32 most;
	};
	std::vector<Loaded> loaded;
	const float tw = static_cast<float>(total.width()), th = static_cast<float>(total.height());
	for (size_t i = 0; i < dirty.size(); i++)
	{
		const GSRect a = Intersect(dirty.GetDirtyRect(i, static_cast<u32>(TEX0.U64), total, false), total);
		if (a.empty())
			continue;
		const GSDirtyRect& d = dirty[i];
		const bool has_alpha = (d.rgba & 8) != 0;
		alpha_uploaded |= has_alpha;
		replaces_all |= has_alpha && a.left <= valid_rect.left && a.top <= valid_rect.top && a.right >= valid_rect.right &&
						a.bottom >= valid_rect.bottom;
		const GSPsmInfo& dinfo = GSLocalMemory::PsmInfo(d.psm);
		// What is read is widened to the blocks of both formats, the upload's and the target's,
		// and then cut to the box that the upload texture covers. The draw further down still uses
		// only the area itself.
		const GSRect b = Intersect(AlignOutward(AlignOutward(a, dinfo.blockSize.x, dinfo.blockSize.y), info.blockSize.x, info.blockSize.y), total);
		const bool measure = (!Is24Bit(psm) || valid_alpha_low || valid_alpha_high) && has_alpha && info.bitsPerPixel >= 16;
		const int pitch = ((b.width() * 4) + 31) & ~31;
		const auto fold = [&]() {
			const GSMinMax32 mm = GSFindMinMax32(reinterpret_cast<const u32*>(buffer), b.width(), b.height(), pitch);
			amin = std::min<u32>(amin, mm.min);
			amax = std::max<u32>(amax, mm.max);
		};
		// The depth a depth target takes: the largest of what is read (b holds a).
		const bool zmeasure = type == DepthStencil && psm == PSMZ32;
		const auto zfold = [&]() {
			u32 most = 0;
			for (int y = 0; y < b.height(); y++)
			{
				const u32* row = reinterpret_cast<const u32*>(buffer + size_t(y) * pitch);
				for (int x = 0; x < b.width(); x++)
					most = std::max(most, row[x]);
			}
			loaded.push_back({a, most});
		};
		if (type == DepthStencil && !zmeasure)
			loaded.push_back({a, 0xFFFFFFFFu});
		if (mapped)
		{
			// Ranges are measured on a read into the scratch buffer, never on the mapped texture,
			// so a mapped upload that needs measuring is read twice.
			if (measure || zmeasure)
			{
				mem.ReadTexture(off, b, buffer, pitch, TEXA);
				if (measure)
					fold();
				if (zmeasure)
					zfold();
			}
			mem.ReadTexture(off, b, map.bits + (b.top - total.top) * map.pitch + (b.left - total.left) * 4, map.pitch, TEXA);
		}
		else
		{
			mem.ReadTexture(off, b, buffer, pitch, TEXA);
			if (measure)
				fold();
			if (zmeasure)
				zfold();
			upload->Update(GSRect{b.left - total.left, b.top - total.top, b.right - total.left, b.bottom - total.top}, buffer, pitch);
		}

		MultiStretchRect job;
		job.src = upload;
		job.src_rect = {(a.left - total.left) / tw, (a.top - total.top) / th, (a.right - total.left) / tw, (a.bottom - total.top) / th};
		job.dst_rect = {a.left * scale, a.top * scale, a.right * scale, a.bottom * scale};
		job.linear = linear && (d.requiresLinear || force);
		// Each colour area writes just the channels its upload changed, so the others keep what
		// was drawn. Depth is written whole.
		job.wmask = type == RenderTarget ? static_cast<u8>(d.rgba & 15) : 15;
		jobs.push_back(job);
	}
	if (mapped)
		upload->Unmap();

	if (!jobs.empty())
	{
		// The alpha form is settled before drawing because it picks the shader. An upload with
		// alpha above 0x80 sends the whole target back to the plain form. If one area replaces all
		// valid alpha and stays at or below 0x80, the target can take the corrected form at once.
		if (type == RenderTarget && alpha_uploaded && info.bitsPerPixel >= 16)
		{
			const GSRect& v = valid_rect;
			if (amax > 0x80 || Is24Bit(psm))
				RTADecorrect();
			else if (!cannot_scale && replaces_all && total.left <= v.left && total.top <= v.top && total.right >= v.right &&
					 total.bottom >= v.bottom)
				alpha_corrected = true;
		}
		ShaderConvertSelector sel = SelectConvertShader(GSTexture::Format::Color, texture->GetFormat(), info.bitsPerPixel, info.bitsPerPixel, 15,
			jobs[0].linear != 0);
		ShaderConvert shader = sel.Shader();
		if (type == RenderTarget && alpha_corrected && shader == ShaderConvert::COPY)
			shader = ShaderConvert::RTA_CORRECTION;
		g_gs_device->DrawMultiStretchRects(jobs.data(), static_cast<u32>(jobs.size()), texture, shader);
		for (const Loaded& l : loaded)
		{
			if (psm == PSMZ32)
				RaiseDepthRange(l.rect, l.most, true);
			else
				ForgetDepthRange();
		}
	}

	if (alpha_uploaded && info.bitsPerPixel >= 16)
	{
		// A single area that matches the valid one replaces the alpha range; otherwise older
		// pixels remain and the range can only widen.
		if (dirty.size() == 1 && total == valid_rect)
		{
			alpha_min = static_cast<int>(amin);
			alpha_max = static_cast<int>(amax);
		}
		else
		{
			alpha_min = std::min(alpha_min, static_cast<int>(amin));
			alpha_max = std::max(alpha_max, static_cast<int>(amax));
		}
		alpha_varies |= amin != amax;
	}
	RecycleTexture(upload);

	if (type == DepthStencil && g_texture_cache && g_texture_cache->temporary_z &&
		g_texture_cache->temporary_z_info.ZBP == static_cast<u32>(TEX0.TBP0))
	{
		// The record holds signed offsets from this target's pixels to the texture's.
		GSTexture* const tz = g_texture_cache->temporary_z;
		const int dy = static_cast<s32>(g_texture_cache->temporary_z_info.offset_value0);
		const int dx = static_cast<s32>(g_texture_cache->temporary_z_info.offset_value1);
		const float s_ = scale, w = static_cast<float>(unscaled_size.x), h = static_cast<float>(unscaled_size.y);
		const int tw = static_cast<int>(tz->GetWidth() / s_), th = static_cast<int>(tz->GetHeight() / s_);
		// The same area is repeated in the temporary depth copy, shifted and cut to its size. The
		// source rectangle is computed back from the cut result so that both keep the same extent:
		// with a shift of -64, columns 0..128 land on 0..64 and are read from 64..128.
		const GSRect d{std::clamp(total.left + dx, 0, tw), std::clamp(total.top + dy, 0, th), std::clamp(total.right + dx, 0, tw),
			std::clamp(total.bottom + dy, 0, th)};
		if (!d.empty())
		{
			const GSVector4 sr{(d.left - dx) / w, (d.top - dy) / h, (d.right - dx) / w, (d.bottom - dy) / h};
			const GSVector4 dr{std::trunc(d.left * s_), std::trunc(d.top * s_), std::trunc(d.right * s_), std::trunc(d.bottom * s_)};
			g_gs_device->StretchRectConvertRects(texture, sr, tz, dr, false, 32, 32);
		}
	}
	dirty.clear();
}

// Grows a target that is already valid up to the texture's right or bottom edge, so that a read
// reaching past it finds texels. It marks the new bands dirty and enlarges the texture but loads
// nothing itself: the pixels arrive with the next Update.
void GSTextureCache::GrowTargetForRead(Target* t, const GSRect& rect, u32 bp, u32 psm, u32 bw, const GSRect& reach)
{
	const GSRect v = t->valid_rect;
	if (v.right < t->unscaled_size.x || v.bottom < t->unscaled_size.y)
		return;
	s32 dx = std::max(rect.right - v.right, 0), dy = std::max(rect.bottom - v.bottom, 0);
	// A block edge a texel past the valid area is no read past it, but texels
	// the sampler reaches must lie in the texture.
	const bool reached = reach.right > v.right || reach.bottom > v.bottom;
	if (dx <= 1 && dy <= 1 && !reached)
		return;
	dx = std::max(dx, reach.right - v.right);
	dy = std::max(dy, reach.bottom - v.bottom);
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM), tbw = static_cast<u32>(t->TEX0.TBW);
	const u32 mask = GSUtil::GetChannelMask(tpsm);
	// Two bands that do not overlap: the one below spans the new width, the one at the right only
	// the old height. Growing 640x448 by 64 rows gives 0,448 to 640,512 below and an empty band at
	// the right.
	t->dirty.push_back(GSDirtyRect(GSRect{v.left, v.bottom, v.right + dx, v.bottom + dy}, tpsm, tbw, mask, false));
	t->dirty.push_back(GSDirtyRect(GSRect{v.right, v.top, v.right + dx, v.bottom}, tpsm, tbw, mask, false));
	const GSRect grown{v.left, v.top, v.right + dx, v.bottom + dy};
	if (AllZero(v))
		t->UpdateValidity(grown, true);
	else if (dx > 2 || dy > 2)
		t->UpdateValidity(grown, true);
	GetTargetSize(bp, bw, psm, v.right + dx, v.bottom + dy, true);
	ResizeTexture(t, std::max(t->unscaled_size.x, v.right + dx), std::max(t->unscaled_size.y, v.bottom + dy), true, false, {}, false);
}

// Each slot keeps one download texture, grown to the largest width and height asked for so far and
// never shrunk. After a failed creation the slot is empty, so the next call starts from the size
// it is given.
bool GSTextureCache::PrepareDownloadTexture(u32 width, u32 height, GSTexture::Format format, DownloadSlot slot)
{
	std::unique_ptr<GSDownloadTexture>& tex =
		slot == DownloadColor ? color_download_texture : slot == Download16 ? uint16_download_texture : uint32_download_texture;
	if (tex && tex->GetWidth() >= width && tex->GetHeight() >= height)
		return true;
	const u32 w = tex ? std::max(tex->GetWidth(), width) : width;
	const u32 h = tex ? std::max(tex->GetHeight(), height) : height;
	tex.reset(g_gs_device->CreateDownloadTexture(w, h, format));
	return tex != nullptr;
}

namespace
{
	// What a 32-bit depth word reads back as once uploaded into the float depth buffer.
	u32 DepthRoundTrip(u32 word)
	{
		// A float keeps 24 significant bits: words up to 0x01000000 come back exactly, 0x01000001
		// comes back as 0x01000000. The largest words round up to 2^32, which does not fit in 32
		// bits, so they are caught before the cast.
		const double f = static_cast<float>(word);
		return f >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(f);
	}

	// Pixels [x0, x1) x [y0, y1) of the block at (bx, by), whose first word is base; inner holds
	// each pixel's place within a block. Row y of the read-back starts at data + (y - top) * pitch,
	// pixel x at (x - left). m(x, y) gives the bits of the word taken from the read-back.
	template <typename T, bool Z32, typename Mask>
	void WriteReadbackBlock(T* __restrict vm, u32 base, const u16 (*inner)[16], const u8* __restrict data, u32 pitch, s32 left, s32 top,
		s32 bx, s32 by, s32 x0, s32 x1, s32 y0, s32 y1, Mask m)
	{
		for (s32 y = y0; y < y1; y++)
		{
			const u8* row = data + size_t(y - top) * pitch + size_t(x0 - left) * sizeof(T);
			const u16* in = inner[y - by] + (x0 - bx);
			for (s32 i = 0; i < x1 - x0; i++)
			{
				T v;
				std::memcpy(&v, row + size_t(i) * sizeof(T), sizeof(T));
				// The low bits of base are clear and the table holds only the place within a
				// block, so the or is an addition.
				T& word = vm[base | in[i]];
				// The float depth buffer holds 24 bits of a 32-bit word: a pixel that
				// reads back as the word's own rounding kept the word (or took a value
				// the buffer cannot tell from it), so cleared and moved depth stays exact.
				if constexpr (Z32)
				{
					if (v == DepthRoundTrip(word))
						v = word;
				}
				const T mask = static_cast<T>(m(x0 + i, y));
				word = static_cast<T>((word & ~mask) | (v & mask));
			}
		}
	}

	// A block staged in swizzled order merged into the block of local memory at vm.
	template <typename T, bool Z32>
	void MergeReadbackBlock(T* __restrict vm, const T* __restrict staged, T mask)
	{
		// A block is 256 bytes, 64 words of 32 bits or 128 of 16. The staged copy is already in
		// the order of memory, so the words pair up by index without a table.
		for (size_t i = 0; i < 256 / sizeof(T); i++)
		{
			T v = staged[i];
			if constexpr (Z32)
			{
				if (v == DepthRoundTrip(vm[i]))
					v = vm[i];
			}
			vm[i] = static_cast<T>((vm[i] & ~mask) | (v & mask));
		}
	}
} // namespace

// Writes the target's pixels in rect to local memory, in the channels it holds, leaving newer
// pending uploads in place. False means either that the read-back failed or that it was incomplete
// around uploads of another layout; both tell the caller to keep the drawn area. That area is not
// changed here, clearing it is left to the caller.
bool GSTextureCache::ReadTarget(Target* t, const GSRect& rect)
{
	if (rect.empty())
		return true;

	const u32 psm = static_cast<u32>(t->TEX0.PSM);
	const bool rt = t->type == RenderTarget;
	ShaderConvert shader;
	GSTexture::Format format;
	DownloadSlot slot;
	bool is16;
	switch (psm)
	{
		case PSM_C_32:
		case PSM_C_24:
		case PSM_Z_32:
		case PSM_Z_24:
			is16 = false;
			// Local memory holds plain alpha, so a target in the corrected form is converted on
			// the way out.
			shader = rt ? (t->alpha_corrected ? ShaderConvert::RTA_DECORRECTION : ShaderConvert::COPY) : ShaderConvert::DEPTH32_TO_32_BITS;
			format = rt ? GSTexture::Format::Color : GSTexture::Format::UInt32;
			slot = rt ? DownloadColor : DownloadDepth;
			break;
		case PSM_C_16:
		case PSM_C_16S:
		case PSM_Z_16:
		case PSM_Z_16S:
			is16 = true;
			shader = rt ? ShaderConvert::RGB5A1_TO_16_BITS : ShaderConvert::DEPTH32_TO_16_BITS;
			format = GSTexture::Format::UInt16;
			slot = Download16;
			break;
		default: return false;
	}

	u32 mask = 0;
	if (t->valid_rgb)
		mask |= 0x00FFFFFFu;
	if (t->valid_alpha_high)
		mask |= 0xF0000000u;
	if (t->valid_alpha_low)
		mask |= 0x0F000000u;
	// The target holds no channel, so there is nothing to write and the read counts as done.
	if (mask == 0)
		return true;
	// 5:5:5:1 words keep the channels the target does not hold.
	const u16 mask16 = static_cast<u16>((t->valid_rgb ? 0x7FFF : 0) | ((t->valid_alpha_high || t->valid_alpha_low) ? 0x8000 : 0));

	// Pending uploads: local memory is newer there, in the channels they write, and keeps those bits.
	// One laid out as the target (swizzle and width) replaces exactly its rectangle when the target is
	// updated; any other is known only by its pages, where the target may hold pixels local memory lacks.
	struct Pending
	{
		GSRect r;
		u32 bits;
	};
	std::vector<Pending> pending;
	bool complete = true;
	const GSRect bounds{0, 0, t->unscaled_size.x, t->unscaled_size.y};
	for (size_t i = 0; i < t->dirty.size(); i++)
	{
		const GSDirtyRect& d = t->dirty[i];
		const bool exact = GSUtil::HasSameSwizzleBits(d.psm, psm) && std::max(d.bw, 1u) == std::max(static_cast<u32>(t->TEX0.TBW), 1u);
		const GSRect r = Intersect(t->dirty.GetDirtyRect(i, static_cast<u32>(t->TEX0.U64), bounds, !exact), rect);
		if (r.empty())
			continue;
		u32 bits = 0;
		// For a depth target, or an upload in another layout, the bits cannot be told apart by
		// channel, so the whole word in that area is left to local memory.
		if (!rt || !exact)
			bits = 0xFFFFFFFFu;
		else
		{
			static constexpr u32 kBits32[4] = {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u};
			static constexpr u32 kBits16[4] = {0x001Fu, 0x03E0u, 0x7C00u, 0x8000u};
			for (u32 c = 0; c < 4; c++)
				if (d.rgba & (1u << c))
					bits |= is16 ? kBits16[c] : kBits32[c];
		}
		complete &= exact;
		pending.push_back(Pending{r, bits});
	}

	const u32 w = static_cast<u32>(rect.width()), h = static_cast<u32>(rect.height());
	if (!PrepareDownloadTexture(w, h, format, slot))
	{
		Log::ErrorFmt("TC: Failed to allocate {}x{} download texture to read target {:x} back", w, h, static_cast<u32>(t->TEX0.TBP0));
		return false;
	}
	GSDownloadTexture* dl = slot == DownloadColor ? color_download_texture.get() : slot == Download16 ? uint16_download_texture.get() :
	                                                                                                    uint32_download_texture.get();
	const GSRect dst{0, 0, static_cast<s32>(w), static_cast<s32>(h)};
	if (rt && t->scale == 1.0f && shader == ShaderConvert::COPY)
		dl->CopyFromTexture(dst, t->texture, rect, 0, true);
	else
	{
		GSTexture* tmp = g_gs_device->CreateRenderTargetPlain(static_cast<int>(w), static_cast<int>(h), format, false, true);
		if (!tmp)
		{
			Log::ErrorFmt("Failed to allocate temporary {}x{} target for read.", w, h);
			return false;
		}
		const float tw = static_cast<float>(t->texture->GetWidth()), th = static_cast<float>(t->texture->GetHeight());
		// Each pixel reads the first of its upscaled pixels, the one sampled where the GS samples it.
		const float o = (t->scale - 1.0f) * 0.5f;
		// The rectangle is moved back by half of the extra pixels. At scale 3 the offset is 1, so
		// pixel x covers 3x-1 to 3x+2, and its centre, 3x+0.5, is the middle of the first of its
		// three texels.
		const GSVector4 sr{(rect.left * t->scale - o) / tw, (rect.top * t->scale - o) / th, (rect.right * t->scale - o) / tw,
			(rect.bottom * t->scale - o) / th};
		g_gs_device->StretchRect(t->texture, sr, tmp, GSVector4FromRect(dst), ShaderConvertSelector(shader, 15), false);
		dl->CopyFromTexture(dst, tmp, dst, 0, true);
		g_gs_device->Recycle(tmp);
	}
	// The copy has to be finished before the memory is mapped, or the loops below would read what
	// was there before.
	dl->Flush();
	if (!dl->Map(dst))
	{
		Log::ErrorFmt("TC: Failed to map the read-back of target {:x}", static_cast<u32>(t->TEX0.TBP0));
		return false;
	}

	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(t->TEX0.TBP0), static_cast<u32>(t->TEX0.TBW), psm);
	const bool z32 = !rt && psm == PSM_Z_32;
	const u8* data = dl->GetMapPointer();
	const u32 pitch = dl->GetMapPitch();
	// Block by block: a block's pixels are one 256-byte stretch of local memory, and its
	// place within the block depends on the pixel's place within the block alone.
	const s32 bw = 1 << off.blockShiftX, bh = 1 << off.blockShiftY;
	const u32 ppb = 1u << (off.blockShiftX + off.blockShiftY);
	u16 inner[16][16];
	for (s32 j = 0; j < bh; j++)
		for (s32 i = 0; i < bw; i++)
			inner[j][i] = static_cast<u16>(off.PixelIndex(i, j) & (ppb - 1));
	const u32 full = is16 ? mask16 : mask;
	// One writer for each pixel size is enough: formats of one size differ in where a page puts
	// its blocks, which the address from PixelIndex already covers, while the order inside a block
	// is the same.
	const GSWriteBlockFn write_block = GSLocalMemory::PsmTable[is16 ? PSM_C_16 : PSM_C_32].writeBlock;
	auto blocks = [&]<typename T, bool Z32>(T* vm) {
		auto untouched = [&](const GSRect& r) {
			for (const Pending& p : pending)
				if (!Intersect(p.r, r).empty())
					return false;
			return true;
		};
		// Whole blocks no pending upload touches go through the local memory's block writer; a
		// mask or depth's rounding applies alike to every word, so it merges in swizzled order.
		auto whole = [&](s32 bx, s32 by) {
			return bx >= rect.left && bx + bw <= rect.right && by >= rect.top && by + bh <= rect.bottom && untouched(GSRect{bx, by, bx + bw, by + bh});
		};
		// Starts at the block edge at or before the rectangle, so the first and last blocks may
		// stick out; those are cut to the rectangle and take the pixel path instead of the block
		// path.
		for (s32 by = rect.top & ~(bh - 1); by < rect.bottom; by += bh)
		{
			const s32 y0 = std::max(by, rect.top), y1 = std::min(by + bh, rect.bottom);
			for (s32 bx = rect.left & ~(bw - 1); bx < rect.right; bx += bw)
			{
				if (whole(bx, by))
				{
					const u8* src = data + size_t(by - rect.top) * pitch + size_t(bx - rect.left) * sizeof(T);
					T* blk = &vm[off.PixelIndex(bx, by) & ~(ppb - 1)];
					// With all bits wanted and no depth rounding to respect, the block is written
					// straight over memory. Otherwise it is put in order in a staging block and
					// merged, so masked bits survive.
					if (!Z32 && full == static_cast<T>(~0u))
						write_block(reinterpret_cast<u8*>(blk), src, static_cast<int>(pitch));
					else
					{
						alignas(64) T staged[256 / sizeof(T)];
						write_block(reinterpret_cast<u8*>(staged), src, static_cast<int>(pitch));
						MergeReadbackBlock<T, Z32>(blk, staged, static_cast<T>(full));
					}
					continue;
				}
				const s32 x0 = std::max(bx, rect.left), x1 = std::min(bx + bw, rect.right);
				const u32 base = off.PixelIndex(bx, by) & ~(ppb - 1);
				if (untouched(GSRect{x0, y0, x1, y1}))
					WriteReadbackBlock<T, Z32>(vm, base, inner, data, pitch, rect.left, rect.top, bx, by, x0, x1, y0, y1,
						[full](s32, s32) { return full; });
				else
					WriteReadbackBlock<T, Z32>(vm, base, inner, data, pitch, rect.left, rect.top, bx, by, x0, x1, y0, y1,
						[full, &pending](s32 x, s32 y) {
							u32 newer = 0;
							for (const Pending& p : pending)
								if (x >= p.r.left && x < p.r.right && y >= p.r.top && y < p.r.bottom)
									newer |= p.bits;
							return full & ~newer;
						});
			}
		}
	};
	if (is16)
		blocks.template operator()<u16, false>(mem.vm16());
	else if (z32)
		blocks.template operator()<u32, true>(mem.vm32());
	else
		blocks.template operator()<u32, false>(mem.vm32());
	dl->Unmap();
	return complete;
}

void GSTextureCache::ReadbackAll()
{
	// Least recently used first, so that where targets overlap the newest data is written last and wins.
	std::vector<Target*> order;
	for (FastList<Target*>& list : targets)
	{
		order.clear();
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			order.push_back(list[i]);
		// Only the drawn part of each target is written. The drawn areas are not cleared, so a
		// later read writes them back again.
		for (auto it = order.rbegin(); it != order.rend(); ++it)
			ReadTarget(*it, (*it)->drawn_rect);
	}
}

// Writes the texels of a source back to local memory, one 32-bit word for each pixel, without a
// mask. The rectangle serves both as texture and as GS coordinates, so this fits a source at
// native scale whose texture begins at the origin of its TEX0.
void GSTextureCache::ReadSource(Source* s, const GSRect& rect)
{
	if (rect.empty())
		return;
	const u32 w = static_cast<u32>(rect.width()), h = static_cast<u32>(rect.height());
	if (!PrepareDownloadTexture(w, h, GSTexture::Format::Color, DownloadColor))
		return;
	GSDownloadTexture* dl = color_download_texture.get();
	const GSRect dst{0, 0, static_cast<s32>(w), static_cast<s32>(h)};
	dl->CopyFromTexture(dst, s->texture, rect, 0, true);
	dl->Flush();
	if (!dl->Map(dst))
		return;
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(s->TEX0.TBP0), static_cast<u32>(s->TEX0.TBW), static_cast<u32>(s->TEX0.PSM));
	const u8* data = dl->GetMapPointer();
	for (s32 y = rect.top; y < rect.bottom; y++)
	{
		const u8* row = data + size_t(y - rect.top) * dl->GetMapPitch();
		for (s32 x = rect.left; x < rect.right; x++)
			std::memcpy(&mem.vm32()[off.PixelIndex(x, y)], row + (x - rect.left) * 4, 4);
	}
	dl->Unmap();
}

// ---- Sources from local memory ----

namespace
{
	// The region's rectangle of a layer: set halves shifted by the level, unset ones the whole extent.
	GSRect LayerRect(GSTextureCache::SourceRegion region, u32 tw, u32 th, int level)
	{
		GSRect r{0, 0, static_cast<s32>(std::max(tw >> level, 1u)), static_cast<s32>(std::max(th >> level, 1u))};
		if (region.HasX())
		{
			// Position and width are shifted separately, and the width stays at least one: columns
			// 16..80 at level 2 are 4..20, and a region 4 wide at level 4 is still one texel.
			r.left = static_cast<s32>(region.GetMinX() >> level);
			r.right = r.left + std::max(static_cast<s32>((region.GetMaxX() - region.GetMinX()) >> level), 1);
		}
		if (region.HasY())
		{
			r.top = static_cast<s32>(region.GetMinY() >> level);
			r.bottom = r.top + std::max(static_cast<s32>((region.GetMaxY() - region.GetMinY()) >> level), 1);
		}
		return r;
	}

	// The same arithmetic as LayerRect, but the result is a region again, in which a half that was
	// not set stays unset, so the level's own size still applies to it.
	GSTextureCache::SourceRegion LayerRegion(GSTextureCache::SourceRegion region, int level)
	{
		GSTextureCache::SourceRegion out;
		if (region.HasX())
		{
			const u32 min = region.GetMinX() >> level;
			out.SetX(min, min + std::max((region.GetMaxX() - region.GetMinX()) >> level, 1u));
		}
		if (region.HasY())
		{
			const u32 min = region.GetMinY() >> level;
			out.SetY(min, min + std::max((region.GetMaxY() - region.GetMinY()) >> level, 1u));
		}
		return out;
	}

	// The index reader is taken when it is wanted, the format has a palette and such a reader
	// exists; otherwise colours are read. ReaderBytes must make the same choice, since pitch and
	// offsets are computed from it.
	GSReadTextureFn Reader(const GSPsmInfo& info, bool paltex)
	{
		return (paltex && info.paletteSize != 0 && info.readTextureIndexed) ? info.readTextureIndexed : info.readTexture;
	}
	u32 ReaderBytes(const GSPsmInfo& info, bool paltex) { return (paltex && info.paletteSize != 0 && info.readTextureIndexed) ? 1 : 4; }
} // namespace

// Textures small enough to be loaded whole and compared by hash: up to 512x512, and 1024 by at
// most 256. The others are loaded block by block as draws touch them.
bool GSTextureCache::IsPreloadable(const GIFRegTEX0& TEX0)
{
	const u32 big = std::max<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const u32 small = std::min<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	return GSConfig.TexturePreloading >= 1 && (big <= 9 || (big == 10 && small <= 8));
}

// Adds one texture level to a running hash, in one of two ways. Where each bit of the words
// belongs to the format and the region cuts neither columns nor the top, the raw 256-byte blocks
// are hashed without unswizzling. Otherwise the texels are read out and only those in the layer
// count. The choice depends on format and region alone, so equal textures take the same way; the
// second overwrites the buffer passed in.
void GSTextureCache::HashTextureData(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, XXH3_state_t* state, u8* buffer)
{
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect layer = LayerRect(region, 1u << TEX0.TW, 1u << TEX0.TH, 0);
	const GSRect block_rect = AlignOutward(layer, info.blockSize.x, info.blockSize.y);
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm);

	if (layer.width() >= info.blockSize.x && layer.height() >= info.blockSize.y && info.channelMask == 0xFFFFFFFFu && !region.HasX() &&
		region.GetMinY() == 0)
	{
		for (s32 y = block_rect.top; y < block_rect.bottom; y += info.blockSize.y)
			for (s32 x = block_rect.left; x < block_rect.right; x += info.blockSize.x)
				XXH3_64bits_update(state, mem.BlockPtr(static_cast<u32>(off.GetBlockPointer(x, y, off.bp, static_cast<s32>(TEX0.TBW)))), 256);
		return;
	}

	// Formats with a palette are hashed by their indices. The colours are kept apart in the key's
	// CLUTHash, so one set of indices can be found whatever its palette.
	const bool paltex = info.paletteSize != 0;
	const u32 bpt = ReaderBytes(info, paltex);
	const int pitch = static_cast<int>(((block_rect.width() * bpt) + 31) & ~31u);
	Reader(info, paltex)(mem, off, block_rect, buffer, pitch, TEXA);
	const u8* start = buffer + (layer.top - block_rect.top) * pitch + (layer.left - block_rect.left) * bpt;
	const size_t row = static_cast<size_t>(layer.width()) * bpt;
	// Rows that fill the pitch are hashed in one go. Otherwise each goes by itself, because the
	// padding after it holds bytes of earlier reads and would make the hash change at random.
	if (row == static_cast<size_t>(pitch))
		XXH3_64bits_update(state, start, row * layer.height());
	else
		for (s32 y = 0; y < layer.height(); y++)
			XXH3_64bits_update(state, start + y * pitch, row);
}

GSTextureCache::HashCacheKey GSTextureCache::CreateHashCacheKey(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, const u32* clut,
	const GSIntPair* lod, SourceRegion region)
{
	HashCacheKey key;
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	// The mask keeps bits 20 to 33 of TEX0: format, width and height. Base address and buffer
	// width are left out on purpose, so that the same pixels uploaded somewhere else find the same
	// entry.
	key.TEX0 = TEX0.U64 & 0x3FFF00000ull;
	// TEXA matters only where it expands alpha.
	key.TEXA = (info.paletteSize == 0 && info.formatClass != 0) ? (TEXA.U64 & 0xFF000080FFull) : 0;
	key.region_width = region.HasX() ? region.GetMaxX() - region.GetMinX() : 0;
	key.region_height = region.HasY() ? region.GetMaxY() - region.GetMinY() : 0;
	if (clut)
		key.CLUTHash = XXH3_64bits(clut, info.paletteSize == 16 ? 64 : 1024);

	XXH3_state_t state;
	XXH3_64bits_reset(&state);
	HashTextureData(TEX0, TEXA, region, &state, s_unswizzle_buffer);
	// The mip levels go into the same hash, so a change in one of them gives another key. Each is
	// read through its own TEX0 and with the region scaled down to it.
	if (lod && lod->y > lod->x && g_gs_renderer)
	{
		for (int i = 1; i <= lod->y - lod->x; i++)
			HashTextureData(g_gs_renderer->GetTex0ForMipLevel(lod->x + i), TEXA, LayerRegion(region, i), &state, s_unswizzle_buffer);
	}
	key.TEX0Hash = XXH3_64bits_digest(&state);
	return key;
}

GSTextureCache::SourceRegion GSTextureCache::GetTextureRegionFromClamp(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP)
{
	SourceRegion region;
	const auto half = [](u32 wm, u32 minv, u32 maxv, u32 size, u32& lo, u32& hi) {
		// Region clamp: the coordinates stay within min..max, so only that part is needed. 16 to
		// 47 of a 256-wide texture gives 16..48. It is used when it is narrower than the texture
		// or reaches past its edge; a reversed pair gives no region.
		if (wm == 2 && maxv >= minv && (maxv - minv + 1 < size || maxv >= size))
		{
			lo = minv;
			hi = maxv + 1;
			return true;
		}
		// Region repeat: min works as a mask and max as fixed bits, so coordinates run from max to
		// min | max. A mask of 31 with fixed bits 64 reaches 64 to 95, an extent of 32, and gives
		// 64..96. A mask of zero is left without a region.
		if (wm == 3 && minv != 0)
		{
			const u32 extent = (minv | maxv) - maxv + 1;
			if (extent < size || (maxv != 0 && size >= extent))
			{
				lo = maxv;
				hi = (minv | maxv) + 1;
				return true;
			}
		}
		return false;
	};
	u32 lo = 0, hi = 0;
	if (half(static_cast<u32>(CLAMP.WMS), static_cast<u32>(CLAMP.MINU), static_cast<u32>(CLAMP.MAXU), 1u << TEX0.TW, lo, hi))
		region.SetX(lo, hi);
	if (half(static_cast<u32>(CLAMP.WMT), static_cast<u32>(CLAMP.MINV), static_cast<u32>(CLAMP.MAXV), 1u << TEX0.TH, lo, hi))
		region.SetY(lo, hi);
	return region;
}

// Reads one level into a texture. The TEX0 and region passed in must already be those of the
// level; the level number only says which mip is written. A range is returned on request, measured
// over the layer itself and not over the blocks read around it.
void GSTextureCache::LoadTextureFromLocalMemory(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, GSLocalMemory& mem,
	bool paltex, GSTexture* tex, int level, std::pair<u8, u8>* alpha_minmax)
{
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect layer = LayerRect(region, 1u << TEX0.TW, 1u << TEX0.TH, 0);
	const GSRect read = AlignOutward(layer, info.blockSize.x, info.blockSize.y);
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm);
	const GSReadTextureFn reader = Reader(info, paltex);
	const u32 bpt = ReaderBytes(info, paltex);

	GSTexture::GSMap map;
	const GSRect whole{0, 0, layer.width(), layer.height()};
	// Reads straight into the texture only when the layer consists of whole blocks, since the
	// reader writes whole blocks and would run over the edges otherwise. Measuring alpha also
	// needs the scratch buffer.
	if (read == layer && !alpha_minmax && tex->Map(map, &whole, level))
	{
		reader(mem, off, read, map.bits, map.pitch, TEXA);
		tex->Unmap();
		return;
	}
	const int pitch = static_cast<int>(((read.width() * bpt) + 31) & ~31u);
	u8* buffer = s_unswizzle_buffer;
	reader(mem, off, read, buffer, pitch, TEXA);
	const u8* start = buffer + (layer.top - read.top) * pitch + (layer.left - read.left) * bpt;
	if (alpha_minmax)
	{
		const GSMinMax32 mm = GSFindMinMax32(reinterpret_cast<const u32*>(start), layer.width(), layer.height(), pitch);
		*alpha_minmax = {mm.min, mm.max};
	}
	tex->Update(whole, start, pitch, level);
}

// Works out which pages the source is listed under, and whether the texture is wider than its
// buffer, so that the same memory shows up at several places. Has to run before the source is
// added to the map.
void GSTextureCache::Source::SetPages()
{
	const u32 tw = 1u << TEX0.TW, th = 1u << TEX0.TH;
	const u32 tbw = static_cast<u32>(TEX0.TBW);
	const u32 psm = static_cast<u32>(TEX0.PSM);
	repeating = false;
	if (!hash_cache_entry)
	{
		bool fits;
		// With a buffer width below 2 the palette formats are compared with a single page instead,
		// 128x64 for 8-bit and 128x128 for 4-bit indices, since their pages are wider than the 64
		// pixels that a width of 1 stands for.
		if (tbw >= 2)
			fits = tbw * 64 >= tw;
		else if (psm == PSM_P_8)
			fits = TEX0.TW <= 7 && TEX0.TH <= 6;
		else if (psm == PSM_P_4)
			fits = TEX0.TW <= 7 && TEX0.TH <= 7;
		else
			fits = tbw * 64 >= tw;
		if (!fits && !((region.HasX() && region.GetMaxX() > tw) || (region.HasY() && region.GetMaxY() > th)))
		{
			// One block of memory now belongs to several places in the texture, so loaded blocks
			// are tracked by position instead of address. The map tells InvalidateVideoMem which
			// of those positions a page feeds.
			repeating = true;
			if (!from_targets && !IsPreloadable(TEX0) && g_gs_renderer)
				page_blocks = g_gs_renderer->mem.GetPageBlockMap(TEX0.U64);
		}
	}
	// A region cut out of a target is placed by the target's layout, so writes are matched with
	// the memory the texels really came from.
	const GIFRegTEX0& layout = (from_targets && region.HasEither()) ? from_target_TEX0 : TEX0;
	const GSOffset off(static_cast<u32>(layout.TBP0), static_cast<u32>(layout.TBW), static_cast<u32>(layout.PSM));
	pages = off.GetPageWalker(LayerRect(region, tw, th, 0));
}

// Uploads the first count rectangles of the queue and takes them off it. Those wholly inside the
// layer are unswizzled straight into the mapped texture; the others are read into the scratch
// buffer, as whole blocks, and only the part inside is uploaded.
void GSTextureCache::Source::Flush(u32 count, int level)
{
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect tr = LayerRect(region, 1u << std::min<u32>(static_cast<u32>(TEX0.TW), 11), 1u << std::min<u32>(static_cast<u32>(TEX0.TH), 11), level);
	// The texture's own format decides, so that a palette whose texture could
	// not be made never has colours written into an index texture.
	const bool paltex = texture->GetFormat() == GSTexture::Format::UNorm8;
	const GSReadTextureFn reader = Reader(info, paltex);
	const u32 bpt = ReaderBytes(info, paltex);
	const s32 w = std::max(tr.width(), static_cast<s32>(1u << std::min<u32>(static_cast<u32>(TEX0.TW), 11)));
	const int pitch = static_cast<int>(((std::max(w, info.blockSize.x) * 4 / (4 / bpt)) + 31) & ~31);
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm);
	count = std::min<u32>(count, static_cast<u32>(write_count));
	for (u32 i = 0; i < count; i++)
	{
		const GSRect r = write_rects[i];
		const GSRect local{r.left - tr.left, r.top - tr.top, r.right - tr.left, r.bottom - tr.top};
		GSTexture::GSMap map;
		if (r.left >= tr.left && r.top >= tr.top && r.right <= tr.right && r.bottom <= tr.bottom && texture->Map(map, &local, level))
		{
			reader(mem, off, r, map.bits, map.pitch, TEXA);
			texture->Unmap();
			continue;
		}
		const GSRect inside = Intersect(r, tr);
		if (inside.empty())
			continue;
		u8* buffer = s_unswizzle_buffer;
		reader(mem, off, r, buffer, pitch, TEXA);
		texture->Update(GSRect{inside.left - tr.left, inside.top - tr.top, inside.right - tr.left, inside.bottom - tr.top},
			buffer + (inside.top - r.top) * pitch + (inside.left - r.left) * bpt, pitch, level);
	}
	write_rects.erase(write_rects.begin(), write_rects.begin() + count);
	write_count -= static_cast<int>(count);
}

// Joins neighbouring blocks so that fewer uploads are needed. A block first extends the rectangle
// to its left; once a row is as wide as the one above, the loop comes round again and joins the
// two downwards. If nothing fits and three are waiting, the oldest is uploaded, so at most two
// remain.
void GSTextureCache::Source::QueueBlock(const GSRect& r, int level)
{
	write_rects.push_back(r);
	write_count++;
	while (write_count >= 2)
	{
		GSRect& prev = write_rects[write_count - 2];
		const GSRect& last = write_rects[write_count - 1];
		if (last.left == prev.right && last.top == prev.top && last.bottom == prev.bottom)
			prev.right = last.right;
		else if (last.top == prev.bottom && last.left == prev.left && last.right == prev.right)
			prev.bottom = last.bottom;
		else
		{
			if (write_count == 3)
				Flush(1, level);
			break;
		}
		write_rects.pop_back();
		write_count--;
	}
}

// Loads whatever part of rect is not in the texture yet. Sources made from targets, backed by the
// hash cache, or already complete at this level only have their age reset, and a target behind
// them is kept young with them.
void GSTextureCache::Source::Update(const GSRect& rect, int level)
{
	age = 0;
	if (from_target)
		from_target->age = 0;
	if (from_targets || hash_cache_entry || level < 0 || level > 6 || (complete & (1u << level)))
		return;
	if (IsPreloadable(TEX0))
	{
		PreloadLayer(level);
		return;
	}

	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect region_rect = LayerRect(region, 1u << TEX0.TW, 1u << TEX0.TH, 0);
	GSRect r = region.HasEither() ? Intersect(rect, region_rect) : rect;
	r = AlignOutward(r, info.blockSize.x, info.blockSize.y);
	// Marked before the blocks are loaded, since everything the region needs is covered by this
	// call. InvalidateVideoMem clears the mark when memory under the texture changes.
	if (Intersect(r, region_rect) == region_rect)
		complete |= static_cast<u8>(1u << level);
	if (!valid_bits)
	{
		// 512 words of 32 bits make one bit for each of the 16384 blocks. Word n holds the blocks
		// of page n, which lets an invalidation forget a whole page by zeroing one word.
		valid_bits = std::make_unique<u32[]>(512);
		std::memset(valid_bits.get(), 0, 2048);
	}
	if (write_rects.capacity() < 3)
		write_rects.reserve(3);

	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm);
	u32 new_blocks = 0;
	for (s32 y = r.top; y < r.bottom; y += info.blockSize.y)
	{
		for (s32 x = r.left; x < r.right; x += info.blockSize.x)
		{
			u32 index;
			if (repeating)
				index = static_cast<u32>((y / info.blockSize.y) * 128 + (x / info.blockSize.x));
			else
				index = static_cast<u32>(off.GetBlockPointer(x, y, off.bp, static_cast<s32>(TEX0.TBW)));
			u32& word = valid_bits[(index >> 5) & 511];
			const u32 bit = 1u << (index & 31);
			if (word & bit)
				continue;
			word |= bit;
			new_blocks++;
			QueueBlock(GSRect{x, y, x + info.blockSize.x, y + info.blockSize.y}, level);
		}
	}
	if (new_blocks)
	{
		g_perfmon.Put(GSPerfMon::Unswizzle, double(info.blockSize.x) * info.blockSize.y * new_blocks * (palette_obj ? 4 : 1));
		Flush(static_cast<u32>(write_count), level);
	}
}

// Loads a mip level under its own TEX0. Update reads the TEX0 member, so that is exchanged for the
// call and put back afterwards. A level whose TEX0 is the one noted last time is skipped.
void GSTextureCache::Source::UpdateLayer(const GIFRegTEX0& layer_tex0, const GSRect& rect, int level)
{
	if (level > 6 || from_targets || layer_TEX0[level].U64 == layer_tex0.U64)
		return;
	layer_TEX0[level] = layer_tex0;
	const GIFRegTEX0 saved = TEX0;
	TEX0 = layer_tex0;
	Update(rect, level);
	TEX0 = saved;
}

// Loads a whole level, but only if its content changed. After an invalidation the memory is hashed
// again, and an equal digest keeps the texture without an upload, so a game rewriting the same
// data costs a hash only.
void GSTextureCache::Source::PreloadLayer(int level)
{
	XXH3_state_t state;
	XXH3_64bits_reset(&state);
	HashTextureData(TEX0, TEXA, region, &state, s_unswizzle_buffer);
	const u64 digest = XXH3_64bits_digest(&state);
	complete |= static_cast<u8>(1u << level);
	if ((hashed_layers & (1u << level)) && layer_hash[level] == digest)
		return;
	hashed_layers |= static_cast<u8>(1u << level);
	layer_hash[level] = digest;
	// Indices only into an index texture: a palette expanded on the CPU has
	// its colours written.
	const bool paltex = texture->GetFormat() == GSTexture::Format::UNorm8;
	std::pair<u8, u8> mm{255, 0};
	// The range is asked for only when one is being kept; passing null otherwise leaves the loader
	// free to write straight into the mapped texture. The pair starts as 255,0, an empty range,
	// and the source's range can only widen by it.
	LoadTextureFromLocalMemory(TEX0, TEXA, LayerRegion(region, level), g_gs_renderer->mem, paltex, texture, level,
		alpha_known ? &mm : nullptr);
	if (alpha_known)
	{
		alpha_min = std::min(alpha_min, mm.first);
		alpha_max = std::max(alpha_max, mm.second);
	}
}

// ---- Local-memory invalidation ----

void GSTextureCache::Target::AddDirtyRectangle(const GSRect& rect, u32 psm, u32 bw, u32 rgba, bool requires_linear)
{
	if (rect.empty())
		return;
	// Keeps the pending list short. The new area is joined with older ones of the same format,
	// width and channels when, inside the valid area, they line up as columns or rows or one holds
	// the other: rows 0..32 and 32..64 of equal width become 0..64. The walk goes from the back so
	// that erasing does not disturb the indices still to come.
	GSRect r = rect;
	bool merged = false;
	for (size_t i = dirty.size(); i-- > 0;)
	{
		const GSDirtyRect& d = dirty[i];
		if (d.psm != psm || d.bw != bw || d.rgba != rgba)
			continue;
		// An area already covered needs no entry. Once something was joined this way out is
		// closed, because the joined entries have left the list and the grown rectangle must be
		// put back.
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
		const GSRect w = e.GetDirtyRect(static_cast<u32>(TEX0.U64), false);
		if ((e.rgba & all) == all && w.left <= d.left && w.top <= d.top && w.right >= d.right && w.bottom >= d.bottom)
			drawn_rect = {0, 0, 0, 0};
	}
}

// Asks whether one pending write replaces everything the target holds, so that it can be dropped.
// The question can change the target: a write to alpha alone over a 32-bit target clears its alpha
// flags and answers no, since the colour is still good.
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
		if (mask == 8 && TEX0.PSM == PSM_C_32)
		{
			valid_alpha_low = valid_alpha_high = false;
			return false;
		}
		return true;
	}
	// The colour of this target is already held by the one of the other type at the same address,
	// so a write over what was drawn here is enough to make it disposable.
	return twin_holds_rgb && covers(drawn_rect);
}

bool GSTextureCache::Target::HasValidBitsForFormat(u32 psm, bool needs_colour, bool needs_alpha)
{
	switch (psm)
	{
		// Four-bit indices are spread over the whole 32-bit word, so they need colour and both
		// alpha nibbles. The other index formats sit in the alpha byte or one half of it.
		case PSM_P_4: return valid_rgb && valid_alpha_low && valid_alpha_high;
		case PSM_P_8H: return valid_alpha_low || valid_alpha_high;
		case PSM_P_4HL: return valid_alpha_low;
		case PSM_P_4HH: return valid_alpha_high;
		default: break;
	}
	bool alpha = valid_alpha_low || valid_alpha_high;
	// A 24-bit target read as 32-bit is turned into a 32-bit one on the spot, and its alpha is
	// queued for loading. So a positive answer may leave a pending upload that has to run before
	// the texture is sampled.
	if (needs_alpha && !alpha && valid_rgb && TEX0.PSM == PSM_C_24 && GSLocalMemory::PsmInfo(psm).bitsPerPixel == 32)
	{
		// Read as 32-bit: the alpha comes from local memory.
		TEX0.PSM = PSM_C_32;
		if (!(dirty.GetDirtyChannels() & 8))
			AddDirtyRectangle(valid_rect, PSM_C_32, static_cast<u32>(TEX0.TBW), 8);
		alpha = true;
	}
	return !(needs_colour && !valid_rgb) && !(needs_alpha && !alpha);
}

// Marks what a write in another layout touches, in the target's own pixels. A write over the
// target's whole block range dirties the valid area; otherwise a table from block address to
// position in the target is built and each written block is looked up in it. Written blocks
// outside the target find nothing and are skipped.
void GSTextureCache::AddDirtyRectForWrite(u32 bp, u32 psm, u32 bw, Target* t, const GSRect& r)
{
	if (r.empty())
		return;
	const u32 write_mask = GSUtil::GetChannelMask(psm);
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM), tbw = static_cast<u32>(t->TEX0.TBW), tbp = static_cast<u32>(t->TEX0.TBP0);
	const u32 start = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, r);
	u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, r);
	u32 s = start;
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
			// Zero means that the target has no such block, so positions are stored plus one, the
			// column in the low 16 bits and the row above. If an address occurs twice, the first
			// position stays.
			u32& slot = where[static_cast<u32>(toff.GetBlockPointer(x, y, static_cast<s32>(tbp), static_cast<s32>(tbw)))];
			if (slot == 0)
				slot = 1 + static_cast<u32>(x / ti.blockSize.x) + (static_cast<u32>(y / ti.blockSize.y) << 16);
		}
	std::unordered_map<u32, GSRect> pieces;
	const s32 bpx = ti.pageSize.x / ti.blockSize.x, bpy = ti.pageSize.y / ti.blockSize.y;
	const GSOffset woff(bp, bw, psm);
	// The steps go to the next block edge rather than by a block's size, so a rectangle that
	// starts inside a block still meets each block once: from x = 5 with 8-pixel blocks, on to 8
	// and 16.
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
	// The map has no fixed order. Sorting by page row and then column makes the result repeatable
	// and puts neighbouring pages next to each other for AddDirtyRectangle to join.
	std::vector<std::pair<u32, GSRect>> ordered(pieces.begin(), pieces.end());
	std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
		return (a.first >> 16) != (b.first >> 16) ? (a.first >> 16) < (b.first >> 16) : (a.first & 0xFFFF) < (b.first & 0xFFFF);
	});
	for (const auto& [page, rect] : ordered)
		t->AddDirtyRectangle(Intersect(rect, t->valid_rect), tpsm, tbw, write_mask);
}

// Tells whether TranslateAlignedRectByPage can place a read of this layout in a target's. A base
// inside a page works only for equal pixel size and width, or when it is the target's own base.
// Beyond that the rows must hold equally many pages, or the read must stay within one page row or
// one whole page; with different pixel sizes full rows of pages will do too.
bool GSTextureCache::CanTranslateRead(u32 bp, u32 bw, u32 psm, const GSRect& r, u32 tbp, u32 tpsm, u32 tbw)
{
	const GSPsmInfo& a = GSLocalMemory::PsmInfo(psm);
	const GSPsmInfo& b = GSLocalMemory::PsmInfo(tpsm);
	bw = std::max(bw, 1u);
	tbw = std::max(tbw, 1u);
	const u32 p = std::max(bw * 64 / static_cast<u32>(a.pageSize.x), 1u);
	const u32 tp = std::max(tbw * 64 / static_cast<u32>(b.pageSize.x), 1u);
	const bool same_bpp = a.bitsPerPixel == b.bitsPerPixel;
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

// Tells the cache that local memory was written. Sources over the area lose their loaded blocks or
// are removed; targets are marked dirty only when target is set. Move passes false, since its
// destination target holds the new pixels itself and must not reload them.
void GSTextureCache::InvalidateVideoMem(const GSOffset& off, const GSRect& r, bool target)
{
	const u32 bp = static_cast<u32>(off.bp), psm = static_cast<u32>(off.psm);
	// Turns pages per row back into units of 64 pixels: 5 pages of 128 make 10.
	const u32 bw = static_cast<u32>(off.bwPages) << (off.pageShiftX - 6);
	const u32 start = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, r);
	const u32 end = r.empty() ? start : GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, r);

	// Sources are gathered first and removed after the walks: removal unlinks them from the very
	// lists being read, and a source spanning several pages is met more than once.
	std::vector<Source*> doomed;
	const auto doom = [&doomed](Source* s) {
		if (std::find(doomed.begin(), doomed.end(), s) == doomed.end())
			doomed.push_back(s);
	};
	if (!target)
	{
		// Enough pages for a range that starts in the middle of one: blocks 16 to 47 touch two,
		// and (31 + 62) / 32 is 2. A range that starts on a page edge may look at one page more
		// than it needs.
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

	ForEachPage(off.GetPageWalker(r), [&](u32 page) {
		const FastList<Source*>& list = source_map.pages[page];
		for (u16 j = list.Begin(); j != list.End(); j = list.Next(j))
		{
			Source* s = list[j];
			if (!GSUtil::HasSharedBits(psm, static_cast<u32>(s->TEX0.PSM)))
				continue;
			if (!s->from_targets)
			{
				// A source loaded from local memory by itself stays, and only the written page is
				// marked as not loaded. One with a hash-cache entry is removed instead: the entry
				// stands for the old content, and a new lookup by hash has to find the right one.
				if (!s->hash_cache_entry && (!GSConfig.UserHacks_DisablePartialInvalidation || !s->repeating))
				{
					if (s->valid_bits && (GSConfig.TexturePreloading == 0 || IsLargeTexture(s->TEX0)))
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
					doom(s);
			}
			else if (bp == s->TEX0.TBP0 || bp == s->from_target_TEX0.TBP0 ||
					 CheckOverlap(static_cast<u32>(s->TEX0.TBP0), s->UnwrappedEndBlock(), bp, bw, psm, r))
				doom(s);
		}
	});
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
			if (GSUtil::HasSharedBits(psm, tpsm) && tbp == bp && GSUtil::HasCompatibleBits(psm, tpsm) &&
				std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1) == std::max(bw, 1u))
			{
				// The temporary copy of this depth target would miss the write, so it is given up.
				if (type == DepthStencil && temporary_z && temporary_z_info.ZBP == tbp)
					InvalidateTemporaryZ();
				const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
				// Whole blocks only where the write's layout differs: a write in
				// the target's own format replaces its own pixels and no others.
				if (info.isDepth && psm != tpsm && r.width() <= info.pageSize.x / 2 && r.height() <= info.pageSize.y / 2)
					AddDirtyRectForWrite(bp, psm, bw, t, r);
				else
					t->AddDirtyRectangle(r, psm, bw, l);
				// Once pending writes cover all it holds, the target has nothing that local memory
				// lacks and can be dropped.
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
				// Indices written into the alpha byte above a 24-bit target do not touch its
				// colour, so nothing is loaded; the target just stops vouching for the nibbles
				// that were written.
				if (psm == PSM_P_8H)
					t->valid_alpha_low = t->valid_alpha_high = false;
				else if (psm == PSM_P_4HH)
					t->valid_alpha_high = false;
				else if (psm == PSM_P_4HL)
					t->valid_alpha_low = false;
			}
			if (drop)
				RemoveTarget(t);
		}
	}
}

// After a draw of the other kind at the same base, the target here keeps only the channels which
// that draw left alone. A 32-bit draw masking 0xFF000000 overwrites the colour and leaves the
// alpha. If nothing is left the target is destroyed, and its counterpart is told that no twin
// holds the colour any longer. Only the first match is handled.
void GSTextureCache::InvalidateTargetsOfTypeAtBP(int type, u32 bp, u32 psm, u32 fbmsk, bool only_with_dirty)
{
	FastList<Target*>& list = targets[type];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* t = list[i];
		if (t->TEX0.TBP0 != bp || (only_with_dirty && t->dirty.empty()))
			continue;
		const u32 bits = GSLocalMemory::PsmInfo(psm).transferBitsPerPixel;
		const bool low = t->valid_alpha_low && (bits == 24 || (bits == 32 && (fbmsk & 0x0F000000u) == 0x0F000000u));
		// A mask above 0xEFFFFFFF has its four top bits set, the same test as for the low nibble
		// in another form.
		const bool high = t->valid_alpha_high && (bits == 24 || (bits == 32 && fbmsk > 0xEFFFFFFFu));
		const bool rgb = t->valid_rgb && bits >= 24 && (fbmsk & 0x00FFFFFFu) == 0x00FFFFFFu;
		if ((type == RenderTarget && (low || high || rgb)) || (type == DepthStencil && (t->TEX0.PSM & 0xF) == 1 && rgb))
		{
			t->valid_alpha_low = low;
			t->valid_alpha_high = high;
			t->valid_rgb = rgb;
			return;
		}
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

// Destroys colour targets that lie strictly inside t's memory at the same width, starting after
// its base and ending before its end. Nothing they drew is written back here, so a caller who
// still needs it has to save it first. Targets that wrap past the end of memory are left out.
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

// ---- Hash cache ----

GSTextureCache::HashCacheEntry* GSTextureCache::LookupHashCache(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, bool& paltex, const u32* clut,
	const GSIntPair* lod, SourceRegion region)
{
	// The dump switches: all, mip levels, textures without a palette, indexed textures.
	const bool* dumps = GSConfig.TextureDumpSwitches;
	// Finds or makes a shared texture for this content. The entry comes back with one reference
	// already counted for the caller; null means the texture is not to be cached and the caller
	// loads it itself. paltex is asked and answered: on return it says whether the texture holds
	// indices that still need a palette.
	const bool dump = (GSConfig.DumpReplaceableTextures || dumps[0]) && (clut ? dumps[3] : dumps[2]);
	const bool replace = GSConfig.LoadTextureReplacements && GSTextureReplacements::HasReplacementFiles();
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const u32 big = std::max<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const u32 small = std::min<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const bool can_cache = (psm >= PSM_P_8H && psm <= PSM_P_4HH) ?
	                           (GSConfig.TexturePreloading >= 1 && (big <= 9 || (big == 10 && small <= 8))) :
	                           (GSConfig.TexturePreloading == 2 && TEX0.TW <= 10 && TEX0.TH <= 10);
	if (!dump && !replace)
	{
		if (!can_cache)
			return nullptr;
		// The palette is applied on the GPU: one entry serves every palette.
		if (paltex)
			clut = nullptr;
	}

	HashCacheKey key = CreateHashCacheKey(TEX0, TEXA, clut, lod, region);
	GSLocalMemory& mem = g_gs_renderer->mem;
	if (dump)
	{
		GSTextureReplacements::DumpTexture(key, TEX0, TEXA, region, mem, 0);
		if (lod && dumps[1])
		{
			for (int n = 1; n <= lod->y - lod->x; n++)
				GSTextureReplacements::DumpTexture(key, g_gs_renderer->GetTex0ForMipLevel(lod->x + n), TEXA, region, mem, static_cast<u32>(n));
		}
	}

	auto it = hash_cache.find(key);
	// The key still carries the palette's hash while dumping or replacing, but index textures are
	// filed without it, so they are looked up a second time under the bare key.
	if (it == hash_cache.end() && paltex && (dump || replace))
		it = hash_cache.find(key.WithoutClutHash());
	if (it != hash_cache.end())
	{
		paltex = paltex && it->second.texture->GetFormat() == GSTexture::Format::UNorm8;
		it->second.refcount++;
		return &it->second;
	}

	bool create = false;
	if (replace)
	{
		bool pending = false;
		std::pair<u8, u8> alpha{255, 0};
		if (GSTexture* tex = GSTextureReplacements::LookupReplacementTexture(key, lod != nullptr, &pending, &alpha))
		{
			paltex = false;
			hash_cache_replacement_memory_usage += TextureBytes(tex);
			return &hash_cache.emplace(key, HashCacheEntry{tex, 1, 0, alpha.first, alpha.second, true, true}).first->second;
		}
		// The replacement is still loading or exists for another palette. Meanwhile an ordinary
		// texture is made with the colours applied, filed under the full key, so that
		// InjectReplacementTexture finds this entry and can swap its texture in place.
		if (pending || (paltex && GSTextureReplacements::HasReplacementForAnyPalette(key)))
		{
			paltex = false;
			create = true;
		}
	}
	if (!create && !can_cache)
	{
		if (!paltex || TEX0.TW > 10 || TEX0.TH > 10)
			return nullptr;
		paltex = !dump;
	}

	const int w = region.HasX() ? static_cast<int>(region.GetMaxX() - region.GetMinX()) : (1 << TEX0.TW);
	const int h = region.HasY() ? static_cast<int>(region.GetMaxY() - region.GetMinY()) : (1 << TEX0.TH);
	int levels = 1;
	if (lod)
		levels = GSConfig.HWMipmap ? std::min(GSDevice::GetMipmapLevelsForSize(w, h), lod->y - lod->x + 1) : -1;
	GSTexture* tex = g_gs_device->CreateTexture(w, h, levels, paltex ? GSTexture::Format::UNorm8 : GSTexture::Format::Color);
	if (!tex)
		return nullptr;
	std::pair<u8, u8> alpha{255, 0};
	LoadTextureFromLocalMemory(TEX0, TEXA, region, mem, paltex, tex, 0, paltex ? nullptr : &alpha);
	if (lod)
	{
		// Levels beyond those the texture was made with are not loaded. The alpha range of the
		// entry is widened by each level, since a draw may sample all of them.
		const int count = std::min(lod->y - lod->x, static_cast<int>(tex->GetMipmapLevels()) - 1);
		for (int n = 1; n <= count; n++)
		{
			std::pair<u8, u8> mm{255, 0};
			LoadTextureFromLocalMemory(g_gs_renderer->GetTex0ForMipLevel(lod->x + n), TEXA, LayerRegion(region, n), mem, paltex, tex, n,
				paltex ? nullptr : &mm);
			alpha = {std::min(alpha.first, mm.first), std::max(alpha.second, mm.second)};
		}
		tex->SetNeedsMipmap(false);
	}
	// Indices fit every palette, so the entry is filed without one; this has to match the key that
	// WithoutClutHash gives.
	if (paltex)
		key.CLUTHash = 0;
	auto [entry, fresh] = hash_cache.emplace(key, HashCacheEntry{tex, 1, 0, alpha.first, alpha.second, !paltex, false});
	if (!fresh)
	{
		// The palette-free key was made meanwhile by another palette: share it.
		RecycleTexture(tex);
		entry->second.refcount++;
		return &entry->second;
	}
	hash_cache_memory_usage += TextureBytes(tex);
	return &entry->second;
}

// ---- Local-to-local moves ----

bool GSTextureCache::Move(u32 SBP, u32 SBW, u32 SPSM, int sx, int sy, u32 DBP, u32 DBW, u32 DPSM, int dx, int dy, int w, int h)
{
	const GSPsmInfo& spi = GSLocalMemory::PsmInfo(SPSM);
	const GSPsmInfo& dpi = GSLocalMemory::PsmInfo(DPSM);
	if (SPSM == DPSM)
	{
		// Two special cases come first: a move within one buffer that amounts to swapping
		// channels, and a move of whole pages in buffers one page wide.
		if (SBP == DBP && !spi.isDepth && MoveAsShuffle(SBP, SBW, SPSM, sx, sy, dx, dy, w, h))
			return true;
		if (SBW == 1 && DBW == 1 && MovePages(SBP, DBP, 1, SPSM, sx, sy, dx, dy, w, h))
			return true;
	}
	// Formats of different pixel size, and palette formats other than the pair with indices in the
	// top byte, are left to local memory: false tells the caller to do the copy there.
	const bool both_8h = SPSM == PSM_P_8H && DPSM == PSM_P_8H;
	if (spi.bitsPerPixel != dpi.bitsPerPixel || ((spi.paletteSize != 0 || dpi.paletteSize != 0) && !both_8h))
		return false;

	const u32 caller_sbp = SBP, caller_dbp = DBP;
	bool resized = false;
	if (expected_src_bp == static_cast<int>(SBP) && expected_dst_bp == static_cast<int>(DBP))
	{
		// This move continues a split copy whose last piece noted the bases to expect next. Its
		// rectangle is expressed from the base of the source target remembered then, and the
		// destination moves by the same amount, so the piece lands in the same pair of targets
		// instead of looking for new ones.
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
	// Forgotten at once, so an unrelated move ends the chain; a piece that succeeds notes the next
	// expected bases further down.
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
		// A destination is made without further proof when the move goes to its origin, or to the
		// same place at the same width as in the source. Otherwise, or if the buffer is too narrow
		// for the move, a target of this layout must have been in use in the last 10 steps;
		// failing that the copy is left to local memory.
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
		// The target begins before the requested base. Translating a single pixel at the origin
		// gives the distance between the two, which is added to the coordinates.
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
	// Position and size are scaled and cut separately, so that source and destination get the same
	// size wherever they begin: at 1.5, x = 1 and w = 3 give 1 to 5, though 4 times 1.5 would be
	// 6.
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
		// Pending uploads of the source are loaded only if they touch what is moved. The
		// destination takes all of its own first, or they would later be drawn over the moved
		// pixels.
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
		// If the move covers the destination's whole valid area, it simply takes the source's
		// alpha form at the end. Otherwise old and new pixels share one texture, so both ends are
		// brought to the plain form first.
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

	const auto copy = [&](GSTexture* from, Target* from_t, const GSRect& from_rect, GSTexture* to, GSIntPair at, bool same_type) {
		const GSVector4 sr{from_rect.left / static_cast<float>(from->GetWidth()), from_rect.top / static_cast<float>(from->GetHeight()),
			from_rect.right / static_cast<float>(from->GetWidth()), from_rect.bottom / static_cast<float>(from->GetHeight())};
		const GSVector4 dr{static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.x + from_rect.width()),
			static_cast<float>(at.y + from_rect.height())};
		(void)from_t;
		if (both_8h)
			g_gs_device->StretchRectConvertFlags(from, sr, to, dr, false, false, false, true, 32, 32);
		else if (same_type && !from->IsDepthStencil() && from->GetFormat() != GSTexture::Format::Float32)
			g_gs_device->CopyRect(from, to, from_rect, static_cast<u32>(at.x), static_cast<u32>(at.y));
		else
			g_gs_device->StretchRectConvertRects(from, sr, to, dr, false, same_type ? 32 : (dpi.transferBitsPerPixel == 16 ? 16 : 32),
				same_type ? 32 : static_cast<int>(dpi.transferBitsPerPixel));
	};
	const bool same_type = src->type == dst->type;
	const bool overlap = !Intersect(srect, drect).empty();
	// Source and destination overlap in one texture, or the device cannot copy within a texture:
	// the pixels go through a temporary one, or the copy would read what it has just written.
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
	// Only the channels of the moved format carry their flags over, and the formats that hold one
	// alpha nibble carry just that one.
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
		// Noted only while the next piece would still start inside the source target; past its end
		// it is a copy of its own.
		if (next_s >= stbp && next_s < src->UnwrappedEndBlock())
		{
			expected_src_bp = static_cast<int>(next_s);
			remembered_src_bp = static_cast<int>(stbp);
			expected_dst_bp = static_cast<int>(next_d);
			remembered_dst_bp = static_cast<int>(dtbp);
		}
	}

	const GSRect moved{dx, dy, dx + w, dy + h};
	// Bookkeeping after the copy. The moved pixels now exist only in the destination, so they join
	// its drawn area and will be written back when local memory is read. Sources over that memory
	// are stale and are invalidated, without dirtying targets.
	dst->CopyDepthRange(moved, src, GSRect{sx, sy, sx + w, sy + h});
	dst->UpdateValidity(moved, true);
	dst->drawn_rect = dst->drawn_rect.empty() ? Intersect(moved, dst->valid_rect) : Union(dst->drawn_rect, moved);
	if (take_correction)
		dst->alpha_corrected = src->alpha_corrected;

	InvalidateVideoMem(GSOffset(DBP, DBW, DPSM), moved, false);
	CopyNewerOverlappingTargets(dst, nullptr);
	return true;
}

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

// Prepares a target that is new or has a fresh texture. First it marks which part has to be
// loaded, by setting or by looking for recent uploads to its memory. Then it settles with older
// targets over the same memory: their pixels are copied in, they are cut to what lies outside, or
// they are dropped. True says that the transfers it went by were the renderer's own clears.
bool GSTextureCache::PreloadTarget(const GIFRegTEX0& TEX0, const GSIntPair& size, const GSIntPair& valid_size, bool is_frame, bool preload,
	bool preserve_target, const GSRect& draw_rect, Target* dst, Source* src)
{
	const u32 TBP0 = static_cast<u32>(TEX0.TBP0), TBW = static_cast<u32>(TEX0.TBW), PSM = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(PSM);
	// A buffer width of zero still describes one page, so such a target is loaded only if it fits
	// into a page.
	const bool eligible = (TBW != 0 || (size.x <= info.pageSize.x && size.y <= info.pageSize.y)) &&
	                      !(GSConfig.UserHacks_DisableDepthSupport && info.isDepth);
	bool result = false;
	bool counted = false;
	std::vector<GSUploadRect>& transfers = g_gs_renderer->transfers;

	if (eligible)
	{
		const GSRect newrect{0, 0, size.x, size.y};
		const u32 rect_end = GSLocalMemory::GetUnwrappedEndBlockAddress(TBP0, TBW, PSM, newrect);
		const u32 mask = GSUtil::GetChannelMask(PSM);
		// Done before anything is marked dirty, because AddDirtyRectangle joins areas by what lies
		// in the valid one.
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
			// Walks the uploads from the newest back, at most 500 draws, and gathers where those
			// that meet this memory lie in the target. It stops once one upload covers the whole
			// range or the gathered area fills the target; what older uploads wrote is covered by
			// then.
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
					// A colour and a depth format place the blocks of a page differently, so only
					// whole pages can be matched between them.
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
			// When old pixels must be kept, the whole target is loaded; otherwise only where
			// uploads were found.
			if (!U.empty())
				dst->AddDirtyRectangle(preserve_target ? newrect : U, PSM, TBW, mask, false);
		}
	}

	// The merge of older overlapping targets.
	const GSRect V = dst->valid_rect.empty() ? GSRect{0, 0, valid_size.x, valid_size.y} : dst->valid_rect;
	const u32 dst_end = GSLocalMemory::GetUnwrappedEndBlockAddress(static_cast<u32>(dst->TEX0.TBP0), TBW, PSM, V);
	const u32 dbp = static_cast<u32>(dst->TEX0.TBP0);
	const auto made_from = [src](const Target* t) { return src && src->from_targets && src->from_target == t; };
	// The draw's source outlives an older target it was made from.
	const auto remove = [&](Target* t) {
		// The depth target of the lookup in progress must survive. For the others the draw's
		// source is detached first, since destroying a target deletes the sources made from it.
		if (t == lookup_depth)
			return;
		DetachSourceFromTarget(src, t);
		RemoveTarget(t);
	};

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
			const u32 tpsm = static_cast<u32>(t->TEX0.PSM);
			const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);

			if (!info.isDepth)
			{
				const bool overlaps = CheckOverlap(tbp, t_end, dbp, TBW, PSM, V);
				if (tpsm == PSM && overlaps)
				{
					const u32 t_bw = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1), d_bw = std::max(TBW, 1u);
					const u32 row_blocks = std::max<u32>(t_bw * 64 / static_cast<u32>(info.pageSize.x), 1) * 32;
					if (t_bw != d_bw)
					{
						if (src && src->samples_target_texture && made_from(t))
							continue;
						// Widths differ, so the pixels do not line up for a copy. A target that
						// merely begins earlier is cut at the new base if that starts one of its
						// page rows; one the draw has no use for is saved to memory and dropped.
						if (tbp < dbp && t_end <= dst_end)
						{
							const u32 off = dbp - tbp;
							if (off % row_blocks == 0)
							{
								t->valid_rect = Intersect(t->valid_rect, GSRect{0, 0, t->unscaled_size.x, static_cast<s32>(off / row_blocks) * info.pageSize.y});
								if (t->valid_rect.empty())
									remove(t);
								else
									t->RecomputeEndBlock();
							}
						}
						else if (!preserve_target && t->age >= 1)
						{
							SaveDrawnArea(*this, t, t->drawn_rect);
							remove(t);
						}
						continue;
					}
					const u32 bw = d_bw;
					const u32 col = ((tbp > dbp ? tbp - dbp : dbp - tbp) / 32) % bw;
					if (col != 0 && static_cast<u32>(draw_rect.width() / info.pageSize.x) + col > bw && !t->dirty.empty())
					{
						SaveDrawnArea(*this, t, t->drawn_rect);
						remove(t);
						continue;
					}
					const u32 t_blocks = t_end - tbp + 1;
					// The older target's rows from the new base on become the new target's: what it
					// drew there is carried over, and it keeps only the rows above.
					const auto hand_over = [&](s32 split, s32 bottom) {
						// The part below split moves to the top of the new target: with a split of
						// 224, rows 224 to 448 become 0 to 224.
						const GSRect lower{t->valid_rect.left, t->valid_rect.top, t->valid_rect.right, split};
						if (t->scale == dst->scale && t->type == dst->type && t->drawn_rect.bottom > lower.bottom)
						{
							const GSRect moved{lower.left, lower.top + lower.bottom, lower.right, bottom};
							GSRect area = Intersect(Intersect(moved, t->drawn_rect), GSRect{0, 0, dst->unscaled_size.x, lower.bottom + dst->unscaled_size.y});
							const GSRect back{area.left, area.top - lower.bottom, area.right, area.bottom - lower.bottom};
							const GSRect total = t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y);
							// If pending uploads cover that part, local memory is newer than the
							// older target's texture, and the new target loads it from there
							// instead of taking a copy.
							if (!t->dirty.empty() && Intersect(total, area) == area)
								dst->AddDirtyRectangle(back, PSM, TBW, GSUtil::GetChannelMask(PSM), false);
							else if (!area.empty())
							{
								t->Update();
								const GSRect& dv = dst->valid_rect;
								// A copy that covers all that is valid in the new target makes its
								// pending uploads pointless. Otherwise they are loaded now,
								// because loaded later they would overwrite the copied pixels.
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
						// Checks first and changes afterwards: with another scale or type, or a
						// texture that cannot grow, it returns false before the older target was
						// cut.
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
						// A target of 640x448 at 32 bits spans 4480 blocks; a new one starting
						// 2240 blocks in begins at its row 224. That is a frame split into two
						// halves, and the older target keeps the upper one.
						if (!carry_over(split, split * 2))
						{
							SaveDrawnArea(*this, t, GSRect{t->drawn_rect.left, split, t->drawn_rect.right, t->drawn_rect.bottom});
							hand_over(split, split * 2);
						}
						return result;
					}
					// The new target starts whole page rows into an older one of the same layout.
					if (tbp < dbp && dbp <= t_end && TBW == t->TEX0.TBW && TBW != 0 && (dbp - tbp) % row_blocks == 0 &&
						!(src && src->samples_target_texture && made_from(t)))
					{
						// Only when what it drew there can be carried over whole; otherwise it keeps it.
						carry_over(static_cast<s32>((dbp - tbp) / row_blocks) * info.pageSize.y, t->valid_rect.bottom);
						continue;
					}
					if (!(tbp > dbp && tbp < dst_end))
						continue;
					// From here the older target starts inside the new one. Only whole rows of
					// pages can be taken over, counted up to the end of whichever ends first. For
					// a width of 10, a start 2240 blocks in is page 70, row 7, and so y = 224.
					const u32 pages = std::min(t_blocks / 32, (dst_end - tbp) / 32);
					s32 height = info.pageSize.y * static_cast<s32>((pages + bw - 1) / bw);
					if (height == 0 || pages % bw != 0)
						continue;
					const s32 y = static_cast<s32>((tbp - dbp) / 32 / bw) * info.pageSize.y;
					if (t->TEX0.TBW == TEX0.TBW)
						height = t->valid_rect.bottom;
					const s32 needed = height + y;
					if (needed > dst->unscaled_size.y && !ResizeTexture(dst, dst->unscaled_size.x, needed, true, false, {}, false))
					{
						Log::DevWarningFmt("Failed to resize target on preload? Draw {}", GSState::gsDrawNumber);
						continue;
					}
					const s32 x = static_cast<s32>(col) * info.pageSize.x;
					const GSRect area{t->valid_rect.left, y, t->valid_rect.right, needed};
					// No copy where the scales differ, or where the draw or the uploads found
					// above replace these pixels anyway. The drawn pixels are saved first, as the
					// target is dropped either way.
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
						// With colour and alpha both held the pixels are copied as they are.
						// Otherwise they are drawn with a channel mask, so the missing channels do
						// not overwrite what the new target has.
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
						if (made_from(t) && !(src->shared_texture && src->texture == t->texture))
						{
							// A source with its own copy keeps it; it now hangs on dst.
							src->from_target = dst;
						}
						else if (made_from(t))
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
						}
					}
					remove(t);
					continue;
				}
				// Another format, or no overlap.
				if (tbp == dbp && dst_end >= t->end_block)
				{
					// The same memory in another format, wholly inside the new target: its pixels
					// cannot be copied texel by texel, so what it drew goes to local memory and it
					// is dropped. The target the draw samples stays.
					if (!made_from(t))
					{
						SaveDrawnArea(*this, t, t->drawn_rect);
						remove(t);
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
								// The base of the older target has moved past the rows it lost, so
								// the remaining ones have to move up by as much to keep their
								// addresses.
								const s32 top = static_cast<s32>(rows * t->scale);
								g_gs_device->CopyRect(t->texture, tex, GSRect{0, top, sz.x, sz.y}, 0, 0);
								if (made_from(t) && src->shared_texture && src->texture == t->texture)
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
				continue;
			}

			// Depth merge.
			if (!CheckOverlap(tbp, t_end, dbp, TBW, PSM, V) || !GSUtil::HasSharedBits(PSM, tpsm))
				continue;
			const u32 tb = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1);
			if (tbp < dbp)
			{
				if (TBW != t->TEX0.TBW)
					continue;
				const u32 pages = (dbp - tbp) / 32;
				const u32 col = pages % tb;
				if (static_cast<u32>(V.right / 64) + col > TBW)
					continue;
				// The new depth target lies within a larger one of the same pixel size. It takes
				// over that one's base, area and size together with its pixels, so from here on
				// its base is no longer the one that was asked for.
				if (GSConfig.UserHacks_TextureInsideRt >= 1 && t->Inside(dbp, TBW, PSM, dst->valid_rect) && ti.bitsPerPixel == info.bitsPerPixel)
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
					break;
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
				// A 24-bit depth target claims only the lower bits. An older target with valid
				// alpha stays for the sake of that alpha, and one of the same kind gives up its
				// colour.
				if (GSUtil::GetChannelMask(PSM) == 7 && (t->valid_alpha_low || t->valid_alpha_high))
				{
					if (ti.isDepth == info.isDepth)
						t->valid_rgb = false;
					continue;
				}
				const GSRect vb{V.left, V.top, V.right, (V.bottom / info.pageSize.y) * info.pageSize.y};
				if (GSLocalMemory::GetEndBlockAddress(dbp, TBW, PSM, vb) + 1 < tbp + 16)
					continue;
				// Rows the new target covers at the start of the older one: for 10 pages a row, an
				// overlap from block 1920 to 2239 is 10 pages, one row of pages. If they reach the
				// full height nothing remains and the target is dropped.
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
							if (made_from(t))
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
					remove(t);
			}
		}
	}
	return result;
}

// Makes a target and settles what it holds at the start: which part comes from local memory, what
// older targets over that memory hand over, and which channels count as valid. Older targets are
// saved before the pending area is loaded, or the load would miss their pixels. Null for an empty
// size or when no texture can be made.
GSTextureCache::Target* GSTextureCache::CreateTarget(const GIFRegTEX0& TEX0, const GSIntPair& size, const GSIntPair& valid_size, float scale,
	int type, bool used, u32 fbmsk, bool is_frame, bool preload, bool preserve_target, const GSRect& draw_rect, Source* src)
{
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
	                   !(GSConfig.UserHacks_DisableDepthSupport && info.isDepth);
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
	const bool cleared = PreloadTarget(TEX0, size, valid_size, is_frame, preload, preserve_target, draw_rect, dst, src);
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
		// Colour counts as valid for depth, when the draw writes at least one colour bit, and when
		// a load will bring it.
		dst->valid_rgb |= info.isDepth || (fbmsk & colour_bits) != colour_bits || (dst->dirty.GetDirtyChannels() & 7) != 0;
		FastList<Target*>& other = targets[1 - type];
		for (u16 i = other.Begin(); i != other.End(); i = other.Next(i))
		{
			Target* o = other[i];
			if (o->TEX0.TBP0 == TEX0.TBP0 && GSLocalMemory::PsmInfo(static_cast<u32>(o->TEX0.PSM)).bitsPerPixel == info.bitsPerPixel)
			{
				// The target of the other type at this address had already given up its colour. It
				// is now noted there that this one holds it, which ReuseTarget and IsFullyDirty
				// take into account.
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
					// The load would bring alpha, but whether that means anything depends on
					// somebody having written it. Uploads of the last 100 draws to this base are
					// searched, and the format of the newest match says which nibbles it wrote.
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
							if (e.blit.DPSM != PSM_P_4HL)
								dst->valid_alpha_high = true;
							if (e.blit.DPSM != PSM_P_4HH)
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
			// A 16-bit format has a single alpha bit, which lies in the high nibble of the mask's
			// 32-bit form; both flags follow it.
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

// ---- Read-backs before the guest reads local memory ----

void GSTextureCache::InvalidateLocalMem(const GSOffset& off, const GSRect& r, bool clut)
{
	// Called before local memory is read. Targets that drew over the area write it back: depth
	// targets first, then colour targets in two passes, those that match closely before those that
	// merely overlap. It returns early once a target holding the whole area was dealt with.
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
		// The first read since a draw fetches just the part asked for. From the second on the
		// whole drawn area is read, as more such reads are likely to follow and one large transfer
		// then serves them all. Reads for a CLUT and one readback setting take the whole area at
		// once.
		if (!clut && GSConfig.ReadbackMode != 1 && t->readbacks_since_draw == 1 && CanTranslateRead(bp, bw, psm, r, tbp, tpsm, tbw))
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
		if (GSConfig.ReadbackMode >= 2)
		{
			Log::DevErrorFmt("TC: Skipping depth readback of {}x{} @ {},{}", r.width(), r.height(), r.left, r.top);
			return;
		}
		if (!GSConfig.UserHacks_DisableDepthSupport)
		{
			bool last_contained = false;
			FastList<Target*>& list = targets[DepthStencil];
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			{
				Target* t = list[i];
				if ((t->TEX0.PSM == PSM_Z_16 || t->TEX0.PSM == PSM_Z_16S) && t->has_32bit_data)
					t->TEX0.PSM = PSM_Z_32;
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
				// Nothing here was drawn since the last read-back, so local memory is current for
				// this target; if it holds the whole area the search is over.
				if (t->drawn_rect.empty())
				{
					if (contained && covers(t->valid_rect, area))
						return;
					continue;
				}
				if (area.empty())
					continue;
				// Pending uploads that touch the area are loaded before the read, so that pixels
				// next to them are written back from an up-to-date texture.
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
			// Same base, width and swizzle: target and memory share their coordinates and the
			// rectangle needs no translation.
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
			if (GSConfig.ReadbackMode >= 2)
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
				// The drawn area is one rectangle, so it can shrink only when the read takes a
				// full side of it. Reading rows 0 to 64 of a drawn 640x448 leaves 64 to 448. A
				// piece out of the middle leaves it as it is, and those pixels are read again
				// another time.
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
			if (at_bp && t->end_block >= end)
				return;
		}
	}
}

// ---- Page moves ----

void GSTextureCache::CopyPagesMulti(Surface* src, u32 src_pages_per_row, u32 src_first_page, Target* dst, u32 dst_pages_per_row,
	u32 dst_first_page, u32 count, ShaderConvert shader)
{
	// Copies consecutive pages, one rectangle each. Page n lies at column n % pages per row and
	// row n / pages per row on either side, so the two may be arranged differently: three pages
	// stacked in a source one page wide end up side by side in a target ten wide.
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
	// The copied depths were not measured, so the known range no longer holds.
	if (dst->type == DepthStencil)
		dst->ForgetDepthRange();
}

// Moves whole page rows between two existing targets of the same format. Both rectangles must be
// page-aligned, and the count is taken from the height and the buffer width, not from w. False,
// before anything was changed, if a target is missing or begins off a page edge from the base.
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

// ---- Reuse of a found target ----

void GSTextureCache::TargetSizeInfo::FillFrom(const Target* t)
{
	new_unscaled_size = {std::max(requested_unscaled_size.x, t->unscaled_size.x), std::max(requested_unscaled_size.y, t->unscaled_size.y)};
	new_scaled_size = {static_cast<s32>(std::ceil(new_unscaled_size.x * requested_scale)), static_cast<s32>(std::ceil(new_unscaled_size.y * requested_scale))};
	// The place of the old picture at the new scale, not the size of the new texture: a target
	// that grows at the same time keeps its proportions, and the rest stays outside.
	scaled_dst_rect = {0, 0, std::ceil(requested_scale * t->unscaled_size.x), std::ceil(requested_scale * t->unscaled_size.y)};
	grow = t->unscaled_size.x < requested_unscaled_size.x || t->unscaled_size.y < requested_unscaled_size.y;
}

// Gives the colour target the colour bits that the depth target at the same address holds, and
// leaves its alpha alone. The target grows if the other's valid area is larger. False comes only
// from a texture that cannot be made, before anything has changed.
bool GSTextureCache::CopyRGBFromDepthToColor(Target* t, Target* z)
{
	const GSIntPair size{std::max(t->unscaled_size.x, z->valid_rect.right), std::max(t->unscaled_size.y, z->valid_rect.bottom)};
	GSTexture* tex = t->texture;
	if (size.x != t->unscaled_size.x || size.y != t->unscaled_size.y)
	{
		tex = g_gs_device->CreateLikeAtSize(t->texture, GSTexture::Size{static_cast<s32>(std::ceil(size.x * t->scale)),
														 static_cast<s32>(std::ceil(size.y * t->scale))},
			true, true);
		if (!tex)
			return false;
		target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(t->texture);
		GetTargetSize(static_cast<u32>(t->TEX0.TBP0), static_cast<u32>(t->TEX0.TBW), static_cast<u32>(t->TEX0.PSM), size.x, size.y, true);
	}
	const GSRect zarea{0, 0, z->unscaled_size.x, z->unscaled_size.y};
	for (size_t i = t->dirty.size(); i-- > 0;)
	{
		GSDirtyRect& d = t->dirty[i];
		if (Intersect(d.GetDirtyRect(static_cast<u32>(t->TEX0.U64), false), zarea).empty())
			continue;
		// The depth target holds newer colour over this area, so the colour part of these uploads
		// is dropped; loaded later it would cover the copy. A pending alpha stays, and the entry
		// goes only when no channel is left.
		d.rgba &= ~7u;
		if (d.rgba == 0)
			t->dirty.erase(t->dirty.begin() + static_cast<std::ptrdiff_t>(i));
	}
	z->Update();
	// Where z's pixels cannot be moved on the GPU, t's colour over z's pages is loaded from local memory.
	GSRect reload{0, 0, 0, 0};
	// A pending clear becomes t's as a whole only where it loses nothing: t's alpha (an old texture's is copied
	// across below) and t's colour outside z's area; else z's texture is drawn from as if the clear were done.
	const bool t_alpha = t->valid_alpha_low || t->valid_alpha_high;
	const bool clear_whole = zarea.right >= size.x && zarea.bottom >= size.y && (!t_alpha || tex != t->texture);
	if (z->texture->GetState() == GSTexture::State::ClearPending && clear_whole)
		g_gs_device->ClearRenderTarget(tex, GSTextureCacheInternal::DepthClearToColour(z->texture->GetClearDepth()));
	else if (z->texture->GetState() == GSTexture::State::Valid || z->texture->GetState() == GSTexture::State::ClearPending)
	{
		// A depth and a colour format place a page's blocks differently: each block of z goes to where its address lies in t.
		const GSRect zv = Intersect(z->valid_rect, zarea);
		const u32 tpsm = static_cast<u32>(t->TEX0.PSM), zpsm = static_cast<u32>(z->TEX0.PSM);
		std::vector<MultiStretchRect> rects;
		if (GSLocalMemory::PsmInfo(tpsm).bitsPerPixel == 32 && GSLocalMemory::PsmInfo(zpsm).bitsPerPixel == 32)
			rects = GSTextureCacheInternal::BlocksAtTheirAddresses(*z, zv, t->TEX0, zv, t->scale);
		if (!rects.empty())
			g_gs_device->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), tex, ShaderConvert::DEPTH32_TO_RGB8);
		else if (!zv.empty())
		{
			// The page rows z's pixels lie in, across t's width.
			const u32 tbw = std::max(static_cast<u32>(t->TEX0.TBW), 1u);
			const u32 base = static_cast<u32>(t->TEX0.TBP0);
			const u32 first = GSLocalMemory::GetStartBlockAddress(static_cast<u32>(z->TEX0.TBP0), static_cast<u32>(z->TEX0.TBW), zpsm, zv);
			const u32 last = GSLocalMemory::GetUnwrappedEndBlockAddress(static_cast<u32>(z->TEX0.TBP0), static_cast<u32>(z->TEX0.TBW), zpsm, zv);
			const s32 ph = GSLocalMemory::PsmInfo(tpsm).pageSize.y;
			const s32 top = first >= base ? static_cast<s32>((first - base) / 32 / tbw) * ph : 0;
			const s32 bottom = last >= base ? static_cast<s32>((last - base) / 32 / tbw + 1) * ph : 0;
			reload = Intersect(GSRect{0, 0, static_cast<s32>(tbw) * GSLocalMemory::PsmInfo(tpsm).pageSize.x, bottom}, GSRect{0, top, size.x, size.y});
			// What either target drew there goes to local memory first, z's last since its colour wins.
			if (!reload.empty() && !t->drawn_rect.empty())
			{
				ReadTarget(t, t->drawn_rect);
				t->drawn_rect = {0, 0, 0, 0};
			}
			if (!reload.empty() && !z->drawn_rect.empty())
			{
				ReadTarget(z, z->drawn_rect);
				z->drawn_rect = {0, 0, 0, 0};
			}
		}
	}
	if (tex != t->texture)
	{
		// The colour is already in the new texture; now the old alpha is added with colour writes
		// off. It has to happen before the old texture is recycled.
		if (t->valid_alpha_low || t->valid_alpha_high)
			g_gs_device->StretchRectConvertFlags(t->texture, GSVector4{0, 0, 1, 1}, tex,
				GSVector4{0, 0, static_cast<float>(t->texture->GetWidth()), static_cast<float>(t->texture->GetHeight())}, false, false, false, true,
				32, 32);
		FollowTargetTexture(t->texture, tex, t->scale);
		RecycleTexture(t->texture);
		t->texture = tex;
	}
	t->unscaled_size = size;
	t->valid_rgb = true;
	t->has_32bit_data = true;
	if (!reload.empty())
	{
		// Both targets' pixels are in local memory by now, so the colour of these rows, and only
		// the colour, is loaded from there.
		t->AddDirtyRectangle(reload, static_cast<u32>(t->TEX0.PSM), static_cast<u32>(t->TEX0.TBW), 7);
		t->Update();
	}
	return true;
}

// Changes a target's buffer width. Beyond the first row of pages the width decides where a pixel's
// memory lies: at width 10 the second page row starts at page 10, at width 8 at page 8. So drawn
// pixels outside that first row are written back at the old width and the rows loaded again at the
// new one. False means nothing was relabelled.
bool GSTextureCache::MoveTargetToWidth(Target* t, u32 width, bool read_all)
{
	const u32 psm = static_cast<u32>(t->TEX0.PSM);
	const GSIntPair page = GSLocalMemory::PsmTable[psm & 63].pageSize;
	const GSRect v = t->valid_rect;
	const int right = static_cast<int>(width) * page.x;
	// Only the first page row, within the new width, keeps its addresses: what
	// was drawn elsewhere goes to local memory first, where it lies now.
	const GSRect d{std::max(t->drawn_rect.left, v.left), std::max(t->drawn_rect.top, v.top), std::min(t->drawn_rect.right, v.right),
		std::min(t->drawn_rect.bottom, v.bottom)};
	const GSRect below{d.left, read_all ? d.top : std::max(d.top, page.y), d.right, d.bottom};
	const GSRect past{std::max(d.left, right), d.top, d.right, std::min(d.bottom, below.top)};
	if (!below.empty() || !past.empty())
	{
		if (!t->dirty.empty())
			t->Update();
		// Without them in local memory the target keeps its width; so it does while uploads wait,
		// whose areas are laid out at the old width.
		if (!t->dirty.empty() || (!below.empty() && !ReadTarget(t, below)) || (!past.empty() && !ReadTarget(t, past)))
			return false;
	}
	const auto clamp = [right](GSRect& r) {
		r.right = std::min(r.right, right);
		if (r.empty())
			r = {0, 0, 0, 0};
	};
	clamp(t->valid_rect);
	clamp(t->drawn_rect);
	const GSRect reload{std::max(t->valid_rect.left, 0), page.y, t->valid_rect.right, t->valid_rect.bottom};
	// Another target may hold newer data in the pages reloaded.
	if (!reload.empty())
		InvalidateLocalMem(GSOffset(static_cast<u32>(t->TEX0.TBP0), width, psm), reload);
	// The width and the end block must be new before the reload is marked, as the dirty rectangle
	// is laid out by them.
	t->TEX0.TBW = width;
	t->RecomputeEndBlock();
	if (!reload.empty())
	{
		t->AddDirtyRectangle(reload, psm, width, 0xF);
		t->Update();
	}
	return true;
}

bool GSTextureCache::RelayoutForWidth(Target* dst, u32 width, const GSRect& draw_rect, const Source* src)
{
	if (width == 0 || width == static_cast<u32>(dst->TEX0.TBW))
		return true;
	const GSIntPair page = GSLocalMemory::PsmTable[static_cast<u32>(dst->TEX0.PSM) & 63].pageSize;
	// One page wide inside one page: the pixels lie where they did.
	if (width == 1 && draw_rect.left >= 0 && draw_rect.top >= 0 && draw_rect.right <= page.x && draw_rect.bottom <= page.y)
		return true;
	const GSRect v = dst->valid_rect;
	// Pixels change place only if something valid lies below the first page row or right of the
	// new width.
	const bool moves = !v.empty() && (v.bottom > page.y || v.right > static_cast<int>(width) * page.x);
	// The draw samples the target as it is laid out now.
	if (moves && src && src->from_target == dst)
		return true;
	return MoveTargetToWidth(dst, width, false);
}

// The reverse of CopyRGBFromDepthToColor: a depth target takes over the bits of the colour target
// at its address. Copied block by block on the GPU when both have 32-bit pixels and a shader
// exists, otherwise through local memory. False if the colour target's pixels could not be saved,
// in which case its drawn area stays.
bool GSTextureCache::CopyTwinIntoDepth(Target* z, Target* t)
{
	// A colour and a depth format place a page's blocks differently: each block of t goes to where its address lies in z.
	const GSRect tv = Intersect(t->valid_rect, GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
	const GSRect zv = Intersect(tv, GSRect{0, 0, z->unscaled_size.x, z->unscaled_size.y});
	const u32 zbits = GSLocalMemory::PsmInfo(static_cast<u32>(z->TEX0.PSM)).transferBitsPerPixel;
	std::vector<MultiStretchRect> rects;
	ShaderConvert shader = ShaderConvert::Invalid;
	if (t->texture->GetState() == GSTexture::State::Valid && GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).bitsPerPixel == 32 &&
		GSLocalMemory::PsmInfo(static_cast<u32>(z->TEX0.PSM)).bitsPerPixel == 32)
	{
		shader = SelectConvertSelector(t->texture->GetFormat(), z->texture->GetFormat(), 32, zbits, 15).Shader();
		// The alpha byte becomes the top byte of the depth, so it has to be in its plain form
		// before it is copied.
		if (shader != ShaderConvert::Invalid && t->RTADecorrect())
			rects = GSTextureCacheInternal::BlocksAtTheirAddresses(*t, tv, z->TEX0, zv, z->scale);
	}
	if (!rects.empty())
	{
		g_gs_device->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), z->texture, shader);
		return true;
	}
	// Otherwise z loads t's area from local memory, where t's pixels go first.
	if (!t->drawn_rect.empty())
	{
		if (!ReadTarget(t, t->drawn_rect))
			return false;
		t->drawn_rect = {0, 0, 0, 0};
	}
	if (!tv.empty())
	{
		z->AddDirtyRectangle(tv, static_cast<u32>(z->TEX0.PSM), static_cast<u32>(z->TEX0.TBW), GSUtil::GetChannelMask(static_cast<u32>(z->TEX0.PSM)));
		z->Update();
	}
	return true;
}

// Adapts a target that was found to what the draw asks for. In order: scale, pixel size, buffer
// width for clears, colour that is missing and comes from the twin or from local memory, and
// finally letting go of contents the draw overwrites entirely. The order matters, as each step
// works with the format and size the one before it left. Null when something could not be made or
// saved.
GSTextureCache::Target* GSTextureCache::ReuseTarget(TargetSizeInfo& size_info, Target* dst, const GIFRegTEX0& TEX0, const GSIntPair& size,
	int type, bool used, u32 fbmask, bool is_frame, bool preload, bool preserve_rgb, bool preserve_alpha, const GSRect& draw_rect,
	bool is_shuffle, bool possible_clear, bool preserve_scale, Source* src)
{
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& req = GSLocalMemory::PsmInfo(psm);
	const auto shares_dst = [&]() { return src && src->from_targets && src->from_target == dst && src->shared_texture; };

	if (dst->scale != size_info.requested_scale)
	{
		// A target kept at native scale while the renderer upscales.
		const bool downscaled = dst->native_in_upscaled;
		if (preserve_scale && (type == DepthStencil || (!is_shuffle && downscaled && TEX0.TBW == dst->TEX0.TBW)))
			size_info.requested_scale = dst->scale;
		else
		{
			size_info.FillFrom(dst);
			GSTexture* tex = g_gs_device->CreateLikeAtSize(dst->texture, GSTexture::Size{size_info.new_scaled_size.x, size_info.new_scaled_size.y},
				size_info.grow, true);
			if (!tex)
				return nullptr;
			const float new_scale = size_info.requested_scale;
			if (new_scale == 1.0f && dst->type == RenderTarget)
			{
				const u32 factor = GSConfig.HalfPixelOffset == 4 ? static_cast<u32>(dst->scale) : 0;
				g_gs_device->FilteredDownsampleTexture(dst->texture, tex, factor, GSVector4{},
					GSVector4{0, 0, static_cast<float>(dst->unscaled_size.x), static_cast<float>(dst->unscaled_size.y)});
			}
			else
				g_gs_device->StretchRectConvertRects(dst->texture, GSVector4{0, 0, 1, 1}, tex, size_info.scaled_dst_rect,
					new_scale != 1.0f && dst->type == RenderTarget && !preserve_scale, 32, 32);
			target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(dst->texture);
			FollowTargetTexture(dst->texture, tex, new_scale);
			if (shares_dst())
			{
				// The draw's source may not be in the map yet, so FollowTargetTexture can miss it;
				// it is redirected here before the old texture goes.
				src->texture = tex;
				src->scale = new_scale;
			}
			if (new_scale == 1.0f || (dst->scale == 1.0f && (GSConfig.UserHacks_NativePaletteDraw || downscaled)))
				RecycleTexture(dst->texture);
			else
				delete dst->texture;
			dst->texture = tex;
			dst->scale = new_scale;
			dst->unscaled_size = size_info.new_unscaled_size;
			dst->native_in_upscaled = new_scale == 1.0f && g_gs_renderer && g_gs_renderer->GetUpscaleMultiplier() > 1.0f;
		}
	}

	const GSPsmInfo& have = GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM));
	// A 24-bit depth buffer is wanted from one that carries a top byte. The texture is converted
	// to drop that byte, and its tracked range goes to zero, so this runs once.
	if (type == DepthStencil && dst->type == DepthStencil && have.transferBitsPerPixel == 32 && req.transferBitsPerPixel == 24 && dst->alpha_max > 0)
	{
		size_info.FillFrom(dst);
		GSTexture* tex = g_gs_device->CreateLikeAtSize(dst->texture, GSTexture::Size{size_info.new_scaled_size.x, size_info.new_scaled_size.y},
			false, true);
		if (!tex)
			return nullptr;
		g_gs_device->StretchRectConvertRects(dst->texture, GSVector4{0, 0, 1, 1}, tex, size_info.scaled_dst_rect, false, 32, 24);
		target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(dst->texture);
		// A source sampling the old texture follows it to the new one before the old goes back to the pool.
		FollowTargetTexture(dst->texture, tex, dst->scale);
		RecycleTexture(dst->texture);
		dst->texture = tex;
		dst->alpha_max = dst->alpha_min = 0;
	}
	else if ((used || type == DepthStencil) && std::abs(static_cast<int>(have.bitsPerPixel) - static_cast<int>(req.bitsPerPixel)) == 16)
	{
		// Pending uploads are described in the old format, so they are loaded before the format
		// changes.
		dst->Update(dst->alpha_max <= 0x80);
		const float scale = dst->scale;
		size_info.new_unscaled_size = dst->unscaled_size;
		size_info.new_scaled_size = {static_cast<s32>(std::ceil(dst->unscaled_size.x * scale)), static_cast<s32>(std::ceil(dst->unscaled_size.y * scale))};
		// A shuffle sees a 32-bit target through 16-bit pixels and keeps it as it is.
		const bool relabel = !is_shuffle || have.bitsPerPixel == 16;
		bool new_texture = false;
		bool pages_overwritten = false;
		if (relabel)
		{
			// The valid area as the other bit depth sees the same pages.
			const bool to16 = have.bitsPerPixel == 32;
			const GSRect v = dst->valid_rect;
			// A page holds twice as many 16-bit rows as 32-bit ones: rows 0 to 224 at 32 bits are
			// the same memory as 0 to 448 at 16.
			const GSRect nv{v.left, to16 ? v.top * 2 : v.top / 2, v.right, to16 ? v.bottom * 2 : v.bottom / 2};

			// The same address holds a 16-bit pixel and a 32-bit one at different places of a page, so the
			// texels cannot be kept: what the target drew goes to local memory, and the target loads its valid
			// area back from there in the new format. Not needed when the draw overwrites every page it held.
			const GSIntPair page = have.pageSize;
			const bool whole_pages = v.left % page.x == 0 && v.right % page.x == 0 && v.top % page.y == 0 && v.bottom % page.y == 0;
			// The draw covers each page this target held, with nothing masked or to be kept, so
			// neither the write-back nor the reload is needed. Whole pages are required because
			// the two formats arrange the pixels inside a page differently.
			pages_overwritten = !preserve_rgb && !preserve_alpha && fbmask == 0 && req.transferBitsPerPixel != 24 && whole_pages &&
			                    TEX0.TBW == dst->TEX0.TBW && draw_rect.left <= nv.left && draw_rect.top <= nv.top && draw_rect.right >= nv.right &&
			                    draw_rect.bottom >= nv.bottom;
			const GSTexture* old = dst->texture;
			// A failed read-back keeps the target as it was: it holds the only copy.
			if (!pages_overwritten && !dst->drawn_rect.empty() && old && old->GetState() != GSTexture::State::Invalidated &&
				!ReadTarget(dst, dst->drawn_rect))
				return nullptr;
			dst->drawn_rect = {0, 0, 0, 0};

			if (to16)
			{
				new_texture = v.bottom != dst->unscaled_size.y;
				if (size_info.new_unscaled_size.y < nv.bottom)
				{
					size_info.new_unscaled_size.y = nv.bottom;
					size_info.new_scaled_size.y = static_cast<s32>(std::ceil(size_info.new_unscaled_size.y * scale));
				}
			}
			else
				new_texture = true;
			dst->valid_rect = nv;
		}
		// The draw's source keeps sampling the texels it was made from; other sources sharing the
		// texture would see them change format, and are made again when next looked up.
		bool src_took = false;
		if (relabel)
		{
			if (src && src->from_target == dst)
			{
				// The source keeps the old texture and becomes its owner, so a new one must be
				// made for the target even where the old size would do.
				src->samples_target_texture = false;
				if (src->shared_texture && src->texture == dst->texture)
				{
					src->shared_texture = false;
					src_took = true;
					new_texture = true;
				}
			}
			std::vector<Source*> sharing;
			for (Source* s : source_map.all_sources)
				if (s != src && s->shared_texture && s->texture == dst->texture)
					sharing.push_back(s);
			for (Source* s : sharing)
				source_map.RemoveAt(s);
			if (temporary_source && temporary_source != src && temporary_source->shared_texture && temporary_source->texture == dst->texture)
				InvalidateTemporarySource();
		}
		if (!is_shuffle || src_took)
		{
			if (!new_texture)
			{
				if (!ResizeTexture(dst, size_info.new_unscaled_size.x, size_info.new_unscaled_size.y, true, false, {}, false))
					return nullptr;
			}
			else
			{
				GSTexture* tex = g_gs_device->CreateLikeAtSize(dst->texture,
					GSTexture::Size{size_info.new_scaled_size.x, size_info.new_scaled_size.y}, size_info.grow, true);
				if (!tex)
					return nullptr;
				target_memory_usage += TextureBytes(tex);
				// The source that took the old texture keeps it, still counted with the target it came from.
				if (!src_took)
				{
					target_memory_usage -= TextureBytes(dst->texture);
					RecycleTexture(dst->texture);
				}
				dst->texture = tex;
				dst->unscaled_size = size_info.new_unscaled_size;
			}
		}
		if (is_shuffle && have.bitsPerPixel != 16)
		{
			if (dst->TEX0.PSM == PSM_P_8H)
			{
				dst->TEX0.PSM = PSM_C_32;
				dst->valid_rgb = false;
			}
		}
		else
		{
			if (have.isDepth != req.isDepth || dst->TEX0.TBW != TEX0.TBW)
				dst->has_32bit_data = req.bitsPerPixel != 16;
			dst->TEX0.PSM = TEX0.PSM;
			dst->TEX0.TBW = TEX0.TBW;
		}
		dst->RecomputeEndBlock();
		if (relabel)
		{
			const u32 npsm = static_cast<u32>(dst->TEX0.PSM);
			// Loaded plain; a 24-bit format loads no alpha, so the texture holds none to write back.
			dst->alpha_corrected = false;
			// With a 24-bit format nothing loads the alpha, and a flag left set would send bits to
			// memory that the texture does not have.
			if (GSLocalMemory::PsmInfo(npsm).transferBitsPerPixel == 24)
				dst->valid_alpha_low = dst->valid_alpha_high = false;
			dst->ForgetDepthRange();
			// A draw over every page leaves nothing to load: the full overwrite below drops the old contents.
			if (!pages_overwritten)
			{
				dst->AddDirtyRectangle(dst->valid_rect, npsm, static_cast<u32>(dst->TEX0.TBW), GSUtil::GetChannelMask(npsm));
				dst->Update();
			}
		}
	}

	// A clear is drawn where the target lies at the draw's width; the road moves targets to another width only for
	// other draws, so the clear's target takes that width here.
	if (possible_clear && !is_shuffle && !is_frame && !RelayoutForWidth(dst, static_cast<u32>(TEX0.TBW), draw_rect, src))
		return nullptr;

	const bool keep = preserve_rgb || preserve_alpha;
	const GSRect& v = dst->valid_rect;
	// The draw's rectangle is in the target's own space only when both start at one base.
	const bool overwritten = TEX0.TBP0 == dst->TEX0.TBP0 && draw_rect.left <= v.left && draw_rect.top <= v.top && draw_rect.right >= v.right &&
							 draw_rect.bottom >= v.bottom;
	if (!(!keep && overwritten))
	{
		// One pending upload that covers the area will bring the pixels by itself. With rgb set it
		// must also write all three colour channels.
		const auto one_dirty_covers = [&](const GSRect& r, bool rgb) {
			if (dst->dirty.size() != 1)
				return false;
			const GSRect d = dst->dirty[0].GetDirtyRect(static_cast<u32>(dst->TEX0.U64), false);
			return (!rgb || (dst->dirty[0].rgba & 7) == 7) && d.left <= r.left && d.top <= r.top && d.right >= r.right && d.bottom >= r.bottom;
		};
		// Colour is missing only if the target does not hold it, no upload is about to bring it,
		// and the draw is not one that masks it entirely.
		const bool rgb_needed = !(dst->valid_rgb || one_dirty_covers(dst->valid_rect, true) ||
								  (dst->twin_holds_rgb && one_dirty_covers(dst->drawn_rect, false)) ||
								  (req.transferBitsPerPixel >= 24 && (fbmask & 0xFFFFFFu) == 0xFFFFFFu));
		if (rgb_needed)
		{
			if (!is_frame)
			{
				FastList<Target*>& other = targets[1 - dst->type];
				for (u16 i = other.Begin(); i != other.End(); i = other.Next(i))
				{
					Target* t2 = other[i];
					if (t2->TEX0.TBP0 != dst->TEX0.TBP0 || !t2->valid_rgb)
						continue;
					// dst's pixels lie where its own width puts them: at the twin's width they come through local memory.
					if (t2->TEX0.TBW != dst->TEX0.TBW && !MoveTargetToWidth(dst, static_cast<u32>(t2->TEX0.TBW), false))
						return nullptr;
					const GSRect before = dst->valid_rect;
					dst->UpdateValidity(t2->valid_rect, true);
					const u32 fmask = req.channelMask;
					// The draw writes no colour, so the twin's copy stays good and both may keep
					// it. Otherwise this target becomes the only holder.
					const bool masked = (fmask & fbmask) == (fmask & 0xFFFFFFu);
					// What only t2 drew is dst's to write back once t2 no longer holds it.
					const auto take_drawn = [&]() {
						if (t2->valid_rgb || t2->drawn_rect.empty())
							return;
						const GSRect d = Intersect(t2->drawn_rect, dst->valid_rect);
						dst->drawn_rect = dst->drawn_rect.empty() ? d : Union(dst->drawn_rect, d);
					};
					if (dst->type == RenderTarget)
					{
						// Copied while t2 still counts its colour as held, so a read-back on the way keeps it.
						dst->twin_holds_rgb = true;
						if (!CopyRGBFromDepthToColor(dst, t2))
							return nullptr;
						t2->valid_rgb = masked;
						take_drawn();
						// Where dst grew, its alpha is what local memory holds.
						const GSRect& tv = t2->valid_rect;
						const GSRect& ov = before;
						const u32 dpsm = static_cast<u32>(dst->TEX0.PSM);
						if ((GSUtil::GetChannelMask(dpsm) & 8) && !tv.empty())
						{
							// The parts of the twin's area outside what was valid here before:
							// above, below, left and right. When nothing was valid, the first
							// strip is the whole area and the only one used.
							const GSRect grown[] = {ov.empty() ? tv : GSRect{tv.left, tv.top, tv.right, std::min(tv.bottom, ov.top)},
								GSRect{tv.left, std::max(tv.top, ov.bottom), tv.right, tv.bottom},
								GSRect{tv.left, std::max(tv.top, ov.top), std::min(tv.right, ov.left), std::min(tv.bottom, ov.bottom)},
								GSRect{std::max(tv.left, ov.right), std::max(tv.top, ov.top), tv.right, std::min(tv.bottom, ov.bottom)}};
							bool any = false;
							for (size_t g = 0; g < (ov.empty() ? 1u : std::size(grown)); g++)
							{
								if (grown[g].empty())
									continue;
								dst->AddDirtyRectangle(grown[g], dpsm, static_cast<u32>(dst->TEX0.TBW), 8);
								any = true;
							}
							if (any)
								dst->Update();
						}
					}
					else
					{
						t2->valid_rgb = t2->valid_rgb && masked;
						dst->Update();
						// Grown to hold t2, never shrunk below what dst holds.
						if (!ResizeTexture(dst, std::max(dst->unscaled_size.x, t2->unscaled_size.x), std::max(dst->unscaled_size.y, t2->unscaled_size.y),
								true, false, {}, false))
							return nullptr;
						if (!CopyTwinIntoDepth(dst, t2))
							return nullptr;
						dst->ForgetDepthRange();
						t2->twin_holds_rgb = true;
						t2->valid_rgb = !used;
						take_drawn();
						dst->valid_rgb = true;
						dst->has_32bit_data = t2->has_32bit_data;
					}
					break;
				}
				// A clear is drawn at its own width, whatever width the twin gave.
				if (possible_clear && !is_shuffle && !RelayoutForWidth(dst, static_cast<u32>(TEX0.TBW), draw_rect, src))
					return nullptr;
			}
			if (!dst->valid_rgb && (fbmask & (req.channelMask & 0xFFFFFFu)) != (req.channelMask & 0xFFFFFFu))
			{
				// No twin gave the colour, so it comes from local memory. A fresh texture is set
				// up by PreloadTarget, the old alpha is drawn into it afterwards with colour
				// masked off, and then the old texture is let go.
				GSTexture* tex = g_gs_device->CreateLike(dst->texture, true, true);
				if (!tex)
					return nullptr;
				GSTexture* old = dst->texture;
				// A source sampling the old texture keeps it as its own, still counted with the targets.
				const bool src_keeps_old = shares_dst() && src->texture == old;
				if (src_keeps_old)
				{
					src->shared_texture = false;
					src->samples_target_texture = false;
					target_memory_usage += TextureBytes(tex);
				}
				else
					target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(old);
				dst->texture = tex;
				PreloadTarget(TEX0, size, GSIntPair{dst->valid_rect.right, dst->valid_rect.bottom}, is_frame, preload, keep, draw_rect, dst, src);
				g_gs_device->StretchRectConvertFlags(old, GSVector4{0, 0, 1, 1}, tex,
					GSVector4{0, 0, static_cast<float>(tex->GetWidth()), static_cast<float>(tex->GetHeight())}, false, false, false, true, 32, 32);
				if (!src_keeps_old)
				{
					FollowTargetTexture(old, tex, dst->scale);
					RecycleTexture(old);
				}
				dst->valid_rgb = true;
			}
		}
	}

	if (!keep && overwritten)
	{
		// The colour is replaced but some alpha must survive, so the texture is kept, and of the
		// pending uploads only those that bring alpha.
		if ((dst->valid_alpha_low || dst->valid_alpha_high) && (req.formatClass == 1 || (fbmask & 0xFF000000u) != 0))
		{
			std::erase_if(dst->dirty, [](const GSDirtyRect& d) { return (d.rgba & 8) == 0; });
		}
		else
		{
			if (!dst->dirty.empty() && TEX0.TBP0 == dst->TEX0.TBP0)
				dst->dirty.clear();
			// The old contents are dead. Upscaled, they are cleared, as a shifted draw may leave
			// edge pixels untouched and these would show; otherwise the texture is only marked as
			// holding nothing.
			if (size_info.requested_scale > 1.0f && GSConfig.HalfPixelOffset < 4)
			{
				if (dst->type == RenderTarget)
					g_gs_device->ClearRenderTarget(dst->texture, 0);
				else
					g_gs_device->ClearDepth(dst->texture, 0.0f);
			}
			else
				g_gs_device->InvalidateRenderTarget(dst->texture);
			dst->ForgetDepthRange();
		}
	}
	return dst;
}

// ---- Display targets ----

void GSTextureCache::GrowTargetForDisplay(Target* t, const GIFRegTEX0& dispfb, int real_w, int real_h)
{
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(tpsm);
	int yoff = 0;
	// The display may start inside the target: 2240 blocks past its base at width 10 is 70 pages,
	// 7 rows of them, so 224 lines are added to the height needed. The sum is capped at 1280.
	if (dispfb.TBP0 > tbp && tbw != 0)
		yoff = static_cast<int>((dispfb.TBP0 - tbp) / 32 / tbw) * info.pageSize.y;
	const int needed_h = std::min(real_h + yoff, 1280);
	const int needed_w = std::min(real_w, static_cast<int>(dispfb.TBW * 64));
	if (needed_h <= t->unscaled_size.y && needed_w <= t->unscaled_size.x)
		return;
	const int old_w = t->unscaled_size.x, old_h = t->unscaled_size.y;
	const int new_w = std::max(old_w, needed_w), new_h = std::max(old_h, needed_h);
	GSTexture* tex = g_gs_device->CreateLikeAtWidthHeight(t->texture, static_cast<int>(std::ceil(new_w * t->scale)),
		static_cast<int>(std::ceil(new_h * t->scale)), false, true);
	if (!tex)
		return;
	g_gs_device->StretchRectConvert(t->texture, tex,
		GSVector4{0, 0, static_cast<float>(t->texture->GetWidth()), static_cast<float>(t->texture->GetHeight())}, false, 32, 32);
	target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(t->texture);
	FollowTargetTexture(t->texture, tex, t->scale);
	RecycleTexture(t->texture);
	t->texture = tex;
	t->unscaled_size = {new_w, new_h};

	const int w64 = static_cast<int>(tbw * 64);
	const u32 mask = GSUtil::GetChannelMask(tpsm);
	// Both sides grow: a band at the right over the full height and one below the old width, which
	// together cover the new part without overlapping.
	if (old_w < w64 && old_h < needed_h)
	{
		const GSRect right{old_w, 0, w64, needed_h}, bottom{0, old_h, old_w, needed_h};
		t->UpdateValidity(Intersect(right, bottom).empty() ? GSRect{old_w, old_h, old_w, needed_h} : Intersect(right, bottom), true);
		t->dirty.push_back(GSDirtyRect(right, tpsm, tbw, mask, false));
		t->dirty.push_back(GSDirtyRect(bottom, tpsm, tbw, mask, false));
	}
	else
	{
		// One side grows, so one band will do: from 640x448 to 640x512 with a buffer 640 wide it
		// is 0,448 to 640,512.
		const GSRect band{old_h < new_h ? 0 : old_w, old_w < w64 ? 0 : old_h, w64, needed_h};
		t->UpdateValidity(band, true);
		t->dirty.push_back(GSDirtyRect(band, tpsm, tbw, mask, false));
	}
	GetTargetSize(tbp, tbw, tpsm, new_w, needed_h, true);
}

// Finds the target to show on screen, or makes one. It tries a target at the same base, then the
// most recently drawn one that contains the display area, then base and width alone. After that
// comes a recent upload to that memory, and last a new target loaded from local memory. Null means
// there is nothing to show.
GSTextureCache::Target* GSTextureCache::LookupDisplayTarget(const GIFRegTEX0& TEX0, const GSIntPair& size, float scale, bool is_feedback)
{
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	FastList<Target*>& list = targets[RenderTarget];
	Target* found = nullptr;

	for (u16 i = list.Begin(); i != list.End() && !found;)
	{
		const u16 next = list.Next(i);
		Target* t = list[i];
		i = next;
		if (t->TEX0.TBP0 != bp || t->end_block < bp)
			continue;
		if (t->TEX0.TBW != bw && t->TEX0.TBW > 1 && t->age > 0 && !t->dirty.empty())
		{
			// An unused target of another width with uploads waiting: memory was rewritten for a
			// new screen layout. A single upload at the wanted width makes the target take that
			// width and count only the uploaded part as valid; anything else removes it.
			if (t->dirty.size() > 1 || t->dirty[0].bw != bw)
			{
				Log::DevWarningFmt("Wanted {:x} psm {:x} bw {:x}, got {:x} psm {:x} bw {:x}, deleting", bp, psm, bw, static_cast<u32>(t->TEX0.TBP0),
					static_cast<u32>(t->TEX0.PSM), static_cast<u32>(t->TEX0.TBW));
				RemoveTarget(t);
				continue;
			}
			t->TEX0.TBW = bw;
			t->valid_rect = t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y);
			t->RecomputeEndBlock();
			t->drawn_rect = {0, 0, 0, 0};
		}
		if (size.x > 0 || size.y > 0)
			GrowTargetForDisplay(t, TEX0, size.x, size.y);
		found = t;
	}

	if (!found)
	{
		const u32 e = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, GSRect{0, size.y, size.x, size.y + 1});
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			i = next;
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0);
			const u32 t_end = t->UnwrappedEndBlock();
			// When the display area lies in the part of a target that wrapped over the end of
			// memory, its base is counted past the end to compare with the unwrapped range.
			const u32 cmp = (e < tbp && t_end > GSLocalMemory::BlockCount) ? bp + GSLocalMemory::BlockCount : bp;
			const bool row_match = GSConfig.UserHacks_TextureInsideRt >= 1 && t->TEX0.TBW == bw && t->TEX0.PSM == psm &&
			                       GSLocalMemory::GetStartBlockAddress(tbp, bw, psm, GSRect{0, size.y, size.x, size.y + 1}) == bp;
			if (!(tbp <= cmp && t_end >= cmp && (row_match || t->Inside(cmp & 0x3FFF, bw, psm, GSRect{0, 0, size.x, size.y}))))
				continue;
			if (found && t->last_draw < found->last_draw)
				continue;
			if (t->TEX0.TBW == bw || t->TEX0.TBW <= 1 || t->age == 0 || t->dirty.empty())
			{
				found = t;
				GrowTargetForDisplay(t, TEX0, size.x, size.y);
			}
			else
			{
				Log::DevWarningFmt("2 Wanted {:x} psm {:x} bw {:x}, got {:x} psm {:x} bw {:x}, deleting", bp, psm, bw, tbp,
					static_cast<u32>(t->TEX0.PSM), static_cast<u32>(t->TEX0.TBW));
				RemoveTarget(t);
			}
		}
	}

	if (!found)
	{
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			if (list[i]->TEX0.TBP0 == bp && list[i]->TEX0.TBW == bw)
			{
				found = list[i];
				break;
			}
		}
	}

	if (found)
	{
		TargetSizeInfo info;
		info.requested_unscaled_size = size;
		info.requested_scale = scale;
		if (Target* t = ReuseTarget(info, found, TEX0, size, RenderTarget, true, 0, true, GSConfig.PreloadFrameWithGSData, true, true,
				GSRect{0, 0, 0, 0}, false, false, false, nullptr))
			return t;
	}

	// Nothing holds it: made from a recent upload, or preloaded from local memory.
	u32 remembered_psm = 0xFFFFFFFFu;
	if (!is_feedback)
	{
		std::vector<GSUploadRect>& transfers = g_gs_renderer->transfers;
		if (transfers.empty())
			return nullptr;
		const u32 e = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, GSRect{0, 0, size.x, size.y});
		const u64 newest = transfers.back().drawNumber;
		bool decided = false;
		for (size_t i = transfers.size(); i-- > 0;)
		{
			// From the newest upload back, giving up after 500 draws. The first one that meets the
			// display's memory decides.
			const GSUploadRect& u = transfers[i];
			if (u.drawNumber + 500 < newest)
				return nullptr;
			if (u.noPicture)
				continue;
			const u32 dbp = static_cast<u32>(u.blit.DBP), dbw = static_cast<u32>(u.blit.DBW), dpsm = static_cast<u32>(u.blit.DPSM);
			const u32 u_end = GSLocalMemory::GetUnwrappedEndBlockAddress(dbp, dbw, dpsm, u.rect);
			if (u_end < bp || dbp > e || !GSUtil::HasCompatibleBits(dpsm, psm))
				continue;
			decided = true;
			// The newest thing that happened to this memory is a clear by the renderer, so there
			// is no picture to show.
			if (u.type == 3 && u.drawNumber == newest)
				return nullptr;
			// The upload fills exactly the displayed range. Its format is remembered to set the
			// valid channels below, and it leaves the list so that it is not used a second time.
			if (dbp == bp && u_end == e)
			{
				remembered_psm = dpsm;
				transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i));
				break;
			}
			if (GSLocalMemory::GetStartBlockAddress(dbp, dbw, dpsm, u.rect) <= bp && u_end >= e && u.rect.width() >= size.x)
			{
				// The upload is larger than the display area. If a target exists for it, that one
				// is grown to the upload, loaded and shown.
				if (Target* t = FindTargetByBPAndWidth(dbp, dbw, RenderTarget, 0))
				{
					t->UpdateValidity(u.rect, true);
					ResizeTexture(t, size.x, u.rect.bottom, true, false, {}, false);
					t->AddDirtyRectangle(u.rect, dpsm, dbw, GSUtil::GetChannelMask(dpsm));
					t->Update();
					return t;
				}
			}
			break;
		}
		if (!decided)
			return nullptr;
	}

	if (size.x <= 0 || size.y <= 0)
		return nullptr;
	Target* t = Target::Create(TEX0, size.x, size.y, scale, RenderTarget, true);
	if (!t)
		return nullptr;
	PreloadTarget(TEX0, size, size, true, GSConfig.PreloadFrameWithGSData, true, GSRect{0, 0, 0, 0}, t, nullptr);
	t->is_frame = true;
	t->used = true;
	t->readbacks_since_draw = 0;
	t->last_draw = GSState::gsDrawNumber;
	if (t->dirty.empty() && !GSLocalMemory::PsmInfo(psm).isDepth && (GSUtil::GetChannelMask(psm) & 8))
		t->alpha_corrected = true;
	else
		t->last_draw++;
	CopyNewerOverlappingTargets(t, nullptr);
	if (remembered_psm != 0xFFFFFFFFu)
	{
		const u32 m = GSUtil::GetChannelMask(remembered_psm);
		t->valid_rgb = (m & 7) != 0;
		t->valid_alpha_low = t->valid_alpha_high = (m & 8) != 0;
	}
	return t;
}

// ---- Targets inside targets; software-drawn writes ----

void GSTextureCache::CopyTargetIntoTarget(Target* t, Target* m, const GSRect& from, const GSRect& at)
{
	// Copies a rectangle of m into t and takes m's state along: channels, alpha range, depth
	// range, valid and drawn areas. Each side of the copy uses its own target's scale, so the two
	// may differ.
	if (from.empty() || at.empty() || !t->texture || !m->texture)
		return;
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
		// The range is widened only if alpha really went across; t's own pixels outside the
		// rectangle still count.
		t->alpha_min = std::min(t->alpha_min, m->alpha_min);
		t->alpha_max = std::max(t->alpha_max, m->alpha_max);
		t->alpha_varies |= m->alpha_varies || t->alpha_min != t->alpha_max;
	}
	t->UpdateValidity(at, true);
	t->UpdateDrawnArea(at, true);
	// t is now at least as recent as what it took in; comparisons of last_draw would otherwise
	// rank it as older.
	t->last_draw = std::max(t->last_draw, m->last_draw);
}

// Notes a target to be dropped later, together with its TEX0: by then the pointer may be stale, or
// the address may belong to another target.
void GSTextureCache::NoteCopiedIntoGrownTarget(Target* m)
{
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
				// The pointer is only compared with the listed ones here; the target is read after
				// it has been found in a list and is known to exist.
				if (list[i] == m)
				{
					at = i;
					break;
				}
			}
			if (at == list.End())
				continue;
			if (m->TEX0.U64 == tex0)
			{
				const u32 bp = static_cast<u32>(m->TEX0.TBP0), bpp = GSLocalMemory::PsmInfo(static_cast<u32>(m->TEX0.PSM)).bitsPerPixel;
				FastList<Target*>& other = targets[1 - type];
				for (u16 j = other.Begin(); j != other.End(); j = other.Next(j))
				{
					if (other[j]->TEX0.TBP0 == bp && GSLocalMemory::PsmInfo(static_cast<u32>(other[j]->TEX0.PSM)).bitsPerPixel == bpp)
					{
						// The counterpart at the same address may rely on the target that is about
						// to go for its colour, so that note is withdrawn.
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

// With targets inside targets allowed, takes in the targets of the same type that lie wholly in
// t's memory. What they drew is copied if it is newer than t or their valid areas do not meet;
// they are dropped in either case, so that one memory area has one target. The draw's source, if
// made from one of them, is moved over to t.
void GSTextureCache::CopyNewerOverlappingTargets(Target* t, Source* src)
{
	if (GSConfig.UserHacks_TextureInsideRt == 0)
		return;
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1);
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
	FastList<Target*>& list = targets[t->type];
	for (u16 i = list.Begin(); i != list.End();)
	{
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
		// Where m begins inside t, as page column and row. A target that would run over the end of
		// a page row is not one rectangle in t and is passed over.
		const u32 page = (mbp - tbp) / 32;
		const u32 col = page % tbw, row = page / tbw;
		const u32 m_pages_wide = std::max<u32>(static_cast<u32>(m->unscaled_size.x) / static_cast<u32>(ti.pageSize.x), 1);
		if (col + m_pages_wide > tbw)
			continue;

		const bool meets = !Intersect(m->valid_rect, t->valid_rect).empty();
		if ((m->last_draw > t->last_draw || !meets) && !m->drawn_rect.empty())
		{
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
			src->from_target = t;
		}
		list.Erase(index);
		DestroyTarget(m);
	}
}

// Deals with targets whose memory a draw has just written behind their back, given as a block
// range. Depending on how they lie they are partly marked dirty, cut, stripped of the overwritten
// channels, or destroyed. With colour_only just the colour list is walked, and the target at the
// range's start, the one drawn to, is left alone.
void GSTextureCache::InvalidateTargetsForBlockRange(u32 start, u32 end, u32 psm, u32 bw, u32 fbmsk, bool colour_only)
{
	const GSPsmInfo& wi = GSLocalMemory::PsmInfo(psm);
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
			const bool starts_or_covers = start == tbp || (start <= tbp && end >= t->UnwrappedEndBlock());
			if (!depth_match && !starts_or_covers)
			{
				if (std::max<u32>(static_cast<u32>(t->TEX0.TBW), 1) == std::max(bw, 1u) && same_depth)
				{
					// The written page rows of the valid area become dirty.
					const u32 row_blocks = std::max<u32>(std::max(bw, 1u) * 64 / static_cast<u32>(ti.pageSize.x), 1) * 32;
					const s32 first = static_cast<s32>((std::max(start, tbp) - tbp) / row_blocks) * ti.pageSize.y;
					const s32 last = static_cast<s32>((end - tbp) / row_blocks + 1) * ti.pageSize.y;
					const GSRect rows = Intersect(t->valid_rect, GSRect{t->valid_rect.left, first, t->valid_rect.right, last});
					t->AddDirtyRectangle(rows, tpsm, static_cast<u32>(t->TEX0.TBW), GSUtil::GetFrameChannelMask(psm, fbmsk));
				}
				if (t->type == RenderTarget)
					continue;
			}
			if (t->type == DepthStencil && tbp < start && start < t->end_block)
			{
				// Keep the rows wholly before the write.
				s32 bottom = t->valid_rect.bottom & ~1;
				// The bottom edge moves up two lines at a time until the last block used no longer
				// lies past the start of the write. What remains stays valid; the drawn area and
				// end block follow.
				while (bottom > t->valid_rect.top &&
					   GSLocalMemory::GetEndBlockAddress(tbp, static_cast<u32>(t->TEX0.TBW), tpsm,
						   GSRect{t->valid_rect.left, t->valid_rect.top, t->valid_rect.right & ~1, bottom}) > start)
					bottom -= 2;
				t->valid_rect.bottom = bottom;
				t->drawn_rect = Intersect(t->drawn_rect, t->valid_rect);
				t->RecomputeEndBlock();
				continue;
			}
			// The target may lose channels or go altogether, so the sources made from it are
			// removed first; they would go on showing old pixels.
			std::vector<Source*> dependents;
			for (Source* s : source_map.all_sources)
				if (s->from_target == t)
					dependents.push_back(s);
			for (Source* s : dependents)
				source_map.RemoveAt(s);
			if (t->type == DepthStencil || starts_or_covers)
			{
				// A channel survives only if the write left part of it masked and both formats
				// transfer the same number of bits; otherwise the mask says nothing about this
				// target's bits.
				t->valid_alpha_low = t->valid_alpha_low && keep_alpha && same_depth;
				t->valid_alpha_high = t->valid_alpha_high && keep_alpha && same_depth;
				t->valid_rgb = t->valid_rgb && (fbmsk & 0xFFFFFFu) != 0 && same_depth;
				t->twin_holds_rgb = false;
			}
			if (t->type == DepthStencil || !(t->valid_rgb || t->valid_alpha_low || t->valid_alpha_high))
			{
				// The counterpart at the same address that was drawn earlier is outdated as well.
				// It loses its colour if the target is 24-bit depth, so that its alpha remains,
				// and is destroyed otherwise. It stands in the other list, so the index this loop
				// continues with stays good.
				FastList<Target*>& other = targets[1 - type];
				for (u16 j = other.Begin(); j != other.End(); j = other.Next(j))
				{
					Target* o = other[j];
					if (o->TEX0.TBP0 == t->TEX0.TBP0 && GSLocalMemory::PsmInfo(static_cast<u32>(o->TEX0.PSM)).transferBitsPerPixel == ti.transferBitsPerPixel &&
						o->last_draw < t->last_draw && GSUtil::GetChannelMask(static_cast<u32>(o->TEX0.PSM)) == GSUtil::GetChannelMask(tpsm))
					{
						o->twin_holds_rgb = false;
						if (t->type == DepthStencil && ti.transferBitsPerPixel == 24)
							o->valid_rgb = false;
						else
						{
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
				// The written channels are queued for loading and counted as valid again, since
				// local memory will supply them at the next Update.
				t->AddDirtyRectangle(t->valid_rect, tpsm, static_cast<u32>(t->TEX0.TBW), mask);
				if (mask & 7)
					t->valid_rgb = true;
				if (mask & 8)
					t->valid_alpha_low = t->valid_alpha_high = true;
			}
		}
	}
}
