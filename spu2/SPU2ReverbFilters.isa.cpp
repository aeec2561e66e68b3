/*
 * Runs a symmetric filter over 39 consecutive samples of a reverb history. Reverb calls the two
 * exported functions through pointers, one before and one after it advances reverbPosition. Both
 * use filter, which multiplies in lanes, adds the vectors together and leaves the last eight lanes
 * to reduce8.
 */
#include "spu2/SPU2.h"

#include <immintrin.h>

// The reverb's 39-tap half-band filters: down before the half-rate reverb,
// up (doubled gain) after it. Saturating 16-bit arithmetic, as packed code
// computes it; the lane grouping differs between 128- and 256-bit builds.

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// The nine zeros after the last tap fill up the vectors, so the extra samples loaded there
		// add nothing.
		alignas(32) constexpr int16_t kDownCoefficients[48] = {-1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0,
			1332, 0, -2960, 0, 10246, 16384, 10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2,
			0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
		// The middle tap stops at 32767 because 32768 does not fit an int16_t.
		alignas(32) constexpr int16_t kUpCoefficients[48] = {-2, 0, 4, 0, -20, 0, 70, 0, -206, 0, 532, 0, -1232, 0,
			2664, 0, -5920, 0, 20492, 32767, 20492, 0, -5920, 0, 2664, 0, -1232, 0, 532, 0, -206, 0, 70, 0, -20, 0, 4,
			0, -2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

		// Three rounds of saturating pairwise sums of eight lanes.
		int32_t reduce8(__m128i lanes)
		{
			lanes = _mm_hadds_epi16(lanes, lanes);
			lanes = _mm_hadds_epi16(lanes, lanes);
			lanes = _mm_hadds_epi16(lanes, lanes);
			// The extract zero-extends, so the cast restores the sign: 0xFFFF becomes -1.
			return static_cast<int16_t>(_mm_extract_epi16(lanes, 0));
		}

		int32_t filter(const int16_t* row, uint32_t position, const int16_t* c)
		{
			// Adding 25 is subtracting 39 modulo 64: at position 0 the taps cover entries 25 to
			// 63.
			const int16_t* x = row + ((position + 25) & 63);
#if BRONTAL_VECTOR_ISA >= 2
			auto product = [&](int k) {
				return _mm256_mulhrs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k)),
					_mm256_load_si256(reinterpret_cast<const __m256i*>(c + k)));
			};
			// The order of saturating sums matters: 30000 + 10000 - 10000 gives 22767, but 30000
			// if the last two are added first.
			const __m256i l = _mm256_adds_epi16(_mm256_adds_epi16(product(16), product(0)), product(32));
			const __m128i k8 = _mm_adds_epi16(_mm256_extracti128_si256(l, 1), _mm256_castsi256_si128(l));
			return reduce8(k8);
#else
			auto product = [&](int k) {
				return _mm_mulhrs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k)),
					_mm_load_si128(reinterpret_cast<const __m128i*>(c + k)));
			};
			__m128i l = _mm_adds_epi16(product(8), product(0));
			l = _mm_adds_epi16(l, product(16));
			l = _mm_adds_epi16(l, product(24));
			l = _mm_adds_epi16(l, product(32));
			return reduce8(l);
#endif
		}
	} // namespace

	int32_t SPU2ReverbDownsample(const SPU2Core& core, uint8_t channel)
	{
		return filter(core.reverbInput[channel & 1], core.reverbPosition, kDownCoefficients);
	}

	void SPU2ReverbUpsample(SPU2StereoPair& out, const SPU2Core& core)
	{
		out.left = filter(core.reverbOutput[0], core.reverbPosition, kUpCoefficients);
		out.right = filter(core.reverbOutput[1], core.reverbPosition, kUpCoefficients);
	}
} // namespace BRONTAL_ISA_NAMESPACE
