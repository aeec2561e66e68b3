/*
 * Checks the services that the runtime's adapter gives the IOP side: EE memory access, scratch
 * blocks, host files and work handed to the EE thread. Addresses are first mapped to RDRAM or the
 * scratchpad, and a range must fit inside the one it starts in. Packets and posted functions wait
 * in a queue until drainToEe runs them on the calling thread.
 */
#include "runtime/KW2IopHostAdapter.h"

#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeScheduler.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace
{
	// The adapter belongs to the runtime, and ram points into the runtime's memory, so both are
	// valid only while rt lives.
	struct Adapter : ::testing::Test
	{
		void SetUp() override
		{
			rt = std::make_unique<KW2Runtime>();
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
		}
		KW2IopHostAdapter& a() { return *rt->iopHostAdapter; }
		std::unique_ptr<KW2Runtime> rt;
		uint8_t* ram = nullptr;
	};
} // namespace

TEST_F(Adapter, EeAddressMapping)
{
	ram[0x123] = 0x5a;
	ram[0] = 0x11;
	rt->memory.scratchpad()[7] = 0x77;
	struct Case
	{
		uint32_t address;
		bool maps;
		uint8_t value;
	};
	// RDRAM addresses wrap at 32 MiB, so 0x02000123 reaches byte 0x123. Bit 31 is dropped before
	// the scratchpad test, so 0xf0000007 reads scratchpad byte 7. 0x70004000 is the first address
	// past the 16 KiB scratchpad.
	for (const Case& c : {Case{0x123, true, 0x5a}, Case{0xa0000123, true, 0x5a}, Case{0x20000123, true, 0x5a},
			 Case{0x02000123, true, 0x5a}, Case{0xf0000007, true, 0x77}, Case{0x70000007, true, 0x77},
			 Case{0x40000000, false, 0}, Case{0x6fffffff, false, 0}, Case{0xc0000000, false, 0}, Case{0x70004000, false, 0}})
	{
		uint8_t b = 0;
		EXPECT_EQ(a().readEeMemory(c.address, &b, 1), c.maps) << std::hex << c.address;
		if (c.maps)
		{
			EXPECT_EQ(b, c.value) << std::hex << c.address;
		}
	}
	uint8_t buf[16];
	EXPECT_FALSE(a().readEeMemory(0x1fffff8, buf, 16)); // across the 32 MiB wrap
	EXPECT_TRUE(a().readEeMemory(0x1fffff0, buf, 16));
	EXPECT_FALSE(a().readEeMemory(0x70003ff8, buf, 16)); // past the scratchpad
	// A null buffer is refused only when there are bytes to copy.
	EXPECT_FALSE(a().writeEeMemory(0x100, nullptr, 4));
	EXPECT_TRUE(a().writeEeMemory(0x100, nullptr, 0));
	// Starts at 9 to show that a failed translation sets the offset to 0. A scratchpad address
	// fails because it has no offset in RDRAM.
	uint32_t offset = 9;
	EXPECT_FALSE(a().translateEeAddress(0x70000010, offset));
	EXPECT_EQ(offset, 0u);
	EXPECT_TRUE(a().translateEeAddress(0x80100000, offset));
	EXPECT_EQ(offset, 0x100000u);
}

TEST_F(Adapter, ScratchRings)
{
	// The ring positions outlive a single adapter, so they are reset to make the first addresses
	// predictable.
	resetEeScratchRings();
	// Filled with 0xff so that the zero in byte 63 proves that the allocation cleared its block.
	std::memset(ram + 0x1f00000, 0xff, 64);
	EXPECT_EQ(a().allocEeScratch(1), 0x1f00000u);
	EXPECT_EQ(ram[0x1f0003f], 0);
	for (int i = 1; i < 1024; ++i)
		a().allocEeScratch(1);
	// 1024 blocks of 64 bytes fill 0x1f00000 up to 0x1f10000, where the other ring begins, so the
	// next request reuses the first block.
	EXPECT_EQ(a().allocEeScratch(1), 0x1f00000u); // the 1025th block
	EXPECT_EQ(a().allocEeScratch(0), 0x1f10000u);
	EXPECT_EQ(a().allocEeScratch(2), 0x1f10080u); // kinds 0 and 2 share the 128-byte ring
}

TEST_F(Adapter, HostFilesAndRoots)
{
	testsupport::TempDir dir;
	testsupport::writeFile(dir / "f.bin", "0123456789");
	const uint64_t h = a().openHostFile((dir / "f.bin").string());
	ASSERT_NE(h, 0u);
	uint64_t size = 0;
	EXPECT_TRUE(a().hostFileSize(h, size));
	EXPECT_EQ(size, 10u);
	char buf[8] = {};
	uint64_t got = 9;
	// Reading 8 bytes at offset 4 of a 10-byte file succeeds with the 6 that are left. Starting
	// past the end also succeeds, with 0 bytes.
	EXPECT_TRUE(a().readHostFile(h, 4, buf, 8, got));
	EXPECT_EQ(got, 6u);
	EXPECT_EQ(std::string(buf, 6), "456789");
	EXPECT_TRUE(a().readHostFile(h, 100, buf, 8, got));
	EXPECT_EQ(got, 0u);
	a().closeHostFile(h);
	EXPECT_FALSE(a().hostFileSize(h, size));
	EXPECT_EQ(a().openHostFile(""), 0u);
	EXPECT_EQ(a().openHostFile(dir.path().string()), 0u);

	RuntimePaths p;
	p.elfDirectory = dir.path();
	p.hostRoot = dir / "host";
	p.cdRoot = dir / "disc";
	rt->applyPaths(p);
	EXPECT_EQ(a().hostRootForDevice(7), dir.path().string());
	EXPECT_EQ(a().hostRootForDevice(1), (dir / "disc").string());
	EXPECT_EQ(a().resolveHostPath("host0:a/b.txt"), (dir / "host/a/b.txt").string());
	// The file exists, but it lies above the host root, so the path resolves to nothing.
	EXPECT_EQ(a().resolveHostPath("host0:../f.bin"), "");
	EXPECT_EQ(a().memoryCardOperation({{15, 0, 0, 0, 0, 0}}), -1);
	int32_t result = 5;
	const uint32_t words[6] = {};
	EXPECT_FALSE(a().callEeFunction(words, &result));
	EXPECT_EQ(result, 0);
}

TEST_F(Adapter, PacketsAreBatchedForTheEeThread)
{
	// One byte longer than the largest accepted packet, so the oversized length still describes
	// real memory. Lengths 16 and 112 are both accepted.
	uint8_t packet[113] = {};
	EXPECT_TRUE(a().threaded()); // the default: the IOP runs on its own thread
	EXPECT_FALSE(a().sendSifCommandToEe(1, packet, 15));
	EXPECT_FALSE(a().sendSifCommandToEe(1, packet, 113));
	EXPECT_TRUE(a().sendSifCommandToEe(1, packet, 16));
	EXPECT_TRUE(a().sendSifCommandToEe(2, packet, 112));
	std::vector<int> order;
	a().postToEe([&] { order.push_back(3); });
	// The two accepted packets and the posted function count alike; the refused packets left
	// nothing behind.
	EXPECT_EQ(a().pendingEeWork(), 3u);
	a().drainToEe();
	EXPECT_EQ(a().pendingEeWork(), 0u);
	EXPECT_EQ(order, std::vector<int>{3});
}

TEST_F(Adapter, CallScopesNest)
{
	R5900Context one, two;
	{
		IopHostCallScope outer(&a(), &one, ram);
		const uint64_t first = outer.token();
		{
			IopHostCallScope inner(&a(), &two, ram);
			EXPECT_NE(inner.token(), first);
			EXPECT_NE(inner.token(), 0u);
		}
		// The inner scope has ended, yet its context gets a token above the outer one, so tokens
		// keep rising while scopes nest.
		IopHostCallScope again(&a(), &two, ram);
		EXPECT_GT(again.token(), first);
	}
}
