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
	// The space left of the reservation, kept as its end so that a commit stores the offset alone.
	uint32_t GetCurrentSpace() const { return m_space_end - m_current_offset; }
	size_t GetTrackedFenceCount() const { return m_tracked_fences.size(); }

	// The per-draw path: the common cases inline, the rest through the plain forms.
	bool ReserveMemory(uint32_t num_bytes, uint32_t alignment)
	{
		const uint64_t required = uint64_t{num_bytes} + alignment;
		const uint32_t offset = m_current_offset;
		// Nothing to release: the plain form's free-space cases that need no wait.
		if (required <= m_space_end - offset && m_fences.GetCompletedFenceCounter() < m_release_at) [[likely]]
		{
			const uint32_t aligned = AlignUpFast(offset, alignment);
			// An offset that stays is not stored again: the per-block loop is
			// bound by its memory operations.
			if (aligned != offset)
				m_current_offset = aligned;
			return true;
		}
		return ReserveMemoryPlain(num_bytes, alignment);
	}

	void CommitMemory(uint32_t final_num_bytes)
	{
		const uint32_t offset = m_current_offset;
		if (final_num_bytes <= m_space_end - offset && m_commit_fence == m_fences.GetCurrentFenceCounter()) [[likely]]
		{
			m_current_offset = offset + final_num_bytes;
			m_back_offset = offset + final_num_bytes;
			return;
		}
		CommitMemoryPlain(final_num_bytes);
	}

	// The forms the inline paths stand for, kept whole.
	bool ReserveMemoryPlain(uint32_t num_bytes, uint32_t alignment);
	void CommitMemoryPlain(uint32_t final_num_bytes);

private:
	void UpdateGPUPosition();
	void SyncBackEntry()
	{
		if (m_back)
			m_back->second = m_back_offset;
	}
	// After every change of the fence list, the coherence or the space: its
	// newest entry, the oldest fence and the space's end.
	void TrackFenceList();

	static uint32_t AlignUpFast(uint32_t x, uint32_t alignment)
	{
		if ((alignment & (alignment - 1)) == 0)
			return alignment <= 1 ? x : static_cast<uint32_t>((uint64_t{x} + alignment - 1) & ~uint64_t{alignment - 1});
		return AlignUp(x, alignment);
	}

	// Where the free space ahead of the write position ends: the buffer's end
	// ahead of the GPU, one byte short of it behind. Only the plain forms move
	// the GPU's position, and the inline ones never carry the write position
	// across it, so the inline paths read this and keep no space of their own.
	uint32_t m_space_end = 0;
	// The oldest tracked fence (none: the largest counter) and the newest entry.
	uint64_t m_release_at = UINT64_MAX;
	std::pair<uint64_t, uint32_t>* m_back = nullptr;
	// The newest entry's offset as the inline commits leave it, written into
	// the entry before the plain forms read the list.
	uint32_t m_back_offset = 0;
	// The newest entry's fence while an inline commit may extend it; the
	// largest counter, which no command buffer has, when the list is empty
	// or the memory needs flushing.
	uint64_t m_commit_fence = UINT64_MAX;

	VKCommandFences& m_fences;

	VKAllocation* m_allocation = nullptr;
	VkBuffer m_buffer = VK_NULL_HANDLE;
	bool m_coherent = false;
};
