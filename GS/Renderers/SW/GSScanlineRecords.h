#pragma once
// The pixel pipeline's per-draw, per-thread and vertex records, in the 4-lane
// form (128-bit code) and the 8-lane form (256-bit code). Generated code reads
// them at fixed offsets, so their layouts are checked below.

#include <cstddef>
#include <cstdint>
#include <cstring>

// A span vertex or primitive vertex of the software path.
struct alignas(16) GSVertexSW
{
	float x; // an edge span's integer coverage (low 16 bits) instead
	float y;
	double z;
	uint32_t rasterizer[4]; // the rasterizer's own span data
	union
	{
		float stqf[4]; // s, t, q, fog
		int32_t stqi[4]; // s, t as 16.16 texels with fst; sprite depth in [3]
		uint32_t stqu[4];
	};
	float colour[4]; // r, g, b, a, each 0..32640
};
static_assert(sizeof(GSVertexSW) == 64);
static_assert(offsetof(GSVertexSW, z) == 8 && offsetof(GSVertexSW, stqf) == 32 && offsetof(GSVertexSW, colour) == 48);

// A record of the rasterizer's edge buffer, shaped as a vertex so that the
// span routines take it as their start vertex: the second vector carries the
// span, and an edge pixel's coverage takes the place of x.
struct SpanRecord : GSVertexSW
{
	int Pixels() const { return static_cast<int>(rasterizer[0]); }
	int Left() const { return static_cast<int>(rasterizer[1]); }
	int Top() const { return static_cast<int>(rasterizer[2]); }
	void SetSpan(int pixels, int left, int top)
	{
		rasterizer[0] = static_cast<uint32_t>(pixels);
		rasterizer[1] = static_cast<uint32_t>(left);
		rasterizer[2] = static_cast<uint32_t>(top);
	}
	// 0..0xFFFF, 0xFFFF for full coverage.
	uint32_t Coverage() const
	{
		uint32_t c;
		std::memcpy(&c, &x, 4);
		return c;
	}
	void SetCoverage(uint32_t coverage) { std::memcpy(&x, &coverage, 4); }
};
static_assert(sizeof(SpanRecord) == sizeof(GSVertexSW));

// Per row and per 4-pixel column: the frame and depth word addresses.
struct GSScanlineOffsets
{
	uint32_t frame;
	uint32_t depth;
};

// The buffer addressing descriptor the rectangle fill reads (nine 64-bit words):
// element of (x, y) = xorValue ^ (rowBase(y) + columnTables[y & columnMask][x]).
struct GSScanlineAddressing
{
	const uint32_t* rowTable;
	const uint32_t* const* columnTables;
	uint32_t rowMask; // R
	uint32_t columnMask; // C
	uint8_t shift1; // S1
	uint8_t shift2; // S2
	uint8_t pad[6];
	uint32_t xorValue; // X
	uint32_t pageBase; // P
	uint32_t rowFactor; // Q
	uint32_t pad2;
	uint64_t reserved[3];

	uint32_t Element(int x, int y) const
	{
		const uint32_t s = shift1 + shift2;
		const uint32_t uy = static_cast<uint32_t>(y);
		const uint32_t rowBase = (((0x200u << s) - 1) & ((pageBase << (s - 5)) + (((uy & ~rowMask) * rowFactor) << shift1))) + rowTable[uy & rowMask];
		return xorValue ^ (rowBase + columnTables[uy & columnMask][x]);
	}
};
static_assert(sizeof(GSScanlineAddressing) == 9 * 8);

namespace GSScanline4Lane
{
	struct alignas(16) GSScanlineParams
	{
		uint64_t key;
		uint8_t* localMemory;
		const void* textureLevels[7];
		const uint32_t* palette;
		const int16_t* ditherRows; // 4 rows of an rb and a ga vector of 8 words
		uint64_t frameAddressing[9];
		uint64_t depthAddressing[9];
		const GSScanlineOffsets* rowOffsets;
		const GSScanlineOffsets* columnOffsets;
		alignas(16) int32_t alphaRef[4];
		uint16_t alphaFix[8];
		int16_t uvMin[8];
		int16_t uvMax[8];
		uint16_t uvMinMax[8];
		uint16_t uvWrapMask[8];
		uint16_t uvWrapMaskInverse[8];
		uint32_t frameMask[4];
		uint32_t depthMask[4];
		uint32_t fogColourRB[4];
		uint32_t fogColourGA[4];
		float maxLod[4];
		float lodBias[4];
		float lodScale[4];
		int32_t lodLevel[4];
		uint16_t lodFraction[8];
		void* setupPrim;
		void* drawScanline;
		void* drawEdge;
	};

	union GSScanlineSTQ
	{
		float f[4];
		int32_t i[4];
	};

	struct alignas(16) GSScanlineLocalData
	{
		struct LaneStart
		{
			float z[4];
			union
			{
				float f[4];
				int32_t i[4];
			} s, t;
			float q[4];
			int16_t rb[8];
			int16_t ga[8];
			int16_t f[8];
		} laneStart[4];

		struct
		{
			double z[2];
			GSScanlineSTQ stq; // s, t, q, fog steps
			int16_t c[8]; // rb step in words 0-1, ga step in words 2-3
			int16_t f[8];
		} groupStep;

		struct
		{
			int16_t rb[8];
			int16_t ga[8];
		} flatColour;

		struct
		{
			uint32_t z[4];
			int16_t f[8];
		} spriteConst;

		// Scratch of the generated span code.
		double depthLow[2];
		uint32_t depthValue[4];
		uint32_t depthRead[4];
		int16_t vWeight[8];
		uint16_t edgeCoverage[8];
		int32_t lodLaneLevel[4];
		uint16_t lodLaneFraction[8];
		int32_t lodU[4];
		int32_t lodV[4];

		uint16_t lodUvMin[8];
		uint16_t lodUvMax[8];
		int16_t lodColourRB[8];
		int16_t lodColourGA[8];

		const GSScanlineParams* params;
	};

	static_assert(offsetof(GSScanlineParams, frameAddressing) == 88);
	static_assert(offsetof(GSScanlineParams, alphaRef) == 256);
	static_assert(offsetof(GSScanlineParams, frameMask) == 368);
	static_assert(offsetof(GSScanlineParams, lodFraction) == 496);
	static_assert(offsetof(GSScanlineParams, setupPrim) == 512 && offsetof(GSScanlineParams, drawEdge) == 528);
	static_assert(sizeof(GSScanlineLocalData::LaneStart) == 112);
	static_assert(offsetof(GSScanlineLocalData, groupStep) == 448);
	static_assert(offsetof(GSScanlineLocalData, flatColour) == 512);
	static_assert(offsetof(GSScanlineLocalData, spriteConst) == 544);
	static_assert(offsetof(GSScanlineLocalData, lodUvMin) % 16 == 0);
} // namespace GSScanline4Lane

namespace GSScanline8Lane
{
	struct alignas(32) GSScanlineParams
	{
		uint64_t key;
		uint8_t* localMemory;
		const void* textureLevels[7];
		const uint32_t* palette;
		const int16_t* ditherRows;
		uint64_t frameAddressing[9];
		uint64_t depthAddressing[9];
		const GSScanlineOffsets* rowOffsets;
		const GSScanlineOffsets* columnOffsets;
		alignas(16) int32_t alphaRef[4];
		uint16_t alphaFix[8];
		int16_t uvMin[8];
		int16_t uvMax[8];
		uint16_t uvMinMax[8];
		uint16_t uvWrapMask[8];
		uint16_t uvWrapMaskInverse[8];
		uint32_t frameMask;
		uint32_t depthMask;
		uint32_t fogColourRB;
		uint32_t fogColourGA;
		alignas(32) float maxLod[8];
		float lodBias[8];
		float lodScale[8];
		int32_t lodLevel[8];
		uint16_t lodFraction[16];
		void* setupPrim;
		void* drawScanline;
		void* drawEdge;
	};

	struct alignas(32) GSScanlineLocalData
	{
		struct LaneStart
		{
			float z[8];
			union
			{
				float f[8];
				int32_t i[8];
			} s, t;
			float q[8];
			int16_t rb[16];
			int16_t ga[16];
			int16_t f[16];
		} laneStart[8];

		struct alignas(32)
		{
			union
			{
				float f[4];
				int32_t i[4];
			} stq;
			uint32_t c[2]; // rb step, ga step
			double z;
			int32_t f;
		} groupStep;

		struct
		{
			uint32_t z;
			int32_t f;
		} spriteConst;

		struct alignas(32)
		{
			int16_t rb[16];
			int16_t ga[16];
		} flatColour;

		// Scratch of the generated span code.
		double depthLow[4];
		uint32_t depthValue[8];
		uint32_t depthRead[8];
		int16_t vWeight[16];
		uint16_t edgeCoverage[16];
		int32_t lodLaneLevel[8];
		uint16_t lodLaneFraction[16];
		int32_t lodU[8];
		int32_t lodV[8];

		uint16_t lodUvMin[16];
		uint16_t lodUvMax[16];
		int16_t lodColourRB[16];
		int16_t lodColourGA[16];

		const GSScanlineParams* params;
	};

	static_assert(offsetof(GSScanlineParams, alphaRef) == 256);
	static_assert(offsetof(GSScanlineParams, frameMask) == 368 && offsetof(GSScanlineParams, fogColourGA) == 380);
	static_assert(offsetof(GSScanlineParams, maxLod) == 384);
	static_assert(offsetof(GSScanlineParams, lodFraction) == 512);
	static_assert(offsetof(GSScanlineParams, setupPrim) == 544 && offsetof(GSScanlineParams, drawEdge) == 560);
	static_assert(sizeof(GSScanlineLocalData::LaneStart) == 224);
	static_assert(offsetof(GSScanlineLocalData, groupStep) == 1792);
	static_assert(offsetof(GSScanlineLocalData, spriteConst) == 1856);
	static_assert(offsetof(GSScanlineLocalData, flatColour) == 1888);
	static_assert(offsetof(GSScanlineLocalData, lodUvMin) % 32 == 0);
} // namespace GSScanline8Lane
