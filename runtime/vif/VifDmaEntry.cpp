// The interpreters' entry points for DMA ranges and chain buffers, in their
// own object so that a test can put recorders in their place.
#include "runtime/CoreServices.h"
#include "runtime/KW2Memory.h"
#include "runtime/vif/VifInterpreter.h"

#include <algorithm>

void processVif1Data(KW2Memory& memory, const uint8_t* data, uint32_t length)
{
	vifinterp::runVif1(memory, data, length);
}

void processVif0Data(KW2Memory& memory, const uint8_t* data, uint32_t length)
{
	vifinterp::runVif0(memory, data, length);
}

void processVif1Dma(KW2Memory& memory, uint32_t address, uint32_t length)
{
	if (length == 0 || address >= kw2mem::kRdramSize || !memory.rdram())
		return;
	length = std::min(length, kw2mem::kRdramSize - address);
	processVif1Data(memory, memory.rdram() + address, length);
}

void processVif0Dma(KW2Memory& memory, uint32_t address, uint32_t length)
{
	if (length == 0 || address >= kw2mem::kRdramSize || !memory.rdram())
		return;
	length = std::min(length, kw2mem::kRdramSize - address);
	processVif0Data(memory, memory.rdram() + address, length);
}

