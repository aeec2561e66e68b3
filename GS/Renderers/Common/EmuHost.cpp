// The host answers of the renderer and device code.

#include "GS/Renderers/Common/EmuHost.h"

#include "common/Log.h"

#include <imgui.h>

#include <mutex>

int g_current_aspect_ratio = 1;
float g_current_custom_aspect_ratio = 0.0f;

namespace
{
	// Notices come from the GS thread and the screenshot writers.
	std::mutex s_hostMutex;
	std::string s_errors;
	std::optional<WindowInfo> s_window;
	std::string s_serial;
	int s_frameRateMethod = 0;
	std::string s_cacheFolder = "cache";
	std::string s_resourcesFolder = "resources";
} // namespace

void EmuHost::ReportError(std::string_view title, std::string_view message)
{
	Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "{}: {}", title, message);
	std::lock_guard lock(s_hostMutex);
	if (!s_errors.empty())
		s_errors += '\n';
	s_errors += message;
}

std::string EmuHost::TakeReportedErrors()
{
	std::lock_guard lock(s_hostMutex);
	return std::exchange(s_errors, {});
}

void EmuHost::AddOSDMessage(std::string_view key, std::string_view icon, std::string_view message, float duration)
{
	(void)icon;
	(void)duration;
	Log::InfoFmt("OSD [{}]: {}", key, message);
}

void EmuHost::AddKeyedOSDMessage(std::string_view key, std::string_view message, float duration)
{
	(void)duration;
	Log::InfoFmt("OSD [{}]: {}", key, message);
}

std::string_view EmuHost::TranslateString(std::string_view context, std::string_view msg)
{
	(void)context;
	return msg;
}

bool EmuHost::IsFullscreen()
{
	return false;
}

void EmuHost::SetFullscreen(bool fullscreen)
{
	(void)fullscreen;
}

void EmuHost::RunOnCPUThread(std::function<void()> task)
{
	if (task)
		task();
}

std::optional<WindowInfo> EmuHost::GetRenderWindowInfo()
{
	std::lock_guard lock(s_hostMutex);
	if (s_window)
		return s_window;
	return WindowInfo{};
}

void EmuHost::SetRenderWindowInfo(const WindowInfo& wi)
{
	std::lock_guard lock(s_hostMutex);
	s_window = wi;
}

std::string EmuHost::GetStringSetting(std::string_view section, std::string_view key, std::string_view defaultValue)
{
	(void)section;
	(void)key;
	return std::string(defaultValue);
}

std::string EmuHost::GetDiscSerial()
{
	std::lock_guard lock(s_hostMutex);
	return s_serial;
}

void EmuHost::SetDiscSerial(std::string serial)
{
	std::lock_guard lock(s_hostMutex);
	s_serial = std::move(serial);
}

uint32_t EmuHost::GetDiscCRC()
{
	return 0;
}

int EmuHost::GetFrameRateDetectionMethod()
{
	return s_frameRateMethod;
}

void EmuHost::SetFrameRateDetectionMethod(int method)
{
	s_frameRateMethod = method;
}

int EmuHost::AudioSampleRate()
{
	return 48000;
}

const std::string& EmuHost::GetCacheFolder()
{
	return s_cacheFolder;
}

void EmuHost::SetCacheFolder(std::string path)
{
	s_cacheFolder = std::move(path);
}

const std::string& EmuHost::GetResourcesFolder()
{
	return s_resourcesFolder;
}

void EmuHost::SetResourcesFolder(std::string path)
{
	s_resourcesFolder = std::move(path);
}

bool ImGuiManager::Initialize()
{
	if (!ImGui::GetCurrentContext())
		ImGui::CreateContext();
	ImGuiIO& io = ImGui::GetIO();
	io.IniFilename = nullptr;
	WindowResized();
	return true;
}

void ImGuiManager::Shutdown()
{
	if (!ImGui::GetCurrentContext())
		return;
	ImGui::DestroyContext();
}

void ImGuiManager::WindowResized()
{
	if (!ImGui::GetCurrentContext())
		return;
	const WindowInfo wi = *EmuHost::GetRenderWindowInfo();
	ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(std::max(wi.surface_width, 1u)),
		static_cast<float>(std::max(wi.surface_height, 1u)));
}

void ImGuiManager::RenderOverlay()
{
}

void ImGuiManager::NewFrame()
{
}

void ImGuiManager::SkipFrame()
{
}

// Weak: the texture replacements of the hardware renderer take over where they are linked.
__attribute__((weak)) void GSTextureReplacements::Shutdown()
{
}

__attribute__((weak)) void GSTextureReplacements::UpdateConfig(const GSOptions& old)
{
	(void)old;
}
