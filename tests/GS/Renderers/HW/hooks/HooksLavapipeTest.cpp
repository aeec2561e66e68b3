// Per-title hooks that draw on the device, on the Vulkan device on lavapipe
// with the hook forced on, against the software renderer carrying out the
// same GS traffic.

#include "tests/GS/Renderers/SW/SWStreams.h"
#include "tests/GS/Renderers/Vulkan/VulkanDeviceTestSupport.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/GSRendererHW.h"

using namespace swr;

namespace
{
	class HooksOnLavapipe : public vktest::VulkanDeviceTest
	{
	public:
		using vktest::VulkanDeviceTest::SetUp;
		using vktest::VulkanDeviceTest::TearDown;
		std::vector<u8> RunHW(const Stream& s)
		{
			return hwlava::RunSettledHW(s);
		}
	};

	// A 640 x 448 colour buffer at block 0 shaded, and a 32-bit depth buffer
	// at block 0x1400 drawn in four bands, then (with move) the depth moved
	// whole into the colour buffer.
	Stream DepthMovedIntoColour(bool move)
	{
		constexpr u32 kZbp = 0x1400 / 32;
		Stream s = BaseSetup(PSMCT32, 0x30, 10);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 639, 0, 447)}, {GIF_A_D_REG_ZBUF_1, u64(kZbp) | (u64(1) << 32)},
			{GIF_A_D_REG_PRIM, PrimReg(4, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 0x40)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(200, 20, 30, 0x40)}, {GIF_A_D_REG_XYZ2, Xyz(640, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 220, 30, 0x40)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 448)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 230, 0x40)}, {GIF_A_D_REG_XYZ2, Xyz(640, 448)}});
		// Depth only, through a frame elsewhere, with a test that always passes
		// so that the bands are drawn into a target rather than cleared in local
		// memory; top bytes well inside what a float depth keeps.
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x2800 / 32, 10, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, u64(kZbp) | (u64(PSMZ32 & 0xF) << 24)},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2)}, {GIF_A_D_REG_PRIM, PrimReg(6)}});
		const u32 z[4] = {0x12345678u, 0x80ABCD00u, 0xFE000001u, 0x00ABCDEFu};
		for (int i = 0; i < 4; i++)
			s.AD({{GIF_A_D_REG_XYZ2, Xyz(float(i * 160), 0, z[i])}, {GIF_A_D_REG_XYZ2, Xyz(float(i * 160 + 160), 448, z[i])}});
		if (move)
		{
			s.AD({{GIF_A_D_REG_BITBLTBUF, u64(0x1400) | (u64(10) << 16) | (u64(PSMZ32) << 24) | (u64(0) << 32) | (u64(10) << 48) |
												  (u64(PSMCT32) << 56)},
				{GIF_A_D_REG_TRXPOS, 0}, {GIF_A_D_REG_TRXREG, u64(640) | (u64(448) << 32)}, {GIF_A_D_REG_TRXDIR, 2}});
		}
		return s;
	}

	TEST_F(HooksOnLavapipe, DepthMoveGivesTheColourBufferTheDepthsTopByteAsAlpha)
	{
		const std::vector<u8> moved = RunSW(DepthMovedIntoColour(true), Isa::sse4, 0);
		const std::vector<u8> shaded = RunSW(DepthMovedIntoColour(false), Isa::sse4, 0);
		GSConfig.MoveHookIndex = 1;
		const std::vector<u8> hw = RunHW(DepthMovedIntoColour(true));
		GSConfig.MoveHookIndex = -1;
		const std::vector<u32> m = Pixels(moved, PSMCT32, 0, 10, 640, 448);
		const std::vector<u32> c = Pixels(shaded, PSMCT32, 0, 10, 640, 448);
		const std::vector<u32> h = Pixels(hw, PSMCT32, 0, 10, 640, 448);
		// Alpha as the move leaves it; colour as it was before, which the hook keeps.
		int alpha_off = 0, colour_off = 0;
		std::string first;
		for (size_t i = 0; i < h.size(); i++)
		{
			const bool a = (m[i] >> 24) != (h[i] >> 24);
			bool rgb = false;
			for (int k = 0; k < 24; k += 8)
				rgb = rgb || std::abs(int((c[i] >> k) & 0xFF) - int((h[i] >> k) & 0xFF)) > 2;
			alpha_off += a;
			colour_off += rgb;
			if ((a || rgb) && first.empty())
				first = "pixel " + std::to_string(i % 640) + "," + std::to_string(i / 640) + ": moved " + std::to_string(m[i]) + " shaded " +
						std::to_string(c[i]) + " hardware " + std::to_string(h[i]);
		}
		EXPECT_EQ(alpha_off, 0) << first;
		EXPECT_LE(colour_off, 640 * 448 * 5 / 1000) << first;
		// The bands really differ, so a constant alpha would not pass.
		EXPECT_NE(m[0] >> 24, m[200] >> 24);
	}
} // namespace
