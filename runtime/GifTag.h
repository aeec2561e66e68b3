#pragma once
// One reading of a GIF tag for every walk over GIF packets: the GS state
// machine, the GS front end, the arbiter's SIGNAL scan, both XGKICKs, the
// VIF1 DIRECT cut and the diagnostics.
#include "common/ByteOrder.h"

#include <cstdint>

struct GifTag
{
	uint64_t lo = 0;   // NLOOP, EOP, PRE, PRIM, FLG, NREG
	uint64_t regs = 0; // the register descriptors

	enum Format : uint32_t { kPacked = 0, kReglist = 1, kImage = 2, kDisabled = 3 };

	static GifTag at(const uint8_t* p)
	{
		return {ByteOrder::ReadLE64(p), ByteOrder::ReadLE64(p + 8)};
	}

	uint32_t nloop() const { return static_cast<uint32_t>(lo & 0x7FFF); }
	bool eop() const { return (lo >> 15) & 1; }
	bool pre() const { return (lo >> 46) & 1; }
	uint32_t prim() const { return static_cast<uint32_t>((lo >> 47) & 0x7FF); }
	uint32_t flg() const { return static_cast<uint32_t>((lo >> 58) & 3); }
	// How the GIF carries the tag's data: a disabled tag works as IMAGE, its
	// NLOOP quadwords going to the transfer.
	static constexpr Format modeOf(uint32_t flg) { return flg == kDisabled ? kImage : static_cast<Format>(flg & 3); }
	Format mode() const { return modeOf(flg()); }
	uint32_t nreg() const
	{
		const uint32_t n = static_cast<uint32_t>((lo >> 60) & 0xF);
		return n ? n : 16;
	}
	uint32_t descriptor(uint32_t i) const { return static_cast<uint32_t>((regs >> (4 * i)) & 0xF); }

	// The bytes of data after the tag: 16 per register for PACKED, 8 per
	// register rounded up to a quadword for REGLIST, 16 per loop for IMAGE
	// and a disabled tag.
	uint64_t payloadBytes() const
	{
		const uint64_t entries = uint64_t{nreg()} * nloop();
		switch (mode())
		{
			case kPacked: return 16 * entries;
			case kReglist: return (8 * entries + 15) & ~uint64_t{15};
			default: return 16 * uint64_t{nloop()};
		}
	}
};
