#pragma once
// The guest kernel's system calls: dispatch by number, the SetSyscall
// overrides, the report of unknown numbers, and the handlers themselves.

#include "runtime/sdk/GuestMemoryAccess.h"

#include <cstdint>
#include <span>

struct R5900Context;
class KW2Runtime;

#define KW2_SYSCALL_HANDLER(name) void name(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)

namespace kw2_syscalls
{
	using Handler = void (*)(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

	struct SyscallEntry
	{
		int32_t number;
		Handler handler;
	};

	// The number table, sorted by number; negative numbers are keys of their own.
	std::span<const SyscallEntry> syscallTable();
	Handler findSyscallHandler(int32_t number);

	// The number is the guest word; negative numbers are keys of their own.
	bool dispatchSyscall(uint32_t number, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
	bool dispatchSyscallOverride(int32_t number, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
	void reportUnimplementedSyscall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t encoded);

	// Runs the thread's exit handlers, then ends it; never returns.
	[[noreturn]] void exitThreadWithHandlers(int32_t threadId, R5900Context* ctx, KW2Runtime* runtime, bool deleteThread);
	// Blocks the calling thread until the next vblank; never returns.
	[[noreturn]] void waitVsyncThen(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, int32_t resultValue);

	// The block rule lives with the address translation.
	using kw2_stubs::GuestBlock;
	using kw2_stubs::GuestRegion;
	using kw2_stubs::locateGuestBlock;

	// Resolves a parameter or status block of `size` bytes: the scratchpad
	// windows and the RDRAM windows, whole block inside; null otherwise.
	uint8_t* resolveGuestBlock(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t size, uint32_t alignment);

	// Thread calls.
	KW2_SYSCALL_HANDLER(CreateThread);
	KW2_SYSCALL_HANDLER(DeleteThread);
	KW2_SYSCALL_HANDLER(StartThread);
	KW2_SYSCALL_HANDLER(ExitThread);
	KW2_SYSCALL_HANDLER(ExitDeleteThread);
	KW2_SYSCALL_HANDLER(TerminateThread);
	KW2_SYSCALL_HANDLER(SuspendThread);
	KW2_SYSCALL_HANDLER(ResumeThread);
	KW2_SYSCALL_HANDLER(GetThreadId);
	KW2_SYSCALL_HANDLER(ReferThreadStatus);
	KW2_SYSCALL_HANDLER(iReferThreadStatus);
	KW2_SYSCALL_HANDLER(SleepThread);
	KW2_SYSCALL_HANDLER(WakeupThread);
	KW2_SYSCALL_HANDLER(iWakeupThread);
	KW2_SYSCALL_HANDLER(CancelWakeupThread);
	KW2_SYSCALL_HANDLER(iCancelWakeupThread);
	KW2_SYSCALL_HANDLER(ChangeThreadPriority);
	KW2_SYSCALL_HANDLER(iChangeThreadPriority);
	KW2_SYSCALL_HANDLER(RotateThreadReadyQueue);
	KW2_SYSCALL_HANDLER(iRotateThreadReadyQueue);
	KW2_SYSCALL_HANDLER(ReleaseWaitThread);
	KW2_SYSCALL_HANDLER(iReleaseWaitThread);

	// Semaphores and event flags.
	KW2_SYSCALL_HANDLER(CreateSema);
	KW2_SYSCALL_HANDLER(DeleteSema);
	KW2_SYSCALL_HANDLER(iDeleteSema);
	KW2_SYSCALL_HANDLER(SignalSema);
	KW2_SYSCALL_HANDLER(iSignalSema);
	KW2_SYSCALL_HANDLER(WaitSema);
	KW2_SYSCALL_HANDLER(PollSema);
	KW2_SYSCALL_HANDLER(ReferSemaStatus);
	KW2_SYSCALL_HANDLER(CreateEventFlag);
	KW2_SYSCALL_HANDLER(DeleteEventFlag);
	KW2_SYSCALL_HANDLER(SetEventFlag);
	KW2_SYSCALL_HANDLER(iSetEventFlag);
	KW2_SYSCALL_HANDLER(ClearEventFlag);
	KW2_SYSCALL_HANDLER(WaitEventFlag);
	KW2_SYSCALL_HANDLER(PollEventFlag);
	KW2_SYSCALL_HANDLER(ReferEventFlagStatus);

	// Alarms, interrupt handlers, vsync flag.
	KW2_SYSCALL_HANDLER(SetAlarm);
	KW2_SYSCALL_HANDLER(CancelAlarm);
	KW2_SYSCALL_HANDLER(AddIntcHandler);
	KW2_SYSCALL_HANDLER(AddDmacHandler);
	KW2_SYSCALL_HANDLER(RemoveIntcHandler);
	KW2_SYSCALL_HANDLER(RemoveDmacHandler);
	KW2_SYSCALL_HANDLER(EnableIntc);
	KW2_SYSCALL_HANDLER(DisableIntc);
	KW2_SYSCALL_HANDLER(EnableDmac);
	KW2_SYSCALL_HANDLER(DisableDmac);
	KW2_SYSCALL_HANDLER(EnableIntcHandler);
	KW2_SYSCALL_HANDLER(DisableIntcHandler);
	KW2_SYSCALL_HANDLER(EnableDmacHandler);
	KW2_SYSCALL_HANDLER(DisableDmacHandler);
	KW2_SYSCALL_HANDLER(SetVSyncFlag);

	// Memory, set-up, configuration, TLB and GS registers.
	KW2_SYSCALL_HANDLER(GetMemorySize);
	KW2_SYSCALL_HANDLER(EndOfHeap);
	KW2_SYSCALL_HANDLER(SetupHeap);
	KW2_SYSCALL_HANDLER(SetupThread);
	KW2_SYSCALL_HANDLER(GetThreadTLS);
	KW2_SYSCALL_HANDLER(Copy);
	KW2_SYSCALL_HANDLER(GetEntryAddress);
	KW2_SYSCALL_HANDLER(FindWordInRange);
	KW2_SYSCALL_HANDLER(QueryBootMode);
	KW2_SYSCALL_HANDLER(GetOsdConfigParam);
	KW2_SYSCALL_HANDLER(SetOsdConfigParam);
	KW2_SYSCALL_HANDLER(GetOsdConfigParam2);
	KW2_SYSCALL_HANDLER(SetOsdConfigParam2);
	KW2_SYSCALL_HANDLER(GsGetIMR);
	KW2_SYSCALL_HANDLER(iGsGetIMR);
	KW2_SYSCALL_HANDLER(GsPutIMR);
	KW2_SYSCALL_HANDLER(iGsPutIMR);
	KW2_SYSCALL_HANDLER(GsSetCrt);
	KW2_SYSCALL_HANDLER(GsSetVideoMode);
	KW2_SYSCALL_HANDLER(InitTLB);
	KW2_SYSCALL_HANDLER(RegisterExitHandler);
	KW2_SYSCALL_HANDLER(SetSyscall);

	// The OSD configuration words as the kernel starts them.
	uint32_t osdConfigWord();
	uint32_t osdConfigWord2();
} // namespace kw2_syscalls
