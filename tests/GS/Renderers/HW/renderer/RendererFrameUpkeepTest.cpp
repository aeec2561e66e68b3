// The renderer's texture cache across renderers, and the per-frame upkeep.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"

#include "common/Image.h"

#include "tests/support/TestSupport.h"

#include <chrono>
#include <thread>

namespace
{
	using hwtest::HwRendererTest;

	// The cache belongs to whichever address last adopted it, so dropping a renderer may free the
	// cache only while that renderer is still its owner. Any distinct address serves as an owner
	// here, hence the plain int.
	TEST_F(HwRendererTest, ALaterRendererOwnsTheOneCacheAndTheEarlierLeavesIt)
	{
		ASSERT_NE(g_texture_cache, nullptr);
		// A second owner, as a renderer made while this one lives.
		int second = 0;
		GSRendererHW::AdoptTextureCache(&second);
		GSTextureCache* const newer = g_texture_cache;
		ASSERT_NE(newer, nullptr);
		// The earlier renderer goes first: the newer cache must survive it.
		DropRenderer();
		EXPECT_EQ(g_texture_cache, newer);
		// Reading a member as well as comparing the pointer shows that the object itself outlived
		// the earlier renderer, and that the cache holds no target memory.
		EXPECT_EQ(g_texture_cache->target_memory_usage, 0u);
		// The release names the same address as the adoption; coming from the current owner, it
		// clears the global pointer.
		GSRendererHW::ReleaseTextureCache(&second);
		EXPECT_EQ(g_texture_cache, nullptr);
		NewRenderer();
		EXPECT_NE(g_texture_cache, nullptr);
	}

	// A new renderer finds the game's replacement files, and its vsync hands a
	// replacement loaded on the worker to the hash cache.
	TEST_F(HwRendererTest, ReplacementsAreScannedAtStartAndLoadsLandAtVSync)
	{
		testsupport::TempDir dir;
		// Folders and disc serial are process-wide, so the originals are kept and put back at the
		// end for the tests that follow.
		const GSFolders saved = EmuHost::GetFolders();
		GSFolders folders = saved;
		folders.textures = dir.path().string();
		EmuHost::SetFolders(folders);
		EmuHost::SetDiscSerial("TQRA-20517");
		// The file sits under the folder named by the disc serial, and its name starts with the
		// hash that the key below carries, 0xfeed.
		const std::filesystem::path file = dir.path() / "TQRA-20517" / "replacements" / "feed-00001140.png";
		std::filesystem::create_directories(file.parent_path());
		const std::vector<u32> px(32 * 16, 0x40112233);
		ASSERT_TRUE(SavePNGImage(file.string(), 32, 16, reinterpret_cast<const u8*>(px.data()), 32 * 4));

		GSConfig.LoadTextureReplacements = true;
		GSConfig.AsyncReplacementLoading = true;
		// The scan for files happens while a renderer starts, so folders, serial, file and options
		// must all be in place before this one is replaced.
		DropRenderer();
		NewRenderer();
		EXPECT_TRUE(GSTextureReplacements::HasReplacementFiles());

		GSTextureCache::HashCacheKey key;
		key.TEX0Hash = 0xfeed;
		// Width and height are stored as powers of two: 5 and 4 give 32 x 16, the size of the PNG
		// written above.
		key.TEX0 = (u64(PSMCT32) << 20) | (u64(5) << 26) | (u64(4) << 30);
		bool pending = false;
		std::pair<u8, u8> alpha{0, 0};
		// With asynchronous loading the first lookup only queues the file: it returns null and
		// sets pending, and the picture arrives later through VSync.
		EXPECT_EQ(GSTextureReplacements::LookupReplacementTexture(key, false, &pending, &alpha), nullptr);
		EXPECT_TRUE(pending);
		// Each round waits for the worker and then lets VSync take over what it finished. The
		// limit of 2000 rounds makes a load that never lands fail at the assertion below instead
		// of hanging.
		for (int i = 0; i < 2000 && g_texture_cache->hash_cache.empty(); i++)
		{
			GSTextureReplacements::SyncWorkerThread();
			r->VSync(0, false, true);
			if (g_texture_cache->hash_cache.empty())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		ASSERT_EQ(g_texture_cache->hash_cache.size(), 1u);
		EXPECT_TRUE(g_texture_cache->hash_cache.begin()->second.is_replacement);

		// The replacement code stops before the folders it was reading from are switched back and
		// the temporary directory goes away.
		GSTextureReplacements::Shutdown();
		EmuHost::SetDiscSerial("");
		EmuHost::SetFolders(saved);
	}

	TEST_F(HwRendererTest, HashCacheOverflowLowersPreloadingUntilTheUserChangesIt)
	{
		GSConfig.TexturePreloadLevel = 2;
		// The counter is set by hand, so no texture needs allocating. Usage equal to the budget is
		// still allowed; one byte more, as set further down, trips the override.
		g_texture_cache->hash_cache_memory_usage = GSRendererHW::HashCacheBudget;
		r->VSync(0, false, false);
		EXPECT_FALSE(fakegs::Logged("HashCacheOverflow"));
		EXPECT_EQ(r->GetTexturePreloadLevel(), 2);
		EXPECT_EQ(g_texture_cache->settings.TexturePreloadLevel, 2);

		g_texture_cache->hash_cache_memory_usage = GSRendererHW::HashCacheBudget + 1;
		r->VSync(0, false, false);
		EXPECT_TRUE(fakegs::Logged("OSD [HashCacheOverflow]: Hash cache has used 1024.00 MB of VRAM, disabling."));
		EXPECT_EQ(r->GetTexturePreloadLevel(), 1);
		EXPECT_EQ(g_texture_cache->settings.TexturePreloadLevel, 1);
		// The live settings keep the user's choice, so a settings update does not undo the override.
		EXPECT_EQ(GSConfig.TexturePreloadLevel, 2);
		// Freed memory does not lift the override: with usage at zero and the user's setting
		// unchanged, the level stays 1 through both the settings update and the next VSync.
		g_texture_cache->hash_cache_memory_usage = 0;
		const GSOptions old = GSConfig;
		r->UpdateSettings(old);
		EXPECT_EQ(g_texture_cache->settings.TexturePreloadLevel, 1);
		r->VSync(0, false, false);
		EXPECT_EQ(r->GetTexturePreloadLevel(), 1);

		GSConfig.TexturePreloadLevel = 0;
		r->UpdateSettings(GSConfig);
		r->VSync(0, false, false);
		EXPECT_EQ(r->GetTexturePreloadLevel(), 0);
		EXPECT_EQ(g_texture_cache->settings.TexturePreloadLevel, 0);
		GSConfig.TexturePreloadLevel = 2;
		// Neither an update nor a VSync runs after the option returns to 2, so the getter follows
		// the live option again. The change to 0 ended the override for good, and going back to
		// the old choice does not revive it.
		EXPECT_EQ(r->GetTexturePreloadLevel(), 2);
	}

	TEST_F(HwRendererTest, VSyncPrunesTransfersAndClearsSkipCounters)
	{
		GSState::gsDrawNumber = 1000;
		// Two draws since the last transfer is under the limit of five, so the first two VSync
		// calls do not empty the list outright and only age can remove records.
		GSState::gsLastTransferDraw = 998;
		r->transfers.clear();
		for (u64 d : {900ull, 940ull, 949ull, 960ull, 999ull})
		{
			GSUploadRect u;
			u.drawNumber = d;
			r->transfers.push_back(u);
		}
		r->skip_count = 3;
		r->skip_offset = 2;
		// An idle frame keeps the list but clears the counters.
		r->VSync(0, false, true);
		EXPECT_EQ(r->transfers.size(), 5u);
		EXPECT_EQ(r->skip_count, 0);
		EXPECT_EQ(r->skip_offset, 0);
		// The newest record more than 50 draws back stays with the newer ones.
		r->VSync(0, false, false);
		// At draw 1000 the records 900, 940 and 949 are 100, 60 and 51 draws old. The first two
		// go, 949 stays as the newest of the old ones, and 960 and 999 are recent: three remain.
		ASSERT_EQ(r->transfers.size(), 3u);
		EXPECT_EQ(r->transfers[0].drawNumber, 949u);
		// Five draws without transfers empty it.
		GSState::gsLastTransferDraw = 995;
		r->VSync(0, false, false);
		EXPECT_TRUE(r->transfers.empty());
	}
} // namespace

namespace
{
	// A 64 x 32 target at block 0, drawn whole in 0xFF336699.
	GSTextureCache::Target* DrawnTarget(GSDevice& dev)
	{
		// A zeroed TEX0 means block 0 and PSMCT32, and a TBW of 1 is 64 pixels, so the target's
		// first pixel is the first word of local memory. The tests read that word to see whether a
		// readback happened.
		GIFRegTEX0 TEX0 = {};
		TEX0.TBW = 1;
		GSTextureCache::Target* t = GSTextureCache::Target::Create(TEX0, 64, 32, 1.0f, GSTextureCache::RenderTarget, false);
		if (!t)
			return nullptr;
		dev.ClearRenderTarget(t->texture, 0xFF336699u);
		// Clearing the texture touches only the GPU side. The rectangles and valid flags mark the
		// whole area and all channels as holding data, which a readback relies on.
		t->valid_rect = t->drawn_rect = {0, 0, 64, 32};
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		return t;
	}

	TEST_F(HwRendererTest, ASoftResetReadsTargetsBackAndAHardResetDropsThem)
	{
		for (bool hard : {true, false})
		{
			// Memory starts at zero in both rounds, so the target's colour can appear in it only
			// through a readback.
			std::memset(r->mem.memory, 0, GSLocalMemory::Size);
			GSTextureCache::Target* t = DrawnTarget(*dev);
			ASSERT_NE(t, nullptr);
			r->Reset(hard);
			EXPECT_EQ(g_texture_cache->targets[GSTextureCache::RenderTarget].size(), 0u);
			EXPECT_EQ(r->mem.vm32()[0], hard ? 0u : 0xFF336699u) << (hard ? "hard" : "soft");
		}
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, UploadsPastTheEdgeOfLocalMemoryWrap)
	{
		const std::vector<GSRect> parts = GSRendererHW::SplitWrappedRect({2000, 10, 2100, 100});
		ASSERT_EQ(parts.size(), 2u);
		// Local memory coordinates wrap at 2048: the part from 2000 to 2048 stays in place, and
		// the remaining 2100 - 2048 = 52 columns start again at 0.
		EXPECT_EQ(parts[0], (GSRect{2000, 10, 2048, 100}));
		EXPECT_EQ(parts[1], (GSRect{0, 10, 52, 100}));
		// Past both edges there are still two parts. The second is 2050 - 2048 = 2 wide and 2060 -
		// 2048 = 12 high.
		const std::vector<GSRect> both = GSRendererHW::SplitWrappedRect({2040, 2040, 2050, 2060});
		ASSERT_EQ(both.size(), 2u);
		EXPECT_EQ(both[1], (GSRect{0, 0, 2, 12}));
		// The right and bottom edges are exclusive, so a rectangle ending exactly at 2048 does not
		// wrap.
		EXPECT_EQ(GSRendererHW::SplitWrappedRect({0, 0, 2048, 2048}).size(), 1u);
	}

	TEST_F(HwRendererTest, GpuMovesToOneBaseLeaveOneRecord)
	{
		GIFRegTEX0 S = {}, D = {};
		S.TBP0 = 0x0;
		S.TBW = 2;
		D.TBP0 = 0x800;
		D.TBW = 2;
		GSTextureCache::Target* src = GSTextureCache::Target::Create(S, 128, 64, 1.0f, GSTextureCache::RenderTarget, true);
		GSTextureCache::Target* dst = GSTextureCache::Target::Create(D, 128, 64, 1.0f, GSTextureCache::RenderTarget, true);
		ASSERT_TRUE(src && dst);
		src->valid_rect = dst->valid_rect = src->drawn_rect = dst->drawn_rect = {0, 0, 128, 64};
		// Every register is written afresh for each call, because Move leaves XDIR at 3, which
		// means no transfer; 2 asks for a copy within local memory.
		auto move = [&](int dx, int dy) {
			r->env.BITBLTBUF.U64 = 0;
			r->env.BITBLTBUF.SBP = 0;
			r->env.BITBLTBUF.SBW = 2;
			r->env.BITBLTBUF.DBP = 0x800;
			r->env.BITBLTBUF.DBW = 2;
			r->env.TRXPOS.U64 = 0;
			r->env.TRXPOS.DSAX = static_cast<u32>(dx);
			r->env.TRXPOS.DSAY = static_cast<u32>(dy);
			r->env.TRXREG.U64 = 0;
			r->env.TRXREG.RRW = 16;
			r->env.TRXREG.RRH = 16;
			r->env.TRXDIR.XDIR = 2;
			r->Move();
		};
		r->transfers.clear();
		move(0, 0);
		move(32, 16);
		ASSERT_EQ(r->transfers.size(), 1u);
		// The moves cover 0,0 to 16,16 and 32,16 to 48,32. Sharing one destination base, they are
		// merged into a single record whose rectangle encloses both.
		EXPECT_EQ(r->transfers[0].rect, (GSRect{0, 0, 48, 32}));
		EXPECT_TRUE(r->transfers[0].noPicture);
		EXPECT_EQ(r->env.TRXDIR.XDIR, 3u);
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, ReadingBackAnAreaJustUploadedKeepsTheUpload)
	{
		for (bool justUploaded : {true, false})
		{
			std::memset(r->mem.memory, 0, GSLocalMemory::Size);
			GSTextureCache::Target* t = DrawnTarget(*dev);
			ASSERT_NE(t, nullptr);
			GIFRegBITBLTBUF b = {};
			b.SBP = b.DBP = 0;
			b.SBW = b.DBW = 1;
			const GSRect area = {0, 0, 16, 16};
			r->transfers.clear();
			if (justUploaded)
			{
				GSUploadRect u;
				u.blit = b;
				// A record carrying the current draw number says that no draw came after the
				// upload, so local memory is newer than the target over this area.
				u.drawNumber = GSState::gsDrawNumber;
				u.rect = area;
				r->transfers.push_back(u);
			}
			r->InvalidateLocalMem(b, area, false);
			// With the record the zeros in memory stand for the upload and must survive; without
			// it the target's colour is read back over them.
			EXPECT_EQ(r->mem.vm32()[0], justUploaded ? 0u : 0xFF336699u) << justUploaded;
			// The target is dropped so that the second round starts with one of its own.
			r->PurgeTextureCache(true, true, true);
		}
	}
} // namespace
