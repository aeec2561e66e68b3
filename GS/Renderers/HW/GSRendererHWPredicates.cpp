// Small questions the draw road asks about the current batch, on the cached
// registers, the vertex list and the vertex trace.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <cmath>

namespace
{
	constexpr u32 BlendCs = 0, BlendCd = 1, BlendZero = 2;
	constexpr u32 BlendAs = 0, BlendAd = 1, BlendFix = 2;

	// Keeps the table index within 0 to 63, whatever register bits the caller passes.
	const GSPsmInfo& Psm(u32 psm) { return GSLocalMemory::PsmTable[psm & 63]; }
	bool Is16Bit(u32 psm) { return Psm(psm).formatClass == 2; }
	// 16-bit formats keep the top five bits of each colour byte, so the bits below them must not
	// count as masked or unmasked.
	u32 RgbMask(u32 psm) { return Is16Bit(psm) ? 0x00F8F8F8u : 0x00FFFFFFu; }
	// Each format class drops eight bits: class 0 gives 0xFFFFFFFF, class 1 gives 0x00FFFFFF,
	// class 2 gives 0x0000FFFF.
	u32 MaxDepthOf(u32 zpsm) { return 0xFFFFFFFFu >> (8 * (Psm(zpsm).formatClass & 3)); }

	// (A - B) * C + D is zero or D alone.
	bool BlendProductZero(const GIFRegALPHA& a) { return (a.C == BlendFix && a.FIX == 0) || (a.A == BlendZero && a.B == BlendZero); }
} // namespace

// Answers 0 when the draw cannot count as a clear, 1 when one constant colour replaces every
// stored frame bit, and 2 when the shape and colour are constant but blending or the frame mask
// still lets old contents through. With texture_counts false, a textured draw is not refused for
// its texture.
u32 GSRendererHW::GetClearKind(bool texture_counts)
{
	const int cls = PrimClass();
	if (!(cls == GS_SPRITE_CLASS || (cls == GS_TRIANGLE_CLASS && index->count % 6 == 0 && TrianglesFormRects(0))))
		return 0;
	const GIFRegTEST& test = cached_ctx.TEST;
	if ((texture_counts && Prim().TME) || currentEnv->SCANMSK.MSK >= 2 || test.ATE || test.DATE || (test.ZTE && test.ZTST != ZTST_ALWAYS))
		return 0;
	// A lone sprite is let through with unequal vertices, because a sprite takes its flat colour
	// and depth from its second vertex.
	if (!(vertexTrace.EqRGBA() && vertexTrace.EqZ()) && vertex->tail > 2)
		return 0;
	// A fog value of 255 leaves the colour as it is. If the minimum is 255, no vertex is fogged.
	if (Prim().FGE && vertexTrace.min.p.w != 255.0f)
		return 0;
	const GIFRegALPHA& a = Ctx().ALPHA;
	if (Prim().ABE)
	{
		// The blend is (A - B) * C + D with 128 as one. It gives the plain source when the product
		// is zero and D is Cs, or when (Cs - X) * 128 / 128 + X cancels X out.
		const bool toSource = (a.D == BlendCs && (a.A == a.B || (a.C == BlendFix && a.FIX == 0))) ||
							  (a.A == BlendCs && a.B == a.D && a.C == BlendFix && a.FIX == 128);
		if (!toSource)
			return 2;
	}
	// Only mask bits that the format stores count; masking bits it lacks still leaves a full
	// clear.
	if (Psm(cached_ctx.FRAME.PSM).channelMask & cached_ctx.FRAME.FBMSK)
		return 2;
	return 1;
}

bool GSRendererHW::IsDepthAlwaysPassing()
{
	const GIFRegTEST& test = cached_ctx.TEST;
	// NEVER fails every pixel; answering true here would turn it into ALWAYS.
	if (!test.ZTE || test.ZTST == ZTST_ALWAYS)
		return true;
	// No stored depth can exceed the format's maximum, so a constant depth at that maximum passes
	// GEQUAL everywhere. With 24-bit depth this means 0xFFFFFF. GetConstantDepthValue has already
	// clamped larger values down to it.
	if (test.ZTST == ZTST_GEQUAL && vertexTrace.EqZ())
		return GetConstantDepthValue() >= MaxDepthOf(cached_ctx.ZBUF.PSM);
	return false;
}

bool GSRendererHW::OverwritesFrameAlpha()
{
	const GIFRegTEST& test = cached_ctx.TEST;
	// With Ad as the factor the blend reads the alpha already in the frame, so that alpha is still
	// needed.
	if (Prim().ABE && Ctx().ALPHA.C == BlendAd)
		return false;
	if (Psm(cached_ctx.FRAME.PSM).channelMask & cached_ctx.FRAME.FBMSK & 0xFF000000u)
		return false;
	// Every pixel fails the test here and RGB_ONLY then writes colour alone, so the old alpha
	// stays. Other formats are not caught by this line.
	if (test.ATE && test.ATST == ATST_NEVER && test.AFAIL == AFAIL_RGB_ONLY && cached_ctx.FRAME.PSM == PSMCT32)
		return false;
	return true;
}

bool GSRendererHW::OverwritesAllFrameColour()
{
	const GIFRegALPHA& a = Ctx().ALPHA;
	// A blend is allowed if it is opaque, or if both its product and D are zero: the result is
	// then black and owes nothing to the frame.
	if (Prim().ABE && !IsBlendOpaque() && !(BlendProductZero(a) && a.D == BlendZero))
		return false;
	if (currentEnv->SCANMSK.MSK >= 2)
		return false;
	const GIFRegTEST& test = cached_ctx.TEST;
	// ATST is not looked at, so even an alpha test that passes everything answers false unless
	// AFAIL is FB_ONLY. Depth test failures are not counted here.
	if ((test.ATE && test.AFAIL != AFAIL_FB_ONLY) || test.DATE)
		return false;
	return (Psm(cached_ctx.FRAME.PSM).channelMask & cached_ctx.FRAME.FBMSK) == 0;
}

// Asks only whether the colour written depends on the old colour. Unlike OverwritesAllFrameColour
// it ignores pixels the draw may skip, and it drops the alpha byte of the mask.
bool GSRendererHW::IgnoresFrameColour()
{
	const GIFRegALPHA& a = Ctx().ALPHA;
	if (Prim().ABE && !IsBlendOpaque())
	{
		const bool zero = BlendProductZero(a) && a.D == BlendZero;
		if (!zero && (a.A == BlendCd || a.B == BlendCd || a.D == BlendCd))
			return false;
	}
	return (Psm(cached_ctx.FRAME.PSM).channelMask & cached_ctx.FRAME.FBMSK & 0x00FFFFFFu) == 0;
}

bool GSRendererHW::IsDrawWritingFrame()
{
	const GIFRegTEST& test = cached_ctx.TEST;
	// Every pixel fails the alpha test and the failing ones write depth only.
	if (test.ATE && test.ATST == ATST_NEVER && test.AFAIL == AFAIL_ZB_ONLY)
		return false;
	const u32 fmsk = Psm(cached_ctx.FRAME.PSM).channelMask;
	const u32 fbmsk = cached_ctx.FRAME.FBMSK;
	// Blending changes colour only, so one writable alpha bit is enough to count as a write,
	// whatever the ALPHA register says.
	if (fmsk & 0xFF000000u & ~fbmsk)
		return true;
	if ((fmsk & 0x00FFFFFFu & ~fbmsk) == 0)
		return false;
	const GIFRegALPHA& a = Ctx().ALPHA;
	// From here on D is Cd, so the colour stays unchanged exactly when the product (A - B) * C is
	// zero.
	if (!Prim().ABE || a.D != BlendCd)
		return true;
	if (a.A == a.B)
		return false;
	switch (a.C)
	{
		// The frame's own alpha is not known here, so the product is taken as non-zero.
		case BlendAd: return true;
		case BlendFix: return a.FIX != 0;
		// If no pixel has source alpha above zero, the product vanishes and the frame keeps its
		// colour.
		case BlendAs: return GetDrawAlphaRange().max != 0;
		default: return false;
	}
}

bool GSRendererHW::BlendWritesColour()
{
	const u32 rgb = RgbMask(cached_ctx.FRAME.PSM);
	// True if at least one colour bit the format stores is writable. For a 16-bit frame a mask of
	// 0x00F8F8F8 already blocks them all.
	return Prim().ABE && (rgb & cached_ctx.FRAME.FBMSK) != rgb;
}

bool GSRendererHW::BlendUsesSourceAlpha()
{
	const GIFRegALPHA& a = Ctx().ALPHA;
	return BlendWritesColour() && a.A != a.B && a.C == BlendAs && GetDrawAlphaRange().max != 0;
}

bool GSRendererHW::BlendUsesSourceColour()
{
	if (!BlendWritesColour())
		return false;
	const GIFRegALPHA& a = Ctx().ALPHA;
	const bool noCs = a.A != BlendCs && a.B != BlendCs && a.D != BlendCs;
	// When the product is zero only D remains, so a Cs in A or B no longer matters. For example, A
	// = Cs, B = Cd, C = FIX with FIX = 0 and D = Cd uses no source colour.
	const bool toD = a.A == a.B || (a.C == BlendFix && a.FIX == 0) || (a.C == BlendAs && GetDrawAlphaRange().max == 0);
	return !(a.D != BlendCs && (noCs || toD));
}

namespace
{
	// While a context change flushed the draw, the live registers already belong to the next one.
	const GSDrawingContext& LastContext(const GSState& s)
	{
		// A negative drawContextIndex also falls back to the context PRIM selects. The mask below
		// keeps the index to the two contexts.
		const int i = (s.NextDrawRegistersLive() || s.drawContextIndex < 0) ? static_cast<int>(s.env.PRIM.CTXT) : s.drawContextIndex;
		return s.env.CTXT[i & 1];
	}
} // namespace

// Compares the registers of two draws while leaving out the base pointers, so draws that only step
// through memory still match. Of ZBUF only the write mask is compared, and ALPHA is not compared
// at all.
bool GSRendererHW::SameContextAsLastDraw()
{
	const GSDrawingContext& cur = Ctx();
	const GSDrawingContext& last = LastContext(*this);
	// TBP0 is the low 14 bits of TEX0 and FBP the low 9 bits of FRAME.
	constexpr u64 tbp0 = 0x3FFF, fbp = 0x1FF;
	return (cur.TEX0.U64 & ~tbp0) == (last.TEX0.U64 & ~tbp0) && cur.TEX1.U64 == last.TEX1.U64 && cur.CLAMP.U64 == last.CLAMP.U64 &&
		   cur.TEST.U64 == last.TEST.U64 && (cur.FRAME.U64 & ~fbp) == (last.FRAME.U64 & ~fbp) && cur.ZBUF.ZMSK == last.ZBUF.ZMSK;
}

bool GSRendererHW::ContinuesOnNextPage()
{
	const GSDrawingContext& last = LastContext(*this);
	// TBP0 counts blocks and FBP counts pages of 32 blocks, so one page further is +32 in one and
	// +1 in the other: texture 0x1000 with frame 0x80 is followed by 0x1020 with 0x81.
	return Prim().TME && last.TEX0.TBP0 == cached_ctx.TEX0.TBP0 + 32 && last.FRAME.FBP == cached_ctx.FRAME.FBP + 1 &&
		   SameContextAsLastDraw();
}

bool GSRendererHW::FitsInOnePage()
{
	const GSPsmInfo& p = Psm(cached_ctx.FRAME.PSM);
	// Only the size is compared; where the rectangle starts within a page plays no part.
	return drawRect.width() <= p.pageSize.x && drawRect.height() <= p.pageSize.y;
}

bool GSRendererHW::NextDrawBlendsIntoFrame()
{
	if (!NextDrawRegistersLive())
		return false;
	const GIFRegPRIM& next = env.PRIM;
	const GSDrawingContext& ctx = env.CTXT[next.CTXT];
	// Comparing the whole FRAME register also demands the same width, format and mask. A next draw
	// that samples this frame as its texture is refused; FBP * 32 turns pages into blocks for that
	// check.
	return next.ABE && ctx.FRAME.U64 == cached_ctx.FRAME.U64 && !(next.TME && ctx.TEX0.TBP0 == cached_ctx.FRAME.FBP * 32);
}

bool GSRendererHW::MayLeaveFramePixelsUnwritten()
{
	const GIFRegTEST& test = cached_ctx.TEST;
	return currentEnv->SCANMSK.MSK >= 2 || (test.ATE && test.AFAIL != AFAIL_FB_ONLY) || test.DATE;
}

// The range is half open: start is the first texel and end is one past the last. Plain repeat and
// clamp modes answer true without looking at it.
bool GSRendererHW::IsWrapHarmlessForRange(u32 wrap, u32 min, u32 max, int start, int end)
{
	// MAXU and MAXV are inclusive, hence the +1: with min 0 and max 63, a range of 0 to 64 is
	// harmless.
	if (wrap == CLAMP_REGION_CLAMP)
		return start >= static_cast<int>(min) && end <= static_cast<int>(max) + 1;
	if (wrap == CLAMP_REGION_REPEAT)
	{
		const int width = end - start;
		if (width < 2)
			return (min & 1) != 0;
		// The loop below would give p = 1 and an empty mask here, which any min satisfies.
		if (width == 2)
			return true;
		u32 p = 1;
		while (p < static_cast<u32>(width - 1))
			p <<= 1;
		// In region repeat min is an AND mask on the coordinate, so its low bits must all be set
		// to let the range through. A width of 64 gives p = 64 and needs the low six bits; a width
		// of 66 gives p = 128 and needs seven.
		return (min & (p - 1)) == p - 1;
	}
	return true;
}

bool GSRendererHW::IsTextureWrittenByDraw()
{
	// The destination alpha test reads the frame, so it keeps the question open even for a draw
	// that writes no frame bits.
	if (!cached_ctx.TEST.DATE && !IsDrawWritingFrame())
		return false;
	// Only channels are compared, not addresses; a caller must establish separately that texture
	// and frame share memory.
	return (GSUtil::GetFrameChannelMask(cached_ctx.FRAME.PSM, cached_ctx.FRAME.FBMSK) & GSUtil::GetChannelMask(cached_ctx.TEX0.PSM)) != 0;
}

int GSRendererHW::GetDrawListSize()
{
	// The list is worked out once and then reused, so a list left over from another draw would be
	// counted as it stands.
	if (batchSizes.empty())
	{
		const GSDevice::FeatureSupport& f = g_gs_device->Features();
		CheckPrimitiveOverlap(true, f.multidraw_fb_copy && !f.texture_barrier, 1.0f);
	}
	return static_cast<int>(batchSizes.size());
}

GSVertexTrace::MinMax GSRendererHW::GetDrawAlphaRange()
{
	// The range is computed on first use, so predicates that look like plain reads may run this
	// and change vertexTrace.
	if (!vertexTrace.alphaValid)
		ComputeAlphaMinMax(0, 500);
	return vertexTrace.alpha;
}

u32 GSRendererHW::GetConstantDrawColor()
{
	// The flat colour comes from the third vertex of a triangle and from the second of a sprite;
	// the next line keeps the choice within the index list.
	const u32 provoking = PrimClass() == GS_TRIANGLE_CLASS ? 2 : 1;
	const u32 k = std::min(provoking, index->count ? index->count - 1 : 0);
	u32 c = vertex->buffer[index->buffer[k]].RGBA_U32;
	const GIFRegALPHA& a = Ctx().ALPHA;
	if (Prim().ABE && a.D == BlendZero && ((a.C == BlendFix && a.FIX == 0) || (a.A == BlendZero && a.B == BlendZero)))
		c &= 0xFF000000u;
	const GSPsmInfo& p = Psm(cached_ctx.FRAME.PSM);
	// 24-bit formats store no alpha, so they leave before FBA could set a bit there.
	if (p.formatClass == 1)
		return c & 0x00FFFFFFu;
	if (Ctx().FBA.FBA)
		c |= 0x80000000u;
	// This comes after FBA so that the forced alpha bit survives. 0x40123456 with FBA set becomes
	// 0xC0123456 and then 0x80103050.
	if (p.formatClass == 2)
		c &= 0x80F8F8F8u;
	return c;
}

// One vertex speaks for the whole draw, so the answer means something only when depth is known to
// be constant. It is clamped to the format: 0x01000000 becomes 0x00FFFFFF for 24-bit depth.
u32 GSRendererHW::GetConstantDepthValue()
{
	const u32 k = std::min(1u, index->count ? index->count - 1 : 0);
	return std::min(vertex->buffer[index->buffer[k]].Z, MaxDepthOf(cached_ctx.ZBUF.PSM));
}

GSRect GSRendererHW::GetPageSpanRect(u32 bw, u32 psm, u32 pages)
{
	const GSPsmInfo& p = Psm(psm);
	// Only whole page rows count. For PSMCT32 with bw 10 and 75 pages, seven rows remain and the
	// result is 640 by 224. A bw of zero gives an empty width instead of a division by zero.
	return GSRect{0, 0, static_cast<int>(bw) * p.pageSize.x, static_cast<int>(pages / std::max(bw, 1u)) * p.pageSize.y};
}

namespace
{
	// Counts the bits up to the highest one set: 0 gives 0 and 0x80 gives 8. The value must not be
	// negative, or it would never shift down to zero.
	int BitsOf(int v)
	{
		int n = 0;
		while (v >> n)
			n++;
		return n;
	}
	bool Inside(const GSRect& a, const GSRect& b) { return a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom; }
} // namespace

// Returns the alpha range the draw may read (before) and the one it leaves (after). The target's
// own alpha_min and alpha_max are not stored here, so the caller has to do it, while alpha_varies
// and the depth target's range are changed in place.
GSRendererHW::AlphaRanges GSRendererHW::UpdateTargetAlphaRange(GSTextureCache::Target* rt, GSTextureCache::Target* ds, bool date, bool full_cover)
{
	AlphaRanges a;
	const GSPsmInfo& fmt = Psm(cached_ctx.FRAME.PSM);
	if (rt)
	{
		a.before_min = a.after_min = rt->alpha_min;
		a.before_max = a.after_max = rt->alpha_max;
		// A 24-bit frame reads back alpha as 128 whatever its top byte holds. The after range
		// still starts from the stored values.
		if (Psm(rt->TEX0.PSM).formatClass == 1)
			a.before_min = a.before_max = 128;
		const int fba = Ctx().FBA.FBA ? 0x80 : 0;
		const GIFRegTEXA& texa = cached_ctx.TEXA;
		if (fmt.channelMask & 0xFF000000u)
		{
			// Halves moved into alpha bring the texture's bytes; a 16-bit copy writes its own alpha.
			if (shuffle_info.kind != 0 && shuffle_info.kind != 10)
			{
				if (AlphaWritten())
				{
					// Only bit 7 can be known from TA0 and TA1; the seven bits below it may be
					// anything. TA0 = 0 and TA1 = 0x80 give a range from 0 to 0xFF.
					const int hi = static_cast<int>(std::max(texa.TA0, texa.TA1)), lo = static_cast<int>(std::min(texa.TA0, texa.TA1));
					if (!Inside(rt->valid_rect, drawRect) || cached_ctx.FRAME.FBMSK > 0x3FFFF)
					{
						a.after_max = fba | std::max(a.after_max, (hi & 0x80) | 0x7F);
						a.after_min = std::min(a.after_min, lo & 0x80);
					}
					else
					{
						a.after_max = fba | (hi & 0x80) | 0x7F;
						a.after_min = fba | (lo & 0x80);
					}
					rt->alpha_varies = true;
				}
			}
			else
			{
				const GSVertexTrace::MinMax d = GetDrawAlphaRange();
				const int dmin = fba | d.min, dmax = fba | d.max;
				const GIFRegTEST& t = cached_ctx.TEST;
				const bool alwaysWritten = !t.ATE || t.ATST == ATST_ALWAYS || t.AFAIL == AFAIL_FB_ONLY ||
										   (t.AFAIL == AFAIL_RGB_ONLY && fmt.transferBitsPerPixel != 32);
				// The old range may be dropped only if every valid pixel is sure to be
				// overwritten; any test that could skip a pixel forces a merge with it.
				const bool replace = Inside(rt->valid_rect, drawRect) && full_cover && !date && alwaysWritten && IsDepthAlwaysPassing();
				const int masked = !AlphaWritten() ? 255 : (draw_config.ps.fbmask ? cb_ps.FbMask[3] : 0);
				const int fa = static_cast<int>((fmt.channelMask >> 24) & 0xFF);
				// Mask bits outside the format's alpha do not count. Zero means all alpha bits are
				// written, a value below fa means some are, and a value equal to fa leaves the
				// after range untouched.
				const int mb = fa & masked;
				const bool oldVaries = rt->alpha_varies;
				auto varies = [&] {
					if (fa == 0)
						return;
					rt->alpha_varies = replace ? dmin != dmax : (rt->alpha_varies || (dmax & ~masked) != (dmin & ~masked));
				};
				if (mb == 0)
				{
					if (replace)
					{
						a.after_min = dmin;
						a.after_max = dmax;
					}
					else
					{
						a.after_min = std::min(a.after_min, dmin);
						a.after_max = std::max(a.after_max, dmax);
					}
					varies();
				}
				else if (mb < fa)
				{
					const int oldMin = a.after_min, oldMax = a.after_max;
					// A varying old alpha may have any bit set up to the highest bit of its
					// maximum. With old maximum 0x80, mask 0x80 and drawn maximum 0x40, the
					// envelope is 0xFF and the new maximum is 0x40 | 0x80 = 0xC0.
					const int envelope = oldVaries ? (1 << BitsOf(oldMax)) - 1 : (oldMin | oldMax);
					const int written = std::min(dmax, (1 << BitsOf(dmax)) - 1);
					const int newMax = (written & ~masked) | (envelope & masked);
					a.after_max = (newMax < oldMax && !replace) ? oldMax : newMax;
					a.after_min = std::min(oldMin, dmin);
					varies();
				}
			}
		}
		// Later primitives can read what earlier ones in the same draw wrote, so the before range
		// must also hold the after range.
		if (prims_overlap)
		{
			a.before_min = std::min(a.before_min, a.after_min);
			a.before_max = std::max(a.before_max, a.after_max);
		}
		if (!rt->has_32bit_data)
		{
			// Without 32-bit data only bit 7 of alpha is real. A range from 0x20 to 0x7F collapses
			// to 0, and the target then counts as constant.
			a.after_min &= 0x80;
			a.after_max &= 0x80;
			if (a.after_min == a.after_max)
				rt->alpha_varies = false;
		}
	}
	if (ds)
	{
		// The top byte of depth is tracked as the depth target's alpha. The limit is the largest
		// float below 2^32, so the conversion to u32 cannot overflow.
		const int zmax = static_cast<int>(static_cast<u32>(std::min(vertexTrace.max.p.z, 4294967040.0f)) >> 24);
		const int zmin = static_cast<int>(static_cast<u32>(std::min(vertexTrace.min.p.z, 4294967040.0f)) >> 24);
		ds->alpha_max = std::max(ds->alpha_max, zmax);
		ds->alpha_min = std::min(ds->alpha_min, zmin);
		if (Psm(cached_ctx.ZBUF.PSM).formatClass == 2)
		{
			ds->alpha_max &= 0x80;
			ds->alpha_min &= 0x80;
		}
	}
	return a;
}

bool GSRendererHW::IsSmallTextureCopy()
{
	const GSRect& d = drawRect;
	if ((d.left | d.top) & 1 || d.width() & 1 || d.height() & 1 || d.width() > 64 || d.height() > 64)
		return false;
	const int cls = PrimClass();
	const GIFRegPRIM& p = Prim();
	if (cls != GS_SPRITE_CLASS)
	{
		if (p.IIP && !vertexTrace.EqRGBA())
			return false;
		if (p.TME && !p.FST && (!((vertexTrace.eq >> 22) & 1) || !vertexTrace.EqZ()))
			return false;
	}
	// Only a single rectangle qualifies: one four-vertex strip or one two-vertex sprite.
	const bool shape = (cls == GS_TRIANGLE_CLASS && p.PRIM == GS_TRIANGLESTRIP && vertex->tail == 4) || (cls == GS_SPRITE_CLASS && vertex->tail == 2);
	if (!shape)
		return false;
	const GIFRegTEST& t = cached_ctx.TEST;
	if ((t.ZTE && (t.ZTST == ZTST_GEQUAL || t.ZTST == ZTST_GREATER)) || DrawWritesDepth())
		return false;
	if (cached_ctx.FRAME.PSM != PSMCT32)
		return false;
	if (!p.TME)
		return true;
	if (cached_ctx.TEX0.PSM != PSMCT32 || IsMipMapActive())
		return false;
	const GSVertexTrace& vt = vertexTrace;
	const float tw = static_cast<float>(1u << cached_ctx.TEX0.TW), th = static_cast<float>(1u << cached_ctx.TEX0.TH);
	const float sw = vt.max.t.x - vt.min.t.x, sh = vt.max.t.y - vt.min.t.y;
	auto near = [](float a, float b) { return std::abs(a - b) <= 1.0f; };
	// The whole texture must land on the rectangle at its own size, within one texel. With TW = 5,
	// the texel span must lie between 31 and 33 and also within one of the draw's width.
	return near(vt.min.t.x, 0.0f) && near(vt.min.t.y, 0.0f) && near(sw, tw) && near(sh, th) && near(sw, static_cast<float>(d.width())) &&
		   near(sh, static_cast<float>(d.height()));
}

// Checks that each sprite starts where the previous one ended, in position and in texture, along
// one axis for the whole run. Zero or one sprite counts as contiguous.
bool GSRendererHW::IsSpriteRunContiguous()
{
	const u32 n = index->count / 2;
	if (n <= 1)
		return true;
	const GSVertex* v = vertex->buffer;
	const u16* idx = index->buffer;
	const bool fst = Prim().FST;
	const float tw = static_cast<float>(1u << cached_ctx.TEX0.TW) * 16.0f, th = static_cast<float>(1u << cached_ctx.TEX0.TH) * 16.0f;
	// Texture coordinates in sixteenths of a texel, like the positions.
	auto u = [&](const GSVertex& x, const GSVertex& q) { return fst ? static_cast<float>(x.U) : x.ST[0] / q.Q * tw; };
	auto t = [&](const GSVertex& x, const GSVertex& q) { return fst ? static_cast<float>(x.V) : x.ST[1] / q.Q * th; };
	// Positions are in sixteenths of a pixel, so 15 allows less than one pixel: a gap of 16 breaks
	// the run.
	constexpr float kSlack = 15.0f;
	bool alongX = true, alongY = true;
	for (u32 i = 1; i < n && (alongX || alongY); i++)
	{
		const GSVertex& pa = v[idx[2 * i - 2]];
		const GSVertex& pb = v[idx[2 * i - 1]];
		const GSVertex& ca = v[idx[2 * i]];
		const GSVertex& cb = v[idx[2 * i + 1]];
		auto close = [](float a, float b) { return std::abs(a - b) <= kSlack; };
		alongX = alongX && close(ca.X, pb.X) && close(ca.Y, pa.Y) && close(cb.Y, pb.Y) && close(u(ca, cb), u(pb, pb));
		alongY = alongY && close(ca.Y, pb.Y) && close(ca.X, pa.X) && close(cb.X, pb.X) && close(t(ca, cb), t(pb, pb));
	}
	return alongX || alongY;
}

bool GSRendererHW::PreferCpuSpriteDraw(bool no_colour, bool no_depth, bool textured_sprites)
{
	const u32 size = GSConfig.CpuSpriteRenderSize;
	const u32 level = GSConfig.CpuSpriteRenderLevel;
	// Size 0 turns the path off, and at level 0 only textured sprites may take it. Draws that
	// touch depth or write no colour are refused at any level.
	if (size == 0 || no_colour || !no_depth || (level == 0 && !textured_sprites))
		return false;
	const GIFRegFRAME& F = cached_ctx.FRAME;
	if (F.FBW > size && F.FBW != 32)
		return false;
	if (level < 2 && (IsMipMapActive() || !IsBlendOpaque()))
		return false;
	if (split_shuffle_pages != 0)
		return false;

	const u32 fpsm = static_cast<u32>(F.PSM);
	const GSPsmInfo& ff = Psm(fpsm);
	GSTextureCache::Target* frame_t = g_texture_cache->FindTargetByBP(static_cast<u32>(F.FBP) * 32, fpsm);
	const GIFRegALPHA& a = Ctx().ALPHA;
	const GSVertexTrace& vt = vertexTrace;

	if (Prim().TME)
	{
		const GIFRegTEX0& T0 = cached_ctx.TEX0;
		const u32 tpsm = static_cast<u32>(T0.PSM);
		const GSPsmInfo& tf = Psm(tpsm);
		if (GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(static_cast<u32>(T0.TBP0), tpsm))
		{
			// A frame target that is fully valid stays the better copy to blend onto.
			if (!IsBlendOpaque() && frame_t && frame_t->dirty.empty() && (!(ff.channelMask & 0xFFFFFF) || frame_t->valid_rgb) &&
				(!(ff.channelMask & 0xFF000000u) || (frame_t->valid_alpha_low && frame_t->valid_alpha_high)))
				return false;
			const u32 tfx = static_cast<u32>(T0.TFX);
			// Modulating with a vertex colour of zero gives black whatever the texel is, so the
			// texture's colour is then not needed. Decal ignores the vertex colour, and the
			// highlight modes add vertex alpha.
			const bool colour_reaches = tfx == TFX_DECAL || vt.max.c.r > 0 || vt.max.c.g > 0 || vt.max.c.b > 0 ||
										((tfx == TFX_HIGHLIGHT || tfx == TFX_HIGHLIGHT2) && vt.max.c.a > 0);
			const u32 rgb = RgbMask(fpsm);
			const bool rgb_changes = !Prim().ABE || tf.bitsPerPixel < 16 || !(a.A == a.B && a.D == BlendCd);
			// With AEM set, a texel's alpha depends on whether its colour is zero, so its colour
			// is needed even if no colour is written.
			const bool aem_alpha = (tf.formatClass == 1 || tf.formatClass == 2) && tf.paletteSize == 0 && cached_ctx.TEXA.AEM;
			const bool rgb_needed = (colour_reaches && (F.FBMSK & rgb) != rgb && rgb_changes) || aem_alpha;
			const bool has_alpha = (GSUtil::GetChannelMask(tpsm) & 8) != 0;
			const bool alpha_only = tpsm == PSMT8H || tpsm == PSMT4HL || tpsm == PSMT4HH;
			const bool alpha_used = Prim().ABE && a.C == BlendAs && a.A != a.B;
			const bool alpha_test = cached_ctx.TEST.ATE && cached_ctx.TEST.ATST != ATST_NEVER && cached_ctx.TEST.ATST != ATST_ALWAYS;
			const bool alpha_needed = has_alpha && (alpha_only || (T0.TCC && (tfx != TFX_MODULATE || vt.max.c.a > 0))) &&
									  (alpha_used || alpha_test || (F.FBMSK & 0xFF000000u) != 0xFF000000u);
			// The target lacks channels the draw reads, so its copy cannot supply those texels.
			if ((rgb_needed && !t->valid_rgb) || (alpha_needed && !(t->valid_alpha_low && t->valid_alpha_high)))
				return true;
			if (!t->dirty.empty())
			{
				// Local memory is newer than the target in the dirty areas and the
				// target newer elsewhere: only a dirty area holding every texel the
				// draw reads lets the CPU read them; otherwise the GPU draws, reading nothing back.
				const GSRect tr{static_cast<int>(std::max(0.0f, vt.min.t.x)), static_cast<int>(std::max(0.0f, vt.min.t.y)),
					std::max(static_cast<int>(std::ceil(vt.max.t.x)), static_cast<int>(std::max(0.0f, vt.min.t.x)) + 1),
					std::max(static_cast<int>(std::ceil(vt.max.t.y)), static_cast<int>(std::max(0.0f, vt.min.t.y)) + 1)};
				const u32 tbp = static_cast<u32>(T0.TBP0), tbw = static_cast<u32>(T0.TBW);
				const u32 s0 = GSLocalMemory::GetStartBlockAddress(tbp, tbw, tpsm, tr);
				const u32 s1 = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, tbw, tpsm, tr);
				const u32 base = static_cast<u32>(t->TEX0.TBP0);
				for (const GSDirtyRect& d : t->dirty)
				{
					const u32 d0 = GSLocalMemory::GetStartBlockAddress(base, d.bw, d.psm, d.rect);
					const u32 d1 = GSLocalMemory::GetUnwrappedEndBlockAddress(base, d.bw, d.psm, d.rect);
					// The dirty area's block span must enclose the whole span the draw samples; a
					// partial overlap does not count.
					if (d0 <= s0 && s1 <= d1)
						return true;
				}
				return false;
			}
			if (GSUtil::HasSameSwizzleBits(tpsm, static_cast<u32>(t->TEX0.PSM)) || (!t->has_32bit_data && tf.formatClass == 2))
				return false;
			// The texels come from local memory: the target's copy goes there first, or the GPU draws.
			return g_texture_cache->ReadTarget(t, t->valid_rect);
		}
	}
	else
	{
		const u32 m = static_cast<u32>(F.FBMSK);
		// Alpha must be wholly masked or wholly open, and so must the three colour bytes together:
		// 0xFF000000 passes, 0x00FF0000 does not. For 16-bit frames only an empty mask passes.
		const bool whole_bytes = !Is16Bit(fpsm) && ((m & 0xFF000000u) == 0 || (m & 0xFF000000u) == 0xFF000000u) &&
								 ((m & 0xFFFFFFu) == 0 || (m & 0xFFFFFFu) == 0xFFFFFFu);
		if (m != 0 && !whole_bytes)
			return false;
		if (Prim().ABE && vt.EqRGBA())
		{
			const bool no_cd = ((a.A == a.B || GetDrawAlphaRange().max == 0) && a.D == BlendCs) ||
							   (a.A == BlendCs && a.B == a.D && vt.EqRGBA() && vt.min.c.a == 128);
			if (!no_cd)
				return false;
		}
	}

	// Reached by untextured draws and by textures that no target holds. Without a frame target
	// there is no GPU copy that the CPU's pixels would have to agree with.
	if (!frame_t)
		return true;
	// With nothing dirty the target holds the newest pixels; otherwise the draw has to stay inside
	// the dirty area.
	if (frame_t->dirty.empty())
		return false;
	const GSRect d = frame_t->dirty.GetTotalRect(static_cast<u32>(frame_t->TEX0.U64), frame_t->unscaled_size.x, frame_t->unscaled_size.y);
	return drawRect.left >= d.left && drawRect.top >= d.top && drawRect.right <= d.right && drawRect.bottom <= d.bottom;
}

bool GSRendererHW::IsTBPFrameOrZ(u32 tbp, bool frame_only)
{
	const CachedContext& c = cached_ctx;
	const u32 tex_psm = static_cast<u32>(c.TEX0.PSM);
	const bool is_frame = static_cast<u32>(c.FRAME.FBP) * 32 == tbp && GSUtil::HasSharedBits(tex_psm, static_cast<u32>(c.FRAME.PSM));
	const bool is_z = static_cast<u32>(c.ZBUF.ZBP) * 32 == tbp && GSUtil::HasSharedBits(tex_psm, static_cast<u32>(c.ZBUF.PSM));
	// An address match counts only if the draw writes the frame or reads it through the
	// destination alpha test.
	if (is_frame && (IsDrawWritingFrame() || c.TEST.DATE))
		return true;
	if (frame_only || !is_z)
		return false;
	const bool z_written = c.TEST.ZTE && !c.ZBUF.ZMSK;
	// ZTST values above 1 are GEQUAL and GREATER, the two tests that read stored depth.
	const bool z_tested = c.TEST.ZTE && c.TEST.ZTST > 1;
	return z_written || z_tested || c.ZBUF.ZBP == c.FRAME.FBP;
}

bool GSRendererHW::FixClearFrameWidth(GIFRegFRAME& F, bool only_check)
{
	if (F.FBW != 1)
		return false;
	const u32 bp = static_cast<u32>(F.FBP) * 32;
	u32 fbw = 0, psm = static_cast<u32>(F.PSM);
	const GSDrawingContext& last = LastContext(*this);
	// Widths are sought in order: the last draw's context, a target at the same address, then the
	// first enabled display circuit. A target that is found but too short ends the search, so fbw
	// stays 0 and the answer is false.
	if (last.FRAME.FBP == F.FBP || last.ZBUF.ZBP == F.FBP)
		fbw = static_cast<u32>(last.FRAME.FBW);
	else if (const GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(bp, psm))
	{
		// The target must reach as far as the clear does.
		const u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, 1, psm, drawRect);
		if (t->UnwrappedEndBlock() >= end)
		{
			fbw = static_cast<u32>(t->TEX0.TBW);
			psm = static_cast<u32>(t->TEX0.PSM);
		}
	}
	else
	{
		for (const GSDisplayCircuit& c : displayCircuits.circuits)
		{
			if (!c.enabled)
				continue;
			fbw = c.fbw;
			if (Psm(c.psm).bitsPerPixel == 16 && Psm(psm).bitsPerPixel == 32)
				fbw *= 2;
			break;
		}
	}
	if (fbw < 2)
		return false;
	if (!only_check)
	{
		F.FBW = fbw;
		F.PSM = psm;
	}
	return true;
}

bool GSRendererHW::RaiseClearFrameWidth()
{
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GIFRegFRAME& now = LastContext(*this).FRAME;
	if (F.FBP != now.FBP || F.PSM != now.PSM || F.FBW == 0 || F.FBW >= now.FBW)
		return false;
	// Drawn at the wider width only over the same pages: whole page rows from the buffer's start
	// that make whole rows at the new width too. Any other shape would clear memory the game kept.
	const GSIntPair page = GSLocalMemory::PsmTable[F.PSM & 63].pageSize;
	const GSRect& d = drawRect;
	const u32 fbw = static_cast<u32>(F.FBW), wide = static_cast<u32>(now.FBW);
	if (d.left != 0 || d.top != 0 || d.right != static_cast<int>(fbw) * page.x || d.bottom <= 0 || d.bottom % page.y != 0)
		return false;
	// Page counts are taken before the registers change, since F refers to cached_ctx itself. A
	// PSMCT32 clear of 512 by 160 at width 8 covers 40 pages; at width 10 that makes four rows, so
	// the sprite becomes 640 by 128.
	const u32 pages = fbw * static_cast<u32>(d.bottom / page.y);
	if (pages % wide != 0)
		return false;
	SetNewFRAME(static_cast<u32>(F.FBP) * 32, wide, static_cast<u32>(F.PSM));
	SetNewZBUF(static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32, static_cast<u32>(cached_ctx.ZBUF.PSM));
	ReplaceVerticesWithSprite(GSRect{0, 0, static_cast<int>(wide) * page.x, static_cast<int>(pages / wide) * page.y}, GSIntPair{1, 1});
	return true;
}

bool GSRendererHW::TestChannelShuffle(const GSTextureCache::Target* src)
{
	bool shuffle = false;
	if (channel_shuffle || IsPossibleChannelShuffle())
	{
		shuffle = !src || (src->type == GSTextureCache::RenderTarget && GSLocalMemory::PsmTable[src->TEX0.PSM & 63].bitsPerPixel == 32) ||
				  src->has_32bit_data;
		const GIFRegTEST& test = cached_ctx.TEST;
		if (shuffle && !(test.ATE && test.ATST == ATST_NEVER && test.AFAIL == AFAIL_FB_ONLY && !test.ZTE) && index->count > 0)
		{
			// Shuffles walk strips 8 pixels wide or 2 lines high from page edges.
			const GSVertex& v = vertex->buffer[index->buffer[0]];
			const GSPsmInfo& fi = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM & 63];
			const int x = (static_cast<int>(v.X) - static_cast<int>(Ctx().XYOFFSET.OFX)) >> 4;
			const int y = (static_cast<int>(v.Y) - static_cast<int>(Ctx().XYOFFSET.OFY)) >> 4;
			// The second modulo keeps negative positions inside the page: x = -8 with a 64-pixel
			// page gives 56, which is still a multiple of 8.
			const int px = ((x % fi.pageSize.x) + fi.pageSize.x) % fi.pageSize.x;
			const int py = ((y % fi.pageSize.y) + fi.pageSize.y) % fi.pageSize.y;
			shuffle = (px % 8) == 0 && (py % 2) == 0;
		}
	}
	// The answer is kept because CanReadFrameInShader reads it, so this test has to run first. A
	// set flag also makes the next call test again without asking IsPossibleChannelShuffle.
	channel_shuffle = shuffle;
	return shuffle;
}

bool GSRendererHW::CanReadFrameInShader(const GSTextureCache::Target* rt, const GSTextureCache::Source* src, const GSRect& tr)
{
	if (GSConfig.BlendAccuracyLevel == 0 || !rt || !src)
		return false;
	const CachedContext& c = cached_ctx;
	const bool same_base = static_cast<u32>(c.FRAME.FBP) * 32 == static_cast<u32>(c.TEX0.TBP0);
	if (src->region.HasEither() && !same_base)
		return false;
	const GSVertexTrace& vt = vertexTrace;
	const float xoff = static_cast<float>(src->region.HasX() ? src->region.GetMinX() : 0);
	const float yoff = static_cast<float>(src->region.HasY() ? src->region.GetMinY() : 0);
	if (channel_shuffle)
		return true;
	// Shuffles read their strips next to what they write; a 16-bit copy is judged as any draw.
	if (shuffle_info.kind != 0 && shuffle_info.kind != 10)
		return std::floor(std::fabs(vt.min.t.y) + yoff) == std::floor(std::fabs(vt.min.p.y)) &&
			   std::fabs(std::floor(std::fabs(vt.min.t.x) + xoff) - std::floor(std::fabs(vt.min.p.x))) <= 16.0f;
	const bool overlap = GetSpriteOverlap(false) != 2;
	// Overlapping primitives need a barrier between them to see each other's pixels; without one
	// only a draw free of overlap may read the frame.
	if (!BarrierFeatures() && overlap)
		return false;
	const GIFRegCLAMP& cl = c.CLAMP;
	if (!IsWrapHarmlessForRange(cl.WMS, cl.MINU, cl.MAXU, tr.left, tr.right) || !IsWrapHarmlessForRange(cl.WMT, cl.MINV, cl.MAXV, tr.top, tr.bottom))
		return false;
	// Each pixel reads the texel at its own position: the texels lie in the target from where the texture starts.
	const float ox = static_cast<float>(texture_origin.x), oy = static_cast<float>(texture_origin.y);
	const bool one_to_one = std::fabs(vt.min.t.x + ox - vt.min.p.x) <= 1.0f && std::fabs(vt.min.t.y + oy - vt.min.p.y) <= 1.0f &&
							std::fabs(vt.max.t.x + ox - vt.max.p.x) <= 1.0f && std::fabs(vt.max.t.y + oy - vt.max.p.y) <= 1.0f;
	const int cls = PrimClass();
	if (cls == GS_SPRITE_CLASS || !overlap)
	{
		// Linear filtering mixes neighbouring texels, which a read at the pixel's own position
		// cannot supply.
		if (vt.IsOptLinear())
			return false;
		if (src->palette_texture && GSLocalMemory::PsmTable[c.TEX0.PSM & 63].bitsPerPixel < GSLocalMemory::PsmTable[rt->TEX0.PSM & 63].bitsPerPixel)
			return true;
		return one_to_one;
	}
	if (cls == GS_TRIANGLE_CLASS)
		return c.FRAME.FBMSK == 0x00FFFFFFu && one_to_one;
	return false;
}
