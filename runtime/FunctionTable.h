#pragma once
// The dense table from guest addresses to translated functions, and the
// operations that read and change it.

#include "runtime/RecompiledFunction.h"

#include <cstddef>
#include <cstdint>

struct FunctionTableBounds
{
	uint32_t base;
	uint32_t end;
	uint32_t slots;
};
inline constexpr FunctionTableBounds kFunctionTableBounds = {0x140000, 0x514000, 0xF5000};

// One slot per guest word address in [base, end).
extern RecompiledFunction recompiledFunctionTable[0xF5000];

bool hasRecompiledFunction(KW2Runtime* runtime, uint32_t pc);
// Never null: a miss reports and returns missingFunctionStub.
RecompiledFunction lookupRecompiledFunction(KW2Runtime* runtime, uint32_t pc);
bool replaceRecompiledFunction(KW2Runtime* runtime, uint32_t pc, RecompiledFunction function);
void missingFunctionStub(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

// A pc is valid when it is a word address inside the table.
inline bool isValidTablePc(uint32_t pc)
{
	const FunctionTableBounds& b = kFunctionTableBounds;
	return (pc & 3) == 0 && b.slots != 0 && pc >= b.base && pc < b.end && ((pc - b.base) >> 2) < b.slots;
}

// Fillers: one (guest address, function) pair per translated entry point.
struct FunctionTableEntry
{
	uint32_t address;
	RecompiledFunction function;
};
// Stores the pairs into a table that starts at base with the given slots;
// pairs outside it are skipped. Returns the number stored.
size_t storeFunctionTableEntries(RecompiledFunction* table, uint32_t base, uint32_t slots,
	const FunctionTableEntry* entries, size_t count);
// The European release's pairs; empty in a build without its code.
const FunctionTableEntry* palFunctionTableEntries(size_t& count);
// Clears the table and stores the European release's pairs; aborts when the
// table cannot hold them.
void qvPalRegisterFunctionTable(RecompiledFunction* table, uint32_t base, uint32_t slots);

// Recent guest branches through the dispatcher.
struct GuestBranchRecord
{
	uint32_t source;
	uint32_t target;
	uint32_t ra;
	uint32_t sp;
	uint8_t kind;
};
extern GuestBranchRecord guestBranchHistory[128];
extern uint32_t guestBranchHistoryNext;
const char* guestBranchKindName(uint8_t kind);
// The pcs this thread passed to lookupRecompiledFunction, oldest first, as
// "0x.. -> 0x.." ("(empty)" when none).
const char* recentLookupTrace();
