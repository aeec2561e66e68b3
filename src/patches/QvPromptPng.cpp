// PNG files as RGBA pictures. The key pictures are files from outside: libpng
// reports a broken file through its error jump, which lands in a frame that
// owns no C++ objects, and everything is released by the caller's frame.

#include "src/patches/QvPrompts.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace
{
	// Pictures are resampled to a cell of at most 24 texels: anything larger
	// than this is refused rather than allocated.
	constexpr uint32_t kMaxSide = 8192;
	constexpr uint64_t kMaxPixels = 4096ull * 4096ull;

	struct PngJob
	{
		std::FILE* file = nullptr;
		png_structp png = nullptr;
		png_infop info = nullptr;
		std::vector<uint8_t> pixels;
		std::vector<png_bytep> rows;
		uint32_t width = 0, height = 0;
		char message[160] = {};
	};

	void onError(png_structp png, png_const_charp text)
	{
		auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
		std::snprintf(job->message, sizeof(job->message), "%s", text ? text : "libpng error");
		png_longjmp(png, 1);
	}
	void onWarning(png_structp, png_const_charp) {}

	bool readInto(PngJob& job)
	{
		if (setjmp(png_jmpbuf(job.png)))
			return false;
		png_init_io(job.png, job.file);
		png_set_user_limits(job.png, kMaxSide, kMaxSide);
		png_read_info(job.png, job.info);
		const uint32_t w = png_get_image_width(job.png, job.info);
		const uint32_t h = png_get_image_height(job.png, job.info);
		if (w == 0 || h == 0 || uint64_t(w) * h > kMaxPixels)
		{
			std::snprintf(job.message, sizeof(job.message), "picture of %ux%u is too large", w, h);
			return false;
		}
		const int type = png_get_color_type(job.png, job.info);
		png_set_expand(job.png);
		png_set_strip_16(job.png);
		if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
			png_set_gray_to_rgb(job.png);
		if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(job.png, job.info, PNG_INFO_tRNS))
			png_set_add_alpha(job.png, 0xFF, PNG_FILLER_AFTER);
		png_set_interlace_handling(job.png);
		png_read_update_info(job.png, job.info);
		if (png_get_rowbytes(job.png, job.info) != size_t(w) * 4)
		{
			std::snprintf(job.message, sizeof(job.message), "unexpected row size");
			return false;
		}
		job.pixels.resize(size_t(w) * h * 4);
		job.rows.resize(h);
		for (uint32_t y = 0; y < h; ++y)
			job.rows[y] = job.pixels.data() + size_t(y) * w * 4;
		png_read_image(job.png, job.rows.data());
		png_read_end(job.png, nullptr);
		job.width = w;
		job.height = h;
		return true;
	}

	bool writeFrom(PngJob& job, const QvRgbaImage& image)
	{
		if (setjmp(png_jmpbuf(job.png)))
			return false;
		png_init_io(job.png, job.file);
		png_set_IHDR(job.png, job.info, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height), 8,
			PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		png_write_info(job.png, job.info);
		for (int32_t y = 0; y < image.height; ++y)
			png_write_row(job.png, reinterpret_cast<png_const_bytep>(image.pixels.data() + size_t(y) * size_t(image.width)));
		png_write_end(job.png, nullptr);
		return true;
	}
} // namespace

bool qvReadPngRgba(const std::string& path, QvRgbaImage& out, std::string* error)
{
	PngJob job;
	job.file = std::fopen(path.c_str(), "rb");
	if (!job.file)
	{
		if (error)
			*error = "cannot open " + path;
		return false;
	}
	bool ok = false;
	job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, onError, onWarning);
	if (job.png)
		job.info = png_create_info_struct(job.png);
	if (job.png && job.info)
		ok = readInto(job);
	png_destroy_read_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr, nullptr);
	std::fclose(job.file);
	if (!ok)
	{
		if (error)
			*error = path + ": " + (job.message[0] ? job.message : "not a PNG picture");
		return false;
	}
	QvRgbaImage image(static_cast<int32_t>(job.width), static_cast<int32_t>(job.height));
	std::memcpy(image.pixels.data(), job.pixels.data(), job.pixels.size());
	out = std::move(image);
	return true;
}

bool qvWritePngRgba(const std::string& path, const QvRgbaImage& image)
{
	if (image.width <= 0 || image.height <= 0 ||
		image.pixels.size() != size_t(image.width) * size_t(image.height))
		return false;
	PngJob job;
	job.file = std::fopen(path.c_str(), "wb");
	if (!job.file)
		return false;
	bool ok = false;
	job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onError, onWarning);
	if (job.png)
		job.info = png_create_info_struct(job.png);
	if (job.png && job.info)
		ok = writeFrom(job, image);
	png_destroy_write_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr);
	ok = (std::fclose(job.file) == 0) && ok;
	return ok;
}
