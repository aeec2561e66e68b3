// The game's button atlas: an 8-bit texture of 256 x 64 texels stored as a
// 32-bit image of 128 x 32 words, its CSM1 palette, and its recognition by
// checksum in guest memory.

#include "src/patches/QvPrompts.h"

#include "common/Log.h"

#include "src/QvGameIdentity.h"
#include "src/patches/QvPatchHooks.h"

#include "GS/Memory/GSSwizzle.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace
{
	// The atlas is two pages side by side in either arrangement: 64 x 32 words
	// or 128 x 64 texels each.
	constexpr uint32_t kPageBytes = 8192;
	// Index of each 32-bit word within its page, built at compile time. A page holds 64 x 32 =
	// 2048 words, so the entries count words, not bytes, and fit 16 bits.
	constexpr auto kWordInPage = []() consteval {
		std::array<uint16_t, 64 * 32> t{};
		for (int y = 0; y < 32; ++y)
			for (int x = 0; x < 64; ++x)
				t[static_cast<size_t>(64 * y + x)] = static_cast<uint16_t>(GSSwizzle::InPage(GSSwizzle::Layout32, x, y));
		return t;
	}();
	// The same page seen as 128 x 64 one-byte texels, so these entries are already byte offsets.
	constexpr auto kTexelInPage = []() consteval {
		std::array<uint16_t, 128 * 64> t{};
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 128; ++x)
				t[static_cast<size_t>(128 * y + x)] = static_cast<uint16_t>(GSSwizzle::InPage(GSSwizzle::Layout8, x, y));
		return t;
	}();

	// Scratch byte of word (x', y') of the 32-bit image.
	constexpr uint32_t wordOffset(int x, int y)
	{
		// Word (70, 3) lies in the second page at column 6: 8192 + 4 * kWordInPage[198], since 64
		// * 3 + 6 = 198.
		return kPageBytes * static_cast<uint32_t>(x / 64) + 4u * kWordInPage[static_cast<size_t>(64 * (y % 32) + x % 64)];
	}
	// Scratch byte of texel (x, y) of the 8-bit image.
	constexpr uint32_t texelOffset(int x, int y)
	{
		// Texel (130, 5) lies in the second page at column 2: 8192 + kTexelInPage[642], since 128
		// * 5 + 2 = 642.
		return kPageBytes * static_cast<uint32_t>(x / 128) + kTexelInPage[static_cast<size_t>(128 * (y % 64) + x % 128)];
	}

	// Copy of the game's own atlas, taken at its first match and kept until resetAtlas; both
	// vectors are empty before that.
	std::vector<uint8_t> g_savedData;
	std::vector<uint8_t> g_savedPalette;
	bool g_gameAtlasMatched = false;
	bool g_unknownChecksumsSaid = false;
	int g_formatReports = 0;
} // namespace

// All or nothing: if the whole range does not fit in its guest region, the result is false and out
// is untouched.
bool qvGuestReadBytes(const uint8_t* ram, uint32_t address, void* out, size_t length)
{
	// The length limit comes before the cast to 32 bits. Without it, a length of 4 GiB + 4 would
	// narrow to 4, pass the room check and then copy far too much.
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

// Places the data in page memory as 32-bit words, then reads the same bytes back as 8-bit texels.
// Both layouts cover the same two pages, so the first loop fills every scratch byte the second one
// reads. The last word, (127, 31), comes from data offset 4 * 4095 = 16380.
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

// Exact inverse of qvUnswizzleAtlas: texels go in through the 8-bit layout and words come out
// through the 32-bit one. The two must keep using the same offset functions, or a round trip would
// scramble the image.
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

// Feeding each piece's result into the next gives the same checksum as a single pass. The 1 GiB
// pieces keep the length within uInt, and a length of 0 returns 0.
uint32_t qvCrc32(const uint8_t* bytes, size_t length)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	// zlib takes at most 4 GiB a call.
	while (length > 0)
	{
		const uInt n = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
		crc = crc32(crc, bytes, n);
		bytes += n;
		length -= n;
	}
	return static_cast<uint32_t>(crc);
}

const std::vector<uint8_t>& qvSavedAtlasData() { return g_savedData; }
const std::vector<uint8_t>& qvSavedAtlasPalette() { return g_savedPalette; }

// Expects state.list, state.data and state.res to be filled in, and sets the other fields: shown
// is 0 for the game's own atlas, 1 for one of qvPromptAtlases and -1 for no match, while
// atlasIndex is set only for the second case.
void qvMatchButtonAtlas(uint8_t* ram, uint32_t texture, QvPromptTextureState& state)
{
	state.matched = false;
	state.shown = -1;
	state.atlasIndex = -1;
	const uint32_t L = state.list, D = state.data, R = state.res;
	// These cheap format and range tests come first, so that ordinary textures are not copied and
	// checksummed. The highest data address allowed, 0x1FFBFFF, puts the last of 16384 bytes at
	// 0x1FFFFFE, still within the guest pointer range.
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
		Log::InfoPrintf("[qv] button prompts: the game's button atlas checksums are not known in this build; "
					"no texture is taken for the game's atlas\n");
	}
	// Data and palette must both match, because the same texels with another palette are a
	// different picture.
	if (known && dataCrc == gameData && paletteCrc == gamePalette)
	{
		state.matched = true;
		state.shown = 0;
		if (!g_gameAtlasMatched)
		{
			g_gameAtlasMatched = true;
			Log::InfoPrintf("[qv] button prompts: the game's button atlas matches (texture %08x)\n", texture);
		}
		// Only the first match is saved; later ones find the copy already there.
		if (g_savedData.empty())
		{
			g_savedData = data;
			g_savedPalette = palette;
		}
	}
	else
	{
		const std::vector<QvPromptAtlas>& atlases = qvPromptAtlases();
		// Runs even when the game's checksums are unknown, so an atlas from this list is still
		// recognised. There is no break: if two entries had equal checksums, the later index would
		// win.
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
	// Lookalikes are reported only until the game's atlas has been seen once, and at most four
	// times.
	if (!state.matched && !g_gameAtlasMatched && g_formatReports < 4)
	{
		++g_formatReports;
		Log::InfoPrintf("[qv] button prompts: texture %08x has the button atlas's format but not its data (crc %08x/%08x); "
					"it is left as the game draws it\n",
			texture, dataCrc, paletteCrc);
	}
	if (qvPromptLogOn())
		Log::InfoPrintf("[qv-prompt] texture %08x list %08x data %08x res %08x crc %08x/%08x -> %s\n", texture, L, D, R, dataCrc,
			paletteCrc, state.matched ? "button atlas" : "not the button atlas");
	// The texture already holds one of the prompt atlases, so the flag rule is applied to both
	// flag words, at texture + 44 and at res + 12. The game's own atlas keeps its flags.
	if (state.shown == 1)
	{
		qvGuestWrite32(ram, texture + 44, qvPromptFlagRule(qvGuestRead32(ram, texture + 44)));
		qvGuestWrite32(ram, R + 12, qvPromptFlagRule(qvGuestRead32(ram, R + 12)));
	}
}

QvRgbaImage qvAtlasToRgba()
{
	QvRgbaImage image(kQvAtlasWidth, kQvAtlasHeight);
	// Until a game atlas has been saved, the caller gets the image just as it was constructed, at
	// full size.
	if (g_savedData.size() != kQvAtlasDataBytes || g_savedPalette.size() != kQvAtlasPaletteBytes)
		return image;
	uint8_t texels[kQvAtlasDataBytes];
	qvUnswizzleAtlas(g_savedData.data(), texels);
	// qvPaletteSlot turns the texel's index into its place in the stored palette, whose order
	// differs from the index order under CSM1. The four bytes are copied as stored, alpha
	// included.
	for (size_t n = 0; n < kQvAtlasDataBytes; ++n)
		std::memcpy(&image.pixels[n], g_savedPalette.data() + 4 * qvPaletteSlot(texels[n]), 4);
	return image;
}

namespace qvprompt_detail
{
	// Also clears the once-only log flags, so the next match saves the atlas and reports it
	// afresh. References from qvSavedAtlasData and qvSavedAtlasPalette stay valid but then show
	// empty vectors.
	void resetAtlas()
	{
		g_savedData.clear();
		g_savedPalette.clear();
		g_gameAtlasMatched = false;
		g_unknownChecksumsSaid = false;
		g_formatReports = 0;
	}
} // namespace qvprompt_detail
