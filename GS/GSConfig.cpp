// The GS options and the current renderer type.

#include "GS/GSConfig.h"

GSOptions GSConfig;

namespace
{
	// Until GSSetRendererType is called, the Null value makes GSIsHardwareRenderer return true.
	GSRendererType s_rendererType = GSRendererType::Null;
} // namespace

bool GSOptions::ShouldDump(s64 drawNumber, s64 frameNumber) const
{
	if (!DumpGSData)
		return false;
	// Both windows exclude their end: SaveN = 10, SaveL = 5 and SaveBy = 2 select draws 10, 12 and
	// 14. Testing SaveBy first keeps a zero interval out of the modulo.
	return drawNumber >= SaveN && drawNumber < SaveN + SaveL && frameNumber >= SaveB && frameNumber < SaveB + SaveNF &&
		   (SaveBy <= 1 || (drawNumber - SaveN) % SaveBy == 0);
}

bool GSOptions::operator==(const GSOptions& o) const
{
	// Options outside this list, such as the upscale multiplier or the dump window, do not make
	// two sets unequal.
	return Renderer == o.Renderer && Adapter == o.Adapter && UseDebugDevice == o.UseDebugDevice &&
		   UseBlitSwapChain == o.UseBlitSwapChain && DisableShaderCache == o.DisableShaderCache &&
		   DisableFramebufferFetch == o.DisableFramebufferFetch && DisableVertexShaderExpand == o.DisableVertexShaderExpand &&
		   OverrideTextureBarriers == o.OverrideTextureBarriers && OverrideDepthFeedback == o.OverrideDepthFeedback &&
		   SyncToHostRefreshRate == o.SyncToHostRefreshRate && ExclusiveFullscreenControl == o.ExclusiveFullscreenControl;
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
