// The vertex-trace finders of one vector level: one pass over a batch's
// indices for the position, colour and texture extremes.

#include "GS/State/GSState.h"
#include "GS/Vertex/GSVertexTrace.h"

#include <cfloat>
#include <immintrin.h>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// How the index list is grouped. Point takes each index on its own, Line and Sprite take
		// pairs, Triangle takes threes. The grouping decides which vertices of a primitive
		// contribute colour, depth, fog and Q.
		enum class Walk
		{
			Point,
			Line,
			Triangle,
			Sprite,
		};
		// ST is the float pair divided by Q, UV the integer pair with four fraction bits, and None
		// leaves the texture lanes of Acc untouched.
		enum class TexForm
		{
			None,
			ST,
			UV,
		};

		// Running extremes of one batch. Every minimum starts at the largest value and every
		// maximum at the smallest, so the first vertex replaces both. With a count of zero these
		// start values reach the final scaling as they are.
		struct Acc
		{
			__m128i pmin = _mm_set1_epi32(-1);
			__m128i pmax = _mm_setzero_si128();
			__m128i cmin = _mm_set1_epi32(-1);
			__m128i cmax = _mm_setzero_si128();
			__m128 tmin = _mm_set1_ps(FLT_MAX);
			__m128 tmax = _mm_set1_ps(-FLT_MAX);
			__m128 nan = _mm_setzero_ps();
		};

		// Bytes 16..31 of a vertex as (X, Y, Z, FOG) in unsigned 32-bit lanes.
		inline __m128i LoadPosition(const GSVertex& v)
		{
			const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&v) + 1);
			// An index of -1 writes a zero byte, which widens the 16-bit X and Y to 32 bits. Bytes
			// 8 to 11 of raw are dropped.
			const __m128i shuf = _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, 4, 5, 6, 7, 12, 13, 14, 15);
			return _mm_shuffle_epi8(raw, shuf);
		}

		inline void AddPosition(Acc& a, __m128i p)
		{
			// The compare has to be unsigned: Z fills its whole lane, and a signed one would rank
			// 0x80000000 below zero.
			a.pmin = _mm_min_epu32(a.pmin, p);
			a.pmax = _mm_max_epu32(a.pmax, p);
		}

		inline void AddColour(Acc& a, const GSVertex& v)
		{
			// Only the low four bytes carry colour; the zeros above them are never read back.
			const __m128i c = _mm_cvtsi32_si128(static_cast<int>(v.RGBA_U32));
			a.cmin = _mm_min_epu8(a.cmin, c);
			a.cmax = _mm_max_epu8(a.cmax, c);
		}

		// q holds the divisor in every lane (the vertex's own Q, or the
		// second vertex's for sprites).
		template <TexForm tf>
		inline void AddTexture(Acc& a, const GSVertex& v, __m128 q)
		{
			if constexpr (tf == TexForm::ST)
			{
				const __m128 st = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v)));
				// Lanes 2 and 3 take q itself, giving (S/Q, T/Q, Q, Q), so the range of Q is
				// tracked along with the coordinates.
				const __m128 t = _mm_blend_ps(_mm_div_ps(st, q), q, 0xC);
				a.nan = _mm_or_ps(a.nan, _mm_cmpunord_ps(t, t));
				// A NaN lane of t keeps the running value: the second operand wins.
				a.tmin = _mm_min_ps(t, a.tmin);
				a.tmax = _mm_max_ps(t, a.tmax);
			}
			else if constexpr (tf == TexForm::UV)
			{
				(void)q;
				const __m128i uv = _mm_cvtepu16_epi32(_mm_cvtsi32_si128(static_cast<int>(v.U | (static_cast<u32>(v.V) << 16))));
				// U and V are repeated in the upper lanes, so in this form lanes 2 and 3 do not
				// hold Q.
				const __m128 t = _mm_cvtepi32_ps(_mm_shuffle_epi32(uv, _MM_SHUFFLE(1, 0, 1, 0)));
				a.tmin = _mm_min_ps(t, a.tmin);
				a.tmax = _mm_max_ps(t, a.tmax);
			}
			else
			{
				(void)a, (void)v, (void)q;
			}
		}

		template <TexForm tf>
		inline void Visit(Acc& a, const GSVertex& v, bool colour)
		{
			AddPosition(a, LoadPosition(v));
			AddTexture<tf>(a, v, _mm_set1_ps(v.Q));
			if (colour)
				AddColour(a, v);
		}

		// Nearest float of each unsigned lane: both halves convert exactly, the sum rounds once.
		inline __m128 U32ToFloat(__m128i v)
		{
			// The integer conversion is signed, so a lane from 0x80000000 up would turn negative
			// if converted whole. Split, 0xFFFFFFFF becomes 65535 * 65536 + 65535, which rounds to
			// 4294967296.0.
			const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(v, 16));
			const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)));
			return _mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo);
		}

		// Folds the indexed vertices into an Acc, then scales the result into trace.min and
		// trace.max. The iip parameter matters only to the Line walk.
		template <Walk walk, bool iip, TexForm tf, bool colour>
		void FindMinMax(GSVertexTrace& trace, const GSVertex* vertices, const u16* indices, int count)
		{
			Acc a;
			if constexpr (walk == Walk::Point)
			{
				int i = 0;
				for (; i + 1 < count; i += 2)
				{
					Visit<tf>(a, vertices[indices[i]], colour);
					Visit<tf>(a, vertices[indices[i + 1]], colour);
				}
				// With a count of 5 the loop covers entries 0 to 3 and this takes entry 4.
				if (count & 1)
					Visit<tf>(a, vertices[indices[count - 1]], colour);
			}
			else if constexpr (walk == Walk::Line)
			{
				for (int i = 0; i + 1 < count; i += 2)
				{
					// A flat line takes its colour from the second vertex alone; with iip both
					// ends count.
					Visit<tf>(a, vertices[indices[i]], colour && iip);
					Visit<tf>(a, vertices[indices[i + 1]], colour);
				}
			}
			else if constexpr (walk == Walk::Triangle)
			{
				const auto triangle = [&](int i) {
					Visit<tf>(a, vertices[indices[i]], false);
					Visit<tf>(a, vertices[indices[i + 1]], false);
					Visit<tf>(a, vertices[indices[i + 2]], colour);
				};
				int i = 0;
				// Two triangles a pass. The count must be a multiple of three, because the parity
				// test below relies on it: 9 runs one pass and leaves i at 6 for the last
				// triangle, while 6 leaves nothing over.
				for (; i + 3 < count; i += 6)
				{
					triangle(i);
					triangle(i + 3);
				}
				if (count & 1)
					triangle(i);
			}
			else
			{
				for (int i = 0; i + 1 < count; i += 2)
				{
					const GSVertex& v0 = vertices[indices[i]];
					const GSVertex& v1 = vertices[indices[i + 1]];
					const __m128i p1 = LoadPosition(v1);
					// The first corner keeps its X and Y; depth and fog are the second's.
					AddPosition(a, _mm_blend_epi16(LoadPosition(v0), p1, 0xF0));
					AddPosition(a, p1);
					const __m128 q = _mm_set1_ps(v1.Q);
					AddTexture<tf>(a, v0, q);
					AddTexture<tf>(a, v1, q);
					if (colour)
						AddColour(a, v1);
				}
			}

			const GSDrawingContext& ctx = *trace.owner->currentContext;
			const u64 xyoffset = ctx.XYOFFSET.U64;
			// The offset is subtracted as float, since a vertex left of or above it gives a
			// negative result. X = 33024 with an offset of 32768 becomes 256 / 16 = 16 pixels. Z
			// and fog pass through unchanged.
			const __m128 off = _mm_setr_ps(static_cast<float>(static_cast<u32>(xyoffset)), static_cast<float>(static_cast<u32>(xyoffset >> 32)), 0.0f, 0.0f);
			const __m128 pscale = _mm_setr_ps(1.0f / 16, 1.0f / 16, 1.0f, 1.0f);
			_mm_storeu_ps(&trace.min.p.x, _mm_mul_ps(_mm_sub_ps(U32ToFloat(a.pmin), off), pscale));
			_mm_storeu_ps(&trace.max.p.x, _mm_mul_ps(_mm_sub_ps(U32ToFloat(a.pmax), off), pscale));

			if constexpr (colour)
			{
				_mm_storeu_si128(reinterpret_cast<__m128i*>(&trace.min.c), _mm_cvtepu8_epi32(a.cmin));
				_mm_storeu_si128(reinterpret_cast<__m128i*>(&trace.max.c), _mm_cvtepu8_epi32(a.cmax));
			}
			else
			{
				_mm_storeu_si128(reinterpret_cast<__m128i*>(&trace.min.c), _mm_setzero_si128());
				_mm_storeu_si128(reinterpret_cast<__m128i*>(&trace.max.c), _mm_setzero_si128());
			}

			if constexpr (tf == TexForm::ST)
			{
				// Normalised coordinates become texels: with TW = 8, an S/Q of 0.5 gives 128.
				const __m128 tscale = _mm_setr_ps(static_cast<float>(1u << ctx.TEX0.TW), static_cast<float>(1u << ctx.TEX0.TH), 1.0f, 1.0f);
				_mm_storeu_ps(&trace.min.t.x, _mm_mul_ps(a.tmin, tscale));
				_mm_storeu_ps(&trace.max.t.x, _mm_mul_ps(a.tmax, tscale));
				trace.stOverflowMask = static_cast<u32>(_mm_movemask_epi8(_mm_castps_si128(a.nan))) & ~4u;
			}
			else if constexpr (tf == TexForm::UV)
			{
				// U = 40 becomes 2.5 texels.
				const __m128 tscale = _mm_setr_ps(1.0f / 16, 1.0f / 16, 1.0f, 1.0f);
				_mm_storeu_ps(&trace.min.t.x, _mm_mul_ps(a.tmin, tscale));
				_mm_storeu_ps(&trace.max.t.x, _mm_mul_ps(a.tmax, tscale));
			}
			else
			{
				// The accumulator still holds its FLT_MAX start values here, so zeros are stored
				// instead.
				_mm_storeu_ps(&trace.min.t.x, _mm_setzero_ps());
				_mm_storeu_ps(&trace.max.t.x, _mm_setzero_ps());
				trace.stOverflowMask = 0;
			}
		}

		// Turns the runtime tme and fst into a template instance; fst is ignored when tme is
		// false.
		template <Walk walk, bool iip, bool colour>
		GSVertexTraceFindMinMax Pick(bool tme, bool fst)
		{
			if (!tme)
				return &FindMinMax<walk, iip, TexForm::None, colour>;
			return fst ? &FindMinMax<walk, iip, TexForm::UV, colour> : &FindMinMax<walk, iip, TexForm::ST, colour>;
		}
	} // namespace

	// Fills the whole table, so any 6-bit index finds a function. Whoever looks one up must pack
	// the bits as they are unpacked here: 46 means cls 2 with iip, tme and colour set and fst
	// clear.
	void PopulateVertexTraceFindMinMax(GSVertexTrace& trace)
	{
		for (u32 index = 0; index < 64; index++)
		{
			const u32 cls = index & 3;
			const bool iip = (index >> 2) & 1, tme = (index >> 3) & 1, fst = (index >> 4) & 1, colour = (index >> 5) & 1;
			GSVertexTraceFindMinMax f;
			// In a Gouraud triangle every vertex counts for everything, so the grouping is
			// irrelevant and the Point walk serves.
			if (cls == GS_POINT_CLASS || (cls == GS_TRIANGLE_CLASS && iip))
				f = colour ? Pick<Walk::Point, false, true>(tme, fst) : Pick<Walk::Point, false, false>(tme, fst);
			else if (cls == GS_LINE_CLASS)
				f = colour ? (iip ? Pick<Walk::Line, true, true>(tme, fst) : Pick<Walk::Line, false, true>(tme, fst))
						   : Pick<Walk::Line, false, false>(tme, fst);
			else if (cls == GS_TRIANGLE_CLASS)
				f = colour ? Pick<Walk::Triangle, false, true>(tme, fst) : Pick<Walk::Triangle, false, false>(tme, fst);
			else
				f = colour ? Pick<Walk::Sprite, false, true>(tme, fst) : Pick<Walk::Sprite, false, false>(tme, fst);
			trace.findMinMax[index] = f;
		}
	}
} // namespace BRONTAL_ISA_NAMESPACE
