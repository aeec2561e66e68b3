// Render passes, target binding, the utility-state flush and the utility draws:
// copies, stretches, presentation draws, merge, de-interlacing and post filters.

#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKSwapChain.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/GSDrawConfig.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
	// One corner of a utility quad: clip-space position, source coordinate and padding up to 32
	// bytes. Draws find their first vertex by dividing a buffer offset by this size, so a size
	// change would also have to match the vertex stride of the utility pipelines.
	struct UtilityVertex
	{
		float x, y, z, w;
		float u, v;
		float pad[2];
	};
	static_assert(sizeof(UtilityVertex) == 32);

	// Takes d in target pixels and maps it to clip space, while s is passed on in whatever units
	// the shader expects. On a 640x480 target, d.x = 160 gives 160 * 2 / 640 - 1 = -0.5, and d.y =
	// 120 gives 1 - 120 * 2 / 480 = 0.5, since y is negated. Corners are written in triangle strip
	// order: the two with d.y first, then the two with d.w. The target size must not be zero.
	void WriteQuad(UtilityVertex* out, const GSVector4& s, const GSVector4& d, const GSTexture::Size& ds)
	{
		const float sx = 2.0f / static_cast<float>(ds.x), sy = 2.0f / static_cast<float>(ds.y);
		const float l = d.x * sx - 1.0f, r = d.z * sx - 1.0f;
		const float t = 1.0f - d.y * sy, b = 1.0f - d.w * sy;
		out[0] = {l, t, 0.5f, 1.0f, s.x, s.y, {0, 0}};
		out[1] = {r, t, 0.5f, 1.0f, s.z, s.y, {0, 0}};
		out[2] = {l, b, 0.5f, 1.0f, s.x, s.w, {0, 0}};
		out[3] = {r, b, 0.5f, 1.0f, s.z, s.w, {0, 0}};
	}

	// Unpacks the clear colour with the lowest byte as the first channel: 0x80FF0000 becomes 0, 0,
	// 1.0 and about 0.502.
	VkClearValue ColourClearValue(const GSTexture* t)
	{
		VkClearValue cv = {};
		const u32 c = t->GetClearColor();
		for (int i = 0; i < 4; i++)
			cv.color.float32[i] = static_cast<float>((c >> (i * 8)) & 0xFF) / 255.0f;
		return cv;
	}

	// Reads a bit field: with first = 20 and count = 2 the mask is 3, so a value of 0x100000 gives
	// 1. The count must stay below 64, as the shift is undefined from there on.
	u32 Bits(u64 v, u32 first, u32 count)
	{
		return static_cast<u32>((v >> first) & ((1ull << count) - 1));
	}

	// Fractions are cut toward zero before the clamp, so on a 640 wide target a left edge of -3.5
	// becomes 0 and a right edge of 700 becomes 640. A rectangle wholly outside collapses to an
	// empty one.
	GSRect ToScissor(const GSVector4& r, const GSTexture::Size& size)
	{
		return GSRect{std::clamp(static_cast<int>(r.x), 0, size.x), std::clamp(static_cast<int>(r.y), 0, size.y),
			std::clamp(static_cast<int>(r.z), 0, size.x), std::clamp(static_cast<int>(r.w), 0, size.y)};
	}
} // namespace

// Calling this with no pass open does nothing, so code that needs to be outside a pass calls it
// without checking first. Barriers with layout changes, image copies and changes of framebuffer in
// this code depend on it.
void GSDeviceVK::EndRenderPass()
{
	if (!m_current_render_pass)
		return;
	m_current_render_pass = VK_NULL_HANDLE;
	g_perfmon.Put(GSPerfMon::RenderPasses, 1);
	if (const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer())
		vkCmdEndRenderPass(cmdbuf);
}

void GSDeviceVK::BeginRenderPass(VkRenderPass rp, const GSRect& area, const VkClearValue* clear)
{
	BeginRenderPass(rp, area, clear, clear ? 1 : 0);
}

// Ends a pass still open, then begins the new one on m_current_framebuffer. SetRenderTargets must
// therefore have run first, and rp must be compatible with the framebuffer it chose. Without a
// command buffer it returns with no pass marked as open.
void GSDeviceVK::BeginRenderPass(VkRenderPass rp, const GSRect& area, const VkClearValue* clears, u32 clear_count)
{
	EndRenderPass();
	if (!GetCurrentCommandBuffer())
		return;
	m_current_render_pass = rp;
	m_current_render_pass_area = area;
	VkRenderPassBeginInfo bi = {};
	bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
	bi.renderPass = rp;
	bi.framebuffer = m_current_framebuffer;
	bi.renderArea = {{area.left, area.top}, {static_cast<u32>(area.width()), static_cast<u32>(area.height())}};
	// Vulkan reads the array whenever the count is above zero, so a null array forces the count to
	// 0.
	bi.clearValueCount = clears ? clear_count : 0;
	bi.pClearValues = clears;
	vkCmdBeginRenderPass(GetCurrentCommandBuffer(), &bi, VK_SUBPASS_CONTENTS_INLINE);
	if (!clears)
		m_frames.CountRenderPass();
}

// Turns the tracked state of dst into the load operation of the pass, which lets a pending clear
// happen as part of the pass instead of as a separate command. The caller must already have bound
// dst through SetRenderTargets. The depth and colour branches differ in which attachment of the
// render pass is left undefined.
void GSDeviceVK::OpenRenderPass(GSTextureVK* dst, const GSRect& target, const GSRect& drawn, bool allow_discard)
{
	VkAttachmentLoadOp load;
	// Old contents, even a pending clear, may be dropped when the draw covers the whole target.
	// With a 640x448 target and a clear pending, a drawn area of 640x448 loads nothing, while
	// 640x224 takes the clear so that the other half gets the clear value.
	if (allow_discard && drawn == target)
		load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	else if (dst->GetState() == GSTexture::State::ClearPending)
		load = VK_ATTACHMENT_LOAD_OP_CLEAR;
	else if (dst->GetState() == GSTexture::State::Invalidated)
		load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	else
		load = VK_ATTACHMENT_LOAD_OP_LOAD;
	// Must follow the choice of load operation: marking the texture valid any earlier would turn a
	// pending clear into a plain load.
	dst->SetState(GSTexture::State::Valid);

	VkClearValue cv = {};
	VkRenderPass rp;
	if (dst->IsDepthStencil())
	{
		rp = GetRenderPass(VK_FORMAT_UNDEFINED, dst->GetVkFormat(), VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, load,
			VK_ATTACHMENT_STORE_OP_STORE);
		cv.depthStencil = {dst->GetClearDepth(), 0};
	}
	else
	{
		rp = GetRenderPass(dst->GetVkFormat(), VK_FORMAT_UNDEFINED, load, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
			VK_ATTACHMENT_STORE_OP_DONT_CARE);
		// Float32 colour textures keep their clear value as a depth, so the red channel is taken
		// from there and not from the packed colour.
		cv = ColourClearValue(dst);
		if (dst->GetFormat() == GSTexture::Format::Float32)
			cv.color.float32[0] = dst->GetClearDepth();
	}
	BeginRenderPass(rp, target, load == VK_ATTACHMENT_LOAD_OP_CLEAR ? &cv : nullptr);
}

// Like the other setters, this just remembers the value and raises a dirty bit. The command is
// recorded later by ApplyDynamicState, so several changes between two draws cost one command.
void GSDeviceVK::SetViewport(const VkViewport& vp)
{
	if (std::memcmp(&vp, &m_viewport, sizeof(vp)) == 0)
		return;
	m_viewport = vp;
	m_dirty_flags |= DIRTY_VIEWPORT;
}

void GSDeviceVK::SetScissor(const GSRect& r)
{
	if (r == m_scissor)
		return;
	m_scissor = r;
	m_dirty_flags |= DIRTY_SCISSOR;
}

void GSDeviceVK::SetPipeline(VkPipeline pipeline)
{
	if (pipeline == m_current_pipeline)
		return;
	m_current_pipeline = pipeline;
	m_dirty_flags |= DIRTY_PIPELINE;
}

// Compares the texture pointer and the sampler. The view and image layout are read later, when
// FlushUtilityState pushes the descriptor, so the texture must still exist at that time.
void GSDeviceVK::SetUtilityTexture(GSTextureVK* tex, VkSampler sampler)
{
	if (tex == m_utility_texture && sampler == m_utility_sampler)
		return;
	m_utility_texture = tex;
	m_utility_sampler = sampler;
	m_dirty_flags |= DIRTY_UTILITY_TEXTURE;
}

// Needs an open command buffer, as the values are recorded here and not at the next flush. The
// size must fit the member array and, by Vulkan's rules, be a multiple of four.
void GSDeviceVK::SetUtilityPushConstants(const void* data, u32 size)
{
	std::memcpy(m_utility_push_constants.data(), data, size);
	m_utility_push_constants_size = size;
	// The hardware-draw layout's range is disturbed by these.
	m_push_constants_cache.fill(0xFFFFFFFFu);
	// Push constants are recorded at once: the utility layout is compatible with every utility pipeline.
	vkCmdPushConstants(GetCurrentCommandBuffer(), m_utility_pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, size,
		data);
}

// Makes a texture readable by the next utility draw, using the null texture when there is no
// source so that the descriptor has a view to name. A change of layout ends the current pass, so
// callers either prepare the source before opening a pass or test InRenderPass again afterwards.
void GSDeviceVK::PrepareSourceForSampling(GSTexture* t, VkSampler sampler)
{
	GSTextureVK* tex = t ? static_cast<GSTextureVK*>(t) : m_null_texture.get();
	if (tex->GetLayout() != GSTextureVK::Layout::ShaderReadOnly)
	{
		EndRenderPass();
		tex->CommitClear();
		tex->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	}
	else
	{
		tex->CommitClear();
	}
	// Stamps the texture with the fence counter of the command buffer that is about to read it.
	tex->SetUseFenceCounter(GetCurrentFenceCounter());
	SetUtilityTexture(tex, sampler);
}

// Chooses the framebuffer, brings the targets into the right layouts and sets viewport and
// scissor, but opens no pass: callers test InRenderPass afterwards and open one if needed. In
// feedback_flags, bit 1 asks for a colour target that is also read, while bits 2 and 4 ask for the
// same on the depth target in two different ways. The size argument counts when both targets are
// null.
void GSDeviceVK::SetRenderTargets(GSTextureVK* rt, GSTextureVK* ds, const GSRect& scissor, u8 feedback_flags, GSTexture::Size size)
{
	// With the same targets an open pass can go on. Its load operations have already run, though,
	// so a clear requested since then has to be carried out here or by a new pass.
	if (rt == m_current_render_target && ds == m_current_depth_target && feedback_flags == m_current_framebuffer_feedback && m_current_framebuffer)
	{
		if (InRenderPass())
		{
			const bool rt_clear = rt && rt->GetState() == GSTexture::State::ClearPending;
			const bool ds_clear = ds && ds->GetState() == GSTexture::State::ClearPending;
			// For this vendor ID the pass is ended and the state stays ClearPending, so that the
			// pass opened next performs the clear through its load operation. Other devices clear
			// inside the running pass and mark the target valid at once.
			if (GetVendorID() == 0x10de)
			{
				if (rt_clear || ds_clear)
				{
					EndRenderPass();
					if (rt_clear)
						rt->TransitionSubresourcesToLayout(GetCurrentCommandBuffer(), 0, 1, rt->GetLayout(), rt->GetLayout());
					if (ds_clear)
						ds->TransitionSubresourcesToLayout(GetCurrentCommandBuffer(), 0, 1, ds->GetLayout(), ds->GetLayout());
				}
			}
			else if (rt_clear || ds_clear)
			{
				VkClearAttachment ca[2] = {};
				u32 n = 0;
				if (rt_clear)
				{
					ca[n].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
					ca[n].colorAttachment = 0;
					ca[n].clearValue = ColourClearValue(rt);
					if (rt->GetFormat() == GSTexture::Format::Float32)
						ca[n].clearValue.color.float32[0] = rt->GetClearDepth();
					n++;
					rt->SetState(GSTexture::State::Valid);
				}
				if (ds_clear)
				{
					ca[n].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
					ca[n].clearValue.depthStencil = {ds->GetClearDepth(), 0};
					n++;
					ds->SetState(GSTexture::State::Valid);
				}
				// A pending clear implies that at least one target exists, so this is not null.
				// The rectangle spans the full target because a pending clear concerns the whole
				// texture, and attachment clears ignore the scissor.
				const GSTextureVK* sized = rt ? rt : ds;
				const VkClearRect cr = {{{0, 0}, {static_cast<u32>(sized->GetWidth()), static_cast<u32>(sized->GetHeight())}}, 0, 1};
				vkCmdClearAttachments(GetCurrentCommandBuffer(), n, ca, 1, &cr);
			}
			// The open pass is about to write the target, so its contents count from now on. Left
			// as Invalidated, they would be discarded by the load operation of the next pass.
			if (rt && rt->GetState() == GSTexture::State::Invalidated)
				rt->SetState(GSTexture::State::Valid);
			if (ds && ds->GetState() == GSTexture::State::Invalidated)
				ds->SetState(GSTexture::State::Valid);
		}
	}
	else
	{
		EndRenderPass();
		// A colour target left is mostly read next (a texture drawn into, a frame shown): made
		// readable here, between passes, so that a later pass sampling it need not be split.
		GSTextureVK* const left = m_current_render_target;
		if (left && left != rt && left != ds && left->GetLayout() == GSTextureVK::Layout::ColorAttachment)
			left->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
		// The two booleans separate colour feedback (bit 1) from depth feedback (bits 2 and 4,
		// mask 6). Flags of 5 give true and true, flags of 2 give false and true. With no colour
		// target, the depth texture supplies the framebuffer.
		if (rt)
			m_current_framebuffer = rt->GetLinkedFramebuffer(ds, (feedback_flags & 1) != 0, (feedback_flags & 6) != 0);
		else if (ds)
			m_current_framebuffer = ds->GetLinkedFramebuffer(nullptr, false, (feedback_flags & 6) != 0);
		else
			m_current_framebuffer = m_dummy_framebuffer;
	}
	m_current_render_target = rt;
	m_current_depth_target = ds;
	m_current_framebuffer_feedback = feedback_flags;

	// Layout changes are made between passes. If the pass is still open here, the targets and
	// flags are the same as before and their layouts were settled when it began.
	if (!InRenderPass())
	{
		if (rt)
		{
			if (feedback_flags & 1)
			{
				if (rt->GetLayout() != GSTextureVK::Layout::FeedbackLoop)
				{
					if (GetVendorID() == 0x10de)
						rt->CommitClear();
					rt->TransitionToLayout(GSTextureVK::Layout::FeedbackLoop);
					// A descriptor names the layout of its image, so one written before this
					// transition no longer fits. 0x5 is 0x4 with bit 0x1 added for the case that
					// the target is also bound in slot 0; the depth branch does the same with 0x11
					// and 0x10.
					m_dirty_flags |= m_tfx_textures[0] == rt ? 0x5u : 0x4u;
				}
			}
			else
			{
				rt->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);
			}
		}
		if (ds)
		{
			// Bit 4 is tested before bit 2, so flags holding both take this branch.
			if (feedback_flags & 4)
			{
				if (ds->GetLayout() != GSTextureVK::Layout::FeedbackLoop)
				{
					if (GetVendorID() == 0x10de)
						ds->CommitClear();
					ds->TransitionToLayout(GSTextureVK::Layout::FeedbackLoop);
					m_dirty_flags |= m_tfx_textures[0] == ds ? 0x11u : 0x10u;
				}
			}
			else if (feedback_flags & 2)
			{
				// The dedicated feedback layout is used when the device features allow it,
				// otherwise General, a layout that permits reading and writing alike.
				const GSTextureVK::Layout l = m_features.depth_feedback ? GSTextureVK::Layout::FeedbackLoop : GSTextureVK::Layout::General;
				if (ds->GetLayout() != l)
				{
					ds->TransitionToLayout(l);
					m_dirty_flags |= 0x1u;
				}
			}
			else
			{
				ds->TransitionToLayout(GSTextureVK::Layout::DepthStencilAttachment);
			}
		}
	}

	const GSTexture::Size vs = rt ? rt->GetSize() : ds ? ds->GetSize() : size;
	SetViewport(VkViewport{0.0f, 0.0f, static_cast<float>(vs.x), static_cast<float>(vs.y), 0.0f, 1.0f});
	SetScissor(scissor);
}

// Brings the command buffer up to date just before a utility draw: the descriptor first, then the
// dynamic state. False means there is no pipeline and the caller must not draw. A texture must
// have been set by then, as its view is read without a null check.
bool GSDeviceVK::FlushUtilityState()
{
	// A pipeline that could not be made draws nothing.
	if (!m_current_pipeline)
		return false;
	if (m_current_pipeline_layout == PipelineLayoutKind::Utility && m_dirty_flags == 0)
		return true;
	const u32 flags = m_dirty_flags;
	// The mask clears bits 8 to 14 and keeps the rest, so bits such as 0x1, 0x4 and 0x10 raised by
	// SetRenderTargets outlive a utility draw. The earlier value stays in flags because
	// ApplyDynamicState still needs it.
	m_dirty_flags &= 0xffff80ffu;
	const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer();
	// Coming from another pipeline layout, the descriptor has to be pushed again even if the
	// texture is the same.
	if (m_current_pipeline_layout != PipelineLayoutKind::Utility || (flags & DIRTY_UTILITY_TEXTURE))
	{
		m_current_pipeline_layout = PipelineLayoutKind::Utility;
		VKDescriptorWriteBatch dsub;
		dsub.AddCombinedImageSamplerDescriptorWrite(VK_NULL_HANDLE, 0, m_utility_texture->GetView(), m_utility_sampler,
			m_utility_texture->GetVkLayout());
		dsub.PushUpdate(cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS, m_utility_pipeline_layout, 0);
	}
	ApplyDynamicState(cmdbuf, flags);
	return true;
}

// Works from the flags handed in and not from m_dirty_flags, which FlushUtilityState has already
// cleared by the time of the call.
void GSDeviceVK::ApplyDynamicState(VkCommandBuffer cmdbuf, u32 flags)
{
	if (flags & DIRTY_INDEX_BUFFER)
		vkCmdBindIndexBuffer(cmdbuf, m_index_buffer, 0, VK_INDEX_TYPE_UINT16);
	if (flags & DIRTY_PIPELINE)
		vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS, m_current_pipeline);
	if (flags & DIRTY_VIEWPORT)
		vkCmdSetViewport(cmdbuf, 0, 1, &m_viewport);
	if (flags & DIRTY_SCISSOR)
	{
		// Vulkan rejects negative scissor offsets, and a negative width or height would turn into
		// a huge unsigned extent; an inverted rectangle becomes an empty one instead.
		const VkRect2D r = {{std::max(m_scissor.left, 0), std::max(m_scissor.top, 0)},
			{static_cast<u32>(std::max(m_scissor.width(), 0)), static_cast<u32>(std::max(m_scissor.height(), 0))}};
		vkCmdSetScissor(cmdbuf, 0, 1, &r);
	}
	if (flags & DIRTY_BLEND_CONSTANTS)
	{
		// The constant is fixed point with 128 as one: 64 gives 0.5 and 128 gives 1.0.
		const float c = static_cast<float>(m_blend_constant) / 128.0f;
		const float consts[4] = {c, c, c, c};
		vkCmdSetBlendConstants(cmdbuf, consts);
	}
	if (flags & DIRTY_LINE_WIDTH)
		vkCmdSetLineWidth(cmdbuf, m_line_width);
}

// Reserves stream space, submitting the current commands once if the buffer is full. A request
// larger than the whole buffer fails at once, since no flush could make room for it. The flush
// replaces the command buffer, so callers must fetch the host pointer, the offset and the command
// buffer after this call.
bool GSDeviceVK::ReserveOrFlush(VKStreamBuffer& buffer, u32 size, u32 alignment, const char* reason)
{
	if (size > buffer.GetCurrentSize())
		return false;
	if (buffer.ReserveMemory(size, alignment))
		return true;
	ExecuteCommandBufferAndRestartRenderPass(false, reason);
	return buffer.ReserveMemory(size, alignment);
}

// The common end of the utility draws: pipeline, source texture and target must be set and a pass
// must be open. dRect is in pixels of a target of size ds.
void GSDeviceVK::DrawRectQuad(const GSVector4& sRect, const GSVector4& dRect, const GSTexture::Size& ds)
{
	if (!m_current_pipeline)
		return;
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	if (!ReserveOrFlush(m_vertex_stream_buffer, 4 * sizeof(UtilityVertex), sizeof(UtilityVertex), "Uploading bytes to vertex buffer"))
	{
		ReportAssertionFailure(AssertionSource::GSDeviceVK, 3587, "GSDeviceVK::IASetVertexBuffer", "Failed to reserve space for vertices");
		return;
	}
	UtilityVertex* v = reinterpret_cast<UtilityVertex*>(m_vertex_stream_buffer.GetCurrentHostPointer());
	WriteQuad(v, sRect, dRect, ds);
	// The reservation is aligned to the vertex size, so the division is exact: an offset of 320
	// bytes means vertex 10. It is read before CommitMemory moves the offset on.
	const u32 first = m_vertex_stream_buffer.GetCurrentOffset() / sizeof(UtilityVertex);
	m_vertex_stream_buffer.CommitMemory(4 * sizeof(UtilityVertex));
	m_vertex_start = first;
	m_vertex_count = 4;
	// Comes after the reservation, which may have switched to a new command buffer; state recorded
	// earlier would have gone into the old one.
	if (!FlushUtilityState())
		return;
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	vkCmdDraw(GetCurrentCommandBuffer(), 4, 1, first, 0);
}

// Copies the full texture, so source rectangles stay valid for the copy without any adjustment.
// The caller owns the result and hands it back with Recycle; null means the allocation failed and
// the draw has to be dropped.
GSTexture* GSDeviceVK::CopyOfSelfSource(GSTexture* tex)
{
	GSTexture* copy = CreateLike(tex, false, true);
	if (!copy)
	{
		Log::WarningFmt("VK: Failed to allocate a {}x{} copy of a texture drawn into itself", tex->GetWidth(), tex->GetHeight());
		return nullptr;
	}
	CopyRect(tex, copy, tex->GetRect(), 0, 0);
	return copy;
}

// Draws one quad from sTex to dTex with the given pipeline, opening a pass when none is running. A
// null dTex stands for the window, whose pass must have been opened by the caller. The source is
// prepared before the target because its layout change may end a pass.
void GSDeviceVK::StretchRectWithPipeline(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, VkPipeline pipeline,
	bool linear, bool allow_discard)
{
	// A draw cannot sample the texture it writes (a move inside one depth
	// target): it reads a copy.
	if (sTex && sTex == dTex)
	{
		GSTexture* copy = CopyOfSelfSource(sTex);
		if (!copy)
			return;
		// Goes one level deep at most, as the copy is never the destination.
		StretchRectWithPipeline(copy, sRect, dTex, dRect, pipeline, linear, allow_discard);
		Recycle(copy);
		return;
	}
	PrepareSourceForSampling(sTex, linear ? m_linear_sampler : m_point_sampler);
	SetPipeline(pipeline);
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	const GSTexture::Size size = dst ? dst->GetSize() : GetWindowSize();
	const GSRect scissor = ToScissor(dRect, size);
	if (!dst)
	{
		// For the window, the cached viewport and scissor may belong to an earlier target.
		// Dropping the two bits leaves whatever the command buffer already has in force.
		m_dirty_flags &= ~(DIRTY_VIEWPORT | DIRTY_SCISSOR);
		DrawRectQuad(sRect, dRect, size);
		return;
	}
	if (dst->IsDepthStencil())
		SetRenderTargets(nullptr, dst, scissor);
	else
		SetRenderTargets(dst, nullptr, scissor);
	if (InRenderPass() && dst->GetState() == GSTexture::State::ClearPending)
		EndRenderPass();
	// The clamped scissor is the area drawn, so allow_discard takes effect when it equals the
	// whole target. A smaller one keeps the surrounding pixels.
	if (!InRenderPass())
		OpenRenderPass(dst, dst->GetRect(), scissor, allow_discard);
	DrawRectQuad(sRect, dRect, size);
}

void GSDeviceVK::StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
	bool linear)
{
	// A lost device records nothing; the renderer reopens it at the next present.
	if (IsDeviceLost())
		return;
	const u8 index = ConvertPipelineIndex(sel);
	if (index == 255)
	{
		ReportAssertionFailure(AssertionSource::GSDeviceVK, __LINE__, "GSDeviceVK::StretchRect", "No conversion pipeline for the selector");
		return;
	}
	// Shaders that pack colour bytes into a depth value need exact texels: blending neighbouring
	// bytes would yield an unrelated depth, so a request for linear filtering is overruled.
	const bool point = IsColorToDepthShader(sel.Shader());
	// Discarding is allowed when the mask is 15, meaning that all four channels are written. With
	// a partial mask the untouched channels must survive, so the old contents are loaded.
	StretchRectWithPipeline(sTex, sRect, dTex, dRect, UtilityPipeline(UTILITY_CONVERT + index), linear && !point, sel.Mask() == 15);
}

void GSDeviceVK::DoStretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
	bool linear)
{
	if (IsDeviceLost())
		return;
	(void)dTex;
	// The selector's shader number is used here as an index into the presentation pipelines, hence
	// the check against DisplayShader::Count. The destination is the window whatever dTex says,
	// and its pass must already be open.
	const u32 shader = static_cast<u32>(sel.Shader());
	if (shader >= static_cast<u32>(DisplayShader::Count))
		return;
	PrepareSourceForSampling(sTex, linear ? m_linear_sampler : m_point_sampler);
	SetPipeline(UtilityPipeline(UTILITY_PRESENT + shader));
	m_dirty_flags &= ~(DIRTY_VIEWPORT | DIRTY_SCISSOR);
	DrawRectQuad(sRect, dRect, GetWindowSize());
}

// sRect is normalised and gets scaled to pixels for the shader: a right edge of 1.0 on a 640 wide
// source becomes 640. dRect must have a width and height other than zero, as their reciprocals are
// passed too.
void GSDeviceVK::PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
	float shaderTime, bool linear)
{
	if (IsDeviceLost())
		return;
	const GSTexture::Size ds = dTex ? dTex->GetSize() : GetWindowSize();
	// A missing source counts as 1x1, which keeps the reciprocals of its size finite.
	const GSTexture::Size ss = sTex ? sTex->GetSize() : GSTexture::Size{1, 1};
	// source rect (pixels), target size and source size, time, target resolution
	const float constants[24] = {sRect.x * ss.x, sRect.y * ss.y, sRect.z * ss.x, sRect.w * ss.y, static_cast<float>(ds.x), static_cast<float>(ds.y),
		static_cast<float>(ss.x), static_cast<float>(ss.y), 1.0f / ss.x, 1.0f / ss.y, shaderTime, 0.0f, dRect.width(), dRect.height(),
		1.0f / dRect.width(), 1.0f / dRect.height(), 0, 0, 0, 0, 0, 0, 0, 0};
	SetUtilityPushConstants(constants, sizeof(constants));
	StretchRectWithPipeline(sTex, sRect, dTex, dRect, UtilityPipeline(UTILITY_PRESENT + static_cast<u32>(shader)), linear, true);
}

// Writes a palette as a strip dSize pixels wide and one pixel high. The source rectangle is left
// at zero because the place to read from travels in the push constants. A dSize of 16 picks the
// CLUT_4 shader, other sizes CLUT_8.
void GSDeviceVK::UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout)
{
	if (IsDeviceLost())
		return;
	struct
	{
		// Four integers, one float and three floats of padding make 32 bytes. The order is the
		// layout the shader reads, so a field cannot be moved here alone.
		u32 offset_x, offset_y, doffset, row;
		float scale;
		float pad2[3];
	} pc = {offsetX, offsetY, dOffset, rowLayout ? 1u : 0u, sScale, {0, 0, 0}};
	SetUtilityPushConstants(&pc, sizeof(pc));
	const ShaderConvert shader = dSize == 16 ? ShaderConvert::CLUT_4 : ShaderConvert::CLUT_8;
	StretchRectWithPipeline(sTex, GSVector4{0, 0, 0, 0}, dTex, GSVector4{0, 0, static_cast<float>(dSize), 1.0f},
		UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(shader, 15))), false, true);
}

void GSDeviceVK::ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex, u32 DBW,
	u32 DPSM)
{
	if (IsDeviceLost())
		return;
	// The offsets and the destination format are not needed by the shaders.
	(void)offsetX;
	(void)offsetY;
	(void)DPSM;
	struct
	{
		u32 sbw, dbw, spsm, pad0;
		float scale;
		u32 pad1[3];
	} pc = {SBW, DBW, SPSM, 0, sScale, {0, 0, 0}};
	SetUtilityPushConstants(&pc, sizeof(pc));
	// Tests bits 1 to 3 of the source format: 0x31 & 0xE is 0 and picks the RGBA shader, 0x32 &
	// 0xE is 2 and picks the RGB5A1 one.
	const ShaderConvert shader = (SPSM & 0xE) == 0 ? ShaderConvert::RGBA_TO_8I : ShaderConvert::RGB5A1_TO_8I;
	StretchRectWithPipeline(sTex, GSVector4{0, 0, 0, 0}, dTex,
		GSVector4{0, 0, static_cast<float>(dTex->GetWidth()), static_cast<float>(dTex->GetHeight())},
		UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(shader, 15))), false, true);
}

// The weight averages a square block of source pixels: a factor of 2 gives 1 / 4 = 0.25, a factor
// of 4 gives 0.0625. The factor must not be zero. Fractions in clamp_min are cut off.
void GSDeviceVK::FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
	const GSVector4& dRect)
{
	if (IsDeviceLost())
		return;
	struct
	{
		u32 clamp_x, clamp_y, factor, pad;
		float weight;
		float pad2[3];
	} pc = {static_cast<u32>(clamp_min.x), static_cast<u32>(clamp_min.y), downsample_factor, 0,
		1.0f / static_cast<float>(downsample_factor * downsample_factor), {0, 0, 0}};
	SetUtilityPushConstants(&pc, sizeof(pc));
	StretchRectWithPipeline(sTex, GSVector4{0, 0, 0, 0}, dTex, dRect,
		UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(ShaderConvert::DOWNSAMPLE_COPY, 15))), false, true);
}

// Takes the cheapest of three ways. A source that is merely waiting to be cleared is turned into a
// clear of the destination area; if the destination is no render target, that clear is carried out
// first; otherwise the pixels are copied as an image. r lies in the source, destX and destY place
// its corner in the destination.
void GSDeviceVK::CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY)
{
	if (IsDeviceLost())
		return;
	if (r.empty())
		return;
	GSTextureVK* src = static_cast<GSTextureVK*>(sTex);
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	const bool whole = r == GSRect{0, 0, dst->GetWidth(), dst->GetHeight()} && destX == 0 && destY == 0;

	if (src->GetState() == GSTexture::State::ClearPending)
	{
		if (dst->IsRenderTargetOrDepthStencil())
		{
			if (ClearStateMatches(src, dst, whole))
				return;
			const GSRect drawn{static_cast<int>(destX), static_cast<int>(destY), static_cast<int>(destX) + r.width(),
				static_cast<int>(destY) + r.height()};
			if (dst->IsDepthStencil())
				SetRenderTargets(nullptr, dst, dst->GetRect());
			else
				SetRenderTargets(dst, nullptr, dst->GetRect());
			// Allowing the discard is sound because the cleared area is passed as drawn: when it
			// is the whole target nothing old is needed, and otherwise the contents or pending
			// clear around it are loaded.
			if (!InRenderPass())
				OpenRenderPass(dst, dst->GetRect(), drawn, true);
			VkClearAttachment ca = {};
			if (dst->IsDepthStencil())
			{
				ca.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
				ca.clearValue.depthStencil = {src->GetClearDepth(), 0};
			}
			else
			{
				ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
				ca.colorAttachment = 0;
				ca.clearValue = ColourClearValue(src);
				// Depth and Float32 sources hold their clear value as a depth, so it goes into the
				// red channel and the other three become zero.
				if (src->IsDepthStencil() || src->GetFormat() == GSTexture::Format::Float32)
				{
					ca.clearValue.color = {};
					ca.clearValue.color.float32[0] = src->GetClearDepth();
				}
			}
			const VkClearRect cr = {{{drawn.left, drawn.top}, {static_cast<u32>(r.width()), static_cast<u32>(r.height())}}, 0, 1};
			vkCmdClearAttachments(GetCurrentCommandBuffer(), 1, &ca, 1, &cr);
			return;
		}
		src->CommitClear();
	}

	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	// A partial copy leaves pixels outside it that must show the clear colour, so the clear is
	// done for real first. A whole copy overwrites everything, and the pending clear lapses when
	// the state is set to Valid below.
	if (dst->GetState() == GSTexture::State::ClearPending && !whole)
		dst->CommitClear();
	// Image copies and the transitions before them are not allowed inside a render pass.
	EndRenderPass();
	src->SetUseFenceCounter(GetCurrentFenceCounter());
	dst->SetUseFenceCounter(GetCurrentFenceCounter());
	// One image can be in just one layout at a time, so a copy within a texture needs a layout
	// that serves as both source and destination.
	if (src == dst)
	{
		src->TransitionToLayout(GSTextureVK::Layout::TransferSelf);
	}
	else
	{
		src->TransitionToLayout(GSTextureVK::Layout::TransferSrc);
		dst->TransitionToLayout(GSTextureVK::Layout::TransferDst);
	}
	VkImageCopy ic = {};
	ic.srcSubresource = {static_cast<VkImageAspectFlags>(src->IsDepthStencil() ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 0, 1};
	ic.srcOffset = {r.left, r.top, 0};
	ic.dstSubresource = {static_cast<VkImageAspectFlags>(dst->IsDepthStencil() ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 0, 1};
	ic.dstOffset = {static_cast<int>(destX), static_cast<int>(destY), 0};
	ic.extent = {static_cast<u32>(r.width()), static_cast<u32>(r.height()), 1};
	vkCmdCopyImage(GetCurrentCommandBuffer(), src->GetImage(), src->GetVkLayout(), dst->GetImage(), dst->GetVkLayout(), 1, &ic);
	dst->SetState(GSTexture::State::Valid);
}

// Draws many rectangles into one target, grouping them into batches. If any of them reads the
// target itself, the whole list is replayed with a copy in its place.
void GSDeviceVK::DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader)
{
	if (IsDeviceLost())
		return;
	// Pages moved inside one target are read from a copy, as above.
	for (u32 i = 0; i < num_rects; i++)
	{
		if (rects[i].src != dTex)
			continue;
		GSTexture* copy = CopyOfSelfSource(dTex);
		if (!copy)
			return;
		// The caller's array is const, so the sources are swapped in a private list. One copy
		// serves each matching entry, and the nested call then finds none that equals the target.
		std::vector<MultiStretchRect> own(rects, rects + num_rects);
		for (MultiStretchRect& r : own)
			if (r.src == dTex)
				r.src = copy;
		DrawMultiStretchRects(own.data(), num_rects, dTex, shader);
		Recycle(copy);
		return;
	}
	// Sources are made readable before any batch starts, because a transition between batches
	// would end the pass and split the drawing.
	for (u32 i = 0; i < num_rects; i++)
	{
		GSTextureVK* src = static_cast<GSTextureVK*>(rects[i].src);
		src->CommitClear();
		if (src->GetLayout() != GSTextureVK::Layout::ShaderReadOnly)
		{
			EndRenderPass();
			src->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
		}
	}
	ForEachStretchRectBatch(rects, num_rects, [&](const MultiStretchRect* batch, u32 count) {
		DoMultiStretchRects(batch, count, static_cast<GSTextureVK*>(dTex), shader);
	});
}

// Draws one batch with a single indexed call. Texture, filter and write mask come from rects[0],
// so the entries of a batch must agree on them. num_rects must be at least 1, or the index count
// would wrap around.
void GSDeviceVK::DoMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTextureVK* dTex, ShaderConvert shader)
{
	g_perfmon.Put(GSPerfMon::TextureCopies, 1);
	// Runs bigger than one reservation allows are drawn in pieces.
	constexpr u32 max_per_batch = 16383;
	// Indices have 16 bits. 16383 quads use 65532 vertices with 65531 as the highest index; one
	// quad more would reach 65535, the value Vulkan reserves for primitive restart.
	if (num_rects > max_per_batch)
	{
		DoMultiStretchRects(rects, max_per_batch, dTex, shader);
		DoMultiStretchRects(rects + max_per_batch, num_rects - max_per_batch, dTex, shader);
		return;
	}
	const u32 vsize = num_rects * 4 * sizeof(UtilityVertex);
	// Each quad takes six indices except the first, which has no leading repeat. Two quads give 0
	// 1 2 3 3 4 4 5 6 7 7, which is 11.
	const u32 icount = num_rects * 6 - 1;
	const u32 isize = icount * sizeof(u16);
	// Both buffers need room at the same time, so after a flush both reservations are made again.
	// The host pointers are fetched after that.
	if (!m_vertex_stream_buffer.ReserveMemory(vsize, sizeof(UtilityVertex)) || !m_index_stream_buffer.ReserveMemory(isize, sizeof(u16)))
	{
		ExecuteCommandBufferAndRestartRenderPass(false, "Uploading bytes to vertex buffer");
		if (!m_vertex_stream_buffer.ReserveMemory(vsize, sizeof(UtilityVertex)) || !m_index_stream_buffer.ReserveMemory(isize, sizeof(u16)))
		{
			ReportAssertionFailure(AssertionSource::GSDeviceVK, 3151, "GSDeviceVK::DoMultiStretchRects", "Failed to reserve space for vertices");
			return;
		}
	}
	UtilityVertex* verts = reinterpret_cast<UtilityVertex*>(m_vertex_stream_buffer.GetCurrentHostPointer());
	u16* idx = reinterpret_cast<u16*>(m_index_stream_buffer.GetCurrentHostPointer());
	const GSTexture::Size ds = dTex->GetSize();
	u32 ic = 0;
	for (u32 i = 0; i < num_rects; i++)
	{
		WriteQuad(verts + i * 4, rects[i].src_rect, rects[i].dst_rect, ds);
		const u16 base = static_cast<u16>(i * 4);
		// Repeating the last index of one quad and the first of the next joins them into one strip
		// through triangles without area. Each quad starts at an even position, 6 * i, so the
		// winding stays the same.
		if (i > 0)
			idx[ic++] = base;
		for (u16 k = 0; k < 4; k++)
			idx[ic++] = static_cast<u16>(base + k);
		idx[ic++] = static_cast<u16>(base + 3);
	}
	// The base vertex is given to the draw call and not added to the indices, which therefore
	// start at 0 in each batch and stay within 16 bits.
	const u32 first_vertex = m_vertex_stream_buffer.GetCurrentOffset() / sizeof(UtilityVertex);
	const u32 first_index = m_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
	m_vertex_stream_buffer.CommitMemory(vsize);
	m_index_stream_buffer.CommitMemory(ic * sizeof(u16));
	if (m_index_buffer != m_index_stream_buffer.GetBuffer())
	{
		m_index_buffer = m_index_stream_buffer.GetBuffer();
		m_dirty_flags |= DIRTY_INDEX_BUFFER;
	}

	SetRenderTargets(dTex->IsRenderTarget() ? dTex : nullptr, dTex->IsDepthStencil() ? dTex : nullptr, dTex->GetRect());
	// Discarding is not allowed, since the rectangles may leave gaps whose old contents must stay.
	if (!InRenderPass())
		OpenRenderPass(dTex, dTex->GetRect(), dTex->GetRect(), false);
	PrepareSourceForSampling(rects[0].src, rects[0].linear ? m_linear_sampler : m_point_sampler);
	// COPY and RTA_CORRECTION follow the requested write mask. DEPTH32_TO_RGB8 uses 7, which
	// leaves the fourth channel alone, and the others write all four.
	const u8 mask = (shader == ShaderConvert::COPY || shader == ShaderConvert::RTA_CORRECTION) ? (rects[0].wmask & 15) :
					shader == ShaderConvert::DEPTH32_TO_RGB8													   ? 7 :
																													 15;
	const u8 index = ConvertPipelineIndex(ShaderConvertSelector(shader, mask, dTex->IsDepthStencil()));
	if (index == 255)
		return;
	SetPipeline(UtilityPipeline(UTILITY_CONVERT + index));
	if (!FlushUtilityState())
		return;
	g_perfmon.Put(GSPerfMon::DrawCalls, 1);
	vkCmdDrawIndexed(GetCurrentCommandBuffer(), ic, 1, first_index, static_cast<s32>(first_vertex), 0);
}

// Composes the output in dst: background, then the second source, then the first blended on top.
// In between, or at the end, the picture so far may be converted with the YUV shader into the
// feedback texture sTex[2]. Since dst alternates between being drawn and being read, passes are
// ended and reopened along the way.
void GSDeviceVK::DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
	const GSRegGeneric& EXTBUF, u32 c, bool linear)
{
	if (IsDeviceLost())
		return;
	GSTextureVK* src1 = static_cast<GSTextureVK*>(sTex[0]);
	GSTextureVK* src2 = static_cast<GSTextureVK*>(sTex[1]);
	GSTextureVK* fb = static_cast<GSTextureVK*>(sTex[2]);
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	// The two bits choose which stage feeds the feedback texture: 1 takes the picture after the
	// second source, 0 the one after the final merge, and 2 or 3 neither.
	const u32 fbin = Bits(EXTBUF.DATA, 20, 2);
	const bool feedback_write_2 = PMODE.EN2 && fb && fbin == 1;
	const bool feedback_write_1 = PMODE.EN1 && fb && fbin == 0;
	const bool feedback_write_2_but_blend_bg = feedback_write_2 && PMODE.SLBG;
	const VkSampler sampler = linear ? m_linear_sampler : m_point_sampler;
	const float bg[4] = {static_cast<float>(c & 0xFF) / 255.0f, static_cast<float>((c >> 8) & 0xFF) / 255.0f,
		static_cast<float>((c >> 16) & 0xFF) / 255.0f, static_cast<float>((c >> 24) & 0xFF) / 255.0f};
	const u32 yuv_constants[4] = {Bits(EXTBUF.DATA, 23, 2), Bits(EXTBUF.DATA, 25, 2), 0, 0};
	const GSTexture::Size dsize = dst->GetSize();

	EndRenderPass();
	// An invalidated source is never drawn here.
	if (src1)
		src1->CommitClear();
	if (src2)
		src2->CommitClear();
	const bool draw1 = src1 && src1->GetState() == GSTexture::State::Valid;
	// With SLBG set the merge uses the background instead of the second source, so this source is
	// drawn just when the feedback texture needs it.
	const bool draw2 = src2 && src2->GetState() == GSTexture::State::Valid && (!PMODE.SLBG || feedback_write_2_but_blend_bg);
	if (draw1)
		src1->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	if (draw2)
		src2->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	dst->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);

	VkClearValue bg_clear;
	std::memcpy(bg_clear.color.float32, bg, sizeof(bg));

	if (draw2)
	{
		// The order matters: the targets supply the framebuffer, the source's transition has to be
		// outside a pass, and then the pass starts with a clear to the background colour.
		SetRenderTargets(dst, nullptr, dst->GetRect());
		PrepareSourceForSampling(src2, sampler);
		BeginRenderPass(m_utility_color_render_pass[1], dst->GetRect(), &bg_clear);
		dst->SetState(GSTexture::State::Valid);
		SetPipeline(UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(ShaderConvert::COPY, 15))));
		DrawRectQuad(sRect[1], PMODE.SLBG ? dRect[2] : dRect[1], dsize);
	}

	// Runs before the first source is merged, so the feedback receives the second source over the
	// background and nothing else.
	if (feedback_write_2)
	{
		EndRenderPass();
		SetRenderTargets(fb, nullptr, fb->GetRect());
		if (draw2)
			PrepareSourceForSampling(dst, sampler);
		const GSRect r3{static_cast<int>(dRect[2].x), static_cast<int>(dRect[2].y), static_cast<int>(dRect[2].z), static_cast<int>(dRect[2].w)};
		OpenRenderPass(fb, fb->GetRect(), r3, true);
		if (draw2)
		{
			SetUtilityPushConstants(yuv_constants, sizeof(yuv_constants));
			SetPipeline(UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(ShaderConvert::YUV, 15))));
			DrawRectQuad(GSVector4{0, 0, 1, 1}, dRect[2], fb->GetSize());
		}
		EndRenderPass();
		// The first source may be the feedback texture just written; it has to be readable again
		// for the merge draw.
		if (src1 == fb)
			fb->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	}

	// If the second source belongs in the picture, drawing goes on over it, reopening the pass
	// with its contents if the feedback step closed it. Otherwise dst is cleared to the background
	// again, which also removes a second source drawn purely for feedback.
	if (draw2 && !feedback_write_2_but_blend_bg)
	{
		if (!InRenderPass())
		{
			SetRenderTargets(dst, nullptr, dst->GetRect());
			BeginRenderPass(m_utility_color_render_pass[0], dst->GetRect(), nullptr);
		}
	}
	else
	{
		EndRenderPass();
		SetRenderTargets(dst, nullptr, dst->GetRect());
		BeginRenderPass(m_utility_color_render_pass[1], dst->GetRect(), &bg_clear);
		dst->SetState(GSTexture::State::Valid);
	}

	if (draw1)
	{
		float consts[4];
		std::memcpy(consts, bg, sizeof(consts));
		// Replaces the YUV constants, which occupy the same push constant range, with the
		// background colour for the merge shader.
		SetUtilityPushConstants(consts, sizeof(consts));
		PrepareSourceForSampling(src1, sampler);
		// Preparing the source may have ended the pass. The reopened one takes no clear values, so
		// what has been composed so far is kept.
		if (!InRenderPass())
		{
			SetRenderTargets(dst, nullptr, dst->GetRect());
			BeginRenderPass(m_utility_color_render_pass[0], dst->GetRect(), nullptr);
		}
		// MMOD is added to the pipeline index and so selects the merge variant.
		SetPipeline(UtilityPipeline(UTILITY_MERGE + PMODE.MMOD));
		DrawRectQuad(sRect[0], dRect[0], dsize);
	}

	if (feedback_write_1)
	{
		EndRenderPass();
		SetUtilityPushConstants(yuv_constants, sizeof(yuv_constants));
		SetPipeline(UtilityPipeline(UTILITY_CONVERT + ConvertPipelineIndex(ShaderConvertSelector(ShaderConvert::YUV, 15))));
		// Reading dst ends its pass and makes it readable before the feedback texture becomes the
		// target.
		PrepareSourceForSampling(dst, sampler);
		SetRenderTargets(fb, nullptr, fb->GetRect());
		BeginRenderPass(m_utility_color_render_pass[0], fb->GetRect(), nullptr);
		fb->SetState(GSTexture::State::Valid);
		// The feedback texture's own size maps the rectangle into the pass it draws in.
		DrawRectQuad(GSVector4{0, 0, 1, 1}, dRect[2], fb->GetSize());
	}

	EndRenderPass();
	// Leaves dst ready to be sampled by the filters or the presentation that follow.
	dst->CommitClear();
	dst->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
}

// Draws one de-interlacing step. Discarding is refused, so pixels the shader does not write keep
// what dst held before.
void GSDeviceVK::DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
	const GSVector4& cb)
{
	if (IsDeviceLost())
		return;
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	const GSRect scissor = ToScissor(dRect, dst->GetSize());
	EndRenderPass();
	dst->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);
	SetRenderTargets(dst, nullptr, scissor);
	PrepareSourceForSampling(sTex, linear ? m_linear_sampler : m_point_sampler);
	if (!InRenderPass())
		OpenRenderPass(dst, dst->GetRect(), scissor, false);
	// The remainder keeps the index within five pipelines: a shader number of 7 uses number 2.
	SetPipeline(UtilityPipeline(UTILITY_INTERLACE + static_cast<u32>(shader) % 5));
	const float consts[4] = {cb.x, cb.y, cb.z, cb.w};
	SetUtilityPushConstants(consts, sizeof(consts));
	DrawRectQuad(sRect, dRect, dst->GetSize());
	EndRenderPass();
	dst->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
}

// An installed replacement takes over the whole step, including render passes and layouts; without
// one the built-in filter runs.
void GSDeviceVK::DoFXAA(GSTexture* sTex, GSTexture* dTex)
{
	if (m_fxaa_replacement)
		m_fxaa_replacement(this, sTex, dTex);
	else
		DoPlainFXAA(sTex, dTex);
}

void GSDeviceVK::DoPlainFXAA(GSTexture* sTex, GSTexture* dTex)
{
	if (IsDeviceLost())
		return;
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	EndRenderPass();
	SetRenderTargets(dst, nullptr, dst->GetRect());
	// FXAA reads between texel centres, so it depends on linear filtering.
	PrepareSourceForSampling(sTex, m_linear_sampler);
	// Entry 2 is used by the filters that overwrite the full target. The state is set to Valid by
	// hand here because OpenRenderPass, which normally does it, is bypassed.
	BeginRenderPass(m_utility_color_render_pass[2], dst->GetRect(), nullptr);
	dst->SetState(GSTexture::State::Valid);
	SetPipeline(UtilityPipeline(UTILITY_FXAA));
	DrawRectQuad(GSVector4{0, 0, 1, 1}, GSVector4FromRect(dst->GetRect()), dst->GetSize());
	EndRenderPass();
	dst->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
}

void GSDeviceVK::DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4])
{
	if (IsDeviceLost())
		return;
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	EndRenderPass();
	SetRenderTargets(dst, nullptr, dst->GetRect());
	PrepareSourceForSampling(sTex, m_point_sampler);
	BeginRenderPass(m_utility_color_render_pass[2], dst->GetRect(), nullptr);
	dst->SetState(GSTexture::State::Valid);
	SetPipeline(UtilityPipeline(UTILITY_SHADEBOOST));
	// The size is that of the four floats in params.
	SetUtilityPushConstants(params, 16);
	DrawRectQuad(GSVector4{0, 0, 1, 1}, GSVector4FromRect(dst->GetRect()), dst->GetSize());
	EndRenderPass();
	dst->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
}

// Returns false when nothing was drawn, either because the device is lost or because the pipeline
// could not be made, so the caller can carry on with the unsharpened image.
bool GSDeviceVK::DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants)
{
	if (IsDeviceLost())
		return false;
	const VkPipeline pipeline = UtilityPipeline(UTILITY_CAS + (sharpenOnly ? 1 : 0));
	if (!pipeline)
		return false;
	GSTextureVK* dst = static_cast<GSTextureVK*>(dTex);
	EndRenderPass();
	static_cast<GSTextureVK*>(sTex)->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	dst->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);
	// The ten constants are padded with two zeros to twelve, giving a block of 48 bytes.
	u32 pc[12] = {};
	std::copy(constants.begin(), constants.end(), pc);
	SetUtilityPushConstants(pc, sizeof(pc));
	StretchRectWithPipeline(sTex, GSVector4{0, 0, 1, 1}, dTex, GSVector4FromRect(dst->GetRect()), pipeline, false, true);
	EndRenderPass();
	dst->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
	return true;
}

// Uploads each ImGui draw list into the stream buffers and draws its commands into the window
// pass, which must be open already.
void GSDeviceVK::RenderImGui()
{
	// A host that began no ImGui frame has nothing to draw. The frame is ended even on a lost device.
	const ImDrawData* dd = RenderImGuiFrame();
	if (!dd || IsDeviceLost())
		return;

	// Scale and offset from pixels to clip space: on a 1280 wide surface, x = 960 gives 960 * 2 /
	// 1280 - 1 = 0.5. Unlike in WriteQuad, y is not negated.
	const float consts[4] = {2.0f / static_cast<float>(m_window_info.surface_width), 2.0f / static_cast<float>(m_window_info.surface_height),
		-1.0f, -1.0f};
	SetUtilityPushConstants(consts, sizeof(consts));
	SetPipeline(UtilityPipeline(UTILITY_IMGUI));
	if (!m_current_pipeline)
		return;
	SetUtilityTexture(m_utility_texture, m_linear_sampler);
	// The viewport in force for the window stays as it is, and the scissor is set anew for each
	// command.
	m_dirty_flags &= ~(DIRTY_VIEWPORT | DIRTY_SCISSOR);

	for (int n = 0; n < dd->CmdListsCount; n++)
	{
		const ImDrawList* list = dd->CmdLists[n];
		const u32 vsize = static_cast<u32>(list->VtxBuffer.Size) * sizeof(ImDrawVert);
		static_assert(sizeof(ImDrawVert) == 20);
		// No flush is tried here: without room the rest of the overlay is dropped for this frame.
		if (!m_vertex_stream_buffer.ReserveMemory(vsize, sizeof(ImDrawVert)))
		{
			Log::WarningFmt("VK: Skipping ImGui draw because of no vertex buffer space");
			return;
		}
		std::memcpy(m_vertex_stream_buffer.GetCurrentHostPointer(), list->VtxBuffer.Data, vsize);
		const u32 first_vertex = m_vertex_stream_buffer.GetCurrentOffset() / sizeof(ImDrawVert);
		m_vertex_stream_buffer.CommitMemory(vsize);

		const u32 isize = static_cast<u32>(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
		if (!ReserveOrFlush(m_index_stream_buffer, isize, sizeof(u16), "Uploading bytes to index buffer"))
		{
			ReportAssertionFailure(AssertionSource::GSDeviceVK, __LINE__, "GSDeviceVK::UploadIndices", "Failed to reserve space for indices");
			return;
		}
		std::memcpy(m_index_stream_buffer.GetCurrentHostPointer(), list->IdxBuffer.Data, isize);
		// ImGui indices are bound as 16-bit values, so the offset is counted in units of two
		// bytes.
		const u32 first_index = m_index_stream_buffer.GetCurrentOffset() / sizeof(u16);
		m_index_stream_buffer.CommitMemory(isize);
		if (m_index_buffer != m_index_stream_buffer.GetBuffer())
		{
			m_index_buffer = m_index_stream_buffer.GetBuffer();
			m_dirty_flags |= DIRTY_INDEX_BUFFER;
		}

		for (const ImDrawCmd& cmd : list->CmdBuffer)
		{
			// A clip rectangle without area shows nothing, so its draw is skipped.
			if (cmd.ClipRect.z <= cmd.ClipRect.x || cmd.ClipRect.w <= cmd.ClipRect.y)
				continue;
			SetScissor(GSRect{std::max(static_cast<int>(cmd.ClipRect.x), 0), std::max(static_cast<int>(cmd.ClipRect.y), 0),
				std::max(static_cast<int>(cmd.ClipRect.z), 0), std::max(static_cast<int>(cmd.ClipRect.w), 0)});
			// A command without a texture keeps the one set before it.
			if (GSTextureVK* tex = static_cast<GSTextureVK*>(cmd.TextureId))
			{
				tex->CommitClear();
				tex->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
				tex->SetUseFenceCounter(GetCurrentFenceCounter());
				SetUtilityTexture(tex, m_linear_sampler);
			}
			if (!FlushUtilityState())
				continue;
			// ImGui counts its offsets from the start of the list, so the list's place in the
			// stream buffers is added: an IdxOffset of 6 in a list placed at index 300 starts at
			// 306.
			vkCmdDrawIndexed(GetCurrentCommandBuffer(), cmd.ElemCount, 1, cmd.IdxOffset + first_index, static_cast<s32>(cmd.VtxOffset + first_vertex), 0);
		}
		g_perfmon.Put(GSPerfMon::DrawCalls, list->CmdBuffer.Size);
	}
}

