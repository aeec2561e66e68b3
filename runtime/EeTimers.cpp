// The four EE timers, advanced eagerly or lazily (only when the next compare
// or overflow event is due), with a verify mode that runs both side by side.
#include "runtime/KW2Memory.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
	constexpr uint64_t kClock = kw2mem::kEeClock;
	constexpr uint64_t kNoEvent = ~0ull;
	// Ticks per kClock cycles, picked by the low two bits of the mode. The second and third rates
	// are the first divided by 16 and by 256.
	constexpr uint64_t kRates[4] = {147456000, 9216000, 576000, 15734};

	constexpr uint32_t MODE_ZRET = 1u << 6;
	constexpr uint32_t MODE_CUE = 1u << 7;
	constexpr uint32_t MODE_CMPE = 1u << 8;
	constexpr uint32_t MODE_OVFE = 1u << 9;
	constexpr uint32_t MODE_EQUF = 1u << 10;
	constexpr uint32_t MODE_OVFF = 1u << 11;

	bool readLazy()
	{
		return envsw::onUnlessZero("KW2X_LAZY_TIMERS");
	}
	bool readVerify()
	{
		return envsw::isWord("KW2X_LAZY_TIMERS", "verify");
	}

	// Read before main: only the process environment counts.
	bool g_lazy = readLazy();
	bool g_verify = readVerify();

	// The lazy state, shared by all KW2Memory objects, with owner telling whose timers it
	// describes. accumulated holds cycles not yet applied to those timers, and pending holds
	// interrupts found during a register access, kept until the next advance can return them. The
	// shadow timers are stepped eagerly in verify mode.
	struct EeTimerLazyState
	{
		const KW2Memory* owner = nullptr;
		uint64_t accumulated = 0;
		uint64_t nextEvent = kNoEvent;
		uint32_t pending = 0;
		EeTimer shadow[4] = {};
		uint32_t shadowMask = 0;
		EeTimerVerifyCounters counters;
		std::chrono::steady_clock::time_point lastSummary{};
	};
	EeTimerLazyState g_lazyState;

	// Compares the real timers with the eager shadow. Several differing timers count as one
	// mismatch, details stop after five mismatches, and the summary comes at most every ten
	// seconds.
	void compareEagerTimers(const EeTimer* timers, const char* label)
	{
		EeTimerLazyState& s = g_lazyState;
		s.counters.comparisons++;
		bool any = false;
		for (size_t n = 0; n < 4; n++)
		{
			const EeTimer& a = timers[n];
			const EeTimer& b = s.shadow[n];
			if (a.count == b.count && a.mode == b.mode && a.compare == b.compare && a.hold == b.hold && a.remainder == b.remainder)
				continue;
			any = true;
			if (s.counters.mismatches < 5)
				Log::ErrorPrintf("[eetimers-verify] MISMATCH (%s) timer %zu: lazy count=%u mode=%x cmp=%u rem=%llu, eager count=%u mode=%x cmp=%u rem=%llu\n",
					label, n, a.count, a.mode, a.compare, static_cast<unsigned long long>(a.remainder), b.count, b.mode,
					b.compare, static_cast<unsigned long long>(b.remainder));
		}
		if (any)
			s.counters.mismatches++;
		const auto now = std::chrono::steady_clock::now();
		if (now - s.lastSummary >= std::chrono::seconds(10))
		{
			Log::ErrorPrintf("[eetimers-verify] %llu comparisons, %llu mismatches, %llu interrupts raised, %llu early returns checked\n",
				static_cast<unsigned long long>(s.counters.comparisons), static_cast<unsigned long long>(s.counters.mismatches),
				static_cast<unsigned long long>(s.counters.interruptsRaised),
				static_cast<unsigned long long>(s.counters.earlyReturns));
			s.lastSummary = now;
		}
	}

	// Registers lie 16 bytes apart, so base + 0x20 is register 2, the compare value. The outputs
	// may be used only when the result is 1.
	int timerRegister(uint32_t address, size_t& timer, uint32_t& reg)
	{
		for (size_t n = 0; n < 4; n++)
		{
			const uint32_t base = kw2mem::timerBases[n];
			if (address < base || address >= base + 0x40 || (address & 0xF) != 0)
				continue;
			reg = (address - base) >> 4;
			if (reg == 3 && n >= 2)
				return 0; // timers 2 and 3 have no HOLD
			timer = n;
			return 1;
		}
		return 0;
	}

	// The 16-bit count and compare value, and the ticks until the count next
	// equals the compare value (a whole turn when it does now) and overflows.
	struct TimerReach
	{
		uint64_t count, compare, toCompare, toOverflow;
	};
	// With count 0xFFF0 and compare 0x0010 the match is 0x20 ticks away and the overflow 0x10. If
	// both values are equal, the match has just happened and the next is 0x10000 ticks off.
	TimerReach reachOf(const EeTimer& t)
	{
		const uint64_t c = t.count & 0xFFFF;
		const uint64_t k = t.compare & 0xFFFF;
		const uint64_t d = (k - c) & 0xFFFF;
		return {c, k, d == 0 ? 0x10000 : d, 0x10000 - c};
	}
} // namespace

void setEeTimerMode(bool lazy, bool verify)
{
	g_lazy = lazy || verify;
	g_verify = verify;
}

EeTimerVerifyCounters eeTimerVerifyCounters() { return g_lazyState.counters; }

// Moves the running timers on by n cycles and returns a bit for each timer that newly set an
// enabled compare or overflow flag. Any n can be applied in one step, which is what the lazy mode
// relies on.
uint32_t advanceEeTimers(EeTimer* timers, uint64_t n)
{
	uint32_t result = 0;
	for (uint32_t i = 0; i < 4; i++)
	{
		EeTimer& t = timers[i];
		if (!(t.mode & MODE_CUE))
			continue;
		const uint64_t r = kRates[t.mode & 3];
		uint64_t ticks = 0;
		uint64_t rest = n;
		// Whole seconds are converted separately, which keeps rest * r within 64 bits even for a
		// huge n.
		if (n >= kClock)
		{
			ticks = (n / kClock) * r;
			rest = n % kClock;
		}
		const uint64_t sum = t.remainder + rest * r;
		ticks += sum / kClock;
		// The part of a tick left over is carried to the next call, so many small steps add up to
		// the same count as one large step.
		t.remainder = sum % kClock;
		if (ticks == 0)
			continue;
		const auto [c, k, d, v] = reachOf(t);
		bool overflow;
		if (t.mode & MODE_ZRET)
		{
			// With ZRET the count returns to 0 at the compare value, so an overflow happens only
			// if it comes no later than the match. With count 90, compare 100 and 25 ticks, the
			// match takes 10 and the count ends at 15. A compare value of 0 gives a full 16-bit
			// turn.
			overflow = ticks >= v && v <= d;
			if (ticks >= d)
				t.count = static_cast<uint32_t>(k ? (ticks - d) % k : (ticks - d) & 0xFFFF);
			else
				t.count = static_cast<uint32_t>((c + ticks) & 0xFFFF);
		}
		else
		{
			overflow = ticks >= v;
			t.count = static_cast<uint32_t>((c + ticks) & 0xFFFF);
		}
		// A flag that is still set raises nothing more; the guest has to clear it before the next
		// match can interrupt.
		if (ticks >= d && (t.mode & MODE_CMPE) && !(t.mode & MODE_EQUF))
		{
			t.mode |= MODE_EQUF;
			result |= 1u << i;
		}
		if (overflow && (t.mode & MODE_OVFE) && !(t.mode & MODE_OVFF))
		{
			t.mode |= MODE_OVFF;
			result |= 1u << i;
		}
	}
	return result;
}

// Gives the smallest number of cycles after which advanceEeTimers would return a bit. Its
// conditions must stay in step with that function, or the lazy mode would apply an event too late.
uint64_t cyclesUntilTimerEvent(const EeTimer* timers)
{
	uint64_t best = kNoEvent;
	for (uint32_t i = 0; i < 4; i++)
	{
		const EeTimer& t = timers[i];
		if (!(t.mode & MODE_CUE))
			continue;
		const uint64_t r = kRates[t.mode & 3];
		const auto [c, k, d, v] = reachOf(t);
		uint64_t ticks = kNoEvent;
		if ((t.mode & MODE_CMPE) && !(t.mode & MODE_EQUF))
			ticks = d;
		if ((!(t.mode & MODE_ZRET) || v <= d) && (t.mode & MODE_OVFE) && !(t.mode & MODE_OVFF))
			ticks = std::min(ticks, v);
		if (ticks == kNoEvent)
			continue;
		// Rounds up to the first cycle that completes the ticks. With a clock of 32, a rate of 2,
		// one tick wanted and a remainder of 10, this gives 11: 10 + 11 * 2 reaches 32, while 10
		// cycles would stop at 30.
		const uint64_t cycles = std::max<uint64_t>(1, (ticks * kClock - t.remainder + r - 1) / r);
		best = std::min(best, cycles);
	}
	return best;
}

void KW2Memory::resetEeTimers()
{
	m_timers.fill(EeTimer{});
	EeTimerLazyState& s = g_lazyState;
	// Takes over the shared state. Cleared timers do not count, so no event is due.
	s.owner = this;
	s.accumulated = 0;
	s.nextEvent = kNoEvent;
	s.pending = 0;
	for (EeTimer& t : s.shadow)
		t = EeTimer{};
	s.shadowMask = 0;
}

// Advances the timers in every mode, not just when verifying, and returns the mask of interrupts
// to raise. An n of 0 means that no time passes but accumulated cycles must be applied now.
uint32_t KW2Memory::verifyEeTimers(uint64_t n)
{
	EeTimerLazyState& s = g_lazyState;
	if (n != 0)
	{
		auto it = m_registers.find(kw2mem::GIF_STAT);
		if (it != m_registers.end())
			it->second &= ~0x1F000000u;
	}
	if (!g_lazy)
	{
		if (n == 0)
		{
			const uint32_t r = s.pending;
			s.pending = 0;
			return r;
		}
		return advanceEeTimers(m_timers.data(), n);
	}
	// The accumulated cycles and the next event describe another memory's timers, so the state
	// starts over from this one's.
	if (s.owner != this)
	{
		s.owner = this;
		s.pending = 0;
		s.accumulated = 0;
		s.nextEvent = cyclesUntilTimerEvent(m_timers.data());
	}
	s.accumulated += n;
	if (n != 0 && g_verify)
	{
		const uint32_t eager = advanceEeTimers(s.shadow, n);
		s.shadowMask |= eager;
		// Before the predicted event the eager copy must not raise anything; if it does, the
		// prediction was wrong.
		if (s.accumulated < s.nextEvent)
		{
			if (eager != 0)
			{
				s.counters.mismatches++;
				if (s.counters.mismatches <= 5)
					Log::ErrorPrintf("[eetimers-verify] MISMATCH: eager interrupt mask %x not raised by the lazy path\n", eager);
			}
			else
			{
				s.counters.earlyReturns++;
			}
		}
	}
	// The cheap path: no event can have happened yet, so the timers stay untouched, but interrupts
	// kept from an earlier register access still go out.
	if (n != 0 && s.accumulated < s.nextEvent)
	{
		const uint32_t r = s.pending;
		s.pending = 0;
		return r;
	}
	uint32_t result = advanceEeTimers(m_timers.data(), s.accumulated);
	s.accumulated = 0;
	if (g_verify)
	{
		compareEagerTimers(m_timers.data(), "flush");
		if (result != s.shadowMask)
		{
			s.counters.mismatches++;
			if (s.counters.mismatches <= 5)
				Log::ErrorPrintf("[eetimers-verify] MISMATCH: lazy interrupt mask %x, eager %x\n", result, s.shadowMask);
		}
		s.shadowMask = 0;
		if (result != 0)
			s.counters.interruptsRaised++;
	}
	s.nextEvent = cyclesUntilTimerEvent(m_timers.data());
	// Adds what register accesses found, since those have no way to raise an interrupt themselves.
	result |= s.pending;
	s.pending = 0;
	return result;
}

// Despite the name, this returns the cycles until the next timer event. Accumulated cycles are
// applied first, because nextEvent counts from the last flush.
uint64_t KW2Memory::pendingTimerInterrupts()
{
	EeTimerLazyState& s = g_lazyState;
	if (!g_lazy)
		return cyclesUntilTimerEvent(m_timers.data());
	if (s.owner == this && s.accumulated > 0)
		s.pending |= verifyEeTimers(0);
	if (s.owner != this)
		return cyclesUntilTimerEvent(m_timers.data());
	return s.nextEvent;
}

void KW2Memory::flushTimersForAccess(bool always)
{
	EeTimerLazyState& s = g_lazyState;
	if (!g_lazy)
		return;
	if (always || s.accumulated > 0 || s.owner != this)
		s.pending |= verifyEeTimers(0);
}

uint32_t KW2Memory::readTimerRegister(uint32_t address, bool& handled)
{
	size_t n;
	uint32_t reg;
	handled = timerRegister(address, n, reg) != 0;
	if (!handled)
		return 0;
	// The stored count lags behind by the accumulated cycles, so these are applied before the
	// guest sees it.
	if (g_lazy && g_lazyState.accumulated > 0)
	{
		g_lazyState.pending |= verifyEeTimers(0);
		if (g_verify)
			compareEagerTimers(m_timers.data(), "register read");
	}
	const EeTimer& t = m_timers[n];
	switch (reg)
	{
		case 0: return t.count & 0xFFFF;
		case 1: return t.mode & 0xFFF;
		case 2: return t.compare & 0xFFFF;
		default: return t.hold & 0xFFFF;
	}
}

bool KW2Memory::writeTimerRegister(uint32_t address, uint32_t value)
{
	size_t n;
	uint32_t reg;
	if (!timerRegister(address, n, reg))
		return false;
	// Cycles that passed before the write must be counted with the old settings.
	if (g_lazy)
		g_lazyState.pending |= verifyEeTimers(0);
	EeTimer& t = m_timers[n];
	switch (reg)
	{
		case 0:
			t.count = value & 0xFFFF;
			// A new count begins a fresh tick; the fraction gathered before it no longer applies.
			t.remainder = 0;
			break;
		case 1:
		{
			const uint32_t old = t.mode;
			// The two flags are cleared by writing a 1 to them, while the low ten bits are simply
			// replaced. With 0xC80 stored, writing 0x480 clears EQUF, keeps OVFF and gives 0x880.
			t.mode = (old & ~value & 0xC00u) | (value & 0x3FFu);
			// A change of clock source or of the run bit makes the old tick fraction meaningless.
			if ((old ^ t.mode) & 0x83u)
				t.remainder = 0;
			break;
		}
		case 2: t.compare = value & 0xFFFF; break;
		default: t.hold = value & 0xFFFF; break;
	}
	if (g_lazy)
	{
		// The write may have brought an event nearer or removed one, so the prediction is made
		// anew. The shadow gets the same timer, or the next comparison would report the write
		// itself as a mismatch.
		if (g_lazyState.owner == this)
			g_lazyState.nextEvent = cyclesUntilTimerEvent(m_timers.data());
		if (g_verify)
			g_lazyState.shadow[n] = t;
	}
	return true;
}
