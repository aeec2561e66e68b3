#pragma once
// Readers of whole 64-byte columns of the GS local memory's layouts, the
// uploads' column placement backwards, rows out as a local-to-host transfer
// sends them. A column holds 2 rows of 8 pixels (32-bit), 2 of 16 (16-bit),
// or 4 rows of 16 (8-bit) or 32 (4-bit); odd columns of the 8- and 4-bit
// layouts hold their two 32-byte halves exchanged. The GS local memory's
// downloads and texture readers and the CPU back end's read-backs share
// these. Only per-ISA sources include this: every copy sits in its level's
// namespace, built with that level's flags.

#ifndef BRONTAL_ISA_NAMESPACE
#error "GSColumnRead.h belongs in a per-ISA source"
#endif

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

namespace BRONTAL_ISA_NAMESPACE::GSColumnRead
{
	namespace
	{
		// Unaligned: the CPU back end's memory is the caller's buffer.
		inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
		inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

		// Units hold pixels 2k, 2k + 1 of the even row, then of the odd one.
		inline void readColumn32(const uint8_t* column, uint8_t* even, uint8_t* odd)
		{
#if BRONTAL_VECTOR_ISA >= 2
			const __m256i* s = reinterpret_cast<const __m256i*>(column);
			const __m256i a = _mm256_loadu_si256(s + 0), b = _mm256_loadu_si256(s + 1);
			const __m256i u02 = _mm256_permute2x128_si256(a, b, 0x20), u13 = _mm256_permute2x128_si256(a, b, 0x31);
			_mm256_storeu_si256(reinterpret_cast<__m256i*>(even), _mm256_unpacklo_epi64(u02, u13));
			_mm256_storeu_si256(reinterpret_cast<__m256i*>(odd), _mm256_unpackhi_epi64(u02, u13));
#else
			const __m128i u0 = Load(column), u1 = Load(column + 16), u2 = Load(column + 32), u3 = Load(column + 48);
			Store(even, _mm_unpacklo_epi64(u0, u1));
			Store(even + 16, _mm_unpacklo_epi64(u2, u3));
			Store(odd, _mm_unpackhi_epi64(u0, u1));
			Store(odd + 16, _mm_unpackhi_epi64(u2, u3));
#endif
		}

		// The 32-bit column with the top byte of every word dropped: each row
		// as 8 pixels of three bytes. Overrun, for rows that more pixels
		// follow: each row's stores run up to 8 bytes past its 24, into what
		// the next column of pixels writes afterwards, and save the closing
		// of the row's two halves.
		template <bool Overrun = false>
		inline void readColumn24(const uint8_t* column, uint8_t* even, uint8_t* odd)
		{
#if BRONTAL_VECTOR_ISA >= 2
			// A row per register; each lane packs its four pixels into its
			// low 12 bytes, and a word permute closes the gap between them.
			const __m256i* s = reinterpret_cast<const __m256i*>(column);
			const __m256i a = _mm256_loadu_si256(s + 0), b = _mm256_loadu_si256(s + 1);
			const __m256i u02 = _mm256_permute2x128_si256(a, b, 0x20), u13 = _mm256_permute2x128_si256(a, b, 0x31);
			const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
				0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
			const __m256i close = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
			auto row = [&](__m256i v, uint8_t* r) {
				const __m256i p = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), close);
				if constexpr (Overrun)
					_mm256_storeu_si256(reinterpret_cast<__m256i*>(r), p);
				else
				{
					Store(r, _mm256_castsi256_si128(p));
					_mm_storel_epi64(reinterpret_cast<__m128i*>(r + 16), _mm256_extracti128_si256(p, 1));
				}
			};
			row(_mm256_unpacklo_epi64(u02, u13), even);
			row(_mm256_unpackhi_epi64(u02, u13), odd);
#else
			const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
			auto row = [&](__m128i lo, __m128i hi, uint8_t* r) {
				const __m128i a = _mm_shuffle_epi8(lo, pack), b = _mm_shuffle_epi8(hi, pack);
				if constexpr (Overrun)
				{
					// Pixels 4-7 go after 0-3 and over their 4 empty bytes.
					Store(r, a);
					Store(r + 12, b);
				}
				else
				{
					// Pixels 0-3 in bytes 0-11, 4-7 in 12-23.
					Store(r, _mm_or_si128(a, _mm_slli_si128(b, 12)));
					_mm_storel_epi64(reinterpret_cast<__m128i*>(r + 16), _mm_srli_si128(b, 4));
				}
			};
			const __m128i u0 = Load(column), u1 = Load(column + 16), u2 = Load(column + 32), u3 = Load(column + 48);
			row(_mm_unpacklo_epi64(u0, u1), _mm_unpacklo_epi64(u2, u3), even);
			row(_mm_unpackhi_epi64(u0, u1), _mm_unpackhi_epi64(u2, u3), odd);
#endif
		}

		// Rows 2c and 2c + 1 of a 16-bit block: pixels 0-7 and 8-15 of each
		// (the upload interleaves pixels i and i + 8 of each row).
		inline void readColumn16(const uint8_t* column, __m128i& e0, __m128i& e1, __m128i& o0, __m128i& o1)
		{
			const __m128i u0 = Load(column), u1 = Load(column + 16), u2 = Load(column + 32), u3 = Load(column + 48);
			const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
			const __m128i el = _mm_shuffle_epi8(_mm_unpacklo_epi64(u0, u1), order);
			const __m128i eh = _mm_shuffle_epi8(_mm_unpacklo_epi64(u2, u3), order);
			const __m128i ol = _mm_shuffle_epi8(_mm_unpackhi_epi64(u0, u1), order);
			const __m128i oh = _mm_shuffle_epi8(_mm_unpackhi_epi64(u2, u3), order);
			e0 = _mm_unpacklo_epi64(el, eh);
			e1 = _mm_unpackhi_epi64(el, eh);
			o0 = _mm_unpacklo_epi64(ol, oh);
			o1 = _mm_unpackhi_epi64(ol, oh);
		}

		inline void readColumn16(const uint8_t* column, uint8_t* even, uint8_t* odd)
		{
			__m128i e0, e1, o0, o1;
			readColumn16(column, e0, e1, o0, o1);
			Store(even, e0);
			Store(even + 16, e1);
			Store(odd, o0);
			Store(odd + 16, o1);
		}

		// The four rows of an 8-bit column, 16 pixels each; the upload swapped
		// the 4-pixel groups of rows 2 and 3, which their interleave undoes by
		// taking its operands the other way round.
		inline void readColumn8(const uint8_t* column, __m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, bool odd)
		{
			const int lo = odd ? 32 : 0, hi = odd ? 0 : 32;
			const __m128i u0 = Load(column + lo), u1 = Load(column + lo + 16);
			const __m128i u2 = Load(column + hi), u3 = Load(column + hi + 16);
			const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
			const __m128i x0 = _mm_shuffle_epi8(_mm_unpacklo_epi64(u0, u1), order);
			const __m128i x1 = _mm_shuffle_epi8(_mm_unpacklo_epi64(u2, u3), order);
			const __m128i y0 = _mm_shuffle_epi8(_mm_unpackhi_epi64(u0, u1), order);
			const __m128i y1 = _mm_shuffle_epi8(_mm_unpackhi_epi64(u2, u3), order);
			r0 = _mm_unpacklo_epi32(x0, x1);
			r2 = _mm_unpackhi_epi32(x1, x0);
			r1 = _mm_unpacklo_epi32(y0, y1);
			r3 = _mm_unpackhi_epi32(y1, y0);
		}

		// Rows pitch bytes apart from d on.
		inline void readColumn8(const uint8_t* column, uint8_t* d, ptrdiff_t pitch, bool odd)
		{
			__m128i a, b, c, e;
			readColumn8(column, a, b, c, e, odd);
			Store(d, a);
			Store(d + pitch, b);
			Store(d + 2 * pitch, c);
			Store(d + 3 * pitch, e);
		}

		// The 4-bit column's interleaves undone (a 4 x 4 transpose of its
		// words) give each row pair's two pairings; the nibble swap is its own
		// inverse, and the transposes go back by their inverse shuffles. Rows
		// come out two pixels a byte.
		inline void readColumn4Packed(const uint8_t* column, uint8_t* d, ptrdiff_t pitch, bool odd)
		{
			const int lo = odd ? 32 : 0, hi = odd ? 0 : 32;
			const __m128i u0 = Load(column + lo), u1 = Load(column + lo + 16);
			const __m128i u2 = Load(column + hi), u3 = Load(column + hi + 16);
			const __m128i p0 = _mm_unpacklo_epi32(u0, u1);
			const __m128i q0 = _mm_unpackhi_epi32(u0, u1);
			const __m128i p1 = _mm_unpacklo_epi32(u2, u3);
			const __m128i q1 = _mm_unpackhi_epi32(u2, u3);
			const __m128i L0 = _mm_unpacklo_epi64(p0, p1), H0 = _mm_unpackhi_epi64(p0, p1);
			const __m128i L1 = _mm_unpacklo_epi64(q0, q1), H1 = _mm_unpackhi_epi64(q0, q1);
			const __m128i m = _mm_set1_epi8(0x0F);
			const __m128i t0 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(L0, 4), H0), m);
			const __m128i t1 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(L1, 4), H1), m);
			const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m128i back2 = _mm_setr_epi8(8, 12, 0, 4, 9, 13, 1, 5, 10, 14, 2, 6, 11, 15, 3, 7);
			Store(d, _mm_shuffle_epi8(_mm_xor_si128(L0, _mm_slli_epi16(t0, 4)), transpose));
			Store(d + pitch, _mm_shuffle_epi8(_mm_xor_si128(L1, _mm_slli_epi16(t1, 4)), transpose));
			Store(d + 2 * pitch, _mm_shuffle_epi8(_mm_xor_si128(H0, t0), back2));
			Store(d + 3 * pitch, _mm_shuffle_epi8(_mm_xor_si128(H1, t1), back2));
		}

#if BRONTAL_VECTOR_ISA >= 2
		// The same column of two blocks side by side (a on the left, b on the
		// right), one in each lane: every step stays in its lane, and each row
		// of the pair goes out in one store.
		inline __m256i LoadPair(const uint8_t* a, const uint8_t* b)
		{
			return _mm256_inserti128_si256(_mm256_castsi128_si256(Load(a)), Load(b), 1);
		}
		inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

		inline void readColumnPair8(const uint8_t* a, const uint8_t* b, uint8_t* d, ptrdiff_t pitch, bool odd)
		{
			const int lo = odd ? 32 : 0, hi = odd ? 0 : 32;
			const __m256i u0 = LoadPair(a + lo, b + lo), u1 = LoadPair(a + lo + 16, b + lo + 16);
			const __m256i u2 = LoadPair(a + hi, b + hi), u3 = LoadPair(a + hi + 16, b + hi + 16);
			const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15,
				0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
			const __m256i x0 = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(u0, u1), order);
			const __m256i x1 = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(u2, u3), order);
			const __m256i y0 = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(u0, u1), order);
			const __m256i y1 = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(u2, u3), order);
			Store(d, _mm256_unpacklo_epi32(x0, x1));
			Store(d + pitch, _mm256_unpacklo_epi32(y0, y1));
			Store(d + 2 * pitch, _mm256_unpackhi_epi32(x1, x0));
			Store(d + 3 * pitch, _mm256_unpackhi_epi32(y1, y0));
		}

		inline void readColumnPair4Packed(const uint8_t* a, const uint8_t* b, uint8_t* d, ptrdiff_t pitch, bool odd)
		{
			const int lo = odd ? 32 : 0, hi = odd ? 0 : 32;
			const __m256i u0 = LoadPair(a + lo, b + lo), u1 = LoadPair(a + lo + 16, b + lo + 16);
			const __m256i u2 = LoadPair(a + hi, b + hi), u3 = LoadPair(a + hi + 16, b + hi + 16);
			const __m256i p0 = _mm256_unpacklo_epi32(u0, u1);
			const __m256i q0 = _mm256_unpackhi_epi32(u0, u1);
			const __m256i p1 = _mm256_unpacklo_epi32(u2, u3);
			const __m256i q1 = _mm256_unpackhi_epi32(u2, u3);
			const __m256i L0 = _mm256_unpacklo_epi64(p0, p1), H0 = _mm256_unpackhi_epi64(p0, p1);
			const __m256i L1 = _mm256_unpacklo_epi64(q0, q1), H1 = _mm256_unpackhi_epi64(q0, q1);
			const __m256i m = _mm256_set1_epi8(0x0F);
			const __m256i t0 = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(L0, 4), H0), m);
			const __m256i t1 = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(L1, 4), H1), m);
			const __m256i transpose = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
				0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m256i back2 = _mm256_setr_epi8(8, 12, 0, 4, 9, 13, 1, 5, 10, 14, 2, 6, 11, 15, 3, 7,
				8, 12, 0, 4, 9, 13, 1, 5, 10, 14, 2, 6, 11, 15, 3, 7);
			Store(d, _mm256_shuffle_epi8(_mm256_xor_si256(L0, _mm256_slli_epi16(t0, 4)), transpose));
			Store(d + pitch, _mm256_shuffle_epi8(_mm256_xor_si256(L1, _mm256_slli_epi16(t1, 4)), transpose));
			Store(d + 2 * pitch, _mm256_shuffle_epi8(_mm256_xor_si256(H0, t0), back2));
			Store(d + 3 * pitch, _mm256_shuffle_epi8(_mm256_xor_si256(H1, t1), back2));
		}
#endif
	} // namespace
} // namespace BRONTAL_ISA_NAMESPACE::GSColumnRead
