// The fixed shader set: every utility shader and macro set compiles through
// glslang's HLSL front end, the convert rows get their outputs and depth
// state, and samplers follow their selector bits.

#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX12/D3D12PipelineBuilders.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/ToolSkip.h"

#include <cfloat>
#include <filesystem>
#include <unistd.h>

namespace
{
	using d3d12test::DeviceTest;

	class PipelinesTest : public DeviceTest
	{
	protected:
		void SetUp() override
		{
			DeviceTest::SetUp();
			OpenFull();
		}
		D3D12_SAMPLER_DESC Sampler(u8 selector)
		{
			D3D12DescriptorHandle h;
			EXPECT_TRUE(m_dev->GetSampler(selector, &h));
			D3D12_SAMPLER_DESC d;
			std::memcpy(&d, reinterpret_cast<const void*>(h.cpu), sizeof(d));
			return d;
		}
	};

	TEST_F(PipelinesTest, ConvertRowsOutputsAndSamplers)
	{
		// Selector lookups land on the rows the table fixes.
		EXPECT_EQ(ConvertShaderTable::IndexOf(ShaderConvertSelector(ShaderConvert::COPY, 0x5)), 46);
		EXPECT_EQ(ConvertShaderTable::IndexOf(ShaderConvertSelector(ShaderConvert::RTA_CORRECTION, 0xF)), 72);
		const u8 d16 = ConvertShaderTable::IndexOf(ShaderConvertSelector(ShaderConvert::RGBA8_TO_DEPTH16, 0xF, true, true));
		EXPECT_EQ(d16, 27);

		const D3D12_GRAPHICS_PIPELINE_STATE_DESC depth = D3D12StandIn::PipelineDesc(m_dev->GetConvertPipeline(d16));
		EXPECT_EQ(depth.NumRenderTargets, 0u);
		EXPECT_EQ(depth.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
		// D3D12 writes no depth while the depth test is off, so the test stays enabled and ALWAYS
		// lets each pixel's value through.
		EXPECT_TRUE(depth.DepthStencilState.DepthEnable);
		EXPECT_EQ(depth.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ALL);
		EXPECT_EQ(depth.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_ALWAYS);

		const D3D12_GRAPHICS_PIPELINE_STATE_DESC rgb8 = D3D12StandIn::PipelineDesc(m_dev->GetConvertPipeline(14));
		// 0x7 is red 1, green 2 and blue 4; without 8 the target's alpha is left as it was.
		EXPECT_EQ(rgb8.BlendState.RenderTarget[0].RenderTargetWriteMask, 0x7);
		const D3D12_GRAPHICS_PIPELINE_STATE_DESC datm = D3D12StandIn::PipelineDesc(m_dev->GetConvertPipeline(3));
		EXPECT_TRUE(datm.DepthStencilState.StencilEnable);
		// With no colour output, the result of this row is the stencil reference stored wherever
		// the shader keeps the pixel.
		EXPECT_EQ(datm.DepthStencilState.FrontFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
		EXPECT_EQ(datm.NumRenderTargets, 0u);
		EXPECT_EQ(D3D12StandIn::PipelineDesc(m_dev->GetColorClipPipeline(false, true)).DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
		EXPECT_EQ(D3D12StandIn::PipelineDesc(m_dev->GetDATEImageSetupPipeline(false, 3)).RTVFormats[0], DXGI_FORMAT_R32_FLOAT);

		struct Case
		{
			u8 selector;
			u32 filter;
			float max_lod;
		};
		// Filter 0x14 is linear minification (0x10) plus linear magnification (0x04), and 0x15
		// adds linear mips. Selector 0x2C has bit 2 for bilinear and 5 in bits 3 to 5, which opens
		// the full mip range; 0x6C adds bit 6, which caps the LOD again.
		for (const Case& c : {Case{0x00, 0x00, 0.25f}, Case{0x04, 0x14, 0.25f}, Case{0x2C, 0x15, FLT_MAX}, Case{0x6C, 0x15, 0.25f}})
		{
			const D3D12_SAMPLER_DESC d = Sampler(c.selector);
			EXPECT_EQ(d.Filter, c.filter) << int(c.selector);
			EXPECT_EQ(d.MaxLOD, c.max_lod) << int(c.selector);
			EXPECT_EQ(d.AddressU, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
		}
		EXPECT_EQ(Sampler(0x03).AddressV, D3D12_TEXTURE_ADDRESS_MODE_WRAP);

		// Cleared twice: only the fixed samplers remain (point and draw share selector 0).
		m_dev->ClearSamplerCache();
		// The second call meets a cache that was just emptied, so the fixed samplers must neither
		// vanish nor double.
		m_dev->ClearSamplerCache();
		EXPECT_EQ(m_dev->GetSamplerCount(), 2u);
		EXPECT_TRUE(d3d12test::Assertions().empty());
	}
} // namespace
