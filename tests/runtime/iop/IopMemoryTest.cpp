/*
 * Checks IOP memory and its heap by address arithmetic: where blocks land, which ranges count as
 * written, and how the interrupt and DMA registers react to writes. The heap belongs to the memory
 * object, and allocating or freeing changes the same written marks that range checks read. Heap
 * settings come from environment switches set before the memory is created. SPU2 hooks are global
 * to the process, so tests that depend on them set them first.
 */
#include "runtime/iop/IopMemory.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

using namespace kw2x::iop;
using namespace kw2x::iop::detail;

namespace
{
	// Holds a switch for one scope. The destructor unsets it rather than restoring an earlier
	// value, and it keeps the name's pointer, so the name has to outlive the guard.
	struct EnvGuard
	{
		const char* name;
		explicit EnvGuard(const char* n, const char* v) : name(n) { envsw::set(n, v); }
		~EnvGuard() { envsw::unset(name); }
	};
} // namespace

TEST(IopHeap, FirstFitWithAndWithoutReuse)
{
	{
		IopMemory mem;
		IopHeap& heap = mem.heap();
		EXPECT_EQ(heap.allocate(1, 0), 0x120000u);
		// Sizes are rounded up to 16 bytes, so a one-byte block pushes the next one to 0x120010.
		EXPECT_EQ(heap.allocate(1, 0), 0x120010u);
		EXPECT_TRUE(heap.free(0x120000));
		EXPECT_EQ(heap.allocate(16, 0), 0x120000u);
		EXPECT_FALSE(heap.free(0x120004)); // starts no block
	}
	{
		EnvGuard reuse("KW2X_IOP_HEAP_REUSE", "0");
		IopMemory mem;
		IopHeap& heap = mem.heap();
		EXPECT_EQ(heap.allocate(1, 0), 0x120000u);
		EXPECT_EQ(heap.allocate(1, 0), 0x120010u);
		heap.free(0x120000);
		// With reuse off, the freed gap at 0x120000 is passed over and the block goes after the
		// last one.
		EXPECT_EQ(heap.allocate(16, 0), 0x120020u);
	}
}

TEST(IopHeap, AlignmentFixedPlacementAndHugeSizes)
{
	IopMemory mem;
	IopHeap& heap = mem.heap();
	ASSERT_EQ(heap.allocate(16, 0), 0x120000u);
	// The first block ends at 0x120010, and the next multiple of 0x100 is 0x120100.
	EXPECT_EQ(heap.allocate(16, 0x100), 0x120100u);
	EXPECT_EQ(heap.allocate(16, 0, 0x11FFF0u), 0u);   // below the heap
	EXPECT_EQ(heap.allocate(16, 0, 0x12010Fu), 0u);   // one byte over a block
	EXPECT_EQ(heap.allocate(16, 0, 0x140000u), 0x140000u);
	// Allocating marks the block as written, although nothing has been stored there; freeing takes
	// the mark away again.
	EXPECT_TRUE(mem.isRangeWritten(0x140000, 16));
	// A size near 4 GiB must not wrap to a small block.
	const size_t before = heap.blocks().size();
	// Rounding 0xFFFFFFF8 up to a multiple of 16 in 32 bits would give 0.
	EXPECT_EQ(heap.allocate(0xFFFFFFF8u, 16), 0u);
	EXPECT_EQ(heap.allocate(0xFFFFFFF8u, 16, 0x150000u), 0u);
	EXPECT_EQ(heap.blocks().size(), before);
	heap.free(0x140000);
	EXPECT_FALSE(mem.isRangeWritten(0x140000, 1));
}

TEST(IopHeap, HeapEndSetting)
{
	{
		// The value is read as hexadecimal without a prefix.
		EnvGuard end("KW2X_IOP_HEAP_END", "1F0000");
		IopMemory mem;
		EXPECT_EQ(mem.heap().heapEnd(), 0x1F0000u);
	}
	{
		EnvGuard end("KW2X_IOP_HEAP_END", "150000");
		IopMemory mem;
		EXPECT_EQ(mem.heap().heapEnd(), 0x150000u);
		// 0x30000 bytes is exactly the distance from 0x120000 to 0x150000, so this block fills the
		// heap and nothing is left.
		EXPECT_EQ(mem.heap().allocate(0x30000, 16), 0x120000u);
		EXPECT_EQ(mem.heap().allocate(16, 16), 0u);
		EXPECT_EQ(mem.heap().maxFreeBlock(), 0u);
	}
}

TEST(IopHeap, FreeSpaceWalk)
{
	IopMemory mem;
	IopHeap& heap = mem.heap();
	heap.allocate(0x100, 0, 0x130000u);
	// The block splits the free space into 0x10000 bytes below and 0xBFF00 above. The largest
	// piece is the upper one, while the total counts both.
	EXPECT_EQ(heap.maxFreeBlock(), 0x1F0000u - 0x130100u);
	EXPECT_EQ(heap.totalFree(), 0x1F0000u - 0x120000u - 0x100u);
	// The last byte of a block still belongs to it; the address after it does not.
	EXPECT_EQ(heap.findBlock(0x1300FF)->start, 0x130000u);
	EXPECT_FALSE(heap.findBlock(0x130100));
}

TEST(IopMemory, InterruptControllerAndRegisterReads)
{
	IopMemory mem;
	mem.raiseInterruptStatus(0x30);
	// Writing the status register ANDs it: one bits keep a pending interrupt and zero bits
	// acknowledge it. 0xFFFFFFEF clears bit 4 and leaves 0x20.
	mem.write32(kIopIStat, 0xFFFFFFFF);
	EXPECT_EQ(mem.iStat(), 0x30u);
	mem.write32(kIopIStat, 0xFFFFFFEF);
	EXPECT_EQ(mem.iStat(), 0x20u);
	mem.write32(kIopIStat, 0);
	EXPECT_EQ(mem.iStat(), 0u);
	// 6 has bit 0 clear, and the other bits are not kept.
	mem.write32(kIopICtrl, 6);
	EXPECT_EQ(mem.iCtrl(), 0u);
	mem.write32(kIopIMask, 0x1234ABCD);
	// The same register through its uncached address. Byte reads are little-endian, so offset 1
	// gives 0xAB.
	EXPECT_EQ(mem.read32(0xBF801074), 0x1234ABCDu);
	EXPECT_EQ(mem.read8(0x1F801075), 0xABu);
}

TEST(IopMemory, BlockAccessBounds)
{
	IopMemory mem;
	uint8_t buf[16] = {};
	// From 0x1FFFF8 sixteen bytes would end at 0x200008. Starting eight lower, the block ends
	// exactly at the end of RAM.
	EXPECT_FALSE(mem.readBlock(0x1FFFF8, buf, 16));
	EXPECT_TRUE(mem.readBlock(0x1FFFF0, buf, 16));
	EXPECT_TRUE(mem.readBlock(0x801FFFF0, buf, 16));
	// Even an empty read is refused when it starts past the end of RAM.
	EXPECT_FALSE(mem.readBlock(0x200001, buf, 0));
	EXPECT_FALSE(mem.writeBlock(0, nullptr, 4));
	// An empty range counts as written; a longer one needs each of its bytes written.
	EXPECT_TRUE(mem.isRangeWritten(0x1000, 0));
	EXPECT_FALSE(mem.isRangeWritten(0x1000, 1));
	mem.write16(0x1000, 0x1234);
	EXPECT_TRUE(mem.isRangeWritten(0x1000, 2));
	EXPECT_FALSE(mem.isRangeWritten(0x1000, 3));
}

TEST(IopMemory, Spu2DmaWithoutHooksCompletesAtOnce)
{
	setIopSpu2Hooks({});
	IopMemory mem;
	// 4 * 16 words at two cycles a word give the delay of 128.
	mem.write32(0x1F801504, 0x00040010); // 4 blocks of 16 words
	mem.write32(0x1F801508, 0x01000201);
	EXPECT_EQ(mem.readRegister(0x1F801508) & 0x01000000u, 0u);
	EXPECT_EQ(mem.readRegister(0x1F900744) & 0x80u, 0x80u);
	const IopDmaCompletion c = mem.takeDmaCompletion();
	EXPECT_TRUE(c.pending);
	EXPECT_EQ(c.line, 40u);
	EXPECT_EQ(c.delay, 128u);
	EXPECT_FALSE(mem.takeDmaCompletion().pending);

	// A count of zero still completes, with a delay of 64.
	mem.write32(0x1F8010C4, 0);
	mem.write32(0x1F8010C8, 0x01000000);
	const IopDmaCompletion small = mem.takeDmaCompletion();
	EXPECT_EQ(small.line, 36u);
	EXPECT_EQ(small.delay, 64u);
}

TEST(IopMemory, Spu2DmaWithHooksStartsTransferAndCompletes)
{
	struct Seen
	{
		int core = -1;
		uint32_t address = 0, count = 0, dir = 0;
	} seen;
	IopSpu2Hooks hooks;
	hooks.dmaStart = [&](int core, uint8_t*, uint32_t address, uint32_t count, uint32_t dir, uint64_t) {
		seen = {core, address, count, dir};
	};
	setIopSpu2Hooks(hooks);
	IopMemory mem;
	mem.write32(0x1F8010C0, 0x1FFF00); // near the end of RAM: clipped
	mem.write32(0x1F8010C4, 0x00100010);
	mem.write32(0x1F8010C8, 0x01000001);
	EXPECT_EQ(seen.core, 0);
	EXPECT_EQ(seen.address, 0x1FFF00u);
	// The hook's count is in 16-bit units: 256 bytes make 0x80.
	EXPECT_EQ(seen.count, 0x80u); // 256 bytes left of the 1024 asked
	EXPECT_EQ(seen.dir, 1u);
	EXPECT_NE(mem.readRegister(0x1F8010C8) & 0x01000000u, 0u);
	EXPECT_TRUE(mem.completeSpu2Dma(0));
	// The address register moves on by the full 0x400 bytes requested, not by the clipped length.
	EXPECT_EQ(mem.readRegister(0x1F8010C0), 0x1FFF00u + 0x400u);
	EXPECT_FALSE(mem.completeSpu2Dma(0));
	// The hook refers to a local variable by reference, so it must be removed before the test
	// returns.
	setIopSpu2Hooks({});
}
