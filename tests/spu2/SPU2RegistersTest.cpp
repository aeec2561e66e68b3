/*
 * Writes registers through the native addresses and the IOP-mapped window, then checks the core
 * fields, masks and side effects that follow. A register with a field behind it reads back from
 * that field, which may have dropped or forced bits, while the rest read from a plain image of
 * what was written. Addresses and voice masks are split over two 16-bit registers, and a write to
 * one half must leave the other alone.
 */
#include "Spu2Fixture.h"

using namespace spu2_test;

TEST_F(Spu2Test, ResetGivesPowerOnValues)
{
	for (const SPU2Core& c : SPU2::cores)
	{
		// One bit for each of the 24 voices.
		EXPECT_EQ(c.endFlags, 0xFFFFFFu);
		EXPECT_EQ(c.status, 0x80);
		for (const SPU2Voice& v : c.voices)
		{
			EXPECT_EQ(v.nextAddress, 0x2801u);
			EXPECT_EQ(v.startAddress, 0x2800u);
		}
	}
	// These eight halfwords form one block whose flags make it loop on itself, so a voice left
	// there keeps circling on it.
	for (uint32_t a = 0x2800; a < 0x2808; ++a)
		EXPECT_EQ(SPU2::soundRam[a], 0x0707);
	EXPECT_EQ(SPU2::soundRam[0xE877], 0x0707);
	EXPECT_EQ(SPU2::cores[0].reverbStart, 0xEFFF8u);
	EXPECT_EQ(SPU2::cores[1].reverbEnd, 0xFFFFFu);
	// A register without a field reads its plain image, zero after reset.
	EXPECT_EQ(read(0x1AE), 0);
	EXPECT_EQ(read(0x1B4), 0);
}

TEST_F(Spu2Test, ResetKeepsTransferAddressAndKeyOff)
{
	reg(0x1A8, 0x0001);
	reg(0x1AA, 0x2340);
	reg(0x1A4, 0x00F0);
	// Both values set above have to survive the reset: the address put together from 0x0001 and
	// 0x2340, and the key-off request not yet handled.
	SPU2::Reset();
	EXPECT_EQ(SPU2::cores[0].transferAddress, 0x12340u);
	EXPECT_EQ(SPU2::cores[0].keyOffMask, 0xF0u);
}

TEST_F(Spu2Test, RegistersReadBackThroughTheTable)
{
	struct Case
	{
		uint32_t address;
		uint16_t value;
		uint16_t expected;
	};
	const Case cases[] = {
		{0x004 + 16 * 5, 0x1234, 0x1234},   // PITCH
		{0x406 + 16 * 2, 0x8F00, 0x8F00},   // core 1 ADSR1
		{0x1C2 + 12 * 3, 0x1234, 0x1230},   // SSA lo keeps 8-halfword alignment
		{0x1C0 + 12 * 3, 0x001F, 0x000F},   // SSA hi keeps 4 bits
		{0x1CA + 12 * 7, 0x2800, 0x2801},   // NAX lo sets bit 0
		{0x19E, 0xBEEF, 0xBEEF},            // IRQA lo
		{0x1AE, 0x5A5A, 0x5A5A},            // no field: the image
		{0x7B2, 0x7777, 0x7777},            // shared image
		{0x764, 0x8001, 0x8001},            // EVOLL reads its low bits
		{0x33E, 0x1234, 0xFFFF},            // EEA lo ignores writes
	};
	for (const Case& c : cases)
	{
		reg(c.address, c.value);
		EXPECT_EQ(read(c.address), c.expected) << std::hex << c.address;
	}
	// The two cases for voice 3 combine: 0x1230 from the low write and 0xF from the high write
	// that came later.
	EXPECT_EQ(SPU2::cores[0].voices[3].startAddress, 0xF1230u);
	// The volume is signed, so 0x8001 is -0x7FFF.
	EXPECT_EQ(SPU2::cores[0].reverbReturnVolumeLeft, -0x7FFF);
	EXPECT_EQ(SPU2::cores[0].voices[7].nextAddress & 0xFFFF, 0x2801u);
}

TEST_F(Spu2Test, VoiceMaskWritesOnlyTouchTheirHalf)
{
	SPU2Core& c = SPU2::cores[0];
	reg(0x188, 0x0001);
	EXPECT_EQ(c.voiceGates[0].dryLeft, -1);
	EXPECT_EQ(c.voiceGates[1].dryLeft, 0);
	EXPECT_EQ(c.voiceGates[16].dryLeft, -1); // the high half is untouched
	// The gate now disagrees with its register on purpose: if an equal write rebuilt the gates, it
	// would fall back to 0.
	c.voiceGates[1].dryLeft = -1;            // a second equal write changes nothing
	reg(0x188, 0x0001);
	EXPECT_EQ(c.voiceGates[1].dryLeft, -1);
	reg(0x18A, 0x0080);
	// The second register starts at voice 16, so 0x0080 opens only voice 16 + 7 = 23 in this half.
	EXPECT_EQ(c.voiceGates[16].dryLeft, 0);
	EXPECT_EQ(c.voiceGates[23].dryLeft, -1);
	EXPECT_EQ(c.voiceGates[1].dryLeft, -1);
	EXPECT_EQ(c.dryLeftRegister, 0x00800001u);
}

TEST_F(Spu2Test, MixGatesIgnoreExternalOnCoreZero)
{
	reg(0x198, 0xFFF);
	reg(0x598, 0xFFF);
	const SPU2Core& c0 = SPU2::cores[0];
	const SPU2Core& c1 = SPU2::cores[1];
	// Joining with OR proves that all four gates are 0; the AND used for core 1 proves that all
	// four are -1.
	EXPECT_EQ(c0.dryGates.externalLeft | c0.dryGates.externalRight | c0.wetGates.externalLeft | c0.wetGates.externalRight, 0);
	EXPECT_EQ(c0.dryGates.voicesLeft, -1);
	EXPECT_EQ(c1.dryGates.externalLeft & c1.dryGates.externalRight & c1.wetGates.externalLeft & c1.wetGates.externalRight, -1);
	reg(0x598, 0x0F0);
	EXPECT_EQ(c1.dryGates.voicesLeft, 0);
	EXPECT_EQ(c1.wetGates.inputLeft, -1);
}

TEST_F(Spu2Test, EndFlagWritesClearTheirHalf)
{
	reg(0x340, 0x0000);
	EXPECT_EQ(SPU2::cores[0].endFlags, 0xFF0000u);
	// The written value does not matter: 0x1234 clears its whole half just as 0 does.
	reg(0x742, 0x1234);
	EXPECT_EQ(SPU2::cores[1].endFlags, 0x00FFFFu);
}

TEST_F(Spu2Test, AttributesDriveStatusInterruptsAndLog)
{
	SPU2Core& c = SPU2::cores[1];
	reg(0x59A, 0x0040); // irq enable, no DMA mode
	EXPECT_EQ(c.status & 0x80, 0);
	// Bit 0x8 is core 1's interrupt flag; core 0 uses 0x4.
	SPU2::spdif.irqInfo = 0x8;
	reg(0x59A, 0x0010); // irq off clears the core's flag; a DMA mode sets ready
	EXPECT_EQ(SPU2::spdif.irqInfo, 0);
	EXPECT_EQ(c.status & 0x80, 0x80);
	// The log line is expected once this address is set and interrupts are enabled again; 0x100000
	// is the first address past 0xFFFFF.
	reg(0x59C, 0x0010); // IRQA hi: 0x100000 lies outside sound RAM
	reg(0x59E, 0x0000);
	reg(0x59A, 0x0050);
	ASSERT_EQ(captured().logs.size(), 1u);
	EXPECT_EQ(captured().logs[0], "SPU2: Core 1 IRQA Outside of SPU2 memory, Addr 100000");
}

TEST_F(Spu2Test, SpdifWritesChooseThePlayMode)
{
	struct Case
	{
		uint16_t out, mode;
		int32_t playMode;
	};
	// Bit 0x4 of the output register gives mode 8 even when 0x100 is set, and bit 0x2 of the mode
	// register turns 0x100 from mode 4 into mode 2.
	const Case cases[] = {{0x0, 0, 0}, {0x20, 0, 1}, {0x100, 0x2, 2}, {0x100, 0, 4}, {0x104, 0x2, 8}};
	for (const Case& c : cases)
	{
		reg(0x7C6, c.mode);
		reg(0x7C0, c.out);
		EXPECT_EQ(SPU2::playMode, c.playMode);
	}
	reg(0x7C0, 0);
	reg(0x7C4, 0x4); // info2 stores without recomputing
	EXPECT_EQ(read(0x7C4), 0x4);
	EXPECT_EQ(SPU2::playMode, 0);
}

TEST_F(Spu2Test, AutoDmaControlResetAndKill)
{
	SPU2Core& c1 = SPU2::cores[1];
	c1.reverbEnable = 1;
	c1.voices[4].pitch = 0x1000;
	// Written to core 0, this value acts as a command: it resets core 1's voices and reverb, and
	// is not kept as core 0's control.
	reg(0x1B0, 0x7FFF);
	EXPECT_EQ(c1.reverbStart, 0x7FFF8u);
	EXPECT_EQ(c1.reverbEnable, 0);
	EXPECT_EQ(c1.voices[4].pitch, 0);
	EXPECT_EQ(c1.voices[4].nextAddress, 0x6FFFFu);
	EXPECT_EQ(SPU2::cores[0].autoDmaControl, 0);

	SPU2Core& c0 = SPU2::cores[0];
	c0.autoDmaActive = 1;
	c0.inputDataLeft = 0x400;
	// Marks both ends of core 0's input buffer, since stopping the stream has to clear all of it
	// as well as drop the data left.
	SPU2::soundRam[0x2000] = SPU2::soundRam[0x23FF] = 0x1111;
	reg(0x1B0, 0x0000);
	EXPECT_EQ(c0.autoDmaActive, 0);
	EXPECT_EQ(c0.inputDataLeft, 0u);
	EXPECT_EQ(SPU2::soundRam[0x2000], 0);
	EXPECT_EQ(SPU2::soundRam[0x23FF], 0);
}

TEST_F(Spu2Test, IopMappedWindowRelocatesAddresses)
{
	SPU2Core& c = SPU2::cores[0];
	SPU2::WriteIopMappedRegister(0x1F801C06, 0x200);
	// Values count 4 halfwords each: 0x200 becomes 0x800 and is moved up by 0xC0000, while 0x1FF
	// gives 0x7FC and stays low.
	EXPECT_EQ(c.voices[0].startAddress, 0xC0800u);
	SPU2::WriteIopMappedRegister(0x1F801C16, 0x1FF);
	EXPECT_EQ(c.voices[1].startAddress, 0x7FCu);
	EXPECT_EQ(SPU2::ReadIopMappedRegister(0x1F801C16), 0x1FF);
	SPU2::WriteIopMappedRegister(0x1F801DC0, 0x10);
	// Sizes are scaled by 4 too, but not moved.
	EXPECT_EQ(c.reverbApf1Size, 0x40u);
	SPU2::WriteIopMappedRegister(0x1F801DFE, 0x8000);
	EXPECT_EQ(c.reverbInputCoefRight, -0x8000);
	SPU2::WriteIopMappedRegister(0x1F801D98, 0x0003);
	// This window has one mask for both sides, so a single write sets left and right.
	EXPECT_EQ(c.wetLeftRegister & 0xFFFF, 3u);
	EXPECT_EQ(c.wetRightRegister & 0xFFFF, 3u);
	SPU2::WriteIopMappedRegister(0x1F801D88, 0x0005);
	EXPECT_EQ(c.keyOnMask, 5u);
	// The request is pending in the mask, yet the register reads as 0.
	EXPECT_EQ(SPU2::ReadIopMappedRegister(0x1F801D88), 0);
	// Every write lands in the image too; unlisted addresses read it.
	SPU2::WriteIopMappedRegister(0x1F801DB0, 0x4242);
	EXPECT_EQ(SPU2::ReadIopMappedRegister(0x1F801DB0), 0x4242);

	// The data port stores at TSA and advances it.
	SPU2::WriteIopMappedRegister(0x1F801DA6, 0x0C00); // TSA 0x3000 after relocation: 0xC0000 | 0x3000
	EXPECT_EQ(c.transferAddress, 0xC3000u);
	SPU2::WriteIopMappedRegister(0x1F801DA8, 0xABCD);
	EXPECT_EQ(SPU2::soundRam[0xC3000], 0xABCD);
	EXPECT_EQ(c.transferAddress, 0xC3001u);
	// The write moved the address on, so it is set back to read the same halfword; reading moves
	// it as well.
	c.transferAddress = 0xC3000;
	EXPECT_EQ(SPU2::ReadIopMappedRegister(0x1F801DA8), 0xABCD);
	EXPECT_EQ(c.transferAddress, 0xC3001u);
}
