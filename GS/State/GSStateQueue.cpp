// GSState: the pending-draw queue of up to three draw slots.

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace
{
	// The low three bits decide: 0x13 and 0x14 give 3 and 4 and count as indexed, while 0x0A gives
	// 2 and does not.
	inline bool IsIndexedPSM(u32 psm) { return (psm & 7) >= 3; }

	// Position of a vertex less the context offset.
	inline void PushXY(GSVertexQueue& q, s32 x, s32 y)
	{
		// xyCount runs on without wrapping and the mask picks one of four entries, so a count of 5
		// writes entry 1 and overwrites the oldest position.
		s32* e = q.xyRing[q.xyCount & 3];
		e[0] = x;
		e[1] = y;
		e[2] = x;
		e[3] = y;
		q.xyCount++;
	}

	// Moves the k pending vertices of `from` to the end of `to`, keeping
	// their ring positions.
	void CarryVertices(const GSVertexQueue& from, GSVertexQueue& to, u32 k)
	{
		// The vertices are appended at to.tail, so the caller sets head and tail of `to`
		// beforehand. The two queues need separate buffers, as memcpy allows no overlap, and `to`
		// needs room for k more vertices.
		std::memcpy(to.buffer + to.tail, from.buffer + from.head, k * sizeof(GSVertex));
		to.tail += k;
		std::memcpy(to.xyHalf, from.xyHalf, sizeof(to.xyHalf));
	}

	void CarryRing(const GSVertexQueue& from, GSVertexQueue& to, u32 k)
	{
		for (u32 j = 0; j < k; j++)
		{
			// Reads the last k positions oldest first: with xyCount 6 and k 2 these are entries 0
			// and 1. The ring holds four positions, so a larger k would repeat some.
			const s32* e = from.xyRing[(from.xyCount - k + j) & 3];
			PushXY(to, e[0], e[1]);
		}
	}
} // namespace

// Tells whether the queued draw must go out before the changed registers take effect. Each dirty
// bit is weighed against the state that would use the register. When none matters, the flags are
// cleared and the queue goes on growing.
bool GSState::IsContextChangeFlushNeeded()
{
	u32 d = dirtyFlags;
	const GIFRegPRIM& P = drawEnv.PRIM;
	const GSDrawingContext& C = drawEnv.CTXT[P.CTXT];
	const GIFRegTEST& T = C.TEST;

	if (d & DIRTY_PRIM)
	{
		// The mask leaves out the three bits of the primitive type, which is compared by class
		// instead. Going from a triangle list (3) to a strip (4) therefore needs no flush, while a
		// change of TME or ABE does.
		if (GSUtil::GetPrimClass(P.PRIM) != GSUtil::GetPrimClass(activePrim->PRIM) || ((P.U64 ^ activePrim->U64) & 0x7F8))
			return true;
		d &= ~DIRTY_PRIM;
		dirtyFlags = d;
		if (d == 0)
			return false;
	}

	if (d & (DIRTY_DTHE | DIRTY_SCANMSK | DIRTY_SCISSOR | DIRTY_TEST | DIRTY_XYOFFSET))
		return true;
	if ((d & DIRTY_DIMX) && drawEnv.DTHE.DTHE)
		return true;
	if (P.ABE && (d & (DIRTY_ALPHA | DIRTY_PABE)))
		return true;
	if (P.FGE && (d & DIRTY_FOGCOL))
		return true;

	// When the alpha test fails for all pixels, AFAIL alone decides what is written: KEEP writes
	// nothing, and ZB_ONLY writes depth but no colour. Changes to a buffer that the draw leaves
	// untouched can then be ignored.
	const bool alphaNever = T.ATE && T.ATST == ATST_NEVER;
	const bool frameNeverWritten = alphaNever && (T.AFAIL == AFAIL_KEEP || T.AFAIL == AFAIL_ZB_ONLY) && !T.DATE;
	if (!frameNeverWritten && (d & (DIRTY_FRAME | DIRTY_FBA | DIRTY_COLCLAMP)))
		return true;
	const bool depthNeverWritten = alphaNever && T.AFAIL != AFAIL_ZB_ONLY;
	if (!depthNeverWritten && (d & DIRTY_ZBUF))
		return true;

	if (P.TME)
	{
		if (d & (DIRTY_TEX0 | DIRTY_TEX1 | DIRTY_CLAMP | DIRTY_TEXA))
			return true;
		if (C.TEX1.MXL != 0 && (d & (DIRTY_MIPTBP1 | DIRTY_MIPTBP2)))
			return true;
	}

	dirtyFlags = 0;
	return false;
}

void GSState::LoadSlotEnvironment(int i)
{
	const GSDrawSlotContext& sc = drawSlots[i].context;
	// A negative index means that no context was recorded for the slot, so the one named by its
	// own PRIM is used.
	const int ci = sc.contextIndex < 0 ? static_cast<int>(sc.env.PRIM.CTXT) : (sc.contextIndex & 1);
	drawEnv.CopyRegisters(sc.env);
	const GSDrawingContext& from = sc.env.CTXT[ci];
	GSDrawingContext& to = drawEnv.CTXT[ci];
	to.scissorRect = from.scissorRect;
	std::memcpy(to.scissorFixed, from.scissorFixed, sizeof(to.scissorFixed));
	std::memcpy(to.offsetVector, from.offsetVector, sizeof(to.offsetVector));
	to.frameOffset = from.frameOffset;
	to.zOffset = from.zOffset;
	to.pixelOffset = from.pixelOffset;
}

// Returns true when the coming draw has a slot: the current one, a resumed one or a new one. False
// can also follow a flush and compaction inside this method, so callers must not hold on to slot
// numbers or queue pointers across the call.
bool GSState::SelectDrawSlot()
{
	if (!GSConfig.UserHacks_DrawBuffering)
		return false;

	const GSDrawingContext& L = env.CTXT[env.PRIM.CTXT];
	const GSDrawingEnvironment& S0 = drawSlots[0].context.env;
	const GSDrawingContext& S0c = S0.CTXT[S0.PRIM.CTXT];

	if (S0c.ZBUF.ZMSK)
		return false;
	if (S0c.FRAME.FBP != L.FRAME.FBP || S0c.ZBUF.ZBP != L.ZBUF.ZBP)
		return false;
	if (S0.PRIM.TME)
	{
		if (S0c.TEX0.TFX != TFX_MODULATE && S0c.TEX0.TFX != TFX_DECAL)
			return false;
		if (S0.PRIM.ABE && S0c.TEX0.TCC == 0 && currentVertex.RGBA[3] != 0x80)
			return false;
	}
	if (S0c.TEST.ATE && S0c.TEST.ATST != ATST_NEVER && S0c.TEST.ATST != ATST_ALWAYS && S0c.TEST.AREF != 0 &&
		S0c.TEST.AFAIL != AFAIL_FB_ONLY && S0c.TEST.AFAIL != AFAIL_RGB_ONLY)
		return false;
	// C of 1 blends by the alpha already in the frame, so the result of slot 0 would depend on
	// what was drawn before it.
	if (S0.PRIM.ABE && S0c.ALPHA.C == 1)
		return false;

	// Gives 1 when slot i has the same registers as env wherever they matter to the draw, 0 when
	// they differ, and -1 to end the whole search.
	auto matches = [&](int i) -> int {
		const GSDrawingEnvironment& Si = drawSlots[i].context.env;
		const GSDrawingContext& Sc = Si.CTXT[Si.PRIM.CTXT];
		// One memcmp covers a run of registers starting at PRIM, so the member order of
		// GSDrawingEnvironment is part of this test.
		if (Si.PRIM.CTXT != env.PRIM.CTXT || std::memcmp(&Si.PRIM, &env.PRIM, GSDrawingEnvironment::PrimToPabeBytes) != 0)
			return 0;
		// This comes before the remaining compares, so a slot holding more indices than slot 0
		// ends the search even if its scissor or texture differs.
		if (drawSlots[i].index.count > drawSlots[0].index.count)
			return -1;
		if (Sc.SCISSOR.U64 != L.SCISSOR.U64)
			return 0;
		if (env.PRIM.FGE && Si.FOGCOL.U64 != env.FOGCOL.U64)
			return 0;
		if (env.PRIM.TME)
		{
			// The low 37 bits hold TBP0 up to TFX. Indexed formats add CPSM at bit 51 and CSA at
			// bit 56, which mean nothing to the others.
			u64 texMask = 0x1FFFFFFFFFull;
			if (IsIndexedPSM(L.TEX0.PSM))
				texMask |= (u64(0xF) << 51) | (u64(0x1F) << 56);
			if ((Sc.TEX0.U64 ^ L.TEX0.U64) & texMask)
				return 0;
			// The low four bits are the two wrap modes. The region bounds, 20 bits per axis, count
			// only in modes 2 and 3, the ones that use them.
			u64 clampMask = 0xF;
			if (Sc.CLAMP.WMS >= 2)
				clampMask |= u64(0xFFFFF) << 4;
			if (Sc.CLAMP.WMT >= 2)
				clampMask |= u64(0xFFFFF) << 24;
			if ((Sc.CLAMP.U64 ^ L.CLAMP.U64) & clampMask)
				return 0;
			if (GSLocalMemory::PsmTable[L.TEX0.PSM].transferBitsPerPixel != 32 && Si.TEXA.U64 != env.TEXA.U64)
				return 0;
			if (Sc.TEX1.U32[0] != L.TEX1.U32[0])
				return 0;
			if (L.TEX1.MXL != 0 && (Sc.TEX1.U32[1] != L.TEX1.U32[1] || Sc.MIPTBP1.U64 != L.MIPTBP1.U64))
				return 0;
			// MIPTBP2 describes levels 4 to 6, so it is compared only when MXL goes beyond 3.
			if (L.TEX1.MXL > 3 && Sc.MIPTBP2.U64 != L.MIPTBP2.U64)
				return 0;
		}
		if (Sc.FRAME.U64 != L.FRAME.U64 || Sc.XYOFFSET.U64 != L.XYOFFSET.U64 || Sc.ZBUF.U64 != L.ZBUF.U64)
			return 0;
		if (Si.PRIM.ABE && Sc.ALPHA.U64 != L.ALPHA.U64)
			return 0;
		if ((Sc.FBA.U64 ^ L.FBA.U64) & 1)
			return 0;
		if (Sc.TEST.U32[0] != L.TEST.U32[0])
			return 0;
		if ((Si.DTHE.U64 ^ env.DTHE.U64) & 1)
			return 0;
		if (env.DTHE.DTHE && Si.DIMX.U64 != env.DIMX.U64)
			return 0;
		if ((Si.COLCLAMP.U64 ^ env.COLCLAMP.U64) & 1)
			return 0;
		return 1;
	};

	bool open = false;
	for (bool rescan = true; rescan && !open;)
	{
		rescan = false;
		for (int i = 0; i < slotCount; i++)
		{
			const int m = matches(i);
			if (m < 0)
				return false;
			if (m == 0)
				continue;

			if (i == currentSlot)
			{
				dirtyFlags = 0;
				return true;
			}
			if (i == (currentSlot + 1) % slotCount)
			{
				// Resume slot i.
				GSDrawSlot& s = drawSlots[i];
				GSDrawSlot& old = drawSlots[currentSlot];
				// n is the first free vertex, one past the higher of the last two index entries:
				// indices ending in 6, 5 give 7. Vertices left in the slot beyond that belong to
				// no queued primitive and are overwritten.
				u32 n = 0;
				if (s.index.count)
				{
					const u32 last = s.index.buffer[s.index.count - 1];
					const u32 prev = s.index.count >= 2 ? s.index.buffer[s.index.count - 2] : last;
					n = 1 + std::max(last, prev);
				}
				s.vertex.head = s.vertex.tail = s.vertex.next = n;
				const u32 k = old.vertex.tail - old.vertex.head;
				// Pending vertices are the start of an unfinished primitive, so they can move over
				// only if both slots build the same primitive type.
				const bool carry = k > 0 && old.context.env.PRIM.PRIM == s.context.env.PRIM.PRIM;
				if (carry)
					CarryVertices(old.vertex, s.vertex, k);
				else
					s.vertex.xyCount = 0;
				slotFresh = !carry;
				drawContextIndex = s.context.contextIndex;
				drawRect = s.context.drawRect;
				s.context.dirtyFlags = 0;
				LoadSlotEnvironment(i);
				UpdateContext();
				currentSlot = i;
				vertexQueue = &s.vertex;
				indexQueue = &s.index;
				dirtyFlags = 0;
				if (carry)
				{
					// Restarting the count puts the k carried positions in entries 0 to k - 1,
					// with nothing left from the slot's earlier use.
					s.vertex.xyCount = 0;
					CarryRing(old.vertex, s.vertex, k);
				}
				return true;
			}
			// With three slots, only the one before the current slot gets this far. Slot 1 does so
			// while slot 2 is current.
			if (i != 1)
				return false;

			GSDrawSlot& s0 = drawSlots[0];
			GSDrawSlot& s1 = drawSlots[1];
			if (s1.context.drawRect == s0.context.drawRect)
				return false;
			FlushWrite();
			if (!GSUtil::RectNonEmpty(GSUtil::RectClamp(s1.context.drawRect, s0.context.drawRect)))
			{
				FlushDrawSlots(true, false, CONTEXTCHANGE);
				CompactDrawSlots();
				// Compaction may have moved the slots, so matching starts again from slot 0.
				rescan = true;
			}
			else
			{
				FlushDrawSlots(false, false, CONTEXTCHANGE);
				CompactDrawSlots();
				open = true;
			}
			break;
		}
		if (!rescan)
			break;
	}

	// Open a new slot.
	const GSDrawingEnvironment& S0n = drawSlots[0].context.env;
	const GSDrawingContext& S0nc = S0n.CTXT[S0n.PRIM.CTXT];
	if (slotCount >= MaxDrawSlots)
		return false;
	if (env.PRIM.PRIM != S0n.PRIM.PRIM || GSUtil::GetPrimClass(env.PRIM.PRIM) != GS_TRIANGLE_CLASS)
		return false;
	// A new slot is added only behind the last one, which keeps the slots in the order they were
	// opened.
	if (slotCount > 1 && currentSlot != slotCount - 1)
		return false;
	if (env.PRIM.TME && S0n.PRIM.TME && L.TEX0.TBP0 == S0nc.TEX0.TBP0)
		return false;
	if (!L.TEST.ZTE || L.TEST.ZTST != ZTST_GEQUAL)
		return false;
	if (!env.PRIM.ABE)
		return false;
	const GIFRegALPHA& a = L.ALPHA;
	// This is the usual source-alpha blend, (Cs - Cd) * As + Cd. With a vertex alpha above 0x78,
	// close to the full 0x80, the draw is almost opaque and gets no slot of its own.
	if (a.A == 0 && a.B == 1 && a.C == 0 && a.D == 1 && (L.TEX0.TFX != TFX_MODULATE || currentVertex.RGBA[3] > 0x78))
		return false;
	// Blending computes (A - B) * C + D, so a zero product with D of 0 leaves the plain source
	// colour. The next test catches the same result from FIX 0x80, a factor of one: (Cs - D) + D.
	if ((a.A == a.B || (a.C == 2 && a.FIX == 0)) && a.D == 0)
		return false;
	if (a.A == 0 && a.B == a.D && a.C == 2 && a.FIX == 0x80)
		return false;
	if (a.C == 2 && a.FIX > 0x78)
		return false;
	OpenDrawSlot();
	return true;
}

// Checks the first primitive completed after a slot is opened or resumed, with currentVertex as
// its last corner, not yet queued. n is the number of corners, 1 to 3 to fit the arrays. While the
// primitive is incomplete slotFresh stays set, so the next vertex tries again.
bool GSState::IsQueuedPrimitiveOverlap(u32 n)
{
	if (!slotFresh)
		return false;
	if (vertexQueue->tail - vertexQueue->head + 1 != n)
		return false;
	slotFresh = false;
	if (slotCount <= 1)
		return false;

	const s32 ofx = static_cast<s32>(currentContext->XYOFFSET.OFX);
	const s32 ofy = static_cast<s32>(currentContext->XYOFFSET.OFY);
	s32 px[3], py[3];
	px[0] = static_cast<s32>(currentVertex.X) - ofx;
	py[0] = static_cast<s32>(currentVertex.Y) - ofy;
	for (u32 j = 1; j < n; j++)
	{
		u32 vi = vertexQueue->tail - j;
		if (j == n - 1 && activePrim->PRIM == GS_TRIANGLEFAN)
			vi = vertexQueue->head;
		px[j] = static_cast<s32>(vertexQueue->buffer[vi].X) - ofx;
		py[j] = static_cast<s32>(vertexQueue->buffer[vi].Y) - ofy;
	}
	s32 x0 = px[0], x1 = px[0], y0 = py[0], y1 = py[0];
	for (u32 j = 1; j < n; j++)
	{
		x0 = std::min(x0, px[j]);
		x1 = std::max(x1, px[j]);
		y0 = std::min(y0, py[j]);
		y1 = std::max(y1, py[j]);
	}

	// A primitive that shares all but one corner with the last queued one continues the same
	// surface and is no overlap. Triangles A, B, C and B, C, D give 2 matches, which is n - 1.
	if (indexQueue->count >= n)
	{
		u32 shared = 0;
		for (u32 q = indexQueue->count - n; q < indexQueue->count; q++)
		{
			const GSVertex& v = vertexQueue->buffer[indexQueue->buffer[q]];
			const s32 vx = static_cast<s32>(v.X) - ofx, vy = static_cast<s32>(v.Y) - ofy;
			for (u32 j = 0; j < n; j++)
				shared += (vx == px[j] && vy == py[j]) ? 1 : 0;
		}
		if (n > 1 && shared == n - 1)
			return false;
	}

	// Positions are in 1/16 pixel, so the shift rounds down to whole pixels: 40 is 2.5 and becomes
	// 2.
	const GSRect r = GSUtil::RectClamp(GSRect{x0 >> 4, y0 >> 4, x1 >> 4, y1 >> 4}, currentContext->scissorRect);
	// A clamp that changes nothing means that r lies wholly inside the area this slot has drawn.
	if (GSUtil::RectClamp(r, drawRect) == r)
		return true;
	if (currentSlot == slotCount - 1)
		return false;
	const GSDrawSlotContext& next = drawSlots[currentSlot + 1].context;
	const GSDrawingContext& nc = next.env.CTXT[next.contextIndex < 0 ? 0 : (next.contextIndex & 1)];
	// The next slot matters only if its alpha test can pass some pixels and stop others.
	if (!nc.TEST.ATE || nc.TEST.ATST == ATST_NEVER || nc.TEST.ATST == ATST_ALWAYS)
		return false;
	return GSUtil::RectNonEmpty(GSUtil::RectClamp(r, next.drawRect));
}

int GSState::OpenDrawSlot()
{
	if (slotCount >= MaxDrawSlots)
	{
		// With all slots taken the queue is flushed and no slot is opened by this call.
		Flush(CONTEXTCHANGE);
		return slotCount;
	}
	GSDrawSlot& s = drawSlots[slotCount];
	GSDrawSlot& old = drawSlots[currentSlot];
	// The tail must be zero before CarryVertices, which appends there. The index queue is not
	// reset here, since CompactDrawSlots empties the slots it leaves unused.
	s.vertex.tail = 0;
	s.context.contextIndex = -1;
	const u32 k = old.vertex.tail - old.vertex.head;
	if (k > 0 && env.PRIM.PRIM == old.context.env.PRIM.PRIM)
	{
		CarryVertices(old.vertex, s.vertex, k);
		s.vertex.head = s.vertex.next = 0;
		s.vertex.xyCount = 0;
		CarryRing(old.vertex, s.vertex, k);
	}
	else
	{
		s.vertex.head = s.vertex.next = s.vertex.xyCount = 0;
	}
	currentSlot = slotCount;
	vertexQueue = &s.vertex;
	indexQueue = &s.index;
	dirtyFlags = 0;
	slotCount++;
	drawRect = {};
	slotFresh = true;
	return slotCount;
}

// Records the registers and context index alone; the slot's drawRect and dirtyFlags are left as
// they are.
void GSState::StoreSlotContext()
{
	GSDrawSlotContext& c = drawSlots[currentSlot].context;
	c.env = env;
	c.contextIndex = drawContextIndex;
}

// Closes the gaps left by flushed slots, keeping their order. If slot 0 is empty, slot 1 has
// indices and slot 2 is current, slot 1 moves to 0 and slot 2 to 1, giving slotCount 2 and
// currentSlot 1.
void GSState::CompactDrawSlots()
{
	if (!GSConfig.UserHacks_DrawBuffering || slotCount == 1)
	{
		slotCount = 1;
		currentSlot = 0;
	}
	else
	{
		int w = 0;
		int newCurrent = 0;
		for (int i = 0; i < slotCount; i++)
		{
			GSDrawSlot& s = drawSlots[i];
			const bool isCurrent = i == currentSlot;
			if (isCurrent && s.index.count == 0)
				s.context.drawRect = {};
			// The current slot stays even without indices, because it may hold vertices of an
			// unfinished primitive.
			if (!isCurrent && s.index.count == 0)
				continue;
			if (i != w)
			{
				GSDrawSlot& d = drawSlots[w];
				// Contents are copied and each slot keeps its own buffers. Slot w can be
				// overwritten, as it was either empty or already moved down.
				std::memcpy(d.vertex.buffer, s.vertex.buffer, s.vertex.tail * sizeof(GSVertex));
				d.vertex.head = s.vertex.head;
				d.vertex.tail = s.vertex.tail;
				d.vertex.next = s.vertex.next;
				std::memcpy(d.index.buffer, s.index.buffer, s.index.count * sizeof(u16));
				d.index.count = s.index.count;
				d.index.bounds = s.index.bounds;
				std::memcpy(d.vertex.xyRing, s.vertex.xyRing, sizeof(d.vertex.xyRing));
				std::memcpy(d.vertex.xyHalf, s.vertex.xyHalf, sizeof(d.vertex.xyHalf));
				d.vertex.xyCount = s.vertex.tail ? s.vertex.xyCount : 0;
				d.context = s.context;
			}
			if (isCurrent)
				newCurrent = w;
			w++;
		}
		for (int i = w; i < MaxDrawSlots; i++)
		{
			GSDrawSlot& s = drawSlots[i];
			s.index.count = 0;
			s.index.bounds.Reset();
			s.context = GSDrawSlotContext{};
			s.context.contextIndex = -1;
			s.vertex.head = s.vertex.tail = s.vertex.next = s.vertex.xyCount = 0;
		}
		slotCount = std::max(w, 1);
		currentSlot = w == 0 ? 0 : newCurrent;
	}
	// The pointers may still refer to the slot's old place, so they are set again on both paths.
	vertexQueue = &drawSlots[currentSlot].vertex;
	indexQueue = &drawSlots[currentSlot].index;
	if (indexQueue->count)
	{
		dirtyFlags = drawSlots[currentSlot].context.dirtyFlags;
		drawRect = drawSlots[currentSlot].context.drawRect;
	}
	else
	{
		drawContextIndex = -1;
		dirtyFlags = 0;
	}
}

void GSState::ResetDrawSlots()
{
	slotCount = 1;
	// A capacity of zero makes GrowVertexBuffer start again from MinVertexCapacity.
	vertexCapacity = 0;
	auto release = [](GSVertexQueue& v, GSIndexQueue& i) {
		std::free(v.buffer);
		std::free(v.spare);
		std::free(i.buffer);
		// Clearing the structs drops the freed pointers, so the growth below finds no old block to
		// copy or free.
		v = GSVertexQueue{};
		i = GSIndexQueue{};
	};
	for (GSDrawSlot& s : drawSlots)
	{
		release(s.vertex, s.index);
		s.context = GSDrawSlotContext{};
		s.context.dirtyFlags = 0xFFFF;
	}
	release(scratchVertex, scratchIndex);
	GrowVertexBuffer();
	currentSlot = 0;
	CompactDrawSlots();
}

bool GSState::GrowBuffer(void*& ptr, size_t bytes, size_t keepBytes, const char* what)
{
	// The size is rounded up to a multiple of 32, so 100 bytes become 128. The old block is freed
	// only after the copy, and on failure ptr still owns it. Blocks from s_allocateStore must be
	// ones that std::free accepts.
	void* p = s_allocateStore(32, (bytes + 31) & ~size_t(31));
	if (!p)
	{
		Log::ErrorFmt("GS: failed to allocate {} bytes for {}.", bytes, what);
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::GSState, __LINE__, "GrowBuffer", "Memory allocation failed");
		// Ignored: the store keeps its size and the caller drops what needed more.
		return false;
	}
	if (ptr && keepBytes)
		std::memcpy(p, ptr, keepBytes);
	std::free(ptr);
	ptr = p;
	return true;
}

bool GSState::GrowVertexBuffer()
{
	// Grows by half, in 64 bits so that the product cannot overflow before the cap: 3000 gives
	// 4500 if that is above the minimum.
	const u32 m = static_cast<u32>(std::min<u64>(std::max<u64>(MinVertexCapacity, (u64(3) * vertexCapacity) / 2), 0x7FFFFFFFu));
	const size_t vbytes = size_t(m) * sizeof(GSVertex);
	const size_t ibytes = size_t(m) * 6 * sizeof(u16);

	// A queue that grew before another failed is only larger than the capacity says.
	auto grow = [&](GSVertexQueue& v, GSIndexQueue& i, u32 keepVertices, u32 keepIndices) {
		void* b = v.buffer;
		const bool vok = GrowBuffer(b, vbytes, size_t(keepVertices) * sizeof(GSVertex), "vertices");
		// GrowBuffer frees the old block on success, so the new pointer must be stored back at
		// once. Each later buffer is tried only if the one before it succeeded.
		v.buffer = static_cast<GSVertex*>(b);
		void* s = v.spare;
		const bool sok = vok && GrowBuffer(s, vbytes, 0, "vertices");
		v.spare = static_cast<GSVertex*>(s);
		void* ib = i.buffer;
		const bool iok = sok && GrowBuffer(ib, ibytes, size_t(keepIndices) * sizeof(u16), "indices");
		i.buffer = static_cast<u16*>(ib);
		return iok;
	};
	for (GSDrawSlot& s : drawSlots)
		if (!grow(s.vertex, s.index, s.vertex.tail, s.index.count))
			return false;
	const GSDrawSlot& cur = drawSlots[currentSlot];
	if (!grow(scratchVertex, scratchIndex, std::min(cur.vertex.tail, m), std::min(cur.index.count, m * 6)))
		return false;
	// Three vertices are held back, so 4500 allocated are reported as 4497. The value is set only
	// once all queues have grown; after a failure the old capacity still holds for each of them.
	vertexCapacity = m - 3;
	return true;
}

// Gives up the queued primitives but keeps the vertices of an unfinished one, moved to the front
// of the buffer. With head 10, next 12 and tail 12 the result is 0, 2 and 2.
void GSState::DropQueuedDraw()
{
	GSVertexQueue& v = *vertexQueue;
	const u32 live = v.tail - v.head;
	// The old and new ranges can overlap, hence memmove.
	if (live && v.head)
		std::memmove(static_cast<void*>(v.buffer), v.buffer + v.head, size_t(live) * sizeof(GSVertex));
	v.next = v.next > v.head ? v.next - v.head : 0;
	v.head = 0;
	v.tail = live;
	indexQueue->count = 0;
	indexQueue->bounds.Reset();
	Log::WarningFmt("GS: a draw was dropped for want of memory.");
}
