/*
 * No counter is ticked: a running one keeps the count it had at startTime, and its present value
 * is worked out from the cycles since then. timrmanImport picks the operation by import index,
 * takes arguments from a0 to a3 and leaves the answer in v0. Changes to a running counter end in
 * reschedule, which moves the base to now and sets the due cycles. runDueEvents later calls the
 * guest handlers for those cycles, and each answer decides whether the counter stops or goes round
 * again.
 */
#include "runtime/iop/IopRootCounters.h"
#include "runtime/iop/IopEmulator.h"

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		constexpr uint64_t kIopHz = 36'864'000;
		constexpr uint64_t kNone = ~uint64_t{0};

		struct CounterSpec
		{
			uint32_t base, sourceMask, bits, maxPrescale, line;
		};
		constexpr std::array<CounterSpec, 6> kCounterSpecs = {{
			{0xBF801100, 0x0B, 16, 1, 4},
			{0xBF801110, 0x0D, 16, 1, 5},
			{0xBF801120, 0x01, 16, 8, 6},
			{0xBF801480, 0x05, 32, 1, 14},
			{0xBF801490, 0x01, 32, 256, 15},
			{0xBF8014A0, 0x01, 32, 256, 16},
		}};
		// Within each width the counters with the fewest source bits go first, which keeps 0, 1
		// and 3 free for requests that need their extra sources.
		constexpr int kAllocOrder[] = {2, 5, 4, 3, 0, 1};

		constexpr int32_t kNoCounter = -150, kBadId = -151, kBadSource = -152, kBadPrescale = -153, kRunning = -154,
						  kNotSetUp = -155, kWrongState = -156, kBadGate = -405;
	} // namespace

	// The top digit is the index plus one and the rest is the base shifted down: counter 0 gives
	// 0x1BF80110, counter 5 gives 0x6BF8014A.
	uint32_t IopRootCounters::timerId(int i) { return (static_cast<uint32_t>(i + 1) << 28) | (kCounterSpecs[i].base >> 4); }

	void IopRootCounters::resetDynamic(IopRootCounter& c)
	{
		const IopRootCounter fixed = c;
		c = IopRootCounter{};
		c.base = fixed.base;
		c.sourceMask = fixed.sourceMask;
		c.bits = fixed.bits;
		c.maxPrescale = fixed.maxPrescale;
		c.line = fixed.line;
	}

	void IopRootCounters::reset()
	{
		for (size_t i = 0; i < m_counters.size(); ++i)
		{
			const auto& f = kCounterSpecs[i];
			m_counters[i] = IopRootCounter{};
			m_counters[i].base = f.base;
			m_counters[i].sourceMask = f.sourceMask;
			m_counters[i].bits = f.bits;
			m_counters[i].maxPrescale = f.maxPrescale;
			m_counters[i].line = f.line;
		}
		m_hold = 0;
		m_inDelivery = false;
	}

	int IopRootCounters::counterOf(uint32_t id) const
	{
		const uint32_t top = id >> 28;
		if (top < 1 || top > 6)
			return -1;
		const int i = static_cast<int>(top) - 1;
		const auto& c = m_counters[i];
		// The id of a freed counter is refused even though its digits still match.
		if (c.useCount == 0 || (id & 0x0FFFFFFF) != (c.base >> 4))
			return -1;
		return i;
	}

	uint64_t IopRootCounters::rate(const IopRootCounter& c) const
	{
		switch (c.source)
		{
		case 2: return 13'500'000;
		case 4: return 15'734;
		default: return kIopHz;
		}
	}

	uint64_t IopRootCounters::ticksElapsed(const IopRootCounter& c, uint64_t now) const
	{
		if (now <= c.startTime)
			return 0;
		const uint64_t p = c.prescale ? c.prescale : 1;
		// In 64 bits this product would overflow after under four hours of IOP time. The division
		// rounds down: at 15,734 Hz, 2342 cycles are 0 ticks and 2343 are 1.
		const unsigned __int128 num = static_cast<unsigned __int128>(now - c.startTime) * rate(c);
		return static_cast<uint64_t>(num / (static_cast<unsigned __int128>(p) * kIopHz));
	}

	uint64_t IopRootCounters::cyclesFor(const IopRootCounter& c, uint64_t ticks) const
	{
		const uint64_t p = c.prescale ? c.prescale : 1;
		const uint64_t r = rate(c);
		if (r == kIopHz)
			return ticks * p;
		const unsigned __int128 num = static_cast<unsigned __int128>(ticks) * p * kIopHz;
		// Rounded up so that ticksElapsed has really reached the wanted ticks at the due cycle:
		// one tick at 15,734 Hz gives 2343, where 2342 would still read 0.
		const uint64_t cycles = static_cast<uint64_t>((num + r - 1) / r);
		return cycles ? cycles : 1;
	}

	uint32_t IopRootCounters::currentCount(const IopRootCounter& c, uint64_t now) const
	{
		if (c.running && now > c.startTime)
			return keep(c, uint64_t{c.count} + ticksElapsed(c, now));
		return c.count;
	}

	void IopRootCounters::reschedule(IopRootCounter& c, uint64_t now)
	{
		c.nextCompare = c.nextOverflow = kNone;
		if (!c.running)
			return;
		// Elapsed ticks are folded into the count before the base moves. A caller that sets its
		// own count must set startTime to now first, or old ticks would be added to it.
		c.count = currentCount(c, now);
		c.startTime = now;
		const uint64_t w = wrap(c);
		if (c.compareHandler)
		{
			// The distance is taken modulo the width: compare 0x10 with count 0xFFF0 is 0x20 ticks
			// away. Equal values mean a full turn, not an event at once.
			uint64_t t = (uint64_t{c.compare} - c.count) & (w - 1);
			if (!t)
				t = w;
			c.nextCompare = now + cyclesFor(c, t);
		}
		if (c.overflowHandler)
			c.nextOverflow = now + cyclesFor(c, w - c.count);
	}

	void IopRootCounters::stop(IopRootCounter& c, uint64_t now)
	{
		// The count must be taken while running is still set, since currentCount ignores elapsed
		// time afterwards. Handlers and the setup stay for a later start.
		c.count = currentCount(c, now);
		c.startTime = now;
		c.running = false;
		c.mode = 0;
		c.nextCompare = c.nextOverflow = kNone;
	}

	bool IopRootCounters::timrmanImport(uint16_t index, IopCpuState& s, uint64_t now)
	{
		if (index < 3 || index > 24 || index == 19)
			return false;
		uint32_t* r = s.gpr;
		auto ret = [&](int32_t v) { r[v0] = static_cast<uint32_t>(v); };
		switch (index)
		{
		case 3: case 15: case 18: ret(0); return true;
		case 4:
			for (int i : kAllocOrder)
			{
				auto& c = m_counters[i];
				if (c.useCount || !(c.sourceMask & (r[a0] & 0xFF)) || c.bits != r[a1] || c.maxPrescale < r[a2])
					continue;
				c.useCount = 1;
				c.source = r[a0];
				c.startTime = now;
				c.prescale = r[a2] ? r[a2] : 1;
				ret(static_cast<int32_t>(timerId(i)));
				return true;
			}
			ret(kNoCounter);
			return true;
		case 5:
			for (int i = 0; i < 6; ++i)
			{
				auto& c = m_counters[i];
				// Only counters in use with a nonzero mode can be shared, and the mode bits picked
				// by a3 must equal a2. Each share adds a use that index 6 has to give back.
				if (!c.useCount || !c.mode || !(c.sourceMask & (r[a0] & 0xFF)) || c.bits != r[a1] || (c.mode & r[a3]) != r[a2])
					continue;
				++c.useCount;
				ret(static_cast<int32_t>(timerId(i)));
				return true;
			}
			ret(kNoCounter);
			return true;
		case 13:
		{
			// Eight 4-bit values share one word: a0 = 2 and a1 = 5 put 0x500 into bits 8 to 11.
			const uint32_t shift = (r[a0] & 7) * 4;
			m_hold = (m_hold & ~(0xFu << shift)) | ((r[a1] & 0xF) << shift);
			ret(0);
			return true;
		}
		case 14: ret(static_cast<int32_t>((m_hold >> ((r[a0] & 7) * 4)) & 0xF)); return true;
		default: break;
		}

		// The remaining calls all take a counter id in a0.
		const int i = counterOf(r[a0]);
		if (i < 0)
			return ret(kBadId), true;
		auto& c = m_counters[i];
		switch (index)
		{
		case 6:
			// The last holder's release also clears running and the due cycles, so a freed counter
			// raises no more events.
			if (--c.useCount == 0)
				resetDynamic(c);
			ret(0);
			break;
		case 7:
			if (r[a1])
			{
				c.mode = r[a1];
				c.running = true;
				// Without this the time spent stopped would be counted as ticks.
				c.startTime = now;
				reschedule(c, now);
			}
			else
				stop(c, now);
			ret(0);
			break;
		case 8:
		case 17: ret(static_cast<int32_t>(c.mode)); break;
		case 9:
			c.startTime = now;
			c.count = keep(c, r[a1]);
			reschedule(c, now);
			ret(0);
			break;
		case 10: ret(static_cast<int32_t>(currentCount(c, now))); break;
		case 11:
			c.compare = keep(c, r[a1]);
			reschedule(c, now);
			ret(0);
			break;
		case 12: ret(static_cast<int32_t>(c.compare)); break;
		case 16: ret(static_cast<int32_t>(c.line)); break;
		case 20:
			if (c.running)
				return ret(kWrongState), true;
			c.compare = keep(c, r[a1]);
			c.compareHandler = r[a2];
			c.compareArg = r[a3];
			// The caller's gp is kept because the handler runs later, out of some other context,
			// and is called with this value.
			c.compareGp = r[gp];
			ret(0);
			break;
		case 21:
			if (c.running)
				return ret(kWrongState), true;
			c.overflowHandler = r[a1];
			c.overflowArg = r[a2];
			c.overflowGp = r[gp];
			ret(0);
			break;
		case 22:
		{
			const uint32_t gate = r[a2];
			if (c.running)
				return ret(kRunning), true;
			if (gate != 0 && gate != 1 && gate != 3 && gate != 5 && gate != 7)
				return ret(kBadGate), true;
			if (!(r[a1] & 0xFF & c.sourceMask))
				return ret(kBadSource), true;
			if (r[a3] == 0 || r[a3] > c.maxPrescale)
				return ret(kBadPrescale), true;
			c.source = r[a1];
			c.gateMode = gate;
			c.prescale = r[a3];
			c.setUp = true;
			ret(0);
			break;
		}
		case 23:
			if (c.running)
				return ret(kRunning), true;
			if (!c.setUp)
				return ret(kNotSetUp), true;
			c.count = 0;
			c.startTime = now;
			c.running = true;
			// The top bit keeps the mode nonzero even with gate 0, so index 5 can find the
			// counter; gate 3 gives 0x80000003.
			c.mode = c.gateMode | 0x80000000u;
			reschedule(c, now);
			ret(0);
			break;
		case 24:
			if (!c.running)
				return ret(kWrongState), true;
			stop(c, now);
			ret(0);
			break;
		default: ret(0); break;
		}
		return true;
	}

	void IopRootCounters::runDueEvents(uint64_t now, IopGuestExecutor& executor)
	{
		// A handler runs guest code; if that leads back here, the nested call returns at once
		// instead of delivering again.
		if (m_inDelivery)
			return;
		struct Guard
		{
			bool& flag;
			explicit Guard(bool& f) : flag(f) { flag = true; }
			~Guard() { flag = false; }
		} guard(m_inDelivery);
		for (auto& c : m_counters)
		{
			if (!c.running)
				continue;
			const bool compareDue = c.nextCompare != kNone && now >= c.nextCompare;
			const bool overflowDue = c.nextOverflow != kNone && now >= c.nextOverflow;
			if (!compareDue && !overflowDue)
				continue;
			c.nextCompare = c.nextOverflow = kNone;
			// When both events are due, the compare handler is the one called.
			const uint32_t handler = compareDue ? c.compareHandler : c.overflowHandler;
			const uint32_t arg = compareDue ? c.compareArg : c.overflowArg;
			const uint32_t hgp = compareDue ? c.compareGp : c.overflowGp;
			const uint32_t answer = handler ? executor.callWithBudget(handler, arg, 0, 0, 0, hgp, 100'000) : 0;
			// The handler may itself have stopped or freed the counter through timrmanImport, and
			// that state must be left alone.
			if (!c.running)
				continue;
			if (answer == 0)
			{
				stop(c, now);
				continue;
			}
			// A nonzero answer to a compare event is the next compare value. As the count restarts
			// at 0, an answer of 1000 fires again 1000 ticks from now.
			if (compareDue)
				c.compare = keep(c, answer);
			c.count = 0;
			c.startTime = now;
			reschedule(c, now);
		}
	}

	uint64_t IopRootCounters::nextEventTime(uint64_t bound) const
	{
		uint64_t t = bound;
		for (const auto& c : m_counters)
		{
			// Counters with nothing due hold all ones, so they never lower the bound.
			t = std::min(t, c.nextCompare);
			t = std::min(t, c.nextOverflow);
		}
		return t;
	}
} // namespace kw2x::iop::detail
