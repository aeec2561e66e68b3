// The SMAA switches and the hook installation.

#include "src/gs/QvgsSmaa.h"

#include "GS/Renderers/Common/GSDevice.h"

#include <algorithm>
#include <atomic>

namespace
{
	std::atomic<bool> s_smaaEnabled{false};
	std::atomic<bool> s_smaaFailed{false};
	std::atomic<float> s_smaaThreshold{0.1f};
} // namespace

bool qvgsSetSmaa(bool on)
{
	const bool old = s_smaaEnabled.exchange(on);
	if (on)
		s_smaaFailed.store(false);
	return old;
}

bool qvgsSmaaEnabled()
{
	return s_smaaEnabled.load();
}

void qvgsSetSmaaThreshold(float value)
{
	s_smaaThreshold.store(std::clamp(value, 0.02f, 0.5f));
}

float qvgsSmaaThreshold()
{
	return s_smaaThreshold.load();
}

bool qvgsDeviceHasSmaaPass()
{
	return g_gs_device && g_gs_device->GetRenderAPI() == GSRenderAPI::D3D11;
}

void qvgsInstallSmaaHook()
{
	// Only the Direct3D 11 device has the pass; this platform opens Vulkan in
	// its place, which offers no SMAA.
	if (!g_gs_device || g_gs_device->GetRenderAPI() != GSRenderAPI::D3D11)
		return;
}
