// SMAA in the Direct3D 11 device's FXAA pass: the switches, the replacement
// of the pass, the shaders, tables and states it draws with, and the three
// passes themselves, which borrow the device's pipeline and give it back.

#include "src/gs/QvgsSmaa.h"
#include "src/gs/QvgsSmaaTables.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/DX11/D3D.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "GS/Renderers/DX11/GSTexture11.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Util/GSConfig.h"

#include "common/EnvironmentSwitches.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/PathUtil.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/d3d11.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <optional>
#include <type_traits>


namespace
{
	// Atomic, so these can be set and read from a thread other than the one that draws. A frame
	// enters through qvgsSmaaDoFXAA or doVulkanFXAA, which count it and then use the enabled flag
	// and the failure latch to choose between the SMAA passes, an unchanged copy and the device's
	// own FXAA. The objects the Direct3D 11 passes draw with sit in s_res, which has no lock.
	std::atomic<bool> s_smaaEnabled{false};
	// A latch: the first failure on a valid source sets it, and only qvgsSetSmaa(true) clears it.
	// While it is set SMAA is not attempted, so a shader that cannot be built is not compiled
	// again for each frame and the error is logged once.
	std::atomic<bool> s_smaaFailed{false};
	std::atomic<float> s_smaaThreshold{0.1f};
	// Counted on entry to the replacement, before the enabled flag is read, so it also grows for
	// frames that end up as plain FXAA or a copy.
	std::atomic<uint64_t> s_passFrames{0};

	// These must match the layout of the byte tables: the area table has two bytes a texel, 160 *
	// 560 * 2 = 179200, and the search table one, 64 * 16 = 1024.
	constexpr UINT kAreaWidth = 160, kAreaHeight = 560, kSearchWidth = 64, kSearchHeight = 16;

	// Entry points and register layout of the passes.
	// QVGS_VK: Vulkan's bindings (the samplers at 0 and 1, the textures
	// after them) and its clip space, whose y points down.
	constexpr const char* kWrapper = R"(
#ifdef QVGS_VK
#define QVGS_BIND(n) [[vk::binding(n, 0)]]
#define QVGS_CLIP_Y 2.0
#else
#define QVGS_BIND(n)
#define QVGS_CLIP_Y -2.0
#endif
QVGS_BIND(2) Texture2D g_t0 : register(t0);
QVGS_BIND(3) Texture2D g_t1 : register(t1);
QVGS_BIND(4) Texture2D g_t2 : register(t2);
struct VSOut
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};
VSOut vs_tri(uint id : SV_VertexID)
{
	VSOut o;
	o.t = float2((id << 1) & 2, id & 2);
	o.p = float4(o.t * float2(2.0, QVGS_CLIP_Y) + float2(-1.0, -0.5 * QVGS_CLIP_Y), 0.0, 1.0);
	return o;
}
float4 ps_edge(VSOut i) : SV_Target
{
	float4 off[3];
	SMAAEdgeDetectionVS(i.t, off);
	return float4(SMAALumaEdgeDetectionPS(i.t, off, g_t0), 0.0, 0.0);
}
#ifdef QVGS_VK
// The edges with the marks the Vulkan passes test: depth 0 where the weights
// run, 0.5 where only the blending does.
float4 ps_edge_marks(VSOut i, out float depth : SV_Depth) : SV_Target
{
	float4 off[3];
	SMAAEdgeDetectionVS(i.t, off);
	bool own;
	float2 edges = SMAALumaEdgeMarksPS(i.t, off, g_t0, own);
	depth = own ? 0.0 : 0.5;
	return float4(edges, 0.0, 0.0);
}
// The source where the blending leaves a pixel as it is.
float4 ps_copy(VSOut i) : SV_Target
{
	return SMAAPoint(g_t0, i.t);
}
#endif
float4 ps_weights(VSOut i) : SV_Target
{
	float2 pix;
	float4 off[3];
	SMAABlendingWeightCalculationVS(i.t, pix, off);
	return SMAABlendingWeightCalculationPS(i.t, pix, off, g_t0, g_t1, g_t2, float4(0.0, 0.0, 0.0, 0.0));
}
float4 ps_blend(VSOut i) : SV_Target
{
	float4 off;
	SMAANeighborhoodBlendingVS(i.t, off);
	return SMAANeighborhoodBlendingPS(i.t, off, g_t0, g_t1);
}
)";

	// Everything the passes draw with. The device is held so that a new one
	// can never take the old one's address while its objects are kept.
	struct QvgsSmaaResources
	{
		ComPtr<ID3D11Device> device;
		// The size and threshold the shaders and targets were built for, compared in
		// qvgsSmaaPrepare. Zero sizes match no request, because that function turns away sizes
		// below 1.
		int width = 0, height = 0;
		float threshold = 0.0f;
		ComPtr<ID3D11VertexShader> vsTri;
		// psEdge doubles as the mark that the size-dependent set is complete: it is cleared before
		// a rebuild and filled only after the last target exists.
		ComPtr<ID3D11PixelShader> psEdge, psWeights, psBlend;
		ComPtr<ID3D11Texture2D> areaTex, searchTex;
		ComPtr<ID3D11ShaderResourceView> areaTexture, searchTexture;
		ComPtr<ID3D11Texture2D> edgesTex, blendTex;
		ComPtr<ID3D11ShaderResourceView> edgesSrv, blendSrv;
		ComPtr<ID3D11RenderTargetView> edgesRtv, blendRtv;
		ComPtr<ID3D11SamplerState> linearSampler, pointSampler;
		ComPtr<ID3D11RasterizerState> rasterizer;
		ComPtr<ID3D11DepthStencilState> depthStencil;
		// Created last of the fixed objects, and tested by qvgsSmaaPrepare as the sign that the
		// others exist.
		ComPtr<ID3D11BlendState> blend;
		// The library text without the entry points, kept so that a new size or threshold compiles
		// again without reading the file.
		std::string shaderSource;
	};
	// Only the GS thread touches it.
	QvgsSmaaResources s_res;

	// A switch read as a number, with an empty or non-finite value counting as
	// unset; others are held to the range the shader library takes.
	std::optional<int> intSwitch(const char* name, int most)
	{
		const std::optional<std::string> v = envsw::value(name);
		if (!v || v->empty())
			return std::nullopt;
		// The text is known to be present here, so the 0.0 default does not stand for an unset
		// switch; callers can tell a switch set to 0 from one that is absent.
		const double x = envsw::real(name, 0.0);
		if (!std::isfinite(x))
			return std::nullopt;
		// Clamped before the cast, since converting a double outside int's range is undefined. The
		// cast drops the fraction: with most = 112, "200" gives 112, "-3" gives 0 and "7.9" gives
		// 7.
		return static_cast<int>(std::clamp(x, 0.0, static_cast<double>(most)));
	}

	bool makeTable(ID3D11Device* dev, UINT width, UINT height, DXGI_FORMAT format, const uint8_t* bytes, ComPtr<ID3D11Texture2D>& tex,
		ComPtr<ID3D11ShaderResourceView>& view)
	{
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = width;
		d.Height = height;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = format;
		d.SampleDesc = {1, 0};
		// An immutable texture takes its contents at creation and cannot be written later, which
		// suits tables that are only sampled.
		d.Usage = D3D11_USAGE_IMMUTABLE;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		return SUCCEEDED(dev->CreateTexture2D(&d, bytes, tex.put())) && SUCCEEDED(dev->CreateShaderResourceView(tex.get(), nullptr, view.put()));
	}

	// Makes one intermediate image that a pass renders into and the next one samples, hence both
	// bind flags and both views. The edges need two channels and the weights four, and the same
	// RGBA8 format serves for each.
	bool makeTarget(ID3D11Device* dev, int width, int height, ComPtr<ID3D11Texture2D>& tex, ComPtr<ID3D11ShaderResourceView>& srv,
		ComPtr<ID3D11RenderTargetView>& rtv)
	{
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = static_cast<UINT>(width);
		d.Height = static_cast<UINT>(height);
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc = {1, 0};
		d.Usage = D3D11_USAGE_DEFAULT;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
		return SUCCEEDED(dev->CreateTexture2D(&d, nullptr, tex.put())) && SUCCEEDED(dev->CreateShaderResourceView(tex.get(), nullptr, srv.put())) &&
			   SUCCEEDED(dev->CreateRenderTargetView(tex.get(), nullptr, rtv.put()));
	}

	// The objects that do not depend on the size or the threshold.
	bool makeFixedObjects(ID3D11Device* dev)
	{
		if (!makeTable(dev, kAreaWidth, kAreaHeight, DXGI_FORMAT_R8G8_UNORM, qvgsSmaaAreaTex, s_res.areaTex, s_res.areaTexture))
			return false;
		if (!makeTable(dev, kSearchWidth, kSearchHeight, DXGI_FORMAT_R8_UNORM, qvgsSmaaSearchTex, s_res.searchTex, s_res.searchTexture))
			return false;
		D3D11_SAMPLER_DESC sd = {};
		sd.Filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
		sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
		sd.MaxAnisotropy = 1;
		sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
		sd.MinLOD = 0.0f;
		sd.MaxLOD = FLT_MAX;
		if (FAILED(dev->CreateSamplerState(&sd, s_res.linearSampler.put())))
			return false;
		// The second sampler shares the clamped addressing and LOD range of the first; only the
		// filter changes.
		sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
		if (FAILED(dev->CreateSamplerState(&sd, s_res.pointSampler.put())))
			return false;
		D3D11_RASTERIZER_DESC rd = {};
		rd.FillMode = D3D11_FILL_SOLID;
		// With culling off, the winding of the full-screen triangle does not matter. ScissorEnable
		// stays 0 from the zeroed description, so no scissor rectangle can cut the passes.
		rd.CullMode = D3D11_CULL_NONE;
		rd.DepthClipEnable = 1;
		if (FAILED(dev->CreateRasterizerState(&rd, s_res.rasterizer.put())))
			return false;
		// A zeroed description turns both the depth and the stencil test off.
		const D3D11_DEPTH_STENCIL_DESC dd = {};
		if (FAILED(dev->CreateDepthStencilState(&dd, s_res.depthStencil.put())))
			return false;
		D3D11_BLEND_DESC bd = {};
		// Blending stays disabled, so the shader's output replaces the target's contents. The
		// write mask still has to be set, because the zeroed one would write no channel.
		bd.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
		// Built in a local and moved into s_res only on success, as qvgsSmaaPrepare takes a
		// non-null s_res.blend to mean that this function ran to its end.
		ComPtr<ID3D11BlendState> blend;
		if (FAILED(dev->CreateBlendState(&bd, blend.put())))
			return false;
		s_res.blend = std::move(blend);
		return true;
	}

	// Compiles one entry point and creates the shader object. The type of the output pointer
	// selects the create call, so it has to agree with the ShaderType argument: an
	// ID3D11VertexShader goes with Vertex, an ID3D11PixelShader with Pixel.
	template <typename Shader>
	bool compile(ID3D11Device* dev, D3D::ShaderType type, const std::string& source, const ShaderMacro* macros, const char* entry,
		ComPtr<Shader>& out)
	{
		std::string errors;
		const std::unique_ptr<D3D::Blob> blob = D3D::CompileShader(type, D3D::ShaderModel::SM50, false, source, macros, entry, &errors);
		if (!blob)
		{
			Log::ErrorFmt("qvgs SMAA: shader {} failed: {}", entry, errors.empty() ? "?" : errors);
			return false;
		}
		HRESULT hr;
		if constexpr (std::is_same_v<Shader, ID3D11VertexShader>)
			hr = dev->CreateVertexShader(blob->data(), blob->size(), nullptr, out.put());
		else
			hr = dev->CreatePixelShader(blob->data(), blob->size(), nullptr, out.put());
		return SUCCEEDED(hr);
	}

	// The pipeline state the passes change, with a reference on each object.
	class SavedPipeline
	{
	public:
		// The context's Get calls add a reference to each object they return, and the smart
		// pointers take those references over. The state therefore stays alive while the passes
		// have other objects bound, and the references are dropped with this object.
		explicit SavedPipeline(ID3D11DeviceContext* ctx) : m_ctx(ctx)
		{
			ctx->IAGetInputLayout(m_layout.put());
			ctx->IAGetPrimitiveTopology(&m_topology);
			std::array<ID3D11Buffer*, 2> vbs = {};
			ctx->IAGetVertexBuffers(0, 2, vbs.data(), m_strides.data(), m_offsets.data());
			adopt(vbs, m_vbs);
			ctx->IAGetIndexBuffer(m_ib.put(), &m_ibFormat, &m_ibOffset);
			ctx->VSGetShader(m_vs.put(), nullptr, nullptr);
			std::array<ID3D11Buffer*, 2> cbs = {};
			ctx->VSGetConstantBuffers(0, 2, cbs.data());
			adopt(cbs, m_vsCbs);
			ctx->GSGetShader(m_gs.put(), nullptr, nullptr);
			ctx->PSGetShader(m_ps.put(), nullptr, nullptr);
			// The raw array can be used again because adopt has already taken over the vertex
			// shader's buffers.
			ctx->PSGetConstantBuffers(0, 2, cbs.data());
			adopt(cbs, m_psCbs);
			std::array<ID3D11ShaderResourceView*, 4> srvs = {};
			ctx->PSGetShaderResources(0, 4, srvs.data());
			adopt(srvs, m_srvs);
			std::array<ID3D11SamplerState*, 2> samplers = {};
			ctx->PSGetSamplers(0, 2, samplers.data());
			adopt(samplers, m_samplers);
			ctx->RSGetState(m_rasterizer.put());
			// Called with a null array, this returns only the number bound. One viewport at most
			// is then fetched, and with none bound the second call is skipped; the scissor
			// rectangles below are handled alike.
			ctx->RSGetViewports(&m_viewports, nullptr);
			m_viewports = std::min(m_viewports, 1u);
			if (m_viewports)
				ctx->RSGetViewports(&m_viewports, &m_viewport);
			ctx->RSGetScissorRects(&m_scissors, nullptr);
			m_scissors = std::min(m_scissors, 1u);
			if (m_scissors)
				ctx->RSGetScissorRects(&m_scissors, &m_scissor);
			ID3D11RenderTargetView* rtv = nullptr;
			ctx->OMGetRenderTargets(1, &rtv, m_dsv.put());
			m_rtv = ComPtr<ID3D11RenderTargetView>::Attach(rtv);
			ctx->OMGetBlendState(m_blend.put(), m_blendFactor.data(), &m_sampleMask);
			ctx->OMGetDepthStencilState(m_depthStencil.put(), &m_stencilRef);
		}

		// Render targets first, then the rest in the order saved.
		void restore()
		{
			ID3D11RenderTargetView* rtv = m_rtv.get();
			m_ctx->OMSetRenderTargets(1, &rtv, m_dsv.get());
			m_ctx->IASetInputLayout(m_layout.get());
			m_ctx->IASetPrimitiveTopology(m_topology);
			std::array<ID3D11Buffer*, 2> vbs = raw(m_vbs);
			m_ctx->IASetVertexBuffers(0, 2, vbs.data(), m_strides.data(), m_offsets.data());
			m_ctx->IASetIndexBuffer(m_ib.get(), m_ibFormat, m_ibOffset);
			m_ctx->VSSetShader(m_vs.get(), nullptr, 0);
			std::array<ID3D11Buffer*, 2> cbs = raw(m_vsCbs);
			m_ctx->VSSetConstantBuffers(0, 2, cbs.data());
			m_ctx->GSSetShader(m_gs.get(), nullptr, 0);
			m_ctx->PSSetShader(m_ps.get(), nullptr, 0);
			cbs = raw(m_psCbs);
			m_ctx->PSSetConstantBuffers(0, 2, cbs.data());
			std::array<ID3D11ShaderResourceView*, 4> srvs = raw(m_srvs);
			m_ctx->PSSetShaderResources(0, 4, srvs.data());
			std::array<ID3D11SamplerState*, 2> samplers = raw(m_samplers);
			m_ctx->PSSetSamplers(0, 2, samplers.data());
			m_ctx->RSSetState(m_rasterizer.get());
			m_ctx->RSSetViewports(m_viewports, m_viewports ? &m_viewport : nullptr);
			m_ctx->RSSetScissorRects(m_scissors, m_scissors ? &m_scissor : nullptr);
			m_ctx->OMSetBlendState(m_blend.get(), m_blendFactor.data(), m_sampleMask);
			m_ctx->OMSetDepthStencilState(m_depthStencil.get(), m_stencilRef);
		}

	private:
		// Attach takes the pointer without adding a reference, because the Get call has already
		// added one; adding another would leak the object.
		template <typename T, size_t N>
		static void adopt(const std::array<T*, N>& from, std::array<ComPtr<T>, N>& to)
		{
			for (size_t i = 0; i < N; i++)
				to[i] = ComPtr<T>::Attach(from[i]);
		}
		// Only lends the pointers for a Set call. The references stay with the saved arrays, so
		// the result must not outlive them.
		template <typename T, size_t N>
		static std::array<T*, N> raw(const std::array<ComPtr<T>, N>& from)
		{
			std::array<T*, N> to = {};
			for (size_t i = 0; i < N; i++)
				to[i] = from[i].get();
			return to;
		}

		ID3D11DeviceContext* m_ctx;
		ComPtr<ID3D11InputLayout> m_layout;
		D3D11_PRIMITIVE_TOPOLOGY m_topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
		std::array<ComPtr<ID3D11Buffer>, 2> m_vbs;
		std::array<UINT, 2> m_strides = {}, m_offsets = {};
		ComPtr<ID3D11Buffer> m_ib;
		DXGI_FORMAT m_ibFormat = DXGI_FORMAT_UNKNOWN;
		UINT m_ibOffset = 0;
		ComPtr<ID3D11VertexShader> m_vs;
		std::array<ComPtr<ID3D11Buffer>, 2> m_vsCbs, m_psCbs;
		ComPtr<ID3D11GeometryShader> m_gs;
		ComPtr<ID3D11PixelShader> m_ps;
		std::array<ComPtr<ID3D11ShaderResourceView>, 4> m_srvs;
		std::array<ComPtr<ID3D11SamplerState>, 2> m_samplers;
		ComPtr<ID3D11RasterizerState> m_rasterizer;
		UINT m_viewports = 0, m_scissors = 0;
		D3D11_VIEWPORT m_viewport = {};
		D3D11_RECT m_scissor = {};
		ComPtr<ID3D11RenderTargetView> m_rtv;
		ComPtr<ID3D11DepthStencilView> m_dsv;
		ComPtr<ID3D11BlendState> m_blend;
		std::array<float, 4> m_blendFactor = {};
		UINT m_sampleMask = 0;
		ComPtr<ID3D11DepthStencilState> m_depthStencil;
		UINT m_stencilRef = 0;
	};

	// The threshold the shaders are built with: the setting, or the switch.
	float currentThreshold()
	{
		// Read for each frame that tries SMAA, so a changed setting takes effect at the next one
		// by no longer matching the threshold the shaders were built with.
		float threshold = s_smaaThreshold.load();
		if (envsw::present("QVGS_SMAA_THRESHOLD"))
		{
			const float v = static_cast<float>(envsw::real("QVGS_SMAA_THRESHOLD", 0.0));
			// A switch that is zero, negative or not finite is passed over and the setting stands.
			// The range of 0.02 to 0.5 is applied by the setter, not here.
			if (v > 0.0f && std::isfinite(v))
				threshold = v;
		}
		return threshold;
	}

	// The library read once; the Vulkan device compiles it for each size.
	const std::string* vulkanSource()
	{
		// The initializer of a static local runs once, so a failed read is remembered as well:
		// later calls return null without trying the file again, even after SMAA is switched off
		// and on.
		static const std::optional<std::string> text = [] () -> std::optional<std::string> {
			const std::string path = PathUtil::Join(EmuHost::GetResourcesFolder(), "shaders/qvgs/SMAA.hlsl");
			std::optional<std::string> t = FileUtil::ReadTextFile(path);
			if (!t)
			{
				Log::ErrorFmt("qvgs SMAA: {} is missing", path);
				return std::nullopt;
			}
			return qvgsSmaaSource(*t);
		}();
		return text ? &*text : nullptr;
	}

	// The definitions the Vulkan passes were last asked for: made again, with
	// the switches read again, only for a new size or threshold, as the
	// Direct3D 11 passes are, so that a frame builds no text. GS thread only.
	struct VulkanMacros
	{
		int width = 0, height = 0;
		float threshold = 0.0f;
		std::vector<std::pair<std::string, std::string>> macros;
	};
	VulkanMacros s_vulkanMacros;

	// Returns a reference into the static cache. It holds until a call with another size or
	// threshold refills the list, or qvgsReleaseSmaaResources replaces it.
	const std::vector<std::pair<std::string, std::string>>& vulkanMacros(int width, int height, float threshold)
	{
		VulkanMacros& m = s_vulkanMacros;
		if (m.macros.empty() || m.width != width || m.height != height || m.threshold != threshold)
		{
			m.macros = qvgsSmaaMacros(width, height, threshold);
			// Selects the Vulkan branches of the wrapper: its binding numbers, the flipped
			// clip-space y, and the ps_edge_marks and ps_copy entry points.
			m.macros.emplace_back("QVGS_VK", "1");
			m.width = width;
			m.height = height;
			m.threshold = threshold;
		}
		return m.macros;
	}

	// SMAA, else a copy once it has failed, else the device's own FXAA: as
	// on the Direct3D 11 device.
	void doVulkanFXAA(GSDeviceVK* device, GSTexture* sTex, GSTexture* dTex)
	{
		s_passFrames.fetch_add(1);
		if (!s_smaaEnabled.load())
		{
			device->DoPlainFXAA(sTex, dTex);
			return;
		}
		// A source that is null or not in the Valid state has no finished image to read. Such a
		// frame goes to plain FXAA at the end and leaves the failure latch alone.
		const bool pending = !sTex || sTex->GetState() != GSTexture::State::Valid;
		if (!s_smaaFailed.load() && !pending)
		{
			const std::string* source = vulkanSource();
			if (source)
			{
				// The text, the definitions and the tables all live in static storage, so what
				// this struct refers to outlasts the call. The size is taken from the source,
				// which is known to be non-null here.
				const GSDeviceVK::SmaaPasses passes{
					*source, &vulkanMacros(sTex->GetWidth(), sTex->GetHeight(), currentThreshold()), qvgsSmaaAreaTex, qvgsSmaaSearchTex};
				if (device->DrawSmaa(sTex, dTex, passes))
					return;
			}
			// exchange returns the earlier value, so the message appears only on the change from
			// working to failed. A missing library file ends here too.
			if (!s_smaaFailed.exchange(true))
				Log::ErrorFmt("qvgs: SMAA failed, frames pass through unchanged");
		}
		// Reached on the failing frame itself and on later ones while the latch is set. The copy
		// is made at the same size; where the sizes differ, the frame falls through to plain FXAA.
		if (!pending && dTex && sTex->GetSize() == dTex->GetSize())
		{
			device->CopyRect(sTex, dTex, sTex->GetRect(), 0, 0);
			dTex->SetState(GSTexture::State::Valid);
			return;
		}
		device->DoPlainFXAA(sTex, dTex);
	}

	// Clears the output and the three input slots the passes use. Direct3D 11 does not let a
	// texture be an input while it is still bound as an output, and puts null in the slot instead;
	// without this the edges written by the first pass would be missing from the second.
	void unbind(ID3D11DeviceContext* ctx)
	{
		ctx->OMSetRenderTargets(0, nullptr, nullptr);
		ID3D11ShaderResourceView* none[3] = {};
		ctx->PSSetShaderResources(0, 3, none);
	}

	void drawPass(ID3D11DeviceContext* ctx, ID3D11RenderTargetView* target, ID3D11PixelShader* ps, int width, int height)
	{
		ctx->OMSetRenderTargets(1, &target, nullptr);
		const D3D11_VIEWPORT vp = {0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
		ctx->RSSetViewports(1, &vp);
		ctx->PSSetShader(ps, nullptr, 0);
		// No vertex buffer is needed, as vs_tri works from the vertex number. With the Direct3D
		// sign, vertices 0, 1 and 2 land at (-1, 1), (3, 1) and (-1, -3): one triangle that covers
		// the whole viewport, with texture coordinates running from 0 to 1 across the visible
		// part.
		ctx->Draw(3, 0);
	}
} // namespace

// Returns the earlier setting. Switching on clears the failure latch even if SMAA was on already,
// which makes the next frame try again; switching off leaves the latch as it was.
bool qvgsSetSmaa(bool on)
{
	const bool old = s_smaaEnabled.exchange(on);
	if (on)
		s_smaaFailed.store(false);
	return old;
}

bool qvgsSmaaEnabled()
{
	return s_smaaEnabled.load();
}

bool qvgsSmaaFailed()
{
	return s_smaaFailed.load();
}

uint64_t qvgsSmaaPassFrames()
{
	return s_passFrames.load();
}

void qvgsSetSmaaThreshold(float value)
{
	// Not a number would pass the clamp and break every compile after it.
	if (std::isnan(value))
	{
		Log::WarningFmt("qvgs SMAA: threshold {} ignored", value);
		return;
	}
	// Values outside the range are moved to its ends: 0.0 is stored as 0.02 and 1.0 as 0.5.
	s_smaaThreshold.store(std::clamp(value, 0.02f, 0.5f));
}

float qvgsSmaaThreshold()
{
	return s_smaaThreshold.load();
}

bool qvgsDeviceHasSmaaPass()
{
	// The Vulkan device opens here where Direct3D 11 is chosen, and draws
	// the same passes.
	return g_gs_device && (g_gs_device->GetRenderAPI() == GSRenderAPI::D3D11 || g_gs_device->GetRenderAPI() == GSRenderAPI::Vulkan);
}

bool qvgsDeviceIsCpu()
{
	return g_gs_device && g_gs_device->Features().cpu_device;
}

// Acts on the device open at the moment of the call. With none open it does nothing and keeps no
// request for later.
void qvgsInstallSmaaHook()
{
	if (!g_gs_device)
		return;
	// A device may report an API without being that device (the tests' fakes do).
	if (auto* d3d11 = dynamic_cast<GSDevice11*>(g_gs_device.get()))
		d3d11->SetFXAAReplacement(qvgsSmaaDoFXAA);
	else if (auto* vk = dynamic_cast<GSDeviceVK*>(g_gs_device.get()))
	{
		// Only in Direct3D 11's place: chosen as itself, or for Direct3D 12,
		// the device has no SMAA and its FXAA pass stays FXAA.
		vk->SetFXAAReplacement(GSConfig.Renderer == GSRendererType::DX11 ? doVulkanFXAA : nullptr);
	}
}

// Also gives up the reference on the device, so the next qvgsSmaaPrepare starts from nothing. The
// switch, the threshold, the failure latch and the frame count are left alone. It changes s_res
// without a lock and so belongs on the GS thread.
void qvgsReleaseSmaaResources()
{
	s_res = QvgsSmaaResources{};
	s_vulkanMacros = VulkanMacros{};
}

std::vector<std::pair<std::string, std::string>> qvgsSmaaMacros(int width, int height, float threshold)
{
	std::vector<std::pair<std::string, std::string>> m;
	m.emplace_back("SMAA_HLSL_4_1", "1");
	// The reciprocal size comes first, then the size, written as float literals: 640 by 448 gives
	// float4(0.001562500000, 0.002232142857, 640.0, 448.0). Both sizes must be above 0, as they
	// are divisors.
	m.emplace_back("SMAA_RT_METRICS", fmt::format("float4({:.12f}, {:.12f}, {}.0, {}.0)", 1.0 / width, 1.0 / height, width, height));
	m.emplace_back("SMAA_THRESHOLD", fmt::format("{:.4f}", threshold));
	const std::optional<int> steps = intSwitch("QVGS_SMAA_STEPS", 112);
	const std::optional<int> diag = intSwitch("QVGS_SMAA_DIAG", 20);
	const std::optional<int> corner = intSwitch("QVGS_SMAA_CORNER", 100);
	// An unset switch falls back to the default here, while one set to 0 keeps its 0.
	m.emplace_back("SMAA_MAX_SEARCH_STEPS", std::to_string(steps.value_or(16)));
	m.emplace_back("SMAA_MAX_SEARCH_STEPS_DIAG", std::to_string(diag.value_or(8)));
	m.emplace_back("SMAA_CORNER_ROUNDING", std::to_string(corner.value_or(25)));
	// Only a switch that is set can turn a detection off: QVGS_SMAA_DIAG at 0 removes the diagonal
	// search, and QVGS_SMAA_CORNER at 100 the corner handling. The defaults of 8 and 25 keep both.
	if (diag && *diag < 1)
		m.emplace_back("SMAA_DISABLE_DIAG_DETECTION", "1");
	if (corner && *corner > 99)
		m.emplace_back("SMAA_DISABLE_CORNER_DETECTION", "1");
	return m;
}

std::string qvgsSmaaSource(const std::string& library)
{
	// The library goes first because the entry points call its functions, which HLSL needs to see
	// declared before their use.
	return library + "\n" + kWrapper;
}

// Builds in two stages. The fixed objects are made once for a device; the shaders and targets are
// made again when the size or threshold changes, because both are compiled in as macros. For an
// unchanged frame it comes down to a few comparisons. After a failure, the next call builds the
// incomplete stage again.
bool qvgsSmaaPrepare(ID3D11Device* dev, int width, int height)
{
	if (!dev || width <= 0 || height <= 0)
		return false;
	if (s_res.device.get() != dev)
	{
		s_res = QvgsSmaaResources{};
		// Attach adds no reference of its own, so one is taken first; otherwise s_res would later
		// release a reference that belongs to the caller.
		dev->AddRef();
		s_res.device = ComPtr<ID3D11Device>::Attach(dev);
	}
	// The blend state is made last: until it exists every fixed object is
	// made again, so that one failed creation cannot leave the rest missing.
	if (!s_res.blend)
	{
		const std::string path = PathUtil::Join(EmuHost::GetResourcesFolder(), "shaders/qvgs/SMAA.hlsl");
		std::optional<std::string> text = FileUtil::ReadTextFile(path);
		if (!text)
		{
			Log::ErrorFmt("qvgs SMAA: {} is missing", path);
			return false;
		}
		s_res.shaderSource = std::move(*text);
		if (!makeFixedObjects(dev))
			return false;
	}

	const float threshold = currentThreshold();
	// The exact float comparison works because both values come from currentThreshold, so an
	// unchanged setting gives the same bits. The QVGS_SMAA_ switches for steps, diagonals and
	// corners are not compared: a change to them shows only at the next rebuild.
	if (s_res.psEdge && width == s_res.width && height == s_res.height && threshold == s_res.threshold)
		return true;

	// A rebuild starts from nothing, so a failure leaves no stale half behind.
	s_res.psEdge = {};
	s_res.width = s_res.height = 0;
	ShaderMacroList list;
	for (const auto& [name, value] : qvgsSmaaMacros(width, height, threshold))
		list.AddMacro(name, value);
	const std::string source = qvgsSmaaSource(s_res.shaderSource);
	const ShaderMacro* macros = list.GetMacroArray();
	// Held in a local while the remaining shaders and the targets are made, so that an early
	// return leaves s_res.psEdge empty.
	ComPtr<ID3D11PixelShader> edge;
	if (!compile(dev, D3D::ShaderType::Vertex, source, macros, "vs_tri", s_res.vsTri) ||
		!compile(dev, D3D::ShaderType::Pixel, source, macros, "ps_edge", edge) ||
		!compile(dev, D3D::ShaderType::Pixel, source, macros, "ps_weights", s_res.psWeights) ||
		!compile(dev, D3D::ShaderType::Pixel, source, macros, "ps_blend", s_res.psBlend))
		return false;
	if (!makeTarget(dev, width, height, s_res.edgesTex, s_res.edgesSrv, s_res.edgesRtv) ||
		!makeTarget(dev, width, height, s_res.blendTex, s_res.blendSrv, s_res.blendRtv))
		return false;
	s_res.psEdge = std::move(edge);
	s_res.width = width;
	s_res.height = height;
	s_res.threshold = threshold;
	return true;
}

// Everything that can make this return false comes before the pipeline is saved and changed, so a
// false result leaves the bindings as they were and the caller can still copy or run FXAA.
bool qvgsSmaaRun(GSDevice11* device, GSTexture* sTex, GSTexture* dTex)
{
	ID3D11DeviceContext* ctx = device ? device->GetD3DContext() : nullptr;
	// The sizes must be equal because one width and height serve the viewport, the intermediate
	// targets and the shaders' metrics for all three passes.
	if (!ctx || !sTex || !dTex || sTex->GetState() != GSTexture::State::Valid || sTex->GetSize() != dTex->GetSize())
		return false;
	const int width = sTex->GetWidth(), height = sTex->GetHeight();
	if (!qvgsSmaaPrepare(device->GetD3DDevice(), width, height))
		return false;
	ID3D11ShaderResourceView* source = static_cast<GSTexture11*>(sTex)->GetShaderResourceView();
	ID3D11RenderTargetView* destination = static_cast<GSTexture11*>(dTex)->GetRenderTargetView();
	if (!source || !destination)
		return false;
	// The last pass covers the whole destination with blending off, so nothing of its earlier
	// contents is needed.
	dTex->SetState(GSTexture::State::Valid);

	SavedPipeline saved(ctx);
	// The vertex shader reads only SV_VertexID, so there is no vertex data to describe.
	ctx->IASetInputLayout(nullptr);
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	ctx->VSSetShader(s_res.vsTri.get(), nullptr, 0);
	// A geometry shader left bound by the device would otherwise run on the triangle.
	ctx->GSSetShader(nullptr, nullptr, 0);
	ctx->RSSetState(s_res.rasterizer.get());
	ctx->RSSetScissorRects(0, nullptr);
	ctx->OMSetBlendState(s_res.blend.get(), nullptr, 0xFFFFFFFFu);
	ctx->OMSetDepthStencilState(s_res.depthStencil.get(), 0);
	ID3D11SamplerState* samplers[2] = {s_res.linearSampler.get(), s_res.pointSampler.get()};
	ctx->PSSetSamplers(0, 2, samplers);
	static constexpr float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};

	// Edges of the source.
	unbind(ctx);
	// The edge shader discards pixels without an edge, and those keep the value from this clear.
	// Without it they would still hold the edges of an earlier frame.
	ctx->ClearRenderTargetView(s_res.edgesRtv.get(), zero);
	ctx->PSSetShaderResources(0, 1, &source);
	drawPass(ctx, s_res.edgesRtv.get(), s_res.psEdge.get(), width, height);

	// Blending weights from the edges and the two tables.
	unbind(ctx);
	ctx->ClearRenderTargetView(s_res.blendRtv.get(), zero);
	// The order follows ps_weights: the edges are g_t0, the area table g_t1 and the search table
	// g_t2.
	ID3D11ShaderResourceView* weightInputs[3] = {s_res.edgesSrv.get(), s_res.areaTexture.get(), s_res.searchTexture.get()};
	ctx->PSSetShaderResources(0, 3, weightInputs);
	drawPass(ctx, s_res.blendRtv.get(), s_res.psWeights.get(), width, height);

	// The source blended with its neighbours into the destination.
	unbind(ctx);
	// The source is bound again as g_t0, since unbind emptied its slot, and the weights go to
	// g_t1.
	ID3D11ShaderResourceView* blendInputs[2] = {source, s_res.blendSrv.get()};
	ctx->PSSetShaderResources(0, 2, blendInputs);
	drawPass(ctx, destination, s_res.psBlend.get(), width, height);

	// Takes the destination off the output before the saved state returns, so a saved input slot
	// that refers to it is not set to null for being bound on both sides.
	unbind(ctx);
	saved.restore();
	return true;
}

void qvgsSmaaDoFXAA(GSDevice11* device, GSTexture* sTex, GSTexture* dTex)
{
	s_passFrames.fetch_add(1);
	if (s_smaaEnabled.load())
	{
		// Worked out before the attempt because qvgsSmaaRun also returns false for such a source,
		// and the latch must tell that apart from a real failure.
		const bool pending = !sTex || sTex->GetState() != GSTexture::State::Valid;
		if (!s_smaaFailed.load())
		{
			if (qvgsSmaaRun(device, sTex, dTex))
				return;
			// A source still waiting for its clear is the FXAA pass's to
			// handle; it says nothing about SMAA.
			if (!pending && !s_smaaFailed.exchange(true))
				Log::ErrorFmt("qvgs: SMAA failed, frames pass through unchanged");
		}
		ID3D11DeviceContext* ctx = device->GetD3DContext();
		GSTexture11* s = static_cast<GSTexture11*>(sTex);
		GSTexture11* d = static_cast<GSTexture11*>(dTex);
		// CopyResource needs textures of equal dimensions, hence the size test. A frame that does
		// not meet these conditions falls through to plain FXAA below, as does one drawn with SMAA
		// switched off.
		if (ctx && s && d && s->GetD3DTexture() && d->GetD3DTexture() && !pending && s->GetSize() == d->GetSize())
		{
			ctx->CopyResource(d->GetD3DTexture(), s->GetD3DTexture());
			d->SetState(GSTexture::State::Valid);
			return;
		}
	}
	device->DoPlainFXAA(sTex, dTex);
}
