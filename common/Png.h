#pragma once
// PNG files through libpng: any form read as 8-bit RGBA rows, and rows of
// RGBA, RGB or grey samples written. Every PNG the program reads or writes
// goes through here.

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Larger than any texture the devices take; a header asking for more is
// refused before anything is allocated for it.
constexpr uint32_t PNG_MAX_DIMENSION = 16384;

// libpng leaves by longjmp: each step sets its own jump point in a frame that
// owns nothing with a destructor, and the reader object releases the library's
// state.
class PNGReader
{
public:
	enum class Header
	{
		Ok,
		Unreadable, // not a PNG, or broken before its pixels
		TooLarge, // beyond the caller's limits
		CutShort, // fewer bytes than the stored rows need at deflate's best ratio
	};

	// Reads from the stream's current position.
	explicit PNGReader(std::FILE* fp);
	PNGReader(const void* data, size_t size);
	~PNGReader();
	PNGReader(const PNGReader&) = delete;
	PNGReader& operator=(const PNGReader&) = delete;

	// Forms without alpha get opaque_alpha. max_dimension is held to
	// PNG_MAX_DIMENSION; max_bytes bounds the decoded RGBA picture.
	Header ReadHeader(uint8_t opaque_alpha, uint32_t max_dimension = PNG_MAX_DIMENSION, uint64_t max_bytes = UINT64_MAX);
	uint32_t Width() const { return m_width; }
	uint32_t Height() const { return m_height; }
	// Once ReadHeader gave Ok: rows from the top, pitch bytes apart, R, G, B, A.
	bool ReadRows(uint8_t* pixels, size_t pitch);
	// libpng's last error, or empty.
	const char* Error() const { return m_error; }
	// The most libpng held at once for this reader, in bytes.
	uint64_t PeakLibraryBytes() const { return m_peak; }

private:
	struct BufferSource
	{
		const uint8_t* data;
		size_t size;
		size_t pos;
	};

	void Create(void* io, png_rw_ptr read_fn);
	bool ReadInfo(uint32_t* width, uint32_t* height, uint64_t* stored_bytes);
	bool Transform(uint8_t opaque_alpha);
	bool ReadImage(png_bytep* rows);
	static void ReadFromBuffer(png_structp png, png_bytep out, png_size_t length);
	static void ReadFromFile(png_structp png, png_bytep out, png_size_t length);
	static void OnError(png_structp png, png_const_charp message);
	static png_voidp Allocate(png_structp png, png_alloc_size_t size);
	static void Release(png_structp png, png_voidp ptr);

	png_structp m_png = nullptr;
	png_infop m_info = nullptr;
	BufferSource m_buffer{};
	// Bytes the source can still give; -1 when that cannot be told.
	int64_t m_available = -1;
	uint64_t m_block_max = 0;
	uint64_t m_held = 0;
	uint64_t m_peak = 0;
	uint32_t m_width = 0;
	uint32_t m_height = 0;
	bool m_ready = false;
	char m_error[160] = {};
};

enum class PNGColour
{
	RGBA,
	RGB,
	Grey,
};

struct PNGLayout
{
	PNGColour colour = PNGColour::RGBA;
	// 8, or 16 with each sample in the host's (little-endian) order.
	int bit_depth = 8;
	// Colour samples stored B, G, R.
	bool bgr = false;
	// The file says its colours are sRGB (an sRGB chunk, perceptual intent).
	bool srgb = false;
};

// The rows to write: laid out pitch bytes apart, or made one at a time into
// memory that stays valid until the next row is asked for (a null row ends
// the write as a failure).
struct PNGRows
{
	const uint8_t* pixels = nullptr;
	size_t pitch = 0;
	const uint8_t* (*make)(void* ctx, uint32_t y) = nullptr;
	void* ctx = nullptr;

	const uint8_t* Row(uint32_t y) const { return make ? make(ctx, y) : pixels + static_cast<size_t>(y) * pitch; }
};

// level: zlib's 0 to 9, or -1 for the library's default. False on any libpng
// or write error; what was written stays for the caller to remove.
bool WritePNG(std::FILE* fp, uint32_t width, uint32_t height, const PNGLayout& layout, int level, const PNGRows& rows);
// Appends the file's bytes to out.
bool WritePNG(std::vector<uint8_t>* out, uint32_t width, uint32_t height, const PNGLayout& layout, int level, const PNGRows& rows);
