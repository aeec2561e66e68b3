// Whole-column read-back kernels, compiled once per vector-ISA level: bands
// of the GS local memory's column readers, which the CPU back end's memory
// shares with it (the same layouts).
#include "runtime/gs/GSCpuReadback.h"

#include "GS/Memory/GSColumnRead.h"

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		using gsmem::ColumnRow;
		using namespace GSColumnRead;

		// The 64-byte column holding pixel x; Shift turns a layout index into
		// a byte address (-1: nibbles).
		template <int Shift>
		inline const uint8_t* columnAt(const uint8_t* memory, const ColumnRow row, uint32_t x)
		{
			const uint32_t index = ((row.base + static_cast<uint32_t>(row.columns[x & 2047])) & row.mask) ^ row.flip;
			const uint32_t byte = Shift < 0 ? index >> -Shift : index << Shift;
			return memory + (byte & ~63u);
		}

		// Two-row bands of the 32-bit layout, BytesPerPixel bytes a host pixel.
		template <int BytesPerPixel>
		void bandsTwoRows(const uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			uint8_t* dst, uint32_t stride)
		{
			for (uint32_t i = 0; i < count; i++, dst += 2 * stride)
			{
				const ColumnRow row = rows[i];
				if constexpr (BytesPerPixel == 2)
					for (uint32_t c = 0; c < width; c += 16)
						readColumn16(columnAt<1>(memory, row, x + c), dst + 2 * c, dst + stride + 2 * c);
				else
					for (uint32_t c = 0; c < width; c += 8)
					{
						const uint8_t* col = columnAt<2>(memory, row, x + c);
						if constexpr (BytesPerPixel == 4)
							readColumn32(col, dst + 4 * c, dst + stride + 4 * c);
						else
							readColumn24(col, dst + 3 * c, dst + stride + 3 * c);
					}
			}
		}

		template <bool FourBit>
		void bandsFourRows(const uint8_t* memory, const ColumnRow* rows, uint32_t count, uint32_t x, uint32_t width,
			uint8_t* dst, uint32_t stride)
		{
			const ptrdiff_t s = stride;
			for (uint32_t i = 0; i < count; i++, dst += 4 * s)
			{
				const ColumnRow row = rows[i];
				// Two columns side by side at once where the level has the kernels.
				constexpr uint32_t step = FourBit ? 32 : 16;
				constexpr int shift = FourBit ? -1 : 0;
				uint32_t c = 0;
#if BRONTAL_VECTOR_ISA >= 2
				for (; c + 2 * step <= width; c += 2 * step)
				{
					const uint8_t* a = columnAt<shift>(memory, row, x + c);
					const uint8_t* b = columnAt<shift>(memory, row, x + c + step);
					if constexpr (FourBit)
						readColumnPair4Packed(a, b, dst + c / 2, s, row.odd);
					else
						readColumnPair8(a, b, dst + c, s, row.odd);
				}
#endif
				for (; c < width; c += step)
				{
					if constexpr (FourBit)
						readColumn4Packed(columnAt<shift>(memory, row, x + c), dst + c / 2, s, row.odd);
					else
						readColumn8(columnAt<shift>(memory, row, x + c), dst + c, s, row.odd);
				}
			}
		}
	} // namespace

	const gsmem::ReadbackKernels kReadbackKernels = {
		&bandsTwoRows<4>, &bandsTwoRows<3>, &bandsTwoRows<2>, &bandsFourRows<false>, &bandsFourRows<true>};
} // namespace BRONTAL_ISA_NAMESPACE
