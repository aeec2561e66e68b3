// The rasterizers' band height option.

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/SW/GSRasterizer.h"

int GSRasterizerBandShift()
{
	const int h = GSConfig.SWExtraThreadsHeight;
	return (h >= 1 && h <= 8) ? h : 4;
}
