// Replacement trees and dumps in temporary folders: names, the folder scan,
// asynchronous loads reaching the hash cache, and dumps that fail cleanly.

#include "TexCacheFixture.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"

#include "common/Image.h"
#include "common/Png.h"

#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <future>

using namespace texcache;
namespace fs = std::filesystem;
namespace R = GSTextureReplacements;

namespace
{
	class Replacements : public CacheTest
	{
	protected:
		testsupport::TempDir dir;
		fs::path game;
		GSFolders saved_folders;

		void SetUp() override
		{
			CacheTest::SetUp();
			saved_folders = EmuHost::GetFolders();
			GSFolders folders = saved_folders;
			folders.textures = dir.path().string();
			EmuHost::SetFolders(folders);
			EmuHost::SetDiscSerial("TQRA-20517");
			game = dir / "TQRA-20517";
		}
		void TearDown() override
		{
			R::Shutdown();
			EmuHost::SetDiscSerial("");
			EmuHost::SetFolders(saved_folders);
			CacheTest::TearDown();
		}

		static TC::HashCacheKey Key(u64 hash, u32 psm, u64 clut = 0)
		{
			TC::HashCacheKey k;
			k.TEX0Hash = hash;
			k.CLUTHash = clut;
			k.TEX0 = (u64(psm) << 20) | (u64(5) << 26) | (u64(4) << 30);
			return k;
		}

		void WriteReplacement(const fs::path& p, u32 w, u32 h, u32 texel)
		{
			fs::create_directories(p.parent_path());
			std::vector<u32> px(size_t(w) * h, texel);
			ASSERT_TRUE(SavePNGImage(p.string(), w, h, reinterpret_cast<const u8*>(px.data()), w * 4));
		}
	};
} // namespace

TEST_F(Replacements, NamesAndDumpFileNames)
{
	R::Initialize();
	struct Case
	{
		TC::HashCacheKey key;
		u32 level;
		const char* file;
	};
	TC::HashCacheKey region = Key(0xabc, PSMCT32);
	region.region_height = 8;
	TC::HashCacheKey paletted = Key(0xabc, PSMT8, 0x123);
	const Case cases[] = {
		{Key(0xabc, PSMCT32, 0x999), 0, "abc-00001140.png"}, // no palette: no CLUT hash
		{paletted, 0, "abc-123-00001153.png"},
		{region, 0, "abc-r0x8-00001140.png"},
		{Key(0xabc, PSMCT32), 2, "abc-00001140-mip2.png"},
	};
	for (const Case& c : cases)
	{
		const std::string path = R::GetDumpFilename(R::MakeTextureName(c.key, c.level), c.level);
		EXPECT_EQ(fs::path(path).filename().string(), c.file);
		EXPECT_EQ(fs::path(path).parent_path(), game / "dumps");
	}
	EXPECT_TRUE(fs::is_directory(game / "replacements"));
	EXPECT_NE(R::MakeTextureName(paletted, 0), R::MakeTextureName(Key(0xabc, PSMT8, 0x124), 0));
	EXPECT_EQ(R::HashCacheKeyFromName(R::MakeTextureName(paletted, 0)), paletted);

	struct Parse
	{
		const char* file;
		bool ok;
		u64 clut;
		u32 w, h, bits;
	};
	constexpr Parse parses[] = {
		{"abc-r64x32-00005140.png", true, 0, 64, 32, 0x1140}, // bit 14 cleared
		{"abc-123-00001153.dds", true, 0x123, 0, 0, 0x1153},
		{"abc-123-r8x4-00001153.png", true, 0x123, 8, 4, 0x1153},
		{"abc-r0020000000400000-00001140.png", true, 0, 64, 32, 0x1140}, // a packed region
		{"abc-00001140-mip2.png", false, 0, 0, 0, 0},
		{"hello.png", false, 0, 0, 0, 0},
	};
	for (const Parse& p : parses)
	{
		const std::optional<TextureName> n = R::ParseReplacementName(p.file);
		ASSERT_EQ(n.has_value(), p.ok) << p.file;
		if (!n)
			continue;
		EXPECT_EQ(n->TEX0Hash, 0xabcu) << p.file;
		EXPECT_EQ(n->CLUTHash, p.clut) << p.file;
		EXPECT_EQ(n->region_width, p.w) << p.file;
		EXPECT_EQ(n->region_height, p.h) << p.file;
		EXPECT_EQ(n->bits, p.bits) << p.file;
	}
}

TEST_F(Replacements, ScanHandlesCaseDuplicatesLoopsAndDotFiles)
{
	GSConfig.LoadTextureReplacements = true;
	const fs::path repl = game / "replacements";
	WriteReplacement(repl / "a" / "abc-00001140.png", 32, 16, 0x80FFFFFF);
	WriteReplacement(repl / "b" / "abc-00001140.png", 32, 16, 0x80000000); // same name: one of the two wins
	WriteReplacement(repl / "def-00001140.tga", 4, 4, 0);                  // no loader
	WriteReplacement(repl / ".hidden" / "123-00001140.png", 4, 4, 0);      // dot folder skipped
	WriteReplacement(repl / ".456-00001140.png", 4, 4, 0);                 // dot file skipped
	fs::create_directory_symlink(repl, repl / "loop");                     // not followed
	fs::create_directories(dir / "tqra-20517");                            // wrong case beside it

	R::Initialize();
	EXPECT_TRUE(R::HasReplacementFiles());
	EXPECT_TRUE(R::HasReplacementForAnyPalette(Key(0xabc, PSMCT32)));
	EXPECT_FALSE(R::HasReplacementForAnyPalette(Key(0x123, PSMCT32)));
	EXPECT_FALSE(R::HasReplacementForAnyPalette(Key(0x456, PSMCT32)));
	EXPECT_FALSE(R::HasReplacementForAnyPalette(Key(0xdef, PSMCT32)));
	EXPECT_TRUE(fakegs::Logged("OSD [TextureReplacementDirCaseMismatch]: Texture replacement directory " + (dir / "tqra-20517").string() +
								" will not work on case sensitive filesystems."));
}

TEST_F(Replacements, AsyncLoadsReachTheHashCacheAtTheNextVSync)
{
	GSConfig.LoadTextureReplacements = true;
	GSConfig.AsyncReplacementLoading = true;
	const TC::HashCacheKey key = Key(0xfeed, PSMCT32);
	WriteReplacement(game / "replacements" / "feed-00001140.png", 32, 16, 0x40112233);
	R::Initialize();

	bool pending = false;
	std::pair<u8, u8> alpha{0, 0};
	EXPECT_EQ(R::LookupReplacementTexture(key, false, &pending, &alpha), nullptr);
	EXPECT_TRUE(pending);
	// Asked again: still loading (nothing new queued), or the worker was quick
	// and the loaded picture answers at once.
	if (GSTexture* early = R::LookupReplacementTexture(key, false, &pending, &alpha))
	{
		EXPECT_FALSE(pending);
		g_gs_device->Recycle(early);
	}
	else
		EXPECT_TRUE(pending);

	// The worker finishes; the next vsync hands the texture to the hash cache.
	R::WaitUntilWorkerIdle();
	R::ProcessAsyncLoadedTextures();
	ASSERT_EQ(cache->hash_cache.size(), 1u);
	const TC::HashCacheEntry& e = cache->hash_cache.begin()->second;
	EXPECT_TRUE(e.is_replacement);
	EXPECT_EQ(e.alpha_max, 0x40);
	EXPECT_EQ(e.texture->GetWidth(), 32);
	EXPECT_EQ(cache->hash_cache.begin()->first, key);

	// Cached now: a lookup answers at once.
	GSTexture* t = R::LookupReplacementTexture(key, false, &pending, &alpha);
	ASSERT_NE(t, nullptr);
	EXPECT_FALSE(pending);
	g_gs_device->Recycle(t);
	ExpectCountersMatchHeld();
}

TEST_F(Replacements, SynchronousLoadsAndBrokenFiles)
{
	GSConfig.LoadTextureReplacements = true;
	GSConfig.AsyncReplacementLoading = false;
	WriteReplacement(game / "replacements" / "beef-00001140.png", 8, 8, 0xFF000000);
	fs::create_directories(game / "replacements");
	testsupport::writeFile(game / "replacements" / "bad-00001140.png", "not a png");
	R::Initialize();
	bool pending = true;
	std::pair<u8, u8> alpha{0, 0};
	GSTexture* t = R::LookupReplacementTexture(Key(0xbeef, PSMCT32), false, &pending, &alpha);
	ASSERT_NE(t, nullptr);
	EXPECT_FALSE(pending);
	EXPECT_EQ(alpha.second, 0xFF);
	g_gs_device->Recycle(t);
	EXPECT_EQ(R::LookupReplacementTexture(Key(0xbad, PSMCT32), false, &pending, &alpha), nullptr);
	EXPECT_TRUE(fakegs::Logged("Failed to load replacement texture"));
}

TEST_F(Replacements, FailedDumpsLeaveNoFileAndAreRetriedLater)
{
	GSConfig.DumpReplaceableTextures = true;
	R::Initialize();
	GSLocalMemory& mem = g_gs_renderer->mem;
	for (u32 i = 0; i < 64 * 32; i++)
		mem.vm32()[i] = 0x01020304u * i;
	const GIFRegTEX0 TEX0 = MakeTEX0(0, 1, PSMCT32, 6, 5);
	const TC::HashCacheKey key = TC::CreateHashCacheKey(TEX0, {}, nullptr, nullptr, {});
	const std::string path = R::GetDumpFilename(R::MakeTextureName(key, 0), 0);
	ASSERT_FALSE(path.empty());

	// The write cannot happen: a folder sits where the file is first written.
	fs::create_directories(path + ".tmp");
	R::DumpTexture(key, TEX0, {}, {}, mem, 0);
	R::WaitUntilWorkerIdle();
	EXPECT_TRUE(fakegs::Logged("Failed to dump texture to '" + path + "'."));
	EXPECT_FALSE(fs::exists(path));

	// Once writable again, the same texture is dumped when the lookups after the failure have passed.
	fs::remove(path + ".tmp");
	for (int i = 0; i < 2000 && !fs::exists(path); i++)
	{
		R::DumpTexture(key, TEX0, {}, {}, mem, 0);
		R::WaitUntilWorkerIdle();
	}
	ASSERT_TRUE(fs::exists(path));
	R::StopWorkerThread();
	const std::vector<u8> bytes = testsupport::readBytes(path);
	RGBAImage img;
	ASSERT_TRUE(LoadPNGFromBuffer(&img, bytes.data(), bytes.size()));
	ASSERT_EQ(img.GetWidth(), 64u);
	const GSOffset off(0, 1, PSMCT32);
	EXPECT_EQ(img.GetPixels()[5 * 64 + 3], mem.vm32()[off.PixelIndex(3, 5)]);
	EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Without a dump folder the texture counts as dumped: it is looked at again only once the names are forgotten.
TEST_F(Replacements, TexturesWithoutADumpFolderWaitUntilTheNamesAreForgotten)
{
	GSConfig.DumpReplaceableTextures = true;
	R::Initialize();
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GIFRegTEX0 TEX0 = MakeTEX0(0, 1, PSMCT32, 6, 5);
	const TC::HashCacheKey key = TC::CreateHashCacheKey(TEX0, {}, nullptr, nullptr, {});
	// A file where the game's folder should be.
	testsupport::writeFile(dir / "TQRA-20517", "x");
	EXPECT_TRUE(R::GetDumpFilename(R::MakeTextureName(key, 0), 0).empty());
	R::DumpTexture(key, TEX0, {}, {}, mem, 0);
	fs::remove(dir / "TQRA-20517");
	const std::string path = R::GetDumpFilename(R::MakeTextureName(key, 0), 0);
	ASSERT_FALSE(path.empty());
	R::DumpTexture(key, TEX0, {}, {}, mem, 0);
	R::SyncWorkerThread();
	R::StopWorkerThread();
	EXPECT_FALSE(fs::exists(path));

	R::ForgetDumpedTextures();
	R::StartWorkerThread();
	R::DumpTexture(key, TEX0, {}, {}, mem, 0);
	R::WaitUntilWorkerIdle();
	EXPECT_TRUE(fs::exists(path));
}

namespace
{
	size_t CountLogged(const std::string& needle)
	{
		std::lock_guard lock(fakegs::LogMutex());
		size_t n = 0;
		for (const std::string& l : fakegs::LogLines())
			n += l.find(needle) != std::string::npos;
		return n;
	}
} // namespace

// An unwritable dumps folder: lookups after a failure neither decode the texture again at every turn nor log
// a line each; the first failure is reported once.
TEST_F(Replacements, UnwritableDumpsBackOffAndLogOnce)
{
	GSConfig.DumpReplaceableTextures = true;
	R::Initialize();
	GSLocalMemory& mem = g_gs_renderer->mem;
	struct Texture
	{
		GIFRegTEX0 TEX0;
		TC::HashCacheKey key;
		std::string path;
	};
	std::vector<Texture> textures;
	for (u32 i = 0; i < 4; i++)
	{
		Texture t;
		t.TEX0 = MakeTEX0(i * 32, 1, PSMCT32, 6, 5);
		for (u32 p = 0; p < 64 * 32; p++)
			mem.vm32()[i * 32 * 64 + p] = 0x01010101u * (i + 1) + p;
		t.key = TC::CreateHashCacheKey(t.TEX0, {}, nullptr, nullptr, {});
		t.path = R::GetDumpFilename(R::MakeTextureName(t.key, 0), 0);
		ASSERT_FALSE(t.path.empty());
		// The write cannot happen: a folder sits where each file is first written.
		fs::create_directories(t.path + ".tmp");
		textures.push_back(t);
	}
	constexpr int lookups = 2000;
	for (int i = 0; i < lookups; i++)
	{
		const Texture& t = textures[i % textures.size()];
		R::DumpTexture(t.key, t.TEX0, {}, {}, mem, 0);
		R::SyncWorkerThread();
	}
	R::StopWorkerThread();
	EXPECT_EQ(CountLogged("Failed to dump texture to"), 1u);
	// Each try doubles the lookups skipped before the next one: about log2(2000) tries, not 2000.
	const size_t tries = CountLogged("Dumping 64x32 texture");
	EXPECT_GE(tries, 2u);
	EXPECT_LE(tries, 16u);
	for (const Texture& t : textures)
		EXPECT_FALSE(fs::exists(t.path));
}

// A replacement larger than the device's textures is refused with one message, however often it is looked up,
// and the lookups answer without a texture.
TEST_F(Replacements, OversizeReplacementsAreRefusedOnce)
{
	GSConfig.LoadTextureReplacements = true;
	GSConfig.AsyncReplacementLoading = false;
	WriteReplacement(game / "replacements" / "b16-00001140.png", 20000, 8, 0x80FFFFFF);
	R::Initialize();
	bool pending = true;
	std::pair<u8, u8> alpha{0, 0};
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(R::LookupReplacementTexture(Key(0xb16, PSMCT32), false, &pending, &alpha), nullptr);
	EXPECT_FALSE(pending);
	EXPECT_EQ(CountLogged("larger than the device's"), 1u);
	EXPECT_EQ(CountLogged("Failed to load replacement texture"), 1u);

	// A loaded picture that reaches the device some other way is checked there too.
	ReplacementTexture big;
	big.width = 20000;
	big.height = 8;
	big.format = GSTexture::Format::Color;
	big.pitch = big.width * 4;
	big.data.assign(size_t(big.pitch) * big.height, 0);
	EXPECT_EQ(R::CreateReplacementTexture(big, false), nullptr);
	EXPECT_TRUE(fakegs::Logged("Replacement texture of 20000x8 is larger than the device's 16384x16384, not used"));

	// Levels the data does not hold are refused rather than read past.
	ReplacementTexture levels;
	levels.width = levels.height = 8;
	levels.format = GSTexture::Format::Color;
	levels.pitch = 32;
	levels.data.assign(8 * 32, 0);
	levels.mips.resize(1);
	levels.mips[0].width = levels.mips[0].height = 4;
	levels.mips[0].pitch = 16;
	levels.mips[0].data.assign(8, 0);
	EXPECT_EQ(R::CreateReplacementTexture(levels, true), nullptr);
	levels.mips[0].data.assign(4 * 16, 0);
	GSTexture* ok = R::CreateReplacementTexture(levels, true);
	ASSERT_NE(ok, nullptr);
	EXPECT_EQ(ok->GetMipmapLevels(), 2u);
	g_gs_device->Recycle(ok);
}

// A job that throws (a load running out of memory) is reported and the worker goes on with the next one;
// nothing ends the process.
TEST_F(Replacements, AThrowingJobLeavesTheWorkerRunning)
{
	R::StartWorkerThread();
	std::atomic<int> after{0};
	R::QueueWorkerJob([] { throw std::bad_alloc(); }, false);
	R::QueueWorkerJob([] { throw std::runtime_error("disk went away"); }, true);
	R::QueueWorkerJob([&after] { after++; }, false);
	R::WaitUntilWorkerIdle();
	R::StopWorkerThread();
	EXPECT_EQ(after.load(), 1);
	EXPECT_EQ(CountLogged("Texture replacement worker job failed"), 2u);
	EXPECT_TRUE(fakegs::Logged("disk went away"));
}

// The wait for an idle worker covers the job it has already taken off the queue, not only the queue.
TEST_F(Replacements, WaitingForTheWorkerCoversTheJobItIsRunning)
{
	R::StartWorkerThread();
	std::promise<void> started, go;
	std::atomic<int> done{0};
	R::QueueWorkerJob(
		[&] {
			started.set_value();
			go.get_future().wait();
			done++;
		},
		false);
	// Taken: the queue is empty while the job runs.
	started.get_future().wait();
	go.set_value();
	R::WaitUntilWorkerIdle();
	EXPECT_EQ(done.load(), 1);
	R::StopWorkerThread();
}

namespace
{
	// A valid 1-bit grey PNG of w x h, a few KiB that decode to w x h x 4 bytes.
	void WriteOneBitPng(const fs::path& p, u32 w, u32 h)
	{
		fs::create_directories(p.parent_path());
		std::FILE* f = std::fopen(p.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png_create_info_struct(png);
		png_init_io(png, f);
		png_set_IHDR(png, info, w, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		png_write_info(png, info);
		std::vector<u8> row((w + 7) / 8, 0xAA);
		for (u32 y = 0; y < h; y++)
			png_write_row(png, row.data());
		png_write_end(png, nullptr);
		png_destroy_write_struct(&png, &info);
		std::fclose(f);
	}
} // namespace

// Small files that decode to large pictures: what the cache holds stays
// within its budget, the least recently used going first, and every file
// still reaches the device when it is looked up.
TEST_F(Replacements, TheCacheHoldsNoMoreThanItsBudget)
{
	GSConfig.LoadTextureReplacements = true;
	GSConfig.AsyncReplacementLoading = false;
	constexpr u32 kSide = 4096;
	constexpr size_t kPicture = size_t(kSide) * kSide * 4;
	const u64 hashes[] = {0xa1, 0xa2, 0xa3, 0xa4};
	for (u64 h : hashes)
	{
		char name[64];
		std::snprintf(name, sizeof(name), "%llx-00001140.png", static_cast<unsigned long long>(h));
		WriteOneBitPng(game / "replacements" / name, kSide, kSide);
		ASSERT_LT(fs::file_size(game / "replacements" / name), 64u * 1024);
	}
	R::SetCacheBudget(kPicture * 2 + kPicture / 2);
	R::Initialize();
	bool pending = true;
	std::pair<u8, u8> alpha{0, 0};
	for (int round = 0; round < 2; round++)
		for (u64 h : hashes)
		{
			SCOPED_TRACE(h);
			GSTexture* t = R::LookupReplacementTexture(Key(h, PSMCT32), false, &pending, &alpha);
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(t->GetWidth(), static_cast<int>(kSide));
			g_gs_device->Recycle(t);
			EXPECT_LE(R::GetCachedBytes(), kPicture * 2 + kPicture / 2);
			EXPECT_GE(R::GetCachedBytes(), kPicture);
		}
	// A budget below one picture holds none once it is used.
	R::SetCacheBudget(kPicture - 1);
	EXPECT_EQ(R::GetCachedBytes(), 0u);
	GSTexture* t = R::LookupReplacementTexture(Key(hashes[0], PSMCT32), false, &pending, &alpha);
	ASSERT_NE(t, nullptr);
	g_gs_device->Recycle(t);
	EXPECT_EQ(R::GetCachedBytes(), 0u);
	R::SetCacheBudget(R::DEFAULT_CACHE_BUDGET);
}
