// The draw road: one flushed batch becomes at most one device draw.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>

namespace
{
	// The rounding the rasteriser uses for the covered pixel range.
	s32 RoundCoverage(float v)
	{
		return static_cast<s32>(std::nearbyint(v + 0.4f));
	}

	// Whether laying t out at width moves or drops pixels it holds: below the first page row the
	// same pixels are other pages, and past the new width it holds none.
	bool WidthMovesPixels(const GSTextureCache::Target& t, u32 width)
	{
		const GSIntPair page = GSLocalMemory::PsmTable[t.TEX0.PSM & 63].pageSize;
		const GSRect& v = t.valid_rect;
		return !v.empty() && (v.bottom > page.y || v.right > static_cast<int>(width) * page.x);
	}
} // namespace

void GSRendererHW::CollapseFullScreenSprites()
{
	const u32 n = indexQueue->count;
	const GSVertexTrace& vt = vertexTrace;
	if (vt.primClass != GS_SPRITE_CLASS || gapCoverage != 3 || n < 3 || !vt.EqRGBA() || (Prim().TME && !IsSpriteRunContiguous()))
		return;
	// Shuffles rewrite the batch sprite by sprite.
	if (shuffle_info.kind != 0 || split_shuffle.active)
		return;
	int fb[2] = {};
	displayCircuits.GetFramebufferOffset(-1, fb);
	if (std::abs(drawRect.width() - fb[0]) >= 2 || std::abs(drawRect.height() - fb[1]) >= 2)
		return;
	// One sprite writes what the run wrote only when every sprite takes the depth and fog the last
	// one gives, the run starts and ends at its corners, and its texels are spread as evenly.
	if (!vt.EqZ() || (Prim().FGE && !vt.EqFog()))
		return;
	GSVertex* v = vertexQueue->buffer;
	const u16* idx = indexQueue->buffer;
	const GSVertex& first = v[idx[0]];
	const GSVertex& last = v[idx[n - 1]];
	const bool fst = Prim().FST;
	const float tw = static_cast<float>(1u << cached_ctx.TEX0.TW) * 16.0f, th = static_cast<float>(1u << cached_ctx.TEX0.TH) * 16.0f;
	// Texture coordinates in sixteenths of a texel; a sprite takes Q from its second vertex.
	const auto u = [&](const GSVertex& x, const GSVertex& q) { return fst ? static_cast<float>(x.U) : x.ST[0] / q.Q * tw; };
	const auto t = [&](const GSVertex& x, const GSVertex& q) { return fst ? static_cast<float>(x.V) : x.ST[1] / q.Q * th; };
	const float x0 = first.X, y0 = first.Y, dx = static_cast<float>(last.X) - x0, dy = static_cast<float>(last.Y) - y0;
	const float u0 = u(first, v[idx[1]]), t0 = t(first, v[idx[1]]), du = u(last, last) - u0, dt = t(last, last) - t0;
	if (dx <= 0.0f || dy <= 0.0f)
		return;
	for (u32 i = 0; i < n; i++)
	{
		const GSVertex& a = v[idx[i]];
		if (a.X < first.X || a.Y < first.Y || a.X > last.X || a.Y > last.Y)
			return;
		if (Prim().TME)
		{
			const GSVertex& q = v[idx[i | 1]];
			if (!fst && q.Q != last.Q)
				return;
			if (std::abs(u(a, q) - (u0 + (a.X - x0) * du / dx)) > 16.0f || std::abs(t(a, q) - (t0 + (a.Y - y0) * dt / dy)) > 16.0f)
				return;
		}
	}
	GSVertex a = first, b = v[idx[1]];
	b.X = last.X;
	b.Y = last.Y;
	b.U = last.U;
	b.V = last.V;
	b.ST[0] = last.ST[0];
	b.ST[1] = last.ST[1];
	b.Q = last.Q;
	v[0] = a;
	v[1] = b;
	vertexTrace.eq |= 0xFFFFFu;
	vertexQueue->head = vertexQueue->tail = vertexQueue->next = 2;
	indexQueue->buffer[0] = 0;
	indexQueue->buffer[1] = 1;
	indexQueue->count = 2;
	batchSizes.clear();
	batchRects.clear();
}

bool GSRendererHW::ChangeTargetWidth(GSTextureCache::Target* t, u32 width, const GSTextureCache::Source* src, bool read_all)
{
	if (!t || width == 0 || width == static_cast<u32>(t->TEX0.TBW))
		return false;
	if (src && src->from_target == t && WidthMovesPixels(*t, width))
		return false; // the draw samples the target as it is laid out now
	return g_texture_cache->MoveTargetToWidth(t, width, read_all);
}

void GSRendererHW::SetDrawTargetWidths(GSTextureCache::Target* rt, GSTextureCache::Target* ds, GSTextureCache::Source* src, u32 clear_kind)
{
	if (split_shuffle.active || shuffle_info.kind != 0 || base_offset)
		return;
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GIFRegALPHA& a = Ctx().ALPHA;
	const bool blend_reads_frame = Prim().ABE && (a.A == 1 || a.B == 1 || a.C == 1 || a.D == 1);
	// A clear overwrites what the target held, whatever its layout: the lookups laid it out at the
	// clear's width. A clear of both buffers over one base was looked up as no clear of either.
	const bool shared_base = rt && ds && F.FBP == cached_ctx.ZBUF.ZBP && !cached_ctx.ZBUF.ZMSK;
	if (clear_kind != 0 && !blend_reads_frame && !shared_base && !(rt && static_cast<u32>(rt->TEX0.PSM) != static_cast<u32>(F.PSM)))
		return;
	const u32 fbw = static_cast<u32>(F.FBW);
	if (fbw == 1 && FitsInOnePage())
		return;
	// Both change or neither: the draw's pixels lie at the same places in the two.
	const GSTextureCache::Target* read = src ? src->from_target : nullptr;
	if (read && (read == rt || read == ds) && static_cast<u32>(read->TEX0.TBW) != fbw && WidthMovesPixels(*read, fbw))
		return;
	const u32 fm = static_cast<u32>(F.FBMSK);
	bool rt_changed = false, ds_changed = false;
	if (rt && static_cast<u32>(rt->TEX0.TBW) != fbw)
	{
		const u32 fmsk = GSLocalMemory::PsmTable[F.PSM & 63].channelMask;
		const bool alpha_masked = ((fmsk & ~fm) != 0 || rt->valid_rgb) && !cached_ctx.ZBUF.ZMSK && (fm & 0xFF000000u) != 0;
		// Alpha the draw leaves alone no longer counts as held: it is in local memory first.
		rt_changed = ChangeTargetWidth(rt, fbw, src, alpha_masked);
		if (rt_changed && alpha_masked)
		{
			if ((fm & 0x0F000000u) != 0)
				rt->valid_alpha_low = false;
			if (fm >= 0x10000000u)
				rt->valid_alpha_high = false;
			rt->valid_rect.right = std::min(rt->valid_rect.right, static_cast<int>(fbw) * 64);
			rt->drawn_rect.right = std::min(rt->drawn_rect.right, rt->valid_rect.right);
			rt->RecomputeEndBlock();
		}
	}
	if (ds && static_cast<u32>(ds->TEX0.TBW) != fbw)
		ds_changed = ChangeTargetWidth(ds, fbw, src, false);
	// Targets lying inside one at its new width carry newer pixels.
	if (rt_changed)
		g_texture_cache->CopyNewerOverlappingTargets(rt, src);
	if (ds_changed)
		g_texture_cache->CopyNewerOverlappingTargets(ds, src);
}

GSRect GSRendererHW::ComputeDrawRect() const
{
	const GSVertexTrace& vt = vertexTrace;
	GSRect r{RoundCoverage(vt.min.p.x), RoundCoverage(vt.min.p.y), RoundCoverage(vt.max.p.x), RoundCoverage(vt.max.p.y)};
	if (r.right == r.left)
		r.right++;
	if (r.bottom == r.top)
		r.bottom++;
	const GSRect& sc = Ctx().scissorRect;
	r.left = std::max(r.left, sc.left);
	r.top = std::max(r.top, sc.top);
	r.right = std::min(r.right, sc.right);
	r.bottom = std::min(r.bottom, sc.bottom);
	return r;
}

bool GSRendererHW::IsDegeneratePoint() const
{
	const GSVertexTrace& vt = vertexTrace;
	const bool zero_box = static_cast<s32>(vt.min.p.x) == 0 && static_cast<s32>(vt.min.p.y) == 0 && static_cast<s32>(vt.max.p.x) == 0 &&
						  static_cast<s32>(vt.max.p.y) == 0;
	const bool black = vt.EqRGBA() && vt.min.c.r == 0 && vt.min.c.g == 0 && vt.min.c.b == 0 && vt.min.c.a == 0;
	return zero_box && black && PrimClass() == GS_POINT_CLASS && GSUtil::GetPrimClass(static_cast<u32>(env.PRIM.PRIM)) != GS_POINT_CLASS;
}

bool GSRendererHW::FoldCoverageAlphaTest()
{
	GIFRegTEST& t = cached_ctx.TEST;
	if (!t.ATE || !NeedsCoverageAlphaFallback() || t.ATST < ATST_LESS)
		return false;
	// Coverage alpha is 128 where the pixel is fully covered.
	const u32 aref = t.AREF;
	bool pass = false;
	switch (t.ATST)
	{
		case ATST_LESS: pass = aref > 128; break;
		case ATST_LEQUAL: pass = aref >= 128; break;
		case ATST_EQUAL: pass = aref == 128; break;
		case ATST_GEQUAL: pass = aref <= 128; break;
		case ATST_GREATER: pass = aref < 128; break;
		default: pass = aref != 128; break;
	}
	if (pass)
	{
		t.ATE = 0;
		t.ATST = ATST_ALWAYS;
	}
	else
		t.ATST = ATST_NEVER;
	return true;
}

void GSRendererHW::RestoreContextAddressing(bool drop_temporary_source)
{
	// Targets a grown target took over go with the draw.
	if (g_texture_cache)
		g_texture_cache->DropTargetsCopiedIntoGrownTargets();
	if (drop_temporary_source)
		g_texture_cache->InvalidateTemporarySource();
	GSDrawingContext& ctx = *currentContext;
	ctx.UpdateScissor();
	// Helpers that moved the draw's buffers rebuilt the addressing for them; the context's own registers win again,
	// also where a helper put the cached registers back without the addressing.
	const auto differs = [](const GSOffset& o, const GSOffset& want) { return o.bp != want.bp || o.bwPages != want.bwPages || o.psm != want.psm; };
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GSOffset frame(ctx.FRAME.FBP * 32, ctx.FRAME.FBW, ctx.FRAME.PSM);
	if (F.FBP != ctx.FRAME.FBP || F.FBW != ctx.FRAME.FBW || F.PSM != ctx.FRAME.PSM || differs(ctx.frameOffset, frame))
		ctx.frameOffset = frame;
	const GIFRegZBUF& Z = cached_ctx.ZBUF;
	const GSOffset depth(ctx.ZBUF.ZBP * 32, ctx.FRAME.FBW, ctx.ZBUF.PSM);
	if (Z.ZBP != ctx.ZBUF.ZBP || Z.PSM != ctx.ZBUF.PSM || F.FBW != ctx.FRAME.FBW || differs(ctx.zOffset, depth))
		ctx.zOffset = depth;
}

bool GSRendererHW::DecorrectTargetAlpha(GSTextureCache::Target* rt)
{
	GSDrawConfig& cfg = draw_config;
	if (!rt || !rt->alpha_corrected || !(cfg.colormask.wrgba & 8))
		return true;
	// Corrected alpha holds 0..128 only: a draw that may write more, or keep
	// part of the alpha bits, needs the plain form.
	const s32 fbmask_alpha = cb_ps.FbMask[3];
	const bool partial = cfg.ps.fbmask && fbmask_alpha != 0 && fbmask_alpha != 255;
	s32 amax = GetDrawAlphaRange().max;
	if (currentContext->FBA.FBA)
		amax |= 0x80;
	if (amax <= 128 && !partial)
		return true;
	// Converted even when the target was already drawn in this draw: clearing
	// the mark alone would leave its doubled alpha outside the draw.
	GSTexture* const before = rt->texture;
	const bool plain = rt->RTADecorrect();
	cfg.rt = rt->texture;
	// A draw reading its own target in place must read the converted texture,
	// not the one just handed back to the pool.
	if (cfg.tex == before)
		cfg.tex = rt->texture;
	return plain;
}

bool GSRendererHW::BringTargetAlphaToDrawForm(GSTextureCache::Target* rt)
{
	bool plain = true;
	if (DecorrectForSplitShuffle(rt, plain) || DecorrectForShuffle(rt, plain))
	{
		// A shuffle moves the stored alpha bits as they are: over corrected
		// alpha it would write garbage, so nothing is drawn.
		if (!plain)
			Log::ErrorFmt("HW: Draw {} dropped: its target's alpha could not be brought back to plain form", gsDrawNumber);
		return plain;
	}
	// The mark still says corrected, so the draw writes corrected alpha: the
	// target stays consistent, alpha above 0x80 is written as 0x80.
	if (!DecorrectTargetAlpha(rt))
		Log::WarningFmt("HW: Draw {} writes corrected alpha: its target could not be brought back to plain form", gsDrawNumber);
	return true;
}

void GSRendererHW::ResolvePendingColorClip()
{
	if (!g_gs_device->GetColorClipTexture())
		return;
	// The record of the draw that left the texture still names its frame and area.
	const GIFRegFRAME& F = draw_config.colclip_frame;
	if (F.FBP != cached_ctx.FRAME.FBP)
		return ResolveHeldColorClip();
	// A texture over any of the frame's pages reads the sums, which only the
	// held texture has: copies and views of the target are made from it.
	if (!Prim().TME)
		return;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSRect tr{0, 0, 1 << std::min<u32>(static_cast<u32>(T.TW), 10), 1 << std::min<u32>(static_cast<u32>(T.TH), 10)};
	ResolveHeldColorClip(&tr, static_cast<u32>(T.TBP0), std::max<u32>(static_cast<u32>(T.TBW), 1), static_cast<u32>(T.PSM));
}

bool GSRendererHW::MakeHazardCopy(GSTexture* like, const GSTexture::Size& size, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy)
{
	copy.reset(g_gs_device->CreateLikeAtSize(like, size, false));
	if (copy)
		return true;
	Log::ErrorFmt("HW: Failed to allocate {}x{} texture for hazard copy", size.x, size.y);
	draw_config.tex = nullptr;
	draw_config.ps.tfx = 4;
	return false;
}

void GSRendererHW::SampleBoundTarget(GSTextureCache::Target* rt, GSTextureCache::Source* src, const GSRect& tr,
	std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	// A filtered shuffle reads the texels about its own, some of which it draws first: it reads a copy of all.
	const bool filtered = ShuffleFilterable(src, rt);
	// In place: the shader reads the frame at its own pixel.
	if (!filtered && CanReadFrameInShader(rt, src, tr) && (!split_shuffle.active || SplitShuffleOffsetsMatch(rt, src)))
	{
		cfg.tex = nullptr;
		cfg.ps.tex_is_fb = 1;
		if (prims_overlap && (f.framebuffer_fetch || f.texture_barrier))
			cfg.require_full_barrier = true;
		else
			cfg.require_one_barrier = true;
		return;
	}
	// The area read lies apart from the area drawn: the bound target is sampled, the device keeps the two apart.
	const int xoff = texture_origin.x, yoff = texture_origin.y;
	const GSRect area{tr.left + xoff, tr.top + yoff, tr.right + xoff, tr.bottom + yoff};
	const bool meets = area.left < drawRect.right && drawRect.left < area.right && area.top < drawRect.bottom && drawRect.top < area.bottom;
	if (!filtered && !split_shuffle.active && !meets && !area.empty())
	{
		cfg.tex = rt->texture;
		TestTextureHazard(true, false, false);
		return;
	}
	if (split_shuffle.active)
		return CopySplitShuffleSource(rt, src, hazard_copy);
	// A copy of what the draw reads, one texel wider on each side, where the texture has it.
	const GSIntPair us = rt->unscaled_size;
	// A shuffle over its own pixels reads them as 32-bit pixels, not where its 16-bit texels lie: all is copied.
	const bool own_shuffle = shuffle_info.kind != 0 && static_cast<u32>(cached_ctx.FRAME.FBP) * 32 == static_cast<u32>(cached_ctx.TEX0.TBP0);
	GSRect c = filtered || own_shuffle ? GSRect{0, 0, us.x, us.y} : src->region.HasEither() ? src->region.GetRect(us.x, us.y) : area;
	c = GSRect{std::clamp(c.left - 1, 0, us.x), std::clamp(c.top - 1, 0, us.y), std::clamp(c.right + 1, 0, us.x), std::clamp(c.bottom + 1, 0, us.y)};
	SampleCopyOfArea(rt, c, 0, 0, hazard_copy);
}

void GSRendererHW::SampleCopyOfArea(const GSTextureCache::Target* t, const GSRect& area, int dx, int dy,
	std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy)
{
	GSDrawConfig& cfg = draw_config;
	if (area.empty())
	{
		cfg.tex = nullptr;
		cfg.ps.tfx = 4;
		return;
	}
	const GSTexture::Size size = t->texture->GetSize();
	if (!MakeHazardCopy(t->texture, size, copy))
		return;
	const float sc = t->scale;
	const GSRect sr{static_cast<int>(area.left * sc), static_cast<int>(area.top * sc), std::min(static_cast<int>(std::ceil(area.right * sc)), size.x),
		std::min(static_cast<int>(std::ceil(area.bottom * sc)), size.y)};
	g_gs_device->CopyRect(t->texture, copy.get(), sr, static_cast<u32>(static_cast<int>((area.left - dx) * sc)),
		static_cast<u32>(static_cast<int>((area.top - dy) * sc)));
	cfg.tex = copy.get();
}

bool GSRendererHW::ReadsDownscaledCopy(const GSTextureCache::Source* src) const
{
	return downscale_draw && src && src->from_target;
}

float GSRendererHW::SampledTextureScale(const GSTextureCache::Source* src) const
{
	return ReadsDownscaledCopy(src) ? 1.0f : src->scale;
}

void GSRendererHW::SampleDownscaledCopy(GSTextureCache::Source* src, const GSRect& tr,
	std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy)
{
	GSDrawConfig& cfg = draw_config;
	const float sc = src->scale;
	const GSTexture::Size full = src->texture ? src->texture->GetSize() : GSTexture::Size{0, 0};
	// The copy keeps the texture's layout at native size, so the draw's coordinates find the same texels.
	const GSIntPair us = src->unscaled_size.x > 0 ? src->unscaled_size
												   : GSIntPair{static_cast<int>(std::ceil(full.x / sc)), static_cast<int>(std::ceil(full.y / sc))};
	const GSRect area{tr.left + texture_origin.x, tr.top + texture_origin.y, tr.right + texture_origin.x, tr.bottom + texture_origin.y};
	const GSRect c{std::clamp(area.left - 1, 0, us.x), std::clamp(area.top - 1, 0, us.y), std::clamp(area.right + 1, 0, us.x),
		std::clamp(area.bottom + 1, 0, us.y)};
	if (c.empty() || !src->texture)
	{
		cfg.tex = nullptr;
		cfg.ps.tfx = 4;
		return;
	}
	const GSTexture::Size size{us.x, us.y};
	if (!MakeHazardCopy(src->texture, size, copy))
		return;
	const GSVector4 dr{static_cast<float>(c.left), static_cast<float>(c.top), static_cast<float>(c.right), static_cast<float>(c.bottom)};
	// Colour averages each native texel's upscaled pixels; depth and fractional scales take one of them.
	if (src->from_target->type == GSTextureCache::RenderTarget && !src->texture->IsDepthStencil() && std::floor(sc) == sc)
	{
		g_gs_device->FilteredDownsampleTexture(src->texture, copy.get(), static_cast<u32>(sc), GSVector4{}, dr);
	}
	else
	{
		const GSVector4 sr{c.left * sc / full.x, c.top * sc / full.y, c.right * sc / full.x, c.bottom * sc / full.y};
		g_gs_device->StretchRectConvertRects(src->texture, sr, copy.get(), dr, false, 32, 32);
	}
	cfg.tex = copy.get();
}

bool GSRendererHW::DepthShiftFor(const GSTextureCache::Target* rt, const GSTextureCache::Target* ds, GSIntPair& shift) const
{
	if (!rt || !ds)
		return false;
	const GSPsmInfo& fi = GSLocalMemory::PsmTable[rt->TEX0.PSM & 63];
	const GSPsmInfo& zi = GSLocalMemory::PsmTable[ds->TEX0.PSM & 63];
	if (fi.pageSize.x != zi.pageSize.x || fi.pageSize.y != zi.pageSize.y)
		return false;
	// Signed page offsets of each register inside its target.
	auto pages_in = [](u32 reg, u32 base) {
		int p = static_cast<int>((reg - base) & 0x3FFF) / 32;
		return p >= 256 ? p - 512 : p;
	};
	const int pr = pages_in(static_cast<u32>(cached_ctx.FRAME.FBP) * 32, static_cast<u32>(rt->TEX0.TBP0));
	const int pz = pages_in(static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32, static_cast<u32>(ds->TEX0.TBP0));
	if (pr < 0 || pz < 0)
		return false;
	const int wr = std::max(static_cast<int>(rt->TEX0.TBW), 1), wz = std::max(static_cast<int>(ds->TEX0.TBW), 1);
	const GSIntPair r{(pr % wr) * fi.pageSize.x, (pr / wr) * fi.pageSize.y};
	const GSIntPair z{(pz % wz) * zi.pageSize.x, (pz / wz) * zi.pageSize.y};
	shift = GSIntPair{z.x - r.x, z.y - r.y};
	return true;
}

void GSRendererHW::CopyDepthBetween(GSTexture* from, float from_scale, GSTexture* to, float to_scale, const GSRect& r, const GSIntPair& shift,
	GSRect& z_rect, bool into_temp)
{
	// r is in the colour target's space; the depth target holds it shifted.
	GSRect zr{r.left + shift.x, r.top + shift.y, r.right + shift.x, r.bottom + shift.y};
	GSTexture* ztex = into_temp ? from : to;
	const float zs = into_temp ? from_scale : to_scale;
	const int zw = static_cast<int>(ztex->GetWidth() / zs), zh = static_cast<int>(ztex->GetHeight() / zs);
	zr = GSRect{std::clamp(zr.left, 0, zw), std::clamp(zr.top, 0, zh), std::clamp(zr.right, 0, zw), std::clamp(zr.bottom, 0, zh)};
	z_rect = zr;
	if (zr.empty())
		return;
	const GSRect cr{zr.left - shift.x, zr.top - shift.y, zr.right - shift.x, zr.bottom - shift.y};
	const GSRect& sr = into_temp ? zr : cr;
	const GSRect& dr = into_temp ? cr : zr;
	const float fs = from_scale, ts = to_scale;
	const GSVector4 src{sr.left * fs / from->GetWidth(), sr.top * fs / from->GetHeight(), sr.right * fs / from->GetWidth(),
		sr.bottom * fs / from->GetHeight()};
	const GSVector4 dst{dr.left * ts, dr.top * ts, dr.right * ts, dr.bottom * ts};
	g_gs_device->StretchRect(from, src, to, dst, ShaderConvertSelector(ShaderConvert::DEPTH_COPY, 0, true), false);
}

void GSRendererHW::GrowTargetForDraw(GSTextureCache::Target* t, const GSRect& area)
{
	if (!t)
		return;
	using Target = GSTextureCache::Target;
	GSTextureCache& tc = *g_texture_cache;
	constexpr int max_size = 2048;
	const u32 psm = static_cast<u32>(t->TEX0.PSM), bw = static_cast<u32>(t->TEX0.TBW);
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0);
	const GSOffset off(tbp, bw, psm);
	const GSIntPair page = GSLocalMemory::PsmTable[psm & 63].pageSize;
	const auto box = [](const GSRect& a, const GSRect& b) {
		return GSRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
	};

	// The areas the texture takes from local memory: what a resize added, and what
	// the valid area grows over. Outside its valid area the texture holds nothing.
	std::vector<GSRect> resized;
	const auto resize = [&](int w, int h) {
		const GSIntPair old = t->unscaled_size;
		w = std::min(max_size, std::max(old.x, w));
		h = std::min(max_size, std::max(old.y, h));
		if (w == old.x && h == old.y)
			return true;
		if (!tc.ResizeTexture(t, w, h, true, false, {}, false))
			return false;
		resized.push_back(GSRect{old.x, 0, w, old.y});
		resized.push_back(GSRect{0, old.y, w, h});
		return true;
	};
	resize(area.right, area.bottom);
	const GSRect v = t->valid_rect;
	GSRect grown = v;
	if (!v.empty())
	{
		const GSRect d{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, t->unscaled_size.x),
			std::min(area.bottom, t->unscaled_size.y)};
		if (!d.empty())
			grown = box(v, d);
	}
	const auto loads_for = [&](const GSRect& u) {
		std::vector<GSRect> out = resized;
		if (!v.empty())
		{
			for (const GSRect& r : {GSRect{u.left, u.top, u.right, v.top}, GSRect{0, v.bottom, u.right, u.bottom},
					 GSRect{u.left, v.top, v.left, v.bottom}, GSRect{v.right, v.top, u.right, v.bottom}})
				if (!r.empty())
					out.push_back(r);
		}
		return out;
	};
	std::vector<GSRect> loads = loads_for(grown);
	if (loads.empty())
		return;

	// Targets of the same layout lying inside the grown target where it takes new
	// data are copied into it on the GPU (it grows to hold what they drew) and go
	// after the draw. A target the draw samples, or that a held-back draw uses,
	// stays; so does an older one meeting the grown target's own data, which is newer.
	const GSPsmInfo& pi = GSLocalMemory::PsmInfo(psm);
	const u32 reach_end = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, bw, psm,
		GSRect{0, 0, std::min(max_size, static_cast<int>(std::max(bw, 1u)) * 64), max_size});
	const u32 tex_bp = static_cast<u32>(cached_ctx.TEX0.TBP0);
	const auto meets = [&](const Target* m, const GSRect& r) {
		return GSTextureCache::CheckOverlap(static_cast<u32>(m->TEX0.TBP0), m->UnwrappedEndBlock(), tbp, bw, psm, r);
	};
	struct Inside
	{
		Target* m;
		GSRect from; // its drawn area
		GSRect at;   // where that lies in t
	};
	std::vector<Inside> inside;
	GSRect u = grown;
	for (int pass = 0; pass < 4; pass++)
	{
		inside.clear();
		u = grown;
		for (Target* m : tc.FindTargetsInsideTarget(t, t->type, psm, reach_end))
		{
			const u32 mpsm = static_cast<u32>(m->TEX0.PSM);
			if (m->TEX0.TBP0 == t->TEX0.TBP0 || !GSUtil::HasSharedBits(psm, mpsm) || (pi.isDepth && mpsm != psm))
				continue;
			if (m == split_shuffle.deferred_target || m == split_shuffle.source_target || (draw_uses_texture && m->OverlapsBlocks(tex_bp, tex_bp)))
				continue;
			if (std::none_of(loads.begin(), loads.end(), [&](const GSRect& r) { return meets(m, r); }))
				continue;
			if (m->last_draw <= t->last_draw && !v.empty() && meets(m, v))
				continue;
			GSRect at = {0, 0, 0, 0};
			const GSRect drawn{m->drawn_rect.left, m->drawn_rect.top, std::min(m->drawn_rect.right, m->unscaled_size.x),
				std::min(m->drawn_rect.bottom, m->unscaled_size.y)};
			if (!drawn.empty())
			{
				at = GSTextureCache::PlaceInsideTarget(t, m, drawn);
				if (at.empty() || at.bottom > max_size)
					continue;
				u = box(u, at);
			}
			inside.push_back({m, drawn, at});
		}
		const std::vector<GSRect> next = loads_for(u);
		if (next.size() == loads.size() && std::equal(next.begin(), next.end(), loads.begin()))
			break;
		loads = next;
	}
	// Without the room, what does not fit is read back instead.
	resize(u.right, u.bottom);
	std::erase_if(inside, [&](const Inside& e) { return e.at.right > t->unscaled_size.x || e.at.bottom > t->unscaled_size.y; });
	u = grown;
	for (const Inside& e : inside)
		if (!e.at.empty())
			u = box(u, e.at);
	loads = loads_for(u);

	// What comes from local memory must be current there first: another target
	// drawn in those rows that is not copied is read back, its whole page rows,
	// so that no older copy of them is left newer than memory.
	const auto copied = [&](const Target* m) {
		return std::any_of(inside.begin(), inside.end(), [&](const Inside& e) { return e.m == m; });
	};
	const auto drawn_by_another = [&](const GSRect& row) {
		const u32 start = GSLocalMemory::GetStartBlockAddress(tbp, bw, psm, row);
		const u32 end = GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, bw, psm, row);
		for (const FastList<Target*>& list : tc.targets)
			for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			{
				const Target* m = list[i];
				if (m == t || m->drawn_rect.empty() || copied(m))
					continue;
				const u32 mbp = static_cast<u32>(m->TEX0.TBP0), mbw = static_cast<u32>(m->TEX0.TBW), mpsm = static_cast<u32>(m->TEX0.PSM);
				if (GSTextureCache::BlockRangesIntersect(GSLocalMemory::GetStartBlockAddress(mbp, mbw, mpsm, m->drawn_rect),
						GSLocalMemory::GetUnwrappedEndBlockAddress(mbp, mbw, mpsm, m->drawn_rect), start, end))
					return true;
			}
		return false;
	};
	for (const GSRect& r : loads)
	{
		// Row by row: a depth read-back takes the target that holds the row's first page.
		const int right = std::max(r.right, static_cast<int>(std::max(bw, 1u)) * 64);
		for (int y = r.top - r.top % page.y; y < r.bottom; y += page.y)
		{
			const GSRect row{0, y, right, y + page.y};
			if (drawn_by_another(row))
				tc.InvalidateLocalMem(off, row);
		}
		t->AddDirtyRectangle(r, psm, bw, 0xF);
	}
	if (inside.empty())
		return;

	// Local memory first, then what the inner targets drew over it.
	bool any = false;
	for (const Inside& e : inside)
	{
		if (!e.at.empty() && !e.m->dirty.empty())
			e.m->Update();
		any |= !e.at.empty();
	}
	if (any)
		t->Update();
	for (const Inside& e : inside)
	{
		tc.CopyTargetIntoTarget(t, e.m, e.from, e.at);
		tc.NoteCopiedIntoGrownTarget(e.m);
	}
}

void GSRendererHW::SetupDrawAreas(const GSTextureCache::Target* t, const GSTextureCache::Source* src, const GSRect& texture_range, float s,
	const GSDateSelection& date)
{
	GSDrawConfig& cfg = draw_config;
	const GSIntPair size = t && t->texture ? GSIntPair{t->texture->GetWidth(), t->texture->GetHeight()} : GSIntPair{0, 0};
	const auto clamp_to = [](const GSRect& r, const GSIntPair& sz) {
		return GSRect{std::clamp(r.left, 0, sz.x), std::clamp(r.top, 0, sz.y), std::clamp(r.right, 0, sz.x), std::clamp(r.bottom, 0, sz.y)};
	};
	const auto scaled = [](const GSRect& r, int w, float k) {
		return GSRect{static_cast<s32>(std::floor((r.left - w) * k)), static_cast<s32>(std::floor((r.top - w) * k)),
			static_cast<s32>(std::ceil((r.right + w) * k)), static_cast<s32>(std::ceil((r.bottom + w) * k))};
	};
	const GSRect& sc = Ctx().scissorRect;
	const GSRect scissor = clamp_to(scaled(sc, 0, s), size);
	// The texture is read a texel beyond what the draw reaches (two with coverage-alpha fringes).
	const int w = IsCoverageAlphaSupported() ? 2 : 1;
	GSRect d = clamp_to(scaled(drawRect, 0, s), size);
	d = GSRect{std::max(d.left, scissor.left), std::max(d.top, scissor.top), std::min(d.right, scissor.right), std::min(d.bottom, scissor.bottom)};
	if (d.empty())
		d = GSRect{0, 0, 0, 0};
	cfg.drawarea = d;
	// What the draw may read of its texture, in the texture's pixels: a copy of a bound target must hold it.
	cfg.samplearea = GSRect{0, 0, 0, 0};
	if (src)
	{
		const GSTexture* tex = cfg.tex ? cfg.tex : src->texture;
		const GSIntPair tsize = tex ? GSIntPair{tex->GetWidth(), tex->GetHeight()} : GSIntPair{0, 0};
		const int xoff = texture_origin.x, yoff = texture_origin.y;
		const GSRect tr{texture_range.left + xoff, texture_range.top + yoff, texture_range.right + xoff, texture_range.bottom + yoff};
		cfg.samplearea = clamp_to(scaled(tr, w, SampledTextureScale(src)), tsize);
	}
	// The stencil of the destination alpha test is made over the draw area only.
	cfg.scissor = date.date && !date.date_barrier ? d : scissor;
}

bool GSRendererHW::RedrawSixteenBitClearPattern(bool no_depth)
{
	GIFRegFRAME& F = cached_ctx.FRAME;
	const GSDrawingContext& ctx = Ctx();
	if (F.PSM != PSMCT32 || GSLocalMemory::PsmTable[ctx.FRAME.PSM & 63].bitsPerPixel == 16 || F.FBW == 0 || !no_depth || indexQueue->count < 2)
		return false;
	// Both words repeat one 16-bit value, and the clear colour's is not one byte repeated.
	const u32 c = vertexQueue->buffer[indexQueue->buffer[1]].RGBA_U32, m = static_cast<u32>(F.FBMSK);
	const auto halves = [](u32 v) { return (v >> 16) == (v & 0xFFFFu); };
	const auto bytes_differ = [](u32 v) { return (v & 0xFFu) != ((v >> 8) & 0xFFu); };
	if (!halves(c) || !halves(m) || !((c != 0 && bytes_differ(c)) || (m != 0 && bytes_differ(m))))
		return false;
	const u32 fbp = static_cast<u32>(F.FBP) * 32, fbw = static_cast<u32>(F.FBW);
	const GSTextureCache::Target* t = g_texture_cache->FindTargetByBPAndWidth(fbp, fbw, GSTextureCache::RenderTarget, 0);
	if (!t)
		t = g_texture_cache->FindTargetByBP(fbp, PSMCT16);
	const bool t16 = t && GSLocalMemory::PsmTable[t->TEX0.PSM & 63].bitsPerPixel == 16;
	int res[2] = {};
	displayCircuits.GetResolution(res);
	const GSRect& d = drawRect;
	const bool display_sized = res[0] / 2 < static_cast<int>(fbw) * 64 && res[1] / 2 < d.height();
	if (!t16 && (t || display_sized))
		return false;
	// Only whole pages hold the same bytes in both layouts.
	const GSIntPair page = GSLocalMemory::PsmTable[PSMCT32].pageSize;
	if (d.left % page.x != 0 || d.top % page.y != 0 || d.right % page.x != 0 || d.bottom % page.y != 0 || d.right > static_cast<int>(fbw) * page.x)
		return false;
	const GIFRegFRAME& now = [this]() -> const GSDrawingContext& {
		const int i = (NextDrawRegistersLive() || drawContextIndex < 0) ? static_cast<int>(env.PRIM.CTXT) : drawContextIndex;
		return env.CTXT[i & 1];
	}().FRAME;
	// A 16-bit page is as wide and twice as tall: the same pages, as 16-bit pixels.
	u32 new_fbw = fbw;
	GSRect r = d;
	// A 16-bit target already there holds the pages at its own width.
	if (fbw * 2 != static_cast<u32>(now.FBW) || t)
	{
		r.top *= 2;
		r.bottom *= 2;
	}
	else if (d.top == 0 && d.bottom == page.y * 2 * ((d.bottom / page.y) / 2) && d.left == 0 && d.right == static_cast<int>(fbw) * page.x)
	{
		// Twice as wide a buffer of 16-bit pixels, half as many page rows.
		new_fbw = fbw * 2;
		r = GSRect{0, 0, static_cast<int>(new_fbw) * page.x, d.bottom};
	}
	else
		return false;
	const auto widen = [](u32 v16, bool mask) {
		const auto ch = [mask](u32 five) { return (five << 3) | (mask && five == 31 ? 7u : 0u); };
		const u32 a = (v16 & 0x8000u) ? (mask ? 0xFFu : 0x80u) : 0u;
		return ch(v16 & 31) | (ch((v16 >> 5) & 31) << 8) | (ch((v16 >> 10) & 31) << 16) | (a << 24);
	};
	vertexQueue->buffer[indexQueue->buffer[1]].RGBA_U32 = widen(c & 0xFFFFu, false);
	vertexQueue->buffer[1].RGBA_U32 = vertexQueue->buffer[indexQueue->buffer[1]].RGBA_U32;
	F.FBMSK = widen(m & 0xFFFFu, true);
	cached_ctx.TEXA.AEM = 0;
	cached_ctx.TEXA.TA0 = 0;
	cached_ctx.TEXA.TA1 = 0x80;
	SetNewFRAME(fbp, new_fbw, PSMCT16);
	SetNewZBUF(static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32, static_cast<u32>(cached_ctx.ZBUF.PSM));
	ReplaceVerticesWithSprite(r, GSIntPair{1, 1});
	return true;
}

GSRendererHW::DrawDepth::KeepTemporaryZ::~KeepTemporaryZ()
{
	if (z && g_texture_cache)
	{
		g_texture_cache->InvalidateTemporaryZ();
		g_texture_cache->SetTemporaryZ(z.release());
	}
}

void GSRendererHW::Draw()
{
	// The textures the draw holds go back only once the context's addressing is restored.
	DrawDepth depth;
	DrawSampling sampling;
	const DrawStop stop = DrawSteps(depth, sampling);
	if (stop == DrawStop::Done)
		return;
	// A source made for this draw alone goes with it.
	if (stop == DrawStop::Go)
		g_texture_cache->InvalidateTemporarySource();
	RestoreContextAddressing(stop == DrawStop::Abandon);
}

GSRendererHW::DrawStop GSRendererHW::DrawSteps(DrawDepth& depth, DrawSampling& sampling)
{
	int cls = 0;
	DrawWrites writes;
	DrawClear clear;
	if (const DrawStop stop = DrawPrepare(cls, writes, clear); stop != DrawStop::Go)
		return stop;
	KeptContents kept;
	if (const DrawStop stop = DrawChooseKeptContents(cls, writes, kept); stop != DrawStop::Go)
		return stop;
	if (const DrawStop stop = DrawSplitClear(writes, clear); stop != DrawStop::Go)
		return stop;
	DrawSource source;
	if (const DrawStop stop = DrawLookupSource(writes, source); stop != DrawStop::Go)
		return stop;
	const DrawScale scaling = DrawChooseScale(cls, writes.no_depth, source.src);
	DrawTargets targets;
	if (const DrawStop stop = DrawLookupTargets(writes, clear, kept, source.src, scaling, targets); stop != DrawStop::Go)
		return stop;
	DrawPlacement placement;
	if (const DrawStop stop = DrawPlaceTargets(clear, scaling.dropped_kind, source, targets, placement); stop != DrawStop::Go)
		return stop;
	DrawTemporaryDepth(targets, placement, depth);
	if (const DrawStop stop = DrawAccept(source.src, targets, depth); stop != DrawStop::Go)
		return stop;
	DrawSetupRecord(cls, source, scaling.scale, targets, depth, sampling);
	if (DrawPasses(source, scaling.scale, targets, depth, sampling))
		DrawRecordWrites(writes.fm, targets, placement.z_shift, depth);
	return DrawStop::Go;
}

// The per-draw copies of the registers, the writes the draw makes and the ways it ends before any target.
GSRendererHW::DrawStop GSRendererHW::DrawPrepare(int& cls, DrawWrites& writes, DrawClear& clear)
{
	// The per-draw copies of the registers.
	const GSDrawingContext& ctx = Ctx();
	cached_ctx.TEX0 = ctx.TEX0;
	cached_ctx.TEXA = currentEnv->TEXA;
	cached_ctx.CLAMP = ctx.CLAMP;
	cached_ctx.TEST = ctx.TEST;
	cached_ctx.FRAME = ctx.FRAME;
	cached_ctx.ZBUF = ctx.ZBUF;

	if (IsBadFrame() || IsDegeneratePoint())
		return DrawStop::Done;

	// A split shuffle swallows the page draws that continue it.
	if (ContinueOrEndSplitShuffle())
		return DrawStop::Done;

	cls = PrimClass();
	if (cls == GS_SPRITE_CLASS)
		shuffle_info = DetectTextureShuffleSprites();
	else if (cls == GS_TRIANGLE_CLASS)
		shuffle_info = DetectTextureShuffleTriangles();
	else
		shuffle_info = {};

	if (GSConfig.UserHacks_RewriteLargeST)
	{
		static constexpr float limit[4] = {16.0f, 16.0f, 16.0f, 16.0f};
		RewriteLargeST(limit, false);
	}

	// A 24-bit frame has no alpha to test.
	if ((cached_ctx.FRAME.PSM & 0xF) == 1 && ctx.TEST.DATE)
		return DrawStop::Done;

	GIFRegTEST& test = cached_ctx.TEST;
	writes.fm = cached_ctx.FRAME.FBMSK;
	u32 zm = (cached_ctx.ZBUF.ZMSK || !test.ZTE) ? 0xFFFFFFFFu : 0u;
	if (zm == 0 && test.ATE && test.ATST == ATST_NEVER && test.AFAIL != AFAIL_ZB_ONLY)
		zm = 0xFFFFFFFFu;

	if (Prim().TME && GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM].paletteSize != 0)
	{
		mem.clut->Read32(cached_ctx.TEX0, cached_ctx.TEXA);
		if (mem.clut->GetPaletteTexture())
			ComputeAlphaMinMax(0, 255);
	}

	if (test.ATE && TryAlphaTest(writes.fm, zm))
		test.ATE = 0;
	FoldCoverageAlphaTest();
	cached_ctx.FRAME.FBMSK = writes.fm;
	cached_ctx.ZBUF.ZMSK = zm != 0;

	writes.no_colour = !test.DATE && !IsDrawWritingFrame();
	writes.no_depth = zm != 0 && (writes.no_colour || IsDepthAlwaysPassing());
	if (writes.no_depth || IsDepthAlwaysPassing())
		test.ZTST = ZTST_ALWAYS;
	if (writes.no_colour && writes.no_depth)
		return DrawStop::Done;

	if (!writes.no_colour)
		ResolvePendingColorClip();

	drawRect = ComputeDrawRect();
	if (drawRect.right <= drawRect.left || drawRect.bottom <= drawRect.top)
		return DrawStop::Done;

	draw_uses_texture = Prim().TME;
	if (draw_uses_texture && Prim().ABE && BlendWritesColour() && !cached_ctx.TEX0.TCC)
	{
		const GIFRegALPHA& a = ctx.ALPHA;
		if (((a.C == 2 && a.FIX == 0) || (a.A == 2 && a.B == 2)) && a.D == 2)
			draw_uses_texture = false;
	}
	if (draw_uses_texture && writes.no_colour && !(test.ATE && test.ATST >= ATST_LESS))
		draw_uses_texture = false;

	// Small sprite draws may be cheaper on the CPU, straight into local memory.
	if (PreferCpuSpriteDraw(writes.no_colour, writes.no_depth, Prim().TME && cls == GS_SPRITE_CLASS && draw_uses_texture) && sw_prim_render(*this, true, true))
		return DrawStop::Done;

	// Frame and depth cleared together: one wider clear, or one of the two writes.
	clear.kind = GetClearKind();
	clear.safe = !GSConfig.UserHacks_DisableSafeFeatures;
	if (clear.safe && clear.kind != 0 && !MergeNeighbourClear(writes.no_colour, writes.no_depth) && !MergeDoubleHalfClear(writes.no_colour, writes.no_depth))
		KeepOneOfSharedWrites(writes.no_colour, writes.no_depth, FrameColourMask());

	ComputeGapCoverage();
	return DrawStop::Go;
}

// What the targets keep of their contents; palette draws.
GSRendererHW::DrawStop GSRendererHW::DrawChooseKeptContents(int cls, const DrawWrites& writes, KeptContents& kept)
{
	const GSDrawingContext& ctx = Ctx();
	GIFRegTEST& test = cached_ctx.TEST;
	// What the targets must keep of their contents: only a draw covering every pixel of its rectangle,
	// writing each channel without reading it, may take a target whose old pixels are not carried over.
	const bool full_cover = gapCoverage == 3 && !MayLeaveFramePixelsUnwritten() && IsDepthAlwaysPassing();
	kept.zwrite = !((test.ATE && test.ATST == ATST_NEVER && test.AFAIL != AFAIL_ZB_ONLY) || (test.ZTE && test.ZTST == ZTST_NEVER) ||
						  cached_ctx.ZBUF.ZMSK || !test.ZTE);
	kept.preload_depth = !full_cover || (!writes.no_depth && (!kept.zwrite || test.ATE));
	bool tex_in_frame = false;
	if (draw_uses_texture)
	{
		const GIFRegFRAME& F = cached_ctx.FRAME;
		const u32 tbp = static_cast<u32>(cached_ctx.TEX0.TBP0), fbp = static_cast<u32>(F.FBP) * 32;
		tex_in_frame = tbp >= fbp && tbp <= GSLocalMemory::GetUnwrappedEndBlockAddress(fbp, static_cast<u32>(F.FBW), static_cast<u32>(F.PSM), drawRect);
	}
	kept.keep_colour = !writes.no_colour && !(full_cover && !tex_in_frame && IgnoresFrameColour());
	kept.keep_alpha = !writes.no_colour && (!OverwritesFrameAlpha() || !full_cover ||
											(tex_in_frame && GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM].transferBitsPerPixel != 24));

	// Palette draws: small sprites straight into local memory, or targets looked up as frames.
	kept.lookup_is_frame = GSConfig.PreloadFrameData;
	const u8 cpu_clut = GSConfig.UserHacks_CPUCLUTRender;
	if (cpu_clut != 0 || GSConfig.PaletteTargetOffsetMode != 0)
	{
		int cpu = 0;
		if (cpu_clut != 2)
			cpu = CanUseCpuSpriteRender();
		else
		{
			const GIFRegTEST& t = cached_ctx.TEST;
			const bool refused = split_shuffle_pages != 0 || shuffle_info.kind != 0 || t.ATE || BlendWritesColour() || ctx.TEX1.MXL != 0 ||
								 cached_ctx.FRAME.FBW != 1 || !cached_ctx.ZBUF.ZMSK || !vertexTrace.EqZ();
			const u32 cbp_page = static_cast<u32>(cached_ctx.TEX0.CBP) / 32, fbp_page = static_cast<u32>(cached_ctx.FRAME.FBP);
			if (refused || cls == GS_TRIANGLE_CLASS || (cls == GS_SPRITE_CLASS && cbp_page != fbp_page && cbp_page != fbp_page + 1))
				cpu = 0;
			else
				cpu = 1;
		}
		mem.clut->ClearDrawInvalidity();
		if (cpu == 1 && cpu_clut != 0)
		{
			if (sw_prim_render(*this, true, true))
				return DrawStop::Done;
		}
		else if (cpu > 0)
			kept.lookup_is_frame = kept.lookup_is_frame || kept.keep_colour || kept.keep_alpha;
	}
	return DrawStop::Go;
}

// Clears drawn page by page, and clears needing no GPU work.
GSRendererHW::DrawStop GSRendererHW::DrawSplitClear(DrawWrites& writes, const DrawClear& clear)
{
	// A tall clear drawn page by page is collected and drawn once, by the part that ends it.
	if (split_clear_pages != 0 && (!clear.safe || clear.kind == 0 || !FollowsSplitClear()))
		FlushSplitClear();
	if (clear.safe && clear.kind != 0)
	{
		if (split_clear_pages != 0)
		{
			// What the targets hold under this part is overwritten whole.
			if (OverwritesAllFrameColour())
			{
				const GIFRegFRAME& F = cached_ctx.FRAME;
				const u32 bp = static_cast<u32>(F.FBP) * 32;
				g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::RenderTarget, bp, static_cast<u32>(F.PSM), static_cast<u32>(F.FBMSK), false);
				g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::DepthStencil, bp, static_cast<u32>(F.PSM), static_cast<u32>(F.FBMSK), false);
			}
			u32 pages = 0;
			const bool more = ContinueSplitClear(drawRect, pages);
			split_clear_pages += pages;
			if (more)
				return DrawStop::Restore;
			FinishSplitClear();
		}
		else if (StartSplitClear())
			return DrawStop::Restore;
		// A tall clear one page wide is its buffer cleared row by row at the real width: the same pages, drawn
		// at that width. Only whole rows of it are taken, so that no page is added or left out.
		const GIFRegFRAME& F = cached_ctx.FRAME;
		const GSIntPair page = GSLocalMemory::PsmTable[F.PSM & 63].pageSize;
		const GSRect& d = drawRect;
		GIFRegFRAME wide = F;
		bool tall = false;
		if (d.bottom >= 1024 && F.FBW < 2 && d.left == 0 && d.top == 0 && d.right == page.x && d.bottom % page.y == 0 &&
			FixClearFrameWidth(wide, false))
		{
			const GSIntPair wide_page = GSLocalMemory::PsmTable[wide.PSM & 63].pageSize;
			const u32 pages = static_cast<u32>(d.bottom / page.y);
			if (wide_page.x == page.x && wide_page.y == page.y && pages % wide.FBW == 0)
			{
				SetNewFRAME(static_cast<u32>(F.FBP) * 32, static_cast<u32>(wide.FBW), static_cast<u32>(wide.PSM));
				SetNewZBUF(static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32, static_cast<u32>(cached_ctx.ZBUF.PSM));
				const GSRect r{0, 0, static_cast<int>(wide.FBW) * page.x, static_cast<int>(pages / wide.FBW) * page.y};
				ReplaceVerticesWithSprite(r, GSIntPair{1, 1});
				tall = true;
			}
		}
		if (!tall)
			RaiseClearFrameWidth();
		// A 32-bit clear of a 16-bit pattern is drawn as the 16-bit buffer it clears.
		RedrawSixteenBitClearPattern(writes.no_depth);
		// A clear of memory no target holds needs no GPU work.
		if (ClearToLocalMemory(writes.no_colour, writes.no_depth))
			return DrawStop::Restore;
	}
	return DrawStop::Go;
}

// The source the draw samples.
GSRendererHW::DrawStop GSRendererHW::DrawLookupSource(DrawWrites& writes, DrawSource& source)
{
	GIFRegTEST& test = cached_ctx.TEST;
	// Only a draw reading an 8-bit view can go on with a channel shuffle.
	if (!Prim().TME || cached_ctx.TEX0.PSM != PSMT8)
		channel_shuffle = false;

	BeginSplitShuffleAtFrame();
	if (SplitTextureShuffle())
		return DrawStop::Restore;
	// The source the draw samples; without one it goes on untextured.
	if (draw_uses_texture)
	{
		source.levels = ComputeTextureLevels();
		bool req_colour = false, req_alpha = false;
		NeededTextureChannels(req_colour, req_alpha);
		if (req_colour || req_alpha)
		{
			const bool linear = vertexTrace.IsLinear();
			const GSRect tr = ComputeTextureRange(source.levels.TEX0, source.levels.CLAMP, linear).rect;
			source.texture_range = tr;
			const bool possible_shuffle = shuffle_info.kind != 0 || IsPossibleChannelShuffle();
			const bool hw_mip = IsMipMapActive() && (GSConfig.HardwareMipmapping || GSConfig.TrilinearMode == 2);
			if (GSLocalMemory::PsmTable[source.levels.TEX0.PSM].isDepth)
				source.src = g_texture_cache->LookupDepthSource(true, {.TEX0 = source.levels.TEX0, .TEXA = cached_ctx.TEXA, .CLAMP = source.levels.CLAMP,
					.r = tr, .possible_shuffle = possible_shuffle, .linear = linear, .frame = cached_ctx.FRAME, .req_color = req_colour, .req_alpha = req_alpha});
			else
				source.src = g_texture_cache->LookupSource(true, {.TEX0 = source.levels.TEX0, .TEXA = cached_ctx.TEXA, .CLAMP = source.levels.CLAMP,
					.r = tr, .lod = hw_mip ? &source.levels.levels : nullptr, .possible_shuffle = possible_shuffle, .linear = linear,
					.frame = cached_ctx.FRAME, .req_color = req_colour, .req_alpha = req_alpha});
		}
		if (source.src && source.src->alpha_known && !IsPossibleChannelShuffle())
		{
			// The texture's own alpha range may fold the alpha test after all, or show that the
			// blend leaves the frame as it is.
			ComputeAlphaMinMax(source.src->alpha_min, source.src->alpha_max);
			u32 nfm = cached_ctx.FRAME.FBMSK, nzm = cached_ctx.ZBUF.ZMSK ? 0xFFFFFFFFu : 0u;
			if (test.ATE && TryAlphaTest(nfm, nzm))
			{
				test.ATE = 0;
				writes.fm = nfm;
				cached_ctx.FRAME.FBMSK = writes.fm;
				cached_ctx.ZBUF.ZMSK = nzm != 0;
			}
			// Only ever fewer writes: what the clear helpers took off stays off.
			writes.no_colour = writes.no_colour || (!test.DATE && !IsDrawWritingFrame());
			writes.no_depth = writes.no_depth || (cached_ctx.ZBUF.ZMSK && (writes.no_colour || IsDepthAlwaysPassing()));
			if (writes.no_depth || IsDepthAlwaysPassing())
				test.ZTST = ZTST_ALWAYS;
			if (writes.no_colour && writes.no_depth)
				return DrawStop::Abandon;
		}
		draw_uses_texture = source.src != nullptr;
	}
	return DrawStop::Go;
}

// The scale the draw is made at and the sizes of its targets.
GSRendererHW::DrawScale GSRendererHW::DrawChooseScale(int cls, bool no_depth, GSTextureCache::Source* src)
{
	DrawScale scaling;
	const GSDrawingContext& ctx = Ctx();
	GIFRegTEST& test = cached_ctx.TEST;
	// Draws reading upscaled targets may be kept at native scale.
	scaling.scale = GetTextureScaleFactor();
	scaling.scale_mode = GetScaleMode(src, cls == GS_LINE_CLASS && gapCoverage != 3);
	scaling.src_target = src ? src->from_target : nullptr;
	downscale_draw = false;
	scaling.native = GSConfig.NativeScalingMode;
	if (scaling.native != 0 && scaling.scale > 1.0f)
	{
		const GIFRegALPHA& a = ctx.ALPHA;
		if (scaling.scale_mode == 1)
		{
			downscale_draw = scaling.src_target && scaling.src_target->scale > 1.0f;
			const GIFRegFRAME& F = cached_ctx.FRAME;
			if (scaling.native < 3 || test.ATE || (a.C == 2 && a.FIX == 0xFF) || !Prim().ABE ||
				(scaling.src_target && scaling.src_target->Overlaps(static_cast<u32>(F.FBP) * 32, static_cast<u32>(F.FBW), static_cast<u32>(F.PSM), drawRect)))
				scaling.scale = 1.0f;
		}
		else if (scaling.scale_mode >= 2)
		{
			if ((scaling.native == 2 || scaling.native == 4) && src && src->from_targets && scaling.src_target)
				downscale_draw = scaling.src_target->scale > 1.0f;
		}
		else if (scaling.scale_mode == -1 && src && (!src->from_targets || (scaling.src_target && scaling.src_target->native_in_upscaled)))
		{
			int res[2] = {};
			displayCircuits.GetResolution(res);
			const GSVertexTrace& vt = vertexTrace;
			const bool one_to_one = vt.min.t.x == vt.min.p.x && vt.min.t.y == vt.min.p.y && vt.max.t.x == vt.max.p.x && vt.max.t.y == vt.max.p.y;
			const bool own_frame_shuffle = shuffle_info.kind != 0 && cached_ctx.TEX0.TBP0 == cached_ctx.FRAME.FBP * 32;
			if ((res[0] / 2 >= static_cast<int>(cached_ctx.FRAME.FBW) * 64 && one_to_one) || own_frame_shuffle)
			{
				scaling.scale = scaling.src_target ? scaling.src_target->scale : 1.0f;
				scaling.scale_mode = 1;
				scaling.one_to_one_native = true;
			}
		}
	}
	if (scaling.src_target && IsPossibleChannelShuffle())
		scaling.scale = scaling.src_target->scale;
	if (no_depth && split_shuffle_pages == 0 && scaling.src_target &&
		(GSConfig.UserHacks_NativePaletteDraw || (src->from_targets && scaling.src_target->native_in_upscaled && scaling.scale_mode < 2)) && src->scale != 1.0f &&
		(src->TEX0.PSM == PSMT8 || src->TEX0.TBP0 == cached_ctx.FRAME.FBP * 32))
		scaling.scale = 1.0f;
	scaling.dropped_kind = shuffle_info.kind;
	if (!DropShuffleBeforeTargets(src))
		scaling.dropped_kind = 0;
	scaling.shuffle = shuffle_info.kind != 0;
	// A draw blending into the frame without writing depth does not make the remembered size grow.
	scaling.size = GetTargetSize(src, !(cached_ctx.ZBUF.ZMSK && Prim().ABE && !IsBlendOpaque()), scaling.shuffle);
	scaling.valid_size = GetValidSize(src, scaling.shuffle);
	return scaling;
}

// The depth and colour targets.
GSRendererHW::DrawStop GSRendererHW::DrawLookupTargets(const DrawWrites& writes, const DrawClear& clear, const KeptContents& kept,
	GSTextureCache::Source* src, const DrawScale& scaling, DrawTargets& targets)
{
	// A clear over a base both buffers share is no clear of either; a buffer the draw leaves alone shares nothing.
	const auto lookup_depth = [&](const GIFRegTEX0& Z) {
		return g_texture_cache->LookupTarget({.TEX0 = Z, .size = scaling.size, .scale = scaling.scale, .type = GSTextureCache::DepthStencil,
			.used = kept.zwrite, .is_frame = kept.lookup_is_frame, .preload = GSConfig.PreloadFrameData, .preserve_rgb = kept.preload_depth,
			.preserve_alpha = kept.preload_depth, .draw_rect = drawRect, .is_shuffle = scaling.shuffle,
			.possible_clear = clear.kind != 0 && (Z.TBP0 != cached_ctx.FRAME.FBP * 32 || writes.no_colour), .preserve_scale = !writes.no_colour,
			.src = src});
	};
	const auto create_depth = [&](const GIFRegTEX0& Z) {
		return g_texture_cache->CreateTarget({.TEX0 = Z, .size = scaling.size, .valid_size = scaling.valid_size, .scale = scaling.scale,
			.type = GSTextureCache::DepthStencil, .is_frame = kept.lookup_is_frame, .preload = kept.preload_depth,
			.preserve_target = kept.preload_depth, .draw_rect = drawRect, .src = src});
	};
	GIFRegTEX0 depth_lookup = {};
	bool depth_after_colour = false;
	if (!writes.no_depth)
	{
		GIFRegTEX0 Z = {};
		Z.TBP0 = cached_ctx.ZBUF.ZBP * 32;
		Z.TBW = cached_ctx.FRAME.FBW;
		Z.PSM = cached_ctx.ZBUF.PSM | 0x30;
		AdjustSplitShuffleLookup(Z, true, src);
		depth_lookup = Z;
		targets.ds = lookup_depth(Z);
		// Depth sharing the frame's base is looked for again once the colour target is there.
		depth_after_colour = !targets.ds && !writes.no_colour && cached_ctx.ZBUF.ZBP == cached_ctx.FRAME.FBP;
		if (!targets.ds && !depth_after_colour)
		{
			targets.ds = create_depth(Z);
			if (!targets.ds)
				return DrawStop::Abandon;
		}
	}
	// The colour target's own pixels, where a shuffle sees them through 16-bit ones.
	targets.frame_rect = drawRect;
	if (!writes.no_colour)
	{
		GIFRegTEX0 F = {};
		F.TBP0 = cached_ctx.FRAME.FBP * 32;
		F.TBW = ColourLookupWidth(src);
		F.PSM = cached_ctx.FRAME.PSM;
		AdjustSplitShuffleLookup(F, false, src);
		targets.frame_rect = AdjustShuffleFrameLookup(F, src);
		// Where the draw sits in its depth target tells the cache whether a larger colour target is meant.
		const int z_offset = targets.ds ? static_cast<int>(cached_ctx.ZBUF.ZBP * 32) - static_cast<int>(targets.ds->TEX0.TBP0) : -1;
		// Colour and depth are drawn at one scale: with a depth target found first, the colour follows it.
		const bool rt_keep_scale = !targets.ds && scaling.native != 0 && clear.kind != 1 &&
								   (clear.kind == 2 || (scaling.scale_mode == 1 && !scaling.one_to_one_native) || scaling.scale_mode == -1 ||
									   (scaling.scale_mode == 0 && scaling.src_target && scaling.src_target->native_in_upscaled));
		const bool clears_alone = clear.kind != 0 && (F.TBP0 != cached_ctx.ZBUF.ZBP * 32 || writes.no_depth);
		g_texture_cache->held_for_draw[1] = targets.ds;
		targets.rt = g_texture_cache->LookupTarget({.TEX0 = F, .size = scaling.size, .scale = targets.ds ? targets.ds->scale : scaling.scale,
			.type = GSTextureCache::RenderTarget, .fbmask = writes.fm, .is_frame = kept.lookup_is_frame, .preload = GSConfig.PreloadFrameData,
			.preserve_rgb = kept.keep_colour, .preserve_alpha = kept.keep_alpha, .draw_rect = targets.frame_rect, .is_shuffle = scaling.shuffle,
			.possible_clear = clears_alone, .preserve_scale = rt_keep_scale, .src = src, .ds = targets.ds, .offset = z_offset});
		g_texture_cache->held_for_draw[1] = nullptr;
		if (!targets.rt && clear.safe && SplitClearTakesDraw())
			return DrawStop::Abandon;
		if (!targets.rt)
		{
			// An effect drawn page by page out of a wider target is drawn into one as wide.
			const GSTextureCache::Target* st = src ? src->from_target : nullptr;
			if (st && ContinuesOnNextPage() && cached_ctx.TEX0.TBP0 >= st->TEX0.TBP0 && F.TBW < (st->TEX0.TBW + 1) / 2)
				F.TBW = st->TEX0.TBW;
			// A copy kept at its source's scale is made at that scale.
			const float source_scale = scaling.src_target ? scaling.src_target->scale : 1.0f;
			const float made = targets.ds ? targets.ds->scale : scaling.native != 0 && scaling.scale_mode < 0 && clear.kind != 1 ? source_scale : scaling.scale;
			targets.rt = g_texture_cache->CreateTarget({.TEX0 = F, .size = scaling.size, .valid_size = scaling.valid_size, .scale = made,
				.type = GSTextureCache::RenderTarget, .fbmsk = writes.fm, .is_frame = kept.lookup_is_frame, .preload = kept.keep_colour,
				.preserve_target = kept.keep_alpha, .draw_rect = targets.frame_rect, .src = src});
		}
		if (!targets.rt)
			return DrawStop::Abandon;
	}
	if (depth_after_colour)
	{
		g_texture_cache->held_for_draw[0] = targets.rt;
		targets.ds = lookup_depth(depth_lookup);
		g_texture_cache->held_for_draw[0] = nullptr;
		if (!targets.ds)
			targets.ds = create_depth(depth_lookup);
		if (!targets.ds)
			return DrawStop::Abandon;
	}
	return DrawStop::Go;
}

// The draw moved into its targets, which grow, are brought up to date and take one size.
GSRendererHW::DrawStop GSRendererHW::DrawPlaceTargets(const DrawClear& clear, u32 dropped_kind, DrawSource& source, DrawTargets& targets,
	DrawPlacement& placement)
{
	// A target found for a register that starts below the register's base: the draw moves into it.
	// A depth target not moved by the same blocks gets a depth texture lined up with the colour target.
	base_offset = false;
	const u32 fbp = static_cast<u32>(cached_ctx.FRAME.FBP) * 32, zbp = static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32;
	GSTextureCache::Target* const rt = targets.rt;
	GSTextureCache::Target* const ds = targets.ds;
	placement.aligned = !rt || !ds || ((static_cast<u32>(rt->TEX0.TBP0) - fbp) & 0x3FFF) == ((static_cast<u32>(ds->TEX0.TBP0) - zbp) & 0x3FFF);
	placement.z_shift = {0, 0};
	placement.misaligned = !placement.aligned && DepthShiftFor(rt, ds, placement.z_shift);
	const GSRect unmoved = drawRect;
	if ((placement.aligned || placement.misaligned) && ((rt && !ApplyTargetOffset(rt, fbp)) || (!rt && ds && !ApplyTargetOffset(ds, zbp))))
		return DrawStop::Abandon;
	// The frame's rectangle moves into the target with the draw.
	const int moved_x = drawRect.left - unmoved.left, moved_y = drawRect.top - unmoved.top;
	GSRect& fr = targets.frame_rect;
	fr = {fr.left + moved_x, fr.top + moved_y, fr.right + moved_x, fr.bottom + moved_y};
	if (placement.misaligned && !DepthShiftFor(rt, ds, placement.z_shift))
		placement.z_shift = {0, 0};

	// Targets too small for the draw grow; what they did not hold comes from local memory.
	GrowTargetForDraw(rt, fr);
	if (rt)
		GrowTargetForDraw(ds, drawRect);
	else
		GrowNoColourDepthTarget(ds, clear.kind);

	// Dirty areas under the draw come back from local memory first.
	if (rt && !rt->dirty.empty())
		rt->Update();
	if (ds && !ds->dirty.empty())
		ds->Update();
	const u32 detected_kind = dropped_kind != 0 ? dropped_kind : shuffle_info.kind;
	AcceptTextureShuffle(rt, source.src);
	if (dropped_kind != 0 && rt && source.src)
		HoldUnhalvedRead(rt, source.src);
	source.src = SourceForDroppedShuffle(source.src, detected_kind, source.levels, source.texture_range);
	if (shuffle_info.kind != 0 && draw_uses_texture && rt && clear.safe && SplitClearTakesDraw())
		return DrawStop::Abandon;
	StartSplitShuffle(rt, source.src);
	CollapseFullScreenSprites();
	SetSplitShuffleTargetWidths(rt, ds, source.src);
	// A depth texture lined up with the colour target was placed for the widths as they are.
	if (placement.aligned)
		SetDrawTargetWidths(rt, ds, source.src, clear.kind);
	// One pass draws into both: one size.
	MatchTargetSizes(rt, ds);
	FixWrapForSourceSize(source.src, source.levels);
	return DrawStop::Go;
}

// The depth texture lined up with the colour target.
void GSRendererHW::DrawTemporaryDepth(const DrawTargets& targets, const DrawPlacement& placement, DrawDepth& depth)
{
	depth.z_rect = drawRect; // the draw's rectangle in the depth target
	const bool wants_temp_z = placement.misaligned && (placement.z_shift.x != 0 || placement.z_shift.y != 0);
	const bool kept_for_ds = targets.ds && g_texture_cache->GetTemporaryZ() && g_texture_cache->GetTemporaryZInfo().ZBP == static_cast<u32>(targets.ds->TEX0.TBP0);
	if (targets.ds && (wants_temp_z || kept_for_ds))
	{
		// Recorded as the offset from the depth target's pixels to the texture's. One
		// left in the ordered-access form by its last draw is not copied into: made anew.
		const u32 rows = static_cast<u32>(-placement.z_shift.y), cols = static_cast<u32>(-placement.z_shift.x);
		const GSTextureCache::TemporaryZInfo info = g_texture_cache->GetTemporaryZInfo();
		GSTexture* const kept = g_texture_cache->GetTemporaryZ();
		if (wants_temp_z && kept && info.ZBP == static_cast<u32>(targets.ds->TEX0.TBP0) && info.offset_value0 == rows && info.offset_value1 == cols &&
			kept->GetWidth() == targets.rt->texture->GetWidth() && kept->GetHeight() == targets.rt->texture->GetHeight() && kept->IsDepthStencil())
		{
			depth.temp_z.reset(kept);
			g_texture_cache->SetTemporaryZ(nullptr);
		}
		else
			g_texture_cache->InvalidateTemporaryZ(); // its depth went back after the draw that made it
		if (wants_temp_z && !depth.temp_z)
		{
			depth.temp_z.reset(g_gs_device->CreateDepthStencil(targets.rt->texture->GetWidth(), targets.rt->texture->GetHeight(), false));
			if (depth.temp_z)
				g_texture_cache->SetTemporaryZInfo(static_cast<u32>(targets.ds->TEX0.TBP0), rows, cols);
			else
				Log::DevWarningFmt("HW: Temporary depth buffer creation failed.");
		}
		// The depth target may have changed since the last draw: what this draw tests comes from it.
		if (depth.temp_z)
			CopyDepthBetween(targets.ds->texture, targets.ds->scale, depth.temp_z.get(), targets.rt->scale, drawRect, placement.z_shift, depth.z_rect, true);
	}
}

// Hooks and the last checks before the record.
GSRendererHW::DrawStop GSRendererHW::DrawAccept(GSTextureCache::Source* src, DrawTargets& targets, DrawDepth& depth)
{
	DumpBeforeDraw(src, targets.rt, targets.ds, depth.temp_z.get());

	if ((before_draw_hook && !before_draw_hook(*this, targets.rt ? targets.rt->texture : nullptr, targets.ds ? targets.ds->texture : nullptr, src)) ||
		!AcceptDraw(targets.rt, src, drawRect))
		return DrawStop::Abandon;

	// A depth test every pixel passes against what the depth target holds is no test.
	if (SimplifyDepthTest(targets.ds, depth.z_rect) && !targets.ds)
		depth.temp_z.reset();
	depth.drawn_depth = MeasureDrawnDepth(depth.z_rect);
	ApplySpriteFixes(targets.rt);
	return DrawStop::Go;
}

// The record: targets, texture, topology, depth and frame mask.
void GSRendererHW::DrawSetupRecord(int cls, const DrawSource& source, float scale, const DrawTargets& targets, const DrawDepth& depth,
	DrawSampling& sampling)
{
	GIFRegTEST& test = cached_ctx.TEST;
	// The record.
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSConstantBuffer* cb = cfg.cb_ps;
	const GSRect cc_area = cfg.colclip_update_area;
	const GIFRegFRAME cc_frame = cfg.colclip_frame;
	cfg = GSDrawConfig();
	cfg.cb_ps = cb;
	// A held colour-clip texture still belongs to the frame and area it accumulates.
	if (g_gs_device->GetColorClipTexture())
	{
		cfg.colclip_update_area = cc_area;
		cfg.colclip_frame = cc_frame;
	}
	cb_ps = {};
	cfg.ps.scanmsk = static_cast<u32>(currentEnv->SCANMSK.MSK);
	cfg.rt = targets.rt ? targets.rt->texture : nullptr;
	cfg.ds = depth.temp_z ? depth.temp_z.get() : (targets.ds ? targets.ds->texture : nullptr);
	cfg.colormask.wrgba = targets.rt ? FrameColourMask() : 0;
	// Kind 2 is the one that proves the primitives do not overlap.
	prims_overlap = GetSpriteOverlap(false) != 2;
	SetupSplitShuffleDraw(targets.rt, source.src);
	// Without a source the shader takes the vertex colour alone.
	// The colour target whose pixels the bound texture holds, and whether a copy of them holds its alpha corrected.
	if (!source.src)
		cfg.ps.tfx = 4;
	else
	{
		SetupTextureSampling(source.src, source.levels);
		PlainSplitShuffleWrap();
		if (ReadsDownscaledCopy(source.src))
		{
			SampleDownscaledCopy(source.src, source.texture_range, sampling.hazard_copy);
			sampling.sampled = source.src->from_target->type == GSTextureCache::RenderTarget ? source.src->from_target : nullptr;
		}
		else if (targets.rt && source.src->texture == targets.rt->texture)
		{
			SampleBoundTarget(targets.rt, source.src, source.texture_range, sampling.hazard_copy);
			sampling.sampled = targets.rt;
		}
		else if (targets.ds && SampleSplitShuffleDepth(targets.rt, targets.ds, source.src, sampling.hazard_copy))
		{
			// A split reading depth pages other than those it draws reads a copy lined up with them.
		}
		else if (targets.ds && !TestTextureHazard(false, true, false))
		{
			// The depth the draw tests and writes cannot be sampled in place: it reads a copy.
			if (MakeHazardCopy(targets.ds->texture, targets.ds->texture->GetSize(), sampling.hazard_copy))
			{
				g_gs_device->CopyRect(targets.ds->texture, sampling.hazard_copy.get(), targets.ds->texture->GetRect(), 0, 0);
				cfg.tex = sampling.hazard_copy.get();
			}
		}
		else
		{
			SampleSplitShuffleSource(targets.rt, source.src, sampling.hazard_copy);
			sampling.sampled = source.src->from_target && source.src->from_target->type == GSTextureCache::RenderTarget ? source.src->from_target : nullptr;
		}
		if (sampling.sampled && sampling.hazard_copy && cfg.tex == sampling.hazard_copy.get())
			sampling.copy_corrected = sampling.sampled->alpha_corrected;
	}
	// The device widens lines by the target's scale; without a texture that scale is all there is.
	const float target_scale = targets.rt ? targets.rt->scale : (targets.ds ? targets.ds->scale : scale);
	if (!source.src)
	{
		cb_ps.ScaleFactor[0] = target_scale / 16.0f;
		cb_ps.ScaleFactor[1] = 1.0f / target_scale;
	}
	cb_ps.ScaleFactor[2] = target_scale;
	// Native texels point-sampled on an upscaled target: the upscaled pixels
	// of a GS pixel all read the texel the GS pixel reads. The half-pixel
	// mode 4 puts the GS pixel's sample point on its first upscaled pixel.
	cb_ps.NativeSample = source.src && cb_ps.ScaleFactor[1] == 1.0f && target_scale > 1.0f && !cfg.sampler.biln && !cfg.ps.ltf &&
								 GSConfig.HalfPixelOffsetMode == 4 && shuffle_info.kind == 0 && !channel_shuffle ?
							 1.0f :
							 0.0f;
	cfg.topology = cls == GS_POINT_CLASS ? GSDrawConfig::Topology::Point
				   : cls == GS_LINE_CLASS ? GSDrawConfig::Topology::Line
										   : GSDrawConfig::Topology::Triangle;
	SetupDepthTest(targets.ds != nullptr);
	SetupCoverageAlpha();

	sampling.date.date = targets.rt && test.DATE && (cached_ctx.FRAME.PSM & 0xF) != 1;
	if (targets.rt)
		SetupShuffleAndFrameMask(targets.rt, source.src);
	if (targets.rt && shuffle_info.kind != 0 && shuffle_info.kind != 10)
	{
		// Region wrap modes were for the 16-bit view.
		auto plain = [](u32 wm) { return wm == CLAMP_REGION_CLAMP ? static_cast<u32>(CLAMP_CLAMP) : wm == CLAMP_REGION_REPEAT ? static_cast<u32>(CLAMP_REPEAT) : wm; };
		cfg.ps.wms = plain(cfg.ps.wms);
		cfg.ps.wmt = plain(cfg.ps.wmt);
		KeepShuffleRegionClamp(source.src);
		KeepShuffleFilter(source.src);
		KeepShuffleFilterFromFrame(targets.rt);
	}
}

// Alpha, blend, destination alpha and the device draw; true when it drew.
bool GSRendererHW::DrawPasses(const DrawSource& source, float scale, const DrawTargets& targets, DrawDepth& depth, DrawSampling& sampling)
{
	GIFRegTEST& test = cached_ctx.TEST;
	GSDrawConfig& cfg = draw_config;
	const bool writes_nothing = (!targets.rt || cfg.colormask.wrgba == 0) && (!targets.ds || cached_ctx.ZBUF.ZMSK);
	bool drawn = false;
	if (indexQueue->count != 0 && !writes_nothing && cfg.alpha_test_path != AlphaTestNoWrite)
	{
		// Only the passing pixels' alpha reaches the frame when the failing
		// ones write no colour; the others are written, and blended, too.
		if (test.ATE && (test.AFAIL == AFAIL_KEEP || test.AFAIL == AFAIL_ZB_ONLY))
			ClampAlphaRangeByTest(static_cast<u32>(test.ATST), static_cast<int>(test.AREF));
		// What the target's alpha is before the draw, and may be after it; a
		// draw is never taken to replace the whole target here.
		alpha_ranges = UpdateTargetAlphaRange(targets.rt, targets.ds, sampling.date.date, false);
		int amin = targets.rt ? alpha_ranges.before_min : 0, amax = targets.rt ? alpha_ranges.before_max : 255;
		// Only a destination-alpha test can make the target's alpha leave every
		// pixel unwritten; that is judged on the alpha the target holds, before
		// the method narrows it to what passing pixels hold.
		const bool none_pass = sampling.date.date && ResolveDateFromTargetAlpha(sampling.date, amin, amax);
		ChooseDateMethod(sampling.date, amin, amax);
		if (!none_pass)
		{
			SetupDither();
			if (targets.rt && (cached_ctx.FRAME.PSM & 0xF) == 1)
				cfg.colormask.wrgba &= 7;
		}
		if (!none_pass && BringTargetAlphaToDrawForm(targets.rt))
		{
			// The second colour output only where a pass asks for it.
			cfg.ps.no_color1 = 1;
			// After the destination alpha method: the alpha test reads whether it
			// is the full-barrier form.
			SetupAlphaTest(sampling.date);
			bool rta_corrected = targets.rt && targets.rt->alpha_corrected;
			// Antialiased primitives blend with their coverage, ABE or not.
			if (targets.rt && cfg.colormask.wrgba != 0 && (Prim().ABE || UsesCoverageAlpha()))
				SetupBlending(amin, amax, sampling.date, true, CanCorrectTargetAlpha(targets.rt), rta_corrected, targets.rt);
			{
				const GSDrawConfig::BlendState& b = cfg.blend;
				const auto second_output = [](u32 f) { return f == 4 || f == 5 || f == 10 || f == 11; };
				if (b.enable && (second_output(b.src_factor) || second_output(b.dst_factor) || second_output(b.src_factor_alpha) ||
									second_output(b.dst_factor_alpha)))
					cfg.ps.no_color1 = 0;
			}
			// A blend leaving the frame as it was, with no depth written either, draws nothing.
			const GSDrawConfig::AlphaSecondPass& second = cfg.alpha_second_pass;
			const bool writes_after_blend = (targets.rt && cfg.colormask.wrgba != 0) || (targets.ds && !cached_ctx.ZBUF.ZMSK) ||
											(second.enable && (second.colormask.wrgba != 0 || second.depth.zwe));
			if (writes_after_blend)
			{
				// Texels taken from a target holding its alpha corrected are read back in the GS's units.
				bool src_corrected = false;
				if (cfg.ps.tex_is_fb)
					src_corrected = targets.rt && targets.rt->alpha_corrected;
				else if (cfg.tex && sampling.hazard_copy && cfg.tex == sampling.hazard_copy.get())
					src_corrected = sampling.copy_corrected;
				else if (cfg.tex && sampling.sampled && cfg.tex == sampling.sampled->texture)
					src_corrected = sampling.sampled->alpha_corrected;
				cfg.ps.rta_source_correction = src_corrected;
				SetupDate(sampling.date, rta_corrected, sampling.date_holder);
				cfg.ps.iip = Prim().IIP;
				cfg.ps.fba = currentContext->FBA.FBA;
				if (Prim().FGE)
				{
					cfg.ps.fog = 1;
					const GIFRegFOGCOL& fc = currentEnv->FOGCOL;
					cb_ps.FogColor_AREF[0] = static_cast<float>(fc.FCR);
					cb_ps.FogColor_AREF[1] = static_cast<float>(fc.FCG);
					cb_ps.FogColor_AREF[2] = static_cast<float>(fc.FCB);
				}
				// A target holding doubled alpha is written doubled, blended or not.
				cfg.ps.rta_correction = rta_corrected;
				FinalizeBarriers(targets.rt ? targets.rt->scale : scale);
				EmulateAlphaTestSecondPass();
				// Ordered access in place of barriers, on textures that allow it.
				ChooseOrderedViews(cfg.rt, cfg.ds, cfg.tex);
				if (cfg.ds && (cfg.ps.rov_depth != 0 ? !cfg.ds->IsStorageState() : !cfg.ds->IsDepthStencil()))
				{
					if (depth.temp_z && cfg.ds == depth.temp_z.get())
					{
						GSTexture* z = depth.temp_z.release();
						SwapTextureForOrderedAccess(z, true, cfg.ps.rov_depth != 0);
						depth.temp_z.reset(z);
					}
					else if (targets.ds && cfg.ds == targets.ds->texture)
						SwapTargetTextureForOrderedAccess(targets.ds, cfg.ps.rov_depth != 0);
				}
				if (targets.rt && cfg.ps.rov_color && !targets.rt->texture->IsStorageState())
					SwapTargetTextureForOrderedAccess(targets.rt, true);
				if (cfg.alpha_test_path != AlphaTestNoWrite)
				{
					const float s = targets.rt ? targets.rt->scale : (targets.ds ? targets.ds->scale : scale);
					SetupDrawAreas(targets.rt ? targets.rt : targets.ds, source.src, source.texture_range, s, sampling.date);
					SetupSplitShuffleAreas(targets.rt ? targets.rt : targets.ds, source.src != nullptr);

					VertexScale vs;
					if (const GSTextureCache::Target* sized = targets.rt ? targets.rt : targets.ds)
						vs = SetupVertexScaleAndOffset(targets.rt, s, GSIntPair{sized->texture->GetWidth(), sized->texture->GetHeight()}, sized->unscaled_size);
					// The GS colours a flat primitive by its last vertex.
					ReplicateFlatColor();
					// Points and lines the vertex shader expands reach half a pixel to each side of their vertices.
					SetupVertexConstants(s, vs.x * 0.5f, vs.y * 0.5f, SplitShuffleDefers(), false, vs);
					// A pass writing no colour computes none.
					if (cfg.colormask.wrgba == 0)
					{
						cfg.ps.blend_a = cfg.ps.blend_b = cfg.ps.blend_c = cfg.ps.blend_d = 0;
						cfg.ps.fbmask = 0;
						cfg.ps.no_color = 1;
						cfg.ps.no_color1 = 1;
					}
					DumpDrawRecord();
					// A shader that reads the depth it tests needs a copy where the device cannot sample the bound one.
					const bool reads_depth = cfg.ps.afail == PS_AFAIL_FB_ONLY || cfg.ps.afail == PS_AFAIL_RGB_ONLY_SW_Z || cfg.ps.ztst >= 2 ||
											 cfg.ps.aa1 == PS_AA1_TRIANGLE_SW_Z;
					if (cfg.ds && reads_depth && !g_gs_device->Features().depth_feedback && cfg.ps.rov_depth == 0)
						g_gs_device->CopyDepthForSampling(cfg.ds, cfg.drawarea);
					SampleShuffleOwnCopy(targets.rt, sampling.hazard_copy);
					if (!DeferSplitShuffleDraw(targets.rt, sampling.hazard_copy)) RenderShufflePasses(targets.rt);
					g_gs_device->ReleaseDepthCopy();
					drawn = true;
				}
			}
		}
	}
	return drawn;
}

// What the draw changed.
void GSRendererHW::DrawRecordWrites(u32 fm, const DrawTargets& targets, const GSIntPair& z_shift, const DrawDepth& depth)
{
	const GSDrawingContext& ctx = Ctx();
	if (targets.rt)
	{
		targets.rt->alpha_min = alpha_ranges.after_min;
		targets.rt->alpha_max = alpha_ranges.after_max;
		targets.rt->UpdateValidity(drawRect);
		targets.rt->UpdateDrawnArea(drawRect);
		UpdateFrameValidChannels(targets.rt, fm);
		targets.rt->last_draw = gsDrawNumber;
	}
	if (targets.ds && !cached_ctx.ZBUF.ZMSK)
	{
		// Depth drawn into the lined-up texture goes back to where the depth target holds it.
		GSRect back = depth.z_rect;
		if (depth.temp_z)
			CopyDepthBetween(depth.temp_z.get(), targets.rt->scale, targets.ds->texture, targets.ds->scale, drawRect, z_shift, back, false);
		RecordDrawnDepth(targets.ds, depth.z_rect, depth.drawn_depth, SplitShuffleHeldBack());
		targets.ds->UpdateValidity(depth.z_rect);
		targets.ds->UpdateDrawnArea(depth.z_rect);
		targets.ds->UpdateValidChannels(static_cast<u32>(cached_ctx.ZBUF.PSM | 0x30), 0);
		targets.ds->last_draw = gsDrawNumber;
	}
	DumpAfterDraw(targets.rt, targets.ds, depth.temp_z.get(), SplitShuffleHeldBack());

	// Sources read from the written areas are stale now, and so are targets of the other type there.
	// Colour and depth drawn over one base both hold words of it: both stay.
	const u32 fpsm = static_cast<u32>(cached_ctx.FRAME.PSM);
	const bool shared_base = targets.rt && targets.ds && !cached_ctx.ZBUF.ZMSK && cached_ctx.FRAME.FBP == cached_ctx.ZBUF.ZBP &&
							 (GSLocalMemory::PsmTable[fpsm].channelMask & ~fm) != 0;
	if (targets.rt && (GSLocalMemory::PsmTable[fpsm].channelMask & ~fm) != 0)
	{
		// A draw moved into a target below its register is in the target's space.
		const GSOffset foff = base_offset ? GSOffset(static_cast<u32>(targets.rt->TEX0.TBP0), static_cast<u32>(cached_ctx.FRAME.FBW), fpsm) : ctx.frameOffset;
		g_texture_cache->InvalidateVideoMem(foff, drawRect, false);
		if (!shared_base)
			g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::DepthStencil, static_cast<u32>(cached_ctx.FRAME.FBP) * 32, fpsm, fm, false);
	}
	if (targets.ds && !cached_ctx.ZBUF.ZMSK)
	{
		const u32 zpsm = static_cast<u32>(cached_ctx.ZBUF.PSM) | 0x30;
		const GSOffset zoff = base_offset ? GSOffset(static_cast<u32>(targets.ds->TEX0.TBP0), static_cast<u32>(cached_ctx.FRAME.FBW), zpsm) : ctx.zOffset;
		g_texture_cache->InvalidateVideoMem(zoff, depth.temp_z ? depth.z_rect : drawRect, false);
		if (!shared_base)
			g_texture_cache->InvalidateTargetsOfTypeAtBP(GSTextureCache::RenderTarget, static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32, zpsm, 0, false);
	}
}

u32 GSRendererHW::ColourLookupWidth(const GSTextureCache::Source* src) const
{
	// A narrow 16-bit shuffle of the frame's own pixels keeps the width of the target they lie in.
	const GSTextureCache::Target* own = src ? src->from_target : nullptr;
	const u32 fbw = static_cast<u32>(cached_ctx.FRAME.FBW);
	if (own && shuffle_info.kind != 0 && cached_ctx.TEX0.TBP0 == cached_ctx.FRAME.FBP * 32 && fbw < 3 &&
		GSLocalMemory::PsmTable[cached_ctx.TEX0.PSM & 63].bitsPerPixel == 16)
		return static_cast<u32>(own->TEX0.TBW);
	return fbw;
}
