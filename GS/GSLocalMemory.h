#pragma once
// GS local memory: the 4 MiB of video memory, the per-format table and the
// offset records. First cut of the interface the state machine calls; the
// swizzling and transfer routines live in the GSLocalMemory sources.

#include "GS/GSRegs.h"
#include "GS/GSClut.h"

#include <memory>
#include <string>

class GSLocalMemory;

// Texel alpha kinds of the format table.
enum class GSTexelAlpha : u8
{
	Alpha32 = 0, // 32-bit with alpha
	NoAlpha24 = 1,
	Alpha16 = 2, // one alpha bit
	Paletted = 3,
};

struct GSPsmInfo
{
	using ReadPixel = u32 (*)(const GSLocalMemory& mem, int x, int y, u32 bp, u32 bw);
	using WritePixel = void (*)(GSLocalMemory& mem, int x, int y, u32 c, u32 bp, u32 bw);
	// Writes a run of host data into the transfer rectangle and advances tx, ty.
	using WriteImage = void (*)(GSLocalMemory& mem, int& tx, int& ty, const u8* src, int len,
		GIFRegBITBLTBUF BITBLTBUF, GIFRegTRXPOS TRXPOS, GIFRegTRXREG TRXREG);
	// Block number of pixel (x, y) in a buffer (bp, bw): 14 bits.
	using BlockNumber = u32 (*)(int x, int y, u32 bp, u32 bw);

	u8 bpp = 0;
	u8 trbpp = 0;
	u16 pal = 0; // palette entries: 16, 256 or 0
	GSTexelAlpha fmt = GSTexelAlpha::Alpha32;
	int bsw = 0, bsh = 0; // block size in pixels
	int pgw = 0, pgh = 0; // page size in pixels
	u32 fmsk = 0; // colour bits of a frame in this format
	ReadPixel rp = nullptr;
	WritePixel wp = nullptr;
	WriteImage wi = nullptr;
	BlockNumber bn = nullptr;
};

// The offset record of one buffer (base block, buffer width, PSM).
struct GSOffset
{
	u32 bp = 0;
	u32 bw = 0;
	u32 psm = 0;

	GSOffset() = default;
	GSOffset(u32 bp_, u32 bw_, u32 psm_) : bp(bp_), bw(bw_), psm(psm_) {}
	bool operator==(const GSOffset&) const = default;
};

// Combined frame/Z pixel-offset record, cached by local memory.
struct GSPixelOffset
{
	u32 fbp = 0, zbp = 0, fpsm = 0, zpsm = 0, bw = 0;
};

class GSLocalMemory
{
public:
	static constexpr u32 Size = 4 * 1024 * 1024;
	static constexpr u32 BlockCount = Size / 256;

	// The format table: one row per pixel storage format.
	static const GSPsmInfo& Psm(u32 psm);

	u8* vm8 = nullptr;
	GSClut clut;

	GSLocalMemory();
	~GSLocalMemory();
	GSLocalMemory(const GSLocalMemory&) = delete;
	GSLocalMemory& operator=(const GSLocalMemory&) = delete;

	u16* vm16() const { return reinterpret_cast<u16*>(vm8); }
	u32* vm32() const { return reinterpret_cast<u32*>(vm8); }

	const GSPixelOffset* GetPixelOffset(const GIFRegFRAME& FRAME, const GIFRegZBUF& ZBUF);

	static u32 GetStartBlockAddress(u32 bp, u32 bw, u32 psm, const GSRect& rect);
	static u32 GetEndBlockAddress(u32 bp, u32 bw, u32 psm, const GSRect& rect);
	static bool BlockRangesOverlap(u32 bp1, u32 bw1, u32 psm1, const GSRect& r1,
		u32 bp2, u32 bw2, u32 psm2, const GSRect& r2);

	u32 ReadPixel(u32 psm, int x, int y, u32 bp, u32 bw) const { return Psm(psm).rp(*this, x, y, bp, bw); }
	void WritePixel(u32 psm, int x, int y, u32 c, u32 bp, u32 bw) { Psm(psm).wp(*this, x, y, c, bp, bw); }

	bool SaveToImage(const std::string& path, u32 bp, u32 bw, u32 psm, int w, int h, int x = 0, int y = 0) const;

private:
	struct PixelOffsetCache;
	std::unique_ptr<PixelOffsetCache> m_pixelOffsets;
};
