// Per-draw vertex summary.

#include "GS/GSVertexTrace.h"
#include "GS/GSState.h"

#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

// Reduces the indexed vertices of a draw to the smallest and largest colour, position, fog and
// texture coordinates, then derives which components are constant and how the texture is filtered.
// Update drives it: it calls a range function from findMinMax, whose entries all start as the
// scalar one, corrects alpha, and has UpdateEq compare min with max. Registers are read through
// owner during the call, so they must already be the draw's.
GSVertexTrace::GSVertexTrace(GSState* owner_)
	: owner(owner_)
{
	for (GSVertexTraceFindMinMax& f : findMinMax)
		f = &GSVertexTrace::FindMinMaxScalar;
}

void GSVertexTrace::FindMinMaxScalar(GSVertexTrace& trace, const GSVertex* vertices, const u16* indices, int indexCount)
{
	const GSState& s = *trace.owner;
	const GIFRegPRIM& prim = *s.currentPrim;
	const GSDrawingContext& ctx = *s.currentContext;
	const float ofx = static_cast<float>(ctx.XYOFFSET.OFX), ofy = static_cast<float>(ctx.XYOFFSET.OFY);
	const float tw = static_cast<float>(1 << ctx.TEX0.TW), th = static_cast<float>(1 << ctx.TEX0.TH);
	// Decal texturing with TCC set takes both colour and alpha from the texture, so the vertex
	// colour plays no part.
	const bool colourUsed = !(prim.TME && ctx.TEX0.TFX == TFX_DECAL && ctx.TEX0.TCC);

	Range mn, mx;
	mn.c = {255, 255, 255, 255};
	mx.c = {0, 0, 0, 0};
	mn.p = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
	mx.p = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
	mn.t = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
	mx.t = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
	u32 overflow = 0;

	for (int i = 0; i < indexCount; i++)
	{
		const GSVertex& v = vertices[indices[i]];
		if (colourUsed)
		{
			mn.c.r = std::min<s32>(mn.c.r, v.RGBA[0]);
			mn.c.g = std::min<s32>(mn.c.g, v.RGBA[1]);
			mn.c.b = std::min<s32>(mn.c.b, v.RGBA[2]);
			mn.c.a = std::min<s32>(mn.c.a, v.RGBA[3]);
			mx.c.r = std::max<s32>(mx.c.r, v.RGBA[0]);
			mx.c.g = std::max<s32>(mx.c.g, v.RGBA[1]);
			mx.c.b = std::max<s32>(mx.c.b, v.RGBA[2]);
			mx.c.a = std::max<s32>(mx.c.a, v.RGBA[3]);
		}
		// Window coordinates carry 4 fraction bits: X 32848 with OFX 32768 gives 80 / 16 = 5.0
		// pixels.
		const float px = (static_cast<float>(v.X) - ofx) / 16.0f;
		const float py = (static_cast<float>(v.Y) - ofy) / 16.0f;
		const float pz = static_cast<float>(v.Z);
		const float pf = static_cast<float>(v.FOG);
		mn.p = {std::min(mn.p.x, px), std::min(mn.p.y, py), std::min(mn.p.z, pz), std::min(mn.p.w, pf)};
		mx.p = {std::max(mx.p.x, px), std::max(mx.p.y, py), std::max(mx.p.z, pz), std::max(mx.p.w, pf)};
		if (prim.TME)
		{
			float tx, ty;
			if (prim.FST)
			{
				tx = static_cast<float>(v.U) / 16.0f;
				ty = static_cast<float>(v.V) / 16.0f;
			}
			else
			{
				// A zero Q gives an infinity or a NaN. Infinities enter the range, while std::min
				// and std::max, given the NaN second, keep the old bound; the overflow bit records
				// either case.
				tx = v.ST[0] / v.Q * tw;
				ty = v.ST[1] / v.Q * th;
				if (!std::isfinite(tx))
					overflow |= 1;
				if (!std::isfinite(ty))
					overflow |= 2;
			}
			mn.t = {std::min(mn.t.x, tx), std::min(mn.t.y, ty), std::min(mn.t.z, v.Q), 0};
			mx.t = {std::max(mx.t.x, tx), std::max(mx.t.y, ty), std::max(mx.t.z, v.Q), 0};
		}
	}
	if (!colourUsed)
	{
		// Equal zeroes make UpdateEq report unused colour as constant; the inverted seeds would
		// not.
		mn.c = {0, 0, 0, 0};
		mx.c = {0, 0, 0, 0};
	}
	if (!prim.TME)
	{
		mn.t = {0, 0, 0, 0};
		mx.t = {0, 0, 0, 0};
	}
	trace.min = mn;
	trace.max = mx;
	trace.stOverflowMask = overflow;
}

void GSVertexTrace::UpdateEq()
{
	u32 e = 0;
	const s32 cmn[4] = {min.c.r, min.c.g, min.c.b, min.c.a};
	const s32 cmx[4] = {max.c.r, max.c.g, max.c.b, max.c.a};
	// Colour takes four bits a channel in bits 0-15, position and fog bits 16-19, texture bits
	// 20-23: equal green alone gives 0xF0.
	for (int i = 0; i < 4; i++)
		if (cmn[i] == cmx[i])
			e |= 0xFu << (4 * i);
	const float pmn[4] = {min.p.x, min.p.y, min.p.z, min.p.w};
	const float pmx[4] = {max.p.x, max.p.y, max.p.z, max.p.w};
	const float tmn[4] = {min.t.x, min.t.y, min.t.z, min.t.w};
	const float tmx[4] = {max.t.x, max.t.y, max.t.z, max.t.w};
	for (int i = 0; i < 4; i++)
	{
		if (pmn[i] == pmx[i])
			e |= 1u << (16 + i);
		if (tmn[i] == tmx[i])
			e |= 1u << (20 + i);
	}
	eq = e;
}

namespace
{
	// The exponent gives the whole part and a polynomial of the mantissa the rest: 8.0 has
	// exponent 130 and mantissa 1, so 0 + 3. The sign is ignored, and 0 yields -127.
	float Log2Approx(float x)
	{
		const u32 b = std::bit_cast<u32>(x);
		const int e = static_cast<int>((b >> 23) & 0xFF);
		const float m = std::bit_cast<float>((b & 0x007FFFFF) | 0x3F800000);
		return (m - 1.0f) * (m * (m * 0.204446f - 1.0491306f) + 2.2833028f) + static_cast<float>(e - 127);
	}
} // namespace

void GSVertexTrace::Update(const GSVertex* vertices, const u16* indices, int vertexCount, int indexCount, u32 cls)
{
	// An empty draw keeps the previous results; going on would publish the inverted seeds.
	if (indexCount == 0)
		return;

	const GIFRegPRIM& prim = *owner->currentPrim;
	const GSDrawingContext& ctx = *owner->currentContext;

	primClass = static_cast<s32>(cls);
	const bool colourUsed = !(prim.TME && ctx.TEX0.TFX == TFX_DECAL && ctx.TEX0.TCC);
	// Class in bits 0-1, then IIP, TME, FST and colour: class 2 with IIP, TME and colour gives 2 +
	// 4 + 8 + 32 = 46.
	const u32 sel = (cls & 3) + 4 * prim.IIP + 8 * prim.TME + 16 * prim.FST + 32 * (colourUsed ? 1u : 0u);
	findMinMax[sel](*this, vertices, indices, indexCount);

	if (!prim.FST && !overflowReported && min.t.z > 1e30f)
	{
		Log::WarningFmt("Vertex Trace: float overflow detected ! min {:e} max {:e}", min.t.z, max.t.z);
		overflowReported = true;
	}

	// Must precede UpdateEq, so that the forced alpha counts as constant.
	if (prim.AA1 && !prim.ABE && (cls == GS_LINE_CLASS || cls == GS_TRIANGLE_CLASS))
	{
		min.c.a = 128;
		max.c.a = 128;
	}

	alphaValid = false;
	UpdateEq();

	// Floats can't tell 16777216 from 16777217, so these tests look at the integers: ORing the two
	// differs from the first, which clears bit 18.
	if (ctx.TEST.ZTE && (ctx.TEST.ZTST == ZTST_GEQUAL || ctx.TEST.ZTST == ZTST_GREATER) && EqZ())
	{
		const bool sprite = cls == GS_SPRITE_CLASS;
		const int first = sprite ? 1 : 0;
		const int step = sprite ? 2 : 1;
		if (first < vertexCount)
		{
			const u32 ref = vertices[first].Z;
			u32 acc = ref;
			for (int i = first; i < vertexCount; i += step)
				acc = (ref & 1) ? (acc & vertices[i].Z) : (acc | vertices[i].Z);
			if (acc == ref)
				eq |= 1u << 18;
			else
				eq &= ~(1u << 18);
		}
	}

	filter = 0;
	if (prim.TME)
	{
		const bool mmag = ctx.TEX1.MMAG;
		const bool mmin = ctx.TEX1.MMIN == 1 || (ctx.TEX1.MMIN & 4);
		bool linear;
		if (ctx.TEX1.MXL == 0)
		{
			linear = mmag;
		}
		else
		{
			const float K = static_cast<float>(static_cast<s32>(ctx.TEX1.K)) / 16.0f;
			if (ctx.TEX1.LCM || prim.FST)
			{
				lod[0] = lod[1] = K;
			}
			else
			{
				const float scale = static_cast<float>(1 << ctx.TEX1.L);
				// With K and L 0 and Q from 0.25 to 2, lod runs from -1 to 2 and crosses zero, so
				// either linear filter counts.
				const float a = K - scale * Log2Approx(max.t.z);
				const float b = K - scale * Log2Approx(min.t.z);
				lod[0] = std::min(a, b);
				lod[1] = std::max(a, b);
			}
			if (lod[0] <= 0)
				linear = mmag;
			else if (lod[1] > 0)
				linear = mmin;
			else
				linear = mmag || mmin;
		}
		bool optLinear;
		switch (GSConfig.TextureFiltering)
		{
			case GSTextureFiltering::Nearest: optLinear = false; break;
			case GSTextureFiltering::Forced: optLinear = true; break;
			case GSTextureFiltering::Forced_But_Not_Sprite: optLinear = cls == GS_SPRITE_CLASS ? linear : true; break;
			default: optLinear = linear; break;
		}
		filter = (mmag ? u32(FilterMmag) : 0u) | (mmin ? u32(FilterMmin) : 0u) | (linear ? u32(FilterLinear) : 0u) | (optLinear ? u32(FilterOptLinear) : 0u);
	}
}
