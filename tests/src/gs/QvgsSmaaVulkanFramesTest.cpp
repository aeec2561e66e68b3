// Frame after frame through the Vulkan device a Direct3D 11 choice opens,
// with the launcher's default settings (merge, SMAA, sharpening) on lavapipe
// with the validation layer: once the first frames have made their objects,
// later frames make none, whatever the SMAA switches say in between; only a
// new threshold compiles the passes again.

#include "src/QvSettings.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsSmaa.h"

#include "tests/GS/vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Renderers/Vulkan/VKLoader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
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

	std::vector<std::string>& Reports()
	{
		static std::vector<std::string> r;
		return r;
	}

	std::string CacheDir()
	{
		return std::string(BRONTAL_BINARY_DIR) + "/tests/qvgs_smaa_frames_cache_" + std::to_string(getpid());
	}

	class SmaaVulkanFrames : public ::testing::Test
	{
	protected:
		static inline GSPrivRegSet s_regs = {};
		static inline bool s_open = false;

		static void SetUpTestSuite()
		{
			if (!std::filesystem::exists(vktest::LavapipeIcd) || !vktest::HaveValidationLayer())
				return;
			vktest::PinLavapipe();
			qvgsInstallHardwareDevice();
			GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> { return std::make_unique<qvgstest::PictureRenderer>(kW, kH, Picture); });
			s_regs.PMODE.U64 = 1;
			s_regs.DISP[0].DISPFB.U64 = 0x1400;
			s_regs.DISP[0].DISPLAY.U64 = 0x001BF27F00000000ull;
			QvgsConfig config = qvBuildRendererSettings(QvSettings(), kH, kW);
			config.debugShaders = true;
			config.resourcesDir = BRONTAL_SOURCE_DIR;
			config.cacheDir = CacheDir();
			std::filesystem::create_directories(config.cacheDir);
			EmuHost::SetRenderWindow(nullptr);
			Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour colour, std::string_view line) {
				if (colour == Color_StrongRed || (line.find("VK: debug report") != std::string_view::npos && colour == Color_StrongOrange))
					Reports().emplace_back(line);
			});
			std::string error;
			s_open = qvgsOpen(nullptr, config, &s_regs, &error);
			EXPECT_TRUE(s_open) << error;
		}

		static void TearDownTestSuite()
		{
			if (s_open)
				qvgsClose();
			s_open = false;
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			GSSetRendererFactory(nullptr);
			GSSetDeviceFactory(nullptr);
			std::filesystem::remove_all(CacheDir());
			vktest::ExpectEmptyValidationLog();
		}

		void SetUp() override
		{
			VKTEST_SKIP_WITHOUT_LAVAPIPE();
			ASSERT_TRUE(s_open);
		}
		void TearDown() override
		{
			for (const std::string& m : Reports())
				ADD_FAILURE() << m;
			Reports().clear();
		}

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

		static u64 SmaaFrames()
		{
			u64 n = 0;
			qvgsRunOnGsThread([&n] {
				if (GSDeviceVK* d = dynamic_cast<GSDeviceVK*>(g_gs_device.get()))
					n = d->GetSmaaFrameCount();
			});
			return n;
		}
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

	// A new threshold: the vertex and three fragment shaders and the three
	// pipelines, once.
	const float threshold = qvgsSmaaThreshold();
	qvgsSetSmaaThreshold(threshold == 0.25f ? 0.3f : 0.25f);
	const std::array<u64, MadeKinds> rebuilt = Frames(3);
	qvgsSetSmaaThreshold(threshold);
	EXPECT_EQ(rebuilt[Pipelines], 3u);
	EXPECT_EQ(rebuilt[ShaderModules], 4u);
	EXPECT_EQ(rebuilt[Samplers] + rebuilt[Framebuffers] + rebuilt[ImageViews] + rebuilt[RenderPasses] + rebuilt[Images], 0u);
	EXPECT_EQ(SmaaFrames(), smaa + 14);
	EXPECT_FALSE(qvgsSmaaFailed());
}
