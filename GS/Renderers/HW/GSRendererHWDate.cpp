// Destination alpha test: proved away from the target's known alpha, or
// built from a stencil mask, primitive IDs or a frame read between barriers;
// and the final barrier choice.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>

// Picks how the destination alpha test is carried out, then settles which barriers or ordered
// views the draw needs. GSDateSelection carries the choice from the resolving step through
// ChooseDateMethod to SetupDate, which turns it into shader, stencil and depth state in the shared
// draw_config. Barrier requests gather in that same config, so FinalizeBarriers has to run after
// the steps that raise them. ChooseOrderedViews then weighs the full barriers that remain and may
// trade them for ordered access in the shader. A true result from this first method means every
// pixel fails the test and the draw can have no effect.
bool GSRendererHW::ResolveDateFromTargetAlpha(GSDateSelection& date, int amin, int amax)
{
	const GIFRegTEST& test = cached_ctx.TEST;
	// Only overlapping primitives can meet alpha written by this same draw, and only while bit 31
	// of FBMSK leaves the tested top alpha bit writable.
	const bool may_change = prims_overlap && !(cached_ctx.FRAME.FBMSK & 0x80000000u);
	const bool forced = Ctx().FBA.FBA || NeedsCoverageAlphaFallback();
	if (!test.DATM)
	{
		// With DATM 0 a pixel passes below 128. A target range of 0 to 100 passes everywhere, but
		// the test can go only if no earlier primitive may raise a pixel to 128 or more, which FBA
		// or coverage alpha would do.
		if (amax < 128 && (!may_change || (GetDrawAlphaRange().max < 128 && !forced)))
			date.date = false;
		return amin >= 128;
	}
	if (amin < 128)
		return amax < 128;
	// Here the whole target is at 128 or above and passes DATM 1. The test stays only when the
	// draw could itself write an alpha under 128; forced alpha keeps the top bit set, so it rules
	// that out.
	if (!(may_change && GetDrawAlphaRange().min < 128 && !forced))
		date.date = false;
	return false;
}

void GSRendererHW::ChooseDateMethod(GSDateSelection& date, int& amin, int& amax)
{
	if (!date.date)
		return;
	GSDrawConfig& cfg = draw_config;
	const GIFRegTEST& test = cached_ctx.TEST;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	if (test.DATM)
	{
		// Pixels that fail are never touched, so the range is narrowed to the half that passes. A
		// target range of 40 to 200 becomes 128 to 200 here, or 40 to 127 in the other branch.
		amin = std::max(amin, 128);
		amax = std::max(amax, 128);
	}
	else
	{
		amin = std::min(amin, 127);
		amax = std::min(amax, 127);
	}
	// A failed alpha test with AFAIL other than KEEP still writes some of the outputs, so with
	// overlap the alpha a later primitive meets depends on each pixel's own test result.
	const bool at_overlap = test.ATE && test.ATST != ATST_ALWAYS && test.ATST != ATST_NEVER && test.AFAIL != AFAIL_KEEP && prims_overlap;
	const bool texShuffle = shuffle_info.kind != 0;
	auto barrierForm = [&] {
		date.date_barrier = true;
		cfg.require_full_barrier = true;
	};

	if (f.framebuffer_fetch)
		return barrierForm();
	if (f.texture_barrier || f.multidraw_fb_copy)
	{
		// Without overlap the full request made by barrierForm is lowered to one barrier in
		// FinalizeBarriers, so reading the frame costs little.
		const bool fits = f.texture_barrier ? (!prims_overlap || texShuffle) : texShuffle;
		if (IsCoverageAlphaSupported() || fits)
			return barrierForm();
	}
	const bool alphaWritten = AlphaWritten();
	if (alphaWritten)
	{
		if (at_overlap && BarrierFeatures())
			return barrierForm();
		if (!at_overlap && (Ctx().FBA.FBA || NeedsCoverageAlphaFallback()) && f.stencil_buffer)
		{
			// Written alpha is at least 128 here. Under DATM 0 the first write makes the pixel
			// fail from then on, so one pass per pixel is exact; under DATM 1 a passing pixel
			// keeps passing and the plain stencil mask is enough.
			date.date_one = test.DATM == 0;
			return;
		}
	}
	if (!alphaWritten || at_overlap || (cached_ctx.FRAME.FBMSK & 0x80000000u))
	{
		// When alpha is not written, the tested bit cannot change during the draw, so one barrier
		// ahead of it serves all primitives.
		if (f.texture_barrier && !alphaWritten)
		{
			date.date_barrier = true;
			cfg.require_one_barrier = true;
		}
		return;
	}
	const GSVertexTrace::MinMax a = GetDrawAlphaRange();
	// Each write flips a passing pixel to failing, for example DATM 1 with draw alpha 0 to 100.
	// Only the first fragment may land, which a stencil can enforce without splitting the draw.
	if (((test.DATM && a.max < 128) || (!test.DATM && a.min > 127)) && f.stencil_buffer)
	{
		date.date_one = true;
		return;
	}
	// A full barrier splits the draw, which is fine for small ones: up to 9 sprite entries or 29
	// indices stay on barriers. Ten triangles, 30 indices, go to primitive IDs unless a full
	// barrier is already required.
	const bool primidCase = f.texture_barrier
								? ((PrimClass() != GS_SPRITE_CLASS || GetDrawListSize() > 9) && indexQueue->count > 29 && !cfg.require_full_barrier)
								: (!f.multidraw_fb_copy || !cfg.require_full_barrier);
	if (primidCase)
	{
		if (f.primitive_id)
		{
			date.date_primid = true;
			return;
		}
		if (!BarrierFeatures())
		{
			if (f.stencil_buffer)
				date.date_one = true;
			return;
		}
	}
	barrierForm();
}

void GSRendererHW::SetupDate(GSDateSelection& date, bool rta_corrected, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& depth_holder)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	if (!date.date)
	{
		cfg.destination_alpha = GSDrawConfig::DestinationAlphaMode::Off;
		return;
	}
	const bool barrier = BarrierFeatures();
	// If something else already makes the draw read the frame, the test shares that read. A single
	// barrier is enough only while alpha stays unwritten.
	if ((!AlphaWritten() && cfg.require_one_barrier) || (cfg.require_full_barrier && barrier))
		date.date_barrier = true;
	if (cfg.ps.scanmsk >= 2)
		date.date_primid = false;

	using DA = GSDrawConfig::DestinationAlphaMode;
	if (date.date_one)
		cfg.destination_alpha = DA::StencilOne;
	else if (date.date_primid)
		cfg.destination_alpha = DA::PrimIDTracking;
	else if (date.date_barrier)
		cfg.destination_alpha = DA::Full;
	else if (f.stencil_buffer)
		cfg.destination_alpha = DA::Stencil;

	const u32 datm = cached_ctx.TEST.DATM;
	// Values 0 and 1 are the plain test, 2 and 3 the same test on a target with corrected alpha.
	// The shader's own date modes below use the bare DATM.
	cfg.datm = static_cast<u8>(datm + (rta_corrected ? 2 : 0));

	// Both stencil modes need a depth-stencil surface. If the draw has none, a temporary one is
	// made at the target's size; depth_holder owns it while cfg.ds only borrows it, so the holder
	// must outlive the draw.
	if ((cfg.destination_alpha == DA::Stencil || cfg.destination_alpha == DA::StencilOne) && !cfg.ds)
	{
		GSTexture* ds = cfg.rt ? g_gs_device->CreateDepthStencil(cfg.rt->GetWidth(), cfg.rt->GetHeight(), false) : nullptr;
		if (ds)
		{
			depth_holder.reset(ds);
			cfg.ds = ds;
		}
		else if (cfg.require_one_barrier || (cfg.require_full_barrier && barrier))
		{
			Log::DevWarningFmt("HW: Depth buffer creation failed for Stencil Date. Fallback to Full.");
			date.date_one = false;
			date.date_barrier = true;
			cfg.destination_alpha = DA::Full;
		}
		else if (!f.primitive_id || cfg.ps.scanmsk >= 2)
		{
			// With neither a barrier nor usable primitive IDs to fall back on, the draw goes ahead
			// without the test.
			Log::DevWarningFmt("HW: Depth buffer creation failed for Stencil Date.");
			date.date = false;
			date.date_one = false;
			cfg.destination_alpha = DA::Off;
			return;
		}
		else
		{
			Log::DevWarningFmt("HW: Depth buffer creation failed for Stencil Date. Fallback to PrimIDTracking.");
			date.date_primid = true;
			date.date_one = false;
			cfg.destination_alpha = DA::PrimIDTracking;
		}
	}

	if (date.date_barrier)
	{
		cfg.ps.date = 5 + datm;
	}
	else if (date.date_one)
	{
		// Where the shader can read the frame, it tests the starting alpha itself behind one
		// barrier, and the stencil is left to limit each pixel to one fragment.
		if (f.texture_barrier || cfg.require_one_barrier || (cfg.require_full_barrier && f.multidraw_fb_copy))
		{
			cfg.require_one_barrier = true;
			cfg.ps.date = 5 + datm;
		}
		cfg.depth.date = 1;
		cfg.depth.date_one = 1;
	}
	else if (date.date_primid)
	{
		cfg.ps.date = 1 + datm;
	}
	else
	{
		cfg.depth.date = 1;
	}
}

// Returns false only when the draw samples its own depth buffer and no barrier can make that work:
// either the draw also writes depth or barriers are unavailable. A colour target read by its own
// draw always gets a barrier request and true.
bool GSRendererHW::TestTextureHazard(bool tex_is_rt, bool tex_is_ds, bool no_full)
{
	GSDrawConfig& cfg = draw_config;
	if (tex_is_rt && cfg.tex && cfg.tex == cfg.rt)
	{
		cfg.tex_hazard = GSDrawConfig::TextureHazard::RT;
		if (prims_overlap && !no_full && !channel_shuffle && BarrierFeatures())
			cfg.require_full_barrier = true;
		else
			cfg.require_one_barrier = true;
		return true;
	}
	if (tex_is_ds && cfg.tex && cfg.tex == cfg.ds)
	{
		const bool writes = DrawWritesDepth();
		// Depth that is only tested and sampled needs no barrier on devices that allow both uses
		// at once.
		if (g_gs_device->Features().test_and_sample_depth && !writes)
			return true;
		if (!BarrierFeatures() || writes)
			return false;
		cfg.tex_hazard = GSDrawConfig::TextureHazard::Depth;
		if (!prims_overlap || no_full || channel_shuffle)
			cfg.require_one_barrier = true;
		else
			cfg.require_full_barrier = true;
	}
	return true;
}

bool GSRendererHW::SwapTargetTextureForOrderedAccess(GSTextureCache::Target* t, bool storage)
{
	return t && SwapTextureForOrderedAccess(t->texture, t->type == GSTextureCache::DepthStencil, storage);
}

// Replaces a texture with one of the same size that does or does not allow storage access. On
// failure it returns false and leaves the caller's pointer and the old texture as they were.
bool GSRendererHW::SwapTextureForOrderedAccess(GSTexture*& tex, bool depth, bool storage)
{
	if (!tex)
		return false;
	GSTexture* old = tex;
	// Depth meant for storage access becomes a Float32 colour target, since a depth-stencil format
	// cannot be written that way; going back restores the real depth type.
	GSTexture::Type type = depth ? (storage ? GSTexture::Type::RenderTarget : GSTexture::Type::DepthStencil) : GSTexture::Type::RenderTarget;
	if (storage)
		type = static_cast<GSTexture::Type>(static_cast<u8>(type) | static_cast<u8>(GSTexture::Type::Storage));
	const GSTexture::Format format = depth ? (storage ? GSTexture::Format::Float32 : GSTexture::Format::DepthStencil) : old->GetFormat();
	GSTexture* fresh = g_gs_device->CreateTextureOfSize(type, old->GetSize(), 1, format, false);
	if (!fresh)
		return false;
	// What the old texture held comes along: its pixels, its pending clear, or nothing.
	switch (old->GetState())
	{
		case GSTexture::State::Valid:
			// A plain copy cannot convert between depth-stencil and Float32, so that change is
			// drawn through a shader.
			if (depth && old->IsDepthStencil() != fresh->IsDepthStencil())
			{
				const GSVector4 full{0.0f, 0.0f, 1.0f, 1.0f};
				const GSVector4 dst{0.0f, 0.0f, static_cast<float>(old->GetWidth()), static_cast<float>(old->GetHeight())};
				g_gs_device->StretchRect(old, full, fresh, dst,
					fresh->IsDepthStencil() ? ShaderConvertSelector(ShaderConvert::DEPTH_COPY, 0, true) : ShaderConvertSelector(ShaderConvert::COPY, 15),
					false);
			}
			else
				g_gs_device->CopyRect(old, fresh, old->GetRect(), 0, 0);
			break;
		case GSTexture::State::ClearPending:
			if (fresh->IsDepthStencil() || fresh->GetFormat() == GSTexture::Format::Float32)
				g_gs_device->ClearDepth(fresh, old->GetClearDepth());
			else
				g_gs_device->ClearRenderTarget(fresh, old->GetClearColor());
			break;
		case GSTexture::State::Invalidated:
			g_gs_device->InvalidateRenderTarget(fresh);
			break;
	}
	GSDrawConfig& cfg = draw_config;
	// The old texture is recycled below, so the config's pointers to it must move first. Any other
	// copy of the old pointer is stale after this call.
	if (cfg.rt == old)
		cfg.rt = fresh;
	if (cfg.ds == old)
		cfg.ds = fresh;
	if (cfg.tex == old)
		cfg.tex = fresh;
	tex = fresh;
	g_gs_device->Recycle(old);
	return true;
}

void GSRendererHW::FinalizeBarriers(float rt_scale)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	// Framebuffer fetch hands the shader the current colour in order, so barriers are dropped,
	// except when software depth relies on depth feedback.
	if (f.framebuffer_fetch && !(AsksForSoftwareDepth(cfg.ps) && f.depth_feedback))
	{
		cfg.require_one_barrier = false;
		cfg.require_full_barrier = false;
	}
	const bool barrier = BarrierFeatures();
	if (!barrier)
	{
		cfg.require_full_barrier = false;
	}
	else if (cfg.require_full_barrier && (!prims_overlap || cfg.ps.shuffle || channel_shuffle))
	{
		// If no primitive reads what another one wrote, or the draw is a shuffle, a single barrier
		// before the draw is enough.
		cfg.require_full_barrier = false;
		cfg.require_one_barrier = true;
	}
	if (cfg.require_full_barrier && barrier)
	{
		if (batchSizes.empty())
			CheckPrimitiveOverlap(true, f.multidraw_fb_copy && !f.texture_barrier, rt_scale);
		// These are pointers to member lists, not copies, so the lists must stay unchanged until
		// the draw is submitted.
		cfg.drawlist = &batchSizes;
		cfg.drawlist_bbox = &batchRects;
	}
}

namespace
{
	bool BlendReadsDestination(const GSDrawConfig::PSSelector& ps)
	{
		return ps.blend_a == 1 || ps.blend_b == 1 || ps.blend_d == 1 || ps.blend_c == 1 || (ps.a_masked && ps.blend_c == 1);
	}
	bool ColourReason(const GSDrawConfig::PSSelector& ps)
	{
		return ps.tex_is_fb || ps.fbmask || ps.date == 5 || ps.date == 6 || BlendReadsDestination(ps) ||
			   ps.afail == GSRendererHW::PS_AFAIL_ZB_ONLY || ps.afail == GSRendererHW::PS_AFAIL_RGB_ONLY ||
			   ps.afail == GSRendererHW::PS_AFAIL_RGB_ONLY_SW_Z;
	}
} // namespace

void GSRendererHW::ChooseOrderedViews(GSTexture* rt, GSTexture* ds, GSTexture* tex)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	if (!GSConfig.UseRasterizerOrderedViews || !f.rov || f.framebuffer_fetch)
		return;
	// A texture cannot be sampled while it is also bound for ordered access, unless the shader
	// reads it as the frame through tex_is_fb.
	if ((tex && tex == rt && !cfg.ps.tex_is_fb) || (tex && tex == ds))
		return;

	bool full = cfg.require_full_barrier;
	bool colourReason = full && ColourReason(cfg.ps);
	bool depthReason = full && AsksForSoftwareDepth(cfg.ps);
	const GSDrawConfig::AlphaSecondPass& second = cfg.alpha_second_pass;
	if (second.enable && second.require_full_barrier)
	{
		full = true;
		colourReason = colourReason || ColourReason(second.ps);
		depthReason = depthReason || AsksForSoftwareDepth(second.ps);
	}
	const bool rtStorage = rt && rt->IsStorageState();
	const bool dsStorage = ds && ds->IsStorageState();
	// A target already in storage state keeps its view whatever the draw needs; otherwise the draw
	// must both write it and have a reason to read it in order.
	bool colour = (rt && (cfg.colormask.wrgba & 0xF) && colourReason) || rtStorage;
	bool depth = (ds && cfg.depth.zwe && depthReason) || dsStorage;
	// Depth through a view always brings colour along. Colour brings depth only when a listed
	// feature, such as a GEQUAL test, ties the pixel's outcome to depth or a discard.
	if (rt && ds && colour != depth)
	{
		const GSDrawConfig::PSSelector& ps = cfg.ps;
		const GIFRegTEST& t = cached_ctx.TEST;
		const bool depthFeatures = (ps.atst && ps.afail == PS_AFAIL_KEEP) || ps.date || ps.ztst == ZTST_GEQUAL || ps.ztst == ZTST_GREATER ||
								   ps.zclamp || ps.zfloor || AsksForSoftwareDepth(ps) || ps.rov_depth == PS_ROV_DEPTH_READ_WRITE || t.DATE ||
								   (t.ATE && t.AFAIL != AFAIL_KEEP);
		if (colour && depthFeatures)
			depth = true;
		else if (depth)
			colour = true;
	}
	int listSize = 0;
	if (full)
	{
		// An unsplit draw counts as one batch: 300 indices at 3 per primitive give a single entry
		// of 100. That is below the two batches at which views replace barriers.
		if (batchSizes.empty())
			batchSizes.push_back(indexQueue->count / std::max(1u, cfg.indices_per_prim));
		listSize = static_cast<int>(batchSizes.size());
	}
	if (rtStorage || dsStorage || ((colour || depth) && listSize >= 2))
		SetupOrderedViews(colour, depth);
}

void GSRendererHW::SetupOrderedViews(bool colour, bool depth)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSSelector& ps = cfg.ps;
	const GIFRegTEST& t = cached_ctx.TEST;
	if (depth)
	{
		// Read before the selector is reset on the next line, which clears zwe. The fixed depth
		// test is then set to always pass and the shader takes over the comparison.
		const bool writes = cfg.depth.zwe;
		cfg.depth = GSDrawConfig::DepthStencilSelector();
		cfg.depth.ztst = ZTST_ALWAYS;
		if (t.ZTE && (t.ZTST == ZTST_GEQUAL || t.ZTST == ZTST_GREATER))
			ps.ztst = t.ZTST;
		ps.rov_depth = writes ? PS_ROV_DEPTH_READ_WRITE : PS_ROV_DEPTH_READ_ONLY;
	}
	if (colour)
	{
		const u8 mask = cfg.colormask.wrgba & 0xF;
		if (mask != 0 && mask != 0xF)
		{
			ps.fbmask = 1;
			// Channels the colour mask had switched off are kept through the shader mask instead.
			// A mask of 0x7 gives 0, 0, 0, 255, which preserves alpha.
			for (int c = 0; c < 4; c++)
				cb_ps.FbMask[c] = (mask >> c) & 1 ? 0 : 255;
			cfg.colormask.wrgba = 0xF;
		}
		if (cfg.blend.enable)
		{
			// The selector packs A, B, C and D in two bits each from the bottom: 0x44 unpacks to
			// 0, 1, 0, 1, the usual source-alpha blend. C equal to 2 takes the fixed factor, where
			// 64 becomes 0.5.
			ps.blend_a = saved_blend_selector & 3;
			ps.blend_b = (saved_blend_selector >> 2) & 3;
			ps.blend_c = (saved_blend_selector >> 4) & 3;
			ps.blend_d = (saved_blend_selector >> 6) & 3;
			if (ps.blend_c == 2)
				cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(saved_blend_fix) / 128.0f;
			// Fixed-function blending has to go once the shader blends, or the result would be
			// blended twice.
			cfg.blend = GSDrawConfig::BlendState();
			cfg.blend_multi_pass.enable = false;
			ps.no_color1 = 1;
			ps.round_inv = 0;
			ps.blend_hw = 0;
			ps.a_masked = 0;
			ps.blend_mix = 0;
		}
		if (ps.dither)
			ps.dither_adjust = 0;
		using DA = GSDrawConfig::DestinationAlphaMode;
		if (cfg.destination_alpha == DA::Stencil || cfg.destination_alpha == DA::StencilOne)
		{
			// The shader now reads current alpha in primitive order, so it can run the test
			// exactly and the stencil setup is withdrawn.
			cfg.destination_alpha = DA::Full;
			cfg.depth.date = 0;
			cfg.depth.date_one = 0;
			ps.date = 5 + t.DATM;
		}
		if (ps.colclip_hw)
		{
			ps.colclip_hw = 0;
			ps.colclip = 1;
			// A wrapped sum the device still holds is resolved before the shader writes the frame.
			cfg.colclip_mode = g_gs_device->GetColorClipTexture() ? GSDrawConfig::ColClipMode::EarlyResolve : GSDrawConfig::ColClipMode::NoModify;
		}
		const bool shaderBlend = ps.blend_a || ps.blend_b || ps.blend_c || ps.blend_d;
		// PABE turns blending off for pixels with source alpha under 128, so it matters only if
		// the draw's range reaches that low.
		if (shaderBlend && currentEnv->PABE.PABE && GetDrawAlphaRange().min <= 127)
			ps.pabe = 1;
		if (cfg.alpha_test_path != AlphaTestNone && cfg.alpha_test_path != AlphaTestShaderDiscard)
		{
			u32 atst = 0;
			GetShaderAlphaTest(t.ATST, t.AREF, false, atst, cb_ps.FogColor_AREF[3]);
			ps.atst = atst;
			ps.afail = t.AFAIL;
			// RGB_ONLY holds back depth as well as alpha, so a draw that writes depth needs the
			// variant where the shader handles Z too.
			if (t.AFAIL == AFAIL_RGB_ONLY && DrawWritesDepth())
				ps.afail = PS_AFAIL_RGB_ONLY_SW_Z;
			cfg.alpha_test_path = AlphaTestShaderAfail;
			// The shader now settles passing and failing pixels in one pass, so the second pass
			// would repeat writes.
			cfg.alpha_second_pass.enable = false;
		}
		ps.rov_color = 1;
	}
	// Ordered access already sequences overlapping fragments, so neither kind of barrier is needed
	// any more.
	cfg.require_one_barrier = false;
	cfg.require_full_barrier = false;
}
