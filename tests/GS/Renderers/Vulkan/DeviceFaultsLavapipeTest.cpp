// The Vulkan device where things go wrong: no shader tool on PATH, a lost
// device, downloads larger than any image, and replacement textures that do
// not fit. All on lavapipe with the validation layer.

#include "VulkanDeviceTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include "common/EnvironmentSwitches.h"

#include "tests/support/TestSupport.h"

#include <atomic>
#include <fstream>
#include <sys/stat.h>

namespace
{
	using Format = GSTexture::Format;
	using VKDeviceFaults = vktest::VulkanDeviceTest;

	// Puts PATH back however the test ends.
	struct PathGuard
	{
		std::optional<std::string> saved = envsw::value("PATH");
		~PathGuard()
		{
			if (saved)
				envsw::set("PATH", saved->c_str());
			else
				envsw::unset("PATH");
		}
	};

	// Device creation compiles every shader it needs in the process: it works with an empty PATH, and a
	// glslangValidator placed first on PATH is never started.
	TEST_F(VKDeviceFaults, CreationCompilesShadersWithoutAnyProcess)
	{
		testsupport::TempDir tools;
		const std::filesystem::path marker = tools / "started";
		const std::filesystem::path fake = tools / "glslangValidator";
		{
			std::ofstream f(fake);
			f << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
		}
		ASSERT_EQ(chmod(fake.c_str(), 0755), 0);

		PathGuard guard;
		for (const std::string& path : {std::string(), tools.path().string()})
		{
			SCOPED_TRACE("PATH=" + path);
			Close();
			// Nothing from the disk cache: every shader is compiled now.
			GSConfig.DisableShaderCache = true;
			envsw::set("PATH", path.c_str());
			const uint32_t compiles = VKShaderCache::GetCompileCount();
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			EXPECT_GT(VKShaderCache::GetCompileCount(), compiles);
			EXPECT_FALSE(std::filesystem::exists(marker)) << "a shader tool was started";
		}
	}

	std::atomic<int> s_submits{0};
	std::atomic<int> s_fence_waits{0};
	std::atomic<int> s_draws{0};
	PFN_vkQueueSubmit s_real_submit = nullptr;
	PFN_vkWaitForFences s_real_wait = nullptr;
	PFN_vkCmdDraw s_real_draw = nullptr;

	VKAPI_ATTR VkResult VKAPI_CALL LostSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence)
	{
		s_submits++;
		return VK_ERROR_DEVICE_LOST;
	}
	VKAPI_ATTR VkResult VKAPI_CALL CountedWait(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t timeout)
	{
		s_fence_waits++;
		return s_real_wait(d, n, f, all, timeout);
	}
	VKAPI_ATTR void VKAPI_CALL CountedDraw(VkCommandBuffer cb, uint32_t vc, uint32_t ic, uint32_t fv, uint32_t fi)
	{
		s_draws++;
		s_real_draw(cb, vc, ic, fv, fi);
	}

	// Puts the real entry points back before the device goes.
	struct EntryPointGuard
	{
		~EntryPointGuard()
		{
			if (s_real_submit)
				vkQueueSubmit = s_real_submit;
			if (s_real_wait)
				vkWaitForFences = s_real_wait;
			if (s_real_draw)
				vkCmdDraw = s_real_draw;
			s_real_submit = nullptr;
			s_real_wait = nullptr;
			s_real_draw = nullptr;
		}
	};

	// A submission that reports the device lost: from then on nothing waits on a fence, nothing is recorded,
	// a download reports failure instead of stale bytes, and presenting answers DeviceLost so that the
	// renderer can reopen the device.
	TEST_F(VKDeviceFaults, LostDeviceNeitherRecordsNorWaits)
	{
		GSTexture* rt = dev->CreateRenderTarget(64, 64, Format::Color);
		GSTexture* src = dev->CreateRenderTarget(64, 64, Format::Color);
		ASSERT_NE(rt, nullptr);
		ASSERT_NE(src, nullptr);
		dev->ClearRenderTarget(src, 0xff336699u);
		const std::vector<u32> before = ReadRGBA(src);
		ASSERT_FALSE(before.empty());
		ASSERT_EQ(before[0], 0xff336699u);

		EntryPointGuard guard;
		s_real_submit = vkQueueSubmit;
		s_real_wait = vkWaitForFences;
		s_real_draw = vkCmdDraw;
		vkQueueSubmit = LostSubmit;
		vkWaitForFences = CountedWait;
		vkCmdDraw = CountedDraw;
		s_submits = 0;
		s_fence_waits = 0;
		s_draws = 0;

		dev->StretchRect(src, GSVector4{0, 0, 1, 1}, rt, GSVector4{0, 0, 64, 64}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		const int draws_before_loss = s_draws.load();
		EXPECT_GT(draws_before_loss, 0);

		std::unique_ptr<GSDownloadTexture> dl(dev->CreateDownloadTexture(64, 64, Format::Color));
		ASSERT_NE(dl, nullptr);
		const GSRect rc{0, 0, 64, 64};
		dl->CopyFromTexture(rc, rt, rc, 0, true);
		dl->Flush();
		EXPECT_EQ(s_submits.load(), 1);
		EXPECT_TRUE(dev->IsDeviceLost());
		EXPECT_FALSE(dl->Map(rc)) << "a download after the loss has nothing to give";
		EXPECT_EQ(s_fence_waits.load(), 0) << "the fence of the failed submission is never signalled";

		// Everything after the loss records nothing and submits nothing.
		dev->StretchRect(src, GSVector4{0, 0, 1, 1}, rt, GSVector4{0, 0, 64, 64}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		dev->CopyRect(src, rt, GSRect{0, 0, 16, 16}, 0, 0);
		dev->ClearRenderTarget(rt, 0);
		const std::vector<u32> px(16 * 16, 0x80808080u);
		std::unique_ptr<GSTexture> tex(dev->CreateSurface(GSTexture::Type::Texture, 16, 16, 1, Format::Color));
		ASSERT_NE(tex, nullptr);
		EXPECT_FALSE(tex->Update(GSRect{0, 0, 16, 16}, px.data(), 16 * 4, 0));
		dev->ExecuteCommandBuffer(true);
		EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
		dev->EndPresent();
		EXPECT_EQ(s_draws.load(), draws_before_loss);
		EXPECT_EQ(s_submits.load(), 1);
		EXPECT_EQ(s_fence_waits.load(), 0);
		std::unique_ptr<GSDownloadTexture> dl2(dev->CreateDownloadTexture(64, 64, Format::Color));
		ASSERT_NE(dl2, nullptr);
		dl2->CopyFromTexture(rc, rt, rc, 0, true);
		dl2->Flush();
		EXPECT_FALSE(dl2->Map(rc));
		tex.reset();
		dl.reset();
		dl2.reset();
		dev->Recycle(rt);
		dev->Recycle(src);
		vkQueueSubmit = s_real_submit;
		vkWaitForFences = s_real_wait;
		vkCmdDraw = s_real_draw;
		s_real_submit = nullptr;
		s_real_wait = nullptr;
		s_real_draw = nullptr;

		// The renderer's answer: a new device that draws again.
		Close();
		ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
		GSTexture* again = dev->CreateRenderTarget(8, 8, Format::Color);
		dev->ClearRenderTarget(again, 0xff336699u);
		EXPECT_EQ(ReadRGBA(again)[0], 0xff336699u);
		dev->Recycle(again);
	}

	// Download buffers are sized in 64 bits and never larger than an image of the device: sizes whose
	// 32-bit byte count wraps are refused instead of getting a small buffer.
	TEST_F(VKDeviceFaults, DownloadsLargerThanAnImageAreRefused)
	{
		const u32 max_dim = dev->GetLimits().maxImageDimension2D;
		struct Case
		{
			u32 w, h;
			Format format;
			bool made;
		};
		const Case cases[] = {
			{64, 64, Format::Color, true},
			{max_dim, 1, Format::Color, true},
			{max_dim + 1, 1, Format::Color, false},
			{1, max_dim + 1, Format::Color, false},
			{70000, 70000, Format::Color, false},   // 19.6e9 bytes, 2.5e9 after wrapping
			{100000, 100000, Format::Color, false}, // the window-size setting's case
			{65536, 65536, Format::UNorm8, false},  // exactly 4 GiB wraps to 0
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
			std::unique_ptr<GSDownloadTexture> dl(dev->CreateDownloadTexture(c.w, c.h, c.format));
			EXPECT_EQ(dl != nullptr, c.made);
		}
		EXPECT_GE(vktest::ReportCapture::Count("Refusing a"), 5u);
	}

	std::string WriteDDS(const std::filesystem::path& path, u32 w, u32 h, u32 levels, bool bc1, size_t data_bytes)
	{
		std::vector<u8> f(128, 0);
		auto put = [&f](size_t at, u32 v) { std::memcpy(f.data() + at, &v, 4); };
		put(0, 0x20534444);
		put(4, 124);
		put(8, 0x1007 | 0x20000);
		put(12, h);
		put(16, w);
		put(28, levels);
		put(76, 32);
		if (bc1)
		{
			put(80, 0x4);
			std::memcpy(f.data() + 84, "DXT1", 4);
		}
		else
		{
			put(80, 0x41);
			put(88, 32);
			put(92, 0x000000ff);
			put(96, 0x0000ff00);
			put(100, 0x00ff0000);
			put(104, 0xff000000);
		}
		f.resize(f.size() + data_bytes, 0x5A);
		testsupport::writeFile(path, std::string(f.begin(), f.end()));
		return path.string();
	}

	// Replacement files made into device textures: level counts beyond the full chain are cut to it, and a
	// picture wider than the device's textures is refused; the validation layer sees nothing wrong.
	TEST_F(VKDeviceFaults, ReplacementTexturesFitTheDevice)
	{
		testsupport::TempDir dir;
		GSTextureReplacements::SetDeviceTextureLimit(static_cast<u32>(dev->GetMaxTextureSize()));
		struct Case
		{
			const char* what;
			u32 w, h, levels;
			bool bc1;
			u32 expect_levels;
		};
		ASSERT_TRUE(dev->Features().dxt_textures) << "lavapipe samples BC1";
		const Case cases[] = {
			{"4x4 RGBA declaring 40 levels", 4, 4, 40, false, 3},
			{"16x8 RGBA declaring 9 levels", 16, 8, 9, false, 5},
			{"4x4 BC1 declaring 12 levels", 4, 4, 12, true, 3},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			const size_t per_level = c.bc1 ? 8 : size_t(c.w) * c.h * 4;
			const std::string path = WriteDDS(dir / "r.dds", c.w, c.h, c.levels, c.bc1, per_level * c.levels);
			ReplacementTexture r;
			ASSERT_TRUE(LoadDDSReplacement(path, &r, false));
			GSTexture* tex = GSTextureReplacements::CreateReplacementTexture(r, true);
			ASSERT_NE(tex, nullptr);
			EXPECT_EQ(tex->GetMipmapLevels(), c.expect_levels);
			dev->Recycle(tex);
		}

		ReplacementTexture wide;
		wide.width = static_cast<u32>(dev->GetMaxTextureSize()) + 3616; // 20000 on lavapipe
		wide.height = 8;
		wide.format = Format::Color;
		wide.pitch = wide.width * 4;
		wide.data.assign(size_t(wide.pitch) * wide.height, 0x11);
		EXPECT_EQ(GSTextureReplacements::CreateReplacementTexture(wide, false), nullptr);
		EXPECT_EQ(vktest::ReportCapture::Count("is larger than the device's"), 1u);
		dev->ExecuteCommandBuffer(true);
	}
} // namespace

namespace
{
	PFN_vkCreateImage s_real_create_image = nullptr;
	int s_failed_images = 0;
	// Only images of another format than the colour target's fail.
	VKAPI_ATTR VkResult VKAPI_CALL FailedCreateImage(VkDevice d, const VkImageCreateInfo* ci, const VkAllocationCallbacks* a, VkImage* image)
	{
		if (ci->format == VK_FORMAT_R8G8B8A8_UNORM)
			return s_real_create_image(d, ci, a, image);
		s_failed_images++;
		return VK_ERROR_OUT_OF_DEVICE_MEMORY;
	}

	// A draw reading its own target takes a copy of it first; when what it needs next cannot be made and it
	// gives up, the copy goes back to the pool instead of being lost.
	TEST_F(VKDeviceFaults, AnAbortedDrawGivesBackItsCopyOfTheTarget)
	{
		constexpr int W = 32, H = 32;
		const struct
		{
			const char* name;
			bool primid;
			bool colclip;
		} cases[] = {
			{"primitive_tracking_image", true, false},
			{"colour_clip_target", false, true},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			if (c.primid && !dev->Features().primitive_id)
				continue;
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			ASSERT_NE(rt, nullptr);

			GSVertex v[4] = {};
			const u16 idx[6] = {0, 1, 2, 1, 2, 3};
			GSDrawConfig cfg;
			GSDrawConfig::PSConstantBuffer cb;
			cfg.rt = rt;
			cfg.tex = rt;
			cfg.verts = v;
			cfg.nverts = 4;
			cfg.indices = idx;
			cfg.nindices = 6;
			cfg.indices_per_prim = 3;
			cfg.topology = GSDrawConfig::Topology::Triangle;
			cfg.scissor = cfg.drawarea = cfg.samplearea = GSRect{0, 0, W, H};
			cfg.cb_ps = &cb;
			cfg.ps.tfx = 1;
			if (c.primid)
			{
				cfg.destination_alpha = GSDrawConfig::DestinationAlphaMode::PrimIDTracking;
				cfg.ps.date = 1;
			}
			cfg.ps.colclip_hw = c.colclip;

			s_real_create_image = vkCreateImage;
			s_failed_images = 0;
			vkCreateImage = FailedCreateImage;
			dev->RenderHW(cfg);
			vkCreateImage = s_real_create_image;
			s_real_create_image = nullptr;

			// The draw took the copy and then failed to make its next image.
			EXPECT_GE(s_failed_images, 1);
			// The failure empties the pool; the copy is the one texture given back to it.
			EXPECT_EQ(dev->GetPoolSize(false), 1u) << "the copy of the target is back in the pool";
			EmuHost::TakeReportedErrors();
			dev->Recycle(rt);
		}
	}
}
