// Rectangle translation between page layouts, checked against the blocks
// the local-memory addressing gives for both layouts.

#include "TexCacheFixture.h"

#include <algorithm>
#include <random>
#include <set>

using namespace texcache;

namespace
{
	std::set<u32> Blocks(u32 bp, u32 bw, u32 psm, const GSRect& r)
	{
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
		const GSOffset off(bp, bw, psm);
		std::set<u32> out;
		for (s32 y = r.top; y < r.bottom; y += info.blockSize.y)
			for (s32 x = r.left; x < r.right; x += info.blockSize.x)
				out.insert(static_cast<u32>(off.GetBlockPointer(x, y, bp, bw)));
		return out;
	}
} // namespace

TEST_F(CacheTest, TranslatedRectanglesCoverTheSameBlocks)
{
	std::mt19937 rng(606);
	constexpr u32 formats[] = {PSMCT32, PSMCT16, PSMZ32, PSMCT24};
	int checked = 0;
	for (int trial = 0; trial < 3000; trial++)
	{
		const u32 psm = formats[rng() % std::size(formats)];
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
		const u32 bw = 1 + rng() % 8;
		// Either the target's own width or one page, whose pages then land one by one.
		const u32 bw2 = (rng() % 2) ? bw : 1;
		const u32 bp = (rng() % 400) * 32;
		const u32 page_off = rng() % 40;
		const u32 bp2 = (bp + page_off * 32) & 0x3FFF;
		const s32 bx = info.blockSize.x, by = info.blockSize.y;
		const s32 w2 = static_cast<s32>(bw2 * 64);
		const s32 l = bx * s32(rng() % (w2 / bx)), t = by * s32(rng() % 8);
		GSRect r{l, t, l + bx * s32(1 + rng() % ((w2 - l) / bx)), t + by * s32(1 + rng() % 8)};
		if (bw2 != bw) // one page of a one-page-wide buffer
			r = {r.left % info.pageSize.x, r.top % info.pageSize.y, std::min(r.right, info.pageSize.x), std::min(r.bottom, info.pageSize.y)};
		if (r.empty())
			continue;
		const u32 end = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, GSRect{0, 0, s32(bw * 64), 2048});
		const GSRect out = cache->TranslateAlignedRectByPage(bp, end, bw, psm, GSRect{0, 0, s32(bw * 64), 1024}, bp2, psm, bw2, r, true);
		ASSERT_FALSE(out.empty()) << trial;
		// Exact, unless the rectangle wraps onto the next page row: then whole rows hold it.
		const std::set<u32> got = Blocks(bp, bw, psm, out), want = Blocks(bp2, bw2, psm, r);
		if (out.width() == r.width() && out.height() == r.height())
			EXPECT_EQ(got, want);
		else
			EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()))
			<< "psm " << psm << " bw " << bw << " bw2 " << bw2 << " pages " << page_off << " rect " << r.left << "," << r.top << ","
			<< r.right << "," << r.bottom << " -> " << out.left << "," << out.top << "," << out.right << "," << out.bottom;
		if (HasFailure())
			return;
		checked++;
	}
	EXPECT_GT(checked, 2000);
}

TEST_F(CacheTest, TranslationCorners)
{
	const GSRect valid{0, 0, 256, 256};
	// Whole pages away in the same layout: row = pages / width, column = pages mod width.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 4, PSMCT32, valid, 5 * 32, PSMCT32, 4, GSRect{0, 0, 64, 32}),
		(GSRect{64, 32, 128, 64}));
	// A base inside a target that wraps counts 16384 blocks on.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(16352, 31, 1, PSMCT32, valid, 0, PSMCT32, 1, GSRect{0, 0, 64, 32}),
		(GSRect{0, 32, 64, 64}));

	// Equal bits per pixel, a base one block in: found by the search once, then cached.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 1, PSMCT32, valid, 1, PSMCT32, 1, GSRect{0, 0, 8, 8}), (GSRect{8, 0, 16, 8}));
	EXPECT_EQ(cache->layout_offset_cache.size(), 1u);
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 1, PSMCT32, valid, 1, PSMCT32, 1, GSRect{0, 0, 8, 8}), (GSRect{8, 0, 16, 8}));
	EXPECT_EQ(cache->layout_offset_cache.size(), 1u);

	// Width 0 keeps the rectangle to one page.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 4, PSMCT32, valid, 0, PSMCT32, 0, GSRect{0, 0, 100, 50}), (GSRect{0, 0, 64, 32}));

	// Uneven page rows: refused with a warning, unless for an invalidation.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 3, PSMCT32, valid, 64, PSMCT32, 2, GSRect{0, 0, 128, 64}), (GSRect{0, 0, 0, 0}));
	EXPECT_TRUE(fakegs::Logged("Uneven pages mess up sbp 40 dbp 0 spgw 2 dpgw 3"));
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 3, PSMCT32, valid, 64, PSMCT32, 2, GSRect{0, 0, 128, 64}, true),
		(GSRect{0, 0, 192, 64}));

	// Past the target's row width the result takes the next page row too.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 2, PSMCT32, valid, 32, PSMCT32, 3, GSRect{0, 0, 128, 64}, true),
		(GSRect{0, 0, 128, 96}));
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 2, PSMCT32, valid, 3 * 32, PSMCT32, 2, GSRect{64, 0, 128, 32}),
		(GSRect{0, 64, 64, 96}));

	// A rectangle that converts to nothing.
	EXPECT_EQ(cache->TranslateAlignedRectByPage(0, 0x3FF, 1, PSMCT32, valid, 0, PSMCT16, 1, GSRect{0, 0, 0, 0}), (GSRect{0, 0, 0, 0}));
	EXPECT_TRUE(fakegs::Logged("Error translating rect"));
}

TEST_F(CacheTest, PageLayoutOffsetsAndTheirCache)
{
	const TC::LayoutOffsetKey key{{PSMCT32, 32, 1, GSRect{0, 0, 64, 32}}, {PSMCT32, 0, 1, GSRect{0, 0, 64, 128}}};
	const TC::LayoutOffset lo = cache->TranslateRectByPageLayout(key);
	ASSERT_TRUE(lo.is_valid);
	EXPECT_EQ(lo.b2a_offset, (GSRect{0, 32, 64, 64}));
	const TC::LayoutOffsetKey apart{{PSMCT32, 0x2000, 1, GSRect{0, 0, 64, 32}}, {PSMCT32, 0, 1, GSRect{0, 0, 64, 128}}};
	EXPECT_FALSE(cache->TranslateRectByPageLayout(apart).is_valid);

	// Clean targets translate; a dirty area over the result refuses it.
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 128);
	EXPECT_TRUE(cache->TranslateRectToTargetIfClean(32, 1, PSMCT32, GSRect{0, 0, 64, 32}, t).is_valid);
	t->dirty.push_back(GSDirtyRect(GSRect{0, 96, 64, 128}, PSMCT32, 1, 0xF, false));
	EXPECT_TRUE(cache->TranslateRectToTargetIfClean(32, 1, PSMCT32, GSRect{0, 0, 64, 32}, t).is_valid);
	t->dirty.push_back(GSDirtyRect(GSRect{0, 40, 64, 48}, PSMCT32, 1, 0xF, false));
	EXPECT_FALSE(cache->TranslateRectToTargetIfClean(32, 1, PSMCT32, GSRect{0, 0, 64, 32}, t).is_valid);

	// The cache is emptied rather than grown past 65535 entries.
	for (s32 i = 0; i < 65600; i++)
		cache->TranslateRectByPageLayout({{PSMCT32, 0, 1, GSRect{0, 0, 8, 8}}, {PSMCT32, 0, 1, GSRect{0, 0, 64, 8 + i}}});
	EXPECT_LE(cache->layout_offset_cache.size(), 65535u);
	EXPECT_GT(cache->layout_offset_cache.size(), 0u);
}
