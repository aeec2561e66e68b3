// Local-to-local moves, between targets and page by page.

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

// ---- Local-to-local moves ----

bool GSTextureCache::Move(const LocalMove& move)
{

	const auto& [SBP, SBW, SPSM, sx, sy, DBP, DBW, DPSM, dx, dy, w, h] = move;
	const GSPsmInfo& spi = GSLocalMemory::PsmInfo(SPSM);
	const GSPsmInfo& dpi = GSLocalMemory::PsmInfo(DPSM);
	if (SPSM == DPSM)
	{
		// Moves within one buffer are tried as a channel shuffle first, and moves in buffers one
		// unit wide as whole pages. Either one finishes the move by itself, so nothing further
		// down runs for it.
		if (SBP == DBP && !spi.isDepth && MoveAsShuffle(SBP, SBW, SPSM, sx, sy, dx, dy, w, h))
			return true;
		if (SBW == 1 && DBW == 1 && MovePages(SBP, DBP, 1, SPSM, sx, sy, dx, dy, w, h))
			return true;
	}
	const bool both_8h = SPSM == PSMT8H && DPSM == PSMT8H;
	// The copy below works pixel for pixel, so the pixel sizes must agree. Palette formats are
	// refused except 8H to 8H, which can be done as an alpha-only write.
	if (spi.bitsPerPixel != dpi.bitsPerPixel || ((spi.paletteSize != 0 || dpi.paletteSize != 0) && !both_8h))
		return false;

	MoveRequest m(move);
	m.both_8h = both_8h;
	// This has to come before the search for the ends, because it may replace both bases and
	// positions with those of the targets used by the previous piece.
	FollowSplitMove(m);
	Target* src = nullptr;
	Target* dst = nullptr;
	// The steps depend on each other's changes to m, so their order is fixed. A false does not
	// undo what has been done so far, such as a destination that was created or grown.
	if (!FindMoveEnds(m, src, dst) || !PlaceMoveInEnds(m, src, dst) || !CopyMovedRect(m, src, dst))
		return false;
	TakeMovedChannels(m, src, dst);
	ExpectNextPieceOfMove(m, src, dst);

	// The positions in m are by now in the targets' own pixels and can differ from those in move.
	const GSRect moved{m.dx, m.dy, m.dx + w, m.dy + h};
	dst->CopyDepthRange(moved, src, GSRect{m.sx, m.sy, m.sx + w, m.sy + h});
	dst->UpdateValidity(moved, true);
	dst->drawn_rect = dst->drawn_rect.empty() ? Intersect(moved, dst->valid_rect) : Union(dst->drawn_rect, moved);
	// Set only when the move covers all of the destination's valid area, so no older pixels remain
	// in the other alpha form.
	if (m.take_correction)
		dst->alpha_corrected = src->alpha_corrected;

	InvalidateVideoMem(GSOffset(m.DBP, DBW, DPSM), moved, false);
	CopyNewerOverlappingTargets(dst, nullptr);
	return true;
}

void GSTextureCache::FollowSplitMove(MoveRequest& m)
{
	// The next piece of a copy split into pages addresses the targets the first piece did.
	if (expected_src_bp == static_cast<int>(m.SBP) && expected_dst_bp == static_cast<int>(m.DBP))
	{
		const u32 tbp = static_cast<u32>(remembered_src_bp);
		// Source format and width are the same on both sides, so this only turns the distance
		// between the bases into pixels. With 64x32 pages and width 10, a piece 32 blocks past the
		// remembered base moves from x = 0 to x = 64.
		const GSRect moved = TranslateAlignedRectByPage(tbp, 0x3FFF, m.SBW, m.SPSM, GSRect{0, 0, static_cast<s32>(m.SBW * 64), m.dy + m.h}, m.SBP,
			m.SPSM, m.SBW, GSRect{m.sx, m.sy, m.sx + m.w, m.sy + m.h}, true);
		if (!moved.empty())
		{
			// The destination is shifted by as much as the source, because the pieces advance in
			// step at both ends. This must happen before sx and sy are overwritten.
			m.dx += moved.left - m.sx;
			m.dy += moved.top - m.sy;
			m.sx = moved.left;
			m.sy = moved.top;
			m.SBP = tbp;
			m.DBP = static_cast<u32>(remembered_dst_bp);
			// Lets PlaceMoveInEnds grow the destination, which may so far be only large enough for
			// the earlier pieces.
			m.resized = true;
		}
	}
	// An expectation serves one move, whether it matched or not. ExpectNextPieceOfMove sets a new
	// one after a successful copy, and -1 equals no block address.
	expected_src_bp = remembered_src_bp = expected_dst_bp = remembered_dst_bp = -1;
}

// Finds the targets at both bases, and creates the destination if there is none. A missing source,
// a differing pixel size or a differing scale ends the attempt.
bool GSTextureCache::FindMoveEnds(MoveRequest& m, Target*& src, Target*& dst)
{
	const GSPsmInfo& spi = GSLocalMemory::PsmInfo(m.SPSM);
	const GSPsmInfo& dpi = GSLocalMemory::PsmInfo(m.DPSM);
	const int w = m.w, h = m.h;
	const int stype = spi.isDepth ? DepthStencil : RenderTarget;
	const int dtype = dpi.isDepth ? DepthStencil : RenderTarget;
	src = FindTargetByBPAndWidth(m.SBP, m.SBW, stype, 0);
	dst = FindTargetByBPAndWidth(m.DBP, m.DBW, dtype, 0);
	// The 8H data sits in the top byte of a 32-bit pixel, so a destination of another pixel size
	// has no place for it.
	if (m.both_8h && (!dst || GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM)).bitsPerPixel != 32))
		return false;
	if (dst && m.DBP == m.SBP && dst->unscaled_size.y < m.dy)
	{
		// The destination lies below the target that starts at the shared base, so the base moves
		// down by whole page rows and dy restarts at zero. With dy 448, pages 32 high and a width
		// of 10, that is 14 * 10 * 32 = 4480 blocks.
		m.DBP += static_cast<u32>(m.dy / GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM)).pageSize.y) * m.DBW * 32;
		dst = FindTargetByBPAndWidth(m.DBP, m.DBW, dtype, 0);
		m.dy = 0;
	}
	if (!src)
		return false;
	// The copy works in the targets' pixels: a target holding another pixel size
	// (a 16-bit move inside a 32-bit target) is left to local memory.
	const auto other_size = [&](const Target* t, const GSPsmInfo& move) {
		return t && !m.both_8h && GSLocalMemory::PsmInfo(static_cast<u32>(t->TEX0.PSM)).bitsPerPixel != move.bitsPerPixel;
	};
	// A missing destination passes this test and is dealt with next.
	if (other_size(src, spi) || other_size(dst, dpi))
		return false;

	if (!dst)
	{
		// A new destination is accepted at once if the move goes to its origin, or to the same
		// position and width as in the source, provided the width holds the rectangle. Any other
		// move needs a recently used height entry as evidence that a target belongs here.
		if (((m.dx != 0 || m.dy != 0) && (m.dx != m.sx || m.dy != m.sy || m.DBW != src->TEX0.TBW)) || m.DBW < static_cast<u32>((w + 63) / 64))
		{
			// Base, width and format are packed as in the low 26 bits of TEX0, which is the form
			// the height entries are compared in.
			const u32 bits = m.DBP | (m.DBW << 14) | (m.DPSM << 20);
			bool recent = false;
			for (u16 i = target_heights.Begin(); i != target_heights.End(); i = target_heights.Next(i))
			{
				if (target_heights[i].bits == bits && target_heights[i].age <= 10)
				{
					// The entry is copied before its slot is released, then put back at the front
					// as the most recent. The loop must end here because i no longer names a valid
					// slot.
					const TargetHeightElem e = target_heights[i];
					target_heights.Erase(i);
					target_heights.InsertFront(e);
					recent = true;
					break;
				}
			}
			if (!recent)
				return false;
		}
		GSIntPair size{src->valid_rect.right, src->valid_rect.bottom};
		if (m.dx == 0 && m.dy == 0)
			size = GetTargetSize(m.DBP, m.DBW, m.DPSM, ((w + 63) / 64) * 64, h, true);
		GIFRegTEX0 TEX0 = {};
		TEX0.TBP0 = m.DBP;
		TEX0.TBW = m.DBW;
		TEX0.PSM = m.DPSM;
		dst = LookupTarget({.TEX0 = TEX0, .size = size, .scale = src->scale, .type = src->type, .preload = settings.PreloadFrameData});
		if (dst)
		{
			m.resized = true;
			if (dst->twin_holds_rgb || static_cast<int>(dst->TEX0.TBW) < ((w + 63) / 64 * 64) / dpi.pageSize.x)
				dst->TEX0 = TEX0;
		}
		else
		{
			dst = Target::Create(TEX0, size.x, size.y, src->scale, dtype, true);
			// A texture read from these blocks later finds this target: all of
			// it holds local memory, the move then lands on top.
			if (dst)
			{
				const GSRect whole{0, 0, size.x, size.y};
				// The whole area is marked dirty so that the Update in PlaceMoveInEnds loads local
				// memory before the moved pixels are copied over it.
				dst->dirty.push_back(GSDirtyRect(whole, m.DPSM, m.DBW, GSUtil::GetChannelMask(m.DPSM), false));
				dst->UpdateValidity(whole, true);
			}
		}
		if (!dst)
			return false;
		dst->UpdateValidity(GSRect{m.dx, m.dy, m.dx + w, m.dy + h}, true);
		dst->conversion_offset = src->conversion_offset;
	}
	// The source's scale is used for both rectangles later on, so the ends must share it.
	return src->scale == dst->scale;
}

// Turns the move into texture rectangles of the two targets, grows the destination where needed
// and brings both ends up to date. It returns false when a rectangle does not fit or the alpha
// forms cannot be matched.
bool GSTextureCache::PlaceMoveInEnds(MoveRequest& m, Target* src, Target* dst)
{
	const GSPsmInfo& dpi = GSLocalMemory::PsmInfo(m.DPSM);
	const int w = m.w, h = m.h;
	if (src->TEX0.TBP0 != m.SBP)
	{
		// Translating a single pixel at the origin shows where the move's base lies inside the
		// target. A base 64 blocks on, in a target 10 wide with 64x32 pages, adds 128 to sx.
		const GSRect o = TranslateAlignedRectByPageForTarget(src, m.SBP, m.SPSM, m.SBW, GSRect{0, 0, 1, 1}, true);
		m.sx += o.left;
		m.sy += o.top;
	}
	if (dst->TEX0.TBP0 != m.DBP)
	{
		const GSRect o = TranslateAlignedRectByPageForTarget(dst, m.DBP, m.DPSM, m.DBW, GSRect{0, 0, 1, 1}, true);
		m.dx += o.left;
		m.dy += o.top;
		m.resized = true;
	}
	const int sx = m.sx, sy = m.sy, dx = m.dx, dy = m.dy;

	const float scale = src->scale;
	// The size is scaled apart from the position, so rounding does not make it depend on where the
	// rectangle lies. At scale 1.5, x 1 and width 3 give 1 to 5, while scaling the right edge
	// itself would give 1 to 6.
	m.srect = GSRect{static_cast<s32>(sx * scale), static_cast<s32>(sy * scale), static_cast<s32>(sx * scale) + static_cast<s32>(w * scale),
		static_cast<s32>(sy * scale) + static_cast<s32>(h * scale)};
	const GSRect& srect = m.srect;
	if (srect.left < 0 || srect.top < 0 || srect.right > src->texture->GetWidth() || srect.bottom > src->texture->GetHeight())
		return false;
	m.dorigin = GSIntPair{static_cast<s32>(dx * scale), static_cast<s32>(dy * scale)};

	if (m.resized)
	{
		const GSIntPair need = GetTargetSize(m.DBP, m.DBW, m.DPSM, ((dx + w + 63) / 64) * 64, dy + h, true);
		// The maximum keeps the target from shrinking. The result is not checked here because the
		// bounds are tested again below.
		ResizeTexture(dst, std::max(dst->unscaled_size.x, need.x), std::max(dst->unscaled_size.y, need.y), true, false, {}, false);
	}

	src->age = 0;
	if (!src->dirty.empty())
	{
		const GSRect d = src->dirty.GetTotalRect(static_cast<u32>(src->TEX0.U64), src->unscaled_size.x, src->unscaled_size.y);
		// The source is updated only if pending data touches the pixels to be read.
		if (!Intersect(d, GSRect{sx, sy, sx + w, sy + h}).empty())
			src->Update();
	}
	// The destination is always updated before the copy, since data still pending would otherwise
	// be loaded later over the moved pixels.
	dst->Update();
	InvalidateTargetsOfTypeAtBP(1 - dst->type, static_cast<u32>(dst->TEX0.TBP0), m.DPSM, 0, false);

	const GSRect drect{m.dorigin.x, m.dorigin.y, m.dorigin.x + srect.width(), m.dorigin.y + srect.height()};
	if (drect.right <= dst->texture->GetWidth() && drect.bottom > dst->texture->GetHeight())
	{
		// A destination too short may grow once more, but not beyond 1280 lines. The height is
		// rounded up to whole blocks, so 450 lines become 456 with blocks 8 high. A missing width
		// is not added here and fails the test below.
		if (dy + h > 1280)
			return false;
		const s32 bh = dpi.blockSize.y;
		const GSIntPair need = GetTargetSize(static_cast<u32>(dst->TEX0.TBP0), m.DBW, m.DPSM, dst->unscaled_size.x, ((dy + h + bh - 1) / bh) * bh, true);
		if (!ResizeTexture(dst, dst->unscaled_size.x, need.y, true, false, {}, false))
			return false;
	}
	if (drect.right > dst->texture->GetWidth() || drect.bottom > dst->texture->GetHeight())
		return false;

	// Both ends' valid areas grow to hold the moved rectangles: what else they
	// take in comes from local memory first (a texture may just have grown).
	src->TakeInLocalMemory(GSRect{sx, sy, sx + w, sy + h});
	dst->TakeInLocalMemory(GSRect{dx, dy, dx + w, dy + h});
	if (dst->type == RenderTarget)
	{
		const GSRect& v = dst->valid_rect;
		// If the move replaces all valid pixels, the destination can take over the source's alpha
		// form. Otherwise old and new pixels would share one texture in two forms, so both ends
		// are first brought back to the uncorrected one.
		if (dx <= v.left && dy <= v.top && dx + w >= v.right && dy + h >= v.bottom)
			m.take_correction = true;
		else
		{
			if (src->type == RenderTarget)
				src->RTADecorrect();
			dst->RTADecorrect();
			// A conversion that could not be made leaves the ends in two forms: local memory does the move.
			if ((src->type == RenderTarget && src->alpha_corrected) != dst->alpha_corrected)
				return false;
		}
	}
	return true;
}

bool GSTextureCache::CopyMovedRect(const MoveRequest& m, Target* src, Target* dst)
{
	const GSPsmInfo& dpi = GSLocalMemory::PsmInfo(m.DPSM);
	const bool both_8h = m.both_8h;
	const GSRect& srect = m.srect;
	const GSRect drect{m.dorigin.x, m.dorigin.y, m.dorigin.x + srect.width(), m.dorigin.y + srect.height()};
	// A 24-bit move leaves the top bytes it lands on (8H and 4H data) alone.
	const bool rgb_only = !both_8h && src->type == RenderTarget && dst->type == RenderTarget && (GSUtil::GetChannelMask(m.DPSM) & 8) == 0;
	// Source rectangles are passed to the draws as fractions of the texture and destinations as
	// pixels. A plain copy is used only for colour textures of the same type that are not Float32,
	// and depth or partial channel writes are drawn.
	const auto copy = [&](GSTexture* from, const GSRect& from_rect, GSTexture* to, GSIntPair at, bool same_type) {
		const GSVector4 sr{from_rect.left / static_cast<float>(from->GetWidth()), from_rect.top / static_cast<float>(from->GetHeight()),
			from_rect.right / static_cast<float>(from->GetWidth()), from_rect.bottom / static_cast<float>(from->GetHeight())};
		const GSVector4 dr{static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.x + from_rect.width()),
			static_cast<float>(at.y + from_rect.height())};
		if (both_8h)
			g_gs_device->StretchRectConvertFlags(from, sr, to, dr, false, false, false, true, 32, 32);
		else if (rgb_only && to == dst->texture)
			g_gs_device->StretchRectConvertFlags(from, sr, to, dr, true, true, true, false, 32, 32);
		else if (same_type && !from->IsDepthStencil() && from->GetFormat() != GSTexture::Format::Float32)
			g_gs_device->CopyRect(from, to, from_rect, static_cast<u32>(at.x), static_cast<u32>(at.y));
		else
			g_gs_device->StretchRectConvertRects(from, sr, to, dr, false, same_type ? 32 : (dpi.transferBitsPerPixel == 16 ? 16 : 32),
				same_type ? 32 : static_cast<int>(dpi.transferBitsPerPixel));
	};
	const bool same_type = src->type == dst->type;
	const bool overlap = !Intersect(srect, drect).empty();
	// Reading and writing one texture is a problem when the rectangles overlap, or at all on
	// devices that cannot copy within a texture. The pixels then pass through a temporary one.
	if (m.SBP == m.DBP && src == dst && (overlap || g_gs_device->Features().no_copy_within_texture))
	{
		GSTexture* tmp = g_gs_device->CreateLike(src->texture, false, true);
		if (!tmp)
		{
			Log::ErrorFmt("(HW Move) Failed to allocate temporary {}x{} texture on HW move", m.w, m.h);
			return false;
		}
		// The pixels keep their position in the temporary texture, so the same source rectangle
		// serves the second copy.
		copy(src->texture, srect, tmp, GSIntPair{srect.left, srect.top}, true);
		copy(tmp, srect, dst->texture, m.dorigin, true);
		g_gs_device->Recycle(tmp);
	}
	else
		copy(src->texture, srect, dst->texture, m.dorigin, same_type);
	return true;
}

// Bits 0 to 2 of the mask stand for colour and bit 3 for alpha. Validity is added to what the
// destination already had, as the move does not take away channels that were valid before.
void GSTextureCache::TakeMovedChannels(const MoveRequest& m, const Target* src, Target* dst)
{
	const u32 dmask = GSUtil::GetChannelMask(m.DPSM);
	if (dmask & 7)
		dst->valid_rgb |= src->valid_rgb;
	if (dmask & 8)
	{
		if (m.DPSM != PSMT4HH)
			dst->valid_alpha_low |= src->valid_alpha_low;
		if (m.DPSM != PSMT4HL)
			dst->valid_alpha_high |= src->valid_alpha_high;
		dst->alpha_max = src->alpha_max;
		dst->alpha_min = src->alpha_min;
		dst->alpha_varies |= src->alpha_varies;
	}
}

// Predicts the bases of the next piece and remembers the targets' own bases, for FollowSplitMove
// to use on the next call. Only pieces one page wide or one page high qualify.
void GSTextureCache::ExpectNextPieceOfMove(const MoveRequest& m, const Target* src, const Target* dst)
{
	const GSPsmInfo& spi = GSLocalMemory::PsmInfo(m.SPSM);
	const int sx = m.sx, sy = m.sy, dx = m.dx, dy = m.dy, w = m.w, h = m.h;
	// A copy split into page-sized pieces keeps addressing these two targets.
	const u16 aligned = GSLocalMemory::GetPageAlignedMask(m.SPSM, GSRect{sx, sy, sx + w, sy + h});
	const bool one_wide = w == spi.pageSize.x, one_high = h == spi.pageSize.y;
	if (!(((aligned & 0x0F0F) == 0x0F0F || (aligned & 0xF0F0) == 0xF0F0) && (one_wide || one_high)))
		return;
	u32 next_s, next_d;
	const u32 stbp = static_cast<u32>(src->TEX0.TBP0), dtbp = static_cast<u32>(dst->TEX0.TBP0);
	if (one_wide && one_high)
	{
		// A single page is followed by the page 32 blocks further on. The caller's bases are used
		// because those in m may have been replaced by the targets'.
		next_s = m.caller_sbp + 32;
		next_d = m.caller_dbp + 32;
	}
	else if (one_wide)
	{
		// A strip one page wide is expected to continue to its right, and the one page high in the
		// other branch to continue below.
		next_s = GSLocalMemory::GetStartBlockAddress(stbp, static_cast<u32>(src->TEX0.TBW), m.SPSM, GSRect{sx + w, 0, sx + 2 * w, h});
		next_d = GSLocalMemory::GetStartBlockAddress(dtbp, static_cast<u32>(dst->TEX0.TBW), m.DPSM, GSRect{dx + w, 0, dx + 2 * w, h});
	}
	else
	{
		next_s = GSLocalMemory::GetStartBlockAddress(stbp, static_cast<u32>(src->TEX0.TBW), m.SPSM, GSRect{0, sy + h, w, sy + 2 * h});
		next_d = GSLocalMemory::GetStartBlockAddress(dtbp, static_cast<u32>(dst->TEX0.TBW), m.DPSM, GSRect{0, dy + h, w, dy + 2 * h});
	}
	// The prediction is kept only if the next piece still starts inside the source target.
	// Otherwise the values stay at -1, as FollowSplitMove left them.
	if (next_s >= stbp && next_s < src->UnwrappedEndBlock())
	{
		expected_src_bp = static_cast<int>(next_s);
		remembered_src_bp = static_cast<int>(stbp);
		expected_dst_bp = static_cast<int>(next_d);
		remembered_dst_bp = static_cast<int>(dtbp);
	}
}

// ---- Page moves ----

void GSTextureCache::CopyPagesMulti(Surface* src, u32 src_pages_per_row, u32 src_first_page, Target* dst, u32 dst_pages_per_row,
	u32 dst_first_page, u32 count, ShaderConvert shader)
{
	const GSPsmInfo& si = GSLocalMemory::PsmInfo(static_cast<u32>(src->TEX0.PSM));
	const GSPsmInfo& di = GSLocalMemory::PsmInfo(static_cast<u32>(dst->TEX0.PSM));
	// Widths of zero would divide by zero below, so they count as one page.
	src_pages_per_row = std::max(src_pages_per_row, 1u);
	dst_pages_per_row = std::max(dst_pages_per_row, 1u);
	std::vector<MultiStretchRect> jobs(count);
	const float sw = static_cast<float>(src->unscaled_size.x), sh = static_cast<float>(src->unscaled_size.y);
	for (u32 i = 0; i < count; i++)
	{
		const u32 sp = src_first_page + i, dp = dst_first_page + i;
		// Pages are numbered along the rows of each target separately, so a run may break at
		// different places in the two. With 10 pages per row of 64x32, page 11 lies at (64, 32).
		const float sx = static_cast<float>((sp % src_pages_per_row) * si.pageSize.x), sy = static_cast<float>((sp / src_pages_per_row) * si.pageSize.y);
		const float dx = static_cast<float>((dp % dst_pages_per_row) * di.pageSize.x), dy = static_cast<float>((dp / dst_pages_per_row) * di.pageSize.y);
		MultiStretchRect& j = jobs[i];
		j.src = src->texture;
		j.src_rect = {sx / sw, sy / sh, (sx + si.pageSize.x) / sw, (sy + si.pageSize.y) / sh};
		j.dst_rect = {dx * dst->scale, dy * dst->scale, (dx + di.pageSize.x) * dst->scale, (dy + di.pageSize.y) * dst->scale};
		j.linear = 0;
		// Depth converted to RGB8 has no alpha to give, so the mask leaves the destination's alpha
		// as it is.
		j.wmask = shader == ShaderConvert::DEPTH32_TO_RGB8 ? 7 : 15;
	}
	g_gs_device->DrawMultiStretchRects(jobs.data(), count, dst->texture, shader);
	// The draw changes depth values without their range being known here, so the recorded range no
	// longer holds.
	if (dst->type == DepthStencil)
		dst->ForgetDepthRange();
}

// Copies whole pages between two targets of the same format, which may be of either type. It
// returns false without drawing if a rectangle is not page-aligned, or no targets hold the full
// block ranges at a page boundary.
bool GSTextureCache::MovePages(u32 SBP, u32 DBP, u32 BW, u32 PSM, int sx, int sy, int dx, int dy, int w, int h)
{
	const GSRect S{sx, sy, sx + w, sy + h}, D{dx, dy, dx + w, dy + h};
	if (!GSLocalMemory::IsPageAligned(PSM, S) || !GSLocalMemory::IsPageAligned(PSM, D))
		return false;
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(PSM);
	const u32 pgx = static_cast<u32>(info.pageSize.x), pgy = static_cast<u32>(info.pageSize.y);
	const u32 src_page = (static_cast<u32>(sy) / pgy) * BW + static_cast<u32>(sx) / pgx;
	const u32 dst_page = (static_cast<u32>(dy) / pgy) * BW + static_cast<u32>(dx) / pgx;
	const u32 pages = (static_cast<u32>(h) / pgy) * BW;
	// The end is the last block itself, not the one after it: 4 pages from block 0 end at 127.
	const u32 src_end = SBP + (src_page + pages) * 32 - 1;
	const u32 dst_end = DBP + (dst_page + pages) * 32 - 1;

	Target* src = nullptr;
	Target* dst = nullptr;
	for (int type = 0; type < 2 && !(src && dst); type++)
	{
		FastList<Target*>& list = targets[type];
		for (u16 i = list.Begin(); i != list.End() && !(src && dst); i = list.Next(i))
		{
			Target* t = list[i];
			if (t->TEX0.PSM != PSM)
				continue;
			if (t->TEX0.TBP0 <= SBP && t->UnwrappedEndBlock() >= src_end)
				src = t;
			if (t->TEX0.TBP0 <= DBP && t->UnwrappedEndBlock() >= dst_end)
				dst = t;
		}
	}
	if (!src || !dst || ((SBP - src->TEX0.TBP0) % 32) != 0 || ((DBP - dst->TEX0.TBP0) % 32) != 0)
		return false;

	const GSRect T = TranslateAlignedRectByPageForTarget(src, SBP, PSM, BW, S, true);
	src->age = 0;
	// One update covers the whole target, so the loop stops at the first dirty rectangle that
	// touches the pages to be read.
	for (size_t i = 0; i < src->dirty.size(); i++)
	{
		if (!Intersect(src->dirty[i].GetDirtyRect(static_cast<u32>(src->TEX0.U64), false), T).empty())
		{
			src->Update();
			break;
		}
	}
	dst->Update();
	// The page numbers were counted from the move's bases. Adding the distance to each target's
	// base, at 32 blocks per page, makes them count from the targets' first page.
	CopyPagesMulti(src, static_cast<u32>(src->TEX0.TBW), src_page + (SBP - static_cast<u32>(src->TEX0.TBP0)) / 32, dst,
		static_cast<u32>(dst->TEX0.TBW), dst_page + (DBP - static_cast<u32>(dst->TEX0.TBP0)) / 32, pages, ShaderConvert::COPY);
	return true;
}
