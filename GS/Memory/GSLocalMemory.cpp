/*
 * Turns pixel coordinates of every GS format into positions in the GS local memory, and reads,
 * writes and compares areas there. The swizzle tables are gathered into kLayouts, the per-pixel
 * templates do the arithmetic for each format, and the constructor publishes both through the
 * static PsmTable. GSOffset and the block-address helpers read that table, so a GSLocalMemory must
 * have been constructed before they are used. Derived offset records and page maps are cached
 * under one mutex, and ReadTexture chooses between the block readers and the per-texel functions.
 */
#include "GS/Memory/GSLocalMemory.h"

#include "GS/Util/GSPng.h"

#include "GS/Memory/GSSwizzle.h"
#include "GS/Memory/GSWrappedMemory.h"
#include "common/Assertions.h"
#include "common/Log.h"
#include "common/VectorIsa.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using namespace GSSwizzle;

GSPsmInfo GSLocalMemory::PsmTable[64];
// Detected during static initialisation and read by the constructor to choose the readers, so a
// different level has to be set before a GSLocalMemory is constructed.
int GSLocalMemory::isaLevel = GSLocalMemory::DetectIsaLevel();
bool GSLocalMemory::slowGather = false;
bool GSLocalMemory::gatherP8 = false;
bool GSLocalMemory::saveAlphaSeparately = false;
int GSLocalMemory::pngCompressionLevel = 1;

namespace
{
	// One table serves all eight rows here; the array of pointers only gives every layout the same
	// lookup by row, which the 8- and 4-bit layouts need.
	const int32_t* const columnTables32[8] = {columnTable32.data(), columnTable32.data(), columnTable32.data(),
		columnTable32.data(), columnTable32.data(), columnTable32.data(), columnTable32.data(), columnTable32.data()};
	const int32_t* const columnTables16[8] = {columnTable16.data(), columnTable16.data(), columnTable16.data(),
		columnTable16.data(), columnTable16.data(), columnTable16.data(), columnTable16.data(), columnTable16.data()};
	const int32_t* const columnTables16S[8] = {columnTable16S.data(), columnTable16S.data(), columnTable16S.data(),
		columnTable16S.data(), columnTable16S.data(), columnTable16S.data(), columnTable16S.data(), columnTable16S.data()};
	// Rows 0, 1, 6 and 7 share one table and rows 2 to 5 the other, so the pattern repeats every
	// eight rows, that is every two columns.
	const int32_t* const columnTables8[8] = {columnTable8a.data(), columnTable8a.data(), columnTable8b.data(),
		columnTable8b.data(), columnTable8b.data(), columnTable8b.data(), columnTable8a.data(), columnTable8a.data()};
	const int32_t* const columnTables4[8] = {columnTable4a.data(), columnTable4a.data(), columnTable4b.data(),
		columnTable4b.data(), columnTable4b.data(), columnTable4b.data(), columnTable4a.data(), columnTable4a.data()};

	// Derives the masks from the shifts: a page shift of 6 gives a mask of 63. The block table is
	// copied in, while the row and column tables are only pointed to and must outlive the layout.
	GSSwizzleLayout MakeLayout(int L, const int32_t* rows, const int32_t* const* columns)
	{
		const Geometry& g = geometry[L];
		GSSwizzleLayout s{};
		s.blockTable = *blockTables[L];
		s.rowOffsets = rows;
		s.columnTables = columns;
		s.pageMask = {(1 << g.pageShiftX) - 1, (1 << g.pageShiftY) - 1};
		s.blockMask = {(1 << g.blockShiftX) - 1, (1 << g.blockShiftY) - 1};
		s.columnSelectMask = g.columnSelectMask;
		s.pageShiftX = static_cast<uint8_t>(g.pageShiftX);
		s.pageShiftY = static_cast<uint8_t>(g.pageShiftY);
		s.blockShiftX = static_cast<uint8_t>(g.blockShiftX);
		s.blockShiftY = static_cast<uint8_t>(g.blockShiftY);
		return s;
	}

	// Indexed by the Layout constants, so the rows must stay in their order.
	const GSSwizzleLayout kLayouts[LayoutCount] = {
		MakeLayout(Layout32, rowOffsets32.data(), columnTables32),
		MakeLayout(Layout16, rowOffsets16.data(), columnTables16),
		MakeLayout(Layout16S, rowOffsets16S.data(), columnTables16S),
		MakeLayout(Layout8, rowOffsets8.data(), columnTables8),
		MakeLayout(Layout4, rowOffsets4.data(), columnTables4),
	};

	// Layout and depth flip of the per-pixel functions of each format.
	constexpr int PixelLayout(uint32_t psm)
	{
		switch (psm)
		{
			case PSMCT16: case PSMZ16: return Layout16;
			case PSMCT16S: case PSMZ16S: return Layout16S;
			case PSMT8: return Layout8;
			case PSMT4: return Layout4;
			// The 24-bit formats and those kept in the top byte (PSMT8H, PSMT4HL, PSMT4HH) sit in
			// 32-bit words and so use that layout.
			default: return Layout32;
		}
	}
	constexpr bool IsZ(uint32_t psm) { return psm == PSMZ32 || psm == PSMZ24 || psm == PSMZ16 || psm == PSMZ16S; }

	// Returns an index in units of the format (words, halfwords, bytes or nibbles), not a byte
	// address. A page is 32 blocks; for 32-bit pixels, bp 32, bw 10 and y 40 the base is 32 * 64 +
	// 1 * 10 * 2048 = 22528, to which the tables add the place inside the page row.
	template <int L>
	inline uint32_t PixelIndexL(int x, int y, uint32_t bp, uint32_t bw)
	{
		constexpr Geometry g = geometry[L];
		constexpr uint32_t ppb = 1u << (g.blockShiftX + g.blockShiftY);
		constexpr uint32_t ppp = 32 * ppb;
		const GSSwizzleLayout& s = kLayouts[L];
		// bw counts 64 pixels, but pages of the 8- and 4-bit layouts are 128 wide: bw 10 makes 5
		// pages there, and bw 1 makes none, which puts every page row at the same address.
		const uint32_t bwPages = bw >> (g.pageShiftX - 6);
		// Only the base wraps at 512 pages. The row and column offsets added after it can carry
		// the index past the end, so memory has to be accessible beyond Size.
		const uint32_t base = (bp * ppb + static_cast<uint32_t>(y >> g.pageShiftY) * bwPages * ppp) & (512 * ppp - 1);
		return base + s.rowOffsets[y & ((1 << g.pageShiftY) - 1)] + s.columnTables[y & g.columnSelectMask][x & 2047];
	}

	template <uint32_t psm>
	inline uint32_t PixelIndexOf(int x, int y, uint32_t bp, uint32_t bw)
	{
		constexpr int L = PixelLayout(psm);
		// Depth formats flip bits 3 and 4 of the block number. In pixels that is 24 << 6 = 1536
		// for 32-bit blocks of 64 and 24 << 7 = 3072 for 16-bit blocks of 128.
		constexpr uint32_t pixelXor = IsZ(psm) ? 24u << (geometry[L].blockShiftX + geometry[L].blockShiftY) : 0;
		return PixelIndexL<L>(x, y, bp, bw) ^ pixelXor;
	}

	inline uint32_t Expand24(uint32_t c, uint64_t texa)
	{
		// Masked before the black test, or whatever another format keeps in the top byte would
		// stop AEM from making a black pixel transparent. With TA0 0x80, 0x12345678 becomes
		// 0x80345678.
		c &= 0x00FFFFFF;
		const uint32_t ta0 = GSRegField(texa, 0, 8);
		const bool aem = (texa >> 15) & 1;
		return (aem && c == 0) ? 0 : (c | ta0 << 24);
	}

	inline uint16_t Convert32To16(uint32_t c)
	{
		// Keeps the top five bits of each colour and the top bit of alpha, without rounding:
		// 0x80FF8040 gives 8 | 16 << 5 | 31 << 10 | 0x8000 = 0xFE08.
		return static_cast<uint16_t>(((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00) | ((c >> 16) & 0x8000));
	}
} // namespace

uint32_t GSLocalMemory::Expand16(uint32_t c, uint64_t texa)
{
	const uint32_t ta0 = GSRegField(texa, 0, 8), ta1 = GSRegField(texa, 32, 8);
	const bool aem = (texa >> 15) & 1;
	// Each five-bit channel moves to the top of its byte and leaves the low three bits zero, so
	// full white becomes 0xF8F8F8, not 0xFFFFFF.
	const uint32_t rgb = ((c & 0x1F) << 3) | (((c >> 5) & 0x1F) << 11) | (((c >> 10) & 0x1F) << 19);
	// Bit 15 selects TA1 over TA0, and AEM applies only when that bit is clear and the colour is
	// black. 0x8001 with TA1 0x80 gives 0x80000008.
	const uint32_t alpha = (c & 0x8000) ? ta1 : ((aem && c == 0) ? 0 : ta0);
	return rgb | alpha << 24;
}

int GSLocalMemory::DetectIsaLevel()
{
	return DetectVectorIsaLevel();
}

// ---------------------------------------------------------------------------
// Per-pixel functions

template <uint32_t psm>
uint32_t GSLocalMemory::ReadPixelAtT(uint32_t i) const
{
	switch (psm)
	{
		case PSMCT24: case PSMZ24: return vm32()[i] & 0x00FFFFFF;
		case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return vm16()[i];
		case PSMT8: return memory[i];
		// Two pixels share a byte, the even one in the low nibble: index 5 reads byte 2 shifted
		// right by 4.
		case PSMT4: return (memory[i >> 1] >> ((i & 1) << 2)) & 0xF;
		case PSMT8H: return vm32()[i] >> 24;
		case PSMT4HL: return (vm32()[i] >> 24) & 0xF;
		case PSMT4HH: return vm32()[i] >> 28;
		default: return vm32()[i];
	}
}

template <uint32_t psm>
void GSLocalMemory::WritePixelAtT(uint32_t i, uint32_t c)
{
	// Formats narrower than their word replace only their own bits, because PSMCT24 and the
	// top-byte formats can keep separate data in the same words. This is a plain read and write
	// back, so two threads must not write to one word at once, even in different formats.
	uint32_t* w = vm32() + i;
	switch (psm)
	{
		case PSMCT24: case PSMZ24: *w = (*w & 0xFF000000) | (c & 0x00FFFFFF); break;
		case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: vm16()[i] = static_cast<uint16_t>(c); break;
		case PSMT8: memory[i] = static_cast<uint8_t>(c); break;
		case PSMT4:
		{
			uint8_t& b = memory[i >> 1];
			b = (i & 1) ? static_cast<uint8_t>((b & 0x0F) | (c << 4)) : static_cast<uint8_t>((b & 0xF0) | (c & 0x0F));
			break;
		}
		case PSMT8H: *w = (*w & 0x00FFFFFF) | (c << 24); break;
		case PSMT4HL: *w = (*w & 0xF0FFFFFF) | ((c & 0xF) << 24); break;
		case PSMT4HH: *w = (*w & 0x0FFFFFFF) | ((c & 0xF) << 28); break;
		default: *w = c; break;
	}
}

template <uint32_t psm>
uint32_t GSLocalMemory::ReadPixelT(int x, int y, uint32_t bp, uint32_t bw) const
{
	return ReadPixelAtT<psm>(PixelIndexOf<psm>(x, y, bp, bw));
}

template <uint32_t psm>
void GSLocalMemory::WritePixelT(int x, int y, uint32_t c, uint32_t bp, uint32_t bw)
{
	WritePixelAtT<psm>(PixelIndexOf<psm>(x, y, bp, bw), c);
}

template <uint32_t psm>
uint32_t GSLocalMemory::ReadTexelAtT(uint32_t i, const GIFRegTEXA& TEXA) const
{
	// Palette formats use the raw pixel as an index into clutBuffer32, so at most 256 entries are
	// reached, and only the first 16 by the 4-bit ones. TEXA affects the 24- and 16-bit formats
	// alone; palette entries are returned as they are.
	switch (psm)
	{
		case PSMCT24: case PSMZ24: return Expand24(vm32()[i], GSRegBits(TEXA));
		case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return Expand16(vm16()[i], GSRegBits(TEXA));
		case PSMT8: case PSMT4: case PSMT8H: case PSMT4HL: case PSMT4HH:
			return clutBuffer32[ReadPixelAtT<psm>(i)];
		default: return vm32()[i];
	}
}

template <uint32_t psm>
uint32_t GSLocalMemory::ReadTexelT(int x, int y, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA) const
{
	const uint64_t tex0 = GSRegBits(TEX0);
	return ReadTexelAtT<psm>(PixelIndexOf<psm>(x, y, GSRegField(tex0, 0, 14), GSRegField(tex0, 14, 6)), TEXA);
}

template <uint32_t psm>
void GSLocalMemory::WriteFrameAtT(uint32_t i, uint32_t c)
{
	// c is a 32-bit colour here, whereas WritePixelAtT expects the format's own bits: for PSMCT16,
	// 0x80FF8040 is stored as 0xFE08 by this function and as 0x8040 by that one.
	switch (psm)
	{
		case PSMCT24: case PSMZ24: WritePixelAtT<psm>(i, c); break;
		case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: vm16()[i] = Convert32To16(c); break;
		default: vm32()[i] = c; break;
	}
}

// ---------------------------------------------------------------------------
// Construction and the format table

namespace
{
	template <uint32_t psm>
	void SetPixelFunctions(GSPsmInfo& e)
	{
		e.readPixel = &GSLocalMemory::ReadPixelT<psm>;
		e.readPixelAt = &GSLocalMemory::ReadPixelAtT<psm>;
		e.writePixel = &GSLocalMemory::WritePixelT<psm>;
		e.writePixelAt = &GSLocalMemory::WritePixelAtT<psm>;
		e.readTexel = &GSLocalMemory::ReadTexelT<psm>;
		e.readTexelAt = &GSLocalMemory::ReadTexelAtT<psm>;
		e.writeFrameAt = &GSLocalMemory::WriteFrameAtT<psm>;
	}

	void SetLayout(GSPsmInfo& e, int L, int32_t blockXor)
	{
		// Replaces just the layout part of the entry and leaves its function pointers alone. It
		// has to come first, since the lines below use the shifts it brings in.
		static_cast<GSSwizzleLayout&>(e) = kLayouts[L];
		e.blockXor = blockXor;
		e.pixelXor = blockXor << (e.blockShiftX + e.blockShiftY);
		e.blockSize = {1 << e.blockShiftX, 1 << e.blockShiftY};
		e.pageSize = {1 << e.pageShiftX, 1 << e.pageShiftY};
	}

	// bpp is the storage a pixel occupies and tbpp what a transfer carries: PSMCT24 takes 32 and
	// sends 24. Each bit of nibbles stands for one nibble of a 32-bit word, so the low 24 bits are
	// 0x3F and the top byte is 0xC0. channels marks the bits of a 32-bit colour that the format
	// holds.
	struct FormatRow
	{
		uint32_t psm;
		int layout;
		uint16_t bpp, tbpp, pal, cls;
		GSIntPair column;
		uint8_t nibbles;
		uint8_t depth;
		uint32_t channels;
	};

	constexpr FormatRow kFormats[] = {
		{PSMCT32, Layout32, 32, 32, 0, 0, {8, 2}, 0xFF, 0, 0xFFFFFFFF},
		{PSMCT24, Layout32, 32, 24, 0, 1, {8, 2}, 0x3F, 0, 0x00FFFFFF},
		{PSMCT16, Layout16, 16, 16, 0, 2, {16, 2}, 0xFF, 0, 0x80F8F8F8},
		{PSMCT16S, Layout16S, 16, 16, 0, 2, {8, 2}, 0xFF, 0, 0x80F8F8F8},
		{PSGPU24, Layout16, 16, 16, 0, 3, {16, 2}, 0xFF, 0, 0x00FFFFFF},
		{PSMT8, Layout8, 8, 8, 256, 3, {16, 4}, 0xFF, 0, 0xFFFFFFFF},
		{PSMT4, Layout4, 4, 4, 16, 3, {32, 4}, 0xFF, 0, 0xFFFFFFFF},
		{PSMT8H, Layout32, 32, 8, 256, 3, {8, 2}, 0xC0, 0, 0xFF000000},
		{PSMT4HL, Layout32, 32, 4, 16, 3, {8, 2}, 0x40, 0, 0x0F000000},
		{PSMT4HH, Layout32, 32, 4, 16, 3, {8, 2}, 0x80, 0, 0xF0000000},
		{PSMZ32, Layout32, 32, 32, 0, 0, {8, 2}, 0xFF, 1, 0xFFFFFFFF},
		{PSMZ24, Layout32, 32, 24, 0, 1, {8, 2}, 0x3F, 1, 0x00FFFFFF},
		{PSMZ16, Layout16, 16, 16, 0, 2, {16, 2}, 0xFF, 1, 0x80F8F8F8},
		{PSMZ16S, Layout16S, 16, 16, 0, 2, {8, 2}, 0xFF, 1, 0x80F8F8F8},
	};

	// Works in passes, later ones overriding earlier ones. Every one of the 64 entries first
	// becomes a 32-bit colour format, so an unlisted format number still finds usable functions
	// and sizes. Fields are assigned singly and readTexture is not among them, which lets this run
	// after PopulateLocalMemoryReaders.
	void FillFormatTable()
	{
		for (GSPsmInfo& e : GSLocalMemory::PsmTable)
		{
			SetLayout(e, Layout32, 0);
			SetPixelFunctions<PSMCT32>(e);
			e.bitsPerPixel = 32;
			e.transferBitsPerPixel = 32;
			e.paletteSize = 0;
			e.columnSize = {8, 2};
			e.nibbleMask = 0xFF;
			e.isDepth = 0;
			e.channelMask = 0xFFFFFFFF;
		}
		for (GSPsmInfo& e : GSLocalMemory::PsmTable)
			e.formatClass = 3;

		for (const FormatRow& f : kFormats)
			SetLayout(GSLocalMemory::PsmTable[f.psm], f.layout, IsZ(f.psm) ? 24 : 0);

		GSPsmInfo* t = GSLocalMemory::PsmTable;
		SetPixelFunctions<PSMCT24>(t[PSMCT24]);
		SetPixelFunctions<PSMCT16>(t[PSMCT16]);
		SetPixelFunctions<PSMCT16S>(t[PSMCT16S]);
		SetPixelFunctions<PSMT8>(t[PSMT8]);
		SetPixelFunctions<PSMT4>(t[PSMT4]);
		SetPixelFunctions<PSMT8H>(t[PSMT8H]);
		SetPixelFunctions<PSMT4HL>(t[PSMT4HL]);
		SetPixelFunctions<PSMT4HH>(t[PSMT4HH]);
		SetPixelFunctions<PSMZ32>(t[PSMZ32]);
		SetPixelFunctions<PSMZ24>(t[PSMZ24]);
		SetPixelFunctions<PSMZ16>(t[PSMZ16]);
		SetPixelFunctions<PSMZ16S>(t[PSMZ16S]);
		// The 16S formats share the 16-bit unit read of their plain twins.
		t[PSMCT16S].readPixelAt = &GSLocalMemory::ReadPixelAtT<PSMCT16>;
		// Works although the layouts differ, because the index passed in is already swizzled and
		// all 16-bit formats then read the same halfword.
		t[PSMZ16S].readPixelAt = &GSLocalMemory::ReadPixelAtT<PSMCT16>;

		for (const FormatRow& f : kFormats)
		{
			GSPsmInfo& e = t[f.psm];
			e.bitsPerPixel = f.bpp;
			e.transferBitsPerPixel = f.tbpp;
			e.paletteSize = f.pal;
			e.formatClass = f.cls;
			e.columnSize = f.column;
			e.nibbleMask = f.nibbles;
			e.isDepth = f.depth;
			e.channelMask = f.channels;
		}
	}
} // namespace

GSLocalMemory::GSLocalMemory()
{
	// The owner hooks its CLUT in and points clutBuffer32 at the CLUT's
	// palette; until then a zeroed palette of our own stands in.
	ownClutBuffer = std::make_unique<uint32_t[]>(256);
	clutBuffer32 = ownClutBuffer.get();

	memory = static_cast<uint8_t*>(GSAllocateWrappedMemory(Size, 4));
	if (!memory)
	{
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::GSLocalMemory, __LINE__, "GSLocalMemory::GSLocalMemory", "Failed to allocate GS memory storage.");
		throw std::runtime_error("Failed to allocate GS memory storage.");
	}
	std::memset(memory, 0, Size);

	// The table is static, so each further construction fills the same shared entries again.
	switch (isaLevel)
	{
		case 2: isa_avx2::PopulateLocalMemoryReaders(); break;
		case 1: isa_avx::PopulateLocalMemoryReaders(); break;
		default: isa_sse4::PopulateLocalMemoryReaders(); break;
	}
	FillFormatTable();
}

GSLocalMemory::~GSLocalMemory()
{
	// Size and count have to match those of the allocation in the constructor.
	GSFreeWrappedMemory(memory, Size, 4);
}

// ---------------------------------------------------------------------------
// GSOffset

GSOffset::GSOffset(uint32_t bp_, uint32_t bw, uint32_t psm_)
{
	// Copies the layout out of PsmTable, so the offset does not follow later changes to the table.
	// The format number is masked for the lookup only and stored whole below, which is why
	// ReadTexture masks it again.
	static_cast<GSSwizzleLayout&>(*this) = GSLocalMemory::PsmTable[psm_ & 63];
	bp = static_cast<int32_t>(bp_);
	bwPages = static_cast<int32_t>(bw >> (pageShiftX - 6));
	psm = static_cast<int32_t>(psm_);
}

int32_t GSOffset::GetBlockPointer(int32_t x, int32_t y, int32_t bp_, int32_t bw) const
{
	// Page number times 32, plus the base, plus the block's place in its page. The 8 x 8 table is
	// indexed without regard to page size, so it must repeat where a page has fewer blocks: 32-bit
	// pages are 4 blocks high, and y 32 looks up row 4. The depth XOR follows the addition of bp,
	// and the mask wraps at 16384 blocks.
	return (((x >> pageShiftX) * 32 + (y >> pageShiftY) * 32 * (bw >> (pageShiftX - 6)) + bp_ +
				blockTable[(y >> blockShiftY) & 7][(x >> blockShiftX) & 7]) ^ blockXor) & 0x3FFF;
}

GSOffset::BlockWalker GSOffset::GetBlockWalker(int32_t x, int32_t y) const
{
	BlockWalker w;
	w.table = blockTable;
	// These are page bases, without the table's block number or the XOR; both still have to be
	// applied for each block visited.
	w.rowBase = w.current = bp + 32 * (x >> pageShiftX) + 32 * bwPages * (y >> pageShiftY);
	w.startBlockX = w.blockX = x >> blockShiftX;
	w.blockY = y >> blockShiftY;
	w.pageBlockMaskX = (1 << (pageShiftX - blockShiftX)) - 1;
	w.pageBlockMaskY = (1 << (pageShiftY - blockShiftY)) - 1;
	w.pageRowStep = bwPages * 32;
	w.blockXor = blockXor;
	return w;
}

uint32_t GSOffset::PixelIndex(int32_t x, int32_t y) const
{
	const uint32_t ppb = 1u << (blockShiftX + blockShiftY);
	const uint32_t ppp = 32 * ppb;
	// The same sum as PixelIndexL, taken from the object's fields instead of template constants.
	// The two have to agree, or pixels reached through a GSOffset and through the per-pixel
	// functions would differ.
	const uint32_t base = (static_cast<uint32_t>(bp) * ppb + static_cast<uint32_t>(y >> pageShiftY) * bwPages * ppp) & (512 * ppp - 1);
	return (base + rowOffsets[y & pageMask.y] + columnTables[y & columnSelectMask][x & 2047]) ^ pixelXor;
}

// Trims one row of pages when bp is not on a page boundary. Blocks numbered below the threshold
// fall in the first of the two memory pages a layout page covers, the rest in the second. The
// start page stays only if the left strip has a block below the threshold, the end page only if
// the right strip has one at or above it.
void GSOffset::PageWalker::NextRow(const ShiftedColumns& c, int32_t& start, int32_t& end, int32_t y0, int32_t y1)
{
	bool keepStart = false, keepEnd = false;
	for (int32_t y = y0; y < y1 && !keepStart; y++)
		for (int32_t x = c.left0; x < c.left1; x++)
			if (c.blockTable[y & 7][x & 7] < c.threshold) { keepStart = true; break; }
	for (int32_t y = y0; y < y1 && !keepEnd; y++)
		for (int32_t x = c.right0; x < c.right1; x++)
			if (c.blockTable[y & 7][x & 7] >= c.threshold) { keepEnd = true; break; }
	if (!keepStart)
		start++;
	if (!keepEnd)
		end--;
}

GSOffset::PageWalker GSOffset::GetPageWalker(const GSRect& r) const
{
	PageWalker w;
	w.firstPage = (bp >> 5) + (r.top >> pageShiftY) * bwPages;
	w.pagesPerRow = bwPages;
	w.rowCount = ((r.bottom + pageMask.y) >> pageShiftY) - (r.top >> pageShiftY);
	const int32_t start = r.left >> pageShiftX;
	// With an unaligned bp every layout page spills into the next memory page, so the half-open
	// range grows by one until NextRow shows that the extra page is untouched.
	const int32_t end = ((r.right + pageMask.x) >> pageShiftX) + ((bp & 31) ? 1 : 0);
	w.firstStart = w.middleStart = w.lastStart = start;
	w.firstEnd = w.middleEnd = w.lastEnd = end;
	// Beyond 512 pages the walk goes round the whole memory and can meet a page twice.
	w.overflow = w.rowCount * bwPages + end - start > 512;
	if ((bp & 31) == 0)
		return w;

	// With bp 40 the base lies 8 blocks into page 1, so the threshold is 24: blocks 0-23 stay in
	// page 1 and blocks 24-31 reach page 2.
	const int32_t threshold = 32 - (bp & 31);
	const int32_t bx0 = r.left >> blockShiftX, by0 = r.top >> blockShiftY;
	const int32_t bx1 = (r.right + blockMask.x) >> blockShiftX, by1 = (r.bottom + blockMask.y) >> blockShiftY;
	const int32_t W = 1 << (pageShiftX - blockShiftX), H = 1 << (pageShiftY - blockShiftY);
	// First page boundary at or after the left edge and last one at or before the right edge, in
	// blocks. With W 8, blocks 3 to 6 give 8 and 0 and lie in one page column; blocks 3 to 10 give
	// 8 and 8 and touch two.
	const int32_t px0 = (bx0 + W - 1) & ~(W - 1), px1 = bx1 & ~(W - 1);
	const int32_t py0 = (by0 + H - 1) & ~(H - 1), py1 = by1 & ~(H - 1);
	const bool oneColumn = px1 < px0 || (px1 == px0 && (bx0 == px0 || bx1 == px0));

	PageWalker::ShiftedColumns c{blockTable, threshold, bx0, bx1, bx0, bx1};
	if (!oneColumn)
	{
		// An edge on a page boundary tests a full page width, any other edge only the blocks it
		// really covers in its page.
		if (bx0 == px0) { c.left0 = 0; c.left1 = W; } else { c.left0 = bx0; c.left1 = px0; }
		if (bx1 == px1) { c.right0 = 0; c.right1 = W; } else { c.right0 = px1; c.right1 = bx1; }
	}

	// The rectangle lies within one row of pages, so its own block rows decide and only the first
	// range is trimmed.
	if (py1 < py0 || (py1 == py0 && (by0 == py0 || by1 == py0)))
	{
		PageWalker::NextRow(c, w.firstStart, w.firstEnd, by0, by1);
	}
	else
	{
		// Whole page rows are tested over their full height. A first or last row that is also
		// whole reuses the result; partial ones are tested on the block rows they cover.
		PageWalker::NextRow(c, w.middleStart, w.middleEnd, 0, H);
		if (by0 == py0) { w.firstStart = w.middleStart; w.firstEnd = w.middleEnd; }
		else PageWalker::NextRow(c, w.firstStart, w.firstEnd, by0, py0);
		if (by1 == py1) { w.lastStart = w.middleStart; w.lastEnd = w.middleEnd; }
		else PageWalker::NextRow(c, w.lastStart, w.lastEnd, py1, by1);
	}
	return w;
}

// ---------------------------------------------------------------------------
// Block-address helpers

namespace
{
	// The sum of GetBlockPointer without the final wrap: callers mask it themselves, some to the
	// block and some down to the page.
	int32_t BlockAt(const GSPsmInfo& s, uint32_t bp, uint32_t bw, int32_t x, int32_t y)
	{
		return ((x >> s.pageShiftX) * 32 + (y >> s.pageShiftY) * 32 * static_cast<int32_t>(bw >> (s.pageShiftX - 6)) +
				   static_cast<int32_t>(bp) + s.blockTable[(y >> s.blockShiftY) & 7][(x >> s.blockShiftX) & 7]) ^ s.blockXor;
	}
	bool PageAlignedPoint(const GSPsmInfo& s, int32_t x, int32_t y)
	{
		return (x & (s.pageSize.x - 1)) == 0 && (y & (s.pageSize.y - 1)) == 0;
	}
} // namespace

uint32_t GSLocalMemory::GetStartBlockAddress(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r)
{
	const GSPsmInfo& s = PsmTable[psm & 63];
	const uint32_t b = static_cast<uint32_t>(BlockAt(s, bp, bw, r.left, r.top));
	// On a page corner the start drops to the page's first block, since the corner block need not
	// be the lowest: a depth page at bp 0 has block 24 there and still starts at 0.
	return PageAlignedPoint(s, r.left, r.top) ? (b & 0x3FE0) : (b & 0x3FFF);
}

uint32_t GSLocalMemory::GetEndBlockAddress(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r)
{
	const GSPsmInfo& s = PsmTable[psm & 63];
	// The right and bottom edges are exclusive, so the last pixel is one less each way, and the
	// result names the last block itself. The rectangle must not be empty.
	uint32_t e = static_cast<uint32_t>(BlockAt(s, bp, bw, r.right - 1, r.bottom - 1)) & 0x3FFF;
	if (PageAlignedPoint(s, r.right, r.bottom))
		e = ((e + 31) & ~31u) - 1;
	return e;
}

uint32_t GSLocalMemory::GetUnwrappedEndBlockAddress(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r)
{
	uint32_t e = GetEndBlockAddress(bp, bw, psm, r);
	// An end below bp means the area ran past the last block and round to 0: bp 0x3FE0 with end
	// 0x1F becomes 0x401F, which keeps the range in ascending order.
	if (e < bp)
		e += 0x4000;
	return e;
}

bool GSLocalMemory::BlockRangesOverlap(uint32_t bp1, uint32_t bw1, uint32_t psm1, const GSRect& r1,
	uint32_t bp2, uint32_t bw2, uint32_t psm2, const GSRect& r2)
{
	// Compares whole pages as continuous ranges, starts rounded down and ends up to an exclusive
	// bound. Two areas in different blocks of one page therefore count as overlapping.
	uint32_t s1 = static_cast<uint32_t>(BlockAt(PsmTable[psm1 & 63], bp1, bw1, r1.left, r1.top)) & 0x3FE0;
	uint32_t s2 = static_cast<uint32_t>(BlockAt(PsmTable[psm2 & 63], bp2, bw2, r2.left, r2.top)) & 0x3FE0;
	uint32_t e1 = (GetUnwrappedEndBlockAddress(bp1, bw1, psm1, r1) + 32) & ~31u;
	uint32_t e2 = (GetUnwrappedEndBlockAddress(bp2, bw2, psm2, r2) + 32) & ~31u;
	// If one range runs past the end of memory, the other, lying low, is moved up by a full memory
	// to meet it. Ranges 0x3FE0-0x4020 and 0-0x20 compare as 0x3FE0-0x4020 and 0x4000-0x4020, and
	// overlap.
	if (e2 > 0x4000 && e1 < s2)
	{
		s1 += 0x4000;
		e1 += 0x4000;
	}
	else if (e1 > 0x4000 && s1 > e2)
	{
		s2 += 0x4000;
		e2 += 0x4000;
	}
	return s1 < e2 && s2 < e1;
}

GSRect GSLocalMemory::GetRectForPageOffset(uint32_t baseBp, uint32_t bp, uint32_t bw, uint32_t psm)
{
	const GSPsmInfo& s = PsmTable[psm & 63];
	// bp must not lie below baseBp, as the difference is unsigned. For a 32-bit format with bw 10,
	// 384 blocks on is page 12, so x is 2 * 64 and y is 1 * 32.
	const uint32_t n = (bp - baseBp) >> 5;
	// A zero width would otherwise divide by zero below.
	const uint32_t w = std::max(bw, 1u);
	const int32_t x = static_cast<int32_t>((n % w) * s.pageSize.x);
	const int32_t y = static_cast<int32_t>((n / w) * s.pageSize.y);
	return {x, y, x + s.pageSize.x, y + s.pageSize.y};
}

bool GSLocalMemory::IsPageAligned(uint32_t psm, const GSRect& r)
{
	const GSPsmInfo& s = PsmTable[psm & 63];
	const int32_t mx = s.pageSize.x - 1, my = s.pageSize.y - 1;
	// ORing opposite edges tests both at once, since a low bit set in either one survives.
	return ((r.left | r.right) & mx) == 0 && ((r.top | r.bottom) & my) == 0;
}

uint16_t GSLocalMemory::GetPageAlignedMask(uint32_t psm, const GSRect& r)
{
	const GSPsmInfo& s = PsmTable[psm & 63];
	const int32_t mx = s.pageSize.x - 1, my = s.pageSize.y - 1;
	// Four bits an edge, in the order left, top, right, bottom: with 64 x 32 pages, a rectangle
	// from 0, 0 to 64, 20 gives 0x0FFF, and 0xFFFF means fully aligned.
	uint16_t m = 0;
	if ((r.left & mx) == 0) m |= 0x000F;
	if ((r.top & my) == 0) m |= 0x00F0;
	if ((r.right & mx) == 0) m |= 0x0F00;
	if ((r.bottom & my) == 0) m |= 0xF000;
	return m;
}

// ---------------------------------------------------------------------------
// Caches

const GSPixelOffsetFZ* GSLocalMemory::GetPixelOffset(uint64_t FRAME, uint64_t ZBUF)
{
	const uint32_t fbp = GSRegField(FRAME, 0, 9), fbw = GSRegField(FRAME, 16, 6), fpsm = GSRegField(FRAME, 24, 6);
	const uint32_t zbp = GSRegField(ZBUF, 0, 9), zpsm = GSRegField(ZBUF, 24, 6);
	// Every field whole, so no two layouts share a record.
	const uint64_t key = fbp | uint64_t(zbp) << 9 | uint64_t(fbw) << 18 | uint64_t(fpsm) << 24 | uint64_t(zpsm) << 30;

	// Held through the build, so two threads asking for the same key cannot both make the record.
	// The pointer returned stays good until ResetCaches, because the cache owns records through
	// unique_ptr and a rehash does not move them.
	std::lock_guard lock(cacheMutex);
	if (auto it = pixelOffsetCache.find(key); it != pixelOffsetCache.end())
		return it->second.get();

	auto rec = std::make_unique<GSPixelOffsetFZ>();
	rec->key = key;
	// FRAME and ZBUF give their bases in pages, and 32 blocks make a page.
	rec->frameBlock = fbp * 32;
	rec->zBlock = zbp * 32;
	rec->framePsm = fpsm;
	rec->zPsm = zpsm;
	rec->frameWidth = fbw;

	auto rowOffset = [fbw](const GSPsmInfo& s, uint32_t block, int y) {
		const uint32_t ppb = 1u << (s.blockShiftX + s.blockShiftY), ppp = 32 * ppb;
		const uint32_t base = (block * ppb + static_cast<uint32_t>(y >> s.pageShiftY) * (fbw >> (s.pageShiftX - 6)) * ppp) & (512 * ppp - 1);
		// The final shift turns the index into 16-bit units: 32-bit formats double it, so pixel 10
		// becomes 20, and 16-bit formats keep it.
		return static_cast<int32_t>((s.pixelXor ^ (base + s.rowOffsets[y & s.pageMask.y] + s.columnTables[y & s.columnSelectMask][0])) << (s.bitsPerPixel >> 5));
	};
	// Offset of every fourth pixel from column 0, for adding to a row offset. The XOR is applied
	// to both terms before subtracting, as it does not distribute over the difference, which may
	// be negative.
	auto columnOffset = [](const GSPsmInfo& s, int i) {
		const int32_t a = s.pixelXor ^ (s.rowOffsets[0] + s.columnTables[0][4 * i]);
		const int32_t b = s.pixelXor ^ (s.rowOffsets[0] + s.columnTables[0][0]);
		return (a - b) << (s.bitsPerPixel >> 5);
	};
	const GSPsmInfo& fs = PsmInfo(fpsm);
	const GSPsmInfo& zs = PsmInfo(zpsm);
	for (int y = 0; y < 2048; y++)
		rec->rows[y] = {rowOffset(fs, rec->frameBlock, y), rowOffset(zs, rec->zBlock, y)};
	for (int i = 0; i < 512; i++)
		rec->columns[i] = {columnOffset(fs, i), columnOffset(zs, i)};

	// Taken before the move, which leaves rec empty.
	const GSPixelOffsetFZ* result = rec.get();
	pixelOffsetCache.emplace(key, std::move(rec));
	return result;
}

const GSPageBlockMap* GSLocalMemory::GetPageBlockMasks(uint64_t TEX0)
{
	// The low 34 bits hold TBP0, TBW, PSM, TW and TH, all that the map depends on; textures that
	// differ only in later fields, such as the CLUT's, share one map.
	const uint64_t key = TEX0 & ((uint64_t(1) << 34) - 1);
	std::lock_guard lock(cacheMutex);
	if (auto it = pageBlockMapCache.find(key); it != pageBlockMapCache.end())
		return it->second.get();

	const uint32_t tbp = GSRegField(key, 0, 14), tbw = GSRegField(key, 14, 6), psm = GSRegField(key, 20, 6);
	const uint32_t tw = GSRegField(key, 26, 4), th = GSRegField(key, 30, 4);
	const GSPsmInfo& s = PsmInfo(psm);
	// Textures end at 1024 texels, so every block number stays inside a
	// 128 x 128 validity array.
	const int32_t w = std::max(1 << std::min(tw, 10u), s.blockSize.x);
	const int32_t h = std::max(1 << std::min(th, 10u), s.blockSize.y);
	const int32_t bwPages = static_cast<int32_t>(tbw >> (s.pageShiftX - 6));
	const int32_t pbx = 1 << (s.pageShiftX - s.blockShiftX), pby = 1 << (s.pageShiftY - s.blockShiftY);

	std::vector<std::vector<uint32_t>> perPage(512);
	int32_t rowBase = static_cast<int32_t>(tbp);
	for (int32_t by = 0; by < (h >> s.blockShiftY); by++)
	{
		int32_t base = rowBase;
		for (int32_t bx = 0; bx < (w >> s.blockShiftX); bx++)
		{
			// The depth XOR can be left out: 24 touches only bits 3 and 4 of the block number, and
			// the page starts at bit 5.
			const uint32_t page = static_cast<uint32_t>((s.blockTable[by & 7][bx & 7] + base) >> 5) & 511;
			// Rows are 128 blocks apart whatever the texture's width, which makes four 32-bit
			// words a row. Block 40 of row 1 is 168: word 5, bit 8.
			perPage[page].push_back(static_cast<uint32_t>(by * 128 + bx));
			if (((bx + 1) & (pbx - 1)) == 0)
				base += 32;
		}
		if (((by + 1) & (pby - 1)) == 0)
			rowBase += bwPages * 32;
	}

	auto map = std::make_unique<GSPageBlockMap>();
	for (uint32_t p = 0; p < 512; p++)
	{
		std::vector<std::pair<int32_t, uint32_t>> groups;
		for (uint32_t index : perPage[p])
		{
			const int32_t row = static_cast<int32_t>(index >> 5);
			auto it = std::find_if(groups.begin(), groups.end(), [row](const auto& g) { return g.first == row; });
			if (it == groups.end())
				groups.emplace_back(row, 1u << (index & 31));
			else
				it->second |= 1u << (index & 31);
		}
		// After the inversion a clear bit marks a block of this page, so ANDing a mask into a
		// validity word clears just those blocks.
		for (auto& g : groups)
			g.second = ~g.second;
		std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
		(*map)[p] = std::move(groups);
	}

	const GSPageBlockMap* result = map.get();
	pageBlockMapCache.emplace(key, std::move(map));
	return result;
}

void GSLocalMemory::ResetCaches()
{
	// Frees every record, so no pointer from GetPixelOffset or GetPageBlockMasks may still be in
	// use when this is called.
	std::lock_guard lock(cacheMutex);
	pixelOffsetCache.clear();
	pageBlockMapCache.clear();
}

size_t GSLocalMemory::CachedRecordCount() const
{
	std::lock_guard lock(cacheMutex);
	return pixelOffsetCache.size() + pageBlockMapCache.size();
}

// ---------------------------------------------------------------------------
// Texture read and pictures

void GSLocalMemory::ReadTexture(const GSOffset& off, const GSRect& r, uint8_t* dst, int dstpitch, const GIFRegTEXA& TEXA) const
{
	// Whole-block rectangles go straight to the format's block reader. Others are split into an
	// inner part of whole blocks and a border read texel by texel, or read entirely by texel if
	// there is no inner part or its destination is not 16-byte aligned.
	const GSPsmInfo& psm = PsmTable[off.psm & 63];
	const int32_t bx = psm.blockSize.x, by = psm.blockSize.y;
	if (r.width() >= bx && r.height() >= by && (r.left % bx) == 0 && (r.top % by) == 0 && (r.right % bx) == 0 &&
		(r.bottom % by) == 0)
	{
		psm.readTexture(*this, off, r, dst, dstpitch, TEXA);
		return;
	}

	// Packs the offset back into the TEX0 fields that readTexel takes. The width returns to units
	// of 64 pixels, so 5 pages of 128 become 10; an odd width lost its low bit earlier, but the
	// pixel index drops that bit as well.
	const uint64_t tex0 = static_cast<uint64_t>(off.bp & 0x3FFF) |
		static_cast<uint64_t>(static_cast<uint32_t>(off.bwPages) << (off.pageShiftX - 6)) << 14 |
		static_cast<uint64_t>(off.psm & 63) << 20;
	const GIFRegTEX0& TEX0 = *reinterpret_cast<const GIFRegTEX0*>(&tex0);
	auto texel = [&](int x, int y) {
		const uint32_t c = (this->*psm.readTexel)(x, y, TEX0, TEXA);
		std::memcpy(dst + static_cast<ptrdiff_t>(y - r.top) * dstpitch + (x - r.left) * 4, &c, 4);
	};
	auto rows = [&](int y0, int y1, int x0, int x1) {
		for (int y = y0; y < y1; y++)
			for (int x = x0; x < x1; x++)
				texel(x, y);
	};

	// Left and top round up to a block, right and bottom down: with blocks 8 wide, 5 to 30 shrinks
	// to 8 to 24. A narrow rectangle can come out empty.
	const GSRect inner{(r.left + bx - 1) / bx * bx, (r.top + by - 1) / by * by, r.right / bx * bx, r.bottom / by * by};
	const bool aligned = ((reinterpret_cast<uintptr_t>(dst) + static_cast<uintptr_t>(inner.left - r.left) * 4) & 15) == 0;
	if (!inner.empty() && aligned)
	{
		// The border goes in four parts, full-width strips above and below and the two sides
		// between them, so no texel is read twice.
		rows(r.top, inner.top, r.left, r.right);
		for (int y = inner.top; y < inner.bottom; y++)
		{
			for (int x = r.left; x < inner.left; x++)
				texel(x, y);
			for (int x = inner.right; x < r.right; x++)
				texel(x, y);
		}
		rows(inner.bottom, r.bottom, r.left, r.right);
		psm.readTexture(*this, off, inner, dst + static_cast<ptrdiff_t>(inner.top - r.top) * dstpitch + (inner.left - r.left) * 4,
			dstpitch, TEXA);
		return;
	}
	static Log::RateLimit s_unalignedReports(64, 4096);
	if (!aligned && s_unalignedReports.Take())
		Log::InfoPrintf("unaligned memory pointer passed to ReadTexture\n");
	rows(r.top, r.bottom, r.left, r.right);
}

bool GSLocalMemory::SaveToImage(const std::string& path, uint32_t bp, uint32_t bw, uint32_t psm, int width, int height,
	int x, int y) const
{
	if (width <= 0 || height <= 0)
		return false;
	// One factor is widened first, so the product is not computed in int and cannot overflow
	// there.
	std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
	const GSPsmInfo& s = PsmTable[psm & 63];
	// readPixel returns the format's raw bits, with no palette lookup or widening to 32-bit
	// colour, so an 8-bit area is saved with its indices in the lowest byte of each pixel.
	for (int i = 0; i < height; i++)
		for (int j = 0; j < width; j++)
			pixels[static_cast<size_t>(i) * width + j] = (this->*s.readPixel)(x + j, y + i, bp & 0x3FFF, bw & 0x3F);

	return GSPng::Save(saveAlphaSeparately ? GSPng::RGB_A_PNG : GSPng::RGB_PNG, path, reinterpret_cast<const u8*>(pixels.data()),
		width, height, width * 4, pngCompressionLevel);
}
