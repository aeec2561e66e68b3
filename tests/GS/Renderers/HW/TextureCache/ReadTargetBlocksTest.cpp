// The read-back writes local memory block by block; every format, aligned and
// unaligned rectangles, partial channel masks and a pending upload cutting
// through blocks give the same bytes as writing each pixel at its own address.

#include "TexCacheFixture.h"

#include <random>

using namespace texcache;

namespace
{
	class ReadTargetBlocks : public CacheTest
	{
	};

	u32 DepthRoundTrip(u32 word)
	{
		const double f = static_cast<float>(word);
		return f >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(f);
	}
} // namespace

TEST_F(ReadTargetBlocks, SameBytesAsPixelByPixel)
{
	struct Case
	{
		u32 psm;
		int type;
		bool rgb, alphaLow, alphaHigh;
		bool pending;
	};
	const Case cases[] = {
		{PSMCT32, TC::RenderTarget, true, true, true, false},
		{PSMCT32, TC::RenderTarget, true, false, true, true},
		{PSMCT24, TC::RenderTarget, true, false, false, true},
		{PSMCT16, TC::RenderTarget, true, true, true, true},
		{PSMCT16S, TC::RenderTarget, false, true, true, false},
		{PSMZ32, TC::DepthStencil, true, true, true, true},
		{PSMZ24, TC::DepthStencil, true, false, false, false},
		{PSMZ16, TC::DepthStencil, true, true, true, true},
		{PSMZ16S, TC::DepthStencil, true, true, true, false},
	};
	// Ragged on every side, the whole target, whole blocks short of whole pages, and less than a block.
	const GSRect rects[] = {{3, 5, 125, 61}, {0, 0, 128, 64}, {16, 8, 80, 40}, {9, 9, 14, 12}};
	std::mt19937 rng(7);
	dev->convertStretches = true;
	for (const GSRect& rect : rects)
	{
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "psm " << c.psm << " rect " << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom);
			TC::Target* t = AddTarget(c.type, 0x40, 128, 64, 1.0f, c.psm);
			t->valid_rgb = c.rgb;
			t->valid_alpha_low = c.alphaLow;
			t->valid_alpha_high = c.alphaHigh;
			t->drawn_rect = {0, 0, 128, 64};
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			tex->Commit();
			for (u8& b : tex->bytes)
				b = static_cast<u8>(rng());
			GSLocalMemory& mem = g_gs_renderer->mem;
			for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
				mem.vm32()[i] = static_cast<u32>(rng());
			// Some words already hold what depth reads back as.
			if (c.psm == PSMZ32)
				for (u32 i = 0; i < GSLocalMemory::Size / 4; i += 3)
					mem.vm32()[i] &= 0xFFFFFF00u;
			const std::vector<u8> before(mem.memory, mem.memory + GSLocalMemory::Size);
			const GSRect pend{10, 3, 21, 13};
			if (c.pending)
				t->dirty.push_back(GSDirtyRect(pend, c.psm, 2, 0x5, false));

			ASSERT_TRUE(cache->ReadTarget(t, rect));

			const bool is16 = (c.psm & 0xF) >= 2;
			const auto& dl = c.type == TC::RenderTarget && !is16 ? cache->color_download_texture
			                 : is16                                ? cache->uint16_download_texture
			                                                       : cache->uint32_download_texture;
			ASSERT_TRUE(dl);
			const auto* fake = static_cast<const fakegs::FakeDownload*>(dl.get());
			std::vector<u8> want = before;
			const GSOffset off(0x40, 2, c.psm);
			const u32 mask32 = (c.rgb ? 0x00FFFFFFu : 0) | (c.alphaHigh ? 0xF0000000u : 0) | (c.alphaLow ? 0x0F000000u : 0);
			const u32 mask16 = (c.rgb ? 0x7FFFu : 0) | (c.alphaHigh || c.alphaLow ? 0x8000u : 0);
			// Pending uploads of a rendered target keep the channels they write (red and blue here); of depth, all.
			const u32 newer = c.type == TC::RenderTarget ? (is16 ? 0x7C1Fu : 0x00FF00FFu) : 0xFFFFFFFFu;
			for (int y = rect.top; y < rect.bottom; y++)
				for (int x = rect.left; x < rect.right; x++)
				{
					const bool inPending = c.pending && x >= pend.left && x < pend.right && y >= pend.top && y < pend.bottom;
					const u8* src = fake->staging.data() + size_t(y - rect.top) * dl->GetMapPitch() + size_t(x - rect.left) * (is16 ? 2 : 4);
					const u32 index = off.PixelIndex(x, y);
					if (is16)
					{
						const u16 m = static_cast<u16>(mask16 & ~(inPending ? newer : 0));
						u16 v, w;
						std::memcpy(&v, src, 2);
						std::memcpy(&w, want.data() + size_t(index) * 2, 2);
						w = static_cast<u16>((w & ~m) | (v & m));
						std::memcpy(want.data() + size_t(index) * 2, &w, 2);
					}
					else
					{
						const u32 m = mask32 & ~(inPending ? newer : 0);
						u32 v, w;
						std::memcpy(&v, src, 4);
						std::memcpy(&w, want.data() + size_t(index) * 4, 4);
						if (c.psm == PSMZ32 && v == DepthRoundTrip(w))
							v = w;
						w = (w & ~m) | (v & m);
						std::memcpy(want.data() + size_t(index) * 4, &w, 4);
					}
				}
			size_t differ = 0;
			for (u32 i = 0; i < GSLocalMemory::Size; i++)
				differ += mem.memory[i] != want[i];
			EXPECT_EQ(differ, 0u);
			// The read changed something, so the comparison is not of untouched memory.
			EXPECT_NE(std::memcmp(mem.memory, before.data(), GSLocalMemory::Size), 0);
			cache->RemoveAll(true, true, true);
		}
	}
}
