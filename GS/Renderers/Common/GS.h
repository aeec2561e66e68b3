#pragma once
// The GS top level: the entry points through which the GS thread opens,
// reconfigures, reopens, resets, feeds and closes the GS with its host device
// and renderer.

#include "GS/Util/GSConfig.h"
#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/GSDevice.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GSRenderer;

bool GSopen(const GSOptions& config, GSRendererType renderer, GSPrivRegSet* basemem, GSVSyncMode vsync_mode, bool allow_present_throttle);
void GSclose();
bool GSreopen(bool recreate_device, bool recreate_renderer, GSRendererType new_renderer, std::optional<const GSOptions*> old_config);
void GSUpdateConfig(const GSOptions& new_config);
bool GSCreateDevice(GSRendererType renderer, GSVSyncMode vsync_mode, bool allow_present_throttle);
bool GSCreateRenderer(GSRendererType renderer, GSPrivRegSet* basemem);
// Stops the overlay and destroys the current device, if any.
void GSDestroyDevice();
GSRenderAPI GSGetAPIForRenderer(GSRendererType renderer);
void GSresetGraphics(bool hardware_reset);
// True when a picture reached the device's output.
bool GSvsync(u32 field, bool registers_written);
void GSgifSoftReset(u32 mask);
void GSWriteCSR(u32 csr);
void GSSetVSyncMode(GSVSyncMode mode, bool allow_throttle);
void GSResizeWindow(int width, int height, float scale);
bool GSHasSurface();
bool GSSaveSnapshotToMemory(u32 window_width, u32 window_height, bool apply_aspect, bool crop_borders, u32* width, u32* height,
	std::vector<u32>* pixels);
std::string GSGetDefaultAdapterName();
u32 GSGetMaxUpscaleMultiplier(u32 max_texture_size);
void GSCheckUpscaleMultiplier(GSOptions& config);
const char* RendererTypeName(GSRendererType type);

struct GSMinMax32
{
	u8 min, max;
};
// The alpha range of an RGBA8 image: the top bytes of its smallest and largest pixel.
GSMinMax32 GSFindMinMax32(const u32* pixels, int width, int height, int pitch);

// Builds the device object of a render API, or null where this build has
// none. The devices register themselves here; tests put in their own.
using GSDeviceFactory = std::function<std::unique_ptr<GSDevice>(GSRenderAPI api)>;
void GSSetDeviceFactory(GSDeviceFactory factory);
// Builds the renderer of a type, ahead of the registered ones; tests put in their own.
using GSRendererFactory = std::function<std::unique_ptr<GSRenderer>(GSRendererType type)>;
void GSSetRendererFactory(GSRendererFactory factory);
// Builds the software renderer; consulted first for GSRendererType::SW.
using GSSoftwareRendererFactory = std::function<std::unique_ptr<GSRenderer>()>;
void GSSetSoftwareRendererFactory(GSSoftwareRendererFactory factory);
// The hardware renderer for the GPU renderer types, and its texture replacements'
// worker, which this level stops on close and reconfigures with the settings. The
// renderer registers itself, so that this level needs no part of it; without it a
// GPU type gets the null renderer.
struct GSHardwareRenderer
{
	std::function<std::unique_ptr<GSRenderer>()> create;
	std::function<void()> shutdownReplacements;
	std::function<void(const GSOptions& old)> updateReplacements;
};
void GSSetHardwareRenderer(GSHardwareRenderer hardware);
