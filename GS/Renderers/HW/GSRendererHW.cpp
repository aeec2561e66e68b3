// The hardware renderer object: construction, settings and the short
// virtual operations.

#include "GS/Renderers/HW/GSRendererHW.h"

#include "GS/GSUtil.h"
#include "common/VectorIsa.h"

#include <algorithm>

GSRendererHW::GSRendererHW()
{
	PopulateForIsaLevel(DetectVectorIsaLevel());
	mipmap = GSConfig.HWMipmap;
	UpdateSettings(GSConfig);
	draw_config = GSDrawConfig();
	draw_config.cb_ps = &cb_ps;
}

GSRendererHW::~GSRendererHW() = default;

void GSRendererHW::PopulateForIsaLevel(int level)
{
	switch (level)
	{
		case 2:
			isa_avx2::PopulateSwPrimRender(*this);
			isa_avx2::PopulateVertexTraceFindMinMax(vertexTrace);
			break;
		case 1:
			isa_avx::PopulateSwPrimRender(*this);
			isa_avx::PopulateVertexTraceFindMinMax(vertexTrace);
			break;
		default:
			isa_sse4::PopulateSwPrimRender(*this);
			isa_sse4::PopulateVertexTraceFindMinMax(vertexTrace);
			break;
	}
}

void GSRendererHW::UpdateSettings(const GSOptions& old)
{
	if (&old != &GSConfig)
		GSState::UpdateSettings(old);
	mipmap = GSConfig.HWMipmap;
	tc_offset_x = -static_cast<float>(std::max(GSConfig.TextureOffsetX, 0)) / 1000.0f;
	tc_offset_y = -static_cast<float>(std::max(GSConfig.TextureOffsetY, 0)) / 1000.0f;
	tc_offset_enabled = tc_offset_x < 0.0f || tc_offset_y < 0.0f;
}

bool GSRendererHW::IsCoverageAlphaSupported()
{
	return UsesCoverageAlpha() && IsDrawWritingFrame() && g_gs_device && g_gs_device->Features().coverage_alpha;
}

void GSRendererHW::Draw()
{
}

bool GSRendererHW::IsUpscaling()
{
	return !(GSConfig.UpscaleMultiplier == 1.0f);
}

float GSRendererHW::GetUpscaleMultiplier()
{
	return GSConfig.UpscaleMultiplier;
}

float GSRendererHW::GetTextureScaleFactor()
{
	return GetUpscaleMultiplier();
}

bool GSRendererHW::BarrierFeatures() const
{
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	return f.texture_barrier || f.multidraw_fb_copy;
}

u8 GSRendererHW::FrameColourMask() const
{
	const u32 fm = GSUtil::GetFrameChannelMask(cached_ctx.FRAME.PSM, cached_ctx.FRAME.FBMSK);
	return static_cast<u8>(fm & 0xF);
}
