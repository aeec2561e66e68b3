/*
 * Checks the guest heap's allocation, freeing and resizing, the limits a memory layout sets, and
 * the carving of thread stacks. The random test sends the same requests to the runtime and to a
 * simple model that also takes the first gap that fits, so addresses must agree exactly. After a
 * step, the runtime's block list must cover the heap without holes and hold the same used blocks
 * as the model.
 */
#include "runtime/KW2Runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace
{
	// Reference first-fit allocator over explicit used ranges.
	struct ModelHeap
	{
		uint32_t start = 0;
		uint32_t end = 0;
		std::map<uint32_t, uint32_t> used; // address -> size

		static uint32_t align(uint32_t a)
		{
			// Zero, values below 16 and values that are not a power of two all become 16: 24 gives
			// 16, 64 stays 64.
			return (a == 0 || (a & (a - 1)) || a < 16) ? 16 : a;
		}
		uint32_t malloc(uint32_t size, uint32_t alignment)
		{
			// Above this limit, rounding up to 16 would pass 32 bits.
			if (size == 0 || size > 0xfffffff0u)
				return 0;
			const uint64_t rounded = (uint64_t(size) + 15) & ~uint64_t(15);
			const uint64_t al = align(alignment);
			uint64_t gapStart = start;
			// Returns the aligned start if the block ends within the gap, else 0. Zero can mean
			// failure because the heap does not start at address 0.
			auto tryGap = [&](uint64_t gapEnd) -> uint32_t {
				const uint64_t a = (gapStart + al - 1) & ~(al - 1);
				return (a + rounded <= gapEnd) ? static_cast<uint32_t>(a) : 0;
			};
			// The map is sorted by address, so the gaps come up from lowest to highest, as first
			// fit needs.
			for (const auto& [addr, sz] : used)
			{
				if (const uint32_t a = tryGap(addr))
					return used[a] = static_cast<uint32_t>(rounded), a;
				gapStart = uint64_t(addr) + sz;
			}
			if (const uint32_t a = tryGap(end))
				return used[a] = static_cast<uint32_t>(rounded), a;
			return 0;
		}
	};

	void checkInvariants(KW2Runtime& rt, const ModelHeap& model)
	{
		const std::vector<GuestHeapBlock> blocks = rt.guestHeapBlocks();
		ASSERT_FALSE(blocks.empty());
		EXPECT_EQ(blocks.front().address, model.start);
		EXPECT_EQ(uint64_t(blocks.back().address) + blocks.back().size, model.end);
		std::map<uint32_t, uint32_t> used;
		for (size_t i = 0; i < blocks.size(); i++)
		{
			ASSERT_GT(blocks[i].size, 0u);
			if (i > 0)
			{
				ASSERT_EQ(uint64_t(blocks[i - 1].address) + blocks[i - 1].size, blocks[i].address) << "gap or overlap";
				// Two free neighbours must have been merged, or a request that fits both together
				// would fail.
				ASSERT_FALSE(blocks[i - 1].free && blocks[i].free) << "unmerged free blocks";
			}
			if (!blocks[i].free)
				used[blocks[i].address] = blocks[i].size;
		}
		EXPECT_EQ(used, model.used);
	}
} // namespace

TEST(GuestHeap, EdgeCases)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	EXPECT_EQ(rt.guestMalloc(1, 0), 0x100000u);
	// The first block ends at 0x100010; aligning to 64 skips to 0x100040 and leaves 0x30 free
	// bytes between them.
	EXPECT_EQ(rt.guestMalloc(1, 64), 0x100040u);
	std::vector<GuestHeapBlock> b = rt.guestHeapBlocks();
	ASSERT_GE(b.size(), 3u);
	EXPECT_TRUE(b[1].free);
	EXPECT_EQ(b[1].address, 0x100010u);
	EXPECT_EQ(b[1].size, 0x30u);
	rt.guestFree(0x80100000); // kseg0 alias of the first block
	EXPECT_TRUE(rt.guestHeapBlocks()[0].free);
	rt.guestFree(0x12345670); // no such block: ignored
	// The product is 2^32, which wraps to 0 in 32 bits; the call must fail rather than return a
	// tiny block.
	EXPECT_EQ(rt.guestCalloc(0x10000, 0x10000, 16), 0u);
	EXPECT_EQ(rt.guestMalloc(0xfffffff1, 16), 0u);

	// Calloc zero-fills; realloc shrinks in place and grows into a free neighbour.
	const uint32_t c = rt.guestMalloc(64, 16);
	// The bytes are made non-zero first, so that calloc getting the same block back proves that it
	// clears it.
	std::memset(rt.memory.rdram() + c, 0xEE, 64);
	rt.guestFree(c);
	const uint32_t z = rt.guestCalloc(4, 16, 16);
	EXPECT_EQ(z, c);
	EXPECT_EQ(rt.memory.rdram()[z + 63], 0);
	EXPECT_EQ(rt.guestRealloc(z, 16, 16), z);
	EXPECT_EQ(rt.guestRealloc(z, 48, 16), z);
	EXPECT_EQ(rt.guestRealloc(z, 0, 16), 0u);
}

TEST(GuestHeap, SetupAndLayout)
{
	{
		KW2Runtime rt;
		rt.setupGuestHeap(0, 0);
		EXPECT_EQ(rt.guestHeapBase(), 0x100000u);
		EXPECT_EQ(rt.guestHeapEnd(), 0x1f00000u);
		rt.setupGuestHeap(0x80200008, 0x300000);
		// The 0x80000000 segment bits are dropped and 0x200008 is rounded up to the next multiple
		// of 16.
		EXPECT_EQ(rt.guestHeapBase(), 0x200010u);
		EXPECT_EQ(rt.guestHeapEnd(), 0x300000u);
	}
	// The layout applies to every runtime created later, so it is set back to zeros at the end.
	setGuestMemoryLayout(0x400000, 0x800000, 0x1e00000, 0x1e10000);
	{
		KW2Runtime rt;
		rt.setupGuestHeap(0x200000, 0x300000); // the layout wins
		EXPECT_EQ(rt.guestHeapBase(), 0x400000u);
		EXPECT_EQ(rt.guestHeapEnd(), 0x800000u);
		EXPECT_EQ(rt.carveGuestStack(0x4000, 16), 0x1e0fff0u);
	}
	setGuestMemoryLayout(0, 0, 0, 0);
}

TEST(GuestHeap, CarvedStacksStayClearOfFixedBlocks)
{
	KW2Runtime rt;
	// Without a layout the area lies between the boot-mode table and the main
	// thread's stack below 0x1fffff0.
	EXPECT_EQ(rt.carveGuestStack(0x4000, 16), kDefaultStackAreaTop - 16);
	EXPECT_EQ(rt.carveGuestStack(0x4000, 16), kDefaultStackAreaTop - 0x4000 - 16);
	uint32_t lowest = 0xffffffff;
	for (;;)
	{
		const uint32_t sp = rt.carveGuestStack(0x4000, 16);
		if (sp == 0)
			break;
		// The returned pointer is 16 below the top of its stack, so the bottom is sp + 16 -
		// 0x4000.
		lowest = std::min(lowest, sp + 16 - 0x4000);
	}
	EXPECT_GE(lowest, 0x1f31000u); // above the TLS blocks and the boot-mode table
	// The last stack ends exactly at the low limit, so the area is a whole number of 0x4000-byte
	// stacks.
	EXPECT_EQ(lowest, kDefaultStackAreaLow);
	EXPECT_EQ(rt.carveGuestStack(0, 16), 0u);
}

TEST(GuestHeap, RandomisedAgainstReference)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	rt.setupGuestHeap(0x100000, 0x140000);
	ModelHeap model;
	model.start = 0x100000;
	model.end = 0x140000;
	// The fixed seed repeats the same steps on each run, so a reported step number can be
	// reproduced.
	std::mt19937 rng(99);
	std::map<uint32_t, uint8_t> fill; // address -> marker byte
	const uint32_t alignments[] = {0, 1, 16, 24, 64, 256, 4096};
	for (int step = 0; step < 3000; step++)
	{
		const uint32_t op = rng() % 10;
		// Half of the steps allocate, three in ten free and two in ten resize; with nothing in
		// use, a step always allocates.
		if (op < 5 || model.used.empty())
		{
			const uint32_t size = 1 + rng() % 4000;
			const uint32_t al = alignments[rng() % 7];
			const uint32_t expected = model.malloc(size, al);
			ASSERT_EQ(rt.guestMalloc(size, al), expected) << "step " << step;
			if (expected)
			{
				const uint8_t m = static_cast<uint8_t>(rng());
				std::memset(rt.memory.rdram() + expected, m, model.used[expected]);
				fill[expected] = m;
			}
		}
		else
		{
			auto it = model.used.begin();
			std::advance(it, rng() % model.used.size());
			const uint32_t addr = it->first;
			const uint32_t oldSize = it->second;
			if (op < 8)
			{
				rt.guestFree(addr);
				model.used.erase(it);
				fill.erase(addr);
			}
			else
			{
				const uint32_t size = 1 + rng() % 6000;
				const uint32_t result = rt.guestRealloc(addr, size, 16);
				if (result == 0)
					continue;
				const uint32_t keep = std::min<uint32_t>(size, oldSize);
				for (uint32_t i = 0; i < keep; i += 97)
					ASSERT_EQ(rt.memory.rdram()[result + i], fill[addr]) << "contents lost";
				const uint8_t m = fill[addr];
				// The model does not predict where a resized block goes; it takes over the
				// runtime's address, and the check below finds any overlap.
				model.used.erase(addr);
				fill.erase(addr);
				model.used[result] = (size + 15) & ~15u;
				fill[result] = m;
				std::memset(rt.memory.rdram() + result, m, model.used[result]);
			}
		}
		checkInvariants(rt, model);
		// A fatal failure inside checkInvariants leaves only that function, so the loop has to
		// stop itself.
		if (HasFatalFailure() || HasNonfatalFailure())
			FAIL() << "at step " << step;
	}
}
