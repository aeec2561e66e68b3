// The hardware renderer object: construction, settings and the short
// virtual operations.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/GSRendererHWRegistration.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacements.h"
#include "GS/Renderers/Common/GS.h"

#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "common/VectorIsa.h"

#include <fmt/format.h>

#include <algorithm>

namespace
{
	const void* s_texture_cache_owner = nullptr;
} // namespace

void GSRegisterRendererHW()
{
	GSSetHardwareRenderer({[] { return std::make_unique<GSRendererHW>(); }, &GSTextureReplacements::Shutdown, &GSTextureReplacements::UpdateConfig});
}

GSRendererHW::GSRendererHW()
{
	PopulateForIsaLevel(DetectVectorIsaLevel());
	mipmap = GSConfig.HardwareMipmapping;
	UpdateSettings(GSConfig);
	AdoptTextureCache(this);
	GSTextureReplacements::Initialize();
	if (batchSizes.capacity() < 2048)
		batchSizes.reserve(2048);
	draw_config = GSDrawConfig();
	draw_config.cb_ps = &cb_ps;
}

GSRendererHW::~GSRendererHW()
{
	// The held-back targets live in this renderer's cache only.
	if (s_texture_cache_owner == this)
	{
		EndSplitShuffle(false);
		ResolveHeldColorClip();
	}
	ReleaseTextureCache(this);
}

void GSRendererHW::AdoptTextureCache(const void* owner)
{
	// The old cache goes first, while the global still names it, so the
	// textures it returns are counted against it.
	delete g_texture_cache;
	g_texture_cache = nullptr;
	new GSTextureCache(GSTextureCache::Settings::FromOptions(GSConfig));
	s_texture_cache_owner = owner;
}

void GSRendererHW::ReleaseTextureCache(const void* owner)
{
	if (s_texture_cache_owner != owner)
		return;
	GSTextureCache* tc = g_texture_cache;
	g_texture_cache = nullptr;
	delete tc;
	s_texture_cache_owner = nullptr;
}

void GSRendererHW::Reset(bool hardwareReset)
{
	// What was sent before the reset is drawn before the targets are read back and dropped.
	Flush(RESET);
	EndSplitShuffle(false);
	ResolveHeldColorClip();
	if (!hardwareReset)
		g_texture_cache->ReadbackAll();
	g_texture_cache->RemoveAll(true, true, true);
	GSRenderer::Reset(hardwareReset);
}

void GSRendererHW::PurgeTextureCache(bool sources, bool targets, bool hashCache)
{
	EndSplitShuffle(false);
	ResolveHeldColorClip();
	g_texture_cache->RemoveAll(sources, targets, hashCache);
}

void GSRendererHW::ReadbackTextureCache()
{
	EndSplitShuffle(false);
	FlushSplitClear();
	ResolveHeldColorClip();
	g_texture_cache->ReadbackAll();
}

void GSRendererHW::Destroy()
{
	EndSplitShuffle(false);
	ResolveHeldColorClip();
	g_texture_cache->RemoveAll(true, true, true);
	GSRenderer::Destroy();
}

std::vector<GSRect> GSRendererHW::SplitWrappedRect(const GSRect& r)
{
	constexpr int kWrap = 2048;
	const bool wx = r.right > kWrap, wy = r.bottom > kWrap;
	if (!wx && !wy)
		return {r};
	const GSRect clipped = {r.left, r.top, std::min(r.right, kWrap), std::min(r.bottom, kWrap)};
	GSRect wrapped = clipped;
	if (wy)
	{
		wrapped.top = 0;
		wrapped.bottom = r.bottom - kWrap;
	}
	if (wx)
	{
		wrapped.left = 0;
		wrapped.right = r.right - kWrap;
	}
	return {clipped, wrapped};
}

void GSRendererHW::InvalidateVideoMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r)
{
	// The upload comes after the draw held back for a split shuffle it overwrites.
	for (const GSRect& part : SplitWrappedRect(r))
		if (SplitShuffleTouches(static_cast<u32>(BITBLTBUF.DBP), static_cast<u32>(BITBLTBUF.DBW), static_cast<u32>(BITBLTBUF.DPSM), part))
			EndSplitShuffle(false);
	// Memory traffic and the frame's end do not wait for the rest of a split clear, nor for wrapped sums.
	FlushSplitClear();
	for (const GSRect& part : SplitWrappedRect(r))
		ResolveHeldColorClip(&part, static_cast<u32>(BITBLTBUF.DBP), static_cast<u32>(BITBLTBUF.DBW), static_cast<u32>(BITBLTBUF.DPSM));
	const GSOffset off(static_cast<u32>(BITBLTBUF.DBP), static_cast<u32>(BITBLTBUF.DBW), static_cast<u32>(BITBLTBUF.DPSM));
	for (const GSRect& part : SplitWrappedRect(r))
		g_texture_cache->InvalidateVideoMem(off, part, true);
}

void GSRendererHW::InvalidateLocalMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r, bool clut)
{
	// A read of what the draw held back for a split shuffle writes must see it.
	if (SplitShuffleTouches(static_cast<u32>(BITBLTBUF.SBP), static_cast<u32>(BITBLTBUF.SBW), static_cast<u32>(BITBLTBUF.SPSM), r))
		EndSplitShuffle(false);
	// Memory traffic and the frame's end do not wait for the rest of a split clear, nor for wrapped sums.
	FlushSplitClear();
	ResolveHeldColorClip(&r, static_cast<u32>(BITBLTBUF.SBP), static_cast<u32>(BITBLTBUF.SBW), static_cast<u32>(BITBLTBUF.SPSM));
	if (clut)
		return;
	const GSOffset off(static_cast<u32>(BITBLTBUF.SBP), static_cast<u32>(BITBLTBUF.SBW), static_cast<u32>(BITBLTBUF.SPSM));
	for (auto it = transfers.rbegin(); it != transfers.rend(); ++it)
	{
		// The host has just uploaded exactly this area: local memory already holds it.
		if (it->drawNumber == gsDrawNumber && it->blit.DBP == BITBLTBUF.SBP && it->blit.DPSM == BITBLTBUF.SPSM && it->rect == r)
		{
			g_texture_cache->InvalidateVideoMem(off, r, true);
			return;
		}
	}
	g_texture_cache->InvalidateLocalMem(off, r, BITBLTBUF.SBP == BITBLTBUF.DBP && env.TRXDIR.XDIR == 2);
}

GSTexture* GSRendererHW::LookupPaletteTexture(u32 CBP, u32 CPSM, u32 CBW, GSIntPair& offset, float& scale, const GSIntPair& size)
{
	return g_texture_cache->LookupPaletteTarget(CBP, CPSM, CBW, offset, scale, size);
}

void GSRendererHW::Move()
{
	{
		// The move reads or overwrites what the draw held back for a split shuffle writes: it is drawn first.
		const GIFRegBITBLTBUF& b = env.BITBLTBUF;
		const GIFRegTRXPOS& p = env.TRXPOS;
		const int w = static_cast<int>(env.TRXREG.RRW), h = static_cast<int>(env.TRXREG.RRH);
		const GSRect sr{static_cast<int>(p.SSAX), static_cast<int>(p.SSAY), static_cast<int>(p.SSAX) + w, static_cast<int>(p.SSAY) + h};
		const GSRect dr{static_cast<int>(p.DSAX), static_cast<int>(p.DSAY), static_cast<int>(p.DSAX) + w, static_cast<int>(p.DSAY) + h};
		if (SplitShuffleTouches(static_cast<u32>(b.SBP), static_cast<u32>(b.SBW), static_cast<u32>(b.SPSM), sr) ||
			SplitShuffleTouches(static_cast<u32>(b.DBP), static_cast<u32>(b.DBW), static_cast<u32>(b.DPSM), dr))
			EndSplitShuffle(false);
		// So are wrapped sums it reads or overwrites.
		ResolveHeldColorClip(&sr, static_cast<u32>(b.SBP), static_cast<u32>(b.SBW), static_cast<u32>(b.SPSM));
		ResolveHeldColorClip(&dr, static_cast<u32>(b.DBP), static_cast<u32>(b.DBW), static_cast<u32>(b.DPSM));
	}
	// Memory traffic and the frame's end do not wait for the rest of a split clear.
	FlushSplitClear();
	if (move_hook && move_hook(*this))
		return;
	if (env.TRXDIR.XDIR == 3)
		return;
	const GIFRegBITBLTBUF& b = env.BITBLTBUF;
	const GIFRegTRXPOS& p = env.TRXPOS;
	const int w = static_cast<int>(env.TRXREG.RRW), h = static_cast<int>(env.TRXREG.RRH);
	if (!g_texture_cache->Move({.SBP = static_cast<u32>(b.SBP), .SBW = static_cast<u32>(b.SBW), .SPSM = static_cast<u32>(b.SPSM),
			.sx = static_cast<int>(p.SSAX), .sy = static_cast<int>(p.SSAY), .DBP = static_cast<u32>(b.DBP), .DBW = static_cast<u32>(b.DBW),
			.DPSM = static_cast<u32>(b.DPSM), .dx = static_cast<int>(p.DSAX), .dy = static_cast<int>(p.DSAY), .w = w, .h = h}))
	{
		GSState::Move();
		return;
	}
	// Done on the GPU: local memory does not hold the result, which the record says.
	const GSRect rect = {static_cast<int>(p.DSAX), static_cast<int>(p.DSAY), static_cast<int>(p.DSAX) + w, static_cast<int>(p.DSAY) + h};
	if (!transfers.empty() && transfers.back().type == 1 && transfers.back().blit.DBP == b.DBP)
	{
		GSUploadRect& last = transfers.back();
		last.rect = GSUtil::RectUnion(last.rect, rect);
		last.drawNumber = gsDrawNumber;
		last.noPicture = true;
	}
	else
	{
		GSUploadRect u;
		u.blit = b;
		u.drawNumber = gsDrawNumber;
		u.rect = rect;
		u.type = 1;
		u.noPicture = true;
		transfers.push_back(u);
	}
	env.TRXDIR.XDIR = 3;
}

u8 GSRendererHW::GetTexturePreloadLevel() const
{
	if (preload_override >= 0 && GSConfig.TexturePreloadLevel == preload_overridden_setting)
		return static_cast<u8>(preload_override);
	return GSConfig.TexturePreloadLevel;
}

void GSRendererHW::VSync(u32 field, bool registers_written, bool idle_frame)
{
	// A split shuffle ending the frame is drawn in it.
	EndSplitShuffle(false);
	// Memory traffic and the frame's end do not wait for the rest of a split clear, nor for wrapped sums.
	FlushSplitClear();
	ResolveHeldColorClip();
	if (GSConfig.LoadTextureReplacements)
		GSTextureReplacements::ProcessAsyncLoadedTextures();
	if (!idle_frame)
	{
		if (gsDrawNumber - gsLastTransferDraw >= 5)
		{
			transfers.clear();
		}
		else
		{
			size_t keep = 0;
			for (size_t i = transfers.size(); i-- > 0;)
			{
				if (transfers[i].drawNumber + 50 < gsDrawNumber)
				{
					keep = i;
					break;
				}
			}
			transfers.erase(transfers.begin(), transfers.begin() + static_cast<std::ptrdiff_t>(keep));
		}
		g_texture_cache->IncAge();
	}

	// A user who changes the setting takes the override back.
	if (preload_override >= 0 && GSConfig.TexturePreloadLevel != preload_overridden_setting)
		preload_override = -1;
	if (g_texture_cache->hash_cache_memory_usage > HashCacheBudget)
	{
		const float mb = static_cast<float>(g_texture_cache->hash_cache_memory_usage) * 0x1p-20f;
		const std::string text = fmt::format(fmt::runtime(EmuHost::TranslateString("GS", "Hash cache has used {:.2f} MB of VRAM, disabling.")), mb);
		EmuHost::AddKeyedOSDMessage("HashCacheOverflow", text, 15.0f);
		g_texture_cache->RemoveAll(true, false, true);
		g_gs_device->PurgePool();
		// Kept beside the settings rather than in them: a settings update
		// would restore the level and the cache would fill and overflow again.
		preload_override = 1;
		preload_overridden_setting = GSConfig.TexturePreloadLevel;
	}
	// The cache preloads by the level in force, the override's while it holds.
	if (s_texture_cache_owner == this)
		g_texture_cache->settings.TexturePreloadLevel = GetTexturePreloadLevel();

	skip_count = 0;
	skip_offset = 0;
	GSRenderer::VSync(field, registers_written, idle_frame);
}

void GSRendererHW::PopulateForIsaLevel(int level)
{
	switch (level)
	{
		case 2: isa_avx2::PopulateVertexTraceFindMinMax(vertexTrace); break;
		case 1: isa_avx::PopulateVertexTraceFindMinMax(vertexTrace); break;
		default: isa_sse4::PopulateVertexTraceFindMinMax(vertexTrace); break;
	}
	// The software pipeline generates code for the level chosen at start-up and no higher.
	switch (level >= 0 && level <= 2 ? std::min(level, GetGSProcessorFeatures().vectorIsa) : 0)
	{
		case 2: isa_avx2::PopulateSwPrimRender(*this); break;
		case 1: isa_avx::PopulateSwPrimRender(*this); break;
		default: isa_sse4::PopulateSwPrimRender(*this); break;
	}
}

void GSRendererHW::UpdateSettings(const GSOptions& old)
{
	if (&old != &GSConfig)
		GSState::UpdateSettings(old);
	mipmap = GSConfig.HardwareMipmapping;
	tc_offset_x = -static_cast<float>(std::max(GSConfig.TextureOffsetX, 0)) / 1000.0f;
	tc_offset_y = -static_cast<float>(std::max(GSConfig.TextureOffsetY, 0)) / 1000.0f;
	tc_offset_enabled = tc_offset_x < 0.0f || tc_offset_y < 0.0f;
	if (g_texture_cache && s_texture_cache_owner == this)
	{
		g_texture_cache->settings = GSTextureCache::Settings::FromOptions(GSConfig);
		g_texture_cache->settings.TexturePreloadLevel = GetTexturePreloadLevel();
	}
}

bool GSRendererHW::IsCoverageAlphaSupported()
{
	return UsesCoverageAlpha() && IsDrawWritingFrame() && g_gs_device && g_gs_device->Features().coverage_alpha;
}

bool GSRendererHW::IsUpscaling()
{
	return !(GSConfig.UpscaleMultiplier == 1.0f);
}

float GSRendererHW::GetUpscaleMultiplier()
{
	return GSConfig.UpscaleMultiplier;
}

float GSRendererHW::GetTextureScaleFactor()
{
	return GetUpscaleMultiplier();
}

bool GSRendererHW::BarrierFeatures() const
{
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	return f.texture_barrier || f.multidraw_fb_copy;
}

u8 GSRendererHW::FrameColourMask() const
{
	const u32 fm = GSUtil::GetFrameChannelMask(cached_ctx.FRAME.PSM, cached_ctx.FRAME.FBMSK);
	return static_cast<u8>(fm & 0xF);
}
