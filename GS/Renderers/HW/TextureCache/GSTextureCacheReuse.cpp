// A found target reused for a draw of another format, width or size.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// ---- Reuse of a found target ----

void GSTextureCache::TargetSizeInfo::FillFrom(const Target* t)
{
	new_unscaled_size = {std::max(requested_unscaled_size.x, t->unscaled_size.x), std::max(requested_unscaled_size.y, t->unscaled_size.y)};
	new_scaled_size = {static_cast<s32>(std::ceil(new_unscaled_size.x * requested_scale)), static_cast<s32>(std::ceil(new_unscaled_size.y * requested_scale))};
	scaled_dst_rect = {0, 0, std::ceil(requested_scale * t->unscaled_size.x), std::ceil(requested_scale * t->unscaled_size.y)};
	grow = t->unscaled_size.x < requested_unscaled_size.x || t->unscaled_size.y < requested_unscaled_size.y;
}

bool GSTextureCache::CopyRGBFromDepthToColor(Target* t, Target* z)
{
	const GSIntPair size{std::max(t->unscaled_size.x, z->valid_rect.right), std::max(t->unscaled_size.y, z->valid_rect.bottom)};
	GSTexture* tex = t->texture;
	if (size.x != t->unscaled_size.x || size.y != t->unscaled_size.y)
	{
		tex = g_gs_device->CreateLikeAtSize(t->texture, GSTexture::Size{static_cast<s32>(std::ceil(size.x * t->scale)),
														 static_cast<s32>(std::ceil(size.y * t->scale))},
			true, true);
		if (!tex)
			return false;
		target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(t->texture);
		GetTargetSize(static_cast<u32>(t->TEX0.TBP0), static_cast<u32>(t->TEX0.TBW), static_cast<u32>(t->TEX0.PSM), size.x, size.y, true);
	}
	const GSRect zarea{0, 0, z->unscaled_size.x, z->unscaled_size.y};
	for (size_t i = t->dirty.size(); i-- > 0;)
	{
		GSDirtyRect& d = t->dirty[i];
		if (Intersect(d.GetDirtyRect(static_cast<u32>(t->TEX0.U64), false), zarea).empty())
			continue;
		d.rgba &= ~7u;
		if (d.rgba == 0)
			t->dirty.erase(t->dirty.begin() + static_cast<std::ptrdiff_t>(i));
	}
	z->Update();
	// Where z's pixels cannot be moved on the GPU, t's colour over z's pages is loaded from local memory.
	GSRect reload{0, 0, 0, 0};
	// A pending clear becomes t's as a whole only where it loses nothing: t's alpha (an old texture's is copied
	// across below) and t's colour outside z's area; else z's texture is drawn from as if the clear were done.
	const bool t_alpha = t->valid_alpha_low || t->valid_alpha_high;
	const bool clear_whole = zarea.right >= size.x && zarea.bottom >= size.y && (!t_alpha || tex != t->texture);
	if (z->texture->GetState() == GSTexture::State::ClearPending && clear_whole)
		g_gs_device->ClearRenderTarget(tex, GSTextureCacheInternal::DepthClearToColour(z->texture->GetClearDepth()));
	else if (z->texture->GetState() == GSTexture::State::Valid || z->texture->GetState() == GSTexture::State::ClearPending)
	{
		// A depth and a colour format place a page's blocks differently: each block of z goes to where its address lies in t.
		const GSRect zv = Intersect(z->valid_rect, zarea);
		const u32 tpsm = static_cast<u32>(t->TEX0.PSM), zpsm = static_cast<u32>(z->TEX0.PSM);
		std::vector<MultiStretchRect> rects;
		if (GSLocalMemory::PsmInfo(tpsm).bitsPerPixel == 32 && GSLocalMemory::PsmInfo(zpsm).bitsPerPixel == 32)
			rects = GSTextureCacheInternal::BlocksAtTheirAddresses(*z, zv, t->TEX0, zv, t->scale);
		if (!rects.empty())
			g_gs_device->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), tex, ShaderConvert::DEPTH32_TO_RGB8);
		else if (!zv.empty())
		{
			// The page rows z's pixels lie in, across t's width.
			const u32 tbw = std::max(static_cast<u32>(t->TEX0.TBW), 1u);
			const u32 base = static_cast<u32>(t->TEX0.TBP0);
			const u32 first = GSLocalMemory::GetStartBlockAddress(static_cast<u32>(z->TEX0.TBP0), static_cast<u32>(z->TEX0.TBW), zpsm, zv);
			const u32 last = GSLocalMemory::GetUnwrappedEndBlockAddress(static_cast<u32>(z->TEX0.TBP0), static_cast<u32>(z->TEX0.TBW), zpsm, zv);
			const s32 ph = GSLocalMemory::PsmInfo(tpsm).pageSize.y;
			const s32 top = first >= base ? static_cast<s32>((first - base) / 32 / tbw) * ph : 0;
			const s32 bottom = last >= base ? static_cast<s32>((last - base) / 32 / tbw + 1) * ph : 0;
			reload = Intersect(GSRect{0, 0, static_cast<s32>(tbw) * GSLocalMemory::PsmInfo(tpsm).pageSize.x, bottom}, GSRect{0, top, size.x, size.y});
			// What either target drew there goes to local memory first, z's last since its colour wins.
			if (!reload.empty() && !t->drawn_rect.empty())
			{
				ReadTarget(t, t->drawn_rect);
				t->drawn_rect = {0, 0, 0, 0};
			}
			if (!reload.empty() && !z->drawn_rect.empty())
			{
				ReadTarget(z, z->drawn_rect);
				z->drawn_rect = {0, 0, 0, 0};
			}
		}
	}
	if (tex != t->texture)
	{
		if (t->valid_alpha_low || t->valid_alpha_high)
			g_gs_device->StretchRectConvertFlags(t->texture, GSVector4{0, 0, 1, 1}, tex,
				GSVector4{0, 0, static_cast<float>(t->texture->GetWidth()), static_cast<float>(t->texture->GetHeight())}, false, false, false, true,
				32, 32);
		FollowTargetTexture(t->texture, tex, t->scale);
		RecycleTexture(t->texture);
		t->texture = tex;
	}
	t->unscaled_size = size;
	t->valid_rgb = true;
	t->has_32bit_data = true;
	if (!reload.empty())
	{
		t->AddDirtyRectangle(reload, static_cast<u32>(t->TEX0.PSM), static_cast<u32>(t->TEX0.TBW), 7);
		t->Update();
	}
	return true;
}

bool GSTextureCache::MoveTargetToWidth(Target* t, u32 width, bool read_all)
{
	const u32 psm = static_cast<u32>(t->TEX0.PSM);
	const GSIntPair page = GSLocalMemory::PsmTable[psm & 63].pageSize;
	const GSRect v = t->valid_rect;
	const int right = static_cast<int>(width) * page.x;
	// Only the first page row, within the new width, keeps its addresses: what
	// was drawn elsewhere goes to local memory first, where it lies now.
	const GSRect d{std::max(t->drawn_rect.left, v.left), std::max(t->drawn_rect.top, v.top), std::min(t->drawn_rect.right, v.right),
		std::min(t->drawn_rect.bottom, v.bottom)};
	const GSRect below{d.left, read_all ? d.top : std::max(d.top, page.y), d.right, d.bottom};
	const GSRect past{std::max(d.left, right), d.top, d.right, std::min(d.bottom, below.top)};
	if (!below.empty() || !past.empty())
	{
		if (!t->dirty.empty())
			t->Update();
		// Without them in local memory the target keeps its width; so it does while uploads wait,
		// whose areas are laid out at the old width.
		if (!t->dirty.empty() || (!below.empty() && !ReadTarget(t, below)) || (!past.empty() && !ReadTarget(t, past)))
			return false;
	}
	const auto clamp = [right](GSRect& r) {
		r.right = std::min(r.right, right);
		if (r.empty())
			r = {0, 0, 0, 0};
	};
	clamp(t->valid_rect);
	clamp(t->drawn_rect);
	const GSRect reload{std::max(t->valid_rect.left, 0), page.y, t->valid_rect.right, t->valid_rect.bottom};
	// Another target may hold newer data in the pages reloaded.
	if (!reload.empty())
		InvalidateLocalMem(GSOffset(static_cast<u32>(t->TEX0.TBP0), width, psm), reload);
	t->TEX0.TBW = width;
	t->RecomputeEndBlock();
	if (!reload.empty())
	{
		t->AddDirtyRectangle(reload, psm, width, 0xF);
		t->Update();
	}
	return true;
}

bool GSTextureCache::RelayoutForWidth(Target* dst, u32 width, const GSRect& draw_rect, const Source* src)
{
	if (width == 0 || width == static_cast<u32>(dst->TEX0.TBW))
		return true;
	const GSIntPair page = GSLocalMemory::PsmTable[static_cast<u32>(dst->TEX0.PSM) & 63].pageSize;
	// One page wide inside one page: the pixels lie where they did.
	if (width == 1 && draw_rect.left >= 0 && draw_rect.top >= 0 && draw_rect.right <= page.x && draw_rect.bottom <= page.y)
		return true;
	const GSRect v = dst->valid_rect;
	const bool moves = !v.empty() && (v.bottom > page.y || v.right > static_cast<int>(width) * page.x);
	// The draw samples the target as it is laid out now.
	if (moves && src && src->from_target == dst)
		return true;
	return MoveTargetToWidth(dst, width, false);
}

bool GSTextureCache::CopyTwinIntoDepth(Target* z, Target* t)
{
	// A colour and a depth format place a page's blocks differently: each block of t goes to where its address lies in z.
	const GSRect tv = Intersect(t->valid_rect, GSRect{0, 0, t->unscaled_size.x, t->unscaled_size.y});
	const GSRect zv = Intersect(tv, GSRect{0, 0, z->unscaled_size.x, z->unscaled_size.y});
	const u32 zbits = GSLocalMemory::PsmInfo(static_cast<u32>(z->TEX0.PSM)).transferBitsPerPixel;
	std::vector<MultiStretchRect> rects;
	ShaderConvert shader = ShaderConvert::Invalid;
	if (t->texture->GetState() == GSTexture::State::Valid && GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).bitsPerPixel == 32 &&
		GSLocalMemory::PsmInfo(static_cast<u32>(z->TEX0.PSM)).bitsPerPixel == 32)
	{
		shader = SelectConvertSelector(t->texture->GetFormat(), z->texture->GetFormat(), 32, zbits, 15).Shader();
		if (shader != ShaderConvert::Invalid && t->RTADecorrect())
			rects = GSTextureCacheInternal::BlocksAtTheirAddresses(*t, tv, z->TEX0, zv, z->scale);
	}
	if (!rects.empty())
	{
		g_gs_device->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), z->texture, shader);
		return true;
	}
	// Otherwise z loads t's area from local memory, where t's pixels go first.
	if (!t->drawn_rect.empty())
	{
		if (!ReadTarget(t, t->drawn_rect))
			return false;
		t->drawn_rect = {0, 0, 0, 0};
	}
	if (!tv.empty())
	{
		z->AddDirtyRectangle(tv, static_cast<u32>(z->TEX0.PSM), static_cast<u32>(z->TEX0.TBW), GSUtil::GetChannelMask(static_cast<u32>(z->TEX0.PSM)));
		z->Update();
	}
	return true;
}

namespace
{
	// The draw's source samples the target's own texture.
	bool SharesTexture(const GSTextureCache::Source* src, const GSTextureCache::Target* dst)
	{
		return src && src->from_targets && src->from_target == dst && src->shared_texture;
	}
} // namespace

GSTextureCache::Target* GSTextureCache::ReuseTarget(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq)
{

	if (dst->scale != size_info.requested_scale && !RescaleForReuse(size_info, dst, rq))
		return nullptr;
	if (!ChangeBitDepthForReuse(size_info, dst, rq))
		return nullptr;

	// A clear is drawn where the target lies at the draw's width; the road moves targets to another width only for
	// other draws, so the clear's target takes that width here.
	if (rq.possible_clear && !rq.is_shuffle && !RelayoutForWidth(dst, rq.bw, rq.draw_rect, rq.src))
		return nullptr;

	const bool keep = rq.preserve_rgb || rq.preserve_alpha;
	const GSRect& v = dst->valid_rect;
	const GSRect& draw_rect = rq.draw_rect;
	// The draw's rectangle is in the target's own space only when both start at one base.
	const bool overwritten = rq.TEX0.TBP0 == dst->TEX0.TBP0 && draw_rect.left <= v.left && draw_rect.top <= v.top && draw_rect.right >= v.right &&
							 draw_rect.bottom >= v.bottom;
	if (!(!keep && overwritten))
		return FillMissingColour(dst, rq) ? dst : nullptr;
	DropOverwrittenContents(size_info, dst, rq);
	return dst;
}

bool GSTextureCache::RescaleForReuse(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq)
{
	// A target kept at native scale while the renderer upscales.
	const bool downscaled = dst->native_in_upscaled;
	if (rq.preserve_scale && (rq.type == DepthStencil || (!rq.is_shuffle && downscaled && rq.TEX0.TBW == dst->TEX0.TBW)))
	{
		size_info.requested_scale = dst->scale;
		return true;
	}
	size_info.FillFrom(dst);
	GSTexture* tex = g_gs_device->CreateLikeAtSize(dst->texture, GSTexture::Size{size_info.new_scaled_size.x, size_info.new_scaled_size.y},
		size_info.grow, true);
	if (!tex)
		return false;
	const float new_scale = size_info.requested_scale;
	if (new_scale == 1.0f && dst->type == RenderTarget)
	{
		const u32 factor = settings.HalfPixelOffsetMode == 4 ? static_cast<u32>(dst->scale) : 0;
		g_gs_device->FilteredDownsampleTexture(dst->texture, tex, factor, GSVector4{},
			GSVector4{0, 0, static_cast<float>(dst->unscaled_size.x), static_cast<float>(dst->unscaled_size.y)});
	}
	else
		g_gs_device->StretchRectConvertRects(dst->texture, GSVector4{0, 0, 1, 1}, tex, size_info.scaled_dst_rect,
			new_scale != 1.0f && dst->type == RenderTarget && !rq.preserve_scale, 32, 32);
	target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(dst->texture);
	FollowTargetTexture(dst->texture, tex, new_scale);
	if (SharesTexture(rq.src, dst))
	{
		rq.src->texture = tex;
		rq.src->scale = new_scale;
	}
	if (new_scale == 1.0f || (dst->scale == 1.0f && (settings.UserHacks_NativePaletteDraw || downscaled)))
		RecycleTexture(dst->texture);
	else
		delete dst->texture;
	dst->texture = tex;
	dst->scale = new_scale;
	dst->unscaled_size = size_info.new_unscaled_size;
	dst->native_in_upscaled = new_scale == 1.0f && settings.UpscaleMultiplier > 1.0f;
	return true;
}

bool GSTextureCache::ChangeBitDepthForReuse(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq)
{
	const GSPsmInfo& req = rq.req;
	const GSPsmInfo& have = GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM));
	if (rq.type == DepthStencil && dst->type == DepthStencil && have.transferBitsPerPixel == 32 && req.transferBitsPerPixel == 24 && dst->alpha_max > 0)
	{
		size_info.FillFrom(dst);
		GSTexture* tex = g_gs_device->CreateLikeAtSize(dst->texture, GSTexture::Size{size_info.new_scaled_size.x, size_info.new_scaled_size.y},
			false, true);
		if (!tex)
			return false;
		g_gs_device->StretchRectConvertRects(dst->texture, GSVector4{0, 0, 1, 1}, tex, size_info.scaled_dst_rect, false, 32, 24);
		target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(dst->texture);
		// A source sampling the old texture follows it to the new one before the old goes back to the pool.
		FollowTargetTexture(dst->texture, tex, dst->scale);
		RecycleTexture(dst->texture);
		dst->texture = tex;
		dst->alpha_max = dst->alpha_min = 0;
		return true;
	}
	if ((rq.used || rq.type == DepthStencil) && std::abs(static_cast<int>(have.bitsPerPixel) - static_cast<int>(req.bitsPerPixel)) == 16)
		return RelabelForBitDepth(size_info, dst, rq);
	return true;
}

bool GSTextureCache::RelabelForBitDepth(TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq)
{
	const GSPsmInfo& req = rq.req;
	const GSPsmInfo& have = GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM));
	const GSRect& draw_rect = rq.draw_rect;
	Source* const src = rq.src;
	dst->Update(dst->alpha_max <= 0x80);
	const float scale = dst->scale;
	size_info.new_unscaled_size = dst->unscaled_size;
	size_info.new_scaled_size = {static_cast<s32>(std::ceil(dst->unscaled_size.x * scale)), static_cast<s32>(std::ceil(dst->unscaled_size.y * scale))};
	// A shuffle sees a 32-bit target through 16-bit pixels and keeps it as it is.
	const bool relabel = !rq.is_shuffle || have.bitsPerPixel == 16;
	bool new_texture = false;
	bool pages_overwritten = false;
	if (relabel)
	{
		// The valid area as the other bit depth sees the same pages.
		const bool to16 = have.bitsPerPixel == 32;
		const GSRect v = dst->valid_rect;
		const GSRect nv{v.left, to16 ? v.top * 2 : v.top / 2, v.right, to16 ? v.bottom * 2 : v.bottom / 2};

		// The same address holds a 16-bit pixel and a 32-bit one at different places of a page, so the
		// texels cannot be kept: what the target drew goes to local memory, and the target loads its valid
		// area back from there in the new format. Not needed when the draw overwrites every page it held.
		const GSIntPair page = have.pageSize;
		const bool whole_pages = v.left % page.x == 0 && v.right % page.x == 0 && v.top % page.y == 0 && v.bottom % page.y == 0;
		pages_overwritten = !rq.preserve_rgb && !rq.preserve_alpha && rq.fbmask == 0 && req.transferBitsPerPixel != 24 && whole_pages &&
		                    rq.TEX0.TBW == dst->TEX0.TBW && draw_rect.left <= nv.left && draw_rect.top <= nv.top && draw_rect.right >= nv.right &&
		                    draw_rect.bottom >= nv.bottom;
		const GSTexture* old = dst->texture;
		// A failed read-back keeps the target as it was: it holds the only copy.
		if (!pages_overwritten && !dst->drawn_rect.empty() && old && old->GetState() != GSTexture::State::Invalidated &&
			!ReadTarget(dst, dst->drawn_rect))
			return false;
		dst->drawn_rect = {0, 0, 0, 0};

		if (to16)
		{
			new_texture = v.bottom != dst->unscaled_size.y;
			if (size_info.new_unscaled_size.y < nv.bottom)
			{
				size_info.new_unscaled_size.y = nv.bottom;
				size_info.new_scaled_size.y = static_cast<s32>(std::ceil(size_info.new_unscaled_size.y * scale));
			}
		}
		else
			new_texture = true;
		dst->valid_rect = nv;
	}
	// The draw's source keeps sampling the texels it was made from; other sources sharing the
	// texture would see them change format, and are made again when next looked up.
	const bool src_took = relabel && ReleaseTextureSharers(dst, src);
	new_texture |= src_took;
	if ((!rq.is_shuffle || src_took) && !ReplaceTextureForBitDepth(size_info, dst, new_texture, src_took))
		return false;
	if (rq.is_shuffle && have.bitsPerPixel != 16)
	{
		if (dst->TEX0.PSM == PSMT8H)
		{
			dst->TEX0.PSM = PSMCT32;
			dst->valid_rgb = false;
		}
	}
	else
	{
		if (have.isDepth != req.isDepth || dst->TEX0.TBW != rq.TEX0.TBW)
			dst->has_32bit_data = req.bitsPerPixel != 16;
		dst->TEX0.PSM = rq.TEX0.PSM;
		dst->TEX0.TBW = rq.TEX0.TBW;
	}
	dst->RecomputeEndBlock();
	if (relabel)
	{
		const u32 npsm = static_cast<u32>(dst->TEX0.PSM);
		// Loaded plain; a 24-bit format loads no alpha, so the texture holds none to write back.
		dst->alpha_corrected = false;
		if (GSLocalMemory::PsmInfo(npsm).transferBitsPerPixel == 24)
			dst->valid_alpha_low = dst->valid_alpha_high = false;
		dst->ForgetDepthRange();
		// A draw over every page leaves nothing to load: the full overwrite below drops the old contents.
		if (!pages_overwritten)
		{
			dst->AddDirtyRectangle(dst->valid_rect, npsm, static_cast<u32>(dst->TEX0.TBW), GSUtil::GetChannelMask(npsm));
			dst->Update();
		}
	}
	return true;
}

bool GSTextureCache::ReleaseTextureSharers(Target* dst, Source* src)
{
	bool src_took = false;
	if (src && src->from_target == dst)
	{
		src->samples_target_texture = false;
		if (src->shared_texture && src->texture == dst->texture)
		{
			src->shared_texture = false;
			src_took = true;
		}
	}
	std::vector<Source*> sharing;
	for (Source* s : source_map.all_sources)
		if (s != src && s->shared_texture && s->texture == dst->texture)
			sharing.push_back(s);
	for (Source* s : sharing)
		source_map.RemoveAt(s);
	if (temporary_source && temporary_source != src && temporary_source->shared_texture && temporary_source->texture == dst->texture)
		InvalidateTemporarySource();
	return src_took;
}

bool GSTextureCache::ReplaceTextureForBitDepth(const TargetSizeInfo& size_info, Target* dst, bool new_texture, bool src_took)
{
	if (!new_texture)
		return ResizeTexture(dst, size_info.new_unscaled_size.x, size_info.new_unscaled_size.y, true, false, {}, false);
	GSTexture* tex = g_gs_device->CreateLikeAtSize(dst->texture, GSTexture::Size{size_info.new_scaled_size.x, size_info.new_scaled_size.y},
		size_info.grow, true);
	if (!tex)
		return false;
	target_memory_usage += TextureBytes(tex);
	// The source that took the old texture keeps it, still counted with the target it came from.
	if (!src_took)
	{
		target_memory_usage -= TextureBytes(dst->texture);
		RecycleTexture(dst->texture);
	}
	dst->texture = tex;
	dst->unscaled_size = size_info.new_unscaled_size;
	return true;
}

bool GSTextureCache::FillMissingColour(Target* dst, const TargetRequest& rq)
{
	const GSPsmInfo& req = rq.req;
	const u32 fbmask = rq.fbmask;
	const auto one_dirty_covers = [&](const GSRect& r, bool rgb) {
		if (dst->dirty.size() != 1)
			return false;
		const GSRect d = dst->dirty[0].GetDirtyRect(static_cast<u32>(dst->TEX0.U64), false);
		return (!rgb || (dst->dirty[0].rgba & 7) == 7) && d.left <= r.left && d.top <= r.top && d.right >= r.right && d.bottom >= r.bottom;
	};
	const bool rgb_needed = !(dst->valid_rgb || one_dirty_covers(dst->valid_rect, true) ||
							  (dst->twin_holds_rgb && one_dirty_covers(dst->drawn_rect, false)) ||
							  (req.transferBitsPerPixel >= 24 && (fbmask & 0xFFFFFFu) == 0xFFFFFFu));
	if (!rgb_needed)
		return true;
	if (!rq.is_frame)
	{
		FastList<Target*>& other = targets[1 - dst->type];
		for (u16 i = other.Begin(); i != other.End(); i = other.Next(i))
		{
			Target* t2 = other[i];
			if (t2->TEX0.TBP0 != dst->TEX0.TBP0 || !t2->valid_rgb)
				continue;
			if (!TakeColourFromTwin(dst, t2, rq))
				return false;
			break;
		}
		// A clear is drawn at its own width, whatever width the twin gave.
		if (rq.possible_clear && !rq.is_shuffle && !RelayoutForWidth(dst, rq.bw, rq.draw_rect, rq.src))
			return false;
	}
	if (!dst->valid_rgb && (fbmask & (req.channelMask & 0xFFFFFFu)) != (req.channelMask & 0xFFFFFFu))
		return ReloadColour(dst, rq);
	return true;
}

bool GSTextureCache::TakeColourFromTwin(Target* dst, Target* t2, const TargetRequest& rq)
{
	// dst's pixels lie where its own width puts them: at the twin's width they come through local memory.
	if (t2->TEX0.TBW != dst->TEX0.TBW && !MoveTargetToWidth(dst, static_cast<u32>(t2->TEX0.TBW), false))
		return false;
	const GSRect before = dst->valid_rect;
	dst->UpdateValidity(t2->valid_rect, true);
	const u32 fmask = rq.req.channelMask;
	const bool masked = (fmask & rq.fbmask) == (fmask & 0xFFFFFFu);
	// What only t2 drew is dst's to write back once t2 no longer holds it.
	const auto take_drawn = [&]() {
		if (t2->valid_rgb || t2->drawn_rect.empty())
			return;
		const GSRect d = Intersect(t2->drawn_rect, dst->valid_rect);
		dst->drawn_rect = dst->drawn_rect.empty() ? d : Union(dst->drawn_rect, d);
	};
	if (dst->type == RenderTarget)
	{
		// Copied while t2 still counts its colour as held, so a read-back on the way keeps it.
		dst->twin_holds_rgb = true;
		if (!CopyRGBFromDepthToColor(dst, t2))
			return false;
		t2->valid_rgb = masked;
		take_drawn();
		// Where dst grew, its alpha is what local memory holds.
		const GSRect& tv = t2->valid_rect;
		const GSRect& ov = before;
		const u32 dpsm = static_cast<u32>(dst->TEX0.PSM);
		if ((GSUtil::GetChannelMask(dpsm) & 8) && !tv.empty())
		{
			const GSRect grown[] = {ov.empty() ? tv : GSRect{tv.left, tv.top, tv.right, std::min(tv.bottom, ov.top)},
				GSRect{tv.left, std::max(tv.top, ov.bottom), tv.right, tv.bottom},
				GSRect{tv.left, std::max(tv.top, ov.top), std::min(tv.right, ov.left), std::min(tv.bottom, ov.bottom)},
				GSRect{std::max(tv.left, ov.right), std::max(tv.top, ov.top), tv.right, std::min(tv.bottom, ov.bottom)}};
			bool any = false;
			for (size_t g = 0; g < (ov.empty() ? 1u : std::size(grown)); g++)
			{
				if (grown[g].empty())
					continue;
				dst->AddDirtyRectangle(grown[g], dpsm, static_cast<u32>(dst->TEX0.TBW), 8);
				any = true;
			}
			if (any)
				dst->Update();
		}
		return true;
	}
	t2->valid_rgb = t2->valid_rgb && masked;
	dst->Update();
	// Grown to hold t2, never shrunk below what dst holds.
	if (!ResizeTexture(dst, std::max(dst->unscaled_size.x, t2->unscaled_size.x), std::max(dst->unscaled_size.y, t2->unscaled_size.y), true, false,
			{}, false))
		return false;
	if (!CopyTwinIntoDepth(dst, t2))
		return false;
	dst->ForgetDepthRange();
	t2->twin_holds_rgb = true;
	t2->valid_rgb = !rq.used;
	take_drawn();
	dst->valid_rgb = true;
	dst->has_32bit_data = t2->has_32bit_data;
	return true;
}

bool GSTextureCache::ReloadColour(Target* dst, const TargetRequest& rq)
{
	GSTexture* tex = g_gs_device->CreateLike(dst->texture, true, true);
	if (!tex)
		return false;
	GSTexture* old = dst->texture;
	// A source sampling the old texture keeps it as its own, still counted with the targets.
	const bool src_keeps_old = SharesTexture(rq.src, dst) && rq.src->texture == old;
	if (src_keeps_old)
	{
		rq.src->shared_texture = false;
		rq.src->samples_target_texture = false;
		target_memory_usage += TextureBytes(tex);
	}
	else
		target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(old);
	dst->texture = tex;
	PreloadTarget({.TEX0 = rq.TEX0, .size = rq.size, .valid_size = {dst->valid_rect.right, dst->valid_rect.bottom}, .is_frame = rq.is_frame,
					  .preload = rq.preload, .preserve_target = rq.preserve_rgb || rq.preserve_alpha, .draw_rect = rq.draw_rect, .src = rq.src},
		dst);
	g_gs_device->StretchRectConvertFlags(old, GSVector4{0, 0, 1, 1}, tex,
		GSVector4{0, 0, static_cast<float>(tex->GetWidth()), static_cast<float>(tex->GetHeight())}, false, false, false, true, 32, 32);
	if (!src_keeps_old)
	{
		FollowTargetTexture(old, tex, dst->scale);
		RecycleTexture(old);
	}
	dst->valid_rgb = true;
	return true;
}

void GSTextureCache::DropOverwrittenContents(const TargetSizeInfo& size_info, Target* dst, const TargetRequest& rq)
{
	if ((dst->valid_alpha_low || dst->valid_alpha_high) && (rq.req.formatClass == 1 || (rq.fbmask & 0xFF000000u) != 0))
	{
		std::erase_if(dst->dirty, [](const GSDirtyRect& d) { return (d.rgba & 8) == 0; });
		return;
	}
	if (!dst->dirty.empty() && rq.TEX0.TBP0 == dst->TEX0.TBP0)
		dst->dirty.clear();
	if (size_info.requested_scale > 1.0f && settings.HalfPixelOffsetMode < 4)
	{
		if (dst->type == RenderTarget)
			g_gs_device->ClearRenderTarget(dst->texture, 0);
		else
			g_gs_device->ClearDepth(dst->texture, 0.0f);
	}
	else
		g_gs_device->InvalidateRenderTarget(dst->texture);
	dst->ForgetDepthRange();
}
