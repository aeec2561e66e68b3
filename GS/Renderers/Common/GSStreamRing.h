#pragma once
// The space keeping of a mapped upload ring whose earlier writes the GPU gives
// back fence by fence: where a reservation fits without waiting, and which
// tracked fence to wait for when it does not. A ring that tells full from
// empty by its positions alone keeps a gap of one byte short of the GPU's.

#include <cstdint>
#include <deque>
#include <utility>

class GSStreamRing
{
public:
	uint32_t GetCurrentOffset() const { return m_current_offset; }
	uint32_t GetCurrentSpace() const { return m_current_space; }
	uint32_t GetGPUPosition() const { return m_current_gpu_position; }
	uint8_t* GetCurrentHostPointer() const { return m_host_pointer + m_current_offset; }

protected:
	using FenceList = std::deque<std::pair<uint64_t, uint32_t>>;

	explicit GSStreamRing(uint32_t gap) : m_gap(gap) {}

	static uint32_t AlignUp(uint32_t x, uint32_t alignment)
	{
		return alignment <= 1 ? x : static_cast<uint32_t>((uint64_t{x} + alignment - 1) / alignment * alignment);
	}

	// Room for a reservation: at_end bytes from the write position to the end
	// of the buffer, or required bytes before the GPU's position. Waits for
	// the oldest fence that frees enough when neither is free yet; wait(fence)
	// answers whether the wait succeeded. The fence being recorded now cannot
	// be waited for.
	template <typename Wait>
	bool ReserveSpace(uint64_t at_end, uint64_t required, uint32_t alignment, uint64_t current_fence, Wait&& wait)
	{
		if (TakeFreeSpace(at_end, required, alignment))
			return true;
		if (required > m_size || !WaitForClearSpace(static_cast<uint32_t>(required), current_fence, wait))
			return false;
		const uint32_t aligned = AlignUp(m_current_offset, alignment);
		m_current_space -= aligned - m_current_offset;
		m_current_offset = aligned;
		return true;
	}

	// Moves the GPU's position past every fence that has completed; true when any had.
	bool ReleaseCompletedFences(uint64_t completed);

	uint32_t m_size = 0;
	uint32_t m_current_offset = 0;
	uint32_t m_current_space = 0;
	uint32_t m_current_gpu_position = 0;
	uint8_t* m_host_pointer = nullptr;
	// The GPU's position moved since the last reservation looked for space.
	bool m_gpu_moved = false;

	// (fence, offset): once the fence completes, the GPU is done with all before the offset.
	FenceList m_tracked_fences;

private:
	struct ClearSpace
	{
		uint32_t offset = 0;
		uint32_t space = 0;
		uint32_t gpu_position = 0;
	};

	bool TakeFreeSpace(uint64_t at_end, uint64_t required, uint32_t alignment);
	// The first tracked fence whose completion leaves num_bytes free, and the space it leaves.
	FenceList::iterator FindClearSpace(uint32_t num_bytes, ClearSpace& space);
	void TakeClearSpace(FenceList::iterator it, const ClearSpace& space);

	template <typename Wait>
	bool WaitForClearSpace(uint32_t num_bytes, uint64_t current_fence, Wait& wait)
	{
		ClearSpace space;
		const FenceList::iterator it = FindClearSpace(num_bytes, space);
		if (it == m_tracked_fences.end() || it->first == current_fence || !wait(it->first))
			return false;
		TakeClearSpace(it, space);
		return true;
	}

	const uint32_t m_gap;
};
