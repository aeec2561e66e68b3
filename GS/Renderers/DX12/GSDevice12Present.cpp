// The surface, presentation and the slots this device answers without drawing.

#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <imgui.h>

#include <cstring>

// Callers drop the old chain first, since a window can back one flip-model chain at a time. It
// returns false for a window that is not Win32 or has no handle, when DXGI refuses the chain, and
// when the buffers cannot be wrapped; in that last case the new chain is destroyed again, so no
// half-built chain is left behind.
bool GSDevice12::CreateSwapChain()
{
	if (m_window_info.type != WindowInfo::Type::Win32 || !m_window_info.window_handle)
		return false;
	// The host never reports a fullscreen window here, so the chain is always windowed.
	m_is_exclusive_fullscreen = false;

	DXGI_SWAP_CHAIN_DESC1 desc{};
	desc.Width = m_window_info.surface_width;
	desc.Height = m_window_info.surface_height;
	desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	desc.SampleDesc = {1, 0};
	desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
	// Mailbox presents without waiting for vblank, so a third buffer gives it one to draw into
	// while another is shown and another is queued. SetVSyncMode rebuilds the chain when Mailbox
	// is entered or left because this count is fixed here.
	desc.BufferCount = m_vsync_mode == GSVSyncMode::Mailbox ? 3 : 2;
	desc.Scaling = DXGI_SCALING_STRETCH;
	// The flip model is what permits the tearing flag below. It also demands at least two buffers
	// and no multisampling, hence the sample description of {1, 0}.
	desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
	desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
	// Remembered because DXGI wants the same flag again in ResizeBuffers, and accepts a tearing
	// present just on a chain that was created with it.
	m_using_allow_tearing = m_allow_tearing_supported;
	desc.Flags = m_using_allow_tearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;

	Log::InfoFmt("D3D12: Creating a {}x{} windowed swap chain", desc.Width, desc.Height);
	// Under D3D12 the first argument is the command queue, not the device: presents are ordered on
	// that queue after the lists already submitted to it.
	const HRESULT hr = m_dxgi_factory->CreateSwapChainForHwnd(m_command_queue.get(), m_window_info.window_handle, &desc, nullptr, nullptr,
		m_swap_chain.put());
	if (FAILED(hr))
	{
		Log::WarningFmt("D3D12: Failed to create windowed swap chain.");
		return false;
	}
	if (FAILED(m_dxgi_factory->MakeWindowAssociation(m_window_info.window_handle, DXGI_MWA_NO_WINDOW_CHANGES)))
		Log::FormatWrite(LOGLEVEL_INFO, Color_StrongRed, "D3D12: MakeWindowAssociation() to disable ALT+ENTER failed");

	if (!CreateSwapChainRTV())
	{
		DestroySwapChain();
		return false;
	}
	// The first buffer is cleared and presented, so the first frame draws into buffer 1.
	EndRenderPass();
	GSTexture12* buffer = m_swap_chain_buffers[m_current_swap_chain_buffer].get();
	ID3D12GraphicsCommandList4* list = GetCommandList();
	// Adopt recorded the buffer as being in the Present state. It must be a render target for the
	// clear and back in Present before the chain shows it.
	buffer->TransitionToState(list, GSTexture12::ResourceState::RenderTarget);
	static constexpr float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	list->ClearRenderTargetView(buffer->GetWriteDescriptor().Cpu(), clear, 0, nullptr);
	buffer->TransitionToState(list, GSTexture12::ResourceState::Present);
	m_current_swap_chain_buffer = (m_current_swap_chain_buffer + 1) % static_cast<u32>(m_swap_chain_buffers.size());
	// The list has to reach the queue before Present, or the buffer would be shown ahead of its
	// clear. The cached state is then dropped, because a fresh command list has none of the old
	// bindings.
	ExecuteCommandList(WaitType::None);
	InvalidateCachedState();
	m_swap_chain->Present(0, m_using_allow_tearing ? DXGI_PRESENT_ALLOW_TEARING : 0);
	return true;
}

// Wraps the chain's buffers as render target textures, in buffer order, and restarts at buffer 0.
// It appends to m_swap_chain_buffers, so that list must be empty on entry; on failure it is left
// empty and false is returned.
bool GSDevice12::CreateSwapChainRTV()
{
	DXGI_SWAP_CHAIN_DESC1 desc;
	if (FAILED(m_swap_chain->GetDesc1(&desc)))
		return false;
	for (u32 i = 0; i < desc.BufferCount; i++)
	{
		ComPtr<ID3D12Resource> buffer;
		const HRESULT hr = m_swap_chain->GetBuffer(i, buffer.put());
		if (FAILED(hr))
		{
			Log::ErrorFmt("D3D12: GetBuffer for RTV failed: 0x{:08X}", static_cast<u32>(hr));
			m_swap_chain_buffers.clear();
			return false;
		}
		// The unknown formats leave the wrapper without a shader resource view, so a back buffer
		// can be drawn to but not sampled. The texture shares ownership of a buffer the chain made
		// and has no allocation of its own.
		std::unique_ptr<GSTexture12> tex = GSTexture12::Adopt(std::move(buffer), GSTexture::Type::RenderTarget, GSTexture::Format::Color,
			DXGI_FORMAT_UNKNOWN, desc.Format, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, GSTexture12::ResourceState::Present);
		if (!tex)
		{
			for (std::unique_ptr<GSTexture12>& b : m_swap_chain_buffers)
				b->Destroy(false);
			m_swap_chain_buffers.clear();
			return false;
		}
		m_swap_chain_buffers.push_back(std::move(tex));
	}
	// The size is read back from the chain instead of trusting the request, so the viewport,
	// scissor and UI projection match the real buffers even when a resize failed or a zero size
	// let DXGI choose.
	m_window_info.surface_width = desc.Width;
	m_window_info.surface_height = desc.Height;
	Log::DevInfoFmt("D3D12: Swap chain buffer size: {}x{}", desc.Width, desc.Height);
	m_current_swap_chain_buffer = 0;
	return true;
}

// Does nothing without a chain. The buffers are freed at once, not deferred, so the GPU must be
// done with them: DestroySurface, UpdateWindow and SetVSyncMode run ExecuteCommandList(true)
// beforehand.
void GSDevice12::DestroySwapChain()
{
	if (!m_swap_chain)
		return;
	for (std::unique_ptr<GSTexture12>& buffer : m_swap_chain_buffers)
		buffer->Destroy(false);
	m_swap_chain_buffers.clear();
	m_current_swap_chain_buffer = 0;
	// DXGI does not allow a chain to be released while it is fullscreen, so it is switched to
	// windowed first.
	int fullscreen = 0;
	if (SUCCEEDED(m_swap_chain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen)
		m_swap_chain->SetFullscreenState(0, nullptr);
	m_swap_chain.reset();
	m_is_exclusive_fullscreen = false;
}

void GSDevice12::DestroySurface()
{
	ExecuteCommandList(true);
	DestroySwapChain();
}

// Moves the device to the host's current window. The old chain goes before AcquireWindow because
// it is tied to the old handle. A surfaceless window counts as success without a chain, and
// BeginPresent then skips frames; a false return also leaves the device without one.
bool GSDevice12::UpdateWindow()
{
	ExecuteCommandList(true);
	DestroySwapChain();
	if (!AcquireWindow(false))
		return false;
	if (m_window_info.type == WindowInfo::Type::Surfaceless)
		return true;
	if (!CreateSwapChain())
	{
		Log::InfoFmt("D3D12: Failed to create swap chain on updated window");
		return false;
	}
	return true;
}

// The scale is stored even when the size is unchanged, and that early return spares a GPU wait.
// ResizeBuffers gets 0 buffers and an unknown format, which tell DXGI to keep the present count
// and format.
void GSDevice12::ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale)
{
	if (!m_swap_chain)
		return;
	m_window_info.surface_scale = new_window_scale;
	if (new_window_width == m_window_info.surface_width && new_window_height == m_window_info.surface_height)
		return;
	// ResizeBuffers fails while anything still refers to a back buffer. So the GPU is drained,
	// then the wrappers release their references immediately, and after that the chain is resized.
	ExecuteCommandList(true);
	for (std::unique_ptr<GSTexture12>& buffer : m_swap_chain_buffers)
		buffer->Destroy(false);
	m_swap_chain_buffers.clear();
	m_current_swap_chain_buffer = 0;
	// The stand-in cannot read the window's client size, so the new size is passed.
	const HRESULT hr = m_swap_chain->ResizeBuffers(0, new_window_width, new_window_height, DXGI_FORMAT_UNKNOWN,
		m_using_allow_tearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0);
	// A failed resize is logged and the code goes on: the chain still has its old buffers, which
	// are wrapped again below with the size they report.
	if (FAILED(hr))
		Log::ErrorFmt("D3D12: ResizeBuffers() failed: 0x{:08X}", static_cast<u32>(hr));
	if (!CreateSwapChainRTV())
	{
		ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::ResizeWindow", "Failed to recreate swap chain RTV after resize");
		// Without buffer wrappers nothing can be presented: the surface is dropped until UpdateWindow.
		DestroySwapChain();
	}
}

void GSDevice12::SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle)
{
	m_allow_present_throttle = allow_present_throttle;
	// The fallback comes before the comparison below, so asking for Mailbox while FIFO is already
	// in force returns early.
	if (mode == GSVSyncMode::Mailbox && m_is_exclusive_fullscreen)
	{
		Log::Write(LOGLEVEL_WARNING, Color_StrongYellow, "D3D12: Using FIFO instead of Mailbox vsync due to exclusive fullscreen.");
		mode = GSVSyncMode::FIFO;
	}
	if (mode == m_vsync_mode)
		return;
	// Worked out before m_vsync_mode is overwritten, as it needs both modes. FIFO to Disabled
	// merely changes the arguments of the next Present, while FIFO to Mailbox goes from 2 buffers
	// to 3 and needs a new chain.
	const bool buffers_change = mode == GSVSyncMode::Mailbox || m_vsync_mode == GSVSyncMode::Mailbox;
	m_vsync_mode = mode;
	if (!m_swap_chain || !buffers_change)
		return;
	ExecuteCommandList(true);
	DestroySwapChain();
	if (!CreateSwapChain())
		ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::SetVSyncMode",
			"Failed to recreate swap chain after vsync change.");
}

// On OK the back buffer is cleared, bound and covered by the viewport, and the caller draws into
// it and then calls EndPresent. With any other result nothing has been bound for presenting.
GSDevice::PresentResult GSDevice12::BeginPresent(bool frame_skip)
{
	EndRenderPass();
	if (m_device_lost)
		return PresentResult::DeviceLost;
	if (!m_swap_chain)
	{
		// With no chain there will be no EndPresent to submit the frame, so the recorded work is
		// sent off here instead of piling up.
		ExecuteCommandList(WaitType::None);
		InvalidateCachedState();
		return PresentResult::FrameSkipped;
	}
	// The size test also covers an empty buffer list, where index 0 is not below size 0.
	if (frame_skip || m_swap_chain_buffers.size() <= m_current_swap_chain_buffer)
		return PresentResult::FrameSkipped;
	if (m_is_exclusive_fullscreen)
	{
		int fullscreen = 0;
		if (FAILED(m_swap_chain->GetFullscreenState(&fullscreen, nullptr)) || !fullscreen)
			return PresentResult::FrameSkipped;
	}
	FrameResources& res = GetCurrentFrameResources();
	// Ends the statistics query before the back buffer is touched, so what is drawn for
	// presentation is not counted. Moving the state from 1 to 2 keeps a second call in the same
	// frame from ending it twice.
	if (res.statistics_query_state == 1)
	{
		res.statistics_query_state = 2;
		GetCommandList()->EndQuery(m_statistics_query_heap.get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, m_current_frame);
	}
	GSTexture12* buffer = m_swap_chain_buffers[m_current_swap_chain_buffer].get();
	ID3D12GraphicsCommandList4* list = GetCommandList();
	buffer->TransitionToState(list, GSTexture12::ResourceState::RenderTarget);
	static constexpr float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	const D3D12_CPU_DESCRIPTOR_HANDLE rtv = buffer->GetWriteDescriptor().Cpu();
	list->ClearRenderTargetView(rtv, clear, 0, nullptr);
	list->OMSetRenderTargets(1, &rtv, 0, nullptr);
	g_perfmon.Put(GSPerfMon::RenderPasses, 1);
	// These are set straight on the list, past the device's cached viewport, scissor and targets.
	// EndPresent calls InvalidateCachedState so that later draws do not rely on the outdated
	// cache.
	const D3D12_VIEWPORT vp{0.0f, 0.0f, static_cast<float>(m_window_info.surface_width), static_cast<float>(m_window_info.surface_height),
		0.0f, 1.0f};
	const D3D12_RECT scissor{0, 0, static_cast<LONG>(m_window_info.surface_width), static_cast<LONG>(m_window_info.surface_height)};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	return PresentResult::OK;
}

// The order matters: the UI is drawn while the buffer is still a render target, then the buffer
// moves to Present, the list is submitted, and last the chain presents.
void GSDevice12::EndPresent()
{
	if (!m_swap_chain || m_swap_chain_buffers.size() <= m_current_swap_chain_buffer)
		return;
	RenderImGui();
	GSTexture12* buffer = m_swap_chain_buffers[m_current_swap_chain_buffer].get();
	buffer->TransitionToState(GetCommandList(), GSTexture12::ResourceState::Present);
	// Kept in step by hand with the flip model's own rotation: with 3 buffers the index runs 0, 1,
	// 2, 0. It must advance once per present, or the next frame would draw into the wrong buffer.
	m_current_swap_chain_buffer = (m_current_swap_chain_buffer + 1) % static_cast<u32>(m_swap_chain_buffers.size());
	// A list that cannot be closed or a present that fails loses the device, so BeginPresent reports it.
	const bool tearing = m_vsync_mode == GSVSyncMode::Disabled && m_using_allow_tearing;
	// FIFO waits for one vblank and the other modes for none. Tearing is legal just with interval
	// 0, which Disabled has. If the submit fails, Present is not called at all.
	if (!ExecuteCommandList(WaitType::None) ||
		FAILED(m_swap_chain->Present(m_vsync_mode == GSVSyncMode::FIFO ? 1 : 0, tearing ? DXGI_PRESENT_ALLOW_TEARING : 0)))
		m_device_lost = true;
	InvalidateCachedState();
}

// Debug annotations need the PIX event runtime, which this platform lacks.
void GSDevice12::PushDebugGroup(const char* fmt, ...)
{
	(void)fmt;
}

void GSDevice12::PopDebugGroup()
{
}

void GSDevice12::InsertDebugMessage(int category, const char* fmt, ...)
{
	(void)category, (void)fmt;
}

// Makes up to two attempts and hands the caller ownership of the raw pointer, or null if both
// fail. The storage format is passed along just for types with the Storage bit.
GSTexture* GSDevice12::CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format)
{
	const GSTexture12::FormatRow row = GSTexture12::GetFormatRow(format, m_casting_fully_typed);
	const DXGI_FORMAT uav = (static_cast<u8>(type) & static_cast<u8>(GSTexture::Type::Storage)) ? row.uav : DXGI_FORMAT_UNKNOWN;
	const auto create = [&] { return GSTexture12::Create(type, format, width, height, levels, row.resource, row.srv, row.rtv, row.dsv, uav); };
	std::unique_ptr<GSTexture12> tex = create();
	if (!tex)
	{
		// Pooled textures may hold the memory: free them and what the GPU has finished with.
		PurgePool();
		// Textures destroyed normally are freed through the deferred queue, so purging alone
		// returns no memory. Submitting and waiting lets the GPU finish with them before the
		// second attempt.
		ExecuteCommandListAndRestartRenderPass(true, "Couldn't allocate texture.");
		tex = create();
	}
	return tex.release();
}

GSDownloadTexture* GSDevice12::CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format)
{
	return GSDownloadTexture12::Create(width, height, format).release();
}

// Draws the UI over the open back buffer. When a buffer or descriptor runs out it gives up the
// rest of the UI, and EndPresent still presents the frame.
void GSDevice12::RenderImGui()
{
	const ImDrawData* dd = RenderImGuiFrame();
	if (!dd)
		return;

	const float w = static_cast<float>(m_window_info.surface_width), h = static_cast<float>(m_window_info.surface_height);
	// Maps window pixels to clip space with y pointing down. At 640x480, x 0 becomes -1 and x 640
	// becomes 1, while y 0 becomes 1 and y 480 becomes -1; depth is 0.5 throughout.
	const float projection[16] = {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, 0.5f, 0, -1.0f, 1.0f, 0.5f, 1.0f};
	// Setting a different root signature discards the root arguments, so it must come before the
	// projection constants.
	if (m_current_root_signature != RootSignatureKind::Utility)
		SetUtilityRootSignature();
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 16, projection, 0);
	SetPipeline(m_imgui_pipeline.get());
	SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	if (m_utility_sampler_cpu.index != m_linear_sampler.index)
	{
		if (!LookupSamplerGroup(GetCurrentFrameResources().sampler_allocator, &m_utility_sampler_gpu, m_linear_sampler))
		{
			Log::WarningFmt("D3D12: Skipping ImGui draw because of no descriptors");
			return;
		}
		m_utility_sampler_cpu = m_linear_sampler;
		m_dirty_flags |= 0x200;
	}
	// The present pass is open with its own viewport, scissor and target.
	m_dirty_flags &= ~(0x10000u | 0x20000u | 0x40000u);

	constexpr u32 stride = sizeof(ImDrawVert);
	static_assert(stride == 20);
	static_assert(sizeof(ImDrawIdx) == sizeof(u16));
	for (int n = 0; n < dd->CmdListsCount; n++)
	{
		const ImDrawList* list = dd->CmdLists[n];
		const u32 size = static_cast<u32>(list->VtxBuffer.Size) * stride;
		// The stride is the alignment so that the offset divides evenly into a vertex number:
		// offset 400 makes first_vertex 20.
		if (!m_vertex_stream_buffer.ReserveMemory(size, stride))
		{
			Log::WarningFmt("D3D12: Skipping ImGui draw because of no vertex buffer space");
			return;
		}
		const u32 first_vertex = m_vertex_stream_buffer.GetCurrentOffset() / stride;
		std::memcpy(m_vertex_stream_buffer.GetCurrentHostPointer(), list->VtxBuffer.Data, size);
		m_vertex_stream_buffer.CommitMemory(size);
		// The view spans the whole stream buffer and the draws add first_vertex, so successive
		// lists can share one view without a rebind.
		const D3D12_VERTEX_BUFFER_VIEW vb{m_vertex_stream_buffer.GetGPUPointer(), m_vertex_stream_buffer.GetSize(), stride};
		if (std::memcmp(&vb, &m_vertex_buffer_view, sizeof(vb)) != 0)
		{
			m_vertex_buffer_view = vb;
			m_dirty_flags |= 0x2000;
		}
		if (!UploadIndices(list->IdxBuffer.Data, static_cast<u32>(list->IdxBuffer.Size)))
			return;

		for (const ImDrawCmd& cmd : list->CmdBuffer)
		{
			// An empty or inverted clip rectangle would draw nothing, so the command is passed
			// over before any state or descriptor is spent on it.
			const ImVec4& clip = cmd.ClipRect;
			if (clip.z <= clip.x || clip.w <= clip.y)
				continue;
			const D3D12_RECT sc{static_cast<LONG>(clip.x), static_cast<LONG>(clip.y), static_cast<LONG>(clip.z), static_cast<LONG>(clip.w)};
			if (std::memcmp(&sc, &m_scissor, sizeof(sc)) != 0)
			{
				m_scissor = sc;
				m_dirty_flags |= 0x20000;
			}
			GSTexture12* tex = cmd.GetTexID() ? static_cast<GSTexture12*>(cmd.GetTexID()) : m_null_texture.get();
			// The back buffer was bound with OMSetRenderTargets and not a D3D12 render pass, so a
			// barrier may be recorded between draws.
			tex->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
			const D3D12DescriptorHandle& srv = tex->GetSRVDescriptor();
			// Commands in a row with the same texture reuse one descriptor. A change takes a new
			// slot from the frame's allocator, because overwriting a slot would alter draws
			// recorded earlier.
			if (m_utility_texture_cpu.index != srv.index)
			{
				if (!GetCurrentFrameResources().descriptor_allocator.Allocate(1, &m_utility_texture_gpu))
				{
					Log::WarningFmt("D3D12: Skipping ImGui draw because of no descriptors");
					return;
				}
				m_device->CopyDescriptorsSimple(1, m_utility_texture_gpu.Cpu(), srv.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
				m_utility_texture_cpu = srv;
				m_dirty_flags |= 0x400;
			}
			if (FlushUtilityState())
				GetCommandList()->DrawIndexedInstanced(cmd.ElemCount, 1, m_index.start + cmd.IdxOffset,
					static_cast<int32_t>(first_vertex + cmd.VtxOffset), 0);
		}
		g_perfmon.Put(GSPerfMon::DrawCalls, list->CmdBuffer.Size);
	}
}
