// The bridge attached with a real SDL window under a fresh X server: the
// Vulkan device presents to the window's swap chain, the attach line names
// the device, vblanks present and the output reads back.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"

#include "runtime/KW2Runtime.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

namespace
{
	// Read as little-endian bytes this is 40 C0 20 FF, so red is 0x40, green 0xC0 and blue 0x20;
	// the readback further down checks those three bytes.
	u32 green(int, int) { return 0xFF20C040u; }
} // namespace

// Run only by the next test, under Xvfb.
TEST(QvgsWindow, DISABLED_AttachedToAWindowChild)
{
	vktest::PinLavapipe();
	ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
	SDL_Window* window = SDL_CreateWindow("qvgs", 0, 0, 640, 448, SDL_WINDOW_VULKAN);
	ASSERT_NE(window, nullptr) << SDL_GetError();
	qvgstest::IdleRuntimeLink link;
	ASSERT_TRUE(link.runtime.memory.initialize(0x10000));
	uint64_t* regs = link.runtime.memory.gsPrivRegisters();
	regs[0] = 1; // PMODE: circuit 1
	// Both factories are set before the attach, so the device and renderer it makes are the ones
	// chosen here.
	qvgsInstallHardwareDevice();
	GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> { return std::make_unique<qvgstest::PictureRenderer>(640, 448, green); });
	QvSettings settings;
	settings.upscale = 2;
	std::string error;
	// Only the attach is captured, and the text is taken before the assertion so that a failed
	// attach still ends the capture.
	testing::internal::CaptureStdout();
	const bool attached = qvAttachHardwareGS(&link, window, 640, 448, settings, &error);
	const std::string line = testing::internal::GetCapturedStdout();
	ASSERT_TRUE(attached) << error;
	EXPECT_NE(line.find("[qv] hardware GS attached (Vulkan, upscale 2x)"), std::string::npos) << line;

	int presented = 0;
	for (int i = 0; i < 5; i++)
	{
		// The release() below hands the job over to qvPresentGsFrame; this test never frees it.
		auto job = std::make_unique<QvVsyncJob>();
		job->field = i & 1;
		qvSnapshotDisplayRegisters(qvBridgeState(), job->registers);
		presented += qvPresentGsFrame(job.release()) ? 1 : 0;
		// An empty job makes this thread wait for the GS thread before the next frame is queued.
		qvgsRunOnGsThread([] {});
	}
	EXPECT_GE(presented, 1);
	bool surface = false;
	// The lambda writes a local by reference, which works because the call returns only once the
	// job has run.
	qvgsRunOnGsThread([&] { surface = GSHasSurface(); });
	EXPECT_TRUE(surface);
	std::vector<uint8_t> px;
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(qvgsReadback(&px, &w, &h, 0, 0));
	ASSERT_GT(w, 0u);
	EXPECT_EQ(px[0], 0x40);
	EXPECT_EQ(px[1], 0xC0);
	EXPECT_EQ(px[2], 0x20);
	// The shell passes on the window's own size change.
	SDL_SetWindowSize(window, 800, 600);
	// Waits at most 50 x 10 ms, about half a second, for the X server to apply the new size.
	for (int i = 0; i < 50; i++)
	{
		SDL_PumpEvents();
		int ww = 0, wh = 0;
		SDL_GetWindowSizeInPixels(window, &ww, &wh);
		if (ww == 800)
			break;
		SDL_Delay(10);
	}
	qvResizeHardwareGS(800, 600);
	auto job = std::make_unique<QvVsyncJob>();
	qvSnapshotDisplayRegisters(qvBridgeState(), job->registers);
	qvPresentGsFrame(job.release());
	int width = 0;
	qvgsRunOnGsThread([&] { width = g_gs_device->GetWindowWidth(); });
	EXPECT_EQ(width, 800);

	// The device goes before its window, since the swap chain presents to that window's surface.
	qvShutdownHardwareGS();
	GSSetRendererFactory(nullptr);
	GSSetDeviceFactory(nullptr);
	SDL_DestroyWindow(window);
	SDL_Quit();
}

TEST(QvgsWindow, UnderXvfb)
{
	if (!testsupport::haveTool("Xvfb"))
	{
		TESTSUPPORT_SKIP_WITHOUT_TOOL("Xvfb (xvfb)");
	}
	if (!std::filesystem::exists(vktest::LavapipeIcd))
	{
		TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers)");
	}
	// SDL_VIDEODRIVER is removed so that an inherited choice cannot keep SDL off the X server. The
	// filter is a wildcard, so another DISABLED_ test in this suite would run in the child too.
	const testsupport::RunResult child = testsupport::runSelf(
		"env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0:detect_deadlocks=0 " +
			testsupport::xvfbRun("-screen 0 1024x768x24"),
		"QvgsWindow.DISABLED_*");
	EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
}
