// Drawing: the cached binding state and the slots that record draws.

#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/Renderers/DX12/GSTexture12.h"
#include "common/Log.h"

#include <utility>

namespace
{
	constexpr u32 kDirtyStencilRef = 1u << 21;

	// Draws are not yet recorded by this device: each slot says so once.
	void NotBuilt(const char* slot)
	{
		static bool said = false;
		if (!std::exchange(said, true))
			Log::ErrorFmt("D3D12: {} and the other drawing slots are not available on this device", slot);
	}
} // namespace

void GSDevice12::InitializeCachedState()
{
	for (D3D12DescriptorHandle& t : m_tfx_textures)
		t = m_null_texture->GetSRVDescriptor();
	for (D3D12DescriptorHandle& u : m_tfx_uavs)
		u = m_null_texture->GetUAVDescriptor();
	m_dirty_flags = DIRTY_FLAG_ALL;
	InitializeSamplers();
	m_stencil_ref = 1;
	m_dirty_flags |= kDirtyStencilRef;
}

void GSDevice12::DoMerge(GSTexture*[3], GSVector4*, GSTexture*, GSVector4*, const GSRegPMODE&, const GSRegGeneric&, u32, bool)
{
	NotBuilt("DoMerge");
}

void GSDevice12::DoInterlace(GSTexture*, const GSVector4&, GSTexture*, const GSVector4&, int, bool, const GSVector4&)
{
	NotBuilt("DoInterlace");
}

void GSDevice12::DoFXAA(GSTexture*, GSTexture*)
{
	NotBuilt("DoFXAA");
}

void GSDevice12::DoShadeBoost(GSTexture*, GSTexture*, const float[4])
{
	NotBuilt("DoShadeBoost");
}

bool GSDevice12::DoCAS(GSTexture*, GSTexture*, bool, const std::array<u32, 10>&)
{
	NotBuilt("DoCAS");
	return false;
}

void GSDevice12::StretchRect(GSTexture*, const GSVector4&, GSTexture*, const GSVector4&, ShaderConvertSelector, bool)
{
	NotBuilt("StretchRect");
}

void GSDevice12::CopyRect(GSTexture*, GSTexture*, const GSRect&, u32, u32)
{
	NotBuilt("CopyRect");
}

void GSDevice12::PresentRect(GSTexture*, const GSVector4&, GSTexture*, const GSVector4&, DisplayShader, float, bool)
{
	NotBuilt("PresentRect");
}

void GSDevice12::UpdateCLUTTexture(GSTexture*, float, u32, u32, GSTexture*, u32, u32)
{
	NotBuilt("UpdateCLUTTexture");
}

void GSDevice12::ConvertToIndexedTexture(GSTexture*, float, u32, u32, u32, u32, GSTexture*, u32, u32)
{
	NotBuilt("ConvertToIndexedTexture");
}

void GSDevice12::FilteredDownsampleTexture(GSTexture*, GSTexture*, u32, const GSVector4&, const GSVector4&)
{
	NotBuilt("FilteredDownsampleTexture");
}

void GSDevice12::RenderHW(GSDrawConfig&)
{
	NotBuilt("RenderHW");
}
