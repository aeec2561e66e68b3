#pragma once
// The CPU back end's view of GS local memory: addresses from the GS local
// memory's swizzle layouts (GS/GSSwizzle.h), the per-format pixel read and
// write functions, whole-column uploads, fills, and the page-cached reader
// that texture and CLUT reads use.

#include "GS/State/GSRegisterImages.h"

#include <cstdint>

namespace gsmem
{
	constexpr uint32_t kMemorySize = 0x400000;
	constexpr uint32_t kPageSize = 8192;

	// The GS's own pixel storage formats.
	using Psm = GS_PSM;
	using enum GS_PSM;

	// Bits per pixel as transfers and the pixel pipeline count them.
	uint32_t pixelBits(uint32_t psm);
	bool isSupportedPsm(uint32_t psm);

	// Byte address of a pixel, wrapped at 4 MiB. For the 4-bit formats stored
	// in their own layout (PSMT4) nibbleHigh says which half of the byte.
	// False for a format without a layout.
	bool pixelAddress(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t& address,
		bool& nibbleHigh);

	// The unit a whole-column upload writes at once: false for formats that
	// only go pixel by pixel.
	bool uploadColumnShape(uint32_t psm, uint32_t& width, uint32_t& height);

	// Writes `rows` rows of `width` host pixels, packed as an upload sends
	// them with source rows `stride` bytes apart, at (x, y). x, y, width and
	// rows are multiples of the column shape.
	void uploadColumns(uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
		uint32_t width, uint32_t rows, const uint8_t* src, uint32_t stride);

	// Stores one value into every pixel of the inclusive rectangle, as the
	// format's pixel writer would one pixel at a time.
	void fillRect(uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1,
		uint32_t y1, uint32_t value);

	// `count` pixels of row y from x on, as the format's reader reads them
	// one by one.
	void readRow(const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
		uint32_t count, uint32_t* out);

	// Pages [first, last] hold every pixel of the inclusive rectangle (a
	// bound, not the exact set); false where the rectangle reaches past 2047
	// or the span wraps at the end of memory.
	bool pageSpan(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
		uint32_t& first, uint32_t& last);
} // namespace gsmem

using GSPixelReadFn = uint32_t (*)(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
using GSPixelWriteFn = void (*)(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value);

// One page of GS memory kept for texture and CLUT reads.
struct GSPageCache
{
	alignas(64) uint8_t data[gsmem::kPageSize];
	int64_t base = -1;
};

// The read and write functions of a format; a no-op pair for formats without one.
GSPixelReadFn gsPixelReadFunction(uint32_t psm);
GSPixelWriteFn gsPixelWriteFunction(uint32_t psm);

// A pixel read of one format through the page cache (which it needs), for
// the texture reads of a draw.
using GSCachedReadFn = uint32_t (*)(GSPageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x,
	uint32_t y);
GSCachedReadFn gsCachedReadFunction(uint32_t psm);

// A pixel read through the page cache (or straight from memory without one).
uint32_t readPixelByPsmCached(GSPageCache* cache, const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw,
	uint32_t x, uint32_t y);
