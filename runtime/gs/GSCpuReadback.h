#pragma once
// Whole-column read-back kernels, the uploads' columns backwards, built once
// per vector-ISA level. A kernel reads bands of columns (2 rows for the 32-,
// 24- and 16-bit formats, 4 for the 8- and 4-bit ones) into host rows; the
// caller has worked out each band's first row, as for an upload.

#include "runtime/gs/GSCpuUpload.h"

namespace gsmem
{
	// `count` bands, `width` pixels each from x on (multiples of the column
	// width), into rows `stride` bytes apart, band after band, as a
	// local-to-host transfer sends them.
	using ReadBandsFn = void (*)(const uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x,
		uint32_t width, uint8_t* dst, uint32_t stride);

	struct ReadbackKernels
	{
		ReadBandsFn bands32;
		ReadBandsFn bands24;
		ReadBandsFn bands16;
		ReadBandsFn bands8;
		ReadBandsFn bands4;
	};
} // namespace gsmem

namespace isa_sse4
{
	extern const gsmem::ReadbackKernels kReadbackKernels;
}
namespace isa_avx
{
	extern const gsmem::ReadbackKernels kReadbackKernels;
}
namespace isa_avx2
{
	extern const gsmem::ReadbackKernels kReadbackKernels;
}

namespace gsmem
{
	// The kernels of the level uploads use (uploadKernelLevel()).
	inline const ReadbackKernels& readbackKernels()
	{
		const int level = uploadKernelLevel();
		return level >= 2 ? isa_avx2::kReadbackKernels : level == 1 ? isa_avx::kReadbackKernels : isa_sse4::kReadbackKernels;
	}
} // namespace gsmem
