// What the three builds of the software renderer share: the converter table,
// the dither expansion and the factory of the chosen level.

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSRendererSW.h"

GSConvertVertexFn g_gs_convert_vertex_table[32] = {};

// Fills 64 words of dst, 16 per matrix row.
void GSExpandDitherMatrix(int16_t* dst, uint64_t dimx)
{
	for (int r = 0; r < 4; r++)
		for (int c = 0; c < 4; c++)
		{
			// Entries sit 4 bits apart and only the low three count: row 1, column 2 starts at bit
			// 24 and lands in words 20, 21 and 28.
			const int v = static_cast<int>((dimx >> (16 * r + 4 * c)) & 7);
			// Three-bit two's complement: 4..7 become -4..-1, so 6 gives -2.
			const int16_t d = static_cast<int16_t>(v >= 4 ? v - 8 : v);
			dst[16 * r + 2 * c] = d;
			dst[16 * r + 2 * c + 1] = d;
			dst[16 * r + 8 + 2 * c] = d;
			// The alpha word takes no dither offset.
			dst[16 * r + 8 + 2 * c + 1] = 0;
		}
}

std::unique_ptr<GSRenderer> GSCreateRendererSW(int isaLevel, int threads)
{
	GSRenderer* r = nullptr;
	switch (isaLevel)
	{
		case 2:
			isa_avx2::GSRendererSW::InitConvertVertexTable();
			r = isa_avx2::GSRendererSW::CreateInstance(threads);
			break;
		case 1:
			isa_avx::GSRendererSW::InitConvertVertexTable();
			r = isa_avx::GSRendererSW::CreateInstance(threads);
			break;
		// Any level other than 1 or 2 ends up here.
		default:
			isa_sse4::GSRendererSW::InitConvertVertexTable();
			r = isa_sse4::GSRendererSW::CreateInstance(threads);
			break;
	}
	return std::unique_ptr<GSRenderer>(r);
}

void GSRegisterRendererSW()
{
	// Level and thread count are read when the factory runs, not at registration.
	GSSetSoftwareRendererFactory([] { return GSCreateRendererSW(GetGSProcessorFeatures().vectorIsa, GSConfig.SoftwareRendererThreads); });
}
