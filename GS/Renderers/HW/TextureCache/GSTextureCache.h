#pragma once
// The host textures that stand for GS local memory: sources that draws
// sample, targets that draws write, palettes, and a hash cache of textures
// keyed by their contents. GS thread only; nothing here is locked.

#include "GS/Util/GSDirtyRect.h"
#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/GSFastList.h"
#include "GS/Renderers/Common/GSTexture.h"

#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class GSDownloadTexture;
struct GSOptions;
enum class ShaderConvert : u8;
struct ShaderConvertSelector;

// The cache's surfaces live at namespace level so that a header can name them
// with a declaration alone; inside GSTextureCache they keep their short names.
class GSTextureCachePalette;
class GSTextureCacheTarget;
class GSTextureCacheSource;

class GSTextureCache
{
public:
	enum : int
	{
		RenderTarget = 0,
		DepthStencil = 1,
	};

	static constexpr u32 UNSWIZZLE_BUFFER_SIZE = 0x900000;
	static constexpr u32 MAX_HASH_CACHE_ENTRIES = 800;
	static constexpr u32 PALETTE_MAP_RESERVE = 4096;
	static constexpr u32 LAYOUT_OFFSET_CACHE_SIZE = 65535;

	// Bytes a texture counts for: 4 per texel, 1 for the 8-bit format.
	static u64 TextureBytes(const GSTexture* t);

	using Palette = GSTextureCachePalette;
	using Target = GSTextureCacheTarget;
	using Source = GSTextureCacheSource;

	struct PaletteKey
	{
		const u32* clut;
		u16 entries;
	};
	struct PaletteKeyHash
	{
		size_t operator()(const PaletteKey& key) const;
	};
	struct PaletteKeyEqual
	{
		bool operator()(const PaletteKey& a, const PaletteKey& b) const;
	};
	using PaletteMap = std::unordered_map<PaletteKey, std::shared_ptr<Palette>, PaletteKeyHash, PaletteKeyEqual>;

	// Low half minimum and maximum U, high half V; a zero half is the whole extent.
	struct SourceRegion
	{
		u64 bits = 0;

		bool HasX() const { return static_cast<u32>(bits) != 0; }
		bool HasY() const { return static_cast<u32>(bits >> 32) != 0; }
		bool HasEither() const { return bits != 0; }
		u32 GetMinX() const { return static_cast<u32>(bits) & 0xFFFF; }
		u32 GetMaxX() const { return static_cast<u32>(bits >> 16) & 0xFFFF; }
		u32 GetMinY() const { return static_cast<u32>(bits >> 32) & 0xFFFF; }
		u32 GetMaxY() const { return static_cast<u32>(bits >> 48) & 0xFFFF; }
		void SetX(u32 min, u32 max) { bits = (bits & ~u64(0xFFFFFFFF)) | min | (u64(max) << 16); }
		void SetY(u32 min, u32 max) { bits = (bits & u64(0xFFFFFFFF)) | (u64(min) << 32) | (u64(max) << 48); }
		GSRect GetRect(int tw, int th) const;
		GSIntPair GetSize(int tw, int th) const;
	};

	struct HashCacheKey
	{
		u64 TEX0Hash = 0;
		u64 CLUTHash = 0;
		u64 TEX0 = 0;
		u64 TEXA = 0;
		u32 region_width = 0;
		u32 region_height = 0;

		HashCacheKey WithoutClutHash() const;
		bool operator==(const HashCacheKey&) const = default;
	};
	struct HashCacheKeyHash
	{
		size_t operator()(const HashCacheKey& key) const;
	};

	struct HashCacheEntry
	{
		GSTexture* texture = nullptr;
		u32 refcount = 0;
		u16 age = 0;
		u8 alpha_min = 0;
		u8 alpha_max = 255;
		bool alpha_known = false;
		bool is_replacement = false;
	};
	using HashCacheMap = std::unordered_map<HashCacheKey, HashCacheEntry, HashCacheKeyHash>;

	class Surface
	{
	public:
		GSTexture* texture = nullptr;
		GIFRegTEX0 TEX0 = {};
		GIFRegTEXA TEXA = {};
		GSIntPair unscaled_size = {0, 0};
		float scale = 1.0f;
		int age = 0;
		u32 end_block = 0x3FFF;
		bool has_32bit_data = false;
		bool twin_holds_rgb = false;
		bool shared_texture = false;

		// Unwrapped end: an end below the base counts 16384 blocks on.
		u32 UnwrappedEndBlock() const;
		// Whether [bp, end] (end unwrapped or not) meets this surface's blocks.
		bool OverlapsBlocks(u32 bp, u32 end) const;
	};


	class SourceMap
	{
	public:
		std::unordered_set<Source*> all_sources;
		std::array<FastList<Source*>, 512> pages;

		// Links a source into the set and the lists of every page its walker visits.
		void Add(Source* s, const GSOffset& off, const GSRect& r);
		// Links a source whose pages SetPages computed.
		void Add(Source* s);
		void RemoveFromPages(Source* s);
		void RemoveAll();
		void RemoveAt(Source* s);
	};

	struct TargetHeightElem
	{
		u32 bits = 0; // base | width << 14 | format << 20
		int width = 0;
		int height = 0;
		u32 age = 0;
	};

	struct TemporaryZInfo
	{
		u32 ZBP = 0;
		u32 offset_value0 = 0;
		u32 offset_value1 = 0;
		GSRect offset_area = {0, 0, 0, 0};
	};

	struct LayoutOffsetKey
	{
		struct Element
		{
			u32 psm, bp, bw;
			GSRect rect;
			bool operator==(const Element&) const = default;
		};
		Element a, b;
		bool operator==(const LayoutOffsetKey&) const = default;
	};
	struct LayoutOffsetKeyHash
	{
		size_t operator()(const LayoutOffsetKey& key) const;
	};
	struct LayoutOffset
	{
		bool is_valid = false;
		GSRect b2a_offset = {0, 0, 0, 0};
	};

	// What the cache takes from the options: given at construction and again whenever they change.
	struct Settings
	{
		float UpscaleMultiplier = 1.0f;
		u8 HalfPixelOffsetMode = 0;
		u8 TexturePreloadLevel = 2;
		u8 TextureInsideTargetLevel = 0;
		u8 PaletteTargetOffsetMode = 0;
		u8 NativeScalingMode = 0;
		u8 DownsampleMode = 0;
		u8 DirtyUploadFilter = 0;
		u8 ReadbackMode = 0;
		bool HardwareMipmapping = false;
		bool PaletteConversionOnGPU = false;
		bool PreloadFrameData = false;
		bool UserHacks_DisableDepthSupport = false;
		bool UserHacks_DisablePartialInvalidation = false;
		bool UserHacks_NativePaletteDraw = false;
		bool UserHacks_CPUFBConversion = false;
		bool LoadTextureReplacements = false;
		bool DumpReplaceableTextures = false;
		bool DumpTextures = false;
		bool DumpTextureMips = false;
		bool DumpNonPaletteTextures = true;
		bool DumpIndexedTextures = true;

		static Settings FromOptions(const GSOptions& o);
		bool operator==(const Settings&) const = default;
	};

	explicit GSTextureCache(const Settings& settings);
	~GSTextureCache();
	GSTextureCache(const GSTextureCache&) = delete;
	GSTextureCache& operator=(const GSTextureCache&) = delete;

	static u8* GetUnswizzleBuffer() { return s_unswizzle_buffer; }

	// Whether [start, end] (end may pass 16383) meets the blocks of rect in the (bp, bw, psm) layout.
	static bool CheckOverlap(u32 start, u32 end, u32 bp, u32 bw, u32 psm, const GSRect& rect);
	static bool BlockRangesIntersect(u32 a_start, u32 a_end, u32 b_start, u32 b_end);

	// Target search, front to back: the most recently used target wins.
	Target* FindOverlappingTarget(u32 start, u32 end) const;
	Target* FindOverlappingTargetForRect(u32 bp, u32 bw, u32 psm, const GSRect& rect) const;
	Target* FindTargetInsideTarget(const Target* t, int type, u32 psm) const;
	// Every target FindTargetInsideTarget takes were t's blocks to end at end (unwrapped), front to back.
	std::vector<Target*> FindTargetsInsideTarget(const Target* t, int type, u32 psm, u32 end) const;
	// Where rectangle r of m, which starts whole pages into t with t's width, lies in t's pixels;
	// all zero when its pages do not stay one rectangle there.
	static GSRect PlaceInsideTarget(const Target* t, const Target* m, const GSRect& r);
	Target* FindTargetByBPAndWidth(u32 bp, u32 bw, int type, u32 min_end);
	Target* FindTargetByBP(u32 bp, u32 psm) const;
	bool HasTargetInFrontAt(u32 bp);
	// The remembered size of a buffer, grown to the asked one when grow is set.
	GSIntPair GetTargetSize(u32 bp, u32 bw, u32 psm, int width, int height, bool grow);

	// Where rect, given in the (bp2, bw2, psm2) layout, lies in the target's
	// (bp, bw, psm) pixels; all zero when it cannot be placed.
	GSRect TranslateAlignedRectByPage(u32 bp, u32 end_block, u32 bw, u32 psm, const GSRect& valid_rect, u32 bp2, u32 psm2, u32 bw2,
		const GSRect& rect, bool is_invalidation = false);
	GSRect TranslateAlignedRectByPageForTarget(const Target* t, u32 bp2, u32 psm2, u32 bw2, const GSRect& rect, bool is_invalidation = false);
	// The area of B's pixels that holds A's rectangle.
	LayoutOffset TranslateRectByPageLayout(const LayoutOffsetKey& key);
	// As above against a target, invalid when a dirty area of the target meets the result.
	LayoutOffset TranslateRectToTargetIfClean(u32 bp, u32 bw, u32 psm, const GSRect& rect, const Target* t);

	// Finds or makes the hash-cache entry of a texture; paltex comes in as the wish for an
	// index texture and goes out telling whether the entry holds one. Null when not cached.
	HashCacheEntry* LookupHashCache(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, bool& paltex, const u32* clut, const GSIntPair* lod,
		SourceRegion region);

	static HashCacheKey CreateHashCacheKey(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, const u32* clut, const GSIntPair* lod,
		SourceRegion region);
	// Feeds one level's data from local memory to the hash state.
	static void HashTextureData(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, struct XXH3_state_s* state, u8* buffer);
	static SourceRegion GetTextureRegionFromClamp(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP);
	// A region held with the device's mip levels, widened to whole texels of the last level so that
	// each level holds the first's region shifted, the clamp bounds of every level inside it.
	static SourceRegion AlignRegionToLevels(SourceRegion region, const GIFRegTEX0& TEX0, const GSIntPair* lod);
	// Reads a layer's region from local memory into the texture; paltex keeps palette indices.
	static void LoadTextureFromLocalMemory(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, GSLocalMemory& mem,
		bool paltex, GSTexture* tex, int level, std::pair<u8, u8>* alpha_minmax = nullptr);
	// Small textures are preloaded whole and re-uploaded only when their data changes.
	static bool IsPreloadable(const GIFRegTEX0& TEX0);

	// How a target is made when no cached one stands for the area (TEX0 is FRAME or ZBUF in TEX0 form).
	struct NewTarget
	{
		GIFRegTEX0 TEX0 = {};
		GSIntPair size = {0, 0};
		GSIntPair valid_size = {0, 0};
		float scale = 1.0f;
		int type = RenderTarget;
		bool used = true;
		u32 fbmsk = 0;
		bool is_frame = false;
		bool preload = false;
		bool preserve_target = true;
		GSRect draw_rect = {0, 0, 0, 0};
		Source* src = nullptr;
	};
	// Settles what a new target must load from local memory and the older targets it overlaps.
	// True when the recent transfers over it were all renderer clears.
	bool PreloadTarget(const NewTarget& nt, Target* dst);
	Target* CreateTarget(const NewTarget& nt);

	// A local-to-local transfer: source base, width, format and corner, the same of its destination, and its size.
	struct LocalMove
	{
		u32 SBP = 0, SBW = 0, SPSM = 0;
		int sx = 0, sy = 0;
		u32 DBP = 0, DBW = 0, DPSM = 0;
		int dx = 0, dy = 0, w = 0, h = 0;
	};

	// Whole pages from one target to another (or within one), both buffers BW wide.
	bool MovePages(u32 SBP, u32 DBP, u32 BW, u32 PSM, int sx, int sy, int dx, int dy, int w, int h);
	void CopyPagesMulti(Surface* src, u32 src_pages_per_row, u32 src_first_page, Target* dst, u32 dst_pages_per_row, u32 dst_first_page,
		u32 count, ShaderConvert shader);

	// The size a reused target is asked for and the one it gets.
	struct TargetSizeInfo;
	// Moves a target found at another width to width, through local memory; false when a read-back fails.
	bool RelayoutForWidth(Target* dst, u32 width, const GSRect& draw_rect, const Source* src);
	// Lays a target out at another width through local memory; false (the target
	// as it was) when a read-back fails. read_all sends the first page row too.
	bool MoveTargetToWidth(Target* t, u32 width, bool read_all);
	// What a draw asks of the target lookup.
	struct TargetRequest;
	// Fits a found target to a request: scale, bit depth, missing colour, full overwrite. Null on a failed texture.
	Target* ReuseTarget(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq);
	// The render target a display circuit shows, found or made; null when none.
	Target* LookupDisplayTarget(const GIFRegTEX0& TEX0, const GSIntPair& size, float scale, bool is_feedback);
	// Enlarges a target that a display circuit shows to the displayed size.
	void GrowTargetForDisplay(Target* t, const GIFRegTEX0& dispfb, int real_w, int real_h);

	// What a draw's target lookup searches for (TEX0 is FRAME or ZBUF in TEX0 form), and how a found
	// target is fitted to it.
	struct TargetQuery
	{
		GIFRegTEX0 TEX0 = {};
		GSIntPair size = {0, 0};
		float scale = 1.0f;
		int type = RenderTarget;
		bool used = true;
		u32 fbmask = 0;
		bool is_frame = false;
		bool preload = false;
		bool preserve_rgb = true;
		bool preserve_alpha = true;
		GSRect draw_rect = {0, 0, 0, 0};
		bool is_shuffle = false;
		bool possible_clear = false;
		bool preserve_scale = false;
		Source* src = nullptr;
		Target* ds = nullptr;
		// The block offset of the draw inside the depth target, -1 without.
		int offset = -1;
	};
	// The target that stands for the area a draw writes; null when none fits and the caller must create one.
	Target* LookupTarget(const TargetQuery& q);

	// What a draw samples: the texture registers, the rectangle r of texels it reads, its levels (null for
	// one) and what it needs of the texels.
	struct SourceQuery
	{
		GIFRegTEX0 TEX0 = {};
		GIFRegTEXA TEXA = {};
		GIFRegCLAMP CLAMP = {};
		GSRect r = {0, 0, 0, 0};
		const GSIntPair* lod = nullptr;
		bool possible_shuffle = false;
		bool linear = false;
		GIFRegFRAME frame = {};
		bool req_color = true;
		bool req_alpha = true;
	};
	// The source a draw samples; null when it cannot have one. is_color: depth targets may hold the texture too.
	Source* LookupSource(bool is_color, const SourceQuery& q);
	// A source for a texture lying in a depth buffer (or, for a depth read, a colour buffer); q's levels are not used.
	Source* LookupDepthSource(bool is_depth, const SourceQuery& q, bool palette = false);

	// What a new source is read from: local memory (dst null) or one target at (x_offset, y_offset).
	struct SourceOrigin
	{
		GIFRegTEX0 TEX0 = {};
		GIFRegTEXA TEXA = {};
		GIFRegCLAMP CLAMP = {};
		Target* dst = nullptr;
		int x_offset = 0, y_offset = 0;
		const GSIntPair* lod = nullptr;
		const GSRect* read_rect = nullptr;
		GSTexture* gpu_clut = nullptr;
		SourceRegion region = {};
		// Not linked into the page lists: the source lives for one draw.
		bool force_temporary = false;
	};
	Source* CreateSource(const SourceOrigin& o);
	// A source whose pages lie in several targets, copied page by page.
	Source* CreateMergedSource(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, float scale);
	// Whether the target's pixels can stand for the texture, and where the texture's rect lies in them.
	bool AcceptTargetForTexture(const Target* t, const GIFRegTEX0& TEX0, const GSRect& rect, bool possible_shuffle, int& x_offset, int& y_offset);
	// The render target holding a CLUT the game drew; its texture, with the CLUT's offset and the target's scale.
	GSTexture* LookupPaletteTarget(u32 CBP, u32 CPSM, u32 CBW, GSIntPair& offset, float& scale, const GSIntPair& size);
	// A like texture at the unscaled size takes the target's pixels; false when it cannot be made.
	bool BringTargetToNativeScale(Target* t);
	// A 16-bit move by 8 pixels inside a 32-bit colour target, done as one channel-shuffle draw.
	bool MoveAsShuffle(u32 BP, u32 BW, u32 PSM, int sx, int sy, int dx, int dy, int w, int h);

	// Copies a depth target's colour bits into a colour target.
	bool CopyRGBFromDepthToColor(Target* t, Target* z);
	// t's pixels into the depth target z at the same base, each where its address lies in z; false when
	// they had to go through local memory and could not be read back.
	bool CopyTwinIntoDepth(Target* z, Target* t);

	// A local-to-local transfer done between targets on the GPU; false leaves it to the CPU copy.
	bool Move(const LocalMove& move);

	// Guest writes to local memory: sources over the pages are dropped or
	// partly invalidated; with target set, targets get dirty areas or go.
	void InvalidateVideoMem(const GSOffset& off, const GSRect& r, bool target = true);
	// One page of a write's walk: its sources sharing bits with psm lose the page's valid bits, or join doomed.
	void InvalidatePageSources(u32 page, u32 bp, u32 bw, u32 psm, const GSRect& r, std::vector<Source*>& doomed);
	// Before the guest reads local memory: targets holding newer data there are read back.
	void InvalidateLocalMem(const GSOffset& off, const GSRect& r, bool clut = false);
	void InvalidateTargetsOfTypeAtBP(int type, u32 bp, u32 psm, u32 fbmsk, bool only_with_dirty);
	void InvalidateContainedTargets(Target* t);
	// Targets lying inside t with newer contents are copied into it and dropped.
	void CopyNewerOverlappingTargets(Target* t, Source* src);
	// Rectangle from of m drawn into t at at (t's pixels): the channels m holds, in t's alpha form;
	// t's valid and drawn areas take at.
	void CopyTargetIntoTarget(Target* t, Target* m, const GSRect& from, const GSRect& at);
	// A target whose contents a draw's grown target took over goes when the draw is done.
	void NoteCopiedIntoGrownTarget(Target* m);
	void DropTargetsCopiedIntoGrownTargets();
	// After a draw done in software over [start, end].
	void InvalidateTargetsForBlockRange(u32 start, u32 end, u32 psm, u32 bw, u32 fbmsk, bool colour_only);
	// Marks the target area holding the blocks of a write in another layout.
	void AddDirtyRectForWrite(u32 bp, u32 psm, u32 bw, Target* t, const GSRect& r);
	static bool CanTranslateRead(u32 bp, u32 bw, u32 psm, const GSRect& r, u32 tbp, u32 tpsm, u32 tbw);

	static ShaderConvertSelector SelectConvertShader(GSTexture::Format src, GSTexture::Format dst, u32 src_bpp, u32 dst_depth_bits, u8 mask,
		bool flag = false);

	// Widens a fully valid target that a texture read reaches past.
	// reach: the texels the sampler reads, before rect's rounding to blocks.
	void GrowTargetForRead(Target* t, const GSRect& rect, u32 bp, u32 psm, u32 bw, const GSRect& reach = {});

	// Read-back of targets and sources into local memory.
	enum DownloadSlot : int
	{
		DownloadColor = 0,
		Download16 = 1,
		DownloadDepth = 2,
	};
	bool PrepareDownloadTexture(u32 width, u32 height, GSTexture::Format format, DownloadSlot slot);
	// Writes rect back to local memory, except where a pending upload made local memory
	// newer. Whether local memory now holds the newest pixels of all of rect: false when a
	// download or temporary texture could not be had, the format is not one read back, or
	// an upload laid out otherwise shares a page of rect with pixels only the target holds.
	bool ReadTarget(Target* t, const GSRect& rect);
	void ReadbackAll();
	void ReadSource(Source* s, const GSRect& rect);

	struct TargetGrowth
	{
		bool narrower = false;
		bool lower = false;
		GSIntPair new_unscaled_size = {0, 0};
		GSIntPair new_scaled_size = {0, 0};
		GSRect old_scaled_rect = {0, 0, 0, 0};
	};
	static TargetGrowth ComputeTargetGrowth(int width, int height, float scale, const Target* t);

	// Once per frame: drops sources, targets, height records and hash-cache entries left unused.
	void IncAge();
	void AgeHashCache();

	std::shared_ptr<Palette> LookupPalette(const u32* clut, u16 entries, bool need_texture);
	std::shared_ptr<Palette> LookupPaletteObject(const u32* clut, u16 entries, bool need_texture)
	{
		return LookupPalette(clut, entries, need_texture);
	}
	// The palette of the CLUT loaded in the renderer's GSClut.
	void AttachPaletteToSource(Source* s, u16 entries, bool need_texture, bool update_alpha_minmax);
	// A CLUT texture made on the GPU.
	void AttachPaletteToSource(Source* s, GSTexture* gpu_clut);

	void InjectReplacementTexture(const HashCacheKey& key, GSTexture* tex, const std::pair<u8, u8>& alpha_minmax);

	void RemoveAll(bool sources, bool targets, bool hash_cache);
	HashCacheMap::iterator RemoveFromHashCache(HashCacheMap::iterator it);
	void ReplaceSourceTexture(Source* s, GSTexture* t, float scale, const GSIntPair& unscaled_size, HashCacheEntry* hc_entry, bool shared);
	bool ResizeTexture(Target* t, int new_unscaled_width, int new_unscaled_height, bool recycle_old, bool require_offset,
		const GSRect& offset, bool keep_old);
	// Unlinks a target from its list, drops the sources made from it and destroys it.
	void RemoveTarget(Target* t);

	void InvalidateTemporarySource();
	void InvalidateTemporaryZ();
	GSTexture* GetTemporaryZ() const { return temporary_z; }
	TemporaryZInfo GetTemporaryZInfo() const { return temporary_z_info; }
	void SetTemporaryZ(GSTexture* t) { temporary_z = t; }
	void SetTemporaryZInfo(u32 ZBP, u32 value0, u32 value1);
	void RestoreTemporaryZInfo(const TemporaryZInfo& info) { temporary_z_info = info; }

	// Fields, in the order the records describe them.
	std::array<PaletteMap, 2> palette_maps;
	SourceMap source_map;
	u64 source_memory_usage = 0;
	HashCacheMap hash_cache;
	u64 hash_cache_memory_usage = 0;
	u64 hash_cache_replacement_memory_usage = 0;
	std::array<FastList<Target*>, 2> targets;
	FastList<TargetHeightElem> target_heights;
	u64 target_memory_usage = 0;
	int expected_src_bp = -1;
	int remembered_src_bp = -1;
	int expected_dst_bp = -1;
	int remembered_dst_bp = -1;
	std::unordered_map<LayoutOffsetKey, LayoutOffset, LayoutOffsetKeyHash> layout_offset_cache;
	Source* temporary_source = nullptr;
	// Targets copied into a grown target during the current draw, with the TEX0 they had.
	std::vector<std::pair<Target*, u64>> copied_into_grown;
	GSTexture* temporary_z = nullptr;
	TemporaryZInfo temporary_z_info;
	// The targets a draw has taken while it looks up its others: no lookup drops them.
	const Target* held_for_draw[2] = {};
	// The depth target a colour lookup was given: the draw holds it, so no merge may remove it.
	const Target* lookup_depth = nullptr;
	std::unique_ptr<GSDownloadTexture> color_download_texture;
	std::unique_ptr<GSDownloadTexture> uint16_download_texture;
	std::unique_ptr<GSDownloadTexture> uint32_download_texture;
	// The options the cache works with; the renderer gives them anew on every options change.
	Settings settings;

private:
	// A target's alpha conversion moves the sources that read its texture along.
	friend class GSTextureCacheTarget;

	void StoreLayoutOffset(const LayoutOffsetKey& key, const LayoutOffset& value);

	// A new target of the requested type made from one of the other type at the same base.
	Target* CreateTargetFromOther(Target* m, const TargetRequest& rq);
	// A source sampling target t directly; inside gives its region in t's pixels.
	Source* SourceFromTarget(Target* t, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, const GSRect* inside, bool palette);

	// Drops the sources made from a target already unlinked from its list, then the target.
	void DestroyTarget(Target* t);
	// The draw's source made from t outlives t's removal: it keeps the texture it samples
	// as its own (taking t's over when it shares it) and no longer points at t.
	void DetachSourceFromTarget(Source* src, Target* t);
	// Sources that read a target's own texture in place move to the texture that replaces it,
	// before the old one goes back to the pool.
	void FollowTargetTexture(const GSTexture* old, GSTexture* tex, float scale);
	static bool IsLargeTexture(const GIFRegTEX0& TEX0);

	// The steps of PreloadTarget, LookupSource, LookupTarget, ReuseTarget, CreateSource and Move, and
	// what travels between them (defined with the cache's internal helpers).
	struct PreloadMerge;
	enum class MergeStep;
	struct SourceTargetSearch;
	enum class CandidateStep;
	struct NewSource;
	struct MoveRequest;

	Source* FindCachedSource(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, const GIFRegCLAMP& CLAMP, const GSRect& r, const GSIntPair* lod,
		const SourceRegion& region, GSTexture* palette_tex, const u32* clut, u32 end_of_read);
	void SearchColourTargets(SourceTargetSearch& found, const GIFRegTEX0& TEX0, const SourceRegion& region, const GSRect& r, bool possible_shuffle,
		u32 end_of_read);
	// A source when the texture is read through a depth target's source.
	Source* SearchDepthTargets(SourceTargetSearch& found, const SourceQuery& q);
	void MoveRegionIntoTarget(Source* src, const Target& dst, const SourceRegion& region, int x_offset, int y_offset, int tw, int th);
	// A source found again takes the region its target texture has for this draw's clamp.
	void ReplaceRegionForClamp(Source* src, const SourceRegion& region, int tw, int th);
	void SetSourceRegion(Source* src, const SourceRegion& region);
	void FinishFoundSource(Source* src, const GIFRegTEXA& TEXA, const GSRect& r, GSTexture* palette_tex, const u32* clut);
	bool PreloadFromTransfers(const NewTarget& nt, Target* dst, bool& counted);
	MergeStep MergeSameFormatTarget(PreloadMerge& m, Target* t, u32 tbp, u32 t_end);
	MergeStep MergeOtherColourTarget(PreloadMerge& m, Target* t, u32 tbp, u32 t_end);
	MergeStep MergeDepthTarget(PreloadMerge& m, Target* t, u32 tbp, u32 t_end);
	void RemoveMergedTarget(Source* src, Target* t);

	// Pixels only a target holds go back to local memory before it is given up; false keeps it.
	bool SaveDrawnPixels(Target* t);
	void DropLookedUpTarget(FastList<Target*>& list, u16 i, Target* t, Source* src);
	// The targets of the draw's type (dst) and, failing those, of the other type at its base (dst_match).
	void FindTargetsForDraw(const TargetRequest& rq, Target*& dst, Target*& dst_match);
	CandidateStep ExamineTargetAtBase(const TargetRequest& rq, int pass, FastList<Target*>& list, u16 i, Target* t, Target*& cand);
	CandidateStep ExamineTargetAroundDraw(const TargetRequest& rq, int pass, FastList<Target*>& list, u16 i, Target* t, Target*& cand);
	Target* FindOtherTypeTargetForDraw(const TargetRequest& rq);

	bool RescaleForReuse(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq);
	bool ChangeBitDepthForReuse(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq);
	bool RelabelForBitDepth(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq);
	// Sources sharing dst's texture let go of it; true when src took the texture as its own.
	bool ReleaseTextureSharers(Target* dst, Source* src);
	bool ReplaceTextureForBitDepth(const TargetSizeInfo& size_info, Target* dst, bool new_texture, bool src_took);
	bool FillMissingColour(Target* dst, const TargetRequest& rq);
	bool TakeColourFromTwin(Target* dst, Target* t2, const TargetRequest& rq);
	bool ReloadColour(Target* dst, const TargetRequest& rq);
	void DropOverwrittenContents(const TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq);

	bool LoadSourceFromLocalMemory(Source* s, NewSource& ns);
	bool CopyTargetIntoSource(Source* s, NewSource& ns);
	bool ConvertTargetIntoSource(Source* s, NewSource& ns, ShaderConvert shader, int w, int h);
	void ConvertTargetToIndices(Source* s, NewSource& ns);
	void SampleTargetInPlace(Source* s, NewSource& ns);

	// The next piece of a move split into pages goes on from where the last one was.
	void FollowSplitMove(MoveRequest& m);
	bool FindMoveEnds(MoveRequest& m, Target*& src, Target*& dst);
	bool PlaceMoveInEnds(MoveRequest& m, Target* src, Target* dst);
	bool CopyMovedRect(const MoveRequest& m, Target* src, Target* dst);
	void TakeMovedChannels(const MoveRequest& m, const Target* src, Target* dst);
	void ExpectNextPieceOfMove(const MoveRequest& m, const Target* src, const Target* dst);

	static u8* s_unswizzle_buffer;
};

class GSTextureCachePalette
{
public:
	GSTextureCachePalette(const u32* clut, u16 entries, bool make_texture);
	~GSTextureCachePalette();
	GSTextureCachePalette(const GSTextureCachePalette&) = delete;
	GSTextureCachePalette& operator=(const GSTextureCachePalette&) = delete;

	GSTexture* GetPaletteTexture() const { return texture; }
	void InitializeTexture();

	u32* clut = nullptr;
	GSTexture* texture = nullptr;
	u16 entries = 0;
	u8 alpha_min = 0;
	u8 alpha_max = 0;
};

class alignas(32) GSTextureCacheTarget : public GSTextureCache::Surface
{
public:
	// A target with a pooled texture of the scaled size, counted and put at
	// the front of its list; null when no texture can be had.
	static GSTextureCacheTarget* Create(const GIFRegTEX0& TEX0, int width, int height, float scale, int type, bool clear);
	// Whether the rectangle's blocks lie within the target's range.
	bool Inside(u32 bp, u32 bw, u32 psm, const GSRect& rect) const;
	~GSTextureCacheTarget();
	GSTextureCacheTarget(const GSTextureCacheTarget&) = delete;
	GSTextureCacheTarget& operator=(const GSTextureCacheTarget&) = delete;

	int type = GSTextureCache::RenderTarget;
	int alpha_max = 0;
	int alpha_min = 0;
	bool alpha_varies = false;
	bool valid_alpha_low = false;
	bool valid_alpha_high = false;
	bool valid_rgb = false;
	bool alpha_corrected = false;
	bool native_in_upscaled = false;
	u64 last_draw = 0;
	bool is_frame = false;
	bool used = false;
	float conversion_offset = 0.0f;
	GSDirtyRectList dirty;
	GSRect valid_rect = {0, 0, 0, 0};
	GSRect drawn_rect = {0, 0, 0, 0};
	int readbacks_since_draw = 0;
	// What is known of the depth a depth target holds: no pixel inside area holds more
	// than max, as the GS would hold it. It stands only while the target keeps the texture,
	// base, width and format it was taken with; outside area nothing is known.
	struct DepthRange
	{
		GSRect area = {0, 0, 0, 0};
		u32 max = 0;
		u64 serial = 0;
		u32 bp = 0, bw = 0, psm = 0;
	} depth_range;

	// The area the depth record stands for now; empty when it no longer does.
	GSRect DepthRangeArea() const;
	// Depth up to z was written in r; r joins the known area when every pixel of it was written.
	void RaiseDepthRange(const GSRect& r, u32 z, bool whole);
	// Every pixel of the texture holds z.
	void SetDepthRange(u32 z);
	// Something not followed wrote into the texture.
	void ForgetDepthRange();
	// at now holds what from held in from_rect (from may be any target, or none).
	void CopyDepthRange(const GSRect& at, const GSTextureCacheTarget* from, const GSRect& from_rect);
	// The record follows the texture (serial old_serial) to a new one of new_size holding the same pixels.
	void KeepDepthRange(u64 old_serial, const GSIntPair& new_size);

	bool Overlaps(u32 bp, u32 bw, u32 psm, const GSRect& rect) const;
	void UpdateValidity(const GSRect& rect, bool can_resize = true);
	// The valid area grows over rect (inside the texture), what it gains uploaded from local memory.
	void TakeInLocalMemory(const GSRect& rect);
	void ResizeValidity(const GSRect& rect);
	void UpdateDrawnArea(const GSRect& rect, bool can_resize = true);
	void ResizeDrawnArea(const GSRect& rect);
	// After a draw in psm with frame mask fbmsk; flags are only ever set.
	void UpdateValidChannels(u32 psm, u32 fbmsk);
	// Switch the texture's alpha form; the answer is whether it is in the asked form now
	// (a failed conversion keeps the old form and its mark).
	bool RTACorrect();
	bool RTADecorrect();
	// Uploads the dirty areas from local memory; cannot_scale forbids alpha correction.
	void Update(bool cannot_scale = false);
	// The end block of the valid rectangle.
	void RecomputeEndBlock();
	// Records an area whose local-memory contents are newer, merging with neighbours.
	void AddDirtyRectangle(const GSRect& r, u32 psm, u32 bw, u32 rgba, bool requires_linear = false);
	bool IsFullyDirty(u32 mask);
	bool HasValidBitsForFormat(u32 psm, bool needs_colour, bool needs_alpha);

private:
	GSTextureCacheTarget() = default;
	bool ConvertAlpha(ShaderConvert shader);
};

class alignas(32) GSTextureCacheSource : public GSTextureCache::Surface
{
public:
	GSTextureCacheSource(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA);
	virtual ~GSTextureCacheSource();
	GSTextureCacheSource(const GSTextureCacheSource&) = delete;
	GSTextureCacheSource& operator=(const GSTextureCacheSource&) = delete;

	std::vector<GSRect> write_rects;
	int write_count = 0;
	GSTextureCache::HashCacheEntry* hash_cache_entry = nullptr;
	std::shared_ptr<GSTextureCachePalette> palette_obj;
	std::unique_ptr<u32[]> valid_bits;
	GSTexture* palette_texture = nullptr;
	GSRect valid_rect = {0, 0, 0, 0};
	GSIntPair lod = {0, 0};
	GSTextureCache::SourceRegion region;
	// For a source sampling its target's texture: its region as made, before a draw's clamp
	// region moved into the target, and where TEX0's texel 0 lies in the target. A draw
	// finding it again moves its own clamp region from there.
	GSTextureCache::SourceRegion made_region;
	GSIntPair made_offset = {0, 0};
	u8 complete = 0;
	bool from_targets = false;
	bool samples_target_texture = false;
	bool repeating = false;
	bool alpha_known = false;
	u8 alpha_min = 0;
	u8 alpha_max = 255;
	const GSPageBlockMap* page_blocks = nullptr;
	GSTextureCacheTarget* from_target = nullptr;
	GIFRegTEX0 from_target_TEX0 = {};
	std::array<u16, 512> page_slots = {};
	GSOffset::PageWalker pages = {};
	// Per mip layer: hash stored, TEX0 of the last update, hash of the last upload.
	u8 hashed_layers = 0;
	std::array<GIFRegTEX0, 7> layer_TEX0 = {};
	std::array<u64, 7> layer_hash = {};

	// Makes rect (texels of the layer) current from local memory.
	void Update(const GSRect& rect, int level = 0);
	void UpdateLayer(const GIFRegTEX0& TEX0, const GSRect& rect, int level);
	void PreloadLayer(int level);
	// Uploads the first count queued rectangles into layer level.
	void Flush(u32 count, int level);
	void SetPages();

private:
	void QueueBlock(const GSRect& r, int level);
};

extern GSTextureCache* g_texture_cache;
