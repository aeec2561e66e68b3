/*
 * Brings up a Direct3D 12 device and runs its work through a ring of frame sets, each holding an
 * init list (index 0), a main list (index 1) and one fence value. Creation runs in dependency
 * order, as feature checks decide how later resources are made. Submitting closes the current set,
 * signals its fence value and moves to the next set, first waiting until the GPU has finished that
 * set's earlier use. Deferred releases and query results hang on a set, and are handled once the
 * fence passes its value.
 */
#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX11/D3D.h"
#include "GS/Renderers/DX12/GSTexture12.h"

#include "GS/Util/GSPerfMon.h"
#include "common/Assertions.h"
#include "common/Log.h"
#include "common/Threading.h"

#include <chrono>
#include <cstring>

namespace
{
	// Stride of one frame set's slot in the statistics readback buffer. The resolve offset and the
	// mapped range both use it, so they have to stay in step.
	constexpr u32 kStatisticsSize = sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS);

	// Direct3D 12 accepts a buffer only with height, depth and mip count 1, unknown format, one
	// sample and row-major layout, so the byte size is all that varies.
	D3D12_RESOURCE_DESC BufferDesc(u64 size)
	{
		return {D3D12_RESOURCE_DIMENSION_BUFFER, 0, size, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
			D3D12_RESOURCE_FLAG_NONE};
	}
} // namespace

// Set by the constructor. The destructor clears it only when it still points to the object being
// destroyed, so a device constructed in the meantime keeps its entry.
GSDevice12* GSDevice12::s_instance = nullptr;

GSDevice12::GSDevice12()
{
	s_instance = this;
}

GSDevice12::~GSDevice12()
{
	// Releases without waiting: Destroy has run, or Create never finished.
	m_null_texture.reset();
	// References to the back buffers go before the swap chain that owns them.
	m_swap_chain_buffers.clear();
	m_swap_chain.reset();
	// After Destroy this is a second pass: the smart pointers are already null, and the null
	// texture and the event handle are tested before use.
	DestroyResources();
	if (s_instance == this)
		s_instance = nullptr;
}

// Each step relies on the ones before it, and a failure returns at once with whatever was built so
// far; the destructor releases that. CheckFeatures has to precede the command lists and buffers,
// since they read the barrier and memory flags it sets.
bool GSDevice12::Create(GSVSyncMode vsync_mode, bool allow_present_throttle)
{
	if (!GSDevice::Create(vsync_mode, allow_present_throttle))
		return false;

	u32 vendor_id = 0;
	if (!CreateDevice(&vendor_id))
		return false;
	CheckFeatures(vendor_id);
	m_name = D3D::GetAdapterName(m_adapter.get());

	if (!CreateDescriptorHeaps() || !CreateCommandLists() || !CreateTimestampQuery() || !CreatePipelineStatisticsQuery())
		return false;

	if (!AcquireWindow(true))
		return false;
	// A surfaceless window has nothing to present to, so the device runs without a swap chain.
	if (m_window_info.type != WindowInfo::Type::Surfaceless && !CreateSwapChain())
		return false;

	const GSTexture12::FormatRow rgba{DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM,
		DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R8G8B8A8_UNORM};
	m_null_texture = GSTexture12::Create(static_cast<GSTexture::Type>(14), GSTexture::Format::Color, 1, 1, 1, rgba.resource, rgba.srv,
		rgba.rtv, rgba.dsv, rgba.uav);
	if (!m_null_texture)
	{
		EmuHost::ReportError("GS", "Failed to create dummy texture");
		return false;
	}
	// Recorded into the main list, which is open by now because CreateCommandLists ends by moving
	// to the first frame set. The transition takes effect with the first submission.
	m_null_texture->TransitionToState(GetCommandList(), GSTexture12::ResourceState::PixelShaderResource);

	std::optional<std::string> tfx = GetShaderSource("shaders/dx11/tfx.fx");
	if (!tfx || tfx->empty())
	{
		EmuHost::ReportError("GS", "Failed to read shaders/dx11/tfx.fx.");
		return false;
	}
	m_tfx_source = std::move(*tfx);

	// Failing to open the cache is only a warning and creation goes on, unlike the steps around
	// it.
	if (!m_shader_cache.Open(m_shader_model, m_debug_device))
		Log::WarningFmt("D3D12: Shader cache failed to open.");
	if (!CreateRootSignatures())
	{
		EmuHost::ReportError("GS", "Failed to create pipeline layouts");
		return false;
	}
	if (!CreateBuffers() || !CompileUtilityPipelines())
		return false;

	InitializeCachedState();
	return true;
}

// Creates the factory, adapter, device, queue, allocator, fence and event, in that order. The
// vendor id stays 0 when no adapter was found or its description can't be read.
bool GSDevice12::CreateDevice(u32* vendor_id)
{
	*vendor_id = 0;
	m_debug_device = GSConfig.UseDebugDevice;
	m_dxgi_factory = D3D::CreateFactory(m_debug_device);
	if (!m_dxgi_factory)
		return false;
	m_adapter = D3D::GetAdapterByName(m_dxgi_factory.get(), GSConfig.Adapter);
	DXGI_ADAPTER_DESC1 desc;
	if (m_adapter && SUCCEEDED(m_adapter->GetDesc1(&desc)))
		*vendor_id = desc.VendorId;

	LoadAgilitySDK();
	if (m_debug_device)
	{
		// The stand-in has no debug layer: its state tracker does that work.
		Log::ErrorFmt("D3D12: Debug layer requested but not available.");
		// The factory was already made with the requested value. Clearing the flag here means that
		// the shader cache, opened later with it, is told there is no debug device.
		m_debug_device = false;
	}

	// A null adapter is allowed and selects the default one. Feature level 11_0 is the minimum
	// asked for, not the level the device ends up limited to.
	HRESULT hr = D3D12CreateDevice(m_adapter.get(), D3D_FEATURE_LEVEL_11_0, m_device.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Failed to create device: {:08X}", static_cast<u32>(hr));
		return false;
	}
	// The adapter is still needed for its name and driver details. If the lookup fails, only an
	// error is logged, as the device itself already exists.
	if (!m_adapter)
	{
		// The stand-in's device is the default adapter's, which the factory lists first.
		m_adapter = D3D::GetChosenOrFirstAdapter(m_dxgi_factory.get(), "");
		if (!m_adapter)
			Log::ErrorFmt("D3D12: Failed to get lookup adapter by device LUID");
	}
	// No device configuration interface: the system runtime's version is 0.
	Log::FormatWrite(LOGLEVEL_INFO, Color_Default, "D3D12: Agility version: {}", 0);

	const D3D12_COMMAND_QUEUE_DESC queue_desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
	hr = m_device->CreateCommandQueue(&queue_desc, m_command_queue.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Failed to create command queue: {:08X}", static_cast<u32>(hr));
		return false;
	}

	// With the single-threaded flag the allocator takes no locks of its own, so its callers must
	// not use it from several threads at once. Default pool memory isn't zeroed either, so a new
	// resource has undefined contents until it is written.
	const D3D12MA::ALLOCATOR_DESC allocator_desc{
		D3D12MA::ALLOCATOR_FLAG_SINGLETHREADED | D3D12MA::ALLOCATOR_FLAG_DEFAULT_POOLS_NOT_ZEROED, m_device.get(), 0, nullptr, nullptr};
	hr = D3D12MA::CreateAllocator(&allocator_desc, m_allocator.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: CreateAllocator() failed with HRESULT {:08X}", static_cast<u32>(hr));
		return false;
	}

	// The fence starts at the completed value, 0 on a fresh device, while the first recorded set
	// gets value 1. A set that was never used still has 0 and so counts as finished.
	hr = m_device->CreateFence(m_completed_fence_value, D3D12_FENCE_FLAG_NONE, m_fence.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("D3D12: Failed to create fence: {:08X}", static_cast<u32>(hr));
		return false;
	}
	// Auto-reset and initially unsignalled: a successful wait consumes the signal, so the same
	// event serves the next wait without a reset.
	m_fence_event = CreateEventW(nullptr, 0, 0, nullptr);
	if (!m_fence_event)
	{
		Log::ErrorFmt("D3D12: Failed to create fence event: {:08X}", 0u);
		return false;
	}
	return true;
}

void GSDevice12::LoadAgilitySDK()
{
	// A redistributable runtime is applied to the loaded system "d3d12.dll";
	// this platform loads no such module, so the system runtime stays.
}

// Fills in the feature flags that the rest of creation branches on, and returns true in every
// case. A query that fails counts as the feature being absent. The allocator must exist already,
// since the last log line asks it about tight alignment.
bool GSDevice12::CheckFeatures(u32 vendor_id)
{
	const auto write = [](std::string_view text) { Log::FormatWrite(LOGLEVEL_INFO, Color_Default, "{}", text); };
	// Every requested bit must be present. A format that can be a 2D texture but can't be sampled
	// fails a request for both.
	const auto supports = [this](DXGI_FORMAT format, u32 bits) {
		D3D12_FEATURE_DATA_FORMAT_SUPPORT fs{format, 0, 0};
		return SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &fs, sizeof(fs))) && (fs.Support1 & bits) == bits;
	};

	m_features.broken_point_sampler = false;
	m_features.vs_expand = !GSConfig.DisableVertexShaderExpand;
	m_features.primitive_id = true;
	// Texture barriers stay on unless the override setting is exactly 0.
	m_features.texture_barrier = GSConfig.OverrideTextureBarriers != 0;
	m_features.multidraw_fb_copy = false;
	m_features.provoking_vertex_last = false;
	m_features.point_expand = false;
	m_features.line_expand = false;
	m_features.prefer_new_textures = true;
	constexpr u32 sample = D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE;
	// The three block formats are reported as one feature, so lacking a single one turns it off
	// for all.
	m_features.dxt_textures =
		supports(DXGI_FORMAT_BC1_UNORM, sample) && supports(DXGI_FORMAT_BC2_UNORM, sample) && supports(DXGI_FORMAT_BC3_UNORM, sample);
	m_features.bptc_textures = supports(DXGI_FORMAT_BC7_UNORM, sample);
	m_features.framebuffer_fetch = false;
	m_features.stencil_buffer = true;
	m_features.cas_sharpening = true;
	m_features.test_and_sample_depth = true;
	m_features.depth_feedback = false;
	// The settings have no switch for the expansion index resource buffer.
	m_vs_resource_buffer = false;
	m_max_texture_size = 16384;

	D3D12_FEATURE_DATA_D3D12_OPTIONS2 options2{};
	m_programmable_sample_positions = SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS2, &options2, sizeof(options2))) &&
									  options2.ProgrammableSamplePositionsTier != 0;
	write(fmt::format("D3D12: Programmable Sample Position: {}", m_programmable_sample_positions ? "Supported" : "Not Supported"));

	int tearing = 0;
	m_allow_tearing_supported =
		SUCCEEDED(m_dxgi_factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof(tearing))) && tearing == 1;

	// Used when every query below fails.
	m_shader_model = 0x51;
	// Runs from high to low because a runtime rejects a model it doesn't know. The first accepted
	// query writes back the highest model the device supports, up to the one asked for, so the
	// value stored can be lower than the loop's. If 0x65 is rejected and 0x64 is accepted but
	// comes back as 0x60, then 0x60 is kept.
	for (u32 model : {0x65u, 0x64u, 0x63u, 0x62u, 0x61u, 0x60u, 0x51u})
	{
		D3D12_FEATURE_DATA_SHADER_MODEL sm{model};
		if (SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &sm, sizeof(sm))))
		{
			m_shader_model = sm.HighestShaderModel;
			break;
		}
	}
	// The high nibble is the major version and the low nibble the minor, so 0x65 prints as 6.5.
	write(fmt::format("D3D12: Shader Model: {}.{}", m_shader_model >> 4, m_shader_model & 0xf));

	D3D12_FEATURE_DATA_ARCHITECTURE1 arch{};
	const bool arch_ok = SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_ARCHITECTURE1, &arch, sizeof(arch)));
	// A failed query counts as non-unified memory, which makes CreateBuffers give the uniform
	// buffers their GPU-local copies.
	m_unified_memory = arch_ok && arch.UMA;
	write(fmt::format("D3D12: {}", !m_unified_memory   ? "Non-Unified Memory Architecture" :
								   arch.CacheCoherentUMA ? "Cache Coherent Unified Memory Architecture" :
														   "Unified Memory Architecture"));

	D3D12_FEATURE_DATA_D3D12_OPTIONS3 options3{};
	m_casting_fully_typed = SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS3, &options3, sizeof(options3))) &&
							options3.CastingFullyTypedFormatSupported;
	write(fmt::format("D3D12: Casting Fully Typed Formats: {}", m_casting_fully_typed));

	D3D12_FEATURE_DATA_D3D12_OPTIONS12 options12{};
	const HRESULT hr = m_device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS12, &options12, sizeof(options12));
	if (FAILED(hr))
	{
		write(fmt::format("D3D12: Failed to check for Enhanced Barriers: 0x{:08x}", static_cast<u32>(hr)));
		m_enhanced_barriers = false;
	}
	else
	{
		m_enhanced_barriers = options12.EnhancedBarriersSupported;
		write(fmt::format("D3D12: Enhanced Barriers: {}", m_enhanced_barriers));
		m_qualcomm = vendor_id == QUALCOMM_VENDOR_ID;
	}

	D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
	// Ordered views need both device options, and then a typed unordered access view for each
	// color or float format in the loop. The loop condition tests the flag, so the first
	// unsupported format ends the search. The format rows depend on the casting flag, which
	// therefore has to be queried earlier.
	m_features.rov = SUCCEEDED(m_device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options))) &&
					 options.TypedUAVLoadAdditionalFormats && options.ROVsSupported;
	for (u32 f = 1; f <= 10 && m_features.rov; f++)
	{
		const GSTexture::Format format = static_cast<GSTexture::Format>(f);
		if (GSTexture::IsColorOrFloatFormat(format) &&
			!supports(GSTexture12::GetFormatRow(format, m_casting_fully_typed).resource, D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW))
			m_features.rov = false;
	}
	write(fmt::format("D3D12: Rasterizer Ordered Views: {}", static_cast<bool>(m_features.rov)));
	write(fmt::format("D3D12: Tight Alignment: {}", m_allocator->IsTightAlignmentSupported()));
	return true;
}

// These heaps belong to the device for its whole life. The command lists bind the per-frame
// allocators' heaps instead, in MoveToNextCommandList. The chain stops at the first heap that
// fails.
bool GSDevice12::CreateDescriptorHeaps()
{
	return m_descriptor_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 32768, false) &&
		   m_rtv_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 16384, false) &&
		   m_dsv_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 16384, false) &&
		   m_sampler_heap_manager.Create(m_device.get(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 1024, false);
}

// Builds a text of several lines for display. Without a readable adapter it holds just the feature
// level line, and the driver version is left out when the lookup gives an empty string.
std::string GSDevice12::GetDriverInfo() const
{
	std::string ret = m_feature_level == 0xb000 ? "D3D_FEATURE_LEVEL_11_0" :
					  m_feature_level == 0xb100 ? "D3D_FEATURE_LEVEL_11_1" :
												  "Unknown Feature Level";
	ret += "\n";
	DXGI_ADAPTER_DESC1 desc;
	if (m_adapter && SUCCEEDED(m_adapter->GetDesc1(&desc)))
	{
		ret += fmt::format("VID: 0x{:04X} PID: 0x{:04X}\n", desc.VendorId, desc.DeviceId);
		ret += D3D::GetAdapterName(m_adapter.get());
		ret += "\n";
		const std::string version = D3D::GetDriverVersionFromLUID(desc.AdapterLuid);
		if (!version.empty())
			ret += "Driver Version: " + version;
	}
	return ret;
}

// Submits the open list and waits for it, so that the GPU is done with everything before
// DestroyResources releases it without deferral.
void GSDevice12::Destroy()
{
	GSDevice::Destroy();
	if (m_device && GetCommandList())
	{
		// A command list can't be closed inside a render pass, and the overload called next ends
		// the pass itself only when GPU timing is running.
		EndRenderPass();
		ExecuteCommandList(CompletionWait());
		InvalidateCachedState();
	}
	// The swap chain presents through the command queue, so it goes before DestroyResources drops
	// the queue.
	DestroySwapChain();
	DestroyResources();
}

// Sizes depend on flags set by CheckFeatures, which must have run. Without the expansion resource
// buffer the streams add up to 32 + 16 + 8 + 8 + 64 = 128 MB plus 4 bytes; with it they take 144
// MB.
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
		{m_expand_index_stream_buffer, m_vs_resource_buffer ? 16u * 1024 * 1024 : 4u, false, "Failed to allocate expansion index buffer (VS resource)"},
		{m_vertex_constant_buffer, 8 * 1024 * 1024, !m_unified_memory, "Failed to allocate vertex uniform buffer"},
		{m_pixel_constant_buffer, 8 * 1024 * 1024, !m_unified_memory, "Failed to allocate fragment uniform buffer"},
		{m_texture_stream_buffer, 64 * 1024 * 1024, false, "Failed to allocate texture stream buffer"},
	};
	for (const Stream& st : streams)
	{
		if (!st.buffer.Create(st.size, st.gpu_copy))
		{
			EmuHost::ReportError("GS", st.message);
			return false;
		}
	}

	if (!CreatePrefilledBuffer(EXPAND_INDEX_BUFFER_SIZE, &m_expand_index_buffer, &m_expand_index_buffer_allocation,
			[](void* p) { GSDevice::GenerateExpandIndexBuffer(static_cast<u16*>(p)); }))
	{
		EmuHost::ReportError("GS", "Failed to allocate expansion index buffer");
		return false;
	}
	return true;
}

// Fills a temporary upload buffer through the callback, then records a copy into a GPU-local
// buffer that ends up readable as an index buffer. The data arrives only when the init list
// executes, which is ahead of the main list of the same submission. It therefore needs a current
// frame set, and the outputs are usable by draws recorded from now on.
bool GSDevice12::CreatePrefilledBuffer(u32 size, ComPtr<ID3D12Resource>* resource, ComPtr<D3D12MA::Allocation>* allocation, void (*fill)(void*))
{
	const D3D12MA::ALLOCATION_DESC upload_alloc{D3D12MA::ALLOCATION_FLAG_NONE, D3D12_HEAP_TYPE_UPLOAD};
	const D3D12_RESOURCE_DESC desc = BufferDesc(size);
	ComPtr<D3D12MA::Allocation> upload_allocation;
	ComPtr<ID3D12Resource> upload;
	HRESULT hr = m_enhanced_barriers ? m_allocator->CreateResource3(&upload_alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
										   upload_allocation.put(), upload.put())
									 : m_allocator->CreateResource(&upload_alloc, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
										   upload_allocation.put(), upload.put());
	void* map = nullptr;
	// An empty read range declares that the CPU won't read the mapped memory. The callback should
	// only write to it, as reading upload memory is slow.
	const D3D12_RANGE read{0, 0};
	// When creation failed, the map is skipped and the failed result falls through to the test
	// below.
	if (SUCCEEDED(hr))
		hr = upload->Map(0, &read, &map);
	if (FAILED(hr))
		return false;
	fill(map);
	const D3D12_RANGE written{0, size};
	upload->Unmap(0, &written);
	const D3D12MA::ALLOCATION_DESC alloc{D3D12MA::ALLOCATION_FLAG_COMMITTED, D3D12_HEAP_TYPE_DEFAULT};
	hr = m_enhanced_barriers ? m_allocator->CreateResource3(&alloc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
								   allocation->put(), resource->put())
							 : m_allocator->CreateResource(&alloc, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr, allocation->put(), resource->put());
	if (FAILED(hr))
		return false;
	ID3D12GraphicsCommandList4* init = GetInitCommandList();
	init->CopyBufferRegion(resource->get(), 0, upload.get(), 0, size);
	// Both branches make the copy finish before the buffer is read as indices. The enhanced form
	// names the sync points and accesses, and the older form names the states.
	if (m_enhanced_barriers)
	{
		const D3D12_BUFFER_BARRIER b{D3D12_BARRIER_SYNC_COPY, D3D12_BARRIER_SYNC_INDEX_INPUT, D3D12_BARRIER_ACCESS_COPY_DEST,
			D3D12_BARRIER_ACCESS_INDEX_BUFFER, resource->get(), 0, size};
		const D3D12_BARRIER_GROUP g{D3D12_BARRIER_TYPE_BUFFER, 1, nullptr, &b};
		GetCommandList7For(init)->Barrier(1, &g);
	}
	else
	{
		// The copy promoted the buffer from COMMON to COPY_DEST.
		D3D12_RESOURCE_BARRIER b{};
		b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
		b.Transition = {resource->get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
			D3D12_RESOURCE_STATE_INDEX_BUFFER};
		init->ResourceBarrier(1, &b);
	}
	// The copy is only recorded so far. The queued references keep the upload buffer alive until
	// this set's fence value is reached, while the local pointers drop theirs on return.
	DeferResourceDestruction(upload_allocation.get(), upload.get());
	return true;
}

// Finds the newer interface of a list in the current frame set. Anything other than the init list
// yields the main list, so the argument has to come from this set. The result is null unless
// enhanced barriers are on.
ID3D12GraphicsCommandList7* GSDevice12::GetCommandList7For(ID3D12GraphicsCommandList4* list) const
{
	const FrameResources& res = m_frame_resources[m_current_frame];
	return list == res.command_lists[0].get() ? res.command_lists7[0].get() : res.command_lists7[1].get();
}


// Releases immediately, without deferring or waiting, so the GPU must be idle. Users go before
// what they use: samplers before their heap, buffers before the allocator, and the device last.
void GSDevice12::DestroyResources()
{
	m_tfx_pipelines.clear();
	m_tfx_vertex_shaders.clear();
	m_tfx_pixel_shaders.clear();
	m_current_pipeline = nullptr;
	// The indices go back while the sampler heap manager still exists; it is destroyed further
	// down.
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
	if (m_null_texture)
	{
		m_null_texture->Destroy(false);
		m_null_texture.reset();
	}
	m_shader_cache.Close();
	m_sampler_heap_manager.Destroy();
	m_dsv_heap_manager.Destroy();
	m_rtv_heap_manager.Destroy();
	m_descriptor_heap_manager.Destroy();
	// Assigning an empty set drops its lists and allocators along with any resources still queued
	// for release. This has to come before the allocator is reset.
	for (FrameResources& f : m_frame_resources)
		f = FrameResources();
	// With the counters back at 0, a later Create starts from the same fence state as a new
	// object.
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

// Gives every frame set two allocators, two lists and its own descriptor and sampler allocators,
// then opens the first main list.
bool GSDevice12::CreateCommandLists()
{
	for (FrameResources& res : m_frame_resources)
	{
		for (u32 i = 0; i < 2; i++)
		{
			HRESULT hr = m_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, res.command_allocators[i].put());
			if (FAILED(hr))
			{
				ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::CreateCommandLists", "Create command allocator");
				return false;
			}
			ComPtr<ID3D12GraphicsCommandList7> list;
			hr = m_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, res.command_allocators[i].get(), nullptr, list.put());
			if (FAILED(hr))
			{
				Log::ErrorFmt("D3D12: Failed to create command list: {:08X}", static_cast<u32>(hr));
				return false;
			}
			// Attach takes over a reference without adding one, and the local pointer releases its
			// own at the end of the scope. The extra reference pays for the second owner.
			list->AddRef();
			res.command_lists[i] = ComPtr<ID3D12GraphicsCommandList4>::Attach(list.get());
			if (m_enhanced_barriers)
				res.command_lists7[i] = list;
			// Direct3D 12 creates a list in the open state, but Reset accepts only a closed one.
			// Closing here lets the first use follow the same path as every later one.
			if (FAILED(list->Close()))
			{
				ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::CreateCommandLists", "Closing new command list failed");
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
	// Goes from set 0 to set 1 and gives it fence value 1. Timing and statistics must still be off
	// at this point, because their query heaps are created afterwards.
	MoveToNextCommandList();
	return true;
}

// Each frame set owns two 8-byte timestamps. Set 1, for example, uses queries 2 and 3 and bytes 16
// to 31 of the readback buffer.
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
	// Stored as ticks per millisecond. At 10,000,000 ticks per second this is 10,000, so a
	// difference of 25,000 ticks becomes 2.5 ms.
	m_timestamp_frequency = static_cast<double>(frequency) / 1000.0;
	return true;
}

// One query per frame set is enough here, since a begin and end pair shares a single slot.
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

// Opens the init list on first request, so a set without early uploads submits only its main list.
// Resetting the allocator is allowed because MoveToNextCommandList has already waited for this
// set's previous submission.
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

// Does nothing outside a render pass. Otherwise it marks the pass dirty, so that later drawing
// knows to begin a new one.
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
	// The next list binds everything again in its own frame set's heaps.
	m_dirty_flags |= DIRTY_FLAG_ALL;
	m_current_root_signature = RootSignatureKind::None;
	// The utility views stay chosen; their tables are made again in the new frame set when next drawn.
	m_utility_texture_gpu.Clear();
	m_utility_sampler_gpu.Clear();
}

// Submits the current frame set and opens the next. It doesn't invalidate the cached state, and
// ends the render pass only for a running timestamp, so callers do both around it. When closing a
// list fails it returns false before submitting anything and without moving on.
bool GSDevice12::ExecuteCommandList(WaitType wait_for_completion)
{
	// Runs while the set's lists are still open, since nothing can be recorded once they are
	// closed below.
	for (D3D12StreamBuffer* sb : {&m_vertex_stream_buffer, &m_index_stream_buffer, &m_expand_index_stream_buffer, &m_vertex_constant_buffer,
			 &m_pixel_constant_buffer})
		sb->UpdateGPUCopy();

	FrameResources& res = m_frame_resources[m_current_frame];
	const u32 frame = m_current_frame;

	// The state is 0 when idle, 1 once the start is recorded, and 2 once resolved and waiting to
	// be read. The pass must end first because a resolve isn't allowed inside one.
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
	// Both lists are closed before either is submitted, so a failure here leaves no half-submitted
	// set.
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

	// The init list goes first, so its uploads and barriers are complete before the main list's
	// draws use them.
	if (res.init_command_list_used)
	{
		ID3D12CommandList* init = res.command_lists[0].get();
		m_command_queue->ExecuteCommandLists(1, &init);
	}
	ID3D12CommandList* main = res.command_lists[1].get();
	m_command_queue->ExecuteCommandLists(1, &main);

	// This is the value the optional wait has to reach. After the move, the current set carries a
	// new value that hasn't been submitted.
	const u64 submitted = res.fence_value;
	if (FAILED(m_command_queue->Signal(m_fence.get(), submitted)))
	{
		// A fence that is never signalled would stall every later wait: the device is lost.
		ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::ExecuteCommandList", "Signal fence");
		m_device_lost = true;
	}

	MoveToNextCommandList();

	// Waiting comes after the move, so the submitted set is no longer the current one and its
	// queued releases are carried out by the same wait.
	if (wait_for_completion != WaitType::None)
		WaitForFence(submitted, wait_for_completion == WaitType::Spin);

	m_dirty_flags |= DIRTY_FLAG_RENDER_TARGET;
	return true;
}

// The complete form for use in the middle of rendering: it ends the pass, submits, and has
// everything bound again. The state is invalidated even when the submission fails.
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

// Advances the ring by one set, waiting first if the GPU is still using it, because allocators and
// descriptor heaps can't be reset under running work. It then reads the queries of the set's last
// use and starts those of the new one.
void GSDevice12::MoveToNextCommandList()
{
	const u32 next = (m_current_frame + 1) % NUM_COMMAND_LISTS;
	WaitForFence(m_frame_resources[next].fence_value, false);

	// Values rise by one for each recorded set, so going round the ring from the oldest set they
	// never fall. ReleaseCompleted relies on this order. The value belongs to the list being
	// recorded and is signalled only at its submission.
	m_current_fence_value++;
	m_current_frame = next;
	FrameResources& res = m_frame_resources[next];
	res.fence_value = m_current_fence_value;
	res.init_command_list_used = false;

	// Only the main list is opened here. The init list's allocator is reset by GetInitCommandList
	// when it is first needed.
	[[maybe_unused]] HRESULT hr = res.command_allocators[1]->Reset();
	hr = res.command_lists[1]->Reset(res.command_allocators[1].get(), nullptr);
	res.descriptor_allocator.Reset();
	// Unlike the descriptors, samplers are kept from one use of the set to the next and are
	// cleared with their cache only when the allocator asks for it.
	if (res.sampler_allocator.ShouldReset())
		res.sampler_allocator.ResetWithCache();

	// The wait above covered the submission that resolved these timestamps, so both values are
	// final. Just this set's 16 bytes are mapped, as other slots may still be in flight.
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
			// An empty written range declares that the CPU changed nothing in the readback memory.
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
		// Timestamp queries have no begin call. This writes the even slot as the start, and
		// ExecuteCommandList writes the odd slot as the end.
		res.command_lists[1]->EndQuery(m_timestamp_query_heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, next * 2);
		res.timestamp_query_state = 1;
	}

	// Follows the timestamp path: state 2 means that the counters were resolved by the submission
	// just waited for. They are added up until someone collects them.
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

	// A reset list has no heaps bound. At most one view heap and one sampler heap can be bound at
	// a time, so both come from this set and are bound before any table is used.
	ID3D12DescriptorHeap* heaps[2] = {res.descriptor_allocator.GetDescriptorHeap(), res.sampler_allocator.GetDescriptorHeap()};
	res.command_lists[1]->SetDescriptorHeaps(2, heaps);
	m_allocator->SetCurrentFrameIndex(m_current_fence_value);
}

// Returns true once the fence has reached the value, and false after the timeout with the device
// marked as lost. When the cached value already suffices, it neither asks the fence nor releases
// anything. The value must belong to a submitted set, since nothing would signal it otherwise.
bool GSDevice12::WaitForFence(u64 fence_value, bool spin)
{
	if (m_completed_fence_value >= fence_value)
		return true;

	if (spin)
	{
		// Bounded like the sleeping wait: a fence that never arrives loses the device.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_fence_timeout_ms);
		u64 value;
		// The last value read is kept on both ways out, so the test after the branches sees a
		// timeout correctly.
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
		// Asking first avoids the event when the GPU has already finished.
		m_completed_fence_value = m_fence->GetCompletedValue();
		if (m_completed_fence_value < fence_value)
		{
			if (FAILED(m_fence->SetEventOnCompletion(fence_value, m_fence_event)))
				ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::WaitForFence", "Set fence event on completion");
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

// Walks the ring from the oldest set to the current one and stops at the first value not yet
// reached. With sets at 4, 5 and 6 and a completed value of 5, the first two are released and the
// third is left alone. The current set comes last, and its value isn't signalled while it is still
// recording.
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

// Adds its own references, so the caller keeps and still has to release the ones it holds. They
// are queued on the current set, because the list being recorded may be the last to use the
// resource. With a null resource nothing is queued, even if an allocation is given.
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

// The index returns to the manager only after the GPU has passed this set, so a new view can't
// overwrite one still in use. The handle is cleared at once, which makes a second call do nothing.
// The queue stores the manager's address, so the manager must outlive it.
void GSDevice12::DeferDescriptorDestruction(D3D12DescriptorHeapManager& manager, D3D12DescriptorHandle* handle)
{
	if (handle->index == D3D12DescriptorHandle::kInvalidIndex)
		return;
	m_frame_resources[m_current_frame].pending_descriptors.push_back({&manager, handle->index});
	handle->Clear();
}

// Serializes the description and creates the signature from the result. Failure is logged, with
// the serializer's own message if there is one, and gives a null pointer that callers must test.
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

// Takes effect when the next frame set is opened. A list already recording finishes its query
// regardless, since progress is tracked per set.
bool GSDevice12::SetGPUTimingEnabled(bool enabled)
{
	m_gpu_timing_enabled = enabled;
	return true;
}

// Returns the milliseconds gathered since the last call and starts again from zero. A submission
// is counted only when its frame set is reused, so the total lags behind rendering.
float GSDevice12::GetAndResetAccumulatedGPUTime()
{
	const float value = m_accumulated_gpu_time;
	m_accumulated_gpu_time = 0.0f;
	return value;
}

// Like the timing switch, this is read when a frame set is opened, so the current list keeps the
// mode it started with.
bool GSDevice12::SetGPUStatisticsEnabled(bool enabled)
{
	m_gpu_statistics_enabled = enabled;
	return true;
}

// Hands over both totals and clears them, so each submission's counts are reported once. They too
// arrive only when a set is reused.
void GSDevice12::GetAndResetGPUStatistics(u64& vs_invocations, u64& ps_invocations)
{
	vs_invocations = m_gpu_vs_invocations;
	ps_invocations = m_gpu_ps_invocations;
	m_gpu_vs_invocations = 0;
	m_gpu_ps_invocations = 0;
}
