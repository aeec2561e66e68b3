// The guest heap: a first-fit block list over one range of RDRAM, and the
// reserved area from which guest stacks are carved top-down.
#include "runtime/KW2Runtime.h"

#include <algorithm>
#include <cstring>

namespace
{
	// Guards g_layout alone. rebuildGuestHeap takes it while heapMutex is held, so code holding
	// this mutex must not go on to take heapMutex.
	std::mutex g_layoutMutex;
	GuestMemoryLayout g_layout;

	constexpr uint32_t kRdram = 0x2000000;
	constexpr uint32_t kHeapCeiling = 0x1f00000;
	// The largest multiple of 16 in 32 bits, so a size up to here still fits after roundUp16.
	constexpr uint32_t kMaxSize = 0xfffffff0;

	// Anything but a power of two of at least 16 becomes 16, so callers can use alignment - 1 as a
	// mask: 64 stays 64, while 0, 8 and 24 give 16.
	uint32_t normaliseAlignment(uint32_t alignment)
	{
		if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment < 16)
			return 16;
		return alignment;
	}

	uint32_t roundUp16(uint64_t v) { return static_cast<uint32_t>((v + 15) & ~uint64_t(15)); }

	// Start rounding of the heap rules: modulo 32 MB, up to 16, capped at the ceiling.
	uint32_t heapStartValue(uint32_t v)
	{
		// 0x2100000 wraps to 0x100000, and 0x1f80000 is capped at 0x1f00000. Zero and exact
		// multiples of 32 MB give 0, which callers treat as no start given.
		if (v >= kRdram)
			v %= kRdram;
		return v <= kHeapCeiling ? roundUp16(v) : kHeapCeiling;
	}
} // namespace

void setGuestMemoryLayout(uint32_t heapStart, uint32_t heapEnd, uint32_t stackLow, uint32_t stackHigh)
{
	std::lock_guard<std::mutex> lock(g_layoutMutex);
	g_layout = GuestMemoryLayout{heapStart, heapEnd, stackLow, stackHigh};
}

GuestMemoryLayout guestMemoryLayout()
{
	std::lock_guard<std::mutex> lock(g_layoutMutex);
	return g_layout;
}

// Throws away the block list and begins again with one free block, so earlier allocations are
// forgotten. The caller holds heapMutex.
void KW2Runtime::rebuildGuestHeap(uint32_t start, uint32_t end)
{
	const GuestMemoryLayout layout = guestMemoryLayout();
	uint32_t s;
	uint32_t e;
	// A layout set by the host wins over both arguments and is used without rounding.
	if (layout.heapStart < layout.heapEnd)
	{
		s = layout.heapStart;
		e = layout.heapEnd;
	}
	else
	{
		s = heapStartValue(start);
		if (s == 0)
			s = m_heap.configuredStart ? heapStartValue(m_heap.configuredStart) : 0x100000;
		e = (end >= 1 && end <= kHeapCeiling) ? end : kHeapCeiling;
		// An end at or below the start is dropped: start 0x800000 with end 0x400000 falls back to
		// the configured start and the ceiling. If that is empty too, the heap has no blocks and
		// allocations return 0.
		if (s >= e)
		{
			s = heapStartValue(m_heap.configuredStart);
			e = kHeapCeiling;
		}
		if (s >= e)
			s = e = 0;
	}
	m_heap.blocks.clear();
	if (s < e)
		m_heap.blocks.push_back(GuestHeapBlock{s, e - s, true});
	m_heap.arenaStart = s;
	m_heap.highWater = s;
	m_heap.arenaEnd = e;
	m_heap.built = true;
}

void KW2Runtime::buildHeapOnDemand()
{
	if (!m_heap.built)
		rebuildGuestHeap(m_heap.configuredStart ? m_heap.configuredStart : 0x100000, kHeapCeiling);
}

// First fit: the lowest free block that holds the rounded size at the alignment is split, and 0
// means none did. The caller holds heapMutex and has built the heap.
uint32_t KW2Runtime::allocateGuestBlock(uint32_t size, uint32_t alignment)
{
	if (size == 0 || size > kMaxSize)
		return 0;
	alignment = normaliseAlignment(alignment);
	const uint32_t rounded = roundUp16(size);
	auto& blocks = m_heap.blocks;
	for (size_t i = 0; i < blocks.size(); i++)
	{
		const GuestHeapBlock block = blocks[i];
		if (!block.free)
			continue;
		const uint64_t a = (static_cast<uint64_t>(block.address) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
		const uint64_t blockEnd = static_cast<uint64_t>(block.address) + block.size;
		if (a > 0xffffffffull || a + rounded > blockEnd)
			continue;
		// Up to three pieces replace the block. A free block at 0x100010 of 0x1000 bytes, asked
		// for 0x20 at alignment 0x40, becomes 0x30 free, 0x20 used at 0x100040 and 0xFB0 free.
		std::vector<GuestHeapBlock> pieces;
		if (a > block.address)
			pieces.push_back(GuestHeapBlock{block.address, static_cast<uint32_t>(a - block.address), true});
		pieces.push_back(GuestHeapBlock{static_cast<uint32_t>(a), rounded, false});
		if (a + rounded < blockEnd)
			pieces.push_back(GuestHeapBlock{static_cast<uint32_t>(a + rounded), static_cast<uint32_t>(blockEnd - a - rounded), true});
		// The pieces go in at the same index, so the list stays in address order, which merging
		// and growing in place rely on.
		blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
		blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
		m_heap.highWater = std::max<uint32_t>(m_heap.highWater, static_cast<uint32_t>(a + rounded));
		return static_cast<uint32_t>(a);
	}
	return 0;
}

void KW2Runtime::mergeFreeGuestBlocks()
{
	auto& blocks = m_heap.blocks;
	size_t i = 1;
	while (i < blocks.size())
	{
		GuestHeapBlock& prev = blocks[i - 1];
		const GuestHeapBlock& cur = blocks[i];
		if (prev.free && cur.free && static_cast<uint64_t>(prev.address) + prev.size == cur.address)
		{
			// The index stays put after a merge, so a run of three free neighbours collapses into
			// one block in a single pass.
			prev.size += cur.size;
			blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
		}
		else
		{
			i++;
		}
	}
}

uint32_t KW2Runtime::guestMalloc(uint32_t size, uint32_t alignment)
{
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	buildHeapOnDemand();
	return allocateGuestBlock(size, alignment);
}

uint32_t KW2Runtime::guestCalloc(uint32_t count, uint32_t size, uint32_t alignment)
{
	if (count == 0 || size == 0)
		return 0;
	// The product is taken in 64 bits, so a count and size that overflow 32 bits fail instead of
	// yielding a short block.
	const uint64_t total = static_cast<uint64_t>(count) * size;
	if (total > 0xffffffffull)
		return 0;
	const uint32_t address = guestMalloc(static_cast<uint32_t>(total), alignment);
	if (address != 0)
	{
		uint8_t* ram = memory.rdram();
		const uint64_t offset = address % kRdram;
		if (ram && offset + total <= kRdram)
			std::memset(ram + offset, 0, static_cast<size_t>(total));
	}
	return address;
}

// Addresses are matched modulo 32 MB, so 0x20100000 frees the block at 0x100000. An unknown or
// already free address is ignored. The caller holds heapMutex.
void KW2Runtime::freeLocked(uint32_t address)
{
	const uint32_t key = address % kRdram;
	for (GuestHeapBlock& block : m_heap.blocks)
	{
		if (!block.free && block.address == key)
		{
			block.free = true;
			mergeFreeGuestBlocks();
			// Merging may erase list elements, so the loop must not continue after it.
			return;
		}
	}
}

void KW2Runtime::guestFree(uint32_t address)
{
	if (address == 0)
		return;
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	buildHeapOnDemand();
	freeLocked(address);
}

uint32_t KW2Runtime::guestRealloc(uint32_t address, uint32_t size, uint32_t alignment)
{
	if (address == 0)
	{
		std::lock_guard<std::mutex> lock(m_heap.heapMutex);
		buildHeapOnDemand();
		return allocateGuestBlock(size, alignment);
	}
	if (size == 0)
	{
		// guestFree locks heapMutex itself and the mutex is not recursive, so this has to come
		// before the lock below.
		guestFree(address);
		return 0;
	}
	if (size > kMaxSize)
		return 0;
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	buildHeapOnDemand();
	const uint32_t key = address % kRdram;
	auto& blocks = m_heap.blocks;
	size_t index = blocks.size();
	for (size_t i = 0; i < blocks.size(); i++)
	{
		if (!blocks[i].free && blocks[i].address == key)
		{
			index = i;
			break;
		}
	}
	if (index == blocks.size())
		return 0;
	const uint32_t oldSize = blocks[index].size;
	const uint32_t newSize = roundUp16(size);
	if (newSize == oldSize)
		return address;
	// Shrinking stays in place and frees the tail: a 0x100-byte block cut to 0x41 keeps 0x50 and
	// gives back 0xB0.
	if (newSize < oldSize)
	{
		blocks[index].size = newSize;
		blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(index + 1), GuestHeapBlock{key + newSize, oldSize - newSize, true});
		mergeFreeGuestBlocks();
		return address;
	}
	if (index + 1 < blocks.size())
	{
		GuestHeapBlock& next = blocks[index + 1];
		// A free neighbour that is large enough lends its front, so the address stays the same and
		// no data moves.
		if (next.free && static_cast<uint64_t>(key) + oldSize == next.address
			&& static_cast<uint64_t>(oldSize) + next.size >= newSize)
		{
			const uint32_t grow = newSize - oldSize;
			blocks[index].size = newSize;
			next.address += grow;
			next.size -= grow;
			if (next.size == 0)
				blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index + 1));
			m_heap.highWater = std::max<uint32_t>(m_heap.highWater, key + newSize);
			return address;
		}
	}
	// The new block is found before the old one is released, so on failure the caller's block and
	// data are untouched. The list may have shifted by then, hence the release by key and not by
	// index.
	const uint32_t fresh = allocateGuestBlock(size, alignment);
	if (fresh == 0)
		return 0;
	uint8_t* ram = memory.rdram();
	const uint64_t copy = std::min<uint64_t>(size, oldSize);
	const uint64_t dst = fresh % kRdram;
	if (ram && key + copy <= kRdram && dst + copy <= kRdram)
		std::memmove(ram + dst, ram + key, static_cast<size_t>(copy));
	freeLocked(key);
	return fresh;
}

void KW2Runtime::setupGuestHeap(uint32_t start, uint32_t end)
{
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	uint32_t s = heapStartValue(start);
	if (s == 0)
		s = m_heap.configuredStart ? m_heap.configuredStart : 0x100000;
	m_heap.configuredStart = s;
	rebuildGuestHeap(s, end);
}

uint32_t KW2Runtime::guestHeapBase()
{
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	return m_heap.built ? m_heap.arenaStart : m_heap.configuredStart;
}

uint32_t KW2Runtime::guestHeapEnd()
{
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	return m_heap.built ? m_heap.arenaEnd : m_heap.configuredStart;
}

std::vector<GuestHeapBlock> KW2Runtime::guestHeapBlocks()
{
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	return m_heap.blocks;
}

uint32_t KW2Runtime::guestHeapHighWater()
{
	std::lock_guard<std::mutex> lock(m_heap.heapMutex);
	return m_heap.highWater;
}

// Hands out stacks downwards and returns the top less 16 bytes, not the base: with the top at
// 0x1F00000, a size of 0x4000 returns 0x1EFFFFF0 and moves the top to 0x1EFC000. 0 means no room.
uint32_t KW2Runtime::carveGuestStack(uint32_t size, uint32_t alignment)
{
	if (size == 0)
		return 0;
	alignment = normaliseAlignment(alignment);
	const uint32_t rounded = size > kMaxSize ? 0xffffffffu : roundUp16(size);
	const GuestMemoryLayout layout = guestMemoryLayout();
	std::lock_guard<std::mutex> lock(m_heap.stackMutex);
	// The host's bounds are adopted only while the current ones lie outside them, so later calls
	// do not reset the top and hand out the same stack twice.
	if (layout.stackLow < layout.stackHigh && (m_heap.stackTop > layout.stackHigh || m_heap.stackLow < layout.stackLow))
	{
		m_heap.stackTop = layout.stackHigh;
		m_heap.stackLow = layout.stackLow;
	}
	const uint32_t t = m_heap.stackTop > kRdram ? kRdram : (m_heap.stackTop & ~15u);
	if (rounded < t)
	{
		const uint32_t b = (t - rounded) & ~(alignment - 1);
		if (m_heap.stackLow <= b && b < t)
		{
			m_heap.stackTop = b;
			return t - 16;
		}
	}
	return 0;
}

void KW2Runtime::placeGuestHeapAfterImage(uint32_t start)
{
	{
		std::lock_guard<std::mutex> lock(m_heap.heapMutex);
		// A heap already in use keeps its blocks.
		if (!m_heap.built)
		{
			m_heap.configuredStart = std::min<uint32_t>(start, kHeapCeiling);
			m_heap.arenaStart = m_heap.configuredStart;
			m_heap.arenaEnd = kHeapCeiling;
		}
	}
	std::lock_guard<std::mutex> lock(m_heap.stackMutex);
	// The carving area stays clear of the main thread's stack at its top.
	m_heap.stackLow = std::min<uint32_t>(std::max<uint32_t>(start, kDefaultStackAreaLow), kDefaultStackAreaTop);
	m_heap.stackTop = kDefaultStackAreaTop;
}
