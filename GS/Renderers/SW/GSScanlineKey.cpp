/*
 * Formats a pipeline key as one line of name:value pairs for people to read.
 */
#include "GS/Renderers/SW/GSScanlineKey.h"

#include <cstdio>

// The breakpoint bit and the unnamed top bits are not printed, so keys differing only there give
// the same text.
std::string DescribeScanlineKey(uint64_t k)
{
	const GSScanlineKey key(k);
	char buf[1024];
	// Arguments must follow the format's order. The casts make each 64-bit bit-field match %u;
	// fb() and zb() already return 32 bits. The four blend selectors print unlabelled after abe,
	// so 0, 1, 0, 1 reads 0101.
	std::snprintf(buf, sizeof(buf),
		"fpsm:%u zpsm:%u ztst:%u ztest:%u atst:%u afail:%u iip:%u rfb:%u fb:%u zb:%u zw:%u "
		"tfx:%u tcc:%u fst:%u ltf:%u tlu:%u wms:%u wmt:%u mmin:%u lcm:%u tw:%u "
		"fba:%u cclamp:%u date:%u datm:%u prim:%u abe:%u %u%u%u%u fge:%u dthe:%u notest:%u pabe:%u "
		"aa1:%u fwrite:%u ftest:%u zoverflow:%u zequal:%u zclamp:%u edge:%u",
		unsigned(key.fpsm), unsigned(key.zpsm), unsigned(key.ztst), unsigned(key.ztest),
		unsigned(key.atst), unsigned(key.afail), unsigned(key.iip), unsigned(key.rfb),
		key.fb(), key.zb(), unsigned(key.zw), unsigned(key.tfx), unsigned(key.tcc),
		unsigned(key.fst), unsigned(key.ltf), unsigned(key.tlu), unsigned(key.wms),
		unsigned(key.wmt), unsigned(key.mmin), unsigned(key.lcm), unsigned(key.tw),
		unsigned(key.fba), unsigned(key.cclamp), unsigned(key.date), unsigned(key.datm),
		unsigned(key.prim), unsigned(key.abe), unsigned(key.blendA), unsigned(key.blendB),
		unsigned(key.blendC), unsigned(key.blendD), unsigned(key.fge), unsigned(key.dthe),
		unsigned(key.notest), unsigned(key.pabe), unsigned(key.aa1), unsigned(key.fwrite),
		unsigned(key.ftest), unsigned(key.zoverflow), unsigned(key.zequal), unsigned(key.zclamp),
		unsigned(key.edge));
	return buf;
}
