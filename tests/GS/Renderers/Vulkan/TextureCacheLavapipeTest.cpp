// The texture cache on the Vulkan device (lavapipe, validation layer):
// local memory uploaded into targets and read back, and moves between
// targets, give the same local memory as the CPU.

#include "VulkanDeviceTestSupport.h"

#include "tests/GS/Renderers/HW/TextureCache/LocalMemoryChecks.h"

#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{
	using TC = GSTextureCache;
	using texcache::CpuMove;
	using texcache::ReadBackMismatches;
	using texcache::kTargetFormats;
	using texcache::TargetFormat;

	// The device keeps 32-bit depth in a float depth buffer: it holds 24 significant bits, rounded to nearest.
	u32 ThroughFloatDepth(u32 v)
	{
		const double d = static_cast<double>(static_cast<float>(static_cast<double>(v) * 0x1p-32)) * 0x1p32;
		return d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(d);
	}

	class TextureCacheLavapipe : public vktest::VulkanDeviceTest
	{
	protected:
		std::unique_ptr<GSTextureCache> cache;

		void SetUp() override
		{
			vktest::VulkanDeviceTest::SetUp();
			if (IsSkipped() || HasFatalFailure())
				return;
			g_gs_renderer = std::make_unique<GSRendererNull>();
			cache = std::make_unique<GSTextureCache>(GSTextureCache::Settings::FromOptions(GSConfig));
		}
		void TearDown() override
		{
			cache.reset();
			g_gs_renderer.reset();
			vktest::VulkanDeviceTest::TearDown();
		}
		GSLocalMemory& Mem() { return g_gs_renderer->mem; }

		// A target whose whole valid area is loaded from local memory.
		TC::Target* Loaded(int type, u32 bp, u32 bw, u32 psm, int w, int h, const GSRect* area = nullptr)
		{
			GIFRegTEX0 TEX0 = {};
			TEX0.TBP0 = bp;
			TEX0.TBW = bw;
			TEX0.PSM = psm;
			TC::Target* t = TC::Target::Create(TEX0, w, h, 1.0f, type, true);
			EXPECT_NE(t, nullptr);
			if (!t)
				return nullptr;
			t->valid_rect = {0, 0, w, h};
			t->end_block = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, t->valid_rect);
			t->valid_rgb = true;
			t->valid_alpha_low = t->valid_alpha_high = (GSUtil::GetChannelMask(psm) & 8) != 0;
			t->dirty.push_back(GSDirtyRect(area ? *area : t->valid_rect, psm, bw, GSUtil::GetChannelMask(psm), false));
			t->Update();
			return t;
		}

		void Randomise(std::mt19937& rng)
		{
			u32* words = Mem().vm32();
			for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
				words[i] = rng();
		}

	};
} // namespace

TEST_F(TextureCacheLavapipe, UpdateThenReadTargetIsBitExact)
{
	std::mt19937 rng(4242);
	for (const TargetFormat& c : kTargetFormats)
	{
		SCOPED_TRACE(testing::Message() << "psm " << c.psm);
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(c.psm);
		Randomise(rng);
		const u32 bp = 0x200, bw = 2;
		const s32 bx = info.blockSize.x, by = info.blockSize.y;
		const GSRect r{bx * s32(rng() % 4), by * s32(rng() % 3), 128 - bx * s32(rng() % 3), 64 - by * s32(rng() % 2)};
		TC::Target* t = Loaded(c.type, bp, bw, c.psm, 128, 64, &r);
		ASSERT_NE(t, nullptr);

		const std::vector<u8> before(Mem().memory, Mem().memory + GSLocalMemory::Size);
		std::memset(Mem().memory, 0, GSLocalMemory::Size);
		cache->ReadTarget(t, r);

		const size_t mismatches = ReadBackMismatches(before, Mem(), GSOffset(bp, bw, c.psm), r, info.bitsPerPixel, c.keep,
			c.psm == PSMZ32 ? ThroughFloatDepth : nullptr);
		EXPECT_EQ(mismatches, 0u);
		cache->RemoveAll(true, true, true);
	}
}

TEST_F(TextureCacheLavapipe, GpuMoveMatchesTheLocalMemoryCopy)
{
	struct Case
	{
		const char* what;
		u32 sbp, spsm, dbp, dpsm;
		int sx, sy, dx, dy, w, h;
	};
	const Case cases[] = {
		{"between targets", 0, PSMCT32, 0x400, PSMCT32, 8, 8, 16, 24, 40, 24},
		{"overlapping, one target", 0, PSMCT32, 0, PSMCT32, 0, 0, 8, 4, 32, 16},
		{"apart in one target", 0, PSMCT32, 0, PSMCT32, 0, 0, 64, 32, 32, 16},
		{"colour into depth", 0, PSMCT32, 0x400, PSMZ32, 0, 0, 0, 0, 64, 32},
		{"16-bit", 0, PSMCT16, 0x400, PSMCT16, 16, 8, 0, 16, 48, 32},
	};
	std::mt19937 rng(78);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Randomise(rng);
		const std::vector<u8> before(Mem().memory, Mem().memory + GSLocalMemory::Size);
		ASSERT_NE(Loaded(TC::RenderTarget, c.sbp, 2, c.spsm, 128, GSLocalMemory::PsmInfo(c.spsm).pageSize.y * 2), nullptr);
		if (c.dbp != c.sbp)
		{
			const GSPsmInfo& di = GSLocalMemory::PsmInfo(c.dpsm);
			ASSERT_NE(Loaded(di.isDepth ? TC::DepthStencil : TC::RenderTarget, c.dbp, 2, c.dpsm, 128, di.pageSize.y * 2), nullptr);
		}
		ASSERT_TRUE(cache->Move({.SBP = c.sbp, .SBW = 2, .SPSM = c.spsm, .sx = c.sx, .sy = c.sy, .DBP = c.dbp, .DBW = 2, .DPSM = c.dpsm, .dx = c.dx,
			.dy = c.dy, .w = c.w, .h = c.h}));
		cache->ReadbackAll();
		const std::vector<u8> gpu(Mem().memory, Mem().memory + GSLocalMemory::Size);

		std::memcpy(Mem().memory, before.data(), before.size());
		CpuMove(c.sbp, 2, c.spsm, c.sx, c.sy, c.dbp, 2, c.dpsm, c.dx, c.dy, c.w, c.h);
		if (c.dpsm == PSMZ32)
		{
			// The moved words went through the float depth buffer (read-back covers what was drawn).
			const GSOffset off(c.dbp, 2, c.dpsm);
			for (int y = c.dy; y < c.dy + c.h; y++)
				for (int x = c.dx; x < c.dx + c.w; x++)
				{
					u32& w = Mem().vm32()[off.PixelIndex(x, y)];
					w = ThroughFloatDepth(w);
				}
		}
		size_t differ = 0;
		for (size_t i = 0; i < gpu.size(); i++)
			differ += gpu[i] != Mem().memory[i];
		EXPECT_EQ(differ, 0u);
		cache->RemoveAll(true, true, true);
	}
}

namespace
{
	// A renderer that finds palettes in the texture cache's targets, as the
	// hardware renderer does.
	class PaletteRenderer final : public GSRenderer
	{
	public:
		void Draw() override {}
		GSTexture* LookupPaletteTexture(u32 CBP, u32 CPSM, u32 CBW, GSIntPair& offset, float& scale, const GSIntPair& size) override
		{
			return g_texture_cache->LookupPaletteTarget(CBP, CPSM, CBW, offset, scale, size);
		}
	};
} // namespace

// A palette the game drew into a target and the CPU's CLUT read from local
// memory agree, stored in blocks (CSM 0) or as one buffer row (CSM 1).
TEST_F(TextureCacheLavapipe, PaletteTexturesFromTargetsMatchTheCpuClut)
{
	struct Case
	{
		u32 psm, cpsm, csm, cou, cov, csa;
	};
	constexpr Case cases[] = {
		{PSMT8, PSMCT32, 0, 0, 0, 0},
		{PSMT4, PSMCT32, 0, 0, 0, 0},
		{PSMT8, PSMCT32, 1, 3, 5, 0},
		{PSMT4, PSMCT32, 1, 7, 2, 0},
		{PSMT8, PSMCT16, 1, 2, 9, 0},
		{PSMT4, PSMCT16, 1, 5, 1, 3},
		{PSMT4, PSMCT16, 0, 0, 0, 0},
		{PSMT8, PSMCT16, 1, 0, 3, 2},
		{PSMT8, PSMCT32, 0, 0, 0, 2},
		{PSMT8, PSMCT32, 0, 0, 0, 15},
		{PSMT8, PSMCT16, 0, 0, 0, 3},
		{PSMT4, PSMCT32, 0, 0, 0, 5},
	};
	const u8 mode = GSConfig.PaletteTargetOffsetMode;
	GSConfig.PaletteTargetOffsetMode = 1;
	// One GS memory mapping at a time.
	cache.reset();
	g_gs_renderer.reset();
	g_gs_renderer = std::make_unique<PaletteRenderer>();
	cache = std::make_unique<GSTextureCache>(GSTextureCache::Settings::FromOptions(GSConfig));
	std::mt19937 rng(777);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "psm " << c.psm << " cpsm " << c.cpsm << " csm " << c.csm << " csa " << c.csa);
		Randomise(rng);
		const u32 cbp = 0x400, cbw = 8; // a 512-pixel buffer, as wide as a 256-entry row from COU 15
		TC::Target* t = Loaded(TC::RenderTarget, cbp, cbw, c.cpsm, 512, 32);
		ASSERT_NE(t, nullptr);
		t->used = true;

		GIFRegTEX0 TEX0 = {};
		TEX0.PSM = c.psm;
		TEX0.CBP = cbp;
		TEX0.CPSM = c.cpsm;
		TEX0.CSM = c.csm;
		TEX0.CSA = c.csa;
		TEX0.CLD = 1;
		GIFRegTEXCLUT TEXCLUT = {};
		TEXCLUT.CBW = cbw;
		TEXCLUT.COU = c.cou;
		TEXCLUT.COV = c.cov;
		GIFRegTEXA TEXA = {};
		TEXA.TA0 = 0;
		TEXA.TA1 = 0x80;
		GSClut& clut = *Mem().clut;
		clut.Write(TEX0, TEXCLUT);
		clut.Read32(TEX0, TEXA);
		GSTexture* palette = clut.GetPaletteTexture();
		ASSERT_NE(palette, nullptr);
		const u32 entries = GSLocalMemory::PsmInfo(c.psm).paletteSize;
		ASSERT_EQ(palette->GetWidth(), static_cast<int>(entries));
		const std::vector<u32> gpu = ReadRGBA(palette);
		const u32* cpu = clut.GetBuffer32();
		// Every entry, the rows an offset pushes past the table's end included.
		u32 mismatches = 0, first = entries;
		for (u32 i = 0; i < entries; i++)
		{
			if (gpu[i] != cpu[i] && first == entries)
				first = i;
			mismatches += gpu[i] != cpu[i];
		}
		EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << std::hex << (first < entries ? gpu[first] : 0) << " "
		                          << (first < entries ? cpu[first] : 0);
		cache->RemoveAll(true, true, true);
	}
	Mem().clut->ReleasePaletteTextures();
	GSConfig.PaletteTargetOffsetMode = mode;
}

// A colour texture read from a depth target at the same base: the source is a
// colour copy holding the depth values' bits, each where the colour format
// reads its address (the two formats place a page's blocks differently).
TEST_F(TextureCacheLavapipe, ColourSourceFromADepthTargetHoldsTheDepthBits)
{
	std::mt19937 rng(4242);
	Randomise(rng);
	const u32 bp = 0x800, bw = 1;
	TC::Target* z = Loaded(TC::DepthStencil, bp, bw, PSMZ32, 64, 32);
	ASSERT_NE(z, nullptr);
	GIFRegTEX0 TEX0 = {};
	TEX0.TBP0 = bp;
	TEX0.TBW = bw;
	TEX0.PSM = PSMCT32;
	TEX0.TW = 6;
	TEX0.TH = 5;
	TC::Source* s = cache->CreateSource({.TEX0 = TEX0, .dst = z});
	ASSERT_NE(s, nullptr);
	ASSERT_NE(s->texture, z->texture);
	EXPECT_EQ(s->texture->GetFormat(), GSTexture::Format::Color);
	const std::vector<u32> px = ReadRGBA(s->texture);
	ASSERT_EQ(px.size(), 64u * 32u);
	u32 mismatches = 0;
	for (int y = 0; y < 32; y++)
		for (int x = 0; x < 64; x++)
			mismatches += px[static_cast<size_t>(y) * 64 + x] != ThroughFloatDepth(Mem().ReadPixelT<PSMCT32>(x, y, bp, bw));
	EXPECT_EQ(mismatches, 0u);
	cache->RemoveAll(true, true, true);
}
