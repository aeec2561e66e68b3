// The scanline key and constants of a draw: the field set-up shared with the
// hardware renderer's software-primitive path, and the software renderer's
// own key set-up built from it.

#include "GS/Renderers/SW/GSScanlineSetup.h"
#include "GS/Clut/GSClut.h"
#include "GS/Renderers/SW/GSRendererSW.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		constexpr int kLanes = GSDrawScanline::kLanes;

		// Yields INT32_MIN for a value outside the int range or a NaN, which SetupDepthKey relies
		// on to detect overflow.
		inline int32_t TruncF(float f) { return _mm_cvttss_si32(_mm_set_ss(f)); }

		// Moves each edge into s, so the result equals r just when r already lies inside a
		// non-empty s. BuildScanlineParams uses that as its containment test.
		inline GSRect ClampInto(const GSRect& r, const GSRect& s)
		{
			auto cx = [&](int x) { return std::min(std::max(x, s.left), s.right); };
			auto cy = [&](int y) { return std::min(std::max(y, s.top), s.bottom); };
			return GSRect{cx(r.left), cy(r.top), cx(r.right), cy(r.bottom)};
		}
	} // namespace

	// Repacks the offset into the layout that is copied byte for byte into the params. The tables
	// themselves are not copied, so they must outlive the draw.
	GSScanlineAddressing ScanlineAddressing(const GSOffset& off)
	{
		GSScanlineAddressing a{};
		a.rowTable = reinterpret_cast<const uint32_t*>(off.rowOffsets);
		a.columnTables = reinterpret_cast<const uint32_t* const*>(off.columnTables);
		a.rowMask = static_cast<uint32_t>(off.pageMask.y);
		a.columnMask = static_cast<uint32_t>(off.columnSelectMask);
		a.shift1 = off.pageShiftX;
		a.shift2 = off.pageShiftY;
		a.xorValue = static_cast<uint32_t>(off.pixelXor);
		a.pageBase = static_cast<uint32_t>(off.bp);
		a.rowFactor = static_cast<uint32_t>(off.bwPages);
		return a;
	}

	// Rewriting the strict compares leaves fewer cases for the span: LESS 128 becomes LEQUAL 127.
	// The reference is signed because LESS 0 gives -1 and GREATER 255 gives 256, which no 8-bit
	// alpha passes.
	int32_t SetupAlphaTest(const GSDrawingContext& ctx, uint32_t fpsm, GSScanlineKey& key)
	{
		uint32_t atst = static_cast<uint32_t>(ctx.TEST.ATST);
		int32_t aref = static_cast<int32_t>(ctx.TEST.AREF);
		uint32_t afail = static_cast<uint32_t>(ctx.TEST.AFAIL);
		if (afail == AFAIL_RGB_ONLY && (fpsm & 0xF) != 0)
			afail = AFAIL_FB_ONLY;
		if (atst == ATST_LESS)
		{
			atst = ATST_LEQUAL;
			aref -= 1;
		}
		else if (atst == ATST_GREATER)
		{
			atst = ATST_GEQUAL;
			aref += 1;
		}
		key.atst = atst;
		key.afail = afail;
		return aref;
	}

	// Works in 16.16 fixed point. Needs key.fst already set, and may replace the ltf the caller
	// chose. MMIN 5 gives mmin 2, a blend of two levels, while MMIN 4 gives mmin 1, the nearest
	// level.
	int SetupMipLod(const GSDrawingContext& ctx, float lodx, GSScanlineKey& key, GSScanlineParams& p)
	{
		const int MXL = static_cast<int>(ctx.TEX1.MXL);
		if (lodx > 0)
			key.ltf = (ctx.TEX1.MMIN >> 2) & 1;
		key.mmin = (ctx.TEX1.MMIN & 1) + 1;
		key.lcm = ctx.TEX1.LCM;
		int mxl = std::min(MXL, 6) << 16;
		int k;
		// The trace's LOD already reaches the last level, so the whole draw uses one constant
		// level without blending. The clamp to mxl below brings k back into range.
		if (static_cast<int>(lodx) >= MXL)
		{
			k = static_cast<int>(lodx) << 16;
			key.lcm = 1;
			key.mmin = 1;
		}
		else
			k = static_cast<int>(ctx.TEX1.K) << 12;
		// Blending also needs the level after the chosen one. With MXL 3 the limit becomes
		// 0x2FFFF, level 2 with the largest fraction, instead of level 3 with no successor.
		if (key.mmin == 2)
			mxl -= 1;
		if (key.fst)
			key.lcm = 1;
		if (key.lcm)
		{
			// The clamp comes before rounding, and mxl has no fraction when mmin is 1, so rounding
			// can't pass the last level. K of 1.5 is 0x18000, plus 0x8000 gives 0x20000, level 2.
			int lod = std::max(std::min(k, mxl), 0);
			if (key.mmin == 1)
				lod = (lod + 0x8000) & 0xFFFF0000;
			for (int i = 0; i < kLanes; i++)
				p.lodLevel[i] = lod >> 16;
			for (int i = 0; i < 2 * kLanes; i++)
				p.lodFraction[i] = static_cast<uint16_t>(lod & 0xFFFF);
		}
		else
		{
			// The shifted constant read as signed is -65536 * 2^L, so L = 1 gives -131072. The
			// negative sign makes the LOD rise as Q falls, and 65536 puts it in the same 16.16
			// scale as the bias.
			const float scale = static_cast<float>(static_cast<int32_t>(0xFFFF0000u << ctx.TEX1.L));
			for (int i = 0; i < kLanes; i++)
			{
				p.maxLod[i] = static_cast<float>(mxl);
				p.lodScale[i] = scale;
				p.lodBias[i] = static_cast<float>(k);
			}
		}
		return MXL;
	}

	// The min and max vectors hold four u words, then four v words, whereas uvMinMax interleaves
	// them as u, v, u, v. The inverse masks are derived last, once both halves of uvWrapMask are
	// filled.
	void SetUvBounds(GSScanlineParams& p, uint16_t ulo, uint16_t uhi, uint16_t um, uint16_t vlo, uint16_t vhi, uint16_t vm)
	{
		p.uvMinMax[0] = ulo;
		p.uvMinMax[1] = vlo;
		p.uvMinMax[2] = uhi;
		p.uvMinMax[3] = vhi;
		for (int i = 0; i < 4; i++)
		{
			p.uvMin[i] = static_cast<int16_t>(ulo);
			p.uvMin[4 + i] = static_cast<int16_t>(vlo);
			p.uvMax[i] = static_cast<int16_t>(uhi);
			p.uvMax[4 + i] = static_cast<int16_t>(vhi);
			// 32-bit lanes (u mask, u mask, v mask, v mask).
			p.uvWrapMask[i] = um;
			p.uvWrapMask[4 + i] = vm;
		}
		for (int i = 0; i < 8; i++)
			p.uvWrapMaskInverse[i] = static_cast<uint16_t>(~p.uvWrapMask[i]);
	}

	// Spreads the channels over 16-bit halves: 0x332211 gives 0x00330011 for red and blue, and
	// 0x00000022 for green and alpha.
	void SetFogColour(GSScanlineParams& p, uint32_t fog)
	{
#if BRONTAL_VECTOR_ISA >= 2
		p.fogColourRB = fog & 0x00FF00FF;
		p.fogColourGA = (fog >> 8) & 0x00FF00FF;
#else
		for (int i = 0; i < 4; i++)
		{
			p.fogColourRB[i] = fog & 0x00FF00FF;
			p.fogColourGA[i] = (fog >> 8) & 0x00FF00FF;
		}
#endif
	}

	// Reads date, atst, afail and fpsm from the key, so those must be set first. For an opaque
	// draw the blend fields keep the values the key came with.
	void SetupBlendKey(const GSDrawingContext& ctx, const GSDrawingEnvironment& env, const GIFRegPRIM& prim, bool opaque, uint32_t fm,
		uint32_t fmask, GSScanlineKey& key, GSScanlineParams& p)
	{
		if (!opaque)
		{
			key.abe = prim.ABE;
			key.blendA = ctx.ALPHA.A;
			key.blendB = ctx.ALPHA.B;
			key.blendC = ctx.ALPHA.C;
			key.blendD = ctx.ALPHA.D;
			key.pabe = env.PABE.PABE;
			for (int i = 0; i < 8; i++)
				p.alphaFix[i] = static_cast<uint16_t>(ctx.ALPHA.FIX << 7);
		}
		const uint32_t masked = fm & fmask;
		// The result depends on the pixel already in the frame: a destination alpha test, a blend
		// input of 1 (destination colour or alpha), a failed alpha test that keeps alpha, or a
		// mask that covers only part of the channels. A mask of none or all of them needs no
		// merge.
		if (key.date || key.blendA == 1 || key.blendB == 1 || key.blendC == 1 || key.blendD == 1 ||
			(key.atst != ATST_ALWAYS && key.afail == AFAIL_RGB_ONLY) || (key.fpsm < 3 && masked != 0 && masked != fmask))
			key.rfb = 1;
		key.cclamp = env.COLCLAMP.CLAMP;
		key.fba = ctx.FBA.FBA;
	}

	// With neither a write nor a test the depth fields keep their starting values. A write without
	// a test gets ZTST_ALWAYS.
	void SetupDepthKey(const GSDrawingContext& ctx, const GSVertexTrace& vt, bool zwrite, bool ztest, GSScanlineKey& key)
	{
		key.zw = zwrite;
		key.ztest = ztest;
		if (zwrite || ztest)
		{
			key.zpsm = GSLocalMemory::PsmInfo(ctx.ZBUF.PSM).formatClass;
			key.ztst = ztest ? static_cast<uint32_t>(ctx.TEST.ZTST) : ZTST_ALWAYS;
			key.zequal = vt.EqZ() ? 1 : 0;
			const int32_t zmaxInt = TruncF(vt.max.p.z);
			// A maximum of 2^31 or more doesn't fit the signed conversion. The clamp check
			// compares unsigned with the format's largest depth, 0x00FFFFFF for zpsm 1 and 0xFFFF
			// for zpsm 2.
			key.zoverflow = zmaxInt == INT32_MIN;
			key.zclamp = (0xFFFFFFFFu >> (8 * key.zpsm)) < static_cast<uint32_t>(zmaxInt);
		}
	}

	// A set bit means that the stored bit is kept. Reads fwrite, fpsm and zpsm, so it has to run
	// after these are in the key.
	void SetWriteMasks(GSScanlineParams& p, const GSScanlineKey& key, uint32_t fm, uint32_t zm)
	{
		uint32_t frameMask = fm, depthMask = zm;
		// A draw that writes no frame channel keeps every bit, also those of a
		// format's unused byte the mask register leaves open.
		if (!key.fwrite)
			frameMask = 0xFFFFFFFF;
		else if (key.fpsm == 1)
			frameMask |= 0xFF000000;
		else if (key.fpsm == 2)
		{
			// Packs the 8-bit-per-channel mask to 5:5:5:1, using the top bits of each channel. An
			// alpha-only mask 0xFF000000 becomes 0xFFFF8000; stray bits the shifts leave above bit
			// 15 vanish under 0xFFFF0000.
			const uint32_t ga = fm & 0x8000F800, rb = fm & 0x00F800F8;
			frameMask = (ga >> 16) | (rb >> 9) | (ga >> 6) | (rb >> 3) | 0xFFFF0000;
		}
		if (key.zpsm == 1)
			depthMask |= 0xFF000000;
		else if (key.zpsm == 2)
			depthMask |= 0xFFFF0000;
#if BRONTAL_VECTOR_ISA >= 2
		p.frameMask = frameMask;
		p.depthMask = depthMask;
#else
		for (int i = 0; i < 4; i++)
		{
			p.frameMask[i] = frameMask;
			p.depthMask[i] = depthMask;
		}
#endif
	}

	bool SpriteColumnsAligned(const GSDrawingContext& ctx, const GSVertex* v, uint32_t count)
	{
		const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.OFX);
		for (uint32_t i = 0; i < count; i++)
		{
			// Rounds the 12.4 position up to the first covered pixel. An offset of 64 gives column
			// 4, aligned for four lanes but not for eight; 65 gives column 5, aligned for neither.
			const int32_t x = (static_cast<int32_t>(v[i].X) - ofx + 15) >> 4;
			if ((x & (kLanes - 1)) != 0)
				return false;
		}
		return true;
	}

	// Returns false when the draw has nothing to write or is dropped, and then p.key is left unset
	// although other params may be filled. The order matters: masks decide fwrite and the tests,
	// these decide which key fields are filled, and the later helpers read those fields.
	bool GSRendererSW::BuildScanlineParams(SharedData& data)
	{
		const GSDrawingContext& ctx = *currentContext;
		const GSDrawingEnvironment& env = *currentEnv;
		const GIFRegPRIM& prim = *activePrim;
		const GSVertexTrace& vt = vertexTrace;
		GSScanlineParams& p = data.params;
		const uint32_t cls = static_cast<uint32_t>(data.primClass);

		p.localMemory = mem.memory;
		const GSScanlineAddressing fa = ScanlineAddressing(ctx.frameOffset), za = ScanlineAddressing(ctx.zOffset);
		std::memcpy(p.frameAddressing, &fa, sizeof(fa));
		std::memcpy(p.depthAddressing, &za, sizeof(za));
		p.rowOffsets = reinterpret_cast<const GSScanlineOffsets*>(ctx.pixelOffset->rows);
		p.columnOffsets = reinterpret_cast<const GSScanlineOffsets*>(ctx.pixelOffset->columns);

		GSScanlineKey key(0);
		key.lo = kGSScanlineKeyStartLo;
		key.prim = cls;

		uint32_t fm = static_cast<uint32_t>(ctx.FRAME.FBMSK);
		uint32_t zm = (ctx.ZBUF.ZMSK == 0 && ctx.TEST.ZTE == 1) ? 0 : 0xFFFFFFFF;
		const uint32_t fpsmRaw = static_cast<uint32_t>(ctx.FRAME.PSM);
		// A 24-bit frame stores no destination alpha to test, so the draw is dropped. The low four
		// bits are 1 for both PSMCT24 and PSMZ24.
		if ((fpsmRaw & 0xF) == 1 && ctx.TEST.DATE)
			return false;
		const GSPsmInfo& finfo = GSLocalMemory::PsmInfo(fpsmRaw);
		const uint32_t fmask = finfo.channelMask;
		// ZTST 0 passes no pixel; full masks make the write check below end the draw.
		if (ctx.TEST.ZTE && ctx.TEST.ZTST == 0)
			fm = zm = 0xFFFFFFFF;

		const GSPsmInfo& tinfo = GSLocalMemory::PsmInfo(ctx.TEX0.PSM);
		if (prim.TME && tinfo.paletteSize)
			mem.clut->Read32(ctx.TEX0, env.TEXA);

		if (ctx.TEST.ATE && !TryAlphaTest(fm, zm))
		{
			const int32_t aref = SetupAlphaTest(ctx, fpsmRaw, key);
			for (int i = 0; i < 4; i++)
				p.alphaRef[i] = aref;
		}

		const bool fwrite = (fm & fmask) != fmask;
		// Reads key.atst even when no alpha test was set up, so the starting key value counts
		// here.
		const bool ftest = key.atst != 1 || (ctx.TEST.DATE && fpsmRaw != PSMCT24);
		const bool zw = zm != 0xFFFFFFFF;
		const bool ztest = ctx.TEST.ZTE && ctx.TEST.ZTST >= 2;
		if (!fwrite && !zw)
			return false;
		key.fwrite = fwrite;
		key.ftest = ftest;

		// Colour and texture also matter with the frame masked off, since a pixel's alpha can
		// still decide its depth write.
		if (fwrite || ftest)
		{
			key.fpsm = finfo.formatClass;
			if ((cls == 1 || cls == 2) && !vt.EqRGBA())
				key.iip = prim.IIP;
			if (prim.TME)
			{
				key.tfx = static_cast<uint32_t>(ctx.TEX0.TFX);
				key.tcc = static_cast<uint32_t>(ctx.TEX0.TCC);
				key.fst = prim.FST;
				key.ltf = vt.IsLinear() ? 1 : 0;
				if (tinfo.paletteSize)
				{
					key.tlu = 1;
					uint32_t* clut = static_cast<uint32_t*>(AllocateDrawTable(1024));
					// The draw gets its own palette copy, so loading another palette later can't
					// change it. The table's 1024 bytes hold 256 entries.
					std::memcpy(clut, mem.clut->GetBuffer32(), sizeof(uint32_t) * tinfo.paletteSize);
					p.palette = clut;
				}
				key.wms = static_cast<uint32_t>(ctx.CLAMP.WMS);
				key.wmt = static_cast<uint32_t>(ctx.CLAMP.WMT);
				// A vertex colour of 128 is 1.0 in a modulate, so the texel comes out unchanged.
				// Switching to decal lets the SetupPrim routine leave colour out altogether.
				if (key.tfx == 0 && key.tcc == 1 && vt.EqRGBA() && vt.min.c.r == 128 && vt.min.c.g == 128 && vt.min.c.b == 128 &&
					vt.min.c.a == 128)
					key.tfx = 1;

				ComputeGapCoverage();
				const bool mipmap = IsMipMapActive();
				const float uv[4] = {vt.min.t.x, vt.min.t.y, vt.max.t.x, vt.max.t.y};
				const GIFRegTEX0 tex0 = ctx.GetSizeAdjustedTEX0(uv, key.ltf, mipmap);
				const GSRect rect0 = ComputeTextureRange(tex0, ctx.CLAMP, key.ltf, true).rect;
				GSTextureCacheSW::Texture* t0 = m_textureCache->Lookup(tex0, env.TEXA, 0);
				data.m_sources[0] = {rect0, t0};
				// The source list ends at the first null texture, here and after each mip level.
				data.m_sources[1].texture = nullptr;
				// Taken from the texture found, not from tex0, because a lookup with row shift 0
				// may return one with wider rows. The shift is at least 3, so a shift of 8 is
				// stored as 5.
				key.tw = t0->m_rowShift - 3;

				if (mipmap)
				{
					const int MXL = SetupMipLod(ctx, vt.lod[0], key, p);

					GIFRegCLAMP clamp = ctx.CLAMP;
					// vt refers to vertexTrace itself, so the loop's halving shows through it too.
					// Without the restore below, later steps would see the coordinates of the last
					// level.
					const GSVertexTrace::Range savedMin = vt.min, savedMax = vt.max;
					for (int i = 1; i <= std::min(MXL, 6); i++)
					{
						const GIFRegTEX0 ti = GetTex0ForMipLevel(i);
						clamp.MINU >>= 1;
						clamp.MAXU >>= 1;
						clamp.MINV >>= 1;
						clamp.MAXV >>= 1;
						for (GSVertexTrace::Range* r : {&vertexTrace.min, &vertexTrace.max})
						{
							r->t.x *= 0.5f;
							r->t.y *= 0.5f;
							r->t.z *= 0.5f;
							r->t.w *= 0.5f;
						}
						// Forces level 0's row shift on each level, so one key.tw serves them all:
						// a 128-texel level under a 256-texel one still has 256-texel rows.
						GSTextureCacheSW::Texture* tt = m_textureCache->Lookup(ti, env.TEXA, key.tw + 3);
						const GSRect ri = ComputeTextureRange(ti, clamp, key.ltf, true).rect;
						data.m_sources[i] = {ri, tt};
						data.m_sources[i + 1].texture = nullptr;
					}
					vertexTrace.min = savedMin;
					vertexTrace.max = savedMax;
				}
				else
				{
					if (((vt.eq >> 22) & 1) || cls == 3)
						key.fst = 1;
					// Moves the samples back half a texel (32768 in 16.16) for linear filtering.
					// This edits the draw's vertices in place, so it must happen once per draw.
					if (key.fst && key.ltf)
						for (int i = 0; i < data.vertexCount; i++)
						{
							data.vertices[i].stqf[0] -= 32768.0f;
							data.vertices[i].stqf[1] -= 32768.0f;
						}
				}

				// Wrap bounds of level 0; the region repeat maximum stays inside the level.
				const int twp = (1 << tex0.TW) > 1024 ? 1 : (1 << tex0.TW);
				const int thp = (1 << tex0.TH) > 1024 ? 1 : (1 << tex0.TH);
				// With mask 0xFFFF lo is the AND mask and hi the OR value; with mask 0 they are
				// clamp limits. For n = 256, repeat gives (u & 255) | 0 and clamp gives 0 to 255.
				auto wrap = [](uint32_t mode, int n, uint32_t mn, uint32_t mx, uint16_t& lo, uint16_t& hi, uint16_t& mask) {
					switch (mode)
					{
						case 0: lo = static_cast<uint16_t>(n - 1); hi = 0; mask = 0xFFFF; break;
						case 1: lo = 0; hi = static_cast<uint16_t>(n - 1); mask = 0; break;
						case 2:
							lo = static_cast<uint16_t>(std::min<int>(mn, n - 1));
							hi = static_cast<uint16_t>(std::min<int>(mx, n - 1));
							mask = 0;
							break;
						default:
							lo = static_cast<uint16_t>(mn & (n - 1));
							hi = static_cast<uint16_t>(mx & (n - 1));
							mask = 0xFFFF;
							break;
					}
				};
				uint16_t ulo, uhi, um, vlo, vhi, vm;
				wrap(key.wms, twp, ctx.CLAMP.MINU, ctx.CLAMP.MAXU, ulo, uhi, um);
				wrap(key.wmt, thp, ctx.CLAMP.MINV, ctx.CLAMP.MAXV, vlo, vhi, vm);
				SetUvBounds(p, ulo, uhi, um, vlo, vhi, vm);
			}
			if (prim.FGE)
			{
				key.fge = 1;
				SetFogColour(p, static_cast<uint32_t>(env.FOGCOL.U64 & 0xFFFFFF));
			}
			if (fpsmRaw != PSMCT24)
			{
				key.date = ctx.TEST.DATE;
				key.datm = ctx.TEST.DATM;
			}
			const bool opaque = IsBlendOpaque();
			if (!opaque)
				key.aa1 = UsesCoverageAlpha() ? 1 : 0;
			SetupBlendKey(ctx, env, prim, opaque, fm, fmask, key, p);
			if (env.DTHE.DTHE)
			{
				key.dthe = 1;
				// The expanded table is kept between draws and rebuilt only when DIMX changes;
				// each draw takes a copy that later changes can't reach.
				if (env.DIMX.U64 != m_lastDIMX)
				{
					m_lastDIMX = env.DIMX.U64;
					GSRendererSW::ExpandDitherMatrix(m_ditherTable, m_lastDIMX);
				}
				int16_t* dither = static_cast<int16_t*>(AllocateDrawTable(128));
				std::memcpy(dither, m_ditherTable, 128);
				p.ditherRows = dither;
			}
		}

		SetupDepthKey(ctx, vt, zw, ztest, key);
		SetWriteMasks(p, key, fm, zm);

		// With notest the SetupPrim routine fills only the row for no left skip, so one unaligned
		// column or an edge outside the scissor must keep it off.
		if (cls == 3 && !ftest && !ztest && ClampInto(data.bounds, data.scissor) == data.bounds)
			key.notest = SpriteColumnsAligned(ctx, vertexQueue->buffer, vertexQueue->tail) ? 1 : 0;

		p.key = key.key;
		return true;
	}
} // namespace BRONTAL_ISA_NAMESPACE
