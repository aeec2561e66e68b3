// The Direct3D 12 device's fixed shader set: root signatures, the utility
// pipelines and the sampler objects.

#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX12/D3D12PipelineBuilders.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <cfloat>
#include <optional>

namespace
{
	using SC = ShaderConvert;
	using ET = D3D12ShaderCache::EntryType;

	// A source text every device build reads from the shader folder.
	std::optional<std::string> ReadShader(std::string_view name, bool report = true)
	{
		std::optional<std::string> text = GSDevice::GetShaderSource(name);
		// A failed read is reported here unless the caller passes report as false. The CAS and
		// ImGui builders do that, so for them the failure comes back only as an empty optional.
		if (!text && report)
			EmuHost::ReportError("GS", fmt::format("Failed to read {}.", name));
		return text;
	}

	// Sets the state the utility pipelines share. Depth, stencil, blend, target formats and the
	// pixel shader are left to the caller. A null vs leaves the vertex shader unset, so the caller
	// then has to supply one before Create.
	void UtilityState(D3D12GraphicsPipelineBuilder& gpb, ID3D12RootSignature* rs, ID3DBlob* vs)
	{
		gpb.SetRootSignature(rs);
		gpb.AddInputElement("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0);
		gpb.AddInputElement("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 16);
		// The offsets must match the vertex struct byte for byte. Position takes bytes 0 to 15 and
		// the texture coordinate 16 to 23. Colour starts at 28, so bytes 24 to 27 are not read.
		gpb.AddInputElement("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28);
		gpb.SetTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
		gpb.SetSolidNoCull();
		if (vs)
			gpb.SetVertexShader(vs);
	}

	// This is a range test, so it relies on the enum order: a value inserted between the two ends
	// would be given the stencil-writing pipeline in CompileConvertPipelines.
	bool IsDATM(SC s) { return s >= SC::DATM_1 && s <= SC::DATM_0_RTA_CORRECTION; }

	// Picks the colour target format, and is consulted only for entries that do not write depth or
	// stencil. The depth conversions listed here therefore store depth as a float in a colour
	// target. Any code not listed falls back to RGBA8, so a new shader with another output type
	// needs its own case.
	DXGI_FORMAT ConvertTargetFormat(SC s)
	{
		switch (s)
		{
			case SC::DEPTH_COPY:
			case SC::RGBA8_TO_DEPTH32:
			case SC::RGBA8_TO_DEPTH24:
			case SC::RGBA8_TO_DEPTH16:
			case SC::RGB5A1_TO_DEPTH16:
			case SC::DEPTH32_TO_DEPTH24: return DXGI_FORMAT_R32_FLOAT;
			case SC::RGB5A1_TO_16_BITS:
			case SC::DEPTH32_TO_16_BITS: return DXGI_FORMAT_R16_UINT;
			case SC::DEPTH32_TO_32_BITS: return DXGI_FORMAT_R32_UINT;
			case SC::COLCLIP_INIT: return DXGI_FORMAT_R16G16B16A16_UNORM;
			default: return DXGI_FORMAT_R8G8B8A8_UNORM;
		}
	}

	ShaderMacroList DX12Macros()
	{
		ShaderMacroList m;
		m.AddMacro("DX12", 1);
		return m;
	}
} // namespace

// Adds VERTEX_SHADER to the DX12 macro. The caller gets an owning pointer, which is null on
// failure and has to be tested before use.
ComPtr<ID3DBlob> GSDevice12::GetUtilityVertexShader(std::string_view source, const char* entry_point)
{
	ShaderMacroList m = DX12Macros();
	m.AddMacro("VERTEX_SHADER", 1);
	return m_shader_cache.GetShaderBlob(ET::VertexShader, source, m.GetMacroArray(), entry_point);
}

ComPtr<ID3DBlob> GSDevice12::GetUtilityPixelShader(std::string_view source, const char* entry_point)
{
	ShaderMacroList m = DX12Macros();
	return m_shader_cache.GetShaderBlob(ET::PixelShader, source, m.GetMacroArray(), entry_point);
}

bool GSDevice12::CreateRootSignatures()
{
	D3D12RootSignatureBuilder rsb;
	rsb.AllowInputLayout();
	// The order of the Add calls sets the root parameter order that binding code must follow:
	// constants, then texture table, then sampler table. The 24 constants take 24 DWORDs and the
	// tables one each, so 26 of the 64 that D3D12 allows are used.
	rsb.AddRootConstants(0, 24, D3D12_SHADER_VISIBILITY_ALL);
	rsb.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0, 1, D3D12_SHADER_VISIBILITY_PIXEL);
	rsb.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 0, 1, D3D12_SHADER_VISIBILITY_PIXEL);
	m_utility_root_signature = rsb.Create();
	if (!m_utility_root_signature)
		return false;

	rsb.AllowInputLayout();
	rsb.AddRootCBV(0, D3D12_SHADER_VISIBILITY_ALL);
	rsb.AddRootCBV(1, D3D12_SHADER_VISIBILITY_PIXEL);
	// Register t0 is declared here for the vertex stage and again in the pixel table below. That
	// is legal because the two visibilities do not overlap; widening either to ALL would make the
	// root signature invalid.
	rsb.AddRootSRV(0, D3D12_SHADER_VISIBILITY_VERTEX);
	rsb.AddRootSRV(5, D3D12_SHADER_VISIBILITY_VERTEX);
	rsb.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0, 2, D3D12_SHADER_VISIBILITY_PIXEL);
	rsb.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 0, 1, D3D12_SHADER_VISIBILITY_PIXEL);
	const D3D12_DESCRIPTOR_RANGE_TYPE types[2] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, D3D12_DESCRIPTOR_RANGE_TYPE_UAV};
	// Base registers and counts pair up with types by index: SRVs t2 to t4, then UAVs u0 and u1.
	// The descriptors must be laid out in that order, five in all. The SRVs continue from t0 and
	// t1 in the earlier texture table.
	const u32 regs[2] = {2, 0}, counts[2] = {3, 2};
	rsb.AddDescriptorTable(types, regs, counts, 2, D3D12_SHADER_VISIBILITY_PIXEL);
	rsb.AddRootConstants(2, 4, D3D12_SHADER_VISIBILITY_VERTEX);
	m_tfx_root_signature = rsb.Create();
	return static_cast<bool>(m_tfx_root_signature);
}

bool GSDevice12::CompileConvertPipelines()
{
	std::optional<std::string> source = ReadShader("shaders/dx11/convert.fx");
	if (!source)
		return false;
	// Source and vertex shader are kept in members. The interlace, merge, post-processing and CAS
	// builders reuse m_convert_vs, so this method has to succeed before they run.
	m_convert_source = std::move(*source);
	m_convert_vs = GetUtilityVertexShader(m_convert_source, "vs_main");
	if (!m_convert_vs)
		return false;

	D3D12GraphicsPipelineBuilder gpb;
	UtilityState(gpb, m_utility_root_signature.get(), m_convert_vs.get());
	gpb.SetBlendDisabled();

	// One builder serves the whole loop, so each pass has to set again whatever an earlier entry
	// may have changed: formats, depth, stencil, write mask and pixel shader.
	for (u32 i = 0; i < NUM_CONVERT_PIPELINES; i++)
	{
		const ConvertShaderTable::Entry& e = ConvertShaderTable::Get(i);
		// DATM entries count as depth outputs even if the table does not say so, because they need
		// a depth-stencil format for their stencil write and have no colour target.
		const bool depth_out = e.depth_output || IsDATM(e.code);
		gpb.ClearRenderTargetFormats();
		if (depth_out)
			gpb.SetDepthStencilFormat(DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
		else
		{
			gpb.SetRenderTargetFormat(0, ConvertTargetFormat(e.code));
			gpb.SetDepthStencilFormat(DXGI_FORMAT_UNKNOWN);
		}
		if (IsDATM(e.code))
		{
			// Pixels the shader does not discard replace the stencil with the reference value,
			// limited to bit 0 by the masks of 1. Depth is neither tested nor written.
			const D3D12_DEPTH_STENCILOP_DESC op{
				D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_REPLACE, D3D12_COMPARISON_FUNC_ALWAYS};
			gpb.SetStencil(true, 1, 1, op, op);
			gpb.SetDepth(false, false, D3D12_COMPARISON_FUNC_ALWAYS);
		}
		else
		{
			// D3D12 writes depth only while the depth test is enabled, so both flags are switched
			// on together and ALWAYS lets every pixel through.
			gpb.SetDepth(e.depth_output, e.depth_output, D3D12_COMPARISON_FUNC_ALWAYS);
			gpb.SetStencilDisabled();
		}
		gpb.SetWriteMask(0, e.mask);

		ShaderMacroList m = DX12Macros();
		const ShaderMacroList convert_macros = ConvertShaderTable::Macros(i);
		for (const auto& [name, value] : convert_macros.GetMacros())
			m.AddMacro(name, value);
		const ComPtr<ID3DBlob> ps =
			m_shader_cache.GetShaderBlob(ET::PixelShader, m_convert_source, m.GetMacroArray(), ShaderConvertEntryName(e.code));
		if (!ps)
			return false;
		gpb.SetPixelShader(ps.get());
		// A failure returns at once and leaves the pipelines built so far in m_convert, so a false
		// result means the set is incomplete.
		m_convert[i] = gpb.Create(m_device.get(), m_shader_cache, false);
		if (!m_convert[i])
			return false;

		if (e.code == SC::COLCLIP_INIT || e.code == SC::COLCLIP_RESOLVE)
		{
			// These two shaders get an extra pair of pipelines, indexed by whether a depth buffer
			// is bound: 0 without, 1 with. A pipeline's depth format has to agree with the bound
			// depth view, so one pipeline cannot serve both cases.
			auto& family = e.code == SC::COLCLIP_INIT ? m_colclip_setup : m_colclip_finish;
			for (u32 ds = 0; ds < 2; ds++)
			{
				gpb.ClearRenderTargetFormats();
				gpb.SetRenderTargetFormat(0, e.code == SC::COLCLIP_INIT ? DXGI_FORMAT_R16G16B16A16_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM);
				gpb.SetDepthStencilFormat(ds ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_UNKNOWN);
				family[ds] = gpb.Create(m_device.get(), m_shader_cache, false);
				if (!family[ds])
					return false;
			}
		}
	}

	for (u32 v = 0; v < 4; v++)
	{
		const std::string entry = fmt::format("ps_primid_image_init_{}", v);
		// The entry name also forms the macro that selects the function in the source. For v = 2
		// the entry is ps_primid_image_init_2 and the macro is __ps_primid_image_init_2__, so the
		// two cannot drift apart.
		ShaderMacroList m = DX12Macros();
		m.AddMacro("PIXEL_SHADER", 1);
		// The target is R32_FLOAT. 16777215 is 2^24 - 1, and a 32-bit float holds every integer up
		// to that size exactly.
		m.AddMacro("PRIMID_MAX", 16777215);
		m.AddMacro("PRIMID_MIN", -1);
		m.AddMacro(fmt::format("__{}__", entry), 1);
		const ComPtr<ID3DBlob> ps = m_shader_cache.GetShaderBlob(ET::PixelShader, m_convert_source, m.GetMacroArray(), entry.c_str());
		if (!ps)
			return false;
		gpb.SetPixelShader(ps.get());
		gpb.ClearRenderTargetFormats();
		gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R32_FLOAT);
		// The builder still carries the state of the last convert entry, so depth, stencil, blend
		// and mask are all set again. Mask 1 enables red, the only channel of the target.
		gpb.SetDepth(false, false, D3D12_COMPARISON_FUNC_ALWAYS);
		gpb.SetStencilDisabled();
		gpb.SetBlendDisabled();
		gpb.SetWriteMask(0, 1);
		for (u32 ds = 0; ds < 2; ds++)
		{
			gpb.SetDepthStencilFormat(ds ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_UNKNOWN);
			m_date_image_setup[ds][v] = gpb.Create(m_device.get(), m_shader_cache, false);
			if (!m_date_image_setup[ds][v])
				return false;
		}
	}
	return true;
}

bool GSDevice12::CompilePresentPipelines()
{
	const std::optional<std::string> source = ReadShader("shaders/dx11/present.fx");
	if (!source)
		return false;
	// Presentation takes its vertex shader from its own source instead of sharing m_convert_vs.
	const ComPtr<ID3DBlob> vs = GetUtilityVertexShader(*source, "vs_main");
	if (!vs)
		return false;
	D3D12GraphicsPipelineBuilder gpb;
	UtilityState(gpb, m_utility_root_signature.get(), vs.get());
	gpb.SetBlendDisabled();
	gpb.SetDepthDisabled();
	gpb.SetStencilDisabled();
	gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);
	for (u32 d = 0; d < m_present.size(); d++)
	{
		// The loop index is cast to DisplayShader, so the slots of m_present follow the enum order
		// and its length must not exceed the number of shaders.
		const ComPtr<ID3DBlob> ps = GetUtilityPixelShader(*source, DisplayShaderEntryName(static_cast<DisplayShader>(d)));
		if (!ps)
			return false;
		gpb.SetPixelShader(ps.get());
		m_present[d] = gpb.Create(m_device.get(), m_shader_cache, false);
		if (!m_present[d])
			return false;
	}
	return true;
}

bool GSDevice12::CompileInterlacePipelines()
{
	const std::optional<std::string> source = ReadShader("shaders/dx11/interlace.fx");
	if (!source)
		return false;
	D3D12GraphicsPipelineBuilder gpb;
	UtilityState(gpb, m_utility_root_signature.get(), m_convert_vs.get());
	gpb.SetDepthDisabled();
	gpb.SetBlendDisabled();
	gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);
	for (u32 i = 0; i < m_interlace.size(); i++)
	{
		// Slot i is built from entry point ps_main followed by i, so the source must define one
		// such function for each element of m_interlace.
		const ComPtr<ID3DBlob> ps = GetUtilityPixelShader(*source, fmt::format("ps_main{}", i).c_str());
		if (!ps)
			return false;
		gpb.SetPixelShader(ps.get());
		m_interlace[i] = gpb.Create(m_device.get(), m_shader_cache, false);
		if (!m_interlace[i])
			return false;
	}
	return true;
}

bool GSDevice12::CompileMergePipelines()
{
	const std::optional<std::string> source = ReadShader("shaders/dx11/merge.fx");
	if (!source)
		return false;
	D3D12GraphicsPipelineBuilder gpb;
	UtilityState(gpb, m_utility_root_signature.get(), m_convert_vs.get());
	gpb.SetDepthDisabled();
	gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);
	// Colour is blended by source alpha, while the target's alpha is simply replaced. For example,
	// source 1.0 with alpha 0.25 over 0.4 gives 0.25 + 0.75 * 0.4 = 0.55, and the stored alpha is
	// 0.25.
	gpb.SetBlend(0, true, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO,
		D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_ALL);
	for (u32 i = 0; i < m_merge.size(); i++)
	{
		const ComPtr<ID3DBlob> ps = GetUtilityPixelShader(*source, fmt::format("ps_main{}", i).c_str());
		if (!ps)
			return false;
		gpb.SetPixelShader(ps.get());
		m_merge[i] = gpb.Create(m_device.get(), m_shader_cache, false);
		if (!m_merge[i])
			return false;
	}
	return true;
}

bool GSDevice12::CompilePostProcessingPipelines()
{
	D3D12GraphicsPipelineBuilder gpb;
	UtilityState(gpb, m_utility_root_signature.get(), m_convert_vs.get());
	gpb.SetDepthDisabled();
	gpb.SetBlendDisabled();
	gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);

	const std::optional<std::string> fxaa = ReadShader("shaders/common/fxaa.fx");
	if (!fxaa)
		return false;
	// FXAA needs a macro that GetUtilityPixelShader does not add, so the list is built here and
	// the cache is called directly.
	ShaderMacroList m = DX12Macros();
	m.AddMacro("FXAA_HLSL", 1);
	const ComPtr<ID3DBlob> fxaa_ps = m_shader_cache.GetShaderBlob(ET::PixelShader, *fxaa, m.GetMacroArray(), "main");
	if (!fxaa_ps)
		return false;
	gpb.SetPixelShader(fxaa_ps.get());
	m_fxaa_pipeline = gpb.Create(m_device.get(), m_shader_cache, false);
	if (!m_fxaa_pipeline)
		return false;

	const std::optional<std::string> shadeboost = ReadShader("shaders/dx11/shadeboost.fx");
	if (!shadeboost)
		return false;
	const ComPtr<ID3DBlob> sb_ps = GetUtilityPixelShader(*shadeboost, "ps_main");
	if (!sb_ps)
		return false;
	gpb.SetPixelShader(sb_ps.get());
	m_shadeboost_pipeline = gpb.Create(m_device.get(), m_shader_cache, false);
	return static_cast<bool>(m_shadeboost_pipeline);
}

bool GSDevice12::CompileCASPipelines()
{
	D3D12GraphicsPipelineBuilder gpb;
	UtilityState(gpb, m_utility_root_signature.get(), m_convert_vs.get());
	std::optional<std::string> cas = ReadShader("shaders/dx11/cas.hlsl", false);
	// BuildCASShaderSource receives the text by mutable reference and can reject it. Both variants
	// below must be compiled from the text as it stands after this call.
	if (!cas || !GSDevice::BuildCASShaderSource(*cas))
		return false;
	const ComPtr<ID3DBlob> upscale = m_shader_cache.GetShaderBlob(ET::PixelShader, *cas, nullptr, "ps_main");
	// The same entry point is compiled twice; only CAS_SHARPEN_ONLY separates the sharpening
	// variant from the upscaling one.
	ShaderMacroList sharpen_macros;
	sharpen_macros.AddMacro("CAS_SHARPEN_ONLY", 1);
	const ComPtr<ID3DBlob> sharpen = m_shader_cache.GetShaderBlob(ET::PixelShader, *cas, sharpen_macros.GetMacroArray(), "ps_main");
	if (!upscale || !sharpen)
		return false;
	gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);
	gpb.SetDepthDisabled();
	gpb.SetStencilDisabled();
	gpb.SetBlendDisabled();
	gpb.SetPixelShader(upscale.get());
	m_cas_upscale_pipeline = gpb.Create(m_device.get(), m_shader_cache, false);
	gpb.SetPixelShader(sharpen.get());
	m_cas_sharpen_pipeline = gpb.Create(m_device.get(), m_shader_cache, false);
	if (!m_cas_upscale_pipeline || !m_cas_sharpen_pipeline)
	{
		Log::ErrorFmt("D3D12: Failed to create CAS pipelines");
		return false;
	}
	return true;
}

bool GSDevice12::CompileImGuiPipeline()
{
	const std::optional<std::string> source = ReadShader("shaders/dx11/imgui.fx", false);
	if (!source)
	{
		Log::ErrorFmt("D3D12: Failed to read imgui.fx");
		return false;
	}
	const ComPtr<ID3DBlob> vs = m_shader_cache.GetShaderBlob(ET::VertexShader, *source, nullptr, "vs_main");
	const ComPtr<ID3DBlob> ps = m_shader_cache.GetShaderBlob(ET::PixelShader, *source, nullptr, "ps_main");
	if (!vs || !ps)
	{
		Log::ErrorFmt("D3D12: Failed to compile ImGui shaders");
		return false;
	}
	D3D12GraphicsPipelineBuilder gpb;
	gpb.SetRootSignature(m_utility_root_signature.get());
	// UtilityState does not fit here because ImGui vertices have a two-float position. Position is
	// at byte 0, texture coordinate at 8 and packed colour at 16, making 20 bytes.
	gpb.AddInputElement("POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0);
	gpb.AddInputElement("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8);
	gpb.AddInputElement("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16);
	gpb.SetTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
	gpb.SetVertexShader(vs.get());
	gpb.SetPixelShader(ps.get());
	gpb.SetSolidNoCull();
	gpb.SetDepthDisabled();
	gpb.SetBlend(0, true, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO,
		D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_ALL);
	gpb.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);
	m_imgui_pipeline = gpb.Create(m_device.get(), m_shader_cache, false);
	if (!m_imgui_pipeline)
	{
		Log::ErrorFmt("D3D12: Failed to compile ImGui pipeline");
		return false;
	}
	return true;
}

bool GSDevice12::CompileUtilityPipelines()
{
	// The root signatures must already exist. Evaluation runs left to right and stops at the first
	// failure, which keeps the convert step ahead of the steps that borrow its vertex shader.
	if (!CompileConvertPipelines() || !CompilePresentPipelines() || !CompileInterlacePipelines() || !CompileMergePipelines() ||
		!CompilePostProcessingPipelines())
	{
		EmuHost::ReportError("GS", "Failed to compile utility pipelines");
		return false;
	}
	// A CAS failure makes the whole result false and skips the ImGui pipeline. Neither step
	// triggers the general error report above.
	return CompileCASPipelines() && CompileImGuiPipeline();
}

// Returns the sampler for a packed selector, creating it on first use. On failure nothing is
// cached, so a later call with the same selector tries again.
bool GSDevice12::GetSampler(u8 selector, D3D12DescriptorHandle* handle)
{
	if (const auto it = m_samplers.find(selector); it != m_samplers.end())
	{
		*handle = it->second;
		return true;
	}
	// Bits 0 and 1 choose wrapping, bit 2 bilinear, bits 3 to 5 triln and bit 6 the LOD clamp.
	// Selector 0x2C has bit 2 set and triln 5, so min, mag and mip are all linear, the filter is
	// 0x15 and both axes clamp.
	const bool tau = selector & 1, tav = selector & 2, biln = selector & 4, lodclamp = selector & 0x40;
	const u32 triln = (selector >> 3) & 7;
	const bool mag = biln;
	// With triln 0 or 1 minification follows the bilinear bit; from 2 upwards triln alone decides,
	// while magnification keeps using the bilinear bit.
	const bool min = triln <= 1 ? biln : (triln == 4 || triln == 5);
	const bool mip = triln == 3 || triln == 5;

	D3D12_SAMPLER_DESC sd{};
	sd.Filter = (min ? 0x10u : 0u) | (mag ? 0x04u : 0u) | (mip ? 0x01u : 0u);
	sd.AddressU = tau ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sd.AddressV = tav ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sd.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sd.MaxAnisotropy = 1;
	sd.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
	// When triln is 0 or 1 the mip filter is point, so an LOD capped at 0.25 rounds to level 0 and
	// only the base level is sampled.
	sd.MaxLOD = (lodclamp || triln <= 1) ? 0.25f : FLT_MAX;

	if (!m_sampler_heap_manager.Allocate(handle))
		return false;
	m_device->CreateSampler(&sd, handle->Cpu());
	m_samplers.emplace(selector, *handle);
	return true;
}

void GSDevice12::InitializeSamplers()
{
	// Selector 0 gives point filtering and 4 bilinear, both with clamped addressing. The third
	// follows the current draw selector, so that must be set beforehand.
	if (!GetSampler(0, &m_point_sampler) || !GetSampler(4, &m_linear_sampler) || !GetSampler(m_draw_sampler_selector, &m_draw_sampler))
		ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::InitializeSamplers", "Failed to initialize samplers");
}

void GSDevice12::ClearSamplerCache()
{
	// Pending commands are submitted before any descriptor is freed, so recording continues on a
	// new command list with the new samplers.
	ExecuteCommandList(false);
	for (auto& [selector, handle] : m_samplers)
		m_sampler_heap_manager.Free(handle.index);
	m_samplers.clear();
	// Each frame keeps its own sampler cache. These are emptied too, because freed descriptor
	// slots can be handed out again for different samplers.
	for (FrameResources& res : m_frame_resources)
		res.sampler_allocator.Cache().clear();
	InitializeSamplers();
	// The bound samplers may have been freed: bind the fresh ones.
	m_tfx_sampler = m_draw_sampler;
	// Handle and selector are updated together so that they keep describing the same sampler.
	m_tfx_sampler_selector = m_draw_sampler_selector;
	m_utility_sampler_cpu.Clear();
	m_dirty_flags |= DIRTY_FLAG_SAMPLERS | 0x200;
}
