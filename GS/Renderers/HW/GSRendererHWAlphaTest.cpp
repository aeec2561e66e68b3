// Alpha-test emulation: the GS writes some channels of failing pixels, the
// host can only keep or discard a pixel whole, so the test becomes a shader
// test, a shader AFAIL, or two passes.

#include "GS/Renderers/HW/GSRendererHW.h"

#include "common/Assertions.h"

namespace
{
	// Indexed by ATST, each entry holds the test that passes for exactly the alphas the original
	// fails, so a pass using it draws the complement of the first.
	constexpr u8 kInvertedAtst[8] = {ATST_ALWAYS, ATST_NEVER, ATST_GEQUAL, ATST_GREATER, ATST_NOTEQUAL, ATST_LESS, ATST_LEQUAL, ATST_EQUAL};

	// 2^-15: a reference just below the integer turns < and > into <= and >=.
	constexpr float kHalfStep = 0.000030517578125f;

	// One row per ATST value, in enumerator order, because GetShaderAlphaTest indexes the table
	// directly. With AREF 128, LEQUAL becomes a <= 128.99997: alpha 128 passes and 129 fails.
	struct ShaderTestRow
	{
		u8 atst;
		float offset; // added to AREF; NaN-free sentinel 2 means "leave the reference"
	};
	constexpr ShaderTestRow kShaderTests[8] = {
		{GSRendererHW::PS_ATST_NONE, 2.0f}, // NEVER
		{GSRendererHW::PS_ATST_NONE, 2.0f}, // ALWAYS
		{GSRendererHW::PS_ATST_LEQUAL, -kHalfStep}, // LESS
		{GSRendererHW::PS_ATST_LEQUAL, 1.0f - kHalfStep}, // LEQUAL
		{GSRendererHW::PS_ATST_EQUAL, 0.0f}, // EQUAL
		{GSRendererHW::PS_ATST_GEQUAL, -kHalfStep}, // GEQUAL
		{GSRendererHW::PS_ATST_GEQUAL, 1.0f - kHalfStep}, // GREATER
		{GSRendererHW::PS_ATST_NOTEQUAL, 0.0f}, // NOTEQUAL
	};
} // namespace

// Reads the cached TEST and ZBUF rather than the depth config, so edits to cached_ctx, such as
// setting ZMSK for lines, change later answers.
bool GSRendererHW::DrawWritesDepth() const
{
	const GIFRegTEST& t = cached_ctx.TEST;
	if (!t.ZTE || cached_ctx.ZBUF.ZMSK || t.ZTST == ZTST_NEVER)
		return false;
	// A NEVER test still writes depth under AFAIL_ZB_ONLY, since failing pixels then update Z.
	return !(t.ATE && t.ATST == ATST_NEVER && t.AFAIL != AFAIL_ZB_ONLY);
}

// True once a selector makes the shader compare or choose depth itself. Callers must set afail,
// aa1 or ztst before asking.
bool GSRendererHW::AsksForSoftwareDepth(const GSDrawConfig::PSSelector& ps) const
{
	return ps.afail == PS_AFAIL_FB_ONLY || ps.afail == PS_AFAIL_RGB_ONLY_SW_Z || ps.ztst == ZTST_GEQUAL || ps.ztst == ZTST_GREATER ||
		   ps.aa1 == PS_AA1_TRIANGLE_SW_Z;
}

// NEVER and ALWAYS leave ref as the caller had it. Both map to PS_ATST_NONE, so the caller has to
// drop the draw itself when nothing may pass.
void GSRendererHW::GetShaderAlphaTest(u32 atst, u32 aref, bool invert, u32& ps_atst, float& ref)
{
	if (invert)
		atst = kInvertedAtst[atst & 7];
	const ShaderTestRow& row = kShaderTests[atst & 7];
	ps_atst = row.atst;
	if (row.offset != 2.0f)
		ref = static_cast<float>(aref) + row.offset;
}

void GSRendererHW::SetupCoverageAlpha()
{
	GSDrawConfig::PSSelector& ps = draw_config.ps;
	// Without coverage every pixel counts as covered, alpha 0x80, as the
	// alpha range and the alpha-test folding assumed.
	ps.fixed_one_a = NeedsCoverageAlphaFallback();
	if (!IsCoverageAlphaSupported())
		return;
	ps.abe = Prim().ABE;
	if (PrimClass() == GS_LINE_CLASS)
	{
		// Lines stop writing depth in both the pipeline state and the cached register, so
		// DrawWritesDepth also returns false when SetupAlphaTest asks.
		draw_config.depth.zwe = 0;
		cached_ctx.ZBUF.ZMSK = 1;
		ps.aa1 = PS_AA1_LINE;
	}
	else if (DrawWritesDepth())
	{
		// Set before the call below, which returns early unless the selector already asks for
		// software depth.
		ps.aa1 = PS_AA1_TRIANGLE_SW_Z;
		MoveDepthTestToShader(false);
	}
	else
	{
		ps.aa1 = PS_AA1_TRIANGLE;
	}
}

void GSRendererHW::MoveDepthTestToShader(bool forced)
{
	if (!AsksForSoftwareDepth(draw_config.ps) && !forced)
		return;
	if (BarrierFeatures() && !forced)
	{
		// Overlapping primitives must see each other's depth, which takes a full barrier; without
		// overlap one barrier for the draw is enough.
		if (prims_overlap)
			draw_config.require_full_barrier = true;
		else
			draw_config.require_one_barrier = true;
	}
	const GIFRegTEST& t = cached_ctx.TEST;
	if (t.ZTE && (t.ZTST == ZTST_GEQUAL || t.ZTST == ZTST_GREATER))
	{
		// The fixed-function test is opened up so that the shader's comparison alone decides. A
		// GEQUAL draw ends with ALWAYS in the pipeline and GEQUAL in the selector.
		draw_config.depth.ztst = ZTST_ALWAYS;
		draw_config.ps.ztst = t.ZTST;
	}
}

// Folds AFAIL and ATST to the simplest equivalent pair, stores them back for
// EmulateAlphaTestSecondPass, then picks a path. Barriers already requested steer that choice, so
// steps that request them must run earlier.
void GSRendererHW::SetupAlphaTest(GSDateSelection& date)
{
	GIFRegTEST& test = cached_ctx.TEST;
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = cfg.ps;
	float& aref = cb_ps.FogColor_AREF[3];
	if (!test.ATE)
	{
		cfg.alpha_test_path = AlphaTestNone;
		return;
	}

	const bool writesAlpha = AlphaWritten();
	const bool writesRgb = ColourWritten();
	const bool writesColour = writesAlpha || writesRgb;
	const bool writesDepth = DrawWritesDepth();

	u32 e = test.AFAIL;
	// The GS honours RGB_ONLY only for 32-bit colour; in other formats it acts as FB_ONLY. With
	// alpha masked the two also give the same result.
	if (e == AFAIL_RGB_ONLY && cached_ctx.FRAME.PSM != PSMCT32)
		e = AFAIL_FB_ONLY;
	if (e == AFAIL_RGB_ONLY && !writesAlpha)
		e = AFAIL_FB_ONLY;

	// A draw that writes nothing starts as NEVER. The cases below turn the test into ALWAYS where
	// passing and failing pixels would write the same channels, for example FB_ONLY with no depth
	// write.
	u32 f = (writesDepth || writesColour) ? static_cast<u32>(test.ATST) : ATST_NEVER;
	if (e == AFAIL_FB_ONLY && !writesDepth)
		f = ATST_ALWAYS;
	else if (e == AFAIL_RGB_ONLY && !writesAlpha && !writesDepth)
		f = ATST_ALWAYS;
	else if (e == AFAIL_ZB_ONLY)
	{
		if (writesColour)
			e = writesDepth ? AFAIL_ZB_ONLY : AFAIL_KEEP;
		else
			f = ATST_ALWAYS;
	}
	// If the only channels a failing pixel may write are masked, failing equals discarding, and
	// the cheaper KEEP path applies.
	if (e == AFAIL_FB_ONLY && !writesColour)
		e = AFAIL_KEEP;
	else if (e == AFAIL_RGB_ONLY && !writesRgb)
		e = AFAIL_KEEP;
	test.AFAIL = e;
	test.ATST = f;

	if (f == ATST_ALWAYS)
	{
		cfg.alpha_test_path = AlphaTestNone;
		test.ATE = 0;
		return;
	}
	if (f == ATST_NEVER)
	{
		cfg.alpha_test_path = AlphaTestFailOnly;
		return;
	}
	u32 atst = 0;
	if (e == AFAIL_KEEP)
	{
		GetShaderAlphaTest(f, test.AREF, false, atst, aref);
		ps.atst = atst;
		ps.afail = PS_AFAIL_KEEP;
		cfg.alpha_test_path = AlphaTestShaderDiscard;
		return;
	}

	const GSDevice::FeatureSupport& feat = g_gs_device->Features();
	const bool barrier = BarrierFeatures();
	const bool depthNow = DrawWritesDepth();
	// Delaying or splitting depth writes is harmless only if no later primitive in the draw could
	// be tested against them. GEQUAL with one constant Z qualifies because equal depths pass.
	const bool safe_z = test.ZTST == ZTST_ALWAYS || (test.ZTST == ZTST_GEQUAL && vertexTrace.EqZ()) || !depthNow || !prims_overlap;
	// ALPHA.C of 1 blends by destination alpha, so overlapping primitives that also write alpha
	// depend on each other's result.
	const bool safe_a = !(Ctx().ALPHA.C == 1 && writesAlpha && prims_overlap);
	const bool onePass = ((e == AFAIL_FB_ONLY || e == AFAIL_ZB_ONLY) && safe_z) || (e == AFAIL_RGB_ONLY && safe_z && safe_a);
	// A failing pixel must keep its old depth while its colour is written, so the shader has to
	// handle depth as well.
	const bool swz = (e == AFAIL_FB_ONLY || e == AFAIL_RGB_ONLY) && depthNow;
	// The shader path is taken when the draw already pays for a sufficient barrier. Framebuffer
	// fetch supplies colour but not depth, hence its !swz condition.
	const bool barrier_ok = (cfg.require_full_barrier || (cfg.require_one_barrier && onePass)) && barrier && (!swz || AsksForSoftwareDepth(ps));
	const bool fetch_ok = feat.framebuffer_fetch && !swz;
	const bool shader = barrier_ok || fetch_ok || (GSConfig.ForceAlphaTestInShader && !onePass && !(swz && !barrier));

	GetShaderAlphaTest(f, test.AREF, false, atst, aref);
	ps.atst = atst;
	if (!shader)
	{
		if (e == AFAIL_FB_ONLY && safe_z)
		{
			// The first pass draws colour for passing and failing pixels alike, so it needs no
			// test; the second pass applies the real one to depth.
			ps.atst = PS_ATST_NONE;
			cfg.alpha_test_path = AlphaTestFbOnlyTwoPass;
		}
		else if (e == AFAIL_RGB_ONLY && safe_z && safe_a)
		{
			ps.no_color1 = 0;
			ps.afail = PS_AFAIL_RGB_ONLY_DSB;
			cfg.alpha_test_path = AlphaTestRgbOnlyDsb;
			if (date.date && !date.date_barrier && feat.primitive_id)
				date.date_primid = true;
		}
		else
		{
			ps.afail = PS_AFAIL_KEEP;
			cfg.alpha_test_path = AlphaTestTwoPass;
		}
		return;
	}

	// Copied by value, so the PS_AFAIL constants must keep the same numbers as the AFAIL register
	// values.
	ps.afail = e;
	if ((e == AFAIL_ZB_ONLY || e == AFAIL_RGB_ONLY || swz) && barrier)
	{
		if (onePass)
			cfg.require_one_barrier = true;
		else
			cfg.require_full_barrier = true;
	}
	if (swz && e == AFAIL_RGB_ONLY)
		ps.afail = PS_AFAIL_RGB_ONLY_SW_Z;
	if (AsksForSoftwareDepth(ps))
	{
		if (barrier)
		{
			if (prims_overlap)
				cfg.require_full_barrier = true;
			else
				cfg.require_one_barrier = true;
		}
		if (test.ZTE && (test.ZTST == ZTST_GEQUAL || test.ZTST == ZTST_GREATER))
		{
			cfg.depth.ztst = ZTST_ALWAYS;
			ps.ztst = test.ZTST;
		}
	}
	cfg.alpha_test_path = AlphaTestShaderAfail;
}

namespace
{
	// Decides whether a pass needs the draw's barriers. The texture hazard comes from the shared
	// config, so it counts for either pass.
	bool PassReadsTarget(const GSDrawConfig::PSSelector& ps, const GSDrawConfig& cfg, bool swDepth)
	{
		const bool blendReads = ps.blend_a == 1 || ps.blend_b == 1 || ps.blend_d == 1 || ps.blend_c == 1 || (ps.a_masked && ps.blend_c == 1);
		return ps.tex_is_fb || ps.fbmask || ps.date == 5 || ps.date == 6 || blendReads || ps.afail == GSRendererHW::PS_AFAIL_ZB_ONLY ||
			   ps.afail == GSRendererHW::PS_AFAIL_RGB_ONLY || ps.afail == GSRendererHW::PS_AFAIL_RGB_ONLY_SW_Z ||
			   cfg.tex_hazard != GSDrawConfig::TextureHazard::None || swDepth;
	}

	// Swaps selectors that handle depth in the shader for their colour-only forms, for a pass that
	// has depth writes off.
	void LowerSoftwareDepth(GSDrawConfig::PSSelector& ps)
	{
		if (ps.afail == GSRendererHW::PS_AFAIL_RGB_ONLY_SW_Z)
			ps.afail = GSRendererHW::PS_AFAIL_RGB_ONLY;
		if (ps.aa1 == GSRendererHW::PS_AA1_TRIANGLE_SW_Z)
			ps.aa1 = GSRendererHW::PS_AA1_TRIANGLE;
		if (ps.rov_depth == GSRendererHW::PS_ROV_DEPTH_READ_WRITE)
			ps.rov_depth = GSRendererHW::PS_ROV_DEPTH_READ_ONLY;
	}
} // namespace

void GSRendererHW::EmulateAlphaTestSecondPass()
{
	GSDrawConfig& cfg = draw_config;
	const u32 path = cfg.alpha_test_path;
	// Relies on enumerator order: the paths handled below must lie between these two values.
	if (path < AlphaTestFbOnlyTwoPass || path > AlphaTestFailOnly)
		return;
	GSDrawConfig::AlphaSecondPass& second = cfg.alpha_second_pass;
	const GIFRegTEST& test = cached_ctx.TEST;
	// Copied before the first pass is trimmed, so the second still has the original colour mask
	// and depth write to work from.
	second.ps = cfg.ps;
	second.colormask = cfg.colormask;
	second.depth = cfg.depth;
	second.ps_aref = cb_ps.FogColor_AREF[3];

	u32 atst = 0;
	if (path == AlphaTestFbOnlyTwoPass || path == AlphaTestRgbOnlyDsb)
	{
		// Saved before zwe is cleared; without a depth write there is nothing left for a second
		// pass to do.
		const bool firstWroteDepth = cfg.depth.zwe;
		cfg.depth.zwe = 0;
		second.colormask.wrgba = 0;
		if (firstWroteDepth)
		{
			second.enable = true;
			GetShaderAlphaTest(test.ATST, test.AREF, false, atst, second.ps_aref);
			second.ps.atst = atst;
			second.ps.afail = PS_AFAIL_KEEP;
		}
		if (path == AlphaTestRgbOnlyDsb)
		{
			// The first pass keeps the frame's alpha through the second colour output.
			if (!cfg.blend.enable)
				cfg.blend.key = 0xBAFE01;
			else if (cfg.blend_multi_pass.enable)
				cfg.blend_multi_pass.blend.key = (cfg.blend_multi_pass.blend.key & ~0xFF0000u) | 0xBA0000u;
			else
				cfg.blend.key = (cfg.blend.key & ~0xFF0000u) | 0xBA0000u;
		}
	}
	else
	{
		// A test that never passes draws nothing in the first pass.
		if (path == AlphaTestFailOnly)
		{
			// Both masks are emptied so that the final block promotes the second pass to be the
			// only one. NEVER with RGB_ONLY thus becomes a single untested draw of RGB without
			// alpha or depth.
			cfg.colormask.wrgba = 0;
			cfg.depth.zwe = 0;
		}
		switch (test.AFAIL)
		{
			// Failing pixels write nothing: the pass that would draw them is dropped.
			case AFAIL_KEEP:
				second.colormask.wrgba = 0;
				second.depth.zwe = 0;
				break;
			case AFAIL_FB_ONLY: second.depth.zwe = 0; break;
			case AFAIL_ZB_ONLY: second.colormask.wrgba = 0; break;
			case AFAIL_RGB_ONLY:
				second.depth.zwe = 0;
				second.colormask.wa = 0;
				break;
			default: break;
		}
		if ((second.colormask.wrgba & 0xF) || second.depth.zwe)
		{
			second.enable = true;
			// The inverted test selects the pixels the first pass rejected. For GEQUAL 128 the
			// first pass keeps a >= 127.99997 and the second a <= 127.99997, so no integer alpha
			// is drawn twice or lost.
			GetShaderAlphaTest(test.ATST, test.AREF, true, atst, second.ps_aref);
			second.ps.atst = atst;
			second.ps.afail = PS_AFAIL_KEEP;
		}
	}

	if (second.enable && !(second.colormask.wrgba & 0xF) && !second.depth.zwe)
		ReportAssertionFailure(AssertionSource::GSRendererHW, __LINE__, __func__, "Alpha second pass has no color/depth write.");

	if (!cfg.depth.zwe)
		LowerSoftwareDepth(cfg.ps);
	if (!second.depth.zwe)
		LowerSoftwareDepth(second.ps);
	// Colour inputs are stripped before PassReadsTarget runs, so a depth-only pass does not
	// request barriers for blending or masking it no longer does.
	if (!(second.colormask.wrgba & 0xF))
	{
		second.ps.fbmask = 0;
		second.ps.blend_a = second.ps.blend_b = second.ps.blend_c = second.ps.blend_d = 0;
		second.ps.tex_is_fb = 0;
		second.ps.no_color = 1;
		second.ps.no_color1 = 1;
	}
	if (second.enable && PassReadsTarget(second.ps, cfg, AsksForSoftwareDepth(second.ps)))
	{
		second.require_one_barrier = cfg.require_one_barrier;
		second.require_full_barrier = cfg.require_full_barrier;
	}

	// Has to come last, because it copies the second pass with its final selectors and masks. If
	// that pass is empty too, the path becomes AlphaTestNoWrite.
	if (!(cfg.colormask.wrgba & 0xF) && !cfg.depth.zwe)
	{
		cfg.ps = second.ps;
		cb_ps.FogColor_AREF[3] = second.ps_aref;
		cfg.colormask = second.colormask;
		cfg.depth = second.depth;
		second.enable = false;
		if (!(cfg.colormask.wrgba & 0xF) && !cfg.depth.zwe)
			cfg.alpha_test_path = AlphaTestNoWrite;
	}
}
