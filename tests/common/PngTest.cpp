// The PNG writer's layouts read back by libpng's own reader with no
// transforms, the file and buffer paths against each other, and the reader's
// refusals.

#include "common/Png.h"

#include "tests/support/PngHeader.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
	// One decoded image. The defaults stand for a failed read, so a caller checks ok before the
	// rest.
	struct Decoded
	{
		bool ok = false;
		uint32_t w = 0, h = 0;
		int colour_type = -1, bit_depth = 0;
		bool srgb = false;
		std::vector<uint8_t> bytes; // rows packed, as stored
	};

	// A read position in bytes that are owned elsewhere and must outlive the read.
	struct BufferReader
	{
		const std::vector<uint8_t>* data;
		size_t pos;
	};

	// libpng's plain reader: what the file holds, samples big-endian.
	Decoded LibpngRead(const std::vector<uint8_t>& file)
	{
		Decoded d;
		png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png_create_info_struct(png);
		BufferReader reader{&file, 0};
		// libpng reports errors by jumping back here. The result is a fresh Decoded and not d,
		// because locals changed after setjmp have no dependable value after the jump.
		if (setjmp(png_jmpbuf(png)))
		{
			png_destroy_read_struct(&png, &info, nullptr);
			return Decoded{};
		}
		png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
			BufferReader* r = static_cast<BufferReader*>(png_get_io_ptr(p));
			// Compares with what is left and does not add to pos, so a huge n cannot wrap around.
			// png_error does not return, so the copy runs only when enough bytes remain.
			if (n > r->data->size() - r->pos)
				png_error(p, "short");
			std::memcpy(out, r->data->data() + r->pos, n);
			r->pos += n;
		});
		// Identity means no conversion: channels keep the file's order and 16-bit samples stay
		// big-endian.
		png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
		d.w = png_get_image_width(png, info);
		d.h = png_get_image_height(png, info);
		d.colour_type = png_get_color_type(png, info);
		d.bit_depth = png_get_bit_depth(png, info);
		int intent = 0;
		// Non-zero only when the file has an sRGB chunk. The intent is required by the call but
		// not compared.
		d.srgb = png_get_sRGB(png, info, &intent) != 0;
		const size_t row_bytes = png_get_rowbytes(png, info);
		png_bytepp rows = png_get_rows(png, info);
		// The rows belong to libpng and go away with the read struct, so they are copied out
		// before it is destroyed.
		for (uint32_t y = 0; y < d.h; y++)
			d.bytes.insert(d.bytes.end(), rows[y], rows[y] + row_bytes);
		png_destroy_read_struct(&png, &info, nullptr);
		d.ok = true;
		return d;
	}

	std::vector<uint8_t> WriteThroughFile(const testsupport::TempDir& dir, uint32_t w, uint32_t h, const PNGLayout& layout, int level,
		const PNGRows& rows)
	{
		const std::string path = (dir / "out.png").string();
		std::FILE* f = std::fopen(path.c_str(), "wb");
		// Not ASSERT_NE, which cannot be used in a function that returns a value. The test below
		// therefore leaves by hand.
		EXPECT_NE(f, nullptr);
		if (!f)
			return {};
		EXPECT_TRUE(WritePNG(f, w, h, layout, level, rows));
		// Closing flushes what stdio still buffers, so it has to come before the file is read
		// back.
		std::fclose(f);
		return testsupport::readBytes(path);
	}
} // namespace

TEST(Png, EveryLayoutReadsBackAsStored)
{
	// Odd and unequal, so that a mix-up of width and height shows.
	constexpr uint32_t W = 5, H = 3;
	struct Case
	{
		const char* what;
		PNGLayout layout;
		int colour_type, samples;
	};
	// The layout holds the colour, bit depth, BGR order and sRGB flag, followed by what libpng
	// should report and the samples per pixel.
	const Case cases[] = {
		{"RGBA", {PNGColour::RGBA, 8, false, false}, PNG_COLOR_TYPE_RGBA, 4},
		{"RGB", {PNGColour::RGB, 8, false, false}, PNG_COLOR_TYPE_RGB, 3},
		{"BGR", {PNGColour::RGB, 8, true, false}, PNG_COLOR_TYPE_RGB, 3},
		{"BGRA sRGB", {PNGColour::RGBA, 8, true, true}, PNG_COLOR_TYPE_RGBA, 4},
		{"grey", {PNGColour::Grey, 8, false, false}, PNG_COLOR_TYPE_GRAY, 1},
		{"grey 16", {PNGColour::Grey, 16, false, false}, PNG_COLOR_TYPE_GRAY, 1},
		{"RGBA 16", {PNGColour::RGBA, 16, false, false}, PNG_COLOR_TYPE_RGBA, 4},
		// bgr means nothing to grey.
		{"grey, bgr asked", {PNGColour::Grey, 8, true, false}, PNG_COLOR_TYPE_GRAY, 1},
	};
	testsupport::TempDir dir;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const int sample_bytes = c.layout.bit_depth / 8;
		const size_t row_bytes = size_t(W) * c.samples * sample_bytes;
		// For 16-bit RGBA a row has 5 * 4 * 2 = 40 bytes and the next one starts at 47. A writer
		// that took the rows as contiguous would fail here.
		const size_t pitch = row_bytes + 7; // rows farther apart than their bytes
		// The filler stays in the gaps between rows, which must never reach the file.
		std::vector<uint8_t> pixels(pitch * H, 0xEE);
		// Byte 2 of row 1 becomes 71 + 26 + 1 = 98. Within a row no value repeats, so a swapped
		// channel or byte is noticed.
		for (uint32_t y = 0; y < H; y++)
			for (size_t i = 0; i < row_bytes; i++)
				pixels[y * pitch + i] = static_cast<uint8_t>(y * 71 + i * 13 + 1);
		PNGRows rows;
		rows.pixels = pixels.data();
		rows.pitch = pitch;
		std::vector<uint8_t> buffer;
		ASSERT_TRUE(WritePNG(&buffer, W, H, c.layout, 6, rows));
		EXPECT_EQ(WriteThroughFile(dir, W, H, c.layout, 6, rows), buffer) << "the file and the buffer hold the same bytes";

		const Decoded d = LibpngRead(buffer);
		ASSERT_TRUE(d.ok);
		EXPECT_EQ(d.w, W);
		EXPECT_EQ(d.h, H);
		EXPECT_EQ(d.colour_type, c.colour_type);
		EXPECT_EQ(d.bit_depth, c.layout.bit_depth);
		EXPECT_EQ(d.srgb, c.layout.srgb);
		ASSERT_EQ(d.bytes.size(), row_bytes * H);
		// For grey the bgr flag must have no effect, so no swap is expected either.
		const bool swap_colour = c.layout.bgr && c.layout.colour != PNGColour::Grey;
		for (uint32_t y = 0; y < H; y++)
			for (uint32_t x = 0; x < W; x++)
				for (int s = 0; s < c.samples; s++)
					for (int b = 0; b < sample_bytes; b++)
					{
						// B, G, R in memory become R, G, B in the file; host-order 16-bit samples become big-endian.
						const int src_sample = (swap_colour && s < 3) ? 2 - s : s;
						// With 16 bits, file byte 0 comes from memory byte 1, which assumes a
						// little-endian host. With 8 bits this is always 0.
						const int src_byte = sample_bytes - 1 - b;
						// For BGR, pixel 1 and sample 0: the file position is (3 + 0) * 1 = 3, and
						// the source is sample 2 of that pixel, at 3 + 2 = 5.
						const size_t at = (size_t(x) * c.samples + s) * sample_bytes;
						const size_t from = (size_t(x) * c.samples + src_sample) * sample_bytes + src_byte;
						ASSERT_EQ(d.bytes[y * row_bytes + at + b], pixels[y * pitch + from]) << x << "," << y << " sample " << s;
					}
	}
}

TEST(Png, RowsMadeOneAtATimeMatchRowsLaidOut)
{
	constexpr uint32_t W = 7, H = 4;
	std::vector<uint8_t> pixels(W * H * 4);
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = static_cast<uint8_t>(i * 37);
	PNGRows laid;
	laid.pixels = pixels.data();
	laid.pitch = W * 4;
	// Holds a borrowed view of the pixels and a single row buffer that is used again for each row.
	struct Maker
	{
		const std::vector<uint8_t>* pixels;
		std::vector<uint8_t> row;
	} maker{&pixels, std::vector<uint8_t>(W * 4)};
	PNGRows made;
	made.ctx = &maker;
	// Gets its state through ctx and captures nothing. The next call overwrites the returned row,
	// so the writer has to be done with one row before it asks for another.
	made.make = [](void* ctx, uint32_t y) -> const uint8_t* {
		Maker* m = static_cast<Maker*>(ctx);
		std::memcpy(m->row.data(), m->pixels->data() + size_t(y) * W * 4, W * 4);
		return m->row.data();
	};
	std::vector<uint8_t> a, b;
	ASSERT_TRUE(WritePNG(&a, W, H, PNGLayout{}, 9, laid));
	ASSERT_TRUE(WritePNG(&b, W, H, PNGLayout{}, 9, made));
	EXPECT_EQ(a, b);
	// The buffer writer appends.
	const std::vector<uint8_t> one = a;
	ASSERT_TRUE(WritePNG(&a, W, H, PNGLayout{}, 9, laid));
	ASSERT_EQ(a.size(), one.size() * 2);
	EXPECT_TRUE(std::equal(one.begin(), one.end(), a.begin() + static_cast<std::ptrdiff_t>(one.size())));
	// Level -1 is the library's default, which is zlib's 6.
	a.clear();
	// Both must be empty again, because the writer appends to what the vector holds.
	b.clear();
	ASSERT_TRUE(WritePNG(&a, W, H, PNGLayout{}, -1, laid));
	ASSERT_TRUE(WritePNG(&b, W, H, PNGLayout{}, 6, laid));
	EXPECT_EQ(a, b);
}

TEST(Png, ReaderFileAndBufferAgreeAndRefuseWhatTheyCannotHold)
{
	constexpr uint32_t W = 3, H = 2;
	std::vector<uint8_t> rgb(W * H * 3);
	for (size_t i = 0; i < rgb.size(); i++)
		rgb[i] = static_cast<uint8_t>(i * 11 + 5);
	PNGRows rows;
	rows.pixels = rgb.data();
	rows.pitch = W * 3;
	std::vector<uint8_t> file;
	ASSERT_TRUE(WritePNG(&file, W, H, PNGLayout{PNGColour::RGB, 8, false, false}, 6, rows));

	testsupport::TempDir dir;
	const std::string path = (dir / "in.png").string();
	testsupport::writeFile(path, std::string(file.begin(), file.end()));
	// The reader delivers four bytes per pixel even for an RGB file, so 18 stored bytes become 24.
	std::vector<uint8_t> from_buffer(W * H * 4), from_file(W * H * 4);
	{
		PNGReader reader(file.data(), file.size());
		// The header has to be read before the rows. The argument is the alpha given to pixels of
		// a file that has none.
		ASSERT_EQ(reader.ReadHeader(0x80), PNGReader::Header::Ok);
		ASSERT_TRUE(reader.ReadRows(from_buffer.data(), W * 4));
		EXPECT_FALSE(reader.ReadRows(from_buffer.data(), W * 4)) << "the rows are read once";
	}
	{
		std::FILE* f = std::fopen(path.c_str(), "rb");
		ASSERT_NE(f, nullptr);
		PNGReader reader(f);
		ASSERT_EQ(reader.ReadHeader(0x80), PNGReader::Header::Ok);
		ASSERT_TRUE(reader.ReadRows(from_file.data(), W * 4));
		// The test opened the file and closes it itself, once the rows have been read.
		std::fclose(f);
	}
	EXPECT_EQ(from_buffer, from_file);
	for (size_t p = 0; p < W * H; p++)
	{
		// Source and result advance by different steps: pixel 4 is at byte 12 of the RGB data and
		// at byte 16 of the result.
		EXPECT_EQ(from_buffer[p * 4], rgb[p * 3]);
		EXPECT_EQ(from_buffer[p * 4 + 2], rgb[p * 3 + 2]);
		EXPECT_EQ(from_buffer[p * 4 + 3], 0x80) << "the caller's opaque alpha";
	}

	// One source with the caller's two limits, the longest side and the size in bytes, and the
	// answer expected from ReadHeader.
	struct Case
	{
		const char* what;
		std::vector<uint8_t> bytes;
		uint32_t max_dimension;
		uint64_t max_bytes;
		PNGReader::Header want;
	};
	// Both limits are inclusive. The image is 3 by 2, so a side of 3 passes and 2 does not. The
	// byte limit counts the four-byte result, so 24 passes and 23 does not.
	const Case cases[] = {
		{"at the caller's side", file, W, UINT64_MAX, PNGReader::Header::Ok},
		{"past the caller's side", file, W - 1, UINT64_MAX, PNGReader::Header::TooLarge},
		{"at the caller's bytes", file, PNG_MAX_DIMENSION, W * H * 4, PNGReader::Header::Ok},
		{"past the caller's bytes", file, PNG_MAX_DIMENSION, W * H * 4 - 1, PNGReader::Header::TooLarge},
		{"past the cap, whatever the caller takes", testsupport::pngClaimingSize(file, PNG_MAX_DIMENSION + 1, 1), UINT32_MAX,
			UINT64_MAX, PNGReader::Header::TooLarge},
		{"a header whose rows no data holds", testsupport::pngClaimingSize(file, 4096, 4096), PNG_MAX_DIMENSION, UINT64_MAX,
			PNGReader::Header::CutShort},
		{"not a PNG", std::vector<uint8_t>(64, 0x42), PNG_MAX_DIMENSION, UINT64_MAX, PNGReader::Header::Unreadable},
		{"nothing", {}, PNG_MAX_DIMENSION, UINT64_MAX, PNGReader::Header::Unreadable},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		PNGReader reader(c.bytes.data(), c.bytes.size());
		EXPECT_EQ(reader.ReadHeader(0xFF, c.max_dimension, c.max_bytes), c.want);
		if (c.want == PNGReader::Header::Unreadable)
		{
			// Checked only for Unreadable, the one outcome here where a message is required.
			EXPECT_NE(reader.Error()[0], '\0') << "libpng's reason is kept";
		}
		if (c.want != PNGReader::Header::Ok)
		{
			// Far too small for the images claimed above, so the refusal has to come before a row
			// is written.
			std::vector<uint8_t> out(16, 0);
			EXPECT_FALSE(reader.ReadRows(out.data(), 4)) << "no rows without a header that was taken";
		}
	}

	// Half the file: the header passes, the rows do not.
	const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() - 20));
	PNGReader reader(cut.data(), cut.size());
	// The 20 bytes cut off are the 12 of the closing IEND chunk and 8 from the chunk before it.
	// The header at the front is untouched, so the loss shows only in ReadRows.
	ASSERT_EQ(reader.ReadHeader(0xFF), PNGReader::Header::Ok);
	std::vector<uint8_t> out(W * H * 4);
	EXPECT_FALSE(reader.ReadRows(out.data(), W * 4));
}

// A chunk that claims more than the file holds is refused before libpng
// allocates for it: what the library holds stays small whatever the claim.
TEST(Png, ChunksLongerThanTheSourceAllocateNothing)
{
	std::vector<uint8_t> rgba(4 * 4 * 4, 0x7F);
	PNGRows rows;
	rows.pixels = rgba.data();
	rows.pitch = 16;
	std::vector<uint8_t> valid;
	ASSERT_TRUE(WritePNG(&valid, 4, 4, PNGLayout{}, 6, rows));
	// The signature and a whole IHDR, then a chunk header and 11 bytes.
	auto claiming = [&](const char type[5], uint32_t length) {
		// The signature takes 8 bytes and IHDR 25: length 4, type 4, data 13 and checksum 4.
		std::vector<uint8_t> f(valid.begin(), valid.begin() + 33);
		// Chunk lengths are big-endian, so 0x7FFFFFF0 is stored as 7F FF FF F0.
		for (int i = 0; i < 4; i++)
			f.push_back(static_cast<uint8_t>(length >> (24 - 8 * i)));
		// Four letters without the string's NUL.
		f.insert(f.end(), type, type + 4);
		f.insert(f.end(), 11, 'a');
		return f;
	};
	struct Case
	{
		const char* what;
		std::vector<uint8_t> bytes;
	};
	// PNG allows lengths up to 0x7FFFFFFF, so each claim is valid as a number and only the size of
	// the source speaks against it.
	const Case cases[] = {
		{"tEXt of 0x7FFFFFF0", claiming("tEXt", 0x7FFFFFF0u)},
		{"zTXt of 0x40000000", claiming("zTXt", 0x40000000u)},
		{"iCCP of 0x10000000", claiming("iCCP", 0x10000000u)},
		{"a private chunk of 0x7FFFFFFF", claiming("prVt", 0x7FFFFFFFu)},
	};
	// 1 MiB, while the smallest claim above is 256 MiB. An allocation made from any of these
	// lengths would break the limit clearly.
	constexpr uint64_t kSmall = 1 << 20;
	testsupport::TempDir dir;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// 33 bytes up to the end of IHDR, 8 of chunk header and 11 of data.
		ASSERT_EQ(c.bytes.size(), 52u);
		{
			PNGReader reader(c.bytes.data(), c.bytes.size());
			EXPECT_EQ(reader.ReadHeader(0xFF), PNGReader::Header::Unreadable);
			// Shows that the counter works at all. A counter stuck at 0 would pass the upper limit
			// without proving anything.
			EXPECT_GT(reader.PeakLibraryBytes(), 0u);
			EXPECT_LT(reader.PeakLibraryBytes(), kSmall);
		}
		const std::string path = (dir / "hostile.png").string();
		testsupport::writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
		std::FILE* f = std::fopen(path.c_str(), "rb");
		ASSERT_NE(f, nullptr);
		{
			// In a scope of its own, so that the reader is gone before its file is closed.
			PNGReader reader(f);
			EXPECT_EQ(reader.ReadHeader(0xFF), PNGReader::Header::Unreadable);
			EXPECT_LT(reader.PeakLibraryBytes(), kSmall);
		}
		std::fclose(f);
	}
	// The valid file still reads.
	PNGReader reader(valid.data(), valid.size());
	ASSERT_EQ(reader.ReadHeader(0xFF), PNGReader::Header::Ok);
	std::vector<uint8_t> out(rgba.size());
	EXPECT_TRUE(reader.ReadRows(out.data(), 16));
	// The source was RGBA already, so the bytes come back unchanged and the alpha passed to
	// ReadHeader is not used.
	EXPECT_EQ(out, rgba);
}
