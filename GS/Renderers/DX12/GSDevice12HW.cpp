// The hardware draw: the cached TFX bindings, vertex and index uploads and
// the draw itself over the renderer's draw record.

#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace
{
	// The five low bits mark cached data that ApplyTFXState must upload or copy into a descriptor
	// table. The bits from 0x20 up ask for something to be set on the command list. ApplyTFXState
	// turns the first kind into the second: kVSConstants, once uploaded, raises kBindVSCB.
	constexpr u32 kVSConstants = 0x1, kPSConstants = 0x2, kTextures = 0x4, kSampler = 0x8, kRTTextures = 0x10;
	constexpr u32 kBindVSCB = 0x20, kBindPSCB = 0x40, kBindVertexSRV = 0x80, kBindExpandSRV = 0x100, kBindSamplerTable = 0x200,
				  kBindTextureTable = 0x400, kBindRTTable = 0x800, kRootConstants = 0x1000, kVertexBuffer = 0x2000, kIndexBuffer = 0x4000,
				  kTopology = 0x8000, kViewport = 0x10000, kScissor = 0x20000, kRenderTargets = 0x40000, kPipeline = 0x80000,
				  kBlendConstant = 0x100000, kStencilRef = 0x200000;
	// The root argument bits from kBindVSCB to kRootConstants (0x1FE0) plus kPipeline (0x80000). A
	// newly set root signature loses its arguments, so these have to be sent again together.
	constexpr u32 kTFXRootBits = 0x81FE0;
	// Indexed by GSDrawConfig's topology value, which also fills the low two bits of the pipeline
	// selector's flags.
	constexpr D3D_PRIMITIVE_TOPOLOGY kTopologies[3] = {D3D_PRIMITIVE_TOPOLOGY_POINTLIST, D3D_PRIMITIVE_TOPOLOGY_LINELIST,
		D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST};

	GSTexture12* T12(GSTexture* t) { return static_cast<GSTexture12*>(t); }

	// Picks the load operation for a pass and has a side effect: the texture is marked Valid,
	// because the pass performs its pending clear or discard. Call it once per texture and pass; a
	// second call would return PRESERVE and lose the clear.
	D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE LoadFor(GSTexture* t)
	{
		if (!t)
			return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
		const GSTexture::State s = t->GetState();
		t->SetState(GSTexture::State::Valid);
		return s == GSTexture::State::ClearPending ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR :
			   s == GSTexture::State::Invalidated  ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD :
													 D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE;
	}
} // namespace

// Brings the command list in line with the cached bindings in three stages: upload or allocate
// what is stale, set the root signature and its arguments, then apply input and output state. When
// a buffer or heap is full it submits the list and runs itself once more. False means the draw
// must be skipped.
bool GSDevice12::ApplyTFXState(bool already_retried)
{
	if (m_current_root_signature == RootSignatureKind::TFX && (m_dirty_flags & DIRTY_FLAG_ALL) == 0)
		return true;
	// Work goes on in a local copy so that bind bits can be added along the way. The member is
	// cleared first, and a stage that runs out of space ORs the copy back in before it retries.
	u32 flags = m_dirty_flags;
	m_dirty_flags &= ~DIRTY_FLAG_ALL;
	FrameResources& res = GetCurrentFrameResources();

	// A fresh list has empty allocators; one that still cannot hold the groups fails the draw.
	const auto retry = [&](const char* reason) {
		// The flag limits the recursion to one level: a second failure is logged and returned
		// instead of submitting again.
		if (already_retried)
		{
			Log::ErrorFmt("D3D12: {} after a submission, skipping the draw", reason);
			return false;
		}
		ExecuteCommandListAndRestartRenderPass(false, reason);
		return ApplyTFXState(true);
	};
	if (flags & kVSConstants)
	{
		// D3D12 requires constant buffer addresses to be aligned to 256 bytes.
		if (!m_vertex_constant_buffer.ReserveMemory(sizeof(m_vs_cb_cache), 256))
		{
			if (already_retried)
			{
				Log::ErrorFmt("D3D12: Failed to reserve vertex uniform space");
				return false;
			}
			m_dirty_flags |= flags;
			return retry("Ran out of vertex uniform space");
		}
		std::memcpy(m_vertex_constant_buffer.GetCurrentHostPointer(), &m_vs_cb_cache, sizeof(m_vs_cb_cache));
		// The address is taken before the commit, while the current position still names this
		// reservation.
		m_tfx_constant_buffers[0] = m_vertex_constant_buffer.GetCurrentGPUPointer();
		m_vertex_constant_buffer.CommitMemory(sizeof(m_vs_cb_cache));
		flags |= kBindVSCB;
	}
	if (flags & kPSConstants)
	{
		if (!m_pixel_constant_buffer.ReserveMemory(sizeof(m_ps_cb_cache), 256))
		{
			if (already_retried)
			{
				Log::ErrorFmt("D3D12: Failed to reserve pixel uniform space");
				return false;
			}
			// The flags still hold the group bits of stages that already succeeded. If the vertex
			// constants were uploaded and this reservation fails, the retry uploads both blocks
			// again for the new list.
			m_dirty_flags |= flags;
			return retry("Ran out of pixel uniform space");
		}
		std::memcpy(m_pixel_constant_buffer.GetCurrentHostPointer(), &m_ps_cb_cache, sizeof(m_ps_cb_cache));
		m_tfx_constant_buffers[1] = m_pixel_constant_buffer.GetCurrentGPUPointer();
		m_pixel_constant_buffer.CommitMemory(sizeof(m_ps_cb_cache));
		flags |= kBindPSCB;
	}
	if (flags & kSampler)
	{
		if (!LookupSamplerGroup(res.sampler_allocator, &m_tfx_sampler_table, m_tfx_sampler))
		{
			m_dirty_flags |= flags;
			return retry("Ran out of sampler groups");
		}
		flags |= kBindSamplerTable;
	}
	if (flags & kTextures)
	{
		// A descriptor table must be contiguous in the shader-visible heap, so slots 0 and 1 are
		// copied side by side into a fresh pair. Tables already recorded on the list stay
		// untouched.
		if (!res.descriptor_allocator.Allocate(2, &m_tfx_textures_table))
		{
			m_dirty_flags |= flags;
			return retry("Ran out of TFX texture descriptor groups");
		}
		const u32 inc = res.descriptor_allocator.GetDescriptorIncrementSize();
		for (u32 i = 0; i < 2; i++)
			m_device->CopyDescriptorsSimple(1, {m_tfx_textures_table.cpu + i * inc}, m_tfx_textures[i].Cpu(),
				D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
		flags |= kBindTextureTable;
	}
	if (flags & kRTTextures)
	{
		if (!res.descriptor_allocator.Allocate(5, &m_tfx_rt_textures_table))
		{
			m_dirty_flags |= flags;
			return retry("Ran out of TFX RT descriptor descriptor groups");
		}
		const u32 inc = res.descriptor_allocator.GetDescriptorIncrementSize();
		for (u32 i = 0; i < 5; i++)
		{
			// Entries 0 to 2 take texture slots 2 to 4, and entries 3 and 4 take the two unordered
			// access views. For i = 3 this reads m_tfx_uavs[0], which BindTFXResource addresses as
			// slot 5.
			const D3D12DescriptorHandle& h = i < 3 ? m_tfx_textures[2 + i] : m_tfx_uavs[i - 3];
			m_device->CopyDescriptorsSimple(1, {m_tfx_rt_textures_table.cpu + i * inc}, h.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
		}
		flags |= kBindRTTable;
	}

	// Fetched only after the allocations, since a retry submits the list that was open before
	// them.
	ID3D12GraphicsCommandList4* list = GetCommandList();
	if (m_current_root_signature != RootSignatureKind::TFX)
	{
		list->SetGraphicsRootSignature(m_tfx_root_signature.get());
		m_current_root_signature = RootSignatureKind::TFX;
		// Setting a different root signature invalidates the previous arguments, so they are all
		// sent again, including those whose cached values did not change.
		flags |= kTFXRootBits;
	}
	if (flags & kBindVSCB)
		list->SetGraphicsRootConstantBufferView(0, m_tfx_constant_buffers[0]);
	if (flags & kBindPSCB)
		list->SetGraphicsRootConstantBufferView(1, m_tfx_constant_buffers[1]);
	// Parameter 7 carries the four values DrawIndexedPrimitive caches in m_tfx_root_constants; it
	// is used only when vertices are expanded in the shader.
	if (m_features.vs_expand && (flags & kRootConstants))
		list->SetGraphicsRoot32BitConstants(7, 4, m_tfx_root_constants, 0);
	if (flags & kBindVertexSRV)
		list->SetGraphicsRootShaderResourceView(2, m_vertex_stream_buffer.GetGPUPointer());
	if (flags & kBindExpandSRV)
		list->SetGraphicsRootShaderResourceView(3, m_expand_index_stream_buffer.GetGPUPointer());
	if (flags & kBindTextureTable)
		list->SetGraphicsRootDescriptorTable(4, m_tfx_textures_table.Gpu());
	if (flags & kBindSamplerTable)
		list->SetGraphicsRootDescriptorTable(5, m_tfx_sampler_table.Gpu());
	if (flags & kBindRTTable)
		list->SetGraphicsRootDescriptorTable(6, m_tfx_rt_textures_table.Gpu());
	ApplyInputAndOutputState(list, flags);
	return true;
}

// Copies the indices into the stream buffer and records their place in m_index for
// DrawIndexedPrimitive. If the buffer is full, the list is submitted and the reservation tried
// once more; a second failure returns false and leaves m_index as it was.
bool GSDevice12::UploadIndices(const u16* indices, u32 count)
{
	if (!m_index_stream_buffer.ReserveMemory(count * sizeof(u16), sizeof(u16)))
	{
		ExecuteCommandListAndRestartRenderPass(false, "Uploading bytes to index buffer");
		if (!m_index_stream_buffer.ReserveMemory(count * sizeof(u16), sizeof(u16)))
		{
			ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::UploadIndices", "Failed to reserve space for indices");
			return false;
		}
	}
	// The start is counted in indices, not bytes: a byte offset of 300 gives 150. The two-byte
	// alignment of the reservation keeps the division exact.
	m_index.start = m_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
	m_index.count = count;
	std::memcpy(m_index_stream_buffer.GetCurrentHostPointer(), indices, count * sizeof(u16));
	m_index_stream_buffer.CommitMemory(count * sizeof(u16));
	// The view spans the whole stream buffer and draws select their part through m_index.start, so
	// successive uploads to the same buffer leave the view unchanged and cost no rebind.
	const D3D12_INDEX_BUFFER_VIEW ib{m_index_stream_buffer.GetGPUPointer(), m_index_stream_buffer.GetSize(), DXGI_FORMAT_R16_UINT};
	if (std::memcmp(&ib, &m_index_buffer_view, sizeof(ib)) != 0)
	{
		m_index_buffer_view = ib;
		m_dirty_flags |= kIndexBuffer;
	}
	return true;
}

// Uploads the vertices and prepares m_index in one of three ways, chosen by the vertex shader's
// expansion mode. DrawIndexedPrimitive branches on the same mode and relies on the matching path
// having run here.
void GSDevice12::SetupVertexAndIndexBuffers(const GSDrawConfig& config)
{
	if (!IASetVertexBuffer(config.verts, 32, config.nverts))
		return;
	const auto expand = static_cast<GSDrawConfig::VSExpand>(config.vs.expand);
	if (expand == GSDrawConfig::VSExpand::Point || expand == GSDrawConfig::VSExpand::Sprite)
	{
		// Quads come from the static expansion buffer: nothing to upload.
		m_index.start = 0;
		m_index.count = config.nindices;
		// The size is in bytes: 196596 bytes hold 98298 indices of 16 bits.
		const D3D12_INDEX_BUFFER_VIEW ib{m_expand_index_buffer->GetGPUVirtualAddress(), 196596, DXGI_FORMAT_R16_UINT};
		if (std::memcmp(&ib, &m_index_buffer_view, sizeof(ib)) != 0)
		{
			m_index_buffer_view = ib;
			m_dirty_flags |= kIndexBuffer;
		}
	}
	else if (expand == GSDrawConfig::VSExpand::TriangleAA1)
	{
		// These indices are read by the vertex shader through root parameter 3 rather than by the
		// input assembler. Hence they go to a separate buffer and no index buffer view is touched.
		const u32 bytes = config.nindices * sizeof(u16);
		if (!m_expand_index_stream_buffer.ReserveMemory(bytes, sizeof(u16)))
		{
			ExecuteCommandListAndRestartRenderPass(false, "Uploading bytes to index buffer");
			if (!m_expand_index_stream_buffer.ReserveMemory(bytes, sizeof(u16)))
			{
				ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::UploadIndices", "Failed to reserve space for indices");
				return;
			}
		}
		m_index.start = m_expand_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
		m_index.count = config.nindices;
		std::memcpy(m_expand_index_stream_buffer.GetCurrentHostPointer(), config.indices, bytes);
		m_expand_index_stream_buffer.CommitMemory(bytes);
	}
	else
		UploadIndices(config.indices, config.nindices);
}

// Appends a snapshot of the state the next draw will use. It reads m_bound_selector and the cached
// bindings rather than the draw config, so the pipeline must be bound before it is called.
void GSDevice12::PushDrawBindings(u32 count) const
{
	const PipelineSelector& p = m_bound_selector;
	GSDrawBindings b;
	b.ps = p.ps;
	b.vs = p.vs.key;
	b.dss = p.dss.key;
	b.cms = p.cms.wrgba;
	b.topology = static_cast<u8>(p.flags & 3);
	b.blend = p.bs.key;
	b.colour = (p.flags & PipelineSelector::kRenderTarget) != 0;
	b.depth = (p.flags & PipelineSelector::kDepthStencil) != 0;
	const auto id = [](const D3D12DescriptorHandle& h, const D3D12DescriptorHandle& null) -> u64 {
		// Zero stands for the null texture and real descriptors are shifted up by one, so
		// descriptor index 0 is recorded as 1 and stays distinct from an empty slot.
		return h.index == null.index ? 0 : u64{h.index} + 1;
	};
	for (u32 i = 0; i < m_tfx_textures.size(); i++)
		b.textures[i] = id(m_tfx_textures[i], m_null_texture->GetSRVDescriptor());
	// The unordered access views follow the textures in the same array, in the slot order
	// BindTFXResource uses.
	for (u32 i = 0; i < m_tfx_uavs.size(); i++)
		b.textures[m_tfx_textures.size() + i] = id(m_tfx_uavs[i], m_null_texture->GetUAVDescriptor());
	b.sampler = m_tfx_sampler_selector;
	b.blend_constant = m_blend_constant;
	b.cb_vs = m_vs_cb_cache;
	b.cb_ps = m_ps_cb_cache;
	const float vp[6] = {m_viewport.TopLeftX, m_viewport.TopLeftY, m_viewport.Width, m_viewport.Height, m_viewport.MinDepth, m_viewport.MaxDepth};
	std::copy(std::begin(vp), std::end(vp), b.viewport);
	b.scissor = GSRect{m_scissor.left, m_scissor.top, m_scissor.right, m_scissor.bottom};
	b.count = count;
	m_draw_bindings->push_back(b);
}

// Draws a range of the current indices; offset is relative to m_index.start, so SendHWDraw can
// split one upload into groups. The pipeline has to be bound already, because the root constants
// below are written straight to the list.
void GSDevice12::DrawIndexedPrimitive(const GSDrawConfig& config, u32 offset, u32 count)
{
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	if (m_draw_bindings)
		PushDrawBindings(count);
	ID3D12GraphicsCommandList4* list = GetCommandList();
	const auto expand = static_cast<GSDrawConfig::VSExpand>(config.vs.expand);
	// Without expansion the input assembler fetches the vertices, and the base vertex argument
	// moves the indices to this draw's vertices.
	if (expand == GSDrawConfig::VSExpand::None)
	{
		list->DrawIndexedInstanced(count, 1, m_index.start + offset, static_cast<int32_t>(m_vertex.start), 0);
		return;
	}
	const bool aa1 = expand == GSDrawConfig::VSExpand::TriangleAA1;
	// With expansion the shader fetches vertices itself, so the first vertex travels as a root
	// constant and the base vertex stays 0. TriangleAA1 also has to be told where its indices
	// begin, as its draw call takes no index range.
	const u32 constants[4] = {m_vertex.start, aa1 ? m_index.start + offset : 0u, 0, 0};
	if (std::memcmp(constants, m_tfx_root_constants, sizeof(constants)) != 0)
	{
		// The cached copy serves two ends: it avoids setting equal values again, and ApplyTFXState
		// resends it when the root signature has been changed.
		std::memcpy(m_tfx_root_constants, constants, sizeof(constants));
		list->SetGraphicsRoot32BitConstants(7, 4, constants, 0);
	}
	if (aa1)
		list->DrawInstanced(13 * count, 1, 0, 0);
	else
		list->DrawIndexedInstanced(count, 1, m_index.start + offset, 0, 0);
}


namespace
{
	using RS = GSTexture12::ResourceState;
	using DAM = GSDrawConfig::DestinationAlphaMode;
	using ColClip = GSDrawConfig::ColClipMode;
	constexpr auto kNoBegin = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
	constexpr auto kNoEnd = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
	constexpr auto kPreserveBegin = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE;
	constexpr auto kPreserveEnd = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE;
	constexpr auto kDiscardBegin = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD;
	constexpr auto kDiscardEnd = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD;

	D3D12_RECT Rect(const GSRect& r) { return {r.left, r.top, r.right, r.bottom}; }

	// The bounding box of both rectangles. An empty one is not skipped: joining {0, 0, 0, 0} with
	// another stretches the result to the origin.
	GSRect Union(const GSRect& a, const GSRect& b)
	{
		return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
	}

	// The width is widened to 64 bits before the multiplication, so large rectangles cannot
	// overflow; an empty rectangle counts as 0.
	s64 Area(const GSRect& r) { return r.empty() ? 0 : static_cast<s64>(r.width()) * r.height(); }

	// Scales a pixel rectangle to texture coordinates, ordered left, top, right, bottom. For {0,
	// 0, 320, 224} in a 640 by 448 texture the result is (0, 0, 0.5, 0.5).
	GSVector4 Normalised(const GSRect& r, const GSTexture::Size& size)
	{
		const float w = static_cast<float>(size.x), h = static_cast<float>(size.y);
		return {static_cast<float>(r.left) / w, static_cast<float>(r.top) / h, static_cast<float>(r.right) / w, static_cast<float>(r.bottom) / h};
	}

	GSVector4 Pixels(const GSRect& r)
	{
		return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right), static_cast<float>(r.bottom)};
	}

	// Whether a pass of this selector reads the target it draws into.
	bool ReadsTarget(const GSDrawConfig::PSSelector& ps)
	{
		// An input selector of 1 counts as a read of the target. With a, b and d all 0, c = 1
		// alone does not count, because the first group needs one of those three to be set; it
		// counts only when a_masked is set.
		const bool blend_reads = ((ps.blend_a || ps.blend_b || ps.blend_d) &&
									 (ps.blend_a == 1 || ps.blend_b == 1 || ps.blend_c == 1 || ps.blend_d == 1)) ||
								 (ps.a_masked && ps.blend_c == 1);
		return ps.tex_is_fb || ps.fbmask || ps.date >= 5 || ps.afail == 2 || ps.afail == 3 || ps.afail == 5 || blend_reads;
	}

	// Returns the clear value as four floats. Depth and Float32 textures carry their clear depth
	// in the first component; others unpack a colour with red in the lowest byte, so 0x80FF0000
	// gives (0, 0, 1, 0.502). A null texture gives zeros.
	std::array<float, 4> ClearColour(const GSTexture* t)
	{
		if (!t)
			return {};
		if (t->IsDepthStencil() || t->GetFormat() == GSTexture::Format::Float32)
			return {t->GetClearDepth(), 0.0f, 0.0f, 0.0f};
		const u32 c = t->GetClearColor();
		return {static_cast<float>(c & 0xff) / 255.0f, static_cast<float>((c >> 8) & 0xff) / 255.0f,
			static_cast<float>((c >> 16) & 0xff) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
	}

	// One corner of a full-screen style quad: clip position, texture coordinates and padding up to
	// 32 bytes, the same stride the hardware vertices are uploaded with.
	struct QuadVertex
	{
		float x, y, z, w;
		float u, v;
		u32 pad[2];
	};
	static_assert(sizeof(QuadVertex) == 32);
} // namespace

// Maps a binding kind to a descriptor: 0 is a plain shader view, 1 a view of a target that is
// being drawn to, 2 an unordered access view. Other values are reported and fall back to the
// shader view.
D3D12DescriptorHandle GSDevice12::GetResourceDescriptor(GSTexture12* tex, u32 kind) const
{
	switch (kind)
	{
		case 0:
			return tex->GetSRVDescriptor();
		case 1:
			// Without layouts a target is read while drawn through its aliasing twin.
			return !m_enhanced_barriers && tex->GetFeedbackSRVDescriptor() ? tex->GetFeedbackSRVDescriptor() : tex->GetSRVDescriptor();
		case 2:
			return tex->GetUAVDescriptor();
		default:
			ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::GetResourceDescriptor", "Impossible.");
			return tex->GetSRVDescriptor();
	}
}

// Caches a texture for a shader slot and marks its descriptor table stale if the descriptor
// changed. Slots 0 to 4 are textures, 5 and 6 unordered access views. Pass check_state as false
// when the texture must stay in its present state, as for a bound target, or was already moved by
// the caller.
void GSDevice12::BindTFXResource(u32 slot, GSTexture12* tex, bool check_state, u32 kind)
{
	if (kind > 2)
	{
		ReportAssertionFailure(AssertionSource::GSDevice12, __LINE__, "GSDevice12::GetResourceState", "Impossible.");
		return;
	}
	const RS state = kind == 2 ? RS::PSUnorderedAccess : RS::PixelShaderResource;
	D3D12DescriptorHandle h;
	if (tex)
	{
		if (check_state)
		{
			// The transition cannot be recorded inside a render pass. A texture already in the
			// wanted state leaves the open pass running.
			if (tex->GetResourceState() != state)
				EndRenderPass();
			tex->CommitClear();
			tex->TransitionToState(state);
		}
		// Done ahead of the comparison below, so a texture that stays bound over several
		// submissions still has its last use updated.
		tex->SetUseFenceCounter(GetCurrentFenceValue());
		h = GetResourceDescriptor(tex, kind);
	}
	else
		h = kind == 2 ? m_null_texture->GetUAVDescriptor() : m_null_texture->GetSRVDescriptor();

	D3D12DescriptorHandle& cached = slot < m_tfx_textures.size() ? m_tfx_textures[slot] : m_tfx_uavs[slot - m_tfx_textures.size()];
	if (cached.index == h.index)
		return;
	cached = h;
	// Slots 0 and 1 share one table and the rest another, so a change of the source texture does
	// not rebuild the five-entry table.
	m_dirty_flags |= slot < 2 ? kTextures : kRTTextures;
}

// Binds the targets that the pixel shader writes through unordered access views, or null views
// where there is none. A texture in that state must not also be visible as a shader resource, so
// its read slot is emptied, as is slot 0 if it still names the same texture.
void GSDevice12::BindROVTargets(GSTexture* colour, GSTexture* depth, bool drop_colour_clear, bool drop_depth_clear)
{
	const auto bind = [this](GSTexture* t, u32 uav_slot, u32 read_slot, bool drop) {
		if (!t)
		{
			BindTFXResource(uav_slot, nullptr, false, 2);
			return;
		}
		GSTexture12* const x = T12(t);
		// The clear and the transition are recorded here, outside any pass, which is why the bind
		// below does not check the state again.
		if (x->GetResourceState() != RS::PSUnorderedAccess)
			EndRenderPass();
		x->CommitClear();
		x->TransitionToState(RS::PSUnorderedAccess);
		BindTFXResource(uav_slot, x, false, 2);
		BindTFXResource(read_slot, nullptr, false, 0);
		const u32 in_slot0 = m_tfx_textures[0].index;
		if (in_slot0 == x->GetSRVDescriptor().index || (uav_slot == 5 && x->GetUAVDescriptor() && in_slot0 == x->GetUAVDescriptor().index))
			BindTFXResource(0, nullptr, false, 0);
		// The draw will write the contents, so the texture is marked Valid and a later LoadFor
		// preserves them.
		if (drop)
			x->SetState(GSTexture::State::Valid);
	};
	bind(colour, 5, 2, drop_colour_clear);
	bind(depth, 6, 4, drop_depth_clear);
}

// Makes what has been drawn to a target visible to shader reads by the next draw. SendHWDraw
// issues it before draws that sample their own target.
void GSDevice12::TextureBarrier(GSTexture12* tex)
{
	if (m_enhanced_barriers)
	{
		if (m_qualcomm)
			EndRenderPass();
		// The layout is COMMON on both sides, so only caches and ordering are affected and the
		// target can stay bound. A first subresource field of 0xffffffff selects all subresources.
		const D3D12_TEXTURE_BARRIER b{static_cast<D3D12_BARRIER_SYNC>(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_RENDER_TARGET),
			static_cast<D3D12_BARRIER_SYNC>(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_RENDER_TARGET),
			static_cast<D3D12_BARRIER_ACCESS>(D3D12_BARRIER_ACCESS_RENDER_TARGET | D3D12_BARRIER_ACCESS_SHADER_RESOURCE),
			static_cast<D3D12_BARRIER_ACCESS>(D3D12_BARRIER_ACCESS_RENDER_TARGET | D3D12_BARRIER_ACCESS_SHADER_RESOURCE),
			D3D12_BARRIER_LAYOUT_COMMON, D3D12_BARRIER_LAYOUT_COMMON, tex->GetResource(), {0xffffffffu, 0, 0, 0, 0, 0}, 0};
		const D3D12_BARRIER_GROUP group{D3D12_BARRIER_TYPE_TEXTURE, 1, &b, nullptr};
		GetCommandList7For(GetCommandList())->Barrier(1, &group);
		return;
	}
	// An aliasing barrier is not allowed inside a render pass. It orders writes through the target
	// against reads through the second view that GetResourceDescriptor hands out for kind 1.
	EndRenderPass();
	D3D12_RESOURCE_BARRIER b{};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_ALIASING;
	b.Aliasing.pResourceBefore = tex->GetResource();
	b.Aliasing.pResourceAfter = nullptr;
	GetCommandList()->ResourceBarrier(1, &b);
}

// Issues one pass of the draw, putting barriers in front of it where the shader reads the target.
// There are three forms: a single draw, a single draw after one set of barriers, or one set of
// barriers before each group of primitives.
void GSDevice12::SendHWDraw(const PipelineSelector& p, const GSDrawConfig& config, GSTexture12* colour, GSTexture12* colour2,
	GSTexture12* rov_colour, GSTexture12* rov_depth, bool colour_feedback, bool depth_feedback, bool one_barrier, bool full_barrier)
{
	(void)rov_colour, (void)rov_depth;
	// Without barrier support PrepareHWTargetReads has made a copy to read from, so one plain draw
	// is enough.
	if (!m_features.texture_barrier)
	{
		if (BindDrawPipeline(p))
			DrawIndexedPrimitive(config, 0, m_index.count);
		return;
	}
	colour_feedback = colour_feedback && colour;
	depth_feedback = depth_feedback && colour2;
	if (colour_feedback || depth_feedback)
	{
		// Bound without a state check, since the texture has to remain a render target while it is
		// sampled.
		if ((one_barrier || full_barrier) && colour_feedback)
			BindTFXResource(2, colour, false, 1);
		if (config.tex_hazard == GSDrawConfig::TextureHazard::RT && colour)
			BindTFXResource(0, colour, false, 1);
		if ((one_barrier || full_barrier) && depth_feedback)
			BindTFXResource(4, colour2, false, 1);
		// The number of barriers in one set; the performance counter gets this times the number of
		// groups.
		const u32 n = (colour_feedback ? 1u : 0u) + (depth_feedback ? 1u : 0u);
		const auto barriers = [&] {
			if (colour_feedback)
				TextureBarrier(colour);
			if (depth_feedback)
				TextureBarrier(colour2);
		};
		if (full_barrier)
		{
			// Without a group list every primitive is its own group.
			const u32 per_prim = std::max(1u, config.indices_per_prim);
			std::vector<size_t> single;
			if (!config.drawlist)
				single.assign(m_index.count / per_prim, 1);
			const std::vector<size_t>& groups = config.drawlist ? *config.drawlist : single;
			g_perfmon.Put(GSPerfMon::Barriers, static_cast<double>(n * groups.size()));
			u32 offset = 0;
			for (const size_t prims : groups)
			{
				// Groups are counted in primitives. With 3 indices per primitive, a list of {2, 1}
				// draws 6 indices at offset 0 and then 3 at offset 6.
				const u32 count = per_prim * static_cast<u32>(prims);
				// A list that reaches past the uploaded indices ends the loop here, before
				// anything outside the range is drawn.
				if (offset + count > m_index.count)
					break;
				barriers();
				// Bound again for each group because TextureBarrier may have ended the render
				// pass. If it fails, the group is skipped but the offset still moves on.
				if (BindDrawPipeline(p))
					DrawIndexedPrimitive(config, offset, count);
				offset += count;
			}
			return;
		}
		if (one_barrier)
		{
			g_perfmon.Put(GSPerfMon::Barriers, n);
			barriers();
		}
	}
	if (BindDrawPipeline(p))
	{
		DrawIndexedPrimitive(config, 0, m_index.count);
		if (p.ps.rov_color || p.ps.rov_depth)
			g_perfmon.Put(static_cast<GSPerfMon::Counter>(11), 1);
	}
}

// Prepares the stencil for the destination alpha test by drawing a quad over the area that samples
// the target with the shader chosen by datm. It runs in a pass of its own, before the main one is
// opened.
void GSDevice12::SetupDATE(GSTexture* rt, GSTexture* ds, u8 datm, const GSRect& area)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	const int w = ds->GetWidth(), h = ds->GetHeight();
	const GSVector4 s = Normalised(area, ds->GetSize());
	// Texture coordinates become clip coordinates with y pointing up: (0, 0, 0.5, 1) gives left
	// -1, top 1, right 0, bottom -1. The four corners below are in triangle strip order.
	const float l = s.x * 2.0f - 1.0f, t = 1.0f - s.y * 2.0f, r = s.z * 2.0f - 1.0f, b = 1.0f - s.w * 2.0f;
	const QuadVertex v[4] = {{l, t, 0.5f, 1.0f, s.x, s.y, {}}, {r, t, 0.5f, 1.0f, s.z, s.y, {}}, {l, b, 0.5f, 1.0f, s.x, s.w, {}},
		{r, b, 0.5f, 1.0f, s.z, s.w, {}}};
	(void)w, (void)h;

	EndRenderPass();
	SetUtilityTexture(rt, m_point_sampler);
	OMSetRenderTargets(nullptr, nullptr, ds, Rect(area));
	if (!IASetVertexBuffer(v, sizeof(QuadVertex), 4))
		return;
	SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	constexpr ShaderConvert kDATM[4] = {
		ShaderConvert::DATM_0, ShaderConvert::DATM_1, ShaderConvert::DATM_0_RTA_CORRECTION, ShaderConvert::DATM_1_RTA_CORRECTION};
	SetPipeline(m_convert[ConvertShaderTable::IndexOf(ShaderConvertSelector(kDATM[datm & 3], 15))].get());
	// No colour target takes part. Depth is kept and the stencil cleared to 0, so no value from an
	// earlier draw survives the test.
	OpenRenderPass(kNoBegin, kNoEnd, kPreserveBegin, kPreserveEnd, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, kPreserveEnd, {}, 0.0f, 0);
	if (FlushUtilityState())
	{
		g_perfmon.Put(GSPerfMon::DrawCalls, 1);
		GetCommandList()->DrawInstanced(4, 1, m_vertex.start, 0);
	}
	EndRenderPass();
}

// Draws the primitives once into a PrimID image so that the main draw can compare against it. On
// success it switches the shader's date mode in both the key and the second pass, and the caller
// owns the image and must recycle it. Null means the allocation failed and nothing was changed.
GSTexture12* GSDevice12::SetupPrimitiveTrackingDATE(GSDrawConfig& config, PipelineSelector& p)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	const GSTexture::Size size = config.rt->GetSize();
	GSTexture12* const image = T12(CreateRenderTarget(size.x, size.y, GSTexture::Format::PrimID, false));
	if (!image)
		return nullptr;
	GSTexture* const ds = (p.flags & PipelineSelector::kDepthStencil) ? config.ds : nullptr;

	EndRenderPass();
	SetUtilityTexture(config.rt, m_point_sampler);
	OMSetRenderTargets(image, nullptr, ds, Rect(config.drawarea));
	image->SetState(GSTexture::State::Valid);
	const float depth = ds ? ds->GetClearDepth() : 0.0f;
	// The old image contents are discarded, as the quad drawn next covers the draw area.
	OpenRenderPass(kDiscardBegin, kPreserveEnd, LoadFor(ds), ds ? kPreserveEnd : kNoEnd, kNoBegin, kNoEnd, {}, depth, 0);
	SetPipeline(GetDATEImageSetupPipeline(ds != nullptr, config.datm & 3));
	DrawRectQuad(Normalised(config.drawarea, size), Pixels(config.drawarea), size.x, size.y);

	SetPrimitiveTopology(kTopologies[static_cast<u32>(config.topology)]);
	// Uploaded after the quad, which has replaced the current vertices. RenderHW reuses this
	// upload for the main draw unless a colour-clip texture is held.
	SetupVertexAndIndexBuffers(config);
	// The first primitive to pass is kept by MIN in the image; only the image is bound.
	PipelineSelector q = p;
	q.flags = (q.flags | PipelineSelector::kRenderTarget) & ~PipelineSelector::kExtraTarget;
	q.bs = {};
	// Depth is tested but not written, so the main draw meets the same depth values as this one.
	q.dss.zwe = 0;
	q.cms.wrgba = 0;
	q.ps.blend_a = q.ps.blend_b = q.ps.blend_c = q.ps.blend_d = 0;
	q.ps.no_color = 0;
	q.ps.no_color1 = 1;
	if (BindDrawPipeline(q))
		DrawIndexedPrimitive(config, 0, m_index.count);
	EndRenderPass();

	p.ps.date = 3;
	// DrawHWPasses replaces the whole pixel shader selector for the second pass, so the new mode
	// must be stored there too.
	config.alpha_second_pass.ps.date = 3;
	image->TransitionToState(RS::PixelShaderResource);
	BindTFXResource(3, image, false, 0);
	return image;
}

// Draws the held colour-clip texture back into the real target over the area touched since it was
// created. The pass stays open, and the caller still has to recycle m_colclip_rt, also when there
// is no target and this returns at once.
void GSDevice12::ResolveColorClip(const GSDrawConfig& config, GSTexture* ds)
{
	if (!config.rt)
		return;
	EndRenderPass();
	GSTexture12* const cc = T12(m_colclip_rt);
	// Committed here so that no clear is recorded inside the pass.
	SetUtilityTexture(cc, m_point_sampler);
	const GSRect& area = config.colclip_update_area;
	const GSTexture::Size size = config.rt->GetSize();
	OMSetRenderTargets(config.rt, nullptr, ds, Rect(area));
	const std::array<float, 4> colour = ClearColour(config.rt);
	const float depth = ds ? ds->GetClearDepth() : 0.0f;
	// A clear still pending on the target is carried out as the load operation of this pass.
	const auto colour_load = LoadFor(config.rt);
	OpenRenderPass(colour_load, kPreserveEnd, LoadFor(ds), ds ? kPreserveEnd : kNoEnd, kNoBegin, kNoEnd, colour, depth, 0);
	SetPipeline(GetColorClipPipeline(true, ds != nullptr));
	DrawRectQuad(Normalised(area, size), Pixels(area), size.x, size.y);
}

// Builds the pipeline selector for the main draw from the config and the targets that are really
// bound. Later steps adjust the result whenever they add or drop a target, because the flags must
// match the attachments of the pass.
GSDevice12::PipelineSelector GSDevice12::MakeHWPipelineKey(const GSDrawConfig& config, const HWTargets& targets) const
{
	const bool rov_colour = config.ps.rov_color;
	PipelineSelector p;
	p.vs = config.vs;
	p.ps = config.ps;
	// Depth handled in the shader makes the config's depth state irrelevant, so a fixed key is
	// used; in the same way blending keeps its default when colour is written by the shader.
	if (config.ps.rov_depth)
		p.dss.key = 1;
	else
		p.dss = config.depth;
	if (!rov_colour)
		p.bs = config.blend;
	// The blend constant is set on the command list, so it is removed from the key. Draws that
	// differ only in that constant then share a pipeline.
	p.bs.constant = 0;
	p.cms.wrgba = rov_colour ? 0xF : config.colormask.wrgba;
	p.flags = static_cast<u32>(config.topology) | (targets.colour ? PipelineSelector::kRenderTarget : 0) |
			  (targets.colour2 ? PipelineSelector::kExtraTarget : 0) | (targets.depth ? PipelineSelector::kDepthStencil : 0);
	return p;
}

// Refreshes the cached constant blocks and marks them for upload only if their bytes differ. The
// pixel block is optional: a null pointer keeps the previous one.
void GSDevice12::UpdateHWConstants(const GSDrawConfig& config)
{
	if (std::memcmp(&config.cb_vs, &m_vs_cb_cache, sizeof(m_vs_cb_cache)) != 0)
	{
		m_vs_cb_cache = config.cb_vs;
		m_dirty_flags |= kVSConstants;
	}
	if (config.cb_ps && std::memcmp(config.cb_ps, &m_ps_cb_cache, sizeof(m_ps_cb_cache)) != 0)
	{
		m_ps_cb_cache = *config.cb_ps;
		m_dirty_flags |= kPSConstants;
	}
}

// Binds the draw's own texture, palette, sampler and blend constant. Without a texture slots 0 and
// 1 keep their old contents, and RenderHW later empties slot 0 if it still shows a target.
void GSDevice12::BindHWSources(const GSDrawConfig& config)
{
	if (config.tex)
	{
		if (config.tex == config.ds)
		{
			// Sampled while bound: the read-only depth state lets the shader read it.
			T12(config.ds)->CommitClear();
			BindTFXResource(0, T12(config.ds), false, 0);
		}
		else if (config.tex != config.rt)
			BindTFXResource(0, T12(config.tex), true, 0);
		// The target's own texels (a copy, or the target behind a barrier) are bound with the targets.
		if (config.sampler.key != m_tfx_sampler_selector)
		{
			GetSampler(config.sampler.key, &m_tfx_sampler);
			m_tfx_sampler_selector = config.sampler.key;
			m_dirty_flags |= kSampler;
		}
		if (config.pal)
			BindTFXResource(1, T12(config.pal), true, 0);
	}
	if (config.blend.constant_enable && config.blend.constant != m_blend_constant)
	{
		m_blend_constant = config.blend.constant;
		m_dirty_flags |= kBlendConstant;
	}
}

// Creates the wider RGBA16 texture that replaces the colour target while colour clip is active,
// and redirects the draw to it. On false nothing was redirected and the caller must abandon the
// draw.
bool GSDevice12::CreateHWColClip(GSDrawConfig& config, HWTargets& targets, PipelineSelector& p, const GSTexture::Size& size)
{
	config.colclip_update_area = config.drawarea;
	EndRenderPass();
	GSTexture* const cc = CreateRenderTarget(size.x, size.y, GSTexture::Format::RGBA16, false);
	if (!cc)
	{
		Log::WarningFmt("D3D12: Failed to allocate ColorClip render target, aborting draw.");
		return false;
	}
	m_colclip_rt = cc;
	GSTexture* const colour = targets.colour;
	if (colour)
	{
		// A pending clear is handed over as a clear colour, which saves a conversion; a target
		// with contents is made readable for ConvertToColClip.
		if (colour->GetState() == GSTexture::State::ClearPending)
			cc->SetClearColor(colour->GetClearColor());
		else if (colour->GetState() == GSTexture::State::Valid)
			T12(colour)->TransitionToState(RS::PixelShaderResource);
		if (config.require_one_barrier && !m_features.texture_barrier)
			BindTFXResource(2, T12(colour), false, 0);
	}
	targets.colour = cc;
	p.flags |= PipelineSelector::kRenderTarget;
	return true;
}

// Called only while a pass is open. At most one target is borrowed, the open one must match the
// other in size and must not be the texture being sampled, and the key's flag is set along with
// it.
void GSDevice12::BorrowOpenPassTargets(const GSDrawConfig& config, HWTargets& targets, PipelineSelector& p) const
{
	// A draw lacking a target borrows the open pass's one rather than ending it.
	GSTexture*& colour = targets.colour;
	GSTexture*& depth = targets.depth;
	if (depth && !colour && !(config.ps.rov_color && config.rt))
	{
		GSTexture12* const open = m_current_render_target;
		if (open && open != config.tex && open->GetSize() == depth->GetSize())
		{
			colour = open;
			p.flags |= PipelineSelector::kRenderTarget;
		}
	}
	else if (!depth && !(config.ps.rov_depth && config.ds) && colour)
	{
		GSTexture12* const open = m_current_depth_target;
		if (open && open != config.tex && open->GetSize() == colour->GetSize())
		{
			depth = open;
			p.flags |= PipelineSelector::kDepthStencil;
		}
	}
}

// Decides how a draw that reads its own target gets the texels: not at all, directly behind
// barriers, or from a copy. The copy belongs to the caller. If it cannot be allocated the draw
// continues, with slot 2 emptied by RenderHW.
GSDevice12::HWTargetReads GSDevice12::PrepareHWTargetReads(const GSDrawConfig& config, const HWTargets& targets, bool feedback,
	const GSTexture::Size& size)
{
	HWTargetReads reads;
	GSTexture* const colour = targets.colour;
	if (!feedback || !colour)
		return reads;
	const bool reads_target = ReadsTarget(config.ps) || config.tex_hazard == GSDrawConfig::TextureHazard::RT ||
							  (config.alpha_second_pass.enable && ReadsTarget(config.alpha_second_pass.ps));
	if (!reads_target)
		return reads;
	if (m_features.texture_barrier)
	{
		reads.colour_feedback = true;
		reads.depth_feedback = targets.colour2 != nullptr;
		return reads;
	}
	// Copies cannot be recorded inside a render pass.
	EndRenderPass();
	reads.copy = T12(CreateTexture(size.x, size.y, 1, colour->GetFormat(), true));
	if (!reads.copy)
	{
		Log::WarningFmt("D3D12: Failed to allocate temp texture for RT copy.");
		return reads;
	}
	const GSRect full{0, 0, size.x, size.y};
	const auto copy_rect = [&](const GSRect& r) {
		// The copy keeps the source position, so the shader's texel coordinates are valid in both
		// textures.
		const GSRect c = ClampRectToTexture(full, r);
		CopyRect(colour, reads.copy, c, static_cast<u32>(c.left), static_cast<u32>(c.top));
	};
	if (config.tex_hazard != GSDrawConfig::TextureHazard::None)
	{
		const GSRect u = Union(config.drawarea, config.samplearea);
		// Copies two separate areas when that moves fewer texels. Two 10 by 10 areas in opposite
		// corners of a 100 by 100 region cost 200 against 10000; two equal 64 by 64 areas cost
		// 8192 against 4096, so the union is copied once.
		if (Area(config.drawarea) + Area(config.samplearea) < Area(u))
		{
			copy_rect(config.drawarea);
			copy_rect(config.samplearea);
		}
		else
			copy_rect(u);
	}
	else
		copy_rect(config.drawarea);
	if (config.require_one_barrier)
		BindTFXResource(2, reads.copy, true, 0);
	if (config.tex_hazard == GSDrawConfig::TextureHazard::RT)
		BindTFXResource(0, reads.copy, true, 0);
	return reads;
}

// Opens the main pass on the bound targets, turning pending clears into load operations. The
// stencil is loaded only if the destination alpha test prepared it, and otherwise discarded.
void GSDevice12::OpenHWRenderPass(const GSDrawConfig& config, const HWTargets& targets, const PipelineSelector& p, bool feedback)
{
	GSTexture* const colour = targets.colour;
	GSTexture* const depth = targets.depth;
	const bool stencil_date = config.destination_alpha == DAM::Stencil || config.destination_alpha == DAM::StencilOne;
	std::array<float, 4> clear = ClearColour(colour);
	// The colour-clip texture holds 8-bit steps in 16-bit channels, so the clear colour is scaled
	// to match: 128/255 becomes 128/65535. Alpha is left as it is.
	if (p.ps.colclip_hw)
		for (int i = 0; i < 3; i++)
			clear[i] *= 255.0f / 65535.0f;
	const float clear_depth = depth ? depth->GetClearDepth() : 0.0f;
	const auto colour_load = LoadFor(colour);
	const auto depth_load = LoadFor(depth);
	// With feedback a barrier may end the pass between draws, so the prepared stencil has to be
	// stored; without it the stencil can be dropped at the end.
	OpenRenderPass(colour_load, colour ? kPreserveEnd : kNoEnd, depth_load, depth ? kPreserveEnd : kNoEnd,
		depth ? (stencil_date ? kPreserveBegin : kDiscardBegin) : kNoBegin,
		depth ? ((stencil_date && feedback) ? kPreserveEnd : kDiscardEnd) : kNoEnd, clear, clear_depth, 1);
}

// Copies the real target's contents into the colour-clip texture as the first draw of the pass,
// then sets the state for the main draw.
void GSDevice12::ConvertToColClip(const GSDrawConfig& config, HWTargets& targets, PipelineSelector& p, bool feedback, const GSTexture::Size& size)
{
	GSTexture* const depth = targets.depth;
	const GSRect full{0, 0, size.x, size.y};
	// With ConvertOnly the texture stays in use for later draws that may touch other areas, so all
	// of it is converted. Otherwise the draw area is enough, because it is resolved right after
	// this draw.
	const GSRect area = config.colclip_mode == ColClip::ConvertOnly ? full : config.drawarea;
	if (T12(config.rt)->GetResourceState() != RS::PixelShaderResource)
		EndRenderPass();
	SetUtilityTexture(config.rt, m_point_sampler);
	OMSetRenderTargets(m_colclip_rt, nullptr, depth, Rect(full));
	if (!m_in_render_pass)
		OpenHWRenderPass(config, targets, p, feedback);
	SetPipeline(GetColorClipPipeline(false, depth != nullptr));
	DrawRectQuad(Normalised(area, size), Pixels(area), size.x, size.y);
	// The main draw follows on the colour-clip texture alone.
	targets.colour = m_colclip_rt;
	targets.colour2 = nullptr;
	p.flags &= ~PipelineSelector::kExtraTarget;
	// The quad needed the full scissor; the draw's own is put back here.
	OMSetRenderTargets(m_colclip_rt, nullptr, depth, Rect(config.scissor), false, &size);
}

// Issues the main draw and its optional extra passes over the same vertices and indices. The key
// is modified in place from pass to pass, so their order matters.
void GSDevice12::DrawHWPasses(GSDrawConfig& config, PipelineSelector& p, const HWTargets& targets, const HWTargetReads& reads)
{
	GSTexture12* const colour = T12(targets.colour);
	GSTexture12* const colour2 = T12(targets.colour2);
	GSTexture12* const rov_rt = config.ps.rov_color ? T12(config.rt) : nullptr;
	GSTexture12* const rov_ds = config.ps.rov_depth ? T12(config.ds) : nullptr;
	SendHWDraw(p, config, colour, colour2, rov_rt, rov_ds, reads.colour_feedback, reads.depth_feedback, config.require_one_barrier,
		config.require_full_barrier);

	if (config.blend_multi_pass.enable)
	{
		if (config.blend_multi_pass.blend.constant_enable && config.blend_multi_pass.blend.constant != m_blend_constant)
		{
			m_blend_constant = config.blend_multi_pass.blend.constant;
			m_dirty_flags |= kBlendConstant;
		}
		p.bs = config.blend_multi_pass.blend;
		p.bs.constant = 0;
		p.ps.no_color1 = config.blend_multi_pass.no_color1;
		p.ps.blend_hw = config.blend_multi_pass.blend_hw;
		p.ps.dither = config.blend_multi_pass.dither;
		if (BindDrawPipeline(p))
			DrawIndexedPrimitive(config, 0, m_index.count);
	}
	if (config.alpha_second_pass.enable)
	{
		// The alpha reference of the second pass is written into the caller's constant block, and
		// the block is uploaded again only if it now differs from the cached one.
		if (config.cb_ps && config.alpha_second_pass.ps_aref != config.cb_ps->FogColor_AREF[3])
		{
			config.cb_ps->FogColor_AREF[3] = config.alpha_second_pass.ps_aref;
			if (std::memcmp(config.cb_ps, &m_ps_cb_cache, sizeof(m_ps_cb_cache)) != 0)
			{
				m_ps_cb_cache = *config.cb_ps;
				m_dirty_flags |= kPSConstants;
			}
		}
		// This replaces the entire selector, including changes made since the key was built, which
		// is why colour clip is set again below.
		p.ps = config.alpha_second_pass.ps;
		// The second pass draws into the held colour-clip texture as the first did.
		if (m_colclip_rt)
			p.ps.colclip_hw = 1;
		p.cms = config.alpha_second_pass.colormask;
		p.dss = config.alpha_second_pass.depth;
		// Restores the config's blend state, which the multi-pass step may have replaced.
		p.bs = config.blend;
		p.bs.constant = 0;
		SendHWDraw(p, config, colour, colour2, rov_rt, rov_ds, reads.colour_feedback, reads.depth_feedback,
			config.alpha_second_pass.require_one_barrier, config.alpha_second_pass.require_full_barrier);
	}
}

// Runs one hardware draw from start to end. Steps that need their own pass or a copy come first,
// then targets are bound, the main pass is opened and the draws are issued. The config is changed
// on the way, and m_colclip_rt may outlive the call to serve the next draw.
void GSDevice12::RenderHW(GSDrawConfig& config)
{
	GSTexture* const size_of = config.rt ? config.rt : config.ds;
	if (!size_of)
		return;
	const GSTexture::Size size = size_of->GetSize();
	const bool rov_colour = config.ps.rov_color;
	const u32 rov_depth = config.ps.rov_depth;
	// Targets written through unordered access views are left out here, as they are not
	// attachments of the pass.
	HWTargets targets{rov_colour ? nullptr : config.rt, rov_depth ? nullptr : config.ds, rov_depth ? nullptr : m_depth_copy};
	PipelineSelector p = MakeHWPipelineKey(config, targets);

	if (m_colclip_rt)
	{
		// The held texture is written back before this draw, which then goes to the real target.
		// In the other modes the draw continues in the held texture.
		if (config.colclip_mode == ColClip::EarlyResolve)
		{
			ResolveColorClip(config, targets.depth);
			Recycle(m_colclip_rt);
			m_colclip_rt = nullptr;
			targets.colour = rov_colour ? nullptr : config.rt;
		}
		else
		{
			p.ps.colclip_hw = 1;
			targets.colour = m_colclip_rt;
			p.flags |= PipelineSelector::kRenderTarget;
		}
	}

	// A full barrier counts only where the device supports barriers; a single one also counts
	// without, since a copy can stand in for it.
	const bool feedback = config.require_one_barrier || (config.require_full_barrier && m_features.texture_barrier);
	// StencilOne without feedback is handled like Stencil. With feedback it keeps its mode and
	// gets the cheaper stencil clear further down.
	if (config.destination_alpha == DAM::Stencil || (config.destination_alpha == DAM::StencilOne && !feedback))
	{
		if (config.ds)
			SetupDATE(targets.colour ? targets.colour : config.rt, config.ds, config.datm, config.drawarea);
		config.destination_alpha = DAM::Stencil;
	}

	UpdateHWConstants(config);
	BindHWSources(config);

	GSTexture12* primid = nullptr;
	if (config.destination_alpha == DAM::PrimIDTracking)
	{
		// An ordered colour view leaves no colour target: the image then takes rt's size.
		GSTexture* const saved = config.rt;
		// The alpha test has to read the current contents, which may be in the colour-clip
		// texture, so rt is swapped for the duration of the call.
		if (targets.colour)
			config.rt = targets.colour;
		primid = SetupPrimitiveTrackingDATE(config, p);
		config.rt = saved;
		if (!primid)
		{
			Log::WarningFmt("D3D12: Failed to allocate DATE image, aborting draw.");
			return;
		}
	}

	if (p.ps.colclip_hw && !m_colclip_rt && !CreateHWColClip(config, targets, p, size))
	{
		if (primid)
			Recycle(primid);
		return;
	}

	if (!config.tex)
	{
		// Slot 0 may still hold one of these targets from an earlier draw; emptying it avoids
		// binding a texture for reading and writing at once.
		for (GSTexture* t : {targets.colour, targets.depth})
			if (t && m_tfx_textures[0].index == T12(t)->GetSRVDescriptor().index)
				BindTFXResource(0, nullptr, false, 0);
	}

	if (m_in_render_pass)
		BorrowOpenPassTargets(config, targets, p);

	const HWTargetReads reads = PrepareHWTargetReads(config, targets, feedback, size);

	// A frame or depth view left from an earlier draw is no texture of this one.
	if (!reads.copy && !reads.colour_feedback)
		BindTFXResource(2, nullptr, false, 0);
	if (!reads.depth_feedback)
		BindTFXResource(4, nullptr, false, 0);

	// Comes after the read slots are settled, because it empties slots 2 and 4 for the targets it
	// binds.
	BindROVTargets(rov_colour ? config.rt : nullptr, rov_depth ? config.ds : nullptr, !config.ps.no_color, rov_depth == 1);

	GSTexture* const depth = targets.depth;
	// Depth may stay bound while the shader samples it only if the draw does not write it.
	const bool read_only = config.tex && depth && !config.depth.zwe && !rov_depth &&
						   (config.tex == depth || config.ps.afail == 1 || config.ps.afail == 5 || config.ps.ztst == 2 ||
							   config.ps.ztst == 3 || config.ps.aa1 == 3);
	OMSetRenderTargets(targets.colour, targets.colour2, depth, Rect(config.scissor), read_only, &size);

	if (config.destination_alpha == DAM::StencilOne && depth)
	{
		// The clear needs the writable depth state, and the transition must happen outside a pass.
		// Stencil is set to 1 over the draw area without reading the target's alpha.
		EndRenderPass();
		GSTexture12* const d = T12(depth);
		d->TransitionToState(RS::DepthWriteStencil);
		const D3D12_RECT r = Rect(config.drawarea);
		GetCommandList()->ClearDepthStencilView(d->GetWriteDescriptor().Cpu(), D3D12_CLEAR_FLAG_STENCIL, 0.0f, 1, 1, &r);
		if (read_only)
			d->TransitionToState(RS::DepthReadStencilWrite);
	}

	if (!m_in_render_pass)
		OpenHWRenderPass(config, targets, p, feedback);

	// Only a target with real contents is converted; a pending clear was already taken over when
	// the colour-clip texture was created.
	if (m_colclip_rt && (config.colclip_mode == ColClip::ConvertOnly || config.colclip_mode == ColClip::ConvertAndResolve) &&
		config.rt && config.rt->GetState() == GSTexture::State::Valid)
		ConvertToColClip(config, targets, p, feedback, size);

	SetPrimitiveTopology(kTopologies[static_cast<u32>(config.topology)]);
	// The primitive tracking pass has already uploaded this draw's data. With colour clip held it
	// is uploaded again, since the conversion quad may have replaced the current vertices.
	if (!primid || m_colclip_rt)
		SetupVertexAndIndexBuffers(config);
	DrawHWPasses(config, p, targets, reads);

	if (primid)
		Recycle(primid);
	if (reads.copy)
		Recycle(reads.copy);

	if (m_colclip_rt)
	{
		// Grows with each draw, so the final resolve covers all that was drawn while the texture
		// was held.
		config.colclip_update_area = Union(config.colclip_update_area, config.drawarea);
		if (config.colclip_mode == ColClip::ResolveOnly || config.colclip_mode == ColClip::ConvertAndResolve)
		{
			ResolveColorClip(config, targets.depth);
			Recycle(m_colclip_rt);
			m_colclip_rt = nullptr;
		}
	}
}
