// Sources loaded from local memory, texture hashing and the hash cache.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/State/GSState.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// ---- Sources from local memory ----

namespace
{
	// The region's rectangle of a layer: set halves shifted by the level, unset ones the whole extent.
	GSRect LayerRect(GSTextureCache::SourceRegion region, u32 tw, u32 th, int level)
	{
		GSRect r{0, 0, static_cast<s32>(std::max(tw >> level, 1u)), static_cast<s32>(std::max(th >> level, 1u))};
		if (region.HasX())
		{
			r.left = static_cast<s32>(region.GetMinX() >> level);
			// The width is shifted on its own rather than taken from a shifted right edge, and
			// never drops below one texel. A half of 5 to 8 at level 1 gives left 2, width 3 >> 1
			// = 1, right 3.
			r.right = r.left + std::max(static_cast<s32>((region.GetMaxX() - region.GetMinX()) >> level), 1);
		}
		if (region.HasY())
		{
			r.top = static_cast<s32>(region.GetMinY() >> level);
			r.bottom = r.top + std::max(static_cast<s32>((region.GetMaxY() - region.GetMinY()) >> level), 1);
		}
		return r;
	}

	// Rounds as LayerRect does, but a half that is unset stays unset. Paired with a level's own
	// TEX0 it then means that level's full extent, and HashTextureData can still take its direct
	// block path.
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

	// Indices are read only if they are asked for, the format has a palette and an index reader
	// exists; otherwise colours are read. ReaderBytes must repeat this exact test, since pitches
	// and offsets are computed from it.
	GSReadTextureFn Reader(const GSPsmInfo& info, bool paltex)
	{
		return (paltex && info.paletteSize != 0 && info.readTextureIndexed) ? info.readTextureIndexed : info.readTexture;
	}
	u32 ReaderBytes(const GSPsmInfo& info, bool paltex) { return (paltex && info.paletteSize != 0 && info.readTextureIndexed) ? 1 : 4; }
} // namespace

// TW and TH are log2 sizes: up to 512x512 passes, and a 1024 side passes only if the other is at
// most 256. So 10 by 8 is accepted and 10 by 9 is not.
bool GSTextureCache::IsPreloadable(const GIFRegTEX0& TEX0)
{

	const u32 big = std::max<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const u32 small = std::min<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	return CacheSettings().TexturePreloadLevel >= 1 && (big <= 9 || (big == 10 && small <= 8));
}

// Only adds to the caller's state, with no reset or digest, so several levels can be chained into
// one hash. The region must already be shifted to the level that TEX0 describes. The buffer is
// overwritten on the slower path.
void GSTextureCache::HashTextureData(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, XXH3_state_t* state, u8* buffer)
{
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect layer = LayerRect(region, 1u << TEX0.TW, 1u << TEX0.TH, 0);
	const GSRect block_rect = AlignOutward(layer, info.blockSize.x, info.blockSize.y);
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm);

	// Blocks can be hashed as they lie in memory, without unswizzling, only if every bit of them
	// belongs to the format and the layer starts at the origin with its full width. A layer
	// smaller than a block goes the long way, so that texels outside it stay out of the hash.
	if (layer.width() >= info.blockSize.x && layer.height() >= info.blockSize.y && info.channelMask == 0xFFFFFFFFu && !region.HasX() &&
		region.GetMinY() == 0)
	{
		for (s32 y = block_rect.top; y < block_rect.bottom; y += info.blockSize.y)
			for (s32 x = block_rect.left; x < block_rect.right; x += info.blockSize.x)
				XXH3_64bits_update(state, mem.BlockPtr(static_cast<u32>(off.GetBlockPointer(x, y, off.bp, static_cast<s32>(TEX0.TBW)))), 256);
		return;
	}

	// Palette formats with an index reader are hashed as indices, so this hash does not depend on
	// the palette; CreateHashCacheKey adds the palette separately.
	const bool paltex = info.paletteSize != 0;
	const u32 bpt = ReaderBytes(info, paltex);
	const int pitch = static_cast<int>(((block_rect.width() * bpt) + 31) & ~31u);
	Reader(info, paltex)(mem, off, block_rect, buffer, pitch, TEXA);
	// The read began at a block edge, so step to the layer's first texel. With 8-wide blocks and a
	// left edge of 5, the read starts at 0 and 5 texels are skipped.
	const u8* start = buffer + (layer.top - block_rect.top) * pitch + (layer.left - block_rect.left) * bpt;
	const size_t row = static_cast<size_t>(layer.width()) * bpt;
	// Bytes between the end of a row and the pitch are padding or texels outside the layer, and
	// would make equal textures hash differently. One call is enough when there are none; the
	// streaming hash gives the same digest however the input is split.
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
	// Keeps bits 20 to 33, the format and the log2 sizes. Base address and buffer width are left
	// out, so the same texels stored elsewhere find the same entry.
	key.TEX0 = TEX0.U64 & 0x3FFF00000ull;
	// TEXA matters only where it expands alpha.
	key.TEXA = (info.paletteSize == 0 && info.formatClass != 0) ? (TEXA.U64 & 0xFF000080FFull) : 0;
	// Only the region's size enters the key, not its position: equal texels at another offset
	// share an entry. Zero stands for an unset half.
	key.region_width = region.HasX() ? region.GetMaxX() - region.GetMinX() : 0;
	key.region_height = region.HasY() ? region.GetMaxY() - region.GetMinY() : 0;
	// A palette entry takes 4 bytes: 16 colours make 64 bytes, 256 make 1024.
	if (clut)
		key.CLUTHash = XXH3_64bits(clut, info.paletteSize == 16 ? 64 : 1024);

	XXH3_state_t state;
	XXH3_64bits_reset(&state);
	HashTextureData(TEX0, TEXA, region, &state, s_unswizzle_buffer);
	if (lod && lod->y > lod->x && g_gs_renderer)
	{
		// TEX0 stands for level lod->x, so i counts from there, both for the region's shift and
		// for the level fetched. A lod of {1, 3} adds levels 2 and 3.
		for (int i = 1; i <= lod->y - lod->x; i++)
			HashTextureData(g_gs_renderer->GetTex0ForMipLevel(lod->x + i), TEXA, LayerRegion(region, i), &state, s_unswizzle_buffer);
	}
	key.TEX0Hash = XXH3_64bits_digest(&state);
	return key;
}

GSTextureCache::SourceRegion GSTextureCache::GetTextureRegionFromClamp(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP)
{
	SourceRegion region;
	// Turns one axis of the clamp register into a half-open range, and returns false when the
	// whole axis should be used. lo and hi are written only on success.
	const auto half = [](u32 wm, u32 minv, u32 maxv, u32 size, u32& lo, u32& hi) {
		// Region clamp: minv and maxv are inclusive limits. 16 and 47 on a 256 texture give 16 to
		// 48, while 0 and 255 cover it all and set nothing. A maximum past the texture's size also
		// sets the range.
		if (wm == 2 && maxv >= minv && (maxv - minv + 1 < size || maxv >= size))
		{
			lo = minv;
			hi = maxv + 1;
			return true;
		}
		if (wm == 3 && minv != 0)
		{
			// Region repeat: minv is a mask and maxv the bits forced on, so coordinates run from
			// maxv to minv | maxv. A mask of 31 with 64 forced gives 95 - 64 + 1 = 32 texels, the
			// range 64 to 96.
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

GSTextureCache::SourceRegion GSTextureCache::AlignRegionToLevels(SourceRegion region, const GIFRegTEX0& TEX0, const GSIntPair* lod)
{

	// A region needs widening only if further levels will be loaded from it; otherwise it is
	// returned as it came.
	if (!lod || !CacheSettings().HardwareMipmapping || lod->y <= lod->x || !region.HasEither())
		return region;
	const u32 last = static_cast<u32>(std::min(lod->y - lod->x, 10));
	const auto align = [last](u32 lo, u32 hi, u32 size) {
		// Both edges go outward to a multiple of the last level's texel size, so that shifting by
		// any level loses nothing. With three further levels the unit is 8, and 13 to 30 becomes 8
		// to 32, which is 1 to 4 at the last. The unit must be a power of two for the masks to
		// work, and both operands of the min are.
		const u32 unit = std::min(1u << last, size);
		return std::pair<u32, u32>{lo & ~(unit - 1), (hi + unit - 1) & ~(unit - 1)};
	};
	if (region.HasX())
	{
		const auto [lo, hi] = align(region.GetMinX(), region.GetMaxX(), 1u << TEX0.TW);
		region.SetX(lo, hi);
	}
	if (region.HasY())
	{
		const auto [lo, hi] = align(region.GetMinY(), region.GetMaxY(), 1u << TEX0.TH);
		region.SetY(lo, hi);
	}
	return region;
}

// The region must already be shifted to the level, as LayerRegion does; level itself only selects
// the destination in the texture.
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
	// Unswizzling straight into the texture needs a block-aligned layer, because the reader writes
	// whole blocks. An alpha scan has to read the texels back, so it goes through the buffer, as
	// does a failed Map.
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
		// The scan treats texels as 32-bit colours, so alpha_minmax must be null when the reader
		// yields indices. The result replaces what the caller passed; merging levels is left to
		// the caller.
		const GSMinMax32 mm = GSFindMinMax32(reinterpret_cast<const u32*>(start), layer.width(), layer.height(), pitch);
		*alpha_minmax = {mm.min, mm.max};
	}
	tex->Update(whole, start, pitch, level);
}

void GSTextureCache::Source::SetPages()
{
	const u32 tw = 1u << TEX0.TW, th = 1u << TEX0.TH;
	const u32 tbw = static_cast<u32>(TEX0.TBW);
	const u32 psm = static_cast<u32>(TEX0.PSM);
	repeating = false;
	if (!hash_cache_entry)
	{
		// A texture wider than its buffer comes back to the same memory blocks at different
		// positions. With TBW 1 a row holds 64 texels, so a width of 256 repeats. For PSMT8 and
		// PSMT4 with a TBW below 2 the test is whether the texture fits in one page, 128x64 or
		// 128x128.
		bool fits;
		if (tbw >= 2)
			fits = tbw * 64 >= tw;
		else if (psm == PSMT8)
			fits = TEX0.TW <= 7 && TEX0.TH <= 6;
		else if (psm == PSMT4)
			fits = TEX0.TW <= 7 && TEX0.TH <= 7;
		else
			fits = tbw * 64 >= tw;
		if (!fits && !((region.HasX() && region.GetMaxX() > tw) || (region.HasY() && region.GetMaxY() > th)))
		{
			repeating = true;
			if (!from_targets && !GSTextureCache::IsPreloadable(TEX0) && g_gs_renderer)
				page_blocks = g_gs_renderer->mem.GetPageBlockMasks(TEX0.U64);
		}
	}
	// With a region, a source made from targets has its pages walked by from_target_TEX0's
	// address, width and format; the rectangle still comes from the region and TEX0's size.
	const GIFRegTEX0& layout = (from_targets && region.HasEither()) ? from_target_TEX0 : TEX0;
	const GSOffset off(static_cast<u32>(layout.TBP0), static_cast<u32>(layout.TBW), static_cast<u32>(layout.PSM));
	pages = off.GetPageWalker(LayerRect(region, tw, th, 0));
}

// Writes the oldest count rectangles of the queue to the texture and removes them. It reads the
// TEX0 member, so the queue must be flushed while that still describes the level the rectangles
// were queued for.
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
	// One pitch serves every rectangle, at least a block wide. For 256 texels it comes to 1024
	// bytes as colours and 256 as indices.
	const int pitch = static_cast<int>(((std::max(w, info.blockSize.x) * 4 / (4 / bpt)) + 31) & ~31);
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm);
	count = std::min<u32>(count, static_cast<u32>(write_count));
	for (u32 i = 0; i < count; i++)
	{
		const GSRect r = write_rects[i];
		const GSRect local{r.left - tr.left, r.top - tr.top, r.right - tr.left, r.bottom - tr.top};
		GSTexture::GSMap map;
		// The reader fills whole blocks, so a rectangle that crosses the texture's edge cannot go
		// into mapped memory. It is unswizzled into the buffer and only the part inside is
		// uploaded.
		if (r.left >= tr.left && r.top >= tr.top && r.right <= tr.right && r.bottom <= tr.bottom && texture->Map(map, &local, level))
		{
			reader(mem, off, r, map.bits, map.pitch, TEXA);
			texture->Unmap();
			continue;
		}
		const GSRect inside = Intersect(r, tr);
		if (inside.empty())
			continue;
		u8* buffer = GSTextureCache::GetUnswizzleBuffer();
		reader(mem, off, r, buffer, pitch, TEXA);
		texture->Update(GSRect{inside.left - tr.left, inside.top - tr.top, inside.right - tr.left, inside.bottom - tr.top},
			buffer + (inside.top - r.top) * pitch + (inside.left - r.left) * bpt, pitch, level);
	}
	write_rects.erase(write_rects.begin(), write_rects.begin() + count);
	write_count -= static_cast<int>(count);
}

// Joins blocks into larger rectangles to save uploads, and leaves at most two in the queue. Blocks
// must arrive row by row. For 2x2 blocks of 8 texels, the first row merges to 16x8, the second row
// grows beside it, and once it is 16 wide too the loop merges both into 16x16.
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
			// The newest block fits neither side of its neighbour, so the oldest rectangle is
			// written out to make room.
			if (write_count == 3)
				Flush(1, level);
			break;
		}
		write_rects.pop_back();
		write_count--;
	}
}

void GSTextureCache::Source::Update(const GSRect& rect, int level)
{

	// Ages are reset before any early return, so that a source or its target counts as used even
	// when nothing has to be loaded.
	age = 0;
	if (from_target)
		from_target->age = 0;
	if (from_targets || hash_cache_entry || level < 0 || level > 6 || (complete & (1u << level)))
		return;
	if (GSTextureCache::IsPreloadable(TEX0))
	{
		// The whole layer is loaded at once and rect is ignored.
		PreloadLayer(level);
		return;
	}

	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	// TEX0 is the level's: its region is the first level's shifted.
	const GSRect region_rect = LayerRect(region, 1u << TEX0.TW, 1u << TEX0.TH, level);
	GSRect r = region.HasEither() ? Intersect(rect, region_rect) : rect;
	// Aligned after clipping, so that loading and the bits below deal in whole blocks.
	r = AlignOutward(r, info.blockSize.x, info.blockSize.y);
	// Marked before loading: this call covers the whole layer, so later ones for the level can
	// return early.
	if (Intersect(r, region_rect) == region_rect)
		complete |= static_cast<u8>(1u << level);
	if (!valid_bits)
	{
		// One bit for each of 16384 blocks: 512 words of 32 bits, 2048 bytes.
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
			// When blocks repeat, a memory address would mark several positions as loaded at once,
			// so the position is used instead, 128 blocks to a row. With 8x8 blocks, x 64 and y 8
			// give 128 + 8 = 136: word 4, bit 8.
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
		// Empties what QueueBlock held back. Nothing may stay queued, since UpdateLayer restores
		// another TEX0 once this returns.
		Flush(static_cast<u32>(write_count), level);
	}
}

void GSTextureCache::Source::UpdateLayer(const GIFRegTEX0& layer_tex0, const GSRect& rect, int level)
{
	if (level > 6 || from_targets || layer_TEX0[level].U64 == layer_tex0.U64)
		return;
	layer_TEX0[level] = layer_tex0;
	const GIFRegTEX0 saved = TEX0;
	// Update, PreloadLayer and Flush all read the TEX0 member, so the level's value is swapped in
	// for the call and the first level's put back afterwards.
	TEX0 = layer_tex0;
	Update(rect, level);
	TEX0 = saved;
}

void GSTextureCache::Source::PreloadLayer(int level)
{
	XXH3_state_t state;
	XXH3_64bits_reset(&state);
	GSTextureCache::HashTextureData(TEX0, TEXA, LayerRegion(region, level), &state, GSTextureCache::GetUnswizzleBuffer());
	const u64 digest = XXH3_64bits_digest(&state);
	complete |= static_cast<u8>(1u << level);
	// An unchanged layer needs no upload. The hashed_layers bit tells whether layer_hash holds a
	// digest at all, so an entry never filled in cannot match by chance.
	if ((hashed_layers & (1u << level)) && layer_hash[level] == digest)
		return;
	hashed_layers |= static_cast<u8>(1u << level);
	layer_hash[level] = digest;
	// Indices only into an index texture: a palette expanded on the CPU has
	// its colours written.
	const bool paltex = texture->GetFormat() == GSTexture::Format::UNorm8;
	std::pair<u8, u8> mm{255, 0};
	GSTextureCache::LoadTextureFromLocalMemory(TEX0, TEXA, LayerRegion(region, level), g_gs_renderer->mem, paltex, texture, level,
		alpha_known ? &mm : nullptr);
	if (alpha_known)
	{
		// The range only widens, since it covers all levels: 0 to 128 stays so after a layer that
		// holds only 64.
		alpha_min = std::min(alpha_min, mm.first);
		alpha_max = std::max(alpha_max, mm.second);
	}
}

// ---- Hash cache ----

GSTextureCache::HashCacheEntry* GSTextureCache::LookupHashCache(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, bool& paltex, const u32* clut,
	const GSIntPair* lod, SourceRegion region)
{

	// paltex goes both ways: it asks for an index texture and on return tells whether the entry is
	// one. A returned entry already carries a reference for the caller; null means that the hash
	// cache does not supply this texture.
	const bool dump = (settings.DumpReplaceableTextures || settings.DumpTextures) &&
	                  (clut ? settings.DumpIndexedTextures : settings.DumpNonPaletteTextures);
	const bool replace = settings.LoadTextureReplacements && GSTextureReplacements::HasReplacementFiles();
	const u32 psm = static_cast<u32>(TEX0.PSM);
	const u32 big = std::max<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const u32 small = std::min<u32>(static_cast<u32>(TEX0.TW), static_cast<u32>(TEX0.TH));
	const bool can_cache = (psm >= PSMT8H && psm <= PSMT4HH) ?
	                           (settings.TexturePreloadLevel >= 1 && (big <= 9 || (big == 10 && small <= 8))) :
	                           (settings.TexturePreloadLevel == 2 && TEX0.TW <= 10 && TEX0.TH <= 10);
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
		if (lod && settings.DumpTextureMips)
		{
			for (int n = 1; n <= lod->y - lod->x; n++)
				GSTextureReplacements::DumpTexture(key, g_gs_renderer->GetTex0ForMipLevel(lod->x + n), TEXA, region, mem, static_cast<u32>(n));
		}
	}

	auto it = hash_cache.find(key);
	// Index textures are stored without a palette hash, but dumping and replacing need the key
	// with it, so a miss is tried again without.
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
			// A replacement holds colours, whatever was asked for. Its memory is counted apart
			// from that of textures made here.
			paltex = false;
			hash_cache_replacement_memory_usage += TextureBytes(tex);
			return &hash_cache.emplace(key, HashCacheEntry{tex, 1, 0, alpha.first, alpha.second, true, true}).first->second;
		}
		if (pending || (paltex && GSTextureReplacements::HasReplacementForAnyPalette(key)))
		{
			// Expanding to colours keeps the palette hash in the key, so the entry belongs to this
			// palette alone. It is made even if the preload settings would not allow it.
			paltex = false;
			create = true;
		}
	}
	if (!create && !can_cache)
	{
		// Reached only while dumping or replacing. Palette textures up to 1024 a side still get an
		// entry, as indices unless dumping is on; others are turned away.
		if (!paltex || TEX0.TW > 10 || TEX0.TH > 10)
			return nullptr;
		paltex = !dump;
	}

	const int w = region.HasX() ? static_cast<int>(region.GetMaxX() - region.GetMinX()) : (1 << TEX0.TW);
	const int h = region.HasY() ? static_cast<int>(region.GetMaxY() - region.GetMinY()) : (1 << TEX0.TH);
	int levels = 1;
	if (lod)
		levels = settings.HardwareMipmapping ? std::min(GSDevice::GetMipmapLevelsForSize(w, h), lod->y - lod->x + 1) : -1;
	GSTexture* tex = g_gs_device->CreateTexture(w, h, levels, paltex ? GSTexture::Format::UNorm8 : GSTexture::Format::Color);
	if (!tex)
		return nullptr;
	std::pair<u8, u8> alpha{255, 0};
	LoadTextureFromLocalMemory(TEX0, TEXA, region, mem, paltex, tex, 0, paltex ? nullptr : &alpha);
	if (lod)
	{
		// The texture may have fewer levels than the lod range: a range of 5 further levels on a
		// 4-level texture loads 3.
		const int count = std::min(lod->y - lod->x, static_cast<int>(tex->GetMipmapLevels()) - 1);
		for (int n = 1; n <= count; n++)
		{
			std::pair<u8, u8> mm{255, 0};
			LoadTextureFromLocalMemory(g_gs_renderer->GetTex0ForMipLevel(lod->x + n), TEXA, LayerRegion(region, n), mem, paltex, tex, n,
				paltex ? nullptr : &mm);
			alpha = {std::min(alpha.first, mm.first), std::max(alpha.second, mm.second)};
		}
		// The levels were just loaded from memory, and generating them would overwrite them.
		tex->SetNeedsMipmap(false);
	}
	// Cleared only now, because the replacement lookups above need the palette's hash. From here
	// every palette finds the same index texture.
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
	// Counted only for a new entry; the duplicate above was recycled and adds nothing.
	hash_cache_memory_usage += TextureBytes(tex);
	return &entry->second;
}
