// GSState: questions the renderers ask about a submitted draw.

#include "GS/Clut/GSClut.h"
#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace
{
	inline u32 Cls(const GIFRegPRIM& p) { return GSUtil::GetPrimClass(p.PRIM); }
	inline bool LineOrTriangle(u32 cls) { return cls == GS_LINE_CLASS || cls == GS_TRIANGLE_CLASS; }

	// 1 all pass, 2 all fail, 0 mixed.
	int Classify(u32 atst, int lo, int hi, int aref)
	{
		// The answer holds for the whole range [lo, hi], so 1 or 2 needs both ends to agree. With
		// aref 128 and ATST_LESS, 0..127 gives 1, 100..200 gives 0 and 128..255 gives 2.
		switch (atst)
		{
			case ATST_NEVER: return 2;
			case ATST_ALWAYS: return 1;
			case ATST_LESS: return hi < aref ? 1 : (lo < aref ? 0 : 2);
			case ATST_LEQUAL: return hi <= aref ? 1 : (lo > aref ? 2 : 0);
			case ATST_EQUAL: return (lo == aref && hi == aref) ? 1 : ((aref < lo || hi < aref) ? 2 : 0);
			case ATST_GEQUAL: return lo >= aref ? 1 : (hi < aref ? 2 : 0);
			case ATST_GREATER: return lo > aref ? 1 : (hi <= aref ? 2 : 0);
			case ATST_NOTEQUAL: return (lo == aref && hi == aref) ? 2 : ((aref < lo || hi < aref) ? 1 : 0);
			default:
				// The system's own report: source, line and function as it names them.
				ReportAssertionFailure(AssertionSource::GSState, __LINE__, "GSState::TryAlphaTest::<lambda_1>::operator ()", "Impossible");
				return 0;
		}
	}
} // namespace

// Works out which alpha values the draw can produce and caches them in vertexTrace. A texMax of
// 500 or more means the caller gives no texture range, so it is taken from the texture format. The
// early return is taken just for an explicit 0..255 request; callers using the 500 form test
// alphaValid themselves to avoid the work.
void GSState::ComputeAlphaMinMax(int texMin, int texMax)
{
	GSVertexTrace& vt = vertexTrace;
	if (vt.alphaValid && texMin == 0 && texMax == 255)
		return;

	const GIFRegPRIM& prim = *activePrim;
	const GSDrawingContext& ctx = *currentContext;
	const u32 cls = Cls(prim);
	int mn, mx;

	// Same condition as NeedsCoverageAlphaFallback: an antialiased line or triangle without
	// blending, on a renderer that cannot do coverage, is given a constant alpha of 128.
	if (prim.AA1 && LineOrTriangle(cls) && !prim.ABE && !IsCoverageAlphaSupported())
	{
		mn = mx = 128;
	}
	else
	{
		const int vmin = vt.min.c.a, vmax = vt.max.c.a;
		mn = vmin;
		mx = vmax;
		// Without TCC the texture's alpha is not used, and the vertex range stands as the result.
		if (prim.TME && ctx.TEX0.TCC)
		{
			int tmin, tmax;
			const GIFRegTEXA& TEXA = currentEnv->TEXA;
			if (texMax < 500)
			{
				tmin = texMin;
				tmax = std::min(texMax, 255);
			}
			else
			{
				switch (GSLocalMemory::PsmTable[ctx.TEX0.PSM].formatClass)
				{
					case 1: // 24-bit
						// With AEM set, a black texel expands to alpha 0, which pulls the lower
						// bound down to 0 whatever TA0 holds.
						tmin = TEXA.AEM ? 0 : static_cast<int>(TEXA.TA0);
						tmax = static_cast<int>(TEXA.TA0);
						break;
					case 2: // 16-bit
						tmin = TEXA.AEM ? 0 : static_cast<int>(std::min(TEXA.TA0, TEXA.TA1));
						tmax = static_cast<int>(std::max(TEXA.TA0, TEXA.TA1));
						break;
					case 3: // paletted
						mem.clut->GetAlphaMinMax32(tmin, tmax);
						break;
					default:
						tmin = texMin;
						tmax = std::min(texMax, 255);
						break;
				}
			}
			// In modulation 128 stands for 1.0, hence the shift by 7: 255 * 128 >> 7 is 255, while
			// 255 * 255 >> 7 is 508 and saturates to 255. The remaining functions take the
			// texture's alpha as it is.
			switch (ctx.TEX0.TFX)
			{
				case TFX_MODULATE:
					mn = std::min((tmin * vmin) >> 7, 255);
					mx = std::min((tmax * vmax) >> 7, 255);
					break;
				case TFX_HIGHLIGHT:
					mn = std::min(tmin + vmin, 255);
					mx = std::min(tmax + vmax, 255);
					break;
				default:
					mn = tmin;
					mx = tmax;
					break;
			}
		}
	}

	vt.alpha = {mn, mx};
	// Kept apart from the range that coverage widens below, because TryAlphaTest falls back on it
	// when deciding about depth.
	vt.alphaBeforeCoverage = {mn, mx};
	vt.alphaValid = true;

	if (IsCoverageAlphaSupported())
	{
		if (prim.ABE)
		{
			// Coverage can pull an alpha of 128 down towards 0, so a range that reaches 128 is
			// opened to 0. For example 100..200 becomes 0..200, while alphaBeforeCoverage stays
			// 100..200.
			if (mn <= 128 && 128 <= mx)
				vt.alpha.min = std::min(mn, 0);
		}
		else
		{
			vt.alpha = {0, 128};
			vt.alphaBeforeCoverage = {128, 128};
		}
	}
}

// Narrows the cached range to the alphas that can pass the test, so later readers of
// vertexTrace.alpha see the narrowed one. The ordered comparisons keep lo <= hi even when nothing
// passes: 50..200 under ATST_LESS becomes 50..127 for aref 128, and 50..50 for aref 10.
// ATST_NOTEQUAL would cut a hole in the range, so it leaves the range alone.
void GSState::ClampAlphaRangeByTest(u32 atst, int aref)
{
	if (!vertexTrace.alphaValid)
		ComputeAlphaMinMax(0, 500);
	int& lo = vertexTrace.alpha.min;
	int& hi = vertexTrace.alpha.max;
	switch (atst)
	{
		case ATST_LESS: hi = std::min(std::max(aref - 1, lo), hi); break;
		case ATST_LEQUAL: hi = std::min(std::max(aref, lo), hi); break;
		case ATST_EQUAL: lo = hi = aref; break;
		case ATST_GEQUAL: lo = std::max(lo, std::min(aref, hi)); break;
		case ATST_GREATER: lo = std::max(lo, std::min(aref + 1, hi)); break;
		default: break;
	}
}

// Tries to replace the alpha test by write masks. A set bit in fm or zm means that bit is not
// written. True means the test can be dropped once the updated masks are used. On false the test
// is still needed, though zm may already have been closed.
bool GSState::TryAlphaTest(u32& fm, u32& zm)
{
	const GIFRegTEST& T = currentContext->TEST;
	const GIFRegFRAME& F = currentContext->FRAME;
	if (T.ATST == ATST_ALWAYS)
		return true;

	u32 afail = static_cast<u32>(T.AFAIL);
	// Frames whose format has a nonzero low nibble are not 32-bit and have no separate 8-bit alpha
	// to protect, so failing pixels are handled as a plain frame-only write.
	if (afail == AFAIL_RGB_ONLY && (F.PSM & 0xF) != 0)
		afail = AFAIL_FB_ONLY;

	const u32 fmsk = GSLocalMemory::PsmTable[F.PSM].channelMask;
	const u32 amsk = fmsk & 0xFF000000;
	// These three exits cover draws where the writes a failing pixel would lose are already
	// masked, so passing or failing makes no difference and no alpha range is needed.
	if (afail == AFAIL_FB_ONLY && zm == 0xFFFFFFFF)
		return true;
	if (afail == AFAIL_ZB_ONLY && (fm & fmsk) == fmsk)
		return true;
	if (afail == AFAIL_RGB_ONLY && zm == 0xFFFFFFFF && (fm & amsk) == amsk)
		return true;

	int f, z;
	if (T.ATST == ATST_NEVER)
	{
		f = z = 2;
	}
	else
	{
		if (!vertexTrace.alphaValid)
			ComputeAlphaMinMax(0, 500);
		const int aref = static_cast<int>(T.AREF);
		// The range with coverage decides first. When it is mixed, the range before coverage may
		// still settle the depth side, so z can be 2 while f is 0.
		f = Classify(T.ATST, vertexTrace.alpha.min, vertexTrace.alpha.max, aref);
		z = f != 0 ? f : Classify(T.ATST, vertexTrace.alphaBeforeCoverage.min, vertexTrace.alphaBeforeCoverage.max, aref);
	}

	switch (afail)
	{
		case AFAIL_KEEP:
			if (f == 2)
				fm = 0xFFFFFFFF;
			if (z == 2)
				zm = 0xFFFFFFFF;
			break;
		case AFAIL_FB_ONLY:
			if (z == 2)
				zm = 0xFFFFFFFF;
			break;
		case AFAIL_ZB_ONLY:
			if (f == 2)
				fm = 0xFFFFFFFF;
			break;
		// A failing pixel still writes its colour here, so a draw that fails throughout loses just
		// the alpha byte and depth.
		case AFAIL_RGB_ONLY:
			if (f == 2)
				fm |= 0xFF000000;
			if (z == 2)
				zm = 0xFFFFFFFF;
			break;
		default:
			// The system's own report: source, line and function as it names them.
			ReportAssertionFailure(AssertionSource::GSState, __LINE__, "GSState::TryAlphaTest", "Impossible.");
			break;
	}
	return f != 0;
}

namespace
{
	// Texel range of (u & mask) | fix for u in [lo, hi].
	struct RepeatRange
	{
		int lo, hi;
		bool wraps;
	};

	inline int SpreadBelowTop(int v)
	{
		// Every bit below the highest set bit also set.
		u32 x = static_cast<u32>(v);
		x |= x >> 1;
		x |= x >> 2;
		x |= x >> 4;
		x |= x >> 8;
		x |= x >> 16;
		return static_cast<int>(x);
	}

	// Bounds the result without visiting each coordinate; hi comes in inclusive and goes out
	// exclusive. Take mask 7, fix 0 and 6..9: the coordinates map to 6, 7, 0, 1, and the code
	// returns lo 0, hi 8 and wraps true.
	RepeatRange RegionRepeatRange(int fix, int mask, int lo, int hi)
	{
		// A range that crosses zero has ends differing in the sign bit, so the full span of the
		// mapping is returned.
		if ((lo < 0) != (hi < 0))
			return {fix, (fix | mask) + 1, true};
		// Bits above span are common to the whole range; bits inside it vary as the coordinate
		// advances.
		const int span = SpreadBelowTop(lo ^ hi);
		// These are varying bits that the mapping ignores or forces. Where the range steps across
		// one, the lower bits restart, so they are cleared in lo and filled in hi. In the 6..9
		// example bit 3 is such a bit, turning lo into 0 and hi into 15 before masking.
		const int a = (~mask | fix) & span;
		if (~lo & a)
			lo &= ~(SpreadBelowTop(~lo & a) >> 1);
		if (a & hi)
			hi |= SpreadBelowTop(a & hi) >> 1;
		RepeatRange r;
		r.lo = (mask & lo) | fix;
		r.hi = ((mask & hi) | fix) + 1;
		// False just when the mapping leaves the coordinates unchanged: fix lies in the common
		// upper bits, and no bit the range can hold is masked away.
		r.wraps = !((fix & ~(~span & lo)) == 0 && ((span | lo) & ~(fix | mask)) == 0);
		return r;
	}
} // namespace

// Finds the texels the draw can read, with right and bottom exclusive. The vertex extremes are
// widened for filtering, trimmed to the scissor where possible, then passed through each axis's
// wrap mode. Flags 1, 2, 4 and 8 mark reads past the left, top, right and bottom of the
// addressable region.
GSState::GSTextureRange GSState::ComputeTextureRange(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP, bool linear, bool clampToSize)
{
	const GSVertexTrace& vt = vertexTrace;
	const int tw = 1 << TEX0.TW, th = 1 << TEX0.TH;
	GSRect bounds{0, 0, tw, th};
	GSRect st = bounds;
	// Region clamp takes the lower bound first, so with crossed bounds every
	// coordinate lands on the upper one.
	if (CLAMP.WMS == CLAMP_REGION_CLAMP)
	{
		st.left = static_cast<int>(std::min<u64>(CLAMP.MINU, CLAMP.MAXU));
		st.right = static_cast<int>(CLAMP.MAXU) + 1;
	}
	else if (CLAMP.WMS == CLAMP_REGION_REPEAT)
	{
		// In region repeat MAXU holds the forced bits and MINU the mask, so the results run from
		// MAXU to MAXU | MINU.
		st.left = static_cast<int>(CLAMP.MAXU);
		st.right = static_cast<int>(CLAMP.MAXU | CLAMP.MINU) + 1;
	}
	if (CLAMP.WMT == CLAMP_REGION_CLAMP)
	{
		st.top = static_cast<int>(std::min<u64>(CLAMP.MINV, CLAMP.MAXV));
		st.bottom = static_cast<int>(CLAMP.MAXV) + 1;
	}
	else if (CLAMP.WMT == CLAMP_REGION_REPEAT)
	{
		st.top = static_cast<int>(CLAMP.MAXV);
		st.bottom = static_cast<int>(CLAMP.MAXV | CLAMP.MINV) + 1;
	}
	// Without clampToSize the bounds grow to include the region, so the final clamp lets the
	// result go beyond the nominal texture size.
	if (clampToSize)
		st = GSUtil::RectClamp(st, bounds);
	else
		bounds = GSUtil::RectUnion(bounds, st);

	GSTextureRange out;
	const bool unbounded = vt.max.t.x >= FLT_MAX || vt.max.t.y >= FLT_MAX || vt.min.t.x <= -FLT_MAX || vt.min.t.y <= -FLT_MAX ||
						   !std::isfinite(vt.max.t.x) || !std::isfinite(vt.max.t.y) || !std::isfinite(vt.min.t.x) || !std::isfinite(vt.min.t.y);
	// Such extremes cannot be converted to integers, so the whole addressable region is returned
	// with all four edges flagged.
	if (unbounded)
	{
		out.boundaryFlags = 15;
		out.rect = st;
		return out;
	}

	float uv[4] = {vt.min.t.x, vt.min.t.y, vt.max.t.x, vt.max.t.y};
	if (linear)
	{
		uv[0] -= 0.5f;
		uv[1] -= 0.5f;
		uv[2] += 0.5f;
		uv[3] += 0.5f;
		if (!clampToSize)
		{
			// A minimum within the first texel is not pushed below 0 by the half-texel margin:
			// 0.25 would become -0.25 and floor to -1, flagging an edge read.
			if (std::floor(vt.min.t.x) == 0)
				uv[0] = std::max(uv[0], 0.0f);
			if (std::floor(vt.min.t.y) == 0)
				uv[1] = std::max(uv[1], 0.0f);
		}
	}

	// Texels stepped per pixel. The extent is taken as at least 1, which avoids dividing by zero
	// for a draw with no width.
	const float H = (vt.max.t.x - vt.min.t.x) / std::max(1.0f, vt.max.p.x - vt.min.p.x);
	const float V = (vt.max.t.y - vt.min.t.y) / std::max(1.0f, vt.max.p.y - vt.min.p.y);
	const u32 cls = Cls(*activePrim);

	if (gapCoverage != 1 && (cls == GS_SPRITE_CLASS || (cls == GS_TRIANGLE_CLASS && H == 1 && V == 1 && TrianglesFormRects(1))) &&
		indexQueue->count >= 2)
	{
		const GSRect p{static_cast<int>(std::ceil(vt.min.p.x)), static_cast<int>(std::ceil(vt.min.p.y)),
			static_cast<int>(std::floor(vt.max.p.x)), static_cast<int>(std::floor(vt.max.p.y))};
		const GSRect c = GSUtil::RectClamp(p, currentContext->scissorRect);
		if (!(c == p))
		{
			// The first primitive's direction stands for the whole draw: it tells whether texture
			// coordinates grow with screen position or against it.
			const GSVertex& v0 = vertexQueue->buffer[indexQueue->buffer[0]];
			const GSVertex& v1 = vertexQueue->buffer[indexQueue->buffer[1]];
			const bool tri = cls == GS_TRIANGLE_CLASS && indexQueue->count >= 3;
			const GSVertex& v2 = tri ? vertexQueue->buffer[indexQueue->buffer[2]] : v1;
			const bool fst = activePrim->FST;
			const bool uUp = fst ? (v0.U < v1.U && (!tri || v0.U < v2.U)) : (v1.ST[0] / v0.Q > v0.ST[0] / v0.Q && (!tri || v2.ST[0] / v2.Q > v0.ST[0] / v0.Q));
			const bool xUp = v0.X < v1.X && (!tri || v0.X < v2.X);
			const bool vUp = fst ? (v0.V < v1.V && (!tri || v0.V < v2.V)) : (v1.ST[1] / v0.Q > v0.ST[1] / v0.Q && (!tri || v2.ST[1] / v2.Q > v0.ST[1] / v0.Q));
			const bool yUp = v0.Y < v1.Y && (!tri || v0.Y < v2.Y);
			// Turns the pixels cut off by the scissor into texels and removes them from the
			// matching end. Ten pixels cut on the left at 0.5 texels per pixel remove 5 texels,
			// from lo when the directions agree and from hi when the texture is mirrored.
			auto correct = [](float& lo, float& hi, int pl, int cl, int pr, int cr, float k, bool agree) {
				float nlo = lo, nhi = hi;
				if (pl < cl)
				{
					const float d = std::floor((cl - pl) * k);
					if (agree)
						nlo += d;
					else
						nhi -= d;
				}
				if (pr > cr)
				{
					const float d = std::floor((pr - cr) * k);
					if (agree)
						nhi -= d;
					else
						nlo += d;
				}
				return std::pair<float, float>{nlo, nhi};
			};
			auto keep = [](u32 wm, float lo, float hi, int size) {
				if (wm == CLAMP_REGION_REPEAT)
					return true;
				// True rejects the trim. For repeat that happens when the trimmed range still
				// spans two tiles: with size 64, 60..70 falls in tiles 0 and 1.
				if (wm == CLAMP_REPEAT)
					return (static_cast<int>(std::trunc(lo)) / size) != (static_cast<int>(std::trunc(hi - 1)) / size);
				return false;
			};
			auto [ulo, uhi] = correct(uv[0], uv[2], p.left, c.left, p.right, c.right, H, uUp == xUp);
			if (!keep(CLAMP.WMS, ulo, uhi, tw))
			{
				uv[0] = ulo;
				uv[2] = uhi;
			}
			auto [vlo, vhi] = correct(uv[1], uv[3], p.top, c.top, p.bottom, c.bottom, V, vUp == yUp);
			if (!keep(CLAMP.WMT, vlo, vhi, th))
			{
				uv[1] = vlo;
				uv[3] = vhi;
			}
		}
	}

	// Huge but finite coordinates stay inside the integer range.
	for (float& c : uv)
		c = std::clamp(c, -16777216.0f, 16777216.0f);
	// Floor is used because truncation would turn -0.5 into 0 and hide a read left of the texture.
	const GSRect r{static_cast<int>(std::floor(uv[0])), static_cast<int>(std::floor(uv[1])), static_cast<int>(std::floor(uv[2])),
		static_cast<int>(std::floor(uv[3]))};
	u8 flags = 0;
	if (r.left < st.left)
		flags |= 1;
	if (r.top < st.top)
		flags |= 2;
	// r.right is the last texel read while st.right is one past the end, hence >= here and < on
	// the low side.
	if (r.right >= st.right)
		flags |= 4;
	if (r.bottom >= st.bottom)
		flags |= 8;

	GSRect rect = st;
	auto axis = [&](u32 wm, int rlo, int rhi, int stlo, int sthi, int size, float k, float pmax, u32 minv, u32 maxv, u32 texExp,
					int& outLo, int& outHi, u8 wrapFlags) {
		const bool hw = GSIsHardwareRenderer() && GSGetRendererType() != GSRendererType::SW;
		// The high texel is inclusive, so one is normally added. Hardware renderers drop it for
		// triangles and sprites stepping at least one texel per pixel; at exactly one, the draw
		// must also end on a whole pixel.
		int add = 1;
		if (hw && (cls == GS_TRIANGLE_CLASS || cls == GS_SPRITE_CLASS) && k >= 1 && (k != 1 || pmax == std::floor(pmax)))
			add = 0;
		switch (wm)
		{
			case CLAMP_REPEAT:
				// Folding works when both ends lie in one tile: with size 64, 70..90 becomes 6..26
				// before add. Across a tile border the whole addressable range set beforehand
				// stays.
				if ((rlo >> texExp) == (rhi >> texExp))
				{
					outLo = std::max(stlo, rlo & (size - 1));
					outHi = std::min(sthi, (rhi & (size - 1)) + add);
				}
				break;
			case CLAMP_CLAMP:
			case CLAMP_REGION_CLAMP:
				// Coordinates beyond the region still read its last texel, so the start stops at
				// sthi - 1: for 0..63 and reads of 80..90 the result is texel 63.
				if (stlo < rlo)
					outLo = std::min(sthi - 1, rlo);
				// Coordinates all below the region still read its first texel.
				if (sthi > rhi + 1)
					outHi = std::max(rhi + add, outLo + 1);
				break;
			default:
			{
				const RepeatRange rr = RegionRepeatRange(static_cast<int>(maxv), static_cast<int>(minv), rlo, rhi);
				outLo = rr.lo;
				outHi = rr.hi;
				if (rr.wraps || maxv >= texExp)
					flags |= wrapFlags;
				break;
			}
		}
	};
	// The wrap flags mark both edges of an axis: 5 is left and right, 10 is top and bottom.
	axis(CLAMP.WMS, r.left, r.right, st.left, st.right, tw, H, vt.max.p.x, CLAMP.MINU, CLAMP.MAXU, TEX0.TW, rect.left, rect.right, 5);
	axis(CLAMP.WMT, r.top, r.bottom, st.top, st.bottom, th, V, vt.max.p.y, CLAMP.MINV, CLAMP.MAXV, TEX0.TH, rect.top, rect.bottom, 10);

	rect = GSUtil::RectClamp(rect, bounds);
	// An empty axis gets one texel; the other keeps its range.
	if (rect.right <= rect.left)
	{
		if (rect.left < bounds.right)
			rect.right = rect.left + 1;
		else
			rect.left = rect.right - 1;
	}
	if (rect.bottom <= rect.top)
	{
		if (rect.top < bounds.bottom)
			rect.bottom = rect.top + 1;
		else
			rect.top = rect.bottom - 1;
	}
	out.rect = rect;
	out.boundaryFlags = flags;
	return out;
}

// Level 0's register with the base and width of the requested level; format and palette fields
// carry over. A level above 6 is reported and keeps level 0's base.
GIFRegTEX0 GSState::GetTex0ForMipLevel(int level) const
{
	GIFRegTEX0 t = currentContext->TEX0;
	const GIFRegMIPTBP1& m1 = currentContext->MIPTBP1;
	const GIFRegMIPTBP2& m2 = currentContext->MIPTBP2;
	switch (level)
	{
		case 0: return t;
		case 1: t.TBP0 = m1.TBP1; t.TBW = m1.TBW1; break;
		case 2: t.TBP0 = m1.TBP2; t.TBW = m1.TBW2; break;
		case 3: t.TBP0 = m1.TBP3; t.TBW = m1.TBW3; break;
		case 4: t.TBP0 = m2.TBP4; t.TBW = m2.TBW4; break;
		case 5: t.TBP0 = m2.TBP5; t.TBW = m2.TBW5; break;
		case 6: t.TBP0 = m2.TBP6; t.TBW = m2.TBW6; break;
		default:
			Log::ErrorFmt("GS: Invalid guest lod setting. Please report: {}", "https://github.com/brontal/brontal/issues");
			break;
	}
	const u32 l = static_cast<u32>(level);
	// TW and TH are exponents, so subtracting the level halves the size that many times: TW 8 at
	// level 2 gives 6, or 64 texels. They stop at 0, one texel.
	t.TW = t.TW > l ? t.TW - l : 0;
	t.TH = t.TH > l ? t.TH - l : 0;
	return t;
}

bool GSState::IsMipMapDraw() const
{
	const GIFRegTEX1& t = currentContext->TEX1;
	// MMIN values 2 to 5 are the minification filters that use mip levels; 0 and 1 read the base
	// level alone.
	return t.MXL != 0 && t.MMIN >= 2 && t.MMIN <= 5 && vertexTrace.lod[1] > 0;
}

bool GSState::IsMipMapActive() const
{
	return mipmap && IsMipMapDraw();
}

// True when blending can be skipped because the result equals the source colour, or because no
// colour is written. The blend equation is ((A - B) * C >> 7) + D.
bool GSState::IsBlendOpaque()
{
	const GIFRegPRIM& prim = *activePrim;
	// Antialiasing blends edge pixels by coverage, so the registers alone cannot show the draw to
	// be opaque.
	if (prim.AA1)
		return false;
	const GSDrawingContext& ctx = *currentContext;
	const u32 colour = GSLocalMemory::PsmTable[ctx.FRAME.PSM].channelMask & 0x00FFFFFF;
	if (!prim.ABE || (ctx.FRAME.FBMSK & colour) == colour)
		return true;
	const GIFRegALPHA& a = ctx.ALPHA;
	int lo, hi;
	// A - B is zero, so the factor has no influence and the widest range will do.
	if (a.A == a.B)
	{
		lo = 0;
		hi = 255;
	}
	else if (a.C == 0)
	{
		if (!vertexTrace.alphaValid)
			ComputeAlphaMinMax(0, 500);
		lo = vertexTrace.alpha.min;
		hi = vertexTrace.alpha.max;
	}
	else if (a.C == 1)
	{
		// A 24-bit frame stores no alpha, and its destination alpha counts as 128, a factor of
		// 1.0.
		const bool noAlpha = ctx.FRAME.PSM == PSMCT24 || ctx.FRAME.PSM == PSMZ24;
		lo = noAlpha ? 128 : 0;
		hi = noAlpha ? 128 : 255;
	}
	else
	{
		lo = hi = static_cast<int>(a.FIX);
	}
	// Two cases leave the source colour: the product vanishes and D is the source, or A is the
	// source, B equals D and the factor is exactly 128, giving (Cs - B) + B.
	return ((a.A == a.B || hi == 0) && a.D == 0) || (a.A == 0 && a.B == a.D && lo == 128 && hi == 128);
}

bool GSState::HasUniformVertexColor() const
{
	if (vertexTrace.EqRGBA())
		return true;
	const u32 cls = Cls(*activePrim);
	// Flat shading, points and sprites take their colour from one vertex, so it is constant within
	// a primitive even where primitives differ from each other.
	return !(activePrim->IIP && cls != GS_POINT_CLASS && cls != GS_SPRITE_CLASS);
}

bool GSState::UsesCoverageAlpha() const
{
	return activePrim->AA1 && LineOrTriangle(Cls(*activePrim));
}

bool GSState::NeedsCoverageAlphaFallback()
{
	// Callers use this to learn that coverage is wanted but unavailable; ComputeAlphaMinMax fixes
	// alpha at 128 under the same condition, so the two must change together.
	return activePrim->AA1 && LineOrTriangle(Cls(*activePrim)) && !activePrim->ABE && !IsCoverageAlphaSupported();
}
