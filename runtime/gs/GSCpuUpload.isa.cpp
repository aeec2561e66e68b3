// Whole-column upload kernels, compiled once per vector-ISA level. A column is
// 64 contiguous bytes holding 2 rows of 8 pixels (32-bit), or 4 rows of 16
// (8-bit) or 32 (4-bit). The 256-bit copies take two columns at once: they sit
// side by side in the source rows, so each 128-bit lane does one column's work.
#include "runtime/gs/GSCpuUpload.h"

#include <immintrin.h>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		using gsmem::ColumnRow;

		inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
		inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

		// The 64-byte column holding pixel x; Shift turns a layout index into
		// a byte address (-1: nibbles).
		template <int Shift>
		inline uint8_t* columnAt(uint8_t* memory, const ColumnRow row, uint32_t x)
		{
			const uint32_t index = ((row.base + static_cast<uint32_t>(row.columns[x & 2047])) & row.mask) ^ row.flip;
			const uint32_t byte = Shift < 0 ? index >> -Shift : index << Shift;
			return memory + (byte & ~63u);
		}

		inline void column32(uint8_t* dst, const uint8_t* src, uint32_t stride)
		{
			const __m128i a0 = load128(src), a1 = load128(src + 16);
			const __m128i b0 = load128(src + stride), b1 = load128(src + stride + 16);
			store128(dst, _mm_unpacklo_epi64(a0, b0));
			store128(dst + 16, _mm_unpackhi_epi64(a0, b0));
			store128(dst + 32, _mm_unpacklo_epi64(a1, b1));
			store128(dst + 48, _mm_unpackhi_epi64(a1, b1));
		}

		// Odd columns swap the 4-pixel groups of their first row pair, even
		// columns those of their second.
		template <bool Odd>
		inline void column8(uint8_t* dst, const uint8_t* src, uint32_t stride)
		{
			__m128i r0 = load128(src), r1 = load128(src + stride);
			__m128i r2 = load128(src + 2 * stride), r3 = load128(src + 3 * stride);
			if constexpr (Odd)
			{
				r0 = _mm_shuffle_epi32(r0, 0xB1);
				r1 = _mm_shuffle_epi32(r1, 0xB1);
			}
			else
			{
				r2 = _mm_shuffle_epi32(r2, 0xB1);
				r3 = _mm_shuffle_epi32(r3, 0xB1);
			}
			const __m128i a0 = _mm_unpacklo_epi8(r0, r2), a1 = _mm_unpackhi_epi8(r0, r2);
			const __m128i c0 = _mm_unpacklo_epi8(r1, r3), c1 = _mm_unpackhi_epi8(r1, r3);
			const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
			const __m128i d0 = _mm_unpacklo_epi16(c0, c1), d1 = _mm_unpackhi_epi16(c0, c1);
			store128(dst, _mm_unpacklo_epi64(b0, d0));
			store128(dst + 16, _mm_unpackhi_epi64(b0, d0));
			store128(dst + 32, _mm_unpacklo_epi64(b1, d1));
			store128(dst + 48, _mm_unpackhi_epi64(b1, d1));
		}

		// Every stored byte of a 4-bit column pairs a nibble of row k (k = 0, 1),
		// low, with the one in the same place of row k + 2 two bytes over, high.
		// Rows go through a 4 x 4 byte transpose, then one XOR swap makes both
		// pairings of every byte at once; odd columns store their halves swapped.
		template <bool Odd>
		inline void column4(uint8_t* dst, const uint8_t* src, uint32_t stride)
		{
			const __m128i m = _mm_set1_epi8(0x0F);
			const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m128i transposeOver2 = _mm_setr_epi8(2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13);
			// Rows 1 and 3 come out with their dword pairs exchanged, so half of
			// the final 64-bit interleave is a blend.
			const __m128i transposeX = _mm_setr_epi8(1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15, 2, 6, 10, 14);
			const __m128i transposeOver2X = _mm_setr_epi8(3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12);
			const __m128i a0 = _mm_shuffle_epi8(load128(src), transpose);
			const __m128i a1 = _mm_shuffle_epi8(load128(src + stride), transposeX);
			const __m128i b0 = _mm_shuffle_epi8(load128(src + 2 * stride), transposeOver2);
			const __m128i b1 = _mm_shuffle_epi8(load128(src + 3 * stride), transposeOver2X);
			const __m128i t0 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a0, 4), b0), m);
			const __m128i t1 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a1, 4), b1), m);
			const __m128i l0 = _mm_xor_si128(a0, _mm_slli_epi16(t0, 4)), h0 = _mm_xor_si128(b0, t0);
			const __m128i l1 = _mm_xor_si128(a1, _mm_slli_epi16(t1, 4)), h1 = _mm_xor_si128(b1, t1);
			const __m128i p0 = _mm_unpacklo_epi32(l0, h0), p1 = _mm_unpackhi_epi32(l0, h0);
			const __m128i q0 = _mm_unpacklo_epi32(l1, h1), q1 = _mm_unpackhi_epi32(l1, h1);
			auto blend = [](__m128i a, __m128i b) {
				return _mm_castps_si128(_mm_blend_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), 0xC));
			};
			constexpr int lo = Odd ? 32 : 0, hi = Odd ? 0 : 32;
			store128(dst + lo, blend(p0, q0));
			store128(dst + lo + 16, _mm_alignr_epi8(q0, p0, 8));
			store128(dst + hi, blend(p1, q1));
			store128(dst + hi + 16, _mm_alignr_epi8(q1, p1, 8));
		}

#if BRONTAL_VECTOR_ISA >= 2
		inline __m256i load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
		inline void store256(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

		// Low lanes of (a, b) to one column, high lanes to the other.
		inline void storeLanes(uint8_t* first, uint8_t* second, __m256i a, __m256i b)
		{
			store256(first, _mm256_permute2x128_si256(a, b, 0x20));
			store256(second, _mm256_permute2x128_si256(a, b, 0x31));
		}

		// One 32-bit column: both source rows whole, the 64-bit interleave per
		// lane, then the halves put in order.
		inline void column32Wide(uint8_t* dst, const uint8_t* src, uint32_t stride)
		{
			const __m256i a = load256(src), b = load256(src + stride);
			storeLanes(dst, dst + 32, _mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
		}

		template <bool Odd>
		inline void columnPair8(uint8_t* first, uint8_t* second, const uint8_t* src, uint32_t stride)
		{
			__m256i r0 = load256(src), r1 = load256(src + stride);
			__m256i r2 = load256(src + 2 * stride), r3 = load256(src + 3 * stride);
			if constexpr (Odd)
			{
				r0 = _mm256_shuffle_epi32(r0, 0xB1);
				r1 = _mm256_shuffle_epi32(r1, 0xB1);
			}
			else
			{
				r2 = _mm256_shuffle_epi32(r2, 0xB1);
				r3 = _mm256_shuffle_epi32(r3, 0xB1);
			}
			const __m256i a0 = _mm256_unpacklo_epi8(r0, r2), a1 = _mm256_unpackhi_epi8(r0, r2);
			const __m256i c0 = _mm256_unpacklo_epi8(r1, r3), c1 = _mm256_unpackhi_epi8(r1, r3);
			const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
			const __m256i d0 = _mm256_unpacklo_epi16(c0, c1), d1 = _mm256_unpackhi_epi16(c0, c1);
			storeLanes(first, second, _mm256_unpacklo_epi64(b0, d0), _mm256_unpackhi_epi64(b0, d0));
			storeLanes(first + 32, second + 32, _mm256_unpacklo_epi64(b1, d1), _mm256_unpackhi_epi64(b1, d1));
		}

		template <bool Odd>
		inline void columnPair4(uint8_t* first, uint8_t* second, const uint8_t* src, uint32_t stride)
		{
			const __m256i m = _mm256_set1_epi8(0x0F);
			const __m256i transpose = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8,
				12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m256i transposeOver2 = _mm256_setr_epi8(2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
				10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13);
			const __m256i transposeX = _mm256_setr_epi8(1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9,
				13, 0, 4, 8, 12, 3, 7, 11, 15, 2, 6, 10, 14);
			const __m256i transposeOver2X = _mm256_setr_epi8(3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12, 3,
				7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12);
			const __m256i a0 = _mm256_shuffle_epi8(load256(src), transpose);
			const __m256i a1 = _mm256_shuffle_epi8(load256(src + stride), transposeX);
			const __m256i b0 = _mm256_shuffle_epi8(load256(src + 2 * stride), transposeOver2);
			const __m256i b1 = _mm256_shuffle_epi8(load256(src + 3 * stride), transposeOver2X);
			const __m256i t0 = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a0, 4), b0), m);
			const __m256i t1 = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a1, 4), b1), m);
			const __m256i l0 = _mm256_xor_si256(a0, _mm256_slli_epi16(t0, 4)), h0 = _mm256_xor_si256(b0, t0);
			const __m256i l1 = _mm256_xor_si256(a1, _mm256_slli_epi16(t1, 4)), h1 = _mm256_xor_si256(b1, t1);
			const __m256i p0 = _mm256_unpacklo_epi32(l0, h0), p1 = _mm256_unpackhi_epi32(l0, h0);
			const __m256i q0 = _mm256_unpacklo_epi32(l1, h1), q1 = _mm256_unpackhi_epi32(l1, h1);
			constexpr int lo = Odd ? 32 : 0, hi = Odd ? 0 : 32;
			storeLanes(first + lo, second + lo, _mm256_blend_epi32(p0, q0, 0xCC), _mm256_alignr_epi8(q0, p0, 8));
			storeLanes(first + hi, second + hi, _mm256_blend_epi32(p1, q1, 0xCC), _mm256_alignr_epi8(q1, p1, 8));
		}
#endif

		void bands32(uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			const uint8_t* src, uint32_t stride)
		{
			for (uint32_t i = 0; i < count; i++, src += 2 * stride)
			{
				const ColumnRow row = rows[i]; // stores cannot change it
				for (uint32_t c = 0; c < width; c += 8)
					column32(columnAt<2>(memory, row, x + c), src + c * 4, stride);
			}
		}

		template <bool Odd>
		inline void band8(uint8_t* memory, const ColumnRow row, uint32_t x, uint32_t width, const uint8_t* src,
			uint32_t stride)
		{
			uint32_t c = 0;
#if BRONTAL_VECTOR_ISA >= 2
			for (; c + 32 <= width; c += 32)
				columnPair8<Odd>(columnAt<0>(memory, row, x + c), columnAt<0>(memory, row, x + c + 16), src + c,
					stride);
#endif
			for (; c < width; c += 16)
				column8<Odd>(columnAt<0>(memory, row, x + c), src + c, stride);
		}

		template <bool Odd>
		inline void band4(uint8_t* memory, const ColumnRow row, uint32_t x, uint32_t width, const uint8_t* src,
			uint32_t stride)
		{
			uint32_t c = 0;
#if BRONTAL_VECTOR_ISA >= 2
			for (; c + 64 <= width; c += 64)
				columnPair4<Odd>(columnAt<-1>(memory, row, x + c), columnAt<-1>(memory, row, x + c + 32), src + c / 2,
					stride);
#endif
			for (; c < width; c += 32)
				column4<Odd>(columnAt<-1>(memory, row, x + c), src + c / 2, stride);
		}

		// All bands in one call, so the shuffle constants stay in registers.
		void bands8(uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			const uint8_t* src, uint32_t stride)
		{
			for (uint32_t i = 0; i < count; i++, src += 4 * stride)
			{
				if (rows[i].odd)
					band8<true>(memory, rows[i], x, width, src, stride);
				else
					band8<false>(memory, rows[i], x, width, src, stride);
			}
		}

		void bands4(uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			const uint8_t* src, uint32_t stride)
		{
			for (uint32_t i = 0; i < count; i++, src += 4 * stride)
			{
				if (rows[i].odd)
					band4<true>(memory, rows[i], x, width, src, stride);
				else
					band4<false>(memory, rows[i], x, width, src, stride);
			}
		}
	} // namespace

	const gsmem::UploadKernels kUploadKernels = {&bands32, &bands8, &bands4};
} // namespace BRONTAL_ISA_NAMESPACE
