#pragma once
// What the renderer and device code ask of their host (the GS bridge), with
// the answers this program gives until the bridge supplies its own: notices
// and errors only go to the log, the window comes from the bridge once it
// sets one, settings answer their defaults.

#include "common/WindowInfo.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace EmuHost
{
	void ReportError(std::string_view title, std::string_view message);
	// The error texts reported since the last call, joined by newlines.
	std::string TakeReportedErrors();

	void AddOSDMessage(std::string_view key, std::string_view icon, std::string_view message, float duration);
	void AddKeyedOSDMessage(std::string_view key, std::string_view message, float duration);
	std::string_view TranslateString(std::string_view context, std::string_view msg);

	bool IsFullscreen();
	void SetFullscreen(bool fullscreen);
	void RunOnCPUThread(std::function<void()> task);

	// Always answers: a surfaceless window when the bridge gave none.
	std::optional<WindowInfo> GetRenderWindowInfo();
	void SetRenderWindowInfo(const WindowInfo& wi);

	std::string GetStringSetting(std::string_view section, std::string_view key, std::string_view defaultValue);

	std::string GetDiscSerial();
	void SetDiscSerial(std::string serial);
	uint32_t GetDiscCRC();
	// 1 privileged-register writes, 2 draws into a displayed frame buffer, other none.
	int GetFrameRateDetectionMethod();
	void SetFrameRateDetectionMethod(int method);
	int AudioSampleRate();

	const std::string& GetCacheFolder();
	void SetCacheFolder(std::string path);
	const std::string& GetResourcesFolder();
	void SetResourcesFolder(std::string path);
} // namespace EmuHost

// The overlay's hooks. The overlay itself belongs to the bridge; here its
// context exists only between Initialize and Shutdown.
namespace ImGuiManager
{
	bool Initialize();
	void Shutdown();
	void WindowResized();
	void RenderOverlay();
	void NewFrame();
	void SkipFrame();
} // namespace ImGuiManager

// Set by the GS thread before every vertical blank.
extern int g_current_aspect_ratio;
extern float g_current_custom_aspect_ratio;

// The texture cache's replacement worker (GS/Renderers/HW); nothing to stop where it is not linked.
struct GSOptions;
namespace GSTextureReplacements
{
	void Shutdown();
	void UpdateConfig(const GSOptions& old);
} // namespace GSTextureReplacements

// Icons of the on-screen notices.
#define ICON_FA_EXCLAMATION_TRIANGLE "\xef\x81\xb1"
#define ICON_FA_CAMERA "\xef\x80\xb0"
