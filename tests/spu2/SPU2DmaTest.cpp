/*
 * Moves sound data with the DMA write and read calls and checks when the copies, completions and
 * interrupts happen, at 24 cycles per halfword. A test sets a core's transfer address through
 * registers, starts a transfer at a stated time, then moves the clock forward and looks at sound
 * RAM and at what the fixture captured. Since the work happens inside the clock calls, the order
 * start, advance, check matters. The later tests switch on the automatic mode, where the same
 * write call refills an input buffer as the mixer plays it.
 */
#include "Spu2Fixture.h"

#include <numeric>

using namespace spu2_test;

namespace
{
	// The address is split over two 16-bit registers, and core 1's pair lies 0x400 further on:
	// 0xFFF80 goes out as 0x000F and 0xFF80. Transfers and data port writes move this address, so
	// it has to be set again before a transfer whose place matters.
	void setTsa(uint32_t core, uint32_t a)
	{
		SPU2::WriteRegister(core * 0x400 + 0x1A8, static_cast<uint16_t>(a >> 16));
		SPU2::WriteRegister(core * 0x400 + 0x1AA, static_cast<uint16_t>(a));
	}

	// Element i holds first + i, so a value found in sound RAM tells which source halfword landed
	// there. Starting at 1 keeps element 0 distinct from cleared memory.
	std::vector<uint16_t> ramp(uint32_t n, uint16_t first = 1)
	{
		std::vector<uint16_t> v(n);
		std::iota(v.begin(), v.end(), first);
		return v;
	}
} // namespace

TEST_F(Spu2Test, WriteDmaOfOneHalfwordMovesNothingAndCompletesAfter24Cycles)
{
	setTsa(0, 0x3000);
	uint16_t data = 0x1234;
	qvspu2DmaWrite(0, &data, 1, 0x1000, 100);
	EXPECT_EQ(SPU2::soundRam[0x3000], 0);
	EXPECT_EQ(SPU2::cores[0].dmaCountdown, 24);
	// The start time 100 plus one halfword's 24 cycles; the next two steps check the cycle before
	// it and the cycle itself.
	EXPECT_EQ(qvspu2NextEventTime(), 124u);
	qvspu2Advance(123);
	EXPECT_TRUE(captured().dmaDone.empty());
	qvspu2Advance(124);
	EXPECT_EQ(captured().dmaDone, std::vector<uint32_t>{0});
}

TEST_F(Spu2Test, WriteDmaMovesFirstBlockAtOnceAndTheRestByCountdown)
{
	setTsa(1, 0x4000);
	std::vector<uint16_t> data = ramp(600);
	qvspu2DmaWrite(1, data.data(), 600, 0x20000, 1000);
	SPU2Core& c = SPU2::cores[1];
	// The first block is 256 + 600 / 24 = 281 halfwords, and its countdown has to run out before
	// the next block moves.
	EXPECT_EQ(c.dmaCountdown, 281 * 24);
	EXPECT_EQ(SPU2::soundRam[0x4000 + 280], 281);
	EXPECT_EQ(SPU2::soundRam[0x4000 + 281], 0);
	EXPECT_EQ(c.status & 0x480, 0x400);
	// The address stays at the start during the first countdown; by the end it has moved by 600
	// halfwords, which is 1200 bytes.
	EXPECT_EQ(qvspu2DmaAddress(1), 0x20000u);
	// Each later block moves 256 + length / 24 halfwords at most.
	qvspu2Advance(1000 + 281 * 24);
	// 319 halfwords were left, so this block is 256 + 319 / 24 = 269 long and ends at 281 + 269 =
	// 550.
	EXPECT_EQ(SPU2::soundRam[0x4000 + 549], 550);
	EXPECT_EQ(SPU2::soundRam[0x4000 + 550], 0);
	qvspu2Advance(1000 + 550 * 24);
	EXPECT_EQ(SPU2::soundRam[0x4000 + 599], 600);
	// The last 50 halfwords are already in place, but completion waits for their own 50 * 24
	// cycles.
	EXPECT_TRUE(captured().dmaDone.empty());
	qvspu2Advance(1000 + 600 * 24);
	EXPECT_EQ(captured().dmaDone, std::vector<uint32_t>{1});
	EXPECT_EQ(c.transferAddress, 0x4000u + 600);
	EXPECT_EQ(qvspu2DmaAddress(1), 0x20000u + 1200);
	EXPECT_EQ(c.Chcr() & 0x01000000u, 0u);
	EXPECT_EQ(qvspu2.dmaCount[1].load(), 1u);
}

TEST_F(Spu2Test, ReadDmaWaitsForTheCountdownBeforeCopying)
{
	setTsa(0, 0x5000);
	for (uint32_t i = 0; i < 100; ++i)
		SPU2::soundRam[0x5000 + i] = static_cast<uint16_t>(i + 7);
	std::vector<uint16_t> out(100, 0);
	// The copy into out happens during a later advance, so the buffer must outlive this call.
	qvspu2DmaRead(0, out.data(), 100, 0x3000, 0);
	EXPECT_EQ(SPU2::cores[0].dmaCountdown, 2400);
	// The upper half counts 32-bit words: 100 halfwords are 50 words, 0x32.
	EXPECT_EQ(SPU2::cores[0].Bcr(), 0x00320001u);
	EXPECT_EQ(out[0], 0);
	qvspu2Advance(2400);
	EXPECT_EQ(out[99], 106);
	qvspu2Advance(2424);
	EXPECT_EQ(captured().dmaDone.size(), 1u);
}

TEST_F(Spu2Test, ChannelBlockControlFollowsTheHalfwordCount)
{
	uint16_t buf[512] = {};
	qvspu2DmaRead(0, buf, 1, 0, 0);
	// A single halfword still counts as one word, while 512 halfwords give 256, 0x100.
	EXPECT_EQ(SPU2::cores[0].Bcr(), 0x00010001u);
	qvspu2DmaRead(1, buf, 512, 0, 0);
	EXPECT_EQ(SPU2::cores[1].Bcr(), 0x01000001u);
	EXPECT_EQ(SPU2::cores[1].Chcr(), 0x01000200u);
}

TEST_F(Spu2Test, WriteDmaWrapsAtTheEndOfSoundRamAndInvalidatesBothParts)
{
	// Each cache entry covers 8 halfwords, hence the shift by 3. The marks sit on both wrapped
	// parts, and 0x80 is the first block beyond the write.
	SPU2::blockCache[0xFFF80 >> 3].valid = 1;
	SPU2::blockCache[0x0 >> 3].valid = 1;
	SPU2::blockCache[0x78 >> 3].valid = 1;
	SPU2::blockCache[0x80 >> 3].valid = 1;
	setTsa(0, 0xFFF80);
	std::vector<uint16_t> data = ramp(0x100);
	// 0x100 halfwords fit in the first block (256 + 256 / 24), so no advance is needed. Half of
	// them reach the end of sound RAM and the other half continues at 0.
	qvspu2DmaWrite(0, data.data(), 0x100, 0, 0);
	EXPECT_EQ(SPU2::soundRam[0xFFF80], 1);
	EXPECT_EQ(SPU2::soundRam[0xFFFFF], 0x80);
	EXPECT_EQ(SPU2::soundRam[0x0], 0x81);
	EXPECT_EQ(SPU2::soundRam[0x7F], 0x100);
	EXPECT_EQ(SPU2::cores[0].transferAddress, 0x80u);
	EXPECT_EQ(SPU2::blockCache[0xFFF80 >> 3].valid, 0);
	EXPECT_EQ(SPU2::blockCache[0x0].valid, 0);
	EXPECT_EQ(SPU2::blockCache[0x78 >> 3].valid, 0);
	EXPECT_EQ(SPU2::blockCache[0x80 >> 3].valid, 1);
}

TEST_F(Spu2Test, TransferWithoutHostBufferWrapsInsideTheScratch)
{
	// MADR near the end of the 8 MiB scratch: the block continues at its start.
	uint16_t* scratch = SPU2::DmaHostPointer(0);
	scratch[0] = 0xAAAA;
	scratch[(0x800000 - 4) / 2] = 0x5555;
	setTsa(0, 0x6000);
	// The address counts bytes: 0x7FFFFC leaves 4 bytes, two halfwords, before the end, so the
	// third halfword comes from scratch[0].
	qvspu2DmaWrite(0, nullptr, 0x10, 0x7FFFFC, 0);
	EXPECT_EQ(SPU2::soundRam[0x6000], 0x5555);
	EXPECT_EQ(SPU2::soundRam[0x6002], 0xAAAA);
}

TEST_F(Spu2Test, DmaInterruptTestIsStrictDataPortIsExact)
{
	SPU2Core& c = SPU2::cores[0];
	reg(0x19A, 0x0040);
	reg(0x19C, 0);
	reg(0x19E, 0x3000);
	setTsa(0, 0x3000);
	std::vector<uint16_t> data = ramp(64);
	qvspu2DmaWrite(0, data.data(), 64, 0, 0);
	qvspu2Advance(64 * 24);
	EXPECT_EQ(captured().irqs, 0u) << "the first address of a transfer does not match";

	// The transfer now covers 0x2FF0 to 0x302F, with the interrupt address strictly inside it.
	setTsa(0, 0x2FF0);
	qvspu2DmaWrite(0, data.data(), 64, 0, 2000);
	EXPECT_EQ(SPU2::dmaIrqPending[0], 1);
	EXPECT_EQ(captured().irqs, 0u) << "raised when the block completes";
	qvspu2Advance(2000 + 64 * 24);
	EXPECT_EQ(captured().irqs, 1u);
	EXPECT_EQ(SPU2::spdif.irqInfo & 4, 4);

	reg(0x7C2, 0); // acknowledge
	setTsa(0, 0x3000);
	reg(0x1AC, 0x1111);
	// The port write at 0x3000 matches the interrupt address itself, unlike a DMA that starts
	// there; the next one goes to 0x3001 and does not.
	EXPECT_EQ(captured().irqs, 2u);
	EXPECT_EQ(c.transferAddress, 0x3001u);
	reg(0x1AC, 0x2222);
	EXPECT_EQ(captured().irqs, 2u);
	EXPECT_EQ(SPU2::soundRam[0x3001], 0x2222);
}

TEST_F(Spu2Test, AutoDmaFeedsTheInputBufferBlockByBlock)
{
	reg(0x1B0, 0x0001);
	std::vector<uint16_t> data(0x1000);
	// The top nibble holds the block number and 0x800 marks the right half of a block, so the
	// first right sample of block 1 is 0x1800.
	for (uint32_t b = 0; b < 8; ++b)
		for (uint32_t i = 0; i < 0x200; ++i)
			data[b * 0x200 + i] = static_cast<uint16_t>((b << 12) | (i < 0x100 ? 0 : 0x800) | (i & 0xFF));
	qvspu2DmaWrite(0, data.data(), 0x1000, 0x40000, 0);
	SPU2Core& c = SPU2::cores[0];
	EXPECT_EQ(c.autoDmaActive, 1);
	// The first block went into the second half (the reader starts in the first).
	EXPECT_EQ(SPU2::soundRam[0x2100], 0x0000);
	EXPECT_EQ(SPU2::soundRam[0x2300], 0x0800);
	EXPECT_EQ(c.inputDataLeft, 0xE00u);

	uint32_t copies = 0;
	uint32_t left = c.inputDataLeft;
	// The 0xE00 halfwords left make 7 blocks of 0x200. Each lasts 256 frames, so the frame limit
	// only stops a stream that never completes.
	for (int f = 0; f < 512 * 6 && captured().dmaDone.empty(); ++f)
	{
		frames(1);
		if (c.inputDataLeft != left)
		{
			++copies;
			left = c.inputDataLeft;
		}
	}
	EXPECT_EQ(copies, 7u);
	EXPECT_EQ(captured().dmaDone, std::vector<uint32_t>{0});
	EXPECT_EQ(c.inputDataTransferred, 0u);
	// Further frames must not report the same stream a second time.
	frames(1024);
	EXPECT_EQ(captured().dmaDone.size(), 1u);
}

TEST_F(Spu2Test, InputBufferInterruptFiresOnEitherSide)
{
	for (uint32_t base : {0x2000u, 0x2200u})
	{
		// A fresh state for each round puts the read position and the interrupt count back to
		// zero.
		SetUp();
		reg(0x19A, 0x0040);
		reg(0x19E, static_cast<uint16_t>(base + 5));
		frames(5);
		EXPECT_EQ(captured().irqs, 0u);
		frames(1);
		EXPECT_EQ(captured().irqs, 1u) << std::hex << base;
	}
}

TEST_F(Spu2Test, AutoDmaStreamWithAShortTailCompletes)
{
	// 0x180 halfwords: one left block and a tail too short for a right one.
	reg(0x5B0, 0x0002);
	std::vector<uint16_t> data = ramp(0x180);
	qvspu2DmaWrite(1, data.data(), 0x180, 0x40000, 0);
	SPU2Core& c = SPU2::cores[1];
	// Core 1's input buffer starts at 0x2400, and as on core 0 the first block goes into its
	// second half.
	EXPECT_EQ(SPU2::soundRam[0x2400 + 0x100], 1);
	EXPECT_EQ(c.inputDataLeft, 0u);
	frames(16);
	EXPECT_EQ(captured().dmaDone, std::vector<uint32_t>{1});
}
