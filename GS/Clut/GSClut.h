#pragma once
// The GS colour look-up table of 4-bit and 8-bit indexed textures: loaded
// raw from local memory on TEX0, expanded to 32-bit colours on demand.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"

class GSLocalMemory;
class GSState;
class GSTexture;

class GSClut
{
public:
	using WriteFn = void (GSClut::*)(const GIFRegTEX0& TEX0, const GIFRegTEXCLUT& TEXCLUT);

	// Palette textures live on the renderer's device, which the GS core does
	// not link: the renderer hands over these three.
	struct PaletteDevice
	{
		GSTexture* (*create)(u32 entries) = nullptr;
		void (*update)(GSTexture* source, float scale, u32 x, u32 y, GSTexture* palette, u32 offset, u32 entries, bool row) = nullptr;
		void (*destroy)(GSTexture* palette) = nullptr;
	};

	// The texture the palette texture was last built from, where, at which
	// scale and in which arrangement it was read there, and the draw number
	// of that copy.
	struct GPUSource
	{
		const GSTexture* texture = nullptr;
		GSIntPair offset = {};
		float scale = 0.0f;
		u32 entries = 0;
		u32 dest_offset = 0;
		u64 draw = 0;
		bool row = false;
	};

	explicit GSClut(GSLocalMemory& mem);
	~GSClut();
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
	// The palette the next CLD load reads: CBP's four blocks, or the blocks
	// of TEXCLUT's row for CSM2.
	void SetNextTEX0(u64 TEX0, const GIFRegTEXCLUT& TEXCLUT);
	GIFRegTEX0 GetWriteTEX0() const { return m_writeTEX0; }

	const u16* GetRaw() const { return m_clut; }
	const u32* GetBuffer32() const { return m_buffer32; }
	const u64* GetBuffer64() const { return m_buffer64; }
	GSTexture* GetPaletteTexture() const { return m_currentPalette; }

	// The renderer asked for palette textures (its LookupPaletteTexture) and
	// the device that makes them.
	void SetPaletteHost(GSState* renderer, const PaletteDevice& device);
	// Drops the palette textures, for a device about to go away.
	void ReleasePaletteTextures();
	const GPUSource& GetGPUSource() const { return m_gpuSource; }
	// The source was drawn into after the copy: the next read rebuilds the
	// palette texture.
	void NoteGPUSourceDrawn(u64 draw);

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
	void UpdatePaletteTexture(const GIFRegTEX0& TEX0);

	GSLocalMemory& m_mem;
	u32 m_cbp[2] = {};
	u16* m_clut = nullptr; // 8192 bytes
	u32* m_buffer32 = nullptr;
	u64* m_buffer64 = nullptr;
	GIFRegTEX0 m_writeTEX0 = {};
	GIFRegTEXCLUT m_writeTEXCLUT = {};
	u8 m_invalid = 1;
	GIFRegTEX0 m_nextTEX0 = {};
	// Blocks of the next CSM2 row: at most 256 pixels, a block every 8 or more.
	u16 m_rowBlocks[40] = {};
	u32 m_rowBlockCount = 0;
	GIFRegTEX0 m_readTEX0 = {};
	GIFRegTEXA m_readTEXA = {};
	bool m_readDirty = true;
	bool m_alphaDirty = false;
	int m_alphaMin = 0, m_alphaMax = 0;
	GSTexture* m_palette16 = nullptr;
	GSTexture* m_palette256 = nullptr;
	GSTexture* m_currentPalette = nullptr;
	GPUSource m_gpuSource;
	bool m_paletteStale = true;
	GSState* m_renderer = nullptr;
	PaletteDevice m_device;
	WriteFn m_writers[2][16][64] = {};
};
