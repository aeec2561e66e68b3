// The host answers the renderer code gets: collected error text, the render
// window's description, and the fixed answers.

#include "GS/Renderers/Common/EmuHost.h"
#include "tests/support/LogSink.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <functional>
#include <string>

TEST(EmuHost, ErrorReportsCollectAsLines)
{
	EmuHost::ClearErrorText();
	EmuHost::ReportError("Error", "first");
	EmuHost::ReportFormattedError("Other", "second %d", 2);
	EXPECT_EQ(EmuHost::TakeErrorText(), "Error: first\nOther: second 2");
	// Taking leaves the text in place; clearing empties it.
	EXPECT_EQ(EmuHost::TakeErrorText(), "Error: first\nOther: second 2");
	EmuHost::ClearErrorText();
	EXPECT_EQ(EmuHost::TakeErrorText(), "");
}

namespace
{
	bool zeroSizedWindow(void*, uint32_t* w, uint32_t* h, float* scale, float* rate)
	{
		*w = 0;
		*h = 0;
		*scale = 0.0f;
		*rate = 144.0f;
		return true;
	}
} // namespace

TEST(EmuHost, RenderWindowInfo)
{
	EmuHost::SetRenderWindow(nullptr);
	WindowInfo none = *EmuHost::GetRenderWindowInfo();
	EXPECT_EQ(none.type, WindowInfo::Type::Surfaceless);
	EXPECT_EQ(none.surface_width, 0u);
	EXPECT_EQ(none.surface_scale, 1.0f);
	EXPECT_EQ(none.surface_refresh_rate, 0.0f);

	int window = 0;
	EmuHost::SetRenderWindowQuery(zeroSizedWindow);
	EmuHost::SetRenderWindow(&window);
	const WindowInfo wi = *EmuHost::GetRenderWindowInfo();
	EXPECT_EQ(wi.type, WindowInfo::Type::Win32);
	EXPECT_EQ(wi.window_handle, &window);
	EXPECT_EQ(wi.surface_width, 1u);
	EXPECT_EQ(wi.surface_height, 1u);
	EXPECT_EQ(wi.surface_scale, 1.0f);
	EXPECT_EQ(wi.surface_refresh_rate, 144.0f);
	EmuHost::SetRenderWindow(nullptr);
	EmuHost::SetRenderWindowQuery(nullptr);
}

TEST(EmuHost, FixedAnswers)
{
	EXPECT_EQ(EmuHost::DefaultMemoryCardName(0), "Mcd001.kw2");
	EXPECT_EQ(EmuHost::DefaultMemoryCardName(7), "Mcd008.kw2");
	EXPECT_FALSE(EmuHost::IsMemoryCardSlotDisabledByDefault(1));
	EXPECT_TRUE(EmuHost::IsMemoryCardSlotDisabledByDefault(2));
	EXPECT_EQ(EmuHost::GetDiscSerial(), "TQRA-20517");
	EXPECT_EQ(EmuHost::AudioSampleRate(), 48000);
	EXPECT_EQ(EmuHost::GetDuplicateFrameMode(), 0);
	EXPECT_TRUE(EmuHost::GetProcessorList().empty());
	EXPECT_EQ(EmuHost::GetStringSetting("a", "b", "c"), "c");
	int runs = 0;
	EmuHost::RunOnCPUThread([&] { runs++; });
	EXPECT_EQ(runs, 1);
	EXPECT_THROW(EmuHost::RunOnCPUThread(std::function<void()>()), std::bad_function_call);
}

namespace
{
	size_t s_refusedSize = 0;
	int s_refusals = 0;
	void* RefusingAlloc(size_t n, void*)
	{
		if (n == s_refusedSize)
		{
			s_refusals++;
			return nullptr;
		}
		return std::malloc(n);
	}
	void PlainFree(void* p, void*)
	{
		std::free(p);
	}
} // namespace

// No memory for the atlas's colour form: the overlay reports it and the
// device's creation fails with its message, instead of a write through null.
TEST(EmuHostOverlay, AnAtlasWithoutMemoryFailsTheStart)
{
	ImGui::CreateContext();
	unsigned char* alpha = nullptr;
	int w = 0, h = 0;
	ImGui::GetIO().Fonts->AddFontDefault();
	ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&alpha, &w, &h);
	ASSERT_NE(alpha, nullptr);
	s_refusedSize = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
	s_refusals = 0;
	ImGuiMemAllocFunc oldAlloc = nullptr;
	ImGuiMemFreeFunc oldFree = nullptr;
	void* oldData = nullptr;
	ImGui::GetAllocatorFunctions(&oldAlloc, &oldFree, &oldData);
	ImGui::SetAllocatorFunctions(RefusingAlloc, PlainFree);
	testsupport::LogSink log;
	EXPECT_FALSE(EmuHost::InitializeOverlay());
	ImGui::SetAllocatorFunctions(oldAlloc, oldFree, oldData);
	EXPECT_EQ(s_refusals, 1);
	EXPECT_NE(log.info().find("Out of memory for the overlay's " + std::to_string(w) + "x" + std::to_string(h) + " font atlas"),
		std::string::npos)
		<< log.info();
	EmuHost::DestroyOverlay();
	EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST(EmuHostOverlay, FpsTextIsDrawnOnlyWhenSwitchedOn)
{
	ASSERT_TRUE(EmuHost::InitializeOverlay());
	ImGuiIO& io = ImGui::GetIO();
	EXPECT_EQ(io.IniFilename, nullptr);
	EXPECT_EQ(io.LogFilename, nullptr);
	EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
	// No device: the display has no size.
	EXPECT_EQ(io.DisplaySize.x, 0.0f);

	io.DisplaySize = ImVec2(640.0f, 480.0f);
	// The device renders the frame in its present; the next one then begins.
	ImGui::Render();
	const int frame = ImGui::GetFrameCount();
	EmuHost::BeginOverlayFrame();
	EXPECT_EQ(ImGui::GetFrameCount(), frame + 1);
	auto foregroundVertices = [] { return ImGui::GetForegroundDrawList()->VtxBuffer.Size; };
	EmuHost::SetFpsOverlay(false);
	EmuHost::DrawFpsOverlay();
	EXPECT_EQ(foregroundVertices(), 0);
	EmuHost::SetFpsOverlay(true);
	EmuHost::DrawFpsOverlay();
	EXPECT_GT(foregroundVertices(), 0);
	// A skipped present: the frame the device never rendered is closed before the next one begins.
	EmuHost::RestartOverlayFrame();
	EXPECT_EQ(ImGui::GetFrameCount(), frame + 2);
	EmuHost::RestartOverlayFrame();
	EXPECT_EQ(ImGui::GetFrameCount(), frame + 3);
	EmuHost::SetFpsOverlay(false);
	EmuHost::DestroyOverlay();
	EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}
