// The Direct3D 11 device's draw side: state cache, stream uploads, deferred
// clears, shader selectors, the fixed passes and the hardware draw.

#include "GS/Renderers/DX11/GSDevice11.h"

#include "GS/Util/GSPerfMon.h"

#include "common/HashCombine.h"
#include "common/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace
{
	// Appends count elements of stride bytes to a stream buffer whose used
	// part ends at end bytes: written without overwriting while they fit,
	// else the buffer is discarded and filled from its start. start is the
	// first element's index.
	bool StreamUpload(ID3D11DeviceContext* ctx, ID3D11Buffer* buffer, u32& end, u64 capacity, const void* data, u32 stride,
		u32 count, u32& start)
	{
		// Computed in 64 bits so that a large stride times count cannot wrap and pass the capacity
		// check below.
		const u64 size = static_cast<u64>(stride) * count;
		D3D11_MAP type = D3D11_MAP_WRITE_NO_OVERWRITE;
		// Rounds up to a whole element, because draws address the buffer by element index. With
		// end 100 and stride 32, start is 131 / 32 = 4, so the data begins at byte 128 and bytes
		// 100 to 127 stay unused.
		start = (end + stride - 1) / stride;
		u64 last = static_cast<u64>(start) * stride + size;
		// Discarding hands back fresh storage while the GPU goes on reading the old one. It makes
		// room only for data that fits an empty buffer, so callers check size against capacity
		// first.
		if (last > capacity)
		{
			start = 0;
			last = size;
			type = D3D11_MAP_WRITE_DISCARD;
		}
		D3D11_MAPPED_SUBRESOURCE m;
		// A failed map leaves end unchanged, so the next upload tries from the same position.
		if (FAILED(ctx->Map(buffer, 0, type, 0, &m)))
			return false;
		if (size)
			std::memcpy(static_cast<u8*>(m.pData) + static_cast<size_t>(start) * stride, data, size);
		ctx->Unmap(buffer, 0);
		end = static_cast<u32>(last);
		return true;
	}

	ComPtr<ID3D11View> Ref(ID3D11View* v)
	{
		// Attach takes over a reference without adding one, so one is added first and the cache
		// owns its own. Null passes through.
		if (v)
			v->AddRef();
		return ComPtr<ID3D11View>::Attach(v);
	}

	// Vertex of the fixed passes: position, texture coordinate and colour, padded from 28 to 32
	// bytes. The offsets must agree with the input layouts of the convert and present shaders.
	struct alignas(16) ConvertVertex
	{
		float p[4];
		float t[2];
		u32 c;
		u32 pad;
	};
	static_assert(sizeof(ConvertVertex) == 32);

	GSRect Union(const GSRect& a, const GSRect& b)
	{
		return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
	}
	GSRect Intersect(const GSRect& a, const GSRect& b)
	{
		// Rectangles that do not overlap give right below left or bottom below top. Users must
		// test empty() before relying on the width or height.
		return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
	}
	s64 Area(const GSRect& r)
	{
		// Widened before multiplying, and zero for an empty rectangle, whose negative sides could
		// otherwise multiply to a positive area.
		return r.empty() ? 0 : static_cast<s64>(r.width()) * r.height();
	}

	// Indexed directly by the selector's factor values. DrawPrimIDPass relies on entry 14 being
	// ONE and 15 being ZERO.
	constexpr D3D11_BLEND s_blend_factors[16] = {D3D11_BLEND_SRC_COLOR, D3D11_BLEND_INV_SRC_COLOR, D3D11_BLEND_DEST_COLOR,
		D3D11_BLEND_INV_DEST_COLOR, D3D11_BLEND_SRC1_COLOR, D3D11_BLEND_INV_SRC1_COLOR, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA,
		D3D11_BLEND_DEST_ALPHA, D3D11_BLEND_INV_DEST_ALPHA, D3D11_BLEND_SRC1_ALPHA, D3D11_BLEND_INV_SRC1_ALPHA, D3D11_BLEND_BLEND_FACTOR,
		D3D11_BLEND_INV_BLEND_FACTOR, D3D11_BLEND_ONE, D3D11_BLEND_ZERO};
	// Entry 3, MIN, is the one the primitive-ID pass uses to keep the lowest ID.
	constexpr D3D11_BLEND_OP s_blend_ops[4] = {D3D11_BLEND_OP_ADD, D3D11_BLEND_OP_SUBTRACT, D3D11_BLEND_OP_REV_SUBTRACT, D3D11_BLEND_OP_MIN};
	constexpr D3D11_COMPARISON_FUNC s_ztst[4] = {
		D3D11_COMPARISON_NEVER, D3D11_COMPARISON_ALWAYS, D3D11_COMPARISON_GREATER_EQUAL, D3D11_COMPARISON_GREATER};
	// Draw multiplier by expand mode; mode 5 reads its indices in the vertex shader.
	constexpr u32 s_expand_multiplier[8] = {0, 4, 4, 2, 4, 13, 1, 1};

	bool ReadsColour(const GSDrawConfig::PSSelector& ps, GSDrawConfig::TextureHazard hazard)
	{
		// An odd blend selector stands for a destination input. With a=0, b=2, c=0, d=2 no low bit
		// is set and nothing is read; changing d to 1 makes it a read. The second half covers
		// blend_c alone when a_masked is set.
		const bool blend_reads = ((ps.blend_a || ps.blend_b || ps.blend_d) &&
									 ((ps.blend_a & 1) || (ps.blend_b & 1) || (ps.blend_c & 1) || (ps.blend_d & 1))) ||
								 (ps.a_masked && (ps.blend_c & 1));
		// Decides whether RenderHW makes and binds a colour copy. A new shader feature that reads
		// the target must be added here, or it will find no copy in slot 2.
		return ps.tex_is_fb || ps.fbmask || ps.date >= 5 || ps.afail == 2 || ps.afail == 3 || ps.afail == 5 || blend_reads ||
			   hazard == GSDrawConfig::TextureHazard::RT;
	}
	bool ReadsDepth(const GSDrawConfig::PSSelector& ps, GSDrawConfig::TextureHazard hazard)
	{
		// The depth counterpart, which decides on the copy bound to slot 4 and also rules out the
		// read-only depth view in RenderHW.
		return ps.afail == 1 || ps.afail == 5 || ps.ztst == 2 || ps.ztst == 3 || ps.aa1 == 3 || hazard == GSDrawConfig::TextureHazard::Depth;
	}
} // namespace

size_t GSDevice11::PSKeyHash::operator()(const GSDrawConfig::PSSelector& s) const
{
	return static_cast<size_t>(HashCombine::Fnv1a(s.key, sizeof(s.key)));
}

bool GSDevice11::PSKeyEqual::operator()(const GSDrawConfig::PSSelector& a, const GSDrawConfig::PSSelector& b) const
{
	return std::memcmp(a.key, b.key, sizeof(a.key)) == 0;
}

void GSDevice11::ForgetTexture(GSTexture11* t)
{
	// Textures can be destroyed when no device is live, and then there is no cache to correct.
	GSDevice11* d = s_live;
	if (!d)
		return;
	for (GSTexture11*& bound : d->m_state.textures)
		if (bound == t)
			bound = nullptr;
	// Its shader view dies with it: no slot may keep pointing there.
	ID3D11ShaderResourceView* srv = t->PeekShaderResourceView();
	if (!srv)
		return;
	bool changed = false;
	for (size_t i = 0; i < d->m_state.ps_sr_views.size(); i++)
	{
		// Pending and bound slots are checked separately, as a view may sit in either one. A
		// pending match just has to be forgotten; a bound match also needs the context updated.
		if (d->m_state.ps_sr_views_pending[i] == srv)
			d->m_state.ps_sr_views_pending[i] = nullptr;
		if (d->m_state.ps_sr_views[i] == srv)
			changed = true;
	}
	// Sends the corrected slots at once rather than at the next draw. A new view created at the
	// same address would otherwise compare equal to the dead one and not be bound.
	if (changed && d->m_ctx)
		d->PSUpdateShaderState();
}

void GSDevice11::CommitClear(GSTexture* t)
{
	if (t)
		static_cast<GSTexture11*>(t)->CommitClear();
}

void GSDevice11::UpdateConstants(ID3D11Buffer* cb, void* shadow, const void* data, size_t size)
{
	// The shadows start as zeros, so a first upload of all zeros is skipped. That is right only if
	// the buffer itself was created holding zeros.
	if (std::memcmp(shadow, data, size) == 0)
		return;
	std::memcpy(shadow, data, size);
	// With no box the whole buffer is replaced, so data must cover the buffer's full size.
	m_ctx->UpdateSubresource(cb, 0, nullptr, data, 0, 0);
}

// State cache.

void GSDevice11::IASetVertexBuffer(ID3D11Buffer* buffer, u32 stride)
{
	// The stride is part of the comparison because the same stream buffer serves vertices of
	// different types.
	if (m_state.vertex_buffer == buffer && m_state.vb_stride == stride)
		return;
	m_state.vertex_buffer = buffer;
	m_state.vb_stride = stride;
	const UINT offset = 0;
	m_ctx->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
}

void GSDevice11::IASetIndexBuffer(ID3D11Buffer* buffer)
{
	if (m_state.index_buffer == buffer)
		return;
	m_state.index_buffer = buffer;
	// Indices are 16-bit throughout, which is why every draw passes its vertex start separately as
	// a base.
	m_ctx->IASetIndexBuffer(buffer, DXGI_FORMAT_R16_UINT, 0);
}

void GSDevice11::IASetInputLayout(ID3D11InputLayout* layout)
{
	if (m_state.layout == layout)
		return;
	m_state.layout = layout;
	m_ctx->IASetInputLayout(layout);
}

void GSDevice11::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology)
{
	if (m_state.topology == topology)
		return;
	m_state.topology = topology;
	m_ctx->IASetPrimitiveTopology(topology);
}

void GSDevice11::VSSetShader(ID3D11VertexShader* vs, ID3D11Buffer* cb)
{
	// Shader and constant buffer are compared on their own, so switching shaders that share a
	// buffer costs one call. A null cb, as the convert passes use, empties slot 0.
	if (m_state.vs != vs)
	{
		m_state.vs = vs;
		m_ctx->VSSetShader(vs, nullptr, 0);
	}
	if (m_state.vs_cb != cb)
	{
		m_state.vs_cb = cb;
		m_ctx->VSSetConstantBuffers(0, 1, &cb);
	}
}

void GSDevice11::PSSetShaderResource(int i, GSTexture* t)
{
	PSSetShaderResourceView(i, t ? static_cast<GSTexture11*>(t)->GetShaderResourceView() : nullptr);
}

void GSDevice11::PSSetShaderResourceView(int i, ID3D11ShaderResourceView* view)
{
	// Not bound yet: a slot may be set several times while a draw is prepared and still cost one
	// call.
	m_state.ps_sr_views_pending[i] = view;
}

void GSDevice11::PSSetSamplerState(ID3D11SamplerState* sampler)
{
	m_state.ps_sampler_pending = sampler;
}

void GSDevice11::PSSetShader(ID3D11PixelShader* ps, ID3D11Buffer* cb)
{
	if (m_state.ps != ps)
	{
		m_state.ps = ps;
		m_ctx->PSSetShader(ps, nullptr, 0);
	}
	if (m_state.ps_cb != cb)
	{
		m_state.ps_cb = cb;
		m_ctx->PSSetConstantBuffers(0, 1, &cb);
	}
}

void GSDevice11::PSUpdateShaderState()
{
	// All five slots go out together if any differs, which keeps the bound array an exact picture
	// of the context.
	if (m_state.ps_sr_views != m_state.ps_sr_views_pending)
	{
		m_state.ps_sr_views = m_state.ps_sr_views_pending;
		m_ctx->PSSetShaderResources(0, static_cast<UINT>(m_state.ps_sr_views.size()), m_state.ps_sr_views.data());
	}
	if (m_state.ps_sampler != m_state.ps_sampler_pending)
	{
		m_state.ps_sampler = m_state.ps_sampler_pending;
		m_ctx->PSSetSamplers(0, 1, &m_state.ps_sampler);
	}
}

void GSDevice11::OMSetDepthStencilState(ID3D11DepthStencilState* dss, u8 ref)
{
	if (m_state.dss == dss && m_state.sref == ref)
		return;
	m_state.dss = dss;
	m_state.sref = ref;
	m_ctx->OMSetDepthStencilState(dss, ref);
}

void GSDevice11::OMSetBlendState(ID3D11BlendState* bs, u8 factor)
{
	if (m_state.bs == bs && m_state.bf == factor)
		return;
	m_state.bs = bs;
	m_state.bf = factor;
	// Scales the factor so that 128 means 1.0; 64 gives 0.5 and 255 gives about 1.99.
	const float f = factor / 128.0f;
	const float bf[4] = {f, f, f, f};
	m_ctx->OMSetBlendState(bs, bf, 0xFFFFFFFFu);
}

void GSDevice11::OMUnbindRenderTargets()
{
	for (auto& v : m_state.views)
		v.reset();
	// Clearing the textures also stops RenderHW from picking up a target that is no longer bound.
	m_state.textures = {};
	if (m_ctx)
		m_ctx->OMSetRenderTargets(0, nullptr, nullptr);
}

void GSDevice11::OMSetRenderTargets(GSTexture* rt, GSTexture* rt1, GSTexture* ds, GSTexture* uav0, GSTexture* uav1, const GSRect* scissor,
	ID3D11DepthStencilView* read_only_dsv)
{
	// A lone uav1 must stay in the second unordered access slot, so the null target takes the
	// first one.
	if (!rt && !uav0 && uav1)
		uav0 = m_null_target;

	GSTexture11* tex[5] = {static_cast<GSTexture11*>(rt), static_cast<GSTexture11*>(rt1), static_cast<GSTexture11*>(ds),
		static_cast<GSTexture11*>(uav0), static_cast<GSTexture11*>(uav1)};
	// Pending clears are issued before binding; done later they would wipe what the draws wrote.
	for (GSTexture11* t : tex)
		if (t)
			t->CommitClear();

	// A read-only depth view replaces the texture's normal one, so a change between the two counts
	// as a change of binding although the texture is the same.
	ID3D11View* views[5] = {
		tex[0] ? tex[0]->GetRenderTargetView() : nullptr,
		tex[1] ? tex[1]->GetRenderTargetView() : nullptr,
		tex[2] ? (read_only_dsv ? read_only_dsv : tex[2]->GetDepthStencilView()) : nullptr,
		tex[3] ? tex[3]->GetUnorderedAccessView() : nullptr,
		tex[4] ? tex[4]->GetUnorderedAccessView() : nullptr,
	};
	// Binding the same five views again issues no call and is not counted as a render pass.
	bool changed = false;
	for (int i = 0; i < 5; i++)
	{
		if (m_state.views[i].get() != views[i])
		{
			changed = true;
			m_state.views[i] = Ref(views[i]);
		}
		m_state.textures[i] = tex[i];
	}
	if (changed)
		g_perfmon.Put(GSPerfMon::RenderPasses, 1);

	// Nothing bound for output may stay bound as a shader input.
	bool unbound = false;
	// Direct3D 11 does not let a resource be read by a shader while it is bound for output, and it
	// empties the conflicting slot itself. Doing it here first keeps the cached slots in step with
	// the context.
	const auto unbind = [&](GSTexture11* t, int first, int last) {
		if (!t)
			return;
		ID3D11ShaderResourceView* srv = t->GetShaderResourceView();
		for (int i = first; i <= last; i++)
		{
			if (m_state.ps_sr_views[i] == srv && srv)
			{
				m_state.ps_sr_views_pending[i] = nullptr;
				unbound = true;
			}
		}
	};
	for (GSTexture11* t : {tex[0], tex[2], tex[3], tex[4]})
	{
		unbind(t, 0, 0);
		unbind(t, 4, 4);
	}
	unbind(tex[1], 0, 3);
	// Must come before the targets are bound below, so the views have left the input slots by
	// then.
	if (unbound)
		PSUpdateShaderState();

	if (changed)
	{
		ID3D11RenderTargetView* rtvs[2] = {static_cast<ID3D11RenderTargetView*>(views[0]), static_cast<ID3D11RenderTargetView*>(views[1])};
		// A second target without a first still counts as two, with null in slot 0, so that it
		// stays in slot 1.
		const UINT count = views[1] ? 2 : (views[0] ? 1 : 0);
		ID3D11DepthStencilView* dsv = static_cast<ID3D11DepthStencilView*>(views[2]);
		if (!views[3] && !views[4])
			m_ctx->OMSetRenderTargets(count, rtvs, dsv);
		else
		{
			ID3D11UnorderedAccessView* uavs[2] = {
				static_cast<ID3D11UnorderedAccessView*>(views[3]), static_cast<ID3D11UnorderedAccessView*>(views[4])};
			// Render targets and unordered access views share one slot numbering, so the latter
			// start right after the last render target.
			m_ctx->OMSetRenderTargetsAndUnorderedAccessViews(count, rtvs, dsv, count, views[4] ? 2 : 1, uavs, nullptr);
		}
	}

	// Viewport and scissor follow the first real target in this order. The null target comes last,
	// because its size says nothing about the draw.
	GSTexture* sized = rt ? rt : rt1 ? rt1 : ds ? ds : (uav0 && uav0 != m_null_target) ? uav0 : uav1 ? uav1 : uav0;
	if (!sized)
		return;
	const GSTexture::Size size = sized->GetSize();
	if (m_state.viewport != size)
	{
		m_state.viewport = size;
		const D3D11_VIEWPORT vp = {0, 0, static_cast<float>(size.x), static_cast<float>(size.y), 0.0f, 1.0f};
		m_ctx->RSSetViewports(1, &vp);
	}
	// Without an explicit scissor the whole target is open, which also undoes the one left by an
	// earlier draw.
	const GSRect sc = scissor ? *scissor : GSRect{0, 0, size.x, size.y};
	if (m_state.scissor != sc)
	{
		m_state.scissor = sc;
		const D3D11_RECT r = {sc.left, sc.top, sc.right, sc.bottom};
		m_ctx->RSSetScissorRects(1, &r);
	}
}

// Uploads.

bool GSDevice11::IASetVertexBuffer(const void* vertices, u32 stride, u32 count)
{
	// Rejects a zero stride as well, since StreamUpload divides by it.
	if (static_cast<u64>(stride) * count > VERTEX_BUFFER_SIZE || stride == 0)
		return false;
	u32 start = 0;
	if (!StreamUpload(m_ctx.get(), m_vb.get(), m_vb_end, VERTEX_BUFFER_SIZE, vertices, stride, count, start))
		return false;
	m_vertex.start = start;
	m_vertex.count = count;
	IASetVertexBuffer(m_vb.get(), stride);
	return true;
}

bool GSDevice11::IASetExpandVertexBuffer(const void* vertices, u32 count)
{
	constexpr u32 stride = sizeof(GSVertex);
	if (static_cast<u64>(stride) * count > VERTEX_BUFFER_SIZE || !m_expand_vb)
		return false;
	u32 start = 0;
	if (!StreamUpload(m_ctx.get(), m_expand_vb.get(), m_expand_vb_end, VERTEX_BUFFER_SIZE, vertices, stride, count, start))
		return false;
	// Only the position is recorded. DrawExpanded passes it on to the vertex shader, which does
	// its own fetching.
	m_vertex.start = start;
	m_vertex.count = count;
	return true;
}

bool GSDevice11::IAUploadIndices(const u16* indices, u32 count)
{
	if (count > MAX_INDICES)
		return false;
	// The end is kept in indices.
	u32 end = m_ib_end * sizeof(u16), start = 0;
	// end is in bytes here and goes back to indices afterwards. On failure m_ib_end is not
	// touched.
	if (!StreamUpload(m_ctx.get(), m_ib.get(), end, u64(MAX_INDICES) * sizeof(u16), indices, sizeof(u16), count, start))
		return false;
	m_ib_end = end / sizeof(u16);
	m_index.start = start;
	m_index.count = count;
	IASetIndexBuffer(m_ib.get());
	return true;
}

bool GSDevice11::VSUploadIndices(const u16* indices, u32 count)
{
	// The buffer is optional: without it, draws in expand mode 5 fail at upload and RenderHW drops
	// them.
	if (count > MAX_INDICES || !m_vs_ib)
		return false;
	u32 end = m_vs_ib_end * sizeof(u16), start = 0;
	if (!StreamUpload(m_ctx.get(), m_vs_ib.get(), end, u64(MAX_INDICES) * sizeof(u16), indices, sizeof(u16), count, start))
		return false;
	m_vs_ib_end = end / sizeof(u16);
	m_index.start = start;
	m_index.count = count;
	return true;
}

void GSDevice11::SetVSPushConstants(u32 a, u32 b, bool force)
{
	// Padded to 16 bytes, the size of one constant register.
	const u32 rec[4] = {a, b, 0, 0};
	if (force || !m_push_valid || std::memcmp(rec, m_push_shadow, sizeof(rec)) != 0)
	{
		std::memcpy(m_push_shadow, rec, sizeof(rec));
		m_push_valid = true;
		const D3D11_BOX box = {0, 0, 0, sizeof(rec), 1, 1};
		m_ctx->UpdateSubresource(m_vs_push_cb.get(), 0, &box, rec, 0, 0);
	}
	// Checked apart from the contents, because the buffer may hold the right values and still not
	// be bound to slot 1.
	if (m_state.vs_push_cb != m_vs_push_cb.get())
	{
		m_state.vs_push_cb = m_vs_push_cb.get();
		ID3D11Buffer* cb = m_state.vs_push_cb;
		m_ctx->VSSetConstantBuffers(1, 1, &cb);
	}
}

// Draws.

void GSDevice11::DrawPrimitive()
{
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	// Pending shader views and the sampler take effect here. A draw call that skipped this would
	// run with the previous draw's inputs.
	PSUpdateShaderState();
	m_ctx->Draw(m_vertex.count, m_vertex.start);
}

void GSDevice11::DrawIndexedPrimitive()
{
	DrawIndexedPrimitive(0, static_cast<int>(m_index.count));
}

void GSDevice11::DrawIndexedPrimitive(int offset, int count)
{
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	PSUpdateShaderState();
	// offset counts from the start of the last index upload. The vertex start goes in as base
	// vertex, so 16-bit indices relative to the upload can reach any place in the 32 MiB buffer.
	m_ctx->DrawIndexed(static_cast<UINT>(count), m_index.start + static_cast<u32>(offset), static_cast<int32_t>(m_vertex.start));
}

void GSDevice11::DrawExpanded(int offset, int count, bool vs_index, u32 multiplier)
{
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	PSUpdateShaderState();
	// The shader adds these starts itself, since Direct3D's vertex ID does not include a start or
	// base vertex. The index start matters only when the shader also reads the indices.
	SetVSPushConstants(m_vertex.start, vs_index ? m_index.start + static_cast<u32>(offset) : 0, false);
	// In mode 5 there is no index buffer: 3 indices with multiplier 13 become a plain draw of 39
	// vertices. The other modes draw from the bound index buffer and leave the multiplier unused.
	if (vs_index)
		m_ctx->Draw(static_cast<UINT>(count) * multiplier, 0);
	else
		m_ctx->DrawIndexed(static_cast<UINT>(count), m_index.start + static_cast<u32>(offset), 0);
}

void GSDevice11::DrawByExpand(GSDrawConfig::VSSelector vs, int offset, int count)
{
	if (vs.expand == 0)
		DrawIndexedPrimitive(offset, count);
	else
		DrawExpanded(offset, count, vs.expand == 5, s_expand_multiplier[vs.expand]);
}

// Selectors.

void GSDevice11::SetupVS(GSDrawConfig::VSSelector sel, const GSDrawConfig::VSConstantBuffer* cb)
{
	// The shader is built the first time a selector key appears, and later draws with that key
	// reuse it.
	auto it = m_vs.find(sel.key);
	if (it == m_vs.end())
	{
		ShaderMacroList m;
		m.AddMacro("VERTEX_SHADER", 1);
		m.AddMacro("VS_TME", sel.tme);
		m.AddMacro("VS_FST", sel.fst);
		m.AddMacro("VS_IIP", sel.iip);
		m.AddMacro("VS_EXPAND", sel.expand);
		VSPair pair;
		// Expanding shaders get no input layout. The null layout is bound further down, replacing
		// that of an earlier draw.
		if (sel.expand)
			pair.vs = m_shader_cache.GetVertexShader(m_dev.get(), m_tfx_source, m.GetMacroArray(), "vs_main_expand");
		else
		{
			// Describes a 32-byte vertex, the last field starting at byte 28. The offsets must
			// match GSVertex, whose size is the stride RenderHW's uploads use.
			static constexpr D3D11_INPUT_ELEMENT_DESC layout[] = {
				{"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
				{"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UINT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
				{"TEXCOORD", 1, DXGI_FORMAT_R32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
				{"POSITION", 0, DXGI_FORMAT_R16G16_UINT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
				{"POSITION", 1, DXGI_FORMAT_R32_UINT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
				{"TEXCOORD", 2, DXGI_FORMAT_R16G16_UINT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
				{"COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
			};
			m_shader_cache.GetVertexShaderAndInputLayout(m_dev.get(), pair.vs.put(), pair.il.put(), layout, std::size(layout), m_tfx_source,
				m.GetMacroArray(), "vs_main");
		}
		it = m_vs.emplace(sel.key, std::move(pair)).first;
	}
	// The byte count comes from the shadow, so the structure behind cb must be at least 48 bytes.
	UpdateConstants(m_vs_cb.get(), m_vs_cb_shadow, cb, sizeof(m_vs_cb_shadow));
	VSSetShader(it->second.vs.get(), m_vs_cb.get());
	IASetInputLayout(it->second.il.get());
}

void GSDevice11::SetupPS(const GSDrawConfig::PSSelector& sel, const GSDrawConfig::PSConstantBuffer* cb, GSDrawConfig::SamplerSelector ssel)
{
	auto it = m_ps.find(sel);
	if (it == m_ps.end())
	{
		ShaderMacroList m;
		m.AddMacro("PIXEL_SHADER", 1);
		m.AddMacro("PS_HAS_CONSERVATIVE_DEPTH", m_conservative_depth ? 1 : 0);
		m.AddMacro("PS_DEPTH_FEEDBACK_SUPPORT", m_features.depth_feedback ? 1 : 2);
		// Every selector field the shader source depends on has to appear here. The cache key
		// covers all bits, so a field left out would give two keys the same shader and lose the
		// difference.
		const std::pair<const char*, int> fields[] = {{"PS_FST", sel.fst}, {"PS_WMS", sel.wms}, {"PS_WMT", sel.wmt}, {"PS_ADJS", sel.adjs},
			{"PS_ADJT", sel.adjt}, {"PS_AEM_FMT", sel.aem_fmt}, {"PS_AEM", sel.aem}, {"PS_TFX", sel.tfx}, {"PS_TCC", sel.tcc},
			{"PS_DATE", sel.date}, {"PS_ATST", sel.atst}, {"PS_AFAIL", sel.afail}, {"PS_FOG", sel.fog}, {"PS_IIP", sel.iip},
			{"PS_BLEND_HW", sel.blend_hw}, {"PS_A_MASKED", sel.a_masked}, {"PS_FBA", sel.fba}, {"PS_FBMASK", sel.fbmask},
			{"PS_LTF", sel.ltf}, {"PS_TCOFFSETHACK", sel.tcoffsethack}, {"PS_POINT_SAMPLER", sel.point_sampler},
			{"PS_REGION_RECT", sel.region_rect}, {"PS_SHUFFLE", sel.shuffle}, {"PS_SHUFFLE_SAME", sel.shuffle_same},
			{"PS_PROCESS_BA", sel.process_ba}, {"PS_PROCESS_RG", sel.process_rg}, {"PS_SHUFFLE_ACROSS", sel.shuffle_across},
			{"PS_READ16_SRC", sel.real16src}, {"PS_WRITE_RG", sel.write_rg}, {"PS_CHANNEL_FETCH", sel.channel},
			{"PS_DEPTH_PALETTE_LOW", sel.depth_palette_low}, {"PS_DEPTH_PALETTE_HIGH", sel.depth_palette_high}, {"PS_DST_FMT", sel.dst_fmt},
			{"PS_DEPTH_FMT", sel.depth_fmt}, {"PS_PAL_FMT", sel.pal_fmt}, {"PS_COLCLIP_HW", sel.colclip_hw},
			{"PS_RTA_CORRECTION", sel.rta_correction}, {"PS_RTA_SRC_CORRECTION", sel.rta_source_correction}, {"PS_COLCLIP", sel.colclip},
			{"PS_BLEND_A", sel.blend_a}, {"PS_BLEND_B", sel.blend_b}, {"PS_BLEND_C", sel.blend_c}, {"PS_BLEND_D", sel.blend_d},
			{"PS_BLEND_MIX", sel.blend_mix}, {"PS_ROUND_INV", sel.round_inv}, {"PS_FIXED_ONE_A", sel.fixed_one_a}, {"PS_PABE", sel.pabe},
			{"PS_DITHER", sel.dither}, {"PS_DITHER_ADJUST", sel.dither_adjust}, {"PS_ZCLAMP", sel.zclamp}, {"PS_ZFLOOR", sel.zfloor},
			{"PS_SCANMSK", sel.scanmsk}, {"PS_AUTOMATIC_LOD", sel.automatic_lod}, {"PS_MANUAL_LOD", sel.manual_lod},
			{"PS_TEX_IS_FB", sel.tex_is_fb}, {"PS_NO_COLOR", sel.no_color}, {"PS_NO_COLOR1", sel.no_color1}, {"PS_ZTST", sel.ztst},
			{"PS_AA1", sel.aa1}, {"PS_ABE", sel.abe}, {"PS_ANISOTROPIC_FILTERING", sel.sw_aniso}, {"PS_ROV_COLOR", sel.rov_color},
			{"PS_ROV_DEPTH", sel.rov_depth}};
		for (const auto& f : fields)
			m.AddMacro(f.first, f.second);
		// The result is stored without a check, so a selector whose shader failed to build is not
		// compiled again on each draw.
		it = m_ps.emplace(sel, m_shader_cache.GetPixelShader(m_dev.get(), m_tfx_source, m.GetMacroArray(), "ps_main")).first;
	}

	// Null means that the constants of an earlier pass of the same draw still hold, and the buffer
	// is left as it is.
	if (cb)
		UpdateConstants(m_ps_cb.get(), m_ps_cb_shadow, cb, sizeof(m_ps_cb_shadow));

	ID3D11SamplerState* ss = nullptr;
	// With tfx 4 no sampler is looked up and the slot is emptied.
	if (sel.tfx != 4)
	{
		auto sit = m_ps_ss.find(ssel.key);
		if (sit == m_ps_ss.end())
		{
			const bool mag = ssel.biln;
			const bool min = ssel.triln >= 2 ? ((ssel.key >> 5) & 1) : ssel.biln;
			const bool mip = ssel.triln == 3 || ssel.triln == 5;
			D3D11_SAMPLER_DESC sd = {};
			// Direct3D packs the filter as bits: 0x10 linear minification, 0x4 linear
			// magnification, 0x1 linear between mip levels. Bilinear without mips is 0x14.
			sd.Filter = static_cast<D3D11_FILTER>((min ? 0x10 : 0) | (mag ? 0x4 : 0) | (mip ? 0x1 : 0));
			sd.AddressU = ssel.tau ? D3D11_TEXTURE_ADDRESS_WRAP : D3D11_TEXTURE_ADDRESS_CLAMP;
			sd.AddressV = ssel.tav ? D3D11_TEXTURE_ADDRESS_WRAP : D3D11_TEXTURE_ADDRESS_CLAMP;
			sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
			sd.MaxAnisotropy = 1;
			sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
			// Limits sampling to the base level: under point mip filtering a level of up to 0.25
			// rounds to 0. FLT_MAX leaves the whole chain open.
			sd.MaxLOD = (ssel.lodclamp || ssel.triln < 2) ? 0.25f : FLT_MAX;
			ComPtr<ID3D11SamplerState> s;
			m_dev->CreateSamplerState(&sd, s.put());
			sit = m_ps_ss.emplace(ssel.key, std::move(s)).first;
		}
		ss = sit->second.get();
	}
	PSSetSamplerState(ss);
	PSSetShader(it->second.get(), m_ps_cb.get());
}

void GSDevice11::SetupOM(GSDrawConfig::DepthStencilSelector dssel, GSDrawConfig::ColorMaskSelector cms, const GSDrawConfig::BlendState& bsel,
	u8 afix)
{
	auto dit = m_om_dss.find(dssel.key);
	if (dit == m_om_dss.end())
	{
		D3D11_DEPTH_STENCIL_DESC dsd = {};
		if (dssel.date)
		{
			// Only bit 0 of the stencil is tested, against the reference 1 set below, so just the
			// pixels SetupDATE marked pass. With date_one the first passing fragment sets it to
			// zero, and later ones at that pixel fail.
			dsd.StencilEnable = 1;
			dsd.StencilReadMask = dsd.StencilWriteMask = 1;
			dsd.FrontFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, dssel.date_one ? D3D11_STENCIL_OP_ZERO : D3D11_STENCIL_OP_KEEP,
				D3D11_COMPARISON_EQUAL};
			dsd.BackFace = dsd.FrontFace;
		}
		// A test that always passes and writes nothing is the same as no depth test, so depth
		// stays off. Always with writing still needs it on, since Direct3D writes no depth while
		// the test is disabled.
		if (!(dssel.ztst == 1 && !dssel.zwe))
		{
			dsd.DepthEnable = 1;
			dsd.DepthWriteMask = dssel.zwe ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
			dsd.DepthFunc = s_ztst[dssel.ztst];
		}
		ComPtr<ID3D11DepthStencilState> s;
		m_dev->CreateDepthStencilState(&dsd, s.put());
		dit = m_om_dss.emplace(dssel.key, std::move(s)).first;
	}
	OMSetDepthStencilState(dit->second.get(), 1);

	// The channel mask sits above the low 32 bits of the key, because the state object contains
	// both the blend equation and the write mask.
	const u64 key = (static_cast<u64>(cms.wrgba & 15) << 32) | bsel.key;
	auto bit = m_om_bs.find(key);
	if (bit == m_om_bs.end())
	{
		D3D11_BLEND_DESC bd = {};
		D3D11_RENDER_TARGET_BLEND_DESC& rt = bd.RenderTarget[0];
		// The mask takes part in the decision, so one equation can yield a blending state for some
		// masks and a plain one for others.
		if (IsBlendActiveForMask(bsel.enable, static_cast<u8>(bsel.src_factor), static_cast<u8>(bsel.dst_factor),
				static_cast<u8>(bsel.src_factor_alpha), static_cast<u8>(bsel.dst_factor_alpha), cms.wrgba))
		{
			rt.BlendEnable = 1;
			rt.BlendOp = s_blend_ops[bsel.op & 3];
			rt.SrcBlend = s_blend_factors[bsel.src_factor];
			rt.DestBlend = s_blend_factors[bsel.dst_factor];
			rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
			rt.SrcBlendAlpha = s_blend_factors[bsel.src_factor_alpha];
			rt.DestBlendAlpha = s_blend_factors[bsel.dst_factor_alpha];
		}
		rt.RenderTargetWriteMask = cms.wrgba & 15;
		ComPtr<ID3D11BlendState> s;
		m_dev->CreateBlendState(&bd, s.put());
		bit = m_om_bs.emplace(key, std::move(s)).first;
	}
	// The constant factor is not part of the state object and is passed at bind time, which lets
	// draws that differ only in the factor share one state.
	OMSetBlendState(bit->second.get(), afix);
}

// Fixed passes.

u32 GSDevice11::ConvertShaderIndex(ShaderConvertSelector sel)
{
	const ShaderConvert shader = sel.Shader();
	// The selector's own mask is not used to find the shader. StretchRect applies it through the
	// blend state instead.
	const u8 mask = shader == ShaderConvert::DEPTH32_TO_RGB8 ? 7 : 15;
	// These two shaders have one table entry per mask. With mask 15, COPY gives 41 + 15 = 56 and
	// RTA_CORRECTION 57 + 15 = 72.
	if ((shader == ShaderConvert::COPY || shader == ShaderConvert::RTA_CORRECTION) && !sel.WritesDepth() && !sel.Variant())
		return (shader == ShaderConvert::COPY ? 41u : 57u) + mask;
	return ConvertShaderTable::IndexOf(ShaderConvertSelector(shader, mask, sel.WritesDepth(), sel.Variant()));
}

ID3D11PixelShader* GSDevice11::ConvertShaderFor(ShaderConvertSelector sel) const
{
	const u32 i = ConvertShaderIndex(sel);
	// A selector without a table entry yields null rather than an access past the array.
	return i < ConvertShaderTable::Count ? m_convert.ps[i].get() : nullptr;
}

void GSDevice11::DrawStretchQuad(const GSVector4& sRect, const GSVector4& dRect, const GSTexture::Size& ds)
{
	const float w = static_cast<float>(ds.x), h = static_cast<float>(ds.y);
	// Maps destination pixels to clip space and flips y. On a 640x480 target, x=160 gives 160 * 2
	// / 640 - 1 = -0.5 and y=120 gives 1 - 120 * 2 / 480 = 0.5. sRect is already in texture
	// coordinates.
	const float l = dRect.x * 2 / w - 1, t = 1 - dRect.y * 2 / h, r = dRect.z * 2 / w - 1, b = 1 - dRect.w * 2 / h;
	const ConvertVertex v[4] = {
		{{l, t, 0.5f, 1.0f}, {sRect.x, sRect.y}, 0, 0},
		{{r, t, 0.5f, 1.0f}, {sRect.z, sRect.y}, 0, 0},
		{{l, b, 0.5f, 1.0f}, {sRect.x, sRect.w}, 0, 0},
		{{r, b, 0.5f, 1.0f}, {sRect.z, sRect.w}, 0, 0},
	};
	// Replaces m_vertex and the topology, so a caller with its own geometry has to upload that
	// after this quad.
	IASetVertexBuffer(v, sizeof(ConvertVertex), 4);
	IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	DrawPrimitive();
}

void GSDevice11::StretchRectWithShader(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ID3D11PixelShader* ps,
	ID3D11Buffer* ps_cb, ID3D11BlendState* bs, bool linear)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	CommitClear(sTex);
	// Stands when dTex is null: the pass then draws into whatever targets are bound, measured by
	// the window size.
	GSTexture::Size ds = GetWindowSize();
	if (dTex && dTex->IsDepthStencil())
	{
		// A depth destination is bound as the depth view, with no colour target, and takes the
		// depth-writing state.
		OMSetRenderTargets(nullptr, nullptr, dTex, nullptr, nullptr);
		OMSetDepthStencilState(m_convert.dss_write.get(), 0);
		ds = dTex->GetSize();
	}
	else if (dTex)
	{
		OMSetRenderTargets(dTex, nullptr, nullptr, nullptr, nullptr);
		OMSetDepthStencilState(m_convert.dss.get(), 0);
		ds = dTex->GetSize();
	}
	else
		OMSetDepthStencilState(m_convert.dss.get(), 0);
	// A null blend state selects Direct3D's default, which writes all channels without blending.
	OMSetBlendState(bs, 0);

	IASetInputLayout(m_convert.il.get());
	VSSetShader(m_convert.vs.get(), nullptr);
	// Set after the targets, because OMSetRenderTargets empties slots that hold an output. In the
	// other order the source could be dropped.
	PSSetShaderResource(0, sTex);
	PSSetSamplerState(linear ? m_convert.ln.get() : m_convert.pt.get());
	PSSetShader(ps, ps_cb);
	DrawStretchQuad(sRect, dRect, ds);
}

void GSDevice11::StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
	bool linear)
{
	const ShaderConvert s = sel.Shader();
	// These shaders pack colour channels into one depth value. Blending neighbouring texels
	// channel by channel would mix its low and high parts into a depth neither texel had, so
	// sampling is forced to point.
	if (s == ShaderConvert::RGBA8_TO_DEPTH32 || s == ShaderConvert::RGBA8_TO_DEPTH24 || s == ShaderConvert::RGBA8_TO_DEPTH16 ||
		s == ShaderConvert::RGB5A1_TO_DEPTH16)
		linear = false;
	StretchRectWithShader(sTex, sRect, dTex, dRect, ConvertShaderFor(sel), nullptr, m_convert.bs[sel.Mask()].get(), linear);
}

void GSDevice11::PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
	float shaderTime, bool linear)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	CommitClear(sTex);
	// As in StretchRectWithShader, a null dTex means the targets already bound, at window size.
	GSTexture::Size ds = GetWindowSize();
	if (dTex)
	{
		OMSetRenderTargets(dTex, nullptr, nullptr, nullptr, nullptr);
		ds = dTex->GetSize();
	}
	const float sw = static_cast<float>(sTex->GetWidth()), sh = static_cast<float>(sTex->GetHeight());
	const float tw = static_cast<float>(ds.x), th = static_cast<float>(ds.y);
	// The source size in pixels comes from sRect's fractions times the texture size, while dRect
	// is in pixels already. The order of the values must match the present shader's constants.
	const float cb[24] = {sRect.x, sRect.y, sRect.z, sRect.w, dRect.x, dRect.y, dRect.z, dRect.w, sRect.width() * sw, sRect.height() * sh,
		dRect.width(), dRect.height(), tw, th, 1.0f / tw, 1.0f / th, sw, sh, 1.0f / sw, 1.0f / sh, shaderTime, shaderTime, shaderTime,
		shaderTime};
	static_assert(sizeof(cb) == 96);
	UpdateConstants(m_present.g.cb.get(), m_present.shadow, cb, sizeof(cb));
	OMSetDepthStencilState(m_convert.dss.get(), 0);
	OMSetBlendState(m_convert.bs[15].get(), 0);
	IASetInputLayout(m_present.g.il.get());
	VSSetShader(m_present.g.vs.get(), nullptr);
	PSSetShaderResource(0, sTex);
	PSSetSamplerState(linear ? m_convert.ln.get() : m_convert.pt.get());
	PSSetShader(m_present.ps[static_cast<size_t>(shader)].get(), m_present.g.cb.get());
	DrawStretchQuad(sRect, dRect, ds);
}

void GSDevice11::DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
	const GSRegGeneric& EXTBUF, u32 c, bool linear)
{
	const u32 fbin = static_cast<u32>((EXTBUF.DATA >> 20) & 3);
	const int emoda = static_cast<int>((EXTBUF.DATA >> 23) & 3);
	const int emodc = static_cast<int>((EXTBUF.DATA >> 25) & 3);
	// sTex[2] receives the feedback. fbin 1 takes it from the second output, before the first is
	// merged in; fbin 0 takes it from the finished picture.
	const bool feedback2 = PMODE.EN2 && sTex[2] && fbin == 1;
	const bool feedback1 = PMODE.EN1 && sTex[2] && fbin == 0;
	const GSVector4 full{0, 0, 1, 1};

	// The background colour is the base for everything after, and it shows wherever neither output
	// draws.
	ClearRenderTarget(dTex, c);

	if (feedback1 || feedback2 || sTex[0])
	{
		// Splits c with red in the lowest byte: 0x80FF0000 gives red 0, green 0, blue 1.0 and
		// alpha 128 / 255, about 0.5. The upload is skipped when no following pass reads it.
		struct
		{
			float bg[4];
			int emoda, emodc, pad[2];
		} cb = {{(c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f, (c >> 24) / 255.0f}, emoda, emodc, {0, 0}};
		static_assert(sizeof(cb) == 32);
		UpdateConstants(m_merge.cb.get(), m_merge.shadow, &cb, sizeof(cb));
	}

	// With SLBG set the second output is not part of the picture. It is still drawn if feedback2
	// needs it, and then at the feedback rectangle.
	if (sTex[1] && !(PMODE.SLBG && !feedback2))
		StretchRect(sTex[1], sRect[1], dTex, PMODE.SLBG ? dRect[2] : dRect[1], ShaderConvertSelector(ShaderConvert::COPY, 15), linear);

	if (feedback2)
	{
		// Reads dTex while it holds just the background and the second output, so this has to come
		// before the first output is merged.
		StretchRectWithShader(dTex, full, sTex[2], dRect[2], ConvertShaderFor(ShaderConvertSelector(ShaderConvert::YUV, 15)), m_merge.cb.get(),
			nullptr, linear);
		// Removes the second output again, as it was drawn for the feedback alone and the merge
		// should see the background.
		if (PMODE.SLBG)
			ClearRenderTarget(dTex, c);
	}

	// Drawn last with the merge blend state, so that it combines with what dTex holds by now. MMOD
	// picks one of the two shaders.
	if (sTex[0])
		StretchRectWithShader(sTex[0], sRect[0], dTex, dRect[0], m_merge.ps[PMODE.MMOD].get(), m_merge.cb.get(), m_merge.bs.get(), linear);

	if (feedback1)
		StretchRectWithShader(dTex, full, sTex[2], dRect[2], ConvertShaderFor(ShaderConvertSelector(ShaderConvert::YUV, 15)), m_merge.cb.get(),
			nullptr, linear);
}

void GSDevice11::DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
	const GSVector4& cb)
{
	UpdateConstants(m_interlace.cb.get(), m_interlace.shadow, &cb, sizeof(cb));
	StretchRectWithShader(sTex, sRect, dTex, dRect, m_interlace.ps[static_cast<size_t>(shader)].get(), m_interlace.cb.get(),
		m_convert.bs[15].get(), linear);
}

void GSDevice11::DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4])
{
	// The shadow's 16 bytes set the upload size, so params must hold four floats.
	UpdateConstants(m_shadeboost.cb.get(), m_shadeboost.shadow, params, sizeof(m_shadeboost.shadow));
	StretchRectWithShader(sTex, GSVector4{0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()), m_shadeboost.ps.get(), m_shadeboost.cb.get(),
		m_convert.bs[15].get(), false);
}

void GSDevice11::DoFXAA(GSTexture* sTex, GSTexture* dTex)
{
	if (m_fxaa_replacement)
		m_fxaa_replacement(this, sTex, dTex);
	else
		DoPlainFXAA(sTex, dTex);
}

void GSDevice11::DoPlainFXAA(GSTexture* sTex, GSTexture* dTex)
{
	// Compiled on first use. A failure is not remembered, so each later call tries again, logs
	// again and leaves dTex untouched.
	if (!m_fxaa_ps)
	{
		if (std::optional<std::string> src = GetShaderSource("shaders/common/fxaa.fx"))
		{
			ShaderMacroList m;
			m.AddMacro("FXAA_HLSL", "1");
			m_fxaa_ps = m_shader_cache.GetPixelShader(m_dev.get(), *src, m.GetMacroArray(), "main");
		}
		if (!m_fxaa_ps)
		{
			Log::ErrorFmt("D3D11: FXAA shader is missing");
			return;
		}
	}
	StretchRectWithShader(sTex, GSVector4{0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()), m_fxaa_ps.get(), nullptr,
		m_convert.bs[15].get(), true);
}

bool GSDevice11::DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants)
{
	// The ten constants are padded to twelve words, because constant buffers come in units of 16
	// bytes. This upload has no shadow and runs each time.
	u32 cb[12] = {};
	std::memcpy(cb, constants.data(), sizeof(u32) * constants.size());
	m_ctx->UpdateSubresource(m_cas.cb.get(), 0, nullptr, cb, 0, 0);
	StretchRectWithShader(sTex, GSVector4{0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()),
		sharpenOnly ? m_cas.sharpen.get() : m_cas.upscale.get(), m_cas.cb.get(), m_convert.bs[15].get(), false);
	return true;
}

void GSDevice11::CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY)
{
	if (r.empty() || !sTex || !dTex)
		return;
	if (sTex->IsDepthStencil() && sTex->GetSize() != dTex->GetSize())
		return;
	const bool whole = sTex->IsDepthStencil() || r == sTex->GetRect();
	// Only a whole copy onto a destination of the same size at its origin
	// replaces everything the destination's pending clear would have written.
	const bool covers = whole && destX == 0 && destY == 0 && sTex->GetSize() == dTex->GetSize();
	// When the source is nothing but a pending clear, its clear can stand in for the copied pixels
	// and no copy is issued.
	if (sTex->GetState() == GSTexture::State::ClearPending && dTex->IsRenderTargetOrDepthStencil() && ClearStateMatches(sTex, dTex, covers))
		return;
	CommitClear(sTex);
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	// A partial copy leaves other pixels visible, so the destination's pending clear has to land
	// first. A covering copy would overwrite all of it, and the clear is skipped.
	if (!covers)
		CommitClear(dTex);
	GSTexture11* s = static_cast<GSTexture11*>(sTex);
	GSTexture11* d = static_cast<GSTexture11*>(dTex);
	if (covers)
		m_ctx->CopyResource(d->GetD3DTexture(), s->GetD3DTexture());
	else
	{
		const D3D11_BOX box = {static_cast<UINT>(r.left), static_cast<UINT>(r.top), 0, static_cast<UINT>(r.right), static_cast<UINT>(r.bottom), 1};
		m_ctx->CopySubresourceRegion(d->GetD3DTexture(), 0, destX, destY, 0, s->GetD3DTexture(), 0, &box);
	}
	// Also cancels a clear still pending after a covering copy; otherwise the next bind would
	// commit it over the copied pixels.
	dTex->SetState(GSTexture::State::Valid);
}

void GSDevice11::DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader)
{
	IASetInputLayout(m_convert.il.get());
	IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	VSSetShader(m_convert.vs.get(), nullptr);
	const u8 mask = shader == ShaderConvert::DEPTH32_TO_RGB8 ? 7 : 15;
	// One shader serves all rectangles, and its variant comes from the first one's filter setting.
	// A shader that turns colour into depth therefore needs at least one rectangle.
	ID3D11PixelShader* ps = ConvertShaderFor(ShaderConvertSelector(shader, mask, false, IsColorToDepthShader(shader) && rects[0].linear));
	PSSetShader(ps, nullptr);
	if (dTex->IsDepthStencil())
	{
		OMSetDepthStencilState(m_convert.dss_write.get(), 0);
		OMSetRenderTargets(nullptr, nullptr, dTex, nullptr, nullptr);
	}
	else
	{
		OMSetDepthStencilState(m_convert.dss.get(), 0);
		OMSetRenderTargets(dTex, nullptr, nullptr, nullptr, nullptr);
	}
	// Targets, shader and layout are set once above; each batch then changes the source, sampler,
	// write mask and geometry.
	ForEachStretchRectBatch(rects, num_rects, [&](const MultiStretchRect* batch, u32 count) { DrawStretchRectBatch(batch, count, dTex, ps); });
}

void GSDevice11::DrawStretchRectBatch(const MultiStretchRect* rects, u32 count, GSTexture* dTex, ID3D11PixelShader* ps)
{
	(void)ps;
	// Indices are 16-bit: a batch past 65536 vertices is drawn in parts
	// rather than wrapping its indices or being dropped.
	constexpr u32 max_jobs = 65536 / 4;
	while (count > max_jobs)
	{
		DrawStretchRectBatch(rects, max_jobs, dTex, ps);
		rects += max_jobs;
		count -= max_jobs;
	}
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	const float w = static_cast<float>(dTex->GetWidth()), h = static_cast<float>(dTex->GetHeight());
	std::vector<ConvertVertex> verts;
	std::vector<u16> idx;
	verts.reserve(count * 4u);
	for (u32 i = 0; i < count; i++)
	{
		const GSVector4& s = rects[i].src_rect;
		const GSVector4& d = rects[i].dst_rect;
		const float l = d.x * 2 / w - 1, t = 1 - d.y * 2 / h, r = d.z * 2 / w - 1, b = 1 - d.w * 2 / h;
		const u16 base = static_cast<u16>(verts.size());
		verts.push_back({{l, t, 0.5f, 1.0f}, {s.x, s.y}, 0, 0});
		verts.push_back({{r, t, 0.5f, 1.0f}, {s.z, s.y}, 0, 0});
		verts.push_back({{l, b, 0.5f, 1.0f}, {s.x, s.w}, 0, 0});
		verts.push_back({{r, b, 0.5f, 1.0f}, {s.z, s.w}, 0, 0});
		// Degenerate joins stitch the quads into one strip.
		if (i > 0)
			idx.push_back(base);
		// Two quads give 0 1 2 3 3, then 4 4 5 6 7 7. The repeated indices form triangles of no
		// area, and each quad starts at an even position in the strip, which keeps its winding.
		for (u16 k : {base, static_cast<u16>(base + 1), static_cast<u16>(base + 2), static_cast<u16>(base + 3), static_cast<u16>(base + 3)})
			idx.push_back(k);
	}
	// A failed upload drops this part of the rectangles instead of drawing with older geometry.
	if (!IASetVertexBuffer(verts.data(), sizeof(ConvertVertex), static_cast<u32>(verts.size())) ||
		!IAUploadIndices(idx.data(), static_cast<u32>(idx.size())))
		return;
	// Source, filter and write mask are taken from the first rectangle, so all rectangles of a
	// batch must agree on them.
	CommitClear(rects[0].src);
	PSSetShaderResource(0, rects[0].src);
	PSSetSamplerState(rects[0].linear ? m_convert.ln.get() : m_convert.pt.get());
	OMSetBlendState(m_convert.bs[rects[0].wmask & 15].get(), 0);
	DrawIndexedPrimitive();
}

void GSDevice11::UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout)
{
	struct
	{
		float scale;
		float pad[3];
		u32 x, y, offset, row;
	} cb = {sScale, {0, 0, 0}, offsetX, offsetY, dOffset, rowLayout ? 1u : 0u};
	static_assert(sizeof(cb) == 32);
	UpdateConstants(m_merge.cb.get(), m_merge.shadow, &cb, sizeof(cb));
	// Any size other than 16 uses the CLUT_8 shader.
	const ShaderConvert s = dSize == 16 ? ShaderConvert::CLUT_4 : ShaderConvert::CLUT_8;
	// The empty source rectangle gives every corner texture coordinate 0,0, so the source position
	// has to come from the constants. The output is one row of dSize pixels.
	StretchRectWithShader(sTex, GSVector4{}, dTex, GSVector4{0, 0, static_cast<float>(dSize), 1}, ConvertShaderFor(ShaderConvertSelector(s, 15)),
		m_merge.cb.get(), nullptr, false);
}

void GSDevice11::ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex,
	u32 DBW, u32 DPSM)
{
	(void)offsetX, (void)offsetY, (void)SBW;
	struct
	{
		float scale;
		float pad[3];
		u32 sbw, dbw, psm, pad2;
	} cb = {sScale, {0, 0, 0}, SPSM, DBW, DPSM, 0};
	static_assert(sizeof(cb) == 32);
	UpdateConstants(m_merge.cb.get(), m_merge.shadow, &cb, sizeof(cb));
	const ShaderConvert s = (DPSM & 0xE) ? ShaderConvert::RGB5A1_TO_8I : ShaderConvert::RGBA_TO_8I;
	StretchRectWithShader(sTex, GSVector4{0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()), ConvertShaderFor(ShaderConvertSelector(s, 15)),
		m_merge.cb.get(), nullptr, false);
}

void GSDevice11::FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
	const GSVector4& dRect)
{
	struct
	{
		float factor_sq, weight, pad[2];
		// The squared factor is the number of source samples in one block: factor 3 gives 9.
		// clamp_min is cut to whole pixels.
		u32 clamp_x, clamp_y, factor, pad2;
	} cb = {static_cast<float>(downsample_factor * downsample_factor), GSConfig.DownsampleMode > 2 ? 2.0f : 1.0f, {0, 0}, static_cast<u32>(clamp_min.x),
		static_cast<u32>(clamp_min.y), downsample_factor, 0};
	static_assert(sizeof(cb) == 32);
	UpdateConstants(m_merge.cb.get(), m_merge.shadow, &cb, sizeof(cb));
	StretchRectWithShader(sTex, GSVector4{0, 0, 1, 1}, dTex, dRect, ConvertShaderFor(ShaderConvertSelector(ShaderConvert::DOWNSAMPLE_COPY, 15)),
		m_merge.cb.get(), nullptr, false);
}

void GSDevice11::SetupDATE(GSTexture* rt, GSTexture* ds, u8 datm, const GSRect& bbox)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	// Both clears are committed before the direct stencil clear below, which bypasses the deferred
	// mechanism and must not be followed by an older clear.
	CommitClear(rt);
	CommitClear(ds);
	// Every pixel starts at 0. The quad then runs with reference 1, the value SetupOM's test looks
	// for.
	m_ctx->ClearDepthStencilView(static_cast<GSTexture11*>(ds)->GetDepthStencilView(), D3D11_CLEAR_STENCIL, 0.0f, 0);
	OMSetDepthStencilState(m_date.dss.get(), 1);
	OMSetBlendState(m_date.bs.get(), 0);
	OMSetRenderTargets(nullptr, nullptr, ds, nullptr, nullptr);

	static constexpr ShaderConvert shaders[4] = {
		ShaderConvert::DATM_0, ShaderConvert::DATM_1, ShaderConvert::DATM_0_RTA_CORRECTION, ShaderConvert::DATM_1_RTA_CORRECTION};
	const float w = static_cast<float>(rt->GetWidth()), h = static_cast<float>(rt->GetHeight());
	// The quad covers just bbox, and its source corners are the same pixels as fractions of the
	// target's size, so each pixel tests its own alpha.
	const GSVector4 src{bbox.left / w, bbox.top / h, bbox.right / w, bbox.bottom / h};
	IASetInputLayout(m_convert.il.get());
	VSSetShader(m_convert.vs.get(), nullptr);
	PSSetShaderResource(0, rt);
	PSSetSamplerState(m_convert.pt.get());
	PSSetShader(ConvertShaderFor(ShaderConvertSelector(shaders[datm & 3], 15)), nullptr);
	DrawStretchQuad(src, GSVector4FromRect(bbox), ds->GetSize());
}

void GSDevice11::CopyForBarrier(GSTexture* copy, GSTexture* src, const GSRect& area)
{
	// Either may be null when a pass reads no copy or its allocation failed, and the draw goes on
	// without it.
	if (!copy || !src)
		return;
	const GSRect r = ClampRectToTexture(src->GetRect(), area);
	// The area lands at the same coordinates in the copy, so the shader can read it with the pixel
	// position it is drawing.
	CopyRect(src, copy, r, static_cast<u32>(r.left), static_cast<u32>(r.top));
}

void GSDevice11::DrawWithBarriers(GSDrawConfig& config, GSTexture* colour_copy, GSTexture* colour_src, GSTexture* depth_copy, GSTexture* depth_src,
	bool one_barrier, bool full_barrier)
{
	// Slot 2 holds the colour and slot 4 the depth. When the draw also samples its own target as a
	// texture, slot 0 gets the copy too, as the target itself cannot be bound there.
	const auto bind_copies = [&]() {
		if (colour_copy)
		{
			PSSetShaderResource(2, colour_copy);
			if (config.tex_hazard == GSDrawConfig::TextureHazard::RT)
				PSSetShaderResource(0, colour_copy);
		}
		if (depth_copy)
		{
			PSSetShaderResource(4, depth_copy);
			if (config.tex_hazard == GSDrawConfig::TextureHazard::Depth)
				PSSetShaderResource(0, depth_copy);
		}
	};

	if (!full_barrier || !config.drawlist || config.drawlist->empty())
	{
		if (one_barrier)
		{
			// Two copies are made when they touch fewer pixels than one enclosing copy. Two 64x64
			// areas in opposite corners of 512x512 need 8192 pixels instead of 262144; two
			// identical areas are copied once.
			if (config.tex_hazard == GSDrawConfig::TextureHazard::RT && Area(config.drawarea) + Area(config.samplearea) <
																		   Area(Union(config.drawarea, config.samplearea)))
			{
				CopyForBarrier(colour_copy, colour_src, config.drawarea);
				CopyForBarrier(colour_copy, colour_src, config.samplearea);
				CopyForBarrier(depth_copy, depth_src, config.drawarea);
				CopyForBarrier(depth_copy, depth_src, config.samplearea);
			}
			else
			{
				const GSRect area = config.tex_hazard == GSDrawConfig::TextureHazard::RT ? Union(config.drawarea, config.samplearea) :
																						  config.drawarea;
				CopyForBarrier(colour_copy, colour_src, area);
				CopyForBarrier(depth_copy, depth_src, area);
			}
			bind_copies();
		}
		DrawByExpand(config.vs, 0, static_cast<int>(m_index.count));
		if (config.ps.rov_color || config.ps.rov_depth)
			g_perfmon.Put(static_cast<GSPerfMon::Counter>(11), 1);
		return;
	}

	// The sampled area is copied once before the loop. Inside it, each step refreshes just the
	// pixels its primitives cover.
	if (config.tex_hazard != GSDrawConfig::TextureHazard::None)
	{
		CopyForBarrier(colour_copy, colour_src, config.samplearea);
		CopyForBarrier(depth_copy, depth_src, config.samplearea);
	}
	int offset = 0;
	for (size_t i = 0; i < config.drawlist->size(); i++)
	{
		// Each entry is a number of primitives drawn together. A list of 2 and 1 with 3 indices
		// each draws indices 0 to 5, then 6 to 8.
		const int count = static_cast<int>((*config.drawlist)[i] * config.indices_per_prim);
		const GSRect bbox = config.drawlist_bbox && i < config.drawlist_bbox->size() ? Intersect((*config.drawlist_bbox)[i], config.drawarea) :
																					   config.drawarea;
		// Refreshing the copy before each group lets its primitives read what the groups before
		// them wrote. Direct3D 11 cannot read the bound target itself, hence the split into
		// several draws.
		CopyForBarrier(colour_copy, colour_src, bbox);
		CopyForBarrier(depth_copy, depth_src, bbox);
		bind_copies();
		DrawByExpand(config.vs, offset, count);
		offset += count;
	}
}

// A GSVector4 of the rectangle's edges as fractions of the size.
static GSVector4 FractionOf(const GSRect& a, const GSTexture::Size& size)
{
	// An area starting at 128 in a 512-wide texture gives 0.25. The size must not be zero.
	return GSVector4{static_cast<float>(a.left) / size.x, static_cast<float>(a.top) / size.y, static_cast<float>(a.right) / size.x,
		static_cast<float>(a.bottom) / size.y};
}

bool GSDevice11::PrepareColClipTarget(GSDrawConfig& config, GSTexture* rt, const GSTexture::Size& size)
{
	// A target left by an earlier draw is either written back now or carried on, and in the second
	// case this draw's shader is switched to it.
	if (m_colclip_rt)
	{
		if (config.colclip_mode == GSDrawConfig::ColClipMode::EarlyResolve)
		{
			// Resolves the area gathered over the earlier draws. That area lives in config, so the
			// caller has to carry it from one draw to the next.
			StretchRect(m_colclip_rt, FractionOf(config.colclip_update_area, m_colclip_rt->GetSize()), rt,
				GSVector4FromRect(config.colclip_update_area), ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15), false);
			Recycle(m_colclip_rt);
			m_colclip_rt = nullptr;
		}
		else
			config.ps.colclip_hw = 1;
	}
	// Also reached right after an early resolve, when this draw needs a fresh target of its own.
	if (config.ps.colclip_hw && !m_colclip_rt && rt)
	{
		config.colclip_update_area = config.drawarea;
		m_colclip_rt = CreateRenderTarget(size.x, size.y, m_rgba16_unorm_hw_blend ? GSTexture::Format::RGBA16 : GSTexture::Format::RGBA16F,
			false, true);
		if (!m_colclip_rt)
		{
			Log::ErrorFmt("D3D11: Failed to allocate ColorClip render target, aborting draw.");
			return false;
		}
		// ConvertOnly keeps the target for later draws that may go beyond this one's area, so the
		// whole surface is converted. Other modes need just the drawn part.
		const GSRect area = config.colclip_mode == GSDrawConfig::ColClipMode::ConvertOnly ? GSRect{0, 0, size.x, size.y} : config.drawarea;
		StretchRect(rt, FractionOf(area, size), m_colclip_rt, GSVector4FromRect(area), ShaderConvertSelector(ShaderConvert::COLCLIP_INIT, 15),
			false);
	}
	return true;
}

bool GSDevice11::UploadDrawGeometry(const GSDrawConfig& config)
{
	if (config.vs.expand)
	{
		if (!IASetExpandVertexBuffer(config.verts, config.nverts))
		{
			Log::ErrorFmt("D3D11: Failed to upload structured vertices ({})", config.nverts);
			return false;
		}
	}
	else if (!IASetVertexBuffer(config.verts, sizeof(GSVertex), config.nverts))
	{
		Log::ErrorFmt("D3D11: Failed to upload vertices ({})", config.nverts);
		return false;
	}
	// Modes 1 and 3 draw from the prebuilt index buffer, whose contents begin at 0, so nothing is
	// uploaded and nindices is the final count.
	if (config.vs.expand == 1 || config.vs.expand == 3)
	{
		IASetIndexBuffer(m_expand_ib.get());
		m_index.start = 0;
		m_index.count = config.nindices;
	}
	else if (config.vs.expand == 5)
	{
		if (!VSUploadIndices(config.indices, config.nindices))
		{
			Log::ErrorFmt("D3D11: Failed to upload indices ({})", config.nindices);
			return false;
		}
		// The shader fetches vertices and indices itself, and the buffers of an earlier draw are
		// taken off the input.
		IASetVertexBuffer(nullptr, 0);
	}
	else if (!IAUploadIndices(config.indices, config.nindices))
	{
		Log::ErrorFmt("D3D11: Failed to upload indices ({})", config.nindices);
		return false;
	}

	static constexpr D3D11_PRIMITIVE_TOPOLOGY topologies[3] = {
		D3D11_PRIMITIVE_TOPOLOGY_POINTLIST, D3D11_PRIMITIVE_TOPOLOGY_LINELIST, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST};
	IASetPrimitiveTopology(topologies[static_cast<u8>(config.topology) % 3]);
	return true;
}

// The primitive-ID pass: each pixel's first passing primitive, read by the main pass.
void GSDevice11::DrawPrimIDPass(GSDrawConfig& config, GSTexture* date_image, GSTexture* depth, ID3D11DepthStencilView* read_only_dsv)
{
	GSDrawConfig::DepthStencilSelector dss = config.depth;
	// Depth must stay as it was, because the main pass repeats the same depth test afterwards.
	dss.zwe = 0;
	GSDrawConfig::ColorMaskSelector mask;
	mask.wrgba = 1;
	GSDrawConfig::BlendState bs;
	bs.enable = 1;
	// MIN on the red channel keeps the lowest primitive ID written to a pixel: if primitives 7, 3
	// and 9 pass there, 3 remains. MIN ignores the factors.
	bs.op = 3;
	bs.src_factor = bs.dst_factor = bs.src_factor_alpha = 14;
	bs.dst_factor_alpha = 15;
	SetupOM(dss, mask, bs, 0);
	OMSetRenderTargets(date_image, nullptr, depth, nullptr, nullptr, &config.scissor, read_only_dsv);
	if (config.tex)
	{
		CommitClear(config.tex);
		PSSetShaderResource(0, config.tex);
	}
	PSSetShaderResource(1, config.pal);
	DrawByExpand(config.vs, 0, static_cast<int>(m_index.count));
	// From here on the shader reads the finished image instead of producing it, in the main pass
	// and in the second alpha pass alike.
	config.ps.date = 3;
	config.alpha_second_pass.ps.date = 3;
	// Null constants, as RenderHW uploaded this draw's set just before the pass.
	SetupPS(config.ps, nullptr, config.sampler);
}

void GSDevice11::DrawFollowingPasses(GSDrawConfig& config, const DrawCopies& copies)
{
	if (config.blend_multi_pass.enable)
	{
		// The main pass has been drawn, so its selector is changed in place. The geometry is still
		// the last upload and is drawn again with the second blend equation.
		config.ps.blend_hw = config.blend_multi_pass.blend_hw;
		config.ps.no_color1 = config.blend_multi_pass.no_color1;
		config.ps.dither = config.blend_multi_pass.dither;
		SetupPS(config.ps, config.cb_ps, config.sampler);
		SetupOM(config.depth, config.colormask, config.blend_multi_pass.blend, config.blend_multi_pass.blend.constant);
		DrawByExpand(config.vs, 0, static_cast<int>(m_index.count));
	}

	if (config.alpha_second_pass.enable)
	{
		// The reference alpha shares a buffer with the other constants. They are uploaded again
		// only if it differs; if not, those of the earlier passes stay in force.
		if (config.cb_ps && config.alpha_second_pass.ps_aref != config.cb_ps->FogColor_AREF[3])
		{
			config.cb_ps->FogColor_AREF[3] = config.alpha_second_pass.ps_aref;
			SetupPS(config.alpha_second_pass.ps, config.cb_ps, config.sampler);
		}
		else
			SetupPS(config.alpha_second_pass.ps, nullptr, config.sampler);
		SetupOM(config.alpha_second_pass.depth, config.alpha_second_pass.colormask, config.blend, config.blend.constant);
		// Makes its own refresh of the copies, since the main pass has changed the targets in the
		// meantime.
		DrawWithBarriers(config, copies.asp_reads_colour ? copies.colour_copy : nullptr, copies.colour_out,
			copies.asp_reads_depth ? copies.depth_copy : nullptr, copies.depth_src, config.alpha_second_pass.require_one_barrier,
			config.alpha_second_pass.require_full_barrier && m_features.multidraw_fb_copy);
	}
}

void GSDevice11::ResolveColClipTarget(GSDrawConfig& config, GSTexture* rt, const GSTexture::Size& size)
{
	if (!m_colclip_rt)
		return;
	// Grows the area with every draw that wrote to the target, so the resolve covers all of them.
	config.colclip_update_area = Union(config.colclip_update_area, config.drawarea);
	if (rt && (config.colclip_mode == GSDrawConfig::ColClipMode::ResolveOnly ||
				  config.colclip_mode == GSDrawConfig::ColClipMode::ConvertAndResolve))
	{
		const GSRect& a = config.colclip_update_area;
		// Must follow the last pass of the draw: it reads the target those passes wrote, and its
		// quad replaces the uploaded geometry.
		StretchRect(m_colclip_rt, FractionOf(a, size), rt, GSVector4FromRect(a), ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15),
			false);
		Recycle(m_colclip_rt);
		m_colclip_rt = nullptr;
	}
}

void GSDevice11::RenderHW(GSDrawConfig& config)
{
	GSTexture* rt = config.rt;
	const GSTexture::Size size = rt ? rt->GetSize() : config.ds ? config.ds->GetSize() : GSTexture::Size{};
	// Each target goes to one of two places, a normal output or an unordered access view,
	// according to the rov flags. The other variable stays null.
	GSTexture* colour = config.ps.rov_color ? nullptr : rt;
	GSTexture* uav0 = config.ps.rov_color ? rt : nullptr;
	GSTexture* depth = config.ps.rov_depth ? nullptr : config.ds;
	GSTexture* uav1 = config.ps.rov_depth ? config.ds : nullptr;
	// When set, it is bound as second output, and the depth copy takes its format and pixels from
	// it instead of from the depth buffer.
	GSTexture* rt1 = m_depth_copy;
	GSTexture* date_image = nullptr;
	DrawCopies copies;
	const auto cleanup = [&]() {
		Recycle(date_image);
		Recycle(copies.colour_copy);
		Recycle(copies.depth_copy);
	};

	// Colour clip target, held across draws.
	if (!PrepareColClipTarget(config, rt, size))
		return;
	// All passes of the draw go to the colour clip target in place of rt, until
	// ResolveColClipTarget writes it back.
	if (m_colclip_rt)
	{
		if (colour)
			colour = m_colclip_rt;
		else if (uav0)
			uav0 = m_colclip_rt;
	}

	// A full barrier counts only if the device feature for copying between draws is on.
	const bool barrier = config.require_one_barrier || (config.require_full_barrier && m_features.multidraw_fb_copy);
	GSTexture* colour_out = colour ? colour : uav0;
	copies.colour_out = colour_out;

	// Destination alpha.
	if (config.destination_alpha == GSDrawConfig::DestinationAlphaMode::PrimIDTracking && colour_out)
	{
		date_image = CreateRenderTargetPlain(size.x, size.y, GSTexture::Format::PrimID, false, true);
		if (!date_image)
		{
			Log::ErrorFmt("D3D11: Failed to allocate DATE image, aborting draw.");
			cleanup();
			return;
		}
		// Fills the image's drawn area from the current colour before any ID is written; the
		// tracking pass then lowers those values.
		StretchRectWithShader(colour_out, FractionOf(config.drawarea, size), date_image, GSVector4FromRect(config.drawarea),
			m_primid_init_ps[config.datm & 3].get(), nullptr, m_convert.bs[15].get(), false);
	}
	else if (colour_out && config.ds && (config.destination_alpha == GSDrawConfig::DestinationAlphaMode::Stencil ||
							  (config.destination_alpha == GSDrawConfig::DestinationAlphaMode::StencilOne && !barrier)))
		SetupDATE(colour_out, config.ds, config.datm, config.drawarea);

	// Comes after every pass that draws a quad, because those reuse m_vertex and the topology. No
	// such pass may be added between here and the last draw.
	if (!UploadDrawGeometry(config))
	{
		cleanup();
		return;
	}

	const bool main_reads_colour = ReadsColour(config.ps, config.tex_hazard);
	copies.asp_reads_colour = config.alpha_second_pass.enable && ReadsColour(config.alpha_second_pass.ps, config.tex_hazard);
	const bool main_reads_depth = ReadsDepth(config.ps, config.tex_hazard);
	copies.asp_reads_depth = config.alpha_second_pass.enable && ReadsDepth(config.alpha_second_pass.ps, config.tex_hazard);

	ID3D11DepthStencilView* read_only_dsv = nullptr;
	// Sampling the bound depth buffer is possible through a view that cannot write. It is used
	// only if depth writes are off and neither pass needs a depth copy.
	if (config.tex && config.tex == config.ds && m_features.test_and_sample_depth && !config.depth.zwe && !main_reads_depth &&
		!copies.asp_reads_depth)
		read_only_dsv = static_cast<GSTexture11*>(config.ds)->GetReadOnlyDepthStencilView();

	SetupVS(config.vs, &config.cb_vs);
	SetupPS(config.ps, config.cb_ps, config.sampler);

	if (date_image)
		DrawPrimIDPass(config, date_image, depth, read_only_dsv);

	// Keep a matching target bound so that a one-output draw costs no new pass.
	if (!colour && !uav0 && depth && m_state.textures[0] && m_state.textures[0]->GetSize() == size && m_state.textures[0] != config.tex)
		colour = m_state.textures[0];
	// The kept target must match in size and must not be the sampled texture, which would lose its
	// input slot by being bound for output.
	if (colour && !depth && !uav1 && m_state.textures[2] && m_state.textures[2]->GetSize() == size && m_state.textures[2] != config.tex)
		depth = m_state.textures[2];

	if (barrier && colour_out && !config.ps.rov_color && (main_reads_colour || copies.asp_reads_colour))
	{
		// One copy serves both the main and the second alpha pass, so either one reading colour is
		// reason enough. If the allocation fails the draw continues without it.
		copies.colour_copy = CreateTexture(size.x, size.y, 1, colour_out->GetFormat());
		if (!copies.colour_copy)
			Log::ErrorFmt("D3D11: Failed to allocate temp texture for RT copy.");
	}
	if (barrier && config.ds && !config.ps.rov_depth && (main_reads_depth || copies.asp_reads_depth))
	{
		copies.depth_copy = CreateTexture(size.x, size.y, 1, rt1 ? rt1->GetFormat() : config.ds->GetFormat());
		if (!copies.depth_copy)
			Log::ErrorFmt("D3D11: Failed to allocate temp texture for DS copy.");
	}

	OMSetRenderTargets(colour, rt1, depth, uav0, uav1, &config.scissor, read_only_dsv);
	if (config.tex && config.tex_hazard == GSDrawConfig::TextureHazard::None)
	{
		CommitClear(config.tex);
		// Bound after the targets, since that call empties the slots of its outputs. With a hazard
		// the slot is left for the copy that DrawWithBarriers binds.
		PSSetShaderResource(0, config.tex);
	}
	PSSetShaderResource(1, config.pal);
	if (date_image)
		PSSetShaderResource(3, date_image);

	SetupOM(config.depth, config.colormask, config.blend, config.blend.constant);

	// Sets every pixel to 1, so all pass at first; with date_one each pixel then accepts one
	// fragment. The clear comes after OMSetRenderTargets, which has already committed any pending
	// depth clear.
	if (config.destination_alpha == GSDrawConfig::DestinationAlphaMode::StencilOne && barrier && config.ds)
		m_ctx->ClearDepthStencilView(static_cast<GSTexture11*>(config.ds)->GetDepthStencilView(), D3D11_CLEAR_STENCIL, 0.0f, 1);

	copies.depth_src = rt1 ? rt1 : config.ds;
	DrawWithBarriers(config, main_reads_colour ? copies.colour_copy : nullptr, colour_out, main_reads_depth ? copies.depth_copy : nullptr,
		copies.depth_src, config.require_one_barrier, config.require_full_barrier);

	DrawFollowingPasses(config, copies);
	ResolveColClipTarget(config, rt, size);
	cleanup();
}
