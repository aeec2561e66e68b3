// The sampling state of upscaled draws reading a target on the fake device:
// texture offsets, region bounds, the target's scale factor, forced
// trilinear, the wrap of sources of another size and the sprite fixes.

#include "../swrenderer/SWStreams.h"
#include "HwStreams.h"
#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;
	using namespace hwstreams;

	constexpr u32 kTargetPage = 0x100;

	class UpscaledSampling : public HwRendererTest
	{
	protected:
		// A renderer at twice the GS resolution with the options edit applied.
		void Upscaled(const std::function<void(GSOptions&)>& edit)
		{
			DropRenderer();
			GSConfig.UpscaleMultiplier = 2.0f;
			edit(GSConfig);
			NewRenderer();
		}
		// The last device draw of the stream, and its pixel constants.
		const GSDrawConfig& Run(const Stream& s)
		{
			return LastDrawOf(s.bytes);
		}

		// A 128 x 64 target drawn at block 0x2000, then read as a texture onto the frame at block 0
		// by a sprite from (x, y) in sixteenths with texels from (u0, v0), w x h pixels.
		static Stream ReadTarget(int x, int y, int u0, int v0, int w, int h, u64 clamp, bool linear = false, u32 tw = 7, u32 th = 6)
		{
			Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
			s.Write(GIF_A_D_REG_FRAME_1, Frame(kTargetPage, 2, PSMCT32));
			// Two colours, so that no clear takes the target's place.
			hwstreams::Sprite(s, 0, 0, 64, 64, 0x80402010u);
			hwstreams::Sprite(s, 64, 0, 128, 64, 0x80102040u);
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTargetPage * 32, 2, PSMCT32, tw, th, 1, 1)},
				{GIF_A_D_REG_TEX1_1, linear ? (1u << 5) | (1u << 6) : 0}, {GIF_A_D_REG_CLAMP_1, clamp},
				{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			s.AD({{GIF_A_D_REG_UV, u64(u0) | (u64(v0) << 16)}, {GIF_A_D_REG_XYZ2, u64(x) | (u64(y) << 16)},
				{GIF_A_D_REG_UV, u64(u0 + w * 16) | (u64(v0 + h * 16) << 16)}, {GIF_A_D_REG_XYZ2, u64(x + w * 16) | (u64(y + h * 16) << 16)}});
			return s;
		}
	};

	TEST_F(UpscaledSampling, TextureOffsetsFollowTheHalfPixelMode)
	{
		struct Case
		{
			const char* name;
			u8 mode;
			bool linear;
			int x, u0; // sixteenths
			float want_u, want_v;
		};
		const Case cases[] = {
			{"mode 0", 0, false, 0, 8, 0.0f, 0.0f},
			{"mode 2 nearest from the texel centre", 2, false, 0, 8, 4.0f, 4.0f}, // 8 - 8 / scale
			{"mode 2 linear from one texel in", 2, true, 0, 16, 8.0f, 8.0f}, // 16 - 16 / scale
			{"mode 3 nearest", 3, false, 0, 8, 8.0f, 8.0f},
			{"mode 3 linear", 3, true, 0, 16, 16.0f, 16.0f},
			{"mode 2 from the texel corner", 2, false, 0, 0, 0.0f, 0.0f},
			// Native-scale offsets: only an x with a fraction moves u.
			{"mode 5 fractional x", 5, false, 8, 0, 6.0f, 0.0f}, // 8 x (1 - 0.5 / scale)
			{"mode 5 whole x", 5, false, 0, 0, 0.0f, 0.0f},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Upscaled([&](GSOptions& o) { o.HalfPixelOffsetMode = c.mode; });
			const GSDrawConfig& d = Run(ReadTarget(c.x, 0, c.u0, c.u0, 100, 40, 1 | (1u << 2), c.linear));
			ASSERT_NE(d.tex, nullptr);
			EXPECT_FLOAT_EQ(d.cb_vs.texture_offset[0], c.want_u);
			EXPECT_FLOAT_EQ(d.cb_vs.texture_offset[1], c.want_v);
		}
	}

	TEST_F(UpscaledSampling, RegionClampBoundsAndTheTargetScale)
	{
		// u region clamp 4..60: every mode keeps the texels where the GS has them.
		const u64 clamp = 2 | (1u << 2) | (u64(4) << 4) | (u64(60) << 14);
		for (const u8 mode : {u8(0), u8(4)})
		{
			SCOPED_TRACE(int(mode));
			Upscaled([&](GSOptions& o) { o.HalfPixelOffsetMode = mode; });
			const GSDrawConfig& d = Run(ReadTarget(0, 0, 0, 0, 100, 40, clamp));
			ASSERT_EQ(d.ps.wms, 2u);
			EXPECT_FLOAT_EQ(Constants().MinMax[0], 4.5f / 128.0f);
			EXPECT_FLOAT_EQ(Constants().MinMax[2], 60.1f / 128.0f);
			EXPECT_FLOAT_EQ(Constants().ScaleFactor[2], 2.0f);
		}
	}

	TEST_F(UpscaledSampling, AWrappingReadOfATargetWiderThanItsTextureRepeatsInTheShader)
	{
		struct Case
		{
			const char* name;
			u32 tw;
			int w;
			u64 wms;
			u32 want_wms, want_mask;
		};
		const Case cases[] = {
			// 64 texels of a 128-wide target repeated: the sampler would wrap at 128.
			{"repeat past the texture", 6, 128, 0, 3, 63},
			// The texture is the target's width: the sampler's repeat is the GS's.
			{"repeat over the whole target", 7, 128, 0, 0, 0},
			// Clamp needs nothing.
			{"clamp", 6, 128, 1, 1, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Upscaled([](GSOptions&) {});
			const GSDrawConfig& d = Run(ReadTarget(0, 0, 0, 0, c.w, 32, c.wms | (1u << 2), false, c.tw, 6));
			ASSERT_NE(d.tex, nullptr);
			EXPECT_EQ(d.ps.wms, c.want_wms);
			if (c.want_wms == 3)
			{
				EXPECT_FLOAT_EQ(Constants().MinMax[0], static_cast<float>(c.want_mask));
				EXPECT_FLOAT_EQ(Constants().MinMax[2], 0.0f);
				EXPECT_FALSE(d.sampler.tau);
			}
		}
	}

	TEST_F(UpscaledSampling, SpriteFixesMoveTheFarCorner)
	{
		struct Case
		{
			const char* name;
			bool align;
			u8 round;
			bool linear;
			int x, u0, w; // sixteenths for x and u0
			int want_dx, want_du; // change of the far corner
		};
		const Case cases[] = {
			{"none", false, 0, false, 8, 0, 40, 0, 0},
			// From a half-pixel x with whole texels: the far corner moves half a pixel, its texel too.
			{"align from half a pixel", true, 0, false, 8, 0, 40, 8, 8},
			{"align from a whole pixel", true, 0, false, 0, 0, 40, 0, 0},
			// Filtered, one texel per pixel: the far texel is pulled in by half.
			{"round filtered", false, 2, true, 0, 0, 40, 0, -8},
			{"round 1 leaves filtered sprites", false, 1, true, 0, 0, 40, 0, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Upscaled([&](GSOptions& o) {
				o.UserHacks_AlignSpriteX = c.align;
				o.UserHacks_RoundSprite = c.round;
			});
			Features().vs_expand = true; // the record keeps the sprite's two vertices
			const GSDrawConfig& d = Run(ReadTarget(c.x, 0, c.u0, 0, c.w, 32, 1 | (1u << 2), c.linear));
			ASSERT_EQ(d.nverts, 2u);
			EXPECT_EQ(static_cast<int>(d.verts[1].X) - (c.x + c.w * 16), c.want_dx);
			EXPECT_EQ(static_cast<int>(d.verts[1].U) - (c.u0 + c.w * 16), c.want_du);
		}
	}

	TEST_F(HwRendererTest, ForcedTrilinearLetsTheDeviceChooseTheLevel)
	{
		for (const u8 tri : {u8(0), u8(2)})
		{
			SCOPED_TRACE(int(tri));
			DropRenderer();
			GSConfig.TrilinearMode = tri;
			NewRenderer();
			r->mipmap = true;
			const swr::Stream s = swr::Mipmapped(5, false);
			Play(s.bytes);
			ASSERT_FALSE(dev->draws.empty());
			const GSDrawConfig& d = dev->draws.back();
			ASSERT_NE(d.tex, nullptr);
			EXPECT_EQ(d.sampler.triln, tri == 2 ? 3u : 0u);
			EXPECT_EQ(d.sampler.lodclamp, tri == 2 ? 0u : 1u);
			EXPECT_EQ(d.ps.automatic_lod, tri == 2 ? 1u : 0u);
		}
	}

	TEST_F(HwRendererTest, ThePointSamplerWorkaroundOnlyWhereTheDeviceNeedsIt)
	{
		struct Case
		{
			bool broken, gpu_palette, linear;
			u32 want;
		};
		const Case cases[] = {
			{true, true, false, 1},
			{true, true, true, 1}, // filtered, sampled normally
			{false, true, false, 0},
			{true, false, false, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(::testing::Message() << c.broken << c.gpu_palette << c.linear);
			TearDown();
			SetUp();
			GSConfig.PaletteConversionOnGPU = c.gpu_palette;
			DropRenderer();
			NewRenderer();
			Features().broken_point_sampler = c.broken;
			const swr::Stream s = swr::Textured(PSMCT32, c.linear, 1, 0, false);
			Play(s.bytes);
			ASSERT_FALSE(dev->draws.empty());
			const GSDrawConfig& d = dev->draws.back();
			ASSERT_NE(d.tex, nullptr);
			EXPECT_EQ(d.ps.point_sampler, c.want);
			EXPECT_EQ(d.ps.ltf, c.linear ? 1u : 0u);
		}
	}
} // namespace
