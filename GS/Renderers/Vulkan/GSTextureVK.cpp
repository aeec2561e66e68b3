/*
 * Wraps Vulkan images as textures and host-visible buffers as readback targets, recording uploads,
 * clears, mipmap blits and layout changes into the device's command buffers. Pixel data enters
 * through Update or the Map and Unmap pair; both go through the shared upload stream buffer and
 * meet in FinishUpload, which leaves the image ready for sampling. One layout is tracked for the
 * whole image, so code that moves single mip levels has to put them back before it returns.
 * Readbacks run in a fixed order: CopyFromTexture records the copy, Flush waits until the GPU has
 * done it, then Map makes the bytes visible to the CPU. Handles the GPU may still be using are
 * given to the device for deferred destruction.
 */
#include "GS/Renderers/Vulkan/GSTextureVK.h"

#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Renderers/Vulkan/VKObjectBuilders.h"

#include "GS/Util/GSPerfMon.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>
#include <cstring>

namespace
{
	// One row of the barrier table. The src fields apply when an image leaves the layout, the dst
	// fields when it enters it. Leaving the colour attachment row for the shader read row, for
	// example, waits for colour output writes and makes them visible to fragment shader reads.
	struct LayoutInfo
	{
		VkImageLayout layout;
		VkAccessFlags src_access;
		VkAccessFlags dst_access;
		VkPipelineStageFlags src_stage;
		VkPipelineStageFlags dst_stage;
	};

	constexpr VkAccessFlags ColourRW = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
	constexpr VkAccessFlags DepthRW = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
	// Depth can be tested and written before or after the fragment shader runs, so a depth barrier
	// has to name both stages.
	constexpr VkPipelineStageFlags DepthStages = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;

	// Indexed by GSTextureVK::Layout; the feedback loop row is filled in at use.
	constexpr LayoutInfo s_layouts[] = {
		{VK_IMAGE_LAYOUT_UNDEFINED, 0, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
		{VK_IMAGE_LAYOUT_PREINITIALIZED, VK_ACCESS_HOST_WRITE_BIT, 0, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
		{VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, ColourRW, ColourRW, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT},
		{VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, DepthRW, DepthRW, DepthStages, DepthStages},
		{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
			VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
		{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
			VK_PIPELINE_STAGE_TRANSFER_BIT},
		{VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
			VK_PIPELINE_STAGE_TRANSFER_BIT},
		{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
			VK_PIPELINE_STAGE_TRANSFER_BIT},
		{VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
			VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
		{VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
		{VK_IMAGE_LAYOUT_GENERAL, 0, 0, 0, 0},
		{VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
			VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
		{VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
			VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT},
		{VK_IMAGE_LAYOUT_GENERAL, 0, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
	};
	// Catches a Layout value added without a row. It checks the number of rows, not their order,
	// so a new row must be placed at the position of its enum value.
	static_assert(std::size(s_layouts) == static_cast<size_t>(GSTextureVK::Layout::Count));

	// May give null when no device exists. Destroy and VkLayoutOf allow for that; the other
	// callers use the result unchecked and need a live device.
	GSDeviceVK* Dev()
	{
		return GSDeviceVK::GetInstance();
	}

	// Rounds v up to a multiple of a by integer division, so a need not be a power of two but must
	// not be zero. AlignUp(400, 256) computes 655 / 256 = 2 and gives 512.
	u32 AlignUp(u32 v, u32 a)
	{
		return (v + a - 1) / a * a;
	}

	// Type is tested as a set of bits, so a type that combines DepthStencil with other flags also
	// counts as depth.
	bool IsDepthType(GSTexture::Type type)
	{
		return (static_cast<u8>(type) & static_cast<u8>(GSTexture::Type::DepthStencil)) != 0;
	}
} // namespace

// Takes over the handles it is given. A null allocation marks an image owned by someone else, and
// Destroy then releases the views but leaves the image alone.
GSTextureVK::GSTextureVK(Type type, Format format, int width, int height, int levels, VkImage image, VKAllocation* allocation,
	VkImageView view, VkFormat vk_format)
	: m_image(image), m_allocation(allocation), m_view(view), m_vk_format(vk_format)
{
	m_type = type;
	m_format = format;
	m_size = {width, height};
	m_mipmap_levels = static_cast<u32>(levels);
}

// Destruction is deferred because submitted or still recording commands may refer to this texture.
GSTextureVK::~GSTextureVK()
{
	Destroy(true);
}

VkImageLayout GSTextureVK::VkLayoutOf(Layout layout)
{
	// The feedback loop layout depends on the device: the dedicated extension layout where it is
	// in use, otherwise GENERAL, which also allows an image to be attached and read at once. This
	// has to agree with the usage bit chosen in Create.
	if (layout == Layout::FeedbackLoop)
		return Dev() && Dev()->UsesFeedbackLoopLayout() ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
	return s_layouts[static_cast<u32>(layout)].layout;
}

VkImageLayout GSTextureVK::GetVkLayout() const
{
	return VkLayoutOf(m_layout);
}

// Gives the aspects for layout barriers. A combined depth and stencil image must normally have
// both aspects named in a barrier, even when only depth is of interest. Sampled views, clears and
// copies choose a single aspect themselves.
VkImageAspectFlags GSTextureVK::Aspect() const
{
	if (!IsDepthType(m_type))
		return VK_IMAGE_ASPECT_COLOR_BIT;
	return Dev()->UsesStencil() ? (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) : VK_IMAGE_ASPECT_DEPTH_BIT;
}

// Builds the image, then the sampled view, then for D32_SFLOAT_S8 a second view for use as an
// attachment. Any failure releases what was made before it and returns null, so callers must check
// the result. The image starts in the undefined layout with no contents.
std::unique_ptr<GSTextureVK> GSTextureVK::Create(Type type, Format format, int width, int height, int levels)
{
	GSDeviceVK* dev = Dev();
	const VkFormat vk_format = GSDeviceVK::LookupNativeFormat(format);
	VkImageCreateInfo ici = {};
	ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
	ici.imageType = VK_IMAGE_TYPE_2D;
	ici.format = vk_format;
	ici.extent = {static_cast<u32>(width), static_cast<u32>(height), 1};
	ici.mipLevels = static_cast<u32>(levels);
	ici.arrayLayers = 1;
	ici.samples = VK_SAMPLE_COUNT_1_BIT;
	ici.tiling = VK_IMAGE_TILING_OPTIMAL;
	ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	const u8 t = static_cast<u8>(type);
	// Transfer and sampling usage is given to every texture since uploads, clears, readbacks and
	// mipmap blits depend on it. The attachment and storage bits below follow the type flags,
	// which can be combined.
	ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
	if (t & static_cast<u8>(Type::RenderTarget))
		ici.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
	if (t & static_cast<u8>(Type::Feedback))
		ici.usage |= dev->UsesFeedbackLoopLayout() ? VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT : VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
	if (t & static_cast<u8>(Type::DepthStencil))
		ici.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
	if (t & static_cast<u8>(Type::Storage))
		ici.usage |= VK_IMAGE_USAGE_STORAGE_BIT;

	VKAllocationCreateInfo aci;
	aci.usage = VKMemoryUsage::GPUOnly;
	aci.required_flags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
	// A target gets its own memory allocation only when both its width and its height reach the
	// allocator's thresholds; a wide but low target does not qualify.
	const bool large_target = (t & (static_cast<u8>(Type::RenderTarget) | static_cast<u8>(Type::DepthStencil))) &&
							  static_cast<u32>(width) >= VKMemoryAllocator::DEDICATED_WIDTH &&
							  static_cast<u32>(height) >= VKMemoryAllocator::DEDICATED_HEIGHT;
	if (large_target)
		aci.flags |= VK_ALLOCATION_DEDICATED;

	VkImage image = VK_NULL_HANDLE;
	VKAllocation* allocation = nullptr;
	VkResult res = dev->GetAllocator().CreateImage(ici, aci, &image, &allocation);
	// A dedicated allocation is a preference, not a requirement, so a failure for a large target
	// is tried once more without the flag before it counts as an error.
	if (res != VK_SUCCESS && large_target)
	{
		aci.flags &= ~VK_ALLOCATION_DEDICATED;
		res = dev->GetAllocator().CreateImage(ici, aci, &image, &allocation);
	}
	// Running out of device memory is logged with the size and kept apart from other failures,
	// which are reported with their result code. Both give null.
	if (res == VK_ERROR_OUT_OF_DEVICE_MEMORY)
	{
		Log::DevInfoFmt("Failed to allocate device memory for {}x{} texture", width, height);
		return {};
	}
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vmaCreateImage failed: ");
		return {};
	}

	VkImageViewCreateInfo vci = {};
	vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
	vci.image = image;
	vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
	vci.format = vk_format;
	// A single-channel texture stores its value in red, but shaders read it as alpha: a stored 0.5
	// is sampled as (0, 0, 0, 0.5).
	if (format == Format::UNorm8)
		vci.components = {VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_R};
	vci.subresourceRange = {static_cast<VkImageAspectFlags>(IsDepthType(type) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
		static_cast<u32>(levels), 0, 1};
	VkImageView view = VK_NULL_HANDLE;
	res = vkCreateImageView(dev->GetDevice(), &vci, nullptr, &view);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vkCreateImageView failed: ");
		dev->GetAllocator().DestroyImage(image, allocation);
		return {};
	}
	// Sampling sees one aspect; as an attachment the stencil the destination
	// alpha test uses must be part of the view.
	VkImageView attachment_view = VK_NULL_HANDLE;
	if (IsDepthType(type) && vk_format == VK_FORMAT_D32_SFLOAT_S8_UINT)
	{
		// Covers mip level 0 alone, because a framebuffer attachment view must have exactly one
		// level. The rest of vci is reused from the sampled view.
		vci.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
		res = vkCreateImageView(dev->GetDevice(), &vci, nullptr, &attachment_view);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("Create", res, "vkCreateImageView failed: ");
			vkDestroyImageView(dev->GetDevice(), view, nullptr);
			dev->GetAllocator().DestroyImage(image, allocation);
			return {};
		}
	}
	std::unique_ptr<GSTextureVK> tex(new GSTextureVK(type, format, width, height, levels, image, allocation, view, vk_format));
	tex->m_attachment_view = attachment_view;
	return tex;
}

// Wraps an image created elsewhere. Only the view made here belongs to the texture; the null
// allocation passed to the constructor keeps Destroy from freeing the image. On failure the caller
// still has its image and gets null.
std::unique_ptr<GSTextureVK> GSTextureVK::Adopt(VkImage image, Type type, Format format, int width, int height, int levels, VkFormat vk_format)
{
	VkImageViewCreateInfo vci = {};
	vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
	vci.image = image;
	vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
	vci.format = vk_format;
	vci.subresourceRange = {static_cast<VkImageAspectFlags>(IsDepthType(type) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
		static_cast<u32>(levels), 0, 1};
	VkImageView view = VK_NULL_HANDLE;
	const VkResult res = vkCreateImageView(Dev()->GetDevice(), &vci, nullptr, &view);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Adopt", res, "vkCreateImageView failed: ");
		return {};
	}
	return std::unique_ptr<GSTextureVK>(new GSTextureVK(type, format, width, height, levels, image, nullptr, view, vk_format));
}

// Releases framebuffers first, then the views they refer to, then the image. With defer set, each
// handle goes to the device to be destroyed later; without it they are destroyed at once, so the
// GPU must have finished with them. The view doubles as the alive flag: once it is null, a second
// call does nothing.
void GSTextureVK::Destroy(bool defer)
{
	GSDeviceVK* dev = Dev();
	if (!dev || !m_view)
		return;
	dev->UnbindTexture(this);
	for (const LinkedFramebuffer& fb : m_framebuffers)
	{
		// A linked framebuffer is recorded in both textures but exists once. Removing the
		// partner's records of this texture keeps it from handing out the dead framebuffer or
		// destroying it a second time.
		if (fb.other)
		{
			auto& list = fb.other->m_framebuffers;
			list.erase(std::remove_if(list.begin(), list.end(), [this](const LinkedFramebuffer& o) { return o.other == this; }), list.end());
		}
		if (defer)
			dev->DeferFramebufferDestruction(fb.framebuffer);
		else
			vkDestroyFramebuffer(dev->GetDevice(), fb.framebuffer, nullptr);
	}
	m_framebuffers.clear();
	for (VkImageView* v : {&m_view, &m_attachment_view})
	{
		if (!*v)
			continue;
		if (defer)
			dev->DeferImageViewDestruction(*v);
		else
			vkDestroyImageView(dev->GetDevice(), *v, nullptr);
		*v = VK_NULL_HANDLE;
	}
	// Adopted images have no allocation and skip this step, so their owner remains responsible for
	// them.
	if (m_allocation)
	{
		if (defer)
			dev->DeferImageDestruction(m_image, m_allocation);
		else
			dev->GetAllocator().DestroyImage(m_image, m_allocation);
		m_allocation = nullptr;
	}
	m_image = VK_NULL_HANDLE;
}

// Records into the current command buffer. If there is none, nothing is recorded and the tracked
// layout stays as it was.
void GSTextureVK::TransitionToLayout(Layout layout)
{
	const VkCommandBuffer cmdbuf = Dev()->GetCurrentCommandBuffer();
	if (!cmdbuf)
		return;
	TransitionToLayout(cmdbuf, layout);
}

void GSTextureVK::TransitionToLayout(VkCommandBuffer cmdbuf, Layout layout)
{
	// Asking for the layout already held records no barrier, so this call cannot be used to order
	// two accesses made in the same layout.
	if (m_layout == layout)
		return;
	TransitionSubresourcesToLayout(cmdbuf, 0, m_mipmap_levels, m_layout, layout);
	m_layout = layout;
}

// Records a barrier for a range of mip levels, taking the old layout from the caller instead of
// the tracked one. It does not change m_layout: a caller that moves only some levels must move
// them back, or later barriers will name the wrong old layout.
void GSTextureVK::TransitionSubresourcesToLayout(VkCommandBuffer cmdbuf, u32 first_level, u32 num_levels, Layout old_layout, Layout new_layout)
{
	if (old_layout == Layout::ReadWriteImage && new_layout != Layout::ColorAttachment && old_layout != new_layout)
	{
		TransitionSubresourcesToLayout(cmdbuf, 0, num_levels, Layout::ReadWriteImage, Layout::ColorAttachment);
		old_layout = Layout::ColorAttachment;
	}

	const bool depth = IsDepthType(m_type);
	auto info = [&](Layout l) {
		// Works on a copy of the row, as the feedback loop entry is filled in according to the
		// device and whether this texture holds depth. Its access covers attachment use and shader
		// reads together, and its stages cover both as well.
		LayoutInfo li = s_layouts[static_cast<u32>(l)];
		if (l == Layout::FeedbackLoop)
		{
			const bool fbl = Dev()->UsesFeedbackLoopLayout();
			li.layout = VkLayoutOf(l);
			li.src_access = li.dst_access =
				(depth ? DepthRW : ColourRW) | (fbl ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT);
			li.src_stage = li.dst_stage =
				VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | (depth ? DepthStages : static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
		}
		return li;
	};
	const LayoutInfo from = info(old_layout);
	const LayoutInfo to = info(new_layout);

	VkImageMemoryBarrier barrier = {};
	barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
	barrier.srcAccessMask = from.src_access;
	barrier.dstAccessMask = to.dst_access;
	barrier.oldLayout = from.layout;
	barrier.newLayout = to.layout;
	// Ignoring the queue families on both sides means that no ownership transfer between queues
	// takes place.
	barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	barrier.image = m_image;
	barrier.subresourceRange = {Aspect(), first_level, num_levels, 0, 1};
	// Before presenting, the barrier waits for all earlier commands, whichever layout the image
	// was in.
	const VkPipelineStageFlags src_stage = new_layout == Layout::PresentSrc ? static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT) : from.src_stage;
	vkCmdPipelineBarrier(cmdbuf, src_stage, to.dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);

	if (IsRenderTargetOrDepthStencil() && (old_layout == Layout::ReadWriteImage || new_layout == Layout::ReadWriteImage))
	{
		g_perfmon.Put(GSPerfMon::Barriers, 1);
		g_perfmon.Put(static_cast<GSPerfMon::Counter>(12), 1);
	}
}

// Performs a clear that was postponed, and does nothing if none is pending or the device is lost.
// The render pass is ended first because Vulkan does not allow image clear commands inside one;
// the command buffer is fetched after that.
void GSTextureVK::CommitClear()
{
	if (m_state != State::ClearPending || Dev()->IsDeviceLost())
		return;
	Dev()->EndRenderPass();
	CommitClear(Dev()->GetCurrentCommandBuffer());
}

// Clears mip level 0 unconditionally, without looking at the state, and leaves the texture in
// ClearDst and marked valid. The caller must make sure that no render pass is open on cmdbuf.
void GSTextureVK::CommitClear(VkCommandBuffer cmdbuf)
{
	TransitionToLayout(cmdbuf, Layout::ClearDst);
	if (IsDepthStencil())
	{
		// The stencil value of 0 has no effect, since the range below names the depth aspect
		// alone.
		const VkClearDepthStencilValue cv = {GetClearDepth(), 0};
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
		vkCmdClearDepthStencilImage(cmdbuf, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &cv, 1, &range);
	}
	else if (IsRenderTarget())
	{
		VkClearColorValue cv = {};
		if (m_format == Format::Float32)
		{
			// A single-channel float target takes its clear value from the depth clear value, not
			// from the packed colour; the other channels stay 0.
			cv.float32[0] = GetClearDepth();
		}
		else
		{
			// The packed colour holds red in its lowest byte and alpha in its highest. For
			// 0x80FF0000 the loop gives red 0, green 0, blue 1.0 and alpha 128 / 255, about 0.502.
			for (int i = 0; i < 4; i++)
				cv.float32[i] = static_cast<float>((m_clear_value >> (i * 8)) & 0xFF) / 255.0f;
		}
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vkCmdClearColorImage(cmdbuf, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &cv, 1, &range);
	}
	else
	{
		ReportAssertionFailure(AssertionSource::GSTextureVK, __LINE__, "GSTextureVK::CommitClear", "Illegal texture type for clear.");
	}
	m_state = State::Valid;
}

// Plain textures not yet used under the current fence counter are updated through the init command
// buffer, so an open render pass need not be broken. Attachments, and textures already used under
// this counter, go into the main command buffer, which keeps the update in order with the commands
// recorded there. The render pass must end first, as copies are not allowed within it.
VkCommandBuffer GSTextureVK::GetCommandBufferForUpdate()
{
	GSDeviceVK* dev = Dev();
	if (m_type != Type::Texture || m_use_fence_counter == dev->GetCurrentFenceCounter())
	{
		dev->EndRenderPass();
		return dev->GetCurrentCommandBuffer();
	}
	return dev->GetInitCommandBuffer();
}

// When the stream buffer is full, the pending commands are submitted to let space be reclaimed,
// and the reservation is tried once more; a second failure goes back to the caller. The submit can
// replace the current command buffer, so callers must fetch theirs after this call. During
// presentation the present pass has to be restarted as well.
bool GSTextureVK::ReserveUploadSpace(u32 size, u32 alignment)
{
	GSDeviceVK* dev = Dev();
	VKStreamBuffer& sb = dev->GetTextureUploadBuffer();
	if (sb.ReserveMemory(size, alignment))
		return true;
	if (dev->IsPresenting())
		dev->ExecuteCommandBufferAndRestartPresentPass(false, "While waiting for %u bytes in texture upload buffer", size);
	else
		dev->ExecuteCommandBuffer(false, "While waiting for %u bytes in texture upload buffer", size);
	return sb.ReserveMemory(size, alignment);
}

// Copies one rectangle into one mip level and returns that level to the tracked layout, so
// m_layout stays true for the whole image. After a clear the tracked layout is ClearDst, which
// differs from TransferDst here, so a barrier is still recorded and the copy waits for the clear.
void GSTextureVK::CopyBufferToImage(VkCommandBuffer cmdbuf, const GSRect& r, u32 level, VkBuffer buffer, u32 offset, u32 row_length)
{
	const u32 block = IsCompressedFormat() ? 4u : 1u;
	if (m_layout != Layout::TransferDst)
		TransitionSubresourcesToLayout(cmdbuf, level, 1, m_layout, Layout::TransferDst);
	VkBufferImageCopy bic = {};
	bic.bufferOffset = offset;
	bic.bufferRowLength = row_length;
	// Block-compressed data is stored in rows of 4 texels, so the buffer height is rounded up: a 2
	// texel high mip level gives 4. The image extent below keeps the true size.
	bic.bufferImageHeight = AlignUp(static_cast<u32>(r.height()), block);
	bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
	bic.imageOffset = {r.left, r.top, 0};
	bic.imageExtent = {static_cast<u32>(r.width()), static_cast<u32>(r.height()), 1};
	vkCmdCopyBufferToImage(cmdbuf, buffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
	if (m_layout != Layout::TransferDst)
		TransitionSubresourcesToLayout(cmdbuf, level, 1, Layout::TransferDst, m_layout);
}

// Shared end of Update and Unmap: the pixels are already in the buffer, and this records the
// commands that move them into the image. The command buffer must be outside a render pass.
void GSTextureVK::FinishUpload(VkCommandBuffer cmdbuf, const GSRect& r, u32 level, VkBuffer buffer, u32 offset, u32 row_length)
{
	// A new image has no contents to preserve, so all its levels are moved at once, with no
	// earlier access to wait for. Moving every level, not just the one uploaded, is what allows
	// m_layout to be set for the whole image.
	if (m_layout == Layout::Undefined)
	{
		VkImageMemoryBarrier barrier = {};
		barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
		barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
		barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
		barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
		barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.image = m_image;
		barrier.subresourceRange = {Aspect(), 0, m_mipmap_levels, 0, 1};
		vkCmdPipelineBarrier(cmdbuf, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
		m_layout = Layout::TransferDst;
	}
	if (IsRenderTarget())
	{
		if (r == GetRect())
			m_state = State::Valid;
		else
			CommitClear(cmdbuf);
	}

	CopyBufferToImage(cmdbuf, r, level, buffer, offset, row_length);

	// After any upload the whole texture is ready for sampling.
	if (m_layout != Layout::ShaderReadOnly)
		TransitionToLayout(cmdbuf, Layout::ShaderReadOnly);
	// New data in level 0 makes the smaller levels out of date. Uploads to other levels do not set
	// the flag.
	if (m_type == Type::Texture && level == 0)
		m_needs_mipmaps_generated = true;
}

// Copies the caller's rows into upload memory, then records the copy to the image. The data is
// consumed before this returns, so the caller may free it. Returns false with nothing recorded for
// the image if the level, rectangle or pitch is invalid, the device is lost or no upload memory
// can be had.
bool GSTextureVK::Update(const GSRect& r, const void* data, int pitch, int layer)
{
	if (layer < 0 || static_cast<u32>(layer) >= m_mipmap_levels || Dev()->IsDeviceLost())
		return false;
	// The level's own size bounds the copy: a larger rectangle would write past the image.
	const int lw = std::max(m_size.x >> layer, 1), lh = std::max(m_size.y >> layer, 1);
	// Also turns away empty rectangles and a pitch of zero or less, which must happen before the
	// casts to unsigned below. Level sizes never fall under 1: level 7 of a 256x64 texture is 2x1.
	if (r.left < 0 || r.top < 0 || r.right > lw || r.bottom > lh || r.width() <= 0 || r.height() <= 0 || pitch <= 0)
	{
		Log::ErrorFmt("Texture upload of ({},{})-({},{}) does not fit level {} of a {}x{} texture", r.left, r.top, r.right, r.bottom, layer,
			m_size.x, m_size.y);
		return false;
	}
	g_perfmon.Put(GSPerfMon::TextureUploads, 1);

	GSDeviceVK* dev = Dev();
	const VkPhysicalDeviceLimits& limits = dev->GetLimits();
	const u32 row_align = static_cast<u32>(limits.optimalBufferCopyRowPitchAlignment);
	// Rows are laid out again at a pitch the device prefers: a source pitch of 400 with an
	// alignment of 256 becomes 512. This is why the rows are copied one by one instead of as a
	// single block.
	const u32 upload_pitch = AlignUp(static_cast<u32>(pitch), row_align);
	const u32 size = CalcUploadSize(static_cast<u32>(r.height()), upload_pitch);
	// Compressed formats are copied in rows of blocks, so a height of 10 texels means 13 / 4 = 3
	// rows.
	const u32 rows = IsCompressedFormat() ? (static_cast<u32>(r.height()) + 3) / 4 : static_cast<u32>(r.height());
	// Limits each row to the source pitch, so that a pitch shorter than a full row does not make
	// the copy read into the next row or past the end of the data.
	const u32 row_bytes = std::min(CalcUploadPitch(static_cast<u32>(r.width())), static_cast<u32>(pitch));

	VkBuffer buffer;
	u32 offset;
	VKStreamBuffer& sb = dev->GetTextureUploadBuffer();
	// An upload of more than half the stream buffer gets a staging buffer of its own, so that one
	// large texture does not use up the space shared by the others. Exactly half still goes
	// through the stream buffer.
	if (size > sb.GetCurrentSize() / 2)
	{
		VkBufferCreateInfo bci = {};
		bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
		bci.size = size;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
		bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
		VKAllocationCreateInfo aci;
		aci.flags = VK_ALLOCATION_MAPPED;
		aci.usage = VKMemoryUsage::CPUToGPU;
		VKAllocation* allocation = nullptr;
		const VkResult res = dev->GetAllocator().CreateBuffer(bci, aci, &buffer, &allocation);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("AllocateUploadStagingBuffer", res, "(AllocateUploadStagingBuffer) vmaCreateBuffer() failed: ");
			return false;
		}
		// Handed over for deferred destruction right away, so no later path has to free it. The
		// buffer must stay alive until the copy recorded below has run.
		dev->DeferBufferDestruction(buffer, allocation);
		u8* dst = static_cast<u8*>(allocation->mapped);
		for (u32 y = 0; y < rows; y++)
			std::memcpy(dst + static_cast<size_t>(y) * upload_pitch, static_cast<const u8*>(data) + static_cast<size_t>(y) * pitch, row_bytes);
		// Needed where the mapped memory is not coherent; without it the GPU might not see the
		// rows just written.
		dev->GetAllocator().FlushAllocation(allocation, 0, size);
		offset = 0;
	}
	else
	{
		if (!ReserveUploadSpace(size, static_cast<u32>(limits.optimalBufferCopyOffsetAlignment)))
		{
			Log::ErrorFmt("Failed to reserve texture upload memory ({} bytes).", size);
			return false;
		}
		u8* dst = sb.GetCurrentHostPointer();
		for (u32 y = 0; y < rows; y++)
			std::memcpy(dst + static_cast<size_t>(y) * upload_pitch, static_cast<const u8*>(data) + static_cast<size_t>(y) * pitch, row_bytes);
		buffer = sb.GetBuffer();
		// Read before the commit, so that it names the start of the range just filled.
		offset = sb.GetCurrentOffset();
		sb.CommitMemory(size);
	}

	// The command buffer is fetched only now, because reserving space may have submitted the
	// earlier one.
	FinishUpload(GetCommandBufferForUpdate(), r, static_cast<u32>(layer), buffer, offset, CalcUploadRowLengthFromPitch(upload_pitch));
	return true;
}

// Gives the caller a pointer straight into the stream buffer, saving the extra copy made by
// Update. A false result means the caller has to take another route, such as Update; this happens
// for compressed formats and for sizes of at least half the stream buffer. A null rectangle means
// the whole texture.
bool GSTextureVK::Map(GSMap& m, const GSRect* r, int layer)
{
	if (layer < 0 || static_cast<u32>(layer) >= m_mipmap_levels || IsCompressedFormat() || Dev()->IsDeviceLost())
		return false;
	m_map_area = r ? *r : GetRect();
	m_map_level = static_cast<u32>(layer);

	GSDeviceVK* dev = Dev();
	const VkPhysicalDeviceLimits& limits = dev->GetLimits();
	const u32 pitch = AlignUp(CalcUploadPitch(static_cast<u32>(m_map_area.width())), static_cast<u32>(limits.optimalBufferCopyRowPitchAlignment));
	const u32 size = CalcUploadSize(static_cast<u32>(m_map_area.height()), pitch);
	VKStreamBuffer& sb = dev->GetTextureUploadBuffer();
	if (size >= sb.GetCurrentSize() / 2)
		return false;
	if (!ReserveUploadSpace(size, static_cast<u32>(limits.optimalBufferCopyOffsetAlignment)))
	{
		ReportAssertionFailure(AssertionSource::GSTextureVK, __LINE__, "GSTextureVK::Map", "Failed to reserve texture upload memory");
		return false;
	}
	// The space is reserved but not yet committed. Nothing else may use the upload buffer until
	// Unmap, which takes the buffer's current offset as the start of this data.
	m.bits = sb.GetCurrentHostPointer();
	m.pitch = static_cast<int>(pitch);
	return true;
}

// Completes a successful Map and must not be called without one. Pitch and size are worked out
// again from the saved rectangle, so the calculation has to stay identical to the one in Map.
void GSTextureVK::Unmap()
{
	g_perfmon.Put(GSPerfMon::TextureUploads, 1);
	GSDeviceVK* dev = Dev();
	if (dev->IsDeviceLost())
		return;
	const VkPhysicalDeviceLimits& limits = dev->GetLimits();
	const u32 pitch = AlignUp(CalcUploadPitch(static_cast<u32>(m_map_area.width())), static_cast<u32>(limits.optimalBufferCopyRowPitchAlignment));
	const u32 size = CalcUploadSize(static_cast<u32>(m_map_area.height()), pitch);
	VKStreamBuffer& sb = dev->GetTextureUploadBuffer();
	const u32 offset = sb.GetCurrentOffset();
	sb.CommitMemory(size);
	FinishUpload(GetCommandBufferForUpdate(), m_map_area, m_map_level, sb.GetBuffer(), offset, CalcUploadRowLengthFromPitch(pitch));
}

// Fills each level from the one above it with a linear blit, so level 0 must hold its final
// contents first. With a single level the loop does not run.
void GSTextureVK::GenerateMipmap()
{
	if (Dev()->IsDeviceLost())
		return;
	const VkCommandBuffer cmdbuf = GetCommandBufferForUpdate();
	if (m_layout == Layout::Undefined)
		TransitionToLayout(cmdbuf, Layout::TransferSrc);
	for (u32 i = 1; i < m_mipmap_levels; i++)
	{
		// The source level becomes readable only after earlier writes to it, which include the
		// previous blit. Both levels return to the tracked layout after the blit, so every pass
		// starts from the same state.
		TransitionSubresourcesToLayout(cmdbuf, i - 1, 1, m_layout, Layout::TransferSrc);
		TransitionSubresourcesToLayout(cmdbuf, i, 1, m_layout, Layout::TransferDst);
		VkImageBlit blit = {};
		blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
		// The first offset of each pair stays zero from the initialiser, so the blit spans the
		// full level. For a 256x64 texture the first pass scales 256x64 down to 128x32.
		blit.srcOffsets[1] = {std::max(m_size.x >> (i - 1), 1), std::max(m_size.y >> (i - 1), 1), 1};
		blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
		blit.dstOffsets[1] = {std::max(m_size.x >> i, 1), std::max(m_size.y >> i, 1), 1};
		vkCmdBlitImage(cmdbuf, m_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
			VK_FILTER_LINEAR);
		TransitionSubresourcesToLayout(cmdbuf, i - 1, 1, Layout::TransferSrc, m_layout);
		TransitionSubresourcesToLayout(cmdbuf, i, 1, Layout::TransferDst, m_layout);
	}
}

// Returns a cached framebuffer for this texture and an optional partner, or makes one. A colour
// and depth pair has to be requested on the colour texture with the depth texture as other,
// because a depth texture here leaves the colour format undefined. The textures own the result;
// null means that it could not be made.
VkFramebuffer GSTextureVK::GetLinkedFramebuffer(GSTextureVK* other, bool colour_feedback, bool depth_feedback)
{
	if (m_type == Type::Texture)
	{
		ReportAssertionFailure(AssertionSource::GSTextureVK, __LINE__, "GSTextureVK::GetLinkedFramebuffer", "Texture is a render target");
		return VK_NULL_HANDLE;
	}
	for (const LinkedFramebuffer& fb : m_framebuffers)
	{
		// The feedback flags belong to the key because they change the render pass, and a
		// framebuffer can only be used with a compatible one.
		if (fb.other == other && fb.colour_feedback == colour_feedback && fb.depth_feedback == depth_feedback)
			return fb.framebuffer;
	}

	const bool depth = IsDepthStencil();
	const VkFormat colour_format = depth ? VK_FORMAT_UNDEFINED : m_vk_format;
	const VkFormat depth_format = depth ? m_vk_format : (other ? other->m_vk_format : VK_FORMAT_UNDEFINED);
	// Load and store operations do not affect render pass compatibility, so the framebuffer also
	// works with passes that clear or discard.
	const VkRenderPass rp = Dev()->GetRenderPass(colour_format, depth_format, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
		VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
		colour_feedback, depth_feedback);
	if (!rp)
		return VK_NULL_HANDLE;

	VKFramebufferBuilder fbb;
	fbb.AddAttachment(GetAttachmentView());
	if (other)
		fbb.AddAttachment(other->GetAttachmentView());
	fbb.SetRenderPass(rp);
	fbb.SetSize(static_cast<u32>(m_size.x), static_cast<u32>(m_size.y), 1);
	const VkFramebuffer fb = fbb.Create(Dev()->GetDevice());
	if (!fb)
		return VK_NULL_HANDLE;
	// Recorded in both textures, so whichever is destroyed first can release the framebuffer and
	// remove the other's record.
	m_framebuffers.push_back({depth_feedback, colour_feedback, fb, other});
	if (other)
		other->m_framebuffers.push_back({depth_feedback, colour_feedback, fb, this});
	return fb;
}

// Makes a framebuffer without attachments, whose size must therefore be given explicitly. It is
// not cached, so the caller has to destroy it.
VkFramebuffer GSTextureVK::CreateDummyFramebuffer(u32 width, u32 height)
{
	const VkRenderPass rp = Dev()->GetRenderPass(VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
		VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
		VK_ATTACHMENT_STORE_OP_DONT_CARE);
	if (!rp)
		return VK_NULL_HANDLE;
	VKFramebufferBuilder fbb;
	fbb.SetRenderPass(rp);
	fbb.SetSize(width, height, 1);
	return fbb.Create(Dev()->GetDevice());
}

GSDownloadTextureVK::GSDownloadTextureVK(u32 width, u32 height, GSTexture::Format format, VkBuffer buffer, VKAllocation* allocation, u64 size)
	: GSDownloadTexture(width, height, format), m_allocation(allocation), m_buffer(buffer), m_buffer_size(size)
{
	// The buffer was created mapped and stays so for its lifetime, so this pointer is set once.
	m_map_pointer = static_cast<const u8*>(allocation->mapped);
}

// Deferred because a recorded copy may still be writing to the buffer.
GSDownloadTextureVK::~GSDownloadTextureVK()
{
	if (m_buffer && GSDeviceVK::GetInstance())
		GSDeviceVK::GetInstance()->DeferBufferDestruction(m_buffer, m_allocation);
}

// Allocates a CPU-readable buffer large enough for the full image. Returns null for empty or
// oversized dimensions and when the allocation fails.
std::unique_ptr<GSDownloadTextureVK> GSDownloadTextureVK::Create(u32 width, u32 height, GSTexture::Format format)
{
	GSDeviceVK* dev = Dev();
	// Nothing larger than an image of the device can be copied into it; the
	// size is worked out in 64 bits, as a 32-bit product wraps for such sizes.
	const u32 max_dim = dev->GetLimits().maxImageDimension2D;
	// Kept at 1 or more, as the pitch calculation divides by it.
	const u64 align = std::max<u64>(dev->GetLimits().optimalBufferCopyRowPitchAlignment, 1);
	const bool bc = GSTexture::IsCompressedFormat(format);
	const u64 units = bc ? (u64{width} + 3) / 4 : width, rows = bc ? (u64{height} + 3) / 4 : height;
	const u64 unit = format == GSTexture::Format::DepthStencil ? 8 : GSTexture::GetCompressedBytesPerBlock(format);
	// With 100 units of 4 bytes and an alignment of 256, the row of 400 bytes takes 512, and 50
	// rows take 25600 bytes in total.
	const u64 pitch = (units * unit + align - 1) / align * align;
	const u64 size = pitch * rows;
	// The total must also fit in 32 bits, since the transfer offsets and sizes used by
	// CopyFromTexture and Map are of that width.
	if (width == 0 || height == 0 || width > max_dim || height > max_dim || size > UINT32_MAX)
	{
		Log::ErrorFmt("VK: Refusing a {}x{} download texture (device limit {})", width, height, max_dim);
		return {};
	}
	VkBufferCreateInfo bci = {};
	bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	bci.size = size;
	bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	VKAllocationCreateInfo aci;
	aci.flags = VK_ALLOCATION_MAPPED;
	aci.usage = VKMemoryUsage::GPUToCPU;
	// Cached memory makes CPU reads much faster. It is only preferred, so the allocation can still
	// succeed without it.
	aci.preferred_flags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
	VkBuffer buffer = VK_NULL_HANDLE;
	VKAllocation* allocation = nullptr;
	const VkResult res = dev->GetAllocator().CreateBuffer(bci, aci, &buffer, &allocation);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vmaCreateBuffer() failed: ");
		return {};
	}
	return std::unique_ptr<GSDownloadTextureVK>(new GSDownloadTextureVK(width, height, format, buffer, allocation, size));
}

// Records a copy from one mip level into the buffer without waiting for it; the data can be read
// after Flush and a successful Map.
void GSDownloadTextureVK::CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch)
{
	GSDeviceVK* dev = Dev();
	GSTextureVK* tex = static_cast<GSTextureVK*>(stex);
	// A lost device copies nothing: Map then fails instead of offering stale bytes.
	if (dev->IsDeviceLost())
	{
		m_copy_lost = true;
		return;
	}
	m_copy_lost = false;
	// A transfer pitch packs rows by the width of the copied rectangle; otherwise rows are spaced
	// for the full width of this buffer. Map uses the same stored pitch to find the data.
	m_current_pitch = GetTransferPitch(use_transfer_pitch ? static_cast<u32>(drc.width()) : m_width,
		static_cast<u32>(dev->GetLimits().optimalBufferCopyRowPitchAlignment));
	u32 copy_offset, copy_size, copy_rows;
	GetTransferSize(drc, &copy_offset, &copy_size, &copy_rows);
	g_perfmon.Put(GSPerfMon::Readbacks, 1);

	dev->EndRenderPass();
	// A postponed clear has to reach the image first, or the copy would read the contents from
	// before it. The layout is read afterwards because the clear changes it.
	tex->CommitClear();
	const VkCommandBuffer cmdbuf = dev->GetCurrentCommandBuffer();
	const GSTextureVK::Layout old_layout = tex->GetLayout();
	bool moved_level = false;
	if (old_layout == GSTextureVK::Layout::Undefined)
	{
		// There is no earlier layout to return to, so the whole image moves and the tracked layout
		// moves with it. In the other case only the level being read is moved, then put back after
		// the copy.
		tex->TransitionToLayout(cmdbuf, GSTextureVK::Layout::TransferSrc);
	}
	else if (old_layout != GSTextureVK::Layout::TransferSrc)
	{
		tex->TransitionSubresourcesToLayout(cmdbuf, src_level, 1, old_layout, GSTextureVK::Layout::TransferSrc);
		moved_level = true;
	}

	VkBufferImageCopy bic = {};
	bic.bufferOffset = copy_offset;
	bic.bufferRowLength = GSTexture::CalcUploadRowLengthFromPitchForFormat(m_format, m_current_pitch);
	bic.imageSubresource = {static_cast<VkImageAspectFlags>(tex->IsDepthStencil() ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT),
		src_level, 0, 1};
	bic.imageOffset = {src.left, src.top, 0};
	bic.imageExtent = {static_cast<u32>(src.width()), static_cast<u32>(src.height()), 1};
	vkCmdCopyImageToBuffer(cmdbuf, tex->GetImage(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_buffer, 1, &bic);

	// The barrier covers everything the copy may have written.
	const u32 written = copy_rows ? copy_offset + (copy_rows - 1) * m_current_pitch + copy_size : 0;
	VkBufferMemoryBarrier bmb = {};
	bmb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
	bmb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
	bmb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
	bmb.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	bmb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	bmb.buffer = m_buffer;
	bmb.offset = 0;
	// Counts from the start of the buffer to the end of the last row. With offset 0, 4 rows, a
	// pitch of 512 and 400 bytes per row this is 3 * 512 + 400 = 1936. A barrier size of zero is
	// not valid in Vulkan, hence the fallback below.
	bmb.size = std::min<u64>(written, m_buffer_size);
	if (bmb.size == 0)
		bmb.size = VK_WHOLE_SIZE;
	vkCmdPipelineBarrier(cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &bmb, 0, nullptr);

	if (moved_level)
		tex->TransitionSubresourcesToLayout(cmdbuf, src_level, 1, GSTextureVK::Layout::TransferSrc, old_layout);

	// Remembers which submission contains the copy, so that Flush can tell whether to submit, wait
	// or return at once.
	m_copy_fence_counter = dev->GetCurrentFenceCounter();
	m_needs_invalidate = true;
	m_needs_flush = true;
}

// Makes the copied bytes visible to the CPU but does not wait for the GPU, so Flush has to come
// first. Returns false if the device is lost or was lost when the copy was requested.
bool GSDownloadTextureVK::Map(const GSRect& read_rc)
{
	if (m_copy_lost || Dev()->IsDeviceLost())
		return false;
	if (m_needs_invalidate)
	{
		u32 copy_offset, copy_size, copy_rows;
		GetTransferSize(read_rc, &copy_offset, &copy_size, &copy_rows);
		const u32 end = copy_rows ? copy_offset + (copy_rows - 1) * m_current_pitch + copy_size : copy_offset;
		// Both ends are limited to the buffer, and end is never below the offset, so the length
		// cannot go negative; with no rows it is zero.
		const u64 first = std::min<u64>(copy_offset, m_buffer_size), last = std::min<u64>(end, m_buffer_size);
		Dev()->GetAllocator().InvalidateAllocation(m_allocation, first, last - first);
		m_needs_invalidate = false;
	}
	return true;
}

// Blocks until the last copy has finished. The flag makes repeated calls cheap, and it is cleared
// even when the device is lost and no wait takes place.
void GSDownloadTextureVK::Flush()
{
	if (!m_needs_flush)
		return;
	m_needs_flush = false;
	GSDeviceVK* dev = Dev();
	if (dev->IsDeviceLost())
		return;
	if (dev->GetCompletedFenceCounter() >= m_copy_fence_counter)
		return;
	// A differing counter means the copy has already been submitted, and waiting is enough. If it
	// equals the current one, the copy is still in the open command buffer, whose fence cannot
	// signal until it is submitted, so that is done instead.
	if (m_copy_fence_counter != dev->GetCurrentFenceCounter())
	{
		dev->WaitForFenceCounter(m_copy_fence_counter);
	}
	else
	{
		dev->EndRenderPass();
		dev->ExecuteCommandBufferForReadback();
	}
}
