#include "src/QvGameThread.h"
#include "src/diag/QvDiagnostics.h"
#include "common/Threading.h"
#include "common/Log.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <unistd.h>
#include <memory>
#include <thread>
#include <xmmintrin.h>

namespace
{
	// The program ends here without its shutdown: what the guest left open
	// (its saves) is closed as the shutdown closes it, then the streams go.
	[[noreturn]] void endAfterFatalException(QvRuntimeLink* runtime, const char* what)
	{
		Log::ErrorPrintf("[qv] fatal exception: %s\n", what);
		try
		{
			runtime->closeGuestFiles();
		}
		catch (const std::exception& e)
		{
			Log::ErrorPrintf("[qv] closing the guest's files failed: %s\n", e.what());
		}
		catch (...)
		{
			Log::ErrorPrintf("[qv] closing the guest's files failed\n");
		}
		std::fflush(stdout);
		std::fflush(stderr);
		::_exit(1);
	}
} // namespace

void qvGameThreadMain(QvGameThreadStart* raw)
{
	std::unique_ptr<QvGameThreadStart> start(raw);
	qvInstallThreadSignalStack();
	// Denormals count as zero on this thread, as the console's FPU and VU do.
	_mm_setcsr(_mm_getcsr() | 0x8040);
	// An exception out of the run loop ends the program as one out of main does,
	// rather than through std::terminate.
	try
	{
		start->runtime->run();
	}
	catch (const std::exception& e)
	{
		endAfterFatalException(start->runtime, e.what());
	}
	catch (...)
	{
		endAfterFatalException(start->runtime, "unknown");
	}
	start->stopFlag->exchange(true);
}

std::atomic<bool>& qvPumpProbeStop()
{
	static std::atomic<bool> stop{false};
	return stop;
}

uint64_t qvPumpProbeNowNs()
{
	return static_cast<uint64_t>(
		std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void qvPumpProbeLoop()
{
	while (!qvPumpProbeStop().load())
	{
		// SDL2 events carry millisecond stamps only; the post time rides in data1.
		SDL_Event e{};
		e.type = SDL_USEREVENT;
		e.user.data1 = reinterpret_cast<void*>(static_cast<uintptr_t>(qvPumpProbeNowNs()));
		SDL_PushEvent(&e);
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(2'000'000);
		while (std::chrono::steady_clock::now() < deadline)
		{
			const auto left = deadline - std::chrono::steady_clock::now();
			const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
			std::this_thread::sleep_for(std::max(ms, std::chrono::milliseconds(1)));
		}
	}
}

void qvPumpProbeThreadMain()
{
	Threading::RunThreadStartHook();
	qvPumpProbeLoop();
}

void qvPumpProbeReport(std::vector<double>& samples)
{
	if (samples.size() < 100)
		return;
	std::sort(samples.begin(), samples.end());
	const double m = static_cast<double>(samples.size() - 1);
	auto at = [&](double q) { return samples[static_cast<size_t>(m * q)]; };
	Log::WarningPrintf("[qv] event pump latency (%zu events): median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n",
		samples.size(), at(0.5), at(0.9), at(0.99), samples.back());
	samples.clear();
}
