#pragma once
// How the C library and the SDK handlers reach guest memory: one translation
// from a 32-bit guest address to the host bytes behind it, and the helpers
// built on it. Every access stays inside the region (RDRAM or scratchpad)
// that holds its start: a range that runs past the end of RDRAM goes on in
// its 32 MB mirror, one that runs past the end of the scratchpad stops there.

#include <cstdint>
#include <string>
#include <string_view>

class KW2Runtime;

namespace kw2_stubs
{
	constexpr uint32_t kGuestRdramSize = 0x2000000;
	constexpr uint32_t kGuestScratchpadSize = 0x4000;

	enum class GuestRegion
	{
		None,
		Scratchpad,
		Rdram,
	};
	// The one rule from a guest address to the region behind it, for every
	// host reader and writer of guest memory: the scratchpad windows
	// (0x70000000 and 0xF0000000, 16 KiB); RDRAM through kuseg below
	// 0x20000000, the 0x20000000 window and kseg0/kseg1, modulo 32 MB
	// (`mirrored` when the physical address lies past RDRAM's end); nothing
	// for the device windows (hardware registers 0x10000000, the four VU
	// memories 0x11000000 to 0x1100FFFF, GS privileged registers 0x12000000,
	// boot ROM 0x1FC00000,
	// through kuseg or kseg0/kseg1), in 0x40000000 to 0x7FFFFFFF outside the
	// scratchpad, nor from 0xC0000000 up (the TLB's, which host code does not
	// follow). `room` is the bytes from the offset to the region's end;
	// `physical` the address the segment rules give before the modulo.
	struct GuestPlace
	{
		GuestRegion region = GuestRegion::None;
		uint32_t offset = 0;
		uint32_t room = 0;
		uint32_t physical = 0;
		bool mirrored = false;
	};
	GuestPlace mapGuestAddress(uint32_t address);

	// Host pointer for a guest address, or null: no RDRAM base, a scratchpad
	// address while the scratchpad is absent, or an address where
	// mapGuestAddress finds no region. `room` receives the bytes from the pointer to the end of
	// its region. The one translation of the runtime's host code.
	uint8_t* guestHostPtr(uint8_t* rdram, uint32_t address, uint32_t* room = nullptr);
	// The same translation with the scratchpad given: the kernel passes its
	// runtime's own.
	uint8_t* guestHostPtr(uint8_t* rdram, uint8_t* scratchpad, uint32_t address, uint32_t* room);
	// For readers that hold guest memory as read-only bytes.
	inline const uint8_t* guestReadPtr(const uint8_t* rdram, uint32_t address, uint32_t* room = nullptr)
	{
		return guestHostPtr(const_cast<uint8_t*>(rdram), address, room);
	}

	// Where [address, address + size) lies when it lies wholly inside the
	// scratchpad windows or the RDRAM windows, without the RDRAM mirror: the
	// rule of the kernel's parameter and status blocks.
	struct GuestBlock
	{
		GuestRegion region = GuestRegion::None;
		uint32_t offset = 0;
	};
	GuestBlock locateGuestBlock(uint32_t address, uint32_t size);
	// Host bytes of such a block (aligned to `alignment` when not 0), or null.
	uint8_t* guestBlockPtr(uint8_t* rdram, uint8_t* scratchpad, uint32_t address, uint32_t size, uint32_t alignment);
	// Writes the whole block or, when it does not lie wholly in one region, nothing.
	bool writeGuestBlock(uint8_t* rdram, uint8_t* scratchpad, uint32_t address, const void* data, uint32_t size,
		uint32_t alignment);

	// A device's transfer into guest memory (the CD's sector reads): the DMA
	// sees the physical address (the low 29 bits), so it reaches RDRAM only,
	// at the address modulo 32 MB whatever its segment (a scratchpad address
	// lands in low RDRAM), and stops at RDRAM's end.
	struct DeviceTransferSpan
	{
		uint8_t* bytes = nullptr;
		uint64_t size = 0;
	};
	DeviceTransferSpan deviceTransferSpan(uint8_t* rdram, uint32_t address, uint64_t wanted);
	// Whether such a transfer goes to a plain RDRAM address (kuseg, kseg0 or
	// kseg1 below 32 MB, not through the mirror) with room for all of it.
	bool deviceTransferFitsRdram(uint32_t address, uint64_t size);

	// Whether every byte of [address, address + length) maps, walked in order
	// as readGuestBytes reads them (RDRAM on into its mirror, the scratchpad
	// not past its end, nothing past 0xFFFFFFFF).
	bool guestRangeMapped(uint8_t* rdram, uint32_t address, uint64_t length);

	// Whether start + done, the next byte of a range that began at `start`,
	// still lies in the region of the start.
	bool inStartRegion(uint32_t start, uint32_t address);

	// The guest address of a host pointer: its RDRAM offset, or its address
	// in the scratchpad window; 0 with a warning when it lies in neither.
	uint32_t hostPtrToKw2Addr(const uint8_t* rdram, const uint8_t* host);

	// Given a runtime, these go through its memory where a host pointer is
	// missing (no RDRAM base, no scratchpad, a page of its TLB onto RDRAM),
	// by the same rule: a device window gives nothing and takes nothing.
	bool readGuestU32(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t& out);
	bool writeGuestBytes(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, const void* data, uint32_t length);
	// Copies `length` guest bytes into `out`; false when a pointer is missing
	// (the bytes read so far stay in `out`).
	bool readGuestBytes(uint8_t* rdram, uint32_t address, void* out, uint32_t length);

	// The one reader of guest strings: nothing for a null pointer; bytes up to
	// a zero byte, at most maxLength, never past the end of the region the
	// string starts in (RDRAM's mirror does not continue it).
	std::string readGuestString(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t maxLength);

	// Guest word reads and writes through the translation; an untranslatable
	// address reads 0 and skips the write.
	uint32_t readGuestWord(uint8_t* rdram, uint32_t address);
	void writeGuestWord(uint8_t* rdram, uint32_t address, uint32_t value);

	// Block operations never move more than 32 MB.
	uint32_t clampGuestSize(uint32_t size, const char* operation);

	// Printable copy for log lines.
	std::string sanitizeLogText(std::string_view text);
} // namespace kw2_stubs
