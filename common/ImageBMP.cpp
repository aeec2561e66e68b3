// BMP files: the common uncompressed, run-length and bit-field variants in,
// 24-bit uncompressed out.

#include "common/Image.h"
#include "common/ByteOrder.h"

#include "common/FileUtil.h"
#include "common/Log.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace
{
	// Reads BMP data into RGBA texels and writes images as 24-bit BMP. The loader copies the
	// header fields into a BMPInfo, refuses formats and sizes it does not handle, checks that the
	// pixel data is present and only then allocates and decodes. The row decoder depends on those
	// checks, because it reads its source without bounds tests. Palette, masks and row direction
	// reach both decoders through the BMPInfo. The image is set in the last step, so a failed load
	// leaves it unchanged.
	constexpr size_t BMP_HEADER_SIZE = 54;
	// Run-length data can describe a huge picture in a few bytes; no
	// screenshot or texture comes near this.
	constexpr uint64_t MAX_BMP_TEXELS = uint64_t(1) << 26;
	// 255 texels from two bytes is 127.5 a byte, rounded up.
	constexpr uint64_t MAX_RLE_TEXELS_PER_BYTE = 128;

	struct BMPFormat
	{
		uint32_t compression;
		uint32_t bit_count;
	};
	constexpr std::array<BMPFormat, 12> s_bmp_formats = {{
		{0, 1}, {0, 4}, {0, 8}, {0, 16}, {0, 24}, {0, 32},
		{1, 8},
		{2, 4},
		{3, 16}, {3, 32},
		{4, 16}, {4, 32},
	}};

	// Later code builds on these pairs: run-length data comes only with 4 or 8 bits and so has a
	// palette, and bit fields come only with 16 or 32 bits. A new pair needs a matching branch in
	// the decoders.
	bool IsSupportedFormat(uint32_t compression, uint32_t bit_count)
	{
		for (const BMPFormat& f : s_bmp_formats)
		{
			if (f.compression == compression && f.bit_count == bit_count)
				return true;
		}
		return false;
	}

	constexpr uint32_t MakeRGBA(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | (g << 8) | (b << 16) | (a << 24); }

	// data points into the caller's buffer and is not owned, so that buffer must outlive this
	// struct.
	struct BMPInfo
	{
		const uint8_t* data;
		size_t size;
		uint32_t header_size;
		uint32_t data_offset;
		uint32_t width;
		uint32_t height;
		bool bottom_up;
		uint32_t bit_count;
		uint32_t compression;
		uint32_t colours_used;
		uint32_t masks[4]; // red, green, blue, alpha
		bool has_alpha;
		std::vector<uint32_t> palette;

		// In a bottom-up file of height 10, file row 0 is image row 9. file_row must be below
		// height, or the subtraction wraps around.
		uint32_t ImageRow(uint32_t file_row) const { return bottom_up ? height - 1 - file_row : file_row; }
	};

	bool ReadBMPPalette(BMPInfo& bmp)
	{
		// A colour count of 0 stands for the full table, 16 entries at 4 bits. The function is
		// called only for 8 bits or fewer, which keeps the shift small.
		const uint32_t count = bmp.colours_used ? bmp.colours_used : (1u << bmp.bit_count);
		if (count > 256)
		{
			Log::ErrorFmt("Invalid palette size: {}", count);
			return false;
		}
		// The palette follows the 14-byte file header and the info header. The sum is 64-bit
		// because header_size comes straight from the file and could wrap a 32-bit one.
		const uint64_t start = 14 + uint64_t(bmp.header_size);
		if (start + uint64_t(count) * 4 > bmp.size)
			return false;
		bmp.palette.resize(count);
		for (uint32_t i = 0; i < count; i++)
		{
			// Entries are stored blue, green, red; the fourth byte is ignored and the colour made
			// opaque.
			const uint8_t* e = bmp.data + start + i * 4;
			bmp.palette[i] = MakeRGBA(e[2], e[1], e[0], 255);
		}
		return true;
	}

	// The shift that brings the mask's field to bit 0, or only its top eight
	// bits when it is wider.
	uint32_t MaskShift(uint32_t mask)
	{
		// 0x7E0 gives 5, leaving 0x3F. The ten-bit mask 0x3FF00000 gives 22, leaving 0xFF, so its
		// two lowest bits are lost. A mask of 0 gives 0 instead of looping for ever.
		uint32_t s = 0;
		while (mask != 0 && !((mask & 1) && mask <= 255))
		{
			mask >>= 1;
			s++;
		}
		return s;
	}

	uint8_t ExtractChannel32(uint32_t pixel, uint32_t mask)
	{
		if (mask == 0)
			return 0;
		const uint32_t shift = MaskShift(mask);
		const uint32_t field_mask = mask >> shift;
		const uint32_t bits = static_cast<uint32_t>(std::popcount(field_mask));
		uint32_t f = (pixel & mask) >> shift;
		if (bits >= 8)
			return static_cast<uint8_t>(f);
		// Narrow fields are widened by repeating their bits.
		uint32_t out = 0, have = 0;
		// Six-bit 32 as an example: after two rounds out is 2080 with 12 bits, and shifting down
		// by 4 gives 130. Repeating the bits makes a full field, 63, come out as 255.
		while (have < 8)
		{
			out = (out << bits) | f;
			have += bits;
		}
		return static_cast<uint8_t>(out >> (have - 8));
	}

	// Scales the field so that its largest value becomes 255: in a five-bit field, 16 gives 16 *
	// 255 / 31 = 131. The zero test has to come first, since an empty mask would make the divisor
	// useless.
	uint8_t ExtractChannel16(uint32_t v, uint32_t mask)
	{
		if (mask == 0)
			return 0;
		const uint32_t s = static_cast<uint32_t>(std::countr_zero(mask));
		return static_cast<uint8_t>(((v & mask) >> s) * 255 / (mask >> s));
	}

	bool DecodeBMPPixels(const BMPInfo& bmp, std::vector<uint32_t>& pixels)
	{
		// Rows are padded to a multiple of four bytes: 3 texels of 24 bits are 72 bits, which take
		// 12 bytes.
		const uint64_t row_size = ((uint64_t(bmp.width) * bmp.bit_count + 31) / 32) * 4;
		const bool bitfields = bmp.compression == 3 || bmp.compression == 4;
		for (uint32_t r = 0; r < bmp.height; r++)
		{
			const uint8_t* src = bmp.data + bmp.data_offset + r * row_size;
			uint32_t* dst = pixels.data() + size_t(bmp.ImageRow(r)) * bmp.width;
			for (uint32_t x = 0; x < bmp.width; x++)
			{
				if (bmp.bit_count <= 8)
				{
					// The leftmost texel sits in the highest bits: bit 7 at one bit a texel, the
					// upper half of the byte at four. A palette may be shorter than the index
					// range, hence the test below.
					uint32_t index;
					if (bmp.bit_count == 1)
						index = (src[x >> 3] >> (7 - (x & 7))) & 1;
					else if (bmp.bit_count == 4)
						index = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
					else
						index = src[x];
					if (index >= bmp.palette.size())
					{
						Log::ErrorFmt("Invalid palette index: {} (palette size: {})", index, bmp.palette.size());
						return false;
					}
					dst[x] = bmp.palette[index];
				}
				else if (bmp.bit_count == 16)
				{
					const uint32_t v = ByteOrder::ReadLE16(src + x * 2);
					if (bitfields)
						dst[x] = MakeRGBA(ExtractChannel16(v, bmp.masks[0]), ExtractChannel16(v, bmp.masks[1]), ExtractChannel16(v, bmp.masks[2]), 255);
					else
						dst[x] = MakeRGBA(((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3, 255);
				}
				else if (bmp.bit_count == 24)
				{
					const uint8_t* p = src + x * 3;
					dst[x] = MakeRGBA(p[2], p[1], p[0], 255);
				}
				else
				{
					const uint32_t v = ByteOrder::ReadLE32(src + x * 4);
					if (bitfields)
					{
						dst[x] = MakeRGBA(ExtractChannel32(v, bmp.masks[0]), ExtractChannel32(v, bmp.masks[1]), ExtractChannel32(v, bmp.masks[2]),
							bmp.has_alpha ? ExtractChannel32(v, bmp.masks[3]) : 255);
					}
					else
					{
						const uint8_t* p = src + x * 4;
						// The fourth byte is copied as it stands; LoadBMPFromBuffer overwrites it
						// with 255 afterwards unless the header declared an alpha mask.
						dst[x] = MakeRGBA(p[2], p[1], p[0], p[3]);
					}
				}
			}
		}
		return true;
	}

	// Works through byte pairs. A first byte above 0 repeats the second that many times; after a
	// first byte of 0, the second ends the row (0), ends the picture (1), moves the position (2)
	// or announces that many literal texels. Texels that are not covered keep the 0 they were
	// allocated with. Data that runs out before the picture ends is a failure.
	bool DecodeBMPRunLength(const BMPInfo& bmp, std::vector<uint32_t>& pixels)
	{
		const uint8_t* p = bmp.data + bmp.data_offset;
		const uint8_t* end = bmp.data + bmp.size;
		const bool four_bit = bmp.bit_count == 4;
		uint32_t x = 0, row = 0;
		// Texels beyond the right edge are dropped while x counts on, so a run does not spill into
		// the next row. An index outside the palette gives 0 here, whereas DecodeBMPPixels fails
		// on it.
		const auto put = [&](uint32_t index) {
			if (x < bmp.width)
			{
				pixels[size_t(bmp.ImageRow(row)) * bmp.width + x] = index < bmp.palette.size() ? bmp.palette[index] : 0;
			}
			x++;
		};
		while (row < bmp.height)
		{
			if (end - p < 2)
				return false;
			const uint32_t n = p[0], c = p[1];
			p += 2;
			if (n > 0)
			{
				// A four-bit run alternates the two halves of its value: a count of 3 with 0xA5
				// gives A, 5, A.
				for (uint32_t i = 0; i < n; i++)
					put(four_bit ? ((i & 1) ? (c & 0xF) : (c >> 4)) : c);
				continue;
			}
			if (c == 0)
			{
				row++;
				x = 0;
			}
			else if (c == 1)
			{
				return true;
			}
			else if (c == 2)
			{
				if (end - p < 2)
					return false;
				x += p[0];
				row += p[1];
				p += 2;
				// Tested before the next texel is put, because put checks x but indexes the
				// picture with row unchecked.
				if (row >= bmp.height || x >= bmp.width)
					return false;
			}
			else
			{
				// Literal texels are padded to an even number of bytes: five 8-bit ones take 6
				// bytes; five 4-bit ones fill 3 and take 4.
				size_t bytes = four_bit ? (c + 1) / 2 : c;
				bytes = (bytes + 1) & ~size_t(1);
				if (static_cast<size_t>(end - p) < bytes)
					return false;
				for (uint32_t i = 0; i < c; i++)
					put(four_bit ? ((i & 1) ? (p[i / 2] & 0xF) : (p[i / 2] >> 4)) : p[i]);
				p += bytes;
			}
		}
		return true;
	}

	std::optional<std::vector<uint8_t>> EncodeBMP(const RGBAImage& image)
	{
		const uint32_t width = image.GetWidth(), height = image.GetHeight();
		if (width == 0 || height == 0)
		{
			Log::ErrorFmt("Invalid BMP dimensions: {}x{}", width, height);
			return std::nullopt;
		}
		// Rounds up to a multiple of four: 5 texels are 15 bytes and take 16.
		const uint64_t row_size = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
		const uint64_t image_size = row_size * height;
		if (image_size + BMP_HEADER_SIZE > 0xFFFFFFFFu || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
		{
			Log::ErrorFmt("BMP dimensions too large: {}x{}", width, height);
			return std::nullopt;
		}
		// Zero filling supplies the row padding and the header fields not written below, among
		// them compression 0.
		std::vector<uint8_t> file(BMP_HEADER_SIZE + image_size, 0);
		uint8_t* h = file.data();
		h[0] = 'B';
		h[1] = 'M';
		ByteOrder::WriteLE32(h + 2, static_cast<uint32_t>(file.size()));
		ByteOrder::WriteLE32(h + 10, BMP_HEADER_SIZE);
		ByteOrder::WriteLE32(h + 14, 40);
		ByteOrder::WriteLE32(h + 18, width);
		ByteOrder::WriteLE32(h + 22, height);
		ByteOrder::WriteLE16(h + 26, 1);
		ByteOrder::WriteLE16(h + 28, 24);
		ByteOrder::WriteLE32(h + 34, static_cast<uint32_t>(image_size));
		// The positive height in the header means bottom-up, so the last image row is written
		// first. Texels go out as blue, green, red, and alpha is dropped.
		for (uint32_t i = 0; i < height; i++)
		{
			const uint32_t* src = image.GetPixels().data() + size_t(height - 1 - i) * width;
			uint8_t* dst = file.data() + BMP_HEADER_SIZE + i * row_size;
			for (uint32_t x = 0; x < width; x++)
			{
				dst[x * 3] = static_cast<uint8_t>(src[x] >> 16);
				dst[x * 3 + 1] = static_cast<uint8_t>(src[x] >> 8);
				dst[x * 3 + 2] = static_cast<uint8_t>(src[x]);
			}
		}
		return file;
	}
} // namespace

bool LoadBMPFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size)
{
	const uint8_t* d = static_cast<const uint8_t*>(buffer);
	// The fixed header fields read below end before byte 50, so this one test covers them; masks
	// and palette have tests of their own.
	if (buffer_size < BMP_HEADER_SIZE)
	{
		Log::ErrorFmt("BMP file too small");
		return false;
	}
	if (ByteOrder::ReadLE16(d) != 0x4D42)
	{
		Log::ErrorFmt("Invalid BMP signature");
		return false;
	}

	BMPInfo bmp{};
	bmp.data = d;
	bmp.size = buffer_size;
	bmp.data_offset = ByteOrder::ReadLE32(d + 10);
	bmp.header_size = ByteOrder::ReadLE32(d + 14);
	const int32_t width_field = static_cast<int32_t>(ByteOrder::ReadLE32(d + 18));
	const int32_t height_field = static_cast<int32_t>(ByteOrder::ReadLE32(d + 22));
	bmp.bit_count = ByteOrder::ReadLE16(d + 28);
	bmp.compression = ByteOrder::ReadLE32(d + 30);
	const uint32_t image_size = ByteOrder::ReadLE32(d + 34);
	bmp.colours_used = ByteOrder::ReadLE32(d + 46);

	if (bmp.header_size == 108)
		Log::WarningFmt("BITMAPV4HEADER detected, reading as BITMAPINFOHEADER");
	else if (bmp.header_size == 124)
		Log::WarningFmt("BITMAPV5HEADER detected, reading as BITMAPINFOHEADER");
	else if (bmp.header_size != 40)
		Log::WarningFmt("Unknown BMP header size: {}, attempting to read as BITMAPINFOHEADER", bmp.header_size);

	if (!IsSupportedFormat(bmp.compression, bmp.bit_count))
	{
		Log::ErrorFmt("Unsupported BMP format: compression={}, bit_count={}", bmp.compression, bmp.bit_count);
		return false;
	}

	// Widened to 64 bits first, because the absolute value of -2147483648 does not fit an int32_t.
	// A negative height marks a file stored from the top down.
	const uint64_t width = static_cast<uint64_t>(std::llabs(width_field));
	const uint64_t height = static_cast<uint64_t>(std::llabs(height_field));
	bmp.bottom_up = height_field > 0;
	if (width == 0 || height == 0)
	{
		Log::ErrorFmt("Invalid BMP dimensions: {}x{}", width, height);
		return false;
	}
	if (width >= 65536 || height >= 65536 || width * height > MAX_BMP_TEXELS)
	{
		Log::ErrorFmt("BMP dimensions too large: {}x{}", width, height);
		return false;
	}
	bmp.width = static_cast<uint32_t>(width);
	bmp.height = static_cast<uint32_t>(height);
	Log::InfoFmt("BMP: {}x{}, {}-bit, compression={}", bmp.width, bmp.height, bmp.bit_count, bmp.compression);

	const bool bitfields = bmp.compression == 3 || bmp.compression == 4;
	if (bmp.header_size >= 108)
	{
		if (buffer_size >= 70)
		{
			for (int i = 0; i < 4; i++)
				bmp.masks[i] = ByteOrder::ReadLE32(d + 54 + i * 4);
			// Without bit fields only the alpha mask matters, and it is kept just for uncompressed
			// 32-bit data with the mask 0xff000000. Otherwise it is cleared, and the picture
			// counts as having no alpha.
			if (!bitfields)
				bmp.masks[3] = (bmp.compression == 0 && bmp.bit_count == 32 && bmp.masks[3] == 0xff000000u) ? bmp.masks[3] : 0;
		}
		else if (bitfields)
		{
			Log::ErrorFmt("Failed to load BMP palette");
			return false;
		}
	}
	else if (bitfields)
	{
		// The masks follow the short header; a file cut before them is refused.
		const uint64_t at = 14 + uint64_t(bmp.header_size);
		if (at + 12 > buffer_size)
		{
			Log::ErrorFmt("Failed to load BMP palette");
			return false;
		}
		for (int i = 0; i < 3; i++)
			bmp.masks[i] = ByteOrder::ReadLE32(d + at + i * 4);
		if (bmp.compression == 4 && at + 16 <= buffer_size)
			bmp.masks[3] = ByteOrder::ReadLE32(d + at + 12);
	}
	bmp.has_alpha = bmp.masks[3] != 0;

	const bool run_length = bmp.compression == 1 || bmp.compression == 2;
	bool complete;
	if (run_length)
		complete = bmp.data_offset < buffer_size && (image_size == 0 || uint64_t(bmp.data_offset) + image_size <= buffer_size);
	else
	{
		// DecodeBMPPixels steps through the data with this same row size, so the two formulas have
		// to stay equal for this test to cover its reads.
		const uint64_t row_size = ((width * bmp.bit_count + 31) / 32) * 4;
		complete = uint64_t(bmp.data_offset) + row_size * height <= buffer_size;
	}
	if (!complete)
	{
		Log::ErrorFmt("BMP file data incomplete");
		return false;
	}
	// Each two bytes of runs give at most 255 texels: a picture larger than
	// its runs can fill is not allocated.
	if (run_length)
	{
		// An image_size of 0 means the header gives no length. The test above has already put
		// data_offset below buffer_size, so the subtraction cannot wrap. With 1000 bytes of runs,
		// 400 x 320 passes and 400 x 321 is refused.
		const uint64_t runs = image_size != 0 ? image_size : buffer_size - bmp.data_offset;
		if (width * height > runs * MAX_RLE_TEXELS_PER_BYTE)
		{
			Log::ErrorFmt("BMP of {}x{} is larger than its {} bytes of runs can describe", width, height, runs);
			return false;
		}
	}

	if (bmp.bit_count <= 8 && !ReadBMPPalette(bmp))
	{
		Log::ErrorFmt("Failed to load BMP palette");
		return false;
	}

	std::vector<uint32_t> pixels(size_t(bmp.width) * bmp.height, 0);
	if (run_length)
	{
		if (!DecodeBMPRunLength(bmp, pixels))
		{
			Log::ErrorFmt("Failed to load compressed BMP data");
			return false;
		}
	}
	else if (!DecodeBMPPixels(bmp, pixels))
	{
		Log::ErrorFmt("Failed to load uncompressed BMP data");
		return false;
	}

	// Without an alpha mask the fourth byte carries no meaning; a file with zeros there would
	// otherwise load as fully transparent.
	if (bmp.bit_count == 32 && !bmp.has_alpha)
	{
		for (uint32_t& p : pixels)
			p |= 0xFF000000u;
	}
	image->SetPixels(bmp.width, bmp.height, std::move(pixels));
	return true;
}

bool LoadBMPFromFile(RGBAImage* image, const char*, std::FILE* fp)
{
	const std::optional<std::vector<uint8_t>> data = FileUtil::ReadAllBytes(fp);
	return data && LoadBMPFromBuffer(image, data->data(), data->size());
}

bool SaveBMPToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t)
{
	// Encoded into a separate vector first, so a refused image leaves the caller's buffer as it
	// was.
	std::optional<std::vector<uint8_t>> file = EncodeBMP(image);
	if (!file)
		return false;
	*buffer = std::move(*file);
	return true;
}

bool SaveBMPToFile(const RGBAImage& image, const char*, std::FILE* fp, uint8_t)
{
	const std::optional<std::vector<uint8_t>> file = EncodeBMP(image);
	return file && std::fwrite(file->data(), 1, file->size(), fp) == file->size();
}
