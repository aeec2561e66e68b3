// Sources for a texture read through a depth format, and sources sampling a target directly.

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
	// The source gets its own texture, the colour target's blocks drawn where
	// the depth format reads them, alpha in its plain form.
	bool RelayColourBlocksForDepthRead(GSTextureCache& tc, GSTextureCache::Source* s, const GSTextureCache::Target& from,
		const std::vector<MultiStretchRect>& rects)
	{
		GSTexture* tex = (s && !rects.empty()) ? g_gs_device->CreateLike(from.texture, true, true) : nullptr;
		if (!tex)
			return false;
		g_gs_device->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), tex,
			from.alpha_corrected ? ShaderConvert::RTA_DECORRECTION : ShaderConvert::COPY);
		// The new texture counts toward target_memory_usage, and the two flags cleared below end
		// the sharing that SourceFromTarget set up: from here s has a texture of its own.
		tc.target_memory_usage += GSTextureCache::TextureBytes(tex);
		s->texture = tex;
		s->shared_texture = false;
		s->samples_target_texture = false;
		return true;
	}
} // namespace


// Wraps a target as a source without copying pixels: the texture pointer, scale and sizes are
// taken over. from_target and its TEX0 are kept so that a later write at the target's base can
// find the source and drop it.
GSTextureCache::Source* GSTextureCache::SourceFromTarget(Target* t, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA, const GSRect* inside,
	bool palette)
{
	Source* s = new Source(TEX0, TEXA);
	s->texture = t->texture;
	s->shared_texture = true;
	s->from_targets = true;
	s->samples_target_texture = true;
	s->scale = t->scale;
	s->unscaled_size = t->unscaled_size;
	s->has_32bit_data = t->has_32bit_data;
	s->valid_rect = t->valid_rect;
	s->end_block = t->end_block;
	s->from_target = t;
	s->from_target_TEX0 = t->TEX0;
	if (inside)
	{
		// The region starts at the translated origin but runs at least to the target's valid edge:
		// inside 64..128 in a target valid to 640 gives 64..640.
		s->region.SetX(static_cast<u32>(inside->left), static_cast<u32>(std::max(inside->right, t->valid_rect.right)));
		s->region.SetY(static_cast<u32>(inside->top), static_cast<u32>(std::max(inside->bottom, t->valid_rect.bottom)));
	}
	GSRendererHW* hw = HW();
	// When IsTBPFrameOrZ accepts the target's base, the source is held in temporary_source and not
	// in source_map, so the page searches do not find it again. There is one such slot, hence the
	// old source goes first.
	if (hw && hw->IsTBPFrameOrZ(static_cast<u32>(t->TEX0.TBP0), false))
	{
		InvalidateTemporarySource();
		temporary_source = s;
	}
	else
	{
		s->SetPages();
		source_map.Add(s);
	}
	if (palette)
	{
		const u16 entries = Psm(static_cast<u32>(TEX0.PSM)).paletteSize ? Psm(static_cast<u32>(TEX0.PSM)).paletteSize : 256;
		AttachPaletteToSource(s, entries, true, true);
	}
	return s;
}

// Looks in order at the cached sources on the base's page, the depth targets, then for depth reads
// the colour targets, and at last calls LookupSource. It gives up with null when depth support is
// off, or when is_depth is false and no depth target fits.
GSTextureCache::Source* GSTextureCache::LookupDepthSource(bool is_depth, const SourceQuery& q, bool palette)
{

	const GIFRegTEX0& TEX0 = q.TEX0;
	const GIFRegTEXA& TEXA = q.TEXA;
	const GIFRegCLAMP& CLAMP = q.CLAMP;
	const GSRect& r = q.r;
	if (settings.UserHacks_DisableDepthSupport)
		return nullptr;
	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = Psm(psm);
	const SourceRegion region = GetTextureRegionFromClamp(TEX0, CLAMP);
	GSTexture* gpu_clut = (info.paletteSize != 0 && g_gs_renderer) ? g_gs_renderer->mem.clut->GetPaletteTexture() : nullptr;
	const u32* clut = g_gs_renderer ? g_gs_renderer->mem.clut->GetBuffer32() : nullptr;
	const int tw = 1 << TEX0.TW, th = 1 << TEX0.TH;
	const bool exceeds = static_cast<int>(region.GetMaxX()) > tw || static_cast<int>(region.GetMaxY()) > th;

	const u32 page = bp >> 5;
	FastList<Source*>& plist = source_map.pages[page];
	for (u16 i = plist.Begin(); i != plist.End(); i = plist.Next(i))
	{
		Source* s = plist[i];
		if ((s->TEX0.U64 & TEX0_LAYOUT_BITS) != (TEX0.U64 & TEX0_LAYOUT_BITS))
			continue;
		if (!s->from_targets)
		{
			if (info.paletteSize != 0)
			{
				// With a GPU palette it is enough that the source has a palette texture. Without
				// one, the source must hold CPU entries equal to the current CLUT, and a null CLUT
				// matches nothing.
				if (gpu_clut ? !s->palette_texture : (s->palette_texture || !clut || !SameClut(s, clut, info.paletteSize)))
					continue;
			}
			if ((info.transferBitsPerPixel == 16 || info.transferBitsPerPixel == 24) && s->TEXA.U64 != TEXA.U64)
				continue;
			if (exceeds || s->region.HasEither())
			{
				// Clamping at the origin on both axes just needs enough cached area: a region 256
				// wide serves a read up to 200, not one up to 300. Other regions must match bit
				// for bit.
				if (CLAMP.WMS == 1 && CLAMP.WMT == 1 && region.GetMinX() == 0 && region.GetMinY() == 0)
				{
					const GSIntPair rs = s->region.GetSize(tw, th);
					if (r.right > rs.x || r.bottom > rs.y)
						continue;
				}
				else if (s->region.bits != region.bits)
					continue;
			}
			if (s->lod.x != 0 || s->lod.y != 0)
				continue;
		}
		MoveToFrontOfPage(source_map, s, page);
		s->Update(r);
		return s;
	}

	// A colour target's blocks where the depth format reads their addresses.
	const auto colour_blocks = [&](const Target& c) {
		GIFRegTEX0 as_read = c.TEX0;
		as_read.PSM = TEX0.PSM;
		const GSRect v = Clip(c.valid_rect, GSRect{0, 0, c.unscaled_size.x, c.unscaled_size.y});
		return BlocksAtTheirAddresses(c, v, as_read, v, c.scale);
	};

	const GSRect wr = BlockAligned(r, info.blockSize);
	Target* cand = nullptr;
	bool cand_inside = false;
	GSRect translated = {0, 0, 0, 0};
	FastList<Target*>& dlist = targets[DepthStencil];
	for (u16 i = dlist.Begin(); i != dlist.End(); i = dlist.Next(i))
	{
		Target* t = dlist[i];
		if (!t->used || (!is_depth && !t->dirty.empty()))
			continue;
		const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
		// A target at the same base beats one that merely contains it. Age 0 settles the search,
		// age 1 is kept while a fresher one is looked for, and an older one is passed over without
		// being tried as a container.
		if (tbp == bp && GSUtil::HasSharedBitsAt(bp, psm, tbp, tpsm))
		{
			if (t->age == 0)
			{
				cand = t;
				cand_inside = false;
				break;
			}
			if (t->age == 1)
			{
				cand = t;
				cand_inside = false;
			}
			continue;
		}
		if (!cand && tbp <= bp && bp < t->UnwrappedEndBlock() &&
			CanTranslateRead(bp, bw, psm, wr, tbp, tpsm, static_cast<u32>(t->TEX0.TBW)))
		{
			GSRect rr = wr;
			// Depth and colour formats order the blocks of a page differently, so the rectangle is
			// widened to whole pages before it is translated: with pages 64 wide, 10..70 becomes
			// 0..128.
			if (Psm(tpsm).isDepth != info.isDepth)
			{
				const GSIntPair pg = Psm(tpsm).pageSize;
				rr = {rr.left & ~(pg.x - 1), rr.top & ~(pg.y - 1), (rr.right + pg.x - 1) & ~(pg.x - 1), (rr.bottom + pg.y - 1) & ~(pg.y - 1)};
			}
			const GSRect tr = TranslateAlignedRectByPage(tbp, t->end_block, static_cast<u32>(t->TEX0.TBW), tpsm, t->valid_rect, bp, psm, bw, rr);
			if (!tr.empty())
			{
				cand = t;
				cand_inside = true;
				translated = tr;
			}
		}
	}

	if (cand)
	{
		Target* from = cand;
		// The depth target has no valid alpha, which a read other than a 24-bit one may need. A
		// recent colour target of the same base and width that does have alpha is completed with
		// the depth target's RGB where needed, and sampled instead.
		if (info.transferBitsPerPixel != 24 && !cand->valid_alpha_low && !cand->valid_alpha_high)
		{
			FastList<Target*>& clist = targets[RenderTarget];
			for (u16 i = clist.Begin(); i != clist.End(); i = clist.Next(i))
			{
				Target* c = clist[i];
				if (c->TEX0.TBP0 != cand->TEX0.TBP0 || c->TEX0.TBW != cand->TEX0.TBW || c->age >= 2 || !(c->valid_alpha_low || c->valid_alpha_high))
					continue;
				if (!c->IsFullyDirty(7))
				{
					if (!c->valid_rgb || c->TEX0.U64 != cand->TEX0.U64)
					{
						if (c->TEX0.U64 != cand->TEX0.U64)
							ResizeTexture(c, std::max(c->unscaled_size.x, cand->unscaled_size.x), std::max(c->unscaled_size.y, cand->unscaled_size.y),
								true, false, GSRect{0, 0, 0, 0}, true);
						CopyRGBFromDepthToColor(c, cand);
					}
				}
				else
					c->Update();
				c->valid_rect = {std::min(c->valid_rect.left, cand->valid_rect.left), std::min(c->valid_rect.top, cand->valid_rect.top),
					std::max(c->valid_rect.right, cand->valid_rect.right), std::max(c->valid_rect.bottom, cand->valid_rect.bottom)};
				from = c;
				break;
			}
		}
		Source* s = SourceFromTarget(from, TEX0, TEXA, cand_inside ? &translated : nullptr, palette);
		if (s && from != cand && !GSUtil::HasSameSwizzleBits(psm, static_cast<u32>(from->TEX0.PSM)))
			RelayColourBlocksForDepthRead(*this, s, *from, colour_blocks(*from));
		return s;
	}

	if (!is_depth)
		return nullptr;
	FastList<Target*>& clist = targets[RenderTarget];
	for (u16 i = clist.Begin(); i != clist.End(); i = clist.Next(i))
	{
		Target* c = clist[i];
		if (c->age >= 2 || !c->used || !c->dirty.empty() || !GSUtil::HasSharedBitsAt(bp, psm, static_cast<u32>(c->TEX0.TBP0), static_cast<u32>(c->TEX0.PSM)))
			continue;
		if (GSUtil::HasSameSwizzleBits(psm, static_cast<u32>(c->TEX0.PSM)))
			return SourceFromTarget(c, TEX0, TEXA, nullptr, palette);
		// Colour read through a depth format: the blocks moved where the depth format reads
		// them, or, where they cannot be, the texture read from local memory once the
		// colour target's pixels are there.
		const std::vector<MultiStretchRect> rects =
			(Bw(static_cast<u32>(c->TEX0.TBW)) == Bw(bw) && c->TEX0.TBP0 == TEX0.TBP0) ? colour_blocks(*c) : std::vector<MultiStretchRect>{};
		if (!rects.empty())
		{
			Source* s = SourceFromTarget(c, TEX0, TEXA, nullptr, palette);
			if (RelayColourBlocksForDepthRead(*this, s, *c, rects))
				return s;
			// The relay failed, so the source is withdrawn from whichever place SourceFromTarget
			// put it before the path through local memory is tried.
			if (s == temporary_source)
				InvalidateTemporarySource();
			else
				source_map.RemoveAt(s);
		}
		// Alpha must be back in its plain form before it is written to local memory. The drawn
		// area is cleared only after a read-back that worked, so a failure does not lose track of
		// drawn pixels.
		if (!c->drawn_rect.empty())
		{
			c->RTADecorrect();
			if (ReadTarget(c, c->drawn_rect))
				c->drawn_rect = {0, 0, 0, 0};
		}
		break;
	}
	SourceQuery one_level = q;
	one_level.lod = nullptr;
	return LookupSource(false, one_level);
}
