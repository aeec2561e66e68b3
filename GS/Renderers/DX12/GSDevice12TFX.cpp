// The hardware draw's shaders and pipelines: compiled from the TFX text on
// first use with the macros of the draw's selectors, kept for the device's life.

#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/HashCombine.h"

#include "GS/Renderers/DX11/ShaderMacroList.h"
#include "GS/Renderers/DX12/D3D12PipelineBuilders.h"

#include <cstring>

namespace
{
	using ET = D3D12ShaderCache::EntryType;

	// Indexed by the factor fields of the blend selector, so the order is fixed: 14 is ONE and 15
	// is ZERO. The SRC1 entries read the pixel shader's second colour output.
	constexpr D3D12_BLEND kBlendFactors[16] = {D3D12_BLEND_SRC_COLOR, D3D12_BLEND_INV_SRC_COLOR, D3D12_BLEND_DEST_COLOR,
		D3D12_BLEND_INV_DEST_COLOR, D3D12_BLEND_SRC1_COLOR, D3D12_BLEND_INV_SRC1_COLOR, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA,
		D3D12_BLEND_DEST_ALPHA, D3D12_BLEND_INV_DEST_ALPHA, D3D12_BLEND_SRC1_ALPHA, D3D12_BLEND_INV_SRC1_ALPHA, D3D12_BLEND_BLEND_FACTOR,
		D3D12_BLEND_INV_BLEND_FACTOR, D3D12_BLEND_ONE, D3D12_BLEND_ZERO};
	constexpr D3D12_BLEND_OP kBlendOps[3] = {D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_SUBTRACT, D3D12_BLEND_OP_REV_SUBTRACT};
	// Indexed by the depth selector's ztst. The GREATER tests mean that larger depth values are
	// nearer.
	constexpr D3D12_COMPARISON_FUNC kDepthFuncs[4] = {D3D12_COMPARISON_FUNC_NEVER, D3D12_COMPARISON_FUNC_ALWAYS,
		D3D12_COMPARISON_FUNC_GREATER_EQUAL, D3D12_COMPARISON_FUNC_GREATER};
	// Indexed by the low two bits of the pipeline flags, with UNDEFINED filling the fourth slot so
	// the mask cannot run past the table.
	constexpr D3D12_PRIMITIVE_TOPOLOGY_TYPE kTopologies[4] = {D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE,
		D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED};

} // namespace

// Equal selectors must hash alike, so a part belongs here just when operator== compares it too. A
// part that is compared but not mixed merely costs collisions.
size_t GSDevice12::PipelineSelectorHash::operator()(const PipelineSelector& s) const
{
	u64 h = 0;
	HashCombine::Mix(h, s.vs.key);
	HashCombine::Mix(h, s.ps.key[2]);
	HashCombine::Mix(h, s.ps.key[3]);
	HashCombine::Mix(h, s.ps.key[0]);
	HashCombine::Mix(h, s.ps.key[1]);
	HashCombine::Mix(h, s.dss.key);
	HashCombine::Mix(h, s.cms.wrgba);
	HashCombine::Mix(h, s.bs.key);
	HashCombine::Mix(h, s.flags);
	return static_cast<size_t>(h);
}

bool GSDevice12::PipelineSelector::operator==(const PipelineSelector& o) const
{
	return std::memcmp(ps.key, o.ps.key, sizeof(ps.key)) == 0 && flags == o.flags && bs.key == o.bs.key && vs.key == o.vs.key &&
		   dss.key == o.dss.key && cms.wrgba == o.cms.wrgba;
}

// Works on the raw key words, as does PSSelectorEqual, so any unused bits in them count as well
// and have to be set the same way for equal selectors.
size_t GSDevice12::PSSelectorHash::operator()(const GSDrawConfig::PSSelector& s) const
{
	return static_cast<size_t>(HashCombine::Fnv1a(s.key, sizeof(s.key)));
}

bool GSDevice12::PSSelectorEqual::operator()(const GSDrawConfig::PSSelector& a, const GSDrawConfig::PSSelector& b) const
{
	return std::memcmp(a.key, b.key, sizeof(a.key)) == 0;
}

// Turns a selector into the macros the TFX source is compiled with. A field that alters the shader
// needs an entry here, otherwise two selectors would compile to the same code.
ShaderMacroList GSDevice12::TFXPixelShaderMacros(const GSDrawConfig::PSSelector& sel)
{
	ShaderMacroList m;
	m.AddMacro("DX12", 1);
	m.AddMacro("PIXEL_SHADER", 1);
	m.AddMacro("PS_HAS_CONSERVATIVE_DEPTH", 1);
	m.AddMacro("PS_DEPTH_FEEDBACK_SUPPORT", 2);
	// The order is part of the shader cache's key.
	const std::pair<const char*, int> fields[] = {{"PS_FST", sel.fst}, {"PS_WMS", sel.wms}, {"PS_WMT", sel.wmt}, {"PS_ADJS", sel.adjs},
		{"PS_ADJT", sel.adjt}, {"PS_AEM_FMT", sel.aem_fmt}, {"PS_AEM", sel.aem}, {"PS_TFX", sel.tfx}, {"PS_TCC", sel.tcc},
		{"PS_DATE", sel.date}, {"PS_ATST", sel.atst}, {"PS_AFAIL", sel.afail}, {"PS_FOG", sel.fog}, {"PS_IIP", sel.iip},
		{"PS_BLEND_HW", sel.blend_hw}, {"PS_A_MASKED", sel.a_masked}, {"PS_FBA", sel.fba}, {"PS_FBMASK", sel.fbmask}, {"PS_LTF", sel.ltf},
		{"PS_TCOFFSETHACK", sel.tcoffsethack}, {"PS_POINT_SAMPLER", sel.point_sampler}, {"PS_REGION_RECT", sel.region_rect},
		{"PS_SHUFFLE", sel.shuffle}, {"PS_SHUFFLE_SAME", sel.shuffle_same}, {"PS_PROCESS_BA", sel.process_ba},
		{"PS_PROCESS_RG", sel.process_rg}, {"PS_SHUFFLE_ACROSS", sel.shuffle_across}, {"PS_READ16_SRC", sel.real16src},
		{"PS_WRITE_RG", sel.write_rg}, {"PS_CHANNEL_FETCH", sel.channel}, {"PS_DEPTH_PALETTE_HIGH", sel.depth_palette_high},
		{"PS_DEPTH_PALETTE_LOW", sel.depth_palette_low}, {"PS_DST_FMT", sel.dst_fmt}, {"PS_DEPTH_FMT", sel.depth_fmt},
		{"PS_PAL_FMT", sel.pal_fmt}, {"PS_COLCLIP_HW", sel.colclip_hw}, {"PS_RTA_CORRECTION", sel.rta_correction},
		{"PS_RTA_SRC_CORRECTION", sel.rta_source_correction}, {"PS_COLCLIP", sel.colclip}, {"PS_BLEND_A", sel.blend_a},
		{"PS_BLEND_B", sel.blend_b}, {"PS_BLEND_C", sel.blend_c}, {"PS_BLEND_D", sel.blend_d}, {"PS_BLEND_MIX", sel.blend_mix},
		{"PS_ROUND_INV", sel.round_inv}, {"PS_FIXED_ONE_A", sel.fixed_one_a}, {"PS_PABE", sel.pabe}, {"PS_DITHER", sel.dither},
		{"PS_DITHER_ADJUST", sel.dither_adjust}, {"PS_ZCLAMP", sel.zclamp}, {"PS_ZFLOOR", sel.zfloor}, {"PS_SCANMSK", sel.scanmsk},
		{"PS_AUTOMATIC_LOD", sel.automatic_lod}, {"PS_MANUAL_LOD", sel.manual_lod}, {"PS_TEX_IS_FB", sel.tex_is_fb},
		{"PS_NO_COLOR", sel.no_color}, {"PS_NO_COLOR1", sel.no_color1}, {"PS_ZTST", sel.ztst}, {"PS_AA1", sel.aa1}, {"PS_ABE", sel.abe},
		{"PS_ANISOTROPIC_FILTERING", sel.sw_aniso}, {"PS_ROV_COLOR", sel.rov_color}, {"PS_ROV_DEPTH", sel.rov_depth}};
	for (const auto& [name, value] : fields)
		m.AddMacro(name, value);
	return m;
}

// Returns a borrowed pointer; the map keeps the reference. A null result is stored like any other,
// so a shader that failed to compile is not tried again on each draw.
ID3DBlob* GSDevice12::GetTFXVertexShader(GSDrawConfig::VSSelector sel)
{
	if (const auto it = m_tfx_vertex_shaders.find(sel.key); it != m_tfx_vertex_shaders.end())
		return it->second.get();
	ShaderMacroList m;
	m.AddMacro("DX12", 1);
	m.AddMacro("VERTEX_SHADER", 1);
	m.AddMacro("VS_TME", sel.tme);
	m.AddMacro("VS_FST", sel.fst);
	m.AddMacro("VS_IIP", sel.iip);
	m.AddMacro("VS_EXPAND", sel.expand);
	// The expanding entry point goes with a pipeline that has no input layout, see
	// CreateTFXPipeline, so the expand selector must drive both choices.
	ComPtr<ID3DBlob> vs =
		m_shader_cache.GetShaderBlob(ET::VertexShader, m_tfx_source, m.GetMacroArray(), sel.expand ? "vs_main_expand" : "vs_main");
	return m_tfx_vertex_shaders.emplace(sel.key, std::move(vs)).first->second.get();
}

ID3DBlob* GSDevice12::GetTFXPixelShader(const GSDrawConfig::PSSelector& sel)
{
	if (const auto it = m_tfx_pixel_shaders.find(sel); it != m_tfx_pixel_shaders.end())
		return it->second.get();
	ShaderMacroList m = TFXPixelShaderMacros(sel);
	ComPtr<ID3DBlob> ps = m_shader_cache.GetShaderBlob(ET::PixelShader, m_tfx_source, m.GetMacroArray(), "ps_main");
	return m_tfx_pixel_shaders.emplace(sel, std::move(ps)).first->second.get();
}

// Builds one pipeline from a selector, or returns an empty pointer when a shader is missing. The
// target formats, blend and depth state are baked in, so they have to match what the draw binds.
ComPtr<ID3D12PipelineState> GSDevice12::CreateTFXPipeline(const PipelineSelector& p)
{
	// Copies, because the blend and shader parts may be simplified below while p remains the key
	// the caller files the pipeline under.
	GSDrawConfig::PSSelector ps = p.ps;
	GSDrawConfig::BlendState bs = p.bs;
	// When blending cannot change any channel that is written, it is switched off and the second
	// colour output is removed. Different selectors can then share one pixel shader.
	if (!IsBlendActiveForMask(bs.enable, bs.src_factor, bs.dst_factor, bs.src_factor_alpha, bs.dst_factor_alpha, p.cms.wrgba))
	{
		bs.key = 0;
		ps.no_color1 = 1;
	}
	ID3DBlob* vs = GetTFXVertexShader(p.vs);
	ID3DBlob* fs = GetTFXPixelShader(ps);
	if (!vs || !fs)
		return {};

	D3D12GraphicsPipelineBuilder gpb;
	gpb.SetRootSignature(m_tfx_root_signature.get());
	gpb.SetTopologyType(kTopologies[p.flags & 3]);
	gpb.SetRasterizer(D3D12_FILL_MODE_SOLID, D3D12_CULL_MODE_NONE, false);
	const bool rt = p.flags & PipelineSelector::kRenderTarget;
	const bool rt2 = p.flags & PipelineSelector::kExtraTarget;
	const bool ds = p.flags & PipelineSelector::kDepthStencil;
	const bool primid = p.ps.date == 1 || p.ps.date == 2;
	u32 n = 0;
	// The formats match the rows of GSTexture12::GetFormatRow: R32_FLOAT for PrimID, 16-bit UNORM
	// for RGBA16 and 8-bit UNORM for Color. A primitive ID pass takes priority over colclip_hw.
	if (rt)
		gpb.SetRenderTargetFormat(n++, primid ? DXGI_FORMAT_R32_FLOAT : p.ps.colclip_hw ? DXGI_FORMAT_R16G16B16A16_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM);
	if (rt2)
		gpb.SetRenderTargetFormat(n++, DXGI_FORMAT_R32_FLOAT);
	if (ds)
		gpb.SetDepthStencilFormat(DXGI_FORMAT_D32_FLOAT_S8X24_UINT);

	gpb.SetVertexShader(vs);
	gpb.SetPixelShader(fs);
	// The elements describe a 32-byte vertex: 8 bytes of floats, then six 4-byte fields at offsets
	// 8, 12, 16, 20, 24 and 28. These must follow the layout of the uploaded vertices. An
	// expanding shader gets no input elements.
	if (p.vs.expand == 0)
	{
		gpb.AddInputElement("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0);
		gpb.AddInputElement("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UINT, 0, 8);
		gpb.AddInputElement("TEXCOORD", 1, DXGI_FORMAT_R32_FLOAT, 0, 12);
		gpb.AddInputElement("POSITION", 0, DXGI_FORMAT_R16G16_UINT, 0, 16);
		gpb.AddInputElement("POSITION", 1, DXGI_FORMAT_R32_UINT, 0, 20);
		gpb.AddInputElement("TEXCOORD", 2, DXGI_FORMAT_R16G16_UINT, 0, 24);
		gpb.AddInputElement("COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28);
	}

	if (ds)
	{
		// D3D12 writes depth just while the depth test is enabled. So ztst 1 (ALWAYS) with zwe set
		// still needs the test on, and ztst 1 without zwe turns it off.
		gpb.SetDepth(p.dss.ztst != 1 || p.dss.zwe, p.dss.zwe, kDepthFuncs[p.dss.ztst]);
		// A pixel passes where its lowest stencil bit equals the reference. With date_one a
		// passing pixel also zeroes that bit, so with reference 1 the first fragment to pass at a
		// pixel shuts out later ones.
		if (p.dss.date)
		{
			const D3D12_DEPTH_STENCILOP_DESC op{D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP,
				p.dss.date_one ? D3D12_STENCIL_OP_ZERO : D3D12_STENCIL_OP_KEEP, D3D12_COMPARISON_FUNC_EQUAL};
			gpb.SetStencil(true, 1, 1, op, op);
		}
	}
	else
		gpb.SetDepthDisabled();

	// In a primitive ID pass MIN blending keeps the lowest value drawn to each pixel, and just red
	// is written. For ordinary blending, an operation of 3 lies outside the table and falls back
	// to ADD.
	if (primid)
		gpb.SetBlend(0, true, D3D12_BLEND_ONE, D3D12_BLEND_ONE, D3D12_BLEND_OP_MIN, D3D12_BLEND_ONE, D3D12_BLEND_ONE, D3D12_BLEND_OP_ADD, 1);
	else if (bs.enable)
		gpb.SetBlend(0, true, kBlendFactors[bs.src_factor], kBlendFactors[bs.dst_factor], kBlendOps[bs.op < 3 ? bs.op : 0],
			kBlendFactors[bs.src_factor_alpha], kBlendFactors[bs.dst_factor_alpha], D3D12_BLEND_OP_ADD, p.cms.wrgba & 15);
	else
		gpb.SetBlend(0, false, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD,
			p.cms.wrgba & 15);
	if (rt2)
		gpb.SetBlend(1, false, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD,
			0xF);
	return gpb.Create(m_device.get(), m_shader_cache, true);
}

// False means the draw must be left out, with the earlier pipeline still set. The result is stored
// even when it is empty, so a failing selector is built once and afterwards found in the map.
bool GSDevice12::BindDrawPipeline(const PipelineSelector& p)
{
	auto it = m_tfx_pipelines.find(p);
	if (it == m_tfx_pipelines.end())
		it = m_tfx_pipelines.emplace(p, CreateTFXPipeline(p)).first;
	if (!it->second)
		return false;
	// The selector is recorded before the remaining state is applied, so code run from
	// ApplyTFXState can see which pipeline is bound.
	m_bound_selector = p;
	SetPipeline(it->second.get());
	return ApplyTFXState(false);
}
