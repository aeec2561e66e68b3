// Pictures of memory regions, decoded by the ffmpeg tool.

#include "MemTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

namespace
{
	// Saves regions of random GS memory as pictures, has the ffmpeg command turn them into raw
	// bytes, and compares those with readPixel. Colour and alpha go to separate files, so each
	// case decodes two pictures. The helpers leave their raw output beside the picture and return
	// an empty vector when the command fails, which the size checks in the test then report.
	std::vector<uint8_t> DecodeRgb24(const std::string& png)
	{
		const std::string raw = png + ".rgb";
		const std::string cmd = "ffmpeg -v error -y -i '" + png + "' -f rawvideo -pix_fmt rgb24 '" + raw + "'";
		if (std::system(cmd.c_str()) != 0)
			return {};
		std::ifstream f(raw, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
	}

	std::vector<uint8_t> DecodeGray(const std::string& png)
	{
		// The suffix differs from the colour decoder's, so the two outputs of one picture cannot
		// collide.
		const std::string raw = png + ".gray";
		const std::string cmd = "ffmpeg -v error -y -i '" + png + "' -f rawvideo -pix_fmt gray '" + raw + "'";
		if (std::system(cmd.c_str()) != 0)
			return {};
		std::ifstream f(raw, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
	}
} // namespace

TEST(SaveToImage, PicturesDecodeToThePixelsReadBack)
{
	if (std::system("ffmpeg -version > /dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool is not installed");
	// A folder of its own: the suite also runs under several processor models at once.
	const testsupport::TempDir scratch;
	// scratch must outlive every use of dir, so it is a local of the test body.
	const std::filesystem::path dir = scratch.path();

	GSLocalMemory mem;
	std::mt19937 rng(11);
	for (uint32_t i = 0; i < GSLocalMemory::Size / 4; i++)
		mem.vm32()[i] = rng();

	struct Case
	{
		uint32_t psm, bp, bw;
		int w, h, x, y;
	};
	// The second case covers rows 60 to 68 and so crosses the page edge at row 64.
	const Case cases[] = {{PSMCT32, 0, 4, 37, 21, 5, 3}, {PSMCT16, 4096, 2, 64, 9, 0, 60}, {PSMZ24, 100, 1, 8, 8, 0, 0}};
	GSLocalMemory::saveAlphaSeparately = true;
	for (const Case& c : cases)
	{
		const std::string path = (dir / ("psm" + std::to_string(c.psm) + ".bmp")).string();
		ASSERT_TRUE(mem.SaveToImage(path, c.bp, c.bw, c.psm, c.w, c.h, c.x, c.y));
		// The name passed in ends in .bmp, but the pictures are found under .png and _alpha.png.
		const std::string png = path.substr(0, path.size() - 4) + ".png";
		const std::vector<uint8_t> rgb = DecodeRgb24(png);
		const std::vector<uint8_t> alpha = DecodeGray(path.substr(0, path.size() - 4) + "_alpha.png");
		// Asserted before the loops, since they index both vectors by pixel.
		ASSERT_EQ(rgb.size(), static_cast<size_t>(c.w * c.h * 3));
		ASSERT_EQ(alpha.size(), static_cast<size_t>(c.w * c.h));
		const GSPsmInfo& s = GSLocalMemory::PsmTable[c.psm];
		for (int i = 0; i < c.h; i++)
			for (int j = 0; j < c.w; j++)
			{
				const uint32_t v = (mem.*s.readPixel)(c.x + j, c.y + i, c.bp, c.bw);
				const size_t k = static_cast<size_t>(i * c.w + j);
				// Red is the lowest byte of the value and alpha the highest.
				ASSERT_EQ(rgb[3 * k], v & 0xFF);
				ASSERT_EQ(rgb[3 * k + 1], (v >> 8) & 0xFF);
				ASSERT_EQ(rgb[3 * k + 2], (v >> 16) & 0xFF);
				ASSERT_EQ(alpha[k], v >> 24);
			}
	}
	GSLocalMemory::saveAlphaSeparately = false;
	// The folder "missing" was not created, so the file cannot be opened and the call must report
	// failure.
	EXPECT_FALSE(mem.SaveToImage((dir / "missing" / "x.bmp").string(), 0, 1, PSMCT32, 4, 4));
}
