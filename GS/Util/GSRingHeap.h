#pragma once
// Ring allocator of the software renderer's per-draw data: allocations are
// carved in ring order from one pool at a time and freed, from any thread,
// when their last reference goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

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

	// A reference-counted object in the ring: an 8-byte header (block size,
	// reference count) sits before it. The holder that drops the last
	// reference destroys the object in place and frees the block.
	template <class T>
	class SharedPtr
	{
	public:
		SharedPtr() = default;
		SharedPtr(const SharedPtr& o)
			: m_ptr(o.m_ptr)
		{
			if (m_ptr)
				Count()->fetch_add(1, std::memory_order_relaxed);
		}
		SharedPtr(SharedPtr&& o) noexcept
			: m_ptr(std::exchange(o.m_ptr, nullptr))
		{
		}
		// A pointer to a base class shares the count; the base must start the object.
		template <class U>
		SharedPtr(const SharedPtr<U>& o)
			: m_ptr(o.get())
		{
			if (m_ptr)
				Count()->fetch_add(1, std::memory_order_relaxed);
		}
		SharedPtr& operator=(const SharedPtr& o)
		{
			SharedPtr(o).swap(*this);
			return *this;
		}
		SharedPtr& operator=(SharedPtr&& o) noexcept
		{
			SharedPtr(std::move(o)).swap(*this);
			return *this;
		}
		~SharedPtr() { Release(); }

		// Constructs a T with one reference; alignMask 31 or 63.
		template <class... Args>
		static SharedPtr Make(GSRingHeap& heap, size_t alignMask, Args&&... args)
		{
			const uint32_t blockSize = static_cast<uint32_t>(sizeof(T) + 8);
			uint8_t* header = static_cast<uint8_t*>(heap.Allocate(sizeof(T), alignMask, 8));
			SharedPtr p;
			p.m_ptr = ::new (static_cast<void*>(header + 8)) T(std::forward<Args>(args)...);
			*reinterpret_cast<uint32_t*>(header) = blockSize;
			new (header + 4) std::atomic<uint32_t>(1);
			return p;
		}

		void Release()
		{
			T* p = std::exchange(m_ptr, nullptr);
			if (!p)
				return;
			uint8_t* header = reinterpret_cast<uint8_t*>(p) - 8;
			if (reinterpret_cast<std::atomic<uint32_t>*>(header + 4)->fetch_sub(1, std::memory_order_acq_rel) == 1)
			{
				const uint32_t size = *reinterpret_cast<uint32_t*>(header);
				p->~T();
				GSRingHeap::Free(header, size);
			}
		}

		uint32_t UseCount() const { return m_ptr ? Count()->load(std::memory_order_relaxed) : 0; }
		void swap(SharedPtr& o) noexcept { std::swap(m_ptr, o.m_ptr); }
		T* get() const { return m_ptr; }
		T* operator->() const { return m_ptr; }
		T& operator*() const { return *m_ptr; }
		explicit operator bool() const { return m_ptr != nullptr; }

	private:
		std::atomic<uint32_t>* Count() const
		{
			return reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<uint8_t*>(m_ptr) - 4);
		}
		T* m_ptr = nullptr;
	};

private:
	void* TryAllocate(Pool* pool, size_t size, size_t alignMask, size_t prefix);
	Pool* m_pool;
};
