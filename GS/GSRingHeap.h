#pragma once
// Ring allocator of the software renderer's per-draw data: allocations are
// carved in ring order from one pool at a time and freed, from any thread,
// when their last reference goes.

#include <atomic>
#include <cstddef>
#include <cstdint>

class GSRingHeap
{
public:
	struct Pool
	{
		std::atomic<uint64_t> refCount;
		std::atomic<uint64_t> quarterUsage; // four 16-bit counters
		uint64_t size;
		uint64_t position;
		uint32_t shift;

		static Pool* Create(uint32_t shift);
		void Release(uint64_t amount);
		uint32_t Quarter(uint64_t offset) const { return static_cast<uint32_t>(offset >> shift); }
		uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
	};

	static constexpr uint64_t HeaderSize = 64;
	static constexpr uint32_t FirstShift = 14;

	GSRingHeap();
	~GSRingHeap();
	GSRingHeap(const GSRingHeap&) = delete;
	GSRingHeap& operator=(const GSRingHeap&) = delete;

	void* Allocate(size_t size, size_t alignMask, size_t prefix);
	static void Free(void* ptr, size_t size);

	const Pool* CurrentPool() const { return m_pool; }

private:
	void* TryAllocate(Pool* pool, size_t size, size_t alignMask, size_t prefix);
	Pool* m_pool;
};
