// Fixture GIF streams through the hardware renderer on the Vulkan device on
// lavapipe, against the software renderer's local memory: the frame after the
// targets are read back lies within 2 per channel of the software picture,
// with at most 0.5% of its pixels (edges) further off unless a case states
// its own share.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using hwstreams::CopyInto;

namespace
{
	struct Case
	{
		const char* name;
		Stream stream;
		u32 fpsm = PSMCT32;
		u32 fbw = 4;
		int w = 256, h = 256;
		bool mipmap = false;
		// Pixels further off than 2 allowed, in thousandths of the picture.
		int far_permille = 5;
		// Compared only where the blend reads the target in the shader.
		bool shader_blend_only = false;
	};

	// Texture shuffles on a 64 x 32 frame of 32-bit pixels at page 0, seen as
	// 64 x 64 16-bit pixels: within a 16-bit block, columns 0-7 are the low
	// halves (red, green) of a 32-bit row and columns 8-15 the high halves.
	// Strips 8 wide at every 16th column reading the 8 columns after them
	// copy blue and alpha into red and green.
	constexpr u32 kShuffleSrcPage = 2;

	Stream Shuffle(bool same_base)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		if (!same_base)
			s = CopyInto(s, kShuffleSrcPage, 11);
		s = CopyInto(s, 0, 12);
		const u32 tbp = same_base ? 0 : kShuffleSrcPage * 32;
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(tbp, 1, PSMCT16, 6, 6, 1, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		for (int x = 0; x < 64; x += 16)
		{
			s.AD({{GIF_A_D_REG_UV, Uv(float(x + 8), 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(x), 0)}, {GIF_A_D_REG_UV, Uv(float(x + 16), 64)},
				{GIF_A_D_REG_XYZ2, Xyz(float(x + 8), 64)}});
		}
		return s;
	}

	// A 32-bit frame drawn at page 2, then read through a 16-bit view into a
	// 32-bit frame at page 0 by strips 8 wide, each reading the 8 columns next
	// to it. A 32-bit frame makes this no shuffle, so the view is read from
	// local memory, where the drawn frame must arrive first.
	Stream SixteenBitViewOfADrawnFrame()
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s = CopyInto(s, kShuffleSrcPage, 13);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kShuffleSrcPage * 32, 1, PSMCT16, 6, 6, 1, 1)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		for (int x = 0; x < 64; x += 8)
		{
			const int u = x ^ 8;
			s.AD({{GIF_A_D_REG_UV, Uv(float(u), 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(x), 0)}, {GIF_A_D_REG_UV, Uv(float(u + 8), 64)},
				{GIF_A_D_REG_XYZ2, Xyz(float(x + 8), 64)}});
		}
		return s;
	}

	// A 64 x 64 texture point-sampled one texel to a pixel by two ST
	// triangles, S, T and Q all scaled by q: every pixel samples exactly at
	// the left edge of its texel.
	// From a target, the texture is the target's (upscaled) pixels.
	Stream StOneToOne(float q, bool from_target = false)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 21);
		u32 tbp = kTexBlock;
		if (from_target)
		{
			tbp = 200 * 32;
			s.Write(GIF_A_D_REG_FRAME_1, Frame(200, 1, PSMCT32));
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
				{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
				{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(64, 64)}});
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		}
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, 1, PSMCT32, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(3, false, true)}});
		const float x0 = 16, y0 = 24;
		const float corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}};
		for (const auto& c : corners)
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, q)}, {GIF_A_D_REG_ST, St(c[0] * q, c[1] * q)},
				{GIF_A_D_REG_XYZ2, Xyz(x0 + 64 * c[0], y0 + 64 * c[1])}});
		return s;
	}

	// Dither with COLCLAMP 0 on a 16-bit frame: channels at 0 and 255 step
	// past the ends and wrap.
	Stream DitherWrap()
	{
		Stream s = Background(BaseSetup(PSMCT16, PSMZ16));
		s.AD({{GIF_A_D_REG_DIMX, 0x4567012345670123ull}, {GIF_A_D_REG_DTHE, 1}, {GIF_A_D_REG_COLCLAMP, 0}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 2, 128)}, {GIF_A_D_REG_XYZ2, Xyz(8, 8)},
			{GIF_A_D_REG_XYZ2, Xyz(120, 120)}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(255, 0, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(130, 10)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 255, 0, 128)}, {GIF_A_D_REG_XYZ2, Xyz(250, 30)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 255, 128)}, {GIF_A_D_REG_XYZ2, Xyz(140, 240)}});
		return s;
	}

	std::vector<Case> Cases()
	{
		std::vector<Case> v;
		v.push_back({"primitives", Primitives()});
		v.push_back({"areas", Areas(), PSMCT32, 8, 512, 448});
		v.push_back({"scanmask2", ScanMask(2)});
		v.push_back({"scanmask3", ScanMask(3)});
		// Point-sampled textures of every format, palettes and depth formats included.
		for (const TextureCase& t : kTexturePsms)
			v.push_back({t.name, Textured(t.psm)});
		v.push_back({"texture_C_16_tcc0_decal", Textured(PSMCT16, false, 0, 1)});
		v.push_back({"texture_C_32_bilinear", Textured(PSMCT32, true)});
		v.push_back({"st_one_to_one", StOneToOne(1.0f)});
		v.push_back({"st_one_to_one_small_q", StOneToOne(1.0f / 64)});
		v.push_back({"st_one_to_one_from_a_target", StOneToOne(1.0f, true)});
		v.push_back({"st_one_to_one_small_q_from_a_target", StOneToOne(1.0f / 64, true)});
		v.push_back({"mipmap_nearest", Mipmapped(4, false), PSMCT32, 4, 256, 256, true});
		v.push_back({"mipmap_trilinear", Mipmapped(5, false), PSMCT32, 4, 256, 256, true});
		v.push_back({"mipmap_constant", Mipmapped(5, true), PSMCT32, 4, 256, 256, true});
		v.push_back({"region_repeat", RegionRepeat()});
		v.push_back({"fog_blend", FogAndBlend()});
		v.push_back({"dither_depth", DitherAndDepth(), PSMCT16});
		v.push_back({"dither_wrap", DitherWrap(), PSMCT16});
		// The Vulkan device offers no coverage alpha, so antialiased lines and
		// triangle edges are drawn without their fringe: those pixels (2.8% here)
		// differ. The triangle's alpha runs from 64 to 255, which the basic blend
		// level mixes in the blend unit, clamping the part above one.
		v.push_back({"aa1", Antialiased(), PSMCT32, 4, 256, 256, false, 30, true});
		v.push_back({"shuffle_ba_to_rg", Shuffle(true), PSMCT32, 1, 64, 32});
		v.push_back({"shuffle_ba_to_rg_other_base", Shuffle(false), PSMCT32, 1, 64, 32});
		v.push_back({"sixteen_bit_view_of_a_drawn_frame", SixteenBitViewOfADrawnFrame(), PSMCT32, 1, 64, 64});
		return v;
	}

	void CompareAll(HWOnLavapipe& t, bool shader_blend)
	{
		for (const Case& c : Cases())
		{
			if (c.shader_blend_only && !shader_blend)
				continue;
			SCOPED_TRACE(c.name);
			const Stream& s = c.stream;
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = t.RunHW(s, c.mipmap);
			ExpectPicturesMatch(c.name, sw, hw, {c.fpsm, 0, c.fbw, c.w, c.h}, c.far_permille);
		}
	}

	TEST_F(HWOnLavapipe, FixtureStreamsMatchTheSoftwareRenderer)
	{
		CompareAll(*this, false);
	}

	// Texture barriers and accurate blending: draws that read the target they
	// draw on, through framebuffer fetch and through barriers.
	TEST_F(HWOnLavapipe, FixtureStreamsMatchWithShaderBlending)
	{
		const GSOptions before = GSConfig;
		for (const bool fetch : {true, false})
		{
			SCOPED_TRACE(fetch ? "framebuffer fetch" : "texture barriers");
			TearDown();
			GSConfig = before;
			GSConfig.OverrideTextureBarriers = 1;
			GSConfig.DisableFramebufferFetch = !fetch;
			GSConfig.BlendAccuracyLevel = 4;
			SetUp();
			ASSERT_TRUE(dev->Features().texture_barrier);
			ASSERT_EQ(dev->Features().framebuffer_fetch, fetch) << "lavapipe offers rasterization-order attachment access";
			CompareAll(*this, true);
		}
		TearDown();
		GSConfig = before;
		SetUp();
	}
} // namespace
