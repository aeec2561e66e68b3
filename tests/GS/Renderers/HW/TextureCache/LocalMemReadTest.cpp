// Reads of local memory by the guest: targets holding newer data write it back first.

#include "TexCacheFixture.h"

using namespace texcache;

namespace
{
	class LocalRead : public CacheTest
	{
	protected:
		GSLocalMemory& Mem() { return g_gs_renderer->mem; }

		TC::Target* Drawn(u32 bp, u32 bw, int w, int h, u32 texel)
		{
			TC::Target* t = AddTarget(TC::RenderTarget, bp, w, h);
			t->TEX0.TBW = bw;
			t->end_block = GSLocalMemory::GetEndBlockAddress(bp, bw, PSMCT32, t->valid_rect);
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			tex->Commit();
			std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), texel);
			t->drawn_rect = t->valid_rect;
			return t;
		}
		u32 At(u32 bp, u32 bw, int x, int y) { return Mem().vm32()[GSOffset(bp, bw, PSMCT32).PixelIndex(x, y)]; }
	};
} // namespace

TEST_F(LocalRead, ReadsWriteTargetsBack)
{
	TC::Target* t = Drawn(0, 2, 128, 64, 0xCAFEF00D);
	cache->InvalidateLocalMem(GSOffset(0, 2, PSMCT32), GSRect{0, 0, 16, 16});
	EXPECT_EQ(At(0, 2, 3, 3), 0xCAFEF00Du);
	EXPECT_EQ(At(0, 2, 100, 40), 0u); // only the read area
	EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 128, 64}));

	// Dirty areas are newer in local memory: nothing is read back there.
	TC::Target* d = Drawn(0x400, 1, 64, 32, 0x11111111);
	d->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 1, 15, false));
	cache->InvalidateLocalMem(GSOffset(0x400, 1, PSMCT32), GSRect{0, 0, 8, 8});
	EXPECT_EQ(At(0x400, 1, 1, 1), 0u);
}

TEST_F(LocalRead, FirstReadbackTakesTheTranslatedAreaThenTheWholeDrawnArea)
{
	Drawn(0, 2, 128, 64, 0x22222222);
	// The second page of the target, read as a one-page buffer.
	cache->InvalidateLocalMem(GSOffset(32, 1, PSMCT32), GSRect{0, 0, 64, 32});
	EXPECT_EQ(At(0, 2, 70, 5), 0x22222222u);
	EXPECT_EQ(At(0, 2, 5, 5), 0u);
	EXPECT_EQ(At(0, 2, 5, 40), 0u);
	cache->InvalidateLocalMem(GSOffset(32, 1, PSMCT32), GSRect{0, 0, 64, 32});
	EXPECT_EQ(At(0, 2, 5, 5), 0x22222222u);
	EXPECT_EQ(At(0, 2, 5, 40), 0x22222222u);
}

TEST_F(LocalRead, NeverModeOnlySaysSo)
{
	cache->settings.ReadbackMode = 2;
	Drawn(0, 1, 64, 32, 0x33333333);
	cache->InvalidateLocalMem(GSOffset(0, 1, PSMCT32), GSRect{0, 0, 64, 32});
	EXPECT_EQ(At(0, 1, 1, 1), 0u);
	EXPECT_TRUE(fakegs::Logged("TC: Skipping depth readback of 64x32 @ 0,0"));
}
