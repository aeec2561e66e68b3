// Blending emulation: how much of (A - B) * C + D the host blend unit does,
// how much the pixel shader does between barriers, and whether a second
// blend pass finishes it.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <array>

namespace
{
	enum : u8
	{
		OP_ADD = 0,
		OP_SUBTRACT = 1,
		OP_REV_SUBTRACT = 2,
	};
	enum : u8
	{
		SRC_COLOR = 0,
		INV_SRC_COLOR = 1,
		DST_COLOR = 2,
		INV_DST_COLOR = 3,
		SRC1_COLOR = 4,
		INV_SRC1_COLOR = 5,
		SRC_ALPHA = 6,
		INV_SRC_ALPHA = 7,
		DST_ALPHA = 8,
		INV_DST_ALPHA = 9,
		SRC1_ALPHA = 10,
		INV_SRC1_ALPHA = 11,
		CONST_COLOR = 12,
		INV_CONST_COLOR = 13,
		ONE = 14,
		ZERO = 15,
	};
	// The table below stores these flags as hex literals, so changing a value here silently
	// changes what its rows mean. One row may carry two flags: 0x8800 on row 9 is BLEND_ACCU with
	// BLEND_MIX2. BlendChoosePlace also tests several at once as 0x03F8, which is BLEND_C_CLR2_AF
	// through BLEND_C_CLR7.
	enum : u16
	{
		BLEND_NO_REC = 0x0001,
		BLEND_A_MAX = 0x0002,
		BLEND_C_CLR1 = 0x0004,
		BLEND_C_CLR2_AF = 0x0008,
		BLEND_C_CLR2_AS = 0x0010,
		BLEND_C_CLR3 = 0x0020,
		BLEND_C_CLR4 = 0x0040,
		BLEND_C_CLR5 = 0x0080,
		BLEND_C_CLR6 = 0x0100,
		BLEND_C_CLR7 = 0x0200,
		BLEND_MIX1 = 0x0400,
		BLEND_MIX2 = 0x0800,
		BLEND_MIX3 = 0x1000,
		BLEND_HW_CLR = 0x2000,
		BLEND_CD_FREE = 0x4000,
		BLEND_ACCU = 0x8000,
	};

	// These numbers are the register's own encoding and also the digits of the table index. (Cs -
	// Cd) * As + Cd gives 0 * 27 + 1 * 9 + 0 * 3 + 1 = 10, the row with SRC1_COLOR and
	// INV_SRC1_COLOR.
	constexpr u32 kCs = 0, kCd = 1, kZero = 2;
	constexpr u32 kAs = 0, kAd = 1, kFix = 2;

	// Indexed by A * 27 + B * 9 + C * 3 + D.
	constexpr std::array<GSRendererHW::BlendEntry, 81> kBlendTable = {{
		{0x4000, OP_ADD, ONE, ZERO}, // 0
		{0x0001, OP_ADD, ZERO, ONE}, // 1
		{0x4000, OP_ADD, ZERO, ZERO}, // 2
		{0x4000, OP_ADD, ONE, ZERO}, // 3
		{0x0001, OP_ADD, ZERO, ONE}, // 4
		{0x4000, OP_ADD, ZERO, ZERO}, // 5
		{0x4000, OP_ADD, ONE, ZERO}, // 6
		{0x0001, OP_ADD, ZERO, ONE}, // 7
		{0x4000, OP_ADD, ZERO, ZERO}, // 8
		{0x8800, OP_SUBTRACT, ONE, SRC1_COLOR}, // 9
		{0x0400, OP_ADD, SRC1_COLOR, INV_SRC1_COLOR}, // 10
		{0x0400, OP_SUBTRACT, SRC1_COLOR, SRC1_COLOR}, // 11
		{0x8000, OP_SUBTRACT, ONE, DST_ALPHA}, // 12
		{0x0000, OP_ADD, DST_ALPHA, INV_DST_ALPHA}, // 13
		{0x0020, OP_SUBTRACT, DST_ALPHA, DST_ALPHA}, // 14
		{0x8800, OP_SUBTRACT, ONE, CONST_COLOR}, // 15
		{0x0400, OP_ADD, CONST_COLOR, INV_CONST_COLOR}, // 16
		{0x0400, OP_SUBTRACT, CONST_COLOR, CONST_COLOR}, // 17
		{0x4000, OP_ADD, ONE, ZERO}, // 18
		{0x2000, OP_ADD, SRC1_COLOR, ONE}, // 19
		{0x4000, OP_ADD, SRC1_COLOR, ZERO}, // 20
		{0x8100, OP_ADD, ONE, ZERO}, // 21
		{0x0008, OP_ADD, DST_ALPHA, ONE}, // 22
		{0x0008, OP_ADD, DST_ALPHA, ZERO}, // 23
		{0x4000, OP_ADD, ONE, ZERO}, // 24
		{0x2000, OP_ADD, CONST_COLOR, ONE}, // 25
		{0x4000, OP_ADD, CONST_COLOR, ZERO}, // 26
		{0x1000, OP_ADD, INV_SRC1_COLOR, SRC1_COLOR}, // 27
		{0x8400, OP_REV_SUBTRACT, SRC1_COLOR, ONE}, // 28
		{0x0400, OP_REV_SUBTRACT, SRC1_COLOR, SRC1_COLOR}, // 29
		{0x0000, OP_ADD, INV_DST_ALPHA, DST_ALPHA}, // 30
		{0x8000, OP_REV_SUBTRACT, DST_ALPHA, ONE}, // 31
		{0x0020, OP_REV_SUBTRACT, DST_ALPHA, DST_ALPHA}, // 32
		{0x1000, OP_ADD, INV_CONST_COLOR, CONST_COLOR}, // 33
		{0x8400, OP_REV_SUBTRACT, CONST_COLOR, ONE}, // 34
		{0x0400, OP_REV_SUBTRACT, CONST_COLOR, CONST_COLOR}, // 35
		{0x4000, OP_ADD, ONE, ZERO}, // 36
		{0x0001, OP_ADD, ZERO, ONE}, // 37
		{0x4000, OP_ADD, ZERO, ZERO}, // 38
		{0x4000, OP_ADD, ONE, ZERO}, // 39
		{0x0001, OP_ADD, ZERO, ONE}, // 40
		{0x4000, OP_ADD, ZERO, ZERO}, // 41
		{0x4000, OP_ADD, ONE, ZERO}, // 42
		{0x0001, OP_ADD, ZERO, ONE}, // 43
		{0x4000, OP_ADD, ZERO, ZERO}, // 44
		{0x0010, OP_ADD, ONE, SRC1_COLOR}, // 45
		{0x0002, OP_ADD, DST_COLOR, SRC1_COLOR}, // 46
		{0x0004, OP_ADD, DST_COLOR, SRC1_COLOR}, // 47
		{0x0040, OP_ADD, ONE, DST_ALPHA}, // 48
		{0x0002, OP_ADD, DST_COLOR, DST_ALPHA}, // 49
		{0x0020, OP_ADD, ZERO, DST_ALPHA}, // 50
		{0x0010, OP_ADD, ONE, CONST_COLOR}, // 51
		{0x0002, OP_ADD, DST_COLOR, CONST_COLOR}, // 52
		{0x0004, OP_ADD, DST_COLOR, CONST_COLOR}, // 53
		{0x4000, OP_ADD, INV_SRC1_COLOR, ZERO}, // 54
		{0x2000, OP_REV_SUBTRACT, SRC1_COLOR, ONE}, // 55
		{0x4000, OP_REV_SUBTRACT, SRC1_COLOR, ZERO}, // 56
		{0x0200, OP_ADD, INV_DST_ALPHA, ZERO}, // 57
		{0x0008, OP_REV_SUBTRACT, DST_ALPHA, ONE}, // 58
		{0x0000, OP_REV_SUBTRACT, DST_ALPHA, ZERO}, // 59
		{0x4000, OP_ADD, INV_CONST_COLOR, ZERO}, // 60
		{0x2000, OP_REV_SUBTRACT, CONST_COLOR, ONE}, // 61
		{0x4000, OP_REV_SUBTRACT, CONST_COLOR, ZERO}, // 62
		{0x0010, OP_SUBTRACT, ONE, SRC1_COLOR}, // 63
		{0x0000, OP_ADD, ZERO, INV_SRC1_COLOR}, // 64
		{0x0000, OP_SUBTRACT, ZERO, SRC1_COLOR}, // 65
		{0x0040, OP_SUBTRACT, ONE, DST_ALPHA}, // 66
		{0x0080, OP_ADD, ZERO, INV_DST_ALPHA}, // 67
		{0x0000, OP_SUBTRACT, ZERO, DST_ALPHA}, // 68
		{0x0010, OP_SUBTRACT, ONE, CONST_COLOR}, // 69
		{0x0000, OP_ADD, ZERO, INV_CONST_COLOR}, // 70
		{0x0000, OP_SUBTRACT, ZERO, CONST_COLOR}, // 71
		{0x4000, OP_ADD, ONE, ZERO}, // 72
		{0x0001, OP_ADD, ZERO, ONE}, // 73
		{0x4000, OP_ADD, ZERO, ZERO}, // 74
		{0x4000, OP_ADD, ONE, ZERO}, // 75
		{0x0001, OP_ADD, ZERO, ONE}, // 76
		{0x4000, OP_ADD, ZERO, ZERO}, // 77
		{0x4000, OP_ADD, ONE, ZERO}, // 78
		{0x0001, OP_ADD, ZERO, ONE}, // 79
		{0x4000, OP_ADD, ZERO, ZERO}, // 80
	}};

	bool ReadsSecondOutput(u8 f) { return f == SRC1_COLOR || f == INV_SRC1_COLOR || f == SRC1_ALPHA || f == INV_SRC1_ALPHA; }

	// Packs one host blend state: enable in bit 0, constant use in bit 1, the operation from bit
	// 2, then four bits for each factor from bit 8. ADD with ONE, ONE for colour and ONE, ZERO for
	// alpha packs to 0xFEEE01. BlendOnHost writes some keys as literals in this layout, so the two
	// must change together.
	u32 BlendKey(bool enable, bool constant, u8 op, u8 src, u8 dst, u8 srcA, u8 dstA)
	{
		return (enable ? 1u : 0u) | (constant ? 2u : 0u) | (static_cast<u32>(op) << 2) | (static_cast<u32>(src) << 8) |
			   (static_cast<u32>(dst) << 12) | (static_cast<u32>(srcA) << 16) | (static_cast<u32>(dstA) << 20);
	}
	u8 KeyOp(u32 key) { return static_cast<u8>((key >> 2) & 0x3F); }
	u8 KeySrc(u32 key) { return static_cast<u8>((key >> 8) & 0xF); }
	u8 KeyDst(u32 key) { return static_cast<u8>((key >> 12) & 0xF); }
} // namespace

const GSRendererHW::BlendEntry& GSRendererHW::GetBlendEntry(u32 index)
{
	// The modulo keeps an index of 81 or more inside the table: 81 returns row 0 again.
	return kBlendTable[index % kBlendTable.size()];
}

bool GSRendererHW::CanCorrectTargetAlpha(const GSTextureCache::Target* rt)
{
	// Corrected alpha holds 0..128: what the target holds and what the draw may
	// write must both fit. 24-bit frames read Ad as one, 16-bit ones hold a bit.
	if (!rt || rt->type != GSTextureCache::RenderTarget || !rt->texture)
		return false;
	const auto& p = GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM];
	if (p.formatClass != 0 || p.bitsPerPixel != 32 || alpha_ranges.before_max > 128)
		return false;
	if (!AlphaWritten())
		return true;
	// A mask that keeps some alpha bits and writes others can join two values that each fit into
	// one that does not: a kept 0x7F and a written 0x80 make 0xFF.
	if (draw_config.ps.fbmask && cb_ps.FbMask[3] != 0 && cb_ps.FbMask[3] != 255)
		return false;
	s32 amax = GetDrawAlphaRange().max;
	// FBA sets the top bit of the alpha written, so a maximum of 0 becomes 128 and still fits,
	// while a maximum of 1 becomes 129 and does not.
	if (currentContext->FBA.FBA)
		amax |= 0x80;
	return amax <= 128;
}

// The steps run in a fixed order. BlendWrapColours and BlendPabe may still move the blend between
// host and shader by editing place, so the branch that picks BlendOnHost or BlendInShader has to
// come after both. The two early returns skip BlendFinish, as no blend is left for it to adjust.
void GSRendererHW::SetupBlending(int rt_amin, int rt_amax, GSDateSelection& date, bool has_rt, bool rta_allowed, bool& rta_corrected,
	GSTextureCache::Target* rt)
{
	const BlendTarget target{rt_amin, rt_amax, has_rt, rta_allowed, rt};
	BlendSelection sel;
	if (!BlendSelectors(target, rta_corrected, sel))
		return;
	BlendPlace place = BlendChoosePlace(sel, rta_corrected);
	BlendWrapColours(sel, place);
	BlendPabe(sel, place);
	if (BlendChangesNothing(sel, place.dither, target, date, rta_corrected))
		return;
	if (!place.sw && !place.bmix)
		BlendOnHost(sel, place, target, rta_corrected);
	else
		BlendInShader(sel, place);
	BlendFinish(place.sw, date);
}

// Reduces the registers and the known alpha ranges to the simplest equal formula and picks its
// table row. Returns false, with host blending reset, when the source is written as it is or no
// colour is written. Alpha values are in GS units, where 128 stands for one.
bool GSRendererHW::BlendSelectors(const BlendTarget& target, bool rta_corrected, BlendSelection& sel)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = cfg.ps;
	const GIFRegALPHA& ALPHA = Ctx().ALPHA;
	sel.pabe = currentEnv->PABE.PABE;
	sel.colclamp = currentEnv->COLCLAMP.CLAMP;
	sel.alpha = GetDrawAlphaRange();
	const GSVertexTrace::MinMax& alpha = sel.alpha;
	const u32 fpsm = cached_ctx.FRAME.PSM;
	sel.fclass = GSLocalMemory::PsmTable[fpsm].formatClass;
	// A 16-bit frame keeps five bits a channel, so masking the top five bits of each already stops
	// every colour write.
	const u32 rgbMask = sel.fclass == 2 ? 0x00F8F8F8u : 0x00FFFFFFu;
	sel.level = GSConfig.BlendAccuracyLevel;

	// 1. Blends that change nothing.
	if ((sel.pabe && alpha.max < 128) || (sel.pabe && alpha.max == 128 && ALPHA.A == kCs && ALPHA.B == kCd && ALPHA.C == kAs && ALPHA.D == kCd) ||
		((!Prim().ABE || (cached_ctx.FRAME.FBMSK & rgbMask) == rgbMask) && !UsesCoverageAlpha()))
	{
		cfg.blend = GSDrawConfig::BlendState();
		return false;
	}

	// 2, 3. The selectors, with a source colour known to be black dropped.
	u32 A = ALPHA.A, B = ALPHA.B, C = ALPHA.C, D = ALPHA.D;
	int fix = ALPHA.FIX;
	const bool tme = Prim().TME;
	const u32 tfx = cached_ctx.TEX0.TFX;
	const bool fogAdds = Prim().FGE && (currentEnv->FOGCOL.U64 & 0xFFFFFF) != 0;
	// A vertex colour of zero makes the source black only if nothing is added later. Decal takes
	// the texture's colour, fog may add its own, and the texture functions other than modulate
	// need the vertex alpha to be zero as well.
	const GSVertexTrace::ColorRange& cmax = vertexTrace.max.c;
	if ((!tme || tfx != TFX_DECAL) && !fogAdds && cmax.r == 0 && cmax.g == 0 && cmax.b == 0 && (!tme || tfx == TFX_MODULATE || cmax.a == 0))
	{
		A = A == kCs ? kZero : A;
		B = B == kCs ? kZero : B;
		D = D == kCs ? kZero : D;
	}

	// 4. Constant C.
	const bool has_rt = target.has_rt;
	// A C with one known value becomes FIX, so the tests below and the host constant can treat it
	// as a number. A target whose alpha is 128 everywhere gives fix = 128, which sets cOne and may
	// remove the multiplication altogether.
	if (C == kAd && has_rt && target.amin == target.amax)
	{
		C = kFix;
		fix = target.amin;
	}
	else if (C == kAd && sel.fclass == 1)
	{
		C = kFix;
		fix = 128;
	}
	else if (C == kAs && alpha.min == alpha.max)
	{
		C = kFix;
		fix = alpha.min;
	}
	sel.asMaxAbove = C == kAs && alpha.max > 128;
	sel.fixAbove = C == kFix && fix > 128;
	sel.cAbove1 = sel.fixAbove || (C == kAs && alpha.min > 128);
	sel.cOne = (C == kFix && fix == 128) || (C == kAs && alpha.min == 128 && alpha.max == 128);
	const bool cZero = (C == kFix && fix == 0) || (C == kAs && alpha.max == 0);
	sel.cAtMost1 = (C == kFix && fix <= 128) || (C == kAs && alpha.max <= 128) || (C == kAd && has_rt && target.amax <= 128);
	sel.adMinAbove = C == kAd && has_rt && target.amin >= 129;
	// With no target the alpha range is unknown and counts as above one. sel.cAtMost1 is cautious
	// the other way and stays false for Ad without a target.
	sel.adMaxAbove = C == kAd && (!has_rt || target.amax > 128);
	sel.adPlain = C == kAd && !target.rta_allowed && !rta_corrected;

	// 5. Simplifications.
	if (A == B)
	{
		// The product is zero, leaving D alone. C is cleared too, so the formula lands on rows 0
		// to 2.
		A = B = C = 0;
	}
	else if (B == D && sel.cOne)
	{
		// With C at one, (A - B) * 1 + B is just A.
		D = A;
		A = B = C = 0;
	}
	else if (cZero)
	{
		A = B = 0;
	}
	else if (sel.colclamp && A == kZero && (D == kZero || (B == D && (sel.cAbove1 || sel.adMinAbove))))
	{
		// The result cannot rise above zero, so clamping makes it black. For B = D = 100 and C =
		// 200, 100 - 100 * 200 / 128 is about -56. Without COLCLAMP that value would wrap instead,
		// hence the test for it.
		A = B = C = 0;
		D = kZero;
	}
	saved_blend_selector = A | (B << 2) | (C << 4) | (D << 6);
	saved_blend_fix = static_cast<u8>(fix);

	// 6. A destination alpha that this draw does not write is read in the shader.
	u32 lookupC = C;
	if (C == kAd && !AlphaWritten() && (sel.level >= 1 || !sel.colclamp || cfg.require_one_barrier))
	{
		cfg.require_one_barrier = true;
		ps.a_masked = 1;
		// The row is looked up as if C were As, because the shader now supplies the alpha through
		// its second output, while sel.C stays kAd for the shader's own selector. (Cs - Cd) * Ad +
		// Cd thus uses row 10 instead of row 13, whose factors read the target's alpha on the
		// host.
		lookupC = kAs;
		sel.maskedDa = true;
	}

	// 7.
	sel.A = A;
	sel.B = B;
	sel.C = C;
	sel.D = D;
	sel.fix = fix;
	sel.entry = &kBlendTable[A * 27 + B * 9 + lookupC * 3 + D];
	sel.flags = sel.entry->flags;
	return true;
}

// Decides between four outcomes. With sw alone the shader does the whole blend; with sw and mix it
// computes the part without Cd and the host adds or subtracts Cd. With bmix alone the shader
// prepares the source and the host still scales Cd. With none set BlendOnHost does it, perhaps in
// two passes.
GSRendererHW::BlendPlace GSRendererHW::BlendChoosePlace(const BlendSelection& sel, bool rta_corrected)
{
	const GSDrawConfig& cfg = draw_config;
	const GSDrawConfig::PSSelector& ps = draw_config.ps;
	const GSDevice::FeatureSupport& feat = g_gs_device->Features();
	const u32 A = sel.A, B = sel.B, C = sel.C, D = sel.D;
	const u16 flags = sel.flags;
	const u32 level = sel.level;
	BlendPlace p;
	// 8. Where the blend happens.
	p.noOverlap = !prims_overlap;
	p.barrier = BarrierFeatures();
	p.dither = ps.dither != 0;
	// The draw reads the frame already for another reason, so blending in the shader costs no
	// further barrier.
	p.already = (p.barrier && cfg.require_full_barrier) || (cfg.require_one_barrier && (p.noOverlap || channel_shuffle)) || ps.shuffle ||
				(p.noOverlap && ps.tex_is_fb);
	bool mix = (flags & BLEND_HW_CLR) || (sel.cOne && A != D && sel.entry->dst != ZERO);
	// The lerp forms need the shader only where C may exceed 1; below that the host factors are exact.
	const bool cMayExceed1 = sel.fixAbove || sel.asMaxAbove || sel.adMaxAbove;
	bool bmix = sel.colclamp && ((cMayExceed1 && ((flags & BLEND_MIX1) && !(D == B && sel.cAbove1))) || (flags & BLEND_MIX2) ||
									(cMayExceed1 && (flags & BLEND_MIX3)));
	// Two host passes stand in for shader blending only where the device lacks texture barriers
	// and no primitives overlap. With overlap, the second pass would work on pixels that later
	// primitives of the first pass had already changed.
	p.accurateColclip = !feat.texture_barrier && p.noOverlap && level >= 1 && sel.colclamp;
	p.hwOver = p.accurateColclip && (flags & BLEND_MIX1) && D == B && !p.dither && sel.cAbove1;
	p.hwOver2 = p.accurateColclip && (flags & BLEND_MIX3) && !p.dither && sel.cAbove1;
	p.hwZero = p.accurateColclip && (flags & BLEND_MIX1) && D == kZero && (sel.cAbove1 || sel.asMaxAbove);
	const bool hostPass = p.hwOver || p.hwOver2 || p.hwZero;
	bool needsCd = false;
	if (!(prims_overlap && !p.barrier))
	{
		if (flags & BLEND_ACCU)
			needsCd = true;
		else if ((sel.maskedDa || cfg.require_one_barrier) && (p.noOverlap || feat.framebuffer_fetch))
			needsCd = true;
		else if (p.noOverlap && !(hostPass || (flags & 0x03F8)))
			needsCd = (!(flags & BLEND_C_CLR1) && (sel.fixAbove || sel.asMaxAbove)) || (C == kAd && !rta_corrected);
	}

	bool sw = false;
	const bool reach = p.noOverlap || p.barrier;
	// The second host pass is exact where a blend mix clamps C to one.
	bmix = bmix && !hostPass;
	if (level == 0)
	{
		mix = false;
	}
	else
	{
		// A BLEND_CD_FREE formula has no Cd in it, so the shader can do it without reading the
		// frame. Higher accuracy levels then widen the set of draws worth a read, and the reach
		// test limits them to draws without overlap or devices with barriers.
		sw = mix || (flags & BLEND_CD_FREE) || p.already || needsCd;
		if (level >= 2 && p.barrier && PrimClass() == GS_SPRITE_CLASS && GetDrawListSize() < 100)
			sw = true;
		// The host unit reads Ad in 255ths, right only from a target holding
		// alpha corrected; one that cannot (alpha above 0x80, or correction
		// not allowed) leaves Ad to the shader wherever it can read the frame
		// and no second host pass does it.
		if ((reach || feat.framebuffer_fetch) && !p.accurateColclip && C == kAd && !sel.maskedDa && !rta_corrected && (sel.adMaxAbove || sel.adPlain))
			sw = true;
		if (level >= 3 && reach && (sel.adMaxAbove || sel.adPlain || (A != B && sel.fixAbove)))
			sw = true;
		if (level >= 4 && reach && A != B && sel.asMaxAbove)
			sw = true;
		if (level >= 5 && reach)
			sw = true;
		if (sw)
			bmix = false;
		// The split saves a read of the frame, so it is dropped when the frame is read anyway. At
		// level 5 with barriers it survives only for format class 0.
		mix = sw && mix && !p.already && (level < 5 || !p.barrier || sel.fclass == 0);
	}
	// The GS dithers the whole sum: a Cd the blend unit adds after the shader
	// would lose the negative steps (and a factor would scale them), so a
	// dithered blend that reads the frame is done whole in the shader.
	if (level >= 1 && p.dither && (mix || !(sw || bmix)) && !(flags & BLEND_CD_FREE) && (reach || feat.framebuffer_fetch))
	{
		sw = true;
		mix = bmix = false;
	}
	const bool forceFull = (feat.framebuffer_fetch && (sel.maskedDa || cfg.require_one_barrier || cfg.require_full_barrier)) ||
						   (AsksForSoftwareDepth(ps) && !feat.depth_feedback) || GSConfig.ForceShaderBlending;
	if (forceFull || (flags & BLEND_CD_FREE))
	{
		// This applies at level 0 too, where the branch above left sw false. A forced full shader
		// blend also drops both mixes, while a BLEND_CD_FREE one leaves them as they were.
		sw = true;
		if (forceFull)
			mix = bmix = false;
	}
	p.mix = mix;
	p.bmix = bmix;
	p.sw = sw;
	return p;
}

void GSRendererHW::BlendWrapColours(const BlendSelection& sel, BlendPlace& place)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	const GSDevice::FeatureSupport& feat = g_gs_device->Features();
	const u32 A = sel.A, B = sel.B, D = sel.D;
	const u16 flags = sel.flags;
	// 9. Results that wrap instead of clamping.
	using CM = GSDrawConfig::ColClipMode;
	if (sel.colclamp)
		return;
	// Earlier draws' sums may still be in the device's colour-clip texture;
	// one of another size cannot take this draw.
	if (g_gs_device->GetColorClipTexture() && cfg.rt && g_gs_device->GetColorClipTexture()->GetSize() != cfg.rt->GetSize())
		g_gs_device->ResolveColorClipInto(cfg.rt, draw_config.colclip_update_area);
	const bool held = g_gs_device->GetColorClipTexture() != nullptr;
	const bool nextBlends = NextDrawBlendsIntoFrame();
	// The modes of a draw going on in a held texture, and of one starting it.
	const CM heldMode = held ? (nextBlends ? CM::NoModify : CM::ResolveOnly) : CM::NoModify;
	// A run of wrapping draws converts on its first draw, leaves the texture alone in between and
	// resolves on its last. A single draw with no follower does both. Here held is read after the
	// resolve for a size mismatch, so it reflects what the device still has.
	const CM hwMode = held ? heldMode : (nextBlends ? CM::ConvertOnly : CM::ConvertAndResolve);
	const bool cdMul = (A == kCd && B == kZero && D == kZero) || (A == kZero && B == kCd && D == kCd);
	// A mix of Cs and Cd with C at most one stays between the two, so there is nothing to wrap and
	// the host can do it. Cs = 200, Cd = 100 and C = 64 give 150.
	const bool lerp = ((A == kCs && B == kCd && D == kCd) || (flags & BLEND_MIX3)) && sel.cAtMost1;
	if (((flags & BLEND_NO_REC) && !place.dither) || ((cdMul || lerp) && !place.already && !place.dither))
	{
		place.sw = place.mix = place.bmix = false;
		cfg.colclip_mode = heldMode;
	}
	else if (!held && (feat.framebuffer_fetch || place.noOverlap || (flags & BLEND_CD_FREE)))
	{
		// The shader can wrap the finished sum itself when it sees the final Cd, through
		// framebuffer fetch or because no primitives overlap, or when the formula has no Cd. With
		// a texture already held this is not taken, as the current sums are there and not in the
		// target.
		ps.colclip = 1;
		place.sw = true;
		place.mix = place.bmix = false;
		cfg.colclip_mode = CM::NoModify;
	}
	else if (place.sw && !place.mix)
	{
		ps.colclip = 1;
		cfg.colclip_mode = heldMode;
	}
	else
	{
		// Here the host still adds part of the sum after the shader, so the shader cannot wrap it.
		// The unwrapped sums are kept in the device's colour-clip texture and wrapped at the
		// resolve.
		ps.colclip_hw = 1;
		cfg.colclip_mode = hwMode;
	}
	// ResolveHeldColorClip finds the target again from this copy, since the frame register may
	// have moved on by then.
	cfg.colclip_frame = cached_ctx.FRAME;
}

void GSRendererHW::BlendPabe(const BlendSelection& sel, BlendPlace& place)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	using CM = GSDrawConfig::ColClipMode;
	// 10. PABE writes sources of alpha below 128 unblended; a blend mix is
	// shader blending too.
	if (!sel.pabe || sel.alpha.min >= 128 || !(place.sw || place.bmix))
		return;
	// The split can stay: BlendInShader gives Cd the factor SRC1_COLOR, so the shader can drop Cd
	// for a pixel that must go unblended. A reverse subtract cannot be handled this way, because
	// the source itself would be subtracted.
	if (place.mix && sel.entry->op != OP_REV_SUBTRACT)
	{
		ps.pabe = 1;
	}
	else if (place.barrier || place.noOverlap)
	{
		// Primitives side by side read the target once, from a copy where
		// the device has no barriers.
		ps.pabe = 1;
		if (ps.colclip_hw)
		{
			// The blend is now whole in the shader, so wrapping moves there as well. Sums still
			// held in the texture must reach the target first, or the shader would read an old Cd.
			ps.colclip_hw = 0;
			ps.colclip = 1;
			cfg.colclip_mode = g_gs_device->GetColorClipTexture() ? CM::EarlyResolve : CM::NoModify;
		}
		place.sw = true;
		place.mix = place.bmix = false;
	}
}

// Handles formulas that come out as Cd: colour writes are masked off and true tells SetupBlending
// to stop. A dithered draw is excluded because the dither would still alter the colour.
bool GSRendererHW::BlendChangesNothing(const BlendSelection& sel, bool dither, const BlendTarget& target, const GSDateSelection& date,
	bool& rta_corrected)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	// 11. The blend changes nothing.
	if (!(sel.flags & BLEND_NO_REC) || dither)
		return false;
	// The draw writes every pixel of the target's valid area, alpha included.
	auto replacesTargetAlpha = [&](const GSTextureCache::Target* t) {
		const GSRect& v = t->valid_rect;
		const GIFRegTEST& test = cached_ctx.TEST;
		const bool alphaAlwaysWritten = !test.ATE || test.ATST == ATST_ALWAYS || test.AFAIL == AFAIL_FB_ONLY;
		// One pixel left unwritten would keep plain alpha in a target marked as corrected. Hence
		// the draw must cover the valid area without gaps, and no destination alpha, alpha or
		// depth test may reject a pixel's alpha.
		return gapCoverage == 3 && v.left >= drawRect.left && v.top >= drawRect.top && v.right <= drawRect.right && v.bottom <= drawRect.bottom &&
			   !date.date && !date.date_one && !date.date_barrier && !date.date_primid && alphaAlwaysWritten && IsDepthAlwaysPassing();
	};
	cfg.blend = GSDrawConfig::BlendState();
	ps.blend_a = ps.blend_b = ps.blend_c = ps.blend_d = 0;
	cfg.colormask.wr = cfg.colormask.wg = cfg.colormask.wb = 0;
	// Only alpha is written: a draw replacing all of it may write it corrected.
	GSTextureCache::Target* const rt = target.rt;
	if (target.rta_allowed && rt && !rta_corrected && AlphaWritten() && replacesTargetAlpha(rt))
		rta_corrected = rt->alpha_corrected = true;
	return true;
}

void GSRendererHW::BlendOnHost(const BlendSelection& sel, const BlendPlace& place, const BlendTarget& target, bool& rta_corrected)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	const BlendEntry& entry = *sel.entry;
	const u16 flags = sel.flags;
	const bool fixConst = sel.C == kFix;
	// C as the host pass takes it: one form reads a constant instead.
	u32 C = sel.C;
	u8 op = entry.op;
	// 12. The host blend unit does it all, perhaps with a second pass.
	ps.blend_a = ps.blend_b = ps.blend_d = 0;
	ps.blend_c = C;
	// The host reads Ad in 255ths; held corrected, 255 is the GS's 128.
	// The target is converted even when this draw covers it: the blend
	// still reads the alpha held before the draw.
	GSTextureCache::Target* const rt = target.rt;
	if (target.rta_allowed && rt && !rta_corrected && C == kAd && !sel.maskedDa && !(flags & BLEND_ACCU))
	{
		// The correction can give the target another texture. A draw that samples its own target
		// must follow to the new one, so the old pointer is kept for the comparison.
		GSTexture* const before = rt->texture;
		if (rt->RTACorrect())
		{
			rta_corrected = true;
			cfg.rt = rt->texture;
			if (cfg.tex == before)
				cfg.tex = rt->texture;
		}
	}
	ps.rta_correction = rta_corrected;
	u8 src = entry.src, dst = entry.dst;
	GSDrawConfig::BlendMultiPass& mp = cfg.blend_multi_pass;
	bool multi = false;
	u8 cst = static_cast<u8>(sel.fix);
	auto sourceForm = [&] {
		mp.blend.key = BlendKey(true, false, entry.op, entry.src, ONE, ONE, ZERO);
		multi = true;
	};
	const bool cAboveLimit = sel.fixAbove || sel.asMaxAbove;
	const bool gate = cAboveLimit || sel.adPlain;
	if (place.accurateColclip)
	{
		if (place.hwZero)
		{
			// Decoded by BlendKey's layout, both keys add source * DST_COLOR to the frame times C.
			// C comes from the constant in 0xFEC203 and from the shader's second output in
			// 0xFE4201.
			mp.blend.key = fixConst ? 0xFEC203u : 0xFE4201u;
			mp.blend.constant = cst;
			mp.blend_hw = 2;
			multi = true;
			src = ONE;
			dst = ONE;
		}
		else if (place.hwOver || place.hwOver2)
		{
			ps.blend_hw = place.hwOver ? 5 : 6;
			mp.blend.key = (static_cast<u32>(entry.op) * 4 + 1) | 0x00FEE200u;
			mp.blend_hw = 1;
			multi = true;
			src = ONE;
			dst = SRC1_COLOR;
			op = place.hwOver ? OP_SUBTRACT : OP_REV_SUBTRACT;
		}
		else if ((flags & BLEND_A_MAX) && gate)
		{
			ps.blend_hw = 4;
			sourceForm();
			mp.blend_hw = 1;
			dst = C == kAd ? DST_ALPHA : SRC1_COLOR;
		}
		else if ((flags & BLEND_C_CLR2_AF) && sel.adPlain)
		{
			sourceForm();
			mp.blend_hw = 0;
		}
		else if ((flags & BLEND_C_CLR2_AS) && cAboveLimit)
		{
			ps.blend_hw = 2;
			sourceForm();
			mp.blend_hw = 0;
			// The first pass no longer outputs the plain source colour, so dithering moves to the
			// second, which adds it. Mode 2 with ps.dither at 1 gives 2, and a draw without dither
			// gives 0.
			mp.dither = static_cast<u8>((GSConfig.DitheringMode * ps.dither) % 4);
			ps.dither = 0;
			src = DST_COLOR;
			dst = fixConst ? CONST_COLOR : SRC1_COLOR;
			op = OP_ADD;
		}
		else if ((flags & (BLEND_C_CLR3 | BLEND_C_CLR4 | BLEND_C_CLR5)) && sel.adPlain)
		{
			mp.blend.key = 0xFEE201u;
			mp.blend_hw = 1;
			multi = true;
			if (flags & BLEND_C_CLR4)
			{
				// With 128 as one, 64 halves the source. That matches an Ad of 128, which the host
				// reads as 128 / 255, about a half, and the second pass then scales the sum back
				// up.
				src = CONST_COLOR;
				C = kFix;
				cst = 64;
			}
			else if (flags & BLEND_C_CLR5)
			{
				ps.blend_hw = 4;
				src = DST_COLOR;
				dst = DST_ALPHA;
				op = OP_SUBTRACT;
			}
		}
		else if (flags & BLEND_C_CLR6)
		{
			mp.blend.key = (static_cast<u32>(entry.op) * 4 + 1) | 0x00FEE800u;
			mp.blend_hw = 3;
			multi = true;
		}
		else if ((flags & BLEND_C_CLR7) && sel.adPlain)
		{
			mp.blend.key = 0xFEE809u;
			multi = true;
		}
	}
	if (multi)
	{
		mp.enable = true;
		const u32 k = mp.blend.key;
		mp.no_color1 = !(ReadsSecondOutput(KeySrc(k)) || ReadsSecondOutput(KeyDst(k)));
	}
	else if (flags & BLEND_A_MAX)
		ps.blend_hw = 1;
	else if (flags & BLEND_C_CLR1)
		ps.blend_hw = 2;
	else if ((flags & BLEND_C_CLR2_AF) && sel.adPlain)
		ps.blend_hw = 3;
	const bool cIsFix = C == kFix;
	// The shader gets FIX as a float because it may exceed one: 192 becomes 1.5.
	if (cIsFix && (ps.blend_hw == 2 || ps.blend_hw == 4 || ps.blend_hw == 5 || ps.blend_hw == 6 || (multi && mp.blend_hw == 2)))
		cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(sel.fix) / 128.0f;
	// With a second pass, the first uses ZERO, ONE for alpha and leaves the target's alpha alone.
	// The second pass writes it with ONE, ZERO. Writing it in the first pass would change the Ad
	// that the second may still read as a factor.
	cfg.blend.key = BlendKey(true, cIsFix, op, src, dst, multi ? ZERO : ONE, multi ? ONE : ZERO);
	cfg.blend.constant = cst;
	if (ReadsSecondOutput(src) || ReadsSecondOutput(dst))
		ps.no_color1 = 0;
}

void GSRendererHW::BlendInShader(const BlendSelection& sel, const BlendPlace& place)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	const BlendEntry& entry = *sel.entry;
	const u16 flags = sel.flags;
	const bool fixConst = sel.C == kFix;
	// The selectors the shader computes, once the host unit took its share.
	u32 A = sel.A, B = sel.B, C = sel.C, D = sel.D;
	// 13. The shader blends.
	if (C == kFix)
		cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(sel.fix) / 128.0f;
	if (place.mix)
	{
		cfg.blend.key = BlendKey(true, false, entry.op, ONE, ONE, ONE, ZERO);
		// The host handles Cd, so it becomes zero in the shader's formula. For Cs * As + Cd the
		// shader outputs Cs * As and the host adds Cd with ONE, ONE.
		A = A == kCd ? kZero : A;
		B = B == kCd ? kZero : B;
		D = D == kCd ? kZero : D;
		if (A == kZero)
		{
			A = D;
			D = kZero;
		}
		// For Cd - Cs * As the shader would now output -(Cs * As). The colour-clip texture can
		// take that negative term, so the host adds it. An ordinary target would clamp it to zero,
		// so the shader outputs Cs * As and the host subtracts.
		if (entry.op == OP_REV_SUBTRACT)
		{
			if (ps.colclip_hw)
				cfg.blend.key = BlendKey(true, false, OP_ADD, ONE, ONE, ONE, ZERO);
			else
			{
				A = B;
				B = kZero;
			}
		}
		else if (ps.pabe)
		{
			cfg.blend.key = BlendKey(true, false, entry.op, ONE, SRC1_COLOR, ONE, ZERO);
		}
		if (ps.pabe)
			ps.no_color1 = 0;
	}
	else if (place.bmix)
	{
		if (place.dither)
		{
			const bool lerpPair = (A == kCs && B == kCd) || (A == kCd && B == kCs);
			ps.dither = lerpPair ? 1 : 0;
			ps.dither_adjust = lerpPair ? 1 : 0;
		}
		u8 dst = entry.dst;
		u8 bop = entry.op;
		if (flags & BLEND_MIX1)
		{
			// With C at 1.5 the factor 1 - C is -0.5, which a host factor cannot hold. The term is
			// turned into a subtraction with a positive factor from the shader's second output.
			if (D == B && (sel.cAbove1 || sel.adMinAbove || sel.fixAbove))
			{
				ps.blend_hw = 1;
				dst = SRC1_COLOR;
				bop = OP_SUBTRACT;
			}
			else if (A == D)
			{
				ps.blend_hw = 2;
			}
			A = kCs;
			B = kZero;
			C = kAs;
			D = kZero;
		}
		else if (flags & BLEND_MIX2)
		{
			ps.blend_hw = 3;
			dst = SRC1_COLOR;
			A = kCs;
			B = kZero;
			D = kCs;
		}
		else
		{
			// The shader computes (0 - Cs) * C + Cs, which is Cs * (1 - C), and the host adds Cd *
			// C.
			A = kZero;
			B = kCs;
			D = kCs;
		}
		cfg.blend.key = BlendKey(true, fixConst, bop, ONE, dst, ONE, ZERO);
		cfg.blend.constant = static_cast<u8>(sel.fix);
		ps.blend_mix = bop == OP_REV_SUBTRACT ? 2 : 1;
	}
	else
	{
		cfg.blend = GSDrawConfig::BlendState();
		if (!(flags & BLEND_CD_FREE))
		{
			// A full barrier lets overlapping primitives see each other's results. Without barrier
			// support, a single read before the draw is the most there is. A formula without Cd
			// needs neither, unless C is a masked destination alpha that the shader must fetch.
			if (place.barrier)
				cfg.require_full_barrier = true;
			else
				cfg.require_one_barrier = true;
		}
		else if (sel.maskedDa)
		{
			cfg.require_one_barrier = true;
		}
	}
	ps.blend_a = A;
	ps.blend_b = B;
	ps.blend_c = C;
	ps.blend_d = D;
}

void GSRendererHW::BlendFinish(bool sw, GSDateSelection& date)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	const GSDevice::FeatureSupport& feat = g_gs_device->Features();
	// 14, 15.
	if (cfg.blend.enable && KeyOp(cfg.blend.key) == OP_REV_SUBTRACT)
		ps.round_inv = 1;
	if (sw && date.date_primid && cfg.require_full_barrier && (feat.texture_barrier || (feat.multidraw_fb_copy && prims_overlap)))
	{
		// The draw already has a barrier between primitives, so the destination alpha test can use
		// the live target and the separate primitive-id method is not needed.
		date.date_barrier = true;
		date.date_primid = false;
	}
}

// A null area resolves whatever is held. With an area, the resolve happens only if its blocks
// overlap the target that the sums belong to, so unrelated memory traffic does not break up a run
// of draws.
void GSRendererHW::ResolveHeldColorClip(const GSRect* area, u32 bp, u32 bw, u32 psm)
{
	if (!g_gs_device || !g_gs_device->GetColorClipTexture() || !g_texture_cache)
		return;
	// The wrapped sums of the last draws live only in the device's colour-clip
	// texture until they are resolved into the frame's target.
	const GIFRegFRAME& F = draw_config.colclip_frame;
	GIFRegTEX0 T = {};
	T.TBP0 = F.FBP * 32;
	T.TBW = F.FBW;
	T.PSM = F.PSM;
	GSTextureCache::Target* t =
		g_texture_cache->LookupTarget({.TEX0 = T, .size = {1, 1}, .scale = GetTextureScaleFactor(), .type = GSTextureCache::RenderTarget});
	if (!t || !t->texture)
	{
		if (!area)
			Log::DevWarningFmt("HW: Error resolving colclip texture for pre-draw resolve");
		return;
	}
	// Traffic elsewhere leaves the sums going on.
	if (area && (area->empty() || !t->OverlapsBlocks(GSLocalMemory::GetStartBlockAddress(bp, bw, psm, *area),
									   GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, *area))))
		return;
	g_gs_device->ResolveColorClipInto(t->texture, draw_config.colclip_update_area);
}

void GSRendererHW::SetupDither()
{
	GSDrawConfig& cfg = draw_config;
	const u8 mode = GSConfig.DitheringMode;
	// The GS dithers only what it writes to a 16-bit frame.
	const bool gs_dither = mode != 0 && currentEnv->DTHE.DTHE && GSLocalMemory::PsmTable[cached_ctx.FRAME.PSM].formatClass == 2;
	if (gs_dither && cfg.ps.dither == 0)
		cfg.ps.dither = mode;
	// Reached with no dither asked for in either pass. Modes above 2 dither such draws as well,
	// and this path returns before the matrix is loaded.
	if (cfg.ps.dither == 0 && cfg.blend_multi_pass.dither == 0)
	{
		if (mode > 2)
		{
			cfg.ps.dither = mode;
			cfg.blend_multi_pass.dither = mode;
		}
		return;
	}
	if (cfg.ps.dither != 0 || mode == 3)
		cfg.ps.dither = mode;
	// Without COLCLAMP the dithered colour wraps, blended or not.
	if (cfg.ps.dither != 0 && !currentEnv->COLCLAMP.CLAMP)
		cfg.ps.colclip = 1;
	const u64 dimx = currentEnv->DIMX.U64;
	for (int r = 0; r < 4; r++)
		for (int c = 0; c < 4; c++)
		{
			// Each matrix entry is a signed 3-bit number in a 4-bit slot. Shifting it to the top
			// and back extends the sign: 3 stays 3, 5 becomes -3, and the range is -4 to 3.
			const u32 v = static_cast<u32>(dimx >> (16 * r + 4 * c)) & 7;
			cb_ps.DitherMatrix[r][c] = static_cast<float>(static_cast<int>(v << 29) >> 29);
		}
}
