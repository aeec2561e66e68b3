/*
 * Hands out one process-wide feature record, built on first use.
 */
#include "GS/Renderers/SW/GSProcessorFeatures.h"

GSProcessorFeatures& GetGSProcessorFeatures()
{
	static GSProcessorFeatures features;
	return features;
}
