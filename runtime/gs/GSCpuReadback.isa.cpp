// Whole-column read-back kernels, compiled once per vector-ISA level: each
// undoes the placement of the upload's column kernel of its layout. A column
// is 64 contiguous bytes holding 2 rows of 8 pixels (32-bit), 2 of 16
// (16-bit), or 4 rows of 16 (8-bit) or 32 (4-bit).
#include "runtime/gs/GSCpuReadback.h"

#include <cstring>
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
		inline const uint8_t* columnAt(const uint8_t* memory, const ColumnRow row, uint32_t x)
		{
			const uint32_t index = ((row.base + static_cast<uint32_t>(row.columns[x & 2047])) & row.mask) ^ row.flip;
			const uint32_t byte = Shift < 0 ? index >> -Shift : index << Shift;
			return memory + (byte & ~63u);
		}

		// Units hold pixels 2k, 2k + 1 of the even row, then of the odd one.
		inline void column32(const uint8_t* col, uint8_t* even, uint8_t* odd)
		{
			const __m128i u0 = load128(col), u1 = load128(col + 16), u2 = load128(col + 32), u3 = load128(col + 48);
			store128(even, _mm_unpacklo_epi64(u0, u1));
			store128(even + 16, _mm_unpacklo_epi64(u2, u3));
			store128(odd, _mm_unpackhi_epi64(u0, u1));
			store128(odd + 16, _mm_unpackhi_epi64(u2, u3));
		}

		// Eight pixels of three bytes from two registers of four words.
		inline void pack24(__m128i a, __m128i b, uint8_t* d)
		{
			const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
			a = _mm_shuffle_epi8(a, pack);
			b = _mm_shuffle_epi8(b, pack);
			store128(d, _mm_or_si128(a, _mm_slli_si128(b, 12)));
			_mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm_srli_si128(b, 4));
		}

		inline void column24(const uint8_t* col, uint8_t* even, uint8_t* odd)
		{
			const __m128i u0 = load128(col), u1 = load128(col + 16), u2 = load128(col + 32), u3 = load128(col + 48);
			pack24(_mm_unpacklo_epi64(u0, u1), _mm_unpacklo_epi64(u2, u3), even);
			pack24(_mm_unpackhi_epi64(u0, u1), _mm_unpackhi_epi64(u2, u3), odd);
		}

		// The upload interleaves pixels i and i + 8 of each row.
		inline void column16(const uint8_t* col, uint8_t* even, uint8_t* odd)
		{
			const __m128i u0 = load128(col), u1 = load128(col + 16), u2 = load128(col + 32), u3 = load128(col + 48);
			const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
			const __m128i el = _mm_shuffle_epi8(_mm_unpacklo_epi64(u0, u1), order);
			const __m128i eh = _mm_shuffle_epi8(_mm_unpacklo_epi64(u2, u3), order);
			const __m128i ol = _mm_shuffle_epi8(_mm_unpackhi_epi64(u0, u1), order);
			const __m128i oh = _mm_shuffle_epi8(_mm_unpackhi_epi64(u2, u3), order);
			store128(even, _mm_unpacklo_epi64(el, eh));
			store128(even + 16, _mm_unpackhi_epi64(el, eh));
			store128(odd, _mm_unpacklo_epi64(ol, oh));
			store128(odd + 16, _mm_unpackhi_epi64(ol, oh));
		}

		// Odd columns hold their two 32-byte halves exchanged; the upload
		// swapped the 4-pixel groups of one row pair.
		inline void column8(const uint8_t* col, uint8_t* r0, uint8_t* r1, uint8_t* r2, uint8_t* r3, bool odd)
		{
			const int lo = odd ? 32 : 0, hi = odd ? 0 : 32;
			const __m128i u0 = load128(col + lo), u1 = load128(col + lo + 16);
			const __m128i u2 = load128(col + hi), u3 = load128(col + hi + 16);
			const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
			const __m128i x0 = _mm_shuffle_epi8(_mm_unpacklo_epi64(u0, u1), order);
			const __m128i x1 = _mm_shuffle_epi8(_mm_unpacklo_epi64(u2, u3), order);
			const __m128i y0 = _mm_shuffle_epi8(_mm_unpackhi_epi64(u0, u1), order);
			const __m128i y1 = _mm_shuffle_epi8(_mm_unpackhi_epi64(u2, u3), order);
			store128(r0, _mm_unpacklo_epi32(x0, x1));
			store128(r2, _mm_shuffle_epi32(_mm_unpackhi_epi32(x0, x1), _MM_SHUFFLE(2, 3, 0, 1)));
			store128(r1, _mm_unpacklo_epi32(y0, y1));
			store128(r3, _mm_shuffle_epi32(_mm_unpackhi_epi32(y0, y1), _MM_SHUFFLE(2, 3, 0, 1)));
		}

		// The 4-bit column's interleaves undone give each row pair's two
		// pairings; the nibble swap is its own inverse, and the transposes go
		// back by their inverse shuffles. Rows come out two pixels a byte.
		inline void column4(const uint8_t* col, uint8_t* r0, uint8_t* r1, uint8_t* r2, uint8_t* r3, bool odd)
		{
			const int lo = odd ? 32 : 0, hi = odd ? 0 : 32;
			const __m128i u0 = load128(col + lo), u1 = load128(col + lo + 16);
			const __m128i u2 = load128(col + hi), u3 = load128(col + hi + 16);
			const __m128i p0 = _mm_shuffle_epi32(_mm_unpacklo_epi64(u0, u1), _MM_SHUFFLE(3, 1, 2, 0));
			const __m128i q0 = _mm_shuffle_epi32(_mm_unpackhi_epi64(u0, u1), _MM_SHUFFLE(3, 1, 2, 0));
			const __m128i p1 = _mm_shuffle_epi32(_mm_unpacklo_epi64(u2, u3), _MM_SHUFFLE(3, 1, 2, 0));
			const __m128i q1 = _mm_shuffle_epi32(_mm_unpackhi_epi64(u2, u3), _MM_SHUFFLE(3, 1, 2, 0));
			const __m128i l0 = _mm_unpacklo_epi64(p0, p1), h0 = _mm_unpackhi_epi64(p0, p1);
			const __m128i l1 = _mm_unpacklo_epi64(q0, q1), h1 = _mm_unpackhi_epi64(q0, q1);
			const __m128i m = _mm_set1_epi8(0x0F);
			const __m128i t0 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(l0, 4), h0), m);
			const __m128i t1 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(l1, 4), h1), m);
			const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m128i back2 = _mm_setr_epi8(8, 12, 0, 4, 9, 13, 1, 5, 10, 14, 2, 6, 11, 15, 3, 7);
			store128(r0, _mm_shuffle_epi8(_mm_xor_si128(l0, _mm_slli_epi16(t0, 4)), transpose));
			store128(r1, _mm_shuffle_epi8(_mm_xor_si128(l1, _mm_slli_epi16(t1, 4)), transpose));
			store128(r2, _mm_shuffle_epi8(_mm_xor_si128(h0, t0), back2));
			store128(r3, _mm_shuffle_epi8(_mm_xor_si128(h1, t1), back2));
		}

		// Two-row bands of the 32-bit layout, BytesPerPixel bytes a host pixel.
		template <int BytesPerPixel>
		void bandsTwoRows(const uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			uint8_t* dst, uint32_t stride)
		{
			for (uint32_t i = 0; i < count; i++, dst += 2 * stride)
			{
				const ColumnRow row = rows[i];
				if constexpr (BytesPerPixel == 2)
					for (uint32_t c = 0; c < width; c += 16)
						column16(columnAt<1>(memory, row, x + c), dst + 2 * c, dst + stride + 2 * c);
				else
					for (uint32_t c = 0; c < width; c += 8)
					{
						const uint8_t* col = columnAt<2>(memory, row, x + c);
						if constexpr (BytesPerPixel == 4)
							column32(col, dst + 4 * c, dst + stride + 4 * c);
						else
							column24(col, dst + 3 * c, dst + stride + 3 * c);
					}
			}
		}

		template <bool FourBit>
		void bandsFourRows(const uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			uint8_t* dst, uint32_t stride)
		{
			const ptrdiff_t s = stride;
			for (uint32_t i = 0; i < count; i++, dst += 4 * s)
			{
				const ColumnRow row = rows[i];
				if constexpr (FourBit)
					for (uint32_t c = 0; c < width; c += 32)
					{
						uint8_t* d = dst + c / 2;
						column4(columnAt<-1>(memory, row, x + c), d, d + s, d + 2 * s, d + 3 * s, row.odd);
					}
				else
					for (uint32_t c = 0; c < width; c += 16)
					{
						uint8_t* d = dst + c;
						column8(columnAt<0>(memory, row, x + c), d, d + s, d + 2 * s, d + 3 * s, row.odd);
					}
			}
		}
	} // namespace

	const gsmem::ReadbackKernels kReadbackKernels = {
		&bandsTwoRows<4>, &bandsTwoRows<3>, &bandsTwoRows<2>, &bandsFourRows<false>, &bandsFourRows<true>};
} // namespace BRONTAL_ISA_NAMESPACE
