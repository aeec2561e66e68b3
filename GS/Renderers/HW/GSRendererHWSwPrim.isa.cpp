// The software-primitive routine of one vector level: the batch is drawn by
// the software renderer's pixel pipeline straight into GS local memory.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/SW/GSRasterizer.h"
#include "GS/Renderers/SW/GSRendererSW.h"
#include "GS/Renderers/SW/GSScanlineKey.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// Draws one batch on the CPU and writes its pixels into GS local memory.
		// PopulateSwPrimRender hands out SwPrimRender as a pointer; that routine settles the write
		// masks, converts the queued vertices, fills the scanline key and parameters, rasterizes,
		// and reports the changed area if asked. SetupTexture does the texture part and needs the
		// converted vertices and the loaded palette. Vertex storage, texture levels and the
		// rasterizer belong to the renderer and are reused, while the dither table is static, so
		// batches must run one at a time.
		constexpr int kLanes = GSDrawScanline::kLanes;

		// Process-wide per level: the record serial and the expanded dither of the last DIMX.
		u64 s_serial = 0;
		alignas(32) int16_t s_dither[64] = {};
		u64 s_dimx = 0;

		// A plain cast of a float that does not fit is undefined in C++; this instruction has a
		// fixed result for it, and for NaN.
		inline int32_t TruncF(float f) { return _mm_cvttss_si32(_mm_set_ss(f)); }

		// Truncated toward zero; what does not fit becomes the most negative value.
		int32_t ToInt(float v) { return TruncF(v); }

		// The renderer owns the slot. A later batch resets the same object, so the returned
		// pointer and its buffer serve the current batch only.
		GSTextureCacheSW::Texture* TextureSlot(GSRendererHW& r, int i, u32 row_shift, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA)
		{
			std::unique_ptr<GSTextureCacheSW::Texture>& t = r.sw_textures[i];
			if (!t)
				t = std::make_unique<GSTextureCacheSW::Texture>(r.mem, row_shift, TEX0, TEXA);
			else
				t->Reset(row_shift, TEX0, TEXA);
			return t.get();
		}

		void SetupTexture(GSRendererHW& r, GSRasterizerData& data, GSScanlineKey& key)
		{
			const GSDrawingContext& ctx = *r.currentContext;
			const GSDrawingEnvironment& env = *r.currentEnv;
			const GIFRegPRIM& prim = *r.activePrim;
			GSVertexTrace& vt = r.vertexTrace;
			GSScanlineParams& p = data.params;
			const u32 cls = static_cast<u32>(data.primClass);

			key.tfx = static_cast<uint32_t>(ctx.TEX0.TFX);
			key.tcc = static_cast<uint32_t>(ctx.TEX0.TCC);
			key.fst = prim.FST;
			key.ltf = vt.IsLinear() ? 1 : 0;
			// GetBuffer32 gives what SwPrimRender loaded with Read32 earlier in the same batch.
			if (GSLocalMemory::PsmInfo(ctx.TEX0.PSM).paletteSize)
			{
				key.tlu = 1;
				p.palette = r.mem.clut->GetBuffer32();
			}
			key.wms = static_cast<uint32_t>(ctx.CLAMP.WMS);
			key.wmt = static_cast<uint32_t>(ctx.CLAMP.WMT);
			// Modulating by 128 changes nothing (200 * 128 >> 7 = 200), so the cheaper decal gives
			// the same texel. EqRGBA makes the minimum stand for every vertex.
			if (key.tfx == 0 && key.tcc == 1 && vt.EqRGBA() && vt.min.c.r == 128 && vt.min.c.g == 128 && vt.min.c.b == 128 && vt.min.c.a == 128)
				key.tfx = 1;

			r.ComputeGapCoverage();
			const bool mipmap = r.IsMipMapActive();
			const float uv[4] = {vt.min.t.x, vt.min.t.y, vt.max.t.x, vt.max.t.y};
			const GIFRegTEX0 tex0 = ctx.GetSizeAdjustedTEX0(uv, key.ltf, mipmap);
			const GSRect rect0 = r.ComputeTextureRange(tex0, ctx.CLAMP, key.ltf, true).rect;
			GSTextureCacheSW::Texture* t0 = TextureSlot(r, 0, 0, tex0, env.TEXA);
			t0->Update(rect0);
			p.textureLevels[0] = t0->m_buffer;
			// Kept less 3, so a row shift of 8 is stored as 5. The mip loop adds the 3 back and
			// gives every level the row shift of level 0.
			key.tw = t0->m_rowShift - 3;

			if (!mipmap)
			{
				// With one Q for the batch, or a sprite, the vertex converter has already divided
				// by Q where needed (see qdiv), so the pixels take the coordinates as they are.
				if (((vt.eq >> 22) & 1) || cls == GS_SPRITE_CLASS)
					key.fst = 1;
				// This edits the batch's converted copy in place; the queued vertices stay as they
				// were.
				if (key.fst && key.ltf)
					for (int i = 0; i < data.vertexCount; i++)
					{
						data.vertices[i].stqf[0] -= 32768.0f;
						data.vertices[i].stqf[1] -= 32768.0f;
					}
			}
			else
			{
				const int MXL = SetupMipLod(ctx, vt.lod[0], key, p);

				// ComputeTextureRange reads the renderer's vertex trace, so the trace is halved
				// along with the clamp for each level: a MAXU of 255 becomes 127, then 63. The
				// saved range must be put back, because the depth setup still reads the trace
				// afterwards.
				GIFRegCLAMP clamp = ctx.CLAMP;
				const GSVertexTrace::Range saved_min = vt.min, saved_max = vt.max;
				for (int i = 1; i <= std::min(MXL, 6); i++)
				{
					const GIFRegTEX0 ti = r.GetTex0ForMipLevel(i);
					clamp.MINU >>= 1;
					clamp.MAXU >>= 1;
					clamp.MINV >>= 1;
					clamp.MAXV >>= 1;
					for (GSVertexTrace::Range* m : {&vt.min, &vt.max})
					{
						m->t.x *= 0.5f;
						m->t.y *= 0.5f;
						m->t.z *= 0.5f;
						m->t.w *= 0.5f;
					}
					GSTextureCacheSW::Texture* tt = TextureSlot(r, i, key.tw + 3, ti, env.TEXA);
					tt->Update(r.ComputeTextureRange(ti, clamp, key.ltf, true).rect);
					p.textureLevels[i] = tt->m_buffer;
				}
				vt.min = saved_min;
				vt.max = saved_max;
			}

			const int tw = (1 << tex0.TW) > 1024 ? 1 : (1 << tex0.TW);
			const int th = (1 << tex0.TH) > 1024 ? 1 : (1 << tex0.TH);
			// A mask of 0xFFFF marks lo and hi as AND mask and OR bits, 0 as the ends of a range.
			// For n = 256 and texel 300, repeat gives (300 & 255) | 0 = 44 and clamp gives 255.
			// Region repeat cuts its mask to the texture size.
			auto wrap = [](u32 mode, int n, u32 mn, u32 mx, uint16_t& lo, uint16_t& hi, uint16_t& mask) {
				switch (mode)
				{
					case 0: lo = static_cast<uint16_t>(n - 1); hi = 0; mask = 0xFFFF; break;
					case 1: lo = 0; hi = static_cast<uint16_t>(n - 1); mask = 0; break;
					case 2: lo = static_cast<uint16_t>(mn); hi = static_cast<uint16_t>(mx); mask = 0; break;
					default: lo = static_cast<uint16_t>(mn & static_cast<u32>(n - 1)); hi = static_cast<uint16_t>(mx); mask = 0xFFFF; break;
				}
			};
			uint16_t ulo, uhi, um, vlo, vhi, vm;
			wrap(key.wms, tw, static_cast<u32>(ctx.CLAMP.MINU), static_cast<u32>(ctx.CLAMP.MAXU), ulo, uhi, um);
			wrap(key.wmt, th, static_cast<u32>(ctx.CLAMP.MINV), static_cast<u32>(ctx.CLAMP.MAXV), vlo, vhi, vm);
			SetUvBounds(p, ulo, uhi, um, vlo, vhi, vm);
		}

		// Returns false if the batch is declined or would write nothing, and true once it is
		// drawn.
		bool SwPrimRender(GSRendererHW& r, bool invalidate_tc, bool add_transfer)
		{
			const GSDrawingContext& ctx = *r.currentContext;
			const GSDrawingEnvironment& env = *r.currentEnv;
			const GIFRegPRIM& prim = *r.activePrim;
			const GSVertexTrace& vt = r.vertexTrace;
			const u32 cls = static_cast<u32>(vt.primClass) & 3;

			// The masks first: a declined batch leaves every buffer as it was.
			u32 fm = static_cast<u32>(ctx.FRAME.FBMSK);
			// Depth counts as masked when the depth test is disabled too, not only under ZMSK.
			u32 zm = (ctx.ZBUF.ZMSK || !ctx.TEST.ZTE) ? 0xFFFFFFFFu : 0u;
			const u32 fpsm_raw = static_cast<u32>(ctx.FRAME.PSM);
			// The 24-bit formats hold no alpha for the destination alpha test to read.
			if ((fpsm_raw & 0xF) == 1 && ctx.TEST.DATE)
				return false;
			const GSPsmInfo& finfo = GSLocalMemory::PsmInfo(fpsm_raw);
			const u32 fmsk = finfo.channelMask;
			if (ctx.TEST.ZTE && ctx.TEST.ZTST == ZTST_NEVER)
				fm = zm = 0xFFFFFFFFu;
			if (prim.TME && GSLocalMemory::PsmInfo(ctx.TEX0.PSM).paletteSize)
				r.mem.clut->Read32(ctx.TEX0, env.TEXA);

			GSScanlineKey key(0);
			key.lo = kGSScanlineKeyStartLo;
			key.prim = cls;
			int32_t aref = 0;
			if (ctx.TEST.ATE && !r.TryAlphaTest(fm, zm))
				aref = SetupAlphaTest(ctx, fpsm_raw, key);

			// Only bits the format holds count: with a channelMask of 0x00FFFFFF, an fm of
			// 0x00FFFFFF already means no colour write.
			const bool fwrite = (fm & fmsk) != fmsk;
			const bool ftest = key.atst != ATST_ALWAYS || (ctx.TEST.DATE && fpsm_raw != PSMCT24);
			const bool zwrite = zm != 0xFFFFFFFFu;
			// Only these two modes compare with stored depth; NEVER has masked all writes above.
			const bool ztest = ctx.TEST.ZTE && (ctx.TEST.ZTST == ZTST_GEQUAL || ctx.TEST.ZTST == ZTST_GREATER);
			if (!fwrite && !zwrite)
				return false;

			GSRasterizerData data;
			data.primClass = static_cast<int32_t>(cls);
			data.buffer = nullptr;
			const int count = static_cast<int>(r.vertexQueue->next);
			// Rounded up to an even count: 5 vertices reserve 6, 4 reserve 4.
			const size_t need = static_cast<size_t>((count + 1) & ~1);
			// The storage only grows. Its old contents may go, since every batch converts all its
			// vertices afresh.
			if (r.sw_vertex_capacity < need)
			{
				r.sw_vertices.reset(static_cast<GSVertexSW*>(::operator new(need * sizeof(GSVertexSW), std::align_val_t(32))));
				r.sw_vertex_capacity = need;
			}
			data.vertices = r.sw_vertices.get();
			data.vertexCount = count;
			data.indices = r.indexQueue->buffer;
			data.indexCount = static_cast<int32_t>(r.indexQueue->count);
			data.scanMask = static_cast<uint8_t>(env.SCANMSK.MSK);
			s_serial++;

			const bool eq_q = (vt.eq >> 22) & 1;
			const float q = vt.min.t.z;
			// The division by Q is done per vertex when Q is constant or the primitive is a
			// sprite. A constant Q of 1 needs none, and mipmapped draws keep Q for the level
			// choice.
			const bool qdiv = !r.IsMipMapActive() && ((eq_q && !(q == 1.0f)) || (!eq_q && cls == GS_SPRITE_CLASS));
			// Eight converters per class: class 2, textured, FST off and qdiv on gives 2 * 8 + 4 +
			// 0 + 1 = 21. The highest index is 31.
			const int entry = static_cast<int>(cls) * 8 + prim.TME * 4 + prim.FST * 2 + (qdiv ? 1 : 0);
			GSRendererSW::ConvertVertexTable[entry](ctx, data.vertices, r.vertexQueue->buffer, count);

			const GSRect& sc = ctx.scissorRect;
			// Rounded outwards with exclusive right and bottom: x from 10.25 to 20.5 covers 10 to
			// 21.
			GSRect b{ToInt(std::floor(vt.min.p.x)), ToInt(std::floor(vt.min.p.y)), ToInt(std::ceil(vt.max.p.x)), ToInt(std::ceil(vt.max.p.y))};
			b.left = std::clamp(b.left, sc.left, sc.right);
			b.right = std::clamp(b.right, sc.left, sc.right);
			b.top = std::clamp(b.top, sc.top, sc.bottom);
			b.bottom = std::clamp(b.bottom, sc.top, sc.bottom);
			// A point at exactly x = 100 has floor and ceil both 100, which would be an empty box;
			// it becomes 100 to 101.
			if (cls == GS_POINT_CLASS || cls == GS_LINE_CLASS)
			{
				if (b.left == b.right)
					b.right++;
				if (b.top == b.bottom)
					b.bottom++;
			}
			data.bounds = b;
			data.scissor = sc;

			GSScanlineParams& p = data.params;
			p.localMemory = r.mem.memory;
			const GSScanlineAddressing fa = ScanlineAddressing(ctx.frameOffset), za = ScanlineAddressing(ctx.zOffset);
			std::memcpy(p.frameAddressing, &fa, sizeof(fa));
			std::memcpy(p.depthAddressing, &za, sizeof(za));
			p.rowOffsets = reinterpret_cast<const GSScanlineOffsets*>(ctx.pixelOffset->rows);
			p.columnOffsets = reinterpret_cast<const GSScanlineOffsets*>(ctx.pixelOffset->columns);
			for (int i = 0; i < 4; i++)
				p.alphaRef[i] = aref;
			key.fwrite = fwrite;
			key.ftest = ftest;

			// A batch that neither writes nor tests colour skips all of this, texture included.
			if (fwrite || ftest)
			{
				key.fpsm = finfo.formatClass;
				if ((cls == GS_LINE_CLASS || cls == GS_TRIANGLE_CLASS) && !vt.EqRGBA())
					key.iip = prim.IIP;
				// Must follow the vertex conversion, because it may shift the converted
				// coordinates.
				if (prim.TME)
					SetupTexture(r, data, key);
				if (prim.FGE)
				{
					key.fge = 1;
					SetFogColour(p, static_cast<u32>(env.FOGCOL.U64 & 0xFFFFFF));
				}
				if (fpsm_raw != PSMCT24)
				{
					key.date = ctx.TEST.DATE;
					key.datm = ctx.TEST.DATM;
				}
				const bool opaque = r.IsBlendOpaque();
				if (!opaque)
					key.aa1 = prim.AA1 && (cls == GS_LINE_CLASS || cls == GS_TRIANGLE_CLASS);
				SetupBlendKey(ctx, env, prim, opaque, fm, fmsk, key, p);
				if (env.DTHE.DTHE)
				{
					key.dthe = 1;
					// The matrix is expanded again only when DIMX changes. Both statics start at
					// zero, so a first DIMX of zero uses the zeroed table.
					if (env.DIMX.U64 != s_dimx)
					{
						s_dimx = env.DIMX.U64;
						GSRendererSW::ExpandDitherMatrix(s_dither, s_dimx);
					}
					p.ditherRows = s_dither;
				}
			}

			SetupDepthKey(ctx, vt, zwrite, ztest, key);
			SetWriteMasks(p, key, fm, zm);

			if (cls == GS_SPRITE_CLASS && !ftest && !ztest)
				key.notest = SpriteColumnsAligned(ctx, r.vertexQueue->buffer, r.vertexQueue->tail) ? 1 : 0;
			// The key is copied here, so a field set later would not reach the rasterizer.
			p.key = key.key;

			if (!r.sw_rasterizer)
				r.sw_rasterizer = std::make_unique<GSSingleRasterizer>();
			static_cast<GSSingleRasterizer&>(*r.sw_rasterizer).DrawImmediate(data);

			if (invalidate_tc)
			{
				// When FBMSK protects exactly the top byte or the low 24 bits of a 32-bit frame,
				// the invalidation names the format of the written part alone. FBP counts pages of
				// 32 blocks, hence the factor.
				GSOffset off = ctx.frameOffset;
				const u32 fbmsk = static_cast<u32>(ctx.FRAME.FBMSK);
				if (finfo.bitsPerPixel == 32 && fbmsk == 0xFF000000u)
					off = GSOffset(static_cast<u32>(ctx.FRAME.FBP) * 32, static_cast<u32>(ctx.FRAME.FBW), PSMCT24);
				else if (finfo.bitsPerPixel == 32 && fbmsk == 0x00FFFFFFu)
					off = GSOffset(static_cast<u32>(ctx.FRAME.FBP) * 32, static_cast<u32>(ctx.FRAME.FBW), PSMT8H);
				g_texture_cache->InvalidateVideoMem(off, b, true);
			}
			if (add_transfer)
			{
				// The drawn area is listed like an upload to the frame's address, stamped with the
				// current draw number.
				GSUploadRect t;
				t.blit.DBP = r.cached_ctx.FRAME.FBP * 32;
				t.blit.DBW = r.cached_ctx.FRAME.FBW;
				t.blit.DPSM = r.cached_ctx.FRAME.PSM;
				t.drawNumber = GSState::gsDrawNumber;
				t.rect = b;
				t.type = 0;
				t.noPicture = false;
				r.transfers.push_back(t);
			}
			return true;
		}
	} // namespace

	// SwPrimRender indexes the converter table without a check, so the table is filled before the
	// pointer is handed out.
	void PopulateSwPrimRender(GSRendererHW& r)
	{
		// The software pipeline's converters of this level serve this routine.
		GSRendererSW::InitConvertVertexTable();
		r.sw_prim_render = &SwPrimRender;
	}
} // namespace BRONTAL_ISA_NAMESPACE
