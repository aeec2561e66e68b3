/*
 * Word reads and writes go through eeHostRange, which accepts a range only if its first byte maps,
 * the length fits the room left in the region and its last byte maps to the matching host byte.
 */
#include "runtime/sif/EeAddress.h"

#include "runtime/KW2Memory.h"
#include "runtime/sdk/GuestMemoryAccess.h"

#include <cstring>

namespace kw2x::sif
{
	uint8_t* eeHostPtr(uint8_t* rdram, uint32_t address, uint32_t* room)
	{
		return kw2_stubs::guestHostPtr(rdram, address, room);
	}

	uint8_t* eeHostRange(uint8_t* rdram, uint32_t address, uint64_t length)
	{
		uint32_t room = 0;
		uint8_t* p = eeHostPtr(rdram, address, &room);
		if (!p)
			return nullptr;
		// The end is summed in 64 bits so that a range past the top of the address space is
		// refused: 0xFFFFFFFE with length 4 ends at 0x100000001. Length 0 adds 0, as length - 1
		// would wrap.
		if (length > room || static_cast<uint64_t>(address) + (length ? length - 1 : 0) > 0xffffffffull)
			return nullptr;
		// The range must not leave its region's mirror either (0x1FFFFFF into 0x2000000).
		if (length)
		{
			const uint8_t* last = eeHostPtr(rdram, static_cast<uint32_t>(address + length - 1));
			if (last != p + (length - 1))
				return nullptr;
		}
		return p;
	}

	uint32_t readEeWord(uint8_t* rdram, uint32_t address)
	{
		uint32_t v = 0;
		if (const uint8_t* p = eeHostRange(rdram, address, 4))
			std::memcpy(&v, p, 4);
		return v;
	}

	bool writeEeWord(uint8_t* rdram, uint32_t address, uint32_t value)
	{
		uint8_t* p = eeHostRange(rdram, address, 4);
		if (!p)
			return false;
		std::memcpy(p, &value, 4);
		return true;
	}
} // namespace kw2x::sif
