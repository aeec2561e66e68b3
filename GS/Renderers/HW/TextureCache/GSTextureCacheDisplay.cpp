// Targets the display circuits read.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// ---- Display targets ----

void GSTextureCache::GrowTargetForDisplay(Target* t, const GIFRegTEX0& dispfb, int real_w, int real_h)
{
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(tpsm);
	int yoff = 0;
	// A frame that starts inside the target needs the rows above it too: 640 blocks in, at 32
	// blocks a page and TBW 10, is two page rows, so 64 lines are added with pages 32 lines high.
	// The width test also keeps zero out of the division.
	if (dispfb.TBP0 > tbp && tbw != 0)
		yoff = static_cast<int>((dispfb.TBP0 - tbp) / 32 / tbw) * info.pageSize.y;
	const int needed_h = std::min(real_h + yoff, 1280);
	const int needed_w = std::min(real_w, static_cast<int>(dispfb.TBW * 64));
	if (needed_h <= t->unscaled_size.y && needed_w <= t->unscaled_size.x)
		return;
	const int old_w = t->unscaled_size.x, old_h = t->unscaled_size.y;
	const int new_w = std::max(old_w, needed_w), new_h = std::max(old_h, needed_h);
	GSTexture* tex = g_gs_device->CreateLikeAtWidthHeight(t->texture, static_cast<int>(std::ceil(new_w * t->scale)),
		static_cast<int>(std::ceil(new_h * t->scale)), false, true);
	if (!tex)
		return;
	g_gs_device->StretchRectConvert(t->texture, tex,
		GSVector4{0, 0, static_cast<float>(t->texture->GetWidth()), static_cast<float>(t->texture->GetHeight())}, false, 32, 32);
	// Order matters here: both textures are measured, and FollowTargetTexture is told of the
	// change from old to new, before the old texture is recycled.
	target_memory_usage = target_memory_usage + TextureBytes(tex) - TextureBytes(t->texture);
	FollowTargetTexture(t->texture, tex, t->scale);
	RecycleTexture(t->texture);
	t->texture = tex;
	t->unscaled_size = {new_w, new_h};

	const int w64 = static_cast<int>(tbw * 64);
	const u32 mask = GSUtil::GetChannelMask(tpsm);
	if (old_w < w64 && old_h < needed_h)
	{
		const GSRect right{old_w, 0, w64, needed_h}, bottom{0, old_h, old_w, needed_h};
		t->UpdateValidity(Intersect(right, bottom).empty() ? GSRect{old_w, old_h, old_w, needed_h} : Intersect(right, bottom), true);
		t->dirty.push_back(GSDirtyRect(right, tpsm, tbw, mask, false));
		t->dirty.push_back(GSDirtyRect(bottom, tpsm, tbw, mask, false));
	}
	else
	{
		const GSRect band{old_h < new_h ? 0 : old_w, old_w < w64 ? 0 : old_h, w64, needed_h};
		t->UpdateValidity(band, true);
		t->dirty.push_back(GSDirtyRect(band, tpsm, tbw, mask, false));
	}
	GetTargetSize(tbp, tbw, tpsm, new_w, needed_h, true);
}

// The searches go from strict to loose: same base, then containing targets, then base and width
// alone. A hit still has to pass ReuseTarget; if that returns null, the code goes on as if nothing
// had been found.
GSTextureCache::Target* GSTextureCache::LookupDisplayTarget(const GIFRegTEX0& TEX0, const GSIntPair& size, float scale, bool is_feedback)
{

	const u32 bp = static_cast<u32>(TEX0.TBP0), bw = static_cast<u32>(TEX0.TBW), psm = static_cast<u32>(TEX0.PSM);
	FastList<Target*>& list = targets[RenderTarget];
	Target* found = nullptr;

	for (u16 i = list.Begin(); i != list.End() && !found;)
	{
		const u16 next = list.Next(i);
		Target* t = list[i];
		i = next;
		if (t->TEX0.TBP0 != bp || t->end_block < bp)
			continue;
		// A target of another width that has aged and has uploads pending is either converted or
		// removed. A single upload in the wanted width lets it switch: its valid area becomes that
		// upload's, and the drawn area laid out for the old width is given up.
		if (t->TEX0.TBW != bw && t->TEX0.TBW > 1 && t->age > 0 && !t->dirty.empty())
		{
			if (t->dirty.size() > 1 || t->dirty[0].bw != bw)
			{
				Log::DevWarningFmt("Wanted {:x} psm {:x} bw {:x}, got {:x} psm {:x} bw {:x}, deleting", bp, psm, bw, static_cast<u32>(t->TEX0.TBP0),
					static_cast<u32>(t->TEX0.PSM), static_cast<u32>(t->TEX0.TBW));
				RemoveTarget(t);
				continue;
			}
			t->TEX0.TBW = bw;
			t->valid_rect = t->dirty.GetTotalRect(static_cast<u32>(t->TEX0.U64), t->unscaled_size.x, t->unscaled_size.y);
			t->RecomputeEndBlock();
			t->drawn_rect = {0, 0, 0, 0};
		}
		if (size.x > 0 || size.y > 0)
			GrowTargetForDisplay(t, TEX0, size.x, size.y);
		found = t;
	}

	if (!found)
	{
		const u32 e = GSLocalMemory::GetEndBlockAddress(bp, bw, psm, GSRect{0, size.y, size.x, size.y + 1});
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			i = next;
			const u32 tbp = static_cast<u32>(t->TEX0.TBP0);
			const u32 t_end = t->UnwrappedEndBlock();
			// A target that runs past the end of memory is compared in unwrapped blocks: if it
			// spans 0x3F00 to 0x4100, a frame at 0x40 is tested as 0x4040. The mask in the Inside
			// call undoes this.
			const u32 cmp = (e < tbp && t_end > GSLocalMemory::BlockCount) ? bp + GSLocalMemory::BlockCount : bp;
			// This accepts a frame that begins exactly where line size.y of the target does, like
			// a second buffer directly under the first: 224 lines at TBW 10 in pages 32 lines high
			// put it 2240 blocks up.
			const bool row_match = settings.TextureInsideTargetLevel >= 1 && t->TEX0.TBW == bw && t->TEX0.PSM == psm &&
			                       GSLocalMemory::GetStartBlockAddress(tbp, bw, psm, GSRect{0, size.y, size.x, size.y + 1}) == bp;
			if (!(tbp <= cmp && t_end >= cmp && (row_match || t->Inside(cmp & 0x3FFF, bw, psm, GSRect{0, 0, size.x, size.y}))))
				continue;
			if (found && t->last_draw < found->last_draw)
				continue;
			if (t->TEX0.TBW == bw || t->TEX0.TBW <= 1 || t->age == 0 || t->dirty.empty())
			{
				found = t;
				GrowTargetForDisplay(t, TEX0, size.x, size.y);
			}
			else
			{
				Log::DevWarningFmt("2 Wanted {:x} psm {:x} bw {:x}, got {:x} psm {:x} bw {:x}, deleting", bp, psm, bw, tbp,
					static_cast<u32>(t->TEX0.PSM), static_cast<u32>(t->TEX0.TBW));
				RemoveTarget(t);
			}
		}
	}

	if (!found)
	{
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
		{
			if (list[i]->TEX0.TBP0 == bp && list[i]->TEX0.TBW == bw)
			{
				found = list[i];
				break;
			}
		}
	}

	if (found)
	{
		TargetSizeInfo info;
		info.requested_unscaled_size = size;
		info.requested_scale = scale;
		const TargetRequest rq(
			{.TEX0 = TEX0, .size = size, .scale = scale, .type = RenderTarget, .is_frame = true, .preload = settings.PreloadFrameData});
		if (Target* t = ReuseTarget(info, found, rq))
			return t;
	}

	// Nothing holds it: made from a recent upload, or preloaded from local memory.
	u32 remembered_psm = 0xFFFFFFFFu;
	if (!is_feedback)
	{
		std::vector<GSUploadRect>& transfers = g_gs_renderer->transfers;
		if (transfers.empty())
			return nullptr;
		const u32 e = GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, GSRect{0, 0, size.x, size.y});
		const u64 newest = transfers.back().drawNumber;
		bool decided = false;
		// Uploads are walked from newest to oldest. With the newest at draw 2000, one from draw
		// 1500 still counts and one from 1499 ends the search with null, so stale uploads do not
		// bring a target into being.
		for (size_t i = transfers.size(); i-- > 0;)
		{
			const GSUploadRect& u = transfers[i];
			if (u.drawNumber + 500 < newest)
				return nullptr;
			if (u.noPicture)
				continue;
			const u32 dbp = static_cast<u32>(u.blit.DBP), dbw = static_cast<u32>(u.blit.DBW), dpsm = static_cast<u32>(u.blit.DPSM);
			const u32 u_end = GSLocalMemory::GetUnwrappedEndBlockAddress(dbp, dbw, dpsm, u.rect);
			if (u_end < bp || dbp > e || !GSUtil::HasCompatibleBits(dpsm, psm))
				continue;
			decided = true;
			if (u.type == 3 && u.drawNumber == newest)
				return nullptr;
			// An upload that ends where the frame does and shares its base is used up here, so it
			// can justify one new target, and its format decides the valid channels at the end.
			if (dbp == bp && u_end == e)
			{
				remembered_psm = dpsm;
				transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i));
				break;
			}
			if (GSLocalMemory::GetStartBlockAddress(dbp, dbw, dpsm, u.rect) <= bp && u_end >= e && u.rect.width() >= size.x)
			{
				if (Target* t = FindTargetByBPAndWidth(dbp, dbw, RenderTarget, 0))
				{
					t->UpdateValidity(u.rect, true);
					ResizeTexture(t, size.x, u.rect.bottom, true, false, {}, false);
					t->AddDirtyRectangle(u.rect, dpsm, dbw, GSUtil::GetChannelMask(dpsm));
					t->Update();
					return t;
				}
			}
			break;
		}
		if (!decided)
			return nullptr;
	}

	if (size.x <= 0 || size.y <= 0)
		return nullptr;
	Target* t = Target::Create(TEX0, size.x, size.y, scale, RenderTarget, true);
	if (!t)
		return nullptr;
	PreloadTarget({.TEX0 = TEX0, .size = size, .valid_size = size, .is_frame = true, .preload = settings.PreloadFrameData}, t);
	t->is_frame = true;
	t->used = true;
	t->readbacks_since_draw = 0;
	t->last_draw = GSState::gsDrawNumber;
	if (t->dirty.empty() && !GSLocalMemory::PsmInfo(psm).isDepth && (GSUtil::GetChannelMask(psm) & 8))
		t->alpha_corrected = true;
	else
		t->last_draw++;
	CopyNewerOverlappingTargets(t, nullptr);
	if (remembered_psm != 0xFFFFFFFFu)
	{
		// This comes after the preload and the overlap copy so that it has the last word: an
		// upload with mask 7 leaves RGB valid and both alpha halves invalid.
		const u32 m = GSUtil::GetChannelMask(remembered_psm);
		t->valid_rgb = (m & 7) != 0;
		t->valid_alpha_low = t->valid_alpha_high = (m & 8) != 0;
	}
	return t;
}
