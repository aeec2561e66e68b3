// Texture dumps and replacements: names from texture contents, the scan of
// the replacement folder, loads and dumps on one worker thread.

#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"
#include "common/HashCombine.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSDevice.h"

#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "common/Threading.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace
{
	using NameHash = GSTextureReplacements::TextureNameHash;

	// GS thread only.
	std::string s_current_serial;
	std::unordered_map<TextureName, std::string, NameHash> s_replacement_paths;
	std::unordered_set<TextureName, NameHash> s_palette_free_names;
	bool s_mipmap_warning_shown = false;

	// Guards the names dumped and the names whose dump is being written.
	std::mutex s_dump_mutex;
	std::unordered_set<TextureName, NameHash> s_dumped_names;
	std::unordered_set<TextureName, NameHash> s_dumps_in_flight;
	// After a failed write the next dumps are skipped, twice as many after each further failure, so
	// that an unwritable folder costs neither a decode per lookup nor a log line per texture.
	u32 s_dump_failures = 0;
	u32 s_dumps_to_skip = 0;
	constexpr u32 MAX_DUMPS_SKIPPED = 1024;

	// Guards the loaded files and the load bookkeeping.
	std::mutex s_cache_mutex;
	std::unordered_map<TextureName, ReplacementTexture, NameHash> s_replacement_cache;
	// The bytes the cache holds and when each entry was last used: past the
	// budget the least recently used go, so that large files cannot pile up.
	size_t s_cache_bytes = 0;
	size_t s_cache_budget = GSTextureReplacements::DEFAULT_CACHE_BUDGET;
	u64 s_cache_clock = 0;
	std::unordered_map<TextureName, u64, NameHash> s_cache_last_use;
	// Loads asked for and not yet delivered. True means wanted only for preloading: the result
	// stays in the cache and no texture is made from it.
	std::unordered_map<TextureName, bool, NameHash> s_pending_loads;
	// Loaded names with their mipmap wish, waiting for ProcessAsyncLoadedTextures; the worker
	// itself makes no device textures.
	std::vector<std::pair<TextureName, bool>> s_finished_loads;
	// Files that did not load or do not fit the device: not tried again until the next scan.
	std::unordered_set<TextureName, NameHash> s_failed_loads;

	// Guards the queue, the running flag and the thread handle.
	std::mutex s_worker_mutex;
	std::condition_variable s_worker_wake;
	std::deque<std::pair<std::function<void()>, bool>> s_worker_queue;
	bool s_worker_running = false;
	// A job taken off the queue and not yet finished; with an empty queue,
	// the worker is idle and s_worker_idle is signalled.
	bool s_worker_busy = false;
	std::condition_variable s_worker_idle;
	std::thread s_worker_thread;

	std::string TexturesDirectory() { return EmuHost::GetFolders().textures; }

	void NoteDeviceLimit()
	{
		if (g_gs_device)
			GSTextureReplacements::SetDeviceTextureLimit(static_cast<u32>(std::max(g_gs_device->GetMaxTextureSize(), 1)));
	}

	// The levels a replacement may give a texture of its size, and whether its data covers them.
	bool ReplacementFitsDevice(const ReplacementTexture& rtex)
	{
		const u32 limit = static_cast<u32>(std::max(g_gs_device->GetMaxTextureSize(), 1));
		if (rtex.width == 0 || rtex.height == 0 || rtex.width > limit || rtex.height > limit)
		{
			Log::ErrorFmt("Replacement texture of {}x{} is larger than the device's {}x{}, not used", rtex.width, rtex.height, limit, limit);
			return false;
		}
		const bool bc = GSTexture::IsCompressedFormat(rtex.format);
		const u64 unit = !bc ? 4 : rtex.format == GSTexture::Format::BC1 ? 8 : 16;
		// 64-bit sums keep large sizes from wrapping. A 10x10 BC1 level is 3 rows of 3 blocks, so
		// it needs a pitch of at least 24 and, at that pitch, 72 bytes.
		const auto covers = [bc, unit](u32 w, u32 h, u32 pitch, size_t size) {
			const u64 rows = bc ? (u64{h} + 3) / 4 : h;
			const u64 row_bytes = (bc ? (u64{w} + 3) / 4 : w) * unit;
			return pitch >= row_bytes && u64{pitch} * rows <= size;
		};
		// The upload is given a pointer and a pitch but no buffer size, so the size is settled
		// here. The base counts as a level: 256x256 allows 9, hence at most 8 entries in mips.
		if (!covers(rtex.width, rtex.height, rtex.pitch, rtex.data.size()) ||
			rtex.mips.size() + 1 > GSTextureReplacements::CountFullMipLevels(rtex.width, rtex.height))
		{
			Log::ErrorFmt("Replacement texture of {}x{} has inconsistent data, not used", rtex.width, rtex.height);
			return false;
		}
		for (size_t i = 0; i < rtex.mips.size(); i++)
		{
			const ReplacementTexture::MipLevel& m = rtex.mips[i];
			// Each level has to be the exact halving of the base, never below 1: level 7 of 256x64
			// is 2x1.
			if (m.width != std::max(rtex.width >> (i + 1), 1u) || m.height != std::max(rtex.height >> (i + 1), 1u) ||
				!covers(m.width, m.height, m.pitch, m.data.size()))
			{
				Log::ErrorFmt("Replacement texture of {}x{} has an inconsistent level {}, not used", rtex.width, rtex.height, i + 1);
				return false;
			}
		}
		return true;
	}

	// Holds the worker mutex except while a job runs or while it waits. The stop flag is tested
	// before the queue, so a stop abandons what is queued, though a job already begun is finished.
	void WorkerThreadEntry()
	{
		Threading::RunThreadStartHook();
		std::unique_lock lock(s_worker_mutex);
		for (;;)
		{
			if (!s_worker_running)
				return;
			if (!s_worker_queue.empty())
			{
				std::function<void()> job = std::move(s_worker_queue.front().first);
				s_worker_queue.pop_front();
				s_worker_busy = true;
				// Jobs take the cache or dump mutex themselves, and loads are queued by a thread
				// that holds the cache mutex; running a job under the worker mutex could deadlock
				// and would block all queueing.
				lock.unlock();
				// Nothing a job throws may end the worker (and with it the process).
				try
				{
					job();
				}
				catch (const std::exception& e)
				{
					Log::ErrorFmt("Texture replacement worker job failed: {}", e.what());
				}
				catch (...)
				{
					Log::ErrorFmt("Texture replacement worker job failed");
				}
				// Frees what the job captured, such as a dump's pixel buffer, before the lock is
				// retaken and the worker can report itself idle.
				job = nullptr;
				lock.lock();
				s_worker_busy = false;
				continue;
			}
			s_worker_idle.notify_all();
			s_worker_wake.wait(lock);
		}
	}

	size_t HeldBytes(const ReplacementTexture& t)
	{
		size_t bytes = t.data.size();
		for (const ReplacementTexture::MipLevel& m : t.mips)
			bytes += m.data.size();
		return bytes;
	}

	// The cache's own changes, each called with the cache mutex held.
	ReplacementTexture& CacheInsert(const TextureName& name, ReplacementTexture&& texture)
	{
		// An entry already present wins and the new texture is dropped, so bytes are added only
		// for a real insertion. The returned reference is into the map and dies when CacheErase,
		// CacheClear or TrimCache removes the entry.
		const auto [it, added] = s_replacement_cache.emplace(name, std::move(texture));
		if (added)
			s_cache_bytes += HeldBytes(it->second);
		s_cache_last_use[name] = ++s_cache_clock;
		return it->second;
	}

	void CacheErase(const TextureName& name)
	{
		const auto it = s_replacement_cache.find(name);
		if (it == s_replacement_cache.end())
			return;
		s_cache_bytes -= std::min(s_cache_bytes, HeldBytes(it->second));
		s_replacement_cache.erase(it);
		s_cache_last_use.erase(name);
	}

	void CacheClear()
	{
		s_replacement_cache.clear();
		s_cache_last_use.clear();
		s_cache_bytes = 0;
	}

	// Entries whose texture is still to be made stay.
	void TrimCache()
	{
		// Each round scans the entries for the smallest clock value and drops one. With a budget
		// of 100 and entries of 60, 30 and 40 bytes used in that order, the 60 goes first and 70
		// is left. If all that remain are waiting in s_finished_loads, the cache stays over
		// budget.
		while (s_cache_bytes > s_cache_budget)
		{
			std::optional<TextureName> oldest;
			u64 oldest_use = UINT64_MAX;
			for (const auto& [name, use] : s_cache_last_use)
			{
				const bool waiting = std::any_of(s_finished_loads.begin(), s_finished_loads.end(),
					[&name](const std::pair<TextureName, bool>& f) { return f.first == name; });
				if (!waiting && use < oldest_use)
				{
					oldest = name;
					oldest_use = use;
				}
			}
			if (!oldest)
				return;
			CacheErase(*oldest);
		}
	}

	// Called with the cache mutex held.
	void QueueAsyncReplacementTextureLoad(const TextureName& name, const std::string& path, bool mipmap, bool cache_only)
	{
		if (auto it = s_pending_loads.find(name); it != s_pending_loads.end())
		{
			// A name has one pending entry. A repeated request queues nothing unless it is a real
			// one for a name pending as a preload; a preload never turns a real request back into
			// a preload.
			if (cache_only || !it->second)
			{
				it->second = it->second && cache_only;
				return;
			}
			// A real request for a name pending only for preloading jumps the queue.
			s_pending_loads.erase(it);
		}
		// After such an upgrade the earlier job is still queued or running. Whichever job ends
		// second finds the name cached, or no longer pending, and drops its result.
		s_pending_loads.emplace(name, cache_only);
		GSTextureReplacements::QueueWorkerJob(
			[name, path, mipmap]() {
				// Read and decoded without the lock; the shared state is looked up afterwards
				// because it may have changed meanwhile.
				std::optional<ReplacementTexture> result = GSTextureReplacements::LoadReplacementTexture(name, path, !mipmap);
				std::lock_guard lock(s_cache_mutex);
				const auto pending = s_pending_loads.find(name);
				// No entry means the request was cancelled by a reload or a discard, or settled by
				// another job, so the result is not wanted.
				if (pending == s_pending_loads.end())
					return;
				if (s_replacement_cache.count(name))
				{
					s_pending_loads.erase(pending);
					return;
				}
				if (!result)
				{
					s_pending_loads.erase(pending);
					s_failed_loads.insert(name);
					return;
				}
				// Preloading stops at the budget; what it leaves is loaded when asked for.
				if (pending->second && s_cache_bytes + HeldBytes(*result) > s_cache_budget)
				{
					s_pending_loads.erase(pending);
					return;
				}
				CacheInsert(name, std::move(*result));
				// Preloads are listed too: that shields the entry from TrimCache until
				// ProcessAsyncLoadedTextures has seen it.
				s_finished_loads.emplace_back(name, mipmap);
			},
			!cache_only);
	}

	// Called with the cache mutex held: a loaded file the device cannot take is dropped and not loaded again.
	void RefuseLoadedReplacement(const TextureName& name)
	{
		CacheErase(name);
		s_failed_loads.insert(name);
	}

	// False only when the folder cannot be opened; an error on the way ends the scan and keeps the
	// files found so far.
	bool ScanFiles(const std::string& directory, std::vector<std::string>* files)
	{
		std::error_code ec;
		std::filesystem::recursive_directory_iterator it(directory, std::filesystem::directory_options::skip_permission_denied, ec);
		if (ec)
			return false;
		// Directory links are not followed, so a link loop cannot trap the scan; dot-files are skipped.
		for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec))
		{
			if (ec)
				break;
			const std::string name = it->path().filename().string();
			if (!name.empty() && name[0] == '.')
			{
				if (it->is_directory(ec))
					it.disable_recursion_pending();
				continue;
			}
			if (it->is_regular_file(ec))
				files->push_back(it->path().string());
		}
		return true;
	}

	// A folder beside the expected one whose name differs only in letter case.
	std::optional<std::string> FindCaseMismatch(const std::string& parent, std::string_view expected)
	{
		std::error_code ec;
		for (const auto& entry : std::filesystem::directory_iterator(parent, ec))
		{
			if (!entry.is_directory(ec))
				continue;
			const std::string name = entry.path().filename().string();
			if (name.size() == expected.size() && name != expected && TextUtil::EqualNoCase(name, expected))
				return entry.path().string();
		}
		return std::nullopt;
	}
} // namespace

bool TextureName::HasPalette() const
{
	return GSLocalMemory::PsmInfo(GetPSM()).paletteSize != 0;
}

size_t GSTextureReplacements::TextureNameHash::operator()(const TextureName& name) const
{
	const u64 words[4] = {name.TEX0Hash, name.CLUTHash, u64(name.region_width) | (u64(name.region_height) << 32),
		u64(name.bits) | (u64(name.miplevel) << 32)};
	u64 seed = 0;
	for (u64 w : words)
		HashCombine::Mix(seed, w);
	return static_cast<size_t>(seed);
}

TextureName GSTextureReplacements::MakeTextureName(const GSTextureCache::HashCacheKey& key, u32 level)
{
	TextureName name;
	name.TEX0Hash = key.TEX0Hash;
	const u32 psm = static_cast<u32>((key.TEX0 >> 20) & 0x3F);
	// Zero for formats without a palette, so a CLUT hash left in the key cannot make two names out
	// of one texture.
	name.CLUTHash = GSLocalMemory::PsmInfo(psm).paletteSize != 0 ? key.CLUTHash : 0;
	name.region_width = key.region_width;
	name.region_height = key.region_height;
	// Layout of bits: format 0-5, TW 6-9, TH 10-13, 14 always 0, then the TEXA fields in 15-22, 23
	// and 24-31. Format 0x13 with TW 8, TH 7 and TEXA 0 gives 0x13 + 0x200 + 0x1C00 = 0x1E13,
	// written 00001e13 in file names. Files on disk are found by this number, so changing the
	// layout would orphan them.
	name.bits = psm | (static_cast<u32>((key.TEX0 >> 26) & 0xF) << 6) | (static_cast<u32>((key.TEX0 >> 30) & 0xF) << 10) |
	            (static_cast<u32>(key.TEXA & 0xFF) << 15) | (static_cast<u32>((key.TEXA >> 15) & 1) << 23) |
	            (static_cast<u32>((key.TEXA >> 32) & 0xFF) << 24);
	name.miplevel = level;
	return name;
}

// Undoes MakeTextureName so that a finished load can be handed to the texture cache by key. Only
// the fields a name keeps come back; the other bits of TEX0 are 0.
GSTextureCache::HashCacheKey GSTextureReplacements::HashCacheKeyFromName(const TextureName& name)
{
	GSTextureCache::HashCacheKey key;
	const u32 psm = name.GetPSM();
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	key.TEX0 = (u64(psm) << 20) | (u64((name.bits >> 6) & 0xF) << 26) | (u64((name.bits >> 10) & 0xF) << 30);
	if (info.paletteSize == 0 && info.formatClass != 0)
		key.TEXA = u64((name.bits >> 15) & 0xFF) | (u64((name.bits >> 23) & 1) << 15) | (u64(name.bits >> 24) << 32);
	key.TEX0Hash = name.TEX0Hash;
	key.CLUTHash = info.paletteSize != 0 ? name.CLUTHash : 0;
	key.region_width = name.region_width;
	key.region_height = name.region_height;
	return key;
}

std::string GSTextureReplacements::GetDumpFilename(const TextureName& name, u32 level)
{
	if (s_current_serial.empty())
		return {};
	const std::string game = PathUtil::Join(TexturesDirectory(), s_current_serial);
	const std::string dumps = PathUtil::Join(game, "dumps");
	if (!FileUtil::DirectoryExists(dumps))
	{
		if (!FileUtil::EnsureDirectoryExists(game, false, nullptr) || !FileUtil::EnsureDirectoryExists(dumps, false, nullptr) ||
			!FileUtil::EnsureDirectoryExists(PathUtil::Join(game, "replacements"), false, nullptr))
			return {};
	}
	// The parts follow the forms that ParseReplacementName reads, so a base-level dump can be
	// copied to the replacements folder under its own name. With a palette and a 64x32 region the
	// pattern is hash-cluthash-r64x32-bits.png.
	std::string file = fmt::format("{:x}", name.TEX0Hash);
	if (name.HasPalette())
		file += fmt::format("-{:x}", name.CLUTHash);
	if (name.HasRegion())
		file += fmt::format("-r{}x{}", name.region_width, name.region_height);
	file += fmt::format("-{:08x}", name.bits);
	if (level > 0)
		file += fmt::format("-mip{}", level);
	file += ".png";
	return PathUtil::Join(dumps, file);
}

// Longer forms are tried first. The shortest one, used on a name that also has a CLUT hash, would
// read that hash as bits and stop inside it or on the dash after it, not on a dot, and so refuse a
// good name.
std::optional<TextureName> GSTextureReplacements::ParseReplacementName(std::string_view file_name)
{
	const std::string s(file_name);
	TextureName n;
	unsigned long long h = 0, c = 0, region = 0;
	unsigned rw = 0, rh = 0, bits = 0;
	char dot = 0;
	const auto done = [&](u64 th, u64 ch, u32 w, u32 hh) -> std::optional<TextureName> {
		// The last %c has to land on the dot before the extension. A dump ending in -mip1.png
		// lands on '-' and is refused, so only base-level names are taken.
		if (dot != '.')
			return std::nullopt;
		n.TEX0Hash = th;
		n.CLUTHash = ch;
		n.region_width = w;
		n.region_height = hh;
		// MakeTextureName leaves bit 14 at 0, so a name carrying it could never match a lookup.
		n.bits = bits & ~(1u << 14);
		n.miplevel = 0;
		return n;
	};
	// A region written as one packed number holds four signed 16-bit values, from the low end min
	// x, max x, min y, max y. 0x0040000000800000 gives a width of 0x80 - 0 = 128 and a height of
	// 0x40 - 0 = 64.
	const auto from_region = [](u64 r, u32* w, u32* hh) {
		*w = static_cast<u32>(static_cast<s32>(static_cast<s16>(r >> 16)) - static_cast<s16>(r));
		*hh = static_cast<u32>(static_cast<s32>(static_cast<s16>(r >> 48)) - static_cast<s16>(r >> 32));
	};
	if (std::sscanf(s.c_str(), "%llx-%llx-r%ux%u-%08x%c", &h, &c, &rw, &rh, &bits, &dot) == 6)
		return done(h, c, rw, rh);
	dot = 0;
	if (std::sscanf(s.c_str(), "%llx-r%ux%u-%08x%c", &h, &rw, &rh, &bits, &dot) == 5)
		return done(h, 0, rw, rh);
	dot = 0;
	if (std::sscanf(s.c_str(), "%llx-%llx-r%llx-%08x%c", &h, &c, &region, &bits, &dot) == 5)
	{
		u32 w, hh;
		from_region(region, &w, &hh);
		return done(h, c, w, hh);
	}
	dot = 0;
	if (std::sscanf(s.c_str(), "%llx-r%llx-%08x%c", &h, &region, &bits, &dot) == 4)
	{
		u32 w, hh;
		from_region(region, &w, &hh);
		return done(h, 0, w, hh);
	}
	dot = 0;
	if (std::sscanf(s.c_str(), "%llx-%llx-%08x%c", &h, &c, &bits, &dot) == 4)
		return done(h, c, 0, 0);
	dot = 0;
	if (std::sscanf(s.c_str(), "%llx-%08x%c", &h, &bits, &dot) == 3)
		return done(h, 0, 0, 0);
	return std::nullopt;
}

void GSTextureReplacements::Initialize()
{
	s_current_serial = EmuHost::GetDiscSerial();
	NoteDeviceLimit();
	if (GSConfig.DumpReplaceableTextures || GSConfig.LoadTextureReplacements)
		StartWorkerThread();
	ReloadReplacementMap();
}

// Compares the old options with GSConfig, which already holds the new ones. The worker is settled
// first, so a scan that preloads finds it running.
void GSTextureReplacements::UpdateConfig(const GSOptions& old)
{
	const bool want_worker = GSConfig.DumpReplaceableTextures || GSConfig.LoadTextureReplacements;
	bool have_worker;
	{
		std::lock_guard lock(s_worker_mutex);
		have_worker = s_worker_thread.joinable();
	}
	if (have_worker && !want_worker)
		StopWorkerThread();
	else if (!have_worker && want_worker)
		StartWorkerThread();
	if ((old.DumpReplaceableTextures && !GSConfig.DumpReplaceableTextures) || (old.LoadTextureReplacements && !GSConfig.LoadTextureReplacements))
		DiscardQueuedWork();
	if (!old.LoadTextureReplacements && GSConfig.LoadTextureReplacements)
		ReloadReplacementMap();
	else if (old.LoadTextureReplacements && !GSConfig.LoadTextureReplacements)
		DropReplacements();
	if (old.DumpReplaceableTextures && !GSConfig.DumpReplaceableTextures)
		ForgetDumpedTextures();
	if (GSConfig.LoadTextureReplacements && GSConfig.PreloadReplacements && !old.PreloadReplacements)
		PrecacheReplacementTextures();
}

void GSTextureReplacements::Shutdown()
{
	// The worker is joined first, so no job can refill the maps cleared below.
	StopWorkerThread();
	s_current_serial.clear();
	DropReplacements();
	ForgetDumpedTextures();
}

bool GSTextureReplacements::HasReplacementFiles()
{
	return !s_replacement_paths.empty();
}

bool GSTextureReplacements::HasReplacementForAnyPalette(const GSTextureCache::HashCacheKey& key)
{
	// The key goes through without its CLUT hash, to match the entries that ReloadReplacementMap
	// stores with a CLUTHash of 0.
	return s_palette_free_names.count(MakeTextureName(key.WithoutClutHash(), 0)) != 0;
}

void GSTextureReplacements::ReloadReplacementMap()
{
	// This returns once the queue is empty, which a load still running does not prevent. Clearing
	// s_pending_loads below makes such a load drop its result, unless the new scan has asked for
	// the same name again.
	SyncWorkerThread();
	s_replacement_paths.clear();
	s_palette_free_names.clear();
	{
		std::lock_guard lock(s_cache_mutex);
		CacheClear();
		s_pending_loads.clear();
		s_finished_loads.clear();
		s_failed_loads.clear();
	}
	if (s_current_serial.empty() || !GSConfig.LoadTextureReplacements)
		return;

	const std::string textures = TexturesDirectory();
	const std::string game = PathUtil::Join(textures, s_current_serial);
	const std::string replacements = PathUtil::Join(game, "replacements");
	const auto warn = [](const std::string& found, const std::string& expected) {
		EmuHost::AddKeyedOSDMessage("TextureReplacementDirCaseMismatch",
			fmt::format("Texture replacement directory {} will not work on case sensitive filesystems.\nRename it to {} to remove this warning.",
				found, expected),
			10.0f);
	};
	if (const std::optional<std::string> found = FindCaseMismatch(textures, s_current_serial))
		warn(*found, game);
	else if (const std::optional<std::string> sub = FindCaseMismatch(game, "replacements"))
		warn(*sub, replacements);

	std::vector<std::string> files;
	ScanFiles(replacements, &files);
	for (const std::string& path : files)
	{
		const std::string_view file_name = PathUtil::GetFileName(path);
		if (!FindLoaderForFile(file_name))
			continue;
		const std::optional<TextureName> name = ParseReplacementName(file_name);
		if (!name)
			continue;
		// emplace keeps the first file for a name. When a PNG and a DDS share one, the order in
		// which the folder is walked decides, and that order is unspecified.
		s_replacement_paths.emplace(*name, path);
		TextureName free = *name;
		free.CLUTHash = 0;
		s_palette_free_names.insert(free);
	}

	if (!s_replacement_paths.empty())
	{
		if (GSConfig.PreloadReplacements)
			PrecacheReplacementTextures();
		if (GSConfig.PaletteConversionOnGPU && GSConfig.TexturePreloadLevel != 2)
		{
			Log::WarningFmt("Replacement textures were found, and GPU palette conversion is enabled without full preloading.");
			Log::WarningFmt("Palette textures will be disabled. Please enable full preloading or disable GPU palette conversion.");
		}
	}
}

void GSTextureReplacements::PrecacheReplacementTextures()
{
	// Has to come before the queueing, since the loaders read the limit on the worker.
	NoteDeviceLimit();
	std::lock_guard lock(s_cache_mutex);
	const bool mipmap = GSConfig.HardwareMipmapping || GSConfig.TrilinearMode == 2;
	for (const auto& [name, path] : s_replacement_paths)
	{
		if (!s_replacement_cache.count(name))
			QueueAsyncReplacementTextureLoad(name, path, mipmap, true);
	}
}

// Runs on the worker or, for synchronous loading, on the thread that does the lookup, so it
// touches none of the shared maps. Running out of memory is turned into a failed load like the
// others.
std::optional<ReplacementTexture> GSTextureReplacements::LoadReplacementTexture(const TextureName&, const std::string& path,
	bool only_base_level)
{
	const ReplacementTextureLoader loader = FindLoaderForFile(path);
	if (!loader)
		return std::nullopt;
	ReplacementTexture rtex;
	bool loaded = false;
	try
	{
		loaded = loader(path, &rtex, only_base_level);
		if (loaded)
			ComputeAlphaRange(&rtex);
	}
	catch (const std::bad_alloc&)
	{
		Log::ErrorFmt("Out of memory loading replacement texture {}", path);
		loaded = false;
	}
	if (!loaded)
	{
		Log::WarningFmt("Failed to load replacement texture {}", path);
		return std::nullopt;
	}
	return rtex;
}

// Each caller holds the cache mutex, since rtex is an entry of the cache. Null makes each of them
// refuse that entry until the next scan.
GSTexture* GSTextureReplacements::CreateReplacementTexture(const ReplacementTexture& rtex, bool mipmap)
{
	if (mipmap && GSTexture::IsCompressedFormat(rtex.format) && rtex.mips.empty() && !s_mipmap_warning_shown)
	{
		Log::WarningFmt("Disabling autogenerated mipmaps on one or more compressed replacement textures.");
		EmuHost::AddOSDMessage("DisablingReplacementAutoGeneratedMipmap", "",
			"Disabling autogenerated mipmaps on one or more compressed replacement textures. Please generate mipmaps when compressing your "
			"textures.",
			10.0f);
		s_mipmap_warning_shown = true;
	}
	if (!g_gs_device || !ReplacementFitsDevice(rtex))
		return nullptr;
	const int levels = static_cast<int>(1 + rtex.mips.size());
	GSTexture* tex = g_gs_device->CreateTexture(static_cast<int>(rtex.width), static_cast<int>(rtex.height), levels, rtex.format, false);
	if (!tex)
		return nullptr;
	// The pool may clamp what it was asked for; an upload into a smaller texture would write past it.
	if (tex->GetWidth() != static_cast<int>(rtex.width) || tex->GetHeight() != static_cast<int>(rtex.height) ||
		tex->GetMipmapLevels() != static_cast<u32>(levels) || tex->GetFormat() != rtex.format)
	{
		Log::ErrorFmt("Replacement texture of {}x{} ({} levels) got a {}x{} texture ({} levels), not used", rtex.width, rtex.height, levels,
			tex->GetWidth(), tex->GetHeight(), tex->GetMipmapLevels());
		g_gs_device->Recycle(tex);
		return nullptr;
	}
	bool ok = tex->Update(GSRect{0, 0, static_cast<s32>(rtex.width), static_cast<s32>(rtex.height)}, rtex.data.data(), static_cast<int>(rtex.pitch), 0);
	for (size_t i = 0; ok && i < rtex.mips.size(); i++)
	{
		const ReplacementTexture::MipLevel& m = rtex.mips[i];
		ok = tex->Update(GSRect{0, 0, static_cast<s32>(m.width), static_cast<s32>(m.height)}, m.data.data(), static_cast<int>(m.pitch),
			static_cast<int>(i + 1));
	}
	if (!ok)
	{
		g_gs_device->Recycle(tex);
		return nullptr;
	}
	return tex;
}

// Three outcomes: a texture with alpha_minmax set; null with *pending true, when the file has been
// queued and ProcessAsyncLoadedTextures will follow up; null with *pending false, when there is no
// file for the key or it cannot be used.
GSTexture* GSTextureReplacements::LookupReplacementTexture(const GSTextureCache::HashCacheKey& key, bool mipmap, bool* pending,
	std::pair<u8, u8>* alpha_minmax)
{
	*pending = false;
	const TextureName name = MakeTextureName(key, 0);
	const auto path = s_replacement_paths.find(name);
	if (path == s_replacement_paths.end())
		return nullptr;
	NoteDeviceLimit();
	{
		std::lock_guard lock(s_cache_mutex);
		if (s_failed_loads.count(name))
			return nullptr;
		if (const auto it = s_replacement_cache.find(name); it != s_replacement_cache.end())
		{
			*alpha_minmax = {it->second.alpha_min, it->second.alpha_max};
			s_cache_last_use[name] = ++s_cache_clock;
			GSTexture* tex = CreateReplacementTexture(it->second, mipmap);
			if (!tex)
				RefuseLoadedReplacement(name);
			return tex;
		}
		if (GSConfig.AsyncReplacementLoading)
		{
			QueueAsyncReplacementTextureLoad(name, path->second, mipmap, false);
			*pending = true;
			return nullptr;
		}
	}
	// The file is read without the lock, so a preload of the same name may finish meanwhile;
	// CacheInsert then returns that entry and drops this copy.
	std::optional<ReplacementTexture> loaded = LoadReplacementTexture(name, path->second, !mipmap);
	std::lock_guard lock(s_cache_mutex);
	if (!loaded)
	{
		s_failed_loads.insert(name);
		return nullptr;
	}
	// cached refers into the map, and both RefuseLoadedReplacement and TrimCache can erase that
	// entry, so the alpha range is copied and the texture made before either runs.
	const ReplacementTexture& cached = CacheInsert(name, std::move(*loaded));
	*alpha_minmax = {cached.alpha_min, cached.alpha_max};
	GSTexture* tex = CreateReplacementTexture(cached, mipmap);
	if (!tex)
		RefuseLoadedReplacement(name);
	TrimCache();
	return tex;
}

void GSTextureReplacements::ProcessAsyncLoadedTextures()
{
	NoteDeviceLimit();
	std::lock_guard lock(s_cache_mutex);
	for (const auto& [name, mipmap] : s_finished_loads)
	{
		// A preload only fills the cache; its texture is made when a lookup asks. A missing entry
		// means that a second job for the name removed it, which follows from a real request, so
		// the texture is made.
		if (const auto pending = s_pending_loads.find(name); pending != s_pending_loads.end())
		{
			const bool cache_only = pending->second;
			s_pending_loads.erase(pending);
			if (cache_only)
				continue;
		}
		const auto it = s_replacement_cache.find(name);
		if (it == s_replacement_cache.end())
			continue;
		GSTexture* tex = CreateReplacementTexture(it->second, mipmap);
		if (!tex)
		{
			RefuseLoadedReplacement(name);
			continue;
		}
		if (g_texture_cache)
			g_texture_cache->InjectReplacementTexture(HashCacheKeyFromName(name), tex, {it->second.alpha_min, it->second.alpha_max});
		else
			g_gs_device->Recycle(tex);
	}
	// Cleared before TrimCache, which spares the names in this list.
	s_finished_loads.clear();
	TrimCache();
}

void GSTextureReplacements::DumpTexture(const GSTextureCache::HashCacheKey& key, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA,
	GSTextureCache::SourceRegion region, GSLocalMemory& mem, u32 level)
{
	const TextureName name = MakeTextureName(key, level);
	{
		std::lock_guard lock(s_dump_mutex);
		// Checked and marked under one lock, so a texture seen repeatedly is queued once. Dumps
		// skipped after a failure are not marked: the texture gets another chance at a later call.
		if (s_dumped_names.count(name) || s_dumps_in_flight.count(name) || s_replacement_paths.count(name))
			return;
		if (s_dumps_to_skip != 0)
		{
			s_dumps_to_skip--;
			return;
		}
		s_dumps_in_flight.insert(name);
	}
	// Without a file name (no game, or folders that cannot be made) or with the file there already, the
	// texture counts as dumped: it is not looked at again until the names are forgotten.
	const std::string path = GetDumpFilename(name, level);
	if (path.empty() || FileUtil::FileExists(path))
	{
		std::lock_guard lock(s_dump_mutex);
		s_dumps_in_flight.erase(name);
		s_dumped_names.insert(name);
		return;
	}
	Log::DevInfoFmt("Dumping {}x{} texture '{}'.", name.GetWidth(), name.GetHeight(), PathUtil::GetFileTitle(path));

	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const s32 tw = region.HasX() ? static_cast<s32>(region.GetMaxX() - region.GetMinX()) : (1 << TEX0.TW);
	const s32 th = region.HasY() ? static_cast<s32>(region.GetMaxY() - region.GetMinY()) : (1 << TEX0.TH);
	const GSRect rect = region.GetRect(tw, th);
	// readTexture is given whole blocks, so the rectangle is widened to them. With 8x8 blocks, x
	// from 3 to 21 becomes 0 to 24: pitch is 24 * 4 = 96, and the offset below starts 3 * 4 = 12
	// bytes into the row.
	const GSRect block{(rect.left / info.blockSize.x) * info.blockSize.x, (rect.top / info.blockSize.y) * info.blockSize.y,
		((rect.right + info.blockSize.x - 1) / info.blockSize.x) * info.blockSize.x,
		((rect.bottom + info.blockSize.y - 1) / info.blockSize.y) * info.blockSize.y};
	const u32 pitch = static_cast<u32>(block.width()) * 4;
	auto buffer = std::make_shared<std::vector<u8>>(size_t(block.height()) * pitch);
	// Decoded here and not in the job: GS memory may change before the worker gets to it.
	info.readTexture(mem, GSOffset(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm), block, buffer->data(),
		static_cast<int>(pitch), TEXA);
	const size_t offset = size_t(rect.top - block.top) * pitch + size_t(rect.left - block.left) * 4;

	QueueWorkerJob(
		[name, path, tw, th, pitch, buffer, offset]() {
			// Written beside the final name and put in place synced, so no cut-short file ever carries it.
			const std::string temp = path + ".tmp";
			bool ok = SavePNGImage(temp, static_cast<u32>(tw), static_cast<u32>(th), buffer->data() + offset, pitch);
			ok = ok && FileUtil::CommitReplacement(temp, path);
			if (!ok)
				FileUtil::DeleteFilePath(temp, nullptr);
			std::lock_guard lock(s_dump_mutex);
			s_dumps_in_flight.erase(name);
			if (ok)
			{
				s_dumped_names.insert(name);
				s_dump_failures = 0;
				return;
			}
			// One line per run of failures; a success lets the next failure be reported again.
			if (s_dump_failures == 0)
				Log::ErrorFmt("Failed to dump texture to '{}'. Further dumps are skipped for a while.", path);
			// Failures in a row skip 2, 4, 8 and so on up to 1024 dumps, reached at the tenth. The
			// cap of 31 keeps the shift within 32 bits.
			s_dump_failures = std::min(s_dump_failures + 1, 31u);
			s_dumps_to_skip = std::min(1u << s_dump_failures, MAX_DUMPS_SKIPPED);
		},
		false);
}

void GSTextureReplacements::QueueWorkerJob(std::function<void()> job, bool high_priority)
{
	std::lock_guard lock(s_worker_mutex);
	if (high_priority)
	{
		// Goes behind the high-priority jobs already waiting and ahead of the rest, so each class
		// stays in order: H1 H2 L1 becomes H1 H2 H3 L1. Without a worker the job just waits in the
		// queue.
		auto it = s_worker_queue.begin();
		while (it != s_worker_queue.end() && it->second)
			++it;
		s_worker_queue.emplace(it, std::move(job), true);
	}
	else
		s_worker_queue.emplace_back(std::move(job), false);
	s_worker_wake.notify_one();
}

void GSTextureReplacements::StartWorkerThread()
{
	std::lock_guard lock(s_worker_mutex);
	if (s_worker_thread.joinable())
		return;
	s_worker_running = true;
	s_worker_thread = std::thread(WorkerThreadEntry);
}

void GSTextureReplacements::StopWorkerThread()
{
	std::thread worker;
	{
		std::lock_guard lock(s_worker_mutex);
		if (!s_worker_thread.joinable())
			return;
		s_worker_running = false;
		s_worker_wake.notify_all();
		s_worker_idle.notify_all();
		// The handle is moved out so that the join happens without the lock; the worker needs this
		// mutex to see the stop flag, and joining under it would hang.
		worker = std::move(s_worker_thread);
	}
	worker.join();
	DiscardQueuedWork();
}

// Waits only for the queue to empty, not for the job in progress; WaitUntilWorkerIdle covers both.
// Without a worker it returns at once, as nothing would empty the queue. It must not be called
// with the cache or dump mutex held, because the jobs need them.
void GSTextureReplacements::SyncWorkerThread()
{
	for (;;)
	{
		{
			std::lock_guard lock(s_worker_mutex);
			if (!s_worker_thread.joinable() || s_worker_queue.empty())
				return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

void GSTextureReplacements::WaitUntilWorkerIdle()
{
	std::unique_lock lock(s_worker_mutex);
	// A stopped worker ends the wait too; otherwise jobs left in the queue could keep it waiting
	// for ever.
	s_worker_idle.wait(lock, [] { return !s_worker_running || (s_worker_queue.empty() && !s_worker_busy); });
}

void GSTextureReplacements::DiscardQueuedWork()
{
	{
		// The two mutexes are taken one after the other, never nested, because queueing a load
		// takes the worker mutex inside the cache mutex.
		std::lock_guard lock(s_worker_mutex);
		s_worker_queue.clear();
	}
	std::lock_guard lock(s_cache_mutex);
	s_finished_loads.clear();
	s_pending_loads.clear();
}

void GSTextureReplacements::DropReplacements()
{
	s_replacement_paths.clear();
	s_palette_free_names.clear();
	std::lock_guard lock(s_cache_mutex);
	CacheClear();
	s_pending_loads.clear();
	s_finished_loads.clear();
	s_failed_loads.clear();
}

void GSTextureReplacements::ForgetDumpedTextures()
{
	std::lock_guard lock(s_dump_mutex);
	s_dumped_names.clear();
	s_dump_failures = 0;
	s_dumps_to_skip = 0;
}

size_t GSTextureReplacements::GetCachedBytes()
{
	std::lock_guard lock(s_cache_mutex);
	return s_cache_bytes;
}

void GSTextureReplacements::SetCacheBudget(size_t bytes)
{
	std::lock_guard lock(s_cache_mutex);
	s_cache_budget = bytes;
	// A smaller budget takes effect at once, except for entries still waiting in s_finished_loads.
	TrimCache();
}
