// Per-draw vertex summary.

#include "GS/Vertex/GSVertexTrace.h"
#include "GS/State/GSState.h"
#include "GS/Vertex/GSVertexCull.h"

#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

// Reduces a draw's vertices to the extremes of position, colour and texture coordinates, then
// derives equality bits and texture filter flags from them. Raw extremes gather in a
// GSVertexBounds, which can persist between calls so that only new indices are read; Convert turns
// them into the float and integer min and max. Update drives this and depends on its order:
// extremes first, then the alpha override, then UpdateEq, then the Z check that corrects one of
// its bits. The register state comes from the owner's active primitive and current context.
GSVertexTrace::GSVertexTrace(GSState* owner_)
	: owner(owner_)
{
	// Each selector starts on the base routine; Update compares entries with it to decide whether
	// persistent bounds can be used.
	for (GSVertexTraceFindMinMax& f : findMinMax)
		f = &GSVertexTrace::FindMinMaxBase;
}

namespace
{
	// Bytes 16..31 of a vertex as X, Y, Z, FOG and as U, V in unsigned lanes.
	inline __m128i TexelLanes(__m128i half1) { return _mm_shuffle_epi8(half1, _mm_setr_epi8(8, 9, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)); }

	// The running extremes of one pass, in registers.
	struct Acc
	{
		// Positions are compared as unsigned 32-bit lanes, while cmn and cmx hold bytewise
		// extremes of the vertex's whole first half, of which Convert reads only the colour bytes.
		__m128i pmn, pmx, cmn, cmx, uvmn, uvmx;
		__m128 tmn, tmx;
		int finite;

		// Starts from the extremes already in b, so a pass extends earlier ones. The loads are
		// aligned: the arrays must sit on 16-byte boundaries.
		explicit Acc(const GSVertexBounds& b)
			: pmn(_mm_load_si128(reinterpret_cast<const __m128i*>(b.pmin)))
			, pmx(_mm_load_si128(reinterpret_cast<const __m128i*>(b.pmax)))
			, cmn(_mm_load_si128(reinterpret_cast<const __m128i*>(b.cmin)))
			, cmx(_mm_load_si128(reinterpret_cast<const __m128i*>(b.cmax)))
			, uvmn(_mm_load_si128(reinterpret_cast<const __m128i*>(b.uvmin)))
			, uvmx(_mm_load_si128(reinterpret_cast<const __m128i*>(b.uvmax)))
			, tmn(_mm_load_ps(b.tmin))
			, tmx(_mm_load_ps(b.tmax))
			, finite(static_cast<int>(b.finite))
		{
		}
		void Store(GSVertexBounds& b) const
		{
			_mm_store_si128(reinterpret_cast<__m128i*>(b.pmin), pmn);
			_mm_store_si128(reinterpret_cast<__m128i*>(b.pmax), pmx);
			_mm_store_si128(reinterpret_cast<__m128i*>(b.cmin), cmn);
			_mm_store_si128(reinterpret_cast<__m128i*>(b.cmax), cmx);
			_mm_store_si128(reinterpret_cast<__m128i*>(b.uvmin), uvmn);
			_mm_store_si128(reinterpret_cast<__m128i*>(b.uvmax), uvmx);
			_mm_store_ps(b.tmin, tmn);
			_mm_store_ps(b.tmax, tmx);
			b.finite = static_cast<u32>(finite);
		}
		// Leaves the position and colour extremes in b as they are, since a texel pass never looks
		// at those.
		void StoreTexels(GSVertexBounds& b) const
		{
			_mm_store_si128(reinterpret_cast<__m128i*>(b.uvmin), uvmn);
			_mm_store_si128(reinterpret_cast<__m128i*>(b.uvmax), uvmx);
			_mm_store_ps(b.tmin, tmn);
			_mm_store_ps(b.tmax, tmx);
			b.finite = static_cast<u32>(finite);
		}

		// The texture lanes of one vertex. A NaN lane keeps the running value:
		// the second operand of the vector minimum and maximum wins.
		template <bool fst>
		void Texel(const GSVertex& v, __m128i half1, __m128 scale)
		{
			if constexpr (fst)
			{
				const __m128i uv = TexelLanes(half1);
				uvmn = _mm_min_epu32(uvmn, uv);
				uvmx = _mm_max_epu32(uvmx, uv);
				// Q fills all four lanes here; Convert later picks lane 2 and takes U and V from
				// the integer extremes.
				const __m128 q = _mm_set1_ps(v.Q);
				tmn = _mm_min_ps(q, tmn);
				tmx = _mm_max_ps(q, tmx);
			}
			else
			{
				const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
				const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
				const __m128 st = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(v.ST)));
				// S/Q and T/Q scaled to texels: S = 0.5, Q = 2 and a width of 256 give 0.25 * 256
				// = 64.
				__m128 t = _mm_mul_ps(_mm_div_ps(st, _mm_set1_ps(v.Q)), scale);
				// Both NaN and infinity fail this comparison, and the AND makes a failure stick
				// for the rest of the draw. It has to be recorded here because the minimum and
				// maximum below drop NaN without trace.
				finite &= _mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(t, absMask), inf));
				// Lane 2 becomes Q itself and lane 3 zero, replacing the 0/Q results, which would
				// be NaN for Q = 0.
				t = _mm_blend_ps(t, _mm_setr_ps(0.0f, 0.0f, v.Q, 0.0f), 0xC);
				tmn = _mm_min_ps(t, tmn);
				tmx = _mm_max_ps(t, tmx);
			}
		}
	};

	// Undoes the packing of TextureForm: bits 2 to 5 are the width exponent, bits 6 to 9 the
	// height exponent. Form 481 (1 + 8 * 4 + 7 * 64) gives 256 by 128.
	__m128 TexelScale(u32 form) { return _mm_setr_ps(static_cast<float>(1u << ((form >> 2) & 15)), static_cast<float>(1u << ((form >> 6) & 15)), 1.0f, 1.0f); }

	// One pass over the indices [from, to). The conversions of the positions,
	// colours and FST coordinates and the offset are monotonic, so their
	// extremes are taken on the integers and converted once at the end; S/T
	// over Q is taken per vertex.
	template <bool tme, bool fst>
	void Pass(GSVertexBounds& b, const GSVertex* vertices, const u16* indices, u32 from, u32 to)
	{
		Acc a(b);
		const __m128 scale = TexelScale(b.form);
		u32 i = from;
		if constexpr (!tme)
		{
			// Two vertices a step, met with each other first.
			for (; i + 2 <= to; i += 2)
			{
				const __m128i* va = reinterpret_cast<const __m128i*>(&vertices[indices[i]]);
				const __m128i* vb = reinterpret_cast<const __m128i*>(&vertices[indices[i + 1]]);
				const __m128i pa = PositionLanes(_mm_load_si128(va + 1)), pb = PositionLanes(_mm_load_si128(vb + 1));
				a.pmn = _mm_min_epu32(a.pmn, _mm_min_epu32(pa, pb));
				a.pmx = _mm_max_epu32(a.pmx, _mm_max_epu32(pa, pb));
				const __m128i ca = _mm_load_si128(va), cb = _mm_load_si128(vb);
				a.cmn = _mm_min_epu8(a.cmn, _mm_min_epu8(ca, cb));
				a.cmx = _mm_max_epu8(a.cmx, _mm_max_epu8(ca, cb));
			}
		}
		// Takes every vertex of a textured pass, and the odd one left over by the paired loop
		// otherwise.
		for (; i < to; i++)
		{
			const GSVertex& v = vertices[indices[i]];
			const __m128i half1 = _mm_load_si128(reinterpret_cast<const __m128i*>(&v) + 1);
			const __m128i p = PositionLanes(half1);
			a.pmn = _mm_min_epu32(a.pmn, p);
			a.pmx = _mm_max_epu32(a.pmx, p);
			const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(&v));
			a.cmn = _mm_min_epu8(a.cmn, c);
			a.cmx = _mm_max_epu8(a.cmx, c);
			if constexpr (tme)
				a.Texel<fst>(v, half1, scale);
		}
		a.Store(b);
	}

	// Walks the vertices directly, without indices, and changes neither count nor form. The scale
	// is read from b.form, so that must be set beforehand.
	template <bool fst>
	void TexelPass(GSVertexBounds& b, const GSVertex* vertices, u32 n)
	{
		Acc a(b);
		const __m128 scale = TexelScale(b.form);
		for (u32 i = 0; i < n; i++)
			a.Texel<fst>(vertices[i], _mm_load_si128(reinterpret_cast<const __m128i*>(&vertices[i]) + 1), scale);
		a.StoreTexels(b);
	}
} // namespace

// Decal with TCC set takes both colour and alpha from the texture, so the vertex colour has no
// effect on the result.
bool GSVertexTrace::ColourUsed(const GIFRegPRIM& prim, const GSDrawingContext& ctx)
{
	return !(prim.TME && ctx.TEX0.TFX == TFX_DECAL && ctx.TEX0.TCC);
}

// Packs the state into an index from 0 to 63. Class 2 with IIP and TME set, FST clear and colour
// used gives 2 + 4 + 8 + 32 = 46.
u32 GSVertexTrace::Selector(const GIFRegPRIM& prim, const GSDrawingContext& ctx, u32 cls)
{
	return (cls & 3) + 4 * prim.IIP + 8 * prim.TME + 16 * prim.FST + 32 * (ColourUsed(prim, ctx) ? 1u : 0u);
}

// Names how texture extremes were computed, so that TakeIn can tell when old ones no longer apply.
// The texture size counts only for S/T; with FST the form is always 3, and a size change does not
// force a rescan.
u32 GSVertexTrace::TextureForm(const GIFRegPRIM& prim, const GSDrawingContext& ctx)
{
	if (!prim.TME)
		return 0;
	if (prim.FST)
		return 3;
	return 1 | static_cast<u32>(ctx.TEX0.TW) << 2 | static_cast<u32>(ctx.TEX0.TH) << 6;
}

void GSVertexTrace::TakeIn(GSVertexBounds& b, const GSVertex* vertices, const u16* indices, u32 count, u32 form)
{
	// Extremes cannot be shrunk or rescaled, so fewer indices or another form means starting again
	// from index 0. Otherwise the first b.count indices and their vertices must be unchanged since
	// the last call: with 6 taken in and a count of 9, only indices 6 to 8 are read.
	if (b.count > count || (b.count != 0 && b.form != form))
		b.Reset();
	b.form = form;
	if (b.count == count)
		return;
	if (!(form & 1))
		Pass<false, false>(b, vertices, indices, b.count, count);
	else if (form & 2)
		Pass<true, true>(b, vertices, indices, b.count, count);
	else
		Pass<true, false>(b, vertices, indices, b.count, count);
	b.count = count;
}

void GSVertexTrace::TakeInTexels(GSVertexBounds& b, const GSVertex* vertices, u32 n, u32 form)
{
	if (form & 2)
		TexelPass<true>(b, vertices, n);
	else
		TexelPass<false>(b, vertices, n);
}

void GSVertexTrace::Convert(const GSVertexBounds& b, bool colourUsed, bool tme, bool fst, float ofx, float ofy)
{
	const bool any = b.count > 0;
	if (colourUsed)
	{
		// Bytes 8 to 11 of the first half are the colour, widened to one integer per channel. With
		// nothing taken in, the minimum is set to 255.
		const __m128i cmn = any ? _mm_cvtepu8_epi32(_mm_loadu_si32(b.cmin + 8)) : _mm_set1_epi32(255);
		_mm_storeu_si128(reinterpret_cast<__m128i*>(&min.c), cmn);
		_mm_storeu_si128(reinterpret_cast<__m128i*>(&max.c), _mm_cvtepu8_epi32(_mm_loadu_si32(b.cmax + 8)));
	}
	else
	{
		min.c = {0, 0, 0, 0};
		max.c = {0, 0, 0, 0};
	}
	if (!any)
	{
		// An empty draw gets an inverted range, minimum above maximum, so UpdateEq cannot mistake
		// it for a constant position.
		min.p = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
		max.p = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
	}
	else
	{
		// Z and fog are unsigned 32-bit fields: converted one at a time.
		const __m128 off = _mm_setr_ps(ofx, ofy, 0.0f, 0.0f);
		// X and Y lose the offset and go from 1/16 pixel to pixels, while the blend keeps lanes 2
		// and 3 undivided. X = 33000 with an offset of 32768 gives 232 / 16 = 14.5.
		auto toPosition = [&off](const u32* u) {
			const __m128 p = _mm_sub_ps(_mm_setr_ps(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), static_cast<float>(u[3])), off);
			return _mm_blend_ps(_mm_div_ps(p, _mm_set1_ps(16.0f)), p, 0xC);
		};
		_mm_storeu_ps(&min.p.x, toPosition(b.pmin));
		_mm_storeu_ps(&max.p.x, toPosition(b.pmax));
	}
	if (tme)
	{
		__m128 tmn = _mm_load_ps(b.tmin), tmx = _mm_load_ps(b.tmax);
		if (fst && any)
		{
			auto toTexel = [](const u32* e, __m128 q) {
				// The signed conversion is fine because each lane holds a 16-bit value. U = 40
				// becomes 2.5 texels.
				const __m128 uv = _mm_div_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(e))), _mm_set1_ps(16.0f));
				return _mm_setr_ps(_mm_cvtss_f32(uv), _mm_cvtss_f32(_mm_shuffle_ps(uv, uv, 1)), _mm_cvtss_f32(_mm_shuffle_ps(q, q, 2)), 0.0f);
			};
			tmn = toTexel(b.uvmin, tmn);
			tmx = toTexel(b.uvmax, tmx);
		}
		_mm_storeu_ps(&min.t.x, tmn);
		_mm_storeu_ps(&max.t.x, tmx);
	}
	else
	{
		min.t = {0, 0, 0, 0};
		max.t = {0, 0, 0, 0};
	}
	// Bit 0 flags S and bit 1 flags T when some vertex gave a coordinate that was not finite.
	stOverflowMask = tme && !fst ? static_cast<u32>(~b.finite & 3) : 0;
}

// Scans the whole draw into fresh bounds, keeping nothing for a later call. A negative index count
// is treated as zero.
void GSVertexTrace::FindMinMaxBase(GSVertexTrace& trace, const GSVertex* vertices, const u16* indices, int indexCount)
{
	const GSState& s = *trace.owner;
	const GIFRegPRIM& prim = *s.activePrim;
	const GSDrawingContext& ctx = *s.currentContext;
	GSVertexBounds b;
	TakeIn(b, vertices, indices, static_cast<u32>(std::max(indexCount, 0)), TextureForm(prim, ctx));
	trace.Convert(b, ColourUsed(prim, ctx), prim.TME, prim.FST, static_cast<float>(ctx.XYOFFSET.OFX), static_cast<float>(ctx.XYOFFSET.OFY));
}

// Colour channels take four bits each in bits 0 to 15, positions one bit each from 16, texture
// lanes one each from 20. Equal red and alpha alone give 0xF00F; bit 18 is Z.
void GSVertexTrace::UpdateEq()
{
	u32 e = 0;
	const s32 cmn[4] = {min.c.r, min.c.g, min.c.b, min.c.a};
	const s32 cmx[4] = {max.c.r, max.c.g, max.c.b, max.c.a};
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
	// Adds the exponent to a polynomial for the mantissa in [1, 2). The factor m - 1 makes powers
	// of two exact: 8 gives 130 - 127 = 3. The sign bit is ignored, and zero yields -127.
	float Log2Approx(float x)
	{
		const u32 b = std::bit_cast<u32>(x);
		const int e = static_cast<int>((b >> 23) & 0xFF);
		const float m = std::bit_cast<float>((b & 0x007FFFFF) | 0x3F800000);
		return (m - 1.0f) * (m * (m * 0.204446f - 1.0491306f) + 2.2833028f) + static_cast<float>(e - 127);
	}
} // namespace

void GSVertexTrace::Update(const GSVertex* vertices, const u16* indices, int vertexCount, int indexCount, u32 cls, GSVertexBounds* bounds)
{
	// With no indices, all results of the previous draw stay in place.
	if (indexCount == 0)
		return;

	const GIFRegPRIM& prim = *owner->activePrim;
	const GSDrawingContext& ctx = *owner->currentContext;

	primClass = static_cast<s32>(cls);
	const u32 sel = Selector(prim, ctx, cls);
	// The caller's bounds serve only while this selector still uses the base routine; any other
	// routine fills min and max itself and leaves the bounds untouched.
	if (bounds && findMinMax[sel] == &FindMinMaxBase)
	{
		TakeIn(*bounds, vertices, indices, static_cast<u32>(indexCount), TextureForm(prim, ctx));
		Convert(*bounds, ColourUsed(prim, ctx), prim.TME, prim.FST, static_cast<float>(ctx.XYOFFSET.OFX), static_cast<float>(ctx.XYOFFSET.OFY));
	}
	else
		findMinMax[sel](*this, vertices, indices, indexCount);

	if (!prim.FST && !overflowReported && min.t.z > 1e30f)
	{
		Log::WarningFmt("Vertex Trace: float overflow detected ! min {:e} max {:e}", min.t.z, max.t.z);
		overflowReported = true;
	}

	if (prim.AA1 && !prim.ABE && (cls == GS_LINE_CLASS || cls == GS_TRIANGLE_CLASS))
	{
		// Must precede UpdateEq, so that the alpha bits report a constant. Only the converted
		// values change; the raw bounds keep the vertex alpha.
		min.c.a = 128;
		max.c.a = 128;
	}

	alphaValid = false;
	UpdateEq();

	// Equality so far was judged on floats, which cannot separate all integers above 2^24:
	// 16777216 and 16777217 convert to the same value. For these depth tests the integer Z values
	// are consulted again.
	if (ctx.TEST.ZTE && (ctx.TEST.ZTST == ZTST_GEQUAL || ctx.TEST.ZTST == ZTST_GREATER) && EqZ())
	{
		const bool sprite = cls == GS_SPRITE_CLASS;
		// A sprite's depth is read from the second vertex of each pair, so only odd positions are
		// visited.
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
		// Values 1 and those with bit 2 set select linear sampling within a level.
		const bool mmin = ctx.TEX1.MMIN == 1 || (ctx.TEX1.MMIN & 4);
		bool linear;
		if (ctx.TEX1.MXL == 0)
		{
			linear = mmag;
		}
		else
		{
			// K is a signed fixed-point number with four fraction bits, so 24 means 1.5.
			const float K = static_cast<float>(static_cast<s32>(ctx.TEX1.K)) / 16.0f;
			if (ctx.TEX1.LCM || prim.FST)
			{
				lod[0] = lod[1] = K;
			}
			else
			{
				const float scale = static_cast<float>(1 << ctx.TEX1.L);
				// The level falls as Q grows, so the largest Q gives the lower end. With K = 0, L
				// = 0 and Q = 0.25 the level is 2.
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
		// The user setting affects only the optLinear flag; the linear flag keeps what the
		// registers asked for.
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
