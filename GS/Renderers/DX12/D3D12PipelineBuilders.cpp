/*
 * Fills pipeline and root signature records field by field and turns them into D3D12 objects. Both
 * builders start from a zeroed record, let the setters write straight into it, and return to the
 * defaults after a successful Create unless the caller asks to keep the state. The pipeline path
 * goes through the shader cache, which derives its key from the finished record; the root
 * signature path goes to the device singleton.
 */
#include "GS/Renderers/DX12/D3D12PipelineBuilders.h"

#include "GS/Renderers/DX12/D3D12ShaderCache.h"
#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/Assertions.h"

#include <cstring>

void D3D12GraphicsPipelineBuilder::Reset()
{
	// Zeroing raw bytes also clears padding, which matters because the cache key is hashed over
	// whole sub-structures such as the blend state. Zero would not do for the fields set
	// afterwards: an empty SampleMask drops every sample, and a sample count of 0 is not valid.
	std::memset(&m_desc, 0, sizeof(m_desc));
	std::memset(m_input_elements.data(), 0, sizeof(m_input_elements));
	m_desc.SampleMask = 0xFFFFFFFFu;
	m_desc.SampleDesc.Count = 1;
	m_desc.NodeMask = 1;
}

// Stores the blob's address and size without taking a reference, so the caller keeps the blob
// alive until Create has run. SetPixelShader works the same way.
void D3D12GraphicsPipelineBuilder::SetVertexShader(ID3DBlob* blob)
{
	m_desc.VS = {blob->GetBufferPointer(), static_cast<u32>(blob->GetBufferSize())};
}

void D3D12GraphicsPipelineBuilder::SetPixelShader(ID3DBlob* blob)
{
	m_desc.PS = {blob->GetBufferPointer(), static_cast<u32>(blob->GetBufferSize())};
}

void D3D12GraphicsPipelineBuilder::AddInputElement(
	const char* semantic_name, u32 semantic_index, DXGI_FORMAT format, u32 input_slot, u32 byte_offset)
{
	// NumElements doubles as the append position, so elements keep the order of the calls.
	const u32 index = m_desc.InputLayout.NumElements;
	BRONTAL_ASSERT(index < MAX_INPUT_ELEMENTS, "too many input elements");
	m_input_elements[index] = {semantic_name, semantic_index, format, input_slot, byte_offset, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
	m_desc.InputLayout.pInputElementDescs = m_input_elements.data();
	m_desc.InputLayout.NumElements = index + 1;
}

void D3D12GraphicsPipelineBuilder::SetRasterizer(D3D12_FILL_MODE fill, D3D12_CULL_MODE cull, bool front_ccw)
{
	m_desc.RasterizerState.FillMode = fill;
	m_desc.RasterizerState.CullMode = cull;
	m_desc.RasterizerState.FrontCounterClockwise = front_ccw;
}

void D3D12GraphicsPipelineBuilder::SetDepth(bool enable, bool write, D3D12_COMPARISON_FUNC func)
{
	m_desc.DepthStencilState.DepthEnable = enable;
	m_desc.DepthStencilState.DepthWriteMask = write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
	m_desc.DepthStencilState.DepthFunc = func;
}

void D3D12GraphicsPipelineBuilder::SetStencil(
	bool enable, u8 read_mask, u8 write_mask, const D3D12_DEPTH_STENCILOP_DESC& front, const D3D12_DEPTH_STENCILOP_DESC& back)
{
	m_desc.DepthStencilState.StencilEnable = enable;
	m_desc.DepthStencilState.StencilReadMask = read_mask;
	m_desc.DepthStencilState.StencilWriteMask = write_mask;
	m_desc.DepthStencilState.FrontFace = front;
	m_desc.DepthStencilState.BackFace = back;
}

void D3D12GraphicsPipelineBuilder::SetStencilDisabled()
{
	SetStencil(false, 0, 0, {}, {});
}

void D3D12GraphicsPipelineBuilder::SetBlend(u32 rt, bool enable, D3D12_BLEND src, D3D12_BLEND dst, D3D12_BLEND_OP op, D3D12_BLEND alpha_src,
	D3D12_BLEND alpha_dst, D3D12_BLEND_OP alpha_op, u8 write_mask)
{
	D3D12_RENDER_TARGET_BLEND_DESC& b = m_desc.BlendState.RenderTarget[rt];
	b.BlendEnable = enable;
	b.SrcBlend = src;
	b.DestBlend = dst;
	b.BlendOp = op;
	b.SrcBlendAlpha = alpha_src;
	b.DestBlendAlpha = alpha_dst;
	b.BlendOpAlpha = alpha_op;
	b.RenderTargetWriteMask = write_mask;
	// Direct3D applies target 0's blend state to all targets unless independent blending is on, so
	// the first use of a higher target switches it on.
	if (rt > 0)
		m_desc.BlendState.IndependentBlendEnable = true;
}

// Writes target 0 only. With independent blending off again, that one state governs all targets,
// and settings left in higher entries are ignored.
void D3D12GraphicsPipelineBuilder::SetBlendDisabled()
{
	SetBlend(0, false, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD,
		D3D12_COLOR_WRITE_ENABLE_ALL);
	m_desc.BlendState.IndependentBlendEnable = false;
}

void D3D12GraphicsPipelineBuilder::ClearRenderTargetFormats()
{
	m_desc.NumRenderTargets = 0;
	for (DXGI_FORMAT& f : m_desc.RTVFormats)
		f = DXGI_FORMAT_UNKNOWN;
}

void D3D12GraphicsPipelineBuilder::SetRenderTargetFormat(u32 rt, DXGI_FORMAT format)
{
	m_desc.RTVFormats[rt] = format;
	// The count grows to cover the highest slot: setting slot 2 on an empty record gives 3, with
	// slots 0 and 1 left at DXGI_FORMAT_UNKNOWN.
	if (m_desc.NumRenderTargets <= rt)
		m_desc.NumRenderTargets = rt + 1;
}

ComPtr<ID3D12PipelineState> D3D12GraphicsPipelineBuilder::Create(ID3D12Device* device, D3D12ShaderCache& cache, bool clear)
{
	ComPtr<ID3D12PipelineState> ps = cache.GetPipelineState(device, m_desc);
	// After a failure the record stays as it was, whatever clear says.
	if (ps && clear)
		Reset();
	return ps;
}

void D3D12RootSignatureBuilder::Reset()
{
	std::memset(&m_desc, 0, sizeof(m_desc));
	std::memset(m_params.data(), 0, sizeof(m_params));
	std::memset(m_ranges.data(), 0, sizeof(m_ranges));
	// The memset has nulled this pointer, so it has to be set again after it.
	m_desc.pParameters = m_params.data();
	m_num_descriptor_ranges = 0;
}

// The returned index is the root parameter number a command list needs to set these constants; the
// other Add methods follow the same rule.
u32 D3D12RootSignatureBuilder::AddRootConstants(u32 shader_reg, u32 num_values, D3D12_SHADER_VISIBILITY visibility)
{
	const u32 index = m_desc.NumParameters++;
	BRONTAL_ASSERT(index < MAX_PARAMETERS, "too many root parameters");
	D3D12_ROOT_PARAMETER& p = m_params[index];
	p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	p.ShaderVisibility = visibility;
	p.Constants = {shader_reg, 0, num_values};
	return index;
}

u32 D3D12RootSignatureBuilder::AddRootCBV(u32 shader_reg, D3D12_SHADER_VISIBILITY visibility)
{
	const u32 index = m_desc.NumParameters++;
	BRONTAL_ASSERT(index < MAX_PARAMETERS, "too many root parameters");
	D3D12_ROOT_PARAMETER& p = m_params[index];
	p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
	p.ShaderVisibility = visibility;
	p.Descriptor = {shader_reg, 0};
	return index;
}

u32 D3D12RootSignatureBuilder::AddRootSRV(u32 shader_reg, D3D12_SHADER_VISIBILITY visibility)
{
	const u32 index = m_desc.NumParameters++;
	BRONTAL_ASSERT(index < MAX_PARAMETERS, "too many root parameters");
	D3D12_ROOT_PARAMETER& p = m_params[index];
	p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
	p.ShaderVisibility = visibility;
	p.Descriptor = {shader_reg, 0};
	return index;
}

u32 D3D12RootSignatureBuilder::AddDescriptorTable(
	D3D12_DESCRIPTOR_RANGE_TYPE rt, u32 start_shader_reg, u32 num_shader_regs, D3D12_SHADER_VISIBILITY visibility)
{
	return AddDescriptorTable(&rt, &start_shader_reg, &num_shader_regs, 1, visibility);
}

u32 D3D12RootSignatureBuilder::AddDescriptorTable(const D3D12_DESCRIPTOR_RANGE_TYPE* rt, const u32* start_shader_reg,
	const u32* num_shader_regs, u32 num_ranges, D3D12_SHADER_VISIBILITY visibility)
{
	const u32 index = m_desc.NumParameters++;
	BRONTAL_ASSERT(index < MAX_PARAMETERS && m_num_descriptor_ranges + num_ranges <= MAX_DESCRIPTOR_RANGES, "root signature too large");
	// Ranges of all tables lie back to back in one array: with 2 entries used, a table of 3 takes
	// entries 2 to 4 and points at entry 2. The array never moves, so pointers stored for earlier
	// tables stay good.
	const u32 first = m_num_descriptor_ranges;
	// APPEND places each range directly behind the one before it, so the caller's array order is
	// the descriptor order. The D3D12 range takes the count before the base register, the reverse
	// of this method's parameters.
	for (u32 i = 0; i < num_ranges; i++)
		m_ranges[first + i] = {rt[i], num_shader_regs[i], start_shader_reg[i], 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
	m_num_descriptor_ranges += num_ranges;
	D3D12_ROOT_PARAMETER& p = m_params[index];
	p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	p.ShaderVisibility = visibility;
	p.DescriptorTable = {num_ranges, &m_ranges[first]};
	return index;
}

ComPtr<ID3D12RootSignature> D3D12RootSignatureBuilder::Create(bool clear)
{
	ComPtr<ID3D12RootSignature> rs = GSDevice12::GetInstance()->CreateRootSignature(&m_desc);
	if (rs && clear)
		Reset();
	return rs;
}
