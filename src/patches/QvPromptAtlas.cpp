// The game's button atlas: an 8-bit texture of 256 x 64 texels stored as a
// 32-bit image of 128 x 32 words, its CSM1 palette, and its recognition by
// checksum in guest memory.

#include "src/patches/QvPrompts.h"

#include "src/QvGameIdentity.h"
#include "src/patches/QvPatchHooks.h"

#include <cstdio>
#include <cstring>

namespace
{
	// Shared by the 32-bit and the 8-bit arrangement.
	constexpr uint8_t kBlock[4][8] = {
		{0, 1, 4, 5, 16, 17, 20, 21},
		{2, 3, 6, 7, 18, 19, 22, 23},
		{8, 9, 12, 13, 24, 25, 28, 29},
		{10, 11, 14, 15, 26, 27, 30, 31},
	};
	// Word index inside a 256-byte block.
	constexpr uint8_t kColumn32[8][8] = {
		{0, 1, 4, 5, 8, 9, 12, 13},
		{2, 3, 6, 7, 10, 11, 14, 15},
		{16, 17, 20, 21, 24, 25, 28, 29},
		{18, 19, 22, 23, 26, 27, 30, 31},
		{32, 33, 36, 37, 40, 41, 44, 45},
		{34, 35, 38, 39, 42, 43, 46, 47},
		{48, 49, 52, 53, 56, 57, 60, 61},
		{50, 51, 54, 55, 58, 59, 62, 63},
	};
	// Byte index inside a 256-byte block: rows 0 to 7, the second half of the
	// block repeats them 128 bytes on.
	constexpr uint8_t kColumn8Top[8][16] = {
		{0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54},
		{8, 12, 24, 28, 40, 44, 56, 60, 10, 14, 26, 30, 42, 46, 58, 62},
		{33, 37, 49, 53, 1, 5, 17, 21, 35, 39, 51, 55, 3, 7, 19, 23},
		{41, 45, 57, 61, 9, 13, 25, 29, 43, 47, 59, 63, 11, 15, 27, 31},
		{96, 100, 112, 116, 64, 68, 80, 84, 98, 102, 114, 118, 66, 70, 82, 86},
		{104, 108, 120, 124, 72, 76, 88, 92, 106, 110, 122, 126, 74, 78, 90, 94},
		{65, 69, 81, 85, 97, 101, 113, 117, 67, 71, 83, 87, 99, 103, 115, 119},
		{73, 77, 89, 93, 105, 109, 121, 125, 75, 79, 91, 95, 107, 111, 123, 127},
	};

	constexpr uint32_t column8(int row, int col)
	{
		return row < 8 ? kColumn8Top[row][col] : kColumn8Top[row - 8][col] + 128u;
	}

	// Scratch byte of word (x', y') of the 32-bit image.
	constexpr uint32_t wordOffset(int x, int y)
	{
		return 256u * (32u * static_cast<uint32_t>(x / 64) + kBlock[(y / 8) % 4][(x / 8) % 8]) + 4u * kColumn32[y % 8][x % 8];
	}
	// Scratch byte of texel (x, y) of the 8-bit image.
	constexpr uint32_t texelOffset(int x, int y)
	{
		return 256u * (32u * static_cast<uint32_t>(x / 128) + kBlock[(y / 16) % 4][(x / 16) % 8]) + column8(y % 16, x % 16);
	}

	std::vector<uint8_t> g_savedData;
	std::vector<uint8_t> g_savedPalette;
	bool g_gameAtlasMatched = false;
	bool g_unknownChecksumsSaid = false;
	int g_formatReports = 0;
} // namespace

bool qvGuestReadBytes(const uint8_t* ram, uint32_t address, void* out, size_t length)
{
	const uint8_t* p = length <= 0x2000000 ? qvGuestBytes(ram, address, static_cast<uint32_t>(length)) : nullptr;
	if (!p)
		return false;
	std::memcpy(out, p, length);
	return true;
}

bool qvGuestWriteBytes(uint8_t* ram, uint32_t address, const void* bytes, size_t length)
{
	const uint8_t* p = length <= 0x2000000 ? qvGuestBytes(ram, address, static_cast<uint32_t>(length)) : nullptr;
	if (!p)
		return false;
	std::memcpy(const_cast<uint8_t*>(p), bytes, length);
	return true;
}

uint16_t qvGuestRead16(const uint8_t* ram, uint32_t address)
{
	uint16_t v = 0;
	if (const uint8_t* p = qvGuestBytes(ram, address, 2))
		std::memcpy(&v, p, 2);
	return v;
}

void qvUnswizzleAtlas(const uint8_t* data, uint8_t* texels)
{
	uint8_t scratch[kQvAtlasDataBytes];
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 128; ++x)
			std::memcpy(scratch + wordOffset(x, y), data + 4 * (128 * y + x), 4);
	for (int y = 0; y < kQvAtlasHeight; ++y)
		for (int x = 0; x < kQvAtlasWidth; ++x)
			texels[kQvAtlasWidth * y + x] = scratch[texelOffset(x, y)];
}

void qvSwizzleAtlas(const uint8_t* texels, uint8_t* data)
{
	uint8_t scratch[kQvAtlasDataBytes];
	for (int y = 0; y < kQvAtlasHeight; ++y)
		for (int x = 0; x < kQvAtlasWidth; ++x)
			scratch[texelOffset(x, y)] = texels[kQvAtlasWidth * y + x];
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 128; ++x)
			std::memcpy(data + 4 * (128 * y + x), scratch + wordOffset(x, y), 4);
}

uint32_t qvCrc32(const uint8_t* bytes, size_t length)
{
	static const std::array<uint32_t, 256> table = [] {
		std::array<uint32_t, 256> t{};
		for (uint32_t n = 0; n < 256; ++n)
		{
			uint32_t c = n;
			for (int k = 0; k < 8; ++k)
				c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
			t[n] = c;
		}
		return t;
	}();
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < length; ++i)
		crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
	return crc ^ 0xFFFFFFFFu;
}

const std::vector<uint8_t>& qvSavedAtlasData() { return g_savedData; }
const std::vector<uint8_t>& qvSavedAtlasPalette() { return g_savedPalette; }

void qvMatchButtonAtlas(uint8_t* ram, uint32_t texture, QvPromptTextureState& state)
{
	state.matched = false;
	state.shown = -1;
	state.atlasIndex = -1;
	const uint32_t L = state.list, D = state.data, R = state.res;
	if (qvGuestRead32(ram, L + 4) != 1024 || qvGuestRead32(ram, texture + 32) != 1 ||
		qvGuestRead32(ram, texture + 48) != 0x20080 || D < 0x100000 || D > 0x1FFBFFF || R < 0xFFBF0 || R > 0x1FFFBEF ||
		qvGuestRead8(ram, R + 4) != 0x40)
		return;

	std::vector<uint8_t> data(kQvAtlasDataBytes), palette(kQvAtlasPaletteBytes);
	if (!qvGuestReadBytes(ram, D, data.data(), data.size()) || !qvGuestReadBytes(ram, R + 16, palette.data(), palette.size()))
		return;
	const uint32_t dataCrc = qvCrc32(data.data(), data.size());
	const uint32_t paletteCrc = qvCrc32(palette.data(), palette.size());

	uint32_t gameData = 0, gamePalette = 0;
	const bool known = qvButtonAtlasChecksums(gameData, gamePalette);
	if (!known && !g_unknownChecksumsSaid)
	{
		g_unknownChecksumsSaid = true;
		std::printf("[qv] button prompts: the game's button atlas checksums are not known in this build; "
					"no texture is taken for the game's atlas\n");
	}
	if (known && dataCrc == gameData && paletteCrc == gamePalette)
	{
		state.matched = true;
		state.shown = 0;
		if (!g_gameAtlasMatched)
		{
			g_gameAtlasMatched = true;
			std::printf("[qv] button prompts: the game's button atlas matches (texture %08x)\n", texture);
		}
		if (g_savedData.empty())
		{
			g_savedData = data;
			g_savedPalette = palette;
		}
	}
	else
	{
		const std::vector<QvPromptAtlas>& atlases = qvPromptAtlases();
		for (size_t i = 0; i < atlases.size(); ++i)
		{
			if (atlases[i].dataCrc == dataCrc && atlases[i].paletteCrc == paletteCrc)
			{
				state.matched = true;
				state.shown = 1;
				state.atlasIndex = static_cast<int32_t>(i);
			}
		}
	}
	if (!state.matched && !g_gameAtlasMatched && g_formatReports < 4)
	{
		++g_formatReports;
		std::printf("[qv] button prompts: texture %08x has the button atlas's format but not its data (crc %08x/%08x); "
					"it is left as the game draws it\n",
			texture, dataCrc, paletteCrc);
	}
	if (qvPromptLogOn())
		std::printf("[qv-prompt] texture %08x list %08x data %08x res %08x crc %08x/%08x -> %s\n", texture, L, D, R, dataCrc,
			paletteCrc, state.matched ? "button atlas" : "not the button atlas");
	if (state.shown == 1)
	{
		qvGuestWrite32(ram, texture + 44, qvPromptFlagRule(qvGuestRead32(ram, texture + 44)));
		qvGuestWrite32(ram, R + 12, qvPromptFlagRule(qvGuestRead32(ram, R + 12)));
	}
}

QvRgbaImage qvAtlasToRgba()
{
	QvRgbaImage image(kQvAtlasWidth, kQvAtlasHeight);
	if (g_savedData.size() != kQvAtlasDataBytes || g_savedPalette.size() != kQvAtlasPaletteBytes)
		return image;
	uint8_t texels[kQvAtlasDataBytes];
	qvUnswizzleAtlas(g_savedData.data(), texels);
	for (size_t n = 0; n < kQvAtlasDataBytes; ++n)
		std::memcpy(&image.pixels[n], g_savedPalette.data() + 4 * qvPaletteSlot(texels[n]), 4);
	return image;
}

namespace qvprompt_detail
{
	void resetAtlas()
	{
		g_savedData.clear();
		g_savedPalette.clear();
		g_gameAtlasMatched = false;
		g_unknownChecksumsSaid = false;
		g_formatReports = 0;
	}
} // namespace qvprompt_detail
