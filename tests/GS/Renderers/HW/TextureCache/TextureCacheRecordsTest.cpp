// Texture cache records: regions, keys, block ranges, and what destroying a record releases.

#include "TexCacheFixture.h"

#include <xxhash.h>

using namespace texcache;

// The two axes are set independently, and one left unset spans the full texture. The upper bound
// is exclusive, so 8 to 40 is 32 wide.
TEST(TextureCacheRecords, SourceRegionGivesFullExtentWhenUnset)
{
	TC::SourceRegion r;
	EXPECT_EQ(r.GetRect(64, 32), (GSRect{0, 0, 64, 32}));
	EXPECT_EQ(r.GetSize(64, 32), (GSIntPair{64, 32}));
	r.SetX(8, 40);
	EXPECT_EQ(r.GetRect(64, 32), (GSRect{8, 0, 40, 32}));
	EXPECT_EQ(r.GetSize(64, 32), (GSIntPair{32, 32}));
	r.SetY(2, 10);
	EXPECT_EQ(r.GetRect(64, 32), (GSRect{8, 2, 40, 10}));
	EXPECT_EQ(r.GetSize(64, 32), (GSIntPair{32, 8}));
}

TEST(TextureCacheRecords, KeysHashTheirContents)
{
	// The published XXH3-64 value of empty input.
	EXPECT_EQ(XXH3_64bits("", 0), 0x2D06800538D394C2ull);

	// Two arrays with the same colours: keys must compare and hash what they point to and not the
	// pointers.
	u32 a[16], b[16];
	for (u32 i = 0; i < 16; i++)
		a[i] = b[i] = i * 0x01020304u;
	const TC::PaletteKeyHash hash;
	const TC::PaletteKeyEqual equal;
	EXPECT_EQ(hash({a, 16}), hash({b, 16}));
	EXPECT_TRUE(equal({a, 16}, {b, 16}));
	// One bit in the last of the 16 colours is enough, so the comparison has to run over the full
	// length.
	b[15] ^= 1;
	EXPECT_FALSE(equal({a, 16}, {b, 16}));

	TC::HashCacheKey k;
	k.TEX0Hash = 1;
	k.CLUTHash = 2;
	k.region_width = 3;
	// Returns a changed copy; k keeps its CLUT hash, which is why the two differ below.
	const TC::HashCacheKey plain = k.WithoutClutHash();
	EXPECT_EQ(plain.CLUTHash, 0u);
	EXPECT_EQ(plain.TEX0Hash, 1u);
	EXPECT_NE(plain, k);
	// The value 5 goes into the width of one key and the height of the other, so a hash that
	// ignored the region would give the same result for both.
	TC::HashCacheKey w = k, h = k;
	w.region_width = 5;
	h.region_height = 5;
	EXPECT_NE(TC::HashCacheKeyHash()(w), TC::HashCacheKeyHash()(h));
}

// Each case changes one option from its default and the one setting that should follow. Whole
// structs are compared, so an option that is not copied fails, and so does one that also alters
// another compared setting. An option newly read by the cache needs a field in Settings, a line in
// FromOptions and a case here.
TEST(TextureCacheRecords, SettingsTakeEachOptionTheCacheReads)
{
	struct Case
	{
		const char* what;
		// Plain function pointers are enough because the lambdas capture nothing, and they let the
		// table stay a simple array.
		void (*option)(GSOptions&);
		void (*setting)(TC::Settings&);
	};
	const Case cases[] = {
		{"upscale", [](GSOptions& o) { o.UpscaleMultiplier = 3.0f; }, [](TC::Settings& s) { s.UpscaleMultiplier = 3.0f; }},
		{"half-pixel offset", [](GSOptions& o) { o.HalfPixelOffsetMode = 4; }, [](TC::Settings& s) { s.HalfPixelOffsetMode = 4; }},
		{"preload level", [](GSOptions& o) { o.TexturePreloadLevel = 1; }, [](TC::Settings& s) { s.TexturePreloadLevel = 1; }},
		{"inside targets", [](GSOptions& o) { o.TextureInsideTargetLevel = 2; }, [](TC::Settings& s) { s.TextureInsideTargetLevel = 2; }},
		{"palette targets", [](GSOptions& o) { o.PaletteTargetOffsetMode = 2; }, [](TC::Settings& s) { s.PaletteTargetOffsetMode = 2; }},
		{"native scaling", [](GSOptions& o) { o.NativeScalingMode = 3; }, [](TC::Settings& s) { s.NativeScalingMode = 3; }},
		{"downsample", [](GSOptions& o) { o.DownsampleMode = 1; }, [](TC::Settings& s) { s.DownsampleMode = 1; }},
		{"dirty uploads", [](GSOptions& o) { o.DirtyUploadFilter = 2; }, [](TC::Settings& s) { s.DirtyUploadFilter = 2; }},
		{"read-backs", [](GSOptions& o) { o.ReadbackMode = 1; }, [](TC::Settings& s) { s.ReadbackMode = 1; }},
		{"mipmapping", [](GSOptions& o) { o.HardwareMipmapping = true; }, [](TC::Settings& s) { s.HardwareMipmapping = true; }},
		{"palettes on the GPU", [](GSOptions& o) { o.PaletteConversionOnGPU = true; }, [](TC::Settings& s) { s.PaletteConversionOnGPU = true; }},
		{"frame preload", [](GSOptions& o) { o.PreloadFrameData = true; }, [](TC::Settings& s) { s.PreloadFrameData = true; }},
		{"no depth", [](GSOptions& o) { o.UserHacks_DisableDepthSupport = true; }, [](TC::Settings& s) { s.UserHacks_DisableDepthSupport = true; }},
		{"no partial invalidation", [](GSOptions& o) { o.UserHacks_DisablePartialInvalidation = true; },
			[](TC::Settings& s) { s.UserHacks_DisablePartialInvalidation = true; }},
		{"native palette draws", [](GSOptions& o) { o.UserHacks_NativePaletteDraw = true; }, [](TC::Settings& s) { s.UserHacks_NativePaletteDraw = true; }},
		{"CPU conversion", [](GSOptions& o) { o.UserHacks_CPUFBConversion = true; }, [](TC::Settings& s) { s.UserHacks_CPUFBConversion = true; }},
		{"replacements", [](GSOptions& o) { o.LoadTextureReplacements = true; }, [](TC::Settings& s) { s.LoadTextureReplacements = true; }},
		{"replaceable dumps", [](GSOptions& o) { o.DumpReplaceableTextures = true; }, [](TC::Settings& s) { s.DumpReplaceableTextures = true; }},
		{"dumps", [](GSOptions& o) { o.DumpTextures = true; }, [](TC::Settings& s) { s.DumpTextures = true; }},
		{"dumped levels", [](GSOptions& o) { o.DumpTextureMips = true; }, [](TC::Settings& s) { s.DumpTextureMips = true; }},
		{"plain dumps", [](GSOptions& o) { o.DumpNonPaletteTextures = false; }, [](TC::Settings& s) { s.DumpNonPaletteTextures = false; }},
		{"indexed dumps", [](GSOptions& o) { o.DumpIndexedTextures = false; }, [](TC::Settings& s) { s.DumpIndexedTextures = false; }},
	};
	const TC::Settings defaults = TC::Settings::FromOptions(GSOptions());
	// An untouched GSOptions must give the same values as the initialisers in Settings, so the two
	// sets of defaults have to be changed together.
	EXPECT_EQ(defaults, TC::Settings());
	for (const Case& c : cases)
	{
		GSOptions o;
		c.option(o);
		TC::Settings want = defaults;
		c.setting(want);
		// Guards the case itself: a value equal to the default would prove nothing. It also fails
		// if the comparison leaves out the setting. The last two cases use false for this reason,
		// as those settings start out true.
		EXPECT_FALSE(want == defaults) << c.what;
		EXPECT_EQ(TC::Settings::FromOptions(o), want) << c.what;
	}
}

// Both ends of a range are inclusive, and blocks run from 0 to 16383. An end below its start means
// that the range wraps: 16380 to 150 covers 16380 to 16383 and then 0 to 150, which meets 100 to
// 200, while an end of 99 stops one block short.
TEST(TextureCacheRecords, BlockRangesWrapAtTheEndOfMemory)
{
	struct Case
	{
		u32 base, end, bp, bp_end;
		bool overlap;
	};
	constexpr Case cases[] = {
		{0, 31, 32, 63, false},
		{0, 32, 32, 63, true},
		{16352, 31, 0, 0, true},     // wraps onto block 0
		{16352, 31, 32, 100, false},
		{100, 200, 16380, 150, true}, // the other range wraps
		{100, 200, 16380, 99, false},
		{16383, 16383, 16383, 0, true},
	};
	for (const Case& c : cases)
	{
		TC::Surface s;
		s.TEX0.TBP0 = c.base;
		// Set directly, so the test does not depend on how an end block is worked out from a size
		// and format.
		s.end_block = c.end;
		EXPECT_EQ(s.OverlapsBlocks(c.bp, c.bp_end), c.overlap) << c.base << ".." << c.end << " vs " << c.bp << ".." << c.bp_end;
	}
}

TEST_F(CacheTest, BorrowedTexturesAreNeitherCountedNorRecycled)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64);
	TC::HashCacheEntry* e = AddHashEntry(7, 1);
	// Taken before the two sources exist. A texture recycled by deleting them would add to the
	// pool and show up in the comparison below.
	const u64 pool = g_gs_device->GetPoolMemoryUsage();

	// Never added to the source map, so the test deletes it itself and the cache's walk over its
	// sources does not meet it.
	auto* shared = new TC::Source(MakeTEX0(0, 1, PSMCT32), {});
	shared->texture = t->texture;
	shared->shared_texture = true;
	shared->from_target = t;
	auto* hashed = new TC::Source(MakeTEX0(0, 1, PSMCT32), {});
	hashed->texture = e->texture;
	// The entry was added with a refcount of 1, which stands for this source. Setting the pointer
	// marks the texture as borrowed from the hash cache.
	hashed->hash_cache_entry = e;
	delete shared;
	delete hashed;

	// The target and the hash entry must still own their textures, and the counters must be as
	// they were.
	EXPECT_EQ(g_gs_device->GetPoolMemoryUsage(), pool);
	ExpectCountersMatchHeld();
	EXPECT_EQ(cache->hash_cache.begin()->second.texture, e->texture);
}

TEST_F(CacheTest, NewTargetsTakeTheirFormatDefaults)
{
	TC::Target* rgb = AddTarget(TC::RenderTarget, 0, 64, 64, 1.0f, PSMCT24);
	// 64 x 64 pixels in a 24-bit format fill blocks 0 to 63, so this target starts right behind
	// the first and does not overlap it.
	TC::Target* z16 = AddTarget(TC::DepthStencil, 64, 64, 64, 1.0f, PSMZ16);
	// The 24-bit format stores no alpha, so the range is the single value 128.
	EXPECT_EQ(rgb->alpha_min, 128);
	EXPECT_EQ(rgb->alpha_max, 128);
	EXPECT_TRUE(rgb->used);
	// This follows the format: it holds for the 24-bit colour target and not for 16-bit depth.
	EXPECT_TRUE(rgb->has_32bit_data);
	EXPECT_EQ(z16->alpha_max, 0);
	// A new colour target counts as used from the start, a new depth target does not.
	EXPECT_FALSE(z16->used);
	EXPECT_FALSE(z16->has_32bit_data);
	ExpectCountersMatchHeld();
}
