// Per-title hooks: small routines, each for one way a game drives the GS
// that the generic draw road renders wrongly or slowly. A setting selects
// at most one of each kind; the shipped settings select none.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
	struct DrawView
	{
		GSRendererHW& r;
		u32 FBP, FBW, FPSM, FBMSK;
		u32 TBP0, TBW, TPSM, TW, TH, TFX, TCC;
		bool TME;
		explicit DrawView(GSRendererHW& rr)
			: r(rr)
			, FBP(static_cast<u32>(rr.cached_ctx.FRAME.FBP))
			, FBW(static_cast<u32>(rr.cached_ctx.FRAME.FBW))
			, FPSM(static_cast<u32>(rr.cached_ctx.FRAME.PSM))
			, FBMSK(static_cast<u32>(rr.cached_ctx.FRAME.FBMSK))
			, TBP0(static_cast<u32>(rr.cached_ctx.TEX0.TBP0))
			, TBW(static_cast<u32>(rr.cached_ctx.TEX0.TBW))
			, TPSM(static_cast<u32>(rr.cached_ctx.TEX0.PSM))
			, TW(static_cast<u32>(rr.cached_ctx.TEX0.TW))
			, TH(static_cast<u32>(rr.cached_ctx.TEX0.TH))
			, TFX(static_cast<u32>(rr.cached_ctx.TEX0.TFX))
			, TCC(static_cast<u32>(rr.cached_ctx.TEX0.TCC))
			, TME(rr.Prim().TME)
		{
		}
	};

	bool SoftwareDraw(GSRendererHW& r, bool invalidate_tc, bool add_transfer) { return r.sw_prim_render(r, invalidate_tc, add_transfer); }

	// A frame or depth buffer register in the form the texture cache looks targets up by.
	GIFRegTEX0 BufferDesc(u32 block, u32 width, u32 psm)
	{
		GIFRegTEX0 t = {};
		t.TBP0 = block;
		t.TBW = width;
		t.PSM = psm;
		return t;
	}

	GSTextureCache::Target* FindTarget(GSRendererHW& r, const GIFRegTEX0& desc, int type)
	{
		return g_texture_cache->LookupTarget({.TEX0 = desc, .size = {1, 1}, .scale = r.GetTextureScaleFactor(), .type = type});
	}

	// The hook quad samples its source at its own position; a source placed
	// elsewhere moves the texture coordinates by (dx, dy) pixels.
	void OffsetHookTexCoords(GSDrawConfig& cfg, int dx, int dy)
	{
		GSVertex* v = const_cast<GSVertex*>(cfg.verts);
		for (u32 i = 0; i < cfg.nverts; i++)
		{
			v[i].U = static_cast<u16>(v[i].U + dx * 16);
			v[i].V = static_cast<u16>(v[i].V + dy * 16);
		}
	}

	// 1: a full-screen palette effect drawn in 640 strips.
	bool SkipStripEffect(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip == 0 && d.TME && d.FBP == 0x1E1 && d.FPSM == PSMCT32 && d.TBP0 == 0x1400 && d.TPSM == PSMT8)
			skip = 640;
		return true;
	}

	// 2: an 8-bit-high-nibble palette pass over the upper frame area.
	bool SkipHighPalettePass(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip == 0 && d.TME && d.FBP * 32 > 0x1D00 && d.FBP * 32 <= 0x2A00 && d.FPSM == PSMCT32 && d.TPSM == PSMT8H)
			skip = 1;
		return true;
	}

	// 3: narrow buffers at fixed bases drawn on the CPU.
	bool SoftwareNarrowBuffers(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		const u32 fb = d.FBP * 32;
		const bool base = fb == 0x2680 || fb == 0x26C0 || fb == 0x2780 || fb == 0x2880 || fb == 0x2A80;
		if (skip == 0 && base && d.TPSM == PSMCT32 && d.FBW <= 2 && (!d.TME || d.TBP0 == 0 || d.TBP0 == 0xE00 || d.TBP0 == 0x3E00))
		{
			SoftwareDraw(r, d.TBP0 > 0x1000, false);
			skip = 1;
		}
		return true;
	}

	// 4: small textured buffers cleared and drawn on the CPU.
	bool SoftwareSmallBuffers(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip == 0 && d.TBW <= 4 && d.TME && d.FBW <= 4 && !(r.Ctx().TEX1.MMIN & 1))
		{
			r.ClearLocalMemoryRect(GSOffset(d.FBP * 32, d.FBW, d.FPSM), r.drawRect, 0);
			SoftwareDraw(r, d.FBP != 0x16E, false);
			skip = 1;
		}
		return true;
	}

	// 5: a column drawn one sprite a line becomes one sprite.
	bool MergeColumn(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip == 0 && d.TME && d.FBP == 0x28 && d.FPSM == PSMCT16 && d.TBP0 == 0xF00 && d.TPSM == PSMCT16 && r.vertexQueue->tail >= 2)
		{
			GSVertex* v = r.vertexQueue->buffer;
			const GSVertex& last = v[r.vertexQueue->tail - 1];
			v[1].Y = static_cast<u16>(v[1].Y + (last.Y - r.Ctx().XYOFFSET.OFY));
			v[1].V = last.V;
			r.vertexQueue->head = r.vertexQueue->tail = r.vertexQueue->next = 2;
			r.indexQueue->buffer[0] = 0;
			r.indexQueue->buffer[1] = 1;
			r.indexQueue->count = 2;
		}
		return true;
	}

	// 6: a 32-bit buffer read through its own 16-bit view, one texel to a
	// pixel, writing only alpha, with every pixel failing the alpha test but
	// the frame kept. Each 8 x 8 pixel cell of the frame reads 8 x 8 texels
	// that all lie in one half (low RG or high BA) of one 8 x 8 block of the
	// 32-bit buffer, so two device draws of cells do it: one reading the low
	// halves, one the high halves. A 16-bit texel's alpha comes from its top
	// bit (the green or alpha byte's top bit), so each draw reads that byte
	// through a palette giving the alpha the texture function makes of TA0 or
	// TA1.
	bool Split16BitChannels(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip > 0)
		{
			if (d.TPSM != PSMCT16)
				skip = 0;
			return true;
		}
		const GIFRegTEST& test = r.cached_ctx.TEST;
		if (skip != 0 || !d.TME || d.FPSM != PSMCT32 || d.TBP0 != d.FBP * 32 || d.TPSM != PSMCT16 || !test.ATE || test.ATST != ATST_NEVER ||
			test.AFAIL != AFAIL_FB_ONLY || d.FBMSK != 0xFFFFFFu)
			return true;
		const GIFRegTEXA& texa = r.cached_ctx.TEXA;
		const GSVertexTrace& vt = r.vertexTrace;
		// Only a one-to-one read of whole cells is carried out; black with AEM needs all fifteen colour bits.
		const int ou = static_cast<int>(vt.min.t.x - vt.min.p.x), ov = static_cast<int>(vt.min.t.y - vt.min.p.y);
		const GSRect dr = GSUtil::RectIntersect(GSRect{static_cast<int>(vt.min.p.x), static_cast<int>(vt.min.p.y), static_cast<int>(vt.max.p.x),
													static_cast<int>(vt.max.p.y)},
			r.Ctx().scissorRect);
		if (r.PrimClass() != GS_SPRITE_CLASS || texa.AEM || vt.max.t.x - vt.min.t.x != vt.max.p.x - vt.min.p.x ||
			vt.max.t.y - vt.min.t.y != vt.max.p.y - vt.min.p.y || (ou & 7) || (ov & 7) || (dr.left & 7) || (dr.top & 7) || (dr.right & 7) ||
			(dr.bottom & 7) || dr.empty() || dr.left + ou < 0 || dr.top + ov < 0)
			return false;
		GSTextureCache::Target* t = FindTarget(r, BufferDesc(d.TBP0, d.FBW, PSMCT32), GSTextureCache::RenderTarget);
		if (!t || !t->texture)
			return false;
		// What local memory holds underneath is read too.
		t->Update();

		// The alpha each of the two texel alphas gives.
		const u32 af = r.vertexQueue->buffer[r.indexQueue->buffer[1]].RGBA[3];
		auto tfx = [&](u32 at) -> u32 {
			if (!d.TCC)
				return af;
			if (d.TFX == TFX_MODULATE)
				return std::min<u32>((at * af) >> 7, 255);
			if (d.TFX == TFX_HIGHLIGHT)
				return std::min<u32>(at + af, 255);
			return at;
		};
		const u32 a0 = tfx(static_cast<u32>(texa.TA0)), a1 = tfx(static_cast<u32>(texa.TA1));
		u32 clut[256];
		for (u32 i = 0; i < 256; i++)
			clut[i] = (i & 0x80 ? a1 : a0) << 24;
		const std::shared_ptr<GSTextureCache::Palette> pal = g_texture_cache->LookupPaletteObject(clut, 256, true);
		if (!pal || !pal->GetPaletteTexture())
			return false;

		// Where each word of a 32-bit page lies in it.
		static const std::vector<GSIntPair> s_word_at = [] {
			std::vector<GSIntPair> at(2048);
			const GSOffset o(0, 1, PSMCT32);
			for (int y = 0; y < 32; y++)
				for (int x = 0; x < 64; x++)
					at[o.PixelIndex(x, y) & 2047] = GSIntPair{x, y};
			return at;
		}();
		const GSOffset o16(d.TBP0, d.TBW, PSMCT16);
		const GSRect area = GSUtil::RectIntersect(dr, GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
		const u32 fbw = std::max<u32>(d.FBW, 1);
		for (int h = 0; h < 2; h++)
		{
			r.hook_state.cell_verts[h].clear();
			r.hook_state.cell_indices[h].clear();
		}
		for (int y = area.top & ~7; y < area.bottom; y += 8)
			for (int x = area.left & ~7; x < area.right; x += 8)
			{
				const u32 index = o16.PixelIndex(x + ou, y + ov);
				const u32 word = index >> 1, page = ((word >> 11) - d.FBP) & 511;
				const GSIntPair in = s_word_at[word & 2047];
				const int sx = static_cast<int>(page % fbw) * 64 + in.x, sy = static_cast<int>(page / fbw) * 32 + in.y;
				std::vector<GSVertex>& v = r.hook_state.cell_verts[index & 1];
				std::vector<u16>& i = r.hook_state.cell_indices[index & 1];
				if (v.size() + 4 > 0xFFFF)
					return false;
				const u16 n = static_cast<u16>(v.size());
				for (int k = 0; k < 4; k++)
				{
					GSVertex q = {};
					q.X = static_cast<u16>((x + (k & 1) * 8) * 16);
					q.Y = static_cast<u16>((y + (k >> 1) * 8) * 16);
					q.U = static_cast<u16>((sx + (k & 1) * 8) * 16);
					q.V = static_cast<u16>((sy + (k >> 1) * 8) * 16);
					v.push_back(q);
				}
				for (u16 k : {0, 1, 2, 2, 1, 3})
					i.push_back(static_cast<u16>(n + k));
			}

		// Raw alpha is written, and the alpha byte read as it is: left to the road
		// when the target cannot be given it.
		if (!t->RTADecorrect() || !t->texture)
			return false;
		// Both draws read the texture as it was before either: the first draw's alpha is the second's source.
		GSTexture* before = g_gs_device->CreateTexture(t->texture->GetWidth(), t->texture->GetHeight(), 1, t->texture->GetFormat(), true);
		if (!before)
		{
			Log::ErrorFmt("HW: Failed to allocate {}x{} texture for a 16-bit view", t->texture->GetWidth(), t->texture->GetHeight());
			return false;
		}
		g_gs_device->CopyRect(t->texture, before, GSRect{0, 0, t->texture->GetWidth(), t->texture->GetHeight()}, 0, 0);
		enum : u32 { FetchGreen = 2, FetchAlpha = 4 };
		const GSRect whole{0, 0, t->unscaled_size.x, t->unscaled_size.y};
		for (int h = 0; h < 2; h++)
		{
			if (r.hook_state.cell_indices[h].empty())
				continue;
			GSDrawConfig& cfg = r.BeginHLEHardwareDraw(t->texture, nullptr, t->scale, before, t->scale, whole);
			cfg.verts = r.hook_state.cell_verts[h].data();
			cfg.nverts = static_cast<u32>(r.hook_state.cell_verts[h].size());
			cfg.indices = r.hook_state.cell_indices[h].data();
			cfg.nindices = static_cast<u32>(r.hook_state.cell_indices[h].size());
			cfg.pal = pal->GetPaletteTexture();
			cfg.ps.channel = h ? FetchAlpha : FetchGreen;
			cfg.ps.pal_fmt = 1;
			cfg.ps.tcc = 1;
			cfg.colormask.wrgba = 8;
			r.EndHLEHardwareDraw(false);
		}
		g_gs_device->Recycle(before);
		t->UpdateValidity(area);
		t->UpdateDrawnArea(area);
		const bool all = area == whole;
		t->alpha_min = all ? static_cast<int>(std::min(a0, a1)) : std::min<int>(t->alpha_min, static_cast<int>(std::min(a0, a1)));
		t->alpha_max = all ? static_cast<int>(std::max(a0, a1)) : std::max<int>(t->alpha_max, static_cast<int>(std::max(a0, a1)));
		skip = 69;
		return true;
	}

	// 7: several effect passes, each skipped for a known number of draws.
	bool SkipEffectPasses(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip != 0 || d.FPSM != PSMCT32)
			return true;
		int n = 0;
		if (d.TME)
		{
			if ((d.FBP == 0x1FC || d.FBP == 0x1FD) && d.TPSM == PSMT8)
				n = 3;
			if (d.FBP == 0x1C0 && d.TPSM == PSMZ32)
				n = 2;
			if (d.FBP != 0 && d.TBP0 == 0x3D80)
				n = 1;
			if (d.FBP == 0xE0 && (d.TBP0 == 0x2D80 || d.TBP0 == 0x2E80) && d.TPSM == PSMCT32 && d.FBMSK == 0xFF000000u)
				n = 1;
		}
		else if (d.FBP == 0x150 && d.TBP0 == 0x1C00 && d.TPSM == PSMCT32 && d.FBMSK == 0xFFFFFFu)
		{
			n = 1;
		}
		if (n)
			skip = n;
		return true;
	}

	// 8: masked copies of low textures and three fixed buffers.
	bool SkipMaskedCopies(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip != 0 || !d.TME || d.FPSM != PSMCT32)
			return true;
		if ((d.TBP0 == 0x2BC0 || d.TBP0 <= 0x200) && (d.FBMSK == 0xFF000000u || d.FBMSK == 0xFFFFFFu))
			skip = 1;
		if ((d.TBP0 == 0x1180 || d.TBP0 == 0x1A40 || d.TBP0 == 0x2300) && d.FBMSK >= 0xFF000000u)
			skip = 1;
		return true;
	}

	// 9: a region clamp one texel too wide.
	bool NarrowRegionClamp(GSRendererHW& r, int& skip)
	{
		(void)skip;
		const DrawView d(r);
		const GIFRegCLAMP& c = r.cached_ctx.CLAMP;
		if (d.TME && d.TBP0 != d.FBP * 32 && d.FPSM == PSMCT32 && d.TPSM == PSMCT32 && d.FBW == d.TBW / 2 && c.WMS == CLAMP_REGION_CLAMP &&
			c.WMT == CLAMP_REGION_CLAMP && r.vertexTrace.max.t.x == 64.0f && r.vertexTrace.max.t.y == 448.0f)
			r.cached_ctx.CLAMP.MAXU = 63;
		return true;
	}

	// 10: palette sprites that keep the frame drawn on the CPU.
	bool SoftwarePaletteSprites(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		const GIFRegPRIM& p = r.Prim();
		const GIFRegALPHA& a = r.Ctx().ALPHA;
		const GIFRegTEX0& t = r.cached_ctx.TEX0;
		if (skip != 0 || r.PrimClass() != GS_SPRITE_CLASS || !p.TME || !p.ABE || p.IIP || p.FGE || p.AA1 || p.FST || p.FIX)
			return true;
		if (!(a.A == a.B && a.D == 0) || d.FPSM != PSMCT32 || !d.TCC || d.TFX != TFX_MODULATE || t.CPSM != PSMCT32 || t.CSM != 0)
			return true;
		const bool formA = d.TBW == 16 && d.TW == 10 && d.TPSM == PSMT8 && (1u << d.TH) > 64 && d.FBW == 16;
		const bool formB = d.TBW == 2 && d.TW == 7 && d.TH == 6 && d.FBMSK == 0xFFFFFFu &&
						   ((d.TPSM == PSMT4 && d.FBW == 3) || (d.TPSM == PSMT8 && d.FBW == 2));
		if (formA || formB)
		{
			SoftwareDraw(r, true, false);
			skip = 1;
		}
		return true;
	}

	// 11: an alpha pattern of 32-pixel quads drawn for a 512-wide buffer, on a
	// display wider than that. The quads the game drew stay; vertices 32 to
	// 39 become four sprites 512 pixels wide, two side by side and two rows
	// high, from the batch's corner on, which with the scissor at the display
	// cover all of it in a frame as wide as the display.
	bool WidenToDisplay(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip != 0 || !d.TME || d.TW != 3 || d.TH != 3 || d.TPSM != PSMCT32 || d.FBMSK != 0xFFFFFFu || d.FBW != 8)
			return true;
		int disp[2];
		r.displayCircuits.GetResolution(disp);
		bool rewritten = false;
		if (disp[0] > 512)
		{
			GSVertex* v = r.vertexQueue->buffer;
			const u16* idx = r.indexQueue->buffer;
			const u32 n = r.indexQueue->count;
			if (r.PrimClass() != GS_SPRITE_CLASS || n < 2)
				return false;
			for (u32 i = 0; i + 1 < n; i += 2)
				if (std::abs(static_cast<int>(v[idx[i + 1]].X) - static_cast<int>(v[idx[i]].X)) != 32 * 16)
					return false;
		}
		// Fewer vertices than the strips' place is not the pattern drawn whole.
		constexpr u32 base = 32;
		if (disp[0] > 512 && r.vertexQueue->tail >= base)
		{
			GSVertex* v = r.vertexQueue->buffer;
			const u16* idx = r.indexQueue->buffer;
			const u32 n = r.indexQueue->count;
			// The pattern keeps the texels per pixel of the first quad; it repeats every 8 texels.
			const GSVertex a = v[idx[0]], b = v[idx[1]];
			const bool fst = r.Prim().FST;
			const float dx = static_cast<float>(static_cast<int>(b.X) - static_cast<int>(a.X));
			const float dy = static_cast<float>(static_cast<int>(b.Y) - static_cast<int>(a.Y));
			auto at = [&](GSVertex& out, int x, int y) {
				out = b;
				const int px = x * 16 + static_cast<int>(r.Ctx().XYOFFSET.OFX), py = y * 16 + static_cast<int>(r.Ctx().XYOFFSET.OFY);
				const float fx = dx != 0.0f ? static_cast<float>(px - static_cast<int>(a.X)) / dx : 0.0f;
				const float fy = dy != 0.0f ? static_cast<float>(py - static_cast<int>(a.Y)) / dy : 0.0f;
				out.X = static_cast<u16>(px);
				out.Y = static_cast<u16>(py);
				if (fst)
				{
					out.U = static_cast<u16>(a.U + std::lround(fx * (static_cast<int>(b.U) - static_cast<int>(a.U))));
					out.V = static_cast<u16>(a.V + std::lround(fy * (static_cast<int>(b.V) - static_cast<int>(a.V))));
				}
				else
				{
					out.ST[0] = a.ST[0] + fx * (b.ST[0] - a.ST[0]);
					out.ST[1] = a.ST[1] + fy * (b.ST[1] - a.ST[1]);
				}
			};
			GSVertexTrace& vt = r.vertexTrace;
			const int x0 = static_cast<int>(vt.min.p.x), y0 = static_cast<int>(vt.min.p.y);
			const int ym = y0 + (disp[1] - y0 + 1) / 2;
			for (u32 s = 0; s < 4; s++)
			{
				const int left = x0 + static_cast<int>(s & 1) * 512;
				const int top = (s & 2) ? ym : y0, bottom = (s & 2) ? disp[1] : ym;
				at(v[base + 2 * s], left, top);
				at(v[base + 2 * s + 1], left + 512, bottom);
			}
			// The quads before the strips stay; any after them are covered by the strips.
			r.vertexQueue->head = r.vertexQueue->tail = r.vertexQueue->next = base + 8;
			u16* out = r.indexQueue->buffer;
			u32 count = 0;
			for (u32 i = 0; i < n && count < base; i++)
				if (idx[i] < base)
					out[count++] = idx[i];
			count &= ~1u;
			for (u32 i = 0; i < 8; i++)
				out[count++] = static_cast<u16>(base + i);
			r.indexQueue->count = count;
			r.drawRect = GSRect{x0, y0, disp[0], disp[1]};
			vt.max.p.x = static_cast<float>(disp[0]);
			vt.max.p.y = static_cast<float>(disp[1]);
			r.currentContext->scissorRect = GSRect{0, 0, disp[0], disp[1]};
			r.cached_ctx.FRAME.FBW = 10;
			rewritten = true;
		}
		const GIFRegFRAME& f = r.Ctx().FRAME;
		if ((f.PSM == PSMCT16S || f.PSM <= PSMCT24) && f.FBW <= 5)
		{
			SoftwareDraw(r, rewritten, false);
			skip = 1;
		}
		else if (f.FBW == 8 && r.indexQueue->count == 32 && d.TME && d.TBW == 1)
		{
			SoftwareDraw(r, false, false);
		}
		return true;
	}

	// 12: the draw after a 16-bit depth read as colour starts a long skip; that draw itself is drawn.
	bool SkipAfterDepthRead(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip == 0)
		{
			if (d.TME && d.FPSM == PSMCT16S && d.FBMSK != 0 && d.FBW == 10 && d.TBW == 1 && d.TBP0 == 0x2800 && d.TPSM == PSMZ16S)
			{
				skip = 79;
				return false;
			}
		}
		return skip > 0;
	}

	// 13: a run of channel shuffles, each reading one byte of a 32-bit buffer
	// through the CLUT page by page, done whole at its first draw. With only
	// alpha written the run fills three buffers one after the other, each
	// with the palette's alpha of one colour channel: red into the frame's,
	// green and blue into the two of the same size that follow it in memory.
	// Otherwise it writes the frame through the palette, indexed by the byte
	// the draw's texture coordinates select as the road's channel shuffles do.
	bool ChannelShuffleSequence(GSRendererHW& r, int& skip)
	{
		GSRendererHW::HookState::ChannelShuffleRun& q = r.hook_state.channel_run;
		if (!r.IsPossibleChannelShuffle())
		{
			if (!q.active)
				return true;
			q.active = false;
			return false;
		}
		const DrawView d(r);
		if (skip != 0)
			return true;
		if (q.active)
		{
			// Drawn whole at the run's first draw.
			if (q.fbmsk == d.FBMSK)
				skip = 1;
			return true;
		}
		const bool rgb = d.FBMSK == 0xFFFFFFu;
		// Masks that split a channel are left to the road, which emulates them.
		for (u32 c = 0; c < 32; c += 8)
			if (((d.FBMSK >> c) & 0xFFu) != 0 && ((d.FBMSK >> c) & 0xFFu) != 0xFFu)
				return true;
		// The 8-bit view is twice as wide as the 32-bit buffer it shows.
		GSTextureCache::Target* src = FindTarget(r, BufferDesc(d.TBP0, std::max<u32>(d.TBW / 2, 1), PSMCT32), GSTextureCache::RenderTarget);
		if (!src || !src->texture || GSLocalMemory::PsmTable[src->TEX0.PSM & 63].bitsPerPixel != 32 || !r.mem.clut)
			return false;
		r.mem.clut->Read32(r.cached_ctx.TEX0, r.cached_ctx.TEXA);
		const std::shared_ptr<GSTextureCache::Palette> pal = g_texture_cache->LookupPaletteObject(r.mem.clut->GetBuffer32(), 256, true);
		if (!pal || !pal->GetPaletteTexture())
			return false;
		enum : u32 { FetchRed = 1, FetchGreen = 2, FetchBlue = 3, FetchAlpha = 4 };
		// The buffers are as large as what was drawn into the one read.
		const GSRect& vr = src->valid_rect;
		const GSIntPair size = vr.empty() ? src->unscaled_size : GSIntPair{std::min(vr.right, src->unscaled_size.x), std::min(vr.bottom, src->unscaled_size.y)};
		const GSIntPair page = GSLocalMemory::PsmTable[d.FPSM & 63].pageSize;
		const u32 span = std::max<u32>(d.FBW, 1) * static_cast<u32>((size.y + page.y - 1) / page.y) * 32;
		GSTextureCache::Target* dst[3] = {};
		const int n = rgb ? 3 : 1;
		for (int k = 0; k < n; k++)
		{
			const GIFRegTEX0 desc = BufferDesc((d.FBP * 32 + k * span) & 0x3FFF, d.FBW, d.FPSM);
			dst[k] = FindTarget(r, desc, GSTextureCache::RenderTarget);
			if (!dst[k])
				dst[k] = g_texture_cache->CreateTarget({.TEX0 = desc, .size = size, .valid_size = size, .scale = src->scale,
					.type = GSTextureCache::RenderTarget, .preload = GSConfig.PreloadFrameData});
			if (!dst[k] || !dst[k]->texture)
				return false;
		}
		u32 channel = FetchRed;
		if (!rgb)
		{
			const GSIntPair tp = GSLocalMemory::PsmTable[PSMT8].pageSize;
			const int u = (static_cast<int>(r.vertexTrace.min.t.x) % tp.x) & 8;
			const int v = (static_cast<int>(r.vertexTrace.min.t.y) % tp.y) & 2;
			static constexpr u32 by_offset[2][2] = {{FetchRed, FetchGreen}, {FetchBlue, FetchAlpha}};
			channel = by_offset[u / 8][v / 2];
		}
		const u8 mask = rgb ? 8 : r.FrameColourMask();
		// What local memory holds underneath comes first: the channels not written keep it.
		src->Update();
		for (int k = 0; k < n; k++)
			dst[k]->Update();
		// The palette's alpha is written as it is, and an alpha index is read as it is.
		// Left to the road when a target cannot be given its plain form; no run starts.
		if (channel == FetchAlpha && !src->RTADecorrect())
			return false;
		for (int k = 0; k < n; k++)
			if ((mask & 8) && !dst[k]->RTADecorrect())
				return false;
		for (int k = 0; k < n; k++)
		{
			GSTextureCache::Target* t = dst[k];
			if (!t->texture || !src->texture)
				return false;
			const GSRect rect{0, 0, std::min(t->unscaled_size.x, size.x), std::min(t->unscaled_size.y, size.y)};
			GSDrawConfig& cfg = r.BeginHLEHardwareDraw(t->texture, nullptr, t->scale, src->texture, src->scale, rect);
			cfg.pal = pal->GetPaletteTexture();
			cfg.ps.channel = rgb ? FetchRed + static_cast<u32>(k) : channel;
			cfg.ps.pal_fmt = 1;
			cfg.ps.tcc = 1;
			cfg.colormask.wrgba = mask;
			r.EndHLEHardwareDraw(false);
			t->UpdateValidity(rect);
			t->UpdateDrawnArea(rect);
			if (mask & 8)
			{
				const bool whole = rect.right >= t->unscaled_size.x && rect.bottom >= t->unscaled_size.y;
				t->alpha_min = whole ? pal->alpha_min : std::min<int>(t->alpha_min, pal->alpha_min);
				t->alpha_max = whole ? pal->alpha_max : std::max<int>(t->alpha_max, pal->alpha_max);
			}
		}
		q.active = true;
		q.fbmsk = d.FBMSK;
		skip = 1;
		return true;
	}

	// 14: a 24-bit depth copy onto itself moves half the width over.
	bool ShiftDepthCopy(GSRendererHW& r, int& skip)
	{
		(void)skip;
		const DrawView d(r);
		if (!(d.FPSM == PSMZ24 && d.TPSM == PSMZ24 && d.TME))
			return true;
		if (!r.cached_ctx.ZBUF.ZMSK)
		{
			u32 fm = d.FBMSK, zm = 0;
			if (!r.TryAlphaTest(fm, zm))
				return true;
		}
		const u32 half = d.FBW / 2;
		r.cached_ctx.FRAME.FBP = d.FBP + half;
		const int shift = static_cast<int>(64 * half);
		for (u32 i = 0; i < r.vertexQueue->tail; i++)
			r.vertexQueue->buffer[i].X = static_cast<u16>(r.vertexQueue->buffer[i].X - shift * 16);
		r.drawRect.left -= shift;
		r.drawRect.right -= shift;
		return true;
	}

	// 15: a depth buffer placed 0x700 blocks above the frame is cleared through a depth target at the frame.
	bool DepthClearAtFrame(GSRendererHW& r, int& skip)
	{
		if (skip != 0)
			return true;
		const DrawView d(r);
		const u32 fb = d.FBP * 32, zb = static_cast<u32>(r.cached_ctx.ZBUF.ZBP) * 32;
		if (!(fb > 0x1FFF && zb > 0x26FF && zb - fb == 0x700))
			return true;
		skip = 7;
		GIFRegTEX0 T = {};
		T.TBP0 = fb;
		T.TBW = 8;
		T.PSM = PSMCT32;
		const GSIntPair size = g_texture_cache->GetTargetSize(fb, 8, PSMCT32, 512, 448, false);
		const float scale = r.GetTextureScaleFactor();
		GSTextureCache::Target* t = g_texture_cache->LookupTarget({.TEX0 = T, .size = size, .scale = scale, .type = GSTextureCache::DepthStencil});
		if (!t)
			t = g_texture_cache->CreateTarget({.TEX0 = T, .size = size, .valid_size = size, .scale = scale, .type = GSTextureCache::DepthStencil});
		if (t && t->texture && r.vertexQueue->tail > 1)
		{
			g_gs_device->ClearDepth(t->texture, static_cast<float>(r.vertexQueue->buffer[1].Z) * 0x1p-32f);
			t->SetDepthRange(r.vertexQueue->buffer[1].Z);
		}
		return true;
	}

	// 17: post-processing sprites that sample half a texel off when upscaled.
	bool AlignUpscaledSprites(GSRendererHW& r, int& skip)
	{
		(void)skip;
		const DrawView d(r);
		if (r.hook_state.native_scale || r.PrimClass() != GS_SPRITE_CLASS || !d.TME || d.TFX != TFX_DECAL || d.FPSM != PSMCT32 || d.TPSM != PSMCT32 ||
			d.FBMSK != 0xFF000000u || r.indexQueue->count <= 2)
			return true;
		GSVertex* v = r.vertexQueue->buffer;
		const u32 ofx = r.Ctx().XYOFFSET.OFX, ofy = r.Ctx().XYOFFSET.OFY;
		if (((v[0].X - ofx) & 0xF) != 0)
		{
			const GSVertexTrace& vt = r.vertexTrace;
			GSVertex a = v[1], b = v[1];
			a.X = static_cast<u16>(vt.min.p.x * 16 + ofx);
			a.Y = static_cast<u16>(vt.min.p.y * 16 + ofy);
			b.X = static_cast<u16>((vt.max.p.x + 1) * 16 + ofx);
			b.Y = static_cast<u16>((vt.max.p.y + 1) * 16 + ofy);
			a.U = static_cast<u16>(vt.min.t.x * 16);
			a.V = static_cast<u16>(vt.min.t.y * 16);
			b.U = static_cast<u16>((vt.max.t.x + 0.5f) * 16);
			b.V = static_cast<u16>((vt.max.t.y + 0.5f) * 16);
			v[0] = a;
			v[1] = b;
			r.vertexQueue->head = r.vertexQueue->tail = r.vertexQueue->next = 2;
			r.indexQueue->buffer[0] = 0;
			r.indexQueue->buffer[1] = 1;
			r.indexQueue->count = 2;
		}
		else
		{
			for (u32 i = 1; i < r.vertexQueue->tail; i += 2)
				v[i].Y = static_cast<u16>(v[i].Y - 8);
		}
		return true;
	}

	// 16: a strip drawn eight pages wide into a frame the game set ten pages wide becomes one sprite over the same pages.
	bool WidenStripFrame(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		const int last = (r.NextDrawRegistersLive() || r.drawContextIndex < 0) ? static_cast<int>(r.env.PRIM.CTXT) : r.drawContextIndex;
		const GSDrawingContext& lc = r.env.CTXT[last & 1];
		const GIFRegTEST& t = r.cached_ctx.TEST;
		if (skip != 0 || r.Prim().PRIM != GS_TRIANGLESTRIP || r.indexQueue->count != 6 || d.TME || d.FBMSK != 0xFFFFFF ||
			r.vertexTrace.max.p.x != 512.0f || d.FBW != 8 || lc.FRAME.FBW != 10 || d.FPSM != PSMCT32 || !t.ATE || t.ATST != ATST_GEQUAL)
			return true;
		const int rows = ((static_cast<int>(r.vertexTrace.max.p.y) + 31) / 32 * 8 + 9) / 10 * 10 / 10;
		r.cached_ctx.FRAME.FBW = 10;
		const GSRect rect{0, 0, 10 * 64, rows * 32};
		r.ReplaceVerticesWithSprite(rect, GSIntPair{1, 1});
		return true;
	}

	// 18: a 16-bit depth copied into a 16-bit frame that the following draws
	// read page by page as 8-bit indices through the CLUT. The device converts
	// the depth through the palette in one pass.
	bool DepthThroughPalette(GSRendererHW& r, int& skip)
	{
		if (skip != 0)
			return true;
		const DrawView d(r);
		// The registers already hold the next draw's texture.
		const GSDrawingContext& next = r.env.CTXT[r.env.PRIM.CTXT];
		if (r.PrimClass() != GS_SPRITE_CLASS || !d.TME || d.FPSM != PSMCT16S || d.TPSM != PSMZ16S || next.TEX0.TBP0 != d.FBP * 32 ||
			next.TEX0.PSM != PSMT8H)
			return true;
		GSTextureCache::Target* z = FindTarget(r, r.cached_ctx.TEX0, GSTextureCache::DepthStencil);
		GSTextureCache::Target* f = FindTarget(r, BufferDesc(d.FBP * 32, d.FBW, d.FPSM), GSTextureCache::RenderTarget);
		if (!z || !f || !z->texture || !f->texture || !r.mem.clut)
			return false;
		r.mem.clut->Read32(next.TEX0, r.cached_ctx.TEXA);
		const std::shared_ptr<GSTextureCache::Palette> pal = g_texture_cache->LookupPaletteObject(r.mem.clut->GetBuffer32(), 256, true);
		if (!pal || !pal->GetPaletteTexture())
			return false;
		// The palette's alpha is written as it is; left to the road when the frame cannot take it.
		if (!f->RTADecorrect() || !f->texture)
			return false;
		const GSRect rect{0, 0, std::min(f->unscaled_size.x, z->unscaled_size.x), std::min(f->unscaled_size.y, z->unscaled_size.y)};
		GSDrawConfig& cfg = r.BeginHLEHardwareDraw(f->texture, nullptr, f->scale, z->texture, z->scale, rect);
		cfg.pal = pal->GetPaletteTexture();
		// The shader the road uses for a channel shuffle of 16-bit depth.
		if ((d.FBMSK & 0xFF0000u) == 0xFF0000u)
			cfg.ps.depth_palette_high = 1;
		else
			cfg.ps.depth_palette_low = 1;
		cfg.ps.pal_fmt = 3;
		cfg.ps.tcc = 1;
		cfg.ps.dst_fmt = 2;
		r.EndHLEHardwareDraw(false);
		f->UpdateValidity(rect);
		f->UpdateDrawnArea(rect);
		// A 16-bit frame keeps the palette alpha's top bit only.
		f->alpha_min = std::min(f->alpha_min, pal->alpha_min >= 128 ? 128 : 0);
		f->alpha_max = std::max(f->alpha_max, pal->alpha_max >= 128 ? 128 : 0);
		skip = static_cast<int>(d.TBW) * (f->unscaled_size.y / 32);
		return true;
	}

	// 0: a 64 x 32 texture copied onto the frame a draw later, and scan masks the title leaves on.
	// Copies the texture of TEX0 into a 64 x 32 area of the frame's target; false when either cannot be found.
	bool CopyTextureIntoFrame(GSRendererHW& r)
	{
		const GSRendererHW::CachedContext& c = r.cached_ctx;
		GSTextureCache::Source* src =
			g_texture_cache->LookupSource(true, {.TEX0 = c.TEX0, .TEXA = c.TEXA, .CLAMP = c.CLAMP, .r = {0, 0, 64, 32}, .frame = c.FRAME});
		if (!src || !src->texture)
			return false;
		GIFRegTEX0 F = {};
		F.TBP0 = c.FRAME.FBP * 32;
		F.TBW = c.FRAME.FBW;
		F.PSM = c.FRAME.PSM;
		GSTextureCache::Target* t =
			g_texture_cache->LookupTarget({.TEX0 = F, .size = {64, 32}, .scale = r.GetTextureScaleFactor(), .type = GSTextureCache::RenderTarget});
		if (!t)
			return false;
		// The texture's alpha is copied as it is.
		if (!t->RTADecorrect() || !t->texture)
			return false;
		r.BeginHLEHardwareDraw(t->texture, nullptr, t->scale, src->texture, src->scale, GSRect{0, 0, 64, 32});
		r.EndHLEHardwareDraw(false);
		return true;
	}

	bool PendingCopyAndScanmask(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		if (skip == 0)
		{
			r.env.SCANMSK.MSK = 0;
			r.drawEnv.SCANMSK.MSK = 0;
		}
		if (skip == 1 && r.hook_state.copy_pending)
		{
			r.hook_state.copy_pending = false;
			return CopyTextureIntoFrame(r);
		}
		if (skip > 0)
		{
			skip--;
			return !r.hook_state.copy_pending;
		}
		const GSVertexTrace& vt = r.vertexTrace;
		if (d.TME)
		{
			const GSDrawingContext& sel = r.env.CTXT[r.env.PRIM.CTXT];
			if (d.TPSM == PSMT8 && sel.TEX0.TBP0 == d.TBP0 + 32 && sel.FRAME.FBP == d.FBP)
			{
				skip = 2;
				return false;
			}
			if (d.TBP0 != d.FBP * 32 && d.FPSM == PSMCT16S && d.TPSM == PSMCT16S && vt.max.p.x == 64.0f && vt.max.p.y == 64.0f && r.indexQueue->count == 128)
			{
				// 16-bit halves of a 32-bit copy: one 32-bit sprite of half the height.
				r.cached_ctx.FRAME.PSM = PSMCT32;
				r.cached_ctx.TEX0.PSM = PSMCT32;
				const GSRect p{static_cast<int>(vt.min.p.x), static_cast<int>(vt.min.p.y), static_cast<int>(vt.max.p.x),
					static_cast<int>(vt.min.p.y + (vt.max.p.y - vt.min.p.y) / 2)};
				const GSRect t{static_cast<int>(vt.min.t.x), static_cast<int>(vt.min.t.y), static_cast<int>(vt.max.t.x),
					static_cast<int>(vt.min.t.y + (vt.max.t.y - vt.min.t.y) / 2)};
				r.ReplaceVerticesWithSprite(p, t, GSIntPair{1 << d.TW, 1 << d.TH}, r.Ctx().scissorRect);
				return true;
			}
		}
		if (d.FBP * 32 == d.TBP0 + 32 && vt.max.p.x == 64.0f && vt.max.p.y == 34.0f && r.indexQueue->count == 2)
		{
			const GSRect p{static_cast<int>(vt.min.p.x), static_cast<int>(vt.min.p.y) - 2, static_cast<int>(vt.max.p.x), static_cast<int>(vt.max.p.y) - 2};
			const GSRect t{static_cast<int>(vt.min.t.x), static_cast<int>(vt.min.t.y), static_cast<int>(vt.max.t.x), static_cast<int>(vt.max.t.y)};
			r.ReplaceVerticesWithSprite(p, t, GSIntPair{1 << d.TW, 1 << d.TH}, r.Ctx().scissorRect);
			if (!CopyTextureIntoFrame(r))
				return false;
			r.hook_state.copy_pending = true;
		}
		return true;
	}

	// 19: a target resized through five draws: drawn whole twice with depth off, once at half size, then dropped.
	bool FiveStepTargetResize(GSRendererHW& r, int& skip)
	{
		const DrawView d(r);
		GSRendererHW::HookState::ResizeSequence& q = r.hook_state.resize;
		switch (q.step)
		{
			case 0:
			{
				const bool live = r.NextDrawRegistersLive();
				if (skip == 0 && d.FBW == 2 && d.FBP == r.cached_ctx.ZBUF.ZBP && !d.TME && (live || r.drawContextIndex >= 0))
				{
					const GSDrawingContext& last = r.env.CTXT[(live ? static_cast<int>(r.env.PRIM.CTXT) : r.drawContextIndex) & 1];
					GSTextureCache::Target* t =
						g_texture_cache->LookupTarget({.TEX0 = last.TEX0, .size = {1, 1}, .scale = r.GetTextureScaleFactor(), .type = GSTextureCache::RenderTarget});
					if (t)
					{
						q.target = t->TEX0;
						q.size = t->unscaled_size;
						r.cached_ctx.FRAME.FBW = t->TEX0.TBW;
						r.cached_ctx.ZBUF.ZMSK = 1;
						r.ReplaceVerticesWithSprite(GSRect{0, 0, q.size.x, q.size.y}, GSIntPair{1, 1});
						q.step = 1;
						return true;
					}
				}
				return SoftwarePaletteSprites(r, skip);
			}
			case 1:
				r.cached_ctx.ZBUF.ZMSK = 1;
				r.ReplaceVerticesWithSprite(GSRect{0, 0, q.size.x, q.size.y}, GSIntPair{1, 1});
				q.step = 2;
				return true;
			case 2:
				r.ReplaceVerticesWithSprite(GSRect{0, 0, q.size.x / 2, q.size.y / 2}, GSIntPair{1, 1});
				q.frame_block = d.FBP * 32;
				r.cached_ctx.TEX0.TBW = d.FBW;
				q.step = 3;
				return true;
			case 3:
				g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::RenderTarget, q.frame_block, d.FPSM, 0, false);
				q.step = 4;
				return true;
			default:
				if (d.TME && d.TBP0 == q.frame_block)
				{
					skip = 0;
					q.step = 0;
				}
				else
					skip = 1;
				return true;
		}
	}

	// Before-draw 0: a few opaque points of one colour each, written straight
	// into a 32-bit frame (palette uploads drawn as points).
	bool PointListIntoMemory(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source*)
	{
		const GIFRegPRIM& p = r.Prim();
		const GSDrawingContext& ctx = r.Ctx();
		const GIFRegALPHA& a = ctx.ALPHA;
		const GIFRegTEST& t = r.cached_ctx.TEST;
		const GSRect& d = r.drawRect;
		if (r.PrimClass() != GS_POINT_CLASS || d.width() > 64 || d.height() > 64 || r.vertexQueue->next > 256)
			return true;
		if ((p.ABE && !(a.A == a.B && a.D == 0)) || p.TME || p.FGE || p.AA1 || p.FIX || r.cached_ctx.FRAME.PSM != PSMCT32)
			return true;
		if (r.env.DTHE.DTHE || t.ATE || t.DATE || r.cached_ctx.TEX0.CSM || r.env.PABE.PABE || ctx.FBA.FBA || r.cached_ctx.FRAME.FBMSK)
			return true;
		if (t.ZTE && (t.ZTST == ZTST_GEQUAL || t.ZTST == ZTST_GREATER))
			return true;
		const GSVertex* v = r.vertexQueue->buffer;
		const u16* idx = r.indexQueue->buffer;
		const u32 n = r.indexQueue->count;
		bool one_place = true;
		for (u32 i = 1; i < n && one_place; i++)
			one_place = v[idx[i]].X == v[idx[0]].X && v[idx[i]].Y == v[idx[0]].Y;
		if (one_place)
			return true;
		const u32 bp = static_cast<u32>(r.cached_ctx.FRAME.FBP) * 32, bw = static_cast<u32>(r.cached_ctx.FRAME.FBW);
		const int ox = static_cast<int>(ctx.XYOFFSET.OFX), oy = static_cast<int>(ctx.XYOFFSET.OFY);
		for (u32 i = 0; i < n; i++)
		{
			const GSVertex& q = v[idx[i]];
			const int x = (static_cast<int>(q.X) - ox) >> 4, y = (static_cast<int>(q.Y) - oy) >> 4;
			if (x >= d.left && x < d.right && y >= d.top && y < d.bottom)
				r.mem.WritePixel32(x, y, q.RGBA_U32, bp, bw);
		}
		g_texture_cache->InvalidateVideoMem(GSOffset(bp, bw, PSMCT32), d);
		return false;
	}

	// Before-draw 1: a 16 x 16 or 64 x 64 copy at the origin of a texture no
	// target holds, drawn on the CPU.
	bool SmallCopyOnCpu(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source* src)
	{
		const GSRect& d = r.drawRect;
		const bool size = (d.width() == 16 && d.height() == 16) || (d.width() == 64 && d.height() == 64);
		if ((src && src->from_target) || d.left != 0 || d.top != 0 || !size || !r.IsSmallTextureCopy())
			return true;
		r.CpuSpriteRender();
		return false;
	}

	// Before-draw 2: untextured draws that clear the depth buffers of two
	// known frames; the clear is made on the depth target and the draw dropped.
	bool DepthClearsOfKnownFrames(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source*)
	{
		const u32 fb = static_cast<u32>(r.cached_ctx.FRAME.FBP) * 32, fbw = static_cast<u32>(r.cached_ctx.FRAME.FBW);
		const u32 zb = static_cast<u32>(r.cached_ctx.ZBUF.ZBP) * 32;
		if (r.Prim().TME)
			return true;
		GSTextureCache::Target* t = nullptr;
		const bool first = fb == 0x8C0 && zb == 0x1A40;
		if (first)
			t = FindTarget(r, BufferDesc(zb, fbw, static_cast<u32>(r.cached_ctx.ZBUF.PSM)), GSTextureCache::DepthStencil);
		else if (fb == 0 && zb == 0x1180)
			t = FindTarget(r, BufferDesc(zb, fbw, static_cast<u32>(r.cached_ctx.FRAME.PSM)), GSTextureCache::DepthStencil);
		else
			return true;
		// Without a target the draw itself clears local memory.
		if (!t || !t->texture)
			return true;
		g_gs_device->ClearDepth(t->texture, 0.0f);
		if (first)
		{
			t->UpdateDrawnArea(GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
			t->alpha_min = 0;
			t->alpha_max = 0;
		}
		return false;
	}

	// Before-draw 3: a copy between two 16-bit buffers, one of them sixteen
	// pages wide, done between their targets. A frame target made for a 16-bit
	// buffer is halved in height first, as the title lays the copy out; the
	// rows it gives up go to local memory.
	bool Copy16BitTargets(GSRendererHW& r, GSTexture* rt, GSTexture*, GSTextureCache::Source*)
	{
		const DrawView d(r);
		auto is16 = [](u32 psm) { return GSLocalMemory::PsmInfo(psm & 63).bitsPerPixel == 16; };
		if (!rt || !d.TME || !is16(d.TPSM) || !is16(d.FPSM) || d.TBP0 == d.FBP * 32 || (d.FBW != 16 && d.TBW != 16))
			return true;
		GSTextureCache::Target* t = FindTarget(r, BufferDesc(d.TBP0, d.TBW, d.TPSM), GSTextureCache::RenderTarget);
		GSTextureCache::Target* f = FindTarget(r, BufferDesc(d.FBP * 32, d.FBW, d.FPSM), GSTextureCache::RenderTarget);
		// Without both targets the road draws the copy itself.
		if (!t || !f || t == f || !t->texture || !f->texture)
			return true;
		const bool halve = is16(static_cast<u32>(f->TEX0.PSM));
		const GSIntPair old = f->unscaled_size;
		const GSRect kept{0, 0, old.x, halve ? old.y / 2 : old.y};
		const GSRect v = GSUtil::RectIntersect(GSUtil::RectIntersect(f->valid_rect, kept), GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
		// Nothing is changed before it is sure the copy replaces the draw. A
		// plain copy: both must hold alpha as it is, else the road draws it.
		if (v.empty() || !t->RTADecorrect() || !f->RTADecorrect())
			return true;
		if (halve)
		{
			// The rows dropped go to local memory first, or nothing changes.
			if (!g_texture_cache->ReadTarget(f, GSUtil::RectIntersect(f->valid_rect, GSRect{0, kept.bottom, old.x, old.y})) ||
				!g_texture_cache->ResizeTexture(f, kept.right, kept.bottom, true, false, GSRect{}, false))
				return true;
			f->ResizeValidity(kept);
		}
		if (!t->texture || !f->texture)
			return false;
		const float tw = static_cast<float>(t->texture->GetWidth()), th = static_cast<float>(t->texture->GetHeight());
		const GSVector4 s_uv{v.left * t->scale / tw, v.top * t->scale / th, v.right * t->scale / tw, v.bottom * t->scale / th};
		const GSVector4 d_px{v.left * f->scale, v.top * f->scale, v.right * f->scale, v.bottom * f->scale};
		const u8 m = r.FrameColourMask();
		g_gs_device->StretchRectConvertMasked(t->texture, s_uv, f->texture, d_px, false, 16, 16, m);
		f->UpdateDrawnArea(v);
		if (m & 8)
		{
			f->alpha_min = std::min(f->alpha_min, t->alpha_min);
			f->alpha_max = std::max(f->alpha_max, t->alpha_max);
		}
		return false;
	}

	// Before-draw 4: a two-vertex untextured draw of Z 0 through a 10-page
	// frame that always passes the depth test clears the depth target.
	bool DepthClearToZero(GSRendererHW& r, GSTexture*, GSTexture* ds, GSTextureCache::Source*)
	{
		const GIFRegTEST& t = r.cached_ctx.TEST;
		if (!ds || r.vertexQueue->next != 2 || r.Prim().TME || r.cached_ctx.FRAME.FBW != 10 || r.vertexQueue->buffer[0].Z != 0 || !t.ZTE ||
			t.ZTST != ZTST_ALWAYS)
			return true;
		g_gs_device->ClearDepth(ds, 0.0f);
		return true;
	}

	// Before-draw 5: the point path, then the small copy when textured.
	bool PointsThenSmallCopy(GSRendererHW& r, GSTexture* rt, GSTexture* ds, GSTextureCache::Source* src)
	{
		if (!PointListIntoMemory(r, rt, ds, src))
			return false;
		if (!r.Prim().TME)
			return true;
		return SmallCopyOnCpu(r, rt, ds, src);
	}

	// Move 0: a 32 x 16 move between 32-bit buffers, done between targets.
	bool SmallTargetMove(GSRendererHW& r)
	{
		const GIFRegBITBLTBUF& b = r.env.BITBLTBUF;
		if (r.env.TRXREG.RRW != 32 || r.env.TRXREG.RRH != 16 || b.SPSM != PSMCT32 || b.DPSM != PSMCT32 || r.hook_state.move_draw == GSState::gsDrawNumber)
			return false;
		GIFRegTEX0 S = {}, D = {};
		S.TBP0 = b.SBP, S.TBW = b.SBW, S.PSM = b.SPSM;
		D.TBP0 = b.DBP, D.TBW = b.DBW, D.PSM = b.DPSM;
		GSTextureCache::Target *st = nullptr, *dt = nullptr;
		if (!r.GetMoveTargets(S, D, false, false, st, dt))
			return false;
		const GIFRegTRXPOS& p = r.env.TRXPOS;
		const int sx = static_cast<int>(p.SSAX), sy = static_cast<int>(p.SSAY);
		const GSRect sr = {std::min(sx, st->unscaled_size.x), std::min(sy, st->unscaled_size.y), std::min(sx + 32, st->unscaled_size.x),
			std::min(sy + 16, st->unscaled_size.y)};
		const GSRect dr = {static_cast<int>(p.DSAX), static_cast<int>(p.DSAY), static_cast<int>(p.DSAX) + sr.width(),
			static_cast<int>(p.DSAY) + sr.height()};
		dt->TEX0.TBW = st->TEX0.TBW;
		dt->UpdateValidity(dr);
		const float sw = static_cast<float>(st->texture->GetWidth()), sh = static_cast<float>(st->texture->GetHeight());
		const GSVector4 s_uv = {sr.left * st->scale / sw, sr.top * st->scale / sh, sr.right * st->scale / sw, sr.bottom * st->scale / sh};
		const GSVector4 d_px = {dr.left * dt->scale, dr.top * dt->scale, dr.right * dt->scale, dr.bottom * dt->scale};
		g_gs_device->StretchRect(st->texture, s_uv, dt->texture, d_px, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		dt->CopyDepthRange(dr, st, sr);
		r.hook_state.move_draw = GSState::gsDrawNumber;
		return true;
	}

	// Move 1: a 32-bit depth moved whole into a colour buffer, followed by
	// 4-bit moves over the result. The depth goes into the destination's alpha
	// through a palette on the GPU, which stands for the 4-bit moves of the
	// same draw too.
	bool DepthToAlphaMove(GSRendererHW& r)
	{
		const GIFRegBITBLTBUF& b = r.env.BITBLTBUF;
		if (r.hook_state.depth_move_draw == GSState::gsDrawNumber && b.SPSM == PSMT4 && b.DPSM == PSMT4)
			return true;
		const int w = static_cast<int>(r.env.TRXREG.RRW), h = static_cast<int>(r.env.TRXREG.RRH);
		if (b.SPSM != PSMZ32 || b.DPSM != PSMCT32 || w < 512 || h < 448)
			return false;
		GSTextureCache::Target *st = nullptr, *dt = nullptr;
		if (!r.GetMoveTargets(BufferDesc(b.SBP, b.SBW, b.SPSM), BufferDesc(b.DBP, b.DBW, b.DPSM), false, false, st, dt) || !st->texture)
			return false;
		u32 clut[256];
		for (u32 i = 0; i < 256; i++)
			clut[i] = i << 24;
		const std::shared_ptr<GSTextureCache::Palette> pal = g_texture_cache->LookupPaletteObject(clut, 256, true);
		if (!pal || !pal->GetPaletteTexture())
			return false;
		const GIFRegTRXPOS& p = r.env.TRXPOS;
		const GSRect dr{static_cast<int>(p.DSAX), static_cast<int>(p.DSAY), static_cast<int>(p.DSAX) + w, static_cast<int>(p.DSAY) + h};
		if (dt->unscaled_size.x < dr.right || dt->unscaled_size.y < dr.bottom)
		{
			if (!g_texture_cache->ResizeTexture(dt, std::max(dt->unscaled_size.x, dr.right), std::max(dt->unscaled_size.y, dr.bottom), true,
					false, GSRect{}, false))
				return false;
		}
		// Alpha above 128 has no corrected form: Move does the transfer when the target cannot be converted.
		if (!dt->RTADecorrect() || !dt->texture)
			return false;
		GSDrawConfig& cfg = r.BeginHLEHardwareDraw(dt->texture, nullptr, dt->scale, st->texture, st->scale, dr);
		OffsetHookTexCoords(cfg, static_cast<int>(p.SSAX) - dr.left, static_cast<int>(p.SSAY) - dr.top);
		cfg.pal = pal->GetPaletteTexture();
		// The depth read as its four bytes; the top one, which the move puts
		// into alpha, indexes the palette.
		cfg.ps.depth_fmt = 1;
		cfg.ps.pal_fmt = 3;
		cfg.ps.tcc = 1;
		// The palette gives alpha only; the colour channels keep what they hold.
		cfg.colormask.wrgba = 8;
		r.EndHLEHardwareDraw(false);
		dt->UpdateValidity(dr);
		dt->alpha_min = 0;
		dt->alpha_max = 255;
		r.hook_state.depth_move_draw = GSState::gsDrawNumber;
		return true;
	}
} // namespace

bool GSRendererHW::GetMoveTargets(const GIFRegTEX0& src_desc, const GIFRegTEX0& dst_desc, bool create, bool preserve,
	GSTextureCache::Target*& src, GSTextureCache::Target*& dst)
{
	auto kind = [](const GIFRegTEX0& t) {
		return GSLocalMemory::PsmTable[t.PSM & 63].isDepth ? GSTextureCache::DepthStencil : GSTextureCache::RenderTarget;
	};
	const bool preload = GSConfig.PreloadFrameData;
	src = g_texture_cache->LookupTarget({.TEX0 = src_desc, .size = {1, 1}, .scale = GetTextureScaleFactor(), .type = kind(src_desc), .preload = preload});
	if (!src)
		return false;
	dst = g_texture_cache->LookupTarget({.TEX0 = dst_desc, .size = {1, 1}, .scale = src->scale, .type = kind(dst_desc), .preload = preload});
	if (!dst && create)
		dst = g_texture_cache->CreateTarget({.TEX0 = dst_desc, .size = src->unscaled_size, .valid_size = src->unscaled_size, .scale = src->scale,
			.type = kind(dst_desc), .preload = preload});
	if (!dst)
		return false;
	if (preserve)
	{
		dst->Update();
	}
	else
	{
		const int other = dst->type == GSTextureCache::RenderTarget ? GSTextureCache::DepthStencil : GSTextureCache::RenderTarget;
		g_texture_cache->InvalidateTargetsOfTypeAtBP(other, static_cast<u32>(dst_desc.TBP0), static_cast<u32>(dst_desc.PSM), 0, false);
		dst->last_draw = gsDrawNumber;
	}
	dst->UpdateDrawnArea(GSRect{0, 0, dst->unscaled_size.x, dst->unscaled_size.y});
	return true;
}

// Entries whose routine is empty select nothing.
const GSRendererHW::SkipDrawHookEntry GSRendererHW::SkipDrawHooks[SkipDrawHookCount] = {
	{"PendingCopyAndScanmask", PendingCopyAndScanmask},
	{"StripEffect", SkipStripEffect},
	{"HighPalettePass", SkipHighPalettePass},
	{"NarrowBuffersOnCpu", SoftwareNarrowBuffers},
	{"SmallBuffersOnCpu", SoftwareSmallBuffers},
	{"MergeColumn", MergeColumn},
	{"Split16BitChannels", Split16BitChannels},
	{"EffectPasses", SkipEffectPasses},
	{"MaskedCopies", SkipMaskedCopies},
	{"NarrowRegionClamp", NarrowRegionClamp},
	{"PaletteSpritesOnCpu", SoftwarePaletteSprites},
	{"WideDisplayStrips", WidenToDisplay},
	{"AfterDepthRead", SkipAfterDepthRead},
	{"ChannelShuffleSequence", ChannelShuffleSequence},
	{"ShiftDepthCopy", ShiftDepthCopy},
	{"DepthClearAtFrame", DepthClearAtFrame},
	{"WidenStripFrame", WidenStripFrame},
	{"AlignUpscaledSprites", AlignUpscaledSprites},
	{"DepthThroughPalette", DepthThroughPalette},
	{"FiveStepTargetResize", FiveStepTargetResize},
};

const GSRendererHW::BeforeDrawHookEntry GSRendererHW::BeforeDrawHooks[BeforeDrawHookCount] = {
	{"OI_PointListPalette", PointListIntoMemory},
	{"OI_SmallTextureCopy", SmallCopyOnCpu},
	{"OI_DepthClears", DepthClearsOfKnownFrames},
	{"OI_16BitTargetCopy", Copy16BitTargets},
	{"OI_DepthClearToZero", DepthClearToZero},
	{"OI_PointsThenSmallCopy", PointsThenSmallCopy},
};

const GSRendererHW::MoveHookEntry GSRendererHW::MoveHooks[MoveHookCount] = {
	{"MV_SmallTargetCopy", SmallTargetMove},
	{"MV_DepthToAlpha", DepthToAlphaMove},
};

void GSRendererHW::ApplyRenderSettings()
{
	nativeScaling = GSConfig.UpscaleMultiplier == 1.0f;
	hook_state.native_scale = nativeScaling;
	skip_draw_hook = nullptr;
	before_draw_hook = nullptr;
	move_hook = nullptr;
	if (GSConfig.UserHacks_DisableRenderFixes)
		return;
	auto pick = [](s16 index, auto& table, size_t count, auto& out) {
		if (index >= 0 && static_cast<size_t>(index) < count)
			out = table[index].hook;
	};
	pick(GSConfig.SkipDrawHookIndex, SkipDrawHooks, SkipDrawHookCount, skip_draw_hook);
	pick(GSConfig.BeforeDrawHookIndex, BeforeDrawHooks, BeforeDrawHookCount, before_draw_hook);
	pick(GSConfig.MoveHookIndex, MoveHooks, MoveHookCount, move_hook);
}

bool GSRendererHW::IsBadFrame()
{
	if (skip_draw_hook && !skip_draw_hook(*this, skip_count))
		return false;
	if (skip_count == 0 && GSConfig.SkipDrawUntil > 0 && Prim().TME)
	{
		const GSDrawingContext& c = Ctx();
		const bool depthTex = GSLocalMemory::PsmTable[c.TEX0.PSM].isDepth;
		const bool frameTex = GSUtil::HasSharedBitsAt(static_cast<u32>(c.TEX0.TBP0), static_cast<u32>(c.TEX0.PSM),
			static_cast<u32>(c.FRAME.FBP) * 32, static_cast<u32>(c.FRAME.PSM));
		if (depthTex || frameTex)
		{
			skip_offset = GSConfig.SkipDrawFrom;
			skip_count = GSConfig.SkipDrawUntil;
		}
	}
	if (skip_count <= 0)
		return false;
	skip_count--;
	if (skip_offset > 1)
	{
		skip_offset--;
		return false;
	}
	return true;
}
