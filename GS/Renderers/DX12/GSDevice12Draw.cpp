// Drawing: the cached binding state and the slots that record draws.

#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>


namespace
{
	// Records draws, copies and full-screen passes into the current D3D12 command list through a
	// cache of bindings. Setters such as SetPipeline, SetUtilityTexture and OMSetRenderTargets
	// store what the next draw wants and raise bits in m_dirty_flags; FlushUtilityState then
	// records what changed. A stretch picks root signature, texture and pipeline, sets its target,
	// opens a render pass if none is open, uploads a quad, flushes and draws. OpenRenderPass works
	// from the targets OMSetRenderTargets stored, so that order matters. When vertex space or
	// utility descriptors run out, the list is submitted, an open pass is begun again on the new
	// list, and the request is tried once more.
	constexpr u32 kDirtySamplerTable = 0x200;
	constexpr u32 kDirtyTextureTable = 0x400;
	constexpr u32 kDirtyTFXTextures = 0x4;
	constexpr u32 kDirtyVertexBuffer = 0x2000;
	// From here to kDirtyStencilRef the bits run from 13 to 21 without a gap, which adds up to
	// 0x3fe000. The literal 0xffc01fff used further down is the complement of that mask, so a new
	// bit in this range means changing both.
	constexpr u32 kDirtyIndexBuffer = 0x4000;
	constexpr u32 kDirtyTopology = 0x8000;
	constexpr u32 kDirtyViewport = 0x10000;
	constexpr u32 kDirtyScissor = 0x20000;
	constexpr u32 kDirtyRenderTargets = 0x40000;
	constexpr u32 kDirtyPipeline = 0x80000;
	constexpr u32 kDirtyBlendConstant = 0x100000;
	constexpr u32 kDirtyStencilRef = 0x200000;
	// Bits the utility state owns; the lower ones stay for the hardware draw.
	constexpr u32 kUtilityBits = 0x3fe000;
	// Setting a root signature drops the root arguments of the old one, so both tables have to be
	// bound again after it. The two table bits lie below kUtilityBits, which is why
	// FlushUtilityState tests and clears them separately.
	constexpr u32 kUtilityRootBits = kDirtyPipeline | kDirtyTextureTable | kDirtySamplerTable;

	// Position takes 16 bytes, the texture coordinate 8, and the padding brings the stride to 32.
	// A quad is then 128 bytes, exactly two of the 64-byte blocks that IASetVertexBuffer streams.
	struct UtilityVertex
	{
		float x, y, z, w;
		float u, v;
		u32 pad[2];
	};
	static_assert(sizeof(UtilityVertex) == 32);

	// Maps a pixel rectangle to clip space, with y flipped because pixels count down and clip
	// space counts up. On a 640x448 target, x = 160 gives 160 * 2/640 - 1 = -0.5 and y = 112 gives
	// 1 - 112 * 2/448 = 0.5. The source rectangle is passed through unscaled as texture
	// coordinates. The corners come out top left, top right, bottom left, bottom right, the order
	// a triangle strip needs.
	void QuadVertices(UtilityVertex* out, const GSVector4& s, const GSVector4& d, int width, int height)
	{
		const float sx = 2.0f / static_cast<float>(width), sy = 2.0f / static_cast<float>(height);
		const float l = d.x * sx - 1.0f, t = 1.0f - d.y * sy, r = d.z * sx - 1.0f, b = 1.0f - d.w * sy;
		out[0] = {l, t, 0.5f, 1.0f, s.x, s.y, {}};
		out[1] = {r, t, 0.5f, 1.0f, s.z, s.y, {}};
		out[2] = {l, b, 0.5f, 1.0f, s.x, s.w, {}};
		out[3] = {r, b, 0.5f, 1.0f, s.z, s.w, {}};
	}

	// Turns the texture's lazy state into the way a pass begins: a pending clear is carried out by
	// the pass itself, and invalidated contents are not loaded. It has to be asked before the
	// caller sets the state to Valid, or the pending clear would be lost.
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE AccessFor(const GSTexture* t)
	{
		switch (t->GetState())
		{
			case GSTexture::State::ClearPending: return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR;
			case GSTexture::State::Invalidated: return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD;
			default: return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE;
		}
	}

	// A Float32 target keeps its clear value as a depth, which goes into the red channel. Other
	// formats unpack a 32-bit colour with red in the low byte: 0x80ff0000 becomes red 0, green 0,
	// blue 1.0 and alpha 128/255, about 0.5.
	std::array<float, 4> ClearColourOf(const GSTexture* t)
	{
		if (t->GetFormat() == GSTexture::Format::Float32)
			return {t->GetClearDepth(), 0.0f, 0.0f, 0.0f};
		const u32 c = t->GetClearColor();
		return {static_cast<float>(c & 0xff) / 255.0f, static_cast<float>((c >> 8) & 0xff) / 255.0f,
			static_cast<float>((c >> 16) & 0xff) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
	}

	GSTexture12* T12(GSTexture* t) { return static_cast<GSTexture12*>(t); }

	// Coordinates are cut towards zero and then held inside the target. With a width of 640, -3.7
	// becomes -3 and then 0, and 700 becomes 640, so a rectangle that reaches past the edges still
	// counts as covering the whole target.
	D3D12_RECT ClampedScissor(const GSVector4& r, int width, int height)
	{
		const auto clamp = [](float v, int hi) { return static_cast<LONG>(std::clamp(static_cast<int>(v), 0, hi)); };
		return {clamp(r.x, width), clamp(r.y, height), clamp(r.z, width), clamp(r.w, height)};
	}


} // namespace

// Fills the cache with the null texture's views, so that a slot nobody has set still names a valid
// descriptor. m_null_texture therefore has to exist before this runs.
void GSDevice12::InitializeCachedState()
{
	for (D3D12DescriptorHandle& t : m_tfx_textures)
		t = m_null_texture->GetSRVDescriptor();
	for (D3D12DescriptorHandle& u : m_tfx_uavs)
		u = m_null_texture->GetUAVDescriptor();
	m_dirty_flags = DIRTY_FLAG_ALL;
	InitializeSamplers();
	m_tfx_sampler = m_draw_sampler;
	m_tfx_sampler_selector = m_draw_sampler_selector;
	// A new command list starts with a stencil reference of 0, so the 1 kept here has to be marked
	// dirty to reach the list.
	m_stencil_ref = 1;
	m_dirty_flags |= kDirtyStencilRef;
}


// Submits the current list and, when a pass was open, carries on with it in the new one, so a
// caller in the middle of preparing a draw can go on. Callers use it when a stream buffer or
// descriptor heap is full, then ask again for the space.
void GSDevice12::ExecuteCommandListAndRestartRenderPass(bool wait_for_completion, const char* reason)
{
	Log::WarningFmt("D3D12: Executing command buffer due to '{}'", reason);
	// The flag is read before EndRenderPass, since afterwards it no longer tells whether there was
	// a pass to reopen. The pass must be ended first because a command list cannot be closed
	// inside one.
	const bool was_in_pass = m_in_render_pass;
	EndRenderPass();
	ExecuteCommandList(wait_for_completion ? CompletionWait() : WaitType::None);
	InvalidateCachedState();
	if (!was_in_pass)
		return;
	// The new list starts bare: the pass and what it drew with are recorded again.
	ID3D12GraphicsCommandList4* list = GetCommandList();
	// A zero buffer address means that no view has been set yet, so there is nothing to bind.
	if (m_vertex_buffer_view.BufferLocation)
		list->IASetVertexBuffers(0, 1, &m_vertex_buffer_view);
	if (m_index_buffer_view.BufferLocation)
		list->IASetIndexBuffer(&m_index_buffer_view);
	list->IASetPrimitiveTopology(m_primitive_topology);
	if (m_current_pipeline)
		list->SetPipelineState(m_current_pipeline);
	list->RSSetViewports(1, &m_viewport);
	list->RSSetScissorRects(1, &m_scissor);
	// The constant is scaled so that 128 means 1.0; 64 gives 0.5 and 255 gives about 1.99. The
	// same value goes to the four channels.
	const float f = static_cast<float>(m_blend_constant) / 128.0f;
	const float factor[4] = {f, f, f, f};
	list->OMSetBlendFactor(factor);
	list->OMSetStencilRef(m_stencil_ref);
	// The bindings from vertex buffer to stencil reference have just been recorded, so their bits
	// are dropped. The bits outside that range stay, and the next flush deals with the tables and
	// root signature.
	m_dirty_flags &= 0xffc01fffu;
	// The contents were produced by the pass that was just cut short, so they are loaded and not
	// cleared or discarded a second time. A missing target gets no access.
	const auto access = [](GSTexture12* t) {
		return t ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE : D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
	};
	const auto end = [](GSTexture12* t) { return t ? D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS; };
	OpenRenderPass(access(m_current_render_target), end(m_current_render_target), access(m_current_depth_target),
		end(m_current_depth_target), D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, {}, 0.0f,
		0);
}

// Must come before root constants are set, because constants belong to the root signature in
// force. Calling it again while the utility signature is current costs nothing, so callers that
// push constants call it first and StretchRectWithPipeline calls it again.
void GSDevice12::SetUtilityRootSignature()
{
	if (m_current_root_signature == RootSignatureKind::Utility)
		return;
	GetCommandList()->SetGraphicsRootSignature(m_utility_root_signature.get());
	m_current_root_signature = RootSignatureKind::Utility;
	m_dirty_flags |= kUtilityRootBits;
}

// Chooses the texture and sampler for the next utility draw and gives each a slot in the heaps the
// shader can see. A null texture is replaced by the null texture's view. FlushUtilityState does
// the actual binding.
void GSDevice12::SetUtilityTexture(GSTexture* texture, const D3D12DescriptorHandle& sampler)
{
	for (int attempt = 0;; attempt++)
	{
		// A fresh list has empty allocators; one that still has no room leaves the tables unset.
		if (attempt == 2)
		{
			Log::ErrorFmt("D3D12: Failed to allocate utility descriptors");
			m_utility_texture_cpu.Clear();
			m_utility_sampler_cpu.Clear();
			m_utility_texture_gpu.Clear();
			m_utility_sampler_gpu.Clear();
			return;
		}
		D3D12DescriptorHandle srv;
		if (texture)
		{
			GSTexture12* t = T12(texture);
			// A clear still pending is written out before the texture is sampled, or the shader
			// would read the old contents. This block runs again after a submission, so the
			// texture is also tagged with the new list's fence value.
			t->CommitClear();
			t->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
			t->SetUseFenceCounter(GetCurrentFenceValue());
			srv = t->GetSRVDescriptor();
		}
		else
			srv = m_null_texture->GetSRVDescriptor();

		// Views are compared by descriptor index, so drawing from the same texture again reuses
		// its slot. An empty GPU handle forces a new slot even when the index matches.
		if (m_utility_texture_cpu.index != srv.index || !m_utility_texture_gpu)
		{
			m_utility_texture_cpu = srv;
			m_dirty_flags |= kDirtyTextureTable;
			if (!GetCurrentFrameResources().descriptor_allocator.Allocate(1, &m_utility_texture_gpu))
			{
				ExecuteCommandListAndRestartRenderPass(false, "Ran out of utility texture descriptors");
				continue;
			}
			// The texture's own view lives in a heap the shader cannot see, and a root table can
			// only point into the visible one, so the descriptor is copied there.
			m_device->CopyDescriptorsSimple(1, m_utility_texture_gpu.Cpu(), srv.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
		}
		// Reached with the texture slot already settled. If the sampler lookup finds no room, the
		// list is submitted and the loop starts over from the texture, since a new list may use
		// another frame's heaps.
		if (m_utility_sampler_cpu.index != sampler.index || !m_utility_sampler_gpu)
		{
			m_utility_sampler_cpu = sampler;
			m_dirty_flags |= kDirtySamplerTable;
			if (!LookupSamplerGroup(GetCurrentFrameResources().sampler_allocator, &m_utility_sampler_gpu, sampler))
			{
				ExecuteCommandListAndRestartRenderPass(false, "Ran out of utility sampler descriptors");
				continue;
			}
		}
		return;
	}
}

// Begins a pass on the targets held in m_current_render_target, m_current_render_target2 and
// m_current_depth_target. The caller sets those, and their resource states, through
// OMSetRenderTargets first. The access arguments describe the first colour target, depth and
// stencil; those given for a missing target are ignored.
void GSDevice12::OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE colour_begin, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE colour_end,
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE depth_begin, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE depth_end,
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE stencil_begin, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE stencil_end,
	const std::array<float, 4>& clear_colour, float clear_depth, u8 clear_stencil)
{
	EndRenderPass();
	// BeginRenderPass binds the targets itself, so a flush inside the pass must not bind them
	// again.
	m_dirty_flags &= ~kDirtyRenderTargets;
	m_in_render_pass = true;

	D3D12_RENDER_PASS_RENDER_TARGET_DESC rts[2] = {};
	u32 count = 0;
	// Targets are packed from slot 0, so when only the second one is set it takes the first slot.
	if (m_current_render_target)
	{
		D3D12_RENDER_PASS_RENDER_TARGET_DESC& rt = rts[count++];
		rt.cpuDescriptor = m_current_render_target->GetWriteDescriptor().Cpu();
		rt.BeginningAccess.Type = colour_begin;
		if (colour_begin == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
		{
			rt.BeginningAccess.Clear.Format = GSTexture12::GetFormatRow(m_current_render_target->GetFormat(), m_casting_fully_typed).srv;
			std::memcpy(rt.BeginningAccess.Clear.Color, clear_colour.data(), sizeof(rt.BeginningAccess.Clear.Color));
		}
		rt.EndingAccess.Type = colour_end;
	}
	if (m_current_render_target2)
	{
		D3D12_RENDER_PASS_RENDER_TARGET_DESC& rt = rts[count++];
		rt.cpuDescriptor = m_current_render_target2->GetWriteDescriptor().Cpu();
		// The second target has no access arguments of its own: its contents are loaded and
		// stored.
		rt.BeginningAccess.Type = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE;
		rt.EndingAccess.Type = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE;
	}
	D3D12_RENDER_PASS_DEPTH_STENCIL_DESC ds = {};
	if (m_current_depth_target)
	{
		// The read-only view lets depth be tested while the same texture is sampled. It has to go
		// together with the read-only flag passed to BeginRenderPass below.
		ds.cpuDescriptor = (m_current_depth_read_only ? m_current_depth_target->GetReadDepthViewDescriptor() :
														m_current_depth_target->GetWriteDescriptor())
							   .Cpu();
		const DXGI_FORMAT dsv = GSTexture12::GetFormatRow(m_current_depth_target->GetFormat(), m_casting_fully_typed).dsv;
		ds.DepthBeginningAccess.Type = depth_begin;
		if (depth_begin == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
		{
			ds.DepthBeginningAccess.Clear.Format = dsv;
			ds.DepthBeginningAccess.Clear.DepthStencil.Depth = clear_depth;
		}
		ds.DepthEndingAccess.Type = depth_end;
		ds.StencilBeginningAccess.Type = stencil_begin;
		if (stencil_begin == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
		{
			ds.StencilBeginningAccess.Clear.Format = dsv;
			ds.StencilBeginningAccess.Clear.DepthStencil.Stencil = clear_stencil;
		}
		ds.StencilEndingAccess.Type = stencil_end;
	}
	// Null pointers are passed for absent attachments, so a pass with only depth, or with no
	// attachment, goes through the same call.
	GetCommandList()->BeginRenderPass(count, count ? rts : nullptr, m_current_depth_target ? &ds : nullptr,
		(m_current_depth_target && m_current_depth_read_only) ? D3D12_RENDER_PASS_FLAG_BIND_READ_ONLY_DEPTH : D3D12_RENDER_PASS_FLAG_NONE);
}

// Stores the targets, viewport and scissor for the next draw but opens no pass. If the targets are
// unchanged an open pass is kept, and callers look at m_in_render_pass afterwards to see whether
// they have to open one. That lets several stretches to one target share a pass.
void GSDevice12::OMSetRenderTargets(GSTexture* rt, GSTexture* rt2, GSTexture* ds, const D3D12_RECT& scissor, bool depth_read_only,
	const GSTexture::Size* size)
{
	GSTexture12* const c = T12(rt);
	GSTexture12* const c2 = T12(rt2);
	GSTexture12* const d = T12(ds);
	const bool same = c == m_current_render_target && c2 == m_current_render_target2 && d == m_current_depth_target &&
					  depth_read_only == m_current_depth_read_only;
	if (!same)
		EndRenderPass();
	else if (m_in_render_pass)
	{
		for (GSTexture12* t : {c, c2, d})
		{
			if (!t)
				continue;
			// A clear is carried out as a pass begins, so a target with one pending forces the
			// open pass to end. An invalidated target only becomes Valid: its contents are
			// undefined and the draw may simply go on top.
			if (t->GetState() == GSTexture::State::ClearPending)
				EndRenderPass();
			else if (t->GetState() == GSTexture::State::Invalidated)
				t->SetState(GSTexture::State::Valid);
		}
	}
	m_current_render_target = c;
	m_current_render_target2 = c2;
	m_current_depth_target = d;
	m_current_depth_read_only = depth_read_only;
	// Transitions are recorded only between passes. A pass that is still open has these same
	// targets, so they are already in the right state.
	if (!m_in_render_pass)
	{
		if (c)
			c->TransitionToState(GSTexture12::ResourceState::RenderTarget);
		if (c2)
			c2->TransitionToState(GSTexture12::ResourceState::RenderTarget);
		if (d)
			d->TransitionToState(depth_read_only ? GSTexture12::ResourceState::DepthReadStencilWrite :
												   GSTexture12::ResourceState::DepthWriteStencil);
	}
	// The viewport takes the size of the first target present, in the order colour, second colour,
	// depth. The size argument matters only for a draw without targets; with neither, the previous
	// viewport stays.
	GSTexture12* const first = c ? c : (c2 ? c2 : d);
	if (first || size)
	{
		const float w = static_cast<float>(first ? first->GetWidth() : size->x), h = static_cast<float>(first ? first->GetHeight() : size->y);
		const D3D12_VIEWPORT vp{0.0f, 0.0f, w, h, 0.0f, 1.0f};
		if (std::memcmp(&vp, &m_viewport, sizeof(vp)) != 0)
		{
			m_viewport = vp;
			m_dirty_flags |= kDirtyViewport;
		}
	}
	if (std::memcmp(&scissor, &m_scissor, sizeof(scissor)) != 0)
	{
		m_scissor = scissor;
		m_dirty_flags |= kDirtyScissor;
	}
}

// Brings the command list up to date with the cache before a utility draw. It returns false when a
// table that has to be bound has no GPU slot, and the caller must then skip the draw.
bool GSDevice12::FlushUtilityState()
{
	// The quick way out for repeated draws: nothing that a utility draw uses has changed. Lower
	// bits may still be set here, because they are left for the hardware draw.
	if (m_current_root_signature == RootSignatureKind::Utility && !(m_dirty_flags & kUtilityBits) &&
		!(m_dirty_flags & (kDirtyTextureTable | kDirtySamplerTable)))
		return true;
	// The bits are copied to a local before they are cleared, and the rest of the function works
	// from that copy. The mask comes to 0xffc019ff, which keeps the bits that a utility draw does
	// not consume.
	u32 flags = m_dirty_flags;
	m_dirty_flags &= 0xffc01fffu & ~(kDirtyTextureTable | kDirtySamplerTable);
	ID3D12GraphicsCommandList4* list = GetCommandList();
	if (m_current_root_signature != RootSignatureKind::Utility)
	{
		list->SetGraphicsRootSignature(m_utility_root_signature.get());
		m_current_root_signature = RootSignatureKind::Utility;
		flags |= kUtilityRootBits;
	}
	// After a submission the chosen views get tables in the new frame set's heaps.
	FrameResources& res = GetCurrentFrameResources();
	if (!m_utility_texture_gpu && m_utility_texture_cpu && res.descriptor_allocator.Allocate(1, &m_utility_texture_gpu))
	{
		m_device->CopyDescriptorsSimple(1, m_utility_texture_gpu.Cpu(), m_utility_texture_cpu.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
		flags |= kDirtyTextureTable;
	}
	if (!m_utility_sampler_gpu && m_utility_sampler_cpu && LookupSamplerGroup(res.sampler_allocator, &m_utility_sampler_gpu, m_utility_sampler_cpu))
		flags |= kDirtySamplerTable;
	if ((flags & (kDirtyTextureTable | kDirtySamplerTable)) && (!m_utility_texture_gpu || !m_utility_sampler_gpu))
	{
		m_dirty_flags |= flags & (kDirtyTextureTable | kDirtySamplerTable);
		return false;
	}
	// Parameter 0 of the utility root signature holds the constants, 1 the texture table and 2 the
	// sampler table.
	if (flags & kDirtyTextureTable)
		list->SetGraphicsRootDescriptorTable(1, m_utility_texture_gpu.Gpu());
	if (flags & kDirtySamplerTable)
		list->SetGraphicsRootDescriptorTable(2, m_utility_sampler_gpu.Gpu());
	ApplyInputAndOutputState(list, flags);
	return true;
}

// The bindings both root signatures share, from the vertex buffer to the
// render targets, recorded as the dirty bits ask.
void GSDevice12::ApplyInputAndOutputState(ID3D12GraphicsCommandList4* list, u32 flags)
{
	if (flags & kDirtyVertexBuffer)
		list->IASetVertexBuffers(0, 1, &m_vertex_buffer_view);
	if (flags & kDirtyIndexBuffer)
		list->IASetIndexBuffer(&m_index_buffer_view);
	if (flags & kDirtyTopology)
		list->IASetPrimitiveTopology(m_primitive_topology);
	// Without a pipeline there is nothing to record. The bit is raised again by SetPipeline as
	// soon as one is chosen.
	if ((flags & kDirtyPipeline) && m_current_pipeline)
		list->SetPipelineState(m_current_pipeline);
	if (flags & kDirtyViewport)
		list->RSSetViewports(1, &m_viewport);
	if (flags & kDirtyScissor)
		list->RSSetScissorRects(1, &m_scissor);
	if (flags & kDirtyBlendConstant)
	{
		const float f = static_cast<float>(m_blend_constant) / 128.0f;
		const float factor[4] = {f, f, f, f};
		list->OMSetBlendFactor(factor);
	}
	if (flags & kDirtyStencilRef)
		list->OMSetStencilRef(m_stencil_ref);
	if (flags & kDirtyRenderTargets)
	{
		// Binds the targets outside a render pass; inside one the bit has been cleared by
		// OpenRenderPass. As there, the colour views are packed from slot 0 and depth uses the
		// read-only view when asked.
		D3D12_CPU_DESCRIPTOR_HANDLE rtvs[2];
		u32 n = 0;
		if (m_current_render_target)
			rtvs[n++] = m_current_render_target->GetWriteDescriptor().Cpu();
		if (m_current_render_target2)
			rtvs[n++] = m_current_render_target2->GetWriteDescriptor().Cpu();
		D3D12_CPU_DESCRIPTOR_HANDLE dsv{};
		if (m_current_depth_target)
			dsv = (m_current_depth_read_only ? m_current_depth_target->GetReadDepthViewDescriptor() : m_current_depth_target->GetWriteDescriptor())
					  .Cpu();
		list->OMSetRenderTargets(n, n ? rtvs : nullptr, 0, m_current_depth_target ? &dsv : nullptr);
	}
}

// Copies vertices into the stream buffer and leaves their place in m_vertex for the draw. When the
// buffer is full it submits the list and tries once more; on false nothing has been written and
// the caller must not draw. Because it may change the command list, it has to run before the
// flush.
bool GSDevice12::IASetVertexBuffer(const void* vertex, u32 stride, u32 count)
{
	const u32 size = stride * count;
	if (!m_vertex_stream_buffer.ReserveMemory(size, stride))
	{
		ExecuteCommandListAndRestartRenderPass(false, "Uploading to vertex buffer");
		if (!m_vertex_stream_buffer.ReserveMemory(size, stride))
		{
			ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::IASetVertexBuffer", "Failed to reserve space for vertices");
			return false;
		}
	}
	// The reservation is aligned to the stride, so the division is exact: an offset of 96 bytes
	// with a stride of 32 starts at vertex 3.
	m_vertex.start = m_vertex_stream_buffer.GetCurrentOffset() / stride;
	m_vertex.count = count;
	// The view spans the whole stream buffer and the draw picks its vertices by start index. Draws
	// with the same stride therefore share one view, and the vertex buffer seldom has to be bound
	// again.
	const D3D12_VERTEX_BUFFER_VIEW view{m_vertex_stream_buffer.GetGPUPointer(), m_vertex_stream_buffer.GetSize(), stride};
	if (std::memcmp(&view, &m_vertex_buffer_view, sizeof(view)) != 0)
	{
		m_vertex_buffer_view = view;
		m_dirty_flags |= kDirtyVertexBuffer;
	}
	// Upload memory is write-combined: whole 64-byte blocks go by streaming stores.
	u8* dst = m_vertex_stream_buffer.GetCurrentHostPointer();
	const u8* src = static_cast<const u8*>(vertex);
	u32 done = 0;
	// Streaming stores need a 16-byte aligned destination. Otherwise the loop is skipped, done
	// stays 0 and the memcpy below takes the full size.
	if ((reinterpret_cast<uintptr_t>(dst) & 15) == 0)
	{
		for (; done + 64 <= size; done += 64)
		{
			for (u32 k = 0; k < 64; k += 16)
				_mm_stream_si128(reinterpret_cast<__m128i*>(dst + done + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + k)));
		}
		// Streaming stores are weakly ordered, so the fence puts them in order before the stores
		// that follow.
		_mm_sfence();
	}
	// Copies what is left after the whole blocks: with 160 bytes, 128 were streamed and 32 remain.
	// For a four-vertex quad nothing is left.
	std::memcpy(dst + done, src + done, size - done);
	m_vertex_stream_buffer.CommitMemory(size);
	return true;
}

// Only a change of pipeline raises the bit, so drawing repeatedly with the same one records it
// once.
void GSDevice12::SetPipeline(ID3D12PipelineState* pipeline)
{
	if (m_current_pipeline != pipeline)
	{
		m_current_pipeline = pipeline;
		m_dirty_flags |= kDirtyPipeline;
	}
}

void GSDevice12::SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology)
{
	if (m_primitive_topology != topology)
	{
		m_primitive_topology = topology;
		m_dirty_flags |= kDirtyTopology;
	}
}

// The common end of the utility draws: dRect is in pixels of a target of the given size, sRect in
// texture coordinates. Target, texture, sampler and pipeline must be chosen beforehand. The upload
// comes first because it may submit the list, and the flush comes directly before the draw so that
// it records into the list the draw uses.
void GSDevice12::DrawRectQuad(const GSVector4& sRect, const GSVector4& dRect, int width, int height)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	UtilityVertex v[4];
	QuadVertices(v, sRect, dRect, width, height);
	if (!IASetVertexBuffer(v, sizeof(UtilityVertex), 4))
		return;
	SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	if (!FlushUtilityState())
		return;
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	GetCommandList()->DrawInstanced(m_vertex.count, 1, m_vertex.start, 0);
}

// Draws sRect of sTex onto dRect of dTex with the given pipeline. A null dTex means the window,
// whose pass is already open. With allow_discard the caller promises that the pipeline writes
// every channel, so old contents need not be loaded when the whole target is covered.
void GSDevice12::StretchRectWithPipeline(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
	ID3D12PipelineState* pipeline, bool linear, bool allow_discard)
{
	GSTexture12* const src = T12(sTex);
	if (src->GetResourceState() != GSTexture12::ResourceState::PixelShaderResource)
	{
		// The transition records a barrier, so the open pass is ended first. A source that is
		// already readable leaves the pass alone, and the draw can join it.
		EndRenderPass();
		src->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
	}
	SetUtilityRootSignature();
	SetUtilityTexture(sTex, linear ? m_linear_sampler : m_point_sampler);
	SetPipeline(pipeline);

	const int width = dTex ? dTex->GetWidth() : static_cast<int>(m_window_info.surface_width);
	const int height = dTex ? dTex->GetHeight() : static_cast<int>(m_window_info.surface_height);
	const D3D12_RECT scissor = ClampedScissor(dRect, width, height);
	if (!dTex)
	{
		// The present pass opened by BeginPresent keeps its target, viewport and scissor.
		m_dirty_flags &= ~(kDirtyViewport | kDirtyScissor | kDirtyRenderTargets);
		DrawRectQuad(sRect, dRect, width, height);
		return;
	}
	const bool depth = dTex->IsDepthStencil();
	OMSetRenderTargets(depth ? nullptr : dTex, nullptr, depth ? dTex : nullptr, scissor);
	if (!m_in_render_pass)
	{
		// The promise to overwrite holds only if the scissor spans the target. On a 256x256
		// texture, a dRect of 0,0,256,256 discards, while 0,0,128,256 leaves the right half
		// untouched and so follows the texture's state.
		const bool whole = scissor.left == 0 && scissor.top == 0 && scissor.right == width && scissor.bottom == height;
		const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE access =
			(allow_discard && whole) ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD : AccessFor(dTex);
		// Access, colour and depth are read while the texture still has its old state; the line
		// that marks it Valid has to stay after them.
		const std::array<float, 4> colour = depth ? std::array<float, 4>{} : ClearColourOf(dTex);
		const float clear_depth = depth ? dTex->GetClearDepth() : 0.0f;
		dTex->SetState(GSTexture::State::Valid);
		if (depth)
			OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, access,
				D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
				D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, colour, clear_depth, 0);
		else
			OpenRenderPass(access, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
				D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
				D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, colour, clear_depth, 0);
	}
	DrawRectQuad(sRect, dRect, width, height);
}

// Looks the conversion up in the table and does nothing when the pair of shader and mask has no
// entry. Discarding is allowed only with mask 15: with fewer channels written, the others must
// keep their values.
void GSDevice12::StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
	bool linear)
{
	const u8 index = ConvertShaderTable::IndexOf(sel);
	if (index == ConvertShaderTable::Invalid)
		return;
	// The depth conversions filter in the shader when they filter at all.
	const bool point = IsColorToDepthShader(sel.Shader());
	StretchRectWithPipeline(sTex, sRect, dTex, dRect, m_convert[index].get(), linear && !point, sel.Mask() == 15);
}

// Draws to the window by passing a null target on. The shader number selects from m_present here,
// not from m_convert, and a number outside that array draws nothing.
void GSDevice12::DoStretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
	bool linear)
{
	(void)dTex;
	const u32 shader = static_cast<u32>(sel.Shader());
	if (shader >= m_present.size())
		return;
	StretchRectWithPipeline(sTex, sRect, nullptr, dRect, m_present[shader].get(), linear, false);
}

// Draws with one of the display shaders, to a texture or, when dTex is null, to the window, whose
// surface size then stands in for the texture's.
void GSDevice12::PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
	float shaderTime, bool linear)
{
	const float tw = dTex ? static_cast<float>(dTex->GetWidth()) : static_cast<float>(m_window_info.surface_width);
	const float th = dTex ? static_cast<float>(dTex->GetHeight()) : static_cast<float>(m_window_info.surface_height);
	const float sw = static_cast<float>(sTex->GetWidth()), sh = static_cast<float>(sTex->GetHeight());
	// The 24 floats are, in order: both rectangles, the source size in pixels, the drawn size, the
	// target size and its inverse, the source texture's size and its inverse, and the time four
	// times. For example, half the width of a 640-wide source gives (0.5 - 0) * 640 = 320. The
	// order has to match what the shaders read.
	const float c[24] = {sRect.x, sRect.y, sRect.z, sRect.w, dRect.x, dRect.y, dRect.z, dRect.w, (sRect.z - sRect.x) * sw,
		(sRect.w - sRect.y) * sh, dRect.z - dRect.x, dRect.w - dRect.y, tw, th, 1.0f / tw, 1.0f / th, sw, sh, 1.0f / sw, 1.0f / sh,
		shaderTime, shaderTime, shaderTime, shaderTime};
	SetUtilityRootSignature();
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 24, c, 0);
	StretchRectWithPipeline(sTex, sRect, dTex, dRect, m_present[static_cast<u32>(shader)].get(), linear, dTex != nullptr);
}

// Draws a strip dSize texels wide and one high into dTex. The source rectangle stays empty; the
// scale and offsets go to the shader as constants.
void GSDevice12::UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout)
{
	u32 c[8] = {};
	// The constants are 32-bit words, so the float is copied bit for bit; an assignment would turn
	// 1.5 into the integer 1. Words 1 to 3 stay zero.
	std::memcpy(&c[0], &sScale, 4);
	c[4] = offsetX;
	c[5] = offsetY;
	c[6] = dOffset;
	c[7] = rowLayout ? 1u : 0u;
	SetUtilityRootSignature();
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 8, c, 0);
	// A size of 16 picks the CLUT_4 shader, and other sizes pick CLUT_8.
	const ShaderConvert shader = dSize == 16 ? ShaderConvert::CLUT_4 : ShaderConvert::CLUT_8;
	const u8 index = ConvertShaderTable::IndexOf(ShaderConvertSelector(shader, 15));
	StretchRectWithPipeline(sTex, {}, dTex, {0.0f, 0.0f, static_cast<float>(dSize), 1.0f}, m_convert[index].get(), false, true);
}

void GSDevice12::ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex,
	u32 DBW, u32 DPSM)
{
	(void)offsetX, (void)offsetY, (void)DPSM;
	u32 c[8] = {};
	std::memcpy(&c[0], &sScale, 4);
	c[4] = SBW;
	c[5] = DBW;
	c[6] = SPSM;
	SetUtilityRootSignature();
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 8, c, 0);
	// Bits 1 to 3 of SPSM decide the shader. 0x00, 0x01 and 0x30 have none of them set and take
	// RGBA_TO_8I; 0x02, 0x0A and 0x3A have some set and take RGB5A1_TO_8I.
	const ShaderConvert shader = (SPSM & 0xE) == 0 ? ShaderConvert::RGBA_TO_8I : ShaderConvert::RGB5A1_TO_8I;
	const u8 index = ConvertShaderTable::IndexOf(ShaderConvertSelector(shader, 15));
	StretchRectWithPipeline(sTex, {}, dTex, {0.0f, 0.0f, static_cast<float>(dTex->GetWidth()), static_cast<float>(dTex->GetHeight())},
		m_convert[index].get(), false, true);
}

void GSDevice12::FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
	const GSVector4& dRect)
{
	// The number of source texels behind one output texel, so a factor of 2 gives 4.0.
	const float factor = static_cast<float>(downsample_factor * downsample_factor);
	// The settings have no downsample mode above 2, which would weigh 2.0.
	const float weight = 1.0f;
	u32 c[8] = {};
	std::memcpy(&c[0], &factor, 4);
	std::memcpy(&c[1], &weight, 4);
	// The conversion goes through a signed integer because turning a negative float straight into
	// an unsigned one is undefined. -1.0 arrives as 0xffffffff, which reads as -1 in a signed
	// constant.
	c[4] = static_cast<u32>(static_cast<s32>(clamp_min.x));
	c[5] = static_cast<u32>(static_cast<s32>(clamp_min.y));
	c[6] = downsample_factor;
	SetUtilityRootSignature();
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 8, c, 0);
	const u8 index = ConvertShaderTable::IndexOf(ShaderConvertSelector(ShaderConvert::DOWNSAMPLE_COPY, 15));
	StretchRectWithPipeline(sTex, {}, dTex, dRect, m_convert[index].get(), false, true);
}

// Draws many rectangles to one target in as few calls as the batches allow. The sources are all
// cleared and made readable before the first batch, because a transition between batches would end
// the pass they share.
void GSDevice12::DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader)
{
	for (u32 i = 0; i < num_rects; i++)
	{
		GSTexture12* src = T12(rects[i].src);
		src->CommitClear();
		if (src->GetResourceState() != GSTexture12::ResourceState::PixelShaderResource)
		{
			EndRenderPass();
			src->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
		}
	}
	ForEachStretchRectBatch(rects, num_rects, [&](const MultiStretchRect* batch, u32 count) { DoMultiStretchRects(batch, count, T12(dTex), shader); });
}

// Draws one batch with a single indexed call. Texture, filter and write mask are taken from
// rects[0] for the whole batch, so the rectangles handed in have to agree on them.
void GSDevice12::DoMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture12* dTex, ShaderConvert shader)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	const u32 vertex_bytes = num_rects * 4 * sizeof(UtilityVertex);
	const u32 index_count = num_rects * 6 - 1;
	// Both buffers are reserved together and again after a submission, since either may be the
	// full one. Each rectangle takes at most six 16-bit indices, hence 12 bytes.
	const auto reserve = [&] {
		return m_vertex_stream_buffer.ReserveMemory(vertex_bytes, sizeof(UtilityVertex)) &&
			   m_index_stream_buffer.ReserveMemory(num_rects * 12, sizeof(u16));
	};
	if (!reserve())
	{
		ExecuteCommandListAndRestartRenderPass(false, "Uploading bytes to vertex buffer");
		if (!reserve())
		{
			// A batch too large for the stream buffers is dropped rather than written past them.
			ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::DoMultiStretchRects", "Failed to reserve space for vertices");
			return;
		}
	}
	// The write pointers are fetched only after the reservation has succeeded, because a
	// submission in between may move them.
	UtilityVertex* verts = reinterpret_cast<UtilityVertex*>(m_vertex_stream_buffer.GetCurrentHostPointer());
	u16* idx = reinterpret_cast<u16*>(m_index_stream_buffer.GetCurrentHostPointer());
	u32 n = 0;
	for (u32 i = 0; i < num_rects; i++)
	{
		QuadVertices(verts + i * 4, rects[i].src_rect, rects[i].dst_rect, dTex->GetWidth(), dTex->GetHeight());
		// Indices count from the start of the batch and m_vertex.start is added by the draw. They
		// are 16 bits wide, so the last rectangle that fits is number 16383, whose final index is
		// 16383 * 4 + 3 = 65535.
		const u16 base = static_cast<u16>(i * 4);
		// Quads are joined into one strip by repeating indices, which makes triangles of no area
		// between them. Two quads give 0 1 2 3 3 4 4 5 6 7 7, that is 2 * 6 - 1 = 11 indices. The
		// second quad's first triangle starts at position 6, an even one, so its winding matches
		// the first quad's.
		if (i > 0)
			idx[n++] = base;
		for (u16 k = 0; k < 4; k++)
			idx[n++] = static_cast<u16>(base + k);
		idx[n++] = static_cast<u16>(base + 3);
	}
	// The last quad needs no joining index.
	n--;
	// Both starts are read before the memory is committed, while the current offset still points
	// at this batch.
	m_vertex.start = m_vertex_stream_buffer.GetCurrentOffset() / sizeof(UtilityVertex);
	m_vertex.count = num_rects * 4;
	m_index.start = m_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
	m_index.count = index_count;
	m_vertex_stream_buffer.CommitMemory(vertex_bytes);
	m_index_stream_buffer.CommitMemory(index_count * sizeof(u16));

	const D3D12_VERTEX_BUFFER_VIEW vb{m_vertex_stream_buffer.GetGPUPointer(), m_vertex_stream_buffer.GetSize(), sizeof(UtilityVertex)};
	if (std::memcmp(&vb, &m_vertex_buffer_view, sizeof(vb)) != 0)
	{
		m_vertex_buffer_view = vb;
		m_dirty_flags |= kDirtyVertexBuffer;
	}
	const D3D12_INDEX_BUFFER_VIEW ib{m_index_stream_buffer.GetGPUPointer(), m_index_stream_buffer.GetSize(), DXGI_FORMAT_R16_UINT};
	if (std::memcmp(&ib, &m_index_buffer_view, sizeof(ib)) != 0)
	{
		m_index_buffer_view = ib;
		m_dirty_flags |= kDirtyIndexBuffer;
	}

	const bool depth = dTex->IsDepthStencil();
	OMSetRenderTargets(dTex->IsRenderTarget() ? dTex : nullptr, nullptr, depth ? dTex : nullptr,
		{0, 0, static_cast<LONG>(dTex->GetWidth()), static_cast<LONG>(dTex->GetHeight())});
	if (!m_in_render_pass)
	{
		// Only reached when no pass on this target was open. Contents are never discarded outright
		// here, because the rectangles need not cover the target; the texture's state decides.
		const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE access = AccessFor(dTex);
		const std::array<float, 4> colour = depth ? std::array<float, 4>{} : ClearColourOf(dTex);
		const float clear_depth = depth ? dTex->GetClearDepth() : 0.0f;
		dTex->SetState(GSTexture::State::Valid);
		constexpr auto NA = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
		constexpr auto NE = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
		if (depth)
			OpenRenderPass(NA, NE, access, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, NA, NE, colour, clear_depth, 0);
		else
			OpenRenderPass(access, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, NA, NE, NA, NE, colour, 0.0f, 0);
	}
	SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	SetUtilityRootSignature();
	// Comes after the pass is opened, which works because DrawMultiStretchRects has already put
	// the source in the readable state and no barrier is needed.
	SetUtilityTexture(rects[0].src, rects[0].linear ? m_linear_sampler : m_point_sampler);

	// COPY and RTA_CORRECTION use the mask of the rectangles, DEPTH32_TO_RGB8 writes red, green
	// and blue but leaves alpha (mask 7), and the other shaders write four channels.
	const u8 mask = (shader == ShaderConvert::COPY || shader == ShaderConvert::RTA_CORRECTION) ? (rects[0].wmask & 15) :
					shader == ShaderConvert::DEPTH32_TO_RGB8											   ? 7 :
																											 15;
	const ShaderConvertSelector sel(shader, mask);
	const u8 index = ConvertShaderTable::IndexOf(sel);
	if (index == ConvertShaderTable::Invalid)
		return;
	SetPipeline(m_convert[index].get());
	if (!FlushUtilityState())
		return;
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	GetCommandList()->DrawIndexedInstanced(m_index.count, 1, m_index.start, static_cast<int32_t>(m_vertex.start), 0);
}

// Copies a region between textures, taking shortcuts for a source whose clear is still pending. An
// empty or inverted rectangle does nothing. The copy runs outside a render pass and leaves both
// textures in copy states; a later use makes its own transition.
void GSDevice12::CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY)
{
	if (r.right <= r.left || r.bottom <= r.top)
		return;
	GSTexture12* const src = T12(sTex);
	GSTexture12* const dst = T12(dTex);
	const bool same_size = src->GetSize() == dst->GetSize();
	bool whole;
	// Without programmable sample positions D3D12 copies depth only as a whole resource. The
	// rectangle is then ignored, and textures of different sizes are not copied at all.
	if (src->IsDepthStencil() && !m_programmable_sample_positions)
	{
		if (!same_size)
			return;
		whole = true;
	}
	else
		whole = r.left == 0 && r.top == 0 && r.right == dst->GetWidth() && r.bottom == dst->GetHeight();

	if (src->GetState() == GSTexture::State::ClearPending)
	{
		if (dst->IsRenderTargetOrDepthStencil())
		{
			// When ClearStateMatches answers yes, nothing has to be recorded.
			if (ClearStateMatches(src, dst, whole))
				return;
			EndRenderPass();
			dst->SetState(GSTexture::State::Valid);
			ID3D12GraphicsCommandList4* list = GetCommandList();
			if (dst->IsDepthStencil())
			{
				dst->TransitionToState(GSTexture12::ResourceState::DepthWriteStencil);
				list->ClearDepthStencilView(dst->GetWriteDescriptor().Cpu(), D3D12_CLEAR_FLAG_DEPTH, src->GetClearDepth(), 0, 0, nullptr);
			}
			else
			{
				dst->TransitionToState(GSTexture12::ResourceState::RenderTarget);
				// A depth or Float32 source keeps its clear value as a depth. A colour target
				// receives it in red, not as a colour unpacked from 32 bits.
				const bool as_float = src->IsDepthStencil() || src->GetFormat() == GSTexture::Format::Float32;
				const std::array<float, 4> colour = as_float ? std::array<float, 4>{src->GetClearDepth(), 0.0f, 0.0f, 0.0f} : ClearColourOf(src);
				list->ClearRenderTargetView(dst->GetWriteDescriptor().Cpu(), colour.data(), 0, nullptr);
			}
			return;
		}
		// The target cannot be cleared as an attachment, so the source's clear is written out and
		// the ordinary copy follows.
		src->CommitClear();
	}

	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	// A partial copy leaves texels around it that must show the cleared value, so the pending
	// clear is done first. A whole copy overwrites them, and the clear is dropped when the state
	// becomes Valid at the end.
	if (dst->GetState() == GSTexture::State::ClearPending && !whole)
		dst->CommitClear();
	EndRenderPass();

	src->TransitionToState(GSTexture12::ResourceState::CopySrc);
	src->SetUseFenceCounter(GetCurrentFenceValue());
	// The source has just left the state in which shaders may read it. If it sits in texture slot
	// 0, the null texture takes its place and the slot is marked for rebinding.
	if (m_tfx_textures[0].index == src->GetSRVDescriptor().index)
	{
		m_tfx_textures[0] = m_null_texture->GetSRVDescriptor();
		m_dirty_flags |= kDirtyTFXTextures;
	}
	dst->TransitionToState(GSTexture12::ResourceState::CopyDst);
	dst->SetUseFenceCounter(GetCurrentFenceValue());

	ID3D12GraphicsCommandList4* list = GetCommandList();
	// A whole copy between different texture layouts (a feedback target's into a plain texture) goes by region.
	const bool same_layout = src->GetResource()->GetDesc().Layout == dst->GetResource()->GetDesc().Layout;
	// CopyResource needs textures of the same size and copies everything, so it serves for a full
	// rectangle at offset 0,0 or for depth that can only be copied whole. Other copies name a
	// region.
	if (same_size && ((src->IsDepthStencil() && !m_programmable_sample_positions) ||
						 (same_layout && destX == 0 && destY == 0 && r.left == 0 && r.top == 0 && r.right == src->GetWidth() &&
							 r.bottom == src->GetHeight())))
		list->CopyResource(dst->GetResource(), src->GetResource());
	else
	{
		D3D12_TEXTURE_COPY_LOCATION s{};
		s.pResource = src->GetResource();
		s.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		s.SubresourceIndex = 0;
		D3D12_TEXTURE_COPY_LOCATION d = s;
		d.pResource = dst->GetResource();
		// Right and bottom are exclusive, and the depth range 0 to 1 selects the single slice of a
		// 2D texture.
		const D3D12_BOX box{static_cast<UINT>(r.left), static_cast<UINT>(r.top), 0, static_cast<UINT>(r.right), static_cast<UINT>(r.bottom), 1};
		list->CopyTextureRegion(&d, destX, destY, 0, &s, &box);
	}
	dst->SetState(GSTexture::State::Valid);
}

// Removes a texture from the cached bindings. The cache compares textures by descriptor index and
// targets by pointer, so an entry left behind could match a later texture that was given the same
// index or address, and its binding would be skipped.
void GSDevice12::UnbindTexture(GSTexture12* tex)
{
	// Slots from 2 upwards may hold the feedback view as well as the plain one; slots 0 and 1 are
	// compared with the plain view only. They also have separate dirty bits, chosen below.
	const auto views = [tex](u32 slot, u32 index) {
		return index == tex->GetSRVDescriptor().index || (slot >= 2 && tex->GetFeedbackSRVDescriptor() && index == tex->GetFeedbackSRVDescriptor().index);
	};
	for (u32 i = 0; i < m_tfx_textures.size(); i++)
	{
		if (views(i, m_tfx_textures[i].index))
		{
			m_tfx_textures[i] = m_null_texture->GetSRVDescriptor();
			m_dirty_flags |= i < 2 ? kDirtyTFXTextures : 0x10u;
		}
	}
	for (D3D12DescriptorHandle& u : m_tfx_uavs)
	{
		if (tex->GetUAVDescriptor() && u.index == tex->GetUAVDescriptor().index)
		{
			u = m_null_texture->GetUAVDescriptor();
			m_dirty_flags |= 0x10u;
		}
	}
	// Both handles are cleared: the empty CPU handle matches no texture, and the empty GPU handle
	// makes SetUtilityTexture take a new slot.
	if (m_utility_texture_cpu.index == tex->GetSRVDescriptor().index)
	{
		m_utility_texture_cpu.Clear();
		m_utility_texture_gpu.Clear();
		m_dirty_flags |= kDirtyTextureTable;
	}
	if (m_current_render_target == tex || m_current_render_target2 == tex || m_current_depth_target == tex)
	{
		// The pass is ended while the pointers still describe its targets.
		EndRenderPass();
		if (m_current_render_target == tex)
			m_current_render_target = nullptr;
		if (m_current_render_target2 == tex)
			m_current_render_target2 = nullptr;
		if (m_current_depth_target == tex)
		{
			m_current_depth_target = nullptr;
			m_current_depth_read_only = false;
		}
	}
}

// Draws the whole source over the whole target with the sharpening or the upscaling pipeline. Old
// contents are discarded, since the rectangle covers the target.
bool GSDevice12::DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants)
{
	EndRenderPass();
	SetUtilityRootSignature();
	// The ten constants are followed by two zero words to fill the twelve that are pushed.
	u32 c[12] = {};
	std::memcpy(c, constants.data(), sizeof(u32) * constants.size());
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 12, c, 0);
	StretchRectWithPipeline(sTex, {0.0f, 0.0f, 1.0f, 1.0f}, dTex,
		{0.0f, 0.0f, static_cast<float>(dTex->GetWidth()), static_cast<float>(dTex->GetHeight())},
		(sharpenOnly ? m_cas_sharpen_pipeline : m_cas_upscale_pipeline).get(), false, true);
	return true;
}

// Runs one full-screen pass from sTex to dTex and leaves dTex readable for the next step. Ending
// any open pass first guarantees that a new one begins here, so the DISCARD below applies; that is
// right because the quad covers every pixel. Constants are optional, and four floats are read when
// given.
void GSDevice12::DrawFilterPass(GSTexture* sTex, GSTexture* dTex, ID3D12PipelineState* pipeline, bool linear, const float* constants)
{
	EndRenderPass();
	const int w = dTex->GetWidth(), h = dTex->GetHeight();
	OMSetRenderTargets(dTex, nullptr, nullptr, {0, 0, w, h});
	SetUtilityRootSignature();
	// The texture is chosen before the pass opens, because it may need a clear, a barrier or even
	// a submission.
	SetUtilityTexture(sTex, linear ? m_linear_sampler : m_point_sampler);
	constexpr auto NA = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
	constexpr auto NE = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
	OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, NA, NE, NA, NE, {}, 0.0f, 0);
	dTex->SetState(GSTexture::State::Valid);
	SetPipeline(pipeline);
	if (constants)
		GetCommandList()->SetGraphicsRoot32BitConstants(0, 4, constants, 0);
	DrawRectQuad({0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)}, w, h);
	EndRenderPass();
	T12(dTex)->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
}

void GSDevice12::DoFXAA(GSTexture* sTex, GSTexture* dTex)
{
	// FXAA reads between texels, so it uses the linear sampler, and it takes no constants.
	DrawFilterPass(sTex, dTex, m_fxaa_pipeline.get(), true, nullptr);
}

void GSDevice12::DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4])
{
	// A per-pixel colour change at the same size needs no filtering, so the point sampler is used.
	DrawFilterPass(sTex, dTex, m_shadeboost_pipeline.get(), false, params);
}

// Like DrawFilterPass, but for a rectangle of the target. The pass follows the texture's state and
// does not discard, so pixels outside dRect keep what was there. The target is left readable.
void GSDevice12::DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
	const GSVector4& cb)
{
	GSTexture12* const dst = T12(dTex);
	const int w = dTex->GetWidth(), h = dTex->GetHeight();
	const D3D12_RECT scissor = ClampedScissor(dRect, w, h);
	EndRenderPass();
	dst->TransitionToState(GSTexture12::ResourceState::RenderTarget);
	OMSetRenderTargets(dTex, nullptr, nullptr, scissor);
	SetUtilityRootSignature();
	SetUtilityTexture(sTex, linear ? m_linear_sampler : m_point_sampler);
	constexpr auto NA = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
	constexpr auto NE = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
	const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE access = AccessFor(dTex);
	// Read together with the access type, before the texture is marked Valid on the next line.
	const std::array<float, 4> colour = ClearColourOf(dTex);
	dTex->SetState(GSTexture::State::Valid);
	OpenRenderPass(access, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, NA, NE, NA, NE, colour, 0.0f, 0);
	SetPipeline(m_interlace[static_cast<u32>(shader)].get());
	const float c[4] = {cb.x, cb.y, cb.z, cb.w};
	GetCommandList()->SetGraphicsRoot32BitConstants(0, 4, c, 0);
	DrawRectQuad(sRect, dRect, w, h);
	EndRenderPass();
	dst->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
}

// Builds the output picture in dTex: circuit 2 or the background colour first, then circuit 1
// merged over it. If sTex[2] is given, the picture after circuit 2 or after circuit 1 is also
// converted into it as feedback. Each change of target ends one pass and opens another, and dTex
// is left readable.
void GSDevice12::DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
	const GSRegGeneric& EXTBUF, u32 c, bool linear)
{
	// The fields sit in bits 20-21, 23-24 and 25-26. fbin chooses which circuit feeds back: 0
	// takes circuit 1 and 1 takes circuit 2, each only if it is enabled and there is a feedback
	// texture.
	const u32 fbin = static_cast<u32>((EXTBUF.DATA >> 20) & 3);
	const u32 emoda = static_cast<u32>((EXTBUF.DATA >> 23) & 3);
	const u32 emodc = static_cast<u32>((EXTBUF.DATA >> 25) & 3);
	GSTexture* const feedback = sTex[2];
	const bool feedback2 = PMODE.EN2 && feedback && fbin == 1;
	const bool feedback1 = PMODE.EN1 && feedback && fbin == 0;
	const bool blend_background = feedback2 && PMODE.SLBG;
	const D3D12DescriptorHandle& sampler = linear ? m_linear_sampler : m_point_sampler;
	// A source dropped by an invalidation with a zero clear is not drawn; a non-zero one still is.
	const auto drawable = [](GSTexture* t) { return t && !(t->GetState() == GSTexture::State::Invalidated && t->GetClearColor() == 0); };
	const bool circuit1 = drawable(sTex[0]);
	// With SLBG set the background replaces circuit 2 in the picture, so circuit 2 is drawn only
	// if the feedback needs it. In that case its result is converted and then cleared away again
	// further down.
	const bool circuit2 = drawable(sTex[1]) && (!PMODE.SLBG || blend_background);
	GSTexture12* const dst = T12(dTex);
	const int w = dTex->GetWidth(), h = dTex->GetHeight();
	const std::array<float, 4> bg = {static_cast<float>(c & 0xff) / 255.0f, static_cast<float>((c >> 8) & 0xff) / 255.0f,
		static_cast<float>((c >> 16) & 0xff) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
	constexpr auto NA = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
	constexpr auto NE = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
	constexpr auto PRESERVE = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE;

	EndRenderPass();
	// The sources are made readable before any pass begins, so that the draws inside the passes
	// need no barrier.
	for (u32 i = 0; i < 2; i++)
	{
		if ((i == 0 && circuit1) || (i == 1 && circuit2))
		{
			T12(sTex[i])->CommitClear();
			T12(sTex[i])->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
		}
	}
	dst->TransitionToState(GSTexture12::ResourceState::RenderTarget);

	if (feedback1 || feedback2 || sTex[0])
	{
		SetUtilityRootSignature();
		// The colour as floats, then the two modes as the shader's integers.
		u32 raw[8] = {0, 0, 0, 0, emoda, emodc, 0, 0};
		// The background goes in as float bits in the first four words, while emoda and emodc
		// remain integers in words 4 and 5.
		std::memcpy(raw, bg.data(), sizeof(float) * 4);
		GetCommandList()->SetGraphicsRoot32BitConstants(0, 8, raw, 0);
	}

	if (circuit2)
	{
		OMSetRenderTargets(dTex, nullptr, nullptr, {0, 0, w, h});
		SetUtilityRootSignature();
		SetUtilityTexture(sTex[1], sampler);
		// The pass clears to the background first, so the area around circuit 2's rectangle shows
		// that colour.
		OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, PRESERVE, NA, NE, NA, NE, bg, 0.0f, 0);
		SetPipeline(m_convert[56].get());
		DrawRectQuad(sRect[1], PMODE.SLBG ? dRect[2] : dRect[1], w, h);
		dTex->SetState(GSTexture::State::Valid);
	}

	if (feedback2)
	{
		EndRenderPass();
		const int fw = feedback->GetWidth(), fh = feedback->GetHeight();
		OMSetRenderTargets(feedback, nullptr, nullptr, {0, 0, fw, fh});
		// dTex was the target until the pass ended above; now it is read as the source, which
		// makes it change state. The merge below turns it back into a target.
		if (circuit2)
			SetUtilityTexture(dTex, sampler);
		const bool whole = static_cast<int>(dRect[2].x) == 0 && static_cast<int>(dRect[2].y) == 0 && static_cast<int>(dRect[2].z) == fw &&
						   static_cast<int>(dRect[2].w) == fh;
		// When dRect[2] covers the feedback texture its old contents are not loaded; otherwise the
		// rest of it must survive.
		const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE access = whole ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD : AccessFor(feedback);
		const std::array<float, 4> colour = ClearColourOf(feedback);
		feedback->SetState(GSTexture::State::Valid);
		OpenRenderPass(access, PRESERVE, NA, NE, NA, NE, colour, 0.0f, 0);
		if (circuit2)
		{
			SetPipeline(m_convert[ConvertShaderTable::IndexOf(ShaderConvertSelector(ShaderConvert::YUV, 15))].get());
			DrawRectQuad({0.0f, 0.0f, 1.0f, 1.0f}, dRect[2], fw, fh);
		}
		EndRenderPass();
		// The feedback texture may also be circuit 1's source. It has just been a target, so it is
		// made readable again before the merge pass opens.
		if (sTex[0] == feedback)
			T12(feedback)->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
	}

	// Circuit 2 stays in the picture. Without feedback its pass is still open and circuit 1 simply
	// joins it; after feedback the pass is opened again with the contents loaded.
	if (circuit2 && !blend_background)
	{
		if (!m_in_render_pass)
		{
			OMSetRenderTargets(dTex, nullptr, nullptr, {0, 0, w, h});
			OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, PRESERVE, NA, NE, NA, NE, {}, 0.0f, 0);
		}
	}
	else
	{
		// Either circuit 2 was not drawn, or it was drawn just for the feedback. In both cases the
		// merge starts again from the plain background.
		EndRenderPass();
		OMSetRenderTargets(dTex, nullptr, nullptr, {0, 0, w, h});
		OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, PRESERVE, NA, NE, NA, NE, bg, 0.0f, 0);
		dTex->SetState(GSTexture::State::Valid);
	}

	if (circuit1)
	{
		SetUtilityRootSignature();
		// Runs inside the open pass; circuit 1's source was prepared before it, so no barrier is
		// needed.
		SetUtilityTexture(sTex[0], sampler);
		SetPipeline(m_merge[PMODE.MMOD].get());
		DrawRectQuad(sRect[0], dRect[0], w, h);
	}

	if (feedback1)
	{
		// Feedback from circuit 1 comes after the merge and so takes the finished picture. The
		// pass must end first, since dTex changes from target to source.
		EndRenderPass();
		SetPipeline(m_convert[ConvertShaderTable::IndexOf(ShaderConvertSelector(ShaderConvert::YUV, 15))].get());
		SetUtilityTexture(dTex, sampler);
		const int fw = feedback->GetWidth(), fh = feedback->GetHeight();
		OMSetRenderTargets(feedback, nullptr, nullptr, {0, 0, fw, fh});
		OpenRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, PRESERVE, NA, NE, NA, NE, {}, 0.0f, 0);
		// The quad covers the feedback texture, so it is placed with that texture's size.
		DrawRectQuad({0.0f, 0.0f, 1.0f, 1.0f}, dRect[2], fw, fh);
	}

	EndRenderPass();
	// A clear still pending on dTex is written out before it is handed over as a texture to read.
	dst->CommitClear();
	dst->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
}

// Fills one mip level by drawing from another level of the same texture, outside a render pass and
// with targets set directly on the list. The views are made for this one draw and released
// afterwards. If descriptors cannot be had, the level is left alone.
void GSDevice12::RenderTextureMipmap(GSTexture12* texture, u32 dst_level, int dst_width, int dst_height, u32 src_level, int src_width,
	int src_height)
{
	(void)src_width, (void)src_height;
	EndRenderPass();
	// Submits without restarting a pass, unlike ExecuteCommandListAndRestartRenderPass, because
	// this draw uses none.
	const auto recover = [this] {
		EndRenderPass();
		ExecuteCommandList(WaitType::None);
		InvalidateCachedState();
	};
	// A submission frees only what the GPU has finished with: when the views
	// are still all taken after one, the level is left as it is.
	const auto allocate = [&](auto&& attempt) {
		if (attempt())
			return true;
		recover();
		if (attempt())
			return true;
		Log::WarningFmt("D3D12: Failed to allocate descriptors for mipmap level {}", dst_level);
		return false;
	};
	D3D12DescriptorHandle rtv, srv;
	if (!allocate([&] { return m_rtv_heap_manager.Allocate(&rtv); }))
		return;
	if (!allocate([&] { return m_descriptor_heap_manager.Allocate(&srv); }))
	{
		// No command has used this view yet, so it can be freed at once. Once the level has been
		// drawn, the release is deferred.
		m_rtv_heap_manager.Free(&rtv);
		return;
	}

	D3D12_RENDER_TARGET_VIEW_DESC rd{};
	rd.Format = texture->GetDXGIFormat();
	rd.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
	rd.Texture2D.MipSlice = dst_level;
	m_device->CreateRenderTargetView(texture->GetResource(), &rd, rtv.Cpu());
	D3D12_SHADER_RESOURCE_VIEW_DESC sd{};
	sd.Format = texture->GetDXGIFormat();
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	// The view shows the source level alone, so the shader sees it as level 0 and the level being
	// written stays outside the view.
	sd.Texture2D.MostDetailedMip = src_level;
	sd.Texture2D.MipLevels = 1;
	m_device->CreateShaderResourceView(texture->GetResource(), &sd, srv.Cpu());

	D3D12DescriptorHandle gpu;
	const bool tables = allocate([&] { return GetCurrentFrameResources().descriptor_allocator.Allocate(1, &gpu); }) &&
						(m_utility_sampler_cpu.index == m_linear_sampler.index ||
							allocate([&] { return LookupSamplerGroup(GetCurrentFrameResources().sampler_allocator, &m_utility_sampler_gpu, m_linear_sampler); }));
	if (!tables)
	{
		// The lookup may have failed halfway, so the cached sampler is forgotten and the next
		// SetUtilityTexture looks it up again.
		m_utility_sampler_cpu.Clear();
		DeferDescriptorDestruction(m_rtv_heap_manager, &rtv);
		DeferDescriptorDestruction(m_descriptor_heap_manager, &srv);
		return;
	}
	m_device->CopyDescriptorsSimple(1, gpu.Cpu(), srv.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
	if (m_utility_sampler_cpu.index != m_linear_sampler.index)
	{
		m_utility_sampler_cpu = m_linear_sampler;
		m_dirty_flags |= kDirtySamplerTable;
	}

	ID3D12GraphicsCommandList4* list = GetCommandList();
	// Only the two levels involved change state, one to be read and one to be written. The state
	// is remembered so that both return to it afterwards and the texture's levels agree again.
	const GSTexture12::ResourceState state = texture->GetResourceState();
	texture->TransitionSubresourceToState(list, static_cast<int>(src_level), state, GSTexture12::ResourceState::PixelShaderResource);
	texture->TransitionSubresourceToState(list, static_cast<int>(dst_level), state, GSTexture12::ResourceState::RenderTarget);
	const D3D12_DISCARD_REGION discard{0, nullptr, dst_level, 1};
	// The old contents of the level are about to be replaced. A discard needs the render target
	// state, so it follows the transition.
	list->DiscardResource(texture->GetResource(), &discard);
	const D3D12_CPU_DESCRIPTOR_HANDLE target = rtv.Cpu();
	list->OMSetRenderTargets(1, &target, 0, nullptr);
	const D3D12_VIEWPORT vp{0.0f, 0.0f, static_cast<float>(dst_width), static_cast<float>(dst_height), 0.0f, 1.0f};
	const D3D12_RECT scissor{0, 0, dst_width, dst_height};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);

	SetUtilityRootSignature();
	// The level's view lives only for this draw, so the cached texture binding is dropped after it.
	m_utility_texture_cpu = srv;
	m_utility_texture_gpu = gpu;
	m_dirty_flags |= kDirtyTextureTable;
	SetPipeline(m_convert[56].get());
	// Target, viewport and scissor were put on the list directly. Clearing their bits keeps the
	// flush from overwriting them with the cached values.
	m_dirty_flags &= ~(kDirtyViewport | kDirtyScissor | kDirtyRenderTargets);
	DrawRectQuad({0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, static_cast<float>(dst_width), static_cast<float>(dst_height)}, dst_width,
		dst_height);

	texture->TransitionSubresourceToState(list, static_cast<int>(src_level), GSTexture12::ResourceState::PixelShaderResource, state);
	texture->TransitionSubresourceToState(list, static_cast<int>(dst_level), GSTexture12::ResourceState::RenderTarget, state);
	DeferDescriptorDestruction(m_rtv_heap_manager, &rtv);
	DeferDescriptorDestruction(m_descriptor_heap_manager, &srv);
	// The view's index may be given to another texture later, so it must not stay in the cache.
	m_utility_texture_cpu.Clear();
	// The list now holds this level's target, viewport and scissor, which the cache knows nothing
	// about. Raising the bits makes the next draw record the cached ones again.
	m_dirty_flags |= kDirtyViewport | kDirtyScissor | kDirtyRenderTargets;
}
