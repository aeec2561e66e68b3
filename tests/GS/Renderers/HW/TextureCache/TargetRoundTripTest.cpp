// Local memory uploaded into a target and read back into zeroed memory comes
// back bit for bit, on the fake device with its conversion shaders.

#include "LocalMemoryChecks.h"
#include "TexCacheFixture.h"

#include "GS/Util/GSUtil.h"

#include <random>

using namespace texcache;

namespace
{
	class RoundTrip : public CacheTest
	{
	protected:
		void SetUp() override
		{
			CacheTest::SetUp();
			dev->convertStretches = true;
		}
		GSLocalMemory& Mem() { return g_gs_renderer->mem; }
	};
} // namespace

TEST_F(RoundTrip, UpdateThenReadTargetIsBitExact)
{
	std::mt19937 rng(31337);
	for (const TargetFormat& c : kTargetFormats)
	{
		for (const bool low_alpha : {false, true})
		{
			SCOPED_TRACE(testing::Message() << "psm " << c.psm << (low_alpha ? " low alpha" : ""));
			const GSPsmInfo& info = GSLocalMemory::PsmInfo(c.psm);
			u32* words = Mem().vm32();
			for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
				words[i] = low_alpha ? (rng() & 0x7FFFFFFF) % 0x81000000u : rng();

			const u32 bp = 0x200 + (rng() % 8) * 32, bw = 2;
			TC::Target* t = AddTarget(c.type, bp, 128, 64, 1.0f, c.psm);
			t->TEX0.TBW = bw;
			t->valid_rgb = true;
			t->valid_alpha_low = t->valid_alpha_high = c.keep == 0xFFFFFFFF || c.keep == 0xFFFF;
			const s32 bx = info.blockSize.x, by = info.blockSize.y;
			const s32 l = bx * s32(rng() % 4), tp = by * s32(rng() % 3);
			// The low-alpha run covers the whole valid area, which lets the target turn corrected.
			const GSRect r = low_alpha ? GSRect{0, 0, 128, 64} : GSRect{l, tp, 128 - bx * s32(rng() % 3), 64 - by * s32(rng() % 2)};
			t->dirty.push_back(GSDirtyRect(r, c.psm, bw, GSUtil::GetChannelMask(c.psm), false));
			t->Update();
			EXPECT_TRUE(t->dirty.empty());

			const std::vector<u8> before(Mem().memory, Mem().memory + GSLocalMemory::Size);
			std::memset(Mem().memory, 0, GSLocalMemory::Size);
			cache->ReadTarget(t, r);

			const size_t mismatches = ReadBackMismatches(before, Mem(), GSOffset(bp, bw, c.psm), r, info.bitsPerPixel, c.keep);
			EXPECT_EQ(mismatches, 0u);
			// All alpha at or below 0x80: stored corrected, read back decorrected.
			if (low_alpha && c.psm == PSMCT32)
			{
				EXPECT_TRUE(t->alpha_corrected);
			}
			cache->RemoveAll(true, true, true);
		}
	}
}

TEST_F(RoundTrip, ReadTargetRespectsDirtyAreasAndChannels)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32, 1.0f, PSMCT32);
	auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
	tex->Commit();
	std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), 0xAABBCCDDu);
	std::memset(Mem().memory, 0x11, 64 * 32 * 4);

	// Neither colour nor alpha valid: nothing written.
	cache->ReadTarget(t, GSRect{0, 0, 64, 32});
	EXPECT_EQ(Mem().vm32()[0], 0x11111111u);

	t->valid_rgb = true;
	t->dirty.push_back(GSDirtyRect(GSRect{0, 0, 8, 8}, PSMCT32, 1, 0xF, false));
	cache->ReadTarget(t, GSRect{0, 0, 64, 32}); // local memory is newer there
	EXPECT_EQ(Mem().vm32()[0], 0x11111111u);
	t->dirty.clear();

	cache->ReadTarget(t, GSRect{0, 0, 64, 32});
	EXPECT_EQ(Mem().vm32()[0], 0x11BBCCDDu); // alpha byte survives
	t->valid_alpha_high = true;
	cache->ReadTarget(t, GSRect{0, 0, 64, 32});
	EXPECT_EQ(Mem().vm32()[0], 0xA1BBCCDDu);

	// 16-bit read-backs keep the channels the target does not hold.
	TC::Target* c16 = AddTarget(TC::RenderTarget, 0x80, 64, 64, 1.0f, PSMCT16);
	auto* t16 = static_cast<fakegs::FakeTexture*>(c16->texture);
	t16->Commit();
	std::fill(reinterpret_cast<u32*>(t16->bytes.data()), reinterpret_cast<u32*>(t16->bytes.data() + t16->bytes.size()), 0x00F8F8F8u);
	const GSOffset off16(0x80, 1, PSMCT16);
	Mem().vm16()[off16.PixelIndex(0, 0)] = 0x8000;
	c16->valid_rgb = true;
	cache->ReadTarget(c16, GSRect{0, 0, 64, 64});
	EXPECT_EQ(Mem().vm16()[off16.PixelIndex(0, 0)], 0xFFFF); // colour from the target, alpha bit kept
	c16->valid_alpha_high = true;
	cache->ReadTarget(c16, GSRect{0, 0, 64, 64});
	EXPECT_EQ(Mem().vm16()[off16.PixelIndex(0, 0)], 0x7FFF);

	// Indexed formats are never read back.
	TC::Target* p8 = AddTarget(TC::RenderTarget, 0x100, 64, 32, 1.0f, PSMT8);
	p8->valid_rgb = true;
	std::memset(Mem().BlockPtr(0x100), 0x22, 256);
	cache->ReadTarget(p8, GSRect{0, 0, 64, 32});
	EXPECT_EQ(*Mem().BlockPtr(0x100), 0x22);

	// Download textures only grow.
	ASSERT_TRUE(cache->PrepareDownloadTexture(64, 32, GSTexture::Format::Color, TC::DownloadColor));
	ASSERT_TRUE(cache->PrepareDownloadTexture(32, 64, GSTexture::Format::Color, TC::DownloadColor));
	EXPECT_EQ(cache->color_download_texture->GetWidth(), 64u);
	EXPECT_EQ(cache->color_download_texture->GetHeight(), 64u);
}

TEST_F(RoundTrip, UpdateCorners)
{
	// No dirty areas: only the age is reset.
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
	t->age = 5;
	t->Update();
	EXPECT_EQ(t->age, 0);
	EXPECT_TRUE(dev->stretchSelectors.empty());

	// Depth support off: depth targets drop their dirty areas unread.
	cache->settings.UserHacks_DisableDepthSupport = true;
	TC::Target* z = AddTarget(TC::DepthStencil, 0x100, 64, 32, 1.0f, PSMZ32);
	z->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMZ32, 1, 0xF, false));
	z->Update();
	EXPECT_TRUE(z->dirty.empty());
	EXPECT_TRUE(dev->stretchSelectors.empty());
	cache->settings.UserHacks_DisableDepthSupport = false;

	// A failed upload texture keeps the dirty list for the next try.
	t->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 1, 0xF, false));
	dev->failNextSurfaces = 2;
	g_gs_device->PurgePool();
	t->Update();
	EXPECT_EQ(t->dirty.size(), 1u);
	EXPECT_TRUE(fakegs::Logged("Failed to allocate 64x32 for update source"));

	// A 24-bit target that receives alpha never stays corrected.
	TC::Target* rgb = AddTarget(TC::RenderTarget, 0x200, 64, 32, 1.0f, PSMCT24);
	rgb->alpha_corrected = true;
	rgb->valid_alpha_low = true;
	rgb->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 1, 0xF, false));
	rgb->Update();
	EXPECT_FALSE(rgb->alpha_corrected);
	ExpectCountersMatchHeld();
}

// Areas of more rows than the unswizzle buffer holds are uploaded whole,
// with nothing written past the buffer.
TEST_F(RoundTrip, AnAreaLargerThanTheUnswizzleBufferIsUploadedWhole)
{
	struct Case
	{
		int type;
		u32 psm;
		int w, h;
	};
	const Case cases[] = {
		{TC::RenderTarget, PSMCT32, 2048, 1280},
		{TC::RenderTarget, PSMCT32, 1954, 1472},
		{TC::DepthStencil, PSMZ32, 2048, 1280},
	};
	std::mt19937 rng(71);
	u32* words = Mem().vm32();
	for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
		words[i] = rng();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " psm " << c.psm);
		ASSERT_GT(size_t(c.w) * 4 * size_t(c.h), size_t(GSTextureCache::UNSWIZZLE_BUFFER_SIZE));
		TC::Target* t = AddTarget(c.type, 0, c.w, c.h, 1.0f, c.psm);
		t->valid_alpha_low = t->valid_alpha_high = true;
		const GSRect r{0, 0, c.w, c.h};
		t->dirty.push_back(GSDirtyRect(r, c.psm, static_cast<u32>(t->TEX0.TBW), 0xF, false));
		t->Update();
		EXPECT_TRUE(t->dirty.empty());
		if (c.type == TC::RenderTarget)
		{
			std::vector<u32> expected(size_t(c.w) * c.h);
			Mem().ReadTexture(GSOffset(0, static_cast<u32>(t->TEX0.TBW), c.psm), r, reinterpret_cast<u8*>(expected.data()), c.w * 4, GIFRegTEXA{});
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			tex->Commit();
			size_t mismatches = 0;
			for (int y = 0; y < c.h; y++)
				for (int x = 0; x < c.w; x++)
					mismatches += *tex->Pixel(x, y) != expected[size_t(y) * c.w + x];
			EXPECT_EQ(mismatches, 0u);
		}
		cache->RemoveAll(true, true, true);
	}
}

TEST_F(RoundTrip, GrowForReadAddsBands)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
	// Overshooting by 2 pixels records the bands but keeps the valid area.
	cache->GrowTargetForRead(t, GSRect{0, 0, 66, 34}, 0, PSMCT32, 1);
	EXPECT_EQ(t->dirty.size(), 2u);
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, 32}));
	EXPECT_EQ(t->unscaled_size, (GSIntPair{66, 34}));
	ExpectCountersMatchHeld();
}

// Overlapping targets read back together: the one drawn most recently wins,
// whatever order the older ones were made in.
TEST_F(RoundTrip, ReadbackAllLetsTheNewestOverlappingTargetWin)
{
	cache->settings.TextureInsideTargetLevel = 1;
	const auto fill = [](TC::Target* t, u32 value) {
		auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
		tex->Commit();
		std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), value);
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		t->drawn_rect = t->valid_rect;
	};
	TC::Target* big = AddTarget(TC::RenderTarget, 0, 256, 256);
	big->TEX0.TBW = 4;
	big->end_block = GSLocalMemory::GetEndBlockAddress(0, 4, PSMCT32, big->valid_rect);
	fill(big, 0x10101010u);
	big->last_draw = 1;
	// A newer target inside it, kept apart (its own width), then copied into it.
	TC::Target* inner = AddTarget(TC::RenderTarget, 32, 64, 32);
	fill(inner, 0x20202020u);
	inner->last_draw = 2;
	cache->CopyNewerOverlappingTargets(big, nullptr);
	// Another newer one over the same pages that the copy leaves alone (a different width).
	TC::Target* kept = AddTarget(TC::RenderTarget, 32, 128, 32);
	kept->TEX0.TBW = 2;
	kept->end_block = GSLocalMemory::GetEndBlockAddress(32, 2, PSMCT32, kept->valid_rect);
	fill(kept, 0x30303030u);
	kept->last_draw = 3;
	cache->CopyNewerOverlappingTargets(big, nullptr);
	ASSERT_EQ(TargetCount(TC::RenderTarget), 2u);

	// Then a sprite drawn into the big target: its lookup brings it to the front.
	auto& list = cache->targets[TC::RenderTarget];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		if (list[i] == big)
		{
			list.Erase(i);
			list.InsertFront(big);
			break;
		}
	auto* bt = static_cast<fakegs::FakeTexture*>(big->texture);
	for (int y = 0; y < 32; y++)
		for (int x = 64; x < 128; x++)
			*bt->Pixel(x, y) = 0x40404040u;
	big->last_draw = 4;

	std::memset(Mem().memory, 0, GSLocalMemory::Size);
	cache->ReadbackAll();
	const GSOffset off(0, 4, PSMCT32);
	EXPECT_EQ(Mem().vm32()[off.PixelIndex(70, 5)], 0x40404040u);  // the sprite, over both older targets
	EXPECT_EQ(Mem().vm32()[off.PixelIndex(200, 5)], 0x10101010u); // the big target where nothing else lies
	cache->settings.TextureInsideTargetLevel = 0;
}

// A read-back says whether local memory now holds the target's pixels; one that cannot be made
// writes nothing and leaves the drawn area to a later one, which writes it all.
TEST_F(RoundTrip, AReadBackThatCannotBeMadeSaysSoAndLeavesTheDrawnArea)
{
	struct Case
	{
		const char* what;
		bool fail_map, corrected;
		int fail_surfaces;
	};
	const Case cases[] = {
		{"made", false, false, 0},
		{"not mapped", true, false, 0},
		{"no temporary target for corrected alpha", false, true, 2}, // the pool purges and retries once
	};
	for (const Case& c : cases)
	{
		TearDown();
		SetUp();
		TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32, 1.0f, PSMCT32);
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		t->drawn_rect = {0, 0, 64, 32};
		t->alpha_corrected = c.corrected;
		auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
		tex->Commit();
		std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), 0x00BBCCDDu);
		std::memset(Mem().memory, 0x11, 64 * 32 * 4);
		dev->failDownloadMap = c.fail_map;
		dev->failNextSurfaces = c.fail_surfaces;
		const bool failed = c.fail_map || c.fail_surfaces;
		EXPECT_EQ(cache->ReadTarget(t, GSRect{0, 0, 64, 32}), !failed) << c.what;
		EXPECT_EQ(Mem().vm32()[0], failed ? 0x11111111u : 0x00BBCCDDu) << c.what;
		// The guest reads the page: the drawn area goes only with a read-back made.
		std::memset(Mem().memory, 0x11, 64 * 32 * 4);
		dev->failNextSurfaces = c.fail_surfaces;
		cache->InvalidateLocalMem(GSOffset(0, 1, PSMCT32), GSRect{0, 0, 64, 32}, false);
		EXPECT_EQ(t->drawn_rect.empty(), !failed) << c.what;
		if (!failed)
			continue;
		dev->failDownloadMap = false;
		dev->failNextSurfaces = 0;
		if (cache->color_download_texture)
			static_cast<fakegs::FakeDownload*>(cache->color_download_texture.get())->failMap = false;
		cache->InvalidateLocalMem(GSOffset(0, 1, PSMCT32), GSRect{0, 0, 64, 32}, false);
		EXPECT_TRUE(t->drawn_rect.empty()) << c.what;
		EXPECT_EQ(Mem().vm32()[0], 0x00BBCCDDu) << c.what;
	}
	// Nothing to write is no failure.
	TC::Target* t = AddTarget(TC::RenderTarget, 0x100, 64, 32, 1.0f, PSMCT32);
	EXPECT_TRUE(cache->ReadTarget(t, GSRect{0, 0, 64, 32})); // no channel held
	t->valid_rgb = true;
	EXPECT_TRUE(cache->ReadTarget(t, GSRect{}));
}
