// A colour target that passes stop drawing into is made readable between
// passes, on lavapipe: a later pass that samples it in the middle of its draws
// is not split in two, and a target drawn into again keeps what it held.

#include "VulkanDeviceTestSupport.h"
#include "VulkanQuadDraws.h"

#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Util/GSPerfMon.h"

using Format = GSTexture::Format;

namespace
{
	using VKTargetLeft = vktest::VulkanDeviceTest;

	constexpr int W = 32, H = 32;
	constexpr u32 kOld = 0xFF102030u;
	constexpr u32 kTexture = 0x80C86432u; // drawn into the texture
	constexpr u32 kPlain = 0x80204080u;   // drawn into the frame

	using vktest::Quad;

	// A rectangle in pixels, texture coordinates 0..1 over it.
	Quad Rect(int l, int t, int r, int b, u32 rgba) { return vktest::MakeQuad(l, t, r, b, rgba); }

	// The rectangle into rt; with tex, its texels (decal) in place of the vertex colour.
	void Draw(GSDeviceVK* dev, GSTexture* rt, const Quad& q, GSTexture* tex = nullptr)
	{
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		vktest::FillConfig(c, cb, rt, q, W, H);
		c.colormask.wrgba = 0xF;
		if (tex)
		{
			c.tex = tex;
			c.ps.tfx = 1;
			c.ps.tcc = 1;
			c.vs.tme = 1;
		}
		dev->RenderHW(c);
	}

	TEST_F(VKTargetLeft, APassSamplingATextureDrawnBeforeIsOnePassAndATargetDrawnAgainKeepsItsPixels)
	{
		GSTexture* tex = dev->CreateRenderTarget(W, H, Format::Color);
		GSTexture* frame = dev->CreateRenderTarget(W, H, Format::Color);
		dev->ClearRenderTarget(tex, kOld);
		dev->ClearRenderTarget(frame, kOld);
		const double passes = g_perfmon.counters[GSPerfMon::RenderPasses];
		// The texture's left half, then the frame: a plain corner, then the texture over the middle.
		Draw(dev, tex, Rect(0, 0, W / 2, H, kTexture));
		Draw(dev, frame, Rect(0, 0, 8, 8, kPlain));
		Draw(dev, frame, Rect(8, 8, 24, 24, 0x80808080u), tex);
		const std::vector<u32> shown = ReadRGBA(frame);
		EXPECT_EQ(g_perfmon.counters[GSPerfMon::RenderPasses] - passes, 2.0) << "one pass a target";
		ASSERT_EQ(shown.size(), static_cast<size_t>(W * H));
		EXPECT_EQ(shown[2 * W + 2], kPlain);
		EXPECT_EQ(shown[12 * W + 9], kTexture) << "the texture's drawn half";
		EXPECT_EQ(shown[12 * W + 22], kOld) << "the texture's other half";
		EXPECT_EQ(shown[28 * W + 28], kOld);

		// Drawn into again after it was read: what it held stays under the new draw.
		Draw(dev, tex, Rect(W / 2, 0, W, H / 2, kPlain));
		const std::vector<u32> held = ReadRGBA(tex);
		ASSERT_EQ(held.size(), static_cast<size_t>(W * H));
		EXPECT_EQ(held[20 * W + 4], kTexture);
		EXPECT_EQ(held[4 * W + 20], kPlain);
		EXPECT_EQ(held[20 * W + 20], kOld);
		dev->Recycle(tex);
		dev->Recycle(frame);
	}
} // namespace
