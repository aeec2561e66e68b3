// The GS colour look-up table.

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSConfig.h"
#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSState.h"

#include "common/Assertions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace
{
	// CLD in bits 61-63 and the texture fields below bit 37 lie outside the mask, so two TEX0
	// values that differ only there name the same stored palette.
	constexpr u64 MASK_CLUT_BITS = 0x1FFFFFE000000000ull; // CBP, CPSM, CSM, CSA (bits 37-60)

	// The low three bits tell the indexed formats apart: 3 is the 8-bit family (0x13, 0x1B), 4 the
	// 4-bit one (0x14, 0x24, 0x2C), while the direct colour formats have 0 to 2.
	inline bool IsIndexed(u32 psm) { return (psm & 7) >= 3; }
	inline u32 PaletteSize(u32 psm) { return GSLocalMemory::PsmTable[psm & 63].paletteSize; }

	// Pixel of CLUT entry i in the CSM1 layouts: 8 x 2 pixels for 16
	// entries, 16 x 16 for 256 with index bits 3 and 4 swapped.
	inline void EntryPixel(u32 i, bool entries256, int& x, int& y)
	{
		if (!entries256)
		{
			x = static_cast<int>(i & 7);
			y = static_cast<int>(i >> 3);
			return;
		}
		// Bit 3 moves up and bit 4 down: entry 8 becomes s = 16, pixel (0, 1), and entry 16
		// becomes s = 8, pixel (8, 0).
		const u32 s = (i & 0xE7) | ((i & 8) << 1) | ((i & 16) >> 1);
		x = static_cast<int>(s & 15);
		y = static_cast<int>(s >> 4);
	}

	inline u32 Expand16(u16 v, const GIFRegTEXA& TEXA)
	{
		// AEM makes an entry transparent only when all 16 bits are zero; 0x8000 is also black but
		// still takes TA1 as its alpha.
		if (TEXA.AEM && v == 0)
			return 0;
		// Each 5-bit channel goes to the top of its byte and the low three bits stay zero, so
		// 0x7FFF with TA0 = 0x80 gives 0x80F8F8F8.
		const u32 r = (v & 0x1F) << 3;
		const u32 g = ((v >> 5) & 0x1F) << 3;
		const u32 b = ((v >> 10) & 0x1F) << 3;
		const u32 a = (v & 0x8000) ? static_cast<u32>(TEXA.TA1) : static_cast<u32>(TEXA.TA0);
		return r | (g << 8) | (b << 16) | (a << 24);
	}
} // namespace

GSClut::GSClut(GSLocalMemory& mem)
	: m_mem(mem)
{
	// One block holds three tables: 512 raw 16-bit slots from byte 0, 256 colours from byte 2048
	// and 256 colour pairs from byte 4096, ending at 6144.
	m_clut = static_cast<u16*>(std::aligned_alloc(32, 8192));
	if (!m_clut)
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::GSClut, 20, "GSClut::GSClut", "Failed to allocate CLUT storage.");
	else
		std::memset(m_clut, 0, 8192);
	m_buffer32 = reinterpret_cast<u32*>(reinterpret_cast<u8*>(m_clut) + 2048);
	m_buffer64 = reinterpret_cast<u64*>(reinterpret_cast<u8*>(m_clut) + 4096);
	// Starts invalid, so the first load that CLD asks for is carried out even if its registers
	// equal the zeroed ones.
	m_invalid = 1;
	m_readDirty = true;
	m_paletteStale = true;
	FillWriters();
}

GSClut::~GSClut()
{
	// Goes through the host's destroy callback, so the device must still be there unless the
	// textures were released earlier, in which case both pointers are null and nothing is called.
	ReleasePaletteTextures();
	std::free(m_clut);
}

// The renderer pointer is borrowed. Palette textures already made are kept and would later go to
// the new device's destroy, so release them before changing devices.
void GSClut::SetPaletteHost(GSState* renderer, const PaletteDevice& device)
{
	m_renderer = renderer;
	m_device = device;
}

void GSClut::ReleasePaletteTextures()
{
	for (GSTexture** t : {&m_palette16, &m_palette256})
	{
		if (*t && m_device.destroy)
			m_device.destroy(*t);
		*t = nullptr;
	}
	// This aliases one of the two textures just destroyed, so it must not outlive them.
	m_currentPalette = nullptr;
	m_gpuSource = {};
	m_paletteStale = true;
}

void GSClut::NoteGPUSourceDrawn(u64 draw)
{
	m_gpuSource.draw = draw;
	// Forces a copy the next time UpdatePaletteTexture gets that far, although texture, offset and
	// scale would all compare equal.
	m_paletteStale = true;
}

// The table is indexed by CSM, CPSM and PSM. Combinations left null load nothing, as Write tests
// the pointer before calling it.
void GSClut::FillWriters()
{
	for (auto& a : m_writers)
		for (auto& b : a)
			for (WriteFn& f : b)
				f = nullptr;
	for (u32 psm = 0; psm < 64; psm++)
	{
		const u32 low = psm & 7;
		// 24-bit palettes are stored like 32-bit ones, so both CPSM values share a loader.
		for (u32 cpsm : {0u, 1u})
		{
			if (low == 3)
				m_writers[0][cpsm][psm] = &GSClut::WriteCLUT32_I8;
			else if (low == 4)
				m_writers[0][cpsm][psm] = &GSClut::WriteCLUT32_I4;
		}
		if (low == 3)
		{
			m_writers[0][2][psm] = &GSClut::WriteCLUT16_I8;
			m_writers[0][10][psm] = &GSClut::WriteCLUT16S_I8;
		}
		else if (low == 4)
		{
			m_writers[0][2][psm] = &GSClut::WriteCLUT16_I4;
			m_writers[0][10][psm] = &GSClut::WriteCLUT16S_I4;
		}
	}
	// CSM2 loaders are entered for the exact indexed formats, unlike the loop above, which goes by
	// the low three bits of PSM.
	for (u32 psm : {0x13u, 0x1Bu})
	{
		m_writers[1][0][psm] = m_writers[1][1][psm] = &GSClut::WriteCLUT_CSM2<PSMCT32, 256>;
		m_writers[1][2][psm] = &GSClut::WriteCLUT_CSM2<PSMCT16, 256>;
		m_writers[1][10][psm] = &GSClut::WriteCLUT_CSM2<PSMCT16S, 256>;
	}
	for (u32 psm : {0x14u, 0x24u, 0x2Cu})
	{
		m_writers[1][0][psm] = m_writers[1][1][psm] = &GSClut::WriteCLUT_CSM2<PSMCT32, 16>;
		m_writers[1][2][psm] = &GSClut::WriteCLUT_CSM2<PSMCT16, 16>;
		m_writers[1][10][psm] = &GSClut::WriteCLUT_CSM2<PSMCT16S, 16>;
	}
}

void GSClut::Reset()
{
	m_cbp[0] = m_cbp[1] = 0;
	// The expanded buffers share this block, so they are cleared with the raw table.
	if (m_clut)
		std::memset(m_clut, 0, 8192);
	m_writeTEX0.U64 = 0;
	m_writeTEXCLUT.U64 = 0;
	m_invalid = 1;
	m_nextTEX0.U64 = m_readTEX0.U64 = m_readTEXA.U64 = 0;
	m_readDirty = true;
	// With the flag down, GetAlphaMinMax32 reports 0 and 0 until Read32 expands a palette again.
	m_alphaDirty = false;
	m_alphaMin = m_alphaMax = 0;
}

// Tells whether CLD asks for a load, without comparing against what is already loaded. With update
// set it also records CBP, so a following CheckCLUTReload of the same TEX0 with CLD 4 or 5 finds
// CBP unchanged and returns false.
bool GSClut::WriteTest(const GIFRegTEX0& TEX0, bool update)
{
	if (!IsIndexed(TEX0.PSM))
		return false;
	const u32 cbp = static_cast<u32>(TEX0.CBP);
	switch (TEX0.CLD)
	{
		case 1: return true;
		case 2: if (update) m_cbp[0] = cbp; return true;
		case 3: if (update) m_cbp[1] = cbp; return true;
		case 4: if (m_cbp[0] == cbp) return false; if (update) m_cbp[0] = cbp; return true;
		case 5: if (m_cbp[1] == cbp) return false; if (update) m_cbp[1] = cbp; return true;
		default: return false;
	}
}

// Decides whether a requested load would change the table. The CBP registers are updated even when
// the answer turns out to be no, because CLD 4 and 5 compare with the last CBP recorded, not the
// last one loaded.
bool GSClut::CheckCLUTReload(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT)
{
	if (!IsIndexed(TEX0.PSM))
		return false;
	const u32 cbp = static_cast<u32>(TEX0.CBP);
	switch (TEX0.CLD)
	{
		case 1: break;
		case 2: m_cbp[0] = cbp; break;
		case 3: m_cbp[1] = cbp; break;
		case 4: if (m_cbp[0] == cbp) return false; m_cbp[0] = cbp; break;
		case 5: if (m_cbp[1] == cbp) return false; m_cbp[1] = cbp; break;
		default: return false;
	}
	if ((TEX0.U64 ^ m_writeTEX0.U64) & MASK_CLUT_BITS)
		return true;
	// The same CBP and CSA load a different number of entries for 4-bit and 8-bit textures.
	if (PaletteSize(TEX0.PSM) != PaletteSize(m_writeTEX0.PSM))
		return true;
	// TEXCLUT places the palette only in CSM2, so a change to it does not matter to a CSM1 load.
	if (TEX0.CSM && TEXCLUT.U32[0] != m_writeTEXCLUT.U32[0])
		return true;
	// The table already holds this palette; only the registers are recorded, since Read32 and
	// GetCBP look at the latest ones. When the result is true, Write records them instead.
	if (m_invalid == 0)
	{
		m_writeTEX0 = TEX0;
		m_writeTEXCLUT = TEXCLUT;
	}
	return m_invalid != 0;
}

void GSClut::Write(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT)
{
	m_writeTEX0 = TEX0;
	m_writeTEXCLUT = TEXCLUT;
	m_readDirty = true;
	// Clears both invalid bits, including the one set during a draw, and does so even if no loader
	// exists for the combination.
	m_invalid = 0;
	if (WriteFn f = m_writers[TEX0.CSM][TEX0.CPSM][TEX0.PSM])
		(this->*f)(TEX0, TEXCLUT);
}

namespace
{
	template <u32 psm>
	u32 ReadAt(const GSLocalMemory& mem, int x, int y, u32 bp, u32 bw)
	{
		return (mem.*GSLocalMemory::PsmTable[psm].readPixel)(x, y, bp, bw);
	}
} // namespace

// 256 32-bit entries fill the whole table: an offset loads only the rows from
// CSA on, each from its own row of the stored palette; the rows below keep
// what an earlier load left there.
void GSClut::WriteCLUT32_I8(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT&)
{
	// A 32-bit entry takes a slot in each half of the raw table, leaving 16 rows of 16 entries;
	// hence only four bits of CSA count.
	const u32 csa = TEX0.CSA & 15;
	// With CSA = 2 the load starts at entry 32, read from pixel (0, 2) and stored in slots 32 and
	// 288.
	for (u32 i = csa * 16; i < 256; i++)
	{
		int x, y;
		EntryPixel(i, true, x, y);
		const u32 c = ReadAt<PSMCT32>(m_mem, x, y, static_cast<u32>(TEX0.CBP), 1);
		m_clut[i] = static_cast<u16>(c);
		m_clut[256 + i] = static_cast<u16>(c >> 16);
	}
}

void GSClut::WriteCLUT32_I4(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT&)
{
	const u32 csa = TEX0.CSA & 15;
	for (u32 i = 0; i < 16; i++)
	{
		int x, y;
		EntryPixel(i, false, x, y);
		const u32 c = ReadAt<PSMCT32>(m_mem, x, y, static_cast<u32>(TEX0.CBP), 1);
		// Here CSA moves only the destination: CSA = 3 fills slots 48-63 and 304-319 from the same
		// 8 x 2 pixels. The highest row ends at 255, so no wrap is needed.
		m_clut[csa * 16 + i] = static_cast<u16>(c);
		m_clut[256 + csa * 16 + i] = static_cast<u16>(c >> 16);
	}
}

// 16-bit entries take one slot each, so CSA has 32 rows and the index wraps at 512: with CSA = 31,
// entry 16 lands in slot 0.
#define GS_CLUT16_WRITER(name, fmt, n) \
	void GSClut::name(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT&) \
	{ \
		const u32 csa = TEX0.CSA & 31; \
		for (u32 i = 0; i < (n); i++) \
		{ \
			int x, y; \
			EntryPixel(i, (n) == 256, x, y); \
			m_clut[(csa * 16 + i) & 511] = static_cast<u16>(ReadAt<fmt>(m_mem, x, y, static_cast<u32>(TEX0.CBP), 1)); \
		} \
	}

GS_CLUT16_WRITER(WriteCLUT16_I8, PSMCT16, 256)
GS_CLUT16_WRITER(WriteCLUT16_I4, PSMCT16, 16)
GS_CLUT16_WRITER(WriteCLUT16S_I8, PSMCT16S, 256)
GS_CLUT16_WRITER(WriteCLUT16S_I4, PSMCT16S, 16)

template <u32 psm, int n>
void GSClut::WriteCLUT_CSM2(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT)
{
	// COU counts in units of 16 pixels and COV in single rows; the entries lie in index order,
	// without the swap of EntryPixel.
	const int x0 = static_cast<int>(TEXCLUT.COU) * 16;
	const int y = static_cast<int>(TEXCLUT.COV);
	const u32 bw = static_cast<u32>(TEXCLUT.CBW);
	for (int i = 0; i < n; i++)
	{
		const u32 c = ReadAt<psm>(m_mem, x0 + i, y, static_cast<u32>(TEX0.CBP), bw);
		if constexpr (psm == PSMCT32)
		{
			const u32 csa = TEX0.CSA & 15;
			// Wraps within each half so that low and high words stay paired: CSA = 15 and i = 20
			// give slots 4 and 260.
			m_clut[(csa * 16 + i) & 255] = static_cast<u16>(c);
			m_clut[256 + ((csa * 16 + i) & 255)] = static_cast<u16>(c >> 16);
		}
		else
		{
			m_clut[((TEX0.CSA & 31) * 16 + i) & 511] = static_cast<u16>(c);
		}
	}
}

void GSClut::Read32(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA)
{
	// Expansion is skipped while the raw table, the CLUT fields and the palette size are
	// unchanged.
	bool dirty = m_readDirty || ((TEX0.U64 ^ m_readTEX0.U64) & MASK_CLUT_BITS) || PaletteSize(TEX0.PSM) != PaletteSize(m_readTEX0.PSM);
	// TA0 and AEM are the TEXA fields compared for 24-bit entries; a change also makes
	// GetAlphaMinMax32 work out its range again.
	if (TEX0.CPSM == 1 && ((TEXA.U64 ^ m_readTEXA.U64) & 0x80FF))
		dirty = true;
	// 16-bit entries pick between TA0 and TA1, so TA1 in bits 32-39 counts as well.
	if ((TEX0.CPSM & 0xE) && ((TEXA.U64 ^ m_readTEXA.U64) & 0xFF000080FFull))
		dirty = true;
	m_readTEX0 = TEX0;
	m_readTEXA = TEXA;
	if (!dirty)
		return;
	m_readDirty = false;
	m_alphaDirty = true;

	const u32 psm = TEX0.PSM;
	const bool i8 = psm == PSMT8 || psm == PSMT8H;
	const bool i4 = psm == PSMT4 || psm == PSMT4HL || psm == PSMT4HH;

	if (TEX0.CPSM == PSMCT16 || TEX0.CPSM == PSMCT16S)
	{
		const u32 base = (TEX0.CSA & 31) * 16;
		if (i8)
		{
			// Entries past the end of the raw table wrap.
			for (u32 k = 0; k < 256; k++)
				m_buffer32[k] = Expand16(m_clut[(base + k) & 511], TEXA);
		}
		if (i4)
		{
			for (u32 k = 0; k < 16; k++)
				m_buffer32[k] = Expand16(m_clut[(base + k) & 511], TEXA);
			// Indexed by a byte of two 4-bit texels, giving both colours in one lookup: k = 0x52
			// puts colour 2 in the low half and colour 5 in the high half.
			for (u32 k = 0; k < 256; k++)
				m_buffer64[k] = m_buffer32[k & 15] | (u64(m_buffer32[k >> 4]) << 32);
		}
	}
	else if (!(TEX0.CPSM & 0xE))
	{
		const u32 csa = TEX0.CSA & 15;
		if (i8)
		{
			for (u32 k = 0; k < 256; k++)
			{
				// Rows past the end repeat the last row instead of wrapping: with CSA = 14, k = 35
				// would be row 256, is held at 240 and reads slot 243.
				const u32 f = std::min<u32>(csa * 16 + (k & ~15u), 240) + (k & 15);
				m_buffer32[k] = m_clut[f] | (u32(m_clut[256 + f]) << 16);
			}
		}
		else if (i4)
		{
			const u32 lo = csa * 16;
			// A palette loaded as CSM1 but read as CSM2 takes its upper eight entries from the
			// next row: for CSA = 2, from slots 48-55 rather than 40-47.
			const u32 hi = (TEX0.CSM == 1 && m_writeTEX0.CSM == 0) ? csa * 16 + 16 : csa * 16 + 8;
			for (u32 k = 0; k < 16; k++)
			{
				const u32 f = (k < 8 ? lo + k : hi + (k - 8)) & 255;
				m_buffer32[k] = m_clut[f] | (u32(m_clut[256 + f]) << 16);
			}
			for (u32 k = 0; k < 256; k++)
				m_buffer64[k] = m_buffer32[k & 15] | (u64(m_buffer32[k >> 4]) << 32);
		}
	}

	UpdatePaletteTexture(TEX0);
}

// A palette the game drew into a render target is read on the GPU from there.
void GSClut::UpdatePaletteTexture(const GIFRegTEX0& TEX0)
{
	// Cleared first, so each early return below leaves callers with no GPU palette and they find
	// null.
	m_currentPalette = nullptr;
	if (GSConfig.PaletteTargetOffsetMode == 0 || !m_renderer || !m_device.create || !m_device.update)
		return;
	const u32 entries = PaletteSize(TEX0.PSM);
	if (entries != 16 && entries != 256)
		return;

	// The CLUT's area at CBP: stored palettes are 8 x 2 entries (16 x 16 for
	// 256); a palette in a buffer row is that row, counted from the buffer's
	// origin so that a dirty area over it is seen.
	const bool csm2 = TEX0.CSM == 1;
	const u32 cbw = csm2 ? static_cast<u32>(m_writeTEXCLUT.CBW) : 0;
	// For a row, the size reaches from the buffer's origin to the row's end: COU = 2, COV = 5 and
	// 16 entries give 48 x 6.
	const GSIntPair size = csm2 ? GSIntPair{static_cast<int>(m_writeTEXCLUT.COU * 16 + entries), static_cast<int>(m_writeTEXCLUT.COV + 1)} :
	                       entries == 16 ? GSIntPair{8, 2} :
	                                       GSIntPair{16, 16};
	GSIntPair offset{0, 0};
	float scale = 1.0f;
	GSTexture* source = m_renderer->LookupPaletteTexture(static_cast<u32>(TEX0.CBP), static_cast<u32>(TEX0.CPSM), cbw, offset, scale, size);
	if (!source)
		return;
	if (csm2)
	{
		// The lookup was made for the buffer's origin, so the row's own position is added
		// afterwards.
		offset.x += static_cast<int>(m_writeTEXCLUT.COU) * 16;
		offset.y += static_cast<int>(m_writeTEXCLUT.COV);
	}

	// A reference, so that a newly created texture is kept in the member for later reads.
	GSTexture*& palette = entries == 16 ? m_palette16 : m_palette256;
	if (!palette)
	{
		palette = m_device.create(entries);
		if (!palette)
			return;
		m_paletteStale = true;
	}
	// The palette row starts at the stored entry that texel 0 reads: a buffer row
	// from its first pixel whatever CSA is, and 256 16-bit entries from the first
	// too, since their load and their read are offset alike.
	const bool is16 = (TEX0.CPSM & 0xE) != 0;
	const u32 dest_offset = (csm2 || (is16 && entries == 256)) ? 0 : static_cast<u32>(TEX0.CSA & (is16 ? 31 : 15)) * 16;
	// The draw number is carried over but not compared below; a copy replaces it with the current
	// draw.
	const GPUSource want{source, offset, scale, entries, dest_offset, m_gpuSource.draw, csm2};
	if (m_paletteStale || want.texture != m_gpuSource.texture || want.offset != m_gpuSource.offset || want.scale != m_gpuSource.scale ||
		want.entries != m_gpuSource.entries || want.dest_offset != m_gpuSource.dest_offset || want.row != m_gpuSource.row)
	{
		m_device.update(source, scale, static_cast<u32>(offset.x), static_cast<u32>(offset.y), palette, dest_offset, entries, csm2);
		m_gpuSource = want;
		m_gpuSource.draw = GSState::gsDrawNumber;
		m_paletteStale = false;
	}
	m_currentPalette = palette;
}

void GSClut::GetAlphaMinMax32(int& amin, int& amax)
{
	if (m_alphaDirty)
	{
		m_alphaDirty = false;
		// Without AEM, 24-bit entries all get TA0, so no scan is needed.
		if (m_readTEX0.CPSM == PSMCT24 && !m_readTEXA.AEM)
		{
			m_alphaMin = m_alphaMax = static_cast<int>(m_readTEXA.TA0);
		}
		else
		{
			const bool i8 = m_readTEX0.PSM == PSMT8 || m_readTEX0.PSM == PSMT8H;
			const u32 n = i8 ? 256 : 16;
			int lo = 255, hi = 0;
			for (u32 k = 0; k < n; k++)
			{
				const int a = static_cast<int>(m_buffer32[k] >> 24);
				lo = std::min(lo, a);
				hi = std::max(hi, a);
			}
			m_alphaMin = lo;
			m_alphaMax = hi;
		}
	}
	amin = m_alphaMin;
	amax = m_alphaMax;
}

void GSClut::SetNextTEX0(u64 TEX0, const GIFRegTEXCLUT& TEXCLUT)
{
	m_nextTEX0.U64 = TEX0;
	// A count of zero makes InvalidateRange test the four blocks at CBP instead of a row.
	m_rowBlockCount = 0;
	if (m_nextTEX0.CSM != 1 || !IsIndexed(m_nextTEX0.PSM))
		return;
	// A row lies anywhere in its buffer, far past CBP's first blocks.
	const u32 cpsm = m_nextTEX0.CPSM & ~5u;
	// Formats other than the two 16-bit ones use the 32-bit block layout, which 24-bit pixels
	// share.
	const u32 psm = (cpsm == PSMCT16 || cpsm == PSMCT16S) ? cpsm : PSMCT32;
	const s32 bp = static_cast<s32>(m_nextTEX0.CBP), bw = static_cast<s32>(TEXCLUT.CBW);
	const GSOffset off(static_cast<u32>(bp), static_cast<u32>(bw), psm);
	const int x0 = static_cast<int>(TEXCLUT.COU) * 16, y = static_cast<int>(TEXCLUT.COV);
	const int n = PaletteSize(m_nextTEX0.PSM) == 16 ? 16 : 256;
	for (int x = x0; x < x0 + n; x++)
	{
		const u16 b = static_cast<u16>(off.GetBlockPointer(x, y, bp, bw) & 0x3FFF);
		// Neighbouring pixels mostly share a block, so a number is stored only when it changes.
		if (m_rowBlockCount == 0 || m_rowBlocks[m_rowBlockCount - 1] != b)
		{
			if (m_rowBlockCount == std::size(m_rowBlocks))
				break;
			m_rowBlocks[m_rowBlockCount++] = b;
		}
	}
}

// Marks the palette invalid if a written block range touches it, and returns whether it is invalid
// at all, also from earlier writes. Nothing is reloaded here; CheckCLUTReload sees the mark at the
// next load.
bool GSClut::InvalidateRange(u32 firstBlock, u32 lastBlock, bool duringDraw)
{
	if (m_invalid & 2)
		return true;
	u32 last = lastBlock;
	// Compares page numbers (32 blocks each). A range from 0x3FF0 to 0x0010 has pages 511 and 0,
	// so its end becomes 0x4010, and block 8, seen as 0x4008, is hit.
	const bool wraps = ((lastBlock >> 5) & 0x1FF) < ((firstBlock >> 5) & 0x1FF);
	if (wraps)
		last += 0x4000;
	// A range that wraps past the end of memory also covers the low blocks.
	const auto meets = [&](u32 lo, u32 hi) {
		return (hi >= firstBlock && last >= lo) || (wraps && hi + 0x4000 >= firstBlock && last >= lo + 0x4000);
	};
	bool hit = false;
	if (m_rowBlockCount != 0)
	{
		for (u32 i = 0; i < m_rowBlockCount && !hit; i++)
			hit = meets(m_rowBlocks[i], m_rowBlocks[i]);
	}
	else
	{
		const u32 c = static_cast<u32>(m_nextTEX0.CBP);
		hit = meets(c, c + 3);
	}
	if (hit)
	{
		// Bit 1 marks a write during a draw and bit 0 any other write.
		m_invalid |= duringDraw ? 2 : 1;
		return true;
	}
	return m_invalid != 0;
}

void GSClut::ClearDrawInvalidity()
{
	// The palette stays invalid, so the reload still happens; only the during-draw mark goes.
	if (m_invalid & 2)
		m_invalid = 1;
}
