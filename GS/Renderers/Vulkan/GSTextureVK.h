#pragma once
// A Vulkan image as a GS texture: one view over all levels, a tracked layout
// with the barrier masks of each layout, cached framebuffers pairing it with a
// depth texture, and uploads through the device's upload ring. Also the
// host-visible buffer textures are read back through.

#include "GS/Renderers/Common/GSTexture.h"
#include "GS/Renderers/Vulkan/VKMemoryAllocator.h"

#include <memory>
#include <vector>

class GSTextureVK final : public GSTexture
{
public:
	enum class Layout : u32
	{
		Undefined = 0,
		Preinitialized,
		ColorAttachment,
		DepthStencilAttachment,
		ShaderReadOnly,
		ClearDst,
		TransferSrc,
		TransferDst,
		TransferSelf,
		PresentSrc,
		FeedbackLoop,
		ReadWriteImage,
		ComputeReadWriteImage,
		General,
		Count,
	};

	~GSTextureVK() override;

	static std::unique_ptr<GSTextureVK> Create(Type type, Format format, int width, int height, int levels);
	// Wraps an image the texture does not own (a swap-chain image).
	static std::unique_ptr<GSTextureVK> Adopt(VkImage image, Type type, Format format, int width, int height, int levels, VkFormat vk_format);
	static VkFramebuffer CreateDummyFramebuffer(u32 width, u32 height);

	void* GetNativeHandle() const override { return const_cast<GSTextureVK*>(this); }
	bool Update(const GSRect& r, const void* data, int pitch, int layer = 0) override;
	bool Map(GSMap& m, const GSRect* r = nullptr, int layer = 0) override;
	void Unmap() override;
	void GenerateMipmap() override;
	bool IsStorageState() const override { return m_layout == Layout::ReadWriteImage; }

	// defer: the Vulkan objects wait for the current frame's fence.
	void Destroy(bool defer);

	VkImage GetImage() const { return m_image; }
	VkImageView GetView() const { return m_view; }
	// The view a framebuffer binds: a depth-stencil texture's covers the
	// stencil too, which its sampled view cannot.
	VkImageView GetAttachmentView() const { return m_attachment_view ? m_attachment_view : m_view; }
	VkFormat GetVkFormat() const { return m_vk_format; }
	Layout GetLayout() const { return m_layout; }
	VkImageLayout GetVkLayout() const;
	u64 GetUseFenceCounter() const { return m_use_fence_counter; }
	void SetUseFenceCounter(u64 counter) { m_use_fence_counter = counter; }
	size_t GetLinkedFramebufferCount() const { return m_framebuffers.size(); }

	// Records the pending clear into cmdbuf; the variant without one acts only
	// when a clear is pending, outside any render pass.
	void CommitClear(VkCommandBuffer cmdbuf);
	void CommitClear();

	void TransitionToLayout(Layout layout);
	void TransitionToLayout(VkCommandBuffer cmdbuf, Layout layout);
	void TransitionSubresourcesToLayout(VkCommandBuffer cmdbuf, u32 first_level, u32 num_levels, Layout old_layout, Layout new_layout);
	void SetLayout(Layout layout) { m_layout = layout; }

	VkFramebuffer GetFramebuffer(bool feedback_loop) { return GetLinkedFramebuffer(nullptr, feedback_loop, false); }
	VkFramebuffer GetLinkedFramebuffer(GSTextureVK* other, bool colour_feedback, bool depth_feedback);

	static VkImageLayout VkLayoutOf(Layout layout);

private:
	struct LinkedFramebuffer
	{
		bool depth_feedback;
		bool colour_feedback;
		VkFramebuffer framebuffer;
		GSTextureVK* other;
	};

	GSTextureVK(Type type, Format format, int width, int height, int levels, VkImage image, VKAllocation* allocation, VkImageView view,
		VkFormat vk_format);

	VkImageAspectFlags Aspect() const;
	VkCommandBuffer GetCommandBufferForUpdate();
	bool ReserveUploadSpace(u32 size, u32 alignment);
	// One level's rectangle from the buffer, through TransferDst and back to the tracked layout.
	void CopyBufferToImage(VkCommandBuffer cmdbuf, const GSRect& r, u32 level, VkBuffer buffer, u32 offset, u32 row_length);
	void FinishUpload(VkCommandBuffer cmdbuf, const GSRect& r, u32 level, VkBuffer buffer, u32 offset, u32 row_length);

	VkImage m_image;
	VKAllocation* m_allocation;
	VkImageView m_view;
	VkImageView m_attachment_view = VK_NULL_HANDLE;
	VkFormat m_vk_format;
	Layout m_layout = Layout::Undefined;
	u64 m_use_fence_counter = 0;
	u32 m_map_level = 0x7fffffff;
	GSRect m_map_area = {};
	std::vector<LinkedFramebuffer> m_framebuffers;
};

class GSDownloadTextureVK final : public GSDownloadTexture
{
public:
	~GSDownloadTextureVK() override;

	static std::unique_ptr<GSDownloadTextureVK> Create(u32 width, u32 height, GSTexture::Format format);

	void CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch = true) override;
	bool Map(const GSRect& read_rc) override;
	void Unmap() override {}
	void Flush() override;

	u64 GetCopyFenceCounter() const { return m_copy_fence_counter; }

private:
	GSDownloadTextureVK(u32 width, u32 height, GSTexture::Format format, VkBuffer buffer, VKAllocation* allocation, u64 size);

	VKAllocation* m_allocation;
	VkBuffer m_buffer;
	u64 m_copy_fence_counter = 0;
	u64 m_buffer_size;
	// The last copy was dropped because the device was lost.
	bool m_copy_lost = false;
	bool m_needs_invalidate = false;
};
