// The hook on the game's text-draw function: it keeps the font's button atlas
// showing keys or controller buttons as the input calls for, rewords stick
// names and shifts the pen, then forwards (to the ultrawide hook when that
// sits on the same function).

#include "src/patches/QvPrompts.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "common/TextUtil.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/QvText.h"
#include "src/input/QvInputState.h"
#include "src/patches/QvPatchHooks.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace
{
	bool g_enabled = true;
	bool g_log = false;
	// -1 follows the device in use, 0 forces the controller and 1 the keyboard. A schedule
	// overrides all three.
	int g_mode = -1;
	std::vector<QvPromptScheduleEntry> g_schedule;
	RecompiledFunction g_previous = nullptr;

	int g_announced = -1;
	// Keyed by the guest address of the texture. Unmatched textures are kept too, so that they are
	// not examined at every draw.
	std::unordered_map<uint32_t, QvPromptTextureState> g_textures;
	uint32_t g_lastTexture = 0;
	// Points into g_textures, so it must be set to null whenever that map is cleared.
	QvPromptTextureState* g_lastState = nullptr;
	std::set<uint32_t> g_loggedFonts;
	double (*g_clock)() = nullptr;

	double secondsSinceStart()
	{
		return g_clock ? g_clock() : static_cast<double>(SDL_GetTicks64()) / 1000.0;
	}

	// Where 32-byte samples of the texels and the palette are compared.
	constexpr size_t kPlaces[3] = {0, 8192, 16352};
	constexpr size_t kPalettePlaces[2] = {0, 992};
	static_assert(kPlaces[2] + 32 <= kQvAtlasDataBytes && kPalettePlaces[1] + 32 <= kQvAtlasPaletteBytes);

	// The copies through memcpy allow any alignment. The differences are gathered with OR and
	// tested once, as this runs several times for a draw.
	bool same32(const uint8_t* a, const uint8_t* b)
	{
		uint64_t x[4], y[4];
		std::memcpy(x, a, 32);
		std::memcpy(y, b, 32);
		return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
	}

	// Five samples of the texture against what was last written into it, read
	// where the texels and the palette lie: each is one span of guest memory,
	// as the atlas was written whole.
	bool stillAsWritten(const uint8_t* ram, const QvPromptTextureState& state, const std::vector<uint8_t>& data,
		const std::vector<uint8_t>& palette)
	{
		const uint8_t* texels = qvGuestBytes(ram, state.data, kQvAtlasDataBytes);
		const uint8_t* colours = qvGuestBytes(ram, state.res + 16, kQvAtlasPaletteBytes);
		// An unreadable span counts as changed, which sends the caller back to matching the
		// texture.
		if (!texels || !colours)
			return false;
		for (const size_t at : kPlaces)
			if (!same32(texels + at, data.data() + at))
				return false;
		for (const size_t at : kPalettePlaces)
			if (!same32(colours + at, palette.data() + at))
				return false;
		return true;
	}

	// The state of the texture drawn last: most draws use the one font. The
	// map's elements stay where they are while others are added.
	QvPromptTextureState& textureState(uint32_t texture)
	{
		if (!g_lastState || g_lastTexture != texture)
		{
			g_lastState = &g_textures[texture];
			g_lastTexture = texture;
		}
		return *g_lastState;
	}

	// Cells of absent glyphs are not compared, because the cell reader leaves them unset.
	bool sameLayout(const QvPromptAtlas& atlas, const std::array<QvPromptCell, kQvPromptGlyphs>& cells,
		const std::array<bool, kQvPromptGlyphs>& present)
	{
		for (size_t k = 0; k < kQvPromptGlyphs; ++k)
		{
			if (atlas.present[k] != present[k])
				return false;
			if (present[k] && !(atlas.cells[k] == cells[k]))
				return false;
		}
		return true;
	}

	// The glyph word of code k, or 0 when its page is not in guest memory.
	bool glyphWord(const uint8_t* ram, uint32_t pages, uint32_t shift, uint32_t mask, uint32_t k, uint32_t& word)
	{
		// A two-level table: the high bits of k choose the page, the masked low bits the word in
		// it. With shift 4 and mask 15, code 19 is word 3 of page 1. The word is returned through
		// the reference, success as the result.
		const uint32_t page = qvGuestRead32(ram, pages + 4 * (k >> shift));
		if (!qvIsGuestPointer(page))
			return false;
		word = qvGuestRead32(ram, page + 4 * (k & mask));
		return true;
	}
} // namespace

bool qvPromptLogOn() { return g_log; }
const std::unordered_map<uint32_t, QvPromptTextureState>& qvPromptTextureStates() { return g_textures; }

bool qvPromptsUseKeyboard()
{
	if (g_schedule.empty())
		return g_mode == -1 ? qvUsingKeyboardMouse() : g_mode == 1;
	const double now = secondsSinceStart();
	// Before the first entry is due the answer is keyboard. The last due entry in list order wins,
	// so times should ascend: with 5:pad and 10:kbm, second 3 gives keyboard, second 7 controller
	// and second 12 keyboard.
	bool keyboard = true;
	for (const QvPromptScheduleEntry& e : g_schedule)
		if (e.time <= now)
			keyboard = e.keyboard;
	return keyboard;
}

void qvReadPromptCells(const uint8_t* ram, uint32_t font, std::array<QvPromptCell, kQvPromptGlyphs>& cells,
	std::array<bool, kQvPromptGlyphs>& present)
{
	present.fill(false);
	const uint32_t pages = qvGuestRead32(ram, font + 36);
	const uint32_t info = qvGuestRead32(ram, font + 48);
	const uint32_t shift = qvGuestRead32(ram, font + 24);
	const uint32_t mask = qvGuestRead32(ram, font + 20);
	// A font whose pointers or shift are implausible yields no buttons at all. The bound also
	// keeps the shift within the width of the word, where a larger one would be undefined.
	if (!qvIsGuestPointer(pages) || !qvIsGuestPointer(info) || shift > 12)
		return;
	for (uint32_t k = 0; k < kQvPromptGlyphs; ++k)
	{
		uint32_t word = 0;
		// Only words with 1 in the top four bits name a cell. The next twelve bits index 12-byte
		// records, so 0x10030000 means the record at info + 36.
		if (!glyphWord(ram, pages, shift, mask, k, word) || (word >> 28) != 1)
			continue;
		const uint32_t entry = info + 12 * ((word >> 16) & 0xFFF);
		const int32_t x = qvGuestRead16(ram, entry + 4), y = qvGuestRead16(ram, entry + 6);
		const int32_t w = qvGuestRead8(ram, entry + 8), h = qvGuestRead8(ram, entry + 9);
		// Empty cells and cells reaching outside the atlas count as absent. The composer relies on
		// this when it draws.
		if (w == 0 || h == 0 || x + w > kQvAtlasWidth || y + h > kQvAtlasHeight)
			continue;
		cells[k] = QvPromptCell{x, y, w, h};
		present[k] = true;
	}
}

// Runs before each hooked draw, so the usual path must stay short: find the texture's state, check
// that its addresses and samples still hold, and return if the wanted mode is already shown.
// Matching, composing and writing happen only after a change.
void qvApplyPromptAtlas(uint8_t* ram, uint32_t font)
{
	const uint32_t T = qvGuestRead32(ram, font + 68);
	if (!qvIsGuestPointer(T))
		return;
	const uint32_t L = qvGuestRead32(ram, T + 40), R = qvGuestRead32(ram, T + 16);
	if (!qvIsGuestPointer(L) || !qvIsGuestPointer(R))
		return;
	const uint32_t D = qvGuestRead32(ram, L);
	QvPromptTextureState& state = textureState(T);
	const bool keyboard = qvPromptsUseKeyboard();

	bool settled = false;
	if (state.list == L && state.data == D && state.res == R)
	{
		// A texture found not to be the button atlas is left alone until one of its addresses
		// changes.
		if (!state.matched)
			return;
		// At -1 it is not known which picture the texels hold, for example after a write through
		// another texture sharing them. There is nothing to compare with, so the match is kept and
		// the atlas written below.
		if (state.shown < 0)
			settled = true;
		else
		{
			const std::vector<QvPromptAtlas>& atlases = qvPromptAtlases();
			const bool composed = state.shown == 1 && state.atlasIndex >= 0 && size_t(state.atlasIndex) < atlases.size();
			const std::vector<uint8_t>& data = composed ? atlases[size_t(state.atlasIndex)].data : qvSavedAtlasData();
			const std::vector<uint8_t>& palette = composed ? atlases[size_t(state.atlasIndex)].palette : qvSavedAtlasPalette();
			// If a buffer has the wrong size, the samples could be read past its end, so the
			// comparison is skipped and the state kept.
			settled = data.size() != kQvAtlasDataBytes || palette.size() != kQvAtlasPaletteBytes ||
					  stillAsWritten(ram, state, data, palette);
		}
	}
	if (!settled)
	{
		// The addresses changed or the game loaded over the texels, so all earlier knowledge is
		// dropped before matching again.
		state = QvPromptTextureState{L, D, R, false, -1, -1};
		qvMatchButtonAtlas(ram, T, state);
		if (!state.matched)
			return;
	}

	const int mode = keyboard ? 1 : 0;
	if (mode != g_announced)
	{
		g_announced = mode;
		Log::InfoPrintf("[qv] button prompts: %s\n", keyboard ? "keyboard and mouse" : "controller");
	}
	if (mode == state.shown)
		return;

	if (keyboard)
	{
		std::array<QvPromptCell, kQvPromptGlyphs> cells{};
		std::array<bool, kQvPromptGlyphs> present{};
		qvReadPromptCells(ram, font, cells, present);
		std::vector<QvPromptAtlas>& atlases = qvPromptAtlases();
		int index = -1;
		for (size_t i = 0; i < atlases.size(); ++i)
			if (sameLayout(atlases[i], cells, present))
				index = static_cast<int>(i);
		if (index < 0)
		{
			// Composing reads pictures and quantises, so it is done once per cell layout and the
			// result is kept. The reference below is taken only after the push, which may move the
			// elements.
			atlases.push_back(qvComposePromptAtlas(cells, present));
			index = static_cast<int>(atlases.size() - 1);
		}
		const QvPromptAtlas& atlas = atlases[size_t(index)];
		qvGuestWriteBytes(ram, D, atlas.data.data(), atlas.data.size());
		qvGuestWriteBytes(ram, R + 16, atlas.palette.data(), atlas.palette.size());
		state.atlasIndex = index;
		if (g_log)
			Log::InfoPrintf("[qv-prompt] applied atlas %d to texture %08x (data %08x res %08x)\n", index, T, D, R);
	}
	else
	{
		qvGuestWriteBytes(ram, D, qvSavedAtlasData().data(), qvSavedAtlasData().size());
		qvGuestWriteBytes(ram, R + 16, qvSavedAtlasPalette().data(), qvSavedAtlasPalette().size());
	}
	// The flag word is kept both in the texture and in its resource, and both go through the same
	// rule after the texels and palette are written.
	qvGuestWrite32(ram, T + 44, qvPromptFlagRule(qvGuestRead32(ram, T + 44)));
	qvGuestWrite32(ram, R + 12, qvPromptFlagRule(qvGuestRead32(ram, R + 12)));
	state.shown = mode;
	// Textures that share these texels are written again when next drawn.
	for (auto& [address, other] : g_textures)
		if (address != T && other.matched && other.data == D)
			other.shown = -1;
}

// On entry A0 holds the style, A1 the text reference, A2 the font and f12 the pen position. The
// atlas and the words are changed before forwarding, so that the draw already uses them.
void qvPromptGlyphHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// Calls for any other address are passed on untouched.
	if (ctx->pc != qvWord(61))
		return g_previous(rdram, ctx, runtime);
	const uint32_t font = qvLow(ctx, GPR_A2);
	const bool valid = qvIsGuestPointer(font);
	if (g_enabled && valid)
	{
		qvApplyPromptAtlas(rdram, font);
		const bool keyboard = qvPromptsUseKeyboard();
		const float shift = qvRewritePromptWords(rdram, qvLow(ctx, GPR_A1), font, keyboard);
		if (shift != 0.0f)
		{
			const uint32_t style = qvLow(ctx, GPR_A0);
			const float scale = qvIsGuestPointer(style) ? qvGuestReadFloat(rdram, style) : 1.0f;
			// The shift is in unscaled font units: 6 units at a scale of 0.5 move the pen by 3.
			// Without a valid style the scale is 1.
			ctx->f[12] = ctx->f[12] + scale * shift;
		}
	}
	if (g_log && g_enabled && valid)
	{
		const uint32_t ref = qvLow(ctx, GPR_A1);
		const uint32_t S = qvIsGuestPointer(ref) ? qvGuestRead32(rdram, ref) : 0;
		if (qvIsGuestPointer(S))
		{
			const std::string text = qvGuestText(rdram, S + 16, 2);
			const uint32_t code = text.size() == 1 ? static_cast<uint8_t>(text[0]) : 0;
			// A one-character text with code 32 to 51 stands for glyph 0 to 19. Each font is
			// logged once, or the log would grow with every draw.
			if (code >= 32 && code <= 51)
			{
				const uint32_t texture = qvGuestRead32(rdram, font + 68);
				const auto it = g_textures.find(texture);
				const bool button = it != g_textures.end() && it->second.matched;
				if (g_loggedFonts.insert(font).second)
					Log::InfoPrintf("[qv-prompt] single glyph %u font %08x texture %08x button=%d\n", code - 32, font, texture,
						button ? 1 : 0);
			}
		}
	}
	g_previous(rdram, ctx, runtime);
}

void qvInstallPromptHooks(QvRuntimeLink*)
{
	g_log = envsw::present("QV_PROMPT_LOG");
	g_enabled = qvSettings().buttonPromptsAuto;
	// The environment can switch the prompts off but not on against the setting. The hook is
	// installed either way and then merely forwards.
	if (!envsw::onUnlessZero("QV_PROMPTS"))
		g_enabled = false;
	if (envsw::present("QV_PROMPT_MODE"))
		g_mode = envsw::isWord("QV_PROMPT_MODE", "kbm", true) ? 1 : envsw::isWord("QV_PROMPT_MODE", "pad", true) ? 0 : -1;
	if (const auto schedule = envsw::value("QV_PROMPT_SCHEDULE"))
	{
		size_t start = 0;
		// Reads items such as "0:pad,5:kbm" into {0, controller} and {5, keyboard}; strtod stops
		// at the colon. Items without a colon are skipped, and any word but kbm means controller.
		// The start always moves past the comma, so the loop ends.
		while (start <= schedule->size())
		{
			size_t comma = schedule->find(',', start);
			if (comma == std::string::npos)
				comma = schedule->size();
			const std::string item = schedule->substr(start, comma - start);
			start = comma + 1;
			const size_t colon = item.find(':');
			if (item.empty() || colon == std::string::npos)
				continue;
			g_schedule.push_back({std::strtod(item.c_str(), nullptr), TextUtil::EqualNoCase(item.substr(colon + 1), "kbm")});
		}
	}
	const bool ok = qvInstallHook(nullptr, qvWord(61), qvPromptGlyphHook, g_previous);
	Log::InfoPrintf("[qv] prompt hooks: %s\n", ok ? "installed" : "FAILED");
}

void qvSetPromptClockForTesting(double (*clock)()) { g_clock = clock; }

void qvResetPromptsForTesting()
{
	g_enabled = true;
	g_log = false;
	g_mode = -1;
	g_schedule.clear();
	g_previous = nullptr;
	g_announced = -1;
	g_textures.clear();
	// Cleared with the map it points into. g_lastTexture may keep its value, because textureState
	// tests this pointer first.
	g_lastState = nullptr;
	g_loggedFonts.clear();
	g_clock = nullptr;
	qvPromptAtlases().clear();
	qvprompt_detail::resetAtlas();
	qvprompt_detail::resetKeys();
	qvprompt_detail::resetWords();
}
