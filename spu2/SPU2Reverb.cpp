/*
 * Produces one wet stereo sample per call. The reverb runs at half rate: the lowest bit of
 * sampleCounter picks the channel worked on, so each channel's delay lines in sound RAM move one
 * halfword every two samples. Input enters a history, is filtered down, passes the reflections,
 * combs and two all-pass stages, and is filtered up from a second history.
 */
#include "spu2/SPU2.h"

#include <algorithm>
#include <iterator>

namespace
{
	using namespace SPU2;

	// x * g as a 1/32768 gain, on wrapping 32-bit values.
	int32_t gain(int32_t x, int32_t g)
	{
		return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(g)) >> 15;
	}

	int32_t clamp16(int32_t x)
	{
		return std::clamp(x, -0x8000, 0x7FFF);
	}

	int32_t m(uint32_t a)
	{
		return static_cast<int16_t>(soundRam[a]);
	}

	void store(uint32_t a, int32_t v)
	{
		// One cache entry covers eight halfwords, so a write to one of them must drop the whole
		// entry.
		if (a >= kCachedAreaStart)
			blockCache[a >> 3].valid = 0;
		soundRam[a] = static_cast<uint16_t>(clamp16(v));
	}
} // namespace

SPU2StereoPair SPU2Core::Reverb(SPU2StereoPair in)
{
	if (reverbStart >= reverbEnd)
		return {0, 0};
	const uint32_t base = reverbStart & 0x3FFFFF;
	const uint32_t size = ((reverbEnd & 0x3F0000) | 0xFFFF) - base + 1;
	// The size is modulo 2^32: an empty area is silent and writes nothing.
	if (size == 0)
		return {0, 0};

	const uint32_t p = reverbPosition;
	// Each sample is stored twice, 64 apart, so that the filters can read past the end of the ring
	// without wrapping.
	reverbInput[0][p] = reverbInput[0][p + 64] = static_cast<int16_t>(clamp16(in.left));
	reverbInput[1][p] = reverbInput[1][p + 64] = static_cast<int16_t>(clamp16(in.right));

	const uint32_t t = SPU2::sampleCounter & 1, o = 1 - t, n = SPU2::sampleCounter >> 1;
	auto A = [&](uint32_t x) { return (base + (x + n) % size) & 0xFFFFF; };

	const uint32_t sameSrc = A(reverbSameSource[t]);
	const uint32_t diffSrc = A(reverbDiffSource[o]);
	const uint32_t sameDst = A(reverbSameDest[t]);
	// n grows by one between a channel's turns, so this is the cell its last turn wrote: the
	// filter's previous output.
	const uint32_t samePrev = A(reverbSameDest[t] - 1);
	const uint32_t diffDst = A(reverbDiffDest[t]);
	const uint32_t diffPrev = A(reverbDiffDest[t] - 1);
	const uint32_t comb1 = A(reverbComb1[t]);
	const uint32_t comb2 = A(reverbComb2[t]);
	const uint32_t comb3 = A(reverbComb3[t]);
	const uint32_t comb4 = A(reverbComb4[t]);
	const uint32_t apf1Dst = A(reverbApf1Dest[t]);
	const uint32_t apf1Src = A(reverbApf1Dest[t] - reverbApf1Size);
	const uint32_t apf2Dst = A(reverbApf2Dest[t]);
	const uint32_t apf2Src = A(reverbApf2Dest[t] - reverbApf2Size);

	if (reverbEnable)
	{
		const uint32_t taps[14] = {sameSrc, diffSrc, sameDst, samePrev, diffDst, diffPrev, comb1, comb2, comb3, comb4,
			apf1Dst, apf1Src, apf2Dst, apf2Src};
		for (uint32_t k = 0; k < 2; ++k)
		{
			const SPU2Core& c = SPU2::cores[k];
			if (!c.irqEnable || c.irqAddress < reverbStart || c.irqAddress > reverbEnd)
				continue;
			if (std::find(std::begin(taps), std::end(taps), c.irqAddress) != std::end(taps))
				SPU2::RaiseCoreIrq(k);
		}
	}

	const int32_t g = t ? reverbInputCoefRight : reverbInputCoefLeft;
	const int32_t x = SPU2::reverbDownsample(*this, static_cast<uint8_t>(t));

	// These reads must come before the stores below. The sums stay unclamped until they are stored
	// or output.
	const int32_t acc = gain(m(comb1), reverbComb1Volume) + gain(m(comb2), reverbComb2Volume) +
	                    gain(m(comb3), reverbComb3Volume) + gain(m(comb4), reverbComb4Volume);
	const int32_t apf1 = acc - gain(m(apf1Src), reverbApf1Volume);
	const int32_t apf2 = m(apf1Src) + gain(apf1, reverbApf1Volume) - gain(m(apf2Src), reverbApf2Volume);
	const int32_t result = m(apf2Src) + gain(apf2, reverbApf2Volume);

	// With reverb off, sound RAM is left alone, but its contents still play through the combs.
	if (reverbEnable)
	{
		const int32_t xi = gain(x, g);
		// Moves from the previous output towards the new input: from 1000 towards 2000 at volume
		// 0x4000 gives 1500.
		const int32_t same = m(samePrev) + gain(gain(m(sameSrc), reverbWallVolume) + xi - m(samePrev), reverbIirVolume);
		store(sameDst, same);
		const int32_t diff = m(diffPrev) + gain(gain(m(diffSrc), reverbWallVolume) + xi - m(diffPrev), reverbIirVolume);
		store(diffDst, diff);
		store(apf1Dst, apf1);
		store(apf2Dst, apf2);
	}

	reverbOutput[t][p] = reverbOutput[t][p + 64] = static_cast<int16_t>(clamp16(result));
	reverbOutput[o][p] = reverbOutput[o][p + 64] = 0;
	// The down filter has read up to the entry before p; the up filter must include the one just
	// written, so the position advances between them.
	reverbPosition = (p + 1) & 63;

	SPU2StereoPair out;
	SPU2::reverbUpsample(out, *this);
	return out;
}
