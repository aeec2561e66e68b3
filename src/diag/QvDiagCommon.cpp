#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvDiagGuest.h"

#include "runtime/FunctionTable.h"

#include <atomic>
#include <ctime>

namespace
{
	uint64_t monotonicNs()
	{
		timespec ts{};
		::clock_gettime(CLOCK_MONOTONIC, &ts);
		return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
	}

	// Taken during static initialisation, so the debug clock counts from the
	// start of the process.
	const uint64_t g_processStartNs = monotonicNs();

	std::atomic<double (*)()> g_testClock{nullptr};
	std::atomic<const QvAddrs*> g_testAddrs{nullptr};
} // namespace

double qvSecondsSinceStart()
{
	if (auto clock = g_testClock.load(std::memory_order_relaxed))
		return clock();
	return static_cast<double>(monotonicNs() - g_processStartNs) / 1e9;
}

void qvDiagSetAddrsForTesting(const QvAddrs* addrs)
{
	g_testAddrs.store(addrs);
}

void qvDiagSetClockForTesting(double (*clock)())
{
	g_testClock.store(clock);
}

void qvDiagResetForTesting()
{
	qvdiag::resetPokes();
	qvdiag::resetParityLog();
	qvdiag::resetWatches();
	qvdiag::resetHooks();
}

namespace qvdiag
{
	const QvAddrs* addrs()
	{
		if (const QvAddrs* a = g_testAddrs.load(std::memory_order_relaxed))
			return a;
		return qvAddrs();
	}

	bool installHook(KW2Runtime* runtime, HookSlot& slot, uint32_t address, RecompiledFunction wrapper)
	{
		// The table answers a stub, never null, for an empty slot: wrapping
		// that stub would report success for a hook that can never run.
		if (!hasRecompiledFunction(runtime, address))
			return false;
		slot.address = address;
		slot.saved = lookupRecompiledFunction(runtime, address);
		if (!slot.saved || !replaceRecompiledFunction(runtime, address, wrapper))
		{
			slot.saved = nullptr;
			return false;
		}
		return true;
	}
} // namespace qvdiag
