#pragma once
// The cull test of the vertex runs on a primitive's rectangle, shared by the
// runs built at the base level and those built once per vector level: each
// including source gets its own copy, built with its own flags.

#include "GS/State/GSRegisterImages.h"

#include <immintrin.h>

namespace
{
	// The rounding of a rectangle (x0, y0, x1, y1) in 1/16 pixel to the pixels
	// it covers; every step is monotonic, so the union of rounded rectangles is
	// the rounded union.
	[[gnu::always_inline]] inline __m128i Rounded(__m128i box, bool native)
	{
		// The low four bits go by two shifts, which need no mask to be built.
		if (native)
			return _mm_add_epi32(_mm_slli_epi32(_mm_srai_epi32(_mm_add_epi32(box, _mm_setr_epi32(15, 15, -1, -1)), 4), 4), _mm_setr_epi32(0, 0, 1, 1));
		return _mm_add_epi32(box, _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(box, _mm_setr_epi32(0, 0, 15, 15)), _mm_setzero_si128()), _mm_setr_epi32(0, 0, -1, -1)));
	}

	// The cull test on a primitive's unrounded rectangle; same has every lane
	// set when two corners of a triangle meet. out gets the rounded rectangle.
	template <u32 n>
	[[gnu::always_inline]] inline bool KeptRect(__m128i box, __m128i same, bool native, __m128i fixedLo, __m128i fixedHi, __m128i& out)
	{
		const __m128i upperOne = _mm_setr_epi32(0, 0, 1, 1);
		box = Rounded(box, native);
		const __m128i clamped = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(box, upperOne), fixedLo), fixedHi);
		// Upper corner beyond the lower one, before and after the scissor.
		__m128i kept = _mm_cmpgt_epi32(_mm_unpackhi_epi64(box, clamped), _mm_unpacklo_epi64(box, clamped));
		if constexpr (n == 3)
			kept = _mm_andnot_si128(same, kept);
		out = box;
		return _mm_movemask_ps(_mm_castsi128_ps(kept)) == 15;
	}
} // namespace
