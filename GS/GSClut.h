/*
 * Declares a palette cache that keeps a raw 16-bit table and the colours expanded from it. A TEX0
 * write is tested with WriteTest or CheckCLUTReload and loaded by Write; Read32 then expands the
 * table for the getters, and GetAlphaMinMax32 needs that expansion. InvalidateRange marks the
 * palette when local memory under it changes, which makes the next requested load go through.
 */
#pragma once
// The GS colour look-up table of 4-bit and 8-bit indexed textures: loaded
// raw from local memory on TEX0, expanded to 32-bit colours on demand.

#include "GS/GSRegs.h"

// Declared only, because GSLocalMemory holds a GSClut by value and its header includes this one.
class GSLocalMemory;
class GSTexture;

class GSClut
{
public:
	using WriteFn = void (GSClut::*)(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);

	explicit GSClut(GSLocalMemory& mem);
	~GSClut();
	// The object owns raw storage through m_clut, which a copy would free a second time.
	GSClut(const GSClut&) = delete;
	GSClut& operator=(const GSClut&) = delete;

	void Reset();
	bool WriteTest(const GIFRegTEX0& TEX0, bool update);
	bool CheckCLUTReload(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void Write(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void Read32(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA);
	void GetAlphaMinMax32(int& amin, int& amax);
	bool InvalidateRange(u32 firstBlock, u32 lastBlock, bool duringDraw);
	void ClearDrawInvalidity();

	u8 GetInvalidState() const { return m_invalid; }
	u32 GetCBP() const { return static_cast<u32>(m_writeTEX0.CBP); }
	u32 GetCPSM() const { return static_cast<u32>(m_writeTEX0.CPSM); }
	void SetNextTEX0(u64 TEX0) { m_nextTEX0.U64 = TEX0; }
	GIFRegTEX0 GetWriteTEX0() const { return m_writeTEX0; }

	// The three pointers lead into the object's own storage, which later loads and expansions
	// overwrite in place.
	const u16* GetRaw() const { return m_clut; }
	const u32* GetBuffer32() const { return m_buffer32; }
	const u64* GetBuffer64() const { return m_buffer64; }
	GSTexture* GetPaletteTexture() const { return m_currentPalette; }

private:
	void WriteCLUT32_I8(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void WriteCLUT32_I4(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void WriteCLUT16_I8(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void WriteCLUT16_I4(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void WriteCLUT16S_I8(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void WriteCLUT16S_I4(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	template <u32 psm, int n>
	void WriteCLUT_CSM2(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);
	void FillWriters();

	GSLocalMemory& m_mem;
	u32 m_cbp[2] = {};
	u16* m_clut = nullptr; // 8192 bytes
	u32* m_buffer32 = nullptr;
	u64* m_buffer64 = nullptr;
	GIFRegTEX0 m_writeTEX0 = {};
	GIFRegTEXCLUT m_writeTEXCLUT = {};
	u8 m_invalid = 1;
	GIFRegTEX0 m_nextTEX0 = {};
	GIFRegTEX0 m_readTEX0 = {};
	GIFRegTEXA m_readTEXA = {};
	bool m_readDirty = true;
	bool m_alphaDirty = false;
	int m_alphaMin = 0, m_alphaMax = 0;
	GSTexture* m_palette16 = nullptr;
	GSTexture* m_palette256 = nullptr;
	GSTexture* m_currentPalette = nullptr;
	const void* m_lastSource = nullptr;
	int m_lastOffset[2] = {};
	bool m_paletteStale = true;
	// The sizes cover the full range of CSM (1 bit), CPSM (4 bits) and PSM (6 bits), so register
	// fields index it without a check.
	WriteFn m_writers[2][16][64] = {};
};
