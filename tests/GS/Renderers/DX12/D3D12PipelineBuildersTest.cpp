// The builders' defaults and their step rules, and root signatures made
// through the device.

#include "GS/Renderers/DX12/D3D12PipelineBuilders.h"

#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/LogSink.h"

namespace
{
	using d3d12test::DeviceTest;

	// Checks the pipeline and root signature builders by reading the description they have
	// gathered so far, and creates root signatures on a device to see when the builder empties
	// itself. The descriptions point into arrays held by the builder, so counts, order and
	// pointers are checked together. State carries over between calls, which makes the order of
	// the steps part of what is tested.
	TEST(D3D12PipelineBuilder, DefaultsAndRenderTargetCounting)
	{
		D3D12GraphicsPipelineBuilder b;
		EXPECT_EQ(b.GetDesc().SampleMask, 0xFFFFFFFFu);
		EXPECT_EQ(b.GetDesc().SampleDesc.Count, 1u);
		EXPECT_EQ(b.GetDesc().NodeMask, 1u);
		EXPECT_EQ(b.GetDesc().NumRenderTargets, 0u);

		// Target 1 before 0: two targets, the first without a format; 0 afterwards keeps two.
		b.SetRenderTargetFormat(1, DXGI_FORMAT_R8G8B8A8_UNORM);
		EXPECT_EQ(b.GetDesc().NumRenderTargets, 2u);
		EXPECT_EQ(b.GetDesc().RTVFormats[0], DXGI_FORMAT_UNKNOWN);
		b.SetRenderTargetFormat(0, DXGI_FORMAT_R32_FLOAT);
		EXPECT_EQ(b.GetDesc().NumRenderTargets, 2u);

		// Independent blending, once on, survives a blend on target 0; only disabling clears it.
		b.SetBlend(1, true, D3D12_BLEND_ONE, D3D12_BLEND_ONE, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, 0xf);
		b.SetBlend(0, true, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO,
			D3D12_BLEND_OP_ADD, 0x7);
		EXPECT_TRUE(b.GetDesc().BlendState.IndependentBlendEnable);
		b.SetBlendDisabled();
		EXPECT_FALSE(b.GetDesc().BlendState.IndependentBlendEnable);
		// Disabling restores the whole state of target 0 and not just its enable flag: the write
		// mask goes from 0x7 back to all, and the source factor from SRC_ALPHA back to ONE.
		EXPECT_EQ(b.GetDesc().BlendState.RenderTarget[0].RenderTargetWriteMask, D3D12_COLOR_WRITE_ENABLE_ALL);
		EXPECT_EQ(b.GetDesc().BlendState.RenderTarget[0].SrcBlend, D3D12_BLEND_ONE);

		b.AddInputElement("POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0);
		// Offset 8 follows the two 4-byte floats of the position.
		b.AddInputElement("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8);
		EXPECT_EQ(b.GetDesc().InputLayout.NumElements, 2u);
		EXPECT_EQ(b.GetDesc().InputLayout.pInputElementDescs[1].AlignedByteOffset, 8u);
		b.Reset();
		EXPECT_EQ(b.GetDesc().InputLayout.NumElements, 0u);
		EXPECT_EQ(b.GetDesc().NumRenderTargets, 0u);
	}

	TEST(D3D12RootSignatureBuilder, TablesShareTheRangeArrayInOrder)
	{
		D3D12RootSignatureBuilder b;
		EXPECT_EQ(b.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0, 2, D3D12_SHADER_VISIBILITY_PIXEL), 0u);
		EXPECT_EQ(b.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 0, 2, D3D12_SHADER_VISIBILITY_PIXEL), 1u);
		// The three arrays run in parallel: entry 0 is three SRVs from register 2, entry 1 two
		// UAVs from register 0.
		const D3D12_DESCRIPTOR_RANGE_TYPE types[2] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, D3D12_DESCRIPTOR_RANGE_TYPE_UAV};
		const u32 regs[2] = {2, 0}, counts[2] = {3, 2};
		EXPECT_EQ(b.AddDescriptorTable(types, regs, counts, 2, D3D12_SHADER_VISIBILITY_PIXEL), 2u);
		const D3D12_ROOT_PARAMETER* p = b.GetDesc().pParameters;
		// The first two tables take one range each, so the third starts at index 2 and also owns
		// index 3.
		EXPECT_EQ(p[0].DescriptorTable.pDescriptorRanges, b.GetRanges() + 0);
		EXPECT_EQ(p[1].DescriptorTable.pDescriptorRanges, b.GetRanges() + 1);
		EXPECT_EQ(p[2].DescriptorTable.pDescriptorRanges, b.GetRanges() + 2);
		EXPECT_EQ(p[2].DescriptorTable.NumDescriptorRanges, 2u);
		EXPECT_EQ(b.GetRanges()[3].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
		// APPEND puts the UAVs straight after the three SRVs of the same table, at offset 3.
		EXPECT_EQ(b.GetRanges()[3].OffsetInDescriptorsFromTableStart, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND);
	}

	TEST_F(DeviceTest, RootSignatureCreateResetsOnlyOnSuccess)
	{
		Open();
		D3D12RootSignatureBuilder b;
		b.AllowInputLayout();
		b.AddRootCBV(0, D3D12_SHADER_VISIBILITY_VERTEX);
		b.AddRootConstants(1, 4, D3D12_SHADER_VISIBILITY_ALL);
		EXPECT_TRUE(b.Create());
		// Reused after a successful create: no flags until asked again.
		EXPECT_EQ(b.GetDesc().Flags, 0u);
		EXPECT_EQ(b.GetDesc().NumParameters, 0u);

		// A table without ranges is refused by serialisation; the builder keeps its contents.
		b.AddDescriptorTable(nullptr, nullptr, nullptr, 0, D3D12_SHADER_VISIBILITY_PIXEL);
		// The sink has to exist before the failing call to catch its message.
		testsupport::LogSink log;
		EXPECT_FALSE(b.Create());
		// The refused table is still counted, whereas the successful create above brought the
		// count to 0.
		EXPECT_EQ(b.GetDesc().NumParameters, 1u);
		// Both logs are searched, so the test does not depend on the level of the message.
		EXPECT_NE((log.warnings() + log.info()).find("D3D12SerializeRootSignature() failed"), std::string::npos);
	}
} // namespace
