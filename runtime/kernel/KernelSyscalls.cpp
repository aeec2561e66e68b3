// System-call dispatch: SetSyscall overrides first, then the number table;
// unknown numbers are reported and fail with -1.

#include "runtime/kernel/KernelSyscalls.h"

#include "runtime/R5900Context.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace
{
	using namespace kw2_syscalls;
	using kw2_stubs::stubNoOp;
	using kw2_stubs::stubReturnZero;
	using kw2_stubs::hvkSifDmaStat;
	using kw2_stubs::hvkSifSetDma;

	// Maps guest system-call numbers to handlers through a table checked at compile time, and lets
	// overrides registered by the guest take precedence. dispatchSyscall looks up the built-in
	// handler, sets the resume address, tries dispatchSyscallOverride and runs the built-in
	// handler only if the override declines. An override runs as guest code in a call frame of its
	// own, and only its v0 is carried back to the caller. A false result from dispatchSyscall
	// means nothing handled the number; reportUnimplementedSyscall logs such numbers, counting
	// hits per number under a mutex.
	constexpr auto makeTable()
	{
		// The array size is deduced from the rows, so a new call needs just one row, placed in
		// ascending order. Several numbers may share a handler: -70 and 69 both reach PollSema. A
		// negative number gets no automatic fallback to its positive twin; each needs its own row.
		std::array table{
			SyscallEntry{-255, CancelAlarm},
			SyscallEntry{-253, SetAlarm},
			SyscallEntry{-124, stubNoOp},
			SyscallEntry{-120, stubReturnZero},
			SyscallEntry{-119, hvkSifSetDma},
			SyscallEntry{-118, hvkSifDmaStat},
			SyscallEntry{-113, iGsPutIMR},
			SyscallEntry{-112, iGsGetIMR},
			SyscallEntry{-104, stubReturnZero},
			SyscallEntry{-95, DisableDmacHandler},
			SyscallEntry{-94, EnableDmacHandler},
			SyscallEntry{-93, DisableIntcHandler},
			SyscallEntry{-92, EnableIntcHandler},
			SyscallEntry{-90, ReferEventFlagStatus},
			SyscallEntry{-88, PollEventFlag},
			SyscallEntry{-85, ClearEventFlag},
			SyscallEntry{-83, iSetEventFlag},
			SyscallEntry{-73, iDeleteSema},
			SyscallEntry{-72, ReferSemaStatus},
			SyscallEntry{-70, PollSema},
			SyscallEntry{-67, iSignalSema},
			SyscallEntry{-58, ResumeThread},
			SyscallEntry{-56, SuspendThread},
			SyscallEntry{-54, iCancelWakeupThread},
			SyscallEntry{-52, iWakeupThread},
			SyscallEntry{-49, iReferThreadStatus},
			SyscallEntry{-47, GetThreadId},
			SyscallEntry{-46, iReleaseWaitThread},
			SyscallEntry{-44, iRotateThreadReadyQueue},
			SyscallEntry{-42, iChangeThreadPriority},
			SyscallEntry{-38, TerminateThread},
			SyscallEntry{-31, CancelAlarm},
			SyscallEntry{-30, SetAlarm},
			SyscallEntry{-29, DisableDmac},
			SyscallEntry{-28, EnableDmac},
			SyscallEntry{-27, DisableIntc},
			SyscallEntry{-26, EnableIntc},
			SyscallEntry{1, stubReturnZero},
			SyscallEntry{2, GsSetCrt},
			SyscallEntry{4, ExitThread},
			SyscallEntry{16, AddIntcHandler},
			SyscallEntry{17, RemoveIntcHandler},
			SyscallEntry{18, AddDmacHandler},
			SyscallEntry{19, RemoveDmacHandler},
			SyscallEntry{20, EnableIntc},
			SyscallEntry{21, DisableIntc},
			SyscallEntry{22, EnableDmac},
			SyscallEntry{23, DisableDmac},
			SyscallEntry{24, SetAlarm},
			SyscallEntry{25, CancelAlarm},
			SyscallEntry{32, CreateThread},
			SyscallEntry{33, DeleteThread},
			SyscallEntry{34, StartThread},
			SyscallEntry{35, ExitThread},
			SyscallEntry{36, ExitDeleteThread},
			SyscallEntry{37, TerminateThread},
			SyscallEntry{41, ChangeThreadPriority},
			SyscallEntry{43, RotateThreadReadyQueue},
			SyscallEntry{45, ReleaseWaitThread},
			SyscallEntry{47, GetThreadId},
			SyscallEntry{48, ReferThreadStatus},
			SyscallEntry{50, SleepThread},
			SyscallEntry{51, WakeupThread},
			SyscallEntry{53, CancelWakeupThread},
			SyscallEntry{55, SuspendThread},
			SyscallEntry{57, ResumeThread},
			SyscallEntry{60, SetupThread},
			SyscallEntry{61, SetupHeap},
			SyscallEntry{62, EndOfHeap},
			SyscallEntry{64, CreateSema},
			SyscallEntry{65, DeleteSema},
			SyscallEntry{66, SignalSema},
			SyscallEntry{68, WaitSema},
			SyscallEntry{69, PollSema},
			SyscallEntry{71, ReferSemaStatus},
			SyscallEntry{74, SetOsdConfigParam},
			SyscallEntry{75, GetOsdConfigParam},
			SyscallEntry{80, CreateEventFlag},
			SyscallEntry{81, DeleteEventFlag},
			SyscallEntry{82, SetEventFlag},
			SyscallEntry{84, ClearEventFlag},
			SyscallEntry{86, WaitEventFlag},
			SyscallEntry{87, PollEventFlag},
			SyscallEntry{89, ReferEventFlagStatus},
			SyscallEntry{90, Copy},
			SyscallEntry{91, GetEntryAddress},
			SyscallEntry{92, EnableIntcHandler},
			SyscallEntry{93, DisableIntcHandler},
			SyscallEntry{94, EnableDmacHandler},
			SyscallEntry{95, DisableDmacHandler},
			SyscallEntry{97, stubReturnZero},
			SyscallEntry{98, stubReturnZero},
			SyscallEntry{100, stubReturnZero},
			SyscallEntry{110, SetOsdConfigParam2},
			SyscallEntry{111, GetOsdConfigParam2},
			SyscallEntry{112, GsGetIMR},
			SyscallEntry{113, GsPutIMR},
			SyscallEntry{115, SetVSyncFlag},
			SyscallEntry{116, SetSyscall},
			SyscallEntry{118, hvkSifDmaStat},
			SyscallEntry{119, hvkSifSetDma},
			SyscallEntry{120, stubReturnZero},
			SyscallEntry{124, stubNoOp},
			SyscallEntry{127, GetMemorySize},
			SyscallEntry{130, InitTLB},
			SyscallEntry{131, FindWordInRange},
			SyscallEntry{133, stubReturnZero},
			SyscallEntry{252, SetAlarm},
			SyscallEntry{254, CancelAlarm},
		};
		return table;
	}

	// Being constexpr lets the two assertions below reject a bad table at compile time. Order
	// matters because findSyscallHandler does a binary search, which could miss existing rows in
	// an unsorted table.
	constexpr auto g_table = makeTable();
	static_assert(std::is_sorted(g_table.begin(), g_table.end(),
		[](const SyscallEntry& a, const SyscallEntry& b) { return a.number < b.number; }));
	// Two rows with one number would pass the order check, but the search would only ever find the
	// first. Comparing neighbours is enough because the table is already sorted.
	static_assert(std::adjacent_find(g_table.begin(), g_table.end(), [](const SyscallEntry& a, const SyscallEntry& b) {
		return a.number == b.number;
	}) == g_table.end());

	// Guards both the map pointer and the counts in it; the map is created on the first unknown
	// call.
	std::mutex g_unknownMutex;
	std::unordered_map<uint32_t, uint64_t>* g_unknownHits = nullptr;
} // namespace

namespace kw2_syscalls
{
	std::span<const SyscallEntry> syscallTable() { return g_table; }

	Handler findSyscallHandler(int32_t number)
	{
		// lower_bound gives the first row not below the number, so the match must be confirmed: 3
		// has no row and lands on 4, which yields null. A number above the last row gives end,
		// which must be tested before it is dereferenced.
		auto it = std::lower_bound(g_table.begin(), g_table.end(), number,
			[](const SyscallEntry& e, int32_t n) { return e.number < n; });
		return it != g_table.end() && it->number == number ? it->handler : nullptr;
	}

	// Returns false when the built-in handler should be tried, and true when the call has been
	// dealt with here. It doesn't advance ctx->pc itself; dispatchSyscall has already done so.
	bool dispatchSyscallOverride(int32_t number, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (!runtime || !ctx)
			return false;
		uint32_t handler = 0;
		// A registered handler address of 0 counts as no override, so the built-in call applies.
		if (!eeRuntime::findSyscallOverride(runtime, number, handler) || handler == 0)
			return false;
		EeScheduler* s = eeRuntime::scheduler(runtime);
		if (!s)
			return false;
		s->bindCallingThread(ctx, rdram);
		// Going through uint32_t keeps the upper half of the tag zero: -4 becomes 0xFFFFFFFC
		// rather than a sign-extended 64-bit value. The lookup below and the frame must use the
		// same form.
		const uint64_t tag = static_cast<uint32_t>(number);
		// Lets an override call the system call it replaces. If the override for 64 issues call 64
		// itself, the open frame is found, this returns false and CreateSema runs instead of the
		// override entering itself again.
		if (s->hasCallFrame(EeCallFrameKind::SyscallOverride, tag))
			return false;
		// An override pointing at no known function fails the call with -1. Returning true keeps
		// the built-in handler from running in its place.
		if (!eeRuntime::hasFunction(runtime, handler))
		{
			ctx->setResult(-1);
			return true;
		}
		EeCallFrame frame;
		frame.kind = EeCallFrameKind::SyscallOverride;
		frame.tag = tag;
		// Starting from a copy of the caller's registers passes the arguments through unchanged,
		// while ctx keeps its own pc, stack and return address.
		frame.context = *ctx;
		frame.context.pc = handler;
		// The override runs on a separate stack, not the caller's. The cast to int32_t
		// sign-extends the address into the 64-bit register, so 0x80001000 becomes
		// 0xFFFFFFFF80001000, the form a 32-bit value takes on this CPU.
		frame.context.r[GPR_SP].s64[0] = static_cast<int32_t>(s->acquireInvocationStack());
		frame.context.r[GPR_RA].s64[0] = 0;
		// Only v0 is copied back, so other registers the override changed don't reach the caller.
		frame.continuation = [](const R5900Context& finished, R5900Context& resumed) {
			resumed.r[GPR_V0] = finished.r[GPR_V0];
		};
		s->callGuestNow(std::move(frame));
	}

	bool dispatchSyscall(uint32_t code, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const int32_t number = static_cast<int32_t>(code);
		Handler handler = findSyscallHandler(number);
		if (ctx)
		{
			uint32_t overrideHandler = 0;
			// The return address is set only if a handler or a non-zero override exists. For an
			// unknown number pc stays put, so a later report can still show where the call was
			// made.
			if (handler || (runtime && eeRuntime::findSyscallOverride(runtime, number, overrideHandler) && overrideHandler))
			{
				// The stubs are leaves that return straight after the SYSCALL:
				// a thread that blocks in here resumes at the stub's return address.
				ctx->pc = ctx->r[GPR_RA].u32[0];
			}
		}
		// The override must be tried before the handler test: it may serve a number that has no
		// row in the table.
		if (dispatchSyscallOverride(number, rdram, ctx, runtime))
			return true;
		if (!handler)
			return false;
		handler(rdram, ctx, runtime);
		return true;
	}

	void reportUnimplementedSyscall(uint8_t*, R5900Context* ctx, KW2Runtime*, uint32_t encoded)
	{
		auto w = [ctx](uint32_t reg) { return ctx->r[reg].u32[0]; };
		// An encoded value of 0 carries no number, so the one in v1 is used and becomes the key
		// for counting.
		const uint32_t chosen = encoded != 0 ? encoded : w(GPR_V1);
		uint64_t hits = 0;
		{
			// The lock covers just the counter update; logging works from the local copy of the
			// count after the lock is released.
			std::lock_guard<std::mutex> lock(g_unknownMutex);
			if (!g_unknownHits)
				g_unknownHits = new std::unordered_map<uint32_t, uint64_t>();
			hits = ++(*g_unknownHits)[chosen];
		}
		// A game that polls an unknown call must not flood the log: the full
		// report once per number, then only the running count.
		if (hits == 1)
		{
			Log::WarningPrintf("[Syscall TODO] encoded=0x%x v1=0x%x v0=0x%x a0=0x%x a1=0x%x a2=0x%x a3=0x%x pc=0x%x\n", encoded,
				w(GPR_V1), w(GPR_V0), w(GPR_A0), w(GPR_A1), w(GPR_A2), w(GPR_A3), ctx->pc);
			Log::WarningPrintf("Warning: Unimplemented KW2 syscall called. PC=0x%x, RA=0x%x, Encoded=0x%x, v0=0x%x, v1=0x%x, "
				"Chosen=0x%x\n",
				ctx->pc, w(GPR_RA), encoded, w(GPR_V0), w(GPR_V1), chosen);
			Log::WarningPrintf("  Args: $a0=0x%x, $a1=0x%x, $a2=0x%x, $a3=0x%x\n", w(GPR_A0), w(GPR_A1), w(GPR_A2),
				w(GPR_A3));
		}
		// This line appears at hits 1, 5000, 10000 and so on, counted separately for each number.
		if (hits == 1 || hits % 5000 == 0)
			Log::WarningPrintf("  -> Unknown syscallId=0x%x hits=%llu\n", chosen, static_cast<unsigned long long>(hits));
		// The call did nothing: say so rather than report success.
		ctx->setResult(-1);
	}

	uint8_t* resolveGuestBlock(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t size, uint32_t alignment)
	{
		return kw2_stubs::guestBlockPtr(rdram, eeRuntime::scratchpad(runtime), address, size, alignment);
	}
} // namespace kw2_syscalls
