// Destination alpha test: proved away from the target's known alpha, or
// built from a stencil mask, primitive IDs or a frame read between barriers;
// and the final barrier choice.

#include "GS/Renderers/HW/GSRendererHW.h"

#include "common/Log.h"

#include <algorithm>

bool GSRendererHW::ResolveDateFromTargetAlpha(GSDateSelection& date, int amin, int amax)
{
	const GIFRegTEST& test = cached_ctx.TEST;
	const bool may_change = prims_overlap && !(cached_ctx.FRAME.FBMSK & 0x80000000u);
	const bool forced = Ctx().FBA.FBA || NeedsCoverageAlphaFallback();
	if (!test.DATM)
	{
		if (amax < 128 && (!may_change || (GetDrawAlphaRange().max < 128 && !forced)))
			date.date = false;
		return amin >= 128;
	}
	if (amin < 128)
		return amax < 128;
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
		amin = std::max(amin, 128);
		amax = std::max(amax, 128);
	}
	else
	{
		amin = std::min(amin, 127);
		amax = std::min(amax, 127);
	}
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
			date.date_one = test.DATM == 0;
			return;
		}
	}
	if (!alphaWritten || at_overlap || (cached_ctx.FRAME.FBMSK & 0x80000000u))
	{
		if (f.texture_barrier && !alphaWritten)
		{
			date.date_barrier = true;
			cfg.require_one_barrier = true;
		}
		return;
	}
	const GSVertexTrace::MinMax a = GetDrawAlphaRange();
	if (((test.DATM && a.max < 128) || (!test.DATM && a.min > 127)) && f.stencil_buffer)
	{
		date.date_one = true;
		return;
	}
	const bool primidCase = f.texture_barrier
								? ((PrimClass() != GS_SPRITE_CLASS || GetDrawListSize() > 9) && index->count > 29 && !cfg.require_full_barrier)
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
	cfg.datm = static_cast<u8>(datm + (rta_corrected ? 2 : 0));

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

void GSRendererHW::FinalizeBarriers(float rt_scale)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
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
		cfg.require_full_barrier = false;
		cfg.require_one_barrier = true;
	}
	if (cfg.require_full_barrier && barrier)
	{
		if (batchSizes.empty())
			CheckPrimitiveOverlap(true, f.multidraw_fb_copy && !f.texture_barrier, rt_scale);
		cfg.drawlist = &batchSizes;
		cfg.drawlist_bbox = &batchRects;
	}
}
