#pragma once
// How the developer tools see guest memory: through the runtime's one
// address rule, nothing read or written past the end of a region.

#include "runtime/RecompiledFunction.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "src/QvGameIdentity.h"

#include <cstdint>
#include <cstring>

namespace qvdiag
{
	constexpr uint32_t kRamSize = 0x2000000;
	constexpr uint32_t kRamMask = 0x1ffffff;

	// Guest addresses map by the runtime's one rule (kw2_stubs::guestHostPtr);
	// a value that would leave its region reads as 0 and is not written.
	inline const uint8_t* bytesAt(const uint8_t* ram, uint32_t address, uint32_t size)
	{
		uint32_t room = 0;
		const uint8_t* p = kw2_stubs::guestReadPtr(ram, address, &room);
		return p && room >= size ? p : nullptr;
	}

	inline uint32_t read32(const uint8_t* ram, uint32_t address)
	{
		uint32_t v = 0;
		if (const uint8_t* p = bytesAt(ram, address, 4))
			std::memcpy(&v, p, 4);
		return v;
	}

	inline uint8_t read8(const uint8_t* ram, uint32_t address)
	{
		const uint8_t* p = bytesAt(ram, address, 1);
		return p ? *p : 0;
	}

	inline float readFloat(const uint8_t* ram, uint32_t address)
	{
		const uint32_t bits = read32(ram, address);
		float f;
		std::memcpy(&f, &bits, 4);
		return f;
	}

	// Writes the low `width` bytes (1..4) of value; bytes past the end of
	// the region are dropped.
	inline void writeBytes(uint8_t* ram, uint32_t address, uint32_t value, int width)
	{
		uint32_t room = 0;
		uint8_t* p = kw2_stubs::guestHostPtr(ram, address, &room);
		for (int i = 0; p && i < width && static_cast<uint32_t>(i) < room; ++i)
			p[i] = static_cast<uint8_t>(value >> (8 * i));
	}

	inline void write32(uint8_t* ram, uint32_t address, uint32_t value)
	{
		writeBytes(ram, address, value, 4);
	}

	inline void writeFloat(uint8_t* ram, uint32_t address, float f)
	{
		uint32_t bits;
		std::memcpy(&bits, &f, 4);
		write32(ram, address, bits);
	}

	// The pokes' and the parity log's pointer rule, and the watches' wider one.
	inline bool plausible(uint32_t p) { return p >= 0x100000 && p <= 0x1FFEFFF; }
	inline bool plausibleData(uint32_t p) { return p >= 0x100000 && p <= 0x1FFFFFF; }

	// The release's address table the tools read (tests supply their own).
	const QvAddrs* addrs();
	inline uint32_t word(int index)
	{
		const QvAddrs* a = addrs();
		return a ? a->words[static_cast<size_t>(index)] : 0;
	}

	// Installs a wrapper in the function table, keeping what it replaces;
	// false when the slot is empty or the table refuses.
	struct HookSlot
	{
		uint32_t address = 0;
		RecompiledFunction saved = nullptr;
	};
	bool installHook(KW2Runtime* runtime, HookSlot& slot, uint32_t address, RecompiledFunction wrapper);

	// The vector hook of QV_VECHOOK; true when nothing was asked for or the
	// hook is in place.
	bool installVecHook(KW2Runtime* runtime);

	// Each tool's settings and lists are read once; tests forget them.
	void resetPokes();
	void resetParityLog();
	void resetWatches();
	void resetHooks();
} // namespace qvdiag
