// VDEC, FDEC, SETIQ and SETVQ, and BDEC's non-intra blocks from synthetic
// streams written with the standard's codes.
#include "IpuBits.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

using namespace ipu_test;

namespace
{
	// Drives the IPU's decoding and table commands with small hand-written bit streams and checks
	// the result register, the consumed bits, the loaded tables and the output blocks. A test
	// builds its stream with Bits, puts it in the input FIFO through Feed or RunCommand, and
	// issues the command word through the fixture's Host. BDEC depends on state set earlier, so
	// its test writes the control register and loads the matrix before the stream goes in. The
	// expected macroblock is then built separately by Expected.
	class IpuCommandsTest : public testing::Test
	{
	protected:
		Host host;
		void SetUp() override { host.Init(); }

		void Feed(const Bits& b)
		{
			const auto q = b.Quadwords();
			// The input FIFO holds 8 quadwords, so a longer stream is cut to that.
			qvipuWriteInFifo(q.data(), static_cast<uint32_t>(std::min<size_t>(8, q.size() / 16)));
		}

		// Loads a matrix (non-intra when nonIntra) with every entry w.
		void LoadMatrix(bool nonIntra, uint8_t w)
		{
			// The clear puts the reader at bit 0 of an empty buffer, so that the 64 bytes written
			// next are the ones SETIQ reads. With all entries equal, the order in which they are
			// stored cannot affect the result.
			host.Command(0x00000000);
			uint8_t m[64];
			std::memset(m, w, 64);
			qvipuWriteInFifo(m, 4);
			host.Command(0x50000000 | (nonIntra ? 1u << 27 : 0));
		}
	};
} // namespace

TEST_F(IpuCommandsTest, VdecResults)
{
	struct Case
	{
		uint32_t tbl;
		const char* code;
		uint32_t ctrl;
		uint32_t result;
	};
	// A result carries the code length in the upper half and the value in the lower: "011" in
	// table 0 gives length 3, value 2. Negative values fill the whole word, so -1 reads 0xFFFFFFFF
	// and hides the length. The 11-bit codes of table 2 report 10, yet the check below still
	// expects 11 bits consumed. For table 1 the picture type in control bits 24 and up chooses the
	// codes.
	const Case cases[] = {
		{0, "1", 0, 0x00010001},
		{0, "011", 0, 0x00030002},
		{0, "0000 0011 000", 0, 0x000B0021},
		{0, "0000 0001 000", 0, 0x000B0023},
		{0, "0000 0001 111", IPU_CTRL_MP1, 0x000B0022},
		{0, "0000 0001 111", 0, 0},
		{1, "1", 0, 0x00000001},
		{1, "1", 2u << 24, 0x0000008A},
		{1, "000001", 3u << 24, 0x00060091},
		{1, "1", 4u << 24, 0x00010001},
		{1, "00", 1u << 24, 0},
		{2, "1", 0, 0x00010000},
		{2, "010", 0, 0x00020001},
		{2, "011", 0, 0xFFFFFFFF},
		{2, "0000 0011 000", 0, 0x000A0010},
		{2, "0000 0011 001", 0, 0xFFFFFFF0},
		{2, "0000 0000 000", 0, 0x000A0001},
		{3, "10", 0, 0x00020001},
		{3, "11", 0, 0xFFFFFFFF},
	};
	for (const Case& c : cases)
	{
		host.Init();
		host.Write(kCtrl, c.ctrl);
		Bits b;
		b(c.code);
		const size_t length = b.size();
		// These bytes follow the code directly, so the window at kTop shows 0x5AC3963C only if
		// exactly the code's bits were consumed.
		b.Bytes({0x5A, 0xC3, 0x96, 0x3C, 0x0F});
		Feed(b);
		host.Command(0x30000000 | (c.tbl << 26));
		EXPECT_EQ(qvipuRead32(kCmd), c.result) << c.tbl << " " << c.code;
		// Zero stands for failure alone: a decoded value of 0, as for "1" in table 2, still has
		// its length in the upper half.
		EXPECT_EQ((qvipuRead32(kCtrl) & IPU_CTRL_ECD) != 0, c.result == 0) << c.code;
		EXPECT_EQ(qvipuRead64(kCmd) >> 32, 0u);
		// BSTOP shows the 32 bits after what was consumed.
		const uint32_t consumed = g_ipu.bits.bit_position;
		if (c.result == 0 && c.tbl != 1)
		{
			EXPECT_EQ(consumed, 0u) << c.code;
		}
		if (c.result != 0 && c.tbl != 1)
		{
			EXPECT_EQ(consumed, length) << c.code;
			EXPECT_EQ(qvipuRead32(kTop), 0x5AC3963Cu) << c.code;
		}
		if (c.ctrl == 4u << 24)
		{
			EXPECT_EQ(host.logs.back().text, " Rare MPEG command! ");
		}
		EXPECT_EQ(host.interrupts, 1) << c.code;
	}
}

TEST_F(IpuCommandsTest, VdecWaitsForItsWholeWindow)
{
	qvipuWrite32(kCmd, 0x30000000);
	EXPECT_TRUE(g_ipu.cmd.input_stalled);
	// With no input the command stalls before its first step, so the later run decodes the code
	// from its beginning.
	EXPECT_EQ(g_ipu.cmd.sub_state, 0);
	Bits b;
	b("011").Bytes({0x5A, 0xC3, 0x96, 0x3C});
	Feed(b);
	host.Run();
	EXPECT_EQ(qvipuRead32(kCmd), 0x00030002u);
	EXPECT_EQ(host.interrupts, 1);
}

TEST_F(IpuCommandsTest, FdecDoesNotMove)
{
	Bits b;
	b.Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
	Feed(b);
	host.Command(0x40000000);
	EXPECT_EQ(qvipuRead32(kCmd), 0x12345678u);
	host.Command(0x40000000);
	EXPECT_EQ(qvipuRead32(kCmd), 0x12345678u);
	// The low bits skip forward before the peek. Four bits past 0x12345678 9A the window reads
	// 0x23456789.
	host.Command(0x40000004);
	EXPECT_EQ(qvipuRead32(kCmd), 0x23456789u);
	EXPECT_EQ(qvipuRead32(kTop), 0x23456789u);
	EXPECT_EQ(qvipuRead64(kTop) >> 32, 0u);
}

TEST_F(IpuCommandsTest, SetiqResumesWithTheNextRowAndSetvqLoadsTheTable)
{
	uint8_t m[64];
	for (int i = 0; i < 64; i++)
		m[i] = static_cast<uint8_t>(i + 1);
	qvipuWriteInFifo(m, 1);
	qvipuWrite32(kCmd, 0x50000000);
	// One quadword fills two rows of 8 entries, so the command stops with row 2 as the next to
	// load.
	EXPECT_EQ(g_ipu.cmd.sub_state, 2);
	EXPECT_TRUE(g_ipu.cmd.input_stalled);
	qvipuWriteInFifo(m + 16, 3);
	host.Run();
	EXPECT_EQ(std::memcmp(g_ipu.dec.intra_quantiser_matrix, m, 64), 0);
	EXPECT_EQ(host.interrupts, 1);
	// Entries are little-endian 16-bit words: 1F 00 is 0x001F and E0 03 is 0x03E0.
	uint8_t clut[32] = {0x1F, 0x00, 0xE0, 0x03};
	qvipuWriteInFifo(clut, 2);
	host.Command(0x60000000);
	EXPECT_EQ(g_ipu.dec.vq_clut[0], 0x001F);
	EXPECT_EQ(g_ipu.dec.vq_clut[1], 0x03E0);
	EXPECT_EQ(host.interrupts, 2);
}

namespace
{
	// One expected coded block: coefficients by storage position.
	struct Block
	{
		int number; // 1..6
		std::vector<std::pair<int, int>> coefficients;
	};

	struct NonIntraCase
	{
		const char* name;
		bool mpeg1, alternate, fieldDct;
		uint8_t weight;
		uint32_t qsc;
		std::function<void(Bits&)> write;
		int cbp;
		std::vector<Block> blocks;
	};

	// Builds the macroblock that BDEC should output, leaving uncoded blocks at zero. Positions are
	// those of the IDCT's input layout, not raster order: the second zigzag coefficient is stored
	// at 4 and the third at 32.
	std::array<int16_t, 384> Expected(const NonIntraCase& c)
	{
		std::array<int16_t, 384> mb{};
		// Each pair is a block's first sample and the distance between its rows, with row 0 unused
		// because blocks count from 1. With field DCT, blocks 1 and 2 take the even lines and 3
		// and 4 the odd ones, hence the start at 16 and the step of 32.
		static const int frame[7][2] = {{0, 0}, {0, 16}, {8, 16}, {128, 16}, {136, 16}, {256, 8}, {320, 8}};
		static const int field[7][2] = {{0, 0}, {0, 32}, {8, 32}, {16, 32}, {24, 32}, {256, 8}, {320, 8}};
		for (const Block& b : c.blocks)
		{
			std::array<int16_t, 64> coef{};
			for (const auto& [pos, v] : b.coefficients)
				coef[pos] = static_cast<int16_t>(v);
			// The expected side uses the SSE4 IDCT itself, so this test covers parsing,
			// dequantisation and placement, not the transform's arithmetic.
			isa_sse4::IpuIdct(coef.data());
			const int* place = c.fieldDct ? field[b.number] : frame[b.number];
			for (int r = 0; r < 8; r++)
				for (int k = 0; k < 8; k++)
					mb[place[0] + r * place[1] + k] = coef[8 * r + k];
		}
		return mb;
	}
} // namespace

TEST_F(IpuCommandsTest, BdecNonIntraBlocks)
{
	const char* esc = "000001";
	// Dequantisation is ((2 * level + sign) * weight * 2 * qsc) >> 5, so level 1 with weight 16
	// and qsc 31 gives 2976 >> 5 = 93. The shift rounds down: with weight and qsc 1, level -1
	// gives -6 >> 5 = -1 while +1 gives 0. After the escape with run 63, neither a level nor an
	// end code is read, and the next bits already belong to block 6.
	const NonIntraCase cases[] = {
		{"pattern 0", false, false, false, 16, 31, [](Bits& b) { b("0000 0000 1"); }, 0, {}},
		{"first code 10 is +1", false, false, false, 16, 31, [](Bits& b) { b("01011")("1 0")("10"); }, 1,
			{{6, {{0, (3 * 16 * 62) >> 5}}}}},
		{"escape run past 63 ends the block", false, false, false, 16, 31,
			[esc](Bits& b) { b("001101")("1 0")(esc).Value(63, 6)("1 1")("10"); }, 3,
			{{5, {{0, 93}}}, {6, {{0, -93}}}}},
		{"MPEG-2 escape -1 and a zero level", false, false, false, 1, 1,
			[esc](Bits& b) { b("01011")(esc).Value(0, 6).Value(0xFFF, 12)("11 0")("10"); }, 1, {{6, {{0, -1}, {4, 0}}}}},
		{"saturation", false, false, false, 255, 31,
			[esc](Bits& b) { b("01011")(esc).Value(0, 6).Value(2047, 12)(esc).Value(0, 6).Value(0x800, 12)("10"); }, 1,
			{{6, {{0, 2047}, {4, -2048}}}}},
		{"MPEG-1 escapes and oddification", true, false, false, 16, 1,
			[esc](Bits& b) {
				// In the MPEG-1 escape a first byte of 0x80 means the second minus 256, here -255,
				// and 0x00 means the second as it stands, 200. Weight 16 and qsc 1 cancel the
				// shift, leaving -511 and 401.
				b("01011")(esc).Value(0, 6).Value(0x80, 8).Value(0x01, 8)(esc).Value(0, 6).Value(0x00, 8).Value(200, 8)("11 0")("10");
			},
			1, {{6, {{0, -511}, {4, 401}, {32, 3}}}}},
		{"alternate scan with field DCT", false, true, true, 16, 31,
			[](Bits& b) {
				// The pattern code "111" stands for 60, the four luma blocks, and is written only
				// once.
				for (int i = 0; i < 4; i++)
					b(i == 0 ? "111" : "")("1 0")("011 0")("10");
			},
			60, {{1, {{0, 93}, {8, 93}}}, {2, {{0, 93}, {8, 93}}}, {3, {{0, 93}, {8, 93}}}, {4, {{0, 93}, {8, 93}}}}},
		{"invalid code ends the block in place", false, false, false, 16, 31, [](Bits& b) { b("001101")("0000 0000 0000 1"); }, 3, {}},
	};
	for (const NonIntraCase& c : cases)
	{
		for (const bool trickle : {false, true})
		{
			host.Init(-1, trickle);
			host.Write(kCtrl, (c.mpeg1 ? IPU_CTRL_MP1 : 0u) | (c.alternate ? IPU_CTRL_AS : 0u));
			LoadMatrix(true, c.weight);
			host.Command(0x00000000);
			Bits b;
			c.write(b);
			// BDEC must go on from the last block to this start code, set SCD and leave it at the
			// front of the window.
			b.AlignZero().Bytes({0x00, 0x00, 0x01, 0xB3, 0x11, 0x22});
			const auto stream = b.Quadwords();
			const uint32_t word = 0x20000000 | (c.fieldDct ? 1u << 25 : 0) | (c.qsc << 16);
			const auto out = RunCommand(host, stream, word, 48, trickle);
			ASSERT_EQ(out.size(), 768u) << c.name;
			const auto want = Expected(c);
			EXPECT_EQ(std::memcmp(out.data(), want.data(), 768), 0) << c.name << (trickle ? " trickle" : "");
			const uint32_t ctrl = qvipuRead32(kCtrl);
			EXPECT_EQ((ctrl >> 8) & 0x3F, static_cast<uint32_t>(c.cbp)) << c.name;
			// After an invalid code the reader stays where decoding broke off, so no start code is
			// expected there.
			if (std::string(c.name) != "invalid code ends the block in place")
			{
				EXPECT_TRUE(ctrl & IPU_CTRL_SCD) << c.name;
				EXPECT_EQ(qvipuRead32(kTop), 0x000001B3u) << c.name;
			}
			EXPECT_EQ(host.interrupts, 4) << c.name; // BCLR, SETIQ, BCLR, BDEC
		}
	}
}
