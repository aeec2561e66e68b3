// Image files against the ffmpeg tool both ways, the extension table, and
// cut or mutated files.

#include "common/Image.h"

#include "tests/support/LogSink.h"
#include "tests/support/PngHeader.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <cstdio>
#include <jpeglib.h>

namespace
{
	using testsupport::TempDir;

	// Needs w and h of at least 2, since the gradients divide by w - 1 and h - 1. The result
	// depends only on the arguments, so equal calls give equal pictures.
	RGBAImage MakePicture(uint32_t w, uint32_t h, bool opaque)
	{
		// Smooth gradients with a little texture, so lossy codecs stay above 40 dB.
		std::vector<uint32_t> px(size_t(w) * h);
		for (uint32_t y = 0; y < h; y++)
		{
			for (uint32_t x = 0; x < w; x++)
			{
				// Reaches 0 and 255 exactly at the two edges: at width 61, x = 30 gives 7650 / 60
				// = 127.
				const uint32_t r = (x * 255) / (w - 1);
				const uint32_t g = (y * 255) / (h - 1);
				// Runs from 64 in the first corner to 127 + 64 = 191 in the last, so it fits its
				// byte without masking.
				const uint32_t b = ((x + y) * 127) / (w + h - 2) + 64;
				// The pattern wraps at 256 and takes in many values, so a codec that drops or
				// flattens alpha shows up.
				const uint32_t a = opaque ? 255 : ((x * 7 + y * 13) & 0xFF);
				px[size_t(y) * w + x] = r | (g << 8) | (b << 16) | (a << 24);
			}
		}
		RGBAImage img;
		img.SetPixels(w, h, std::move(px));
		return img;
	}

	// Compares red, green and blue only, because some of the codecs store no alpha. The caller
	// must make sure b is at least as long as a. An error of 1 in every channel gives about 48 dB;
	// the 40 dB limit used below allows a root mean square error of about 2.5.
	double PSNR(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
	{
		double sum = 0;
		size_t n = 0;
		for (size_t i = 0; i < a.size(); i++)
		{
			for (int c = 0; c < 3; c++)
			{
				const double d = double((a[i] >> (c * 8)) & 0xFF) - double((b[i] >> (c * 8)) & 0xFF);
				sum += d * d;
				n++;
			}
		}
		// Equal pictures would divide by zero below, so they get a fixed score above the limit.
		if (sum == 0)
			return 99.0;
		return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
	}

	// Covers alpha as well. Pictures of different sizes start at 256, more than two bytes can
	// differ by, so they fail any tolerance used here.
	int MaxChannelDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
	{
		int worst = a.size() == b.size() ? 0 : 256;
		for (size_t i = 0; i < a.size() && i < b.size(); i++)
		{
			for (int c = 0; c < 4; c++)
				worst = std::max(worst, std::abs(int((a[i] >> (c * 8)) & 0xFF) - int((b[i] >> (c * 8)) & 0xFF)));
		}
		return worst;
	}

	bool HaveFFmpeg() { return testsupport::haveTool("ffmpeg"); }

	std::string Q(const std::filesystem::path& p) { return testsupport::shellQuote(p.string()); }

	// The tool's own decode of a file, as RGBA rows.
	std::vector<uint32_t> FFmpegDecode(const std::filesystem::path& file, const TempDir& dir)
	{
		const auto raw = dir / "decoded.raw";
		// EXPECT rather than ASSERT, since gtest's fatal checks return without a value and cannot
		// be used in a function that returns one. The -y flag lets repeated calls overwrite the
		// same raw file.
		EXPECT_TRUE(testsupport::run("ffmpeg -v error -y -i " + Q(file) + " -f rawvideo -pix_fmt rgba " + Q(raw), dir / "ffdec.log"))
			<< testsupport::readFile(dir / "ffdec.log");
		const std::vector<uint8_t> bytes = testsupport::readBytes(raw);
		std::vector<uint32_t> px(bytes.size() / 4);
		std::memcpy(px.data(), bytes.data(), px.size() * 4);
		return px;
	}

	// Picks the reader the way a user's file name would and answers false for an unknown extension
	// or a file that cannot be opened. The file is closed here whether or not the reader succeeds.
	bool LoadByExtension(RGBAImage* img, const std::filesystem::path& file)
	{
		const ImageFormatHandler* h = GetImageFormatHandler(GetImageFileExtension(file.string()));
		if (!h)
			return false;
		FILE* fp = std::fopen(file.c_str(), "rb");
		if (!fp)
			return false;
		const bool ok = h->load_from_file(img, file.c_str(), fp);
		std::fclose(fp);
		return ok;
	}
} // namespace

TEST(ImageTest, ExtensionsSelectWholeNamesOnly)
{
	struct Case
	{
		const char* path;
		// The extension of the table row that must be found, or null when no row may match.
		const char* row;
	};
	// Case is ignored, but a prefix such as jp or a longer name such as pngx finds nothing. A dot
	// in a directory name does not count: dir.png/shot has no extension.
	constexpr Case cases[] = {
		{"shot.PNG", "png"}, {"shot.Png", "png"}, {"a.jpg", "jpg"}, {"a.JPEG", "jpeg"}, {"a.jpe", "jpe"},
		{"a.webp", "webp"}, {"a.bmp", "bmp"}, {"a.tga", nullptr}, {"a", nullptr}, {"a.p", nullptr},
		{"a.jp", nullptr}, {"a.pngx", nullptr}, {"dir.png/shot", nullptr}, {"dir.bmp/shot.webp", "webp"},
	};
	for (const Case& c : cases)
	{
		const ImageFormatHandler* h = GetImageFormatHandler(GetImageFileExtension(c.path));
		if (!c.row)
			EXPECT_EQ(h, nullptr) << c.path;
		else
		{
			ASSERT_NE(h, nullptr) << c.path;
			EXPECT_STREQ(h->extension, c.row) << c.path;
		}
	}
	// The JPEG rows share their codec.
	EXPECT_EQ(GetImageFormatHandler("jpe")->save_to_file, GetImageFormatHandler("jpg")->save_to_file);
}

TEST(ImageTest, UnknownExtensionLeavesNoFile)
{
	TempDir dir;
	testsupport::LogSink log;
	const RGBAImage img = MakePicture(4, 4, true);
	EXPECT_FALSE(img.SaveToFile((dir / "shot.tga").string(), 90));
	EXPECT_NE(log.info().find("Unknown extension 'tga'"), std::string::npos);
	EXPECT_FALSE(std::filesystem::exists(dir / "shot.tga"));
	EXPECT_FALSE(img.SaveToFile((dir / "shot").string(), 90));
	EXPECT_FALSE(std::filesystem::exists(dir / "shot"));
	// A failing codec (an empty picture) deletes what it opened.
	EXPECT_FALSE(RGBAImage().SaveToFile((dir / "empty.png").string(), 90));
	EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));
}

TEST(ImageTest, OurFilesDecodedByFFmpeg)
{
	if (!HaveFFmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool is not installed");
	TempDir dir;
	struct Case
	{
		const char* name;
		bool lossless;
		bool keeps_alpha;
	};
	constexpr Case cases[] = {
		{"shot.png", true, true}, {"shot.bmp", true, false}, {"shot.JPG", false, false}, {"shot.jpe", false, false},
		{"shot.webp", false, true},
	};
	// Odd sizes exercise row padding: 61 pixels of 3 bytes are 183, so a 24-bit BMP row needs one
	// more byte.
	const RGBAImage img = MakePicture(61, 37, false);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto file = dir / c.name;
		ASSERT_TRUE(img.SaveToFile(file.string(), 95));
		const std::vector<uint32_t> theirs = FFmpegDecode(file, dir);
		// Has to pass before the comparisons below, which index both pictures with one counter.
		ASSERT_EQ(theirs.size(), img.GetPixels().size());
		if (c.lossless)
		{
			for (size_t i = 0; i < theirs.size(); i++)
			{
				// A format without alpha decodes as opaque, so the source's varying alpha is
				// replaced by 255 before comparing.
				const uint32_t want = c.keeps_alpha ? img.GetPixels()[i] : (img.GetPixels()[i] | 0xFF000000u);
				ASSERT_EQ(theirs[i], want) << i;
			}
		}
		else
			EXPECT_GT(PSNR(theirs, img.GetPixels()), 40.0);

		// And our own reader agrees with the tool's.
		RGBAImage back;
		ASSERT_TRUE(LoadByExtension(&back, file));
		ASSERT_EQ(back.GetWidth(), 61u);
		if (c.lossless)
			EXPECT_EQ(back.GetPixels(), theirs);
		else
			EXPECT_GT(PSNR(back.GetPixels(), theirs), 40.0);
	}
}

TEST(ImageTest, FFmpegFilesDecodedByUs)
{
	if (!HaveFFmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool is not installed");
	TempDir dir;
	struct Case
	{
		const char* file;
		const char* args;
		bool opaque_source;
		int tolerance; // per channel; -1 for a lossy codec
		// Applied to the tool's pixels before comparing. For 5:5:5 the tool turns 31 into 0xFF,
		// and 0xFF & 0xF8 is 248, the value our reader gives.
		uint32_t keep_bits = 0xFFFFFFFFu; // of the tool's texels
	};
	constexpr Case cases[] = {
		{"monob.bmp", "-pix_fmt monob", true, 0},
		{"pal8.bmp", "-pix_fmt pal8", true, 0},
		// 5:5:5 leaves the low three bits 0; the tool repeats the top ones.
		{"rgb555.bmp", "-pix_fmt rgb555le", true, 0, 0xFFF8F8F8u},
		// Bit fields scale by 255 / mask with truncation; the tool repeats bits.
		{"rgb565.bmp", "-pix_fmt rgb565le", true, 1},
		{"bgr24.bmp", "-pix_fmt bgr24", true, 0},
		{"bgra.bmp", "-pix_fmt bgra", true, 0},
		{"gray.png", "-pix_fmt gray", true, 0},
		{"ya8.png", "-pix_fmt ya8", false, 0},
		{"pal8.png", "-pix_fmt pal8", false, 0},
		{"rgba.png", "-pix_fmt rgba", false, 0},
		// 16-bit samples are cut to their top byte; the tool rounds.
		{"gray16.png", "-pix_fmt gray16be", true, 1},
		{"rgb48.png", "-pix_fmt rgb48be", true, 1},
		{"rgba64.png", "-pix_fmt rgba64be", false, 1},
		{"yuv444.jpeg", "-pix_fmt yuvj444p -q:v 2", true, -1},
		{"lossy.webp", "-c:v libwebp -quality 95", true, -1},
		{"alpha.webp", "-c:v libwebp -lossless 1", false, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		// At 45 pixels a 1-bit row takes 6 bytes and a 24-bit row 135, so both need padding to a
		// multiple of 4.
		const RGBAImage src = MakePicture(45, 29, c.opaque_source);
		const auto raw = dir / "src.raw";
		testsupport::writeFile(raw, std::string(reinterpret_cast<const char*>(src.GetPixels().data()), src.GetPixels().size() * 4));
		const auto file = dir / c.file;
		ASSERT_TRUE(testsupport::run("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 45x29 -i " + Q(raw) + " " + c.args + " -frames:v 1 " + Q(file),
			dir / "ffenc.log"))
			<< testsupport::readFile(dir / "ffenc.log");
		// Both readers decode the same file, so whatever the encoder lost, for example by reducing
		// to a palette, does not count as a difference.
		std::vector<uint32_t> theirs = FFmpegDecode(file, dir);
		for (uint32_t& t : theirs)
			t &= c.keep_bits;

		RGBAImage ours;
		ASSERT_TRUE(LoadByExtension(&ours, file));
		ASSERT_EQ(ours.GetWidth(), 45u);
		ASSERT_EQ(ours.GetHeight(), 29u);
		// Zero asks for equal pixels, a positive tolerance bounds the worst channel, and -1 falls
		// back to the PSNR limit.
		if (c.tolerance == 0)
			EXPECT_EQ(ours.GetPixels(), theirs);
		else if (c.tolerance > 0)
			EXPECT_LE(MaxChannelDifference(ours.GetPixels(), theirs), c.tolerance);
		else
			EXPECT_GT(PSNR(ours.GetPixels(), theirs), 40.0);

		// The buffer readers see the same files alike.
		const std::vector<uint8_t> bytes = testsupport::readBytes(file);
		RGBAImage from_buffer;
		ASSERT_TRUE(GetImageFormatHandler(GetImageFileExtension(c.file))->load_from_buffer(&from_buffer, bytes.data(), bytes.size()));
		EXPECT_EQ(from_buffer.GetPixels(), ours.GetPixels());
	}
}

TEST(ImageTest, GreyJPEGIsRefusedAndCutJPEGFinishes)
{
	TempDir dir;
	// A one-component file, written by the library itself.
	{
		const auto grey = dir / "grey.jpg";
		FILE* fp = std::fopen(grey.c_str(), "wb");
		ASSERT_NE(fp, nullptr);
		jpeg_compress_struct c{};
		jpeg_error_mgr err;
		// The error manager has to be in place before jpeg_create_compress, which may already
		// report through it.
		c.err = jpeg_std_error(&err);
		jpeg_create_compress(&c);
		jpeg_stdio_dest(&c, fp);
		c.image_width = 64;
		c.image_height = 48;
		c.input_components = 1;
		c.in_color_space = JCS_GRAYSCALE;
		// Chooses its defaults from in_color_space, so it must follow that assignment; grey input
		// gives a file with one component.
		jpeg_set_defaults(&c);
		jpeg_start_compress(&c, TRUE);
		std::vector<uint8_t> row(64);
		for (int y = 0; y < 48; y++)
		{
			for (int x = 0; x < 64; x++)
				row[x] = static_cast<uint8_t>(x * 4 + y);
			JSAMPROW r = row.data();
			jpeg_write_scanlines(&c, &r, 1);
		}
		// Writes out the rest of the stream, so it has to come before the file is closed, and the
		// file is closed before the reader opens it.
		jpeg_finish_compress(&c);
		jpeg_destroy_compress(&c);
		std::fclose(fp);

		testsupport::LogSink log;
		RGBAImage img;
		EXPECT_FALSE(LoadByExtension(&img, grey));
		// The last figure is the number of components, the reason for the refusal.
		EXPECT_NE(log.info().find("Invalid image dimensions: 64x48x1"), std::string::npos) << log.info();
	}

	const RGBAImage src = MakePicture(64, 48, true);
	std::vector<uint8_t> bytes;
	ASSERT_TRUE(SaveJPEGToBuffer(src, &bytes, 90));
	// Exactly the encoded stream, though the buffer started at w x h x 2.
	ASSERT_GE(bytes.size(), 4u);
	EXPECT_LT(bytes.size(), 64u * 48 * 2);
	// FF D9 is the end-of-image marker, so the buffer carries no unused tail.
	EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
	EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);

	// Cut in the middle of the scan: the readers supply the end marker.
	size_t sos = 0;
	// Finds the last start-of-scan marker, FF DA. Inside scan data an FF byte is followed by 00 or
	// a restart marker, so pixels cannot be mistaken for it.
	for (size_t i = 0; i + 1 < bytes.size(); i++)
	{
		if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA)
			sos = i;
	}
	ASSERT_NE(sos, 0u);
	// Keeps the tables, the headers and about half the scan, so decoding can begin but runs out of
	// data.
	const size_t keep = sos + (bytes.size() - sos) / 2;
	const auto cut = dir / "cut.jpg";
	testsupport::writeFile(cut, std::string(reinterpret_cast<const char*>(bytes.data()), keep));
	RGBAImage img;
	EXPECT_TRUE(LoadByExtension(&img, cut));
	EXPECT_EQ(img.GetWidth(), 64u);
	std::vector<uint8_t> cut_bytes(bytes.begin(), bytes.begin() + keep);
	EXPECT_TRUE(LoadJPEGFromBuffer(&img, cut_bytes.data(), cut_bytes.size()));
}

TEST(ImageTest, PNGQualityIsCompressionLevel)
{
	const RGBAImage img = MakePicture(128, 128, true);
	std::vector<uint8_t> level0, level9;
	ASSERT_TRUE(SavePNGToBuffer(img, &level0, 0));
	ASSERT_TRUE(SavePNGToBuffer(img, &level9, 95));
	// The raw pixels alone are 128 * 128 * 4 = 65536 bytes, and storing them adds filter bytes and
	// chunk headers.
	EXPECT_GT(level0.size(), 128u * 128 * 4); // stored, not deflated
	EXPECT_LT(level9.size(), level0.size() / 4);
	RGBAImage back;
	ASSERT_TRUE(LoadPNGFromBuffer(&back, level9.data(), level9.size()));
	EXPECT_EQ(back.GetPixels(), img.GetPixels());
}

TEST(ImageTest, CutFilesAreRefused)
{
	TempDir dir;
	const RGBAImage img = MakePicture(40, 30, false);
	std::vector<uint8_t> png;
	ASSERT_TRUE(SavePNGToBuffer(img, &png, 60));
	// The cuts fall before the signature, right after it, inside the header chunk (bytes 8 to 32),
	// midway, and 13 bytes from the end. That last one removes the 12-byte end chunk and one byte
	// of the chunk before it.
	for (const size_t keep : {size_t(0), size_t(8), size_t(30), png.size() / 2, png.size() - 13})
	{
		SCOPED_TRACE(keep);
		testsupport::LogSink log;
		RGBAImage out;
		EXPECT_FALSE(LoadPNGFromBuffer(&out, png.data(), keep));
		EXPECT_NE(log.info().find("Read error"), std::string::npos);
		const auto file = dir / "cut.png";
		testsupport::writeFile(file, std::string(reinterpret_cast<const char*>(png.data()), keep));
		EXPECT_FALSE(LoadByExtension(&out, file));
		// Both refused loads used this image, so it must still be empty.
		EXPECT_EQ(out.GetWidth(), 0u);
	}

	std::vector<uint8_t> webp;
	ASSERT_TRUE(SaveWebPToBuffer(img, &webp, 80));
	RGBAImage out;
	// Ten bytes stop short of the 12-byte RIFF header.
	EXPECT_FALSE(LoadWebPFromBuffer(&out, webp.data(), 10));
	// Whole PNG data given to the JPEG reader must be refused for its content, not its length.
	EXPECT_FALSE(LoadJPEGFromBuffer(&out, png.data(), png.size()));
}

TEST(ImageTest, MutatedFilesNeverReadOutside)
{
	const RGBAImage img = MakePicture(24, 16, false);
	// A fixed seed repeats the same mutations on each run, so a failing round can be reproduced.
	std::mt19937 rng(1234);
	for (const char* ext : {"png", "jpg", "webp", "bmp"})
	{
		SCOPED_TRACE(ext);
		const ImageFormatHandler* h = GetImageFormatHandler(ext);
		std::vector<uint8_t> good;
		ASSERT_TRUE(h->save_to_buffer(img, &good, 80));
		testsupport::LogSink quiet;
		for (int round = 0; round < 300; round++)
		{
			// Exactly-sized copies, so the address sanitizer sees any read past the end.
			std::vector<uint8_t> bad = good;
			// One to eight bytes are replaced at random places, and about one round in four also
			// cuts the file, possibly to nothing.
			const int flips = 1 + int(rng() % 8);
			for (int i = 0; i < flips; i++)
				bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
			if (rng() % 4 == 0)
				bad.resize(rng() % bad.size());
			bad.shrink_to_fit();
			RGBAImage out;
			// A mutated file may still load, for instance when only pixel data changed. Then the
			// pixel count must agree with the dimensions.
			if (h->load_from_buffer(&out, bad.data(), bad.size()))
			{
				EXPECT_EQ(out.GetPixels().size(), size_t(out.GetWidth()) * out.GetHeight());
			}
		}
	}
}

namespace
{
	// A PNG header (from libpng) claiming a size, with no image data after it.
	std::vector<uint8_t> PNGHeaderOnly(uint32_t w, uint32_t h)
	{
		// Starts from a real 1 x 1 file, so what surrounds the claimed size comes from the writer.
		RGBAImage tiny;
		tiny.Resize(1, 1, 0);
		std::vector<uint8_t> png;
		EXPECT_TRUE(SavePNGToBuffer(tiny, &png, 60));
		return testsupport::pngClaimingSize(std::move(png), w, h);
	}

	// A lossless WebP header claiming a size; riff_extra makes the container claim more bytes than follow.
	std::vector<uint8_t> WebPHeaderOnly(uint32_t w, uint32_t h, uint32_t riff_extra)
	{
		std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, 0x2F};
		// Each dimension is stored less one in 14 bits, so 16384 becomes 16383, the largest value
		// that fits. A w or h of 0 would wrap.
		const uint32_t bits = (w - 1) | ((h - 1) << 14);
		for (int i = 0; i < 4; i++)
			b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
		b.resize(b.size() + 8, 0);
		// The file has 33 bytes: the chunk size leaves out the first 20 and is 13, the RIFF size
		// leaves out the first 8 and is 25. An extra 1000 makes the container claim 1025.
		const uint32_t chunk = static_cast<uint32_t>(b.size() - 20), riff = static_cast<uint32_t>(b.size() - 8) + riff_extra;
		std::memcpy(&b[16], &chunk, 4);
		std::memcpy(&b[4], &riff, 4);
		return b;
	}
} // namespace

// Headers alone never make the loaders allocate the pictures they claim: a size beyond the budget, or data
// too short for the size, is refused with a message first.
TEST(ImageTest, HeadersAloneAreRefusedBeforeAllocating)
{
	TempDir dir;
	struct Case
	{
		const char* what;
		std::vector<uint8_t> bytes;
		const char* ext;
		const char* message;
	};
	// A real JPEG whose frame header is rewritten to 4096 x 4096: a few hundred bytes cannot hold 16 M pixels.
	std::vector<uint8_t> jpeg;
	ASSERT_TRUE(SaveJPEGToBuffer(MakePicture(64, 48, true), &jpeg, 50));
	size_t sof = 0;
	// Stops at the first baseline frame header, FF C0. Zero can stand for not found because a JPEG
	// begins with FF D8, and the bound of i + 8 keeps the size bytes written below inside the
	// buffer.
	for (size_t i = 0; i + 8 < jpeg.size() && !sof; i++)
		sof = (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) ? i : 0;
	ASSERT_NE(sof, 0u);
	// Marker, length and precision take the first five bytes of the frame header. Height and width
	// follow, high byte first, so 0x10 0x00 is 4096.
	jpeg[sof + 5] = 0x10; // height 4096
	jpeg[sof + 6] = 0x00;
	jpeg[sof + 7] = 0x10; // width 4096
	jpeg[sof + 8] = 0x00;
	ASSERT_LT(jpeg.size(), 4096u);

	const Case cases[] = {
		{"PNG header of 16384 x 16384", PNGHeaderOnly(16384, 16384), "png", "larger than a picture may be"},
		// Within the byte budget but wider than any picture may be.
		{"PNG header of 16385 x 1", PNGHeaderOnly(16385, 1), "png", "PNG of 16385x1 is larger than a picture may be"},
		{"PNG header of 4096 x 4096", PNGHeaderOnly(4096, 4096), "png", "is cut short"},
		{"WebP header of 16384 x 16384", WebPHeaderOnly(16384, 16384, 0), "webp", "larger than a picture may be"},
		{"WebP of 4096 x 4096 in a longer container", WebPHeaderOnly(4096, 4096, 1000), "webp", "is cut short"},
		{"JPEG claiming 4096 x 4096", jpeg, "jpg", "larger than a picture may be or cut short"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const ImageFormatHandler* h = GetImageFormatHandler(c.ext);
		ASSERT_NE(h, nullptr);
		{
			// The inner scope ends this sink before the file load creates its own, so a message
			// from the first load cannot satisfy the second check.
			testsupport::LogSink log;
			RGBAImage out;
			EXPECT_FALSE(h->load_from_buffer(&out, c.bytes.data(), c.bytes.size()));
			EXPECT_NE((log.warnings() + log.info()).find(c.message), std::string::npos) << log.warnings() << log.info();
			// Capacity, unlike size, would also reveal pixel storage that was reserved and then
			// emptied.
			EXPECT_EQ(out.GetPixels().capacity(), 0u);
		}
		// Cases with the same extension share this name, so each one rewrites the file before
		// loading it.
		const auto file = dir / (std::string("header.") + c.ext);
		testsupport::writeFile(file, std::string(c.bytes.begin(), c.bytes.end()));
		testsupport::LogSink log;
		RGBAImage out;
		EXPECT_FALSE(LoadByExtension(&out, file));
		EXPECT_NE((log.warnings() + log.info()).find(c.message), std::string::npos) << log.warnings() << log.info();
	}
}
