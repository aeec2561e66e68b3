// Which batches of 8-bit texture sprites may be channel shuffles: strips two
// lines high or eight pixels wide; one sprite of any other size is an
// ordinary palette draw.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, OneSpriteIsAChannelShuffleOnlyAsAStrip)
	{
		constexpr u64 TME = u64(1) << 4;
		struct Case
		{
			const char* name;
			std::vector<std::array<int, 4>> sprites;
			bool possible;
		};
		const Case cases[] = {
			{"one 32 x 32 sprite", {{0, 0, 32, 32}}, false},
			{"one 64 x 64 sprite", {{0, 0, 64, 64}}, false},
			{"one 64 x 2 strip", {{0, 0, 64, 2}}, true},
			{"one 8 x 32 strip", {{0, 0, 8, 32}}, true},
			{"8-wide strips side by side", {{0, 0, 8, 32}, {8, 0, 16, 32}}, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			PlainFrame();
			Ctx().TEX0.U64 = u64(0x1000) | (u64(10) << 14) | (u64(PSMT8) << 20) | (u64(8) << 26) | (u64(8) << 30);
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			for (const auto& s : c.sprites)
			{
				for (const GSVertex& e : Sprite(0x80808080, 0, s[0], s[1], s[2], s[3]))
				{
					idx.push_back(static_cast<u16>(v.size()));
					v.push_back(e);
				}
			}
			Batch(Prim(GS_SPRITE) | TME, v, idx);
			r->TakeStripSizesFromDrawRect();
			EXPECT_EQ(r->IsPossibleChannelShuffle(), c.possible);
		}
	}
} // namespace
