/*
 * Steps volume slides and envelopes by hand, then checks the envelope again through key-on and
 * key-off of real voices. The envelope tracks its stage as a number that is 0 for a silent voice
 * and 1 after Start, and its Step returns false once the sound has ended.
 */
#include "Spu2Fixture.h"

using namespace spu2_test;

TEST(SPU2VolumeSlide, FixedRegisterDoublesIntoAValue)
{
	struct Case
	{
		uint16_t reg;
		int32_t value;
	};
	// The low 15 bits are doubled and read as a signed 16-bit value: 0x7FFF becomes 0xFFFE, which
	// is -2.
	for (const Case c : {Case{0x7FFF, -2}, Case{0x3FFF, 0x7FFE}, Case{0x4000, -0x8000}, Case{0x0001, 2}})
	{
		SPU2VolumeSlide s{};
		s.SetRegister(c.reg);
		EXPECT_EQ(s.value, c.value) << std::hex << c.reg;
	}
}

TEST(SPU2VolumeSlide, SlidesStepWithTheirRates)
{
	SPU2VolumeSlide s{};
	s.SetRegister(0x8000); // linear increase, shift 0, step 0
	s.Step();
	EXPECT_EQ(s.value, 14336);
	s.Step();
	s.Step();
	// Three steps of 14336 would give 43008, so the level is held at the maximum.
	EXPECT_EQ(s.value, 0x7FFF);

	// Exponential increase: a quarter of the rate above 0x6000.
	SPU2VolumeSlide e{};
	e.value = 0x6001;
	e.SetRegister(0xC000 | (11 << 2)); // shift 11: rate 0x8000, one step per call
	e.Step();
	EXPECT_EQ(e.value, 0x6001);
	// A quarter of 0x8000 is added per call, so only the fourth call moves the value, by 7.
	EXPECT_EQ(e.counter, 0x2000u);
	e.Step();
	e.Step();
	e.Step();
	EXPECT_EQ(e.value, 0x6008);

	// Linear decrease with the negative phase runs into -0x8000..0.
	SPU2VolumeSlide n{};
	n.value = -0x8000;
	n.SetRegister(0xB000);
	n.Step();
	EXPECT_EQ(n.value, -16384);
	n.Step();
	// The second step reaches 0 and the third shows that the value stays there.
	n.Step();
	EXPECT_EQ(n.value, 0);
}

TEST(SPU2Envelope, PhasesAdvanceAndFinish)
{
	SPU2Envelope e{};
	e.adsr1 = 0x00FF; // fastest linear attack; decay target 0x8000 ends it at once
	e.adsr2 = 0x4000; // sustain: linear decrease, shift 0
	e.SetRegisters();
	EXPECT_EQ(e.phases[2].target, 0x8000);
	e.Start();
	EXPECT_TRUE(e.Step());
	EXPECT_EQ(e.level, 14336);
	e.Step();
	e.Step();
	EXPECT_EQ(e.level, 0x7FFF);
	EXPECT_EQ(e.phase, 2);
	EXPECT_TRUE(e.Step());
	EXPECT_EQ(e.phase, 3);
	int steps = 0;
	while (e.Step())
		++steps;
	EXPECT_EQ(e.level, 0) << "a decreasing sustain reaches 0 and the voice stops";
	// Only calls that return true are counted; the second call reaches 0 and returns false.
	EXPECT_EQ(steps, 1);

	e.Start();
	e.Step();
	e.Release();
	EXPECT_EQ(e.phase, 4);
	// Release goes on from the level reached so far, without a jump.
	EXPECT_EQ(e.level, 14336);
	while (e.Step())
		;
	EXPECT_EQ(e.phase, 5);
	EXPECT_EQ(e.level, 0);

	SPU2Envelope off{};
	off.Release();
	EXPECT_EQ(off.phase, 0) << "a silent voice stays silent";
}

TEST_F(Spu2Test, KeyOnResetsTheVoiceAndReportsMisalignedStarts)
{
	SPU2Voice& v = SPU2::cores[0].voices[2];
	v.startAddress = 0x1004;
	v.history1 = 5;
	v.ringWrite = 9;
	SPU2::cores[0].endFlags = 0xFFFFFF;
	testing::internal::CaptureStderr();
	SPU2::cores[0].KeyOnVoices(1u << 2);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), " *** Misaligned StartA 01004!\n");
	// The misaligned start is reported but still used, and the voice begins one halfword after the
	// block header.
	EXPECT_EQ(v.nextAddress, 0x1005u);
	EXPECT_EQ(v.envelope.phase, 1);
	EXPECT_EQ(v.history1, 0);
	EXPECT_EQ(v.ringWrite, 0u);
	EXPECT_EQ(SPU2::cores[0].endFlags, 0xFFFFFBu);
}

TEST_F(Spu2Test, KeyOffThenKeyOnInOneTickRestartsTheVoice)
{
	setupVoice(0, 0, 0x3000);
	reg(0x008, 0x001F); // the slowest release
	constantBlock(0x3000, 0x00, 0x03, 0x11);
	keyOn(0, 1);
	frames(10);
	SPU2Voice& v = SPU2::cores[0].voices[0];
	EXPECT_EQ(v.envelope.phase, 3);
	reg(0x1A4, 1);
	// Both requests are pending when the next tick runs, and the key-on wins.
	keyOn(0, 1);
	frames(1);
	EXPECT_EQ(v.envelope.phase, 1);
	reg(0x1A4, 1);
	frames(1);
	EXPECT_EQ(v.envelope.phase, 4);
}
