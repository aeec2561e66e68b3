// Help texts that name the analog sticks are reworded in the game's own text
// buffer while keys are shown, and written back when the controller returns.

#include "src/patches/QvPrompts.h"

#include "common/Log.h"

#include "src/patches/QvPatchHooks.h"

#include <cstdio>

namespace
{
	// Swaps the stick names in a guest text for the bound movement keys or the word mouse, and can
	// undo it later. qvRewritePromptWords is the entry point: it files each reworded text in
	// g_rewrites under its guest address, and a later call for that address keeps the new words,
	// writes the game's words back or drops a stale record. It returns how much narrower the new
	// text is, which qvMeasurePromptText works out from the font tables in guest memory.
	struct QvPromptRewrite
	{
		std::string gameText;
		std::string rewrittenText;
		float penShift = 0;
	};
	std::unordered_map<uint32_t, QvPromptRewrite> g_rewrites;

	constexpr size_t kTextLimit = 200;

	// The text at address when its 0 byte comes within limit characters and
	// before the end of its region; a text that runs on is not taken.
	bool terminatedText(const uint8_t* ram, uint32_t address, size_t limit, std::string& out)
	{
		out.clear();
		uint32_t room = 0;
		const uint8_t* p = kw2_stubs::guestReadPtr(ram, address, &room);
		if (!p)
			return false;
		// The limit counts the 0 byte too: with a limit of 200 the longest text taken has 199
		// characters.
		for (size_t i = 0; i < limit; ++i)
		{
			if (i >= room)
				return false;
			const char c = static_cast<char>(p[i]);
			if (c == 0)
				return true;
			out += c;
		}
		return false;
	}

	bool writeText(uint8_t* ram, uint32_t address, const std::string& text)
	{
		return qvGuestWriteBytes(ram, address, text.c_str(), text.size() + 1);
	}
} // namespace

float qvMeasurePromptText(const uint8_t* ram, uint32_t font, const std::string& text)
{
	float width = 0;
	if (text.empty())
		return width;
	const uint32_t shift = qvGuestRead32(ram, font + 24);
	const uint32_t mask = qvGuestRead32(ram, font + 20);
	const uint32_t pages = qvGuestRead32(ram, font + 36);
	if (shift > 12 || !qvIsGuestPointer(pages))
		return width;
	for (const char ch : text)
	{
		const uint32_t c = static_cast<uint8_t>(ch);
		if (c < 32)
			continue;
		// Glyph tables start at the space. For 'A' (65) k is 33, so a shift of 4 and a mask of 15
		// give page 2, entry 1. The low half of the entry is the width in 1/256 units: 0x0180 is
		// 1.5.
		const uint32_t k = c - 32;
		const uint32_t page = qvGuestRead32(ram, pages + 4 * (k >> shift));
		if (!qvIsGuestPointer(page))
			continue;
		width += static_cast<float>(qvGuestRead32(ram, page + 4 * (k & mask)) & 0xFFFF) / 256.0f;
	}
	return width;
}

// Keys W, A, S and D give "W A S D keys". One target without a key, or with a name over five
// characters, empties the whole text, and the caller then skips the rewording.
std::string qvMovementKeysText()
{
	constexpr const char* kTargets[4] = {"MoveForward", "StrafeLeft", "MoveBack", "StrafeRight"};
	std::string text;
	for (const char* target : kTargets)
	{
		const std::string key = qvPromptKeyFor(target);
		if (key.empty() || key.size() > 5)
			return {};
		text += key;
		text += ' ';
	}
	return text + "keys";
}

float qvRewritePromptWords(uint8_t* ram, uint32_t textReference, uint32_t font, bool keyboard)
{
	// The controller shown and no text reworded: nothing to write back.
	if (!ram || !qvIsGuestPointer(textReference) || (!keyboard && g_rewrites.empty()))
		return 0;
	const uint32_t S = qvGuestRead32(ram, textReference);
	if (!qvIsGuestPointer(S))
		return 0;
	const uint32_t A = S + 16;

	std::string text;
	if (auto found = g_rewrites.find(A); found != g_rewrites.end())
	{
		const QvPromptRewrite& record = found->second;
		// The record holds only while the buffer still carries our words. If the game has put
		// another text there, nothing is written and the record goes, so a later call can judge
		// the new text afresh.
		if (terminatedText(ram, A, record.rewrittenText.size() + 1, text) && text == record.rewrittenText)
		{
			if (keyboard)
				return record.penShift;
			writeText(ram, A, record.gameText);
		}
		g_rewrites.erase(found);
		return 0;
	}
	if (!keyboard)
		return 0;

	if (!terminatedText(ram, A, kTextLimit, text) || text.size() < 30 || text.find('A') == std::string::npos)
		return 0;
	const struct
	{
		const char* words;
		bool movementKeys;
	} pairs[2] = {{"Right Analog Stick", false}, {"Left Analog Stick", true}};
	for (const auto& pair : pairs)
	{
		const size_t at = text.find(pair.words);
		if (at == std::string::npos)
			continue;
		const std::string replacement = pair.movementKeys ? qvMovementKeysText() : std::string("mouse");
		if (replacement.empty())
			continue;
		std::string rewritten = text;
		rewritten.replace(at, std::char_traits<char>::length(pair.words), replacement);
		// The new text must fit in the bytes of the old one, as what follows the buffer is not
		// ours. "W A S D keys" (12) fits in place of "Left Analog Stick" (17); four five-letter
		// keys (28) do not.
		if (rewritten.size() > text.size())
			continue;
		const float shift = qvMeasurePromptText(ram, font, text) - qvMeasurePromptText(ram, font, rewritten);
		writeText(ram, A, rewritten);
		if (qvPromptLogOn())
			Log::InfoPrintf("[qv-prompt] words: \"%s\" -> \"%s\" (pen +%.1f)\n", text.c_str(), rewritten.c_str(),
				static_cast<double>(shift));
		g_rewrites[A] = QvPromptRewrite{text, rewritten, shift};
		return shift;
	}
	return 0;
}

namespace qvprompt_detail
{
	void resetWords() { g_rewrites.clear(); }
} // namespace qvprompt_detail
