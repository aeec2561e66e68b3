#pragma once
// What the renderer and device code ask of their host, the GS bridge: most
// answers are fixed, errors are collected as text for the GS thread's failure
// report, notices go to the log.

#include "common/Threading.h"
#include "common/WindowInfo.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Folder paths the GS thread sets before the renderer opens.
struct GSFolders
{
	std::string resources; // holds the "shaders" tree
	std::string cache; // shader and pipeline caches
	std::string logs; // shader compile-failure reports
	std::string textures; // texture replacements and dumps
};

namespace EmuHost
{
	// Logs "title: message" and appends it to the collected error text.
	void ReportError(std::string_view title, std::string_view message);
	void ReportFormattedError(std::string_view title, const char* format, ...) __attribute__((format(printf, 2, 3)));
	void ClearErrorText();
	// The error text collected since the last clear; the text stays.
	std::string TakeErrorText();
	// The same, then cleared.
	std::string TakeReportedErrors();

	void AddOSDMessage(std::string_view key, std::string_view icon, std::string_view message, float duration);
	void AddKeyedOSDMessage(std::string_view key, std::string_view message, float duration);
	std::string_view TranslateString(std::string_view context, std::string_view msg);

	bool IsFullscreen();
	void SetFullscreen(bool fullscreen);
	void RunOnCPUThread(std::function<void()> task);

	// Always answers: a surfaceless window when the bridge gave none.
	std::optional<WindowInfo> GetRenderWindowInfo();
	// A fixed description, used in place of the window's own (tests).
	void SetRenderWindowInfo(const WindowInfo& wi);
	void SetRenderWindow(void* handle);
	// Answers the window's pixel size, scale and refresh rate (0 unknown);
	// the bridge installs the SDL one.
	using WindowQuery = bool (*)(void* handle, uint32_t* width, uint32_t* height, float* scale, float* refreshRate);
	void SetRenderWindowQuery(WindowQuery query);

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
	void SetFolders(const GSFolders& folders);
	const GSFolders& GetFolders();

	// The processors the software rasterizer may pin its workers to: none.
	const std::vector<int>& GetProcessorList();
	// 0: the renderer never skips frames as duplicates on the host's account.
	int GetDuplicateFrameMode();
	std::string DefaultMemoryCardName(int slot);
	bool IsMemoryCardSlotDisabledByDefault(int slot);
	// Takes over the handle of software rasterizer worker `index`'s thread
	// and only closes it.
	void SetSoftwareThreadHandle(int index, Threading::ThreadHandle handle);
	// Shown each such handle before it is closed; null for none (tests).
	using SoftwareThreadWatch = void (*)(int index, const Threading::ThreadHandle& handle);
	void WatchSoftwareThreadHandles(SoftwareThreadWatch watch);

	// The overlay glue on the GS thread: the ImGui context lives from device
	// creation to destruction.
	bool InitializeOverlay();
	void DestroyOverlay();
	void UpdateOverlayDisplaySize();
	// The frames-per-second text, when switched on.
	void DrawFpsOverlay();
	void BeginOverlayFrame();
	void RestartOverlayFrame();
	void SetFpsOverlay(bool on);
} // namespace EmuHost

// Set by the GS thread before every vertical blank.
extern int GSCurrentAspectRatio;
extern float GSAspectOverride;

// Icons of the on-screen notices.
#define ICON_FA_EXCLAMATION_TRIANGLE "\xef\x81\xb1"
#define ICON_FA_CAMERA "\xef\x80\xb0"
