// The GS top level: open, reconfigure, reopen, reset, vsync and close.

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSCapture.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "GS/Util/GSUtil.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <optional>
#include <smmintrin.h>

#include <cmath>
#include <cstring>

namespace
{
	// Empty until GSSetDeviceFactory is called; GSCreateDevice then gets a null device and fails
	// instead of calling an empty function.
	GSDeviceFactory s_deviceFactory;
	// The device the last creation tried, which the failure report names:
	// on this platform Vulkan also where the renderer is a Direct3D one.
	std::optional<GSRenderAPI> s_triedApi;
	// Asked before the hardware hook, and for GSRendererType::Null too, so a registered factory
	// can replace the built-in choice for those types.
	GSRendererFactory s_rendererFactory;
	GSSoftwareRendererFactory s_softwareRendererFactory;
	// Its three functions may be empty independently, so they are tested one by one before use:
	// calling an empty std::function throws.
	GSHardwareRenderer s_hardwareRenderer;

	struct RendererTypeInfo
	{
		GSRendererType type;
		const char* name;
	};
	constexpr RendererTypeInfo s_rendererNames[] = {
		{GSRendererType::Auto, "Auto"},
		{GSRendererType::DX11, "Direct3D 11"},
		{GSRendererType::DX12, "Direct3D 12"},
		{GSRendererType::VK, "Vulkan"},
		{GSRendererType::OGL, "OpenGL"},
		{GSRendererType::SW, "Software"},
		{GSRendererType::Null, "Null"},
		{GSRendererType::Metal, "Metal"},
	};

	struct RendererApiInfo
	{
		GSRendererType type;
		GSRenderAPI api;
	};
	// Auto, SW, Null and Metal have no row, which the lookup in GSGetAPIForRenderer turns into
	// GSRenderAPI::None.
	constexpr RendererApiInfo s_rendererApis[] = {
		{GSRendererType::DX11, GSRenderAPI::D3D11},
		{GSRendererType::OGL, GSRenderAPI::OpenGL},
		{GSRendererType::VK, GSRenderAPI::Vulkan},
		{GSRendererType::DX12, GSRenderAPI::D3D12},
	};

	// Tries the hooks in order of priority. A hook that returns null counts as declining and the
	// next one is asked, so the result is never null. For SW without a software hook,
	// s_rendererFactory is asked and then the null renderer is used.
	std::unique_ptr<GSRenderer> MakeRenderer(GSRendererType type)
	{
		if (type == GSRendererType::SW && s_softwareRendererFactory)
			if (std::unique_ptr<GSRenderer> r = s_softwareRendererFactory())
				return r;
		if (s_rendererFactory)
			if (std::unique_ptr<GSRenderer> r = s_rendererFactory(type))
				return r;
		// SW is excluded here so that a software request without a software renderer ends in the
		// null renderer and not in a GPU one.
		if (type != GSRendererType::Null && type != GSRendererType::SW && s_hardwareRenderer.create)
			if (std::unique_ptr<GSRenderer> r = s_hardwareRenderer.create())
				return r;
		return std::make_unique<GSRendererNull>();
	}

	void ShutdownTextureReplacements()
	{
		if (s_hardwareRenderer.shutdownReplacements)
			s_hardwareRenderer.shutdownReplacements();
	}

	// Ends a running capture and hands back what is needed to go on in a new file. When it returns
	// false, name and size are left untouched and must not be used.
	bool CaptureRestartNeeded(std::string& name, GSTexture::Size& size)
	{
		if (!GSCapture::IsCapturing())
			return false;
		// The name has to be fetched before EndCapture, which clears the file name it is derived
		// from.
		name = GSCapture::GetNextCaptureFileName();
		size = GSCapture::GetSize();
		Log::InfoFmt("Restarting video capture to {}.", name);
		GSCapture::EndCapture();
		return true;
	}
} // namespace

// Affects the next GSCreateDevice; a device that already exists stays in place.
void GSSetDeviceFactory(GSDeviceFactory factory)
{
	s_deviceFactory = std::move(factory);
}

void GSSetSoftwareRendererFactory(GSSoftwareRendererFactory factory)
{
	s_softwareRendererFactory = std::move(factory);
}

void GSSetRendererFactory(GSRendererFactory factory)
{
	s_rendererFactory = std::move(factory);
}

// Replaces all three hooks at once, so a function left empty in the argument also removes the one
// set before.
void GSSetHardwareRenderer(GSHardwareRenderer hardware)
{
	s_hardwareRenderer = std::move(hardware);
}

// A type without a row gives an empty string, not null, so the result can go straight into a
// format call.
const char* RendererTypeName(GSRendererType type)
{
	for (const RendererTypeInfo& i : s_rendererNames)
		if (i.type == type)
			return i.name;
	return "";
}

// Maps a renderer to its API, falling back to the API of the preferred renderer for types without
// one. The result can still be None, which callers have to handle.
GSRenderAPI GSGetAPIForRenderer(GSRendererType renderer)
{
	auto lookup = [](GSRendererType type) {
		for (const RendererApiInfo& i : s_rendererApis)
			if (i.type == type)
				return i.api;
		return GSRenderAPI::None;
	};
	const GSRenderAPI api = lookup(renderer);
	// Looked up once: the preferred renderer, found without a Vulkan
	// device, is the software one, which has no API of its own.
	return api != GSRenderAPI::None ? api : lookup(GSUtil::GetPreferredRenderer());
}

void GSDestroyDevice()
{
	if (!g_gs_device)
		return;
	// The overlay goes first, while g_gs_device is still set. The failure paths of GSCreateDevice
	// also come through here, so DestroyOverlay has to cope with an overlay that was never
	// initialized.
	EmuHost::DestroyOverlay();
	g_gs_device->Destroy();
	g_gs_device.reset();
}

// Replaces the global device. Whenever it returns false after the old device was dropped,
// g_gs_device is null, so a half-created device is never left behind. An unsupported API is
// refused before that point and leaves the old device alone.
bool GSCreateDevice(GSRendererType renderer, GSVSyncMode vsync_mode, bool allow_present_throttle)
{
	GSRenderAPI api;
	switch (renderer)
	{
		case GSRendererType::DX11: api = GSRenderAPI::D3D11; break;
		case GSRendererType::VK: api = GSRenderAPI::Vulkan; break;
		case GSRendererType::DX12: api = GSRenderAPI::D3D12; break;
		case GSRendererType::OGL: api = GSRenderAPI::OpenGL; break;
		// Auto, SW, Null and Metal have no API of their own but still need a device to present
		// with, so they take that of the preferred renderer.
		default: api = GSGetAPIForRenderer(GSUtil::GetPreferredRenderer()); break;
	}
	// OpenGL is refused by renderer type; the second test catches what is left, such as None from
	// the lookup above.
	if (renderer == GSRendererType::OGL ||
		(api != GSRenderAPI::D3D11 && api != GSRenderAPI::D3D12 && api != GSRenderAPI::Vulkan))
	{
		Log::ErrorFmt("Unsupported render API {}", GSDevice::GetRenderAPIName(api));
		return false;
	}
	if (api == GSRenderAPI::D3D11 || api == GSRenderAPI::D3D12)
	{
		// Logged once per process, since a reopen comes through here again.
		static bool s_logged = false;
		if (!s_logged)
		{
			s_logged = true;
			Log::InfoFmt("GS: {} is not available on this platform; using Vulkan.", GSDevice::GetRenderAPIName(api));
		}
		api = GSRenderAPI::Vulkan;
	}

	// The old device is gone before the factory runs, so two devices never exist side by side
	// here.
	GSDestroyDevice();
	// Set after the redirect, so a failure report for a Direct3D choice names Vulkan. It stays
	// unset when the API was refused above.
	s_triedApi = api;
	g_gs_device = s_deviceFactory ? s_deviceFactory(api) : nullptr;
	if (!g_gs_device)
	{
		Log::ErrorFmt("Failed to create GS device");
		return false;
	}

	if (!g_gs_device->Create(vsync_mode, allow_present_throttle))
	{
		Log::ErrorFmt("Failed to create GS device");
		GSDestroyDevice();
		return false;
	}
	if (!EmuHost::InitializeOverlay())
	{
		Log::ErrorFmt("Failed to initialize ImGuiManager");
		GSDestroyDevice();
		return false;
	}

	// A device that can't measure turns the option off in GSConfig itself, so later reads of the
	// setting match what is available.
	if (!g_gs_device->SetGPUTimingEnabled(true))
		GSConfig.OsdShowGPU = false;
	if (GSConfig.OsdShowGPUStats && !g_gs_device->SetGPUStatisticsEnabled(true))
		GSConfig.OsdShowGPUStats = false;

	Log::InfoFmt("{} Graphics Driver Info:", GSDevice::GetRenderAPIName(api));
	Log::Write(LOGLEVEL_INFO, Color_Default, g_gs_device->GetDriverInfo());
	return true;
}

// Replaces the global renderer. MakeRenderer always yields one, so this returns true even when the
// null renderer had to stand in. The device should exist already, because the upscale check reads
// its texture limit.
bool GSCreateRenderer(GSRendererType renderer, GSPrivRegSet* basemem)
{
	GSSetRendererType(renderer);
	if (renderer != GSRendererType::Null && renderer != GSRendererType::SW)
		GSCheckUpscaleMultiplier(GSConfig);

	// Destroys the old renderer before the new one is built, rather than after as the plain
	// assignment would.
	g_gs_renderer.reset();
	g_gs_renderer = MakeRenderer(renderer);
	// Set before the two calls below, so that whatever they run can already reach the privileged
	// registers.
	g_gs_renderer->privRegs = basemem;
	g_gs_renderer->ReloadDisplayState();
	g_gs_renderer->ApplyRenderSettings();
	g_perfmon.Reset();
	return true;
}

bool GSopen(const GSOptions& config, GSRendererType renderer, GSPrivRegSet* basemem, GSVSyncMode vsync_mode, bool allow_present_throttle)
{
	GSConfig = config;
	// Only the local value is resolved; GSConfig.Renderer keeps Auto, so a later reopen chooses
	// afresh.
	if (renderer == GSRendererType::Auto)
		renderer = GSUtil::GetPreferredRenderer();

	// Cleared so that the report below can't name an API tried by an earlier open.
	s_triedApi.reset();
	bool ok = GSCreateDevice(renderer, vsync_mode, allow_present_throttle);
	if (ok)
		ok = GSCreateRenderer(renderer, basemem);
	if (!g_gs_renderer && g_gs_device)
		GSDestroyDevice();
	if (!ok)
	{
		EmuHost::ReportError("Error",
			fmt::format("Failed to create render device. This may be due to your GPU not supporting the chosen renderer ({}), or "
						"because your graphics drivers need to be updated.",
				s_triedApi ? GSDevice::GetRenderAPIName(*s_triedApi) : RendererTypeName(GSConfig.Renderer)));
		return false;
	}
	return true;
}

// Tears down in the reverse order of creation: the capture holds download textures made by the
// device, and the renderer works on the device, so both go before it.
void GSclose()
{
	if (GSCapture::IsCapturing())
		GSCapture::EndCapture();
	ShutdownTextureReplacements();
	if (g_gs_renderer)
	{
		g_gs_renderer->Destroy();
		g_gs_renderer.reset();
	}
	GSDestroyDevice();
	// Screenshot writers must not outlive the GS.
	GSRenderer::JoinScreenshotThreads();
}

// Rebuilds the device, the renderer or both while keeping the emulated state. A new renderer gets
// the state through Freeze and Defrost; a renderer that is kept has its cached textures purged
// before its device goes. On false the GS may be left without a device or renderer.
bool GSreopen(bool recreate_device, bool recreate_renderer, GSRendererType new_renderer, std::optional<const GSOptions*> old_config)
{
	Log::InfoFmt("Reopening GS with {} device", recreate_device ? "new" : "existing");

	if (g_gs_renderer)
	{
		g_gs_renderer->Flush(GSREOPEN);
		if (recreate_device && !recreate_renderer)
		{
			g_gs_renderer->PurgeTextureCache(true, true, true);
			// The CLUT's palette textures belong to the old device too.
			g_gs_renderer->mem.clut->ReleasePaletteTextures();
			if (g_gs_device)
			{
				g_gs_device->ClearCurrent();
				g_gs_device->PurgePool();
			}
		}
		else if (GSConfig.UserHacks_ReadTCOnClose)
			g_gs_renderer->ReadbackTextureCache();
	}

	std::string capture_filename;
	GSTexture::Size capture_size;
	// Ended at this point because the capture's download textures belong to the device that may be
	// destroyed below.
	const bool restart_capture = CaptureRestartNeeded(capture_filename, capture_size);

	// Saved now, as the renderer holding the pointer is destroyed before its successor needs it.
	GSPrivRegSet* basemem = g_gs_renderer ? g_gs_renderer->privRegs : nullptr;

	std::vector<u8> state;
	if (recreate_renderer && g_gs_renderer)
	{
		// Freeze runs twice: first to learn the size, then to fill a buffer of that size.
		GSFreezeData fd;
		if (g_gs_renderer->Freeze(fd, true) != 0 || fd.size <= 0)
		{
			Log::ErrorFmt("(GSreopen) Failed to get GS freeze size");
			return false;
		}
		state.assign(static_cast<size_t>(fd.size), 0);
		fd.data = state.data();
		if (g_gs_renderer->Freeze(fd, false) != 0)
		{
			Log::ErrorFmt("(GSreopen) Failed to freeze GS");
			return false;
		}
		ShutdownTextureReplacements();
		g_gs_renderer->Destroy();
		g_gs_renderer.reset();
	}

	bool fell_back = false;
	if (recreate_device)
	{
		// Read from the old device before it goes, so the new one, or the fallback, presents in
		// the same way.
		const GSVSyncMode vsync_mode = g_gs_device ? g_gs_device->GetVSyncMode() : GSVSyncMode::Disabled;
		const bool allow_throttle = g_gs_device ? g_gs_device->IsPresentThrottleAllowed() : false;
		GSDestroyDevice();

		if (!GSCreateDevice(new_renderer, vsync_mode, allow_throttle))
		{
			EmuHost::AddKeyedOSDMessage("GSReopenFailed", "Failed to reopen, restoring old configuration.", 20.0f);
			GSDestroyDevice();
			// Both the optional and the pointer in it may be empty; then the second attempt uses
			// the current GSConfig again.
			if (old_config.has_value() && *old_config)
				GSConfig = **old_config;
			fell_back = true;
			if (!GSCreateDevice(GSConfig.Renderer, vsync_mode, allow_throttle))
			{
				ReportAssertionFailure(AssertionSource::GS, __LINE__, "GSreopen", "Failed to reopen GS on old config");
				return false;
			}
		}
	}

	if (recreate_renderer)
	{
		// A renderer for the configuration the device fell back to, so the
		// two agree.
		GSRendererType type = fell_back ? GSConfig.Renderer : new_renderer;
		// The restored configuration may hold Auto as well, which must be resolved before a
		// renderer is made.
		if (type == GSRendererType::Auto)
			type = GSUtil::GetPreferredRenderer();
		if (!GSCreateRenderer(type, basemem))
		{
			Log::ErrorFmt("(GSreopen) Failed to create new renderer");
			return false;
		}
		// Empty when there was no renderer to freeze; the new one then starts from its initial
		// state.
		if (!state.empty())
		{
			GSFreezeData fd;
			fd.size = static_cast<s32>(state.size());
			fd.data = state.data();
			if (g_gs_renderer->Defrost(&fd) != 0)
			{
				Log::ErrorFmt("(GSreopen) Failed to defrost");
				return false;
			}
		}
	}

	if (restart_capture && g_gs_renderer)
		g_gs_renderer->BeginCapture(std::move(capture_filename), capture_size);
	return true;
}

// Applies a new configuration with the smallest step that covers the change: a full reopen, a new
// renderer on the same device, or updates in place. The first two return early, since a rebuilt
// renderer starts from the new settings anyway.
void GSUpdateConfig(const GSOptions& new_config)
{
	const GSOptions old = std::move(GSConfig);
	GSConfig = new_config;
	if (!g_gs_renderer)
		return;

	if (!(GSConfig == old))
	{
		if (!GSreopen(true, true, GSConfig.Renderer, &old))
			ReportAssertionFailure(AssertionSource::GS, __LINE__, "GSUpdateConfig", "Failed to do full GS reopen");
		return;
	}

	GSCheckUpscaleMultiplier(GSConfig);

	// A renderer-only reopen is enough here: the device stays and the GS state is carried across.
	if (GSConfig.SoftwareRendererThreads != old.SoftwareRendererThreads || GSConfig.SWExtraThreadsHeight != old.SWExtraThreadsHeight)
	{
		if (!GSreopen(false, true, GSConfig.Renderer, &old))
			ReportAssertionFailure(AssertionSource::GS, __LINE__, "GSUpdateConfig", "Failed to do quick GS reopen");
		return;
	}

	if (GSConfig.UserHacks_DisableRenderFixes != old.UserHacks_DisableRenderFixes ||
		GSConfig.UpscaleMultiplier != old.UpscaleMultiplier || GSConfig.SkipDrawHookIndex != old.SkipDrawHookIndex ||
		GSConfig.BeforeDrawHookIndex != old.BeforeDrawHookIndex || GSConfig.MoveHookIndex != old.MoveHookIndex)
		g_gs_renderer->ApplyRenderSettings();

	g_gs_renderer->UpdateSettings(old);

	const bool sw = GSGetRendererType() == GSRendererType::SW;
	if ((!sw && GSConfig.HardwareMipmapping != old.HardwareMipmapping) || GSConfig.TexturePreloadLevel != old.TexturePreloadLevel ||
		GSConfig.TrilinearMode != old.TrilinearMode || GSConfig.PaletteConversionOnGPU != old.PaletteConversionOnGPU ||
		GSConfig.PreloadFrameData != old.PreloadFrameData ||
		GSConfig.UserHacks_CPUFBConversion != old.UserHacks_CPUFBConversion ||
		GSConfig.UserHacks_DisableDepthSupport != old.UserHacks_DisableDepthSupport ||
		GSConfig.UserHacks_DisablePartialInvalidation != old.UserHacks_DisablePartialInvalidation ||
		GSConfig.TextureInsideTargetLevel != old.TextureInsideTargetLevel ||
		GSConfig.CpuSpriteRenderSize != old.CpuSpriteRenderSize ||
		GSConfig.UserHacks_CPUCLUTRender != old.UserHacks_CPUCLUTRender ||
		GSConfig.PaletteTargetOffsetMode != old.PaletteTargetOffsetMode)
	{
		// Has to precede the purge, after which there would be no cached textures left to read
		// back.
		if (GSConfig.UserHacks_ReadTCOnClose)
			g_gs_renderer->ReadbackTextureCache();
		g_gs_renderer->PurgeTextureCache(true, true, true);
		if (g_gs_device)
		{
			g_gs_device->ClearCurrent();
			g_gs_device->PurgePool();
		}
	}

	if (GSConfig.MaxAnisotropy != old.MaxAnisotropy && g_gs_device)
		g_gs_device->ClearSamplerCache();

	if (!sw && s_hardwareRenderer.updateReplacements)
		s_hardwareRenderer.updateReplacements(old);

	if (GSConfig.LoadTextureReplacements != old.LoadTextureReplacements ||
		GSConfig.DumpReplaceableTextures != old.DumpReplaceableTextures)
		g_gs_renderer->PurgeTextureCache(true, false, true);

	if (g_gs_device)
	{
		// Timing is requested only when the option goes from off to on; the statistics below are
		// switched both ways.
		if (GSConfig.OsdShowGPU && !old.OsdShowGPU && !g_gs_device->SetGPUTimingEnabled(true))
			GSConfig.OsdShowGPU = false;
		if (GSConfig.OsdShowGPUStats != old.OsdShowGPUStats && !g_gs_device->SetGPUStatisticsEnabled(GSConfig.OsdShowGPUStats))
			GSConfig.OsdShowGPUStats = false;
	}
}

// Counts how many times 1280 pixels fit into the largest texture, and is at least 1: 16384 / 1280
// gives 12, while 0 or 1000 gives 1.
u32 GSGetMaxUpscaleMultiplier(u32 max_texture_size)
{
	return std::max(max_texture_size / 1280u, 1u);
}

// Clamps the multiplier in the given configuration to between 0 and the device's limit, with a
// notice when it was too large.
void GSCheckUpscaleMultiplier(GSOptions& config)
{
	// Without a device the size is 0 and the limit becomes 1. A negative size is raised to 0,
	// since the cast would make it huge.
	const u32 maxSize = g_gs_device ? static_cast<u32>(std::max(g_gs_device->GetMaxTextureSize(), 0)) : 0;
	const float limit = static_cast<float>(GSGetMaxUpscaleMultiplier(maxSize));
	// NaN compares false with everything, so it needs its own test to be replaced by the limit.
	if (config.UpscaleMultiplier > limit || std::isnan(config.UpscaleMultiplier))
	{
		EmuHost::AddOSDMessage("GSUpscaleMultiplierInvalid", ICON_FA_EXCLAMATION_TRIANGLE,
			fmt::format("Configured upscale multiplier {}x is above your GPU's supported multiplier of {}x.", config.UpscaleMultiplier, limit),
			10.0f);
		config.UpscaleMultiplier = limit;
	}
	else if (config.UpscaleMultiplier < 0.0f)
		config.UpscaleMultiplier = 0.0f;
}

// A hardware reset also splits a running capture: the picture goes on in a new part file of the
// same size. A soft one leaves the capture running.
void GSresetGraphics(bool hardware_reset)
{
	if (!g_gs_renderer)
		return;
	g_gs_renderer->Reset(hardware_reset);
	std::string name;
	GSTexture::Size size;
	if (hardware_reset && CaptureRestartNeeded(name, size))
		g_gs_renderer->BeginCapture(std::move(name), size);
}

// Loads the display circuits from the privileged registers, flushes pending drawing and lets the
// renderer present. The result comes from comparing the presented-frame count before and after,
// not from VSync itself.
bool GSvsync(u32 field, bool registers_written)
{
	if (!g_gs_renderer || !g_gs_renderer->privRegs)
		return false;
	GSRenderer& r = *g_gs_renderer;
	const GSPrivRegSet& regs = *r.privRegs;
	GSDisplayCircuits& dc = r.displayCircuits;
	// The mode and both framebuffers are set before the shared-framebuffer check and the rectangle
	// calculations, which come after them for that reason.
	dc.SetVideoMode(r.GetVideoMode());
	dc.SetModes(regs.PMODE, regs.SMODE2, r.HasInterlacedTiming());
	dc.SetFramebuffer(0, regs.DISP[0].DISPLAY, regs.DISP[0].DISPFB);
	dc.SetFramebuffer(1, regs.DISP[1].DISPLAY, regs.DISP[1].DISPFB);
	dc.CheckSharedFramebuffer();
	const bool scanmask = r.scanmaskUsed != 0;
	dc.SetRects(scanmask);
	dc.CalculateFramebufferRects(scanmask, regs.DISP[0].DISPFB, regs.DISP[1].DISPFB);
	r.Flush(VSYNC);
	const u64 presented = r.GetPresentedFrames();
	// If the renderer was replaced, the comparison below fails first and r, by then dangling, is
	// not touched.
	r.VSync(field, registers_written, r.IsIdleFrame());
	// A reopen inside the present may have replaced the renderer.
	return g_gs_renderer.get() == &r && r.GetPresentedFrames() != presented;
}

void GSgifSoftReset(u32 mask)
{
	if (g_gs_renderer)
		g_gs_renderer->SoftReset(mask);
}

// Writes bytes 4 to 7 of the CSR image, the upper half on this little-endian platform; the lower
// four bytes keep their value.
void GSWriteCSR(u32 csr)
{
	if (g_gs_renderer && g_gs_renderer->privRegs)
	{
		u8* p = reinterpret_cast<u8*>(&g_gs_renderer->privRegs->CSR) + 4;
		std::memcpy(p, &csr, sizeof(csr));
	}
}

void GSSetVSyncMode(GSVSyncMode mode, bool allow_throttle)
{
	if (Log::GetMaxLevel() >= LOGLEVEL_INFO)
		Log::InfoFmt("Setting vsync mode: {}{}", GetVSyncModeName(mode), allow_throttle ? " (throttle allowed)" : "");
	if (g_gs_device)
		g_gs_device->SetVSyncMode(mode, allow_throttle);
}

void GSResizeWindow(int width, int height, float scale)
{
	if (!g_gs_device)
		return;
	// Negative sizes become 0, because the cast would turn -1 into 4294967295.
	g_gs_device->ResizeWindow(static_cast<u32>(std::max(width, 0)), static_cast<u32>(std::max(height, 0)), scale);
	EmuHost::UpdateOverlayDisplaySize();
}

bool GSHasSurface()
{
	return g_gs_device && g_gs_device->GetWindowInfo().type != WindowInfo::Type::Surfaceless;
}

bool GSSaveSnapshotToMemory(u32 window_width, u32 window_height, bool apply_aspect, bool crop_borders, u32* width, u32* height,
	std::vector<u32>* pixels)
{
	if (!g_gs_renderer)
		return false;
	return g_gs_renderer->SaveSnapshotToMemory(window_width, window_height, apply_aspect, crop_borders, width, height, pixels);
}

std::string GSGetDefaultAdapterName()
{
	return "(Default)";
}

// Compares whole pixels, which works because alpha is the top byte and so decides the order:
// 0x7F000000 and 0x80FFFFFF give 0x7F and 0x80. The pitch is in bytes and may exceed the row. With
// no pixels the result is min 255, max 0.
GSMinMax32 GSFindMinMax32(const u32* pixels, int width, int height, int pitch)
{
	// The baseline ISA of the build has SSE4.1's unsigned 32-bit min and max.
	__m128i vmin = _mm_set1_epi32(-1);
	__m128i vmax = _mm_setzero_si128();
	auto umin = [](__m128i a, __m128i b) { return _mm_min_epu32(a, b); };
	auto umax = [](__m128i a, __m128i b) { return _mm_max_epu32(a, b); };
	// A width of 7 gives one vector of 4 and a rest of 3. The rest is copied lane by lane so that
	// nothing past the row is read.
	const int whole = width & ~3;
	const int rest = width & 3;
	const u8* row = reinterpret_cast<const u8*>(pixels);
	for (int y = 0; y < height; y++, row += pitch)
	{
		const u32* p = reinterpret_cast<const u32*>(row);
		for (int x = 0; x < whole; x += 4)
		{
			const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
			vmin = umin(vmin, v);
			vmax = umax(vmax, v);
		}
		if (rest)
		{
			// Lanes past the row: all ones for the minimum, zero for the maximum.
			u32 lo[4] = {~0u, ~0u, ~0u, ~0u}, hi[4] = {};
			for (int k = 0; k < rest; k++)
				lo[k] = hi[k] = p[whole + k];
			vmin = umin(vmin, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo)));
			vmax = umax(vmax, _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)));
		}
	}
	// Folds four lanes into one: swapping halves turns the minimum of {5, 9, 3, 7} into {3, 7, 3,
	// 7}, and swapping neighbours then gives 3 in each lane.
	vmin = umin(vmin, _mm_shuffle_epi32(vmin, _MM_SHUFFLE(1, 0, 3, 2)));
	vmin = umin(vmin, _mm_shuffle_epi32(vmin, _MM_SHUFFLE(2, 3, 0, 1)));
	vmax = umax(vmax, _mm_shuffle_epi32(vmax, _MM_SHUFFLE(1, 0, 3, 2)));
	vmax = umax(vmax, _mm_shuffle_epi32(vmax, _MM_SHUFFLE(2, 3, 0, 1)));
	// Made unsigned before the shift, so that an alpha of 0x80 or more doesn't drag sign bits
	// along.
	const u32 mn = static_cast<u32>(_mm_cvtsi128_si32(vmin));
	const u32 mx = static_cast<u32>(_mm_cvtsi128_si32(vmax));
	return {static_cast<u8>(mn >> 24), static_cast<u8>(mx >> 24)};
}
