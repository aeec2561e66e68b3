/*
 * Swaps the hook record through one atomic pointer, so readers take no lock; the mutex guards only
 * the list that owns published records.
 */
#include "runtime/gs/GSHostHooks.h"

#include "runtime/kernel/EeKernelServices.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
	const GSHostHooks kNoHooks{};
	std::atomic<const GSHostHooks*> g_current{&kNoHooks};
	std::mutex g_publishedMutex;
	// Records stay alive: a packet on another thread may still hold one.
	std::vector<std::unique_ptr<const GSHostHooks>> g_published;

	bool hooksActive() { return gsHostHooks()->active != 0; }
	void hooksVsync(uint64_t count, uint64_t odd)
	{
		// Loaded once, so the null test and the call use the same record even if another is
		// published in between.
		const GSHostHooks* h = gsHostHooks();
		if (h->vsyncCallback)
			h->vsyncCallback(count, static_cast<uint32_t>(odd & 1));
	}
} // namespace

void setGSHostHooks(const GSHostHooks& hooks)
{
	auto record = std::make_unique<const GSHostHooks>(hooks);
	// Taken before the move empties record; the list may reallocate, but the record itself stays
	// put.
	const GSHostHooks* p = record.get();
	{
		std::lock_guard<std::mutex> g(g_publishedMutex);
		g_published.push_back(std::move(record));
	}
	// Pairs with the acquire load in gsHostHooks(): a reader that sees this pointer also sees the
	// filled record.
	g_current.store(p, std::memory_order_release);
}

void installGSHostHookServices()
{
	EeKernelServices& services = eeKernelServices();
	services.gsHostHooksActive = &hooksActive;
	services.gsHostVsync = &hooksVsync;
}

const GSHostHooks* gsHostHooks() { return g_current.load(std::memory_order_acquire); }
