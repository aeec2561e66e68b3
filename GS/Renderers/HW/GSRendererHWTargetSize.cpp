// How large a frame target the current draw needs.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "common/Log.h"

#include <algorithm>

namespace
{
	// Estimates the size a frame target needs from the draw, its scissor, its source and the
	// registers now live. GetTargetSize passes the result of GetValidSize to the texture cache,
	// and GetValidSize uses IsPossibleChannelShuffle to keep shuffles from passing for strips of a
	// larger frame. AdjustShuffleFrameLookup stands apart: it restates a 16-bit shuffle's format
	// and rectangle in 32-bit terms.
	int RoundUp(int v, int m) { return m > 0 ? (v + m - 1) / m * m : v; }
	const GSPsmInfo& Psm(u32 psm) { return GSLocalMemory::PsmTable[psm & 63]; }
	// These registers may already differ from cached_ctx, the draw's own copy; comparing the two
	// shows where drawing moves next.
	const GSDrawingContext& LiveContext(const GSState& s) { return s.env.CTXT[s.env.PRIM.CTXT]; }
} // namespace

bool GSRendererHW::IsPossibleChannelShuffle()
{
	if (!Prim().TME || cached_ctx.TEX0.PSM != PSMT8 || PrimClass() != GS_SPRITE_CLASS)
		return false;
	const GSVertexTrace& vt = vertexTrace;
	const float ew = vt.max.p.x - vt.min.p.x, eh = vt.max.p.y - vt.min.p.y;
	if (vertexQueue->tail <= 2 && ew <= 8.0f && eh <= 8.0f)
		return false;
	const GSVertex& a = vertexQueue->buffer[indexQueue->buffer[0]];
	const GSVertex& b = vertexQueue->buffer[indexQueue->buffer[1]];
	// Vertex positions have 4 fraction bits, so a difference of 128 is 8 pixels. Only the first
	// sprite is measured.
	const int w = std::abs(static_cast<int>(b.X) - static_cast<int>(a.X)) >> 4;
	const int h = std::abs(static_cast<int>(b.Y) - static_cast<int>(a.Y)) >> 4;
	if (h == 2)
		return true;
	if (w == 8)
	{
		// A run of 8-wide strips across a texture twice the frame's width is a shuffle only when page aligned.
		if (ew <= 64.0f && cached_ctx.TEX0.TBW == 2 * cached_ctx.FRAME.FBW)
			return GSLocalMemory::IsPageAligned(cached_ctx.FRAME.PSM, drawRect);
		return true;
	}
	// One sprite is no pattern of strips, whatever its size.
	return vertexQueue->tail > 2 && SpritesFormUniformStrips();
}

// Starts from the drawn height and the frame width, widens both if drawing goes on past this draw,
// rounds to pages, and halves one side for a 16-bit shuffle.
GSIntPair GSRendererHW::GetValidSize(const GSTextureCache::Source* src, bool shuffle)
{
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GSPsmInfo& fmt = Psm(F.PSM);
	const int pw = fmt.pageSize.x, ph = fmt.pageSize.y;
	const GSRect& d = drawRect;
	const GSRect& s = currentContext->scissorRect;
	const GSDrawingContext& last = LiveContext(*this);
	const u32 fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);

	int height = std::min(d.bottom, s.bottom);
	// A strip one page high may be part of a taller frame. With 64x32 pages, a 640x32 strip from
	// block 0 ends at block 319, giving (319 + 32) / 32 = 10 pages; if FBW is 10 and the live FBP
	// is 10 further on, the height extends to the scissor's bottom.
	if (F.FBW >= 2 && d.height() == ph)
	{
		const u32 start = static_cast<u32>(F.FBP) * 32;
		u32 end = GSLocalMemory::GetEndBlockAddress(start, fbw, static_cast<u32>(F.PSM), d);
		// GS memory has 0x4000 blocks, and a range past its end wraps to the start.
		if (end < start)
			end += 0x4000;
		const u32 pages = (end - start + 32) / 32;
		if (pages % fbw == 0 && last.FRAME.FBP == ((F.FBP + pages) & 0x1FF) && !IsPossibleChannelShuffle() && SameContextAsLastDraw())
			height = std::max(height, s.bottom);
	}
	int width = std::min(s.right, static_cast<int>(fbw) * 64);

	int srcW = 0, srcH = 0;
	if (src)
	{
		if (src->from_target)
		{
			srcW = src->from_target->valid_rect.width();
			srcH = src->from_target->valid_rect.height();
		}
		else
		{
			srcW = src->unscaled_size.x;
			srcH = src->unscaled_size.y;
		}
		// Source and frame both move on by one page (32 blocks), so the copy goes page by page and
		// needs room for the whole source.
		const bool continues = (channel_shuffle || Prim().TME) && last.TEX0.TBP0 == cached_ctx.TEX0.TBP0 + 32 &&
							   last.FRAME.FBP == ((F.FBP + 1) & 0x1FF) && SameContextAsLastDraw();
		if (continues)
		{
			// An 8-bit page is twice as wide and high as a 32-bit one, so a source 448 high counts
			// as 224.
			const bool eightBit = Psm(src->TEX0.PSM).bitsPerPixel == 8;
			height = RoundUp(std::max(eightBit ? srcH / 2 : srcH, height), ph);
			width = RoundUp(std::max(eightBit ? srcW / 2 : srcW, width), pw);
		}
	}
	height = RoundUp(height, ph);
	width = RoundUp(width, pw);

	if (src && PrimClass() == GS_SPRITE_CLASS && fmt.bitsPerPixel == 16 && Psm(cached_ctx.TEX0.PSM).bitsPerPixel == 16)
	{
		const bool other = cached_ctx.TEX0.TBP0 != F.FBP * 32 && IsBlendOpaque() && !(Ctx().TEX1.MMIN & 1) && F.FBMSK != 0 &&
						   g_texture_cache->HasTargetInFrontAt(static_cast<u32>(F.FBP) * 32);
		if (shuffle || src->has_32bit_data || other)
		{
			// The 16-bit view doubles one side. At width 1280 and 64-wide pages, a TBW of 10
			// equals 20 / 2, so the width is halved; otherwise the height is.
			const u32 tbw = static_cast<u32>(src->from_target ? src->from_target_TEX0.TBW : src->TEX0.TBW);
			if (tbw == static_cast<u32>(width / pw) / 2)
				width = std::min(width / 2, srcW);
			else
				height = std::min(height / 2, srcH);
		}
	}

	// Applied last, so the result need not be a multiple of the page: 2048 becomes 2047.
	if (width > 2047 || height > 2047)
	{
		Log::DevWarningFmt("Warning: GetValidSize out of bounds, X:{} Y:{}", width, height);
		width = std::min(width, 2047);
		height = std::min(height, 2047);
	}
	return {width, height};
}

GSIntPair GSRendererHW::GetTargetSize(const GSTextureCache::Source* src, bool preserve, bool shuffle)
{
	const GSIntPair v = GetValidSize(src, shuffle);
	const GIFRegFRAME& F = cached_ctx.FRAME;
	return g_texture_cache->GetTargetSize(static_cast<u32>(F.FBP) * 32, static_cast<u32>(F.FBW), static_cast<u32>(F.PSM), v.x, v.y, preserve);
}

// Unless a 16-bit shuffle reads from a 32-bit target, lookup stays unchanged and the plain draw
// rectangle is returned.
GSRect GSRendererHW::AdjustShuffleFrameLookup(GIFRegTEX0& lookup, const GSTextureCache::Source* src) const
{
	const GSTextureCache::Target* ts = src ? src->from_target : nullptr;
	if (shuffle_info.kind == 0 || !ts || Psm(cached_ctx.FRAME.PSM).bitsPerPixel != 16 || Psm(ts->TEX0.PSM).bitsPerPixel != 32)
		return drawRect;
	// The halves a shuffle moves are those of 32-bit pixels: the frame is one
	// of them too, in the format the game works in, else the texture's.
	const GSDrawingContext& live = LiveContext(*this);
	const auto colour32 = [](u32 psm) { return Psm(psm).bitsPerPixel == 32 && !Psm(psm).isDepth; };
	if (colour32(static_cast<u32>(live.FRAME.PSM)))
		lookup.PSM = live.FRAME.PSM;
	else if (colour32(static_cast<u32>(live.TEX0.PSM)))
		lookup.PSM = live.TEX0.PSM;
	else
		lookup.PSM = colour32(static_cast<u32>(ts->TEX0.PSM)) ? static_cast<u32>(ts->TEX0.PSM) : static_cast<u32>(PSMCT32);
	// A 16-bit page is as wide as a 32-bit one and twice as tall; a strip
	// whose source is not half its height covers page halves side by side.
	GSRect r = drawRect;
	// A rectangle 448 high over a target with 224 valid lines matches exactly, so its height is
	// halved; up to 8 lines of difference still count as a match.
	if (std::abs(ts->valid_rect.height() - r.height() / 2) <= 8)
		r.top /= 2, r.bottom /= 2;
	else
		r.left /= 2, r.right /= 2;
	return r;
}
