// The runtime's calls into the guest kernel.
#include "runtime/KW2Runtime.h"

#include "runtime/kernel/EeScheduler.h"
#include "common/Log.h"

#include <cstdio>

void KW2Runtime::wakeScheduler()
{
	if (m_scheduler)
		m_scheduler->wake();
}

// Without a scheduler the answer is false and the cycles are reported nowhere.
bool KW2Runtime::schedulerWantsYield(uint32_t cycles)
{
	return m_scheduler && m_scheduler->shouldYield(cycles);
}

// The scheduler must exist before this is called. start comes first because it hands over the
// guest memory and the initial context, without which the loop has nothing to run.
void KW2Runtime::runGuestKernel(uint8_t* rdram)
{
	m_scheduler->start(rdram, initialContext);
	m_scheduler->runLoop();
}

void KW2Runtime::postSchedulerEvent(const EeEvent& event)
{
	if (m_scheduler)
		m_scheduler->postEvent(event);
}

uint64_t KW2Runtime::schedulerVblankCount()
{
	return m_scheduler ? m_scheduler->vblankCount() : 0;
}

R5900Context* KW2Runtime::currentGuestContext()
{
	return m_scheduler ? m_scheduler->currentGuestContext() : nullptr;
}

// Counts the rows of a fresh snapshot with no filter on status, so the number can exceed the
// threads that printSchedulerThreadDetails lists.
uint32_t KW2Runtime::schedulerThreadCount()
{
	if (!m_scheduler)
		return 0;
	EeSchedulerStats stats;
	m_scheduler->statsSnapshot(stats);
	return static_cast<uint32_t>(stats.threads.size());
}

void KW2Runtime::printSchedulerThreadDetails()
{
	if (!m_scheduler)
		return;
	EeSchedulerStats stats;
	m_scheduler->statsSnapshot(stats);
	for (const EeThreadRow& t : stats.threads)
	{
		if (t.status == static_cast<uint8_t>(EeThreadStatus::Dormant))
			continue;
		Log::WarningPrintf("  [thread] id=%d st=%u wait=%u:%u prio=%d entry=0x%x pc=0x%x ra=0x%x sp=0x%x wake=%u\n",
			t.id, t.status, t.waitKind, t.waitId, t.currentPriority, t.entry, t.pc, t.ra, t.sp, t.wakeupCount);
	}
	for (const EeSemaphoreRow& s : stats.semaphores)
	{
		// A semaphore with no waiters cannot be holding a thread up, so it gets no line; the event
		// flags below follow the same rule.
		if (s.waiters > 0)
			Log::WarningPrintf("  [sema] id=%d count=%d/%d waiters=%d\n", s.id, s.count, s.maxCount, s.waiters);
	}
	for (const EeEventFlagRow& f : stats.eventFlags)
	{
		if (f.waiters > 0)
			Log::WarningPrintf("  [evflag] id=%d bits=0x%x waiters=%d\n", f.id, f.bits, f.waiters);
	}
}
