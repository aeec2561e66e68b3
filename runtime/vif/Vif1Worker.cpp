/*
 * Runs queued VIF1 and GIF chains, VU1 calls and callbacks on one thread, first in, first out.
 * queueVif1WorkerJob turns the pending transfers into a job; the worker runs it, posts a
 * completion, raises the completed count and sends the scheduler an event. A host event, sync
 * point or poll then applies the posted completions to the guest's DMA registers.
 * configureVif1Worker has to come first, since it sets the runtimes and the threaded flag; while
 * that flag is off, chain and VU1 requests return false and callbacks run in place.
 */
#include "runtime/vif/Vif1Worker.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "runtime/HostThreadHook.h"
#include "runtime/GifArbiter.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeKernelServices.h"
#include "runtime/kernel/EeKernelTypes.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/QvTimeline.h"
#include "common/Log.h"
#include "common/Threading.h"

#include <cpuinfo.h>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{
	// Timeline kinds: positions in the recorder's event table.
	enum TimelineKind : uint16_t
	{
		kTlBarrierB = 3,
		kTlBarrierE = 4,
		kTlApplyB = 5,
		kTlApplyE = 6,
		kTlD1Kick = 10,
		kTlChcrBusy = 11,
		kTlChcrIdle = 12,
		kTlJobB = 15,
		kTlJobE = 16,
		kTlDonePost = 17,
	};

	constexpr const char* kReasonNames[8] = {"vu1mem", "vifreg", "gifstat", "viffifo", "gifsubmit", "sync", "vsync", "other"};
	constexpr int kWaiterSpin = 2000;
	constexpr int64_t kReportNs = 10'000'000'000LL;
	constexpr uint32_t kVif1Chcr = 0x10009000;
	constexpr uint32_t kGifChcr = 0x1000A000;

	int64_t steadyNanos()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}

	// What remains of a finished chain job: which channels it used, and so which ones
	// applyVif1WorkerCompletions has to finish.
	struct Completion
	{
		bool hasGif;
		bool hasVif1;
	};

	struct Stats
	{
		std::atomic<uint64_t> jobs{0}, bytes{0}, mpg{0}, mpgSame{0};
		std::atomic<uint64_t> walkNs{0}, dispatchNs{0}, workerNs{0}, vu1Ns{0}, hostGsNs{0};
		std::atomic<uint64_t> busyReads{0}, syncFallbacks{0};
		std::atomic<uint64_t> syncs[8] = {}, waits[8] = {}, waitNs[8] = {};
	};

	// queueLock guards the queue, stopRequested and the steps of submitted and completed;
	// completionLock guards completions. submitted and completed count jobs of every kind, while
	// posted and applied count chain jobs, so comparing the latter two shows without a lock
	// whether completions are waiting.
	struct Vif1Worker
	{
		std::atomic<bool> threaded{false};
		bool disabledBySwitch = false;
		bool statsOn = false;
		KW2Runtime* schedulerRuntime = nullptr;
		KW2Runtime* memoryRuntime = nullptr;
		std::thread thread;
		std::thread::id threadId;
		std::atomic<bool> started{false};
		uint32_t mxcsr = 0;
		std::mutex queueLock;
		std::condition_variable work;
		std::condition_variable done;
		std::deque<Vif1WorkerJob> queue;
		bool stopRequested = false;
		std::atomic<int32_t> queued{0};
		std::atomic<uint64_t> submitted{0};
		std::atomic<uint64_t> completed{0};
		std::mutex completionLock;
		std::vector<Completion> completions;
		std::atomic<uint64_t> posted{0};
		std::atomic<uint64_t> applied{0};
		std::atomic<uint64_t> failedJobs{0};
		// VIF1, GIF; changed on the game thread only, atomic for the counts' readers.
		std::atomic<int32_t> inFlight[2] = {0, 0};
		std::atomic<uint32_t> vuControlWord{0};
		uint32_t vuStatusWord = 0;
		uint32_t delayUs = 0;
		Stats stats;
		bool lastBusy[2] = {false, false};
		bool exitHandlerRegistered = false;
	};

	Vif1Worker g_worker;
	// Set on the worker thread alone. Sync, drain and VU1 calls made from inside a job check it,
	// because waiting there would mean waiting for the very job that is running.
	thread_local bool t_onWorker = false;

	void record(uint16_t kind, uint32_t a, uint32_t b, uint32_t c)
	{
		if (qvTimelineEnabled())
			qvTimelineRecord(kind, a, b, c);
	}

	KW2Memory* workerMemory() { return g_worker.memoryRuntime ? &g_worker.memoryRuntime->memory : nullptr; }

	void postHostEvent()
	{
		if (!g_worker.schedulerRuntime)
			return;
		EeEvent event;
		event.kind = EeEventKind::HostWork;
		event.a = EeHostWorkVif1;
		event.b = 0;
		g_worker.schedulerRuntime->postSchedulerEvent(event);
	}

	// A job with a function runs that and nothing else. For chains, GIF buffers go before VIF1
	// buffers whatever order the transfers were started in, and one flush follows both.
	void runJob(Vif1WorkerJob& job)
	{
		if (job.function)
		{
			job.function();
			return;
		}
		KW2Memory* memory = workerMemory();
		if (!memory)
			return;
		for (const std::vector<uint8_t>& b : job.gifBuffers)
			memory->submitGifPacket(3, b.data(), static_cast<uint32_t>(b.size()), false, 0);
		for (const std::vector<uint8_t>& b : job.vif1Buffers)
			processVif1Data(*memory, b.data(), static_cast<uint32_t>(b.size()));
		if (memory->gifArbiter)
			memory->gifArbiter->flush();
	}

	void workerMain()
	{
		Vif1Worker& w = g_worker;
		t_onWorker = true;
		kw2RunHostThreadHook();
		// Floating-point rounding and denormal modes belong to a thread, so the worker takes over
		// those of the thread that started it; otherwise the same arithmetic could give different
		// results here.
		_mm_setcsr(w.mxcsr);
		setupVif1WorkerThread();
		if (vu1Backend().threadStart)
			vu1Backend().threadStart();
		const int64_t threadStart = steadyNanos();
		int64_t lastReport = threadStart;
		while (true)
		{
			// Idle, the worker sleeps until a job is queued: a spin here takes a
			// core from the EE and the GS for every idle stretch of the frame.
			Vif1WorkerJob job;
			{
				std::unique_lock<std::mutex> lock(w.queueLock);
				// A stop request does not cut the queue short: the loop returns only when the
				// queue is empty, so jobs queued before the stop still run.
				w.work.wait(lock, [&] { return w.stopRequested || !w.queue.empty(); });
				if (w.queue.empty())
					return;
				job = std::move(w.queue.front());
				w.queue.pop_front();
				w.queued.fetch_sub(1, std::memory_order_acq_rel);
			}
			const int64_t taken = steadyNanos();
			// The configured delay is spun away before begin is taken, so it does not count as
			// worker time. A value of 50 holds each job back by 50000 ns.
			if (w.delayUs)
				while (steadyNanos() - taken < static_cast<int64_t>(w.delayUs) * 1000)
					_mm_pause();
			record(kTlJobB, job.kind, job.byteCount, 0);
			const int64_t begin = steadyNanos();
			// An exception leaving the thread function would end the process. A failed job is
			// counted and then follows the normal path below, so waiting threads and the guest
			// still see it complete.
			try
			{
				runJob(job);
			}
			catch (const std::exception& e)
			{
				w.failedJobs.fetch_add(1);
				Log::ErrorPrintf("[vif1-thread] job failed: %s\n", e.what());
			}
			catch (...)
			{
				w.failedJobs.fetch_add(1);
				Log::ErrorPrintf("[vif1-thread] job failed (unknown exception)\n");
			}
			if (w.statsOn)
			{
				const int64_t now = steadyNanos();
				w.stats.workerNs += static_cast<uint64_t>(now - begin);
				if (now - lastReport > kReportNs)
				{
					reportVif1WorkerStats(static_cast<uint64_t>((now - threadStart) / 1000000));
					lastReport = now;
				}
			}
			record(kTlJobE, job.kind, job.byteCount, 0);
			// Buffers go back before the completion is posted, so a verifying release compares
			// them with guest memory while the guest still sees this transfer as running.
			for (std::vector<uint8_t>& b : job.gifBuffers)
				releaseChainBuffer(std::move(b));
			for (std::vector<uint8_t>& b : job.vif1Buffers)
				releaseChainBuffer(std::move(b));
			const bool chain = job.kind == Vif1WorkerJob::kChains;
			if (chain)
			{
				{
					// The completion is in the list before posted and completed rise. A sync that
					// sees its target reached therefore also finds this completion ready to apply.
					std::lock_guard<std::mutex> lock(w.completionLock);
					w.completions.push_back(Completion{job.hasGif, job.hasVif1});
				}
				w.posted.fetch_add(1, std::memory_order_release);
			}
			{
				// Waiters test completed while holding queueLock. Raising it under the same lock
				// keeps the notification from falling between a waiter's test and its sleep.
				std::lock_guard<std::mutex> lock(w.queueLock);
				w.completed.fetch_add(1, std::memory_order_release);
			}
			w.done.notify_all();
			if (chain && w.schedulerRuntime)
			{
				record(kTlDonePost, job.hasVif1, job.hasGif, 0);
				postHostEvent();
			}
		}
	}

	void stopAtExit() { stopVif1Worker(); }

	// Finishes one job on a channel: sets its D_STAT bit, queues its interrupt and lowers the
	// in-flight count. Channel 1 uses count 0 (VIF1) and channel 2 uses count 1 (GIF).
	void applyChannel(KW2Memory& memory, uint32_t channel)
	{
		uint32_t stat = memory.storedRegister(kw2mem::D_STAT) | (1u << channel);
		// The low ten bits are channel status and the bits from 16 up are their masks; bit 31 is
		// set when some channel has both. With channel 1 done and unmasked, 0x00020002 gives 2 &
		// 2, so bit 31 goes on.
		if ((stat >> 16) & stat & 0x3FF)
			stat |= 0x80000000u;
		else
			stat &= ~0x80000000u;
		memory.storeRegister(kw2mem::D_STAT, stat);
		memory.queueDmacInterrupt(channel);
		std::atomic<int32_t>& inFlight = g_worker.inFlight[channel == 1 ? 0 : 1];
		const int32_t before = inFlight.fetch_sub(1);
		// Several jobs can be in flight on one channel, each with its own interrupt, but the busy
		// bit and QWC are cleared with the last. A count of 2 drops to 1 and the channel stays
		// busy; a count of 1 makes it idle.
		if (before <= 1)
		{
			inFlight.store(0);
			const uint32_t chcr = channel == 1 ? kVif1Chcr : kGifChcr;
			memory.storeRegister(chcr, memory.storedRegister(chcr) & ~0x100u);
			memory.storeRegister(chcr + 0x20, 0);
		}
	}

	// Reading and zeroing in one atomic step means an increment from another thread lands either
	// in this report or in the next, and is not lost between the two.
	uint64_t takeCounter(std::atomic<uint64_t>& c) { return c.exchange(0); }
	double takeMs(std::atomic<uint64_t>& c) { return static_cast<double>(c.exchange(0)) / 1e6; }

	// Installs the kernel's entries once; they answer for whichever runtime
	// the worker was configured with.
	void installKernelServices()
	{
		EeKernelServices& services = eeKernelServices();
		services.isVif1WorkerThreaded = &isVif1WorkerThreaded;
		services.vif1VsyncSyncEnabled = &vif1VsyncSyncEnabled;
		services.setVif1WorkerVuControlWord = &setVif1WorkerVuControlWord;
		// The entry outlives the worker's memory: forgetVif1WorkerMemory clears the pointer but
		// leaves the services installed, hence the test.
		services.vif1WorkerHostEvent = [] {
			if (g_worker.memoryRuntime)
				vif1WorkerHostEvent(*g_worker.memoryRuntime);
		};
	}
} // namespace

namespace
{
	// -1: no choice handed over; else 0 or 1.
	std::atomic<int> g_threadChoice{-1};
} // namespace

void setVif1ThreadChoice(std::optional<bool> threaded) { g_threadChoice.store(threaded ? int(*threaded) : -1); }

std::optional<bool> vif1ThreadChoice()
{
	const int choice = g_threadChoice.load();
	return choice < 0 ? std::nullopt : std::optional<bool>(choice != 0);
}

void configureVif1Worker(KW2Runtime& runtime) { configureVif1Worker(runtime, runtime); }

void configureVif1Worker(KW2Runtime& schedulerRuntime, KW2Runtime& memoryRuntime)
{
	// The old worker has to be gone first, because the plain fields set below are read on the
	// worker thread without a lock. The new thread starts with the first queued job, not here.
	stopVif1Worker();
	Vif1Worker& w = g_worker;
	w.disabledBySwitch = !vif1ThreadChoice().value_or(envsw::onUnlessZero("KW2X_VIF1_THREAD"));
	const Vu1Backend& backend = vu1Backend();
	// Threaded mode needs both backend entries, since kw2Vif1Mscal calls start and kw2Vif1Mscnt
	// calls resume. If either is absent the worker stays synchronous whatever the switch says.
	const bool hostVu1 = backend.start && backend.resume;
	w.schedulerRuntime = &schedulerRuntime;
	w.memoryRuntime = &memoryRuntime;
	const int64_t delay = envsw::integer("KW2X_VIF1_DELAY_US", 0);
	// Negative values count as no delay, and larger ones are capped so that the cast to 32 bits
	// cannot wrap.
	w.delayUs = delay > 0 ? static_cast<uint32_t>(std::min<int64_t>(delay, 0xFFFFFFFF)) : 0;
	w.statsOn = envsw::offUnlessSet("KW2X_VIF1_STATS");
	w.threaded.store(!w.disabledBySwitch && hostVu1);
	installKernelServices();
	GifArbiter::setWorkerCallbackTimer(w.statsOn ? &addVif1HostGsTime : nullptr, &isOnVif1WorkerThread);
	Log::WarningPrintf("[vif1-thread] %s%s\n", w.threaded ? "threaded VIF1/VU1/GIF" : "synchronous VIF1/VU1/GIF",
		w.disabledBySwitch ? " (KW2X_VIF1_THREAD=0)" : hostVu1 ? "" : " (no host VU1)");
}

// Called from another thread, this waits until the worker has emptied its queue and ended.
// submitted and completed go back to zero together, so a later start begins with nothing to wait
// for.
void stopVif1Worker()
{
	Vif1Worker& w = g_worker;
	if (!w.started.load())
		return;
	{
		std::lock_guard<std::mutex> lock(w.queueLock);
		w.stopRequested = true;
	}
	w.work.notify_all();
	if (w.thread.joinable())
	{
		if (std::this_thread::get_id() == w.thread.get_id())
			w.thread.detach();
		else
			w.thread.join();
	}
	std::lock_guard<std::mutex> lock(w.queueLock);
	w.started.store(false);
	w.stopRequested = false;
	w.queue.clear();
	w.queued.store(0);
	w.submitted.store(0);
	w.completed.store(0);
	// Posted completions stay for the next apply on the game thread: the
	// guest waits for their D_STAT bits and interrupts.
}

void forgetVif1WorkerMemory(KW2Memory& memory)
{
	// The worker is stopped whichever memory is passed, so no job is still using it when the owner
	// lets go. The rest of the state is dropped unless it belongs to a different memory.
	stopVif1Worker();
	Vif1Worker& w = g_worker;
	if (w.memoryRuntime && &w.memoryRuntime->memory != &memory)
		return;
	{
		std::lock_guard<std::mutex> lock(w.completionLock);
		w.completions.clear();
	}
	w.posted.store(0);
	w.applied.store(0);
	w.inFlight[0].store(0);
	w.inFlight[1].store(0);
	w.lastBusy[0] = w.lastBusy[1] = false;
	w.threaded.store(false);
	w.schedulerRuntime = nullptr;
	w.memoryRuntime = nullptr;
}

void enqueueVif1WorkerJob(Vif1WorkerJob&& job)
{
	Vif1Worker& w = g_worker;
	if (!w.started.load())
	{
		// Has to be stored before the thread exists, because workerMain loads it as it starts.
		w.mxcsr = _mm_getcsr();
		if (!w.exitHandlerRegistered)
		{
			// Registered once, even if the worker is stopped and started again. The stop at exit
			// joins the thread; destroying a std::thread that is still joinable would terminate
			// the process.
			w.exitHandlerRegistered = true;
			std::atexit(stopAtExit);
		}
		w.thread = std::thread(workerMain);
		w.started.store(true);
	}
	{
		std::lock_guard<std::mutex> lock(w.queueLock);
		// The job and both counts change under queueLock, so the worker cannot take a job before
		// it is counted and completed cannot overtake submitted.
		w.queue.push_back(std::move(job));
		w.queued.fetch_add(1, std::memory_order_acq_rel);
		w.submitted.fetch_add(1, std::memory_order_acq_rel);
	}
	w.work.notify_one();
}

// Moves the pending GIF and VIF1 transfers into one job. True means nothing is left pending here,
// including when there was nothing to do; false leaves the lists untouched for the caller to
// process.
bool queueVif1WorkerJob(KW2Memory& memory)
{
	Vif1Worker& w = g_worker;
	if (!w.threaded.load() || t_onWorker)
		return false;
	// A job has no place for VIF0 data, so a pending VIF0 transfer sends the whole batch back to
	// the synchronous route.
	if (!memory.pendingVif0.empty())
	{
		w.stats.syncFallbacks++;
		return false;
	}
	if (memory.pendingGif.empty() && memory.pendingVif1.empty())
		return true;
	const int64_t begin = steadyNanos();
	if (!memory.pendingGif.empty())
	{
		uint64_t qwords = 0;
		for (const PendingTransfer& t : memory.pendingGif)
			qwords += t.data.empty() ? t.qwc : t.data.size() / 16;
		// The FIFO count field starts at bit 24 and is capped at 16 quadwords: 3 pending quadwords
		// store 0x03000000, while 40 store 0x10000000.
		const uint32_t fqc = static_cast<uint32_t>(std::min<uint64_t>(qwords, 16));
		memory.storeRegister(kw2mem::GIF_STAT, (memory.storedRegister(kw2mem::GIF_STAT) & ~0x1F000000u) | (fqc << 24));
	}
	Vif1WorkerJob job;
	job.kind = Vif1WorkerJob::kChains;
	auto take = [&](std::vector<PendingTransfer>& pending, std::vector<std::vector<uint8_t>>& out, bool gif) {
		for (PendingTransfer& t : pending)
		{
			if (!t.data.empty())
			{
				// The chain was already copied, so its storage moves into the job. The data
				// address stays the same, which the verifier's record depends on.
				out.push_back(std::move(t.data));
			}
			else
			{
				// This transfer is still just an address and a length. Its bytes are copied now,
				// because the guest may overwrite them before the worker gets to the job.
				uint8_t* base = t.fromScratchpad ? memory.scratchpad() : memory.rdram();
				const uint64_t size = t.fromScratchpad ? kw2mem::kScratchpadSize
				                                       : std::min<uint64_t>(memory.rdramSize(), kw2mem::kRdramSize);
				if (!base || size == 0)
					continue;
				uint64_t offset = memory.translateAddress(t.address);
				uint64_t remaining = static_cast<uint64_t>(t.qwc) * 16;
				while (remaining > 0)
				{
					if (gif && remaining < 16)
						break;
					// A transfer that runs past the end of its memory goes on from offset 0 as a
					// second buffer. With a size of 0x4000, an offset of 0x3FF0 and 0x30 bytes
					// left, the pieces are 0x10 and 0x20 bytes.
					if (offset >= size)
						offset = 0;
					const uint64_t piece = std::min(remaining, size - offset);
					out.emplace_back(base + offset, base + offset + piece);
					remaining -= piece;
					offset += piece;
				}
			}
			if (gif)
			{
				// Counted per transfer, so one that wrapped into two buffers still counts as one
				// packet.
				memory.gsActivity = 1;
				memory.gifPacketCount++;
			}
		}
		pending.clear();
	};
	take(memory.pendingGif, job.gifBuffers, true);
	take(memory.pendingVif1, job.vif1Buffers, false);
	for (const auto& b : job.gifBuffers)
		job.byteCount += static_cast<uint32_t>(b.size());
	for (const auto& b : job.vif1Buffers)
		job.byteCount += static_cast<uint32_t>(b.size());
	job.hasGif = !job.gifBuffers.empty();
	job.hasVif1 = !job.vif1Buffers.empty();
	if (!job.hasGif && !job.hasVif1)
		return true;
	// Raised once per job, however many buffers it holds, to match the single decrement in
	// applyChannel, and before queuing, so the channel already reads as busy when the worker can
	// take the job.
	if (job.hasVif1)
		w.inFlight[0]++;
	if (job.hasGif)
		w.inFlight[1]++;
	// Kept aside because the job is moved away before the statistics are updated.
	const uint32_t bytes = job.byteCount;
	record(kTlD1Kick, bytes, (job.hasVif1 ? 1u : 0u) + (job.hasGif ? 2u : 0u),
		w.schedulerRuntime && w.schedulerRuntime->scheduler() ? static_cast<uint32_t>(w.schedulerRuntime->scheduler()->vblankCount()) : 0);
	enqueueVif1WorkerJob(std::move(job));
	if (w.statsOn)
	{
		w.stats.jobs++;
		w.stats.bytes += bytes;
		w.stats.dispatchNs += static_cast<uint64_t>(steadyNanos() - begin);
	}
	return true;
}

void applyVif1WorkerCompletions(uint32_t caller)
{
	Vif1Worker& w = g_worker;
	std::vector<Completion> list;
	{
		std::lock_guard<std::mutex> lock(w.completionLock);
		// Swapping the list out keeps the lock short, so the worker can post further completions
		// while these are applied.
		list.swap(w.completions);
	}
	if (list.empty())
		return;
	KW2Memory* memory = workerMemory();
	record(kTlApplyB, static_cast<uint32_t>(list.size()), caller, 0);
	for (const Completion& c : list)
	{
		// Raised even when there is no memory to apply to, so that posted and applied meet again
		// and polls stop calling in here.
		w.applied.fetch_add(1, std::memory_order_release);
		if (!memory)
			continue;
		if (c.hasGif)
			applyChannel(*memory, 2);
		if (c.hasVif1)
			applyChannel(*memory, 1);
	}
	record(kTlApplyE, static_cast<uint32_t>(list.size()), 0, 0);
}

// Waits until the jobs submitted before the call are complete, then applies their completions, so
// the guest registers are current on return. On the worker thread it returns at once.
void vif1WorkerSync(uint32_t reason)
{
	Vif1Worker& w = g_worker;
	if (t_onWorker)
		return;
	if (w.threaded.load() && w.started.load())
	{
		// Keeps the index inside the eight-element statistics arrays; a reason of 9 would be
		// counted under 1.
		const uint32_t r = reason & 7;
		if (w.statsOn)
			w.stats.syncs[r]++;
		// The target is fixed here, so jobs queued by another thread during the wait do not
		// prolong it.
		const uint64_t target = w.submitted.load(std::memory_order_acquire);
		if (w.completed.load(std::memory_order_acquire) != target)
		{
			const int64_t begin = steadyNanos();
			record(kTlBarrierB, r, 0, 0);
			// A short spin catches jobs that are nearly done without the cost of sleeping and
			// waking; after kWaiterSpin rounds the thread sleeps on the condition variable.
			for (int i = 0; i < kWaiterSpin && w.completed.load(std::memory_order_acquire) != target; i++)
				_mm_pause();
			if (w.completed.load(std::memory_order_acquire) != target)
			{
				std::unique_lock<std::mutex> lock(w.queueLock);
				w.done.wait(lock, [&] { return w.completed.load(std::memory_order_acquire) >= target; });
			}
			record(kTlBarrierE, r, 0, 0);
			if (w.statsOn)
			{
				w.stats.waits[r]++;
				w.stats.waitNs[r] += static_cast<uint64_t>(steadyNanos() - begin);
			}
		}
	}
	// Outside the threaded test on purpose: completions left by a worker that has since been
	// stopped are still applied here.
	if (w.posted.load(std::memory_order_acquire) != w.applied.load(std::memory_order_acquire))
		applyVif1WorkerCompletions(2);
}

// Unlike vif1WorkerSync, this reads submitted afresh at each test, so jobs added during the wait
// are waited for too, and it leaves completions unapplied.
void vif1WorkerDrain()
{
	Vif1Worker& w = g_worker;
	if (!w.started.load() || t_onWorker)
		return;
	std::unique_lock<std::mutex> lock(w.queueLock);
	w.done.wait(lock, [&] { return w.completed.load() >= w.submitted.load(); });
}

// The cheap check between syncs: it does not wait for jobs, and with nothing posted it costs two
// atomic loads.
void vif1WorkerPoll()
{
	Vif1Worker& w = g_worker;
	if (t_onWorker)
		return;
	if (w.posted.load(std::memory_order_acquire) != w.applied.load(std::memory_order_acquire))
		applyVif1WorkerCompletions(3);
}

void vif1WorkerHostEvent(KW2Runtime& runtime)
{
	if (!g_worker.memoryRuntime)
		return;
	// The order matters: applying the completions queues the DMAC interrupts that the next call
	// delivers.
	applyVif1WorkerCompletions(1);
	runtime.deliverPendingDmacInterrupts(runtime.memory.rdram());
}

// A channel counts as busy until its completions are applied, not merely until the worker
// finishes. The guest thus sees it go idle together with the D_STAT bit and the interrupt.
// Addresses other than the two CHCR registers give false.
bool isVif1ChannelBusy(uint32_t address)
{
	Vif1Worker& w = g_worker;
	if (!w.threaded.load() || !w.started.load())
		return false;
	int index;
	if (address == kVif1Chcr)
		index = 0;
	else if (address == kGifChcr)
		index = 1;
	else
		return false;
	const bool busy = w.inFlight[index] >= 1;
	// lastBusy exists for the timeline: polling loops read the register over and over, and only a
	// change of state is recorded.
	if (busy != w.lastBusy[index])
	{
		w.lastBusy[index] = busy;
		record(busy ? kTlChcrBusy : kTlChcrIdle, index + 1, 0, 0);
	}
	if (busy && w.statsOn)
		w.stats.busyReads++;
	return busy;
}

bool isVif1WorkerThreaded() { return g_worker.threaded.load(); }
bool isOnVif1WorkerThread() { return t_onWorker; }
bool vif1WorkerStatsEnabled() { return g_worker.statsOn; }

bool vif1VsyncSyncEnabled()
{
	// The environment is read at the first call, and later changes to it have no effect.
	static const bool on = envsw::offUnlessSet("KW2X_VIF1_VSYNC_SYNC");
	return on;
}

namespace
{
	// Returns false without making the call when the worker is not threaded. On the worker the
	// call runs in place; from another thread it queues behind earlier jobs and is waited for, so
	// it has finished by the time true is returned.
	bool runVu1Call(std::function<void()> call)
	{
		Vif1Worker& w = g_worker;
		if (!w.threaded.load())
			return false;
		auto timed = [call = std::move(call)] {
			const int64_t begin = steadyNanos();
			call();
			if (g_worker.statsOn)
				g_worker.stats.vu1Ns += static_cast<uint64_t>(steadyNanos() - begin);
		};
		if (t_onWorker)
		{
			timed();
			return true;
		}
		Vif1WorkerJob job;
		job.kind = Vif1WorkerJob::kVu1Call;
		job.function = std::move(timed);
		enqueueVif1WorkerJob(std::move(job));
		vif1WorkerSync(kSyncOther);
		return true;
	}
} // namespace

// The arguments are copied into the job, but the control word and the code generation are read
// when it runs, after the jobs queued ahead of it. The backend gets a pointer to the status word,
// which lives in g_worker and so outlasts the call.
bool kw2Vif1Mscal(uint32_t startAddress, uint32_t top, uint32_t itop)
{
	return runVu1Call([=] {
		const Vu1Backend& b = vu1Backend();
		KW2Memory* memory = workerMemory();
		if (b.start)
			b.start(startAddress, top, itop, g_worker.vuControlWord.load(),
				memory ? memory->vu1CodeGeneration.load() : 0, &g_worker.vuStatusWord);
	});
}

bool kw2Vif1Mscnt(uint32_t top, uint32_t itop)
{
	return runVu1Call([=] {
		const Vu1Backend& b = vu1Backend();
		KW2Memory* memory = workerMemory();
		if (b.resume)
			b.resume(top, itop, g_worker.vuControlWord.load(), memory ? memory->vu1CodeGeneration.load() : 0,
				&g_worker.vuStatusWord);
	});
}

// Queues the callback behind the work already submitted and does not wait for it, so userData has
// to stay valid until it runs. When not threaded, or when called on the worker, the callback
// finishes before this returns.
void kw2RunAfterQueuedGif(void (*function)(void*), void* userData)
{
	if (!function)
		return;
	if (g_worker.threaded.load() && !t_onWorker)
	{
		Vif1WorkerJob job;
		job.kind = Vif1WorkerJob::kAfterGif;
		job.function = [function, userData] { function(userData); };
		enqueueVif1WorkerJob(std::move(job));
		return;
	}
	function(userData);
}

// The worker loads this as each VU1 call runs, so a new value also reaches calls that are already
// queued.
void setVif1WorkerVuControlWord(uint32_t value) { g_worker.vuControlWord.store(value); }
void addVif1WalkTime(uint64_t ns) { g_worker.stats.walkNs += ns; }
void addVif1WorkerCycles(uint64_t ns) { addVif1WalkTime(ns); }
void addVif1HostGsTime(uint64_t ns) { g_worker.stats.hostGsNs += ns; }

void countVif1Mpg(bool identical)
{
	g_worker.stats.mpg++;
	if (identical)
		g_worker.stats.mpgSame++;
}

// Prints one line and zeroes each counter it reads, so a line covers the time since the previous
// one. The milliseconds argument is only printed; it does not scale the figures.
void reportVif1WorkerStats(uint64_t milliseconds)
{
	Stats& s = g_worker.stats;
	std::string line;
	char buf[512];
	const unsigned long long jobs = takeCounter(s.jobs), bytes = takeCounter(s.bytes), mpg = takeCounter(s.mpg),
							 same = takeCounter(s.mpgSame);
	const double walk = takeMs(s.walkNs), dispatch = takeMs(s.dispatchNs), worker = takeMs(s.workerNs),
				 vu1 = takeMs(s.vu1Ns), hostgs = takeMs(s.hostGsNs);
	const unsigned long long busy = takeCounter(s.busyReads), fallbacks = takeCounter(s.syncFallbacks);
	std::snprintf(buf, sizeof(buf),
		"[vif1-thread] t=%llums jobs=%llu bytes=%llu mpg=%llu(same %llu) walk=%.2fms dispatch=%.2fms worker=%.2fms (vu1 "
		"%.2fms, hostgs %.2fms) busyReads=%llu syncFallbacks=%llu barriers:",
		static_cast<unsigned long long>(milliseconds), jobs, bytes, mpg, same, walk, dispatch, worker, vu1, hostgs, busy,
		fallbacks);
	line = buf;
	for (int r = 0; r < 8; r++)
	{
		const unsigned long long syncs = takeCounter(s.syncs[r]), waits = takeCounter(s.waits[r]);
		const double ms = takeMs(s.waitNs[r]);
		// The counters of this reason were already taken above, so leaving it out of the line does
		// not carry old values into the next report.
		if (!syncs)
			continue;
		std::snprintf(buf, sizeof(buf), " %s=%llu(wait %llu, %.2fms)", kReasonNames[r], syncs, waits, ms);
		line += buf;
	}
	line += "\n";
	std::fputs(line.c_str(), stderr);
}

void setupVif1WorkerThread()
{
	Threading::SetNameOfCurrentThread("VIF1Worker");
	// Above normal; refused without CAP_SYS_NICE, which is fine.
	setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -5);
	// Pinning to cores is done only when asked for by the word perf; otherwise the scheduler
	// places the thread freely.
	if (!envsw::isWord("KW2X_VIF1_CORES", "perf") || !cpuinfo_initialize())
		return;
	const uint32_t clusters = cpuinfo_get_clusters_count();
	uint64_t fastest = 0;
	uint64_t slowest = UINT64_MAX;
	for (uint32_t i = 0; i < clusters; i++)
	{
		const uint64_t f = cpuinfo_get_cluster(i)->frequency;
		fastest = std::max(fastest, f);
		slowest = std::min(slowest, f);
	}
	// Pinning makes sense only with clusters of different speed. With 3000 and 2000 MHz clusters
	// the worker is kept on the first; with one cluster, or equal frequencies, it stays unpinned.
	if (clusters < 2 || fastest == slowest)
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	for (uint32_t i = 0; i < clusters; i++)
	{
		const cpuinfo_cluster* c = cpuinfo_get_cluster(i);
		// Every cluster that shares the top frequency is included, so the thread may still move
		// among all the fastest cores.
		if (c->frequency != fastest)
			continue;
		for (uint32_t p = 0; p < c->processor_count; p++)
		{
			const cpuinfo_processor* proc = cpuinfo_get_processor(c->processor_start + p);
			if (proc && proc->linux_id >= 0)
				CPU_SET(proc->linux_id, &set);
		}
	}
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Each value is loaded separately, so a snapshot taken while the worker runs can mix moments:
// submitted may be read as 5, a sixth job queued and finished, and completed then read as 6.
Vif1WorkerCounts vif1WorkerCounts()
{
	Vif1Worker& w = g_worker;
	Vif1WorkerCounts c;
	c.submitted = w.submitted.load();
	c.completed = w.completed.load();
	c.completionsPosted = w.posted.load();
	c.completionsApplied = w.applied.load();
	c.failedJobs = w.failedJobs.load();
	c.syncFallbacks = w.stats.syncFallbacks.load();
	c.vif1InFlight = w.inFlight[0].load();
	c.gifInFlight = w.inFlight[1].load();
	c.started = w.started.load();
	return c;
}
