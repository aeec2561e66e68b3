#pragma once
// Byte addresses of pixels in GS local memory taken from the arrangement
// tables of the GS documentation: blocks in a page, columns in a block,
// pixels in a column. Written as the tables read, apart from the tables and
// formulas of the code under test.

#include "GS/Memory/GSLocalMemory.h"

#include <cstdint>
#include <cstring>

namespace published
{
	// Block numbers of a page, [block row][block column].
	constexpr int kBlocksCt32[4][8] = {
		{0, 1, 4, 5, 16, 17, 20, 21},
		{2, 3, 6, 7, 18, 19, 22, 23},
		{8, 9, 12, 13, 24, 25, 28, 29},
		{10, 11, 14, 15, 26, 27, 30, 31},
	};
	constexpr int kBlocksZ32[4][8] = {
		{24, 25, 28, 29, 8, 9, 12, 13},
		{26, 27, 30, 31, 10, 11, 14, 15},
		{16, 17, 20, 21, 0, 1, 4, 5},
		{18, 19, 22, 23, 2, 3, 6, 7},
	};
	constexpr int kBlocksCt16[8][4] = {
		{0, 2, 8, 10},
		{1, 3, 9, 11},
		{4, 6, 12, 14},
		{5, 7, 13, 15},
		{16, 18, 24, 26},
		{17, 19, 25, 27},
		{20, 22, 28, 30},
		{21, 23, 29, 31},
	};
	constexpr int kBlocksCt16S[8][4] = {
		{0, 2, 16, 18},
		{1, 3, 17, 19},
		{8, 10, 24, 26},
		{9, 11, 25, 27},
		{4, 6, 20, 22},
		{5, 7, 21, 23},
		{12, 14, 28, 30},
		{13, 15, 29, 31},
	};

	// Place of each pixel inside a 64-byte column, in units of the format
	// (words, halfwords, bytes). A block is four columns, top to bottom.
	constexpr int kColumnCt32[2][8] = {
		{0, 1, 4, 5, 8, 9, 12, 13},
		{2, 3, 6, 7, 10, 11, 14, 15},
	};
	constexpr int kColumnCt16[2][16] = {
		{0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27},
		{4, 6, 12, 14, 20, 22, 28, 30, 5, 7, 13, 15, 21, 23, 29, 31},
	};
	// Columns 0 and 2 of a block; columns 1 and 3 have their halves swapped.
	constexpr int kColumnT8Even[4][16] = {
		{0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54},
		{8, 12, 24, 28, 40, 44, 56, 60, 10, 14, 26, 30, 42, 46, 58, 62},
		{33, 37, 49, 53, 1, 5, 17, 21, 35, 39, 51, 55, 3, 7, 19, 23},
		{41, 45, 57, 61, 9, 13, 25, 29, 43, 47, 59, 63, 11, 15, 27, 31},
	};
	constexpr int kColumnT8Odd[4][16] = {
		{32, 36, 48, 52, 0, 4, 16, 20, 34, 38, 50, 54, 2, 6, 18, 22},
		{40, 44, 56, 60, 8, 12, 24, 28, 42, 46, 58, 62, 10, 14, 26, 30},
		{1, 5, 17, 21, 33, 37, 49, 53, 3, 7, 19, 23, 35, 39, 51, 55},
		{9, 13, 25, 29, 41, 45, 57, 61, 11, 15, 27, 31, 43, 47, 59, 63},
	};

	// The formats modelled here.
	inline bool Modelled(uint32_t psm)
	{
		switch (psm)
		{
			case PSMCT32: case PSMCT24: case PSMZ32: case PSMZ24: case PSMCT16: case PSMCT16S: case PSMT8: return true;
			default: return false;
		}
	}

	// Bytes of a pixel in the transfer stream, and the bytes of its stored unit
	// it owns (from byte 0 of the unit).
	inline int StreamBytes(uint32_t psm)
	{
		switch (psm)
		{
			case PSMCT24: case PSMZ24: return 3;
			case PSMCT16: case PSMCT16S: return 2;
			case PSMT8: return 1;
			default: return 4;
		}
	}

	// Byte address of the stored unit of pixel (x, y), x below 2048, of the
	// buffer at block bp, bw units of 64 pixels wide. The Z table holds for a
	// page-aligned bp.
	inline uint32_t ByteAddress(uint32_t psm, uint32_t bp, uint32_t bw, int x, int y)
	{
		const bool sixteen = psm == PSMCT16 || psm == PSMCT16S;
		const bool eight = psm == PSMT8;
		const bool z = psm == PSMZ32 || psm == PSMZ24;
		const int pageW = eight ? 128 : 64, pageH = sixteen || eight ? 64 : 32;
		const int blockW = sixteen || eight ? 16 : 8, blockH = eight ? 16 : 8;
		const int by = (y % pageH) / blockH, bx = (x % pageW) / blockW;
		int block = 0, unit = 0;
		if (sixteen)
		{
			block = psm == PSMCT16 ? kBlocksCt16[by][bx] : kBlocksCt16S[by][bx];
			unit = 2 * kColumnCt16[y % 2][x % 16];
		}
		else if (eight)
		{
			block = kBlocksCt32[by][bx];
			const bool oddColumn = ((y % blockH) / 4) % 2 == 1;
			unit = oddColumn ? kColumnT8Odd[y % 4][x % 16] : kColumnT8Even[y % 4][x % 16];
		}
		else
		{
			block = z ? kBlocksZ32[by][bx] : kBlocksCt32[by][bx];
			unit = 4 * kColumnCt32[y % 2][x % 8];
		}
		const uint32_t pagesAcross = bw * 64 / static_cast<uint32_t>(pageW);
		const uint32_t page = static_cast<uint32_t>(y / pageH) * pagesAcross + static_cast<uint32_t>(x / pageW);
		const uint32_t b = (bp + 32 * page + static_cast<uint32_t>(block)) & 0x3FFF;
		const int column = (y % blockH) / (blockH / 4);
		return b * 256 + 64 * static_cast<uint32_t>(column) + static_cast<uint32_t>(unit);
	}

	// Reads the value of pixel (x, y) and writes one, as the formats store them.
	inline uint32_t Read(const uint8_t* vm, uint32_t psm, uint32_t bp, uint32_t bw, int x, int y)
	{
		uint32_t v = 0;
		std::memcpy(&v, vm + ByteAddress(psm, bp, bw, x, y), StreamBytes(psm));
		return v;
	}
	inline void Write(uint8_t* vm, uint32_t psm, uint32_t bp, uint32_t bw, int x, int y, uint32_t v)
	{
		std::memcpy(vm + ByteAddress(psm, bp, bw, x, y), &v, StreamBytes(psm));
	}
} // namespace published
