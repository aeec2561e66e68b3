// The software renderer's display output on the Vulkan device on lavapipe:
// the texture it hands to the presenter, read back through the device,
// within tolerance of the CPU back end's display readout.

#include "../vulkan/VulkanDeviceTestSupport.h"
#include "DisplayReadout.h"

using namespace swr;

namespace
{
	using SW = isa_sse4::GSRendererSW;

	class SWOnVulkan : public vktest::VulkanDeviceTest
	{
	};

	TEST_F(SWOnVulkan, DisplayReadoutMatchesTheCpuBackEnd)
	{
		DisplayReadout d;
		std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
		SW& sw = dynamic_cast<SW&>(*owner);
		GSTexture* tex = d.Draw(sw);
		ASSERT_NE(tex, nullptr);
		ASSERT_GE(tex->GetWidth(), 512);
		const int h = std::min(tex->GetHeight(), 448);
		ASSERT_GE(h, 400);
		const std::vector<u32> px = ReadRGBA(tex);
		ASSERT_EQ(px.size(), size_t(tex->GetWidth()) * tex->GetHeight());
		d.ExpectMatches(h, [&](int x, int y) { return px[size_t(y) * tex->GetWidth() + x]; });
		sw.Destroy();
	}
} // namespace
