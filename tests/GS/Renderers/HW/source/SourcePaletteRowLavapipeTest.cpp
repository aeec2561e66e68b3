// A palette in a buffer row (CSM2) rewritten between two CLD 1 loads: both
// renderers show the new colours on the second draw, as the GS reloads the
// table at every CLD 1 TEX0.

#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;

namespace
{
	struct RowCase
	{
		const char* name;
		u32 psm, cpsm, cbw, cou, cov;
	};

	// Entry i of palette generation g, 16-bit, alpha bit set.
	u16 Entry(u32 i, u32 g) { return static_cast<u16>(0x8000u | ((i * 7 + g * 3) & 31) | (((i + g * 11) & 31) << 5) | (((i * 3 + g * 9) & 31) << 10)); }
	// The GS's expansion with TEXA's TA1 at 0x80.
	u32 Expanded(u16 v) { return ((v & 31u) << 3) | (((v >> 5) & 31u) << 11) | (((v >> 10) & 31u) << 19) | 0x80000000u; }

	constexpr u32 kRowBlock = 0x3000;

	Stream RowReloadStream(const RowCase& c)
	{
		const u32 n = c.psm == PSMT8 ? 256 : 16;
		const int side = c.psm == PSMT8 ? 16 : 8;
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		// Texel (x, y) holds index x + y * side, two to a byte for 4 bits.
		std::vector<u8> tex;
		for (int i = 0; i < side * side; i++)
		{
			const u8 index = static_cast<u8>(i & (n - 1));
			if (n == 256)
				tex.push_back(index);
			else if (i & 1)
				tex.back() = static_cast<u8>(tex.back() | (index << 4));
			else
				tex.push_back(index);
		}
		s.Upload(kTexBlock, 1, c.psm, 0, 0, side, side, tex);
		const auto palette = [&](u32 g) {
			std::vector<u8> row;
			for (u32 i = 0; i < n; i++)
			{
				const u16 v = Entry(i, g);
				row.push_back(static_cast<u8>(v));
				row.push_back(static_cast<u8>(v >> 8));
			}
			s.Upload(kRowBlock, c.cbw, c.cpsm, static_cast<int>(c.cou * 16), static_cast<int>(c.cov), static_cast<int>(n), 1, row);
		};
		const u64 texclut = u64(c.cbw) | (u64(c.cou) << 6) | (u64(c.cov) << 12);
		const u64 tex0 = Tex0(kTexBlock, 1, c.psm, 4, 4, 1, 1, kRowBlock, c.cpsm, 1) | (u64(1) << 55);
		const auto draw = [&](float x) {
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEXCLUT, texclut}, {GIF_A_D_REG_TEX0_1, tex0},
				{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(x, 0, 1)},
				{GIF_A_D_REG_UV, Uv(float(side), float(side))}, {GIF_A_D_REG_XYZ2, Xyz(x + float(side), float(side), 1)}});
		};
		palette(0);
		draw(0);
		palette(1);
		draw(32);
		return s;
	}

	class ClutRowOnLavapipe : public LavapipeOnlyTest
	{
	};

	TEST_F(ClutRowOnLavapipe, ARewrittenRowIsReloadedByEveryCld1)
	{
		// Rows far past the base's first four blocks, in both 16-bit formats.
		const RowCase cases[] = {
			{"t4_ct16_row40", PSMT4, PSMCT16, 2, 2, 40},
			{"t4_ct16s_row100", PSMT4, PSMCT16S, 1, 1, 100},
			{"t8_ct16_row33", PSMT8, PSMCT16, 4, 0, 33},
			{"t8_ct16s_row7_page1", PSMT8, PSMCT16S, 8, 4, 7},
		};
		for (const RowCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = RowReloadStream(c);
			const int side = c.psm == PSMT8 ? 16 : 8;
			const u32 n = c.psm == PSMT8 ? 256 : 16;
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunHW(s);
			for (const auto& [renderer, mem] : {std::pair{"software", &sw}, std::pair{"hardware", &hw}})
			{
				const std::vector<u32> px = Pixels(*mem, PSMCT32, 0, 4, 32 + side, side);
				int wrong = 0;
				std::string first;
				for (int g = 0; g < 2; g++)
					for (int y = 0; y < side; y++)
						for (int x = 0; x < side; x++)
						{
							const u32 want = Expanded(Entry(static_cast<u32>(x + y * side) & (n - 1), static_cast<u32>(g)));
							const u32 got = px[size_t(y) * size_t(32 + side) + size_t(g * 32 + x)];
							if (got != want && wrong++ == 0)
								first = testing::PrintToString(g * 32 + x) + "," + testing::PrintToString(y) + ": " +
										testing::PrintToString(got) + " want " + testing::PrintToString(want);
						}
				EXPECT_EQ(wrong, 0) << renderer << " first at " << first;
			}
		}
	}
} // namespace
