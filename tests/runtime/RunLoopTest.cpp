/*
 * Runs the runtime's main loop without a window and checks how it starts, reports and stops. The
 * two full runs happen in death-test children, which set the environment, call run, inspect the
 * captured log and hand their verdict back as an exit code. One run ends by a time limit and the
 * other by a stop request from a second thread. The last test stays in the parent and checks only
 * that delivery empties the interrupt queue.
 */
#include "runtime/KW2Runtime.h"

#include "common/EnvironmentSwitches.h"
#include "support/CardFolderScope.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
	bool readPng(const fs::path& p, std::vector<uint8_t>& rgba, uint32_t& w, uint32_t& h)
	{
		png_image image{};
		image.version = PNG_IMAGE_VERSION;
		if (!png_image_begin_read_from_file(&image, p.c_str()))
			return false;
		// The format is set between the two libpng steps, so that the image is converted to four
		// bytes per pixel and PNG_IMAGE_SIZE below yields the matching buffer size.
		image.format = PNG_FORMAT_RGBA;
		rgba.resize(PNG_IMAGE_SIZE(image));
		w = image.width;
		h = image.height;
		return png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
	}

	// Runs in the death test's child, which makes and removes its own folder
	// for the screenshots and the memory cards (the parent never sees it).
	int headlessChild()
	{
		// Each failed check returns its own code from 10 to 16, so the child's exit status tells
		// which one it was; 3 means success.
		const testsupport::TempDir dir;
		const fs::path shots = dir / "shots";
		fs::create_directories(shots);
		// The variables are set before the runtime is constructed, so each later step sees them.
		envsw::set("KW2X_HEADLESS", "1");
		envsw::set("KW2X_HEADLESS_SECONDS", "1");
		envsw::set("KW2X_HEADLESS_SHOTS", shots.c_str());
		KW2Runtime rt;
		const testsupport::CardFolderScope cards(rt);
		if (!rt.initialize("test"))
			return 10;
		// A recognisable first pixel in the displayed frame buffer.
		const uint8_t pixel[4] = {0x12, 0x34, 0x56, 0x80};
		std::memcpy(rt.memory.gsLocalMemory(), pixel, 4);
		rt.memory.gsPrivRegisters()[0] = 1; // PMODE: read circuit 1 on
		rt.initialContext.pc = 0x200000;
		const testsupport::LogSink logSink;
		const testsupport::LogSink logSink2;
		rt.run();
		const std::string out = logSink2.info();
		const std::string err = logSink2.warnings();
		// The later searches start at the heartbeat's position, so earlier log text cannot satisfy
		// them.
		const size_t beat = err.find("[headless] t=0s pc=0x");
		if (beat == std::string::npos || err.find(" threads=", beat) == std::string::npos
			|| err.find(" vsync=", beat) == std::string::npos || err.find(" dma=0 gif=0 gsw=0 vif=0", beat) == std::string::npos)
			return 11;
		if (err.find("[headless] time limit reached (1s)") == std::string::npos)
			return 12;
		if (out.find("Starting execution at address 0x200000") == std::string::npos || out.find("[run] exiting loop") == std::string::npos)
			return 13;
		// The stack pointer starts 16 bytes below the 32 MB top of RAM: 0x2000000 - 0x10.
		if (rt.initialContext.r[GPR_SP].u64[0] != 0x1fffff0 || !rt.stopRequested())
			return 14;
		std::vector<uint8_t> rgba;
		uint32_t w = 0;
		uint32_t h = 0;
		if (!readPng(shots / "frame_000_t0s.png", rgba, w, h) || w != 640 || h != 448)
			return 15;
		// The colour bytes arrive unchanged, while the stored alpha of 0x80 comes out as 0xff.
		if (rgba[0] != 0x12 || rgba[1] != 0x34 || rgba[2] != 0x56 || rgba[3] != 0xff)
			return 16;
		return 3;
	}
} // namespace

// Headless run with a time limit: a heartbeat at once with a screenshot of
// the display, the limit line, the game thread joined and the exit line.
TEST(RunLoop, HeadlessRunWithHeartbeatAndScreenshot)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(std::exit(headlessChild()), ::testing::ExitedWithCode(3), "");
}

TEST(RunLoop, StopRequestEndsTheRun)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			envsw::set("KW2X_HEADLESS", "1");
			std::exit([] {
				KW2Runtime rt;
				const testsupport::CardFolderScope cards(rt);
				if (!rt.initialize("test"))
					return 10;
				// The main thread is busy in run, so the request comes from another thread. It
				// holds a reference to rt and has to be joined before rt is destroyed.
				std::thread stopper([&] {
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
					rt.requestStop();
				});
				const testsupport::LogSink logSink3;
				rt.run();
				const std::string out = logSink3.info();
				stopper.join();
				return out.find("[run] exiting loop") != std::string::npos ? 3 : 4;
			}());
		},
		::testing::ExitedWithCode(3), "");
}

TEST(RunLoop, DmacInterruptDeliveryTakesThePendingList)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x10000));
	rt.memory.queueDmacInterrupt(2);
	rt.memory.queueDmacInterrupt(9);
	EXPECT_TRUE(rt.memory.hasPendingDmacInterrupts());
	rt.deliverPendingDmacInterrupts(rt.memory.rdram());
	// The test registers no handler for either entry, and delivery still takes both off the list.
	EXPECT_FALSE(rt.memory.hasPendingDmacInterrupts());
	EXPECT_TRUE(rt.memory.takePendingDmacInterrupts().empty());
}
