#include "common/Png.h"

#include "common/FileUtil.h"
#include "common/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{
	// deflate shrinks data by at most about 1032:1; a PNG shorter than its rows allow is cut short.
	constexpr uint64_t MAX_DEFLATE_RATIO = 1032;
	// Ancillary chunks libpng keeps, and the longest chunk of a source whose
	// size cannot be told.
	constexpr int MAX_CACHED_CHUNKS = 64;
	constexpr png_alloc_size_t MAX_UNSIZED_CHUNK = png_alloc_size_t(8) << 20;
	// Each block libpng asks for carries its size ahead of it.
	constexpr size_t ALLOCATION_HEADER = 16;
	// Above any row libpng keeps for the widest picture it takes.
	constexpr png_alloc_size_t MAX_ROW_BLOCK = png_alloc_size_t(1) << 20;

	void OnWarning(png_structp, png_const_charp message) { Log::DevWarningFmt("libpng: {}", message); }
	void OnWriteError(png_structp png, png_const_charp message)
	{
		Log::DevErrorFmt("libpng: {}", message);
		png_longjmp(png, 1);
	}

	void WriteCallback(png_structp png, png_bytep data, png_size_t length)
	{
		if (std::fwrite(data, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length)
			png_error(png, "file write error");
	}

	void WriteToBuffer(png_structp png, png_bytep data, png_size_t length)
	{
		std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
		out->insert(out->end(), data, data + length);
	}

	void FlushNothing(png_structp) {}

	int ColourType(PNGColour colour)
	{
		switch (colour)
		{
			case PNGColour::RGB: return PNG_COLOR_TYPE_RGB;
			case PNGColour::Grey: return PNG_COLOR_TYPE_GRAY;
			default: return PNG_COLOR_TYPE_RGBA;
		}
	}

	// The jump point's frame owns nothing with a destructor.
	bool WriteImage(png_structp png, png_infop info, uint32_t width, uint32_t height, const PNGLayout& layout, int level, const PNGRows& rows)
	{
		if (setjmp(png_jmpbuf(png)))
			return false;
		if (level >= 0)
			png_set_compression_level(png, std::min(level, 9));
		png_set_IHDR(png, info, width, height, layout.bit_depth, ColourType(layout.colour), PNG_INTERLACE_NONE,
			PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		if (layout.srgb)
			png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
		png_write_info(png, info);
		if (layout.bit_depth == 16)
			png_set_swap(png);
		if (layout.bgr && layout.colour != PNGColour::Grey)
			png_set_bgr(png);
		for (uint32_t y = 0; y < height; y++)
		{
			// A maker that gives no row ends the write.
			const uint8_t* row = rows.Row(y);
			if (!row)
				png_error(png, "no more rows");
			png_write_row(png, row);
		}
		png_write_end(png, nullptr);
		return true;
	}

	bool Write(void* io, png_rw_ptr write_fn, uint32_t width, uint32_t height, const PNGLayout& layout, int level, const PNGRows& rows)
	{
		png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnWriteError, OnWarning);
		if (!png)
			return false;
		png_infop info = png_create_info_struct(png);
		if (!info)
		{
			png_destroy_write_struct(&png, nullptr);
			return false;
		}
		png_set_write_fn(png, io, write_fn, FlushNothing);
		const bool ok = WriteImage(png, info, width, height, layout, level, rows);
		png_destroy_write_struct(&png, &info);
		return ok;
	}
} // namespace

PNGReader::PNGReader(std::FILE* fp)
{
	const int64_t pos = FileUtil::FTell64(fp);
	const int64_t size = FileUtil::GetOpenFileSize(fp);
	m_available = (pos < 0 || size < pos) ? -1 : size - pos;
	Create(fp, ReadFromFile);
}

PNGReader::PNGReader(const void* data, size_t size)
{
	m_buffer = BufferSource{static_cast<const uint8_t*>(data), size, 0};
	m_available = static_cast<int64_t>(size);
	Create(&m_buffer, ReadFromBuffer);
}

PNGReader::~PNGReader()
{
	if (m_png)
		png_destroy_read_struct(&m_png, m_info ? &m_info : nullptr, nullptr);
}

void PNGReader::Create(void* io, png_rw_ptr read_fn)
{
	const png_alloc_size_t chunk_max =
		m_available >= 0 ? static_cast<png_alloc_size_t>(std::max<int64_t>(m_available, 1)) : MAX_UNSIZED_CHUNK;
	// libpng only warns of a chunk past chunk_max and goes on to allocate it:
	// no block it asks for is larger than a chunk may be or a row needs.
	m_block_max = chunk_max + MAX_ROW_BLOCK;
	m_png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning, this, Allocate, Release);
	if (!m_png)
		return;
	m_info = png_create_info_struct(m_png);
	png_set_read_fn(m_png, io, read_fn);
	// A chunk is refused before anything is allocated for it when it claims
	// more than the source holds or the sizes we take.
	// Sizes past ours but not far past them still reach our own check, which
	// says the size.
	png_set_user_limits(m_png, PNG_MAX_DIMENSION * 2, PNG_MAX_DIMENSION * 2);
	png_set_chunk_cache_max(m_png, MAX_CACHED_CHUNKS);
	png_set_chunk_malloc_max(m_png, chunk_max);
}

png_voidp PNGReader::Allocate(png_structp png, png_alloc_size_t size)
{
	PNGReader* reader = static_cast<PNGReader*>(png_get_mem_ptr(png));
	if (size > reader->m_block_max || size > SIZE_MAX - ALLOCATION_HEADER)
		return nullptr;
	uint8_t* block = static_cast<uint8_t*>(std::malloc(size + ALLOCATION_HEADER));
	if (!block)
		return nullptr;
	std::memcpy(block, &size, sizeof(size));
	reader->m_held += size;
	reader->m_peak = std::max(reader->m_peak, reader->m_held);
	return block + ALLOCATION_HEADER;
}

void PNGReader::Release(png_structp png, png_voidp ptr)
{
	if (!ptr)
		return;
	PNGReader* reader = static_cast<PNGReader*>(png_get_mem_ptr(png));
	uint8_t* block = static_cast<uint8_t*>(ptr) - ALLOCATION_HEADER;
	png_alloc_size_t size;
	std::memcpy(&size, block, sizeof(size));
	reader->m_held -= std::min<uint64_t>(reader->m_held, size);
	std::free(block);
}

void PNGReader::ReadFromBuffer(png_structp png, png_bytep out, png_size_t length)
{
	BufferSource* r = static_cast<BufferSource*>(png_get_io_ptr(png));
	// A short buffer is a cut file, as it is for the file reader.
	if (length > r->size - r->pos)
		png_error(png, "Read error");
	std::memcpy(out, r->data + r->pos, length);
	r->pos += length;
}

void PNGReader::ReadFromFile(png_structp png, png_bytep out, png_size_t length)
{
	if (std::fread(out, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length)
		png_error(png, "Read error");
}

void PNGReader::OnError(png_structp png, png_const_charp message)
{
	PNGReader* reader = static_cast<PNGReader*>(png_get_error_ptr(png));
	std::snprintf(reader->m_error, sizeof(reader->m_error), "%s", message ? message : "libpng error");
	Log::DevErrorFmt("libpng: {}", reader->m_error);
	png_longjmp(png, 1);
}

bool PNGReader::ReadInfo(uint32_t* width, uint32_t* height, uint64_t* stored_bytes)
{
	if (setjmp(png_jmpbuf(m_png)))
		return false;
	png_read_info(m_png, m_info);
	*width = png_get_image_width(m_png, m_info);
	*height = png_get_image_height(m_png, m_info);
	// The rows as stored, a filter byte each, before any conversion.
	*stored_bytes = (static_cast<uint64_t>(png_get_rowbytes(m_png, m_info)) + 1) * *height;
	return *width != 0 && *height != 0;
}

bool PNGReader::Transform(uint8_t opaque_alpha)
{
	if (setjmp(png_jmpbuf(m_png)))
		return false;
	const int colour_type = png_get_color_type(m_png, m_info);
	const int bit_depth = png_get_bit_depth(m_png, m_info);
	if (bit_depth == 16)
		png_set_strip_16(m_png);
	if (colour_type == PNG_COLOR_TYPE_PALETTE)
		png_set_palette_to_rgb(m_png);
	if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8)
		png_set_expand_gray_1_2_4_to_8(m_png);
	if (png_get_valid(m_png, m_info, PNG_INFO_tRNS))
		png_set_tRNS_to_alpha(m_png);
	if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_RGB || colour_type == PNG_COLOR_TYPE_PALETTE)
		png_set_filler(m_png, opaque_alpha, PNG_FILLER_AFTER);
	if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA)
		png_set_gray_to_rgb(m_png);
	png_set_interlace_handling(m_png);
	png_read_update_info(m_png, m_info);
	if (png_get_rowbytes(m_png, m_info) != static_cast<size_t>(m_width) * 4)
		png_error(m_png, "unexpected row layout");
	return true;
}

PNGReader::Header PNGReader::ReadHeader(uint8_t opaque_alpha, uint32_t max_dimension, uint64_t max_bytes)
{
	m_ready = false;
	uint32_t width = 0, height = 0;
	uint64_t stored = 0;
	if (!m_png || !m_info || !ReadInfo(&width, &height, &stored))
		return Header::Unreadable;
	// Known from here, so that a refusal can say the size.
	m_width = width;
	m_height = height;
	const uint32_t limit = std::min(max_dimension, PNG_MAX_DIMENSION);
	if (width > limit || height > limit || uint64_t{width} * height * 4 > max_bytes)
		return Header::TooLarge;
	if (m_available < 0 || static_cast<uint64_t>(m_available) * MAX_DEFLATE_RATIO < stored)
		return Header::CutShort;
	if (!Transform(opaque_alpha))
		return Header::Unreadable;
	m_ready = true;
	return Header::Ok;
}

bool PNGReader::ReadImage(png_bytep* rows)
{
	if (setjmp(png_jmpbuf(m_png)))
		return false;
	png_read_image(m_png, rows);
	return true;
}

bool PNGReader::ReadRows(uint8_t* pixels, size_t pitch)
{
	if (!m_ready)
		return false;
	m_ready = false;
	std::vector<png_bytep> rows(m_height);
	for (uint32_t y = 0; y < m_height; y++)
		rows[y] = pixels + static_cast<size_t>(y) * pitch;
	return ReadImage(rows.data());
}

bool WritePNG(std::FILE* fp, uint32_t width, uint32_t height, const PNGLayout& layout, int level, const PNGRows& rows)
{
	return Write(fp, WriteCallback, width, height, layout, level, rows);
}

bool WritePNG(std::vector<uint8_t>* out, uint32_t width, uint32_t height, const PNGLayout& layout, int level, const PNGRows& rows)
{
	return Write(out, WriteToBuffer, width, height, layout, level, rows);
}
