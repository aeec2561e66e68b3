// Thread, semaphore, event-flag, alarm, interrupt-handler and vsync-flag
// calls: guest registers and parameter blocks in, scheduler operations, v0 out.

#include "common/ByteOrder.h"
#include "runtime/R5900Context.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelSyscalls.h"

#include <cstring>
#include <stdexcept>

namespace
{
	// Reads the low 32 bits of the argument register i places after a0; callers cast to int32_t
	// where the value is signed.
	uint32_t arg(const R5900Context* ctx, uint32_t i) { return ctx->r[GPR_A0 + i].u32[0]; }


	// The caller must have resolved a block that holds offset + 4 bytes, as nothing is checked
	// here.
	void writeWord(uint8_t* block, uint32_t offset, uint32_t value) { std::memcpy(block + offset, &value, 4); }

	// Binds the calling thread, starting the kernel on the first call.
	EeScheduler* bind(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// A null scheduler is passed on to the caller, which has to test it before use; most calls
		// here answer -1 in that case.
		EeScheduler* s = eeRuntime::scheduler(runtime);
		if (s)
			s->bindCallingThread(ctx, rdram);
		return s;
	}

	void reschedule(EeScheduler* s, bool interruptContext) { s->rescheduleIfNeeded(interruptContext); }

	// The range [stack, stack + size) lies inside one region.
	bool stackInOneRegion(uint32_t stack, uint32_t size)
	{
		// Checking the whole range, not just its start, refuses a stack that begins in one region
		// and runs out of it.
		return kw2_syscalls::locateGuestBlock(stack, size).region != kw2_syscalls::GuestRegion::None;
	}

	constexpr uint32_t statusCode(EeThreadStatus status)
	{
		// The waiting and suspended codes are bits: 4 and 8 combine to 12 for a thread that is
		// both. A status not listed, such as Dormant, reports 16.
		switch (status)
		{
		case EeThreadStatus::Running: return 1;
		case EeThreadStatus::Ready: return 2;
		case EeThreadStatus::Waiting: return 4;
		case EeThreadStatus::WaitingSuspended: return 12;
		case EeThreadStatus::Suspended: return 8;
		default: return 16;
		}
	}

	constexpr uint32_t waitType(EeWaitKind kind)
	{
		// Both host waits share code 5, so the guest cannot tell them apart. The return after the
		// switch covers a value outside the listed kinds.
		switch (kind)
		{
		case EeWaitKind::None: return 0;
		case EeWaitKind::Sleep: return 1;
		case EeWaitKind::Semaphore: return 2;
		case EeWaitKind::EventFlag: return 3;
		case EeWaitKind::Vblank: return 4;
		case EeWaitKind::HostWait:
		case EeWaitKind::HostWaitAlt: return 5;
		}
		return 0;
	}

	// Fills a 48-byte status block of twelve words. The thread is looked up before the block is
	// resolved, so a bad id is reported as NoSuchThread even when the block address is bad too.
	void referThreadStatus(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		// Id 0 stands for the calling thread, which is why bind has to come first.
		const int32_t id = arg(ctx, 0) == 0 ? s->currentThreadId() : static_cast<int32_t>(arg(ctx, 0));
		const EeThread* t = s->findThread(id);
		if (!t)
			return ctx->setResult(kernelError::NoSuchThread);
		uint8_t* block = kw2_syscalls::resolveGuestBlock(rdram, runtime, arg(ctx, 1), 48, 4);
		if (!block)
			return ctx->setResult(-1);
		std::memset(block, 0, 48);
		writeWord(block, 0, statusCode(t->status));
		writeWord(block, 4, t->entry);
		writeWord(block, 8, t->stack);
		writeWord(block, 12, t->stackSize);
		writeWord(block, 16, t->gp);
		writeWord(block, 20, static_cast<uint32_t>(t->initialPriority));
		writeWord(block, 24, static_cast<uint32_t>(t->currentPriority));
		writeWord(block, 28, t->attribute);
		writeWord(block, 32, t->option);
		writeWord(block, 36, waitType(t->waitState.kind));
		// The target must be read as the type that matches the wait kind, since std::get throws on
		// any other alternative. Waits on neither a semaphore nor an event flag report id 0.
		uint32_t waitId = 0;
		if (t->waitState.kind == EeWaitKind::Semaphore)
			waitId = std::get<EeSemaphoreWaitTarget>(t->waitState.target).id;
		else if (t->waitState.kind == EeWaitKind::EventFlag)
			waitId = std::get<EeEventFlagWaitTarget>(t->waitState.target).id;
		writeWord(block, 40, waitId);
		writeWord(block, 44, t->wakeupCount);
		ctx->setResult(0);
	}

	// The checks WaitEventFlag and PollEventFlag share; false when v0 holds the error.
	bool eventFlagWaitChecks(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, EeScheduler*& s)
	{
		const uint32_t pattern = arg(ctx, 1);
		const uint32_t mode = arg(ctx, 2);
		// The order of the checks decides which error the guest sees: a bad mode with a zero
		// pattern gives IllegalMode, and both of these are reported before the flag id is looked
		// at.
		if (mode & ~eventFlagMode::Allowed)
			return ctx->setResult(kernelError::IllegalMode), false;
		if (pattern == 0)
			return ctx->setResult(kernelError::EventFlagZeroPattern), false;
		s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1), false;
		const EeEventFlag* f = s->findEventFlag(static_cast<int32_t>(arg(ctx, 0)));
		if (!f)
			return ctx->setResult(kernelError::NoSuchEventFlag), false;
		// Attribute bit 2 permits several waiters. Without it, one thread already queued makes a
		// second wait, and also a poll, fail.
		if (!(f->attribute & 2) && !f->waiters.empty())
			return ctx->setResult(kernelError::EventFlagMultipleWaiters), false;
		// A zero result address means that the caller does not want the bits. Any other address
		// must resolve now, so that a wait never starts with a place for its result that cannot be
		// written.
		if (arg(ctx, 3) != 0 && !kw2_syscalls::resolveGuestBlock(rdram, runtime, arg(ctx, 3), 4, 4))
			return ctx->setResult(-1), false;
		return true;
	}

	// Shared by the Intc and Dmac forms, which differ only in kind. The caller's gp and sp are
	// read at registration and handed over with the handler, and any nonzero a2 counts as true.
	void addHandlerCall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, EeHandlerKind kind)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		ctx->setResult(s->addHandler(kind, arg(ctx, 0), arg(ctx, 1), arg(ctx, 2) != 0, arg(ctx, 3),
			ctx->r[GPR_GP].u32[0], ctx->r[GPR_SP].u32[0]));
	}

	// Runs op on the bound scheduler and puts its return value in v0, or -1 without a scheduler.
	// Since op is a plain function pointer, the lambdas passed in cannot capture and must take
	// their arguments from the context.
	void simpleCall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, int32_t (*op)(EeScheduler&, R5900Context*))
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		ctx->setResult(s ? op(*s, ctx) : -1);
	}

	// The same for a call that may switch threads, with the reschedule after it.
	void reschedulingCall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, bool interruptContext,
		int32_t (*op)(EeScheduler&, R5900Context*))
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		// The result goes into v0 before the reschedule, because that step may switch to another
		// thread and this thread's context has to be complete by then.
		ctx->setResult(op(*s, ctx));
		reschedule(s, interruptContext);
	}
} // namespace

namespace kw2_syscalls
{
	// -----------------------------------------------------------------------
	// Threads

	void CreateThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t address = arg(ctx, 0);
		if (address == 0 || !rdram || address % 4 != 0)
			return ctx->setResult(-1);
		// The block is nine words long; those at offsets 0 and 24 are not read.
		const uint8_t* block = resolveGuestBlock(rdram, runtime, address, 36, 4);
		if (!block)
			return ctx->setResult(-1);
		EeThreadParams p;
		p.entry = ByteOrder::ReadLE32(block + 4);
		p.stack = ByteOrder::ReadLE32(block + 8);
		// Read as signed so that a size of 0x80000000 or more turns negative and is refused below.
		const int32_t stackSize = static_cast<int32_t>(ByteOrder::ReadLE32(block + 12));
		p.gp = ByteOrder::ReadLE32(block + 16);
		p.initialPriority = static_cast<int32_t>(ByteOrder::ReadLE32(block + 20));
		p.attribute = ByteOrder::ReadLE32(block + 28);
		p.option = ByteOrder::ReadLE32(block + 32);
		if (stackSize < 0)
			return ctx->setResult(-1);
		// Neither a stack nor a size to allocate one: the thread would run on
		// its starter's stack and overwrite the starter's frames.
		if (p.stack == 0 && stackSize == 0)
			return ctx->setResult(-1);
		p.stackSize = static_cast<uint32_t>(stackSize);
		// A zero stack with a nonzero size passes, because StartThread allocates that stack later.
		if (p.stack != 0 && !stackInOneRegion(p.stack, p.stackSize))
			return ctx->setResult(-1);
		// Binding comes after all parameter checks, so a bad block fails without starting the
		// kernel.
		EeScheduler* s = bind(rdram, ctx, runtime);
		ctx->setResult(s ? s->createThread(p) : -1);
	}

	// Deletes the thread in the scheduler first and then releases what the runtime holds for it.
	// The scheduler hands back a stack address through the second argument when there is one to
	// free; 0 means there is none.
	void DeleteThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		const int32_t id = static_cast<int32_t>(arg(ctx, 0));
		uint32_t stack = 0;
		const int32_t result = s->deleteThread(id, stack);
		// A failed delete leaves the thread's exit handlers registered.
		if (result == 0)
			eeRuntime::clearExitHandlers(runtime, id);
		if (stack)
			eeRuntime::guestFree(runtime, stack);
		ctx->setResult(result);
	}

	// Checks the thread's existence, its dormant state and its entry point before allocating, so a
	// start refused for one of these reasons has no stack to give back.
	void StartThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		EeThread* t = s->findThread(static_cast<int32_t>(arg(ctx, 0)));
		if (!t)
			return ctx->setResult(kernelError::NoSuchThread);
		if (t->status != EeThreadStatus::Dormant)
			return ctx->setResult(kernelError::ThreadNotDormant);
		// The entry address is not checked by CreateThread, so an address without a function is
		// first refused here.
		if (!eeRuntime::hasFunction(runtime, t->entry))
			return ctx->setResult(-1);
		// A thread created with only a size, say stack 0 and size 4096, gets its 4096 bytes here.
		// Storing the address makes a later start skip this branch for as long as the field stays
		// nonzero.
		if (t->stack == 0 && t->stackSize != 0)
		{
			const uint32_t stack = eeRuntime::guestMalloc(runtime, t->stackSize, 16);
			if (stack == 0)
				return ctx->setResult(-1);
			t->stack = stack;
			// Marks the stack as allocated by the runtime, in contrast to one the guest supplied
			// in its parameter block.
			t->ownsStack = 1;
		}
		ctx->setResult(s->startThread(t->id, arg(ctx, 1), *ctx, false));
		reschedule(s, false);
	}

	// Does not return to the caller once a scheduler exists, because exitThreadWithHandlers is
	// noreturn. Without one it returns and leaves v0 as it was.
	void ExitThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return;
		exitThreadWithHandlers(s->currentThreadId(), ctx, runtime, false);
	}

	// Follows the same path as ExitThread, but the true flag travels through the exit handlers to
	// the final exit, which then also deletes the thread.
	void ExitDeleteThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return;
		exitThreadWithHandlers(s->currentThreadId(), ctx, runtime, true);
	}

	// The stack is freed here rather than in the scheduler, which only reports the address. The
	// free depends on that address alone, not on the result code.
	void TerminateThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		uint32_t stack = 0;
		const int32_t result = s->terminateThread(static_cast<int32_t>(arg(ctx, 0)), stack);
		if (stack)
			eeRuntime::guestFree(runtime, stack);
		ctx->setResult(result);
	}

	void SuspendThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.suspendThread(static_cast<int32_t>(arg(c, 0)), false); });
	}

	void ResumeThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.resumeThread(static_cast<int32_t>(arg(c, 0))); });
	}

	// The calling thread is bound before the lambda runs, so the current id is that of the caller.
	void GetThreadId(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context*) { return s.currentThreadId(); });
	}

	void ReferThreadStatus(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		referThreadStatus(rdram, ctx, runtime);
	}

	// Identical to ReferThreadStatus: the query changes no scheduling state here, so the interrupt
	// form needs no separate flag.
	void iReferThreadStatus(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		referThreadStatus(rdram, ctx, runtime);
	}

	void SleepThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		s->sleepCurrentThread();
		// The register is 128 bits wide, so both halves are cleared when the sleep call returns
		// here.
		ctx->r[GPR_V0].u64[0] = 0;
		ctx->r[GPR_V0].u64[1] = 0;
	}

	void WakeupThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.wakeupThread(static_cast<int32_t>(arg(c, 0)), false); });
	}

	// The interrupt form differs from WakeupThread in two places that must agree: the flag given
	// to the scheduler operation and the one given to the reschedule. The other pairs built this
	// way follow the same rule.
	void iWakeupThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, true,
			[](EeScheduler& s, R5900Context* c) { return s.wakeupThread(static_cast<int32_t>(arg(c, 0)), true); });
	}

	void CancelWakeupThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.cancelWakeup(static_cast<int32_t>(arg(c, 0))); });
	}

	void iCancelWakeupThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Id 0 is refused here, while CancelWakeupThread passes it on to the scheduler.
		if (arg(ctx, 0) == 0)
			return ctx->setResult(kernelError::IllegalThreadId);
		CancelWakeupThread(rdram, ctx, runtime);
	}

	void ChangeThreadPriority(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		// Required by the signature of changePriority. What it stores here is dropped, and v0
		// receives the function's return value instead.
		int32_t old = 0;
		ctx->setResult(s->changePriority(static_cast<int32_t>(arg(ctx, 0)), static_cast<int32_t>(arg(ctx, 1)), false, old));
		reschedule(s, false);
	}

	void iChangeThreadPriority(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		int32_t old = 0;
		// Both the operation and the reschedule below are told that this is the interrupt form.
		ctx->setResult(s->changePriority(static_cast<int32_t>(arg(ctx, 0)), static_cast<int32_t>(arg(ctx, 1)), true, old));
		reschedule(s, true);
	}

	void RotateThreadReadyQueue(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.rotateReadyQueue(static_cast<int32_t>(arg(c, 0))); });
	}

	// The scheduler operation takes no interrupt flag, so only the reschedule differs from
	// RotateThreadReadyQueue.
	void iRotateThreadReadyQueue(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, true,
			[](EeScheduler& s, R5900Context* c) { return s.rotateReadyQueue(static_cast<int32_t>(arg(c, 0))); });
	}

	// The id in a0 is passed on as it is; no check for 0 or for the caller's own id is made at
	// this level.
	void ReleaseWaitThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.releaseWaitThread(static_cast<int32_t>(arg(c, 0)), false); });
	}

	void iReleaseWaitThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, true,
			[](EeScheduler& s, R5900Context* c) { return s.releaseWaitThread(static_cast<int32_t>(arg(c, 0)), true); });
	}

	// -----------------------------------------------------------------------
	// Semaphores

	void CreateSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t address = arg(ctx, 0);
		// Address 0 is turned into a null block without being resolved, so it shares the -1 path
		// with an address that does not resolve.
		const uint8_t* block = address ? resolveGuestBlock(rdram, runtime, address, 24, 4) : nullptr;
		if (!block)
			return ctx->setResult(-1);
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		// The word at offset 8 is passed before the word at offset 4. These are the places where
		// ReferSemaStatus reports the initial and the maximum count, so swapping them would
		// exchange the two. Offsets 0 and 12 are not read.
		ctx->setResult(s->createSema(static_cast<int32_t>(ByteOrder::ReadLE32(block + 8)), static_cast<int32_t>(ByteOrder::ReadLE32(block + 4)),
			ByteOrder::ReadLE32(block + 16), ByteOrder::ReadLE32(block + 20)));
	}

	void DeleteSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.deleteSema(static_cast<int32_t>(arg(c, 0)), false); });
	}

	void iDeleteSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, true,
			[](EeScheduler& s, R5900Context* c) { return s.deleteSema(static_cast<int32_t>(arg(c, 0)), true); });
	}

	void SignalSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.signalSema(static_cast<int32_t>(arg(c, 0)), false); });
	}

	void iSignalSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, true,
			[](EeScheduler& s, R5900Context* c) { return s.signalSema(static_cast<int32_t>(arg(c, 0)), true); });
	}

	// Only the missing scheduler is reported through v0 here. This function does not write the
	// outcome of the wait itself, so code added after the call must not assume that a result is
	// already set.
	void WaitSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		s->waitSema(static_cast<int32_t>(arg(ctx, 0)));
	}

	// Uses the form without a reschedule, since a poll answers at once and does not block the
	// caller.
	void PollSema(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.pollSema(static_cast<int32_t>(arg(c, 0))); });
	}

	void ReferSemaStatus(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		// The semaphore is looked up before the block, so an unknown id wins over a bad address.
		const EeSemaphore* sema = s->findSema(static_cast<int32_t>(arg(ctx, 0)));
		if (!sema)
			return ctx->setResult(kernelError::NoSuchSemaphore);
		uint8_t* block = resolveGuestBlock(rdram, runtime, arg(ctx, 1), 24, 4);
		if (!block)
			return ctx->setResult(-1);
		writeWord(block, 0, static_cast<uint32_t>(sema->count));
		writeWord(block, 4, static_cast<uint32_t>(sema->maxCount));
		writeWord(block, 8, static_cast<uint32_t>(sema->initialCount));
		// The number of waiters is taken from the queue at the time of the call. The six words
		// fill the 24 bytes exactly.
		writeWord(block, 12, static_cast<uint32_t>(sema->waiters.size()));
		writeWord(block, 16, sema->attribute);
		writeWord(block, 20, sema->option);
		ctx->setResult(0);
	}

	// -----------------------------------------------------------------------
	// Event flags

	void CreateEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t address = arg(ctx, 0);
		const uint8_t* block = address ? resolveGuestBlock(rdram, runtime, address, 12, 4) : nullptr;
		if (!block)
			return ctx->setResult(-1);
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		// The guest block holds attribute, option and initial bits in that order, as
		// ReferEventFlagStatus writes them back, but the scheduler takes the bits first.
		ctx->setResult(s->createEventFlag(ByteOrder::ReadLE32(block + 8), ByteOrder::ReadLE32(block + 0), ByteOrder::ReadLE32(block + 4)));
	}

	void DeleteEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.deleteEventFlag(static_cast<int32_t>(arg(c, 0)), false); });
	}

	// The bits in a1 are passed on unchanged. The reschedule that follows lets a thread whose wait
	// is now met take over.
	void SetEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, false,
			[](EeScheduler& s, R5900Context* c) { return s.setEventFlag(static_cast<int32_t>(arg(c, 0)), arg(c, 1), false); });
	}

	void iSetEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		reschedulingCall(rdram, ctx, runtime, true,
			[](EeScheduler& s, R5900Context* c) { return s.setEventFlag(static_cast<int32_t>(arg(c, 0)), arg(c, 1), true); });
	}

	// Passes a1 as the guest gave it, without inverting it. No reschedule follows, unlike
	// SetEventFlag.
	void ClearEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.clearEventFlag(static_cast<int32_t>(arg(c, 0)), arg(c, 1));
		});
	}

	void WaitEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Filled in by the checks; it is valid only when they return true.
		EeScheduler* s = nullptr;
		if (!eventFlagWaitChecks(rdram, ctx, runtime, s))
			return;
		// The result address goes to the scheduler along with the pattern and mode, whereas
		// PollEventFlag writes the bits itself.
		s->waitEventFlag(static_cast<int32_t>(arg(ctx, 0)), arg(ctx, 1), arg(ctx, 2), arg(ctx, 3));
	}

	// Runs the same checks as a wait, so a poll can also fail because another thread is already
	// queued on the flag.
	void PollEventFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = nullptr;
		if (!eventFlagWaitChecks(rdram, ctx, runtime, s))
			return;
		uint32_t bits = 0;
		const int32_t result = s->pollEventFlag(static_cast<int32_t>(arg(ctx, 0)), arg(ctx, 1), arg(ctx, 2), bits);
		// The guest word is written only on success, so a failed poll leaves its old contents
		// alone. The address is resolved again because the shared checks test it but do not return
		// the pointer.
		if (result == 0 && arg(ctx, 3) != 0)
		{
			if (uint8_t* out = resolveGuestBlock(rdram, runtime, arg(ctx, 3), 4, 4))
				writeWord(out, 0, bits);
		}
		ctx->setResult(result);
	}

	void ReferEventFlagStatus(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		const EeEventFlag* f = s->findEventFlag(static_cast<int32_t>(arg(ctx, 0)));
		if (!f)
			return ctx->setResult(kernelError::NoSuchEventFlag);
		uint8_t* block = resolveGuestBlock(rdram, runtime, arg(ctx, 1), 28, 4);
		if (!block)
			return ctx->setResult(-1);
		writeWord(block, 0, f->attribute);
		writeWord(block, 4, f->option);
		writeWord(block, 8, f->initialBits);
		writeWord(block, 12, f->bits);
		writeWord(block, 16, static_cast<uint32_t>(f->waiters.size()));
		// The last two of the seven words have no source in the flag and read as 0. Writing them
		// keeps stale guest memory out of the block.
		writeWord(block, 20, 0);
		writeWord(block, 24, 0);
		ctx->setResult(0);
	}

	// -----------------------------------------------------------------------
	// Alarms, interrupt handlers and the vsync flag

	void SetAlarm(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// The first argument is cut to 16 bits, so 0x10005 is passed as 5. The caller's gp and sp
		// go along with the other two arguments.
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.setAlarm(static_cast<uint16_t>(arg(c, 0)), arg(c, 1), arg(c, 2), c->r[GPR_GP].u32[0],
				c->r[GPR_SP].u32[0]);
		});
	}

	void CancelAlarm(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.cancelAlarm(static_cast<int32_t>(arg(c, 0))); });
	}

	void AddIntcHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		addHandlerCall(rdram, ctx, runtime, EeHandlerKind::Intc);
	}

	void AddDmacHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		addHandlerCall(rdram, ctx, runtime, EeHandlerKind::Dmac);
	}

	// The handler is named by a0 and by the signed id in a1, within the Intc kind.
	void RemoveIntcHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.removeHandler(EeHandlerKind::Intc, arg(c, 0), static_cast<int32_t>(arg(c, 1)));
		});
	}

	void RemoveDmacHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.removeHandler(EeHandlerKind::Dmac, arg(c, 0), static_cast<int32_t>(arg(c, 1)));
		});
	}

	// Works on the value in a0 through setHandlerEnabled, whereas EnableIntcHandler addresses a
	// single handler by the id in a1.
	void EnableIntc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.setHandlerEnabled(EeHandlerKind::Intc, arg(c, 0), true); });
	}

	void DisableIntc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.setHandlerEnabled(EeHandlerKind::Intc, arg(c, 0), false); });
	}

	void EnableDmac(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.setHandlerEnabled(EeHandlerKind::Dmac, arg(c, 0), true); });
	}

	void DisableDmac(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime,
			[](EeScheduler& s, R5900Context* c) { return s.setHandlerEnabled(EeHandlerKind::Dmac, arg(c, 0), false); });
	}

	// The handler id is in a1, the same register as in RemoveIntcHandler; a0 is not used.
	void EnableIntcHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.setHandlerActive(EeHandlerKind::Intc, static_cast<int32_t>(arg(c, 1)), true);
		});
	}

	void DisableIntcHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.setHandlerActive(EeHandlerKind::Intc, static_cast<int32_t>(arg(c, 1)), false);
		});
	}

	// Ids are looked up under the Dmac kind, so the kind must match the call that added the
	// handler.
	void EnableDmacHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.setHandlerActive(EeHandlerKind::Dmac, static_cast<int32_t>(arg(c, 1)), true);
		});
	}

	void DisableDmacHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		simpleCall(rdram, ctx, runtime, [](EeScheduler& s, R5900Context* c) {
			return s.setHandlerActive(EeHandlerKind::Dmac, static_cast<int32_t>(arg(c, 1)), false);
		});
	}

	// Either address may be 0 to leave that output out. Both are checked before either is stored,
	// so a bad second address leaves the earlier pair in force. The flag needs 4 bytes and the
	// count 8.
	void SetVSyncFlag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t flag = arg(ctx, 0);
		const uint32_t count = arg(ctx, 1);
		if (flag != 0 && !resolveGuestBlock(rdram, runtime, flag, 4, 4))
			return ctx->setResult(-1);
		if (count != 0 && !resolveGuestBlock(rdram, runtime, count, 8, 8))
			return ctx->setResult(-1);
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			return ctx->setResult(-1);
		s->setVsyncFlagAddresses(flag, count);
		ctx->setResult(0);
	}

	// -----------------------------------------------------------------------
	// Exit and vsync waits

	[[noreturn]] void exitThreadWithHandlers(int32_t threadId, R5900Context* ctx, KW2Runtime* runtime, bool deleteThread)
	{
		// Fetches the scheduler without binding, since no rdram pointer is available here. A
		// missing one has to throw, as a noreturn function cannot hand back an error.
		EeScheduler* s = eeRuntime::scheduler(runtime);
		if (!s)
			throw std::runtime_error("thread exit without a guest kernel");
		std::vector<EeCallFrame> frames;
		for (const auto& [function, argument] : eeRuntime::takeExitHandlers(runtime, threadId))
		{
			// Tested before an invocation stack is acquired, so a skipped handler does not use one
			// up.
			if (function == 0 || !eeRuntime::hasFunction(runtime, function))
				continue;
			EeCallFrame frame;
			frame.kind = EeCallFrameKind::ExitHandler;
			// Starts from a copy of the exiting thread's registers, so the handler inherits values
			// such as gp; only pc, a0, sp and ra are replaced below.
			frame.context = *ctx;
			frame.context.pc = function;
			// 32-bit values are sign-extended into the 64-bit register, as the R5900 keeps them:
			// 0x80001000 becomes 0xFFFFFFFF80001000.
			frame.context.r[GPR_A0].s64[0] = static_cast<int32_t>(argument);
			frame.context.r[GPR_A0].u64[1] = 0;
			frame.context.r[GPR_SP].s64[0] = static_cast<int32_t>(s->acquireInvocationStack());
			// Replaces the return address copied from the exiting thread, which would otherwise
			// lead back into its code.
			frame.context.r[GPR_RA].s64[0] = 0;
			frames.push_back(std::move(frame));
		}
		// This call must not return: with no frames, the back() below would be undefined.
		if (frames.empty())
			s->exitCurrentThread(deleteThread);
		// Only the last frame carries the exit, so with three handlers the thread ends after the
		// third. The lambda copies s and deleteThread because it runs after this function's locals
		// are gone.
		frames.back().continuation = [s, deleteThread](const R5900Context&, R5900Context&) {
			s->exitCurrentThread(deleteThread);
		};
		s->callGuestNowSequence(std::move(frames));
	}

	[[noreturn]] void waitVsyncThen(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, int32_t resultValue)
	{
		EeScheduler* s = bind(rdram, ctx, runtime);
		if (!s)
			throw std::runtime_error("vsync wait without a guest kernel");
		// Passes the vblank count as it stands now, so the wait is measured from this call. The
		// result value goes along because this function never returns to set v0 itself.
		s->waitForVblank(s->vblankCount(), resultValue, {});
	}
} // namespace kw2_syscalls
