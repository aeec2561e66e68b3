#include "runtime/gs/GSCpuMemory.h"

#include "GS/Memory/GSSwizzle.h"

#include <array>
#include <cstring>

#include <smmintrin.h>

namespace gsmem
{
	namespace
	{
		enum class Layout : uint8_t
		{
			None,
			T32,
			TZ32,
			T16,
			T16S,
			TZ16,
			TZ16S,
			T8,
			T4
		};

		// How a format is stored and what part of the stored unit it is.
		enum class Access : uint8_t
		{
			None,
			Word,
			Word24,
			Half,
			Byte,
			Nibble,
			Byte3,
			Byte3Low,
			Byte3High
		};

		struct Format
		{
			Layout layout;
			Access access;
			uint8_t bits;
		};

		constexpr std::array<Format, 64> makeFormats()
		{
			std::array<Format, 64> f{};
			for (Format& e : f)
				e = Format{Layout::None, Access::None, 32};
			f[PSMCT32] = {Layout::T32, Access::Word, 32};
			f[PSMCT24] = {Layout::T32, Access::Word24, 24};
			f[PSMCT16] = {Layout::T16, Access::Half, 16};
			f[PSMCT16S] = {Layout::T16S, Access::Half, 16};
			f[PSMT8] = {Layout::T8, Access::Byte, 8};
			f[PSMT4] = {Layout::T4, Access::Nibble, 4};
			f[PSMT8H] = {Layout::T32, Access::Byte3, 8};
			f[PSMT4HL] = {Layout::T32, Access::Byte3Low, 4};
			f[PSMT4HH] = {Layout::T32, Access::Byte3High, 4};
			f[PSMZ32] = {Layout::TZ32, Access::Word, 32};
			f[PSMZ24] = {Layout::TZ32, Access::Word24, 24};
			f[PSMZ16] = {Layout::TZ16, Access::Half, 16};
			f[PSMZ16S] = {Layout::TZ16S, Access::Half, 16};
			return f;
		}
		constexpr std::array<Format, 64> kFormats = makeFormats();

		// The GS local memory's layout of each of ours, and whether the depth
		// formats' block flip applies.
		template <Layout L>
		constexpr int swizzleOf()
		{
			if constexpr (L == Layout::T32 || L == Layout::TZ32)
				return GSSwizzle::Layout32;
			else if constexpr (L == Layout::T16 || L == Layout::TZ16)
				return GSSwizzle::Layout16;
			else if constexpr (L == Layout::T16S || L == Layout::TZ16S)
				return GSSwizzle::Layout16S;
			else if constexpr (L == Layout::T8)
				return GSSwizzle::Layout8;
			else
				return GSSwizzle::Layout4;
		}
		template <Layout L>
		constexpr bool isDepth()
		{
			return L == Layout::TZ32 || L == Layout::TZ16 || L == Layout::TZ16S;
		}

		template <int S>
		inline const int32_t* rowOffsets()
		{
			if constexpr (S == GSSwizzle::Layout32)
				return GSSwizzle::rowOffsets32.data();
			else if constexpr (S == GSSwizzle::Layout16)
				return GSSwizzle::rowOffsets16.data();
			else if constexpr (S == GSSwizzle::Layout16S)
				return GSSwizzle::rowOffsets16S.data();
			else if constexpr (S == GSSwizzle::Layout8)
				return GSSwizzle::rowOffsets8.data();
			else
				return GSSwizzle::rowOffsets4.data();
		}

		// The 8- and 4-bit layouts take one of two column tables by the row's
		// place in its 8-row band: rows 2-5 the second.
		template <int S>
		inline const int32_t* columnTable(uint32_t y)
		{
			if constexpr (S == GSSwizzle::Layout32)
				return GSSwizzle::columnTable32.data();
			else if constexpr (S == GSSwizzle::Layout16)
				return GSSwizzle::columnTable16.data();
			else if constexpr (S == GSSwizzle::Layout16S)
				return GSSwizzle::columnTable16S.data();
			else if constexpr (S == GSSwizzle::Layout8)
				return ((y + 2) & 4) ? GSSwizzle::columnTable8b.data() : GSSwizzle::columnTable8a.data();
			else
				return ((y + 2) & 4) ? GSSwizzle::columnTable4b.data() : GSSwizzle::columnTable4a.data();
		}

		// One row of a buffer: its first pixel's index and its column table, so
		// a pixel of the row costs an add, a mask and an XOR. Indices count
		// pixels of the layout (nibbles for the 4-bit one) and wrap at 4 MiB.
		template <Layout L>
		struct Row
		{
			static constexpr int S = swizzleOf<L>();
			static constexpr GSSwizzle::Geometry G = GSSwizzle::geometry[S];
			static constexpr uint32_t kBlockShift = G.blockShiftX + G.blockShiftY;
			static constexpr uint32_t kMask = (512u << (5 + kBlockShift)) - 1;
			static constexpr uint32_t kFlip = isDepth<L>() ? 24u << kBlockShift : 0;

			const int32_t* columns;
			uint32_t base;

			Row(uint32_t bp, uint32_t bw, uint32_t y)
			{
				bp &= 0xFFFF;
				bw &= 0xFFFF;
				y &= 0xFFFF;
				const uint32_t pagesPerRow = bw >> (G.pageShiftX - 6);
				base = (bp << kBlockShift) + (y >> G.pageShiftY) * pagesPerRow * (32u << kBlockShift)
					+ static_cast<uint32_t>(rowOffsets<S>()[y & ((1u << G.pageShiftY) - 1)]);
				columns = columnTable<S>(y);
			}
			uint32_t index(uint32_t x) const
			{
				return ((base + static_cast<uint32_t>(columns[x & 2047])) & kMask) ^ kFlip;
			}
		};

		// Byte address, and for the 4-bit layout the half of the byte.
		template <Layout L>
		inline uint32_t byteOf(uint32_t index, bool& high)
		{
			high = false;
			if constexpr (L == Layout::T32 || L == Layout::TZ32)
				return index * 4;
			else if constexpr (L == Layout::T8)
				return index;
			else if constexpr (L == Layout::T4)
			{
				high = (index & 1) != 0;
				return index >> 1;
			}
			else
				return index * 2;
		}

		template <Layout L>
		inline uint32_t addressOf(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, bool& high)
		{
			return byteOf<L>(Row<L>(bp, bw, y).index(x), high);
		}

		inline uint32_t load32(const uint8_t* p)
		{
			uint32_t v;
			std::memcpy(&v, p, 4);
			return v;
		}
		inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
		inline uint32_t load16(const uint8_t* p)
		{
			uint16_t v;
			std::memcpy(&v, p, 2);
			return v;
		}
		inline void store16(uint8_t* p, uint32_t v)
		{
			const uint16_t h = static_cast<uint16_t>(v);
			std::memcpy(p, &h, 2);
		}

		template <Access A>
		inline uint32_t extract(const uint8_t* p, bool high)
		{
			if constexpr (A == Access::Word)
				return load32(p);
			else if constexpr (A == Access::Word24)
				return load32(p) & 0xFFFFFF;
			else if constexpr (A == Access::Half)
				return load16(p);
			else if constexpr (A == Access::Byte)
				return p[0];
			else if constexpr (A == Access::Nibble)
				return high ? p[0] >> 4 : p[0] & 15u;
			else if constexpr (A == Access::Byte3)
				return p[3];
			else if constexpr (A == Access::Byte3Low)
				return p[3] & 15u;
			else if constexpr (A == Access::Byte3High)
				return p[3] >> 4;
			else
				return 0;
		}

		template <Access A>
		inline void deposit(uint8_t* p, bool high, uint32_t v)
		{
			if constexpr (A == Access::Word)
				store32(p, v);
			else if constexpr (A == Access::Word24)
				store32(p, (load32(p) & 0xFF000000u) | (v & 0xFFFFFF));
			else if constexpr (A == Access::Half)
				store16(p, v);
			else if constexpr (A == Access::Byte)
				p[0] = static_cast<uint8_t>(v);
			else if constexpr (A == Access::Nibble)
				p[0] = high ? static_cast<uint8_t>((p[0] & 0x0F) | ((v & 15) << 4))
							: static_cast<uint8_t>((p[0] & 0xF0) | (v & 15));
			else if constexpr (A == Access::Byte3)
				p[3] = static_cast<uint8_t>(v);
			else if constexpr (A == Access::Byte3Low)
				p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (v & 15));
			else if constexpr (A == Access::Byte3High)
				p[3] = static_cast<uint8_t>((p[3] & 0x0F) | ((v & 15) << 4));
		}

		template <uint32_t P>
		uint32_t readFn(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y)
		{
			constexpr Format f = kFormats[P];
			bool high;
			const uint32_t a = addressOf<f.layout>(bp, bw, x, y, high);
			return extract<f.access>(memory + a, high);
		}

		template <uint32_t P>
		void writeFn(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value)
		{
			constexpr Format f = kFormats[P];
			bool high;
			const uint32_t a = addressOf<f.layout>(bp, bw, x, y, high);
			deposit<f.access>(memory + a, high, value);
		}

		template <uint32_t P>
		uint32_t readCachedFn(GSPageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y)
		{
			constexpr Format f = kFormats[P];
			bool high;
			const uint32_t a = addressOf<f.layout>(bp, bw, x, y, high);
			const int64_t base = a & ~(kPageSize - 1);
			if (cache->base != base)
			{
				std::memcpy(cache->data, memory + base, kPageSize);
				cache->base = base;
			}
			return extract<f.access>(cache->data + (a & (kPageSize - 1)), high);
		}

		uint32_t readCachedNothing(GSPageCache*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

		constexpr std::array<GSCachedReadFn, 64> makeCachedReads()
		{
			std::array<GSCachedReadFn, 64> t{};
			for (GSCachedReadFn& e : t)
				e = &readCachedNothing;
			t[PSMCT32] = &readCachedFn<PSMCT32>;
			t[PSMCT24] = &readCachedFn<PSMCT24>;
			t[PSMCT16] = &readCachedFn<PSMCT16>;
			t[PSMCT16S] = &readCachedFn<PSMCT16S>;
			t[PSMT8] = &readCachedFn<PSMT8>;
			t[PSMT4] = &readCachedFn<PSMT4>;
			t[PSMT8H] = &readCachedFn<PSMT8H>;
			t[PSMT4HL] = &readCachedFn<PSMT4HL>;
			t[PSMT4HH] = &readCachedFn<PSMT4HH>;
			t[PSMZ32] = &readCachedFn<PSMZ32>;
			t[PSMZ24] = &readCachedFn<PSMZ24>;
			t[PSMZ16] = &readCachedFn<PSMZ16>;
			t[PSMZ16S] = &readCachedFn<PSMZ16S>;
			return t;
		}
		constexpr std::array<GSCachedReadFn, 64> kCachedReads = makeCachedReads();

		template <uint32_t P>
		void readRowFn(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t count,
			uint32_t* out)
		{
			constexpr Format f = kFormats[P];
			const Row<f.layout> at(bp, bw, y);
			for (uint32_t i = 0; i < count; i++)
			{
				bool high;
				const uint32_t a = byteOf<f.layout>(at.index(x + i), high);
				out[i] = extract<f.access>(memory + a, high);
			}
		}

		uint32_t readNothing(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
		void writeNothing(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

		struct FnPair
		{
			GSPixelReadFn read;
			GSPixelWriteFn write;
		};

		template <uint32_t P>
		constexpr FnPair pairOf()
		{
			return FnPair{&readFn<P>, &writeFn<P>};
		}

		constexpr std::array<FnPair, 64> makeFunctions()
		{
			std::array<FnPair, 64> t{};
			for (FnPair& e : t)
				e = FnPair{&readNothing, &writeNothing};
			t[PSMCT32] = pairOf<PSMCT32>();
			t[PSMCT24] = pairOf<PSMCT24>();
			t[PSMCT16] = pairOf<PSMCT16>();
			t[PSMCT16S] = pairOf<PSMCT16S>();
			t[PSMT8] = pairOf<PSMT8>();
			t[PSMT4] = pairOf<PSMT4>();
			t[PSMT8H] = pairOf<PSMT8H>();
			t[PSMT4HL] = pairOf<PSMT4HL>();
			t[PSMT4HH] = pairOf<PSMT4HH>();
			t[PSMZ32] = pairOf<PSMZ32>();
			t[PSMZ24] = pairOf<PSMZ24>();
			t[PSMZ16] = pairOf<PSMZ16>();
			t[PSMZ16S] = pairOf<PSMZ16S>();
			return t;
		}
		constexpr std::array<FnPair, 64> kFunctions = makeFunctions();

		bool addressByLayout(Layout l, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t& a, bool& high)
		{
			switch (l)
			{
			case Layout::T32: a = addressOf<Layout::T32>(bp, bw, x, y, high); return true;
			case Layout::TZ32: a = addressOf<Layout::TZ32>(bp, bw, x, y, high); return true;
			case Layout::T16: a = addressOf<Layout::T16>(bp, bw, x, y, high); return true;
			case Layout::T16S: a = addressOf<Layout::T16S>(bp, bw, x, y, high); return true;
			case Layout::TZ16: a = addressOf<Layout::TZ16>(bp, bw, x, y, high); return true;
			case Layout::TZ16S: a = addressOf<Layout::TZ16S>(bp, bw, x, y, high); return true;
			case Layout::T8: a = addressOf<Layout::T8>(bp, bw, x, y, high); return true;
			case Layout::T4: a = addressOf<Layout::T4>(bp, bw, x, y, high); return true;
			case Layout::None: break;
			}
			return false;
		}

		uint32_t extractByAccess(Access acc, const uint8_t* p, bool high)
		{
			switch (acc)
			{
			case Access::Word: return extract<Access::Word>(p, high);
			case Access::Word24: return extract<Access::Word24>(p, high);
			case Access::Half: return extract<Access::Half>(p, high);
			case Access::Byte: return extract<Access::Byte>(p, high);
			case Access::Nibble: return extract<Access::Nibble>(p, high);
			case Access::Byte3: return extract<Access::Byte3>(p, high);
			case Access::Byte3Low: return extract<Access::Byte3Low>(p, high);
			case Access::Byte3High: return extract<Access::Byte3High>(p, high);
			case Access::None: break;
			}
			return 0;
		}

		// Whole-column upload kernels: a column is 64 contiguous bytes holding
		// 2 rows of 8 pixels (32-bit), or 4 rows of 16 (8-bit) or 32 (4-bit).
		inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
		inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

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
		inline void column8(uint8_t* dst, const uint8_t* src, uint32_t stride, bool odd)
		{
			__m128i r0 = load128(src), r1 = load128(src + stride);
			__m128i r2 = load128(src + 2 * stride), r3 = load128(src + 3 * stride);
			if (odd)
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

		// One band of 4-bit columns, the row's place in its band fixed.
		template <bool Odd>
		void band4(uint8_t* memory, const Row<Layout::T4>& at, uint32_t x, uint32_t width, const uint8_t* row,
			uint32_t stride)
		{
			for (uint32_t c = 0; c < width; c += 32)
				column4<Odd>(memory + ((at.index(x + c) >> 1) & ~63u), row + c / 2, stride);
		}

		template <bool Odd>
		void band8(uint8_t* memory, const Row<Layout::T8>& at, uint32_t x, uint32_t width, const uint8_t* row,
			uint32_t stride)
		{
			for (uint32_t c = 0; c < width; c += 16)
				column8(memory + (at.index(x + c) & ~63u), row + c, stride, Odd);
		}

		template <Layout L>
		void uploadColumnsOf(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t width,
			uint32_t rows, const uint8_t* src)
		{
			constexpr bool is32 = L == Layout::T32 || L == Layout::TZ32;
			constexpr uint32_t cw = is32 ? 8 : L == Layout::T8 ? 16 : 32;
			constexpr uint32_t ch = is32 ? 2 : 4;
			const uint32_t stride = is32 ? width * 4 : L == Layout::T8 ? width : width / 2;
			for (uint32_t r = 0; r < rows; r += ch)
			{
				const uint8_t* row = src + static_cast<size_t>(r) * stride;
				const uint32_t yy = (y + r) & 0xFFFF;
				const bool odd = ((yy / 4) & 1) != 0;
				const Row<L> at(bp, bw, yy);
				if constexpr (L == Layout::T4)
				{
					if (odd)
						band4<true>(memory, at, x, width, row, stride);
					else
						band4<false>(memory, at, x, width, row, stride);
					continue;
				}
				else if constexpr (L == Layout::T8)
				{
					if (odd)
						band8<true>(memory, at, x, width, row, stride);
					else
						band8<false>(memory, at, x, width, row, stride);
					continue;
				}
				for (uint32_t c = 0; c < width; c += cw)
				{
					bool high;
					uint8_t* dst = memory + (byteOf<L>(at.index(x + c), high) & ~63u);
					column32(dst, row + c * 4, stride);
				}
			}
		}

		// Pixel by pixel, one row lookup a line.
		template <uint32_t P>
		void fillPixels(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1,
			uint32_t y1, uint32_t value)
		{
			constexpr Format f = kFormats[P];
			for (uint32_t y = y0; y <= y1 && y >= y0; y++)
			{
				const Row<f.layout> at(bp, bw, y);
				for (uint32_t x = x0; x <= x1 && x >= x0; x++)
				{
					bool high;
					const uint32_t a = byteOf<f.layout>(at.index(x), high);
					deposit<f.access>(memory + a, high, value);
				}
			}
		}

		using FillFn = void (*)(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
		constexpr std::array<FillFn, 64> makeFills()
		{
			std::array<FillFn, 64> t{};
			t[PSMCT32] = &fillPixels<PSMCT32>;
			t[PSMCT24] = &fillPixels<PSMCT24>;
			t[PSMCT16] = &fillPixels<PSMCT16>;
			t[PSMCT16S] = &fillPixels<PSMCT16S>;
			t[PSMT8] = &fillPixels<PSMT8>;
			t[PSMT4] = &fillPixels<PSMT4>;
			t[PSMT8H] = &fillPixels<PSMT8H>;
			t[PSMT4HL] = &fillPixels<PSMT4HL>;
			t[PSMT4HH] = &fillPixels<PSMT4HH>;
			t[PSMZ32] = &fillPixels<PSMZ32>;
			t[PSMZ24] = &fillPixels<PSMZ24>;
			t[PSMZ16] = &fillPixels<PSMZ16>;
			t[PSMZ16S] = &fillPixels<PSMZ16S>;
			return t;
		}
		constexpr std::array<FillFn, 64> kFills = makeFills();
	} // namespace

	uint32_t pixelBits(uint32_t psm) { return kFormats[psm & 63].bits; }

	bool isSupportedPsm(uint32_t psm) { return psm < 64 && kFormats[psm].layout != Layout::None; }

	bool pixelAddress(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t& address,
		bool& nibbleHigh)
	{
		nibbleHigh = false;
		if (!isSupportedPsm(psm))
			return false;
		return addressByLayout(kFormats[psm].layout, bp, bw, x, y, address, nibbleHigh);
	}

	bool uploadColumnShape(uint32_t psm, uint32_t& width, uint32_t& height)
	{
		switch (psm)
		{
		case PSMCT32:
		case PSMZ32: width = 8; height = 2; return true;
		case PSMT8: width = 16; height = 4; return true;
		case PSMT4: width = 32; height = 4; return true;
		default: return false;
		}
	}

	void uploadColumns(uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
		uint32_t width, uint32_t rows, const uint8_t* src)
	{
		switch (psm)
		{
		case PSMCT32: uploadColumnsOf<Layout::T32>(memory, bp, bw, x, y, width, rows, src); break;
		case PSMZ32: uploadColumnsOf<Layout::TZ32>(memory, bp, bw, x, y, width, rows, src); break;
		case PSMT8: uploadColumnsOf<Layout::T8>(memory, bp, bw, x, y, width, rows, src); break;
		case PSMT4: uploadColumnsOf<Layout::T4>(memory, bp, bw, x, y, width, rows, src); break;
		default: break;
		}
	}

	void fillRect(uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1,
		uint32_t y1, uint32_t value)
	{
		psm &= 63;
		const FillFn pixels = kFills[psm];
		if (!pixels || x1 < x0 || y1 < y0)
			return;
		// Every pixel gets the same value, so whole blocks are stored as runs of
		// bytes; the order of the stores cannot matter, even where pixels alias.
		const Format f = kFormats[psm];
		uint32_t pattern, w, h;
		switch (f.access)
		{
		case Access::Word: pattern = value; break;
		case Access::Half: pattern = (value & 0xFFFF) * 0x10001u; break;
		case Access::Byte: pattern = (value & 0xFF) * 0x01010101u; break;
		case Access::Nibble: pattern = (value & 15) * 0x11111111u; break;
		default: pixels(memory, bp, bw, x0, y0, x1, y1, value); return;
		}
		switch (f.layout)
		{
		case Layout::T32:
		case Layout::TZ32: w = 8; h = 8; break;
		case Layout::T8: w = 16; h = 16; break;
		case Layout::T4: w = 32; h = 16; break;
		default: w = 16; h = 8; break;
		}
		const uint64_t bx0 = (static_cast<uint64_t>(x0) + w - 1) / w * w, bx1 = (static_cast<uint64_t>(x1) + 1) / w * w;
		const uint64_t by0 = (static_cast<uint64_t>(y0) + h - 1) / h * h, by1 = (static_cast<uint64_t>(y1) + 1) / h * h;
		if (bx0 >= bx1 || by0 >= by1 || x1 > 0xFFFF || y1 > 0xFFFF)
		{
			pixels(memory, bp, bw, x0, y0, x1, y1, value);
			return;
		}
		if (by0 > y0)
			pixels(memory, bp, bw, x0, y0, x1, static_cast<uint32_t>(by0 - 1), value);
		if (by1 <= y1)
			pixels(memory, bp, bw, x0, static_cast<uint32_t>(by1), x1, y1, value);
		if (bx0 > x0)
			pixels(memory, bp, bw, x0, static_cast<uint32_t>(by0), static_cast<uint32_t>(bx0 - 1),
				static_cast<uint32_t>(by1 - 1), value);
		if (bx1 <= x1)
			pixels(memory, bp, bw, static_cast<uint32_t>(bx1), static_cast<uint32_t>(by0), x1,
				static_cast<uint32_t>(by1 - 1), value);
		const __m128i v = _mm_set1_epi32(static_cast<int>(pattern));
		for (uint64_t by = by0; by < by1; by += h)
			for (uint64_t bx = bx0; bx < bx1; bx += w)
			{
				uint32_t a = 0;
				bool high = false;
				addressByLayout(f.layout, bp, bw, static_cast<uint32_t>(bx), static_cast<uint32_t>(by), a, high);
				uint8_t* block = memory + (a & ~255u);
				for (uint32_t i = 0; i < 256; i += 16)
					store128(block + i, v);
			}
	}

	void readRow(const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
		uint32_t count, uint32_t* out)
	{
		switch (psm & 63)
		{
		case PSMCT32: readRowFn<PSMCT32>(memory, bp, bw, x, y, count, out); break;
		case PSMCT24: readRowFn<PSMCT24>(memory, bp, bw, x, y, count, out); break;
		case PSMCT16: readRowFn<PSMCT16>(memory, bp, bw, x, y, count, out); break;
		case PSMCT16S: readRowFn<PSMCT16S>(memory, bp, bw, x, y, count, out); break;
		default:
		{
			const GSPixelReadFn read = kFunctions[psm & 63].read;
			for (uint32_t i = 0; i < count; i++)
				out[i] = read(memory, bp, bw, x + i, y);
			break;
		}
		}
	}

	bool pageSpan(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
		uint32_t& first, uint32_t& last)
	{
		if (!isSupportedPsm(psm) || x1 < x0 || y1 < y0 || x1 > 2047 || y1 > 0xFFFF)
			return false;
		const Layout l = kFormats[psm].layout;
		const bool wide = l == Layout::T8 || l == Layout::T4;
		const uint32_t pw = wide ? 128 : 64;
		const uint32_t ph = l == Layout::T32 || l == Layout::TZ32 ? 32 : l == Layout::T4 ? 128 : 64;
		const uint64_t perRow = wide ? (bw & 0xFFFF) / 2 : bw & 0xFFFF;
		const uint64_t start = (bp & 0xFFFF) / 32 + (y0 / ph) * perRow;
		// A base inside a page spills its last blocks into the next page.
		const uint64_t end = (bp & 0xFFFF) / 32 + (y1 / ph) * perRow + x1 / pw + 1;
		if (end >= 512)
			return false;
		first = static_cast<uint32_t>(start);
		last = static_cast<uint32_t>(end);
		return true;
	}
} // namespace gsmem

GSPixelReadFn gsPixelReadFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].read; }

GSPixelWriteFn gsPixelWriteFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].write; }

GSCachedReadFn gsCachedReadFunction(uint32_t psm) { return gsmem::kCachedReads[psm & 63]; }

uint32_t readPixelByPsmCached(GSPageCache* cache, const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw,
	uint32_t x, uint32_t y)
{
	using namespace gsmem;
	psm &= 0x3F;
	if (!isSupportedPsm(psm))
		return 0;
	const Format& f = kFormats[psm];
	uint32_t a = 0;
	bool high = false;
	addressByLayout(f.layout, bp, bw, x, y, a, high);
	if (!cache)
		return extractByAccess(f.access, memory + a, high);
	const int64_t base = a & ~(kPageSize - 1);
	if (cache->base != base)
	{
		std::memcpy(cache->data, memory + base, kPageSize);
		cache->base = base;
	}
	return extractByAccess(f.access, cache->data + (a & (kPageSize - 1)), high);
}
