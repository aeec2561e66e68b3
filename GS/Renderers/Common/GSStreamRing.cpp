#include "GS/Renderers/Common/GSStreamRing.h"

#include <iterator>

bool GSStreamRing::TakeFreeSpace(uint64_t at_end, uint64_t required, uint32_t alignment)
{
	const bool moved = m_gpu_moved;
	m_gpu_moved = false;
	if (m_current_offset >= m_current_gpu_position)
	{
		// When the GPU has just moved on past an eighth of the ring, writing
		// starts again at the start: only the span in flight stays in use, and
		// the pages the ring keeps resident stop there instead of creeping
		// through all of it. Only then: the inline paths, which run while no
		// fence completes, make the same choice.
		const bool restart = moved && m_current_gpu_position >= m_size / 8 && required < m_current_gpu_position;
		if (!restart && at_end <= m_size - m_current_offset)
		{
			m_current_offset = AlignUp(m_current_offset, alignment);
			m_current_space = m_size - m_current_offset;
			return true;
		}
		if (required < m_current_gpu_position)
		{
			m_current_offset = 0;
			m_current_space = m_current_gpu_position - m_gap;
			return true;
		}
	}
	if (m_current_offset < m_current_gpu_position && required < uint64_t{m_current_gpu_position - m_current_offset})
	{
		m_current_offset = AlignUp(m_current_offset, alignment);
		m_current_space = m_current_gpu_position - m_current_offset - m_gap;
		return true;
	}
	return false;
}

bool GSStreamRing::ReleaseCompletedFences(uint64_t completed)
{
	bool removed = false;
	while (!m_tracked_fences.empty() && m_tracked_fences.front().first <= completed)
	{
		m_current_gpu_position = m_tracked_fences.front().second;
		m_tracked_fences.pop_front();
		removed = true;
	}
	m_gpu_moved |= removed;
	return removed;
}

GSStreamRing::FenceList::iterator GSStreamRing::FindClearSpace(uint32_t num_bytes, ClearSpace& space)
{
	auto it = m_tracked_fences.begin();
	for (; it != m_tracked_fences.end(); ++it)
	{
		const uint32_t e = it->second;
		if (m_current_offset == e)
		{
			space = {0, m_size, 0};
			break;
		}
		if (m_current_offset > e)
		{
			if (m_size - m_current_offset >= num_bytes)
			{
				space = {m_current_offset, m_size - m_current_offset, e};
				break;
			}
			if (e > num_bytes)
			{
				space = {0, e - m_gap, e};
				break;
			}
		}
		else if (e - m_current_offset > num_bytes)
		{
			space = {m_current_offset, e - m_current_offset - m_gap, e};
			break;
		}
	}
	return it;
}

void GSStreamRing::TakeClearSpace(FenceList::iterator it, const ClearSpace& space)
{
	if (m_current_offset == it->second)
		m_tracked_fences.clear();
	else
		m_tracked_fences.erase(m_tracked_fences.begin(), std::next(it));
	m_current_offset = space.offset;
	m_current_space = space.space;
	m_current_gpu_position = space.gpu_position;
}
