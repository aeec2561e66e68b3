// The worker's stops and resumptions, BDEC intra blocks and the IDEC slice
// loop on synthetic streams.
#include "IpuBits.h"
#include "IpuMpeg.h"

#include <gtest/gtest.h>

using namespace ipu_test;

namespace
{
	// Synthetic bit streams are run through BDEC and IDEC, and the output, the stream position,
	// the status flags and the interrupt count are checked. A test loads a quantiser matrix if its
	// blocks need one, builds a stream with Bits, writes the command and then lets Drive alternate
	// between running events, draining output and feeding input. Because input arrives one
	// quadword at a time, the worker has to stop and resume in the middle of a macroblock. Tests
	// that look at a single stall step the scheduler themselves. The IPU state is global, so a
	// test that needs another setup calls host.Init again before anything else.
	class IpuWorkerTest : public testing::Test
	{
	protected:
		Host host;
		void SetUp() override { host.Init(-1, true); }

		void LoadIntraMatrix(uint8_t w)
		{
			// The first BCLR drops leftover input and sets the bit position to 0, so that the four
			// quadwords are read as the matrix from their first bit. The last one gives the stream
			// under test the same clean start. These three commands raise three interrupts, which
			// is why tests expect 4 after one decode.
			host.Command(0x00000000);
			uint8_t m[64];
			std::memset(m, w, 64);
			qvipuWriteInFifo(m, 4);
			host.Command(0x50000000);
			host.Command(0x00000000);
		}

		// DC-only intra blocks: every coefficient block is its predictor.
		static void FlatMacroblock(Bits& b, bool quant = false, int qscale = 0)
		{
			// The type code 1 is plain intra; 01 is intra with a new 5-bit quantiser scale. In
			// each block 100 (luma) or 00 (chroma) is DC size 0, no difference, and 10 ends the
			// block. Without a scale that makes 1 + 4 * 5 + 2 * 4 = 29 bits.
			b(quant ? "01" : "1");
			if (quant)
				b.Value(static_cast<uint32_t>(qscale), 5);
			for (int i = 0; i < 4; i++)
				b("100")("10");
			for (int i = 0; i < 2; i++)
				b("00")("10");
		}

		// Feeds the stream one quadword whenever the FIFO is empty and drains
		// the output, until the command ends.
		std::vector<uint8_t> Drive(const std::vector<uint8_t>& stream, size_t& fed)
		{
			std::vector<uint8_t> out;
			// The bound turns a command that never ends into a failed check instead of a hang.
			for (int i = 0; i < 100000; i++)
			{
				host.Run();
				uint8_t q[16];
				if (qvipuReadOutFifo(q, 1))
				{
					// Output is emptied before BUSY is looked at, since a finished command can
					// still have quadwords in the FIFO.
					out.insert(out.end(), q, q + 16);
					continue;
				}
				if (!(IpuCtrl() & IPU_CTRL_BUSY))
					break;
				if (g_ipu.fifos.in.count == 0 && fed < stream.size())
				{
					qvipuWriteInFifo(stream.data() + fed, 1);
					fed += 16;
				}
			}
			return out;
		}
	};
} // namespace

TEST_F(IpuWorkerTest, BdecWaitsOnceForItsOutputHoldAndTheOutputGate)
{
	host.Init(); // IPU0 by DMA
	LoadIntraMatrix(16);
	Bits b;
	for (int i = 0; i < 4; i++)
		b("100")("10");
	for (int i = 0; i < 2; i++)
		b("00")("10");
	b.AlignZero().Bytes({0, 0, 1, 0xB3, 1, 2});
	const auto stream = b.Quadwords();
	qvipuWriteInFifo(stream.data(), static_cast<uint32_t>(stream.size() / 16));
	// IPU0 stopped: nothing is decoded.
	const uint64_t start = g_ipu.sched.now;
	qvipuWrite32(kCmd, 0x2C010000);
	host.Run();
	EXPECT_TRUE(g_ipu.cmd.output_stalled);
	EXPECT_EQ(g_ipu.cmd.sub_state, 2);
	EXPECT_EQ(g_ipu.bits.bit_position, 0u);
	EXPECT_EQ(g_ipu.sched.now, start + 64);
	// The channel starts: the macroblock is decoded, then held 64 cycles
	// before its first quadword moves.
	qvipuWrite32(kIpu0 + kMadr, 0x80000);
	// 48 quadwords are one macroblock: 384 samples of 16 bits are 768 bytes.
	qvipuWrite32(kIpu0 + kQwc, 48);
	qvipuWrite32(kIpu0 + kChcr, 0x100);
	uint64_t firstMove = 0;
	// One event per call, so that the clock is read right after the event that moved the first
	// quadword.
	for (int i = 0; i < 1000 && qvipuRunCycles(1); i++)
	{
		if (!firstMove && g_ipu.ipu0.madr != 0x80000)
			firstMove = g_ipu.sched.now;
	}
	EXPECT_EQ(firstMove, start + 64 + 64 + 1);
	EXPECT_EQ(IpuCtrl() & IPU_CTRL_BUSY, 0u);
	EXPECT_EQ(host.interrupts, 4);
	int16_t s[384];
	std::memcpy(s, host.memory.data() + 0x80000, sizeof(s));
	for (int16_t v : s)
		ASSERT_EQ(v, 128);
	EXPECT_EQ(qvipuRead32(kTop), 0x000001B3u);
	EXPECT_TRUE(qvipuRead32(kCtrl) & IPU_CTRL_SCD);
	EXPECT_EQ((qvipuRead32(kCtrl) >> 8) & 0x3F, 0x3Fu);
	// Summing over the three builds avoids asking which one's worker ran.
	EXPECT_EQ(isa_sse4::IpuWorkerFields().bdec_output_hold + isa_avx::IpuWorkerFields().bdec_output_hold +
			  isa_avx2::IpuWorkerFields().bdec_output_hold,
		3);
}

TEST_F(IpuWorkerTest, PredictorsStartAtTheDcPrecision)
{
	host.Write(kCtrl, 2u << 16);
	LoadIntraMatrix(16);
	Bits b;
	for (int i = 0; i < 4; i++)
		b("100")("10");
	for (int i = 0; i < 2; i++)
		b("00")("10");
	b.AlignZero().Bytes({0, 0, 1, 0xB3, 1, 2});
	size_t fed = 0;
	qvipuWrite32(kCmd, 0x2C010000); // DCR: predictors 512, DC 512 << 1
	const auto out = Drive(b.Quadwords(), fed);
	ASSERT_EQ(out.size(), 768u);
	int16_t s[384];
	std::memcpy(s, out.data(), sizeof(s));
	// With DC precision 2 the predictor is 128 << 2 = 512 and the coefficient 512 << 1 = 1024; a
	// DC-only block comes out as an eighth of that, 128. Precision 0 reaches the same 1024 as 128
	// << 3.
	EXPECT_EQ(s[0], 128);
	EXPECT_EQ(s[383], 128);
	EXPECT_EQ(g_ipu.dec.dct_dc_pred[0], 512);
}

TEST_F(IpuWorkerTest, AStarvedDcElementKeepsTheStreamInStep)
{
	LoadIntraMatrix(16);
	Bits b;
	b("100");
	for (int i = 0; i < 34; i++)
		b("11 0");
	b("0100 0")("10");
	ASSERT_EQ(b.size(), 112u);
	// The size code takes 9 bits and the difference 11, so the element ends at bit 112 + 20 = 132,
	// four bits into a quadword that has not arrived. That is the bit position of 4 expected at
	// the stall.
	b("111111111")("10000000000")("10"); // size 11 across the quadword boundary
	for (int i = 0; i < 2; i++)
		b("100")("10");
	for (int i = 0; i < 2; i++)
		b("00")("10");
	b.AlignZero().Bytes({0, 0, 1, 0xB3, 1, 2});
	const auto stream = b.Quadwords();
	qvipuWriteInFifo(stream.data(), 1);
	qvipuWrite32(kCmd, 0x2C010000);
	host.Run();
	EXPECT_TRUE(g_ipu.cmd.input_stalled);
	EXPECT_EQ(g_ipu.cmd.step, 2);
	EXPECT_EQ(g_ipu.cmd.dc_pending, 0);
	EXPECT_EQ(g_ipu.bits.bit_position, 4u);
	size_t fed = 16;
	const auto out = Drive(stream, fed);
	ASSERT_EQ(out.size(), 768u);
	int16_t s[384];
	std::memcpy(s, out.data(), sizeof(s));
	// Luma is no use for this check because the large difference moves its predictor. Chroma has
	// predictors of its own and starts at sample 4 * 64 = 256.
	EXPECT_EQ(s[256], 128); // chroma decoded from the right place
	EXPECT_EQ(s[383], 128);
	EXPECT_EQ(qvipuRead32(kTop), 0x000001B3u);
	EXPECT_TRUE(qvipuRead32(kCtrl) & IPU_CTRL_SCD);
}

TEST_F(IpuWorkerTest, ACodeEndingTheOnlyHeldQuadwordFetchesTheNextAsThePlainStepsDo)
{
	// Block 1 runs to coefficient 39, then a 16-bit code of run 31 (past the
	// block's end) fills bits 112-127 exactly; the next quadword is in the
	// FIFO but not yet held.
	Bits b;
	b("100");
	for (int i = 0; i < 33; i++)
		b("11 0");
	for (int i = 0; i < 2; i++)
		b("0101 0");
	ASSERT_EQ(b.size(), 112u);
	// No sign bit and no end of block follow: 39 + 31 + 1 = 71 is past coefficient 63, so the
	// block ends at the code itself and the next bits belong to block 2.
	b("0000 0000 0001 1011");
	for (int i = 0; i < 3; i++)
		b("100")("10");
	for (int i = 0; i < 2; i++)
		b("00")("10");
	b.AlignZero().Bytes({0, 0, 1, 0xB3, 1, 2});
	const auto stream = b.Quadwords();
	ASSERT_GE(stream.size(), 32u);
	void (*const kPlain[])(bool) = {&isa_sse4::IpuSetPlainCoefficients, &isa_avx::IpuSetPlainCoefficients,
		&isa_avx2::IpuSetPlainCoefficients};
	struct Result
	{
		std::vector<uint8_t> out;
		uint32_t top, ctrl, bp;
		int interrupts;
	};
	const auto run = [&](bool plain) {
		// The switch is set in all three builds, whichever the current level uses, and put back
		// after the run so that later tests get the default path.
		for (auto set : kPlain)
			set(plain);
		host.Init(-1, true);
		LoadIntraMatrix(16);
		qvipuWriteInFifo(stream.data(), 2);
		qvipuWrite32(kCmd, 0x2C010000);
		// Two quadwords are already in, so Drive continues after them.
		size_t fed = 32;
		Result r;
		r.out = Drive(stream, fed);
		r.top = qvipuRead32(kTop);
		r.ctrl = qvipuRead32(kCtrl);
		r.bp = qvipuRead32(kBp);
		r.interrupts = host.interrupts;
		for (auto set : kPlain)
			set(false);
		return r;
	};
	const Result held = run(false), steps = run(true);
	ASSERT_EQ(steps.out.size(), 768u);
	EXPECT_EQ(held.out, steps.out);
	EXPECT_EQ(held.top, steps.top);
	EXPECT_EQ(steps.top, 0x000001B3u);
	EXPECT_EQ(held.ctrl, steps.ctrl);
	EXPECT_EQ(held.bp, steps.bp);
	EXPECT_EQ(held.interrupts, steps.interrupts);
}

TEST_F(IpuWorkerTest, IdecSliceEnds)
{
	struct Case
	{
		const char* name;
		std::function<void(Bits&)> tail;
		uint32_t flags, top;
	};
	// In the first and last case one zero byte is skipped, and the top then shows the first four
	// bytes whose leading 24 bits are not all zero: 00 00 01 05 and 00 00 02 33. A top of 0 marks
	// the case that checks the bit position instead, as an invalid increment is not consumed.
	const Case cases[] = {
		{"start code", [](Bits& b) { b.AlignZero().Bytes({0, 0, 0, 1, 0x05, 0x77}); }, IPU_CTRL_SCD, 0x00000105},
		{"invalid increment", [](Bits& b) { b("0000 0001 001").Bytes({0xFF, 0xFF, 0xFF, 0xFF}); }, 0, 0},
		{"zeros without a start code", [](Bits& b) { b.AlignZero().Bytes({0, 0, 0, 2, 0x33}); }, IPU_CTRL_ECD, 0x00000233},
	};
	for (const Case& c : cases)
	{
		host.Init(-1, true);
		LoadIntraMatrix(16);
		Bits b;
		FlatMacroblock(b);
		const size_t end = b.size();
		c.tail(b);
		size_t fed = 0;
		qvipuWrite32(kCmd, 0x10010000);
		const auto out = Drive(b.Quadwords(), fed);
		ASSERT_EQ(out.size(), 1024u) << c.name;
		// A flat 128 in Y, Cb and Cr is grey: (128 - 16) * 1.164 is about 130, or 0x82, in each
		// colour, with 0x80 as alpha.
		for (int i = 0; i < 256; i++)
			ASSERT_EQ(std::memcmp(out.data() + 4 * i, "\x82\x82\x82\x80", 4), 0) << c.name;
		const uint32_t ctrl = qvipuRead32(kCtrl);
		EXPECT_EQ(ctrl & (IPU_CTRL_SCD | IPU_CTRL_ECD), c.flags) << c.name;
		EXPECT_EQ((ctrl >> 8) & 0x3F, 0x3Fu) << c.name;
		EXPECT_EQ(ctrl & IPU_CTRL_BUSY, 0u);
		if (c.top)
			EXPECT_EQ(qvipuRead32(kTop), c.top) << c.name;
		else
			EXPECT_EQ(g_ipu.bits.bit_position, end) << c.name;
		EXPECT_EQ(qvipuRead64(kTop) >> 63, 0u);
		EXPECT_EQ(host.interrupts, 4) << c.name;
	}
}

TEST_F(IpuWorkerTest, IdecEscapesStuffingAndQuantiserChanges)
{
	LoadIntraMatrix(16);
	Bits b;
	FlatMacroblock(b);
	// Two escapes of 33 each, one stuffing code, then increment 1. The skipped addresses produce
	// no output, so three coded macroblocks give three blocks of 512 bytes.
	b("0000 0001 000")("0000 0001 000")("0000 0001 111")("1");
	FlatMacroblock(b, true, 5);
	b("011");
	FlatMacroblock(b);
	b.AlignZero().Bytes({0, 0, 1, 0xB3, 0, 0});
	size_t fed = 0;
	qvipuWrite32(kCmd, 0x18010000); // RGB16
	const auto out = Drive(b.Quadwords(), fed);
	EXPECT_EQ(out.size(), 3 * 512u);
	// The second macroblock's scale code 5 is mapped linearly to 10, and the third, which carries
	// no scale, keeps it.
	EXPECT_EQ(g_ipu.dec.quantiser_scale, 10);
	EXPECT_TRUE(qvipuRead32(kCtrl) & IPU_CTRL_SCD);
	EXPECT_EQ(host.interrupts, 4);
	// Resets do not clear this field, so a remainder of the escapes would leak into the next
	// command.
	EXPECT_EQ(g_ipu.worker == &isa_sse4::IpuWorker ? isa_sse4::IpuWorkerFields().address_increment : 0, 0);
}

TEST_F(IpuWorkerTest, StreamCheckAfterAMacroblock)
{
	struct Case
	{
		const char* name;
		std::function<void(Bits&)> tail;
		uint32_t flags, top;
	};
	// The tail starts at bit 11, and its five bits complete the second byte. Zeros there let the
	// check move on to the byte boundary. With 10110 the position stays at bit 11, so the top is
	// those five bits followed by the first 27 of 12 34 56 78: 0xB091A2B3.
	const Case cases[] = {
		{"zero bits then a start code", [](Bits& b) { b("00000").Bytes({0, 0, 1, 0xB3}); }, IPU_CTRL_SCD, 0x000001B3},
		{"zero bytes before the start code", [](Bits& b) { b("00000").Bytes({0, 0, 0, 0, 1, 0xB5}); }, IPU_CTRL_SCD, 0x000001B5},
		{"zeros and no start code", [](Bits& b) { b("00000").Bytes({0, 0x12, 0x34, 0x56}); }, IPU_CTRL_ECD, 0x00123456},
		{"more data", [](Bits& b) { b("10110").Bytes({0x12, 0x34, 0x56, 0x78}); }, 0, 0xB091A2B3},
	};
	for (const Case& c : cases)
	{
		host.Init(-1, true);
		Bits b;
		b("11")("0000 0000 1"); // two bits skipped by FB, then pattern 0: 3 bits into a byte
		c.tail(b);
		b.Bytes({0, 0, 0, 0});
		size_t fed = 0;
		qvipuWrite32(kCmd, 0x20000002);
		const auto out = Drive(b.Quadwords(), fed);
		EXPECT_EQ(out.size(), 768u) << c.name;
		EXPECT_EQ(qvipuRead32(kCtrl) & (IPU_CTRL_SCD | IPU_CTRL_ECD), c.flags) << c.name;
		EXPECT_EQ(qvipuRead32(kTop), c.top) << c.name;
		EXPECT_EQ((qvipuRead32(kCtrl) >> 8) & 0x3F, 0u) << c.name;
	}
}

TEST_F(IpuWorkerTest, BdecOutputTakesWhatTheFifoHasRoomFor)
{
	Bits b;
	b("0000 0000 1").AlignZero().Bytes({0, 0, 1, 0xB3, 0, 0});
	const auto stream = b.Quadwords();
	qvipuWriteInFifo(stream.data(), 1);
	qvipuWrite32(kCmd, 0x20000000);
	// Decoded at the first event, then held for 64 cycles.
	EXPECT_EQ(qvipuRunCycles(1), 1u);
	EXPECT_EQ(g_ipu.cmd.sub_state, 3);
	// Filled during the hold, the output FIFO of 8 quadwords has room for only 3 of the
	// macroblock's 48, which leaves 45 and stalls the command.
	uint8_t filler[16 * 5] = {};
	IpuOutFifo::Write(filler, 5);
	EXPECT_EQ(qvipuRunCycles(2), 2u); // the host-drained IPU0 re-arms, then the hold expires
	EXPECT_EQ(g_ipu.dec.output_qword_index, 27);
	EXPECT_EQ(g_ipu.dec.output_qwords_left, 45);
	EXPECT_TRUE(g_ipu.cmd.output_stalled);
}
