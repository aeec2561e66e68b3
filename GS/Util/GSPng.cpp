// GS pictures as PNG files: each format picks the bytes of a pixel that go
// into a file.

#include "GS/Util/GSPng.h"

#include "common/Png.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace
{
	// suffix2 is null for a format that writes one file. outBytes is what the first file takes of
	// each inBytes pixel; a second file gets the remaining bytes.
	struct FormatInfo
	{
		PNGColour colour;
		int inBytes;
		int outBytes;
		int bitDepth;
		const char* suffix1;
		const char* suffix2;
	};
	constexpr FormatInfo s_formats[GSPng::FORMAT_COUNT] = {
		{PNGColour::RGBA, 4, 4, 8, "_full.png", nullptr},
		{PNGColour::RGB, 4, 3, 8, ".png", nullptr},
		{PNGColour::RGB, 4, 3, 8, ".png", "_alpha.png"},
		{PNGColour::Grey, 4, 1, 8, "_alpha.png", nullptr},
		{PNGColour::Grey, 1, 1, 8, "_R8I.png", nullptr},
		{PNGColour::Grey, 2, 2, 16, "_R16I.png", nullptr},
		{PNGColour::Grey, 4, 2, 16, "_R32I_lsb.png", "_R32I_msb.png"},
	};

	std::string BaseName(const std::string& path)
	{
		// "shot.png" gives "shot". A path shorter than four characters gives an empty root, so the
		// file is named by the suffix alone.
		return path.size() >= 4 ? path.substr(0, path.size() - 4) : std::string();
	}

	struct RowMaker
	{
		const u8* image;
		u8* row;
		int w, pitch, inBytes, offset, bytes;
	};

	const u8* MakeRow(void* ctx, u32 y)
	{
		const RowMaker& m = *static_cast<const RowMaker*>(ctx);
		const u8* src = m.image + static_cast<size_t>(y) * m.pitch;
		for (int x = 0; x < m.w; x++)
			for (int b = 0; b < m.bytes; b++)
				m.row[x * m.bytes + b] = src[x * m.inBytes + m.offset + b];
		// One buffer serves all rows, so a returned row holds only until the next call.
		return m.row;
	}
} // namespace

bool GSPng::WriteRows(const std::string& name, Format fmt, const u8* image, u8* rowBuffer, int w, int h, int pitch,
	int level, bool bgr, bool first)
{
	const FormatInfo& fi = s_formats[fmt];
	PNGLayout layout;
	layout.colour = first ? fi.colour : PNGColour::Grey;
	layout.bit_depth = fi.bitDepth;
	layout.bgr = bgr;
	// RGB_A_PNG takes bytes 0 to 2 of each pixel for the first file and byte 3 (offset 3, 4 - 3 =
	// 1 byte) for the second. ctx points at this local, which lives only until the return.
	RowMaker maker{image, rowBuffer, w, pitch, fi.inBytes, first ? 0 : fi.outBytes, first ? fi.outBytes : fi.inBytes - fi.outBytes};
	PNGRows rows;
	rows.make = MakeRow;
	rows.ctx = &maker;
	FILE* f = std::fopen(name.c_str(), "wb");
	if (!f)
		return false;
	const bool ok = WritePNG(f, static_cast<u32>(w), static_cast<u32>(h), layout, level, rows);
	std::fclose(f);
	return ok;
}

bool GSPng::Save(Format fmt, const std::string& path, const u8* image, int w, int h, int pitch, int level, bool bgr)
{
	if (fmt < 0 || fmt >= FORMAT_COUNT || w <= 0 || h <= 0 || !image)
		return false;
	const FormatInfo& fi = s_formats[fmt];
	// inBytes per pixel is enough for both files, as neither takes more than a whole pixel.
	std::vector<u8> row(static_cast<size_t>(w) * fi.inBytes);
	const std::string root = BaseName(path);
	const int lv = level < 10 ? level : 1;
	const bool ok = WriteRows(root + fi.suffix1, fmt, image, row.data(), w, h, pitch, lv, bgr, true);
	// A failed first file skips the second, which is grey and so has no channel order to swap.
	if (ok && fi.suffix2)
		return WriteRows(root + fi.suffix2, fmt, image, row.data(), w, h, pitch, lv, false, false);
	return ok;
}
