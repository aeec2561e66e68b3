// PNG writer on libpng.

#include "GS/GSPng.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace
{
	// Describes how one source pixel of inBytes is split: the first file takes the leading
	// outBytes, and the file named by suffix2, if set, takes the rest.
	struct FormatInfo
	{
		int colorType;
		int inBytes;
		int outBytes;
		int bitDepth;
		const char* suffix1;
		const char* suffix2;
	};
	// Indexed by the Format value, so the rows must stay in the order of that enumeration.
	constexpr FormatInfo s_formats[GSPng::FORMAT_COUNT] = {
		{PNG_COLOR_TYPE_RGBA, 4, 4, 8, "_full.png", nullptr},
		{PNG_COLOR_TYPE_RGB, 4, 3, 8, ".png", nullptr},
		{PNG_COLOR_TYPE_RGB, 4, 3, 8, ".png", "_alpha.png"},
		{PNG_COLOR_TYPE_GRAY, 4, 1, 8, "_alpha.png", nullptr},
		{PNG_COLOR_TYPE_GRAY, 1, 1, 8, "_R8I.png", nullptr},
		{PNG_COLOR_TYPE_GRAY, 2, 2, 16, "_R16I.png", nullptr},
		{PNG_COLOR_TYPE_GRAY, 4, 2, 16, "_R32I_lsb.png", "_R32I_msb.png"},
	};

	void WriteData(png_structp png, png_bytep data, png_size_t length)
	{
		FILE* f = static_cast<FILE*>(png_get_io_ptr(png));
		// png_error does not return: it jumps back to the setjmp in WritePng, which then frees the
		// structs and reports failure.
		if (std::fwrite(data, 1, length, f) != length)
			png_error(png, "file write error");
	}
	void FlushData(png_structp) {}

	std::string BaseName(const std::string& path)
	{
		// Drops the last four characters whatever they are, so "dump.png" gives "dump"; a shorter
		// path gives an empty root.
		return path.size() >= 4 ? path.substr(0, path.size() - 4) : std::string();
	}

	// libpng reports errors by longjmp; everything with a destructor lives
	// outside the function that sets the jump point.
	bool WritePng(FILE* f, const FormatInfo& fi, int colorType, int offset, int bytes, const u8* image, u8* row, int w,
		int h, int pitch, int level, bool bgr)
	{
		png_structp png = png_create_write_struct("1.6.58", nullptr, nullptr, nullptr);
		// libpng refuses a version string that does not suit the library, so the one from its
		// header is tried next.
		if (!png)
			png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png ? png_create_info_struct(png) : nullptr;
		if (!png || !info)
		{
			png_destroy_write_struct(png ? &png : nullptr, nullptr);
			return false;
		}
		if (setjmp(png_jmpbuf(png)))
		{
			png_destroy_write_struct(&png, &info);
			return false;
		}
		png_set_write_fn(png, f, WriteData, FlushData);
		png_set_compression_level(png, level);
		png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), fi.bitDepth, colorType,
			PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		png_write_info(png, info);
		// PNG stores 16-bit samples with the high byte first, while the source rows have the low
		// byte first.
		if (fi.bitDepth == 16)
			png_set_swap(png);
		if (bgr && colorType != PNG_COLOR_TYPE_GRAY)
			png_set_bgr(png);
		for (int y = 0; y < h; y++)
		{
			const u8* src = image + static_cast<size_t>(y) * pitch;
			// Picks the wanted bytes out of each pixel: for an alpha file split from RGBA, offset
			// is 3 and bytes is 1, so row[x] is src[x * 4 + 3].
			for (int x = 0; x < w; x++)
				for (int b = 0; b < bytes; b++)
					row[x * bytes + b] = src[x * fi.inBytes + offset + b];
			png_write_row(png, row);
		}
		png_write_end(png, nullptr);
		png_destroy_write_struct(&png, &info);
		return true;
	}
} // namespace

bool GSPng::WriteRows(const std::string& name, Format fmt, const u8* image, u8* rowBuffer, int w, int h, int pitch,
	int level, bool bgr, bool first)
{
	const FormatInfo& fi = s_formats[fmt];
	const int colorType = first ? fi.colorType : PNG_COLOR_TYPE_GRAY;
	const int offset = first ? 0 : fi.outBytes;
	// The second file gets what the first left over, such as 4 - 3 = 1 alpha byte or the upper 4 -
	// 2 = 2 bytes of a 32-bit value.
	const int bytes = first ? fi.outBytes : fi.inBytes - fi.outBytes;
	FILE* f = std::fopen(name.c_str(), "wb");
	if (!f)
		return false;
	const bool ok = WritePng(f, fi, colorType, offset, bytes, image, rowBuffer, w, h, pitch, level, bgr);
	std::fclose(f);
	return ok;
}

bool GSPng::Save(Format fmt, const std::string& path, const u8* image, int w, int h, int pitch, int level, bool bgr)
{
	if (fmt < 0 || fmt >= FORMAT_COUNT || w <= 0 || h <= 0 || !image)
		return false;
	const FormatInfo& fi = s_formats[fmt];
	// Sized for whole source pixels, which is enough for either part, so both files share it.
	std::vector<u8> row(static_cast<size_t>(w) * fi.inBytes);
	const std::string root = BaseName(path);
	// Levels of 10 and above lie outside zlib's range and become 1.
	const int lv = level < 10 ? level : 1;
	const bool ok = WriteRows(root + fi.suffix1, fmt, image, row.data(), w, h, pitch, lv, bgr, true);
	// The second file is tried only after the first succeeded; if it fails, the result is false
	// but the first file remains.
	if (ok && fi.suffix2)
		return WriteRows(root + fi.suffix2, fmt, image, row.data(), w, h, pitch, lv, false, false);
	return ok;
}
