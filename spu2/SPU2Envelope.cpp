/*
 * Steps volume slides and voice envelopes, and starts voices at key-on. Both kinds of ramp add a
 * rate to a counter and change their value when it reaches 0x8000. An envelope step reads only the
 * decoded phases, so SetRegisters must run after adsr1 or adsr2 changes. When Step returns false,
 * the caller has to call Stop to bring the phase back to 0.
 */
#include "spu2/SPU2.h"

#include <algorithm>
#include <cstdio>

namespace
{
	int32_t shiftedRate(uint32_t shift)
	{
		// Shifts up to 11 change the value on every step; shift 13 gives 0x2000, a change every
		// fourth step.
		return 0x8000 >> std::max<int32_t>(static_cast<int32_t>(shift) - 11, 0);
	}

	int32_t shiftedDelta(int32_t step, uint32_t shift)
	{
		// A step of -8 at shift 9 becomes -32. Shifting as unsigned keeps negative steps well
		// defined.
		return static_cast<int32_t>(static_cast<uint32_t>(step) << std::max<int32_t>(11 - static_cast<int32_t>(shift), 0));
	}
} // namespace

void SPU2VolumeSlide::SetRegister(uint16_t v)
{
	reg = v;
	// 0x3FFF becomes 0x7FFE, and bit 14 becomes the sign. In slide mode the old value stays as the
	// starting point.
	if (!(v & 0x8000))
		value = static_cast<int16_t>(static_cast<uint16_t>(v << 1));
}

void SPU2VolumeSlide::Step()
{
	if (!(reg & 0x8000))
		return;
	const uint32_t shift = (reg >> 2) & 0x1F;
	const uint32_t step = reg & 3;
	const bool decreasing = reg & 0x2000;
	const bool exponential = reg & 0x4000;
	const bool negative = reg & 0x1000;

	int32_t rate = shiftedRate(shift);
	int32_t delta = shiftedDelta(decreasing ? static_cast<int32_t>(step) - 8 : 7 - static_cast<int32_t>(step), shift);
	if (exponential)
	{
		// The change shrinks with the value: -8 at 0x4000 becomes -4.
		if (decreasing)
			delta = static_cast<int16_t>((value * delta) >> 15);
		else if (value > 0x6000)
			rate >>= 2;
	}
	// These settings may keep a rate of zero, which holds the value still; others advance by at
	// least 1.
	if (step == 3 || shift == 31)
		counter += static_cast<uint32_t>(rate);
	else
		counter += static_cast<uint32_t>(std::max(rate, 1));
	if (!(exponential && decreasing) && negative)
		delta = -delta;
	if (counter < 0x8000)
		return;
	counter = 0;
	int32_t lo = 0, hi = 0x7FFF;
	if (!decreasing)
		lo = -0x8000;
	else if (!exponential && negative)
		lo = -0x8000, hi = 0;
	value = std::clamp(value + delta, lo, hi);
}

void SPU2Envelope::SetRegisters()
{
	phases[1] = {0, static_cast<uint8_t>(adsr1 >> 15), static_cast<uint8_t>((adsr1 >> 10) & 0x1F),
		static_cast<int8_t>(7 - ((adsr1 >> 8) & 3)), 0x7FFF};
	// The lowest setting targets 0x800. The highest gives 0x8000, above any level, so decay ends
	// on its first step.
	phases[2] = {1, 1, static_cast<uint8_t>((adsr1 >> 4) & 0xF), -8, ((adsr1 & 0xF) << 11) + 0x800};
	const bool sustainDown = adsr2 & 0x4000;
	const int32_t sustainStep = (adsr2 >> 6) & 3;
	phases[3] = {static_cast<uint8_t>(sustainDown), static_cast<uint8_t>(adsr2 >> 15),
		static_cast<uint8_t>((adsr2 >> 8) & 0x1F), static_cast<int8_t>(sustainDown ? -8 + sustainStep : 7 - sustainStep), 0};
	phases[4] = {1, static_cast<uint8_t>((adsr2 >> 5) & 1), static_cast<uint8_t>(adsr2 & 0x1F), -8, 0};
}

bool SPU2Envelope::Step()
{
	const SPU2EnvelopePhase& d = phases[phase];
	int32_t rate = shiftedRate(d.shift);
	int32_t delta = shiftedDelta(d.step, d.shift);
	if (d.exponential)
	{
		if (d.decreasing)
			delta = static_cast<int16_t>((level * delta) >> 15);
		else if (level > 0x6000)
			rate >>= 2;
	}
	counter += static_cast<uint32_t>(std::max(rate, 1));
	if (counter >= 0x8000)
	{
		counter = 0;
		level = std::clamp(level + delta, 0, 0x7FFF);
	}
	if (phase == 3)
		return level != 0;
	const bool reached = d.decreasing ? level <= d.target : level >= d.target;
	// A finished release moves to phase 5, which has no table entry, and returns false.
	if (reached)
		++phase;
	return phase <= 4;
}

void SPU2Envelope::Start()
{
	phase = 1;
	counter = 0;
	level = 0;
}

void SPU2Envelope::Release()
{
	// A stopped voice must stay stopped, so release does not revive it.
	if (phase != 0)
	{
		phase = 4;
		counter = 0;
	}
}

void SPU2Voice::Stop()
{
	envelope.level = 0;
	envelope.phase = 0;
}

void SPU2Core::KeyOnVoices(uint32_t mask)
{
	endFlags &= ~mask;
	for (uint32_t v = 0; v < 24; ++v)
	{
		if (!(mask & (1u << v)))
			continue;
		SPU2Voice& voice = voices[v];
		if (voice.startAddress & 7)
		{
			std::fprintf(stderr, " *** Misaligned StartA %05x!\n", voice.startAddress);
			voice.startAddress += 0x100000;
		}
		voice.envelope.Start();
		voice.loopSetByRegister = 0;
		voice.pitchCounter = 0;
		voice.blockFlags = 0;
		// The mixer reads 20-bit addresses.
		voice.nextAddress = (voice.startAddress | 1) & 0xFFFFF;
		voice.history1 = voice.history2 = 0;
		voice.cachedSamples = nullptr;
		voice.ringWrite = voice.ringRead = 0;
	}
}
