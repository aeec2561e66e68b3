#pragma once
// The executable area in which the software renderer's code generators place
// their routines.

#include <cstddef>
#include <cstdint>

namespace GSCodeReserve
{
	// Reserves (once) the 64 MiB area and starts handing it out from its base.
	void Reset();
	uint8_t* GetCurrentPointer();
	void Commit(size_t bytes);
	size_t GetUsedSize();
	uint8_t* GetBase();
	uint8_t* GetEnd();
} // namespace GSCodeReserve

namespace EmuHost
{
	// Offsets 0xF100000 to 0x13100000 map onto one 64 MiB read-write-execute
	// area reserved near the program on first use; other offsets give null.
	void* ReserveCodeRegion(size_t offset);
} // namespace EmuHost
