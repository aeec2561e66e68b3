// Block-range overlap against a brute-force block model, and the validity,
// drawn-area, channel and alpha-correction bookkeeping of targets.

#include "TexCacheFixture.h"

#include <random>
#include <set>

using namespace texcache;

namespace
{
	// The blocks a rectangle touches, one probe per block, from the local-memory addressing itself.
	std::set<u32> BlocksOf(u32 bp, u32 bw, u32 psm, const GSRect& r)
	{
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
		const GSOffset off(bp, bw, psm);
		std::set<u32> blocks;
		const s32 bx = info.blockSize.x, by = info.blockSize.y;
		// Each step jumps to the next block boundary, so a rectangle that starts mid-block still
		// probes each block once: with 8-row blocks and a top of 5 the probes fall on rows 5, 8,
		// 16 and so on.
		for (s32 y = r.top; y < r.bottom; y = (y / by + 1) * by)
			for (s32 x = r.left; x < r.right; x = (x / bx + 1) * bx)
				blocks.insert(static_cast<u32>(off.GetBlockPointer(x, y, bp, bw)));
		// A page-aligned end counts its whole last page.
		if (!r.empty() && r.right % info.pageSize.x == 0 && r.bottom % info.pageSize.y == 0)
		{
			// Clearing the low five bits gives the first of the 32 blocks of that page, so a last
			// block of 45 adds blocks 32 to 63. The mask below wraps them at the end of memory.
			const u32 last = static_cast<u32>(off.GetBlockPointer(r.right - 1, r.bottom - 1, bp, bw)) & ~31u;
			for (u32 b = 0; b < 32; b++)
				blocks.insert((last + b) & 0x3FFF);
		}
		return blocks;
	}

	// Both ends are inclusive. Blocks are numbered 0 to 16383 while the end may run past that, so
	// each block is also tried one memory size higher: block 3 meets 16380..16390 as 16387.
	bool RangeMeets(u32 start, u32 end, const std::set<u32>& blocks)
	{
		for (u32 b : blocks)
			if ((start <= b && b <= end) || (start <= b + 16384 && b + 16384 <= end))
				return true;
		return false;
	}

	constexpr u32 kFormats[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMZ32, PSMZ24, PSMZ16, PSMZ16S};
} // namespace

TEST_F(CacheTest, CheckOverlapAgreesWithTheBlockModel)
{
	// The fixed seed makes a failing trial repeatable. Adding, dropping or reordering a draw
	// changes every trial after it.
	std::mt19937 rng(4242);
	int exact_cases = 0;
	for (int trial = 0; trial < 4000; trial++)
	{
		const u32 psm = kFormats[rng() % std::size(kFormats)];
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
		// The width counts units of 64 pixels and is kept to whole pages: a format with 128-pixel
		// pages gets 2, 4 and so on up to 18. A draw of 0 becomes 1.
		const u32 bw = std::max<u32>(1, rng() % 10) * (info.pageSize.x / 64);
		// Bases near the end of memory make the rectangle wrap.
		const u32 bp = (rng() % 4 == 0) ? 16384 - 1 - rng() % 200 : rng() % 16384;
		const s32 width = static_cast<s32>(bw * 64);
		const bool full_rows = rng() % 3 == 0;
		GSRect r;
		if (full_rows)
		{
			const s32 py = info.pageSize.y;
			const s32 top = (rng() % 4) * py;
			// One to three full page rows across the whole buffer width leave no holes between
			// blocks, which the exact comparison further down relies on.
			r = {0, top, width, top + s32(1 + rng() % 3) * py};
		}
		else
		{
			const s32 l = s32(rng() % width), t = s32(rng() % 256);
			// The added 1 keeps the rectangle from being empty, and the modulo keeps its right
			// edge within the buffer: the largest right edge is exactly the width.
			r = {l, t, l + 1 + s32(rng() % (width - l)), t + 1 + s32(rng() % 128)};
		}
		const std::set<u32> blocks = BlocksOf(bp, bw, psm, r);
		const u32 start = rng() % 16384;
		// The end is left unwrapped, up to 599 past the start, so some ranges cross the end of
		// memory.
		const u32 end = start + rng() % 600;
		const bool model = RangeMeets(start, end, blocks);
		const bool ours = TC::CheckOverlap(start, end, bp, bw, psm, r);
		// The corner test may see a gap between blocks as covered, never the reverse.
		if (model)
		{
			ASSERT_TRUE(ours) << "psm " << psm << " bw " << bw << " bp " << bp << " rect " << r.left << "," << r.top << "," << r.right
							  << "," << r.bottom << " range " << start << ".." << end;
		}
		// Whole page rows cover a contiguous run, where the two must agree exactly.
		if (full_rows)
		{
			exact_cases++;
			ASSERT_EQ(ours, model) << "psm " << psm << " bw " << bw << " bp " << bp << " rows " << r.top << ".." << r.bottom << " range "
								   << start << ".." << end;
		}
	}
	// About a third of the 4000 trials use full rows. This bound fails if a change to the draws
	// leaves the exact comparison hardly exercised.
	EXPECT_GT(exact_cases, 1000);

	// A reversed range never overlaps.
	EXPECT_FALSE(TC::CheckOverlap(100, 50, 0, 1, PSMCT32, GSRect{0, 0, 64, 32}));
}

TEST_F(CacheTest, TargetOverlapsFollowsItsWrappedRange)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 16352, 64, 64); // two pages: 16352..16383 and 0..31
	// The end is stored wrapped: 16352 + 63 = 16415, which is 31 modulo 16384. An end below the
	// base therefore marks a range that wraps.
	EXPECT_LT(t->end_block, 32u);
	EXPECT_TRUE(t->Overlaps(0, 1, PSMCT32, GSRect{0, 0, 8, 8}));
	EXPECT_FALSE(t->Overlaps(64, 1, PSMCT32, GSRect{0, 0, 8, 8}));
}

TEST_F(CacheTest, ValidityAndDrawnArea)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64);
	// With an all-zero valid area the first update is taken as it stands, even though resizing is
	// not allowed.
	t->valid_rect = {0, 0, 0, 0};
	t->UpdateValidity(GSRect{0, 0, 64, 32}, false);
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, 32}));
	// The end block is inclusive: 64x32 pixels of a 32-bit format fill one page, blocks 0 to 31.
	EXPECT_EQ(t->end_block, 31u);
	t->UpdateValidity(GSRect{0, 0, 64, 64}, false); // no growth without can_resize
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, 32}));
	// Growth is a union, so rows 16 to 64 joined to rows 0 to 32 give 0 to 64.
	t->UpdateValidity(GSRect{0, 16, 64, 64}, true);
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 64, 64}));
	EXPECT_EQ(t->end_block, 63u);

	t->UpdateDrawnArea(GSRect{8, 8, 200, 200});
	EXPECT_EQ(t->drawn_rect, (GSRect{8, 8, 64, 64})); // clipped into the valid area
	// With false, a drawn area that already exists is left alone; with true, the next call merges
	// the new rectangle into it.
	t->UpdateDrawnArea(GSRect{0, 0, 16, 16}, false);
	EXPECT_EQ(t->drawn_rect, (GSRect{8, 8, 64, 64}));
	t->UpdateDrawnArea(GSRect{0, 0, 16, 16}, true);
	EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 64, 64}));

	// Shrinking the valid area cuts the drawn area too, which keeps it inside.
	t->ResizeValidity(GSRect{0, 0, 32, 32});
	EXPECT_EQ(t->valid_rect, (GSRect{0, 0, 32, 32}));
	EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 32, 32}));
	t->ResizeDrawnArea(GSRect{0, 0, 16, 8});
	EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 16, 8}));

	// An all-zero valid area ignores a resize, drawn area included.
	t->valid_rect = {0, 0, 0, 0};
	t->ResizeValidity(GSRect{0, 0, 4, 4});
	EXPECT_EQ(t->drawn_rect, (GSRect{0, 0, 16, 8}));
}

TEST_F(CacheTest, ValidChannelsFollowTheWrittenFormat)
{
	struct Case
	{
		// Set bits in fbmsk are bits not written. 0x0F000000 blocks the low half of alpha, so only
		// that flag stays off; 0xF0FFFFFF lets nothing but that half through. The 16-bit rows
		// expect all three flags even with every bit masked.
		u32 psm, fbmsk;
		bool low, high, rgb;
	};
	constexpr Case cases[] = {
		{PSMCT32, 0, true, true, true},
		{PSMCT32, 0x0F000000, false, true, true},
		{PSMCT32, 0xF0FFFFFF, true, false, false},
		{PSMCT24, 0, false, false, true},
		{PSMCT24, 0x00FFFFFF, false, false, false},
		{PSMCT16, 0xFFFFFFFF, true, true, true},
		{PSMZ16, 0xFFFFFFFF, true, true, true},
	};
	for (const Case& c : cases)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
		t->UpdateValidChannels(c.psm, c.fbmsk);
		EXPECT_EQ(t->valid_alpha_low, c.low) << c.psm << " " << c.fbmsk;
		EXPECT_EQ(t->valid_alpha_high, c.high) << c.psm << " " << c.fbmsk;
		EXPECT_EQ(t->valid_rgb, c.rgb) << c.psm << " " << c.fbmsk;
		// Never cleared by a later write.
		t->UpdateValidChannels(PSMCT32, 0xFFFFFFFF);
		EXPECT_EQ(t->valid_rgb, c.rgb);
		cache->RemoveTarget(t);
	}
}

TEST_F(CacheTest, AlphaCorrectionConvertsOnlyWithAlpha)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32, 2.0f);
	GSTexture* before = t->texture;
	// With no alpha above 0 there is nothing to convert: only the mark changes, without a draw or
	// a new texture.
	t->alpha_max = 0;
	t->RTACorrect();
	EXPECT_TRUE(t->alpha_corrected);
	EXPECT_EQ(t->texture, before);
	EXPECT_TRUE(dev->stretchSelectors.empty());

	t->alpha_max = 128;
	t->RTADecorrect();
	EXPECT_FALSE(t->alpha_corrected);
	ASSERT_EQ(dev->stretchSelectors.size(), 1u);
	EXPECT_EQ(dev->stretchSelectors[0].Shader(), ShaderConvert::RTA_DECORRECTION);
	EXPECT_EQ(dev->stretchSelectors[0].Mask(), 15);
	EXPECT_NE(t->texture, before);
	EXPECT_EQ(t->texture->GetSize(), before->GetSize());
	t->RTACorrect();
	EXPECT_EQ(dev->stretchSelectors.back().Shader(), ShaderConvert::RTA_CORRECTION);

	// Depth targets are never converted.
	TC::Target* z = AddTarget(TC::DepthStencil, 0x100, 64, 32);
	// High alpha shows that the target's type, not its alpha, prevents the conversion.
	z->alpha_max = 255;
	z->RTACorrect();
	EXPECT_FALSE(z->alpha_corrected);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, AFailedAlphaConversionKeepsTheFormTheTextureHolds)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 32);
	t->alpha_max = 128;
	GSTexture* const before = t->texture;
	for (const bool correct : {true, false})
	{
		SCOPED_TRACE(correct);
		// Starting from the opposite form gives each call a real conversion to attempt.
		t->alpha_corrected = !correct;
		g_gs_device->PurgePool();
		// The purge leaves no pooled texture to fall back on, and two failures cover the first try
		// and its retry.
		dev->failNextSurfaces = 2;
		EXPECT_FALSE(correct ? t->RTACorrect() : t->RTADecorrect());
		// Failures left over would hit the surface that AddTarget needs below.
		dev->failNextSurfaces = 0;
		EXPECT_EQ(t->alpha_corrected, !correct) << "the mark still says what the texture holds";
		EXPECT_EQ(t->texture, before);
		EXPECT_TRUE(fakegs::Logged("alpha conversion"));
	}
	// A move between that target and one holding plain alpha is left to local memory.
	t->alpha_corrected = true;
	TC::Target* d = AddTarget(TC::RenderTarget, 0x800, 64, 32);
	g_gs_device->PurgePool();
	dev->failNextSurfaces = 4;
	EXPECT_FALSE(cache->Move({.SBP = 0, .SBW = 1, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x800, .DBW = 1, .DPSM = PSMCT32, .dx = 8, .dy = 8,
		.w = 16, .h = 16}));
	dev->failNextSurfaces = 0;
	EXPECT_TRUE(t->alpha_corrected);
	EXPECT_FALSE(d->alpha_corrected);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, InsideAgreesWithTheBlockModel)
{
	std::mt19937 rng(515);
	for (int trial = 0; trial < 3000; trial++)
	{
		const u32 psm = kFormats[rng() % std::size(kFormats)];
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
		const u32 bw = std::max<u32>(1, rng() % 6) * (info.pageSize.x / 64);
		const u32 tbp = (rng() % 4 == 0) ? 16384 - 32 * (1 + rng() % 8) : (rng() % 512) * 32;
		TC::Surface range;
		range.TEX0.TBP0 = tbp;
		// The inclusive end lies 1 to 24 pages on and is stored wrapped: base 16352 with two pages
		// ends at 31, which unwraps to 16415 for the model.
		range.end_block = (tbp + 32 * (1 + rng() % 24) - 1) & 0x3FFF;
		const u32 end = range.UnwrappedEndBlock();
		const u32 bp = (tbp + (rng() % 16) * 32) & 0x3FFF;
		const s32 width = static_cast<s32>(bw * 64);
		const s32 l = s32(rng() % width), t = s32(rng() % 96);
		const GSRect r{l, t, l + 1 + s32(rng() % (width - l)), t + 1 + s32(rng() % 96)};

		// The target record only needs its base and end for this question.
		TC::Target* target = AddTarget(TC::RenderTarget, tbp, 64, 32);
		// The random end replaces the one AddTarget gave, so the range no longer matches the 64x32
		// texture.
		target->end_block = range.end_block;
		const bool inside = target->Inside(bp, bw, psm, r);
		bool all_in = true;
		for (u32 b : BlocksOf(bp, bw, psm, r))
		{
			// Blocks below the base are taken as lying past the wrap: for base 16352 and end
			// 16415, block 5 counts as 16389 and is inside.
			const u32 u = b < tbp ? b + 16384 : b;
			all_in = all_in && u >= tbp && u <= end;
		}
		// Inside never claims a rectangle that reaches outside the range.
		if (inside)
		{
			// Only this direction is checked; Inside may still refuse a rectangle that the model
			// finds wholly within the range.
			ASSERT_TRUE(all_in) << "psm " << psm << " bw " << bw << " bp " << bp << " range " << tbp << ".." << end << " rect " << r.left << ","
								<< r.top << "," << r.right << "," << r.bottom;
		}
		cache->RemoveTarget(target);
	}
}

// The texture a target's alpha is converted into holds the whole old one converted, what it loaded
// past the valid area too: a later read or growth there finds those pixels, not black.
TEST_F(CacheTest, AnAlphaConversionKeepsThePixelsPastTheValidArea)
{
	dev->convertStretches = true;
	for (const float scale : {1.0f, 2.0f})
	{
		SCOPED_TRACE(scale);
		TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64, scale);
		// The texture has 64 rows but only the upper 32 are valid, so the lower half holds the
		// pixels this test is about.
		t->valid_rect = {0, 0, 64, 32};
		t->alpha_max = 128;
		auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
		tex->Commit();
		// Alpha runs from 0 to 128, the range that comes back unchanged from a correction and its
		// reverse. Row and column sit in the colour bytes, so a shifted or stretched copy shows up
		// as well.
		const auto texel = [](int x, int y) { return (static_cast<u32>(y % 129) << 24) | (static_cast<u32>(y) << 8) | static_cast<u32>(x); };
		for (int y = 0; y < tex->GetHeight(); y++)
			for (int x = 0; x < tex->GetWidth(); x++)
				*tex->Pixel(x, y) = texel(x, y);
		ASSERT_TRUE(t->RTACorrect());
		auto* corrected = static_cast<fakegs::FakeTexture*>(t->texture);
		// Rows 31 and 32 lie on either side of the valid edge; at scale 2 they are texture rows 62
		// and 64.
		for (const int y : {0, 31, 32, 63})
		{
			const int sy = static_cast<int>(y * scale);
			EXPECT_EQ(*corrected->Pixel(5, sy), fakegs::FakeDevice::ConvertTexel(ShaderConvert::RTA_CORRECTION, texel(5, sy))) << y;
		}
		ASSERT_TRUE(t->RTADecorrect());
		// Each conversion replaces the texture, so the pointer has to be fetched again.
		auto* plain = static_cast<fakegs::FakeTexture*>(t->texture);
		for (int y = 0; y < plain->GetHeight(); y += 7)
			EXPECT_EQ(*plain->Pixel(60, y), texel(60, y)) << y;
		cache->RemoveTarget(t);
	}
}
