// Ring heap: pool reuse, growth and release.

#include "GS/Util/GSRingHeap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(GSRingHeap, WrapOntoALiveQuarterMovesToALargerPool)
{
	GSRingHeap heap;
	const GSRingHeap::Pool* first = heap.CurrentPool();
	std::vector<void*> live;
	for (int i = 0; i < 100; i++)
		live.push_back(heap.Allocate(256, 15, 0));
	EXPECT_EQ(heap.CurrentPool(), first);
	EXPECT_EQ(first->size, 65536u);
	// Keep the first block alive and fill the ring: the wrap finds quarter 0 in use.
	for (size_t i = 1; i < live.size(); i++)
		GSRingHeap::Free(live[i], 256);
	for (int i = 0; i < 200 && heap.CurrentPool() == first; i++)
	{
		void* p = heap.Allocate(256, 15, 0);
		if (heap.CurrentPool() == first)
			GSRingHeap::Free(p, 256);
		else
			GSRingHeap::Free(p, 256);
	}
	ASSERT_NE(heap.CurrentPool(), first);
	EXPECT_EQ(heap.CurrentPool()->size, 131072u);
	// The old pool lives on for its last block; freeing it releases the pool.
	GSRingHeap::Free(live[0], 256);
}

TEST(GSRingHeap, LargeRequestGrowsAtOnceAndAlignmentHolds)
{
	GSRingHeap heap;
	void* p = heap.Allocate(40000, 63, 16);
	EXPECT_EQ(heap.CurrentPool()->size, 131072u);
	EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + 16) & 63, 0u);
	GSRingHeap::Free(p, 40000 + 16);
}

TEST(GSRingHeap, FreesFromOtherThreads)
{
	GSRingHeap heap;
	std::vector<void*> blocks;
	for (int i = 0; i < 64; i++)
		blocks.push_back(heap.Allocate(512, 31, 0));
	std::thread t([&] {
		for (void* b : blocks)
			GSRingHeap::Free(b, 512);
	});
	t.join();
	EXPECT_EQ(heap.CurrentPool()->quarterUsage.load(), 0u);
	EXPECT_EQ(heap.CurrentPool()->refCount.load(), 1u);
}
