#pragma once
// The microVU recompiler units: per unit a program cache keyed by start PC
// and the micro-memory contents it was compiled from, blocks of host code
// per program and PC, and generated dispatchers. The blocks run each pair
// with the alternative interpreter's pair step, decoded once at compile
// time, so the recompiler keeps that interpreter's timing and results; the
// operations with generated code take the place of their handlers there.

#include "shim/QvvuShim.h"
#include "vu/VuPairStep.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// The shared no-op that generated code is reported to.
void nullHook(const void* registration, const void* code, size_t length, const char* name);

struct MicroProgram;

struct MicroBlock
{
	uint32_t pc = 0; // bytes
	uint8_t* entry = nullptr;
	std::vector<VuCompiledPair> pairs;
	// Links to other blocks: target PC / 8 -> {program the target was found in, entry}.
	std::unordered_map<uint32_t, std::pair<MicroProgram*, uint8_t*>> jumpCache;
	// The last link taken, tried before the map: most blocks leave for one place.
	uint32_t lastTarget = 0xffffffffu;
	MicroProgram* lastProgram = nullptr;
	uint8_t* lastEntry = nullptr;
};

struct MicroBlockList
{
	std::vector<std::unique_ptr<MicroBlock>> blocks;
};

struct MicroProgram
{
	uint32_t image[4096]{};
	std::array<std::unique_ptr<MicroBlockList>, 2048> blocksByPc;
	std::deque<std::pair<int32_t, int32_t>> ranges;
	uint32_t startPc = 0;
	uint32_t programIndex = 0;
};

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

	// The run in progress.
	uint64_t runStartCycle = 0;
	uint32_t cycleBudget = 0;
	// Set when a compile found the cache past its limit: the run ends at the
	// next block head, the unit is reset and the run continues on fresh code.
	bool resetPending = false;
	std::exception_ptr pendingException;
	uint64_t blocksCompiled = 0;
	uint64_t cacheResets = 0;
};

MicroVuState& microVuState(int unit);

class recMicroVU0 final : public BaseVUmicroCPU
{
public:
	~recMicroVU0() override;
	const char* ShortName() const override { return "mVU0"; }
	const char* LongName() const override { return "microVU0 Recompiler"; }
	int ZeroQuery() const override { return 0; }
	void ReleaseCache() override;
	void Reset() override;
	void SetStartAddress(uint32_t address) override;
	void Run(uint32_t cycles) override;
	void StepOne() override {}
	void Invalidate(uint32_t address, uint32_t size) override;
	void StatusHook() override {}
};

class recMicroVU1 final : public BaseVUmicroCPU
{
public:
	~recMicroVU1() override;
	const char* ShortName() const override { return "mVU1"; }
	const char* LongName() const override { return "microVU1 Recompiler"; }
	int ZeroQuery() const override { return 0; }
	void ReleaseCache() override;
	void Reset() override;
	void SetStartAddress(uint32_t address) override;
	void Run(uint32_t cycles) override;
	void StepOne() override {}
	void Invalidate(uint32_t address, uint32_t size) override;
	void StatusHook() override {}
};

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
