/*
 * Callers feed in the current cycle with each import, ask nextEventTime how far they may run, and
 * call runDueEvents once that cycle is reached.
 */
#pragma once
// The six IOP root counters behind the timrman imports, with their clock
// model: counts are derived from IOP time, events are due cycles.

#include "runtime/iop/IopCpu.h"

#include <array>
#include <cstdint>

namespace kw2x::iop::detail
{
	class IopGuestExecutor;

	struct IopRootCounter
	{
		// fixed
		uint32_t base = 0, sourceMask = 0, bits = 16, maxPrescale = 1, line = 0;
		// dynamic
		uint8_t useCount = 0;
		uint32_t source = 1, prescale = 1, gateMode = 0, mode = 0, count = 0, compare = 0;
		// The cycle at which count was exact; while running, the two must change together.
		uint64_t startTime = 0;
		// Absolute cycles, all ones when nothing is due.
		uint64_t nextCompare = ~uint64_t{0}, nextOverflow = ~uint64_t{0};
		bool setUp = false, running = false;
		uint32_t compareHandler = 0, compareArg = 0, compareGp = 0;
		uint32_t overflowHandler = 0, overflowArg = 0, overflowGp = 0;
	};

	class IopRootCounters
	{
	public:
		IopRootCounters() { reset(); }

		// False means the index is not served and the registers are untouched; errors come back as
		// negative values in v0 with true.
		bool timrmanImport(uint16_t index, IopCpuState& state, uint64_t now);
		void runDueEvents(uint64_t now, IopGuestExecutor& executor);
		uint64_t nextEventTime(uint64_t bound) const;
		void reset();

		const IopRootCounter& counter(int i) const { return m_counters[i]; }
		static uint32_t timerId(int i);

	private:
		int counterOf(uint32_t id) const;
		uint64_t rate(const IopRootCounter& c) const;
		uint64_t wrap(const IopRootCounter& c) const { return c.bits == 16 ? 0x10000 : 0x100000000ull; }
		// Masking works because the wrap is a power of two: 0x12345 becomes 0x2345 on a 16-bit
		// counter.
		uint32_t keep(const IopRootCounter& c, uint64_t v) const { return static_cast<uint32_t>(v & (wrap(c) - 1)); }
		uint64_t ticksElapsed(const IopRootCounter& c, uint64_t now) const;
		uint64_t cyclesFor(const IopRootCounter& c, uint64_t ticks) const;
		uint32_t currentCount(const IopRootCounter& c, uint64_t now) const;
		void reschedule(IopRootCounter& c, uint64_t now);
		void stop(IopRootCounter& c, uint64_t now);
		void resetDynamic(IopRootCounter& c);

		std::array<IopRootCounter, 6> m_counters;
		uint32_t m_hold = 0;
		// Set while runDueEvents is working, to refuse nested delivery.
		bool m_inDelivery = false;
	};
} // namespace kw2x::iop::detail
