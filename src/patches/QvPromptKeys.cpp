// Key pictures: the key bound to a pad button, the picture file that shows
// it, and the square icon with a dark outline that goes into an atlas cell.

#include "src/patches/QvPrompts.h"

#include "common/TextUtil.h"
#include "src/QvSettings.h"
#include "src/QvText.h"
#include "src/input/QvBindings.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

namespace
{
	struct ScancodeName
	{
		int scancode;
		const char* name;
	};
	// Scancodes are USB HID usages; letters, digits and F keys are named by rule.
	constexpr ScancodeName kScancodeNames[] = {
		{39, "keyboard_0"}, {40, "keyboard_return"}, {88, "keyboard_return"}, {41, "keyboard_escape"},
		{42, "keyboard_backspace_icon"}, {43, "keyboard_tab_icon"}, {44, "keyboard_space_icon"},
		{45, "keyboard_minus"}, {46, "keyboard_equals"}, {47, "keyboard_bracket_open"},
		{48, "keyboard_bracket_close"}, {49, "keyboard_slash_back"}, {51, "keyboard_semicolon"},
		{52, "keyboard_apostrophe"}, {53, "keyboard_tilde"}, {54, "keyboard_comma"}, {55, "keyboard_period"},
		{56, "keyboard_slash_forward"}, {57, "keyboard_capslock_icon"}, {70, "keyboard_printscreen"},
		{71, "keyboard_scroll_lock"}, {72, "keyboard_pause"}, {73, "keyboard_insert"}, {74, "keyboard_home"},
		{75, "keyboard_page_up"}, {76, "keyboard_delete"}, {77, "keyboard_end"}, {78, "keyboard_page_down"},
		{79, "keyboard_arrow_right"}, {80, "keyboard_arrow_left"}, {81, "keyboard_arrow_down"},
		{82, "keyboard_arrow_up"}, {83, "keyboard_numlock"}, {87, "keyboard_numpad_plus"}, {224, "keyboard_ctrl"},
		{228, "keyboard_ctrl"}, {225, "keyboard_shift_icon"}, {229, "keyboard_shift_icon"}, {226, "keyboard_alt"},
		{230, "keyboard_alt"},
	};
	// Indexed by the digit of Mouse1 to Mouse5 minus one.
	constexpr const char* kMouseNames[5] = {
		"mouse_left", "mouse_right", "mouse_scroll", "mouse_side_back", "mouse_side_forward"};

	// The bindings are read once, at the first question. A later change to the settings file is
	// not seen until resetKeys.
	bool g_bindingsLoaded = false;
	QvBindingPairs g_bindings;
	bool g_folderKnown = false;
	std::string g_folder;
	// When not empty, it replaces the folder beside the program. File names are appended directly,
	// so it must end with a separator.
	std::string g_folderOverride;

	// Adding a half after the clamp rounds to nearest; 255.5 still truncates to 255, so nothing
	// wraps.
	uint8_t toByte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }
} // namespace

// If several keys are bound to one button, the first in the list is shown. An empty result means
// that none is bound.
std::string qvPromptKeyFor(const std::string& target)
{
	if (!g_bindingsLoaded)
	{
		g_bindings = qvLoadBindings(qvSettingsPath());
		g_bindingsLoaded = true;
	}
	for (const auto& [key, bound] : g_bindings)
		if (TextUtil::EqualNoCase(bound, target))
			return key;
	return {};
}

std::string qvPromptPictureName(const std::string& key)
{
	if (key.empty())
		return {};
	// The length is tested first, so the substring and key[5] are always in range. Mouse6 fails
	// here and falls through to the keyboard names.
	if (key.size() == 6 && TextUtil::EqualNoCase(std::string_view(key).substr(0, 5), "Mouse") && key[5] >= '1' && key[5] <= '5')
		return kMouseNames[key[5] - '1'];
	if (TextUtil::EqualNoCase(key, "WheelUp"))
		return "mouse_scroll_up";
	if (TextUtil::EqualNoCase(key, "WheelDown"))
		return "mouse_scroll_down";
	// SDL returns scancode 0 for a name it does not know. No rule or table row covers 0, so such a
	// key ends at the general picture.
	const int code = static_cast<int>(SDL_GetScancodeFromName(key.c_str()));
	if (code >= 4 && code <= 29)
		return std::string("keyboard_") + static_cast<char>('a' + (code - 4));
	// The digits run from 1 to 9 here, so code 32 gives keyboard_3. Zero follows nine as code 39
	// and therefore has its own table row.
	if (code >= 30 && code <= 38)
		return std::string("keyboard_") + static_cast<char>('1' + (code - 30));
	if (code >= 58 && code <= 69)
		return "keyboard_f" + std::to_string(code - 57);
	for (const ScancodeName& row : kScancodeNames)
		if (row.scancode == code)
			return row.name;
	return "keyboard_any";
}

std::string qvPromptPicturePath()
{
	if (!g_folderOverride.empty())
		return g_folderOverride;
	if (!g_folderKnown)
	{
		char* base = SDL_GetBasePath();
		// SDL may return null for the base path; the folder is then relative to the working
		// directory, and SDL_free accepts null.
		g_folder = std::string(base ? base : "") + "resources/prompts/";
		SDL_free(base);
		g_folderKnown = true;
	}
	return g_folder;
}

bool qvLoadPromptPicture(const std::string& fileName, QvRgbaImage& out)
{
	QvRgbaImage image;
	// Reading into a local image leaves the caller's picture untouched on failure.
	if (!qvReadPngRgba(qvPromptPicturePath() + fileName + ".png", image))
		return false;
	out = std::move(image);
	return true;
}

// Lays a colour over a pixel whose colour is not premultiplied by alpha, hence the division by the
// resulting alpha. Red 200 at alpha 0.5 over opaque black gives red 100 and alpha 255.
void qvBlendPromptPixel(uint8_t* pixel, float red, float green, float blue, float alpha)
{
	const float d = static_cast<float>(pixel[3]) / 255.0f;
	const float out = alpha + (1.0f - alpha) * d;
	// Both layers are fully transparent, and the division below would be by zero.
	if (out <= 0.0f)
	{
		pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
		return;
	}
	const float source[3] = {red, green, blue};
	for (int c = 0; c < 3; ++c)
		pixel[c] = toByte((static_cast<float>(pixel[c]) * d * (1.0f - alpha) + alpha * source[c]) / out);
	pixel[3] = toByte(out * 255.0f);
}

// Averages the source area under each target pixel, weighting partly covered pixels by their
// overlap. Going from 64 to 22, a pixel spans about 2.91 source pixels: the first takes columns 0
// and 1 whole and 0.91 of column 2. Proportions are not kept, so pictures should be square.
QvRgbaImage qvResizePromptPicture(const QvRgbaImage& picture, int side)
{
	QvRgbaImage out(side, side);
	if (side <= 0 || picture.width <= 0 || picture.height <= 0)
		return out;
	const float sx = static_cast<float>(picture.width) / static_cast<float>(side);
	const float sy = static_cast<float>(picture.height) / static_cast<float>(side);
	for (int n = 0; n < side; ++n)
	{
		const float y0 = static_cast<float>(n) * sy, y1 = static_cast<float>(n + 1) * sy;
		// Rounding may put y1 slightly above the height, and ceil would then reach a row that does
		// not exist.
		const int iEnd = std::min(static_cast<int>(std::ceil(y1)), picture.height);
		for (int m = 0; m < side; ++m)
		{
			const float x0 = static_cast<float>(m) * sx, x1 = static_cast<float>(m + 1) * sx;
			const int jEnd = std::min(static_cast<int>(std::ceil(x1)), picture.width);
			float aSum = 0, wSum = 0, rSum = 0, gSum = 0, bSum = 0;
			for (int i = static_cast<int>(y0); i < iEnd; ++i)
			{
				const float wy = std::min(y1, static_cast<float>(i + 1)) - std::max(y0, static_cast<float>(i));
				for (int j = static_cast<int>(x0); j < jEnd; ++j)
				{
					const float w = (std::min(x1, static_cast<float>(j + 1)) - std::max(x0, static_cast<float>(j))) * wy;
					const uint8_t* p = picture.at(j, i);
					const float a = static_cast<float>(p[3]) / 255.0f;
					aSum += a * w;
					wSum += w;
					// Colours are summed times alpha and divided by the alpha sum, so the hidden
					// colour of transparent pixels does not bleed into the edges.
					rSum += static_cast<float>(p[0]) * a * w;
					gSum += static_cast<float>(p[1]) * a * w;
					bSum += static_cast<float>(p[2]) * a * w;
				}
			}
			if (aSum > 0 && wSum > 0)
			{
				uint8_t* o = out.at(m, n);
				o[0] = toByte(rSum / aSum);
				o[1] = toByte(gSum / aSum);
				o[2] = toByte(bSum / aSum);
				o[3] = toByte(std::clamp(aSum / wSum, 0.0f, 1.0f) * 255.0f);
			}
		}
	}
	return out;
}

// Works in three steps: find the silhouette of the picture, paint it dark and one texel larger,
// then lay the scaled picture over it. The order matters, as the outline would otherwise cover the
// key.
QvRgbaImage qvMakePromptIcon(const QvRgbaImage& picture, int side)
{
	const int w = picture.width, h = picture.height;
	QvRgbaImage mask(w, h);
	if (w > 0 && h > 0)
	{
		// Background: near-transparent pixels reached from the border. The fill
		// keeps its own stack, so a large picture cannot exhaust the call stack.
		std::vector<uint8_t> background(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
		std::vector<size_t> stack;
		auto seed = [&](int x, int y) {
			const size_t n = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
			// Pixels are marked before they are pushed, so each enters the stack at most once.
			// Clear areas enclosed by the picture are never reached and stay in the silhouette,
			// which puts the dark colour behind them.
			if (!background[n] && picture.at(x, y)[3] <= 40)
			{
				background[n] = 1;
				stack.push_back(n);
			}
		};
		for (int x = 0; x < w; ++x)
		{
			seed(x, 0);
			seed(x, h - 1);
		}
		for (int y = 0; y < h; ++y)
		{
			seed(0, y);
			seed(w - 1, y);
		}
		while (!stack.empty())
		{
			const size_t n = stack.back();
			stack.pop_back();
			const int x = static_cast<int>(n % static_cast<size_t>(w)), y = static_cast<int>(n / static_cast<size_t>(w));
			if (x > 0)
				seed(x - 1, y);
			if (x + 1 < w)
				seed(x + 1, y);
			if (y > 0)
				seed(x, y - 1);
			if (y + 1 < h)
				seed(x, y + 1);
		}
		for (size_t n = 0; n < background.size(); ++n)
			mask.pixels[n] = background[n] ? 0u : 0xFF000000u;
	}

	QvRgbaImage icon(side, side);
	// One texel is left free on each side for the outline, so a side of 24 holds a picture of 22.
	const int inner = side - 2;
	if (inner <= 0)
		return icon;
	const QvRgbaImage p = qvResizePromptPicture(picture, inner);
	const QvRgbaImage m = qvResizePromptPicture(mask, inner);
	// The picture sits one texel in from the corner, so offset -1,-1 is the mask texel under the
	// icon pixel and the others are its four neighbours. Mask texel 0,0 thus darkens icon pixels
	// 1,1 and 0,1 and 2,1 and 1,0 and 1,2.
	constexpr int kCross[5][2] = {{-1, -2}, {-2, -1}, {-1, -1}, {0, -1}, {-1, 0}};
	for (int y = 0; y < side; ++y)
	{
		for (int x = 0; x < side; ++x)
		{
			float c = 0;
			for (const auto& d : kCross)
			{
				const int mx = x + d[0], my = y + d[1];
				// The strongest neighbour decides, not the sum, so soft edges stay soft where
				// several neighbours overlap.
				if (mx >= 0 && my >= 0 && mx < inner && my < inner)
					c = std::max(c, static_cast<float>(m.at(mx, my)[3]) / 255.0f);
			}
			if (c > 0)
				qvBlendPromptPixel(icon.at(x, y), 14, 14, 18, 0.92f * c);
		}
	}
	for (int i = 0; i < inner; ++i)
	{
		for (int j = 0; j < inner; ++j)
		{
			const uint8_t* s = p.at(j, i);
			if (s[3] != 0)
				qvBlendPromptPixel(icon.at(j + 1, i + 1), s[0], s[1], s[2], static_cast<float>(s[3]) / 255.0f);
		}
	}
	return icon;
}

void qvSetPromptPicturePathForTesting(const std::string& folder) { g_folderOverride = folder; }

namespace qvprompt_detail
{
	// The folder override is not cleared here; it lasts until it is set to an empty string.
	void resetKeys()
	{
		g_bindingsLoaded = false;
		g_bindings.clear();
		g_folderKnown = false;
		g_folder.clear();
	}
} // namespace qvprompt_detail
