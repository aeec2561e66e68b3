// The FIFOs, the two DMA channels and the event list, with exact cycles.
#include "IpuTestHost.h"

#include <gtest/gtest.h>

using namespace ipu_test;

namespace
{
	class IpuDmaTest : public testing::Test
	{
	protected:
		Host host;
		void SetUp() override { host.Init(); }

		uint64_t Due(int event) { return g_ipu.sched.start_cycle[event] + g_ipu.sched.delay[event]; }
		bool Pending(int event) { return IpuEventPending(event); }

		// Guest memory quadwords numbered from a base, each filled with its index.
		void Blocks(uint32_t at, int count, uint8_t first = 0)
		{
			for (int i = 0; i < count; i++)
				std::memset(host.memory.data() + at + 16 * i, static_cast<uint8_t>(first + i), 16);
		}

		// Takes one quadword from the input FIFO (the decoder side).
		int Take()
		{
			uint8_t q[16];
			return IpuInFifo::ReadQuadword(q);
		}
	};
} // namespace

TEST_F(IpuDmaTest, InputFifoRingAndRequests)
{
	uint8_t q[16 * 8] = {};
	g_ipu.fifos.in.write_position = 28;
	g_ipu.fifos.in.read_position = 28 - 24;
	g_ipu.fifos.in.count = 6;
	g_ipu.fifos.in.input_requested = true;
	for (int i = 0; i < 3; i++)
		std::memset(q + 16 * i, 0xA0 + i, 16);
	EXPECT_EQ(IpuInFifo::WriteBlock(q, 3), 2);
	EXPECT_EQ(g_ipu.fifos.in.write_position, 4);
	EXPECT_EQ(g_ipu.fifos.in.count, 8u);
	EXPECT_FALSE(g_ipu.fifos.in.input_requested);
	EXPECT_EQ(g_ipu.fifos.in.words[28] & 0xFF, 0xA0u);
	EXPECT_EQ(g_ipu.fifos.in.words[0] & 0xFF, 0xA1u);
	EXPECT_EQ(qvipuWriteInFifo(q, 1), 0u);

	host.Init();
	EXPECT_EQ(qvipuWriteInFifo(q, 6), 6u);
	EXPECT_EQ(qvipuWriteInFifo(q, 3), 2u);
	host.Init();
	qvipuWriteInFifo(q, 1);
	EXPECT_EQ(Take(), 1);
	EXPECT_TRUE(g_ipu.fifos.in.input_requested);
	EXPECT_EQ(g_ipu.fifos.in.count, 0u);
	EXPECT_EQ(Take(), 0);
}

TEST_F(IpuDmaTest, HostInputWakesTheCommandWithoutMovingItsEvent)
{
	IpuSetCtrl(IPU_CTRL_BUSY);
	g_ipu.cmd.input_stalled = g_ipu.cmd.output_stalled = true;
	IpuScheduler::Schedule(kIpuEventCommand, 50);
	uint8_t q[16] = {};
	qvipuWriteInFifo(q, 1);
	EXPECT_FALSE(g_ipu.cmd.input_stalled || g_ipu.cmd.output_stalled);
	EXPECT_EQ(Due(kIpuEventCommand), 50u);
}

TEST_F(IpuDmaTest, OutputFifo)
{
	uint8_t q[16 * 8];
	for (int i = 0; i < 8 * 16; i++)
		q[i] = static_cast<uint8_t>(i / 16);
	host.StartIpu0(0x1000, 0); // QWC 0, FIFO empty: ends at once
	EXPECT_EQ(host.dma_done, std::vector<int>{3});
	EXPECT_EQ(qvipuRead32(kIpu0 + kChcr) & 0x100, 0u);
	EXPECT_EQ(qvipuRead32(kIpu0 + kQwc), 0u);
	EXPECT_EQ(IpuOutFifo::Write(q, 6), 6u);
	EXPECT_EQ(IpuOutFifo::Write(q, 4), 2u);
	EXPECT_EQ(IpuOfc(), 8u);
	EXPECT_EQ(IpuOutFifo::Write(q, 1), 0u);
	uint8_t out[16 * 8];
	EXPECT_EQ(qvipuReadOutFifo(out, 0), 0u);
	EXPECT_EQ(qvipuReadOutFifo(out, 3), 3u);
	EXPECT_EQ(out[32], 2);
	// A block read never takes more than the FIFO holds.
	IpuOutFifo::ReadBlock(out, 9);
	EXPECT_EQ(IpuOfc(), 0u);
	EXPECT_EQ(out[16 * 4], 1); // quadwords 3-5 of the first write, then the two of the second
	std::memset(out, 0xEE, 16);
	IpuOutFifo::ReadQuadword(out);
	EXPECT_EQ(out[0], 0xEE);
	EXPECT_EQ(IpuOfc(), 0u);
}

TEST_F(IpuDmaTest, Ipu0Transfers)
{
	uint8_t q[16 * 8];
	for (int i = 0; i < 8 * 16; i++)
		q[i] = static_cast<uint8_t>(i / 16 + 1);
	// A normal start with QWC 0 and 2 quadwords waiting moves them: QWC 0x10000 - 2.
	IpuOutFifo::Write(q, 2);
	qvipuWrite32(kIpu0 + kMadr, 0x2000);
	qvipuWrite32(kIpu0 + kQwc, 0);
	qvipuWrite32(kIpu0 + kChcr, 0x100);
	EXPECT_EQ(qvipuRead32(kIpu0 + kQwc), 0xFFFEu);
	EXPECT_EQ(host.memory[0x2010], 2);
	host.Init();
	// QWC 5 with 8 waiting: 5 move in one step, event 3 10 cycles later ends the channel.
	IpuOutFifo::Write(q, 8);
	qvipuWrite32(kIpu0 + kMadr, 0x3000);
	qvipuWrite32(kIpu0 + kQwc, 5);
	qvipuWrite32(kIpu0 + kChcr, 0x100);
	EXPECT_EQ(IpuOfc(), 3u);
	EXPECT_EQ(host.memory[0x3040], 5);
	EXPECT_EQ(Due(kIpuEventIpu0), 10u);
	EXPECT_EQ(qvipuRunCycles(1), 1u);
	EXPECT_EQ(g_ipu.sched.now, 10u);
	EXPECT_EQ(host.dma_done, std::vector<int>{3});
	EXPECT_EQ(g_ipu.ipu0.chcr & 0x100, 0u);
}

TEST_F(IpuDmaTest, Ipu0WithoutHostMemoryMovesNothing)
{
	uint8_t q[16] = {7};
	IpuOutFifo::Write(q, 1);
	qvipuWrite32(kIpu0 + kMadr, 0x1FFFFFF0); // beyond the fake guest memory
	qvipuWrite32(kIpu0 + kQwc, 1);
	qvipuWrite32(kIpu0 + kChcr, 0x100);
	EXPECT_EQ(host.dma_done, std::vector<int>{15});
	EXPECT_EQ(IpuOfc(), 1u);
	EXPECT_EQ(qvipuRead32(kIpu0 + kQwc), 1u);
	ASSERT_FALSE(host.logs.empty());
	EXPECT_EQ(host.logs.back().level, 2);
}

TEST_F(IpuDmaTest, ChcrWrites)
{
	qvipuWrite32(kIpu1 + kQwc, 1);
	qvipuWrite32(kIpu1 + kChcr, 0x10C); // MOD 3 reads as chain
	EXPECT_EQ((g_ipu.ipu1.chcr >> 2) & 3, 1u);
	host.Init();
	host.StartIpu1Normal(0x1000, 4); // waits: nothing asked for input yet
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventIpu1], kIpu1WaitMarker);
	EXPECT_FALSE(Pending(kIpuEventIpu1));
	EXPECT_EQ(g_ipu.fifos.in.count, 0u);
	qvipuWrite32(kIpu1 + kChcr, 0x00000000);
	EXPECT_EQ(g_ipu.ipu1.chcr, 0u);
	host.Init();
	qvipuWrite32(kIpu1 + kQwc, 2);
	qvipuWrite32(kIpu1 + kChcr, 0xABC00100);
	qvipuWrite32(kIpu1 + kChcr, 0);
	EXPECT_EQ(g_ipu.ipu1.chcr, 0xABC00000u);
	EXPECT_TRUE(host.dma_done.empty());
}

TEST_F(IpuDmaTest, DeferredStartsRunIpu0First)
{
	qvipuSetDmaEnabled(false);
	std::vector<int> order;
	static std::vector<int>* s_order;
	s_order = &order;
	g_ipu.config.onDmaDone = [](void*, int32_t ch) { s_order->push_back(ch); };
	qvipuWrite32(kIpu1 + kMadr, 0x1000);
	qvipuWrite32(kIpu1 + kQwc, 0);
	qvipuWrite32(kIpu1 + kChcr, 0x100);
	qvipuWrite32(kIpu0 + kQwc, 0);
	qvipuWrite32(kIpu0 + kChcr, 0x100);
	EXPECT_EQ(qvipuRunCycles(100), 0u);
	EXPECT_EQ(g_ipu.deferred_starts, (1u << 3) | (1u << 4));
	EXPECT_TRUE(order.empty());
	qvipuSetDmaEnabled(true);
	ASSERT_FALSE(order.empty());
	EXPECT_EQ(order[0], 3);
	EXPECT_EQ(g_ipu.deferred_starts, 0u);
}

TEST_F(IpuDmaTest, Ipu1NormalTransferPacedByTheDecoder)
{
	Blocks(0x4000, 16);
	g_ipu.fifos.in.input_requested = true;
	host.StartIpu1Normal(0x4000, 16);
	EXPECT_EQ(g_ipu.fifos.in.count, 8u);
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventIpu1], kIpu1WaitMarker);
	for (int i = 0; i < 7; i++)
		Take();
	EXPECT_FALSE(Pending(kIpuEventIpu1));
	Take(); // fewer than 2 held: IPU1 is asked, min(QWC 8, 8) cycles ahead
	EXPECT_TRUE(Pending(kIpuEventIpu1));
	EXPECT_EQ(Due(kIpuEventIpu1), 8u);
	EXPECT_EQ(qvipuRunCycles(1), 1u);
	EXPECT_EQ(g_ipu.sched.now, 8u);
	EXPECT_EQ(g_ipu.fifos.in.count, 8u);
	EXPECT_EQ(Due(kIpuEventIpu1), 8u + 16u);
	EXPECT_EQ(qvipuRunCycles(1), 1u);
	EXPECT_EQ(g_ipu.sched.now, 24u);
	EXPECT_EQ(host.dma_done, std::vector<int>{4});
	uint8_t q[16];
	IpuInFifo::ReadQuadword(q);
	EXPECT_EQ(q[0], 8);
}

TEST_F(IpuDmaTest, Ipu1TagChains)
{
	struct Step
	{
		uint32_t at, id, qwc, addr;
		bool irq = false;
	};
	struct Case
	{
		const char* name;
		std::vector<Step> tags;
		uint32_t chcrExtra;
		std::vector<uint8_t> received; // first byte of each quadword, in order
		uint32_t tadr;
		std::vector<uint64_t> cycles;  // of the IPU1 events
	};
	const Case cases[] = {
		{"end", {{0x1000, 7, 3, 0}}, 0, {0x01, 0x02, 0x03}, 0x1000, {10}},
		{"refe", {{0x1000, 0, 2, 0x3000}}, 0, {0x30, 0x31}, 0x1010, {10}},
		{"next then end", {{0x1000, 2, 2, 0x2000}, {0x2000, 7, 1, 0}}, 0, {0x01, 0x02, 0x21}, 0x2000, {0, 10}},
		{"cnt then end", {{0x1000, 1, 2, 0}, {0x1030, 7, 1, 0}}, 0, {0x01, 0x02, 0x04}, 0x1030, {0, 10}},
		{"ref then end", {{0x1000, 3, 1, 0x3000}, {0x1010, 7, 1, 0}}, 0, {0x30, 0x02}, 0x1010, {0, 10}},
		{"ref with IRQ under TIE", {{0x1000, 3, 1, 0x3000, true}}, 0x80, {0x30}, 0x1010, {10}},
	};
	for (const Case& c : cases)
	{
		host.Init();
		for (int i = 0; i < 8; i++)
		{
			Blocks(0x1000 + 16 * i, 1, static_cast<uint8_t>(i));
			Blocks(0x2000 + 16 * i, 1, static_cast<uint8_t>(0x20 + i));
			Blocks(0x3000 + 16 * i, 1, static_cast<uint8_t>(0x30 + i));
		}
		for (const Step& s : c.tags)
			host.Tag(s.at, s.id, s.qwc, s.addr, s.irq);
		g_ipu.fifos.in.input_requested = true;
		qvipuWrite32(kIpu1 + kTadr, 0x1000);
		qvipuWrite32(kIpu1 + kQwc, 0);
		qvipuWrite32(kIpu1 + kChcr, 0x104 | c.chcrExtra);
		// The decoder takes a quadword whenever no event is due.
		std::vector<uint8_t> got;
		std::vector<uint64_t> cycles;
		for (int guard = 0; guard < 40; guard++)
		{
			if (g_ipu.sched.pending_mask)
			{
				qvipuRunCycles(1);
				cycles.push_back(g_ipu.sched.now);
				continue;
			}
			uint8_t q[16];
			if (!IpuInFifo::ReadQuadword(q))
				break;
			got.push_back(q[0]);
		}
		EXPECT_EQ(host.dma_done, std::vector<int>{4}) << c.name;
		EXPECT_EQ(g_ipu.ipu1.chcr & 0x100, 0u) << c.name;
		EXPECT_EQ(got, c.received) << c.name;
		EXPECT_EQ(g_ipu.ipu1.tadr, c.tadr) << c.name;
		EXPECT_EQ(cycles, c.cycles) << c.name;
	}
}

TEST_F(IpuDmaTest, Ipu1EndTagCycles)
{
	host.Tag(0x1000, 7, 3, 0);
	g_ipu.fifos.in.input_requested = true;
	host.StartIpu1Chain(0x1000);
	EXPECT_EQ(g_ipu.fifos.in.count, 3u);
	EXPECT_EQ(Due(kIpuEventIpu1), 10u); // 2 x (4 + 1 for the tag)
	EXPECT_EQ(g_ipu.sched.now, 10u);    // the host's run has taken it
	EXPECT_EQ(host.dma_done, std::vector<int>{4});
}

TEST_F(IpuDmaTest, Ipu1BusErrors)
{
	// A tag address without memory: BUSERR, channel left running, no event.
	g_ipu.fifos.in.input_requested = true;
	host.StartIpu1Chain(0x1FFFFFF0);
	EXPECT_EQ(host.dma_done, std::vector<int>{15});
	EXPECT_TRUE(g_ipu.ipu1.chcr & 0x100);
	EXPECT_FALSE(Pending(kIpuEventIpu1));
	ASSERT_FALSE(host.logs.empty());
	EXPECT_EQ(host.logs.back().text, "IPU1 BUSERR");
	// A data address without memory ends the transfer as a bus error at once,
	// in normal mode and in a chain whose tag points at nothing: one line, one
	// report, the channel stopped and nothing left to run.
	struct Case
	{
		const char* what;
		bool chain;
	};
	for (const Case c : {Case{"normal", false}, Case{"chain", true}})
	{
		host.Init();
		g_ipu.fifos.in.input_requested = true;
		if (c.chain)
		{
			host.Tag(0x1000, 3, 4, 0x1FFFFFF0); // ref: the data is at ADDR
			host.StartIpu1Chain(0x1000);
		}
		else
		{
			qvipuWrite32(kIpu1 + kMadr, 0x1FFFFFF0);
			qvipuWrite32(kIpu1 + kQwc, 4);
			qvipuWrite32(kIpu1 + kChcr, 0x100);
		}
		EXPECT_EQ(qvipuRunCycles(100000), 0u) << c.what;
		EXPECT_EQ(host.dma_done, std::vector<int>{15}) << c.what;
		EXPECT_EQ(g_ipu.ipu1.chcr & 0x100, 0u) << c.what;
		EXPECT_FALSE(Pending(kIpuEventIpu1)) << c.what;
		EXPECT_EQ(g_ipu.fifos.in.count, 0u) << c.what;
		size_t lines = 0;
		for (const LogLine& l : host.logs)
			lines += l.text == "ipu1dma NULL!";
		EXPECT_EQ(lines, 1u) << c.what;
		// The decoder asking for input later wakes nothing.
		uint8_t q[16];
		IpuInFifo::ReadQuadword(q);
		EXPECT_EQ(qvipuRunCycles(100000), 0u) << c.what;
		EXPECT_EQ(host.dma_done, std::vector<int>{15}) << c.what;
		// A new start with readable memory runs as usual.
		host.dma_done.clear();
		qvipuWrite32(kIpu1 + kMadr, 0x2000);
		qvipuWrite32(kIpu1 + kQwc, 1);
		qvipuWrite32(kIpu1 + kChcr, 0x100);
		qvipuRunCycles(100);
		EXPECT_EQ(host.dma_done, std::vector<int>{4}) << c.what;
	}
}

TEST_F(IpuDmaTest, EventListOrder)
{
	IpuScheduler::Schedule(kIpuEventCommand, 100);
	IpuScheduler::Schedule(kIpuEventIpu0, 100);
	IpuScheduler::Schedule(kIpuEventIpu1, 50);
	// Event 4 at 50 first, then 3 before 19 at 100.
	std::vector<int> order;
	for (int i = 0; i < 3; i++)
	{
		const uint32_t before = g_ipu.sched.pending_mask;
		qvipuRunCycles(1);
		order.push_back(__builtin_ctz(before & ~g_ipu.sched.pending_mask));
		EXPECT_EQ(g_ipu.sched.now, i == 0 ? 50u : 100u);
	}
	EXPECT_EQ(order, (std::vector<int>{4, 3, 19}));
	// A far event runs at once and moves the clock.
	IpuScheduler::Schedule(kIpuEventCommand, 64);
	EXPECT_EQ(qvipuRunCycles(1), 1u);
	EXPECT_EQ(g_ipu.sched.now, 164u);
	// Short delays inside a handler are due at once unless the event stalls.
	g_ipu.sched.dispatching = true;
	IpuScheduler::Schedule(kIpuEventCommand, 2);
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventCommand], 0u);
	IpuScheduler::SetEventMask(kIpuEventIpu0, true);
	IpuScheduler::Schedule(kIpuEventIpu0, 1);
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventIpu0], 1u);
	g_ipu.sched.dispatching = false;
	IpuScheduler::Schedule(kIpuEventCommand, 2);
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventCommand], 2u);
	IpuScheduler::Schedule(kIpuEventCommand, -5);
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventCommand], 0u);
	// Nothing runs with DMA off; a reset keeps the clock.
	qvipuSetDmaEnabled(false);
	EXPECT_EQ(qvipuRunCycles(10), 0u);
	EXPECT_EQ(g_ipu.sched.now, 164u);
	qvipuSetDmaEnabled(true);
	IpuScheduler::Reset();
	EXPECT_EQ(g_ipu.sched.pending_mask, 0u);
	EXPECT_EQ(g_ipu.sched.now, 164u);
}

TEST_F(IpuDmaTest, ClearWakesAWaitingIpu1)
{
	host.StartIpu1Normal(0x1000, 4);
	ASSERT_EQ(g_ipu.sched.delay[kIpuEventIpu1], kIpu1WaitMarker);
	qvipuWrite32(kCmd, 0x00000000);
	EXPECT_TRUE(Pending(kIpuEventIpu1));
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventIpu1], 4u);
	host.Init();
	qvipuWrite32(kCmd, 0x00000000);
	EXPECT_FALSE(Pending(kIpuEventIpu1));
	// While IPU1 waits, an empty FIFO asks it back min(QWC, 8) cycles ahead.
	host.Init();
	for (const auto& [qwc, delay] : {std::pair{3u, 3u}, {20u, 8u}})
	{
		host.Init();
		host.StartIpu1Normal(0x1000, qwc);
		EXPECT_EQ(Take(), 0);
		EXPECT_EQ(g_ipu.sched.delay[kIpuEventIpu1], delay);
	}
}
