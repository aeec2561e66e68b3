// Blending emulation: every one of the 81 equations at every accuracy level
// and device feature set, the recorded blend (shader terms, host unit)
// evaluated on in-range inputs against ((A - B) * C >> 7) + D.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include <cmath>
#include <random>

namespace
{
	using hwtest::HwRendererTest;

	// Operand selector: 0 is Cs, 1 is Cd, anything else is zero. It serves the GS's A, B and D as
	// well as the shader's blend_a, blend_b and blend_d.
	int Pick(u32 sel, int cs, int cd) { return sel == 0 ? cs : sel == 1 ? cd : 0; }

	// The reference result. The shift rounds down for negative products too: Cs 10, Cd 13 and C 64
	// give -192 >> 7 = -2, and with D = Cd the result is 11. The clamp comes last, matching
	// COLCLAMP 1.
	int GsBlend(u32 a, u32 b, u32 c, u32 d, int cs, int cd, int as, int ad, int fix)
	{
		// C counts in 128ths, so 128 is one and an Ad of 255 is nearly two.
		const int cv = c == 0 ? as : c == 1 ? ad : fix;
		const int v = (((Pick(a, cs, cd) - Pick(b, cs, cd)) * cv) >> 7) + Pick(d, cs, cd);
		return std::clamp(v, 0, 255);
	}

	// ad is the target's alpha as the host unit reads it (stored in 255ths).
	float Factor(u8 f, float s, float cd, float as, float fix, float ad)
	{
		// Multiplier for one host blend factor. Callers scale the arguments first: s, cd and ad
		// are in 255ths, as and fix in 128ths. Codes 4 and 10, and 5 and 11, give the same value
		// in this model.
		switch (f)
		{
			case 8: return ad;
			case 9: return 1.0f - ad;
			case 0: return s;
			case 1: return 1.0f - s;
			case 2: return cd;
			case 3: return 1.0f - cd;
			case 4:
			case 10: return as;
			case 5:
			case 11: return 1.0f - as;
			case 12: return fix;
			case 13: return 1.0f - fix;
			case 14: return 1.0f;
			default: return 0.0f;
		}
	}

	// Each set turns on at most one way for the shader to read the frame.
	struct FeatureSet
	{
		const char* name;
		bool barrier, fbcopy, fetch;
	};

	TEST_F(HwRendererTest, EveryBlendAtEveryLevelMatchesTheGsEquation)
	{
		const FeatureSet sets[] = {
			{"plain", false, false, false},
			{"texture barrier", true, false, false},
			{"per-draw copy", false, true, false},
			{"framebuffer fetch", false, false, true},
		};
		// A Gouraud triangle pair with alpha 0x10..0x80 and a non-black colour.
		std::vector<GSVertex> v(3);
		for (int i = 0; i < 3; i++)
		{
			v[i].X = static_cast<u16>((i & 1) * 512);
			v[i].Y = static_cast<u16>((i >> 1) * 512);
			v[i].RGBA_U32 = 0x00406080u | ((i == 0 ? 0x10u : 0x80u) << 24);
			v[i].Q = 1.0f;
		}
		// The fixed seed gives the same samples on every run, so a failure can be repeated.
		std::mt19937 rng(99);
		int hardware = 0, shader = 0, mixed = 0, unmodelled = 0, inexact = 0;
		for (const FeatureSet& fs : sets)
		{
			Features().texture_barrier = fs.barrier;
			Features().multidraw_fb_copy = fs.fbcopy;
			Features().framebuffer_fetch = fs.fetch;
			for (u32 level = 0; level <= 5; level++)
				for (bool overlap : {true, false})
					for (u32 row = 0; row < 81; row++)
					{
						// The row number is the four selectors as base-3 digits, A first. Row 34
						// gives A 1, B 0, C 2, D 1, which is (Cd - Cs) * FIX + Cd.
						const u32 A = row / 27, B = (row / 9) % 3, C = (row / 3) % 3, D = row % 3;
						// Takes the values 32, 56, 80, 104 and 128, so FIX never exceeds one.
						const int fix = 0x20 + static_cast<int>(row % 5) * 0x18;
						GSConfig.BlendAccuracyLevel = static_cast<u8>(level);
						r->env.COLCLAMP.CLAMP = 1;
						r->env.PABE.PABE = 0;
						Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
						Ctx().TEST.U64 = 0;
						Ctx().ALPHA.U64 = 0;
						Ctx().ALPHA.A = A, Ctx().ALPHA.B = B, Ctx().ALPHA.C = C, Ctx().ALPHA.D = D, Ctx().ALPHA.FIX = static_cast<u32>(fix);
						// Bit 3 of PRIM is Gouraud shading, so the alphas of all three vertices
						// count and the source alpha spans 0x10 to 0x80.
						Batch(Prim(GS_TRIANGLELIST, 0, false, true) | (1u << 3), v, {0, 1, 2});
						r->draw_config = GSDrawConfig();
						r->draw_config.cb_ps = &r->cb_ps;
						r->cb_ps = {};
						// Set after the batch so that the loop's value is the one SetupBlending
						// sees.
						r->prims_overlap = overlap;
						r->draw_config.colormask.wrgba = 0xF;
						GSDateSelection date;
						bool corrected = false;
						r->SetupBlending(0, 255, date, true, false, corrected);
						const GSDrawConfig& c = r->draw_config;
						const GSDrawConfig::PSSelector& ps = c.ps;
						const std::string what = std::string(fs.name) + " level " + std::to_string(level) + " overlap " + std::to_string(overlap) +
												 " row " + std::to_string(row);
						// The lowest level must do without barriers even on a device that has
						// them.
						if (level == 0)
						{
							EXPECT_FALSE(c.require_one_barrier || c.require_full_barrier) << what;
						}
						// Forms that need Cd in the shader are only approximated by the host unit.
						const bool approximated = (GSRendererHW::GetBlendEntry(row).flags & 0x8000) && c.blend.enable;
						// These forms need more than one shader step followed by one host blend,
						// which is all the model below evaluates. They are counted and skipped.
						if (approximated || ps.blend_hw != 0 || ps.blend_mix != 0 || c.blend_multi_pass.enable || ps.colclip || ps.colclip_hw)
						{
							unmodelled++;
							continue;
						}
						// The host unit reading Ad from a target that does not hold it
						// corrected: left only where no shader can read the frame.
						const u8 hsf = (c.blend.key >> 8) & 0xF, hdf = (c.blend.key >> 12) & 0xF;
						// Factors 8 and 9 read the target's alpha. An uncorrected Ad of 128
						// reaches the host as 128 / 255, about a half, where the GS means one, so
						// comparing the results would be pointless. What is checked instead is
						// that this happens only at level 0, or for overlapping primitives on a
						// device with no way to read the frame.
						if (c.blend.enable && !ps.rta_correction && (hsf == 8 || hsf == 9 || hdf == 8 || hdf == 9))
						{
							EXPECT_TRUE(level == 0 || (!fs.barrier && !fs.fbcopy && !fs.fetch && overlap)) << what << ": Ad read in 255ths";
							inexact++;
							continue;
						}
						// With the colour mask cleared the frame simply keeps Cd. Such a case has
						// no host blend either, so it must be told apart from shader blending; the
						// counters below file it under hardware.
						const bool noop = (c.colormask.wrgba & 7) == 0;
						const bool shaderBlends = !c.blend.enable && !noop;
						const bool readsCd = ps.blend_a == 1 || ps.blend_b == 1 || ps.blend_c == 1 || ps.blend_d == 1;
						if (shaderBlends && readsCd)
						{
							EXPECT_TRUE(c.require_one_barrier || c.require_full_barrier || fs.fetch) << what << ": the shader reads the frame";
						}
						(shaderBlends ? shader : c.blend.enable && (ps.blend_a || ps.blend_b || ps.blend_d) ? mixed : hardware)++;
						// The shader holds FIX as a fraction of 128: a FIX of 80 is 0.625, and the
						// rounding below turns it back into 80.
						const float afix = r->cb_ps.TA_MaxDepth_Af[3];
						for (int k = 0; k < 64; k++)
						{
							const int cs = static_cast<int>(rng() % 256), cd = static_cast<int>(rng() % 256);
							// Covers 16 to 128, the same range as the vertex alphas. SetupBlending
							// may rely on that range when it picks a form, so samples outside it
							// would not be a fair check.
							const int as = 0x10 + static_cast<int>(rng() % 0x71);
							const int ad = static_cast<int>(rng() % 256);
							const int want = GsBlend(A, B, C, D, cs, cd, as, ad, fix);
							int got;
							if (noop)
							{
								got = cd;
							}
							else
							{
								// The shader's terms, with C as its constant Af when FIX.
								const int cv = ps.blend_c == 0 ? as : ps.blend_c == 1 ? ad : ps.blend_c == 2 ? static_cast<int>(std::lround(afix * 128)) : 0;
								// Also covers a pure host blend: with all selectors 0 the
								// difference cancels and s is Cs itself.
								const int s = (((Pick(ps.blend_a, cs, cd) - Pick(ps.blend_b, cs, cd)) * cv) >> 7) + Pick(ps.blend_d, cs, cd);
								if (!c.blend.enable)
									got = std::clamp(s, 0, 255);
								else
								{
									const u32 key = c.blend.key;
									// Operation, source factor and destination factor sit in
									// consecutive fields of the key. The low bytes 0x5401 decode
									// to operation 0, source 4 and destination 5: Cs * As + Cd *
									// (1 - As).
									const u8 op = (key >> 2) & 0x3F, sf = (key >> 8) & 0xF, df = (key >> 12) & 0xF;
									const float fs01 = static_cast<float>(c.blend.constant) / 128.0f;
									const float sv = static_cast<float>(s) * Factor(sf, s / 255.0f, cd / 255.0f, as / 128.0f, fs01, ad / 255.0f);
									const float dv = static_cast<float>(cd) * Factor(df, s / 255.0f, cd / 255.0f, as / 128.0f, fs01, ad / 255.0f);
									// 0 adds, 1 takes the destination from the source, and the
									// rest take the source from the destination.
									const float o = op == 0 ? sv + dv : op == 1 ? sv - dv : dv - sv;
									got = std::clamp(static_cast<int>(std::floor(o)), 0, 255);
								}
							}
							// One step of slack, because the two sides round at different points.
							// For Cd - Cs * C with Cs 3, C 64 and Cd 10 the GS gives -2 + 10 = 8,
							// but a shader product of 1 subtracted by the host gives 9.
							ASSERT_LE(std::abs(got - want), 1) << what << " Cs " << cs << " Cd " << cd << " As " << as << " Ad " << ad << " fix " << fix
															   << " blend key " << std::hex << c.blend.key;
						}
					}
		}
		// Guards against passing because everything was skipped: each kind of blend must have been
		// evaluated at least once.
		EXPECT_GT(hardware, 0);
		EXPECT_GT(shader, 0);
		EXPECT_GT(mixed, 0);
		// Written to the test report only. A jump in the first two shows that fewer forms are
		// being compared.
		RecordProperty("unmodelled", unmodelled);
		RecordProperty("inexact", inexact);
		RecordProperty("modelled", hardware + shader + mixed);
	}

	TEST_F(HwRendererTest, BlendEdgeCases)
	{
		// alphaLo goes to the first vertex and alphaHi to the other two, which sets the alpha
		// range the blend choice can use.
		auto setup = [&](u32 a, u32 b, u32 c, u32 d, u32 alphaLo, u32 alphaHi, bool pabe = false, bool colclamp = true) {
			r->env.COLCLAMP.CLAMP = colclamp;
			r->env.PABE.PABE = pabe;
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			Ctx().ALPHA.U64 = 0;
			Ctx().ALPHA.A = a, Ctx().ALPHA.B = b, Ctx().ALPHA.C = c, Ctx().ALPHA.D = d;
			std::vector<GSVertex> v(3);
			for (int i = 0; i < 3; i++)
			{
				v[i].X = static_cast<u16>((i & 1) * 512);
				v[i].Y = static_cast<u16>((i >> 1) * 512);
				v[i].RGBA_U32 = 0x00406080u | ((i == 0 ? alphaLo : alphaHi) << 24);
			}
			Batch(Prim(GS_TRIANGLELIST, 0, false, true) | (1u << 3), v, {0, 1, 2});
			r->draw_config = GSDrawConfig();
			r->draw_config.cb_ps = &r->cb_ps;
			r->draw_config.colormask.wrgba = 0xF;
			r->prims_overlap = false;
			GSDateSelection date;
			bool corrected = false;
			r->SetupBlending(0, 255, date, true, false, corrected);
		};
		// (Cs - Cd) * As + Cd with As within 0..128 on a device with barriers at level 1: one host pass.
		Features().texture_barrier = true;
		GSConfig.BlendAccuracyLevel = 1;
		setup(0, 1, 0, 1, 0x10, 0x80);
		EXPECT_TRUE(r->draw_config.blend.enable);
		// Plain addition with As and one minus As as factors. The top byte of the key is left out
		// of the comparison.
		EXPECT_EQ(r->draw_config.blend.key & 0xFFFFFF, 0xFE5401u);
		EXPECT_FALSE(r->draw_config.require_full_barrier);

		// (Cs - Cs) * As + Cd changes nothing: no blending and no colour writes.
		setup(0, 0, 0, 1, 0x10, 0x80);
		EXPECT_FALSE(r->draw_config.blend.enable);
		// Only alpha is still written.
		EXPECT_EQ(r->draw_config.colormask.wrgba, 8);

		// PABE with every alpha below 128: no blending.
		setup(0, 1, 0, 1, 0x10, 0x70, true);
		// Every source pixel is then written unblended, so unlike the case above the colour mask
		// must stay open.
		EXPECT_FALSE(r->draw_config.blend.enable);
		EXPECT_EQ(r->draw_config.colormask.wrgba, 0xF);

		// Wrapping results blended by the host, without a colclip texture.
		Features().texture_barrier = false;
		r->prims_overlap = true;
		// Whether the next draw blends, and whether the live registers really describe it. Only
		// when both hold may the colour-clip texture be kept without a resolve.
		for (const auto& [nextBlends, live] : {std::pair{false, true}, std::pair{true, true}, std::pair{true, false}})
		{
			r->env.PRIM.U64 = nextBlends ? Prim(GS_SPRITE, 0, false, true) : Prim(GS_SPRITE);
			r->env.COLCLAMP.CLAMP = 0;
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			Ctx().ALPHA.U64 = 0;
			// FIX 0x80 is one, so this is Cs + Cd. Without the clamp 0x80 + 0x90 = 0x110 has to
			// wrap to 0x10.
			Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 2, Ctx().ALPHA.C = 2, Ctx().ALPHA.D = 1, Ctx().ALPHA.FIX = 0x80;
			const u64 prim = Prim(GS_TRIANGLELIST, 0, false, true);
			std::vector<GSVertex> v(3);
			for (int i = 0; i < 3; i++)
			{
				v[i].X = static_cast<u16>((i & 1) * 512);
				v[i].Y = static_cast<u16>((i >> 1) * 512);
				v[i].RGBA_U32 = 0x80406080u;
			}
			PrepareDraw(*r, prim, v, {0, 1, 2});
			// Drawn from its own environment while the live one holds the next draw.
			r->drawEnv.CopyRegisters(r->env);
			r->drawEnv.COLCLAMP = r->env.COLCLAMP;
			// The draw is now read through drawEnv, which leaves env free to name the next one.
			r->currentEnv = &r->drawEnv;
			r->currentPrim = &r->drawEnv.PRIM;
			r->UpdateContext();
			TakeContext();
			// Must follow the copy into drawEnv, or this draw would take on the next draw's PRIM.
			r->env.PRIM.U64 = nextBlends ? Prim(GS_SPRITE, 0, false, true) : Prim(GS_SPRITE);
			r->draw_config = GSDrawConfig();
			r->draw_config.cb_ps = &r->cb_ps;
			r->draw_config.colormask.wrgba = 0xF;
			GSDateSelection date;
			bool corrected = false;
			// The live registers name the next draw only when a context change flushed this one.
			r->flushReason = live ? CONTEXTCHANGE : FLUSH_NONE;
			r->SetupBlending(0, 255, date, true, false, corrected);
			// Put back so that the next round does not start with a context change still pending.
			r->flushReason = FLUSH_NONE;
			EXPECT_EQ(r->draw_config.colclip_mode,
				nextBlends && live ? GSDrawConfig::ColClipMode::ConvertOnly : GSDrawConfig::ColClipMode::ConvertAndResolve);
			EXPECT_TRUE(r->draw_config.ps.colclip_hw);
			BackToOwnEnvironment();
		}
	}

	TEST_F(HwRendererTest, DitherMatrixFromDimx)
	{
		GSConfig.DitheringMode = 2;
		r->draw_config = GSDrawConfig();
		r->draw_config.ps.dither = 1;
		// Row 0: -4, 3, 0, -1; the other rows 0.
		r->env.DIMX.U64 = 0x4 | (0x3 << 4) | (0x0 << 8) | (0x7 << 12);
		r->SetupDither();
		EXPECT_EQ(r->draw_config.ps.dither, 2u);
		EXPECT_EQ(r->cb_ps.DitherMatrix[0][0], -4.0f);
		EXPECT_EQ(r->cb_ps.DitherMatrix[0][1], 3.0f);
		EXPECT_EQ(r->cb_ps.DitherMatrix[0][3], -1.0f);
		EXPECT_EQ(r->cb_ps.DitherMatrix[1][0], 0.0f);
		// No dithering asked: only the forced mode turns it on.
		GSConfig.DitheringMode = 3;
		r->draw_config = GSDrawConfig();
		r->SetupDither();
		EXPECT_EQ(r->draw_config.ps.dither, 3u);
		// The host's second blend pass must get the same dither mode as the first.
		EXPECT_EQ(r->draw_config.blend_multi_pass.dither, 3u);
	}
} // namespace
