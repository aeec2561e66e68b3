#pragma once
// Replacement textures: the cache's dumps and replacements keyed by texture
// names, and the worker that loads them.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacementLoaders.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct GSOptions;

// The key of dumps and replacements.
struct TextureName
{
	u64 TEX0Hash = 0;
	u64 CLUTHash = 0;
	u32 region_width = 0;
	u32 region_height = 0;
	u32 bits = 0; // PSM 0-5, TW 6-9, TH 10-13, TA0 15-22, AEM 23, TA1 24-31
	u32 miplevel = 0;

	bool operator==(const TextureName&) const = default;
	u32 GetPSM() const { return bits & 0x3F; }
	u32 GetWidth() const { return region_width ? region_width : (1u << ((bits >> 6) & 0xF)); }
	u32 GetHeight() const { return region_height ? region_height : (1u << ((bits >> 10) & 0xF)); }
	bool HasPalette() const;
	bool HasRegion() const { return region_width != 0 || region_height != 0; }
};

namespace GSTextureReplacements
{
	struct TextureNameHash
	{
		size_t operator()(const TextureName& name) const;
	};

	TextureName MakeTextureName(const GSTextureCache::HashCacheKey& key, u32 level);
	GSTextureCache::HashCacheKey HashCacheKeyFromName(const TextureName& name);
	std::string GetDumpFilename(const TextureName& name, u32 level);
	std::optional<TextureName> ParseReplacementName(std::string_view file_name);

	void Initialize();
	void UpdateConfig(const GSOptions& old_config);
	void Shutdown();
	bool HasReplacementFiles();
	bool HasReplacementForAnyPalette(const GSTextureCache::HashCacheKey& key);
	// A new device texture owned by the caller, or null; pending tells that a load is queued.
	GSTexture* LookupReplacementTexture(const GSTextureCache::HashCacheKey& key, bool mipmap, bool* pending, std::pair<u8, u8>* alpha_minmax);
	void DumpTexture(const GSTextureCache::HashCacheKey& key, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA,
		GSTextureCache::SourceRegion region, GSLocalMemory& mem, u32 level);
	// Once per frame: finished loads go into the hash cache.
	void ProcessAsyncLoadedTextures();

	void ReloadReplacementMap();
	void PrecacheReplacementTextures();
	std::optional<ReplacementTexture> LoadReplacementTexture(const TextureName& name, const std::string& path, bool only_base_level);
	GSTexture* CreateReplacementTexture(const ReplacementTexture& rtex, bool mipmap);
	// A job for the worker; high-priority jobs go after the other high-priority ones, before the rest.
	void QueueWorkerJob(std::function<void()> job, bool high_priority);
	void StartWorkerThread();
	void StopWorkerThread();
	// Waits until the worker's queue is empty.
	void SyncWorkerThread();
	// Waits until every queued job has finished (or no worker runs).
	void WaitUntilWorkerIdle();
	void DiscardQueuedWork();
	void DropReplacements();
	void ForgetDumpedTextures();

	// The loaded files held for the next lookups take at most about this much
	// memory (one more file may wait for its texture); the least recently used
	// go first.
	constexpr size_t DEFAULT_CACHE_BUDGET = size_t(512) << 20;
	size_t GetCachedBytes();
	void SetCacheBudget(size_t bytes);
} // namespace GSTextureReplacements
