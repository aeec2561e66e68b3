/*
 * Creates buffers, images, shader modules and render passes through direct Vulkan calls on a
 * device owned elsewhere, and runs recorded commands to completion. Buffers and images follow one
 * path: create the handle, ask for its memory requirements, allocate memory for it alone, bind at
 * offset zero. The handles come back in plain structs that release nothing by themselves, so the
 * caller passes them to Free once the GPU is done with them, which holds after SubmitAndWait
 * returns. Shader modules and render passes come back as bare handles for the caller to destroy.
 */
#pragma once
// Buffers and images made straight on a test's Vulkan device, for tests that
// check shaders or formats without the GS device around them.

#include "VulkanTestSupport.h"

#include <cstring>

namespace vktest
{
	class RawVulkanObjects
	{
	public:
		explicit RawVulkanObjects(const VKDeviceSetup& setup)
			: m_setup(setup)
		{
		}

		// Null handles mean nothing to release: Vulkan's destroy and free calls ignore them, so an
		// empty or already freed Buffer can go through Free again.
		struct Buffer
		{
			VkBuffer buffer = VK_NULL_HANDLE;
			VkDeviceMemory memory = VK_NULL_HANDLE;
		};
		// The view stays null when MakeImage is given no aspect.
		struct Image
		{
			VkImage image = VK_NULL_HANDLE;
			VkDeviceMemory memory = VK_NULL_HANDLE;
			VkImageView view = VK_NULL_HANDLE;
		};

		// Returns the first memory type that the resource allows and that has all the wanted
		// flags. With bits 0b0110, type 0 is passed over because its bit is clear; if type 1 lacks
		// a wanted flag and type 2 has them all, the result is 2.
		u32 MemoryType(u32 bits, VkMemoryPropertyFlags want) const
		{
			VkPhysicalDeviceMemoryProperties mp;
			vkGetPhysicalDeviceMemoryProperties(m_setup.physical_device, &mp);
			for (u32 i = 0; i < mp.memoryTypeCount; i++)
				if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want)
					return i;
			// No type fits; real indices lie below memoryTypeCount, so this cannot be mistaken for
			// one.
			return ~0u;
		}

		VkDeviceMemory Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want) const
		{
			VkMemoryAllocateInfo ai = {};
			ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
			// The driver's size, which may be larger than what the resource was created with
			// because of padding and alignment.
			ai.allocationSize = req.size;
			ai.memoryTypeIndex = MemoryType(req.memoryTypeBits, want);
			VkDeviceMemory memory = VK_NULL_HANDLE;
			EXPECT_EQ(vkAllocateMemory(m_setup.device, &ai, nullptr, &memory), VK_SUCCESS);
			return memory;
		}

		// A host-visible buffer holding data, or zeroes.
		Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data = nullptr) const
		{
			Buffer b;
			VkBufferCreateInfo bi = {};
			bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
			bi.size = size;
			bi.usage = usage;
			EXPECT_EQ(vkCreateBuffer(m_setup.device, &bi, nullptr, &b.buffer), VK_SUCCESS);
			VkMemoryRequirements req;
			vkGetBufferMemoryRequirements(m_setup.device, b.buffer, &req);
			// Coherent memory lets the write below reach the device without a flush call.
			b.memory = Allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
			vkBindBufferMemory(m_setup.device, b.buffer, b.memory, 0);
			void* p = nullptr;
			vkMapMemory(m_setup.device, b.memory, 0, VK_WHOLE_SIZE, 0, &p);
			// Exactly size bytes are read from data, so it must hold at least that many. The
			// mapping can be longer than that, and its tail is left as it was.
			if (data)
				std::memcpy(p, data, static_cast<size_t>(size));
			else
				std::memset(p, 0, static_cast<size_t>(size));
			vkUnmapMemory(m_setup.device, b.memory);
			return b;
		}

		// An optimal-tiling image; with an aspect it also gets a view.
		Image MakeImage(VkFormat format, u32 w, u32 h, VkImageUsageFlags usage, VkImageAspectFlags aspect = 0) const
		{
			Image im;
			VkImageCreateInfo ci = {};
			ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
			ci.imageType = VK_IMAGE_TYPE_2D;
			ci.format = format;
			ci.extent = {w, h, 1};
			ci.mipLevels = 1;
			ci.arrayLayers = 1;
			ci.samples = VK_SAMPLE_COUNT_1_BIT;
			ci.tiling = VK_IMAGE_TILING_OPTIMAL;
			ci.usage = usage;
			// The contents start undefined, so a Barrier or a render pass has to move the image to
			// a usable layout first.
			ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
			EXPECT_EQ(vkCreateImage(m_setup.device, &ci, nullptr, &im.image), VK_SUCCESS);
			VkMemoryRequirements req;
			vkGetImageMemoryRequirements(m_setup.device, im.image, &req);
			// Asking for no flags makes the flag test in MemoryType pass for any type, so the
			// lowest type the image allows is taken.
			im.memory = Allocate(req, 0);
			vkBindImageMemory(m_setup.device, im.image, im.memory, 0);
			if (aspect != 0)
			{
				VkImageViewCreateInfo vi = {};
				vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
				vi.image = im.image;
				vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
				vi.format = format;
				// Mip level 0 and array layer 0, one of each, which is all the image has.
				vi.subresourceRange = {aspect, 0, 1, 0, 1};
				EXPECT_EQ(vkCreateImageView(m_setup.device, &vi, nullptr, &im.view), VK_SUCCESS);
			}
			return im;
		}

		// The size is in bytes, but Vulkan reads the code as 32-bit words: bytes must be a
		// multiple of four and code aligned for uint32_t.
		VkShaderModule MakeShaderModule(const void* code, size_t bytes) const
		{
			VkShaderModuleCreateInfo ci = {};
			ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
			ci.codeSize = bytes;
			ci.pCode = static_cast<const uint32_t*>(code);
			VkShaderModule m = VK_NULL_HANDLE;
			EXPECT_EQ(vkCreateShaderModule(m_setup.device, &ci, nullptr, &m), VK_SUCCESS);
			return m;
		}

		// One colour attachment in one subpass.
		VkRenderPass MakeColourRenderPass(VkFormat format, VkAttachmentLoadOp load, VkImageLayout initial, VkImageLayout final) const
		{
			VkAttachmentDescription att = {};
			att.format = format;
			att.samples = VK_SAMPLE_COUNT_1_BIT;
			att.loadOp = load;
			att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
			att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
			att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
			// The pass changes the layout itself. An undefined initial layout lets the old
			// contents go, so a loadOp of LOAD needs the image's real layout here.
			att.initialLayout = initial;
			att.finalLayout = final;
			const VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
			VkSubpassDescription sub = {};
			sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
			sub.colorAttachmentCount = 1;
			sub.pColorAttachments = &ref;
			VkRenderPassCreateInfo rpci = {};
			rpci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
			rpci.attachmentCount = 1;
			rpci.pAttachments = &att;
			// No subpass dependencies are given, so a copy or a shader read of the attachment
			// after the pass needs its own barrier.
			rpci.subpassCount = 1;
			rpci.pSubpasses = &sub;
			VkRenderPass rp = VK_NULL_HANDLE;
			EXPECT_EQ(vkCreateRenderPass(m_setup.device, &rpci, nullptr, &rp), VK_SUCCESS);
			return rp;
		}

		// Records one command buffer, submits it and waits for it.
		template <typename F>
		void SubmitAndWait(F record) const
		{
			const VkDevice dev = m_setup.device;
			VkCommandPoolCreateInfo pci = {};
			pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
			pci.queueFamilyIndex = m_setup.graphics_queue_family_index;
			VkCommandPool pool = VK_NULL_HANDLE;
			// ASSERT_EQ leaves the function on failure, which gtest allows only in functions
			// returning void.
			ASSERT_EQ(vkCreateCommandPool(dev, &pci, nullptr, &pool), VK_SUCCESS);
			VkCommandBufferAllocateInfo cai = {};
			cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
			cai.commandPool = pool;
			cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
			cai.commandBufferCount = 1;
			VkCommandBuffer cb = VK_NULL_HANDLE;
			EXPECT_EQ(vkAllocateCommandBuffers(dev, &cai, &cb), VK_SUCCESS);
			VkCommandBufferBeginInfo bi = {};
			bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
			vkBeginCommandBuffer(cb, &bi);
			// Called once, before this function returns, so the callable may capture the caller's
			// locals by reference. It must end any render pass it begins.
			record(cb);
			vkEndCommandBuffer(cb);
			VkFenceCreateInfo fi = {};
			fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
			VkFence fence = VK_NULL_HANDLE;
			vkCreateFence(dev, &fi, nullptr, &fence);
			VkSubmitInfo si = {};
			si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
			si.commandBufferCount = 1;
			si.pCommandBuffers = &cb;
			EXPECT_EQ(vkQueueSubmit(m_setup.graphics_queue, 1, &si, fence), VK_SUCCESS);
			// The fence and the pool may be destroyed only after the GPU has finished with them,
			// hence the wait without a practical time limit.
			vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
			vkDestroyFence(dev, fence, nullptr);
			// Destroying the pool also frees the command buffer allocated from it.
			vkDestroyCommandPool(dev, pool, nullptr);
		}

		// Records a layout change and a memory dependency for a one-level, one-layer image.
		// Passing an undefined layout as from allows the contents to be discarded.
		static void Barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
			VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage)
		{
			VkImageMemoryBarrier b = {};
			b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
			b.srcAccessMask = src;
			b.dstAccessMask = dst;
			b.oldLayout = from;
			b.newLayout = to;
			// No queue family ownership transfer takes place.
			b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			b.image = image;
			b.subresourceRange = {aspect, 0, 1, 0, 1};
			vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
		}

		void Free(Buffer& b) const
		{
			vkDestroyBuffer(m_setup.device, b.buffer, nullptr);
			vkFreeMemory(m_setup.device, b.memory, nullptr);
			// Clears the caller's handles, so a second Free does nothing.
			b = {};
		}
		void Free(Image& im) const
		{
			// The view refers to the image, so it goes first.
			if (im.view)
				vkDestroyImageView(m_setup.device, im.view, nullptr);
			vkDestroyImage(m_setup.device, im.image, nullptr);
			vkFreeMemory(m_setup.device, im.memory, nullptr);
			im = {};
		}

	private:
		// A reference, not a copy: the setup must outlive this object, and its device must still
		// exist when Free is called.
		const VKDeviceSetup& m_setup;
	};
} // namespace vktest
