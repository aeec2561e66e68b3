// PNG files as RGBA pictures. The key pictures are files from outside: a
// broken, cut or oversized file is refused with a reason before anything is
// allocated for its pixels.

#include "src/patches/QvPrompts.h"

#include "common/Png.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
	// Pictures are resampled to a cell of at most 24 texels: anything larger
	// than this is refused rather than allocated.
	constexpr uint32_t kMaxSide = 8192;
	constexpr uint64_t kMaxPixels = 4096ull * 4096ull;

	std::string sizeText(const PNGReader& reader)
	{
		return std::to_string(reader.Width()) + "x" + std::to_string(reader.Height());
	}
} // namespace

bool qvReadPngRgba(const std::string& path, QvRgbaImage& out, std::string* error)
{
	std::FILE* file = std::fopen(path.c_str(), "rb");
	if (!file)
	{
		if (error)
			*error = "cannot open " + path;
		return false;
	}
	std::string why;
	QvRgbaImage image;
	{
		PNGReader reader(file);
		switch (reader.ReadHeader(0xFF, kMaxSide, kMaxPixels * 4))
		{
			case PNGReader::Header::Ok:
				image = QvRgbaImage(static_cast<int32_t>(reader.Width()), static_cast<int32_t>(reader.Height()));
				if (!reader.ReadRows(reinterpret_cast<uint8_t*>(image.pixels.data()), size_t(reader.Width()) * 4))
					why = reader.Error()[0] ? reader.Error() : "not a PNG picture";
				break;
			case PNGReader::Header::TooLarge: why = "picture of " + sizeText(reader) + " is too large"; break;
			case PNGReader::Header::CutShort: why = "picture of " + sizeText(reader) + " is cut short"; break;
			default: why = reader.Error()[0] ? reader.Error() : "not a PNG picture"; break;
		}
	}
	std::fclose(file);
	if (!why.empty())
	{
		if (error)
			*error = path + ": " + why;
		return false;
	}
	out = std::move(image);
	return true;
}

bool qvWritePngRgba(const std::string& path, const QvRgbaImage& image)
{
	if (image.width <= 0 || image.height <= 0 ||
		image.pixels.size() != size_t(image.width) * size_t(image.height))
		return false;
	std::FILE* file = std::fopen(path.c_str(), "wb");
	if (!file)
		return false;
	PNGRows rows;
	rows.pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
	rows.pitch = size_t(image.width) * 4;
	const bool ok = WritePNG(file, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height), PNGLayout{}, -1, rows);
	return (std::fclose(file) == 0) && ok;
}
