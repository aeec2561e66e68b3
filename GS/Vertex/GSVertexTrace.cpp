// Per-draw vertex summary.

#include "GS/Vertex/GSVertexTrace.h"
#include "GS/State/GSState.h"

#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

GSVertexTrace::GSVertexTrace(GSState* owner_)
	: owner(owner_)
{
	for (GSVertexTraceFindMinMax& f : findMinMax)
		f = &GSVertexTrace::FindMinMaxBase;
}

namespace
{
	// One pass over the indexed vertices. The conversions of the positions,
	// colours and FST coordinates and the offset are monotonic, so their
	// extremes are taken on the integers and converted once at the end;
	// S/T over Q is taken per vertex.
	template <bool colourUsed, bool tme, bool fst>
	void MinMaxPass(GSVertexTrace::Range& mnOut, GSVertexTrace::Range& mxOut, u32& overflowOut, const GSVertex* vertices,
		const u16* indices, int indexCount, float ofx, float ofy, float tw, float th)
	{
		// X and Y are taken as words, Z and fog as dwords, colours as bytes,
		// each straight from the aligned vertex halves.
		__m128i pmnW = _mm_set1_epi32(-1), pmxW = _mm_setzero_si128();
		__m128i pmnD = _mm_set1_epi32(-1), pmxD = _mm_setzero_si128();
		__m128i cmnI = _mm_set1_epi32(-1), cmxI = _mm_setzero_si128();
		__m128i uvmnI = _mm_set1_epi32(-1), uvmxI = _mm_setzero_si128();
		__m128 tmn = _mm_set1_ps(FLT_MAX), tmx = _mm_set1_ps(-FLT_MAX);
		const __m128 scale = _mm_setr_ps(tw, th, 1.0f, 1.0f);
		const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
		const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
		// Bytes 16..31 of a vertex as U, V.
		const __m128i uvPick = _mm_setr_epi8(8, 9, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
		int finite = 3;
		int i = 0;
		if constexpr (!tme)
		{
			// Two vertices a step, met with each other first.
			for (; i + 2 <= indexCount; i += 2)
			{
				const __m128i* a = reinterpret_cast<const __m128i*>(&vertices[indices[i]]);
				const __m128i* b = reinterpret_cast<const __m128i*>(&vertices[indices[i + 1]]);
				const __m128i ra = _mm_load_si128(a + 1), rb = _mm_load_si128(b + 1);
				pmnW = _mm_min_epu16(pmnW, _mm_min_epu16(ra, rb));
				pmxW = _mm_max_epu16(pmxW, _mm_max_epu16(ra, rb));
				pmnD = _mm_min_epu32(pmnD, _mm_min_epu32(ra, rb));
				pmxD = _mm_max_epu32(pmxD, _mm_max_epu32(ra, rb));
				if constexpr (colourUsed)
				{
					const __m128i ca = _mm_load_si128(a), cb = _mm_load_si128(b);
					cmnI = _mm_min_epu8(cmnI, _mm_min_epu8(ca, cb));
					cmxI = _mm_max_epu8(cmxI, _mm_max_epu8(ca, cb));
				}
			}
		}
		for (; i < indexCount; i++)
		{
			const GSVertex& v = vertices[indices[i]];
			const __m128i raw = _mm_load_si128(reinterpret_cast<const __m128i*>(&v) + 1);
			pmnW = _mm_min_epu16(pmnW, raw);
			pmxW = _mm_max_epu16(pmxW, raw);
			pmnD = _mm_min_epu32(pmnD, raw);
			pmxD = _mm_max_epu32(pmxD, raw);
			if constexpr (colourUsed)
			{
				const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(&v));
				cmnI = _mm_min_epu8(cmnI, c);
				cmxI = _mm_max_epu8(cmxI, c);
			}
			if constexpr (tme)
			{
				if constexpr (fst)
				{
					const __m128i uv = _mm_shuffle_epi8(raw, uvPick);
					uvmnI = _mm_min_epu32(uvmnI, uv);
					uvmxI = _mm_max_epu32(uvmxI, uv);
					const __m128 q = _mm_set_ss(v.Q);
					tmn = _mm_min_ss(q, tmn);
					tmx = _mm_max_ss(q, tmx);
				}
				else
				{
					const __m128 st = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(v.ST)));
					const __m128 q = _mm_set1_ps(v.Q);
					__m128 t = _mm_mul_ps(_mm_div_ps(st, q), scale);
					finite &= _mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(t, absMask), inf));
					t = _mm_blend_ps(t, _mm_setr_ps(0.0f, 0.0f, v.Q, 0.0f), 0xC);
					tmn = _mm_min_ps(t, tmn);
					tmx = _mm_max_ps(t, tmx);
				}
			}
		}

		if constexpr (colourUsed)
		{
			const __m128i cmn = indexCount > 0 ? _mm_cvtepu8_epi32(_mm_srli_si128(cmnI, 8)) : _mm_set1_epi32(255);
			_mm_storeu_si128(reinterpret_cast<__m128i*>(&mnOut.c), cmn);
			_mm_storeu_si128(reinterpret_cast<__m128i*>(&mxOut.c), _mm_cvtepu8_epi32(_mm_srli_si128(cmxI, 8)));
		}
		else
		{
			mnOut.c = {0, 0, 0, 0};
			mxOut.c = {0, 0, 0, 0};
		}
		if (indexCount == 0)
		{
			mnOut.p = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
			mxOut.p = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
		}
		else
		{
			// Z and fog are unsigned 32-bit fields: converted one at a time.
			const __m128 off = _mm_setr_ps(ofx, ofy, 0.0f, 0.0f);
			auto toPosition = [&off](__m128i w, __m128i d) {
				alignas(16) u32 u[4];
				alignas(16) u16 h[8];
				_mm_store_si128(reinterpret_cast<__m128i*>(u), d);
				_mm_store_si128(reinterpret_cast<__m128i*>(h), w);
				u[0] = h[0];
				u[2] = u[1];
				u[1] = h[1];
				const __m128 p = _mm_sub_ps(_mm_setr_ps(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), static_cast<float>(u[3])), off);
				return _mm_blend_ps(_mm_div_ps(p, _mm_set1_ps(16.0f)), p, 0xC);
			};
			_mm_storeu_ps(&mnOut.p.x, toPosition(pmnW, pmnD));
			_mm_storeu_ps(&mxOut.p.x, toPosition(pmxW, pmxD));
		}
		if constexpr (tme)
		{
			if constexpr (fst)
			{
				if (indexCount > 0)
				{
					auto toTexel = [](__m128i e, __m128 q) {
						const __m128 uv = _mm_div_ps(_mm_cvtepi32_ps(e), _mm_set1_ps(16.0f));
						return _mm_setr_ps(_mm_cvtss_f32(uv), _mm_cvtss_f32(_mm_shuffle_ps(uv, uv, 1)), _mm_cvtss_f32(q), 0.0f);
					};
					tmn = toTexel(uvmnI, tmn);
					tmx = toTexel(uvmxI, tmx);
				}
			}
			_mm_storeu_ps(&mnOut.t.x, tmn);
			_mm_storeu_ps(&mxOut.t.x, tmx);
		}
		else
		{
			mnOut.t = {0, 0, 0, 0};
			mxOut.t = {0, 0, 0, 0};
		}
		overflowOut = static_cast<u32>(~finite & 3);
	}
} // namespace

void GSVertexTrace::FindMinMaxBase(GSVertexTrace& trace, const GSVertex* vertices, const u16* indices, int indexCount)
{
	const GSState& s = *trace.owner;
	const GIFRegPRIM& prim = *s.currentPrim;
	const GSDrawingContext& ctx = *s.currentContext;
	const float ofx = static_cast<float>(ctx.XYOFFSET.OFX), ofy = static_cast<float>(ctx.XYOFFSET.OFY);
	const float tw = static_cast<float>(1 << ctx.TEX0.TW), th = static_cast<float>(1 << ctx.TEX0.TH);
	const bool colourUsed = !(prim.TME && ctx.TEX0.TFX == TFX_DECAL && ctx.TEX0.TCC);
	using Pass = void (*)(Range&, Range&, u32&, const GSVertex*, const u16*, int, float, float, float, float);
	static constexpr Pass passes[8] = {
		MinMaxPass<false, false, false>, MinMaxPass<false, false, true>, MinMaxPass<false, true, false>, MinMaxPass<false, true, true>,
		MinMaxPass<true, false, false>, MinMaxPass<true, false, true>, MinMaxPass<true, true, false>, MinMaxPass<true, true, true>,
	};
	const u32 sel = (colourUsed ? 4u : 0u) | (prim.TME ? 2u : 0u) | (prim.FST ? 1u : 0u);
	u32 overflow = 0;
	passes[sel](trace.min, trace.max, overflow, vertices, indices, indexCount, ofx, ofy, tw, th);
	trace.stOverflowMask = overflow;
}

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
	if (indexCount == 0)
		return;

	const GIFRegPRIM& prim = *owner->currentPrim;
	const GSDrawingContext& ctx = *owner->currentContext;

	primClass = static_cast<s32>(cls);
	const bool colourUsed = !(prim.TME && ctx.TEX0.TFX == TFX_DECAL && ctx.TEX0.TCC);
	const u32 sel = (cls & 3) + 4 * prim.IIP + 8 * prim.TME + 16 * prim.FST + 32 * (colourUsed ? 1u : 0u);
	findMinMax[sel](*this, vertices, indices, indexCount);

	if (!prim.FST && !overflowReported && min.t.z > 1e30f)
	{
		Log::WarningFmt("Vertex Trace: float overflow detected ! min {:e} max {:e}", min.t.z, max.t.z);
		overflowReported = true;
	}

	if (prim.AA1 && !prim.ABE && (cls == GS_LINE_CLASS || cls == GS_TRIANGLE_CLASS))
	{
		min.c.a = 128;
		max.c.a = 128;
	}

	alphaValid = false;
	UpdateEq();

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
