// The PNG reader: the header, then the rows when the picture is one the
// program takes.

#include "fuzz/FuzzTarget.h"

#include "common/Image.h"
#include "common/Png.h"

#include <zlib.h>

namespace
{
	// Each whole chunk's CRC made right, so that a mutation reaches the
	// chunk's reader instead of stopping at its checksum.
	std::vector<uint8_t> withGoodCrcs(const uint8_t* data, size_t size)
	{
		std::vector<uint8_t> d(data, data + size);
		// Starts past the 8-byte signature. A chunk takes at least 12 bytes (length, type and
		// CRC), so each step moves forward and the loop ends.
		for (size_t at = 8; at + 12 <= d.size();)
		{
			const uint32_t length = (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
			// The loop condition keeps this subtraction from wrapping, and a huge length can't
			// overflow a sum. A chunk that runs past the end stops the repair, and the bytes from
			// there on stay as they came.
			if (length > d.size() - at - 12)
				break;
			// The CRC covers the type and the data but not the length field, hence the start at +
			// 4 and the 4 extra bytes. It is stored high byte first.
			const uLong crc = crc32(0, d.data() + at + 4, static_cast<uInt>(length + 4));
			for (int i = 0; i < 4; i++)
				d[at + 8 + length + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
			at += 12 + length;
		}
		return d;
	}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size)
{
	const std::vector<uint8_t> input = withGoodCrcs(raw, raw_size);
	const uint8_t* data = input.data();
	const size_t size = input.size();
	{
		PNGReader reader(data, size);
		// The product is taken in 64 bits so that large dimensions can't wrap below the limit.
		// 2^22 pixels, such as 2048 x 2048, need 16 MiB of rows.
		if (reader.ReadHeader(0xFF) == PNGReader::Header::Ok && uint64_t{reader.Width()} * reader.Height() <= (uint64_t(1) << 22))
		{
			std::vector<uint8_t> rows(size_t(reader.Width()) * reader.Height() * 4);
			reader.ReadRows(rows.data(), size_t(reader.Width()) * 4);
		}
	}
	RGBAImage image;
	LoadPNGFromBuffer(&image, data, size);
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	std::vector<std::vector<uint8_t>> out;
	std::vector<uint8_t> pixels(16 * 8 * 4);
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = static_cast<uint8_t>(i * 7);
	for (const PNGLayout& layout : {PNGLayout{PNGColour::RGBA, 8, false, false}, PNGLayout{PNGColour::RGB, 8, false, true},
			 PNGLayout{PNGColour::Grey, 16, false, false}})
	{
		PNGRows rows;
		rows.pixels = pixels.data();
		// The pitch is 64 bytes for each layout. The 16-bit one is written 8 pixels wide instead
		// of 16, which leaves 8 bytes of row for a pixel instead of 4.
		rows.pitch = 16 * 4;
		std::vector<uint8_t> file;
		if (WritePNG(&file, layout.bit_depth == 16 ? 8 : 16, 8, layout, 6, rows))
			out.push_back(std::move(file));
	}
	return out;
}
