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

namespace gsmem
{
	namespace
	{
		// Block number within a page, by block row-major position.
		constexpr std::array<uint8_t, 32> kBlock32 = {0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23, 8, 9, 12,
			13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31};
		constexpr std::array<uint8_t, 32> kBlockZ32 = {24, 25, 28, 29, 8, 9, 12, 13, 26, 27, 30, 31, 10, 11, 14, 15, 16,
			17, 20, 21, 0, 1, 4, 5, 18, 19, 22, 23, 2, 3, 6, 7};
		constexpr std::array<uint8_t, 32> kBlock16 = {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15, 16, 18, 24,
			26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31};
		constexpr std::array<uint8_t, 32> kBlock16S = {0, 2, 16, 18, 1, 3, 17, 19, 8, 10, 24, 26, 9, 11, 25, 27, 4, 6,
			20, 22, 5, 7, 21, 23, 12, 14, 28, 30, 13, 15, 29, 31};
		constexpr std::array<uint8_t, 32> kBlockZ16 = {24, 26, 16, 18, 25, 27, 17, 19, 28, 30, 20, 22, 29, 31, 21, 23, 8,
			10, 0, 2, 9, 11, 1, 3, 12, 14, 4, 6, 13, 15, 5, 7};
		constexpr std::array<uint8_t, 32> kBlockZ16S = {24, 26, 8, 10, 25, 27, 9, 11, 16, 18, 0, 2, 17, 19, 1, 3, 28, 30,
			12, 14, 29, 31, 13, 15, 20, 22, 4, 6, 21, 23, 5, 7};
		constexpr const std::array<uint8_t, 32>& kBlock8 = kBlock32;
		constexpr const std::array<uint8_t, 32>& kBlock4 = kBlock16;

		constexpr uint32_t col32(uint32_t x, uint32_t y)
		{
			return (y / 2) * 16 + (y % 2) * 2 + (x / 2) * 4 + (x % 2);
		}
		constexpr uint32_t col16(uint32_t x, uint32_t y)
		{
			return (y / 2) * 32 + (y % 2) * 4 + ((x / 2) % 4) * 8 + (x % 2) * 2 + x / 8;
		}
		// The 8- and 4-bit columns swap their two 4-pixel groups on alternate row pairs.
		constexpr uint32_t swappedX(uint32_t x, uint32_t y)
		{
			const uint32_t c = y / 4;
			const uint32_t r = y % 4;
			const uint32_t s = (r / 2) ^ (c % 2);
			return x ^ (4 * s);
		}
		constexpr uint32_t col8(uint32_t x, uint32_t y)
		{
			const uint32_t c = y / 4;
			const uint32_t r = y % 4;
			const uint32_t xs = swappedX(x, y);
			return c * 64 + ((xs % 8) / 2) * 16 + (xs % 2) * 4 + (xs / 8) * 2 + (r % 2) * 8 + r / 2;
		}
		constexpr uint32_t col4(uint32_t x, uint32_t y)
		{
			const uint32_t c = y / 4;
			const uint32_t r = y % 4;
			const uint32_t xs = swappedX(x, y);
			return c * 128 + ((xs % 8) / 2) * 32 + (xs % 2) * 8 + (xs / 8) * 2 + (r % 2) * 16 + r / 2;
		}

		std::atomic<SwizzleTables*> g_tables{nullptr};
		std::once_flag g_once;

		void build()
		{
			SwizzleTables* t = new (std::nothrow) SwizzleTables;
			if (!t)
			{
				Log::ErrorPrintf("GS swizzle tables: out of memory\n");
				std::abort();
			}
			for (uint32_t b = 0; b < 32; b++)
			{
				for (uint32_t y = 0; y < 32; y++)
					for (uint32_t x = 0; x < 64; x++)
					{
						const uint32_t col = col32(x % 8, y % 8);
						const uint32_t blk = (y / 8) * 8 + x / 8;
						t->t32[b][y][x] = static_cast<uint16_t>((kBlock32[blk] + b) * 64 + col);
						t->tz32[b][y][x] = static_cast<uint16_t>((kBlockZ32[blk] + b) * 64 + col);
					}
				for (uint32_t y = 0; y < 64; y++)
					for (uint32_t x = 0; x < 64; x++)
					{
						const uint32_t col = col16(x % 16, y % 8);
						const uint32_t blk = (y / 8) * 4 + x / 16;
						t->t16[b][y][x] = static_cast<uint16_t>((kBlock16[blk] + b) * 128 + col);
						t->t16s[b][y][x] = static_cast<uint16_t>((kBlock16S[blk] + b) * 128 + col);
						t->tz16[b][y][x] = static_cast<uint16_t>((kBlockZ16[blk] + b) * 128 + col);
						t->tz16s[b][y][x] = static_cast<uint16_t>((kBlockZ16S[blk] + b) * 128 + col);
					}
				for (uint32_t y = 0; y < 64; y++)
					for (uint32_t x = 0; x < 128; x++)
						t->t8[b][y][x] =
							static_cast<uint16_t>((kBlock8[(y / 16) * 8 + x / 16] + b) * 256 + col8(x % 16, y % 16));
				for (uint32_t y = 0; y < 128; y++)
					for (uint32_t x = 0; x < 128; x++)
						t->t4[b][y][x] =
							static_cast<uint16_t>((kBlock4[(y / 16) * 4 + x / 32] + b) * 512 + col4(x % 32, y % 16));
			}
			g_tables.store(t, std::memory_order_release);
		}

		inline const SwizzleTables& tables()
		{
			if (SwizzleTables* t = g_tables.load(std::memory_order_acquire))
				return *t;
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

		// The page term and the table entry, in bytes (nibbles for T4); the
		// final address is wrapped at 4 MiB so a base inside a page cannot
		// reach past the end.
		template <Layout L>
		inline uint32_t addressOf(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, bool& high)
		{
			bp &= 0xFFFF;
			bw &= 0xFFFF;
			x &= 0xFFFF;
			y &= 0xFFFF;
			const SwizzleTables& t = tables();
			const uint32_t b = bp % 32;
			high = false;
			if constexpr (L == Layout::T32 || L == Layout::TZ32)
			{
				const uint32_t page = ((y / 32) * bw + bp / 32 + x / 64) & 511;
				const uint16_t e = L == Layout::T32 ? t.t32[b][y % 32][x % 64] : t.tz32[b][y % 32][x % 64];
				return (page * 8192 + e * 4u) & (kMemorySize - 1);
			}
			else if constexpr (L == Layout::T8)
			{
				const uint32_t page = ((y / 64) * (bw / 2) + bp / 32 + x / 128) & 511;
				return (page * 8192 + t.t8[b][y % 64][x % 128]) & (kMemorySize - 1);
			}
			else if constexpr (L == Layout::T4)
			{
				const uint32_t page = ((y / 128) * (bw / 2) + bp / 32 + x / 128) & 511;
				const uint32_t e = t.t4[b][y % 128][x % 128];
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
	} // namespace

	const SwizzleTables& buildGsSwizzleTables() { return tables(); }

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
} // namespace gsmem

GSPixelReadFn gsPixelReadFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].read; }

GSPixelWriteFn gsPixelWriteFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].write; }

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
