// Draw dumps: the textures a draw reads, its targets before and after, and
// the draw record as text, for a window of draws and frames.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/Common/GSDevice.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Util/GSUtil.h"

namespace
{
	long long DrawNumber() { return static_cast<long long>(GSState::gsDrawNumber); }
	long long FrameNumber() { return static_cast<long long>(g_perfmon.frameCount); }
	bool Dumping(long long draw) { return GSConfig.ShouldDump(draw, FrameNumber()); }
} // namespace

// Images are written by GSTexture::Save, which always writes PNG: the names say so.
void GSRendererHW::DumpBeforeDraw(const GSTextureCache::Source* src, const GSTextureCache::Target* rt, const GSTextureCache::Target* ds,
	GSTexture* temp_z)
{
	const long long n = DrawNumber(), f = FrameNumber();
	if (!Dumping(n))
		return;
	if (GSConfig.SaveTexture && src && src->texture)
	{
		const GIFRegTEX0& TEX0 = cached_ctx.TEX0;
		const GIFRegCLAMP& CLAMP = cached_ctx.CLAMP;
		const bool fromTarget = src->from_target != nullptr;
		const u32 base = fromTarget ? static_cast<u32>(src->from_target->TEX0.TBP0) : static_cast<u32>(src->TEX0.TBP0);
		src->texture->Save(GetDrawDumpPath("%05lld_f%05lld_itex_%s_%05x(%05x)_%s_%d%d_%02x_%02x_%02x_%02x.png", n, f, fromTarget ? "tgt" : "gs",
			static_cast<u32>(TEX0.TBP0), base, GSUtil::GetPSMName(TEX0.PSM), static_cast<int>(CLAMP.WMS), static_cast<int>(CLAMP.WMT),
			static_cast<u32>(CLAMP.MINU), static_cast<u32>(CLAMP.MAXU), static_cast<u32>(CLAMP.MINV), static_cast<u32>(CLAMP.MAXV)));
		if (src->palette_texture)
			src->palette_texture->Save(
				GetDrawDumpPath("%05lld_f%05lld_itpx_%05x_%s.png", n, f, static_cast<u32>(TEX0.CBP), GSUtil::GetPSMName(TEX0.CPSM)));
	}
	if (GSConfig.SaveRT && rt && rt->texture)
		rt->texture->Save(GetDrawDumpPath("%05lld_f%05lld_rt0_%05x_(%05x)_%s.png", n, f, static_cast<u32>(cached_ctx.FRAME.FBP) * 32,
			static_cast<u32>(rt->TEX0.TBP0), GSUtil::GetPSMName(cached_ctx.FRAME.PSM)));
	if (GSConfig.SaveDepth && ds)
	{
		GSTexture* t = temp_z ? temp_z : ds->texture;
		if (t)
			t->Save(GetDrawDumpPath("%05lld_f%05lld_rz0_%05x_(%05x)_%s.png", n, f, static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32,
				static_cast<u32>(ds->TEX0.TBP0), GSUtil::GetPSMName(cached_ctx.ZBUF.PSM)));
	}
}

void GSRendererHW::DumpDrawRecord()
{
	const long long n = DrawNumber();
	if (GSConfig.SaveInfo && Dumping(n))
		GSDevice::DumpDrawConfig(draw_config, GetDrawDumpPath("%05d_hwconfig.txt", static_cast<int>(n)));
}

void GSRendererHW::DumpAfterDraw(const GSTextureCache::Target* rt, const GSTextureCache::Target* ds, GSTexture* temp_z, bool deferred)
{
	const long long n = DrawNumber(), f = FrameNumber();
	if (!Dumping(n))
		return;
	// The dump shows final colours: a pending wrapping-colour texture is resolved
	// first, only for a dump of the target (else the dumps would change the draws).
	if (GSConfig.SaveRT && !deferred && rt && rt->texture && g_gs_device->GetColorClipTexture())
		g_gs_device->ResolveColorClipInto(rt->texture, draw_config.colclip_update_area);
	if (GSConfig.SaveRT && rt && rt->texture && !deferred)
		rt->texture->Save(GetDrawDumpPath("%05lld_f%05lld_rt1_%05x_(%05x)_%s.png", n, f, static_cast<u32>(cached_ctx.FRAME.FBP) * 32,
			static_cast<u32>(rt->TEX0.TBP0), GSUtil::GetPSMName(cached_ctx.FRAME.PSM)));
	if (GSConfig.SaveDepth && ds)
	{
		GSTexture* t = temp_z ? temp_z : ds->texture;
		if (t)
			t->Save(GetDrawDumpPath("%05lld_f%05lld_rz1_%05x_%s.png", n, f, static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32,
				GSUtil::GetPSMName(cached_ctx.ZBUF.PSM)));
	}
}

void GSRendererHW::DumpSplitShuffleEnd(const GSTextureCache::Target* deferred_rt, u32 start_fbp, u64 held_draw)
{
	// Numbered as the draw held back, whatever ends the split.
	const long long n = static_cast<long long>(held_draw), f = FrameNumber();
	if (!GSConfig.SaveRT || !deferred_rt || !deferred_rt->texture || !Dumping(n))
		return;
	deferred_rt->texture->Save(GetDrawDumpPath("%05lld_f%05lld_rt1_%05x_(%05x)_%s.png", n, f, start_fbp, static_cast<u32>(deferred_rt->TEX0.TBP0),
		GSUtil::GetPSMName(cached_ctx.FRAME.PSM)));
}
