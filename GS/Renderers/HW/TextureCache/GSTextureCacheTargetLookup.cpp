// Which cached target stands for an area a draw writes, targets made from one of the
// other type, palettes held by targets and shuffle moves.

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
	u32 TargetChannels(const GSTextureCache::Target* t) { return (t->valid_rgb ? 7u : 0u) | ((t->valid_alpha_low || t->valid_alpha_high) ? 8u : 0u); }
} // namespace

namespace GSTextureCacheInternal
{
	GSRendererHW* HW() { return dynamic_cast<GSRendererHW*>(g_gs_renderer.get()); }

	std::vector<MultiStretchRect> BlocksAtTheirAddresses(const GSTextureCache::Target& m, const GSRect& from, const GIFRegTEX0& to_TEX0,
		const GSRect& to, float scale)
	{
		const u32 mpsm = static_cast<u32>(m.TEX0.PSM), npsm = static_cast<u32>(to_TEX0.PSM);
		const GSIntPair bs = Psm(npsm).blockSize;
		if (Psm(mpsm).blockSize != bs || Psm(mpsm).pageSize != Psm(npsm).pageSize)
			return {};
		const auto whole_blocks = [&](const GSRect& r) {
			return r.left % bs.x == 0 && r.top % bs.y == 0 && r.right % bs.x == 0 && r.bottom % bs.y == 0;
		};
		const GSRect mv = from;
		const GSRect dv = to;
		if (dv.empty() || mv.empty() || !whole_blocks(mv) || !whole_blocks(dv))
			return {};

		const GSOffset mo(static_cast<u32>(m.TEX0.TBP0), static_cast<u32>(m.TEX0.TBW), mpsm);
		const GSOffset no(static_cast<u32>(to_TEX0.TBP0), static_cast<u32>(to_TEX0.TBW), npsm);
		const s32 mbw = static_cast<s32>(m.TEX0.TBW), nbw = static_cast<s32>(to_TEX0.TBW);
		// Block address to m's block (x | y << 16, in blocks); -1 where m has none.
		std::vector<s32> at(0x4000, -1);
		for (s32 y = mv.top; y < mv.bottom; y += bs.y)
			for (s32 x = mv.left; x < mv.right; x += bs.x)
				at[static_cast<size_t>(mo.GetBlockPointer(x, y, mo.bp, mbw))] = (x / bs.x) | ((y / bs.y) << 16);

		struct Run
		{
			GSRect d, s;
			bool joined;
		};
		std::vector<Run> runs;
		// Runs of blocks along a row whose sources follow each other; a run
		// lying under one of the row above, drawn from under its source, joins it.
		std::vector<size_t> open, row;
		for (s32 y = dv.top; y < dv.bottom; y += bs.y)
		{
			row.clear();
			for (s32 x = dv.left; x < dv.right; x += bs.x)
			{
				const s32 from = at[static_cast<size_t>(no.GetBlockPointer(x, y, no.bp, nbw))];
				if (from < 0)
					return {};
				const GSRect sb{(from & 0xFFFF) * bs.x, (from >> 16) * bs.y, (from & 0xFFFF) * bs.x + bs.x, (from >> 16) * bs.y + bs.y};
				const GSRect db{x, y, x + bs.x, y + bs.y};
				if (!row.empty())
				{
					Run& r = runs[row.back()];
					if (r.d.right == db.left && r.s.right == sb.left && r.s.top == sb.top)
					{
						r.d.right = db.right;
						r.s.right = sb.right;
						continue;
					}
				}
				row.push_back(runs.size());
				runs.push_back(Run{db, sb, false});
			}
			std::vector<size_t> below;
			for (const size_t i : row)
			{
				Run& b = runs[i];
				size_t into = i;
				for (const size_t j : open)
				{
					const Run& a = runs[j];
					if (a.d.left == b.d.left && a.d.right == b.d.right && a.d.bottom == b.d.top && a.s.left == b.s.left && a.s.right == b.s.right &&
						a.s.bottom == b.s.top)
					{
						into = j;
						break;
					}
				}
				if (into != i)
				{
					runs[into].d.bottom = b.d.bottom;
					runs[into].s.bottom = b.s.bottom;
					b.joined = true;
				}
				below.push_back(into);
			}
			open.swap(below);
		}

		const float mw = static_cast<float>(m.unscaled_size.x), mh = static_cast<float>(m.unscaled_size.y);
		std::vector<MultiStretchRect> rects;
		for (const Run& r : runs)
		{
			if (r.joined)
				continue;
			MultiStretchRect msr;
			msr.src = m.texture;
			msr.src_rect = GSVector4{r.s.left / mw, r.s.top / mh, r.s.right / mw, r.s.bottom / mh};
			msr.dst_rect = GSVector4{r.d.left * scale, r.d.top * scale, r.d.right * scale, r.d.bottom * scale};
			msr.linear = 0;
			msr.wmask = 15;
			rects.push_back(msr);
		}
		return rects;
	}

	std::vector<MultiStretchRect> BlocksAtTheirAddresses(const GSTextureCache::Target& m, const GSTextureCache::Target& dst, float scale)
	{
		const GSRect& dv = dst.valid_rect;
		if (dv.right > dst.unscaled_size.x || dv.bottom > dst.unscaled_size.y)
			return {};
		return BlocksAtTheirAddresses(m, Clip(m.valid_rect, GSRect{0, 0, m.unscaled_size.x, m.unscaled_size.y}), dst.TEX0, dv, scale);
	}
} // namespace GSTextureCacheInternal

// ---- Target lookup ----

GSTextureCache::TargetRequest::TargetRequest(const TargetQuery& q)
	: TargetQuery(q)
	, bp(static_cast<u32>(q.TEX0.TBP0))
	, bw(static_cast<u32>(q.TEX0.TBW))
	, psm(static_cast<u32>(q.TEX0.PSM))
	, req(Psm(static_cast<u32>(q.TEX0.PSM)))
	, caller_rect(q.draw_rect)
{
	if (static_cast<u32>(draw_rect.right) < static_cast<u32>(draw_rect.left))
		draw_rect.right = draw_rect.left;
	if (static_cast<u32>(draw_rect.bottom) < static_cast<u32>(draw_rect.top))
		draw_rect.bottom = draw_rect.top;
}

bool GSTextureCache::SaveDrawnPixels(Target* t)
{
	// A drawn target given up here may hold the only copy of pixels outside this draw: they go back to
	// local memory first. What local memory holds newer is taken into the target before, so that the
	// pixels sharing its pages are written back and the newer ones stay as they are.
	// When the read-back fails the target is kept: it holds the only copy.
	const GSRect& d = t->drawn_rect;
	if (d.empty())
		return true;
	if (!t->dirty.empty())
		t->Update();
	// When the refresh failed the read-back leaves the pending areas, and fails where it cannot tell them apart.
	return ReadTarget(t, d);
}

void GSTextureCache::DropLookedUpTarget(FastList<Target*>& list, u16 i, Target* t, Source* src)
{
	if (t == held_for_draw[0] || t == held_for_draw[1] || !SaveDrawnPixels(t))
		return;
	// The draw goes on with its source, which must outlive the target.
	DetachSourceFromTarget(src, t);
	list.Erase(i);
	DestroyTarget(t);
}

GSTextureCache::Target* GSTextureCache::LookupTarget(const TargetQuery& q)
{

	const TargetRequest rq(q);

	struct HoldDepth
	{
		const Target*& held;
		~HoldDepth() { held = nullptr; }
	} hold_depth{lookup_depth};
	lookup_depth = rq.ds;
	const auto finish = [&](Target* t) {
		if (t)
		{
			t->used |= rq.used;
			t->readbacks_since_draw = 0;
		}
		return t;
	};

	Target* dst = nullptr;
	Target* dst_match = nullptr;
	FindTargetsForDraw(rq, dst, dst_match);
	if (dst)
	{
		TargetSizeInfo info;
		info.requested_unscaled_size = rq.size;
		info.requested_scale = rq.scale;
		return finish(ReuseTarget(info, dst, rq));
	}

	if (settings.UserHacks_DisableDepthSupport)
		return nullptr;

	if (!dst_match)
		dst_match = FindOtherTypeTargetForDraw(rq);
	if (!dst_match)
		return nullptr;
	Target* made = CreateTargetFromOther(dst_match, rq);
	// Made at the other target's width: a clear is drawn at its own.
	if (made && rq.possible_clear && !rq.is_shuffle && !RelayoutForWidth(made, rq.bw, rq.draw_rect, rq.src))
		return nullptr;
	return finish(made);
}

void GSTextureCache::FindTargetsForDraw(const TargetRequest& rq, Target*& dst, Target*& dst_match)
{
	// A draw into the middle of a larger target.
	const bool inside_targets = settings.TextureInsideTargetLevel >= 1 && !rq.draw_rect.empty();
	for (int pass = 0; pass < 2; pass++)
	{
		if (pass == 1 && dst)
			break;
		Target*& cand = pass == 0 ? dst : dst_match;
		FastList<Target*>& list = targets[pass == 0 ? rq.type : 1 - rq.type];
		for (u16 i = list.Begin(); i != list.End();)
		{
			const u16 next = list.Next(i);
			Target* t = list[i];
			CandidateStep step = CandidateStep::Next;
			if (static_cast<u32>(t->TEX0.TBP0) == rq.bp)
				step = ExamineTargetAtBase(rq, pass, list, i, t, cand);
			else if (inside_targets)
				step = ExamineTargetAroundDraw(rq, pass, list, i, t, cand);
			if (step == CandidateStep::Stop)
				break;
			if (step == CandidateStep::Take || step == CandidateStep::TakeAndGoOn)
			{
				if (rq.used && list.Begin() != i)
				{
					list.Erase(i);
					list.InsertFront(t);
				}
				cand = t;
				t->has_32bit_data |= rq.req.bitsPerPixel != 16;
				if (step == CandidateStep::Take)
					break;
			}
			i = next;
		}
	}
}

GSTextureCache::CandidateStep GSTextureCache::ExamineTargetAtBase(const TargetRequest& rq, int pass, FastList<Target*>& list, u16 i, Target* t,
	Target*& cand)
{
	const u32 bp = rq.bp, bw = rq.bw, psm = rq.psm;
	const GSPsmInfo& req = rq.req;
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& tinfo = Psm(tpsm);
	// The draw holds the depth target it was given.
	const auto erase = [&]() {
		if (t != rq.ds)
			DropLookedUpTarget(list, i, t, rq.src);
	};

	if (cand && cand->last_draw > t->last_draw && static_cast<u32>(cand->TEX0.TBP0) <= bp)
	{
		Log::DevWarningFmt("Ignoring target at {:x} as one at {:x} is newer", tbp, static_cast<u32>(cand->TEX0.TBP0));
		return CandidateStep::Next;
	}
	if (pass == 1)
	{
		const u32 m = TargetChannels(t) & GSUtil::GetChannelMask(psm);
		if (!(m != 0 && (rq.is_shuffle || ((tbw / 2) <= bw && tinfo.bitsPerPixel == req.bitsPerPixel))))
		{
			if (m != 0 && !rq.preserve_rgb && !rq.preserve_alpha && !rq.MadeFrom(t))
				erase();
			return CandidateStep::Next;
		}
	}
	// A 16-bit frame twice as wide as a 32-bit target puts its pixels where the 16-bit page
	// layout does, not at the target's coordinates: the target's pixels go back to local
	// memory and the draw gets a target loaded from there. Shuffles keep the target.
	if (!rq.is_shuffle && req.bitsPerPixel == 16 && tinfo.bitsPerPixel == 32 && bw == tbw * 2)
	{
		if (!rq.MadeFrom(t))
			erase();
		else
			SaveDrawnPixels(t);
		return CandidateStep::Next;
	}
	bool ok = false;
	if (((rq.preserve_rgb || rq.preserve_alpha) && !(t->twin_holds_rgb && rq.fbmask == 0xFFFFFF)) || bw == tbw)
	{
		ok = true;
		if (rq.type == RenderTarget && rq.fbmask == 0xFFFFFF && !t->twin_holds_rgb && bw != tbw)
		{
			const FastList<Target*>& other = targets[1 - rq.type];
			for (u16 j = other.Begin(); j != other.End(); j = other.Next(j))
			{
				const Target* o = other[j];
				if (static_cast<u32>(o->TEX0.TBP0) == bp && o->valid_rgb && static_cast<u32>(o->TEX0.TBW) == bw)
				{
					t->twin_holds_rgb = true;
					t->valid_rgb = false;
					break;
				}
			}
		}
	}
	else if (bw <= 1 || (t->age == 0 && (rq.type == DepthStencil || rq.caller_rect.bottom <= tinfo.pageSize.y || bw > tbw)))
	{
		const GSRect whole{0, 0, rq.size.x, rq.size.y};
		ok = Clip(t->dirty.GetTotalRect(PsmWord(psm), rq.size.x, rq.size.y), whole) != whole;
	}

	bool dirty = false;
	if (!t->dirty.empty() && !rq.is_shuffle)
	{
		const GSRect u = t->dirty.GetTotalRect(PsmWord(tpsm), t->unscaled_size.x, t->unscaled_size.y);
		dirty = GSLocalMemory::GetStartBlockAddress(tbp, tbw, tpsm, u) <= GSLocalMemory::GetStartBlockAddress(bp, bw, psm, rq.draw_rect) &&
		        GSLocalMemory::GetEndBlockAddress(tbp, tbw, tpsm, u) >= GSLocalMemory::GetEndBlockAddress(bp, bw, psm, rq.draw_rect);
	}
	bool taken = false;
	if (ok)
	{
		if (!rq.is_shuffle)
			taken = !dirty;
		else
			taken = !(rq.src && Psm(static_cast<u32>(rq.src->TEX0.PSM)).bitsPerPixel == 8 && tinfo.bitsPerPixel == 16);
		if (!taken)
			taken = (!(rq.preserve_rgb && rq.preserve_alpha) && (rq.caller_rect.bottom <= tinfo.pageSize.y || rq.possible_clear)) || bw == tbw;
	}
	if (!taken)
	{
		if (!rq.MadeFrom(t))
			erase();
		return CandidateStep::Next;
	}
	return CandidateStep::Take;
}

GSTextureCache::CandidateStep GSTextureCache::ExamineTargetAroundDraw(const TargetRequest& rq, int pass, FastList<Target*>& list, u16 i,
	Target* t, Target*& cand)
{
	const u32 bp = rq.bp, bw = rq.bw, psm = rq.psm;
	const GSPsmInfo& req = rq.req;
	const GSRect& draw_rect = rq.draw_rect;
	Source* const src = rq.src;
	const u64 draw_n = GSState::gsDrawNumber;
	const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
	const GSPsmInfo& tinfo = Psm(tpsm);
	const auto erase = [&]() {
		if (t != rq.ds)
			DropLookedUpTarget(list, i, t, src);
	};

	const GSRect& v = t->valid_rect;
	if (GSLocalMemory::GetUnwrappedEndBlockAddress(tbp, tbw, tpsm,
			GSRect{v.left, v.top, std::min<int>(v.right, static_cast<int>(tbw) * 64), v.bottom - 1}) <= bp ||
		GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm,
			GSRect{draw_rect.left, draw_rect.top, std::min<int>(draw_rect.right, static_cast<int>(tbw) * 64), draw_rect.bottom - 1}) <= tbp)
		return CandidateStep::Next;
	const u32 page_offset = ((tbp > bp ? tbp - bp : bp - tbp) / 32) % Bw(tbw);
	const bool aligned = page_offset == 0 || (draw_rect.width() <= static_cast<int>((tbw - page_offset) * 64) && (tbw == bw || bw == 1) && tbp <= bp);
	const bool newer = !cand || cand->last_draw > t->last_draw;
	const bool width_fits = tbw == bw || (bw == 1 && rq.caller_rect.bottom <= tinfo.pageSize.y);
	const bool no_depth_hint = !rq.ds || rq.offset != 0;
	const u32 end = t->UnwrappedEndBlock();
	const u32 middle = tbp + (end - tbp + 1) / 2;
	// At another width the draw's pixels lie where the target holds them only within one page row
	// of the draw that stays within a page row of the target; the target cannot be laid out at the
	// draw's width while the draw samples it.
	const bool lies_in_target = tbw == bw || (draw_rect.top >= 0 && rq.caller_rect.bottom <= req.pageSize.y && tbp <= bp &&
	                                            page_offset + static_cast<u32>((draw_rect.right + req.pageSize.x - 1) / req.pageSize.x) <= tbw);
	const bool source_inside = src && static_cast<u32>(src->TEX0.TBP0) <= bp && src->end_block > bp && static_cast<u32>(src->TEX0.TBW) == bw &&
	                           rq.MadeFrom(t) && t->Inside(bp, bw, psm, draw_rect) && lies_in_target;
	GSRect overlap_rect = draw_rect;
	if (rq.is_shuffle && src && Psm(static_cast<u32>(src->TEX0.PSM)).bitsPerPixel == 8)
		overlap_rect.bottom = draw_rect.bottom + req.pageSize.y - (draw_rect.bottom & (req.pageSize.y - 1));
	const bool overlaps = CheckOverlap(tbp, end, bp, bw, psm, overlap_rect);
	if (!source_inside)
	{
		if (!(newer && aligned && width_fits && overlaps))
			return CandidateStep::Next;
		if (!rq.is_shuffle && !no_depth_hint && bp != middle && t->last_draw + 1 != draw_n)
			return CandidateStep::Next;
	}
	if (!rq.is_shuffle)
	{
		if (rq.ds && rq.offset == 0 && t->valid_rect.bottom >= 896 && middle <= bp)
		{
			const int rows = static_cast<int>(((bp - tbp) / 32) / Bw(tbw)) * req.pageSize.y;
			const GSIntPair sz{t->valid_rect.right, t->valid_rect.bottom - rows};
			Target* nt = CreateTarget({.TEX0 = rq.TEX0, .size = sz, .valid_size = sz, .scale = rq.scale, .type = rq.type, .fbmsk = rq.fbmask,
				.preserve_target = rq.preserve_rgb || rq.preserve_alpha, .src = src});
			cand = nt;
			if (nt)
				nt->has_32bit_data |= req.bitsPerPixel != 16;
			return CandidateStep::Stop;
		}
		if (!(GSUtil::HasSameSwizzleBits(tpsm, psm) &&
				(page_offset == 0 || static_cast<u32>((draw_rect.width() + req.pageSize.x - 1) / req.pageSize.x) + page_offset <= tbw)))
		{
			if (rq.MadeFrom(t) && src->samples_target_texture)
			{
				const int rows = (static_cast<int>(bp - tbp) / 32) / static_cast<int>(Bw(tbw)) * tinfo.pageSize.y;
				if (rows >= t->valid_rect.bottom / 2)
				{
					src->valid_rect.bottom = std::min(src->valid_rect.bottom, rows);
					t->valid_rect.bottom = std::min(t->valid_rect.bottom, rows);
					t->valid_rect.top = std::min(t->valid_rect.top, t->valid_rect.bottom);
					t->drawn_rect = Clip(t->drawn_rect, t->valid_rect);
					t->RecomputeEndBlock();
				}
			}
			else if (pass == 0)
				erase();
			return CandidateStep::Next;
		}
	}
	else if (src && src->TEX0.PSM == PSMT8 && HW() && HW()->cached_ctx.FRAME.FBW == 1 && t->last_draw + 1 != draw_n && src->from_target)
	{
		const Target* s = src->from_target;
		const u32 sbp = static_cast<u32>(s->TEX0.TBP0);
		if (((static_cast<u32>(src->TEX0.TBP0) - sbp) / 32) % Bw(static_cast<u32>(s->TEX0.TBW)) == 0 && page_offset != 0 && s != t)
		{
			if (pass == 0)
				erase();
			return CandidateStep::Next;
		}
	}

	GSRect rect = draw_rect;
	if (rq.is_shuffle)
		rect = {rect.left & ~8, rect.top & ~8, rect.right & ~8, rect.bottom & ~8};
	const GSRect translated = TranslateAlignedRectByPage(tbp, t->end_block, tbw, tpsm, t->valid_rect, bp, psm, bw, rect);
	const GSRect dirty_union = t->dirty.GetTotalRect(PsmWord(tpsm), t->unscaled_size.x, t->unscaled_size.y);
	const bool all_dirty = !t->dirty.empty() && dirty_union == t->valid_rect;
	const bool stale = t->last_draw + 3 < draw_n;
	if (!rq.is_shuffle && !dirty_union.empty() && !rq.preserve_rgb && !rq.preserve_alpha && stale)
	{
		erase();
		return CandidateStep::Next;
	}
	if (all_dirty || (std::max(translated.bottom, 0) > t->valid_rect.bottom && page_offset != 0 && stale) ||
		(tbw == bw && !rq.is_shuffle && page_offset == 0 && draw_rect.bottom >= 65 &&
			GSLocalMemory::GetStartBlockAddress(tbp, tbw, tpsm, t->drawn_rect) > GSLocalMemory::GetEndBlockAddress(bp, bw, psm, draw_rect)))
		return CandidateStep::Next;
	// A target starting after the draw's base may be passed for one further on.
	return (tbp > bp && GSLocalMemory::GetStartBlockAddress(bp, bw, psm, draw_rect) < bp) ? CandidateStep::TakeAndGoOn : CandidateStep::Take;
}

GSTextureCache::Target* GSTextureCache::FindOtherTypeTargetForDraw(const TargetRequest& rq)
{
	const u32 bp = rq.bp, bw = rq.bw, psm = rq.psm;
	const GSPsmInfo& req = rq.req;
	FastList<Target*>& list = targets[1 - rq.type];
	Target* found = nullptr;
	for (u16 i = list.Begin(); i != list.End();)
	{
		const u16 next = list.Next(i);
		Target* t = list[i];
		const u32 tbw = static_cast<u32>(t->TEX0.TBW), tpsm = static_cast<u32>(t->TEX0.PSM);
		const GSPsmInfo& tinfo = Psm(tpsm);
		// The source keeps the texture and outlives the target, counted as a source's own.
		// The depth target the draw already holds is never dropped under it.
		const auto erase = [&]() {
			if (t != rq.ds)
				DropLookedUpTarget(list, i, t, rq.src);
		};
		if (static_cast<u32>(t->TEX0.TBP0) != bp ||
			!(t->valid_rgb || ((GSUtil::GetChannelMask(psm) & 8) && (t->valid_alpha_low || t->valid_alpha_high))))
		{
			i = next;
			continue;
		}
		if (!rq.is_shuffle && tbw != bw)
		{
			if (rq.possible_clear || (~tinfo.channelMask | rq.fbmask) == 0xFFFFFFFFu)
			{
				i = next;
				continue;
			}
			if (bw != 1 && !rq.preserve_rgb && t != rq.ds && rq.draw_rect.bottom > tinfo.pageSize.y)
			{
				erase();
				i = next;
				continue;
			}
		}
		if (tinfo.bitsPerPixel != req.bitsPerPixel)
		{
			const u32 expected = req.bitsPerPixel > tinfo.bitsPerPixel ? bw / 2 : bw * 2;
			if (tbw != bw && tbw != expected && !rq.is_shuffle &&
				GSLocalMemory::GetUnwrappedEndBlockAddress(bp, bw, psm, rq.caller_rect) >= t->UnwrappedEndBlock())
			{
				erase();
				i = next;
				continue;
			}
			if (rq.possible_clear || (rq.used && !rq.is_shuffle))
			{
				erase();
				i = next;
				continue;
			}
		}
		if (t->age == 0)
			return t;
		if (t->age == 1 && (rq.preserve_rgb || (rq.preserve_alpha && (t->valid_alpha_low || t->valid_alpha_high))))
			found = t;
		i = next;
	}
	return found;
}

GSTextureCache::Target* GSTextureCache::CreateTargetFromOther(Target* m, const TargetRequest& rq)
{
	const u32 mpsm = static_cast<u32>(m->TEX0.PSM);
	const GSPsmInfo& minfo = Psm(mpsm);

	const GSIntPair new_size{std::max(rq.size.x, m->unscaled_size.x), std::max(rq.size.y, m->unscaled_size.y)};
	const bool grown = rq.size.x > m->unscaled_size.x || rq.size.y > m->unscaled_size.y;
	const GSVector4 dRect{0.0f, 0.0f, std::ceil(m->unscaled_size.x * rq.scale), std::ceil(m->unscaled_size.y * rq.scale)};
	const bool preserve =
		rq.preserve_rgb || (rq.preserve_alpha && (m->valid_alpha_low || m->valid_alpha_high)) || Clip(rq.caller_rect, m->valid_rect) != m->valid_rect;
	const bool half_width = rq.req.bitsPerPixel == 32 && minfo.bitsPerPixel == 16 && m->valid_rect.right == static_cast<int>(rq.bw) * 128;

	GIFRegTEX0 nt = {};
	nt.TBP0 = settings.TextureInsideTargetLevel >= 1 ? m->TEX0.TBP0 : rq.TEX0.TBP0;
	nt.TBW = half_width ? rq.bw : static_cast<u32>(m->TEX0.TBW);
	nt.PSM = rq.is_shuffle ? mpsm : rq.psm;
	Target* dst = Target::Create(nt, new_size.x, new_size.y, rq.scale, rq.type, grown || (!preserve && rq.fbmask != 0));
	if (!dst)
		return nullptr;

	dst->has_32bit_data = m->has_32bit_data;
	dst->conversion_offset = m->conversion_offset;
	dst->end_block = m->end_block;
	dst->valid_rect = m->valid_rect;
	// A 24-bit depth target has no alpha byte: claiming one would have its
	// read-back write over the alpha local memory holds.
	const bool has_alpha = !(rq.type == DepthStencil && Psm(static_cast<u32>(dst->TEX0.PSM)).transferBitsPerPixel == 24);
	dst->valid_alpha_low = has_alpha && m->valid_alpha_low;
	dst->valid_alpha_high = has_alpha && m->valid_alpha_high;
	dst->valid_rgb = m->valid_rgb && (static_cast<u32>(dst->TEX0.TBW) == rq.bw || rq.draw_rect.bottom <= minfo.pageSize.y);
	dst->twin_holds_rgb = !m->twin_holds_rgb;

	const u32 npsm = static_cast<u32>(dst->TEX0.PSM);
	const GSPsmInfo& ninfo = Psm(npsm);
	if (ninfo.bitsPerPixel == 16 && minfo.bitsPerPixel > 16)
		dst->TEX0.TBW = m->TEX0.TBW;
	else if (ninfo.bitsPerPixel == 32 && minfo.bitsPerPixel == 16)
	{
		if (half_width)
			dst->valid_rect.right /= 2;
		else
			dst->valid_rect.bottom /= 2;
		dst->RecomputeEndBlock();
	}
	const bool both16 = ninfo.bitsPerPixel == 16 && minfo.bitsPerPixel == 16 && !dst->has_32bit_data;
	const int sbits = both16 ? 16 : 32;
	const int dbits = rq.type == DepthStencil ? (both16 ? 16 : rq.req.transferBitsPerPixel) : sbits;

	if (!preserve)
	{
		m->valid_rgb = rq.preserve_rgb;
		return dst;
	}

	// A pixel of m's texture sits at another place of dst's when the two lay
	// their blocks out differently (depth and colour formats never agree).
	const bool same_layout = GSUtil::HasSameSwizzleBits(npsm, mpsm) && dst->TEX0.TBW == m->TEX0.TBW;
	if (npsm != mpsm || !same_layout)
		m->Update();
	dst->dirty = std::move(m->dirty);
	m->dirty.clear();
	dst->alpha_max = m->alpha_max;
	dst->alpha_min = m->alpha_min;

	// dst loads its valid area from local memory instead; a 24-bit format loads no alpha,
	// so then dst holds none to write back.
	const auto load_from_memory = [&]() {
		dst->AddDirtyRectangle(dst->valid_rect, npsm, static_cast<u32>(dst->TEX0.TBW), GSUtil::GetChannelMask(npsm));
		if (ninfo.transferBitsPerPixel == 24)
			dst->valid_alpha_low = dst->valid_alpha_high = false;
	};
	bool copy = true;
	if (!dst->dirty.empty() && (dst->dirty.GetDirtyChannels() & GSUtil::GetChannelMask(rq.psm)) == GSUtil::GetChannelMask(rq.psm))
	{
		const GSRect whole{0, 0, dst->unscaled_size.x, dst->unscaled_size.y};
		if (dst->dirty.GetDirtyRect(0, PsmWord(rq.psm), whole, false) == whole)
			copy = false;
	}
	// What m drew goes to local memory, where dst's pixels of it lie at
	// other places; dst then holds only what local memory holds too.
	if (copy && m->texture && !same_layout && m->texture->GetState() != GSTexture::State::Invalidated)
	{
		// A failed read-back keeps the drawn area: m still holds the only copy.
		if (m->drawn_rect.empty() || ReadTarget(m, m->drawn_rect))
			m->drawn_rect = {0, 0, 0, 0};
	}
	if (copy && m->texture)
	{
		switch (m->texture->GetState())
		{
			case GSTexture::State::ClearPending:
				// One clear value of one bit depth is two values of the other, laid out by address:
				// dst loads what m left in local memory.
				if (minfo.bitsPerPixel != ninfo.bitsPerPixel)
					load_from_memory();
				else if (rq.type == DepthStencil)
				{
					const u32 c = m->texture->GetClearColor();
					u32 v;
					if (dbits == 16)
						v = both16 ? (c & 0xFFFF) : (((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) | ((c >> 31) << 15));
					else if (dbits == 24)
						v = c & 0xFFFFFF;
					else
						v = c;
					g_gs_device->ClearDepth(dst->texture, static_cast<float>(static_cast<double>(v) * 0x1p-32));
				}
				else
				{
					u32 c = GSTextureCacheInternal::DepthClearToColour(m->texture->GetClearDepth());
					if (dbits == 16)
						c = ((c & 0x1F) << 3) | (((c >> 5) & 0x1F) << 11) | (((c >> 10) & 0x1F) << 19) | (((c >> 15) & 1) << 31);
					g_gs_device->ClearRenderTarget(dst->texture, c);
				}
				break;
			case GSTexture::State::Invalidated:
				break;
			default:
				if (!same_layout)
				{
					// Each block is copied to where its address lies in dst; where that cannot be done,
					// dst loads its pixels from local memory in its own layout.
					std::vector<MultiStretchRect> rects;
					const ShaderConvert shader =
						SelectConvertSelector(m->texture->GetFormat(), dst->texture->GetFormat(), static_cast<u32>(sbits), static_cast<u32>(dbits), 15)
							.Shader();
					if (shader != ShaderConvert::Invalid && m->RTADecorrect())
						rects = BlocksAtTheirAddresses(*m, *dst, rq.scale);
					if (!rects.empty())
						g_gs_device->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), dst->texture, shader);
					else
						load_from_memory();
				}
				else if (m->RTADecorrect())
					g_gs_device->StretchRectConvertRects(m->texture, GSVector4{0, 0, 1, 1}, dst->texture, dRect, false, sbits, dbits);
				else
				{
					// Its alpha stays corrected, which no conversion here undoes: the new target
					// loads what m drew through local memory.
					if (m->drawn_rect.empty() || ReadTarget(m, m->drawn_rect))
						m->drawn_rect = {0, 0, 0, 0};
					load_from_memory();
				}
				break;
		}
	}
	// Only now: m's pixels went back to local memory above with every channel it held.
	m->valid_rgb = rq.preserve_rgb;
	dst->Update();
	return dst;
}

// ---- Palettes held by targets and shuffle moves ----

GSTexture* GSTextureCache::LookupPaletteTarget(u32 CBP, u32 CPSM, u32 CBW, GSIntPair& offset, float& scale, const GSIntPair& size)
{

	const GSPsmInfo& cinfo = Psm(CPSM);
	FastList<Target*>& list = targets[RenderTarget];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* t = list[i];
		if (!t->used)
			continue;
		const u32 tbp = static_cast<u32>(t->TEX0.TBP0), tpsm = static_cast<u32>(t->TEX0.PSM);
		GSIntPair off{0, 0};
		if (tbp == CBP)
		{
			if (tpsm != CPSM || (CBW != 0 && CBW != static_cast<u32>(t->TEX0.TBW)))
				continue;
			if (settings.NativeScalingMode != 0 && t->scale > 1.0f && !BringTargetToNativeScale(t))
				return nullptr;
		}
		else if (settings.PaletteTargetOffsetMode == 2 && tbp < CBP && t->UnwrappedEndBlock() >= CBP)
		{
			const bool one_block = size.x <= cinfo.blockSize.x && size.y <= cinfo.blockSize.y;
			if (!one_block && (CBP & 3) != (tbp & 3))
				continue;
			const LayoutOffset lo = TranslateRectToTargetIfClean(CBP, CBW, CPSM, GSRect{0, 0, size.x, size.y}, t);
			if (!lo.is_valid)
				continue;
			off = {lo.b2a_offset.left, lo.b2a_offset.top};
		}
		else
			continue;
		if (!t->dirty.empty() &&
			Meets(t->dirty.GetTotalRect(PsmWord(tpsm), t->unscaled_size.x, t->unscaled_size.y), GSRect{off.x, off.y, off.x + size.x, off.y + size.y}))
			continue;
		// Drawn since the CLUT last built its palette texture from it.
		if (g_gs_renderer)
		{
			GSClut& clut = *g_gs_renderer->mem.clut;
			if (clut.GetGPUSource().texture == t->texture && t->last_draw > clut.GetGPUSource().draw)
				clut.NoteGPUSourceDrawn(t->last_draw);
		}
		offset = off;
		scale = t->scale;
		t->RTADecorrect();
		return t->texture;
	}
	return nullptr;
}

bool GSTextureCache::BringTargetToNativeScale(Target* t)
{
	GSTexture* old = t->texture;
	GSTexture* tex = g_gs_device->CreateLikeAtSize(old, GSTexture::Size{t->unscaled_size.x, t->unscaled_size.y}, false, true);
	if (!tex)
		return false;
	g_gs_device->StretchRectConvertToSize(old, tex, false, 32, 32);
	target_memory_usage = target_memory_usage - TextureBytes(old) + TextureBytes(tex);
	FollowTargetTexture(old, tex, 1.0f);
	RecycleTexture(old);
	t->texture = tex;
	t->scale = 1.0f;
	t->native_in_upscaled = true;
	return true;
}

bool GSTextureCache::MoveAsShuffle(u32 BP, u32 BW, u32 PSM, int sx, int sy, int dx, int dy, int w, int h)
{
	if (PSM != PSMCT16)
		return false;
	Target* t = nullptr;
	FastList<Target*>& list = targets[RenderTarget];
	for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
	{
		Target* c = list[i];
		if (c->TEX0.PSM != PSMCT32 || static_cast<u32>(c->TEX0.TBP0) > BP || BP > c->end_block)
			continue;
		const LayoutOffset lo = TranslateRectToTargetIfClean(BP, BW, PSMCT16, GSRect{sx, sy, sx + w, sy + h}, c);
		if (!lo.is_valid)
			continue;
		t = c;
		break;
	}
	if (!t || std::abs(dx - sx) != 8 || dy != sy)
		return false;
	// A 16-bit block is 16 x 8 pixels over one 8 x 8 block of 32-bit pixels:
	// its left eight columns are their red and green, its right eight their
	// blue and alpha. Only a move between the two halves of one block column
	// swaps halves of the same pixels.
	const int low = std::min(sx, dx);
	if (w <= 0 || h <= 0 || (low & 15) + w > 8)
		return false;
	GSRendererHW* hw = HW();
	if (!hw)
		return false;

	// The blocks of the rectangle, one 8-row band each, and where they lie in
	// the target: the bands of one block column are blocks apart there.
	std::vector<GSRect> pieces;
	for (int y = sy; y < sy + h;)
	{
		const int bottom = std::min(sy + h, (y & ~7) + 8);
		const LayoutOffset lo = TranslateRectToTargetIfClean(BP, BW, PSMCT16, GSRect{low, y, low + w, bottom}, t);
		if (!lo.is_valid)
			return false;
		const int x0 = lo.b2a_offset.left + (low & 7), y0 = lo.b2a_offset.top + (y & 7);
		const GSRect piece{x0, y0, x0 + w, y0 + bottom - y};
		if (!pieces.empty() && pieces.back().top == piece.top && pieces.back().bottom == piece.bottom && pieces.back().right == piece.left)
			pieces.back().right = piece.right;
		else
			pieces.push_back(piece);
		y = bottom;
	}

	// Halves are moved as stored: corrected alpha would be mixed with colour.
	if (!t->RTADecorrect())
		return false;
	t->Update();
	const bool left = dx < sx;
	for (const GSRect& piece : pieces)
	{
		GSDrawConfig& cfg = hw->BeginHLEHardwareDraw(t->texture, nullptr, t->scale, t->texture, t->scale, piece);
		cfg.colormask.wrgba = static_cast<u8>((cfg.colormask.wrgba & 0xF0) | (left ? 3 : 12));
		cfg.ps.shuffle = 1;
		cfg.ps.shuffle_across = 1;
		cfg.ps.write_rg = left ? 1 : 0;
		cfg.ps.process_rg = left ? 2u : 0u;
		cfg.ps.process_ba = left ? 0u : 2u;
		hw->EndHLEHardwareDraw(false);
	}
	if (!left)
	{
		t->alpha_max = 255;
		t->alpha_min = 0;
		t->alpha_varies = true;
	}
	return true;
}
