// GSState: saving the GS state into one blob and loading it back.

#include "GS/Clut/GSClut.h"
#include "GS/State/GSState.h"

#include "common/Log.h"

#include <cstring>

namespace
{
	constexpr u32 StateVersion = 9;
	constexpr u32 PathRecordSize = 20;

	// Blob size for a given version; it has to follow the field order in Freeze and Defrost
	// exactly. Version 9 adds 61 bytes of transfer state. Versions up to 6 hold 8 extra bytes
	// after PRIM and 8 in each context, 24 in total, and versions up to 4 hold 28 more per
	// context.
	constexpr s32 StateSize(u32 version)
	{
		// Up to the transfer y, then local memory, the path records and Q.
		s32 size = 4 + 8 + 13 * 8 + 8 + 2 * 12 * 8 + 40 + 8 + static_cast<s32>(GSLocalMemory::Size) + 4 * PathRecordSize + 4;
		if (version >= 9)
			size += 8 + 24 + 16 + 12 + 1;
		if (version <= 6)
			size += 8 + 2 * 8;
		if (version <= 4)
			size += 2 * 28;
		return size;
	}
	// These checks stop the build when a change to the layout alters the size of a version that
	// Defrost still accepts.
	static_assert(StateSize(9) == 4194813);
	static_assert(StateSize(8) == 4194752);
	static_assert(StateSize(6) == 4194776);
	static_assert(StateSize(4) == 4194832);

	class BlobWriter
	{
	public:
		// Does no bounds checking; Freeze compares the buffer with StateSize before it creates
		// one.
		explicit BlobWriter(u8* p) : m_p(p) {}
		template <typename T>
		void Put(const T& v)
		{
			std::memcpy(m_p, &v, sizeof(T));
			m_p += sizeof(T);
		}
		void PutBytes(const void* src, size_t n)
		{
			std::memcpy(m_p, src, n);
			m_p += n;
		}
		void Skip(size_t n) { m_p += n; }

	private:
		u8* m_p;
	};

	// Reads inside [p, end) only; a read past the end marks the reader bad.
	class BlobReader
	{
	public:
		BlobReader(const u8* p, size_t size) : m_p(p), m_end(p + size) {}
		template <typename T>
		T Get()
		{
			// A read that doesn't fit returns zero and leaves the position alone, so a smaller
			// read after it may still succeed. The bad flag stays set, which lets Defrost test it
			// once at the end.
			T v{};
			if (static_cast<size_t>(m_end - m_p) < sizeof(T))
			{
				m_bad = true;
				return v;
			}
			std::memcpy(&v, m_p, sizeof(T));
			m_p += sizeof(T);
			return v;
		}
		const u8* Take(size_t n)
		{
			if (static_cast<size_t>(m_end - m_p) < n)
			{
				m_bad = true;
				return nullptr;
			}
			const u8* r = m_p;
			m_p += n;
			return r;
		}
		void Skip(size_t n) { Take(n); }
		bool Bad() const { return m_bad; }

	private:
		const u8* m_p;
		const u8* m_end;
		bool m_bad = false;
	};

	// Holding area that lets Defrost reject a blob without having touched the running state.
	struct LoadedState
	{
		u64 envRegs[14];
		// Freeze writes TRXREG twice in a row, and on loading this second copy is the one that
		// ends up in env.
		u64 trxregAgain;
		u64 ctxRegs[2][12];
		u8 rgba[4];
		float q, s, t;
		u16 u, v;
		u32 fog;
		u16 x, y;
		u32 z;
		s32 tx, ty, tw, th;
		u64 tbitbltbuf, ttrxpos, ttrxreg;
		s32 rect[4];
		s32 total, start, end;
		u8 write;
		// Points into the caller's blob instead of copying the memory image, so the blob must stay
		// alive until Defrost has copied it.
		const u8* memory;
		u8 tags[4][16];
		u32 reg[4];
		float currentQ;
	};
} // namespace

// With sizeOnly set it reports the size needed and touches nothing else, so a caller can ask first
// and allocate afterwards. Otherwise it returns -1 when there is no buffer or the buffer is too
// small.
int GSState::Freeze(GSFreezeData& fd, bool sizeOnly)
{
	if (sizeOnly)
	{
		fd.size = StateSize(StateVersion);
		return 0;
	}
	if (!fd.data || fd.size < StateSize(StateVersion))
		return -1;

	// The blob has no place for queued vertices, so pending draws have to reach local memory
	// before it is copied. The readback must come before that copy for the same reason.
	Flush(SAVESTATE);
	if (GSConfig.UserHacks_ReadTCOnClose)
		ReadbackTextureCache();

	BlobWriter w(fd.data);
	w.Put<u32>(StateVersion);
	w.Put(env.PRIM.U64);
	w.Put(env.PRMODECONT.U64);
	w.Put(env.TEXCLUT.U64);
	w.Put(env.SCANMSK.U64);
	w.Put(env.TEXA.U64);
	w.Put(env.FOGCOL.U64);
	w.Put(env.DIMX.U64);
	w.Put(env.DTHE.U64);
	w.Put(env.COLCLAMP.U64);
	w.Put(env.PABE.U64);
	w.Put(env.BITBLTBUF.U64);
	w.Put(env.TRXDIR.U64);
	w.Put(env.TRXPOS.U64);
	w.Put(env.TRXREG.U64);
	w.Put(env.TRXREG.U64);
	for (const GSDrawingContext& c : env.CTXT)
	{
		for (u64 r : {c.XYOFFSET.U64, c.TEX0.U64, c.TEX1.U64, c.CLAMP.U64, c.MIPTBP1.U64, c.MIPTBP2.U64, c.SCISSOR.U64,
				 c.ALPHA.U64, c.TEST.U64, c.FBA.U64, c.FRAME.U64, c.ZBUF.U64})
			w.Put(r);
	}
	w.PutBytes(currentVertex.RGBA, 4);
	w.Put(currentVertex.Q);
	w.Put(currentVertex.ST[0]);
	w.Put(currentVertex.ST[1]);
	w.Put(currentVertex.U);
	w.Put(currentVertex.V);
	w.Put(currentVertex.FOG);
	w.Put(currentVertex.X);
	w.Put(currentVertex.Y);
	w.Put(currentVertex.Z);
	// Eight bytes of the layout that are not written here and that Defrost skips as well.
	w.Skip(8);
	w.Put(transfer.x);
	w.Put(transfer.y);
	w.Put(transfer.w);
	w.Put(transfer.h);
	w.Put(transfer.bitbltbuf.U64);
	w.Put(transfer.trxpos.U64);
	w.Put(transfer.trxreg.U64);
	w.Put(transfer.rect.left);
	w.Put(transfer.rect.top);
	w.Put(transfer.rect.right);
	w.Put(transfer.rect.bottom);
	w.Put(transfer.total);
	w.Put(transfer.start);
	w.Put(transfer.end);
	w.Put<u8>(transfer.write ? 1 : 0);
	w.PutBytes(mem.memory, GSLocalMemory::Size);
	for (GSGifPath& p : paths)
	{
		// The tag is rebuilt from the path state, and kept so.
		u64 lo = (u64(p.tag[1]) << 32) | p.tag[0];
		// The loop count occupies the low 15 bits of the tag and the register count its top 4
		// bits, so a count of 16 is stored as 0.
		lo = (lo & ~u64(0x7FFF)) | (p.nloop & 0x7FFF);
		lo = (lo & ~(u64(0xF) << 60)) | (u64(p.nreg & 0xF) << 60);
		u64 regs = 0;
		// Packs sixteen 4-bit register descriptors, with descriptor 0 in the lowest bits.
		for (int k = 0; k < 16; k++)
			regs |= u64(p.regs[k] & 0xF) << (4 * k);
		p.tag[0] = static_cast<u32>(lo);
		p.tag[1] = static_cast<u32>(lo >> 32);
		w.Put(lo);
		w.Put(regs);
		w.Put(p.reg);
	}
	w.Put(currentQ);
	return 0;
}

// Works in two phases: it reads and checks the blob into LoadedState, then flushes, resets and
// applies it. A return of -1 comes from the first phase, so the running state is then unchanged.
// Older versions are accepted, and transfer fields they lack are derived from the registers.
int GSState::Defrost(const GSFreezeData* fd)
{
	if (!fd || !fd->data || fd->size <= 0)
		return -1;
	const size_t size = static_cast<size_t>(fd->size);
	if (size < 4)
	{
		Log::ErrorFmt("GS: Savestate is too short.  Load aborted.");
		return -1;
	}

	BlobReader r(fd->data, size);
	const u32 version = r.Get<u32>();
	if (version > StateVersion)
	{
		Log::ErrorFmt("GS: Savestate version is incompatible.  Load aborted.");
		return -1;
	}
	// The minimum length depends on the version, so it can be checked only once the version is
	// known. A longer blob is accepted.
	if (size < static_cast<size_t>(StateSize(version)))
	{
		Log::ErrorFmt("GS: Savestate is too short for its version.  Load aborted.");
		return -1;
	}

	// Everything is read and checked before the state changes.
	LoadedState s{};
	s.envRegs[0] = r.Get<u64>();
	if (version <= 6)
		r.Skip(8);
	for (int i = 1; i < 14; i++)
		s.envRegs[i] = r.Get<u64>();
	s.trxregAgain = r.Get<u64>();
	for (int c = 0; c < 2; c++)
	{
		for (int i = 0; i < 12; i++)
		{
			s.ctxRegs[c][i] = r.Get<u64>();
			if (i == 2 && version <= 6)
				r.Skip(8);
		}
		if (version <= 4)
			r.Skip(28);
	}
	for (u8& b : s.rgba)
		b = r.Get<u8>();
	s.q = r.Get<float>();
	s.s = r.Get<float>();
	s.t = r.Get<float>();
	s.u = r.Get<u16>();
	s.v = r.Get<u16>();
	s.fog = r.Get<u32>();
	s.x = r.Get<u16>();
	s.y = r.Get<u16>();
	s.z = r.Get<u32>();
	r.Skip(8);
	s.tx = r.Get<s32>();
	s.ty = r.Get<s32>();
	// The limit is 6142: the largest 11-bit start, 2047, plus the largest 12-bit size, 4095.
	if (s.tx < 0 || s.tx > 2047 + 4095 || s.ty < 0 || s.ty > 2047 + 4095)
	{
		Log::ErrorFmt("GS: Savestate has a broken transfer state.  Load aborted.");
		return -1;
	}
	if (version >= 9)
	{
		s.tw = r.Get<s32>();
		s.th = r.Get<s32>();
		s.tbitbltbuf = r.Get<u64>();
		s.ttrxpos = r.Get<u64>();
		s.ttrxreg = r.Get<u64>();
		for (s32& v : s.rect)
			v = r.Get<s32>();
		s.total = r.Get<s32>();
		s.start = r.Get<s32>();
		s.end = r.Get<s32>();
		s.write = r.Get<u8>();
		// A transfer position stays within its rectangle: start coordinates
		// of 11 bits plus a size of 12 bits.
		constexpr s32 maxCoord = 2047 + 4095;
		auto inRange = [](s32 v, s32 hi) { return v >= 0 && v <= hi; };
		const bool geometryOk = inRange(s.tw, 4095) && inRange(s.th, 4095) && inRange(s.rect[0], maxCoord) && inRange(s.rect[1], maxCoord) &&
								inRange(s.rect[2], maxCoord) && inRange(s.rect[3], maxCoord);
		// The counters must satisfy 0 <= start <= end <= total <= BufferSize.
		if (!geometryOk || s.start < 0 || s.start > s.end || s.end > s.total || s.total > static_cast<s32>(GSTransferState::BufferSize))
		{
			Log::ErrorFmt("GS: Savestate has a broken transfer state.  Load aborted.");
			return -1;
		}
	}
	s.memory = r.Take(GSLocalMemory::Size);
	for (int p = 0; p < 4; p++)
	{
		const u8* tag = r.Take(16);
		if (tag)
			std::memcpy(s.tags[p], tag, 16);
		s.reg[p] = r.Get<u32>();
		// A tag has 16 register descriptors, so 15 is the highest position that exists.
		if (s.reg[p] > 15)
		{
			Log::ErrorFmt("GS: Savestate has a broken GIF path state.  Load aborted.");
			return -1;
		}
	}
	s.currentQ = r.Get<float>();
	if (r.Bad())
	{
		Log::ErrorFmt("GS: Savestate is too short for its version.  Load aborted.");
		return -1;
	}

	// Draws still queued belong to the old state and are finished with its registers and memory
	// before the reset.
	Flush(LOADSTATE);
	Reset(true);

	// This order must match the order in which Freeze writes the registers, as must the context
	// table below.
	u64* envDst[14] = {&env.PRIM.U64, &env.PRMODECONT.U64, &env.TEXCLUT.U64, &env.SCANMSK.U64, &env.TEXA.U64,
		&env.FOGCOL.U64, &env.DIMX.U64, &env.DTHE.U64, &env.COLCLAMP.U64, &env.PABE.U64, &env.BITBLTBUF.U64,
		&env.TRXDIR.U64, &env.TRXPOS.U64, &env.TRXREG.U64};
	for (int i = 0; i < 14; i++)
		*envDst[i] = s.envRegs[i];
	env.TRXREG.U64 = s.trxregAgain;
	for (int c = 0; c < 2; c++)
	{
		GSDrawingContext& ctx = env.CTXT[c];
		u64* dst[12] = {&ctx.XYOFFSET.U64, &ctx.TEX0.U64, &ctx.TEX1.U64, &ctx.CLAMP.U64, &ctx.MIPTBP1.U64, &ctx.MIPTBP2.U64,
			&ctx.SCISSOR.U64, &ctx.ALPHA.U64, &ctx.TEST.U64, &ctx.FBA.U64, &ctx.FRAME.U64, &ctx.ZBUF.U64};
		for (int i = 0; i < 12; i++)
			*dst[i] = s.ctxRegs[c][i];
		// Keeps the low 16 bits of each half, where OFX and OFY lie, and clears the rest.
		ctx.XYOFFSET.U64 &= 0x0000FFFF0000FFFFull;
	}

	std::memcpy(currentVertex.RGBA, s.rgba, 4);
	currentVertex.Q = s.q;
	currentVertex.ST[0] = s.s;
	currentVertex.ST[1] = s.t;
	currentVertex.U = s.u;
	currentVertex.V = s.v;
	currentVertex.FOG = s.fog;
	currentVertex.X = s.x;
	currentVertex.Y = s.y;
	currentVertex.Z = s.z;

	transfer.x = s.tx;
	transfer.y = s.ty;
	if (version >= 9)
	{
		transfer.w = s.tw;
		transfer.h = s.th;
		transfer.bitbltbuf.U64 = s.tbitbltbuf;
		transfer.trxpos.U64 = s.ttrxpos;
		transfer.trxreg.U64 = s.ttrxreg;
		transfer.rect = GSRect{s.rect[0], s.rect[1], s.rect[2], s.rect[3]};
		transfer.total = s.total;
		// The blob holds no staged bytes: whatever it counts as received but
		// not written is gone, and the transfer goes on from what was written.
		transfer.start = transfer.end = s.start;
		transfer.write = s.write != 0;
	}
	else
	{
		// Blobs before version 9 store just the transfer position, so the rest comes from the
		// registers. DSAX 16 with RRW 64 gives a rectangle from 16 to 80, and the counters start
		// at zero.
		transfer.w = static_cast<s32>(env.TRXREG.RRW);
		transfer.h = static_cast<s32>(env.TRXREG.RRH);
		transfer.bitbltbuf = env.BITBLTBUF;
		transfer.trxpos = env.TRXPOS;
		transfer.trxreg = env.TRXREG;
		transfer.total = transfer.end = transfer.start = 0;
		const int dx = static_cast<int>(env.TRXPOS.DSAX), dy = static_cast<int>(env.TRXPOS.DSAY);
		transfer.rect = GSRect{dx, dy, dx + transfer.w, dy + transfer.h};
		transfer.write = true;
	}

	std::memcpy(mem.memory, s.memory, GSLocalMemory::Size);
	mem.ResetTransferCarry();

	for (int p = 0; p < 4; p++)
	{
		GSGifPath& path = paths[p];
		path.Reset();
		path.SetTag(s.tags[p]);
		if (path.nloop == 0)
			path.reg = s.reg[p];
	}
	currentQ = s.currentQ;

	// The queue is empty after the reset, so the draw registers are made equal to the live ones.
	drawEnv = env;
	currentEnv = &env;
	activePrim = &env.PRIM;
	UpdateContext();
	SwitchPrimHandlers(env.PRIM.PRIM);
	for (GSDrawingContext& ctx : env.CTXT)
	{
		ctx.UpdateScissor();
		// These offsets are derived from the registers and are not in the blob, so they are
		// rebuilt here. The depth buffer has no width of its own and uses FBW.
		ctx.frameOffset = GSOffset(ctx.FRAME.FBP * 32, ctx.FRAME.FBW, ctx.FRAME.PSM);
		ctx.zOffset = GSOffset(ctx.ZBUF.ZBP * 32, ctx.FRAME.FBW, ctx.ZBUF.PSM);
		ctx.pixelOffset = mem.GetPixelOffset(ctx.FRAME.U64, ctx.ZBUF.U64);
	}
	UpdateContext();
	mem.clut->Reset();
	ApplyTEX0(static_cast<int>(env.PRIM.CTXT), currentContext->TEX0);

	frameCounter = 0;
	ReloadDisplayState();
	return 0;
}
