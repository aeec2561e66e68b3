/*
 * Checks how a key atlas is made: qvQuantizeAtlas reduces a 256 x 64 picture to a palette and
 * texel indices, and qvComposePromptAtlas draws key pictures into the game's atlas and quantises
 * the result. The compose tests first let qvMatchButtonAtlas save the game's atlas, since
 * composition starts from that copy. Results are turned back into pixels through the unswizzle and
 * the palette order, then compared with the icon, the game's picture or the dumped file. Palette
 * entry 0 is kept for transparent texels, and checksums of 0 mark an atlas into which nothing was
 * drawn.
 */
#include "QvPromptTestSupport.h"

#include "support/ToolSkip.h"

#include <set>

using namespace qvprompttest;

namespace
{
	// Atlas data is stored in swizzled order, so it has to be unswizzled before a texel can be
	// addressed as 256 * y + x.
	std::vector<uint8_t> texelsOf(const QvPromptAtlas& atlas)
	{
		std::vector<uint8_t> t(kQvAtlasDataBytes);
		qvUnswizzleAtlas(atlas.data.data(), t.data());
		return t;
	}
	// The composed atlas as pixels: texel colours from the stored palette.
	QvRgbaImage pictureOf(const QvPromptAtlas& atlas)
	{
		QvRgbaImage image(256, 64);
		const std::vector<uint8_t> t = texelsOf(atlas);
		for (size_t n = 0; n < t.size(); ++n)
			std::memcpy(&image.pixels[n], atlas.palette.data() + 4 * qvPaletteSlot(t[n]), 4);
		return image;
	}
	// Distance from pixel p to palette entry e: squared colour differences weighted by p's alpha,
	// plus 1.5 times the squared alpha difference. At alpha 128 a red difference of 10 costs 100 *
	// 128 / 255, about 50, while an alpha difference of 10 costs 150. The quantiser has to rank
	// entries the same way, because the test below compares exact indices.
	double cost(uint32_t p, uint32_t e)
	{
		const double a = p >> 24, ea = e >> 24;
		const double dr = double(p & 0xFF) - (e & 0xFF), dg = double((p >> 8) & 0xFF) - ((e >> 8) & 0xFF),
					 db = double((p >> 16) & 0xFF) - ((e >> 16) & 0xFF);
		return (dr * dr + dg * dg + db * db) * a / 255.0 + (a - ea) * (a - ea) * 1.5;
	}

	struct PromptCompose : PromptFixture
	{
		std::array<QvPromptCell, kQvPromptGlyphs> cells{};
		std::array<bool, kQvPromptGlyphs> present{};
		void SetUp() override
		{
			PromptFixture::SetUp();
			QvPromptTextureState state{kList, kData, kRes};
			qvMatchButtonAtlas(ram, kTexture, state);
			ASSERT_TRUE(state.matched);
			for (int i = 0; i < kQvPromptGlyphs; ++i)
			{
				cells[size_t(i)] = cellOf(i);
				present[size_t(i)] = true;
			}
			// Drops the lines logged by the match, so that a test reads just what its own
			// composition prints.
			output();
		}
	};
} // namespace

TEST(PromptQuantize, OneColourIsOneBox)
{
	QvRgbaImage image(256, 64);
	// Every third pixel is white with alpha 0. If its colour counted, a second box would appear in
	// the palette.
	for (size_t n = 0; n < image.pixels.size(); ++n)
		image.pixels[n] = n % 3 ? 0x80336699u : 0x00FFFFFFu; // transparent pixels of any colour are index 0
	std::vector<uint8_t> texels(kQvAtlasDataBytes);
	std::array<uint32_t, 256> palette{};
	qvQuantizeAtlas(image, texels.data(), palette);
	EXPECT_EQ(palette[0], 0u);
	EXPECT_EQ(palette[1], 0x80336699u);
	for (size_t j = 2; j < 256; ++j)
		EXPECT_EQ(palette[j], 0u) << j;
	for (size_t n = 0; n < texels.size(); ++n)
		ASSERT_EQ(texels[n], n % 3 ? 1 : 0) << n;
}

TEST(PromptQuantize, ManyColoursGive255BoxesAndEachTexelTheCheapestEntry)
{
	std::mt19937 rng(9);
	QvRgbaImage image(256, 64);
	// About one pixel in eight is fully transparent; the others have an alpha from 64 to 255. No
	// box can therefore average down to alpha 0, which the check on the palette relies on.
	for (uint32_t& p : image.pixels)
		p = (rng() % 8 == 0) ? 0u : ((rng() & 0x00FFFFFFu) | ((64 + rng() % 192) << 24));
	std::vector<uint8_t> texels(kQvAtlasDataBytes);
	std::array<uint32_t, 256> palette{};
	qvQuantizeAtlas(image, texels.data(), palette);
	EXPECT_EQ(palette[0], 0u);
	for (size_t j = 1; j < 256; ++j)
		EXPECT_NE(palette[j] >> 24, 0u) << "box " << j;
	for (size_t n = 0; n < texels.size(); ++n)
	{
		const uint32_t p = image.pixels[n];
		if (!(p >> 24))
		{
			ASSERT_EQ(texels[n], 0);
			continue;
		}
		// The search starts at 1 because entry 0 is reserved. The strict comparison keeps the
		// lowest index on a tie, and the quantiser must settle ties alike.
		size_t best = 1;
		for (size_t j = 2; j < 256; ++j)
			if (cost(p, palette[j]) < cost(p, palette[best]))
				best = j;
		ASSERT_EQ(texels[n], best) << n;
	}

	// Fewer colours than boxes: one box per colour, then no split scores.
	QvRgbaImage few(256, 64);
	// The factors run from 0 to 39, and 39 * 5 = 195 still fits in a byte. Nothing carries into
	// the next channel, so there are exactly 40 distinct opaque colours, expected in entries 1 to
	// 40.
	for (size_t n = 0; n < few.pixels.size(); ++n)
		few.pixels[n] = 0xFF000000u | static_cast<uint32_t>(n % 40) * 0x010305u;
	qvQuantizeAtlas(few, texels.data(), palette);
	std::set<uint32_t> colours(palette.begin() + 1, palette.begin() + 41);
	EXPECT_EQ(colours.size(), 40u);
	EXPECT_EQ(palette[41], 0u);
	for (size_t n = 0; n < few.pixels.size(); ++n)
		ASSERT_EQ(palette[texels[n]], few.pixels[n]);
}

TEST_F(PromptCompose, CrossBoundToSpaceShowsTheSpacePictureCentredInItsCell)
{
	// Only Cross is bound, so one composition covers both a replaced button and buttons that keep
	// their picture.
	bindings("Space=Cross\n");
	const QvPromptAtlas atlas = qvComposePromptAtlas(cells, present);
	const std::string out = output();
	EXPECT_NE(out.find("no picture for Triangle (no key bound in resources/prompts), keeping the controller button"),
		std::string::npos)
		<< out;
	ASSERT_EQ(atlas.data.size(), kQvAtlasDataBytes);
	ASSERT_EQ(atlas.palette.size(), kQvAtlasPaletteBytes);
	EXPECT_EQ(atlas.dataCrc, qvCrc32(atlas.data.data(), atlas.data.size()));
	EXPECT_EQ(atlas.paletteCrc, qvCrc32(atlas.palette.data(), atlas.palette.size()));
	EXPECT_EQ(atlas.cells, cells);

	QvRgbaImage expectedIcon;
	ASSERT_TRUE(qvLoadPromptPicture("keyboard_space_icon", expectedIcon));
	expectedIcon = qvMakePromptIcon(expectedIcon, 22);
	const QvRgbaImage picture = pictureOf(atlas);
	const QvRgbaImage game = qvAtlasToRgba();
	const QvPromptCell c = cellOf(0); // 22 x 24: the icon's side is 22, one row clear above and below
	for (int y = c.y; y < c.y + c.height; ++y)
		for (int x = c.x; x < c.x + c.width; ++x)
		{
			const uint8_t* got = picture.at(x, y);
			// The two spare rows must come out transparent; otherwise remains of the controller
			// button would show around the smaller icon.
			if (y == c.y || y == c.y + c.height - 1)
			{
				EXPECT_EQ(got[3], 0) << x << "," << y;
				continue;
			}
			const uint8_t* want = expectedIcon.at(x - c.x, y - c.y - 1);
			// The colours passed through a shared palette of 255 entries, so an exact match cannot
			// be expected.
			for (int ch = 0; ch < 4; ++ch)
				EXPECT_NEAR(got[ch], want[ch], 12) << x << "," << y << " channel " << ch;
		}
	// Unbound buttons keep the game's icons, within the quantiser's rounding.
	const QvPromptCell t = cellOf(1);
	// Counts the channels that differ by more than 24; a single one fails the test.
	int off = 0;
	for (int y = t.y; y < t.y + t.height; ++y)
		for (int x = t.x; x < t.x + t.width; ++x)
			for (int ch = 0; ch < 4; ++ch)
				off += std::abs(int(picture.at(x, y)[ch]) - int(game.at(x, y)[ch])) > 24;
	EXPECT_EQ(off, 0);
}

TEST_F(PromptCompose, NoDrawableGlyphGivesTheGameAtlasWithoutChecksums)
{
	// With nothing to draw, the game's bytes come back unchanged instead of being quantised again.
	present.fill(false);
	QvPromptAtlas atlas = qvComposePromptAtlas(cells, present);
	EXPECT_EQ(atlas.data, gameData);
	EXPECT_EQ(atlas.palette, gamePalette);
	EXPECT_EQ(atlas.dataCrc, 0u);
	EXPECT_EQ(atlas.paletteCrc, 0u);
	// Cells under 10 texels and buttons without a picture draw nothing either.
	present.fill(true);
	for (QvPromptCell& c : cells)
		c.height = 9;
	atlas = qvComposePromptAtlas(cells, present);
	EXPECT_EQ(atlas.dataCrc, 0u);
	// This key's picture name is keyboard_any, for which the test folder has no file. A key is
	// kept from its first lookup, so the reset comes before the next composition.
	bindings("Keypad 7=Cross\n");
	qvResetPromptsForTesting();
	qvSetPromptPicturePathForTesting((dir.path() / "prompts").string() + "/");
	output();
	EXPECT_EQ(qvComposePromptAtlas(cells, present).dataCrc, 0u);
	EXPECT_NE(output().find("no picture for Cross (keyboard_any in resources/prompts)"), std::string::npos);
}

TEST_F(PromptCompose, TheDumpIsTheUnswizzledAtlasAsFfmpegDecodesIt)
{
	const std::string dump = (dir.path() / "atlas.png").string();
	envsw::set("QV_PROMPT_DUMP", dump.c_str());
	// The old content is no valid PNG, so the read below succeeds only if composing replaced the
	// file.
	testsupport::writeFile(dump, "stale");
	const QvPromptAtlas atlas = qvComposePromptAtlas(cells, present);
	envsw::unset("QV_PROMPT_DUMP");
	QvRgbaImage read;
	ASSERT_TRUE(qvReadPngRgba(dump, read)) << "each composition overwrites the file";
	const QvRgbaImage expected = pictureOf(atlas);
	EXPECT_EQ(read.pixels, expected.pixels);

	// The checks above used the project's own PNG reader. An independent decoder also catches a
	// mistake that writer and reader share.
	if (!testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool is not installed");
	const std::string raw = (dir.path() / "atlas.rgba").string();
	ASSERT_EQ(testsupport::run("ffmpeg -v error -y -i " + dump + " -f rawvideo -pix_fmt rgba " + raw).exitCode, 0);
	const std::vector<uint8_t> decoded = testsupport::readBytes(raw);
	// memcmp needs equal sizes, so a short decode has to stop the test here.
	ASSERT_EQ(decoded.size(), expected.pixels.size() * 4);
	EXPECT_EQ(std::memcmp(decoded.data(), expected.pixels.data(), decoded.size()), 0);
}
