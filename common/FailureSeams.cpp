/*
 * Keeps one target and one running count per failure kind in process-wide atomics, which arming
 * resets and each armed check advances.
 */
#include "common/FailureSeams.h"

#include <array>
#include <atomic>

namespace
{
	struct Seam
	{
		std::atomic<uint32_t> target{0};
		std::atomic<uint32_t> passed{0};
	};
	std::array<Seam, 2> s_seams;

	Seam& seam(FailureSeams::Kind kind)
	{
		return s_seams[static_cast<size_t>(kind)];
	}
} // namespace

void FailureSeams::failNth(Kind kind, uint32_t n)
{
	seam(kind).passed.store(0);
	seam(kind).target.store(n);
}

bool FailureSeams::shouldFail(Kind kind)
{
	Seam& s = seam(kind);
	const uint32_t target = s.target.load(std::memory_order_relaxed);
	if (target == 0)
		return false;
	// With a target of 3 the calls count 1, 2, 3 and only the third fails; later ones pass.
	return s.passed.fetch_add(1) + 1 == target;
}

uint32_t FailureSeams::passed(Kind kind)
{
	return seam(kind).passed.load();
}
