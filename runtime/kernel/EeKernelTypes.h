#pragma once
// Records of the guest kernel: threads, waits, call frames, synchronisation
// objects, events, alarms, interrupt handlers and the published snapshot.

#include "runtime/R5900Context.h"

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

// Negative results of the kernel calls.
namespace kernelError
{
	constexpr int32_t Failure = -1;
	constexpr int32_t IllegalPriority = -403;
	constexpr int32_t IllegalMode = -405;
	constexpr int32_t IllegalThreadId = -406;
	constexpr int32_t NoSuchThread = -407;
	constexpr int32_t NoSuchSemaphore = -408;
	constexpr int32_t NoSuchEventFlag = -409;
	constexpr int32_t ThreadDormant = -413;
	constexpr int32_t ThreadNotDormant = -414;
	constexpr int32_t ThreadNotSuspended = -415;
	constexpr int32_t ThreadNotWaiting = -416;
	constexpr int32_t WaitReleased = -418;
	constexpr int32_t SemaphoreZero = -419;
	constexpr int32_t SemaphoreOverflow = -420;
	constexpr int32_t EventFlagCondition = -421;
	constexpr int32_t EventFlagMultipleWaiters = -422;
	constexpr int32_t EventFlagZeroPattern = -423;
	constexpr int32_t WaitDeleted = -425;
} // namespace kernelError

enum class EeThreadStatus : uint8_t
{
	Running = 0,
	Ready = 1,
	Waiting = 2,
	WaitingSuspended = 3,
	Suspended = 4,
	Dormant = 5,
};

enum class EeWaitKind : uint8_t
{
	None = 0,
	Sleep = 1,
	Semaphore = 2,
	EventFlag = 3,
	Vblank = 4,
	HostWait = 5,
	HostWaitAlt = 6,
};

struct EeSemaphoreWaitTarget
{
	uint32_t id = 0;
};

struct EeEventFlagWaitTarget
{
	uint32_t id = 0;
	uint32_t pattern = 0;
	uint32_t mode = 0;
	uint32_t resultAddress = 0;
};

struct EeVblankWaitTarget
{
	uint64_t targetCount = 0;
	int32_t result = 0;
};

struct EeHostWaitTarget
{
	uint32_t key = 0;
	uint64_t token = 0;
};

// Alternatives in the order of their numbers: 0 none, 1 semaphore,
// 2 event flag, 3 vblank, 4 host wait.
using EeWaitTarget = std::variant<std::monostate, EeSemaphoreWaitTarget, EeEventFlagWaitTarget,
	EeVblankWaitTarget, EeHostWaitTarget>;

using EeContinuation = std::function<void(R5900Context&)>;

struct EeWaitState
{
	EeWaitKind kind = EeWaitKind::None;
	EeWaitTarget target;
	EeContinuation continuation;
};

enum class EeCallFrameKind : uint8_t
{
	Interrupt = 0,
	Alarm = 1,
	VsyncCallback = 2,
	Callback = 3,
	SyscallOverride = 4,
	ExitHandler = 5,
	HostCall = 6,
	SifCommand = 7,
};

// Runs when the frame's guest function returns: (finished frame's context,
// the context that resumes).
using EeFrameContinuation = std::function<void(const R5900Context&, R5900Context&)>;

struct EeCallFrame
{
	EeCallFrameKind kind = EeCallFrameKind::Callback;
	uint64_t sequence = 0;
	uint64_t tag = 0;
	R5900Context context{};
	EeFrameContinuation continuation;
};

struct EeThread
{
	int32_t id = 0;
	// Unique over the process: ids are reused once a thread is deleted,
	// serials never are.
	uint64_t serial = 0;
	R5900Context baseContext{};
	uint32_t entry = 0;
	uint32_t stack = 0;
	uint32_t stackSize = 0;
	uint32_t gp = 0;
	uint32_t attribute = 0;
	uint32_t option = 0;
	uint32_t startArgument = 0;
	int32_t initialPriority = 0;
	int32_t currentPriority = 0;
	EeThreadStatus status = EeThreadStatus::Dormant;
	uint32_t suspendCount = 0;
	uint32_t wakeupCount = 0;
	uint8_t ownsStack = 0;
	EeWaitState waitState;
	EeContinuation resumeContinuation;
	std::vector<EeCallFrame> callFrames;

	R5900Context& currentContext() { return callFrames.empty() ? baseContext : callFrames.back().context; }
	const R5900Context& currentContext() const
	{
		return callFrames.empty() ? baseContext : callFrames.back().context;
	}
};

// Parameters of createThread, as the CreateThread call reads them.
struct EeThreadParams
{
	uint32_t attribute = 0;
	uint32_t entry = 0;
	uint32_t stack = 0;
	uint32_t stackSize = 0;
	uint32_t gp = 0;
	int32_t initialPriority = 0;
	uint32_t option = 0;
};

struct EeSemaphore
{
	int32_t id = 0;
	int32_t count = 0;
	int32_t maxCount = 0;
	int32_t initialCount = 0;
	uint32_t attribute = 0;
	uint32_t option = 0;
	std::vector<int32_t> waiters;
};

struct EeEventFlag
{
	int32_t id = 0;
	uint32_t attribute = 0;
	uint32_t option = 0;
	uint32_t initialBits = 0;
	uint32_t bits = 0;
	std::vector<int32_t> waiters;
};

// Event-flag wait modes.
namespace eventFlagMode
{
	constexpr uint32_t Or = 0x01;
	constexpr uint32_t ClearPattern = 0x10;
	constexpr uint32_t ClearAll = 0x20;
	constexpr uint32_t Allowed = 0x31;
} // namespace eventFlagMode

enum class EeEventKind : uint8_t
{
	Stop = 0,
	VblankStart = 1,
	VblankEnd = 2,
	HostWork = 3,
	HostWaitDone = 4,
	AlarmExpiry = 5,
};

// The two kinds of host work other threads post for the game thread.
constexpr uint32_t EeHostWorkIop = 0x494F5000;
constexpr uint32_t EeHostWorkVif1 = 0x56494631;

struct EeEvent
{
	EeEventKind kind = EeEventKind::Stop;
	uint8_t reserved[3] = {};
	uint32_t a = 0;
	uint64_t b = 0;
};
static_assert(sizeof(EeEvent) == 16);

struct EeTimedEvent
{
	uint64_t dueCycle = 0;
	int64_t dueWallNs = 0;
	EeEvent event;
	uint64_t sequence = 0;
};

struct EeAlarm
{
	int32_t id = 0;
	uint16_t ticks = 0;
	uint32_t handler = 0;
	uint32_t argument = 0;
	uint32_t gp = 0;
	uint32_t sp = 0;
};

enum class EeHandlerKind : uint8_t
{
	Intc = 0,
	Dmac = 1,
};

struct EeInterruptHandler
{
	int32_t id = 0;
	uint32_t cause = 0;
	uint32_t handler = 0;
	uint32_t argument = 0;
	uint32_t gp = 0;
	uint32_t sp = 0;
	uint8_t enabled = 1;
	int32_t order = 0;
};

// INTC causes the kernel raises itself.
namespace intcCause
{
	constexpr uint32_t VblankStart = 2;
	constexpr uint32_t VblankEnd = 3;
	constexpr uint32_t Timer0 = 9;
} // namespace intcCause

struct EeThreadRow
{
	int32_t id;
	uint32_t pc;
	uint32_t ra;
	uint32_t sp;
	uint32_t gp;
	uint32_t entry;
	uint32_t stack;
	uint32_t stackSize;
	uint32_t createGp;
	int32_t initialPriority;
	int32_t currentPriority;
	uint8_t status;
	uint8_t waitKind;
	uint8_t reserved[2];
	uint32_t waitId;
	uint32_t suspendCount;
	uint32_t wakeupCount;
	uint32_t frameCount;
};
static_assert(sizeof(EeThreadRow) == 64);

struct EeSemaphoreRow
{
	int32_t id;
	int32_t count;
	int32_t maxCount;
	int32_t waiters;
};
static_assert(sizeof(EeSemaphoreRow) == 16);

struct EeEventFlagRow
{
	int32_t id;
	uint32_t bits;
	uint32_t initialBits;
	uint32_t attribute;
	int32_t waiters;
};
static_assert(sizeof(EeEventFlagRow) == 20);

struct EeSchedulerStats
{
	uint64_t sequence = 0;
	uint64_t cycle = 0;
	uint64_t sliceEnd = 0;
	uint64_t nextDueCycle = 0;
	int32_t currentThreadId = 0;
	std::vector<EeThreadRow> threads;
	std::vector<EeSemaphoreRow> semaphores;
	std::vector<EeEventFlagRow> eventFlags;
};

struct EeSchedTraceEntry
{
	char kind;
	uint8_t reserved[3];
	int32_t threadId;
	uint32_t depth;
	uint32_t pc;
	uint32_t ra;
	uint32_t sp;
};
static_assert(sizeof(EeSchedTraceEntry) == 24);

// Thrown to unwind translated code and handlers back into the scheduler
// loop after a thread switch or a blocking call. Deliberately not a
// std::exception, so that handlers catching those let it pass.
struct EeDispatcherTransfer
{
};
