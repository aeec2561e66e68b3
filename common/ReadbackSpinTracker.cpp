/*
 * Turns recorded GPU times into a spin count for each new command buffer. Entries go into a ring
 * of three frames, and a cursor walks the matched frame in step with the current one.
 * RecordWaitTimes fills in times later by id, and UpdateSpinEstimate supplies the ratio that
 * converts nanoseconds into spins. NextFrame must run between frames, as it picks the matched
 * frame and empties the slot to be reused.
 */
#include "common/ReadbackSpinTracker.h"

#include <algorithm>
#include <cmath>

namespace
{
	// An id holds the frame slot above these bits and the entry's index in them: slot 2, index 5
	// gives 0x20000005.
	constexpr uint32_t kPositionBits = 28;
	constexpr uint32_t kPositionMask = (1u << kPositionBits) - 1;
	constexpr uint32_t kUnmeasuredSpin = 128;

	inline uint32_t Previous(uint32_t frame)
	{
		return frame == 0 ? 2 : frame - 1;
	}

	// Equal times count as not recorded, which covers the zeros an entry starts with.
	inline bool HasTimes(const ReadbackSpinTracker::Entry& e)
	{
		return e.begin != e.end;
	}
} // namespace

// Skips readback markers and goes on into the following ring slot, so the last buffer of a frame
// still finds a successor. Null when neither list has one.
const ReadbackSpinTracker::Entry* ReadbackSpinTracker::NextCommandBuffer(uint32_t frame, uint32_t position) const
{
	const std::vector<Entry>& list = m_frames[frame];
	for (size_t i = position + 1; i < list.size(); i++)
	{
		if (list[i].size >= 0)
			return &list[i];
	}
	for (const Entry& e : m_frames[(frame + 1) % 3])
	{
		if (e.size >= 0)
			return &e;
	}
	return nullptr;
}

ReadbackSpinTracker::Submission ReadbackSpinTracker::StartCommandBuffer(int64_t size)
{
	std::vector<Entry>& current = m_frames[m_current_frame];
	Submission result{(m_current_frame << kPositionBits) | static_cast<uint32_t>(current.size()), 0};
	current.push_back({size, 0, 0});

	const std::vector<Entry>& matched = m_frames[m_matched_frame];
	// The two slots are equal only before the first NextFrame, when there is no earlier frame to
	// model on.
	if (m_matched_frame != m_current_frame && m_cursor < matched.size() && matched[m_cursor].size >= 0)
	{
		const Entry* e = &matched[m_cursor];
		const Entry* n = NextCommandBuffer(m_matched_frame, m_cursor);
		if (!n || !HasTimes(*e) || !HasTimes(*n))
		{
			// The buffer after this one may not have finished yet: use the frame before.
			if (m_matched_frame == Previous(m_current_frame))
			{
				const uint32_t older = Previous(m_matched_frame);
				const std::vector<Entry>& olderList = m_frames[older];
				if (m_cursor < olderList.size() && olderList[m_cursor].size >= 0)
				{
					e = &olderList[m_cursor];
					n = NextCommandBuffer(older, m_cursor);
				}
			}
		}
		const uint64_t modelSize = static_cast<uint64_t>(e->size);
		const uint64_t newSize = static_cast<uint64_t>(size);
		// The sizes must be within about a factor of two: a model of 100 accepts 50 to 201.
		if (n && HasTimes(*e) && HasTimes(*n) && m_ratio != 0.0 && (modelSize >> 1) <= newSize && (newSize >> 1) <= modelSize)
		{
			const int32_t duration = static_cast<int32_t>(e->end - e->begin);
			// The idle time before the next buffer, less an eighth of this one's duration as
			// margin. Times 1000 to 1800 with the next begin at 2400 give 2400 - 100 - 1800 = 500.
			// Unsigned subtraction keeps this right when the 32-bit clock wraps.
			const int32_t gap = static_cast<int32_t>(n->begin - static_cast<uint32_t>(duration >> 3) - e->end);
			if (gap > 0)
			{
				// Clamped: a huge ratio must not overflow the budget.
				const double spin = std::min(static_cast<double>(gap) * m_ratio, static_cast<double>(UINT32_MAX));
				result.spin = static_cast<uint32_t>(spin);
			}
		}
		m_cursor++;
	}

	// A spin of zero would add nothing to the spin sum and the ratio would stay unknown, so a
	// fixed count is used until one is measured.
	if (m_ratio == 0.0)
		result.spin = kUnmeasuredSpin;
	return result;
}

void ReadbackSpinTracker::MarkReadback()
{
	m_frames[m_current_frame].push_back({-1, 0, 0});
	const std::vector<Entry>& matched = m_frames[m_matched_frame];
	// Moves past the matched frame's next marker, so that frames with different numbers of buffers
	// line up again after each readback.
	while (m_cursor < matched.size() && matched[m_cursor].size >= 0)
		m_cursor++;
	if (m_cursor < matched.size())
		m_cursor++;
}

// Equal marker counts weigh most, then paired markers, then equal and similar sizes. Two lists of
// {100, marker} score 0x10 + 0x10000 + 0x100 + 0x1000, and 0x1000 more for ending together:
// 0x12110.
int32_t ReadbackSpinTracker::Similarity(const std::vector<Entry>& a, const std::vector<Entry>& b)
{
	const auto markers = [](const std::vector<Entry>& list) {
		return std::count_if(list.begin(), list.end(), [](const Entry& e) { return e.size < 0; });
	};
	int32_t score = 16 - std::abs(static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size()));
	if (markers(a) == markers(b))
		score += 0x10000;

	size_t i = 0, j = 0;
	while (i < a.size())
	{
		if (j >= b.size())
			return score;
		const bool aMarker = a[i].size < 0;
		const bool bMarker = b[j].size < 0;
		if (aMarker && bMarker)
		{
			score += 0x1000;
			i++;
			j++;
		}
		else if (aMarker)
			j++;
		else if (bMarker)
			i++;
		else
		{
			if (a[i].size == b[j].size)
				score += 0x100;
			else if (a[i].size >= b[j].size / 2 && b[j].size >= a[i].size / 2)
				score += 0x10;
			i++;
			j++;
		}
	}
	if (j >= b.size())
		score += 0x1000;
	return score;
}

void ReadbackSpinTracker::NextFrame()
{
	// Both scores are taken before the clear below, because prev2 is the slot that gets reused.
	const uint32_t prev1 = Previous(m_current_frame);
	const uint32_t prev2 = Previous(prev1);
	const int32_t score1 = Similarity(m_frames[m_current_frame], m_frames[prev1]);
	const int32_t score2 = Similarity(m_frames[m_current_frame], m_frames[prev2]);
	// Alternating frames: the coming one should look like the one before this.
	m_matched_frame = (score2 > score1) ? prev1 : m_current_frame;
	m_cursor = 0;
	m_current_frame = (m_current_frame + 1) % 3;
	m_frames[m_current_frame].clear();
}

void ReadbackSpinTracker::RecordWaitTimes(uint32_t id, uint32_t begin, uint32_t end)
{
	const uint32_t frame = id >> kPositionBits;
	const uint32_t position = id & kPositionMask;
	if (frame >= 3 || position >= m_frames[frame].size())
		return;
	m_frames[frame][position].begin = begin;
	m_frames[frame][position].end = end;
}

void ReadbackSpinTracker::UpdateSpinEstimate(uint32_t spin, uint32_t begin, uint32_t end)
{
	// Older samples fade by a sixteenth each time. A first sample of 128 spins over 256 ns gives a
	// ratio of 0.5, which turns a gap of 500 into 250 spins.
	m_spin_sum = m_spin_sum * 0.9375 + static_cast<double>(spin);
	m_duration_sum = m_duration_sum * 0.9375 + static_cast<double>(end - begin);
	// No measured duration yet leaves the ratio unknown rather than infinite.
	m_ratio = (m_duration_sum > 0.0) ? m_spin_sum / m_duration_sum : 0.0;
}
