// The software renderer's display output on the Vulkan device on lavapipe:
// the texture it hands to the presenter, read back through the device,
// within tolerance of the CPU back end's display readout.

#include "../vulkan/VulkanDeviceTestSupport.h"
#include "SWStreams.h"

using namespace swr;

namespace
{
	using SW = isa_sse4::GSRendererSW;

	class SWOnVulkan : public vktest::VulkanDeviceTest
	{
	};

	TEST_F(SWOnVulkan, DisplayReadoutMatchesTheCpuBackEnd)
	{
		const Stream s = Areas();
		const u64 dispfb = 0 | (8ull << 9) | (u64(PSMCT32) << 15);
		// 512 x 448 pixels from the top left of the buffer: 2560 clocks at 5 per pixel.
		const u64 display = (4ull << 23) | (2559ull << 32) | (447ull << 44);

		GSCpuBackend cpu;
		std::vector<u8> vram = RunCpu(s);
		cpu.bindVram(vram.data(), static_cast<u32>(vram.size()));
		GSDisplayReadoutRequest req;
		req.pmode = 1 | (0x80ull << 8);
		req.smode2 = 0;
		req.dispfb1 = dispfb;
		req.display1 = display;
		const GSDisplayFrame frame = cpu.readoutDisplay(req);
		ASSERT_EQ(frame.width, 512u);
		ASSERT_EQ(frame.height, 448u);

		std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
		SW& sw = dynamic_cast<SW&>(*owner);
		GSPrivRegSet regs{};
		regs.PMODE.U64 = req.pmode;
		regs.DISP[0].DISPFB.U64 = dispfb;
		regs.DISP[0].DISPLAY.U64 = display;
		sw.privRegs = &regs;
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		sw.ReloadDisplayState();
		float scale = 0;
		int y = 0;
		GSTexture* tex = sw.GetOutput(0, scale, y);
		ASSERT_NE(tex, nullptr);
		ASSERT_GE(tex->GetWidth(), 512);
		const int h = std::min(tex->GetHeight(), 448);
		ASSERT_GE(h, 400);
		const std::vector<u32> px = ReadRGBA(tex);
		ASSERT_EQ(px.size(), size_t(tex->GetWidth()) * tex->GetHeight());
		std::vector<u32> a, b;
		for (int row = 0; row < h; row++)
			for (int x = 0; x < 512; x++)
			{
				u32 c;
				std::memcpy(&c, frame.pixels.data() + size_t(row) * GSDisplayFrame::kPitch + size_t(x) * 4, 4);
				b.push_back(c & 0x00FFFFFF);
				a.push_back(px[size_t(row) * tex->GetWidth() + x] & 0x00FFFFFF);
			}
		std::string first;
		const int diff = CountDifferent(a, b, 512, 2, &first);
		EXPECT_LE(diff, 512 * h / 200) << diff << " pixels, first " << first;
		sw.Destroy();
	}
} // namespace
