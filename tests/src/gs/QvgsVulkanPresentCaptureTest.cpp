// The back-buffer capture on the Vulkan swap chain of a real SDL window under
// a fresh X server, lavapipe with the validation layer: a present-mode burst
// fills from the presented images, which match the screen as the X server
// shows it, and taking it removes the hook.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace
{
	u32 green(int, int) { return 0xFF20C040u; }

	// Vsyncs that each present.
	void present(int n)
	{
		for (int i = 0; i < n; i++)
			qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
		qvgsRunOnGsThread([] {});
	}
} // namespace

// Run only by the next test, under Xvfb.
TEST(QvgsVulkanPresentCapture, DISABLED_BurstOfPresentedImagesChild)
{
	vktest::PinLavapipe();
	envsw::set("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
	ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
	SDL_Window* window = SDL_CreateWindow("qvgs", 0, 0, 640, 448, SDL_WINDOW_VULKAN);
	ASSERT_NE(window, nullptr) << SDL_GetError();
	qvgstest::IdleRuntimeLink link;
	ASSERT_TRUE(link.runtime.memory.initialize(0x10000));
	uint64_t* regs = link.runtime.memory.gsPrivRegisters();
	regs[0] = 1; // PMODE: circuit 1
	qvgsInstallHardwareDevice();
	GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> {
		return std::make_unique<qvgstest::PictureRenderer>(640, 448, green);
	});
	QvSettings settings;
	std::string error;
	ASSERT_TRUE(qvAttachHardwareGS(&link, window, 640, 448, settings, &error)) << error;
	bool surface = false;
	qvgsRunOnGsThread([&] { surface = GSHasSurface(); });
	ASSERT_TRUE(surface) << "the device presents to the window";

	present(2);
	const uint64_t first = qvgsDoneVsyncs() + 1;
	qvgsBurstArm(3, -1, 0);
	EXPECT_EQ(qvgsBurstPending(), 3) << "armed, not cancelled";
	std::vector<QvgsBurstFrame> got;
	EXPECT_FALSE(qvgsBurstTake(got));
	present(4);
	EXPECT_EQ(qvgsBurstPending(), 0);
	ASSERT_TRUE(qvgsBurstTake(got));
	ASSERT_EQ(got.size(), 3u);
	for (size_t i = 0; i < got.size(); i++)
	{
		const QvgsBurstFrame& f = got[i];
		EXPECT_EQ(f.frame, first + i);
		ASSERT_EQ(f.width, 640u);
		ASSERT_EQ(f.height, 448u);
		ASSERT_EQ(f.pixels.size(), 640u * 448 * 4);
		// The picture fills the window's middle.
		const size_t c = (size_t(224) * 640 + 320) * 4;
		EXPECT_EQ(f.pixels[c + 0], 0x40) << i;
		EXPECT_EQ(f.pixels[c + 1], 0xC0) << i;
		EXPECT_EQ(f.pixels[c + 2], 0x20) << i;
	}
	// What was captured is what the X server shows in the window.
	const std::string screen = testsupport::run("import -window root -crop 640x448+0+0 -depth 8 rgba:- 2>/dev/null").output;
	ASSERT_EQ(screen.size(), got.back().pixels.size());
	size_t beyond = 0;
	for (size_t i = 0; i < screen.size(); i++)
		if (i % 4 != 3 && std::abs(int(uint8_t(screen[i])) - int(got.back().pixels[i])) > 2)
			beyond++;
	EXPECT_LE(beyond, screen.size() / 4 * 3 / 200) << "channels beyond 2 apart";

	// A second burst hooks the swap chain again.
	qvgsBurstArm(2, -1, 0);
	present(2);
	ASSERT_TRUE(qvgsBurstTake(got));
	EXPECT_EQ(got.size(), 2u);

	qvShutdownHardwareGS();
	GSSetRendererFactory(nullptr);
	GSSetDeviceFactory(nullptr);
	SDL_DestroyWindow(window);
	SDL_Quit();
	envsw::unset("VK_INSTANCE_LAYERS");
	vktest::ExpectEmptyValidationLog();
}

TEST(QvgsVulkanPresentCapture, UnderXvfb)
{
	if (!testsupport::haveTool("Xvfb") || !testsupport::haveTool("import"))
	{
		TESTSUPPORT_SKIP_WITHOUT_TOOL("Xvfb and ImageMagick's import (xvfb, imagemagick)");
	}
	VKTEST_SKIP_WITHOUT_LAVAPIPE();
	const testsupport::RunResult child = testsupport::runSelf(
		"env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0:detect_deadlocks=0 " +
			testsupport::xvfbRun("-screen 0 1024x768x24"),
		"QvgsVulkanPresentCapture.DISABLED_*");
	EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
}
