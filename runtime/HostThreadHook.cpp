/*
 * Keeps one process-wide hook; the release store makes the host's earlier setup visible to threads
 * loading it.
 */
#include "runtime/HostThreadHook.h"

#include <atomic>

namespace
{
	std::atomic<void (*)()> s_hook{nullptr};
} // namespace

void kw2SetHostThreadHook(void (*hook)())
{
	s_hook.store(hook, std::memory_order_release);
}

void kw2RunHostThreadHook()
{
	if (void (*hook)() = s_hook.load(std::memory_order_acquire))
		hook();
}
