#pragma once
// The device's memory allocator: every buffer and image gets a VkDeviceMemory
// of its own, host-visible memory stays mapped for its whole life, and large
// images are dedicated allocations. The interface follows what the device
// calls of a general-purpose allocator, and it is externally synchronised.

#include "GS/Renderers/Vulkan/VKLoader.h"

#include <array>
#include <cstdint>

enum class VKMemoryUsage : uint8_t
{
	GPUOnly,
	CPUOnly,
	CPUToGPU,
	GPUToCPU,
};

enum VKAllocationFlags : uint32_t
{
	VK_ALLOCATION_MAPPED = 1u << 0,
	VK_ALLOCATION_DEDICATED = 1u << 1,
};

struct VKAllocationCreateInfo
{
	uint32_t flags = 0;
	VKMemoryUsage usage = VKMemoryUsage::GPUOnly;
	VkMemoryPropertyFlags required_flags = 0;
	VkMemoryPropertyFlags preferred_flags = 0;
};

struct VKAllocation
{
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkDeviceSize size = 0;
	uint32_t memory_type = 0;
	VkMemoryPropertyFlags property_flags = 0;
	void* mapped = nullptr;
};

class VKMemoryAllocator
{
public:
	// Images of at least this size get a dedicated allocation.
	static constexpr uint32_t DEDICATED_WIDTH = 512;
	static constexpr uint32_t DEDICATED_HEIGHT = 448;

	VKMemoryAllocator() = default;
	VKMemoryAllocator(const VKMemoryAllocator&) = delete;
	VKMemoryAllocator& operator=(const VKMemoryAllocator&) = delete;
	~VKMemoryAllocator();

	// heap_size_limits, when given, holds one entry per heap; a limit of 0
	// keeps the heap out of use (VK_WHOLE_SIZE: no limit).
	bool Create(VkPhysicalDevice physical_device, VkDevice device, const VkDeviceSize* heap_size_limits);
	void Destroy();
	bool IsCreated() const { return m_device != VK_NULL_HANDLE; }

	VkResult CreateBuffer(const VkBufferCreateInfo& bci, const VKAllocationCreateInfo& aci, VkBuffer* buffer, VKAllocation** allocation);
	void DestroyBuffer(VkBuffer buffer, VKAllocation* allocation);
	VkResult CreateImage(const VkImageCreateInfo& ici, const VKAllocationCreateInfo& aci, VkImage* image, VKAllocation** allocation);
	void DestroyImage(VkImage image, VKAllocation* allocation);

	// Flush and invalidate do nothing on coherent memory.
	VkResult FlushAllocation(const VKAllocation* allocation, VkDeviceSize offset, VkDeviceSize size);
	VkResult InvalidateAllocation(const VKAllocation* allocation, VkDeviceSize offset, VkDeviceSize size);

	// The memory type for a resource; UINT32_MAX when none fits.
	uint32_t FindMemoryType(uint32_t type_bits, const VKAllocationCreateInfo& aci) const;

	uint32_t GetLiveAllocationCount() const { return m_live_allocations; }
	const VkPhysicalDeviceMemoryProperties& GetMemoryProperties() const { return m_memory_properties; }

private:
	VkResult Allocate(const VkMemoryRequirements& req, const VKAllocationCreateInfo& aci, const VkMemoryDedicatedAllocateInfo* dedicated,
		VKAllocation** allocation);
	void Free(VKAllocation* allocation);

	VkDevice m_device = VK_NULL_HANDLE;
	VkPhysicalDeviceMemoryProperties m_memory_properties = {};
	std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> m_heap_limits = {};
	std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> m_heap_used = {};
	VkDeviceSize m_non_coherent_atom_size = 1;
	uint32_t m_live_allocations = 0;
};
