/*
 * Holds the pipeline and root signature records together with the fixed arrays they point into.
 * Setters overwrite fields of the record, while the Add methods append and so depend on call
 * order. Create by default resets the builder once it succeeds, so one builder can make a series
 * of objects.
 */
#pragma once
// Description records filled step by step from fixed defaults, then turned
// into a pipeline or a root signature. A builder holds the arrays its record
// points into, so it is never copied while in use.

#include "GS/State/GSRegisterImages.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/d3d12.h"

#include <array>

class D3D12ShaderCache;

// The root signature, shader code and semantic names are borrowed, not referenced, so they must
// stay alive until Create has returned.
class D3D12GraphicsPipelineBuilder
{
public:
	static constexpr u32 MAX_INPUT_ELEMENTS = 16;

	D3D12GraphicsPipelineBuilder() { Reset(); }
	D3D12GraphicsPipelineBuilder(const D3D12GraphicsPipelineBuilder&) = delete;
	D3D12GraphicsPipelineBuilder& operator=(const D3D12GraphicsPipelineBuilder&) = delete;

	void Reset();

	void SetRootSignature(ID3D12RootSignature* rs) { m_desc.pRootSignature = rs; }
	void SetVertexShader(ID3DBlob* blob);
	void SetPixelShader(ID3DBlob* blob);
	void AddInputElement(const char* semantic_name, u32 semantic_index, DXGI_FORMAT format, u32 input_slot, u32 byte_offset);
	void SetTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE type) { m_desc.PrimitiveTopologyType = type; }
	void SetRasterizer(D3D12_FILL_MODE fill, D3D12_CULL_MODE cull, bool front_ccw);
	void SetSolidNoCull() { SetRasterizer(D3D12_FILL_MODE_SOLID, D3D12_CULL_MODE_NONE, false); }
	void SetDepth(bool enable, bool write, D3D12_COMPARISON_FUNC func);
	// With the test off, the function has no effect on drawing, but it is still hashed into the
	// cache key; fixed values keep equal pipelines on one key.
	void SetDepthDisabled() { SetDepth(false, false, D3D12_COMPARISON_FUNC_ALWAYS); }
	void SetStencil(bool enable, u8 read_mask, u8 write_mask, const D3D12_DEPTH_STENCILOP_DESC& front, const D3D12_DEPTH_STENCILOP_DESC& back);
	void SetStencilDisabled();
	void SetBlend(u32 rt, bool enable, D3D12_BLEND src, D3D12_BLEND dst, D3D12_BLEND_OP op, D3D12_BLEND alpha_src, D3D12_BLEND alpha_dst,
		D3D12_BLEND_OP alpha_op, u8 write_mask);
	void SetBlendDisabled();
	// Leaves IndependentBlendEnable as it is, so for rt above 0 the mask counts only once SetBlend
	// on such a target has turned that flag on.
	void SetWriteMask(u32 rt, u8 mask) { m_desc.BlendState.RenderTarget[rt].RenderTargetWriteMask = mask; }
	void ClearRenderTargetFormats();
	void SetRenderTargetFormat(u32 rt, DXGI_FORMAT format);
	void SetDepthStencilFormat(DXGI_FORMAT format) { m_desc.DSVFormat = format; }

	// With clear set to false, a variant can be made by changing a few fields and calling again.
	ComPtr<ID3D12PipelineState> Create(ID3D12Device* device, D3D12ShaderCache& cache, bool clear = true);

	const D3D12_GRAPHICS_PIPELINE_STATE_DESC& GetDesc() const { return m_desc; }

private:
	// Has no initializer of its own; the constructor's Reset gives it its first values.
	D3D12_GRAPHICS_PIPELINE_STATE_DESC m_desc;
	std::array<D3D12_INPUT_ELEMENT_DESC, MAX_INPUT_ELEMENTS> m_input_elements;
};

class D3D12RootSignatureBuilder
{
public:
	static constexpr u32 MAX_PARAMETERS = 16;
	static constexpr u32 MAX_DESCRIPTOR_RANGES = 16;

	D3D12RootSignatureBuilder() { Reset(); }
	D3D12RootSignatureBuilder(const D3D12RootSignatureBuilder&) = delete;
	D3D12RootSignatureBuilder& operator=(const D3D12RootSignatureBuilder&) = delete;

	void Reset();
	// Direct3D requires this flag for pipelines that use an input layout. It lasts until Reset.
	void AllowInputLayout() { m_desc.Flags |= D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT; }
	u32 AddRootConstants(u32 shader_reg, u32 num_values, D3D12_SHADER_VISIBILITY visibility);
	u32 AddRootCBV(u32 shader_reg, D3D12_SHADER_VISIBILITY visibility);
	u32 AddRootSRV(u32 shader_reg, D3D12_SHADER_VISIBILITY visibility);
	u32 AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE rt, u32 start_shader_reg, u32 num_shader_regs, D3D12_SHADER_VISIBILITY visibility);
	u32 AddDescriptorTable(const D3D12_DESCRIPTOR_RANGE_TYPE* rt, const u32* start_shader_reg, const u32* num_shader_regs, u32 num_ranges,
		D3D12_SHADER_VISIBILITY visibility);

	ComPtr<ID3D12RootSignature> Create(bool clear = true);

	const D3D12_ROOT_SIGNATURE_DESC& GetDesc() const { return m_desc; }
	const D3D12_DESCRIPTOR_RANGE* GetRanges() const { return m_ranges.data(); }

private:
	D3D12_ROOT_SIGNATURE_DESC m_desc;
	std::array<D3D12_ROOT_PARAMETER, MAX_PARAMETERS> m_params;
	std::array<D3D12_DESCRIPTOR_RANGE, MAX_DESCRIPTOR_RANGES> m_ranges;
	// Next free entry in m_ranges, shared by all descriptor tables of the signature.
	u32 m_num_descriptor_ranges = 0;
};
