// GSState: flushing the draw slots and submitting draws to the renderer.

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

void GSState::AdvanceDrawNumber()
{
	gsDrawNumber++;
}

// The live dirty flags and draw rectangle are stored in the current slot first, because
// FlushDrawSlots reloads both from each slot when there are several. Without this, the newest slot
// would be drawn with stale values.
void GSState::Flush(u32 reason)
{
	drawSlots[currentSlot].context.dirtyFlags = dirtyFlags;
	drawSlots[currentSlot].context.drawRect = drawRect;
	FlushWrite();
	FlushDrawSlots(false, true, reason);
	CompactDrawSlots();
}

void GSState::CopySlotRegistersToLive(int slot)
{
	env.CopyRegisters(drawSlots[slot].context.env);
}

// Draws the queued slots in order by pointing the live queue pointers, flags and rectangle at each
// slot in turn and calling FlushSlot. With fewer than two slots nothing needs switching. On return
// the slot that was current is selected again and env holds the registers it had on entry.
void GSState::FlushDrawSlots(bool firstOnly, bool useReason, u32 reason)
{
	if (slotCount < 2)
	{
		FlushSlot((useReason || reason == VSYNC) ? reason : CONTEXTCHANGE);
		return;
	}

	savedEnv = env;
	const int n = firstOnly ? 1 : slotCount;
	const int c = currentSlot;
	bool restored = false;

	for (int i = 0; i < n; i++)
	{
		currentSlot = i;
		vertexQueue = &drawSlots[i].vertex;
		indexQueue = &drawSlots[i].index;
		drawContextIndex = drawSlots[i].context.contextIndex;
		dirtyFlags = drawSlots[i].context.dirtyFlags;
		drawRect = drawSlots[i].context.drawRect;
		LoadSlotEnvironment(i);

		if (i + 1 < slotCount)
		{
			if (drawSlots[i + 1].context.contextIndex < 0)
				continue;
			// During slot i's draw the live registers show what comes next.
			CopySlotRegistersToLive(i + 1);
		}
		else
		{
			// The last slot has no successor in the queue, so what follows it is the real live
			// register state.
			env = savedEnv;
			restored = true;
		}
		// VSYNC is passed to each slot because FlushSlot treats it specially. Another reason goes
		// just to the slot that was current on entry, and the other slots report CONTEXTCHANGE.
		FlushSlot((useReason && (i == c || reason == VSYNC)) || reason == VSYNC ? reason : CONTEXTCHANGE);
	}
	// With firstOnly the loop stops after slot 0, while env still holds the registers of slot 1.
	if (!restored)
		env = savedEnv;

	currentSlot = c;
	vertexQueue = &drawSlots[c].vertex;
	indexQueue = &drawSlots[c].index;
	LoadSlotEnvironment(c);
}

void GSState::FlushSlot(u32 reason)
{
	FlushWrite();

	if (indexQueue->count == 0)
	{
		flushReason = FLUSH_NONE;
		return;
	}

	const GSDrawingContext& dctx = drawEnv.CTXT[drawEnv.PRIM.CTXT];

	// At VSYNC a draw is submitted only if its target overlaps an enabled display circuit. FBP
	// counts pages of 32 blocks, hence the factor.
	if (reason == VSYNC)
	{
		const u32 fbp = dctx.FRAME.FBP * 32;
		const u32 first = GSLocalMemory::GetStartBlockAddress(fbp, dctx.FRAME.FBW, dctx.FRAME.PSM, drawRect);
		const u32 last = GSLocalMemory::GetEndBlockAddress(fbp, dctx.FRAME.FBW, dctx.FRAME.PSM, drawRect);
		bool displayed = false;
		for (const GSDisplayCircuit& dc : displayCircuits.circuits)
		{
			if (!dc.enabled)
				continue;
			const u32 dfirst = GSLocalMemory::GetStartBlockAddress(dc.fbp * 32, dc.fbw, dc.psm, dc.framebufferRect);
			const u32 dlast = GSLocalMemory::GetEndBlockAddress(dc.fbp * 32, dc.fbw, dc.psm, dc.framebufferRect);
			// Both ranges include their last block. A draw in blocks 0 to 99 misses a display
			// starting at 100, since 99 < 100, but one ending at 100 overlaps it.
			if (!(last < dfirst || dlast < first))
				displayed = true;
		}
		// Leaves before anything is cleared: the queue, dirty flags and draw rectangle stay as
		// they are, and the draw waits for a later flush.
		if (!displayed)
			return;
	}

	flushReason = reason;

	ScanClutOverwrite();

	// SubmitDraw must see the registers the vertices were queued under, not those written since.
	// The pointers go back to env afterwards, and UpdateContext follows both switches.
	currentEnv = &drawEnv;
	activePrim = &drawEnv.PRIM;
	UpdateContext();

	SubmitDraw();

	currentEnv = &env;
	activePrim = &env.PRIM;
	UpdateContext();
	drawContextIndex = -1;
	dirtyFlags = 0;
	drawRect = {};
	flushReason = FLUSH_NONE;
}

namespace
{
	inline u32 VerticesPerPrim(u32 cls)
	{
		// Zero marks classes without a vertex count; SubmitDraw tests for it before dividing. The
		// mask keeps the index inside the table.
		static constexpr u8 table[8] = {1, 2, 3, 2, 0, 0, 0, 0};
		return table[cls & 7];
	}

	// Clears the mantissa bits of s that q's exponent leaves no room for.
	inline float TruncateToQ(float s, float q)
	{
		const u32 sb = std::bit_cast<u32>(s);
		const int es = static_cast<int>((sb >> 23) & 0xFF);
		const int eq = static_cast<int>((std::bit_cast<u32>(q) >> 23) & 0xFF);
		const int e = std::max(es, eq) - es;
		const int bits = std::min(e + 9, 23);
		// At least 9 low bits are cleared, plus one for each step by which q's exponent exceeds
		// that of s. For s = 1 and q = 8 the exponents are 127 and 130, so 12 bits go. The limit
		// of 23 protects exponent and sign.
		return std::bit_cast<float>(sb & ~((1u << bits) - 1));
	}
} // namespace

// Columns past FBW x 64 address the next row of pages: a draw wholly past
// the frame's width (within one more width) is the same draw that many page
// rows lower, at the left.
bool GSState::FoldDrawPastFrameWidth(GSDrawingContext& ctx)
{
	const int width = static_cast<int>(ctx.FRAME.FBW) * 64;
	if (width == 0 || vertexQueue->tail == 0)
		return false;
	const int page_h = GSLocalMemory::PsmInfo(static_cast<u32>(ctx.FRAME.PSM)).pageSize.y;
	const bool depth_read = ctx.TEST.ZTE && ctx.TEST.ZTST != ZTST_ALWAYS;
	// A depth buffer in use must have pages of the same height, because one vertical shift has to
	// serve both buffers.
	if ((depth_read || !ctx.ZBUF.ZMSK) && GSLocalMemory::PsmInfo(static_cast<u32>(ctx.ZBUF.PSM) | 0x30).pageSize.y != page_h)
		return false;
	const int ofx = static_cast<int>(ctx.XYOFFSET.OFX), ofy = static_cast<int>(ctx.XYOFFSET.OFY);
	int x0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
	for (u32 i = 0; i < vertexQueue->tail; i++)
	{
		const int x = static_cast<int>(vertexQueue->buffer[i].X) - ofx, y = static_cast<int>(vertexQueue->buffer[i].Y) - ofy;
		x0 = std::min(x0, x);
		x1 = std::max(x1, x);
		y1 = std::max(y1, y);
	}
	// The covered pixel range, clipped to the scissor: lo is rounded down, and hi is rounded up
	// and exclusive.
	const int lo = std::max(x0 >> 4, static_cast<int>(ctx.SCISSOR.SCAX0));
	const int hi = std::min((x1 + 15) >> 4, static_cast<int>(ctx.SCISSOR.SCAX1) + 1);
	const int k = lo / width;
	// With FBW 10 the width is 640. Pixels 640 to 1279 give lo 640, hi 1280 and k 1, which folds;
	// a hi of 1300 would reach into the next column and is refused.
	if (lo >= hi || k < 1 || hi > (k + 1) * width)
		return false;
	const int dx = k * width, dy = k * page_h;
	// Refuses a shift that would push the scissor past 2047 or a vertex Y past 16 bits. Nothing
	// has been modified up to here, so a false return leaves the draw as it was.
	if (static_cast<int>(ctx.SCISSOR.SCAY1) + dy > 2047 || y1 + ofy + dy * 16 > 0xFFFF)
		return false;
	for (u32 i = 0; i < vertexQueue->tail; i++)
	{
		vertexQueue->buffer[i].X = static_cast<u16>(vertexQueue->buffer[i].X - dx * 16);
		vertexQueue->buffer[i].Y = static_cast<u16>(vertexQueue->buffer[i].Y + dy * 16);
	}
	ctx.SCISSOR.SCAX0 = static_cast<u32>(std::max(static_cast<int>(ctx.SCISSOR.SCAX0) - dx, 0));
	ctx.SCISSOR.SCAX1 = static_cast<u32>(std::min(static_cast<int>(ctx.SCISSOR.SCAX1) - dx, width - 1));
	ctx.SCISSOR.SCAY0 = ctx.SCISSOR.SCAY0 + static_cast<u32>(dy);
	ctx.SCISSOR.SCAY1 = ctx.SCISSOR.SCAY1 + static_cast<u32>(dy);
	ctx.UpdateScissor();
	return true;
}

void GSState::SubmitDraw()
{
	if (indexQueue->count == 0)
		return;

	const GIFRegPRIM& prim = *activePrim;
	GSDrawingContext& ctx = *currentContext;

	if (prim.TME)
		textureFlushSeen = false;

	if (privRegs)
	{
		const GSPrivRegSet& pr = *privRegs;
		if ((pr.PMODE.EN1 && ctx.FRAME.FBP == pr.DISP[0].DISPFB.FBP) || (pr.PMODE.EN2 && ctx.FRAME.FBP == pr.DISP[1].DISPFB.FBP))
			gsDisplayedFrameDraws++;
	}

	gsDrawNumber++;

	// Vertices of an unfinished primitive, by the primitive being written.
	const u32 livePrim = env.PRIM.PRIM;
	// These copies are made before the fold and the Q truncation below, both of which edit the
	// queue in place, so the next draw starts from unmodified vertices.
	GSVertex keep[3];
	u32 kept = 0;
	if (vertexQueue->tail > vertexQueue->head)
	{
		const u32 head = vertexQueue->head, tail = vertexQueue->tail;
		switch (livePrim)
		{
			case GS_LINELIST:
			case GS_LINESTRIP:
			case GS_SPRITE:
				keep[kept++] = vertexQueue->buffer[tail - 1];
				break;
			case GS_TRIANGLELIST:
			case GS_TRIANGLESTRIP:
			{
				const u32 k = std::min(tail - head, 2u);
				for (u32 j = 0; j < k; j++)
					keep[kept++] = vertexQueue->buffer[tail - k + j];
				break;
			}
			case GS_TRIANGLEFAN:
				keep[kept++] = vertexQueue->buffer[head];
				// With a single vertex the hub is also the last one and must not be kept twice.
				if (tail - 1 > head)
					keep[kept++] = vertexQueue->buffer[tail - 1];
				break;
			default:
				break;
		}
	}
	const u32 rememberedNext = vertexQueue->next, rememberedHead = vertexQueue->head;

	const GIFRegSCISSOR heldScissor = ctx.SCISSOR;
	const bool folded = FoldsDrawsPastFrameWidth() && FoldDrawPastFrameWidth(ctx);
	env.CTXT[prim.CTXT].UpdateScissor();

	const u32 cls = GSUtil::GetPrimClass(prim.PRIM);
	// A fold moved the positions the kept extremes were taken from.
	vertexTrace.Update(vertexQueue->buffer, indexQueue->buffer, static_cast<int>(vertexQueue->tail), static_cast<int>(indexQueue->count), cls, folded ? nullptr : &indexQueue->bounds);

	if (prim.TME && !prim.FST && (prim.PRIM == GS_SPRITE || vertexTrace.EqZ()))
	{
		const bool sprite = prim.PRIM == GS_SPRITE;
		float minS = vertexTrace.min.t.x, minT = vertexTrace.min.t.y;
		const float tw = static_cast<float>(1 << ctx.TEX0.TW), th = static_cast<float>(1 << ctx.TEX0.TH);
		// Runs backwards so that the second vertex of a sprite has its Q truncated before the
		// first one copies it. Repeated indices do no harm outside sprites, since clearing the
		// same low bits again changes nothing.
		for (int i = static_cast<int>(indexQueue->count) - 1; i >= 0; i--)
		{
			GSVertex& v = vertexQueue->buffer[indexQueue->buffer[i]];
			const bool first = sprite && (i & 1) == 0;
			if (first && static_cast<u32>(i + 1) < indexQueue->count)
				v.Q = vertexQueue->buffer[indexQueue->buffer[i + 1]].Q;
			v.ST[0] = TruncateToQ(v.ST[0], v.Q);
			v.ST[1] = TruncateToQ(v.ST[1], v.Q);
			if (!first)
				v.Q = std::bit_cast<float>(std::bit_cast<u32>(v.Q) & ~0xFFu);
			if (v.Q != 0)
			{
				minS = std::min(minS, tw * v.ST[0] / v.Q);
				minT = std::min(minT, th * v.ST[1] / v.Q);
			}
		}
		vertexTrace.min.t.x = minS;
		vertexTrace.min.t.y = minT;
	}

	// A depth test of NEVER lets no pixel through, so Draw is left out, but the draw still gets
	// its number, its counters and the queue reset below.
	const bool skip = ctx.TEST.ZTE && ctx.TEST.ZTST == ZTST_NEVER;

	trianglesFormRectsValid[0] = trianglesFormRectsValid[1] = false;
	TakeStripSizesFromDrawRect();
	batchSizes.clear();
	batchRects.clear();

	const bool dumpThis = GSConfig.ShouldDump(static_cast<s64>(gsDrawNumber), static_cast<s64>(frameCounter));
	if (dumpThis)
	{
		if (GSConfig.SaveInfo)
			DumpDrawInfo(!skip, !skip, true);
		if (GSConfig.SaveTransferImages)
			DumpTransferImages();
	}

	if (!skip)
		Draw();
	// The fold holds for one draw, so the scissor registers go back. The moved vertices need no
	// undoing, as the queue is emptied below.
	if (folded)
	{
		ctx.SCISSOR = heldScissor;
		ctx.UpdateScissor();
	}

	g_perfmon.Put(GSPerfMon::Draw, 1);
	if (const u32 vpp = VerticesPerPrim(cls); vpp && cls != GS_INVALID_CLASS)
		g_perfmon.Put(GSPerfMon::Prim, indexQueue->count / vpp);

	if (dumpThis && GSConfig.SaveDrawStats)
	{
		const bool hw = GSIsHardwareRenderer();
		GSPerfMon::Dump(GSPerfMon::Subtract(g_perfmon, perfmonLastDrawDump),
			GetDrawDumpPath("%05lld_draw_stats.txt", static_cast<long long>(gsDrawNumber)), hw);
		perfmonLastDrawDump = g_perfmon;
	}

	indexQueue->count = 0;
	indexQueue->bounds.Reset();
	vertexQueue->head = 0;
	if (kept)
	{
		std::memcpy(vertexQueue->buffer, keep, kept * sizeof(GSVertex));
		vertexQueue->tail = kept;
		// Rebased because the kept vertices now start at index 0: next 6 with head 4 becomes 2.
		vertexQueue->next = rememberedNext > rememberedHead ? rememberedNext - rememberedHead : 0;
		if (livePrim == GS_TRIANGLEFAN)
		{
			// A fan's kept vertices may not have been neighbours in the queue, so the position
			// ring is rebuilt from them, relative to the context offset.
			vertexQueue->xyCount = 0;
			for (u32 j = 0; j < kept; j++)
			{
				s32* e = vertexQueue->xyRing[j & 3];
				const s32 x = static_cast<s32>(keep[j].X) - static_cast<s32>(contextOffset[0]);
				const s32 y = static_cast<s32>(keep[j].Y) - static_cast<s32>(contextOffset[1]);
				e[0] = e[2] = x;
				e[1] = e[3] = y;
				vertexQueue->xyCount++;
			}
		}
	}
	else
	{
		vertexQueue->tail = vertexQueue->next = 0;
	}
}
