// Local-to-local moves done between targets on the GPU and read back give the
// same local memory as the GS state's own copy.

#include "LocalMemoryChecks.h"
#include "TexCacheFixture.h"

#include <random>

using namespace texcache;

namespace
{
	class Moves : public CacheTest
	{
	protected:
		void SetUp() override
		{
			CacheTest::SetUp();
			dev->convertStretches = true;
		}
		GSLocalMemory& Mem() { return g_gs_renderer->mem; }

		// Makes a target whose texture holds what local memory holds now, so memory must be filled
		// before the call. The whole valid area is queued as one dirty rectangle and Update
		// uploads it.
		TC::Target* Loaded(int type, u32 bp, u32 bw, u32 psm, int w, int h)
		{
			TC::Target* t = AddTarget(type, bp, w, h, 1.0f, psm);
			t->TEX0.TBW = bw;
			// The end block depends on the buffer width, so it is worked out again once TBW is
			// replaced.
			t->end_block = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, t->valid_rect);
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			// Mask 15 uploads all four channels; the rectangle carries the same width and format
			// as the target, so each pixel comes from its own address.
			t->dirty.push_back(GSDirtyRect(t->valid_rect, psm, bw, 15, false));
			t->Update();
			return t;
		}

	};
} // namespace

// Each case runs the same move twice from the same random memory, once through the cache and once
// with CpuMove, and compares all of local memory. A stray write outside the destination therefore
// fails as surely as a wrong pixel inside it.
TEST_F(Moves, GpuMoveMatchesTheLocalMemoryCopy)
{
	struct Case
	{
		const char* what;
		u32 sbp, spsm, dbp, dpsm;
		int sx, sy, dx, dy, w, h;
		bool no_copy_within;
	};
	// In the overlapping case the source covers (0,0) to (32,16) and the destination (8,4) to
	// (40,20), so copying in place could read pixels already overwritten.
	const Case cases[] = {
		{"between targets", 0, PSMCT32, 0x400, PSMCT32, 8, 8, 16, 24, 40, 24, false},
		{"overlapping, one target", 0, PSMCT32, 0, PSMCT32, 0, 0, 8, 4, 32, 16, false},
		{"apart in one target, no copy within a texture", 0, PSMCT32, 0, PSMCT32, 0, 0, 64, 32, 32, 16, true},
		{"colour into depth", 0, PSMCT32, 0x400, PSMZ32, 0, 0, 0, 0, 64, 32, false},
		{"16-bit", 0, PSMCT16, 0x400, PSMCT16, 16, 8, 0, 16, 48, 32, false},
	};
	// The fixed seed gives the same memory on every run, so a failure can be repeated.
	std::mt19937 rng(77);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		dev->MutableFeatures().no_copy_within_texture = c.no_copy_within;
		u32* words = Mem().vm32();
		for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
			words[i] = rng();
		const std::vector<u8> before(Mem().memory, Mem().memory + GSLocalMemory::Size);

		// Two pages high: 64 rows for PSMCT32 and 128 for PSMCT16. With two pages across that is
		// four pages, or 0x80 blocks, well short of the second base at 0x400.
		const int sh = GSLocalMemory::PsmInfo(c.spsm).pageSize.y * 2;
		TC::Target* s = Loaded(TC::RenderTarget, c.sbp, 2, c.spsm, 128, sh);
		// With equal bases the one target is both source and destination, and a second must not be
		// made over it.
		if (c.dbp != c.sbp)
			Loaded(GSLocalMemory::PsmInfo(c.dpsm).isDepth ? TC::DepthStencil : TC::RenderTarget, c.dbp, 2, c.dpsm, 128,
				GSLocalMemory::PsmInfo(c.dpsm).pageSize.y * 2);
		ASSERT_TRUE(cache->Move({.SBP = c.sbp, .SBW = 2, .SPSM = c.spsm, .sx = c.sx, .sy = c.sy, .DBP = c.dbp, .DBW = 2, .DPSM = c.dpsm, .dx = c.dx,
			.dy = c.dy, .w = c.w, .h = c.h}));
		if (c.dbp == c.sbp)
		{
			EXPECT_GE(dev->Count("CopyRect"), 2); // through a temporary texture
		}
		(void)s;
		// The moved pixels are only in textures until this writes them back, so it has to come
		// before the snapshot.
		cache->ReadbackAll();
		const std::vector<u8> gpu(Mem().memory, Mem().memory + GSLocalMemory::Size);

		// Puts the starting memory back, or the CPU copy would work on the GPU's result.
		std::memcpy(Mem().memory, before.data(), before.size());
		CpuMove(c.sbp, 2, c.spsm, c.sx, c.sy, c.dbp, 2, c.dpsm, c.dx, c.dy, c.w, c.h);
		size_t differ = 0;
		for (size_t i = 0; i < gpu.size(); i++)
			differ += gpu[i] != Mem().memory[i];
		EXPECT_EQ(differ, 0u);
		// The next case uses the same bases and counts CopyRect calls from zero, so neither
		// targets nor recorded calls may carry over.
		cache->RemoveAll(true, true, true);
		dev->calls.clear();
	}
}

// A PSMCT32 page is 64 by 32 pixels and 32 blocks. Base 0x20 is thus page 1 of the first target,
// and the 64 rows at width 1 are its pages 1 and 2, side by side at (64,0) and (128,0). The
// destination starts at page 2 of the second target, and dy 32 moves it on to pages 3 and 4:
// (192,0), then (0,32) on the next page row.
TEST_F(Moves, PageMovesCopyWholePages)
{
	std::mt19937 rng(3);
	u32* words = Mem().vm32();
	for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
		words[i] = rng();
	const std::vector<u8> before(Mem().memory, Mem().memory + GSLocalMemory::Size);
	// Two targets four pages wide; the move sees them as one-page-wide buffers.
	TC::Target* a = Loaded(TC::RenderTarget, 0, 4, PSMCT32, 256, 64);
	TC::Target* b = Loaded(TC::RenderTarget, 0x200, 4, PSMCT32, 256, 64);
	a->drawn_rect = a->valid_rect;
	b->drawn_rect = b->valid_rect;
	// The three refusals run before the real move, and the final comparison would show if one of
	// them had changed a target.
	EXPECT_FALSE(cache->MovePages(0, 0x200, 1, PSMCT32, 0, 0, 0, 0, 64, 16)); // not page aligned
	EXPECT_FALSE(cache->MovePages(0x1000, 0x200, 1, PSMCT32, 0, 0, 0, 0, 64, 32)); // no source target
	EXPECT_FALSE(cache->MovePages(8, 0x200, 1, PSMCT32, 0, 0, 0, 0, 64, 32));       // not on a page boundary of it
	ASSERT_TRUE(cache->Move({.SBP = 0x20, .SBW = 1, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x240, .DBW = 1, .DPSM = PSMCT32, .dx = 0, .dy = 32,
		.w = 64, .h = 64}));
	cache->ReadbackAll();
	const std::vector<u8> gpu(Mem().memory, Mem().memory + GSLocalMemory::Size);
	std::memcpy(Mem().memory, before.data(), before.size());
	CpuMove(0x20, 1, PSMCT32, 0, 0, 0x240, 1, PSMCT32, 0, 32, 64, 64);
	size_t differ = 0;
	for (size_t i = 0; i < gpu.size(); i++)
		differ += gpu[i] != Mem().memory[i];
	EXPECT_EQ(differ, 0u);
}

TEST_F(Moves, MovesWithoutTargetsAreLeftToTheCpu)
{
	EXPECT_FALSE(cache->Move({.SBP = 0, .SBW = 1, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x100, .DBW = 1, .DPSM = PSMCT32, .dx = 0, .dy = 0,
		.w = 64, .h = 32})); // no source target
	// A source target now exists, so the next two refusals come from the destination's format and
	// offset.
	Loaded(TC::RenderTarget, 0, 1, PSMCT32, 64, 32);
	EXPECT_FALSE(cache->Move({.SBP = 0, .SBW = 1, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x100, .DBW = 1, .DPSM = PSMCT16, .dx = 0, .dy = 0,
		.w = 64, .h = 32})); // other depth
	EXPECT_FALSE(cache->Move({.SBP = 0, .SBW = 1, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x100, .DBW = 1, .DPSM = PSMCT32, .dx = 8, .dy = 0,
		.w = 32, .h = 32})); // offset with no recent height record
	// A plain copy to a fresh base makes its destination target.
	EXPECT_TRUE(cache->Move({.SBP = 0, .SBW = 1, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x100, .DBW = 1, .DPSM = PSMCT32, .dx = 0, .dy = 0,
		.w = 64, .h = 32}));
	// The loaded source and the destination made by the last move; the refused moves left none
	// behind.
	EXPECT_EQ(TargetCount(TC::RenderTarget), 2u);
	ExpectCountersMatchHeld();
}

// A copy the game splits into page-sized pieces keeps addressing the targets
// of its first piece: the later pieces' bases hold no target of their own.
TEST_F(Moves, SplitCopyKeepsTheTargetsOfItsFirstPiece)
{
	std::mt19937 rng(11);
	u32* words = Mem().vm32();
	for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
		words[i] = rng();
	const std::vector<u8> before(Mem().memory, Mem().memory + GSLocalMemory::Size);
	// Each target is two pages wide, so the second piece's bases, 0x20 and 0x420, are the page at
	// (64,0) inside them.
	Loaded(TC::RenderTarget, 0, 2, PSMCT32, 128, 64);
	Loaded(TC::RenderTarget, 0x400, 2, PSMCT32, 128, 64);
	for (u32 page = 0; page < 2; page++)
		ASSERT_TRUE(cache->Move({.SBP = page * 32, .SBW = 2, .SPSM = PSMCT32, .sx = 0, .sy = 0, .DBP = 0x400 + page * 32, .DBW = 2, .DPSM = PSMCT32,
			.dx = 0, .dy = 0, .w = 64, .h = 32})) << page;
	// Still the two loaded targets: the second piece made none at 0x20 or 0x420.
	EXPECT_EQ(TargetCount(TC::RenderTarget), 2u);
	cache->ReadbackAll();
	const std::vector<u8> gpu(Mem().memory, Mem().memory + GSLocalMemory::Size);
	std::memcpy(Mem().memory, before.data(), before.size());
	// Repeats both pieces in the same order on the restored memory.
	for (u32 page = 0; page < 2; page++)
		CpuMove(page * 32, 2, PSMCT32, 0, 0, 0x400 + page * 32, 2, PSMCT32, 0, 0, 64, 32);
	size_t differ = 0;
	for (size_t i = 0; i < gpu.size(); i++)
		differ += gpu[i] != Mem().memory[i];
	EXPECT_EQ(differ, 0u);
}

// A destination too short for the move grows, but not for rows past 1280.
TEST_F(Moves, ShortDestinationGrowsOnlyUpToRow1280)
{
	struct Case
	{
		int dy;
		bool done;
	};
	// The move is 32 rows high, so it ends at row 1232 in the first case and 1332 in the second.
	for (const Case c : {Case{1200, true}, Case{1300, false}})
	{
		SCOPED_TRACE(c.dy);
		cache->RemoveAll(true, true, true);
		// The source's 1400 rows cover both moves, which leaves the destination's height to decide
		// the result. It takes 88 pages, or 0xB00 blocks, and ends before the destination at
		// 0x2000.
		Loaded(TC::RenderTarget, 0, 2, PSMCT32, 128, 1400);
		TC::Target* d = Loaded(TC::RenderTarget, 0x2000, 2, PSMCT32, 128, 64);
		EXPECT_EQ(cache->Move({.SBP = 0, .SBW = 2, .SPSM = PSMCT32, .sx = 0, .sy = c.dy, .DBP = 0x2000, .DBW = 2, .DPSM = PSMCT32, .dx = 0,
			.dy = c.dy, .w = 64, .h = 32}), c.done);
		if (c.done)
		{
			EXPECT_GE(d->texture->GetHeight(), c.dy + 32);
		}
		ExpectCountersMatchHeld();
	}
}
