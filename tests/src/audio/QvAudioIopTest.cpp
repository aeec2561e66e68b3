#include "QvAudioTestSupport.h"

#include "runtime/iop/IopMachine.h"

// An R3000 routine on the IOP moves a sample into sound RAM by DMA channel 4,
// sets up voice 0 and keys it on; the voice reaches the IRQ address and the
// SPU2 interrupt arrives through the IOP's interrupt controller.

using namespace kw2x::iop::detail;
using namespace kw2x::iop::detail::r3000;
using namespace iop_test;
using namespace iop_test::asm_;
using namespace qvaudio_test;

namespace
{
	constexpr uint32_t t1 = 9, t2 = 10;
	constexpr uint32_t sh(uint32_t rt, int32_t off, uint32_t base) { return I(0x29, base, rt, static_cast<uint32_t>(off)); }

	constexpr uint32_t kSample = 0x10000;    // IOP RAM
	constexpr uint32_t kSoundRam = 0x5000;   // halfword address in sound RAM
	constexpr uint32_t kIrqAddress = kSoundRam + 16; // the third block's header
} // namespace

TEST_F(AudioTest, IopRoutineDmasAKeyedVoiceAndTakesTheSpu2Interrupt)
{
	envsw::set("QV_AUDIO_PACE", "off");
	Machine x;
	initWithoutDevice();

	// 16 ADPCM blocks: a loop start, data, a looping end.
	for (uint32_t b = 0; b < 16; ++b)
	{
		const uint8_t flags = b == 0 ? 0x04 : (b == 15 ? 0x03 : 0x00);
		x.mem.write16(kSample + 16 * b, static_cast<uint16_t>(0x01 | (flags << 8)));
		for (uint32_t i = 1; i < 8; ++i)
			x.mem.write16(kSample + 16 * b + 2 * i, static_cast<uint16_t>(0x7172 + b));
	}

	put(x.mem, 0x1000,
		{
			lui(t1, 0x1F90),
			sh(zero, 0x1A8, t1), ori(t0, zero, kSoundRam), sh(t0, 0x1AA, t1), // TSA
			lui(t2, 0x1F80),
			lui(t0, kSample >> 16), sw(t0, 0x10C0, t2),                           // MADR
			lui(t0, 0x0004), ori(t0, t0, 0x0010), sw(t0, 0x10C4, t2),             // 4 blocks of 16 words
			lui(t0, 0x0100), ori(t0, t0, 0x0201), sw(t0, 0x10C8, t2),             // start, to the SPU2
			ori(t0, zero, 0x3FFF), sh(t0, 0x000, t1), sh(t0, 0x002, t1),          // voice 0 volumes
			ori(t0, zero, 0x1000), sh(t0, 0x004, t1),                             // pitch: one sample a frame
			ori(t0, zero, 0x00FF), sh(t0, 0x006, t1), sh(zero, 0x008, t1),        // envelope
			sh(zero, 0x1C0, t1), ori(t0, zero, kSoundRam), sh(t0, 0x1C2, t1),     // SSA
			sh(zero, 0x19C, t1), ori(t0, zero, kIrqAddress), sh(t0, 0x19E, t1),   // IRQA
			ori(t0, zero, 0x0040), sh(t0, 0x19A, t1),                             // ATTR: interrupt on
			ori(t0, zero, 1), sh(t0, 0x1A0, t1),                                  // KON voice 0
			jr(ra), nop(),
		});
	// SPU2 interrupt (line 9): count it and acknowledge through the S/PDIF IRQ info.
	put(x.mem, 0x1100,
		{lw(t0, 0x3000, zero), nop(), addiu(t0, t0, 1), sw(t0, 0x3000, zero), lui(t1, 0x1F90), sh(zero, 0x7C2, t1),
			jr(ra), nop()});
	// DMA channel 4 completion (line 36).
	put(x.mem, 0x1200, {lw(t0, 0x3004, zero), nop(), addiu(t0, t0, 1), sw(t0, 0x3004, zero), jr(ra), nop()});
	for (auto [line, handler] : {std::pair{9u, 0x1100u}, std::pair{36u, 0x1200u}})
	{
		auto s = Machine::args(line, 0, handler, 0);
		x.m.interrupts.intrmanImport(4, s, x.m);
		s = Machine::args(line, 0, 0, 0);
		x.m.interrupts.intrmanImport(6, s, x.m);
	}

	x.m.call(0x1000, 0, 0, 0, 0, 0);
	EXPECT_EQ(SPU2::cores[0].dmaLength, 0u) << "the whole sample moved in one block";
	EXPECT_EQ(SPU2::soundRam[kSoundRam], 0x0401);
	EXPECT_EQ(SPU2::soundRam[kSoundRam + 15 * 8 + 7], 0x7172 + 15);

	x.m.advance(768 * 20);
	EXPECT_EQ(x.mem.read32(0x3004), 1u) << "the DMA completion came through line 36";
	EXPECT_EQ(x.mem.readRegister(0x1F8010C8) & 0x01000000u, 0u);
	EXPECT_NE(SPU2::cores[0].voices[0].envelope.phase, 0);
	EXPECT_EQ(x.mem.read32(0x3000), 0u) << "the voice has not reached the IRQ address yet";

	x.m.advance(768 * 100);
	// The header test runs on every frame the voice spends in that block, so
	// each acknowledgement lets the next frame raise it again.
	EXPECT_GE(x.mem.read32(0x3000), 1u) << "the voice's interrupt came through line 9";
	EXPECT_EQ(SPU2::spdif.irqInfo & 4, 0) << "the handler acknowledged it";
	EXPECT_GT(qvspu2.framesMixed.load(), 100u);
	kw2x::iop::setIopSpu2Hooks({});
}
