// Ring allocator with reference-counted pools.

#include "GS/Util/GSRingHeap.h"
#include "common/Log.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace
{
	// One unit in the 16-bit counter of quarter q: quarter 2 counts from bit 32.
	constexpr uint64_t QuarterBit(uint32_t q) { return uint64_t(1) << (16 * q); }
} // namespace

GSRingHeap::Pool* GSRingHeap::Pool::Create(uint32_t shift)
{
	const uint64_t size = uint64_t(4) << shift;
	void* mem = std::aligned_alloc(64, size);
	if (!mem)
		throw std::bad_alloc();
	Pool* p = new (mem) Pool;
	// This one is the heap's own reference; each live block adds its length in bytes on top.
	p->refCount.store(1, std::memory_order_relaxed);
	p->quarterUsage.store(0, std::memory_order_relaxed);
	p->size = size;
	p->position = HeaderSize;
	p->shift = shift;
	return p;
}

void GSRingHeap::Pool::Release(uint64_t amount)
{
	if (refCount.fetch_sub(amount, std::memory_order_acq_rel) == amount)
	{
		this->~Pool();
		std::free(this);
	}
}

GSRingHeap::GSRingHeap()
	: m_pool(Pool::Create(FirstShift))
{
}

GSRingHeap::~GSRingHeap()
{
	m_pool->Release(1);
}

void* GSRingHeap::TryAllocate(Pool* pool, size_t size, size_t alignMask, size_t prefix)
{
	const uint64_t need = size + prefix;
	// A block of at most two quarters touches at most three, which Free relies on to find them
	// again.
	if (need > pool->size / 2)
		return nullptr;

	uint64_t start = (pool->position + alignMask + prefix) & ~uint64_t(alignMask);
	// The quarter of the last byte handed out is already entered, so only the quarters after it
	// must be empty. A wrap re-enters quarter 0, which must then be empty too.
	const uint32_t qa = pool->Quarter(pool->position - 1);
	uint32_t qb = pool->Quarter(start + size - 1);
	uint32_t firstNeeded = qa + 1;
	if (qb > 3)
	{
		start = (HeaderSize + alignMask + prefix) & ~uint64_t(alignMask);
		qb = pool->Quarter(start + size - 1);
		firstNeeded = 0;
	}

	// Free only lowers these counters, so a quarter seen empty here stays empty until the add
	// below.
	const uint64_t usage = pool->quarterUsage.load(std::memory_order_acquire);
	for (uint32_t q = firstNeeded; q <= qb; q++)
		if ((usage >> (16 * q)) & 0xFFFF)
			return nullptr;

	const uint64_t blockBegin = start - prefix;
	uint64_t add = QuarterBit(pool->Quarter(blockBegin));
	for (uint32_t q = firstNeeded; q <= qb; q++)
		if (q != pool->Quarter(blockBegin))
			add += QuarterBit(q);
	pool->position = start + size;
	pool->quarterUsage.fetch_add(add, std::memory_order_acq_rel);
	pool->refCount.fetch_add(need, std::memory_order_relaxed);
	uint8_t* block = pool->Base() + blockBegin;
	*reinterpret_cast<Pool**>(block) = pool;
	return block + sizeof(Pool*);
}

void* GSRingHeap::Allocate(size_t size, size_t alignMask, size_t prefix)
{
	prefix += sizeof(Pool*);
	const uint64_t need = size + prefix;
	if (void* p = TryAllocate(m_pool, size, alignMask, prefix))
		return p;

	uint32_t i = m_pool->shift + 1;
	while ((uint64_t(2) << i) < need)
		i++;
	// From shift 24 (64 MiB) on, a full pool is replaced by one of its own size, unless the block
	// needs more than half of that.
	if (i > 24 && i == m_pool->shift + 1 && need <= (uint64_t(2) << m_pool->shift))
	{
		Log::ErrorPrintf("GSRingHeap: Refusing to grow to %umb\n", 4u << (i - 20));
		i--;
	}
	// Created before the old pool is released, so a throw leaves m_pool valid. Blocks still live
	// in the old pool keep it until the last one is freed.
	Pool* fresh = Pool::Create(i);
	m_pool->Release(1);
	m_pool = fresh;
	return TryAllocate(m_pool, size, alignMask, prefix);
}

void GSRingHeap::Free(void* ptr, size_t size)
{
	uint8_t* block = static_cast<uint8_t*>(ptr) - sizeof(Pool*);
	Pool* pool = *reinterpret_cast<Pool**>(block);
	const uint64_t off = static_cast<uint64_t>(block - pool->Base());
	const uint32_t q0 = pool->Quarter(off);
	// The midpoint falls in the middle quarter when a block spans three. size + 8 must equal the
	// need that TryAllocate counted.
	const uint32_t q1 = pool->Quarter(off + (size + 8) / 2);
	const uint32_t q2 = pool->Quarter(off + size + 7);
	uint64_t sub = QuarterBit(q0);
	if (q1 != q0)
		sub += QuarterBit(q1);
	if (q2 != q0 && q2 != q1)
		sub += QuarterBit(q2);
	// The counters go down first, because Release may free the pool that holds them.
	pool->quarterUsage.fetch_sub(sub, std::memory_order_acq_rel);
	pool->Release(size + 8);
}
