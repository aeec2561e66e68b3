/*
 * Maps GS pixel coordinates to byte addresses in the 4 MiB local memory and reads, writes, uploads
 * and fills pixels through that mapping. Each pixel format is split into a Layout, which picks the
 * lookup table, and an Access, which picks the bits at the address found there; kFormats joins the
 * two. Templates resolve both at compile time for the per-format functions, while addressByLayout
 * and extractByAccess do so at run time. Everything that needs an address goes through tables(),
 * which builds the shared tables on first use and publishes them through an atomic pointer. Column
 * uploads and block fills handle 64 or 256 bytes at once and must land exactly where the per-pixel
 * path would.
 */
#include "runtime/gs/GSSwizzleTables.h"
#include "common/Log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <smmintrin.h>

namespace gsmem
{
	namespace
	{
		// Block number within a page, by block row-major position.
		constexpr std::array<uint8_t, 32> kBlock32 = {0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23, 8, 9, 12,
			13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31};
		// Each depth arrangement equals its colour counterpart with every block number XORed with
		// 24: kBlock32 starts 0, 1, 4, 5 and this one 24, 25, 28, 29. The same holds for kBlockZ16
		// against kBlock16 and kBlockZ16S against kBlock16S.
		constexpr std::array<uint8_t, 32> kBlockZ32 = {24, 25, 28, 29, 8, 9, 12, 13, 26, 27, 30, 31, 10, 11, 14, 15, 16,
			17, 20, 21, 0, 1, 4, 5, 18, 19, 22, 23, 2, 3, 6, 7};
		// 16-bit pages are 4 blocks wide and 8 tall, so these arrays are indexed by row * 4 +
		// column, whereas the 32-bit ones use row * 8 + column.
		constexpr std::array<uint8_t, 32> kBlock16 = {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15, 16, 18, 24,
			26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31};
		constexpr std::array<uint8_t, 32> kBlock16S = {0, 2, 16, 18, 1, 3, 17, 19, 8, 10, 24, 26, 9, 11, 25, 27, 4, 6,
			20, 22, 5, 7, 21, 23, 12, 14, 28, 30, 13, 15, 29, 31};
		constexpr std::array<uint8_t, 32> kBlockZ16 = {24, 26, 16, 18, 25, 27, 17, 19, 28, 30, 20, 22, 29, 31, 21, 23, 8,
			10, 0, 2, 9, 11, 1, 3, 12, 14, 4, 6, 13, 15, 5, 7};
		constexpr std::array<uint8_t, 32> kBlockZ16S = {24, 26, 8, 10, 25, 27, 9, 11, 16, 18, 0, 2, 17, 19, 1, 3, 28, 30,
			12, 14, 29, 31, 13, 15, 20, 22, 4, 6, 21, 23, 5, 7};
		// 8-bit pages are 8 by 4 blocks like 32-bit ones, and 4-bit pages 4 by 8 like 16-bit ones,
		// so the arrangements are shared by reference.
		constexpr const std::array<uint8_t, 32>& kBlock8 = kBlock32;
		constexpr const std::array<uint8_t, 32>& kBlock4 = kBlock16;

		constexpr uint32_t col32(uint32_t x, uint32_t y)
		{
			// Gives the word index 0..63 inside a 256-byte block for x and y in 0..7. Pixel (3, 1)
			// gives 0 + 2 + 4 + 1 = 7.
			return (y / 2) * 16 + (y % 2) * 2 + (x / 2) * 4 + (x % 2);
		}
		constexpr uint32_t col16(uint32_t x, uint32_t y)
		{
			// Gives the halfword index 0..127 for x in 0..15 and y in 0..7. The left and right
			// 8-pixel halves interleave, which is the x / 8 term: (9, 1) gives 4 + 0 + 2 + 1 = 7.
			return (y / 2) * 32 + (y % 2) * 4 + ((x / 2) % 4) * 8 + (x % 2) * 2 + x / 8;
		}
		// The 8- and 4-bit columns swap their two 4-pixel groups on alternate row pairs.
		constexpr uint32_t swappedX(uint32_t x, uint32_t y)
		{
			const uint32_t c = y / 4;
			const uint32_t r = y % 4;
			// The swap applies to rows 2 and 3 of even columns and rows 0 and 1 of odd ones. At y
			// = 2, x = 1 becomes 5; at y = 6 both terms are 1 and x stays 1.
			const uint32_t s = (r / 2) ^ (c % 2);
			return x ^ (4 * s);
		}
		constexpr uint32_t col8(uint32_t x, uint32_t y)
		{
			// Gives the byte index 0..255 for x and y in 0..15; c is the 64-byte column. Pixel (9,
			// 2) is swapped to xs = 13 and gives 32 + 4 + 2 + 0 + 1 = 39.
			const uint32_t c = y / 4;
			const uint32_t r = y % 4;
			const uint32_t xs = swappedX(x, y);
			return c * 64 + ((xs % 8) / 2) * 16 + (xs % 2) * 4 + (xs / 8) * 2 + (r % 2) * 8 + r / 2;
		}
		constexpr uint32_t col4(uint32_t x, uint32_t y)
		{
			// Gives the nibble index 0..511 for x in 0..31 and y in 0..15. Pixel (0, 0) is nibble
			// 0 and (4, 2) is nibble 1, so the two halves of one byte come from rows two apart;
			// column4 relies on this pairing.
			const uint32_t c = y / 4;
			const uint32_t r = y % 4;
			const uint32_t xs = swappedX(x, y);
			return c * 128 + ((xs % 8) / 2) * 32 + (xs % 2) * 8 + (xs / 8) * 2 + (r % 2) * 16 + r / 2;
		}

		// Stays null until build has filled the tables, then holds the same pointer for the rest
		// of the process; the tables are not freed.
		std::atomic<SwizzleTables*> g_tables{nullptr};
		std::once_flag g_once;

		// Runs under g_once, so no two threads fill tables at the same time.
		void build()
		{
			SwizzleTables* t = new (std::nothrow) SwizzleTables;
			if (!t)
			{
				// Failure ends the process here, which is why tables() may dereference the pointer
				// after call_once without a null test.
				Log::ErrorPrintf("GS swizzle tables: out of memory\n");
				std::abort();
			}
			// b is the base block's position within its page. Baking it into the entries lets
			// addressOf add only a page number, at the price of entries that may point past the
			// page they start in.
			for (uint32_t b = 0; b < 32; b++)
			{
				for (uint32_t y = 0; y < 32; y++)
					for (uint32_t x = 0; x < 64; x++)
					{
						const uint32_t col = col32(x % 8, y % 8);
						const uint32_t blk = (y / 8) * 8 + x / 8;
						// Entries count 32-bit words, 64 to a block. With b = 1, pixel (8, 0) lies
						// in block 1, so the entry is (1 + 1) * 64 + 0 = 128, or byte 512.
						t->t32[b][y][x] = static_cast<uint16_t>((kBlock32[blk] + b) * 64 + col);
						t->tz32[b][y][x] = static_cast<uint16_t>((kBlockZ32[blk] + b) * 64 + col);
					}
				for (uint32_t y = 0; y < 64; y++)
					for (uint32_t x = 0; x < 64; x++)
					{
						const uint32_t col = col16(x % 16, y % 8);
						const uint32_t blk = (y / 8) * 4 + x / 16;
						// Here entries count halfwords, 128 to a block; the four 16-bit layouts
						// differ only in block arrangement and share col.
						t->t16[b][y][x] = static_cast<uint16_t>((kBlock16[blk] + b) * 128 + col);
						t->t16s[b][y][x] = static_cast<uint16_t>((kBlock16S[blk] + b) * 128 + col);
						t->tz16[b][y][x] = static_cast<uint16_t>((kBlockZ16[blk] + b) * 128 + col);
						t->tz16s[b][y][x] = static_cast<uint16_t>((kBlockZ16S[blk] + b) * 128 + col);
					}
				for (uint32_t y = 0; y < 64; y++)
					for (uint32_t x = 0; x < 128; x++)
						t->t8[b][y][x] =
							static_cast<uint16_t>((kBlock8[(y / 16) * 8 + x / 16] + b) * 256 + col8(x % 16, y % 16));
				// Entries count nibbles, 512 to a block. The largest is (31 + 31) * 512 + 511 =
				// 32255, so all tables fit in 16 bits.
				for (uint32_t y = 0; y < 128; y++)
					for (uint32_t x = 0; x < 128; x++)
						t->t4[b][y][x] =
							static_cast<uint16_t>((kBlock4[(y / 16) * 4 + x / 32] + b) * 512 + col4(x % 32, y % 16));
			}
			// The release store comes last and pairs with the acquire loads in tables(): a thread
			// that sees the pointer also sees the finished contents.
			g_tables.store(t, std::memory_order_release);
		}

		inline const SwizzleTables& tables()
		{
			// After the first build this load is the whole cost, which matters because addressOf
			// calls this for each pixel.
			if (SwizzleTables* t = g_tables.load(std::memory_order_acquire))
				return *t;
			// Threads that arrive during the build block here until it is done, so the load that
			// follows finds a non-null pointer.
			std::call_once(g_once, build);
			return *g_tables.load(std::memory_order_acquire);
		}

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

		// bits is the size of a pixel's value, not of the unit that stores it: PSMCT24 has 24 bits
		// yet occupies a 32-bit word.
		struct Format
		{
			Layout layout;
			Access access;
			uint8_t bits;
		};

		constexpr std::array<Format, 64> makeFormats()
		{
			std::array<Format, 64> f{};
			// Codes without a format keep Layout::None, which isSupportedPsm tests, and report 32
			// bits through pixelBits.
			for (Format& e : f)
				e = Format{Layout::None, Access::None, 32};
			f[PSMCT32] = {Layout::T32, Access::Word, 32};
			f[PSMCT24] = {Layout::T32, Access::Word24, 24};
			f[PSMCT16] = {Layout::T16, Access::Half, 16};
			f[PSMCT16S] = {Layout::T16S, Access::Half, 16};
			f[PSMT8] = {Layout::T8, Access::Byte, 8};
			f[PSMT4] = {Layout::T4, Access::Nibble, 4};
			// These three formats live in the top byte of 32-bit words and so use the T32 table.
			// They can share words with PSMCT24 pixels, which use the lower three bytes.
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

		// The page term and the table entry, in bytes (nibbles for T4); the
		// final address is wrapped at 4 MiB so a base inside a page cannot
		// reach past the end.
		template <Layout L>
		inline uint32_t addressOf(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, bool& high)
		{
			// All inputs wrap at 16 bits first, which also keeps the products below within 32
			// bits.
			bp &= 0xFFFF;
			bw &= 0xFFFF;
			x &= 0xFFFF;
			y &= 0xFFFF;
			const SwizzleTables& t = tables();
			const uint32_t b = bp % 32;
			high = false;
			if constexpr (L == Layout::T32 || L == Layout::TZ32)
			{
				// bw counts pages per row here and 511 wraps the number to the 512 pages of 8192
				// bytes. With bp = 33, bw = 10, x = 70, y = 40 the page is 10 + 1 + 1 = 12 and b
				// is 1; the entry is (2 + 1) * 64 + 12 = 204, giving 12 * 8192 + 816 = 99120.
				const uint32_t page = ((y / 32) * bw + bp / 32 + x / 64) & 511;
				const uint16_t e = L == Layout::T32 ? t.t32[b][y % 32][x % 64] : t.tz32[b][y % 32][x % 64];
				return (page * 8192 + e * 4u) & (kMemorySize - 1);
			}
			else if constexpr (L == Layout::T8)
			{
				// bw counts units of 64 pixels but 8- and 4-bit pages are 128 wide, hence the
				// halving; an odd bw rounds down.
				const uint32_t page = ((y / 64) * (bw / 2) + bp / 32 + x / 128) & 511;
				return (page * 8192 + t.t8[b][y % 64][x % 128]) & (kMemorySize - 1);
			}
			else if constexpr (L == Layout::T4)
			{
				const uint32_t page = ((y / 128) * (bw / 2) + bp / 32 + x / 128) & 511;
				const uint32_t e = t.t4[b][y % 128][x % 128];
				// The entry counts nibbles, so its lowest bit selects the half of the byte. Only
				// this layout sets high.
				high = (e & 1) != 0;
				return (page * 8192 + e / 2) & (kMemorySize - 1);
			}
			else
			{
				const uint32_t page = ((y / 64) * bw + bp / 32 + x / 64) & 511;
				uint16_t e;
				if constexpr (L == Layout::T16)
					e = t.t16[b][y % 64][x % 64];
				else if constexpr (L == Layout::T16S)
					e = t.t16s[b][y % 64][x % 64];
				else if constexpr (L == Layout::TZ16)
					e = t.tz16[b][y % 64][x % 64];
				else
					e = t.tz16s[b][y % 64][x % 64];
				return (page * 8192 + e * 2u) & (kMemorySize - 1);
			}
		}

		inline uint32_t load32(const uint8_t* p)
		{
			// memcpy avoids alignment and aliasing trouble; compilers turn it into a single load.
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

		// p is the address of the whole stored unit, so the formats kept in the top byte of a word
		// read p[3]. high matters only to Nibble.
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

		// Writes only the bits the format owns. Word24, Nibble, Byte3Low and Byte3High read the
		// old contents and merge, because the remaining bits belong to other pixels or to another
		// format sharing the word. Excess high bits of v are dropped.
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
			// Layout and access are compile-time constants here, so each instantiation holds just
			// one format's path, with no switch per pixel.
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

		// Stand in for unsupported codes so that kFunctions has no null entries and callers can
		// call what they get without a test.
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

		// Must cover the same formats as makeFormats. One added only there would count as
		// supported, yet read as 0 and ignore writes through this table.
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

		// Run-time counterpart of addressOf for callers that hold the layout as a value. For
		// Layout::None it returns false and leaves a and high as they were.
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

		// Run-time counterpart of extract; Access::None yields 0.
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
		// The unaligned forms are used because upload sources may start at any byte.
		inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

		// Reads 8 pixels from each of two rows and stores them in col32 order: pixels 0 and 1 of
		// the first row, 0 and 1 of the second, then 2 and 3 of each, and so on. One 64-bit lane
		// is two pixels, so a single unpack per output suffices.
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
				// 0xB1 exchanges neighbouring 32-bit lanes, which for 8-bit pixels is the x ^ 4 of
				// swappedX.
				r0 = _mm_shuffle_epi32(r0, 0xB1);
				r1 = _mm_shuffle_epi32(r1, 0xB1);
			}
			else
			{
				r2 = _mm_shuffle_epi32(r2, 0xB1);
				r3 = _mm_shuffle_epi32(r3, 0xB1);
			}
			// Follows col8 from the lowest term up: bytes pair row r with row r + 2, 16-bit units
			// pair pixel x with x + 8, and the final 64-bit step alternates rows 0 and 2 with rows
			// 1 and 3.
			const __m128i a0 = _mm_unpacklo_epi8(r0, r2), a1 = _mm_unpackhi_epi8(r0, r2);
			const __m128i c0 = _mm_unpacklo_epi8(r1, r3), c1 = _mm_unpackhi_epi8(r1, r3);
			const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
			const __m128i d0 = _mm_unpacklo_epi16(c0, c1), d1 = _mm_unpackhi_epi16(c0, c1);
			store128(dst, _mm_unpacklo_epi64(b0, d0));
			store128(dst + 16, _mm_unpackhi_epi64(b0, d0));
			store128(dst + 32, _mm_unpacklo_epi64(b1, d1));
			store128(dst + 48, _mm_unpackhi_epi64(b1, d1));
		}

		// pshufb masks taking a 4-bit row to transposed order (byte j from byte
		// (j & 3) << 2 | j >> 2), without and with its 4-pixel groups swapped.
		inline __m128i transposeMask(bool swapped)
		{
			alignas(16) uint8_t m[16];
			// A byte holds two pixels, so XOR 2 on the byte number moves pixels by 4. For j = 1
			// the plain mask picks byte 4, pixels 8 and 9; the swapped one picks byte 6, pixels 12
			// and 13.
			for (uint32_t j = 0; j < 16; j++)
				m[j] = static_cast<uint8_t>((((j & 3) << 2) | (j >> 2)) ^ (swapped ? 2 : 0));
			return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
		}

		inline void column4(uint8_t* dst, const uint8_t* src, uint32_t stride, bool odd, __m128i plainMask,
			__m128i swapMask)
		{
			// Same rule as in column8, but the swap is folded into the transposing shuffle, so no
			// extra instruction is needed.
			const __m128i first = odd ? swapMask : plainMask, second = odd ? plainMask : swapMask;
			const __m128i r0 = _mm_shuffle_epi8(load128(src), first);
			const __m128i r1 = _mm_shuffle_epi8(load128(src + stride), first);
			const __m128i r2 = _mm_shuffle_epi8(load128(src + 2 * stride), second);
			const __m128i r3 = _mm_shuffle_epi8(load128(src + 3 * stride), second);
			// Each stored byte pairs a pixel of row r (low nibble) with the same
			// pixel of row r + 2: even pixels, then odd ones.
			const __m128i lo = _mm_set1_epi8(0x0F);
			// The low nibble of b moves up into the high half. The shift works on 16-bit lanes and
			// drags bits across bytes, but they land in low nibbles, which the andnot clears.
			auto even = [&](__m128i a, __m128i b) {
				return _mm_or_si128(_mm_and_si128(a, lo), _mm_andnot_si128(lo, _mm_slli_epi16(b, 4)));
			};
			// Mirror image for the odd pixels: a's high nibble moves down, with the bits dragged
			// in from the next byte masked off, and b's is already in place.
			auto odds = [&](__m128i a, __m128i b) {
				return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(a, 4), lo), _mm_andnot_si128(lo, b));
			};
			const __m128i e0 = even(r0, r2), o0 = odds(r0, r2);
			const __m128i e1 = even(r1, r3), o1 = odds(r1, r3);
			// Four bytes of even pixels alternate with four of odd ones, then eight bytes of rows
			// 0 and 2 with eight of rows 1 and 3, matching the 8 and 16 nibble steps in col4.
			const __m128i p0 = _mm_unpacklo_epi32(e0, o0), p1 = _mm_unpackhi_epi32(e0, o0);
			const __m128i q0 = _mm_unpacklo_epi32(e1, o1), q1 = _mm_unpackhi_epi32(e1, o1);
			store128(dst, _mm_unpacklo_epi64(p0, q0));
			store128(dst + 16, _mm_unpackhi_epi64(p0, q0));
			store128(dst + 32, _mm_unpacklo_epi64(p1, q1));
			store128(dst + 48, _mm_unpackhi_epi64(p1, q1));
		}

		// Copies tightly packed source rows column by column. x and width must be multiples of cw,
		// and y and rows multiples of ch, since each step reads and writes a whole column. Only
		// the 32-, 8- and 4-bit layouts may be used: a 16-bit one would fall into the 4-bit
		// branches.
		template <Layout L>
		void uploadColumnsOf(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t width,
			uint32_t rows, const uint8_t* src)
		{
			constexpr bool is32 = L == Layout::T32 || L == Layout::TZ32;
			constexpr uint32_t cw = is32 ? 8 : L == Layout::T8 ? 16 : 32;
			constexpr uint32_t ch = is32 ? 2 : 4;
			// Page size in pixels; the table rows as addressOf reads them.
			constexpr uint32_t pw = is32 ? 64 : 128;
			constexpr uint32_t ph = is32 ? 32 : L == Layout::T8 ? 64 : 128;
			const SwizzleTables& t = tables();
			bp &= 0xFFFF;
			bw &= 0xFFFF;
			const uint32_t b = bp % 32;
			const uint32_t pagesPerRow = is32 ? bw : bw / 2;
			// Bytes per source row without padding: a 32-pixel row takes 128 bytes at 32 bits, 32
			// at 8 bits and 16 at 4 bits.
			const uint32_t stride = is32 ? width * 4 : L == Layout::T8 ? width : width / 2;
			const __m128i plainMask = transposeMask(false), swapMask = transposeMask(true);
			for (uint32_t r = 0; r < rows; r += ch)
			{
				const uint8_t* row = src + static_cast<size_t>(r) * stride;
				const uint32_t yy = (y + r) & 0xFFFF;
				// Parity comes from the destination row, not from r, because the swap depends on
				// the place in memory: an upload starting at y = 4 begins with an odd column.
				const bool odd = ((yy / 4) & 1) != 0;
				const uint32_t rowPage = (yy / ph) * pagesPerRow + bp / 32;
				const uint16_t* entries;
				if constexpr (L == Layout::T32)
					entries = t.t32[b][yy % ph];
				else if constexpr (L == Layout::TZ32)
					entries = t.tz32[b][yy % ph];
				else if constexpr (L == Layout::T8)
					entries = t.t8[b][yy % ph];
				else
					entries = t.t4[b][yy % ph];
				for (uint32_t c = 0; c < width; c += cw)
				{
					const uint32_t xx = (x + c) & 0xFFFF;
					const uint32_t e = entries[xx % pw];
					const uint32_t offset = is32 ? e * 4u : L == Layout::T8 ? e : e / 2;
					// Masking with ~63 finds the column's start, since the first pixel need not be
					// stored there: in 8-bit, (0, 4) has xs = 4 and lies at byte 64 + 32 = 96 of
					// its block, while the column starts at 64.
					uint8_t* dst = memory + ((((rowPage + xx / pw) & 511) * 8192 + offset) & (kMemorySize - 1) & ~63u);
					if constexpr (is32)
						column32(dst, row + c * 4, stride);
					else if constexpr (L == Layout::T8)
						column8(dst, row + c, stride, odd);
					else
						column4(dst, row + c / 2, stride, odd, plainMask, swapMask);
				}
			}
		}

		// addressOf with the table row and page row of a line looked up once.
		template <uint32_t P>
		void fillPixels(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1,
			uint32_t y1, uint32_t value)
		{
			constexpr Format f = kFormats[P];
			constexpr Layout L = f.layout;
			constexpr bool is32 = L == Layout::T32 || L == Layout::TZ32;
			constexpr bool is16 = !is32 && L != Layout::T8 && L != Layout::T4;
			constexpr uint32_t pw = is32 || is16 ? 64 : 128;
			constexpr uint32_t ph = is32 ? 32 : L == Layout::T4 ? 128 : 64;
			const SwizzleTables& t = tables();
			bp &= 0xFFFF;
			bw &= 0xFFFF;
			const uint32_t b = bp % 32;
			const uint32_t pagesPerRow = is32 || is16 ? bw : bw / 2;
			// Bounds are inclusive. The second test ends the loop when y1 is the largest 32-bit
			// value and the increment wraps to 0; the x loop does the same.
			for (uint32_t y = y0; y <= y1 && y >= y0; y++)
			{
				const uint32_t yy = y & 0xFFFF;
				const uint32_t rowPage = (yy / ph) * pagesPerRow + bp / 32;
				const uint16_t* entries;
				if constexpr (L == Layout::T32)
					entries = t.t32[b][yy % ph];
				else if constexpr (L == Layout::TZ32)
					entries = t.tz32[b][yy % ph];
				else if constexpr (L == Layout::T16)
					entries = t.t16[b][yy % ph];
				else if constexpr (L == Layout::T16S)
					entries = t.t16s[b][yy % ph];
				else if constexpr (L == Layout::TZ16)
					entries = t.tz16[b][yy % ph];
				else if constexpr (L == Layout::TZ16S)
					entries = t.tz16s[b][yy % ph];
				else if constexpr (L == Layout::T8)
					entries = t.t8[b][yy % ph];
				else
					entries = t.t4[b][yy % ph];
				for (uint32_t x = x0; x <= x1 && x >= x0; x++)
				{
					const uint32_t xx = x & 0xFFFF;
					const uint32_t e = entries[xx % pw];
					// Converts the entry to bytes, as each table counts in its own unit: words,
					// halfwords, bytes or nibbles.
					const uint32_t offset = is32 ? e * 4u : is16 ? e * 2u : L == Layout::T8 ? e : e / 2;
					const uint32_t a = (((rowPage + xx / pw) & 511) * 8192 + offset) & (kMemorySize - 1);
					deposit<f.access>(memory + a, L == Layout::T4 && (e & 1), value);
				}
			}
		}

		using FillFn = void (*)(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
		// Unlike kFunctions, unsupported codes stay null here, and fillRect tests for that.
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

	// Calling this ahead of time moves the cost of the build away from the first pixel access.
	const SwizzleTables& buildGsSwizzleTables() { return tables(); }

	uint32_t pixelBits(uint32_t psm) { return kFormats[psm & 63].bits; }

	// Does not wrap psm to 6 bits as pixelBits does: 64 and above are unsupported.
	bool isSupportedPsm(uint32_t psm) { return psm < 64 && kFormats[psm].layout != Layout::None; }

	// On failure address is left unchanged and nibbleHigh is false.
	bool pixelAddress(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t& address,
		bool& nibbleHigh)
	{
		nibbleHigh = false;
		if (!isSupportedPsm(psm))
			return false;
		return addressByLayout(kFormats[psm].layout, bp, bw, x, y, address, nibbleHigh);
	}

	// The sizes must match cw and ch in uploadColumnsOf. Formats without a column kernel return
	// false and leave both outputs unchanged.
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

	// Formats that uploadColumnShape rejects are silently ignored, so callers need another path
	// for them.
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
		// Corners are inclusive, and a rectangle with its corners reversed writes nothing.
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
		// The value is repeated to fill 32 bits: 0x1234 becomes 0x12341234 here, and a 4-bit 0xA
		// becomes 0xAAAAAAAA below.
		case Access::Half: pattern = (value & 0xFFFF) * 0x10001u; break;
		case Access::Byte: pattern = (value & 0xFF) * 0x01010101u; break;
		case Access::Nibble: pattern = (value & 15) * 0x11111111u; break;
		// The 24-bit and top-byte formats own only part of each word, so a whole-block store would
		// destroy the rest; they go pixel by pixel.
		default: pixels(memory, bp, bw, x0, y0, x1, y1, value); return;
		}
		// Block size in pixels; each shape makes 256 bytes, such as 8 * 8 * 4 or 32 * 16 / 2. The
		// default is the 16-bit layouts.
		switch (f.layout)
		{
		case Layout::T32:
		case Layout::TZ32: w = 8; h = 8; break;
		case Layout::T8: w = 16; h = 16; break;
		case Layout::T4: w = 32; h = 16; break;
		default: w = 16; h = 8; break;
		}
		// Rounds inward to whole blocks, with an exclusive end: x0 = 5, x1 = 30 and w = 8 give 8
		// to 24. The 64-bit sums keep x1 + 1 from wrapping to 0.
		const uint64_t bx0 = (static_cast<uint64_t>(x0) + w - 1) / w * w, bx1 = (static_cast<uint64_t>(x1) + 1) / w * w;
		const uint64_t by0 = (static_cast<uint64_t>(y0) + h - 1) / h * h, by1 = (static_cast<uint64_t>(y1) + 1) / h * h;
		if (bx0 >= bx1 || by0 >= by1 || x1 > 0xFFFF || y1 > 0xFFFF)
		{
			pixels(memory, bp, bw, x0, y0, x1, y1, value);
			return;
		}
		// The border is filled as up to four strips: above and below at full width, then left and
		// right only between by0 and by1, so no coordinate is visited twice.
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
				// A block's first pixel has offset 0 within it in all these layouts, so this is
				// the block's start. Being aligned to 256 bytes, the block cannot run past the end
				// of memory.
				uint8_t* block = memory + (a & ~255u);
				for (uint32_t i = 0; i < 256; i += 16)
					store128(block + i, v);
			}
	}
} // namespace gsmem

// Codes wrap to 6 bits, and unsupported ones yield the function that returns 0, never null.
GSPixelReadFn gsPixelReadFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].read; }

GSPixelWriteFn gsPixelWriteFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].write; }

// Reads a pixel through a one-page copy of memory, or directly when cache is null. The copy is
// refreshed only when the page changes, so after a write to memory the cache's owner must reset
// base or stale pixels are returned.
uint32_t readPixelByPsmCached(GSPageCache* cache, const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw,
	uint32_t x, uint32_t y)
{
	using namespace gsmem;
	// Wraps first, so a code of 64 or more acts as its low 6 bits instead of failing the support
	// test.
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
	// Words and halfwords are aligned to their size, so a pixel does not straddle the end of the
	// copied page.
	return extractByAccess(f.access, cache->data + (a & (kPageSize - 1)), high);
}
