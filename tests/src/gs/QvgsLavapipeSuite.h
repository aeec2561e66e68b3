#pragma once
// A suite's GS thread opened once on lavapipe under the validation layer,
// with the options the launcher's default settings build (Direct3D 11, SMAA
// on), showing a picture the suite draws. Log lines the suite's filter picks
// fail the test that was running when they came.

#include "src/QvSettings.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace qvgstest
{
	class LavapipeSuite : public ::testing::Test
	{
	protected:
		using PictureFn = u32 (*)(int x, int y);
		using ReportFilter = bool (*)(ConsoleColour colour, std::string_view line);

		static inline GSPrivRegSet s_regs = {};
		static inline bool s_open = false;
		static inline std::string s_cacheDir;
		static inline ReportFilter s_isReport = nullptr;
		static inline PictureFn s_picture = nullptr;
		static inline int s_width = 0, s_height = 0;

		static std::vector<std::string>& Reports()
		{
			static std::vector<std::string> r;
			return r;
		}

		// One cache folder a process: ctest runs the suite's tests side by
		// side, and each removes its folder at the end.
		static std::string CacheDir(std::string_view name)
		{
			return std::string(BRONTAL_BINARY_DIR) + "/tests/" + std::string(name) + "_" + std::to_string(getpid());
		}

		static void OpenSuite(int width, int height, PictureFn picture, std::string_view cacheName, ReportFilter isReport)
		{
			if (!std::filesystem::exists(vktest::LavapipeIcd) || !vktest::HaveValidationLayer())
				return;
			vktest::PinLavapipe();
			qvgsInstallHardwareDevice();
			s_width = width;
			s_height = height;
			s_picture = picture;
			GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> {
				return std::make_unique<PictureRenderer>(s_width, s_height, s_picture);
			});
			s_regs.PMODE.U64 = 1;
			s_regs.DISP[0].DISPFB.U64 = 0x1400;
			s_regs.DISP[0].DISPLAY.U64 = 0x001BF27F00000000ull;
			s_cacheDir = CacheDir(cacheName);
			QvgsConfig config = qvBuildRendererSettings(QvSettings(), height, width);
			// The settings as a user who chose them: on this CPU device the
			// program's own picks would give way.
			config.upscaleByDefault = config.smaaByDefault = config.sharpenByDefault = config.sharpBilinearByDefault = false;
			config.debugShaders = true; // the validation layer
			config.resourcesDir = BRONTAL_SOURCE_DIR;
			config.cacheDir = s_cacheDir;
			std::filesystem::create_directories(config.cacheDir);
			EmuHost::SetRenderWindow(nullptr);
			s_isReport = isReport;
			Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour colour, std::string_view line) {
				if (s_isReport(colour, line))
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
			if (!s_cacheDir.empty())
				std::filesystem::remove_all(s_cacheDir);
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
} // namespace qvgstest
