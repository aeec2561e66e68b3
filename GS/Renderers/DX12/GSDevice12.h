#pragma once
// The Direct3D 12 device's submission engine: three rotating frame sets with
// an init and a main command list each, one fence signalled per submission,
// bounded waits on it, deferred release of what the GPU may still read, and
// GPU timing and statistics read back one frame set later.

#include "GS/Renderers/DX12/D3D12DescriptorHeapManager.h"
#include "GS/Renderers/DX12/D3D12ShaderCache.h"
#include "GS/Renderers/DX12/D3D12StreamBuffer.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/D3D12MemAlloc.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

class GSTexture12;

class GSDevice12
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

	GSDevice12();
	~GSDevice12();

	// The one open device, which the stream buffers and textures submit through.
	static GSDevice12* GetInstance() { return s_instance; }

	// Device, queue, allocator, fence, heaps, command lists and queries.
	bool CreateDevice();
	void DestroyDevice();

	bool CreateCommandLists();
	bool CreateTimestampQuery();
	bool CreatePipelineStatisticsQuery();

	ID3D12Device* GetDevice() const { return m_device.get(); }
	D3D12MA::Allocator* GetAllocator() const { return m_allocator.get(); }
	ID3D12CommandQueue* GetCommandQueue() const { return m_command_queue.get(); }
	bool UseEnhancedBarriers() const { return m_enhanced_barriers; }
	bool IsDeviceLost() const { return m_device_lost; }
	void SetSpinWaits(bool spin) { m_spin_cpu_for_readbacks = spin; }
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

	// Shader model probe, TFX source, shader cache, root signatures, utility
	// pipelines and samplers: what follows the device's opening.
	bool CreateShadersAndPipelines(bool debug_device = false);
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
	void ClearSamplerCache();
	const D3D12DescriptorHandle& GetPointSampler() const { return m_point_sampler; }
	const D3D12DescriptorHandle& GetLinearSampler() const { return m_linear_sampler; }
	size_t GetSamplerCount() const { return m_samplers.size(); }

	bool SetGPUTimingEnabled(bool enabled);
	float GetAndResetAccumulatedGPUTime();
	bool SetGPUStatisticsEnabled(bool enabled);
	void GetAndResetGPUStatistics(u64& vs_invocations, u64& ps_invocations);

private:
	WaitType CompletionWait() const { return m_spin_cpu_for_readbacks ? WaitType::Spin : WaitType::Sleep; }
	void ReleaseCompleted();

	static GSDevice12* s_instance;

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
	D3D12DescriptorHandle m_utility_sampler_binding;
	D3D12DescriptorHandle m_draw_sampler_binding;

	D3D12StreamBuffer m_vertex_stream_buffer;
	D3D12StreamBuffer m_index_stream_buffer;
	D3D12StreamBuffer m_expand_index_stream_buffer;
	D3D12StreamBuffer m_vertex_constant_buffer;
	D3D12StreamBuffer m_pixel_constant_buffer;
	D3D12StreamBuffer m_texture_stream_buffer;
	ComPtr<ID3D12Resource> m_expand_index_buffer;
	ComPtr<D3D12MA::Allocation> m_expand_index_buffer_allocation;

	bool m_enhanced_barriers = false;
	bool m_casting_fully_typed = false;
	bool m_unified_memory = false;
	bool m_device_lost = false;
	bool m_spin_cpu_for_readbacks = false;
	u32 m_fence_timeout_ms = kFenceTimeoutMs;
	bool m_in_render_pass = false;
	u32 m_dirty_flags = 0;
};
