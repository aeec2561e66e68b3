// Counting semaphores and event flags of the guest kernel.

#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/EeKernelIds.h"

#include <algorithm>

namespace
{
	// Keeps the guest's semaphores and event flags in two id-keyed maps and decides when a thread
	// may pass, must wait or is released. A wait that can't be met queues the thread's id on the
	// object and calls transfer; a later signal, set or delete takes the id off the list and
	// passes the outcome to releaseWait. Event flag tests share conditionHolds and clearedBits, so
	// polling, waiting and waking follow one rule. Successful changes to a count, to flag bits or
	// to the maps are followed by publishSnapshot.
	bool conditionHolds(uint32_t bits, uint32_t pattern, uint32_t mode)
	{
		// With bits 0x6 and pattern 0x3, m is 0x2: enough in Or mode, but not otherwise, where all
		// of 0x3 must be set. A zero pattern never holds in Or mode and holds at once without it.
		const uint32_t m = bits & pattern;
		return (mode & eventFlagMode::Or) ? m != 0 : m == pattern;
	}

	uint32_t clearedBits(uint32_t bits, uint32_t pattern, uint32_t mode)
	{
		// ClearAll wins when both clear modes are given. ClearPattern alone turns bits 0x7 with
		// pattern 0x3 into 0x4.
		if (mode & eventFlagMode::ClearAll)
			return 0;
		if (mode & eventFlagMode::ClearPattern)
			return bits & ~pattern;
		return bits;
	}
} // namespace

// Null means an unknown id. The pointer refers to the map's own entry, so writes through it take
// effect, and it must not be used once that entry is erased.
EeSemaphore* EeScheduler::findSema(int32_t id)
{
	auto it = m_semaphores.find(id);
	return it == m_semaphores.end() ? nullptr : &it->second;
}

EeEventFlag* EeScheduler::findEventFlag(int32_t id)
{
	auto it = m_eventFlags.find(id);
	return it == m_eventFlags.end() ? nullptr : &it->second;
}

void EeScheduler::releaseDeletedWaiters(const std::vector<int32_t>& waiters, bool force)
{
	for (int32_t w : waiters)
	{
		// Ids that no longer name a thread are skipped.
		if (EeThread* t = findThread(w))
			releaseWait(*t, kernelError::WaitDeleted, force);
	}
}

int32_t EeScheduler::createSema(int32_t initialCount, int32_t maxCount, uint32_t attribute, uint32_t option)
{
	// The count must start within 0 to maxCount, and maxCount must be at least 1: (1, 1) passes,
	// (0, 0) and (2, 1) fail.
	if (maxCount <= 0 || initialCount < 0 || initialCount > maxCount)
		return kernelError::Failure;
	const int32_t id = allocateKernelId(m_semaphores, m_nextSemaId);
	if (id < 0)
		return kernelError::Failure;
	EeSemaphore s;
	s.id = id;
	s.count = initialCount;
	s.maxCount = maxCount;
	s.initialCount = initialCount;
	s.attribute = attribute;
	s.option = option;
	m_semaphores.emplace(id, std::move(s));
	publishSnapshot();
	return id;
}

int32_t EeScheduler::deleteSema(int32_t id, bool force)
{
	auto it = m_semaphores.find(id);
	if (it == m_semaphores.end())
		return kernelError::NoSuchSemaphore;
	// The list is moved out first because erase destroys the entry that holds it. The waiters are
	// released only after the id has stopped resolving.
	const std::vector<int32_t> waiters = std::move(it->second.waiters);
	m_semaphores.erase(it);
	releaseDeletedWaiters(waiters, force);
	publishSnapshot();
	return id;
}

int32_t EeScheduler::pollSema(int32_t id)
{
	EeSemaphore* s = findSema(id);
	if (!s)
		return kernelError::NoSuchSemaphore;
	// Polling never queues the caller; an empty semaphore is reported as SemaphoreZero.
	if (s->count == 0)
		return kernelError::SemaphoreZero;
	--s->count;
	publishSnapshot();
	return id;
}

int32_t EeScheduler::signalSema(int32_t id, bool force)
{
	EeSemaphore* s = findSema(id);
	if (!s)
		return kernelError::NoSuchSemaphore;
	if (s->waiters.empty())
	{
		// Overflow is checked only when nobody waits, since a signal that goes to a waiter leaves
		// the count alone.
		if (s->count == s->maxCount)
			return kernelError::SemaphoreOverflow;
		++s->count;
	}
	else
	{
		// The unit goes straight to the longest waiting thread. With count 0 and waiters 5 and 7,
		// thread 5 is released with the semaphore id as its result, 7 stays queued and the count
		// remains 0.
		const int32_t first = s->waiters.front();
		s->waiters.erase(s->waiters.begin());
		if (EeThread* t = findThread(first))
		{
			releaseWait(*t, id, force);
		}
	}
	publishSnapshot();
	return id;
}

void EeScheduler::waitSema(int32_t id)
{
	R5900Context* ctx = currentGuestContext();
	EeSemaphore* s = findSema(id);
	if (!s)
	{
		if (ctx)
			ctx->setResult(kernelError::NoSuchSemaphore);
		return;
	}
	if (s->count > 0)
	{
		--s->count;
		if (ctx)
			ctx->setResult(id);
		publishSnapshot();
		return;
	}
	EeThread* cur = currentThread();
	if (!cur)
		return;
	// The id is queued before transfer because signalSema and deleteSema find waiters only through
	// this list.
	s->waiters.push_back(cur->id);
	transfer(EeWaitKind::Semaphore, EeSemaphoreWaitTarget{static_cast<uint32_t>(id)});
}

int32_t EeScheduler::createEventFlag(uint32_t initialBits, uint32_t attribute, uint32_t option)
{
	const int32_t id = allocateKernelId(m_eventFlags, m_nextEventFlagId);
	if (id < 0)
		return kernelError::Failure;
	EeEventFlag f;
	f.id = id;
	f.attribute = attribute;
	f.option = option;
	f.initialBits = initialBits;
	f.bits = initialBits;
	m_eventFlags.emplace(id, std::move(f));
	publishSnapshot();
	return id;
}

int32_t EeScheduler::deleteEventFlag(int32_t id, bool force)
{
	auto it = m_eventFlags.find(id);
	if (it == m_eventFlags.end())
		return kernelError::NoSuchEventFlag;
	const std::vector<int32_t> waiters = std::move(it->second.waiters);
	m_eventFlags.erase(it);
	releaseDeletedWaiters(waiters, force);
	publishSnapshot();
	return 0;
}

void EeScheduler::releaseEventFlagWaiters(EeEventFlag& flag, bool force)
{
	// Walks the waiters in queue order; the index moves only past those that stay, since erase
	// shifts the next one into place. Each release may clear bits that later waiters need: with
	// bits 0x1 and two waiters on 0x1 using ClearPattern, only the first is released.
	for (size_t i = 0; i < flag.waiters.size();)
	{
		EeThread* t = findThread(flag.waiters[i]);
		// Drops ids whose thread is gone or no longer waits on an event flag. The kind check also
		// guards the std::get below, which throws if the variant holds another type.
		if (!t || t->waitState.kind != EeWaitKind::EventFlag)
		{
			flag.waiters.erase(flag.waiters.begin() + static_cast<std::ptrdiff_t>(i));
			continue;
		}
		const auto target = std::get<EeEventFlagWaitTarget>(t->waitState.target);
		if (!conditionHolds(flag.bits, target.pattern, target.mode))
		{
			++i;
			continue;
		}
		// The guest receives the bits that met its condition, so this write must come before the
		// clear.
		writeGuestWord32(target.resultAddress, flag.bits);
		flag.bits = clearedBits(flag.bits, target.pattern, target.mode);
		flag.waiters.erase(flag.waiters.begin() + static_cast<std::ptrdiff_t>(i));
		releaseWait(*t, 0, force);
	}
}

int32_t EeScheduler::setEventFlag(int32_t id, uint32_t bits, bool force)
{
	EeEventFlag* f = findEventFlag(id);
	if (!f)
		return kernelError::NoSuchEventFlag;
	f->bits |= bits;
	releaseEventFlagWaiters(*f, force);
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::clearEventFlag(int32_t id, uint32_t mask)
{
	EeEventFlag* f = findEventFlag(id);
	if (!f)
		return kernelError::NoSuchEventFlag;
	// The mask names the bits to keep: bits 0x7 with mask 0x5 leave 0x5. No waiter is checked,
	// because removing bits can't make a condition true.
	f->bits &= mask;
	publishSnapshot();
	return 0;
}

int32_t EeScheduler::pollEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t& bitsOut)
{
	EeEventFlag* f = findEventFlag(id);
	if (!f)
		return kernelError::NoSuchEventFlag;
	if (!conditionHolds(f->bits, pattern, mode))
		return kernelError::EventFlagCondition;
	// bitsOut gets the value before clearing and is left untouched on failure.
	bitsOut = f->bits;
	f->bits = clearedBits(f->bits, pattern, mode);
	publishSnapshot();
	return 0;
}

void EeScheduler::waitEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t resultAddress)
{
	R5900Context* ctx = currentGuestContext();
	EeEventFlag* f = findEventFlag(id);
	if (!f)
	{
		if (ctx)
			ctx->setResult(kernelError::NoSuchEventFlag);
		return;
	}
	if (conditionHolds(f->bits, pattern, mode))
	{
		writeGuestWord32(resultAddress, f->bits);
		f->bits = clearedBits(f->bits, pattern, mode);
		if (ctx)
			ctx->setResult(0);
		publishSnapshot();
		return;
	}
	EeThread* cur = currentThread();
	if (!cur)
		return;
	f->waiters.push_back(cur->id);
	// Pattern, mode and result address travel with the wait, so releaseEventFlagWaiters can test
	// the condition and write the result later on the thread's behalf.
	transfer(EeWaitKind::EventFlag, EeEventFlagWaitTarget{static_cast<uint32_t>(id), pattern, mode, resultAddress});
}
