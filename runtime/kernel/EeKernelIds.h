#pragma once
// Id allocation of the kernel's semaphores, event flags, alarms and
// interrupt handlers: from the counter, 0x7FFFFFFF wrapping to 1, one full
// cycle at most (then -1).

#include <algorithm>
#include <cstdint>

template <typename Table>
int32_t allocateKernelId(const Table& table, int32_t& next)
{
	const int32_t first = std::max<int32_t>(1, next);
	int32_t candidate = first;
	while (table.count(candidate))
	{
		candidate = candidate == 0x7FFFFFFF ? 1 : candidate + 1;
		if (candidate == first)
			return -1;
	}
	next = candidate == 0x7FFFFFFF ? 1 : candidate + 1;
	return candidate;
}
