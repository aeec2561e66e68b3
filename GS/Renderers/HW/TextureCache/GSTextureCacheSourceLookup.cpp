// The creation of sources, and which cached source or target stands for a texture a draw reads.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/Clut/GSClut.h"
#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/GSRendererHW.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace GSTextureCacheInternal;

namespace
{
	// A colour texture over a depth target at its base and width, whose
	// format places a page's blocks elsewhere: the texture's area the
	// target's valid pixels cover. Empty when the target cannot stand for it
	// (another base, width or pixel size, channels the depth holds none of).
	GSRect DepthAsColourArea(const GSTextureCache::Target& t, const GIFRegTEX0& TEX0)
	{
		const u32 psm = static_cast<u32>(TEX0.PSM), tpsm = static_cast<u32>(t.TEX0.PSM);
		if (t.type != GSTextureCache::DepthStencil || Psm(psm).isDepth || GSUtil::HasSameSwizzleBits(psm, tpsm) ||
			t.TEX0.TBP0 != TEX0.TBP0 || Bw(static_cast<u32>(t.TEX0.TBW)) != Bw(static_cast<u32>(TEX0.TBW)) ||
			Psm(psm).bitsPerPixel != Psm(tpsm).bitsPerPixel || (GSUtil::GetChannelMask(psm) & ~GSUtil::GetChannelMask(tpsm)) != 0)
			return {0, 0, 0, 0};
		// The valid rectangle may reach past the target's own size, so it is cut to that first.
		// The result is in texels of the shared base, with no offset: a 512x256 texture over a
		// 640x224 valid area gives 512x224.
		const GSRect v = Clip(t.valid_rect, GSRect{0, 0, t.unscaled_size.x, t.unscaled_size.y});
		return Clip(GSRect{0, 0, 1 << TEX0.TW, 1 << TEX0.TH}, v);
	}

	// The depth target's blocks drawn where the colour texture's format reads them; none when some block has no source.
	std::vector<MultiStretchRect> DepthAsColourBlocks(const GSTextureCache::Target& t, const GIFRegTEX0& TEX0, float scale)
	{
		const GSRect to = DepthAsColourArea(t, TEX0);
		if (to.empty())
			return {};
		// Base and width stay the target's, which DepthAsColourArea has just found equal to the
		// texture's. The format alone changes, so the same addresses are laid out as the texture
		// reads them.
		GIFRegTEX0 as_read = t.TEX0;
		as_read.PSM = TEX0.PSM;
		return BlocksAtTheirAddresses(t, Clip(t.valid_rect, GSRect{0, 0, t.unscaled_size.x, t.unscaled_size.y}), as_read, to, scale);
	}
	// What a source made from target t knows of the alpha it samples.
	void TakeTargetAlpha(GSTextureCache::Source* s, const GSTextureCache::Target* t, const GIFRegTEXA& TEXA, u32 psm)
	{
		s->alpha_known = true;
		// Texels of 24 bits carry no alpha of their own: the GS gives them TA0, or 0 for a black
		// texel when AEM is set. The target's own alpha range therefore plays no part.
		if (Psm(psm).transferBitsPerPixel == 24 || psm == PSMCT24 || psm == PSMZ24)
		{
			s->alpha_min = TEXA.AEM ? 0 : static_cast<u8>(TEXA.TA0);
			s->alpha_max = static_cast<u8>(TEXA.TA0);
			return;
		}
		// The target keeps its range as integers, so it is clamped before it is narrowed to bytes.
		// This is the final answer for 32-bit data; the one-bit case below replaces it.
		s->alpha_min = static_cast<u8>(std::clamp(t->alpha_min, 0, 255));
		s->alpha_max = static_cast<u8>(std::clamp(t->alpha_max, 0, 255));
		if (!t->has_32bit_data)
		{
			const u8 ta0 = static_cast<u8>(TEXA.TA0), ta1 = static_cast<u8>(TEXA.TA1);
			if (TEXA.AEM)
				s->alpha_min = 0;
			// Without 32-bit data the alpha is a single bit that selects TA0 or TA1. Bounds that
			// differ in bit 0x80, such as 0x00 and 0x80, mean both may occur, so the range spans
			// both registers.
			if ((t->alpha_min ^ t->alpha_max) & 0x80)
			{
				s->alpha_min = TEXA.AEM ? 0 : std::min(ta0, ta1);
				s->alpha_max = std::max(ta0, ta1);
			}
			else
			{
				// Both bounds lie on the same side of 0x80, so one register serves the whole
				// target: 0x80 to 0x80 selects TA1, 0x00 to 0x00 selects TA0. AEM still allows 0
				// as the lower bound.
				const u8 v = (t->alpha_max & 0x80) ? ta1 : ta0;
				s->alpha_max = v;
				s->alpha_min = TEXA.AEM ? 0 : v;
			}
		}
	}

	void UpdateIfDirty(GSTextureCache::Target* t, const GSRect& r)
	{
		// Pending uploads that do not touch r are left queued for a later use of the target, which
		// spares the work now.
		if (!t->dirty.empty() && Meets(t->dirty.GetTotalRect(PsmWord(static_cast<u32>(t->TEX0.PSM)), t->unscaled_size.x, t->unscaled_size.y), r))
			t->Update();
	}

	void TakeTargetFields(GSTextureCache::Source* s, GSTextureCache::Target* t)
	{
		s->from_targets = true;
		s->from_target = t;
		// A copy of the layout at this moment. LookupSource later uses it to tell whether a cached
		// 16-bit source was made from a 32-bit target.
		s->from_target_TEX0 = t->TEX0;
		s->valid_rect = t->valid_rect;
		s->end_block = t->end_block;
	}
} // namespace

// ---- Source creation ----

GSTextureCache::Source* GSTextureCache::CreateSource(const SourceOrigin& o)
{

	const auto& [TEX0, TEXA, CLAMP, dst, x_offset, y_offset, lod, read_rect, gpu_clut, region, force_temporary] = o;
	// The working copy of the request. The helpers below read the derived size, levels and shuffle
	// state from it, and write force_temporary back into it to tell this method where the source
	// must be kept.
	NewSource ns(o);
	ns.psm = static_cast<u32>(TEX0.PSM);
	ns.hw = HW();
	// Owned by this method until it becomes the temporary source or enters source_map. A helper
	// that fails leaves it to be deleted here.
	Source* s = new Source(TEX0, TEXA);

	ns.tw = 1 << TEX0.TW;
	ns.th = 1 << TEX0.TH;
	// A region reaching past the power-of-two size sets the size by its own extent: 100 to 700
	// over a 256-wide texture gives 600.
	if (static_cast<int>(region.GetMaxX()) > ns.tw)
		ns.tw = static_cast<int>(region.GetMaxX() - region.GetMinX());
	if (static_cast<int>(region.GetMaxY()) > ns.th)
		ns.th = static_cast<int>(region.GetMaxY() - region.GetMinY());
	// Over a target the size may not fall below the power of two. A region of 300 to 400 on a
	// 256-wide texture gives 100 above, and is raised to 256 again here.
	if (dst)
	{
		ns.tw = std::max(ns.tw, 1 << TEX0.TW);
		ns.th = std::max(ns.th, 1 << TEX0.TH);
	}
	// The levels asked for, both ends included, are capped by what the size allows: a range of 0
	// to 3 asks for four. With hardware mipmapping off the count is passed on as -1.
	if (lod)
		ns.levels = settings.HardwareMipmapping ? std::min(GSDevice::GetMipmapLevelsForSize(ns.tw, ns.th), lod->y - lod->x + 1) : -1;
	if (lod)
		s->lod = *lod;
	ns.shuffle = dst && ns.psm == PSMT8 && ns.hw && ns.hw->TestChannelShuffle(dst);

	bool made = true;
	// There are three ways to get a texture: from local memory without a target, by copying,
	// converting or sharing the target's when the texture starts at its origin or holds 8-bit
	// indices, and otherwise by sampling the target at an offset. A channel shuffle takes the last
	// way even at offset zero.
	if (!dst)
		made = LoadSourceFromLocalMemory(s, ns);
	else if (!ns.shuffle && ((x_offset == 0 && y_offset == 0) || ns.psm == PSMT8))
		made = CopyTargetIntoSource(s, ns);
	else
		SampleTargetInPlace(s, ns);
	// The source has not been put in any list yet, so deleting it is enough.
	if (!made)
	{
		delete s;
		return nullptr;
	}

	// Read after the helpers ran, since each of them may have set it. A temporary source stays out
	// of source_map, so the page search in FindCachedSource cannot return it to a later draw, and
	// the previous one is dropped before the slot is taken.
	if (ns.force_temporary)
	{
		InvalidateTemporarySource();
		temporary_source = s;
		return s;
	}
	// The pages must be worked out before Add files the source under them. SetSourceRegion keeps
	// the same order when it files a source again.
	s->SetPages();
	source_map.Add(s);
	return s;
}

// Finds or creates a texture for the area but does not read the pixels itself: for LookupSource
// that happens in FinishFoundSource, whose last step is Update. Returns false when the texture
// cannot be allocated.
bool GSTextureCache::LoadSourceFromLocalMemory(Source* s, NewSource& ns)
{
	const GIFRegTEX0& TEX0 = ns.TEX0;
	const u32 psm = ns.psm;
	const GSPsmInfo& info = Psm(psm);
	GSRendererHW* hw = ns.hw;
	SourceRegion region = AlignRegionToLevels(ns.region, TEX0, ns.lod);
	bool temporary = ns.force_temporary;
	if (!ns.force_temporary && hw)
	{
		const u32 tbp = static_cast<u32>(TEX0.TBP0);
		const GSRendererHW::CachedContext& c = hw->cached_ctx;
		// A mask of 15 means the format reads all four channels. Frame and depth bases count pages
		// while TBP0 counts blocks, hence the factor of 32: page 70 is block 2240. Targets at the
		// base of the current frame or depth buffer are left alone, since the draw is using them.
		if (GSUtil::GetChannelMask(psm) == 15 && tbp != static_cast<u32>(c.FRAME.FBP) * 32 && tbp != static_cast<u32>(c.ZBUF.ZBP) * 32)
		{
			InvalidateTargetsOfTypeAtBP(RenderTarget, tbp, psm, static_cast<u32>(c.FRAME.FBMSK), true);
			InvalidateTargetsOfTypeAtBP(DepthStencil, tbp, psm, static_cast<u32>(c.FRAME.FBMSK), true);
		}
		// A texture that the same draw overwrites would be out of date as soon as the draw is
		// done, so it is not kept in the cache.
		temporary = hw->IsTBPFrameOrZ(tbp, true) && hw->IsTextureWrittenByDraw();
	}

	int tw = ns.tw, th = ns.th;
	const GSRect* read_rect = ns.read_rect;
	// Looks for a smaller texture than the registers declare. This needs clamping on both axes, as
	// a repeating texture could reach texels past the read, and a read that fits the declared
	// size. A region, a temporary source or an empty upload list rules it out.
	if (!region.HasEither() && !temporary && !temporary_source && ns.CLAMP.WMS == 1 && ns.CLAMP.WMT == 1 && read_rect && read_rect->right <= tw &&
		read_rect->bottom <= th && g_gs_renderer && !g_gs_renderer->transfers.empty())
	{
		const std::vector<GSUploadRect>& tr = g_gs_renderer->transfers;
		const u64 newest = tr.back().drawNumber;
		// Goes from the newest upload backwards and stops at the first one more than ten draw
		// numbers old. The first upload with the same base, width and format settles the matter,
		// whether or not it makes the texture smaller.
		for (auto it = tr.rbegin(); it != tr.rend() && it->drawNumber + 10 >= newest; ++it)
		{
			if (it->blit.DBP != TEX0.TBP0 || it->blit.DBW != TEX0.TBW || it->blit.DPSM != TEX0.PSM)
				continue;
			const int pw = info.pageSize.x, ph = info.pageSize.y;
			// The read is rounded up to whole pages, widened to the upload and capped at the
			// declared size. With 64-texel pages, a read to 200 gives 256, an upload reaching 320
			// raises that to 320, and a 512-wide texture leaves it there.
			const int w = std::min(std::max((read_rect->right + pw - 1) / pw * pw, it->rect.right), tw);
			const int h = std::min(std::max((read_rect->bottom + ph - 1) / ph * ph, it->rect.bottom), th);
			// Both axes must shrink, otherwise the full size is kept. FindCachedSource later
			// accepts such a source for a clamped read that fits inside it, so a read past this
			// region makes a new source.
			if (w != tw && h != th)
			{
				region.SetX(0, static_cast<u32>(w));
				region.SetY(0, static_cast<u32>(h));
			}
			break;
		}
	}

	// With this set the texture keeps raw 8-bit indices and the palette is attached beside it. A
	// palette that already lives in a GPU texture forces it whatever the setting says, because
	// there is then a palette to attach and not one to bake in.
	bool paltex = (settings.PaletteConversionOnGPU && info.paletteSize != 0) || ns.gpu_clut;
	// With a region the texture holds that part alone, so a region of 128 to 384 makes a texture
	// 256 wide.
	if (region.HasX())
		tw = static_cast<int>(region.GetMaxX() - region.GetMinX());
	if (region.HasY())
		th = static_cast<int>(region.GetMaxY() - region.GetMinY());
	s->region = region;
	s->unscaled_size = {tw, th};
	s->scale = 1.0f;

	const u32* clut = (info.paletteSize != 0 && g_gs_renderer) ? g_gs_renderer->mem.clut->GetBuffer32() : nullptr;
	// A hit in the hash cache supplies the texture and its alpha range, so neither an allocation
	// nor a memory count is needed. A null entry means this source needs a texture of its own.
	s->hash_cache_entry = LookupHashCache(TEX0, ns.TEXA, paltex, clut, ns.lod, region);
	if (!s->hash_cache_entry)
	{
		s->texture = g_gs_device->CreateTexture(tw, th, ns.levels, paltex ? GSTexture::Format::UNorm8 : GSTexture::Format::Color);
		if (!s->texture)
		{
			if (paltex)
				Log::ErrorFmt("Failed to allocate {}x{} paltex texture", tw, th);
			else
				Log::ErrorFmt("Failed to allocate {}x{} source texture", tw, th);
			return false;
		}
		// Counted for a texture made here and not for one taken from the hash cache, as that one
		// is shared through its entry.
		source_memory_usage += TextureBytes(s->texture);
		if (ns.gpu_clut)
			AttachPaletteToSource(s, ns.gpu_clut);
		else if (info.paletteSize != 0)
			AttachPaletteToSource(s, info.paletteSize, paltex, true);
	}
	else
	{
		s->texture = s->hash_cache_entry->texture;
		s->alpha_min = s->hash_cache_entry->alpha_min;
		s->alpha_max = s->hash_cache_entry->alpha_max;
		s->alpha_known = s->hash_cache_entry->alpha_known;
		if (ns.gpu_clut)
			AttachPaletteToSource(s, ns.gpu_clut);
		else if (info.paletteSize != 0)
			AttachPaletteToSource(s, info.paletteSize, paltex, false);
	}
	// Handed back on success so that CreateSource sees the result of the test on the current draw
	// as well as the caller's wish.
	ns.force_temporary = temporary;
	return true;
}

// Shares the target's texture when its pixels can be sampled as they are, and otherwise has
// ConvertTargetIntoSource draw them into a new one. The choice of shader decides which: COPY means
// that nothing needs converting.
bool GSTextureCache::CopyTargetIntoSource(Source* s, NewSource& ns)
{
	const GIFRegTEX0& TEX0 = ns.TEX0;
	Target* dst = ns.dst;
	const u32 psm = ns.psm;
	const GSPsmInfo& info = Psm(psm);
	const int tw = ns.tw, th = ns.th;
	const u32 tpsm = static_cast<u32>(dst->TEX0.PSM);
	const GSPsmInfo& tinfo = Psm(tpsm);
	const bool indexed = psm == PSMT8;
	ShaderConvert shader;
	if (indexed)
		shader = tinfo.bitsPerPixel == 16 ? ShaderConvert::RGB5A1_TO_8I : ShaderConvert::RGBA_TO_8I;
	else
	{
		switch (dst->texture->GetFormat())
		{
			case GSTexture::Format::Color: shader = ShaderConvert::COPY; break;
			case GSTexture::Format::DepthStencil:
			case GSTexture::Format::Float32: shader = ShaderConvert::DEPTH32_TO_RGBA8; break;
			case GSTexture::Format::PrimID: shader = ShaderConvert::PRIMID_TO_RGBA8; break;
			default: shader = static_cast<ShaderConvert>(255); break;
		}
	}
	// Formats of 8 bits or fewer hold indices, for which the target's alpha depth says nothing.
	if (info.bitsPerPixel > 8)
		s->has_32bit_data = dst->has_32bit_data;
	TakeTargetFields(s, dst);
	s->unscaled_size = {std::min(tw, dst->unscaled_size.x), std::min(th, dst->unscaled_size.y)};
	// Uploads waiting on the read area go into the target before its texture is converted or
	// shared below.
	if (ns.read_rect)
		UpdateIfDirty(dst, *ns.read_rect);
	TakeTargetAlpha(s, dst, ns.TEXA, psm);

	const GSTexture::Size tsize = dst->texture->GetSize();
	int w, h;
	if (indexed)
	{
		// At the same base the index texture takes the texture's size. Elsewhere it covers the
		// whole target: a 32-bit pixel holds four indices, two across and two down, so 640x448
		// becomes 1280x896, while a 16-bit pixel holds two across and gives 1280x448.
		if (dst->TEX0.TBP0 == TEX0.TBP0)
			w = tw, h = th;
		else
		{
			w = dst->unscaled_size.x * 2;
			h = tinfo.bitsPerPixel == 32 ? dst->unscaled_size.y * 2 : dst->unscaled_size.y;
		}
		s->scale = 1.0f;
		// The indices are drawn one to a texel: the texture is sampled at its own size.
		s->unscaled_size = {w, h};
	}
	else
	{
		// Rounded up so that a fractional scale does not lose the last column, then held to the
		// real texture: 255 pixels at a scale of 1.5 give 383.
		w = std::min(static_cast<int>(std::ceil(s->unscaled_size.x * dst->scale)), tsize.x);
		h = std::min(static_cast<int>(std::ceil(s->unscaled_size.y * dst->scale)), tsize.y);
		s->scale = dst->scale;
	}
	const bool half_pixel = dst->TEX0.TBW == TEX0.TBW && tw < 1024;

	if (w <= 0 || h <= 0 || shader != ShaderConvert::COPY)
	{
		if (!ConvertTargetIntoSource(s, ns, shader, w, h))
			return false;
	}
	else
	{
		// Nothing is copied: the source points at the target's texture and is marked as sharing
		// it. Scale and size therefore become those of the whole target, replacing the smaller
		// ones worked out above.
		s->texture = dst->texture;
		s->samples_target_texture = true;
		s->shared_texture = true;
		s->scale = dst->scale;
		s->unscaled_size = dst->unscaled_size;
		s->has_32bit_data = dst->has_32bit_data;
		// A target larger than the texture is limited by a region instead. At scale 2 a 512-wide
		// texture needs 1024 of a 640-wide target's 1280 pixels, so the region becomes 0 to 512,
		// in unscaled pixels.
		if (w != tsize.x)
			s->region.SetX(0, static_cast<u32>(tw));
		if (h != tsize.y)
			s->region.SetY(0, static_cast<u32>(th));
		// The draw also writes to this target, so the source serves this draw alone.
		if (ns.hw && ns.hw->IsTBPFrameOrZ(static_cast<u32>(dst->TEX0.TBP0), false))
			ns.force_temporary = true;
	}
	if (info.paletteSize != 0)
		AttachPaletteToSource(s, info.paletteSize, true, true);
	// Stored on the target and not on the source, so each source made here from the same target
	// replaces the value of the one before. It is zero unless the widths match and the texture is
	// narrower than 1024.
	dst->conversion_offset = half_pixel ? GSRenderer::HalfPixelOffsetAdjust(settings.HalfPixelOffsetMode, settings.UpscaleMultiplier) : 0.0f;
	return true;
}

bool GSTextureCache::ConvertTargetIntoSource(Source* s, NewSource& ns, ShaderConvert shader, int w, int h)
{
	const GIFRegTEX0& TEX0 = ns.TEX0;
	Target* dst = ns.dst;
	const u32 psm = ns.psm;
	const bool indexed = psm == PSMT8;
	// An empty size still succeeds, with a texture of at least 1x1 and nothing drawn into it, so a
	// source that passes this step has a texture.
	const bool empty = w <= 0 || h <= 0;
	// The conversions write colour (indices in red): the copy is a colour target
	// whatever the target is, a depth buffer included.
	s->texture = g_gs_device->CreateTextureOfSize(GSTexture::Type::RenderTarget, GSTexture::Size{std::max(w, 1), std::max(h, 1)}, 1,
		GSTexture::Format::Color, empty);
	if (!s->texture)
	{
		Log::ErrorFmt("Failed to allocate {}x{} texture for target copy to source", w, h);
		return false;
	}
	// Counted with the targets' memory, unlike a texture loaded from local memory, although it
	// belongs to the source.
	target_memory_usage += TextureBytes(s->texture);
	s->shared_texture = false;
	s->samples_target_texture = false;
	if (empty)
		return true;
	if (indexed)
	{
		ConvertTargetToIndices(s, ns);
		return true;
	}
	// Depth read through a colour format: each block goes where the colour format reads its address, converted by the depth's size.
	const std::vector<MultiStretchRect> blocks =
		shader == ShaderConvert::DEPTH32_TO_RGBA8 ? DepthAsColourBlocks(*dst, TEX0, dst->scale) : std::vector<MultiStretchRect>{};
	// An empty list means either that the conversion is not a depth one or that the blocks could
	// not be matched. Both fall through to the single stretch below.
	if (!blocks.empty())
	{
		// The depth format's own bit count is passed along so that the shader suits the depth
		// stored, while the colour format's pixel size decides the output.
		const u32 depth_bits = Psm(static_cast<u32>(dst->TEX0.PSM)).transferBitsPerPixel;
		const ShaderConvertSelector sel =
			SelectConvertShader(dst->texture->GetFormat(), GSTexture::Format::Color, Psm(psm).bitsPerPixel, depth_bits, 15, false);
		g_gs_device->DrawMultiStretchRects(blocks.data(), static_cast<u32>(blocks.size()), s->texture, sel.Shader());
		return true;
	}
	if (shader == ShaderConvert::COPY && dst->alpha_corrected)
		shader = ShaderConvert::RTA_DECORRECTION;
	const GSTexture::Size tsize = dst->texture->GetSize();
	const float fw = static_cast<float>(tsize.x), fh = static_cast<float>(tsize.y);
	// The source rectangle is given in fractions of the texture and the destination in pixels:
	// 1024 of a 1280-wide target is 0.8. Both cover the same number of pixels, so nothing is
	// resized.
	g_gs_device->StretchRectDirect(dst->texture, GSVector4{0.0f, 0.0f, w / fw, h / fh}, s->texture,
		GSVector4{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)}, ShaderConvertSelector(shader, 15), false);
	return true;
}

void GSTextureCache::ConvertTargetToIndices(Source* s, NewSource& ns)
{
	const GIFRegTEX0& TEX0 = ns.TEX0;
	Target* dst = ns.dst;
	const u32 psm = ns.psm, tpsm = static_cast<u32>(dst->TEX0.PSM);
	const int tw = ns.tw, th = ns.th, x_offset = ns.x_offset, y_offset = ns.y_offset;
	// The alpha byte supplies some of the indices, so a target whose alpha is stored corrected
	// must be put back first or those indices would come out wrong.
	dst->RTADecorrect();
	// The devices take the index buffer's width in 64-texel units.
	const u32 buffer_width = dst->TEX0.TBP0 == TEX0.TBP0 ? static_cast<u32>(TEX0.TBW) : static_cast<u32>(dst->TEX0.TBW) * 2;
	// At native scale, or when the user asks for native palette draws, the device reads the target
	// directly. An upscaled target is first brought down to native size, since an index cannot be
	// blended with its neighbours.
	if (settings.UserHacks_NativePaletteDraw || dst->scale <= 1.0f)
		g_gs_device->ConvertToIndexedTexture(dst->texture, dst->scale, static_cast<u32>(x_offset), static_cast<u32>(y_offset),
			static_cast<u32>(dst->TEX0.TBW) * 64, tpsm, s->texture, buffer_width, psm);
	else
	{
		GSTexture* tmp = g_gs_device->CreateTextureOfSize(dst->texture->GetType(), GSTexture::Size{dst->unscaled_size.x, dst->unscaled_size.y}, 1,
			dst->texture->GetFormat(), false);
		if (tmp)
		{
			const GSVector4 dr{0.0f, 0.0f, static_cast<float>(dst->unscaled_size.x), static_cast<float>(dst->unscaled_size.y)};
			// Mode 0 is a plain stretch to native size; the other modes filter by the whole-number
			// part of the scale.
			if (settings.DownsampleMode == 0)
				g_gs_device->StretchRectConvert(dst->texture, tmp, dr, false);
			else
				g_gs_device->FilteredDownsampleTexture(dst->texture, tmp, static_cast<u32>(dst->scale), GSVector4{}, dr);
			// The temporary copy is already at native size, so its scale is 1 whatever the
			// target's is. It is recycled once this conversion has been issued.
			g_gs_device->ConvertToIndexedTexture(tmp, 1.0f, static_cast<u32>(x_offset), static_cast<u32>(y_offset),
				static_cast<u32>(dst->TEX0.TBW) * 64, tpsm, s->texture, buffer_width, psm);
			RecycleTexture(tmp);
		}
	}
	// Offsets arrive in target pixels and the region is in indices. At x 64 and y 32 with a
	// 256x256 texture over a 32-bit target, the region is 128 to 384 across and 64 to 320 down;
	// over a 16-bit target the rows are not doubled and it runs from 32 to 288.
	const u32 ry = Psm(tpsm).bitsPerPixel == 32 ? static_cast<u32>(2 * y_offset) : static_cast<u32>(y_offset);
	s->region.SetX(static_cast<u32>(2 * x_offset), static_cast<u32>(2 * x_offset + tw));
	s->region.SetY(ry, ry + static_cast<u32>(th));
	// One target pixel gives two indices across, so half the texture's width is what the target
	// must hold. A 512-wide texture over a target valid to 200 falls short of 256 and is not
	// cached.
	if (!settings.HardwareMipmapping && ns.levels != 1 && (dst->valid_rect.right < tw / 2 || dst->valid_rect.bottom < th / 2))
		ns.force_temporary = true;
}

// Points the source at the target's texture and selects the texture's place in it with a region,
// without a copy. Channel shuffles and textures that begin inside the target end up here.
void GSTextureCache::SampleTargetInPlace(Source* s, NewSource& ns)
{
	Target* dst = ns.dst;
	GSRendererHW* hw = ns.hw;
	const int tw = ns.tw, th = ns.th, x_offset = ns.x_offset, y_offset = ns.y_offset;
	UpdateIfDirty(dst, GSRect{x_offset, y_offset, x_offset + tw, y_offset + th});
	// A shuffle that reads the current frame or depth buffer keeps the whole target, without a
	// region. Otherwise a 128-wide texture at offset 64 gets 64 to 192, and one at offset -64
	// whose region ends at 256 gets 0 to 192.
	if (!(hw && hw->IsTBPFrameOrZ(static_cast<u32>(ns.TEX0.TBP0), false) && ns.shuffle))
	{
		// A texture starting left of or above the target keeps only the part inside it.
		s->region.SetX(static_cast<u32>(std::max(x_offset, 0)),
			static_cast<u32>(std::max(x_offset + (x_offset < 0 ? static_cast<int>(ns.region.GetMaxX()) : tw), 0)));
		s->region.SetY(static_cast<u32>(std::max(y_offset, 0)),
			static_cast<u32>(std::max(y_offset + (y_offset < 0 ? static_cast<int>(ns.region.GetMaxY()) : th), 0)));
	}
	s->samples_target_texture = true;
	s->shared_texture = true;
	s->texture = dst->texture;
	s->unscaled_size = dst->unscaled_size;
	// A shuffle, or a read of a buffer the draw is writing, holds for this draw alone, so the
	// source is kept out of the cache.
	if (ns.shuffle || (hw && hw->IsTBPFrameOrZ(static_cast<u32>(dst->TEX0.TBP0), false)))
		ns.force_temporary = true;
	s->scale = dst->scale;
	TakeTargetFields(s, dst);
	s->has_32bit_data = dst->has_32bit_data;
	TakeTargetAlpha(s, dst, ns.TEXA, ns.psm);
	if (Psm(ns.psm).paletteSize != 0)
		AttachPaletteToSource(s, Psm(ns.psm).paletteSize, true, true);
}

// Builds one texture page by page from the colour targets that hold its pages, with local memory
// filling in when frame preloading is on. Copies are first collected as jobs and then drawn in one
// go. Returns null when there is nothing to draw or the destination cannot be allocated.
GSTextureCache::Source* GSTextureCache::CreateMergedSource(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, SourceRegion region, float scale)
{
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = Psm(psm);
	const int pgw = info.pageSize.x, pgh = info.pageSize.y;
	// Wide enough for the buffer width or the region's right edge, whichever is larger, and
	// rounded up to whole pages: a width of 10 is 640 texels, and a region ending at 700 with
	// 64-texel pages gives 704.
	const int w = (std::max(static_cast<int>(bw) * 64, static_cast<int>(region.GetMaxX())) + pgw - 1) / pgw * pgw;
	const int rh = region.HasY() ? static_cast<int>(region.GetMaxY() - region.GetMinY()) : (1 << TEX0.TH);
	const int h = (rh + pgh - 1) / pgh * pgh;
	const int pages_x = w / pgw, pages_y = h / pgh;
	const int page_count = pages_x * pages_y;
	if (page_count <= 0)
		return nullptr;
	std::vector<bool> done(static_cast<size_t>(page_count), false);
	std::vector<MultiStretchRect> jobs;
	// A page can need two jobs, one from local memory and one from a target.
	jobs.reserve(static_cast<size_t>(page_count) * 2);
	GSTexture* preload = nullptr;
	bool preload_failed = false;
	GSLocalMemory& mem = g_gs_renderer->mem;

	const auto preload_page = [&](const GSRect& pr) -> bool {
		// The texture for local memory is created at the first page that needs it. After one
		// failure it is not tried again, so the error is logged once and not for each page.
		if (!preload && !preload_failed)
		{
			preload = g_gs_device->CreateTexture(w, h, 1, GSTexture::Format::Color);
			if (!preload)
			{
				Log::ErrorFmt("Failed to allocate {}x{} texture for page preloading", w, h);
				preload_failed = true;
			}
		}
		if (!preload)
			return false;
		const GSOffset off(bp, bw, psm);
		GSTexture::GSMap map;
		// The page is written straight into the mapped texture when the device allows it.
		// Otherwise it goes through the shared buffer, at four bytes a texel, and is uploaded from
		// there.
		if (preload->Map(map, &pr))
		{
			info.readTexture(mem, off, pr, map.bits, map.pitch, TEXA);
			preload->Unmap();
		}
		else
		{
			const int pitch = pr.width() * 4;
			info.readTexture(mem, off, pr, s_unswizzle_buffer, pitch, TEXA);
			preload->Update(pr, s_unswizzle_buffer, pitch);
		}
		MultiStretchRect job;
		job.src = preload;
		job.src_rect = GSVector4{static_cast<float>(pr.left) / w, static_cast<float>(pr.top) / h, static_cast<float>(pr.right) / w,
			static_cast<float>(pr.bottom) / h};
		// The destination is in scaled pixels while the preload texture stays at native size, so
		// filtering is needed unless the scale is 1.
		job.dst_rect = GSVector4{pr.left * scale, pr.top * scale, pr.right * scale, pr.bottom * scale};
		job.linear = scale != 1.0f;
		job.wmask = 15;
		jobs.push_back(job);
		return true;
	};

	for (int page = 0; page < page_count; page++)
	{
		if (done[static_cast<size_t>(page)])
			continue;
		const int px = page % pages_x, py = page / pages_x;
		const GSRect prect{px * pgw, py * pgh, (px + 1) * pgw, (py + 1) * pgh};
		// A target covers the page when it starts at or before the page's first block and ends at
		// or after its last one. Unwrapped end addresses keep that comparison right for ranges
		// that pass the end of memory.
		const u32 first = GSLocalMemory::GetStartBlockAddress(bp, bw, psm, prect);
		const u32 last = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, prect);
		bool covered = false;
		FastList<Target*>& list = targets[RenderTarget];
		for (u16 i = list.Begin(); i != list.End() && !covered; i = list.Next(i))
		{
			Target* t = list[i];
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
			if (tbp > first || t->UnwrappedEndBlock() < last || !GSUtil::HasCompatibleBits(tpsm, psm))
				continue;
			covered = true;
			// With equal widths the rest of the row and the rows below come from the same target as one run.
			const bool run = static_cast<u32>(t->TEX0.TBW) == bw;
			int run_pages = 1;
			if (run)
			{
				// The run stops at the first page that is already done or that ends past the
				// target.
				while (page + run_pages < page_count)
				{
					const int q = page + run_pages;
					const GSRect qr{(q % pages_x) * pgw, (q / pages_x) * pgh, (q % pages_x + 1) * pgw, (q / pages_x + 1) * pgh};
					if (done[static_cast<size_t>(q)] || t->UnwrappedEndBlock() < GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, qr))
						break;
					run_pages++;
				}
			}
			for (int k = 0; k < run_pages; k++)
			{
				const int q = page + k;
				const GSRect qr{(q % pages_x) * pgw, (q / pages_x) * pgh, (q % pages_x + 1) * pgw, (q / pages_x + 1) * pgh};
				GSRect in_target;
				// The target starts before the page, so the page's place in it comes from
				// comparing the two page layouts. This is tested with the run's first page and
				// holds for the whole run.
				if (tbp < first)
				{
					LayoutOffsetKey key;
					key.a = {psm, bp, bw, qr};
					key.b = {tpsm, tbp, static_cast<u32>(t->TEX0.TBW), t->valid_rect};
					const LayoutOffset lo = TranslateRectByPageLayout(key);
					// A page that cannot be placed is skipped without being marked. If it is not
					// the first of the run, the outer loop comes to it again and may find another
					// target for it.
					if (!lo.is_valid)
						continue;
					in_target = lo.b2a_offset;
				}
				else
				{
					// The run starts at the target's origin.
					const GSRect rel{qr.left - prect.left, qr.top - prect.top, qr.right - prect.left, qr.bottom - prect.top};
					in_target = Clip(rel, t->valid_rect);
				}
				if (in_target.empty())
					continue;
				// The target holds just part of this page, so the page from local memory is queued
				// as well to supply the rest.
				if (settings.PreloadFrameData && (in_target.width() < pgw || in_target.height() < pgh))
					preload_page(qr);
				const GSTexture::Size ts = t->texture->GetSize();
				MultiStretchRect job;
				job.src = t->texture;
				// Scaled by the target's own factor and divided by its texture size: pixel 64 at
				// scale 2 in a 1280-wide texture is 0.1.
				job.src_rect = GSVector4{in_target.left * t->scale / ts.x, in_target.top * t->scale / ts.y, in_target.right * t->scale / ts.x,
					in_target.bottom * t->scale / ts.y};
				const GSRect dr{qr.left, qr.top, qr.left + in_target.width(), qr.top + in_target.height()};
				job.dst_rect = GSVector4{dr.left * scale, dr.top * scale, dr.right * scale, dr.bottom * scale};
				job.linear = t->scale != scale;
				job.wmask = 15;
				jobs.push_back(job);
				done[static_cast<size_t>(q)] = true;
			}
		}
		if (!covered && settings.PreloadFrameData)
			preload_page(prect);
		// Marked even when nothing covered it, in which case the page keeps what the destination
		// was created with.
		done[static_cast<size_t>(page)] = true;
	}

	if (jobs.empty())
	{
		RecycleTexture(preload);
		return nullptr;
	}
	const int sw = static_cast<int>(std::ceil(w * scale)), sh = static_cast<int>(std::ceil(h * scale));
	GSTexture* tex = g_gs_device->CreateRenderTarget(sw, sh, GSTexture::Format::Color, true);
	if (!tex)
	{
		Log::ErrorFmt("Failed to allocate {}x{} merged dest texture", sw, sh);
		RecycleTexture(preload);
		return nullptr;
	}
	Log::DevWarningFmt("Merged {}", source_memory_usage);
	source_memory_usage += TextureBytes(tex);
	GSDevice::SortMultiStretchRects(jobs.data(), static_cast<u32>(jobs.size()));
	g_gs_device->DrawMultiStretchRects(jobs.data(), static_cast<u32>(jobs.size()), tex, ShaderConvert::COPY);
	RecycleTexture(preload);

	Source* s = new Source(TEX0, TEXA);
	s->unscaled_size = {w, h};
	s->scale = scale;
	s->texture = tex;
	s->end_block = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, GSRect{w - 1, h - 1, w, h});
	// Set without a from_target, because no single target stands behind this source.
	// FindCachedSource then skips its palette, TEXA and region checks, and FinishFoundSource has
	// no target to refresh from.
	s->from_targets = true;
	const GSOffset off(bp, bw, psm);
	// Filed with an explicit area, since the page-rounded size built here can differ from the size
	// the registers declare.
	source_map.Add(s, off, GSRect{0, 0, w, h});
	return s;
}

// ---- Source lookups ----

GSTextureCache::Source* GSTextureCache::LookupSource(bool is_color, const SourceQuery& q)
{

	const auto& [TEX0_in, TEXA, CLAMP, r_in, lod, possible_shuffle, linear, frame, req_color, req_alpha] = q;
	// Local copies, because the shuffle path below halves the rectangle and may change the format.
	GIFRegTEX0 TEX0 = TEX0_in;
	GSRect r = r_in;
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW);
	u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = Psm(psm);
	GSTexture* palette_tex = (info.paletteSize != 0 && g_gs_renderer) ? g_gs_renderer->mem.clut->GetPaletteTexture() : nullptr;
	const u32* clut = g_gs_renderer ? g_gs_renderer->mem.clut->GetBuffer32() : nullptr;

	SourceRegion region = GetTextureRegionFromClamp(TEX0, CLAMP);
	// Above 10 the size would exceed 1024 texels, so such a texture can be used only when a clamp
	// region bounds that axis.
	if ((TEX0.TW > 10 && !region.HasX()) || (TEX0.TH > 10 && !region.HasY()))
		return nullptr;
	const int tw = 1 << TEX0.TW, th = 1 << TEX0.TH;

	// A width over 32 together with an invalid format is not worth searching for: it gets a
	// temporary source from local memory.
	if (bw > 32 && !GSUtil::IsValidPSM(psm))
		return CreateSource({.TEX0 = TEX0, .TEXA = TEXA, .CLAMP = CLAMP, .force_temporary = true});

	const u32 end_of_read = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, r);
	// The region is aligned to the mip levels just as LoadSourceFromLocalMemory does before
	// storing it, so that the two can be compared bit for bit.
	Source* src = FindCachedSource(TEX0, TEXA, CLAMP, r, lod, AlignRegionToLevels(region, TEX0, lod), palette_tex, clut, end_of_read);
	// A 16-bit view standing for a 32-bit target's texels was made for a shuffle: a plain 16-bit
	// read of those pages wants the 16-bit pixels.
	if (src && !possible_shuffle && src->from_target && info.bitsPerPixel == 16 &&
		Psm(static_cast<u32>(src->from_target_TEX0.PSM)).bitsPerPixel == 32 && !Psm(static_cast<u32>(src->from_target_TEX0.PSM)).isDepth)
		src = nullptr;
	// The cached source may carry the region of an earlier draw with another clamp.
	if (src)
		ReplaceRegionForClamp(src, region, tw, th);

	// Both searches report through this structure, and the references below make their results
	// visible here.
	SourceTargetSearch found;
	found.read_rect = r;
	Target*& dst = found.dst;
	int& x_offset = found.x_offset;
	int& y_offset = found.y_offset;
	const bool& merge = found.merge;
	const bool& depth_partly = found.depth_partly;
	const bool& refused_drawn = found.refused_drawn;
	const GSRect& read_rect = found.read_rect;
	if (!src)
	{
		// 4-bit textures take part in the colour search only when conversion through the CPU is
		// enabled, since the search serves them by reading the target back.
		if (psm != PSMT4 || settings.UserHacks_CPUFBConversion)
			SearchColourTargets(found, TEX0, region, r, possible_shuffle, end_of_read);

		// The depth targets are tried when the colour ones gave no target, no merge and no pixels
		// read back.
		if (!dst && !merge && !found.read_back && !settings.UserHacks_DisableDepthSupport && is_color)
		{
			if (Source* s = SearchDepthTargets(found, q))
				return s;
		}

		if (merge)
		{
			src = CreateMergedSource(TEX0, TEXA, region, found.merge_scale);
			if (!src)
				return nullptr;
		}
	}

	if (!src && !dst && refused_drawn)
	{
		// The texture is about to be read from local memory: bring the refused targets' pixels there first.
		InvalidateLocalMem(GSOffset(bp, bw, psm), read_rect, false);
	}

	if (!src)
	{
		if (!dst && possible_shuffle && info.bitsPerPixel == 16)
		{
			// Turns the 16-bit rectangle into 32-bit pixels, which take twice the space. With
			// equal buffer widths up to 14 the rows are halved, so a bottom of 448 becomes 224;
			// otherwise the columns are. The region must follow, or it would no longer match the
			// rectangle.
			const bool vertical = frame.FBW == TEX0.TBW && frame.FBW <= 14;
			if (vertical)
			{
				r.top /= 2;
				r.bottom /= 2;
				if (region.HasY())
					region.SetY(region.GetMinY() / 2, region.GetMaxY() / 2);
			}
			else
			{
				r.left /= 2;
				r.right /= 2;
				if (region.HasX())
					region.SetX(region.GetMinX() / 2, region.GetMaxX() / 2);
			}
			// When the shuffle reads the frame itself, a target is created there with its contents
			// preloaded, and the source is made from that. Anywhere else local memory is read as
			// 32-bit, format 0, to match the halved rectangle.
			if (bp == static_cast<u32>(frame.FBP) * 32)
			{
				GIFRegTEX0 ft = TEX0;
				ft.TBP0 = static_cast<u32>(frame.FBP) * 32;
				// A frame width above 14 is taken as counted in 16-bit pixels, so 20 becomes 10.
				ft.TBW = frame.FBW > 14 ? frame.FBW / 2 : frame.FBW;
				const GSIntPair sz{r.right, r.bottom};
				const float scale = settings.UpscaleMultiplier;
				dst = CreateTarget({.TEX0 = ft, .size = sz, .valid_size = sz, .scale = scale, .type = info.isDepth ? DepthStencil : RenderTarget,
					.preload = true, .preserve_target = possible_shuffle});
			}
			else
				TEX0.PSM = 0;
		}
		// A texture partly under a depth target is made temporary, so the mixture is not found
		// again by a later lookup.
		src = CreateSource({.TEX0 = TEX0, .TEXA = TEXA, .CLAMP = CLAMP, .dst = dst, .x_offset = x_offset, .y_offset = y_offset, .lod = lod,
			.read_rect = &r, .gpu_clut = palette_tex, .region = region, .force_temporary = depth_partly});
		if (!src)
			return nullptr;
	}

	// A clamp region given in texture texels moves into the target's pixels.
	if (dst && src->from_target == dst && src->samples_target_texture)
	{
		// Saved before the clamp moves the region, so that ReplaceRegionForClamp can restore it or
		// apply another clamp. A source found in the cache does not come here, because dst stays
		// null for it.
		src->made_region = src->region;
		src->made_offset = {x_offset, y_offset};
		if (region.HasEither())
			MoveRegionIntoTarget(src, *dst, region, x_offset, y_offset, tw, th);
	}

	FinishFoundSource(src, TEXA, r, palette_tex, clut);
	return src;
}

// The colour targets that may stand for the texture: the one it samples, or, short of its end, a merge of several.
void GSTextureCache::SearchColourTargets(SourceTargetSearch& found, const GIFRegTEX0& TEX0, const SourceRegion&, const GSRect& r,
	bool possible_shuffle, u32 end_of_read)
{
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = Psm(psm);
	Target*& dst = found.dst;
	int& x_offset = found.x_offset;
	int& y_offset = found.y_offset;
	bool& merge = found.merge;
	float& merge_scale = found.merge_scale;
	bool& read_back = found.read_back;
	bool& refused_drawn = found.refused_drawn;
	GSRect& read_rect = found.read_rect;
	// The read range already lies in the region: it is in the texture's own texels.
	GSRect wr = r;
	// The exact read is kept beside the block-aligned one, since both limits count when a target
	// has to grow.
	const GSRect reach = wr;
	wr = BlockAligned(wr, info.blockSize);
	read_rect = wr;
	Target* held = nullptr;
	FastList<Target*>& list = targets[RenderTarget];
	for (u16 i = list.Begin(); i != list.End();)
	{
		// Taken before anything else, because the target at i may be erased in this pass.
		const u16 next = list.Next(i);
		Target* t = list[i];
		const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
		const GSPsmInfo& tinfo = Psm(tpsm);
		// Once a target that falls short of the read is held, those last drawn before it are
		// passed over.
		if (!t->used || !CheckOverlap(tbp, t->UnwrappedEndBlock(), bp, bw, psm, wr) || (held && held->last_draw > t->last_draw))
		{
			i = next;
			continue;
		}
		// A view off the target's block phase is read from local memory: what the target drew goes there first.
		if (!((bp & 31) == (tbp & 31) || (bp & 31) == 0))
		{
			refused_drawn |= !t->drawn_rect.empty();
			i = next;
			continue;
		}
		const u32 drop_mask = GSUtil::GetChannelMask(tpsm);
		// Same base and channels but another page width means the memory has probably been reused
		// with a new layout. That is settled by the uploads below; a target that is already dirty
		// all over is left to the next test.
		if (tbp == bp && GSUtil::GetChannelMask(psm) == drop_mask && !possible_shuffle &&
			!(info.bitsPerPixel == 16 && tinfo.bitsPerPixel == 32) && info.pageSize.x != tinfo.pageSize.x &&
			t->dirty.GetTotalRect(PsmWord(tpsm), t->unscaled_size.x, t->unscaled_size.y) != t->valid_rect && g_gs_renderer)
		{
			const std::vector<GSUploadRect>& tr = g_gs_renderer->transfers;
			bool overwritten = false;
			if (!tr.empty())
			{
				// Just the uploads that share the newest draw number are examined. One of them has
				// to cover the whole read in a compatible format before the target is dropped.
				const u64 last = tr.back().drawNumber;
				for (auto it = tr.rbegin(); it != tr.rend() && it->drawNumber == last; ++it)
				{
					if (it->blit.DBP == bp && GSUtil::HasCompatibleBits(static_cast<u32>(it->blit.DPSM), psm) && it->rect.left <= wr.left &&
						it->rect.top <= wr.top && it->rect.right >= wr.right && it->rect.bottom >= wr.bottom)
					{
						overwritten = true;
						break;
					}
				}
			}
			if (overwritten)
			{
				list.Erase(i);
				DestroyTarget(t);
				i = next;
				continue;
			}
		}
		// With its whole valid area dirty in each of its channels, the target has no pixels newer
		// than local memory, so it is dropped and the texture is read from there.
		if (!t->dirty.empty() && t->dirty.GetDirtyRect(0, PsmWord(tpsm), t->unscaled_size.x > 0 ? GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y} : t->valid_rect, false) == t->valid_rect &&
			t->dirty.GetDirtyChannels() == drop_mask)
		{
			list.Erase(i);
			DestroyTarget(t);
			i = next;
			continue;
		}

		// A 16-bit view twice the width of a 32-bit target, not a shuffle: the
		// 16-bit page layout puts its texels elsewhere than the target's pixels.
		const bool wide_view = info.bitsPerPixel == 16 && tinfo.bitsPerPixel == 32 && !possible_shuffle && tbp == bp &&
		                       bw == static_cast<u32>(t->TEX0.TBW) * 2;
		if ((psm == PSMT4 || (psm == PSMT8H && tinfo.bitsPerPixel == 16) || wide_view) && !t->drawn_rect.empty())
		{
			// Read through local memory: the target's pixels cannot be viewed this way on the GPU.
			t->RTADecorrect();
			// The drawn area is cleared once the pixels have reached local memory. If the read
			// fails it stays, so the pixels are still known to be owed.
			if (ReadTarget(t, t->drawn_rect))
				t->drawn_rect = {0, 0, 0, 0};
			// Ends the search without a target and also keeps LookupSource from trying the depth
			// targets, so the source is made from local memory.
			read_back = true;
			break;
		}

		int ox = 0, oy = 0;
		if (!AcceptTargetForTexture(t, TEX0, wr, possible_shuffle, ox, oy))
		{
			refused_drawn |= !t->drawn_rect.empty();
			i = next;
			continue;
		}
		if (t->twin_holds_rgb)
		{
			FastList<Target*>& zl = targets[DepthStencil];
			for (u16 j = zl.Begin(); j != zl.End(); j = zl.Next(j))
			{
				Target* z = zl[j];
				// The depth target at the same base holds newer colour than this one, so it is
				// copied over before the texture samples it. If the copy fails the flags stay as
				// they are and the next lookup tries again.
				if (z->TEX0.TBP0 == t->TEX0.TBP0 && z->valid_rgb && z->last_draw > t->last_draw)
				{
					if (!CopyRGBFromDepthToColor(t, z))
						Log::DevWarningFmt("Failed to update dst matched texture");
					else
					{
						t->valid_rgb = true;
						t->twin_holds_rgb = false;
					}
					break;
				}
			}
		}
		// Short of the texture's end: the rest may lie in other targets, so it is not grown.
		if (settings.TextureInsideTargetLevel >= 2 && t->UnwrappedEndBlock() < end_of_read)
		{
			// The search goes on with this target held. A later one that covers the read clears
			// merge again; otherwise LookupSource merges at this target's scale.
			held = t;
			merge = true;
			merge_scale = t->scale;
			i = next;
			continue;
		}
		const GSRect read_in_target{wr.left + ox, wr.top + oy, wr.right + ox, wr.bottom + oy};
		// An update is worth its cost when the pending upload touches both the channels this
		// format reads and the area it reads.
		if (!t->dirty.empty() && (t->dirty.GetDirtyChannels() & GSUtil::GetChannelMask(psm)) != 0 &&
			Meets(t->dirty.GetTotalRect(PsmWord(tpsm), t->unscaled_size.x, t->unscaled_size.y), read_in_target))
			t->Update();
		const GSRect reach_in_target{reach.left + ox, reach.top + oy, reach.right + ox, reach.bottom + oy};
		if (std::max(read_in_target.right, reach_in_target.right) > t->valid_rect.right ||
			std::max(read_in_target.bottom, reach_in_target.bottom) > t->valid_rect.bottom)
		{
			// Inside the texture the target holds only its valid area: local
			// memory has the rest of the read, beyond it the target grows.
			const GSRect read = Union(read_in_target, reach_in_target);
			// Local memory may fill in around the valid area only while nothing was drawn outside
			// it. Such pixels could still be missing from local memory, and taking it in would
			// cover them with old data.
			const bool drawn_inside = t->drawn_rect.empty() || Intersect(t->drawn_rect, t->valid_rect) == t->drawn_rect;
			if (drawn_inside && (t->valid_rect.right < t->unscaled_size.x || t->valid_rect.bottom < t->unscaled_size.y))
				t->TakeInLocalMemory(read);
			GrowTargetForRead(t, read_in_target, bp, psm, bw, reach_in_target);
			// Growing can leave new areas waiting to be loaded, so they are brought in before the
			// target is sampled.
			if (!t->dirty.empty())
				t->Update();
		}
		dst = t;
		x_offset = ox;
		y_offset = oy;
		merge = false;
		break;
	}
}

// A depth target holding the texture: its source, a target the source converts, or its pixels read back to local memory.
GSTextureCache::Source* GSTextureCache::SearchDepthTargets(SourceTargetSearch& found, const SourceQuery& q)
{
	const GIFRegTEX0& TEX0 = q.TEX0;
	const GSRect& r = q.r;
	const bool possible_shuffle = q.possible_shuffle;
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = Psm(psm);
	Target*& dst = found.dst;
	bool& depth_partly = found.depth_partly;
	bool& read_back = found.read_back;
	bool& refused_drawn = found.refused_drawn;
	GSRect wr = BlockAligned(r, info.blockSize);
	FastList<Target*>& zl = targets[DepthStencil];
	for (u16 i = zl.Begin(); i != zl.End(); i = zl.Next(i))
	{
		Target* t = zl[i];
		const u32 tpsm = static_cast<u32>(t->TEX0.PSM);
		// Passes over depth targets that are ageing, unused, waiting for uploads or without bits
		// in common with the format.
		if (t->age >= 2 || !t->used || !t->dirty.empty() || !GSUtil::HasSharedBits(psm, tpsm))
			continue;
		if (!t->Inside(bp, bw, psm, wr))
		{
			const bool overlaps = t->Overlaps(bp, bw, psm, wr);
			// The texture overlaps this target without lying inside it. LookupSource makes the
			// source temporary for that, except for 8-bit indices.
			depth_partly |= psm != PSMT8 && overlaps;
			// The texture reads local memory: what the depth target drew there goes first.
			refused_drawn |= overlaps && !t->drawn_rect.empty();
			continue;
		}
		GIFRegTEX0 depth_TEX0 = TEX0;
		// Indices of the depth's bytes or nibbles: nothing converts a depth buffer into them,
		// so they are read from local memory once the depth target's pixels are there.
		const bool indices = (psm == PSMT8 && !possible_shuffle) || psm == PSMT4;
		// A colour format places the depth's blocks elsewhere: the source converts
		// them block by block, or, where it cannot, reads local memory the same way.
		const bool relaid = info.bitsPerPixel > 8 && !info.isDepth && !GSUtil::HasSameSwizzleBits(psm, tpsm);
		if (indices || relaid)
		{
			const GSRect area = relaid ? DepthAsColourArea(*t, TEX0) : GSRect{0, 0, 0, 0};
			// The conversion is chosen when it covers the whole read and has a source for every
			// block. The offsets stay zero, since DepthAsColourArea requires equal bases, and
			// CreateSource then does the converting.
			if (!area.empty() && area.left <= wr.left && area.top <= wr.top && wr.right <= area.right && wr.bottom <= area.bottom &&
				!DepthAsColourBlocks(*t, TEX0, t->scale).empty())
			{
				dst = t;
				break;
			}
			// Otherwise the depth pixels go to local memory and the texture is read from there,
			// with read_back ending the search.
			if (!t->drawn_rect.empty() && ReadTarget(t, t->drawn_rect))
				t->drawn_rect = {0, 0, 0, 0};
			read_back = true;
			break;
		}
		// Turns a colour format into the depth format of the same size: 0x00 becomes 0x30, 0x02
		// becomes 0x32 and 0x0A becomes 0x3A. Depth formats already have these bits and do not
		// change.
		if (info.bitsPerPixel > 8)
			depth_TEX0.PSM = psm | 0x30;
		SourceQuery depth_q = q;
		depth_q.TEX0 = depth_TEX0;
		if (Source* s = LookupDepthSource(false, depth_q))
		{
			// Indices read from depth bytes look their colours up like any others.
			if (info.paletteSize != 0)
				AttachPaletteToSource(s, info.paletteSize, true, true);
			return s;
		}
		depth_partly |= psm != PSMT8;
	}
	return nullptr;
}

// A cached source standing for the texture: at its first page or, for a clamp region, at the region's.
GSTextureCache::Source* GSTextureCache::FindCachedSource(const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, const GIFRegCLAMP& CLAMP, const GSRect& r,
	const GSIntPair* lod, const SourceRegion& region, GSTexture* palette_tex, const u32* clut, u32 end_of_read)
{
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = Psm(psm);
	const int tw = 1 << TEX0.TW, th = 1 << TEX0.TH;
	const bool exceeds = static_cast<int>(region.GetMaxX()) > tw || static_cast<int>(region.GetMaxY()) > th;
	Source* src = nullptr;
	u32 scan_pages[2];
	int n = 0;
	const u32 bp_page = bp >> 5;
	if (region.HasEither())
	{
		// The page of the region's top left texel, found with a one-texel rectangle. A source for
		// a region far into the texture may be filed there and not under the base page.
		const u32 first = GSLocalMemory::GetStartBlockAddress(bp, bw, psm,
			GSRect{static_cast<int>(region.GetMinX()), static_cast<int>(region.GetMinY()), static_cast<int>(region.GetMinX()) + 1,
				static_cast<int>(region.GetMinY()) + 1}) >> 5;
		if (first != bp_page)
			scan_pages[n++] = first;
	}
	scan_pages[n++] = bp_page;
	for (int k = 0; k < n && !src; k++)
	{
		// Local memory has 512 pages, so a region that runs past the end wraps round: page 515 is
		// searched as page 3.
		const u32 page = scan_pages[k] & 511;
		FastList<Source*>& list = source_map.pages[page];
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			Source* s = list[i];
			if ((s->TEX0.U64 & TEX0_LAYOUT_BITS) != (TEX0.U64 & TEX0_LAYOUT_BITS))
				continue;
			// A source loaded from local memory depends on more than its layout. TEXA matters for
			// 16 and 24-bit texels, whose alpha it supplies, and the palette must match for
			// indexed ones.
			if (!s->from_targets)
			{
				if (info.paletteSize == 0)
				{
					if ((info.transferBitsPerPixel == 16 || info.transferBitsPerPixel == 24) && s->TEXA.U64 != TEXA.U64)
						continue;
				}
				else if (palette_tex ? !s->palette_texture : (s->palette_texture || !clut || !SameClut(s, clut, info.paletteSize)))
					continue;
				if (exceeds || s->region.HasEither())
				{
					// With clamping on both axes, a source that starts at the origin serves any
					// read that fits inside it: one covering 0 to 320 is good for a read ending at
					// 300 but not at 400. In other cases the regions must be identical.
					if (CLAMP.WMS == 1 && CLAMP.WMT == 1 && s->region.GetMinX() == 0 && s->region.GetMinY() == 0)
					{
						const int mx = s->region.HasX() ? static_cast<int>(s->region.GetMaxX()) : tw;
						const int my = s->region.HasY() ? static_cast<int>(s->region.GetMaxY()) : th;
						if (std::clamp(r.right, 0, mx) != r.right || std::clamp(r.bottom, 0, my) != r.bottom)
							continue;
					}
					else if (s->region.bits != region.bits)
						continue;
				}
			}
			const GSIntPair want = lod ? *lod : GSIntPair{0, 0};
			if (s->lod.x != want.x || s->lod.y != want.y)
				continue;
			// Reorders the list being walked, which does no harm because both paths below leave
			// the loop.
			MoveToFrontOfPage(source_map, s, page);
			// The target behind this source does not reach the end of the read. The source is
			// removed so that the search over the targets can merge several.
			if (s->from_target && settings.TextureInsideTargetLevel >= 2 && s->from_target->UnwrappedEndBlock() < end_of_read)
			{
				source_map.RemoveAt(s);
				break;
			}
			src = s;
			break;
		}
	}
	return src;
}

// A clamp region given in texture texels moved into the pixels of the target the source samples.
void GSTextureCache::MoveRegionIntoTarget(Source* src, const Target& dst, const SourceRegion& region, int x_offset, int y_offset, int tw, int th)
{
	const int tw_px = dst.unscaled_size.x, th_px = dst.unscaled_size.y;
	SourceRegion moved;
	if (x_offset == 0 && y_offset == 0)
	{
		// Without an offset the texture and the target share their coordinates, so the region is
		// kept and an axis without one is opened to the whole target.
		moved = region;
		if (!region.HasX())
			moved.SetX(0, static_cast<u32>(tw_px));
		if (!region.HasY())
			moved.SetY(0, static_cast<u32>(th_px));
	}
	else
	{
		// With an offset, an axis without a region is limited by the texture's size, since the
		// target around it holds other data.
		const int minx = region.HasX() ? static_cast<int>(region.GetMinX()) : 0, maxx = region.HasX() ? static_cast<int>(region.GetMaxX()) : tw;
		const int miny = region.HasY() ? static_cast<int>(region.GetMinY()) : 0, maxy = region.HasY() ? static_cast<int>(region.GetMaxY()) : th;
		// The start is clamped to the target and the end to what lies from there on, so the region
		// cannot turn inside out. In a 640-wide target, 16 to 128 at offset 64 becomes 80 to 192,
		// and at offset -32 it becomes 0 to 96.
		const int l = std::clamp(minx + x_offset, 0, tw_px), t = std::clamp(miny + y_offset, 0, th_px);
		moved.SetX(static_cast<u32>(l), static_cast<u32>(std::clamp(maxx + x_offset, l, tw_px)));
		moved.SetY(static_cast<u32>(t), static_cast<u32>(std::clamp(maxy + y_offset, t, th_px)));
	}
	SetSourceRegion(src, moved);
}

void GSTextureCache::ReplaceRegionForClamp(Source* src, const SourceRegion& region, int tw, int th)
{
	if (!src->from_target || !src->samples_target_texture)
		return;
	// A clamp is applied from the offset saved when the source was made, not from the region in
	// use, so repeated changes do not add up. Without a clamp the region it was made with returns,
	// and equal bits spare the refiling.
	if (region.HasEither())
		MoveRegionIntoTarget(src, *src->from_target, region, src->made_offset.x, src->made_offset.y, tw, th);
	else if (src->region.bits != src->made_region.bits)
		SetSourceRegion(src, src->made_region);
}

void GSTextureCache::SetSourceRegion(Source* src, const SourceRegion& region)
{
	src->region = region;
	// A source's region affects the pages it is filed under. It is taken off the old pages before
	// SetPages replaces them, or its old entries could no longer be found. The temporary source is
	// in no list and needs none of this.
	if (src != temporary_source && source_map.all_sources.count(src))
	{
		source_map.RemoveFromPages(src);
		src->SetPages();
		source_map.Add(src);
	}
}

// The found or made source's alpha range and palette, and its texture brought up to date for r.
void GSTextureCache::FinishFoundSource(Source* src, const GIFRegTEXA& TEXA, const GSRect& r, GSTexture* palette_tex, const u32* clut)
{
	const u32 psm = static_cast<u32>(src->TEX0.PSM);
	const GSPsmInfo& sinfo = Psm(psm);
	if (Target* t = src->from_target)
	{
		// The target may have been drawn to since the source was made, so scale and alpha range
		// are taken from it afresh on each lookup.
		if (!src->palette_texture)
		{
			src->alpha_known = true;
			if (src->samples_target_texture)
				src->scale = t->scale;
			if (sinfo.transferBitsPerPixel == 24)
			{
				src->alpha_min = TEXA.AEM ? 0 : static_cast<u8>(TEXA.TA0);
				src->alpha_max = static_cast<u8>(TEXA.TA0);
			}
			else
			{
				int amin = t->alpha_min, amax = t->alpha_max;
				if (!src->has_32bit_data)
				{
					// Widens the target's range to take in both registers without asking which one
					// is used: 0 to 0x80 with TA0 0x20 and TA1 0x90 gives 0 to 0x90.
					amin = std::min<int>({amin, static_cast<int>(TEXA.TA0), static_cast<int>(TEXA.TA1)});
					amax = std::max<int>({amax, static_cast<int>(TEXA.TA0), static_cast<int>(TEXA.TA1)});
				}
				src->alpha_min = static_cast<u8>(std::clamp(amin, 0, 255));
				src->alpha_max = static_cast<u8>(std::clamp(amax, 0, 255));
			}
		}
		// A source that samples the target directly sees what the target holds, so uploads waiting
		// on the read area have to go in first.
		if (src->samples_target_texture && !t->dirty.empty() &&
			Meets(t->dirty.GetTotalRect(PsmWord(static_cast<u32>(t->TEX0.PSM)), t->unscaled_size.x, t->unscaled_size.y), r))
			t->Update();
	}
	if (sinfo.paletteSize != 0)
	{
		// A palette on the GPU is attached on each lookup. One from the CPU is replaced when it is
		// not a palette object or when its colours differ from the current CLUT.
		if (palette_tex)
			AttachPaletteToSource(src, palette_tex);
		else if (src->palette_texture && (!src->palette_obj || !clut || !SameClut(src, clut, sinfo.paletteSize)))
			AttachPaletteToSource(src, sinfo.paletteSize, true, true);
	}
	src->Update(r);
}

// Decides whether a target's pixels can be sampled as this texture, and gives the texture's origin
// inside it in target pixels. A refusal leaves both offsets at zero.
bool GSTextureCache::AcceptTargetForTexture(const Target* t, const GIFRegTEX0& TEX0, const GSRect& rect, bool possible_shuffle, int& x_offset,
	int& y_offset)
{

	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	const u32 bpp = Psm(psm).bitsPerPixel, tbpp = Psm(tpsm).bitsPerPixel;
	x_offset = y_offset = 0;

	// Which texture views a target's pixels can stand for.
	bool view_ok;
	// Equal pixel sizes need the same layout and width, though a texture within one page may
	// differ in width, as rows of pages do not matter there. 8-bit indices over 32-bit pixels need
	// every channel valid, since each byte is an index. The remaining pairs, 16 over 32 bits and
	// 32 over 16, are accepted for a shuffle.
	if (bpp == tbpp)
		view_ok = GSUtil::HasSameSwizzleBits(psm, tpsm) &&
		          (tbw == bw || ((1 << TEX0.TW) <= Psm(psm).pageSize.x && (1 << TEX0.TH) <= Psm(psm).pageSize.y));
	else if (bpp < 16 && tbpp == 32)
		view_ok = psm == PSMT8 && t->has_32bit_data && t->valid_rgb && t->valid_alpha_low && t->valid_alpha_high;
	else if (bpp == 16 && tbpp == 32)
		view_ok = possible_shuffle;
	else
		view_ok = possible_shuffle && bpp == 32 && tbpp == 16;
	if (!view_ok)
		return false;
	if (tbp == bp)
		return true;

	// A 16-bit view whole pages into a 32-bit target for a shuffle: each 16-bit page is one of the target's pages.
	if (settings.TextureInsideTargetLevel >= 1 && bpp == 16 && tbpp == 32 && tbp < bp && ((bp - tbp) & 31) == 0 &&
		(tbw == bw || ((1 << TEX0.TW) <= Psm(psm).pageSize.x && (1 << TEX0.TH) <= Psm(psm).pageSize.y)))
	{
		// The page distance is split by the target's width in pages: 384 blocks are 12 pages,
		// which at a width of 10 is column 2 of row 1, or offset 128, 32 with 64x32 pages. The
		// lower limit of 1 avoids a division by zero.
		const u32 pages = (bp - tbp) >> 5, w = std::max(tbw, 1u);
		x_offset = static_cast<int>(pages % w) * Psm(tpsm).pageSize.x;
		y_offset = static_cast<int>(pages / w) * Psm(tpsm).pageSize.y;
		// A page outside the valid area holds nothing the texture could read.
		if (x_offset < t->valid_rect.right && y_offset < t->valid_rect.bottom)
			return true;
		x_offset = y_offset = 0;
		return false;
	}
	// At a page offset inside the target: only within one layout.
	if (settings.TextureInsideTargetLevel < 1 || tbp > bp || bpp != tbpp || !GSUtil::HasSameSwizzleBits(psm, tpsm))
		return false;
	const GSRect tr = const_cast<GSTextureCache*>(this)->TranslateAlignedRectByPage(tbp, t->end_block, tbw, tpsm, t->valid_rect, bp, psm, bw, rect);
	if (tr.empty())
		return false;
	// The distance from the rectangle in the texture to the same memory in the target. It can be
	// negative, when the texture's origin lies outside the target, and SampleTargetInPlace allows
	// for that.
	x_offset = tr.left - rect.left;
	y_offset = tr.top - rect.top;
	return true;
}
