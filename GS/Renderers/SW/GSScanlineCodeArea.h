#pragma once
// The pipeline's view of the shared code area: the area itself plus a count
// of its resets, so a routine generated before a reset is never handed out
// after it, and a cap on its use that tests set to make the area small.

#include <cstddef>
#include <cstdint>

namespace GSScanlineCodeArea
{
	inline constexpr size_t kReservation = 8192;

	void Reset();
	uint64_t Generation();
	uint8_t* Current();
	void Commit(size_t bytes);
	size_t UsedSize();
	// Bytes left before the end of the area (or of the cap).
	size_t Remaining();
	// Live pipeline objects: the area is reset on construction only when no
	// other live object could still hold routines in it. Returns the number of
	// live objects before this one.
	int AddPipeline();
	void RemovePipeline();

	// 0 lifts the cap.
	void SetCapForTesting(size_t bytes);
} // namespace GSScanlineCodeArea
