// GSState: host-to-local uploads, local-to-local moves and the transfer list.

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
	// Without a renderer that consumes the list it would grow for ever; the
	// oldest half goes when it reaches this size.
	constexpr size_t MaxTransferRecords = 4096;

	// Where a local move starts and in which order it visits the pixels.
	struct MoveWalk
	{
		// With xinc or yinc at -1 the start is already the far column or row. reverseRows instead
		// counts down from h - 1 off the top row, so Move sets it only while yinc is 1.
		int sx, sy, dx, dy, w, h, xinc, yinc;
		bool reverseRows, rightToLeft;
	};

	// Per-format pixel copies of a move; x is already taken modulo 2048.
	struct MoveWords
	{
		u32* m;
		GSOffset s, d;
		void operator()(int x0, int y0, int x1, int y1) const { m[d.PixelIndex(x1, y1)] = m[s.PixelIndex(x0, y0)]; }
	};

	struct MoveLow24
	{
		u32* m;
		GSOffset s, d;
		void operator()(int x0, int y0, int x1, int y1) const
		{
			// Only the low three bytes are replaced: 0x80112233 overwritten from 0xFF445566
			// becomes 0x80445566, so what another format keeps in the top byte survives the move.
			u32& v = m[d.PixelIndex(x1, y1)];
			v = (v & 0xFF000000) | (m[s.PixelIndex(x0, y0)] & 0x00FFFFFF);
		}
	};

	struct MoveHalves
	{
		u16* m;
		GSOffset s, d;
		void operator()(int x0, int y0, int x1, int y1) const { m[d.PixelIndex(x1, y1)] = m[s.PixelIndex(x0, y0)]; }
	};

	struct MoveBytes
	{
		u8* m;
		GSOffset s, d;
		void operator()(int x0, int y0, int x1, int y1) const { m[d.PixelIndex(x1, y1)] = m[s.PixelIndex(x0, y0)]; }
	};

	struct MoveNibbles
	{
		u8* m;
		GSOffset s, d;
		void operator()(int x0, int y0, int x1, int y1) const
		{
			// PixelIndex counts nibbles here: index 5 is the high half of byte 2. The write below
			// keeps the other half of its byte, which belongs to a different pixel.
			const u32 si = s.PixelIndex(x0, y0), di = d.PixelIndex(x1, y1);
			const u32 v = (m[si >> 1] >> ((si & 1) * 4)) & 0xF;
			u8& b = m[di >> 1];
			b = (di & 1) ? static_cast<u8>((b & 0x0F) | (v << 4)) : static_cast<u8>((b & 0xF0) | v);
		}
	};

	// Between formats: the source's pixel reader and the destination's writer.
	struct MoveByPixel
	{
		GSLocalMemory* mem;
		u32 (GSLocalMemory::*read)(int, int, u32, u32) const;
		void (GSLocalMemory::*write)(int, int, u32, u32, u32);
		u32 sbp, sbw, dbp, dbw;
		void operator()(int x0, int y0, int x1, int y1) const { (mem->*write)(x1, y1, (mem->*read)(x0, y0, sbp, sbw), dbp, dbw); }
	};

	template <typename Copy>
	void WalkMove(const MoveWalk& m, const Copy& copy)
	{
		// Columns wrap at 2048: a run of 16 from x = 2040 touches 2040 to 2047, then 0 to 7.
		auto pixel = [&copy](int x0, int y0, int x1, int y1) { copy(x0 & 2047, y0, x1 & 2047, y1); };
		auto row = [&m, &pixel](int ys, int yd) {
			if (!m.rightToLeft)
			{
				for (int x = 0; x < m.w; x++)
					pixel(m.sx + x * m.xinc, ys, m.dx + x * m.xinc, yd);
			}
			else
			{
				// Right to left from the far end when moving forward, or from
				// (sx, dx) downwards when xinc is already negative.
				for (int x = m.w - 1; x >= 0; x--)
				{
					// Both branches can visit the same columns: for w = 4, sx = 10 going forward
					// and sx = 13 with xinc at -1 each read 13, 12, 11, 10.
					if (m.xinc > 0)
						pixel(m.sx + x, ys, m.dx + x, yd);
					else
						pixel(m.sx - (m.w - 1 - x), ys, m.dx - (m.w - 1 - x), yd);
				}
			}
		};
		if (m.reverseRows)
		{
			for (int y = m.h - 1; y >= 0; y--)
				row(m.sy + y, m.dy + y);
		}
		else
		{
			for (int y = 0; y < m.h; y++)
				row(m.sy + y * m.yinc, m.dy + y * m.yinc);
		}
	}
} // namespace

// Folds a transfer into the newest record when base address and type (0 for an upload, 1 for a
// move) agree. That record then takes the new blit and draw number and the union of both
// rectangles.
void GSState::RecordTransfer(const GIFRegBITBLTBUF& blit, const GSRect& r, int type)
{
	if (!transfers.empty())
	{
		GSUploadRect& last = transfers.back();
		if (last.blit.DBP == blit.DBP && last.type == type)
		{
			last = GSUploadRect{blit, gsDrawNumber, GSUtil::RectUnion(last.rect, r), type, false};
			return;
		}
	}
	if (transfers.size() >= MaxTransferRecords)
		transfers.erase(transfers.begin(), transfers.begin() + MaxTransferRecords / 2);
	transfers.push_back(GSUploadRect{blit, gsDrawNumber, r, type, false});
}

// Takes an upload in pieces. A first piece that holds the whole image goes straight to
// uploadImage; otherwise bytes gather in transfer.buffer until total is reached and FlushWrite
// uploads them.
void GSState::Write(const u8* data, int len)
{
	if (env.TRXDIR.XDIR == 3)
		return;

	// Queued draws that use the target area have to run before its memory changes.
	CheckWriteOverlap(true, false);

	const GSPsmInfo& psm = GSLocalMemory::PsmTable[transfer.bitbltbuf.DPSM];
	if (transfer.total == 0)
	{
		// Rounded up to whole bytes: 5 pixels of 4 bits are 20 bits, so 3 bytes. A total of 0
		// marks a size not yet worked out, and the cap keeps the copy below inside the buffer.
		const s64 bytes = (static_cast<s64>(psm.transferBitsPerPixel) * transfer.h * transfer.w + 7) / 8;
		transfer.total = static_cast<s32>(std::min<s64>(bytes, GSTransferState::BufferSize));
	}

	const int n = std::min(transfer.total - transfer.end, len);
	if (n <= 0)
	{
		env.TRXDIR.XDIR = 3;
		return;
	}

	if (transfer.end == 0)
	{
		gsLastTransferDraw = gsDrawNumber;
		RecordTransfer(transfer.bitbltbuf, transfer.rect, 0);
		if (n >= transfer.total)
		{
			InvalidateVideoMem(transfer.bitbltbuf, transfer.rect);
			psm.uploadImage(mem, transfer.x, transfer.y, data, transfer.total, transfer.bitbltbuf, transfer.trxpos, transfer.trxreg);
			transfer.start = transfer.end = transfer.total;
			gsTransferNumber++;
			g_perfmon.Put(GSPerfMon::Swizzle, n);
			env.TRXDIR.XDIR = 3;
			mem.ResetTransferCarry();
			return;
		}
	}

	std::memcpy(transfer.buffer + transfer.end, data, static_cast<size_t>(n));
	transfer.end += n;
	if (transfer.end >= transfer.total)
		FlushWrite();
}

// Uploads the bytes between start and end, even of an incomplete transfer: with total 1000 and end
// 400 it sends 400 and moves start there, so the next call sends just what came after.
void GSState::FlushWrite()
{
	if (!transfer.write)
		return;
	// Bounds hold after any restore: start <= end <= total <= buffer size.
	if (transfer.start < 0 || transfer.end > transfer.total || transfer.total > static_cast<s32>(GSTransferState::BufferSize))
		return;
	const int len = transfer.end - transfer.start;
	if (len < 1)
		return;

	const GSPsmInfo& psm = GSLocalMemory::PsmTable[transfer.bitbltbuf.DPSM];
	GSRect r = transfer.rect;
	if (transfer.end < transfer.total && GSIsHardwareRenderer() && r.width() > 0 && psm.transferBitsPerPixel > 0)
	{
		// Only the rows received so far, counted from the top of the rectangle,
		// and at least one block row.
		const s64 pixels = (static_cast<s64>(transfer.end) * 8 + psm.transferBitsPerPixel - 1) / psm.transferBitsPerPixel;
		// 1000 bytes at 32 bits are 250 pixels; at width 64 that is 4 rows, raised to 8 where a
		// block is 8 high. Pixels that fill the rectangle leave it whole.
		if (pixels < static_cast<s64>(r.height()) * r.width())
		{
			const int rows = static_cast<int>((pixels + r.width() - 1) / r.width());
			r.bottom = std::min(r.bottom, r.top + std::max(rows, static_cast<int>(psm.blockSize.y)));
			if (!transfers.empty() && transfers.back().blit.DBP == transfer.bitbltbuf.DBP)
				transfers.back().rect = GSUtil::RectUnion(transfers.back().rect, r);
		}
	}

	InvalidateVideoMem(env.BITBLTBUF, r);
	psm.uploadImage(mem, transfer.x, transfer.y, transfer.buffer + transfer.start, len, transfer.bitbltbuf, transfer.trxpos, transfer.trxreg);
	transfer.start += len;
	gsTransferNumber++;
	g_perfmon.Put(GSPerfMon::Swizzle, len);
	// A partial flush leaves XDIR alone, so Write goes on accepting data.
	if (transfer.start >= transfer.total)
	{
		env.TRXDIR.XDIR = 3;
		mem.ResetTransferCarry();
	}
}

// Copies a rectangle within local memory. The walking direction is settled first, with overlapping
// rectangles in mind, then WalkMove runs with the copier that suits the two formats.
void GSState::Move()
{
	gsTransferNumber++;
	if (env.TRXDIR.XDIR == 3)
		return;

	const GIFRegBITBLTBUF blit = env.BITBLTBUF;
	int sx = static_cast<int>(env.TRXPOS.SSAX), sy = static_cast<int>(env.TRXPOS.SSAY);
	int dx = static_cast<int>(env.TRXPOS.DSAX), dy = static_cast<int>(env.TRXPOS.DSAY);
	const int w = static_cast<int>(env.TRXREG.RRW), h = static_cast<int>(env.TRXREG.RRH);

	const GSRect srect{sx, sy, sx + w, sy + h};
	const GSRect drect{dx, dy, dx + w, dy + h};
	InvalidateLocalMem(blit, srect, false);
	InvalidateVideoMem(blit, drect);

	const bool overlap = blit.SBP == blit.DBP && !GSUtil::RectIntersect(srect, drect).empty();

	int xinc = 1, yinc = 1;
	// An overlapping copy honours DIRX only when it moves right. From sx = 0 to dx = 8 with w =
	// 16, going leftwards reads column 8 before writing it; going rightwards would overwrite it
	// first.
	if (env.TRXPOS.DIRX && (!overlap || sx < dx))
	{
		xinc = -1;
		sx += w - 1;
		dx += w - 1;
	}
	if (env.TRXPOS.DIRY && (!overlap || sy < dy))
	{
		yinc = -1;
		sy += h - 1;
		dy += h - 1;
	}

	// drect was built before the start moved to the far corner, so it still spans the true
	// destination.
	RecordTransfer(blit, drect, 1);
	gsLastTransferDraw = gsDrawNumber;

	MoveWalk walk{sx, sy, dx, dy, w, h, xinc, yinc, false, xinc < 0};
	const u32 spsm = blit.SPSM, dpsm = blit.DPSM;
	const GSPsmInfo& si = GSLocalMemory::PsmTable[spsm];
	const GSPsmInfo& di = GSLocalMemory::PsmTable[dpsm];
	// An overlapping left-to-right move can still be turned round, depending on the page where the
	// source starts. With pages 32 high, sy = 40 lies in the page row ending at 64, so dy = 50
	// counts as the same row and dy = 70 does not.
	if (xinc > 0 && overlap && blit.SBP == blit.DBP)
	{
		const int pw = di.pageSize.x, ph = di.pageSize.y;
		const int endX = (sx / pw) * pw + pw;
		const bool sameRow = dy < (sy / ph) * ph + ph;
		if ((sy < dy && sameRow) || (sx < dx && dx < endX))
		{
			walk.reverseRows = sy < dy && sameRow && yinc > 0;
			walk.rightToLeft = sx < dx && dx < endX;
		}
	}

	// The copy loop is chosen once; each runs through plain function objects
	// rather than a lambda holding this object.
	const GSOffset soff(blit.SBP, blit.SBW, spsm);
	const GSOffset doff(blit.DBP, blit.DBW, dpsm);
	const u32 sbits = si.transferBitsPerPixel, dbits = di.transferBitsPerPixel;
	// Equal widths of 32, 24 and 16 bits get direct copies. The 8 and 4 bit cases test the exact
	// format, since PSMT8H, for one, also transfers 8 bits but keeps them in the top byte of a
	// 32-bit word; such formats go through MoveByPixel.
	if (sbits == 32 && dbits == 32)
		WalkMove(walk, MoveWords{mem.vm32(), soff, doff});
	else if (sbits == 24 && dbits == 24)
		WalkMove(walk, MoveLow24{mem.vm32(), soff, doff});
	else if (sbits == dbits && sbits > 15)
		WalkMove(walk, MoveHalves{mem.vm16(), soff, doff});
	else if (spsm == PSMT8 && dpsm == PSMT8)
		WalkMove(walk, MoveBytes{mem.memory, soff, doff});
	else if (spsm == PSMT4 && dpsm == PSMT4)
		WalkMove(walk, MoveNibbles{mem.memory, soff, doff});
	else
		WalkMove(walk, MoveByPixel{&mem, si.readPixel, di.writePixel, static_cast<u32>(blit.SBP), static_cast<u32>(blit.SBW),
			static_cast<u32>(blit.DBP), static_cast<u32>(blit.DBW)});

	env.TRXDIR.XDIR = 3;
}

// Calls Flush for a slot with queued indices whose texture, frame or depth buffer meets the area
// about to be written. For a local move the frame and depth buffers are also held against the
// source, because the move has to copy finished pixels. The clut is told of the written range
// last.
void GSState::CheckWriteOverlap(bool write, bool localToLocal)
{
	if (!write)
		return;

	const GIFRegBITBLTBUF& blit = env.BITBLTBUF;
	const GIFRegTRXPOS& pos = env.TRXPOS;
	const GIFRegTRXREG& reg = env.TRXREG;
	const GSRect D{static_cast<int>(pos.DSAX), static_cast<int>(pos.DSAY), static_cast<int>(pos.DSAX + reg.RRW), static_cast<int>(pos.DSAY + reg.RRH)};
	const GSRect S{static_cast<int>(pos.SSAX), static_cast<int>(pos.SSAY), static_cast<int>(pos.SSAX + reg.RRW), static_cast<int>(pos.SSAY + reg.RRH)};
	const u32 frameReason = localToLocal ? LOCALTOLOCALMOVE : UPLOADDIRTYFRAME;
	const u32 zReason = localToLocal ? LOCALTOLOCALMOVE : UPLOADDIRTYZBUF;

	for (int i = 0; i < slotCount; i++)
	{
		if (drawSlots[i].index.count == 0)
			continue;
		const GSDrawingEnvironment& e = SlotEnv(i);
		// The current slot goes by drawContextIndex, or by PRIM when that is negative; other slots
		// use the index stored with them.
		const int ci = i == currentSlot ? (drawContextIndex >= 0 ? drawContextIndex : static_cast<int>(e.PRIM.CTXT)) : drawSlots[i].context.contextIndex;
		const GSDrawingContext& c = e.CTXT[ci < 0 ? 0 : (ci & 1)];
		u32 reason = 0;

		if (e.PRIM.TME)
		{
			GSRect tex = GSUtil::TextureRegion(c.TEX0, c.CLAMP);
			if (c.FRAME.FBW == 1 && static_cast<int>(c.TEX0.TBW) * 64 < tex.right - tex.left)
			{
				// A one-page-wide target reading a wide texture: only the texels
				// the slot's vertices reach count.
				const GSVertexQueue& q = drawSlots[i].vertex;
				const float tw = static_cast<float>(1 << c.TEX0.TW), th = static_cast<float>(1 << c.TEX0.TH);
				float u0 = 1e30f, v0 = 1e30f, u1 = -1e30f, v1 = -1e30f;
				for (u32 k = 0; k < q.tail; k++)
				{
					const GSVertex& v = q.buffer[k];
					float u, vv;
					if (e.PRIM.FST)
					{
						u = v.U / 16.0f;
						vv = v.V / 16.0f;
					}
					else
					{
						// S / Q of 0.5 in a texture 256 wide is texel 128. A positive S over a
						// zero Q is infinite and gets capped at 1, while 0 / 0 stays NaN and the
						// vertex is skipped below.
						u = std::min(v.ST[0] / v.Q, 1.0f) * tw;
						vv = std::min(v.ST[1] / v.Q, 1.0f) * th;
					}
					if (!std::isfinite(u) || !std::isfinite(vv))
						continue;
					// Casting a float outside the int range is undefined, so the values are
					// bounded before they reach GSRect.
					u = std::clamp(u, -65536.0f, 65536.0f);
					vv = std::clamp(vv, -65536.0f, 65536.0f);
					u0 = std::min(u0, u);
					u1 = std::max(u1, u);
					v0 = std::min(v0, vv);
					v1 = std::max(v1, vv);
				}
				// When no vertex gave a finite coordinate, u0 is still above u1 and the whole
				// region stays in use.
				if (u0 <= u1 && v0 <= v1)
				{
					const GSRect used{static_cast<int>(std::round(u0)), static_cast<int>(std::round(v0)), static_cast<int>(std::round(u1)),
						static_cast<int>(std::round(v1))};
					tex = GSUtil::RectIntersect(tex, used);
				}
			}
			if (GSLocalMemory::BlockRangesOverlap(blit.DBP, blit.DBW, blit.DPSM, D, c.TEX0.TBP0, c.TEX0.TBW, c.TEX0.PSM, tex))
				reason = UPLOADDIRTYTEX;
			else if (c.TEX1.MXL > 0 && c.TEX1.MMIN >= 2 && c.TEX1.MMIN <= 5)
			{
				for (u32 level = c.TEX1.MXL; level >= 1 && !reason; level--)
				{
					u32 tbp, tbw;
					switch (level)
					{
						case 1: tbp = c.MIPTBP1.TBP1; tbw = c.MIPTBP1.TBW1; break;
						case 2: tbp = c.MIPTBP1.TBP2; tbw = c.MIPTBP1.TBW2; break;
						case 3: tbp = c.MIPTBP1.TBP3; tbw = c.MIPTBP1.TBW3; break;
						case 4: tbp = c.MIPTBP2.TBP4; tbw = c.MIPTBP2.TBW4; break;
						case 5: tbp = c.MIPTBP2.TBP5; tbw = c.MIPTBP2.TBW5; break;
						default: tbp = c.MIPTBP2.TBP6; tbw = c.MIPTBP2.TBW6; break;
					}
					// Each level halves the region: 256 texels wide is 32 at level 3. The far
					// edges never fall below 1.
					const GSRect lr{tex.left >> level, tex.top >> level, std::max(1, tex.right >> level), std::max(1, tex.bottom >> level)};
					if (GSLocalMemory::BlockRangesOverlap(blit.DBP, blit.DBW, blit.DPSM, D, tbp, tbw, c.TEX0.PSM, lr))
						reason = UPLOADDIRTYTEX;
				}
			}
		}

		if (!reason)
		{
			const GSPsmInfo& fi = GSLocalMemory::PsmTable[c.FRAME.PSM];
			const bool alphaNeverWrites = c.TEST.ATE && c.TEST.ATST == ATST_NEVER;
			// The frame counts as used if a draw can write it or reads it. An alpha test of NEVER
			// stops writes unless AFAIL has its low bit set, as in the two modes that still write
			// colour; DATE reads destination alpha.
			const bool frameUsed = ((!alphaNeverWrites || (c.TEST.AFAIL & 1)) && (c.FRAME.FBMSK & fi.channelMask) != fi.channelMask) || c.TEST.DATE;
			// FBP counts pages and DBP counts blocks, 32 to a page: FBP 10 starts at block 320.
			const u32 fbp = c.FRAME.FBP * 32;
			const GSRect fr = i == currentSlot ? drawRect : drawSlots[i].context.drawRect;
			if (frameUsed)
			{
				if (blit.DBP == fbp || GSLocalMemory::BlockRangesOverlap(blit.DBP, blit.DBW, blit.DPSM, D, fbp, c.FRAME.FBW, c.FRAME.PSM, fr))
					reason = frameReason;
				else if (localToLocal && (blit.SBP == fbp || GSLocalMemory::BlockRangesOverlap(blit.SBP, blit.SBW, blit.SPSM, S, fbp, c.FRAME.FBW, c.FRAME.PSM, fr)))
					reason = frameReason;
			}
			// Depth counts when it is written or compared; GEQUAL and GREATER are the modes that
			// need the stored value.
			const bool zUsed = ((!alphaNeverWrites || c.TEST.AFAIL == AFAIL_ZB_ONLY) && !c.ZBUF.ZMSK) ||
							   (c.TEST.ZTE && (c.TEST.ZTST == ZTST_GEQUAL || c.TEST.ZTST == ZTST_GREATER));
			const u32 zbp = c.ZBUF.ZBP * 32;
			if (!reason && zUsed)
			{
				if (blit.DBP == zbp || GSLocalMemory::BlockRangesOverlap(blit.DBP, blit.DBW, blit.DPSM, D, zbp, c.FRAME.FBW, c.ZBUF.PSM, fr))
					reason = zReason;
				else if (localToLocal && (blit.SBP == zbp || GSLocalMemory::BlockRangesOverlap(blit.SBP, blit.SBW, blit.SPSM, S, zbp, c.FRAME.FBW, c.ZBUF.PSM, fr)))
					reason = zReason;
			}
		}

		if (reason)
			Flush(reason);
	}

	const u32 first = GSLocalMemory::GetStartBlockAddress(blit.DBP, blit.DBW, blit.DPSM, D);
	// Rounds up to a multiple of 32 blocks, moving on even from an exact one: 40 and 32 both
	// become 64.
	const u32 last = ((GSLocalMemory::GetEndBlockAddress(blit.DBP, blit.DBW, blit.DPSM, D) + 32) / 32) * 32;
	mem.clut->InvalidateRange(first, last, false);
}
