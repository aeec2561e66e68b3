#pragma once
// The VIF0 and VIF1 command interpreters. processVif0Data, processVif1Data
// and their DMA forms are declared in runtime/CoreServices.h; a command and
// its data must lie in one range, except DIRECT/DIRECTHL, which continues in
// the next range. FIFO stores are the exception to that rule: a command cut
// off at the end of a 16-byte store is kept and completed by that FIFO's
// next store.

#include <cstdint>
#include <string>

class KW2Memory;

// One 128-bit store to the VIF0 (0x10004000) or VIF1 (0x10005000) FIFO.
void processVif0Fifo(KW2Memory& memory, const uint8_t* bytes16);
void processVif1Fifo(KW2Memory& memory, const uint8_t* bytes16);

// DIRECT data to GIF path 2, completing a cut-off IMAGE packet first.
void submitVif1Direct(KW2Memory& memory, const uint8_t* data, uint32_t length, bool hl);
// Quadwords of a GIF IMAGE packet that lie beyond the end of the data.
uint32_t countMissingImageQwords(const uint8_t* data, uint32_t length);
// Writes the bytes to a new file; a file that cannot be opened is skipped.
void writeVif1Dump(const std::string& path, const uint8_t* data, uint32_t length);

namespace vifinterp
{
	// One range with each unit's rules (processVif1Data and processVif0Data).
	void runVif1(KW2Memory& memory, const uint8_t* data, uint32_t length);
	void runVif0(KW2Memory& memory, const uint8_t* data, uint32_t length);

	// KW2X_MPG_SKIP_SAME, read once; the override is for tests.
	bool mpgSkipSame();
	void overrideMpgSkipSame(bool on);
} // namespace vifinterp
