// Frame after frame through the Vulkan device a Direct3D 11 choice opens,
// with the launcher's default settings (merge, SMAA, sharpening) on lavapipe
// with the validation layer: once the first frames have made their objects,
// later frames make none, whatever the SMAA switches say in between; only a
// new threshold compiles the passes again. The device draws its later passes
// on the pixels the edge pass marks only; what it draws is held, byte for
// byte, to the three passes drawn over the whole picture.

#include "src/QvSettings.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsSmaa.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsLavapipeSuite.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/src/gs/SmaaWholePasses.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Renderers/Vulkan/VKLoader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace
{
	constexpr int kW = 640, kH = 448;

	// Shapes with edges at every slope, over a background of two greys.
	u32 Picture(int x, int y)
	{
		const int dx = x - 320, dy = y - 224;
		if (dx * dx + dy * dy < 150 * 150)
			return (x / 16 + y / 16) % 2 ? 0xFFE0E0E0u : 0xFF202020u;
		if (y > x / 3 + 40 && y < x / 3 + 90)
			return 0xFF3060C0u;
		return y < 224 ? 0xFF808080u : 0xFF404040u;
	}

	// Calls to the entry points that make objects, counted on the way through.
	enum Made : size_t
	{
		Pipelines,
		ShaderModules,
		Samplers,
		Framebuffers,
		ImageViews,
		RenderPasses,
		Images,
		MadeKinds
	};
	std::array<u64, MadeKinds> s_made = {};
	std::array<void*, MadeKinds> s_real = {};

	template <typename F>
	struct Counted;
	template <typename R, typename... A>
	struct Counted<R(VKAPI_PTR*)(A...)>
	{
		template <size_t I>
		static R VKAPI_CALL Call(A... a)
		{
			s_made[I]++;
			return reinterpret_cast<R(VKAPI_PTR*)(A...)>(s_real[I])(a...);
		}
	};

	template <size_t I, typename F>
	void Swap(F& entry, bool on)
	{
		if (on)
		{
			s_real[I] = reinterpret_cast<void*>(entry);
			entry = &Counted<F>::template Call<I>;
		}
		else
			entry = reinterpret_cast<F>(s_real[I]);
	}

	// Only the GS thread calls them, so they are swapped there.
	void CountMaking(bool on)
	{
		Swap<Pipelines>(vkCreateGraphicsPipelines, on);
		Swap<ShaderModules>(vkCreateShaderModule, on);
		Swap<Samplers>(vkCreateSampler, on);
		Swap<Framebuffers>(vkCreateFramebuffer, on);
		Swap<ImageViews>(vkCreateImageView, on);
		Swap<RenderPasses>(vkCreateRenderPass, on);
		Swap<Images>(vkCreateImage, on);
	}

	bool IsReport(ConsoleColour colour, std::string_view line)
	{
		return colour == Color_StrongRed || (line.find("VK: debug report") != std::string_view::npos && colour == Color_StrongOrange);
	}

	class SmaaVulkanFrames : public qvgstest::LavapipeSuite
	{
	protected:
		static void SetUpTestSuite() { OpenSuite(kW, kH, Picture, "qvgs_smaa_frames_cache", IsReport); }

		// Frames shown, and what they made.
		static std::array<u64, MadeKinds> Frames(int n)
		{
			qvgsRunOnGsThread([] {
				s_made = {};
				CountMaking(true);
			});
			for (int i = 0; i < n; i++)
				qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
			std::array<u64, MadeKinds> made = {};
			qvgsRunOnGsThread([&made] {
				CountMaking(false);
				made = s_made;
			});
			return made;
		}

		// The device's FXAA pass (SMAA) over an RGBA picture, and the three
		// passes drawn over the whole picture on the same device.
		static void DrawnBoth(const std::vector<u8>& rgba, std::vector<u8>& device, std::vector<u8>& whole)
		{
			qvgsRunOnGsThread([&] {
				GSDeviceVK* dev = dynamic_cast<GSDeviceVK*>(g_gs_device.get());
				ASSERT_TRUE(dev);
				const GSRect rect{0, 0, kW, kH};
				GSTexture* src = dev->CreateRenderTarget(kW, kH, GSTexture::Format::Color, false);
				GSTexture* dst = dev->CreateRenderTarget(kW, kH, GSTexture::Format::Color, false);
				std::unique_ptr<GSDownloadTexture> down(dev->CreateDownloadTexture(kW, kH, GSTexture::Format::Color));
				ASSERT_TRUE(src && dst && down);
				ASSERT_TRUE(src->Update(rect, rgba.data(), kW * 4));
				src->SetState(GSTexture::State::Valid);
				dev->DoFXAA(src, dst);
				down->CopyFromTexture(rect, dst, rect, 0);
				down->Flush();
				ASSERT_TRUE(down->Map(rect));
				device.resize(rgba.size());
				for (int y = 0; y < kH; y++)
					std::memcpy(&device[static_cast<size_t>(y) * kW * 4], down->GetMapPointer() + static_cast<size_t>(y) * down->GetMapPitch(),
						static_cast<size_t>(kW) * 4);
				down->Unmap();
				dev->Recycle(src);
				dev->Recycle(dst);
				whole = vktest::RunSmaaWhole(dev->GetSetup(), kW, kH, rgba, qvgsSmaaThreshold());
			});
		}

	};

	using PixelRule = u32 (*)(int x, int y);
	std::vector<u8> Rgba(PixelRule pixel)
	{
		std::vector<u8> out(static_cast<size_t>(kW) * kH * 4);
		for (int y = 0; y < kH; y++)
			for (int x = 0; x < kW; x++)
			{
				const u32 c = pixel(x, y);
				std::memcpy(&out[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 4], &c, 4);
			}
		return out;
	}

	u32 Hash(int x, int y)
	{
		u32 h = static_cast<u32>(x) * 0x9E3779B1u ^ static_cast<u32>(y) * 0x85EBCA77u;
		h ^= h >> 15;
		h *= 0x2C1B3C6Du;
		return h ^ (h >> 12);
	}

	// Edges at every slope and spacing: the shapes; grey noise, each level
	// held for a few pixels; lone pixels and one-pixel lines, whose edges on
	// the right and below are a neighbour's; a frame one pixel inside the
	// border with single pixels on the border itself.
	constexpr struct
	{
		const char* name;
		PixelRule pixel;
	} kPictures[] = {
		{"shapes", Picture},
		{"noise", [](int x, int y) { return 0xFF000000u | 0x010101u * ((Hash(x / 3, y / 2) & 3) * 60); }},
		{"lone pixels and lines",
			[](int x, int y) {
				const bool lit = (Hash(x, y) & 63) == 0 || x % 37 == 5 || y % 29 == 7 || x == y / 2;
				return lit ? 0xFFF0F0F0u : 0xFF101010u;
			}},
		{"border",
			[](int x, int y) {
				const bool frame = x == 1 || y == 1 || x == kW - 2 || y == kH - 2;
				const bool corner = (x == 0 || x == kW - 1) && (y == 0 || y == kH - 1);
				const bool dot = (y == 0 || y == kH - 1) && x % 50 == 25;
				return frame || corner || dot ? 0xFFFFFFFFu : 0xFF000000u;
			}},
	};

	// The GS thread reads the switches.
	void SetSwitch(const char* name, const char* value)
	{
		qvgsRunOnGsThread([name, value] {
			if (value)
				::setenv(name, value, 1);
			else
				::unsetenv(name);
		});
	}
} // namespace

TEST_F(SmaaVulkanFrames, LaterFramesMakeNothingAndOnlyANewThresholdCompilesThePassesAgain)
{
	ASSERT_TRUE(GSConfig.FXAA && GSConfig.CASMode != 0) << "the default chain: SMAA in the FXAA pass, then sharpening";
	const u64 smaa = SmaaFrames();
	Frames(2);
	ASSERT_EQ(SmaaFrames(), smaa + 2) << "the frames reach the SMAA passes";

	constexpr std::array<u64, MadeKinds> kNothing = {};
	EXPECT_EQ(Frames(6), kNothing) << "frames of one size and threshold";
	// The switches count at a rebuild only, as on Direct3D 11.
	SetSwitch("QVGS_SMAA_STEPS", "8");
	SetSwitch("QVGS_SMAA_CORNER", "100");
	EXPECT_EQ(Frames(3), kNothing) << "switches changed between frames";
	SetSwitch("QVGS_SMAA_STEPS", nullptr);
	SetSwitch("QVGS_SMAA_CORNER", nullptr);

	// A new threshold: the vertex shader, the fragment shaders of the three
	// passes and of the blending pass's copy, and their pipelines, once.
	const float threshold = qvgsSmaaThreshold();
	qvgsSetSmaaThreshold(threshold == 0.25f ? 0.3f : 0.25f);
	const std::array<u64, MadeKinds> rebuilt = Frames(3);
	qvgsSetSmaaThreshold(threshold);
	EXPECT_EQ(rebuilt[Pipelines], 4u);
	EXPECT_EQ(rebuilt[ShaderModules], 5u);
	EXPECT_EQ(rebuilt[Samplers] + rebuilt[Framebuffers] + rebuilt[ImageViews] + rebuilt[RenderPasses] + rebuilt[Images], 0u);
	EXPECT_EQ(SmaaFrames(), smaa + 14);
	EXPECT_FALSE(qvgsSmaaFailed());
}

TEST_F(SmaaVulkanFrames, TheMarkedPassesDrawWhatTheWholePassesDraw)
{
	if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
	for (const auto& picture : kPictures)
	{
		const std::vector<u8> rgba = Rgba(picture.pixel);
		std::vector<u8> device, whole;
		DrawnBoth(rgba, device, whole);
		ASSERT_EQ(device.size(), rgba.size()) << picture.name;
		ASSERT_EQ(whole.size(), rgba.size()) << picture.name;
		size_t differ = 0, blended = 0;
		for (size_t i = 0; i < rgba.size(); i += 4)
		{
			differ += std::memcmp(&device[i], &whole[i], 4) != 0;
			blended += std::memcmp(&whole[i], &rgba[i], 4) != 0;
		}
		EXPECT_EQ(differ, 0u) << picture.name;
		EXPECT_GT(blended, 0u) << picture.name << ": SMAA smoothed nothing";
	}
	EXPECT_FALSE(qvgsSmaaFailed());
}
