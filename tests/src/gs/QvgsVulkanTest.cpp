// The GS thread on the Vulkan device (lavapipe, validation layer on, no
// window), with a renderer that shows one known picture: readbacks at the
// output's size and at 640 x 448, bursts, and the timed screenshot's PNG as
// the ffmpeg tool decodes it.

#include "src/gs/QvGsBridge.h"
#include "src/gs/QvGsShotFiles.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace
{
	constexpr int kW = 640, kH = 448;

	u32 pattern(int x, int y)
	{
		return 0xFF000000u | static_cast<u32>((x * 3) & 0xFF) | (static_cast<u32>(y & 0xFF) << 8) | ((x ^ y) & 0xFFu) << 16;
	}

	std::vector<std::string>& reports()
	{
		static std::vector<std::string> r;
		return r;
	}

	class VulkanBridgeTest : public ::testing::Test
	{
	protected:
		std::filesystem::path scratch;

		static inline bool s_open = false;
		static inline GSPrivRegSet s_regs = {};

		// One device for the suite: making it under the validation layer is slow.
		static bool openOnce()
		{
			if (s_open)
				return true;
			vktest::PinLavapipe();
			qvgsInstallHardwareDevice();
			GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> { return std::make_unique<qvgstest::PictureRenderer>(kW, kH, pattern); });
			s_regs.PMODE.U64 = 1;
			s_regs.DISP[0].DISPFB.U64 = 0x1400;
			s_regs.DISP[0].DISPLAY.U64 = 0x001BF27F00000000ull;
			QvgsConfig config;
			config.renderer = 2;
			config.debugShaders = true; // the validation layer
			config.resourcesDir = BRONTAL_SOURCE_DIR;
			config.cacheDir = std::string(BRONTAL_BINARY_DIR) + "/tests/qvgs_vulkan_cache";
			std::filesystem::create_directories(config.cacheDir);
			config.gsQueueDepth = 8;
			EmuHost::SetRenderWindow(nullptr);
			std::string error;
			s_open = qvgsOpen(nullptr, config, &s_regs, &error);
			EXPECT_TRUE(s_open) << error;
			return s_open;
		}

		static void TearDownTestSuite()
		{
			if (!s_open)
				return;
			qvgsClose();
			s_open = false;
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			GSSetRendererFactory(nullptr);
			GSSetDeviceFactory(nullptr);
			const std::string log = vktest::ValidationLogPath();
			if (std::filesystem::exists(log))
			{
				EXPECT_EQ(std::filesystem::file_size(log), 0u) << "validation layer wrote to " << log;
			}
		}

		void SetUp() override
		{
			VKTEST_SKIP_WITHOUT_LAVAPIPE();
			ASSERT_TRUE(openOnce());
			scratch = std::filesystem::temp_directory_path() / ("qvgs_vk_" + std::to_string(::getpid()));
			std::filesystem::create_directories(scratch);
			// The device's reports in place of the bridge's sink, so a
			// validation message fails the test.
			reports().clear();
			Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour colour, std::string_view line) {
				if (line.find("VK: debug report") != std::string_view::npos && (colour == Color_StrongRed || colour == Color_StrongOrange))
					reports().emplace_back(line);
			});
		}
		void TearDown() override
		{
			for (const std::string& m : reports())
				ADD_FAILURE() << m;
			std::filesystem::remove_all(scratch);
		}
		static void frames(int n)
		{
			for (int i = 0; i < n; i++)
				qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
			qvgsRunOnGsThread([] {});
		}
	};

	std::vector<uint8_t> ffmpegDecode(const std::string& png)
	{
		const std::string cmd = "ffmpeg -v error -i '" + png + "' -f rawvideo -pix_fmt rgba - 2>/dev/null";
		FILE* p = ::popen(cmd.c_str(), "r");
		std::vector<uint8_t> out;
		if (!p)
			return out;
		uint8_t buf[65536];
		while (size_t n = std::fread(buf, 1, sizeof(buf), p))
			out.insert(out.end(), buf, buf + n);
		::pclose(p);
		return out;
	}
} // namespace

TEST_F(VulkanBridgeTest, ReadbacksAndBursts)
{
	frames(1);
	std::vector<uint8_t> native, sized;
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(qvgsReadback(&native, &w, &h, 0, 0));
	ASSERT_GT(w, 0u);
	ASSERT_GT(h, 0u);
	EXPECT_EQ(native.size(), size_t(w) * h * 4);
	// The merged picture is not blank: the renderer's pattern came through.
	size_t lit = 0;
	for (size_t i = 0; i < native.size(); i += 4)
		lit += native[i] != 0 || native[i + 1] != 0;
	EXPECT_GT(lit, native.size() / 8);

	ASSERT_TRUE(qvgsReadback(&sized, &w, &h, 640, 448));
	EXPECT_EQ(w, 640u);
	EXPECT_EQ(h, 448u);
	EXPECT_EQ(sized.size(), 640u * 448 * 4);

	// Bursts of the current output and of snapshots; a present-mode burst is
	// cancelled: the Vulkan swap chain has no back-buffer capture.
	std::vector<QvgsBurstFrame> got;
	qvgsBurstArm(3, 0, 0);
	frames(3);
	ASSERT_TRUE(qvgsBurstTake(got));
	ASSERT_EQ(got.size(), 3u);
	for (const QvgsBurstFrame& f : got)
		EXPECT_EQ(f.pixels.size(), size_t(f.width) * f.height * 4);

	qvgsBurstArm(3, 640, 448);
	frames(3);
	ASSERT_TRUE(qvgsBurstTake(got));
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[2].width, 640u);
	EXPECT_EQ(got[2].height, 448u);

	qvgsBurstArm(5, -1, 0);
	EXPECT_EQ(qvgsBurstPending(), 0);
	EXPECT_TRUE(qvgsBurstTake(got));
	EXPECT_TRUE(got.empty());
}

TEST_F(VulkanBridgeTest, ScreenshotPngDecodesToTheReadback)
{
	if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
	{
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool");
	}
	frames(2);
	std::vector<uint8_t> px;
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(qvgsReadback(&px, &w, &h, 0, 0));

	QvBridgeState state;
	state.shotDirectory = scratch.string();
	state.frameCounter = 12;
	qvTakeGsScreenshot(state, 7);
	// The picture is encoded on the shot writer's thread.
	qvWaitShotWriter();
	const std::filesystem::path png = scratch / "gs_000_t7s_f12.png";
	ASSERT_TRUE(std::filesystem::exists(png));
	EXPECT_EQ(state.shotCounter, 1u);
	const std::vector<uint8_t> decoded = ffmpegDecode(png.string());
	ASSERT_EQ(decoded.size(), px.size());
	EXPECT_TRUE(decoded == px);
}
