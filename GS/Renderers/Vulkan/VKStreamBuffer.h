#pragma once
// A ring buffer in mapped host-visible memory for per-draw data. Space is
// reused once the GPU has finished with it, which the buffer learns from the
// fence counter of each command buffer that read from it.

#include "GS/Renderers/Common/GSStreamRing.h"
#include "GS/Renderers/Vulkan/VKMemoryAllocator.h"

#include <cstdint>

// What a stream buffer needs of the device that submits its command buffers.
class VKCommandFences
{
public:
	virtual ~VKCommandFences() = default;
	virtual VKMemoryAllocator& GetAllocator() = 0;
	// The counter of the command buffer being recorded.
	virtual uint64_t GetCurrentFenceCounter() const = 0;
	virtual uint64_t GetCompletedFenceCounter() const = 0;
	virtual void WaitForFenceCounter(uint64_t counter) = 0;
	// Destroyed once the current command buffer has completed.
	virtual void DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation) = 0;
};

// One byte stays free before the GPU's position, so that equal positions mean an empty ring.
class VKStreamBuffer : public GSStreamRing
{
public:
	explicit VKStreamBuffer(VKCommandFences& fences) : GSStreamRing(1), m_fences(fences) {}
	VKStreamBuffer(const VKStreamBuffer&) = delete;
	VKStreamBuffer& operator=(const VKStreamBuffer&) = delete;
	~VKStreamBuffer();

	bool Create(VkBufferUsageFlags usage, uint32_t size);
	void Destroy(bool defer);

	bool IsValid() const { return m_buffer != VK_NULL_HANDLE; }
	VkBuffer GetBuffer() const { return m_buffer; }
	uint32_t GetCurrentSize() const { return m_size; }
	size_t GetTrackedFenceCount() const { return m_tracked_fences.size(); }

	bool ReserveMemory(uint32_t num_bytes, uint32_t alignment);
	void CommitMemory(uint32_t final_num_bytes);

private:
	void UpdateGPUPosition();

	VKCommandFences& m_fences;

	VKAllocation* m_allocation = nullptr;
	VkBuffer m_buffer = VK_NULL_HANDLE;
	bool m_coherent = false;
};
