// Texture cache records, their lifecycle, ageing and removal.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "common/HashCombine.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSConfig.h"
#include "GS/State/GSState.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"

#include "common/Assertions.h"
#include "common/Log.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// The constructor sets this and the destructor clears it. Palettes, targets and sources reach the
// memory counters through it and skip the accounting while it is null.
GSTextureCache* g_texture_cache = nullptr;
u8* GSTextureCache::s_unswizzle_buffer = nullptr;

namespace
{
	// Hash-cache entries that may be evicted this frame, reused between frames.
	std::vector<std::pair<GSTextureCache::HashCacheMap::iterator, u16>> s_hash_cache_purge_list;

	void MixField(u64& h, u64 field) { HashCombine::Mix(h, field); }

	void DropHashCacheReference(GSTextureCache::Source* s)
	{
		// The pointer leads straight into the hash_cache map. An unordered_map never moves its
		// elements on insert or rehash, so it stays good until that entry is erased, which must
		// not happen while a source still holds it.
		if (GSTextureCache::HashCacheEntry* e = s->hash_cache_entry)
		{
			// The last user leaving restarts the age, so an unused entry gets its full span in
			// AgeHashCache from that moment and not from when it was made.
			if (e->refcount > 0 && --e->refcount == 0)
				e->age = 0;
		}
	}
} // namespace

// Every add to a usage counter must be matched by a subtract of this same value, so it has to be
// read before the texture is recycled. A 640x448 colour texture counts 1,146,880 bytes, the same
// size in UNorm8 286,720, and null counts 0.
u64 GSTextureCache::TextureBytes(const GSTexture* t)
{
	if (!t)
		return 0;
	const u64 texels = u64(t->GetWidth()) * u64(t->GetHeight());
	return t->GetFormat() == GSTexture::Format::UNorm8 ? texels : texels * 4;
}

// ---- Palettes ----

GSTextureCachePalette::GSTextureCachePalette(const u32* colours, u16 entries_, bool make_texture)
	: entries(entries_)
{
	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 16
	// entries take 64 bytes, 256 take 1024, and 17 would take 128.
	clut = static_cast<u32*>(std::aligned_alloc(64, (size_t(entries) * 4 + 63) & ~size_t(63)));
	if (!clut)
		throw std::bad_alloc();
	std::memcpy(clut, colours, size_t(entries) * 4);
	// Must come after the copy, because the upload reads from clut.
	if (make_texture)
		InitializeTexture();
	const GSMinMax32 mm = GSFindMinMax32(clut, entries, 1, entries * 4);
	alpha_min = mm.min;
	alpha_max = mm.max;
}

GSTextureCachePalette::~GSTextureCachePalette()
{
	if (texture)
	{
		// Subtracts what InitializeTexture added, so it has to precede the recycling.
		if (g_texture_cache)
			g_texture_cache->source_memory_usage -= GSTextureCache::TextureBytes(texture);
		RecycleTexture(texture);
	}
	std::free(clut);
}

void GSTextureCache::Palette::InitializeTexture()
{
	// Safe to call again: a palette first made without a texture gets one when a later lookup
	// needs it, and an existing one is neither remade nor counted twice.
	if (texture)
		return;
	texture = g_gs_device ? g_gs_device->CreateTexture(entries, 1, 1, GSTexture::Format::Color, false) : nullptr;
	if (!texture)
	{
		// Failure is not fatal. texture stays null, and the next lookup that needs it tries again.
		Log::ErrorFmt("Failed to allocate {}x1 texture for palette", entries);
		return;
	}
	texture->Update(GSRect{0, 0, entries, 1}, clut, entries * 4);
	if (g_texture_cache)
		g_texture_cache->source_memory_usage += GSTextureCache::TextureBytes(texture);
}

// Hashes the colours and not the pointer, so a lookup with the caller's buffer finds a palette
// that holds its own copy of equal colours.
size_t GSTextureCache::PaletteKeyHash::operator()(const PaletteKey& key) const
{
	return static_cast<size_t>(XXH3_64bits(key.clut, size_t(key.entries) * 4));
}

bool GSTextureCache::PaletteKeyEqual::operator()(const PaletteKey& a, const PaletteKey& b) const
{
	// The entry counts are compared first, so memcmp never reads past the shorter of two palettes.
	return a.entries == b.entries && std::memcmp(a.clut, b.clut, size_t(a.entries) * 4) == 0;
}

// ---- Small records ----

GSRect GSTextureCache::SourceRegion::GetRect(int tw, int th) const
{
	// Each axis falls back on its own. With U set to 16..80, V unset and a 256x128 texture, the
	// result is left 16, right 80, top 0, bottom 128.
	return GSRect{HasX() ? int(GetMinX()) : 0, HasY() ? int(GetMinY()) : 0, HasX() ? int(GetMaxX()) : tw, HasY() ? int(GetMaxY()) : th};
}

GSIntPair GSTextureCache::SourceRegion::GetSize(int tw, int th) const
{
	return GSIntPair{HasX() ? int(GetMaxX() - GetMinX()) : tw, HasY() ? int(GetMaxY() - GetMinY()) : th};
}

GSTextureCache::HashCacheKey GSTextureCache::HashCacheKey::WithoutClutHash() const
{
	HashCacheKey k = *this;
	k.CLUTHash = 0;
	return k;
}

// Covers each field that operator== compares. A field added to the key belongs here as well, or
// keys differing just in it all collide.
size_t GSTextureCache::HashCacheKeyHash::operator()(const HashCacheKey& key) const
{
	u64 h = 0;
	MixField(h, key.TEX0Hash);
	MixField(h, key.CLUTHash);
	MixField(h, key.TEX0);
	MixField(h, key.TEXA);
	// Both sizes share one word; they stay distinct while the width is below 65536, and equality
	// settles any collision beyond that.
	MixField(h, u64(key.region_width) | (u64(key.region_height) << 16));
	return static_cast<size_t>(h);
}

size_t GSTextureCache::LayoutOffsetKeyHash::operator()(const LayoutOffsetKey& key) const
{
	u64 h = 0;
	for (const LayoutOffsetKey::Element* e : {&key.a, &key.b})
	{
		MixField(h, e->psm);
		MixField(h, e->bp);
		MixField(h, e->bw);
		// Coordinates pass through u32 before widening, because a negative left would otherwise
		// sign-extend over the half that holds top.
		MixField(h, u64(u32(e->rect.left)) | (u64(u32(e->rect.top)) << 32));
		MixField(h, u64(u32(e->rect.right)) | (u64(u32(e->rect.bottom)) << 32));
	}
	return static_cast<size_t>(h);
}

// Base 16000 with end block 100 gives 16484, so that a range wrapping past the end of memory can
// be compared as one ascending interval.
u32 GSTextureCache::Surface::UnwrappedEndBlock() const
{
	const u32 bp = static_cast<u32>(TEX0.TBP0);
	return end_block < bp ? end_block + GSLocalMemory::BlockCount : end_block;
}

bool GSTextureCache::Surface::OverlapsBlocks(u32 bp, u32 end) const
{
	if (end < bp)
		end += GSLocalMemory::BlockCount;
	// Both ranges are inclusive, so sharing a single block counts as overlap.
	const s64 a0 = static_cast<s64>(TEX0.TBP0), a1 = static_cast<s64>(UnwrappedEndBlock());
	// A range past the end of memory also meets the blocks at its start.
	for (const s64 shift : {s64(0), s64(GSLocalMemory::BlockCount), -s64(GSLocalMemory::BlockCount)})
	{
		// The shifts compare the range one memory size up and down. A surface over 16000..16484
		// meets the query 50..60 through the upward shift, which gives 16434..16444.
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
	// Rounded up so that a fractional scale never loses the last pixel: 33 wide at 1.5 gives 50,
	// not 49.
	const int w = static_cast<int>(std::ceil(width * scale)), h = static_cast<int>(std::ceil(height * scale));
	GSTexture* texture = type == GSTextureCache::DepthStencil ?
	                         g_gs_device->AcquirePooledTexture(g_gs_device->GetDepthStencilType(), w, h, 1, GSTexture::Format::DepthStencil,
								 clear, true) :
	                         g_gs_device->AcquirePooledTexture(GSTexture::Type::RenderTarget | GSTexture::Type::Feedback, w, h, 1,
								 GSTexture::Format::Color, clear, true);
	if (!texture)
		return nullptr;

	GSTextureCacheTarget* t = new GSTextureCacheTarget();
	t->TEX0 = TEX0;
	t->texture = texture;
	t->unscaled_size = {width, height};
	t->scale = scale;
	t->type = type;
	t->used = type == GSTextureCache::RenderTarget;
	// A new target spans just its base block; the range grows once its valid area is known.
	t->end_block = static_cast<u32>(TEX0.TBP0);
	// Tests for anything but 16 bits per pixel, so 24-bit formats also count as 32-bit data.
	t->has_32bit_data = GSLocalMemory::PsmInfo(static_cast<u32>(TEX0.PSM)).transferBitsPerPixel != 16;
	// PSMCT24 (0x01) and PSMZ24 (0x31) store no alpha of their own, so their range starts as the
	// single value 128 instead of 0.
	if ((TEX0.PSM & 0xF) == 1)
		t->alpha_max = t->alpha_min = 128;
	t->native_in_upscaled = scale == 1.0f && CacheSettings().UpscaleMultiplier > 1.0f;
	t->last_draw = GSState::gsDrawNumber;
	if (g_texture_cache)
	{
		// The destructor subtracts this under the same test for a live cache. From here the list
		// holds the target, and RemoveTarget or RemoveAll is what ends it.
		g_texture_cache->target_memory_usage += GSTextureCache::TextureBytes(texture);
		g_texture_cache->targets[type].InsertFront(t);
	}
	return t;
}

bool GSTextureCache::Target::Inside(u32 bp, u32 bw, u32 psm, const GSRect& rect) const
{
	const GSOffset off(bp, bw, psm);
	u32 start = static_cast<u32>(off.GetBlockPointer(rect.left, rect.top, static_cast<int32_t>(bp), static_cast<int32_t>(bw)));
	// right and bottom are exclusive, so the last pixel lies one before them; taking the block at
	// right itself could name one the rectangle doesn't touch.
	u32 end = static_cast<u32>(off.GetBlockPointer(rect.right - 1, rect.bottom - 1, static_cast<int32_t>(bp), static_cast<int32_t>(bw)));
	const u32 base = static_cast<u32>(TEX0.TBP0);
	// Start and end are unwrapped in the same way as the target's own end. For base 16000, a start
	// at block 20 becomes 16404 and an end at block 40 becomes 16424, which both fit a target
	// ending at 16484.
	if (start < base)
		start += GSLocalMemory::BlockCount;
	if (end < start)
		end += GSLocalMemory::BlockCount;
	return start >= base && UnwrappedEndBlock() >= end;
}

GSTextureCacheTarget::~GSTextureCacheTarget()
{
	// A shared texture belongs to another surface, and DetachSourceFromTarget nulls the pointer
	// when a source took the texture over. Neither may be recycled or uncounted here.
	if (texture && !shared_texture)
	{
		if (g_texture_cache)
			g_texture_cache->target_memory_usage -= GSTextureCache::TextureBytes(texture);
		RecycleTexture(texture);
	}
}

GSTextureCacheSource::GSTextureCacheSource(const GIFRegTEX0& TEX0_, const GIFRegTEXA& TEXA_)
{
	TEX0 = TEX0_;
	TEXA = TEXA_;
	end_block = 0x3FFF;
}

GSTextureCacheSource::~GSTextureCacheSource()
{
	// Three owners are possible: another surface when shared, the hash cache when there is an
	// entry, otherwise this source. Just in the last case does the texture go back to the pool.
	if (texture && !shared_texture && !hash_cache_entry)
	{
		// The counter charged depends on from_target at this moment, so code that clears
		// from_target has to move the bytes between the counters too, as DetachSourceFromTarget
		// does.
		if (g_texture_cache)
			(from_target ? g_texture_cache->target_memory_usage : g_texture_cache->source_memory_usage) -= GSTextureCache::TextureBytes(texture);
		RecycleTexture(texture);
	}
}

// ---- Source map ----

void GSTextureCache::SourceMap::Add(Source* s, const GSOffset& off, const GSRect& r)
{
	// The walker is kept in the source because RemoveFromPages visits the same pages again.
	// Changing it while the source is linked would leave dangling pointers in the lists of the old
	// pages.
	s->pages = off.GetPageWalker(r);
	all_sources.insert(s);
	ForEachPage(s->pages, [&](u32 page) {
		// A full list keeps slot 0, which removal skips.
		s->page_slots[page] = pages[page].InsertFront(s) ? pages[page].Begin() : 0;
	});
}

void GSTextureCache::SourceMap::Add(Source* s)
{
	all_sources.insert(s);
	// The slot of each page is remembered so that removal erases directly instead of searching the
	// list. As in the other Add, 0 marks a page whose list had no room.
	ForEachPage(s->pages, [&](u32 page) { s->page_slots[page] = pages[page].InsertFront(s) ? pages[page].Begin() : 0; });
}

void GSTextureCache::SourceMap::RemoveFromPages(Source* s)
{
	ForEachPage(s->pages, [&](u32 page) {
		if (s->page_slots[page] != 0)
			pages[page].Erase(s->page_slots[page]);
		// Zeroed slots make a second call do nothing, instead of erasing a node that may by then
		// belong to another source.
		s->page_slots[page] = 0;
	});
}

// Unlinks before deleting, since the page walk and the hash-cache reference are read from the
// source itself. It changes all_sources, so callers iterating that set must work on a copy.
void GSTextureCache::SourceMap::RemoveAt(Source* s)
{
	all_sources.erase(s);
	RemoveFromPages(s);
	DropHashCacheReference(s);
	delete s;
}

void GSTextureCache::SourceMap::RemoveAll()
{
	// The page lists are emptied wholesale below, so sources aren't unlinked page by page. The
	// references are still dropped, because the hash cache may outlive this call.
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

GSTextureCache::Settings GSTextureCache::Settings::FromOptions(const GSOptions& o)
{
	// A field added to Settings needs its line here as well; without one it keeps its default
	// whatever the options say.
	Settings s;
	s.UpscaleMultiplier = o.UpscaleMultiplier;
	s.HalfPixelOffsetMode = o.HalfPixelOffsetMode;
	s.TexturePreloadLevel = o.TexturePreloadLevel;
	s.TextureInsideTargetLevel = o.TextureInsideTargetLevel;
	s.PaletteTargetOffsetMode = o.PaletteTargetOffsetMode;
	s.NativeScalingMode = o.NativeScalingMode;
	s.DownsampleMode = o.DownsampleMode;
	s.DirtyUploadFilter = o.DirtyUploadFilter;
	s.ReadbackMode = o.ReadbackMode;
	s.HardwareMipmapping = o.HardwareMipmapping;
	s.PaletteConversionOnGPU = o.PaletteConversionOnGPU;
	s.PreloadFrameData = o.PreloadFrameData;
	s.UserHacks_DisableDepthSupport = o.UserHacks_DisableDepthSupport;
	s.UserHacks_DisablePartialInvalidation = o.UserHacks_DisablePartialInvalidation;
	s.UserHacks_NativePaletteDraw = o.UserHacks_NativePaletteDraw;
	s.UserHacks_CPUFBConversion = o.UserHacks_CPUFBConversion;
	s.LoadTextureReplacements = o.LoadTextureReplacements;
	s.DumpReplaceableTextures = o.DumpReplaceableTextures;
	s.DumpTextures = o.DumpTextures;
	s.DumpTextureMips = o.DumpTextureMips;
	s.DumpNonPaletteTextures = o.DumpNonPaletteTextures;
	s.DumpIndexedTextures = o.DumpIndexedTextures;
	return s;
}

GSTextureCache::GSTextureCache(const Settings& settings)
	: settings(settings)
{
	for (PaletteMap& map : palette_maps)
		map.reserve(PALETTE_MAP_RESERVE);
	layout_offset_cache.reserve(LAYOUT_OFFSET_CACHE_SIZE);
	// The buffer is static and outlives no cache: the destructor frees it and nulls the pointer,
	// so that the next cache allocates it again.
	if (!s_unswizzle_buffer)
	{
		s_unswizzle_buffer = static_cast<u8*>(std::aligned_alloc(32, UNSWIZZLE_BUFFER_SIZE));
		if (!s_unswizzle_buffer)
			ReportAssertionFailure(AssertionSource::GSTextureCache, __LINE__, "GSTextureCache::GSTextureCache",
				"Failed to allocate unswizzle buffer");
	}
	g_texture_cache = this;
}

GSTextureCache::~GSTextureCache()
{
	// Runs while g_texture_cache is still set, because the destructors of the records adjust the
	// counters through it.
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

// TW and TH are powers of two. 2048 on either side is large, and so is 1024x512 (10 and 9), while
// 1024x256 (10 and 8) is not.
bool GSTextureCache::IsLargeTexture(const GIFRegTEX0& TEX0)
{
	const u32 big = std::max<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const u32 small = std::min<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	return big >= 11 || (big == 10 && small >= 9);
}

void GSTextureCache::IncAge()
{

	// Iterates over a copy, because RemoveAt erases from the set.
	std::vector<Source*> sources(source_map.all_sources.begin(), source_map.all_sources.end());
	for (Source* s : sources)
	{
		// A source with a hash-cache entry can go early, as its texture lives on in the entry,
		// which ages by itself. Unless its age is reset, a source with limit 3 goes on the fourth
		// call, one with 30 on the thirty-first.
		const int max_age = (s->hash_cache_entry || settings.TexturePreloadLevel == 0 || IsLargeTexture(s->TEX0)) ? 3 : 30;
		if (++s->age > max_age)
			source_map.RemoveAt(s);
	}

	// Comes after the sources so that entries which just lost their last user are already seen as
	// unused; they start from age 0 and reach 1 in this same pass.
	AgeHashCache();

	for (int type = 0; type < 2; type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End();)
		{
			// Taken before the body may erase node i. DestroyTarget touches just sources, so the
			// next index stays good.
			const u16 next = list.Next(i);
			Target* t = list[i];
			if (++t->age >= 61)
			{
				bool overlapped = false;
				for (int other = 0; other < 2 && !overlapped; other++)
				{
					for (u16 j = targets[other].Begin(); j != targets[other].End(); j = targets[other].Next(j))
					{
						Target* o = targets[other][j];
						// The scan covers both lists, so a depth target can make an old colour
						// target go and the reverse.
						if (o != t && o->OverlapsBlocks(static_cast<u32>(t->TEX0.TBP0), t->end_block))
						{
							overlapped = true;
							break;
						}
					}
				}
				// An old target that shares blocks with another goes at once. One standing alone
				// goes if its dirty area covers its valid area; otherwise its age drops to 10, and
				// it is examined again 51 calls later if nothing uses it.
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
		// The age is tested before it is raised, so a record left untouched from age 0 goes on the
		// 121st call.
		if (target_heights[i].age >= 120)
			target_heights.Erase(i);
		else
			target_heights[i].age++;
		i = next;
	}
}

void GSTextureCache::AgeHashCache()
{
	s_hash_cache_purge_list.clear();
	for (auto it = hash_cache.begin(); it != hash_cache.end();)
	{
		HashCacheEntry& e = it->second;
		// Entries in use neither age nor become candidates, whatever the size of the cache, since
		// sources point at both the entry and its texture.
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
		// The size can still fall below the limit later in this loop through expired entries, so
		// it is tested again before anything is evicted.
		if (hash_cache.size() > MAX_HASH_CACHE_ENTRIES)
			s_hash_cache_purge_list.emplace_back(it, e.age);
		++it;
	}

	if (hash_cache.size() > MAX_HASH_CACHE_ENTRIES)
	{
		// Oldest first, so the entries unused for longest are the ones evicted.
		std::stable_sort(s_hash_cache_purge_list.begin(), s_hash_cache_purge_list.end(),
			[](const auto& a, const auto& b) { return a.second > b.second; });
		// With 830 entries and 50 unused, the 30 oldest go; with just 12 unused, those 12 go and
		// the cache stays over its limit.
		const size_t count = std::min(s_hash_cache_purge_list.size(), hash_cache.size() - MAX_HASH_CACHE_ENTRIES);
		// Erasing from an unordered_map invalidates the erased iterator alone, so the others in
		// the list remain usable.
		for (size_t i = 0; i < count; i++)
			RemoveFromHashCache(s_hash_cache_purge_list[i].first);
	}
	s_hash_cache_purge_list.clear();
}

std::shared_ptr<GSTextureCache::Palette> GSTextureCache::LookupPalette(const u32* clut, u16 entries, bool need_texture)
{
	// 16-entry palettes have a map of their own; other sizes share the second, where the entry
	// count in the key keeps them apart.
	PaletteMap& map = palette_maps[entries == 16 ? 0 : 1];
	const auto it = map.find(PaletteKey{clut, entries});
	if (it != map.end())
	{
		if (need_texture && !it->second->texture)
			it->second->InitializeTexture();
		return it->second;
	}

	if (map.size() > PALETTE_MAP_RESERVE)
	{
		const size_t before = map.size();
		// A use count of 1 means that the map alone holds the palette. Those attached to sources
		// stay, so the map can grow past the reserve when all are in use.
		std::erase_if(map, [](const auto& kv) { return kv.second.use_count() == 1; });
		if (map.size() != before)
			map.rehash(PALETTE_MAP_RESERVE);
	}
	auto palette = std::make_shared<Palette>(clut, entries, need_texture);
	// The key points into the palette's own copy, not the caller's buffer, whose contents may
	// change. The mapped value keeps that copy alive as long as the key.
	map.emplace(PaletteKey{palette->clut, entries}, palette);
	return palette;
}

void GSTextureCache::AttachPaletteToSource(Source* s, u16 entries, bool need_texture, bool update_alpha_minmax)
{
	s->palette_obj = LookupPalette(g_gs_renderer->mem.clut->GetBuffer32(), entries, need_texture);
	// A raw pointer, valid because palette_obj keeps its owner alive. It's null when no texture
	// was asked for or none could be made.
	s->palette_texture = need_texture ? s->palette_obj->texture : nullptr;
	if (!update_alpha_minmax)
		return;
	s->alpha_known = true;
	s->alpha_min = s->palette_obj->alpha_min;
	s->alpha_max = s->palette_obj->alpha_max;
	const Target* t = s->from_target;
	// PSMT8H indices are the top eight bits of 32-bit pixels, which is the target's alpha. If that
	// lies in 0..128 with 256 entries, just entries 0 to 128 are searched, giving a tighter range
	// than the whole palette.
	if (s->TEX0.PSM == PSMT8H && t && (t->valid_alpha_low || t->valid_alpha_high))
	{
		// Only the indices the target's alpha can hold matter.
		const int first = std::clamp(t->alpha_min, 0, int(entries) - 1);
		// The lower bound is first, so at least one entry is searched even if the target's range
		// is inverted.
		const int last = std::clamp(t->alpha_max, first, int(entries) - 1);
		const GSMinMax32 mm = GSFindMinMax32(s->palette_obj->clut + first, last - first + 1, 1, (last - first + 1) * 4);
		s->alpha_min = mm.min;
		s->alpha_max = mm.max;
	}
}

void GSTextureCache::AttachPaletteToSource(Source* s, GSTexture* gpu_clut)
{
	// The colours exist just on the GPU, so the alpha range falls back to the full 0..255 and is
	// marked as unknown. The texture isn't owned through palette_obj here.
	s->palette_obj.reset();
	s->palette_texture = gpu_clut;
	s->alpha_known = false;
	s->alpha_min = 0;
	s->alpha_max = 255;
}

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
	// Set after the subtraction above, which needs the former kind of the entry to pick the
	// counter that was charged for the old texture.
	e.is_replacement = true;
	// Linked sources copy the texture pointer out of the entry, so they must be moved to the new
	// one before the old goes back to the pool.
	for (Source* s : source_map.all_sources)
	{
		if (s->texture == old)
			s->texture = tex;
	}
	RecycleTexture(old);
	e.texture = tex;
}

void GSTextureCache::DestroyTarget(Target* t)
{
	// Collected first, because RemoveAt changes the set being walked.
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

void GSTextureCache::DetachSourceFromTarget(Source* src, Target* t)
{
	if (!src || src->from_target != t)
		return;
	src->from_target = nullptr;
	src->samples_target_texture = false;
	if (src->shared_texture)
	{
		// The source shares a texture other than the target's current one, so there is nothing to
		// take over and it stays marked as shared.
		if (src->texture != t->texture)
			return;
		// Ownership passes to the source: with a null pointer, the target's destructor neither
		// recycles nor uncounts the texture.
		t->texture = nullptr;
		src->shared_texture = false;
	}
	// Without a target behind it, the texture counts as a source's own.
	if (src->texture && !src->hash_cache_entry)
	{
		// from_target is already null, so the source's destructor will subtract from
		// source_memory_usage; the bytes must be charged there.
		target_memory_usage -= TextureBytes(src->texture);
		source_memory_usage += TextureBytes(src->texture);
	}
}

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
	// The temporary source has to be followed separately, as it need not be in the set. It may be
	// null, which follow accepts.
	follow(temporary_source);
}

void GSTextureCache::RemoveTarget(Target* t)
{
	FastList<Target*>& list = targets[t->type];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		if (list[i] == t)
		{
			list.Erase(i);
			// The index is dead after the erase, so the walk must stop here.
			break;
		}
	}
	DestroyTarget(t);
}

void GSTextureCache::RemoveAll(bool sources, bool targets_too, bool hash_cache_too)
{
	InvalidateTemporaryZ();

	if (sources || targets_too)
	{
		// Dropping targets drops the sources too, since these may sample target textures or point
		// at their targets. Sources go before the hash cache is cleared below, because dropping a
		// reference writes to the entry.
		InvalidateTemporarySource();
		source_map.RemoveAll();
		for (PaletteMap& map : palette_maps)
		{
			map.clear();
			map.reserve(PALETTE_MAP_RESERVE);
		}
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
			// Plain deletes are enough instead of DestroyTarget: no source is left that could
			// depend on a target.
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
				delete list[i];
			list.Reset();
		}
		target_heights.Reset();
		layout_offset_cache.clear();
		// Holds raw pointers to targets that were just deleted.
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

GSTextureCache::HashCacheMap::iterator GSTextureCache::RemoveFromHashCache(HashCacheMap::iterator it)
{
	HashCacheEntry& e = it->second;
	(e.is_replacement ? hash_cache_replacement_memory_usage : hash_cache_memory_usage) -= TextureBytes(e.texture);
	RecycleTexture(e.texture);
	// Returns the following iterator so that a walk can continue. Callers pass entries without
	// users, as the texture is recycled here.
	return hash_cache.erase(it);
}

void GSTextureCache::ReplaceSourceTexture(Source* s, GSTexture* t, float scale, const GSIntPair& unscaled_size, HashCacheEntry* hc_entry,
	bool shared)
{
	// The old texture is released according to its owner: a cached one loses a reference, an owned
	// one is uncounted and recycled, a shared one is left alone.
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
	// Hash-cache textures are counted by the cache and shared ones by their owner, so just an
	// owned texture adds to the source counter.
	if (hc_entry)
		hc_entry->refcount++;
	else if (!shared)
		source_memory_usage += TextureBytes(t);
}

bool GSTextureCache::ResizeTexture(Target* t, int new_unscaled_width, int new_unscaled_height, bool recycle_old, bool require_offset,
	const GSRect& offset, bool keep_old)
{

	GSTexture* old = t->texture;
	// Read now, because old may be recycled or deleted before the depth record is carried over at
	// the end.
	const u64 old_serial = old->GetSerial();
	// An offset moves the pixels and an invalidated texture has none worth keeping, so in both
	// cases the depth record isn't carried to the new texture.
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
		// The target still has its old texture and size here, so a caller can go on with it after
		// false.
		Log::ErrorFmt("(ResizeTexture) Failed to allocate {}x{} texture from {}x{} texture", new_size.x, new_size.y, old_size.x, old_size.y);
		return false;
	}

	// A Float32 render target holds depth values as well, so it takes the depth path for clears
	// and copies.
	const bool depth_like = old->IsDepthStencil() || (old->IsRenderTarget() && old->GetFormat() == GSTexture::Format::Float32);
	// A pending clear is passed on as a clear with the same value, and invalid contents stay
	// invalid, so pixels are copied just for a valid texture.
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
			// Without an offset, the area is what both sizes share: going from 640x448 to 640x512
			// gives 640x448.
			const GSRect area = require_offset ? offset :
			                                     GSRect{0, 0, std::min(new_size.x, old_size.x), std::min(new_size.y, old_size.y)};
			if (depth_like)
			{
				const bool linear = t->native_in_upscaled && settings.UpscaleMultiplier > t->scale;
				g_gs_device->StretchRectConvert(old, tex, GSVector4FromRect(area), linear, 32, 32);
			}
			else if (require_offset)
				g_gs_device->StretchRectConvert(old, tex, GSVector4FromRect(area), false, 32, 32);
			else
				g_gs_device->CopyRect(old, tex, area, 0, 0);
			break;
		}
	}

	// With keep_old the old texture stays alive and counted next to the new one, and the caller
	// has to deal with it, since the target no longer points at it.
	if (keep_old)
		target_memory_usage += TextureBytes(tex);
	else
	{
		target_memory_usage = target_memory_usage - TextureBytes(old) + TextureBytes(tex);
		// Updates sources whose size matched the target's. It has to run before
		// FollowTargetTexture, which changes the texture pointer compared here, and before
		// unscaled_size is replaced below.
		const auto grow = [&](Source* s) {
			if (s && s->shared_texture && s->texture == old && s->unscaled_size == t->unscaled_size)
				s->unscaled_size = {new_unscaled_width, new_unscaled_height};
		};
		for (Source* s : source_map.all_sources)
			grow(s);
		grow(temporary_source);
		// Sharing sources must leave the old texture before it is recycled or deleted.
		FollowTargetTexture(old, tex, t->scale);
		if (recycle_old)
			RecycleTexture(old);
		else
			delete old;
	}
	t->texture = tex;
	t->unscaled_size = {new_unscaled_width, new_unscaled_height};
	// Runs once the target has its new texture and size, which the record is to follow; old_serial
	// identifies the texture the record was taken with.
	if (keeps_pixels)
		t->KeepDepthRange(old_serial, t->unscaled_size);
	return true;
}

void GSTextureCache::InvalidateTemporarySource()
{
	// The reference is dropped by hand because the source's destructor doesn't do it; without this
	// the entry would never count as unused.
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

void GSTextureCache::SetTemporaryZInfo(u32 ZBP, u32 value0, u32 value1)
{
	temporary_z_info.ZBP = ZBP;
	temporary_z_info.offset_value0 = value0;
	temporary_z_info.offset_value1 = value1;
	// The area belongs to the previous offset, so it starts empty again with each new description.
	temporary_z_info.offset_area = {0, 0, 0, 0};
}
