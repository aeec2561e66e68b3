// The guest kernel's sense of time and its asynchronous inputs: the EE
// cycle clock paced against the steady clock, timed events, events posted
// by other host threads, interrupt handlers, alarms, vblank and the idle wait.

#include "runtime/kernel/EeScheduler.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "runtime/kernel/EeKernelIds.h"
#include "runtime/kernel/EeKernelServices.h"
#include "runtime/kernel/QvTimeline.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeSchedStats.h"
#include "runtime/kernel/KernelSyscalls.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace
{
	// Moves guest time forward and turns asynchronous input into guest work. accountCycles
	// advances the cycle counter and gathers timer interrupt bits; pumpEvents then runs the timed
	// events that are due, the timer interrupts and the events posted by other threads, and
	// handleEvent turns these into wakeups or queued guest calls. A timed event carries a due
	// cycle and a due wall time and fires once both have passed. The timed list and the posted
	// queue share m_eventMutex, which is released before handlers run because they schedule events
	// themselves. idleWait sleeps until the nearest deadline and then runs the counter up to it.
	struct ClockConfig
	{
		// Microseconds between vblanks; 16667 is close to 60 Hz.
		std::atomic<uint32_t> periodUs{16667};
		// 16.16 fixed point, so 0x10000 is a factor of 1.0.
		std::atomic<uint32_t> scale{0x10000};
		// While set, the scale follows the vblank period; a number in the environment clears it.
		bool automatic = true;
		// When set, accountCycles does not let the cycle count fall behind the wall clock
		// estimate.
		bool wallFloor = true;
	};

	ClockConfig& clockConfig()
	{
		static ClockConfig config;
		// A static initialiser runs once even with several threads calling, so the environment is
		// read before the first caller gets the settings and not again.
		static const bool ready = [] {
			config.wallFloor = envsw::onUnlessZero("KW2X_WALLCLOCK");
			bool automatic = true;
			config.scale = parseEeCycleScale(envsw::value("KW2X_EE_CYCLE_SCALE"), automatic);
			config.automatic = automatic;
			return true;
		}();
		(void)ready;
		return config;
	}

	// Starts from a reset context, so a handler sees none of the interrupted thread's registers.
	EeCallFrame guestCallFrame(EeCallFrameKind kind, uint32_t pc, uint32_t gp, uint32_t sp)
	{
		EeCallFrame frame;
		frame.kind = kind;
		frame.context.reset();
		frame.context.pc = pc;
		// The cast sign-extends the address to 64 bits, the form in which the CPU holds 32-bit
		// values: 0x80001000 becomes 0xFFFFFFFF80001000.
		frame.context.r[GPR_GP].s64[0] = static_cast<int32_t>(gp);
		frame.context.r[GPR_SP].s64[0] = static_cast<int32_t>(sp);
		// No guest code made this call, so there is no return address to hand over.
		frame.context.r[GPR_RA].s64[0] = 0;
		return frame;
	}

	void setArg(R5900Context& ctx, uint32_t reg, int64_t value)
	{
		ctx.r[reg].s64[0] = value;
		// Guest registers are 128 bits wide. The upper half is cleared so that 128-bit
		// instructions find nothing stale there.
		ctx.r[reg].u64[1] = 0;
	}

	// A suspended thread can still be in a wait, and that wait must be completed like the others.
	bool isWaiting(const EeThread& t)
	{
		return t.status == EeThreadStatus::Waiting || t.status == EeThreadStatus::WaitingSuspended;
	}
} // namespace

// Returns the scale in 16.16 fixed point. An unset value or "auto" gives 1.0 and keeps the
// automatic mode; "1.5" gives 0x18000. Anything above 16 is cut to 16. Zero, negative numbers and
// text that is no number give 0 with the automatic mode off.
uint32_t parseEeCycleScale(const std::optional<std::string>& value, bool& automatic)
{
	automatic = true;
	if (!value || *value == "auto")
		return 0x10000;
	automatic = false;
	const double v = std::strtod(value->c_str(), nullptr);
	// Written as a negated test so that NaN is caught too, since every comparison with NaN is
	// false and converting it to an integer is undefined.
	if (!(v > 0.0))
		return 0;
	return static_cast<uint32_t>(std::min(v, 16.0) * 65536.0);
}

uint32_t EeScheduler::guestVblankPeriod() { return clockConfig().periodUs.load(std::memory_order_relaxed); }

uint32_t EeScheduler::eeClockScale() { return clockConfig().scale.load(std::memory_order_relaxed); }

// The period is held to at least 1000 microseconds, so the code that derives cycle and wall
// deadlines from it gets no zero period.
void EeScheduler::setGuestVblankPeriod(uint32_t microseconds)
{
	ClockConfig& c = clockConfig();
	const uint32_t period = std::max<uint32_t>(microseconds, 1000);
	c.periodUs = period;
	if (c.automatic)
	{
		// A faster vblank slows the scale, but a slower one does not raise it above 1.0. For 8333
		// us the ratio is about 0.49997 and the scale 32766; for 20000 us the ratio 1.2 is clamped
		// to 1.0.
		const double ratio = std::clamp(static_cast<double>(period) / 16667.0, 0.125, 1.0);
		c.scale = static_cast<uint32_t>(ratio * 65536.0);
	}
	const uint32_t scale = c.scale;
	if (scale != 0x10000)
		Log::WarningPrintf("[sched] EE cycle clock scale %.3f (%s)\n", scale / 65536.0,
			c.automatic ? "auto: 60 Hz / vblank rate; KW2X_EE_CYCLE_SCALE=1 restores the old clock"
						: "KW2X_EE_CYCLE_SCALE");
}

// ---------------------------------------------------------------------------
// Guest clock

namespace
{
	// The cycles the guest's clock has run in a span of wall time.
	uint64_t cyclesOfWall(int64_t ns)
	{
		// 0.294912 cycles per nanosecond is 294.912 MHz, so one millisecond is about 294,912
		// cycles. A negative span counts as zero, as converting a negative double to unsigned is
		// undefined.
		return static_cast<uint64_t>(static_cast<double>(std::max<int64_t>(0, ns)) * 0.294912);
	}
} // namespace

// Advances the clock by the cycles just run, or up to the wall estimate if that is further, and
// passes the same delta to the EE timers and the IOP so that all of them stay in step.
void EeScheduler::accountCycles(uint64_t cycles)
{
	// The steady clock is read on one call in 64 to keep this path cheap. Between reads the
	// estimate stands still, so the floor moves in steps.
	if (m_wallCountdown == 0)
	{
		m_wallCountdown = 63;
		const int64_t now = nowNs();
		if (!m_wallOriginSet)
		{
			// The origin is taken on the first call, so guest wall time starts with the first
			// accounted cycles and not with the process.
			m_wallOrigin = now;
			m_wallOriginSet = true;
		}
		m_wallEstimate = cyclesOfWall(now - m_wallOrigin);
	}
	else
	{
		--m_wallCountdown;
	}
	const uint64_t old = m_cycle;
	// A call with zero cycles still counts as one, so the clock moves on every call.
	const uint64_t plain = old + std::max<uint64_t>(cycles, 1);
	uint64_t next = plain;
	if (clockConfig().wallFloor)
		next = std::max(next, m_wallEstimate);
	m_cycle = next;
	const uint64_t delta = next - old;
	if (eeSchedStats::on())
	{
		auto& r = eeSchedStats::record();
		// Counts just the part the floor added beyond the cycles handed in.
		r.wallFloorCycles += next - plain;
		r.estimatedCycles = m_wallEstimate;
	}
	// Count follows the wall estimate and not m_cycle. Cut to 32 bits, it wraps after about 14.6
	// seconds.
	if (R5900Context* ctx = currentGuestContext())
		ctx->cop0[COP0_Count] = static_cast<uint32_t>(m_wallEstimate);
	// Bits are gathered here until pumpEvents takes them; the yield request below asks for that to
	// happen soon.
	m_timerInterruptBits |= eeRuntime::advanceEeTimers(m_runtime, delta);
	eeRuntime::accountIopCycles(m_runtime, delta);
	if (m_timerInterruptBits != 0)
		m_yieldRequested = true;
}

// ---------------------------------------------------------------------------
// Timed and posted events

void EeScheduler::postEvent(const EeEvent& event)
{
	// Stop travels as a flag and not through the queue, so it takes effect ahead of events already
	// waiting there.
	if (event.kind == EeEventKind::Stop)
	{
		m_stopRequested = true;
		m_yieldRequested = true;
		{
			// The empty lock closes a gap: a waiter may have tested the flag just before it was
			// set and not be asleep yet. Taking the mutex waits until it is, so the notify below
			// reaches it.
			std::lock_guard<std::mutex> lock(m_eventMutex);
		}
		m_eventCv.notify_all();
		return;
	}
	{
		std::lock_guard<std::mutex> lock(m_eventMutex);
		m_eventQueue.push_back(event);
		// This count lets pumpEvents see that something is queued without taking the mutex. It
		// changes under the mutex together with the queue, so the two agree.
		m_crossThreadEvents.fetch_add(1, std::memory_order_relaxed);
		m_yieldRequested = true;
	}
	m_eventCv.notify_one();
}

// Caller holds m_eventMutex. It must run after each change to the timed list, as
// timedEventDueByCycle trusts the stored value. Zero means that nothing is scheduled.
void EeScheduler::recomputeNextDueLocked()
{
	uint64_t next = 0;
	for (const auto& e : m_timedEvents)
	{
		if (next == 0 || e.dueCycle < next)
			next = e.dueCycle;
	}
	m_nextDueCycle = next;
}

void EeScheduler::addTimedEventLocked(uint64_t dueCycle, int64_t dueWallNs, const EeEvent& event)
{
	EeTimedEvent e;
	e.dueCycle = dueCycle;
	e.dueWallNs = dueWallNs;
	e.event = event;
	// Settles ties between events that are otherwise equal, so that they fire in the order they
	// were added.
	e.sequence = ++m_timedSequence;
	m_timedEvents.push_back(e);
	recomputeNextDueLocked();
}

void EeScheduler::addTimedEvent(uint64_t dueCycle, int64_t dueWallNs, const EeEvent& event)
{
	{
		std::lock_guard<std::mutex> lock(m_eventMutex);
		addTimedEventLocked(dueCycle, dueWallNs, event);
	}
	m_eventCv.notify_one();
}

size_t EeScheduler::timedEventCount()
{
	std::lock_guard<std::mutex> lock(m_eventMutex);
	return m_timedEvents.size();
}

// Takes no lock, so it is cheap to ask often. It looks at the cycle half of a deadline only;
// processTimedEvents checks the wall half.
bool EeScheduler::timedEventDueByCycle() const
{
	const uint64_t next = m_nextDueCycle.load(std::memory_order_relaxed);
	return next != 0 && m_cycle >= next;
}

// Returns true when a posted event or a stop ended the wait, false when the wall time came first.
// The caller holds the lock; the condition variable gives it up during the sleep, which lets
// postEvent in.
bool EeScheduler::waitUntilWallTime(std::unique_lock<std::mutex>& lock, int64_t wallNs)
{
	auto woken = [this] { return !m_eventQueue.empty() || m_stopRequested.load(); };
	if (m_clock.sleepUntil)
	{
		// With a clock hook in place the hook does the sleeping, so the queue is tested once
		// before and once after it.
		if (woken())
			return true;
		m_clock.sleepUntil(wallNs);
		return woken();
	}
	while (!woken())
	{
		const int64_t now = nowNs();
		if (now >= wallNs)
			return false;
		// Rounded up to whole milliseconds: 1.2 ms left waits 2 ms. Rounding down would make the
		// last fraction a zero-length wait and spin. The cap is one day, and the loop goes round
		// again for later targets.
		const int64_t ms = std::min<int64_t>((wallNs - now + 999999) / 1000000, 86400000);
		m_eventCv.wait_for(lock, std::chrono::milliseconds(ms));
	}
	return true;
}

// Each pass handles one batch, then looks again, since its handlers may have added events that are
// already due. It ends when no event is due by cycle, when the batch comes out empty, or when
// posted input cuts a sleep short.
void EeScheduler::processTimedEvents()
{
	if (!timedEventDueByCycle())
		return;
	std::unique_lock<std::mutex> lock(m_eventMutex);
	for (;;)
	{
		if (m_timedEvents.empty())
			break;
		// The earliest wall time among the events whose cycle has come. If it is still ahead, the
		// guest has outrun real time, and the sleep below holds it back.
		int64_t wall = std::numeric_limits<int64_t>::max();
		bool any = false;
		for (const auto& e : m_timedEvents)
		{
			if (e.dueCycle <= m_cycle)
			{
				wall = std::min(wall, e.dueWallNs);
				any = true;
			}
		}
		if (!any)
			break;
		if (nowNs() < wall)
		{
			eeTimeline(QvTimelineEventKind::SLEEP_B, 0, 0, static_cast<uint32_t>(m_cycle));
			const uint64_t t0 = eeSchedStats::on() ? eeSchedStats::readTsc() : 0;
			const bool woken = waitUntilWallTime(lock, wall);
			eeTimeline(QvTimelineEventKind::SLEEP_E, 0, m_eventQueue.empty() ? 0 : 1, static_cast<uint32_t>(m_cycle));
			if (eeSchedStats::on())
			{
				auto& r = eeSchedStats::record();
				r.pacingTicks += eeSchedStats::readTsc() - t0;
				++r.pacingSleeps;
				if (r.reportInPacing)
				{
					// The report is written without the mutex, so that threads posting events are
					// not held up by output.
					lock.unlock();
					reportStats();
					lock.lock();
				}
			}
			if (woken)
			{
				// Posted input comes first. The timed events stay listed with their cycles already
				// due, so the next pump returns to them.
				recomputeNextDueLocked();
				return;
			}
		}
		const int64_t now = nowNs();
		std::vector<EeTimedEvent> due;
		// Compacts the list in place: events not yet due slide down to keep, which cannot overtake
		// the read position, and the leftover tail is erased.
		auto keep = m_timedEvents.begin();
		for (auto it = m_timedEvents.begin(); it != m_timedEvents.end(); ++it)
		{
			if (it->dueCycle <= m_cycle && it->dueWallNs <= now)
				due.push_back(*it);
			else
				*keep++ = *it;
		}
		m_timedEvents.erase(keep, m_timedEvents.end());
		recomputeNextDueLocked();
		// The sleep may end short of the wall time; the events then stay for a later pump instead
		// of this loop spinning on them.
		if (due.empty())
			break;
		// Handlers come back here through addTimedEvent, which locks the same mutex, and a
		// std::mutex cannot be taken twice by one thread.
		lock.unlock();
		// Sorting by due cycle, then kind, then a, then sequence gives a fixed order that does not
		// depend on where events sat in the list.
		std::sort(due.begin(), due.end(), [](const EeTimedEvent& x, const EeTimedEvent& y) {
			if (x.dueCycle != y.dueCycle)
				return x.dueCycle < y.dueCycle;
			if (x.event.kind != y.event.kind)
				return x.event.kind < y.event.kind;
			if (x.event.a != y.event.a)
				return x.event.a < y.event.a;
			return x.sequence < y.sequence;
		});
		for (const auto& e : due)
		{
			if (eeSchedStats::on())
				++eeSchedStats::record().deadlineEvents;
			if (e.event.kind != EeEventKind::VblankStart)
			{
				handleEvent(e.event);
				continue;
			}
			// A vblank whose handlers held this thread for a while (a present
			// that waits for the one before it) starts the guest's clock again
			// from when they let go. Else the next vblank is due at once, by the
			// wall and by the cycle count that follows the wall, and the guest
			// runs no further than its next check before each held vblank. A
			// handler's own few microseconds stay on the clock. Scheduled on the
			// way out, as a handler may leave by a thread switch.
			struct NextVblank
			{
				EeScheduler& s;
				const EeTimedEvent& e;
				// Wall time just before the handlers start, from which the time they held the
				// thread is measured.
				const int64_t begin;
				// Runs on a normal return and also while an exception unwinds, so the chain of
				// vblanks is not broken. The event it refers to lives in the due vector, which
				// outlasts it.
				~NextVblank()
				{
					const uint64_t period = guestVblankPeriod();
					// Rounded up to whole cycles: at 294,912,000 Hz a period of 16667 us is
					// 4,915,298.3 cycles and becomes 4,915,299.
					const uint64_t periodCycles = (period * EeClockHz + 999999) / 1000000;
					const int64_t now = s.nowNs();
					// Held means longer than a quarter of the period: 16667 us times 250 is
					// 4,166,750 ns, about 4.2 ms.
					const bool held = now - begin > static_cast<int64_t>(period) * 250;
					uint64_t cycle = e.dueCycle;
					int64_t wall = e.dueWallNs;
					if (held)
					{
						wall = now;
						cycle = std::max(cycle, s.m_cycle);
						// m_cycle may still lack the held time, because the wall estimate is
						// refreshed only now and then. Without this the next refresh could carry
						// the clock past the new deadline early.
						if (clockConfig().wallFloor && s.m_wallOriginSet)
							cycle = std::max(cycle, cyclesOfWall(now - s.m_wallOrigin));
					}
					EeEvent end;
					end.kind = EeEventKind::VblankEnd;
					end.b = s.vblankCount();
					// Counted from this vblank's own due time, even when the next one is moved
					// back.
					s.addTimedEvent(e.dueCycle + VblankEndCycles, e.dueWallNs + VblankEndNs, end);
					EeEvent next;
					next.kind = EeEventKind::VblankStart;
					s.addTimedEvent(cycle + periodCycles, wall + static_cast<int64_t>(period) * 1000, next);
				}
			} nextVblank{*this, e, nowNs()};
			handleEvent(e.event);
		}
		lock.lock();
	}
}

// Takes timed events first, then timer interrupts, then posted events. Guest handlers do not run
// inside the raise; they are queued as guest calls.
void EeScheduler::pumpEvents()
{
	const bool stats = eeSchedStats::on();
	if (stats)
		++eeSchedStats::record().pumps;
	processTimedEvents();
	// Taken and cleared before raising, so that a bit set later waits for the next pump instead of
	// being wiped.
	const uint32_t bits = m_timerInterruptBits;
	m_timerInterruptBits = 0;
	for (uint32_t bit = 0; bit < 4; ++bit)
	{
		if (bits & (1u << bit))
		{
			raiseInterrupt(EeHandlerKind::Intc, intcCause::Timer0 + bit);
			if (stats)
				++eeSchedStats::record().timerIrqs;
		}
	}
	if (m_crossThreadEvents.load(std::memory_order_relaxed) != 0)
	{
		// The whole queue is swapped out and handled without the mutex. Events posted meanwhile go
		// into the emptied queue and wait for the next pump.
		std::deque<EeEvent> taken;
		{
			std::lock_guard<std::mutex> lock(m_eventMutex);
			taken.swap(m_eventQueue);
			m_crossThreadEvents = 0;
		}
		for (const auto& e : taken)
		{
			if (stats)
				++eeSchedStats::record().events;
			handleEvent(e);
		}
	}
	// Worked out afresh instead of cleared, as a plain clear would drop the request of an event
	// posted while the batch was being handled.
	m_yieldRequested = m_crossThreadEvents.load(std::memory_order_relaxed) != 0 || timedEventDueByCycle() ||
		m_stopRequested.load();
	applyPendingPreemption();
}

void EeScheduler::handleEvent(const EeEvent& event)
{
	EeKernelServices& services = eeKernelServices();
	switch (event.kind)
	{
	case EeEventKind::Stop:
		m_stopRequested = true;
		m_yieldRequested = true;
		m_eventCv.notify_all();
		break;
	case EeEventKind::VblankStart:
	{
		// fetch_add returns the old count, so the first vblank is number 1.
		const uint64_t vblank = m_vblankCount.fetch_add(1, std::memory_order_relaxed) + 1;
		eeTimeline(QvTimelineEventKind::VBLANK, static_cast<uint32_t>(vblank), 0, static_cast<uint32_t>(m_cycle));
		eeRuntime::setVblankSlot(m_runtime, vblank, true);
		// These writes happen once per registration: both addresses are cleared afterwards, and
		// the guest must name them again for another vblank.
		if (m_vsyncFlagAddress)
			writeGuestWord32(m_vsyncFlagAddress, 1);
		if (m_vsyncCountAddress)
			writeGuestWord64(m_vsyncCountAddress, vblank);
		m_vsyncFlagAddress = 0;
		m_vsyncCountAddress = 0;
		// Entries in the service table are optional, so each is tested for presence before it is
		// called.
		if (services.isVif1WorkerThreaded && services.isVif1WorkerThreaded())
		{
			const bool hooksActive = services.gsHostHooksActive && services.gsHostHooksActive();
			const bool syncAnyway = services.vif1VsyncSyncEnabled && services.vif1VsyncSyncEnabled();
			if (!hooksActive || syncAnyway)
				vif1WorkerSync(6);
			if (services.setVif1WorkerVuControlWord)
			{
				if (R5900Context* ctx = currentGuestContext())
					services.setVif1WorkerVuControlWord(ctx->fbrst);
			}
		}
		if (services.gsHostVsync)
			services.gsHostVsync(vblank, vblank & 1);
		wakeVblankWaiters(vblank);
		if (m_vsyncHandler && eeRuntime::hasFunction(m_runtime, m_vsyncHandler))
		{
			EeCallFrame frame = guestCallFrame(EeCallFrameKind::VsyncCallback, m_vsyncHandler, m_vsyncGp, m_vsyncSp);
			setArg(frame.context, GPR_A0, static_cast<int32_t>(static_cast<uint32_t>(m_vblankCount)));
			queueGuestCall(std::move(frame));
		}
		raiseInterrupt(EeHandlerKind::Intc, intcCause::VblankStart);
		break;
	}
	case EeEventKind::VblankEnd:
		raiseInterrupt(EeHandlerKind::Intc, intcCause::VblankEnd);
		break;
	case EeEventKind::HostWork:
		if (event.a == EeHostWorkIop && services.drainIopHostAdapter)
			services.drainIopHostAdapter();
		else if (event.a == EeHostWorkVif1 && services.vif1WorkerHostEvent)
			services.vif1WorkerHostEvent();
		break;
	case EeEventKind::HostWaitDone:
		wakeHostWaiters(event.a, event.b, 0);
		break;
	case EeEventKind::AlarmExpiry:
	{
		auto it = m_alarms.find(static_cast<int32_t>(event.a));
		// The alarm may have been cancelled after its event was taken off the timed list, in which
		// case nothing is left to do.
		if (it == m_alarms.end())
			break;
		// Copied because the erase destroys the entry. The alarm is gone before its handler is
		// queued, so it fires once.
		const EeAlarm alarm = it->second;
		m_alarms.erase(it);
		EeCallFrame frame = guestCallFrame(EeCallFrameKind::Alarm, alarm.handler, alarm.gp, 0);
		setArg(frame.context, GPR_A0, alarm.id);
		setArg(frame.context, GPR_A1, alarm.ticks);
		setArg(frame.context, GPR_A2, static_cast<int32_t>(alarm.argument));
		queueGuestCall(std::move(frame));
		break;
	}
	}
}

// ---------------------------------------------------------------------------
// Alarms and interrupt handlers

int32_t EeScheduler::setAlarm(uint16_t ticks, uint32_t handler, uint32_t argument, uint32_t gp, uint32_t sp)
{
	if (handler == 0 || !eeRuntime::hasFunction(m_runtime, handler))
		return kernelError::Failure;
	const int32_t id = allocateKernelId(m_alarms, m_nextAlarmId);
	if (id < 0)
		return kernelError::Failure;
	m_alarms[id] = EeAlarm{id, ticks, handler, argument, gp, sp};
	// Zero ticks counts as one, which puts the deadline after the current cycle.
	const uint64_t n = std::max<uint64_t>(ticks, 1);
	EeEvent e;
	e.kind = EeEventKind::AlarmExpiry;
	e.a = static_cast<uint32_t>(id);
	addTimedEvent(m_cycle + n * AlarmTickCycles, nowNs() + static_cast<int64_t>(n) * AlarmTickNs, e);
	return id;
}

// Removes the alarm and its timed event together. An event left behind would set off too early any
// later alarm given the same id.
int32_t EeScheduler::cancelAlarm(int32_t id)
{
	if (!m_alarms.erase(id))
		return kernelError::Failure;
	std::lock_guard<std::mutex> lock(m_eventMutex);
	m_timedEvents.erase(std::remove_if(m_timedEvents.begin(), m_timedEvents.end(),
							[id](const EeTimedEvent& e) {
								return e.event.kind == EeEventKind::AlarmExpiry &&
									e.event.a == static_cast<uint32_t>(id);
							}),
		m_timedEvents.end());
	recomputeNextDueLocked();
	return 0;
}

int32_t EeScheduler::addHandler(EeHandlerKind kind, uint32_t cause, uint32_t handler, bool atEnd, uint32_t argument,
	uint32_t gp, uint32_t sp)
{
	HandlerSet& set = m_handlers[static_cast<int>(kind)];
	const int32_t id = allocateKernelId(set.table, set.nextId);
	if (id < 0)
		return kernelError::Failure;
	EeInterruptHandler h;
	h.id = id;
	h.cause = cause;
	h.handler = handler;
	h.argument = argument;
	h.gp = gp;
	h.sp = sp;
	h.enabled = 1;
	// One number keeps both ends: starting from bounds of 0, an add at the end gets 1 and two adds
	// at the front get -1 and -2, so the run order is -2, -1, 1.
	h.order = atEnd ? ++set.highestOrder : --set.lowestOrder;
	set.table[id] = h;
	return id;
}

// An id that is unknown or belongs to another cause removes nothing, and the result is still 0.
int32_t EeScheduler::removeHandler(EeHandlerKind kind, uint32_t cause, int32_t id)
{
	auto& table = m_handlers[static_cast<int>(kind)].table;
	auto it = table.find(id);
	if (it != table.end() && it->second.cause == cause)
		table.erase(it);
	return 0;
}

int32_t EeScheduler::setHandlerEnabled(EeHandlerKind kind, uint32_t cause, bool enable)
{
	// The mask has 32 bits and a shift by 32 or more is undefined. Higher causes have no switch,
	// and raiseInterrupt lets them through.
	if (cause < 32)
	{
		uint32_t& mask = m_handlers[static_cast<int>(kind)].enableMask;
		if (enable)
			mask |= 1u << cause;
		else
			mask &= ~(1u << cause);
	}
	return 0;
}

// This switch belongs to one handler, apart from the cause mask; for a cause below 32 both must be
// on.
int32_t EeScheduler::setHandlerActive(EeHandlerKind kind, int32_t id, bool active)
{
	auto& table = m_handlers[static_cast<int>(kind)].table;
	auto it = table.find(id);
	if (it != table.end())
		it->second.enabled = active ? 1 : 0;
	return 0;
}

// Queues one guest call per matching handler, in their order. A cause that is masked off is
// dropped, not remembered for later.
void EeScheduler::raiseInterrupt(EeHandlerKind kind, uint32_t cause)
{
	const HandlerSet& set = m_handlers[static_cast<int>(kind)];
	if (cause < 32 && !(set.enableMask & (1u << cause)))
		return;
	std::vector<EeInterruptHandler> run;
	for (const auto& [id, h] : set.table)
	{
		if (h.enabled && h.cause == cause && h.handler != 0 && eeRuntime::hasFunction(m_runtime, h.handler))
			run.push_back(h);
	}
	if (kind == EeHandlerKind::Dmac)
		eeTimeline(QvTimelineEventKind::DMAC_IRQ, cause, static_cast<uint32_t>(run.size()), static_cast<uint32_t>(m_cycle));
	std::sort(run.begin(), run.end(),
		[](const EeInterruptHandler& x, const EeInterruptHandler& y) { return x.order < y.order; });
	for (const auto& h : run)
	{
		EeCallFrame frame = guestCallFrame(EeCallFrameKind::Interrupt, h.handler, h.gp, 0);
		setArg(frame.context, GPR_A0, static_cast<int32_t>(cause));
		setArg(frame.context, GPR_A1, static_cast<int32_t>(h.argument));
		queueGuestCall(std::move(frame));
	}
}

// Does nothing when the runtime has no scheduler.
void raiseDmacInterrupt(KW2Runtime& runtime, uint8_t*, uint32_t channel)
{
	if (EeScheduler* s = eeRuntime::scheduler(&runtime))
		s->raiseDmacInterrupt(channel);
}

// ---------------------------------------------------------------------------
// Vblank and host waits

// The words the kernel writes for the guest follow the bounded-block rule of
// the system calls that named them, so a scratchpad address is written too.
void EeScheduler::writeGuestWord32(uint32_t address, uint32_t value)
{
	if (address == 0)
		return;
	kw2_stubs::writeGuestBlock(m_rdram, eeRuntime::scratchpad(m_runtime), address, &value, 4, 4);
}

void EeScheduler::writeGuestWord64(uint32_t address, uint64_t value)
{
	// Address 0 means that the guest asked for no write.
	if (address == 0)
		return;
	kw2_stubs::writeGuestBlock(m_rdram, eeRuntime::scratchpad(m_runtime), address, &value, 8, 8);
}

// Clears both words at once, so the guest can poll them until the next vblank start writes 1 and
// the count.
void EeScheduler::setVsyncFlagAddresses(uint32_t flagAddress, uint32_t countAddress)
{
	m_vsyncFlagAddress = flagAddress;
	m_vsyncCountAddress = countAddress;
	writeGuestWord32(flagAddress, 0);
	writeGuestWord64(countAddress, 0);
}

uint32_t EeScheduler::setVsyncCallback(uint32_t handler, uint32_t gp)
{
	const uint32_t previous = m_vsyncHandler;
	m_vsyncHandler = handler;
	m_vsyncGp = gp;
	m_vsyncSp = 0;
	return previous;
}

// Does not return to its caller: the wait is handed to transfer, and the continuation says how the
// thread goes on.
[[noreturn]] void EeScheduler::waitForVblank(uint64_t targetCount, int32_t resultValue, EeContinuation continuation)
{
	EeWaitState wait;
	wait.kind = EeWaitKind::Vblank;
	wait.target = EeVblankWaitTarget{targetCount, resultValue};
	wait.continuation = std::move(continuation);
	transfer(std::move(wait));
}

void EeScheduler::wakeVblankWaiters(uint64_t count)
{
	// Ids are collected first, so that no wait is released while the map is being walked, and
	// sorted so that threads wake in id order.
	std::vector<int32_t> ids;
	for (const auto& [id, t] : m_threads)
	{
		// The comparison is strict: a thread with target 5 wakes at vblank 6.
		if (isWaiting(t) && t.waitState.kind == EeWaitKind::Vblank &&
			std::get<EeVblankWaitTarget>(t.waitState.target).targetCount < count)
			ids.push_back(id);
	}
	std::sort(ids.begin(), ids.end());
	for (int32_t id : ids)
	{
		EeThread& t = *findThread(id);
		const int32_t value = std::get<EeVblankWaitTarget>(t.waitState.target).result;
		// A negative stored result asks for the parity instead: an even count gives 1, an odd one
		// 0.
		releaseWait(t, value >= 0 ? value : ((count & 1) == 0 ? 1 : 0), false);
	}
	publishSnapshot();
}

void EeScheduler::wakeHostWaiters(uint32_t key, uint64_t token, int32_t result)
{
	std::vector<int32_t> ids;
	for (const auto& [id, t] : m_threads)
	{
		if (isWaiting(t) &&
			(t.waitState.kind == EeWaitKind::HostWait || t.waitState.kind == EeWaitKind::HostWaitAlt))
		{
			const auto& target = std::get<EeHostWaitTarget>(t.waitState.target);
			// Key and token must both match, so a completion that belongs to a different wait on
			// the same key wakes nobody.
			if (target.key == key && target.token == token)
				ids.push_back(id);
		}
	}
	std::sort(ids.begin(), ids.end());
	for (int32_t id : ids)
		releaseWait(*findThread(id), result, false);
	publishSnapshot();
}

// ---------------------------------------------------------------------------
// Idle wait

void EeScheduler::idleWait()
{
	std::unique_lock<std::mutex> lock(m_eventMutex);
	// Tested under the mutex, so an event posted just before is seen and not slept through.
	if (!m_eventQueue.empty() || m_stopRequested)
		return;
	const uint64_t timerCycles = eeRuntime::cyclesUntilTimerInterrupt(m_runtime);
	const bool timer = timerCycles != ~uint64_t{0};
	if (m_timedEvents.empty() && !timer)
	{
		// With no timed event and no timer coming, only another thread can end this wait.
		m_eventCv.wait(lock, [this] { return !m_eventQueue.empty() || m_stopRequested.load(); });
		return;
	}
	uint64_t targetCycle = 0;
	int64_t targetWall = std::numeric_limits<int64_t>::max();
	const EeTimedEvent* earliest = nullptr;
	for (const auto& e : m_timedEvents)
	{
		if (!earliest || e.dueCycle < earliest->dueCycle ||
			(e.dueCycle == earliest->dueCycle && e.sequence < earliest->sequence))
			earliest = &e;
	}
	if (earliest)
	{
		// Copied out because the wait below may release the mutex, and the list can then change
		// under the pointer.
		targetCycle = earliest->dueCycle;
		targetWall = earliest->dueWallNs;
	}
	if (timer)
	{
		// Converts cycles to nanoseconds, rounded up so that the sleep does not end before the
		// timer is due: at 294,912,000 Hz, 294,912 cycles are 1,000,000 ns.
		const long double ns = static_cast<long double>(timerCycles) * 1e9L / static_cast<long double>(EeClockHz);
		const int64_t timerWall = nowNs() + static_cast<int64_t>(std::ceil(static_cast<double>(ns)));
		if (!earliest || timerWall < targetWall)
		{
			targetCycle = m_cycle + timerCycles;
			targetWall = timerWall;
		}
	}
	eeTimeline(QvTimelineEventKind::SLEEP_B, 1, 0, static_cast<uint32_t>(m_cycle));
	const bool woken = waitUntilWallTime(lock, targetWall);
	eeTimeline(QvTimelineEventKind::SLEEP_E, 1, woken ? 1 : 0, static_cast<uint32_t>(m_cycle));
	// Zero tells beginDispatch that there is no start point, so the sleep is not charged as
	// scheduler time.
	if (eeSchedStats::on())
		eeSchedStats::record().lastExitTicks = 0;
	if (woken)
		return;
	lock.unlock();
	// Having slept to the deadline, the clock is run up to it, or the event would still not be due
	// by cycle. Going through accountCycles also moves the timers, which lets a timer interrupt
	// arise.
	while (m_cycle < targetCycle)
		accountCycles(std::min<uint64_t>(targetCycle - m_cycle, 0xFFFFFFFFu));
	m_yieldRequested = true;
}
