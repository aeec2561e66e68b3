// GSState: lifecycle, handler tables, register handlers and GIF parsing.

#include "GS/State/GSState.h"
#include "GS/Clut/GSClut.h"
#include "GS/Util/GSDump.h"
#include "GS/Util/GSUtil.h"

#include "common/Assertions.h"
#include "common/Log.h"
#include "runtime/GifTag.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Parses GIF packets into GS register writes and keeps the register state that drawing works from.
// Transfer reads a tag into its path's GSGifPath, then passes the data through tables of member
// functions, or to Write and Move for image data. Handlers store into env and compare it with
// drawEnv, the copy behind the queued draws, to set or clear bits in dirtyRegs. A PRIM write also
// swaps the vertex entries of the tables, so ResetHandlers must have built them before any data is
// parsed. Palette loads and transfer register changes flush queued work before they replace what
// it depends on.
u64 GSState::gsDrawNumber = 0;
u64 GSState::gsTransferNumber = 0;
u64 GSState::gsLastTransferDraw = 0;
u32 GSState::gsDisplayedFrameDraws = 0;

namespace
{
	// Masks of the register fields the dirty bits compare.
	constexpr u64 MASK_ALPHA = 0xFF000000FFull;
	// Bits outside a mask may differ without marking the register dirty, so a mask that leaves out
	// a field in use would let queued draws run with a stale value.
	constexpr u64 MASK_CLAMP = 0xFFFFFFFFFFFull;
	constexpr u64 MASK_FOGCOL = 0xFFFFFFull;
	constexpr u64 MASK_DIMX = 0x7777777777777777ull;
	constexpr u64 MASK_FRAME = 0xFFFFFFFF3F3F01FFull;
	constexpr u64 MASK_MIPTBP = 0x0FFFFFFFFFFFFFFFull;
	constexpr u64 MASK_PRIM = 0x7FFull;
	constexpr u64 MASK_SCISSOR = 0x07FF07FF07FF07FFull;
	constexpr u64 MASK_TEST = 0x7FFFFull;
	constexpr u64 MASK_TEX0 = 0x1FFFFFFFFFull;
	// The indexed form adds CPSM and CSA to the plain mask. CBP is left out: a move to another
	// palette address is dealt with by the reload path of ApplyTEX0.
	constexpr u64 MASK_TEX0_INDEXED = 0x1F78001FFFFFFFFFull;
	constexpr u64 MASK_TEX1 = 0xFFF001803FDull;
	constexpr u64 MASK_TEXA = 0xFF000080FFull;
	constexpr u64 MASK_XYOFFSET = 0xFFFF0000FFFFull;
	// The two upper PSM bits are absent because the ZBUF and FRAME handlers force them, whatever
	// the program wrote.
	constexpr u64 MASK_ZBUF = 0x10F0001FFull;

	u32 F2U(float f) { return std::bit_cast<u32>(f); }
	float U2F(u32 u) { return std::bit_cast<float>(u); }
	// An exponent of all ones with a nonzero mantissa is NaN. Infinity has a zero mantissa, so it
	// does not count and passes through the Q handlers unchanged.
	bool IsNaNBits(u32 u) { return (u & 0x7F800000) == 0x7F800000 && (u & 0x007FFFFF) != 0; }

	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 33 bytes
	// become 64. The memory is released with std::free, as the destructor does.
	void* AllocAligned(size_t bytes)
	{
		return std::aligned_alloc(32, (bytes + 31) & ~size_t(31));
	}

	// The 17 masks that expand REGS: mask n has n leading bytes of 0x0F.
	struct RegMaskTable
	{
		u8 m[17][16];
		constexpr RegMaskTable() : m()
		{
			// Row 3 is 0x0F three times and then zeros, so descriptors past NREG read as 0
			// whatever the tag held there.
			for (int n = 0; n <= 16; n++)
				for (int i = 0; i < 16; i++)
					m[n][i] = i < n ? 0x0F : 0x00;
		}
	};
	constexpr RegMaskTable s_regMasks;
} // namespace

// Decodes the 16-byte tag at mem and picks the fast path that Transfer may use for its data. An
// empty tag returns early and leaves nreg, reg, type and regs from the tag before, which is
// harmless to parsing because a path with nloop 0 reads a new tag next.
void GSGifPath::SetTag(const u8* mem)
{
	std::memcpy(tag, mem, 8);
	nloop = TagNLOOP();
	if (nloop == 0)
		return;
	// NREG is a 4-bit field in which 0 stands for 16 registers.
	nreg = TagNREG() == 0 ? 16 : TagNREG();
	reg = 0;
	type = TYPE_UNKNOWN;
	u64 regsBits;
	std::memcpy(&regsBits, mem + 8, 8);
	for (int k = 0; k < 16; k++)
		regs[k] = static_cast<u8>((regsBits >> (4 * k)) & s_regMasks.m[nreg][k]);

	// The types below steer PACKED data alone; the other modes keep TYPE_UNKNOWN.
	if (TagFLG() != GIF_FLG_PACKED)
		return;

	bool allAD = true;
	for (u32 k = 0; k < nreg; k++)
		allAD &= regs[k] == GIF_REG_A_D;
	// Reads regs[from] to regs[from + 2], so callers check nreg first to keep the three
	// descriptors within the tag.
	auto isTriple = [this](u32 from, u8 xyz) {
		return regs[from] == GIF_REG_STQ && regs[from + 1] == GIF_REG_RGBA && regs[from + 2] == xyz;
	};
	if (allAD)
		type = TYPE_ADONLY;
	else if (nreg == 3 && isTriple(0, GIF_REG_XYZF2))
		type = TYPE_STQRGBAXYZF2;
	else if (nreg == 3 && isTriple(0, GIF_REG_XYZ2))
		type = TYPE_STQRGBAXYZ2;
	else if ((nreg == 9 || nreg == 12))
	{
		// A tag that repeats the same triple three or four times is rewritten as a longer loop of
		// one triple. With NREG 9 and NLOOP 10 it becomes nreg 3 and nloop 30, still 90 quadwords,
		// so the triple handler can take it.
		bool all = true;
		for (u32 k = 0; k < nreg; k += 3)
			all &= isTriple(k, GIF_REG_XYZF2);
		if (all)
		{
			nloop *= nreg / 3;
			nreg = 3;
			for (int k = 3; k < 16; k++)
				regs[k] = 0;
			type = TYPE_STQRGBAXYZF2;
		}
	}
}

// Starts a transfer at tx, ty with nothing buffered or moved yet. The registers are copied, so the
// transfer keeps its own view of them when env changes later. Right and bottom of rect are
// exclusive: x 16 with a width of 64 gives 80.
void GSTransferState::Init(int tx, int ty, const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG, bool isWrite)
{
	x = tx;
	y = ty;
	w = static_cast<s32>(TRXREG.RRW);
	h = static_cast<s32>(TRXREG.RRH);
	start = end = total = 0;
	rect = {x, y, x + w, y + h};
	bitbltbuf = BITBLTBUF;
	trxpos = TRXPOS;
	trxreg = TRXREG;
	write = isWrite;
}

namespace
{
	struct GSFlushReasonRow
	{
		u32 reason;
		const char* text;
	};
	// The rows are expanded from the GS_FLUSH_REASONS list, so a reason added there gets its text
	// here. GSFlushReason_Count has to match the number of rows: too small fails to compile, too
	// large leaves rows with a null text.
	constexpr std::array<GSFlushReasonRow, GSFlushReason_Count> kFlushReasons = {{
#define GS_FLUSH_REASON_ROW(name, bit, text) {name, text},
		GS_FLUSH_REASONS(GS_FLUSH_REASON_ROW)
#undef GS_FLUSH_REASON_ROW
	}};
} // namespace

// Looks for an exact match, so a value that combines several reasons yields "UNKNOWN" unless the
// list has a row for that very value.
const char* GetFlushReasonText(u32 reason)
{
	for (const GSFlushReasonRow& row : kFlushReasons)
	{
		if (row.reason == reason)
			return row.text;
	}
	return "UNKNOWN";
}

// ---------------------------------------------------------------------------
// Lifecycle

GSState::GSState()
	: vertexTrace(this)
	, memPtr(std::make_unique<GSLocalMemory>())
	, mem(*memPtr)
	, clutPtr(std::make_unique<GSClut>(*memPtr))
{
	// Memory and palette refer to each other: GSClut was built on this memory, and the memory now
	// gets a plain pointer back. Ownership stays with clutPtr.
	mem.clut = clutPtr.get();
	mem.clutBuffer32 = const_cast<u32*>(clutPtr->GetBuffer32());
	transfer.buffer = static_cast<u8*>(AllocAligned(GSTransferState::BufferSize));
	currentQ = 1.0f;
	// UpdateContext follows currentEnv and currentPrim, so both must point into env before Reset
	// runs.
	currentEnv = &env;
	flushReason = FLUSH_NONE;
	nativeScaling = GSConfig.UpscaleMultiplier == 1.0f;
	mipmap = GSConfig.HardwareMipmapping;
	gsDrawNumber = 0;
	gsTransferNumber = 0;

	pendingVertex = {};
	std::memset(mem.memory, 0, GSLocalMemory::Size);
	pendingVertex.Q = 1.0f;

	currentPrim = &env.PRIM;
	env.PRMODECONT.AC = 1;

	// Reset flushes and writes through vertex and index, so the draw slots are prepared first.
	// ResetHandlers comes last and selects the vertex handlers again, since the call made inside
	// Reset copied from tables that were not yet built.
	ResetDrawSlots();
	GSState::Reset(false);
	ResetHandlers();
}

GSState::~GSState()
{
	// The pointers are cleared after the free, so nothing torn down later can mistake them for
	// live buffers.
	auto release = [](GSVertexQueue& v, GSIndexQueue& i) {
		std::free(v.buffer);
		std::free(v.spare);
		std::free(i.buffer);
		v.buffer = v.spare = nullptr;
		i.buffer = nullptr;
	};
	for (GSDrawSlot& s : drawSlots)
		release(s.vertex, s.index);
	release(scratchVertex, scratchIndex);
	dump.reset();
	std::free(transfer.buffer);
}

bool GSState::IsCoverageAlphaSupported()
{
	// The system's own report: source, line and function as it names them.
	ReportAssertionFailure(AssertionSource::GSState, __LINE__, "GSState::IsCoverageAlphaSupported", "Not implemented");
	return false;
}

// Brings registers, paths and queues back to their starting state. Pending work is flushed first,
// while the registers and offsets it was queued with still stand.
void GSState::Reset(bool hardwareReset)
{
	Flush(RESET);
	// Nothing drawn is pending; the contexts fetch their offsets anew below.
	mem.ResetCaches();

	for (GSGifPath& p : paths)
		p.Reset();
	pendingVertex = {};

	env.Reset();
	// The GS comes out of reset taking primitive attributes from PRIM; with
	// AC 0 a program that never writes PRMODECONT would lose TME, FST and the
	// rest of every PRIM it writes.
	env.PRMODECONT.AC = 1;
	mem.clut->Reset();

	currentPrim = &env.PRIM;
	// Sets currentContext for the fresh PRIM. It is called again after the loop, because the
	// offset vector and scissor rectangle it reads are refreshed there.
	UpdateContext();
	SwitchPrimHandlers(currentPrim->PRIM);

	for (GSDrawingContext& ctx : env.CTXT)
	{
		ctx.UpdateScissor();
		if (!hardwareReset && GSIsHardwareRenderer())
		{
			for (s32& v : ctx.scissorFixed)
				v = -1;
		}
		// Frame and Z share one buffer width, FRAME.FBW. FBP and ZBP count units of 32 blocks, so
		// a base of 10 starts at block 320.
		ctx.frameOffset = GSOffset(ctx.FRAME.FBP * 32, ctx.FRAME.FBW, ctx.FRAME.PSM);
		ctx.zOffset = GSOffset(ctx.ZBUF.ZBP * 32, ctx.FRAME.FBW, ctx.ZBUF.PSM);
		ctx.pixelOffset = mem.GetPixelOffset(ctx.FRAME.U64, ctx.ZBUF.U64);
	}
	UpdateContext();

	vertex->head = vertex->tail = vertex->next = 0;
	index->count = 0;
	index->bounds.Reset();

	scanmaskUsed = 0;
	texFlushSeen = false;
	rendererFlag = false;
	dirtyRegs = 0;
	drawContextIndex = -1;

	// With env and drawEnv equal, the cleared dirtyRegs is true again: a set bit means that the
	// two differ in that register.
	drawEnv = env;

	ResetDrawSlots();
	perfmonLastFrameDump.Reset();
	perfmonLastDrawDump.Reset();
}

void GSState::UpdateSettings(const GSOptions& old)
{
	mipmap = GSConfig.HardwareMipmapping;
	// These are the options ResetHandlers reads to choose between handler variants. An option that
	// picks a handler there has to be compared here too, or a change would not take effect.
	if (GSConfig.SoftwareAutoFlush != old.SoftwareAutoFlush || GSConfig.AutoFlushLevel != old.AutoFlushLevel ||
		GSConfig.UserHacks_TrackPackedUV != old.UserHacks_TrackPackedUV)
	{
		ResetHandlers();
	}
}

// Rebuilds the handler tables from the current settings. Each table is first filled with a null
// handler, so an unlisted register is ignored rather than called through an empty pointer.
void GSState::ResetHandlers()
{
	const bool track = GSConfig.UserHacks_TrackPackedUV;

	for (GSPackedRegHandler& h : PackedRegHandlers)
		h = &GSState::GIFPackedRegHandlerNull;

	PackedRegHandlers[GIF_REG_PRIM] = &GSState::GIFPackedRegHandlerLow<&GSState::GIFRegHandlerPRIM>;
	PackedRegHandlers[GIF_REG_RGBA] = &GSState::GIFPackedRegHandlerRGBA;
	PackedRegHandlers[GIF_REG_STQ] = &GSState::GIFPackedRegHandlerSTQ;
	PackedRegHandlers[GIF_REG_UV] = track ? &GSState::GIFPackedRegHandlerUV<true> : &GSState::GIFPackedRegHandlerUV<false>;
	PackedRegHandlers[GIF_REG_TEX0_1] = &GSState::GIFPackedRegHandlerLow<&GSState::GIFRegHandlerTEX0<0>>;
	PackedRegHandlers[GIF_REG_TEX0_2] = &GSState::GIFPackedRegHandlerLow<&GSState::GIFRegHandlerTEX0<1>>;
	PackedRegHandlers[GIF_REG_CLAMP_1] = &GSState::GIFPackedRegHandlerLow<&GSState::GIFRegHandlerCLAMP<0>>;
	PackedRegHandlers[GIF_REG_CLAMP_2] = &GSState::GIFPackedRegHandlerLow<&GSState::GIFRegHandlerCLAMP<1>>;
	PackedRegHandlers[GIF_REG_FOG] = &GSState::GIFPackedRegHandlerFOG;
	PackedRegHandlers[GIF_REG_A_D] = &GSState::GIFPackedRegHandlerA_D;
	PackedRegHandlers[GIF_REG_NOP] = &GSState::GIFPackedRegHandlerNull;

	const bool hw = GSIsHardwareRenderer();
	// The hardware and software renderers have separate auto flush options, and just the one for
	// the running renderer counts. The choice fills the per-primitive rows that SwitchPrimHandlers
	// copies from.
	if ((hw && GSConfig.AutoFlushLevel != 0) || (!hw && GSConfig.SoftwareAutoFlush))
		SetPrimHandlersAutoFlush();
	else
		SetPrimHandlers();

	for (GSRegHandler& h : RegHandlers)
		h = &GSState::GIFRegHandlerNull;

	struct RegCell
	{
		u8 reg;
		GSRegHandler handler;
	};
	static constexpr RegCell cells[] = {
		{GIF_A_D_REG_PRIM, &GSState::GIFRegHandlerPRIM},
		{GIF_A_D_REG_RGBAQ, &GSState::GIFRegHandlerRGBAQ},
		{0x11, &GSState::GIFRegHandlerRGBAQ},
		{GIF_A_D_REG_ST, &GSState::GIFRegHandlerST},
		{GIF_A_D_REG_TEX0_1, &GSState::GIFRegHandlerTEX0<0>},
		{GIF_A_D_REG_TEX0_2, &GSState::GIFRegHandlerTEX0<1>},
		{GIF_A_D_REG_CLAMP_1, &GSState::GIFRegHandlerCLAMP<0>},
		{GIF_A_D_REG_CLAMP_2, &GSState::GIFRegHandlerCLAMP<1>},
		{GIF_A_D_REG_FOG, &GSState::GIFRegHandlerFOG},
		{GIF_A_D_REG_TEX1_1, &GSState::GIFRegHandlerTEX1<0>},
		{GIF_A_D_REG_TEX1_2, &GSState::GIFRegHandlerTEX1<1>},
		{GIF_A_D_REG_TEX2_1, &GSState::GIFRegHandlerTEX2<0>},
		{GIF_A_D_REG_TEX2_2, &GSState::GIFRegHandlerTEX2<1>},
		{GIF_A_D_REG_XYOFFSET_1, &GSState::GIFRegHandlerXYOFFSET<0>},
		{GIF_A_D_REG_XYOFFSET_2, &GSState::GIFRegHandlerXYOFFSET<1>},
		{GIF_A_D_REG_PRMODECONT, &GSState::GIFRegHandlerPRMODECONT},
		{GIF_A_D_REG_PRMODE, &GSState::GIFRegHandlerPRMODE},
		{GIF_A_D_REG_TEXCLUT, &GSState::GIFRegHandlerTEXCLUT},
		{GIF_A_D_REG_SCANMSK, &GSState::GIFRegHandlerSCANMSK},
		{GIF_A_D_REG_MIPTBP1_1, &GSState::GIFRegHandlerMIPTBP1<0>},
		{GIF_A_D_REG_MIPTBP1_2, &GSState::GIFRegHandlerMIPTBP1<1>},
		{GIF_A_D_REG_MIPTBP2_1, &GSState::GIFRegHandlerMIPTBP2<0>},
		{GIF_A_D_REG_MIPTBP2_2, &GSState::GIFRegHandlerMIPTBP2<1>},
		{GIF_A_D_REG_TEXA, &GSState::GIFRegHandlerTEXA},
		{GIF_A_D_REG_FOGCOL, &GSState::GIFRegHandlerFOGCOL},
		{GIF_A_D_REG_TEXFLUSH, &GSState::GIFRegHandlerTEXFLUSH},
		{GIF_A_D_REG_SCISSOR_1, &GSState::GIFRegHandlerSCISSOR<0>},
		{GIF_A_D_REG_SCISSOR_2, &GSState::GIFRegHandlerSCISSOR<1>},
		{GIF_A_D_REG_ALPHA_1, &GSState::GIFRegHandlerALPHA<0>},
		{GIF_A_D_REG_ALPHA_2, &GSState::GIFRegHandlerALPHA<1>},
		{GIF_A_D_REG_DIMX, &GSState::GIFRegHandlerDIMX},
		{GIF_A_D_REG_DTHE, &GSState::GIFRegHandlerDTHE},
		{GIF_A_D_REG_COLCLAMP, &GSState::GIFRegHandlerCOLCLAMP},
		{GIF_A_D_REG_TEST_1, &GSState::GIFRegHandlerTEST<0>},
		{GIF_A_D_REG_TEST_2, &GSState::GIFRegHandlerTEST<1>},
		{GIF_A_D_REG_PABE, &GSState::GIFRegHandlerPABE},
		{GIF_A_D_REG_FBA_1, &GSState::GIFRegHandlerFBA<0>},
		{GIF_A_D_REG_FBA_2, &GSState::GIFRegHandlerFBA<1>},
		{GIF_A_D_REG_FRAME_1, &GSState::GIFRegHandlerFRAME<0>},
		{GIF_A_D_REG_FRAME_2, &GSState::GIFRegHandlerFRAME<1>},
		{GIF_A_D_REG_ZBUF_1, &GSState::GIFRegHandlerZBUF<0>},
		{GIF_A_D_REG_ZBUF_2, &GSState::GIFRegHandlerZBUF<1>},
		{GIF_A_D_REG_BITBLTBUF, &GSState::GIFRegHandlerBITBLTBUF},
		{GIF_A_D_REG_TRXPOS, &GSState::GIFRegHandlerTRXPOS},
		{GIF_A_D_REG_TRXREG, &GSState::GIFRegHandlerTRXREG},
		{GIF_A_D_REG_TRXDIR, &GSState::GIFRegHandlerTRXDIR},
		{GIF_A_D_REG_HWREG, &GSState::GIFRegHandlerHWREG},
	};
	for (const RegCell& c : cells)
		RegHandlers[c.reg] = c.handler;
	// Set apart from the table because the choice depends on a setting at run time, while the
	// cells are constexpr.
	RegHandlers[GIF_A_D_REG_UV] = track ? &GSState::GIFRegHandlerUV<true> : &GSState::GIFRegHandlerUV<false>;

	// The live vertex cells were wiped above or still name the old rows: point
	// them at the rebuilt row of the primitive in force.
	SwitchPrimHandlers(currentPrim->PRIM);
}

// Copies the row for primitive p into the live tables, so a vertex write reaches code specialised
// for its primitive without testing PRIM. The column order XYZF2, XYZF3, XYZ2, XYZ3 must match the
// way the rows are filled. The triple and A+D run handlers have to change with it, or batched
// vertices would be assembled as the old primitive.
void GSState::SwitchPrimHandlers(u32 p)
{
	p &= 7;
	PackedRegHandlers[GIF_REG_XYZF2] = PackedXYZHandlers[p][0];
	PackedRegHandlers[GIF_REG_XYZF3] = PackedXYZHandlers[p][1];
	PackedRegHandlers[GIF_REG_XYZ2] = PackedXYZHandlers[p][2];
	PackedRegHandlers[GIF_REG_XYZ3] = PackedXYZHandlers[p][3];
	RegHandlers[GIF_A_D_REG_XYZF2] = RegXYZHandlers[p][0];
	RegHandlers[GIF_A_D_REG_XYZF3] = RegXYZHandlers[p][1];
	RegHandlers[GIF_A_D_REG_XYZ2] = RegXYZHandlers[p][2];
	RegHandlers[GIF_A_D_REG_XYZ3] = RegXYZHandlers[p][3];
	CurrentTripleHandlers[0] = PackedTripleHandlers[0][p];
	CurrentTripleHandlers[1] = PackedTripleHandlers[1][p];
	CurrentADRunHandler = ADRunHandlers[p];
}

// Abandons the unfinished packets of the chosen paths and leaves drawing registers alone. Bit 0
// covers paths 0 and 3, bit 1 path 1 and bit 2 path 2, so a mask of 5 resets paths 0, 3 and 2.
void GSState::SoftReset(u32 mask)
{
	if (mask & 1)
	{
		paths[0].Reset();
		paths[3].Reset();
	}
	if (mask & 2)
		paths[1].Reset();
	if (mask & 4)
		paths[2].Reset();
	// Direction 3 means no transfer: HWREG writes and IMAGE data that follow are dropped until
	// TRXDIR is written again.
	env.TRXDIR.XDIR = 3;
	mem.ResetTransferCarry();
	currentQ = 1.0f;
}

void GSState::UpdateScissorEmpty()
{
	const GSRect& r = currentContext->scissorRect;
	// The right and bottom edges are exclusive, so equal edges, such as left 10 and right 10, hold
	// no pixels and count as empty.
	scissorEmpty = !(r.left < r.right && r.top < r.bottom);
}

// Caches what the vertex path needs from the context PRIM selects. contextOffset is a copy, not a
// pointer, so this has to run after PRIM changes its CTXT bit and after a context's offset is
// recomputed.
void GSState::UpdateContext()
{
	currentContext = &currentEnv->CTXT[currentPrim->CTXT];
	std::memcpy(contextOffset, currentContext->offsetVector, sizeof(contextOffset));
	UpdateScissorEmpty();
}

// ---------------------------------------------------------------------------
// Register handlers

namespace
{
	// Clears the bit as well as setting it. A register changed from A to B and back to A before
	// the next draw ends up not dirty, so the queued draws need not be split.
	inline void SetDirty(u32& dirty, u32 bit, u64 a, u64 b, u64 mask)
	{
		if ((a ^ b) & mask)
			dirty |= bit;
		else
			dirty &= ~bit;
	}
} // namespace

void GSState::GIFPackedRegHandlerNull(const GIFPackedReg*, u32) {}
void GSState::GIFRegHandlerNull(const GIFReg*) {}

void GSState::GIFPackedRegHandlerRGBA(const GIFPackedReg* r, u32)
{
	pendingVertex.RGBA[0] = static_cast<u8>(r->RGBA.R);
	pendingVertex.RGBA[1] = static_cast<u8>(r->RGBA.G);
	pendingVertex.RGBA[2] = static_cast<u8>(r->RGBA.B);
	pendingVertex.RGBA[3] = static_cast<u8>(r->RGBA.A);
	// Packed RGBA carries no Q, so the vertex takes the one from the latest STQ. That is why STQ
	// must come before RGBA in a triple, and why Transfer puts currentQ back to 1.0 at each tag
	// that has data.
	pendingVertex.Q = currentQ;
}

void GSState::GIFPackedRegHandlerSTQ(const GIFPackedReg* r, u32)
{
	std::memcpy(pendingVertex.ST, r, 8);
	u32 q = r->STQ.Q;
	// Texture coordinates get divided by Q, so zero becomes the smallest normal float and NaN the
	// largest finite one. The result waits in currentQ until an RGBA write picks it up.
	if (q == 0)
		q = 0x00800000;
	else if (IsNaNBits(q))
		q = 0x7F7FFFFF;
	currentQ = U2F(q);
}

template <bool track>
void GSState::GIFPackedRegHandlerUV(const GIFPackedReg* r, u32)
{
	pendingVertex.U = static_cast<u16>(r->UV.U);
	pendingVertex.V = static_cast<u16>(r->UV.V);
	// Records which route the last UV came by: the packed handler sets the flag and
	// GIFRegHandlerUV clears it. The untracked variant leaves the flag alone.
	if constexpr (track)
		packedUvWritten = true;
}

void GSState::GIFPackedRegHandlerFOG(const GIFPackedReg* r, u32)
{
	pendingVertex.FOG = static_cast<u32>(r->FOG.F);
}

// The register address is in byte 8 and its value in the first 8 bytes, so the same pointer serves
// as the GIFReg. The mask keeps the index within 128 entries.
void GSState::GIFPackedRegHandlerA_D(const GIFPackedReg* r, u32)
{
	(this->*RegHandlers[r->U8[8] & 0x7F])(reinterpret_cast<const GIFReg*>(r));
}

void GSState::GIFRegHandlerRGBAQ(const GIFReg* r)
{
	pendingVertex.RGBA_U32 = r->U32[0];
	u32 q = r->U32[1];
	// Here a zero Q becomes 1.0, unlike the packed STQ handler, which uses the smallest normal
	// float. The value goes straight to the vertex and leaves currentQ untouched.
	if (q == 0)
		q = F2U(1.0f);
	else if (IsNaNBits(q))
		q = 0x7F7FFFFF;
	pendingVertex.Q = U2F(q);
}

void GSState::GIFRegHandlerST(const GIFReg* r)
{
	std::memcpy(pendingVertex.ST, r, 8);
}

template <bool track>
void GSState::GIFRegHandlerUV(const GIFReg* r)
{
	// Each coordinate keeps 14 bits: 0x00200010 gives U 16 and V 32.
	const u32 v = r->U32[0] & 0x3FFF3FFF;
	pendingVertex.U = static_cast<u16>(v & 0x3FFF);
	pendingVertex.V = static_cast<u16>(v >> 16);
	if constexpr (track)
		packedUvWritten = false;
}

void GSState::GIFRegHandlerFOG(const GIFReg* r)
{
	pendingVertex.FOG = static_cast<u32>(r->FOG.F);
}

// With AC set, PRIM supplies the type and the attributes, including the context, so the cached
// context is refreshed. With AC clear, just the three type bits are taken and the attributes stay
// as PRMODE left them; the context cannot change, so no refresh is needed.
void GSState::ApplyPRIM(u32 prim)
{
	if (env.PRMODECONT.AC)
	{
		env.PRIM.U32[0] = prim;
		UpdateContext();
	}
	else
	{
		env.PRIM.PRIM = prim & 7;
	}
	PrimChanged();
}

// Follows each write of the primitive type, from the handler or from a tag. It selects the
// matching vertex handlers and starts assembly afresh.
void GSState::PrimChanged()
{
	SetDirty(dirtyRegs, DIRTY_PRIM, env.PRIM.U64, drawEnv.PRIM.U64, MASK_PRIM);
	SwitchPrimHandlers(currentPrim->PRIM);
	if (index->count == 0)
		vertex->next = 0;
	// Vertices after next belong to no finished primitive and are dropped. With indices queued,
	// next 3 and tail 5, the tail goes back to 3; with none queued, next was just set to 0 and the
	// queue restarts empty.
	vertex->tail = vertex->next;
	vertex->head = vertex->tail;
}

void GSState::GIFRegHandlerPRIM(const GIFReg* r)
{
	ApplyPRIM(r->U32[0]);
}

void GSState::GIFRegHandlerPRMODECONT(const GIFReg* r)
{
	env.PRMODECONT.U64 = r->U64 & 1;
}

// Ignored while AC is set. Otherwise it replaces the attributes and keeps the type, so the
// handlers and the half-built primitive stay as they are and PrimChanged is not called.
void GSState::GIFRegHandlerPRMODE(const GIFReg* r)
{
	if (env.PRMODECONT.AC)
		return;
	env.PRIM.U64 = (r->U64 & ~u64(7)) | (env.PRIM.U64 & 7);
	SetDirty(dirtyRegs, DIRTY_PRIM, env.PRIM.U64, drawEnv.PRIM.U64, MASK_PRIM);
	UpdateContext();
}

void GSState::GIFRegHandlerTEXCLUT(const GIFReg* r)
{
	env.TEXCLUT.U64 = r->U64;
}

void GSState::GIFRegHandlerSCANMSK(const GIFReg* r)
{
	env.SCANMSK.U64 = r->U64;
	// Raised here but not lowered: a later write with bit 1 clear leaves it at 2, and Reset puts
	// it back to 0.
	if (r->U64 & 2)
		scanmaskUsed = 2;
	SetDirty(dirtyRegs, DIRTY_SCANMSK, r->U64, drawEnv.SCANMSK.U64, 3);
}

void GSState::GIFRegHandlerTEXA(const GIFReg* r)
{
	env.TEXA.U64 = r->U64;
	SetDirty(dirtyRegs, DIRTY_TEXA, r->U64, drawEnv.TEXA.U64, MASK_TEXA);
}

void GSState::GIFRegHandlerFOGCOL(const GIFReg* r)
{
	env.FOGCOL.U64 = r->U64;
	SetDirty(dirtyRegs, DIRTY_FOGCOL, r->U64, drawEnv.FOGCOL.U64, MASK_FOGCOL);
}

void GSState::GIFRegHandlerDIMX(const GIFReg* r)
{
	env.DIMX.U64 = r->U64;
	SetDirty(dirtyRegs, DIRTY_DIMX, r->U64, drawEnv.DIMX.U64, MASK_DIMX);
}

void GSState::GIFRegHandlerDTHE(const GIFReg* r)
{
	env.DTHE.U64 = r->U64;
	SetDirty(dirtyRegs, DIRTY_DTHE, r->U64, drawEnv.DTHE.U64, 1);
}

void GSState::GIFRegHandlerCOLCLAMP(const GIFReg* r)
{
	env.COLCLAMP.U64 = r->U64;
	SetDirty(dirtyRegs, DIRTY_COLCLAMP, r->U64, drawEnv.COLCLAMP.U64, 1);
}

void GSState::GIFRegHandlerPABE(const GIFReg* r)
{
	env.PABE.U64 = r->U64;
	SetDirty(dirtyRegs, DIRTY_PABE, r->U64, drawEnv.PABE.U64, 1);
}

// Noted just when TEX0 still matches the queued draws, since with another texture pending the
// flush does not concern theirs. ApplyTEX0 drops the note when the texture base changes.
void GSState::GIFRegHandlerTEXFLUSH(const GIFReg*)
{
	if (!(dirtyRegs & DIRTY_TEX0))
		texFlushSeen = true;
}

// Queued draws use one context, the one in drawEnv.PRIM.CTXT, so a write to the other cannot
// affect them and leaves the bit alone. It reads env, so the register must be stored before the
// macro is used.
#define GS_CONTEXT_DIRTY(i, bit, field, mask) \
	do \
	{ \
		if (drawEnv.PRIM.CTXT == (i)) \
			SetDirty(dirtyRegs, bit, env.CTXT[i].field.U64, drawEnv.CTXT[i].field.U64, mask); \
	} while (0)

template <int i>
void GSState::GIFRegHandlerCLAMP(const GIFReg* r)
{
	env.CTXT[i].CLAMP.U64 = r->U64;
	GS_CONTEXT_DIRTY(i, DIRTY_CLAMP, CLAMP, MASK_CLAMP);
}

template <int i>
void GSState::GIFRegHandlerTEX1(const GIFReg* r)
{
	env.CTXT[i].TEX1.U64 = r->U64;
	GS_CONTEXT_DIRTY(i, DIRTY_TEX1, TEX1, MASK_TEX1);
}

template <int i>
void GSState::GIFRegHandlerMIPTBP1(const GIFReg* r)
{
	env.CTXT[i].MIPTBP1.U64 = r->U64;
	GS_CONTEXT_DIRTY(i, DIRTY_MIPTBP1, MIPTBP1, MASK_MIPTBP);
}

template <int i>
void GSState::GIFRegHandlerMIPTBP2(const GIFReg* r)
{
	env.CTXT[i].MIPTBP2.U64 = r->U64;
	GS_CONTEXT_DIRTY(i, DIRTY_MIPTBP2, MIPTBP2, MASK_MIPTBP);
}

template <int i>
void GSState::GIFRegHandlerTEST(const GIFReg* r)
{
	env.CTXT[i].TEST.U64 = r->U64;
	GS_CONTEXT_DIRTY(i, DIRTY_TEST, TEST, MASK_TEST);
}

template <int i>
void GSState::GIFRegHandlerFBA(const GIFReg* r)
{
	env.CTXT[i].FBA.U64 = r->U64;
	GS_CONTEXT_DIRTY(i, DIRTY_FBA, FBA, 1);
}

template <int i>
void GSState::GIFRegHandlerALPHA(const GIFReg* r)
{
	GIFRegALPHA a;
	a.U64 = r->U64;
	// Selector 3 is folded onto 2, so later code meets just 0 to 2, and two spellings of one blend
	// do not look like a change.
	if (a.A == 3) a.A = 2;
	if (a.B == 3) a.B = 2;
	if (a.C == 3) a.C = 2;
	if (a.D == 3) a.D = 2;
	env.CTXT[i].ALPHA = a;
	GS_CONTEXT_DIRTY(i, DIRTY_ALPHA, ALPHA, MASK_ALPHA);
}

template <int i>
void GSState::GIFRegHandlerXYOFFSET(const GIFReg* r)
{
	// Two separate comparisons follow. The dirty bit compares the write with what the queued draws
	// used, the early return with the live register, which may have moved on since; the bit is
	// therefore settled before returning.
	const u64 v = r->U64 & MASK_XYOFFSET;
	if (drawEnv.PRIM.CTXT == i)
		SetDirty(dirtyRegs, DIRTY_XYOFFSET, v, drawEnv.CTXT[i].XYOFFSET.U64, MASK_XYOFFSET);
	GSDrawingContext& ctx = env.CTXT[i];
	if (v == ctx.XYOFFSET.U64)
		return;
	ctx.XYOFFSET.U64 = v;
	ctx.UpdateScissor();
	// Copied from the current context even when i is the other one, in which case the cached
	// values come out the same.
	std::memcpy(contextOffset, currentContext->offsetVector, sizeof(contextOffset));
	UpdateScissorEmpty();
}

template <int i>
void GSState::GIFRegHandlerSCISSOR(const GIFReg* r)
{
	if (drawEnv.PRIM.CTXT == i)
		SetDirty(dirtyRegs, DIRTY_SCISSOR, r->U64, drawEnv.CTXT[i].SCISSOR.U64, MASK_SCISSOR);
	GSDrawingContext& ctx = env.CTXT[i];
	if (r->U64 == ctx.SCISSOR.U64)
		return;
	ctx.SCISSOR.U64 = r->U64;
	ctx.UpdateScissor();
	std::memcpy(contextOffset, currentContext->offsetVector, sizeof(contextOffset));
	UpdateScissorEmpty();
}

// Stores the frame register and keeps ZBUF consistent with it, as the two share the buffer width
// and the pixel offsets.
template <int i>
void GSState::GIFRegHandlerFRAME(const GIFReg* r)
{
	GSDrawingContext& ctx = env.CTXT[i];
	GIFRegFRAME v = r->FRAME;
	if (v.FBW > 32)
		v.FBW = 32;

	// A frame in a Z format takes the 0x30 bits away from the depth format, and any other frame
	// puts them back. This comes before the offsets are built, because they read ZBUF.PSM.
	if ((v.PSM & 0x30) == 0x30)
		ctx.ZBUF.PSM &= ~0x30u;
	else
		ctx.ZBUF.PSM |= 0x30u;

	// The mask covers base, width and format in the low word. FBMSK sits in the high word, so a
	// change of write mask alone keeps the offsets.
	if ((v.U32[0] ^ ctx.FRAME.U32[0]) & 0x3F3F01FF)
	{
		ctx.frameOffset = GSOffset(v.FBP * 32, v.FBW, v.PSM);
		ctx.zOffset = GSOffset(ctx.ZBUF.ZBP * 32, v.FBW, ctx.ZBUF.PSM);
		ctx.pixelOffset = mem.GetPixelOffset(v.U64, ctx.ZBUF.U64);
	}
	ctx.FRAME = v;

	// These formats live in the top bits of 32-bit pixels, so the frame becomes a 32-bit one with
	// the remaining bits write-protected. PSMT8H keeps bits 24 to 31 writable, PSMT4HL bits 24 to
	// 27 and PSMT4HH bits 28 to 31.
	switch (v.PSM)
	{
		case PSMT8H: ctx.FRAME.FBMSK = 0x00FFFFFF; ctx.FRAME.PSM = 0; break;
		case PSMT4HL: ctx.FRAME.FBMSK = 0xF0FFFFFF; ctx.FRAME.PSM = 0; break;
		case PSMT4HH: ctx.FRAME.FBMSK = 0x0FFFFFFF; ctx.FRAME.PSM = 0; break;
		default: break;
	}
	GS_CONTEXT_DIRTY(i, DIRTY_FRAME, FRAME, MASK_FRAME);
}

template <int i>
void GSState::GIFRegHandlerZBUF(const GIFReg* r)
{
	GSDrawingContext& ctx = env.CTXT[i];
	GIFRegZBUF v = r->ZBUF;
	// Gives the depth format the upper bits that suit the current frame. With an ordinary colour
	// frame, a written format of 0x0A is stored as 0x3A.
	if ((ctx.FRAME.PSM & 0x30) == 0x30)
		v.PSM &= ~0x30u;
	else
		v.PSM |= 0x30u;
	if ((v.U32[0] ^ ctx.ZBUF.U32[0]) & 0x3F0001FF)
	{
		ctx.zOffset = GSOffset(v.ZBP * 32, ctx.FRAME.FBW, v.PSM);
		ctx.pixelOffset = mem.GetPixelOffset(ctx.FRAME.U64, v.U64);
	}
	ctx.ZBUF = v;
	GS_CONTEXT_DIRTY(i, DIRTY_ZBUF, ZBUF, MASK_ZBUF);
}

template <int i>
void GSState::GIFRegHandlerTEX0(const GIFReg* r)
{
	GIFRegTEX0 v = r->TEX0;
	GSDrawingContext& ctx = env.CTXT[i];

	const u32 bpp = GSLocalMemory::PsmTable[v.PSM].bitsPerPixel;
	const u32 maxTW = bpp < 32 ? 10 : 9;
	// With MTBA set, the first three mip levels are addressed automatically, packed right behind
	// the base texture. Widths from 32 up to 1024 texels qualify, or up to 512 at 32 bits per
	// pixel, and Z formats do not.
	if (ctx.TEX1.MTBA && v.TW >= 5 && v.TW <= maxTW && (v.PSM & 0x30) != 0x30)
	{
		const u32 w = 1u << v.TW;
		// The height is taken to equal the width. A 256-wide 8-bit texture gives s 131072, so
		// level 1 starts 256 blocks after TBP0, level 2 another 64 on and level 3 another 16 on.
		// The widths come out as 2, 1 and 1. The 0x3FFF masks wrap the 14-bit block address.
		const u32 s = w * w * bpp / 4;
		GIFRegMIPTBP1& m = ctx.MIPTBP1;
		const u32 tbp1 = (static_cast<u32>(v.TBP0) + s / 512) & 0x3FFF;
		const u32 tbp2 = (tbp1 + std::max(1u, s / 2048)) & 0x3FFF;
		const u32 tbp3 = (tbp2 + std::max(1u, s / 8192)) & 0x3FFF;
		const u32 tbw1 = (w / 64 > 1) ? ((w / 128) & 0x1FF) : 1;
		m.TBP1 = tbp1;
		m.TBP2 = tbp2;
		m.TBP3 = tbp3;
		m.TBW1 = tbw1;
		m.TBW2 = std::max(1u, tbw1 / 2);
		m.TBW3 = std::max(1u, tbw1 / 4);
		GS_CONTEXT_DIRTY(i, DIRTY_MIPTBP1, MIPTBP1, MASK_MIPTBP);
	}
	ApplyTEX0(i, v);
}

template <int i>
void GSState::GIFRegHandlerTEX2(const GIFReg* r)
{
	constexpr u64 mask = 0x1FFC0FFFFFull; // TBP0, TBW, TW, TH, TCC, TFX of the stored TEX0
	GIFRegTEX0 v;
	// The write supplies PSM and the palette fields, and the rest comes from the stored TEX0. The
	// merged value then takes the same route as a full TEX0 write, without the automatic mip
	// addresses.
	v.U64 = (env.CTXT[i].TEX0.U64 & mask) | (r->U64 & ~mask);
	ApplyTEX0(i, v);
}

namespace
{
	// Works on the low three bits: the 8-bit index formats end in 3 and the 4-bit ones in 4, while
	// the colour and Z formats end in 0 to 2.
	inline bool IsIndexedPSM(u32 psm) { return (psm & 7) >= 3; }
	inline u32 PrimClassValue(u32 prim)
	{
		static constexpr u8 table[8] = {0, 1, 1, 2, 2, 2, 1, 0};
		return table[prim & 7];
	}
} // namespace

// Looks through the queued draws for one that renders over the palette memory about to be loaded.
// A hit is recorded in the GSClut, where ApplyTEX0 sees it as bit 1 of the invalid state and
// flushes. If that bit is already set, the search is pointless.
void GSState::ScanClutOverwrite()
{
	GSClut& clut = *mem.clut;
	if (clut.GetInvalidState() & 2)
		return;
	const u32 clutBpp = GSLocalMemory::PsmTable[clut.GetCPSM()].bitsPerPixel;
	for (int i = 0; i < slotCount; i++)
	{
		const GSDrawingEnvironment& e = SlotEnv(i);
		const GSDrawingContext& c = e.CTXT[e.PRIM.CTXT];
		const u32 cls = PrimClassValue(e.PRIM.PRIM);
		const u32 count = drawSlots[i].index.count;
		// A slot without indices still counts when its queue holds all but the last vertex of a
		// primitive, for instance two vertices of a triangle.
		if (count == 0 && drawSlots[i].vertex.tail != cls)
			continue;
		if (e.PRIM.TME && IsIndexedPSM(c.TEX0.PSM))
			continue;
		// An alpha test that fails for every pixel and then updates just Z writes no colour, so it
		// cannot touch a palette. The same goes for a frame mask that covers all channels.
		if (c.TEST.ATE && c.TEST.ATST == ATST_NEVER && c.TEST.AFAIL == AFAIL_ZB_ONLY)
			continue;
		const GSPsmInfo& fpsm = GSLocalMemory::PsmTable[c.FRAME.PSM];
		if ((c.FRAME.FBMSK & fpsm.channelMask) == fpsm.channelMask)
			continue;
		if (clutBpp != fpsm.bitsPerPixel)
			continue;
		// The current slot's rectangle is still in drawRect; the other slots have theirs saved in
		// their context.
		const GSRect r = i == currentSlot ? drawRect : drawSlots[i].context.drawRect;
		const u32 bp = c.FRAME.FBP * 32;
		const u32 bw = c.FRAME.FBW;
		const u32 first = GSUtil::BlockNumber(c.FRAME.PSM, r.left, r.top, bp, bw);
		// A single point covers one block. Otherwise the last block comes from the last pixel
		// inside the rectangle, hence the minus one on its exclusive edges.
		const u32 last = (cls == 0 && count <= 1) ? first : GSUtil::BlockNumber(c.FRAME.PSM, r.right - 1, r.bottom - 1, bp, bw);
		if (clut.InvalidateRange(first, last, true))
			break;
	}
}

// Stores TEX0 for context n and loads the palette if the write calls for it. The order matters:
// queued draws that need the old palette are flushed, pending uploads are written to memory, and
// then the palette is read from there.
void GSState::ApplyTEX0(int n, GIFRegTEX0 v)
{
	GSClut& clut = *mem.clut;
	GSDrawingContext& ctx = env.CTXT[n];
	const bool indexed = IsIndexedPSM(v.PSM);

	if (indexed && clut.WriteTest(v, false))
	{
		// Old findings are cleared before the scan, so a draw that overlapped an earlier palette
		// does not force a flush for this one.
		clut.ClearDrawInvalidity();
		clut.SetNextTEX0(v.U64, env.TEXCLUT);
		ScanClutOverwrite();
	}

	const bool reload = clut.CheckCLUTReload(v, env.TEXCLUT);
	if (reload)
	{
		// Two things call for a flush: a queued draw renders into the palette source, or a queued
		// draw with indices samples an indexed texture and so still needs the palette now loaded.
		bool flush = (clut.GetInvalidState() & 2) != 0;
		for (int i = 0; i < slotCount && !flush; i++)
		{
			const GSDrawingEnvironment& e = SlotEnv(i);
			if (drawSlots[i].index.count != 0 && e.PRIM.TME && IsIndexedPSM(e.CTXT[e.PRIM.CTXT].TEX0.PSM))
				flush = true;
		}
		if (flush)
			Flush(CLUTCHANGE);
		FlushWrite();

		// Must be asked before clut.Write, while the GSClut still holds the previous base.
		if (v.CBP != clut.GetCBP())
			clutChanged = true;
		// Leaves bits 1 and 3 of CPSM, so 1 becomes 0, while 2 and 10 stay as they are. The other
		// branch does the same, so stored values compare equally either way.
		v.CPSM &= ~5u;
		ctx.TEX0 = v;

		// Tell the renderer which local memory the palette is read from.
		GIFRegBITBLTBUF blit = {};
		blit.SPSM = v.CPSM;
		const GSPsmInfo& cpsm = GSLocalMemory::PsmTable[v.CPSM];
		if (v.CSM == 0)
		{
			// A 256-entry palette takes 1024 bytes at 32 bits, four blocks of 256 bytes, or two
			// blocks at 16 bits. For 16 entries the count is halved. The base wraps at 14 bits.
			u32 k = cpsm.bitsPerPixel == 16 ? 2 : 4;
			if (GSLocalMemory::PsmTable[v.PSM].paletteSize == 16)
				k /= 2;
			blit.SBW = 1;
			for (u32 j = 0; j < k; j++)
			{
				blit.SBP = (v.CBP + j) & 0x3FFF;
				InvalidateLocalMem(blit, GSRect{0, 0, cpsm.blockSize.x, cpsm.blockSize.y}, true);
			}
		}
		else
		{
			const int entries = GSLocalMemory::PsmTable[v.PSM].paletteSize == 16 ? 16 : 256;
			// In this mode the palette is one row of a buffer, with COU in steps of 16 pixels: COU
			// 2, COV 5 and 16 entries give x 32 to 48 on row 5.
			const int x = static_cast<int>(env.TEXCLUT.COU) * 16;
			const int y = static_cast<int>(env.TEXCLUT.COV);
			blit.SBP = v.CBP;
			blit.SBW = env.TEXCLUT.CBW;
			InvalidateLocalMem(blit, GSRect{x, y, x + entries, y + 1}, true);
		}
		clut.Write(ctx.TEX0, env.TEXCLUT);
	}
	else
	{
		v.CPSM &= ~5u;
		ctx.TEX0 = v;
	}

	if (drawEnv.PRIM.CTXT == static_cast<u32>(n))
	{
		if (drawEnv.CTXT[n].TEX0.TBP0 != ctx.TEX0.TBP0)
			texFlushSeen = false;
		// Palette fields count just for indexed formats, so a change in them on a direct-colour
		// texture does not mark TEX0 dirty.
		SetDirty(dirtyRegs, DIRTY_TEX0, ctx.TEX0.U64, drawEnv.CTXT[n].TEX0.U64, indexed ? MASK_TEX0_INDEXED : MASK_TEX0);
	}
}

// Data queued for upload belongs to the old setup, so it is written out before a different value
// is stored. Repeating the same value skips the flush. TRXPOS and TRXREG follow the same rule.
void GSState::GIFRegHandlerBITBLTBUF(const GIFReg* r)
{
	if (r->U64 != env.BITBLTBUF.U64)
		FlushWrite();
	env.BITBLTBUF.U64 = r->U64;
}

void GSState::GIFRegHandlerTRXPOS(const GIFReg* r)
{
	if (r->U64 != env.TRXPOS.U64)
		FlushWrite();
	env.TRXPOS.U64 = r->U64;
}

void GSState::GIFRegHandlerTRXREG(const GIFReg* r)
{
	if (r->U64 != env.TRXREG.U64)
		FlushWrite();
	env.TRXREG.U64 = r->U64;
}

// Starts the transfer the other three registers describe, so they must be written first.
// Directions 0 and 1 set up transfer, and the data moves later; direction 2 copies within local
// memory at once; 3 starts nothing.
void GSState::GIFRegHandlerTRXDIR(const GIFReg* r)
{
	FlushWrite();
	// Whatever came before is over: a pixel it left unfinished is not part
	// of what follows.
	mem.ResetTransferCarry();
	env.TRXDIR.U64 = r->U64;
	switch (r->U64 & 3)
	{
		case 0:
			transfer.Init(static_cast<int>(env.TRXPOS.DSAX), static_cast<int>(env.TRXPOS.DSAY), env.BITBLTBUF, env.TRXPOS, env.TRXREG, true);
			break;
		case 1:
			transfer.Init(static_cast<int>(env.TRXPOS.SSAX), static_cast<int>(env.TRXPOS.SSAY), env.BITBLTBUF, env.TRXPOS, env.TRXREG, false);
			break;
		case 2:
			CheckWriteOverlap(true, true);
			Move();
			break;
		default:
			break;
	}
}

// Carries 8 bytes of upload data per write, and is ignored unless TRXDIR is set for upload.
void GSState::GIFRegHandlerHWREG(const GIFReg* r)
{
	if (env.TRXDIR.XDIR == 0)
		Write(reinterpret_cast<const u8*>(r), 8);
}

// ---------------------------------------------------------------------------
// GIF parsing

template <int pathIndex>
void GSState::Transfer(const u8* data, u32 size)
{
	const u8* start = data;
	GSGifPath& path = paths[pathIndex];

	// One packed quadword through the handler of the register it is for.
	auto packedOne = [&] {
		// The handler is looked up for each quadword, because a PRIM write in the same packet
		// replaces the vertex entries.
		const u32 d = path.regs[path.reg];
		const GSPackedRegHandler handler = PackedRegHandlers[d];
		(this->*handler)(reinterpret_cast<const GIFPackedReg*>(data), d);
		data += 16;
		size--;
		if (++path.reg == path.nreg)
		{
			path.reg = 0;
			path.nloop--;
		}
	};

	while (size > 0)
	{
		if (path.nloop == 0)
		{
			path.SetTag(data);
			data += 16;
			size--;

			if (path.nloop > 0)
			{
				currentQ = 1.0f;
				// A tag can carry a PRIM value of 11 bits, which acts as a PRIM write ahead of its
				// data. The AC rule is the one ApplyPRIM uses.
				if (path.TagPRE() && path.TagFLG() == GIF_FLG_PACKED)
				{
					const u32 prim = path.TagPRIM();
					if (env.PRMODECONT.AC)
					{
						env.PRIM.U64 = prim & 0x7FF;
						UpdateContext();
					}
					else
					{
						env.PRIM.PRIM = prim & 7;
					}
					PrimChanged();
				}
			}
		}
		else
		{
			switch (GifTag::modeOf(path.TagFLG()))
			{
				case GifTag::kPacked:
				{
					// Finish a loop that an earlier call left unfinished.
					while (path.reg != 0 && size > 0 && path.nloop > 0)
						packedOne();
					if (size == 0 || path.nloop == 0)
						break;

					// path.reg is 0 at this point, so the rest of the tag is whole loops: nreg 3
					// and nloop 100 make 300 quadwords. With less data than that, they go one by
					// one to keep reg and nloop exact for the next call.
					const u32 total = path.nreg * path.nloop;
					if (size < total)
					{
						while (size > 0)
							packedOne();
						break;
					}

					switch (path.type)
					{
						case GSGifPath::TYPE_ADONLY:
							// Vertex writes go in runs; any other register through its
							// handler, which may change the run's primitive.
							for (u32 k = 0; k < total; k++)
							{
								// Returns the index of the first write it does not handle, or
								// total. It is read afresh each time round, since the register
								// write below may be a PRIM that installs another run handler.
								k = CurrentADRunHandler(*this, data, k, total);
								if (k == total)
									break;
								const u8* q = data + k * 16;
								(this->*RegHandlers[q[8] & 0x7F])(reinterpret_cast<const GIFReg*>(q));
							}
							break;
						case GSGifPath::TYPE_STQRGBAXYZF2:
							(this->*CurrentTripleHandlers[0])(reinterpret_cast<const GIFPackedReg*>(data), total);
							break;
						case GSGifPath::TYPE_STQRGBAXYZ2:
							(this->*CurrentTripleHandlers[1])(reinterpret_cast<const GIFPackedReg*>(data), total);
							break;
						default:
						{
							// A local register index is enough here, because the loop ends on a
							// whole number of loops and path.reg stays 0.
							u32 r = 0;
							for (u32 k = 0; k < total; k++)
							{
								const u32 d = path.regs[r];
								(this->*PackedRegHandlers[d])(reinterpret_cast<const GIFPackedReg*>(data + k * 16), d);
								if (++r == path.nreg)
									r = 0;
							}
							break;
						}
					}
					data += total * 16;
					size -= total;
					path.nloop = 0;
					break;
				}
				case GifTag::kReglist:
				{
					// Registers are packed two to a quadword here, 8 bytes each, with no address;
					// the order in the tag tells which is which.
					u32 halves = size * 2;
					while (halves > 0 && path.nloop > 0)
					{
						const u32 r = path.regs[path.reg & 15];
						(this->*RegHandlers[r])(reinterpret_cast<const GIFReg*>(data));
						data += 8;
						halves--;
						if (++path.reg == path.nreg)
						{
							path.reg = 0;
							path.nloop--;
						}
					}
					// Data ends on a quadword boundary, so a leftover half is padding. One loop of
					// 3 registers in 2 quadwords uses 3 of 4 halves and skips the last.
					if (halves & 1)
					{
						data += 8;
						halves--;
					}
					size = halves / 2;
					break;
				}
				default: // IMAGE, and a disabled tag, which works as IMAGE
				{
					// NLOOP counts quadwords in this mode. They are consumed even when the
					// direction takes no upload, so the next tag is still found in the right
					// place.
					const u32 n = std::min(path.nloop, size);
					switch (env.TRXDIR.XDIR)
					{
						case 0: Write(data, static_cast<int>(n * 16)); break;
						case 2: Move(); break;
						default: break;
					}
					path.nloop -= n;
					data += n * 16;
					size -= n;
					break;
				}
			}
		}

		// Path 0 ends at the packet marked EOP, even with data left in the buffer; the check also
		// covers an EOP tag that has no data. The other paths run on until size is used up.
		if (pathIndex == 0 && path.TagEOP() && path.nloop == 0)
			break;
	}

	// Records what was consumed, which for path 0 may be less than the caller offered.
	if (dump && data > start)
		dump->Transfer(pathIndex, start, static_cast<size_t>(data - start));

	// Path 0 does not carry a packet over: what is missing is dropped, so the next call begins
	// with a tag. The other paths keep their count and resume.
	if (pathIndex == 0 && size == 0 && path.nloop > 0)
		path.nloop = 0;
}

// The template body is in this source file, so each path index that other sources call needs an
// instantiation here, or the link fails.
template void GSState::Transfer<0>(const u8* mem, u32 size);
template void GSState::Transfer<1>(const u8* mem, u32 size);
template void GSState::Transfer<2>(const u8* mem, u32 size);
