#pragma once
// SMAA in the FXAA pass of the Direct3D 11 device and of the Vulkan device
// that opens in its place.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class GSDevice11;
class GSTexture;
struct ID3D11Device;

bool qvgsSetSmaa(bool on);
bool qvgsSmaaEnabled();
void qvgsSetSmaaThreshold(float value);
float qvgsSmaaThreshold();
// Whether the current device draws SMAA in its FXAA pass.
bool qvgsDeviceHasSmaaPass();
// The open device draws on the processor (a CPU Vulkan device).
bool qvgsDeviceIsCpu();
// Installs the replacement on the current device.
void qvgsInstallSmaaHook();

// What runs in the device's FXAA pass: SMAA, else a plain copy once SMAA has
// failed, else the device's own FXAA.
void qvgsSmaaDoFXAA(GSDevice11* device, GSTexture* sTex, GSTexture* dTex);
// The three passes; false when they cannot run (nothing is drawn then).
bool qvgsSmaaRun(GSDevice11* device, GSTexture* sTex, GSTexture* dTex);
// Makes the objects of the passes for that device, size and threshold.
bool qvgsSmaaPrepare(ID3D11Device* device, int width, int height);
// Whether a failure has been latched since SMAA was last switched on.
bool qvgsSmaaFailed();
// How many frames the replacement has taken in a device's FXAA pass.
uint64_t qvgsSmaaPassFrames();
// Drops every object of the passes.
void qvgsReleaseSmaaResources();

// The definitions the shaders are compiled with for a size and threshold,
// with the QVGS_SMAA_ switches of the moment.
std::vector<std::pair<std::string, std::string>> qvgsSmaaMacros(int width, int height, float threshold);
// The SMAA library's text with the entry points appended.
std::string qvgsSmaaSource(const std::string& library);
