#pragma once
// The register state machine of the graphics synthesizer: GIF parsing,
// register handlers, image transfers, the pending-draw queue and flushes.
// Lives on the GS thread; nothing here is locked.

#include "GS/Clut/GSClut.h"
#include "GS/Util/GSConfig.h"
#include "GS/State/GSDisplayCircuits.h"
#include "GS/State/GSDrawingEnvironment.h"
#include "GS/Util/GSAlignedClass.h"
#include "GS/Memory/GSLocalMemory.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/State/GSRegisterImages.h"
#include "GS/Vertex/GSVertexTrace.h"

#include <memory>
#include <string>
#include <vector>

class GSDumpBase;

// One register write as the A+D and REGLIST forms carry it.
union GIFReg
{
	u64 U64;
	u32 U32[2];
	GIFRegPRIM PRIM;
	GIFRegRGBAQ RGBAQ;
	GIFRegST ST;
	GIFRegUV UV;
	GIFRegXYZF XYZF;
	GIFRegXYZ XYZ;
	GIFRegFOG FOG;
	GIFRegTEX0 TEX0;
	GIFRegTEX1 TEX1;
	GIFRegCLAMP CLAMP;
	GIFRegXYOFFSET XYOFFSET;
	GIFRegPRMODECONT PRMODECONT;
	GIFRegTEXCLUT TEXCLUT;
	GIFRegSCANMSK SCANMSK;
	GIFRegMIPTBP1 MIPTBP1;
	GIFRegMIPTBP2 MIPTBP2;
	GIFRegTEXA TEXA;
	GIFRegFOGCOL FOGCOL;
	GIFRegSCISSOR SCISSOR;
	GIFRegALPHA ALPHA;
	GIFRegDIMX DIMX;
	GIFRegDTHE DTHE;
	GIFRegCOLCLAMP COLCLAMP;
	GIFRegTEST TEST;
	GIFRegPABE PABE;
	GIFRegFBA FBA;
	GIFRegFRAME FRAME;
	GIFRegZBUF ZBUF;
	GIFRegBITBLTBUF BITBLTBUF;
	GIFRegTRXPOS TRXPOS;
	GIFRegTRXREG TRXREG;
	GIFRegTRXDIR TRXDIR;
	GIFRegHWREG HWREG;
};
static_assert(sizeof(GIFReg) == 8);

// Registers changed since the current draw began.
enum GSDirtyRegBits : u32
{
	DIRTY_ALPHA = 0x1,
	DIRTY_CLAMP = 0x2,
	DIRTY_COLCLAMP = 0x4,
	DIRTY_DIMX = 0x8,
	DIRTY_DTHE = 0x10,
	DIRTY_FBA = 0x20,
	DIRTY_FOGCOL = 0x40,
	DIRTY_FRAME = 0x80,
	DIRTY_MIPTBP1 = 0x100,
	DIRTY_MIPTBP2 = 0x200,
	DIRTY_PABE = 0x400,
	DIRTY_PRIM = 0x800,
	DIRTY_SCANMSK = 0x1000,
	DIRTY_SCISSOR = 0x2000,
	DIRTY_TEST = 0x4000,
	DIRTY_TEX0 = 0x8000,
	DIRTY_TEX1 = 0x10000,
	DIRTY_TEXA = 0x20000,
	DIRTY_XYOFFSET = 0x40000,
	DIRTY_ZBUF = 0x80000,
};

// One bit per cause of a flush, beside the text the dumps and the log show for it.
#define GS_FLUSH_REASONS(X) \
	X(FLUSH_NONE, 1, "UNKNOWN") \
	X(RESET, 2, "RESET") \
	X(CONTEXTCHANGE, 4, "CONTEXT CHANGE") \
	X(CLUTCHANGE, 8, "CLUT CHANGE (RELOAD REQ)") \
	X(GSTRANSFER, 16, "GS TRANSFER") \
	X(UPLOADDIRTYTEX, 32, "GS UPLOAD OVERWRITES CURRENT TEXTURE OR CLUT") \
	X(UPLOADDIRTYFRAME, 64, "GS UPLOAD OVERWRITES CURRENT FRAME BUFFER") \
	X(UPLOADDIRTYZBUF, 128, "GS UPLOAD OVERWRITES CURRENT ZBUFFER") \
	X(LOCALTOLOCALMOVE, 256, "GS LOCAL TO LOCAL OVERWRITES CURRENT TEXTURE OR CLUT") \
	X(DOWNLOADFIFO, 512, "DOWNLOAD FIFO") \
	X(SAVESTATE, 1024, "SAVESTATE") \
	X(LOADSTATE, 2048, "LOAD SAVESTATE") \
	X(AUTOFLUSH, 4096, "AUTOFLUSH OVERLAP DETECTED") \
	X(VSYNC, 8192, "VSYNC") \
	X(GSREOPEN, 16384, "GS REOPEN") \
	X(VERTEXCOUNT, 32768, "VERTEX COUNT")

enum GSFlushReason : u32
{
#define GS_FLUSH_REASON_BIT(name, bit, text) name = bit,
	GS_FLUSH_REASONS(GS_FLUSH_REASON_BIT)
#undef GS_FLUSH_REASON_BIT
};

#define GS_FLUSH_REASON_ONE(name, bit, text) +1
constexpr u32 GSFlushReason_Count = 0 GS_FLUSH_REASONS(GS_FLUSH_REASON_ONE);
#undef GS_FLUSH_REASON_ONE

// The text of one reason; "UNKNOWN" for none or a mix of reasons.
const char* GetFlushReasonText(u32 reason);

// Parser state of one GIF path.
struct GSGifPath
{
	u32 tag[2] = {}; // low 64 bits of the last tag
	u32 nloop = 0;
	u32 nreg = 0;
	u32 reg = 0;
	u32 type = 0;
	u8 regs[16] = {};

	enum Type : u32 { TYPE_UNKNOWN = 0, TYPE_ADONLY = 1, TYPE_STQRGBAXYZF2 = 2, TYPE_STQRGBAXYZ2 = 3 };

	u32 TagNLOOP() const { return tag[0] & 0x7FFF; }
	bool TagEOP() const { return (tag[0] >> 15) & 1; }
	bool TagPRE() const { return (tag[1] >> 14) & 1; }
	u32 TagPRIM() const { return (tag[1] >> 15) & 0x7FF; }
	u32 TagFLG() const { return (tag[1] >> 26) & 3; }
	u32 TagNREG() const { return (tag[1] >> 28) & 0xF; }

	void Reset() { *this = GSGifPath(); }
	// Takes a new tag: NLOOP, NREG, descriptors and the PACKED fast path.
	void SetTag(const u8* mem);
};

// Host-to-local transfer in progress.
struct GSTransferState
{
	static constexpr u32 BufferSize = 4 * 1024 * 1024;

	s32 x = 0, y = 0;
	s32 w = 0, h = 0;
	s32 start = 0, end = 0, total = 0;
	u8* buffer = nullptr;
	GSRect rect = {};
	GIFRegBITBLTBUF bitbltbuf = {};
	GIFRegTRXPOS trxpos = {};
	GIFRegTRXREG trxreg = {};
	bool write = false;

	void Init(int tx, int ty, const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG, bool isWrite);
};

// One entry of the transfer list: an upload or a local move since the last draw.
struct GSUploadRect
{
	GIFRegBITBLTBUF blit = {};
	u64 drawNumber = 0;
	GSRect rect = {};
	s32 type = 0; // 0 upload from the host, 1 local move
	bool noPicture = false;
};

// The vertex store of one draw slot.
struct GSVertexQueue
{
	GSVertex* buffer = nullptr;
	GSVertex* spare = nullptr;
	u32 head = 0;
	u32 tail = 0;
	u32 next = 0;
	u32 xyCount = 0;
	s32 xyRing[4][4] = {};
	s32 xyHalf[4] = {};
};

struct GSIndexQueue
{
	u16* buffer = nullptr;
	u32 count = 0;
	// Extremes of a first part of the indexed vertices, kept by the vertex runs.
	GSVertexBounds bounds;
};

// The environment a slot was drawn with.
struct GSDrawSlotContext
{
	GSDrawingEnvironment env;
	s32 contextIndex = -1;
	u32 dirtyFlags = 0;
	GSRect drawRect = {};
};

struct GSDrawSlot
{
	GSVertexQueue vertex;
	GSIndexQueue index;
	GSDrawSlotContext context;
};

// Allocated 32-byte aligned: the renderers built on it hold vector data.
class GSState : public GSAlignedClass<32>
{
public:
	typedef void (GSState::*GSPackedRegHandler)(const GIFPackedReg* r, u32 desc);
	typedef void (GSState::*GSRegHandler)(const GIFReg* r);
	typedef void (GSState::*GSBulkVertexHandler)(const GIFPackedReg* r, u32 count);
	// Takes the A+D quadwords from..count-1 of data up to the first it leaves
	// to the register handlers; returns that one's index. Built once per
	// vector level.
	typedef u32 (*GSADRunHandler)(GSState& s, const u8* data, u32 from, u32 count);

	static constexpr int MaxDrawSlots = 3;
	static constexpr u32 MinVertexCapacity = 10000;
	static constexpr u32 MaxIndexedVertices = 65531;

	// Handler tables.
	GSPackedRegHandler PackedRegHandlers[16] = {};
	GSPackedRegHandler PackedXYZHandlers[8][4] = {}; // XYZF2, XYZF3, XYZ2, XYZ3
	GSRegHandler RegHandlers[256] = {};
	GSRegHandler RegXYZHandlers[8][4] = {};
	GSBulkVertexHandler CurrentTripleHandlers[2] = {};
	GSBulkVertexHandler PackedTripleHandlers[2][8] = {};
	GSADRunHandler CurrentADRunHandler = nullptr;
	GSADRunHandler ADRunHandlers[8] = {};
	// The vector level of the A+D runs the handler tables take: below 0 the
	// processor's, never above it.
	int vertexRunLevel = -1;

	GSTransferState transfer;
	GSVertex currentVertex = {};
	float currentQ = 1.0f;
	alignas(16) u32 contextOffset[4] = {};

	// Pending-draw queue.
	s32 slotCount = 1;
	s32 currentSlot = 0;
	bool slotFresh = false;
	u32 vertexCapacity = 0;
	GSDrawSlot drawSlots[MaxDrawSlots];
	GSVertexQueue* vertexQueue = nullptr;
	GSIndexQueue* indexQueue = nullptr;
	GSVertexQueue scratchVertex;
	GSIndexQueue scratchIndex;

	GSVertexTrace vertexTrace;
	GSGifPath paths[4];
	GIFRegPRIM* activePrim = nullptr;
	GSPrivRegSet* privRegs = nullptr;
	std::unique_ptr<GSLocalMemory> memPtr;
	GSLocalMemory& mem;
	std::unique_ptr<GSClut> clutPtr; // hooked into mem.clut
	GSDrawingEnvironment env = {};
	GSDrawingEnvironment drawEnv = {};
	GSDrawingEnvironment savedEnv = {};
	GSDrawingEnvironment* currentEnv = nullptr;
	GSDrawingContext* currentContext = nullptr;
	GSRect drawRect = {};
	std::unique_ptr<GSDumpBase> dump;
	bool scissorEmpty = false;
	bool nativeScaling = true;
	bool mipmap = false;
	bool textureFlushSeen = false;
	bool packedUvWritten = false;
	bool clutChanged = false;
	bool rendererFlag = false;
	u8 scanmaskUsed = 0;
	u32 dirtyFlags = 0;
	s32 drawContextIndex = -1;
	std::vector<GSUploadRect> transfers;
	GSPerfMon perfmonLastFrameDump;
	GSPerfMon perfmonLastDrawDump;
	u32 flushReason = FLUSH_NONE;
	GSDisplayCircuits displayCircuits;

	// Renderer bookkeeping filled before the shape questions are asked (the
	// strip sizes from the draw rectangle), and the per-draw results of those questions.
	s32 gapCoverage = 1;
	s32 expectedStripWidth = 0;
	s32 expectedStripHeight = 0;
	s32 coverageRegion[4] = {};
	s32 stripMarker = 0;
	std::vector<u64> batchSizes;
	std::vector<GSRect> batchRects;
	bool trianglesFormRectsValid[2] = {};
	bool trianglesFormRectsResult[2] = {};
	u64 frameCounter = 0;

	GSState();
	virtual ~GSState();
	GSState(const GSState&) = delete;
	GSState& operator=(const GSState&) = delete;

	// Virtual slots.
	virtual bool IsCoverageAlphaSupported();
	virtual void Reset(bool hardwareReset);
	virtual void UpdateSettings(const GSOptions& old);
	virtual void Draw() = 0;
	virtual void PurgeTextureCache(bool sources, bool targets, bool hashCache) { (void)sources; (void)targets; (void)hashCache; }
	virtual void ReadbackTextureCache() {}
	virtual void InvalidateVideoMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r) { (void)BITBLTBUF; (void)r; }
	virtual void InvalidateLocalMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r, bool clut = false) { (void)BITBLTBUF; (void)r; (void)clut; }
	virtual void Move();
	// Whether a draw lying wholly past the frame's width is drawn where those
	// columns land (the rows of pages below), as a renderer bound to targets
	// of the frame's width needs.
	virtual bool FoldsDrawsPastFrameWidth() const { return false; }
	// The texture the game drew the CLUT at CBP into, with the CLUT's offset
	// and the scale there; size is the CLUT's area in CPSM pixels. None when
	// no target holds it.
	virtual GSTexture* LookupPaletteTexture(u32 CBP, u32 CPSM, u32 CBW, GSIntPair& offset, float& scale, const GSIntPair& size)
	{
		(void)CBP; (void)CPSM; (void)CBW; (void)offset; (void)scale; (void)size;
		return nullptr;
	}

	void ResetHandlers();
	// Fill the primitive rows with the vertex-kick handlers; defined with the
	// vertex kick.
	void SetPrimHandlers();
	void SetPrimHandlersAutoFlush();
	void SoftReset(u32 mask);

	template <int pathIndex>
	void Transfer(const u8* mem, u32 size);

	void Write(const u8* mem, int len);
	void FlushWrite();
	void CheckWriteOverlap(bool write, bool localToLocal);

	int Freeze(struct GSFreezeData& data, bool sizeOnly);
	int Defrost(const struct GSFreezeData* data);

	int GetVideoMode() const;
	float GetTvRefreshRate() const;
	bool HasInterlacedTiming() const;
	void ReloadDisplayState();

	// Pending-draw queue.
	bool IsContextChangeFlushNeeded();
	bool SelectDrawSlot();
	bool IsQueuedPrimitiveOverlap(u32 n);
	int OpenDrawSlot();
	void StoreSlotContext();
	void CompactDrawSlots();
	void ResetDrawSlots();
	// False when the store could not grow (reported): it keeps its size.
	bool GrowVertexBuffer();
	// Drops the current slot's queued primitives, keeping the one being written.
	void DropQueuedDraw();
	// What the vertex store is allocated with; tests make it fail.
	static inline void* (*s_allocateStore)(size_t alignment, size_t bytes) = ::aligned_alloc;
	void UpdateContext();

	// Flushes.
	void Flush(u32 reason);
	void FlushDrawSlots(bool firstOnly, bool useReason, u32 reason);
	void FlushSlot(u32 reason);
	void SubmitDraw();
	// The draw being submitted was flushed because the registers changed for what follows it (a
	// kick that cannot join it, or a queued slot after it): the live registers are the next draw's.
	bool NextDrawRegistersLive() const { return flushReason == CONTEXTCHANGE; }
	static void AdvanceDrawNumber();

	// Draw analysis.
	void ComputeAlphaMinMax(int texMin = 0, int texMax = 500);
	void ClampAlphaRangeByTest(u32 atst, int aref);
	bool TryAlphaTest(u32& fm, u32& zm);
	struct GSTextureRange
	{
		GSRect rect = {};
		u8 boundaryFlags = 0;
	};
	GSTextureRange ComputeTextureRange(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP, bool linear, bool clampToSize = true);
	GIFRegTEX0 GetTex0ForMipLevel(int level) const;
	bool IsMipMapActive() const;
	bool IsMipMapDraw() const;
	bool IsBlendOpaque();
	bool HasUniformVertexColor() const;
	bool UsesCoverageAlpha() const;
	bool NeedsCoverageAlphaFallback();

	// Primitive shape analysis.
	int CheckPrimitiveOverlap(bool recordBatches, bool recordRects, float scale = 1.0f, u32* limit = nullptr);
	int GetSpriteOverlap(bool recordBatches);
	bool DetectQuadCorners(const GSVertex* v, const u16* idx, GSVertex& outA, GSVertex& outB);
	bool TrianglesFormRects(int variant);
	void ComputeGapCoverage();
	void TakeStripSizesFromDrawRect();
	bool SpritesFormUniformStrips();
	struct GSRectF
	{
		float left = 0, top = 0, right = 0, bottom = 0;
		bool operator==(const GSRectF&) const = default;
	};
	void GetVertexPairRects(const GSVertex& first, const GSVertex& second, GSRectF& outPos, GSRectF& outTex, bool ordered) const;
	static bool SortRectPair(GSRectF& pos, GSRectF& tex, bool restore);

	// Large-ST rewrite.
	void RewriteLargeST(const float limit[4], bool respectClamp);

	// Draw dumps.
	std::string GetDrawDumpPath(const char* format, ...) const;
	void DumpDrawInfo(bool context, bool vertices, bool transfersDump);
	void DumpVertices(const std::string& path) const;
	void DumpTransfers(const std::string& path) const;
	void DumpTransferImages();

	// Context helpers.
	void ApplyTEX0(int n, GIFRegTEX0 TEX0);
	void ApplyPRIM(u32 prim);
	// The dirty bit, the vertex handlers and a fresh vertex run for a new PRIM.
	void PrimChanged();
	void SwitchPrimHandlers(u32 primType);
	void RecordTransfer(const GIFRegBITBLTBUF& blit, const GSRect& r, int type);

	// Handlers (register writes).
	void GIFPackedRegHandlerNull(const GIFPackedReg* r, u32 desc);
	void GIFPackedRegHandlerRGBA(const GIFPackedReg* r, u32 desc);
	void GIFPackedRegHandlerSTQ(const GIFPackedReg* r, u32 desc);
	template <bool track>
	void GIFPackedRegHandlerUV(const GIFPackedReg* r, u32 desc);
	void GIFPackedRegHandlerFOG(const GIFPackedReg* r, u32 desc);
	void GIFPackedRegHandlerA_D(const GIFPackedReg* r, u32 desc);
	template <GSRegHandler handler>
	void GIFPackedRegHandlerLow(const GIFPackedReg* r, u32 desc) { (void)desc; (this->*handler)(reinterpret_cast<const GIFReg*>(r)); }

	void HandleRegNull(const GIFReg* r);
	void HandleRegPRIM(const GIFReg* r);
	void HandleRegRGBAQ(const GIFReg* r);
	void HandleRegST(const GIFReg* r);
	template <bool track>
	void HandleRegUV(const GIFReg* r);
	void HandleRegFOG(const GIFReg* r);
	template <int i> void HandleRegTEX0(const GIFReg* r);
	template <int i> void HandleRegCLAMP(const GIFReg* r);
	template <int i> void HandleRegTEX1(const GIFReg* r);
	template <int i> void HandleRegTEX2(const GIFReg* r);
	template <int i> void HandleRegXYOFFSET(const GIFReg* r);
	void HandleRegPRMODECONT(const GIFReg* r);
	void HandleRegPRMODE(const GIFReg* r);
	void HandleRegTEXCLUT(const GIFReg* r);
	void HandleRegSCANMSK(const GIFReg* r);
	template <int i> void HandleRegMIPTBP1(const GIFReg* r);
	template <int i> void HandleRegMIPTBP2(const GIFReg* r);
	void HandleRegTEXA(const GIFReg* r);
	void HandleRegFOGCOL(const GIFReg* r);
	void HandleRegTEXFLUSH(const GIFReg* r);
	template <int i> void HandleRegSCISSOR(const GIFReg* r);
	template <int i> void HandleRegALPHA(const GIFReg* r);
	void HandleRegDIMX(const GIFReg* r);
	void HandleRegDTHE(const GIFReg* r);
	void HandleRegCOLCLAMP(const GIFReg* r);
	template <int i> void HandleRegTEST(const GIFReg* r);
	void HandleRegPABE(const GIFReg* r);
	template <int i> void HandleRegFBA(const GIFReg* r);
	template <int i> void HandleRegFRAME(const GIFReg* r);
	template <int i> void HandleRegZBUF(const GIFReg* r);
	void HandleRegBITBLTBUF(const GIFReg* r);
	void HandleRegTRXPOS(const GIFReg* r);
	void HandleRegTRXREG(const GIFReg* r);
	void HandleRegTRXDIR(const GIFReg* r);
	void HandleRegHWREG(const GIFReg* r);

	// ---- vertex kick (defined with the vertex kick) ----
	template <u32 prim, u32 adc, bool auto_flush>
	void PackedXYZF2Kick(const GIFPackedReg* r, u32 desc);
	template <u32 prim, u32 adc, bool auto_flush>
	void PackedXYZ2Kick(const GIFPackedReg* r, u32 desc);
	template <u32 prim, u32 adc, bool auto_flush>
	void RegXYZF2Kick(const GIFReg* r);
	template <u32 prim, u32 adc, bool auto_flush>
	void RegXYZ2Kick(const GIFReg* r);
	template <u32 prim, bool auto_flush>
	void PackedSTQRGBAXYZF2Kick(const GIFPackedReg* r, u32 count);
	template <u32 prim, bool auto_flush>
	void PackedSTQRGBAXYZ2Kick(const GIFPackedReg* r, u32 count);
	// Whether no general step can act on a vertex of a list run.
	bool ListRunAllowed(bool sprite, bool autoFlush) const;
	// Brings the draw's extremes up to its last index, so that a run can add
	// its primitives to them; 0 when the draw's finder does not read them,
	// else the texture form with bit 8 set.
	u32 CatchUpDrawBounds();
	// ---- end of vertex kick ----

	// Process-wide counters.
	static u64 gsDrawNumber;
	static u64 gsTransferNumber;
	static u64 gsLastTransferDraw;
	static u32 gsDisplayedFrameDraws;

protected:
	void UpdateScissorEmpty();
	bool FoldDrawPastFrameWidth(GSDrawingContext& ctx);
	void LoadSlotEnvironment(int slot);
	void CopySlotRegistersToLive(int slot);
	GSDrawingEnvironment& SlotEnv(int slot) { return slot == currentSlot ? drawEnv : drawSlots[slot].context.env; }
	void ScanClutOverwrite();
	bool GrowBuffer(void*& ptr, size_t bytes, size_t keepBytes, const char* what);
};

// Blob descriptor of Freeze and Defrost.
struct GSFreezeData
{
	s32 size = 0;
	u8* data = nullptr;
};

extern template void GSState::Transfer<0>(const u8* mem, u32 size);
extern template void GSState::Transfer<1>(const u8* mem, u32 size);
extern template void GSState::Transfer<2>(const u8* mem, u32 size);
