// Fixture GIF streams through the hardware renderer on the Vulkan device on
// lavapipe, against the software renderer's local memory: the frame after the
// targets are read back lies within 2 per channel of the software picture,
// with at most 0.5% of its pixels (edges) further off.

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
	protected:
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
	};

	std::vector<Case> Cases()
	{
		std::vector<Case> v;
		v.push_back({"primitives", Primitives()});
		v.push_back({"areas", Areas(), PSMCT32, 8, 512, 448});
		v.push_back({"scanmask2", ScanMask(2)});
		v.push_back({"scanmask3", ScanMask(3)});
		// Point-sampled textures of every format, palettes and depth formats included.
		for (const TextureCase& t : kTexturePsms)
			if (t.psm != PSMCT32)
				v.push_back({t.name, Textured(t.psm)});
		v.push_back({"texture_C_16_tcc0_decal", Textured(PSMCT16, false, 0, 1)});
		v.push_back({"region_repeat", RegionRepeat()});
		v.push_back({"aa1", Antialiased()});
		v.push_back({"texture_C_32_bilinear", Textured(PSMCT32, true)});
		v.push_back({"mipmap_nearest", Mipmapped(4, false), PSMCT32, 4, 256, 256, true});
		v.push_back({"mipmap_trilinear", Mipmapped(5, false), PSMCT32, 4, 256, 256, true});
		v.push_back({"mipmap_constant", Mipmapped(5, true), PSMCT32, 4, 256, 256, true});
		v.push_back({"fog_blend", FogAndBlend()});
		v.push_back({"dither_depth", DitherAndDepth(), PSMCT16});
		return v;
	}

	TEST_F(HWOnLavapipe, FixtureStreamsMatchTheSoftwareRenderer)
	{
		for (const Case& c : Cases())
		{
			SCOPED_TRACE(c.name);
			const Stream& s = c.stream;
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunHW(s, c.mipmap);
			const std::vector<u32> a = Pixels(sw, c.fpsm, 0, c.fbw, c.w, c.h);
			const std::vector<u32> b = Pixels(hw, c.fpsm, 0, c.fbw, c.w, c.h);
			std::string first;
			const int far = CountDifferent(a, b, c.w, 2, &first);
			EXPECT_LE(far, c.w * c.h / 200) << first << ", pictures in " << (far > c.w * c.h / 200 ? SaveDiff(c.name, a, b, c.w, c.h) : "");
		}
	}
} // namespace
