// The colour steps every worker build shares: alpha thresholds, the
// pseudo-sign offset and the 16-colour quantisation.
#include "ipu/IpuState.h"

// Changes the 256 four-byte pixels of the current macroblock in place, by threshold or by flipping
// the top bit of each colour, and maps single 16-bit pixels to the nearest palette entry.
void IpuApplyThresholds()
{
	IpuDecoderState& d = g_ipu.dec;
	uint8_t* p = d.mb.rgb32;
	const uint32_t th0 = d.th0, th1 = d.th1;
	if (th0 == 0 && th1 == 0)
		return;
	for (int i = 0; i < 256; i++, p += 4)
	{
		const bool below0 = p[0] < th0 && p[1] < th0 && p[2] < th0;
		const bool below1 = p[0] < th1 && p[1] < th1 && p[2] < th1;
		if (th0 != 0 && below0)
			std::memset(p, 0, 4);
		else if (below1)
			p[3] = 0x40;
	}
}

void IpuApplySignOffset()
{
	uint8_t* p = g_ipu.dec.mb.rgb32;
	for (int i = 0; i < 256; i++, p += 4)
	{
		p[0] ^= 0x80;
		p[1] ^= 0x80;
		p[2] ^= 0x80;
	}
}

uint8_t IpuVectorQuantize(const uint16_t* rgb16, int row, int column)
{
	const uint16_t p = rgb16[row * 16 + column];
	const int r = p & 0x1F, g = (p >> 5) & 0x1F, b = (p >> 10) & 0x1F;
	int best = 0x7FFFFFFF;
	uint8_t index = 0;
	for (int i = 0; i < 16; i++)
	{
		const uint16_t c = g_ipu.dec.vq_clut[i];
		const int dr = r - (c & 0x1F), dg = g - ((c >> 5) & 0x1F), db = b - ((c >> 10) & 0x1F);
		const int d = dr * dr + dg * dg + db * db;
		// The strict comparison keeps the lowest index among equally near entries. The distance is
		// squared over 5-bit components, so it is at most 3 * 31 * 31 = 2883.
		if (d < best)
		{
			best = d;
			index = static_cast<uint8_t>(i);
		}
	}
	return index;
}
