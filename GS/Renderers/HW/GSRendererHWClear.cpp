// Clears written straight into GS local memory.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <cstdlib>

namespace
{
	u32 Pack16(u32 c)
	{
		return ((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00) | ((c >> 16) & 0x8000);
	}

	// (A - B) * C + D that comes out as the source colour whatever lies under it.
	bool BlendGivesSource(const GIFRegALPHA& a)
	{
		constexpr u32 Cs = 0, Fix = 2;
		return (a.D == Cs && (a.A == a.B || (a.C == Fix && a.FIX == 0))) || (a.A == Cs && a.B == a.D && a.C == Fix && a.FIX == 128);
	}

	bool BlendReadsTarget(const GIFRegALPHA& a)
	{
		constexpr u32 Cd = 1, Ad = 1;
		return !BlendGivesSource(a) && (a.A == Cd || a.B == Cd || a.D == Cd || a.C == Ad);
	}

	// A constant colour through a blend that does not read the target.
	u32 BlendConstantColour(u32 c, const GIFRegALPHA& a, bool clamp)
	{
		if (BlendGivesSource(a))
			return c;
		const int as = static_cast<int>(c >> 24);
		const int factor = a.C == 2 ? static_cast<int>(a.FIX) : as;
		u32 out = c & 0xFF000000u;
		for (int k = 0; k < 3; k++)
		{
			const int cs = static_cast<int>((c >> (8 * k)) & 0xFF);
			const auto pick = [cs](u32 sel) { return sel == 0 ? cs : 0; };
			int v = (((pick(a.A) - pick(a.B)) * factor) >> 7) + pick(a.D);
			v = clamp ? std::clamp(v, 0, 255) : (v & 0xFF);
			out |= static_cast<u32>(v) << (8 * k);
		}
		return out;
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
	// Held-back parts are written later as one colour; a part blended with what lies under it has none.
	if (Prim().ABE && BlendReadsTarget(Ctx().ALPHA))
		return false;

	// Only a flush for what follows shows the next draw's registers.
	if (!NextDrawRegistersLive())
		return false;
	const GSDrawingContext& cur = Ctx();
	const GSDrawingContext& next = env.CTXT[env.PRIM.CTXT];
	if (static_cast<u32>(next.FRAME.FBP) * 32 != ((end + 1) & 0x3FFF) || r.width() != static_cast<int>(fbw) * 64)
		return false;
	constexpr u64 fbpBits = 0x1FF, zbpBits = 0x1FF;
	if (next.TEX0.U64 != cur.TEX0.U64 || next.TEX1.U64 != cur.TEX1.U64 || next.CLAMP.U64 != cur.CLAMP.U64 || next.TEST.U64 != cur.TEST.U64 ||
		(next.FRAME.U64 & ~fbpBits) != (cur.FRAME.U64 & ~fbpBits) || (next.ZBUF.U64 & ~zbpBits) != (cur.ZBUF.U64 & ~zbpBits))
		return false;
	if (!cached_ctx.ZBUF.ZMSK && F.FBP != cached_ctx.ZBUF.ZBP)
	{
		const u32 zstart = static_cast<u32>(cached_ctx.ZBUF.ZBP) * 32;
		const u32 zend = GSLocalMemory::GetEndBlockAddress(zstart, fbw, static_cast<u32>(cached_ctx.ZBUF.PSM), r) & 0x3FFF;
		if (static_cast<u32>(next.ZBUF.ZBP) * 32 != ((zend + 1) & 0x3FFF))
			return false;
	}
	split_clear_written = SplitClearPartColour();
	return true;
}

bool GSRendererHW::FollowsSplitClear()
{
	GIFRegFRAME F;
	GIFRegZBUF Z;
	F.U64 = split_clear_frame;
	Z.U64 = split_clear_zbuf;
	const GIFRegFRAME& C = cached_ctx.FRAME;
	const GIFRegZBUF& CZ = cached_ctx.ZBUF;
	if (C.FBW != F.FBW || C.PSM != F.PSM || C.FBMSK != F.FBMSK || C.FBP * 32 != ((F.FBP * 32 + split_clear_pages * 32) & 0x3FFF) ||
		gapCoverage != 3)
		return false;
	// The collected pages are written as one colour and one depth, whatever registers gave them: a part
	// that writes anything else, or blends with what lies under it, ends them.
	if ((Prim().ABE && BlendReadsTarget(Ctx().ALPHA)) || SplitClearPartColour() != split_clear_written)
		return false;
	return CZ.ZMSK == Z.ZMSK && CZ.PSM == Z.PSM && (Z.ZMSK || GetConstantDepthValue() == split_clear_depth);
}

u32 GSRendererHW::SplitClearPartColour()
{
	const u32 c = GetConstantDrawColor();
	if (!Prim().ABE)
		return c;
	// The blend weighs by the vertex alpha, before FBA sets its top bit; with PABE a source alpha
	// below 0x80 is written unblended.
	const u32 k = std::min(PrimClass() == GS_TRIANGLE_CLASS ? 2u : 1u, indexQueue->count ? indexQueue->count - 1 : 0);
	const u32 raw = vertexQueue->buffer[indexQueue->buffer[k]].RGBA_U32;
	const u32 rgb = currentEnv->PABE.PABE && (raw >> 24) < 0x80 ? raw : BlendConstantColour(raw, Ctx().ALPHA, currentEnv->COLCLAMP.CLAMP);
	return (rgb & 0x00FFFFFFu) | (c & 0xFF000000u);
}

void GSRendererHW::AlignSpriteTexCoords()
{
	const int ox = static_cast<int>(Ctx().XYOFFSET.OFX), oy = static_cast<int>(Ctx().XYOFFSET.OFY);
	GSVertex* v = vertexQueue->buffer;
	for (u32 i = 0; i + 1 < indexQueue->count; i += 2)
	{
		GSVertex& a = v[indexQueue->buffer[i]];
		GSVertex& b = v[indexQueue->buffer[i + 1]];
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
	const bool one_rect = (cls == GS_SPRITE_CLASS && indexQueue->count == 2) ||
						  (cls == GS_TRIANGLE_CLASS && indexQueue->count == 6 && TrianglesFormRects(1));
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
		!vertexTrace.EqZ() || !vertexTrace.EqRGBA() || indexQueue->count < 2)
		return false;
	// One value written as colour and as depth.
	const GSVertex& v1 = vertexQueue->buffer[indexQueue->buffer[1]];
	if (v1.RGBA_U32 != v1.Z)
		return false;
	int step = 0;
	for (u32 i = 1; i < indexQueue->count; i++)
	{
		const int a = vertexQueue->buffer[indexQueue->buffer[i - 1]].X, b = vertexQueue->buffer[indexQueue->buffer[i]].X;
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
	// A long one-page-wide clear is the buffer's real width cleared row by row; only whole rows of it are taken,
	// so that no collected page is left out.
	if (F.FBW <= 1 && split_clear_pages > SplitLimits.split_clear_width_pages)
	{
		GIFRegFRAME wide = F;
		if (FixClearFrameWidth(wide, false) && split_clear_pages % wide.FBW == 0)
			F = wide;
	}
	const GSIntPair page = GSLocalMemory::PsmTable[F.PSM & 63].pageSize;
	const u32 fbw = std::max<u32>(static_cast<u32>(F.FBW), 1);
	const GSRect r{0, 0, static_cast<int>(fbw) * page.x, static_cast<int>(split_clear_pages / fbw) * page.y};
	// A last part that writes something else is drawn where it stands, and so is one whose run reaches past the
	// last line a draw can address; the parts before it are written as collected.
	constexpr int kLastLine = 2048;
	if ((Prim().ABE && BlendReadsTarget(Ctx().ALPHA)) || SplitClearPartColour() != split_clear_written || r.bottom > kLastLine)
	{
		u32 pages = 0;
		const u32 written = split_clear_written;
		ContinueSplitClear(drawRect, pages);
		split_clear_written = written;
		split_clear_pages -= std::min(pages, split_clear_pages);
		FlushSplitClear();
		return;
	}
	SetNewFRAME(static_cast<u32>(F.FBP) * 32, static_cast<u32>(F.FBW), static_cast<u32>(F.PSM));
	SetNewZBUF(static_cast<u32>(Z.ZBP) * 32, static_cast<u32>(Z.PSM));
	ReplaceVerticesWithSprite(r, GSIntPair{1, 1});
	split_clear_frame = split_clear_zbuf = 0;
	split_clear_pages = split_clear_color = split_clear_written = 0;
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
	ClearLocalMemoryRect(foff, r, split_clear_written);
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
	split_clear_pages = split_clear_color = split_clear_written = 0;
	split_clear_depth = 0;
}

bool GSRendererHW::ClearTargetsOnDevice(GSTextureCache::Target* rt, GSTextureCache::Target* ds, bool keep_colour, bool keep_depth)
{
	if (!vertexTrace.EqRGBA() || !vertexTrace.EqZ())
		return false;
	auto inside = [this](const GSRect& v) {
		return v.left >= drawRect.left && v.top >= drawRect.top && v.right <= drawRect.right && v.bottom <= drawRect.bottom;
	};
	bool colour_done = rt == nullptr;
	if (rt && !keep_colour && inside(rt->valid_rect))
	{
		u32 c = GetConstantDrawColor();
		const u32 psm = static_cast<u32>(rt->TEX0.PSM);
		const u32 bpp = GSLocalMemory::PsmTable[psm & 63].transferBitsPerPixel;
		if (bpp == 24)
			c &= 0x00FFFFFFu; // a 24-bit target holds no alpha to clear
		// The clear replaces all the target holds: its alpha is plain from here
		// (held corrected, alpha above 0x80 would be lost and the rest doubled).
		rt->alpha_corrected = false;
		g_gs_device->ClearRenderTarget(rt->texture, c);
		rt->ResizeDrawnArea(GSRect{0, 0, 0, 0});
		if (bpp != 24)
			rt->alpha_min = rt->alpha_max = static_cast<int>(GetConstantDrawColor() >> 24);
		colour_done = true;
	}
	if (ds && !keep_depth && inside(ds->valid_rect))
	{
		const u32 zpsm = static_cast<u32>(ds->TEX0.PSM);
		const u32 max_z = 0xFFFFFFFFu >> (32 - GSLocalMemory::PsmTable[zpsm & 63].transferBitsPerPixel);
		const u32 z = std::min(GetConstantDepthValue(), max_z);
		g_gs_device->ClearDepth(ds->texture, static_cast<float>(static_cast<double>(z) / 4294967296.0));
		ds->SetDepthRange(z);
		ds->ResizeDrawnArea(GSRect{0, 0, 0, 0});
	}
	return colour_done;
}

bool GSRendererHW::MergeDoubleHalfClear(bool& no_colour, bool& no_depth)
{
	const GIFRegTEST& t = cached_ctx.TEST;
	GIFRegFRAME& F = cached_ctx.FRAME;
	GIFRegZBUF& Z = cached_ctx.ZBUF;
	if ((t.ZTE && t.ZTST != ZTST_ALWAYS) || Z.ZMSK || F.FBMSK != 0 || no_colour || no_depth || F.FBP == Z.ZBP)
		return false;
	if (!vertexTrace.EqRGBA() || !vertexTrace.EqZ())
		return false;
	const u32 value = GetConstantDrawColor();
	if (value != GetConstantDepthValue())
		return false;
	const u32 fpsm = static_cast<u32>(F.PSM), zpsm = static_cast<u32>(Z.PSM) | 0x30;
	const GSPsmInfo& fi = GSLocalMemory::PsmTable[fpsm & 63];
	const GSPsmInfo& zi = GSLocalMemory::PsmTable[zpsm & 63];
	// Whole pages of one value hold the same bytes in either format only when the pixels are as wide;
	// a 16-bit colour packs its channels where the depth keeps its low bits, so there only zero agrees.
	if (fi.isDepth || fi.bitsPerPixel != zi.bitsPerPixel || fi.pageSize.x != zi.pageSize.x || fi.pageSize.y != zi.pageSize.y ||
		(fi.bitsPerPixel == 16 && value != 0))
		return false;

	// The draw must cover whole page rows of the full width: then its pages are exactly the block range
	// between the two bases, and the merged draw writes no pixel the two halves would not.
	const u32 fbw = static_cast<u32>(F.FBW);
	const GSIntPair page = fi.pageSize;
	const GSRect& d = drawRect;
	if (fbw == 0 || d.left != 0 || d.top != 0 || d.right != static_cast<int>(fbw) * page.x || d.bottom % page.y != 0)
		return false;
	const u32 fbp = static_cast<u32>(F.FBP), zbp = static_cast<u32>(Z.ZBP);
	const u32 lower = std::min(fbp, zbp), higher = std::max(fbp, zbp);
	const u32 rows = static_cast<u32>(d.bottom / page.y);
	if (higher - lower != fbw * rows)
		return false;

	// Memory a target holds stays with the targets: the merge is only for memory none of them holds.
	const GSRect whole{0, 0, d.right, d.bottom * 2};
	if (g_texture_cache->FindOverlappingTargetForRect(lower * 32, fbw, fpsm, whole))
		return false;

	// The next draw goes on using the two buffers apart.
	const GSDrawingContext& next = env.CTXT[env.PRIM.CTXT];
	if (&next != &Ctx())
	{
		if (next.FRAME.FBP == F.FBP && next.FRAME.FBW == F.FBW && d.bottom >= next.scissorRect.height())
			return false;
		const GIFRegTEST& nt = next.TEST;
		if (next.FRAME.FBP == F.FBP && next.ZBUF.ZBP == Z.ZBP &&
			(env.PRIM.TME || nt.ATE || nt.DATE || (nt.ZTE && nt.ZTST != ZTST_ALWAYS)))
			return false;
	}

	// Across when the next frame is twice as wide, else down the page rows.
	const u32 next_fbw = (static_cast<u32>(next.FRAME.FBW) + 1) & ~1u;
	bool across = next_fbw == fbw * 2 || (fbw % 2 == 0 && higher - lower == fbw / 2);
	if (across && fbw * 2 > 32)
		across = false;
	GSRect merged = d;
	u32 new_fbw = fbw;
	if (across)
	{
		merged.right = d.right * 2;
		new_fbw = fbw * 2;
	}
	else
	{
		int res[2] = {};
		displayCircuits.GetResolution(res);
		if ((res[1] != 0 && d.height() >= res[1] - 1) || d.height() > 300)
			return false;
		merged.bottom = d.bottom * 2;
	}

	// The buffer of fewer transfer bits writes the whole range, from the lower base.
	ReplaceVerticesWithSprite(merged, GSIntPair{1, 1});
	if (zi.transferBitsPerPixel < fi.transferBitsPerPixel)
	{
		SetNewFRAME(static_cast<u32>(F.FBP) * 32, new_fbw, fpsm);
		SetNewZBUF(lower * 32, static_cast<u32>(Z.PSM));
		F.FBMSK = 0xFFFFFFFFu;
		no_colour = true;
	}
	else
	{
		SetNewFRAME(lower * 32, new_fbw, fpsm);
		Z.ZMSK = 1;
		no_depth = true;
	}
	return true;
}
