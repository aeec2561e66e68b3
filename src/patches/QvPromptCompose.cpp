// Key atlases: the game's atlas with each bound button's cell redrawn as its
// key, quantised back to 255 colours by median cut, swizzled and checksummed
// so that the recognition knows it again in guest memory.

#include "src/patches/QvPrompts.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// The index is the glyph number that the cells and present arrays use too. A null entry has no
// button to look up, so qvComposePromptAtlas leaves that glyph's cell as the game drew it. The
// names are compared with the bound targets, ignoring case.
const std::array<const char*, kQvPromptGlyphs> QvPromptButtonNames = {
	"Cross", "Triangle", "Square", "Circle", nullptr, nullptr, "Up", "Down", "L1", "L2",
	"L3", "R1", "R2", "R3", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

namespace
{
	// Texture states refer to these by index, so atlases are only appended while states exist;
	// removing or reordering one would make a state compare its texture with the wrong atlas.
	std::vector<QvPromptAtlas> g_atlases;

	struct ColourEntry
	{
		uint8_t c[4]; // R, G, B, A
		uint64_t count;
	};
	// A half-open range of entries with the sum of their pixel counts. The boxes together cover
	// each entry exactly once.
	struct Box
	{
		size_t begin, end;
		uint64_t total;
	};
} // namespace

std::vector<QvPromptAtlas>& qvPromptAtlases() { return g_atlases; }

// Index 0 is kept for fully transparent pixels, and the averaged colours take indices 1 to 255. An
// image with fewer pixels than the atlas leaves the remaining texels unwritten.
void qvQuantizeAtlas(const QvRgbaImage& image, uint8_t* texels, std::array<uint32_t, 256>& palette)
{
	palette.fill(0);
	// The pixel word read in host order is the key A << 24 | B << 16 | G << 8 | R.
	std::unordered_map<uint32_t, uint64_t> counts;
	for (uint32_t p : image.pixels)
		if (p >> 24)
			++counts[p];
	std::vector<uint32_t> keys;
	keys.reserve(counts.size());
	for (const auto& kv : counts)
		keys.push_back(kv.first);
	// A hash map has no dependable order. Sorting makes the same picture give the same palette,
	// and so the same checksums.
	std::sort(keys.begin(), keys.end());
	std::vector<ColourEntry> entries;
	entries.reserve(keys.size());
	for (uint32_t k : keys)
		entries.push_back({{uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24)}, counts[k]});

	std::vector<Box> boxes;
	if (!entries.empty())
	{
		Box all{0, entries.size(), 0};
		for (const ColourEntry& e : entries)
			all.total += e.count;
		boxes.push_back(all);
	}
	while (!boxes.empty() && boxes.size() < 255)
	{
		double best = 0;
		size_t bestBox = 0;
		int bestChannel = -1;
		for (size_t b = 0; b < boxes.size(); ++b)
		{
			const Box& box = boxes[b];
			if (box.end - box.begin < 2)
				continue;
			for (int ch = 0; ch < 4; ++ch)
			{
				uint8_t lo = 255, hi = 0;
				for (size_t i = box.begin; i < box.end; ++i)
				{
					lo = std::min(lo, entries[i].c[ch]);
					hi = std::max(hi, entries[i].c[ch]);
				}
				// The square root keeps large areas from taking all the splits: 10000 pixels
				// spanning 4 levels score 400, while 100 pixels spanning 50 score 500 and are
				// split first. Alpha ranges weigh 1.3 times as much, which favours smooth edges.
				double score = std::sqrt(static_cast<double>(box.total)) * static_cast<double>(hi - lo);
				if (ch == 3)
					score *= 1.3;
				if (score > best)
				{
					best = score;
					bestBox = b;
					bestChannel = ch;
				}
			}
		}
		// Entries are distinct, so a box with two of them scores above zero in some channel.
		// Finding none means that each box holds a single colour and the palette is exact.
		if (bestChannel < 0)
			break;
		Box& box = boxes[bestBox];
		// Only this box's range is reordered, so the other boxes' bounds stay valid. Stability
		// keeps the result repeatable when values are equal.
		std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(box.begin),
			entries.begin() + static_cast<std::ptrdiff_t>(box.end),
			[ch = bestChannel](const ColourEntry& a, const ColourEntry& b) { return a.c[ch] < b.c[ch]; });
		const size_t n = box.end - box.begin;
		size_t split = n - 1;
		uint64_t running = 0;
		for (size_t i = 0; i < n; ++i)
		{
			running += entries[box.begin + i].count;
			if (2 * running >= box.total)
			{
				// The cut falls after the entry that reaches half the pixels, but at least one
				// entry stays for the tail. Counts 1, 1, 8 reach half only at the last entry, so
				// the cap of 2 gives a head of two and a tail of one.
				split = std::min(i + 1, n - 1);
				break;
			}
		}
		Box tail{box.begin + split, box.end, 0};
		for (size_t i = tail.begin; i < tail.end; ++i)
			tail.total += entries[i].count;
		// The box is shrunk before the push, since push_back may move the vector's storage and
		// leave the reference dangling.
		box.end = box.begin + split;
		box.total -= tail.total;
		boxes.push_back(tail);
	}

	for (size_t k = 0; k < boxes.size(); ++k)
	{
		double weight = 0, rgb[3] = {0, 0, 0}, alpha = 0;
		uint64_t count = 0;
		for (size_t i = boxes[k].begin; i < boxes[k].end; ++i)
		{
			const ColourEntry& e = entries[i];
			// Colour is weighted by alpha as well as count, so faint edge pixels barely tint the
			// average. Every entry has alpha of at least 1, so the weight is never zero and no
			// used palette entry rounds to alpha 0.
			const double w = static_cast<double>(e.count) * e.c[3] / 255.0;
			for (int ch = 0; ch < 3; ++ch)
				rgb[ch] += e.c[ch] * w;
			weight += w;
			alpha += static_cast<double>(e.c[3]) * static_cast<double>(e.count);
			count += e.count;
		}
		uint8_t out[4];
		for (int ch = 0; ch < 3; ++ch)
			out[ch] = static_cast<uint8_t>(rgb[ch] / weight + 0.5);
		out[3] = static_cast<uint8_t>(alpha / static_cast<double>(count) + 0.5);
		std::memcpy(&palette[k + 1], out, 4);
	}

	// Remembers the index found for each pixel value, so the search through the palette runs once
	// per distinct colour.
	std::unordered_map<uint32_t, uint8_t> chosen;
	for (size_t n = 0; n < image.pixels.size() && n < kQvAtlasDataBytes; ++n)
	{
		const uint32_t p = image.pixels[n];
		if (!(p >> 24))
		{
			texels[n] = 0;
			continue;
		}
		if (auto it = chosen.find(p); it != chosen.end())
		{
			texels[n] = it->second;
			continue;
		}
		const double r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF, a = p >> 24;
		double best = 1e30;
		uint8_t index = 1;
		for (int j = 1; j < 256; ++j)
		{
			const uint32_t e = palette[static_cast<size_t>(j)];
			const double ea = e >> 24;
			if (ea == 0)
				continue;
			const double dr = r - (e & 0xFF), dg = g - ((e >> 8) & 0xFF), db = b - ((e >> 16) & 0xFF);
			// Colour error counts less the fainter the pixel is, alpha error always in full. At
			// alpha 51 a red difference of 10 costs 20, an alpha difference of 10 costs 150.
			const double cost = (dr * dr + dg * dg + db * db) * a / 255.0 + (a - ea) * (a - ea) * 1.5;
			if (cost < best)
			{
				best = cost;
				index = static_cast<uint8_t>(j);
			}
		}
		chosen.emplace(p, index);
		texels[n] = index;
	}
}

QvPromptAtlas qvComposePromptAtlas(const std::array<QvPromptCell, kQvPromptGlyphs>& cells,
	const std::array<bool, kQvPromptGlyphs>& present)
{
	QvPromptAtlas atlas;
	atlas.cells = cells;
	atlas.present = present;
	QvRgbaImage base = qvAtlasToRgba();
	bool drawn = false;
	for (int i = 0; i < kQvPromptGlyphs; ++i)
	{
		const char* name = QvPromptButtonNames[static_cast<size_t>(i)];
		if (!name || !present[static_cast<size_t>(i)])
			continue;
		const QvPromptCell& cell = cells[static_cast<size_t>(i)];
		const std::string key = qvPromptKeyFor(name);
		const std::string picture = qvPromptPictureName(key);
		QvRgbaImage source;
		if (picture.empty() || !qvLoadPromptPicture(picture, source))
		{
			Log::InfoPrintf("[qv] button prompts: no picture for %s (%s in resources/prompts), keeping the controller button\n",
				name, picture.empty() ? "no key bound" : picture.c_str());
			continue;
		}
		// The icon is square, at most 24 texels, and centred: a 30x20 cell gets a side of 20 with
		// 5 texels free at the left. Below 10 the controller button stays.
		const int side = std::min({cell.width, cell.height, 24});
		if (side < 10)
			continue;
		const QvRgbaImage icon = qvMakePromptIcon(source, side);
		// The cell lies inside the atlas: the cell reader accepts no other.
		for (int y = cell.y; y < cell.y + cell.height; ++y)
			for (int x = cell.x; x < cell.x + cell.width; ++x)
				if (x >= 0 && y >= 0 && x < kQvAtlasWidth && y < kQvAtlasHeight)
					base.pixels[static_cast<size_t>(y * kQvAtlasWidth + x)] = 0;
		const int ox = cell.x + (cell.width - side) / 2, oy = cell.y + (cell.height - side) / 2;
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
				if (ox + x >= 0 && oy + y >= 0 && ox + x < kQvAtlasWidth && oy + y < kQvAtlasHeight)
					base.pixels[static_cast<size_t>((oy + y) * kQvAtlasWidth + ox + x)] =
						icon.pixels[static_cast<size_t>(y * side + x)];
		if (qvPromptLogOn())
			Log::InfoPrintf("[qv-prompt] button %d (%s) -> %s (%s), %dx%d in cell %d,%d %dx%d\n", i, name, key.c_str(),
				picture.c_str(), side, side, cell.x, cell.y, cell.width, cell.height);
		drawn = true;
	}
	// With nothing replaced, the saved bytes are used directly and lose no colours to quantising.
	if (!drawn)
	{
		atlas.data = qvSavedAtlasData();
		atlas.palette = qvSavedAtlasPalette();
		return atlas;
	}

	uint8_t texels[kQvAtlasDataBytes];
	std::array<uint32_t, 256> entries{};
	qvQuantizeAtlas(base, texels, entries);
	atlas.data.resize(kQvAtlasDataBytes);
	qvSwizzleAtlas(texels, atlas.data.data());
	atlas.palette.resize(kQvAtlasPaletteBytes);
	// The stored palette has its own order, so entry j goes to the slot that qvPaletteSlot gives.
	// The dump below must use the same mapping.
	for (uint32_t j = 0; j < 256; ++j)
		std::memcpy(atlas.palette.data() + 4 * qvPaletteSlot(j), &entries[j], 4);

	if (const auto dump = envsw::value("QV_PROMPT_DUMP"))
	{
		QvRgbaImage picture(kQvAtlasWidth, kQvAtlasHeight);
		uint8_t linear[kQvAtlasDataBytes];
		// The dump is decoded from the finished bytes, so it also shows mistakes in the swizzle or
		// the palette order.
		qvUnswizzleAtlas(atlas.data.data(), linear);
		for (size_t n = 0; n < kQvAtlasDataBytes; ++n)
			std::memcpy(&picture.pixels[n], atlas.palette.data() + 4 * qvPaletteSlot(linear[n]), 4);
		qvWritePngRgba(*dump, picture);
	}
	atlas.dataCrc = qvCrc32(atlas.data.data(), atlas.data.size());
	atlas.paletteCrc = qvCrc32(atlas.palette.data(), atlas.palette.size());
	return atlas;
}
