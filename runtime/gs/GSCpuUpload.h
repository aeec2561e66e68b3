#pragma once
// Whole-column upload kernels, built once per vector-ISA level. A kernel
// writes bands of columns (2 rows for 32-bit, 4 for 8- and 4-bit), one after
// the other; the caller has worked out each band's first row.

#include <cstdint>

namespace gsmem
{
	// A pixel x of the row lives at layout index
	// ((base + columns[x & 2047]) & mask) ^ flip (nibbles for the 4-bit layout).
	// odd: the band is rows 4-7 of its 8-row block (8- and 4-bit layouts).
	struct ColumnRow
	{
		const int32_t* columns;
		uint32_t base;
		uint32_t mask;
		uint32_t flip;
		bool odd;
	};

	// `count` bands, `width` pixels each from x on (multiples of the column
	// width); source rows `stride` bytes apart, band after band.
	using UploadBandsFn = void (*)(uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x,
		uint32_t width, const uint8_t* src, uint32_t stride);

	struct UploadKernels
	{
		UploadBandsFn bands32;
		UploadBandsFn bands8;
		UploadBandsFn bands4;
	};

	// The kernels of a level (0 sse4, 1 avx, 2 avx2), clamped to what the
	// processor runs; uploadKernelLevel() is the level uploads use.
	const UploadKernels& uploadKernels(int level);
	int uploadKernelLevel();
	// Lowers or restores the level uploads use (for tests of each copy);
	// never raises it above what the processor runs.
	void setUploadKernelLevel(int level);
} // namespace gsmem

// One table per level, from the same source built with each level's flags.
namespace isa_sse4
{
	extern const gsmem::UploadKernels kUploadKernels;
}
namespace isa_avx
{
	extern const gsmem::UploadKernels kUploadKernels;
}
namespace isa_avx2
{
	extern const gsmem::UploadKernels kUploadKernels;
}
