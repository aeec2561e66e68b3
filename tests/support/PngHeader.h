#pragma once
// A real PNG made to claim another size: its IHDR's width and height are
// rewritten and the chunk's CRC mended, so that libpng takes the header and
// only a reader's own size and length checks can refuse the file.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport
{
	inline std::vector<uint8_t> pngClaimingSize(std::vector<uint8_t> png, uint32_t w, uint32_t h)
	{
		// IHDR's width and height sit at bytes 16..23; its type and data are bytes 12..28, its CRC 29..32.
		if (png.size() < 33)
			return png;
		for (int i = 0; i < 4; i++)
		{
			png[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
			png[20 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
		}
		uint32_t crc = 0xFFFFFFFFu;
		for (size_t i = 12; i < 29; i++)
		{
			crc ^= png[i];
			for (int k = 0; k < 8; k++)
				crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
		}
		crc = ~crc;
		for (int i = 0; i < 4; i++)
			png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
		return png;
	}
} // namespace testsupport
