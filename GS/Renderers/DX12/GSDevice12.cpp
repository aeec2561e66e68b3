#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/GSPerfMon.h"
#include "common/Assertions.h"
#include "common/Log.h"
#include "common/Threading.h"

#include <chrono>
#include <cstring>

namespace
{
	constexpr const char* kSource = "GS/Renderers/DX12/GSDevice12";
	constexpr u32 kStatisticsSize = sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS);

	D3D12_RESOURCE_DESC BufferDesc(u64 size)
	{
		return {D3D12_RESOURCE_DIMENSION_BUFFER, 0, size, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
			D3D12_RESOURCE_FLAG_NONE};
	}
} // namespace

GSDevice12* GSDevice12::s_instance = nullptr;

GSDevice12::GSDevice12()
{
	s_instance = this;
}

GSDevice12::~GSDevice12()
{
	DestroyDevice();
	if (s_instance == this)
		s_instance = nullptr;
}

bool GSDevice12::CreateDevice()
{
	HRESULT hr = D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, m_device.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Failed to create device: {:08X}", static_cast<u32>(hr));
		return false;
	}

	const D3D12_COMMAND_QUEUE_DESC queue_desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
	hr = m_device->CreateCommandQueue(&queue_desc, m_command_queue.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Failed to create command queue: {:08X}", static_cast<u32>(hr));
		return false;
	}

	const D3D12MA::ALLOCATOR_DESC allocator_desc{
		D3D12MA::ALLOCATOR_FLAG_SINGLETHREADED | D3D12MA::ALLOCATOR_FLAG_DEFAULT_POOLS_NOT_ZEROED, m_device.get(), 0, nullptr, nullptr};
	hr = D3D12MA::CreateAllocator(&allocator_desc, m_allocator.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateAllocator() failed with HRESULT {:08X}", static_cast<u32>(hr));
		return false;
	}

	hr = m_device->CreateFence(m_completed_fence_value, D3D12_FENCE_FLAG_NONE, m_fence.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Failed to create fence: {:08X}", static_cast<u32>(hr));
		return false;
	}
	m_fence_event = CreateEventW(nullptr, 0, 0, nullptr);
	if (!m_fence_event)
	{
		Log::ErrorFmt("D3D12: Failed to create fence event: {:08X}", 0u);
		return false;
	}

	D3D12_FEATURE_DATA_ARCHITECTURE1 arch{};
	m_unified_memory = SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_ARCHITECTURE1, &arch, sizeof(arch))) && arch.UMA;
	D3D12_FEATURE_DATA_D3D12_OPTIONS12 options12{};
	hr = m_device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS12, &options12, sizeof(options12));
	m_enhanced_barriers = SUCCEEDED(hr) && options12.EnhancedBarriersSupported;
	D3D12_FEATURE_DATA_D3D12_OPTIONS3 options3{};
	m_casting_fully_typed =
		SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS3, &options3, sizeof(options3))) && options3.CastingFullyTypedFormatSupported;

	if (!m_descriptor_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 32768, false) ||
		!m_rtv_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 16384, false) ||
		!m_dsv_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 16384, false) ||
		!m_sampler_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 1024, false))
		return false;

	return CreateCommandLists() && CreateTimestampQuery() && CreatePipelineStatisticsQuery() && CreateBuffers();
}

bool GSDevice12::CreateBuffers()
{
	struct Stream
	{
		D3D12StreamBuffer& buffer;
		u32 size;
		bool gpu_copy;
		const char* message;
	};
	const Stream streams[] = {
		{m_vertex_stream_buffer, 32 * 1024 * 1024, false, "Failed to allocate vertex buffer"},
		{m_index_stream_buffer, 16 * 1024 * 1024, false, "Failed to allocate index buffer"},
		// Read by the vertex shader only when the device expands from index data.
		{m_expand_index_stream_buffer, 4, false, "Failed to allocate expansion index buffer (VS resource)"},
		{m_vertex_constant_buffer, 8 * 1024 * 1024, !m_unified_memory, "Failed to allocate vertex uniform buffer"},
		{m_pixel_constant_buffer, 8 * 1024 * 1024, !m_unified_memory, "Failed to allocate fragment uniform buffer"},
		{m_texture_stream_buffer, 64 * 1024 * 1024, false, "Failed to allocate texture stream buffer"},
	};
	for (const Stream& st : streams)
	{
		if (!st.buffer.Create(st.size, st.gpu_copy))
		{
			Log::ErrorFmt("{}", st.message);
			return false;
		}
	}

	// 16383 quads as two triangles each.
	constexpr u32 kQuads = 16383, kSize = kQuads * 12;
	const D3D12MA::ALLOCATION_DESC upload_alloc{D3D12MA::ALLOCATION_FLAG_NONE, D3D12_HEAP_TYPE_UPLOAD};
	const D3D12_RESOURCE_DESC desc = BufferDesc(kSize);
	ComPtr<D3D12MA::Allocation> upload_allocation;
	ComPtr<ID3D12Resource> upload;
	HRESULT hr = m_enhanced_barriers ? m_allocator->CreateResource3(&upload_alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
										   upload_allocation.put(), upload.put())
									 : m_allocator->CreateResource(&upload_alloc, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
										   upload_allocation.put(), upload.put());
	void* map = nullptr;
	const D3D12_RANGE read{0, 0};
	if (SUCCEEDED(hr))
		hr = upload->Map(0, &read, &map);
	if (SUCCEEDED(hr))
	{
		u16* idx = static_cast<u16*>(map);
		for (u32 i = 0; i < kQuads; i++)
		{
			const u16 b = static_cast<u16>(i * 4);
			const u16 quad[6] = {b, static_cast<u16>(b + 1), static_cast<u16>(b + 2), static_cast<u16>(b + 1), static_cast<u16>(b + 2),
				static_cast<u16>(b + 3)};
			std::memcpy(idx + i * 6, quad, sizeof(quad));
		}
		const D3D12_RANGE written{0, kSize};
		upload->Unmap(0, &written);
		const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_COMMITTED, D3D12_HEAP_TYPE_DEFAULT};
		hr = m_enhanced_barriers ? m_allocator->CreateResource3(&alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
									   m_expand_index_buffer_allocation.put(), m_expand_index_buffer.put())
								 : m_allocator->CreateResource(&alloc, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
									   m_expand_index_buffer_allocation.put(), m_expand_index_buffer.put());
	}
	if (FAILED(hr))
	{
		Log::ErrorFmt("Failed to allocate expansion index buffer");
		return false;
	}
	ID3D12GraphicsCommandList4* init = GetInitCommandList();
	init->CopyBufferRegion(m_expand_index_buffer.get(), 0, upload.get(), 0, kSize);
	if (m_enhanced_barriers)
	{
		const D3D12_BUFFER_BARRIER b{D3D12_BARRIER_SYNC_COPY, D3D12_BARRIER_SYNC_INDEX_INPUT, D3D12_BARRIER_ACCESS_COPY_DEST,
			D3D12_BARRIER_ACCESS_INDEX_BUFFER, m_expand_index_buffer.get(), 0, kSize};
		const D3D12_BARRIER_GROUP g{D3D12_BARRIER_TYPE_BUFFER, 1, nullptr, &b};
		GetCommandList7For(init)->Barrier(1, &g);
	}
	else
	{
		// The copy promoted the buffer from COMMON to COPY_DEST.
		D3D12_RESOURCE_BARRIER b{};
		b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
		b.Transition = {m_expand_index_buffer.get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
			D3D12_RESOURCE_STATE_INDEX_BUFFER};
		init->ResourceBarrier(1, &b);
	}
	DeferResourceDestruction(upload_allocation.get(), upload.get());
	return true;
}

ID3D12GraphicsCommandList7* GSDevice12::GetCommandList7For(ID3D12GraphicsCommandList4* list) const
{
	const FrameResources& res = m_frame_resources[m_current_frame];
	return list == res.command_lists[0].get() ? res.command_lists7[0].get() : res.command_lists7[1].get();
}

void GSDevice12::RenderTextureMipmap(GSTexture12*, u32, int, int, u32, int, int)
{
	// Mipmap levels are drawn by the utility pipelines, which this device does not have yet.
	Log::ErrorFmt("D3D12: mipmap levels cannot be drawn on this device yet");
}

void GSDevice12::DestroyDevice()
{
	if (m_device && GetCommandList())
	{
		EndRenderPass();
		ExecuteCommandList(CompletionWait());
		InvalidateCachedState();
	}
	for (auto& [selector, handle] : m_samplers)
		m_sampler_heap_manager.Free(handle.index);
	m_samplers.clear();
	for (FrameResources& res : m_frame_resources)
		res.sampler_allocator.Cache().clear();
	m_convert = {};
	m_colclip_setup = {};
	m_colclip_finish = {};
	m_date_image_setup = {};
	m_present = {};
	m_interlace = {};
	m_merge = {};
	m_fxaa_pipeline.reset();
	m_shadeboost_pipeline.reset();
	m_cas_upscale_pipeline.reset();
	m_cas_sharpen_pipeline.reset();
	m_imgui_pipeline.reset();
	m_convert_vs.reset();
	m_expand_index_buffer.reset();
	m_expand_index_buffer_allocation.reset();
	for (D3D12StreamBuffer* sb : {&m_texture_stream_buffer, &m_pixel_constant_buffer, &m_vertex_constant_buffer, &m_index_stream_buffer,
			 &m_vertex_stream_buffer, &m_expand_index_stream_buffer})
		sb->Destroy(false);
	m_timestamp_query_buffer.reset();
	m_timestamp_query_allocation.reset();
	m_statistics_query_buffer.reset();
	m_statistics_query_allocation.reset();
	m_timestamp_query_heap.reset();
	m_statistics_query_heap.reset();
	m_utility_root_signature.reset();
	m_tfx_root_signature.reset();
	m_shader_cache.Close();
	m_sampler_heap_manager.Destroy();
	m_dsv_heap_manager.Destroy();
	m_rtv_heap_manager.Destroy();
	m_descriptor_heap_manager.Destroy();
	for (FrameResources& f : m_frame_resources)
		f = FrameResources();
	m_current_frame = 0;
	m_completed_fence_value = 0;
	m_current_fence_value = 0;
	if (m_fence_event)
	{
		CloseHandle(m_fence_event);
		m_fence_event = nullptr;
	}
	m_fence.reset();
	m_allocator.reset();
	m_command_queue.reset();
	m_device.reset();
}

bool GSDevice12::CreateCommandLists()
{
	for (FrameResources& res : m_frame_resources)
	{
		for (u32 i = 0; i < 2; i++)
		{
			HRESULT hr = m_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, res.command_allocators[i].put());
			if (FAILED(hr))
			{
				ReportAssertionFailure(kSource, __LINE__, "GSDevice12::CreateCommandLists", "Create command allocator");
				return false;
			}
			ComPtr<ID3D12GraphicsCommandList7> list;
			hr = m_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, res.command_allocators[i].get(), nullptr, list.put());
			if (FAILED(hr))
			{
				Log::ErrorFmt("D3D12: Failed to create command list: {:08X}", static_cast<u32>(hr));
				return false;
			}
			list->AddRef();
			res.command_lists[i] = ComPtr<ID3D12GraphicsCommandList4>::Attach(list.get());
			if (m_enhanced_barriers)
				res.command_lists7[i] = list;
			if (FAILED(list->Close()))
			{
				ReportAssertionFailure(kSource, __LINE__, "GSDevice12::CreateCommandLists", "Closing new command list failed");
				return false;
			}
		}
		if (!res.descriptor_allocator.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 32768))
		{
			Log::ErrorFmt("D3D12: Failed to create per frame descriptor allocator");
			return false;
		}
		if (!res.sampler_allocator.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 2048))
		{
			Log::ErrorFmt("D3D12: Failed to create per frame sampler allocator");
			return false;
		}
		res.sampler_allocator.SetDevice(m_device.get());
	}
	MoveToNextCommandList();
	return true;
}

bool GSDevice12::CreateTimestampQuery()
{
	const D3D12_QUERY_HEAP_DESC desc{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, NUM_COMMAND_LISTS * 2, 0};
	HRESULT hr = m_device->CreateQueryHeap(&desc, m_timestamp_query_heap.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateQueryHeap() for timestamp failed with {:08X}", static_cast<u32>(hr));
		return false;
	}
	const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_NONE, D3D12_HEAP_TYPE_READBACK};
	const D3D12_RESOURCE_DESC rd = BufferDesc(NUM_COMMAND_LISTS * 16);
	hr = m_enhanced_barriers ? m_allocator->CreateResource3(&alloc, &rd, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
								   m_timestamp_query_allocation.put(), m_timestamp_query_buffer.put())
							 : m_allocator->CreateResource(&alloc, &rd, D3D12_RESOURCE_STATE_COPY_DEST, nullptr, m_timestamp_query_allocation.put(),
								   m_timestamp_query_buffer.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateResource() for timestamp failed with {:08X}", static_cast<u32>(hr));
		return false;
	}
	u64 frequency = 0;
	hr = m_command_queue->GetTimestampFrequency(&frequency);
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: GetTimestampFrequency() failed: {:08X}", static_cast<u32>(hr));
		return false;
	}
	m_timestamp_frequency = static_cast<double>(frequency) / 1000.0;
	return true;
}

bool GSDevice12::CreatePipelineStatisticsQuery()
{
	const D3D12_QUERY_HEAP_DESC desc{D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS, NUM_COMMAND_LISTS, 0};
	HRESULT hr = m_device->CreateQueryHeap(&desc, m_statistics_query_heap.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateQueryHeap() for pipeline statistics failed with {:08X}", static_cast<u32>(hr));
		return false;
	}
	const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_NONE, D3D12_HEAP_TYPE_READBACK};
	const D3D12_RESOURCE_DESC rd = BufferDesc(NUM_COMMAND_LISTS * kStatisticsSize);
	hr = m_enhanced_barriers ? m_allocator->CreateResource3(&alloc, &rd, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
								   m_statistics_query_allocation.put(), m_statistics_query_buffer.put())
							 : m_allocator->CreateResource(&alloc, &rd, D3D12_RESOURCE_STATE_COPY_DEST, nullptr, m_statistics_query_allocation.put(),
								   m_statistics_query_buffer.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateResource() for pipeline statistics failed with {:08X}", static_cast<u32>(hr));
		return false;
	}
	return true;
}

ID3D12GraphicsCommandList4* GSDevice12::GetInitCommandList()
{
	FrameResources& res = m_frame_resources[m_current_frame];
	if (!res.init_command_list_used)
	{
		[[maybe_unused]] HRESULT hr = res.command_allocators[0]->Reset();
		hr = res.command_lists[0]->Reset(res.command_allocators[0].get(), nullptr);
		res.init_command_list_used = true;
	}
	return res.command_lists[0].get();
}

void GSDevice12::EndRenderPass()
{
	if (!m_in_render_pass)
		return;
	m_dirty_flags |= DIRTY_FLAG_RENDER_PASS;
	m_in_render_pass = false;
	g_perfmon.Put(GSPerfMon::RenderPasses, 1);
	GetCommandList()->EndRenderPass();
}

void GSDevice12::InvalidateCachedState()
{
	m_dirty_flags |= DIRTY_FLAG_ALL;
}

bool GSDevice12::ExecuteCommandList(WaitType wait_for_completion)
{
	for (D3D12StreamBuffer* sb : {&m_vertex_stream_buffer, &m_index_stream_buffer, &m_expand_index_stream_buffer, &m_vertex_constant_buffer,
			 &m_pixel_constant_buffer})
		sb->UpdateGPUCopy();

	FrameResources& res = m_frame_resources[m_current_frame];
	const u32 frame = m_current_frame;

	if (res.timestamp_query_state == 1)
	{
		EndRenderPass();
		res.command_lists[1]->EndQuery(m_timestamp_query_heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, frame * 2 + 1);
		res.command_lists[1]->ResolveQueryData(
			m_timestamp_query_heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, frame * 2, 2, m_timestamp_query_buffer.get(), u64(frame) * 16);
		res.timestamp_query_state = 2;
	}
	if (res.statistics_query_state != 0)
	{
		if (res.statistics_query_state == 1)
		{
			res.statistics_query_state = 2;
			res.command_lists[1]->EndQuery(m_statistics_query_heap.get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, frame);
		}
		res.command_lists[1]->ResolveQueryData(m_statistics_query_heap.get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, frame, 1,
			m_statistics_query_buffer.get(), u64(frame) * kStatisticsSize);
	}

	HRESULT hr;
	if (res.init_command_list_used)
	{
		hr = res.command_lists[0]->Close();
		if (FAILED(hr))
		{
			Log::ErrorFmt("D3D12: Closing init command list failed with HRESULT {:08X}", static_cast<u32>(hr));
			return false;
		}
	}
	hr = res.command_lists[1]->Close();
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Closing main command list failed with HRESULT {:08X}", static_cast<u32>(hr));
		return false;
	}

	if (res.init_command_list_used)
	{
		ID3D12CommandList* init = res.command_lists[0].get();
		m_command_queue->ExecuteCommandLists(1, &init);
	}
	ID3D12CommandList* main = res.command_lists[1].get();
	m_command_queue->ExecuteCommandLists(1, &main);

	const u64 submitted = res.fence_value;
	if (FAILED(m_command_queue->Signal(m_fence.get(), submitted)))
	{
		// A fence that is never signalled would stall every later wait: the device is lost.
		ReportAssertionFailure(kSource, __LINE__, "GSDevice12::ExecuteCommandList", "Signal fence");
		m_device_lost = true;
	}

	MoveToNextCommandList();

	if (wait_for_completion != WaitType::None)
		WaitForFence(submitted, wait_for_completion == WaitType::Spin);

	m_dirty_flags |= DIRTY_FLAG_RENDER_TARGET;
	return true;
}

bool GSDevice12::ExecuteCommandList(bool wait_for_completion)
{
	EndRenderPass();
	const bool result = ExecuteCommandList(wait_for_completion ? CompletionWait() : WaitType::None);
	InvalidateCachedState();
	return result;
}

void GSDevice12::ExecuteCommandListWithReason(bool wait_for_completion, const char* reason)
{
	Log::WarningFmt("D3D12: Executing command buffer due to '{}'", reason);
	ExecuteCommandList(wait_for_completion);
}

void GSDevice12::MoveToNextCommandList()
{
	const u32 next = (m_current_frame + 1) % NUM_COMMAND_LISTS;
	WaitForFence(m_frame_resources[next].fence_value, false);

	m_current_fence_value++;
	m_current_frame = next;
	FrameResources& res = m_frame_resources[next];
	res.fence_value = m_current_fence_value;
	res.init_command_list_used = false;

	[[maybe_unused]] HRESULT hr = res.command_allocators[1]->Reset();
	hr = res.command_lists[1]->Reset(res.command_allocators[1].get(), nullptr);
	res.descriptor_allocator.Reset();
	if (res.sampler_allocator.ShouldReset())
		res.sampler_allocator.ResetWithCache();

	if (res.timestamp_query_state == 2)
	{
		const D3D12_RANGE range{u64(next) * 16, u64(next) * 16 + 16};
		void* map;
		hr = m_timestamp_query_buffer->Map(0, &range, &map);
		if (SUCCEEDED(hr))
		{
			u64 ticks[2];
			std::memcpy(ticks, static_cast<const u8*>(map) + range.Begin, sizeof(ticks));
			m_accumulated_gpu_time += static_cast<float>(static_cast<double>(ticks[1] - ticks[0]) / m_timestamp_frequency);
			const D3D12_RANGE written{0, 0};
			m_timestamp_query_buffer->Unmap(0, &written);
		}
		else
		{
			Log::WarningFmt("D3D12: Map() for timestamp query failed: {:08X}", static_cast<u32>(hr));
		}
		res.timestamp_query_state = 0;
	}
	if (m_gpu_timing_enabled)
	{
		res.command_lists[1]->EndQuery(m_timestamp_query_heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, next * 2);
		res.timestamp_query_state = 1;
	}

	if (res.statistics_query_state == 2)
	{
		res.statistics_query_state = 0;
		const D3D12_RANGE range{u64(next) * kStatisticsSize, u64(next) * kStatisticsSize + kStatisticsSize};
		void* map;
		hr = m_statistics_query_buffer->Map(0, &range, &map);
		if (SUCCEEDED(hr))
		{
			D3D12_QUERY_DATA_PIPELINE_STATISTICS stats;
			std::memcpy(&stats, static_cast<const u8*>(map) + range.Begin, sizeof(stats));
			m_gpu_vs_invocations += stats.VSInvocations;
			m_gpu_ps_invocations += stats.PSInvocations;
			const D3D12_RANGE written{0, 0};
			m_statistics_query_buffer->Unmap(0, &written);
		}
		else
		{
			Log::WarningFmt("D3D12: Map() for pipeline statistics query failed: {:08X}", static_cast<u32>(hr));
		}
	}
	if (m_gpu_statistics_enabled)
	{
		res.statistics_query_state = 1;
		res.command_lists[1]->BeginQuery(m_statistics_query_heap.get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, next);
	}

	ID3D12DescriptorHeap* heaps[2] = {res.descriptor_allocator.GetDescriptorHeap(), res.sampler_allocator.GetDescriptorHeap()};
	res.command_lists[1]->SetDescriptorHeaps(2, heaps);
	m_allocator->SetCurrentFrameIndex(m_current_fence_value);
}

bool GSDevice12::WaitForFence(u64 fence_value, bool spin)
{
	if (m_completed_fence_value >= fence_value)
		return true;

	if (spin)
	{
		// Bounded like the sleeping wait: a fence that never arrives loses the device.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_fence_timeout_ms);
		u64 value;
		while ((value = m_fence->GetCompletedValue()) < fence_value)
		{
			if (std::chrono::steady_clock::now() >= deadline)
				break;
			Threading::SpinPause();
		}
		m_completed_fence_value = value;
	}
	else
	{
		m_completed_fence_value = m_fence->GetCompletedValue();
		if (m_completed_fence_value < fence_value)
		{
			if (FAILED(m_fence->SetEventOnCompletion(fence_value, m_fence_event)))
				ReportAssertionFailure(kSource, __LINE__, "GSDevice12::WaitForFence", "Set fence event on completion");
			else
				WaitForSingleObject(m_fence_event, m_fence_timeout_ms);
			m_completed_fence_value = m_fence->GetCompletedValue();
		}
	}

	if (m_completed_fence_value < fence_value)
	{
		Log::ErrorFmt("D3D12: Fence value {} not reached within {} ms, the device is lost", fence_value, m_fence_timeout_ms);
		m_device_lost = true;
		return false;
	}
	ReleaseCompleted();
	return true;
}

void GSDevice12::ReleaseCompleted()
{
	u32 index = (m_current_frame + 1) % NUM_COMMAND_LISTS;
	for (u32 i = 0; i < NUM_COMMAND_LISTS; i++)
	{
		FrameResources& res = m_frame_resources[index];
		if (res.fence_value > m_completed_fence_value)
			break;
		for (const PendingDescriptor& d : res.pending_descriptors)
			d.heap->Free(d.index);
		res.pending_descriptors.clear();
		// Resources before their allocations.
		for (auto& [allocation, resource] : res.pending_resources)
		{
			resource.reset();
			allocation.reset();
		}
		res.pending_resources.clear();
		index = (index + 1) % NUM_COMMAND_LISTS;
	}
}

void GSDevice12::DeferResourceDestruction(D3D12MA::Allocation* allocation, ID3D12Resource* resource)
{
	if (!resource)
		return;
	resource->AddRef();
	if (allocation)
		allocation->AddRef();
	m_frame_resources[m_current_frame].pending_resources.emplace_back(
		ComPtr<D3D12MA::Allocation>::Attach(allocation), ComPtr<ID3D12Resource>::Attach(resource));
}

void GSDevice12::DeferDescriptorDestruction(D3D12DescriptorHeapManager& manager, D3D12DescriptorHandle* handle)
{
	if (handle->index == D3D12DescriptorHandle::kInvalidIndex)
		return;
	m_frame_resources[m_current_frame].pending_descriptors.push_back({&manager, handle->index});
	handle->Clear();
}

ComPtr<ID3D12RootSignature> GSDevice12::CreateRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc)
{
	ComPtr<ID3DBlob> blob, error_blob;
	HRESULT hr = D3D12SerializeRootSignature(desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), error_blob.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12SerializeRootSignature() failed: {:08X}", static_cast<u32>(hr));
		if (error_blob)
			Log::ErrorFmt("{}", static_cast<const char*>(error_blob->GetBufferPointer()));
		return {};
	}
	ComPtr<ID3D12RootSignature> rs;
	hr = m_device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), rs.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateRootSignature() failed: {:08X}", static_cast<u32>(hr));
		return {};
	}
	return rs;
}

bool GSDevice12::SetGPUTimingEnabled(bool enabled)
{
	m_gpu_timing_enabled = enabled;
	return true;
}

float GSDevice12::GetAndResetAccumulatedGPUTime()
{
	const float value = m_accumulated_gpu_time;
	m_accumulated_gpu_time = 0.0f;
	return value;
}

bool GSDevice12::SetGPUStatisticsEnabled(bool enabled)
{
	m_gpu_statistics_enabled = enabled;
	return true;
}

void GSDevice12::GetAndResetGPUStatistics(u64& vs_invocations, u64& ps_invocations)
{
	vs_invocations = m_gpu_vs_invocations;
	ps_invocations = m_gpu_ps_invocations;
	m_gpu_vs_invocations = 0;
	m_gpu_ps_invocations = 0;
}
