#pragma once
// Little-endian fields of byte streams (ELF, ISO 9660, WAVE, VAG), read on any host.

#include <cstdint>

namespace ByteOrder
{
	inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
	inline uint32_t ReadLE32(const uint8_t* p)
	{
		return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
	}
} // namespace ByteOrder
