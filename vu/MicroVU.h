#pragma once
// The microVU recompiler units: per unit a program cache keyed by start PC
// and the micro-memory contents it was compiled from, blocks of host code
// per program, PC and entry pipeline state, and generated dispatchers.
// Each block is compiled for the pipeline state it is entered with, so the
// alternative interpreter's timing (stalls, flag, Q and P latencies, VI
// backups, branch delay slots) is worked out at compile time; the code runs
// the operations (generated where there is a generator, the interpreter's
// handlers otherwise) and moves the pipelined results. Vector results of
// the operations made in line stay in host registers from pair to pair until
// code that works on the register file in memory, a call or the block end.
// The status flag lives in four instances in r12d..r15d, one per slot of
// the FMAC ring, from block to linked block; the register file has it at
// every block end and wherever host code reads it.
// Pairs a block cannot take run through the interpreter's pair step.

#include "shim/QvvuShim.h"
#include "vu/MicroVuAnalysis.h"
#include "vu/VuPairStep.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// The shared no-op that generated code is reported to.
void nullHook(const void* registration, const void* code, size_t length, const char* name);

struct MicroProgram;
struct MicroVuState;

struct MicroBlock;

// A way out of a block whose target and pipeline state are known when it
// is compiled: a jump patched to the target block once that is found.
struct MicroBlockExit
{
	MicroProgram* program = nullptr;
	uint32_t targetPc = 0; // bytes, wrapped
	PipelineState state{};
	uint8_t* patchAt = nullptr; // the rel32 of the jump, null for a jump through TPC
	// A jump through TPC remembers its last target; the others are in its block's jump cache.
	uint32_t lastPc = 0xffffffffu;
	MicroBlock* lastBlock = nullptr;
	MicroBlock* from = nullptr;
};

struct alignas(32) MicroBlock
{
	PipelineState entryState{};
	uint32_t pc = 0; // bytes
	// Null when the first pair needs the interpreter's step.
	uint8_t* entry = nullptr;
	uint32_t lastHead = 0; // cycles before the last pair's head
	bool firstKick = false;
	std::vector<VuCompiledPair> pairs;
	// Where each pair's upper operation was made in line, null where it calls the handler.
	std::vector<const uint8_t*> upperCode;
	std::deque<MicroBlockExit> exits;
	// Per target pair, the block a jump at the end of this block found there; made on first use.
	std::unique_ptr<MicroBlock*[]> jumpCache;
	MicroBlock* next = nullptr; // in its chain
};

// The blocks of one start pair: those entered with an empty pipeline
// (loose) in creation order, those entered with work in flight (exact)
// most recently found first, and a key per block of either chain in
// creation order for the quick scan.
struct MicroBlockList
{
	struct QuickKey
	{
		MicroBlock* block;
		uint64_t key;
	};
	MicroBlock* looseHead = nullptr;
	MicroBlock* looseTail = nullptr;
	MicroBlock* exactHead = nullptr;
	MicroBlock* exactTail = nullptr;
	std::vector<QuickKey> quickKeys;
	uint32_t looseCount = 0;
	uint32_t exactCount = 0;

	MicroBlockList() = default;
	MicroBlockList(const MicroBlockList&) = delete;
	MicroBlockList& operator=(const MicroBlockList&) = delete;
	~MicroBlockList();
	size_t size() const { return quickKeys.size(); }
};

// The quick key of a pipeline state: its ring positions and counts.
uint64_t microBlockQuickKey(const PipelineState& s);
// The block of the list entered with `key`, or null; a block found in the
// exact chain moves to its front.
MicroBlock* findBlock(MicroBlockList& list, const MicroVuState& m, const PipelineState& key);
// As findBlock; a miss appends a new block for `key` to its chain.
MicroBlock* findOrAddBlock(MicroBlockList& list, const MicroVuState& m, const PipelineState& key, uint8_t* codeStart);

// What generated code reaches by address during a run (RIP-relative or from rbx).
struct MicroVuRunRecord
{
	VuVector scratch[2];
	uint32_t scratchClip[2];
	VuRegisterFile* regs;
	VuRegisterFile* control; // VPU-STAT and FBRST
	uint64_t fastLimit;      // cycle count at which the run's budget is spent; 0 stops blocks
};

struct MicroProgram
{
	uint32_t image[4096]{};
	std::array<std::unique_ptr<MicroBlockList>, 2048> blocksByPc;
	std::deque<std::pair<int32_t, int32_t>> ranges;
	// First halfwords of lower words whose immediate is read at run time:
	// they stay out of the ranges, but their register and function bits
	// (under `mask`) must still hold the compiled `value`.
	struct HalfCheck
	{
		int32_t at;
		uint16_t mask;
		uint16_t value;
	};
	std::vector<HalfCheck> halfChecks;
	// Pairs whose words the image holds: the program runs these as they were
	// when first met, even when micro memory changed without a new generation.
	std::bitset<2048> covered;
	uint32_t startPc = 0;
	uint32_t programIndex = 0;
};

// Whether micro memory `bytes` holds what the program was compiled from.
inline bool microProgramMatches(const MicroProgram& p, const uint8_t* bytes)
{
	const uint8_t* image = reinterpret_cast<const uint8_t*>(p.image);
	for (const auto& [start, end] : p.ranges)
		if (start < 0 || end < start || end > 0x4000 ||
			std::memcmp(image + start, bytes + start, static_cast<size_t>(end - start)) != 0)
			return false;
	for (const MicroProgram::HalfCheck& h : p.halfChecks)
	{
		uint16_t now;
		std::memcpy(&now, bytes + h.at, 2);
		if ((now & h.mask) != h.value)
			return false;
	}
	return true;
}

struct MicroVuState
{
	uint32_t unitIndex = 0;
	uint32_t macroMode = 0;
	uint32_t dataMemBytes = 0;
	uint32_t microMemBytes = 0;
	uint32_t progWords = 0;
	uint32_t progWordMask = 0;

	std::vector<std::deque<std::unique_ptr<MicroProgram>>> programLists;
	struct QuickEntry
	{
		MicroBlockList* list = nullptr;
		MicroProgram* program = nullptr;
	};
	std::array<QuickEntry, 2048> quickLookup{};
	MicroProgram* currentProgram = nullptr;
	uint32_t programCount = 0;
	int32_t programIsNew = -1;
	uint32_t clearPending = 0;

	uint8_t* codeCursor = nullptr;
	uint8_t* codeCacheStart = nullptr;
	uint8_t* codeCacheEnd = nullptr;
	uint8_t* dispatcherBase = nullptr;
	void (*startFunc)(uint32_t startBytes, uint32_t cycles) = nullptr;
	uint8_t* exitFunc = nullptr;
	uint8_t* dispatchFunc = nullptr;
	// A second entry and exit for resuming VU1 code after an XGKICK wait.
	// Nothing sets the resume address: entered without one, it returns at once.
	void (*startFuncXG)() = nullptr;
	uint8_t* exitFuncXG = nullptr;
	// The generated comparison of two pipeline states: 0 when equal.
	int (*compareStateFunc)(const PipelineState* a, const PipelineState* b) = nullptr;
	void (*waitMtvuFunc)() = nullptr;
	// Records the pipeline state rax points at as the one the next run starts with.
	uint8_t* copyPLStateFunc = nullptr;
	uint8_t* xgResumeAddress = nullptr;
	// Slot n for xmm n across a suspension through the second exit.
	alignas(16) uint8_t xmmSaveArea[16][16]{};
	// The state a suspended run left at a block head; zero after a program end.
	alignas(16) PipelineState lastPipelineState{};
	// The VI values known constant in the block being compiled.
	struct ViConstant
	{
		uint8_t valid;
		uint32_t value;
	};
	std::array<ViConstant, 16> viConstants{};
	MicroVuRunRecord run{};
	// Generated lower operations by instruction word: the same word needs the same code in every block.
	std::unordered_map<uint64_t, VuExecHandler> lowerNatives; // word, what it finds in the VI backup, the clamp

	// The run in progress.
	uint64_t runStartCycle = 0;
	uint32_t cycleBudget = 0;
	// Set when a compile found the cache past its limit: the run ends at the
	// next block head, the unit is reset and the run continues on fresh code.
	bool resetPending = false;
	std::exception_ptr pendingException;
	uint64_t blocksCompiled = 0;
	// Pairs the dispatcher ran through the interpreter's step.
	uint64_t pairsStepped = 0;
	// Pairs taken into programs since the last reset.
	uint64_t pairsCovered = 0;
	uint64_t cacheResets = 0;
};

MicroVuState& microVuState(int unit);

// Both recompiler units run the same code; only the unit index and the names differ.
template <int Unit>
class recMicroVU final : public BaseVUmicroCPU
{
public:
	~recMicroVU() override;
	const char* ShortName() const override { return Unit == 0 ? "mVU0" : "mVU1"; }
	const char* LongName() const override { return Unit == 0 ? "microVU0 Recompiler" : "microVU1 Recompiler"; }
	int ZeroQuery() const override { return 0; }
	void ReleaseCache() override;
	void Reset() override;
	void SetStartAddress(uint32_t address) override;
	void Run(uint32_t cycles) override;
	void StepOne() override {}
	void Invalidate(uint32_t address, uint32_t size) override;
	// VU1 busy: enters the second dispatcher, which resumes only where a resume address was left.
	void StatusHook() override;
};

using recMicroVU0 = recMicroVU<0>;
using recMicroVU1 = recMicroVU<1>;
extern template class recMicroVU<0>;
extern template class recMicroVU<1>;

extern recMicroVU0 microVU0;
extern recMicroVU1 microVU1;

// Prepares a unit's record over its part of the code block; the block must be reserved.
void microVuSetUp(int unit);
// Regenerates the unit's dispatchers and empties its program cache.
void resetUnitCode(int unit);
// Bytes of code the unit holds beyond its dispatchers.
uint64_t microVuCacheUsed(int unit);
uint32_t microVuProgramCount(int unit);
// Moves the unit's cache limit (the set-up places it 3 MiB before the area's end).
void microVuSetCacheEnd(int unit, uint8_t* end);

// Bytes of code beyond the dispatchers and programs created since the last reset.
void vuCacheUsage(bool vu1, uint64_t& usedBytes, uint32_t& programCount);
void vu1CacheUsage(uint64_t& usedBytes, uint32_t& programCount);

struct VuCacheStatistics
{
	uint64_t usedBytes = 0;
	uint64_t capacityBytes = 0;
	uint32_t programCount = 0;
	uint32_t listedPrograms = 0; // over every start PC's list
	uint64_t reserved[3]{};
	uint64_t codeChanges = 0, tableRestored = 0, stale = 0, newState = 0, entriesRestored = 0, verifyBad = 0;
	uint64_t memoEntries = 0;
	uint64_t costTicks = 0;
};
// VU1's cache and the state memo.
void stateMemoStatistics(VuCacheStatistics& out);

struct ProgramCheck
{
	uint32_t listLength = 0;
	uint32_t rangeCount = 0;
	uint32_t firstDiffWord = 0xffffffffu; // none
	uint32_t programWord = 0;
	uint32_t memoryWord = 0;
};
// Compares the n-th cached VU1 program of a start PC (bytes) with micro memory.
// False, with the record untouched, when the PC is outside micro memory or there is no such program.
bool checkVu1Program(uint32_t startPc, uint32_t n, ProgramCheck& out);

// Frees every program, block list and block of the unit.
void releaseProgramCache(MicroVuState& m);

// Called at a program end: with no invalidation pending, the next run starts from an empty pipeline record.
void clearLastStateVu0();
void clearLastStateVu1();
