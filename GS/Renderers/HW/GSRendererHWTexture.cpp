// The texture side of a draw: the mip levels it samples, the region it
// reaches, the channels it reads and the sampling state of its source.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <cmath>
#include <iterator>

GSRendererHW::TextureLevels GSRendererHW::ComputeTextureLevels()
{
	TextureLevels out;
	out.TEX0 = cached_ctx.TEX0;
	out.CLAMP = cached_ctx.CLAMP;
	lod[0] = lod[1] = 0;

	const GIFRegTEX1& TEX1 = Ctx().TEX1;
	// The texels reached on the first level; the trace is brought to the level sampled below.
	const float reach_u = vertexTrace.max.t.x, reach_v = vertexTrace.max.t.y;
	if (IsMipMapActive())
	{
		const int mxl = std::min<int>(static_cast<int>(TEX1.MXL), 6);
		const int k = (static_cast<int>(TEX1.K) + 8) >> 4;
		const float lmin = vertexTrace.lod[0], lmax = vertexTrace.lod[1];
		const bool below = lmin < static_cast<float>(mxl);
		const int fixed_level = below ? k : mxl;
		const bool fixed = below ? TEX1.LCM != 0 : true;
		if (Prim().FST || fixed)
			lod[0] = lod[1] = std::max(fixed_level, 0);
		else
		{
			if (TEX1.MMIN & 1)
				lod[0] = static_cast<int>(std::floor(lmin));
			else
				lod[0] = static_cast<int>(std::round(lmin + 0.0625f + (std::ceil(lmin) < lmax ? 0.01f : 0.0f)));
			lod[1] = static_cast<int>(std::ceil(lmax));
			lod[0] = std::max(lod[0], 0);
			lod[1] = std::max(lod[1], 0);
		}
		lod[0] = std::min(lod[0], mxl);
		lod[1] = std::min(lod[1], mxl);
		if (lod[0] > 0)
		{
			out.TEX0 = GetTex0ForMipLevel(lod[0]);
			out.CLAMP.MINU = static_cast<u32>(out.CLAMP.MINU) >> lod[0];
			out.CLAMP.MAXU = static_cast<u32>(out.CLAMP.MAXU) >> lod[0];
			out.CLAMP.MINV = static_cast<u32>(out.CLAMP.MINV) >> lod[0];
			out.CLAMP.MAXV = static_cast<u32>(out.CLAMP.MAXV) >> lod[0];
			const float f = 1.0f / static_cast<float>(1 << lod[0]);
			vertexTrace.min.t.x *= f;
			vertexTrace.min.t.y *= f;
			vertexTrace.max.t.x *= f;
			vertexTrace.max.t.y *= f;
		}
		out.levels = GSIntPair{lod[0], GSConfig.HardwareMipmapping ? mxl : lod[0]};
	}

	// Large textures sampled only near their origin: clamp to what is reached.
	const GIFRegCLAMP& C = out.CLAMP;
	const bool clamps = Prim().FST || (C.WMS == 1 && C.WMT == 1);
	if (GSConfig.UserHacks_EstimateTextureRegion && clamps && C.WMS < 2 && C.WMT < 2 && cached_ctx.TEX0.TW >= 9 && cached_ctx.TEX0.TH >= 9 &&
		reach_u < 512.0f && reach_v < 512.0f)
	{
		const float half = vertexTrace.IsLinear() ? 0.5f : 0.0f;
		out.CLAMP.WMS = out.CLAMP.WMT = 2;
		out.CLAMP.MINU = out.CLAMP.MINV = 0;
		out.CLAMP.MAXU = static_cast<u32>(static_cast<int>(reach_u + half) >> lod[0]);
		out.CLAMP.MAXV = static_cast<u32>(static_cast<int>(reach_v + half) >> lod[0]);
	}
	return out;
}

void GSRendererHW::NeededTextureChannels(bool& colour, bool& alpha)
{
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const GSVertexTrace& vt = vertexTrace;
	const u32 tpsm = static_cast<u32>(T.PSM);
	const u32 fpsm = static_cast<u32>(cached_ctx.FRAME.PSM);
	const u32 fmask = GSLocalMemory::PsmTable[fpsm].channelMask;
	const u32 fbmsk = static_cast<u32>(cached_ctx.FRAME.FBMSK);
	const bool shuffle = IsPossibleChannelShuffle();
	const u32 tfx = static_cast<u32>(T.TFX);
	const GIFRegTEST& test = cached_ctx.TEST;
	const GSPsmInfo& tf = GSLocalMemory::PsmTable[tpsm];

	bool colour_path, alpha_path;
	if (shuffle)
	{
		// Only the alpha-fetching kind reads alpha; the others read colour.
		const GIFRegCLAMP& C = cached_ctx.CLAMP;
		bool fetch_alpha;
		if (C.WMS == 3 && (C.MAXU & 8) != 0)
			fetch_alpha = C.WMT == 3 ? (C.MAXV & 2) != 0 : (vertex->buffer[0].V & 0x2000) != 0;
		else if (C.WMS != 3 || (C.MINU & 8) != 0)
		{
			// The byte fetched follows from where the first texel lies in its page.
			const GSIntPair pg = GSLocalMemory::PsmTable[tpsm].pageSize;
			const int u = static_cast<int>(vt.min.t.x) % pg.x, v = static_cast<int>(vt.min.t.y) % pg.y;
			fetch_alpha = (u & 8) != 0 && (v & 2) != 0;
		}
		else
			fetch_alpha = false;
		colour_path = !fetch_alpha;
		alpha_path = fetch_alpha;
	}
	else
	{
		const bool reaches = tfx == TFX_DECAL || vt.max.c.r > 0 || vt.max.c.g > 0 || vt.max.c.b > 0 ||
							 ((tfx == TFX_HIGHLIGHT || tfx == TFX_HIGHLIGHT2) && vt.max.c.a > 0);
		const bool blend_ok = !Prim().ABE || (BlendWritesColour() && BlendUsesSourceColour());
		const bool aem_alpha = tf.transferBitsPerPixel <= 24 && tf.paletteSize == 0 && cached_ctx.TEXA.AEM &&
							   ((BlendWritesColour() && Ctx().ALPHA.C == 0) || (fmask & 0xFF000000u & ~fbmsk) != 0);
		colour_path = (reaches && blend_ok && (fmask & 0x00FFFFFFu & ~fbmsk) != 0) || aem_alpha;
		alpha_path = T.TCC && (tfx != TFX_MODULATE || vt.max.c.a > 0) &&
					 (BlendUsesSourceAlpha() || (test.ATE && test.ATST >= ATST_LESS) || (fmask & 0xFF000000u & ~fbmsk) != 0);
	}
	const u32 ch = GSUtil::GetChannelMask(tpsm);
	// A format without alpha still has TEXA's: the texture stays, and its
	// colour is read where AEM makes black texels transparent.
	const bool texa_alpha = (ch & 8) == 0 && alpha_path;
	colour = (ch & 7) != 0 && (colour_path || (texa_alpha && cached_ctx.TEXA.AEM));
	alpha = (ch == 8 && (colour_path || alpha_path)) || ((ch & 8) != 0 && alpha_path) || texa_alpha;
}

// Mip levels the device samples itself: uploaded into the source, the level chosen in the shader;
// or, forced trilinear, levels the device makes of its own.
void GSRendererHW::SetupSamplerLevels(GSTextureCache::Source* src, const TextureLevels& lv, bool sampled_normally)
{
	GSDrawConfig& cfg = draw_config;
	const bool depth = GSLocalMemory::PsmTable[static_cast<u32>(cached_ctx.TEX0.PSM)].isDepth;
	if (IsMipMapActive() && GSConfig.HardwareMipmapping && !depth && !src->from_target)
	{
		const GSVertexTrace::Range saved_min = vertexTrace.min, saved_max = vertexTrace.max;
		GIFRegCLAMP mc = lv.CLAMP;
		for (int level = lod[0] + 1; level <= lod[1]; level++)
		{
			const GIFRegTEX0 level_tex0 = GetTex0ForMipLevel(level);
			mc.MINU = static_cast<u32>(mc.MINU) >> 1;
			mc.MAXU = static_cast<u32>(mc.MAXU) >> 1;
			mc.MINV = static_cast<u32>(mc.MINV) >> 1;
			mc.MAXV = static_cast<u32>(mc.MAXV) >> 1;
			for (GSVertexTrace::Range* m : {&vertexTrace.min, &vertexTrace.max})
			{
				m->t.x *= 0.5f;
				m->t.y *= 0.5f;
			}
			src->UpdateLayer(level_tex0, ComputeTextureRange(level_tex0, mc, vertexTrace.IsLinear()).rect, level - lod[0]);
		}
		vertexTrace.min = saved_min;
		vertexTrace.max = saved_max;
		// The levels are the GS's own now: none may be generated over them.
		if (src->texture)
			src->texture->SetNeedsMipmap(false);
		const GIFRegTEX1& TEX1 = Ctx().TEX1;
		// The source's first level is level lod[0]: the shader's level counts from there.
		cfg.ps.manual_lod = 1;
		cb_ps.LODParams[0] = static_cast<float>(TEX1.K) / 16.0f - static_cast<float>(lod[0]);
		cb_ps.LODParams[1] = static_cast<float>(1 << TEX1.L);
		cb_ps.LODParams[2] = 0.0f;
		cb_ps.LODParams[3] = static_cast<float>(lod[1] - lod[0]);
		const u32 triln = static_cast<u32>(TEX1.MMIN);
		// Bilinear taps are taken by hand, so every mode samples points; the
		// levels must stay reachable for the point modes as well.
		cfg.sampler.triln = triln < 2 ? 0 : triln < 4 ? triln : triln - 2;
		cb_ps.MipLinear = (triln & 1) != 0 ? 1.0f : 0.0f;
		// An explicit level must not be clamped to the first.
		cfg.sampler.lodclamp = 0;
	}
	else if (GSConfig.TrilinearMode == 2 && sampled_normally)
	{
		// Forced trilinear: the device picks the level from the derivatives of its own mipmaps.
		cfg.sampler.triln = 3;
		if (!src->from_target && src->texture)
		{
			src->texture->GenerateMipmapsIfRequested();
			cfg.ps.automatic_lod = 1;
			cfg.sampler.lodclamp = 0;
		}
	}
}

void GSRendererHW::SetupTextureSampling(GSTextureCache::Source* src, const TextureLevels& lv)
{
	GSDrawConfig& cfg = draw_config;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const int tw = 1 << T.TW, th = 1 << T.TH;
	const float scale = SampledTextureScale(src);
	const GSIntPair size = src->unscaled_size.x > 0 ? src->unscaled_size : GSIntPair{tw, th};

	cb_ps.ScaleFactor[0] = scale / 16.0f;
	cb_ps.ScaleFactor[1] = 1.0f / scale;
	cb_ps.ScaleFactor[2] = scale;

	// Region modes that cover the whole texture, or that a region of the source already applies,
	// become plain. The source's region applies the mode where it is the mode's own region (one
	// widened for mip levels is not), and, for a repeat, the mask is low bits clear of the fixed
	// bits; other masks reach texels with gaps, mapped in the shader.
	GIFRegCLAMP C = lv.CLAMP;
	const bool region = src->region.HasEither();
	const GSTextureCache::SourceRegion wrap = GSTextureCache::GetTextureRegionFromClamp(lv.TEX0, lv.CLAMP);
	auto plain = [&](u64 mode, u32 mn, u32 mx, int n, bool own) -> u64 {
		const bool whole = (mode == 2 && mn == 0 && mx >= static_cast<u32>(n - 1)) || (mode == 3 && mx == 0 && mn == static_cast<u32>(n - 1));
		const bool applied = own && (mode == 2 || ((mn & (mn + 1)) == 0 && (mn & mx) == 0));
		if (!src->from_target && (mode == 2 || mode == 3) && (whole || applied))
			return mode == 2 ? static_cast<u64>(CLAMP_CLAMP) : static_cast<u64>(CLAMP_REPEAT);
		return mode;
	};
	const GSTextureCache::SourceRegion& sr = src->region;
	const bool own_x = sr.HasX() && wrap.HasX() && sr.GetMinX() == wrap.GetMinX() && sr.GetMaxX() == wrap.GetMaxX();
	const bool own_y = sr.HasY() && wrap.HasY() && sr.GetMinY() == wrap.GetMinY() && sr.GetMaxY() == wrap.GetMaxY();
	C.WMS = plain(C.WMS, static_cast<u32>(C.MINU), static_cast<u32>(C.MAXU), tw, own_x);
	C.WMT = plain(C.WMT, static_cast<u32>(C.MINV), static_cast<u32>(C.MAXV), th, own_y);
	const bool ltf = vertexTrace.IsLinear();
	// Shuffles fetch texels one by one; only other draws filter and pick levels.
	const bool sampled_normally = shuffle_info.kind == 0 && !channel_shuffle;
	// Bilinear taps are wrapped in the shader, which then needs the plain modes too.
	const bool keep_modes = C.WMS >= 2 || C.WMT >= 2 || region || ltf;
	cfg.ps.wms = keep_modes ? static_cast<u32>(C.WMS) : 0;
	cfg.ps.wmt = keep_modes ? static_cast<u32>(C.WMT) : 0;
	cfg.sampler.tau = C.WMS == 0;
	cfg.sampler.tav = C.WMT == 0;
	cfg.sampler.biln = ltf;
	cfg.sampler.lodclamp = 1;

	const u32 tpsm = static_cast<u32>(T.PSM);
	const GSPsmInfo& tf = GSLocalMemory::PsmTable[tpsm];
	if (src->palette_texture)
	{
		cfg.ps.pal_fmt = tpsm == PSMT4HL || tpsm == PSMT4HH ? 2 : tpsm == PSMT4 ? 2 : 1;
		cfg.pal = src->palette_texture;
	}
	// Depth read from a depth buffer is decoded in the shader; texels from local memory are colour already.
	if (tf.isDepth && src->texture && src->texture->IsDepthStencil())
		cfg.ps.depth_fmt = tf.formatClass == 2 ? 2 : 1;
	else if (tf.isDepth && src->from_target && src->texture && !src->texture->IsDepthStencil())
		cfg.ps.depth_fmt = 3;
	const u32 aem_psm = tf.paletteSize ? static_cast<u32>(T.CPSM) : tpsm;
	cfg.ps.aem_fmt = GSLocalMemory::PsmTable[aem_psm].formatClass == 1 ? 1 : GSLocalMemory::PsmTable[aem_psm].formatClass == 2 ? 2 : 0;
	// 16-bit texels from local memory have TEXA applied already; a 16-bit
	// target's texture holds the alpha bit, expanded in the shader.
	const bool target16 = src->from_targets && GSLocalMemory::PsmTable[src->from_target_TEX0.PSM].formatClass == 2 && !tf.isDepth &&
						  !src->palette_texture && shuffle_info.kind == 0 && !channel_shuffle;
	if (cfg.ps.aem_fmt == 2 && target16)
		cfg.ps.aem_fmt = 3;
	cfg.ps.aem = cached_ctx.TEXA.AEM;
	if (cfg.ps.aem_fmt != 0)
	{
		cb_ps.TA_MaxDepth_Af[0] = static_cast<float>(cached_ctx.TEXA.TA0) / 255.0f;
		cb_ps.TA_MaxDepth_Af[1] = static_cast<float>(cached_ctx.TEXA.TA1) / 255.0f;
	}

	SetupSamplerLevels(src, lv, sampled_normally);

	// Sprites cut into pieces only for the GS are drawn whole: a grid of half pages over a source
	// region, or post-processing strips of a palette texture made from targets.
	if (PrimClass() == GS_SPRITE_CLASS && index->count >= 4)
	{
		const bool merged = tf.bitsPerPixel >= 16 ? region && MergeHalfPageSprites() : MergeSprite(src);
		if (merged)
			drawRect = ComputeDrawRect();
	}

	u32 tfx = static_cast<u32>(T.TFX);
	const GSVertexTrace& vt = vertexTrace;
	if (tfx == TFX_MODULATE && vt.EqRGBA() && vt.min.c.r == 128 && vt.min.c.g == 128 && vt.min.c.b == 128 && vt.min.c.a == 128)
		tfx = TFX_DECAL;
	cfg.ps.tfx = tfx;
	cfg.ps.tcc = T.TCC;
	cfg.ps.fst = Prim().FST;
	cfg.ps.ltf = ltf && sampled_normally;
	// Devices whose point sampler rounds texel coordinates badly take them in the shader.
	cfg.ps.point_sampler = g_gs_device->Features().broken_point_sampler && GSConfig.PaletteConversionOnGPU && !region && !(ltf && !sampled_normally);

	SetupSourceRegion(src, lv);

	// Coordinates in the shader are fractions of the source texture.
	cb_ps.WH[0] = static_cast<float>(tw);
	cb_ps.WH[1] = static_cast<float>(th);
	cb_ps.WH[2] = static_cast<float>(tw) / static_cast<float>(size.x);
	cb_ps.WH[3] = static_cast<float>(th) / static_cast<float>(size.y);
	const float sw = scale * static_cast<float>(size.x), sh = scale * static_cast<float>(size.y);
	cb_ps.HalfTexel[0] = -0.5f / sw;
	cb_ps.HalfTexel[1] = -0.5f / sh;
	cb_ps.HalfTexel[2] = 0.5f / sw;
	cb_ps.HalfTexel[3] = 0.5f / sh;
	cb_ps.STScale[0] = static_cast<float>(tw) / static_cast<float>(size.x);
	cb_ps.STScale[1] = static_cast<float>(th) / static_cast<float>(size.y);
	cfg.cb_vs.texture_scale[0] = (1.0f / 16.0f) / static_cast<float>(tw);
	cfg.cb_vs.texture_scale[1] = (1.0f / 16.0f) / static_cast<float>(th);
	// Texture offsets keeping upscaled sampling on texel centres.
	const TexOffset to = GetHalfPixelTextureOffset(scale);
	cfg.cb_vs.texture_offset[0] = to.x;
	cfg.cb_vs.texture_offset[1] = to.y;
	const GSIntPair fpage = GSLocalMemory::PsmTable[static_cast<u32>(cached_ctx.FRAME.PSM)].pageSize;
	if (GSConfig.HalfPixelOffsetMode == 5 && shuffle_info.kind == 0 && (drawRect.width() > fpage.x || drawRect.height() > fpage.y) && scale > 1.0f)
	{
		const GSVertex& v0 = vertex->buffer[0];
		if (Prim().FST)
		{
			const float o = 8.0f * (1.0f - 0.5f / scale);
			cfg.cb_vs.texture_offset[0] = ((v0.X - Ctx().XYOFFSET.OFX) & 15) != 0 ? o : 0.0f;
			cfg.cb_vs.texture_offset[1] = ((v0.Y - Ctx().XYOFFSET.OFY) & 15) != 0 ? o : 0.0f;
		}
		else if ((vertexTrace.eq >> 22) & 1)
		{
			cfg.cb_vs.texture_offset[0] = 0.5f * v0.Q / static_cast<float>(tw);
			cfg.cb_vs.texture_offset[1] = 0.5f * v0.Q / static_cast<float>(th);
		}
	}
	if (tc_offset_enabled)
	{
		cfg.ps.tcoffsethack = 1;
		cb_ps.TCOffsetHack[0] = tc_offset_x / sw;
		cb_ps.TCOffsetHack[1] = tc_offset_y / sh;
	}

	// Region bounds: fractions for region clamp, the mask and fixed bits for region repeat.
	const float edge = 0.5f;
	auto minmax = [&](u64 mode, u32 mn, u32 mx, int n, float& lo, float& hi) {
		if (mode == 2 && cfg.ps.depth_fmt == 0)
		{
			lo = (static_cast<float>(mn) + edge) / static_cast<float>(n);
			hi = (static_cast<float>(mx) + 0.1f) / static_cast<float>(n);
		}
		else if (mode >= 2)
		{
			lo = static_cast<float>(mn);
			hi = static_cast<float>(mx);
		}
	};
	minmax(C.WMS, static_cast<u32>(C.MINU), static_cast<u32>(C.MAXU), tw, cb_ps.MinMax[0], cb_ps.MinMax[2]);
	minmax(C.WMT, static_cast<u32>(C.MINV), static_cast<u32>(C.MAXV), th, cb_ps.MinMax[1], cb_ps.MinMax[3]);
	cfg.tex = src->texture;
}

GSIntPair GSRendererHW::SourceOriginInTarget(const GSTextureCache::Source* src, const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP)
{
	const GSTextureCache::SourceRegion& region = src->region;
	if (!src->from_targets || !region.HasEither())
		return {0, 0};
	// The region starts where the texture does, except that a region clamp or repeat of the
	// draw moved into the target starts at the clamp's minimum.
	const GSTextureCache::SourceRegion wrap = GSTextureCache::GetTextureRegionFromClamp(TEX0, CLAMP);
	const auto origin = [](bool has, u32 start, u32 end, bool wraps, u32 wmin, u32 wmax) {
		if (!has)
			return 0;
		const bool moved = wraps && end - start == wmax - wmin && start >= wmin;
		return static_cast<int>(moved ? start - wmin : start);
	};
	return {origin(region.HasX(), region.GetMinX(), region.GetMaxX(), wrap.HasX(), wrap.GetMinX(), wrap.GetMaxX()),
		origin(region.HasY(), region.GetMinY(), region.GetMaxY(), wrap.HasY(), wrap.GetMinY(), wrap.GetMaxY())};
}

void GSRendererHW::SetupSourceRegion(const GSTextureCache::Source* src, const TextureLevels& lv)
{
	GSDrawConfig& cfg = draw_config;
	cfg.ps.region_rect = 0;
	cfg.ps.adjs = 0;
	cfg.ps.adjt = 0;
	std::fill(std::begin(cb_ps.STRange), std::end(cb_ps.STRange), 0.0f);
	const GSTextureCache::SourceRegion& region = src->region;
	// A texture holding its region alone starts at the region's first texel.
	texture_origin = src->from_targets ? SourceOriginInTarget(src, lv.TEX0, lv.CLAMP)
									   : GSIntPair{region.HasX() ? -static_cast<int>(region.GetMinX()) : 0, region.HasY() ? -static_cast<int>(region.GetMinY()) : 0};
	// Shuffles and splits place their own rectangles in the target they read.
	if (!src->texture || split_shuffle.active || channel_shuffle || (shuffle_info.kind != 0 && shuffle_info.kind != 10))
		return;
	const GIFRegTEX0& T = cached_ctx.TEX0;
	const int tw = 1 << T.TW, th = 1 << T.TH;
	const float scale = src->scale;
	const float sw = static_cast<float>(src->texture->GetWidth()), sh = static_cast<float>(src->texture->GetHeight());
	const GSIntPair us = src->unscaled_size.x > 0 ? src->unscaled_size : GSIntPair{static_cast<int>(sw / scale), static_cast<int>(sh / scale)};
	// A target narrower or lower than the texture is a part of it too, placed at its start.
	const bool part_x = region.HasX() || (src->from_targets && us.x < tw);
	const bool part_y = region.HasY() || (src->from_targets && us.y < th);
	if (!part_x && !part_y)
		return;
	if (!src->from_targets)
	{
		// The texture holds the region alone: the shader wraps within it and moves it to the origin.
		const GSRect r = region.GetRect(tw, th);
		cfg.ps.region_rect = 1;
		cb_ps.STRange[0] = static_cast<float>(r.left) * scale / sw;
		cb_ps.STRange[1] = static_cast<float>(r.top) * scale / sh;
		cb_ps.STRange[2] = static_cast<float>(r.right - 1) * scale / sw;
		cb_ps.STRange[3] = static_cast<float>(r.bottom - 1) * scale / sh;
		return;
	}
	// A part of a target: the coordinates move to where the texture's texel 0 lies in it.
	const GSRect r = region.GetRect(us.x, us.y);
	cfg.ps.adjs = part_x;
	cfg.ps.adjt = part_y;
	cb_ps.STRange[0] = static_cast<float>(texture_origin.x) * scale / sw;
	cb_ps.STRange[1] = static_cast<float>(texture_origin.y) * scale / sh;
	cb_ps.STRange[2] = sw / (scale * static_cast<float>(std::max(r.width(), 1)));
	cb_ps.STRange[3] = sh / (scale * static_cast<float>(std::max(r.height(), 1)));
}

void GSRendererHW::FixWrapForSourceSize(const GSTextureCache::Source* src, TextureLevels& lv)
{
	// Shuffles fetch in the target's own layout, where TEX0's size says nothing.
	if (!src || split_shuffle.active || shuffle_info.kind != 0 || channel_shuffle)
		return;
	const int tw = 1 << lv.TEX0.TW, th = 1 << lv.TEX0.TH;
	// The size of the texture the source holds, which for a region taken out of a target is the
	// whole target: the sampler repeats over it, and a repeat in the shader over TEX0's size is
	// the same whether or not the source is placed inside the target.
	const GSIntPair rs = src->unscaled_size.x > 0 ? src->unscaled_size : src->region.GetSize(tw, th);
	if (rs.x <= 0 || rs.y <= 0)
		return;
	const u8 edges = ComputeTextureRange(lv.TEX0, lv.CLAMP, vertexTrace.IsLinear()).boundaryFlags;
	const GSVertexTrace& vt = vertexTrace;
	// The sampler repeats over the texture it holds; the GS over the size TEX0 gives.
	auto fix = [](GIFRegCLAMP& C, bool u, int s, int t, float lo, float hi, u32 full_mask) {
		const bool clamps_inside = s < t && lo > static_cast<float>(s - t) && hi < static_cast<float>(t);
		if (u)
		{
			C.WMS = clamps_inside ? 1 : 3;
			if (!clamps_inside)
				C.MINU = full_mask, C.MAXU = 0;
		}
		else
		{
			C.WMT = clamps_inside ? 1 : 3;
			if (!clamps_inside)
				C.MINV = full_mask, C.MAXV = 0;
		}
	};
	GIFRegCLAMP& C = lv.CLAMP;
	if (C.WMS == 0 && (edges & 5) != 0 && rs.x != tw)
		fix(C, true, rs.x, tw, vt.min.t.x, vt.max.t.x, (1u << cached_ctx.TEX0.TW) - 1);
	if (C.WMT == 0 && (edges & 10) != 0 && rs.y != th)
		fix(C, false, rs.y, th, vt.min.t.y, vt.max.t.y, (1u << cached_ctx.TEX0.TH) - 1);
}

void GSRendererHW::ApplySpriteFixes(const GSTextureCache::Target* rt)
{
	if (!IsUpscaling() || PrimClass() != GS_SPRITE_CLASS || !rt || rt->scale <= 1.0f || index->count < 2)
		return;
	GSVertex* v = vertex->buffer;
	const u16* idx = index->buffer;
	const bool fst = Prim().FST;
	if (GSConfig.UserHacks_AlignSpriteX)
	{
		// Sprites that do not abut, drawn from a half-pixel x, are moved onto the pixel they mean.
		const GSVertex& second = v[idx[1]];
		const bool apart = vertex->tail < 4 || index->count < 4 || second.X != v[idx[2]].X;
		const u32 half = (static_cast<u32>(Ctx().XYOFFSET.OFX) + 8) & 15;
		const bool u_whole = (second.U & 15) == 0;
		if (apart && (second.X & 15u) == half && (!fst || u_whole))
		{
			for (u32 i = 1; i < index->count; i += 2)
			{
				GSVertex& b = v[idx[i]];
				b.X = static_cast<u16>(b.X + 8);
				if (fst && u_whole)
					b.U = static_cast<u16>(b.U + 8);
			}
		}
	}
	const u8 round = GSConfig.UserHacks_RoundSprite;
	if (round == 0 || !fst || !draw_uses_texture)
		return;
	if (!vertexTrace.IsLinear())
		AlignSpriteTexCoords();
	else if (round >= 2)
	{
		// Filtered sprites stop half a texel short of the far edge, so no texel past it is mixed in.
		for (u32 i = 0; i + 1 < index->count; i += 2)
		{
			const GSVertex& a = v[idx[i]];
			GSVertex& b = v[idx[i + 1]];
			const int du = static_cast<int>(b.U) - static_cast<int>(a.U), dx = static_cast<int>(b.X) - static_cast<int>(a.X);
			const int dv = static_cast<int>(b.V) - static_cast<int>(a.V), dy = static_cast<int>(b.Y) - static_cast<int>(a.Y);
			if (du > 0 && du <= dx + 32)
				b.U = static_cast<u16>(b.U - 8);
			if (dv > 0 && dv <= dy + 32)
				b.V = static_cast<u16>(b.V - 8);
		}
	}
}
