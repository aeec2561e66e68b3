/*
 * Checks the pieces that recognise the game's button atlas in guest memory: first the checksum,
 * texel swizzle, palette order and flag rule, then qvMatchButtonAtlas as a whole. The fixture
 * tests plant a texture in ram, pass its addresses in a QvPromptTextureState and read the verdict
 * from that state, the log and the saved atlas. Saved data, composed atlases and report counts
 * live outside the state, so a verdict can depend on earlier calls in the same test. Reading
 * output() empties the log, so an assertion on it covers what was printed since the previous read.
 */
#include "QvPromptTestSupport.h"

#include "GS/Memory/GSLocalMemory.h"

#include <zlib.h>

using namespace qvprompttest;

namespace
{
	size_t count(const std::string& s, const std::string& what)
	{
		size_t n = 0;
		for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
			++n;
		return n;
	}
} // namespace

TEST(PromptAtlas, Crc32EqualsZlib)
{
	std::mt19937 rng(3);
	// Length 0 matters because an empty vector may hand over a null pointer; zlib's answer for
	// that is 0.
	for (size_t length : {size_t(0), size_t(1), size_t(3), size_t(1024), size_t(16384), size_t(40000)})
	{
		std::vector<uint8_t> bytes(length);
		for (uint8_t& b : bytes)
			b = static_cast<uint8_t>(rng());
		EXPECT_EQ(qvCrc32(bytes.data(), length), crc32(0L, bytes.data(), static_cast<uInt>(length))) << length;
	}
}

TEST(PromptAtlas, SwizzleIsTheGsLayoutOf32BitWordsReadAs8BitTexels)
{
	std::mt19937 rng(7);
	std::vector<uint8_t> data(kQvAtlasDataBytes);
	for (uint8_t& b : data)
		b = static_cast<uint8_t>(rng());
	auto mem = std::make_unique<GSLocalMemory>();
	const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
	const GSPsmInfo& t8 = GSLocalMemory::PsmTable[PSMT8];
	// 128 x 32 words of 4 bytes and 256 x 64 texels of one byte are the same 16384 bytes. The last
	// two arguments below are the buffer's base and its width in units of 64 pixels, so 2 goes
	// with 128 and 4 with 256.
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 128; ++x)
		{
			uint32_t word;
			std::memcpy(&word, data.data() + 4 * (128 * y + x), 4);
			((*mem).*c32.writePixel)(x, y, word, 0, 2);
		}
	std::vector<uint8_t> texels(kQvAtlasDataBytes);
	qvUnswizzleAtlas(data.data(), texels.data());
	for (int y = 0; y < 64; ++y)
		for (int x = 0; x < 256; ++x)
			ASSERT_EQ(texels[static_cast<size_t>(256 * y + x)], ((*mem).*t8.readPixel)(x, y, 0, 4)) << x << "," << y;

	std::vector<uint8_t> back(kQvAtlasDataBytes);
	qvSwizzleAtlas(texels.data(), back.data());
	EXPECT_EQ(back, data);
	// Running the inverse pair in the other order as well shows that neither direction loses or
	// doubles a byte.
	qvSwizzleAtlas(data.data(), back.data());
	qvUnswizzleAtlas(back.data(), texels.data());
	EXPECT_EQ(texels, data) << "linear texels survive the way there and back";
}

TEST(PromptAtlas, PaletteOrderExchangesBitsThreeAndFour)
{
	EXPECT_EQ(qvPaletteSlot(0x08), 0x10);
	EXPECT_EQ(qvPaletteSlot(0x10), 0x08);
	// 0xE9 is 1110 1001: bit 3 is set and bit 4 clear, so exchanging them gives 1111 0001, which
	// is 0xF1.
	EXPECT_EQ(qvPaletteSlot(0xE9), 0xF1);
	for (uint32_t i = 0; i < 256; ++i)
	{
		EXPECT_EQ(qvPaletteSlot(qvPaletteSlot(i)), i);
		if (((i >> 3) & 1) == ((i >> 4) & 1))
		{
			EXPECT_EQ(qvPaletteSlot(i), i);
		}
	}
}

TEST(PromptAtlas, FlagRule)
{
	// In these cases the result is 2 exactly where the low two bits are binary 10, as in 0x12, and
	// 3 otherwise.
	const uint32_t cases[][2] = {{0x10, 3}, {0x12, 2}, {0x7, 3}, {0x2, 2}, {0x3, 3}, {0, 3}};
	for (const auto& c : cases)
		EXPECT_EQ(qvPromptFlagRule(c[0]), c[1]) << c[0];
}

using PromptRecognition = PromptFixture;

TEST_F(PromptRecognition, EachFormatCheckRefusesSilently)
{
	struct Mutation
	{
		const char* what;
		// Address 0 means that no guest word is changed and the case differs in the state's
		// addresses instead.
		uint32_t address;
		uint32_t value;
		uint32_t list, data, res;
	};
	// The high addresses are refused although their blocks end exactly at 0x2000000: 0x1FFC000 +
	// 0x4000 for the data, and 0x1FFFBF0 + 16 + 0x400 for the palette.
	const Mutation cases[] = {
		{"list size", kList + 4, 1023, kList, kData, kRes},
		{"texture kind", kTexture + 32, 2, kList, kData, kRes},
		{"texture format", kTexture + 48, 0x20081, kList, kData, kRes},
		{"resource kind", kRes + 4, 0x41, kList, kData, kRes},
		{"data too low", 0, 0, kList, 0xFFFFC, kRes},
		{"data too high", 0, 0, kList, 0x1FFC000, kRes},
		{"res too low", 0, 0, kList, kData, 0xFFBEF},
		{"res too high", 0, 0, kList, kData, 0x1FFFBF0},
	};
	for (const Mutation& m : cases)
	{
		// Planting again undoes the previous case's change. The kind byte is then set at the
		// case's own resource address, so that a moved resource is refused for its address and not
		// its kind.
		plantTexture(kTexture, kList, kData, kRes);
		ram[m.res + 4] = 0x40;
		if (m.address)
		{
			// The kind is a single byte; put32 would overwrite the three bytes after it too.
			if (m.address == kRes + 4)
				ram[m.address] = static_cast<uint8_t>(m.value);
			else
				put32(m.address, m.value);
		}
		QvPromptTextureState state{m.list, m.data, m.res};
		qvMatchButtonAtlas(ram, kTexture, state);
		EXPECT_FALSE(state.matched) << m.what;
		EXPECT_EQ(state.shown, -1) << m.what;
		EXPECT_EQ(output(), "") << m.what;
	}
	EXPECT_TRUE(qvSavedAtlasData().empty());
}

TEST_F(PromptRecognition, TheGameAtlasMatchesAndIsSavedOnceOtherDataIsReportedFourTimes)
{
	// One changed bit keeps the format intact but breaks the checksum, which is the case that gets
	// reported. Six attempts give four lines because the reports are capped.
	ram[kData + 100] ^= 1;
	for (int i = 0; i < 6; ++i)
	{
		QvPromptTextureState state{kList, kData, kRes};
		qvMatchButtonAtlas(ram, kTexture, state);
		EXPECT_FALSE(state.matched);
	}
	EXPECT_EQ(count(output(), "has the button atlas's format but not its data"), 4u);
	EXPECT_TRUE(qvSavedAtlasData().empty());

	ram[kData + 100] ^= 1;
	QvPromptTextureState state{kList, kData, kRes};
	qvMatchButtonAtlas(ram, kTexture, state);
	EXPECT_TRUE(state.matched);
	EXPECT_EQ(state.shown, 0);
	// Index -1 with shown 0 stands for the game's own atlas, which has no entry among the composed
	// ones.
	EXPECT_EQ(state.atlasIndex, -1);
	EXPECT_EQ(get32(kTexture + 44), 0x10u) << "the game's atlas keeps its flags";
	EXPECT_EQ(qvSavedAtlasData(), gameData);
	EXPECT_EQ(qvSavedAtlasPalette(), gamePalette);
	qvMatchButtonAtlas(ram, kTexture, state);
	std::string out = output();
	EXPECT_EQ(count(out, "the game's button atlas matches (texture 00410000)"), 1u) << out;

	// Once the game's atlas has been seen, other data is no longer reported,
	// and the saved copy is not replaced.
	ram[kData + 5] ^= 0xFF;
	qvMatchButtonAtlas(ram, kTexture, state);
	EXPECT_FALSE(state.matched);
	EXPECT_EQ(output(), "");
	EXPECT_EQ(qvSavedAtlasData(), gameData);

	// The saved atlas as a picture: each texel's colour from its CSM1 slot.
	const QvRgbaImage picture = qvAtlasToRgba();
	ASSERT_EQ(picture.width, 256);
	ASSERT_EQ(picture.height, 64);
	// The odd step samples varying columns from row to row instead of the same few.
	for (size_t n = 0; n < kQvAtlasDataBytes; n += 37)
	{
		uint32_t expected;
		std::memcpy(&expected, gamePalette.data() + 4 * qvPaletteSlot(gameTexels[n]), 4);
		EXPECT_EQ(picture.pixels[n], expected) << n;
	}
}

TEST_F(PromptRecognition, AComposedAtlasIsKnownAgainAndGetsItsFlagsRewritten)
{
	QvPromptAtlas composed;
	composed.data.assign(kQvAtlasDataBytes, 0x21);
	composed.palette.assign(kQvAtlasPaletteBytes, 0x43);
	composed.dataCrc = qvCrc32(composed.data.data(), composed.data.size());
	composed.paletteCrc = qvCrc32(composed.palette.data(), composed.palette.size());
	// Entries 1 and 2 carry equal checksums, so the index found shows which way ties are settled.
	qvPromptAtlases().push_back(QvPromptAtlas{});
	qvPromptAtlases().push_back(composed);
	qvPromptAtlases().push_back(composed);
	std::memcpy(ram + kData, composed.data.data(), kQvAtlasDataBytes);
	std::memcpy(ram + kRes + 16, composed.palette.data(), kQvAtlasPaletteBytes);
	// By the flag rule 0x7 becomes 3, so the check below sees a real rewrite, unlike the game's
	// atlas, which keeps its 0x10.
	put32(kTexture + 44, 0x7);
	QvPromptTextureState state{kList, kData, kRes};
	qvMatchButtonAtlas(ram, kTexture, state);
	EXPECT_TRUE(state.matched);
	EXPECT_EQ(state.shown, 1);
	EXPECT_EQ(state.atlasIndex, 2) << "the last entry with the checksums wins";
	EXPECT_EQ(get32(kTexture + 44), 3u);
	EXPECT_EQ(get32(kRes + 12), 2u);
}

TEST_F(PromptRecognition, UnknownChecksumsMatchNothingAndSaySoOnce)
{
	// The planted atlas is the genuine one here, so it fails to match just because there is
	// nothing to compare it with.
	qvSetButtonAtlasChecksumsForTesting(false);
	for (int i = 0; i < 3; ++i)
	{
		QvPromptTextureState state{kList, kData, kRes};
		qvMatchButtonAtlas(ram, kTexture, state);
		EXPECT_FALSE(state.matched);
	}
	EXPECT_EQ(count(output(), "checksums are not known"), 1u);
	EXPECT_TRUE(qvSavedAtlasData().empty());
}
