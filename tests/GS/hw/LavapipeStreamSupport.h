#pragma once
// GIF streams through the hardware renderer on the Vulkan device on lavapipe
// (validation layer on), against the software renderer: local memory after
// the texture cache is read back, compared picture by picture or byte by byte.

#include "../swrenderer/SWStreams.h"
#include "../vulkan/VulkanDeviceTestSupport.h"
#include "HwConfigRecords.h"

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Util/GSPng.h"

#include "src/gs/QvgsBuildGSConfig.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace hwlava
{
	using namespace swr;

	// HW_PROGRAM_SCALE=N runs every case under the options the program builds
	// from its default settings, drawn at N times the native size (0: the
	// suites' own options).
	inline int ProgramScale()
	{
		return static_cast<int>(envsw::integer("HW_PROGRAM_SCALE", 0));
	}

	// Local memory after the stream on a new hardware renderer at native
	// scale that took up GSConfig as the GS's creation does, then read back:
	// before runs ahead of the stream, after ahead of the read-back.
	inline std::vector<u8> RunSettledHW(const Stream& s, const std::function<void(GSRendererHW&)>& before = {},
		const std::function<void(GSRendererHW&)>& after = {})
	{
		GSConfig.UpscaleMultiplier = 1.0f;
		g_gs_renderer = std::make_unique<GSRendererHW>();
		GSRendererHW& r = static_cast<GSRendererHW&>(*g_gs_renderer);
		r.ApplyRenderSettings();
		GSPrivRegSet regs{};
		r.privRegs = &regs;
		if (before)
			before(r);
		r.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		r.Flush(CONTEXTCHANGE);
		if (after)
			after(r);
		r.ReadbackTextureCache();
		std::vector<u8> out(r.mem.memory, r.mem.memory + GSLocalMemory::Size);
		r.Destroy();
		g_gs_renderer.reset();
		return out;
	}

	// The settings the options are built from: the program's defaults, and
	// what the launcher's default settings page makes of them (its texture
	// filtering, anisotropy and, for the Direct3D 11 choice, no vertex
	// shader expansion).
	struct ProgramSettings
	{
		const char* name;
		QvgsConfig config;
	};
	inline const std::vector<ProgramSettings> kProgramSettings = [] {
		QvgsConfig launcher;
		launcher.textureFiltering = 2;
		launcher.anisotropy = 16;
		launcher.vertexShaderExpand = false;
		launcher.interlace = 1;
		return std::vector<ProgramSettings>{{"program defaults", QvgsConfig{}}, {"launcher defaults", launcher}};
	}();

	class HWOnLavapipe : public vktest::VulkanDeviceTest
	{
	public:
		using vktest::VulkanDeviceTest::TearDown;

		void SetUp() override
		{
			// Once per case: a reopen keeps the settings the case edited.
			if (!program_options_taken && ProgramScale() > 0)
			{
				QvgsConfig c;
				c.upscale = ProgramScale();
				GSConfig = qvgsBuildGSConfig(c, false);
				upscale = GSConfig.UpscaleMultiplier;
			}
			program_options_taken = true;
			vktest::VulkanDeviceTest::SetUp();
		}

		// Local memory after the stream; inspect sees the renderer once the
		// stream is flushed, before the read-back.
		// Set before RunHW: the draw records of the run ("hwconfig" dumps) are
		// pinned as tests/GS/hw/golden/<pin>.txt; HW_GOLDEN_UPDATE=1 rewrites
		// the file after a change was looked at.
		std::string pin;
		// The resolution multiplier RunHW draws at.
		float upscale = 1.0f;
		bool program_options_taken = false;

		// Local memory after the stream drawn at scale, the scale back at 1 after.
		std::vector<u8> RunHWAt(const Stream& s, float scale)
		{
			upscale = scale;
			std::vector<u8> out = RunHW(s);
			upscale = 1.0f;
			return out;
		}
		std::vector<u8> RunHW(const Stream& s, bool mipmap = false, const std::function<void(GSRendererHW&)>& inspect = {})
		{
			namespace fs = std::filesystem;
			// The pinned records are those of the suites' own options.
			if (ProgramScale() > 0)
				pin.clear();
			const fs::path dir = fs::temp_directory_path() / ("hwlava_golden_" + std::to_string(::getpid()));
			if (!pin.empty())
			{
				fs::remove_all(dir);
				fs::create_directories(dir);
				GSConfig.DrawDumpDirectoryHw = dir.string();
				GSConfig.DumpEnable = true;
				GSConfig.SaveInfo = true;
			}
			GSConfig.UpscaleMultiplier = upscale;
			// The software renderer always samples every level.
			GSConfig.HardwareMipmapping = mipmap;
			g_gs_renderer = std::make_unique<GSRendererHW>();
			GSRendererHW& r = static_cast<GSRendererHW&>(*g_gs_renderer);
			GSPrivRegSet regs{};
			r.privRegs = &regs;
			r.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
			r.Flush(CONTEXTCHANGE);
			if (inspect)
				inspect(r);
			r.ReadbackTextureCache();
			std::vector<u8> out(r.mem.memory, r.mem.memory + GSLocalMemory::Size);
			r.Destroy();
			g_gs_renderer.reset();
			GSConfig.HardwareMipmapping = false;
			GSConfig.UpscaleMultiplier = 1.0f;
			if (!pin.empty())
			{
				GSConfig.DumpEnable = false;
				GSConfig.SaveInfo = false;
				ExpectGolden(pin, Records(dir));
				fs::remove_all(dir);
				pin.clear();
			}
			return out;
		}

		// The hardware renderer over two streams, with between run on the colour
		// target at block 0 after the first; seen is the second stream's last
		// draw record, corrected_after the target's mark at the end.
		static std::vector<u8> RunHWAroundTarget(const Stream& first, const Stream& second, GSDrawConfig& seen,
			const std::function<void(GSTextureCacheTarget&)>& between, bool* corrected_after = nullptr);

		// The same, the target put in its corrected alpha form in between.
		static std::vector<u8> RunHWWithCorrectedTarget(const Stream& first, const Stream& second, GSDrawConfig& seen);

		static std::string Records(const std::filesystem::path& dir) { return hwrecords::Records(dir); }
		static void ExpectGolden(const std::string& name, const std::string& got) { hwrecords::ExpectGolden(name, got); }

		// The device opened with the options built from p at scale, which
		// RunHW then draws at.
		void OpenWithProgramOptions(const ProgramSettings& p, int scale)
		{
			Reopen([&](GSOptions& o) {
				QvgsConfig c = p.config;
				c.upscale = scale;
				o = qvgsBuildGSConfig(c, false);
			});
			upscale = static_cast<float>(scale);
		}

		// The device again, opened with the settings edit makes to the ones
		// the test started with; the test's own settings come back at its end.
		void Reopen(const std::function<void(GSOptions&)>& edit)
		{
			const GSOptions before = saved;
			TearDown();
			GSConfig = before;
			edit(GSConfig);
			SetUp();
			saved = before;
		}
	};

	// Lavapipe's compiler is opaque to the sanitizers, and the renderer code
	// these tests drive runs under them on the fake device.
	inline bool SkipUnderSanitizers()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		return true;
#else
		return false;
#endif
	}

	// A lavapipe stream fixture that skips under the sanitizers.
	class LavapipeOnlyTest : public HWOnLavapipe
	{
	protected:
		void SetUp() override
		{
			if (SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}
	};

	// A case that goes through the scales itself, under the options built from
	// each of kProgramSettings: the program-scale runs leave it out.
	class ScalesLavapipe : public LavapipeOnlyTest
	{
	};

	// The software picture, the hardware picture (colour only) and their
	// difference side by side, for a failing case.
	inline std::string SaveDiff(const std::string& name, const std::vector<u32>& a, const std::vector<u32>& b, int w, int h)
	{
		std::vector<u32> img(size_t(w) * 3 * size_t(h));
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++)
			{
				const u32 p = a[size_t(y) * w + x], q = b[size_t(y) * w + x];
				// An alpha difference shows grey, the colour channels' in their colour.
				const int ea = std::abs(int(p >> 24) - int(q >> 24));
				u32 d = 0xFF000000u;
				for (int c = 0; c < 24; c += 8)
				{
					const int e = std::abs(int((p >> c) & 0xFF) - int((q >> c) & 0xFF));
					d |= u32(std::min(255, std::max(e, ea) * 8)) << c;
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

	// A buffer of both local memories to compare.
	struct Area
	{
		u32 psm = PSMCT32;
		u32 bp = 0;
		u32 bw = 4;
		int w = 256, h = 256;
		const char* what = "frame";
	};

	// Within tol (2) per channel but for far_permille thousandths of the
	// pixels; a diff picture on failure.
	inline void ExpectPicturesMatch(const std::string& name, const std::vector<u8>& sw, const std::vector<u8>& hw, const Area& a, int far_permille = 5,
		int tol = 2)
	{
		const std::vector<u32> p = Pixels(sw, a.psm, a.bp, a.bw, a.w, a.h);
		const std::vector<u32> q = Pixels(hw, a.psm, a.bp, a.bw, a.w, a.h);
		std::string first;
		const int far = CountDifferent(p, q, a.w, tol, &first);
		const int limit = a.w * a.h * far_permille / 1000;
		EXPECT_LE(far, limit) << a.what << ": " << first << ", pictures in "
							  << (far > limit ? SaveDiff(name + "_" + a.what, p, q, a.w, a.h) : "");
	}

	// Pixels where the two pictures differ by more than 2, grown by one pixel
	// on every side: the edges where the renderers are allowed to disagree.
	inline std::vector<bool> DifferingArea(const std::vector<u8>& sw, const std::vector<u8>& hw, const Area& a)
	{
		const std::vector<u32> p = Pixels(sw, a.psm, a.bp, a.bw, a.w, a.h);
		const std::vector<u32> q = Pixels(hw, a.psm, a.bp, a.bw, a.w, a.h);
		std::vector<bool> mask(p.size());
		for (int y = 0; y < a.h; y++)
			for (int x = 0; x < a.w; x++)
			{
				const size_t i = size_t(y) * a.w + x;
				if (CountDifferent({p[i]}, {q[i]}, 1, 2) == 0)
					continue;
				for (int dy = -1; dy <= 1; dy++)
					for (int dx = -1; dx <= 1; dx++)
						if (x + dx >= 0 && x + dx < a.w && y + dy >= 0 && y + dy < a.h)
							mask[size_t(y + dy) * a.w + x + dx] = true;
			}
		return mask;
	}

	// Within 2 per channel everywhere outside the masked pixels.
	inline void ExpectPicturesMatchOutside(const std::string& name, const std::vector<u8>& sw, const std::vector<u8>& hw, const Area& a,
		const std::vector<bool>& mask)
	{
		std::vector<u32> p = Pixels(sw, a.psm, a.bp, a.bw, a.w, a.h);
		std::vector<u32> q = Pixels(hw, a.psm, a.bp, a.bw, a.w, a.h);
		for (size_t i = 0; i < p.size() && i < mask.size(); i++)
			if (mask[i])
				p[i] = q[i];
		std::string first;
		const int far = CountDifferent(p, q, a.w, 2, &first);
		EXPECT_EQ(far, 0) << a.what << ": " << first << ", pictures in " << (far ? SaveDiff(name + "_" + a.what, p, q, a.w, a.h) : "");
	}

	// Every byte of local memory equal; the first pages that differ named,
	// and the picture of the area a case names saved.
	inline void ExpectMemoryEqual(const std::string& name, const std::vector<u8>& sw, const std::vector<u8>& hw, const Area& a)
	{
		ASSERT_EQ(sw.size(), hw.size());
		std::string pages;
		size_t differing = 0;
		int named = 0;
		for (size_t page = 0; page < sw.size() / 8192; page++)
		{
			size_t n = 0, first = 0;
			for (size_t i = page * 8192; i < (page + 1) * 8192; i++)
				if (sw[i] != hw[i] && n++ == 0)
					first = i;
			differing += n;
			if (n && named++ < 4)
			{
				char text[96];
				std::snprintf(text, sizeof(text), " page %zu: %zu bytes from +0x%zx (%02x vs %02x);", page, n, first - page * 8192, sw[first], hw[first]);
				pages += text;
			}
		}
		if (differing == 0)
			return;
		const std::vector<u32> p = Pixels(sw, a.psm, a.bp, a.bw, a.w, a.h);
		const std::vector<u32> q = Pixels(hw, a.psm, a.bp, a.bw, a.w, a.h);
		ADD_FAILURE() << differing << " bytes differ:" << pages << " pictures of the " << a.what << " in " << SaveDiff(name + "_" + a.what, p, q, a.w, a.h);
	}
} // namespace hwlava
