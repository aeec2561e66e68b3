// A run of page-sized channel shuffles held back as one draw, on the Vulkan
// device on lavapipe: a read-back that comes before any later draw still
// finds the shuffled pixels in local memory.

#include "../swrenderer/SWStreams.h"
#include "../vulkan/VulkanDeviceTestSupport.h"

#include "GS/Renderers/HW/GSRendererHW.h"

using namespace swr;

namespace
{
	constexpr u32 kFbw = 8; // eight pages side by side, 512 x 32

	class SplitShuffleOnLavapipe : public vktest::VulkanDeviceTest
	{
	public:
		using vktest::VulkanDeviceTest::SetUp;
		using vktest::VulkanDeviceTest::TearDown;
		// Local memory after the stream and then the read-back.
		std::vector<u8> RunHW(const Stream& s, bool vsync_first)
		{
			GSConfig.UpscaleMultiplier = 1.0f;
			g_gs_renderer = std::make_unique<GSRendererHW>();
			GSRenderer& r = *g_gs_renderer;
			r.ApplyRenderSettings();
			GSPrivRegSet regs{};
			r.privRegs = &regs;
			r.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
			r.Flush(CONTEXTCHANGE);
			if (vsync_first)
				r.VSync(0, false, false);
			r.ReadbackTextureCache();
			std::vector<u8> out(r.mem.memory, r.mem.memory + GSLocalMemory::Size);
			r.Destroy();
			g_gs_renderer.reset();
			return out;
		}
	};

	// A shaded 512 x 32 frame at block 0; then (with shuffle) each page drawn
	// into itself through its 8-bit view; then (with after) a draw elsewhere.
	Stream Shuffled(bool shuffle, bool after)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, kFbw);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 31)}, {GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(4, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 0x40)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 20, 130, 0x10)}, {GIF_A_D_REG_XYZ2, Xyz(512, 0)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(10, 220, 30, 0x70)}, {GIF_A_D_REG_XYZ2, Xyz(0, 32)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 20, 230, 0x20)},
			{GIF_A_D_REG_XYZ2, Xyz(512, 32)}});
		if (shuffle)
		{
			UploadClut(s);
			for (u32 k = 0; k < kFbw; k++)
			{
				s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, kFbw, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
					{GIF_A_D_REG_TEX0_1, Tex0(32 * k, 2 * kFbw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)},
					{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
					{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 2)}, {GIF_A_D_REG_XYZ2, Xyz(64, 2)}});
			}
		}
		if (after)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, kFbw, PSMCT32)}, {GIF_A_D_REG_PRIM, PrimReg(4, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(1, 2, 3, 4)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(5, 6, 7, 8)},
				{GIF_A_D_REG_XYZ2, Xyz(64, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 32)}});
		}
		return s;
	}

	TEST_F(SplitShuffleOnLavapipe, AReadBackBeforeAnyLaterDrawHoldsTheShuffledPixels)
	{
		const std::vector<u32> plain = Pixels(RunHW(Shuffled(false, false), false), PSMCT32, 0, kFbw, 512, 32);
		const std::vector<u32> ended = Pixels(RunHW(Shuffled(true, true), false), PSMCT32, 0, kFbw, 512, 32);
		ASSERT_NE(ended, plain) << "the shuffle changes the frame";
		// Nothing follows the run: the read-back, or the frame's end, draws it first.
		EXPECT_EQ(Pixels(RunHW(Shuffled(true, false), false), PSMCT32, 0, kFbw, 512, 32), ended);
		EXPECT_EQ(Pixels(RunHW(Shuffled(true, false), true), PSMCT32, 0, kFbw, 512, 32), ended);
	}
} // namespace
