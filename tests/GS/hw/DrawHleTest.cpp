// Quads the renderer draws on its own, and the vertex constants of a draw.

#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	// Either pointer may be null; a test without that target passes null on to the draw.
	struct Textures
	{
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> rt, ds;
	};

	// Colour and depth differ in size, so a draw area shows which of them it was taken from.
	Textures MakeTargets(bool colour, bool depth)
	{
		Textures t;
		if (colour)
			t.rt.reset(g_gs_device->CreateRenderTarget(320, 240, GSTexture::Format::Color, false));
		if (depth)
			t.ds.reset(g_gs_device->CreateDepthStencil(160, 120, false));
		return t;
	}

	// Passes one texture as both target and source, and checks that the shader reads the frame in
	// place, with a barrier where framebuffer fetch is off.
	TEST_F(HwRendererTest, HleDrawReadingItsTargetUsesTheFrameNotACopy)
	{
		for (const bool fetch : {false, true})
		{
			Features().framebuffer_fetch = fetch;
			Textures t = MakeTargets(true, false);
			// Counted after the target exists, so any later increase would be a copy.
			const int made = dev->surfacesCreated;
			GSDrawConfig& cfg = r->BeginHLEHardwareDraw(t.rt.get(), nullptr, 1.0f, t.rt.get(), 1.0f, GSRect{0, 0, 32, 16});
			EXPECT_EQ(cfg.ps.tfx, 1u);
			EXPECT_EQ(cfg.nindices, 6u);
			r->EndHLEHardwareDraw(false);
			ASSERT_FALSE(dev->draws.empty());
			// The submitted draw is examined, not cfg, because the feedback settings are checked
			// as they stand once the draw has ended.
			const GSDrawConfig& d = dev->draws.back();
			EXPECT_EQ(d.ps.tex_is_fb, 1u);
			EXPECT_EQ(d.tex, nullptr);
			EXPECT_EQ(d.require_one_barrier, !fetch);
			EXPECT_EQ(dev->surfacesCreated, made); // nothing copied
			EXPECT_EQ(d.ps.no_color, 0u);
			EXPECT_EQ(d.ps.no_color1, 1u);
		}
	}

	TEST_F(HwRendererTest, HleDrawCopiesAnAliasedTextureWhenForced)
	{
		Textures t = MakeTargets(true, false);
		r->BeginHLEHardwareDraw(t.rt.get(), nullptr, 1.0f, t.rt.get(), 1.0f, GSRect{0, 0, 32, 16});
		// Passing true asks for a copy, so the shader samples a separate texture and tex_is_fb
		// stays 0.
		r->EndHLEHardwareDraw(true);
		ASSERT_EQ(dev->draws.size(), 1u);
		EXPECT_NE(dev->draws[0].tex, nullptr);
		EXPECT_NE(dev->draws[0].tex, t.rt.get());
		EXPECT_EQ(dev->draws[0].ps.tex_is_fb, 0u);

		// Without a texture for the copy the draw is abandoned (a size the pool holds none of).
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> odd(g_gs_device->CreateRenderTarget(100, 50, GSTexture::Format::Color, false));
		r->BeginHLEHardwareDraw(odd.get(), nullptr, 1.0f, odd.get(), 1.0f, GSRect{0, 0, 32, 16});
		// Failure starts after the target is made and the draw begun, so it hits the copy that
		// ending the draw needs.
		dev->failNextSurfaces = 1000;
		r->EndHLEHardwareDraw(true);
		dev->failNextSurfaces = 0;
		// The count is still 1 from the first draw, so the second was not submitted.
		EXPECT_EQ(dev->draws.size(), 1u);
		EXPECT_TRUE(fakegs::Logged("HW: Texture allocation failure in EndHLEHardwareDraw()"));
	}

	TEST_F(HwRendererTest, HleDrawOnDepthAloneIsSizedByTheDepthTexture)
	{
		Textures t = MakeTargets(false, true);
		GSDrawConfig& cfg = r->BeginHLEHardwareDraw(nullptr, t.ds.get(), 2.0f, nullptr, 1.0f, GSRect{0, 0, 8, 8});
		EXPECT_EQ(cfg.drawarea, (GSRect{0, 0, 160, 120}));
		// Without a source texture tfx is 4, against 1 in the textured case above.
		EXPECT_EQ(cfg.ps.tfx, 4u);
		// Clip space is 2 wide, a pixel is 16 units and the scale is 2: 2 * 2 / (16 * 160) =
		// 0.0015625 per unit.
		EXPECT_FLOAT_EQ(cfg.cb_vs.vertex_scale[0], 4.0f / (16.0f * 160.0f));
		EXPECT_FLOAT_EQ(cfg.cb_vs.vertex_offset[1], -(1.0f - 1.0f / 120.0f)); // top row at +1
		r->EndHLEHardwareDraw(false);
		ASSERT_EQ(dev->draws.size(), 1u);
		EXPECT_EQ(dev->draws[0].ps.no_color, 1u);
	}

	TEST_F(HwRendererTest, HalfPixelOffsetsOfTheVertexConstants)
	{
		struct Case
		{
			u8 mode;
			float scale;
			// A pixel spans 2 / width of clip space, so half of one is 1 / 640 at scale 1 and 1 /
			// 1280 at scale 2.
			float want_ox; // offset part of vertex_offset[0] at OFX 0
		};
		// At scale 1 every mode offsets by half an unscaled pixel; scaled, by half a scaled pixel.
		const Case cases[] = {
			{0, 1.0f, -1.0f / 640}, {1, 1.0f, -1.0f / 640}, {2, 1.0f, -1.0f / 640}, {3, 1.0f, -1.0f / 640},
			{4, 1.0f, -1.0f / 640}, {5, 1.0f, -1.0f / 640}, {0, 2.0f, -1.0f / 1280}, {4, 2.0f, -1.0f / 1280}, {4, 3.0f, -1.0f / 1920},
			{5, 2.0f, -1.0f / 1280},
		};
		for (const Case& c : cases)
		{
			GSConfig.HalfPixelOffsetMode = c.mode;
			// The configured multiplier and the scale passed below are kept equal.
			GSConfig.UpscaleMultiplier = c.scale;
			Batch(Prim(GS_SPRITE), Sprite(0x80808080), {0, 1});
			const GSRendererHW::VertexScale s = r->SetupVertexScaleAndOffset(nullptr, c.scale,
				GSIntPair{static_cast<int>(640 * c.scale), static_cast<int>(448 * c.scale)}, GSIntPair{640, 448});
			// The scale cancels out, so both forms come to 2 / (16 * 640) = 0.0001953125; the
			// comparison allows for rounding between them.
			const float unit = c.mode < 4 && c.scale > 1.0f ? 2.0f * c.scale / (16.0f * 640 * c.scale) : 2.0f / (16.0f * 640);
			EXPECT_FLOAT_EQ(s.x, unit) << int(c.mode) << " " << c.scale;
			EXPECT_FLOAT_EQ(r->draw_config.cb_vs.vertex_offset[0], 1.0f + c.want_ox) << int(c.mode) << " " << c.scale;
		}
	}
} // namespace
