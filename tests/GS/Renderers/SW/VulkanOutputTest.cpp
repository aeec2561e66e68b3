// The software renderer's display output on the Vulkan device on lavapipe:
// the texture it hands to the presenter, read back through the device,
// within tolerance of the CPU back end's display readout.

#include "tests/GS/Renderers/Vulkan/VulkanDeviceTestSupport.h"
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

	// The 512 x 448 frame goes into the device's upload memory at the texture's
	// own pitch, not through the display buffer's 8 KiB rows: the upload space it
	// takes shows which, and the pixels still match.
	TEST_F(SWOnVulkan, AFrameOfWholeBlocksIsReadStraightIntoTheUploadMemory)
	{
		DisplayReadout d;
		std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 0);
		SW& sw = dynamic_cast<SW&>(*owner);
		const GSStreamRing& ring = dev->GetTextureUploadBuffer();
		const uint32_t before = ring.GetCurrentOffset();
		GSTexture* tex = d.Draw(sw);
		ASSERT_NE(tex, nullptr);
		ASSERT_EQ(tex->GetWidth(), 512);
		ASSERT_EQ(tex->GetHeight(), 448);
		const uint32_t after = ring.GetCurrentOffset();
		// A wrap starts the ring again from 0.
		const uint32_t used = after >= before ? after - before : after;
		EXPECT_GE(used, 448u * 512 * 4);
		EXPECT_LE(used, 448u * 512 * 4 + 256);
		const std::vector<u32> px = ReadRGBA(tex);
		d.ExpectMatches(448, [&](int x, int y) { return px[size_t(y) * 512 + x]; });
		sw.Destroy();
	}

	// A lone circuit 1 blended over the background colour, by its own alpha
	// (pixels under 0x80 let the colour through) or by ALP: the CPU readout
	// against the renderer's merge of the same state.
	TEST_F(SWOnVulkan, LoneCircuitMergeMatchesTheCpuReadout)
	{
		for (const u64 pmode : {u64(1) | (0x80ull << 8), u64(1) | (1ull << 5) | (0x60ull << 8)})
		{
			DisplayReadout d(pmode, 0x3080C0);
			std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
			SW& sw = dynamic_cast<SW&>(*owner);
			ASSERT_NE(d.Draw(sw), nullptr);
			ASSERT_TRUE(sw.Merge(0));
			GSTexture* merged = g_gs_device->GetCurrent();
			ASSERT_NE(merged, nullptr);
			ASSERT_GE(merged->GetWidth(), 512);
			const int h = std::min(merged->GetHeight(), 448);
			ASSERT_GE(h, 400);
			const std::vector<u32> px = ReadRGBA(merged);
			ASSERT_EQ(px.size(), size_t(merged->GetWidth()) * merged->GetHeight());
			d.ExpectMatches(h, [&](int x, int y) { return px[size_t(y) * merged->GetWidth() + x]; });
			// Pixels of the stream under alpha 0x80 (or every pixel, by ALP)
			// show the background through: the blend is what is compared.
			const DisplayReadout raw;
			int blended = 0;
			for (int y = 0; y < h; y++)
				for (int x = 0; x < 512; x++)
				{
					const size_t at = size_t(y) * GSDisplayFrame::kPitch + size_t(x) * 4;
					blended += std::memcmp(d.cpu.pixels.data() + at, raw.cpu.pixels.data() + at, 3) != 0;
				}
			EXPECT_GT(blended, 512 * h / 20) << "pmode " << pmode;
			sw.Destroy();
		}
	}

	// The output is taken right after the last draw was queued: it must wait for
	// every worker, or a picture shows a band still being drawn. Fresh renderers
	// each time, so no earlier picture stands in local memory.
	TEST_F(SWOnVulkan, OutputWaitsForEveryWorkerEachTime)
	{
		DisplayReadout d;
		constexpr int kRounds = 24;
		int wrong = 0;
		for (int round = 0; round < kRounds; round++)
		{
			std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 4, 2);
			SW& sw = dynamic_cast<SW&>(*owner);
			GSTexture* tex = d.Draw(sw);
			ASSERT_NE(tex, nullptr);
			const int w = tex->GetWidth(), h = std::min(tex->GetHeight(), 448);
			const std::vector<u32> px = ReadRGBA(tex);
			ASSERT_EQ(px.size(), size_t(w) * tex->GetHeight());
			std::vector<u32> a, b;
			for (int y = 0; y < h; y++)
				for (int x = 0; x < 512; x++)
				{
					u32 c;
					std::memcpy(&c, d.cpu.pixels.data() + size_t(y) * GSDisplayFrame::kPitch + size_t(x) * 4, 4);
					a.push_back(px[size_t(y) * w + x] & 0x00FFFFFF);
					b.push_back(c & 0x00FFFFFF);
				}
			if (CountDifferent(a, b, 512, 2, nullptr) > 512 * h / 200)
				wrong++;
			sw.Destroy();
		}
		EXPECT_EQ(wrong, 0) << "of " << kRounds << " pictures";
	}
} // namespace
