#pragma once
// The 64-bit selector of the software pixel pipeline. Its layout is fixed: keys
// are written to the usage file as 16 hex digits.

#include <cstdint>
#include <string>

struct GSScanlineKey
{
	union
	{
		uint64_t key;
		struct
		{
			uint32_t lo;
			uint32_t hi;
		};
		struct
		{
			uint64_t fpsm : 2;
			uint64_t zpsm : 2;
			uint64_t ztst : 2;
			uint64_t atst : 3;
			uint64_t afail : 2;
			uint64_t iip : 1;
			uint64_t tfx : 3;
			uint64_t tcc : 1;
			uint64_t fst : 1;
			uint64_t ltf : 1;
			uint64_t tlu : 1;
			uint64_t fge : 1;
			uint64_t date : 1;
			uint64_t abe : 1;
			uint64_t blendA : 2;
			uint64_t blendB : 2;
			uint64_t blendC : 2;
			uint64_t blendD : 2;
			uint64_t pabe : 1;
			uint64_t aa1 : 1;
			uint64_t fwrite : 1;
			uint64_t ftest : 1;
			uint64_t rfb : 1;
			uint64_t zw : 1;
			uint64_t ztest : 1;
			uint64_t zoverflow : 1;
			uint64_t zclamp : 1;
			uint64_t wms : 2;
			uint64_t wmt : 2;
			uint64_t datm : 1;
			uint64_t cclamp : 1;
			uint64_t fba : 1;
			uint64_t dthe : 1;
			uint64_t prim : 2;
			uint64_t edge : 1;
			uint64_t tw : 3;
			uint64_t lcm : 1;
			uint64_t mmin : 2;
			uint64_t notest : 1;
			uint64_t zequal : 1;
			uint64_t breakpoint : 1;
			uint64_t : 5;
		};
	};

	constexpr GSScanlineKey(uint64_t k = 0)
		: key(k)
	{
	}

	// fwrite + 2 * ftest: the frame stage runs when not zero.
	uint32_t fb() const { return static_cast<uint32_t>((key >> 32) & 3); }
	// zw + 2 * ztest: the depth stage runs when not zero.
	uint32_t zb() const { return static_cast<uint32_t>((key >> 35) & 3); }

	// Only the fields the set-up routine depends on.
	constexpr uint64_t SetupPrimKey() const
	{
		return (key & 0x0301803B00000000ull) | (key & 0x0009F800ull);
	}

	// The anti-aliased edge routine's key: depth is never written on edges.
	constexpr uint64_t EdgeKey() const
	{
		return (key & ~(1ull << 35)) | (1ull << 49);
	}
};

static_assert(sizeof(GSScanlineKey) == 8);

// The renderer's starting point of every key, before the draw's fields are set.
inline constexpr uint32_t kGSScanlineKeyStartLo = 0x3FC0404F;

std::string DescribeScanlineKey(uint64_t key);
