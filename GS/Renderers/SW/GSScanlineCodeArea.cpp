/*
 * Forwards allocation calls to the shared code reserve and keeps three process-wide counters
 * beside it: resets, a test cap and live pipelines. Code is written at the current pointer and
 * then committed, which is what moves the used size that the cap is measured against. The counters
 * are atomic but relaxed, so reading one orders no other memory.
 */
#include "GS/Renderers/SW/GSScanlineCodeArea.h"

#include "GS/Util/GSCodeReserve.h"

#include <algorithm>
#include <atomic>

namespace
{
	// Resets happen on the thread that queues draws; the count is read there too.
	std::atomic<uint64_t> s_generation{0};
	std::atomic<size_t> s_cap{0};
	std::atomic<int> s_pipelines{0};
} // namespace

void GSScanlineCodeArea::Reset()
{
	GSCodeReserve::Reset();
	s_generation.fetch_add(1, std::memory_order_relaxed);
}

uint64_t GSScanlineCodeArea::Generation() { return s_generation.load(std::memory_order_relaxed); }
uint8_t* GSScanlineCodeArea::Current() { return GSCodeReserve::GetCurrentPointer(); }
void GSScanlineCodeArea::Commit(size_t bytes) { GSCodeReserve::Commit(bytes); }
size_t GSScanlineCodeArea::UsedSize() { return GSCodeReserve::GetUsedSize(); }

// Gives 0 when either pointer is null or the current one has passed the end.
size_t GSScanlineCodeArea::Remaining()
{
	uint8_t* cur = GSCodeReserve::GetCurrentPointer();
	uint8_t* end = GSCodeReserve::GetEnd();
	if (!cur || !end || cur > end)
		return 0;
	size_t left = static_cast<size_t>(end - cur);
	// With a cap of 4096 and 1000 bytes used, at most 3096 remain; the comparison keeps the
	// unsigned subtraction from wrapping once use exceeds the cap.
	if (const size_t cap = s_cap.load(std::memory_order_relaxed))
		left = std::min(left, cap > UsedSize() ? cap - UsedSize() : 0);
	return left;
}

void GSScanlineCodeArea::SetCapForTesting(size_t bytes) { s_cap.store(bytes, std::memory_order_relaxed); }

int GSScanlineCodeArea::AddPipeline() { return s_pipelines.fetch_add(1, std::memory_order_relaxed); }
void GSScanlineCodeArea::RemovePipeline() { s_pipelines.fetch_sub(1, std::memory_order_relaxed); }
