/*
 * Drives the emulated IOP: it runs guest code, keeps the cycle clock and delivers interrupts,
 * timer events and callbacks when they fall due. IopEmulator::advance turns EE cycles into IOP
 * cycles, and stepScheduler then runs a thread slice or skips idle time. Threads and host-made
 * calls both execute in runUntilReturn, on one shared cycle and instruction count. When nothing is
 * runnable, idleUntil records how long that holds, so facade operations that may create work must
 * clear it. Guards for interrupt, callback and scheduler nesting keep these paths from entering
 * themselves.
 */
#include "runtime/iop/IopEmulatorImpl.h"
#include "runtime/iop/IopHost.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kw2x::iop
{
	int iopSyncTraceLevel()
	{
		// Read once, on first use; a later change of the environment has no effect.
		static const int level = static_cast<int>(envsw::integer("KW2X_IOP_SYNC_TRACE", 0));
		return level;
	}
	bool iopSyncTraceEnabled() { return iopSyncTraceLevel() > 0; }
} // namespace kw2x::iop

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		constexpr uint64_t kIopHz = 36'864'000;
		constexpr uint64_t kNone = ~uint64_t{0};
		// Each nested host-made call gets its own 8 KiB stack slot, counted downwards. Depth 0
		// starts at 0x1ffee0 and depth 2 at 0x1fbee0.
		constexpr uint32_t kStackTop = 0x1ffee0;
		constexpr uint32_t kStackSlot = 0x2000;
		constexpr int32_t kStackSlots = 7;

		std::atomic<int> g_budgetReports{0};
		std::atomic<int> g_depthReports{0};

		bool idleFastPath()
		{
			static const bool on = envsw::onUnlessZero("KW2X_IOP_IDLE_FASTPATH");
			return on;
		}
		bool outsideSemaWait()
		{
			static const bool on = envsw::onUnlessZero("KW2X_IOP_OUTSIDE_SEMA_WAIT");
			return on;
		}

		// Runs its function when the scope ends, on early returns and exceptions as well, so a
		// nesting flag or saved pointer is put back on each way out.
		template <typename F>
		struct OnExit
		{
			F f;
			~OnExit() { f(); }
		};
		template <typename F>
		OnExit(F) -> OnExit<F>;
	} // namespace

	IopEmulator::Impl::Impl(IopHost& h)
		: host(h), threads(memory), sys(memory, h, threads), sif(h, memory, threads), interrupts(memory), devices(memory),
		  libraries(memory), cdvd(h, memory, threads)
	{
		memory.setClock(&cycle, &cycleEpoch);
		reset();
	}

	void IopEmulator::Impl::reset()
	{
		// The epoch takes in the old count before cycle returns to 0. The sum of both, which the
		// SPU2 hooks receive, therefore does not go backwards over a reset.
		cycleEpoch += cycle;
		// Taken and dropped, so that an SPU2 event from before the reset does not raise an
		// interrupt after it.
		takeSpu2Pending();
		memory.reset();
		threads.reset();
		modules.clear();
		libraries.clear();
		sif.reset();
		interrupts.reset();
		rootCounters.reset();
		devices.reset();
		cdvd.reset();
		pendingInterrupts.clear();
		callbacks.clear();
		nextModuleId = 1;
		moduleArenaCursor = kModuleArenaStart;
		cycle = 0;
		instructionCount = 0;
		eeCycleRemainder = 0;
		currentState = nullptr;
		callDepth = 0;
		inInterruptDelivery = false;
		inCallbackDelivery = false;
	}

	bool IopEmulator::Impl::isValidAddress(uint32_t address, uint64_t length) const
	{
		// RAM is reachable at 0 and through the mirrors at 0x80000000 and 0xa0000000; the mask
		// below brings all three to the same physical offset, as 0x80001000 to 0x1000.
		const bool inSegment = address < kIopRamSize || (address >= 0x80000000u && address < 0x80200000u) ||
			(address >= 0xa0000000u && address < 0xa0200000u);
		if (!inSegment)
			return false;
		const uint32_t phys = address & 0x1fffffff;
		// Comparing with the space left avoids adding address and length, which could overflow. A
		// length of zero passes for any address in a segment.
		return length <= kIopRamSize - phys;
	}

	// Runs a guest function to its end on fresh registers and returns its v0. A refused call
	// returns 0, and one that runs out of budget returns whatever v0 holds, so the result alone
	// does not tell success.
	uint32_t IopEmulator::Impl::callWithBudget(uint32_t function, uint32_t a0v, uint32_t a1v, uint32_t a2v, uint32_t a3v,
		uint32_t gpv, uint32_t budget)
	{
		const int32_t depth = callDepth;
		if (depth >= kStackSlots)
		{
			// Below the last slot lies the heap: refuse rather than run on live data.
			if (g_depthReports.fetch_add(1) < 16)
			{
				char line[160];
				std::snprintf(line, sizeof line, "[IOP] call 0x%x refused: guest calls nested %d deep have no stack left", function,
					depth + 1);
				host.log(3, line);
			}
			return 0;
		}
		++callDepth;
		OnExit leave{[this] { --callDepth; }};

		IopCpuState s;
		s.gpr[a0] = a0v;
		s.gpr[a1] = a1v;
		s.gpr[a2] = a2v;
		s.gpr[a3] = a3v;
		s.gpr[gp] = gpv;
		// No code is fetched from this return address: runUntilReturn halts when pc reaches it,
		// which is how the end of the function is noticed.
		s.gpr[ra] = kIopCallReturn;
		s.gpr[sp] = kStackTop - static_cast<uint32_t>(depth) * kStackSlot;
		s.pc = function;
		const uint32_t steps = runUntilReturn(s, budget);
		// A call that halted or yielded is not reported, even if it used its last step to do so.
		// The counter limits the log to 50 lines for the whole process.
		if (!s.halted && !s.yield && steps >= budget && g_budgetReports.fetch_add(1) < 50)
			Log::WarningPrintf("[IOP] call 0x%x ran out of its %u-instruction budget at pc=0x%x ra=0x%x\n", function, budget,
				s.pc, s.gpr[ra]);
		return s.gpr[v0];
	}

	uint32_t IopEmulator::Impl::runUntilReturn(IopCpuState& s, uint32_t budget)
	{
		// Calls nest, for example when an interrupt handler runs in the middle of a thread, so the
		// outer state has to come back afterwards.
		IopCpuState* const saved = currentState;
		currentState = &s;
		OnExit restore{[this, saved] { currentState = saved; }};
		// The instruction count is shared, so what nested handlers execute also counts against the
		// budget of the run they interrupt.
		const uint64_t start = instructionCount;
		while (!s.halted && !s.yield && instructionCount - start < budget)
		{
			// Tested before the RAM range, so a normal return halts without being logged as a
			// stray jump.
			if (s.pc == kIopThreadReturn || s.pc == kIopCallReturn)
			{
				s.halted = true;
				break;
			}
			if ((s.pc & 0x1fffffff) >= kIopRamSize)
			{
				char line[64];
				std::snprintf(line, sizeof line, "[IOP] execution outside RAM pc=0x%x", s.pc);
				host.log(3, line);
				s.halted = true;
				break;
			}
			const uint32_t sr = s.cop0[SR];
			if ((sr & 1) && !(sr & 2) && memory.iCtrl() && (memory.iStat() & memory.iMask()))
			{
				// The load before the interrupted instruction has completed, and
				// a delay slot keeps its branch by EPC and BD.
				landPendingLoad(s);
				s.cop0[Cause] |= 1u << 10;
				raiseException(s, Interrupt, s.pc, s.nextIsDelaySlot);
			}
			else if (auto ref = memory.read32(s.pc) == 0x03E00008 ? resolveImportStub(s.pc) : std::nullopt)
			{
				// An argument loaded in the delay slot of the call must reach the handler.
				landPendingLoad(s);
				const int result = dispatchImport(*ref, s);
				++instructionCount;
				++cycle;
				// Unless the handler answers 1, execution goes on at the caller's ra. The stub's
				// own jump never ran, so the branch state is cleared by hand. With 1, pc and
				// branch state stay as the handler left them.
				if (result != 1)
				{
					s.pc = s.gpr[ra];
					s.nextIsDelaySlot = false;
					s.branchTarget = 0;
					if (s.halted)
						break;
				}
			}
			else
			{
				// Plain instructions run in batches that end before the next due
				// interrupt or callback, so nothing is delivered late.
				uint64_t room = budget - (instructionCount - start);
				if (!pendingInterrupts.empty())
					for (const auto& [line, due] : pendingInterrupts)
						room = due > cycle ? std::min(room, due - cycle) : 0;
				if (!callbacks.empty())
					room = callbacks.begin()->first > cycle ? std::min(room, callbacks.begin()->first - cycle) : 0;
				// Returns 0 when the next instruction is not a plain one; the full interpreter
				// then takes that one.
				const uint32_t ran = room > 1 ? runR3000Fast(memory, s, static_cast<uint32_t>(std::min<uint64_t>(room, 4096))) : 0;
				if (ran)
				{
					instructionCount += ran;
					cycle += ran;
					pollDeviceEvents();
				}
				else
				{
					stepR3000(memory, s);
					// Polled before the cycle moves on, so the delay of a DMA started by this
					// instruction counts from the cycle in which it ran.
					pollDeviceEvents();
					++instructionCount;
					++cycle;
				}
				if (s.halted)
					break;
			}
			// A handler runs through this same loop; the flag keeps it from delivering further
			// interrupts inside itself.
			if (!inInterruptDelivery && !pendingInterrupts.empty())
				deliverDueInterrupts();
			if (!inCallbackDelivery && !callbacks.empty())
				runDueCallbacks();
			if (s.halted)
				break;
		}
		return static_cast<uint32_t>(instructionCount - start);
	}

	// ---- clock and events ----

	void IopEmulator::Impl::queueSpu2Interrupts(uint32_t bits)
	{
		if (bits & 1)
			pendingInterrupts[9] = cycle;
		// The two DMA bits raise their line only if memory confirms that a transfer was completed.
		if ((bits & 2) && memory.completeSpu2Dma(0))
			pendingInterrupts[36] = cycle;
		if ((bits & 4) && memory.completeSpu2Dma(1))
			pendingInterrupts[40] = cycle;
	}

	void IopEmulator::Impl::pollDeviceEvents()
	{
		if (memory.dmaCompletionPending())
		{
			const IopDmaCompletion c = memory.takeDmaCompletion();
			// There is one entry per line, so a newer completion replaces the due time of an older
			// one still waiting.
			pendingInterrupts[static_cast<int32_t>(c.line)] = cycle + c.delay;
		}
		if (const uint32_t bits = takeSpu2Pending())
			queueSpu2Interrupts(bits);
	}

	void IopEmulator::Impl::deliverDueInterrupts()
	{
		if (inInterruptDelivery || pendingInterrupts.empty())
			return;
		inInterruptDelivery = true;
		OnExit clear{[this] { inInterruptDelivery = false; }};
		// Due lines are taken out of the map before the first handler runs. Handlers may queue new
		// interrupts, which would disturb the walk; those wait for the next delivery.
		std::vector<int32_t> due;
		for (auto it = pendingInterrupts.begin(); it != pendingInterrupts.end();)
		{
			if (it->second <= cycle)
			{
				due.push_back(it->first);
				it = pendingInterrupts.erase(it);
			}
			else
				++it;
		}
		for (int32_t line : due)
			interrupts.dispatchInterrupt(line, *this);
	}

	void IopEmulator::Impl::runDueCallbacks()
	{
		if (inCallbackDelivery || callbacks.empty())
			return;
		std::vector<IopCallbackRecord> due;
		// A callback that arms itself again while running goes into the map, not into this list,
		// so even one due at once cannot keep the loop going forever.
		while (!callbacks.empty() && callbacks.begin()->first <= cycle)
		{
			due.push_back(callbacks.begin()->second);
			callbacks.erase(callbacks.begin());
		}
		if (due.empty())
			return;
		inCallbackDelivery = true;
		OnExit clear{[this] { inCallbackDelivery = false; }};
		for (const auto& cb : due)
			if (cb.function)
				callWithBudget(cb.function, cb.argument, 0, 0, 0, cb.gp, 100'000);
	}

	// Makes one step towards the target. It returns 0 after running a thread, since more work may
	// follow at once, and otherwise the cycle of the next known event, up to which nothing needs
	// doing.
	uint64_t IopEmulator::Impl::stepScheduler(uint64_t target)
	{
		const auto& hooks = installedIopSpu2Hooks();
		if (hooks.advance)
			hooks.advance(cycleEpoch + cycle);
		pollDeviceEvents();
		deliverDueInterrupts();
		runDueCallbacks();
		rootCounters.runDueEvents(cycle, *this);
		if (IopThread* t = threads.pickNextThread(cycle))
		{
			const uint64_t before = cycle;
			const uint64_t room = target > cycle ? target - cycle : 1;
			// Slices are at most 256 instructions, so the events above are looked at again soon.
			runUntilReturn(t->context, static_cast<uint32_t>(std::min<uint64_t>(room, 256)));
			threads.endThreadSlice(t, kIopThreadReturn);
			// A slice that ends before its first instruction would leave the clock still and the
			// caller looping; one cycle is charged for it.
			if (cycle == before)
				++cycle;
			return 0;
		}
		uint64_t next = threads.earliestWakeTime(kNone);
		for (const auto& [line, due] : pendingInterrupts)
			next = std::min(next, due);
		if (!callbacks.empty())
			next = std::min(next, callbacks.begin()->first);
		next = rootCounters.nextEventTime(next);
		if (hooks.advance || hooks.nextEventTime || hooks.registerRead16 || hooks.registerWrite16 || hooks.dmaStart || hooks.dmaAddress)
		{
			// With hooks installed, an idle skip is at most stepCycles long, because the SPU2 side
			// has to be advanced regularly.
			next = std::min(next, cycle + std::max<uint64_t>(hooks.stepCycles, 1));
			if (hooks.nextEventTime)
			{
				const uint64_t t = hooks.nextEventTime();
				// The hook answers in time that includes the epoch, so the epoch is taken off. An
				// event already past is moved to the next cycle.
				if (t != kNone)
					next = std::min(next, std::max(t > cycleEpoch ? t - cycleEpoch : 0, cycle + 1));
			}
		}
		const uint64_t before = cycle;
		// From cycle 500 with the next event at 900 and a target of 700, the clock goes to 700 and
		// 900 is returned. It moves by at least one cycle in any case.
		cycle = std::max(cycle + 1, std::min(next, target));
		return next > before ? next : 0;
	}

	void IopEmulator::Impl::advance(uint64_t cycles)
	{
		// While the idle period lasts, only the clock moves. With idleUntil at 900 and the cycle
		// at 700, 100 more cycles stop here, but 200 reach the event and take the full path.
		if (idleFastPath() && idleUntil && cycle + cycles < idleUntil)
		{
			cycle += cycles;
			return;
		}
		idleUntil = 0;
		if (iopSyncTraceEnabled())
			printSyncTrace();
		// Tells waitSemaOutsideThread that the scheduler is already running, so that it is not
		// entered a second time from inside.
		const bool savedAdvance = inAdvance;
		inAdvance = true;
		OnExit restore{[this, savedAdvance] { inAdvance = savedAdvance; }};
		const uint64_t target = cycle + cycles;
		while (cycle < target)
			idleUntil = stepScheduler(target);
		const auto& hooks = installedIopSpu2Hooks();
		if (hooks.advance)
			hooks.advance(cycleEpoch + cycle);
		pollDeviceEvents();
	}

	bool IopEmulator::Impl::waitEventFlagOutsideThread(int32_t flag, uint32_t bits, uint32_t mode)
	{
		// Inside an interrupt no further interrupt can be delivered to set the flag, so the
		// condition is tested once, without waiting.
		if (inInterruptDelivery)
			return threads.eventFlagConditionHolds(flag, bits, mode);
		const uint64_t start = cycle;
		// The wait gives up after 36,864,000 cycles, one second of IOP time.
		const uint64_t limit = start + kIopHz;
		const auto& hooks = installedIopSpu2Hooks();
		while (!threads.eventFlagConditionHolds(flag, bits, mode))
		{
			uint64_t next = kNone;
			for (const auto& [line, due] : pendingInterrupts)
				next = std::min(next, due);
			if (!callbacks.empty())
				next = std::min(next, callbacks.begin()->first);
			if (hooks.nextEventTime)
			{
				const uint64_t t = hooks.nextEventTime();
				if (t != kNone)
					next = std::min(next, t > cycleEpoch ? t - cycleEpoch : 0);
			}
			// With no event ahead, nothing in this loop could set the flag, since it does not run
			// threads; waiting on would be pointless.
			if (next == kNone || cycle >= limit)
				return false;
			// Jumps straight to the next event, by at least one cycle and not past the limit.
			cycle = std::min(std::max(cycle + 1, next), limit);
			if (hooks.advance)
				hooks.advance(cycleEpoch + cycle);
			pollDeviceEvents();
			deliverDueInterrupts();
			runDueCallbacks();
		}
		return true;
	}

	// Lets the scheduler run until another thread or handler signals the semaphore, for at most
	// one second of IOP time. It does not lower the count itself.
	bool IopEmulator::Impl::waitSemaOutsideThread(int32_t sema)
	{
		if (threads.semaphoreCount(sema) != 0)
			return true;
		// Stepping the scheduler from inside itself or from a handler would nest it, so the wait
		// is refused there.
		if (!outsideSemaWait() || inAdvance || inInterruptDelivery || inCallbackDelivery)
			return false;
		const uint64_t start = cycle;
		const uint64_t limit = start + kIopHz;
		{
			inAdvance = true;
			threads.setOutsideWaitSemaphore(sema);
			// Setting the flag back to false is right because the test above has refused the case
			// where it was already set.
			OnExit clear{[this] {
				threads.setOutsideWaitSemaphore(0);
				inAdvance = false;
			}};
			while (threads.semaphoreCount(sema) == 0 && cycle < limit)
				stepScheduler(limit);
		}
		const int32_t count = threads.semaphoreCount(sema);
		if (iopSyncTraceEnabled() || count <= 0)
			Log::WarningPrintf("[iop-sync] WaitSema(%d) outside a thread waited %llu cycles: %s\n", sema,
				static_cast<unsigned long long>(cycle - start), count > 0 ? "taken" : "TIMED OUT");
		return count > 0;
	}

	void IopEmulator::Impl::printSyncTrace()
	{
		// At most one line per second of IOP time.
		if (cycle < nextSyncTraceCycle)
			return;
		nextSyncTraceCycle = cycle + kIopHz;
		std::string line = "[iop-sync] cycle=" + std::to_string(cycle) + threads.describeState();
		if (auto watch = envsw::value("KW2X_IOP_WATCH"))
		{
			const char* p = watch->c_str();
			for (;;)
			{
				char* end = nullptr;
				// The variable holds addresses separated by commas; base 0 accepts hex and
				// decimal, as in "0x1000,4096". The list ends at the first text that is not a
				// number.
				const unsigned long addr = std::strtoul(p, &end, 0);
				if (end == p)
					break;
				char buf[48];
				std::snprintf(buf, sizeof buf, " %lx=%x", addr, memory.read32(static_cast<uint32_t>(addr)));
				line += buf;
				if (*end != ',')
					break;
				p = end + 1;
			}
		}
		Log::WarningPrintf("%s\n", line.c_str());
	}

	// ---- the facade's operations ----

	IopEmulator::IopEmulator(IopHost& host) : m_impl(std::make_unique<Impl>(host)) {}
	// Defined where Impl is complete, which the unique_ptr needs in order to delete it.
	IopEmulator::~IopEmulator() = default;

	uint32_t IopEmulator::allocate(uint32_t size, uint32_t alignment)
	{
		// The facade calls that change guest state end the idle period first, or advance could
		// skip over the work they create. Reading memory changes nothing and leaves it alone.
		m_impl->idleUntil = 0;
		return m_impl->memory.heap().allocate(size, alignment);
	}

	bool IopEmulator::free(uint32_t address)
	{
		m_impl->idleUntil = 0;
		return m_impl->memory.heap().free(address);
	}

	bool IopEmulator::readMemory(uint32_t address, void* destination, uint64_t length)
	{
		return m_impl->isValidAddress(address, length) && m_impl->memory.readBlock(address, destination, length);
	}

	bool IopEmulator::writeMemory(uint32_t address, const void* source, uint64_t length)
	{
		m_impl->idleUntil = 0;
		return m_impl->isValidAddress(address, length) && m_impl->memory.writeBlock(address, source, length);
	}

	bool IopEmulator::zeroMemory(uint32_t address, uint64_t length)
	{
		m_impl->idleUntil = 0;
		return m_impl->isValidAddress(address, length) && m_impl->memory.zeroBlock(address, length);
	}

	bool IopEmulator::isValidAddress(uint32_t address, uint64_t length) const { return m_impl->isValidAddress(address, length); }

	IopModuleLoadResult IopEmulator::loadModule(const std::string& path, const uint8_t* args, uint32_t argLength)
	{
		m_impl->idleUntil = 0;
		auto image = m_impl->readIrxImageFromHost(path);
		if (!image)
		{
			m_impl->host.log(2, "[IOP] failed to open IRX '" + path + "'");
			return {};
		}
		return m_impl->loadIrxImage(path, std::move(*image), args, argLength);
	}

	IopModuleLoadResult IopEmulator::loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argLength)
	{
		m_impl->idleUntil = 0;
		auto image = m_impl->readIrxImageFromEe(eeAddress);
		if (!image)
			return {};
		char path[32];
		// There is no file name here, so the module gets one made from its address, such as
		// "buffer@0x100000".
		std::snprintf(path, sizeof path, "buffer@0x%x", eeAddress);
		return m_impl->loadIrxImage(path, std::move(*image), args, argLength);
	}

	bool IopEmulator::stopModule(int32_t id, int32_t* result)
	{
		m_impl->idleUntil = 0;
		return m_impl->stopModule(id, result);
	}

	RpcResult IopEmulator::callRpcServer(const RpcRequest& request, const std::vector<uint8_t>* sendBytes)
	{
		m_impl->idleUntil = 0;
		if (sendBytes)
			return m_impl->sif.runGuestRpcServer(request, sendBytes->data(), static_cast<uint32_t>(sendBytes->size()), *m_impl);
		return m_impl->sif.runGuestRpcServer(request, nullptr, 0, *m_impl);
	}

	bool IopEmulator::hasRpcServer(uint32_t sid) const { return m_impl->sif.hasServer(sid); }
	void IopEmulator::notifyHostWork() { m_impl->idleUntil = 0; }

	void IopEmulator::reset()
	{
		m_impl->idleUntil = 0;
		m_impl->reset();
	}

	void IopEmulator::advance(uint64_t eeCycles)
	{
		// Eight EE cycles make one IOP cycle, and the rest is carried over. With 5 left over, 20
		// more give 25: three IOP cycles now and 1 kept for the next call.
		const uint64_t total = eeCycles + m_impl->eeCycleRemainder;
		m_impl->eeCycleRemainder = static_cast<uint32_t>(total & 7);
		if (total > 7)
			m_impl->advance(total >> 3);
	}

	uint64_t IopEmulator::cycle() const { return m_impl->cycle; }
	uint64_t IopEmulator::instructionCount() const { return m_impl->instructionCount; }
} // namespace kw2x::iop::detail
