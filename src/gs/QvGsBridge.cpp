// Attaching the runtime's GS front end to the GS thread: the renderer options,
// the state-only back end and the GIF and vsync hooks.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsBuildGSConfig.h"
#include "src/gs/QvgsPacing.h"
#include "src/gs/QvgsSmaa.h"
#include "src/gs/QvgsVectorIsa.h"

#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/HW/GSRendererHWRegistration.h"
#include "GS/Renderers/SW/GSRendererSW.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "runtime/KW2Runtime.h"
#include "runtime/gs/GSHostHooks.h"
#include "runtime/gs/SkipDrawBackend.h"
#include "runtime/vif/Vif1Worker.h"

#include "common/EnvironmentSwitches.h"
#include "common/ErrorInfo.h"
#include "common/Log.h"
#include "common/SharedLibrary.h"

#include <SDL.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

// The game patches' wide-aspect logic.
void qvSetWideAspectFromWindow(int aspectSetting, int width, int height);

namespace
{
	std::atomic<uint64_t> s_packetsSincePresent{0};
	std::atomic<uint64_t> s_pathPackets[3] = {};
	std::atomic<uint64_t> s_pathQwords[3] = {};

	// Whether the Vulkan loader lists a device, asked through a loader handle
	// of its own so the device's entry-point table stays untouched. The
	// handle stays open: the device opens the same library moments later.
	bool vulkanDeviceListed(std::string* why)
	{
		static SharedLibrary s_loader;
		ErrorInfo error;
		if (!s_loader.IsOpen() && !s_loader.Open(SharedLibrary::GetVersionedFilename("vulkan", 1), &error) &&
			!s_loader.Open(SharedLibrary::GetVersionedFilename("vulkan"), &error))
		{
			*why = "the Vulkan loader does not load";
			return false;
		}
		PFN_vkGetInstanceProcAddr getProc = nullptr;
		if (!s_loader.GetSymbol("vkGetInstanceProcAddr", &getProc))
		{
			*why = "the Vulkan loader has no vkGetInstanceProcAddr";
			return false;
		}
		const auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(getProc(VK_NULL_HANDLE, "vkCreateInstance"));
		VkApplicationInfo app = {};
		app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
		app.pApplicationName = "Brontal";
		app.apiVersion = VK_API_VERSION_1_1;
		VkInstanceCreateInfo info = {};
		info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
		info.pApplicationInfo = &app;
		VkInstance instance = VK_NULL_HANDLE;
		if (!createInstance || createInstance(&info, nullptr, &instance) != VK_SUCCESS)
		{
			*why = "no Vulkan instance could be made";
			return false;
		}
		const auto enumerate =
			reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
		const auto destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(getProc(instance, "vkDestroyInstance"));
		uint32_t count = 0;
		if (!enumerate || enumerate(instance, &count, nullptr) < VK_SUCCESS)
			count = 0;
		if (destroyInstance)
			destroyInstance(instance, nullptr);
		if (count == 0)
			*why = "the Vulkan loader lists no device";
		return count > 0;
	}

	// Whether the GS draws without presenting: in a headless run (its window
	// is a hidden one of the wanted size), under SDL's dummy and offscreen
	// drivers, which have no surface, and for a window SDL made without
	// Vulkan, which cannot carry one.
	bool presentsNowhere(SDL_Window* window)
	{
		if (envsw::firstCharIs("KW2X_HEADLESS", '1'))
			return true;
		const char* driver = SDL_GetCurrentVideoDriver();
		if (!driver || std::string_view(driver) == "dummy" || std::string_view(driver) == "offscreen")
			return true;
		if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_VULKAN))
		{
			Log::WarningFmt("GS: the window was made without Vulkan; the picture is drawn but not shown.");
			return true;
		}
		return false;
	}

	struct DeviceName
	{
		GSRenderAPI api;
		const char* name;
	};
	constexpr DeviceName s_deviceNames[] = {
		{GSRenderAPI::D3D11, "D3D11"}, {GSRenderAPI::D3D12, "D3D12"}, {GSRenderAPI::Vulkan, "Vulkan"}};

	// The device that opened, which on this platform is Vulkan also where
	// the settings ask for Direct3D.
	const char* openedDeviceName()
	{
		const char* name = "?";
		qvgsRunOnGsThread([&name] {
			if (!g_gs_device)
				return;
			for (const DeviceName& d : s_deviceNames)
				if (d.api == g_gs_device->GetRenderAPI())
					name = d.name;
		});
		return name;
	}

	bool sdlWindowQuery(void* handle, uint32_t* width, uint32_t* height, float* scale, float* refreshRate)
	{
		SDL_Window* window = static_cast<SDL_Window*>(handle);
		int w = 0, h = 0;
		SDL_GetWindowSizeInPixels(window, &w, &h);
		*width = static_cast<uint32_t>(std::max(w, 0));
		*height = static_cast<uint32_t>(std::max(h, 0));
		float ddpi = 0.0f;
		const int display = SDL_GetWindowDisplayIndex(window);
		*scale = display >= 0 && SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) == 0 && ddpi > 0 ? ddpi / 96.0f : 1.0f;
		SDL_DisplayMode mode;
		*refreshRate = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0
						   ? static_cast<float>(mode.refresh_rate)
						   : 0.0f;
		return true;
	}
} // namespace

QvBridgeState::QvBridgeState()
	: startTimeNs(qvgsSteadyNs())
{
}

QvBridgeState& qvBridgeState()
{
	static QvBridgeState state;
	return state;
}

uint64_t qvPacketsSincePresent()
{
	return s_packetsSincePresent.load();
}

void qvResetPacketsSincePresent()
{
	s_packetsSincePresent.store(0);
}

uint64_t qvPathPackets(int path)
{
	return path >= 1 && path <= 3 ? s_pathPackets[path - 1].load(std::memory_order_relaxed) : 0;
}

uint64_t qvPathQwords(int path)
{
	return path >= 1 && path <= 3 ? s_pathQwords[path - 1].load(std::memory_order_relaxed) : 0;
}

void qvgsInstallHardwareDevice()
{
	// The hardware renderer for the GPU renderer types, the software one for the choice that asks for it.
	GSRegisterRendererHW();
	GSRegisterRendererSW();
	// Vulkan is the device that draws here, also where the settings ask for
	// Direct3D (the GS top level maps those to Vulkan).
	GSSetDeviceFactory([](GSRenderAPI api) -> std::unique_ptr<GSDevice> {
		if (api != GSRenderAPI::Vulkan)
			return nullptr;
		return std::make_unique<GSDeviceVK>();
	});
}

bool qvHardwareGSAvailable()
{
	qvgsInstallHardwareDevice();
	// A runtime without the GS front end has nothing for the hardware GS to
	// take over; it keeps its own picture.
	QvRuntimeLink* runtime = qvPublishedRuntime();
	if (runtime && !runtime->kw2Runtime())
		return false;
	// Asked once: the answer cannot change while the program runs.
	static const bool s_listed = [] {
		std::string why;
		const bool listed = vulkanDeviceListed(&why);
		if (!listed)
			Log::WarningFmt("GS: {}; the runtime's CPU back end draws the picture.", why);
		return listed;
	}();
	return s_listed;
}

bool qvAttachHardwareGS(QvRuntimeLink* link, void* nativeWindow, int width, int height, const QvSettings& settings,
	std::string* error)
{
	QvBridgeState& state = qvBridgeState();
	KW2Runtime* runtime = link ? link->kw2Runtime() : nullptr;
	if (!runtime)
	{
		if (error)
			*error = "the runtime has no GS front end to attach";
		return false;
	}
	state.runtime = runtime;
	state.aspectSetting = settings.aspect;
	// Made before main; the software paths read it when the renderer opens.
	qvgsPrintVectorIsa();

	qvgsSetLogCallback(qvOnGsLog);
	if (auto timeline = envsw::value("QV_TIMELINE"); timeline && !timeline->empty())
		qvgsSetEventCallback(qvOnGsEvent);

	qvSetWideAspectFromWindow(settings.aspect, width, height);
	qvSnapshotDisplayRegisters(state, state.registers);
	const QvgsConfig config = qvBuildRendererSettings(settings, height, width);
	if (nativeWindow && presentsNowhere(static_cast<SDL_Window*>(nativeWindow)))
		nativeWindow = nullptr;
	if (nativeWindow)
		EmuHost::SetRenderWindowQuery(sdlWindowQuery);
	if (!qvgsOpen(nativeWindow, config, &state.registers, error))
		return false;

	std::unique_ptr<GSRasterBackend> backend = std::make_unique<SkipDrawBackend>();
	runtime->gsFrontEnd.setBackend(backend);

	GSHostHooks hooks;
	hooks.packetCallback = [](uint8_t path, const uint8_t* bytes, uint32_t length) { qvOnGsGifPacket(path, bytes, length); };
	hooks.vsyncCallback = qvOnGsVsync;
	hooks.skipCpuBackendDraw = envsw::firstCharIs("QV_SW_GS", '1') ? 0 : 1;
	hooks.localToHost = qvgsLocalToHost;
	hooks.active = 1;
	setGSHostHooks(hooks);
	state.attached.exchange(true);

	// The multiplier in force: a CPU device drops the program's own pick.
	const int upscale = static_cast<int>(qvgsBuildGSConfig(config, false, qvgsDeviceIsCpu()).UpscaleMultiplier);
	Log::InfoPrintf("[qv] hardware GS attached (%s, upscale %dx)\n", openedDeviceName(), upscale);
	std::fflush(stdout);
	return true;
}

void qvShutdownHardwareGS()
{
	QvBridgeState& state = qvBridgeState();
	if (!state.attached.load())
		return;
	vif1WorkerDrain();
	qvEndGsDiagnostics(state);
	state.attached.store(false);
	setGSHostHooks(GSHostHooks{});
	qvgsClose();
}

void qvResizeHardwareGS(int width, int height)
{
	QvBridgeState& state = qvBridgeState();
	std::lock_guard lock(state.lock);
	state.resizePending = true;
	state.resizeWidth = width;
	state.resizeHeight = height;
	qvSetWideAspectFromWindow(state.aspectSetting, width, height);
}

void qvSetShotDirectory(const std::string& folder, int interval)
{
	QvBridgeState& state = qvBridgeState();
	state.shotDirectory = folder;
	state.shotIntervalSeconds = std::max(interval, 1);
	state.startTimeNs = qvgsSteadyNs();
	state.nextShotTimeNs = state.startTimeNs + static_cast<int64_t>(state.shotIntervalSeconds) * 1'000'000'000;
	if (folder.empty())
		return;
	// A folder that cannot be had costs the shots, not the run.
	std::error_code ec;
	std::filesystem::create_directories(std::filesystem::path(folder), ec);
	if (!ec && !std::filesystem::is_directory(std::filesystem::path(folder), ec))
		ec = std::make_error_code(std::errc::not_a_directory);
	if (!ec)
		return;
	Log::WarningPrintf("[qv] QV_SHOT_DIR: cannot make the folder %s (%s); no screenshots are written\n", folder.c_str(),
		ec.message().c_str());
	state.shotDirectory.clear();
}

uint64_t qvOnGsGifPacket(uint8_t path, const uint8_t* bytes, uint32_t length)
{
	QvBridgeState& state = qvBridgeState();
	if (qvGsHashEnabled())
		qvGsHashPacket(path, bytes, length);
	qvGsTracePacket(path, bytes, length, state.frameCounter.load(std::memory_order_relaxed));
	if (path >= 1 && path <= 3)
	{
		s_pathPackets[path - 1].fetch_add(1, std::memory_order_relaxed);
		s_pathQwords[path - 1].fetch_add(length / 16, std::memory_order_relaxed);
		if (qvGsDebugEnabled())
			qvScanGsRegisterWatch(bytes, length);
	}
	qvgsSubmitGif(path, bytes, static_cast<int32_t>(length / 16));
	return s_packetsSincePresent.fetch_add(1) + 1;
}
