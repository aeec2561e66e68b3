#include "common/LogRepeats.h"

#include <gtest/gtest.h>

namespace
{
	constexpr int64_t kMs = 1'000'000;
}

// One run of calls on one set of lines, at given times: what each call may
// write and the counts it hands over.
TEST(LogRepeats, CopiesWithinASecondAreCountedAndTheCountComesWithTheNextLine)
{
	struct Step
	{
		const char* line;
		int64_t atMs;
		bool write;
		uint64_t held;
		uint64_t heldBefore;
	};
	const Step steps[] = {
		{"fwrite error", 0, true, 0, 0},
		{"fwrite error", 1, false, 0, 0},
		{"fwrite error", 999, false, 0, 0},
		{"fwrite error", 1000, true, 2, 0}, // a second after the last one written
		{"fwrite error", 1500, false, 0, 0},
		{"fwrite error", 1999, false, 0, 0},
		{"fread error", 2000, true, 0, 2}, // another line: at once, with the count of the one before
		{"fwrite error", 2001, true, 0, 0},
		{"fwrite error", 5000, true, 0, 0}, // long after: written, nothing held
	};
	Log::RepeatedLines lines;
	for (const Step& s : steps)
	{
		SCOPED_TRACE(testing::Message() << s.line << " at " << s.atMs << " ms");
		const Log::RepeatedLines::Take t = lines.NextAt(s.line, s.atMs * kMs);
		EXPECT_EQ(t.write, s.write);
		EXPECT_EQ(t.held, s.held);
		EXPECT_EQ(t.heldBefore, s.heldBefore);
	}
	EXPECT_EQ(Log::RepeatNote(0), "");
	EXPECT_EQ(Log::RepeatNote(41), " (41 more times)");
}
