#pragma once
// A ring buffer in mapped host-visible memory for per-draw data. Space is
// reused once the GPU has finished with it, which the buffer learns from the
// fence counter of each command buffer that read from it.

#include "GS/Renderers/Vulkan/VKMemoryAllocator.h"

#include <cstdint>
#include <deque>
#include <utility>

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

class VKStreamBuffer
{
public:
	explicit VKStreamBuffer(VKCommandFences& fences) : m_fences(fences) {}
	VKStreamBuffer(const VKStreamBuffer&) = delete;
	VKStreamBuffer& operator=(const VKStreamBuffer&) = delete;
	~VKStreamBuffer();

	bool Create(VkBufferUsageFlags usage, uint32_t size);
	void Destroy(bool defer);

	bool IsValid() const { return m_buffer != VK_NULL_HANDLE; }
	VkBuffer GetBuffer() const { return m_buffer; }
	uint32_t GetCurrentOffset() const { return m_current_offset; }
	uint32_t GetCurrentSpace() const { return m_current_space; }
	uint32_t GetCurrentSize() const { return m_size; }
	uint32_t GetGPUPosition() const { return m_current_gpu_position; }
	uint8_t* GetCurrentHostPointer() const { return m_host_pointer + m_current_offset; }
	size_t GetTrackedFenceCount() const { return m_tracked_fences.size(); }

	bool ReserveMemory(uint32_t num_bytes, uint32_t alignment);
	void CommitMemory(uint32_t final_num_bytes);

private:
	void UpdateGPUPosition();
	bool WaitForClearSpace(uint32_t num_bytes);

	VKCommandFences& m_fences;
	uint32_t m_size = 0;
	uint32_t m_current_offset = 0;
	uint32_t m_current_space = 0;
	uint32_t m_current_gpu_position = 0;

	VKAllocation* m_allocation = nullptr;
	VkBuffer m_buffer = VK_NULL_HANDLE;
	uint8_t* m_host_pointer = nullptr;
	bool m_coherent = false;

	// (fence counter, offset): once the counter completes, all before offset is consumed.
	std::deque<std::pair<uint64_t, uint32_t>> m_tracked_fences;
};
