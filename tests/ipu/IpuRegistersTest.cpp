// The port interface, the registers, the command start and the resets.
#include "IpuTestHost.h"

#include "common/VectorIsa.h"

#include <gtest/gtest.h>

using namespace ipu_test;

namespace
{
	class IpuRegisterTest : public testing::Test
	{
	protected:
		Host host;
		void SetUp() override { host.Init(); }

		// Puts bytes into the input FIFO as quadwords (zero padded).
		void Feed(std::initializer_list<uint8_t> bytes)
		{
			std::vector<uint8_t> q(bytes);
			q.resize((q.size() + 15) / 16 * 16, 0);
			ASSERT_EQ(qvipuWriteInFifo(q.data(), static_cast<uint32_t>(q.size() / 16)), q.size() / 16);
		}
	};
} // namespace

TEST_F(IpuRegisterTest, InitRefusesANullRecordAndResetsState)
{
	EXPECT_FALSE(qvipuInit(nullptr));
	EXPECT_EQ(g_ipu.cmd.command, 0xFFFFFFFFu);
	EXPECT_EQ(g_ipu.dec.picture_structure, 3);
	EXPECT_TRUE(g_ipu.dma_enabled);
	EXPECT_EQ(g_ipu.sched.now, 0u);
}

TEST_F(IpuRegisterTest, AddressDecoding)
{
	struct Case
	{
		uint32_t address;
		bool ipu;
	};
	for (const Case c : {Case{0x10002000, true}, {0x10002FFF, true}, {0x10003000, false}, {0x10007000, true}, {0x1000701F, true},
			 {0x10007020, false}, {0x1000B0FF, true}, {0x1000B100, false}, {0x1000B400, true}, {0x1000B500, false}, {0x10001FFF, false}})
		EXPECT_EQ(qvipuIsIpuAddress(c.address), c.ipu) << std::hex << c.address;
	// The register block repeats every 256 bytes.
	host.Write(kCtrl, 0x00700000);
	EXPECT_EQ(qvipuRead32(kCtrl + 0x100) & ~IPU_CTRL_CBP, 0x00700000u);
	// QWC reads only its low 16 bits; offsets without a register read 0.
	qvipuWrite32(kIpu1 + kQwc, 0x12345678);
	EXPECT_EQ(qvipuRead32(kIpu1 + kQwc), 0x5678u);
	qvipuWrite32(kIpu1 + 0x40, 7);
	EXPECT_EQ(qvipuRead64(kIpu1 + 0x40), 7u);
	qvipuWrite32(kIpu1 + 0x60, 7);
	EXPECT_EQ(qvipuRead32(kIpu1 + 0x60), 0u);
	EXPECT_EQ(qvipuRead32(0x10009000), 0u);
	// The spare bytes after the block keep 64-bit writes inside it.
	qvipuWrite64(0x100020FF, 0x1122334455667788ull);
	EXPECT_EQ(qvipuRead64(0x100020FF), 0x1122334455667788ull);
}

TEST_F(IpuRegisterTest, HostDrainedIpu0IsFrozen)
{
	host.Init(-1, true);
	EXPECT_EQ(qvipuRead32(kIpu0 + kChcr), 0u);
	EXPECT_EQ(qvipuRead32(kIpu0 + kQwc), 0u);
	qvipuWrite32(kIpu0 + kChcr, 0x100);
	EXPECT_EQ(g_ipu.ipu0.chcr, 0x100u);
	EXPECT_EQ(g_ipu.ipu0.qwc, 0xFFFFu);
	qvipuWrite32(kIpu0 + kChcr, 0);
	EXPECT_EQ(g_ipu.ipu0.chcr, 0x100u);
}

TEST_F(IpuRegisterTest, CommandPeeksTheStream)
{
	// Empty FIFO right after init: the stored value and a stall.
	EXPECT_EQ(qvipuRead32(kCmd), 0u);
	EXPECT_TRUE(g_ipu.cmd.input_stalled);
	Feed({0x00, 0x00, 0x01, 0xB3, 0x12, 0x34, 0x56, 0x78, 0x9A});
	EXPECT_EQ(qvipuRead32(kCmd), 0x000001B3u);
	EXPECT_EQ(g_ipu.bits.bit_position, 0u);
	g_ipu.bits.bit_position = 4;
	EXPECT_EQ(qvipuRead32(kCmd), 0x00001B31u);
	g_ipu.bits.bit_position = 35;
	EXPECT_EQ(qvipuRead32(kCmd), 0x91A2B3C4u);
	EXPECT_EQ(qvipuRead64(kCmd) & 0xFFFFFFFF, 0x91A2B3C4u);
	EXPECT_EQ(qvipuRead32(kBp), 35u | (1u << 16));
}

TEST_F(IpuRegisterTest, CtrlWrites)
{
	host.Write(kCtrl, 0x00030000);
	EXPECT_EQ((qvipuRead32(kCtrl) >> 16) & 3, 1u);
	ASSERT_EQ(host.logs.size(), 1u);
	EXPECT_EQ(host.logs[0].level, 0);
	EXPECT_EQ(host.logs[0].text, "IPU Invalid Intra DC Precision, switching to 9 bits");
	// Read-only fields stay; writable ones take the value; 18-19, 27-29 stay 0.
	g_ipu.fifos.in.count = 3;
	IpuSetCtrl(IPU_CTRL_BUSY | 0x50 | IPU_CTRL_ECD);
	g_ipu.dec.reported_cbp = 0x15;
	host.Write(kCtrl, 0xBFFFFFFF);
	EXPECT_EQ(qvipuRead32(kCtrl), 0x87F10000u | IPU_CTRL_ECD | 0x1500 | 0x53);
	// A 64-bit read gives the last stored value without refreshing IFC.
	g_ipu.fifos.in.count = 5;
	EXPECT_EQ(qvipuRead64(kCtrl) & 0xF, 3u);
	// A 64-bit write stores everything, without the mask, reset or IDP check.
	qvipuWrite64(kCtrl, 0x40030000);
	EXPECT_EQ(qvipuRead64(kCtrl), 0x40030000u);
	EXPECT_EQ(host.interrupts, 0);
	// RST resets, raises the interrupt once and leaves RST clear.
	host.Write(kCtrl, 0x40000000);
	EXPECT_EQ(host.interrupts, 1);
	EXPECT_EQ(qvipuRead32(kCtrl) & IPU_CTRL_RST, 0u);
	EXPECT_EQ(g_ipu.cmd.command, 0xFFFFFFFFu);
}

TEST_F(IpuRegisterTest, BclrAndSetthFinishAtOnce)
{
	Feed({1, 2, 3, 4});
	host.Command(0x00000045);
	EXPECT_EQ(g_ipu.fifos.in.count, 0u);
	EXPECT_EQ(g_ipu.bits.bit_position, 69u);
	EXPECT_EQ(g_ipu.bits.quadwords_held, 0u);
	EXPECT_EQ(host.interrupts, 1);
	host.Command(0x900100FF);
	EXPECT_EQ(g_ipu.dec.th0, 255);
	EXPECT_EQ(g_ipu.dec.th1, 1);
	host.Command(0x9FFFFFFF);
	EXPECT_EQ(g_ipu.dec.th0, 0x1FF);
	EXPECT_EQ(g_ipu.dec.th1, 0x1FF);
	EXPECT_EQ(host.interrupts, 3);
	EXPECT_EQ(host.Ctrl() & IPU_CTRL_BUSY, 0u);
}

TEST_F(IpuRegisterTest, QuantiserScaleAtTheCommandStart)
{
	struct Case
	{
		uint32_t code;
		bool qst, map;
		int32_t scale;
	};
	const Case cases[] = {
		{1, true, true, 28},  // IDEC, mapped through the non-linear table
		{1, false, true, 34}, // IDEC, mapped linearly
		{1, true, false, 17}, // IDEC without the port's mapping
		{2, false, false, 34}, // BDEC maps itself
		{2, true, false, 28},
	};
	for (const Case& c : cases)
	{
		host.Init(-1, false, c.map);
		host.Write(kCtrl, c.qst ? static_cast<uint32_t>(IPU_CTRL_QST) : 0u);
		qvipuWrite32(kCmd, (c.code << 28) | (17u << 16));
		EXPECT_EQ(g_ipu.dec.quantiser_scale, c.scale) << c.code << c.qst << c.map;
	}
}

TEST_F(IpuRegisterTest, DeferredStartKeepsAPendingEventAndImmediateStartRunsTheWorker)
{
	IpuScheduler::Schedule(kIpuEventCommand, 10);
	qvipuWrite32(kCmd, 0x10000000);
	EXPECT_EQ(g_ipu.sched.delay[kIpuEventCommand], 10u);
	EXPECT_EQ(g_ipu.dec.picture_coding_type, 1);
	EXPECT_EQ((IpuCtrl() >> 24) & 7, 1u);
	host.Init();
	// VDEC with FB 0 and nothing to read: the worker runs inside the write.
	qvipuWrite32(kCmd, 0x30000000);
	EXPECT_TRUE(g_ipu.cmd.input_stalled);
	EXPECT_EQ(g_ipu.cmd.sub_state, 0);
	EXPECT_TRUE(IpuCtrl() & IPU_CTRL_BUSY);
	EXPECT_EQ(IpuReg64(IPU_CMD) >> 63, 1u);
}

TEST_F(IpuRegisterTest, WordsWithoutACommandRunNothing)
{
	// Codes 10-15 keep the word and start nothing.
	qvipuWrite32(kCmd, 0xA0000000);
	EXPECT_EQ(g_ipu.cmd.command, 0xA0000000u);
	EXPECT_EQ(IpuCtrl() & IPU_CTRL_BUSY, 0u);
	EXPECT_EQ(g_ipu.sched.pending_mask, 0u);
	// BUSY set by a raw write after SETTH: the next event idles the IPU without an interrupt.
	host.Command(0x90000000);
	const int before = host.interrupts;
	qvipuWrite64(kCtrl, IPU_CTRL_BUSY);
	IpuScheduler::Schedule(kIpuEventCommand, 1);
	host.Run();
	EXPECT_EQ(IpuCtrl() & IPU_CTRL_BUSY, 0u);
	EXPECT_EQ(host.interrupts, before);
}

TEST_F(IpuRegisterTest, LogLinesAreCutAt1023Characters)
{
	const std::string longText(2000, 'x');
	IpuLog("%s", longText.c_str());
	ASSERT_EQ(host.logs.size(), 1u);
	EXPECT_EQ(host.logs[0].level, 1);
	EXPECT_EQ(host.logs[0].text.size(), 1023u);
}

TEST_F(IpuRegisterTest, SoftResetKeepsTheBuildsFieldsAndTheWorker)
{
	IpuBuildFields& f = isa_sse4::IpuWorkerFields();
	f.address_increment = 5;
	void (*worker)() = g_ipu.worker;
	host.Write(kCtrl, IPU_CTRL_RST);
	host.Init();
	EXPECT_EQ(f.address_increment, 5);
	EXPECT_EQ(g_ipu.worker, worker);
	f.address_increment = 0;
	for (const int level : {0, 3, -1, 7})
	{
		VectorIsaLevel = level;
		IpuReset();
		EXPECT_EQ(g_ipu.worker, &isa_sse4::IpuWorker) << level;
	}
	VectorIsaLevel = 1;
	IpuReset();
	EXPECT_EQ(g_ipu.worker, &isa_avx::IpuWorker);
	VectorIsaLevel = 2;
	IpuReset();
	EXPECT_EQ(g_ipu.worker, &isa_avx2::IpuWorker);
	host.Init(DetectVectorIsaLevel());
}
