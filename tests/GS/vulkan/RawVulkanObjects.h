/*
 * Makes small Vulkan buffers and images on the device held in a VKDeviceSetup, each with its own
 * memory allocation, and hands them back as plain structs of handles. Both makers create the
 * object, read its memory requirements, pick a memory type through MemoryType, then allocate and
 * bind. The structs release nothing by themselves, so the caller passes each one to Free while the
 * device still exists.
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

		struct Buffer
		{
			VkBuffer buffer = VK_NULL_HANDLE;
			VkDeviceMemory memory = VK_NULL_HANDLE;
		};
		struct Image
		{
			VkImage image = VK_NULL_HANDLE;
			VkDeviceMemory memory = VK_NULL_HANDLE;
			VkImageView view = VK_NULL_HANDLE;
		};

		// Returns the first type index that the bits mask permits and whose flags include all of
		// want, or ~0u if there is none. With bits 0b0110 and only types 0 and 2 host-visible, a
		// host-visible request gives 2.
		u32 MemoryType(u32 bits, VkMemoryPropertyFlags want) const
		{
			VkPhysicalDeviceMemoryProperties mp;
			vkGetPhysicalDeviceMemoryProperties(m_setup.physical_device, &mp);
			for (u32 i = 0; i < mp.memoryTypeCount; i++)
				if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want)
					return i;
			return ~0u;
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
			VkMemoryAllocateInfo ai = {};
			ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
			ai.allocationSize = req.size;
			ai.memoryTypeIndex = MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
			EXPECT_EQ(vkAllocateMemory(m_setup.device, &ai, nullptr, &b.memory), VK_SUCCESS);
			vkBindBufferMemory(m_setup.device, b.buffer, b.memory, 0);
			void* p = nullptr;
			// The memory is host-coherent, so the writes need no flush before the unmap. Only size
			// bytes are filled, though req.size may be larger.
			vkMapMemory(m_setup.device, b.memory, 0, VK_WHOLE_SIZE, 0, &p);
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
			// The contents start undefined, so a test has to move the image to a usable layout
			// before working with it.
			ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
			EXPECT_EQ(vkCreateImage(m_setup.device, &ci, nullptr, &im.image), VK_SUCCESS);
			VkMemoryRequirements req;
			vkGetImageMemoryRequirements(m_setup.device, im.image, &req);
			VkMemoryAllocateInfo ai = {};
			ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
			ai.allocationSize = req.size;
			// A want of 0 matches every set of flags, so the first type the image permits is
			// taken.
			ai.memoryTypeIndex = MemoryType(req.memoryTypeBits, 0);
			EXPECT_EQ(vkAllocateMemory(m_setup.device, &ai, nullptr, &im.memory), VK_SUCCESS);
			vkBindImageMemory(m_setup.device, im.image, im.memory, 0);
			if (aspect != 0)
			{
				VkImageViewCreateInfo vi = {};
				vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
				vi.image = im.image;
				vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
				vi.format = format;
				vi.subresourceRange = {aspect, 0, 1, 0, 1};
				EXPECT_EQ(vkCreateImageView(m_setup.device, &vi, nullptr, &im.view), VK_SUCCESS);
			}
			return im;
		}

		void Free(Buffer& b) const
		{
			vkDestroyBuffer(m_setup.device, b.buffer, nullptr);
			vkFreeMemory(m_setup.device, b.memory, nullptr);
			// The handles go back to null, so a second Free of the same struct passes only null
			// handles, which Vulkan ignores.
			b = {};
		}
		void Free(Image& im) const
		{
			if (im.view)
				vkDestroyImageView(m_setup.device, im.view, nullptr);
			vkDestroyImage(m_setup.device, im.image, nullptr);
			vkFreeMemory(m_setup.device, im.memory, nullptr);
			im = {};
		}

	private:
		// Held by reference, so the setup must outlive this object.
		const VKDeviceSetup& m_setup;
	};
} // namespace vktest
