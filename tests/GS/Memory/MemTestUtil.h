/*
 * Builds 64-bit register images from plain numbers, and lists the formats and instruction-set
 * levels that the local-memory tests loop over. Transfer packs the three registers of an upload or
 * a download, and its accessors show them as the register types that the transfer functions take.
 * RegImage does the same for a single register. SupportedLevels asks the processor what it can run
 * and pairs each level's populate function with its pixelwise transfers.
 */
#pragma once
// Shared pieces of the local-memory tests: register images, the ISA levels
// this processor runs, and small helpers.

#include "GS/Memory/GSLocalMemory.h"

#include <cstdint>
#include <vector>

namespace memtest
{
	// The 64-bit images of the transfer registers, seen as the register unions.
	struct Transfer
	{
		alignas(8) uint64_t bitbltbuf = 0;
		alignas(8) uint64_t trxpos = 0;
		alignas(8) uint64_t trxreg = 0;

		static Transfer Upload(uint32_t dbp, uint32_t dbw, uint32_t dpsm, uint32_t dsax, uint32_t dsay, uint32_t rrw, uint32_t rrh)
		{
			Transfer t;
			// Each field is masked to its width, so a value too large loses its upper bits instead
			// of spilling into its neighbour: dbw 0x41 becomes 1.
			t.bitbltbuf = uint64_t(dbp & 0x3FFF) << 32 | uint64_t(dbw & 0x3F) << 48 | uint64_t(dpsm & 0x3F) << 56;
			t.trxpos = uint64_t(dsax & 0x7FF) << 32 | uint64_t(dsay & 0x7FF) << 48;
			t.trxreg = uint64_t(rrw & 0xFFF) | uint64_t(rrh & 0xFFF) << 32;
			return t;
		}
		static Transfer Download(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t ssax, uint32_t ssay, uint32_t rrw, uint32_t rrh)
		{
			Transfer t;
			t.bitbltbuf = uint64_t(sbp & 0x3FFF) | uint64_t(sbw & 0x3F) << 16 | uint64_t(spsm & 0x3F) << 24;
			t.trxpos = uint64_t(ssax & 0x7FF) | uint64_t(ssay & 0x7FF) << 16;
			t.trxreg = uint64_t(rrw & 0xFFF) | uint64_t(rrh & 0xFFF) << 32;
			return t;
		}
		// The reference points into this object, so the Transfer must outlive its use.
		const GIFRegBITBLTBUF& B() const { return *reinterpret_cast<const GIFRegBITBLTBUF*>(&bitbltbuf); }
		const GIFRegTRXPOS& P() const { return *reinterpret_cast<const GIFRegTRXPOS*>(&trxpos); }
		const GIFRegTRXREG& R() const { return *reinterpret_cast<const GIFRegTRXREG*>(&trxreg); }
	};

	template <typename Reg>
	struct RegImage
	{
		alignas(8) uint64_t v;
		explicit RegImage(uint64_t x = 0) : v(x) {}
		const Reg& operator*() const { return *reinterpret_cast<const Reg*>(&v); }
	};
	using Texa = RegImage<GIFRegTEXA>;
	using Tex0 = RegImage<GIFRegTEX0>;

	inline uint64_t TexaBits(uint32_t ta0, bool aem, uint32_t ta1)
	{
		// For example, ta0 0x80, aem false and ta1 0x20 give 0x2000000080.
		return uint64_t(ta0 & 0xFF) | uint64_t(aem) << 15 | uint64_t(ta1 & 0xFF) << 32;
	}

	struct IsaLevel
	{
		const char* name;
		void (*populate)();
		void (*pixelwise)(GSLocalMemory&, int&, int&, const uint8_t*, int, const GIFRegBITBLTBUF&, const GIFRegTRXPOS&, const GIFRegTRXREG&);
		void (*downloadPixelwise)(GSLocalMemory&, int&, int&, uint8_t*, int, const GIFRegBITBLTBUF&, const GIFRegTRXPOS&, const GIFRegTRXREG&);
	};

	// The levels this processor can run; avx2 code is never called elsewhere.
	inline std::vector<IsaLevel> SupportedLevels()
	{
		std::vector<IsaLevel> v{{"sse4", isa_sse4::PopulateLocalMemoryReaders, isa_sse4::uploadPixelwise, isa_sse4::downloadPixelwise}};
		const int best = GSLocalMemory::DetectIsaLevel();
		// Levels are added in rising order, so a level's number is also its index in the vector.
		if (best >= 1)
			v.push_back({"avx", isa_avx::PopulateLocalMemoryReaders, isa_avx::uploadPixelwise, isa_avx::downloadPixelwise});
		if (best >= 2)
			v.push_back({"avx2", isa_avx2::PopulateLocalMemoryReaders, isa_avx2::uploadPixelwise, isa_avx2::downloadPixelwise});
		return v;
	}

	// Tests index the format table directly with these, so each must stay below 64.
	inline const uint32_t kFormats[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSGPU24, PSMT8, PSMT4, PSMT8H,
		PSMT4HL, PSMT4HH, PSMZ32, PSMZ24, PSMZ16, PSMZ16S, 0x03, 0x3F};
} // namespace memtest
