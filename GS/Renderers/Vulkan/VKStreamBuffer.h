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
	// Read on every reservation and commit: fields the owner keeps up to date, not calls.
	// The counter of the command buffer being recorded.
	uint64_t GetCurrentFenceCounter() const { return m_current_fence_counter; }
	uint64_t GetCompletedFenceCounter() const { return m_completed_fence_counter; }
	virtual void WaitForFenceCounter(uint64_t counter) = 0;
	// Destroyed once the current command buffer has completed.
	virtual void DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation) = 0;

protected:
	uint64_t m_current_fence_counter = 0;
	uint64_t m_completed_fence_counter = 0;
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

	// The per-draw path: the common cases inline, the rest through the plain forms.
	bool ReserveMemory(uint32_t num_bytes, uint32_t alignment)
	{
		const uint64_t required = uint64_t{num_bytes} + alignment;
		const uint32_t offset = m_current_offset;
		// Ahead of the GPU the space runs to the end, behind it to one byte short of it.
		const uint32_t limit = offset >= m_current_gpu_position ? m_size : m_current_gpu_position - 1;
		// Nothing to release: the plain form's free-space cases that need no wait.
		if (required <= limit - offset && m_fences.GetCompletedFenceCounter() < m_release_at) [[likely]]
		{
			const uint32_t aligned = AlignUpFast(offset, alignment);
			// An offset that stays is not stored again, so the next commit
			// reads the previous commit's store and no store of ours.
			if (aligned != offset)
				m_current_offset = aligned;
			m_current_space = limit - aligned;
			return true;
		}
		return ReserveMemoryPlain(num_bytes, alignment);
	}

	void CommitMemory(uint32_t final_num_bytes)
	{
		if (final_num_bytes <= m_current_space && m_commit_fence == m_fences.GetCurrentFenceCounter()) [[likely]]
		{
			m_current_space = ScalarUpdate(m_current_space - final_num_bytes);
			m_current_offset += final_num_bytes;
			m_back->second = m_current_offset;
			return;
		}
		CommitMemoryPlain(final_num_bytes);
	}

	// The forms the inline paths stand for, kept whole.
	bool ReserveMemoryPlain(uint32_t num_bytes, uint32_t alignment);
	void CommitMemoryPlain(uint32_t final_num_bytes);

private:
	void UpdateGPUPosition();
	// After every change of the fence list or the coherence: its newest entry and the oldest fence.
	void TrackFenceList();

	// The reservation stores the offset and the space one by one; updated as
	// one 8-byte load and add, the commit would wait on both stores every time.
	static uint32_t ScalarUpdate(uint32_t v)
	{
		__asm__("" : "+r"(v));
		return v;
	}

	static uint32_t AlignUpFast(uint32_t x, uint32_t alignment)
	{
		if ((alignment & (alignment - 1)) == 0)
			return alignment <= 1 ? x : static_cast<uint32_t>((uint64_t{x} + alignment - 1) & ~uint64_t{alignment - 1});
		return AlignUp(x, alignment);
	}

	// The oldest tracked fence (none: the largest counter) and the newest entry.
	uint64_t m_release_at = UINT64_MAX;
	std::pair<uint64_t, uint32_t>* m_back = nullptr;
	// The newest entry's fence while an inline commit may extend it; the
	// largest counter, which no command buffer has, when the list is empty
	// or the memory needs flushing.
	uint64_t m_commit_fence = UINT64_MAX;

	VKCommandFences& m_fences;

	VKAllocation* m_allocation = nullptr;
	VkBuffer m_buffer = VK_NULL_HANDLE;
	bool m_coherent = false;
};
