#pragma once
// The cull test of the vertex runs on a primitive's rectangle and the draw
// extremes they keep, shared by the runs built at the base level and those
// built once per vector level: each including source gets its own copy,
// built with its own flags.

#include "GS/State/GSRegisterImages.h"
#include "GS/Vertex/GSVertexTrace.h"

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

	// A vertex's second half as the draw extremes take it: X, Y, Z and the last word.
	[[gnu::always_inline]] inline __m128i PositionLanes(__m128i half1) { return _mm_shuffle_epi8(half1, _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, 4, 5, 6, 7, 12, 13, 14, 15)); }

	// A run's extremes of positions and first halves into the draw's, which
	// then stand for its first count indices.
	[[gnu::always_inline]] inline void MergeRunBounds(GSVertexBounds& b, __m128i pmn, __m128i pmx, __m128i cmn, __m128i cmx, u32 count)
	{
		auto merge = [](void* at, __m128i (*op)(__m128i, __m128i), __m128i v) {
			__m128i* p = static_cast<__m128i*>(at);
			_mm_store_si128(p, op(_mm_load_si128(p), v));
		};
		merge(b.pmin, [](__m128i x, __m128i y) { return _mm_min_epu32(x, y); }, pmn);
		merge(b.pmax, [](__m128i x, __m128i y) { return _mm_max_epu32(x, y); }, pmx);
		merge(b.cmin, [](__m128i x, __m128i y) { return _mm_min_epu8(x, y); }, cmn);
		merge(b.cmax, [](__m128i x, __m128i y) { return _mm_max_epu8(x, y); }, cmx);
		b.count = count;
	}
} // namespace
