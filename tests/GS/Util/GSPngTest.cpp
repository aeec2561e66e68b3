// PNG writer: every format read back by libpng.

#include "GS/Util/GSPng.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <filesystem>
#include <vector>

namespace
{
	// Holds one PNG as libpng decoded it. ok turns true only at the end of Read, so a file that
	// fails to open or decode comes back with ok false, and rows must not be indexed before ok is
	// checked.
	struct Decoded
	{
		bool ok = false;
		u32 w = 0, h = 0;
		int colorType = -1, bitDepth = 0;
		std::vector<std::vector<u8>> rows;
	};

	Decoded Read(const std::string& path)
	{
		Decoded d;
		FILE* f = std::fopen(path.c_str(), "rb");
		if (!f)
			return d;
		png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png_create_info_struct(png);
		// No error callbacks were given above, so libpng reports a decoding error by jumping back
		// here. This branch then frees the read structs and closes the file.
		if (setjmp(png_jmpbuf(png)))
		{
			png_destroy_read_struct(&png, &info, nullptr);
			std::fclose(f);
			return d;
		}
		png_init_io(png, f);
		// The identity transform leaves samples as the file stores them: no expansion, no channel
		// swap, and 16-bit samples still high byte first.
		png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
		d.w = png_get_image_width(png, info);
		d.h = png_get_image_height(png, info);
		d.colorType = png_get_color_type(png, info);
		d.bitDepth = png_get_bit_depth(png, info);
		png_bytepp rows = png_get_rows(png, info);
		const size_t rb = png_get_rowbytes(png, info);
		// The row pointers belong to libpng and die with the read struct, so each row is copied
		// out before the destroy call.
		for (u32 y = 0; y < d.h; y++)
			d.rows.emplace_back(rows[y], rows[y] + rb);
		png_destroy_read_struct(&png, &info, nullptr);
		std::fclose(f);
		d.ok = true;
		return d;
	}

	class GSPngTest : public ::testing::Test
	{
	protected:
		// ctest runs each test in its own process, possibly at once.
		std::filesystem::path dir = std::filesystem::temp_directory_path() /
			(std::string("gs_png_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()));
		void SetUp() override { std::filesystem::create_directories(dir); }
		void TearDown() override { std::filesystem::remove_all(dir); }
		std::string Path(const char* name) const { return (dir / name).string(); }
	};

	constexpr int W = 5, H = 3;
	// Pixel bytes run from 1 to 2 * 64 + 4 * 8 + 3 + 1 = 164 and are all different, so a swapped
	// channel, column or row shows. None equals the 0xEE filler, so padding read as pixels shows
	// too.
	std::vector<u8> Image(int bytesPerPixel, int pitch)
	{
		std::vector<u8> img(static_cast<size_t>(pitch) * H, 0xEE);
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++)
				for (int b = 0; b < bytesPerPixel; b++)
					img[y * pitch + x * bytesPerPixel + b] = static_cast<u8>(y * 64 + x * 8 + b + 1);
		return img;
	}
} // namespace

TEST_F(GSPngTest, EveryFormatReadsBackTheSameBytes)
{
	// One Save call and the files it must leave. second is null when the format writes one file;
	// otherwise that file takes the input bytes left after the first outBytes.
	struct Case
	{
		GSPng::Format fmt;
		int inBytes;
		const char* first;
		int colorType, depth, outBytes;
		const char* second;
	};
	const Case cases[] = {
		{GSPng::RGBA_PNG, 4, "shot_full.png", PNG_COLOR_TYPE_RGBA, 8, 4, nullptr},
		{GSPng::RGB_PNG, 4, "shot.png", PNG_COLOR_TYPE_RGB, 8, 3, nullptr},
		{GSPng::RGB_A_PNG, 4, "shot.png", PNG_COLOR_TYPE_RGB, 8, 3, "shot_alpha.png"},
		{GSPng::ALPHA_PNG, 4, "shot_alpha.png", PNG_COLOR_TYPE_GRAY, 8, 1, nullptr},
		{GSPng::R8I_PNG, 1, "shot_R8I.png", PNG_COLOR_TYPE_GRAY, 8, 1, nullptr},
		{GSPng::R16I_PNG, 2, "shot_R16I.png", PNG_COLOR_TYPE_GRAY, 16, 2, nullptr},
		{GSPng::R32I_PNG, 4, "shot_R32I_lsb.png", PNG_COLOR_TYPE_GRAY, 16, 2, "shot_R32I_msb.png"},
	};
	for (const Case& c : cases)
	{
		const int pitch = W * c.inBytes + 3; // pitch wider than the row
		const std::vector<u8> img = Image(c.inBytes, pitch);
		// The .bmp extension is deliberate: the expected names show that Save replaces it and adds
		// the format's suffix.
		ASSERT_TRUE(GSPng::Save(c.fmt, Path("shot.bmp"), img.data(), W, H, pitch, 12)) << c.first;
		for (int file = 0; file < (c.second ? 2 : 1); file++)
		{
			const Decoded d = Read(Path(file ? c.second : c.first));
			ASSERT_TRUE(d.ok) << c.first;
			EXPECT_EQ(d.w, u32(W));
			EXPECT_EQ(d.h, u32(H));
			EXPECT_EQ(d.colorType, file ? PNG_COLOR_TYPE_GRAY : c.colorType) << c.first;
			// For RGB_A_PNG the second file starts at byte 3 and holds 4 - 3 = 1 byte per pixel;
			// for R32I_PNG it starts at byte 2 and holds 2.
			const int offset = file ? c.outBytes : 0;
			const int bytes = file ? c.inBytes - c.outBytes : c.outBytes;
			EXPECT_EQ(d.bitDepth, (c.depth == 16) ? 16 : 8) << c.first;
			for (int y = 0; y < H; y++)
				for (int x = 0; x < W; x++)
					for (int b = 0; b < bytes; b++)
					{
						// 16-bit samples are stored big-endian.
						const int src = (c.depth == 16) ? (bytes - 1 - b) : b;
						EXPECT_EQ(d.rows[y][x * bytes + b], img[y * pitch + x * c.inBytes + offset + src]) << c.first << " " << x << "," << y;
					}
		}
		// Cases share file names, such as shot.png and shot_alpha.png, so a leftover file could
		// hide a missing write in a later case.
		std::filesystem::remove_all(dir);
		std::filesystem::create_directories(dir);
	}
}

TEST_F(GSPngTest, R32SplitsIntoLowAndHighHalves)
{
	// On a little-endian host the bytes in memory are 78 56 34 12, so the low half comes first in
	// the source.
	const u32 v = 0x12345678;
	ASSERT_TRUE(GSPng::Save(GSPng::R32I_PNG, Path("depth.png"), reinterpret_cast<const u8*>(&v), 1, 1, 4, 1));
	const Decoded lo = Read(Path("depth_R32I_lsb.png"));
	const Decoded hi = Read(Path("depth_R32I_msb.png"));
	ASSERT_TRUE(lo.ok && hi.ok);
	EXPECT_EQ((lo.rows[0][0] << 8) | lo.rows[0][1], 0x5678);
	EXPECT_EQ((hi.rows[0][0] << 8) | hi.rows[0][1], 0x1234);
}

TEST_F(GSPngTest, BgrSourceAndFailures)
{
	const u8 px[4] = {1, 2, 3, 4};
	// The final true reverses the colour order: source bytes 1, 2, 3 must read back as 3, 2, 1,
	// and the fourth byte is dropped.
	ASSERT_TRUE(GSPng::Save(GSPng::RGB_PNG, Path("bgr.png"), px, 1, 1, 4, 5, true));
	const Decoded d = Read(Path("bgr.png"));
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(d.rows[0][0], 3);
	EXPECT_EQ(d.rows[0][2], 1);
	// The parent directories don't exist, so Save must report the failure and not claim success.
	EXPECT_FALSE(GSPng::Save(GSPng::RGB_PNG, Path("missing/dir/x.png"), px, 1, 1, 4, 1));
}
