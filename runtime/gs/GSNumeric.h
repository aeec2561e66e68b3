#pragma once
// Float-to-integer conversions for guest-supplied values (NaN, infinities,
// huge magnitudes): they saturate and map NaN to 0 instead of overflowing.

#include <cmath>
#include <cstdint>
#include <limits>

namespace gsnum
{
	inline int32_t saturateToInt32(double v)
	{
		if (!(v == v))
			return 0;
		if (v >= 2147483647.0)
			return std::numeric_limits<int32_t>::max();
		if (v <= -2147483648.0)
			return std::numeric_limits<int32_t>::min();
		return static_cast<int32_t>(v);
	}

	inline int64_t saturateToInt64(double v)
	{
		if (!(v == v))
			return 0;
		if (v >= 9223372036854775807.0)
			return std::numeric_limits<int64_t>::max();
		if (v <= -9223372036854775808.0)
			return std::numeric_limits<int64_t>::min();
		return static_cast<int64_t>(v);
	}

	inline int32_t clampInt(int64_t v, int64_t lo, int64_t hi)
	{
		return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
	}

	inline int32_t addSaturate(int32_t a, int32_t b)
	{
		const int64_t r = static_cast<int64_t>(a) + b;
		return clampInt(r, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
	}
} // namespace gsnum
