/*
 * Hands out pieces of one mapped buffer as a ring that the CPU fills and the GPU reads. A
 * reservation finds room, waiting on fences if it must, and a commit then advances the write
 * offset and records it under the current fence counter. Once a fence completes, the space
 * recorded under it can be used again. Values derived from the offsets and the fence list are
 * refreshed by TrackFenceList after each change.
 */
#include "GS/Renderers/Vulkan/VKStreamBuffer.h"

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"

#include "common/Assertions.h"
#include "common/Log.h"

VKStreamBuffer::~VKStreamBuffer()
{
	if (m_buffer)
		Destroy(true);
}

bool VKStreamBuffer::Create(VkBufferUsageFlags usage, uint32_t size)
{
	VkBufferCreateInfo bci = {};
	bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	bci.size = size;
	bci.usage = usage;
	bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	VKAllocationCreateInfo aci;
	aci.flags = VK_ALLOCATION_MAPPED;
	aci.usage = VKMemoryUsage::CPUToGPU;
	aci.preferred_flags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

	VkBuffer buffer = VK_NULL_HANDLE;
	VKAllocation* allocation = nullptr;
	const VkResult res = m_fences.GetAllocator().CreateBuffer(bci, aci, &buffer, &allocation);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("Create", res, "vkCreateBuffer failed: ");
		return false;
	}
	// The old buffer is let go only after the new one exists, so a failed Create leaves it usable.
	// Destruction is deferred because the GPU may still be reading it.
	if (m_buffer)
		Destroy(true);

	m_size = size;
	m_current_offset = 0;
	m_current_gpu_position = 0;
	// Swapping with an empty list also frees the old list's storage.
	FenceList().swap(m_tracked_fences);
	m_allocation = allocation;
	m_buffer = buffer;
	m_host_pointer = static_cast<uint8_t*>(allocation->mapped);
	m_coherent = (allocation->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
	TrackFenceList();
	return true;
}

void VKStreamBuffer::Destroy(bool defer)
{
	if (m_buffer)
	{
		if (defer)
			m_fences.DeferBufferDestruction(m_buffer, m_allocation);
		else
			m_fences.GetAllocator().DestroyBuffer(m_buffer, m_allocation);
	}
	m_size = 0;
	m_current_offset = 0;
	m_current_gpu_position = 0;
	FenceList().swap(m_tracked_fences);
	TrackFenceList();
	m_buffer = VK_NULL_HANDLE;
	m_allocation = nullptr;
	m_host_pointer = nullptr;
}

bool VKStreamBuffer::ReserveMemoryPlain(uint32_t num_bytes, uint32_t alignment)
{
	// 64-bit so that a request near 4 GiB cannot wrap below the size.
	const uint64_t required = uint64_t{num_bytes} + alignment;
	// Alignment is added in full as the worst case: 1000 bytes at 256 need 1256, so a 1200-byte
	// buffer refuses them.
	if (required > m_size)
	{
		Log::ErrorFmt("Attempting to allocate {} bytes from a {} byte stream buffer", num_bytes, m_size);
		ReportAssertionFailure(AssertionSource::VKStreamBuffer, 118, "VKStreamBuffer::ReserveMemory", "Stream buffer overflow");
		return false;
	}

	m_current_space = GetCurrentSpace();
	SyncBackEntry();
	// Takes back finished space first, before ReserveSpace looks for room or waits.
	UpdateGPUPosition();

	const bool ok = ReserveSpace(required, required, alignment, m_fences.GetCurrentFenceCounter(), [this](uint64_t counter) {
		m_fences.WaitForFenceCounter(counter);
		return true;
	});
	TrackFenceList();
	return ok;
}

void VKStreamBuffer::CommitMemoryPlain(uint32_t final_num_bytes)
{
	m_current_space = GetCurrentSpace();
	SyncBackEntry();
	// Never past what was reserved: the mapped range ends there.
	if (final_num_bytes > m_current_space)
	{
		ReportAssertionFailure(AssertionSource::VKStreamBuffer, 0, "VKStreamBuffer::CommitMemory", "Committing more than was reserved");
		final_num_bytes = m_current_space;
	}
	// Memory that isn't coherent needs a flush before the GPU sees the writes. It comes before the
	// offset moves, as the written range starts there.
	if (!m_coherent)
		m_fences.GetAllocator().FlushAllocation(m_allocation, m_current_offset, final_num_bytes);
	m_current_offset += final_num_bytes;
	m_current_space -= final_num_bytes;

	const uint64_t counter = m_fences.GetCurrentFenceCounter();
	// Commits under one fence share an entry: ends of 256 and 512 at counter 7 leave just (7,
	// 512).
	if (!m_tracked_fences.empty() && m_tracked_fences.back().first == counter)
		m_tracked_fences.back().second = m_current_offset;
	else
		m_tracked_fences.emplace_back(counter, m_current_offset);
	TrackFenceList();
}

void VKStreamBuffer::TrackFenceList()
{
	// With size 1000, offset 600 and GPU position 200, space runs to 1000. At offset 100 it stops
	// at 199, because equal positions would look like an empty ring.
	m_space_end = m_current_offset >= m_current_gpu_position ? m_size : m_current_gpu_position - 1;
	m_release_at = m_tracked_fences.empty() ? UINT64_MAX : m_tracked_fences.front().first;
	m_back = m_tracked_fences.empty() ? nullptr : &m_tracked_fences.back();
	m_back_offset = m_back ? m_back->second : 0;
	m_commit_fence = m_back && m_coherent ? m_back->first : UINT64_MAX;
}

void VKStreamBuffer::UpdateGPUPosition()
{
	// With the two positions equal after a release, nothing is in flight, so writing restarts at 0
	// with the whole size in one piece.
	if (ReleaseCompletedFences(m_fences.GetCompletedFenceCounter()) && m_current_offset == m_current_gpu_position)
	{
		m_current_space = m_size;
		m_current_offset = 0;
		m_current_gpu_position = 0;
	}
}
