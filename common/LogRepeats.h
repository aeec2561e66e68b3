#pragma once
// Lines a hot path writes again and again (a guest looping on a failing call,
// a save's every sync) go to the log once a second with a count, as the
// statistics lines do, rather than once a call.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace Log
{
	class RepeatedLines
	{
	public:
		struct Take
		{
			bool write = true;       // write this line now
			uint64_t held = 0;       // copies of it held back since it was last written
			uint64_t heldBefore = 0; // copies of the line before it, held back and not yet told
		};

		// The first of a run of the same line is written; its copies within a
		// second of the last one written are only counted, and the first copy
		// after that second is written with the count. Another line is written
		// at once, with the count still held of the one before.
		Take Next(std::string_view line);
		Take NextAt(std::string_view line, int64_t nowNs);
		// Forgets the run and its count (tests).
		void Reset();

	private:
		std::mutex m_mutex;
		std::string m_last;
		int64_t m_lastWrittenNs = 0;
		uint64_t m_held = 0;
	};

	// " (N more times)" for a count above zero, else empty.
	std::string RepeatNote(uint64_t held);
} // namespace Log
