// The host answers of the renderer and device code, and the overlay glue.

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSDevice.h"

#include "common/HostTimer.h"
#include "common/Log.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

int GSCurrentAspectRatio = 1;
float GSAspectOverride = 0.0f;

namespace
{
	// Reports come from any thread.
	std::mutex s_errorLock;
	std::string s_errorText;

	std::mutex s_windowLock;
	// While set, this answers for the window, and the handle and query below are not consulted.
	std::optional<WindowInfo> s_fixedWindow;
	void* s_renderWindow = nullptr;
	EmuHost::WindowQuery s_windowQuery = nullptr;

	int s_frameRateMethod = 0;
	// Set by the GS thread before the renderer opens.
	GSFolders s_folders = {"resources", "cache", "cache", "textures"};

	std::atomic<bool> s_fpsOverlay{false};
	HostTimer s_overlayTimer;
	struct FpsCounter
	{
		HostTimer timer;
		int frames = 0;
		float value = 0.0f;
	};
	FpsCounter s_fps;

	float takeDeltaTime()
	{
		// ImGui asserts on a later frame whose DeltaTime is not above zero, hence the floor of a
		// millisecond.
		return std::max(static_cast<float>(s_overlayTimer.GetTimeSecondsAndReset()), 0.001f);
	}

	ImVec2 deviceWindowSize()
	{
		if (!g_gs_device)
			return ImVec2(0.0f, 0.0f);
		return ImVec2(static_cast<float>(g_gs_device->GetWindowWidth()), static_cast<float>(g_gs_device->GetWindowHeight()));
	}
} // namespace

void EmuHost::ReportError(std::string_view title, std::string_view message)
{
	Log::FormatWrite(LOGLEVEL_INFO, Color_StrongRed, "{}: {}", title, message);
	std::lock_guard lock(s_errorLock);
	if (!s_errorText.empty())
		s_errorText += '\n';
	s_errorText += fmt::format("{}: {}", title, message);
}

// Formats twice: the first pass, on a copy of the argument list, just measures, because a pass
// uses the list up. The size() + 1 lets the terminator land in the string's own end byte. If
// measuring fails, the title is still reported with an empty message.
void EmuHost::ReportFormattedError(std::string_view title, const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	va_list copy;
	va_copy(copy, ap);
	const int n = std::vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
	if (n > 0)
		std::vsnprintf(message.data(), message.size() + 1, format, ap);
	va_end(ap);
	ReportError(title, message);
}

void EmuHost::ClearErrorText()
{
	std::lock_guard lock(s_errorLock);
	s_errorText.clear();
}

std::string EmuHost::TakeErrorText()
{
	std::lock_guard lock(s_errorLock);
	return s_errorText;
}

// Hands over the text and empties it under one lock, so a report from another thread lands either
// in this result or in a later one.
std::string EmuHost::TakeReportedErrors()
{
	std::lock_guard lock(s_errorLock);
	return std::exchange(s_errorText, {});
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

// Runs the task on the calling thread and returns when it is done, so locks the caller holds stay
// held meanwhile.
void EmuHost::RunOnCPUThread(std::function<void()> task)
{
	// An empty task is a caller's fault: calling it raises bad_function_call.
	task();
}

// A window fixed by SetRenderWindowInfo wins. With neither that nor a handle, the result is a
// default WindowInfo, not an empty optional.
std::optional<WindowInfo> EmuHost::GetRenderWindowInfo()
{
	std::lock_guard lock(s_windowLock);
	if (s_fixedWindow)
		return s_fixedWindow;
	WindowInfo wi;
	if (!s_renderWindow)
		return wi;
	wi.type = WindowInfo::Type::Win32;
	wi.window_handle = s_renderWindow;
	uint32_t w = 0, h = 0;
	float scale = 1.0f, rate = 0.0f;
	// Called with s_windowLock held, so the query must not come back into the window functions
	// here, which take the same non-recursive lock.
	if (s_windowQuery)
		s_windowQuery(s_renderWindow, &w, &h, &scale, &rate);
	// Sizes of 0 become 1 and a scale of 0 or less becomes 1; with no query set the surface is 1
	// by 1.
	wi.surface_width = std::max(w, 1u);
	wi.surface_height = std::max(h, 1u);
	wi.surface_scale = scale > 0.0f ? scale : 1.0f;
	wi.surface_refresh_rate = rate;
	return wi;
}

void EmuHost::SetRenderWindowInfo(const WindowInfo& wi)
{
	std::lock_guard lock(s_windowLock);
	// An empty surfaceless description is the signal to drop the fixed window and go back to the
	// handle.
	if (wi.type == WindowInfo::Type::Surfaceless && !wi.window_handle && wi.surface_width == 0)
		s_fixedWindow.reset();
	else
		s_fixedWindow = wi;
}

void EmuHost::SetRenderWindow(void* handle)
{
	std::lock_guard lock(s_windowLock);
	s_renderWindow = handle;
}

void EmuHost::SetRenderWindowQuery(WindowQuery query)
{
	std::lock_guard lock(s_windowLock);
	s_windowQuery = query;
}

std::string EmuHost::GetStringSetting(std::string_view section, std::string_view key, std::string_view defaultValue)
{
	(void)section;
	(void)key;
	return std::string(defaultValue);
}

std::string EmuHost::GetDiscSerial()
{
	// Both releases share one name for replacement folders and dump names.
	return "TQRA-20517";
}

void EmuHost::SetDiscSerial(std::string serial)
{
	(void)serial;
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

// This is a reference into s_folders, so SetCacheFolder or SetFolders changes what its holder
// sees.
const std::string& EmuHost::GetCacheFolder()
{
	return s_folders.cache;
}

void EmuHost::SetCacheFolder(std::string path)
{
	s_folders.cache = std::move(path);
}

const std::string& EmuHost::GetResourcesFolder()
{
	return s_folders.resources;
}

void EmuHost::SetResourcesFolder(std::string path)
{
	s_folders.resources = std::move(path);
}

void EmuHost::SetFolders(const GSFolders& folders)
{
	s_folders = folders;
}

const GSFolders& EmuHost::GetFolders()
{
	return s_folders;
}

const std::vector<int>& EmuHost::GetProcessorList()
{
	static const std::vector<int> none;
	return none;
}

int EmuHost::GetDuplicateFrameMode()
{
	return 0;
}

std::string EmuHost::DefaultMemoryCardName(int slot)
{
	// Slots count from 0 and names from 1: slot 0 is Mcd001.kw2.
	return fmt::format("Mcd{:03}.kw2", slot + 1);
}

bool EmuHost::IsMemoryCardSlotDisabledByDefault(int slot)
{
	return slot > 1;
}

namespace
{
	std::atomic<EmuHost::SoftwareThreadWatch> s_softwareThreadWatch{nullptr};
} // namespace

void EmuHost::SetSoftwareThreadHandle(int index, Threading::ThreadHandle handle)
{
	// Pairs with the release store in WatchSoftwareThreadHandles, so what was written before the
	// watch was set is visible to it. A null watch means no report.
	if (const SoftwareThreadWatch watch = s_softwareThreadWatch.load(std::memory_order_acquire))
		watch(index, handle);
	// The handle closes as it goes out of scope.
}

void EmuHost::WatchSoftwareThreadHandles(SoftwareThreadWatch watch)
{
	s_softwareThreadWatch.store(watch, std::memory_order_release);
}

// Readies ImGui in order: context, display size, font atlas, then a first frame that is left open
// for drawing. On failure the context stays until DestroyOverlay.
bool EmuHost::InitializeOverlay()
{
	if (!ImGui::GetCurrentContext())
		ImGui::CreateContext();
	ImGuiIO& io = ImGui::GetIO();
	// Null names keep ImGui from writing its settings and log files.
	io.IniFilename = nullptr;
	io.LogFilename = nullptr;
	// The renderer handles vertex offsets; ImGui 1.86 has no texture-managing flag.
	io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
	io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
	io.DisplaySize = deviceWindowSize();
	if (io.Fonts->Fonts.empty())
		io.Fonts->AddFontDefault();
	// The atlas's colour form, which the devices upload, is made here: Dear
	// ImGui's own does not check its allocation.
	unsigned char* alpha = nullptr;
	int w = 0, h = 0;
	io.Fonts->GetTexDataAsAlpha8(&alpha, &w, &h);
	if (!alpha || w <= 0 || h <= 0)
	{
		Log::ErrorFmt("Failed to build the overlay's font atlas");
		return false;
	}
	if (!io.Fonts->TexPixelsRGBA32)
	{
		const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
		// Taken from ImGui's allocator because the atlas frees this buffer through the same one.
		auto* rgba = static_cast<unsigned int*>(ImGui::MemAlloc(n * 4));
		if (!rgba)
		{
			Log::ErrorFmt("Out of memory for the overlay's {}x{} font atlas", w, h);
			return false;
		}
		// White throughout with the coverage as alpha, so the vertex colour tints the glyphs:
		// coverage 128 gives 255, 255, 255, 128.
		for (size_t i = 0; i < n; i++)
			rgba[i] = IM_COL32(255, 255, 255, alpha[i]);
		io.Fonts->TexPixelsRGBA32 = rgba;
	}
	s_overlayTimer.Reset();
	io.DeltaTime = takeDeltaTime();
	ImGui::NewFrame();
	return true;
}

void EmuHost::DestroyOverlay()
{
	// The font texture is the device's; it goes back before the atlas that names it.
	if (g_gs_device)
		g_gs_device->DestroyImGuiTextures();
	if (!ImGui::GetCurrentContext())
		return;
	ImGui::DestroyContext();
}

void EmuHost::UpdateOverlayDisplaySize()
{
	if (!ImGui::GetCurrentContext())
		return;
	ImGui::GetIO().DisplaySize = deviceWindowSize();
}

// Needs an open ImGui frame to draw into, and counts one frame for each call that gets past the
// first check.
void EmuHost::DrawFpsOverlay()
{
	if (!s_fpsOverlay.load() || !ImGui::GetCurrentContext())
		return;
	s_fps.frames++;
	const double seconds = s_fps.timer.GetTimeSeconds();
	// The rate is averaged over at least half a second: 31 frames in 0.52 seconds show as 60 FPS.
	// Until the first such span has passed, the text reads 0.
	if (seconds >= 0.5)
	{
		s_fps.value = static_cast<float>(s_fps.frames / seconds);
		s_fps.frames = 0;
		s_fps.timer.Reset();
	}
	// A display 1080 high gives size 30 and a shadow offset of 1.875; one 480 high would give
	// 13.3, raised to 16 with an offset of 1.
	const float size = std::max(ImGui::GetIO().DisplaySize.y / 36.0f, 16.0f);
	char text[32];
	std::snprintf(text, sizeof(text), "%.0f FPS", static_cast<double>(s_fps.value));
	const float s = std::max(size / 16.0f, 1.0f);
	ImDrawList* dl = ImGui::GetForegroundDrawList();
	// The dark copy goes first so that the coloured text lies over it.
	dl->AddText(ImGui::GetFont(), size, ImVec2(size * 0.5f + s, size * 0.4f + s), 0xC8000000u, text);
	dl->AddText(ImGui::GetFont(), size, ImVec2(size * 0.5f, size * 0.4f), 0xFF40E6FFu, text);
}

void EmuHost::BeginOverlayFrame()
{
	if (!ImGui::GetCurrentContext())
		return;
	// The device rendered, and so ended, the last frame in its present; a frame it did not
	// render is ended here, since a new one over an open frame stops the program.
	ImGui::EndFrame();
	ImGui::GetIO().DeltaTime = takeDeltaTime();
	ImGui::NewFrame();
}

void EmuHost::RestartOverlayFrame()
{
	if (!ImGui::GetCurrentContext())
		return;
	// A skipped present rendered nothing: the open frame is ended unrendered.
	BeginOverlayFrame();
}

void EmuHost::SetFpsOverlay(bool on)
{
	s_fpsOverlay.store(on);
}
