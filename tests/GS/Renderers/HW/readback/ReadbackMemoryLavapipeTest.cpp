// Clears, local-to-local moves and target read-backs through the hardware
// renderer on lavapipe: once the texture cache is read back, local memory
// equals the software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	// Each test builds GS streams and hands them to both renderers, and the software renderer's
	// memory is the expected value, so no reference bytes are stored here. A case is only a stream
	// plus what to show when it fails.
	class MemoryOnLavapipe : public LavapipeOnlyTest
	{
	protected:

		// Filled by position in the tables below, so the field order matters: an entry that sets
		// pinned has to give an area first, even an empty {} that keeps the Area defaults.
		struct Case
		{
			std::string name;
			Stream stream;
			// Shown in the pictures of a failure.
			Area area;
			// The draw records are pinned.
			bool pinned = false;
		};

		void CompareAll(const std::vector<Case>& cases)
		{
			for (const Case& c : cases)
			{
				SCOPED_TRACE(c.name);
				// Set before the next statement, since that statement does both runs and the
				// comparison.
				if (c.pinned)
					pin = c.name;
				// C++ leaves the order of the two runs open, so neither may rely on state the
				// other leaves behind.
				ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), c.area);
			}
		}
	};

	TEST_F(MemoryOnLavapipe, ClearsEqualTheSoftwareRenderer)
	{
		CompareAll({
			{"split_clear_fresh", PageRowClear(PSMCT32, SplitClear::fresh), {}},
			{"split_clear_over_target", PageRowClear(PSMCT32, SplitClear::over_target), {}, true},
			{"split_clear_interrupted", PageRowClear(PSMCT32, SplitClear::interrupted), {}},
			{"split_clear_ct16", PageRowClear(PSMCT16, SplitClear::fresh), {PSMCT16}},
			{"split_clear_ct16_over_target", PageRowClear(PSMCT16, SplitClear::over_target), {PSMCT16}},
			{"clear_twice", Clear(WholeClear::twice), {}},
			{"clear_rgb_only", Clear(WholeClear::rgb_only), {}},
			{"clear_ct24", Clear(WholeClear::ct24), {}},
			{"clear_ct16_masked", Clear(WholeClear::ct16_masked), {PSMCT16}},
			{"clear_frame_and_depth", Clear(WholeClear::frame_and_depth), {PSMCT32, 0, 4, 256, 512}, true},
			{"clear_z24", Clear(WholeClear::z24), {PSMZ24, kZBlock, 4, 256, 256, "depth"}},
			{"clear_z16", Clear(WholeClear::z16), {PSMZ16, kZBlock, 4, 256, 256, "depth"}},
		});
	}

	TEST_F(MemoryOnLavapipe, MovesEqualTheSoftwareRenderer)
	{
		// GS pages hold 32 blocks, so 64 * 32 is the block where page 64 starts. A 256 x 256
		// 32-bit frame takes 4 x 8 = 32 pages, so one at block 0 ends with page 31, well short of
		// the second frame. The move_pages picture is one page wide, which stacks pages 0 to 7 in
		// a column.
		CompareAll({
			{"move_inside", Moves(MoveKind::inside), {}},
			{"move_between", Moves(MoveKind::between), {PSMCT32, 64 * 32, 4, 256, 256, "second frame"}, true},
			{"move_to_plain_memory", Moves(MoveKind::to_plain_memory), {PSMCT32, 128 * 32, 4, 256, 64, "destination"}},
			{"move_pages", Moves(MoveKind::pages), {PSMCT32, 0, 1, 64, 256}},
			{"move_halves", Moves(MoveKind::halves), {}},
			{"move_halves_elsewhere", Moves(MoveKind::halves_elsewhere), {}},
			{"move_colour_to_depth", Moves(MoveKind::colour_to_depth), {PSMZ32, kZBlock, 4, 256, 256, "depth"}, true},
			{"move_ct16", Moves(MoveKind::ct16), {PSMCT16}},
			{"move_depth_inside", Moves(MoveKind::depth_inside), {PSMZ32, kZBlock, 4, 256, 256, "depth"}},
			{"move_ct24_between", Moves(MoveKind::ct24_between), {PSMCT32, 64 * 32, 4, 256, 256, "second frame"}},
		});
	}

	// The target a draw grows over is copied into the grown one on the device
	// and gone before the read-back; one of another layout is read back first.
	TEST_F(MemoryOnLavapipe, DrawsGrowingOverAnotherTargetEqualTheSoftwareRenderer)
	{
		const struct
		{
			const char* name;
			GrowKind kind;
			int type;
			// Whether the inner target must be gone from the cache; false demands that it is still
			// listed.
			bool copied;
		} cases[] = {
			{"grow_blended", GrowKind::blended, GSTextureCache::RenderTarget, true},
			{"grow_ct24_inside", GrowKind::ct24_inside, GSTextureCache::RenderTarget, true},
			{"grow_depth", GrowKind::depth, GSTextureCache::DepthStencil, true},
			{"grow_ct16_inside", GrowKind::ct16_inside, GSTextureCache::RenderTarget, false},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = GrowOverTarget(c.kind);
			bool inner_left = false;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW&) {
				// The inner target's start: 0x100 blocks are 8 pages, which in a buffer 4 pages
				// wide is two page rows, or 64 lines, below the outer one.
				const u32 base = c.type == GSTextureCache::DepthStencil ? kZBlock + 0x100 : 0x100;
				const auto& list = g_texture_cache->targets[c.type];
				// Only the list of the case's own type is searched, and one target starting at
				// base is enough.
				for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
					inner_left |= list[i]->TEX0.TBP0 == base;
			});
			// Checked apart from the memory, because equal bytes alone would not tell a device
			// copy from a read-back. EXPECT lets the comparison below run even when this fails.
			EXPECT_EQ(inner_left, !c.copied);
			const Area a = c.type == GSTextureCache::DepthStencil ? Area{PSMZ32, kZBlock, 4, 256, 160, "depth"} : Area{PSMCT32, 0, 4, 256, 160};
			ExpectMemoryEqual(c.name, RunSW(s, Isa::sse4, 0), hw, a);
		}
	}

	// On a frame 128 wide, x 128..135 addresses the next row of pages: rows
	// 32..39 of columns 0..7 for rows 0..7.
	TEST_F(MemoryOnLavapipe, DrawsPastTheFrameWidthLandOnThePageRowsBelow)
	{
		// Width 2 counts units of 64 pixels. A 32-bit page is 64 x 32, so x 128 in the top row
		// falls in page 2, which is also the first page of the second row.
		Stream s = BaseSetup(PSMCT32, PSMZ32, 2);
		UploadPicture(s, kTexBlock, PSMCT32, 71);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 128, 64);
		Sprite(s, 128, 0, 136, 8, 0x80402010);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 200, 100, 140, 10, 48, 20);
		// 64 lines show both page rows, including rows 32 to 39 where the sprite lands.
		ExpectMemoryEqual("past_frame_width", RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, 0, 2, 128, 64});
	}

	TEST_F(MemoryOnLavapipe, ReadBackTargetsEqualTheSoftwareRenderer)
	{
		CompareAll({
			{"read_ct16", ReadBack(ReadKind::ct16), {PSMCT16}},
			{"read_ct16s", ReadBack(ReadKind::ct16s), {PSMCT16S}},
			{"read_ct24", ReadBack(ReadKind::ct24), {}, true},
			{"read_z24", ReadBack(ReadKind::z24), {PSMZ24, kZBlock, 4, 256, 256, "depth"}},
			{"read_z16", ReadBack(ReadKind::z16), {PSMZ16, kZBlock, 4, 256, 256, "depth"}},
		});
	}
} // namespace
