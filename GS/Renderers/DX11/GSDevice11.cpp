// The Direct3D 11 device: creation, presentation, queries and debug marks.
// Presentation needs a swap chain, which this platform's stand-in has none
// of: every window is run surfaceless and presents are skipped.

#include "GS/Renderers/DX11/GSDevice11.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX11/D3D.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
	// Brings up a Direct3D 11 device with its fixed resources, runs the present cycle and measures
	// GPU work with rings of queries. Create goes from factory to device to window, then
	// SetFeatures decides which buffers the later steps build. A frame goes through BeginPresent,
	// drawing and EndPresent, which adds ImGui, presents and opens the next queries. m_state
	// mirrors what is bound on the context, so code that calls the context directly has to update
	// it too. Without a swap chain BeginPresent answers FrameSkipped.
	template <typename T>
	void SafeRelease(T& p)
	{
		p.reset();
	}
} // namespace

GSDevice11* GSDevice11::s_live = nullptr;

GSDevice11::GSDevice11()
{
	s_live = this;
	m_features.primitive_id = true;
	m_features.stencil_buffer = true;
	m_features.cas_sharpening = true;
}

GSDevice11::~GSDevice11()
{
	Destroy();
	// A newer device may have taken the pointer over in its constructor; destroying the older one
	// must not clear it then.
	if (s_live == this)
		s_live = nullptr;
}

// CPU write access follows from the usage: dynamic buffers can be mapped, while default ones are
// filled through UpdateSubresource. initial may be null except for immutable buffers, which
// Direct3D refuses to create without data. Failures are not logged here, so a caller that wants a
// message writes its own.
bool GSDevice11::CreateBuffer(u32 size, UINT bind, UINT misc, UINT stride, D3D11_USAGE usage, ID3D11Buffer** out, const void* initial)
{
	D3D11_BUFFER_DESC bd = {};
	bd.ByteWidth = size;
	bd.Usage = usage;
	bd.BindFlags = bind;
	bd.CPUAccessFlags = usage == D3D11_USAGE_DYNAMIC ? static_cast<UINT>(D3D11_CPU_ACCESS_WRITE) : 0u;
	bd.MiscFlags = misc;
	bd.StructureByteStride = stride;
	const D3D11_SUBRESOURCE_DATA data = {initial, 0, 0};
	return SUCCEEDED(m_dev->CreateBuffer(&bd, initial ? &data : nullptr, out));
}

// The steps build on each other: the shader cache needs the feature level, SetFeatures needs the
// device, and the buffer steps need the features. An early false undoes nothing; what was created
// so far stays in the members until Destroy releases it.
bool GSDevice11::Create(GSVSyncMode vsync_mode, bool allow_present_throttle)
{
	if (!GSDevice::Create(vsync_mode, allow_present_throttle))
		return false;

	m_debug = GSConfig.UseDebugDevice;
	m_dxgi_factory = D3D::CreateFactory(m_debug);
	if (!m_dxgi_factory)
		return false;

	ComPtr<IDXGIAdapter1> adapter = D3D::GetAdapterByName(m_dxgi_factory.get(), GSConfig.Adapter);
	static constexpr D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
	D3D_FEATURE_LEVEL reached = D3D_FEATURE_LEVEL_10_0;
	// Direct3D demands driver type UNKNOWN when an adapter is passed and a real type when it is
	// null. The runtime takes the first level of the list that the hardware reaches, so the list
	// runs from high to low.
	const HRESULT hr = D3D11CreateDevice(adapter.get(), adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr,
		m_debug ? D3D11_CREATE_DEVICE_DEBUG : 0, levels, static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION, m_dev.put(), &reached,
		m_ctx.put());
	if (FAILED(hr) || !m_dev || !m_ctx)
	{
		EmuHost::ReportError("GS",
			fmt::format("Failed to create D3D11 device: 0x{:08X}. A GPU which supports Direct3D Feature Level 10.0 is required.",
				static_cast<u32>(hr)));
		return false;
	}
	m_feature_level = reached;
	m_fl11 = m_feature_level >= D3D_FEATURE_LEVEL_11_0;

	// The stand-in's device is the adapter's own; the name comes from the
	// adapter the factory lists first when none was chosen.
	ComPtr<IDXGIAdapter1> named = adapter ? adapter : D3D::GetChosenOrFirstAdapter(m_dxgi_factory.get(), "");
	if (named)
	{
		m_name = D3D::GetAdapterName(named.get());
		Log::InfoFmt("D3D11: Adapter: {}", m_name);
		m_features.broken_point_sampler = D3D::GetVendorID(named.get()) == D3D::VendorID::AMD;
	}
	else
		Log::ErrorFmt("D3D11: Failed to obtain adapter name.");

	int tearing = 0;
	m_allow_tearing_supported =
		SUCCEEDED(m_dxgi_factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof(tearing))) && tearing == 1;

	if (!AcquireWindow(true))
		return false;
	if (m_window_info.type != WindowInfo::Type::Surfaceless && !CreateSwapChain())
		return false;

	// Only a warning: creation goes on without an opened cache.
	if (!m_shader_cache.Open(m_feature_level, m_debug))
		Log::WarningFmt("D3D11: Shader cache failed to open.");

	// Has to run before the buffers below are made, because vs_expand and coverage_alpha decide
	// which of them exist.
	SetFeatures();

	std::optional<std::string> tfx = GetShaderSource("shaders/dx11/tfx.fx");
	if (!tfx)
		return false;
	m_tfx_source = std::move(*tfx);

	if (!CreateConvertObjects())
		return false;

	// Dynamic because vertices are streamed into it: RenderImGui, for one, appends behind m_vb_end
	// and starts over at the front when the buffer is full.
	if (!CreateBuffer(VERTEX_BUFFER_SIZE, D3D11_BIND_VERTEX_BUFFER, 0, 0, D3D11_USAGE_DYNAMIC, m_vb.put()))
	{
		Log::ErrorFmt("D3D11: Failed to create vertex buffer.");
		return false;
	}
	if (!CreateBuffer(INDEX_BUFFER_SIZE, D3D11_BIND_INDEX_BUFFER, 0, 0, D3D11_USAGE_DYNAMIC, m_ib.put()))
	{
		Log::ErrorFmt("D3D11: Failed to create index buffer.");
		return false;
	}
	IASetIndexBuffer(m_ib.get());

	if (m_features.vs_expand)
	{
		// With vertex expansion the vertex shader fetches vertices itself from slot 0, so the
		// buffer is a structured shader resource with a stride of one GSVertex. A buffer cannot be
		// both structured and a vertex buffer, hence a second one beside m_vb.
		if (!CreateBuffer(VERTEX_BUFFER_SIZE, D3D11_BIND_SHADER_RESOURCE, D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, sizeof(GSVertex),
				D3D11_USAGE_DYNAMIC, m_expand_vb.put()))
		{
			Log::ErrorFmt("D3D11: Failed to create expand vertex buffer.");
			return false;
		}
		D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
		vd.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
		// A structured view is counted in elements, not bytes.
		vd.Buffer = {0, VERTEX_BUFFER_SIZE / static_cast<u32>(sizeof(GSVertex))};
		if (FAILED(m_dev->CreateShaderResourceView(m_expand_vb.get(), &vd, m_expand_vb_srv.put())))
		{
			Log::ErrorFmt("D3D11: Failed to create expand vertex buffer SRV.");
			return false;
		}
		ID3D11ShaderResourceView* srv = m_expand_vb_srv.get();
		m_ctx->VSSetShaderResources(0, 1, &srv);

		// Has to cover everything GenerateExpandIndexBuffer writes, as the function gets only a
		// bare pointer. At two bytes each this makes 196596 bytes.
		constexpr u32 expand_indices = 98298;
		std::vector<u16> expand(expand_indices);
		GenerateExpandIndexBuffer(expand.data());
		// The contents never change after this, so the buffer is immutable and the vector must be
		// filled before the call.
		if (!CreateBuffer(expand_indices * sizeof(u16), D3D11_BIND_INDEX_BUFFER, 0, 0, D3D11_USAGE_IMMUTABLE, m_expand_ib.put(),
				expand.data()))
		{
			Log::ErrorFmt("D3D11: Failed to create expand index buffer.");
			return false;
		}
	}

	// AA1 triangles read their indices in the vertex shader (expand mode 5).
	if (m_features.coverage_alpha)
	{
		// The elements are u32, so the view below has a quarter as many elements as the buffer has
		// bytes. It is bound to slot 5, apart from the vertices in slot 0.
		if (!CreateBuffer(INDEX_BUFFER_SIZE, D3D11_BIND_SHADER_RESOURCE, D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, sizeof(u32),
				D3D11_USAGE_DYNAMIC, m_vs_ib.put()))
		{
			Log::ErrorFmt("D3D11: Failed to create vertex shader index buffer.");
			return false;
		}
		D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
		vd.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
		vd.Buffer = {0, INDEX_BUFFER_SIZE / static_cast<u32>(sizeof(u32))};
		if (FAILED(m_dev->CreateShaderResourceView(m_vs_ib.get(), &vd, m_vs_ib_srv.put())))
		{
			Log::ErrorFmt("D3D11: Failed to create vertex shader index buffer SRV.");
			return false;
		}
		ID3D11ShaderResourceView* srv = m_vs_ib_srv.get();
		m_ctx->VSSetShaderResources(5, 1, &srv);
	}

	// Scissoring is on, so a draw is cut by whatever rectangle was set last; BeginPresent and
	// RenderImGui therefore set their own. Culling is off, so the winding of triangles does not
	// matter. DepthClipEnable stays 0 from the zeroed struct, which means primitives are not
	// clipped against the near and far planes.
	D3D11_RASTERIZER_DESC rd = {};
	rd.FillMode = D3D11_FILL_SOLID;
	rd.CullMode = D3D11_CULL_NONE;
	rd.ScissorEnable = 1;
	if (FAILED(m_dev->CreateRasterizerState(&rd, m_rs.put())))
		return false;
	m_ctx->RSSetState(m_rs.get());

	D3D11_SAMPLER_DESC sd = {};
	sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	sd.MaxAnisotropy = 1;
	sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
	// The zeroed struct would limit sampling to mip level 0; these bounds open the whole range.
	sd.MinLOD = -FLT_MAX;
	sd.MaxLOD = FLT_MAX;
	if (FAILED(m_dev->CreateSamplerState(&sd, m_convert.ln.put())))
		return false;
	// The rest of the description carries over, so the two samplers differ in their filter alone.
	sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
	if (FAILED(m_dev->CreateSamplerState(&sd, m_convert.pt.put())))
		return false;

	if (!CreateBuffer(sizeof(GSDrawConfig::VSConstantBuffer), D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_vs_cb.put()))
	{
		Log::ErrorFmt("D3D11: Failed to create vertex shader constant buffer.");
		return false;
	}
	if (!CreateBuffer(48, D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_vs_push_cb.put()))
	{
		Log::ErrorFmt("D3D11: Failed to create vertex shader push constant buffer.");
		return false;
	}
	if (!CreateBuffer(sizeof(GSDrawConfig::PSConstantBuffer), D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_ps_cb.put()))
	{
		Log::ErrorFmt("D3D11: Failed to create pixel shader constant buffer.");
		return false;
	}

	SetVSPushConstants(0, 0, true);
	const GSDrawConfig::VSConstantBuffer zero_vs;
	SetupVS(GSDrawConfig::VSSelector(), &zero_vs);

	// Marks covered pixels in stencil bit 0: the comparison always passes and REPLACE writes the
	// reference value, of which the masks let one bit through. Depth testing stays off. With
	// culling disabled both faces can be drawn, so the back face needs the same operations as the
	// front.
	D3D11_DEPTH_STENCIL_DESC dsd = {};
	dsd.StencilEnable = 1;
	dsd.StencilReadMask = 1;
	dsd.StencilWriteMask = 1;
	dsd.FrontFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_REPLACE, D3D11_COMPARISON_ALWAYS};
	dsd.BackFace = dsd.FrontFace;
	dsd.DepthFunc = D3D11_COMPARISON_ALWAYS;
	if (FAILED(m_dev->CreateDepthStencilState(&dsd, m_date.dss.put())))
		return false;
	D3D11_BLEND_DESC bd = {};
	// Turns colour writes off, so a pass using this state and the stencil state above changes
	// nothing but the stencil.
	bd.RenderTarget[0].RenderTargetWriteMask = 0;
	if (FAILED(m_dev->CreateBlendState(&bd, m_date.bs.put())))
		return false;

	if (!CreateCASShaders() || !CreateImGuiResources())
		return false;

	// The device still works at level 10.0 with fewer features, so the user gets a message for ten
	// seconds instead of a failure.
	if (!m_fl11)
	{
		EmuHost::AddOSDMessage("d3d11_feature_level_warning", "\xef\x81\xb1",
			"The Direct3D 11 renderer is running at feature level 10.0. This is an UNSUPPORTED configuration.\n"
			"Do not request support, please upgrade your hardware/drivers first.",
			10.0f);
	}

	// CreateSurface turns Storage into an unordered access binding, so that flag is requested only
	// from level 11.0 on.
	m_null_target = CreateSurface(m_fl11 ? (GSTexture::Type::RenderTarget | GSTexture::Type::Feedback | GSTexture::Type::Storage) :
										   (GSTexture::Type::RenderTarget | GSTexture::Type::Feedback),
		1, 1, 1, GSTexture::Format::Color);
	return m_null_target != nullptr;
}

// Derives the feature flags from the feature level, the configuration and format queries, so m_dev
// and m_fl11 must be set first. The order inside matters too: depth_feedback and coverage_alpha
// read flags assigned a few lines above them.
void GSDevice11::SetFeatures()
{
	m_features.vs_expand = m_fl11 && !GSConfig.DisableVertexShaderExpand;
	m_features.texture_barrier = false;
	m_features.multidraw_fb_copy = GSConfig.OverrideTextureBarriers != 0;
	m_features.provoking_vertex_last = false;
	m_features.prefer_new_textures = false;
	m_features.framebuffer_fetch = false;
	m_features.test_and_sample_depth = m_fl11;
	// Both settings count: OverrideDepthFeedback at 2 has no effect while OverrideTextureBarriers
	// is 0.
	m_features.depth_feedback = m_features.multidraw_fb_copy && GSConfig.OverrideDepthFeedback == 2;
	// The vertex-shader index buffer, which AA1 triangle expansion needs.
	m_features.coverage_alpha = GSConfig.DeviceOptionBit && m_features.vs_expand && (m_features.texture_barrier || m_features.multidraw_fb_copy);
	m_max_texture_size = m_fl11 ? 16384 : 8192;

	const auto supports = [this](DXGI_FORMAT f, UINT bits) {
		UINT s = 0;
		// Every requested bit has to be there, not just one of them. Asked for render target and
		// blendable, a format that offers only the first is refused.
		return SUCCEEDED(m_dev->CheckFormatSupport(f, &s)) && (s & bits) == bits;
	};
	m_features.dxt_textures = supports(DXGI_FORMAT_BC1_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D) &&
							  supports(DXGI_FORMAT_BC2_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D) &&
							  supports(DXGI_FORMAT_BC3_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D);
	m_features.bptc_textures = supports(DXGI_FORMAT_BC7_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D);

	D3D11_FEATURE_DATA_D3D11_OPTIONS2 opts = {};
	// Rasterizer ordered views need the device options first. Only when those are present are the
	// two formats checked for typed unordered access, and either one can still switch the flag
	// off.
	m_features.rov = m_fl11 && SUCCEEDED(m_dev->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS2, &opts, sizeof(opts))) &&
					 opts.TypedUAVLoadAdditionalFormats && opts.ROVsSupported;
	if (m_features.rov)
		m_features.rov = supports(DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW) &&
						 supports(DXGI_FORMAT_R32_FLOAT, D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW);

	m_conservative_depth = m_fl11;
	m_rgba16_unorm_hw_blend =
		supports(DXGI_FORMAT_R16G16B16A16_UNORM, D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_BLENDABLE);

	const auto yn = [](bool b) { return b ? "Supported" : "Not Supported"; };
	Log::InfoFmt("D3D11: DXTn Texture Compression: {}", yn(m_features.dxt_textures));
	Log::InfoFmt("D3D11: BC6/7 Texture Compression: {}", yn(m_features.bptc_textures));
	Log::InfoFmt("D3D11: Conservative Depth: {}", yn(m_conservative_depth));
	Log::InfoFmt("D3D11: Depth Testing and Sampling: {}", yn(m_features.test_and_sample_depth));
	Log::InfoFmt("D3D11: RGBA16 UNORM Hardware Blending: {}", yn(m_rgba16_unorm_hw_blend));
	Log::InfoFmt("D3D11: Rasterizer Ordered Views: {}", yn(m_features.rov));
}

// Compiles the fixed shaders and creates the states and constant buffers that go with them. The
// first failure returns false, which makes Create fail, so after a true result every shader slot
// filled here is set.
bool GSDevice11::CreateConvertObjects()
{
	// POSITION takes bytes 0..15 and TEXCOORD 16..23, while COLOR starts at 28. Bytes 24..27 are
	// not read, so a vertex struct used with this layout needs four bytes of padding there.
	static constexpr D3D11_INPUT_ELEMENT_DESC layout[] = {
		{"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
		{"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
		{"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
	};

	std::optional<std::string> convert = GetShaderSource("shaders/dx11/convert.fx");
	if (!convert)
		return false;
	{
		ShaderMacroList vsm;
		vsm.AddMacro("VERTEX_SHADER", 1);
		if (!m_shader_cache.GetVertexShaderAndInputLayout(m_dev.get(), m_convert.vs.put(), m_convert.il.put(), layout, std::size(layout),
				*convert, vsm.GetMacroArray(), "vs_main"))
			return false;
	}
	for (u32 i = 0; i < ConvertShaderTable::Count; i++)
	{
		// Slot i holds the shader of table entry i, which lets a result of
		// ConvertShaderTable::IndexOf select from this array directly.
		ShaderMacroList m = ConvertShaderTable::Macros(i);
		m_convert.ps[i] = m_shader_cache.GetPixelShader(m_dev.get(), *convert, m.GetMacroArray(),
			ShaderConvertEntryName(ConvertShaderTable::Get(i).code));
		if (!m_convert.ps[i])
			return false;
	}

	std::optional<std::string> present = GetShaderSource("shaders/dx11/present.fx");
	if (!present)
		return false;
	if (!m_shader_cache.GetVertexShaderAndInputLayout(m_dev.get(), m_present.g.vs.put(), m_present.g.il.put(), layout, std::size(layout),
			*present, nullptr, "vs_main"))
		return false;
	for (size_t i = 0; i < m_present.ps.size(); i++)
	{
		// The enumerators of DisplayShader double as slot numbers, so the array has to have as
		// many slots as there are display shaders.
		m_present.ps[i] = m_shader_cache.GetPixelShader(m_dev.get(), *present, nullptr, DisplayShaderEntryName(static_cast<DisplayShader>(i)));
		if (!m_present.ps[i])
			return false;
	}
	// Sized after the CPU-side struct. Direct3D 11 wants constant buffers in multiples of 16
	// bytes, so a change to that struct has to keep to this.
	if (!CreateBuffer(sizeof(m_present.shadow), D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_present.g.cb.put()))
		return false;

	// The zeroed description switches depth and stencil off, for passes that write colour only.
	D3D11_DEPTH_STENCIL_DESC dsd = {};
	if (FAILED(m_dev->CreateDepthStencilState(&dsd, m_convert.dss.put())))
		return false;
	// Direct3D writes depth only while the depth test is enabled, so the test is on but always
	// passes.
	dsd.DepthEnable = 1;
	dsd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
	dsd.DepthFunc = D3D11_COMPARISON_ALWAYS;
	if (FAILED(m_dev->CreateDepthStencilState(&dsd, m_convert.dss_write.put())))
		return false;
	// One blend state for each combination of channels, with the mask as the index: bit 0 is red
	// and bit 3 alpha, so state 7 writes colour and leaves alpha alone.
	for (u8 mask = 0; mask < 16; mask++)
	{
		D3D11_BLEND_DESC bd = {};
		bd.RenderTarget[0].RenderTargetWriteMask = mask;
		if (FAILED(m_dev->CreateBlendState(&bd, m_convert.bs[mask].put())))
			return false;
	}

	if (!CreateBuffer(sizeof(m_merge.shadow), D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_merge.cb.put()))
		return false;
	std::optional<std::string> merge = GetShaderSource("shaders/dx11/merge.fx");
	if (!merge)
		return false;
	for (size_t i = 0; i < m_merge.ps.size(); i++)
	{
		// The slot number is part of the entry point's name: slot 2 is "ps_main2". The number of
		// slots must match the functions in the shader source, or creation fails.
		m_merge.ps[i] = m_shader_cache.GetPixelShader(m_dev.get(), *merge, nullptr, fmt::format("ps_main{}", i).c_str());
		if (!m_merge.ps[i])
			return false;
	}
	{
		D3D11_BLEND_DESC bd = {};
		D3D11_RENDER_TARGET_BLEND_DESC& rt = bd.RenderTarget[0];
		// Mixes colour by source alpha: at 0.25 the result is a quarter source and three quarters
		// target. Alpha itself is not mixed, the source value replaces the target's.
		rt = {1, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ZERO,
			D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
		if (FAILED(m_dev->CreateBlendState(&bd, m_merge.bs.put())))
			return false;
	}
	if (!CreateBuffer(sizeof(m_interlace.shadow), D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_interlace.cb.put()))
		return false;
	std::optional<std::string> interlace = GetShaderSource("shaders/dx11/interlace.fx");
	if (!interlace)
		return false;
	for (size_t i = 0; i < m_interlace.ps.size(); i++)
	{
		m_interlace.ps[i] = m_shader_cache.GetPixelShader(m_dev.get(), *interlace, nullptr, fmt::format("ps_main{}", i).c_str());
		if (!m_interlace.ps[i])
			return false;
	}
	if (!CreateBuffer(sizeof(m_shadeboost.shadow), D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_shadeboost.cb.put()))
		return false;
	std::optional<std::string> shadeboost = GetShaderSource("shaders/dx11/shadeboost.fx");
	if (!shadeboost)
		return false;
	m_shadeboost.ps = m_shader_cache.GetPixelShader(m_dev.get(), *shadeboost, nullptr, "ps_main");
	if (!m_shadeboost.ps)
		return false;

	for (size_t i = 0; i < m_primid_init_ps.size(); i++)
	{
		const std::string entry = fmt::format("ps_primid_image_init_{}", i);
		ShaderMacroList m;
		m.AddMacro("PIXEL_SHADER", 1);
		m.AddMacro("PRIMID_MAX", 16777215);
		m.AddMacro("PRIMID_MIN", -1);
		// The macro repeats the entry name between underscores, the same scheme
		// ConvertShaderTable::Macros uses, since these shaders come from the same convert.fx text.
		m.AddMacro("__" + entry + "__", 1);
		m_primid_init_ps[i] = m_shader_cache.GetPixelShader(m_dev.get(), *convert, m.GetMacroArray(), entry.c_str());
		if (!m_primid_init_ps[i])
			return false;
	}
	return true;
}

bool GSDevice11::CreateCASShaders()
{
	if (!CreateBuffer(48, D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_cas.cb.put()))
		return false;
	std::optional<std::string> cas = GetShaderSource("shaders/dx11/cas.hlsl");
	// Both shaders below are compiled from the text after this step, so its failure ends the setup
	// before anything is compiled.
	if (!cas || !BuildCASShaderSource(*cas))
		return false;
	ShaderMacroList sharpen;
	sharpen.AddMacro("CAS_SHARPEN_ONLY", "1");
	// The two shaders share source and entry point; the define alone makes this one the
	// sharpen-only variant.
	m_cas.sharpen = m_shader_cache.GetPixelShader(m_dev.get(), *cas, sharpen.GetMacroArray(), "ps_main");
	m_cas.upscale = m_shader_cache.GetPixelShader(m_dev.get(), *cas, nullptr, "ps_main");
	if (!m_cas.sharpen || !m_cas.upscale)
	{
		Log::ErrorFmt("D3D11: Failed to create CAS pixel shaders.");
		return false;
	}
	return true;
}

bool GSDevice11::CreateImGuiResources()
{
	std::optional<std::string> src = GetShaderSource("shaders/dx11/imgui.fx");
	if (!src)
	{
		Log::ErrorFmt("D3D11: Failed to read imgui.fx");
		return false;
	}
	// Position, texture coordinate and packed colour fill bytes 0..19 without a gap, which is the
	// 20-byte ImDrawVert that RenderImGui asserts.
	static constexpr D3D11_INPUT_ELEMENT_DESC layout[] = {
		{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
		{"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
		{"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
	};
	if (!m_shader_cache.GetVertexShaderAndInputLayout(m_dev.get(), m_imgui.g.vs.put(), m_imgui.g.il.put(), layout, std::size(layout), *src,
			nullptr, "vs_main") ||
		!(m_imgui.ps = m_shader_cache.GetPixelShader(m_dev.get(), *src, nullptr, "ps_main")))
	{
		Log::ErrorFmt("D3D11: Failed to compile ImGui shaders");
		return false;
	}
	D3D11_BLEND_DESC bd = {};
	// Colour is blended by source alpha. For alpha, ONE and INV_SRC_ALPHA add up coverage: 0.5
	// drawn over 0.5 gives 0.75.
	bd.RenderTarget[0] = {1, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_INV_SRC_ALPHA,
		D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
	const HRESULT hr = m_dev->CreateBlendState(&bd, m_imgui.bs.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D11: CreateImGuiResources(): CreateBlendState() failed: {:08X}", static_cast<u32>(hr));
		return false;
	}
	// 64 bytes hold the 4x4 float projection that RenderImGui uploads.
	if (!CreateBuffer(64, D3D11_BIND_CONSTANT_BUFFER, 0, 0, D3D11_USAGE_DEFAULT, m_imgui.g.cb.put()))
	{
		Log::ErrorFmt("D3D11: CreateImGuiResources(): Failed to create vertex constant buffer");
		return false;
	}
	return true;
}

// Releases everything the device owns, from users to providers. Textures go first, while the base
// class and the context still exist, then the surface and queries, then shaders, states and
// buffers. The destructor runs it again after an explicit call, so each step has to cope with
// members that are already empty.
void GSDevice11::Destroy()
{
	delete m_null_target;
	m_null_target = nullptr;
	Recycle(m_colclip_rt);
	m_colclip_rt = nullptr;
	ReleaseDepthCopy();
	GSDevice::Destroy();
	DestroySurface();
	DestroyTimestampQueries();
	DestroyStatisticsQueries();

	m_convert = {};
	m_present.g = {};
	m_present.ps = {};
	m_merge.ps = {};
	m_merge.cb.reset();
	m_merge.bs.reset();
	m_interlace.ps = {};
	m_interlace.cb.reset();
	m_shadeboost.ps.reset();
	m_shadeboost.cb.reset();
	m_fxaa_ps.reset();
	m_cas = {};
	// Clears the cached projection along with the buffer, so that the next device's fresh buffer
	// is filled on first use.
	m_imgui = {};
	m_date = {};
	m_primid_init_ps = {};
	m_expand_vb_srv.reset();
	m_vs_ib_srv.reset();
	m_vb.reset();
	m_ib.reset();
	m_expand_vb.reset();
	m_expand_ib.reset();
	m_vs_ib.reset();
	m_vs_cb.reset();
	m_vs_push_cb.reset();
	m_ps_cb.reset();
	m_vs.clear();
	m_ps.clear();
	m_ps_ss.clear();
	m_om_dss.clear();
	m_om_bs.clear();
	m_rs.reset();
	m_state = {};
	m_shader_cache.Close();
	// Context, device and factory go last because the steps above still use them;
	// DestroyStatisticsQueries, for instance, ends an open query on the context.
	m_ctx.reset();
	m_dev.reset();
	m_dxgi_factory.reset();
}

// Creates the chain for the window in m_window_info, which must be a Win32 window with a handle.
// It reads m_vsync_mode and the configuration, so both have to be up to date before the call. On
// failure no chain is left and the function returns false.
bool GSDevice11::CreateSwapChain()
{
	if (m_window_info.type != WindowInfo::Type::Win32 || !m_window_info.window_handle)
		return false;
	// Exclusive fullscreen needs DXGI outputs, which this platform lacks:
	// the chain is always windowed.
	m_is_exclusive_fullscreen = false;
	m_using_flip_model_swap_chain = !GSConfig.UseBlitSwapChain;

	DXGI_SWAP_CHAIN_DESC1 desc = {};
	desc.Width = m_window_info.surface_width;
	desc.Height = m_window_info.surface_height;
	desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	desc.SampleDesc = {1, 0};
	desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
	// Mailbox gets a third buffer, so a finished frame can be replaced while another waits to be
	// shown. SetVSyncMode rebuilds the chain when this number changes.
	desc.BufferCount = m_vsync_mode == GSVSyncMode::Mailbox ? 3 : 2;
	desc.Scaling = DXGI_SCALING_STRETCH;
	desc.SwapEffect = m_using_flip_model_swap_chain ? DXGI_SWAP_EFFECT_FLIP_DISCARD : DXGI_SWAP_EFFECT_DISCARD;
	// DXGI accepts the tearing flag only on flip-model chains. The result is kept because
	// ResizeBuffers and Present have to use flags that match the ones at creation.
	m_using_allow_tearing = m_allow_tearing_supported && m_using_flip_model_swap_chain;
	desc.Flags = m_using_allow_tearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;

	Log::InfoFmt("D3D11: Creating a {}x{} {} windowed swap chain", desc.Width, desc.Height,
		m_using_flip_model_swap_chain ? "flip-discard" : "discard");
	HRESULT hr = m_dxgi_factory->CreateSwapChainForHwnd(m_dev.get(), m_window_info.window_handle, &desc, nullptr, nullptr, m_swap_chain.put());
	// Falls back to the older blit model once. The tearing flag has to go with it, and both
	// members are updated so that later presents and resizes match the chain that really exists.
	if (FAILED(hr) && m_using_flip_model_swap_chain)
	{
		Log::WarningFmt("D3D11: Failed to create a flip-discard swap chain, trying discard.");
		desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
		desc.Flags = 0;
		m_using_flip_model_swap_chain = false;
		m_using_allow_tearing = false;
		hr = m_dxgi_factory->CreateSwapChainForHwnd(m_dev.get(), m_window_info.window_handle, &desc, nullptr, nullptr, m_swap_chain.put());
	}
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D11: CreateSwapChainForHwnd failed: 0x{:08X}", static_cast<u32>(hr));
		return false;
	}
	// Alt+Enter is the host's, not DXGI's.
	hr = m_dxgi_factory->MakeWindowAssociation(m_window_info.window_handle, DXGI_MWA_NO_WINDOW_CHANGES);
	// Not fatal: the chain works, but Alt+Enter may still be handled by DXGI.
	if (FAILED(hr))
		Log::InfoColourFmt(Color_Red, "D3D11: MakeWindowAssociation() to disable ALT+ENTER failed: {:08X}", static_cast<u32>(hr));

	if (!CreateSwapChainRTV())
	{
		m_swap_chain_rtv.reset();
		m_swap_chain.reset();
		m_is_exclusive_fullscreen = false;
		return false;
	}
	// Shows one cleared frame at once, so the window does not keep undefined contents until the
	// first real present.
	static constexpr float clear[4] = {};
	m_ctx->ClearRenderTargetView(m_swap_chain_rtv.get(), clear);
	m_swap_chain->Present(0, m_using_allow_tearing ? DXGI_PRESENT_ALLOW_TEARING : 0);
	return true;
}

// Makes the render target view of back buffer 0 and copies the buffer's real size into
// m_window_info. The buffer reference is dropped on return, leaving the view as the holder. Needs
// an existing chain and an empty m_swap_chain_rtv.
bool GSDevice11::CreateSwapChainRTV()
{
	ComPtr<ID3D11Texture2D> buffer;
	HRESULT hr = m_swap_chain->GetBuffer(0, buffer.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D11: GetBuffer for RTV failed: 0x{:08X}", static_cast<u32>(hr));
		return false;
	}
	D3D11_TEXTURE2D_DESC desc;
	buffer->GetDesc(&desc);
	hr = m_dev->CreateRenderTargetView(buffer.get(), nullptr, m_swap_chain_rtv.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D11: CreateRenderTargetView for swap chain failed: 0x{:08X}", static_cast<u32>(hr));
		return false;
	}
	m_window_info.surface_width = desc.Width;
	m_window_info.surface_height = desc.Height;
	Log::DevInfoFmt("D3D11: Swap chain buffer size: {}x{}", desc.Width, desc.Height);
	return true;
}

// The view goes first since it holds a reference to a back buffer. DXGI does not allow a chain to
// be released in fullscreen state, so that state is left before the reset. Without a chain this
// does nothing harmful, which lets other methods call it freely.
void GSDevice11::DestroySurface()
{
	m_swap_chain_rtv.reset();
	if (m_swap_chain)
	{
		int fullscreen = 0;
		if (SUCCEEDED(m_swap_chain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen)
			m_swap_chain->SetFullscreenState(0, nullptr);
	}
	m_swap_chain.reset();
	m_is_exclusive_fullscreen = false;
}

// The old chain is released before the new window is acquired, because a window can carry just one
// flip-model chain. If a step fails, the device stays without a chain.
bool GSDevice11::UpdateWindow()
{
	DestroySurface();
	if (!AcquireWindow(false))
		return false;
	if (m_window_info.type == WindowInfo::Type::Surfaceless)
		return true;
	if (!CreateSwapChain())
	{
		Log::ErrorFmt("D3D11: Failed to create swap chain on updated window");
		return false;
	}
	return true;
}

void GSDevice11::ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale)
{
	if (!m_swap_chain || m_is_exclusive_fullscreen)
		return;
	// Stored before the size test, so a change of scale alone is kept although the buffers stay as
	// they are.
	m_window_info.surface_scale = new_window_scale;
	if (m_window_info.surface_width == new_window_width && m_window_info.surface_height == new_window_height)
		return;
	// ResizeBuffers fails while a back buffer is still referenced, and this view references one.
	m_swap_chain_rtv.reset();
	// The stand-in cannot read the window's size, so it is passed rather
	// than left for DXGI to find.
	const HRESULT hr = m_swap_chain->ResizeBuffers(0, new_window_width, new_window_height, DXGI_FORMAT_UNKNOWN,
		m_using_allow_tearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0);
	if (FAILED(hr))
		Log::ErrorFmt("D3D11: ResizeBuffers() failed: 0x{:08X}", static_cast<u32>(hr));
	// Tried even if the resize failed: the chain then still has its old buffers, and the view and
	// the recorded size follow those.
	if (!CreateSwapChainRTV())
	{
		ReportAssertionFailure(AssertionSource::GSDevice11, __LINE__, "GSDevice11::ResizeWindow",
			"Failed to recreate swap chain RTV after resize");
		// A chain without a back-buffer view cannot be drawn into: drop it,
		// so that presents are skipped rather than drawn through nothing.
		DestroySurface();
	}
}

// Prepares the back buffer as render target. On FrameSkipped nothing has been bound or cleared,
// and queries that are open keep running into the next frame.
GSDevice::PresentResult GSDevice11::BeginPresent(bool frame_skip)
{
	if (frame_skip || !m_swap_chain || !m_swap_chain_rtv)
		return PresentResult::FrameSkipped;
	// In FIFO mode the timing ends here, before the back buffer is touched, since that may have to
	// wait for a free buffer and would count as GPU time. In the other modes EndPresent closes it,
	// so the interval includes ImGui.
	if (m_gpu_timing_enabled && m_vsync_mode == GSVSyncMode::FIFO)
		PopTimestampQuery();
	if (m_gpu_stats_enabled)
		PopStatisticsQuery();

	static constexpr float clear[4] = {};
	m_ctx->ClearRenderTargetView(m_swap_chain_rtv.get(), clear);
	ID3D11RenderTargetView* rtv = m_swap_chain_rtv.get();
	m_ctx->OMSetRenderTargets(1, &rtv, nullptr);
	// The target was set directly on the context, so the mirror is brought in line by hand: old
	// views and textures are dropped, and the back buffer becomes view 0.
	for (auto& v : m_state.views)
		v.reset();
	m_state.textures = {};
	// Attach takes over a reference without adding one, so one is added here; otherwise releasing
	// the mirror would take away the reference m_swap_chain_rtv holds.
	rtv->AddRef();
	m_state.views[0] = ComPtr<ID3D11View>::Attach(rtv);
	g_perfmon.Put(GSPerfMon::RenderPasses, 1);

	const GSTexture::Size size = GetWindowSize();
	// Viewport and scissor are sent only when they differ from the mirror, which must be updated
	// together with the context each time.
	if (m_state.viewport != size)
	{
		m_state.viewport = size;
		const D3D11_VIEWPORT vp = {0, 0, static_cast<float>(size.x), static_cast<float>(size.y), 0.0f, 1.0f};
		m_ctx->RSSetViewports(1, &vp);
	}
	const GSRect sc = {0, 0, size.x, size.y};
	if (m_state.scissor != sc)
	{
		m_state.scissor = sc;
		const D3D11_RECT r = {0, 0, size.x, size.y};
		m_ctx->RSSetScissorRects(1, &r);
	}
	return PresentResult::OK;
}

// Draws the ImGui frame into the target that is bound already. It borrows the streaming vertex and
// index buffers of normal drawing and goes through the state setters, so m_state stays correct for
// what follows.
void GSDevice11::RenderImGui()
{
	const ImDrawData* dd = RenderImGuiFrame();
	if (!dd)
		return;

	const float w = static_cast<float>(m_window_info.surface_width), h = static_cast<float>(m_window_info.surface_height);
	// Maps window pixels to clip space with y pointing down: for a width of 1920, x = 0 gives -1,
	// 960 gives 0 and 1920 gives 1, while y = 0 gives 1, the top edge. It changes only with the
	// window size, so the upload is skipped while it equals the cached copy.
	const float projection[4][4] = {{2.0f / w, 0, 0, 0}, {0, -2.0f / h, 0, 0}, {0, 0, 0.5f, 0}, {-1.0f, 1.0f, 0.5f, 1.0f}};
	if (std::memcmp(projection, m_imgui.projection, sizeof(projection)) != 0)
	{
		std::memcpy(m_imgui.projection, projection, sizeof(projection));
		m_ctx->UpdateSubresource(m_imgui.g.cb.get(), 0, nullptr, projection, 0, 0);
	}

	// Vertex buffer and stride are put back at the end; the other states set below are not.
	ID3D11Buffer* const saved_vb = m_state.vertex_buffer;
	const u32 saved_stride = m_state.vb_stride;
	constexpr u32 stride = sizeof(ImDrawVert);
	static_assert(stride == 20);
	IASetVertexBuffer(m_vb.get(), stride);
	IASetInputLayout(m_imgui.g.il.get());
	IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	VSSetShader(m_imgui.g.vs.get(), m_imgui.g.cb.get());
	PSSetShader(m_imgui.ps.get(), nullptr);
	OMSetBlendState(m_imgui.bs.get(), 0);
	OMSetDepthStencilState(m_convert.dss.get(), 0);
	PSSetSamplerState(m_convert.ln.get());

	for (int n = 0; n < dd->CmdListsCount; n++)
	{
		const ImDrawList* list = dd->CmdLists[n];
		const u32 size = static_cast<u32>(list->VtxBuffer.Size) * stride;
		// A list larger than the whole buffer can never fit and is left out, while the others are
		// still drawn.
		if (size > VERTEX_BUFFER_SIZE)
			continue;
		// One bound for the buffer, as every other upload into it keeps.
		D3D11_MAP type = D3D11_MAP_WRITE_NO_OVERWRITE;
		// Rounds up to a whole vertex, because draws address the buffer in vertices: an end of 64
		// gives vertex 4, which is byte 80. NO_OVERWRITE promises the driver that bytes the GPU
		// may still read are left alone, which holds since writing starts behind them.
		u32 start = (m_vb_end + stride - 1) / stride;
		if (static_cast<u64>(start) * stride + size > VERTEX_BUFFER_SIZE)
		{
			start = 0;
			// A discard hands out fresh memory, so restarting at 0 does not disturb draws in
			// flight.
			type = D3D11_MAP_WRITE_DISCARD;
		}
		D3D11_MAPPED_SUBRESOURCE m;
		if (FAILED(m_ctx->Map(m_vb.get(), 0, type, 0, &m)))
			continue;
		std::memcpy(static_cast<u8*>(m.pData) + static_cast<size_t>(start) * stride, list->VtxBuffer.Data, size);
		m_ctx->Unmap(m_vb.get(), 0);
		// The next upload starts at a multiple of 32 bytes: three vertices from byte 80 end at
		// 140, and the mark moves to 160. The minimum keeps the rounding from passing the buffer's
		// end.
		m_vb_end = std::min<u32>(((start * stride + size) + 31u) & ~31u, VERTEX_BUFFER_SIZE);
		static_assert(sizeof(ImDrawIdx) == sizeof(u16));
		if (!IAUploadIndices(list->IdxBuffer.Data, static_cast<u32>(list->IdxBuffer.Size)))
			continue;
		PSUpdateShaderState();
		for (const ImDrawCmd& cmd : list->CmdBuffer)
		{
			const ImVec4& clip = cmd.ClipRect;
			// An empty or inverted rectangle shows nothing, so the draw is saved.
			if (clip.z <= clip.x || clip.w <= clip.y)
				continue;
			const GSRect sc = {static_cast<int>(clip.x), static_cast<int>(clip.y), static_cast<int>(clip.z), static_cast<int>(clip.w)};
			if (m_state.scissor != sc)
			{
				m_state.scissor = sc;
				const D3D11_RECT r = {sc.left, sc.top, sc.right, sc.bottom};
				m_ctx->RSSetScissorRects(1, &r);
			}
			PSSetShaderResourceView(0, static_cast<ID3D11ShaderResourceView*>(cmd.GetTexID()));
			// Repeated for each command, because each can bring its own texture.
			PSUpdateShaderState();
			// Offsets in a command are relative to its list. The index offset is added to where
			// IAUploadIndices put the list, and the vertex offset to the list's first vertex in
			// m_vb: with start 4 and VtxOffset 0, index 2 reads vertex 6.
			m_ctx->DrawIndexed(cmd.ElemCount, m_index.start + cmd.IdxOffset, static_cast<int32_t>(start + cmd.VtxOffset));
		}
		g_perfmon.Put(GSPerfMon::DrawCalls, list->CmdBuffer.Size);
	}
	IASetVertexBuffer(saved_vb, saved_stride);
}

// Finishes the frame. The order is fixed: ImGui needs the back buffer still bound, the queries are
// closed before the present, and the new ones begin after it, so an interval does not include the
// present call itself.
void GSDevice11::EndPresent()
{
	RenderImGui();
	if (m_gpu_timing_enabled && m_vsync_mode != GSVSyncMode::FIFO)
		PopTimestampQuery();
	if (m_gpu_stats_enabled)
		PopStatisticsQuery();
	OMUnbindRenderTargets();
	if (m_swap_chain)
	{
		const UINT sync = m_vsync_mode == GSVSyncMode::FIFO ? 1 : 0;
		// DXGI allows the tearing flag only with a sync interval of 0 and on a chain created with
		// it. Mailbox also presents with interval 0 but never asks for tearing.
		const UINT flags = (m_vsync_mode == GSVSyncMode::Disabled && m_using_allow_tearing) ? DXGI_PRESENT_ALLOW_TEARING : 0;
		m_swap_chain->Present(sync, flags);
	}
	// Starts the next interval only if queries exist and the ring has a free slot. With all slots
	// waiting for results the frame goes unmeasured, as reusing a slot would lose its result.
	if (m_gpu_timing_enabled && !m_timestamp_query_started && m_timestamp_queries[0][0] &&
		m_waiting_timestamp_queries < NUM_TIMESTAMP_QUERIES)
	{
		// Query 0 brackets the interval and is begun; the timestamp in slot 1 has no beginning,
		// End alone records it.
		m_ctx->Begin(m_timestamp_queries[m_write_timestamp_query][0].get());
		m_ctx->End(m_timestamp_queries[m_write_timestamp_query][1].get());
		m_timestamp_query_started = true;
	}
	if (m_gpu_stats_enabled && !m_stats_query_started && m_stats_queries[0] && m_waiting_stats_queries < NUM_TIMESTAMP_QUERIES)
	{
		m_ctx->Begin(m_stats_queries[m_write_stats_query].get());
		m_stats_query_started = true;
	}
}

void GSDevice11::SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle)
{
	m_allow_present_throttle = allow_present_throttle;
	if (mode == m_vsync_mode)
		return;
	// The buffer count follows mailbox, so only changes to or from it need
	// a new chain.
	const bool rebuild = (mode == GSVSyncMode::Mailbox) != (m_vsync_mode == GSVSyncMode::Mailbox);
	// Set before the rebuild, since CreateSwapChain takes the buffer count from it. Going from
	// FIFO to Disabled keeps the chain, from FIFO to Mailbox replaces it.
	m_vsync_mode = mode;
	if (m_swap_chain && rebuild)
	{
		DestroySurface();
		if (!CreateSwapChain())
			ReportAssertionFailure(AssertionSource::GSDevice11, __LINE__, "GSDevice11::SetVSyncMode",
				"D3D11: Failed to recreate swap chain after vsync change.");
	}
}

std::string GSDevice11::GetDriverInfo() const
{
	std::string ret;
	switch (m_feature_level)
	{
		case D3D_FEATURE_LEVEL_10_0: ret = "D3D_FEATURE_LEVEL_10_0"; break;
		case D3D_FEATURE_LEVEL_11_0: ret = "D3D_FEATURE_LEVEL_11_0"; break;
		default: ret = "Unknown Feature Level"; break;
	}
	ret += "\n";
	if (m_dxgi_factory)
	{
		// Falls back to the first adapter when the configured name is empty or not found, so the
		// text can describe another card than the one configured.
		ComPtr<IDXGIAdapter1> adapter = D3D::GetChosenOrFirstAdapter(m_dxgi_factory.get(), GSConfig.Adapter);
		DXGI_ADAPTER_DESC1 desc;
		if (adapter && SUCCEEDED(adapter->GetDesc1(&desc)))
		{
			ret += fmt::format("VID: 0x{:04X} PID: 0x{:04X}\n", desc.VendorId, desc.DeviceId);
			ret += D3D::GetAdapterName(adapter.get());
			ret += "\n";
			const std::string version = D3D::GetDriverVersionFromLUID(desc.AdapterLuid);
			if (!version.empty())
				ret += "Driver Version: " + version;
		}
	}
	return ret;
}

// Fills each slot of the ring with a disjoint query at 0 and timestamps after it, 1 for the start
// and 2 for the end. If one cannot be created, all are dropped. The first interval begins at once
// instead of waiting for the next EndPresent.
bool GSDevice11::CreateTimestampQueries()
{
	for (auto& frame : m_timestamp_queries)
	{
		for (size_t j = 0; j < frame.size(); j++)
		{
			const D3D11_QUERY_DESC qd = {j == 0 ? D3D11_QUERY_TIMESTAMP_DISJOINT : D3D11_QUERY_TIMESTAMP, 0};
			if (FAILED(m_dev->CreateQuery(&qd, frame[j].put())))
			{
				m_timestamp_queries = {};
				return false;
			}
		}
	}
	if (!m_timestamp_query_started && m_waiting_timestamp_queries < NUM_TIMESTAMP_QUERIES)
	{
		m_ctx->Begin(m_timestamp_queries[m_write_timestamp_query][0].get());
		m_ctx->End(m_timestamp_queries[m_write_timestamp_query][1].get());
		m_timestamp_query_started = true;
	}
	return true;
}

void GSDevice11::DestroyTimestampQueries()
{
	m_timestamp_queries = {};
	m_read_timestamp_query = m_write_timestamp_query = m_waiting_timestamp_queries = 0;
	m_timestamp_query_started = false;
}

// Collects finished timings, then closes the open interval. The read position is the oldest
// waiting slot and the write position the open one. As the interval is closed after the loop, its
// own result is picked up by a later call at the earliest.
void GSDevice11::PopTimestampQuery()
{
	while (m_waiting_timestamp_queries > 0)
	{
		auto& q = m_timestamp_queries[m_read_timestamp_query];
		D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint;
		// Does not wait or flush: a result that is not ready stays in the ring. Results finish in
		// order, so the loop can stop at the first one.
		if (m_ctx->GetData(q[0].get(), &disjoint, sizeof(disjoint), D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK)
			break;
		// The GPU clock was interrupted or changed its rate, so the ticks cannot be turned into
		// time. The ring starts over at slot 0, and results still waiting in it are given up.
		if (disjoint.Disjoint)
		{
			Log::DevInfoFmt("D3D11: GPU timing disjoint, resetting.");
			m_read_timestamp_query = m_write_timestamp_query = m_waiting_timestamp_queries = 0;
			m_timestamp_query_started = false;
			break;
		}
		u64 start = 0, end = 0;
		if (m_ctx->GetData(q[1].get(), &start, sizeof(start), D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK ||
			m_ctx->GetData(q[2].get(), &end, sizeof(end), D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK)
			break;
		// Frequency is in ticks per second, so a thousandth of it is ticks per millisecond: 50000
		// ticks at 25 MHz add 2 ms. Slots are summed until GetAndResetAccumulatedGPUTime fetches
		// them.
		m_accumulated_gpu_time += static_cast<float>(static_cast<double>(end - start) / (static_cast<double>(disjoint.Frequency) / 1000.0));
		m_waiting_timestamp_queries--;
		m_read_timestamp_query = (m_read_timestamp_query + 1) % NUM_TIMESTAMP_QUERIES;
	}
	if (m_timestamp_query_started)
	{
		// The end timestamp has to lie inside the disjoint bracket, so query 2 is ended before
		// query 0.
		m_ctx->End(m_timestamp_queries[m_write_timestamp_query][2].get());
		m_ctx->End(m_timestamp_queries[m_write_timestamp_query][0].get());
		m_timestamp_query_started = false;
		m_waiting_timestamp_queries++;
		m_write_timestamp_query = (m_write_timestamp_query + 1) % NUM_TIMESTAMP_QUERIES;
	}
}

// Asking for the current state succeeds without doing anything. If the queries cannot be created
// the flag goes back to off, so the present code does not use empty slots.
bool GSDevice11::SetGPUTimingEnabled(bool enabled)
{
	if (m_gpu_timing_enabled == enabled)
		return true;
	m_gpu_timing_enabled = enabled;
	if (enabled)
	{
		if (!CreateTimestampQueries())
		{
			m_gpu_timing_enabled = false;
			return false;
		}
		return true;
	}
	DestroyTimestampQueries();
	return true;
}

float GSDevice11::GetAndResetAccumulatedGPUTime()
{
	return std::exchange(m_accumulated_gpu_time, 0.0f);
}

// Works like PopTimestampQuery with a single query per slot: finished results are added to the
// totals, then the open query is closed and the write position moves on.
void GSDevice11::PopStatisticsQuery()
{
	while (m_waiting_stats_queries > 0)
	{
		D3D11_QUERY_DATA_PIPELINE_STATISTICS st;
		// Flag 0 lets the call flush pending commands, unlike the timing queries; it still does
		// not wait for the result.
		if (m_ctx->GetData(m_stats_queries[m_read_stats_query].get(), &st, sizeof(st), 0) != S_OK)
			break;
		m_vs_invocations += st.VSInvocations;
		m_ps_invocations += st.PSInvocations;
		m_waiting_stats_queries--;
		m_read_stats_query = (m_read_stats_query + 1) % NUM_TIMESTAMP_QUERIES;
	}
	if (m_stats_query_started)
	{
		m_ctx->End(m_stats_queries[m_write_stats_query].get());
		m_stats_query_started = false;
		m_waiting_stats_queries++;
		m_write_stats_query = (m_write_stats_query + 1) % NUM_TIMESTAMP_QUERIES;
	}
}

void GSDevice11::DestroyStatisticsQueries()
{
	// An open query is ended before it is released. The test for m_ctx covers a second Destroy,
	// when the context is already gone.
	if (m_stats_query_started && m_ctx)
		m_ctx->End(m_stats_queries[m_write_stats_query].get());
	m_stats_queries = {};
	m_read_stats_query = m_write_stats_query = m_waiting_stats_queries = 0;
	m_stats_query_started = false;
}

bool GSDevice11::SetGPUStatisticsEnabled(bool enabled)
{
	if (m_gpu_stats_enabled == enabled)
		return true;
	if (!enabled)
	{
		DestroyStatisticsQueries();
		m_gpu_stats_enabled = false;
		return true;
	}
	// The flag is set only after all queries exist, so a failure leaves statistics off with an
	// empty ring.
	for (auto& q : m_stats_queries)
	{
		const D3D11_QUERY_DESC qd = {D3D11_QUERY_PIPELINE_STATISTICS, 0};
		if (FAILED(m_dev->CreateQuery(&qd, q.put())))
		{
			m_stats_queries = {};
			return false;
		}
	}
	m_gpu_stats_enabled = true;
	// Counting starts with the current frame rather than after the next present.
	if (!m_stats_query_started && m_waiting_stats_queries < NUM_TIMESTAMP_QUERIES)
	{
		m_ctx->Begin(m_stats_queries[m_write_stats_query].get());
		m_stats_query_started = true;
	}
	return true;
}

// Reading clears the totals, so two callers would each see only part of the counts.
void GSDevice11::GetAndResetGPUStatistics(u64& vs_invocations, u64& ps_invocations)
{
	vs_invocations = std::exchange(m_vs_invocations, 0);
	ps_invocations = std::exchange(m_ps_invocations, 0);
}

// Debug annotations come only with a debug device's annotation object,
// which the stand-in has none of.
void GSDevice11::PushDebugGroup(const char* fmt, ...)
{
	(void)fmt;
}

void GSDevice11::PopDebugGroup()
{
}

void GSDevice11::InsertDebugMessage(int category, const char* fmt, ...)
{
	(void)category, (void)fmt;
}

// Translates the type bits into bind flags and creates the texture without initial data. Each
// surface can be read by shaders; render target, depth and storage bindings are added by bit.
// Returns null after logging on failure.
GSTexture* GSDevice11::CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format)
{
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = static_cast<UINT>(width);
	desc.Height = static_cast<UINT>(height);
	desc.MipLevels = static_cast<UINT>(levels);
	desc.ArraySize = 1;
	desc.Format = GSTexture11::GetDXGIFormat(format);
	desc.SampleDesc = {1, 0};
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	const u8 bits = static_cast<u8>(type);
	if (bits & static_cast<u8>(GSTexture::Type::RenderTarget))
		desc.BindFlags |= D3D11_BIND_RENDER_TARGET;
	if (bits & static_cast<u8>(GSTexture::Type::DepthStencil))
		desc.BindFlags |= D3D11_BIND_DEPTH_STENCIL;
	if (bits & static_cast<u8>(GSTexture::Type::Storage))
		desc.BindFlags |= D3D11_BIND_UNORDERED_ACCESS;
	// Direct3D generates mips only for textures that can also be render targets, which
	// block-compressed formats cannot be. The test is for plain Texture exactly, so a render
	// target with several levels does not get the flag.
	if (type == GSTexture::Type::Texture && levels > 1 && !GSTexture::IsCompressedFormat(format))
	{
		desc.BindFlags |= D3D11_BIND_RENDER_TARGET;
		desc.MiscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
	}
	ComPtr<ID3D11Texture2D> tex;
	// The size test comes first and keeps a negative value, huge once cast to unsigned, from
	// reaching Direct3D.
	if (width <= 0 || height <= 0 || FAILED(m_dev->CreateTexture2D(&desc, nullptr, tex.put())))
	{
		Log::ErrorFmt("D3D11: Failed to allocate {}x{} surface", width, height);
		return nullptr;
	}
	// The caller owns the object, which shares the device and context and takes over the texture.
	return new GSTexture11(m_dev, m_ctx, std::move(tex), desc, type, format);
}

GSDownloadTexture* GSDevice11::CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format)
{
	// release() passes ownership to the caller as a plain pointer.
	return GSDownloadTexture11::Create(m_dev, m_ctx, width, height, format).release();
}

void GSDevice11::ClearSamplerCache()
{
	// Drops only the samplers cached for draws; the linear and point samplers in m_convert stay.
	m_ps_ss.clear();
}
