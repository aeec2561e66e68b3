// Fixture GIF streams through the hardware renderer on the Vulkan device on
// lavapipe, against the software renderer's local memory: the frame after the
// targets are read back lies within 2 per channel of the software picture,
// with at most 0.5% of its pixels (edges) further off unless a case states
// its own share.

#include "../swrenderer/SWStreams.h"
#include "../vulkan/VulkanDeviceTestSupport.h"

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/GSPng.h"

#include <filesystem>

using namespace swr;

namespace
{
	class HWOnLavapipe : public vktest::VulkanDeviceTest
	{
	public:
		using vktest::VulkanDeviceTest::SetUp;
		using vktest::VulkanDeviceTest::TearDown;
		std::vector<u8> RunHW(const Stream& s, bool mipmap)
		{
			GSConfig.UpscaleMultiplier = 1.0f;
			// The software renderer always samples every level.
			GSConfig.HWMipmap = mipmap;
			g_gs_renderer = std::make_unique<GSRendererHW>();
			GSRenderer& r = *g_gs_renderer;
			GSPrivRegSet regs{};
			r.privRegs = &regs;
			r.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
			r.Flush(CONTEXTCHANGE);
			r.ReadbackTextureCache();
			std::vector<u8> out(r.mem.memory, r.mem.memory + GSLocalMemory::Size);
			r.Destroy();
			g_gs_renderer.reset();
			GSConfig.HWMipmap = false;
			return out;
		}
	};

	// The software picture, the hardware picture and their difference side by
	// side, for a failing case.
	std::string SaveDiff(const std::string& name, const std::vector<u32>& a, const std::vector<u32>& b, int w, int h)
	{
		std::vector<u32> img(size_t(w) * 3 * size_t(h));
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++)
			{
				const u32 p = a[size_t(y) * w + x], q = b[size_t(y) * w + x];
				u32 d = 0xFF000000u;
				for (int c = 0; c < 24; c += 8)
				{
					const int e = std::abs(int((p >> c) & 0xFF) - int((q >> c) & 0xFF));
					d |= u32(std::min(255, e * 8)) << c;
				}
				u32* row = &img[size_t(y) * w * 3];
				row[x] = p | 0xFF000000u;
				row[w + x] = q | 0xFF000000u;
				row[2 * w + x] = d;
			}
		const std::string path = (std::filesystem::temp_directory_path() / ("hw_lavapipe_" + name + ".png")).string();
		GSPng::Save(GSPng::RGB_PNG, path, reinterpret_cast<const u8*>(img.data()), w * 3, h, w * 12, 0);
		return path;
	}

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

	Stream CopyInto(Stream s, u32 fbp, u32 seed)
	{
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 32, seed);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(fbp, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 5, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		return s;
	}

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
		v.push_back({"mipmap_nearest", Mipmapped(4, false), PSMCT32, 4, 256, 256, true});
		v.push_back({"mipmap_trilinear", Mipmapped(5, false), PSMCT32, 4, 256, 256, true});
		v.push_back({"mipmap_constant", Mipmapped(5, true), PSMCT32, 4, 256, 256, true});
		v.push_back({"region_repeat", RegionRepeat()});
		v.push_back({"fog_blend", FogAndBlend()});
		v.push_back({"dither_depth", DitherAndDepth(), PSMCT16});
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
			const std::vector<u32> a = Pixels(sw, c.fpsm, 0, c.fbw, c.w, c.h);
			const std::vector<u32> b = Pixels(hw, c.fpsm, 0, c.fbw, c.w, c.h);
			std::string first;
			const int far = CountDifferent(a, b, c.w, 2, &first);
			const int limit = c.w * c.h * c.far_permille / 1000;
			EXPECT_LE(far, limit) << first << ", pictures in " << (far > limit ? SaveDiff(c.name, a, b, c.w, c.h) : "");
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
