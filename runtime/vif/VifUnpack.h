#pragma once
// VIF1 UNPACK: packed vertex data into VU data memory. A general path handles
// every format, write cycle and mode; two fast paths (unmasked and masked)
// cover the skipping write without MODE and must give the same result; a
// checker runs them against each other. The older in-line unpacker stays
// selectable by KW2X_VIF_UNPACK=legacy.

#include <cstdint>

namespace vifunpack
{
	// Bytes per vector of each format (CMD bits 0-3); 0 for the undefined ones.
	uint32_t bytesPerVector(uint32_t format);
	// Data bytes an UNPACK consumes with this CYCLE: CL 0 stays 0, WL 0 is 256.
	uint32_t dataSize(uint32_t code, uint32_t cycle);
	// The older unpacker's size: CL or WL of 0 count as 1, and the undefined
	// formats have 16-bit elements.
	uint32_t legacyDataSize(uint32_t code, uint32_t cycle);

	struct Switches
	{
		bool fast = true;
		bool maskedFast = true;
		uint32_t checkEvery = 0;
		bool legacy = false;
	};
	// The switches as read once from the environment.
	const Switches& switches();
	// Replaces them (tests and diagnostics).
	void overrideSwitches(const Switches& s);

	struct CheckCounts
	{
		uint64_t checked = 0;
		uint64_t mismatches = 0;
	};
	CheckCounts checkCounts();
	void resetCheckCounts();
} // namespace vifunpack

// The masked fast path's tables for cycle index 0..3: data mask, keep mask
// and constant, four 32-bit lanes each.
struct Vif1UnpackMasks
{
	uint32_t data[4][4];
	uint32_t keep[4][4];
	uint32_t constant[4][4];
};
void buildVif1UnpackMasks(const uint32_t* regs, Vif1UnpackMasks& masks);

// One UNPACK with `regs` the 23 VIF1 register words; `length` is the
// command's data size.
void vif1Unpack(uint8_t* vuData, uint32_t memSize, uint32_t* regs, uint32_t code, const uint8_t* data,
	uint32_t length, bool allowFast);

// Fast paths: the running address (bytes), cycle counter and read offset are
// updated in place; they return the quadwords written (possibly fewer than num).
uint32_t vif1UnpackFast(uint32_t format, bool usn, uint8_t* vuData, uint32_t memSize, uint32_t& address,
	uint32_t& cycle, uint32_t& readOffset, uint32_t num, uint32_t wl, uint32_t skip, const uint8_t* data,
	uint32_t length);
uint32_t vif1UnpackMaskedFast(uint32_t format, bool usn, const Vif1UnpackMasks& masks, uint8_t* vuData,
	uint32_t memSize, uint32_t& address, uint32_t& cycle, uint32_t& readOffset, uint32_t num, uint32_t wl,
	uint32_t skip, const uint8_t* data, uint32_t length);

// Runs the fast and the general path on copies and keeps the general result,
// for one UNPACK in KW2X_VIF_UNPACK_CHECK; the rest go through vif1Unpack.
void checkVif1Unpack(uint8_t* vuData, uint32_t memSize, uint32_t* regs, uint32_t code, const uint8_t* data,
	uint32_t length);

// The older unpacker; `length` is legacyDataSize.
void vif1UnpackLegacy(uint8_t* vuData, uint32_t memSize, uint32_t* regs, uint32_t code, const uint8_t* data,
	uint32_t length);
