/*
 * Drives one Direct3D 11 immediate context and mirrors its bound state on the CPU, so a setter
 * given an unchanged value issues no API call. Pixel shader resources and samplers are held as
 * pending values and reach the context in PSUpdateShaderState, right before a draw. Geometry goes
 * into stream buffers, and the draw methods start from the position of the last upload. The fixed
 * passes use that same upload position and state, so none may run between a draw's geometry upload
 * and its draw calls. RenderHW orders a whole hardware draw: target preparation, destination
 * alpha, geometry, main pass, following passes and resolve.
 */
#pragma once
// The Direct3D 11 device: creation, the fixed passes, the state cache and
// the hardware draw, all on the GS thread through the immediate context.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX11/GSShaderCache11.h"
#include "GS/Renderers/DX11/GSTexture11.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/dxgi.h"

#include <array>
#include <unordered_map>

class GSDevice11 final : public GSDevice
{
public:
	// Holds 1,048,576 vertices of 32 bytes. A single upload larger than this is refused, because
	// even a discarded buffer could not take it.
	static constexpr u32 VERTEX_BUFFER_SIZE = 32 * 1024 * 1024;
	static constexpr u32 INDEX_BUFFER_SIZE = 16 * 1024 * 1024;
	// 16 MiB of 16-bit indices gives 8,388,608, the largest count one index upload accepts.
	static constexpr u32 MAX_INDICES = INDEX_BUFFER_SIZE / sizeof(u16);
	// Length of both query rings below, the timestamp one and the statistics one, so changing it
	// resizes the two together.
	static constexpr u32 NUM_TIMESTAMP_QUERIES = 5;

	GSDevice11();
	~GSDevice11() override;

	// The cast is unchecked: call this only while g_gs_device holds a Direct3D 11 device.
	static GSDevice11* GetInstance() { return static_cast<GSDevice11*>(g_gs_device.get()); }

	bool Create(GSVSyncMode vsync_mode, bool allow_present_throttle) override;
	void Destroy() override;
	GSRenderAPI GetRenderAPI() const override { return GSRenderAPI::D3D11; }
	// The swap chain pointer is the whole test, so a device without a window reports false.
	bool HasSurface() const override { return static_cast<bool>(m_swap_chain); }
	void DestroySurface() override;
	bool UpdateWindow() override;
	void ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale) override;
	bool SupportsExclusiveFullscreen() const override { return true; }
	PresentResult BeginPresent(bool frame_skip) override;
	void EndPresent() override;
	void SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle) override;
	std::string GetDriverInfo() const override;
	bool SetGPUTimingEnabled(bool enabled) override;
	float GetAndResetAccumulatedGPUTime() override;
	bool SetGPUStatisticsEnabled(bool enabled) override;
	void GetAndResetGPUStatistics(u64& vs_invocations, u64& ps_invocations) override;
	void PushDebugGroup(const char* fmt, ...) override;
	void PopDebugGroup() override;
	void InsertDebugMessage(int category, const char* fmt, ...) override;

	GSTexture* CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format) override;
	GSDownloadTexture* CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format) override;
	void ClearSamplerCache() override;

	// Passes.
	void DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
		const GSRegGeneric& EXTBUF, u32 c, bool linear) override;
	void DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
		const GSVector4& cb) override;
	void DoFXAA(GSTexture* sTex, GSTexture* dTex) override;
	// The FXAA pass itself, whatever replaces it.
	void DoPlainFXAA(GSTexture* sTex, GSTexture* dTex);
	// What runs in the FXAA pass's place when set (another post filter of the
	// host, which may fall back to DoPlainFXAA).
	using FXAAReplacement = void (*)(GSDevice11* device, GSTexture* sTex, GSTexture* dTex);
	// While a replacement is set, DoFXAA calls it directly. It must fall back to DoPlainFXAA and
	// not to DoFXAA, which would call it again without end. Passing null restores the plain pass.
	void SetFXAAReplacement(FXAAReplacement replacement) { m_fxaa_replacement = replacement; }
	FXAAReplacement GetFXAAReplacement() const { return m_fxaa_replacement; }
	void DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4]) override;
	bool DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants) override;
	void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
		bool linear) override;
	void PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
		float shaderTime, bool linear) override;
	void CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY) override;
	void DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader) override;
	void UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout) override;
	void ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex, u32 DBW,
		u32 DPSM) override;
	void FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
		const GSVector4& dRect) override;
	void RenderHW(GSDrawConfig& config) override;

	// Accepts null, so callers can pass optional textures without a check.
	static void CommitClear(GSTexture* t);
	// A texture being destroyed leaves the state cache of the live device.
	static void ForgetTexture(GSTexture11* t);

	// State cache.
	void OMSetRenderTargets(GSTexture* rt, GSTexture* rt1, GSTexture* ds, GSTexture* uav0, GSTexture* uav1, const GSRect* scissor = nullptr,
		ID3D11DepthStencilView* read_only_dsv = nullptr);
	// Drops the cached references to the views as well, so the next OMSetRenderTargets rebinds
	// whatever it is given.
	void OMUnbindRenderTargets();
	// Copies the vertices, records their start and count in m_vertex, then binds the stream
	// buffer. On false nothing was recorded, and a draw would use the previous upload.
	bool IASetVertexBuffer(const void* vertices, u32 stride, u32 count);
	bool IAUploadIndices(const u16* indices, u32 count);
	// Shares m_vertex with IASetVertexBuffer but leaves the input assembler alone, since expanding
	// vertex shaders are created without an input layout.
	bool IASetExpandVertexBuffer(const void* vertices, u32 count);
	bool VSUploadIndices(const u16* indices, u32 count);
	void IASetVertexBuffer(ID3D11Buffer* buffer, u32 stride);
	void IASetIndexBuffer(ID3D11Buffer* buffer);
	void IASetInputLayout(ID3D11InputLayout* layout);
	void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology);
	void VSSetShader(ID3D11VertexShader* vs, ID3D11Buffer* cb);
	// Stores a pending view; the context sees it at the next PSUpdateShaderState. Null empties the
	// slot.
	void PSSetShaderResource(int i, GSTexture* t);
	void PSSetShaderResourceView(int i, ID3D11ShaderResourceView* view);
	void PSSetSamplerState(ID3D11SamplerState* sampler);
	void PSSetShader(ID3D11PixelShader* ps, ID3D11Buffer* cb);
	void PSUpdateShaderState();
	void OMSetDepthStencilState(ID3D11DepthStencilState* dss, u8 ref);
	void OMSetBlendState(ID3D11BlendState* bs, u8 factor);

	void SetupVS(GSDrawConfig::VSSelector sel, const GSDrawConfig::VSConstantBuffer* cb);
	void SetupPS(const GSDrawConfig::PSSelector& sel, const GSDrawConfig::PSConstantBuffer* cb, GSDrawConfig::SamplerSelector ssel);
	void SetupOM(GSDrawConfig::DepthStencilSelector dssel, GSDrawConfig::ColorMaskSelector cms, const GSDrawConfig::BlendState& bsel,
		u8 afix);
	// Draws a quad of its own and so replaces m_vertex and the topology. RenderHW calls it before
	// it uploads the draw's geometry.
	void SetupDATE(GSTexture* rt, GSTexture* ds, u8 datm, const GSRect& bbox);
	void SetVSPushConstants(u32 a, u32 b, bool force);

	void DrawPrimitive();
	void DrawIndexedPrimitive();
	void DrawIndexedPrimitive(int offset, int count);
	// count is in indices. The multiplier applies when the vertex shader fetches the indices
	// itself; otherwise count goes to DrawIndexed as it is.
	void DrawExpanded(int offset, int count, bool vs_index, u32 multiplier);
	void DrawByExpand(GSDrawConfig::VSSelector vs, int offset, int count);

	void StretchRectWithShader(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ID3D11PixelShader* ps,
		ID3D11Buffer* ps_cb, ID3D11BlendState* bs, bool linear);

	// What tests and the texture classes read back.
	ID3D11Device* GetD3DDevice() const { return m_dev.get(); }
	ID3D11DeviceContext* GetD3DContext() const { return m_ctx.get(); }
	IDXGISwapChain1* GetSwapChain() const { return m_swap_chain.get(); }
	ID3D11PixelShader* GetConvertShader(u32 index) const { return m_convert.ps[index].get(); }
	ID3D11PixelShader* GetPrimIDInitShader(u32 i) const { return m_primid_init_ps[i].get(); }
	ID3D11PixelShader* GetMergeShader(u32 i) const { return m_merge.ps[i].get(); }
	ID3D11PixelShader* GetImGuiShader() const { return m_imgui.ps.get(); }
	// Only the low four bits count, one per colour channel, which keeps the index inside the array
	// of 16.
	ID3D11BlendState* GetConvertBlendState(u8 mask) const { return m_convert.bs[mask & 15].get(); }
	ID3D11SamplerState* GetPointSampler() const { return m_convert.pt.get(); }
	ID3D11SamplerState* GetLinearSampler() const { return m_convert.ln.get(); }
	ID3D11DepthStencilState* GetDATEStencilState() const { return m_date.dss.get(); }
	ID3D11SamplerState* GetPendingSampler() const { return m_state.ps_sampler_pending; }
	ID3D11PixelShader* GetBoundPixelShader() const { return m_state.ps; }
	u32 GetFeatureLevel() const { return m_feature_level; }
	GSTexture* GetColorClipTarget() const { return m_colclip_rt; }
	// The conversion shader a StretchRect selector draws with.
	static u32 ConvertShaderIndex(ShaderConvertSelector sel);

private:
	// The vertex side of a pass that does not use m_convert's vertex shader, with the constant
	// buffer that belongs to it.
	struct PassGroup
	{
		ComPtr<ID3D11InputLayout> il;
		ComPtr<ID3D11VertexShader> vs;
		ComPtr<ID3D11Buffer> cb;
	};

	bool CreateSwapChain();
	bool CreateSwapChainRTV();
	bool CreateConvertObjects();
	bool CreateCASShaders();
	bool CreateImGuiResources();
	void RenderImGui();
	void SetFeatures();
	bool CreateTimestampQueries();
	void DestroyTimestampQueries();
	void PopTimestampQuery();
	void PopStatisticsQuery();
	void DestroyStatisticsQueries();
	bool CreateBuffer(u32 size, UINT bind, UINT misc, UINT stride, D3D11_USAGE usage, ID3D11Buffer** out, const void* initial = nullptr);
	// shadow must be the array paired with cb and at least size bytes long. Two shadows for one
	// buffer would let a stale value pass as current.
	void UpdateConstants(ID3D11Buffer* cb, void* shadow, const void* data, size_t size);
	void DrawStretchRectBatch(const MultiStretchRect* rects, u32 count, GSTexture* dTex, ID3D11PixelShader* ps);
	// The copies a draw's passes read in place of their own targets.
	struct DrawCopies
	{
		GSTexture* colour_copy = nullptr;
		GSTexture* depth_copy = nullptr;
		GSTexture* colour_out = nullptr;
		GSTexture* depth_src = nullptr;
		bool asp_reads_colour = false;
		bool asp_reads_depth = false;
	};
	// Returns false when the target cannot be allocated, and RenderHW then drops the draw.
	bool PrepareColClipTarget(GSDrawConfig& config, GSTexture* rt, const GSTexture::Size& size);
	bool UploadDrawGeometry(const GSDrawConfig& config);
	void DrawPrimIDPass(GSDrawConfig& config, GSTexture* date_image, GSTexture* depth, ID3D11DepthStencilView* read_only_dsv);
	void DrawFollowingPasses(GSDrawConfig& config, const DrawCopies& copies);
	void ResolveColClipTarget(GSDrawConfig& config, GSTexture* rt, const GSTexture::Size& size);
	void DrawWithBarriers(GSDrawConfig& config, GSTexture* colour_copy, GSTexture* colour_src, GSTexture* depth_copy, GSTexture* depth_src,
		bool one_barrier, bool full_barrier);
	void CopyForBarrier(GSTexture* copy, GSTexture* src, const GSRect& area);
	ID3D11PixelShader* ConvertShaderFor(ShaderConvertSelector sel) const;
	void DrawStretchQuad(const GSVector4& sRect, const GSVector4& dRect, const GSTexture::Size& ds);

	// Lets the static ForgetTexture reach the state cache, and is null while there is no device to
	// update.
	static GSDevice11* s_live;

	ComPtr<IDXGIFactory5> m_dxgi_factory;
	ComPtr<ID3D11Device> m_dev;
	ComPtr<ID3D11DeviceContext> m_ctx;
	ComPtr<IDXGISwapChain1> m_swap_chain;
	ComPtr<ID3D11RenderTargetView> m_swap_chain_rtv;
	bool m_allow_tearing_supported = false;
	bool m_using_flip_model_swap_chain = true;
	bool m_using_allow_tearing = false;
	bool m_is_exclusive_fullscreen = false;
	u32 m_feature_level = D3D_FEATURE_LEVEL_10_0;
	bool m_conservative_depth = false;
	bool m_rgba16_unorm_hw_blend = false;
	bool m_fl11 = false;
	bool m_debug = false;

	// m_vb and m_ib feed the input assembler. m_expand_vb and m_vs_ib are their counterparts for
	// draws whose vertex shader fetches its own data, and m_expand_ib supplies the indices of
	// expand modes 1 and 3.
	ComPtr<ID3D11Buffer> m_vb, m_ib, m_expand_vb, m_expand_ib, m_vs_ib;
	ComPtr<ID3D11ShaderResourceView> m_expand_vb_srv, m_vs_ib_srv;
	// Used part of each stream buffer. The two vertex ends are in bytes, the two index ends in
	// indices, so the index uploads convert before and after calling StreamUpload.
	u32 m_vb_end = 0, m_expand_vb_end = 0, m_ib_end = 0, m_vs_ib_end = 0;

	// Fills the first unordered access slot when a draw has just the second one.
	// OMSetRenderTargets ignores its size when it picks the viewport, unless nothing else is
	// bound.
	GSTexture* m_null_target = nullptr;

	struct
	{
		ComPtr<ID3D11InputLayout> il;
		ComPtr<ID3D11VertexShader> vs;
		// Indexed by ConvertShaderIndex, not by the ShaderConvert value.
		std::array<ComPtr<ID3D11PixelShader>, ConvertShaderTable::Count> ps;
		ComPtr<ID3D11SamplerState> ln, pt;
		// dss serves passes that write colour, dss_write those whose destination is a
		// depth-stencil texture.
		ComPtr<ID3D11DepthStencilState> dss, dss_write;
		// One state per channel write mask, so bs[15] writes all four channels and bs[7] leaves
		// alpha alone.
		std::array<ComPtr<ID3D11BlendState>, 16> bs;
	} m_convert;
	struct
	{
		PassGroup g;
		std::array<ComPtr<ID3D11PixelShader>, static_cast<size_t>(DisplayShader::Count)> ps;
		// Matches the 24 floats that PresentRect uploads.
		u8 shadow[96] = {};
	} m_present;
	// The constant buffer and its shadow are shared by DoMerge, UpdateCLUTTexture,
	// ConvertToIndexedTexture and FilteredDownsampleTexture. Each lays out its own 32 bytes, so
	// each must upload before it draws and none may bypass the shadow.
	struct
	{
		std::array<ComPtr<ID3D11PixelShader>, 2> ps;
		ComPtr<ID3D11Buffer> cb;
		ComPtr<ID3D11BlendState> bs;
		u8 shadow[32] = {};
	} m_merge;
	struct
	{
		std::array<ComPtr<ID3D11PixelShader>, 5> ps;
		ComPtr<ID3D11Buffer> cb;
		u8 shadow[16] = {};
	} m_interlace;
	struct
	{
		ComPtr<ID3D11PixelShader> ps;
		ComPtr<ID3D11Buffer> cb;
		u8 shadow[16] = {};
	} m_shadeboost;
	// Compiled at the first plain FXAA pass and null until then.
	ComPtr<ID3D11PixelShader> m_fxaa_ps;
	FXAAReplacement m_fxaa_replacement = nullptr;
	struct
	{
		ComPtr<ID3D11PixelShader> upscale, sharpen;
		ComPtr<ID3D11Buffer> cb;
	} m_cas;
	struct
	{
		PassGroup g;
		ComPtr<ID3D11PixelShader> ps;
		ComPtr<ID3D11BlendState> bs;
		float projection[4][4] = {};
	} m_imgui;
	struct
	{
		ComPtr<ID3D11DepthStencilState> dss;
		ComPtr<ID3D11BlendState> bs;
	} m_date;
	// Indexed by the low two bits of a draw's datm; they fill the primitive-ID target before the
	// tracking pass.
	std::array<ComPtr<ID3D11PixelShader>, 4> m_primid_init_ps;

	ComPtr<ID3D11Buffer> m_vs_cb, m_vs_push_cb, m_ps_cb;
	ComPtr<ID3D11RasterizerState> m_rs;
	std::string m_tfx_source;

	struct VSPair
	{
		ComPtr<ID3D11VertexShader> vs;
		ComPtr<ID3D11InputLayout> il;
	};
	// Hashes the raw key bytes, and PSKeyEqual compares the same bytes, so a hash collision costs
	// time but cannot return the wrong shader.
	struct PSKeyHash
	{
		size_t operator()(const GSDrawConfig::PSSelector& s) const;
	};
	struct PSKeyEqual
	{
		bool operator()(const GSDrawConfig::PSSelector& a, const GSDrawConfig::PSSelector& b) const;
	};
	// These five caches fill on demand in SetupVS, SetupPS and SetupOM. State objects and shaders
	// stay owned here, which is what keeps the plain pointers in m_state valid.
	std::unordered_map<u8, VSPair> m_vs;
	std::unordered_map<GSDrawConfig::PSSelector, ComPtr<ID3D11PixelShader>, PSKeyHash, PSKeyEqual> m_ps;
	std::unordered_map<u8, ComPtr<ID3D11SamplerState>> m_ps_ss;
	std::unordered_map<u8, ComPtr<ID3D11DepthStencilState>> m_om_dss;
	std::unordered_map<u64, ComPtr<ID3D11BlendState>> m_om_bs;

	GSShaderCache11 m_shader_cache;

	// What the context currently has bound. Code that changes one of these on m_ctx directly must
	// update the field too, or a later setter will see a match and skip a call that is needed.
	// Apart from views, the pointers hold no reference.
	struct
	{
		D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
		ID3D11InputLayout* layout = nullptr;
		ID3D11Buffer* index_buffer = nullptr;
		ID3D11Buffer* vertex_buffer = nullptr;
		u32 vb_stride = 0;
		ID3D11VertexShader* vs = nullptr;
		ID3D11Buffer* vs_cb = nullptr;
		ID3D11Buffer* vs_push_cb = nullptr;
		// Slot use in RenderHW: 0 is the source texture, 1 the palette, 2 the colour copy, 3 the
		// primitive-ID image, 4 the depth copy.
		std::array<ID3D11ShaderResourceView*, 5> ps_sr_views_pending = {};
		std::array<ID3D11ShaderResourceView*, 5> ps_sr_views = {};
		ID3D11PixelShader* ps = nullptr;
		ID3D11Buffer* ps_cb = nullptr;
		ID3D11SamplerState* ps_sampler_pending = nullptr;
		ID3D11SamplerState* ps_sampler = nullptr;
		GSTexture::Size viewport = {};
		GSRect scissor = {};
		ID3D11DepthStencilState* dss = nullptr;
		u8 sref = 0;
		ID3D11BlendState* bs = nullptr;
		u8 bf = 255;
		// Holds references, so a released view's address cannot be reused by a new view and be
		// mistaken for the one still bound. The order is colour, second colour, depth, then two
		// unordered access views.
		std::array<ComPtr<ID3D11View>, 5> views;
		// The textures behind views, in the same order. They are not referenced, so ForgetTexture
		// must clear them when a texture dies.
		std::array<GSTexture11*, 5> textures = {};
	} m_state;
	// The sizes of the two shadows also set how many bytes SetupVS and SetupPS read from the
	// draw's constant structures.
	u8 m_vs_cb_shadow[48] = {};
	u8 m_ps_cb_shadow[272] = {};
	u32 m_push_shadow[4] = {};
	// False until the first upload, so that a first record of zeros is still sent although it
	// equals the zeroed shadow.
	bool m_push_valid = false;

	// GPU timing and statistics.
	std::array<std::array<ComPtr<ID3D11Query>, 3>, NUM_TIMESTAMP_QUERIES> m_timestamp_queries;
	u8 m_read_timestamp_query = 0, m_write_timestamp_query = 0, m_waiting_timestamp_queries = 0;
	bool m_timestamp_query_started = false, m_gpu_timing_enabled = false;
	float m_accumulated_gpu_time = 0.0f;
	std::array<ComPtr<ID3D11Query>, NUM_TIMESTAMP_QUERIES> m_stats_queries;
	u8 m_read_stats_query = 0, m_write_stats_query = 0, m_waiting_stats_queries = 0;
	bool m_stats_query_started = false, m_gpu_stats_enabled = false;
	u64 m_vs_invocations = 0, m_ps_invocations = 0;
};
