#pragma once
// The VIF1 worker: VIF1 and GIF chains, VU1 programs and GIF path 2/3
// traffic off the game thread. The game thread waits at sync points before
// it touches state queued work may change; guest-visible completion (D_STAT,
// CHCR.STR, QWC, DMAC interrupts) is applied only on the game thread. The
// entry points declared in runtime/CoreServices.h (configureVif1Worker,
// vif1WorkerSync, queueVif1WorkerJob, ...) are defined here too.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class KW2Memory;
class KW2Runtime;

// Sync reason codes, as named in the statistics line.
enum Vif1SyncReason : uint32_t
{
	kSyncVu1Mem = 0,
	kSyncVifReg = 1,
	kSyncGifStat = 2,
	kSyncVifFifo = 3,
	kSyncGifSubmit = 4,
	kSyncSync = 5,
	kSyncVsync = 6,
	kSyncOther = 7,
};

struct Vif1WorkerJob
{
	enum Kind : uint8_t
	{
		kChains = 1,
		kVu1Call = 2,
		kAfterGif = 3,
	};
	std::vector<std::vector<uint8_t>> gifBuffers;
	std::vector<std::vector<uint8_t>> vif1Buffers;
	bool hasGif = false;
	bool hasVif1 = false;
	uint8_t kind = kChains;
	uint32_t byteCount = 0;
	std::function<void()> function;

	Vif1WorkerJob() = default;
	Vif1WorkerJob(Vif1WorkerJob&&) = default;
	Vif1WorkerJob& operator=(Vif1WorkerJob&&) = default;
	Vif1WorkerJob(const Vif1WorkerJob&) = delete;
	Vif1WorkerJob& operator=(const Vif1WorkerJob&) = delete;
};

void configureVif1Worker(KW2Runtime& schedulerRuntime, KW2Runtime& memoryRuntime);
// The host's choice of a threaded worker, handed over before the runtime
// starts; with none, KW2X_VIF1_THREAD decides (off when it begins with "0").
void setVif1ThreadChoice(std::optional<bool> threaded);
std::optional<bool> vif1ThreadChoice();
void enqueueVif1WorkerJob(Vif1WorkerJob&& job);
// 1 = host event, 2 = sync point, 3 = poll.
void applyVif1WorkerCompletions(uint32_t caller);
void vif1WorkerDrain();
void vif1WorkerHostEvent(KW2Runtime& runtime);
bool isVif1WorkerThreaded();
bool isOnVif1WorkerThread();
bool vif1VsyncSyncEnabled();

bool kw2Vif1Mscal(uint32_t startAddress, uint32_t top, uint32_t itop);
bool kw2Vif1Mscnt(uint32_t top, uint32_t itop);
void kw2RunAfterQueuedGif(void (*function)(void*), void* userData);

void setVif1WorkerVuControlWord(uint32_t value);
void addVif1WalkTime(uint64_t ns);
void addVif1HostGsTime(uint64_t ns);
void countVif1Mpg(bool identical);
void reportVif1WorkerStats(uint64_t milliseconds);
void setupVif1WorkerThread();

// What the tests read back.
struct Vif1WorkerCounts
{
	uint64_t submitted = 0;
	uint64_t completed = 0;
	uint64_t completionsPosted = 0;
	uint64_t completionsApplied = 0;
	uint64_t failedJobs = 0;
	uint64_t syncFallbacks = 0;
	int32_t vif1InFlight = 0;
	int32_t gifInFlight = 0;
	bool started = false;
};
Vif1WorkerCounts vif1WorkerCounts();
