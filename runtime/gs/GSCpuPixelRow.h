#pragma once
// How the CPU back end stores each pixel format: the layout and the part of
// the stored unit a format is, and one row of a buffer worked out once, so
// that a pixel of the row costs an add, a mask and an XOR. The pixel read and
// write functions and the per-row pixel pipeline share these.

#include "common/ByteOrder.h"
#include "GS/Memory/GSSwizzle.h"
#include "runtime/gs/GSCpuMemory.h"

#include <array>
#include <cstring>

namespace gsmem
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
	inline constexpr std::array<Format, 64> kFormats = makeFormats();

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


	template <Access A>
	inline uint32_t extract(const uint8_t* p, bool high)
	{
		if constexpr (A == Access::Word)
			return ByteOrder::ReadLE32(p);
		else if constexpr (A == Access::Word24)
			return ByteOrder::ReadLE32(p) & 0xFFFFFF;
		else if constexpr (A == Access::Half)
			return ByteOrder::ReadLE16(p);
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
			ByteOrder::WriteLE32(p, v);
		else if constexpr (A == Access::Word24)
			ByteOrder::WriteLE32(p, (ByteOrder::ReadLE32(p) & 0xFF000000u) | (v & 0xFFFFFF));
		else if constexpr (A == Access::Half)
			ByteOrder::WriteLE16(p, static_cast<uint16_t>(v));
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

	// The pixel of format P at byte a (and half of it) through the page
	// cache, which it fills on a miss.
	template <uint32_t P>
	inline uint32_t readCachedAt(GSPageCache* cache, const uint8_t* memory, uint32_t a, bool high)
	{
		const int64_t base = a & ~(kPageSize - 1);
		if (cache->base != base)
		{
			std::memcpy(cache->data, memory + base, kPageSize);
			cache->base = base;
		}
		return extract<kFormats[P].access>(cache->data + (a & (kPageSize - 1)), high);
	}

	// A pixel of format P through the page cache.
	template <uint32_t P>
	inline uint32_t readCached(GSPageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x,
		uint32_t y)
	{
		bool high;
		const uint32_t a = addressOf<kFormats[P].layout>(bp, bw, x, y, high);
		return readCachedAt<P>(cache, memory, a, high);
	}

	// Pixels of one row of a buffer in format P.
	template <uint32_t P>
	struct PixelRow
	{
		static constexpr Format kFormat = kFormats[P];
		Row<kFormat.layout> at;

		PixelRow(uint32_t bp, uint32_t bw, uint32_t y) : at(bp, bw, y) {}
		uint32_t read(const uint8_t* memory, uint32_t x) const
		{
			bool high;
			const uint32_t a = byteOf<kFormat.layout>(at.index(x), high);
			return extract<kFormat.access>(memory + a, high);
		}
		void write(uint8_t* memory, uint32_t x, uint32_t value) const
		{
			bool high;
			const uint32_t a = byteOf<kFormat.layout>(at.index(x), high);
			deposit<kFormat.access>(memory + a, high, value);
		}
	};
} // namespace gsmem
