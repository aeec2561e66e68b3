// A tall clear drawn a page row at a time over a picture in local memory, one
// part sent as strips that leave some of their rectangle unwritten: the
// picture stays there. Once the texture cache is read back, local memory
// equals the software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include <array>

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class StripCoverageOnLavapipe : public LavapipeOnlyTest
	{
	};

	using Sprites = std::vector<std::array<u32, 4>>; // corners in sixteenths of a pixel
	constexpr u32 kTall = 1024;

	// A frame one page wide over noise, cleared 64 x 1024 at a time (as tall as a split clear
	// starts), the contexts taking turns and each part at the next part's base; the second is
	// `strips`, the others one sprite each. Then a draw elsewhere.
	Stream SplitClear(const Sprites& strips)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 1);
		MirrorContext(s, PSMCT32, PSMZ32);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, kTall - 1)}, {GIF_A_D_REG_SCISSOR_2, Scissor(0, 63, 0, kTall - 1)},
			{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}, {GIF_A_D_REG_ZBUF_2, Zbuf(0x100, PSMZ32, true)},
			{GIF_A_D_REG_FRAME_2, Frame(0, 1, PSMCT32)}});
		for (u32 i = 0; i < 3; i++)
			s.Upload(0, 1, PSMCT32, 0, static_cast<int>(i * kTall), 64, kTall, NoiseWithAlpha(64 * kTall, 12 + i, 0, 128));
		for (u32 i = 0; i < 3; i++)
		{
			const u32 ctxt = i & 1;
			const Sprites part = i == 1 ? strips : Sprites{{0, 0, 64 * 16, kTall * 16}};
			s.AD({{ctxt ? GIF_A_D_REG_FRAME_2 : GIF_A_D_REG_FRAME_1, Frame(i * kTall / 32, 1, PSMCT32)}, {GIF_A_D_REG_PRIM, PrimReg(6) | (u64(ctxt) << 9)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(0x11, 0x22, 0x33, 0x44)}, {GIF_A_D_REG_XYZ2, u64(part[0][0]) | (u64(part[0][1]) << 16)},
				{GIF_A_D_REG_XYZ2, u64(part[0][2]) | (u64(part[0][3]) << 16)}});
			for (size_t k = 1; k < part.size(); k++)
				s.AD({{GIF_A_D_REG_XYZ2, u64(part[k][0]) | (u64(part[k][1]) << 16)}, {GIF_A_D_REG_XYZ2, u64(part[k][2]) | (u64(part[k][3]) << 16)}});
		}
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, 1, PSMCT32)}, {GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63)}});
		Sprite(s, 10, 20, 50, 40, 0x80FF8040);
		return s;
	}

	Sprites Pixels(Sprites v)
	{
		for (auto& r : v)
			for (u32& c : r)
				c *= 16;
		return v;
	}

	// Rows 32 lines high across the 64 pixels, row 3 replaced.
	Sprites Rows(std::array<u32, 4> third)
	{
		Sprites v;
		for (u32 i = 0; i < kTall / 32; i++)
			v.push_back({0, i * 512, 64 * 16, (i + 1) * 512});
		v[3] = third;
		return v;
	}

	TEST_F(StripCoverageOnLavapipe, StripsLeavingPixelsOutKeepThePictureUnderThem)
	{
		struct Case
		{
			const char* name;
			Sprites strips;
		};
		const Case cases[] = {
			{"last_column_short", Pixels({{0, 0, 32, kTall}, {32, 0, 64, kTall - 64}})},
			{"middle_column_lower", Pixels({{0, 0, 16, kTall}, {16, 8, 32, kTall + 8}, {32, 0, 64, kTall}})},
			{"row_shifted_right", Rows({8 * 16, 96 * 16, 72 * 16, 128 * 16})},
			{"row_short", Rows({0, 96 * 16, 40 * 16, 128 * 16})},
			{"row_a_line_late", Rows({0, 96 * 16 + 15, 64 * 16, 128 * 16 + 15})},
			{"columns_whole", Pixels({{0, 0, 32, kTall}, {32, 0, 64, kTall}})},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = SplitClear(c.strips);
			ExpectMemoryEqual(std::string("strips_") + c.name, RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, 0, 1, 64, static_cast<int>(3 * kTall)});
		}
	}
} // namespace
