/*
 * Defines the constant table compiled VU code reads, repeating scalars across all four lanes as
 * raw bits.
 */
#include "vu/MicroVuConstants.h"

#include <bit>

namespace
{
	constexpr MicroVuConstants::Vector splat(uint32_t v) { return {{v, v, v, v}}; }
	constexpr MicroVuConstants::Vector splat(float f) { return splat(std::bit_cast<uint32_t>(f)); }
} // namespace

// Entries are positional and must follow the struct's member order; each itof scale is its ftoi
// scale's exact reciprocal, as 1/16 = 0.0625.
const MicroVuConstants kMicroVuConstants = {
	splat(0x7fffffffu),
	splat(0x80000000u),
	splat(0x7f7fffffu),
	splat(0x7f800000u),
	splat(0x3f800000u),
	splat(0x3f000000u),
	splat(0x7effffffu),
	{{0x00010203u, 0x04050607u, 0x08090a0bu, 0x0c0d0e0fu}},
	splat(0x4effffffu),
	{splat(16.0f), splat(4096.0f), splat(32768.0f)},
	{splat(0.0625f), splat(0.000244140625f), splat(3.0517578125e-05f)},
};
