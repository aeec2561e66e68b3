// The hardware draw: the cached TFX bindings, vertex and index uploads and
// the draw itself over the renderer's draw record.

#include "GS/Renderers/DX12/GSDevice12.h"

#include "GS/GSPerfMon.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <cstring>
#include <utility>

namespace
{
	constexpr const char* kSource = "GS/Renderers/DX12/GSDevice12";
	constexpr u32 kVSConstants = 0x1, kPSConstants = 0x2, kTextures = 0x4, kSampler = 0x8, kRTTextures = 0x10;
	constexpr u32 kBindVSCB = 0x20, kBindPSCB = 0x40, kBindVertexSRV = 0x80, kBindExpandSRV = 0x100, kBindSamplerTable = 0x200,
				  kBindTextureTable = 0x400, kBindRTTable = 0x800, kRootConstants = 0x1000, kVertexBuffer = 0x2000, kIndexBuffer = 0x4000,
				  kTopology = 0x8000, kViewport = 0x10000, kScissor = 0x20000, kRenderTargets = 0x40000, kPipeline = 0x80000,
				  kBlendConstant = 0x100000, kStencilRef = 0x200000;
	constexpr u32 kTFXRootBits = 0x81FE0;
	constexpr D3D_PRIMITIVE_TOPOLOGY kTopologies[3] = {D3D_PRIMITIVE_TOPOLOGY_POINTLIST, D3D_PRIMITIVE_TOPOLOGY_LINELIST,
		D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST};

	GSTexture12* T12(GSTexture* t) { return static_cast<GSTexture12*>(t); }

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

bool GSDevice12::ApplyTFXState(bool already_retried)
{
	if (m_current_root_signature == RootSignatureKind::TFX && (m_dirty_flags & DIRTY_FLAG_ALL) == 0)
		return true;
	u32 flags = m_dirty_flags;
	m_dirty_flags &= ~DIRTY_FLAG_ALL;
	FrameResources& res = GetCurrentFrameResources();

	const auto retry = [&](const char* reason) {
		ExecuteCommandListAndRestartRenderPass(false, reason);
		return ApplyTFXState(true);
	};
	if (flags & kVSConstants)
	{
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
			const D3D12DescriptorHandle& h = i < 3 ? m_tfx_textures[2 + i] : m_tfx_uavs[i - 3];
			m_device->CopyDescriptorsSimple(1, {m_tfx_rt_textures_table.cpu + i * inc}, h.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
		}
		flags |= kBindRTTable;
	}

	ID3D12GraphicsCommandList4* list = GetCommandList();
	if (m_current_root_signature != RootSignatureKind::TFX)
	{
		list->SetGraphicsRootSignature(m_tfx_root_signature.get());
		m_current_root_signature = RootSignatureKind::TFX;
		flags |= kTFXRootBits;
	}
	if (flags & kBindVSCB)
		list->SetGraphicsRootConstantBufferView(0, m_tfx_constant_buffers[0]);
	if (flags & kBindPSCB)
		list->SetGraphicsRootConstantBufferView(1, m_tfx_constant_buffers[1]);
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

void GSDevice12::BindTFXTexture(u32 slot, GSTexture12* tex)
{
	const D3D12DescriptorHandle& h = tex ? tex->GetSRVDescriptor() : m_null_texture->GetSRVDescriptor();
	if (tex)
		tex->SetUseFenceCounter(GetCurrentFenceValue());
	if (m_tfx_textures[slot].index == h.index)
		return;
	m_tfx_textures[slot] = h;
	m_dirty_flags |= slot < 2 ? kTextures : kRTTextures;
}

bool GSDevice12::UploadIndices(const u16* indices, u32 count)
{
	if (!m_index_stream_buffer.ReserveMemory(count * sizeof(u16), sizeof(u16)))
	{
		ExecuteCommandListAndRestartRenderPass(false, "Uploading bytes to index buffer");
		if (!m_index_stream_buffer.ReserveMemory(count * sizeof(u16), sizeof(u16)))
		{
			ReportAssertionFailure(kSource, __LINE__, "GSDevice12::UploadIndices", "Failed to reserve space for indices");
			return false;
		}
	}
	m_index.start = m_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
	m_index.count = count;
	std::memcpy(m_index_stream_buffer.GetCurrentHostPointer(), indices, count * sizeof(u16));
	m_index_stream_buffer.CommitMemory(count * sizeof(u16));
	const D3D12_INDEX_BUFFER_VIEW ib{m_index_stream_buffer.GetGPUPointer(), m_index_stream_buffer.GetSize(), DXGI_FORMAT_R16_UINT};
	if (std::memcmp(&ib, &m_index_buffer_view, sizeof(ib)) != 0)
	{
		m_index_buffer_view = ib;
		m_dirty_flags |= kIndexBuffer;
	}
	return true;
}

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
		const D3D12_INDEX_BUFFER_VIEW ib{m_expand_index_buffer->GetGPUVirtualAddress(), 196596, DXGI_FORMAT_R16_UINT};
		if (std::memcmp(&ib, &m_index_buffer_view, sizeof(ib)) != 0)
		{
			m_index_buffer_view = ib;
			m_dirty_flags |= kIndexBuffer;
		}
	}
	else if (expand == GSDrawConfig::VSExpand::TriangleAA1)
	{
		const u32 bytes = config.nindices * sizeof(u16);
		if (!m_expand_index_stream_buffer.ReserveMemory(bytes, sizeof(u16)))
		{
			ExecuteCommandListAndRestartRenderPass(false, "Uploading bytes to index buffer");
			if (!m_expand_index_stream_buffer.ReserveMemory(bytes, sizeof(u16)))
			{
				ReportAssertionFailure(kSource, __LINE__, "GSDevice12::UploadIndices", "Failed to reserve space for indices");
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

void GSDevice12::DrawIndexedPrimitive(const GSDrawConfig& config, u32 offset, u32 count)
{
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	ID3D12GraphicsCommandList4* list = GetCommandList();
	const auto expand = static_cast<GSDrawConfig::VSExpand>(config.vs.expand);
	if (expand == GSDrawConfig::VSExpand::None)
	{
		list->DrawIndexedInstanced(count, 1, m_index.start + offset, static_cast<int32_t>(m_vertex.start), 0);
		return;
	}
	const bool aa1 = expand == GSDrawConfig::VSExpand::TriangleAA1;
	const u32 constants[4] = {m_vertex.start, aa1 ? m_index.start + offset : 0u, 0, 0};
	if (std::memcmp(constants, m_tfx_root_constants, sizeof(constants)) != 0)
	{
		std::memcpy(m_tfx_root_constants, constants, sizeof(constants));
		list->SetGraphicsRoot32BitConstants(7, 4, constants, 0);
	}
	if (aa1)
		list->DrawInstanced(13 * count, 1, 0, 0);
	else
		list->DrawIndexedInstanced(count, 1, m_index.start + offset, 0, 0);
}

void GSDevice12::SendHWDraw(const PipelineSelector& p, const GSDrawConfig& config)
{
	if (BindDrawPipeline(p))
		DrawIndexedPrimitive(config, 0, m_index.count);
}

void GSDevice12::RenderHW(GSDrawConfig& config)
{
	// Colour clip, destination-alpha images, rasterizer-ordered views and
	// target feedback are not drawn by this device yet: such a draw is skipped.
	if (config.colclip_mode != GSDrawConfig::ColClipMode::NoModify || config.ps.colclip_hw ||
		config.destination_alpha != GSDrawConfig::DestinationAlphaMode::Off || config.ps.rov_color || config.ps.rov_depth ||
		config.require_one_barrier || config.require_full_barrier || config.tex_hazard != GSDrawConfig::TextureHazard::None)
	{
		static bool said = false;
		if (!std::exchange(said, true))
			Log::ErrorFmt("D3D12: this draw needs colour clip, destination alpha, ordered views or feedback, which this device lacks");
		return;
	}

	GSTexture* const rt = config.rt;
	GSTexture* const ds = config.ds;
	PipelineSelector p;
	p.vs = config.vs;
	p.ps = config.ps;
	p.dss = config.depth;
	p.bs = config.blend;
	p.bs.constant = 0;
	p.cms = config.colormask;
	p.flags = static_cast<u32>(config.topology) | (rt ? PipelineSelector::kRenderTarget : 0) | (ds ? PipelineSelector::kDepthStencil : 0);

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

	if (config.tex && config.tex != rt && config.tex != ds)
	{
		GSTexture12* tex = T12(config.tex);
		if (tex->GetResourceState() != GSTexture12::ResourceState::PixelShaderResource)
			EndRenderPass();
		tex->CommitClear();
		tex->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
		BindTFXTexture(0, tex);
		if (config.sampler.key != m_tfx_sampler_selector)
		{
			GetSampler(config.sampler.key, &m_tfx_sampler);
			m_tfx_sampler_selector = config.sampler.key;
			m_dirty_flags |= kSampler;
		}
		if (config.pal)
		{
			GSTexture12* pal = T12(config.pal);
			if (pal->GetResourceState() != GSTexture12::ResourceState::PixelShaderResource)
				EndRenderPass();
			pal->CommitClear();
			pal->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
			BindTFXTexture(1, pal);
		}
	}
	else
	{
		for (GSTexture* t : {rt, ds})
			if (t && m_tfx_textures[0].index == T12(t)->GetSRVDescriptor().index)
				BindTFXTexture(0, nullptr);
	}
	if (config.blend.constant_enable && config.blend.constant != m_blend_constant)
	{
		m_blend_constant = config.blend.constant;
		m_dirty_flags |= kBlendConstant;
	}

	const GSTexture* const size_of = rt ? rt : ds;
	const bool read_only = config.tex && !config.depth.zwe && ds && config.tex == ds;
	OMSetRenderTargets(rt, nullptr, ds,
		{config.scissor.left, config.scissor.top, config.scissor.right, config.scissor.bottom}, read_only);
	(void)size_of;
	if (!m_in_render_pass)
	{
		const std::array<float, 4> colour = [&] {
			if (!rt)
				return std::array<float, 4>{};
			if (rt->GetFormat() == GSTexture::Format::Float32)
				return std::array<float, 4>{rt->GetClearDepth(), 0.0f, 0.0f, 0.0f};
			const u32 c = rt->GetClearColor();
			return std::array<float, 4>{static_cast<float>(c & 0xff) / 255.0f, static_cast<float>((c >> 8) & 0xff) / 255.0f,
				static_cast<float>((c >> 16) & 0xff) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
		}();
		const float depth = ds ? ds->GetClearDepth() : 0.0f;
		const auto store = [](GSTexture* t) { return t ? D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS; };
		const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE colour_load = LoadFor(rt);
		const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE depth_load = LoadFor(ds);
		OpenRenderPass(colour_load, store(rt), depth_load, store(ds),
			ds ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD : D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
			ds ? D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, colour, depth, 1);
	}

	SetPrimitiveTopology(kTopologies[static_cast<u32>(config.topology)]);
	SetupVertexAndIndexBuffers(config);
	SendHWDraw(p, config);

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
		if (config.cb_ps && config.alpha_second_pass.ps_aref != config.cb_ps->FogColor_AREF[3])
		{
			config.cb_ps->FogColor_AREF[3] = config.alpha_second_pass.ps_aref;
			if (std::memcmp(config.cb_ps, &m_ps_cb_cache, sizeof(m_ps_cb_cache)) != 0)
			{
				m_ps_cb_cache = *config.cb_ps;
				m_dirty_flags |= kPSConstants;
			}
		}
		p.ps = config.alpha_second_pass.ps;
		p.cms = config.alpha_second_pass.colormask;
		p.dss = config.alpha_second_pass.depth;
		p.bs = config.blend;
		p.bs.constant = 0;
		SendHWDraw(p, config);
	}
}
