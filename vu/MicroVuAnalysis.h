#pragma once
// The pipeline of the alternative interpreter worked out at compile time:
// a block is compiled for one entry pipeline state, so its stalls, flag, Q
// and P latencies, VI backup cycles and retirements are known before it
// runs, and generated code only moves the data the pipeline carries.

#include "vu/VuRegisterFile.h"

#include <cstdint>
#include <vector>

// The pipeline state a block is compiled for, with times relative to the
// cycle count at the block head. Entries already complete keep a start
// that only says so, and entries not in flight are zero, so two heads that
// behave the same compare equal byte for byte.
struct PipelineState
{
	struct Fmac
	{
		uint8_t upperReg, upperMask, lowerReg, lowerMask;
		uint32_t flagWrite;
		int32_t start;
		uint32_t pad;
	};
	struct Ialu
	{
		uint32_t written;
		int32_t start;
		uint32_t latency;
		uint32_t pad;
	};
	Fmac fmac[4];
	Ialu ialu[4];
	uint8_t fmacRead, fmacWrite, fmacCount, ialuRead, ialuWrite, ialuCount, fdivEnable, efuEnable;
	int32_t fdivStart;
	uint32_t fdivLatency;
	int32_t efuStart;
	uint32_t efuLatency;
	// The clamp switches the block's code was made for: bit 0 VU0's, bit 1 VU1's.
	uint8_t clamps;
	// An XGKICK may be in flight: every pair paces it.
	uint8_t kickMayRun;
	// The VI a branch still reads the old value of, for this many cycles.
	uint8_t backupCycles, backupReg;
	// The block starts in the delay slot of a taken branch; its target is read when the block runs.
	uint8_t delaySlotEntry;
	// A value VI15 is known to hold at the head; no block end carries one on.
	uint8_t vi15ConstValid;
	uint16_t vi15Const;
};
static_assert(sizeof(PipelineState) == 160);

// The running state of a block being planned: the pipeline relative to the
// block head, which parts of the register file's pipeline record the block
// has rewritten, and the cycles spent.
struct PipelineShadow
{
	PipelineState p{};
	uint8_t fmacTouched[4]{};
	uint8_t ialuTouched[4]{};
	bool fdivTouched = false, efuTouched = false, efuLatencyTouched = false;
	// What the rewritten parts hold in the record; retirement leaves them there.
	PipelineState::Fmac fmacMem[4]{};
	PipelineState::Ialu ialuMem[4]{};
	int32_t fdivMemStart = 0, efuMemStart = 0;
	uint32_t fdivMemLatency = 0, efuMemLatency = 0;
	uint32_t endCountdown = 0;
	int32_t cur = 0;
};

// The unit's pipeline at its current cycle as a key; false when the unit is
// inside a nested branch or an end sequence, or holds a state no block is compiled for.
bool copyPLState(const VuRegisterFile& r, bool vu0, PipelineState& out);
bool compareState(const PipelineState& a, const PipelineState& b);
// The key a block leaves behind, relative to its last cycle.
PipelineState exitState(const PipelineShadow& s);

enum RetireKind : uint8_t
{
	kRetireFmac,
	kRetireFdiv,
	kRetireEfu,
};

struct RetireStep
{
	RetireKind kind;
	uint8_t slot;
	uint32_t flagWrite;
};

// The pipeline work a pair starts, folded into the running state after its
// retirements (foldInstrTemp). Stalls are latencies in cycles; a VF stall
// keeps one nibble per field written (x, y in the first byte, z, w in the
// second, low nibble first). R writes and XGKICK transfers are not pipelined
// in this model, so rDelay and kickDelay stay 0.
struct InstrTemp
{
	uint16_t upperVfStall = 0, lowerVfStall = 0;
	uint8_t upperVfReg = 0, lowerVfReg = 0;
	uint8_t viStall = 0, viReg = 0;
	uint8_t qDelay = 0, pDelay = 0, rDelay = 0, kickDelay = 0;
	// An FMAC ring entry opens (stores and moves without a VF write open one
	// too), with the flags its retirement writes.
	bool fmac = false;
	uint32_t flagWrite = 0;
};

// One pair as the analysis saw it.
struct PairInfo
{
	uint32_t pc = 0; // bytes
	uint32_t lower = 0, upper = 0;
	VuRegisterUse upperUse{}, lowerUse{};
	PipelineShadow before;   // at the pair's head
	int32_t retireCycle = 0; // cycle of the retirement, after the stalls
	uint8_t stallCycles = 0; // cycles the pair waits before it issues
	RetireStep retires[8]{};
	uint8_t retireCount = 0;
	uint8_t spent = 0; // cycles taken off the VI backup
	// The VI backup's cycles at the head, after the pair's countdown, and
	// after its lower op; the register it holds at the lower op.
	uint8_t backupAtHead = 0, backupCounted = 0, backupAfter = 0, backupReg = 0;
	// The status flag: the pair's FMAC entry writes the flags (an upper op
	// of the multiply and add family or a lower op writing status); its
	// result goes to instance statusWriteInst (its ring slot) when it
	// retires, starting from statusReadInst, the instance in force just
	// before; a status read at this pair sees statusLastInst, the instance
	// of the entry retired last once the pair's retirements are done.
	bool writesFlags = false;
	uint8_t statusWriteInst = 0, statusReadInst = 0, statusLastInst = 0;
	bool iBit = false, mBit = false, discard = false, sharedClip = false;
	uint8_t sharedVf = 0;
	int8_t fmacSlot = -1;
	bool fdivAdd = false, efuAdd = false;
	bool branch = false;    // the lower op is a branch or jump
	bool delaySlot = false; // the pair after a branch of this block
	bool kick = false;      // the lower op is XGKICK
	bool endsProgram = false;
	bool fmacAdvance = false;
	bool paceKick = false; // an XGKICK may be in flight at the retirement
	bool debugStop = false; // a D or T bit: the program ends after the pair when its enable is set
	bool nested = false; // a branch in the delay slot of a taken branch: through its handler
};

// The status instance in force at a point of the pipeline: the one the
// FMAC entry retired last wrote, the slot before the ring's read position.
inline uint8_t statusInstanceInForce(const PipelineState& p) { return static_cast<uint8_t>((p.fmacRead + 3u) & 3u); }

// The pipeline work of a pair from its decoded register use.
InstrTemp pairInstrTemp(const VuRegisterUse& upper, const VuRegisterUse& lower);
// Opens the pair's entries in the running state at its issue cycle; false,
// with nothing changed, when a ring it needs is full.
bool foldInstrTemp(PipelineShadow& s, const InstrTemp& t, PairInfo& pair);

enum BlockEnd : uint8_t
{
	kEndFallThrough, // continues at the next pair, state known
	kEndBranch,      // after a branch's delay slot: the taken target or the next pair
	kEndJump,        // after a JR or JALR delay slot: target read from TPC
	kEndDispatch,    // the program ended or the next pair needs the slow path
};

struct BlockPlan
{
	std::vector<PairInfo> pairs;
	PipelineShadow exit;
	int32_t lastHead = 0; // cycles spent before the last pair's head
	BlockEnd end = kEndDispatch;
	uint32_t nextPc = 0;   // bytes, not wrapped
	uint32_t branchPc = 0; // taken target of kEndBranch, wrapped
};

// The VI a lower op keeps the old value of for a following branch, or -1.
int vuBackedUpVi(uint32_t lower);

// Plans the block at `pc` from `entry`; an empty plan means the first pair
// needs the slow path. `microBytes` is the unit's micro-memory size.
void planBlock(int unit, const uint8_t* micro, uint32_t microBytes, uint32_t pc, const PipelineState& entry,
	uint32_t maxPairs, BlockPlan& out);
