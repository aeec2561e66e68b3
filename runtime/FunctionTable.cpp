/*
 * Finds the translated function for a guest address by using its word offset from the table base
 * as an array index. Registration clears the table and fills it from address pairs, and single
 * slots can be replaced later. A lookup notes the pc in a per-thread ring first; on a miss it logs
 * that ring and returns a stub which reports the missing target when called. Table accesses take
 * no lock.
 */
#include "runtime/FunctionTable.h"

#include "runtime/KW2Runtime.h"
#include "common/Log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

RecompiledFunction recompiledFunctionTable[0xF5000];
GuestBranchRecord guestBranchHistory[128];
uint32_t guestBranchHistoryNext = 0;

namespace
{
	struct RecentLookups
	{
		uint32_t pcs[64] = {};
		uint32_t next = 0;
		bool wrapped = false;
		std::string text;
	};
	thread_local RecentLookups t_recent;

	void recordLookup(uint32_t pc)
	{
		RecentLookups& r = t_recent;
		r.pcs[r.next] = pc;
		// The mask works because the ring has 64 entries, a power of two. Coming back to 0 means
		// the ring is full, and from then on next points at the oldest pc.
		r.next = (r.next + 1) & 63;
		if (r.next == 0)
			r.wrapped = true;
	}
} // namespace

// The returned pointer belongs to this thread's text buffer and holds until the thread calls this
// again.
const char* recentLookupTrace()
{
	RecentLookups& r = t_recent;
	r.text.clear();
	const uint32_t count = r.wrapped ? 64 : r.next;
	// After 70 lookups next is 6 and the ring has wrapped, so the trace starts at index 6, the 7th
	// lookup, and ends at index 5, the 70th.
	const uint32_t first = r.wrapped ? r.next : 0;
	char buf[16];
	for (uint32_t i = 0; i < count; i++)
	{
		std::snprintf(buf, sizeof(buf), "0x%x", r.pcs[(first + i) & 63]);
		if (i)
			r.text += " -> ";
		r.text += buf;
	}
	if (r.text.empty())
		r.text = "(empty)";
	return r.text.c_str();
}

const char* guestBranchKindName(uint8_t kind)
{
	static constexpr const char* kNames[] = {"DirectJump", "DirectCall", "IndirectJump", "IndirectCall", "Return"};
	return kind < 5 ? kNames[kind] : "Unknown";
}

// Unlike a lookup, this leaves no trace and logs nothing. Pc 0x140010 reads slot 4.
bool hasRecompiledFunction(KW2Runtime*, uint32_t pc)
{
	return isValidTablePc(pc) && recompiledFunctionTable[(pc - kFunctionTableBounds.base) >> 2] != nullptr;
}

RecompiledFunction lookupRecompiledFunction(KW2Runtime* runtime, uint32_t pc)
{
	// Recorded before the table is checked, so the missed pc is the last one in the logged trace.
	recordLookup(pc);
	if (isValidTablePc(pc))
		if (RecompiledFunction f = recompiledFunctionTable[(pc - kFunctionTableBounds.base) >> 2])
			return f;
	const bool inRegion = runtime && runtime->memory.isInCodeRegion(pc);
	Log::ErrorPrintf("Error: No exact recompiled function for guest PC 0x%x tableBase=0x%x tableEnd=0x%x codeRegion=%s trace=%s\n",
		pc, kFunctionTableBounds.base, kFunctionTableBounds.end, inRegion ? "yes" : "no", recentLookupTrace());
	return missingFunctionStub;
}

bool replaceRecompiledFunction(KW2Runtime*, uint32_t pc, RecompiledFunction function)
{
	if (!isValidTablePc(pc))
	{
		Log::ErrorPrintf("[function-table] cannot replace guest PC 0x%x: outside generated dense table [0x%x, 0x%x)\n", pc,
			kFunctionTableBounds.base, kFunctionTableBounds.end);
		return false;
	}
	// A null function is accepted and turns the slot into a miss for later lookups.
	recompiledFunctionTable[(pc - kFunctionTableBounds.base) >> 2] = function;
	return true;
}

void missingFunctionStub(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	// The stub is not told which address was looked up, so it reports ctx->pc as the target.
	KW2Runtime::reportMissingTarget(runtime, rdram, ctx, ctx->pc, 0, GuestBranchKind::IndirectJump, "dispatch");
}

size_t storeFunctionTableEntries(RecompiledFunction* table, uint32_t base, uint32_t slots, const FunctionTableEntry* entries,
	size_t count)
{
	size_t stored = 0;
	for (size_t i = 0; i < count; i++)
	{
		const uint32_t a = entries[i].address;
		// Testing a < base first keeps the unsigned subtraction from wrapping. When an address
		// appears twice the later pair wins, and both are counted.
		if (a < base || (a & 3) || ((a - base) >> 2) >= slots)
			continue;
		table[(a - base) >> 2] = entries[i].function;
		stored++;
	}
	return stored;
}

// Being weak, this gives way to a strong definition at link time. Its zero count keeps the null
// pointer from being read.
__attribute__((weak)) const FunctionTableEntry* palFunctionTableEntries(size_t& count)
{
	count = 0;
	return nullptr;
}

void qvPalRegisterFunctionTable(RecompiledFunction* table, uint32_t base, uint32_t slots)
{
	if (!table && slots != 0)
	{
		Log::WarningPrintf("qvPalRegisterFunctionTable: null function table\n");
		std::abort();
	}
	for (uint32_t i = 0; i < slots; i++)
		table[i] = nullptr;
	constexpr uint32_t kLastPal = 0x513fd4;
	// The base test comes before the subtraction so that it cannot wrap. With base 0x140000 the
	// last index is 0xF4FF5, which fits 0xF5000 slots.
	if ((base & 3) || base > 0x140000 || ((kLastPal - base) >> 2) >= slots)
	{
		Log::WarningPrintf("qvPalRegisterFunctionTable: set range 0x140000-0x513fd4 does not fit a table at base 0x%x with %u slots\n",
			base, slots);
		std::abort();
	}
	size_t count = 0;
	const FunctionTableEntry* entries = palFunctionTableEntries(count);
	storeFunctionTableEntries(table, base, slots, entries, count);
}
