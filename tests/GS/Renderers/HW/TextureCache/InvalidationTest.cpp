// Guest writes to local memory: dirty areas of targets against the block
// model, source invalidation, and the rules that drop targets.

#include "TexCacheFixture.h"

#include "GS/Util/GSUtil.h"

#include <random>
#include <set>

using namespace texcache;

namespace
{
	// Collects the addresses of the blocks that a half-open rectangle touches in a buffer of the
	// given base, width and format. Each step goes to the next block boundary, not a full block
	// further, so an unaligned start skips nothing: with blocks 8 wide, x goes from 10 to 16. The
	// set drops repeated addresses.
	std::set<u32> Blocks(u32 bp, u32 bw, u32 psm, const GSRect& r)
	{
		const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
		const GSOffset off(bp, bw, psm);
		std::set<u32> out;
		for (s32 y = r.top; y < r.bottom; y = (y / info.blockSize.y + 1) * info.blockSize.y)
			for (s32 x = r.left; x < r.right; x = (x / info.blockSize.x + 1) * info.blockSize.x)
				out.insert(static_cast<u32>(off.GetBlockPointer(x, y, bp, bw)));
		return out;
	}
} // namespace

// Checks random writes against the block model in both directions. A written block that the target
// holds must be dirty, and a dirty block must lie in a page the write touched. The second rule is
// looser because a dirty rectangle in the target's format may cover more blocks than were written.
TEST_F(CacheTest, DirtyRectsForWritesCoverTheWrittenBlocks)
{
	// The fixed seed repeats the same trials on each run, so a failure can be reproduced.
	std::mt19937 rng(90210);
	constexpr u32 target_formats[] = {PSMCT32, PSMCT24, PSMCT16, PSMZ32, PSMZ16};
	constexpr u32 write_formats[] = {PSMCT32, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMZ32, PSMZ16, PSMT8H};
	for (int trial = 0; trial < 400; trial++)
	{
		const u32 tpsm = target_formats[rng() % std::size(target_formats)];
		const u32 wpsm = write_formats[rng() % std::size(write_formats)];
		const GSPsmInfo& ti = GSLocalMemory::PsmInfo(tpsm);
		const u32 tbw = 1 + rng() % 4;
		const u32 tbp = (rng() % 256) * 32;
		const int type = GSLocalMemory::PsmInfo(tpsm).isDepth ? TC::DepthStencil : TC::RenderTarget;
		TC::Target* t = AddTarget(type, tbp, s32(tbw * 64), ti.pageSize.y * 4, 1.0f, tpsm);
		t->TEX0.TBW = tbw;
		t->end_block = GSLocalMemory::GetEndBlockAddress(tbp, tbw, tpsm, t->valid_rect);

		const GSPsmInfo& wi = GSLocalMemory::PsmInfo(wpsm);
		// Widths count 64 pixels, so the factor keeps the buffer a whole number of pages wide: a
		// format with pages of 128 pixels gets 2, 4 or 6.
		const u32 wbw = std::max<u32>(1, (1 + rng() % 3) * (wi.pageSize.x / 64));
		// The write starts zero to five pages after the target's base. One time in four a further
		// 0 to 31 blocks are added, which covers bases off a page boundary.
		const u32 wbp = tbp + (rng() % 6) * 32 + ((rng() % 4 == 0) ? rng() % 32 : 0);
		const s32 l = s32(rng() % (wbw * 64)), top = s32(rng() % 64);
		// Sides are 1 to 96 pixels, so the rectangle is never empty, though it may run past the
		// right edge of its buffer.
		const GSRect r{l, top, l + 1 + s32(rng() % 96), top + 1 + s32(rng() % 96)};

		cache->AddDirtyRectForWrite(wbp, wpsm, wbw, t, r);
		std::set<u32> dirty_blocks;
		for (const GSDirtyRect& d : t->dirty)
		{
			// The rectangle is kept in the target's format, while its channels are those of the
			// format written.
			EXPECT_EQ(d.psm, tpsm);
			EXPECT_EQ(d.rgba, GSUtil::GetChannelMask(wpsm));
			const std::set<u32> b = Blocks(tbp, tbw, tpsm, d.rect);
			dirty_blocks.insert(b.begin(), b.end());
		}
		const std::set<u32> held = Blocks(tbp, tbw, tpsm, t->valid_rect);
		for (u32 b : Blocks(wbp, wbw, wpsm, r))
		{
			// Blocks that the write puts outside the target's valid area need no dirty rectangle.
			if (held.count(b))
			{
				ASSERT_TRUE(dirty_blocks.count(b)) << "block " << b << " of a write in psm " << wpsm << " over a target in psm " << tpsm;
			}
		}
		// Nothing dirtied outside the pages the write touched.
		std::set<u32> written_pages;
		// A page is 32 blocks, so shifting a block address right by 5 gives its page.
		for (u32 b : Blocks(wbp, wbw, wpsm, r))
			written_pages.insert(b >> 5);
		for (u32 b : dirty_blocks)
			ASSERT_TRUE(written_pages.count(b >> 5)) << "page " << (b >> 5);
		cache->RemoveTarget(t);
	}
}

TEST_F(CacheTest, RowsThatWritesDirty)
{
	struct Case
	{
		const char* what;
		u32 wbp, wpsm, wbw;
		// This rectangle is in pixels of the written buffer, while the wanted ones are in pixels
		// of the target. Block 64 is page 2, which at two pages a row is column 0 of row 1, hence
		// y from 32 to 64.
		GSRect r;
		std::vector<GSRect> want;
	};
	// A 128 x 96 PSMCT32 target at block 0, width 2 (two pages a row).
	const Case cases[] = {
		{"second page, same format", 32, PSMCT32, 1, {0, 0, 64, 32}, {{64, 0, 128, 32}}},
		{"third page lands on the next row", 64, PSMCT32, 1, {0, 0, 64, 32}, {{0, 32, 64, 64}}},
		{"one 16-bit page is one 32-bit page", 0, PSMCT16, 1, {0, 0, 64, 64}, {{0, 0, 64, 32}}},
		{"one block", 0, PSMCT32, 2, {8, 8, 16, 16}, {{8, 8, 16, 16}}},
		{"the whole target", 0, PSMCT32, 2, {0, 0, 128, 96}, {{0, 0, 128, 96}}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		TC::Target* t = AddTarget(TC::RenderTarget, 0, 128, 96);
		t->TEX0.TBW = 2;
		t->end_block = GSLocalMemory::GetEndBlockAddress(0, 2, PSMCT32, t->valid_rect);
		cache->AddDirtyRectForWrite(c.wbp, c.wpsm, c.wbw, t, c.r);
		std::vector<GSRect> got;
		for (const GSDirtyRect& d : t->dirty)
			got.push_back(d.rect);
		// Whole lists are compared, so an extra, split or reordered rectangle fails too.
		EXPECT_EQ(got, c.want);
		cache->RemoveTarget(t);
	}
}

TEST_F(CacheTest, UploadsInvalidateSourcesPageByPage)
{
	cache->settings.TexturePreloadLevel = 0; // sources keep per-block validity
	TC::Source* s = AddSource(0, PSMCT32, 8, 8); // 256 x 256, 32 pages
	s->SetPages();
	cache->source_map.RemoveFromPages(s);
	cache->source_map.Add(s);
	// One word for each page and one bit for each block: 512 words of 32 bits span the 16384
	// blocks of local memory, so index 1 below is page 1.
	s->valid_bits = std::make_unique<u32[]>(512);
	for (int i = 0; i < 512; i++)
		s->valid_bits[i] = 0xFFFFFFFF;
	s->complete = 1;

	// One page written: the source stays, only that page's blocks are invalid.
	cache->InvalidateVideoMem(GSOffset(0, 4, PSMCT32), GSRect{64, 0, 128, 32}, true);
	ASSERT_TRUE(HasSource(s));
	// The source survives but no longer counts as complete, since page 1 has lost its valid
	// blocks.
	EXPECT_EQ(s->complete, 0);
	EXPECT_EQ(s->valid_bits[1], 0u);
	EXPECT_EQ(s->valid_bits[0], 0xFFFFFFFFu);
	EXPECT_EQ(s->valid_bits[2], 0xFFFFFFFFu);

	// A format sharing no bits leaves it alone; without the target flag, a source in the written range goes.
	cache->InvalidateVideoMem(GSOffset(0, 4, PSMT8H), GSRect{0, 0, 64, 32}, true);
	EXPECT_TRUE(HasSource(s));
	s->valid_bits[0] = 0xFFFFFFFF;
	cache->InvalidateVideoMem(GSOffset(0, 4, PSMCT32), GSRect{0, 0, 64, 32}, false);
	EXPECT_FALSE(HasSource(s));

	// No partial invalidation: a repeating source is dropped.
	cache->settings.UserHacks_DisablePartialInvalidation = true;
	TC::Source* rep = AddSource(0x800, PSMCT32, 8, 8);
	rep->repeating = true;
	// The target flag is set, as in the first write above that spared its source, and just one 8 x
	// 8 block is written, yet the repeating source goes as a whole.
	cache->InvalidateVideoMem(GSOffset(0x800, 4, PSMCT32), GSRect{0, 0, 8, 8}, true);
	EXPECT_FALSE(HasSource(rep));
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, UploadsDirtyOrDropTargets)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64);
	t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
	const GSOffset off(0, 1, PSMCT32);
	cache->InvalidateVideoMem(off, GSRect{0, 0, 64, 32}, true);
	// The lower page row is still untouched, so the target must stay until the second write covers
	// the rest.
	ASSERT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_EQ(t->dirty.size(), 1u);
	cache->InvalidateVideoMem(off, GSRect{0, 32, 64, 64}, true); // merged: one rectangle over everything
	EXPECT_EQ(TargetCount(TC::RenderTarget), 0u);

	// An alpha-only write over a full-colour target keeps it and clears its alpha.
	TC::Target* c32 = AddTarget(TC::RenderTarget, 0x100, 64, 64);
	c32->valid_rgb = c32->valid_alpha_low = c32->valid_alpha_high = true;
	// PSMT8H occupies the top 8 bits of each 32-bit pixel, so both alpha halves are overwritten
	// and the colour is not.
	cache->InvalidateVideoMem(GSOffset(0x100, 1, PSMT8H), GSRect{0, 0, 64, 64}, true);
	ASSERT_EQ(TargetCount(TC::RenderTarget), 1u);
	EXPECT_FALSE(c32->valid_alpha_low);
	EXPECT_FALSE(c32->valid_alpha_high);
	EXPECT_TRUE(c32->valid_rgb);

	// Alpha-only writes over a 24-bit target clear the alpha they write.
	TC::Target* c24 = AddTarget(TC::RenderTarget, 0x200, 64, 64, 1.0f, PSMCT24);
	c24->valid_alpha_low = c24->valid_alpha_high = true;
	// PSMT4HH writes the top 4 bits only, so the low half of the alpha stays valid.
	cache->InvalidateVideoMem(GSOffset(0x200, 1, PSMT4HH), GSRect{0, 0, 64, 64}, true);
	EXPECT_FALSE(c24->valid_alpha_high);
	EXPECT_TRUE(c24->valid_alpha_low);
	ExpectCountersMatchHeld();
}

TEST_F(CacheTest, TargetsAtABaseKeepWhatAMaskedWriteLeaves)
{
	struct Case
	{
		// Bits set in the mask are protected from the write. With PSMCT24 a mask of 0x00FFFFFF
		// already covers each bit the format can write, so nothing is lost.
		u32 psm, fbmsk;
		// The last three are compared only where the target is kept.
		bool kept, low, high, rgb;
	};
	constexpr Case cases[] = {
		{PSMCT32, 0, false, false, false, false},
		{PSMCT32, 0xFF000000, true, true, true, false}, // colour written, alpha kept
		{PSMCT32, 0x00FFFFFF, true, false, false, true},
		{PSMCT32, 0xFFFFFFFF, true, true, true, true},
		{PSMCT24, 0x00FFFFFF, true, true, true, true},
		{PSMCT16, 0xFFFFFFFF, false, false, false, false},
	};
	for (const Case& c : cases)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0x40, 64, 32);
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		cache->InvalidateTargetsOfTypeAtBP(TC::RenderTarget, 0x40, c.psm, c.fbmsk, false);
		// Stops the test on a mismatch, before the checks below could read a target that has been
		// removed.
		ASSERT_EQ(TargetCount(TC::RenderTarget) == 1, c.kept) << c.psm << " " << c.fbmsk;
		if (c.kept)
		{
			EXPECT_EQ(t->valid_alpha_low, c.low);
			EXPECT_EQ(t->valid_alpha_high, c.high);
			EXPECT_EQ(t->valid_rgb, c.rgb);
			cache->RemoveTarget(t);
		}
	}
}

TEST_F(CacheTest, DirtyBookkeeping)
{
	TC::Target* t = AddTarget(TC::RenderTarget, 0, 64, 64);
	t->AddDirtyRectangle(GSRect{0, 0, 64, 16}, PSMCT32, 1, 15);
	t->AddDirtyRectangle(GSRect{0, 8, 64, 32}, PSMCT32, 1, 15); // overlapping rows merge
	ASSERT_EQ(t->dirty.size(), 1u);
	EXPECT_EQ(t->dirty[0].rect, (GSRect{0, 0, 64, 32}));
	t->AddDirtyRectangle(GSRect{8, 8, 16, 16}, PSMCT32, 1, 15); // inside: nothing added
	EXPECT_EQ(t->dirty.size(), 1u);
	// Mask 7 is colour without alpha. Merging it with the entry of mask 15 would lose which
	// channels each area needs.
	t->AddDirtyRectangle(GSRect{0, 40, 8, 48}, PSMCT32, 1, 7); // another mask stays apart
	EXPECT_EQ(t->dirty.size(), 2u);
	// Rows 32 to 64 are not covered for all channels, so the target is only partly dirty.
	EXPECT_FALSE(t->IsFullyDirty(15));

	t->dirty.clear();
	t->AddDirtyRectangle(GSRect{0, 0, 64, 64}, PSMCT32, 1, 15);
	EXPECT_TRUE(t->IsFullyDirty(15));

	// A 24-bit target read with alpha is relabelled and its alpha comes from local memory.
	TC::Target* rgb = AddTarget(TC::RenderTarget, 0x100, 64, 32, 1.0f, PSMCT24);
	rgb->valid_rgb = true;
	// More than a query: the call changes the target's format to PSMCT32 and marks its alpha dirty
	// (channel bit 8), so the checks that follow depend on it having run.
	EXPECT_TRUE(rgb->HasValidBitsForFormat(PSMCT32, true, true));
	EXPECT_EQ(rgb->TEX0.PSM, PSMCT32);
	EXPECT_EQ(rgb->dirty.GetDirtyChannels(), 8u);
	EXPECT_FALSE(rgb->HasValidBitsForFormat(PSMT4HH, false, true));
}

// Each row gives the read's base, width, format and rectangle, then the target's base, format and
// width. In the second row the read has 2 pages a row against the target's 4: its second page row
// starts at page 3, which in the target is still row 0, so no single rectangle fits. With one page
// row the same read translates.
TEST_F(CacheTest, CanTranslateReadRules)
{
	struct Case
	{
		u32 bp, bw, psm;
		GSRect r;
		u32 tbp, tpsm, tbw;
		bool ok;
	};
	constexpr Case cases[] = {
		{0, 4, PSMCT32, {0, 0, 256, 32}, 0, PSMCT32, 4, true},
		{32, 2, PSMCT32, {0, 0, 128, 64}, 0, PSMCT32, 4, false}, // fewer pages per row, taller than a page
		{32, 2, PSMCT32, {0, 0, 128, 32}, 0, PSMCT32, 4, true},  // one page row
		{5, 4, PSMCT32, {0, 0, 8, 8}, 0, PSMCT16, 4, false},     // unaligned base, other depth
		{0, 2, PSMCT16, {8, 0, 64, 64}, 0, PSMCT32, 2, false},   // other depth, origin inside a page
		{0, 2, PSMCT16, {0, 0, 128, 128}, 0, PSMCT32, 2, true},
	};
	for (const Case& c : cases)
		EXPECT_EQ(TC::CanTranslateRead(c.bp, c.bw, c.psm, c.r, c.tbp, c.tpsm, c.tbw), c.ok)
			<< c.bp << " " << c.bw << " " << c.psm << " rect " << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
}
