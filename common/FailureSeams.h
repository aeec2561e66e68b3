#pragma once
// Test-only failure points on the paths that must not lose data (saving the
// settings, extracting the disc's files). Once armed, the n-th file write or
// allocation such a path passes fails, so a test can loop n over every step
// and check that the old file or the new one is whole. Disarmed, a point
// costs one relaxed load.

#include <cstdint>

namespace FailureSeams
{
	enum class Kind
	{
		FileWrite,  // opening, writing, syncing or renaming a file being written
		Allocation, // a buffer the path needs
	};

	// Arms the n-th point (from 1) of a kind and restarts its count; 0 disarms.
	void failNth(Kind kind, uint32_t n);
	// Called by a path before each of its points: true when this one is to fail.
	bool shouldFail(Kind kind);
	// Points of the kind passed since it was armed.
	uint32_t passed(Kind kind);

	// Arms a point for a test's scope, so a failed assertion cannot leave it armed.
	class Scoped
	{
	public:
		Scoped(Kind kind, uint32_t n)
			: m_kind(kind)
		{
			failNth(kind, n);
		}
		~Scoped() { failNth(m_kind, 0); }
		Scoped(const Scoped&) = delete;
		Scoped& operator=(const Scoped&) = delete;

	private:
		Kind m_kind;
	};
} // namespace FailureSeams
