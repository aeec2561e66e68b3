// A read-back of a target with uploads still pending writes everything but
// the pending areas, where local memory is newer, and says whether local
// memory now holds the newest pixels of the whole rectangle.

#include "TexCacheFixture.h"

#include "GS/Util/GSUtil.h"

using namespace texcache;

namespace
{
	class ReadTargetPending : public CacheTest
	{
	protected:
		GSLocalMemory& Mem() { return g_gs_renderer->mem; }
	};
} // namespace

TEST_F(ReadTargetPending, WritesAroundPendingUploadsAndSaysWhetherAllIsHeld)
{
	struct Probe
	{
		int x, y;
		u32 want;
	};
	struct Case
	{
		const char* what;
		GSDirtyRect pending;
		bool complete;
		std::vector<Probe> probes;
	};
	constexpr u32 kOld = 0x11111111u, kGpu = 0xAABBCCDDu;
	const Case cases[] = {
		{"part of a page, laid out as the target", GSDirtyRect(GSRect{8, 8, 24, 16}, PSMCT32, 2, 0xF, false), true,
			{{8, 8, kOld}, {23, 15, kOld}, {7, 8, kGpu}, {24, 8, kGpu}, {8, 16, kGpu}, {100, 20, kGpu}}},
		{"alpha only, 8-bit high view", GSDirtyRect(GSRect{0, 0, 16, 16}, PSMT8H, 2, 8, false), true,
			{{0, 0, 0x11BBCCDDu}, {15, 15, 0x11BBCCDDu}, {16, 0, kGpu}}},
		{"colour only, 24-bit view", GSDirtyRect(GSRect{64, 0, 128, 32}, PSMCT24, 2, 7, false), true,
			{{64, 0, 0xAA111111u}, {63, 0, kGpu}}},
		{"another layout: its whole pages", GSDirtyRect(GSRect{0, 0, 8, 8}, PSMCT16, 2, 0xF, false), false,
			{{0, 0, kOld}, {63, 31, kOld}, {64, 0, kGpu}, {127, 31, kGpu}}},
		{"another width: its whole pages", GSDirtyRect(GSRect{0, 0, 8, 8}, PSMCT32, 1, 0xF, false), false,
			{{0, 0, kOld}, {63, 31, kOld}, {64, 0, kGpu}}},
		{"outside the rectangle", GSDirtyRect(GSRect{0, 32, 64, 64}, PSMCT32, 2, 0xF, false), true,
			{{0, 0, kGpu}, {127, 31, kGpu}}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		TC::Target* t = AddTarget(TC::RenderTarget, 0, 128, 64, 1.0f, PSMCT32);
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		t->drawn_rect = {0, 0, 128, 64};
		auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
		tex->Commit();
		std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), kGpu);
		std::memset(Mem().memory, 0x11, 0x100 * 256);
		t->dirty.push_back(c.pending);

		EXPECT_EQ(cache->ReadTarget(t, GSRect{0, 0, 128, 32}), c.complete);
		const GSOffset off(0, 2, PSMCT32);
		for (const Probe& p : c.probes)
			EXPECT_EQ(Mem().vm32()[off.PixelIndex(p.x, p.y)], p.want) << p.x << "," << p.y;
		// The target still takes the upload when it is next used.
		ASSERT_EQ(t->dirty.size(), 1u);
		EXPECT_EQ(t->dirty[0].rect, c.pending.rect);
		cache->RemoveAll(true, true, true);
	}
}

// 16-bit targets keep the 5-bit fields an upload wrote.
TEST_F(ReadTargetPending, SixteenBitTargetsKeepThePendingChannels)
{
	dev->convertStretches = true;
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64, 1.0f, PSMCT16);
	t->valid_rgb = t->valid_alpha_high = true;
	auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
	tex->Commit();
	std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), 0xFFF8F8F8u);
	const GSOffset off(0, 1, PSMCT16);
	std::memset(Mem().memory, 0, 0x20 * 256);
	t->dirty.push_back(GSDirtyRect(GSRect{0, 0, 8, 8}, PSMCT16, 1, 0x8 | 0x1, false));
	EXPECT_TRUE(cache->ReadTarget(t, GSRect{0, 0, 64, 64}));
	EXPECT_EQ(Mem().vm16()[off.PixelIndex(0, 0)], 0x7FE0); // red and alpha stay local memory's
	EXPECT_EQ(Mem().vm16()[off.PixelIndex(8, 0)], 0xFFFF);
}

// A read of local memory over pages an upload only partly covers takes the
// target's pixels there; the upload's own pixels stay local memory's.
TEST_F(ReadTargetPending, ReadOfPartlyPendingPagesWritesTheRestBack)
{
	constexpr u32 kOld = 0x11111111u, kGpu = 0xAABBCCDDu;
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 128, 64, 1.0f, PSMCT32);
	t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
	t->drawn_rect = {0, 0, 128, 64};
	auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
	tex->Commit();
	std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), kGpu);
	std::memset(Mem().memory, 0x11, 0x100 * 256);
	t->dirty.push_back(GSDirtyRect(GSRect{8, 8, 24, 16}, PSMCT32, 2, 0xF, false));

	const GSOffset off(0, 2, PSMCT32);
	cache->InvalidateLocalMem(off, GSRect{0, 0, 64, 32}, false);
	EXPECT_EQ(Mem().vm32()[off.PixelIndex(0, 0)], kGpu);
	EXPECT_EQ(Mem().vm32()[off.PixelIndex(63, 31)], kGpu);
	EXPECT_EQ(Mem().vm32()[off.PixelIndex(8, 8)], kOld);
	EXPECT_EQ(Mem().vm32()[off.PixelIndex(23, 15)], kOld);
}
