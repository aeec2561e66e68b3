// Clears written straight into GS local memory.

#include "GS/Renderers/HW/GSRendererHW.h"

#include "GS/GSUtil.h"

#include <algorithm>
#include <cstdlib>

namespace
{
	u32 Pack16(u32 c)
	{
		return ((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00) | ((c >> 16) & 0x8000);
	}
} // namespace

void GSRendererHW::ClearLocalMemoryRect(const GSOffset& off, const GSRect& r, u32 colour)
{
	u32 psm = static_cast<u32>(off.psm);
	u32 mask = cached_ctx.FRAME.FBMSK;
	if (psm == PSMCT32 && mask == 0xFF000000u)
		psm = PSMCT24;
	const GSPsmInfo& info = GSLocalMemory::PsmTable[psm & 63];
	const u32 fclass = info.formatClass;
	// A 16-bit colour is packed from 8 bits a channel; 16-bit depth is the value's low half.
	auto pack = [&](u32 c) { return info.isDepth ? c & 0xFFFF : Pack16(c); };
	if (psm == PSMCT24 || psm == PSMZ24)
		mask |= 0xFF000000u; // 24-bit writes keep the stored alpha
	const u32 bw = static_cast<u32>(std::max(off.bwPages, 1));
	const GSIntPair page = info.pageSize;

	int slowTop = r.top;
	// Whole pages: every pixel of a page takes the same value, so the swizzle does not matter.
	if (r.left == 0 && r.top == 0 && r.right % page.x == 0 && r.right / page.x <= static_cast<int>(bw))
	{
		const int pagesX = r.right / page.x;
		const int rows = r.bottom / page.y;
		const u32 basePage = static_cast<u32>(off.bp) >> 5;
		for (int row = 0; row < rows; row++)
		{
			for (int px = 0; px < pagesX; px++)
			{
				const u32 pageNo = (basePage + static_cast<u32>(row) * bw + static_cast<u32>(px)) & 511;
				u8* p = mem.memory + static_cast<size_t>(pageNo) * 8192;
				if (fclass == 2)
				{
					u16* w = reinterpret_cast<u16*>(p);
					const u16 c16 = static_cast<u16>(pack(colour)), m16 = static_cast<u16>(pack(mask));
					for (int i = 0; i < 4096; i++)
						w[i] = static_cast<u16>((c16 & ~m16) | (w[i] & m16));
				}
				else
				{
					u32* w = reinterpret_cast<u32*>(p);
					if (mask == 0)
						std::fill(w, w + 2048, colour);
					else
						for (int i = 0; i < 2048; i++)
							w[i] = (colour & ~mask) | (w[i] & mask);
				}
			}
		}
		slowTop = rows * page.y;
	}

	GSLocalMemory& m = mem;
	const auto read = info.readPixel;
	const auto write = info.writePixel;
	const u32 bp = static_cast<u32>(off.bp);
	const u32 value = fclass == 2 ? pack(colour) : colour;
	const u32 keep = fclass == 2 ? pack(mask) : mask;
	for (int y = slowTop; y < r.bottom; y++)
	{
		for (int x = r.left; x < r.right; x++)
		{
			const u32 old = (m.*read)(x, y, bp, bw);
			(m.*write)(x, y, (value & ~keep) | (old & keep), bp, bw);
		}
	}
}

bool GSRendererHW::KeepOneOfSharedWrites(bool& no_colour, bool& no_depth, u32 written_colour_bits)
{
	GIFRegFRAME& F = cached_ctx.FRAME;
	GIFRegZBUF& Z = cached_ctx.ZBUF;
	if (F.FBP != Z.ZBP || Z.ZMSK)
		return false;
	const GSPsmInfo& zf = GSLocalMemory::PsmTable[Z.PSM & 63];
	const GSPsmInfo& ff = GSLocalMemory::PsmTable[F.PSM & 63];
	if ((written_colour_bits & zf.channelMask) == 0)
		return false;
	if (vertexTrace.EqRGBA() && vertexTrace.EqZ() && GetConstantDrawColor() == 0 && GetConstantDepthValue() == 0 &&
		ff.bitsPerPixel != zf.bitsPerPixel)
	{
		Z.ZMSK = 1;
		no_depth = true;
		return true;
	}
	if (drawRect.left % 64 != 0 || drawRect.right % 64 != 0)
		return false;
	const int n = 32 - __builtin_clz(written_colour_bits);
	if (n < static_cast<int>(zf.transferBitsPerPixel))
	{
		F.FBMSK = 0xFFFFFFFFu;
		no_colour = true;
	}
	else
	{
		Z.ZMSK = 1;
		no_depth = true;
	}
	return true;
}

bool GSRendererHW::ContinueSplitClear(const GSRect& r, u32& pages)
{
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const u32 fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);
	const u32 start = static_cast<u32>(F.FBP) * 32;
	const u32 end = GSLocalMemory::GetEndBlockAddress(start, fbw, static_cast<u32>(F.PSM), r) & 0x3FFF;
	// A range past the last block wraps to block 0.
	pages = (end >= start ? end - start + 32 : end + 16384 - start + 32) / 32;

	const GSDrawingContext& cur = Ctx();
	const GSDrawingContext& next = env.CTXT[env.PRIM.CTXT];
	if (&next == &cur)
		return false;
	if (static_cast<u32>(next.FRAME.FBP) * 32 != ((end + 1) & 0x3FFF) || r.width() != static_cast<int>(fbw) * 64)
		return false;
	constexpr u64 fbpBits = 0x1FF, zbpBits = 0x1FF;
	if (next.TEX0.U64 != cur.TEX0.U64 || next.TEX1.U64 != cur.TEX1.U64 || next.CLAMP.U64 != cur.CLAMP.U64 || next.TEST.U64 != cur.TEST.U64 ||
		(next.FRAME.U64 & ~fbpBits) != (cur.FRAME.U64 & ~fbpBits) || (next.ZBUF.U64 & ~zbpBits) != (cur.ZBUF.U64 & ~zbpBits))
		return false;
	if (cached_ctx.ZBUF.ZMSK || F.FBP == cached_ctx.ZBUF.ZBP)
		return true;
	const u32 zstart = static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32;
	const u32 zend = GSLocalMemory::GetEndBlockAddress(zstart, fbw, static_cast<u32>(cached_ctx.ZBUF.PSM), r) & 0x3FFF;
	return static_cast<u32>(next.ZBUF.ZBP) * 32 == ((zend + 1) & 0x3FFF);
}

void GSRendererHW::AlignSpriteTexCoords()
{
	const int ox = static_cast<int>(Ctx().XYOFFSET.OFX), oy = static_cast<int>(Ctx().XYOFFSET.OFY);
	GSVertex* v = vertex->buffer;
	for (u32 i = 0; i + 1 < index->count; i += 2)
	{
		GSVertex& a = v[index->buffer[i]];
		GSVertex& b = v[index->buffer[i + 1]];
		auto align = [](int p0, int p1, u16& t0, u16& t1, int o) {
			const int span = p1 - p0;
			if (span == 0)
				return;
			const int first = ((p0 - o + 15) & ~15) + o;
			const int last = ((p1 - o - 1) & ~15) + o;
			const float f0 = static_cast<float>(first - p0) / static_cast<float>(span);
			const float f1 = static_cast<float>(last - p0) / static_cast<float>(span);
			const float d = static_cast<float>(t1) - static_cast<float>(t0);
			const int u0 = static_cast<int>(static_cast<float>(t0) + d * f0) & 0xFFF0;
			const int u1 = static_cast<int>(static_cast<float>(t0) + d * f1) & 0xFFF0;
			if (u1 < u0)
			{
				t0 = static_cast<u16>((u0 + 15) | 0xF);
				t1 = static_cast<u16>(u1);
			}
			else
			{
				t0 = static_cast<u16>(u0);
				t1 = static_cast<u16>(u1 + 16);
			}
		};
		align(a.X, b.X, a.U, b.U, ox);
		align(a.Y, b.Y, a.V, b.V, oy);
	}
}

bool GSRendererHW::ClearToLocalMemory(bool& no_colour, bool& no_depth)
{
	const GSDrawingContext& ctx = Ctx();
	const GIFRegFRAME& F = cached_ctx.FRAME;
	const GIFRegZBUF& Z = cached_ctx.ZBUF;
	const GSRect& r = drawRect;
	const u32 fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);
	const GSPsmInfo& fi = GSLocalMemory::PsmTable[F.PSM & 63];

	// Only whole-width clears that end on a page row, with nothing that could leave a pixel unwritten.
	const int ph = fi.pageSize.y;
	if (r.bottom % ph != 0 && r.bottom % ph != ph - 1)
		return false;
	if (ctx.scissorRect.height() <= 1 || r.width() < static_cast<int>(fbw) * 64 - 64)
		return false;
	const int cls = PrimClass();
	const bool one_rect = (cls == GS_SPRITE_CLASS && index->count == 2) ||
						  (cls == GS_TRIANGLE_CLASS && index->count == 6 && TrianglesFormRects(1));
	if (!one_rect || currentEnv->SCANMSK.MSK >= 2 || !vertexTrace.EqRGBA() || !vertexTrace.EqZ())
		return false;

	const u32 fbp = static_cast<u32>(F.FBP) * 32, zbp = static_cast<u32>(Z.ZBP) * 32;
	const u32 fpsm = static_cast<u32>(F.PSM), zpsm = static_cast<u32>(Z.PSM) | 0x30;

	// The colour written must be the vertex colour: no blend term reads the frame or changes the colour.
	const GIFRegALPHA& a = ctx.ALPHA;
	const bool plain = !Prim().ABE || (a.D == 0 && (a.A == a.B || (a.C == 2 && a.FIX == 0))) || (a.A == 0 && a.B == a.D && a.C == 2 && a.FIX == 128);
	const bool dithered = currentEnv->DTHE.DTHE && fi.formatClass == 2;
	bool colour = !no_colour && plain && !dithered && !ctx.TEST.DATE &&
				  !g_texture_cache->FindOverlappingTargetForRect(fbp, fbw, fpsm, r);
	bool depth = !no_depth && !Z.ZMSK && IsDepthAlwaysPassing() &&
				 !g_texture_cache->FindOverlappingTargetForRect(zbp, fbw, zpsm, r);
	if (colour && depth)
	{
		// Both into one block range: which write wins would depend on the order.
		const u32 fend = GSLocalMemory::GetUnwrappedEndBlockAddress(fbp, fbw, fpsm, r);
		const u32 zend = GSLocalMemory::GetUnwrappedEndBlockAddress(zbp, fbw, zpsm, r);
		if (fbp <= zend && zbp <= fend)
			return false;
	}
	if (!colour && !depth)
		return false;

	GIFRegBITBLTBUF blit = {};
	if (colour)
	{
		const GSOffset foff(fbp, fbw, fpsm);
		ClearLocalMemoryRect(foff, r, GetConstantDrawColor());
		blit.DBP = fbp;
		blit.DBW = fbw;
		blit.DPSM = fpsm;
		RecordTransfer(blit, r, 3);
		g_texture_cache->InvalidateVideoMem(foff, r, true);
		no_colour = true;
	}
	if (depth)
	{
		// The depth write ignores the frame mask.
		const u32 fbmsk = cached_ctx.FRAME.FBMSK;
		cached_ctx.FRAME.FBMSK = 0;
		// Depth keeps its own swizzle whatever form the register gave the format in.
		const GSOffset zoff(zbp, fbw, zpsm);
		ClearLocalMemoryRect(zoff, r, GetConstantDepthValue());
		cached_ctx.FRAME.FBMSK = fbmsk;
		blit.DBP = zbp;
		blit.DBW = fbw;
		blit.DPSM = zpsm;
		// Recorded as a write, not a clear: a depth target made from a clear record skips loading it.
		RecordTransfer(blit, r, 0);
		g_texture_cache->InvalidateVideoMem(zoff, r, true);
		no_depth = true;
	}
	// Targets made later for this buffer are sized for the whole clear.
	GetTargetSize(nullptr, true, false);
	return no_colour && no_depth;
}

bool GSRendererHW::MergeNeighbourClear(bool& no_colour, bool& no_depth)
{
	GIFRegFRAME& F = cached_ctx.FRAME;
	GIFRegZBUF& Z = cached_ctx.ZBUF;
	const u32 fbp = static_cast<u32>(F.FBP), zbp = static_cast<u32>(Z.ZBP);
	const bool same = fbp == zbp;
	const bool neighbours = (fbp + 1 == zbp || zbp + 1 == fbp) && F.FBW >= 2;
	const u32 zpsm = static_cast<u32>(Z.PSM) | 0x30;
	if ((!same && !neighbours) || Z.ZMSK || GSLocalMemory::PsmTable[F.PSM & 63].isDepth || (F.PSM & 0xF) != (zpsm & 0xF) ||
		!vertexTrace.EqZ() || !vertexTrace.EqRGBA() || index->count < 2)
		return false;
	// One value written as colour and as depth.
	const GSVertex& v1 = vertex->buffer[index->buffer[1]];
	if (v1.RGBA_U32 != v1.Z)
		return false;
	int step = 0;
	for (u32 i = 1; i < index->count; i++)
	{
		const int a = vertex->buffer[index->buffer[i - 1]].X, b = vertex->buffer[index->buffer[i]].X;
		step = std::max(step, std::abs(b - a) >> 4);
	}
	const int pw = GSLocalMemory::PsmTable[F.PSM & 63].pageSize.x;
	if (step != (same ? pw / 2 : pw))
		return false;
	GSRect r = drawRect;
	if (fbp >= zbp && r.left != 0)
		r.left = std::max(r.left - step, 0);
	else
		r.right += step;
	ReplaceVerticesWithSprite(r, r, GSIntPair{1, 1}, r);
	Z.ZMSK = 1;
	no_colour = false;
	no_depth = true;
	return true;
}

void GSRendererHW::FinishSplitClear()
{
	GIFRegFRAME F;
	GIFRegZBUF Z;
	F.U64 = split_clear_frame;
	Z.U64 = split_clear_zbuf;
	cached_ctx.FRAME.FBP = F.FBP;
	cached_ctx.FRAME.FBW = F.FBW;
	cached_ctx.FRAME.PSM = F.PSM;
	cached_ctx.ZBUF.ZBP = Z.ZBP;
	cached_ctx.ZBUF.PSM = Z.PSM;
	GSDrawingContext& ctx = *currentContext;
	ctx.frameOffset = GSOffset(F.FBP * 32, F.FBW, F.PSM);
	ctx.zOffset = GSOffset(Z.ZBP * 32, F.FBW, Z.PSM);
	const GSIntPair page = GSLocalMemory::PsmTable[F.PSM & 63].pageSize;
	const u32 fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);
	const GSRect r{0, 0, static_cast<int>(fbw) * page.x, static_cast<int>(split_clear_pages / fbw) * page.y};
	ReplaceVerticesWithSprite(r, GSIntPair{1, 1});
	split_clear_frame = split_clear_zbuf = 0;
	split_clear_pages = split_clear_color = 0;
	split_clear_depth = 0;
}

void GSRendererHW::FlushSplitClear()
{
	if (split_clear_pages == 0)
		return;
	// The parts held back are written where they belong; targets over them reload from local memory.
	GIFRegFRAME F;
	GIFRegZBUF Z;
	F.U64 = split_clear_frame;
	Z.U64 = split_clear_zbuf;
	const GSIntPair page = GSLocalMemory::PsmTable[F.PSM & 63].pageSize;
	const u32 fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);
	const GSRect r{0, 0, static_cast<int>(fbw) * page.x, static_cast<int>((split_clear_pages + fbw - 1) / fbw) * page.y};
	const u32 fbmsk = cached_ctx.FRAME.FBMSK;
	cached_ctx.FRAME.FBMSK = F.FBMSK;
	const GSOffset foff(F.FBP * 32, fbw, F.PSM);
	ClearLocalMemoryRect(foff, r, split_clear_color);
	if (!Z.ZMSK && Z.ZBP != F.FBP)
	{
		cached_ctx.FRAME.FBMSK = 0;
		const GSOffset zoff(Z.ZBP * 32, fbw, Z.PSM | 0x30);
		ClearLocalMemoryRect(zoff, r, split_clear_depth);
		g_texture_cache->InvalidateVideoMem(zoff, r, true);
	}
	cached_ctx.FRAME.FBMSK = fbmsk;
	g_texture_cache->InvalidateVideoMem(foff, r, true);
	split_clear_frame = split_clear_zbuf = 0;
	split_clear_pages = split_clear_color = 0;
	split_clear_depth = 0;
}
