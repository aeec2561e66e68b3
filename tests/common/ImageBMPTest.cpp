// The BMP reader and writer on crafted files.

#include "common/Image.h"

#include "tests/support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
	// The defaults describe a 1 x 1 uncompressed 24-bit picture, so a case sets only the fields it
	// is about. With data left empty the file ends right after the header and extra.
	struct BMPSpec
	{
		// Counted from byte 14 and at least 40 here, because MakeBMP writes fixed fields up to
		// byte 49.
		uint32_t header_size = 40;
		int32_t width = 1;
		// A negative height means the rows are stored top row first.
		int32_t height = 1;
		uint16_t bits = 24;
		uint32_t compression = 0;
		uint32_t colours_used = 0;
		uint32_t image_size = 0;
		std::vector<uint8_t> header_tail; // bytes 54.. of a long header
		std::vector<uint8_t> extra;       // palette or masks after the header
		std::vector<uint8_t> data;
	};

	// Copies in host byte order, which matches the format on a little-endian machine. There is no
	// bounds check, so at + 4 must not exceed v.size(); memcpy allows unaligned offsets such as
	// 10.
	void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
	void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(v.data() + at, &x, 2); }

	// Lays out the 14-byte file header, the info header, extra and data in that order. No field is
	// checked against another, which is what lets a case contradict itself. The file size field at
	// byte 2 stays 0.
	std::vector<uint8_t> MakeBMP(const BMPSpec& s)
	{
		std::vector<uint8_t> f(14 + s.header_size, 0);
		f[0] = 'B';
		f[1] = 'M';
		// Offset of the pixel data: 54 for a plain header, 54 + 64 = 118 once a palette of 16
		// entries is added.
		Put32(f, 10, static_cast<uint32_t>(14 + s.header_size + s.extra.size()));
		Put32(f, 14, s.header_size);
		Put32(f, 18, static_cast<uint32_t>(s.width));
		Put32(f, 22, static_cast<uint32_t>(s.height));
		Put16(f, 26, 1);
		Put16(f, 28, s.bits);
		Put32(f, 30, s.compression);
		Put32(f, 34, s.image_size);
		Put32(f, 46, s.colours_used);
		// Overwrites bytes already in the header, so the tail may hold at most header_size - 40
		// bytes: 68 for a 108-byte header, none for a 40-byte one.
		std::copy(s.header_tail.begin(), s.header_tail.end(), f.begin() + 54);
		f.insert(f.end(), s.extra.begin(), s.extra.end());
		f.insert(f.end(), s.data.begin(), s.data.end());
		f.shrink_to_fit();
		return f;
	}

	// Takes colours as 0xRRGGBB, so 0x100000 is a red of 16 and is stored as 0, 0, 16, 0.
	std::vector<uint8_t> Palette(std::initializer_list<uint32_t> rgb)
	{
		std::vector<uint8_t> p;
		for (uint32_t c : rgb)
			p.insert(p.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0}); // stored B, G, R, 0
		return p;
	}

	// Stores the low byte first whatever the host order: 0xF800 becomes 00 F8 00 00.
	std::vector<uint8_t> Words(std::initializer_list<uint32_t> w)
	{
		std::vector<uint8_t> v;
		for (uint32_t x : w)
			v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
		return v;
	}

	// Red sits in the low byte, the packing the expected GetPixels values use.
	constexpr uint32_t RGBA(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | (g << 8) | (b << 16) | (a << 24); }
} // namespace

TEST(ImageBMPTest, RefusedFilesSayWhy)
{
	struct Case
	{
		const char* what;
		std::vector<uint8_t> file;
		const char* message;
	};
	BMPSpec no_data;
	std::vector<uint8_t> bad_sig = MakeBMP(no_data);
	bad_sig[0] = 'X';
	BMPSpec comp5;
	comp5.compression = 5;
	BMPSpec zero;
	zero.width = 0;
	BMPSpec huge;
	huge.width = 70000;
	// Sixteen entries of 4 bytes fill the 64 bytes of extra, so the palette itself loads and only
	// pixel value 20 is out of range.
	BMPSpec big_index;
	big_index.bits = 8;
	big_index.colours_used = 16;
	big_index.extra = std::vector<uint8_t>(64, 0);
	big_index.data = {20, 0, 0, 0};
	BMPSpec palette_past_end;
	palette_past_end.bits = 8;
	palette_past_end.colours_used = 0; // 256 entries, 1 KiB the file lacks
	palette_past_end.data = std::vector<uint8_t>(4, 0);
	BMPSpec masks_past_end;
	masks_past_end.bits = 16;
	masks_past_end.compression = 3;
	masks_past_end.width = 2;
	masks_past_end.data = {}; // masks and data both missing
	BMPSpec big_palette;
	big_palette.bits = 8;
	big_palette.colours_used = 300;
	big_palette.data = std::vector<uint8_t>(4, 0);
	BMPSpec long_run;
	long_run.bits = 8;
	long_run.compression = 1;
	long_run.colours_used = 1;
	long_run.extra = Palette({0});
	long_run.data = {0, 5, 1, 2}; // five literal bytes promised, two present
	// The data is a delta of 0 columns and 2 rows, then the end of the picture. From row 0 that
	// lands on row 2, while the picture has rows 0 and 1.
	BMPSpec delta_out;
	delta_out.bits = 8;
	delta_out.compression = 1;
	delta_out.height = 2;
	delta_out.colours_used = 1;
	delta_out.extra = Palette({0});
	delta_out.data = {0, 2, 0, 2, 0, 1};
	// The palette is complete but no runs follow, so the data offset 54 + 4 = 58 equals the length
	// of the file.
	BMPSpec offset_out;
	offset_out.bits = 8;
	offset_out.compression = 1;
	offset_out.colours_used = 1;
	offset_out.extra = Palette({0});

	// Messages are matched as substrings of the log. The 53-byte file is one byte short of the 14
	// + 40 bytes that the two headers take.
	const Case cases[] = {
		{"short", std::vector<uint8_t>(53, 0), "BMP file too small"},
		{"signature", bad_sig, "Invalid BMP signature"},
		{"no data", MakeBMP(no_data), "BMP file data incomplete"},
		{"compression 5", MakeBMP(comp5), "Unsupported BMP format: compression=5, bit_count=24"},
		{"zero width", MakeBMP(zero), "Invalid BMP dimensions: 0x1"},
		{"too wide", MakeBMP(huge), "BMP dimensions too large: 70000x1"},
		{"index", MakeBMP(big_index), "Invalid palette index: 20 (palette size: 16)"},
		{"palette past end", MakeBMP(palette_past_end), "Failed to load BMP palette"},
		{"masks past end", MakeBMP(masks_past_end), "Failed to load BMP palette"},
		{"palette size", MakeBMP(big_palette), "Invalid palette size: 300"},
		{"literal past end", MakeBMP(long_run), "Failed to load compressed BMP data"},
		{"delta past last row", MakeBMP(delta_out), "Failed to load compressed BMP data"},
		{"run-length offset", MakeBMP(offset_out), "BMP file data incomplete"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		testsupport::LogSink log;
		RGBAImage img;
		// A known pixel placed beforehand shows whether a refused load changed the caller's image.
		img.Resize(1, 1, 0x12345678);
		EXPECT_FALSE(LoadBMPFromBuffer(&img, c.file.data(), c.file.size()));
		EXPECT_NE(log.info().find(c.message), std::string::npos) << log.info();
		EXPECT_EQ(img.GetPixels(), std::vector<uint32_t>{0x12345678}); // untouched
	}
}

TEST(ImageBMPTest, PixelLayouts)
{
	struct Case
	{
		const char* what;
		BMPSpec spec;
		std::vector<uint32_t> want;
	};
	// The top bit is the leftmost pixel: 0xA0 is 1010 0000, so the three pixels are 1, 0, 1. The
	// other three bytes pad the row to 4.
	BMPSpec one_bit; // its palette says black for 0, white for 1, and is used
	one_bit.bits = 1;
	one_bit.width = 3;
	one_bit.extra = Palette({0x000000, 0xFFFFFF});
	one_bit.data = {0xA0, 0, 0, 0};
	// The high nibble comes first, so 0x12 0x00 gives entries 1, 2, 0: green, red, blue.
	BMPSpec four_bit;
	four_bit.bits = 4;
	four_bit.width = 3;
	four_bit.colours_used = 3;
	four_bit.extra = Palette({0x0000FF, 0x00FF00, 0xFF0000});
	four_bit.data = {0x12, 0x00, 0, 0};
	// The second pixel is 0x8410, with fields 16, 32 and 16. Scaled and truncated, 16 * 255 / 31
	// is 131 and 32 * 255 / 63 is 129.
	BMPSpec bf565;
	bf565.bits = 16;
	bf565.compression = 3;
	bf565.width = 2;
	bf565.extra = Words({0xF800, 0x07E0, 0x001F});
	bf565.data = {0xFF, 0xFF, 0x10, 0x84};
	BMPSpec bf565_alpha = bf565; // compression 4 takes its masks too
	bf565_alpha.compression = 4;
	bf565_alpha.extra = Words({0xF800, 0x07E0, 0x001F, 0});
	// Without masks a 16-bit pixel is read as 5:5:5, each field shifted up by three: 31 becomes
	// 248, not 255.
	BMPSpec rgb555;
	rgb555.bits = 16;
	rgb555.width = 2;
	rgb555.data = {0xFF, 0x7F, 0x1F, 0x00};
	// The masks lie inside the long header, from byte 54, and the fourth one makes the top byte
	// alpha. The pixel 30 20 10 40 is stored blue first.
	BMPSpec v4_alpha;
	v4_alpha.header_size = 108;
	v4_alpha.bits = 32;
	v4_alpha.header_tail = Words({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
	v4_alpha.data = {0x30, 0x20, 0x10, 0x40};
	BMPSpec v3_alpha = v4_alpha;
	v3_alpha.header_size = 40;
	// A 40-byte header ends at byte 54, so the copied masks have to go or MakeBMP would write past
	// its buffer. Without an alpha mask the 0x40 is ignored and alpha reads 255.
	v3_alpha.header_tail.clear();
	BMPSpec bf32; // 5-bit fields widen by replication, a 10-bit field keeps its top
	bf32.bits = 32;
	bf32.compression = 3;
	bf32.extra = Words({0x0000001F, 0x000FFC00, 0xFF000000});
	// The word is 0x8003FC1F: red is 0x1F of 0x1F and gives 255, green is 0xFF of 0x3FF and gives
	// 0x3F, blue is 0x80.
	bf32.data = Words({0x0003FC1F | 0x80000000});
	BMPSpec top_down;
	top_down.width = 1;
	top_down.height = -2;
	top_down.data = {1, 2, 3, 0, 4, 5, 6, 0};
	// The same bytes with a positive height: the first stored row is now the bottom one, so the
	// expected pixels swap.
	BMPSpec bottom_up = top_down;
	bottom_up.height = 2;
	BMPSpec rle8;
	rle8.bits = 8;
	rle8.compression = 1;
	rle8.width = 3;
	rle8.height = 2;
	rle8.colours_used = 2;
	rle8.extra = Palette({0x100000, 0x200000});
	// bottom row: a run of 5 (two dropped), end of line; top row: two runs, end of bitmap
	rle8.data = {5, 1, 0, 0, 1, 1, 1, 0, 0, 1};
	BMPSpec rle4;
	rle4.bits = 4;
	rle4.compression = 2;
	rle4.width = 8;
	rle4.colours_used = 2;
	rle4.extra = Palette({0x100000, 0x200000});
	// a run of alternating nibbles, then three literal nibbles padded to two bytes
	rle4.data = {3, 0x10, 0, 3, 0x01, 0x00, 0, 1};

	// Expected pixels run from the top row down. A 0 in the run-length cases is a pixel no run
	// reached, which stays 0 in alpha too.
	const Case cases[] = {
		{"1-bit", one_bit, {RGBA(255, 255, 255, 255), RGBA(0, 0, 0, 255), RGBA(255, 255, 255, 255)}},
		{"4-bit width 3", four_bit, {RGBA(0, 255, 0, 255), RGBA(255, 0, 0, 255), RGBA(0, 0, 255, 255)}},
		{"565 bit fields", bf565, {RGBA(255, 255, 255, 255), RGBA(131, 129, 131, 255)}},
		{"565 with alpha mask", bf565_alpha, {RGBA(255, 255, 255, 255), RGBA(131, 129, 131, 255)}},
		{"555", rgb555, {RGBA(248, 248, 248, 255), RGBA(0, 0, 248, 255)}},
		{"32-bit v4 alpha", v4_alpha, {RGBA(0x10, 0x20, 0x30, 0x40)}},
		{"32-bit short header", v3_alpha, {RGBA(0x10, 0x20, 0x30, 255)}},
		{"32-bit bit fields", bf32, {RGBA(255, 0x3F, 0x80, 255)}},
		{"top-down", top_down, {RGBA(3, 2, 1, 255), RGBA(6, 5, 4, 255)}},
		{"bottom-up", bottom_up, {RGBA(6, 5, 4, 255), RGBA(3, 2, 1, 255)}},
		{"rle8", rle8, {RGBA(0x20, 0, 0, 255), RGBA(0x10, 0, 0, 255), 0, RGBA(0x20, 0, 0, 255), RGBA(0x20, 0, 0, 255), RGBA(0x20, 0, 0, 255)}},
		{"rle4", rle4, {RGBA(0x20, 0, 0, 255), RGBA(0x10, 0, 0, 255), RGBA(0x20, 0, 0, 255), RGBA(0x10, 0, 0, 255), RGBA(0x20, 0, 0, 255), RGBA(0x10, 0, 0, 255), 0, 0}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::vector<uint8_t> file = MakeBMP(c.spec);
		RGBAImage img;
		ASSERT_TRUE(LoadBMPFromBuffer(&img, file.data(), file.size()));
		EXPECT_EQ(img.GetPixels(), c.want);
	}
}

TEST(ImageBMPTest, WriterMakesPaddedBottomUpRows)
{
	RGBAImage img;
	img.SetPixels(2, 2, {RGBA(1, 2, 3, 9), RGBA(4, 5, 6, 9), RGBA(7, 8, 9, 9), RGBA(10, 11, 12, 9)});
	std::vector<uint8_t> file;
	ASSERT_TRUE(SaveBMPToBuffer(img, &file, 0));
	// Two pixels take 6 bytes, padded to 8 per row: 54 + 2 * 8 = 70. The format written has no
	// alpha, so the 9s come back as 255.
	ASSERT_EQ(file.size(), 70u);
	const std::vector<uint8_t> rows(file.begin() + 54, file.end());
	EXPECT_EQ(rows, (std::vector<uint8_t>{9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0}));
	RGBAImage back;
	ASSERT_TRUE(LoadBMPFromBuffer(&back, file.data(), file.size()));
	EXPECT_EQ(back.GetPixels(), (std::vector<uint32_t>{RGBA(1, 2, 3, 255), RGBA(4, 5, 6, 255), RGBA(7, 8, 9, 255), RGBA(10, 11, 12, 255)}));

	// Created only now, so it collects the log of the refused save alone.
	testsupport::LogSink log;
	EXPECT_FALSE(SaveBMPToBuffer(RGBAImage(), &file, 0));
	EXPECT_NE(log.info().find("Invalid BMP dimensions: 0x0"), std::string::npos);
}
