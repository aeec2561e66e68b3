// Screenshot writer.

#include "GS/Renderers/Common/RGBAImage.h"

#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/PathUtil.h"

#include <png.h>
#include <webp/encode.h>

#include <cstdio>
// jpeglib.h needs the C standard types first.
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace
{
	// Writes a picture to disk in one of four formats. SaveToFile maps the lower-cased extension
	// to a format, opens the file, hands it to the matching encoder, and deletes the file again if
	// encoding or closing fails. The encoders share one contract: they take an open FILE that they
	// do not close, read rows straight from the pixel vector and return false on failure.
	// SetPixels keeps that vector at width x height, which the encoders rely on when they compute
	// row addresses.
	struct FileCloser
	{
		void operator()(FILE* f) const { std::fclose(f); }
	};
	using FilePtr = std::unique_ptr<FILE, FileCloser>;

	bool WritePNG(FILE* fp, const RGBAImage& img)
	{
		png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		if (!png)
			return false;
		png_infop info = png_create_info_struct(png);
		if (!info)
		{
			png_destroy_write_struct(&png, nullptr);
			return false;
		}
		// libpng reports errors by jumping back here. The jump runs no destructors, so the code
		// below must not create objects that own memory.
		if (setjmp(png_jmpbuf(png)))
		{
			png_destroy_write_struct(&png, &info);
			return false;
		}
		png_init_io(png, fp);
		png_set_IHDR(png, info, img.GetWidth(), img.GetHeight(), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
			PNG_FILTER_TYPE_DEFAULT);
		png_write_info(png, info);
		for (uint32_t y = 0; y < img.GetHeight(); y++)
			png_write_row(png, reinterpret_cast<png_const_bytep>(img.GetPixels().data() + static_cast<size_t>(y) * img.GetWidth()));
		png_write_end(png, nullptr);
		png_destroy_write_struct(&png, &info);
		return true;
	}

	struct JpegError
	{
		// Must stay the first member: libjpeg hands back only a pointer to mgr, and the handler in
		// WriteJPEG casts it to JpegError to reach the jump buffer.
		jpeg_error_mgr mgr;
		std::jmp_buf jump;
	};

	bool WriteJPEG(FILE* fp, const RGBAImage& img, int quality)
	{
		jpeg_compress_struct cinfo{};
		JpegError err{};
		cinfo.err = jpeg_std_error(&err.mgr);
		// The default error_exit ends the process; jumping out turns the error into a false return
		// instead.
		err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
		// Allocated before setjmp, so an error jump does not skip its destructor and the return
		// below frees it as usual.
		std::vector<uint8_t> row(static_cast<size_t>(img.GetWidth()) * 3);
		if (setjmp(err.jump))
		{
			jpeg_destroy_compress(&cinfo);
			return false;
		}
		jpeg_create_compress(&cinfo);
		jpeg_stdio_dest(&cinfo, fp);
		cinfo.image_width = img.GetWidth();
		cinfo.image_height = img.GetHeight();
		cinfo.input_components = 3;
		cinfo.in_color_space = JCS_RGB;
		jpeg_set_defaults(&cinfo);
		jpeg_set_quality(&cinfo, quality, TRUE);
		jpeg_start_compress(&cinfo, TRUE);
		while (cinfo.next_scanline < cinfo.image_height)
		{
			const uint8_t* src = reinterpret_cast<const uint8_t*>(img.GetPixels().data() + static_cast<size_t>(cinfo.next_scanline) * img.GetWidth());
			// Drops the fourth byte of each pixel, as the JPEG input has three components: pixel 2
			// is read from bytes 8..10 and lands in bytes 6..8 of the row.
			for (uint32_t x = 0; x < img.GetWidth(); x++)
				std::memcpy(&row[x * 3], src + x * 4, 3);
			JSAMPROW r = row.data();
			jpeg_write_scanlines(&cinfo, &r, 1);
		}
		jpeg_finish_compress(&cinfo);
		jpeg_destroy_compress(&cinfo);
		return true;
	}

	bool WriteWebP(FILE* fp, const RGBAImage& img, int quality)
	{
		uint8_t* out = nullptr;
		const size_t size = WebPEncodeRGBA(reinterpret_cast<const uint8_t*>(img.GetPixels().data()), static_cast<int>(img.GetWidth()),
			static_cast<int>(img.GetHeight()), static_cast<int>(img.GetWidth() * 4), static_cast<float>(quality), &out);
		// The encoder answers 0 on failure, and then nothing is written.
		const bool ok = size > 0 && std::fwrite(out, 1, size, fp) == size;
		WebPFree(out);
		return ok;
	}

	bool WriteBMP(FILE* fp, const RGBAImage& img)
	{
		const uint32_t w = img.GetWidth(), h = img.GetHeight();
		const uint32_t imageBytes = w * h * 4;
		uint8_t header[54] = {'B', 'M'};
		auto put32 = [&header](int at, uint32_t v) { std::memcpy(header + at, &v, 4); };
		// 14 bytes of file header and 40 of info header put the pixels at offset 54; a 2x2 picture
		// has 16 pixel bytes and a file size of 70.
		put32(2, 54 + imageBytes);
		put32(10, 54);
		put32(14, 40);
		put32(18, w);
		put32(22, static_cast<uint32_t>(-static_cast<int32_t>(h))); // top-down rows
		header[26] = 1;
		header[28] = 32;
		put32(34, imageBytes);
		if (std::fwrite(header, 1, sizeof(header), fp) != sizeof(header))
			return false;
		std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
		for (uint32_t y = 0; y < h; y++)
		{
			const uint8_t* src = reinterpret_cast<const uint8_t*>(img.GetPixels().data() + static_cast<size_t>(y) * w);
			for (uint32_t x = 0; x < w; x++)
			{
				// BMP stores blue first, so bytes 0 and 2 trade places. At four bytes a pixel,
				// rows need no padding.
				row[x * 4 + 0] = src[x * 4 + 2];
				row[x * 4 + 1] = src[x * 4 + 1];
				row[x * 4 + 2] = src[x * 4 + 0];
				row[x * 4 + 3] = src[x * 4 + 3];
			}
			if (std::fwrite(row.data(), 1, row.size(), fp) != row.size())
				return false;
		}
		return true;
	}
} // namespace

// Takes over the vector and forces its length to width x height: a shorter one is filled up with
// zero pixels, a longer one is cut.
void RGBAImage::SetPixels(uint32_t width, uint32_t height, std::vector<uint32_t> pixels)
{
	m_width = width;
	m_height = height;
	m_pixels = std::move(pixels);
	m_pixels.resize(static_cast<size_t>(width) * height);
}

bool RGBAImage::SaveToFile(const std::string& filename, uint8_t quality) const
{
	std::string ext(PathUtil::GetExtension(filename));
	std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	enum class Kind { PNG, JPEG, WebP, BMP } kind;
	if (ext == "png")
		kind = Kind::PNG;
	else if (ext == "jpg" || ext == "jpeg")
		kind = Kind::JPEG;
	else if (ext == "webp")
		kind = Kind::WebP;
	else if (ext == "bmp")
		kind = Kind::BMP;
	else
	{
		Log::ErrorFmt("Unknown extension '{}'", ext);
		return false;
	}
	// Tested before the file is opened, because opening with "wb" would already empty an existing
	// file of that name.
	if (m_width == 0 || m_height == 0)
		return false;

	FilePtr fp(FileUtil::OpenFile(filename, "wb", nullptr));
	if (!fp)
		return false;
	// A quality of 255 becomes 100.
	const int q = std::min<int>(quality, 100);
	bool ok = false;
	switch (kind)
	{
		case Kind::PNG: ok = WritePNG(fp.get(), *this); break;
		case Kind::JPEG: ok = WriteJPEG(fp.get(), *this, q); break;
		case Kind::WebP: ok = WriteWebP(fp.get(), *this, q); break;
		case Kind::BMP: ok = WriteBMP(fp.get(), *this); break;
	}
	// Buffered data may reach the disk only now, so a full disk can first show up here. release()
	// keeps FilePtr from closing the file a second time.
	if (std::fclose(fp.release()) != 0)
		ok = false;
	if (!ok)
		FileUtil::DeleteFilePath(filename, nullptr);
	return ok;
}
