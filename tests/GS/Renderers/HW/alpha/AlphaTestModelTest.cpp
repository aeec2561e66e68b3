// The alpha test as the GS applies it per pixel, against what the recorded
// passes of the draw record write: every ATST x AFAIL x written channels x
// frame format, over every source alpha.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	// Which parts of one pixel are written. The three colour channels share one flag because the
	// test masks them together. The defaulted operator== is what lets ASSERT_EQ compare both
	// models directly.
	struct Writes
	{
		bool rgb = false, a = false, z = false;
		bool operator==(const Writes&) const = default;
	};

	// Integer compare on the full 0 to 255 alpha. The default case is reached only by the one
	// remaining ATST, not equal, since callers pass 0 to 7.
	bool GsTest(u32 atst, int a, int aref)
	{
		switch (atst)
		{
			case ATST_NEVER: return false;
			case ATST_ALWAYS: return true;
			case ATST_LESS: return a < aref;
			case ATST_LEQUAL: return a <= aref;
			case ATST_EQUAL: return a == aref;
			case ATST_GEQUAL: return a >= aref;
			case ATST_GREATER: return a > aref;
			default: return a != aref;
		}
	}

	// The GS: a failing pixel still writes what AFAIL names; RGB_ONLY is only
	// defined for a 32-bit frame and acts as FB_ONLY otherwise.
	Writes GsPixel(u32 atst, u32 afail, int a, int aref, bool psmct32, Writes enabled)
	{
		if (GsTest(atst, a, aref))
			return enabled;
		// Starts with nothing written, so the KEEP mode, which falls to the default case, leaves
		// the pixel untouched.
		Writes w;
		switch (afail)
		{
			case AFAIL_FB_ONLY: w.rgb = enabled.rgb, w.a = enabled.a; break;
			case AFAIL_ZB_ONLY: w.z = enabled.z; break;
			case AFAIL_RGB_ONLY:
				w.rgb = enabled.rgb;
				w.a = psmct32 ? false : enabled.a;
				break;
			default: break;
		}
		return w;
	}

	// The shader has only these four compares. LESS and GREATER have to be expressed through a
	// shifted reference, which is why ref is a float here and an int in GsTest. Any other selector
	// passes every pixel.
	bool ShaderTest(u32 psAtst, float a, float ref)
	{
		switch (psAtst)
		{
			case GSRendererHW::PS_ATST_LEQUAL: return a <= ref;
			case GSRendererHW::PS_ATST_GEQUAL: return a >= ref;
			case GSRendererHW::PS_ATST_EQUAL: return a == ref;
			case GSRendererHW::PS_ATST_NOTEQUAL: return a != ref;
			default: return true;
		}
	}

	// One device pass: the shader test and what its AFAIL form keeps for failing pixels.
	Writes DevicePass(const GSDrawConfig::PSSelector& ps, u8 colormask, bool zwe, float ref, int a)
	{
		// Bits 0 to 2 of the mask are colour and bit 3 is alpha, so a mask of 7 gives rgb without
		// a.
		Writes on = {(colormask & 7) != 0, (colormask & 8) != 0, zwe};
		if (ShaderTest(ps.atst, static_cast<float>(a), ref))
			return on;
		Writes w;
		switch (ps.afail)
		{
			case GSRendererHW::PS_AFAIL_FB_ONLY: w.rgb = on.rgb, w.a = on.a; break;
			case GSRendererHW::PS_AFAIL_ZB_ONLY: w.z = on.z; break;
			// All three forms count the same here: a failing pixel keeps its colour and loses both
			// alpha and depth.
			case GSRendererHW::PS_AFAIL_RGB_ONLY:
			case GSRendererHW::PS_AFAIL_RGB_ONLY_DSB:
			case GSRendererHW::PS_AFAIL_RGB_ONLY_SW_Z: w.rgb = on.rgb; break;
			default: break;
		}
		return w;
	}

	// Two passes over the same pixel write the union of their channels. The order of the passes
	// and a channel written twice are not modelled.
	Writes Merge(Writes x, Writes y) { return {x.rgb || y.rgb, x.a || y.a, x.z || y.z}; }

	// The device features of one round, plus whether the record already asks for a full barrier
	// before the alpha test is set up.
	struct FeatureSet
	{
		const char* name;
		bool fetch, barrier, fullBarrierFirst;
	};

	TEST_F(HwRendererTest, RecordedPassesWriteWhatTheGsAlphaTestWrites)
	{
		const FeatureSet sets[] = {
			{"plain", false, false, false},
			{"framebuffer fetch", true, false, false},
			{"barriers", false, true, true},
		};
		const u32 formats[] = {PSMCT32, PSMCT24, PSMCT16};
		Batch(Prim(GS_SPRITE), Sprite(0x80808080, 10), {0, 1});
		constexpr int aref = 0x80;
		int cases = 0;
		bool pathSeen[8] = {};
		for (const FeatureSet& fs : sets)
		{
			Features().framebuffer_fetch = fs.fetch;
			Features().texture_barrier = fs.barrier;
			for (bool overlap : {true, false})
				for (u32 psm : formats)
					for (u32 written = 0; written < 8; written++)
						for (u32 atst = 0; atst < 8; atst++)
							for (u32 afail = 0; afail < 4; afail++)
							{
								// One bit per write group: written = 5 enables colour and depth
								// but not alpha.
								const bool wRgb = written & 1, wA = written & 2, wZ = written & 4;
								// Record and constants start afresh in each case, so a second pass
								// or reference left by the previous case cannot leak in.
								r->draw_config = GSDrawConfig();
								r->draw_config.cb_ps = &r->cb_ps;
								r->cb_ps = {};
								r->prims_overlap = overlap;
								r->draw_config.require_full_barrier = fs.fullBarrierFirst;
								GIFRegTEST test = {};
								test.ATE = 1;
								test.ATST = atst;
								test.AREF = aref;
								test.AFAIL = afail;
								test.ZTE = 1;
								// Depth never rejects a pixel, which leaves the alpha test as the
								// only thing that decides the writes.
								test.ZTST = ZTST_ALWAYS;
								r->cached_ctx.TEST = test;
								r->cached_ctx.ZBUF = {};
								r->cached_ctx.ZBUF.ZMSK = !wZ;
								r->cached_ctx.FRAME = {};
								r->cached_ctx.FRAME.PSM = psm;
								// A set FBMSK bit blocks that bit of the frame, so the masks are
								// built from the groups that are not written.
								r->cached_ctx.FRAME.FBMSK = (wRgb ? 0u : 0x00FFFFFFu) | (wA ? 0u : 0xFF000000u);
								r->draw_config.colormask.wrgba = r->FrameColourMask();
								// The road's depth set-up leaves out writes the test can never make.
								r->draw_config.depth.zwe = r->DrawWritesDepth();

								GSDateSelection date;
								// The path is chosen first and the second pass is built from it,
								// so the record is only complete after both calls.
								r->SetupAlphaTest(date);
								r->EmulateAlphaTestSecondPass();
								const GSDrawConfig& c = r->draw_config;
								// A 24-bit frame stores no alpha, so alpha is taken out of both
								// sides before they are compared.
								const bool hasAlpha = psm != PSMCT24;
								const Writes enabled = {wRgb, wA && hasAlpha, wZ};
								for (int a = 0; a < 256; a++)
								{
									Writes dev;
									// On the no-write path dev stays all false, whatever masks the
									// record still holds.
									if (c.alpha_test_path != GSRendererHW::AlphaTestNoWrite)
									{
										// The first pass takes its reference from the shader
										// constants, while the second carries its own in ps_aref.
										// The two may differ, so they must not be swapped.
										dev = DevicePass(c.ps, c.colormask.wrgba, c.depth.zwe, r->cb_ps.FogColor_AREF[3], a);
										const GSDrawConfig::AlphaSecondPass& s = c.alpha_second_pass;
										if (s.enable)
											dev = Merge(dev, DevicePass(s.ps, s.colormask.wrgba, s.depth.zwe, s.ps_aref, a));
									}
									Writes gs = GsPixel(atst, afail, a, aref, psm == PSMCT32, enabled);
									if (!hasAlpha)
										dev.a = gs.a = false;
									ASSERT_EQ(dev, gs) << fs.name << " overlap " << overlap << " psm " << psm << " writes " << written
													   << " ATST " << atst << " AFAIL " << afail << " alpha " << a << " path "
													   << c.alpha_test_path;
								}
								pathSeen[c.alpha_test_path & 7] = true;
								cases++;
							}
		}
		// 4608 register and feature combinations, each checked with 256 alphas.
		EXPECT_EQ(cases, 3 * 2 * 3 * 8 * 8 * 4);
		// Equal writes are not enough: if a change stops one of the eight paths from being chosen,
		// this fails.
		for (int p = 0; p < 8; p++)
			EXPECT_TRUE(pathSeen[p]) << "path " << p << " never taken";
		EXPECT_FALSE(fakegs::Asserted("Alpha second pass has no color/depth write."));
	}

	TEST_F(HwRendererTest, AlphaTestEdgeCases)
	{
		Batch(Prim(GS_SPRITE), Sprite(0x80808080, 10), {0, 1});
		// Stops after SetupAlphaTest so that a case can look at the chosen path before it calls
		// EmulateAlphaTestSecondPass itself.
		auto setup = [&](u32 atst, u32 afail, u32 psm, u32 fbmsk, bool zwrite, u32 aref = 0x80) {
			r->draw_config = GSDrawConfig();
			r->cb_ps = {};
			r->cached_ctx.TEST = {};
			r->cached_ctx.TEST.ATE = 1;
			r->cached_ctx.TEST.ATST = atst;
			r->cached_ctx.TEST.AFAIL = afail;
			r->cached_ctx.TEST.AREF = aref;
			r->cached_ctx.TEST.ZTE = 1;
			r->cached_ctx.TEST.ZTST = ZTST_ALWAYS;
			r->cached_ctx.ZBUF = {};
			r->cached_ctx.ZBUF.ZMSK = !zwrite;
			r->cached_ctx.FRAME = {};
			r->cached_ctx.FRAME.PSM = psm;
			r->cached_ctx.FRAME.FBMSK = fbmsk;
			r->draw_config.colormask.wrgba = r->FrameColourMask();
			r->draw_config.depth.zwe = r->DrawWritesDepth();
			GSDateSelection date;
			r->SetupAlphaTest(date);
		};

		setup(ATST_ALWAYS, AFAIL_KEEP, PSMCT32, 0, true);
		EXPECT_EQ(r->draw_config.alpha_test_path, 0u);
		// A test that always passes is switched off in the cached register as well.
		EXPECT_EQ(r->cached_ctx.TEST.ATE, 0u);

		// RGB_ONLY on a 16-bit frame is FB_ONLY: with ZTST ALWAYS, two passes.
		setup(ATST_GEQUAL, AFAIL_RGB_ONLY, PSMCT16, 0, true);
		EXPECT_EQ(r->cached_ctx.TEST.AFAIL, AFAIL_FB_ONLY);
		EXPECT_EQ(r->draw_config.alpha_test_path, 3u);
		r->EmulateAlphaTestSecondPass();
		// Colour and alpha are written whatever the test says, so the first pass needs no shader
		// test and leaves depth out. The second pass writes depth alone.
		EXPECT_FALSE(r->draw_config.depth.zwe);
		EXPECT_EQ(r->draw_config.ps.atst, 0u);
		EXPECT_TRUE(r->draw_config.alpha_second_pass.enable);
		EXPECT_EQ(r->draw_config.alpha_second_pass.colormask.wrgba, 0);
		EXPECT_TRUE(r->draw_config.alpha_second_pass.depth.zwe);

		// A KEEP test GREATER 0x80 is GEQUAL 128.99997.
		setup(ATST_GREATER, AFAIL_KEEP, PSMCT32, 0, true);
		EXPECT_EQ(r->draw_config.alpha_test_path, 1u);
		EXPECT_EQ(r->draw_config.ps.atst, GSRendererHW::PS_ATST_GEQUAL);
		// The step is 2^-15, which a float can still hold just below 129. Alpha 128 fails and 129
		// passes, exactly as with GREATER 128.
		EXPECT_EQ(r->cb_ps.FogColor_AREF[3], 129.0f - 0.000030517578125f);

		// Only the failure write has an effect: the former second pass draws alone.
		setup(ATST_NEVER, AFAIL_RGB_ONLY, PSMCT32, 0, true);
		EXPECT_EQ(r->draw_config.alpha_test_path, 6u);
		r->EmulateAlphaTestSecondPass();
		EXPECT_FALSE(r->draw_config.alpha_second_pass.enable);
		// Every pixel fails, so one untested pass with colour alone open gives the whole result.
		EXPECT_EQ(r->draw_config.colormask.wrgba, 7);
		EXPECT_FALSE(r->draw_config.depth.zwe);
		EXPECT_EQ(r->draw_config.ps.atst, GSRendererHW::PS_ATST_NONE);

		// Nothing written on any path: the record says so.
		setup(ATST_NEVER, AFAIL_KEEP, PSMCT32, 0, true);
		r->EmulateAlphaTestSecondPass();
		EXPECT_EQ(r->draw_config.alpha_test_path, 7u);
	}
} // namespace
