// The IPU's event list: three slots in use, run in order of due time.
#include "ipu/IpuState.h"

namespace
{
	constexpr int kEvents[] = {kIpuEventIpu0, kIpuEventIpu1, kIpuEventCommand};

	uint64_t DueTime(int event)
	{
		return g_ipu.sched.start_cycle[event] + g_ipu.sched.delay[event];
	}
} // namespace

void IpuSchedule(int event, int32_t delay)
{
	IpuScheduler& s = g_ipu.sched;
	// A negative delay means now.
	if (delay < 0)
		delay = 0;
	s.pending_mask |= 1u << event;
	s.start_cycle[event] = s.now;
	if (delay < 4 && !((s.stall_mask >> event) & 1) && s.dispatching)
		delay = 0;
	s.delay[event] = static_cast<uint32_t>(delay);
}

void IpuSetEventMask(int event, bool stalled)
{
	if (stalled)
		g_ipu.sched.stall_mask |= 1u << event;
	else
		g_ipu.sched.stall_mask &= ~(1u << event);
}

void IpuSchedulerReset()
{
	IpuScheduler& s = g_ipu.sched;
	s.pending_mask = 0;
	s.stall_mask = 0;
	for (int e : kEvents)
	{
		s.start_cycle[e] = 0;
		s.delay[e] = 0;
	}
	g_ipu.deferred_starts = 0;
}

uint32_t IpuSchedulerRun(uint32_t maximum)
{
	IpuScheduler& s = g_ipu.sched;
	uint32_t i = 0;
	while (i < maximum && g_ipu.dma_enabled)
	{
		int next = -1;
		for (int e : kEvents)
		{
			if (((s.pending_mask >> e) & 1) && (next < 0 || DueTime(e) < DueTime(next)))
				next = e;
		}
		if (next < 0)
			break;
		const uint64_t due = DueTime(next);
		if (due > s.now)
			s.now = due;
		s.dispatching = true;
		s.current_event = next;
		s.budget = maximum - i - 1;
		s.folded = 0;
		s.pending_mask &= ~(1u << next);
		s.stall_mask &= ~(1u << next);
		switch (next)
		{
			case kIpuEventIpu0:
				if (g_ipu.ipu0_drained_by_host)
					IpuRearmHostDrainedIpu0();
				else
					Ipu0DmaEvent();
				break;
			case kIpuEventIpu1:
				Ipu1DmaEvent();
				break;
			default:
				IpuContinueCommand();
				break;
		}
		s.dispatching = false;
		i += 1 + s.folded;
		s.folded = 0;
	}
	return i;
}
