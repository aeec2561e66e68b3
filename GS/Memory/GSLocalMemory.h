#pragma once
// The 4 MiB GS local memory, its format table and its address arithmetic.

#include "common/Assertions.h"
#include "GS/State/GSRegisterImages.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

union GIFRegBITBLTBUF;
union GIFRegTRXPOS;
union GIFRegTRXREG;
union GIFRegTEX0;
union GIFRegTEXA;
class GSClut;
class GSLocalMemory;

// The 64-bit image of a GIF register, whatever union it is held in.
template <typename Reg>
inline uint64_t GSRegBits(const Reg& reg)
{
	uint64_t v;
	std::memcpy(&v, static_cast<const void*>(&reg), sizeof(v));
	return v;
}

inline uint32_t GSRegField(uint64_t reg, int lo, int bits)
{
	return static_cast<uint32_t>((reg >> lo) & ((uint64_t(1) << bits) - 1));
}

struct GSIntPair
{
	int32_t x, y;
	bool operator==(const GSIntPair&) const = default;
};

// Left, top, right, bottom in pixels; right and bottom exclusive.
struct GSRect
{
	int32_t left, top, right, bottom;
	bool operator==(const GSRect&) const = default;
	int32_t width() const { return right - left; }
	int32_t height() const { return bottom - top; }
	bool empty() const { return right <= left || bottom <= top; }
};

struct GSSwizzleLayout
{
	const uint8_t (*blockTable)[8];
	const int32_t* rowOffsets;
	const int32_t* const* columnTables;
	GSIntPair pageMask;
	GSIntPair blockMask;
	int32_t columnSelectMask;
	uint8_t pageShiftX, pageShiftY, blockShiftX, blockShiftY;
	int32_t blockXor;
	int32_t pixelXor;
};

// Address calculator of one buffer; built wherever needed, never cached.
struct GSOffset : GSSwizzleLayout
{
	int32_t bp;
	int32_t bwPages;
	int32_t psm;

	GSOffset() = default;
	GSOffset(uint32_t bp, uint32_t bw, uint32_t psm);

	struct BlockWalker
	{
		const uint8_t (*table)[8];
		int32_t rowBase, current;
		int32_t startBlockX, blockX, blockY;
		int32_t pageBlockMaskX, pageBlockMaskY;
		int32_t pageRowStep;
		int32_t blockXor;

		uint32_t value() const { return ((table[blockY & 7][blockX & 7] + current) ^ blockXor) & 0x3FFF; }
		void nextBlockX()
		{
			blockX++;
			if ((blockX & pageBlockMaskX) == 0)
				current += 32;
		}
		void nextBlockY()
		{
			blockY++;
			if ((blockY & pageBlockMaskY) == 0)
				rowBase += pageRowStep;
			blockX = startBlockX;
			current = rowBase;
		}
	};

	struct PageWalker
	{
		int32_t firstStart, firstEnd, middleStart, middleEnd, lastStart, lastEnd;
		int32_t firstPage, pagesPerRow, rowCount;
		bool overflow;

		// Where a base pointer off a page boundary shifts the blocks: the block
		// columns of the rectangle's first and last page columns, and the first
		// block number that lies in the next page.
		struct ShiftedColumns
		{
			const uint8_t (*blockTable)[8];
			int32_t threshold;
			int32_t left0, left1, right0, right1;
		};
		// Narrows one (start, end) pair of page columns over block rows [y0, y1)
		// to the pages that blocks of those rows reach.
		static void NextRow(const ShiftedColumns& c, int32_t& start, int32_t& end, int32_t y0, int32_t y1);

		// Calls fn(page) for every page, page numbers in [0, 512).
		template <typename Fn>
		void forEach(Fn&& fn) const
		{
			for (int32_t r = 0; r < rowCount; r++)
			{
				int32_t s = r == 0 ? firstStart : (r == rowCount - 1 ? lastStart : middleStart);
				int32_t e = r == 0 ? firstEnd : (r == rowCount - 1 ? lastEnd : middleEnd);
				for (int32_t c = s; c < e; c++)
					fn(static_cast<uint32_t>((firstPage + r * pagesPerRow + c) & 511));
			}
		}
	};

	int32_t GetBlockPointer(int32_t x, int32_t y, int32_t bp, int32_t bw) const;
	BlockWalker GetBlockWalker(int32_t x, int32_t y) const;
	PageWalker GetPageWalker(const GSRect& r) const;
	// Pixel index of (x, y) of this buffer, pixelXor applied; x is taken modulo 2048.
	uint32_t PixelIndex(int32_t x, int32_t y) const;
};

struct alignas(32) GSPixelOffsetFZ
{
	struct Pair
	{
		int32_t frame, z;
	};
	Pair rows[2048];
	Pair columns[512];
	uint64_t key;
	uint32_t frameBlock, zBlock, framePsm, zPsm, frameWidth;
};

// Per page: (row, inverted mask) pairs sorted by row.
using GSPageBlockMap = std::array<std::vector<std::pair<int32_t, uint32_t>>, 512>;

using GSUploadImageFn = void (*)(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len,
	const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG);
using GSDownloadImageFn = void (*)(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len,
	const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG);
using GSReadTextureFn = void (*)(const GSLocalMemory& mem, const GSOffset& off, const GSRect& r, uint8_t* dst,
	int dstpitch, const GIFRegTEXA& TEXA);
using GSReadTextureBlockFn = void (*)(const GSLocalMemory& mem, uint32_t bp, uint8_t* dst, int dstpitch,
	const GIFRegTEXA& TEXA);
// One whole block, stored at blk (a 256-byte block, 32-byte aligned), from
// rows of the format's pixels pitch bytes apart.
using GSWriteBlockFn = void (*)(uint8_t* blk, const uint8_t* src, int pitch);

struct GSPsmInfo : GSSwizzleLayout
{
	uint32_t (GSLocalMemory::*readPixel)(int x, int y, uint32_t bp, uint32_t bw) const;
	uint32_t (GSLocalMemory::*readPixelAt)(uint32_t index) const;
	void (GSLocalMemory::*writePixel)(int x, int y, uint32_t c, uint32_t bp, uint32_t bw);
	void (GSLocalMemory::*writePixelAt)(uint32_t index, uint32_t c);
	uint32_t (GSLocalMemory::*readTexel)(int x, int y, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA) const;
	uint32_t (GSLocalMemory::*readTexelAt)(uint32_t index, const GIFRegTEXA& TEXA) const;
	void (GSLocalMemory::*writeFrameAt)(uint32_t index, uint32_t c);

	GSUploadImageFn uploadImage;
	GSDownloadImageFn downloadImage;
	GSReadTextureFn readTexture;
	GSReadTextureFn readTextureIndexed;
	GSReadTextureBlockFn readTextureBlock;
	GSReadTextureBlockFn readTextureBlockIndexed;
	// Null for formats that keep only part of each word.
	GSWriteBlockFn writeBlock;

	uint16_t bitsPerPixel;
	uint16_t transferBitsPerPixel;
	uint16_t paletteSize;
	uint16_t formatClass;
	GSIntPair columnSize;
	GSIntPair blockSize;
	GSIntPair pageSize;
	uint8_t nibbleMask;
	uint8_t isDepth;
	uint32_t channelMask;

	const GSSwizzleLayout& layout() const { return *this; }
};

// Per-level installers, each writing the routine slots of all 64 entries, and
// the pixel-by-pixel upload and download that the block-wise ones fall back on.
#define GS_DECLARE_LOCAL_MEMORY_ISA(ns) \
	namespace ns \
	{ \
		void PopulateLocalMemoryReaders(); \
		void uploadPixelwise(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len, \
			const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG); \
		void downloadPixelwise(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len, \
			const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG); \
	}
GS_DECLARE_LOCAL_MEMORY_ISA(isa_sse4)
GS_DECLARE_LOCAL_MEMORY_ISA(isa_avx)
GS_DECLARE_LOCAL_MEMORY_ISA(isa_avx2)
#undef GS_DECLARE_LOCAL_MEMORY_ISA

class GSLocalMemory
{
public:
	static constexpr uint32_t Size = 0x400000;
	static constexpr uint32_t BlockCount = 16384;

	// Vector-ISA choice, settled before the first construction: 0 sse4, 1 avx, 2 avx2.
	static int isaLevel;
	// Gathers are slow on this processor: the avx2 palette readers of P_8 and
	// P_8H take their variants without gathers.
	static bool slowGather;
	// The P_8 colour readers use gathers even where gathers are not slow. Off:
	// their plain variants measure faster (bench/GS, ReadP8 and ReadBlocksP8).
	static bool gatherP8;
	// Picture options of SaveToImage.
	static bool saveAlphaSeparately;
	static int pngCompressionLevel;
	// The best level this processor runs.
	static int DetectIsaLevel();

	static GSPsmInfo PsmTable[64];
	// The table's row for a format number that is not a 6-bit register field.
	static const GSPsmInfo& PsmInfo(uint32_t psm)
	{
		BRONTAL_ASSERT(psm < std::size(PsmTable), "pixel format index out of range");
		return PsmTable[psm & 63];
	}

	uint8_t* memory = nullptr;
	// The CLUT of this memory; its owner (the GS state) hooks it in.
	GSClut* clut = nullptr;
	// 256 colours of 32 bits, already expanded with TEXA; the palette texel
	// functions and readers only read it.
	uint32_t* clutBuffer32 = nullptr;

	GSLocalMemory();
	~GSLocalMemory();
	GSLocalMemory(const GSLocalMemory&) = delete;
	GSLocalMemory& operator=(const GSLocalMemory&) = delete;

	uint32_t* vm32() const { return reinterpret_cast<uint32_t*>(memory); }
	uint16_t* vm16() const { return reinterpret_cast<uint16_t*>(memory); }
	uint8_t* BlockPtr(uint32_t bp) const { return memory + ((bp & 0x3FFF) << 8); }

	// Block-address helpers.
	static uint32_t GetStartBlockAddress(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r);
	static uint32_t GetEndBlockAddress(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r);
	static uint32_t GetUnwrappedEndBlockAddress(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r);
	static bool BlockRangesOverlap(uint32_t bp1, uint32_t bw1, uint32_t psm1, const GSRect& r1,
		uint32_t bp2, uint32_t bw2, uint32_t psm2, const GSRect& r2);
	static GSRect GetRectForPageOffset(uint32_t baseBp, uint32_t bp, uint32_t bw, uint32_t psm);
	static bool IsPageAligned(uint32_t psm, const GSRect& r);
	static uint16_t GetPageAlignedMask(uint32_t psm, const GSRect& r);
	// A 16-bit colour as 32 bits: each 5-bit channel shifted up by 3, alpha
	// TA1 or TA0 of TEXA by bit 15, and alpha 0 for 0x0000 when AEM is set.
	static uint32_t Expand16(uint32_t c, uint64_t texa);

	// Cached records; the pointers stay valid until ResetCaches or destruction.
	// Safe to call from several threads at once.
	const GSPixelOffsetFZ* GetPixelOffset(uint64_t FRAME, uint64_t ZBUF);
	const GSPageBlockMap* GetPageBlockMasks(uint64_t TEX0);
	// Drops every cached record; only while no user holds one (GS reset).
	void ResetCaches();
	size_t CachedRecordCount() const;

	// Per-pixel functions, instantiated per format.
	template <uint32_t psm> uint32_t ReadPixelT(int x, int y, uint32_t bp, uint32_t bw) const;
	template <uint32_t psm> uint32_t ReadPixelAtT(uint32_t index) const;
	template <uint32_t psm> void WritePixelT(int x, int y, uint32_t c, uint32_t bp, uint32_t bw);
	template <uint32_t psm> void WritePixelAtT(uint32_t index, uint32_t c);
	template <uint32_t psm> uint32_t ReadTexelT(int x, int y, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA) const;
	template <uint32_t psm> uint32_t ReadTexelAtT(uint32_t index, const GIFRegTEXA& TEXA) const;
	template <uint32_t psm> void WriteFrameAtT(uint32_t index, uint32_t c);
	void WritePixel32(int x, int y, uint32_t c, uint32_t bp, uint32_t bw) { WritePixelT<PSMCT32>(x, y, c, bp, bw); }

	// Any rectangle, texel by texel where it is not block aligned.
	void ReadTexture(const GSOffset& off, const GSRect& r, uint8_t* dst, int dstpitch, const GIFRegTEXA& TEXA) const;
	// Writes the pixels at (x, y) of the buffer to a PNG picture; false on failure.
	bool SaveToImage(const std::string& path, uint32_t bp, uint32_t bw, uint32_t psm, int width, int height,
		int x = 0, int y = 0) const;

	// Bytes of a pixel left unfinished at the end of an upload call, kept for
	// the next call of the same transfer: the one that continues at the
	// cursors with the same registers.
	struct TransferCarry
	{
		uint8_t bytes[4] = {};
		int count = 0;
		int tx = 0, ty = 0;
		uint64_t bitbltbuf = 0, trxpos = 0, trxreg = 0;

		bool Continues(int x, int y, uint64_t b, uint64_t p, uint64_t r) const
		{
			return count > 0 && tx == x && ty == y && bitbltbuf == b && trxpos == p && trxreg == r;
		}
	};
	TransferCarry transferCarry;
	// A transfer starts or ends: no later upload continues the unfinished pixel.
	void ResetTransferCarry() { transferCarry.count = 0; }

private:
	std::unique_ptr<uint32_t[]> ownClutBuffer;
	mutable std::mutex cacheMutex;
	std::unordered_map<uint64_t, std::unique_ptr<GSPixelOffsetFZ>> pixelOffsetCache;
	std::unordered_map<uint64_t, std::unique_ptr<GSPageBlockMap>> pageBlockMapCache;
};
