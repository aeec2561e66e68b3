#pragma once
// Per-draw summary of the submitted vertices: ranges, constant fields,
// alpha range, filter and level of detail.

#include "GS/State/GSRegs.h"

class GSState;
class GSVertexTrace;

// Fills min, max and stOverflowMask over the indexed vertices.
using GSVertexTraceFindMinMax = void (*)(GSVertexTrace& trace, const GSVertex* vertices, const u16* indices, int indexCount);

namespace isa_sse4 { void PopulateVertexTraceFindMinMax(GSVertexTrace& trace); }
namespace isa_avx { void PopulateVertexTraceFindMinMax(GSVertexTrace& trace); }
namespace isa_avx2 { void PopulateVertexTraceFindMinMax(GSVertexTrace& trace); }

class GSVertexTrace
{
public:
	struct ColorRange { s32 r, g, b, a; };
	struct Vec4 { float x, y, z, w; };
	struct Range
	{
		ColorRange c;
		Vec4 p; // x, y, z, fog
		Vec4 t; // S, T, Q, fourth lane
	};
	struct MinMax { s32 min, max; };

	enum FilterBits : u32 { FilterMmag = 1, FilterMmin = 2, FilterLinear = 4, FilterOptLinear = 8 };

	bool overflowReported = false;
	GSState* owner;
	GSVertexTraceFindMinMax findMinMax[64] = {};
	s32 primClass = 7;
	Range min = {};
	Range max = {};
	MinMax alpha = {};
	MinMax alphaBeforeCoverage = {};
	bool alphaValid = false;
	u32 eq = 0;
	u32 stOverflowMask = 0;
	u32 filter = 0;
	float lod[2] = {};

	explicit GSVertexTrace(GSState* owner);

	void Update(const GSVertex* vertices, const u16* indices, int vertexCount, int indexCount, u32 primClass);

	bool EqRGBA() const { return (eq & 0xFFFF) == 0xFFFF; }
	bool EqZ() const { return (eq >> 18) & 1; }
	bool EqFog() const { return (eq >> 19) & 1; }
	bool IsMmag() const { return filter & FilterMmag; }
	bool IsLinear() const { return filter & FilterLinear; }
	bool IsOptLinear() const { return filter & FilterOptLinear; }

	// The finder of the base instruction set, used until a vector level fills the table.
	static void FindMinMaxBase(GSVertexTrace& trace, const GSVertex* vertices, const u16* indices, int indexCount);
	void UpdateEq();
};
