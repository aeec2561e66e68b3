/*
 * Checks the way from a button to its picture: the bindings give a key, the key gives a picture
 * name, the PNG reader loads that picture, and resizing, blending and outlining turn it into an
 * icon. Most tests call a single step with small inputs whose results can be worked out by hand.
 * Pixels are 32-bit words with red in the low byte and alpha, not premultiplied, in the high byte.
 * Files are read from the fixture's folder, except where the pictures in the source tree are
 * themselves being tested.
 */
#include "QvPromptTestSupport.h"

#include "support/ToolSkip.h"

#include <SDL.h>

#include <fstream>
#include <set>

using namespace qvprompttest;

namespace
{
	std::vector<uint8_t> pixel(const QvRgbaImage& image, int x, int y)
	{
		const uint8_t* p = image.at(x, y);
		return {p[0], p[1], p[2], p[3]};
	}
	using Px = std::vector<uint8_t>;

	// The colour is written with alpha first and red last: 0xFF4080C0 is red 0xC0, green 0x80,
	// blue 0x40, opaque.
	QvRgbaImage solid(int w, int h, uint32_t colour)
	{
		QvRgbaImage image(w, h);
		for (uint32_t& p : image.pixels)
			p = colour;
		return image;
	}
} // namespace

using PromptKeys = PromptFixture;

TEST_F(PromptKeys, PictureNames)
{
	// Key names match in any case, and left and right modifiers share one picture. A name without
	// its own picture, such as Mouse6 or Keypad 7, falls back to keyboard_any, but an empty name
	// stays empty, so that an unbound button is not shown as some key.
	const std::pair<const char*, const char*> cases[] = {
		{"", ""},
		{"Mouse1", "mouse_left"},
		{"mouse3", "mouse_scroll"},
		{"MOUSE5", "mouse_side_forward"},
		{"Mouse0", "keyboard_any"},
		{"Mouse6", "keyboard_any"},
		{"wheelup", "mouse_scroll_up"},
		{"WheelDown", "mouse_scroll_down"},
		{"A", "keyboard_a"},
		{"Z", "keyboard_z"},
		{"1", "keyboard_1"},
		{"0", "keyboard_0"},
		{"F1", "keyboard_f1"},
		{"F10", "keyboard_f10"},
		{"F12", "keyboard_f12"},
		{"Left Shift", "keyboard_shift_icon"},
		{"Right Shift", "keyboard_shift_icon"},
		{"Right Ctrl", "keyboard_ctrl"},
		{"Left Alt", "keyboard_alt"},
		{"Space", "keyboard_space_icon"},
		{"Return", "keyboard_return"},
		{"Keypad Enter", "keyboard_return"},
		{"Keypad +", "keyboard_numpad_plus"},
		{"`", "keyboard_tilde"},
		{"\\", "keyboard_slash_back"},
		{"Up", "keyboard_arrow_up"},
		{"PageDown", "keyboard_page_down"},
		{"Keypad 7", "keyboard_any"},
		{"NoSuchKey", "keyboard_any"},
	};
	for (const auto& [key, name] : cases)
		EXPECT_EQ(qvPromptPictureName(key), name) << key;
}

TEST_F(PromptKeys, EveryPictureNameHasAPictureThatLoads)
{
	std::set<std::string> names;
	// SDL returns an empty string for codes without a name; those are left out, as an empty name
	// has no picture to load.
	for (int code = 1; code < SDL_NUM_SCANCODES; ++code)
		if (const char* key = SDL_GetScancodeName(static_cast<SDL_Scancode>(code)); key && *key)
			names.insert(qvPromptPictureName(key));
	for (const char* key : {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5", "WheelUp", "WheelDown"})
		names.insert(qvPromptPictureName(key));
	// The set merges keys that share a picture, so this counts distinct pictures. Adding or
	// removing a mapping means changing the number along with the files.
	EXPECT_EQ(names.size(), 91u);
	qvSetPromptPicturePathForTesting(std::string(BRONTAL_SOURCE_DIR) + "/resources/prompts/");
	for (const std::string& name : names)
	{
		QvRgbaImage picture;
		EXPECT_TRUE(qvLoadPromptPicture(name, picture)) << name;
		EXPECT_GT(picture.width, 0) << name;
	}
}

TEST_F(PromptKeys, KeysComeFromTheFirstBindingOfTheTargetAnyCase)
{
	// Both of the first two lines bind the same button; the earlier one wins although its target
	// is in lower case.
	bindings("Q=cross\nE=Cross\nMouse2=R3\n");
	EXPECT_EQ(qvPromptKeyFor("Cross"), "Q");
	EXPECT_EQ(qvPromptKeyFor("r3"), "Mouse2");
	EXPECT_EQ(qvPromptKeyFor("L1"), "");
	// A failed lookup is remembered as well: L1 had no key when first asked, so the new binding
	// goes unseen.
	bindings("Z=L1\n");
	EXPECT_EQ(qvPromptKeyFor("L1"), "") << "kept from the first lookup";
}

TEST_F(PromptKeys, BlendIsStraightAlphaOver)
{
	struct Case
	{
		Px dst;
		float r, g, b, a;
		Px expected;
	};
	// In the last case the alpha is 0.5 + 0.502 * 0.5 = 0.751, stored as 192. Red is 200 * 0.251 /
	// 0.751, about 67, and blue 200 * 0.5 / 0.751, about 133. The first case has a total alpha of
	// 0, which must not lead to a division by it.
	const Case cases[] = {
		{{0, 0, 0, 0}, 200, 100, 50, 0.0f, {0, 0, 0, 0}},
		{{0, 0, 0, 0}, 200, 100, 50, 0.5f, {200, 100, 50, 128}},
		{{10, 20, 30, 255}, 210, 120, 230, 0.5f, {110, 70, 130, 255}},
		{{100, 100, 100, 255}, 0, 0, 0, 1.0f, {0, 0, 0, 255}},
		{{200, 0, 0, 128}, 0, 0, 200, 0.5f, {67, 0, 133, 192}},
	};
	for (const Case& c : cases)
	{
		Px p = c.dst;
		qvBlendPromptPixel(p.data(), c.r, c.g, c.b, c.a);
		EXPECT_EQ(p, c.expected) << c.a;
	}
}

TEST_F(PromptKeys, ResizeAveragesByCoverageAndAlpha)
{
	QvRgbaImage picture(2, 2);
	// Reduced to one pixel, the alpha is the mean of 255, 0, 0 and 255, rounded to 128. The colour
	// is weighted by alpha and stays pure red; a plain mean would mix in green.
	picture.pixels = {0xFF0000FFu, 0x0000FF00u, 0x0000FF00u, 0xFF0000FFu}; // red opaque, transparent green
	const QvRgbaImage one = qvResizePromptPicture(picture, 1);
	EXPECT_EQ(pixel(one, 0, 0), (Px{255, 0, 0, 128})) << "transparent pixels add no colour";
	// Even at the same size, transparent pixels lose their hidden colour and become 0.
	const QvRgbaImage same = qvResizePromptPicture(picture, 2);
	EXPECT_EQ(same.pixels, (std::vector<uint32_t>{0xFF0000FFu, 0, 0, 0xFF0000FFu}));
	// A picture that is not square is stretched over the whole result, with no transparent margin
	// left.
	const QvRgbaImage grown = qvResizePromptPicture(solid(3, 1, 0xFF102030u), 4);
	for (uint32_t p : grown.pixels)
		EXPECT_EQ(p, 0xFF102030u);
}

TEST_F(PromptKeys, AnOpaquePictureGetsAnOutlineRingWithBareCorners)
{
	// An icon of side 24 holds the picture at 22 x 22, leaving one pixel on each side for the
	// outline. A corner pixel touches the key only diagonally and therefore stays clear.
	const QvRgbaImage icon = qvMakePromptIcon(solid(48, 48, 0xFF4080C0u), 24);
	ASSERT_EQ(icon.width, 24);
	for (int y = 0; y < 24; ++y)
		for (int x = 0; x < 24; ++x)
		{
			const bool corner = (x == 0 || x == 23) && (y == 0 || y == 23);
			const bool inside = x >= 1 && x <= 22 && y >= 1 && y <= 22;
			const Px expected = corner ? Px{0, 0, 0, 0} : inside ? Px{0xC0, 0x80, 0x40, 255} : Px{14, 14, 18, 235};
			EXPECT_EQ(pixel(icon, x, y), expected) << x << "," << y;
		}
}

TEST_F(PromptKeys, AHoleInsideTheKeyKeepsTheOutlineMask)
{
	// A transparent border, an opaque ring and a transparent hole in its middle.
	QvRgbaImage picture(48, 48);
	for (int y = 8; y < 40; ++y)
		for (int x = 8; x < 40; ++x)
			if (x < 16 || x >= 32 || y < 16 || y >= 32)
				picture.pixels[static_cast<size_t>(48 * y + x)] = 0xFFFFFFFFu;
	// Coordinates scale by 22 / 48 and move by 1. The hole from 16 to 32 lands at about 8.3 to
	// 15.7, so (12, 12) lies inside it, while the ring starts near 4.7 and covers (7, 12). The
	// hole is not connected to the border, so it does not count as background.
	const QvRgbaImage icon = qvMakePromptIcon(picture, 24);
	EXPECT_EQ(pixel(icon, 12, 12), (Px{14, 14, 18, 235})) << "the hole shows the outline colour";
	EXPECT_EQ(pixel(icon, 1, 1), (Px{0, 0, 0, 0})) << "the border stays clear";
	EXPECT_EQ(pixel(icon, 7, 12), (Px{255, 255, 255, 255}));

	// A large picture that is all background: the fill runs without recursion.
	const QvRgbaImage clear = qvMakePromptIcon(QvRgbaImage(1000, 1000), 24);
	for (uint32_t p : clear.pixels)
		EXPECT_EQ(p, 0u);
}

TEST_F(PromptKeys, PngReadsWhatFfmpegWritesAndRefusesBrokenFiles)
{
	const std::string folder = (dir.path() / "prompts").string() + "/";
	QvRgbaImage image;
	ASSERT_TRUE(qvLoadPromptPicture("mouse_left", image));
	EXPECT_EQ(image.width, 32);
	EXPECT_EQ(pixel(image, 10, 10), (Px{240, 40, 40, 255}));
	EXPECT_EQ(pixel(image, 1, 1), (Px{0, 0, 0, 0}));

	const std::vector<uint8_t> good = testsupport::readBytes(folder + "mouse_left.png");
	auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
		std::ofstream(folder + name + ".png", std::ios::binary)
			.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	};
	std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
	std::vector<uint8_t> flipped = good;
	flipped[good.size() / 2] ^= 0x5A;
	// Headers with their checksum mended, so that only the size refuses them.
	auto sized = [&](uint32_t w, uint32_t h) {
		// In a PNG the header chunk's type starts at byte 12, the big-endian width and height at
		// 16, and its checksum at 29. That checksum covers the 4 type bytes and 13 data bytes,
		// hence 17.
		std::vector<uint8_t> b = good;
		const uint8_t be[8] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
			uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
		std::memcpy(b.data() + 16, be, 8);
		const uint32_t crc = qvCrc32(b.data() + 12, 17);
		const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
		std::memcpy(b.data() + 29, c, 4);
		return b;
	};
	// One picture is extreme in a single direction with few pixels; the other is just one column
	// beyond 4096 x 4096.
	const std::vector<uint8_t> huge = sized(65536, 1), wide = sized(4097, 4096);
	std::vector<uint8_t> garbage(64, 0x42);
	write("cut", cut);
	write("flipped", flipped);
	write("huge", huge);
	write("wide", wide);
	write("garbage", garbage);
	write("empty", {});
	// The odd size serves as a marker: a reader that touched its output before failing would
	// change the width.
	image = QvRgbaImage(3, 3);
	for (const char* name : {"cut", "flipped", "huge", "wide", "garbage", "empty", "missing"})
	{
		EXPECT_FALSE(qvLoadPromptPicture(name, image)) << name;
		EXPECT_EQ(image.width, 3) << "the out picture is untouched: " << name;
	}

	std::string why;
	EXPECT_FALSE(qvReadPngRgba(folder + "wide.png", image, &why));
	EXPECT_NE(why.find("too large"), std::string::npos) << why;

	if (!testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool is not installed");
	const std::string made = folder + "made.png", raw = folder + "made.rgba";
	// At 37 pixels of 3 bytes a row is 111 bytes long, so code that assumes rows aligned to 4
	// would fail. The file has no alpha channel, and the comparison requires the reader to fill in
	// the same alpha as ffmpeg.
	ASSERT_EQ(testsupport::run("ffmpeg -v error -y -f lavfi -i testsrc=size=37x19 -frames:v 1 -pix_fmt rgb24 " + made).exitCode, 0);
	ASSERT_EQ(testsupport::run("ffmpeg -v error -y -i " + made + " -f rawvideo -pix_fmt rgba " + raw).exitCode, 0);
	ASSERT_TRUE(qvLoadPromptPicture("made", image));
	ASSERT_EQ(image.width, 37);
	ASSERT_EQ(image.height, 19);
	const std::vector<uint8_t> expected = testsupport::readBytes(raw);
	ASSERT_EQ(expected.size(), image.pixels.size() * 4);
	EXPECT_EQ(std::memcmp(expected.data(), image.pixels.data(), expected.size()), 0);
}
