/*
 * Runs the emulated IOP and answers the EE's RPCs, either on the calling thread or on a thread of
 * its own. startThread publishes the EE's cycle total, and threadMain advances the machine in
 * slices until it has caught up. Calls from the EE side take EeLock, which shares iopLock with
 * that thread. RPCs can also be queued with enqueueRpc; runQueuedRpcs serves them in order, and
 * callRpc, reset and the module calls drain the queue first. Where locks nest, iopLock comes
 * before the queue, offload and stats mutexes.
 */
#include "runtime/IopCore.h"
#include "common/Threading.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/HostThreadHook.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopModuleRegistry.h"
#include "runtime/iop/IopServices.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <xmmintrin.h>

namespace kw2x::iop
{
	namespace
	{
		std::atomic<IopCore*> g_rpcSubmitCore{nullptr};
		// Set only in threadMain. canOffloadRpc uses it to refuse queueing from the thread that
		// would have to serve the queue.
		thread_local bool t_isIopThread = false;

		// The least lag, in EE cycles, that makes the thread run the machine: 16384 cycles, about
		// 0.056 ms. Smaller lags wait, which avoids many tiny steps.
		constexpr uint64_t kStepLag = 0x4000;
		// The longest slice run under one hold of iopLock, about 0.11 ms of EE time, so EE calls
		// get a turn between slices.
		constexpr uint64_t kMaxStep = 32768;
		constexpr double kEeCyclesPerMs = 294912.0;
		constexpr double kIopCyclesPerMs = 36864.0;

		uint64_t nowNs()
		{
			return static_cast<uint64_t>(
				std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
		}

		void raiseMax(std::atomic<uint64_t>& target, uint64_t value)
		{
			uint64_t seen = target.load(std::memory_order_relaxed);
			// A failed exchange reloads seen, so the loop ends as soon as another thread has
			// stored a value at least as large.
			while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed))
			{
			}
		}

		struct RpcCallStats
		{
			uint64_t calls = 0, waitNs = 0, runNs = 0, maxRunNs = 0, instructions = 0, sendBytes = 0, unhandled = 0, async = 0;
		};
		struct RpcCallInfo
		{
			uint32_t sid = 0, function = 0, mode = 0;
			bool hasEnd = false;
		};

		uint64_t statsKey(const RpcRequest& q)
		{
			// The sid fills the upper half; below it come 16 function bits, the low mode bit and
			// the end-function flag. Function 0x12 with mode 1 and an end function gives 0x4B in
			// the lower half. Functions that differ only above bit 15 share an entry.
			return (static_cast<uint64_t>(q.sid) << 32) | ((q.function & 0xffffu) << 2) | ((q.mode & 1u) << 1) |
				(q.endFunction ? 1u : 0u);
		}
	} // namespace

	void setRpcSubmitCore(IopCore* core) { g_rpcSubmitCore.store(core, std::memory_order_release); }
	IopCore* rpcSubmitCore() { return g_rpcSubmitCore.load(std::memory_order_acquire); }

	struct IopCore::IopCoreState
	{
		explicit IopCoreState(IopHost& h) : host(h), machine(h) {}

		bool rpcStatsEnabled = false;
		std::mutex statsMutex;
		std::map<uint64_t, RpcCallStats> statsByKey;
		uint64_t lastStatsPrintNs = 0, statsStartNs = 0, queueLatencyTotalNs = 0, queueLatencyMaxNs = 0, offloadedCount = 0;
		std::map<uint64_t, RpcCallInfo> infoByKey;

		std::mutex queueMutex;
		std::condition_variable queueWake; // ends an idle wait when work is queued
		std::deque<QueuedRpc> queue;
		// Follows the queue's length and changes under queueMutex, so the idle test and
		// runQueuedRpcs can check for work without locking.
		std::atomic<int32_t> queuedCount{0};

		std::mutex offloadMutex;
		std::unordered_set<uint32_t> offloadableSids;
		bool rpcAsyncEnabled = true;

		// Recursive, because code that runs under it, such as an RPC completion, can call facade
		// methods that lock it again on the same thread.
		std::recursive_mutex iopLock;
		// Callers now waiting for iopLock; the IOP thread yields between slices while this is
		// above 0.
		std::atomic<int32_t> eeWaiters{0};
		std::atomic<bool> threaded{false};
		std::atomic<bool> threadRunning{false};
		std::atomic<bool> stopRequested{false};
		// Serialises starting and stopping the thread. It is not held while the thread runs.
		std::mutex threadMutex;
		std::atomic<uint64_t> targetEeCycles{0};
		std::atomic<uint64_t> doneEeCycles{0};
		std::atomic<uint64_t> maxLagCycles{0}, busyNs{0};
		std::atomic<uint64_t> eeCalls{0}, eeLockWaitNs{0}, eeLockWaitMaxNs{0}, eeLockWaitsOver1ms{0};
		bool threadStatsEnabled = false;
		std::atomic<uint64_t> advancedCycles{0}, resets{0};
		pthread_t thread{};
		bool haveThread = false;

		IopHost& host;
		std::vector<std::unique_ptr<detail::IopService>> services;
		std::unordered_map<uint32_t, detail::IopService*> serviceBySid;
		std::vector<std::string> moduleMessages;
		std::unordered_set<std::string> reportedModules;
		std::string serviceMapError;
		detail::IopModuleRegistry registry;
		detail::IopEmulator machine;
	};

	// Held for a facade call from outside the IOP thread while it runs threaded.
	class IopCore::EeLock
	{
	public:
		// The choice is made once: if the core is not threaded the state stays null and no lock is
		// taken. The destructor goes by the same pointer, so lock and unlock match even if the
		// mode changes in between.
		explicit EeLock(IopCoreState& s) : m_state(s.threaded.load(std::memory_order_acquire) ? &s : nullptr)
		{
			if (!m_state)
				return;
			m_state->eeCalls.fetch_add(1, std::memory_order_relaxed);
			// Raised before locking and lowered once the lock is held, so the IOP thread can see
			// that someone is waiting.
			m_state->eeWaiters.fetch_add(1, std::memory_order_acq_rel);
			if (m_state->threadStatsEnabled)
			{
				const uint64_t start = nowNs();
				m_state->iopLock.lock();
				const uint64_t waited = nowNs() - start;
				m_state->eeLockWaitNs.fetch_add(waited, std::memory_order_relaxed);
				if (waited > 1'000'000)
					m_state->eeLockWaitsOver1ms.fetch_add(1, std::memory_order_relaxed);
				raiseMax(m_state->eeLockWaitMaxNs, waited);
			}
			else
				m_state->iopLock.lock();
			m_state->eeWaiters.fetch_sub(1, std::memory_order_acq_rel);
		}
		~EeLock()
		{
			if (m_state)
				m_state->iopLock.unlock();
		}
		EeLock(const EeLock&) = delete;
		EeLock& operator=(const EeLock&) = delete;

	private:
		IopCoreState* m_state;
	};

	IopCore::IopCore(IopHost& host) : m(std::make_unique<IopCoreState>(host))
	{
		m->rpcStatsEnabled = envsw::wordBool("KW2X_IOP_RPC_STATS", false);
		m->threadStatsEnabled = envsw::wordBool("KW2X_IOP_THREAD_STATS", false);
		m->rpcAsyncEnabled = envsw::wordBool("KW2X_IOP_RPC_ASYNC", true);
		m->services.push_back(std::make_unique<detail::McservService>(host));
		m->services.push_back(std::make_unique<detail::DbcmanService>(host));
		m->services.push_back(std::make_unique<detail::LibSdService>(host));
		registerServiceModules();
		rebuildServiceMap();
	}

	IopCore::~IopCore()
	{
		{
			// The thread uses the state block, so it has to be joined before that is destroyed.
			std::lock_guard<std::mutex> lock(m->threadMutex);
			stopThread();
		}
		IopCore* self = this;
		// Clears the global pointer only if it still names this core, so a newer core's
		// registration survives.
		g_rpcSubmitCore.compare_exchange_strong(self, nullptr);
	}

	// The caller holds threadMutex. It must not run on the IOP thread, which would then be joining
	// itself.
	void IopCore::stopThread()
	{
		if (m->threadRunning.load(std::memory_order_acquire))
		{
			{
				// Setting the flag under queueMutex means the thread cannot test its wait
				// condition, miss the change and then sleep through the notify.
				std::lock_guard<std::mutex> lock(m->queueMutex);
				m->stopRequested.store(true, std::memory_order_release);
			}
			m->queueWake.notify_all();
			if (m->haveThread)
				pthread_join(m->thread, nullptr);
			m->haveThread = false;
			m->threadRunning.store(false, std::memory_order_release);
		}
	}

	void IopCore::setThreaded(bool on)
	{
		if (on)
		{
			// This only permits threading; the thread itself is made by the next startThread.
			m->threaded.store(true, std::memory_order_release);
			return;
		}
		std::lock_guard<std::mutex> lock(m->threadMutex);
		// The thread is joined before the flag drops, because EeLock stops locking once threaded
		// is false.
		stopThread();
		m->threaded.store(false, std::memory_order_release);
	}

	bool IopCore::threaded() const { return m->threaded.load(std::memory_order_acquire); }
	bool IopCore::threadRunning() const { return m->threadRunning.load(std::memory_order_acquire); }
	bool IopCore::isIopThread() { return t_isIopThread; }

	void IopCore::startThread(uint64_t eeCycleTotal)
	{
		if (!m->threaded.load(std::memory_order_acquire))
			return;
		// Stored on each call, also when the thread is already up: this is how the EE's progress
		// reaches it. The value is a running total, not an increment.
		m->targetEeCycles.store(eeCycleTotal, std::memory_order_release);
		if (m->threadRunning.load(std::memory_order_acquire))
			return;
		std::lock_guard<std::mutex> lock(m->threadMutex);
		// Tested again under the mutex, since another caller may have started the thread, or
		// threading may have been turned off, after the first check.
		if (m->threadRunning.load(std::memory_order_acquire) || !m->threaded.load(std::memory_order_acquire))
			return;
		m->stopRequested.store(false, std::memory_order_release);
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setstacksize(&attr, 4u << 20);
		const bool created = pthread_create(&m->thread, &attr, &IopCore::threadEntry, this) == 0;
		pthread_attr_destroy(&attr);
		m->haveThread = created;
		// If creation fails this stays false, so the next startThread tries again.
		m->threadRunning.store(created, std::memory_order_release);
	}

	void* IopCore::threadEntry(void* self)
	{
		static_cast<IopCore*>(self)->threadMain();
		return nullptr;
	}

	void IopCore::threadMain()
	{
		t_isIopThread = true;
		// Turns on flush-to-zero and denormals-are-zero and keeps the other bits. The control
		// register belongs to each thread, so it has to be set here.
		_mm_setcsr(_mm_getcsr() | 0x8040);
		Threading::SetNameOfCurrentThread("kw2x IOP+SPU2");
		kw2RunHostThreadHook();
		uint64_t done = 0;
		uint64_t windowStart = nowNs();
		uint64_t windowBusy = 0;
		IopCoreState& s = *m;
		while (!s.stopRequested.load(std::memory_order_acquire))
		{
			const uint64_t target = s.targetEeCycles.load(std::memory_order_acquire);
			// The subtraction is unsigned and wraps when target is below done; the target > done
			// test keeps such a value from being used.
			const uint64_t lag = target - done;
			if (target > done && lag >= kStepLag)
			{
				raiseMax(s.maxLagCycles, lag);
				// Once started, it runs right up to the target, remainder included: a lag of 69632
				// cycles takes steps of 32768, 32768 and 4096.
				while (done < target && !s.stopRequested.load(std::memory_order_acquire))
				{
					const uint64_t step = std::min(kMaxStep, target - done);
					const uint64_t start = nowNs();
					{
						std::lock_guard<std::recursive_mutex> lock(s.iopLock);
						s.machine.advance(step);
						// Queued calls are served after each slice under the same lock, so they
						// need not wait for the whole lag to be worked off.
						runQueuedRpcs();
					}
					const uint64_t spent = nowNs() - start;
					s.busyNs.fetch_add(spent, std::memory_order_relaxed);
					windowBusy += spent;
					done += step;
					s.doneEeCycles.store(done, std::memory_order_release);
					// The lock is free here, but a mutex promises no fairness: without this wait
					// the loop could retake it at once and keep EE callers out.
					while (s.eeWaiters.load(std::memory_order_acquire) > 0 && !s.stopRequested.load(std::memory_order_acquire))
						std::this_thread::yield();
				}
				const uint64_t now = nowNs();
				if (s.threadStatsEnabled && now - windowStart >= 5'000'000'000ull)
				{
					// The target is read again so that the report shows the present lag. The IOP
					// lead compares the machine's cycle with done / 8, the ratio of the two
					// clocks: 8000000 EE cycles should match 1000000 IOP cycles.
					const uint64_t t = s.targetEeCycles.load(std::memory_order_acquire);
					uint64_t cycle = 0;
					{
						std::lock_guard<std::recursive_mutex> lock(s.iopLock);
						cycle = s.machine.cycle();
					}
					Log::WarningPrintf("[iop-thread] busy %.1f%% of wall, lag now %.2f ms (max %.2f ms), IOP lead %.2f ms, EE calls %llu, EE lock "
						"wait total %.2f ms max %.3f ms, waits >1 ms: %llu\n",
						static_cast<double>(windowBusy) * 100.0 / static_cast<double>(now - windowStart),
						static_cast<double>(t - done) / kEeCyclesPerMs,
						static_cast<double>(s.maxLagCycles.load()) / kEeCyclesPerMs,
						(static_cast<double>(cycle) - static_cast<double>(done / 8)) / kIopCyclesPerMs,
						static_cast<unsigned long long>(s.eeCalls.load()), static_cast<double>(s.eeLockWaitNs.load()) / 1e6,
						static_cast<double>(s.eeLockWaitMaxNs.load()) / 1e6,
						static_cast<unsigned long long>(s.eeLockWaitsOver1ms.load()));
					windowStart = now;
					windowBusy = 0;
				}
			}
			else if (s.queuedCount.load(std::memory_order_acquire) != 0)
			{
				// Calls are served even when the machine has too little lag to run, so an idle EE
				// clock does not hold them up.
				std::lock_guard<std::recursive_mutex> lock(s.iopLock);
				runQueuedRpcs();
			}
			else
			{
				std::unique_lock<std::mutex> lock(s.queueMutex);
				// A queued call or a stop ends the wait early. A new cycle target does not notify,
				// so the 100 microsecond limit is what makes the thread look at it again.
				s.queueWake.wait_for(lock, std::chrono::microseconds(100), [&] {
					return s.queuedCount.load(std::memory_order_acquire) != 0 || s.stopRequested.load(std::memory_order_acquire);
				});
			}
		}
	}

	// Drives the machine from the calling thread. The thread's own progress counter, doneEeCycles,
	// is not touched.
	void IopCore::advance(uint64_t eeCycles)
	{
		EeLock lock(*m);
		m->advancedCycles.fetch_add(eeCycles, std::memory_order_relaxed);
		m->machine.advance(eeCycles);
	}

	void IopCore::reset()
	{
		EeLock lock(*m);
		// Calls accepted before the reset run against the old machine, so their completions still
		// arrive.
		runQueuedRpcs();
		clearOffloadCache();
		m->registry.clearLoaded();
		m->moduleMessages.clear();
		m->reportedModules.clear();
		for (auto& service : m->services)
			service->resetStats();
		m->machine.reset();
		registerServiceModules();
		// The map depends on which services the registry calls active, so it is rebuilt last.
		rebuildServiceMap();
		m->resets.fetch_add(1, std::memory_order_relaxed);
	}

	uint32_t IopCore::allocIopMemory(uint32_t size, uint32_t alignment)
	{
		EeLock lock(*m);
		return m->machine.allocate(size, alignment);
	}

	bool IopCore::freeIopMemory(uint32_t address)
	{
		EeLock lock(*m);
		return m->machine.free(address);
	}

	bool IopCore::isValidIopAddress(uint32_t address, uint64_t length) const { return m->machine.isValidAddress(address, length); }

	bool IopCore::readIopMemory(uint32_t address, void* destination, uint64_t length)
	{
		EeLock lock(*m);
		return m->machine.readMemory(address, destination, length);
	}

	bool IopCore::writeIopMemory(uint32_t address, const void* source, uint64_t length)
	{
		EeLock lock(*m);
		return m->machine.writeMemory(address, source, length);
	}

	bool IopCore::zeroIopMemory(uint32_t address, uint64_t length)
	{
		EeLock lock(*m);
		return m->machine.zeroMemory(address, length);
	}

	void IopCore::sifDmaToIop(const SifDmaEvent& transfer)
	{
		EeLock lock(*m);
		for (auto& service : m->services)
			if (m->registry.isServiceActive(service->moduleNames()))
				service->onSifDma(transfer);
		m->machine.notifyHostWork();
	}

	// ---- RPC ----

	bool IopCore::hasRpcServer(uint32_t sid)
	{
		EeLock lock(*m);
		return m->serviceBySid.count(sid) != 0 || m->machine.hasRpcServer(sid);
	}

	// Tells whether a call may be queued. The sid needs a server inside the machine, because
	// runQueuedRpcs does not fall back to the host services as callRpc does.
	bool IopCore::canOffloadRpc(uint32_t sid)
	{
		if (!m->rpcAsyncEnabled || !m->threadRunning.load(std::memory_order_acquire) || !m->threaded.load(std::memory_order_acquire))
			return false;
		if (isIopThread())
			return false;
		{
			std::lock_guard<std::mutex> lock(m->offloadMutex);
			// A known sid is answered without iopLock, which the IOP thread may hold for a whole
			// slice.
			if (m->offloadableSids.count(sid))
				return true;
		}
		// offloadMutex is released before this lock. reset takes the two in the order iopLock,
		// offloadMutex, and holding them the other way round here could deadlock.
		EeLock lock(*m);
		if (!m->machine.hasRpcServer(sid))
			return false;
		std::lock_guard<std::mutex> cache(m->offloadMutex);
		// Only positive answers are kept, so a server registered later is still found. Resets and
		// module changes empty the cache.
		m->offloadableSids.insert(sid);
		return true;
	}

	void IopCore::clearOffloadCache()
	{
		std::lock_guard<std::mutex> lock(m->offloadMutex);
		m->offloadableSids.clear();
	}

	// False means nothing was queued and the completion will not run, so the caller has to make
	// the call another way.
	bool IopCore::enqueueRpc(QueuedRpc entry)
	{
		if (!m->rpcAsyncEnabled || !m->threadRunning.load(std::memory_order_acquire))
			return false;
		if (m->rpcStatsEnabled)
			entry.enqueuedNs = nowNs();
		{
			std::lock_guard<std::mutex> lock(m->queueMutex);
			m->queue.push_back(std::move(entry));
			m->queuedCount.fetch_add(1, std::memory_order_acq_rel);
		}
		m->queueWake.notify_one();
		return true;
	}

	// Serves the queue in order until it is empty. When threaded, the caller holds iopLock.
	// queueMutex is held only to take an entry, so a call or its completion can queue more work,
	// which the same loop picks up.
	void IopCore::runQueuedRpcs()
	{
		for (;;)
		{
			if (m->queuedCount.load(std::memory_order_acquire) == 0)
				return;
			QueuedRpc entry;
			{
				std::lock_guard<std::mutex> lock(m->queueMutex);
				if (m->queue.empty())
					return;
				entry = std::move(m->queue.front());
				m->queue.pop_front();
				m->queuedCount.fetch_sub(1, std::memory_order_acq_rel);
			}
			uint64_t start = 0, instructions0 = 0;
			if (m->rpcStatsEnabled)
			{
				start = nowNs();
				instructions0 = m->machine.instructionCount();
				if (entry.enqueuedNs)
				{
					std::lock_guard<std::mutex> lock(m->statsMutex);
					const uint64_t latency = start - entry.enqueuedNs;
					m->queueLatencyTotalNs += latency;
					m->queueLatencyMaxNs = std::max(m->queueLatencyMaxNs, latency);
					++m->offloadedCount;
				}
			}
			RpcResult result;
			try
			{
				result = m->machine.callRpcServer(entry.request, &entry.sendBytes);
			}
			catch (...)
			{
				// A throwing call becomes a default result, so its completion still runs and the
				// exception does not end the IOP thread.
				result = RpcResult{};
			}
			if (m->rpcStatsEnabled)
				recordRpcStats(entry.request, result.handled, 0, nowNs() - start, m->machine.instructionCount() - instructions0,
					true);
			// The completion runs on the draining thread, with iopLock still held when the core is
			// threaded.
			if (entry.completion)
				entry.completion(result);
		}
	}

	RpcResult IopCore::callRpc(const RpcRequest& request)
	{
		const uint64_t called = m->rpcStatsEnabled ? nowNs() : 0;
		EeLock lock(*m);
		const uint64_t locked = m->rpcStatsEnabled ? nowNs() : 0;
		// Earlier queued calls run first, so a direct call cannot overtake them.
		runQueuedRpcs();
		const uint64_t instructions0 = m->rpcStatsEnabled ? m->machine.instructionCount() : 0;
		const auto found = m->serviceBySid.find(request.sid);
		detail::IopService* service = found == m->serviceBySid.end() ? nullptr : found->second;
		// A server in the machine has the first say; the host service answers only what it leaves
		// unhandled. The statistics are taken in between, so such calls count as unhandled there
		// and the service's time is left out.
		RpcResult result = m->machine.callRpcServer(request, nullptr);
		if (m->rpcStatsEnabled)
			recordRpcStats(request, result.handled, locked - called, nowNs() - locked,
				m->machine.instructionCount() - instructions0, false);
		if (!result.handled && service)
			result = service->handleRpc(request);
		return result;
	}

	// Asks the active services in turn and stops at the first non-zero answer; 0 means that none
	// took the call.
	int32_t IopCore::dispatchToModuleServices(const EeRpcCallProbe& call)
	{
		for (auto& service : m->services)
			if (m->registry.isServiceActive(service->moduleNames()))
				if (const int32_t answer = service->tryHandleOnEe(call))
					return answer;
		return 0;
	}

	void IopCore::recordRpcStats(const RpcRequest& q, bool handled, uint64_t waitNs, uint64_t runNs, uint64_t instructions,
		bool async)
	{
		std::lock_guard<std::mutex> lock(m->statsMutex);
		const uint64_t key = statsKey(q);
		RpcCallStats& st = m->statsByKey[key];
		if (st.calls == 0)
			m->infoByKey[key] = {q.sid, q.function, q.mode, q.endFunction != 0};
		++st.calls;
		st.waitNs += waitNs;
		st.async += async ? 1 : 0;
		st.runNs += runNs;
		st.maxRunNs = std::max(st.maxRunNs, runNs);
		st.instructions += instructions;
		st.sendBytes += q.sendSize;
		st.unhandled += handled ? 0 : 1;
		const uint64_t now = nowNs();
		if (m->statsStartNs == 0)
			m->statsStartNs = m->lastStatsPrintNs = now;
		// Printing is driven by calls, at most once in about ten seconds, so nothing appears while
		// no RPC runs. The totals are never reset.
		if (now - m->lastStatsPrintNs <= 9'999'999'999ull)
			return;
		m->lastStatsPrintNs = now;

		Log::WarningPrintf("[iop-rpc] t=%.0fs cumulative (calls, async, wait ms, run ms, avg run us, max run us, avg insns, avg send B, "
			"unhandled)\n",
			static_cast<double>(now - m->statsStartNs) / 1e9);
		std::vector<std::pair<uint64_t, uint64_t>> order; // score, key
		uint64_t calls = 0, wait = 0, run = 0;
		for (const auto& [k, v] : m->statsByKey)
		{
			order.emplace_back(v.waitNs + v.runNs, k);
			calls += v.calls;
			wait += v.waitNs;
			run += v.runNs;
		}
		// Sorts by wait plus run time, largest first, with the key breaking ties. Only the first
		// 14 rows are printed, but the totals cover all of them.
		std::sort(order.begin(), order.end(), std::greater<>());
		Log::WarningPrintf("[iop-rpc]   total calls %llu wait %.1f ms run %.1f ms; offloaded %llu, queue latency avg %.1f us max %.1f us\n",
			static_cast<unsigned long long>(calls), static_cast<double>(wait) / 1e6, static_cast<double>(run) / 1e6,
			static_cast<unsigned long long>(m->offloadedCount),
			m->offloadedCount ? static_cast<double>(m->queueLatencyTotalNs) / 1000.0 / static_cast<double>(m->offloadedCount) : 0.0,
			static_cast<double>(m->queueLatencyMaxNs) / 1000.0);
		for (size_t i = 0; i < order.size() && i < 14; ++i)
		{
			const RpcCallStats& v = m->statsByKey[order[i].second];
			const RpcCallInfo& info = m->infoByKey[order[i].second];
			const double n = static_cast<double>(v.calls);
			Log::WarningPrintf("[iop-rpc]   sid=%08x fn=%04x %s%s calls=%llu async=%llu wait=%.1fms run=%.1fms avg=%.1fus max=%.1fus insns=%.0f "
				"send=%.0fB unh=%llu\n",
				info.sid, info.function, (info.mode & 1) ? "nowait" : "block", info.hasEnd ? "+end" : "",
				static_cast<unsigned long long>(v.calls), static_cast<unsigned long long>(v.async),
				static_cast<double>(v.waitNs) / 1e6, static_cast<double>(v.runNs) / 1e6, static_cast<double>(v.runNs) / 1000.0 / n,
				static_cast<double>(v.maxRunNs) / 1000.0, static_cast<double>(v.instructions) / n,
				static_cast<double>(v.sendBytes) / n, static_cast<unsigned long long>(v.unhandled));
		}
	}

	// ---- modules ----

	void IopCore::registerServiceModules()
	{
		std::vector<std::string_view> names;
		for (auto& service : m->services)
			for (std::string_view n : service->moduleNames())
				names.push_back(n);
		m->registry.setProviderModules(names);
	}

	// Maps each sid to its active service. It has to run after a registry change, or callRpc would
	// go by outdated services.
	void IopCore::rebuildServiceMap()
	{
		m->serviceBySid.clear();
		m->serviceMapError.clear();
		for (auto& service : m->services)
		{
			if (!m->registry.isServiceActive(service->moduleNames()))
				continue;
			for (uint32_t sid : service->sids())
			{
				if (!m->serviceBySid.emplace(sid, service.get()).second)
				{
					char text[64];
					std::snprintf(text, sizeof text, "duplicate IOP SID 0x%x in core services", sid);
					m->serviceMapError = text;
					// One sid claimed twice empties the whole map instead of favouring a service.
					// RPCs then reach only the machine's own servers, and serviceMapError says
					// why.
					m->serviceBySid.clear();
					return;
				}
			}
		}
	}

	void IopCore::reportModuleFallback(const std::string& path, bool fallback)
	{
		if (m->moduleMessages.size() >= 32)
			return;
		// One message per path until reset. The limit of 32 is tested first, so a path turned away
		// by it is not marked as reported.
		if (!m->reportedModules.insert(path).second)
			return;
		std::string message = fallback
			? "[IOP:HLE] fallback module='" + path + "' physical IRX unavailable; using registered HLE provider"
			: "[IOP:load-failed] module='" + path + "' no HLE provider accepted the module; physical IRX was not loaded";
		m->moduleMessages.push_back(message);
		m->host.log(fallback ? 1 : 2, message);
	}

	// Tries the physical module first and the HLE provider second. rom0 paths go straight to the
	// provider, and its success there is not reported as a fallback.
	IopModuleLoadResult IopCore::loadModule(const std::string& path, const uint8_t* args, uint32_t argLength)
	{
		EeLock lock(*m);
		// Queued calls are served by the modules that were loaded when they were made.
		runQueuedRpcs();
		clearOffloadCache();
		const ParsedGuestPath parsed = parseGuestPath(path);
		if (parsed.deviceClass == GuestDeviceClass::None)
			return {1, -1, -1};
		if (parsed.deviceClass != GuestDeviceClass::Rom0)
		{
			const IopModuleLoadResult r = m->machine.loadModule(path, args, argLength);
			if (r.id > 0)
			{
				// The registry has to know the module before the map is rebuilt, since active
				// services are decided there.
				m->registry.notePhysicalModule(r.id, path);
				rebuildServiceMap();
				return r;
			}
		}
		const IopModuleLoadResult h = m->registry.loadHleModule(path);
		if (h.id < 1)
			reportModuleFallback(path, false);
		else
		{
			rebuildServiceMap();
			if (parsed.deviceClass != GuestDeviceClass::Rom0)
				reportModuleFallback(path, true);
		}
		return h;
	}

	IopModuleLoadResult IopCore::loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argLength)
	{
		EeLock lock(*m);
		runQueuedRpcs();
		clearOffloadCache();
		return m->machine.loadModuleBuffer(eeAddress, args, argLength);
	}

	bool IopCore::stopModule(int32_t id, int32_t* result)
	{
		EeLock lock(*m);
		runQueuedRpcs();
		clearOffloadCache();
		// HLE ids are tried before the machine's, and either success rebuilds the map because the
		// set of active services may have changed.
		if (m->registry.stopHleModule(id, result))
		{
			rebuildServiceMap();
			return true;
		}
		if (m->machine.stopModule(id, result))
		{
			m->registry.forgetPhysicalModule(id);
			rebuildServiceMap();
			return true;
		}
		return false;
	}

	// ---- inspection ----

	detail::IopService* IopCore::serviceForSid(uint32_t sid)
	{
		EeLock lock(*m);
		const auto it = m->serviceBySid.find(sid);
		return it == m->serviceBySid.end() ? nullptr : it->second;
	}
	// Refers to the live list, which reset empties and later load reports extend; copy it to keep
	// the messages.
	const std::vector<std::string>& IopCore::moduleMessages() const { return m->moduleMessages; }
	const std::string& IopCore::serviceMapError() const { return m->serviceMapError; }
	uint64_t IopCore::targetEeCycles() const { return m->targetEeCycles.load(std::memory_order_acquire); }
	uint64_t IopCore::doneEeCycles() const { return m->doneEeCycles.load(std::memory_order_acquire); }
	uint64_t IopCore::eeCalls() const { return m->eeCalls.load(std::memory_order_relaxed); }
	int32_t IopCore::queuedRpcCount() const { return m->queuedCount.load(std::memory_order_acquire); }
	uint64_t IopCore::iopCycle()
	{
		EeLock lock(*m);
		return m->machine.cycle();
	}
	detail::IopEmulator& IopCore::machine() { return m->machine; }
	uint64_t IopCore::advancedCycles() const { return m->advancedCycles.load(std::memory_order_relaxed); }
	uint64_t IopCore::resetCount() const { return m->resets.load(std::memory_order_relaxed); }
} // namespace kw2x::iop
