#pragma once
// Keyboard and mouse button prompts: the game's button atlas is recognised in
// guest memory and swapped for a key atlas composed from the bindings, and
// texts that name the analog sticks are reworded while keys are shown.

#include "runtime/R5900Context.h"
#include "runtime/RecompiledFunction.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class QvRuntimeLink;

// An RGBA picture: bytes R, G, B, A in memory, straight alpha.
struct QvRgbaImage
{
	int32_t width = 0;
	int32_t height = 0;
	std::vector<uint32_t> pixels;

	QvRgbaImage() = default;
	QvRgbaImage(int32_t w, int32_t h)
		: width(w), height(h), pixels(static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0), 0u)
	{
	}
	uint8_t* at(int x, int y) { return reinterpret_cast<uint8_t*>(&pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]); }
	const uint8_t* at(int x, int y) const
	{
		return reinterpret_cast<const uint8_t*>(&pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]);
	}
};

constexpr int kQvAtlasWidth = 256;
constexpr int kQvAtlasHeight = 64;
constexpr size_t kQvAtlasDataBytes = 16384;
constexpr size_t kQvAtlasPaletteBytes = 1024;
constexpr int kQvPromptGlyphs = 20;

// Palette position of texel value i in the GS's CSM1 order: bits 3 and 4
// exchanged, so the mapping is its own inverse.
constexpr uint8_t qvPaletteSlot(uint32_t i)
{
	return static_cast<uint8_t>((i & 0xE7) | ((i & 0x08) << 1) | ((i & 0x10) >> 1));
}

struct QvPromptTextureState
{
	uint32_t list = 0;
	uint32_t data = 0;
	uint32_t res = 0;
	bool matched = false;
	int32_t shown = -1;     // -1 unknown, 0 the game's atlas, 1 a key atlas
	int32_t atlasIndex = -1; // into the composed-atlas table
};

struct QvPromptCell
{
	int32_t x = 0, y = 0, width = 0, height = 0;
	bool operator==(const QvPromptCell&) const = default;
};

struct QvPromptAtlas
{
	std::array<QvPromptCell, kQvPromptGlyphs> cells{};
	std::array<bool, kQvPromptGlyphs> present{};
	std::vector<uint8_t> data;    // guest layout
	std::vector<uint8_t> palette; // stored (CSM1) order
	uint32_t dataCrc = 0;
	uint32_t paletteCrc = 0;
};

struct QvPromptScheduleEntry
{
	double time = 0;
	bool keyboard = false;
};

// Bulk guest copies that never reach past the end of the 32 MiB image; false
// (and nothing copied) when the span does not fit.
bool qvGuestReadBytes(const uint8_t* ram, uint32_t address, void* out, size_t length);
bool qvGuestWriteBytes(uint8_t* ram, uint32_t address, const void* bytes, size_t length);
uint16_t qvGuestRead16(const uint8_t* ram, uint32_t address);

// The atlas texture and its recognition.
void qvUnswizzleAtlas(const uint8_t* data, uint8_t* texels);
void qvSwizzleAtlas(const uint8_t* texels, uint8_t* data);
uint32_t qvCrc32(const uint8_t* bytes, size_t length);
void qvMatchButtonAtlas(uint8_t* ram, uint32_t texture, QvPromptTextureState& state);
QvRgbaImage qvAtlasToRgba();
// The game's own atlas as first recognised; empty until then.
const std::vector<uint8_t>& qvSavedAtlasData();
const std::vector<uint8_t>& qvSavedAtlasPalette();
// A flag word of the texture or its resource after a key atlas is written.
constexpr uint32_t qvPromptFlagRule(uint32_t v) { return (v & 2) ? (v & 3) : 3u; }

// PNG files as RGBA pictures, through libpng.
bool qvReadPngRgba(const std::string& path, QvRgbaImage& out, std::string* error = nullptr);
bool qvWritePngRgba(const std::string& path, const QvRgbaImage& image);

// Key pictures and icons.
std::string qvPromptKeyFor(const std::string& target);
std::string qvPromptPictureName(const std::string& key);
std::string qvPromptPicturePath();
bool qvLoadPromptPicture(const std::string& fileName, QvRgbaImage& out);
QvRgbaImage qvResizePromptPicture(const QvRgbaImage& picture, int side);
QvRgbaImage qvMakePromptIcon(const QvRgbaImage& picture, int side);
void qvBlendPromptPixel(uint8_t* pixel, float red, float green, float blue, float alpha);

// Word rewriting.
float qvRewritePromptWords(uint8_t* ram, uint32_t textReference, uint32_t font, bool keyboard);
float qvMeasurePromptText(const uint8_t* ram, uint32_t font, const std::string& text);
std::string qvMovementKeysText();

// Composition.
extern const std::array<const char*, kQvPromptGlyphs> QvPromptButtonNames;
QvPromptAtlas qvComposePromptAtlas(const std::array<QvPromptCell, kQvPromptGlyphs>& cells,
	const std::array<bool, kQvPromptGlyphs>& present);
void qvQuantizeAtlas(const QvRgbaImage& image, uint8_t* texels, std::array<uint32_t, 256>& palette);
std::vector<QvPromptAtlas>& qvPromptAtlases();

// The hook on the game's text-draw function.
void qvInstallPromptHooks(QvRuntimeLink* runtime);
void qvPromptGlyphHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvApplyPromptAtlas(uint8_t* ram, uint32_t font);
void qvReadPromptCells(const uint8_t* ram, uint32_t font, std::array<QvPromptCell, kQvPromptGlyphs>& cells,
	std::array<bool, kQvPromptGlyphs>& present);
bool qvPromptsUseKeyboard();
bool qvPromptLogOn();
const std::unordered_map<uint32_t, QvPromptTextureState>& qvPromptTextureStates();

// Tests start each case from a fresh process state: switches, caches, the
// saved atlas, the composed atlases and the message counters.
void qvResetPromptsForTesting();
void qvSetPromptPicturePathForTesting(const std::string& folder);
void qvSetPromptClockForTesting(double (*secondsSinceStart)());
namespace qvprompt_detail
{
	void resetAtlas();
	void resetKeys();
	void resetWords();
} // namespace qvprompt_detail
