#pragma once
// Per-draw summary of the submitted vertices: ranges, constant fields,
// alpha range, filter and level of detail.

#include "GS/State/GSRegisterImages.h"

#include <cfloat>

class GSDrawingContext;
class GSState;
class GSVertexTrace;

// Extremes of the indices [0, count) of a draw as the base finder keeps them
// before converting: X, Y, Z, FOG and U, V as unsigned lanes, the bytes of
// the vertices' first halves (RGBA at 8..11), and (S/Q x width, T/Q x
// height, Q, 0) as floats taken in the order the indices name the vertices.
// The vertex runs add to them while they queue, so a flush converts them
// instead of walking the draw again.
struct GSVertexBounds
{
	alignas(16) u32 pmin[4] = {~0u, ~0u, ~0u, ~0u};
	alignas(16) u32 pmax[4] = {};
	alignas(16) u8 cmin[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
	alignas(16) u8 cmax[16] = {};
	alignas(16) u32 uvmin[4] = {~0u, ~0u, ~0u, ~0u};
	alignas(16) u32 uvmax[4] = {};
	alignas(16) float tmin[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
	alignas(16) float tmax[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
	// S and T lanes that stayed finite.
	u32 finite = 3;
	u32 count = 0;
	// The texture form they were taken under (GSVertexTrace::TextureForm).
	u32 form = 0;

	void Reset() { *this = GSVertexBounds{}; }
};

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

	// bounds, when given, holds the extremes of a first part of the indices;
	// the base finder takes in only the rest.
	void Update(const GSVertex* vertices, const u16* indices, int vertexCount, int indexCount, u32 primClass, GSVertexBounds* bounds = nullptr);

	// The finder table's entry for a draw.
	static u32 Selector(const GIFRegPRIM& prim, const GSDrawingContext& ctx, u32 primClass);
	static bool ColourUsed(const GIFRegPRIM& prim, const GSDrawingContext& ctx);
	// 0 untextured; bit 0 textured, bit 1 FST, then the texture's TW and TH
	// for S and T, which the extremes are scaled by as they are taken.
	static u32 TextureForm(const GIFRegPRIM& prim, const GSDrawingContext& ctx);
	// Extends b over the indices [b.count, count), from none when b was taken
	// under another form.
	static void TakeIn(GSVertexBounds& b, const GSVertex* vertices, const u16* indices, u32 count, u32 form);
	// The texture lanes of n consecutive vertices, once their other lanes are taken.
	static void TakeInTexels(GSVertexBounds& b, const GSVertex* vertices, u32 n, u32 form);
	// min, max and stOverflowMask from the extremes of a whole draw.
	void Convert(const GSVertexBounds& b, bool colourUsed, bool tme, bool fst, float ofx, float ofy);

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
