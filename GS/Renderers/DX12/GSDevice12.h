#pragma once
// The Direct3D 12 device's submission engine: three rotating frame sets with
// an init and a main command list each, one fence signalled per submission,
// bounded waits on it, deferred release of what the GPU may still read, and
// GPU timing and statistics read back one frame set later.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/DX11/ShaderMacroList.h"
#include "GS/Renderers/DX12/D3D12DescriptorHeapManager.h"
#include "GS/Renderers/DX12/D3D12ShaderCache.h"
#include "GS/Renderers/DX12/D3D12StreamBuffer.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/D3D12MemAlloc.h"

#include <array>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

class GSTexture12;

class GSDevice12 final : public GSDevice
{
public:
	static constexpr u32 NUM_COMMAND_LISTS = 3;
	// Dirty bits of the cached draw state.
	static constexpr u32 DIRTY_FLAG_ALL = 0x3fffff;
	static constexpr u32 DIRTY_FLAG_SAMPLERS = 0x8;
	static constexpr u32 DIRTY_FLAG_RENDER_TARGET = 0x1000;
	static constexpr u32 DIRTY_FLAG_RENDER_PASS = 0x40000;
	// How long a fence wait may take before the device counts as lost.
	static constexpr u32 kFenceTimeoutMs = 10000;

	enum class WaitType
	{
		None,
		Sleep,
		Spin,
	};

	struct PendingDescriptor
	{
		D3D12DescriptorHeapManager* heap;
		u32 index;
	};

	struct FrameResources
	{
		std::array<ComPtr<ID3D12CommandAllocator>, 2> command_allocators;
		// [0] the init list, [1] the main list; the list-7 pointer only with enhanced barriers.
		std::array<ComPtr<ID3D12GraphicsCommandList4>, 2> command_lists;
		std::array<ComPtr<ID3D12GraphicsCommandList7>, 2> command_lists7;
		D3D12DescriptorAllocator descriptor_allocator;
		D3D12SamplerAllocator sampler_allocator;
		std::vector<std::pair<ComPtr<D3D12MA::Allocation>, ComPtr<ID3D12Resource>>> pending_resources;
		std::vector<PendingDescriptor> pending_descriptors;
		u64 fence_value = 0;
		bool init_command_list_used = false;
		u32 timestamp_query_state = 0;
		u32 statistics_query_state = 0;
	};

	static constexpr u32 QUALCOMM_VENDOR_ID = 0x4D4F4351;

	GSDevice12();
	~GSDevice12() override;

	// The one open device, which the stream buffers and textures submit through.
	static GSDevice12* GetInstance() { return s_instance; }

	bool Create(GSVSyncMode vsync_mode, bool allow_present_throttle) override;
	void Destroy() override;
	GSRenderAPI GetRenderAPI() const override { return GSRenderAPI::D3D12; }
	std::string GetDriverInfo() const override;

	bool HasSurface() const override { return static_cast<bool>(m_swap_chain); }
	void DestroySurface() override;
	bool UpdateWindow() override;
	void ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale) override;
	bool SupportsExclusiveFullscreen() const override { return true; }
	PresentResult BeginPresent(bool frame_skip) override;
	void EndPresent() override;
	void SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle) override;

	void PushDebugGroup(const char* fmt, ...) override;
	void PopDebugGroup() override;
	void InsertDebugMessage(int category, const char* fmt, ...) override;

	GSTexture* CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format) override;
	GSDownloadTexture* CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format) override;

	void DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
		const GSRegGeneric& EXTBUF, u32 c, bool linear) override;
	void DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
		const GSVector4& cb) override;
	void DoFXAA(GSTexture* sTex, GSTexture* dTex) override;
	void DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4]) override;
	bool DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants) override;
	// The selector's shader byte names a display shader; the quad goes into the present pass BeginPresent opened.
	void DoStretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
		bool linear) override;
	void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
		bool linear) override;
	void CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY) override;
	void PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
		float shaderTime, bool linear) override;
	void DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader) override;
	void UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout) override;
	void ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex, u32 DBW,
		u32 DPSM) override;
	void FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
		const GSVector4& dRect) override;
	void RenderHW(GSDrawConfig& config) override;

	// The opening steps Create runs in its order; tests run a subset of them.
	bool CreateDevice(u32* vendor_id);
	static void LoadAgilitySDK();
	bool CheckFeatures(u32 vendor_id);
	bool CreateDescriptorHeaps();
	void DestroyResources();
	bool CreateSwapChain();
	bool CreateSwapChainRTV();
	// The overlay, drawn into the back buffer the present pass has open.
	void RenderImGui();
	u32 GetCurrentSwapChainBuffer() const { return m_current_swap_chain_buffer; }
	size_t GetSwapChainBufferCount() const { return m_swap_chain_buffers.size(); }
	void DestroySwapChain();
	// Utility draws: one textured quad per rectangle with the utility root signature.
	enum class RootSignatureKind : u8
	{
		None,
		TFX,
		Utility,
	};
	void ExecuteCommandListAndRestartRenderPass(bool wait_for_completion, const char* reason);
	void SetUtilityTexture(GSTexture* texture, const D3D12DescriptorHandle& sampler);
	void SetUtilityRootSignature();
	void OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE colour_begin, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE colour_end,
		D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE depth_begin, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE depth_end,
		D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE stencil_begin, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE stencil_end,
		const std::array<float, 4>& clear_colour, float clear_depth, u8 clear_stencil);
	bool FlushUtilityState();
	// The viewport takes the first present target's size, else `size` when given.
	void OMSetRenderTargets(GSTexture* rt, GSTexture* rt2, GSTexture* ds, const D3D12_RECT& scissor, bool depth_read_only = false,
		const GSTexture::Size* size = nullptr);
	bool IASetVertexBuffer(const void* vertex, u32 stride, u32 count);
	void SetPipeline(ID3D12PipelineState* pipeline);
	void SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology);
	void DrawRectQuad(const GSVector4& sRect, const GSVector4& dRect, int width, int height);
	void StretchRectWithPipeline(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
		ID3D12PipelineState* pipeline, bool linear, bool allow_discard);
	// A full-target post filter pass: FXAA, shade boost.
	void DrawFilterPass(GSTexture* sTex, GSTexture* dTex, ID3D12PipelineState* pipeline, bool linear, const float* constants);
	void DoMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture12* dTex, ShaderConvert shader);
	void UnbindTexture(GSTexture12* tex);
	RootSignatureKind GetBoundRootSignature() const { return m_current_root_signature; }
	ID3D12PipelineState* GetBoundPipeline() const { return m_current_pipeline; }
	u32 GetUtilityTextureIndex() const { return m_utility_texture_cpu.index; }
	u32 GetUtilitySamplerIndex() const { return m_utility_sampler_cpu.index; }
	const D3D12_RECT& GetScissor() const { return m_scissor; }
	const D3D12_VIEWPORT& GetViewport() const { return m_viewport; }
	u32 GetIndexCount() const { return m_index.count; }

	// The key of one hardware-draw pipeline.
	struct PipelineSelector
	{
		static constexpr u32 kRenderTarget = 4, kExtraTarget = 8, kDepthStencil = 16;
		GSDrawConfig::PSSelector ps;
		u32 flags = 0; // bits 0-1 topology class
		GSDrawConfig::BlendState bs;
		GSDrawConfig::VSSelector vs;
		GSDrawConfig::DepthStencilSelector dss;
		GSDrawConfig::ColorMaskSelector cms;
		bool operator==(const PipelineSelector& o) const;
	};
	struct PipelineSelectorHash
	{
		size_t operator()(const PipelineSelector& s) const;
	};
	struct PSSelectorHash
	{
		size_t operator()(const GSDrawConfig::PSSelector& s) const;
	};
	struct PSSelectorEqual
	{
		bool operator()(const GSDrawConfig::PSSelector& a, const GSDrawConfig::PSSelector& b) const;
	};
	static ShaderMacroList TFXPixelShaderMacros(const GSDrawConfig::PSSelector& sel);
	ID3DBlob* GetTFXVertexShader(GSDrawConfig::VSSelector sel);
	ID3DBlob* GetTFXPixelShader(const GSDrawConfig::PSSelector& sel);
	ComPtr<ID3D12PipelineState> CreateTFXPipeline(const PipelineSelector& p);
	bool BindDrawPipeline(const PipelineSelector& p);
	size_t GetTFXPipelineCount() const { return m_tfx_pipelines.size(); }
	ID3D12PipelineState* GetTFXPipeline(const PipelineSelector& p) const
	{
		const auto it = m_tfx_pipelines.find(p);
		return it == m_tfx_pipelines.end() ? nullptr : it->second.get();
	}

	// The hardware draw's cached bindings.
	bool ApplyTFXState(bool already_retried);
	void ApplyInputAndOutputState(ID3D12GraphicsCommandList4* list, u32 flags);
	void BindTFXTexture(u32 slot, GSTexture12* tex) { BindTFXResource(slot, tex, false, 0); }
	// Slots 0-4 take shader views (kind 0, or 1 for the view that reads a
	// target while it is drawn), slots 5-6 unordered-access views (kind 2).
	// The view a draw reads or writes a texture through: kind 0 sampled, 1 sampled while drawn, 2 unordered access.
	D3D12DescriptorHandle GetResourceDescriptor(GSTexture12* tex, u32 kind) const;
	void BindTFXResource(u32 slot, GSTexture12* tex, bool check_state, u32 kind);
	void BindROVTargets(GSTexture* colour, GSTexture* depth, bool drop_colour_clear, bool drop_depth_clear);
	void TextureBarrier(GSTexture12* tex);
	void SetupVertexAndIndexBuffers(const GSDrawConfig& config);
	bool UploadIndices(const u16* indices, u32 count);
	void DrawIndexedPrimitive(const GSDrawConfig& config, u32 offset, u32 count);
	void PushDrawBindings(u32 count) const;
	void SendHWDraw(const PipelineSelector& p, const GSDrawConfig& config, GSTexture12* colour, GSTexture12* colour2, GSTexture12* rov_colour,
		GSTexture12* rov_depth, bool colour_feedback, bool depth_feedback, bool one_barrier, bool full_barrier);
	// Destination alpha by stencil: stencil 1 where the target's alpha passes DATM.
	void SetupDATE(GSTexture* rt, GSTexture* ds, u8 datm, const GSRect& area);
	// Destination alpha by the first primitive that passes, drawn into an R32F image.
	GSTexture12* SetupPrimitiveTrackingDATE(GSDrawConfig& config, PipelineSelector& p);
	// The colour-clip texture's draws written back into the target over the update area.
	void ResolveColorClip(const GSDrawConfig& config, GSTexture* ds);

	// The steps of RenderHW.
	struct HWTargets
	{
		GSTexture* colour;
		GSTexture* depth;
		GSTexture* colour2; // the depth copy, a second colour target
	};
	// How the shader reads the colour target: behind barriers, or from a copy for the caller to recycle.
	struct HWTargetReads
	{
		bool colour_feedback = false;
		bool depth_feedback = false;
		GSTexture12* copy = nullptr;
	};
	PipelineSelector MakeHWPipelineKey(const GSDrawConfig& config, const HWTargets& targets) const;
	void UpdateHWConstants(const GSDrawConfig& config);
	void BindHWSources(const GSDrawConfig& config);
	// A colour-clip texture made the draw's colour target; false when none could be made.
	bool CreateHWColClip(GSDrawConfig& config, HWTargets& targets, PipelineSelector& p, const GSTexture::Size& size);
	void BorrowOpenPassTargets(const GSDrawConfig& config, HWTargets& targets, PipelineSelector& p) const;
	HWTargetReads PrepareHWTargetReads(const GSDrawConfig& config, const HWTargets& targets, bool feedback, const GSTexture::Size& size);
	void OpenHWRenderPass(const GSDrawConfig& config, const HWTargets& targets, const PipelineSelector& p, bool feedback);
	// The target's pixels into the colour-clip texture, which the draw then takes alone.
	void ConvertToColClip(const GSDrawConfig& config, HWTargets& targets, PipelineSelector& p, bool feedback, const GSTexture::Size& size);
	// The draw, its second blend pass and its second alpha pass.
	void DrawHWPasses(GSDrawConfig& config, PipelineSelector& p, const HWTargets& targets, const HWTargetReads& reads);

	// Null texture in every texture and storage slot, all state dirty.
	void InitializeCachedState();
	const D3D12DescriptorHandle& GetBoundTexture(u32 slot) const { return m_tfx_textures[slot]; }
	const D3D12DescriptorHandle& GetBoundStorage(u32 slot) const { return m_tfx_uavs[slot]; }
	u8 GetStencilRef() const { return m_stencil_ref; }

	bool CreateCommandLists();
	bool CreateTimestampQuery();
	bool CreatePipelineStatisticsQuery();

	ID3D12Device* GetDevice() const { return m_device.get(); }
	D3D12MA::Allocator* GetAllocator() const { return m_allocator.get(); }
	ID3D12CommandQueue* GetCommandQueue() const { return m_command_queue.get(); }
	bool UseEnhancedBarriers() const { return m_enhanced_barriers; }
	bool IsDeviceLost() const { return m_device_lost; }
	// Readbacks wait for their fence spinning on the CPU when the settings ask for it.
	WaitType CompletionWait() const { return GSConfig.HWSpinCPUForReadbacks ? WaitType::Spin : WaitType::Sleep; }
	void SetFenceTimeout(u32 ms) { m_fence_timeout_ms = ms; }

	u32 GetCurrentFrame() const { return m_current_frame; }
	u32 GetCurrentFenceValue() const { return m_current_fence_value; }
	u64 GetCompletedFenceValue() const { return m_completed_fence_value; }
	FrameResources& GetCurrentFrameResources() { return m_frame_resources[m_current_frame]; }
	ID3D12GraphicsCommandList4* GetCommandList() const { return m_frame_resources[m_current_frame].command_lists[1].get(); }
	ID3D12GraphicsCommandList4* GetInitCommandList();
	// The list-7 interface of one of the current set's lists (enhanced barriers only).
	ID3D12GraphicsCommandList7* GetCommandList7For(ID3D12GraphicsCommandList4* list) const;

	// The six stream buffers and the static quad-expansion index buffer.
	bool CreateBuffers();
	// A GPU-only buffer written once by fill through an upload buffer, ready as an index buffer.
	bool CreatePrefilledBuffer(u32 size, ComPtr<ID3D12Resource>* resource, ComPtr<D3D12MA::Allocation>* allocation, void (*fill)(void*));
	D3D12StreamBuffer& GetVertexStreamBuffer() { return m_vertex_stream_buffer; }
	D3D12StreamBuffer& GetIndexStreamBuffer() { return m_index_stream_buffer; }
	D3D12StreamBuffer& GetTextureStreamBuffer() { return m_texture_stream_buffer; }
	bool CastsFullyTypedFormats() const { return m_casting_fully_typed; }
	void RenderTextureMipmap(GSTexture12* texture, u32 dst_level, int dst_width, int dst_height, u32 src_level, int src_width, int src_height);

	D3D12DescriptorHeapManager& GetDescriptorHeapManager() { return m_descriptor_heap_manager; }
	D3D12DescriptorHeapManager& GetRTVHeapManager() { return m_rtv_heap_manager; }
	D3D12DescriptorHeapManager& GetDSVHeapManager() { return m_dsv_heap_manager; }
	D3D12DescriptorHeapManager& GetSamplerHeapManager() { return m_sampler_heap_manager; }

	void EndRenderPass();
	void SetInRenderPass(bool in) { m_in_render_pass = in; }
	bool InRenderPass() const { return m_in_render_pass; }
	void InvalidateCachedState();
	u32 GetDirtyFlags() const { return m_dirty_flags; }
	void ClearDirtyFlags(u32 mask) { m_dirty_flags &= ~mask; }

	bool ExecuteCommandList(WaitType wait_for_completion);
	bool ExecuteCommandList(bool wait_for_completion);
	void ExecuteCommandListWithReason(bool wait_for_completion, const char* reason);
	void MoveToNextCommandList();

	// False when the fence did not reach the value in time: the device is then lost.
	bool WaitForFence(u64 fence_value, bool spin);
	void DeferResourceDestruction(D3D12MA::Allocation* allocation, ID3D12Resource* resource);
	void DeferDescriptorDestruction(D3D12DescriptorHeapManager& manager, D3D12DescriptorHandle* handle);

	ComPtr<ID3D12RootSignature> CreateRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc);

	u32 GetShaderModel() const { return m_shader_model; }
	const std::string& GetTFXSource() const { return m_tfx_source; }

	// The fixed shader and pipeline set, built once after the shader cache is open.
	D3D12ShaderCache& GetShaderCache() { return m_shader_cache; }
	bool CreateRootSignatures();
	bool CompileConvertPipelines();
	bool CompilePresentPipelines();
	bool CompileInterlacePipelines();
	bool CompileMergePipelines();
	bool CompilePostProcessingPipelines();
	bool CompileCASPipelines();
	bool CompileImGuiPipeline();
	// All of the above in their order; false names nothing (each reports its own failure).
	bool CompileUtilityPipelines();
	ComPtr<ID3DBlob> GetUtilityVertexShader(std::string_view source, const char* entry_point);
	ComPtr<ID3DBlob> GetUtilityPixelShader(std::string_view source, const char* entry_point);

	static constexpr u32 NUM_CONVERT_PIPELINES = 73;
	ID3D12RootSignature* GetUtilityRootSignature() const { return m_utility_root_signature.get(); }
	ID3D12RootSignature* GetTFXRootSignature() const { return m_tfx_root_signature.get(); }
	ID3D12PipelineState* GetConvertPipeline(u32 index) const { return m_convert[index].get(); }
	ID3D12PipelineState* GetPresentPipeline(u32 index) const { return m_present[index].get(); }
	ID3D12PipelineState* GetColorClipPipeline(bool finish, bool depth) const
	{
		return (finish ? m_colclip_finish : m_colclip_setup)[depth ? 1 : 0].get();
	}
	ID3D12PipelineState* GetDATEImageSetupPipeline(bool depth, u32 variant) const { return m_date_image_setup[depth ? 1 : 0][variant].get(); }
	ID3D12PipelineState* GetInterlacePipeline(u32 i) const { return m_interlace[i].get(); }
	ID3D12PipelineState* GetMergePipeline(u32 i) const { return m_merge[i].get(); }
	ID3D12PipelineState* GetImGuiPipeline() const { return m_imgui_pipeline.get(); }

	// Samplers, keyed by the draw record's selector byte.
	bool GetSampler(u8 selector, D3D12DescriptorHandle* handle);
	void InitializeSamplers();
	void ClearSamplerCache() override;
	const D3D12DescriptorHandle& GetPointSampler() const { return m_point_sampler; }
	const D3D12DescriptorHandle& GetLinearSampler() const { return m_linear_sampler; }
	size_t GetSamplerCount() const { return m_samplers.size(); }

	bool SetGPUTimingEnabled(bool enabled) override;
	float GetAndResetAccumulatedGPUTime() override;
	bool SetGPUStatisticsEnabled(bool enabled) override;
	void GetAndResetGPUStatistics(u64& vs_invocations, u64& ps_invocations) override;

	bool UsesProgrammableSamplePositions() const { return m_programmable_sample_positions; }
	bool IsQualcommAdapter() const { return m_qualcomm; }
	bool UsesVSResourceBuffer() const { return m_vs_resource_buffer; }
	bool IsUnifiedMemory() const { return m_unified_memory; }
	GSTexture12* GetNullTexture() const { return m_null_texture.get(); }

private:
	void ReleaseCompleted();

	static GSDevice12* s_instance;

	ComPtr<IDXGIAdapter1> m_adapter;
	ComPtr<ID3D12Device> m_device;
	ComPtr<ID3D12CommandQueue> m_command_queue;
	ComPtr<D3D12MA::Allocator> m_allocator;
	ComPtr<ID3D12Fence> m_fence;
	HANDLE m_fence_event = nullptr;
	u32 m_current_fence_value = 0;
	u64 m_completed_fence_value = 0;

	std::array<FrameResources, NUM_COMMAND_LISTS> m_frame_resources;
	u32 m_current_frame = NUM_COMMAND_LISTS - 1;

	ComPtr<ID3D12QueryHeap> m_timestamp_query_heap;
	ComPtr<ID3D12Resource> m_timestamp_query_buffer;
	ComPtr<D3D12MA::Allocation> m_timestamp_query_allocation;
	double m_timestamp_frequency = 0.0;
	float m_accumulated_gpu_time = 0.0f;
	bool m_gpu_timing_enabled = false;

	ComPtr<ID3D12QueryHeap> m_statistics_query_heap;
	ComPtr<ID3D12Resource> m_statistics_query_buffer;
	ComPtr<D3D12MA::Allocation> m_statistics_query_allocation;
	u64 m_gpu_vs_invocations = 0;
	u64 m_gpu_ps_invocations = 0;
	bool m_gpu_statistics_enabled = false;

	D3D12DescriptorHeapManager m_descriptor_heap_manager;
	D3D12DescriptorHeapManager m_rtv_heap_manager;
	D3D12DescriptorHeapManager m_dsv_heap_manager;
	D3D12DescriptorHeapManager m_sampler_heap_manager;

	u32 m_feature_level = 0xb000;
	ComPtr<IDXGIFactory5> m_dxgi_factory;
	ComPtr<IDXGISwapChain1> m_swap_chain;
	std::vector<std::unique_ptr<GSTexture12>> m_swap_chain_buffers;
	u32 m_current_swap_chain_buffer = 0;
	bool m_allow_tearing_supported = false;
	bool m_using_allow_tearing = false;
	bool m_is_exclusive_fullscreen = false;
	bool m_programmable_sample_positions = false;
	bool m_qualcomm = false;
	bool m_vs_resource_buffer = false;
	bool m_debug_device = false;
	std::unique_ptr<GSTexture12> m_null_texture;

	D3D12ShaderCache m_shader_cache;
	u32 m_shader_model = 0x51;
	std::string m_tfx_source;
	ComPtr<ID3D12RootSignature> m_utility_root_signature;
	ComPtr<ID3D12RootSignature> m_tfx_root_signature;
	ComPtr<ID3DBlob> m_convert_vs;
	std::string m_convert_source;
	std::array<ComPtr<ID3D12PipelineState>, NUM_CONVERT_PIPELINES> m_convert;
	std::array<ComPtr<ID3D12PipelineState>, 2> m_colclip_setup, m_colclip_finish;
	std::array<std::array<ComPtr<ID3D12PipelineState>, 4>, 2> m_date_image_setup;
	std::array<ComPtr<ID3D12PipelineState>, 8> m_present;
	std::array<ComPtr<ID3D12PipelineState>, 5> m_interlace;
	std::array<ComPtr<ID3D12PipelineState>, 2> m_merge;
	ComPtr<ID3D12PipelineState> m_fxaa_pipeline, m_shadeboost_pipeline, m_cas_upscale_pipeline, m_cas_sharpen_pipeline, m_imgui_pipeline;
	std::unordered_map<u32, D3D12DescriptorHandle> m_samplers;
	D3D12DescriptorHandle m_point_sampler, m_linear_sampler, m_draw_sampler;
	u8 m_draw_sampler_selector = 0;

	D3D12StreamBuffer m_vertex_stream_buffer;
	D3D12StreamBuffer m_index_stream_buffer;
	D3D12StreamBuffer m_expand_index_stream_buffer;
	D3D12StreamBuffer m_vertex_constant_buffer;
	D3D12StreamBuffer m_pixel_constant_buffer;
	D3D12StreamBuffer m_texture_stream_buffer;
	// 16383 quads as two triangles each.
	static constexpr u32 EXPAND_INDEX_BUFFER_SIZE = 16383 * 6 * 2;
	ComPtr<ID3D12Resource> m_expand_index_buffer;
	ComPtr<D3D12MA::Allocation> m_expand_index_buffer_allocation;

	bool m_enhanced_barriers = false;
	bool m_casting_fully_typed = false;
	bool m_unified_memory = false;
	bool m_device_lost = false;
	u32 m_fence_timeout_ms = kFenceTimeoutMs;
	bool m_in_render_pass = false;
	u32 m_dirty_flags = 0;
	RootSignatureKind m_current_root_signature = RootSignatureKind::None;
	GSTexture12* m_current_render_target = nullptr;
	GSTexture12* m_current_render_target2 = nullptr;
	GSTexture12* m_current_depth_target = nullptr;
	bool m_current_depth_read_only = false;
	D3D12_VIEWPORT m_viewport{};
	D3D12_RECT m_scissor{};
	ID3D12PipelineState* m_current_pipeline = nullptr;
	D3D_PRIMITIVE_TOPOLOGY m_primitive_topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
	u8 m_blend_constant = 0;
	D3D12_VERTEX_BUFFER_VIEW m_vertex_buffer_view{};
	D3D12_INDEX_BUFFER_VIEW m_index_buffer_view{};
	D3D12DescriptorHandle m_utility_texture_cpu, m_utility_texture_gpu;
	D3D12DescriptorHandle m_utility_sampler_cpu, m_utility_sampler_gpu;
	std::array<D3D12DescriptorHandle, 5> m_tfx_textures{};
	std::array<D3D12DescriptorHandle, 2> m_tfx_uavs{};
	u8 m_stencil_ref = 0;
	std::unordered_map<u8, ComPtr<ID3DBlob>> m_tfx_vertex_shaders;
	std::unordered_map<GSDrawConfig::PSSelector, ComPtr<ID3DBlob>, PSSelectorHash, PSSelectorEqual> m_tfx_pixel_shaders;
	std::unordered_map<PipelineSelector, ComPtr<ID3D12PipelineState>, PipelineSelectorHash> m_tfx_pipelines;
	GSDrawConfig::VSConstantBuffer m_vs_cb_cache;
	GSDrawConfig::PSConstantBuffer m_ps_cb_cache;
	D3D12_GPU_VIRTUAL_ADDRESS m_tfx_constant_buffers[2] = {};
	D3D12DescriptorHandle m_tfx_textures_table, m_tfx_rt_textures_table, m_tfx_sampler_table;
	D3D12DescriptorHandle m_tfx_sampler;
	u8 m_tfx_sampler_selector = 0xff;
	PipelineSelector m_bound_selector; // the last draw pipeline bound
	u32 m_tfx_root_constants[4] = {};
};

inline bool D3D12StreamBuffer::ReserveMemory(u32 num_bytes, u32 alignment)
{
	// The plain form's steps while its fence entry is the newest one and the
	// space lies ahead without a wait; anything else goes the plain way. An
	// empty ring (offset 0) and one the GPU has caught up with go plain too.
	const u64 required = u64(num_bytes) + alignment;
	const u32 offset = m_current_offset;
	const bool ahead = offset >= m_current_gpu_position;
	// Ahead of the GPU the space runs to the end; behind it, up to it, but a
	// request may not take the last byte before it.
	const u32 end = ahead ? m_size : m_current_gpu_position;
	const u32 fit = end - offset - (ahead ? 0 : 1);
	if (offset != 0 && offset != m_current_gpu_position && required <= fit && m_back_fence == GSDevice12::GetInstance()->GetCurrentFenceValue())
	{
		m_back->second = offset;
		const u32 aligned = (alignment & (alignment - 1)) == 0 && alignment > 1
								? static_cast<u32>((u64{offset} + alignment - 1) & ~u64{alignment - 1})
								: AlignUp(offset, alignment);
		// An offset that stays is not stored again, so the next commit reads
		// the previous commit's store and no store of ours.
		if (aligned != offset)
			m_current_offset = aligned;
		m_current_space = end - aligned;
		return true;
	}
	return ReserveMemoryPlain(num_bytes, alignment);
}
