#pragma once
// 64-bit FNV-1a and the seed mixing the caches build their keys with.

#include <cstddef>
#include <cstdint>

namespace HashCombine
{
	inline constexpr uint64_t kFnv1aBasis = 0xcbf29ce484222325ull;

	// Hashes the bytes in memory order, continuing from h.
	inline uint64_t Fnv1a(const void* data, size_t size, uint64_t h = kFnv1aBasis)
	{
		const auto* p = static_cast<const uint8_t*>(data);
		for (size_t i = 0; i < size; i++)
			h = (h ^ p[i]) * 0x100000001b3ull;
		return h;
	}

	// Mixes the bytes into seed.
	inline void Mix(uint64_t& seed, const void* data, size_t size)
	{
		seed ^= Fnv1a(data, size) + 0x9e3779b9u + (seed << 6) + (seed >> 2);
	}

	// Mixes one value, its bytes in memory order, into seed.
	template <typename T>
	inline void Mix(uint64_t& seed, const T& value)
	{
		Mix(seed, &value, sizeof(value));
	}
} // namespace HashCombine
