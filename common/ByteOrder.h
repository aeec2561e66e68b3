#pragma once
// Little-endian fields of byte streams and guest memory (ELF, ISO 9660, WAVE,
// VAG, GIF packets, GS local memory), read and written at any alignment on
// any host.
//
// Always inlined: the per-ISA sources use these too, and no out-of-line copy
// built with one level's flags may be called from another's.

#include <bit>
#include <cstdint>
#include <cstring>

namespace ByteOrder
{
	namespace detail
	{
		template <typename T>
		[[gnu::always_inline]] inline T FromLE(T v)
		{
			if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1)
				return v;
			else if constexpr (sizeof(T) == 2)
				return static_cast<T>(__builtin_bswap16(v));
			else if constexpr (sizeof(T) == 4)
				return static_cast<T>(__builtin_bswap32(v));
			else
				return static_cast<T>(__builtin_bswap64(v));
		}

		template <typename T>
		[[gnu::always_inline]] inline T ReadLE(const void* p)
		{
			T v;
			std::memcpy(&v, p, sizeof(T));
			return FromLE(v);
		}

		template <typename T>
		[[gnu::always_inline]] inline void WriteLE(void* p, T v)
		{
			v = FromLE(v);
			std::memcpy(p, &v, sizeof(T));
		}
	} // namespace detail

	[[gnu::always_inline]] inline uint16_t ReadLE16(const void* p) { return detail::ReadLE<uint16_t>(p); }
	[[gnu::always_inline]] inline uint32_t ReadLE32(const void* p) { return detail::ReadLE<uint32_t>(p); }
	[[gnu::always_inline]] inline uint64_t ReadLE64(const void* p) { return detail::ReadLE<uint64_t>(p); }

	[[gnu::always_inline]] inline void WriteLE16(void* p, uint16_t v) { detail::WriteLE(p, v); }
	[[gnu::always_inline]] inline void WriteLE32(void* p, uint32_t v) { detail::WriteLE(p, v); }
	[[gnu::always_inline]] inline void WriteLE64(void* p, uint64_t v) { detail::WriteLE(p, v); }
} // namespace ByteOrder
