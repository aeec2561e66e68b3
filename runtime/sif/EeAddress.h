#pragma once
// The EE side's one map from a guest address to host bytes, for the SIF, the
// IOP host adapter and the file calls: the C library's translation
// (kw2_stubs::guestHostPtr), which answers "unmapped" for the segments that
// hold nothing (0x40000000 to 0x7FFFFFFF outside the scratchpad, 0xC0000000 up).

#include <cstdint>

namespace kw2x::sif
{
	constexpr uint32_t kRdramSize = 0x2000000;
	constexpr uint32_t kScratchpadSize = 0x4000;

	// Host pointer, or null. `room` receives the bytes from the pointer to
	// the end of its region (RDRAM's 32 MiB or the scratchpad's 16 KiB).
	uint8_t* eeHostPtr(uint8_t* rdram, uint32_t address, uint32_t* room = nullptr);

	// The host pointer of a range that lies contiguously in one region, or
	// null. A length of 0 needs only the first byte to map.
	uint8_t* eeHostRange(uint8_t* rdram, uint32_t address, uint64_t length);

	// An unmapped word reads as 0; a write to one is skipped (false).
	uint32_t readEeWord(uint8_t* rdram, uint32_t address);
	bool writeEeWord(uint8_t* rdram, uint32_t address, uint32_t value);
} // namespace kw2x::sif
