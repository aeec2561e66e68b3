// The GS options and the current renderer type.

#include "GS/Util/GSConfig.h"

#include <xmmintrin.h>

// Holds the global option records and, separately from them, the renderer type in use. Setting
// GSConfig.Renderer does not change what GSGetRendererType returns; that takes GSSetRendererType.
GSOptions GSConfig;
EmulatorOptions EmulatorConfig;

namespace
{
	// Until a type is set, GSIsHardwareRenderer returns true, since only SW is excluded.
	GSRendererType s_rendererType = GSRendererType::Null;
} // namespace

bool GSOptions::ShouldDump(s64 drawNumber, s64 frameNumber) const
{
	if (!DumpEnable)
		return false;
	// With start 10, count 5 and interval 2, draws 10, 12 and 14 pass. The frame must pass its own
	// window as well.
	const s64 d = drawNumber - DumpDrawStart;
	if (d < 0 || (DumpDrawCount >= 0 && d >= DumpDrawCount) || (DumpDrawInterval > 1 && d % DumpDrawInterval != 0))
		return false;
	const s64 f = frameNumber - DumpFrameStart;
	if (f < 0 || (DumpFrameCount >= 0 && f >= DumpFrameCount))
		return false;
	// Intervals of 1 or less accept each frame in the window and also keep zero away from the
	// modulo.
	return DumpFrameInterval <= 1 || f % DumpFrameInterval == 0;
}

// operator== forwards here, so two option sets that differ only in, say, UpscaleMultiplier compare
// equal.
bool GSOptions::RestartOptionsEqual(const GSOptions& o) const
{
	return Renderer == o.Renderer && Adapter == o.Adapter && UseDebugDevice == o.UseDebugDevice &&
		   RestartOption == o.RestartOption && UseBlitSwapChain == o.UseBlitSwapChain &&
		   DisableShaderCache == o.DisableShaderCache && DisableFramebufferFetch == o.DisableFramebufferFetch &&
		   DisableVertexShaderExpand == o.DisableVertexShaderExpand && DeviceSelector == o.DeviceSelector &&
		   DeviceOption2 == o.DeviceOption2 && DeviceOptionBit == o.DeviceOptionBit && SwapChainOption == o.SwapChainOption &&
		   OverrideTextureBarriers == o.OverrideTextureBarriers && OverrideDepthFeedback == o.OverrideDepthFeedback &&
		   SyncToHostRefreshRate == o.SyncToHostRefreshRate && ExclusiveFullscreenControl == o.ExclusiveFullscreenControl;
}

std::optional<bool> MakeOptionalBool(int value)
{
	if (value < 0)
		return std::nullopt;
	return value != 0;
}

void ApplyMxcsr(u32 value)
{
	// The register belongs to the calling thread, so each thread that needs the mode must load it
	// itself.
	_mm_setcsr(value);
}

bool GSIsHardwareRenderer()
{
	return s_rendererType != GSRendererType::SW;
}

void GSSetRendererType(GSRendererType type)
{
	s_rendererType = type;
}

GSRendererType GSGetRendererType()
{
	return s_rendererType;
}
