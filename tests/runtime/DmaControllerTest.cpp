#include "runtime/CoreServices.h"
#include "runtime/DmaStats.h"
#include "runtime/GifArbiter.h"
#include "runtime/KW2Memory.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Capture what reaches the VIF interpreters.
namespace
{
	std::vector<uint8_t> g_vif0;
	std::vector<uint8_t> g_vif1;
	KW2Memory* g_mem = nullptr;
} // namespace

void processVif0Data(KW2Memory&, const uint8_t* bytes, uint32_t length) { g_vif0.insert(g_vif0.end(), bytes, bytes + length); }
void processVif0Dma(KW2Memory& m, uint32_t offset, uint32_t length)
{
	g_vif0.insert(g_vif0.end(), m.rdram() + offset, m.rdram() + offset + length);
}
void processVif1Data(KW2Memory&, const uint8_t* bytes, uint32_t length) { g_vif1.insert(g_vif1.end(), bytes, bytes + length); }
void processVif1Dma(KW2Memory& m, uint32_t offset, uint32_t length)
{
	g_vif1.insert(g_vif1.end(), m.rdram() + offset, m.rdram() + offset + length);
}

namespace
{
	constexpr uint32_t VIF0 = 0x10008000, VIF1 = 0x10009000, GIF = 0x1000A000;
	constexpr uint32_t SPR_FROM = 0x1000D000, SPR_TO = 0x1000D400;
	constexpr uint32_t CHCR = 0, MADR = 0x10, QWC = 0x20, TADR = 0x30, ASR0 = 0x40, ASR1 = 0x50, SADR = 0x80;
	constexpr uint32_t STR = 0x100, CHAIN = 0x4, TTE = 0x40, TIE = 0x80;

	uint64_t tag(uint32_t id, uint32_t qwc, uint32_t addr = 0, bool irq = false)
	{
		return (static_cast<uint64_t>(addr) << 32) | (irq ? 0x80000000u : 0u) | (id << 28) | qwc;
	}

	struct DmaFixture : ::testing::Test
	{
		void SetUp() override
		{
			ASSERT_TRUE(mem.initialize(0x2000000));
			mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
			g_vif0.clear();
			g_vif1.clear();
			g_mem = &mem;
		}

		void putTag(uint32_t at, uint64_t t, uint64_t upper = 0)
		{
			std::memcpy(mem.rdram() + at, &t, 8);
			std::memcpy(mem.rdram() + at + 8, &upper, 8);
		}
		// Fills n quadwords at an RDRAM offset with bytes marking their quadword.
		void putData(uint32_t at, uint32_t n, uint8_t mark)
		{
			for (uint32_t q = 0; q < n; q++)
				std::memset(mem.rdram() + at + q * 16, mark + q, 16);
		}
		std::vector<uint8_t> gifBytes() const
		{
			std::vector<uint8_t> all;
			for (const auto& p : packets)
				all.insert(all.end(), p.begin(), p.end());
			return all;
		}
		void startChain(uint32_t base, uint32_t tadr, uint32_t flags = 0)
		{
			mem.write32(base + TADR, tadr);
			mem.write32(base + CHCR, STR | CHAIN | flags);
		}

		KW2Memory mem;
		std::vector<std::vector<uint8_t>> packets;
	};

	std::vector<uint8_t> qwords(std::initializer_list<uint8_t> marks)
	{
		std::vector<uint8_t> v;
		for (uint8_t m : marks)
			v.insert(v.end(), 16, m);
		return v;
	}
} // namespace

TEST_F(DmaFixture, NormalModeWithoutCountQueuesNothing)
{
	mem.write32(VIF1 + QWC, 0);
	mem.write32(VIF1 + CHCR, STR);
	EXPECT_TRUE(mem.pendingVif1.empty());
	EXPECT_TRUE(g_vif1.empty());
	EXPECT_EQ(mem.dmaStartCount.load(), 1u);
}

TEST_F(DmaFixture, SourceChainTagIds)
{
	// refe with QWC 2: the two quadwords at ADDR; TADR at the tag + 16.
	putData(0x5000, 2, 0x10);
	putTag(0x1000, tag(0, 2, 0x5000));
	startChain(GIF, 0x1000);
	EXPECT_EQ(gifBytes(), qwords({0x10, 0x11}));
	EXPECT_EQ(mem.storedRegister(GIF + TADR), 0x1010u);

	// cnt (data follows the tag) -> next -> ref -> refs -> end.
	packets.clear();
	putTag(0x2000, tag(1, 1)); // cnt, data at 0x2010
	putData(0x2010, 1, 0x20);
	putTag(0x2020, tag(2, 1, 0x3000)); // next: data 0x2030, then 0x3000
	putData(0x2030, 1, 0x21);
	putTag(0x3000, tag(3, 1, 0x6000)); // ref: data at 0x6000
	putData(0x6000, 1, 0x22);
	putTag(0x3010, tag(4, 1, 0x6010)); // refs
	putData(0x6010, 1, 0x23);
	putTag(0x3020, tag(7, 1)); // end: data follows, TADR stays
	putData(0x3030, 1, 0x24);
	startChain(GIF, 0x2000);
	EXPECT_EQ(gifBytes(), qwords({0x20, 0x21, 0x22, 0x23, 0x24}));
	EXPECT_EQ(mem.storedRegister(GIF + TADR), 0x3020u);
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, 0u);
	EXPECT_EQ(mem.storedRegister(0x1000E010) & 4u, 4u); // D_STAT CIS for GIF
}

TEST_F(DmaFixture, CallAndReturnWithAddressStack)
{
	// call (ASP 0 -> 1) -> call (1 -> 2) -> call at ASP 2 pushes nothing ->
	// ret pops ASR1 -> ret pops ASR0 -> ret at ASP 0 ends with TADR at it.
	putTag(0x1000, tag(5, 0, 0x2000));
	putTag(0x2000, tag(5, 1, 0x3000));
	putData(0x2010, 1, 0x30);
	putTag(0x3000, tag(5, 0, 0x4000)); // ASP 2: jump without push
	putTag(0x4000, tag(6, 1));         // ret -> 0x2020 (ASR1)
	putData(0x4010, 1, 0x31);
	putTag(0x2020, tag(6, 0));         // ret -> 0x1010 (ASR0)
	putTag(0x1010, tag(6, 1));         // ret at ASP 0: ends here
	putData(0x1020, 1, 0x32);
	startChain(GIF, 0x1000);
	EXPECT_EQ(gifBytes(), qwords({0x30, 0x31, 0x32}));
	EXPECT_EQ(mem.storedRegister(GIF + TADR), 0x1010u);
	EXPECT_EQ(mem.storedRegister(GIF + ASR0), 0x1010u);
	EXPECT_EQ(mem.storedRegister(GIF + ASR1), 0x2020u);
	EXPECT_EQ((mem.storedRegister(GIF + CHCR) >> 4) & 3, 0u);
}

TEST_F(DmaFixture, TagTransferIrqAndSpritePadAddresses)
{
	// With TTE, VIF1 gets each tag's upper 8 bytes before its data; GIF never.
	putTag(0x1000, tag(1, 1), 0xAABBCCDD11223344ull);
	putData(0x1010, 1, 0x40);
	putTag(0x1020, tag(7, 0), 0x5566778899AABBCCull);
	startChain(VIF1, 0x1000, TTE);
	std::vector<uint8_t> expected = {0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA};
	const auto q = qwords({0x40});
	expected.insert(expected.end(), q.begin(), q.end());
	const uint8_t tail[8] = {0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55};
	expected.insert(expected.end(), tail, tail + 8);
	EXPECT_EQ(g_vif1, expected);
	startChain(GIF, 0x1000, TTE);
	EXPECT_EQ(gifBytes(), q);

	// IRQ with TIE stops after that tag, TADR at the next one.
	packets.clear();
	putTag(0x2000, tag(1, 1, 0, true));
	putData(0x2010, 1, 0x50);
	putTag(0x2020, tag(7, 1));
	startChain(GIF, 0x2000, TIE);
	EXPECT_EQ(gifBytes(), qwords({0x50}));
	EXPECT_EQ(mem.storedRegister(GIF + TADR), 0x2020u);

	// ADDR 0x80001230 (with the scratchpad bit rule on) is scratchpad 0x1230.
	packets.clear();
	std::memset(mem.scratchpad() + 0x1230, 0x60, 16);
	putTag(0x3000, tag(0, 1, 0x80001230));
	startChain(GIF, 0x3000);
	EXPECT_EQ(gifBytes(), qwords({0x60}));
	EXPECT_EQ(fixDmaSprAddress(0x80001230), 0x70001230u);
	EXPECT_EQ(fixDmaSprAddress(0xF0000100), 0x70000100u);
	EXPECT_EQ(fixDmaSprAddress(0x00001230), 0x00001230u);
}

TEST_F(DmaFixture, DataWrapsAtTheEndOfRdram)
{
	putData(0x1FFFFF0, 1, 0x70);
	putData(0, 1, 0x71);
	putTag(0x1000, tag(0, 2, 0x1FFFFF0));
	startChain(GIF, 0x1000);
	EXPECT_EQ(gifBytes(), qwords({0x70, 0x71}));
	// A tag whose 16 bytes would pass the end ends the chain there.
	packets.clear();
	startChain(GIF, 0x1FFFFF8);
	EXPECT_TRUE(packets.empty());
	EXPECT_EQ(mem.storedRegister(GIF + TADR), 0x1FFFFF8u);
}

TEST_F(DmaFixture, LoopingChainIsBoundedAndReported)
{
	// A next tag pointing at itself with QWC 0xFFFF would collect a terabyte.
	putTag(0x1000, tag(2, 0xFFFF, 0x1000));
	const testsupport::LogSink logSink;
	startChain(VIF1, 0x1000);
	const std::string err = logSink.warnings();
	EXPECT_LE(g_vif1.size(), 0x2000000u);
	EXPECT_GT(g_vif1.size(), 0x1F00000u);
	EXPECT_NE(err.find("[dma] chain on channel 1 stopped"), std::string::npos) << err;
	// A cheap loop (QWC 0) stops at the tag limit.
	const testsupport::LogSink logSink2;
	putTag(0x2000, tag(2, 0, 0x2000));
	startChain(VIF1, 0x2000);
	EXPECT_NE(logSink2.warnings().find("tag limit reached"), std::string::npos);
}

TEST_F(DmaFixture, DmaStatusWrites)
{
	mem.storeRegister(0x1000E010, 0x00050005); // CIS 0 and 2, CIM 0 and 2
	mem.write32(0x1000E010, 0x00000001);       // clear CIS 0
	EXPECT_EQ(mem.storedRegister(0x1000E010), 0x80050004u);
	mem.write32(0x1000E010, 0x00040000); // toggle CIM 2 off
	EXPECT_EQ(mem.storedRegister(0x1000E010), 0x00010004u);
	mem.write32(0x1000E010, 0x00040000); // and back on
	EXPECT_EQ(mem.storedRegister(0x1000E010) & 0x00040000u, 0x00040000u);

	mem.storeRegister(0x10002000, 5);
	mem.storeRegister(0x10002020, 6);
	mem.write32(0x10002010, 0xC0000000); // IPU_CTRL with RST
	EXPECT_EQ(mem.storedRegister(0x10002000), 0u);
	EXPECT_EQ(mem.storedRegister(0x10002020), 0u);
	EXPECT_EQ(mem.storedRegister(0x10002010), 0x40000000u);
}

TEST_F(DmaFixture, DmaEnableReadsAsSetUntilWritten)
{
	// A read-modify-write of D_CTRL before any write keeps DMA running.
	const uint32_t ctrl = mem.read32(0x1000E000);
	EXPECT_EQ(ctrl & 1, 1u);
	mem.write32(0x1000E000, ctrl | 0x4);
	putData(0x5000, 1, 0x10);
	mem.write32(GIF + MADR, 0x5000);
	mem.write32(GIF + QWC, 1);
	mem.write32(GIF + CHCR, STR);
	EXPECT_EQ(gifBytes(), qwords({0x10}));

	// With DMAE cleared a start is ignored, and its CHCR keeps STR.
	packets.clear();
	mem.write32(0x1000E000, 0);
	mem.write32(GIF + CHCR, STR);
	EXPECT_TRUE(packets.empty());
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, STR);
	mem.write32(GIF + CHCR, 0); // the game stops the channel
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, 0u);
	mem.write32(0x1000E000, 1);
	EXPECT_TRUE(packets.empty()) << "a stopped channel stays stopped";
}

TEST_F(DmaFixture, StartsMadeWhileDmaIsDisabledRunWhenItIsEnabled)
{
	mem.write32(0x1000E000, 0);
	putData(0x5000, 1, 0x10);
	mem.write32(GIF + MADR, 0x5000);
	mem.write32(GIF + QWC, 1);
	mem.write32(GIF + CHCR, STR);
	putData(0x6000, 1, 0x20);
	mem.write32(SPR_TO + MADR, 0x6000);
	mem.write32(SPR_TO + QWC, 1);
	mem.write32(SPR_TO + SADR, 0x40);
	mem.write32(SPR_TO + CHCR, STR);
	mem.write32(0x1000E000, 0); // still off
	EXPECT_TRUE(packets.empty());
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, STR);
	EXPECT_EQ(mem.read32(SPR_TO + CHCR) & STR, STR);
	EXPECT_TRUE(mem.takePendingDmacInterrupts().empty());

	mem.write32(0x1000E000, 1);
	EXPECT_EQ(gifBytes(), qwords({0x10}));
	EXPECT_EQ(mem.scratchpad()[0x40], 0x20);
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, 0u);
	EXPECT_EQ(mem.read32(SPR_TO + CHCR) & STR, 0u);
	EXPECT_EQ(mem.takePendingDmacInterrupts(), (std::vector<uint32_t>{2, 9}));
	EXPECT_EQ(mem.dmaChannelsHeld(), 0u);

	// Each start runs once.
	packets.clear();
	mem.write32(0x1000E000, 1);
	EXPECT_TRUE(packets.empty());
}

TEST_F(DmaFixture, StartsThatMoveNothingComplete)
{
	struct Case
	{
		const char* what;
		uint32_t base;
		uint32_t channel;
		bool chain;
		uint32_t tadr;
	};
	putTag(0x7000, tag(7, 0)); // end with no data
	const Case cases[] = {
		{"VIF1 normal, QWC 0", VIF1, 1, false, 0},
		{"GIF normal, QWC 0", GIF, 2, false, 0},
		{"GIF chain of one empty end tag", GIF, 2, true, 0x7000},
		{"VIF0 chain whose tag lies past RDRAM", VIF0, 0, true, 0x1FFFFF8},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		mem.storeRegister(0x1000E010, 1u << (16 + c.channel)); // interrupt enabled
		mem.write32(c.base + QWC, 0);
		if (c.chain)
			startChain(c.base, c.tadr);
		else
			mem.write32(c.base + CHCR, STR);
		EXPECT_EQ(mem.read32(c.base + CHCR) & STR, 0u);
		EXPECT_EQ(mem.storedRegister(0x1000E010), 0x80000000u | (1u << (16 + c.channel)) | (1u << c.channel));
		EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{c.channel});
	}
	EXPECT_TRUE(packets.empty());
	EXPECT_TRUE(g_vif0.empty());
	EXPECT_TRUE(g_vif1.empty());
}

TEST_F(DmaFixture, ChannelStatusFollowsQueuedTransfers)
{
	// Without arbiter or sink a started GIF transfer stays queued and reads busy.
	mem.gifPacketSink = nullptr;
	putData(0x5000, 2, 0x10);
	mem.write32(GIF + MADR, 0x5000);
	mem.write32(GIF + QWC, 2);
	mem.write32(GIF + CHCR, STR);
	ASSERT_EQ(mem.pendingGif.size(), 1u);
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, STR);
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, STR);
	// Delivery drops the packets but completes the channel.
	mem.processPendingGifTransfers();
	EXPECT_TRUE(mem.pendingGif.empty());
	EXPECT_EQ(mem.read32(GIF + CHCR) & STR, 0u);
	EXPECT_EQ(mem.storedRegister(GIF + QWC), 0u);
	EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{2});

	// A scratchpad start that cannot be carried out (mode 3) copies nothing
	// but ends like any other; a channel the runtime does not model (SIF0)
	// reads done after the first read.
	mem.storeRegister(0x1000E010, 0);
	mem.scratchpad()[0] = 0x5A;
	mem.write32(SPR_TO + MADR, 0x5000);
	mem.write32(SPR_TO + QWC, 1);
	mem.write32(SPR_TO + CHCR, STR | 0xC);
	EXPECT_EQ(mem.read32(SPR_TO + CHCR) & STR, 0u);
	EXPECT_EQ(mem.storedRegister(0x1000E010) & 0x3FF, 1u << 9);
	EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{9});
	EXPECT_EQ(mem.scratchpad()[0], 0x5A);
	mem.write32(0x1000C000, STR);
	EXPECT_EQ(mem.read32(0x1000C000) & STR, 0u);
}

TEST_F(DmaFixture, PathThreeDeferralAndShortPackets)
{
	uint8_t a[32];
	uint8_t b[16];
	std::memset(a, 0xA, sizeof(a));
	std::memset(b, 0xB, sizeof(b));
	mem.submitGifPacket(3, a, 15, false, 0);
	EXPECT_TRUE(packets.empty());
	mem.path3Masked = true;
	mem.submitGifPacket(3, a, 32, false, 0);
	mem.submitGifPacket(2, b, 16, false, 0); // other paths are not deferred
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0][0], 0xB);
	std::memset(a, 0xC, sizeof(a)); // the deferred packet is a copy
	mem.path3Masked = false;
	mem.submitGifPacket(3, b, 16, false, 0); // delivers the deferred one first
	ASSERT_EQ(packets.size(), 3u);
	EXPECT_EQ(packets[1], std::vector<uint8_t>(32, 0xA));
	EXPECT_EQ(packets[2], std::vector<uint8_t>(16, 0xB));

	// A VIF1 reset while masked unmasks and delivers through the arbiter.
	GifArbiter arbiter;
	std::vector<size_t> sizes;
	arbiter.setSink([&](const uint8_t*, uint32_t n) { sizes.push_back(n); });
	mem.gifArbiter = &arbiter;
	mem.path3Masked = true;
	mem.submitGifPacket(3, a, 32, false, 0);
	mem.write32(0x10003C10, 1);
	EXPECT_FALSE(mem.path3Masked);
	EXPECT_EQ(sizes, std::vector<size_t>{32});
	mem.gifArbiter = nullptr;
}

TEST_F(DmaFixture, NormalTransfersWrapAtRegionEnds)
{
	// 0x2000 quadwords from 16 bytes before the end of RDRAM: a 16-byte piece,
	// then the rest from offset 0.
	mem.write32(GIF + MADR, 0x1FFFFF0);
	mem.write32(GIF + QWC, 0x2000);
	mem.write32(GIF + CHCR, STR);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(packets[0].size(), 16u);
	EXPECT_EQ(packets[1].size(), 0x2000u * 16 - 16);

	// From the scratchpad, crossing its end continues at offset 0.
	packets.clear();
	mem.write32(GIF + MADR, 0x70003FE0);
	mem.write32(GIF + QWC, 4);
	mem.write32(GIF + CHCR, STR);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(packets[0].size(), 32u);
	EXPECT_EQ(packets[1].size(), 32u);
	EXPECT_EQ(mem.gsActivity, 1);
}

TEST_F(DmaFixture, FifoCountOfQueuedGifTransfers)
{
	mem.gifPacketSink = nullptr;
	const uint32_t counts[] = {10, 4, 8};
	for (uint32_t n : counts)
	{
		mem.write32(GIF + MADR, 0x1000);
		mem.write32(GIF + QWC, n);
		mem.write32(GIF + CHCR, STR);
	}
	ASSERT_EQ(mem.pendingGif.size(), 3u);
	mem.processPendingGifTransfers();
	EXPECT_EQ((mem.storedRegister(0x10003020) >> 24) & 0x1F, 16u);
	EXPECT_EQ(mem.read32(0x10003020) >> 24, 16u);
}

TEST_F(DmaFixture, VifNormalTransfers)
{
	putData(0x4000, 2, 0x80);
	mem.write32(VIF0 + MADR, 0x4000);
	mem.write32(VIF0 + QWC, 2);
	mem.write32(VIF0 + CHCR, STR);
	EXPECT_EQ(g_vif0, qwords({0x80, 0x81}));
	EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{0});
}

TEST_F(DmaFixture, ScratchpadNormalAndInterleave)
{
	// SPR_TO with QWC 4 at SADR 0x3FE0: 32 bytes at the end, 32 at the start.
	putData(0x8000, 4, 0x90);
	mem.write32(SPR_TO + MADR, 0x8000);
	mem.write32(SPR_TO + QWC, 4);
	mem.write32(SPR_TO + SADR, 0x3FE0);
	mem.write32(SPR_TO + CHCR, STR);
	EXPECT_EQ(mem.scratchpad()[0x3FE0], 0x90);
	EXPECT_EQ(mem.scratchpad()[0x3FF0], 0x91);
	EXPECT_EQ(mem.scratchpad()[0x0000], 0x92);
	EXPECT_EQ(mem.scratchpad()[0x0010], 0x93);
	EXPECT_EQ(mem.storedRegister(SPR_TO + SADR), 0x0020u);
	EXPECT_EQ(mem.storedRegister(SPR_TO + MADR), 0x8040u);
	EXPECT_EQ(mem.read32(SPR_TO + CHCR) & STR, 0u);
	EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{9});

	// Interleave TQWC 2, SQWC 1, QWC 4: quadwords 0-1 and 3-4; MADR + 80.
	putData(0x9000, 5, 0xA0);
	mem.write32(0x1000E030, (2 << 16) | 1);
	mem.write32(SPR_TO + MADR, 0x9000);
	mem.write32(SPR_TO + QWC, 4);
	mem.write32(SPR_TO + SADR, 0x100);
	mem.write32(SPR_TO + CHCR, STR | 0x8);
	const uint8_t expected[4] = {0xA0, 0xA1, 0xA3, 0xA4};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(mem.scratchpad()[0x100 + i * 16], expected[i]) << i;
	EXPECT_EQ(mem.storedRegister(SPR_TO + MADR), 0x9000u + 80);

	// SPR_FROM back into RDRAM, and a transfer past RDRAM's end is declined.
	mem.write32(SPR_FROM + MADR, 0xA000);
	mem.write32(SPR_FROM + QWC, 1);
	mem.write32(SPR_FROM + SADR, 0x100);
	mem.write32(SPR_FROM + CHCR, STR);
	EXPECT_EQ(mem.rdram()[0xA000], 0xA0);
	mem.takePendingDmacInterrupts();
	mem.rdram()[0x1FFFFF0] = 0x77;
	mem.write32(SPR_FROM + MADR, 0x1FFFFF0);
	mem.write32(SPR_FROM + QWC, 2);
	mem.write32(SPR_FROM + CHCR, STR);
	EXPECT_EQ(mem.rdram()[0x1FFFFF0], 0x77) << "nothing is copied";
	EXPECT_EQ(mem.read32(SPR_FROM + CHCR) & STR, 0u) << "but the channel ends";
	EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{8});
}

TEST_F(DmaFixture, ScratchpadChains)
{
	// Destination chain whose first tag is end with QWC 1: one quadword, done.
	uint64_t t = tag(7, 1, 0xB000);
	std::memcpy(mem.scratchpad() + 0x200, &t, 8);
	std::memset(mem.scratchpad() + 0x210, 0xC1, 16);
	mem.write32(SPR_FROM + SADR, 0x200);
	mem.write32(SPR_FROM + QWC, 0);
	mem.write32(SPR_FROM + CHCR, STR | CHAIN);
	EXPECT_EQ(mem.rdram()[0xB000], 0xC1);
	EXPECT_EQ(mem.rdram()[0xB010], 0x00);
	EXPECT_EQ(mem.storedRegister(SPR_FROM + SADR), 0x220u);
	EXPECT_EQ(mem.storedRegister(SPR_FROM + MADR), 0xB010u);

	// Source chain: cnt then ret at ASP 0, which ends with TADR at the ret tag.
	putTag(0xC000, tag(1, 1), 0x1111);
	putData(0xC010, 1, 0xD0);
	putTag(0xC020, tag(6, 0));
	mem.write32(SPR_TO + TADR, 0xC000);
	mem.write32(SPR_TO + SADR, 0x400);
	mem.write32(SPR_TO + QWC, 0);
	mem.write32(SPR_TO + CHCR, STR | CHAIN | TTE);
	EXPECT_EQ(mem.storedRegister(SPR_TO + TADR), 0xC020u);
	uint64_t copiedTag;
	std::memcpy(&copiedTag, mem.scratchpad() + 0x400, 8);
	EXPECT_EQ(copiedTag, tag(1, 1)); // TTE copies the whole tag first
	EXPECT_EQ(mem.scratchpad()[0x410], 0xD0);
	EXPECT_EQ(mem.storedRegister(SPR_TO + SADR), 0x430u); // both tags copied
}

TEST(DmaStats, ReportPrintsChangesOnly)
{
	reportDmaStats(); // settle the previous values
	dmaStats().starts[2][1] += 2;
	dmaStats().drops[8][3] += 1;
	dmaStats().unpackFormats[15] += 4;
	dmaStats().prims[6] += 5;
	const testsupport::LogSink logSink3;
	reportDmaStats();
	reportDmaStats();
	const std::string err = logSink3.warnings();
	const size_t second = err.find("[dma] starts:", 1);
	ASSERT_NE(second, std::string::npos);
	const std::string first = err.substr(0, second);
	EXPECT_NE(first.find("[dma] starts: ch2.m1=2 ch8.m3=0(dropped 1) | sprtags=0"), std::string::npos) << first;
	EXPECT_NE(first.find("unpack V4_5:4 masked=0"), std::string::npos) << first;
	EXPECT_NE(first.find("prims p6:5\n"), std::string::npos) << first;
	EXPECT_EQ(err.substr(second).find("ch2.m1"), std::string::npos);
}

// A bus error reported by a device's channel (the IPU's 15) is D_STAT BEIS and
// a DMAC interrupt; a 1 written to the bit clears it and nothing else.
TEST_F(DmaFixture, BusErrorSetsBeisUntilTheGuestClearsIt)
{
	constexpr uint32_t D_STAT = 0x1000E010;
	(void)mem.takePendingDmacInterrupts();
	mem.write32(D_STAT, 1u << 16); // CIM for channel 0
	callDmaObserver(15);
	EXPECT_EQ(mem.storedRegister(D_STAT) & 0x8000u, 0x8000u);
	EXPECT_EQ(mem.takePendingDmacInterrupts(), std::vector<uint32_t>{15});
	callDmaObserver(0);
	mem.write32(D_STAT, 0x8000);
	EXPECT_EQ(mem.storedRegister(D_STAT) & 0x8000u, 0u);
	EXPECT_EQ(mem.storedRegister(D_STAT) & 0x1u, 0x1u) << "CIS of channel 0 stays";
	EXPECT_EQ(mem.storedRegister(D_STAT) & 0x10000u, 0x10000u) << "the mask stays";
	mem.write32(D_STAT, 0x1);
	EXPECT_EQ(mem.storedRegister(D_STAT) & 0xFFFFu, 0u);
}
