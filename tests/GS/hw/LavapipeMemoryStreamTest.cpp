// Clears, local-to-local moves and target read-backs through the hardware
// renderer on lavapipe: once the texture cache is read back, local memory
// equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class MemoryOnLavapipe : public HWOnLavapipe
	{
	protected:
		void SetUp() override
		{
			// GTEST_SKIP returns from SetUp, so the base class sets nothing up and the test body
			// does not run. TearDown still does.
			if (SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}

		struct Case
		{
			// Serves as the failure trace, the label of the comparison and, for pinned cases, the
			// key of the pin.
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
				// Set ahead of the statement that runs the renderers, so that it is in place
				// during the hardware run.
				if (c.pinned)
					pin = c.name;
				// The two runs are arguments of one call, whose order C++ leaves open, so neither
				// may depend on the other having gone first.
				ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), c.area);
			}
		}
	};

	TEST_F(MemoryOnLavapipe, ClearsEqualTheSoftwareRenderer)
	{
		// Empty braces keep the defaults of Area. The area only picks what a failure shows, so a
		// narrow one does not narrow the comparison. Depth clears point it at the depth buffer, in
		// that buffer's own format.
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
		// Areas follow the destination of the move. Block addresses are written as pages of 32
		// blocks: 64 * 32 is block 2048, the second frame, and 128 * 32 is block 4096.
		CompareAll({
			{"move_inside", Moves(MoveKind::inside), {}},
			{"move_between", Moves(MoveKind::between), {PSMCT32, 64 * 32, 4, 256, 256, "second frame"}, true},
			{"move_to_plain_memory", Moves(MoveKind::to_plain_memory), {PSMCT32, 128 * 32, 4, 256, 64, "destination"}},
			{"move_pages", Moves(MoveKind::pages), {PSMCT32, 0, 1, 64, 256}},
			{"move_halves", Moves(MoveKind::halves), {}},
			{"move_colour_to_depth", Moves(MoveKind::colour_to_depth), {PSMZ32, kZBlock, 4, 256, 256, "depth"}, true},
			{"move_ct16", Moves(MoveKind::ct16), {PSMCT16}},
			{"move_depth_inside", Moves(MoveKind::depth_inside), {PSMZ32, kZBlock, 4, 256, 256, "depth"}},
		});
	}

	TEST_F(MemoryOnLavapipe, ReadBackTargetsEqualTheSoftwareRenderer)
	{
		// The 16-bit and depth cases name their own format because the default area would show
		// their memory under another layout.
		CompareAll({
			{"read_ct16", ReadBack(ReadKind::ct16), {PSMCT16}},
			{"read_ct16s", ReadBack(ReadKind::ct16s), {PSMCT16S}},
			{"read_ct24", ReadBack(ReadKind::ct24), {}, true},
			{"read_z24", ReadBack(ReadKind::z24), {PSMZ24, kZBlock, 4, 256, 256, "depth"}},
			{"read_z16", ReadBack(ReadKind::z16), {PSMZ16, kZBlock, 4, 256, 256, "depth"}},
		});
	}
} // namespace
