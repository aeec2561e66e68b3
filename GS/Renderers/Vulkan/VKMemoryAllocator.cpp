/*
 * Gives each buffer or image its own block of Vulkan memory, bound at offset 0, and keeps a
 * per-heap byte count against optional limits. Creating a resource makes the handle, asks for its
 * requirements, picks a memory type, allocates and binds, undoing everything if a step fails.
 * Create must run first, since all other work uses the device handle and memory properties it
 * stores. Flush and invalidate calls widen their ranges to the atom size read there.
 */
#include "GS/Renderers/Vulkan/VKMemoryAllocator.h"

#include <algorithm>
#include <bit>

VKMemoryAllocator::~VKMemoryAllocator()
{
	Destroy();
}

// A null heap_size_limits means no limits. Otherwise the array must hold VK_MAX_MEMORY_HEAPS
// entries, because the loop reads them all, not just the heaps the device reports. VK_WHOLE_SIZE
// leaves a heap unlimited and 0 bars it.
bool VKMemoryAllocator::Create(VkPhysicalDevice physical_device, VkDevice device, const VkDeviceSize* heap_size_limits)
{
	m_device = device;
	vkGetPhysicalDeviceMemoryProperties(physical_device, &m_memory_properties);
	VkPhysicalDeviceProperties props;
	vkGetPhysicalDeviceProperties(physical_device, &props);
	// The floor of 1 keeps the divisions in AlignedRange valid.
	m_non_coherent_atom_size = std::max<VkDeviceSize>(props.limits.nonCoherentAtomSize, 1);
	for (uint32_t i = 0; i < VK_MAX_MEMORY_HEAPS; i++)
	{
		m_heap_limits[i] = heap_size_limits ? heap_size_limits[i] : VK_WHOLE_SIZE;
		m_heap_used[i] = 0;
	}
	m_live_allocations = 0;
	return true;
}

// Drops the device handle without freeing anything. Allocations have to be released before this,
// as Free passes that handle to Vulkan.
void VKMemoryAllocator::Destroy()
{
	m_device = VK_NULL_HANDLE;
}

// Returns UINT32_MAX when no type fits. Required bits exclude a type, while preferred bits just
// raise its score. For CPUToGPU, a type that is host visible scores 0 and one that is also device
// local scores 1, so the second wins even at a higher index.
uint32_t VKMemoryAllocator::FindMemoryType(uint32_t type_bits, const VKAllocationCreateInfo& aci) const
{
	VkMemoryPropertyFlags required = aci.required_flags;
	VkMemoryPropertyFlags preferred = aci.preferred_flags;
	switch (aci.usage)
	{
		case VKMemoryUsage::GPUOnly:
			preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
			break;
		case VKMemoryUsage::CPUOnly:
			// Coherent memory is required here, so these allocations need no flush or invalidate.
			// The two mixed usages below may get non-coherent memory and do need them.
			required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
			break;
		case VKMemoryUsage::CPUToGPU:
			required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
			preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
			break;
		case VKMemoryUsage::GPUToCPU:
			required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
			preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
			break;
	}
	if (aci.flags & VK_ALLOCATION_MAPPED)
		required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;

	// The type with every required bit and the most preferred bits wins; ties go to the lowest index.
	uint32_t best = UINT32_MAX;
	// Starting below zero lets a type with no preferred bits win when nothing better exists.
	int best_score = -1;
	for (uint32_t i = 0; i < m_memory_properties.memoryTypeCount; i++)
	{
		if (!(type_bits & (1u << i)))
			continue;
		const VkMemoryType& type = m_memory_properties.memoryTypes[i];
		if ((type.propertyFlags & required) != required || m_heap_limits[type.heapIndex] == 0)
			continue;
		const int score = std::popcount(static_cast<uint32_t>(type.propertyFlags & preferred));
		if (score > best_score)
		{
			best = i;
			best_score = score;
		}
	}
	return best;
}

// Writes the output pointer on success alone; the create functions rely on it staying null after a
// failure.
VkResult VKMemoryAllocator::Allocate(const VkMemoryRequirements& req, const VKAllocationCreateInfo& aci,
	const VkMemoryDedicatedAllocateInfo* dedicated, VKAllocation** allocation)
{
	const uint32_t type = FindMemoryType(req.memoryTypeBits, aci);
	if (type == UINT32_MAX)
		return VK_ERROR_FEATURE_NOT_PRESENT;
	const uint32_t heap = m_memory_properties.memoryTypes[type].heapIndex;
	// With a limit of 256 MiB and 200 MiB in use, a 64 MiB request is refused before the driver is
	// asked. The count covers this allocator's own allocations, not other users of the heap.
	if (m_heap_limits[heap] != VK_WHOLE_SIZE && m_heap_used[heap] + req.size > m_heap_limits[heap])
		return VK_ERROR_OUT_OF_DEVICE_MEMORY;

	VkMemoryAllocateInfo mai = {};
	mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	mai.pNext = dedicated;
	mai.allocationSize = req.size;
	mai.memoryTypeIndex = type;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkResult res = vkAllocateMemory(m_device, &mai, nullptr, &memory);
	if (res != VK_SUCCESS)
		return res;

	VKAllocation* a = new VKAllocation();
	a->memory = memory;
	a->size = req.size;
	a->memory_type = type;
	a->property_flags = m_memory_properties.memoryTypes[type].propertyFlags;
	if (aci.flags & VK_ALLOCATION_MAPPED)
	{
		// The whole block is mapped once and stays mapped until it is freed.
		res = vkMapMemory(m_device, memory, 0, VK_WHOLE_SIZE, 0, &a->mapped);
		if (res != VK_SUCCESS)
		{
			// The heap totals have not changed yet, so undoing the memory and the record is
			// enough.
			vkFreeMemory(m_device, memory, nullptr);
			delete a;
			return res;
		}
	}
	m_heap_used[heap] += req.size;
	m_live_allocations++;
	*allocation = a;
	return VK_SUCCESS;
}

void VKMemoryAllocator::Free(VKAllocation* allocation)
{
	if (!allocation)
		return;
	// Freeing mapped memory unmaps it implicitly.
	vkFreeMemory(m_device, allocation->memory, nullptr);
	// The heap comes from the stored memory type, so the subtraction hits the same counter that
	// Allocate raised.
	m_heap_used[m_memory_properties.memoryTypes[allocation->memory_type].heapIndex] -= allocation->size;
	m_live_allocations--;
	delete allocation;
}

VkResult VKMemoryAllocator::CreateBuffer(const VkBufferCreateInfo& bci, const VKAllocationCreateInfo& aci, VkBuffer* buffer, VKAllocation** allocation)
{
	*buffer = VK_NULL_HANDLE;
	*allocation = nullptr;
	VkResult res = vkCreateBuffer(m_device, &bci, nullptr, buffer);
	if (res != VK_SUCCESS)
		return res;
	VkMemoryRequirements req;
	vkGetBufferMemoryRequirements(m_device, *buffer, &req);
	VkMemoryDedicatedAllocateInfo dedicated = {};
	dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
	dedicated.buffer = *buffer;
	// The flag merely adds the dedicated info to the request; without it the buffer still gets a
	// separate block.
	res = Allocate(req, aci, (aci.flags & VK_ALLOCATION_DEDICATED) ? &dedicated : nullptr, allocation);
	if (res == VK_SUCCESS)
		res = vkBindBufferMemory(m_device, *buffer, (*allocation)->memory, 0);
	if (res != VK_SUCCESS)
	{
		// If Allocate failed, the pointer is still null and Free does nothing; if binding failed,
		// this releases the new block.
		Free(*allocation);
		vkDestroyBuffer(m_device, *buffer, nullptr);
		*buffer = VK_NULL_HANDLE;
		*allocation = nullptr;
	}
	return res;
}

void VKMemoryAllocator::DestroyBuffer(VkBuffer buffer, VKAllocation* allocation)
{
	if (buffer)
		vkDestroyBuffer(m_device, buffer, nullptr);
	Free(allocation);
}

VkResult VKMemoryAllocator::CreateImage(const VkImageCreateInfo& ici, const VKAllocationCreateInfo& aci, VkImage* image, VKAllocation** allocation)
{
	*image = VK_NULL_HANDLE;
	*allocation = nullptr;
	VkResult res = vkCreateImage(m_device, &ici, nullptr, image);
	if (res != VK_SUCCESS)
		return res;
	VkMemoryRequirements req;
	vkGetImageMemoryRequirements(m_device, *image, &req);
	VkMemoryDedicatedAllocateInfo dedicated = {};
	dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
	dedicated.image = *image;
	// Large images are made dedicated without the flag, but both dimensions must reach their
	// threshold; a wide, short image does not qualify.
	const bool use_dedicated = (aci.flags & VK_ALLOCATION_DEDICATED) ||
							   (ici.extent.width >= DEDICATED_WIDTH && ici.extent.height >= DEDICATED_HEIGHT);
	res = Allocate(req, aci, use_dedicated ? &dedicated : nullptr, allocation);
	if (res == VK_SUCCESS)
		res = vkBindImageMemory(m_device, *image, (*allocation)->memory, 0);
	if (res != VK_SUCCESS)
	{
		Free(*allocation);
		vkDestroyImage(m_device, *image, nullptr);
		*image = VK_NULL_HANDLE;
		*allocation = nullptr;
	}
	return res;
}

void VKMemoryAllocator::DestroyImage(VkImage image, VKAllocation* allocation)
{
	if (image)
		vkDestroyImage(m_device, image, nullptr);
	Free(allocation);
}

namespace
{
	// Non-coherent ranges must start and end on the atom size (or end at the end).
	VkMappedMemoryRange AlignedRange(const VKAllocation* a, VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom)
	{
		VkMappedMemoryRange r = {};
		r.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
		r.memory = a->memory;
		r.offset = offset / atom * atom;
		// VK_WHOLE_SIZE is handled first because adding an offset to it would wrap around.
		const VkDeviceSize end = size == VK_WHOLE_SIZE ? a->size : std::min(a->size, offset + size);
		// With atom 64, offset 100 and size 50 in a 1024-byte block, the start drops to 64 and the
		// end rises from 150 to 192, giving size 128. In a 1000-byte block, an end of 980 rounds
		// to 1024, past the block, so VK_WHOLE_SIZE is used.
		const VkDeviceSize aligned_end = (end + atom - 1) / atom * atom;
		r.size = aligned_end >= a->size ? VK_WHOLE_SIZE : aligned_end - r.offset;
		return r;
	}
} // namespace

// Call after CPU writes, while the memory is mapped. Coherent memory needs no flush, and a zero
// size returns early because an aligned offset would yield an empty range, which Vulkan does not
// allow.
VkResult VKMemoryAllocator::FlushAllocation(const VKAllocation* allocation, VkDeviceSize offset, VkDeviceSize size)
{
	if (!allocation || (allocation->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) || size == 0)
		return VK_SUCCESS;
	const VkMappedMemoryRange r = AlignedRange(allocation, offset, size, m_non_coherent_atom_size);
	return vkFlushMappedMemoryRanges(m_device, 1, &r);
}

// The read-side counterpart: call once the GPU has finished writing and before the CPU reads the
// mapped data. Rounding can take in neighbouring bytes, so unflushed CPU writes in the same atoms
// may be lost.
VkResult VKMemoryAllocator::InvalidateAllocation(const VKAllocation* allocation, VkDeviceSize offset, VkDeviceSize size)
{
	if (!allocation || (allocation->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) || size == 0)
		return VK_SUCCESS;
	const VkMappedMemoryRange r = AlignedRange(allocation, offset, size, m_non_coherent_atom_size);
	return vkInvalidateMappedMemoryRanges(m_device, 1, &r);
}
