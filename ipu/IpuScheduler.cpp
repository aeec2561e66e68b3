// The IPU's event list: three slots in use, run in order of due time.
#include "ipu/IpuState.h"

namespace
{
	// Keeps simulated time for the two DMA channels and the command. Schedule marks an event
	// pending relative to the current cycle; Run picks the earliest, moves the clock to its due
	// time and calls its handler, which may schedule further events. One slot per event means that
	// scheduling again replaces the earlier time.
	void Ipu0Event()
	{
		if (g_ipu.ipu0_drained_by_host)
			IpuRearmHostDrainedIpu0();
		else
			Ipu0DmaEvent();
	}

	// The three slots in use, in the order that settles equal due times.
	struct IpuEvent
	{
		int event;
		void (*run)();
	};
	constexpr IpuEvent kEvents[] = {{kIpuEventIpu0, Ipu0Event}, {kIpuEventIpu1, Ipu1DmaEvent}, {kIpuEventCommand, IpuCommandEvent}};

	uint64_t DueTime(int event)
	{
		return g_ipu.sched.start_cycle[event] + g_ipu.sched.delay[event];
	}
} // namespace

void IpuScheduler::Schedule(int event, int32_t delay)
{
	IpuScheduler& s = g_ipu.sched;
	// A negative delay means now.
	if (delay < 0)
		delay = 0;
	s.pending_mask |= 1u << event;
	s.start_cycle[event] = s.now;
	// Inside a handler a delay under four cycles shrinks to zero unless the event's mask bit is
	// set.
	if (delay < 4 && !((s.stall_mask >> event) & 1) && s.dispatching)
		delay = 0;
	s.delay[event] = static_cast<uint32_t>(delay);
}

void IpuScheduler::SetEventMask(int event, bool stalled)
{
	if (stalled)
		g_ipu.sched.stall_mask |= 1u << event;
	else
		g_ipu.sched.stall_mask &= ~(1u << event);
}

void IpuScheduler::Reset()
{
	IpuScheduler& s = g_ipu.sched;
	s.pending_mask = 0;
	s.stall_mask = 0;
	for (const IpuEvent& e : kEvents)
	{
		s.start_cycle[e.event] = 0;
		s.delay[e.event] = 0;
	}
	g_ipu.deferred_starts = 0;
}

uint32_t IpuScheduler::Run(uint32_t maximum)
{
	IpuScheduler& s = g_ipu.sched;
	uint32_t i = 0;
	while (i < maximum && g_ipu.dma_enabled)
	{
		const IpuEvent* chosen = nullptr;
		for (const IpuEvent& e : kEvents)
		{
			// Strictly earlier wins, so equal due times follow the table order.
			if (((s.pending_mask >> e.event) & 1) && (!chosen || DueTime(e.event) < DueTime(chosen->event)))
				chosen = &e;
		}
		if (!chosen)
			break;
		const int next = chosen->event;
		const uint64_t due = DueTime(next);
		if (due > s.now)
			s.now = due;
		s.dispatching = true;
		s.current_event = next;
		// Tells IpuOutputInBulk how many more events it may fold into this one; they are added to
		// the count below.
		s.budget = maximum - i - 1;
		s.folded = 0;
		// Both bits are cleared before the handler runs, so that it can schedule its own event
		// again.
		s.pending_mask &= ~(1u << next);
		s.stall_mask &= ~(1u << next);
		chosen->run();
		s.dispatching = false;
		i += 1 + s.folded;
		s.folded = 0;
	}
	return i;
}

void IpuCommandEvent()
{
	IpuContinueCommand();
}
