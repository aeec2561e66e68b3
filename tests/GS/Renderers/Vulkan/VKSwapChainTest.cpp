// Presentation into a real SDL window under an X server: the swap chain is
// made on the window's surface, frames show what was drawn, and resizing and
// vsync changes recreate it without a validation message.

#include "VulkanDeviceTestSupport.h"

#include "common/EnvironmentSwitches.h"
#include "support/Xvfb.h"
#include "tests/support/WindowInfoFor.h"

#include <SDL.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace
{
	std::string RunCommand(const std::string& cmd, int* status)
	{
		std::string out;
		FILE* p = popen(cmd.c_str(), "r");
		if (!p)
		{
			*status = -1;
			return out;
		}
		std::array<char, 4096> buf;
		size_t n;
		while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
			out.append(buf.data(), n);
		*status = pclose(p);
		return out;
	}

	// The colour of one screen pixel, as ImageMagick reads the root window.
	std::string ScreenPixel(int x, int y)
	{
		int status = 0;
		return RunCommand("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- 2>/dev/null", &status);
	}

	// Waits up to five seconds for a screen pixel to show a colour, drawing
	// again between looks: a loaded X server can take a while to show a frame.
	template <typename Redraw>
	std::string WaitForScreenPixel(int x, int y, const char* colour, Redraw redraw)
	{
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		std::string seen = ScreenPixel(x, y);
		while (seen.find(colour) == std::string::npos && std::chrono::steady_clock::now() < giveUp)
		{
			redraw();
			usleep(100000);
			seen = ScreenPixel(x, y);
		}
		return seen;
	}

	class VKSwapChainWindow : public vktest::VulkanDeviceTest
	{
	protected:
		void SetUp() override
		{
			const auto display = envsw::value("DISPLAY");
			if (!display || display->empty())
				GTEST_SKIP() << "runs under the X server of VKSwapChain.UnderXvfb";
			envsw::unset("SDL_VIDEODRIVER");
			ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
			window = SDL_CreateWindow("vk", 0, 0, 160, 120, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN | SDL_WINDOW_BORDERLESS);
			ASSERT_NE(window, nullptr) << SDL_GetError();
			SDL_PumpEvents();
			EmuHost::SetRenderWindowInfo(testsupport::windowInfoFor(window, 160, 120));
			vktest::VulkanDeviceTest::SetUp();
		}

		void TearDown() override
		{
			if (!window)
				return;
			vktest::VulkanDeviceTest::TearDown();
			EmuHost::SetRenderWindowInfo(WindowInfo());
			SDL_DestroyWindow(window);
			SDL_Quit();
		}

		// One frame of a solid colour over the whole window.
		void PresentColour(u32 rgba)
		{
			std::unique_ptr<GSTexture> tex(dev->CreateSurface(GSTexture::Type::Texture, 4, 4, 1, GSTexture::Format::Color));
			const std::vector<u32> px(16, rgba);
			ASSERT_TRUE(tex->Update(tex->GetRect(), px.data(), 16));
			ASSERT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::OK);
			const GSVector4 full{0, 0, static_cast<float>(dev->GetWindowWidth()), static_cast<float>(dev->GetWindowHeight())};
			dev->PresentRect(tex.get(), GSVector4{0, 0, 1, 1}, nullptr, full, DisplayShader::COPY, 0.0f, false);
			dev->EndPresent();
		}

		SDL_Window* window = nullptr;
	};

	TEST_F(VKSwapChainWindow, PresentsResizesAndSwitchesVsync)
	{
		ASSERT_TRUE(dev->HasSurface());
		EXPECT_EQ(dev->GetWindowWidth(), 160);
		PresentColour(0xFF2040E0u);
		PresentColour(0xFF2040E0u);
		dev->GetFrames().WaitForGPUIdle();
		SDL_PumpEvents();
		// R 0xE0, G 0x40, B 0x20.
		const std::string seen = WaitForScreenPixel(20, 20, "#E04020", [&] {
			SDL_PumpEvents();
			PresentColour(0xFF2040E0u);
			dev->GetFrames().WaitForGPUIdle();
		});
		EXPECT_NE(seen.find("#E04020"), std::string::npos) << seen;

		SDL_SetWindowSize(window, 200, 100);
		SDL_PumpEvents();
		dev->ResizeWindow(200, 100, 1.0f);
		EXPECT_EQ(dev->GetWindowWidth(), 200);
		PresentColour(0xFF00FF00u);

		// The window grows behind the device's back: the swap chain goes out of
		// date and the next frames resize it to the surface.
		SDL_SetWindowSize(window, 240, 180);
		SDL_PumpEvents();
		usleep(100000);
		for (int i = 0; i < 3; i++)
			PresentColour(0xFF00FF00u);
		EXPECT_EQ(dev->GetWindowWidth(), 240);
		EXPECT_EQ(dev->GetWindowHeight(), 180);

		for (GSVSyncMode mode : {GSVSyncMode::Disabled, GSVSyncMode::Mailbox, GSVSyncMode::FIFO})
		{
			dev->SetVSyncMode(mode, false);
			EXPECT_TRUE(dev->HasSurface());
			PresentColour(0xFF0000FFu);
		}
		dev->DestroySurface();
		EXPECT_FALSE(dev->HasSurface());
		EXPECT_EQ(dev->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
		ASSERT_TRUE(dev->UpdateWindow());
		EXPECT_TRUE(dev->HasSurface());
		PresentColour(0xFF0000FFu);
	}

	// The overlay draws into the swap-chain image inside the present pass.
	TEST_F(VKSwapChainWindow, DrawsTheOverlay)
	{
		ImGui::CreateContext();
		ImGuiIO& io = ImGui::GetIO();
		io.IniFilename = nullptr;
		io.DisplaySize = ImVec2(static_cast<float>(dev->GetWindowWidth()), static_cast<float>(dev->GetWindowHeight()));
		io.DeltaTime = 1.0f / 60.0f;
		unsigned char* pixels;
		int w, h;
		io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
		const auto frame = [&] {
			ImGui::NewFrame();
			// Partly off the window: its clip rectangle starts at the window's origin.
			ImGui::SetNextWindowPos(ImVec2(-20.0f, -20.0f));
			ImGui::Begin("overlay");
			ImGui::TextUnformatted("Vulkan overlay");
			ImGui::End();
			ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(100, 80), ImVec2(140, 110), IM_COL32(255, 0, 255, 255));
			PresentColour(0xFF000000u);
		};
		for (int i = 0; i < 3; i++)
			frame();
		dev->GetFrames().WaitForGPUIdle();
		const std::string seen = WaitForScreenPixel(120, 95, "#FF00FF", [&] {
			frame();
			dev->GetFrames().WaitForGPUIdle();
		});
		EXPECT_NE(seen.find("#FF00FF"), std::string::npos) << seen;
		dev->DestroyImGuiTextures();
		ImGui::DestroyContext();
	}

	// A host with an ImGui context that began no frame presents without an overlay.
	TEST_F(VKSwapChainWindow, PresentsWithoutAnOverlayFrame)
	{
		ImGui::CreateContext();
		ImGui::GetIO().IniFilename = nullptr;
		PresentColour(0xFF00FF00u);
		PresentColour(0xFF00FF00u);
		dev->GetFrames().WaitForGPUIdle();
		const std::string seen = WaitForScreenPixel(80, 60, "#00FF00", [&] {
			PresentColour(0xFF00FF00u);
			dev->GetFrames().WaitForGPUIdle();
		});
		EXPECT_NE(seen.find("#00FF00"), std::string::npos) << seen;
		ImGui::DestroyContext();
	}

	// The statistics count a frame's drawing, not its presentation.
	TEST_F(VKSwapChainWindow, StatisticsLeaveOutThePresentPass)
	{
		if (!dev->SetGPUStatisticsEnabled(true))
			GTEST_SKIP() << "no pipeline statistics";
		for (int frame = 0; frame < 3; frame++)
			PresentColour(0xFF2040E0u);
		// Each frame's numbers are read when its command buffer comes round again.
		for (int i = 0; i < 3; i++)
			dev->ExecuteCommandBuffer(true);
		u64 vs = 1, fs = 1;
		dev->GetAndResetGPUStatistics(vs, fs);
		EXPECT_EQ(vs, 0u);
		EXPECT_EQ(fs, 0u);
		dev->SetGPUStatisticsEnabled(false);
	}

	// Runs the window tests of this program under a fresh X server. The X
	// libraries keep allocations and locks the sanitizers cannot see into; the
	// device's own paths run under them in the headless tests.
	TEST(VKSwapChain, UnderXvfb)
	{
		int status = 0;
		RunCommand("command -v Xvfb >/dev/null && command -v import >/dev/null", &status);
		if (status != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("Xvfb and ImageMagick's import (xvfb, imagemagick)");
		char self[4096];
		const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
		ASSERT_GT(n, 0);
		self[n] = '\0';
		const std::string out = RunCommand(std::string("env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0:detect_deadlocks=0 ") + testsupport::xvfbRun("-screen 0 640x480x24") + "'" +
											   self + "' --gtest_filter=VKSwapChainWindow.* 2>&1",
			&status);
		EXPECT_EQ(status, 0) << out;
		EXPECT_NE(out.find("[  PASSED  ] 4 tests"), std::string::npos) << out;
	}
} // namespace
