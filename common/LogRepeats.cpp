/*
 * Decides under one mutex whether a line is written now or only counted as a repeat of the last
 * one.
 */
#include "common/LogRepeats.h"

#include <chrono>

Log::RepeatedLines::Take Log::RepeatedLines::Next(std::string_view line)
{
	const auto now = std::chrono::steady_clock::now().time_since_epoch();
	return NextAt(line, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Log::RepeatedLines::Take Log::RepeatedLines::NextAt(std::string_view line, int64_t nowNs)
{
	constexpr int64_t kSecond = 1'000'000'000;
	std::lock_guard lock(m_mutex);
	Take take;
	// Copies at 0.3 s and 0.6 s after a write are held; one at 1.2 s is written with held = 2. An
	// empty line never counts as a repeat.
	if (line == m_last && !m_last.empty())
	{
		if (nowNs - m_lastWrittenNs < kSecond)
		{
			++m_held;
			take.write = false;
			return take;
		}
		take.held = m_held;
	}
	else
	{
		take.heldBefore = m_held;
		m_last.assign(line);
	}
	m_held = 0;
	m_lastWrittenNs = nowNs;
	return take;
}

void Log::RepeatedLines::Reset()
{
	std::lock_guard lock(m_mutex);
	m_last.clear();
	m_lastWrittenNs = 0;
	m_held = 0;
}

std::string Log::RepeatNote(uint64_t held)
{
	return held ? " (" + std::to_string(held) + " more times)" : std::string();
}
