// A 32-bit clear whose words repeat one 16-bit value over a buffer drawn
// 16-bit: drawn as that value into the 16-bit buffer, local memory byte for
// byte the software renderer's. On lavapipe.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class SixteenBitClearOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A 16-bit buffer drawn over, then cleared through a 32-bit frame at the same base.
	Stream ClearOverSixteenBit(u32 colour, int pages_high, u32 next_fbw, bool drawn)
	{
		Stream s = BaseSetup(PSMCT16, PSMZ16);
		s.Upload(0, 4, PSMCT16, 0, 0, 256, 256, NoAlphaNoise(256 * 256 * 2, 23));
		s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ16, true)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, false, 1)}});
		// Not whole pages: a 16-bit target, drawn on the GPU.
		if (drawn)
			Sprite(s, 10, 150, 200, 250, 0x80102030);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32)}});
		Sprite(s, 0, 0, 256, 32 * pages_high, colour);
		// The buffer the game goes on with: as wide, or twice as wide in 16-bit pixels.
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, next_fbw, PSMCT16)}});
		return s;
	}

	TEST_F(SixteenBitClearOnLavapipe, TheClearLeavesTheSixteenBitBufferAsTheSoftwareRendererDoes)
	{
		struct Case
		{
			const char* name;
			u32 colour;
			int pages_high;
			u32 next_fbw;
			bool drawn; // a 16-bit target holds the buffer
		};
		const Case cases[] = {
			{"two_page_rows", 0x12341234u, 2, 4, true},
			{"one_page_row", 0xA5F0A5F0u, 1, 4, true},
			// The 16-bit target holds the pages at its own width.
			{"game_goes_on_twice_as_wide", 0x7C1F7C1Fu, 2, 8, true},
			// No target: the clear goes to local memory as twice as wide a 16-bit buffer.
			{"no_target_twice_as_wide", 0x7C1F7C1Fu, 2, 8, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = ClearOverSixteenBit(c.colour, c.pages_high, c.next_fbw, c.drawn);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			bool sixteen = false;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW&) {
				const GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(0, PSMCT16);
				sixteen = t && t->TEX0.PSM == PSMCT16;
			});
			ExpectMemoryEqual(std::string("sixteen_bit_clear_") + c.name, sw, hw, {PSMCT16, 0, 4, 256, 256, "buffer"});
			if (c.drawn)
			{
				EXPECT_TRUE(sixteen);
			}
		}
	}

	// An ordinary 32-bit colour cleared over part of a drawn 16-bit buffer: the
	// 16-bit pixels the clear leaves reach local memory as drawn.
	TEST_F(SixteenBitClearOnLavapipe, AnOrdinaryClearOverASixteenBitTargetKeepsTheRestOfTheBuffer)
	{
		struct Case
		{
			const char* name;
			u32 colour;
			int pages_high;
			u32 next_fbw;
		};
		const Case cases[] = {
			{"one_page_row", 0x80102030u, 1, 4},
			{"two_page_rows", 0x00FF8040u, 2, 4},
			{"game_goes_on_twice_as_wide", 0x80102030u, 2, 8},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = ClearOverSixteenBit(c.colour, c.pages_high, c.next_fbw, true);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunHW(s);
			ExpectMemoryEqual(std::string("ordinary_clear_over_sixteen_bit_") + c.name, sw, hw, {PSMCT16, 0, 4, 256, 256, "buffer"});
		}
	}
} // namespace
