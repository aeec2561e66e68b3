#pragma once
// The one object that stands in for the console. Every translated function,
// system-call handler and SDK handler receives it as its third argument.

#include "runtime/FioFileTable.h"
#include "runtime/GSFrontEnd.h"
#include "runtime/GifArbiter.h"
#include "runtime/HostAudioBridge.h"
#include "runtime/IopCore.h"
#include "runtime/KW2IopHostAdapter.h"
#include "runtime/KW2Memory.h"
#include "runtime/R5900Context.h"
#include "runtime/RecompiledFunction.h"
#include "runtime/Rom0Device.h"
#include "runtime/RuntimeWindow.h"
#include "runtime/VuMicroInterpreter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class EeScheduler;
struct EeEvent;

// The six process-wide host paths.
struct RuntimePaths
{
	std::filesystem::path elfPath;
	std::filesystem::path elfDirectory;
	std::filesystem::path hostRoot;
	std::filesystem::path cdRoot;
	std::filesystem::path memoryCardRoot;
	std::filesystem::path cdImage;
};
const RuntimePaths& runtimePaths();

enum class GuestBranchKind : uint8_t
{
	DirectJump = 0,
	DirectCall = 1,
	IndirectJump = 2,
	IndirectCall = 3,
	Return = 4,
};

struct GuestHeapBlock
{
	uint32_t address;
	uint32_t size;
	bool free;
};

// Process-wide layout chosen by main before the heap is first used.
struct GuestMemoryLayout
{
	uint32_t heapStart = 0;
	uint32_t heapEnd = 0;
	uint32_t stackLow = 0;
	uint32_t stackHigh = 0;
};
void setGuestMemoryLayout(uint32_t heapStart, uint32_t heapEnd, uint32_t stackLow, uint32_t stackHigh);
GuestMemoryLayout guestMemoryLayout();

// Whether the IOP runs on its own host thread (decided by the first runtime).
bool iopThreaded();
void setIopThreaded(bool threaded);

// Reserved area for carved guest stacks when main sets no layout: above the
// TLS blocks (0x1f20000) and boot-mode table (0x1f30000) and below the main
// thread's stack, which grows down from 0x1fffff0.
constexpr uint32_t kDefaultStackAreaLow = 0x1f40000;
constexpr uint32_t kDefaultStackAreaTop = 0x1fc0000;

// ERET: forgets the load-link state.
void clearLoadLinkState(KW2Runtime* runtime, R5900Context* ctx);

// The copy of a context's VU0 registers into the VU0 unit before a call.
void copyContextToVu0(const R5900Context& ctx, VuMicroInterpreter& vu);

// Standard reflected CRC-32 of a whole file; false when it cannot be read.
bool elfFileCrc32(const std::string& path, uint32_t& crc);

class KW2Runtime
{
public:
	KW2Runtime();
	~KW2Runtime();
	KW2Runtime(const KW2Runtime&) = delete;
	KW2Runtime& operator=(const KW2Runtime&) = delete;

	bool initialize(const char* windowTitle);

	// The guest kernel; null only during construction and destruction.
	EeScheduler* scheduler() const { return m_scheduler.get(); }
	// The one way other host threads hand work to the guest kernel.
	void postSchedulerEvent(const EeEvent& event);

	// Exit handlers per guest thread.
	using ExitHandler = std::pair<uint32_t, uint32_t>; // (function, argument)
	void addExitHandler(int32_t threadId, uint32_t function, uint32_t argument);
	void clearExitHandlers(int32_t threadId);
	std::vector<ExitHandler> takeExitHandlers(int32_t threadId);

	// Handlers installed by SetSyscall, mirrored into the guest's table.
	void setSyscallOverride(uint8_t* rdram, int32_t number, uint32_t handler);
	bool findSyscallOverride(int32_t number, uint32_t& handler);
	void publishSyscallTable(uint8_t* rdram);

	// Host paths.
	void applyPaths(const RuntimePaths& paths);
	void setPathsFromElf(const std::string& elfPath);

	// IOP side.
	uint32_t allocIopMemory(uint32_t size, uint32_t alignment);
	bool freeIopMemory(uint32_t address);
	bool hasIopRpcServer(uint32_t serverId);
	bool isValidIopAddress(uint32_t address, uint32_t length);
	bool readIopMemory(uint32_t address, void* out, uint32_t length);
	bool writeIopMemory(uint32_t address, const void* bytes, uint32_t length);
	bool zeroIopMemory(uint32_t address, uint32_t length);
	void sifDmaToIop(uint8_t* rdram, const kw2x::iop::SifDmaEvent& transfer);
	kw2x::iop::RpcResult& callIopRpc(uint8_t* rdram, R5900Context* ctx, const kw2x::iop::RpcRequest& request,
		kw2x::iop::RpcResult& result);
	bool stopIopModule(int32_t moduleId, int32_t& result);
	void resetIop();
	int32_t dispatchToIopModuleServices(const kw2x::iop::EeRpcCallProbe& call);
	kw2x::iop::IopModuleLoadResult loadIopModule(const std::string& path, const uint8_t* args, uint32_t argLength);
	kw2x::iop::IopModuleLoadResult loadIopModuleBuffer(uint32_t guestAddress, const uint8_t* args, uint32_t argLength);

	// Executable loading.
	bool loadELF(const std::string& path);

	// Run loop.
	void run();
	bool syncCoreSubsystems();
	void accountIopCycles(uint64_t cycles);
	// Stops the guest at once (its own exit).
	void requestStop();
	bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }
	// A quit from outside (a window close, the headless time limit): the run
	// loop lets the game close the saves it is writing, up to the grace
	// below, then stops it.
	void requestQuit();
	void setSaveCloseGrace(std::chrono::milliseconds grace) { m_saveCloseGrace = grace; }
	// True when the guest ended by itself (its exit, or its kernel ran out):
	// the files it left open hold what it wrote. False after a stop from
	// outside or a failure, when an open file may hold part of a save.
	bool guestEndedItself() const { return m_guestEndedItself.load(std::memory_order_acquire); }
	// True when the game's thread ended by an exception: the run failed.
	bool gameFailed() const { return m_gameFailed.load(std::memory_order_acquire); }
	void deliverPendingDmacInterrupts(uint8_t* rdram);
	void presentGsOutput(RuntimeWindow* window, int& width, int& height);

	// Branch dispatch of translated code.
	static bool dispatchGuestBranch(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
		uint32_t source, uint32_t returnAddress, GuestBranchKind kind, const char* name);
	static void reportMissingTarget(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
		uint32_t source, GuestBranchKind kind, const char* name);

	// Memory slow paths and control-state entry points of translated code.
	static uint8_t guestRead8(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
	static uint16_t guestRead16(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
	static uint32_t guestRead32(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
	static uint64_t guestRead64(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
	static GuestReg128 guestRead128(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
	static void guestWrite8(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint8_t value);
	static void guestWrite16(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint16_t value);
	static void guestWrite32(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint32_t value);
	static void guestWrite64(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint64_t value);
	static void guestWrite128(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
		const GuestReg128& value);
	static void raiseCpuException(KW2Runtime* runtime, R5900Context* ctx, uint32_t code);
	static void raiseBreakException(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);
	static void syscall(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t code);
	static bool yieldCheck(KW2Runtime* runtime, uint32_t cycles);

	// VU0 micro-program calls.
	static void callVu0Microprogram(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t startAddress);
	static void callVu0MicroprogramRegister(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);

	// Guest heap.
	uint32_t guestMalloc(uint32_t size, uint32_t alignment);
	uint32_t guestCalloc(uint32_t count, uint32_t size, uint32_t alignment);
	uint32_t guestRealloc(uint32_t address, uint32_t size, uint32_t alignment);
	void guestFree(uint32_t address);
	void setupGuestHeap(uint32_t start, uint32_t end);
	uint32_t guestHeapBase();
	uint32_t guestHeapEnd();
	uint32_t carveGuestStack(uint32_t size, uint32_t alignment);
	// Heap placement after an executable load: [start, 0x1f00000) unless
	// SetupHeap already ran, and the stack area from stackBase.
	void placeGuestHeapAfterImage(uint32_t start);
	std::vector<GuestHeapBlock> guestHeapBlocks();
	uint32_t guestHeapHighWater();

	// Members, in this order. Guest memory first: a pointer to the runtime is
	// also a pointer to its guest memory.
	KW2Memory memory;
	GifArbiter gifArbiter;
	GSFrontEnd gsFrontEnd;
	std::unique_ptr<KW2IopHostAdapter> iopHostAdapter;
	std::unique_ptr<kw2x::iop::IopCore> iopCore;
	HostAudioBridge hostAudio;
	Rom0Device rom0;
	FioFileTable fioFiles;
	VuMicroInterpreter vu0;
	VuMicroInterpreter vu1;
	R5900Context initialContext;

private:
	std::unique_ptr<EeScheduler> m_scheduler;

public:

	std::atomic<uint32_t> publishedPc{0};
	std::atomic<uint32_t> publishedRa{0};
	std::atomic<uint32_t> publishedSp{0};
	std::atomic<uint32_t> publishedGp{0};

private:
	// Calls into the guest kernel, kept together in KW2RuntimeKernel.cpp.
	void wakeScheduler();
	bool schedulerWantsYield(uint32_t cycles);
	void runGuestKernel(uint8_t* rdram);
	uint64_t schedulerVblankCount();
	R5900Context* currentGuestContext();
	uint32_t schedulerThreadCount();
	void printSchedulerThreadDetails();

	void rebuildGuestHeap(uint32_t start, uint32_t end);
	uint32_t allocateGuestBlock(uint32_t size, uint32_t alignment);
	void mergeFreeGuestBlocks();
	void buildHeapOnDemand();
	void freeLocked(uint32_t address);
	void runHeadless();
	void runWindowed();
	bool quitRequested() const;
	void letOpenSavesClose();
	void writeHeartbeat(int64_t elapsedSeconds, uint32_t& shotCounter);
	static void gameThreadMain(KW2Runtime* runtime);

	std::mutex m_tableMutex;
	std::unordered_map<int32_t, std::vector<ExitHandler>> m_exitHandlers;
	std::unordered_map<int32_t, uint32_t> m_syscallOverrides;
	std::unordered_set<uint32_t> m_publishedTableWords;

	struct HeapState
	{
		std::mutex heapMutex;
		std::vector<GuestHeapBlock> blocks;
		uint32_t arenaStart = 0x100000;
		uint32_t highWater = 0x100000;
		uint32_t arenaEnd = 0x2000000;
		uint32_t configuredStart = 0x100000;
		bool built = false;
		std::mutex stackMutex;
		uint32_t stackLow = kDefaultStackAreaLow;
		uint32_t stackTop = kDefaultStackAreaTop;
	} m_heap;

	int32_t m_missingPolicy = 1;
	std::atomic<bool> m_missingReported{false};

	std::atomic<bool> m_stop{false};
	std::atomic<bool> m_gameThreadFinished{false};
	std::atomic<bool> m_quit{false};
	std::atomic<bool> m_guestKernelReturned{false};
	std::atomic<bool> m_guestEndedItself{false};
	std::atomic<bool> m_gameFailed{false};
	std::chrono::milliseconds m_saveCloseGrace{5000};

	uint8_t* m_boundRdram = nullptr;
	uint8_t* m_boundGsMemory = nullptr;

	std::unique_ptr<RuntimeWindow> m_window;

	friend struct KW2RuntimeAccess;
};
